// What Quillon reads of H.264 parameter sets: the ids that tell one SPS or
// PPS from another, and of an SPS the facts that size the decoder (the
// picture in macroblocks, the reference frames and the frames the sequence
// may hold back for reordering) and those a host shows the picture by (its
// cropping, frame rate and colour). The library and quillon-decode both
// read through here, so that the two never disagree on a stream.
#ifndef QUILLON_H264SPS_H
#define QUILLON_H264SPS_H

#include <stddef.h>

#include "nalbits.h"

namespace h264 {

struct SpsFacts : nal::Presentation {
    int id = -1;
    int profileIdc = 0;
    int levelIdc = 0;
    bool constraintSet3 = false;
    int chromaFormatIdc = 1;
    int bitDepthLuma = 8;
    bool transformBypass = false;    // lossless macroblocks allowed (High 4:4:4 Predictive)
    int widthInMbs = 0;
    int heightInMbs = 0;             // of the frame: both fields for an interlaced sequence
    int numRefFrames = 0;
    int maxDecFrameBuffering = -1;   // -1 when the SPS does not say (no bitstream restriction)
    int maxNumReorderFrames = -1;    // -1 when the SPS does not say
    int pocType = 0;                 // pic_order_cnt_type: 2 orders pictures as they are decoded
    bool frameMbsOnly = true;        // false: the sequence may code fields
    // Of the presentation, a frame is two ticks of the timing; the SPS is
    // not well formed when the chroma bit depth, the length of frame_num or
    // of the picture order count lies outside what H.264 allows, when the
    // cropping is more than the picture, or when the unit ends before the
    // flag that says whether a VUI follows.
};

// Reads an SPS NAL unit (its header byte included, emulation prevention
// bytes still in). False when it cannot be read to the end of what is asked,
// or when a value read lies outside what H.264 allows (chroma format, bit
// depth, a scaling list's delta, a side of more than 1055 macroblocks).
bool readSps(const unsigned char *pUnit, size_t nLength, SpsFacts *pOut);

// The id of a PPS NAL unit (header byte included); -1 when unreadable.
int readPpsId(const unsigned char *pUnit, size_t nLength);

// The id of an SPS NAL unit; -1 when unreadable.
int readSpsId(const unsigned char *pUnit, size_t nLength);

// The id of the SPS that a PPS NAL unit refers to; -1 when unreadable.
int readPpsSpsId(const unsigned char *pUnit, size_t nLength);

// The PPS id that a slice NAL unit (type 1 or 5) names; -1 when unreadable.
int readSlicePpsId(const unsigned char *pUnit, size_t nLength);

// The frames the decoded picture buffer of the sequence holds: what the SPS
// says (max_dec_frame_buffering), else the level's limit for its picture
// size; never fewer than its reference frames, at most 16.
int dpbFrames(const SpsFacts &rSps);

}  // namespace h264

#endif
