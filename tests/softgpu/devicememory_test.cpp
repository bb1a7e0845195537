// Device memory as a card spends it: what contexts, primary retains,
// decoders and allocations take of a device (and give back), refusals past
// its total with nothing half made, streams of copies, the per-device
// accounts, the pattern backend's surfaces that take no host memory, and
// allocation failures inside the driver that end no host.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver.h"
#include "drv.h"
#include "backends/pattern.h"
#include "decoder/records.h"
#include "moreentries.h"
#include "session.h"

using namespace drvtest;

namespace {


const unsigned long long kMiB = 1ull << 20;
const unsigned long long kContext = 300 * kMiB;  // the default "context_mem"

SoftgpuDeviceUsage usage(int device) {
    SoftgpuDeviceUsage u;
    std::memset(&u, 0xff, sizeof u);
    EXPECT_EQ(0, driver().sg.device_usage(device, &u, sizeof u)) << device;
    return u;
}

// What cuMemGetInfo says under the current context: free bytes (total into *total).
unsigned long long freeNow(unsigned long long *total = nullptr) {
    size_t f = 0, t = 0;
    EXPECT_EQ(CUDA_SUCCESS, driver().cuMemGetInfo(&f, &t));
    if (total) *total = t;
    return f;
}

// A decode surface as the driver lays it out: the pitch (width in bytes
// rounded up to 256), luma rows rounded up to 32, chroma half as many rows;
// an output surface with its rows rounded up to 2.
unsigned long long decodeSurface(unsigned width, unsigned height, unsigned sampleBytes) {
    const unsigned long long pitch = (width * sampleBytes + 255ull) / 256 * 256;
    return pitch * ((height + 31ull) / 32 * 32) * 3 / 2;
}
unsigned long long outputSurface(unsigned width, unsigned height, unsigned sampleBytes) {
    const unsigned long long pitch = (width * sampleBytes + 255ull) / 256 * 256;
    return pitch * ((height + 1ull) / 2 * 2) * 3 / 2;
}

// The driver on its pattern backend with this device list, each test with no
// object of the driver alive at its end and every device's memory back.
class DeviceMemory : public PatternBackendTest {
protected:
    void configure(const std::string &devices, const std::string &extra = "") {
        const std::string json = R"({"backend": "pattern", "devices": )" + devices + extra + "}";
        ASSERT_EQ(0, d.sg.configure(json.c_str())) << json;
    }
    void TearDown() override {
        d.sg.set_alloc_fault("engine", 0, 0);
        d.sg.set_alloc_fault("decode_call", 0, 0);
        d.sg.set_alloc_fault("parser", 0, 0);
        for (int device = 0; device < 2; ++device) {
            SoftgpuDeviceUsage u;
            if (d.sg.device_usage(device, &u, sizeof u) != 0) continue;
            EXPECT_EQ(0, u.usedBytes) << "device " << device;
            EXPECT_EQ(0, u.residentBytes) << "device " << device;
            EXPECT_EQ(0, u.contextsLive) << "device " << device;
            EXPECT_EQ(0, u.decoders) << "device " << device;
        }
        PatternBackendTest::TearDown();
    }
};

CUVIDDECODECREATEINFO h264Info(unsigned w, unsigned h, unsigned decodeSurfaces, unsigned outputSurfaces) {
    return decoderCreateInfo(w, h, decodeSurfaces, outputSurfaces, cudaVideoDeinterlaceMode_Adaptive, nullptr);
}

CUVIDDECODECREATEINFO hevcInfo(unsigned w, unsigned h, bool main10, unsigned decodeSurfaces, unsigned outputSurfaces) {
    CUVIDDECODECREATEINFO ci = h264Info(w, h, decodeSurfaces, outputSurfaces);
    ci.CodecType = cudaVideoCodec_HEVC;
    if (main10) {
        ci.Reserved1[0] = 2;  // bit depth minus 8
        const uint32_t p016 = 1;
        std::memcpy(&ci.OutputFormat, &p016, sizeof p016);
    }
    return ci;
}

// (Boards under 4 GiB: a 32-bit process hears of no more from cuMemGetInfo.)
TEST_F(DeviceMemory, ContextsAndTheFirstPrimaryRetainTakeTheirCostAndGiveItBack) {
    configure(R"([{"total_mem": 3221225472}])");
    const More &m = more();
    const SoftgpuDeviceUsage before = usage(0);
    EXPECT_EQ(3221225472ll, before.totalBytes);
    EXPECT_EQ(0, before.usedBytes);

    CUcontext a = nullptr, b = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&a, 0, 0));
    unsigned long long total = 0;
    EXPECT_EQ(3221225472ull - kContext, freeNow(&total));
    EXPECT_EQ(3221225472ull, total);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&b, 0, 0));
    EXPECT_EQ(3221225472ull - 2 * kContext, freeNow());

    // The primary context costs once, however often it is retained.
    CUcontext p1 = nullptr, p2 = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRetain(&p1, 0));
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRetain(&p2, 0));
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(3221225472ull - 3 * kContext, freeNow());
    SoftgpuDeviceUsage u = usage(0);
    EXPECT_EQ(3, u.contextsLive);
    EXPECT_EQ(before.contextsCreated + 3, u.contextsCreated);
    EXPECT_EQ((long long)(3 * kContext), u.contextBytes);
    EXPECT_EQ((long long)(3 * kContext), u.usedBytes);

    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRelease(0));
    EXPECT_EQ(3221225472ull - 3 * kContext, freeNow());
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRelease(0));  // the last release ends it
    EXPECT_EQ(3221225472ull - 2 * kContext, freeNow());
    // A reset ends it as well.
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxRetain(&p1, 0));
    EXPECT_EQ(3221225472ull - 3 * kContext, freeNow());
    ASSERT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxReset(0));
    EXPECT_EQ(3221225472ull - 2 * kContext, freeNow());

    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(b));
    EXPECT_EQ(3221225472ull - kContext, freeNow());
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(a));
    u = usage(0);
    EXPECT_EQ(0, u.usedBytes);
    EXPECT_EQ(0, u.contextsLive);
    EXPECT_EQ(before.contextsCreated + 4, u.contextsCreated);
}

// 1080p and 4K decoders take their surfaces at the documented size, and give
// them back when destroyed.
TEST_F(DeviceMemory, DecodersTakeTheirSurfacesAtTheirSize) {
    configure(R"([{"total_mem": 3221225472}])");
    struct {
        const char *what;
        CUVIDDECODECREATEINFO ci;
        unsigned long long bytes;
    } cases[] = {
        // H.264 1080p: coded 1920 x 1088, pitch 2048.
        {"H.264 1080p NV12, 8 + 2", h264Info(1920, 1088, 8, 2), 8 * 3342336ull + 2 * 3342336ull},
        // HEVC 1080p: coded 1920 x 1080; decode rows 1088, output rows 1080.
        {"HEVC 1080p NV12, 20 + 4", hevcInfo(1920, 1080, false, 20, 4), 20 * 3342336ull + 4 * 3317760ull},
        // HEVC 4K Main10: pitch 7680; decode rows 2176, output rows 2160.
        {"HEVC 4K P016, 10 + 2", hevcInfo(3840, 2160, true, 10, 2), 10 * 25067520ull + 2 * 24883200ull},
    };
    for (auto &c : cases) {
        // The formula, as README says it.
        const unsigned n = c.ci.Reserved1[0] == 2 ? 2 : 1;
        EXPECT_EQ(c.bytes, c.ci.ulNumDecodeSurfaces * decodeSurface((unsigned)c.ci.ulWidth, (unsigned)c.ci.ulHeight, n) +
                               c.ci.ulNumOutputSurfaces *
                                   outputSurface((unsigned)c.ci.ulTargetWidth, (unsigned)c.ci.ulTargetHeight, n))
            << c.what;
        ScopedContext scope;
        const unsigned long long before = freeNow();
        const SoftgpuDeviceUsage u0 = usage(0);
        CUvideodecoder dec = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &c.ci)) << c.what;
        EXPECT_EQ(before - c.bytes, freeNow()) << c.what;
        const SoftgpuDeviceUsage u = usage(0);
        EXPECT_EQ(u0.decoders + 1, u.decoders) << c.what;
        EXPECT_EQ(u0.surfaceBytes + (long long)c.bytes, u.surfaceBytes) << c.what;
        EXPECT_EQ(u.contextBytes + u.surfaceBytes + u.userBytes, u.usedBytes) << c.what;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec)) << c.what;
        EXPECT_EQ(before, freeNow()) << c.what;
        EXPECT_EQ(u0.surfaceBytes, usage(0).surfaceBytes) << c.what;
    }
}

// A reconfiguration to another target size takes output surfaces of that
// size; one that does not fit leaves the decoder and the memory as they were.
TEST_F(DeviceMemory, AReconfigurationTakesItsOutputSurfacesOrNothing) {
    // The context, the decoder of 1080p with 4 + 2 surfaces, and 1 MiB more.
    const unsigned long long decoder = 4 * 3342336ull + 2 * 3342336ull;
    configure("[{\"total_mem\": " + std::to_string(kContext + decoder + kMiB) + "}]");
    const More &m = more();
    ScopedContext scope;
    CUVIDDECODECREATEINFO ci = h264Info(1920, 1088, 4, 2);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    EXPECT_EQ(kMiB, freeNow());

    sg::ReconfigureInfo r;
    std::memset(&r, 0, sizeof r);
    r.width = 1920;
    r.height = 1088;
    r.targetWidth = 1280;  // pitch 1280
    r.targetHeight = 720;
    r.numDecodeSurfaces = 4;
    ASSERT_EQ(CUDA_SUCCESS, m.cuvidReconfigureDecoder(dec, &r));
    EXPECT_EQ(kMiB + 2 * (3342336ull - 1280ull * 720 * 3 / 2), freeNow());
    const SoftgpuDeviceUsage small = usage(0);

    // Back to 1080p fits (the old output surfaces go first); 4096 x 2304 does not.
    r.targetWidth = 1920;
    r.targetHeight = 1088;
    ASSERT_EQ(CUDA_SUCCESS, m.cuvidReconfigureDecoder(dec, &r));
    EXPECT_EQ(kMiB, freeNow());
    r.targetWidth = 4096;
    r.targetHeight = 2304;
    EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, m.cuvidReconfigureDecoder(dec, &r));
    EXPECT_EQ(kMiB, freeNow());
    EXPECT_EQ(small.decoders, usage(0).decoders);

    // The decoder still works at the size it had.
    ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec, ci, 0, kPicture));
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof vpp);
    vpp.progressive_frame = 1;
    unsigned long long address = 0;
    unsigned pitch = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(dec, 0, &address, &pitch, &vpp));
    EXPECT_EQ(2048u, pitch);
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame64(dec, address));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

// Past the device's total a call fails with CUDA_ERROR_OUT_OF_MEMORY and
// makes nothing: the free memory, the accounts and the device's counts are
// as before.
TEST_F(DeviceMemory, OutOfDeviceMemoryMakesNothing) {
    const unsigned long long surface = 3342336ull;  // 1080p NV12
    // One context and a decoder of 4 + 2 surfaces fit, and 6 surfaces but one byte.
    configure("[{\"total_mem\": " + std::to_string(kContext + 6 * surface + 6 * surface - 1) + "}]");
    const More &m = more();
    CUcontext ctx = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
    CUvideodecoder first = nullptr;
    CUVIDDECODECREATEINFO ci = h264Info(1920, 1088, 4, 2);
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&first, &ci));

    struct {
        const char *what;
        std::function<CUresult()> call;
    } cases[] = {
        {"a context", [&] {
             CUcontext c = nullptr;
             CUresult r = d.cuCtxCreate(&c, 0, 0);
             if (r == CUDA_SUCCESS) d.cuCtxDestroy(c);
             return r;
         }},
        {"the primary context", [&] {
             CUcontext c = nullptr;
             CUresult r = m.cuDevicePrimaryCtxRetain(&c, 0);
             unsigned flags = 0;
             int active = -1;
             EXPECT_EQ(CUDA_SUCCESS, m.cuDevicePrimaryCtxGetState(0, &flags, &active));
             EXPECT_EQ(r == CUDA_SUCCESS ? 1 : 0, active);
             if (r == CUDA_SUCCESS) m.cuDevicePrimaryCtxRelease(0);
             return r;
         }},
        // Its decode surfaces and first output surface fit, its second does not.
        {"a decoder", [&] {
             CUvideodecoder dec = nullptr;
             CUresult r = d.cuvidCreateDecoder(&dec, &ci);
             if (r == CUDA_SUCCESS) d.cuvidDestroyDecoder(dec);
             return r;
         }},
        {"a decoder whose decode surfaces do not fit", [&] {
             CUVIDDECODECREATEINFO big = h264Info(1920, 1088, 6, 1);
             CUvideodecoder dec = nullptr;
             CUresult r = d.cuvidCreateDecoder(&dec, &big);
             if (r == CUDA_SUCCESS) d.cuvidDestroyDecoder(dec);
             return r;
         }},
        {"device memory", [&] {
             CUdeviceptr p = 0;
             CUresult r = d.cuMemAlloc(&p, (size_t)(6 * surface));
             if (r == CUDA_SUCCESS) d.cuMemFree(p);
             return r;
         }},
    };
    for (auto &c : cases) {
        const unsigned long long before = freeNow();
        const SoftgpuAccounts a = accounts();
        const SoftgpuDeviceUsage u = usage(0);
        EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, c.call()) << c.what;
        EXPECT_EQ(before, freeNow()) << c.what;
        EXPECT_EQ("", testdriver::leftBehind(a, accounts())) << c.what;
        const SoftgpuDeviceUsage after = usage(0);
        EXPECT_EQ(u.usedBytes, after.usedBytes) << c.what;
        EXPECT_EQ(u.contextsLive, after.contextsLive) << c.what;
        EXPECT_EQ(u.contextsCreated, after.contextsCreated) << c.what;
        EXPECT_EQ(u.decoders, after.decoders) << c.what;
        EXPECT_EQ(u.surfaceBytes, after.surfaceBytes) << c.what;
        EXPECT_EQ(u.userBytes, after.userBytes) << c.what;
    }
    // What fits is still had.
    CUdeviceptr p = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&p, (size_t)(5 * surface)));
    EXPECT_EQ(surface - 1, freeNow());
    EXPECT_EQ((long long)(5 * surface), usage(0).userBytes);
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(p));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(first));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(ctx));
}

// Each device has its own memory: what is made on one takes nothing of another.
TEST_F(DeviceMemory, EachDeviceSpendsItsOwnMemory) {
    configure(R"([{"total_mem": 4294967296}, {"total_mem": 2147483648, "context_mem": 104857600}])");
    CUcontext zero = nullptr, one = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&zero, 0, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&one, 0, 1));
    EXPECT_EQ(2147483648ull - 104857600ull, freeNow());
    CUVIDDECODECREATEINFO ci = h264Info(1920, 1088, 8, 2);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    EXPECT_EQ(2147483648ull - 104857600ull - 10 * 3342336ull, freeNow());
    SoftgpuDeviceUsage u0 = usage(0), u1 = usage(1);
    EXPECT_EQ((long long)kContext, u0.contextCost);
    EXPECT_EQ(104857600ll, u1.contextCost);
    EXPECT_EQ((long long)kContext, u0.usedBytes);
    EXPECT_EQ(0, u0.decoders);
    EXPECT_EQ(1, u0.contextsLive);
    EXPECT_EQ((long long)(104857600ull + 10 * 3342336ull), u1.usedBytes);
    EXPECT_EQ(1, u1.decoders);
    EXPECT_EQ(1, u1.contextsLive);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(zero));
    EXPECT_EQ(4294967296ull - kContext, freeNow());
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    EXPECT_EQ(0, usage(1).surfaceBytes);
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(one));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(zero));
    SoftgpuDeviceUsage out;
    EXPECT_EQ(-1, d.sg.device_usage(2, &out, sizeof out));
    EXPECT_EQ(-1, d.sg.device_usage(0, nullptr, sizeof out));
}

// The pattern backend keeps a decode surface as what paints it: the host
// memory behind a decoder's device memory does not grow with its decode
// surfaces; an output surface has bytes while it is mapped, and one buffer
// stays for the next map.
TEST_F(DeviceMemory, PatternSurfacesTakeNoHostMemory) {
    configure(R"([{"total_mem": 8589934592}])");
    const long long output = 3342336;  // 1080p NV12
    ScopedContext scope;
    for (unsigned surfaces : {4u, 32u}) {
        CUVIDDECODECREATEINFO ci = h264Info(1920, 1088, surfaces, 2);
        CUvideodecoder dec = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci)) << surfaces;
        EXPECT_EQ(0, usage(0).residentBytes) << surfaces;
        for (unsigned i = 0; i < surfaces; ++i) ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec, ci, (int)i, kPicture));
        EXPECT_EQ(0, usage(0).residentBytes) << surfaces;
        CUVIDPROCPARAMS vpp;
        std::memset(&vpp, 0, sizeof vpp);
        vpp.progressive_frame = 1;
        unsigned long long a = 0, b = 0;
        unsigned pitch = 0;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(dec, 0, &a, &pitch, &vpp));
        EXPECT_EQ(output, usage(0).residentBytes) << surfaces;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(dec, 1, &b, &pitch, &vpp));
        EXPECT_EQ(2 * output, usage(0).residentBytes) << surfaces;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame64(dec, a));
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame64(dec, b));
        EXPECT_EQ(output, usage(0).residentBytes) << surfaces;  // the one kept for the next map
        // The next map takes the kept buffer, and paints it whole.
        std::vector<uint8_t> frame = mapSurface(scope.ctx, dec, 1, vpp, 1088, &pitch);
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(output, usage(0).residentBytes) << surfaces;
        const uint64_t seed = softgpu_pattern_seed_annexb(kPicture.data(), kPicture.size());
        std::vector<uint8_t> want(frame.size(), 0);
        softgpu_pattern_paint(seed, want.data(), pitch, 1920, 1088, -1);
        EXPECT_TRUE(want == frame) << surfaces;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
        EXPECT_EQ(0, usage(0).residentBytes) << surfaces;
    }
}

// Streams: a stream's copies run at its own synchronisation (or a query, or
// the context's), not at another stream's; a stream of another context, or
// one destroyed, is no stream here.
TEST_F(DeviceMemory, EachStreamCompletesItsOwnCopies) {
    configure(R"([{"total_mem": 8589934592}])");
    const More &m = more();
    ScopedContext scope;
    CUdeviceptr dev = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&dev, 256));
    std::vector<uint8_t> pattern(256);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = (uint8_t)(i + 1);
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyHtoD(dev, pattern.data(), pattern.size()));
    uint8_t *host = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(reinterpret_cast<void **>(&host), 512));
    std::memset(host, 0, 512);

    CUstream s1 = nullptr, s2 = nullptr, bad = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, m.cuStreamCreate(&s1, 0));
    ASSERT_EQ(CUDA_SUCCESS, m.cuStreamCreate(&s2, 1));  // non-blocking
    EXPECT_NE(s1, s2);
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, m.cuStreamCreate(&bad, 2));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, m.cuStreamCreate(nullptr, 0));

    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoHAsync(host, dev, 128, s1));
    sg::Memcpy2D c;
    std::memset(&c, 0, sizeof c);
    c.srcMemoryType = 2;  // device
    c.srcDevice = dev + 128;
    c.srcPitch = 128;
    c.dstMemoryType = 1;  // host
    c.dstHost = host + 256;
    c.dstPitch = 128;
    c.WidthInBytes = 128;
    c.Height = 1;
    ASSERT_EQ(CUDA_SUCCESS, m.cuMemcpy2DAsync(&c, s2));
    EXPECT_EQ(2, accounts().pendingCopies);

    // s1 done, s2 still queued.
    ASSERT_EQ(CUDA_SUCCESS, m.cuStreamSynchronize(s1));
    EXPECT_EQ(1, accounts().pendingCopies);
    EXPECT_EQ(0, std::memcmp(host, pattern.data(), 128));
    EXPECT_EQ(0, host[256]);
    EXPECT_EQ(CUDA_SUCCESS, m.cuStreamQuery(s1));
    // The default stream does not wait for a non-blocking one.
    ASSERT_EQ(CUDA_SUCCESS, m.cuStreamSynchronize(nullptr));
    EXPECT_EQ(1, accounts().pendingCopies);
    // A query finds s2's copy queued and sets it going.
    EXPECT_EQ(CUDA_ERROR_NOT_READY, m.cuStreamQuery(s2));
    EXPECT_EQ(0, accounts().pendingCopies);
    EXPECT_EQ(CUDA_SUCCESS, m.cuStreamQuery(s2));
    EXPECT_EQ(0, std::memcmp(host + 256, pattern.data() + 128, 128));

    // The context's synchronisation completes every stream's copies.
    std::memset(host, 0, 512);
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoHAsync(host, dev, 128, s1));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoHAsync(host + 256, dev + 128, 128, s2));
    EXPECT_EQ(2, accounts().pendingCopies);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxSynchronize());
    EXPECT_EQ(0, accounts().pendingCopies);
    EXPECT_EQ(0, std::memcmp(host + 256, pattern.data() + 128, 128));

    // A stream of another context is refused here, and so is a destroyed one.
    CUcontext other = nullptr;
    CUstream foreign = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&other, 0, 0));
    ASSERT_EQ(CUDA_SUCCESS, m.cuStreamCreate(&foreign, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    ASSERT_EQ(CUDA_SUCCESS, m.cuStreamDestroy_v2(s2));
    for (CUstream s : {foreign, s2}) {
        EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuMemcpyDtoHAsync(host, dev, 16, s));
        EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, m.cuMemcpy2DAsync(&c, s));
        EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, m.cuStreamSynchronize(s));
        EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, m.cuStreamQuery(s));
        EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, m.cuStreamDestroy(s));
    }
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, m.cuStreamDestroy(nullptr));
    EXPECT_EQ(0, accounts().pendingCopies);
    // Destroying a stream completes what it still had queued.
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoHAsync(host, dev, 16, s1));
    EXPECT_EQ(1, accounts().pendingCopies);
    ASSERT_EQ(CUDA_SUCCESS, m.cuStreamDestroy(s1));
    EXPECT_EQ(0, accounts().pendingCopies);
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, m.cuStreamQuery(s1));

    // A stream ends with its context.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(other));
    EXPECT_EQ(CUDA_SUCCESS, m.cuStreamQuery(foreign));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(other));
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, m.cuStreamQuery(foreign));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(host));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(dev));
}

// An allocation that fails in the decode engine makes that picture one the
// engine could not decode (decode status Error, surface 0) and the engine
// goes on; in the decode call, the call fails and nothing is queued; in the
// parser, the parse call fails. The process lives on in every case.
TEST_F(DeviceMemory, AllocationFailuresInsideTheDriverAreFailuresNotTheEnd) {
    configure(R"([{"total_mem": 8589934592}])");
    const More &m = more();
    ScopedContext scope;
    CUVIDDECODECREATEINFO ci = h264Info(352, 288, 4, 2);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    auto status = [&](int index) {
        CUVIDGETDECODESTATUS s;
        std::memset(&s, 0, sizeof s);
        EXPECT_EQ(CUDA_SUCCESS, m.cuvidGetDecodeStatus(dec, index, &s));
        return (int)s.decodeStatus;
    };
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof vpp);
    vpp.progressive_frame = 1;
    unsigned pitch = 0;

    // The engine: the second picture's allocation fails.
    ASSERT_EQ(0, d.sg.set_alloc_fault("engine", 1, 1));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec, ci, i, kPicture)) << i;
    std::vector<uint8_t> failed = mapSurface(scope.ctx, dec, 1, vpp, 288, &pitch);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ((int)cuvidDecodeStatus_Error, status(1));
    EXPECT_EQ(std::vector<uint8_t>(failed.size(), 0), failed);
    for (int i : {0, 2}) {
        std::vector<uint8_t> good = mapSurface(scope.ctx, dec, i, vpp, 288, &pitch);
        EXPECT_EQ((int)cuvidDecodeStatus_Success, status(i)) << i;
        ASSERT_FALSE(good.empty());
        EXPECT_NE(0, good[0]) << i;
    }

    // The decode call: it fails, nothing is counted or queued; the next one passes.
    const long long decoded = accounts().picturesDecoded;
    ASSERT_EQ(0, d.sg.set_alloc_fault("decode_call", 0, 1));
    EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, decodeSlice(dec, ci, 3, kPicture));
    EXPECT_EQ(decoded, accounts().picturesDecoded);
    EXPECT_EQ((int)cuvidDecodeStatus_Invalid, status(3));
    EXPECT_EQ(CUDA_SUCCESS, decodeSlice(dec, ci, 3, kPicture));
    EXPECT_EQ((int)cuvidDecodeStatus_Success, [&] {
        mapSurface(scope.ctx, dec, 3, vpp, 288, &pitch);
        return status(3);
    }());
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));

    // The parser: the first parse call fails, and the stream given again
    // decodes and shows every picture.
    {
        const std::vector<uint8_t> stream = fixture("progressive-352x288.h264");
        ASSERT_FALSE(stream.empty());
        Session s;
        ASSERT_EQ(0, d.sg.set_alloc_fault("parser", 0, 1));
        EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, s.feed(stream.data(), stream.size()));
        EXPECT_TRUE(s.shown.empty());
        EXPECT_EQ(CUDA_SUCCESS, s.feed(stream.data(), stream.size()));
        EXPECT_EQ(CUDA_SUCCESS, s.end());
        EXPECT_EQ(fixtureOrder("progressive-352x288.h264").size(), s.shown.size());
    }

    EXPECT_EQ(-1, d.sg.set_alloc_fault("nowhere", 0, 1));
    EXPECT_EQ(-1, d.sg.set_alloc_fault("engine", -1, 1));
}

}  // namespace
