// Several driver failures in one stream, where the matrix fails one call at a
// time: up to three rules, each an entry point of the decoding thread or the
// frame output failing after some calls, once, a few times or for good, with
// a code a driver gives. The rules come from a fixed seed a round, so a
// failing round is named with its rules and can be run again alone
// (QUILLON_FAULT_SEED=n QUILLON_FAULT_ROUNDS=1). Whatever the rules, every
// export call returns, answers success or one of the documented stops, no
// picture is invented, every lock is unlocked once, no frame stays mapped
// and the destroy leaves nothing behind.
#include "support.h"

#include "cudatypes.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

const char *const kEntries[] = {
    "cuvidCtxLock",      "cuvidCtxUnlock",       "cuvidParseVideoData", "cuvidDecodePicture",
    "cuvidGetDecodeStatus", "cuvidCreateDecoder", "cuCtxPushCurrent_v2", "cuCtxPopCurrent_v2",
    "cuMemAllocHost_v2", "cuMemcpyDtoHAsync_v2", "cuStreamSynchronize", "map",
    "unmap",
};
const int kCodes[] = {CUDA_ERROR_INVALID_VALUE, CUDA_ERROR_OUT_OF_MEMORY, CUDA_ERROR_INVALID_CONTEXT,
                      CUDA_ERROR_LAUNCH_FAILED, CUDA_ERROR_UNKNOWN};
// Progressive streams, whose every picture the pattern backend predicts: one
// of a single size and one that changes its size twice (a new decoder each
// time, which may be refused too), in H.264 and in HEVC.
const char *const kFixtures[] = {"progressive-352x288.h264", "sequences/sizechange-176x144-320x180.h264",
                                 "hevc/bpyramid-352x288.hevc", "hevc/sizechange-176x144-320x180.hevc"};

struct Rule {
    std::string entry;
    int code, after, count;
};

std::string describe(const std::vector<Rule> &rules) {
    std::string text;
    for (const Rule &r : rules)
        text += r.entry + " fails with " + std::to_string(r.code) + " after " + std::to_string(r.after) +
                " calls, " + (r.count < 0 ? std::string("for good") : std::to_string(r.count) + "x") + "; ";
    return text;
}

int envOr(const char *name, int fallback) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

TEST(FaultCombinations, EveryRunEndsCleanlyWhateverFails) {
    const int rounds = envOr("QUILLON_FAULT_ROUNDS", 40);
    const int firstSeed = envOr("QUILLON_FAULT_SEED", 1);
    testdriver::configurePattern();
    for (int seed = firstSeed; seed < firstSeed + rounds; ++seed) {
        std::mt19937 rng((unsigned)seed);
        const std::string fixture = kFixtures[rng() % (sizeof kFixtures / sizeof *kFixtures)];
        std::vector<Rule> rules(1 + rng() % 3);
        for (Rule &r : rules) {
            std::string entry = kEntries[rng() % (sizeof kEntries / sizeof *kEntries)];
            if (entry == "map") entry = sizeof(void *) == 8 ? "cuvidMapVideoFrame64" : "cuvidMapVideoFrame";
            if (entry == "unmap") entry = sizeof(void *) == 8 ? "cuvidUnmapVideoFrame64" : "cuvidUnmapVideoFrame";
            r.entry = entry;
            r.code = kCodes[rng() % (sizeof kCodes / sizeof *kCodes)];
            r.after = (int)(rng() % 40);
            r.count = rng() % 4 == 0 ? -1 : 1 + (int)(rng() % 3);
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + fixture + ": " + describe(rules));
        const hoststream::Stream &s = hoststream::fixture(fixture);
        const SoftgpuAccounts before = testdriver::accounts();
        const long long locks = testdriver::softgpu().calls("cuvidCtxLock");
        const long long unlocks = testdriver::softgpu().calls("cuvidCtxUnlock");

        rel::Hooks hooks;
        hooks.afterInit = [&] {
            for (const Rule &r : rules)
                ASSERT_EQ(0, testdriver::softgpu().set_fault(r.entry.c_str(), r.code, r.after, r.count)) << r.entry;
        };
        // The destroy's own failures are the matrix's: here it must release all.
        hooks.afterDrain = [] { testdriver::softgpu().reset_faults(); };
        rel::Run run = rel::decodeThrough(s, hooks);
        testdriver::softgpu().reset_faults();

        EXPECT_EQ(1, run.initResult);
        for (size_t i = 0; i < run.results.size(); ++i) {
            const int r = run.results[i];
            EXPECT_TRUE(r == 1 || r == QUILLON_E_DECODING_STOPPED || r == QUILLON_E_UNSUPPORTED_FORMAT)
                << "call " << i << " answered " << r;
        }
        EXPECT_EQ("", rel::inventedPictures(s, run.pictures));
        EXPECT_EQ(testdriver::softgpu().calls("cuvidCtxLock") - locks,
                  testdriver::softgpu().calls("cuvidCtxUnlock") - unlocks);
        // A failed unmap leaves its frame mapped (it is not made again): at
        // most one a failure.
        int failedUnmaps = 0;
        for (const Rule &r : rules) {
            if (r.entry.find("Unmap") == std::string::npos) continue;
            failedUnmaps = r.count < 0 ? 1 << 20 : failedUnmaps + r.count;
        }
        EXPECT_LE(run.framesLeftMapped, failedUnmaps) << "frames left mapped";
        EXPECT_EQ(1, run.destroyResult);
        EXPECT_EQ("", testdriver::leftBehind(before, testdriver::accounts()));
        if (::testing::Test::HasFailure()) break;  // the first failing round is the one to read
    }
}

}  // namespace
