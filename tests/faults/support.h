// What the fault, stress and bad-input suites share beyond tests/common:
// one stream through the exports from the handle's creation to its destroy,
// with hooks at every step, and the checks of what such a run delivered.
#ifndef TESTS_FAULTS_SUPPORT_H
#define TESTS_FAULTS_SUPPORT_H

#include "drive.h"
#include "driver.h"
#include "hoststream.h"
#include "quillon.h"
#include "cuda/softgpu.h"

#include <stdint.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace rel {

// The initialisation record of a stream with its coded size (the SPS's
// macroblocks, before the cropping), as some hosts fill it: the other suites
// hand over the displayed size (hoststream::fillInitParams).
DecoderInitParams initParams(const hoststream::Stream &s);

// The bounded calls of tests/common, under the names these suites know.
using hoststream::bounded;
using hoststream::kPromptly;

// ---- one stream through the exports ----
struct Run {
    int initResult = 0;
    std::vector<int> results;        // every apiCudaVideoDecode result, in order
    std::vector<uint64_t> pictures;  // hash of every picture delivered with data
    int withheld = 0;                // frameCount set but no data: a picture the driver failed to decode
    int endCalls = 0;                // end-of-stream calls made
    bool endOfStream = false;
    int destroyResult = 0;
    // The most frames the driver held mapped when an export call had
    // returned: a call maps and unmaps within itself, so anything above 0 is
    // a mapping never given back (counted over the whole driver: meaningful
    // while this is the only stream).
    int framesLeftMapped = 0;
};
// Feeds every access unit of s, then end-of-stream calls until endOfStream
// (at most maxEndCalls), then destroys. Each export call is bounded.
// beforeInit and afterInit (may be empty) run at those points, e.g. to arm
// faults; afterDrain runs before the destroy.
struct Hooks {
    std::function<void()> beforeInit, afterInit, afterDrain;
    std::function<void(size_t)> beforePacket;  // with the access unit's index
};
Run decodeThrough(const hoststream::Stream &s, const Hooks &hooks, int maxEndCalls = 64);

// The decode results of a run that stops with `stop` (0: one that never
// stops): the packet calls succeed until, from some call on, they are
// refused with the stop; the end-of-stream calls succeed (each with a
// picture) until the last, which gives the stop. "" when so, else what is
// wrong.
std::string stopProblems(const Run &run, int stop);

// Every delivered picture is one of the stream's pictures, none twice:
// "" when so, else what is wrong.
std::string inventedPictures(const hoststream::Stream &s, const std::vector<uint64_t> &delivered);

}  // namespace rel

#endif
