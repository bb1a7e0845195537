// The variants of the software driver lack exactly the exports of their
// list. Each variant is looked at by a fresh process that finds the
// libraries by name in that variant's folder, as the loader would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "child.h"
#include "drv.h"

using namespace drvtest;

namespace {

// Starts a child process for each driver variant and compares what it prints with a table of
// expectations. The child test looks up the listed exports and prints LIB, MISSING and VERSION
// lines; look() sets up the child's folder and environment, then parses those lines into a Seen
// for the parent test to compare. Without the environment variable the child test skips itself, so
// an ordinary run of the whole program does not report.
struct Export {
    const char *library;
    const char *name;
};
// Each SOFTGPU_EP entry of the included list becomes one pair of strings; its bytes and kind
// arguments are dropped.
const Export kExports[] = {
#define SOFTGPU_EP(lib, name, bytes, kind) {#lib, #name},
#include "softgpu_exports.inc"
#undef SOFTGPU_EP
};

// Child side: one line per library that is absent or name that is missing,
// and the driver version the variant reports.
TEST(VariantChild, Report) {
    if (!std::getenv("SOFTGPU_TEST_REPORT")) GTEST_SKIP() << "runs as a child of Variants";
    void *cuda = openLibrary(kCudaName), *cuvid = openLibrary(kCuvidName), *encode = openLibrary(kEncodeName);
    std::printf("LIB cuda %d\nLIB cuvid %d\nLIB encode %d\n", cuda != nullptr, cuvid != nullptr, encode != nullptr);
    for (const Export &e : kExports) {
        std::string lib = e.library;
        if (lib == "nvenc") continue;  // function-list slots, not exports
        void *m = lib == "cuda" ? cuda : lib == "cuvid" ? cuvid : encode;
        // Names of an absent library are not reported, so no-cuvid expects a missing library but
        // an empty set of missing names.
        if (m && !symbol(m, e.name)) std::printf("MISSING %s\n", e.name);
    }
    typedef CUresult(CUDAAPI * PFN_version)(int *);
    auto version = reinterpret_cast<PFN_version>(symbol(cuda, "cuDriverGetVersion"));
    int v = -1;
    // Without the export v stays -1, the version the no-driver-version row expects.
    if (version) version(&v);
    std::printf("VERSION %d\n", v);
}

struct Seen {
    std::set<std::string> libraries;  // present ones
    std::set<std::string> missing;
    int version = -1;
};

Seen look(const std::string &variant) {
    testchild::Options o;
    o.driverDir = testchild::driverDir(variant);
    o.env = {{"SOFTGPU_TEST_REPORT", "1"}};
    testchild::Result r = testchild::run("softgpu_variant_tests", {"--gtest_filter=VariantChild.*"}, o);
    // An ASSERT cannot be used in a function that returns a value, so a failed child is recorded
    // here and its output is still parsed.
    EXPECT_EQ(0, r.exitCode) << variant << "\n" << r.out << r.err;
    Seen s;
    std::istringstream in(r.out);
    std::string word;
    // Reading word by word passes over the test framework's own output; only the three keywords
    // take values after them.
    while (in >> word) {
        if (word == "LIB") {
            std::string lib;
            int present;
            in >> lib >> present;
            if (present) s.libraries.insert(lib);
        } else if (word == "MISSING") {
            in >> word;
            s.missing.insert(word);
        } else if (word == "VERSION") {
            in >> s.version;
        }
    }
    return s;
}

TEST(Variants, LackExactlyTheirNames) {
    const std::set<std::string> all = {"cuda", "cuvid", "encode"};
    struct {
        const char *variant;
        std::set<std::string> libraries;
        std::set<std::string> missing;
        int version;
    } cases[] = {
        {"default", all, {}, 4000},
        {"no-driver-version", all, {"cuDriverGetVersion"}, -1},
        {"no-init", all, {"cuInit"}, 4000},
        {"v3020", all,
         {"cuCtxDestroy_v2", "cuCtxPopCurrent_v2", "cuCtxPushCurrent_v2", "cuStreamDestroy_v2", "cuEventDestroy_v2"},
         3020},
        {"no-video-source", all, {"cuvidCreateVideoSource"}, 4000},
        {"no-cuvid", {"cuda", "encode"}, {}, 4000},
        {"no-encode", {"cuda", "cuvid"}, {}, 4000},
        {"no-encode-version", all, {"NvEncodeAPIGetMaxSupportedVersion"}, 4000},
    };
    for (auto &c : cases) {
        Seen s = look(c.variant);
        EXPECT_EQ(c.libraries, s.libraries) << c.variant;
        // Whole sets are compared, so an export missing beyond the row's list fails as well as one
        // unexpectedly present.
        EXPECT_EQ(c.missing, s.missing) << c.variant;
        EXPECT_EQ(c.version, s.version) << c.variant;
    }
}

TEST(Variants, MapEntryPointsOfBothWidthsAreThere) {
    void *cuvid = openLibrary(kCuvidName);
    ASSERT_NE(nullptr, cuvid);
    for (const char *name : {"cuvidMapVideoFrame", "cuvidUnmapVideoFrame", "cuvidMapVideoFrame64",
                             "cuvidUnmapVideoFrame64"})
        EXPECT_NE(nullptr, symbol(cuvid, name)) << name;
}

}  // namespace
