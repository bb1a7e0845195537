// The driver loaders, each scenario in a fresh child process with its own
// software-driver variant or configuration.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "child.h"
#include "cudaloader.h"
#include "cuvidloader.h"
#include "platform.h"

namespace {

using testchild::Options;
using testchild::Result;

std::string cudaLib() { return platform::kCudaLibraryName; }
std::string cuvidLib() { return platform::kCuvidLibraryName; }

// The line ends with its newline, so that several reports can be joined in lookup order and
// compared as one text.
std::string missing(const std::string &name, const std::string &lib) {
    return "Failed to find required function \"" + name + "\" in " + lib + "\n";
}

// The names of the empty slots a child printed on its "empty:" line.
std::set<std::string> emptySlots(const std::string &out) {
    std::set<std::string> names;
    size_t at = out.find("empty:");
    if (at == std::string::npos) return names;
    // The label is 6 characters long, and the newline is sought from the label on, past any loader
    // messages before it. For "empty: cuInit\n" at 0 the newline is at 13, which leaves 7
    // characters, " cuInit".
    std::istringstream line(out.substr(at + 6, out.find('\n', at) - at - 6));
    std::string name;
    while (line >> name) names.insert(name);
    return names;
}

// Turns a function that fills a set into an expression, for use in initialisers and comparisons.
std::set<std::string> slotsOf(void (*list)(std::set<std::string> &)) {
    std::set<std::string> s;
    list(s);
    return s;
}

// The slots the rows of one or more gate groups make.
std::set<std::string> slotsOfGroups(const std::set<std::string> &groups) {
    std::set<std::string> s;
// Each table row becomes a statement that inserts the row's slot name if its group was asked for.
// The row's third argument picks the QAPI_CUDA_MAKES_ macro that receives the statement. The
// expected sets thus follow the entry table and need no second list of names.
#define CUDA_EP(n, g, l, ...) QAPI_CUDA_MAKES_##l(if (groups.count(#g)) s.insert(#n);)
#define CUDA_FN(n, g, l, ...) CUDA_EP(n, g, l)
#include "api/cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
    return s;
}
// The groups expected to stay empty when the driver version is unknown or 2000.
void gatedSlots(std::set<std::string> &s) { s = slotsOfGroups({"G4", "G5", "G6", "G7", "G8"}); }
void group8Slots(std::set<std::string> &s) { s = slotsOfGroups({"G8"}); }
void allSlots(std::set<std::string> &s) {
    s = slotsOfGroups({"INIT", "G1", "G2", "G3", "G4", "G5", "G6", "G7", "G8", "GL0", "GL2010", "GL2030", "GL3000"});
}

// Slots that the complete driver leaves empty on this platform.
std::set<std::string> emptyWithCompleteDriver() {
    // cuWGLGetDevice depends on WGL interop, so elsewhere its slot is empty even after a
    // successful load. Tests that expect success add this set to their own.
    if (platform::kHasWglInterop) return {};
    return {"cuWGLGetDevice"};
}

std::string config(const std::string &name, const std::string &json) {
    return testchild::writeFile(testchild::scratchDir("loader-" + name) + "/softgpu.json", json);
}

// An empty variant leaves the driver directory unset, which is how a test runs without the
// library. An empty configJson sets no SOFTGPU_CONFIG.
Result runProbe(const std::vector<std::string> &args, const std::string &variant,
                const std::string &configJson = "") {
    Options options;
    if (!variant.empty()) options.driverDir = testchild::driverDir(variant);
    if (!configJson.empty()) options.env.push_back({"SOFTGPU_CONFIG", config(variant + args[0], configJson)});
    return testchild::run("loaderprobe", args, options);
}

TEST(CudaLoader, CompleteDriverFillsEverySlotSilently) {
    Result r = runProbe({"cuda"}, "default");
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(0u, r.out.find("result 0 version ")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Failed")) << r.out;
    EXPECT_EQ(emptyWithCompleteDriver(), emptySlots(r.out)) << r.out;
}

TEST(CudaLoader, WithoutTheLibraryNothingIsTouched) {
    Result r = runProbe({"cuda"}, "");
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::set<std::string> all = slotsOf(allSlots);
    // Taking all text before "empty:" pins the messages and their order, with nothing extra
    // allowed. 999 is the unknown error, and 1000 is the version reported when none was read.
    EXPECT_EQ("LoadLibrary \"" + cudaLib() + "\" failed!\nresult 999 version 1000\n", r.out.substr(0, r.out.find("empty:")));
    EXPECT_EQ(all, emptySlots(r.out));
}

TEST(CudaLoader, FailingInitIsReturnedUnchangedAndStopsTheLoad) {
    Result r = runProbe({"cuda"}, "default", R"({"init_result": 100})");
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("result 100 version 1000\n", r.out.substr(0, r.out.find("empty:")));
    std::set<std::string> expected = slotsOf(allSlots);
    // cuInit has to be looked up before it can be called, so its slot is filled although the call
    // fails; the lookups after it never happen.
    expected.erase("cuInit");
    EXPECT_EQ(expected, emptySlots(r.out));
}

TEST(CudaLoader, MissingInitIsReportedAndFailsWithoutCalling) {
    Result r = runProbe({"cuda"}, "no-init");
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(missing("cuInit", cudaLib()) + "result 999 version 1000\n", r.out.substr(0, r.out.find("empty:")));
    EXPECT_EQ(slotsOf(allSlots), emptySlots(r.out));
}

TEST(CudaLoader, WithoutDriverVersionTheGatedGroupsAreSkippedSilently) {
    Result r = runProbe({"cuda"}, "no-driver-version");
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("result 0 version 1000\n", r.out.substr(0, r.out.find("empty:")));
    std::set<std::string> expected = slotsOf(gatedSlots);
    // The version query is itself a slot and stays empty. The version then remains 1000, below the
    // gates, and the load still succeeds.
    expected.insert("cuDriverGetVersion");
    for (const std::string &s : emptyWithCompleteDriver()) expected.insert(s);
    EXPECT_EQ(expected, emptySlots(r.out));
}

TEST(CudaLoader, Driver3020SkipsGroup8AndReportsMissingV2NamesOnEveryLoad) {
    // The argument 2 makes the child load twice in one process. The second load must repeat the
    // same five reports, so a slot's earlier state does not silence them.
    Result r = runProbe({"cuda", "2"}, "v3020");
    ASSERT_EQ(0, r.exitCode) << r.err;
    const std::string once = missing("cuCtxDestroy_v2", cudaLib()) + missing("cuCtxPopCurrent_v2", cudaLib()) +
                             missing("cuCtxPushCurrent_v2", cudaLib()) + missing("cuStreamDestroy_v2", cudaLib()) +
                             missing("cuEventDestroy_v2", cudaLib()) + "result 0 version 3020\n";
    EXPECT_EQ(once + once, r.out.substr(0, r.out.find("empty:")));
    // The plain names were found a moment before; their _v2 lookups empty them.
    std::set<std::string> expected = slotsOf(group8Slots);
    for (const char *n : {"cuCtxDestroy", "cuCtxPopCurrent", "cuCtxPushCurrent", "cuStreamDestroy", "cuEventDestroy"})
        expected.insert(n);
    for (const std::string &s : emptyWithCompleteDriver()) expected.insert(s);
    EXPECT_EQ(expected, emptySlots(r.out));
}

// The rows sit on both sides of the gates: 3999 leaves group 8 empty and 4000 fills it. At 3000
// five more slots are empty, which the 3020 driver above does fill.
TEST(CudaLoader, OlderDriverVersionsCloseTheirGates) {
    struct Case {
        int version;
        std::set<std::string> extraEmpty;
    } cases[] = {
        {2000, slotsOf(gatedSlots)},
        {3000, {"cuModuleGetSurfRef", "cuSurfRefSetArray", "cuSurfRefGetArray", "cuCtxSetLimit", "cuCtxGetLimit"}},
        {3999, slotsOf(group8Slots)},
        {4000, {}},
    };
    // The reference is not const because the 3000 row gets the group 8 slots added here, on top of
    // its five listed names.
    for (Case &c : cases) {
        if (c.version == 3000) {
            for (const std::string &s : slotsOf(group8Slots)) c.extraEmpty.insert(s);
        }
        Result r = runProbe({"cuda"}, "default", "{\"driver_version\": " + std::to_string(c.version) + "}");
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("result 0 version " + std::to_string(c.version) + "\n", r.out.substr(0, r.out.find("empty:")));
        std::set<std::string> expected = c.extraEmpty;
        for (const std::string &s : emptyWithCompleteDriver()) expected.insert(s);
        EXPECT_EQ(expected, emptySlots(r.out)) << "driver " << c.version;
    }
}

// No load comes first. Both wrappers answer 999, and count keeps its starting -1, so the output
// argument is not written.
TEST(CudaLoader, CallsThroughEmptySlotsAnswerUnknown) {
    Result r = runProbe({"emptycall"}, "default");
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("call 999 999 count -1\n", r.out);
}

TEST(CuvidLoader, CompleteDriverFillsAll19) {
    Result r = runProbe({"cuvid"}, "default");
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(0u, r.out.find("result 0\nfilled: cuvidCreateVideoSource ")) << r.out;
    std::istringstream names(r.out.substr(r.out.find("filled:") + 7));
    int count = 0;
    std::string n, last;
    while (names >> n) ++count, last = n;
    // The count, the first name checked above and the last name below together show that the
    // printed list is complete at both ends.
    EXPECT_EQ(19, count);
    EXPECT_EQ("cuvidCtxUnlock", last);
#if !(defined(_WIN32) && !defined(_WIN64))
    // The spaces on both sides make this a match of whole names: without them the plain
    // cuvidMapVideoFrame would also be found inside cuvidMapVideoFrame64. The 32-bit Windows build
    // uses the plain names.
    EXPECT_NE(std::string::npos, r.out.find(" cuvidMapVideoFrame64 cuvidUnmapVideoFrame64 ")) << r.out;
#else
    EXPECT_NE(std::string::npos, r.out.find(" cuvidMapVideoFrame cuvidUnmapVideoFrame ")) << r.out;
#endif
}

// This loader gives up at a missing name, unlike the CUDA loader, which goes on past a missing _v2
// name and returns 0. The exact comparison also proves that no slot was filled.
TEST(CuvidLoader, FirstMissingNameEndsTheLoadWithNothingWritten) {
    Result r = runProbe({"cuvid"}, "no-video-source");
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(missing("cuvidCreateVideoSource", cuvidLib()) + "result 999\nfilled:\n", r.out);
}

// The variant has a driver directory but no video library, so the failure is reported under the
// video library's own name.
TEST(CuvidLoader, WithoutTheLibrary) {
    Result r = runProbe({"cuvid"}, "no-cuvid");
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("LoadLibrary \"" + cuvidLib() + "\" failed!\nresult 999\nfilled:\n", r.out);
}

}  // namespace
