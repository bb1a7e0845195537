// The support probe in processes of their own, one per driver set-up: its
// result, its desktop log byte for byte, its printed lines and its traces.
#include "child.h"
#include "videostream.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#endif

namespace {

// The object is left open on purpose: config() puts any further members after the array and then
// closes the brace. The expected texts below are tied to these values: major 3 and minor 5 read as
// "SM 3.5", and 2147483648 bytes divided by 1048576 read as "2048.0000 MB". Change a value here
// and kDeviceLines or kMemoryLine must change with it.
const char kCard[] =
    "{\"devices\":[{\"name\":\"Probe Card\",\"major\":3,\"minor\":5,\"multiprocessors\":15,"
    "\"clock_khz\":875000,\"total_mem\":2147483648}]";

// extra is either empty or starts with its own comma, such as ,"faults":[...], since nothing here
// separates it from the device array.
std::string config(const std::string &extra) { return std::string(kCard) + extra + "}"; }

struct Probe {
    int result = 0;
    std::string log;
    std::string out;
    std::vector<std::string> traces;
    // Two candidates, because the minute can turn while the child runs and the log may carry
    // either reading.
    std::vector<std::string> timeLines;  // the time line as it may read, before and after
};

std::string sep() {
#if defined(_WIN32)
    return "\\";
#else
    return "/";
#endif
}

// On Windows this is the user's real desktop, shared by all probes whatever scratch is. Elsewhere
// it is the scratch folder, which works only because runProbe hands the same folder to the child
// as XDG_DESKTOP_DIR.
std::string desktop(const std::string &scratch) {
#if defined(_WIN32)
    (void)scratch;
    char path[MAX_PATH + 1] = {0};
    EXPECT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE));
    return path;
#else
    return scratch;
#endif
}

#if !defined(_WIN32)
// The trace lines a child left on its standard error ("trace:" lines).
std::vector<std::string> tracesOf(const std::string &err) {
    std::vector<std::string> traces;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        // A last line without a newline still counts: end becomes the size, at moves one past it
        // and the loop stops.
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(at, end - at);
        at = end + 1;
        // The newline cut off by the split is put back, so that the lines compare equal to those
        // built by traces() and kClose. Other output on standard error is dropped.
        if (line.compare(0, 6, "trace:") == 0) traces.push_back(line.substr(6) + "\n");
    }
    return traces;
}
#endif


// Rebuilds the log's opening line from what the child printed: "time-before=3 7 9 5" gives "\r\n[
// 3 - 7 - 9 - 5]\r\n", with no zero padding. A missing label or fewer than four numbers gives an
// empty string.
std::string timeLine(const std::string &out, const std::string &label) {
    size_t at = out.find(label + "=");
    if (at == std::string::npos) return "";
    int month, day, hour, minute;
    if (sscanf(out.c_str() + at + label.size() + 1, "%d %d %d %d", &month, &day, &hour, &minute) != 4) return "";
    return "\r\n[ " + std::to_string(month) + " - " + std::to_string(day) + " - " + std::to_string(hour) + " - " +
           std::to_string(minute) + "]\r\n";
}

// Sets up the environment, runs the child to its end and only then reads the log it left. An empty
// driverDir stands for no driver, and runs is how often the child calls the probe within its one
// process.
Probe runProbe(const std::string &driverDir, const std::string &configJson, int runs = 1,
               std::vector<std::pair<std::string, std::string>> env = {}) {
    std::string scratch = testchild::scratchDir("probe");
    testchild::Options options;
    options.driverDir = driverDir;
    options.env = env;
    // Without a configuration no SOFTGPU_CONFIG is added.
    if (!configJson.empty())
        options.env.emplace_back("SOFTGPU_CONFIG", testchild::writeFile(scratch + sep() + "softgpu.json", configJson));
#if !defined(_WIN32)
    // A caller's own XDG_DESKTOP_DIR wins, and an empty value counts as given. That is how a test
    // can take the desktop away.
    bool desktopGiven = false;
    for (auto &kv : env) desktopGiven = desktopGiven || kv.first == "XDG_DESKTOP_DIR";
    if (!desktopGiven) options.env.emplace_back("XDG_DESKTOP_DIR", scratch);
#endif
    // This path follows the scratch folder even when the caller named another desktop. In that
    // case p.log says nothing about the caller's folder, and the test has to look there itself.
    std::string logPath = desktop(scratch) + sep() + "Drovel.log";
    Probe p;
#if defined(_WIN32)
    // The debugger channel, as a debugger sees it.
    options.debugged = true;
#endif
    testchild::Result r = testchild::run("quillon-probe-child", {std::to_string(runs)}, options);
#if defined(_WIN32)
    p.traces = r.traces;
#else
    p.traces = tracesOf(r.err);
#endif
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The run therefore goes on after a failure, and without a "result=" line p.result
    // stays 0.
    EXPECT_EQ(0, r.exitCode) << r.out;
    size_t at = r.out.find("result=");
    EXPECT_NE(std::string::npos, at) << r.out;
    if (at != std::string::npos) p.result = atoi(r.out.c_str() + at + 7);
    p.log = testchild::readFile(logPath);
    p.out = r.out;
    p.timeLines = {timeLine(r.out, "time-before"), timeLine(r.out, "time-after")};
    return p;
}

// The expected log is put together from these pieces in the order of the probe's steps, and is
// compared byte for byte. Line ends, odd spacing and the differing case of "opengl" and "OpenGL"
// all count.
const char kQuestion[] = "Whether to support cuda decode:\r\n";
const char kCudaOk[] = "Init and Load nvcuda.dll:success!\r\n";
const char kCuvidOk[] = "Init and Load nvcuvid.dll:success!\r\n";
const char kInteropOk[] = "Init opengl ,use Graphics Interop success !\r\n";
// The second line has a blank before its line end in the log, which the printed form checked in
// PrintsWhatItFound does not have.
const char kDeviceLines[] =
    "Using CUDA/GL Device [0]: Probe Card\r\n"
    "Using GPU Device 0: Probe Card has SM 3.5 compute capability \r\n";
const char kMemoryLine[] = "Total amount of global memory:     2048.0000 MB \r\n";

// One driver set-up and all that the probe must leave behind under it.
struct Case {
    const char *name;
    std::string variant;  // empty: no driver at all
    std::string config;
    int result;
    // Everything after the time line, which is left out because it differs from run to run.
    std::string logAfterTime;
    std::vector<std::string> traces;
};

// These two end every expected trace, also where the probe failed at its first step.
const std::vector<std::string> kClose = {"VideoStream::onClose IN\n", "VideoStream::onClose OUT\n"};
// Each step becomes a full trace line, with the closing pair after them: traces({"IN", "440"})
// gives "CUDA OnSupportDecode IN\n", "CUDA OnSupportDecode 440\n" and then the two of kClose.
std::vector<std::string> traces(std::initializer_list<const char *> steps) {
    std::vector<std::string> t;
    for (const char *s : steps) t.push_back(std::string("CUDA OnSupportDecode ") + s + "\n");
    t.insert(t.end(), kClose.begin(), kClose.end());
    return t;
}

#if defined(_WIN32)
// Each probe leaves its log on the prefix's desktop: take it away again.
class RemoveDesktopLog : public testing::Environment {
public:
    // Runs once after the tests, not after each probe, so during the run every probe finds the log
    // of the one before.
    void TearDown() override { DeleteFileA((desktop("") + "\\Drovel.log").c_str()); }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. Being a
// global, it is registered before the tests start.
const testing::Environment *const g_removeLog = testing::AddGlobalTestEnvironment(new RemoveDesktopLog);
#endif

// The cases follow the probe's steps, and each failure cuts log and traces short at its step. The
// traces alone do not tell all cases apart: without CUDA and without NVCUVID both stop after
// "440", and only the result and the log show which one it was.
TEST(SupportProbe, LogResultAndTracesOfEachStep) {
    std::vector<Case> cases = {
        {"supported", "default", config(""), QUILLON_OK,
         std::string(kQuestion) + kCudaOk + kCuvidOk + kInteropOk + kDeviceLines + kMemoryLine +
             "Create CUDA Device Context Success! Support CUDA decode !\r\n",
         traces({"IN", "440", "470", "523", "539", "OUT"})},
        {"no CUDA driver", "", "", QUILLON_E_PROBE_CUDA_LOAD, std::string(kQuestion) + "Init and Load nvcuda.dll:fail!\r\n",
         traces({"IN", "440"})},
        {"no NVCUVID", "no-cuvid", config(""), QUILLON_E_PROBE_CUVID_LOAD,
         std::string(kQuestion) + kCudaOk + "Init and Load nvcuvid.dll:fail!\r\n", traces({"IN", "440"})},
        {"device older than SM 1.1", "default",
         "{\"devices\":[{\"name\":\"Old Card\",\"major\":1,\"minor\":0,\"multiprocessors\":2,\"clock_khz\":600000,"
         "\"total_mem\":268435456}]}",
         QUILLON_E_PROBE_DEVICE_SCAN, std::string(kQuestion) + kCudaOk + kCuvidOk + "Init OpenGL ,use Graphics Interop fail !\r\n",
         traces({"IN", "440", "470"})},
        {"memory size unknown", "default",
         config(",\"faults\":[{\"entry\":\"cuDeviceTotalMem_v2\",\"result\":1,\"after\":0,\"count\":-1}]"), QUILLON_E_PROBE_TOTAL_MEM,
         std::string(kQuestion) + kCudaOk + kCuvidOk + kInteropOk + kDeviceLines + "cuda get DeviceTotalMem fail!\r\n",
         traces({"IN", "440", "470"})},
        {"no context", "default",
         config(",\"faults\":[{\"entry\":\"cuDevicePrimaryCtxRetain\",\"result\":2,\"after\":0,\"count\":-1}]"),
         QUILLON_E_PROBE_CONTEXT,
         std::string(kQuestion) + kCudaOk + kCuvidOk + kInteropOk + kDeviceLines + kMemoryLine +
             "Create CUDA Device Context fail! Do not  support CUDA decode !\r\n",
         traces({"IN", "440", "470", "523"})},
        // A driver without primary contexts: Quillon's own context, which
        // may fail as well.
        {"own context", "default",
         config(",\"faults\":[{\"entry\":\"cuDevicePrimaryCtxRetain\",\"result\":801,\"after\":0,\"count\":-1}]"),
         QUILLON_OK,
         std::string(kQuestion) + kCudaOk + kCuvidOk + kInteropOk + kDeviceLines + kMemoryLine +
             "Create CUDA Device Context Success! Support CUDA decode !\r\n",
         traces({"IN", "440", "470", "523", "539", "OUT"})},
        {"no own context", "default",
         config(",\"faults\":[{\"entry\":\"cuDevicePrimaryCtxRetain\",\"result\":801,\"after\":0,\"count\":-1},"
                "{\"entry\":\"cuCtxCreate_v2\",\"result\":2,\"after\":0,\"count\":-1}]"),
         QUILLON_E_PROBE_CONTEXT,
         std::string(kQuestion) + kCudaOk + kCuvidOk + kInteropOk + kDeviceLines + kMemoryLine +
             "Create CUDA Device Context fail! Do not  support CUDA decode !\r\n",
         traces({"IN", "440", "470", "523"})},
    };
    // Each probe replaces the log of the one before, so every log must be
    // exactly its own.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Probe p = runProbe(c.variant.empty() ? std::string() : testchild::driverDir(c.variant), c.config);
        EXPECT_EQ(c.result, p.result);
        // If the child starts at 9:59 and ends at 10:00, the log may open with either time, but
        // the rest must match exactly.
        EXPECT_TRUE(p.log == p.timeLines[0] + c.logAfterTime || p.log == p.timeLines[1] + c.logAfterTime)
            << "log:\n" << p.log;
        EXPECT_EQ(c.traces, p.traces);
    }
}

// The printed lines are not the log's: the device lines start with "> ", the memory line with two
// blanks, and they are looked up with a plain "\n" after the text.
TEST(SupportProbe, PrintsWhatItFound) {
    Probe p = runProbe(testchild::driverDir("default"), config(""));
    // The set-up is that of the "supported" case, which expects QUILLON_OK, so that constant has
    // to be 1 for both tests to pass.
    EXPECT_EQ(1, p.result);
    EXPECT_NE(std::string::npos, p.out.find("> Using CUDA/GL Device [0]: Probe Card\n")) << p.out;
    EXPECT_NE(std::string::npos, p.out.find("> Using GPU Device 0: Probe Card has SM 3.5 compute capability\n"))
        << p.out;
    EXPECT_NE(std::string::npos, p.out.find("  Total amount of global memory:     2048.0000 MB\n")) << p.out;
}

TEST(SupportProbe, SecondProbeReplacesTheLog) {
    Probe once = runProbe(testchild::driverDir("default"), config(""), 1);
    // Both probes run in one child process, and the result it prints is that of the second.
    Probe twice = runProbe(testchild::driverDir("default"), config(""), 2);
    EXPECT_EQ(1, twice.result);
    // The same log, whatever minute each was written in.
    size_t a = once.log.find("]\r\n"), b = twice.log.find("]\r\n");
    // Fatal, because substr with npos as its start would throw.
    ASSERT_NE(std::string::npos, a);
    ASSERT_NE(std::string::npos, b);
    EXPECT_EQ(once.log.substr(a), twice.log.substr(b));
    // The inner search finds the first question and the outer one starts a character later, so it
    // finds a second one only if the new log was appended to the old.
    EXPECT_EQ(std::string::npos, twice.log.find("Whether to support", twice.log.find("Whether to support") + 1))
        << "two probes' logs in one file";
}

// The initialisation's own codes for the driver set-ups that only a fresh
// process can have (they all read -48 at the boundary).
TEST(StreamInit, CodesOfEachDriverSetUp) {
    struct {
        const char *name;
        std::string variant;
        std::string config;
        // The code that init() itself returns, as the child prints it in its "init" mode.
        int init;
    } cases[] = {
        {"no CUDA driver", "", "", VideoStream::kCudaLoadFailed},
        {"no NVCUVID", "no-cuvid", "", VideoStream::kCuvidLoadFailed},
        {"no room for a context", "default",
         config(",\"faults\":[{\"entry\":\"cuDevicePrimaryCtxRetain\",\"result\":2,\"after\":0,\"count\":-1}]"),
         VideoStream::kOutOfDeviceMemory},
        {"no context", "default",
         config(",\"faults\":[{\"entry\":\"cuDevicePrimaryCtxRetain\",\"result\":999,\"after\":0,\"count\":-1}]"),
         VideoStream::kCudaSetupFailed},
        // Without primary contexts, a context of Quillon's own.
        {"own context", "default",
         config(",\"faults\":[{\"entry\":\"cuDevicePrimaryCtxRetain\",\"result\":801,\"after\":0,\"count\":-1}]"),
         VideoStream::kOk},
        {"no room for an own context", "default",
         config(",\"faults\":[{\"entry\":\"cuDevicePrimaryCtxRetain\",\"result\":801,\"after\":0,\"count\":-1},"
                "{\"entry\":\"cuCtxCreate_v2\",\"result\":2,\"after\":0,\"count\":-1}]"),
         VideoStream::kOutOfDeviceMemory},
        {"no own context", "default",
         config(",\"faults\":[{\"entry\":\"cuDevicePrimaryCtxRetain\",\"result\":801,\"after\":0,\"count\":-1},"
                "{\"entry\":\"cuCtxCreate_v2\",\"result\":999,\"after\":0,\"count\":-1}]"),
         VideoStream::kCudaSetupFailed},
        {"device memory unknown", "default",
         config(",\"faults\":[{\"entry\":\"cuDeviceTotalMem_v2\",\"result\":1,\"after\":0,\"count\":-1}]"), VideoStream::kCudaSetupFailed},
        {"working driver", "default", config(""), VideoStream::kOk},
    };
    // The context cases come in pairs: result 2 must be reported as kOutOfDeviceMemory and 999 as
    // kCudaSetupFailed, whether it comes from the primary context or, after 801, from the stream's
    // own. The probe has one code for a failed context, so this difference shows only here.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string scratch = testchild::scratchDir("init");
        testchild::Options options;
        options.driverDir = c.variant.empty() ? std::string() : testchild::driverDir(c.variant);
        if (!c.config.empty())
            options.env.emplace_back("SOFTGPU_CONFIG", testchild::writeFile(scratch + sep() + "softgpu.json", c.config));
        testchild::Result r = testchild::run("quillon-probe-child", {"init"}, options);
        EXPECT_EQ(0, r.exitCode) << r.err;
        // The newline closes the number, so that an expected 1 is not found in "init=12".
        EXPECT_NE(std::string::npos, r.out.find("init=" + std::to_string(c.init) + "\n")) << r.out;
        // Closing must return 1 after a failed initialisation too.
        EXPECT_NE(std::string::npos, r.out.find("close=1\n")) << r.out;
    }
}

#if !defined(_WIN32)
TEST(SupportProbe, WithoutADesktopItWorksAndWritesNothing) {
    std::string home = testchild::scratchDir("probe-home");  // no Desktop folder in it
    // The empty XDG_DESKTOP_DIR keeps runProbe from adding its scratch folder, and HOME leads to a
    // folder without a Desktop.
    Probe p = runProbe(testchild::driverDir("default"), config(""), 1, {{"XDG_DESKTOP_DIR", ""}, {"HOME", home}});
    EXPECT_EQ(1, p.result);
    // An absent file has to read as an empty string for this check to hold.
    EXPECT_EQ("", testchild::readFile(home + "/Drovel.log"));
    EXPECT_EQ("", testchild::readFile(home + "/Desktop/Drovel.log"));
}

// A link planted at the log's place is not followed: the probe works, writes
// no log, and what the link points to stays as it was (a file keeps its
// bytes, a name that did not exist is not made). Anything else that is not a
// plain file is refused as well (a FIFO would otherwise hold the probe).
TEST(SupportProbe, ALinkAtTheLogsPlaceIsNotFollowed) {
    struct {
        const char *name;
        bool targetExists;
        bool fifo;
    } cases[] = {
        {"link to a file", true, false},
        {"link to a name that does not exist", false, false},
        {"FIFO", false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = testchild::scratchDir("probe-link");
        std::string log = dir + "/Drovel.log", target = dir + "/precious.txt";
        // Leftovers of an earlier run would make mkfifo or symlink fail with EEXIST.
        remove(log.c_str());
        remove(target.c_str());
        if (c.targetExists) testchild::writeFile(target, "the user's own words\n");
        if (c.fifo)
            ASSERT_EQ(0, mkfifo(log.c_str(), 0600)) << strerror(errno);
        else
            ASSERT_EQ(0, symlink(target.c_str(), log.c_str())) << strerror(errno);
        // Two probes, so that the second, which would normally replace a log, must leave the thing
        // in its place alone as well.
        Probe p = runProbe(testchild::driverDir("default"), config(""), 2, {{"XDG_DESKTOP_DIR", dir}});
        EXPECT_EQ(1, p.result);
        struct stat st;
        if (c.targetExists) {
            EXPECT_EQ("the user's own words\n", testchild::readFile(target));
        } else {
            // For the FIFO too, where nothing points to the target, the name must still not exist.
            EXPECT_NE(0, lstat(target.c_str(), &st)) << "the probe made the file the link points to";
        }
        // lstat looks at the link itself. stat would follow it, and would fail where the target
        // does not exist.
        ASSERT_EQ(0, lstat(log.c_str(), &st));
        EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << "the thing at the log's place was replaced";
        remove(log.c_str());
        remove(target.c_str());
    }
}

TEST(SupportProbe, ADesktopPathTooLongForTheLogPathWritesNothing) {
    // A real folder whose path leaves no room for the file name.
    std::string dir = testchild::scratchDir("probe-long");
    // Each pass adds a slash and at most 200 letters, which keeps single names short while the
    // whole path grows. From 40 characters it goes 241, 442, 643, 844 and then, with 176 letters,
    // 1021. The loop ends at 1020 or 1021, and "/Drovel.log" would add 11 more.
    while (dir.size() < 1020) {
        dir += "/" + std::string(200, 'd').substr(0, std::min<size_t>(200, 1020 - dir.size()));
        // A folder left by an earlier run is accepted. The || binds tighter than the ?:, so either
        // condition gives the 0 that is expected.
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1) << dir;
    }
    Probe p = runProbe(testchild::driverDir("default"), config(""), 1, {{"XDG_DESKTOP_DIR", dir}});
    EXPECT_EQ(1, p.result);
    EXPECT_EQ("", testchild::readFile(dir + "/Drovel.log"));
}
#endif

}  // namespace
