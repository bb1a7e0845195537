// The CUDA half of the software driver: the built-in device, the contexts with
// their per-thread stacks, page-locked memory and the copies out of device
// memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "drv.h"

using namespace drvtest;

namespace {

// Exercises device queries, the per-thread context stacks, page-locked host memory and queued
// copies from device memory, all on the built-in device. Tests that check many error codes put
// them in tables, some of which make their calls while the table is being built. The fixture
// records the driver's accounts before a test and compares them afterwards, so whatever leftBehind
// finds fails the test even if its body passed. A test therefore has to free its memory, destroy
// its contexts and leave the thread's stack empty.
class Cuda : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ok()) << "unbound: " << missing();
        ASSERT_EQ(0, driver().sg.configure(nullptr));
        // Taken last in SetUp, as the baseline; tests compare with it rather than with absolute
        // numbers where earlier allocations could matter.
        before = accounts();
    }
    void TearDown() override {
        // Every test leaves the calling thread without a current context and
        // releases all it took.
        CUcontext top = reinterpret_cast<CUcontext>(1);
        // top starts as a non-null marker, so the null expected next must come from the call.
        EXPECT_EQ(CUDA_SUCCESS, d.cuCtxGetCurrent(&top));
        EXPECT_EQ(nullptr, top);
        EXPECT_EQ("", testdriver::leftBehind(before, accounts()));
    }
    const Driver &d = driver();
    SoftgpuAccounts before{};
};

TEST_F(Cuda, BuiltInDeviceLooksLikeAnNvidiaBoard) {
    int count = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceGetCount(&count));
    ASSERT_EQ(1, count);
    char name[256];
    ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceGetName(name, sizeof name, 0));
    // Compares the first six characters only, so the model name behind the maker's can change
    // freely.
    EXPECT_EQ(0, std::strncmp(name, "NVIDIA", 6)) << name;
    int major = 0, minor = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceComputeCapability(&major, &minor, 0));
    EXPECT_EQ(6, major);
    EXPECT_EQ(1, minor);
    struct {
        CUdevice_attribute attribute;
        int value;
    } attributes[] = {
        {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 20},
        {CU_DEVICE_ATTRIBUTE_CLOCK_RATE, 1733000},
        {CU_DEVICE_ATTRIBUTE_TCC_DRIVER, 0},
        {CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, CU_COMPUTEMODE_DEFAULT},
    };
    for (auto &a : attributes) {
        // -1 is none of the expected values, so a call that reports success without writing
        // anything is caught.
        int v = -1;
        EXPECT_EQ(CUDA_SUCCESS, d.cuDeviceGetAttribute(&v, a.attribute, 0)) << a.attribute;
        EXPECT_EQ(a.value, v) << a.attribute;
    }
    size_t bytes = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceTotalMem(&bytes, 0));
    // 8 GiB; a 32-bit process sees the most its size_t can hold.
    unsigned long long expected = 8ull << 30;
    // 8 GiB is 8589934592, while a 32-bit size_t ends at 4294967295. The driver has to give that
    // maximum; simply cutting the number to 32 bits would give 0.
    if (sizeof(size_t) < 8) expected = SIZE_MAX;
    EXPECT_EQ(expected, (unsigned long long)bytes);
    int version = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuDriverGetVersion(&version));
    EXPECT_EQ(4000, version);
}

TEST_F(Cuda, WrongDeviceQueriesGetTheirCodes) {
    char name[8];
    int v;
    CUdevice dev;
    size_t bytes;
    // The calls are made while this table is being built, in row order; the loop below only
    // compares the stored codes.
    struct {
        const char *what;
        CUresult got, want;
    } cases[] = {
        {"ordinal 1 of 1", d.cuDeviceGet(&dev, 1), CUDA_ERROR_INVALID_DEVICE},
        {"ordinal -1", d.cuDeviceGet(&dev, -1), CUDA_ERROR_INVALID_DEVICE},
        {"null device", d.cuDeviceGet(nullptr, 0), CUDA_ERROR_INVALID_VALUE},
        {"null count", d.cuDeviceGetCount(nullptr), CUDA_ERROR_INVALID_VALUE},
        {"name of device 3", d.cuDeviceGetName(name, sizeof name, 3), CUDA_ERROR_INVALID_DEVICE},
        {"name into 0 bytes", d.cuDeviceGetName(name, 0, 0), CUDA_ERROR_INVALID_VALUE},
        {"name into null", d.cuDeviceGetName(nullptr, 8, 0), CUDA_ERROR_INVALID_VALUE},
        {"unknown attribute", d.cuDeviceGetAttribute(&v, (CUdevice_attribute)9999, 0), CUDA_ERROR_INVALID_VALUE},
        {"attribute of device 1", d.cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_CLOCK_RATE, 1),
         CUDA_ERROR_INVALID_DEVICE},
        {"memory of device 1", d.cuDeviceTotalMem(&bytes, 1), CUDA_ERROR_INVALID_DEVICE},
        {"capability into null", d.cuDeviceComputeCapability(nullptr, &v, 0), CUDA_ERROR_INVALID_VALUE},
        {"version into null", d.cuDriverGetVersion(nullptr), CUDA_ERROR_INVALID_VALUE},
        {"cuInit with flags", d.cuInit(1), CUDA_ERROR_INVALID_VALUE},
    };
    for (auto &c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

TEST_F(Cuda, NameIsCutToTheBufferAndTerminated) {
    char full[256], cut[5];
    // The filler shows whether the terminator is really written: five bytes hold "NVID" and a
    // zero, and without the zero the string would run on past the buffer.
    std::memset(cut, 'x', sizeof cut);
    ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceGetName(full, sizeof full, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuDeviceGetName(cut, sizeof cut, 0));
    EXPECT_EQ(std::string(full).substr(0, 4), std::string(cut));
}

TEST_F(Cuda, CreateMakesCurrentAndTheStackIsLastInFirstOut) {
    CUcontext a = nullptr, b = nullptr, top = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&a, CU_CTX_SCHED_BLOCKING_SYNC, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxGetCurrent(&top));
    EXPECT_EQ(a, top);
    // A second create pushes on top of the first, so the stack is now a, b and both contexts stay
    // alive.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&b, 0, 0));
    EXPECT_NE(a, b);
    EXPECT_EQ(before.contexts + 2, accounts().contexts);
    CUcontext popped = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(&popped));
    EXPECT_EQ(b, popped);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(&popped));
    EXPECT_EQ(a, popped);
    // The stack is empty now, but popping has not destroyed anything: both handles are pushed
    // again below.
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuCtxPopCurrent(&popped));
    // Push order a, a, b: pops give b, a, a.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(a));
    // The same context may lie on a stack more than once, and each push needs its own pop.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(a));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(b));
    for (CUcontext want : {b, a, a}) {
        ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(&popped));
        EXPECT_EQ(want, popped);
    }
    // Both contexts are off the stack by now, so this also covers destroying one that is not
    // current.
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(a));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(b));
}

TEST_F(Cuda, EachThreadHasItsOwnStack) {
    ScopedContext mine;
    ASSERT_NE(nullptr, mine.ctx);
    CUcontext seen = reinterpret_cast<CUcontext>(1);
    // Each variable starts with a code other than the one expected, so a call that was never made
    // cannot pass for a good one.
    CUresult popOnOther = CUDA_SUCCESS, pushOnOther = CUDA_ERROR_UNKNOWN, popAfterPush = CUDA_ERROR_UNKNOWN;
    // The thread only stores results; they are checked after the join, when nothing else can be
    // writing to them.
    std::thread other([&] {
        d.cuCtxGetCurrent(&seen);
        popOnOther = d.cuCtxPopCurrent(nullptr);
        pushOnOther = d.cuCtxPushCurrent(mine.ctx);
        popAfterPush = d.cuCtxPopCurrent(nullptr);
    });
    other.join();
    EXPECT_EQ(nullptr, seen);
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, popOnOther);
    EXPECT_EQ(CUDA_SUCCESS, pushOnOther);  // a context may be current to several threads
    EXPECT_EQ(CUDA_SUCCESS, popAfterPush);
    CUcontext top = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxGetCurrent(&top));
    EXPECT_EQ(mine.ctx, top);  // the other thread's pop left ours alone
    // Takes the context off before the test ends, since TearDown expects none to be current. A
    // null argument is accepted when the caller does not want the popped handle.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
}

TEST_F(Cuda, WrongContextUseGetsTheDriversCodes) {
    CUcontext dead = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&dead, 0, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(dead));  // destroying the current context pops it
    CUcontext top = reinterpret_cast<CUcontext>(1);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxGetCurrent(&top));
    EXPECT_EQ(nullptr, top);
    CUcontext made;
    // A non-null address that the driver never handed out as a context.
    CUcontext forged = reinterpret_cast<CUcontext>(&made);
    // The calls run while the table is built, in row order and with an empty stack throughout,
    // which the rows "pop empty" and "synchronize without context" depend on. Null gets different
    // codes: an invalid value from destroy, an invalid context from push. The refused creates must
    // not push anything, or TearDown would find a current context.
    struct {
        const char *what;
        CUresult got, want;
    } cases[] = {
        {"destroy twice", d.cuCtxDestroy(dead), CUDA_ERROR_INVALID_CONTEXT},
        {"destroy null", d.cuCtxDestroy(nullptr), CUDA_ERROR_INVALID_VALUE},
        {"destroy a forged handle", d.cuCtxDestroy(forged), CUDA_ERROR_INVALID_CONTEXT},
        {"push destroyed", d.cuCtxPushCurrent(dead), CUDA_ERROR_INVALID_CONTEXT},
        {"push null", d.cuCtxPushCurrent(nullptr), CUDA_ERROR_INVALID_CONTEXT},
        {"pop empty", d.cuCtxPopCurrent(nullptr), CUDA_ERROR_INVALID_CONTEXT},
        {"synchronize without context", d.cuCtxSynchronize(), CUDA_ERROR_INVALID_CONTEXT},
        {"create on device 1", d.cuCtxCreate(&made, 0, 1), CUDA_ERROR_INVALID_DEVICE},
        {"create with unknown flags", d.cuCtxCreate(&made, 0x100, 0), CUDA_ERROR_INVALID_VALUE},
        {"create into null", d.cuCtxCreate(nullptr, 0, 0), CUDA_ERROR_INVALID_VALUE},
    };
    for (auto &c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

TEST_F(Cuda, ContextDestroyedElsewhereStaysOnTheStackAsInvalid) {
    CUcontext ctx = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
    // Destroying the context on a thread where it is not current cannot pop it from this thread's
    // stack, so the dead handle stays on top here.
    std::thread other([&] { d.cuCtxDestroy(ctx); });
    other.join();
    // Calls that need a context look at the top of the stack and must notice that its handle is no
    // longer alive.
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuCtxSynchronize());
    void *p = nullptr;
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuMemAllocHost(&p, 16));
    // Popping still takes it off, and says what it was.
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuCtxPopCurrent(nullptr));
    // The same code for another reason: the first pop removed the dead entry, and now the stack is
    // empty.
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuCtxPopCurrent(nullptr));
}

TEST_F(Cuda, HostMemoryIsTrackedAndWrongFreesAreRefused) {
    ScopedContext scope;
    void *p = nullptr, *q = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(&p, 1000));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(&q, 24));
    std::memset(p, 0x5a, 1000);  // really writable memory
    SoftgpuAccounts now = accounts();
    EXPECT_EQ(before.hostAllocations + 2, now.hostAllocations);
    // 1000 + 24 = 1024: the account adds up the sizes asked for, without rounding them up.
    EXPECT_EQ(before.hostBytes + 1024, now.hostBytes);
    int onStack = 0;
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemFreeHost(&onStack));
    // Only the exact start address of an allocation can be freed; a pointer into its middle is
    // refused, like one the driver never gave out.
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemFreeHost(static_cast<char *>(p) + 1));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemFreeHost(nullptr));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(p));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemFreeHost(p));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemAllocHost(&p, 0));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemAllocHost(nullptr, 16));
    // Of the two buffers only q is left. None of the refused frees and allocations moved the
    // count.
    EXPECT_EQ(before.hostAllocations + 1, accounts().hostAllocations);
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(q));
}

TEST_F(Cuda, HostMemoryNeedsAContextAndGoesWithIt) {
    void *p = nullptr;
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuMemAllocHost(&p, 64));
    CUcontext ctx = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(&p, 64));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(ctx));
    // The destroyed context took its buffer along: freeing it now is a wrong free.
    EXPECT_EQ(before.hostAllocations, accounts().hostAllocations);
    // p still holds the old address, but the driver no longer knows it.
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemFreeHost(p));
}

// Device memory to copy from, filled with a known pattern.
struct DeviceBytes {
    const Driver &d = driver();
    CUdeviceptr at = 0;
    std::vector<unsigned char> bytes;
    // Needs a current context, because it allocates device memory. It uses EXPECT since gtest's
    // ASSERT macros return from the function, which a constructor does not allow.
    explicit DeviceBytes(size_t n) : bytes(n) {
        // The bytes step by 7 and repeat only after 256, so a copy from a slightly wrong offset
        // does not match. Byte 96, for example, is 675 mod 256 = 163.
        for (size_t i = 0; i < n; ++i) bytes[i] = (unsigned char)(i * 7 + 3);
        EXPECT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&at, n));
        EXPECT_EQ(CUDA_SUCCESS, d.cuMemcpyHtoD(at, bytes.data(), n));
    }
    // The tests declare this object after their ScopedContext. Locals are destroyed in reverse
    // order, so the memory is freed before that scope goes.
    ~DeviceBytes() { EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(at)); }
};

TEST_F(Cuda, AsyncCopyCompletesAtSynchronize) {
    ScopedContext scope;
    DeviceBytes src(4096);
    unsigned char *host = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(reinterpret_cast<void **>(&host), 4096));
    // Cleared so that a 0 proves the copy has not run yet; the first byte it will bring is 163.
    std::memset(host, 0, 4096);
    // Starts at an offset and ends exactly at the end of the source: 96 + 4000 = 4096. The last 96
    // bytes of the host buffer stay out of the copy.
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoHAsync(host, src.at + 96, 4000, nullptr));
    EXPECT_EQ(1, accounts().pendingCopies);
    // Queued, not done: the buffer is read only after the synchronisation.
    EXPECT_EQ(0, host[0]);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxSynchronize());
    EXPECT_EQ(0, std::memcmp(host, src.bytes.data() + 96, 4000));
    // The first byte behind the copied range must still be the 0 set above.
    EXPECT_EQ(0, host[4000]);
    EXPECT_EQ(0, accounts().pendingCopies);
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(host));
}

TEST_F(Cuda, AsyncCopyChecksBothRanges) {
    ScopedContext scope;
    DeviceBytes src(1024);
    unsigned char *host = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(reinterpret_cast<void **>(&host), 512));
    // Ordinary stack memory, which did not come from cuMemAllocHost and so is no valid target for
    // a queued copy.
    unsigned char pageable[512];
    // Only the first row is a valid copy. The others break one rule each: 1000 + 100 runs past the
    // 1024 device bytes, 500 + 16 past the 512 host bytes, and 513 is one byte too many. A bad
    // stream gets its own code, an invalid handle.
    struct {
        const char *what;
        void *dst;
        CUdeviceptr src;
        size_t n;
        CUstream stream;
        CUresult want;
    } cases[] = {
        {"whole buffer", host, src.at, 512, nullptr, CUDA_SUCCESS},
        {"device range overrun", host, src.at + 1000, 100, nullptr, CUDA_ERROR_INVALID_VALUE},
        {"address before any range", host, src.at - 1, 16, nullptr, CUDA_ERROR_INVALID_VALUE},
        {"address 0", host, 0, 16, nullptr, CUDA_ERROR_INVALID_VALUE},
        {"host address as device address", host, (CUdeviceptr)(uintptr_t)host, 16, nullptr, CUDA_ERROR_INVALID_VALUE},
        {"host buffer too small", host, src.at, 513, nullptr, CUDA_ERROR_INVALID_VALUE},
        {"host buffer end overrun", host + 500, src.at, 16, nullptr, CUDA_ERROR_INVALID_VALUE},
        {"pageable host memory", pageable, src.at, 16, nullptr, CUDA_ERROR_INVALID_VALUE},
        {"a stream that does not exist", host, src.at, 16, reinterpret_cast<CUstream>(&pageable),
         CUDA_ERROR_INVALID_HANDLE},
    };
    for (auto &c : cases) EXPECT_EQ(c.want, d.cuMemcpyDtoHAsync(c.dst, c.src, c.n, c.stream)) << c.what;
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxSynchronize());
    // Compares the whole buffer, so it also shows that none of the refused copies wrote over the
    // result of the first row.
    EXPECT_EQ(0, std::memcmp(host, src.bytes.data(), 512));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(host));
}

TEST_F(Cuda, AsyncCopyNeedsACurrentContextAndReleasesCompleteIt) {
    CUcontext ctx = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
    unsigned char pattern[64];
    // The values run from 200 down to 137. None is 0, so they cannot be mistaken for the cleared
    // host buffer.
    for (int i = 0; i < 64; ++i) pattern[i] = (unsigned char)(200 - i);
    CUdeviceptr dev = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&dev, 64));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyHtoD(dev, pattern, 64));
    unsigned char *host = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(reinterpret_cast<void **>(&host), 64));
    std::memset(host, 0, 64);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    // Both addresses are valid and the context is still alive; being current to no thread is
    // enough for the copy to be refused.
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuMemcpyDtoHAsync(host, dev, 64, nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(ctx));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoHAsync(host, dev, 64, nullptr));
    EXPECT_EQ(1, accounts().pendingCopies);
    // Freeing the source first runs the copy that reads it, in stream order.
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemFree(dev));
    // No cuCtxSynchronize was called: the free itself completed the copy, so the data arrived
    // before its source went away.
    EXPECT_EQ(0, accounts().pendingCopies);
    EXPECT_EQ(0, std::memcmp(host, pattern, 64));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemFree(dev));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(host));
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(ctx));
}

TEST_F(Cuda, DeviceMemoryCountsAgainstTheBoard) {
    ScopedContext scope;
    size_t free0 = 0, total = 0, free1 = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemGetInfo(&free0, &total));
    CUdeviceptr a = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&a, 1 << 20));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemGetInfo(&free1, &total));
    // In a 32-bit process the free amount can be capped at SIZE_MAX, where taking 1 MiB off the
    // real figure need not show. The difference is compared only below that cap.
    if (free0 < SIZE_MAX) {
        EXPECT_EQ(free0 - (1 << 20), free1);
    }
    CUdeviceptr huge = 0;
    // The largest size that can be asked for must come back as an ordinary error, with nothing
    // left allocated for TearDown to find.
    EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, d.cuMemAlloc(&huge, SIZE_MAX));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(a));
}

}  // namespace
