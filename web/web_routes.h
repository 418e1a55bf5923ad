// What the web server answers: a request, as the HTTP layer has read it,
// into a reply. Read-only: no request starts, stops or answers anything.
#pragma once
#include <string>
#include <vector>

#include "http/http_server.h"

struct WebSettings {
    std::string token;        // "": no token asked (a loopback address without --web-token)
    std::string recordsPath;  // --records, "": the record endpoints answer 404
    std::string reportDir;    // --report-dir
    // The names a request's Host may give (pageHostNames), or any name: a
    // page on every address of the computer is reached by names it cannot
    // know, and needs the token, which a site that rebinds a name never has.
    std::vector<std::string> hostNames;
    bool anyHost = false;
};
void setWebSettings(const WebSettings& settings);

HttpReply answerRequest(const HttpRequest& request);
