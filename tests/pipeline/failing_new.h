// The program's own operator new, which fails on request: the next
// allocation of g_failingSize bytes throws std::bad_alloc, as plain new does
// when memory runs out (0: none fails). The nothrow forms go through it too.
// A thread may also have its n-th allocation from now fail (failAfterHere).
#ifndef TESTS_PIPELINE_FAILING_NEW_H
#define TESTS_PIPELINE_FAILING_NEW_H

#include <atomic>
#include <stddef.h>

namespace failingnew {
extern std::atomic<size_t> g_failingSize;
// On the calling thread only: after n allocations that pass, the next one
// throws std::bad_alloc (once).
void failAfterHere(long n);
// Ends the calling thread's countdown; true when its failure was made.
bool disarmHere();
}

#endif
