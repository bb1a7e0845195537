/*
 * Gives the tests access to the software driver and compares its object counts before and after a
 * test. softgpu binds the function table on first use, and the other functions reach the driver
 * through it. A test takes accounts() at its start and hands that snapshot to expectNothingLeft at
 * its end, which prints the difference as text.
 */
#include "driver.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

namespace testdriver {

SoftgpuApi &softgpu() {
    static SoftgpuApi api;
    // Static initialisation runs once, even with several threads, and api must be declared first
    // because the binding fills it.
    static bool bound = softgpu_bind(&api) != 0;
    if (!bound) {
        fprintf(stderr, "the software driver's own interface is missing (is its folder on the search path?)\n");
        fflush(stderr);
        abort();
    }
    return api;
}

SoftgpuAccounts accounts() {
    SoftgpuAccounts a;
    memset(&a, 0, sizeof a);
    softgpu().accounts(&a, sizeof a);
    return a;
}

std::string liveObjects(const SoftgpuAccounts &a) {
    std::ostringstream s;
    if (a.contexts) s << a.contexts << " context(s) ";
    // Either number is enough to report: the count can match while the bytes differ.
    if (a.hostAllocations || a.hostBytes) s << a.hostAllocations << " host buffer(s) of " << a.hostBytes << " bytes ";
    if (a.locks) s << a.locks << " lock(s) ";
    if (a.locksHeld) s << a.locksHeld << " held lock(s) ";
    if (a.decoders) s << a.decoders << " decoder(s) ";
    if (a.parsers) s << a.parsers << " parser(s) ";
    if (a.mappedFrames) s << a.mappedFrames << " mapped frame(s) ";
    if (a.pendingCopies) s << a.pendingCopies << " pending copy(ies) ";
    if (a.encodeSessions) s << a.encodeSessions << " encode session(s) ";
    return s.str();
}

// With 2 decoders before, and 3 decoders and 1 held lock now, the result is "1 held lock(s) 1
// decoder(s) ".
std::string leftBehind(const SoftgpuAccounts &before, const SoftgpuAccounts &now) {
    SoftgpuAccounts d = now;
    d.contexts -= before.contexts;
    d.hostAllocations -= before.hostAllocations;
    d.hostBytes -= before.hostBytes;
    d.locks -= before.locks;
    d.decoders -= before.decoders;
    d.parsers -= before.parsers;
    d.encodeSessions -= before.encodeSessions;
    // locksHeld, mappedFrames and pendingCopies stay as they are: none of
    // them may outlive the call that made it, whoever made it.
    return liveObjects(d);
}

void expectNothingLeft(const SoftgpuAccounts &before) {
    EXPECT_EQ("", leftBehind(before, accounts())) << "left behind in the driver";
}

void configurePattern(const std::string &extra) {
    std::string json = "{\"backend\": \"pattern\"" + (extra.empty() ? std::string() : ", " + extra) + "}";
    // A failed ASSERT leaves this function at once, so reset_faults is not reached, but the
    // calling test goes on.
    ASSERT_EQ(0, softgpu().configure(json.c_str())) << json;
    softgpu().reset_faults();
}

}  // namespace testdriver
