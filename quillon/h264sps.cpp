#include "h264sps.h"
#include "nalbits.h"

#include <stdint.h>

namespace h264 {

namespace {

using nal::Bits;

// False when a delta lies outside -128..127, where H.264 keeps it.
bool skipScalingList(Bits &b, int nSize) {
    int nLast = 8, nNext = 8;
    for (int j = 0; j < nSize && !b.failed(); ++j) {
        if (nNext != 0) {
            int nDelta = b.se();
            if (nDelta < -128 || nDelta > 127) return false;
            nNext = (nLast + nDelta + 256) % 256;
        }
        nLast = nNext == 0 ? nLast : nNext;
    }
    return true;
}

// The widest and tallest picture H.264 has a level for, in macroblocks
// (the square root of eight times the largest frame size of Table A-1):
// a larger side is no stream's, and would not fit the arithmetic of sizes.
const unsigned kMaxSideInMbs = 1055;

void skipHrd(Bits &b) {
    unsigned nCount = b.ue() + 1;
    b.bits(4);
    b.bits(4);
    for (unsigned i = 0; i < nCount && i < 32 && !b.failed(); ++i) {
        b.ue();
        b.ue();
        b.bit();
    }
    b.bits(5);
    b.bits(5);
    b.bits(5);
    b.bits(5);
}

bool highProfile(int nProfile) {
    switch (nProfile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

// The frame cropping offsets, in the chroma sample units of the array type
// (and in pairs of lines where the sequence may code fields). False, with
// no cropping kept, when an offset is beyond any picture or the offsets
// leave none.
bool readCropping(Bits &b, int nArrayType, SpsFacts *pSps) {
    const int nUnitX = (nArrayType == 1 || nArrayType == 2) ? 2 : 1;
    const int nUnitY = (nArrayType == 1 ? 2 : 1) * (pSps->frameMbsOnly ? 1 : 2);
    unsigned nLeft = b.ue(), nRight = b.ue(), nTop = b.ue(), nBottom = b.ue();
    const unsigned kMaxOffset = 8192;
    if (nLeft > kMaxOffset || nRight > kMaxOffset || nTop > kMaxOffset || nBottom > kMaxOffset) return false;
    if ((int)(nLeft + nRight) * nUnitX >= pSps->widthInMbs * 16 ||
        (int)(nTop + nBottom) * nUnitY >= pSps->heightInMbs * 16)
        return false;
    pSps->cropLeft = (int)nLeft * nUnitX;
    pSps->cropRight = (int)nRight * nUnitX;
    pSps->cropTop = (int)nTop * nUnitY;
    pSps->cropBottom = (int)nBottom * nUnitY;
    return true;
}

}  // namespace

int readSpsId(const unsigned char *pUnit, size_t nLength) {
    if (nLength < 2) return -1;
    Bits b(pUnit + 1, nLength - 1);
    b.bits(24);
    unsigned nId = b.ue();
    return b.failed() || nId > 31 ? -1 : (int)nId;
}

int readPpsId(const unsigned char *pUnit, size_t nLength) {
    if (nLength < 2) return -1;
    Bits b(pUnit + 1, nLength - 1);
    unsigned nId = b.ue();
    return b.failed() || nId > 255 ? -1 : (int)nId;
}

int readPpsSpsId(const unsigned char *pUnit, size_t nLength) {
    if (nLength < 2) return -1;
    Bits b(pUnit + 1, nLength - 1);
    unsigned nPps = b.ue();
    unsigned nSps = b.ue();
    return b.failed() || nPps > 255 || nSps > 31 ? -1 : (int)nSps;
}

int readSlicePpsId(const unsigned char *pUnit, size_t nLength) {
    if (nLength < 2) return -1;
    Bits b(pUnit + 1, nLength - 1);
    b.ue();  // first_mb_in_slice
    unsigned nType = b.ue();
    unsigned nPps = b.ue();
    return b.failed() || nType > 9 || nPps > 255 ? -1 : (int)nPps;
}

bool readSps(const unsigned char *pUnit, size_t nLength, SpsFacts *pOut) {
    if (nLength < 2 || (pUnit[0] & 0x1f) != 7) return false;
    Bits b(pUnit + 1, nLength - 1);
    SpsFacts s;
    s.profileIdc = (int)b.bits(8);
    unsigned nConstraints = b.bits(8);
    s.constraintSet3 = (nConstraints & 0x10) != 0;
    s.levelIdc = (int)b.bits(8);
    unsigned nId = b.ue();
    if (nId > 31) return false;
    s.id = (int)nId;
    bool bSeparatePlanes = false;
    if (highProfile(s.profileIdc)) {
        unsigned nChroma = b.ue();
        if (nChroma > 3) return false;
        s.chromaFormatIdc = (int)nChroma;
        if (s.chromaFormatIdc == 3) bSeparatePlanes = b.bit() != 0;
        unsigned nDepth = b.ue();  // bit_depth_luma_minus8, 0..6
        if (nDepth > 6) return false;
        s.bitDepthLuma = 8 + (int)nDepth;
        if (b.ue() > 6) s.wellFormed = false;  // bit_depth_chroma_minus8
        s.transformBypass = b.bit() != 0;  // qpprime_y_zero_transform_bypass_flag
        if (b.bit()) {
            int nLists = s.chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < nLists && !b.failed(); ++i)
                if (b.bit() && !skipScalingList(b, i < 6 ? 16 : 64)) return false;
        }
    }
    if (b.ue() > 12) s.wellFormed = false;  // log2_max_frame_num_minus4
    unsigned nPocType = b.ue();
    s.pocType = (int)nPocType;
    if (nPocType == 0) {
        if (b.ue() > 12) s.wellFormed = false;  // log2_max_pic_order_cnt_lsb_minus4
    } else if (nPocType == 1) {
        b.bit();
        b.se();
        b.se();
        unsigned nCycle = b.ue();
        if (nCycle > 255) return false;
        for (unsigned i = 0; i < nCycle && !b.failed(); ++i) b.se();
    } else if (nPocType != 2) {
        return false;
    }
    s.numRefFrames = (int)b.ue();
    b.bit();  // gaps_in_frame_num_value_allowed_flag
    unsigned nWidth = b.ue() + 1u, nMapUnits = b.ue() + 1u;  // each 1 above what is coded
    if (nWidth > kMaxSideInMbs || nMapUnits > kMaxSideInMbs) return false;
    s.widthInMbs = (int)nWidth;
    s.frameMbsOnly = b.bit() != 0;
    s.heightInMbs = (int)(s.frameMbsOnly ? nMapUnits : 2 * nMapUnits);
    if (!s.frameMbsOnly) b.bit();
    b.bit();  // direct_8x8_inference_flag
    if (b.bit() && !readCropping(b, bSeparatePlanes ? 0 : s.chromaFormatIdc, &s)) s.wellFormed = false;
    if (b.failed()) return false;
    const bool bVui = b.bit() != 0;  // vui_parameters_present_flag
    if (b.failed()) s.wellFormed = false;  // the SPS ends before it says whether it has a VUI
    if (bVui) {
        nal::readVideoSignal(b, &s);
        if (b.bit()) {  // timing_info_present_flag
            nal::readTiming(b, &s);
            b.bit();  // fixed_frame_rate_flag
        }
        bool bNal = b.bit() != 0;
        if (bNal) skipHrd(b);
        bool bVcl = b.bit() != 0;
        if (bVcl) skipHrd(b);
        if (bNal || bVcl) b.bit();
        b.bit();  // pic_struct_present_flag
        if (b.bit()) {  // bitstream_restriction_flag
            b.bit();
            b.ue();
            b.ue();
            b.ue();
            b.ue();
            unsigned nReorder = b.ue();  // max_num_reorder_frames
            unsigned nMax = b.ue();
            if (!b.failed()) {
                s.maxNumReorderFrames = (int)nReorder;
                s.maxDecFrameBuffering = (int)nMax;
            }
        }
        // A VUI cut short leaves the size facts, which were read in full.
        if (b.failed()) s.maxDecFrameBuffering = s.maxNumReorderFrames = -1;
    }
    *pOut = s;
    return true;
}

int dpbFrames(const SpsFacts &rSps) {
    int nFrames;
    if (rSps.maxDecFrameBuffering >= 0) {
        nFrames = rSps.maxDecFrameBuffering;
    } else {
        // MaxDpbMbs of the level (Table A-1); level 1b is level 11 with
        // constraint_set3 in the Baseline, Main and Extended profiles.
        long nMaxDpbMbs;
        switch (rSps.levelIdc) {
        case 9: case 10: nMaxDpbMbs = 396; break;
        case 11: nMaxDpbMbs = (rSps.constraintSet3 && !highProfile(rSps.profileIdc)) ? 396 : 900; break;
        case 12: case 13: case 20: nMaxDpbMbs = 2376; break;
        case 21: nMaxDpbMbs = 4752; break;
        case 22: case 30: nMaxDpbMbs = 8100; break;
        case 31: nMaxDpbMbs = 18000; break;
        case 32: nMaxDpbMbs = 20480; break;
        case 40: case 41: nMaxDpbMbs = 32768; break;
        case 42: nMaxDpbMbs = 34816; break;
        case 50: nMaxDpbMbs = 110400; break;
        case 51: case 52: nMaxDpbMbs = 184320; break;
        default: nMaxDpbMbs = 696320; break;  // level 6 and later, or one we do not know: the most
        }
        long nMbs = (long)rSps.widthInMbs * rSps.heightInMbs;
        nFrames = nMbs > 0 ? (int)(nMaxDpbMbs / nMbs) : 16;
    }
    if (nFrames < rSps.numRefFrames) nFrames = rSps.numRefFrames;
    if (nFrames > 16) nFrames = 16;
    return nFrames;
}

}  // namespace h264
