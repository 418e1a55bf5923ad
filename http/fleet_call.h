// One request to the fleet's server, through each system's own way out: on
// Linux the HTTP(S) client of this floor (Boost.Beast over OpenSSL), on
// Windows WinHTTP (the system's TLS and proxy settings, nothing to install).
// Either way the server's certificate chains to the system's store or to
// `call.caFile`, names the URL's host, and is checked before the body leaves.
#pragma once
#include <string>

#include "http/http_client.h"

HttpOutcome fleetCall(const HttpCall& call, HttpResponse& response, std::string& error);
