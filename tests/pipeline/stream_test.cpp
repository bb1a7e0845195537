// A stream on the software driver, seen from inside: its set-up messages, the
// records it delivers, its decoding thread and what it leaves behind.
#include "videostream.h"

#include "cudaloader.h"
#include "cuvidloader.h"

#include "driver.h"
#include "failing_new.h"
#include "fixtures.h"
#include "framequeue.h"
#include "hoststream.h"
#include "streamhooks.h"
#include "backends/pattern.h"
#include "cuda/softgpu.h"
#include "videodecoder.h"
#include "videoparser.h"

#include "latch.h"
#include "nalwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using testdriver::accounts;
using testdriver::expectNothingLeft;
using testdriver::softgpu;

long long mapCalls() {
    return softgpu().calls("cuvidMapVideoFrame") + softgpu().calls("cuvidMapVideoFrame64");
}

// Restores the driver's configuration and faults when a test ends.
struct DriverScope {
    explicit DriverScope(const char *json = nullptr) {
        EXPECT_EQ(0, softgpu().configure(json));
        softgpu().reset_faults();
    }
    ~DriverScope() {
        softgpu().reset_faults();
        softgpu().configure(nullptr);
        VideoStream::setAllocatorForTesting(nullptr);
    }
};

// The first fixture that satisfies want, by ascending picture size.
std::string fixtureWhere(bool (*want)(const hoststream::Stream &)) {
    std::string best;
    long long bestSize = -1;
    for (const std::string &n : fixtures::list()) {
        const hoststream::Stream &s = hoststream::fixture(n);
        long long size = (long long)s.width * s.height;
        if (want(s) && (bestSize < 0 || size < bestSize)) {
            best = n;
            bestSize = size;
        }
    }
    return best;
}

const int kCudaSetupCode = VideoStream::kCudaSetupFailed;

bool progressive(const hoststream::Stream &s) { return s.frameMbsOnly; }
bool interlaced(const hoststream::Stream &s) { return !s.frameMbsOnly; }
bool fullHd(const hoststream::Stream &s) { return s.width == 1920 && s.height == 1080; }

using streamhooks::initialised;

// Every picture of the stream through decode, the end included.
std::vector<DecoderOutputFrame> decodeAll(VideoStream &v, const hoststream::Stream &s) {
    std::vector<DecoderOutputFrame> got;
    DecoderOutputFrame out;
    for (const hoststream::Bytes &au : s.accessUnits) {
        memset(&out, 0, sizeof out);
        EXPECT_EQ(1, v.decode(au.data(), (int)au.size(), &out));
        if (out.data) got.push_back(out);
    }
    for (size_t i = 0; i < s.accessUnits.size() * 2 + 4; ++i) {
        memset(&out, 0, sizeof out);
        EXPECT_EQ(1, v.decode(nullptr, 0, &out));
        if (out.endOfStream) break;
        if (out.data) got.push_back(out);
    }
    EXPECT_EQ(1, out.endOfStream);
    return got;
}


using streamhooks::HookScope;

// Waits until the decoding thread has parsed every packet queued so far,
// taking the pictures it shows meanwhile straight from the frame queue (and
// giving their surfaces back, or the decoder would wait for them). Returns
// how many it took.
int takeUntilParsed(VideoStream &v) {
    FrameQueue *queue = v.frameQueueForTesting();
    int taken = 0;
    for (;;) {
        queue->waitUntil([&] { return !queue->isEmpty() || v.parsedSequence() >= v.packetCount() || v.threadEnded(); });
        CUVIDPARSERDISPINFO info;
        while (queue->dequeue(&info)) {
            queue->releasePicture(info);
            ++taken;
        }
        if (v.parsedSequence() >= v.packetCount() || v.threadEnded()) return taken;
    }
}

TEST(Stream, SetUpNamesTheDevicesItUses) {
    // Device 0 is the fastest; device 1, the last in WDDM mode, is the one
    // whose name and SM version the set-up prints, next to the number 0.
    DriverScope driver(
        "{\"devices\":[{\"name\":\"Fast One\",\"major\":3,\"minor\":5,\"multiprocessors\":15,\"clock_khz\":875000,"
        "\"total_mem\":2147483648},{\"name\":\"Slow Two\",\"major\":3,\"minor\":0,\"multiprocessors\":2,"
        "\"clock_khz\":500000,\"total_mem\":1073741824}]}");
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    SoftgpuAccounts before = accounts();
    {
        VideoStream v;
        DecoderInitParams params;
        hoststream::fillInitParams(s, &params);
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, v.init(&params));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find("> Using CUDA/GL Device [0]: Fast One\n")) << out;
        EXPECT_NE(std::string::npos, out.find("> Using GPU Device 0: Slow Two has SM 3.0 compute capability\n")) << out;
        EXPECT_NE(std::string::npos, out.find("  Total amount of global memory:     2048.0000 MB\n")) << out;
        EXPECT_NE(std::string::npos, out.find("> VideoDecoder::cudaVideoCreateFlags = <4>Use CUVID decoder\n\n")) << out;
        EXPECT_EQ(1, v.deviceId());
        EXPECT_NE(nullptr, v.context());
        // The set-up leaves no context current on the host's thread.
        EXPECT_NE(CUDA_SUCCESS, drv::cuCtxPopCurrent(nullptr));

        const CUVIDEOFORMAT &f = v.videoFormat();
        EXPECT_EQ(cudaVideoCodec_H264, f.codec);
        EXPECT_EQ(25u, f.frame_rate.numerator);
        EXPECT_EQ(1u, f.frame_rate.denominator);
        EXPECT_EQ((unsigned)s.width, f.coded_width);
        EXPECT_EQ(s.height, f.display_area.bottom);
        EXPECT_EQ(16, f.display_aspect_ratio.x);
        EXPECT_EQ(9, f.display_aspect_ratio.y);
        EXPECT_EQ(5, f.video_signal_description.video_format);
        EXPECT_EQ(4, v.createFlags());
    }
    expectNothingLeft(before);
}

TEST(Stream, SequenceHeaderLengthOutsideTheRecordIsRefused) {
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    SoftgpuAccounts before = accounts();
    struct {
        int length, init;
    } cases[] = {{2000, VideoStream::kBadSequenceHeaderLength},   {1025, VideoStream::kBadSequenceHeaderLength},
                 {INT32_MAX, VideoStream::kBadSequenceHeaderLength}, {-1, VideoStream::kBadSequenceHeaderLength},
                 {-5, VideoStream::kBadSequenceHeaderLength},       {INT32_MIN, VideoStream::kBadSequenceHeaderLength},
                 {1024, 1},                                         {0, 1}};
    for (auto &c : cases) {
        DecoderInitParams params;
        hoststream::fillInitParams(hoststream::fixture(name), &params);
        for (int i = 0; i < 1024; ++i) params.sequenceHeader[i] = (unsigned char)(i * 7);
        params.sequenceHeaderLength = c.length;
        {
            VideoStream v;
            testing::internal::CaptureStdout();
            EXPECT_EQ(c.init, v.init(&params)) << c.length;
            testing::internal::GetCapturedStdout();
            if (c.init == 1) {
                EXPECT_EQ(c.length, v.sequenceHeaderLength());
                EXPECT_EQ(0, memcmp(params.sequenceHeader, v.sequenceHeader(), (size_t)c.length));
            }
        }
        // A refusal comes before anything is made.
        expectNothingLeft(before);
    }
}

TEST(Stream, FullHdRecordHasThePitchOfTheSurface) {
    DriverScope driver;
    const std::string name = fixtureWhere(fullHd);
    if (name.empty()) GTEST_SKIP() << "no 1920x1080 fixture";
    const hoststream::Stream &s = hoststream::fixture(name);
    std::unique_ptr<VideoStream> v = initialised(s);
    std::vector<DecoderOutputFrame> got = decodeAll(*v, s);
    ASSERT_FALSE(got.empty());
    for (const DecoderOutputFrame &o : got) {
        EXPECT_EQ(1920, o.width);
        EXPECT_EQ(1080, o.height);
        EXPECT_EQ(2048, o.pitch);
        EXPECT_EQ(3317760, o.dataSize);
    }
}

TEST(Stream, InterlacedPicturesAreCopiedInTwoPasses) {
    DriverScope driver;
    struct {
        bool (*want)(const hoststream::Stream &);
        int passes;
    } cases[] = {{progressive, 1}, {interlaced, 2}};
    for (auto &c : cases) {
        const std::string name = fixtureWhere(c.want);
        if (name.empty()) continue;
        SCOPED_TRACE(name);
        const hoststream::Stream &s = hoststream::fixture(name);
        std::unique_ptr<VideoStream> v = initialised(s);
        long long maps = mapCalls();
        testing::internal::CaptureStdout();
        std::vector<DecoderOutputFrame> got = decodeAll(*v, s);
        std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ((long long)got.size() * c.passes, mapCalls() - maps);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ((int)(i + 1) * c.passes, got[i].frameCount);

        // The count line at every tenth pass, and nowhere else.
        std::string expected;
        for (int n = 10; n <= (int)got.size() * c.passes; n += 10)
            expected += "g_DecodeFrameCount = " + std::to_string(n) + " \n";
        std::string lines;
        for (size_t at = printed.find("g_DecodeFrameCount"); at != std::string::npos;
             at = printed.find("g_DecodeFrameCount", at + 1))
            lines += printed.substr(at, printed.find('\n', at) - at + 1);
        EXPECT_EQ(expected, lines);
    }
}

TEST(Stream, DeliveredPictureKeepsItsBytesUntilTheNextCall) {
    // The decoding thread goes on decoding while the host reads a picture:
    // nothing it does, and nothing the driver does for this handle, may
    // touch the buffer that the record points to before the next call.
    DriverScope driver;
    // Three rounds of four packets ahead, each round waiting for two more
    // pictures shown before the end: the stream must be long enough for that.
    const std::string name = fixtureWhere([](const hoststream::Stream &c) {
        return progressive(c) && c.accessUnits.size() >= 24;
    });
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    const size_t kAhead = 4;
    ASSERT_GE(s.accessUnits.size(), 4 * kAhead);
    SoftgpuAccounts before = accounts();
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        FrameQueue *queue = v->frameQueueForTesting();
        ASSERT_NE(nullptr, queue);
        auto queueUpTo = [&](size_t *next, size_t end) {
            for (; *next < end && *next < s.accessUnits.size(); ++*next)
                ASSERT_EQ(1, v->queuePacket(s.accessUnits[*next].data(), (int)s.accessUnits[*next].size()));
        };
        // Waits until the driver has displayed `count` more pictures.
        auto displayed = [&](long long from, long long count) {
            for (int i = 0; i < 5000 && accounts().picturesDisplayed < from + count; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return accounts().picturesDisplayed >= from + count;
        };
        size_t next = 0;
        queueUpTo(&next, 2 * kAhead);
        ASSERT_TRUE(displayed(before.picturesDisplayed, 1));
        int checked = 0;
        DecoderOutputFrame out;
        while (checked < 3 && next < s.accessUnits.size()) {
            memset(&out, 0, sizeof out);
            ASSERT_EQ(1, v->decode(s.accessUnits[next].data(), (int)s.accessUnits[next].size(), &out));
            ++next;
            ASSERT_NE(nullptr, out.data) << "a picture was queued";
            ASSERT_GT(out.dataSize, 0);
            const std::vector<unsigned char> seen(out.data, out.data + out.dataSize);
            const long long shown = accounts().picturesDisplayed;
            queueUpTo(&next, next + kAhead);
            ASSERT_TRUE(displayed(shown, 2)) << "the decoding thread went on";
            EXPECT_EQ(0, memcmp(seen.data(), out.data, seen.size())) << "picture " << out.frameCount;
            ++checked;
        }
        EXPECT_EQ(3, checked);
    }
    expectNothingLeft(before);
}

TEST(Stream, FailedSecondFieldLeavesAPictureOnlyWhenItsBytesAreIntact) {
    // A field pair is copied in two passes into one buffer. When the second
    // pass fails at its mapping, the buffer still holds the first pass and
    // the record describes it; when its copy fails, the buffer may hold
    // part of the second pass, so no picture is reported. The pattern
    // backend's pictures can be predicted: the first pass is the first
    // picture's first field in display order, line-doubled (Quillon's
    // decoders deinterlace), the second its other field.
    DriverScope driver("{\"backend\":\"pattern\"}");
    const std::string name = fixtureWhere(interlaced);
    if (name.empty()) GTEST_SKIP() << "no interlaced fixture";
    const hoststream::Stream &s = hoststream::fixture(name);
    const std::vector<int> order = fixtures::displayOrder(name);
    const std::string fields = fixtures::fieldOrder(name);
    ASSERT_FALSE(order.empty());
    ASSERT_FALSE(fields.empty());
    ASSERT_LT(order[0], (int)s.seeds.size());
    const int firstField = fields[0] == 't' ? 0 : 1;

    // The first picture of a clean run: its size, and that the record is its
    // second field.
    std::vector<unsigned char> first;
    int firstSize = 0, pictures = 0;
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        auto take = [&]() {
            if (!out.data) return;
            if (++pictures > 1) return;
            EXPECT_EQ(2, out.frameCount);
            firstSize = out.dataSize;
            // The first field, as the first pass maps it; the second pass
            // took the other field's rows.
            first.assign(out.data, out.data + out.dataSize);
            std::vector<unsigned char> second = first;
            for (int pass = 0; pass < 2; ++pass) {
                std::vector<unsigned char> &into = pass == 0 ? first : second;
                const int field = pass == 0 ? firstField : 1 - firstField;
                for (int plane = 0; plane < 2; ++plane) {
                    const int rows = plane == 0 ? out.height : out.height / 2;
                    unsigned char *base = into.data() + (plane == 0 ? 0 : (size_t)out.pitch * out.height);
                    for (int y = 0; y < rows; ++y)
                        for (int x = 0; x < out.width; ++x)
                            base[(size_t)y * out.pitch + x] = softgpu_pattern_byte(
                                s.seeds[(size_t)order[0]], plane, (unsigned)x, (unsigned)((y & ~1) | field));
                }
            }
            EXPECT_EQ(0, memcmp(second.data(), out.data, second.size())) << "the second pass";
        };
        for (const hoststream::Bytes &au : s.accessUnits) {
            ASSERT_EQ(1, v->decode(au.data(), (int)au.size(), &out));
            take();
        }
        for (int i = 0; i < (int)s.accessUnits.size() * 2 + 4 && !out.endOfStream; ++i) {
            ASSERT_EQ(1, v->decode(nullptr, 0, &out));
            take();
        }
        ASSERT_EQ(1, out.endOfStream);
        ASSERT_GE(pictures, 2);
    }

    const std::string map = sizeof(void *) == 8 ? "cuvidMapVideoFrame64" : "cuvidMapVideoFrame";
    struct {
        std::string entry;
        int code;
        bool keepsFirstField;
    } cases[] = {
        {map, CUDA_ERROR_INVALID_VALUE, true},
        {"cuMemcpyDtoHAsync_v2", CUDA_ERROR_LAUNCH_FAILED, false},
        {"cuStreamSynchronize", CUDA_ERROR_LAUNCH_FAILED, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.entry);
        SoftgpuAccounts before = accounts();
        {
            std::unique_ptr<VideoStream> v = initialised(s);
            const long long base = softgpu().calls(c.entry.c_str());
            // The first pass of the first picture passes, its second fails.
            ASSERT_EQ(0, softgpu().set_fault(c.entry.c_str(), c.code, 1, 1));
            DecoderOutputFrame out;
            memset(&out, 0, sizeof out);
            size_t next = 0;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            while (softgpu().calls(c.entry.c_str()) - base < 2) {
                // A stale record would pass for the failed delivery's.
                memset(&out, 0x5a, sizeof out);
                out.endOfStream = 0;
                if (next < s.accessUnits.size()) {
                    ASSERT_EQ(1, v->decode(s.accessUnits[next].data(), (int)s.accessUnits[next].size(), &out));
                    ++next;
                } else {
                    ASSERT_EQ(1, v->decode(nullptr, 0, &out));
                    ASSERT_EQ(0, out.endOfStream);
                }
            }
            testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
            if (c.keepsFirstField) {
                ASSERT_NE(nullptr, out.data);
                EXPECT_EQ(1, out.frameCount);
                ASSERT_EQ(firstSize, out.dataSize);
                EXPECT_EQ(0, memcmp(first.data(), out.data, first.size()));
            } else {
                EXPECT_EQ(nullptr, out.data);
                EXPECT_EQ(0, out.frameCount);
                EXPECT_EQ(0, out.dataSize);
            }

            // The surface went back: the rest of the stream comes out, and the
            // count goes on from what the host was given: the first field
            // when it kept it, nothing when it did not.
            int later = 0, firstLaterCount = 0;
            auto count = [&] {
                if (!out.data) return;
                if (++later == 1) firstLaterCount = out.frameCount;
            };
            for (; next < s.accessUnits.size(); ++next) {
                ASSERT_EQ(1, v->decode(s.accessUnits[next].data(), (int)s.accessUnits[next].size(), &out));
                count();
            }
            for (int i = 0; i < (int)s.accessUnits.size() * 2 + 4; ++i) {
                ASSERT_EQ(1, v->decode(nullptr, 0, &out));
                if (out.endOfStream) break;
                count();
            }
            EXPECT_EQ(1, out.endOfStream);
            EXPECT_EQ(pictures - 1, later);
            EXPECT_EQ(c.keepsFirstField ? 3 : 2, firstLaterCount);
        }
        expectNothingLeft(before);
    }
}

TEST(Stream, EndOfStreamAloneEndsTheThread) {
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    std::unique_ptr<VideoStream> v = initialised(hoststream::fixture(name));
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    EXPECT_EQ(1, v->decode(nullptr, 0, &out));
    EXPECT_EQ(1, out.endOfStream);
    EXPECT_EQ(nullptr, out.data);
    EXPECT_EQ(0, v->packetCount());
    EXPECT_TRUE(v->threadEnded());
    EXPECT_EQ(1, v->threadExitCode());
}

TEST(Stream, FailedParseCallStopsTheStreamAndSaysSoOnceItsPicturesAreOut) {
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    ASSERT_GE(s.accessUnits.size(), 6u);
    SoftgpuAccounts before = accounts();
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        long long parses = softgpu().calls("cuvidParseVideoData");
        long long decodedBefore = accounts().picturesDecoded;
        ASSERT_EQ(0, softgpu().set_fault("cuvidParseVideoData", CUDA_ERROR_INVALID_VALUE, 3, 1));
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(1, v->queuePacket(s.accessUnits[i].data(), (int)s.accessUnits[i].size()));
        v->frameQueueForTesting()->waitUntil([&] { return v->threadEnded(); });
        EXPECT_EQ(VideoStream::kParseFailed, v->threadExitCode());
        // Three parse calls passed, the fourth failed; the only one after it
        // is the flush that gives up the pictures the parser still held.
        EXPECT_EQ(5, softgpu().calls("cuvidParseVideoData") - parses);
        const long long decoded = accounts().picturesDecoded - decodedBefore;
        EXPECT_GE(decoded, 3);

        // Nobody parses a packet any more: it is refused, and the record is
        // left as it was.
        DecoderOutputFrame out;
        memset(&out, 0x5a, sizeof out);
        const hoststream::Bytes &next = s.accessUnits[4];
        EXPECT_EQ(QUILLON_E_DECODING_STOPPED, v->decode(next.data(), (int)next.size(), &out));
        EXPECT_EQ(4, v->packetCount());
        // Every picture decoded before the failure still comes out, then the
        // failure on every call; never the end, since the stream was cut short.
        int pictures = 0;
        int result = 1;
        for (int i = 0; i < 8 && result == 1; ++i) {
            memset(&out, 0, sizeof out);
            result = v->decode(nullptr, 0, &out);
            if (result == 1) {
                EXPECT_NE(nullptr, out.data) << "call " << i << " brought neither a picture nor the stop";
                ++pictures;
            }
            EXPECT_EQ(0, out.endOfStream);
        }
        EXPECT_EQ(decoded, pictures);
        EXPECT_EQ(QUILLON_E_DECODING_STOPPED, result);
        EXPECT_EQ(nullptr, out.data);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(QUILLON_E_DECODING_STOPPED, v->decode(nullptr, 0, &out));
            EXPECT_EQ(0, out.endOfStream);
        }
    }
    softgpu().reset_faults();
    expectNothingLeft(before);
}

TEST(Stream, PicturesQueuedJustBeforeTheEndAreDelivered) {
    // The decoding thread queues the last picture (from the parser's flush)
    // and ends while the host's thread stands at a point of its end check:
    // behind a dequeue that found nothing, before it reads the end flags
    // (which then say "ended"); or between its reading of "decoding ended"
    // and of "queue empty". That picture must come out before the end.
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    for (VideoStream::TestPoint at : {VideoStream::kAfterEmptyDequeue, VideoStream::kEndCheck}) {
        SCOPED_TRACE(at == VideoStream::kEndCheck ? "between the two reads" : "behind an empty dequeue");
        Latch flushMayGo;
        bool endMarked = false, held = false;  // the host's thread only
        HookScope hook([&](VideoStream *v, VideoStream::TestPoint p) {
            if (p == VideoStream::kBeforeEndOfStreamParse) flushMayGo.wait();
            if (p == at && endMarked && !held) {
                held = true;
                flushMayGo.set();
                v->frameQueueForTesting()->waitUntil([v] { return v->threadEnded(); });
            }
        });
        SoftgpuAccounts before = accounts();
        {
            std::unique_ptr<VideoStream> v = initialised(s);
            int pictures = 0;
            DecoderOutputFrame out;
            memset(&out, 0, sizeof out);
            for (const hoststream::Bytes &au : s.accessUnits) {
                ASSERT_EQ(1, v->decode(au.data(), (int)au.size(), &out));
                if (out.data) ++pictures;
            }
            // Everything parsed and taken: the parser holds its last picture
            // for the flush.
            pictures += takeUntilParsed(*v);
            endMarked = true;
            for (size_t i = 0; i < s.accessUnits.size() + 4 && !out.endOfStream; ++i) {
                ASSERT_EQ(1, v->decode(nullptr, 0, &out));
                if (out.data) {
                    ++pictures;
                    EXPECT_EQ(0, out.endOfStream) << "the end came with the last picture";
                }
            }
            EXPECT_TRUE(held) << "the host never stood at the point";
            EXPECT_EQ(1, out.endOfStream);
            EXPECT_EQ((int)s.accessUnits.size(), pictures);
        }
        expectNothingLeft(before);
    }
}

TEST(Stream, PacketAfterTheListIsClosedIsRefusedNotDropped) {
    // The decoding thread has seen the list empty after the end mark and is
    // about to flush the parser. A packet the host queues now would never be
    // parsed: it is refused, and the end still comes.
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    ASSERT_GE(s.accessUnits.size(), 2u);
    Latch atFlush, go;
    HookScope hook([&](VideoStream *, VideoStream::TestPoint p) {
        if (p == VideoStream::kBeforeEndOfStreamParse) {
            atFlush.set();
            go.wait();
        }
    });
    SoftgpuAccounts before = accounts();
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        long long parses = softgpu().calls("cuvidParseVideoData");
        ASSERT_EQ(1, v->queuePacket(s.accessUnits[0].data(), (int)s.accessUnits[0].size()));
        ASSERT_EQ(1, v->queuePacket(nullptr, 0));
        atFlush.wait();
        EXPECT_EQ(QUILLON_E_STREAM_ENDED, v->queuePacket(s.accessUnits[1].data(), (int)s.accessUnits[1].size()));
        EXPECT_EQ(1, v->packetCount());
        go.set();
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        int pictures = 0;
        for (int i = 0; i < 8 && !out.endOfStream; ++i) {
            ASSERT_EQ(1, v->decode(nullptr, 0, &out));
            if (out.data) ++pictures;
        }
        EXPECT_EQ(1, out.endOfStream);
        EXPECT_EQ(1, pictures);
        // The first packet, then the flush: nothing was left in the list.
        EXPECT_EQ(2, softgpu().calls("cuvidParseVideoData") - parses);
    }
    expectNothingLeft(before);
}

TEST(Stream, PacketQueuedWithTheEndMarkIsParsed) {
    // The decoding thread has found the list empty and not yet read the
    // end-of-stream flag when a packet and the end mark arrive together.
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    Latch idle, go;
    std::atomic<bool> first{true};
    HookScope hook([&](VideoStream *, VideoStream::TestPoint p) {
        if (p == VideoStream::kListFoundEmpty && first.exchange(false)) {
            idle.set();
            go.wait();
        }
    });
    SoftgpuAccounts before = accounts();
    {
        long long parses = softgpu().calls("cuvidParseVideoData");
        std::unique_ptr<VideoStream> v = initialised(s);
        idle.wait();
        ASSERT_EQ(1, v->queuePacket(s.accessUnits[0].data(), (int)s.accessUnits[0].size()));
        ASSERT_EQ(1, v->queuePacket(nullptr, 0));
        go.set();
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        int pictures = 0;
        for (int i = 0; i < 8 && !out.endOfStream; ++i) {
            ASSERT_EQ(1, v->decode(nullptr, 0, &out));
            if (out.data) ++pictures;
        }
        EXPECT_EQ(1, out.endOfStream);
        EXPECT_EQ(1, pictures) << "the first picture's packet was never parsed";
        // The packet, then the flush.
        EXPECT_EQ(2, softgpu().calls("cuvidParseVideoData") - parses);
    }
    expectNothingLeft(before);
}

TEST(Stream, ThePacketListStaysExclusiveWhenTheDriversLockFails) {
    // A failed context lock excludes nothing. Each time either thread has
    // taken the list, another thread must not be able to take it too, or the
    // host would link its node to one that the decoding thread is freeing.
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    std::mutex seenMutex;
    std::set<std::thread::id> threads;
    int entries = 0, shared = 0;
    HookScope hook([&](VideoStream *v, VideoStream::TestPoint p) {
        if (p != VideoStream::kPacketListHeld) return;
        bool takenToo = false;
        std::thread([&] { takenToo = v->packetListFreeForTesting(); }).join();
        std::lock_guard<std::mutex> lock(seenMutex);
        threads.insert(std::this_thread::get_id());
        ++entries;
        if (takenToo) ++shared;
    });
    SoftgpuAccounts before = accounts();
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        ASSERT_EQ(0, softgpu().set_fault("cuvidCtxLock", CUDA_ERROR_INVALID_CONTEXT, 0, -1));
        std::vector<DecoderOutputFrame> got = decodeAll(*v, s);
        EXPECT_EQ(s.accessUnits.size(), got.size());
        softgpu().reset_faults();
    }
    EXPECT_EQ(2u, threads.size()) << "the host's thread and the decoding thread both take the list";
    EXPECT_GE(entries, 2 * (int)s.accessUnits.size());
    EXPECT_EQ(0, shared) << "of " << entries << " times the list was taken";
    expectNothingLeft(before);
}

TEST(Stream, OncePicturesFlowACallWaitsForItsPacketToBeParsed) {
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    Latch hostWaits;
    std::atomic<bool> armed{false};
    std::atomic<int> waits{0};
    HookScope hook([&](VideoStream *, VideoStream::TestPoint p) {
        if (!armed.load()) return;
        // The packet is not parsed until the host has started to wait for it.
        if (p == VideoStream::kBeforeParse) hostWaits.wait();
        if (p == VideoStream::kBeforeWait) {
            ++waits;
            hostWaits.set();
        }
    });
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        // Before the first picture a call does not wait: queue packets until
        // the parser has shown one, then take it.
        size_t next = 0;
        while (!out.data && next + 1 < s.accessUnits.size()) {
            ASSERT_EQ(1, v->queuePacket(s.accessUnits[next].data(), (int)s.accessUnits[next].size()));
            ++next;
            FrameQueue *queue = v->frameQueueForTesting();
            queue->waitUntil([&] { return !queue->isEmpty() || v->parsedSequence() >= v->packetCount(); });
            ASSERT_EQ(1, v->decode(s.accessUnits[next].data(), (int)s.accessUnits[next].size(), &out));
            ++next;
        }
        ASSERT_NE(nullptr, out.data) << "no first picture";
        ASSERT_LT(next, s.accessUnits.size());
        // Nothing parsed is left waiting and nothing shown: the next call's
        // picture can only come from its own packet.
        takeUntilParsed(*v);
        armed = true;
        ASSERT_EQ(1, v->decode(s.accessUnits[next].data(), (int)s.accessUnits[next].size(), &out));
        hostWaits.set();  // a call that did not wait has left the thread held
        EXPECT_EQ(1, waits.load()) << "the call returned without waiting for the decoding thread";
        armed = false;
    }
}

TEST(Stream, PicturesThatBeginWithBlackAreDelivered) {
    // Full-range video: black is luma 0, and a dark top-left corner is a
    // picture like any other.
    DriverScope driver("{\"backend\":\"pattern\",\"pattern_black_rows\":2}");
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    const std::vector<int> order = fixtures::displayOrder(name);
    ASSERT_EQ(s.accessUnits.size(), order.size());
    std::unique_ptr<VideoStream> v = initialised(s);
    size_t shown = 0;
    auto check = [&](const DecoderOutputFrame &o) {
        ASSERT_LT(shown, order.size());
        EXPECT_EQ((int)(shown + 1), o.frameCount);
        std::vector<uint8_t> expected((size_t)o.dataSize, 0);
        uint64_t seed = s.seeds[(size_t)order[shown]];
        softgpu_pattern_paint(seed, expected.data(), (size_t)o.pitch, (unsigned)o.width, (unsigned)o.height, -1);
        softgpu_pattern_blacken(expected.data(), (size_t)o.pitch, (unsigned)o.width, (unsigned)o.height, -1, 2);
        EXPECT_EQ(0, o.data[0]);
        for (int y = 0; y < o.height * 3 / 2; ++y)
            ASSERT_EQ(0, memcmp(expected.data() + (size_t)o.pitch * y, o.data + (size_t)o.pitch * y, (size_t)o.width))
                << "picture " << shown << " row " << y;
        ++shown;
    };
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    for (const hoststream::Bytes &au : s.accessUnits) {
        ASSERT_EQ(1, v->decode(au.data(), (int)au.size(), &out));
        if (out.data) check(out);
    }
    for (size_t i = 0; i < s.accessUnits.size() + 4 && !out.endOfStream; ++i) {
        ASSERT_EQ(1, v->decode(nullptr, 0, &out));
        if (out.data) check(out);
    }
    EXPECT_EQ(order.size(), shown);
}

TEST(Stream, APictureTheDriverFailedToDecodeIsWithheldAndCounted) {
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    // A picture fails: its decode call fails, or the call succeeds and the
    // surface's decode status says Error, as a later driver reports a
    // damaged picture. It is the first one in decode order that no later
    // picture is predicted from (a picture that is not a reference): the
    // pictures predicted from one whose decode call failed would be decoded
    // from a surface without it, wrong, and fail as well. A status asked before the mapping
    // may still be "in progress" (the driver's engine decodes beside the
    // host): then only the status after the mapping tells, and the frame
    // mapped for it must be given back. Each picture before it in display
    // order asks twice, before and after its mapping.
    int failing = -1;
    for (size_t i = 0; i < s.accessUnits.size() && failing < 0; ++i) {
        const hoststream::Bytes &au = s.accessUnits[i];
        for (size_t at = 0; at + 5 <= au.size();) {
            const size_t length =
                (size_t)au[at] << 24 | (size_t)au[at + 1] << 16 | (size_t)au[at + 2] << 8 | au[at + 3];
            const int type = au[at + 4] & 0x1f, refIdc = (au[at + 4] >> 5) & 3;
            if (type == 1 || type == 5) {
                if (refIdc == 0) failing = (int)i;
                break;
            }
            at += 4 + length;
        }
    }
    ASSERT_GT(failing, 0) << "a picture that is not a reference";
    const std::string errors = "{\"decode_errors\":[" + std::to_string(failing) + "]}";
    struct {
        const char *how;
        const char *config;
        bool failedCall;
        bool knownOnlyOnceMapped;
    } cases[] = {{"failed decode call", nullptr, true, false},
                 {"decode status Error", errors.c_str(), false, false},
                 {"decode status Error, known only once mapped", errors.c_str(), false, true}};
    const std::vector<int> order = fixtures::displayOrder(name);
    const int shownAt = (int)(std::find(order.begin(), order.end(), failing) - order.begin());
    ASSERT_LT(shownAt, (int)order.size());
    for (auto &c : cases) {
        SCOPED_TRACE(c.how);
        DriverScope driver(c.config);
        SoftgpuAccounts before = accounts();
        const long long statusCalls = softgpu().calls("cuvidGetDecodeStatus");
        {
            std::unique_ptr<VideoStream> v = initialised(s);
            if (c.failedCall) {
                ASSERT_EQ(0, softgpu().set_fault("cuvidDecodePicture", CUDA_ERROR_LAUNCH_FAILED, failing, 1));
            }
            if (c.knownOnlyOnceMapped) {
                // A status query that fails tells nothing, as "in progress".
                ASSERT_EQ(0, softgpu().set_fault("cuvidGetDecodeStatus", CUDA_ERROR_INVALID_VALUE, 2 * shownAt, 1));
            }
            std::vector<DecoderOutputFrame> records;
            DecoderOutputFrame out;
            memset(&out, 0, sizeof out);
            testing::internal::CaptureStderr();
            int mostMapped = 0;  // between calls: a call gives back what it mapped
            for (const hoststream::Bytes &au : s.accessUnits) {
                memset(&out, 0, sizeof out);  // nothing stale can pass for what a call wrote
                ASSERT_EQ(1, v->decode(au.data(), (int)au.size(), &out));
                if (out.frameCount) records.push_back(out);
                mostMapped = std::max(mostMapped, accounts().mappedFrames);
            }
            for (size_t i = 0; i < s.accessUnits.size() + 4 && !out.endOfStream; ++i) {
                memset(&out, 0, sizeof out);
                ASSERT_EQ(1, v->decode(nullptr, 0, &out));
                if (out.frameCount) records.push_back(out);
                mostMapped = std::max(mostMapped, accounts().mappedFrames);
            }
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(0, mostMapped) << "frames left mapped";
            EXPECT_EQ(c.failedCall, err.find("CUDA_SUCCESS == oResult") != std::string::npos) << err;
            EXPECT_EQ(1, out.endOfStream);
            ASSERT_EQ(s.accessUnits.size(), records.size());
            int withheld = 0;
            for (size_t i = 0; i < records.size(); ++i) {
                const DecoderOutputFrame &r = records[i];
                // Every picture counts, the withheld one too.
                EXPECT_EQ((int)i + 1, r.frameCount);
                EXPECT_EQ(0x4E563132u, r.fourcc);
                if (r.data) continue;
                ++withheld;
                EXPECT_EQ(0, r.dataSize);
                EXPECT_EQ(0, r.width);
                EXPECT_EQ(0, r.height);
                EXPECT_EQ(0, r.pitch);
                EXPECT_EQ(0, r.timestamp);
            }
            EXPECT_EQ(1, withheld);
            EXPECT_EQ(nullptr, records[shownAt].data)
                << "picture " << failing << " in decode order is shown at " << shownAt;
        }
        // A driver that reports decode status is asked for it (past the
        // failed query, where one was made to fail).
        EXPECT_GT(softgpu().calls("cuvidGetDecodeStatus") - statusCalls, c.knownOnlyOnceMapped ? 2 * shownAt + 1 : 0);
        expectNothingLeft(before);
    }
}

// Fails the n-th allocation from now (1 = the next one).
std::atomic<int> g_allocationsToFailure{0};
void *failingAllocate(size_t count, size_t size) {
    if (g_allocationsToFailure.fetch_sub(1) == 1) return nullptr;
    return calloc(count, size);
}

TEST(Stream, CloseWhileTheDecoderWaitsForASurface) {
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    SoftgpuAccounts before = accounts();
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        // A packet that cannot get its node, on an empty list and later on a
        // full one: its own code, nothing queued, the stream goes on.
        VideoStream::setAllocatorForTesting(failingAllocate);
        const hoststream::Bytes &first = s.accessUnits[0];
        g_allocationsToFailure = 1;
        EXPECT_EQ(VideoStream::kFirstNodeAllocFailed, v->queuePacket(first.data(), (int)first.size()));
        g_allocationsToFailure = 2;  // the node comes, its buffer does not
        EXPECT_EQ(VideoStream::kFirstNodeAllocFailed, v->queuePacket(first.data(), (int)first.size()));
        EXPECT_EQ(0, v->packetCount());
        VideoStream::setAllocatorForTesting(nullptr);

        // Enough pictures to come round to every surface again, queued
        // without a frame output to take them.
        FrameQueue *queue = v->frameQueueForTesting();
        ASSERT_NE(nullptr, queue);
        int queued = 0;
        while (queued < 3 * (int)FrameQueue::cnMaximumSize) {
            for (const hoststream::Bytes &au : s.accessUnits) {
                ASSERT_EQ(1, v->queuePacket(au.data(), (int)au.size()));
                ++queued;
            }
        }
        // Take every picture shown and keep its surface, until the decoder
        // has to wait for one.
        std::vector<CUVIDPARSERDISPINFO> held;
        while (queue->surfaceWaiters() == 0 && !v->threadEnded()) {
            queue->waitForPicture([&] { return queue->surfaceWaiters() > 0 || v->threadEnded(); });
            CUVIDPARSERDISPINFO info;
            while (queue->dequeue(&info)) held.push_back(info);
        }
        ASSERT_EQ(1, queue->surfaceWaiters()) << "the decoder never had to wait";
        ASSERT_FALSE(v->threadEnded());

        // The nodes still queued are the converted packets, in order.
        int lastSequence = 0, pending = 0;
        v->forEachPacket([&](const PacketNode &node) {
            EXPECT_GT(node.sequence, lastSequence);
            lastSequence = node.sequence;
            ++pending;
        });
        EXPECT_EQ(queued, lastSequence);
        EXPECT_GT(pending, 0);

        VideoStream::setAllocatorForTesting(failingAllocate);
        g_allocationsToFailure = 1;
        EXPECT_EQ(VideoStream::kNodeAllocFailed, v->queuePacket(first.data(), (int)first.size()));
        g_allocationsToFailure = 2;
        EXPECT_EQ(VideoStream::kNodeAllocFailed, v->queuePacket(first.data(), (int)first.size()));
        VideoStream::setAllocatorForTesting(nullptr);
        EXPECT_EQ(queued, v->packetCount());

        // Closing releases the waiting decoder: this returns.
        EXPECT_EQ(1, v->onClose());
        EXPECT_TRUE(v->threadEnded());
    }
    expectNothingLeft(before);
}

TEST(Stream, CloseReportsTheLastReleaseThatFailed) {
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    struct {
        const char *faults[2];
        int result;
    } cases[] = {{{nullptr, nullptr}, 1},
                 {{"cuCtxPushCurrent_v2", nullptr}, VideoStream::kPushFailed},
                 {{"cuvidCtxLockDestroy", nullptr}, -1001},
                 {{"cuDevicePrimaryCtxRelease", nullptr}, -1008},
                 {{"cuCtxPushCurrent_v2", "cuvidCtxLockDestroy"}, -1001},
                 {{"cuvidCtxLockDestroy", "cuDevicePrimaryCtxRelease"}, -1008}};
    for (auto &c : cases) {
        DriverScope driver;
        std::unique_ptr<VideoStream> v = initialised(hoststream::fixture(name));
        for (const char *f : c.faults) {
            if (f) {
                ASSERT_EQ(0, softgpu().set_fault(f, CUDA_ERROR_INVALID_CONTEXT, 0, 1)) << f;
            }
        }
        EXPECT_EQ(c.result, v->onClose()) << (c.faults[0] ? c.faults[0] : "no fault");
        // Whatever failed, the stream let go of everything it held.
        EXPECT_EQ(nullptr, v->context());
        EXPECT_EQ(nullptr, v->videoDecoder());
        EXPECT_EQ(nullptr, v->frameQueueForTesting());
        EXPECT_TRUE(v->threadEnded());
    }
}

TEST(Stream, CloseAfterAFailedPushLeavesTheHostsContextOnItsThread) {
    DriverScope driver;
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    std::unique_ptr<VideoStream> v = initialised(hoststream::fixture(name));
    // The host works with a context of its own on this thread.
    CUcontext host = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, drv::cuCtxCreate(&host, 0, 0));
    ASSERT_EQ(0, softgpu().set_fault("cuCtxPushCurrent_v2", CUDA_ERROR_INVALID_CONTEXT, 0, 1));
    EXPECT_EQ(VideoStream::kPushFailed, v->onClose());
    CUcontext top = nullptr;
    EXPECT_EQ(CUDA_SUCCESS, drv::cuCtxPopCurrent(&top));
    EXPECT_EQ(host, top) << "the close popped the host's context";
    EXPECT_EQ(CUDA_SUCCESS, drv::cuCtxDestroy(host));
}

TEST(Stream, DriverObjectsThatWereNotMadeAreNeverHandedToTheDriver) {
    // NVIDIA's driver may crash on a null handle: where an object could not
    // be made, the calls that would take it are not made.
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    const std::string map = sizeof(void *) == 8 ? "cuvidMapVideoFrame64" : "cuvidMapVideoFrame";
    const std::string unmap = sizeof(void *) == 8 ? "cuvidUnmapVideoFrame64" : "cuvidUnmapVideoFrame";
    struct {
        const char *failing;
        int failures;  // calls that fail, from the first
        int init;
        std::vector<std::string> neverCalled;
        int code = CUDA_ERROR_OUT_OF_MEMORY;
    } cases[] = {
        // at init and again at the stream's sequence
        {"cuvidCreateDecoder", 1000, 1, {"cuvidDecodePicture", map, unmap, "cuvidDestroyDecoder"},
         CUDA_ERROR_INVALID_VALUE},
        // no room on the device: the set-up fails
        {"cuvidCreateDecoder", 1, VideoStream::kOutOfDeviceMemory,
         {"cuvidDecodePicture", map, unmap, "cuvidDestroyDecoder", "cuvidParseVideoData"}},
        {"cuvidCreateVideoParser", 1, 1, {"cuvidParseVideoData", "cuvidDestroyVideoParser"}},
        {"cuvidCtxLockCreate", 1, kCudaSetupCode, {"cuvidCtxLock", "cuvidCtxUnlock", "cuvidCtxLockDestroy",
                                                    "cuvidCreateDecoder", "cuvidCreateVideoParser"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.failing);
        DriverScope driver;
        SoftgpuAccounts before = accounts();
        std::vector<long long> calls;
        for (const std::string &e : c.neverCalled) calls.push_back(softgpu().calls(e.c_str()));
        ASSERT_EQ(0, softgpu().set_fault(c.failing, c.code, 0, c.failures));
        {
            VideoStream v;
            DecoderInitParams params;
            hoststream::fillInitParams(s, &params);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EXPECT_EQ(c.init, v.init(&params));
            DecoderOutputFrame out;
            memset(&out, 0, sizeof out);
            if (c.init == 1) {
                for (const hoststream::Bytes &au : s.accessUnits)
                    if (v.decode(au.data(), (int)au.size(), &out) != 1) break;
                for (int i = 0; i < 8 && !out.endOfStream; ++i)
                    if (v.decode(nullptr, 0, &out) != 1) break;
            }
            testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
        }
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i], softgpu().calls(c.neverCalled[i].c_str())) << c.neverCalled[i];
        expectNothingLeft(before);
    }
}

TEST(Stream, SetUpWithoutMemoryFailsWithACodeAndMayBeTriedAgain) {
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    struct {
        const char *what;
        size_t size;
    } cases[] = {{"frame queue", sizeof(FrameQueue)}, {"decoder", sizeof(VideoDecoder)}, {"parser", sizeof(VideoParser)}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        DriverScope driver;
        SoftgpuAccounts before = accounts();
        {
            VideoStream v;
            DecoderInitParams params;
            hoststream::fillInitParams(s, &params);
            testing::internal::CaptureStdout();
            failingnew::g_failingSize = c.size;
            int result = 0;
            try {
                result = v.init(&params);
            } catch (const std::bad_alloc &) {
                ADD_FAILURE() << "std::bad_alloc came out of the set-up";
            }
            const size_t left = failingnew::g_failingSize.exchange(0);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(0u, left) << "no allocation of " << c.size << " bytes was made";
            EXPECT_EQ(VideoStream::kCudaSetupFailed, result);
            expectNothingLeft(before);
            DecoderOutputFrame out;
            EXPECT_EQ(VideoStream::kNotH264, v.decode(s.accessUnits[0].data(), (int)s.accessUnits[0].size(), &out));
            testing::internal::CaptureStdout();
            EXPECT_EQ(1, v.init(&params));
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(s.accessUnits.size(), decodeAll(v, s).size());
        }
        expectNothingLeft(before);
    }
}

// Whichever allocation of the set-up fails on the host's thread (Quillon's
// or, where the driver shares the program's allocator, the driver's), no
// exception leaves the set-up: it fails with its code, or goes on without
// what it could not have and decodes every picture; nothing is left behind.
TEST(Stream, SetUpSurvivesEachOfItsAllocationsFailing) {
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    DriverScope driver;
    const SoftgpuAccounts before = accounts();
    long failed = 0;
    bool sawEveryAllocation = false;
    for (long n = 0; n < 20000 && !sawEveryAllocation; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of the set-up fails");
        {
            VideoStream v;
            DecoderInitParams params;
            hoststream::fillInitParams(s, &params);
            testing::internal::CaptureStdout();
            int result = 0;
            failingnew::failAfterHere(n);
            try {
                result = v.init(&params);
            } catch (const std::bad_alloc &) {
                failingnew::disarmHere();
                testing::internal::GetCapturedStdout();
                FAIL() << "std::bad_alloc came out of the set-up";
            }
            const bool made = failingnew::disarmHere();
            testing::internal::GetCapturedStdout();
            if (!made) {
                // The set-up made fewer than n + 1 allocations: all were tried.
                EXPECT_EQ(1, result);
                sawEveryAllocation = true;
            } else if (result == 1 && v.videoParser() && !v.videoParser()->parserHandle()) {
                // Without the driver's parser the set-up goes on, and the
                // stream stops at the driver with its code.
                int stop = 1;
                DecoderOutputFrame out;
                for (size_t i = 0; stop == 1 && i < s.accessUnits.size() * 3 + 4; ++i) {
                    memset(&out, 0, sizeof out);
                    const bool feed = i < s.accessUnits.size();
                    stop = feed ? v.decode(s.accessUnits[i].data(), (int)s.accessUnits[i].size(), &out)
                                : v.decode(nullptr, 0, &out);
                }
                EXPECT_EQ(VideoStream::kParseFailed, stop);
            } else if (result == 1) {
                EXPECT_EQ(s.accessUnits.size(), decodeAll(v, s).size());
            } else {
                // The driver answers its own allocations' failures with
                // CUDA_ERROR_OUT_OF_MEMORY, as NVIDIA's does, which names
                // no kind of memory.
                EXPECT_TRUE(result == VideoStream::kCudaSetupFailed || result == VideoStream::kOutOfDeviceMemory ||
                            result == VideoStream::kThreadStartFailed)
                    << result;
                ++failed;
            }
        }
        expectNothingLeft(before);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(sawEveryAllocation);
    EXPECT_GT(failed, 0);
}

// A picture of the new size waits until every picture of the old one has
// been delivered and given back; the close releases that wait.
TEST(Stream, ANewSizeWaitsForTheOldPicturesAndTheCloseReleasesTheWait) {
    const hoststream::Stream &s = hoststream::fixture("sequences/sizechange-176x144-320x180.h264");
    ASSERT_GE(s.accessUnits.size(), 30u);
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed while waiting" : "old pictures given back");
        DriverScope driver;
        SoftgpuAccounts before = accounts();
        {
            std::unique_ptr<VideoStream> v = initialised(s);
            for (const hoststream::Bytes &au : s.accessUnits) ASSERT_EQ(1, v->queuePacket(au.data(), (int)au.size()));
            // Take the pictures as they come, giving each back but the last,
            // until the decoding thread waits for the old ones to be gone.
            FrameQueue *queue = v->frameQueueForTesting();
            std::vector<CUVIDPARSERDISPINFO> held;
            int taken = 0;
            // (A decoder that never waits parses every packet: then the loop ends too.)
            auto parsed = [&] { return v->parsedSequence() >= v->packetCount() && queue->isEmpty(); };
            // The thread may enqueue its last old pictures just before it
            // starts to wait: the wait alone does not end the loop while
            // pictures remain.
            auto waitingAndTaken = [&] { return queue->idleWaiters() > 0 && queue->isEmpty(); };
            while (!waitingAndTaken() && !v->threadEnded() && !parsed()) {
                queue->waitUntil([&] {
                    return !queue->isEmpty() || queue->idleWaiters() > 0 || v->threadEnded() || parsed();
                });
                CUVIDPARSERDISPINFO info;
                while (queue->dequeue(&info)) {
                    for (const CUVIDPARSERDISPINFO &h : held) queue->releasePicture(h);
                    held.assign(1, info);
                    ++taken;
                }
            }
            ASSERT_EQ(1, queue->idleWaiters()) << "the new size did not wait";
            ASSERT_EQ(1u, held.size());
            EXPECT_EQ(24, taken) << "every picture of the first part, before the decoder is made anew";
            if (close) {
                EXPECT_EQ(1, v->onClose());
                EXPECT_TRUE(v->threadEnded());
            } else {
                long long decoders = softgpu().calls("cuvidCreateDecoder");
                queue->releasePicture(held[0]);
                takeUntilParsed(*v);
                EXPECT_EQ(decoders + 2, softgpu().calls("cuvidCreateDecoder")) << "one per change of size";
                EXPECT_EQ(176ul, v->videoDecoder()->createInfo().ulWidth);
                EXPECT_FALSE(v->threadEnded());
            }
        }
        expectNothingLeft(before);
    }
}

// The passes of a display record, on a surface that holds what the record
// says: the driver refuses a pair from a lone field and a lone field from
// a whole frame. The pictures are made-up slices, which the pattern backend
// paints (libavcodec decodes nothing from them: decode status Error, and
// Quillon would withhold them unmapped).
TEST(Stream, FieldPassesFollowTheDisplayRecord) {
    DriverScope driver(R"({"backend": "pattern"})");
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    struct {
        const char *what;
        std::vector<int> fields;  // decoded into the surface: -1 a frame, 0 top, 1 bottom
        int progressive, repeat, topFirst;
        int passes;
    } cases[] = {
        {"a frame", {-1}, 1, 0, 0, 1},
        {"a frame shown for three fields", {-1}, 1, 1, 1, 1},
        {"a frame shown twice", {-1}, 1, 2, 0, 1},
        {"a frame shown three times", {-1}, 1, 4, 0, 1},
        {"an interlaced frame", {-1}, 0, 0, 1, 2},
        {"an interlaced frame shown for three fields", {-1}, 0, 1, 1, 2},
        // Shown twice or three times it is a frame whatever its flag says.
        {"a frame not marked progressive, shown twice", {-1}, 0, 2, 1, 1},
        {"a frame not marked progressive, shown three times", {-1}, 0, 4, 0, 1},
        {"a field pair, top first", {0, 1}, 0, 0, 1, 2},
        {"a field pair, bottom first", {1, 0}, 0, 0, 0, 2},
        {"an unpaired top field", {0}, 0, -1, 1, 1},
        {"an unpaired bottom field", {1}, 0, -1, 0, 1},
    };
    SoftgpuAccounts before = accounts();
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        FrameQueue *queue = v->frameQueueForTesting();
        CUvideodecoder decoder = v->videoDecoder()->handle();
        ASSERT_NE(nullptr, decoder);
        int count = 0, surface = 0;
        for (auto &c : cases) {
            SCOPED_TRACE(c.what);
            // A surface of its own for each: what an earlier case left in a
            // surface is no part of this one.
            ++surface;
            std::vector<uint8_t> slice = {0, 0, 1, 0x25, (uint8_t)(0x10 + count)};
            for (size_t i = 0; i < c.fields.size(); ++i) {
                CUVIDPICPARAMS pic;
                memset(&pic, 0, sizeof pic);
                pic.PicWidthInMbs = s.codedWidth / 16;
                pic.FrameHeightInMbs = s.codedHeight / 16;
                pic.CurrPicIdx = surface;
                pic.nBitstreamDataLen = (unsigned)slice.size();
                pic.pBitstreamData = slice.data();
                unsigned offset = 0;
                pic.nNumSlices = 1;
                pic.pSliceDataOffsets = &offset;
                pic.field_pic_flag = c.fields[i] >= 0;
                pic.bottom_field_flag = c.fields[i] == 1;
                pic.second_field = i > 0;
                ASSERT_EQ(CUDA_SUCCESS, drv::cuvidDecodePicture(decoder, &pic));
            }
            CUVIDPARSERDISPINFO info;
            memset(&info, 0, sizeof info);
            info.picture_index = surface;
            info.progressive_frame = c.progressive;
            info.repeat_first_field = c.repeat;
            info.top_field_first = c.topFirst;
            queue->enqueue(info);
            long long maps = mapCalls();
            DecoderOutputFrame out;
            memset(&out, 0, sizeof out);
            ASSERT_EQ(1, v->copyDecodedFrame(&out));
            EXPECT_EQ(c.passes, mapCalls() - maps);
            count += c.passes;
            EXPECT_EQ(count, out.frameCount);
            EXPECT_NE(nullptr, out.data);
            EXPECT_FALSE(queue->isPictureInUse(surface));
        }
    }
    expectNothingLeft(before);
}

// The decode surfaces a stream is made with: what its SPS needs (reference
// frames and reordering, plus the picture being decoded and the display
// delay), never fewer than the size alone gives.
TEST(Stream, DecodeSurfacesAreWhatTheSequenceNeeds) {
    DriverScope driver;
    struct {
        const char *name;
        unsigned long surfaces;
    } cases[] = {
        {"sequences/refs6-3840x2160.h264", 8},          // six references: more than the size's 6
        {"sequences/refs4-pyramid-1920x1080.h264", 8},  // the size's 8 are enough
        {"progressive-352x288.h264", 20},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<VideoStream> v = initialised(hoststream::fixture(c.name));
        EXPECT_EQ(c.surfaces, v->videoDecoder()->decodeSurfaceCount());
        EXPECT_EQ(c.surfaces, v->videoParser()->createParams().ulMaxNumDecodeSurfaces);
    }
}

// What goes in front of an IDR picture: the host's parameter sets, byte for
// byte, as long as the packets bring none of their own; then the ones the
// stream brought last.
TEST(Stream, TheParameterSetsInFrontOfAnIdrPictureAreTheStreamsLatest) {
    DriverScope driver;
    const hoststream::Stream &s = hoststream::fixture("sequences/refchange-176x144.h264");
    // The access units that begin with parameter sets, and the IDR ones.
    std::vector<size_t> idr;
    size_t second = 0;
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
        const hoststream::Bytes &au = s.accessUnits[i];
        if ((au[4] & 0x1f) == 7 && i > 0) second = i;
        for (size_t p = 0; p + 4 < au.size();) {
            size_t n = ((size_t)au[p] << 24) | ((size_t)au[p + 1] << 16) | ((size_t)au[p + 2] << 8) | au[p + 3];
            if ((au[p + 4] & 0x1f) == 5) idr.push_back(i);
            p += 4 + n;
        }
    }
    ASSERT_GT(second, 0u);
    ASSERT_GE(idr.size(), 4u);
    // The second part's parameter sets, as a stream header.
    hoststream::Bytes secondHeader;
    {
        const hoststream::Bytes &au = s.accessUnits[second];
        for (size_t p = 0; p + 4 < au.size();) {
            size_t n = ((size_t)au[p] << 24) | ((size_t)au[p + 1] << 16) | ((size_t)au[p + 2] << 8) | au[p + 3];
            int type = au[p + 4] & 0x1f;
            if (type == 7 || type == 8) {
                secondHeader.insert(secondHeader.end(), {0, 0, 0, 1});
                secondHeader.insert(secondHeader.end(), au.begin() + (long)p + 4, au.begin() + (long)(p + 4 + n));
            }
            p += 4 + n;
        }
    }
    ASSERT_NE(s.sequenceHeader, secondHeader);

    // The packets: as the file has them, and without any parameter sets (as
    // from a demuxer of MP4).
    auto withoutSets = [](const hoststream::Bytes &au) {
        hoststream::Bytes out;
        for (size_t p = 0; p + 4 < au.size();) {
            size_t n = ((size_t)au[p] << 24) | ((size_t)au[p + 1] << 16) | ((size_t)au[p + 2] << 8) | au[p + 3];
            int type = au[p + 4] & 0x1f;
            if (type != 7 && type != 8) out.insert(out.end(), au.begin() + (long)p, au.begin() + (long)(p + 4 + n));
            p += 4 + n;
        }
        return out;
    };
    for (bool sets : {true, false}) {
        SCOPED_TRACE(sets ? "packets with parameter sets" : "packets without");
        Latch hostDone;
        HookScope hook([&](VideoStream *, VideoStream::TestPoint p) {
            if (p == VideoStream::kBeforeParse) hostDone.wait();
        });
        std::unique_ptr<VideoStream> v = initialised(s);
        std::vector<hoststream::Bytes> expected;
        for (size_t i = 0; i < s.accessUnits.size(); ++i) {
            hoststream::Bytes au = sets ? s.accessUnits[i] : withoutSets(s.accessUnits[i]);
            ASSERT_EQ(1, v->queuePacket(au.data(), (int)au.size()));
            const hoststream::Bytes &header = sets && i >= second ? secondHeader : s.sequenceHeader;
            hoststream::Bytes converted(au.size() + header.size() + 1);
            converted.resize((size_t)VideoStream::convertPacket(au.data(), (int)au.size(), header.data(),
                                                                (int)header.size(), converted.data()));
            expected.push_back(converted);
        }
        // Every node as it was queued: the decoding thread holds before its
        // first parse.
        size_t n = 0;
        v->forEachPacket([&](const PacketNode &node) {
            ASSERT_LT(n, expected.size());
            EXPECT_EQ(expected[n], hoststream::Bytes(node.data, node.data + node.length)) << "packet " << n;
            ++n;
        });
        EXPECT_EQ(expected.size(), n);
        hostDone.set();
        testing::internal::CaptureStdout();
        v.reset();
        testing::internal::GetCapturedStdout();
    }
}

// A part the decoder cannot take (4:2:2), or a new size for which the
// driver makes no decoder: the pictures before it come out, then every call
// says so; the stream never reaches its end.
TEST(Stream, AStreamWhosePacketsBringNoParameterSetsDecodesOnTheHosts) {
    // A host that hands the parameter sets at init only: no packet brings
    // one. The stored sets go in front of the first picture, also when it
    // is no IDR picture (a stream joined at a recovery point), and in front
    // of every random-access picture, or the parser never learns the stream.
    struct {
        const char *name;
        size_t pictures;  // of the stream's access units, those shown
    } cases[] = {
        {"midstream/opengop-cut-352x288.h264", 24},
        // Its first picture a CRA one, whose leading pictures are dropped.
        {"hevc/startcra-320x240.hevc", 8},
        {"hevc/opengop-320x240.hevc", 24},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        DriverScope driver("{\"backend\":\"pattern\"}");
        hoststream::Stream s = hoststream::fixture(c.name);
        ASSERT_FALSE(s.accessUnits.empty());
        ASSERT_FALSE(s.sequenceHeader.empty());
        const bool hevc = s.codecId == 8;
        for (hoststream::Bytes &au : s.accessUnits) {
            hoststream::Bytes kept;
            for (size_t at = 0; at + 4 < au.size();) {
                size_t length =
                    ((size_t)au[at] << 24) | ((size_t)au[at + 1] << 16) | ((size_t)au[at + 2] << 8) | au[at + 3];
                ASSERT_LE(at + 4 + length, au.size());
                const int type = hevc ? (au[at + 4] >> 1) & 63 : au[at + 4] & 0x1f;
                const bool set = hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
                const bool sei = hevc ? type == 39 || type == 40 : type == 6;
                if (!set && !sei) kept.insert(kept.end(), au.begin() + (long)at, au.begin() + (long)(at + 4 + length));
                at += 4 + length;
            }
            au.swap(kept);
        }
        if (!hevc) {
            ASSERT_NE(5, s.accessUnits[0][4] & 0x1f) << "the fixture starts at an IDR picture";
        }
        SoftgpuAccounts before = accounts();
        {
            std::unique_ptr<VideoStream> v = initialised(s);
            std::vector<DecoderOutputFrame> got = decodeAll(*v, s);
            EXPECT_EQ(c.pictures, got.size());
        }
        expectNothingLeft(before);
    }
}

// An H.264 PPS of that id on that SPS: CAVLC, one slice group, one
// reference each way, deblocking control in the slice headers.
hoststream::Bytes ppsUnit(uint64_t id, uint64_t spsId = 0) {
    nalwriter::Bits w;
    w.ue(id).ue(spsId).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
    return w.unit(0x68);
}

// A packet of one PPS of that id (on SPS 0), length-prefixed, with padding
// zero bytes behind its stop bit.
hoststream::Bytes ppsPacket(uint64_t id, size_t padding = 0) {
    hoststream::Bytes unit = ppsUnit(id);
    unit.resize(unit.size() + padding, 0);
    hoststream::Bytes packet = {(unsigned char)(unit.size() >> 24), (unsigned char)(unit.size() >> 16),
                                (unsigned char)(unit.size() >> 8), (unsigned char)unit.size()};
    packet.insert(packet.end(), unit.begin(), unit.end());
    return packet;
}

void *failingAllocation(size_t, size_t) { return nullptr; }

TEST(Stream, TheTableOfParameterSetsIsBoundedAsH264BoundsIt) {
    // A hostile stream brings a new PPS id in every packet, each as long as
    // a packet may be: the table keeps what H.264 can have (256 PPS ids, a
    // PPS no longer than its syntax makes it), and a refused packet adds
    // nothing.
    DriverScope driver("{\"backend\":\"pattern\"}");
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    SoftgpuAccounts before = accounts();
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        ASSERT_EQ(1, v->queuePacket(s.accessUnits[0].data(), (int)s.accessUnits[0].size()));
        const size_t start = v->idrHeaderLengthForTesting();
        ASSERT_GT(start, 0u);

        // Longer than any PPS can be: the parser has them, the table not.
        for (uint64_t id = 1; id <= 130; ++id) {
            hoststream::Bytes p = ppsPacket(id, 64 * 1024);
            ASSERT_EQ(1, v->queuePacket(p.data(), (int)p.size())) << id;
        }
        EXPECT_EQ(start, v->idrHeaderLengthForTesting());

        // Ids past 255 cannot be a PPS's.
        for (uint64_t id : {256u, 300u, 100000u}) {
            hoststream::Bytes p = ppsPacket(id);
            ASSERT_EQ(1, v->queuePacket(p.data(), (int)p.size())) << id;
        }
        EXPECT_EQ(start, v->idrHeaderLengthForTesting());

        // A packet that is refused leaves the table as it was.
        hoststream::Bytes refused = ppsPacket(7);
        VideoStream::setAllocatorForTesting(&failingAllocation);
        EXPECT_EQ(VideoStream::kNodeAllocFailed, v->queuePacket(refused.data(), (int)refused.size()));
        VideoStream::setAllocatorForTesting(nullptr);
        EXPECT_EQ(start, v->idrHeaderLengthForTesting());

        // Every id that may be is kept, each once, however often it comes.
        size_t grown = start;
        for (int round = 0; round < 2; ++round)
            for (uint64_t id = 1; id <= 255; ++id) {
                hoststream::Bytes p = ppsPacket(id);
                ASSERT_EQ(1, v->queuePacket(p.data(), (int)p.size())) << id;
                if (round == 0) grown += 4 + (p.size() - 4);
            }
        EXPECT_EQ(grown, v->idrHeaderLengthForTesting());
        EXPECT_LT(v->idrHeaderLengthForTesting(), 256u * 2048u + 32u * 8192u);
        ASSERT_EQ(1, v->queuePacket(nullptr, 0));
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        for (int i = 0; i < 1000 && !out.endOfStream; ++i) ASSERT_EQ(1, v->decode(nullptr, 0, &out));
        EXPECT_EQ(1, out.endOfStream);
    }
    expectNothingLeft(before);
}

// Units as a host hands them over: a packet (each behind its 4-byte length)
// and the initialisation's header (each behind 00 00 00 01).
hoststream::Bytes packetOf(const std::vector<hoststream::Bytes> &units) {
    hoststream::Bytes packet;
    for (const hoststream::Bytes &u : units) {
        packet.insert(packet.end(), {(unsigned char)(u.size() >> 24), (unsigned char)(u.size() >> 16),
                                     (unsigned char)(u.size() >> 8), (unsigned char)u.size()});
        packet.insert(packet.end(), u.begin(), u.end());
    }
    return packet;
}

hoststream::Bytes headerOf(const std::vector<hoststream::Bytes> &units) {
    hoststream::Bytes header;
    for (const hoststream::Bytes &u : units) {
        header.insert(header.end(), {0, 0, 0, 1});
        header.insert(header.end(), u.begin(), u.end());
    }
    return header;
}

// An H.264 SPS of nalwriter's (352x288, POC type 2, 4 bits of frame_num).
hoststream::Bytes spsUnit(uint64_t id, int profile = 66, bool lossless = false) {
    nalwriter::Sps s;
    s.id = id;
    s.profile = profile;
    s.transformBypass = lossless;
    return nalwriter::unit(s);
}

// An IDR picture of one slice on spsUnit's SPSs and ppsUnit's PPSs: its
// header only (the pattern backend paints from it and needs no
// macroblocks), the tag making its bytes, and so its picture, its own.
hoststream::Bytes idrUnit(uint64_t ppsId, int tag) {
    nalwriter::Bits b;
    b.ue(0).ue(7).ue(ppsId).u(4, 0).ue((uint64_t)tag);  // first macroblock, I, PPS, frame_num, idr_pic_id
    b.u(1, 0).u(1, 0);                                  // dec_ref_pic_marking
    b.se(0).ue(1);                                      // slice_qp_delta; no deblocking
    b.u(8, (uint64_t)tag);
    return b.unit(0x65);
}

// The sets in front of an IDR picture after the packets have brought new
// ones: in the order a parser needs them, lower ranks first (HEVC: VPS,
// SPS, PPS; H.264: SPS, PPS), so that every PPS follows the SPS it names,
// and each rank by id; a parser that checks a PPS against its SPS as it
// reads it would drop a PPS that came first.
TEST(Stream, NewParameterSetsStandInTheHeaderByKindAndId) {
    typedef std::vector<hoststream::Bytes> Units;
    const hoststream::Stream &hevcFixture = hoststream::fixture("hevc/opengop-320x240.hevc");
    // The fixture's VPS, SPS and PPS (all id 0), and a VPS 1 and a PPS 1.
    Units hevcSets;
    {
        const hoststream::Bytes &h = hevcFixture.sequenceHeader;
        std::vector<size_t> at;
        for (size_t i = 0; i + 4 <= h.size(); ++i)
            if (h[i] == 0 && h[i + 1] == 0 && h[i + 2] == 0 && h[i + 3] == 1) at.push_back(i);
        at.push_back(h.size());
        for (size_t k = 0; k + 1 < at.size(); ++k)
            hevcSets.emplace_back(h.begin() + (long)at[k] + 4, h.begin() + (long)at[k + 1]);
    }
    ASSERT_EQ(3u, hevcSets.size());
    ASSERT_EQ(32, (hevcSets[0][0] >> 1) & 63);
    ASSERT_EQ(33, (hevcSets[1][0] >> 1) & 63);
    ASSERT_EQ(34, (hevcSets[2][0] >> 1) & 63);
    hoststream::Bytes vps1 = hevcSets[0];
    vps1[2] = (unsigned char)((vps1[2] & 0x0f) | 0x10);  // vps_video_parameter_set_id 1
    nalwriter::Bits pps1Bits;
    pps1Bits.u(8, 0x01).ue(1).ue(0).u(1, 0).u(1, 0).u(3, 0).u(1, 0).u(1, 0).ue(0).ue(0).se(0);
    const hoststream::Bytes pps1 = pps1Bits.unit(34 << 1);

    struct {
        const char *what;
        int codecId;
        Units host;                // the initialisation's header
        std::vector<Units> packets;  // the last one brings no set
        Units expected;            // in front of the last packet
    } cases[] = {
        {"an SPS and the PPS that names it, in one packet", 4, {spsUnit(0), ppsUnit(0, 0)},
         {{spsUnit(1), ppsUnit(0, 1), idrUnit(0, 1)}, {idrUnit(0, 2)}},
         {spsUnit(0), spsUnit(1), ppsUnit(0, 1)}},
        {"lower ids after higher ones, a PPS before its SPS", 4, {spsUnit(1), ppsUnit(1, 1)},
         {{ppsUnit(0, 0), spsUnit(0), idrUnit(0, 1)}, {idrUnit(1, 2)}},
         {spsUnit(0), spsUnit(1), ppsUnit(0, 0), ppsUnit(1, 1)}},
        {"HEVC: a PPS and a VPS", 8, hevcSets, {{pps1, vps1}, {hevcFixture.accessUnits[0]}},
         {hevcSets[0], vps1, hevcSets[1], hevcSets[2], pps1}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        DriverScope driver("{\"backend\":\"pattern\"}");
        hoststream::Stream s;
        s.codecId = c.codecId;
        s.width = c.codecId == 8 ? 320 : 352;
        s.height = c.codecId == 8 ? 240 : 288;
        s.sequenceHeader = headerOf(c.host);
        Latch hostDone;
        HookScope hook([&](VideoStream *, VideoStream::TestPoint p) {
            if (p == VideoStream::kBeforeParse) hostDone.wait();
        });
        std::unique_ptr<VideoStream> v = initialised(s);
        hoststream::Bytes last;
        for (const Units &units : c.packets) {
            // The HEVC fixture's access unit is a packet already.
            last = c.codecId == 8 && &units == &c.packets.back() ? units[0] : packetOf(units);
            ASSERT_EQ(1, v->queuePacket(last.data(), (int)last.size()));
        }
        const hoststream::Bytes header = headerOf(c.expected);
        EXPECT_EQ(header.size(), v->idrHeaderLengthForTesting());
        hoststream::Bytes expected(last.size() + header.size() + 1);
        expected.resize((size_t)VideoStream::convertPacket(last.data(), (int)last.size(), header.data(),
                                                           (int)header.size(), expected.data(), false,
                                                           c.codecId == 8 ? codec::hevc() : codec::h264()));
        // The decoding thread holds before its first parse: every node is
        // as it was queued.
        hoststream::Bytes queued;
        v->forEachPacket([&](const PacketNode &node) { queued.assign(node.data, node.data + node.length); });
        EXPECT_EQ(expected, queued);
        hostDone.set();
        testing::internal::CaptureStdout();
        v.reset();
        testing::internal::GetCapturedStdout();
    }
}

// Lossless coding is a fact of the SPS that the slices' PPS names, not of
// any SPS of the picture's size: two High 4:4:4 Predictive SPSs of one
// size, one of them lossless, and the slices on either.
TEST(Stream, LosslessCodingIsThatOfTheSequenceTheSlicesName) {
    struct {
        const char *what;
        bool losslessIsNamed;
    } cases[] = {
        {"the slices on the lossy SPS 1, SPS 0 lossless", false},
        {"the slices on the lossless SPS 1, SPS 0 lossy", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        DriverScope driver("{\"backend\":\"pattern\"}");
        hoststream::Stream s;
        s.width = 352;
        s.height = 288;
        s.sequenceHeader = headerOf({spsUnit(0, 244, !c.losslessIsNamed), spsUnit(1, 244, c.losslessIsNamed),
                                     ppsUnit(0, 1)});
        for (int tag = 1; tag <= 3; ++tag) s.accessUnits.push_back(packetOf({idrUnit(0, tag)}));
        SoftgpuAccounts before = accounts();
        {
            std::unique_ptr<VideoStream> v = initialised(s);
            DecoderOutputFrame out;
            memset(&out, 0, sizeof out);
            int pictures = 0, result = 1;
            testing::internal::CaptureStdout();
            for (size_t i = 0; i < s.accessUnits.size() && result == 1; ++i) {
                result = v->decode(s.accessUnits[i].data(), (int)s.accessUnits[i].size(), &out);
                if (out.data) ++pictures;
            }
            for (int k = 0; k < 20 && result == 1 && !out.endOfStream; ++k) {
                result = v->decode(nullptr, 0, &out);
                if (out.data) ++pictures;
            }
            testing::internal::GetCapturedStdout();
            if (c.losslessIsNamed) {
                EXPECT_EQ(QUILLON_E_UNSUPPORTED_FORMAT, result);
                EXPECT_EQ(0, pictures);
            } else {
                EXPECT_EQ(1, result);
                EXPECT_EQ(1, out.endOfStream);
                EXPECT_EQ(3, pictures);
            }
        }
        expectNothingLeft(before);
    }
}

// A packet of one filler data unit of about a mebibyte: nothing for the
// parser to do but skip it.
hoststream::Bytes fillerPacket() {
    hoststream::Bytes unit(1 << 20, 0xff);
    unit.front() = 0x0c;
    unit.back() = 0x80;
    return packetOf({unit});
}

// The bytes a packet waits with: what the stream queues for it, the
// parameter sets in front included.
size_t queuedLength(const hoststream::Bytes &packet, const hoststream::Bytes &header) {
    hoststream::Bytes converted(packet.size() + header.size() + 1);
    return (size_t)VideoStream::convertPacket(packet.data(), (int)packet.size(), header.data(), (int)header.size(),
                                              converted.data());
}

// A call that makes one decode call on a thread of its own and says when it
// has returned (through the frame queue's waiters too, so that a test can
// wait there for either this or the call's own wait).
struct DecodeCall {
    Latch returned;
    int result = 0;
    DecoderOutputFrame out;
    std::thread thread;
    void start(VideoStream &v, const hoststream::Bytes &packet) {
        memset(&out, 0, sizeof out);
        thread = std::thread([this, &v, packet] {
            result = v.decode(packet.data(), (int)packet.size(), &out);
            returned.set();
            v.frameQueueForTesting()->wakeWaiters();
        });
    }
    ~DecodeCall() {
        if (thread.joinable()) thread.join();
    }
};

// The packets not yet parsed are bounded: a call whose packet takes them
// over QUILLON_PENDING_PACKET_BYTES waits (before the first picture too,
// when nothing else would hold it) until the decoding thread has parsed
// enough of them, and goes on as soon as it has.
TEST(Stream, ACallWaitsWhileThePacketsWaitingAreOverTheBound) {
    DriverScope driver("{\"backend\":\"pattern\"}");
    const std::string name = fixtureWhere(progressive);
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    const hoststream::Bytes filler = fillerPacket();
    const size_t length = queuedLength(filler, s.sequenceHeader);
    const size_t fit = (size_t)QUILLON_PENDING_PACKET_BYTES / length;
    ASSERT_GE(fit, 2u);
    // The decoding thread is held where it first finds the list empty, then
    // before its first parse and before its second.
    Latch idle, idleGo, firstTaken, firstGo, secondTaken, secondGo;
    std::atomic<bool> idleSeen{false};
    std::atomic<int> taken{0}, roomWaits{0};
    HookScope hook([&](VideoStream *, VideoStream::TestPoint p) {
        if (p == VideoStream::kBeforeRoomWait) ++roomWaits;
        if (p == VideoStream::kListFoundEmpty && !idleSeen.exchange(true)) {
            idle.set();
            idleGo.wait();
        }
        if (p != VideoStream::kBeforeParse) return;
        const int n = ++taken;
        if (n == 1) {
            firstTaken.set();
            firstGo.wait();
        } else if (n == 2) {
            secondTaken.set();
            secondGo.wait();
        }
    });
    auto releaseAll = [&] {
        idleGo.set();
        firstGo.set();
        secondGo.set();
    };
    SoftgpuAccounts before = accounts();
    {
        std::unique_ptr<VideoStream> v = initialised(s);
        ASSERT_TRUE(idle.wait());
        // As many as the bound holds: each call returns though nothing is
        // parsed.
        for (size_t i = 0; i < fit; ++i) {
            DecodeCall within;
            within.start(*v, filler);
            if (!within.returned.wait()) {
                ADD_FAILURE() << "call " << i << " waited within the bound";
                releaseAll();
            }
            within.thread.join();
            EXPECT_EQ(1, within.result) << i;
        }
        EXPECT_EQ(fit * length, v->waitingPacketBytes());
        EXPECT_EQ(0, roomWaits.load());

        // One more: over the bound, the call waits, also while the thread
        // has taken a packet and not yet parsed it.
        DecodeCall call;
        call.start(*v, filler);
        FrameQueue *queue = v->frameQueueForTesting();
        queue->waitUntil([&] { return v->roomWaitersForTesting() > 0 || call.returned.isSet(); });
        EXPECT_FALSE(call.returned.isSet()) << "the call returned with " << v->waitingPacketBytes() << " bytes waiting";
        EXPECT_EQ(1, v->roomWaitersForTesting());
        idleGo.set();
        EXPECT_TRUE(firstTaken.wait());
        EXPECT_EQ((fit + 1) * length, v->waitingPacketBytes());
        EXPECT_FALSE(call.returned.isSet()) << "the call returned before a packet was parsed";

        // The first packet parsed, the bytes are within the bound again: the
        // call returns while the thread is held before its second parse.
        firstGo.set();
        EXPECT_TRUE(secondTaken.wait());
        EXPECT_TRUE(call.returned.wait());
        EXPECT_EQ(1, call.result);
        EXPECT_EQ(fit * length, v->waitingPacketBytes());
        EXPECT_EQ(0, v->roomWaitersForTesting());
        EXPECT_EQ(1, roomWaits.load());
        releaseAll();

        // Filler only: no slice, no picture, an empty stream's end.
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        for (int i = 0; i < 40 && !out.endOfStream; ++i) ASSERT_EQ(1, v->decode(nullptr, 0, &out));
        EXPECT_EQ(1, out.endOfStream);
        EXPECT_EQ(0u, v->waitingPacketBytes());
    }
    expectNothingLeft(before);
}

// A call over the bound must not wait for a decoding thread that itself
// waits for the host: for a decode surface or a place in the display queue
// (every picture it decoded is still to be taken), or, at a new size, for
// the old pictures to be given back. The call goes on to hand out what
// there is.
TEST(Stream, ACallOverTheBoundDoesNotWaitForADecodingThreadThatWaitsForTheHost) {
    struct {
        const char *what;
        const char *name;
        bool newSize;  // the old pictures taken but the last, which is held
    } cases[] = {
        {"every picture still to be taken", "progressive-352x288.h264", false},
        {"a new size waits for the old pictures", "sequences/sizechange-176x144-320x180.h264", true},
    };
    const hoststream::Bytes filler = fillerPacket();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        DriverScope driver("{\"backend\":\"pattern\"}");
        const hoststream::Stream &s = hoststream::fixture(c.name);
        SoftgpuAccounts before = accounts();
        {
            std::unique_ptr<VideoStream> v = initialised(s);
            FrameQueue *queue = v->frameQueueForTesting();
            // With no frame output to take them: more pictures than the
            // surfaces and the display queue hold, or every picture of a
            // stream that changes its size.
            int queued = 0;
            do {
                for (const hoststream::Bytes &au : s.accessUnits) {
                    ASSERT_EQ(1, v->queuePacket(au.data(), (int)au.size()));
                    ++queued;
                }
            } while (!c.newSize && queued < 3 * (int)FrameQueue::cnMaximumSize);
            std::vector<CUVIDPARSERDISPINFO> held;
            int taken = 0;
            if (c.newSize) {
                // Each old picture given back as the next comes, but the last.
                auto waiting = [&] { return queue->idleWaiters() > 0 && queue->isEmpty(); };
                while (!waiting() && !v->threadEnded()) {
                    queue->waitUntil([&] { return !queue->isEmpty() || queue->idleWaiters() > 0 || v->threadEnded(); });
                    CUVIDPARSERDISPINFO info;
                    while (queue->dequeue(&info)) {
                        for (const CUVIDPARSERDISPINFO &h : held) queue->releasePicture(h);
                        held.assign(1, info);
                        ++taken;
                    }
                }
                ASSERT_EQ(1, queue->idleWaiters());
            } else {
                queue->waitUntil(
                    [&] { return queue->surfaceWaiters() > 0 || queue->enqueueWaiters() > 0 || v->threadEnded(); });
            }
            ASSERT_FALSE(v->threadEnded());
            // Behind it, more than the bound.
            while (v->waitingPacketBytes() <= (size_t)QUILLON_PENDING_PACKET_BYTES)
                ASSERT_EQ(1, v->queuePacket(filler.data(), (int)filler.size()));

            DecodeCall call;
            call.start(*v, filler);
            const bool returned = call.returned.wait();
            EXPECT_TRUE(returned) << "the call waited for a decoding thread that waits for it";
            if (!returned) {
                // Free the thread from here, so that the call can end.
                for (const CUVIDPARSERDISPINFO &h : held) queue->releasePicture(h);
                held.clear();
                while (!call.returned.isSet()) {
                    queue->waitUntil([&] { return !queue->isEmpty() || call.returned.isSet(); });
                    CUVIDPARSERDISPINFO info;
                    while (queue->dequeue(&info)) queue->releasePicture(info);
                }
            }
            call.thread.join();
            EXPECT_EQ(1, call.result);
            // What there was to hand out: a picture, unless the host's last
            // one is still held.
            if (!c.newSize) {
                EXPECT_NE(nullptr, call.out.data) << "the call handed out no picture";
            }
            for (const CUVIDPARSERDISPINFO &h : held) queue->releasePicture(h);

            // Every picture still comes, then the end.
            int pictures = taken + (call.out.data ? 1 : 0);
            DecoderOutputFrame out;
            memset(&out, 0, sizeof out);
            for (int i = 0; i < 4 * queued && !out.endOfStream; ++i) {
                ASSERT_EQ(1, v->decode(nullptr, 0, &out));
                if (out.data) ++pictures;
            }
            EXPECT_EQ(1, out.endOfStream);
            if (returned) {
                EXPECT_EQ(queued, pictures);
            }
        }
        expectNothingLeft(before);
    }
}

TEST(Stream, AFormatTheDecoderCannotTakeStopsTheStreamAfterThePicturesBefore) {
    struct {
        const char *name;
        int refuseSecondDecoder;  // the driver's answer to the decoder for the new size (0: made)
        int pictures;
        int stop = QUILLON_E_UNSUPPORTED_FORMAT;
    } cases[] = {
        {"unsupported/chroma422-176x144.h264", 0, 12},
        // Sizes the driver refuses, given at init as they are: no decoder
        // then, none for the stream's sequence either.
        {"unsupported/wide-4112x2160.h264", 0, 0},
        {"unsupported/tiny-16x16.h264", 0, 0},
        // Lossless macroblocks: a 4:2:0 8-bit format that says nothing of them.
        {"unsupported/lossless-176x144.h264", 0, 0},
        // HEVC: Main10 (10-bit samples, which NV12 cannot hold), and a size
        // below the 144x144 of NVIDIA's HEVC decoders.
        {"hevc/main10-352x288.hevc", 0, 0},
        {"hevc/unsupported/small-128x96.hevc", 0, 0},
        {"sequences/sizechange-176x144-320x180.h264", CUDA_ERROR_INVALID_VALUE, 24},
        // No room on the device for the new size's decoder: the host hears
        // that, not that the format is wrong.
        {"sequences/sizechange-176x144-320x180.h264", CUDA_ERROR_OUT_OF_MEMORY, 24, QUILLON_E_OUT_OF_DEVICE_MEMORY},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        DriverScope driver("{\"backend\":\"pattern\"}");
        const hoststream::Stream &s = hoststream::fixture(c.name);
        SoftgpuAccounts before = accounts();
        {
            // The set-up's decoder is made; the one for the new size is not.
            if (c.refuseSecondDecoder) {
                ASSERT_EQ(0, softgpu().set_fault("cuvidCreateDecoder", c.refuseSecondDecoder, 1, 1));
            }
            std::unique_ptr<VideoStream> v = initialised(s);
            DecoderOutputFrame out;
            int pictures = 0, result = 1;
            testing::internal::CaptureStdout();
            size_t i = 0;
            for (; i < s.accessUnits.size() && result == 1; ++i) {
                memset(&out, 0, sizeof out);
                result = v->decode(s.accessUnits[i].data(), (int)s.accessUnits[i].size(), &out);
                if (out.data) ++pictures;
            }
            // A packet refused with the stop is not taken, but the pictures
            // decoded before the stop still come with the calls of the end,
            // as a host drains them.
            result = 1;
            for (int k = 0; k < 40 && result == 1; ++k) {
                memset(&out, 0, sizeof out);
                result = v->decode(nullptr, 0, &out);
                if (out.data) ++pictures;
                EXPECT_EQ(0, out.endOfStream);
            }
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(c.stop, result);
            EXPECT_EQ(c.pictures, pictures) << "the part before";
            EXPECT_EQ(c.stop, v->threadExitCode());
            // From then on: the same answer, with a packet or without.
            const hoststream::Bytes &au = s.accessUnits[0];
            EXPECT_EQ(c.stop, v->decode(au.data(), (int)au.size(), &out));
            EXPECT_EQ(c.stop, v->decode(nullptr, 0, &out));
            EXPECT_EQ(nullptr, out.data);
            EXPECT_EQ(0, out.endOfStream);
        }
        expectNothingLeft(before);
    }
}

TEST(Stream, DecodingThreadWithoutAStream) {
    EXPECT_EQ(VideoStream::kThreadWithoutStream, VideoStream::decodingThread(nullptr));
}

}  // namespace
