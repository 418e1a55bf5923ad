// Fuzz target: one whole update run, in process, with every byte the device
// sends taken from the fuzzer's input and the link on a virtual clock.
// The first input byte picks the user's key; the rest is the device's side.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/driver.h"
#include "app/output.h"
#include "support/fake_link.h"

namespace {

void discardConsole(const char*, size_t) {}

const uint8_t KEYS[] = {'Y', 'y', 'N', 'E', 'x'};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The run writes Log.txt into the working directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "zr48-fuzz";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    resetRunState();
    FakeLink link;
    link.keys = {KEYS[data[0] % sizeof KEYS]};
    link.send(std::vector<uint8_t>(data + 1, data + size));
    installFakeLink(link);
    setConsoleSink(discardConsole);
    try {
        runUpdate();
    } catch (const RunHalted&) {
        // A halted run is one of the ends the run may take.
    }
    removeFakeLink();
    resetRunState();
    return 0;
}
