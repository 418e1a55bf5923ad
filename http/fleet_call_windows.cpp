/*
 * Carries the call to platformWebRequest and back: the HttpCall is copied into a WebRequest, and
 * the reply and outcome are turned into the types fleetCall promises.
 */
#include "http/fleet_call.h"

#include "platform/platform.h"

HttpOutcome fleetCall(const HttpCall& call, HttpResponse& response, std::string& error) {
    WebRequest request;
    request.method = call.method;
    request.url = call.url;
    for (const HttpField& field : call.headers) request.headers.push_back({field.name, field.value});
    request.body = call.body;
    request.timeLimitMs = uint32_t(call.timeLimit.count());
    request.caFile = call.caFile;
    request.bodyLimit = call.bodyLimit;
    WebReply reply;
    const WebOutcome outcome = platformWebRequest(request, reply, error);
    // Starts empty, so that no header of an earlier call stays in it.
    response = HttpResponse();
    response.status = reply.status;
    for (auto& [name, value] : reply.headers) response.headers.push_back({name, value});
    response.body = std::move(reply.body);
    if (outcome == WebOutcome::answered) return HttpOutcome::answered;
    // Whatever is neither answered nor timedOut counts as failed.
    return outcome == WebOutcome::timedOut ? HttpOutcome::timedOut : HttpOutcome::failed;
}
