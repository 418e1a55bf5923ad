// zr48-update: finds the ZR48 on a serial port and brings its firmware up to
// the package built into this program.
#include "app/driver.h"

int main() { return runUpdate(); }
