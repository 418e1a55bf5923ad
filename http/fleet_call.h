// One call to the factory's fleet server, on either system: the station's
// sender and its asker use it. On Linux it is httpSend.
#pragma once
#include <string>

#include "http/http_client.h"

HttpOutcome fleetCall(const HttpCall& call, HttpResponse& response, std::string& error);
