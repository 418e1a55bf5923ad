// The page and the unit page, built into the program from web/page/ at build
// time: the browser needs nothing from anywhere else.
#pragma once
#include <string>

std::string stationPageHtml();
std::string stationPageScript();
std::string unitPageHtml();
std::string unitPageScript();
