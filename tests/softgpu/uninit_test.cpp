// Before cuInit the driver answers CUDA_ERROR_NOT_INITIALIZED: this program
// makes no call before its test, so the process is fresh.
#include <gtest/gtest.h>

#include "drv.h"

using namespace drvtest;

// Resolves six driver entry points by name and calls them in three stages: before cuInit, after a
// cuInit that is refused, and after one that succeeds. The order matters: initialisation lasts for
// the process, so each call that expects the refusal must come before init(0).
TEST(Uninitialised, EverythingButTheVersionWaitsForCuInit) {
    void *cuda = openLibrary(kCudaName);
    ASSERT_NE(nullptr, cuda);
    auto init = reinterpret_cast<PFN_cuInit>(symbol(cuda, "cuInit"));
    auto version = reinterpret_cast<PFN_cuDriverGetVersion>(symbol(cuda, "cuDriverGetVersion"));
    auto count = reinterpret_cast<PFN_cuDeviceGetCount>(symbol(cuda, "cuDeviceGetCount"));
    auto create = reinterpret_cast<PFN_cuCtxCreate>(symbol(cuda, "cuCtxCreate_v2"));
    auto pop = reinterpret_cast<PFN_cuCtxPopCurrent>(symbol(cuda, "cuCtxPopCurrent_v2"));
    auto alloc = reinterpret_cast<PFN_cuMemAllocHost>(symbol(cuda, "cuMemAllocHost_v2"));
    ASSERT_TRUE(init && version && count && create && pop && alloc);
    int v = 0, n = -1;
    CUcontext ctx = nullptr;
    void *p = nullptr;
    EXPECT_EQ(CUDA_SUCCESS, version(&v));
    EXPECT_EQ(CUDA_ERROR_NOT_INITIALIZED, count(&n));
    // The refused call must not write its output: n still holds the -1 it started with.
    EXPECT_EQ(-1, n);
    EXPECT_EQ(CUDA_ERROR_NOT_INITIALIZED, create(&ctx, 0, 0));
    EXPECT_EQ(CUDA_ERROR_NOT_INITIALIZED, pop(nullptr));
    EXPECT_EQ(CUDA_ERROR_NOT_INITIALIZED, alloc(&p, 16));
    // Non-zero flags are refused, and the count that follows shows that the failed cuInit left the
    // driver uninitialised.
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, init(2));
    EXPECT_EQ(CUDA_ERROR_NOT_INITIALIZED, count(&n));
    ASSERT_EQ(CUDA_SUCCESS, init(0));
    EXPECT_EQ(CUDA_SUCCESS, count(&n));
    EXPECT_EQ(1, n);
}
