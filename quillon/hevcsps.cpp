#include "hevcsps.h"
#include "nalbits.h"

namespace hevc {

namespace {

using nal::Bits;

// The widest and tallest picture a level allows (the square root of eight
// times MaxLumaPs of level 6.2): a larger side is no stream's.
const unsigned kMaxSide = 16888;

void skipProfileTierLevel(Bits &b, unsigned nMaxSubLayersMinus1, int *pProfile, int *pLevel) {
    b.skip(3);                      // general_profile_space, general_tier_flag
    *pProfile = (int)b.bits(5);     // general_profile_idc
    b.skip(32 + 4 + 43 + 1);        // compatibility flags, source and constraint flags
    *pLevel = (int)b.bits(8);       // general_level_idc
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

bool skipScalingListData(Bits &b) {
    for (int nSize = 0; nSize < 4; ++nSize) {
        for (int nMatrix = 0; nMatrix < 6; nMatrix += nSize == 3 ? 3 : 1) {
            if (!b.bit()) {  // scaling_list_pred_mode_flag 0: a copy of an earlier matrix
                if (b.ue() > (unsigned)nMatrix / (nSize == 3 ? 3 : 1)) return false;
                continue;
            }
            const int nCoefficients = nSize == 0 ? 16 : 64;
            if (nSize > 1 && b.se() > 255 - 8) return false;  // the DC coefficient minus 8: at most 255
            for (int i = 0; i < nCoefficients && !b.failed(); ++i) {
                int nDelta = b.se();
                if (nDelta < -128 || nDelta > 127) return false;
            }
        }
    }
    return !b.failed();
}

// Short-term reference picture set nIndex of the SPS; anPictures[i] is the
// number of pictures of set i, which a set predicted from it needs.
bool skipShortTermSet(Bits &b, unsigned nIndex, unsigned *anPictures) {
    const bool bPredicted = nIndex != 0 && b.bit() != 0;  // inter_ref_pic_set_prediction_flag
    if (bPredicted) {
        b.bit();                            // delta_rps_sign
        if (b.ue() > 32767) return false;   // abs_delta_rps_minus1
        unsigned nCount = 0;
        for (unsigned j = 0; j <= anPictures[nIndex - 1] && !b.failed(); ++j) {
            const bool bUsed = b.bit() != 0;
            if (bUsed || b.bit() != 0) ++nCount;  // used_by_curr_pic_flag, use_delta_flag
        }
        if (nCount > 16) return false;
        anPictures[nIndex] = nCount;
    } else {
        unsigned nNegative = b.ue(), nPositive = b.ue();
        if (nNegative > 16 || nPositive > 16 || nNegative + nPositive > 16) return false;
        for (unsigned i = 0; i < nNegative + nPositive && !b.failed(); ++i) {
            if (b.ue() > 32767) return false;  // delta_poc_sX_minus1
            b.bit();                           // used_by_curr_pic_sX_flag
        }
        anPictures[nIndex] = nNegative + nPositive;
    }
    return !b.failed();
}

// The coding tools from the block sizes to the VUI flag, which size
// nothing here but stand before the VUI. False when they cannot be read to
// their end or hold a value HEVC does not allow.
bool skipCodingTools(Bits &b, unsigned nPocLsbBits) {
    for (int i = 0; i < 6; ++i) b.ue();  // block sizes and transform depths
    if (b.bit() && b.bit() && !skipScalingListData(b)) return false;  // scaling_list_enabled, its data in the SPS
    b.bit();  // amp_enabled_flag
    b.bit();  // sample_adaptive_offset_enabled_flag
    if (b.bit()) {  // pcm_enabled_flag
        b.bits(4);
        b.bits(4);
        b.ue();
        b.ue();
        b.bit();
    }
    const unsigned kMaxSets = 64;
    unsigned nSets = b.ue();  // num_short_term_ref_pic_sets
    if (nSets > kMaxSets) return false;
    unsigned anPictures[kMaxSets];
    for (unsigned i = 0; i < nSets; ++i)
        if (!skipShortTermSet(b, i, anPictures)) return false;
    if (b.bit()) {  // long_term_ref_pics_present_flag
        unsigned nCount = b.ue();
        if (nCount > 32) return false;
        for (unsigned i = 0; i < nCount && !b.failed(); ++i) {
            b.bits((int)nPocLsbBits);
            b.bit();
        }
    }
    b.bit();  // sps_temporal_mvp_enabled_flag
    b.bit();  // strong_intra_smoothing_enabled_flag
    return !b.failed();
}

void readVui(Bits &b, SpsFacts *pSps) {
    nal::readVideoSignal(b, pSps);
    b.skip(3);  // neutral_chroma_indication, field_seq and frame_field_info_present flags
    if (b.bit()) {  // default_display_window_flag
        b.ue();
        b.ue();
        b.ue();
        b.ue();
    }
    if (b.bit()) nal::readTiming(b, pSps);  // vui_timing_info_present_flag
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
    skipProfileTierLevel(b, nMaxSubLayersMinus1, &s.profileIdc, &s.levelIdc);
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
    const unsigned nPocLsbMinus4 = b.ue();  // log2_max_pic_order_cnt_lsb_minus4
    if (nPocLsbMinus4 > 12) return false;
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
    s.wellFormed = skipCodingTools(b, nPocLsbMinus4 + 4);
    if (s.wellFormed && b.bit()) readVui(b, &s);  // vui_parameters_present_flag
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
