// NVCUVID context locks: exclusion between threads, recursion on one thread,
// the context they make current, and wrong use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drv.h"

using namespace drvtest;

namespace {

// Runs the driver's context locks through normal, nested and wrong use, checking result codes and
// the driver's own counts of locks and held locks. SetUp gives each test a new context and one
// lock on it, with no context current on the test thread. TearDown destroys the lock before its
// context and then expects both counts to be zero, so a test that leaves a lock behind or held
// fails there even if its body passed.
class Locks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ok()) << "unbound: " << missing();
        ASSERT_EQ(0, driver().sg.configure(nullptr));
        ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
        // Creating the context also made it current. Popping it lets a later test show that
        // locking is what makes it current.
        ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLockCreate(&lock, ctx));
    }
    void TearDown() override {
        // The lock is still null when SetUp stopped early, since TearDown runs even then.
        if (lock) {
            EXPECT_EQ(CUDA_SUCCESS, d.cuvidCtxLockDestroy(lock));
        }
        EXPECT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(ctx));
        EXPECT_EQ(0, accounts().locks);
        EXPECT_EQ(0, accounts().locksHeld);
    }
    const Driver &d = driver();
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
};

TEST_F(Locks, ExcludeOtherThreads) {
    // Each thread enters the section many times; the section checks that it
    // is alone in it and bumps a plain counter, which only exclusion keeps exact.
    const int kThreads = 4, kRounds = 2000;
    std::atomic<int> inside{0}, overlaps{0};
    long long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                d.cuvidCtxLock(lock, 0);
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is already inside.
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                // Read, yield and write are kept apart to widen the window for a lost update:
                // without exclusion two threads could both read 7 and both write 8. With it the
                // total is 4 * 2000 = 8000.
                long long v = counter;
                std::this_thread::yield();
                counter = v + 1;
                // This must come before the unlock, or the next holder could still find 1 here and
                // count a false overlap.
                inside.fetch_sub(1);
                d.cuvidCtxUnlock(lock, 0);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ((long long)kThreads * kRounds, counter);
}

TEST_F(Locks, RecursOnOneThreadAndMakeTheContextCurrent) {
    CUcontext top = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLock(lock, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxGetCurrent(&top));
    EXPECT_EQ(ctx, top);
    // The count is of held locks, not of nesting depth, so it stays 1 after this second lock and
    // drops to 0 only with the second unlock.
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLock(lock, 0));
    EXPECT_EQ(1, accounts().locksHeld);
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxUnlock(lock, 0));
    EXPECT_EQ(1, accounts().locksHeld);  // still held once
    // Starts as success so that the check below passes only if the thread really stored the error.
    CUresult otherUnlock = CUDA_SUCCESS;
    std::thread other([&] { otherUnlock = d.cuvidCtxUnlock(lock, 0); });
    other.join();
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, otherUnlock);  // only the holder unlocks
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidCtxLockDestroy(lock));  // held: stays
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxUnlock(lock, 0));
    EXPECT_EQ(0, accounts().locksHeld);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxGetCurrent(&top));
    EXPECT_EQ(nullptr, top);
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidCtxUnlock(lock, 0));
}

TEST_F(Locks, WrongUseGetsCodes) {
    CUvideoctxlock other = nullptr;
    CUvideoctxlock forged = reinterpret_cast<CUvideoctxlock>(ctx);  // a context is no lock
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidCtxLockCreate(nullptr, ctx));
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuvidCtxLockCreate(&other, nullptr));
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidCtxLock(forged, 0));
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidCtxLockDestroy(forged));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidCtxLock(lock, 1));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLockCreate(&other, ctx));
    // The fixture's lock and this one; the refused creations above added nothing.
    EXPECT_EQ(2, accounts().locks);
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLockDestroy(other));
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidCtxLockDestroy(other));
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidCtxLock(other, 0));
}

TEST_F(Locks, RefuseWhenTheirContextIsGone) {
    CUcontext c2 = nullptr;
    CUvideoctxlock l2 = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&c2, 0, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLockCreate(&l2, c2));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(c2));
    // The lock outlives its context: the handle is still recognised, so the code is invalid
    // context rather than invalid handle, and the lock can still be destroyed.
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuvidCtxLock(l2, 0));
    EXPECT_EQ(0, accounts().locksHeld);
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidCtxLockDestroy(l2));
}

}  // namespace
