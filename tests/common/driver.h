// The software driver's own interface as the Quillon suites use it: what is
// alive in it, the one check that a test left nothing behind, and its
// configuration.
#ifndef QUILLON_TESTS_DRIVER_H
#define QUILLON_TESTS_DRIVER_H

#include "cuda/softgpu.h"

#include <string>

namespace testdriver {

// Bound once, from the driver that the program's search path gives. A program
// without it cannot test anything: the message goes to standard error and
// the program ends.
SoftgpuApi &softgpu();

SoftgpuAccounts accounts();

// What is alive in the driver ("" when nothing): contexts, host buffers and
// their bytes, locks (and held locks), decoders, parsers, mapped frames,
// pending copies, encode sessions.
std::string liveObjects(const SoftgpuAccounts &a);

// What `now` holds that `before` did not (objects made and not destroyed,
// host bytes not freed), and what may never outlive the calls that made it
// at all (held locks, mapped frames, pending copies): "" when nothing.
std::string leftBehind(const SoftgpuAccounts &before, const SoftgpuAccounts &now);

// The test's side of it: fails the test with the list when something of the
// driver's outlived it.
void expectNothingLeft(const SoftgpuAccounts &before);

// Pattern backend, no faults, no decode time; extra members of the JSON
// object may be added ("\"decode_time_us\": 200").
void configurePattern(const std::string &extra = "");

}  // namespace testdriver

#endif
