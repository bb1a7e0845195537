// What a host must know of HEVC to feed Quillon, beside what h264.h knows of
// H.264: whether a stream's first unit is HEVC's, the sequence parameter
// set fields that size the picture, and the hvcC record of MP4 and MKV. The
// units' types and syntax are Quillon's own (hevcsps.h, codecsyntax.h).
#ifndef QUILLON_DECODE_HEVC_H
#define QUILLON_DECODE_HEVC_H

#include "h264.h"
#include "hevcsps.h"

namespace hevc {

using h264::Bytes;

// Whether the first unit of an Annex B stream is HEVC's rather than H.264's:
// a parameter set, delimiter or SEI with HEVC's header (layer 0, temporal id
// 0), bytes that no H.264 unit of these types can begin with.
bool looksLikeHevc(const Bytes &firstUnit);

// Parses an SPS unit (both header bytes included) into the fields a host
// needs (codec 8). False when it is not an SPS, is cut short or is out of range.
bool parseSps(const Bytes &nal, h264::SpsInfo &info);

// The hvcC record (ISO/IEC 14496-15) of MP4 and MKV.
struct HvcConfig {
    int lengthSize = 4;
    std::vector<Bytes> units;  // its VPS, SPS, PPS and SEI units, in order
};
// False, with a reason, when the record is malformed.
bool parseHvcConfig(const uint8_t *data, size_t size, HvcConfig &config, std::string &why);

}  // namespace hevc

#endif
