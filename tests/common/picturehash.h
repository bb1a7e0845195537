// One number per picture: FNV-1a over the width x height bytes of the luma
// plane and the width x height/2 bytes of the interleaved chroma plane of an
// NV12 picture, row by row, bytes beyond the width not included.
#ifndef QUILLON_TESTS_PICTUREHASH_H
#define QUILLON_TESTS_PICTUREHASH_H

#include <stddef.h>
#include <stdint.h>

#include "backends/pattern.h"

namespace picturehash {

inline uint64_t add(uint64_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}
const uint64_t kInit = 14695981039346656037ull;

inline uint64_t nv12(const uint8_t *data, size_t pitch, int width, int height) {
    uint64_t h = kInit;
    for (int y = 0; y < height; ++y) h = add(h, data + pitch * (size_t)y, (size_t)width);
    const uint8_t *chroma = data + pitch * (size_t)height;
    for (int y = 0; y < height / 2; ++y) h = add(h, chroma + pitch * (size_t)y, (size_t)width);
    return h;
}

// The row of a plane that row y of a line-doubled field comes from: the
// row of the field's parity (0 top, 1 bottom) in y's pair of rows; y itself
// for the woven picture (parity -1). A deinterlacing decoder (Bob) maps an
// interlaced picture so.
inline int fieldRow(int y, int parity) { return parity < 0 ? y : (y & ~1) | parity; }

// The hash of the pattern backend's picture of a seed, painted as a frame;
// with parity 0 or 1, of its field of that parity line-doubled.
inline uint64_t pattern(uint64_t seed, int width, int height, int parity = -1) {
    uint64_t h = kInit;
    for (int plane = 0; plane < 2; ++plane) {
        int rows = plane == 0 ? height : height / 2;
        for (int y = 0; y < rows; ++y) {
            uint64_t row = softgpu_pattern_row(seed, plane, (unsigned)fieldRow(y, parity));
            for (int x = 0; x < width; ++x) {
                uint8_t b = softgpu_pattern_row_byte(row, (unsigned)x);
                h ^= b;
                h *= 1099511628211ull;
            }
        }
    }
    return h;
}

}  // namespace picturehash

#endif
