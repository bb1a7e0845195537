#include "failing_new.h"

#include <new>
#include <stdlib.h>

namespace failingnew {
std::atomic<size_t> g_failingSize{0};
}

void *operator new(size_t n) {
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
