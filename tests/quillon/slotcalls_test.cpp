// Every slot that Quillon calls reaches the driver's entry point of that
// name: undecorated exports, the right calling convention (a wrong one
// unbalances the stack on 32-bit Windows and shows as a crash or garbage
// here), and the _v2 names behind the plain slots.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cudaloader.h"
#include "cuvidloader.h"
#include "platform.h"
#include "cuda/softgpu.h"

namespace {

// Loads both drivers into the test process itself, so that the tests can call through the slots
// and read the software driver's counters directly. A failed ASSERT in SetUp keeps the test body
// from running with empty slots or an unbound api_.
class SlotCalls : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CUDA_SUCCESS, loadCudaDriver(0, 4000, nullptr));
        ASSERT_EQ(CUDA_SUCCESS, loadCuvidDriver(0));
        ASSERT_TRUE(softgpu_bind(&api_));
        // Clears faults before each test, so that one left armed by a test that stopped early
        // cannot fail the next.
        api_.reset_faults();
    }
    long long calls(const char *name) { return api_.calls(name); }
    SoftgpuApi api_;
};

TEST_F(SlotCalls, SlotsHoldTheExportsOfTheirLookupNames) {
    // The address comparison below depends on this second open giving the module that the loader
    // already uses.
    void *module = platform::openLibrary(platform::kCudaLibraryName);
    ASSERT_NE(nullptr, module);
    // The slot keeps the plain name while the export may be the _v2 one: cuCtxCreate must hold the
    // address of cuCtxCreate_v2. Rows such as cuInit and cuDeviceGet have the same name on both
    // sides.
    struct Case {
        int slot;
        const char *exported;
    } cases[] = {
        {kCudaSlot_cuInit, "cuInit"},
        {kCudaSlot_cuCtxCreate, "cuCtxCreate_v2"},
        {kCudaSlot_cuCtxDestroy, "cuCtxDestroy_v2"},
        {kCudaSlot_cuCtxPopCurrent, "cuCtxPopCurrent_v2"},
        {kCudaSlot_cuCtxPushCurrent, "cuCtxPushCurrent_v2"},
        {kCudaSlot_cuDeviceTotalMem, "cuDeviceTotalMem_v2"},
        {kCudaSlot_cuMemAllocHost, "cuMemAllocHost_v2"},
        {kCudaSlot_cuMemcpyDtoHAsync, "cuMemcpyDtoHAsync_v2"},
        {kCudaSlot_cuGraphicsResourceGetMappedPointer, "cuGraphicsResourceGetMappedPointer_v2"},
        {kCudaSlot_cuGLCtxCreate, "cuGLCtxCreate_v2"},
        {kCudaSlot_cuGLMapBufferObject, "cuGLMapBufferObject_v2"},
        {kCudaSlot_cuDeviceGet, "cuDeviceGet"},
        {kCudaSlot_cuLaunchKernel, "cuLaunchKernel"},
    };
    for (const Case &c : cases) {
        void *exported = platform::findSymbol(module, c.exported);
        // Checked before the comparison because a missing export and an empty slot are both null
        // and would compare equal.
        EXPECT_NE(nullptr, exported) << c.exported << " is not exported under its plain name";
        EXPECT_EQ(exported, cudaSlotValue(c.slot)) << cudaSlotName(c.slot);
    }
#if defined(_WIN32)
    // Decorated stdcall names must not be what the driver exports.
    EXPECT_EQ(nullptr, platform::findSymbol(module, "_cuInit@4"));
    // 32-bit stdcall decoration appends the size of the arguments in bytes; cuInit takes one
    // 4-byte argument, hence @4.
    EXPECT_EQ(nullptr, platform::findSymbol(module, "cuInit@4"));
#endif
}

TEST_F(SlotCalls, EveryCalledEntryPointIsReachedWithItsArguments) {
    // The fixture's loads may already have called the driver; from here the counters cover just
    // the rounds below.
    api_.reset_calls();
    // Many rounds: a calling-convention mismatch drifts the stack pointer a
    // little on every call and fails long before the last round.
    for (int round = 0; round < 200; ++round) {
        int count = 0;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuDeviceGetCount(&count));
        ASSERT_GE(count, 1);
        // Starts at -1 so that the 0 expected below must have been written by the driver.
        CUdevice device = -1;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuDeviceGet(&device, 0));
        EXPECT_EQ(0, device);
        char name[256] = {0};
        ASSERT_EQ(CUDA_SUCCESS, drv::cuDeviceGetName(name, sizeof name, device));
        EXPECT_EQ(0, strncmp(name, "NVIDIA", 6)) << name;
        int major = 0, minor = 0;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuDeviceComputeCapability(&major, &minor, device));
        // Major and minor differ, so output pointers passed in the wrong order would show.
        EXPECT_EQ(6, major);
        EXPECT_EQ(1, minor);
        int value = 0;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, device));
        EXPECT_EQ(20, value);
        // This is the second attribute query of the round, which is why that entry point is
        // expected 400 times and the others 200.
        ASSERT_EQ(CUDA_SUCCESS, drv::cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_CLOCK_RATE, device));
        EXPECT_EQ(1733000, value);
        size_t memory = 0;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuDeviceTotalMem(&memory, device));
        EXPECT_NE(0u, memory);

        CUcontext context = nullptr, popped = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuCtxCreate(&context, CU_CTX_SCHED_BLOCKING_SYNC, device));
        // Creating a context makes it current on this thread, so the pop must return the same
        // handle. The push makes it current again for the calls that follow.
        ASSERT_EQ(CUDA_SUCCESS, drv::cuCtxPopCurrent(&popped));
        EXPECT_EQ(context, popped);
        ASSERT_EQ(CUDA_SUCCESS, drv::cuCtxPushCurrent(context));
        void *host = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuMemAllocHost(&host, 4096));
        ASSERT_NE(nullptr, host);
        // No mapped frame behind address 16: the driver refuses, without a crash.
        EXPECT_NE(CUDA_SUCCESS, drv::cuMemcpyDtoHAsync(host, 16, 64, nullptr));
        ASSERT_EQ(CUDA_SUCCESS, drv::cuCtxSynchronize());
        ASSERT_EQ(CUDA_SUCCESS, drv::cuMemFreeHost(host));

        CUvideoctxlock lock = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuvidCtxLockCreate(&lock, context));
        ASSERT_EQ(CUDA_SUCCESS, drv::cuvidCtxLock(lock, 0));
        ASSERT_EQ(CUDA_SUCCESS, drv::cuvidCtxUnlock(lock, 0));

        CUVIDDECODECREATEINFO info;
        // Zeroing gives the fields not set below, reserved ones included, a defined value.
        memset(&info, 0, sizeof info);
        info.CodecType = cudaVideoCodec_H264;
        info.ulWidth = info.ulTargetWidth = 352;
        info.ulHeight = info.ulTargetHeight = 288;
        info.ulNumDecodeSurfaces = 8;
        info.ChromaFormat = cudaVideoChromaFormat_420;
        info.OutputFormat = cudaVideoSurfaceFormat_NV12;
        info.DeinterlaceMode = cudaVideoDeinterlaceMode_Adaptive;
        info.ulNumOutputSurfaces = 2;
        // The decoder refers to this lock, so the lock must outlive it; the teardown at the end of
        // the round keeps that order.
        info.vidLock = lock;
        CUvideodecoder decoder = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuvidCreateDecoder(&decoder, &info));

        CUVIDPARSERPARAMS params;
        memset(&params, 0, sizeof params);
        params.CodecType = cudaVideoCodec_H264;
        params.ulMaxNumDecodeSurfaces = 8;
        CUvideoparser parser = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuvidCreateVideoParser(&parser, &params));
        CUVIDSOURCEDATAPACKET packet;
        memset(&packet, 0, sizeof packet);
        // The packet has no payload, just the end-of-stream flag. That reaches the parser's entry
        // point without needing a real stream, and the zeroed parameters leave the callbacks null.
        packet.flags = CUVID_PKT_ENDOFSTREAM;
        ASSERT_EQ(CUDA_SUCCESS, drv::cuvidParseVideoData(parser, &packet));
        ASSERT_EQ(CUDA_SUCCESS, drv::cuvidDestroyVideoParser(parser));

        // Unknown surface and address: refused, not a crash.
        CUVIDMAPPTR address = 0;
        unsigned int pitch = 0;
        CUVIDPROCPARAMS proc;
        memset(&proc, 0, sizeof proc);
        // The decoder was made with 8 surfaces, so index 99 is out of range. Refused calls count
        // too: the test is about reaching the entry point, and the totals below include them.
        EXPECT_NE(CUDA_SUCCESS, drv::cuvidMapVideoFrame(decoder, 99, &address, &pitch, &proc));
        EXPECT_NE(CUDA_SUCCESS, drv::cuvidUnmapVideoFrame(decoder, 12345));
        CUVIDPICPARAMS picture;
        memset(&picture, 0, sizeof picture);
        // A picture index of -1 names no decode surface, so the decode is refused.
        picture.CurrPicIdx = -1;
        EXPECT_NE(CUDA_SUCCESS, drv::cuvidDecodePicture(decoder, &picture));

        // Teardown runs from the dependent object to what it depends on: decoder, then lock, then
        // context.
        ASSERT_EQ(CUDA_SUCCESS, drv::cuvidDestroyDecoder(decoder));
        ASSERT_EQ(CUDA_SUCCESS, drv::cuvidCtxLockDestroy(lock));
        ASSERT_EQ(CUDA_SUCCESS, drv::cuCtxDestroy(context));
    }
    // The macro supplies the platform's suffix by literal joining. The counters go by exported
    // name, so the expected name needs the suffix although the wrapper is called without it.
    const char *map = "cuvidMapVideoFrame" QUILLON_CUVID_MAP_SUFFIX;
    const char *unmap = "cuvidUnmapVideoFrame" QUILLON_CUVID_MAP_SUFFIX;
    const std::vector<std::string> entryPoints = {
        "cuDeviceGetCount", "cuDeviceGet", "cuDeviceGetName", "cuDeviceComputeCapability", "cuDeviceTotalMem_v2",
        "cuCtxCreate_v2", "cuCtxPopCurrent_v2", "cuCtxPushCurrent_v2", "cuMemAllocHost_v2", "cuMemcpyDtoHAsync_v2",
        "cuCtxSynchronize", "cuMemFreeHost", "cuvidCtxLockCreate", "cuvidCtxLock", "cuvidCtxUnlock",
        "cuvidCreateDecoder", "cuvidCreateVideoParser", "cuvidParseVideoData", "cuvidDestroyVideoParser", map, unmap,
        "cuvidDecodePicture", "cuvidDestroyDecoder", "cuvidCtxLockDestroy", "cuCtxDestroy_v2"};
    // One call a round for 200 rounds. A slot wired to another entry point would leave one count
    // short and another too high, even if its calls happened to succeed.
    for (const std::string &name : entryPoints) EXPECT_EQ(200, calls(name.c_str())) << name;
    EXPECT_EQ(400, calls("cuDeviceGetAttribute"));

    SoftgpuAccounts accounts;
    ASSERT_EQ(0, api_.accounts(&accounts, sizeof accounts));
    // Zero live objects after 200 rounds shows that each destroy or free call reached the driver
    // with the handle that its create call gave, not merely that it returned success.
    EXPECT_EQ(0, accounts.contexts);
    EXPECT_EQ(0, accounts.hostAllocations);
    EXPECT_EQ(0, accounts.locks);
    EXPECT_EQ(0, accounts.decoders);
    EXPECT_EQ(0, accounts.parsers);
}

TEST_F(SlotCalls, DriverFailuresPassThroughUnchanged) {
    // The last two arguments skip no calls and fail one, so the first call below returns the
    // injected code and the second succeeds. The wrapper must neither replace the code nor
    // remember the failure.
    ASSERT_EQ(0, api_.set_fault("cuDeviceGetCount", CUDA_ERROR_NOT_INITIALIZED, 0, 1));
    int count = 0;
    EXPECT_EQ(CUDA_ERROR_NOT_INITIALIZED, drv::cuDeviceGetCount(&count));
    EXPECT_EQ(CUDA_SUCCESS, drv::cuDeviceGetCount(&count));
    api_.reset_faults();
}

}  // namespace
