// The one way the suites drive a stream through the exports: every access
// unit as a packet call, then end-of-stream calls as a host drains, each call
// bounded so that a hang fails the test program instead of stalling it.
#ifndef QUILLON_TESTS_DRIVE_H
#define QUILLON_TESTS_DRIVE_H

#include "hoststream.h"
#include "quillon.h"

#include <stddef.h>

#include <functional>

namespace hoststream {

// Runs fn on a thread of its own and waits for it at most `seconds`. A call
// that does not return in time is a hang: the message goes to standard error
// and the whole test program ends with a failure, since the stuck thread
// cannot be taken back.
void bounded(const char *what, double seconds, const std::function<void()> &fn);
// Generous bound for "returns within a second" under sanitizers and Wine.
const double kPromptly = 10.0;

struct DriveHooks {
    // Before the packet call of access unit i.
    std::function<void(size_t i)> beforePacket;
    // After every call: its result and the record it was given. A packet
    // call's record is filled with 0xcd before the call, an end-of-stream
    // call's is cleared, so a call that succeeds must have written what it
    // says. A refused call writes nothing: its record tells nothing.
    std::function<void(int result, const DecoderOutputFrame &out, bool endCall)> afterCall;
};

struct Driven {
    int endCalls = 0;          // end-of-stream calls made
    bool endOfStream = false;  // an end-of-stream call succeeded with the end
};

// Feeds every access unit of s to the initialised handle h, then makes
// end-of-stream calls until one succeeds with the end, one is refused, or
// maxEndCalls were made.
Driven drive(DecoderHandle h, const Stream &s, const DriveHooks &hooks, int maxEndCalls);

}  // namespace hoststream

#endif
