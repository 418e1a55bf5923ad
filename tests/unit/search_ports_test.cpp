// The ports --port names, as the search tries them on a virtual link: a name
// given with the device namespace prefix, and with --verbose a line for every
// port, also one the search passes over for the length of its name.
#include <gtest/gtest.h>

#include <string>

#include "app/search_ports.h"
#include "console/catalogue.h"
#include "link/device_search.h"
#include "link_virtual_port.h"
#include "records/run_record.h"

namespace {

const std::vector<uint8_t> RIGHT_REPLY = {0x55, 0xAA, 0x99};
// 16 characters: one more than the prefixed path of Windows holds.
const std::string TOO_LONG = "CNCA0123456789XY";

class SearchPortsTest : public VirtualLinkTest {
protected:
    void SetUp() override {
        VirtualLinkTest::SetUp();
        resetRunRecord();
        language = Language::English;
        selectCatalogue();
    }
    void TearDown() override {
        resetRunRecord();
        VirtualLinkTest::TearDown();
    }

    // The search over `ports` as --port gives them; what --verbose said.
    std::string searchVerbosely(const std::vector<std::string>& ports) {
        watchSearchPorts(ports, true);
        ::testing::internal::CaptureStderr();
        searchDevice();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(SearchPortsTest, PortTooLongToOpenIsToldNotPassedOverInSilence) {
    const bool windows = *platformPortNamePrefix() != '\0';
    link.ports["COM3"].probeReply = RIGHT_REPLY;
    link.ports[TOO_LONG];
    const std::string told = searchVerbosely({"COM3", TOO_LONG});
    // Only Windows has a limit; elsewhere the port is tried as any other.
    const std::string first =
        windows ? "zr48-update: " + TOO_LONG + ": skipped: a name of more than 15 characters cannot be opened\n"
                : "zr48-update: trying " + TOO_LONG + "\n";
    EXPECT_EQ(told.find(first), 0u) << told;
    EXPECT_NE(told.find("zr48-update: trying COM3\n"), std::string::npos) << told;
    EXPECT_EQ(link.ports[TOO_LONG].opens, windows ? 0u : 2u);
    EXPECT_EQ(console(), "Search ZR48.\n....");
    EXPECT_EQ(runRecord.port, "COM3");
}

TEST_F(SearchPortsTest, PortGivenWithTheDevicePrefixIsOpenedByThatPath) {
    // "\\.\COM12" on Windows; elsewhere a name like any other.
    const std::string given = std::string(platformPortNamePrefix()) + "COM12";
    link.ports[given].probeReply = RIGHT_REPLY;
    const std::string told = searchVerbosely({given});
    EXPECT_EQ(link.openOrder, (std::vector<std::string>{given, given}));
    EXPECT_TRUE(link.ports[given].open);
    // Named as the user knows the port.
    EXPECT_EQ(told, "zr48-update: trying COM12\n");
    EXPECT_EQ(runRecord.port, "COM12");
}

}  // namespace
