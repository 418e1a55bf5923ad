/*
 * Hands the call to httpSend and returns its outcome unchanged.
 */
#include "http/fleet_call.h"

HttpOutcome fleetCall(const HttpCall& call, HttpResponse& response, std::string& error) {
    return httpSend(call, response, error);
}
