// NVCUVID context locks: a mutex that a thread may take more than once, tied
// to a context that it makes current while held. The decoders take the lock
// they were created with around their device work, so a client that holds it
// (Quillon, over its packet list) really keeps the decoder out.
#include <condition_variable>
#include <thread>

#include "cuda/dispatch.h"
#include "cuda/internal.h"

namespace sg {

namespace {

struct Lock {
    CUcontext ctx = nullptr;
    std::mutex mutex;
    std::condition_variable freed;
    std::thread::id owner;  // default id: nobody
    int depth = 0;
    bool dead = false;      // destroyed; waiters give up
};

Registry<Lock> g_locks(kLockHandle);

std::shared_ptr<Lock> findLock(CUvideoctxlock handle) { return g_locks.find(reinterpret_cast<uintptr_t>(handle)); }

}  // namespace

bool lockValid(CUvideoctxlock handle, CUcontext *ctx) {
    auto l = findLock(handle);
    if (!l) return false;
    if (ctx) *ctx = l->ctx;
    return true;
}

// Takes the lock (waiting for another holder) and makes its context current
// when it is alive; *pushed tells whether it was pushed.
CUresult ctxLockAcquire(CUvideoctxlock handle, bool *pushed) {
    *pushed = false;
    auto l = findLock(handle);
    if (!l) return CUDA_ERROR_INVALID_HANDLE;
    if (!findContext(l->ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    std::unique_lock<std::mutex> guard(l->mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (l->owner != self) {
        counters().waiting.fetch_add(1);
        l->freed.wait(guard, [&] { return l->dead || l->depth == 0; });
        counters().waiting.fetch_sub(1);
        if (l->dead) return CUDA_ERROR_INVALID_HANDLE;
        l->owner = self;
        counters().locksHeld.fetch_add(1);
    }
    ++l->depth;
    guard.unlock();
    pushCurrent(l->ctx);
    *pushed = true;
    return CUDA_SUCCESS;
}

void ctxLockRelease(CUvideoctxlock handle, bool pushed) {
    auto l = findLock(handle);
    if (!l) return;
    if (pushed) popCurrentIf(l->ctx);
    std::lock_guard<std::mutex> guard(l->mutex);
    if (l->owner != std::this_thread::get_id() || l->depth == 0) return;
    if (--l->depth == 0) {
        l->owner = std::thread::id();
        counters().locksHeld.fetch_sub(1);
        l->freed.notify_one();
    }
}

}  // namespace sg

using namespace sg;

extern "C" {

CUresult CUDAAPI cuvidCtxLockCreate(CUvideoctxlock *pLock, CUcontext ctx) {
    SG_ENTER(cuvidCtxLockCreate);
    if (!pLock) return CUDA_ERROR_INVALID_VALUE;
    if (!ctx || !findContext(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    auto l = std::make_shared<Lock>();
    l->ctx = ctx;
    *pLock = reinterpret_cast<CUvideoctxlock>(g_locks.add(l));
    counters().locks.fetch_add(1);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuvidCtxLockDestroy(CUvideoctxlock lck) {
    SG_ENTER(cuvidCtxLockDestroy);
    auto l = findLock(lck);
    if (!l) return CUDA_ERROR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> guard(l->mutex);
        // A held lock stays: its holder would otherwise unlock nothing, and
        // its waiters would wait on nothing.
        if (l->dead) return CUDA_ERROR_INVALID_HANDLE;
        if (l->depth > 0) return CUDA_ERROR_INVALID_VALUE;
        l->dead = true;
        l->freed.notify_all();
    }
    g_locks.remove(reinterpret_cast<uintptr_t>(lck));
    counters().locks.fetch_sub(1);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuvidCtxLock(CUvideoctxlock lck, unsigned int flags) {
    SG_ENTER(cuvidCtxLock);
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    bool pushed;
    return ctxLockAcquire(lck, &pushed);
}

// An unlock is a mutex release followed by the context's pop, and only the pop
// can fail: an injected failure here releases the lock all the same and then
// reports the fault. A client that retries a "failed" unlock therefore makes
// a second unlock without holding the lock, which shows in the counts.
CUresult CUDAAPI cuvidCtxUnlock(CUvideoctxlock lck, unsigned int flags) {
    CUresult fault = CUDA_SUCCESS;
    const bool failing = ::sg::enter(::sg::kEp_cuvidCtxUnlock, &fault);
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    auto l = findLock(lck);
    if (!l) return CUDA_ERROR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> guard(l->mutex);
        if (l->owner != std::this_thread::get_id() || l->depth == 0) return CUDA_ERROR_INVALID_VALUE;
    }
    ctxLockRelease(lck, true);
    return failing ? fault : CUDA_SUCCESS;
}

}  // extern "C"
