// Device resets: every object made on a device before its reset fails each
// later call with the reset's result, destroying them still gives everything
// back, no context is made while the device is away, and all works again on
// a new (or reset primary) context once it is back; resets from the
// configuration after a number of pictures or at a named call, several in a
// run, another device untouched, and a reset while another thread maps.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "drv.h"
#include "decoder/records.h"
#include "moreentries.h"
#include "session.h"

using namespace drvtest;

namespace {

const CUresult kLaunchFailed = (CUresult)719, kUnavailable = (CUresult)46;
const unsigned long long kTotal = 4ull << 30, kContext = 300ull << 20;

CUVIDDECODECREATEINFO smallInfo(CUvideoctxlock lock = nullptr) {
    return decoderCreateInfo(320, 240, 4, 2, cudaVideoDeinterlaceMode_Weave, lock);
}

CUVIDPROCPARAMS progressive() {
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof vpp);
    vpp.progressive_frame = 1;
    return vpp;
}

SoftgpuDeviceState state(int device) {
    SoftgpuDeviceState s;
    std::memset(&s, 0xff, sizeof s);
    EXPECT_EQ(0, driver().sg.device_state(device, &s, sizeof s)) << device;
    return s;
}

size_t freeNow() {
    size_t f = 0, t = 0;
    EXPECT_EQ(CUDA_SUCCESS, driver().cuMemGetInfo(&f, &t));
    return f;
}

// The pattern backend on two devices of 4 GiB; every object gone and every
// device back and empty at the end.
class Resets : public PatternBackendTest {
protected:
    void configure(const std::string &extra = "") {
        const std::string json = R"({"backend": "pattern", "devices": [{"total_mem": 4294967296},)"
                                 R"( {"total_mem": 4294967296}])" + extra + "}";
        ASSERT_EQ(0, d.sg.configure(json.c_str())) << json;
    }
    void SetUp() override {
        PatternBackendTest::SetUp();
        configure();
    }
    void TearDown() override {
        for (int device = 0; device < 2; ++device) {
            d.sg.device_back(device);
            SoftgpuDeviceUsage u;
            ASSERT_EQ(0, d.sg.device_usage(device, &u, sizeof u));
            EXPECT_EQ(0, u.usedBytes) << "device " << device;
            EXPECT_EQ(0, u.contextsLive) << "device " << device;
            EXPECT_EQ(0, u.decoders) << "device " << device;
        }
        PatternBackendTest::TearDown();
    }
};

// Every call on what a reset found fails with its result; the calls that end
// those objects end them, and a new context sees all of the memory back.
TEST_F(Resets, EveryCallOnAPoisonedObjectFailsWithTheResetsResult) {
    const More &m = more();
    CUcontext ctx = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
    CUvideoctxlock lock = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLockCreate(&lock, ctx));
    CUVIDDECODECREATEINFO ci = smallInfo(lock);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec, ci, 0, kPicture));
    ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec, ci, 1, kPicture));
    CUVIDPROCPARAMS vpp = progressive();
    unsigned long long frame = 0;
    unsigned pitch = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(dec, 0, &frame, &pitch, &vpp));  // held across the reset
    CUdeviceptr mem = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&mem, 4096));
    CUstream stream = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, m.cuStreamCreate(&stream, 0));
    void *host = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(&host, 4096));
    const SoftgpuDeviceUsage before = [&] {
        SoftgpuDeviceUsage u;
        EXPECT_EQ(0, d.sg.device_usage(0, &u, sizeof u));
        return u;
    }();

    ASSERT_EQ(0, d.sg.reset_device(0, 719, 0));
    EXPECT_EQ(1, state(0).resets);
    EXPECT_EQ(719, state(0).lastResult);
    EXPECT_EQ(0, state(0).away);

    std::vector<uint8_t> bytes(4096);
    sg::Memcpy2D copy;
    std::memset(&copy, 0, sizeof copy);
    copy.srcMemoryType = sg::kMemoryDevice;
    copy.srcDevice = (CUdeviceptr)frame;
    copy.srcPitch = pitch;
    copy.dstMemoryType = sg::kMemoryHost;
    copy.dstHost = bytes.data();
    copy.dstPitch = 64;
    copy.WidthInBytes = 64;
    copy.Height = 4;
    struct {
        const char *what;
        std::function<CUresult()> call;
    } cases[] = {
        {"cuCtxSynchronize", [&] { return d.cuCtxSynchronize(); }},
        {"cuMemAlloc", [&] {
             CUdeviceptr p = 0;
             return d.cuMemAlloc(&p, 4096);
         }},
        {"cuMemGetInfo", [&] {
             size_t f = 0, t = 0;
             return d.cuMemGetInfo(&f, &t);
         }},
        {"cuMemAllocHost", [&] {
             void *p = nullptr;
             return d.cuMemAllocHost(&p, 64);
         }},
        {"cuMemcpyHtoD", [&] { return d.cuMemcpyHtoD(mem, bytes.data(), 64); }},
        {"cuMemcpyDtoH of the mapped frame", [&] { return d.cuMemcpyDtoH(bytes.data(), (CUdeviceptr)frame, 64); }},
        {"cuMemcpyDtoHAsync of the mapped frame",
         [&] { return d.cuMemcpyDtoHAsync(host, (CUdeviceptr)frame, 64, stream); }},
        {"cuMemcpy2D of the mapped frame", [&] { return m.cuMemcpy2D(&copy); }},
        {"cuStreamCreate", [&] {
             CUstream s = nullptr;
             return m.cuStreamCreate(&s, 0);
         }},
        {"cuStreamQuery", [&] { return m.cuStreamQuery(stream); }},
        {"cuStreamSynchronize", [&] { return m.cuStreamSynchronize(stream); }},
        {"cuvidGetDecoderCaps", [&] {
             sg::DecodeCaps caps;
             std::memset(&caps, 0, sizeof caps);
             caps.codecType = cudaVideoCodec_H264;
             caps.chromaFormat = cudaVideoChromaFormat_420;
             return m.cuvidGetDecoderCaps(&caps);
         }},
        {"cuvidCreateDecoder", [&] {
             CUVIDDECODECREATEINFO again = smallInfo(lock);
             CUvideodecoder other = nullptr;
             return d.cuvidCreateDecoder(&other, &again);
         }},
        {"cuvidDecodePicture", [&] { return decodeSlice(dec, ci, 2, kPicture); }},
        {"cuvidMapVideoFrame64", [&] {
             unsigned long long a = 0;
             unsigned p = 0;
             CUVIDPROCPARAMS v = progressive();
             return d.cuvidMapVideoFrame64(dec, 1, &a, &p, &v);
         }},
        {"cuvidMapVideoFrame", [&] {
             unsigned a = 0, p = 0;
             CUVIDPROCPARAMS v = progressive();
             return d.cuvidMapVideoFrame(dec, 1, &a, &p, &v);
         }},
        {"cuvidUnmapVideoFrame64 of the frame held", [&] { return d.cuvidUnmapVideoFrame64(dec, frame); }},
        {"cuvidUnmapVideoFrame of the frame held", [&] { return d.cuvidUnmapVideoFrame(dec, (unsigned)frame); }},
        {"cuvidGetDecodeStatus", [&] {
             CUVIDGETDECODESTATUS s;
             return d.cuvidGetDecodeStatus(dec, 0, &s);
         }},
        {"cuvidReconfigureDecoder", [&] {
             sg::ReconfigureInfo r;
             std::memset(&r, 0, sizeof r);
             r.width = r.targetWidth = 320;
             r.height = r.targetHeight = 240;
             r.numDecodeSurfaces = 4;
             return m.cuvidReconfigureDecoder(dec, &r);
         }},
    };
    for (auto &c : cases) EXPECT_EQ(kLaunchFailed, c.call()) << c.what;
    // Making the context current is no device work: the calls after it fail.
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(ctx));
    EXPECT_EQ(kLaunchFailed, d.cuCtxSynchronize());
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidCtxLock(lock, 0));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidCtxUnlock(lock, 0));
    // Nothing failed made anything, nor gave anything back.
    {
        SoftgpuDeviceUsage u;
        ASSERT_EQ(0, d.sg.device_usage(0, &u, sizeof u));
        EXPECT_EQ(before.usedBytes, u.usedBytes);
        EXPECT_EQ(1, u.decoders);
        EXPECT_EQ(1, accounts().mappedFrames);
    }

    // The device is back (away 0): a new context works, though the frame
    // mapped before the reset is gone from the device for it as well.
    CUcontext fresh = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&fresh, 0, 0));
    EXPECT_EQ(kLaunchFailed, d.cuMemcpyDtoH(bytes.data(), (CUdeviceptr)frame, 64));
    EXPECT_EQ(kLaunchFailed, m.cuMemcpy2D(&copy));
    EXPECT_EQ(kLaunchFailed, d.cuMemcpyHtoD(mem, bytes.data(), 64));
    EXPECT_EQ(kTotal - kContext - (unsigned long long)before.usedBytes, freeNow());
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));

    // The calls that end them still do, and give their memory back.
    EXPECT_EQ(CUDA_SUCCESS, m.cuStreamDestroy_v2(stream));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(mem));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(host));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidCtxLockDestroy(lock));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(ctx));
    EXPECT_EQ(0, accounts().mappedFrames);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(fresh));
    EXPECT_EQ(kTotal - kContext, freeNow());
    CUvideodecoder again = nullptr;
    CUVIDDECODECREATEINFO plain = smallInfo();
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&again, &plain));
    EXPECT_EQ(CUDA_SUCCESS, decodeSlice(again, plain, 0, kPicture));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(again, 0, &frame, &pitch, &vpp));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoH(bytes.data(), (CUdeviceptr)frame, 64));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame64(again, frame));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(again));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(fresh));
}

// While the device is away no context is made on it, primary or not; once it
// is back (here: told so, the away time being long) every one is.
TEST_F(Resets, WhileTheDeviceIsAwayNoContextIsMade) {
    const More &m = more();
    ASSERT_EQ(0, d.sg.reset_device(0, 700, 600000));
    EXPECT_EQ(1, state(0).away);
    CUcontext c = nullptr;
    EXPECT_EQ(kUnavailable, d.cuCtxCreate(&c, 0, 0));
    EXPECT_EQ(kUnavailable, m.cuDevicePrimaryCtxRetain(&c, 0));
    EXPECT_EQ(kUnavailable, m.cuDevicePrimaryCtxReset(0));
    // The other device is not away.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&c, 0, 1));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(c));
    EXPECT_EQ(0, state(1).resets);

    ASSERT_EQ(0, d.sg.device_back(0));
    EXPECT_EQ(0, state(0).away);
    EXPECT_EQ(1, state(0).resets);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&c, 0, 0));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxSynchronize());
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(c));
    CUcontext p = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRetain(&p, 0));
    EXPECT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRelease(0));
    EXPECT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxReset(0));
    EXPECT_EQ(-1, d.sg.reset_device(2, 719, 0));
    EXPECT_EQ(-1, d.sg.device_back(-1));
}

// A poisoned primary context stays the device's, retained and poisoned, until
// the client resets it; the next retain makes a fresh one, and the old
// handle stays poisoned.
TEST_F(Resets, APoisonedPrimaryContextIsResetForAFreshOne) {
    const More &m = more();
    CUcontext old = nullptr, same = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRetain(&old, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(old));
    ASSERT_EQ(0, d.sg.reset_device(0, 719, -1));
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRetain(&same, 0));
    EXPECT_EQ(old, same);
    EXPECT_EQ(kLaunchFailed, d.cuCtxSynchronize());
    EXPECT_EQ(kUnavailable, m.cuDevicePrimaryCtxReset(0));
    ASSERT_EQ(0, d.sg.device_back(0));
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxReset(0));
    // Still current on this thread, and still poisoned; it comes off the
    // stack as any ended context does, reported.
    EXPECT_EQ(kLaunchFailed, d.cuCtxSynchronize());
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuCtxPopCurrent(nullptr));
    CUcontext fresh = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRetain(&fresh, 0));
    EXPECT_NE(old, fresh);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(fresh));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxSynchronize());
    EXPECT_EQ(kTotal - kContext, freeNow());
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    EXPECT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRelease(0));
}

// "after_pictures" counts the successful cuvidDecodePicture calls on the
// device: the call that decodes that picture succeeds, the next fails. Two
// rules, two resets, each object failing with the result of the first reset
// after it was made.
TEST_F(Resets, TheConfigurationResetsAfterPicturesTwiceInARun) {
    configure(R"(, "resets": [{"device": 0, "after_pictures": 3},)"
              R"( {"device": 0, "after_pictures": 5, "result": 999, "away_ms": -1}])");
    CUcontext ctx = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
    CUVIDDECODECREATEINFO ci = smallInfo();
    CUvideodecoder first = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&first, &ci));
    EXPECT_EQ(CUDA_SUCCESS, decodeSlice(first, ci, 0, kPicture));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, decodeSlice(first, ci, 9, kPicture));  // refused: not counted
    EXPECT_EQ(CUDA_SUCCESS, decodeSlice(first, ci, 1, kPicture));
    EXPECT_EQ(0, state(0).resets);
    EXPECT_EQ(2, state(0).picturesDecoded);
    EXPECT_EQ(CUDA_SUCCESS, decodeSlice(first, ci, 2, kPicture));
    EXPECT_EQ(1, state(0).resets);
    EXPECT_EQ(719, state(0).lastResult);  // the default result
    EXPECT_EQ(0, state(0).away);          // and away time
    EXPECT_EQ(kLaunchFailed, decodeSlice(first, ci, 3, kPicture));

    CUcontext second = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&second, 0, 0));
    CUvideodecoder next = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&next, &ci));
    EXPECT_EQ(CUDA_SUCCESS, decodeSlice(next, ci, 0, kPicture));
    EXPECT_EQ(CUDA_SUCCESS, decodeSlice(next, ci, 1, kPicture));
    EXPECT_EQ(2, state(0).resets);
    EXPECT_EQ(1, state(0).away);
    EXPECT_EQ((CUresult)999, decodeSlice(next, ci, 2, kPicture));
    EXPECT_EQ(kLaunchFailed, decodeSlice(first, ci, 0, kPicture));
    CUcontext none = nullptr;
    EXPECT_EQ(kUnavailable, d.cuCtxCreate(&none, 0, 0));

    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(next));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(second));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(first));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(ctx));
}

// A player's session over a whole stream, H.264 and HEVC: the decode call
// of picture 5 is the last that succeeds; the parser, no device object,
// goes on calling back, and every later decode call fails with the result.
TEST_F(Resets, AfterPicturesCountsTheDecodeCallsOfEitherCodec) {
    struct {
        const char *fixture;
        cudaVideoCodec codec;
    } cases[] = {
        {"progressive-352x288.h264", cudaVideoCodec_H264},
        {"hevc/bpyramid-352x288.hevc", cudaVideoCodec_HEVC},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        configure(R"(, "resets": [{"after_pictures": 5, "result": 702}])");
        const long long resets = state(0).resets;  // a configuration counts pictures afresh, not resets
        const std::vector<uint8_t> stream = fixture(c.fixture);
        ASSERT_FALSE(stream.empty());
        Session::Options o;
        o.codec = c.codec;
        Session s(o);
        s.feed(stream, 3000);
        s.end();
        EXPECT_EQ(resets + 1, state(0).resets);
        EXPECT_EQ(5, state(0).picturesDecoded);
        ASSERT_GT(s.decoded.size(), 6u);
        for (size_t i = 0; i < s.decoded.size(); ++i)
            EXPECT_EQ(i < 5 ? CUDA_SUCCESS : (CUresult)702, s.decoded[i].result) << "picture " << i;
    }
}

// "entry" resets at the (after + 1)-th call of that entry point, before the
// call does anything: that very map fails. The device named is the one reset;
// the other one is untouched.
TEST_F(Resets, TheConfigurationResetsAtANamedCallAndLeavesTheOtherDevice) {
    configure(R"(, "resets": [{"device": 1, "entry": "cuvidMapVideoFrame64", "after": 1, "result": 700}])");
    CUcontext zero = nullptr, one = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&zero, 0, 0));
    CUVIDDECODECREATEINFO ci = smallInfo();
    CUvideodecoder dec0 = nullptr, dec1 = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec0, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec0, ci, 0, kPicture));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&one, 0, 1));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec1, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec1, ci, 0, kPicture));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));

    const CUVIDPROCPARAMS vpp = progressive();
    unsigned pitch = 0;
    EXPECT_FALSE(mapSurface(one, dec1, 0, vpp, 240, &pitch).empty());  // the first call
    EXPECT_EQ(0, state(1).resets);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(one));
    unsigned long long a = 0;
    CUVIDPROCPARAMS v = vpp;
    EXPECT_EQ((CUresult)700, d.cuvidMapVideoFrame64(dec1, 0, &a, &pitch, &v));  // the second resets
    EXPECT_EQ(1, state(1).resets);
    EXPECT_EQ((CUresult)700, d.cuCtxSynchronize());
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    // Device 0: its context, decoder and maps as before.
    EXPECT_EQ(0, state(0).resets);
    EXPECT_FALSE(mapSurface(zero, dec0, 0, vpp, 240, &pitch).empty());
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(zero));
    EXPECT_EQ(CUDA_SUCCESS, decodeSlice(dec0, ci, 1, kPicture));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxSynchronize());
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));

    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec1));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec0));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(one));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(zero));
}

TEST_F(Resets, ABadResetRuleIsRefused) {
    const char *const rules[] = {
        R"([{"device": 0}])",                                          // neither pictures nor an entry
        R"([{"after_pictures": 3, "entry": "cuCtxCreate_v2"}])",      // both
        R"([{"entry": "cuNoSuchCall"}])",
        R"([{"after_pictures": 0}])",
        R"([{"after_pictures": 3, "after": 2}])",                     // "after" counts calls of an entry
        R"([{"device": 2, "after_pictures": 3}])",                    // two devices are configured
        R"([{"after_pictures": 3, "away_ms": -2}])",
        R"([{"after_pictures": 3, "when": 1}])",
    };
    for (const char *r : rules) {
        const std::string json = std::string(R"({"backend": "pattern", "devices": [{}, {}], "resets": )") + r + "}";
        EXPECT_EQ(-1, d.sg.configure(json.c_str())) << r;
    }
    EXPECT_EQ(0, d.sg.configure(R"({"devices": [{}, {}], "resets": [{"entry": "cuCtxCreate_v2", "after": 4, "away_ms": -1}]})"));
}

// A reset while another thread's map waits for the decoder's lock (which this
// thread holds, so the map is inside the driver, past its first checks): the
// map fails with the reset's result, while the decoder's engine decodes the
// pictures queued before it.
TEST_F(Resets, AResetWhileAnotherThreadMapsFailsThatMap) {
    configure(R"(, "decode_time_us": 1000)");
    CUcontext ctx = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    CUvideoctxlock lock = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLockCreate(&lock, ctx));
    CUVIDDECODECREATEINFO ci = smallInfo(lock);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec, ci, 0, kPicture));
    for (int i = 1; i < 4; ++i) ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec, ci, i, kPicture));

    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLock(lock, 0));
    CUresult mapped = CUDA_SUCCESS;
    std::thread other([&] {
        unsigned long long a = 0;
        unsigned p = 0;
        CUVIDPROCPARAMS v = progressive();
        mapped = d.cuvidMapVideoFrame64(dec, 0, &a, &p, &v);
        if (mapped == CUDA_SUCCESS) d.cuvidUnmapVideoFrame64(dec, a);
    });
    while (accounts().waiting == 0) std::this_thread::yield();
    ASSERT_EQ(0, d.sg.reset_device(0, 719, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxUnlock(lock, 0));
    other.join();
    EXPECT_EQ(kLaunchFailed, mapped);
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidCtxLockDestroy(lock));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(ctx));
}

// A reset while a map waits for the engine to finish its picture (a decode
// time of a minute): the reset ends the wait, and the map fails.
TEST_F(Resets, AResetEndsAMapsWaitForTheEngine) {
    configure(R"(, "decode_time_us": 60000000)");
    CUcontext ctx = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
    CUVIDDECODECREATEINFO ci = smallInfo();
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec, ci, 0, kPicture));
    CUresult mapped = CUDA_SUCCESS;
    std::thread other([&] {
        ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(ctx));
        unsigned long long a = 0;
        unsigned p = 0;
        CUVIDPROCPARAMS v = progressive();
        mapped = d.cuvidMapVideoFrame64(dec, 0, &a, &p, &v);
        d.cuCtxPopCurrent(nullptr);
    });
    // The map waits for the engine (its picture takes a minute).
    while (accounts().waiting == 0) std::this_thread::yield();
    ASSERT_EQ(0, d.sg.reset_device(0, 719, 0));
    other.join();
    EXPECT_EQ(kLaunchFailed, mapped);
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(ctx));
}

}  // namespace
