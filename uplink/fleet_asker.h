// The station's question to the factory's zr48-fleet before it answers a
// unit Y: has it passed with this package at any station?
// (GET /api/units/SERIAL?package=SHA256, at most 3 s.) The answer, or that
// none came, goes to the station's rule (station/fleet_question.h).
#pragma once
#include <chrono>
#include <string>

struct Options;

inline constexpr std::chrono::milliseconds FLEET_ASK_LIMIT{3000};

// With --fleet and without --again, the station asks the fleet from now on
// (with the options' token and CA, which openFleetSender has checked);
// --fleet-required makes a unit wait for the answer.
void askFleetBeforeUpdates(const Options& options);
// The station asks no more.
void stopAskingFleet();
