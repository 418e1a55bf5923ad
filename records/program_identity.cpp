/*
 * Turns the carried package's version words and a device's numbers into the texts people read.
 * versionFromWord splits the package's words and shownVersion joins the parts, so package and
 * device versions read alike.
 */
#include "records/program_identity.h"

#include <cstdio>

#include "console/catalogue.h"
#include "package/firmware_package.h"
#include "program_version.h"

const char* programVersion() { return ZR48_PROGRAM_VERSION; }

const char* buildCommit() { return ZR48_BUILD_COMMIT; }

std::string shownVersion(VersionNumber version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

std::string shownSerial(uint32_t serialNumber) {
    char text[16];
    // Eight upper-case digits, padded with zeros: 0x12AB gives "ZR-000012AB", 11 characters and
    // the end mark, within the 16.
    std::snprintf(text, sizeof text, "ZR-%08X", unsigned(serialNumber));
    return text;
}

std::string packageSoftwareVersion() { return shownVersion(versionFromWord(firmwarePackage.appImage.version)); }

std::string packageBootloaderVersion() {
    return shownVersion(versionFromWord(firmwarePackage.bootloaderImage.version));
}

const char* packageLanguageName() {
    // A code that languageFromCode does not turn into Chinese is named English.
    return languageFromCode(packageLanguageCode()) == Language::Chinese ? "Chinese" : "English";
}

std::string versionReport() {
    return std::string("zr48-update ") + programVersion() + " (build " + buildCommit() + ")\n" +
           "Firmware package: software Ver " + packageSoftwareVersion() + ", BootLoader Ver " +
           packageBootloaderVersion() + ", language " + packageLanguageName() + "\n";
}
