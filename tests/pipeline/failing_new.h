// The program's own operator new, which fails on request: the next
// allocation of g_failingSize bytes throws std::bad_alloc, as plain new does
// when memory runs out (0: none fails). The nothrow forms go through it too.
#ifndef TESTS_PIPELINE_FAILING_NEW_H
#define TESTS_PIPELINE_FAILING_NEW_H

#include <atomic>
#include <stddef.h>

namespace failingnew {
extern std::atomic<size_t> g_failingSize;
}

#endif
