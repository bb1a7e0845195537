// How a drv:: call goes through its entry-point slot, for both loaders: an
// empty slot answers CUDA_ERROR_UNKNOWN instead of calling, which every
// caller treats as the failure it is.
#ifndef QUILLON_SLOTCALL_H
#define QUILLON_SLOTCALL_H

#include <atomic>

#include "cudatypes.h"

template <class F>
struct SlotCall {
    F f;
    template <class... A>
    CUresult operator()(A... args) const {
        return f ? f(args...) : CUDA_ERROR_UNKNOWN;
    }
};

// What the slot holds now, callable with the entry point's arguments.
template <class F>
SlotCall<F> throughSlot(const std::atomic<void *> &slot) {
    return SlotCall<F>{reinterpret_cast<F>(slot.load(std::memory_order_acquire))};
}

#endif
