// Configuration (the file named by SOFTGPU_CONFIG, and softgpu_configure),
// call counts and failure injection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "drv.h"

using namespace drvtest;

namespace {

// Checks the driver's settings, call counts and injected faults by changing them and reading the
// effect back through ordinary cu calls. That state belongs to the whole process and outlives a
// test, so the fixture puts the built-in setup back before and after each one. The file route
// needs a driver that has not been used yet, so ConfigFile starts a child process per case, with
// only ConfigChild enabled. The child prints one REPORT line, which the parent cuts out of its
// output and compares, together with the number of complaints on stderr.
class Config : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ok()) << "unbound: " << missing();
        // Null puts the built-in configuration back. A fatal failure in SetUp makes gtest skip the
        // test body, so no test runs on a half-bound driver.
        ASSERT_EQ(0, d.sg.configure(nullptr));
    }
    void TearDown() override {
        d.sg.configure(nullptr);
        // A fault with count -1 never runs out, so one left over from a test that stopped early
        // would fail calls in the tests after it.
        d.sg.reset_faults();
    }
    const Driver &d = driver();
};

TEST_F(Config, DevicesAndVersionComeFromTheConfiguration) {
    // The second device leaves out multiprocessors, clock_khz and total_mem on purpose, to show
    // that a device entry is laid over the built-in values rather than over zeros.
    ASSERT_EQ(0, d.sg.configure(R"({
        "driver_version": 3020,
        "devices": [
          {"name": "NVIDIA Quadro test", "major": 2, "minor": 1, "multiprocessors": 15, "clock_khz": 875000,
           "total_mem": 2147483648},
          {"name": "NVIDIA Tesla test", "major": 5, "minor": 2, "tcc": 1, "compute_mode": 2}
        ]})"));
    int version = 0, count = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuDriverGetVersion(&version));
    EXPECT_EQ(3020, version);
    ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceGetCount(&count));
    ASSERT_EQ(2, count);
    struct {
        int device;
        const char *name;
        int major, minor, mps, clock, tcc, mode;
    } want[] = {
        {0, "NVIDIA Quadro test", 2, 1, 15, 875000, 0, 0},
        // Unset fields keep the built-in device's values.
        {1, "NVIDIA Tesla test", 5, 2, 20, 1733000, 1, 2},
    };
    for (auto &w : want) {
        char name[64];
        int major, minor, v;
        ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceGetName(name, sizeof name, w.device));
        EXPECT_STREQ(w.name, name);
        ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceComputeCapability(&major, &minor, w.device));
        EXPECT_EQ(w.major, major);
        EXPECT_EQ(w.minor, minor);
        d.cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, w.device);
        EXPECT_EQ(w.mps, v);
        d.cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_CLOCK_RATE, w.device);
        EXPECT_EQ(w.clock, v);
        d.cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_TCC_DRIVER, w.device);
        EXPECT_EQ(w.tcc, v);
        d.cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, w.device);
        EXPECT_EQ(w.mode, v);
    }
    size_t bytes = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceTotalMem(&bytes, 0));
    // 2147483648 is 2^31: one more than a signed 32-bit integer holds, yet within a 32-bit size_t,
    // so the same number is expected from 32-bit and 64-bit builds.
    EXPECT_EQ(2147483648ull, (unsigned long long)bytes);
    // A prohibited device takes no context.
    CUcontext ctx = nullptr;
    // Device 1 exists and answered the queries above; its compute_mode of 2 is what gets it
    // refused, with the same code as an ordinal that does not exist.
    EXPECT_EQ(CUDA_ERROR_INVALID_DEVICE, d.cuCtxCreate(&ctx, 0, 1));
}

TEST_F(Config, NoDevicesAndAFailingInit) {
    ASSERT_EQ(0, d.sg.configure(R"({"devices": [], "init_result": 100})"));
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int count = -1;
    ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceGetCount(&count));
    EXPECT_EQ(0, count);
    CUdevice dev;
    EXPECT_EQ(CUDA_ERROR_INVALID_DEVICE, d.cuDeviceGet(&dev, 0));
    // 100 is CUDA_ERROR_NO_DEVICE. The configured result comes out of cuInit itself, while the
    // device count above still succeeds with 0.
    EXPECT_EQ(CUDA_ERROR_NO_DEVICE, d.cuInit(0));
    ASSERT_EQ(0, d.sg.configure(nullptr));
    EXPECT_EQ(CUDA_SUCCESS, d.cuInit(0));
}

TEST_F(Config, BadTextsChangeNothing) {
    // 5050 differs from the built-in 4000, so the check below catches a refused text that resets
    // the driver to its defaults as well as one that is partly applied.
    ASSERT_EQ(0, d.sg.configure(R"({"driver_version": 5050})"));
    const char *bad[] = {
        "{",                                           // not JSON
        "[]",                                          // not an object
        R"({"driver_verison": 4000})",                 // unknown key (a typo)
        R"({"devices": [{"name": 7}]})",               // wrong type
        R"({"devices": [{"majr": 7}]})",               // unknown device key
        R"({"devices": {}})",                          // not an array
        R"({"backend": "hardware"})",                  // no such backend
        R"({"decode_time_us": -1})",                   // out of range
        R"({"faults": [{"entry": "cuNoSuchCall"}]})",  // no such entry point
        R"({"faults": [{"result": 2}]})",              // no entry point named
        R"({"devices": [{"encoder": 0}]})",            // not true or false
        R"({"nvenc_version": 12.1})",                  // a number, not "major.minor"
        R"({"nvenc_version": "12.16"})",               // minor out of range
        R"({"nvenc_version": "12.1beta"})",            // trailing text
        R"({"hevc_record_log": 3})",                   // not a file name
        R"({"hevc_record_log": ""})",                  // an empty one
        R"({"devices": [{"context_mem": -1}]})",       // out of range
        R"({"devices": [{"context_create_ms": -5}]})", // out of range
        R"({"devices": [{"context_mem": "300M"}]})",   // not an integer
    };
    for (const char *text : bad) {
        // The texts run one after another without a new setup in between, so each one has to leave
        // 5050 standing for the next.
        EXPECT_EQ(-1, d.sg.configure(text)) << text;
        int version = 0;
        d.cuDriverGetVersion(&version);
        EXPECT_EQ(5050, version) << text;
    }
}

TEST_F(Config, EveryEntryPointIsCountedAlsoWhenNotSupported) {
    typedef CUresult(CUDAAPI * PFN_attach)(CUcontext *, unsigned int);
    // Fetched by its exported name and called through a local type. It stands for the entry points
    // that exist but only answer 801, CUDA_ERROR_NOT_SUPPORTED.
    auto attach = reinterpret_cast<PFN_attach>(symbol(openLibrary(kCudaName), "cuCtxAttach"));
    ASSERT_NE(nullptr, attach);
    // The counters run for the whole process, and SetUp and earlier tests have made calls, so
    // exact numbers need a fresh start here.
    d.sg.reset_calls();
    CUcontext c;
    EXPECT_EQ(801, attach(&c, 0));
    EXPECT_EQ(801, attach(&c, 0));
    int n;
    d.cuDeviceGetCount(&n);
    EXPECT_EQ(2, d.sg.calls("cuCtxAttach"));
    EXPECT_EQ(1, d.sg.calls("cuDeviceGetCount"));
    // Counts go by exported name, hence the _v2. A known entry point that was not called gives 0;
    // an unknown name or null gives -1.
    EXPECT_EQ(0, d.sg.calls("cuCtxCreate_v2"));
    EXPECT_EQ(-1, d.sg.calls("cuNoSuchCall"));
    EXPECT_EQ(-1, d.sg.calls(nullptr));
    d.sg.reset_calls();
    EXPECT_EQ(0, d.sg.calls("cuCtxAttach"));
}

TEST_F(Config, FaultsFailTheChosenCalls) {
    // after is how many calls pass first, count how many then fail: {1, 2} gives P, F, F, P. A
    // count of -1 fails every later call, and 0 fails none.
    struct {
        int after, count;
        const char *pattern;  // per call: F fails with the result, P passes
    } cases[] = {
        {0, 1, "FPPP"},
        {2, 1, "PPFP"},
        {1, 2, "PFFP"},
        {1, -1, "PFFFF"},
        {0, 0, "PPP"},
    };
    for (auto &c : cases) {
        // Clears the rule of the row before; otherwise the endless fault of {1, -1} could still be
        // active in the row that follows it.
        d.sg.reset_faults();
        ASSERT_EQ(0, d.sg.set_fault("cuDeviceGetCount", CUDA_ERROR_OUT_OF_MEMORY, c.after, c.count));
        d.sg.reset_calls();
        std::string got;
        for (size_t i = 0; i < std::strlen(c.pattern); ++i) {
            // -7 is a value the driver would not report, so an F is given only when the call
            // returned the injected code and left the output alone. A P needs the built-in count
            // of 1.
            int n = -7;
            CUresult r = d.cuDeviceGetCount(&n);
            if (r == CUDA_SUCCESS && n == 1)
                got += 'P';
            else if (r == CUDA_ERROR_OUT_OF_MEMORY && n == -7)  // failed, and did nothing
                got += 'F';
            else
                got += '?';
        }
        EXPECT_EQ(c.pattern, got) << "after " << c.after << " count " << c.count;
        // Injected failures count as calls too: the row {1, -1} makes five calls, four of which
        // fail, and the counter must say 5.
        EXPECT_EQ((long long)std::strlen(c.pattern), d.sg.calls("cuDeviceGetCount"));
    }
    EXPECT_EQ(-1, d.sg.set_fault("cuNoSuchCall", CUDA_ERROR_OUT_OF_MEMORY, 0, 1));
    d.sg.reset_faults();
    int n;
    EXPECT_EQ(CUDA_SUCCESS, d.cuDeviceGetCount(&n));
}

TEST_F(Config, AFailedCallLeavesNothingBehind) {
    int contexts = accounts().contexts;
    // Result 2 is CUDA_ERROR_OUT_OF_MEMORY. With after 1 and count 1, the first create passes and
    // the second fails.
    ASSERT_EQ(0, d.sg.configure(R"({"faults": [{"entry": "cuCtxCreate_v2", "result": 2, "after": 1, "count": 1}]})"));
    // second starts as a non-null marker, so that even a null written by the failing call would be
    // noticed.
    CUcontext first = nullptr, second = reinterpret_cast<CUcontext>(1);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&first, 0, 0));
    EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, d.cuCtxCreate(&second, 0, 0));
    EXPECT_EQ(reinterpret_cast<CUcontext>(1), second);
    EXPECT_EQ(contexts + 1, accounts().contexts);
    CUcontext top = nullptr;
    d.cuCtxGetCurrent(&top);
    // The failed create must not have pushed anything: the first context is still the current one.
    EXPECT_EQ(first, top);
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(first));
}

// ---- The file named by SOFTGPU_CONFIG, read by a fresh process ----

// Child side: prints what the driver shows, for the parent to compare.
TEST(ConfigChild, Report) {
    // Without the variable that ConfigFile sets, this test skips itself, so an ordinary run of the
    // whole program does not print a report.
    if (!std::getenv("SOFTGPU_TEST_REPORT")) GTEST_SKIP() << "runs as a child of ConfigFile";
    const Driver &d = driver();
    ASSERT_TRUE(ok()) << missing();
    // These starting values show up in the report when a query fails: the failing init case
    // expects exactly devices=-1 and an empty name.
    int version = 0, count = -1;
    char name[64] = "";
    d.cuDriverGetVersion(&version);
    d.cuDeviceGetCount(&count);
    d.cuDeviceGetName(name, sizeof name, 0);
    std::printf("REPORT version=%d devices=%d name=%s backend=%s init=%d\n", version, count, name, d.sg.backend(),
                (int)d.cuInit(0));
}

// A null report means the file must be ignored, so the child is expected to show the built-in
// device and version.
struct FileCase {
    const char *what;
    const char *text;  // null: the variable names a file that does not exist
    const char *report;
    int stderrLines;  // lines the driver writes about the file
};

// Returns what follows "REPORT " (7 characters) up to the line's end, or an empty string when
// there is no such line. For "REPORT version=4000" and a newline at 19, it takes 19 - 0 - 7 = 12
// characters.
std::string reportOf(const std::string &out) {
    size_t at = out.find("REPORT ");
    if (at == std::string::npos) return "";
    return out.substr(at + 7, out.find('\n', at) - at - 7);
}

// Counts lines that begin with the driver's prefix. rfind with position 0 can match only at the
// start of a line, and each comparison adds 0 or 1.
int driverLines(const std::string &err) {
    std::istringstream in(err);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind("softgpu: ", 0) == 0;
    return n;
}

TEST(ConfigFile, IsReadOnceAtFirstUseAndABadOneIsReportedAndIgnored) {
    // Stops before the backend and init fields, so the cases with a bad file compare only the
    // start of the report.
    const std::string builtIn = "version=4000 devices=1 name=NVIDIA GeForce GTX 1080 (softgpu)";
    FileCase cases[] = {
        {"good file", R"({"driver_version": 9010, "init_result": 0, "backend": "pattern",
                          "devices": [{"name": "NVIDIA file device"}, {}]})",
         "version=9010 devices=2 name=NVIDIA file device backend=pattern init=0", 0},
        {"failing init", R"({"init_result": 100, "backend": "pattern"})",
         "version=4000 devices=-1 name= backend=pattern init=100", 0},  // nothing answers without cuInit
        {"broken JSON", "{\"driver_version\": ", nullptr, 1},
        {"unknown key", R"({"devics": []})", nullptr, 1},
        {"missing file", nullptr, nullptr, 1},
    };
    std::string dir = testchild::scratchDir("config");
    int i = 0;
    for (auto &c : cases) {
        std::string path = dir + (dir.find('\\') != std::string::npos ? "\\" : "/") + "c" + std::to_string(i++) + ".json";
        // The missing file case gets a path like the others, but nothing is written there.
        if (c.text) testchild::writeFile(path, c.text);
        testchild::Options o;
        o.driverDir = testchild::driverDir("default");
        o.env = {{"SOFTGPU_CONFIG", path}, {"SOFTGPU_TEST_REPORT", "1"}};
        testchild::Result r = testchild::run("softgpu_config_tests", {"--gtest_filter=ConfigChild.*"}, o);
        // A bad file must not stop the child from working. A child that skipped its report would
        // also exit with 0, but then the report is empty and the comparisons below fail.
        ASSERT_EQ(0, r.exitCode) << c.what << "\n" << r.out << r.err;
        std::string report = reportOf(r.out);
        if (c.report) {
            EXPECT_EQ(c.report, report) << c.what;
        } else {
            // As without a configuration.
            EXPECT_EQ(0u, report.find(builtIn)) << c.what << ": " << report;
        }
        // The child makes several driver calls, yet a bad file may be reported on one line only.
        EXPECT_EQ(c.stderrLines, driverLines(r.err)) << c.what << "\n" << r.err;
    }
}

}  // namespace
