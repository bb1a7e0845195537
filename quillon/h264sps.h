// What Quillon reads of H.264 parameter sets: the ids that tell one SPS or
// PPS from another, and of an SPS the facts that size the decoder (the
// picture in macroblocks, the reference frames and the frames the sequence
// may hold back for reordering) and those a host shows the picture by (its
// cropping, frame rate and colour). The library and quillon-decode both
// read through here, so that the two never disagree on a stream.
#ifndef QUILLON_H264SPS_H
#define QUILLON_H264SPS_H

#include <stddef.h>

namespace h264 {

struct SpsFacts {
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
    bool frameMbsOnly = true;        // false: the sequence may code fields
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;  // in luma samples of the frame
    // Of the video usability information, when present.
    int matrixCoefficients = 2;      // 2: unspecified
    bool fullRange = false;
    unsigned numUnitsInTick = 0, timeScale = 0;  // both 0 unless the timing was read in full; a frame is two ticks
    // False when a field the decoder is not sized by lies outside what
    // H.264 allows (the chroma bit depth, the lengths of frame_num and of
    // the picture order count, a cropping of more than the picture), or the
    // unit ends before the flag that says whether a VUI follows. The
    // decoder is left to judge those, and readSps() reads such an SPS; a
    // host that shows the picture by them takes it as unreadable.
    bool wellFormed = true;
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
