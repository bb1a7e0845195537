// The avcodec backend for HEVC: each picture is decoded for real by
// libavcodec's hevc decoder from what the hardware gets, the picture record
// and the slice segments.
//
// The record describes the parameter sets by their fields, and the
// reference picture set as it is in force for the picture (the surfaces of
// its pictures and their order counts), not the sets of the sequence
// parameter set that a slice header may name by index. So the engine writes
// a VPS, an SPS and a PPS from the record's fields -- no short-term sets and
// no long-term candidates in the SPS, the scaling lists in force in the PPS,
// no cropping (the surfaces hold every coded row), no reordering (each
// picture comes out of libavcodec as soon as it is decoded) -- and writes
// the reference picture set part of each independent slice segment header
// anew, as a set of the slice's own made from the record: its short-term
// pictures in order (those of RefPicSetStCurrBefore and StCurrAfter used by
// the picture, the others kept for later ones), its long-term ones with
// their whole order counts. The rest of the header and the slice data are
// the client's bytes, unchanged.
//
// A CRA picture whose order count the record gives as its least significant
// bits alone, and which keeps no reference or which libavcodec would count
// on from the pictures before it, follows an end of sequence that the
// client did not pass on (the bitstream holds slices only): an
// end-of-sequence unit goes in front of it. It goes there also where
// libavcodec would derive the same count: a reference of the old sequence
// that libavcodec still holds may have that count too, and libavcodec
// refuses a second picture of one count in a sequence. (In the middle of a
// sequence a CRA picture that keeps nothing loses nothing by it, but for
// leading pictures typed RASL that refer to nothing before it, which
// libavcodec then skips: encoders type those RADL.)
//
// The picture goes into its surface as NV12 (8 bits) or P016 (10-bit
// samples in the high bits of 16), whatever order libavcodec would give its
// frames out in.
#include <algorithm>
#include <cstring>
#include <map>

#include "backends/avcodecparts.h"
#include "decoder/backend.h"
#include "hevc/syntax.h"
#include "hevc/record.h"

namespace sg {

namespace {

using namespace hevc;

class HevcBackend : public Backend {
public:
    HevcBackend(const std::vector<SurfaceView> &surfaces, int threads) : views_(surfaces), threads_(threads) {}
    bool open() { return codec_.open(AV_CODEC_ID_HEVC, threads_, this, &HevcBackend::getBuffer); }

    bool decode(const CUVIDPICPARAMS &pic, int surface) override {
        const HevcPicParams &r = hevcParams(pic);
        std::vector<SliceUnit> slices = sliceUnits(pic);
        std::vector<uint8_t> bytes;
        const SurfaceView &view = views_[surface];
        if (slices.empty() || !plausible(r)) {
            avparts::clearSurface(view);
            return false;
        }
        Sps sps = recordSps(r);
        Pps pps = recordPps(r);
        {
            std::vector<uint8_t> p = hevc::rbsp(slices[0].nal, slices[0].size);
            pps.id = std::max(0, slicePpsId(p.data(), p.size(), slices[0].type));
        }
        std::vector<uint8_t> vpsUnit = writeVps(r), spsUnit = writeSps(r), ppsUnit = writePps(r, pps.id);
        if (spsUnit != lastSps_) {
            lastSps_ = spsUnit;
            lastPps_.clear();
            put(bytes, vpsUnit);
            put(bytes, spsUnit);
        }
        if (lastPps_[pps.id] != ppsUnit) {
            lastPps_[pps.id] = ppsUnit;
            put(bytes, ppsUnit);
        }
        if (needsEndOfSequence(r, slices[0], surface)) put(bytes, std::vector<uint8_t>{(uint8_t)(kNalEos << 1), 1});
        notePrevTid0(r, slices[0]);
        for (const SliceUnit &s : slices) put(bytes, rewrite(s, r, sps, pps));

        held_.release();
        capturing_ = true;
        codec_.packet->data = bytes.data();
        codec_.packet->size = (int)bytes.size();
        avcodec_send_packet(codec_.ctx, codec_.packet);  // a broken picture is dropped; later ones go on
        codec_.packet->data = nullptr;
        codec_.packet->size = 0;
        capturing_ = false;
        codec_.drain();
        bool decoded = true;
        if (held_.held() && (held_.format == AV_PIX_FMT_YUV420P || held_.format == AV_PIX_FMT_YUVJ420P) &&
            view.sampleBytes == 1)
            avparts::copyOutNv12(held_, view);
        else if (held_.held() && held_.format == AV_PIX_FMT_YUV420P10LE && view.sampleBytes == 2)
            copyOut10(held_, view);
        else
            decoded = false;  // refused by libavcodec: no picture
        if (!decoded) avparts::clearSurface(view);
        held_.release();
        return decoded;
    }

private:
    // The first buffer libavcodec asks for while the packet is sent is the
    // picture's (frames made up for missing references come after it).
    static int getBuffer(AVCodecContext *ctx, AVFrame *frame, int flags) {
        int ret = avcodec_default_get_buffer2(ctx, frame, flags);
        HevcBackend *self = static_cast<HevcBackend *>(ctx->opaque);
        if (ret < 0 || !self || !self->capturing_ || self->held_.held()) return ret;
        self->held_.take(frame);
        return ret;
    }

    // Fields within what HEVC allows, as far as the engine computes with
    // them (libavcodec checks the parameter sets it is given itself).
    static bool plausible(const HevcPicParams &r) {
        return recordReadable(r) && r.bit_depth_luma_minus8 <= 8 && r.bit_depth_chroma_minus8 <= 8 &&
               r.NumBitsForShortTermRPSInSlice >= 0 && r.NumBitsForShortTermRPSInSlice < (1 << 16) &&
               r.NumPocTotalCurr >= 0 && r.NumPocTotalCurr <= 16;
    }

    static void put(std::vector<uint8_t> &to, const std::vector<uint8_t> &unit) {
        static const uint8_t kStart[3] = {0, 0, 1};
        to.insert(to.end(), kStart, kStart + 3);
        to.insert(to.end(), unit.begin(), unit.end());
    }

    static std::vector<uint8_t> unit(int type, const BitWriter &w) {
        std::vector<uint8_t> out{(uint8_t)(type << 1), 1};
        std::vector<uint8_t> e = escape(w.bytes());
        out.insert(out.end(), e.begin(), e.end());
        return out;
    }

    static void writePtl(BitWriter &w, const HevcPicParams &r) {
        const bool range = r.sps_range_extension_flag || r.pps_range_extension_flag;
        const int profile = range ? 4 : (r.bit_depth_luma_minus8 || r.bit_depth_chroma_minus8) ? 2 : 1;
        w.u(2, 0);
        w.u(1, 0);
        w.u(5, (uint32_t)profile);
        w.u(32, 1u << (31 - profile));
        w.u(4, 0x9);  // progressive source, frame only
        w.u(32, 0);
        w.u(12, 0);
        w.u(8, 186);  // level 6.2: whatever the size
        for (int i = 0; i < kSubLayersMinus1; ++i) w.u(2, 0);
        for (int i = kSubLayersMinus1; i < 8; ++i) w.u(2, 0);
    }

    // Seven sub-layers, so that a slice of any temporal id belongs; one
    // ordering for all of them.
    static const int kSubLayersMinus1 = 6;

    static void writeOrdering(BitWriter &w) {
        w.flag(false);  // sub_layer_ordering_info_present_flag
        w.ue(15);       // max_dec_pic_buffering_minus1
        w.ue(0);        // max_num_reorder_pics
        w.ue(0);        // max_latency_increase_plus1
    }

    std::vector<uint8_t> writeVps(const HevcPicParams &r) {
        BitWriter w;
        w.u(4, 0);
        w.u(2, 3);  // base layer internal and available
        w.u(6, 0);
        w.u(3, kSubLayersMinus1);
        w.u(1, 0);
        w.u(16, 0xffff);
        writePtl(w, r);
        writeOrdering(w);
        w.u(6, 0);   // vps_max_layer_id
        w.ue(0);     // vps_num_layer_sets_minus1
        w.flag(false);  // vps_timing_info_present_flag
        w.flag(false);  // vps_extension_flag
        w.trailing();
        return unit(kNalVps, w);
    }

    std::vector<uint8_t> writeSps(const HevcPicParams &r) {
        BitWriter w;
        w.u(4, 0);
        w.u(3, kSubLayersMinus1);
        w.u(1, 0);
        writePtl(w, r);
        w.ue(0);  // sps id
        w.ue(1);  // 4:2:0
        w.ue((uint32_t)std::max(r.pic_width_in_luma_samples, 0));
        w.ue((uint32_t)std::max(r.pic_height_in_luma_samples, 0));
        w.flag(false);  // conformance window
        w.ue(r.bit_depth_luma_minus8);
        w.ue(r.bit_depth_chroma_minus8);
        w.ue(r.log2_max_pic_order_cnt_lsb_minus4);
        writeOrdering(w);
        w.ue(r.log2_min_luma_coding_block_size_minus3);
        w.ue(r.log2_diff_max_min_luma_coding_block_size);
        w.ue(r.log2_min_transform_block_size_minus2);
        w.ue(r.log2_diff_max_min_transform_block_size);
        w.ue(r.max_transform_hierarchy_depth_inter);
        w.ue(r.max_transform_hierarchy_depth_intra);
        w.flag(r.scaling_list_enable_flag);
        if (r.scaling_list_enable_flag) w.flag(false);  // the lists go into the PPS
        w.flag(r.amp_enabled_flag);
        w.flag(r.sample_adaptive_offset_enabled_flag);
        w.flag(r.pcm_enabled_flag);
        if (r.pcm_enabled_flag) {
            w.u(4, r.pcm_sample_bit_depth_luma_minus1 & 15);
            w.u(4, r.pcm_sample_bit_depth_chroma_minus1 & 15);
            w.ue(r.log2_min_pcm_luma_coding_block_size_minus3);
            w.ue(r.log2_diff_max_min_pcm_luma_coding_block_size);
            w.flag(r.pcm_loop_filter_disabled_flag);
        }
        w.ue(0);  // num_short_term_ref_pic_sets: every slice has its own
        w.flag(r.long_term_ref_pics_present_flag);
        if (r.long_term_ref_pics_present_flag) w.ue(0);  // no candidates: every slice names its own
        w.flag(r.sps_temporal_mvp_enabled_flag);
        w.flag(r.strong_intra_smoothing_enabled_flag);
        w.flag(false);  // VUI
        w.flag(r.sps_range_extension_flag);
        if (r.sps_range_extension_flag) {
            w.flag(true);
            w.u(7, 0);
            w.flag(r.transform_skip_rotation_enabled_flag);
            w.flag(r.transform_skip_context_enabled_flag);
            w.flag(r.implicit_rdpcm_enabled_flag);
            w.flag(r.explicit_rdpcm_enabled_flag);
            w.flag(r.extended_precision_processing_flag);
            w.flag(r.intra_smoothing_disabled_flag);
            w.flag(r.high_precision_offsets_enabled_flag);
            w.flag(r.persistent_rice_adaptation_enabled_flag);
            w.flag(r.cabac_bypass_alignment_enabled_flag);
        }
        w.trailing();
        return unit(kNalSps, w);
    }

    std::vector<uint8_t> writePps(const HevcPicParams &r, int id) {
        BitWriter w;
        w.ue((uint32_t)id);
        w.ue(0);
        w.flag(r.dependent_slice_segments_enabled_flag);
        w.flag(r.output_flag_present_flag);
        w.u(3, r.num_extra_slice_header_bits & 7);
        w.flag(r.sign_data_hiding_enabled_flag);
        w.flag(r.cabac_init_present_flag);
        w.ue(r.num_ref_idx_l0_default_active_minus1);
        w.ue(r.num_ref_idx_l1_default_active_minus1);
        w.se(r.init_qp_minus26);
        w.flag(r.constrained_intra_pred_flag);
        w.flag(r.transform_skip_enabled_flag);
        w.flag(r.cu_qp_delta_enabled_flag);
        if (r.cu_qp_delta_enabled_flag) w.ue(r.diff_cu_qp_delta_depth);
        w.se(r.pps_cb_qp_offset);
        w.se(r.pps_cr_qp_offset);
        w.flag(r.pps_slice_chroma_qp_offsets_present_flag);
        w.flag(r.weighted_pred_flag);
        w.flag(r.weighted_bipred_flag);
        w.flag(r.transquant_bypass_enabled_flag);
        w.flag(r.tiles_enabled_flag);
        w.flag(r.entropy_coding_sync_enabled_flag);
        if (r.tiles_enabled_flag) {
            // As many as the record has room for, 22 rows among them (HEVC's
            // most): the last of each is the rest, which it does not carry.
            const int cols = std::min<int>(r.num_tile_columns_minus1, 20), rows = std::min<int>(r.num_tile_rows_minus1, 21);
            w.ue((uint32_t)cols);
            w.ue((uint32_t)rows);
            w.flag(r.uniform_spacing_flag);
            if (!r.uniform_spacing_flag) {
                for (int i = 0; i < cols; ++i) w.ue(r.column_width_minus1[i]);
                for (int i = 0; i < rows; ++i) w.ue(r.row_height_minus1[i]);
            }
            w.flag(r.loop_filter_across_tiles_enabled_flag);
        }
        w.flag(r.loop_filter_across_slices_enabled_flag);
        w.flag(true);  // deblocking_filter_control_present_flag
        w.flag(r.deblocking_filter_override_enabled_flag);
        w.flag(r.pps_deblocking_filter_disabled_flag);
        if (!r.pps_deblocking_filter_disabled_flag) {
            w.se(r.pps_beta_offset_div2);
            w.se(r.pps_tc_offset_div2);
        }
        w.flag(r.scaling_list_enable_flag);  // pps_scaling_list_data_present_flag
        if (r.scaling_list_enable_flag) writeScalingLists(w, listsOf(r));
        w.flag(r.lists_modification_present_flag);
        w.ue(r.log2_parallel_merge_level_minus2);
        w.flag(r.slice_segment_header_extension_present_flag);
        w.flag(r.pps_range_extension_flag);
        if (r.pps_range_extension_flag) {
            w.flag(true);
            w.u(7, 0);
            if (r.transform_skip_enabled_flag) w.ue(r.log2_max_transform_skip_block_size_minus2);
            w.flag(r.cross_component_prediction_enabled_flag);
            w.flag(r.chroma_qp_offset_list_enabled_flag);
            if (r.chroma_qp_offset_list_enabled_flag) {
                const int len = std::min<int>(r.chroma_qp_offset_list_len_minus1, 5);
                w.ue(r.diff_cu_chroma_qp_offset_depth);
                w.ue((uint32_t)len);
                for (int i = 0; i <= len; ++i) {
                    w.se(r.cb_qp_offset_list[i]);
                    w.se(r.cr_qp_offset_list[i]);
                }
            }
            w.ue(r.log2_sao_offset_scale_luma);
            w.ue(r.log2_sao_offset_scale_chroma);
        }
        w.trailing();
        return unit(kNalPps, w);
    }

    static ScalingLists listsOf(const HevcPicParams &r) {
        ScalingLists s;
        for (int m = 0; m < 6; ++m) {
            std::memcpy(s.list[0][m], r.ScalingList4x4[m], 16);
            std::memcpy(s.list[1][m], r.ScalingList8x8[m], 64);
            std::memcpy(s.list[2][m], r.ScalingList16x16[m], 64);
            s.dc[2][m] = r.ScalingListDCCoeff16x16[m] ? r.ScalingListDCCoeff16x16[m] : 16;
        }
        for (int k = 0; k < 2; ++k) {
            std::memcpy(s.list[3][k * 3], r.ScalingList32x32[k], 64);
            s.dc[3][k * 3] = r.ScalingListDCCoeff32x32[k] ? r.ScalingListDCCoeff32x32[k] : 16;
        }
        return s;
    }

    // A CRA that the record counts afresh and that keeps no picture before
    // it starts a sequence; so does one that libavcodec, deriving its order
    // count from its lsb and the previous picture of temporal id 0 (8.3.1),
    // would count otherwise.
    bool needsEndOfSequence(const HevcPicParams &r, const SliceUnit &first, int surface) const {
        if (first.type != kNalCra || !havePrevTid0_) return false;
        const int maxLsb = 1 << (r.log2_max_pic_order_cnt_lsb_minus4 + 4);
        const int lsb = r.CurrPicOrderCntVal & (maxLsb - 1);
        if (r.CurrPicOrderCntVal != lsb) return false;
        bool keeps = false;
        for (int j = 0; j < 16; ++j) keeps = keeps || (r.RefPicIdx[j] >= 0 && r.RefPicIdx[j] != surface);
        if (!keeps) return true;
        const int prevLsb = prevTid0Poc_ & (maxLsb - 1), prevMsb = prevTid0Poc_ - prevLsb;
        int msb = prevMsb;
        if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
            msb = prevMsb + maxLsb;
        else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
            msb = prevMsb - maxLsb;
        return msb + lsb != r.CurrPicOrderCntVal;
    }

    void notePrevTid0(const HevcPicParams &r, const SliceUnit &first) {
        if (first.temporalId == 0 && !isRasl(first.type) && !isRadl(first.type) && !isSubLayerNonRef(first.type)) {
            prevTid0Poc_ = r.CurrPicOrderCntVal;
            havePrevTid0_ = true;
        }
        if (isIdr(first.type) || isBla(first.type)) {
            prevTid0Poc_ = r.CurrPicOrderCntVal;
            havePrevTid0_ = true;
        }
    }

    // A slice segment with its header's reference picture set written anew
    // (independent segments of pictures other than IDR ones); the others
    // as they are.
    std::vector<uint8_t> rewrite(const SliceUnit &s, const HevcPicParams &r, const Sps &sps, const Pps &pps) {
        std::vector<uint8_t> same(s.nal, s.nal + s.size);
        if (isIdr(s.type)) return same;
        std::vector<size_t> removed;
        std::vector<uint8_t> payload = hevc::rbsp(s.nal, s.size, &removed);
        SliceHeader h;
        if (!parseSliceHeader(payload.data(), payload.size(), s.type, s.temporalId, sps, pps, &h,
                              std::max(0, r.NumBitsForShortTermRPSInSlice), std::max(0, r.NumPocTotalCurr)))
            return same;  // libavcodec finds out for itself
        if (h.dependent) return same;
        BitWriter w;
        w.copy(payload.data(), 0, h.rpsBegin);
        writeRecordRps(w, r);
        w.copy(payload.data(), h.rpsEnd, h.alignmentBegin);
        w.trailing();  // byte_alignment()
        std::vector<uint8_t> out{s.nal[0], s.nal[1]};
        std::vector<uint8_t> header = escape(w.bytes());
        out.insert(out.end(), header.begin(), header.end());
        size_t at = 2 + h.dataByte;
        for (size_t pos : removed) {
            if (pos <= at)
                ++at;
            else
                break;
        }
        if (at < s.size) out.insert(out.end(), s.nal + at, s.nal + s.size);
        return out;
    }

    // 10-bit samples into the high bits of 16-bit little-endian ones.
    static void copyOut10(const avparts::HeldPicture &f, const SurfaceView &v) {
        const unsigned w = std::min((unsigned)f.width, v.width), hgt = std::min((unsigned)f.height, v.height);
        auto store = [](uint8_t *to, uint16_t s) {
            const uint16_t x = (uint16_t)(s << 6);
            to[0] = (uint8_t)(x & 0xff);
            to[1] = (uint8_t)(x >> 8);
        };
        for (unsigned y = 0; y < hgt; ++y) {
            const uint16_t *from = reinterpret_cast<const uint16_t *>(f.data[0] + (size_t)y * f.linesize[0]);
            uint8_t *to = v.bytes + (size_t)y * v.pitch;
            for (unsigned x = 0; x < w; ++x) store(to + 2 * x, from[x]);
        }
        uint8_t *chroma = v.bytes + (size_t)v.pitch * v.height;
        for (unsigned y = 0; y < hgt / 2; ++y) {
            const uint16_t *u = reinterpret_cast<const uint16_t *>(f.data[1] + (size_t)y * f.linesize[1]);
            const uint16_t *vv = reinterpret_cast<const uint16_t *>(f.data[2] + (size_t)y * f.linesize[2]);
            uint8_t *to = chroma + (size_t)y * v.pitch;
            for (unsigned x = 0; x < w / 2; ++x) {
                store(to + 4 * x, u[x]);
                store(to + 4 * x + 2, vv[x]);
            }
        }
    }

    std::vector<SurfaceView> views_;
    int threads_;
    avparts::CodecContext codec_;
    avparts::HeldPicture held_;  // the picture's buffer while its packet is sent
    bool capturing_ = false;
    std::vector<uint8_t> lastSps_;
    std::map<int, std::vector<uint8_t>> lastPps_;
    int prevTid0Poc_ = 0;
    bool havePrevTid0_ = false;
};

}  // namespace

std::unique_ptr<Backend> makeAvcodecHevcBackend(const std::vector<SurfaceView> &surfaces, int threads) {
    std::unique_ptr<HevcBackend> b(new HevcBackend(surfaces, threads));
    if (!b->open()) return nullptr;
    return std::unique_ptr<Backend>(b.release());
}

}  // namespace sg
