/*
 * Holds the process's one fleet question, replaced whole by the setter and read by reference.
 */
#include "station/fleet_question.h"

namespace {

FleetQuestion question;

}  // namespace

void setFleetQuestion(const FleetQuestion& asked) { question = asked; }

const FleetQuestion& fleetQuestion() { return question; }
