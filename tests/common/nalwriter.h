// H.264 NAL units written bit by bit, so that a test can give a field any
// value a stream may carry, also those H.264 forbids: the bits of any unit,
// and SPSs and PPSs from their fields. The readers under test (the library's, the
// software driver's, the sample host's) each read them.
#ifndef QUILLON_TESTS_NALWRITER_H
#define QUILLON_TESTS_NALWRITER_H

#include <stdint.h>

#include <vector>

namespace nalwriter {

// Bits of a NAL unit's payload; unit() adds the header byte, the stop bit
// and the emulation prevention bytes.
class Bits {
public:
    Bits &u(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; --i) m_bits.push_back((v >> i) & 1);
        return *this;
    }
    Bits &ue(uint64_t v) {
        int n = 0;
        while ((v + 1) >> (n + 1)) ++n;
        return u(n, 0).u(n + 1, v + 1);
    }
    Bits &se(int64_t v) { return ue(v > 0 ? 2 * (uint64_t)v - 1 : 2 * (uint64_t)(-v)); }
    std::vector<unsigned char> unit(unsigned char header) const {
        std::vector<bool> bits = m_bits;
        bits.push_back(true);  // rbsp_stop_one_bit
        while (bits.size() % 8) bits.push_back(false);
        std::vector<unsigned char> out = {header};
        int zeros = 0;
        for (size_t i = 0; i < bits.size(); i += 8) {
            unsigned char c = 0;
            for (int k = 0; k < 8; ++k) c = (unsigned char)(c << 1 | bits[i + k]);
            if (zeros >= 2 && c <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(c);
            zeros = c == 0 ? zeros + 1 : 0;
        }
        return out;
    }
    // The unit in start-code form, its header made of nal_ref_idc and type.
    std::vector<unsigned char> startCoded(int refIdc, int type) const {
        std::vector<unsigned char> out = {0, 0, 0, 1};
        std::vector<unsigned char> u = unit((unsigned char)((refIdc << 5) | type));
        out.insert(out.end(), u.begin(), u.end());
        return out;
    }

private:
    std::vector<bool> m_bits;
};

// The fields of an SPS that the tests vary; the rest are fixed: no gaps,
// direct 8x8 inference, no VUI. The size is coded as H.264 codes
// it, one less than the macroblocks (map units for fields).
struct Sps {
    int profile = 66;  // the High profiles (100 and up) code chroma, bit depth and scaling lists
    int level = 30;
    uint64_t id = 0;
    uint64_t chroma = 1;
    uint64_t depthMinus8 = 0;
    int64_t scalingDelta = 0;  // not 0: the first 4x4 list, from this delta on, then deltas 0
    bool transformBypass = false;  // qpprime_y_zero_transform_bypass_flag (High profiles): lossless coding
    uint64_t refs = 1;
    uint64_t widthMinus1 = 21, mapUnitsMinus1 = 17;  // 352x288
    bool frameMbsOnly = true;
    bool crop = false;
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    uint64_t chromaDepthMinus8 = 0;                     // the High profiles
    uint64_t log2MaxFrameNumMinus4 = 0;
    uint64_t pocType = 2, log2MaxPocLsbMinus4 = 0;     // type 0 or 2; the length of the lsb with type 0
    // 0 or more: a VUI of a bitstream restriction alone, with this
    // max_num_reorder_frames (and max_dec_frame_buffering refs, or this if
    // more); -1: no VUI.
    int64_t vuiReorder = -1;
};

inline std::vector<unsigned char> unit(const Sps &s) {
    Bits w;
    w.u(8, s.profile).u(8, 0).u(8, s.level).ue(s.id);
    if (s.profile >= 100) {
        w.ue(s.chroma);
        if (s.chroma == 3) w.u(1, 0);
        w.ue(s.depthMinus8).ue(s.chromaDepthMinus8).u(1, s.transformBypass);
        if (s.scalingDelta) {
            w.u(1, 1).u(1, 1).se(s.scalingDelta);
            for (int j = 1; j < 16; ++j) w.se(0);
            for (int i = 1; i < (s.chroma == 3 ? 12 : 8); ++i) w.u(1, 0);
        } else {
            w.u(1, 0);
        }
    }
    w.ue(s.log2MaxFrameNumMinus4).ue(s.pocType);
    if (s.pocType == 0) w.ue(s.log2MaxPocLsbMinus4);
    w.ue(s.refs).u(1, 0);
    w.ue(s.widthMinus1).ue(s.mapUnitsMinus1).u(1, s.frameMbsOnly);
    if (!s.frameMbsOnly) w.u(1, 0);
    w.u(1, 1).u(1, s.crop);
    if (s.crop) w.ue(s.cropLeft).ue(s.cropRight).ue(s.cropTop).ue(s.cropBottom);
    if (s.vuiReorder < 0) return w.u(1, 0).unit(0x67);
    // aspect ratio, overscan, video signal, chroma location, timing, the
    // two HRDs, pic_struct: none; then the bitstream restriction.
    w.u(1, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 1);
    w.u(1, 1).ue(2).ue(1).ue(16).ue(16).ue((uint64_t)s.vuiReorder);
    return w.ue(s.refs > (uint64_t)s.vuiReorder ? s.refs : (uint64_t)s.vuiReorder).unit(0x67);
}

// The fields of a PPS, each as it is coded (the counts one less, QPs less
// 26). Slice groups of map type 0 (each group a run of one map unit) or 1
// to 5; with `more`, the fields after redundant_pic_cnt_present_flag (no
// scaling matrix).
struct Pps {
    uint64_t id = 0, spsId = 0;
    bool cabac = false, bottomFieldPicOrder = false;
    uint64_t sliceGroupsMinus1 = 0, sliceGroupMapType = 0;
    uint64_t refIdxL0Minus1 = 0, refIdxL1Minus1 = 0;
    bool weightedPred = false;
    int weightedBipred = 0;
    int64_t qpMinus26 = 0, qsMinus26 = 0, chromaQpOffset = 0;
    bool deblockingControl = true, constrainedIntra = false, redundantPicCnt = false;
    bool more = false, transform8x8 = false;
    int64_t secondChromaQpOffset = 0;
};

inline std::vector<unsigned char> unit(const Pps &p) {
    Bits w;
    w.ue(p.id).ue(p.spsId).u(1, p.cabac).u(1, p.bottomFieldPicOrder).ue(p.sliceGroupsMinus1);
    if (p.sliceGroupsMinus1 > 0) {
        w.ue(p.sliceGroupMapType);
        if (p.sliceGroupMapType == 0)
            for (uint64_t i = 0; i <= p.sliceGroupsMinus1; ++i) w.ue(0);
        else if (p.sliceGroupMapType == 2)
            for (uint64_t i = 0; i < p.sliceGroupsMinus1; ++i) w.ue(0).ue(0);
        else if (p.sliceGroupMapType >= 3 && p.sliceGroupMapType <= 5)
            w.u(1, 0).ue(0);
    }
    w.ue(p.refIdxL0Minus1).ue(p.refIdxL1Minus1).u(1, p.weightedPred).u(2, (uint64_t)p.weightedBipred);
    w.se(p.qpMinus26).se(p.qsMinus26).se(p.chromaQpOffset);
    w.u(1, p.deblockingControl).u(1, p.constrainedIntra).u(1, p.redundantPicCnt);
    if (p.more) w.u(1, p.transform8x8).u(1, 0).se(p.secondChromaQpOffset);
    return w.unit(0x68);
}

// The PPS that x264 wrote for the fixture progressive-352x288.h264, field by
// field: tests change one field of it and put it back into that stream.
inline Pps progressive352x288Pps() {
    Pps p;
    p.cabac = true;
    p.refIdxL0Minus1 = 1;
    p.weightedPred = true;
    p.weightedBipred = 2;
    p.qpMinus26 = 6;
    p.chromaQpOffset = -2;
    p.more = true;
    p.transform8x8 = true;
    p.secondChromaQpOffset = -2;
    return p;
}

}  // namespace nalwriter

#endif
