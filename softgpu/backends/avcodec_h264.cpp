// The avcodec backend: each picture the client decodes is decoded for real by
// Debian's libavcodec, so a surface holds exactly what a software decode of
// the same bytes gives (all coded rows: cropping is the client's matter).
//
// libavcodec gets only what the hardware gets: the picture's slices, behind
// the parameter sets rebuilt from the H.264 picture record. Every picture is
// decoded once, when the client decodes it: libavcodec decodes into buffers
// this backend hands it (get_buffer2), and when the picture's packet has been
// sent, the picture in its buffer is complete and goes into the surface --
// whatever order libavcodec would give its frames out in (they are received
// and let go).
#include <algorithm>
#include <cstring>
#include <map>

#include "backends/avcodecparts.h"
#include "decoder/backend.h"
#include "h264/syntax.h"
#include "decoder/records.h"

namespace sg {

namespace {

using avparts::CodecContext;
using Held = avparts::HeldPicture;

// Writes the bits of a parameter set and gives it out as a NAL unit, trailing
// bits and emulation-prevention bytes added.
class BitWriter {
public:
    void u(int bits, uint32_t v) {
        for (int i = bits - 1; i >= 0; --i) bit((v >> i) & 1u);
    }
    void ue(uint32_t v) {
        uint64_t x = (uint64_t)v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        for (int i = 0; i < len; ++i) bit(0);
        for (int i = len; i >= 0; --i) bit((unsigned)((x >> i) & 1u));
    }
    void se(int v) { ue(v > 0 ? (uint32_t)(2 * (int64_t)v - 1) : (uint32_t)(-2 * (int64_t)v)); }
    std::vector<uint8_t> finish() {
        bit(1);
        while (count_ % 8) bit(0);
        std::vector<uint8_t> out;
        int zeros = 0;
        for (size_t i = 0; i < bytes_.size(); ++i) {
            if (i > 0 && zeros >= 2 && bytes_[i] <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(bytes_[i]);
            zeros = bytes_[i] == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(unsigned b) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= (uint8_t)(0x80u >> (count_ % 8));
        ++count_;
    }
    std::vector<uint8_t> bytes_;
    size_t count_ = 0;
};

struct Coded {
    long long serial;
    std::vector<uint8_t> bytes;
};

class AvcodecBackend : public Backend {
public:
    AvcodecBackend(const std::vector<SurfaceView> &surfaces, int threads)
        : views_(surfaces), held_(surfaces.size()), threads_(threads) {}

    bool open() { return main_.open(AV_CODEC_ID_H264, threads_, this, &AvcodecBackend::getBuffer); }

    bool decode(const CUVIDPICPARAMS &pic, int surface) override {
        Coded coded;
        coded.serial = nextSerial_++;
        int ppsId = 0;
        if (pic.pBitstreamData && pic.nBitstreamDataLen) {
            ppsId = firstSlicePpsId(pic.pBitstreamData, pic.nBitstreamDataLen);
        }
        // The parameter sets that the record describes go in front of the
        // slices whenever they differ from the last ones libavcodec was given
        // (the same bytes each time otherwise, so that it never starts anew).
        std::vector<uint8_t> sps = rebuildSps(pic), pps = rebuildPps(pic, ppsId);
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        if (sps != lastSps_) {
            lastSps_ = sps;
            lastPps_.clear();
            coded.bytes.insert(coded.bytes.end(), kStart, kStart + 4);
            coded.bytes.insert(coded.bytes.end(), sps.begin(), sps.end());
        }
        if (lastPps_[ppsId] != pps) {
            lastPps_[ppsId] = pps;
            coded.bytes.insert(coded.bytes.end(), kStart, kStart + 4);
            coded.bytes.insert(coded.bytes.end(), pps.begin(), pps.end());
        }
        if (pic.pBitstreamData && pic.nBitstreamDataLen)
            coded.bytes.insert(coded.bytes.end(), pic.pBitstreamData, pic.pBitstreamData + pic.nBitstreamDataLen);

        // A second field completes the picture its first field began: it
        // is decoded into the same buffer.
        Held &h = held_[surface];
        if (!pic.second_field) h.release();
        current_ = &h;
        send(main_, coded);
        current_ = nullptr;
        // No buffer: libavcodec refused the picture (or decoded it into no
        // 8-bit 4:2:0 one), so there is no picture to give out.
        const bool decoded = h.data[0] && (h.format == AV_PIX_FMT_YUV420P || h.format == AV_PIX_FMT_YUVJ420P);
        if (decoded)
            avparts::copyOutNv12(h, views_[surface]);
        else
            avparts::clearSurface(views_[surface]);
        // A whole picture is in its surface now: its buffer goes back to
        // libavcodec's pool (which keeps what it still needs as a
        // reference), rather than one buffer a surface staying allocated.
        // A first field keeps it for its second.
        if (!pic.field_pic_flag || pic.second_field) h.release();
        return decoded;
    }

private:
    // libavcodec's default buffers, noted as the current picture's: the last
    // one asked for while its packet is sent is the picture itself (frames
    // made up for gaps in frame numbers are asked for before it).
    static int getBuffer(AVCodecContext *ctx, AVFrame *frame, int flags) {
        int r = avcodec_default_get_buffer2(ctx, frame, flags);
        AvcodecBackend *self = static_cast<AvcodecBackend *>(ctx->opaque);
        if (r < 0 || !self || !self->current_) return r;
        self->current_->take(frame);
        return r;
    }

    // pic_parameter_set_id of the first slice: the rebuilt PPS takes it.
    static int firstSlicePpsId(const uint8_t *b, size_t n) {
        for (size_t i = 0; i + 3 < n; ++i)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
                const size_t at = i + 3, len = std::min<size_t>(n - at, 32);
                std::vector<uint8_t> bytes = h264::rbsp(b + at, len);
                h264::BitReader r(bytes.data(), bytes.size());
                r.ue();  // first_mb_in_slice
                r.ue();  // slice_type
                uint32_t id = r.ue();
                return r.failed() || id > 255 ? 0 : (int)id;
            }
        return 0;
    }

    // Sequence parameter set 0 as the record describes the sequence: High
    // profile (a superset of what the hardware decodes; High 4:4:4
    // Predictive for a sequence with the transform bypass, which only that
    // profile has and the decoder gives out wrong), no cropping (the
    // surfaces hold every coded row), and a VUI that lets libavcodec give
    // every picture out as soon as it is decoded (no reordering: the
    // client's parser orders the pictures itself).
    std::vector<uint8_t> rebuildSps(const CUVIDPICPARAMS &pic) {
        const H264PicParams &r = h264Params(pic);
        if (r.MbaffFrameFlag) mbaff_ = true;  // field pictures of an MBAFF sequence keep the flag
        BitWriter w;
        w.u(8, 0x67);
        w.u(8, r.qpprime_y_zero_transform_bypass_flag ? 244 : 100);  // profile_idc
        w.u(8, 0);    // constraint flags
        w.u(8, 51);   // level_idc
        w.ue(0);      // seq_parameter_set_id
        w.ue(1);      // chroma_format_idc 4:2:0
        w.ue(r.bit_depth_luma_minus8);
        w.ue(r.bit_depth_chroma_minus8);
        w.u(1, r.qpprime_y_zero_transform_bypass_flag ? 1 : 0);
        w.u(1, 0);  // seq_scaling_matrix_present_flag: the lists go into the PPS
        w.ue((unsigned)r.log2_max_frame_num_minus4);
        w.ue((unsigned)r.pic_order_cnt_type);
        if (r.pic_order_cnt_type == 0) {
            w.ue((unsigned)r.log2_max_pic_order_cnt_lsb_minus4);
        } else if (r.pic_order_cnt_type == 1) {
            // The record has no cycle of offsets: a sequence of POC type 1
            // gets no offsets here (see README.md).
            w.u(1, r.delta_pic_order_always_zero_flag ? 1 : 0);
            w.se(0);
            w.se(0);
            w.ue(0);
        }
        w.ue((unsigned)r.num_ref_frames);
        w.u(1, 0);  // gaps_in_frame_num_value_allowed_flag
        w.ue(pic.PicWidthInMbs ? pic.PicWidthInMbs - 1 : 0);
        const int frameMbsOnly = r.frame_mbs_only_flag ? 1 : 0;
        const unsigned mapUnits = frameMbsOnly ? pic.FrameHeightInMbs : pic.FrameHeightInMbs / 2;
        w.ue(mapUnits ? mapUnits - 1 : 0);
        w.u(1, frameMbsOnly);
        if (!frameMbsOnly) w.u(1, mbaff_ ? 1 : 0);
        w.u(1, r.direct_8x8_inference_flag ? 1 : 0);
        w.u(1, 0);  // frame_cropping_flag
        w.u(1, 1);  // vui_parameters_present_flag
        w.u(1, 0);  // aspect_ratio_info_present_flag
        w.u(1, 0);  // overscan_info_present_flag
        w.u(1, 0);  // video_signal_type_present_flag
        w.u(1, 0);  // chroma_loc_info_present_flag
        w.u(1, 0);  // timing_info_present_flag
        w.u(1, 0);  // nal_hrd_parameters_present_flag
        w.u(1, 0);  // vcl_hrd_parameters_present_flag
        w.u(1, 0);  // pic_struct_present_flag
        w.u(1, 1);  // bitstream_restriction_flag
        w.u(1, 1);  // motion_vectors_over_pic_boundaries_flag
        w.ue(0);    // max_bytes_per_pic_denom
        w.ue(0);    // max_bits_per_mb_denom
        w.ue(16);   // log2_max_mv_length_horizontal
        w.ue(16);   // log2_max_mv_length_vertical
        w.ue(0);    // max_num_reorder_frames
        w.ue((unsigned)std::max(r.num_ref_frames, 1));  // max_dec_frame_buffering
        return w.finish();
    }

    static bool flat(const unsigned char *list, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (list[i] != 16) return false;
        return true;
    }

    // One scaling list from raster order into zig-zag deltas, every entry
    // written.
    static void writeScalingList(BitWriter &w, const unsigned char *raster, const uint8_t *zigzag, int size) {
        int last = 8;
        for (int k = 0; k < size; ++k) {
            int v = raster[zigzag[k]];
            int delta = ((v - last + 128) & 255) - 128;
            w.se(delta);
            last = v;
        }
    }

    std::vector<uint8_t> rebuildPps(const CUVIDPICPARAMS &pic, int ppsId) {
        const H264PicParams &r = h264Params(pic);
        BitWriter w;
        w.u(8, 0x68);
        w.ue((unsigned)ppsId);
        w.ue(0);  // seq_parameter_set_id
        w.u(1, r.entropy_coding_mode_flag ? 1 : 0);
        w.u(1, r.pic_order_present_flag ? 1 : 0);
        w.ue(r.num_slice_groups_minus1);  // above 0 libavcodec refuses the slices, as it should
        if (r.num_slice_groups_minus1 > 0) {
            w.ue(r.slice_group_map_type);
            if (r.slice_group_map_type >= 3 && r.slice_group_map_type <= 5) {
                w.u(1, 0);
                w.ue(r.slice_group_change_rate_minus1);
            }
        }
        w.ue((unsigned)std::max(r.num_ref_idx_l0_active_minus1, 0));
        w.ue((unsigned)std::max(r.num_ref_idx_l1_active_minus1, 0));
        w.u(1, r.weighted_pred_flag ? 1 : 0);
        w.u(2, (unsigned)r.weighted_bipred_idc & 3);
        w.se(r.pic_init_qp_minus26);
        w.se(r.pic_init_qs_minus26);
        w.se(r.chroma_qp_index_offset);
        w.u(1, r.deblocking_filter_control_present_flag ? 1 : 0);
        w.u(1, r.constrained_intra_pred_flag ? 1 : 0);
        w.u(1, r.redundant_pic_cnt_present_flag ? 1 : 0);
        const bool lists = !flat(&r.WeightScale4x4[0][0], sizeof r.WeightScale4x4) ||
                           (r.transform_8x8_mode_flag && !flat(&r.WeightScale8x8[0][0], sizeof r.WeightScale8x8));
        w.u(1, r.transform_8x8_mode_flag ? 1 : 0);
        w.u(1, lists ? 1 : 0);
        if (lists) {
            for (int i = 0; i < 6; ++i) {
                w.u(1, 1);
                writeScalingList(w, r.WeightScale4x4[i], h264::kZigzag4x4, 16);
            }
            if (r.transform_8x8_mode_flag)
                for (int i = 0; i < 2; ++i) {
                    w.u(1, 1);
                    writeScalingList(w, r.WeightScale8x8[i], h264::kZigzag8x8, 64);
                }
        }
        w.se(r.second_chroma_qp_index_offset);
        return w.finish();
    }

    // Feeds one picture and puts what comes out into the surfaces.
    void send(CodecContext &c, const Coded &coded) {
        c.packet->data = const_cast<uint8_t *>(coded.bytes.data());
        c.packet->size = (int)coded.bytes.size();
        c.packet->pts = coded.serial;
        c.packet->dts = coded.serial;
        if (avcodec_send_packet(c.ctx, c.packet) < 0) {
            // A broken picture: the decoder has dropped it; later ones go on.
        }
        c.packet->data = nullptr;
        c.packet->size = 0;
        c.drain();
    }

    std::vector<uint8_t> lastSps_;
    std::map<int, std::vector<uint8_t>> lastPps_;
    bool mbaff_ = false;
    std::vector<SurfaceView> views_;
    // Per surface, the buffer libavcodec decodes its picture into (both
    // fields of a pair), kept until the picture is whole in the surface.
    std::vector<Held> held_;
    int threads_;
    CodecContext main_;
    long long nextSerial_ = 0;
    Held *current_ = nullptr;  // the surface whose packet is being sent
};

}  // namespace

std::unique_ptr<Backend> makeAvcodecBackend(const std::vector<SurfaceView> &surfaces, int threads) {
    std::unique_ptr<AvcodecBackend> b(new AvcodecBackend(surfaces, threads));
    if (!b->open()) return nullptr;
    return std::unique_ptr<Backend>(b.release());
}

}  // namespace sg
