/*
 * Runs a stream through apiCudaVideoDecode and passes each call's result to the caller's hooks.
 * drive makes the packet calls in order, then the end-of-stream calls, and sends both through
 * bounded, which runs the call on a worker thread and waits for a flag under a mutex. If the flag
 * is not set in time the process exits, so code after bounded can rely on the call having
 * returned.
 */
#include "drive.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace hoststream {

void bounded(const char *what, double seconds, const std::function<void()> &fn) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    // fn is captured by reference, which holds because bounded returns only after the join.
    std::thread worker([shared, &fn] {
        fn();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->finished = true;
        shared->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return shared->finished; })) {
        fprintf(stderr, "HANG: %s did not return within %.0f s\n", what, seconds);
        fflush(stderr);
        // _Exit skips destructors and atexit handlers, which could block on the call that is still
        // running.
        _Exit(3);
    }
    lock.unlock();
    worker.join();
}

Driven drive(DecoderHandle h, const Stream &s, const DriveHooks &hooks, int maxEndCalls) {
    Driven run;
    DecoderOutputFrame out;
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
        if (hooks.beforePacket) hooks.beforePacket(i);
        // The call gets a copy, so the const stream keeps its bytes whatever is done to the
        // packet.
        Bytes packet = s.accessUnits[i];
        memset(&out, 0xcd, sizeof out);
        int result = 0;
        bounded("apiCudaVideoDecode", kPromptly,
                [&] { result = apiCudaVideoDecode(h, packet.data(), (int32_t)packet.size(), &out); });
        if (hooks.afterCall) hooks.afterCall(result, out, false);
    }
    // As a host drains: until the end, or until a call says that there is
    // nothing more to come.
    while (run.endCalls < maxEndCalls) {
        memset(&out, 0, sizeof out);
        int result = 0;
        bounded("apiCudaVideoDecode (end of stream)", kPromptly,
                [&] { result = apiCudaVideoDecode(h, nullptr, 0, &out); });
        // Counted before the result is looked at, so a refused call is included.
        ++run.endCalls;
        if (hooks.afterCall) hooks.afterCall(result, out, true);
        if (result != 1) break;
        if (out.endOfStream) {
            run.endOfStream = true;
            break;
        }
    }
    return run;
}

}  // namespace hoststream
