// The HEVC codec behind the parser front (parser/front.h): NAL units into
// pictures, their order counts and reference picture sets, the picture
// buffer and its output, and the picture record.
//
// Slice segments are grouped into pictures (a picture begins with a segment
// whose first_slice_segment_in_pic_flag is set, and is complete when the next
// one begins or a unit between access units arrives: parameter set,
// delimiter, end of sequence or of bitstream); the front gets every picture
// in decode order and every picture in output order.
//
// Decoding starts at an IRAP picture (after the parameter sets it needs);
// the RASL pictures of a CRA that starts the stream or follows an end of
// sequence, and those of every BLA, are neither decoded nor shown. The
// parser keeps a picture buffer of its own as the standard's output process
// describes it (C.5.2): order counts from the slice headers and the previous
// picture of temporal id 0, the reference picture set of each picture
// (StCurrBefore, StCurrAfter, LtCurr and the pictures kept for later ones)
// marking the pictures it names and releasing the others, and bumping: a
// picture leaves for display, lowest order count first, when more pictures
// wait than sps_max_num_reorder_pics allows, when one has waited
// sps_max_latency_increase_plus1 pictures too long, or when the buffer is
// full (sps_max_dec_pic_buffering), all with the values of the highest
// sub-layer. A picture with pic_output_flag 0 is never shown. An IRAP picture
// that starts a coded video sequence first empties the buffer: every picture
// shown, in order, or none of those still waiting with
// no_output_of_prior_pics_flag. Pictures that left the buffer go to the
// front's display queue (the pictures still in the buffer do not count
// against ulMaxDisplayDelay). An end of sequence shows every picture, and so
// does an SPS that replaces the active one with another format (the front's
// pause before a new sequence).
//
// A picture holds its decode surface while it is a reference or waits in the
// buffer.
//
// A slice segment whose header cannot be read makes its whole picture
// damaged (100 %): it is not decoded (nor shown) unless ulErrorThreshold is
// 100.
#include <algorithm>
#include <cstring>
#include <memory>

#include "hevc/syntax.h"
#include "hevc/record.h"
#include "cuda/internal.h"
#include "parser/ordercount.h"
#include "parser/front.h"

namespace sg {

namespace {

using namespace hevc;

// A picture of the parser's buffer.
struct Entry {
    int surface = 0;
    int poc = 0;
    bool shortRef = false, longRef = false;
    bool waitingOutput = false;
    int latency = 0;
    long long timestamp = 0;
    bool ref() const { return shortRef || longRef; }
};

// A picture whose slice segments are being collected.
struct Picture {
    SliceHeader header;  // of its first segment
    int nalType = 0, temporalId = 0;
    PictureData data;
    bool intra = true;
    bool damaged = false;
    bool hasTimestamp = false;
    long long timestamp = 0;
};

class HevcParser : public CodecParser {
public:
    explicit HevcParser(ParserFront &front) : front_(front) {}

    void unit(const uint8_t *nal, size_t size, long long offset) override { handleNal(nal, size, offset); }
    void endOfStream() override {
        finishPicture();
        for (Entry &e : dpb_) e.shortRef = e.longRef = false;
    }
    // Every picture in order.
    void drain() override {
        while (bumpOne()) {
        }
    }
    bool holds(int surface) const override {
        for (const Entry &e : dpb_)
            if (e.surface == surface && (e.ref() || e.waitingOutput)) return true;
        return false;
    }

private:
    // ---- units to pictures ----
    void handleNal(const uint8_t *nal, size_t size, long long offset) {
        if (size < 2) return;       // no room for the two header bytes
        if (nal[0] & 0x80) return;  // forbidden bit: not a unit
        const int type = (nal[0] >> 1) & 63;
        const int layer = ((nal[0] & 1) << 5) | (nal[1] >> 3);
        const int temporalId = (nal[1] & 7) - 1;
        if (layer != 0 || temporalId < 0) return;  // base layer only
        if (type <= 9 || (type >= kNalBlaWLp && type <= kNalCra)) {
            slice(nal, size, type, temporalId, offset);
            return;
        }
        switch (type) {
        case kNalVps: {
            finishPicture();
            std::vector<uint8_t> p = hevc::rbsp(nal, size);
            Vps v;
            if (parseVps(p.data(), p.size(), &v)) vps_[v.id].reset(new Vps(v));
            break;
        }
        case kNalSps: {
            finishPicture();
            std::vector<uint8_t> p = hevc::rbsp(nal, size);
            Sps s;
            if (parseSps(p.data(), p.size(), &s)) {
                // The active SPS replaced by one of another format: a new
                // sequence begins with the next IRAP picture.
                if (s.id == activeSps_) front_.sequenceAhead(sequenceOf(s));
                sps_[s.id].reset(new Sps(s));
            }
            break;
        }
        case kNalPps: {
            finishPicture();
            std::vector<uint8_t> p = hevc::rbsp(nal, size);
            Pps s;
            if (parsePps(p.data(), p.size(), nullptr, &s)) pps_[s.id].reset(new Pps(s));
            break;
        }
        case kNalEos:
            finishPicture();
            // The next picture starts a sequence: every picture before it is shown.
            for (Entry &e : dpb_) e.shortRef = e.longRef = false;
            front_.flush();
            dpb_.clear();
            afterEos_ = true;
            break;
        case kNalAud:
        case kNalEob:
            finishPicture();
            break;
        default:
            break;
        }
    }

    void slice(const uint8_t *nal, size_t size, int type, int temporalId, long long offset) {
        std::vector<uint8_t> p = hevc::rbsp(nal, size);
        const int ppsId = slicePpsId(p.data(), p.size(), type);
        const Pps *pps = ppsId >= 0 ? pps_[ppsId].get() : nullptr;
        const Sps *sps = pps ? sps_[pps->spsId].get() : nullptr;
        SliceHeader h;
        if (!sps || !parseSliceHeader(p.data(), p.size(), type, temporalId, *sps, *pps, &h)) {
            // Unreadable (or without its parameter sets): its picture is
            // damaged; a segment that may begin a picture ends the one before.
            if (!p.empty() && (p[0] & 0x80)) finishPicture();
            if (havePicture_) picture_.damaged = true;
            return;
        }
        if (h.firstSliceInPic) {
            finishPicture();
            havePicture_ = true;
            picture_ = Picture();
            picture_.header = h;
            picture_.nalType = type;
            picture_.temporalId = temporalId;
            picture_.hasTimestamp = front_.takeStamp(offset, &picture_.timestamp);
        } else if (!havePicture_ || h.ppsId != picture_.header.ppsId) {
            if (havePicture_) picture_.damaged = true;
            return;  // a segment without the start of its picture
        }
        if (!h.dependent) picture_.intra = picture_.intra && h.sliceType == kSliceI;
        picture_.data.add(nal, size);
    }

    // ---- a complete picture ----
    void finishPicture() {
        if (!havePicture_) return;
        havePicture_ = false;
        Picture &p = picture_;
        const SliceHeader &h = p.header;
        const Pps *pps = pps_[h.ppsId].get();
        const Sps *sps = pps ? sps_[pps->spsId].get() : nullptr;
        if (!sps) return;
        const int type = p.nalType;
        const bool irap = isIrap(type);
        if (waitForIrap_) {
            if (!irap) return;
            waitForIrap_ = false;
        }
        bool noRaslOutput = false;
        if (irap) {
            noRaslOutput = isIdr(type) || isBla(type) || firstPicture_ || afterEos_;
            raslSkipped_ = noRaslOutput;
        }
        // The leading pictures that refer past an IRAP picture the decoding
        // started at: dropped.
        if (isRasl(type) && raslSkipped_) return;
        const bool startsSequence = irap && noRaslOutput;
        firstPicture_ = false;
        afterEos_ = false;

        // Order count (8.3.1).
        const int maxLsb = 1 << sps->log2MaxPocLsb;
        int msb = 0;
        if (!startsSequence) {
            const int prevLsb = prevTid0Poc_ & (maxLsb - 1), prevMsb = prevTid0Poc_ - prevLsb;
            msb = orderCountMsb(prevMsb, prevLsb, h.pocLsb, maxLsb);
        }
        const int poc = msb + (isIdr(type) ? 0 : h.pocLsb);
        if (p.temporalId == 0 && !isRasl(type) && !isRadl(type) && !isSubLayerNonRef(type)) prevTid0Poc_ = poc;

        // Reference picture set (8.3.2): the pictures it names, found in the
        // buffer; the others are no references any more.
        std::vector<int> before, after, ltCurr;  // entry indices (those kept for later pictures: references too)
        if (startsSequence)
            for (Entry &e : dpb_) e.shortRef = e.longRef = false;
        if (!isIdr(type)) {
            std::vector<bool> keep(dpb_.size(), false);
            auto findPoc = [&](int value, bool lsbOnly, bool shortOnly) {
                for (size_t i = 0; i < dpb_.size(); ++i) {
                    const Entry &e = dpb_[i];
                    if (!e.ref() || keep[i] || (shortOnly && !e.shortRef)) continue;
                    if ((lsbOnly ? (e.poc & (maxLsb - 1)) : e.poc) == value) return (int)i;
                }
                return -1;
            };
            // Long-term first: a picture they name is no short-term one.
            for (const LongTermEntry &lt : h.lt) {
                int value = lt.pocLsb;
                if (lt.msbPresent) value += poc - lt.msbCycle * maxLsb - (poc & (maxLsb - 1));
                const int i = findPoc(value, !lt.msbPresent, false);
                if (i < 0) continue;
                keep[i] = true;
                dpb_[i].longRef = true;
                dpb_[i].shortRef = false;
                if (lt.used) ltCurr.push_back(i);
            }
            for (int k = 0; k < h.stRps.numDelta(); ++k) {
                const int i = findPoc(poc + h.stRps.deltaPoc[k], false, true);
                if (i < 0) continue;
                keep[i] = true;
                if (h.stRps.used[k]) (k < h.stRps.numNegative ? before : after).push_back(i);
            }
            for (size_t i = 0; i < dpb_.size(); ++i)
                if (!keep[i]) dpb_[i].shortRef = dpb_[i].longRef = false;
        } else {
            for (Entry &e : dpb_) e.shortRef = e.longRef = false;
        }

        // Output before the picture is decoded (C.5.2.2).
        const int htid = sps->maxSubLayersMinus1;
        if (startsSequence) {
            const bool noOutput = type == kNalCra || h.noOutputOfPriorPics;
            if (noOutput) {
                for (Entry &e : dpb_) e.waitingOutput = false;
            } else {
                while (bumpOne()) {
                }
            }
            dpb_.clear();
            before.clear();
            after.clear();
            ltCurr.clear();
        } else {
            removeUnneeded(before, after, ltCurr);
            while (mustBump(*sps, htid) || (int)dpb_.size() >= sps->maxDecPicBufferingMinus1[htid] + 1) {
                if (!bumpOne()) break;
                removeUnneeded(before, after, ltCurr);
            }
        }
        if (!front_.announce(sequenceOf(*sps), {})) return;
        activeSps_ = pps->spsId;

        const int surface = front_.takeSurface();
        // A damaged segment damages the whole picture.
        const bool wanted = front_.wanted(p.damaged ? 100 : 0);
        const int ok = wanted ? decodeCallback(p, *sps, *pps, surface, poc, before, after, ltCurr) : 0;

        // The picture into the buffer (C.5.2.3).
        for (Entry &e : dpb_)
            if (e.waitingOutput) ++e.latency;
        Entry cur;
        cur.surface = surface;
        cur.poc = poc;
        cur.shortRef = true;
        cur.waitingOutput = ok != 0 && h.picOutput;
        cur.timestamp = p.hasTimestamp ? p.timestamp : 0;
        dpb_.push_back(cur);
        while (mustBump(*sps, htid))
            if (!bumpOne()) break;
    }

    // More pictures wait than the sequence may reorder, or one has waited
    // too long.
    bool mustBump(const Sps &sps, int htid) const {
        int waiting = 0;
        bool late = false;
        const int reorder = sps.maxNumReorder[htid], latency = sps.maxLatencyIncreasePlus1[htid];
        for (const Entry &e : dpb_)
            if (e.waitingOutput) {
                ++waiting;
                if (latency != 0 && e.latency >= reorder + latency - 1) late = true;
            }
        return waiting > reorder || (late && waiting > 0);
    }

    // The waiting picture of the lowest order count leaves the buffer for
    // display; false when none waits.
    bool bumpOne() {
        int best = -1;
        for (int i = 0; i < (int)dpb_.size(); ++i)
            if (dpb_[i].waitingOutput && (best < 0 || dpb_[i].poc < dpb_[best].poc)) best = i;
        if (best < 0) return false;
        Entry &e = dpb_[best];
        e.waitingOutput = false;  // emptied by removeUnneeded once no reference either
        CUVIDPARSERDISPINFO info;
        std::memset(&info, 0, sizeof info);
        info.picture_index = e.surface;
        info.progressive_frame = 1;
        info.top_field_first = 1;
        info.timestamp = e.timestamp;
        front_.show(info);
        return true;
    }

    // Empties the entries that are neither references nor waiting (the
    // lists' indices follow).
    void removeUnneeded(std::vector<int> &a, std::vector<int> &b, std::vector<int> &c) {
        std::vector<int> newIndex(dpb_.size(), -1);
        std::vector<Entry> kept;
        for (size_t i = 0; i < dpb_.size(); ++i)
            if (dpb_[i].ref() || dpb_[i].waitingOutput) {
                newIndex[i] = (int)kept.size();
                kept.push_back(dpb_[i]);
            }
        dpb_.swap(kept);
        for (std::vector<int> *list : {&a, &b, &c})
            for (int &i : *list) i = newIndex[i];
    }

    void restart() override {
        dpb_.clear();
        waitForIrap_ = true;
        firstPicture_ = true;
        afterEos_ = false;
        prevTid0Poc_ = 0;
    }

    // ---- the sequence ----
    int minDecodeSurfaces(const Sps &sps) const {
        const int n = sps.maxDecPicBufferingMinus1[sps.maxSubLayersMinus1] + 1 + (int)front_.params().ulMaxDisplayDelay + 1;
        return std::min(n, 32);
    }

    Sequence sequenceOf(const Sps &sps) const {
        CUVIDEOFORMAT f;
        std::memset(&f, 0, sizeof f);
        f.codec = cudaVideoCodec_HEVC;
        if (sps.timing && sps.numUnitsInTick && sps.timeScale) setFrameRate(&f, sps.timeScale, sps.numUnitsInTick);
        f.progressive_sequence = 1;
        f.coded_width = (unsigned)sps.width;
        f.coded_height = (unsigned)sps.height;
        const int subWidth = sps.chromaFormatIdc == 1 || sps.chromaFormatIdc == 2 ? 2 : 1;
        const int subHeight = sps.chromaFormatIdc == 1 ? 2 : 1;
        f.display_area.left = sps.confLeft * subWidth;
        f.display_area.top = sps.confTop * subHeight;
        f.display_area.right = sps.width - sps.confRight * subWidth;
        f.display_area.bottom = sps.height - sps.confBottom * subHeight;
        if (f.display_area.right <= f.display_area.left || f.display_area.bottom <= f.display_area.top) {
            f.display_area.left = f.display_area.top = 0;
            f.display_area.right = sps.width;
            f.display_area.bottom = sps.height;
        }
        setSamples(&f, sps.chromaFormatIdc, sps.sarWidth, sps.sarHeight);
        setSignal(&f, sps.videoFormat, sps.colourPrimaries, sps.transfer, sps.matrix);
        setDepthsAndSurfaces(&f, sps.bitDepthLuma, sps.bitDepthChroma, minDecodeSurfaces(sps));
        Sequence seq;
        seq.format = f;
        return seq;
    }

    // Between sequences: pictures on surfaces that are gone can be no
    // references now.
    void resized(int count) override {
        std::vector<Entry> kept;
        for (const Entry &e : dpb_)
            if (e.surface < count) kept.push_back(e);
        dpb_.swap(kept);
    }

    // ---- the decode callback ----
    static void scalingLists(const Sps &sps, const Pps &pps, HevcPicParams *r) {
        ScalingLists flat;
        const ScalingLists *s = nullptr;
        if (sps.scalingListEnabled) s = pps.scalingListDataPresent ? &pps.scaling : &sps.scaling;
        if (!s) {
            for (auto &size : flat.list)
                for (auto &m : size) std::memset(m, 16, 64);
            for (auto &size : flat.dc) std::memset(size, 16, 6);
            s = &flat;
        }
        for (int m = 0; m < 6; ++m) {
            std::memcpy(r->ScalingList4x4[m], s->list[0][m], 16);
            std::memcpy(r->ScalingList8x8[m], s->list[1][m], 64);
            std::memcpy(r->ScalingList16x16[m], s->list[2][m], 64);
            r->ScalingListDCCoeff16x16[m] = s->dc[2][m];
        }
        for (int k = 0; k < 2; ++k) {
            std::memcpy(r->ScalingList32x32[k], s->list[3][3 * k], 64);
            r->ScalingListDCCoeff32x32[k] = s->dc[3][3 * k];
        }
    }

    // The sizes (minus 1) of n tile columns or rows over `ctbs` coding tree
    // blocks, as the standard derives them (6.5.1): uniform, or the
    // signalled ones and the rest for the last. Without tiles one tile is
    // the whole picture. The record has room for 21: of 22 rows (the most
    // HEVC allows) the last is the rest, which it does not carry.
    static void tileSizes(int ctbs, int n, bool uniform, const int *signalled, unsigned short *out) {
        int used = 0;
        for (int i = 0; i < n && i < 21; ++i) {
            int size;
            if (uniform)
                size = ((i + 1) * ctbs) / n - (i * ctbs) / n;
            else
                size = i + 1 < n ? signalled[i] + 1 : ctbs - used;
            used += size;
            out[i] = (unsigned short)std::max(size - 1, 0);
        }
    }

    void fillRecord(const Picture &p, const Sps &sps, const Pps &pps, int poc, const std::vector<int> &before,
                    const std::vector<int> &after, const std::vector<int> &ltCurr,
                    HevcPicParams *r) const {
        const SliceHeader &h = p.header;
        r->pic_width_in_luma_samples = sps.width;
        r->pic_height_in_luma_samples = sps.height;
        r->log2_min_luma_coding_block_size_minus3 = (unsigned char)(sps.log2MinCb - 3);
        r->log2_diff_max_min_luma_coding_block_size = (unsigned char)sps.log2DiffMaxMinCb;
        r->log2_min_transform_block_size_minus2 = (unsigned char)(sps.log2MinTb - 2);
        r->log2_diff_max_min_transform_block_size = (unsigned char)sps.log2DiffMaxMinTb;
        r->pcm_enabled_flag = sps.pcm;
        r->log2_min_pcm_luma_coding_block_size_minus3 = (unsigned char)sps.log2MinPcmCbMinus3;
        r->log2_diff_max_min_pcm_luma_coding_block_size = (unsigned char)sps.log2DiffMaxMinPcmCb;
        r->pcm_sample_bit_depth_luma_minus1 = (unsigned char)sps.pcmBitDepthLumaMinus1;
        r->pcm_sample_bit_depth_chroma_minus1 = (unsigned char)sps.pcmBitDepthChromaMinus1;
        r->pcm_loop_filter_disabled_flag = sps.pcmLoopFilterDisabled;
        r->strong_intra_smoothing_enabled_flag = sps.strongIntraSmoothing;
        r->max_transform_hierarchy_depth_intra = (unsigned char)sps.maxTransformHierarchyDepthIntra;
        r->max_transform_hierarchy_depth_inter = (unsigned char)sps.maxTransformHierarchyDepthInter;
        r->amp_enabled_flag = sps.amp;
        r->separate_colour_plane_flag = sps.separateColourPlane;
        r->log2_max_pic_order_cnt_lsb_minus4 = (unsigned char)(sps.log2MaxPocLsb - 4);
        r->num_short_term_ref_pic_sets = (unsigned char)sps.stRps.size();
        r->long_term_ref_pics_present_flag = sps.longTermRefsPresent;
        r->num_long_term_ref_pics_sps = (unsigned char)sps.numLongTermRefPicsSps;
        r->sps_temporal_mvp_enabled_flag = sps.temporalMvp;
        r->sample_adaptive_offset_enabled_flag = sps.sao;
        r->scaling_list_enable_flag = sps.scalingListEnabled;
        r->IrapPicFlag = isIrap(p.nalType);
        r->IdrPicFlag = isIdr(p.nalType);
        r->bit_depth_luma_minus8 = (unsigned char)(sps.bitDepthLuma - 8);
        r->bit_depth_chroma_minus8 = (unsigned char)(sps.bitDepthChroma - 8);
        r->log2_max_transform_skip_block_size_minus2 = (unsigned char)pps.log2MaxTransformSkipBlockSizeMinus2;
        r->log2_sao_offset_scale_luma = (unsigned char)pps.log2SaoOffsetScaleLuma;
        r->log2_sao_offset_scale_chroma = (unsigned char)pps.log2SaoOffsetScaleChroma;
        r->high_precision_offsets_enabled_flag = sps.highPrecisionOffsets;

        r->dependent_slice_segments_enabled_flag = pps.dependentSliceSegments;
        r->slice_segment_header_extension_present_flag = pps.sliceHeaderExtensionPresent;
        r->sign_data_hiding_enabled_flag = pps.signDataHiding;
        r->cu_qp_delta_enabled_flag = pps.cuQpDelta;
        r->diff_cu_qp_delta_depth = (unsigned char)pps.diffCuQpDeltaDepth;
        r->init_qp_minus26 = (signed char)pps.initQpMinus26;
        r->pps_cb_qp_offset = (signed char)pps.cbQpOffset;
        r->pps_cr_qp_offset = (signed char)pps.crQpOffset;
        r->constrained_intra_pred_flag = pps.constrainedIntraPred;
        r->weighted_pred_flag = pps.weightedPred;
        r->weighted_bipred_flag = pps.weightedBipred;
        r->transform_skip_enabled_flag = pps.transformSkip;
        r->transquant_bypass_enabled_flag = pps.transquantBypass;
        r->entropy_coding_sync_enabled_flag = pps.entropyCodingSync;
        r->log2_parallel_merge_level_minus2 = (unsigned char)pps.log2ParallelMergeLevelMinus2;
        r->num_extra_slice_header_bits = (unsigned char)pps.numExtraSliceHeaderBits;
        r->loop_filter_across_tiles_enabled_flag = pps.loopFilterAcrossTiles;
        r->loop_filter_across_slices_enabled_flag = pps.loopFilterAcrossSlices;
        r->output_flag_present_flag = pps.outputFlagPresent;
        r->num_ref_idx_l0_default_active_minus1 = (unsigned char)pps.numRefIdxL0DefaultMinus1;
        r->num_ref_idx_l1_default_active_minus1 = (unsigned char)pps.numRefIdxL1DefaultMinus1;
        r->lists_modification_present_flag = pps.listsModificationPresent;
        r->cabac_init_present_flag = pps.cabacInitPresent;
        r->pps_slice_chroma_qp_offsets_present_flag = pps.sliceChromaQpOffsetsPresent;
        r->deblocking_filter_override_enabled_flag = pps.deblockingOverrideEnabled;
        r->pps_deblocking_filter_disabled_flag = pps.deblockingDisabled;
        r->pps_beta_offset_div2 = (signed char)pps.betaOffsetDiv2;
        r->pps_tc_offset_div2 = (signed char)pps.tcOffsetDiv2;
        r->tiles_enabled_flag = pps.tiles;
        r->uniform_spacing_flag = pps.uniformSpacing;
        r->num_tile_columns_minus1 = (unsigned char)pps.numTileColumnsMinus1;
        r->num_tile_rows_minus1 = (unsigned char)pps.numTileRowsMinus1;
        tileSizes(sps.widthInCtbs(), pps.tiles ? pps.numTileColumnsMinus1 + 1 : 1, pps.uniformSpacing || !pps.tiles,
                  pps.columnWidthMinus1, r->column_width_minus1);
        tileSizes(sps.heightInCtbs(), pps.tiles ? pps.numTileRowsMinus1 + 1 : 1, pps.uniformSpacing || !pps.tiles,
                  pps.rowHeightMinus1, r->row_height_minus1);
        r->sps_range_extension_flag = sps.rangeExtension;
        r->transform_skip_rotation_enabled_flag = sps.transformSkipRotation;
        r->transform_skip_context_enabled_flag = sps.transformSkipContext;
        r->implicit_rdpcm_enabled_flag = sps.implicitRdpcm;
        r->explicit_rdpcm_enabled_flag = sps.explicitRdpcm;
        r->extended_precision_processing_flag = sps.extendedPrecision;
        r->intra_smoothing_disabled_flag = sps.intraSmoothingDisabled;
        r->persistent_rice_adaptation_enabled_flag = sps.persistentRice;
        r->cabac_bypass_alignment_enabled_flag = sps.cabacBypassAlignment;
        r->pps_range_extension_flag = pps.rangeExtension;
        r->cross_component_prediction_enabled_flag = pps.crossComponentPrediction;
        r->chroma_qp_offset_list_enabled_flag = pps.chromaQpOffsetListEnabled;
        r->diff_cu_chroma_qp_offset_depth = (unsigned char)pps.diffCuChromaQpOffsetDepth;
        r->chroma_qp_offset_list_len_minus1 = (unsigned char)pps.chromaQpOffsetListLenMinus1;
        for (int i = 0; i < 6; ++i) {
            r->cb_qp_offset_list[i] = (signed char)pps.cbQpOffsetList[i];
            r->cr_qp_offset_list[i] = (signed char)pps.crQpOffsetList[i];
        }

        r->NumBitsForShortTermRPSInSlice = h.stRpsSpsFlag ? 0 : h.stRpsBits;
        r->NumDeltaPocsOfRefRpsIdx = h.stRpsSpsFlag ? 0 : h.numDeltaPocsOfRef;
        // (At most 8 in each list: the record's room, and the standard's.)
        r->NumPocStCurrBefore = (int)std::min<size_t>(before.size(), 8);
        r->NumPocStCurrAfter = (int)std::min<size_t>(after.size(), 8);
        r->NumPocLtCurr = (int)std::min<size_t>(ltCurr.size(), 8);
        r->NumPocTotalCurr = r->NumPocStCurrBefore + r->NumPocStCurrAfter + r->NumPocLtCurr;
        r->CurrPicOrderCntVal = poc;
        // Every picture of the set, in the buffer's order; the lists index it.
        std::vector<int> slotOf(dpb_.size(), -1);
        int n = 0;
        for (int i = 0; i < 16; ++i) r->RefPicIdx[i] = -1;
        for (size_t i = 0; i < dpb_.size() && n < 16; ++i) {
            const Entry &e = dpb_[i];
            if (!e.ref()) continue;
            slotOf[i] = n;
            r->RefPicIdx[n] = e.surface;
            r->PicOrderCntVal[n] = e.poc;
            r->IsLongTerm[n] = e.longRef;
            ++n;
        }
        auto fill = [&](const std::vector<int> &list, unsigned char *to) {
            for (size_t k = 0; k < list.size() && k < 8; ++k) to[k] = (unsigned char)std::max(slotOf[list[k]], 0);
        };
        fill(before, r->RefPicSetStCurrBefore);
        fill(after, r->RefPicSetStCurrAfter);
        fill(ltCurr, r->RefPicSetLtCurr);
        scalingLists(sps, pps, r);
    }

    int decodeCallback(const Picture &p, const Sps &sps, const Pps &pps, int surface, int poc,
                       const std::vector<int> &before, const std::vector<int> &after, const std::vector<int> &ltCurr) {
        std::unique_ptr<CUVIDPICPARAMS> pic(new CUVIDPICPARAMS());
        pic->PicWidthInMbs = (sps.width + 15) / 16;
        pic->FrameHeightInMbs = (sps.height + 15) / 16;
        pic->CurrPicIdx = surface;
        pic->ref_pic_flag = !isSubLayerNonRef(p.nalType);
        pic->intra_pic_flag = p.intra;
        fillRecord(p, sps, pps, poc, before, after, ltCurr, hevcParams(*pic));
        return front_.decode(pic.get(), p.data);
    }

    ParserFront &front_;

    std::unique_ptr<Vps> vps_[16];
    std::unique_ptr<Sps> sps_[16];
    std::unique_ptr<Pps> pps_[64];

    bool havePicture_ = false;
    Picture picture_;
    bool waitForIrap_ = true, firstPicture_ = true, afterEos_ = false, raslSkipped_ = false;
    int prevTid0Poc_ = 0;
    int activeSps_ = -1;  // of the last picture decoded

    std::vector<Entry> dpb_;
};

}  // namespace

std::unique_ptr<CodecParser> makeHevcParser(ParserFront &front) {
    return std::unique_ptr<CodecParser>(new HevcParser(front));
}

}  // namespace sg
