// What this program is: its version, the build it came from and the
// firmware package it carries, for --version and the run's report.
#pragma once
#include <string>

#include "dialogue/device_identification.h"

const char* programVersion();
// The commit the program was built from, "unknown" outside a repository.
const char* buildCommit();

// A version as the version report shows it: "3.2".
std::string shownVersion(VersionNumber version);
// A serial number as the version report shows it: "ZR-12AB34CD".
std::string shownSerial(uint32_t serialNumber);
std::string packageSoftwareVersion();
std::string packageBootloaderVersion();
// "English" or "Chinese": the language the package's runs speak.
const char* packageLanguageName();

// The lines that --version prints.
std::string versionReport();
