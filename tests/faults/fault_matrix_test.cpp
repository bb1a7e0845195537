// Every driver entry point that Quillon calls, failed in every phase where it
// is called: its first call there and, where it is called again, a later one,
// with a code a real driver gives for such a failure. Each cell checks the
// exported result, that every export call returns (a hang ends the program),
// that no picture is invented, and what the driver still holds afterwards.
// The whole matrix is printed with the outcome of each cell.
#include "support.h"

#include "cudatypes.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kFixture = "progressive-352x288.h264";

// Codes of the failures a driver reports.
const int kInvalidValue = 1;   // CUDA_ERROR_INVALID_VALUE
const int kOutOfMemory = 2;    // CUDA_ERROR_OUT_OF_MEMORY
const int kLaunchFailed = CUDA_ERROR_LAUNCH_FAILED;
const int kUnknown = 999;      // CUDA_ERROR_UNKNOWN

const char *mapName() { return sizeof(void *) == 8 ? "cuvidMapVideoFrame64" : "cuvidMapVideoFrame"; }
const char *unmapName() { return sizeof(void *) == 8 ? "cuvidUnmapVideoFrame64" : "cuvidUnmapVideoFrame"; }

enum Phase { kInit, kDecoding, kOutput, kClose, kProbe };
const char *phaseName(Phase p) {
    switch (p) {
    case kInit: return "init";
    case kDecoding: return "decoding";
    case kOutput: return "frame output";
    case kClose: return "close";
    case kProbe: return "probe";
    }
    return "?";
}

// Pictures that must reach the host, byte-exact, of the stream's N.
enum Pictures {
    kAll,           // N
    kAllButOne,     // N - 1: the picture whose call failed is not delivered
    kAllButWithheld,  // N less the withheld pictures
    kNone,          // 0
    kFirstOnly,     // only pictures of packets parsed before the failure (at most 3 here)
};
const char *picturesName(Pictures p) {
    switch (p) {
    case kAll: return "all";
    case kAllButOne: return "all but one";
    case kAllButWithheld: return "all but the withheld";
    case kNone: return "none";
    case kFirstOnly: return "early only";
    }
    return "?";
}

// What the driver keeps because its own destroy call failed.
enum Residue { kNothing, kOneContext, kOneLock, kOneDecoder, kOneParser };

struct Cell {
    const char *entry;  // null: the map/unmap entry of this build (see entryName)
    int mapSlot;        // 1 map, 2 unmap, 0 the entry above
    Phase phase;
    int after;          // calls of the entry that pass first (0: its first call fails)
    int code;
    int result;         // apiCudaInitDecoder's result, or the probe's
    Pictures pictures;
    bool endOfStream;   // reached with the end-of-stream calls
    Residue residue;
    int stop = 0;       // after an initialisation that succeeded: the code with which the decode calls
                        // stop (0: they never do), every call from some point on
    int withheld = 0;   // pictures the driver failed to decode, withheld with their count (-1: all)
};

const char *entryName(const Cell &c) { return c.mapSlot == 1 ? mapName() : c.mapSlot == 2 ? unmapName() : c.entry; }

void PrintTo(const Cell &c, std::ostream *os) {
    *os << phaseName(c.phase) << " " << entryName(c) << " call " << c.after + 1 << " -> " << c.code;
}

// Single default device. The call numbers come from the order of the set-up:
// the loader (cuInit, cuDriverGetVersion), the WDDM scan (count; per device
// get, name, the capability check's get, name and capability, TCC), the
// fastest-device choice (the loader again, count; first pass name,
// capability, TCC, compute mode; second pass multiprocessors, clock,
// capability, TCC, compute mode), then the stream's own queries.
const Cell kCells[] = {
    // --- init: the scan's and the choice's results are not looked at; the
    // stream's own queries and the context are.
    {"cuInit", 0, kInit, 0, kUnknown, QUILLON_E_INIT_FAILED, kNone, false, kNothing},
    {"cuInit", 0, kInit, 1, kUnknown, 1, kAll, true, kNothing},  // the choice fails: device 0 all the same
    {"cuDriverGetVersion", 0, kInit, 0, kUnknown, QUILLON_E_INIT_FAILED, kNone, false, kNothing},
    {"cuDriverGetVersion", 0, kInit, 1, kUnknown, 1, kAll, true, kNothing},
    {"cuDeviceGetCount", 0, kInit, 0, kUnknown, 1, kAll, true, kNothing},
    {"cuDeviceGetCount", 0, kInit, 1, kUnknown, 1, kAll, true, kNothing},
    {"cuDeviceGet", 0, kInit, 0, kInvalidValue, 1, kAll, true, kNothing},
    {"cuDeviceGet", 0, kInit, 3, kInvalidValue, 1, kAll, true, kNothing},  // into the stream's device: stays 0
    {"cuDeviceGetName", 0, kInit, 0, kInvalidValue, 1, kAll, true, kNothing},
    // the stream's device name
    {"cuDeviceGetName", 0, kInit, 4, kInvalidValue, QUILLON_E_INIT_FAILED, kNone, false, kNothing},
    {"cuDeviceComputeCapability", 0, kInit, 0, kInvalidValue, 1, kAll, true, kNothing},
    {"cuDeviceComputeCapability", 0, kInit, 3, kInvalidValue, QUILLON_E_INIT_FAILED, kNone, false, kNothing},
    {"cuDeviceGetAttribute", 0, kInit, 0, kInvalidValue, 1, kAll, true, kNothing},
    {"cuDeviceGetAttribute", 0, kInit, 2, kInvalidValue, 1, kAll, true, kNothing},  // the compute mode
    {"cuDeviceTotalMem_v2", 0, kInit, 0, kInvalidValue, QUILLON_E_INIT_FAILED, kNone, false, kNothing},
    // The device's shared context: no room for it is told as such.
    {"cuDevicePrimaryCtxRetain", 0, kInit, 0, kOutOfMemory, QUILLON_E_OUT_OF_DEVICE_MEMORY, kNone, false, kNothing},
    {"cuDevicePrimaryCtxRetain", 0, kInit, 0, kUnknown, QUILLON_E_INIT_FAILED, kNone, false, kNothing},
    {"cuCtxPushCurrent_v2", 0, kInit, 0, kUnknown, QUILLON_E_INIT_FAILED, kNone, false, kNothing},
    // What the first context cost is only a guide for the device choice.
    {"cuMemGetInfo_v2", 0, kInit, 0, kUnknown, 1, kAll, true, kNothing},
    // Without a stream of its own the handle copies on the default stream.
    {"cuStreamCreate", 0, kInit, 0, kOutOfMemory, 1, kAll, true, kNothing},
    {"cuvidCtxLockCreate", 0, kInit, 0, kOutOfMemory, QUILLON_E_INIT_FAILED, kNone, false, kNothing},
    // made again for the stream's first sequence
    {"cuvidCreateDecoder", 0, kInit, 0, kInvalidValue, 1, kAll, true, kNothing},
    // ... unless it did not fit: it would not fit then either.
    {"cuvidCreateDecoder", 0, kInit, 0, kOutOfMemory, QUILLON_E_OUT_OF_DEVICE_MEMORY, kNone, false, kNothing},
    {"cuvidCreateVideoParser", 0, kInit, 0, kOutOfMemory, 1, kNone, false, kNothing, QUILLON_E_DECODING_STOPPED},
    {"cuCtxPopCurrent_v2", 0, kInit, 0, kUnknown, QUILLON_E_INIT_FAILED, kNone, false, kNothing},

    // --- decoding: the host's packet calls and the decoding thread.
    {"cuvidCtxLock", 0, kDecoding, 0, kUnknown, 1, kAll, true, kNothing},
    {"cuvidCtxLock", 0, kDecoding, 5, kUnknown, 1, kAll, true, kNothing},
    {"cuvidCtxUnlock", 0, kDecoding, 0, kUnknown, 1, kAll, true, kNothing},
    {"cuvidCtxUnlock", 0, kDecoding, 5, kUnknown, 1, kAll, true, kNothing},
    // A stream that cannot be parsed is cut short, and says so once its
    // pictures are out; it never reports an end.
    {"cuvidParseVideoData", 0, kDecoding, 0, kInvalidValue, 1, kNone, false, kNothing, QUILLON_E_DECODING_STOPPED},
    {"cuvidParseVideoData", 0, kDecoding, 3, kInvalidValue, 1, kFirstOnly, false, kNothing, QUILLON_E_DECODING_STOPPED},
    // The IDR picture is never decoded: the four pictures predicted from it
    // while it is a reference (the sequence has three reference frames) are
    // decoded from a surface without it, wrong, and fail as well.
    {"cuvidDecodePicture", 0, kDecoding, 0, kLaunchFailed, 1, kAllButWithheld, true, kNothing, 0, 5},
    {"cuvidDecodePicture", 0, kDecoding, 5, kLaunchFailed, 1, kAllButOne, true, kNothing, 0, 1},

    // --- frame output: a failed delivery gives its picture back.
    {"cuCtxPushCurrent_v2", 0, kOutput, 0, kUnknown, 1, kAllButOne, true, kNothing},
    {"cuCtxPushCurrent_v2", 0, kOutput, 4, kUnknown, 1, kAllButOne, true, kNothing},
    {nullptr, 1, kOutput, 0, kInvalidValue, 1, kAllButOne, true, kNothing},
    {nullptr, 1, kOutput, 4, kInvalidValue, 1, kAllButOne, true, kNothing},
    {"cuMemAllocHost_v2", 0, kOutput, 0, kOutOfMemory, 1, kAllButOne, true, kNothing},
    {"cuMemcpyDtoHAsync_v2", 0, kOutput, 0, kLaunchFailed, 1, kAllButOne, true, kNothing},
    {"cuMemcpyDtoHAsync_v2", 0, kOutput, 4, kLaunchFailed, 1, kAllButOne, true, kNothing},
    {"cuStreamSynchronize", 0, kOutput, 0, kLaunchFailed, 1, kAllButOne, true, kNothing},
    {"cuStreamSynchronize", 0, kOutput, 4, kLaunchFailed, 1, kAllButOne, true, kNothing},
    {nullptr, 2, kOutput, 0, kInvalidValue, 1, kAll, true, kNothing},
    {nullptr, 2, kOutput, 4, kInvalidValue, 1, kAll, true, kNothing},
    {"cuCtxPopCurrent_v2", 0, kOutput, 0, kUnknown, 1, kAll, true, kNothing},
    {"cuCtxPopCurrent_v2", 0, kOutput, 4, kUnknown, 1, kAll, true, kNothing},

    // --- close: a failed destroy leaves exactly its object in the driver.
    {"cuCtxPushCurrent_v2", 0, kClose, 0, kUnknown, 1, kAll, true, kNothing},
    {"cuCtxPopCurrent_v2", 0, kClose, 0, kUnknown, 1, kAll, true, kNothing},
    {"cuvidDestroyVideoParser", 0, kClose, 0, kUnknown, 1, kAll, true, kOneParser},
    {"cuvidDestroyDecoder", 0, kClose, 0, kUnknown, 1, kAll, true, kOneDecoder},
    {"cuvidCtxLockDestroy", 0, kClose, 0, kUnknown, 1, kAll, true, kOneLock},
    {"cuMemFreeHost", 0, kClose, 0, kUnknown, 1, kAll, true, kNothing},  // the context's destroy frees it
    {"cuDevicePrimaryCtxRelease", 0, kClose, 0, kUnknown, 1, kAll, true, kOneContext},

    // --- probe: each step's own code.
    {"cuInit", 0, kProbe, 0, kUnknown, QUILLON_E_PROBE_CUDA_LOAD, kNone, false, kNothing},
    {"cuInit", 0, kProbe, 1, kUnknown, QUILLON_E_PROBE_DEVICE_GET, kNone, false, kNothing},
    {"cuDriverGetVersion", 0, kProbe, 0, kUnknown, QUILLON_E_PROBE_CUDA_LOAD, kNone, false, kNothing},
    {"cuDriverGetVersion", 0, kProbe, 1, kUnknown, QUILLON_E_PROBE_DEVICE_GET, kNone, false, kNothing},
    {"cuDeviceGetCount", 0, kProbe, 0, kUnknown, QUILLON_E_PROBE_DEVICE_SCAN, kNone, false, kNothing},
    {"cuDeviceGetCount", 0, kProbe, 1, kUnknown, QUILLON_E_PROBE_DEVICE_GET, kNone, false, kNothing},
    {"cuDeviceGet", 0, kProbe, 0, kInvalidValue, QUILLON_E_PROBE_DEVICE_SCAN, kNone, false, kNothing},
    {"cuDeviceGet", 0, kProbe, 1, kInvalidValue, QUILLON_E_PROBE_DEVICE_SCAN, kNone, false, kNothing},
    {"cuDeviceGet", 0, kProbe, 2, kInvalidValue, QUILLON_E_PROBE_DEVICE_GET, kNone, false, kNothing},
    {"cuDeviceGet", 0, kProbe, 3, kInvalidValue, QUILLON_E_PROBE_STREAM_DEVICE, kNone, false, kNothing},
    {"cuDeviceGetName", 0, kProbe, 0, kInvalidValue, QUILLON_E_PROBE_DEVICE_SCAN, kNone, false, kNothing},
    {"cuDeviceGetName", 0, kProbe, 2, kInvalidValue, QUILLON_E_PROBE_DEVICE_GET, kNone, false, kNothing},
    {"cuDeviceGetName", 0, kProbe, 3, kInvalidValue, 1, kNone, false, kNothing},  // the chosen name: not looked at
    {"cuDeviceGetName", 0, kProbe, 4, kInvalidValue, QUILLON_E_PROBE_NAME, kNone, false, kNothing},
    {"cuDeviceComputeCapability", 0, kProbe, 0, kInvalidValue, QUILLON_E_PROBE_DEVICE_SCAN, kNone, false, kNothing},
    {"cuDeviceComputeCapability", 0, kProbe, 1, kInvalidValue, QUILLON_E_PROBE_DEVICE_GET, kNone, false, kNothing},
    {"cuDeviceComputeCapability", 0, kProbe, 3, kInvalidValue, QUILLON_E_PROBE_CAPABILITY, kNone, false, kNothing},
    {"cuDeviceGetAttribute", 0, kProbe, 0, kInvalidValue, QUILLON_E_PROBE_DEVICE_SCAN, kNone, false, kNothing},
    {"cuDeviceGetAttribute", 0, kProbe, 2, kInvalidValue, QUILLON_E_PROBE_DEVICE_GET, kNone, false, kNothing},
    {"cuDeviceGetAttribute", 0, kProbe, 5, kInvalidValue, 1, kNone, false, kNothing},  // second-pass TCC: not an error
    {"cuDeviceTotalMem_v2", 0, kProbe, 0, kInvalidValue, QUILLON_E_PROBE_TOTAL_MEM, kNone, false, kNothing},
    {"cuDevicePrimaryCtxRetain", 0, kProbe, 0, kOutOfMemory, QUILLON_E_PROBE_CONTEXT, kNone, false, kNothing},
    {"cuDevicePrimaryCtxRelease", 0, kProbe, 0, kUnknown, 1, kNone, false, kOneContext},
};

std::vector<std::string> &matrixLines() {
    static std::vector<std::string> lines;
    return lines;
}

// Prints the matrix once its cells have run (none: a run of the program's
// other cases).
class MatrixPrinter : public ::testing::Environment {
public:
    void TearDown() override {
        if (matrixLines().empty()) return;
        printf("\nFault matrix (%s), %zu cells:\n", kFixture, matrixLines().size());
        for (const std::string &line : matrixLines()) printf("%s\n", line.c_str());
        fflush(stdout);
    }
};
::testing::Environment *const g_printer = ::testing::AddGlobalTestEnvironment(new MatrixPrinter);

SoftgpuAccounts residueOf(Residue r) {
    SoftgpuAccounts a;
    memset(&a, 0, sizeof a);
    a.contexts = r == kOneContext;
    a.locks = r == kOneLock;
    a.decoders = r == kOneDecoder;
    a.parsers = r == kOneParser;
    return a;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, FailsAsDocumentedAndLeavesNothingBehind) {
    const Cell &cell = GetParam();
    const hoststream::Stream &s = hoststream::fixture(kFixture);
    ASSERT_GE(s.accessUnits.size(), 12u);
    testdriver::configurePattern();
    const int n = (int)s.accessUnits.size();
    const char *entry = entryName(cell);
    SoftgpuAccounts before = testdriver::accounts();
    auto arm = [&] { ASSERT_EQ(0, testdriver::softgpu().set_fault(entry, cell.code, cell.after, 1)) << entry; };

    std::ostringstream line;
    line << "  " << phaseName(cell.phase) << " | " << entry << " call " << cell.after + 1 << " -> " << cell.code
         << " | ";
    int delivered = 0;
    long long failedCalls = 0;
    const long long locksBefore = testdriver::softgpu().calls("cuvidCtxLock");
    const long long unlocksBefore = testdriver::softgpu().calls("cuvidCtxUnlock");
    if (cell.phase == kProbe) {
        long long calls = testdriver::softgpu().calls(entry);
        arm();
        int result = 0;
        rel::bounded("apiCudaSupportHardwareDecode", rel::kPromptly,
                     [&] { result = apiCudaSupportHardwareDecode(); });
        failedCalls = testdriver::softgpu().calls(entry) - calls;
        EXPECT_EQ(cell.result, result);
        line << "probe " << result;
    } else {
        rel::Hooks hooks;
        long long calls = 0;
        auto armCounting = [&] {
            calls = testdriver::softgpu().calls(entry);
            arm();
        };
        if (cell.phase == kInit) hooks.beforeInit = armCounting;
        if (cell.phase == kDecoding || cell.phase == kOutput) hooks.afterInit = armCounting;
        if (cell.phase == kClose) hooks.afterDrain = armCounting;
        rel::Run run = rel::decodeThrough(s, hooks);
        failedCalls = testdriver::softgpu().calls(entry) - calls;
        delivered = (int)run.pictures.size();

        EXPECT_EQ(cell.result, run.initResult);
        if (run.initResult != 1) {
            // A handle whose set-up failed holds no stream: every call says so.
            for (size_t i = 0; i < run.results.size(); ++i)
                EXPECT_EQ(QUILLON_E_NOT_H264, run.results[i]) << "call " << i;
        } else {
            EXPECT_EQ("", rel::stopProblems(run, cell.stop));
        }
        int withheld = cell.withheld < 0 ? n : cell.withheld;
        EXPECT_EQ(withheld, run.withheld);
        EXPECT_EQ("", rel::inventedPictures(s, run.pictures));
        switch (cell.pictures) {
        case kAll: EXPECT_EQ(n, delivered); break;
        case kAllButOne: EXPECT_EQ(n - 1, delivered); break;
        case kAllButWithheld: EXPECT_EQ(n - withheld, delivered); break;
        case kNone: EXPECT_EQ(0, delivered); break;
        case kFirstOnly: EXPECT_LE(delivered, 3); break;
        }
        EXPECT_EQ(cell.endOfStream, run.endOfStream);
        // A failed unmap leaves its frame mapped in the driver (it is not
        // made again); any other frame still mapped was never given back.
        EXPECT_EQ(cell.mapSlot == 2 ? 1 : 0, run.framesLeftMapped) << "frames left mapped";
        EXPECT_EQ(1, run.destroyResult);
        line << "init " << run.initResult << ", pictures " << delivered << "/" << n << " (" << run.withheld
             << " withheld), end " << (run.endOfStream ? "yes" : "no") << ", destroy " << run.destroyResult;
    }
    // Every lock of the packet list is unlocked once, whatever either call
    // answered: a second unlock would be made without holding the lock.
    EXPECT_EQ(testdriver::softgpu().calls("cuvidCtxLock") - locksBefore, testdriver::softgpu().calls("cuvidCtxUnlock") - unlocksBefore);
    // The fault must have been reached, or the cell proves nothing.
    EXPECT_GT(failedCalls, (long long)cell.after) << entry << " was not called often enough in this phase";
    testdriver::softgpu().reset_faults();

    const std::string left = testdriver::leftBehind(before, testdriver::accounts());
    EXPECT_EQ(testdriver::liveObjects(residueOf(cell.residue)), left);
    line << " | left: " << (left.empty() ? "nothing" : left)
         << (::testing::Test::HasFailure() ? " | FAIL" : " | ok");
    matrixLines().push_back(line.str());
    (void)picturesName;
}

std::string cellName(const ::testing::TestParamInfo<Cell> &info) {
    std::string name = std::string(phaseName(info.param.phase)) + "_" + entryName(info.param) + "_call" +
                       std::to_string(info.param.after + 1);
    // An entry failed with several codes in one place: each cell names its code.
    for (const Cell &other : kCells)
        if (other.phase == info.param.phase && other.mapSlot == info.param.mapSlot &&
            other.after == info.param.after && other.code != info.param.code && other.entry && info.param.entry &&
            strcmp(other.entry, info.param.entry) == 0) {
            name += "_code" + std::to_string(info.param.code);
            break;
        }
    for (char &c : name)
        if (!isalnum((unsigned char)c)) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(kCells), cellName);

}  // namespace
