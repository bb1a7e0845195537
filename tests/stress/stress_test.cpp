// Sixteen handles in sixteen threads, each created, initialised, fed a random
// part of a stream (several access units per call at times, so that the
// decoding thread runs ahead, fills the queue and waits for a surface or for
// room), then drained or destroyed in the middle; probes run alongside.
// Every export call must return (a hang ends the program), every drained
// stream must be complete and byte-exact, and nothing may be left behind.
#include "support.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

const char *const kFixture = "progressive-352x288.h264";
const int kThreads = 16;
const int kRoundsPerThread = 6;
const int kProbes = 8;

// The reference: the pictures of the whole stream in the order one plain
// decode delivers them.
std::vector<uint64_t> referenceOrder(const hoststream::Stream &s) {
    rel::Run run = rel::decodeThrough(s, rel::Hooks());
    EXPECT_EQ("", rel::inventedPictures(s, run.pictures));
    EXPECT_EQ(s.accessUnits.size(), run.pictures.size());
    return run.pictures;
}

struct Tally {
    std::atomic<int> rounds{0}, drained{0}, destroyedEarly{0}, neverInitialised{0}, pictures{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    void fail(const std::string &why) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(why);
    }
};

enum Ending { kDrain, kDestroyInTheMiddle, kDestroyAfterInit, kDestroyUninitialised };

void oneRound(const hoststream::Stream &s, const std::vector<uint64_t> &reference, std::mt19937 &random, int thread,
              int round, Tally *tally) {
    std::ostringstream who;
    who << "thread " << thread << " round " << round;
    Ending ending = (Ending)(random() % 8 < 4 ? kDrain : random() % 8 < 6 ? kDestroyInTheMiddle
                                                   : random() % 2 ? kDestroyAfterInit : kDestroyUninitialised);
    size_t count = ending == kDrain && random() % 2 ? s.accessUnits.size() : random() % (s.accessUnits.size() + 1);
    size_t maxGroup = 1 + random() % 8;

    DecoderHandle h = apiCudaCreateDecoder();
    if (!h) return tally->fail(who.str() + ": no handle");
    if (ending != kDestroyUninitialised) {
        DecoderInitParams params = rel::initParams(s);
        int result = 0;
        rel::bounded("apiCudaInitDecoder", rel::kPromptly, [&] { result = apiCudaInitDecoder(h, &params); });
        if (result != 1) tally->fail(who.str() + ": init gave " + std::to_string(result));
    }
    std::vector<uint64_t> got;
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    auto call = [&](const hoststream::Bytes *packet) {
        int result = 0;
        rel::bounded("apiCudaVideoDecode", rel::kPromptly, [&] {
            result = packet ? apiCudaVideoDecode(h, const_cast<uint8_t *>(packet->data()), (int32_t)packet->size(), &out)
                            : apiCudaVideoDecode(h, nullptr, 0, &out);
        });
        if (result != 1) tally->fail(who.str() + ": decode gave " + std::to_string(result));
        if (out.data && out.frameCount) got.push_back(hoststream::pictureHash(out));
    };
    if (ending == kDrain || ending == kDestroyInTheMiddle) {
        // Several access units in one call, as a host that batches them would
        // hand them: the decoding thread gets ahead of the frame output.
        for (size_t i = 0; i < count;) {
            size_t group = 1 + random() % maxGroup;
            hoststream::Bytes packet;
            for (size_t j = 0; j < group && i < count; ++j, ++i)
                packet.insert(packet.end(), s.accessUnits[i].begin(), s.accessUnits[i].end());
            call(&packet);
        }
    }
    if (ending == kDrain) {
        int calls = 0;
        while (!out.endOfStream && calls++ < (int)count + 8) call(nullptr);
        if (!out.endOfStream) tally->fail(who.str() + ": no end after " + std::to_string(calls) + " calls");
        // A part of the stream in decode order is complete on its own: each of
        // its pictures once; the whole stream in the reference's order.
        std::multiset<uint64_t> expected(s.pictures.begin(), s.pictures.begin() + (long)count);
        if (std::multiset<uint64_t>(got.begin(), got.end()) != expected)
            tally->fail(who.str() + ": drained " + std::to_string(got.size()) + " pictures, not the " +
                        std::to_string(count) + " fed");
        if (count == s.accessUnits.size() && got != reference) tally->fail(who.str() + ": not in the reference's order");
        tally->drained++;
    } else if (ending == kDestroyInTheMiddle) {
        tally->destroyedEarly++;
    } else if (ending == kDestroyUninitialised) {
        tally->neverInitialised++;
    }
    tally->pictures += (int)got.size();
    int destroyed = 0;
    rel::bounded("apiCudaDestroyDecoder", rel::kPromptly, [&] { destroyed = apiCudaDestroyDecoder(h); });
    if (destroyed != 1) tally->fail(who.str() + ": destroy gave " + std::to_string(destroyed));
    tally->rounds++;
}

TEST(Stress, SixteenHandlesInSixteenThreadsWithProbes) {
    const hoststream::Stream &s = hoststream::fixture(kFixture);
    ASSERT_GE(s.accessUnits.size(), 12u);
    testdriver::configurePattern();
    SoftgpuAccounts before = testdriver::accounts();
    const std::vector<uint64_t> reference = referenceOrder(s);
    ASSERT_EQ(s.accessUnits.size(), reference.size());

    Tally tally;
    std::atomic<int> probesOk{0};
    std::vector<std::thread> threads;
    const unsigned seed = (unsigned)::testing::UnitTest::GetInstance()->random_seed() + 20261230u;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(seed + (unsigned)t * 7919u);
            for (int r = 0; r < kRoundsPerThread; ++r) oneRound(s, reference, random, t, r, &tally);
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kProbes; ++i) {
            int result = 0;
            rel::bounded("apiCudaSupportHardwareDecode", rel::kPromptly,
                         [&] { result = apiCudaSupportHardwareDecode(); });
            if (result == 1) probesOk++;
        }
    });
    for (std::thread &t : threads) t.join();

    for (const std::string &f : tally.failures) ADD_FAILURE() << f;
    EXPECT_EQ(kThreads * kRoundsPerThread, tally.rounds.load());
    EXPECT_EQ(kProbes, probesOk.load());
    // Each kind of ending must have happened, or the run proved less than it says.
    EXPECT_GT(tally.drained.load(), 0);
    EXPECT_GT(tally.destroyedEarly.load(), 0);
    SoftgpuAccounts after = testdriver::accounts();
    EXPECT_EQ("", testdriver::leftBehind(before, after));
    printf("stress (seed %u): %d rounds in %d threads, %d drained, %d destroyed mid-stream, %d never initialised, "
           "%d pictures, %d probes\n",
           seed, tally.rounds.load(), kThreads, tally.drained.load(), tally.destroyedEarly.load(),
           tally.neverInitialised.load(), tally.pictures.load(), probesOk.load());
}

// The decoding thread far ahead of the host: all access units in one call
// fill the queue and take every surface (eight at 1920x1088), so the thread
// waits for a surface or for room; the destroy must end it promptly.
TEST(Stress, DestroyWhileTheDecodingThreadWaits) {
    for (const char *name : {"progressive-1920x1080.h264", "progressive-352x288.h264", "hevc/uhd-3840x2160.hevc"}) {
        const hoststream::Stream &s = hoststream::fixture(name);
        ASSERT_FALSE(s.accessUnits.empty()) << name;
        testdriver::configurePattern();
        SoftgpuAccounts before = testdriver::accounts();
        hoststream::Bytes everything;
        for (int copy = 0; copy < 4; ++copy)
            for (const hoststream::Bytes &u : s.accessUnits) everything.insert(everything.end(), u.begin(), u.end());
        long long decodedBefore = before.picturesDecoded;

        DecoderHandle h = apiCudaCreateDecoder();
        DecoderInitParams params = rel::initParams(s);
        ASSERT_EQ(1, apiCudaInitDecoder(h, &params));
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        for (int i = 0; i < 3; ++i)
            rel::bounded("apiCudaVideoDecode", rel::kPromptly,
                         [&] { EXPECT_EQ(1, apiCudaVideoDecode(h, everything.data(), (int32_t)everything.size(), &out)); });
        // Some pictures were decoded, but far from all: the thread is held up.
        long long decoded = testdriver::accounts().picturesDecoded - decodedBefore;
        EXPECT_LT(decoded, (long long)(12 * s.accessUnits.size())) << name;
        rel::bounded("apiCudaDestroyDecoder", rel::kPromptly, [&] { EXPECT_EQ(1, apiCudaDestroyDecoder(h)); });
        EXPECT_EQ("", testdriver::leftBehind(before, testdriver::accounts())) << name;
    }
}

}  // namespace
