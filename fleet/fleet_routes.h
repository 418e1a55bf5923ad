// What zr48-fleet answers: a request, as the HTTP layer has read it, into a
// reply. Stations POST their ledger lines to /api/ingest with their own
// tokens; the page and the read API are behind the viewer's token (when one
// is given) and the Host check, as the station's page is.
#pragma once
#include <cstddef>

#include "http/http_access.h"
#include "http/http_server.h"

// A batch is at most this big: some 8,000 attempts of a station's ledger.
inline constexpr size_t INGEST_BODY_LIMIT = 8 * 1024 * 1024;
inline constexpr const char* INGEST_TYPE = "application/x-ndjson";
// The cookie that carries the viewer's token, and the realm a 401 names.
inline constexpr const char* VIEWER_COOKIE = "zr48_fleet_token";
inline constexpr const char* FLEET_REALM = "zr48-fleet";

// Set before the server starts answering.
void setFleetAccess(const PageAccess& access);

// Safe to call from several threads at once (each has its own database connection).
HttpReply answerFleetRequest(const HttpRequest& request);
