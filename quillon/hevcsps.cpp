#include "hevcsps.h"
#include "nalbits.h"

namespace hevc {

namespace {

using nal::Bits;

// The widest and tallest picture a level allows (the square root of eight
// times MaxLumaPs of level 6.2): a larger side is no stream's.
const unsigned kMaxSide = 16888;

void skipProfileTierLevel(Bits &b, unsigned nMaxSubLayersMinus1, int *pProfile) {
    b.skip(3);                      // general_profile_space, general_tier_flag
    *pProfile = (int)b.bits(5);     // general_profile_idc
    b.skip(32 + 4 + 43 + 1);        // compatibility flags, source and constraint flags
    b.skip(8);                      // general_level_idc
    bool abProfile[8] = {false}, abLevel[8] = {false};
    for (unsigned i = 0; i < nMaxSubLayersMinus1; ++i) {
        abProfile[i] = b.bit() != 0;
        abLevel[i] = b.bit() != 0;
    }
    if (nMaxSubLayersMinus1 > 0)
        for (unsigned i = nMaxSubLayersMinus1; i < 8; ++i) b.skip(2);
    for (unsigned i = 0; i < nMaxSubLayersMinus1; ++i) {
        if (abProfile[i]) b.skip(88);
        if (abLevel[i]) b.skip(8);
    }
}

}  // namespace

bool readSps(const unsigned char *pUnit, size_t nLength, SpsFacts *pOut) {
    if (nLength < 3 || unitType(pUnit) != kSps) return false;
    Bits b(pUnit + 2, nLength - 2);
    SpsFacts s;
    s.vpsId = (int)b.bits(4);
    unsigned nMaxSubLayersMinus1 = b.bits(3);
    if (nMaxSubLayersMinus1 > 6) return false;
    b.skip(1);  // sps_temporal_id_nesting_flag
    skipProfileTierLevel(b, nMaxSubLayersMinus1, &s.profileIdc);
    unsigned nId = b.ue();
    if (nId > 15) return false;
    s.id = (int)nId;
    unsigned nChroma = b.ue();
    if (nChroma > 3) return false;
    s.chromaFormatIdc = (int)nChroma;
    bool bSeparatePlanes = nChroma == 3 && b.bit() != 0;
    unsigned nWidth = b.ue(), nHeight = b.ue();
    if (nWidth == 0 || nHeight == 0 || nWidth > kMaxSide || nHeight > kMaxSide) return false;
    s.width = (int)nWidth;
    s.height = (int)nHeight;
    if (b.bit()) {  // conformance_window_flag: offsets in chroma samples
        const unsigned nSubWidth = (!bSeparatePlanes && (nChroma == 1 || nChroma == 2)) ? 2 : 1;
        const unsigned nSubHeight = (!bSeparatePlanes && nChroma == 1) ? 2 : 1;
        unsigned nLeft = b.ue(), nRight = b.ue(), nTop = b.ue(), nBottom = b.ue();
        if (nLeft > kMaxSide || nRight > kMaxSide || nTop > kMaxSide || nBottom > kMaxSide) return false;
        if ((nLeft + nRight) * nSubWidth >= nWidth || (nTop + nBottom) * nSubHeight >= nHeight) return false;
        s.cropLeft = (int)(nLeft * nSubWidth);
        s.cropRight = (int)(nRight * nSubWidth);
        s.cropTop = (int)(nTop * nSubHeight);
        s.cropBottom = (int)(nBottom * nSubHeight);
    }
    unsigned nDepthLuma = b.ue(), nDepthChroma = b.ue();  // each minus 8, 0..8
    if (nDepthLuma > 8 || nDepthChroma > 8) return false;
    s.bitDepthLuma = 8 + (int)nDepthLuma;
    s.bitDepthChroma = 8 + (int)nDepthChroma;
    if (b.ue() > 12) return false;  // log2_max_pic_order_cnt_lsb_minus4
    bool bAllSubLayers = b.bit() != 0;  // sps_sub_layer_ordering_info_present_flag
    for (unsigned i = bAllSubLayers ? 0 : nMaxSubLayersMinus1; i <= nMaxSubLayersMinus1; ++i) {
        unsigned nBuffering = b.ue() + 1u, nReorder = b.ue();
        b.ue();  // sps_max_latency_increase_plus1
        if (nBuffering > 16 || nReorder >= nBuffering) return false;
        // The highest sub-layer's are the ones a decoder of the whole stream keeps.
        s.maxDecPicBuffering = (int)nBuffering;
        s.maxNumReorder = (int)nReorder;
    }
    if (b.failed()) return false;
    *pOut = s;
    return true;
}

int readParameterSetId(const unsigned char *pUnit, size_t nLength) {
    if (nLength < 3) return -1;
    const int nType = unitType(pUnit);
    if (nType == kVps) return (pUnit[2] >> 4) & 15;
    if (nType == kSps) {
        SpsFacts s;
        // The id stands behind the profile, tier and level; reading on to
        // the facts also refuses an SPS no decoder could use.
        return readSps(pUnit, nLength, &s) ? s.id : -1;
    }
    if (nType == kPps) {
        Bits b(pUnit + 2, nLength - 2);
        unsigned nId = b.ue();
        return b.failed() || nId > 63 ? -1 : (int)nId;
    }
    return -1;
}

int readPpsSpsId(const unsigned char *pUnit, size_t nLength) {
    if (nLength < 3 || unitType(pUnit) != kPps) return -1;
    Bits b(pUnit + 2, nLength - 2);
    unsigned nPps = b.ue();
    unsigned nSps = b.ue();
    return b.failed() || nPps > 63 || nSps > 15 ? -1 : (int)nSps;
}

int readSlicePpsId(const unsigned char *pUnit, size_t nLength) {
    if (nLength < 3) return -1;
    const int nType = unitType(pUnit);
    const bool bIrap = nType >= kBlaWLp && nType <= kIrapLast;
    if (nType > kRaslR && !bIrap) return -1;
    Bits b(pUnit + 2, nLength - 2);
    if (!b.bit()) return -1;  // first_slice_segment_in_pic_flag
    if (bIrap) b.skip(1);     // no_output_of_prior_pics_flag
    unsigned nPps = b.ue();
    return b.failed() || nPps > 63 ? -1 : (int)nPps;
}

}  // namespace hevc
