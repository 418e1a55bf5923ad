// The engineering-mode switch: "Brixomet_ZR48.ini" beside the executable.
#pragma once
#include <cstdint>
#include <string>

inline constexpr const char* ENGINEERING_INI_NAME = "Brixomet_ZR48.ini";
inline constexpr const char* ENGINEERING_SECTION = "Brixomet";
inline constexpr const char* ENGINEERING_KEY = "Factory2";

// True when Factory2 of section Brixomet equals ENGINEERING_ACCESS_CODE.
bool readEngineeringSwitch();

// The pieces, for tests.
// The INI file's path for an executable at `executablePath`.
std::string engineeringIniPath(const std::string& executablePath);
// Integer value of `key` in `section` of INI text; section and key names
// match without regard to case, as Windows INI files do. `fallback` when
// missing or not a whole number.
int32_t iniReadInteger(const std::string& iniText, const std::string& section, const std::string& key,
                       int32_t fallback);
bool engineeringSwitchFromIni(const std::string& iniText);
