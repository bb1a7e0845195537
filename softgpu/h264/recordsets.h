// The parameter sets an H.264 picture record describes, as the slice header
// reader takes them: an engine reads a slice's header with the record's
// fields alone, never with the stream's own sets, so every id names them.
#ifndef SOFTGPU_H264_RECORDSETS_H
#define SOFTGPU_H264_RECORDSETS_H

#include <algorithm>
#include <iterator>

#include "decoder/records.h"
#include "h264/syntax.h"

namespace sg {

struct H264RecordSets {
    h264::Sps sps;
    h264::Pps pps;
    const h264::Sps *spsById[32];
    const h264::Pps *ppsById[256];

    explicit H264RecordSets(const H264PicParams &r) {
        sps.log2MaxFrameNum = r.log2_max_frame_num_minus4 + 4;
        sps.pocType = r.pic_order_cnt_type;
        sps.log2MaxPocLsb = r.log2_max_pic_order_cnt_lsb_minus4 + 4;
        sps.deltaPicOrderAlwaysZero = r.delta_pic_order_always_zero_flag != 0;
        sps.frameMbsOnly = r.frame_mbs_only_flag != 0;
        sps.separateColourPlane = r.residual_colour_transform_flag != 0;
        pps.entropyCodingMode = r.entropy_coding_mode_flag != 0;
        pps.bottomFieldPicOrderInFramePresent = r.pic_order_present_flag != 0;
        pps.redundantPicCntPresent = r.redundant_pic_cnt_present_flag != 0;
        pps.numRefIdxL0Default = r.num_ref_idx_l0_active_minus1 + 1;
        pps.numRefIdxL1Default = r.num_ref_idx_l1_active_minus1 + 1;
        pps.weightedPred = r.weighted_pred_flag != 0;
        pps.weightedBipredIdc = r.weighted_bipred_idc;
        std::fill(std::begin(spsById), std::end(spsById), &sps);
        std::fill(std::begin(ppsById), std::end(ppsById), &pps);
    }
    H264RecordSets(const H264RecordSets &) = delete;
    H264RecordSets &operator=(const H264RecordSets &) = delete;
};

}  // namespace sg

#endif
