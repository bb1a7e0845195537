// The pattern backend: every picture painted by the formula of pattern.h
// from the bytes of its slices, so that any byte of it can be predicted.
#include <cstring>

#include "decoder/backend.h"
#include "cuda/internal.h"
#include "backends/pattern.h"

namespace sg {

namespace {

// A surface is kept as what paints it, not as its bytes: per parity of rows
// (a field's rows, or half the rows of a frame) the seed and black rows of
// the picture last decoded there and whether it was given out inverted. The
// bytes are made row by row when the surface is read (mapped), so that no
// device memory of the pattern backend lives in the host's address space.
class PatternBackend : public Backend {
public:
    PatternBackend(const std::vector<SurfaceView> &surfaces, bool hevc)
        : surfaces_(surfaces), states_(surfaces.size()), hevc_(hevc) {
        for (unsigned v = 0; v < 256; ++v) {
            bytes_[v] = (uint8_t)(16u + v % 220u);
            inverted_[v] = (uint8_t)(255u - bytes_[v]);
        }
    }

    bool decode(const CUVIDPICPARAMS &pic, int surface) override {
        uint64_t seed = pic.pBitstreamData
                            ? softgpu_pattern_seed_annexb_of(pic.pBitstreamData, pic.nBitstreamDataLen, hevc_ ? 1 : 0)
                            : SOFTGPU_PATTERN_SEED_INIT;
        int parity = pic.field_pic_flag ? (pic.bottom_field_flag ? 1 : 0) : -1;
        const Rows painted{true, false, seed, (unsigned)config()->patternBlackRows};
        for (int q = 0; q < 2; ++q)
            if (parity < 0 || parity == q) states_[surface].rows[q] = painted;
        return true;
    }

    bool describes() const override { return true; }

    // softgpu_pattern_paint, then softgpu_pattern_blacken, then the inversion,
    // for one row.
    void paintRow(int surface, int plane, unsigned y, uint8_t *out) override {
        const SurfaceView &v = surfaces_[surface];
        const Rows &r = states_[surface].rows[y & 1u];
        const uint8_t flip = r.inverted ? 255 : 0;
        if (!r.painted) {
            std::memset(out, flip, v.width);
            return;
        }
        if (plane == 0 && y < r.blackRows) {
            std::memset(out, flip, v.width);
            return;
        }
        // softgpu_pattern_row_byte eight columns at a time: the row word's
        // bytes, plus 59 for each group of eight, through 16 + v % 220.
        const uint64_t row = softgpu_pattern_row(r.seed, plane, y);
        uint8_t word[8];
        for (unsigned i = 0; i < 8; ++i) word[i] = (uint8_t)(row >> (i * 8u));
        const uint8_t *table = flip ? inverted_ : bytes_;
        for (unsigned x = 0, group = 0; x < v.width; x += 8, ++group) {
            const uint8_t add = (uint8_t)(group * 59u);
            const unsigned n = v.width - x < 8 ? v.width - x : 8;
            for (unsigned i = 0; i < n; ++i) out[x + i] = table[(uint8_t)(word[i] + add)];
        }
    }

    void invert(int surface, int parity) override {
        for (int q = 0; q < 2; ++q)
            if (parity < 0 || parity == q) states_[surface].rows[q].inverted = !states_[surface].rows[q].inverted;
    }

    void clear(int surface) override { states_[surface] = State(); }

private:
    struct Rows {
        bool painted = false;   // never decoded (or cleared): all 0
        bool inverted = false;  // every sample 255 - v
        uint64_t seed = 0;
        unsigned blackRows = 0;
    };
    struct State {
        Rows rows[2];  // even rows, odd rows (of each plane)
    };
    std::vector<SurfaceView> surfaces_;
    std::vector<State> states_;
    bool hevc_;
    uint8_t bytes_[256], inverted_[256];  // a row byte's sum, painted (and inverted)
};

}  // namespace

std::unique_ptr<Backend> makePatternBackend(const std::vector<SurfaceView> &surfaces, bool hevc) {
    return std::unique_ptr<Backend>(new PatternBackend(surfaces, hevc));
}

#if !defined(SOFTGPU_HAVE_AVCODEC)
std::unique_ptr<Backend> makeAvcodecBackend(const std::vector<SurfaceView> &, int) { return nullptr; }
std::unique_ptr<Backend> makeAvcodecHevcBackend(const std::vector<SurfaceView> &, int) { return nullptr; }
#endif

}  // namespace sg
