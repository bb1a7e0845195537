// What H.264 and HEVC share of their picture order counts.
#ifndef SOFTGPU_ORDERCOUNT_H
#define SOFTGPU_ORDERCOUNT_H

namespace sg {

// The most significant part of a picture's order count, from its least
// significant bits and the parts of the picture it counts from: the one
// that moves the count least (lsb and prevLsb below maxLsb).
template <typename T> T orderCountMsb(T prevMsb, T prevLsb, T lsb, T maxLsb) {
    if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) return prevMsb + maxLsb;
    if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) return prevMsb - maxLsb;
    return prevMsb;
}

}  // namespace sg

#endif
