// What a host must know of HEVC to feed Quillon, beside what h264.h knows of
// H.264: the unit types of HEVC's two-byte header, which units begin an
// access unit, the sequence parameter set fields that size the picture, and
// the hvcC record of MP4 and MKV.
#ifndef QUILLON_DECODE_HEVC_H
#define QUILLON_DECODE_HEVC_H

#include "h264.h"

namespace hevc {

using h264::Bytes;

enum NalType {
    kRaslR = 9,            // the last picture type of the trailing and leading ones (0..9)
    kBlaWLp = 16,          // random access points: BLA 16..18, IDR 19..20, CRA 21
    kIrapLast = 23,
    kVps = 32,
    kSps = 33,
    kPps = 34,
    kAud = 35,
    kEndOfSequence = 36,
    kEndOfBitstream = 37,
    kPrefixSei = 39,
    kSuffixSei = 40,
};

// The type of a unit (header bytes first); -1 when it has fewer than two bytes.
int typeOf(const Bytes &nal);
bool isVcl(int type);

// Whether a unit begins an access unit after a picture's slices: a delimiter,
// a parameter set, a prefix SEI or a reserved prefix type; or the first slice
// segment of a picture (first_slice_segment_in_pic_flag).
bool beginsAccessUnit(int type);
bool startsPicture(const Bytes &nal);

// Whether the first unit of an Annex B stream is HEVC's rather than H.264's:
// a parameter set, delimiter or SEI with HEVC's header (layer 0, temporal id
// 0), bytes that no H.264 unit of these types can begin with.
bool looksLikeHevc(const Bytes &firstUnit);

// Parses an SPS unit (both header bytes included) into the fields a host
// needs (codec 8). False when it is not an SPS, is cut short or is out of range.
bool parseSps(const Bytes &nal, h264::SpsInfo &info);

// The id of a VPS, SPS or PPS unit; -1 when unreadable.
long parameterSetId(const Bytes &nal);

// The hvcC record (ISO/IEC 14496-15) of MP4 and MKV.
struct HvcConfig {
    int lengthSize = 4;
    std::vector<Bytes> units;  // its VPS, SPS, PPS and SEI units, in order
};
// False, with a reason, when the record is malformed.
bool parseHvcConfig(const uint8_t *data, size_t size, HvcConfig &config, std::string &why);

}  // namespace hevc

#endif
