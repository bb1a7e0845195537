// What the parser hands the decoder beyond the public fields of
// CUVIDPICPARAMS: the active parameter sets and the picture's order, kept in
// the codec-specific part of the record (which clients pass on untouched).
#ifndef SOFTGPU_PICTURE_EXTRA_H
#define SOFTGPU_PICTURE_EXTRA_H

#include <cstdint>
#include <cstring>

#include "cuvidtypes.h"

namespace sg {

const uint32_t kPictureMagic = 0x48504753u;  // "SGPH"

struct PictureExtra {
    uint32_t magic;
    uint32_t spsSize;  // 0 when the unit did not fit
    uint32_t ppsSize;
    int32_t topPoc, bottomPoc;
    int32_t frameNum;
    uint32_t idr;
    uint8_t sps[1536];  // NAL units whole, header byte included
    uint8_t pps[1536];
};
static_assert(sizeof(PictureExtra) <= sizeof(((CUVIDPICPARAMS *)nullptr)->CodecSpecific), "fits the record");

// The extra part of a record, when the parser wrote one (a record filled by a
// client itself has none).
inline bool pictureExtra(const CUVIDPICPARAMS &pic, PictureExtra *out) {
    std::memcpy(out, pic.CodecSpecific.raw, sizeof *out);
    return out->magic == kPictureMagic && out->spsSize <= sizeof out->sps && out->ppsSize <= sizeof out->pps;
}

}  // namespace sg

#endif
