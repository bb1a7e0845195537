// A careless host's handles: destroyed twice, used after the destroy, made
// up, destroyed while another thread is inside a call on them, shared by two
// threads, and all of it from many threads at once. Each gets a code or is
// served correctly; nothing is freed under a call, nothing hangs, nothing is
// left behind in the driver. The races are made exact with the seams of the
// exports and of the stream, which hold one call at a chosen point while
// another comes.
#include "driver.h"
#include "exports.h"
#include "hoststream.h"
#include "latch.h"
#include "quillon.h"
#include "videostream.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kFixture = "progressive-352x288.h264";

// Long enough for any sanitizer or Wine: only a call that never comes waits
// this long, and the test fails on it instead of hanging.
const auto kNeverThatLong = std::chrono::seconds(60);


// The seams of one test: the call made by the thread marked to be held stops
// at its point until released; every thread that finds its handle busy says
// so, and every taking and giving back of a handle is logged in the order in
// which the handle changed hands.
struct Seams {
    std::atomic<std::thread::id> heldThread{};
    std::atomic<int> heldPoint{-1};       // exports::TestPoint, or 100 + VideoStream::TestPoint
    Latch held, release;
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> busy;       // threads that found their handle busy
    std::vector<std::pair<std::thread::id, exports::TestPoint>> hands;  // kHandleTaken and kHandleGiven

    // A second thread held at the same point, after the first.
    std::atomic<std::thread::id> nextThread{};
    Latch nextHeld, nextRelease;

    void reach(int point) {
        if (point != heldPoint.load()) return;
        if (std::this_thread::get_id() == nextThread.load()) {
            nextThread.store(std::thread::id());  // once
            nextHeld.set();
            EXPECT_TRUE(nextRelease.wait()) << "the second held call was never released";
            return;
        }
        if (std::this_thread::get_id() != heldThread.load()) return;
        heldThread.store(std::thread::id());  // once
        held.set();
        EXPECT_TRUE(release.wait()) << "the held call was never released";
    }
    void noteBusy() {
        std::lock_guard<std::mutex> lock(mutex);
        busy.insert(std::this_thread::get_id());
        changed.notify_all();
    }
    void noteHands(exports::TestPoint point) {
        std::lock_guard<std::mutex> lock(mutex);
        hands.emplace_back(std::this_thread::get_id(), point);
    }
    // A call of this test has returned.
    void noteDone() {
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    }
    // Until thread `who` found its handle busy (true) or `done` is set first.
    bool waitBusyOrDone(std::thread::id who, Latch &done) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kNeverThatLong, [&] { return busy.count(who) || done.isSet(); });
        return busy.count(who) != 0;
    }
    // "" when thread `later` took its handle only after thread `earlier` had
    // given it back (each once), else what happened.
    std::string tookAfterReturn(std::thread::id later, std::thread::id earlier) {
        std::lock_guard<std::mutex> lock(mutex);
        long given = -1, taken = -1;
        for (size_t i = 0; i < hands.size(); ++i) {
            if (hands[i].first == earlier && hands[i].second == exports::kHandleGiven && given < 0) given = (long)i;
            if (hands[i].first == later && hands[i].second == exports::kHandleTaken && taken < 0) taken = (long)i;
        }
        if (taken < 0) return "the second never took the handle";
        if (given < 0) return "the first never gave the handle back";
        if (taken < given) return "the second took the handle while the first held it";
        return "";
    }
    bool wasBusy(std::thread::id who) {
        std::lock_guard<std::mutex> lock(mutex);
        return busy.count(who) != 0;
    }
};

std::atomic<Seams *> g_seams{nullptr};

void exportsHook(DecoderHandle, exports::TestPoint point) {
    Seams *seams = g_seams.load();
    if (!seams) return;
    switch (point) {
    case exports::kHandleBusy:
        seams->noteBusy();
        break;
    case exports::kHandleTaken:
    case exports::kHandleGiven:
        seams->noteHands(point);
        break;
    default:
        seams->reach(point);
        break;
    }
}

void streamHook(VideoStream *, VideoStream::TestPoint point) {
    Seams *seams = g_seams.load();
    if (seams) seams->reach(100 + point);
}

struct SeamScope {
    explicit SeamScope(Seams *seams) {
        g_seams.store(seams);
        exports::setTestHook(exportsHook);
        VideoStream::setTestHook(streamHook);
    }
    ~SeamScope() {
        exports::setTestHook(nullptr);
        VideoStream::setTestHook(nullptr);
        g_seams.store(nullptr);
    }
};

// A thread that makes one call and says when it has returned.
struct Caller {
    Latch done;
    int result = 0;
    std::thread thread;
    template <typename F> void start(F call) {
        thread = std::thread([this, call] {
            result = call();
            done.set();
            if (Seams *seams = g_seams.load()) seams->noteDone();
        });
    }
    std::thread::id id() const { return thread.get_id(); }
};

const hoststream::Stream &stream() { return hoststream::fixture(kFixture); }

DecoderHandle initialised() {
    DecoderHandle h = apiCudaCreateDecoder();
    EXPECT_NE(nullptr, h);
    DecoderInitParams params;
    hoststream::fillInitParams(stream(), &params);
    EXPECT_EQ(QUILLON_OK, apiCudaInitDecoder(h, &params));
    return h;
}

int feed(DecoderHandle h, size_t i, DecoderOutputFrame *out) {
    hoststream::Bytes p = stream().accessUnits[i];
    return apiCudaVideoDecode(h, p.data(), (int32_t)p.size(), out);
}

class HandleMisuse : public ::testing::Test {
protected:
    void SetUp() override {
        testdriver::configurePattern();
        before_ = testdriver::accounts();
        ASSERT_FALSE(stream().accessUnits.empty());
    }
    void TearDown() override { testdriver::expectNothingLeft(before_); }

    // Every call a host can make on a handle that is no longer (or never
    // was) one: each gets its null-handle code.
    static void expectRefusedEverywhere(DecoderHandle h) {
        DecoderInitParams params;
        hoststream::fillInitParams(stream(), &params);
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        EXPECT_EQ(QUILLON_E_INIT_NULL_HANDLE, apiCudaInitDecoder(h, &params));
        EXPECT_EQ(QUILLON_E_DECODE_NULL_HANDLE, feed(h, 0, &out));
        EXPECT_EQ(QUILLON_E_DECODE_NULL_HANDLE, apiCudaVideoDecode(h, nullptr, 0, &out));
        EXPECT_EQ(QUILLON_E_DESTROY_NULL_HANDLE, apiCudaDestroyDecoder(h));
        EXPECT_EQ(QUILLON_E_DESTROY_NULL_HANDLE, apiCudaDestroyDecoder(h));
    }

    // Decodes the whole stream on h from packet `from` on; appends every
    // picture's hash and frameCount.
    static void decodeRest(DecoderHandle h, size_t from, std::vector<uint64_t> *pictures, std::vector<int> *counts) {
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        for (size_t i = from; i < stream().accessUnits.size(); ++i) {
            ASSERT_EQ(QUILLON_OK, feed(h, i, &out));
            if (out.data) pictures->push_back(hoststream::pictureHash(out)), counts->push_back(out.frameCount);
        }
        for (int i = 0; i < 64 && !out.endOfStream; ++i) {
            ASSERT_EQ(QUILLON_OK, apiCudaVideoDecode(h, nullptr, 0, &out));
            if (out.data) pictures->push_back(hoststream::pictureHash(out)), counts->push_back(out.frameCount);
        }
        EXPECT_EQ(1, out.endOfStream);
    }

    // "" when the pictures are the stream's, each once, counted 1, 2, 3, ...
    static std::string wrongPictures(const std::vector<uint64_t> &pictures, std::vector<int> counts) {
        std::multiset<uint64_t> expected(stream().pictures.begin(), stream().pictures.end());
        std::multiset<uint64_t> got(pictures.begin(), pictures.end());
        std::string why;
        if (got != expected)
            why += std::to_string(pictures.size()) + " pictures delivered of " +
                   std::to_string(stream().pictures.size()) + ", or some not the stream's or twice; ";
        std::sort(counts.begin(), counts.end());
        for (size_t i = 0; i < counts.size(); ++i)
            if (counts[i] != (int)i + 1) {
                why += "frame counts are not 1.." + std::to_string(counts.size()) + "; ";
                break;
            }
        return why;
    }

private:
    SoftgpuAccounts before_;
};

// ---- handles that are no longer handles ----

struct StaleCase {
    const char *what;
    std::function<DecoderHandle()> make;  // gives a handle that is not live
};

int g_hostVariable;

const StaleCase kStaleCases[] = {
    {"destroyed right after creation",
     [] {
         DecoderHandle h = apiCudaCreateDecoder();
         EXPECT_EQ(QUILLON_OK, apiCudaDestroyDecoder(h));
         return h;
     }},
    {"destroyed in mid-stream",
     [] {
         DecoderHandle h = initialised();
         DecoderOutputFrame out;
         for (size_t i = 0; i < 5; ++i) EXPECT_EQ(QUILLON_OK, feed(h, i, &out));
         EXPECT_EQ(QUILLON_OK, apiCudaDestroyDecoder(h));
         return h;
     }},
    {"destroyed after its end",
     [] {
         DecoderHandle h = initialised();
         DecoderOutputFrame out;
         memset(&out, 0, sizeof out);
         for (int i = 0; i < 8 && !out.endOfStream; ++i) EXPECT_EQ(QUILLON_OK, apiCudaVideoDecode(h, nullptr, 0, &out));
         EXPECT_EQ(1, out.endOfStream);
         EXPECT_EQ(QUILLON_OK, apiCudaDestroyDecoder(h));
         return h;
     }},
    {"never given out: a host variable's address", [] { return (DecoderHandle)&g_hostVariable; }},
    {"never given out: a result code", [] { return (DecoderHandle)(uintptr_t)QUILLON_OK; }},
    {"never given out: all bits set", [] { return (DecoderHandle)~(uintptr_t)0; }},
};

void PrintTo(const StaleCase &c, std::ostream *os) { *os << c.what; }

class StaleHandle : public HandleMisuse, public ::testing::WithParamInterface<StaleCase> {};

// A stale handle is refused by every function, however often, and stays
// refused while a live handle made after it decodes its stream: the live one
// has another number and nothing a stale call does reaches it.
TEST_P(StaleHandle, EveryCallGetsItsNullHandleCodeAndALiveHandleGoesOn) {
    DecoderHandle stale = GetParam().make();
    expectRefusedEverywhere(stale);

    DecoderHandle live = initialised();
    EXPECT_NE(stale, live);
    std::vector<uint64_t> pictures;
    std::vector<int> counts;
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    for (size_t i = 0; i < stream().accessUnits.size(); ++i) {
        ASSERT_EQ(QUILLON_OK, feed(live, i, &out));
        if (out.data) pictures.push_back(hoststream::pictureHash(out)), counts.push_back(out.frameCount);
        if (i == 3) expectRefusedEverywhere(stale);
    }
    decodeRest(live, stream().accessUnits.size(), &pictures, &counts);
    EXPECT_EQ("", wrongPictures(pictures, counts));
    EXPECT_EQ(QUILLON_OK, apiCudaDestroyDecoder(live));
    expectRefusedEverywhere(live);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleHandle, ::testing::ValuesIn(kStaleCases),
                         [](const ::testing::TestParamInfo<StaleCase> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

// ---- one call at a time ----

// Where the call in progress is held while the destroy comes.
struct HeldCall {
    const char *what;
    int point;  // exports::TestPoint, or 100 + VideoStream::TestPoint
    bool packetsFirst;  // the held call is a packet call in mid-stream; else the end of a stream without packets
};

const HeldCall kHeldCalls[] = {
    // The held call holds the handle and has not reached the stream.
    {"PacketCallAtItsEntry", exports::kCallEntered, true},
    // The held call is the end of a stream that never had a packet: it is
    // about to see the decoding thread done and join it, as the destroy
    // does.
    {"EndCallAboutToJoinTheDecodingThread", 100 + VideoStream::kEndCheck, false},
};

void PrintTo(const HeldCall &c, std::ostream *os) { *os << c.what; }

class DestroyDuringCall : public HandleMisuse, public ::testing::WithParamInterface<HeldCall> {};

// The destroy waits for the call in progress and frees the stream only once
// it has returned; from then on the handle is refused.
TEST_P(DestroyDuringCall, WaitsForTheCallThenFrees) {
    const HeldCall &c = GetParam();
    DecoderHandle h = initialised();
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    if (c.packetsFirst) {
        for (size_t i = 0; i < 4; ++i) ASSERT_EQ(QUILLON_OK, feed(h, i, &out));
    }

    Seams seams;
    SeamScope scope(&seams);
    Caller call, destroy;
    seams.heldPoint.store(c.point);
    call.start([&] {
        seams.heldThread.store(std::this_thread::get_id());
        return c.packetsFirst ? feed(h, 4, &out) : apiCudaVideoDecode(h, nullptr, 0, &out);
    });
    ASSERT_TRUE(seams.held.wait()) << "the call never reached its point";

    destroy.start([&] { return apiCudaDestroyDecoder(h); });
    EXPECT_TRUE(seams.waitBusyOrDone(destroy.id(), destroy.done)) << "the destroy did not wait for the call";
    EXPECT_FALSE(destroy.done.isSet()) << "the destroy returned while a call was inside the stream";

    seams.release.set();
    ASSERT_TRUE(call.done.wait());
    ASSERT_TRUE(destroy.done.wait()) << "the destroy never returned after the call";
    std::thread::id callId = call.id(), destroyId = destroy.id();
    call.thread.join();
    destroy.thread.join();
    EXPECT_EQ("", seams.tookAfterReturn(destroyId, callId));
    EXPECT_EQ(QUILLON_OK, call.result);
    EXPECT_EQ(QUILLON_OK, destroy.result);
    expectRefusedEverywhere(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, DestroyDuringCall, ::testing::ValuesIn(kHeldCalls),
                         [](const ::testing::TestParamInfo<HeldCall> &info) { return std::string(info.param.what); });

// Calls that come while the destroy waits for the call in progress: one
// that found the handle busy before the destroy took it out is either served
// before the destroy frees the stream or refused after; one that comes after
// is refused at once, without waiting.
TEST_F(HandleMisuse, CallsMeetingADestroyAreServedOrRefused) {
    DecoderHandle h = initialised();
    DecoderOutputFrame out, waitingOut, lateOut;
    memset(&out, 0, sizeof out);
    memset(&waitingOut, 0, sizeof waitingOut);
    memset(&lateOut, 0, sizeof lateOut);
    Seams seams;
    SeamScope scope(&seams);
    Caller call, waiting, destroy, late;
    seams.heldPoint.store(exports::kCallEntered);
    call.start([&] {
        seams.heldThread.store(std::this_thread::get_id());
        return feed(h, 0, &out);
    });
    ASSERT_TRUE(seams.held.wait());
    waiting.start([&] { return feed(h, 1, &waitingOut); });
    ASSERT_TRUE(seams.waitBusyOrDone(waiting.id(), waiting.done));
    destroy.start([&] { return apiCudaDestroyDecoder(h); });
    ASSERT_TRUE(seams.waitBusyOrDone(destroy.id(), destroy.done));
    late.start([&] { return apiCudaVideoDecode(h, nullptr, 0, &lateOut); });
    ASSERT_TRUE(late.done.wait()) << "a call on a handle being destroyed waited";
    EXPECT_EQ(QUILLON_E_DECODE_NULL_HANDLE, late.result);
    EXPECT_FALSE(destroy.done.isSet());
    seams.release.set();
    call.thread.join();
    waiting.thread.join();
    destroy.thread.join();
    late.thread.join();
    EXPECT_EQ(QUILLON_OK, call.result);
    EXPECT_TRUE(waiting.result == QUILLON_OK || waiting.result == QUILLON_E_DECODE_NULL_HANDLE) << waiting.result;
    EXPECT_EQ(QUILLON_OK, destroy.result);
    expectRefusedEverywhere(h);
}

// A second decode call on the handle waits until the first has returned; the
// stream then goes on as if one thread had made both calls.
TEST_F(HandleMisuse, SecondCallWaitsForTheFirst) {
    DecoderHandle h = initialised();
    std::vector<uint64_t> pictures;
    std::vector<int> counts;
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    const size_t k = 4;
    for (size_t i = 0; i < k; ++i) {
        ASSERT_EQ(QUILLON_OK, feed(h, i, &out));
        if (out.data) pictures.push_back(hoststream::pictureHash(out)), counts.push_back(out.frameCount);
    }
    {
        Seams seams;
        SeamScope scope(&seams);
        Caller first, second;
        DecoderOutputFrame firstOut, secondOut;
        memset(&firstOut, 0, sizeof firstOut);
        memset(&secondOut, 0, sizeof secondOut);
        uint64_t firstHash = 0;
        seams.heldPoint.store(exports::kCallEntered);
        first.start([&] {
            seams.heldThread.store(std::this_thread::get_id());
            int r = feed(h, k, &firstOut);
            // The picture's bytes are the host's until the next call on the
            // handle: the second call, once it holds the handle, is held
            // until this thread has read them.
            if (firstOut.data) firstHash = hoststream::pictureHash(firstOut);
            return r;
        });
        ASSERT_TRUE(seams.held.wait());
        second.start([&] { return feed(h, k + 1, &secondOut); });
        EXPECT_TRUE(seams.waitBusyOrDone(second.id(), second.done)) << "the second call did not find the handle busy";
        EXPECT_FALSE(second.done.isSet()) << "the second call ran beside the first";
        std::thread::id firstId = first.id(), secondId = second.id();
        seams.nextThread.store(secondId);
        seams.release.set();
        first.thread.join();
        EXPECT_TRUE(seams.nextHeld.wait()) << "the second call never held the handle";
        seams.nextRelease.set();
        second.thread.join();
        EXPECT_EQ("", seams.tookAfterReturn(secondId, firstId));
        EXPECT_EQ(QUILLON_OK, first.result);
        EXPECT_EQ(QUILLON_OK, second.result);
        if (firstOut.data) pictures.push_back(firstHash), counts.push_back(firstOut.frameCount);
        if (secondOut.data) pictures.push_back(hoststream::pictureHash(secondOut)), counts.push_back(secondOut.frameCount);
    }
    decodeRest(h, k + 2, &pictures, &counts);
    EXPECT_EQ("", wrongPictures(pictures, counts));
    EXPECT_EQ(QUILLON_OK, apiCudaDestroyDecoder(h));
}

// Two threads drain one handle at once, as a careless host would: every
// picture comes out once, each call with a frame count of its own. (The
// threads look at the counts only: a picture's bytes belong to the thread
// that got them only until the other thread's next call.)
TEST_F(HandleMisuse, TwoThreadsDrainingOneHandleGetEachPictureOnce) {
    DecoderHandle h = initialised();
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    std::vector<int> counts;
    for (size_t i = 0; i < stream().accessUnits.size(); ++i) {
        ASSERT_EQ(QUILLON_OK, feed(h, i, &out));
        if (out.data) counts.push_back(out.frameCount);
    }
    std::mutex mutex;
    std::atomic<bool> ended{false};
    std::atomic<int> failures{0};
    auto drain = [&] {
        DecoderOutputFrame mine;
        memset(&mine, 0, sizeof mine);
        for (int i = 0; i < 200 && !ended.load(); ++i) {
            if (apiCudaVideoDecode(h, nullptr, 0, &mine) != QUILLON_OK) ++failures;
            if (mine.endOfStream) ended.store(true);
            if (mine.data) {
                std::lock_guard<std::mutex> lock(mutex);
                counts.push_back(mine.frameCount);
            }
        }
    };
    std::thread a(drain), b(drain);
    a.join();
    b.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(stream().accessUnits.size(), counts.size());
    std::sort(counts.begin(), counts.end());
    for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ((int)i + 1, counts[i]) << "call " << i;
    EXPECT_EQ(QUILLON_OK, apiCudaDestroyDecoder(h));
}

// ---- everything at once ----

// Owners create, feed and destroy handles while vandals destroy and decode on
// whatever handle was published last, live or not. Every call answers with
// success or its null-handle code, each handle is destroyed exactly once,
// and the sanitizer builds see no race and no freed memory.
TEST_F(HandleMisuse, ManyThreadsCreateUseAndDestroyAtOnce) {
    const int kOwners = 6, kVandals = 3, kRounds = 5;
    std::atomic<DecoderHandle> published{nullptr};
    std::atomic<int> made{0}, destroyed{0}, wrong{0}, ownersLeft{kOwners};
    auto owner = [&](int seed) {
        std::mt19937 random(seed);
        for (int round = 0; round < kRounds; ++round) {
            DecoderHandle h = apiCudaCreateDecoder();
            if (!h) {
                ++wrong;
                continue;
            }
            ++made;
            published.store(h);
            DecoderInitParams params;
            hoststream::fillInitParams(stream(), &params);
            int r = apiCudaInitDecoder(h, &params);
            if (r != QUILLON_OK && r != QUILLON_E_INIT_NULL_HANDLE) ++wrong;
            size_t n = random() % (stream().accessUnits.size() + 1);
            DecoderOutputFrame out;
            memset(&out, 0, sizeof out);
            for (size_t i = 0; i < n; ++i) {
                r = feed(h, i, &out);
                if (r == QUILLON_E_DECODE_NULL_HANDLE) break;
                // A vandal may have ended the stream.
                if (r != QUILLON_OK && r != QUILLON_E_STREAM_ENDED) ++wrong;
            }
            r = apiCudaDestroyDecoder(h);
            if (r == QUILLON_OK)
                ++destroyed;
            else if (r != QUILLON_E_DESTROY_NULL_HANDLE)
                ++wrong;
        }
        --ownersLeft;
    };
    auto vandal = [&](int seed) {
        std::mt19937 random(seed);
        DecoderOutputFrame out;
        while (ownersLeft.load() > 0) {
            DecoderHandle h = published.load();
            if (!h) {
                std::this_thread::yield();
                continue;
            }
            int r;
            switch (random() % 3) {
            case 0:
                r = apiCudaDestroyDecoder(h);
                if (r == QUILLON_OK)
                    ++destroyed;
                else if (r != QUILLON_E_DESTROY_NULL_HANDLE)
                    ++wrong;
                break;
            case 1:
                memset(&out, 0, sizeof out);
                r = apiCudaVideoDecode(h, nullptr, 0, &out);
                // Ending someone's stream is the vandal's right; any code
                // but these is not.
                if (r != QUILLON_OK && r != QUILLON_E_DECODE_NULL_HANDLE && r != QUILLON_E_NOT_H264) ++wrong;
                break;
            default:
                r = feed(h, 0, &out);
                if (r != QUILLON_OK && r != QUILLON_E_DECODE_NULL_HANDLE && r != QUILLON_E_NOT_H264 &&
                    r != QUILLON_E_STREAM_ENDED)
                    ++wrong;
                break;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kOwners; ++i) threads.emplace_back(owner, 100 + i);
    for (int i = 0; i < kVandals; ++i) threads.emplace_back(vandal, 200 + i);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(kOwners * kRounds, made.load());
    EXPECT_EQ(made.load(), destroyed.load()) << "a handle was destroyed twice, or not at all";
}

}  // namespace
