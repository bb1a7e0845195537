/*
 * Drives one stream through the decoder exports and judges what came back. decodeThrough records
 * results, picture hashes and mapped-frame counts in a Run; stopProblems then checks the order of
 * its results, and inventedPictures compares its hashes with the stream's own. Both checks return
 * text, empty when nothing is wrong, so a test can print the reason.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace rel {

DecoderInitParams initParams(const hoststream::Stream &s) {
    DecoderInitParams p;
    hoststream::fillInitParams(s, &p);
    // Must follow fillInitParams, which would otherwise overwrite the coded size with the
    // displayed one.
    p.width = s.codedWidth;
    p.height = s.codedHeight;
    return p;
}

// ---- one stream through the exports ----

Run decodeThrough(const hoststream::Stream &s, const Hooks &hooks, int maxEndCalls) {
    Run run;
    DecoderHandle h = apiCudaCreateDecoder();
    EXPECT_NE(nullptr, h);
    if (!h) return run;
    DecoderInitParams params = initParams(s);
    if (hooks.beforeInit) hooks.beforeInit();
    bounded("apiCudaInitDecoder", kPromptly, [&] { run.initResult = apiCudaInitDecoder(h, &params); });
    if (hooks.afterInit) hooks.afterInit();

    hoststream::DriveHooks drive;
    drive.beforePacket = hooks.beforePacket;
    drive.afterCall = [&](int result, const DecoderOutputFrame &out, bool) {
        run.results.push_back(result);
        // Keeps the peak over all decode calls, so a mapping released by a later call still shows.
        run.framesLeftMapped = std::max(run.framesLeftMapped, testdriver::accounts().mappedFrames);
        if (result != 1) return;
        if (out.frameCount != 0 && out.data) {
            EXPECT_EQ(out.pitch * out.height * 3 / 2, out.dataSize);
            EXPECT_GE(out.pitch, out.width);
            run.pictures.push_back(hoststream::pictureHash(out));
        } else if (out.frameCount != 0) {
            ++run.withheld;
        }
    };
    hoststream::Driven driven = hoststream::drive(h, s, drive, maxEndCalls);
    run.endCalls = driven.endCalls;
    run.endOfStream = driven.endOfStream;
    if (hooks.afterDrain) hooks.afterDrain();
    bounded("apiCudaDestroyDecoder", kPromptly, [&] { run.destroyResult = apiCudaDestroyDecoder(h); });
    return run;
}

std::string stopProblems(const Run &run, int stop) {
    std::ostringstream why;
    // Packet results come first in the list, end-of-stream results after: 10 results with 3 end
    // calls leave 7 packets.
    const size_t packets = run.results.size() - (size_t)run.endCalls;
    bool stopped = false;
    for (size_t i = 0; i < packets; ++i) {
        int r = run.results[i];
        // Once stopped, a success counts as a problem: with stop -1, the results 1, -1, 1 report
        // packet call 2.
        if (r == 1 && !stopped) continue;
        if (r == stop && stop != 0) {
            stopped = true;
            continue;
        }
        why << "packet call " << i << " gave " << r << "; ";
    }
    for (size_t i = packets; i < run.results.size(); ++i) {
        int r = run.results[i];
        bool last = i + 1 == run.results.size();
        if (r == 1 && !(last && stop != 0)) continue;
        if (r == stop && stop != 0 && last) continue;
        why << "end-of-stream call " << i - packets << " gave " << r << "; ";
    }
    // Catches a run without end-of-stream calls whose packets all succeeded, which both loops
    // pass.
    if (stop != 0 && (run.results.empty() || run.results.back() != stop)) why << "the stream never said it had stopped";
    return why.str();
}

std::string inventedPictures(const hoststream::Stream &s, const std::vector<uint64_t> &delivered) {
    std::multiset<uint64_t> expected(s.pictures.begin(), s.pictures.end());
    std::ostringstream why;
    for (size_t i = 0; i < delivered.size(); ++i) {
        auto it = expected.find(delivered[i]);
        if (it == expected.end()) {
            why << "picture " << i << " is none of the stream's (or came twice); ";
            continue;
        }
        // Erasing by iterator uses up one copy, so a hash the stream holds twice may be delivered
        // twice, but not three times. Pictures left over are not reported.
        expected.erase(it);
    }
    return why.str();
}

}  // namespace rel
