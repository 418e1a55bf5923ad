// The system's port list and what it tells of each port: ZR48_PORTS with the
// platform's separator, the descriptions in the list's order, and on Linux a
// sysfs tree of the test's own with the kinds of port a machine has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

// Every realpath() of this program, the platform's included, comes here and
// is passed on to the C library's; those of paths under `countedPrefix` are counted.
namespace resolution_count {
std::string countedPrefix;
int count = 0;
}  // namespace resolution_count

extern "C" char* realpath(const char* path, char* resolved) noexcept {
    using RealPath = char* (*)(const char*, char*);
    static const RealPath system = reinterpret_cast<RealPath>(dlsym(RTLD_NEXT, "realpath"));
    const std::string& prefix = resolution_count::countedPrefix;
    if (!prefix.empty() && std::string(path).compare(0, prefix.size(), prefix) == 0) ++resolution_count::count;
    return system(path, resolved);
}
#endif

namespace {

constexpr const char* PORT_LIST_VARIABLE = "ZR48_PORTS";

void setVariable(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void unsetVariable(const char* name) {
#ifdef _WIN32
    // An empty value removes the variable on Windows.
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// Runs every test with ZR48_PORTS unset and puts the caller's back after.
class PortListTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* value = std::getenv(PORT_LIST_VARIABLE);
        hadList_ = value != nullptr;
        if (hadList_) savedList_ = value;
        unsetVariable(PORT_LIST_VARIABLE);
    }
    void TearDown() override {
        if (hadList_) setVariable(PORT_LIST_VARIABLE, savedList_);
        else unsetVariable(PORT_LIST_VARIABLE);
    }

    // `names` joined with the platform's separator.
    static std::string joined(const std::vector<std::string>& names) {
        std::string list;
        for (size_t i = 0; i < names.size(); ++i) list += (i ? std::string(1, platformPortListSeparator()) : "") + names[i];
        return list;
    }

private:
    bool hadList_ = false;
    std::string savedList_;
};

std::vector<std::string> namesOf(const std::vector<PortDescription>& ports) {
    std::vector<std::string> names;
    for (const PortDescription& port : ports) names.push_back(port.name);
    return names;
}

TEST_F(PortListTest, SeparatorIsThePlatformsOwn) {
#ifdef _WIN32
    EXPECT_EQ(platformPortListSeparator(), ';');
#else
    EXPECT_EQ(platformPortListSeparator(), ':');
#endif
}

TEST_F(PortListTest, ZR48PortsReplacesTheSystemList) {
    const std::string sep(1, platformPortListSeparator());
    // The other system's separator is part of a name here.
    const std::string foreign = sep == ":" ? ";" : ":";
    struct Case {
        const char* name;
        std::string value;
        std::vector<std::string> ports;
    } cases[] = {
        {.name = "set and empty: no ports", .value = "", .ports = {}},
        {.name = "one name", .value = "COM3", .ports = {"COM3"}},
        {.name = "two names in order", .value = "/dev/ttyUSB1" + sep + "COM12", .ports = {"/dev/ttyUSB1", "COM12"}},
        {.name = "empty entries dropped",
         .value = sep + "COM4" + sep + sep + "COM2" + sep,
         .ports = {"COM4", "COM2"}},
        {.name = "only separators", .value = sep + sep + sep, .ports = {}},
        {.name = "blanks after a separator, as a person writes a list",
         .value = "COM3" + sep + " COM5",
         .ports = {"COM3", "COM5"}},
        {.name = "blanks, tabs and a line end around names",
         .value = " \t/dev/ttyUSB1 " + sep + "\tCOM12 \r\n",
         .ports = {"/dev/ttyUSB1", "COM12"}},
        {.name = "an entry of blanks dropped", .value = "COM4" + sep + "  " + sep + "COM2", .ports = {"COM4", "COM2"}},
        {.name = "a blank inside a name stays", .value = " USB port 1 ", .ports = {"USB port 1"}},
        {.name = "the other separator splits nothing", .value = "COM4" + foreign + "COM5", .ports = {"COM4" + foreign + "COM5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        // Windows cannot hold a variable with an empty value.
        if (c.value.empty()) continue;
#endif
        setVariable(PORT_LIST_VARIABLE, c.value);
        EXPECT_EQ(platformListPorts(), c.ports);
        // Described in the same order, whether the system knows them or not.
        EXPECT_EQ(namesOf(platformDescribePorts()), c.ports);
    }
}

// The system's own list (under Wine: the COM ports of its registry), each
// port once, with details on one line of printable ASCII. The ports are
// printed for the Wine test that gives this program a port list.
TEST_F(PortListTest, SystemListIsDescribedInItsOrder) {
    std::vector<std::string> listed = platformListPorts();
    std::vector<PortDescription> described = platformDescribePorts();
    EXPECT_EQ(namesOf(described), listed);
    for (const PortDescription& port : described) {
        std::printf("described port: %s [%s]\n", port.name.c_str(), port.details.c_str());
        for (char c : port.details) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << port.name << ": " << port.details;
        EXPECT_EQ(port.details.find("   "), std::string::npos) << port.details;
    }
#ifndef _WIN32
    for (const std::string& port : listed) EXPECT_EQ(port.rfind("/dev/tty", 0), 0u) << port;
#endif
}

#ifndef _WIN32
namespace fs = std::filesystem;

// A sysfs of the test's own: devices/ with the device directories, and a
// tty class directory of links into it, as the kernel lays them out.
class FakeSysfs {
public:
    std::string classDir() const { return root_.path() + "/class/tty"; }
    std::string root() const { return root_.path(); }

    void file(const std::string& path, const std::string& text) const {
        fs::create_directories(fs::path(root_.path() + "/" + path).parent_path());
        std::ofstream(root_.path() + "/" + path) << text << "\n";
    }
    void link(const std::string& path, const std::string& target) const {
        fs::create_directories(fs::path(root_.path() + "/" + path).parent_path());
        fs::create_directory_symlink(target, root_.path() + "/" + path);
    }
    void driver(const std::string& deviceDir, const std::string& bus, const std::string& name) const {
        std::string dir = "bus/" + bus + "/drivers/" + name;
        fs::create_directories(root_.path() + "/" + dir);
        link(deviceDir + "/driver", root_.path() + "/" + dir);
    }
    // class/tty/NAME -> DEVICE/tty/NAME, whose "device" link points back to
    // DEVICE; an empty `deviceDir` gives a tty with no device at all.
    void tty(const std::string& name, const std::string& deviceDir) const {
        std::string own = deviceDir.empty() ? "devices/virtual/tty/" + name : deviceDir + "/tty/" + name;
        fs::create_directories(root_.path() + "/" + own);
        if (!deviceDir.empty()) link(own + "/device", root_.path() + "/" + deviceDir);
        link("class/tty/" + name, root_.path() + "/" + own);
    }
    void usbDevice(const std::string& dir, const char* vendor, const char* product, const char* serial,
                   const char* productName) const {
        file(dir + "/idVendor", vendor);
        file(dir + "/idProduct", product);
        if (serial) file(dir + "/serial", serial);
        if (productName) file(dir + "/product", productName);
    }

private:
    TempDir root_;
};

class SysfsPortsTest : public PortListTest {
protected:
    void SetUp() override {
        PortListTest::SetUp();
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1";
        // An FTDI adapter: the tty hangs from the usb-serial port, which
        // hangs from the interface, which hangs from the USB device.
        sys.usbDevice(usb + "/1-1", "0403", "6001", "A5XK3RJT", "FT232R USB UART");
        sys.driver(usb + "/1-1/1-1:1.0", "usb", "ftdi_sio");
        sys.driver(usb + "/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
        sys.tty("ttyUSB0", usb + "/1-1/1-1:1.0/ttyUSB0");
        // A CDC-ACM device without a serial number; the tty hangs from the interface.
        sys.usbDevice(usb + "/1-2", "2e8a", "000a", nullptr, "Pico");
        sys.driver(usb + "/1-2/1-2:1.0", "usb", "cdc_acm");
        sys.tty("ttyACM0", usb + "/1-2/1-2:1.0");
        // A second adapter sysfs says nothing of (numbered after ttyUSB2, not before).
        sys.tty("ttyUSB10", "devices/orphan/ttyUSB10");
        // An on-board UART as newer kernels show it: the tty below the
        // serial core's port and controller devices, below the UART's own.
        const std::string onBoard = "devices/pnp0/00:00";
        sys.driver(onBoard, "pnp", "serial");
        sys.driver(onBoard + "/00:00:0", "serial-base", "ctrl");
        sys.driver(onBoard + "/00:00:0/00:00:0.0", "serial-base", "port");
        sys.tty("ttyS0", onBoard + "/00:00:0/00:00:0.0");
        sys.file(onBoard + "/00:00:0/00:00:0.0/tty/ttyS0/type", "4");
        // The 8250 driver's legacy slots, as older kernels show them: one
        // with a UART, one placeholder without.
        const std::string legacy = "devices/platform/serial8250";
        sys.driver(legacy, "platform", "serial8250");
        sys.tty("ttyS1", legacy);
        sys.file(legacy + "/tty/ttyS1/type", "0");
        sys.tty("ttyS3", legacy);
        sys.file(legacy + "/tty/ttyS3/type", "4");
        sys.tty("ttyS2", "devices/pnp0/00:05");  // no driver bound
        // Terminals that are no serial port at all.
        sys.tty("tty0", "");
        sys.tty("console", "");
        sys.tty("ptmx", "");
    }

    FakeSysfs sys;
};

TEST_F(SysfsPortsTest, EachKindOfPortIsListedWithWhatSysfsKnows) {
    std::vector<PortDescription> ports = platformDescribePortsFrom(sys.classDir());
    struct Row {
        const char* name;
        const char* details;
    } expected[] = {
        {"/dev/ttyS0", "driver=serial"},
        {"/dev/ttyS3", "driver=serial8250"},
        {"/dev/ttyUSB0", "driver=ftdi_sio  usb=0403:6001  serial=A5XK3RJT  product=FT232R USB UART"},
        {"/dev/ttyUSB10", ""},
        {"/dev/ttyACM0", "driver=cdc_acm  usb=2e8a:000a  product=Pico"},
    };
    ASSERT_EQ(ports.size(), std::size(expected)) << ::testing::PrintToString(namesOf(ports));
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(ports[i].name, expected[i].name);
        EXPECT_EQ(ports[i].details, expected[i].details);
    }
}

TEST_F(SysfsPortsTest, ListedPortsAreDescribedByTheTtyTheyName) {
    // A stable name that links to a tty, as udev's /dev/serial/by-id does.
    sys.file("dev/ttyACM0", "");
    sys.link("dev/serial/by-id/usb-Pico", sys.root() + "/dev/ttyACM0");
    const std::string byId = sys.root() + "/dev/serial/by-id/usb-Pico";
    setVariable(PORT_LIST_VARIABLE, "/dev/ttyUSB0:/dev/pts/7:" + byId);
    std::vector<PortDescription> ports = platformDescribePortsFrom(sys.classDir());
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].name, "/dev/ttyUSB0");
    EXPECT_EQ(ports[0].details, "driver=ftdi_sio  usb=0403:6001  serial=A5XK3RJT  product=FT232R USB UART");
    EXPECT_EQ(ports[1].name, "/dev/pts/7");
    EXPECT_EQ(ports[1].details, "");
    EXPECT_EQ(ports[2].name, byId);
    EXPECT_EQ(ports[2].details, "driver=cdc_acm  usb=2e8a:000a  product=Pico");
}

TEST_F(SysfsPortsTest, DeviceTextsBecomeOneLineOfAscii) {
    // What a device reports is not ours to trust: UTF-8, tabs, padding.
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1";
    sys.file(usb + "/1-1/product", "  Serial\tAdapter \xc2\xb5 ");
    sys.file(usb + "/1-1/serial", "");
    std::vector<PortDescription> ports = platformDescribePortsFrom(sys.classDir());
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_EQ(ports[2].details, "driver=ftdi_sio  usb=0403:6001  product=Serial?Adapter ??");
}

// Resolving a link of sysfs walks a long path a step at a time; the driver
// and the USB device of a port are both found from one resolution.
TEST_F(SysfsPortsTest, EachPortsDeviceLinkIsResolvedOnce) {
    resolution_count::countedPrefix = sys.classDir() + "/";
    resolution_count::count = 0;
    std::vector<PortDescription> ports = platformDescribePortsFrom(sys.classDir());
    resolution_count::countedPrefix.clear();
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_EQ(resolution_count::count, 5);
    EXPECT_EQ(ports[2].details, "driver=ftdi_sio  usb=0403:6001  serial=A5XK3RJT  product=FT232R USB UART");
}

TEST_F(SysfsPortsTest, NoClassDirectoryMeansNoPorts) {
    EXPECT_TRUE(platformDescribePortsFrom(sys.root() + "/no-such-class").empty());
}
#endif

}  // namespace
