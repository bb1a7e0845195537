// What the fault, stress and bad-input suites share: the software driver's
// own interface (accounts, faults, configuration), real streams in the form a
// host hands them over, the pattern backend's prediction of every picture,
// and bounded waits that turn a hang into a failed test.
#ifndef TESTS_FAULTS_SUPPORT_H
#define TESTS_FAULTS_SUPPORT_H

#include "quillon.h"
#include "softgpu.h"

#include <stdint.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace rel {

typedef std::vector<uint8_t> Bytes;

// ---- the software driver ----
SoftgpuApi &driver();
SoftgpuAccounts accounts();
// What is still alive in the driver ("" when nothing): contexts, host
// buffers, locks (and held locks), decoders, parsers, mappings, copies,
// encode sessions.
std::string liveObjects(const SoftgpuAccounts &a);
// Pattern backend, no faults, no decode time; extra members of the JSON
// object may be added ("\"decode_time_us\": 200").
void configurePattern(const std::string &extra = "");

// ---- streams ----
struct Stream {
    std::string name;
    int width = 0, height = 0;       // coded size from the first SPS
    int shownWidth = 0, shownHeight = 0;  // its displayed size, what the pictures come out with
    Bytes header;                    // first SPS and PPS behind 00 00 00 01
    std::vector<Bytes> units;        // access units, every NAL unit behind its 4-byte length
    std::vector<uint64_t> pictures;  // predicted hash of each access unit's picture (pattern backend)
};
// A fixture of tests/fixtures by file name; cached. Fails the test (and
// returns an empty stream) when it cannot be read.
const Stream &fixture(const std::string &name);
std::string fixturePath(const std::string &name);
DecoderInitParams initParams(const Stream &s);

// Hash of the delivered picture: width bytes of every row of both NV12
// planes, so pitch padding does not count.
uint64_t pictureHash(const DecoderOutputFrame &out);

// ---- bounded waits ----
// Runs fn on a thread of its own and waits for it at most `seconds`. A call
// that does not return in time is a hang: the message goes to standard error
// and the whole test program ends with a failure, since the stuck thread
// cannot be taken back.
void bounded(const char *what, double seconds, const std::function<void()> &fn);
// Generous bound for "returns within a second" under sanitizers and Wine.
const double kPromptly = 10.0;

// ---- one stream through the exports ----
struct Run {
    int initResult = 0;
    std::vector<int> results;        // every apiCudaVideoDecode result, in order
    std::vector<uint64_t> pictures;  // hash of every picture delivered with data
    int withheld = 0;                // frameCount set but no data: a picture the driver failed to decode
    int endCalls = 0;                // end-of-stream calls made
    bool endOfStream = false;
    int destroyResult = 0;
};
// Feeds every access unit of s, then end-of-stream calls until endOfStream
// (at most maxEndCalls), then destroys. Each export call is bounded.
// beforeInit and afterInit (may be empty) run at those points, e.g. to arm
// faults; afterDrain runs before the destroy.
struct Hooks {
    std::function<void()> beforeInit, afterInit, afterDrain;
    std::function<void(size_t)> beforePacket;  // with the access unit's index
};
Run decodeThrough(const Stream &s, const Hooks &hooks, int maxEndCalls = 64);

// The decode results of a run that stops with `stop` (0: one that never
// stops): the packet calls succeed until, from some call on, they are
// refused with the stop; the end-of-stream calls succeed (each with a
// picture) until the last, which gives the stop. "" when so, else what is
// wrong.
std::string stopProblems(const Run &run, int stop);

// Every delivered picture is one of the stream's pictures, none twice:
// "" when so, else what is wrong.
std::string inventedPictures(const Stream &s, const std::vector<uint64_t> &delivered);

}  // namespace rel

#endif
