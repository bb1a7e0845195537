#include "failing_new.h"

#include <new>
#include <stdlib.h>

namespace failingnew {
std::atomic<size_t> g_failingSize{0};

namespace {
// -1: no countdown; -2: its failure was made.
thread_local long t_countdown = -1;
}  // namespace

void failAfterHere(long n) { t_countdown = n; }

bool disarmHere() {
    const bool made = t_countdown == -2;
    t_countdown = -1;
    return made;
}

static bool failHere() {
    if (t_countdown < 0) return false;
    if (t_countdown-- > 0) return false;
    t_countdown = -2;
    return true;
}
}  // namespace failingnew

void *operator new(size_t n) {
    if (failingnew::failHere()) throw std::bad_alloc();
    size_t failing = failingnew::g_failingSize.load(std::memory_order_relaxed);
    if (failing != 0 && n == failing && failingnew::g_failingSize.compare_exchange_strong(failing, 0))
        throw std::bad_alloc();
    if (void *p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// The nothrow form and the deletes are replaced too, so that every single
// object comes and goes through the same pair (a sanitizer's own nothrow new
// would not reach the failure above, nor match the free below).
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
