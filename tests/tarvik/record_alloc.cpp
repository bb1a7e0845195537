/*
 * AllocGraphicsCardRecord reads the globals that the two guards set, and the start of either guard
 * restarts the shared count.
 */
#include "record_alloc.h"

#include <stdlib.h>
#include <string.h>

#include "graphicscard.h"

namespace recordalloc {
namespace {
int g_calls = 0;
int g_failAt = 0;
bool g_garbage = false;
}  // namespace

int calls() { return g_calls; }

FailNth::FailNth(int n) {
    g_calls = 0;
    g_failAt = n;
}
FailNth::~FailNth() { g_failAt = 0; }

Garbage::Garbage() {
    g_calls = 0;
    g_garbage = true;
}
Garbage::~Garbage() { g_garbage = false; }

}  // namespace recordalloc

void *AllocGraphicsCardRecord(size_t size) {
    using namespace recordalloc;
    ++g_calls;
    // A refused call is counted too, and a g_failAt of zero refuses none.
    if (g_failAt && g_calls == g_failAt) return nullptr;
    void *p = malloc(size);
    if (p) memset(p, g_garbage ? 0xCD : 0, size);
    return p;
}
