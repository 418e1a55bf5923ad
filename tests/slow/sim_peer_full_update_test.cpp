// zr48-sim as a peer through whole updates in both variants, resent blocks included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/sim_peer.h"

namespace {

using namespace sim_peer;

// Drives the simulator through one complete session per case: start, identification, an ACK,
// authentication, then the three phases in order, after which the report from hangUp() is checked.
// The cases share the fixture's sim and resends, so both are reset on each pass.
TEST_F(SimPeerTest, FullUpdateArrivesIdenticalInBothVariants) {
    struct Case {
        const char* bootloader;
        int variant;
        std::vector<std::string> faults;
        // Total rejections over the three faults, where a missing last number counts as one: 2 + 1
        // + 2 in the first case, 1 + 3 + 1 in the second.
        int resends;
    } cases[] = {
        {"1.1", 1, {"--fault", "reject=1:3:2", "--fault", "reject=2:5", "--fault", "reject=3:148:2"}, 5},
        {"1.3", 2, {"--fault", "reject=1:5801:1", "--fault", "reject=2:1:3", "--fault", "reject=3:1:1"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("bootloader ") + c.bootloader + ", faults " + std::to_string(c.faults.size() / 2));
        std::vector<std::string> options = {"--bootloader", c.bootloader, "--software", "3.1"};
        options.insert(options.end(), c.faults.begin(), c.faults.end());
        start(options);
        resends = 0;
        identify();
        send({ACK});
        ASSERT_EQ(authenticate(), ACK);
        spiPhase(c.variant);
        applicationPhase(-1);
        bootloaderPhase(c.variant);
        // A fatal assertion inside a phase helper only returns from that helper, so this stops the
        // test before a broken transfer is judged by its report.
        ASSERT_FALSE(HasFailure());
        std::string report = hangUp();
        EXPECT_EQ(resends, c.resends);
        EXPECT_EQ(jsonField(report, "variant"), std::to_string(c.variant));
        EXPECT_EQ(jsonField(report, "spi"), "identical");
        EXPECT_EQ(jsonField(report, "app"), "identical");
        EXPECT_EQ(jsonField(report, "boot"), "identical");
        EXPECT_EQ(jsonField(report, "phaseBytes"), "[\"F1\", \"FD\", \"F2\", \"FD\", \"F3\", \"FD\"]");
        EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
        EXPECT_NE(simVerdict(sim).find("spi=identical app=identical boot=identical violations=0"), std::string::npos)
            << sim.child.output;
        finishSim(sim);
        sim = SimProcess();
    }
}

}  // namespace
