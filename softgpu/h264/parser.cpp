// The H.264 codec behind the parser front (parser/front.h): NAL units into
// pictures, their order counts and reference marking, the output order and
// the picture record.
//
// Slices are grouped into pictures (a picture is complete when a unit of the
// next access unit arrives); the front gets every picture (frame or field)
// in decode order and every frame in display order. Display order is the
// order of picture order counts within each run between IDR pictures (or
// memory management operation 5); a frame leaves for the front's display
// queue when more frames wait than the sequence may reorder. The frames that
// wait for reordering, with the picture still being collected, count against
// ulMaxDisplayDelay.
//
// A decode surface is held while its frame is a reference or waits for
// reordering. Given the surface of a picture it still holds (the client has
// fewer surfaces than the stream needs), the parser keeps that picture aside
// (a ghost): a reference it held stays one -- later records name its surface,
// which now holds another picture -- and a frame that waited is displayed
// from it all the same.
//
// Damage: a slice whose header cannot be read (cut short, or naming what is
// not there) is not decoded, and the macroblocks it should have covered are
// damaged. A picture's damage is the share of its macroblocks that no slice
// read cleanly covers: each slice covers its macroblocks from its
// first_mb_in_slice up to the next slice's; a broken slice whose first
// macroblock can still be read takes its own share, one whose start is lost
// too takes the share of the slice before it, since the two cannot be told
// apart; macroblocks before the first slice are damaged as well. The front
// weighs the damage (in percent) against ulErrorThreshold: a picture it
// holds back never reaches the decode callback and is not displayed.
#include <algorithm>
#include <cstring>

#include "h264/syntax.h"
#include "cuda/internal.h"
#include "parser/ordercount.h"
#include "parser/front.h"
#include "decoder/records.h"

namespace sg {

namespace {

using namespace h264;

struct Slot {
    int surface = 0;              // the decode surface its picture went into
    bool inProgress = false;      // its picture is being decoded (a first field waits for its pair)
    bool shortRef = false, longRef = false;
    int longTermFrameIdx = -1;
    bool waitingOutput = false;   // waits for reordering
    bool decoded = false;         // every decode callback of it succeeded
    int frameNum = 0;
    int epoch = 0;
    long long topPoc = 0, bottomPoc = 0;  // see pictureOrder
    bool hasTop = false, hasBottom = false;
    bool fieldCoded = false;      // its pictures were fields
    bool firstFieldBottom = false;
    bool firstFieldRef = false;
    bool mbaff = false;           // a frame of macroblock pairs, each frame or field coded
    int picStruct = -1;
    long long timestamp = 0;
    long long order = 0;          // decode order of its first picture, to break ties

    bool needed() const { return inProgress || shortRef || longRef || waitingOutput; }
    long long poc() const {
        if (hasTop && hasBottom) return std::min(topPoc, bottomPoc);
        return hasTop ? topPoc : bottomPoc;
    }
};

// Where a slice of a picture begins (its first macroblock, -1 when even
// that could not be read), and whether its header was read cleanly.
struct SliceStart {
    int firstMb;
    bool clean;
};

// A picture whose slices are being collected.
struct Picture {
    SliceHeader header;
    int spsId = 0;
    PictureData data;
    bool intra = true;
    bool hasTimestamp = false;
    long long timestamp = 0;
    int picStruct = -1;
    int recoveryFrameCnt = -1;            // of a recovery point SEI in its access unit
    std::vector<SliceStart> starts;       // every slice of it, clean or broken, in stream order
};

class H264Parser : public CodecParser {
public:
    explicit H264Parser(ParserFront &front) : front_(front) {
        resetSlots();
    }

    void unit(const uint8_t *nal, size_t size, long long offset) override { handleNal(nal, size, offset); }
    void endOfStream() override { finishPicture(); }
    void drain() override {
        if (pendingField_ >= 0) {
            completeFrame(pendingField_);
            pendingField_ = -1;
        }
        while (!reorder_.empty()) releaseOne();
    }
    bool holds(int surface) const override { return slots_[surface].needed(); }
    bool decoding(int surface) const override { return slots_[surface].inProgress; }
    void overwritten(int surface) override { ghost(surface); }
    // The picture whose slices are being collected counts as well.
    size_t heldBack() const override { return reorder_.size() + 1; }

private:
    // ---- units to pictures ----
    void handleNal(const uint8_t *nal, size_t size, long long offset) {
        if (nal[0] & 0x80) return;  // forbidden bit: not a unit
        int type = nal[0] & 0x1f;
        switch (type) {
        case kNalSlice:
        case kNalIdr: {
            SliceHeader h;
            if (!parseSliceHeader(nal, size, spsTable_, ppsTable_, &h)) {
                brokenSlice(nal, size);
                return;
            }
            if (h.redundantPicCnt > 0) return;  // primary pictures only
            if (havePicture_ && startsNewPicture(h)) finishPicture();
            if (!havePicture_) startPicture(h, offset);
            picture_.starts.push_back(SliceStart{h.firstMb, true});
            picture_.data.add(nal, size);
            picture_.intra = picture_.intra && (h.sliceType == kSliceI || h.sliceType == kSliceSI);
            break;
        }
        case kNalSei: {
            finishPicture();
            brokenBefore_.clear();
            const Sps *sps = activeSps_ >= 0 ? spsTable_[activeSps_] : latestSps_;
            int ps = picStructOfSei(nal, size, sps);
            if (ps >= 0) nextPicStruct_ = ps;
            const int recovery = recoveryFrameCntOfSei(nal, size, sps);
            if (recovery >= 0) nextRecoveryFrameCnt_ = recovery;
            break;
        }
        case kNalSps: {
            finishPicture();
            brokenBefore_.clear();
            Sps s;
            if (parseSps(nal, size, &s)) {
                // The active SPS replaced by one of another format: a new
                // sequence begins with the next picture (an IDR picture),
                // and every picture of the one before is displayed, as the
                // output process does at an IDR picture.
                if (s.id == activeSps_) front_.sequenceAhead(sequenceOf(s));
                sps_[s.id].reset(new Sps(s));
                spsTable_[s.id] = sps_[s.id].get();
                latestSps_ = spsTable_[s.id];
            }
            break;
        }
        case kNalPps: {
            finishPicture();
            brokenBefore_.clear();
            Pps p;
            if (parsePps(nal, size, &p)) {
                pps_[p.id].reset(new Pps(p));
                ppsTable_[p.id] = pps_[p.id].get();
            }
            break;
        }
        case kNalAud:
        case kNalEndOfSequence:
        case kNalEndOfStream:
        case 13: case 14: case 15: case 16: case 17: case 18:
            finishPicture();
            brokenBefore_.clear();
            break;
        default:
            break;
        }
    }

    // A slice whose header could not be read: it belongs to the picture
    // being collected, unless it begins a picture itself (macroblock 0), in
    // which case it belongs to the next one. Broken slices before any
    // picture of an access unit wait for its first clean slice; a unit
    // that ends the access unit (delimiter, parameter set, SEI) drops them,
    // as they can belong to no picture then (slices before the first
    // parameter sets, say).
    void brokenSlice(const uint8_t *nal, size_t size) {
        int firstMb = -1;
        if (size >= 2) {
            std::vector<uint8_t> bytes = rbsp(nal, std::min<size_t>(size, 16));
            BitReader r(bytes.data(), bytes.size());
            const uint32_t v = r.ue();
            if (!r.failed() && v < (1u << 20)) firstMb = (int)v;
        }
        if (firstMb == 0) finishPicture();
        (havePicture_ ? picture_.starts : brokenBefore_).push_back(SliceStart{firstMb, false});
    }

    // The picture's damage in percent (0 to 100): see the top of the file.
    static int damagePercent(const Picture &p, const Sps &sps) {
        const SliceHeader &h = p.header;
        const int frameMbs = sps.picWidthInMbs * sps.frameHeightInMbs();
        const int total = h.fieldPic ? frameMbs / 2 : frameMbs;
        const int scale = sps.mbAdaptiveFrameField && !h.fieldPic ? 2 : 1;  // MBAFF counts macroblock pairs
        if (total <= 0) return 100;
        // Known starts in macroblock order, each with its damage; a broken
        // slice without one damages the known slice before it in the stream.
        std::vector<std::pair<int, bool>> known;  // (first macroblock, damaged)
        int previous = -1;
        for (const SliceStart &st : p.starts) {
            // A start past the picture's end is no start (a header misread).
            if (st.firstMb >= 0 && (long long)st.firstMb * scale < total) {
                known.push_back({st.firstMb * scale, !st.clean});
                previous = (int)known.size() - 1;
            } else if (previous >= 0) {
                known[previous].second = true;
            }
            // (Lost before any known start: the macroblocks before the
            // first known start, damaged below in any case.)
        }
        std::stable_sort(known.begin(), known.end(),
                         [](const std::pair<int, bool> &a, const std::pair<int, bool> &b) { return a.first < b.first; });
        int damaged = known.empty() ? total : known.front().first;
        for (size_t i = 0; i < known.size(); ++i) {
            const int end = i + 1 < known.size() ? known[i + 1].first : total;
            if (known[i].second) damaged += end - known[i].first;
        }
        return (int)std::min<long long>(100, ((long long)damaged * 100 + total - 1) / total);
    }

    bool startsNewPicture(const SliceHeader &h) const {
        const SliceHeader &f = picture_.header;
        const Sps &sps = *spsTable_[picture_.spsId];
        if (h.frameNum != f.frameNum || h.ppsId != f.ppsId || h.fieldPic != f.fieldPic) return true;
        if (h.fieldPic && h.bottomField != f.bottomField) return true;
        if ((h.nalRefIdc == 0) != (f.nalRefIdc == 0)) return true;
        if (sps.pocType == 0 && (h.pocLsb != f.pocLsb || h.deltaPocBottom != f.deltaPocBottom)) return true;
        if (sps.pocType == 1 && (h.deltaPoc[0] != f.deltaPoc[0] || h.deltaPoc[1] != f.deltaPoc[1])) return true;
        if (h.idr() != f.idr()) return true;
        if (h.idr() && h.idrPicId != f.idrPicId) return true;
        return false;
    }

    void startPicture(const SliceHeader &h, long long offset) {
        havePicture_ = true;
        picture_ = Picture();
        picture_.header = h;
        picture_.spsId = ppsTable_[h.ppsId]->spsId;
        picture_.picStruct = nextPicStruct_;
        nextPicStruct_ = -1;
        picture_.recoveryFrameCnt = nextRecoveryFrameCnt_;
        nextRecoveryFrameCnt_ = -1;
        picture_.starts.swap(brokenBefore_);
        brokenBefore_.clear();
        // The time stamp of the packet in which the picture begins, given to
        // the first picture that begins in it.
        picture_.hasTimestamp = front_.takeStamp(offset, &picture_.timestamp);
    }

    // ---- a complete picture: sequence, order, surface, callbacks ----
    void finishPicture() {
        if (!havePicture_) return;
        havePicture_ = false;
        Picture &p = picture_;
        const SliceHeader &h = p.header;
        const Sps *sps = spsTable_[p.spsId];
        const Pps *pps = ppsTable_[h.ppsId];
        if (!sps || !pps) return;
        // After a start (or an end of stream) decoding begins at an IDR or
        // intra picture, or at a recovery point SEI's picture (a stream of
        // periodic intra refresh has no other): that one and the pictures
        // after it are decoded, but shown only from the recovery point on,
        // in display order (see beforeRecovery).
        bool recoveryStart = false;
        if (waitForKey_) {
            if (!h.idr() && !p.intra && p.recoveryFrameCnt < 0) return;
            waitForKey_ = false;
            recoveryStart = !h.idr() && !p.intra;
        }
        // The record's fields cannot say the profile or lossless coding
        // (qpprime_y_zero_transform_bypass_flag): the client reads them in
        // the parameter sets behind it.
        if (!front_.announce(sequenceOf(*sps), {&sps->nal, &pps->nal})) return;
        activeSps_ = p.spsId;

        // A field that follows the first field of a frame, with the other
        // parity and the same frame number, is that frame's second field.
        bool second = false;
        if (h.fieldPic && pendingField_ >= 0) {
            const Slot &f = slots_[pendingField_];
            second = f.firstFieldBottom != h.bottomField && f.frameNum == h.frameNum && !h.idr();
        }
        if (pendingField_ >= 0 && !second) {
            completeFrame(pendingField_);
            pendingField_ = -1;
        }

        long long top = 0, bottom = 0;
        pictureOrder(h, *sps, &top, &bottom);

        int slot;
        if (second) {
            slot = pendingField_;
            pendingField_ = -1;
        } else {
            if (h.idr() || h.hasMmco5()) ++epoch_;
            if (recoveryStart) {
                recovery_ = Recovery();
                recovery_.epoch = epoch_;
                recovery_.frameNum = (h.frameNum + p.recoveryFrameCnt) % sps->maxFrameNum();
            }
            slot = front_.takeSurface();
            Slot &s = slots_[slot];
            s = Slot();
            s.surface = slot;
            s.inProgress = true;
            s.frameNum = h.frameNum;
            s.epoch = epoch_;
            s.fieldCoded = h.fieldPic;
            s.firstFieldBottom = h.bottomField;
            s.firstFieldRef = h.nalRefIdc != 0;
            s.mbaff = sps->mbAdaptiveFrameField && !h.fieldPic;
            s.picStruct = p.picStruct;
            s.timestamp = p.hasTimestamp ? p.timestamp : 0;
            s.order = ++decodeOrder_;
            s.decoded = true;
        }
        Slot &s = slots_[slot];

        const bool wanted = front_.wanted(damagePercent(p, *sps));
        int ok = wanted ? decodeCallback(p, *sps, slot, second, top, bottom) : 0;
        s.decoded = s.decoded && ok != 0;

        if (!h.fieldPic) {
            s.topPoc = top;
            s.bottomPoc = bottom;
            s.hasTop = s.hasBottom = true;
        } else if (h.bottomField) {
            s.bottomPoc = bottom;
            s.hasBottom = true;
        } else {
            s.topPoc = top;
            s.hasTop = true;
        }
        markReferences(h, *sps, slot, second);
        if (h.hasMmco5()) {
            // The picture starts a new count: its own order becomes 0, and
            // so does its frame_num for the pictures that refer to it.
            s.frameNum = 0;
            const long long temp =
                !h.fieldPic ? std::min(s.topPoc, s.bottomPoc) : (h.bottomField ? s.bottomPoc : s.topPoc);
            if (!h.fieldPic || !h.bottomField) s.topPoc -= temp;
            if (!h.fieldPic || h.bottomField) s.bottomPoc -= temp;
            if (h.nalRefIdc != 0) prevRefTopAfterMmco5_ = s.topPoc;
        }
        if (h.fieldPic && !second)
            pendingField_ = slot;
        else
            completeFrame(slot);
    }

    // The sequence a picture of this SPS belongs to, as the client is told
    // of it: a change of profile or of lossless coding is a new sequence,
    // though the record's fields stay the same.
    Sequence sequenceOf(const Sps &sps) const {
        CUVIDEOFORMAT f;
        std::memset(&f, 0, sizeof f);
        f.codec = cudaVideoCodec_H264;
        // Two ticks a frame: a tick of 2^31 or more doubles past 32 bits.
        if (sps.numUnitsInTick && sps.timeScale) setFrameRate(&f, sps.timeScale, 2ull * sps.numUnitsInTick);
        f.progressive_sequence = sps.frameMbsOnly ? 1 : 0;
        f.coded_width = (unsigned)sps.codedWidth();
        f.coded_height = (unsigned)sps.codedHeight();
        f.display_area.left = sps.cropLeft;
        f.display_area.top = sps.cropTop;
        f.display_area.right = sps.codedWidth() - sps.cropRight;
        f.display_area.bottom = sps.codedHeight() - sps.cropBottom;
        setSamples(&f, sps.chromaFormatIdc, sps.sarWidth, sps.sarHeight);
        setSignal(&f, sps.videoFormat, sps.colourPrimaries, sps.transferCharacteristics, sps.matrixCoefficients);
        setDepthsAndSurfaces(&f, sps.bitDepthLuma, sps.bitDepthChroma, minDecodeSurfaces(sps));
        Sequence seq;
        seq.format = f;
        seq.beyond = {sps.profileIdc, sps.qpprimeBypass ? 1 : 0};
        return seq;
    }

    // The fewest decode surfaces for correct decoding of the sequence: its
    // reference frames, the frames it may hold back for reordering, and the
    // picture being decoded.
    static int minDecodeSurfaces(const Sps &sps) {
        int n = std::max(sps.maxNumRefFrames, 1) + sps.reorderDepth() + 1;
        return std::min(n, 32);
    }

    // Between sequences: the slots of the new count, holding nothing.
    void resized(int count) override {
        if (pendingField_ >= count) pendingField_ = -1;
        resetSlots();
    }

    // The record's order counts have 32 bits, where the parser's have 64:
    // the count modulo 2^32 keeps the differences between the pictures
    // that decoding compares (H.264 keeps them within 16 bits) right.
    static int recordCount(long long poc) { return (int)(uint32_t)(unsigned long long)poc; }

    // The H.264 part of the picture record, as NVIDIA's parser fills it: the
    // decoder decodes the slices from it alone.
    void fillH264(const Picture &p, const Sps &sps, const Pps &pps, int slot, bool second, long long top,
                  long long bottom, H264PicParams *r) const {
        const SliceHeader &h = p.header;
        r->log2_max_frame_num_minus4 = sps.log2MaxFrameNum - 4;
        r->pic_order_cnt_type = sps.pocType;
        r->log2_max_pic_order_cnt_lsb_minus4 = sps.log2MaxPocLsb - 4;
        r->delta_pic_order_always_zero_flag = sps.deltaPicOrderAlwaysZero;
        r->frame_mbs_only_flag = sps.frameMbsOnly;
        r->direct_8x8_inference_flag = sps.direct8x8Inference;
        r->num_ref_frames = sps.maxNumRefFrames;
        r->residual_colour_transform_flag = (unsigned char)sps.separateColourPlane;
        r->bit_depth_luma_minus8 = (unsigned char)(sps.bitDepthLuma - 8);
        r->bit_depth_chroma_minus8 = (unsigned char)(sps.bitDepthChroma - 8);
        r->qpprime_y_zero_transform_bypass_flag = (unsigned char)sps.qpprimeBypass;
        r->entropy_coding_mode_flag = pps.entropyCodingMode;
        r->pic_order_present_flag = pps.bottomFieldPicOrderInFramePresent;
        r->num_ref_idx_l0_active_minus1 = pps.numRefIdxL0Default - 1;
        r->num_ref_idx_l1_active_minus1 = pps.numRefIdxL1Default - 1;
        r->weighted_pred_flag = pps.weightedPred;
        r->weighted_bipred_idc = pps.weightedBipredIdc;
        r->pic_init_qp_minus26 = pps.picInitQpMinus26;
        r->deblocking_filter_control_present_flag = pps.deblockingFilterControlPresent;
        r->redundant_pic_cnt_present_flag = pps.redundantPicCntPresent;
        r->transform_8x8_mode_flag = pps.transform8x8Mode;
        r->MbaffFrameFlag = sps.mbAdaptiveFrameField && !h.fieldPic;
        r->constrained_intra_pred_flag = pps.constrainedIntraPred;
        r->chroma_qp_index_offset = pps.chromaQpIndexOffset;
        r->second_chroma_qp_index_offset = pps.secondChromaQpIndexOffset;
        r->ref_pic_flag = h.nalRefIdc != 0;
        r->frame_num = h.frameNum;
        const Slot &cur = slots_[slot];
        r->CurrFieldOrderCnt[0] = recordCount(h.fieldPic && h.bottomField ? (cur.hasTop ? cur.topPoc : 0) : top);
        r->CurrFieldOrderCnt[1] =
            recordCount(h.fieldPic && !h.bottomField ? (cur.hasBottom ? cur.bottomPoc : 0) : bottom);
        // The references: every frame still marked, and for a second field
        // its own first field when that is one. An IDR picture has none (it
        // ends every reference before it is decoded).
        int n = 0;
        for (int i = 0; i < 16; ++i) r->dpb[i].PicIdx = -1;
        for (int i = 0; i < (int)slots_.size() && n < 16 && !h.idr(); ++i) {
            const Slot &s = slots_[i];
            if (!(s.shortRef || s.longRef)) continue;
            if (i == slot && !second) continue;
            H264DpbEntry &e = r->dpb[n++];
            e.PicIdx = s.surface;
            e.is_long_term = s.longRef;
            e.FrameIdx = s.longRef ? s.longTermFrameIdx : s.frameNum;
            e.not_existing = 0;
            e.used_for_reference = s.fieldCoded ? (s.hasTop ? 1 : 0) | (s.hasBottom ? 2 : 0) : 3;
            e.FieldOrderCnt[0] = recordCount(s.hasTop ? s.topPoc : 0);
            e.FieldOrderCnt[1] = recordCount(s.hasBottom ? s.bottomPoc : 0);
        }
        effectiveScaling(sps, pps, r->WeightScale4x4, r->WeightScale8x8);
        r->fmo_aso_enable = pps.numSliceGroups > 1;
        r->num_slice_groups_minus1 = (unsigned char)(pps.numSliceGroups - 1);
        r->slice_group_map_type = (unsigned char)pps.sliceGroupMapType;
        r->pic_init_qs_minus26 = (signed char)pps.picInitQsMinus26;
        r->slice_group_change_rate_minus1 = (unsigned)pps.sliceGroupChangeRateMinus1;
    }

    int decodeCallback(const Picture &p, const Sps &sps, int slot, bool second, long long top, long long bottom) {
        const SliceHeader &h = p.header;
        std::unique_ptr<CUVIDPICPARAMS> pic(new CUVIDPICPARAMS());
        pic->PicWidthInMbs = sps.picWidthInMbs;
        pic->FrameHeightInMbs = sps.frameHeightInMbs();
        pic->CurrPicIdx = slot;
        pic->field_pic_flag = h.fieldPic;
        pic->bottom_field_flag = h.bottomField;
        pic->second_field = second;
        pic->ref_pic_flag = h.nalRefIdc != 0;
        pic->intra_pic_flag = p.intra;
        fillH264(p, sps, *ppsTable_[h.ppsId], slot, second, top, bottom, h264Params(*pic));
        return front_.decode(pic.get(), p.data);
    }

    // ---- picture order count ----
    // In 64 bits: the offsets of type 1 and the deltas of the slices are
    // each up to 2^31, and a cycle holds 255 offsets; the counts then only
    // order the pictures (the record takes them modulo 2^32).
    void pictureOrder(const SliceHeader &h, const Sps &sps, long long *top, long long *bottom) {
        const bool mmco5 = h.hasMmco5();
        if (sps.pocType == 0) {
            long long prevMsb, prevLsb;
            if (h.idr()) {
                prevMsb = prevLsb = 0;
            } else if (prevRefMmco5_) {
                prevMsb = 0;
                prevLsb = prevRefBottomField_ ? 0 : prevRefTopAfterMmco5_;
            } else {
                prevMsb = prevRefPocMsb_;
                prevLsb = prevRefPocLsb_;
            }
            const long long maxLsb = 1 << sps.log2MaxPocLsb, lsb = h.pocLsb;
            const long long msb = orderCountMsb(prevMsb, prevLsb, lsb, maxLsb);
            *top = *bottom = msb + lsb;
            if (!h.fieldPic) *bottom = *top + h.deltaPocBottom;
            if (h.nalRefIdc != 0) {
                prevRefPocMsb_ = msb;
                prevRefPocLsb_ = lsb;
                prevRefMmco5_ = mmco5;
                prevRefBottomField_ = h.fieldPic && h.bottomField;
            }
        } else {
            const long long prevOffset = prevMmco5_ ? 0 : prevFrameNumOffset_;
            long long offset;
            if (h.idr())
                offset = 0;
            else if (prevFrameNum_ > h.frameNum)
                offset = prevOffset + sps.maxFrameNum();
            else
                offset = prevOffset;
            if (sps.pocType == 1) {
                const int n = (int)sps.offsetForRefFrame.size();
                long long abs = n != 0 ? offset + h.frameNum : 0;
                if (h.nalRefIdc == 0 && abs > 0) --abs;
                // Summed modulo 2^64, which no count of a real stream
                // reaches (only a hostile one, after 65536 pictures that
                // each jump a whole cycle of frame numbers): never undefined.
                auto wrap = [](long long v) { return (unsigned long long)v; };
                unsigned long long expected = 0;
                if (abs > 0) {
                    unsigned long long perCycle = 0;
                    for (int v : sps.offsetForRefFrame) perCycle += wrap(v);
                    const long long cycles = (abs - 1) / n;
                    const int inCycle = (int)((abs - 1) % n);
                    expected = wrap(cycles) * perCycle;
                    for (int i = 0; i <= inCycle; ++i) expected += wrap(sps.offsetForRefFrame[i]);
                }
                if (h.nalRefIdc == 0) expected += wrap(sps.offsetForNonRefPic);
                const unsigned long long t = expected + wrap(h.deltaPoc[0]);
                const unsigned long long b = !h.fieldPic ? t + wrap(sps.offsetForTopToBottomField) + wrap(h.deltaPoc[1])
                                                         : t + wrap(sps.offsetForTopToBottomField);
                *top = (long long)t;
                *bottom = (long long)b;
            } else {
                const long long temp =
                    h.idr() ? 0 : h.nalRefIdc == 0 ? 2 * (offset + h.frameNum) - 1 : 2 * (offset + h.frameNum);
                *top = *bottom = temp;
            }
            prevFrameNumOffset_ = offset;
        }
        prevFrameNum_ = mmco5 ? 0 : h.frameNum;
        prevMmco5_ = mmco5;
    }

    // ---- reference marking (by frame) ----
    int frameNumWrap(const Slot &s, const SliceHeader &h, const Sps &sps) const {
        return s.frameNum > h.frameNum ? s.frameNum - sps.maxFrameNum() : s.frameNum;
    }

    int findShort(int picNum, int current, const SliceHeader &h, const Sps &sps) const {
        int wrap = h.fieldPic ? (picNum >> 1) : picNum;
        for (int i = 0; i < (int)slots_.size(); ++i)
            if (i != current && slots_[i].shortRef && frameNumWrap(slots_[i], h, sps) == wrap) return i;
        return -1;
    }

    void markReferences(const SliceHeader &h, const Sps &sps, int current, bool second) {
        Slot &cur = slots_[current];
        if (h.nalRefIdc == 0) return;
        if (h.idr()) {
            for (int i = 0; i < (int)slots_.size(); ++i)
                if (i != current) slots_[i].shortRef = slots_[i].longRef = false;
            maxLongTermFrameIdx_ = h.longTermReference ? 0 : -1;
            cur.longRef = h.longTermReference;
            cur.shortRef = !h.longTermReference;
            cur.longTermFrameIdx = h.longTermReference ? 0 : -1;
            return;
        }
        // The second field of a reference frame is marked with its first.
        if (second && (cur.shortRef || cur.longRef) && !h.adaptiveMarking) return;
        bool currentLong = false;
        if (h.adaptiveMarking) {
            const int currPicNum = h.fieldPic ? 2 * h.frameNum + 1 : h.frameNum;
            for (const Mmco &m : h.mmcos) {
                switch (m.op) {
                case 1: {
                    int i = findShort(currPicNum - m.differenceOfPicNums, current, h, sps);
                    if (i >= 0) slots_[i].shortRef = false;
                    break;
                }
                case 2: {
                    int idx = h.fieldPic ? (m.longTermPicNum >> 1) : m.longTermPicNum;
                    for (Slot &s : slots_)
                        if (s.longRef && s.longTermFrameIdx == idx) s.longRef = false;
                    break;
                }
                case 3: {
                    int i = findShort(currPicNum - m.differenceOfPicNums, current, h, sps);
                    for (int j = 0; j < (int)slots_.size(); ++j)
                        if (j != i && slots_[j].longRef && slots_[j].longTermFrameIdx == m.longTermFrameIdx)
                            slots_[j].longRef = false;
                    if (i >= 0) {
                        slots_[i].shortRef = false;
                        slots_[i].longRef = true;
                        slots_[i].longTermFrameIdx = m.longTermFrameIdx;
                    }
                    break;
                }
                case 4:
                    maxLongTermFrameIdx_ = m.maxLongTermFrameIdxPlus1 - 1;
                    for (Slot &s : slots_)
                        if (s.longRef && s.longTermFrameIdx > maxLongTermFrameIdx_) s.longRef = false;
                    break;
                case 5:
                    for (int i = 0; i < (int)slots_.size(); ++i)
                        if (i != current) slots_[i].shortRef = slots_[i].longRef = false;
                    maxLongTermFrameIdx_ = -1;
                    break;
                case 6:
                    for (int j = 0; j < (int)slots_.size(); ++j)
                        if (j != current && slots_[j].longRef && slots_[j].longTermFrameIdx == m.longTermFrameIdx)
                            slots_[j].longRef = false;
                    cur.longRef = true;
                    cur.longTermFrameIdx = m.longTermFrameIdx;
                    currentLong = true;
                    break;
                }
            }
        } else {
            // Sliding window: the oldest short-term frame leaves when the
            // references would exceed what the sequence allows.
            int refs = 0;
            for (int i = 0; i < (int)slots_.size(); ++i)
                if (i != current && (slots_[i].shortRef || slots_[i].longRef)) ++refs;
            if (refs >= std::max(sps.maxNumRefFrames, 1)) {
                int oldest = -1;
                for (int i = 0; i < (int)slots_.size(); ++i)
                    if (i != current && slots_[i].shortRef &&
                        (oldest < 0 || frameNumWrap(slots_[i], h, sps) < frameNumWrap(slots_[oldest], h, sps)))
                        oldest = i;
                if (oldest >= 0) slots_[oldest].shortRef = false;
            }
        }
        if (!currentLong && !cur.longRef) cur.shortRef = true;
    }

    // ---- the picture buffer and output order ----
    // The new picture takes surface i while its slot still holds a picture:
    // that one moves out of its place, keeping its surface, into a ghost
    // entry (past the surfaces) that no longer holds a picture of its own,
    // or a new one, so that it goes on as a reference or waits for
    // reordering from the same surface.
    void ghost(int i) {
        int g = front_.surfaces();
        while (g < (int)slots_.size() && slots_[g].needed()) ++g;
        if (g == (int)slots_.size()) slots_.emplace_back();
        slots_[g] = slots_[i];
        for (int &r : reorder_)
            if (r == i) r = g;
    }

    // One slot per surface, holding nothing; no ghosts.
    void resetSlots() {
        slots_.assign(front_.surfaces(), Slot());
        for (int i = 0; i < front_.surfaces(); ++i) slots_[i].surface = i;
    }

    void completeFrame(int slot) {
        Slot &s = slots_[slot];
        s.inProgress = false;
        // The reference frame of the recovery point's frame_num is the
        // recovery point: where display begins (a reference frame whose
        // picture the client did not decode is one all the same).
        if (recovery_.epoch == s.epoch && !recovery_.reached && s.frameNum == recovery_.frameNum &&
            (s.shortRef || s.longRef)) {
            recovery_.reached = true;
            recovery_.poc = s.poc();
        }
        if (!s.decoded) return;  // a picture the client did not decode is not shown
        s.waitingOutput = true;
        reorder_.push_back(slot);
        const Sps *sps = activeSps_ >= 0 ? spsTable_[activeSps_] : nullptr;
        const size_t depth = sps ? (size_t)sps->reorderDepth() : 0;
        while (reorder_.size() > depth) releaseOne();
        front_.keepWithinDelay();
    }

    // The first frame in display order leaves reordering for display; one
    // before the recovery point leaves without being shown.
    void releaseOne() {
        auto first = std::min_element(reorder_.begin(), reorder_.end(), [&](int a, int b) {
            const Slot &x = slots_[a], &y = slots_[b];
            if (x.epoch != y.epoch) return x.epoch < y.epoch;
            if (x.poc() != y.poc()) return x.poc() < y.poc();
            return x.order < y.order;
        });
        Slot &s = slots_[*first];
        reorder_.erase(first);
        s.waitingOutput = false;
        if (!beforeRecovery(s)) front_.show(displayInfo(s));
    }

    // A stream joined at a recovery point SEI is shown from the recovery
    // point on in display order, as H.264 promises it right from there and
    // as libavcodec's decoder shows it: what comes before it in display
    // order (also pictures decoded after it) is decoded, as a reference,
    // and never shown. A frame released before the recovery point is
    // decoded comes before it in display order, as reordering releases
    // frames in that order. An IDR picture or operation 5 ends the run.
    bool beforeRecovery(const Slot &s) const {
        return recovery_.epoch == s.epoch && (!recovery_.reached || s.poc() < recovery_.poc);
    }

    static CUVIDPARSERDISPINFO displayInfo(const Slot &s) {
        CUVIDPARSERDISPINFO info;
        std::memset(&info, 0, sizeof info);
        info.picture_index = s.surface;
        info.timestamp = s.timestamp;
        info.progressive_frame = 1;
        info.top_field_first = 1;
        if (s.fieldCoded) {
            info.progressive_frame = 0;
            info.top_field_first = !s.firstFieldBottom;
            if (!(s.hasTop && s.hasBottom)) info.repeat_first_field = -1;  // an unpaired field
        } else if (s.picStruct >= 0) {
            switch (s.picStruct) {
            case 1: case 2: info.progressive_frame = 0; info.top_field_first = s.picStruct == 1; break;
            case 3: info.progressive_frame = 0; info.top_field_first = 1; break;
            case 4: info.progressive_frame = 0; info.top_field_first = 0; break;
            case 5: info.progressive_frame = 0; info.top_field_first = 1; info.repeat_first_field = 1; break;
            case 6: info.progressive_frame = 0; info.top_field_first = 0; info.repeat_first_field = 1; break;
            case 7: info.repeat_first_field = 2; break;
            case 8: info.repeat_first_field = 4; break;
            default: break;
            }
        } else if (s.mbaff) {
            // An MBAFF frame without picture timing is two fields, the one
            // of the lower order count first. A frame picture of an
            // interlace-capable sequence that is not MBAFF is progressive:
            // that is how 1080p25 is sent (frame_mbs_only_flag 0, every
            // picture a frame).
            info.progressive_frame = 0;
            info.top_field_first = s.topPoc <= s.bottomPoc;
        }
        return info;
    }

    // After the end of a stream the next one starts afresh (the parameter
    // sets stay known).
    void restart() override {
        resetSlots();
        waitForKey_ = true;
        recovery_ = Recovery();
        nextRecoveryFrameCnt_ = -1;
        prevRefPocMsb_ = prevRefPocLsb_ = prevFrameNumOffset_ = prevFrameNum_ = 0;
        prevRefMmco5_ = prevMmco5_ = prevRefBottomField_ = false;
        nextPicStruct_ = -1;
        brokenBefore_.clear();
    }

    ParserFront &front_;

    std::unique_ptr<Sps> sps_[32];
    std::unique_ptr<Pps> pps_[256];
    const Sps *spsTable_[32] = {};
    const Pps *ppsTable_[256] = {};
    const Sps *latestSps_ = nullptr;
    int activeSps_ = -1;

    bool havePicture_ = false;
    Picture picture_;
    std::vector<SliceStart> brokenBefore_;  // broken slices that wait for their picture
    int nextPicStruct_ = -1;
    int nextRecoveryFrameCnt_ = -1;  // of the recovery point SEI before the next picture
    bool waitForKey_ = true;
    // The recovery point of a start at a recovery point SEI, in its epoch
    // (-1: none in force).
    struct Recovery {
        int epoch = -1;
        int frameNum = 0;
        bool reached = false;  // its frame decoded: shown from its order count on
        long long poc = 0;
    } recovery_;

    long long prevRefPocMsb_ = 0, prevRefPocLsb_ = 0, prevRefTopAfterMmco5_ = 0;
    bool prevRefMmco5_ = false, prevRefBottomField_ = false;
    long long prevFrameNumOffset_ = 0;
    int prevFrameNum_ = 0;
    bool prevMmco5_ = false;
    int maxLongTermFrameIdx_ = -1;

    std::vector<Slot> slots_;
    int pendingField_ = -1;
    int epoch_ = 0;
    long long decodeOrder_ = 0;
    std::vector<int> reorder_;
};

}  // namespace

std::unique_ptr<CodecParser> makeH264Parser(ParserFront &front) {
    return std::unique_ptr<CodecParser>(new H264Parser(front));
}

}  // namespace sg
