// The pattern backend: every picture painted by the formula of pattern.h
// from the bytes of its slices, so that any byte of it can be predicted.
#include "decoder/backend.h"
#include "cuda/internal.h"
#include "backends/pattern.h"

namespace sg {

namespace {

class PatternBackend : public Backend {
public:
    PatternBackend(const std::vector<SurfaceView> &surfaces, bool hevc) : surfaces_(surfaces), hevc_(hevc) {}

    bool decode(const CUVIDPICPARAMS &pic, int surface) override {
        const SurfaceView &v = surfaces_[surface];
        uint64_t seed = pic.pBitstreamData
                            ? softgpu_pattern_seed_annexb_of(pic.pBitstreamData, pic.nBitstreamDataLen, hevc_ ? 1 : 0)
                            : SOFTGPU_PATTERN_SEED_INIT;
        int parity = pic.field_pic_flag ? (pic.bottom_field_flag ? 1 : 0) : -1;
        softgpu_pattern_paint(seed, v.bytes, v.pitch, v.width, v.height, parity);
        softgpu_pattern_blacken(v.bytes, v.pitch, v.width, v.height, parity, (unsigned)config()->patternBlackRows);
        return true;
    }

private:
    std::vector<SurfaceView> surfaces_;
    bool hevc_;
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
