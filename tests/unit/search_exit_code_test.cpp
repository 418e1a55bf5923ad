// The exit code of a search that halts the run under --batch: 3 when no port
// answered as the device, 4 when the device answered and its port then
// refused the transfer settings.
#include <gtest/gtest.h>

#include "app/unattended.h"
#include "console/catalogue.h"
#include "link/device_search.h"
#include "link_virtual_port.h"
#include "records/exit_codes.h"
#include "records/run_record.h"

namespace {

// Runs the real search on a virtual link whose one port answers or refuses as the case says, then
// asks which exit code the halt stands for. The search leaves its result in shared search state
// and in the run record, so both are cleared before each case.
const std::vector<uint8_t> RIGHT_REPLY = {0x55, 0xAA, 0x99};

class SearchExitCodeTest : public VirtualLinkTest {
protected:
    void SetUp() override {
        VirtualLinkTest::SetUp();
        language = Language::English;
        selectCatalogue();
    }
    void TearDown() override {
        resetRunRecord();
        VirtualLinkTest::TearDown();
    }
};

TEST_F(SearchExitCodeTest, OnlyAPortWithoutAnAnswerIsNoDevice) {
    struct Case {
        const char* name;
        bool answers;
        bool refusesSearchSettings;
        bool refusesTransferSettings;
        int exitCode;
    } cases[] = {
        {"answered, then refused the transfer settings", true, false, true, EXIT_DEVICE_REFUSED},
        {"silent", false, false, false, EXIT_DEVICE_NOT_FOUND},
        {"refused its search settings, so never probed", true, true, false, EXIT_DEVICE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetSearchState();
        resetRunRecord();
        // Drops the port of the case before, so its reply and refusals cannot carry over.
        link.ports.clear();
        link.list = {"COM7"};
        VirtualPort& port = link.ports["COM7"];
        if (c.answers) port.probeReply = RIGHT_REPLY;
        // This refusal comes before the probe, so the right reply is never asked for and the code
        // is that of a silent port.
        port.refusesTimeouts = c.refusesSearchSettings;
        port.refusesTransferTimeouts = c.refusesTransferSettings;
        beginStep(RunStep::Search);
        // All three cases halt, so the exit code is the one thing that tells them apart.
        EXPECT_THROW(searchDevice(), RunHalted);
        EXPECT_EQ(exitCodeOfHalt(), c.exitCode);
    }
}

}  // namespace
