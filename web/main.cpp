// zr48-update: finds the ZR48 on a serial port and brings its firmware up to
// the package built into this program; with --station, every ZR48 plugged
// in, and with --web, the station's page.
#include "app/program.h"
#include "uplink/fleet_sender.h"
#include "web/web_station.h"

int main(int argc, char* argv[]) {
    return runProgram(argc, argv, runWebStation, {openFleetSender, finishFleetRun});
}
