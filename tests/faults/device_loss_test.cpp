// The device is lost in the middle of a stream: from picture N on, every call
// that needs the device fails. Decode calls keep returning, nothing is
// invented, the stream says that it has stopped (never that it has ended:
// pictures are missing), and the destroy releases everything.
#include "support.h"

#include "cudatypes.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

const char *const kFixture = "progressive-352x288.h264";
const int kLaunchFailed = CUDA_ERROR_LAUNCH_FAILED;  // what a driver answers once its device is gone

// Every entry point Quillon calls that needs the device or its objects. The
// context lock is a host mutex and the destroy calls release host-side
// bookkeeping, which a lost device does not take away from a real driver.
std::vector<const char *> deviceCalls() {
    return {"cuInit", "cuDriverGetVersion", "cuDeviceGetCount", "cuDeviceGet", "cuDeviceGetName",
            "cuDeviceComputeCapability", "cuDeviceGetAttribute", "cuDeviceTotalMem_v2", "cuCtxCreate_v2",
            "cuDevicePrimaryCtxRetain", "cuMemGetInfo_v2", "cuStreamSynchronize",
            "cuCtxPushCurrent_v2", "cuCtxPopCurrent_v2", "cuMemAllocHost_v2", "cuMemcpyDtoHAsync_v2",
            "cuCtxSynchronize", "cuvidCreateDecoder", "cuvidCreateVideoParser", "cuvidParseVideoData",
            "cuvidDecodePicture", sizeof(void *) == 8 ? "cuvidMapVideoFrame64" : "cuvidMapVideoFrame",
            sizeof(void *) == 8 ? "cuvidUnmapVideoFrame64" : "cuvidUnmapVideoFrame"};
}

class DeviceLoss : public ::testing::TestWithParam<int> {};

TEST_P(DeviceLoss, StreamEndsWithoutInventedPicturesAndReleasesEverything) {
    const int lostAt = GetParam();
    const hoststream::Stream &s = hoststream::fixture(kFixture);
    ASSERT_GT(s.accessUnits.size(), (size_t)lostAt);
    testdriver::configurePattern();
    SoftgpuAccounts before = testdriver::accounts();

    rel::Hooks hooks;
    hooks.beforePacket = [&](size_t i) {
        if ((int)i != lostAt) return;
        for (const char *entry : deviceCalls())
            ASSERT_EQ(0, testdriver::softgpu().set_fault(entry, kLaunchFailed, 0, -1)) << entry;
    };
    // Once the device is gone every end-of-stream call must bring either a
    // remaining picture or the stop; the stream's own count bounds them.
    rel::Run run = rel::decodeThrough(s, hooks, (int)s.accessUnits.size() + 4);
    testdriver::softgpu().reset_faults();

    EXPECT_EQ(1, run.initResult);
    EXPECT_EQ("", rel::stopProblems(run, QUILLON_E_DECODING_STOPPED));
    EXPECT_EQ("", rel::inventedPictures(s, run.pictures));
    EXPECT_LT(run.pictures.size(), s.accessUnits.size());
    EXPECT_FALSE(run.endOfStream) << "a stream cut short reported its end";
    EXPECT_EQ(1, run.destroyResult);
    testdriver::expectNothingLeft(before);
    printf("device lost at picture %d: %zu of %zu pictures delivered, %d withheld, end after %d calls\n", lostAt,
           run.pictures.size(), s.accessUnits.size(), run.withheld, run.endCalls);
}

// Before the first picture is out, after a few, and near the end.
INSTANTIATE_TEST_SUITE_P(At, DeviceLoss, ::testing::Values(0, 5, 20));

}  // namespace
