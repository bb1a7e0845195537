// Device inspection and choice over sets of software devices, each set in a
// fresh child process; printed lines compared exactly.
#include <gtest/gtest.h>

#include <string>

#include "child.h"

namespace {

struct Device {
    const char *name;
    int major, minor, multiprocessors, clockKhz, tcc, computeMode;
};

std::string devicesJson(std::initializer_list<Device> devices, const std::string &extra = "") {
    std::string json = "{\"devices\": [";
    bool first = true;
    for (const Device &d : devices) {
        if (!first) json += ", ";
        first = false;
        json += "{\"name\": \"" + std::string(d.name) + "\", \"major\": " + std::to_string(d.major) +
                ", \"minor\": " + std::to_string(d.minor) + ", \"multiprocessors\": " +
                std::to_string(d.multiprocessors) + ", \"clock_khz\": " + std::to_string(d.clockKhz) +
                ", \"tcc\": " + std::to_string(d.tcc) + ", \"compute_mode\": " + std::to_string(d.computeMode) +
                ", \"total_mem\": 1073741824}";
    }
    json += "]" + extra + "}";
    return json;
}

std::string faultJson(const char *entryPoint, int result, int after) {
    return ", \"faults\": [{\"entry\": \"" + std::string(entryPoint) + "\", \"result\": " +
           std::to_string(result) + ", \"after\": " + std::to_string(after) + ", \"count\": 1}]";
}

testchild::Result runWith(const std::string &mode, const std::string &json, const std::string &tag) {
    testchild::Options options;
    options.driverDir = testchild::driverDir("default");
    options.env.push_back(
        {"SOFTGPU_CONFIG", testchild::writeFile(testchild::scratchDir("devices-" + tag) + "/softgpu.json", json)});
    return testchild::run("loaderprobe", {mode}, options);
}

const Device kA61 = {"GPU A", 6, 1, 20, 1733000, 0, 0};
const Device kB52 = {"GPU B", 5, 2, 2, 1000, 0, 0};
const Device kC35 = {"GPU C", 3, 5, 100, 2000000, 0, 0};
const Device kTcc52 = {"Tesla T", 5, 2, 30, 1500000, 1, 0};
// Boards as their makers clock them: 40 x 64 x 1,770,000 against
// 28 x 128 x 1,582,000.
const Device kTuring75 = {"RTX 2070 SUPER", 7, 5, 40, 1770000, 0, 0};
const Device kPascal61 = {"GTX 1080 Ti", 6, 1, 28, 1582000, 0, 0};

std::string turingLines(int ordinal) {
    const std::string n = std::to_string(ordinal);
    return "> Device " + n + ": <  RTX 2070 SUPER >, Compute SM 7.5 detected\n"
           "  -> GPU " + n + ": < RTX 2070 SUPER > driver mode is: WDDM\n\n";
}

std::string pascalLines(int ordinal) {
    const std::string n = std::to_string(ordinal);
    return "> Device " + n + ": <     GTX 1080 Ti >, Compute SM 6.1 detected\n"
           "  -> GPU " + n + ": < GTX 1080 Ti > driver mode is: WDDM\n\n";
}

struct ChoiceCase {
    const char *tag;
    std::string json;
    std::string out;
    std::string err;
};

TEST(DeviceChoice, TableOfDeviceSets) {
    const std::string a61 = "> Device 0: <           GPU A >, Compute SM 6.1 detected\n"
                            "  -> GPU 0: < GPU A > driver mode is: WDDM\n\n";
    const ChoiceCase cases[] = {
        {"one-wddm", devicesJson({kA61}), "load 0\n" + a61 + "select 1 device 0 tcc 0\nmaxgflops 0\n", ""},
        {"two-wddm", devicesJson({kB52, kB52}),
         "load 0\n> Device 0: <           GPU B >, Compute SM 5.2 detected\n"
         "  -> GPU 0: < GPU B > driver mode is: WDDM\n\n"
         "> Device 1: <           GPU B >, Compute SM 5.2 detected\n"
         "  -> GPU 1: < GPU B > driver mode is: WDDM\n\n"
         "select 1 device 1 tcc 0\nmaxgflops 0\n",
         ""},
        {"only-tcc", devicesJson({kTcc52}),
         "load 0\n> Device 0: <         Tesla T >, Compute SM 5.2 detected\n"
         "  -> GPU 0: < Tesla T > driver mode is: TCC\n"
         "select 1 device 0 tcc 1\nmaxgflops 0\n",
         ""},
        // Every architecture competes: the fast SM 3.5 beats the slow, newer SM 5.2.
        {"fast-major3-beats-slow-major5", devicesJson({kB52, kC35}),
         "load 0\n> Device 0: <           GPU B >, Compute SM 5.2 detected\n"
         "  -> GPU 0: < GPU B > driver mode is: WDDM\n\n"
         "> Device 1: <           GPU C >, Compute SM 3.5 detected\n"
         "  -> GPU 1: < GPU C > driver mode is: WDDM\n\n"
         "select 1 device 1 tcc 0\nmaxgflops 1\n",
         ""},
        // A 40-SM Turing board (64 cores an SM) beside a 28-SM Pascal one
        // (128): 4,531 against 5,670 giga-operations, the older board is the
        // faster, in either slot; both versions are in the table (no message).
        {"pascal-beats-turing", devicesJson({kTuring75, kPascal61}),
         "load 0\n" + turingLines(0) + pascalLines(1) + "select 1 device 1 tcc 0\nmaxgflops 1\n", ""},
        {"pascal-first-beats-turing", devicesJson({kPascal61, kTuring75}),
         "load 0\n" + pascalLines(0) + turingLines(1) + "select 1 device 1 tcc 0\nmaxgflops 0\n", ""},
        // The same Turing board beside a slower Pascal one (20 SMs) wins.
        {"turing-beats-slow-pascal", devicesJson({{"GTX 1070 Ti", 6, 1, 19, 1683000, 0, 0}, kTuring75}),
         "load 0\n> Device 0: <     GTX 1070 Ti >, Compute SM 6.1 detected\n"
         "  -> GPU 0: < GTX 1070 Ti > driver mode is: WDDM\n\n" +
             turingLines(1) + "select 1 device 1 tcc 0\nmaxgflops 1\n",
         ""},
        // With SM 2.x at best, the plain fastest device wins, of any version.
        {"old-fastest-wins", devicesJson({{"G20", 2, 0, 4, 1000000, 0, 0}, {"G13", 1, 3, 100, 2000000, 0, 0}}),
         "load 0\n> Device 0: <             G20 >, Compute SM 2.0 detected\n"
         "  -> GPU 0: < G20 > driver mode is: WDDM\n\n"
         "> Device 1: <             G13 >, Compute SM 1.3 detected\n"
         "  -> GPU 1: < G13 > driver mode is: WDDM\n\n"
         "select 1 device 1 tcc 0\nmaxgflops 1\n",
         ""},
        // 15 x 192 x 875,000 = 2,520,000,000 needs more than 31 bits and still wins.
        {"score-beyond-31-bits",
         devicesJson({{"K30", 3, 0, 10, 1000000, 0, 0}, {"K35", 3, 5, 15, 875000, 0, 0}}),
         "load 0\n> Device 0: <             K30 >, Compute SM 3.0 detected\n"
         "  -> GPU 0: < K30 > driver mode is: WDDM\n\n"
         "> Device 1: <             K35 >, Compute SM 3.5 detected\n"
         "  -> GPU 1: < K35 > driver mode is: WDDM\n\n"
         "select 1 device 1 tcc 0\nmaxgflops 1\n",
         ""},
        {"all-prohibited", devicesJson({{"P", 5, 2, 2, 1000, 0, 2}, {"Q", 5, 0, 2, 1000, 0, 2}}),
         "load 0\n> Device 0: <               P >, Compute SM 5.2 detected\n"
         "  -> GPU 0: < P > driver mode is: WDDM\n\n"
         "> Device 1: <               Q >, Compute SM 5.0 detected\n"
         "  -> GPU 1: < Q > driver mode is: WDDM\n\n"
         "select 1 device 1 tcc 0\nmaxgflops -269\n",
         "gpuGetMaxGflopsGLDeviceIdDRV error: all devices have compute mode prohibited.\n"},
        {"no-device", devicesJson({}),
         "load 0\n >>> Invalid GPU Device ID=0 specified, only 0 GPU device(s) are available.<<<\n"
         " >>> Valid GPU ID (n) range is between [0,-1]...  Exiting... <<<\n"
         "select 0 device 0 tcc -1\nmaxgflops -222\n",
         "gpuGetMaxGflopsGLDeviceIdDRV error: no devices supporting CUDA\n"},
        // A device older than SM 1.1 stops the scan; the one after it is never looked at.
        {"too-old-stops", devicesJson({kB52, {"Old", 1, 0, 1, 1000, 0, 0}, kA61}),
         "load 0\n> Device 0: <           GPU B >, Compute SM 5.2 detected\n"
         "  -> GPU 0: < GPU B > driver mode is: WDDM\n\n"
         "No GPU device was found that can support CUDA compute capability 1.1.\n"
         "  -> GPU: \"Old\" does not meet the minimum spec of SM 1.1\n"
         "  -> A GPU with a minimum compute capability of SM 1.1 or higher is required.\n"
         "select 0 device 0 tcc 0\nmaxgflops 2\n",
         ""},
        // SM 1.4 is in no table row: the default message, also for a device that loses.
        {"unknown-version-default", devicesJson({kB52, {"X14", 1, 4, 1, 1000, 0, 0}}),
         "load 0\n> Device 0: <           GPU B >, Compute SM 5.2 detected\n"
         "  -> GPU 0: < GPU B > driver mode is: WDDM\n\n"
         "> Device 1: <             X14 >, Compute SM 1.4 detected\n"
         "  -> GPU 1: < X14 > driver mode is: WDDM\n\n"
         "select 1 device 1 tcc 0\nMapSMtoCores for SM 1.4 is undefined.  Default to use 128 Cores/SM\n"
         "maxgflops 0\n",
         ""},
    };
    for (const ChoiceCase &c : cases) {
        testchild::Result r = runWith("devices", c.json, c.tag);
        EXPECT_EQ(0, r.exitCode) << c.tag << "\n" << r.err;
        EXPECT_EQ(c.out, r.out) << c.tag;
        EXPECT_EQ(c.err, r.err) << c.tag;
    }
}

TEST(DeviceChoice, FailedQueriesGiveTheirCodesAndTheProcessLives) {
    // One device; the order of calls in gpuGetMaxGflopsGLDeviceIdDRV is:
    // count; pass 1: name, capability, TCC, compute mode; pass 2: multiprocessors,
    // clock, capability, TCC, compute mode.
    struct Case {
        const char *entryPoint;
        int after;
        int code;
        std::string extraOut;
    } cases[] = {
        {"cuDeviceGetCount", 0, -217, ""},
        {"cuDeviceGetName", 0, -229, ""},
        {"cuDeviceComputeCapability", 0, -231, ""},
        {"cuDeviceGetAttribute", 0, -235, ""},
        {"cuDeviceGetAttribute", 1, -236, "cuDeviceGetAttribute returned 2\n-> CUDA_ERROR_OUT_OF_MEMORY\n"},
        {"cuDeviceGetAttribute", 2, -280, ""},
        {"cuDeviceGetAttribute", 3, -284, ""},
        {"cuDeviceComputeCapability", 1, -286, ""},
        // A failed TCC read in the second pass is not an error.
        {"cuDeviceGetAttribute", 4, 0, ""},
        {"cuDeviceGetAttribute", 5, -287, "cuDeviceGetAttribute returned 2\n-> CUDA_ERROR_OUT_OF_MEMORY\n"},
    };
    for (const Case &c : cases) {
        // Only the one call fails.
        std::string json = devicesJson({kA61}, faultJson(c.entryPoint, 2, c.after));
        testchild::Result r = runWith("maxgflops", json, std::string(c.entryPoint) + std::to_string(c.after));
        EXPECT_EQ(0, r.exitCode) << c.entryPoint << " " << c.after;
        std::string expected = c.extraOut;
        expected += "maxgflops " + std::to_string(c.code) + "\n";
        EXPECT_EQ(expected, r.out) << c.entryPoint << " after " << c.after;
    }
}

TEST(DeviceChoice, AFailedReadInTheCapabilityCheckIsADriverFailureNotAnOldDevice) {
    // The check's own calls: get, name, capability. Whichever fails, the
    // device has not been shown to be too old: the failure is reported as
    // the driver's, and the scan stops as for any failed device read.
    for (int after = 0; after < 3; ++after) {
        const char *entry = after == 2 ? "cuDeviceComputeCapability" : after == 1 ? "cuDeviceGetName" : "cuDeviceGet";
        // The scan's own get and name come first: the check's are their second.
        int skip = after == 2 ? 0 : 1;
        testchild::Result r = runWith("devices", devicesJson({kA61}, faultJson(entry, 2, skip)),
                                      std::string("capread-") + entry);
        EXPECT_EQ(0, r.exitCode) << entry;
        EXPECT_EQ(std::string::npos, r.out.find("minimum")) << entry << "\n" << r.out;
        EXPECT_EQ(0u, r.out.find("load 0\nselect 0 device 0 tcc ")) << entry << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.err.find("checkCudaErrors() Driver API error = 0002 \"CUDA_ERROR_OUT_OF_MEMORY\""))
            << entry << "\n" << r.err;
    }
}

TEST(DeviceChoice, WithoutTheDriverTheChoiceFailsWithItsCode) {
    testchild::Result r = testchild::run("loaderprobe", {"maxgflops"}, {});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.out.find("failed!\nmaxgflops -214\n")) << r.out;
}

TEST(DeviceChoice, CapabilityCheckFailureIsReportedAndReturned) {
    testchild::Options options;
    options.driverDir = testchild::driverDir("default");
    options.env.push_back({"SOFTGPU_CONFIG",
                           testchild::writeFile(testchild::scratchDir("cap") + "/softgpu.json",
                                                devicesJson({kA61}, faultJson("cuDeviceGetName", 101, 0)))});
    testchild::Result r = testchild::run("loaderprobe", {"capability", "1", "1", "0"}, options);
    EXPECT_EQ(0, r.exitCode) << "a failed call must not end the process";
    EXPECT_EQ("load 0\ncapable 0\n", r.out);
    EXPECT_NE(std::string::npos,
              r.err.find("checkCudaErrors() Driver API error = 0101 \"CUDA_ERROR_INVALID_DEVICE (device specified is "
                         "not a valid CUDA device)\" from file <"))
        << r.err;
}

}  // namespace
