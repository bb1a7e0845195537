// Picture backends: what fills a decode surface when a picture is decoded
// into it.
#ifndef SOFTGPU_BACKEND_H
#define SOFTGPU_BACKEND_H

#include <cstdint>
#include <memory>
#include <vector>

#include "cuvidtypes.h"

namespace sg {

// One decode surface: an NV12 picture of width x height at pitch (P016,
// two bytes a sample, when sampleBytes is 2). No bytes (null) for a backend
// that describes its surfaces.
struct SurfaceView {
    uint8_t *bytes;
    unsigned pitch, width, height;
    unsigned sampleBytes = 1;
};

class Backend {
public:
    virtual ~Backend() {}
    // Decodes the picture into surface `surface` (the views are the
    // decoder's surfaces, all of them, by index). False when it could not
    // (the surface is then all 0): the picture's decode status is Error.
    virtual bool decode(const CUVIDPICPARAMS &pic, int surface) = 0;
    // Called before a surface is read: its bytes must be there afterwards.
    virtual void resolve(int surface) { (void)surface; }

    // A backend that keeps each surface as what it needs to paint it, not as
    // bytes (its views have none): the decoder reads a surface row by row
    // through paintRow, and inverts and clears it through the backend.
    virtual bool describes() const { return false; }
    // Row y of plane 0 (luma) or 1 (interleaved chroma) of the surface, its
    // view's width in bytes, into out.
    virtual void paintRow(int surface, int plane, unsigned y, uint8_t *out) {
        (void)surface, (void)plane, (void)y, (void)out;
    }
    // Every sample of the rows of parity (-1: all rows) as 255 - v.
    virtual void invert(int surface, int parity) { (void)surface, (void)parity; }
    // The surface all 0, as never decoded into.
    virtual void clear(int surface) { (void)surface; }
};

// The seeds of HEVC pictures come from HEVC slice segments (backends/pattern.h).
std::unique_ptr<Backend> makePatternBackend(const std::vector<SurfaceView> &surfaces, bool hevc);
// Null when libavcodec is not built in or cannot be opened.
std::unique_ptr<Backend> makeAvcodecBackend(const std::vector<SurfaceView> &surfaces, int threads);
// The same for HEVC (backends/avcodec_hevc.cpp).
std::unique_ptr<Backend> makeAvcodecHevcBackend(const std::vector<SurfaceView> &surfaces, int threads);

}  // namespace sg

#endif
