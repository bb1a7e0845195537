// The record checks of decodable.h. Each rule is one that libavcodec holds
// the rebuilt parameter sets (or the slices read with them) to, and that
// the standard or NVIDIA's engine holds a stream to; a record within them
// all is decoded, however little its fields fit its slices.
#include "decoder/decodable.h"

#include <algorithm>

#include "h264/recordsets.h"
#include "h264/syntax.h"
#include "hevc/syntax.h"
#include "hevc/record.h"
#include "decoder/records.h"

namespace sg {

namespace {

bool within(long long v, long long low, long long high) { return v >= low && v <= high; }

// The slice units of an H.264 picture, each behind its start code at its
// offset (header byte first), as a card finds them; an offset outside the
// bitstream names nothing.
std::vector<std::pair<const uint8_t *, size_t>> h264Slices(const CUVIDPICPARAMS &pic) {
    std::vector<std::pair<const uint8_t *, size_t>> out;
    if (!pic.pBitstreamData || !pic.pSliceDataOffsets) return out;
    const uint8_t *b = pic.pBitstreamData;
    for (unsigned k = 0; k < pic.nNumSlices; ++k) {
        size_t begin = pic.pSliceDataOffsets[k];
        size_t end = k + 1 < pic.nNumSlices ? pic.pSliceDataOffsets[k + 1] : pic.nBitstreamDataLen;
        end = std::min<size_t>(end, pic.nBitstreamDataLen);
        while (begin < end && b[begin] == 0) ++begin;
        if (begin >= end || b[begin] != 1) continue;
        ++begin;
        if (end - begin >= 2) out.emplace_back(b + begin, end - begin);
    }
    return out;
}

// H.264: the sequence's and the picture's ranges; every slice's QP
// (SliceQPY, 0 to 51 with 8 bits) and, for a P or B slice, its active
// references (at most 16 for a frame, 32 for a field).
bool h264Decodes(const CUVIDPICPARAMS &pic, unsigned bitDepthMinus8) {
    const H264PicParams &r = h264Params(pic);
    if (r.bit_depth_luma_minus8 != bitDepthMinus8 || r.bit_depth_chroma_minus8 != bitDepthMinus8) return false;
    if (r.num_slice_groups_minus1 != 0) return false;  // slice groups: not in the profiles NVIDIA decodes
    if (!within(r.log2_max_frame_num_minus4, 0, 12) || !within(r.pic_order_cnt_type, 0, 2)) return false;
    if (r.pic_order_cnt_type == 0 && !within(r.log2_max_pic_order_cnt_lsb_minus4, 0, 12)) return false;
    if (!within(r.num_ref_frames, 0, 16)) return false;
    if (!within(r.num_ref_idx_l0_active_minus1, 0, 31) || !within(r.num_ref_idx_l1_active_minus1, 0, 31)) return false;
    if (!within(r.chroma_qp_index_offset, -12, 12) || !within(r.second_chroma_qp_index_offset, -12, 12)) return false;

    const H264RecordSets sets(r);
    for (const auto &s : h264Slices(pic)) {
        // The active references come before the weights and the marking,
        // which a count the slice was not written with makes unreadable: an
        // engine refuses the slice at the count, whatever follows.
        h264::SliceHeader start;
        if (h264::parseSliceHeaderStart(s.first, s.second, sets.spsById, sets.ppsById, &start)) {
            const int most = start.fieldPic ? 32 : 16;
            if (start.numRefIdxActive[0] > most || start.numRefIdxActive[1] > most) return false;
        }
        h264::SliceHeader h;
        if (!h264::parseSliceHeader(s.first, s.second, sets.spsById, sets.ppsById, &h) || !h.qpKnown) continue;
        if (!within(26LL + r.pic_init_qp_minus26 + h.sliceQpDelta, -6LL * bitDepthMinus8, 51)) return false;
    }
    return true;
}

// HEVC: the coding and transform block sizes against each other, the
// bit depths of the decoder, the picture's ranges, tiles within the
// picture, and every independent slice segment's QP (SliceQpY, from
// -QpBdOffsetY to 51).
bool hevcDecodes(const CUVIDPICPARAMS &pic, unsigned bitDepthMinus8) {
    const HevcPicParams &r = hevcParams(pic);
    if (!hevc::recordReadable(r) || !within(r.NumBitsForShortTermRPSInSlice, 0, (1 << 16) - 1) ||
        !within(r.NumPocTotalCurr, 0, 16))
        return false;
    if (r.bit_depth_luma_minus8 != bitDepthMinus8 || r.bit_depth_chroma_minus8 != bitDepthMinus8) return false;
    const int depth = 8 + (int)bitDepthMinus8;
    const int minCb = r.log2_min_luma_coding_block_size_minus3 + 3;
    const int ctb = minCb + r.log2_diff_max_min_luma_coding_block_size;
    const int minTb = r.log2_min_transform_block_size_minus2 + 2;
    const int maxTb = minTb + r.log2_diff_max_min_transform_block_size;
    if (!within(ctb, 4, 6) || minTb >= minCb || maxTb > std::min(ctb, 5)) return false;
    if (r.max_transform_hierarchy_depth_inter > ctb - minTb || r.max_transform_hierarchy_depth_intra > ctb - minTb)
        return false;
    if (r.pcm_enabled_flag &&
        (r.pcm_sample_bit_depth_luma_minus1 + 1 > depth || r.pcm_sample_bit_depth_chroma_minus1 + 1 > depth))
        return false;
    if (!within(r.pps_cb_qp_offset, -12, 12) || !within(r.pps_cr_qp_offset, -12, 12)) return false;
    if (r.cu_qp_delta_enabled_flag && r.diff_cu_qp_delta_depth > r.log2_diff_max_min_luma_coding_block_size)
        return false;
    if (!r.pps_deblocking_filter_disabled_flag &&
        (!within(r.pps_beta_offset_div2, -6, 6) || !within(r.pps_tc_offset_div2, -6, 6)))
        return false;
    if (r.tiles_enabled_flag) {
        const long long widthInCtbs = ((long long)r.pic_width_in_luma_samples + (1 << ctb) - 1) >> ctb;
        const long long heightInCtbs = ((long long)r.pic_height_in_luma_samples + (1 << ctb) - 1) >> ctb;
        if (r.num_tile_columns_minus1 >= widthInCtbs || r.num_tile_rows_minus1 >= heightInCtbs) return false;
    }
    if (r.pps_range_extension_flag) {
        const int most = std::max(0, depth - 10);
        if (r.log2_sao_offset_scale_luma > most || r.log2_sao_offset_scale_chroma > most) return false;
    }

    const std::vector<hevc::SliceUnit> slices = hevc::sliceUnits(pic);
    if (slices.empty()) return true;
    const hevc::Sps sps = hevc::recordSps(r);
    hevc::Pps pps = hevc::recordPps(r);
    for (const hevc::SliceUnit &s : slices) {
        std::vector<uint8_t> payload = hevc::rbsp(s.nal, s.size);
        hevc::SliceHeader h;
        if (!hevc::parseSliceHeader(payload.data(), payload.size(), s.type, s.temporalId, sps, pps, &h,
                                    r.NumBitsForShortTermRPSInSlice, r.NumPocTotalCurr) ||
            h.dependent)
            continue;
        if (!within(26LL + r.init_qp_minus26 + h.sliceQpDelta, -6LL * bitDepthMinus8, 51)) return false;
    }
    return true;
}

}  // namespace

bool engineDecodes(const CUVIDPICPARAMS &pic, uint32_t codec, unsigned bitDepthMinus8) {
    return codec == cudaVideoCodec_HEVC ? hevcDecodes(pic, bitDepthMinus8) : h264Decodes(pic, bitDepthMinus8);
}

}  // namespace sg
