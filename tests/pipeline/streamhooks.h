// What the stream suites of one program share: a stream initialised for a
// fixture, and a hook at the stream's meeting points for one test.
#ifndef TESTS_PIPELINE_STREAMHOOKS_H
#define TESTS_PIPELINE_STREAMHOOKS_H

#include "videostream.h"

#include "hoststream.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace streamhooks {

inline std::unique_ptr<VideoStream> initialised(const hoststream::Stream &s) {
    std::unique_ptr<VideoStream> v(new VideoStream);
    DecoderInitParams params;
    hoststream::fillInitParams(s, &params);
    testing::internal::CaptureStdout();
    int r = v->init(&params);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, r);
    return v;
}

inline std::function<void(VideoStream *, VideoStream::TestPoint)> &hook() {
    static std::function<void(VideoStream *, VideoStream::TestPoint)> h;
    return h;
}
inline void callHook(VideoStream *v, VideoStream::TestPoint p) { hook()(v, p); }

// Installs a hook at the stream's meeting points for one test. The streams
// it sees must be gone before it is.
struct HookScope {
    explicit HookScope(std::function<void(VideoStream *, VideoStream::TestPoint)> h) {
        hook() = std::move(h);
        VideoStream::setTestHook(callHook);
    }
    ~HookScope() {
        VideoStream::setTestHook(nullptr);
        hook() = nullptr;
    }
};

}  // namespace streamhooks

#endif
