// The factory's page and a unit's page, with their script and style, built
// into zr48-fleet from fleet/page/ at build time: the browser needs nothing
// from anywhere else. Served at / and /units/SERIAL, and the rest at
// /fleet.css, /common.js, /factory.js and /unit.js.
#pragma once
#include <string>

std::string fleetPageHtml();
std::string fleetPageScript();
std::string fleetUnitPageHtml();
std::string fleetUnitPageScript();
std::string fleetCommonScript();
std::string fleetPageStyle();
