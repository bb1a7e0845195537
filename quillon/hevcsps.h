// What Quillon reads of HEVC parameter sets: the ids that tell one VPS, SPS
// or PPS from another, and of an SPS the facts that size the decoder (the
// coded picture, its conformance window, the chroma format and bit depths,
// the pictures its decoded picture buffer holds) and those a host shows the
// picture by (its frame rate and colour). The library and quillon-decode
// both read through here.
#ifndef QUILLON_HEVCSPS_H
#define QUILLON_HEVCSPS_H

#include <stddef.h>

#include "nalbits.h"

namespace hevc {

// NAL unit types (the six bits behind the header's first bit).
enum {
    kRaslR = 9,          // the last of the sub-layer and leading pictures
    kBlaWLp = 16,        // IRAP pictures: BLA 16..18, IDR 19..20, CRA 21, reserved 22..23
    kIdrWRadl = 19,
    kIdrNLp = 20,
    kCra = 21,
    kIrapLast = 23,
    kVps = 32,
    kSps = 33,
    kPps = 34,
    kDelimiter = 35,
    kEndOfSequence = 36,
    kEndOfBitstream = 37,
    kPrefixSei = 39,
    kSuffixSei = 40,
};

inline int unitType(const unsigned char *pUnit) { return (pUnit[0] >> 1) & 63; }

struct SpsFacts : nal::Presentation {
    int id = -1;
    int vpsId = -1;
    int profileIdc = 0;
    int levelIdc = 0;
    int chromaFormatIdc = 1;
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;
    int width = 0;                  // pic_width_in_luma_samples
    int height = 0;                 // pic_height_in_luma_samples
    int maxDecPicBuffering = 0;     // of the highest sub-layer, the current picture included
    int maxNumReorder = 0;
    // Of the presentation, the cropping is the conformance window and a
    // frame is one tick of the timing; the SPS is not well formed when the
    // coding tools before the VUI cannot be read to their end or hold a
    // value HEVC does not allow (a scaling list, a reference picture set,
    // the long-term pictures), and then has no VUI read.
};

// Reads an SPS NAL unit (its two header bytes included, emulation
// prevention bytes still in). False when it cannot be read as far as the
// decoded picture buffer's sizes, or when a value read lies outside what
// HEVC allows (ids, chroma format, bit depth, a size beyond any level's, a
// window larger than the picture, a buffer of more than 16 pictures). What
// follows those is read too, and judged only by wellFormed.
bool readSps(const unsigned char *pUnit, size_t nLength, SpsFacts *pOut);

// The id of a VPS (0..15), SPS (0..15) or PPS (0..63) unit; -1 when it is
// none of these or cannot be read.
int readParameterSetId(const unsigned char *pUnit, size_t nLength);

// The id of the SPS that a PPS unit refers to; -1 when unreadable.
int readPpsSpsId(const unsigned char *pUnit, size_t nLength);

// The PPS id that the first slice segment of a picture names; -1 for a
// unit that is no such segment, or when unreadable.
int readSlicePpsId(const unsigned char *pUnit, size_t nLength);

}  // namespace hevc

#endif
