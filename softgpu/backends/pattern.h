/*
 * The pictures of the software driver's "pattern" backend, as a formula that
 * anyone can evaluate: the driver paints with these functions, and tests and
 * hosts include this header to predict every byte of a decoded picture.
 *
 * Seed. Every coded picture (a frame, or one field of a field pair) has a
 * 64-bit seed: FNV-1a over the bytes of its coded slice NAL units (H.264:
 * types 1 and 5; HEVC: the slice segments, types 0 to 31) in the order they
 * appear, each unit whole from its header bytes to its last nonzero byte,
 * emulation-prevention bytes kept, start codes and length prefixes not
 * included. Other NAL units (parameter sets, SEI, delimiters)
 * do not enter the seed, so the same picture sent with or without them, in
 * start-code or length-prefixed form, has the same seed.
 *
 * Bytes. A decode surface holds an NV12 picture of the decoder's target size
 * W x H: plane 0 is H rows of W luma bytes, plane 1 is H/2 rows of W bytes of
 * interleaved chroma (U at even, V at odd columns), each row at its pitch.
 * The byte at column x of row y of a plane is softgpu_pattern_byte(seed,
 * plane, x, y), always in 16..235 (so never 0). A frame picture paints every
 * row of both planes; a field picture paints only the rows of its parity (top
 * field: even rows, bottom field: odd rows, in each plane), so a field pair
 * shows its two seeds interleaved. Bytes between W and the pitch are 0, and so
 * is every byte of a surface that has never been decoded into, or whose
 * picture the engine could not decode (decode status Error: a record that no
 * decoder decodes from, softgpu/README.md), on this backend as on libavcodec's.
 *
 * Black rows. With the configuration key "pattern_black_rows" N, the first N
 * luma rows of every picture (those of its parity, for a field) are 0, as in
 * full-range video whose top is black (IP cameras: black is luma 0); chroma
 * keeps the pattern. softgpu_pattern_blacken applies it to a painted picture.
 */
#ifndef SOFTGPU_PATTERN_H
#define SOFTGPU_PATTERN_H

#include <stddef.h>
#include <stdint.h>

#define SOFTGPU_PATTERN_SEED_INIT 14695981039346656037ull

static inline uint64_t softgpu_pattern_seed_add(uint64_t seed, const uint8_t *nal, size_t size) {
    while (size > 0 && nal[size - 1] == 0) --size; /* trailing zero bytes belong to the next start code */
    for (size_t i = 0; i < size; ++i) {
        seed ^= nal[i];
        seed *= 1099511628211ull;
    }
    return seed;
}

/* Whether a NAL unit (header first, size bytes) is a coded slice: of H.264
 * (types 1 and 5) or, with hevc nonzero, of HEVC (types 0 to 31). */
static inline int softgpu_pattern_is_slice(const uint8_t *nal, size_t size, int hevc) {
    if (hevc) return size >= 2 && ((nal[0] >> 1) & 63) < 32;
    return size >= 1 && ((nal[0] & 0x1f) == 1 || (nal[0] & 0x1f) == 5);
}

/* Seed of the pictures' slices found in an Annex B buffer (start codes of
 * three or four bytes): every slice NAL unit of the codec in it enters the
 * seed in order. */
static inline uint64_t softgpu_pattern_seed_annexb_of(const uint8_t *data, size_t size, int hevc) {
    uint64_t seed = SOFTGPU_PATTERN_SEED_INIT;
    size_t i = 0, start = (size_t)-1;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != (size_t)-1 && softgpu_pattern_is_slice(data + start, i - start, hevc))
                seed = softgpu_pattern_seed_add(seed, data + start, i - start);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != (size_t)-1 && start < size && softgpu_pattern_is_slice(data + start, size - start, hevc))
        seed = softgpu_pattern_seed_add(seed, data + start, size - start);
    return seed;
}

/* The same for H.264. */
static inline uint64_t softgpu_pattern_seed_annexb(const uint8_t *data, size_t size) {
    return softgpu_pattern_seed_annexb_of(data, size, 0);
}

/* Seed of the pictures' slices in a length-prefixed access unit (each NAL
 * unit behind its size as 4 big-endian bytes), as a host hands it to Quillon.
 * A size that runs past the buffer ends the walk. */
static inline uint64_t softgpu_pattern_seed_length_prefixed_of(const uint8_t *data, size_t size, int hevc) {
    uint64_t seed = SOFTGPU_PATTERN_SEED_INIT;
    size_t pos = 0;
    while (pos + 4 <= size) {
        size_t len = ((size_t)data[pos] << 24) | ((size_t)data[pos + 1] << 16) | ((size_t)data[pos + 2] << 8) |
                     data[pos + 3];
        pos += 4;
        if (len == 0) continue;
        if (len > size - pos) break;
        if (softgpu_pattern_is_slice(data + pos, len, hevc)) seed = softgpu_pattern_seed_add(seed, data + pos, len);
        pos += len;
    }
    return seed;
}

/* The same for H.264. */
static inline uint64_t softgpu_pattern_seed_length_prefixed(const uint8_t *data, size_t size) {
    return softgpu_pattern_seed_length_prefixed_of(data, size, 0);
}

static inline uint64_t softgpu_pattern_mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* The row's own 64-bit word, from which its bytes are taken. */
static inline uint64_t softgpu_pattern_row(uint64_t seed, int plane, unsigned y) {
    return softgpu_pattern_mix(seed ^ softgpu_pattern_mix(((uint64_t)(plane & 1) << 32) | y));
}

static inline uint8_t softgpu_pattern_row_byte(uint64_t row, unsigned x) {
    uint8_t v = (uint8_t)((uint8_t)(row >> ((x & 7u) * 8u)) + (uint8_t)((x >> 3) * 59u));
    return (uint8_t)(16u + v % 220u);
}

static inline uint8_t softgpu_pattern_byte(uint64_t seed, int plane, unsigned x, unsigned y) {
    return softgpu_pattern_row_byte(softgpu_pattern_row(seed, plane, y), x);
}

/* Paints an NV12 picture of width x height at nv12 (luma rows, then chroma
 * rows, both at pitch). parity -1 paints every row (a frame); 0 or 1 only the
 * rows of that parity (a top or a bottom field). */
static inline void softgpu_pattern_paint(uint64_t seed, uint8_t *nv12, size_t pitch, unsigned width, unsigned height,
                                         int parity) {
    for (int plane = 0; plane < 2; ++plane) {
        unsigned rows = plane == 0 ? height : height / 2;
        uint8_t *base = nv12 + (plane == 0 ? 0 : pitch * height);
        for (unsigned y = 0; y < rows; ++y) {
            if (parity >= 0 && (int)(y & 1u) != parity) continue;
            uint64_t row = softgpu_pattern_row(seed, plane, y);
            uint8_t *line = base + pitch * y;
            for (unsigned x = 0; x < width; ++x) line[x] = softgpu_pattern_row_byte(row, x);
        }
    }
}

/* Paints the first `rows` luma rows black (0), those of `parity` only when it
 * is 0 or 1; after softgpu_pattern_paint, this gives a picture of the
 * "pattern_black_rows" configuration. */
static inline void softgpu_pattern_blacken(uint8_t *nv12, size_t pitch, unsigned width, unsigned height, int parity,
                                           unsigned rows) {
    for (unsigned y = 0; y < rows && y < height; ++y) {
        if (parity >= 0 && (int)(y & 1u) != parity) continue;
        for (unsigned x = 0; x < width; ++x) nv12[pitch * y + x] = 0;
    }
}

#endif
