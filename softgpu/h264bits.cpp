// H.264 syntax for the parser. Every read is bounds-checked: a truncated or
// hostile unit sets the reader's failure flag and the parse gives up.
#include "h264bits.h"

namespace sg {
namespace h264 {

// Turns raw H.264 NAL units into parameter sets, slice headers and a picture structure value. The
// three unit parsers and the SEI reader first strip the unit with rbsp(), then walk the result
// with a BitReader in strict bitstream order, so even unwanted fields must be read to keep later
// ones aligned. A slice header can be read only with its PPS and that PPS's SPS at hand, because
// they set field widths and which fields exist. Results are built in a local object and copied to
// the caller's only on success. A failed read yields 0 and leaves the position at the end, so
// callers may check failed() after a group of reads.
uint32_t BitReader::u(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
        if (pos_ >= size_ * 8) {
            failed_ = true;
            return 0;
        }
        v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
        ++pos_;
    }
    return v;
}

// Exp-Golomb code: n zeros, a one, then n more bits, worth 2^n - 1 plus those bits. For 00101, two
// zeros are counted, the one is consumed, and the last bits 01 give 3 + 1 = 4.
uint32_t BitReader::ue() {
    int zeros = 0;
    while (!failed_ && u(1) == 0) {
        // At most 31 leading zeros are accepted, so the largest result is 2^32 - 2 and callers can
        // add 1 without wrapping.
        if (++zeros > 31) {
            failed_ = true;
            return 0;
        }
    }
    if (failed_) return 0;
    if (zeros == 0) return 0;
    return (uint32_t)((1ull << zeros) - 1 + u(zeros));
}

// Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2. Because ue() stops at 2^32 - 2, both
// branches fit in an int32_t.
int32_t BitReader::se() {
    uint32_t k = ue();
    return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
}

bool BitReader::moreRbspData() const {
    if (pos_ >= size_ * 8) return false;
    // More data unless all that is left is the stop bit and zero alignment.
    size_t last = size_;
    while (last > 0 && data_[last - 1] == 0) --last;
    if (last == 0) return false;
    int lowest = 0;
    while (!((data_[last - 1] >> lowest) & 1)) ++lowest;
    // Bits are numbered from the top of each byte. If the last nonzero byte is 0xA0 and is the
    // first one, its lowest set bit is 5, so the stop bit is at position 2 and only positions 0
    // and 1 still count as data.
    size_t stopBit = (last - 1) * 8 + (7 - lowest);
    return pos_ < stopBit;
}

// Drops the one-byte NAL header and the escape bytes, so 00 00 03 01 becomes 00 00 01. Bit
// positions and payload lengths are only meaningful in this unescaped form.
std::vector<uint8_t> rbsp(const uint8_t *nal, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 1; i < size; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            // The count restarts after a removed byte, so a following zero pair is judged afresh:
            // 00 00 03 00 00 03 loses both threes.
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

namespace {

// The values are discarded but still have to be computed, since they decide how many codes are
// present. Once next becomes 0, the rest of the list has no deltas: a first delta of -8 gives (8 -
// 8 + 256) % 256 = 0 and nothing more is read.
void skipScalingList(BitReader &r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.failed(); ++j) {
        if (next != 0) {
            int delta = r.se();
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Keeps just the field lengths that later SEI parsing depends on and steps over the rates and
// sizes.
bool parseHrd(BitReader &r, Hrd *hrd) {
    uint32_t cpbCnt = r.ue() + 1;
    if (cpbCnt > 32) return false;
    r.u(4);
    r.u(4);
    for (uint32_t i = 0; i < cpbCnt && !r.failed(); ++i) {
        r.ue();
        r.ue();
        r.u(1);
    }
    r.u(5);
    // These two lengths are coded minus one, giving 1 to 32 bits; the time offset length below is
    // coded directly and may be 0.
    hrd->cpbRemovalDelayLength = (int)r.u(5) + 1;
    hrd->dpbOutputDelayLength = (int)r.u(5) + 1;
    hrd->timeOffsetLength = (int)r.u(5);
    hrd->present = true;
    return !r.failed();
}

bool parseVui(BitReader &r, Sps *s) {
    if (r.flag()) {  // aspect ratio
        int idc = (int)r.u(8);
        static const int kSar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                        {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                        {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
        // 255 means an explicit ratio follows. Values from 17 to 254 have no table entry and leave
        // the fields as they were.
        if (idc == 255) {
            s->sarWidth = (int)r.u(16);
            s->sarHeight = (int)r.u(16);
        } else if (idc < 17) {
            s->sarWidth = kSar[idc][0];
            s->sarHeight = kSar[idc][1];
        }
    }
    if (r.flag()) r.u(1);  // overscan
    if (r.flag()) {        // video signal type
        s->videoSignalPresent = true;
        s->videoFormat = (int)r.u(3);
        s->videoFullRange = (int)r.u(1);
        if (r.flag()) {
            s->colourPrimaries = (int)r.u(8);
            s->transferCharacteristics = (int)r.u(8);
            s->matrixCoefficients = (int)r.u(8);
        }
    }
    if (r.flag()) {  // chroma sample location
        r.ue();
        r.ue();
    }
    if (r.flag()) {  // timing
        s->numUnitsInTick = r.u(32);
        s->timeScale = r.u(32);
        r.u(1);
    }
    bool nal = r.flag();
    if (nal && !parseHrd(r, &s->nalHrd)) return false;
    bool vcl = r.flag();
    if (vcl && !parseHrd(r, &s->vclHrd)) return false;
    // This bit exists only if at least one HRD block was sent; reading it otherwise would shift
    // every later field.
    if (nal || vcl) r.u(1);  // low delay
    s->picStructPresent = r.flag();
    s->bitstreamRestriction = r.flag();
    if (s->bitstreamRestriction) {
        r.u(1);
        r.ue();
        r.ue();
        r.ue();
        r.ue();
        s->maxNumReorderFrames = (int)r.ue();
        s->maxDecFrameBuffering = (int)r.ue();
    }
    return !r.failed();
}

}  // namespace

int Sps::reorderDepth() const {
    // An explicit limit from the stream wins over the estimates below and is capped at 16 frames.
    if (bitstreamRestriction && maxNumReorderFrames >= 0) return maxNumReorderFrames > 16 ? 16 : maxNumReorderFrames;
    // Intra-only profiles never reorder.
    if ((profileIdc == 44 || profileIdc == 86 || profileIdc == 100 || profileIdc == 110 || profileIdc == 122 ||
         profileIdc == 244) &&
        (constraintFlags & 0x10))
        return 0;
    // Otherwise as many frames as the level's buffer holds.
    int maxDpbMbs;
    switch (levelIdc) {
    case 9: case 10: maxDpbMbs = 396; break;
    // Level 11 with this constraint bit means level 1b, which has the smaller buffer of level 10.
    case 11: maxDpbMbs = (constraintFlags & 0x10) && profileIdc != 100 ? 396 : 900; break;
    case 12: case 13: case 20: maxDpbMbs = 2376; break;
    case 21: maxDpbMbs = 4752; break;
    case 22: case 30: maxDpbMbs = 8100; break;
    case 31: maxDpbMbs = 18000; break;
    case 32: maxDpbMbs = 20480; break;
    case 40: case 41: maxDpbMbs = 32768; break;
    case 42: maxDpbMbs = 34816; break;
    case 50: maxDpbMbs = 110400; break;
    case 51: case 52: maxDpbMbs = 184320; break;
    // Levels not listed get the largest buffer, so the result errs towards more delay rather than
    // pictures out of order.
    default: maxDpbMbs = 696320; break;
    }
    int frameMbs = picWidthInMbs * frameHeightInMbs();
    // For 1920x1088 at level 40, 120 * 68 = 8160 macroblocks and 32768 / 8160 gives 4 frames. An
    // empty size takes 16 and avoids dividing by zero.
    int frames = frameMbs > 0 ? maxDpbMbs / frameMbs : 16;
    if (frames > 16) frames = 16;
    // The stream's own reference count is a lower bound even where the level would allow fewer.
    if (frames < maxNumRefFrames) frames = maxNumRefFrames;
    return frames;
}

bool parseSps(const uint8_t *nal, size_t size, Sps *out) {
    if (size < 2) return false;
    std::vector<uint8_t> bytes = rbsp(nal, size);
    BitReader r(bytes.data(), bytes.size());
    Sps s;
    s.profileIdc = (int)r.u(8);
    s.constraintFlags = (int)r.u(8);
    s.levelIdc = (int)r.u(8);
    uint32_t id = r.ue();
    if (id > 31) return false;
    s.id = (int)id;
    // Only these profiles carry the chroma format, bit depth and scaling fields; for the others
    // the Sps defaults stand.
    switch (s.profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
        uint32_t chroma = r.ue();
        if (chroma > 3) return false;
        s.chromaFormatIdc = (int)chroma;
        if (chroma == 3) s.separateColourPlane = r.flag();
        uint32_t dl = r.ue(), dc = r.ue();
        if (dl > 6 || dc > 6) return false;
        s.bitDepthLuma = 8 + (int)dl;
        s.bitDepthChroma = 8 + (int)dc;
        r.u(1);  // qpprime_y_zero_transform_bypass
        if (r.flag()) {
            // 4:4:4 has separate 8x8 lists for the chroma planes, hence 12 instead of 8. The first
            // six lists are 4x4 with 16 entries, the rest 8x8 with 64.
            int lists = chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.failed(); ++i)
                if (r.flag()) skipScalingList(r, i < 6 ? 16 : 64);
        }
        break;
    }
    default: break;
    }
    uint32_t log2fn = r.ue();
    if (log2fn > 12) return false;
    // Gives 4 to 16, the exact number of bits parseSliceHeader() reads for the frame number.
    s.log2MaxFrameNum = (int)log2fn + 4;
    uint32_t pocType = r.ue();
    if (pocType > 2) return false;
    s.pocType = (int)pocType;
    if (pocType == 0) {
        uint32_t l = r.ue();
        if (l > 12) return false;
        s.log2MaxPocLsb = (int)l + 4;
    } else if (pocType == 1) {
        s.deltaPicOrderAlwaysZero = r.flag();
        s.offsetForNonRefPic = r.se();
        s.offsetForTopToBottomField = r.se();
        uint32_t n = r.ue();
        if (n > 255) return false;
        for (uint32_t i = 0; i < n && !r.failed(); ++i) s.offsetForRefFrame.push_back(r.se());
    }
    uint32_t refs = r.ue();
    if (refs > 16) return false;
    s.maxNumRefFrames = (int)refs;
    s.gapsInFrameNumAllowed = r.flag();
    // Each initializer finishes before the next begins, so several reads in one declaration still
    // follow bitstream order.
    uint32_t w = r.ue() + 1, h = r.ue() + 1;
    if (w > 1024 || h > 1024) return false;
    s.picWidthInMbs = (int)w;
    s.picHeightInMapUnits = (int)h;
    s.frameMbsOnly = r.flag();
    if (!s.frameMbsOnly) s.mbAdaptiveFrameField = r.flag();
    r.u(1);  // direct_8x8_inference
    if (r.flag()) {
        // Crop units depend on the chroma format and on field coding.
        int cropX = 1, cropY = s.frameMbsOnly ? 1 : 2;
        // Offsets are coded in chroma-sized steps. Frame-coded 4:2:0 has cropY 2, so a bottom
        // offset of 4 removes 8 rows and turns 1088 into 1080; with field coding cropY is 4 and an
        // offset of 2 does the same.
        if (s.chromaArrayType() == 1) {
            cropX = 2;
            cropY *= 2;
        } else if (s.chromaArrayType() == 2) {
            cropX = 2;
        }
        uint32_t l = r.ue(), rr = r.ue(), t = r.ue(), b = r.ue();
        if ((l + rr) * cropX >= (uint32_t)s.codedWidth() || (t + b) * cropY >= (uint32_t)s.codedHeight()) return false;
        s.cropLeft = (int)l * cropX;
        s.cropRight = (int)rr * cropX;
        s.cropTop = (int)t * cropY;
        s.cropBottom = (int)b * cropY;
    }
    bool vui = r.flag();
    // Checked before the VUI so that a truncated mandatory part rejects the SPS, while a failure
    // inside the VUI is tolerated.
    if (r.failed()) return false;
    if (vui && !parseVui(r, &s)) {
        // A broken VUI leaves the picture syntax intact; keep what was read
        // before it and go on without reordering hints.
        s.bitstreamRestriction = false;
        s.picStructPresent = false;
        s.nalHrd = Hrd();
        s.vclHrd = Hrd();
    }
    // Stores the unit as received, with its header and escape bytes, not the stripped copy.
    s.nal.assign(nal, nal + size);
    *out = s;
    return true;
}

bool parsePps(const uint8_t *nal, size_t size, Pps *out) {
    if (size < 2) return false;
    std::vector<uint8_t> bytes = rbsp(nal, size);
    BitReader r(bytes.data(), bytes.size());
    Pps p;
    uint32_t id = r.ue(), spsId = r.ue();
    if (id > 255 || spsId > 31) return false;
    p.id = (int)id;
    p.spsId = (int)spsId;
    p.entropyCodingMode = r.flag();
    p.bottomFieldPicOrderInFramePresent = r.flag();
    uint32_t groups = r.ue() + 1;
    if (groups > 8) return false;
    p.numSliceGroups = (int)groups;
    // A single slice group has no map. Each map type has its own operands, and type 1 has none.
    if (groups > 1) {
        uint32_t type = r.ue();
        if (type > 6) return false;
        if (type == 0) {
            for (uint32_t i = 0; i < groups; ++i) r.ue();
        } else if (type == 2) {
            // One rectangle, as two corners, for each group but the last, which takes what
            // remains.
            for (uint32_t i = 0; i + 1 < groups; ++i) {
                r.ue();
                r.ue();
            }
        } else if (type >= 3 && type <= 5) {
            r.u(1);
            r.ue();
        } else if (type == 6) {
            uint32_t units = r.ue() + 1;
            if (units > 1024 * 1024) return false;
            // Bits needed to name a group, rounded up: 3 groups need 2 bits, 8 need 3.
            int bits = 0;
            while ((1u << bits) < groups) ++bits;
            for (uint32_t i = 0; i < units && !r.failed(); ++i) r.u(bits);
        }
    }
    uint32_t l0 = r.ue() + 1, l1 = r.ue() + 1;
    if (l0 > 32 || l1 > 32) return false;
    p.numRefIdxL0Default = (int)l0;
    p.numRefIdxL1Default = (int)l1;
    p.weightedPred = r.flag();
    p.weightedBipredIdc = (int)r.u(2);
    r.se();  // pic_init_qp
    r.se();  // pic_init_qs
    r.se();  // chroma_qp_index_offset
    r.u(1);  // deblocking_filter_control_present
    r.u(1);  // constrained_intra_pred
    p.redundantPicCntPresent = r.flag();
    // Reading ends with the last field needed here; whatever follows in the unit is not examined.
    if (r.failed()) return false;
    p.nal.assign(nal, nal + size);
    *out = p;
    return true;
}

namespace {

// Steps over one list's reordering commands, each a code with one operand, until code 3 ends them.
// Returns false for an unknown code, a failed read or 100 commands without an end.
bool skipRefPicListModification(BitReader &r) {
    if (!r.flag()) return true;
    for (int n = 0; n < 100 && !r.failed(); ++n) {
        uint32_t idc = r.ue();
        if (idc == 3) return true;
        if (idc > 5) return false;
        r.ue();
    }
    return false;
}

void skipWeights(BitReader &r, int count, bool chroma) {
    for (int i = 0; i < count && !r.failed(); ++i) {
        if (r.flag()) {
            r.se();
            r.se();
        }
        // The chroma flag is present only when there are chroma planes, so the short circuit must
        // keep it from being read for monochrome. The four values are a weight and an offset for
        // each of the two planes.
        if (chroma && r.flag()) {
            for (int j = 0; j < 4; ++j) r.se();
        }
    }
}

}  // namespace

// The caller's tables are indexed by id and may hold null for sets not received; ppsById needs 256
// entries. A missing set fails the parse, since the field widths would be unknown.
bool parseSliceHeader(const uint8_t *nal, size_t size, const Sps *const *spsById, const Pps *const *ppsById,
                      SliceHeader *out) {
    if (size < 2) return false;
    // The header is short; unescaping a bounded prefix keeps this cheap for
    // large slices (reference marking ends long before 512 bytes).
    size_t prefix = size < 1024 ? size : 1024;
    std::vector<uint8_t> bytes = rbsp(nal, prefix);
    BitReader r(bytes.data(), bytes.size());
    SliceHeader h;
    h.nalRefIdc = (nal[0] >> 5) & 3;
    h.nalUnitType = nal[0] & 0x1f;
    h.firstMb = (int)r.ue();
    uint32_t type = r.ue();
    if (type > 9) return false;
    // Types 5 to 9 repeat 0 to 4 with the added promise that all slices of the picture share the
    // type, so 7 becomes 2.
    h.sliceType = (int)(type % 5);
    uint32_t ppsId = r.ue();
    if (ppsId > 255 || !ppsById[ppsId]) return false;
    h.ppsId = (int)ppsId;
    const Pps &pps = *ppsById[ppsId];
    if (!spsById[pps.spsId]) return false;
    const Sps &sps = *spsById[pps.spsId];
    if (sps.separateColourPlane) r.u(2);
    h.frameNum = (int)r.u(sps.log2MaxFrameNum);
    if (!sps.frameMbsOnly) {
        h.fieldPic = r.flag();
        if (h.fieldPic) h.bottomField = r.flag();
    }
    if (h.idr()) h.idrPicId = (int)r.ue();
    // Type 2 derives the order from the frame number and has no fields here.
    if (sps.pocType == 0) {
        h.pocLsb = (int)r.u(sps.log2MaxPocLsb);
        if (pps.bottomFieldPicOrderInFramePresent && !h.fieldPic) h.deltaPocBottom = r.se();
    } else if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
        h.deltaPoc[0] = r.se();
        if (pps.bottomFieldPicOrderInFramePresent && !h.fieldPic) h.deltaPoc[1] = r.se();
    }
    if (pps.redundantPicCntPresent) h.redundantPicCnt = (int)r.ue();
    if (r.failed()) return false;

    const bool isB = h.sliceType == kSliceB;
    const bool isP = h.sliceType == kSliceP || h.sliceType == kSliceSP;
    const bool isI = h.sliceType == kSliceI || h.sliceType == kSliceSI;
    if (isB) r.u(1);  // direct_spatial_mv_pred
    // The PPS defaults apply unless the slice overrides them. The counts matter because the weight
    // tables have one entry per active reference.
    int l0 = pps.numRefIdxL0Default, l1 = pps.numRefIdxL1Default;
    if (isP || isB) {
        if (r.flag()) {
            l0 = (int)r.ue() + 1;
            if (isB) l1 = (int)r.ue() + 1;
            if (l0 > 32 || l1 > 32) return false;
        }
    }
    if (!isI) {
        if (!skipRefPicListModification(r)) return false;
        if (isB && !skipRefPicListModification(r)) return false;
    }
    // For B slices only mode 1 sends a table; mode 2 derives its weights from picture distances.
    if ((pps.weightedPred && isP) || (pps.weightedBipredIdc == 1 && isB)) {
        r.ue();
        bool chroma = sps.chromaArrayType() != 0;
        if (chroma) r.ue();
        skipWeights(r, l0, chroma);
        if (isB) skipWeights(r, l1, chroma);
    }
    if (h.nalRefIdc != 0) {
        if (h.idr()) {
            h.noOutputOfPriorPics = r.flag();
            h.longTermReference = r.flag();
        } else {
            h.adaptiveMarking = r.flag();
            if (h.adaptiveMarking) {
                for (int n = 0; n < 66; ++n) {
                    Mmco m;
                    m.op = (int)r.ue();
                    // A failed read returns 0, which would pass for the end-of-list operation, so
                    // failure has to be tested before it.
                    if (r.failed() || m.op > 6) return false;
                    if (m.op == 0) break;
                    // Operands depend on the operation: 3 takes both a picture difference and a
                    // long-term index, in that order, and 5 takes none.
                    if (m.op == 1 || m.op == 3) m.differenceOfPicNums = (int)r.ue() + 1;
                    if (m.op == 2) m.longTermPicNum = (int)r.ue();
                    if (m.op == 3 || m.op == 6) m.longTermFrameIdx = (int)r.ue();
                    if (m.op == 4) m.maxLongTermFrameIdxPlus1 = (int)r.ue();
                    h.mmcos.push_back(m);
                }
            }
        }
    }
    if (r.failed()) return false;
    *out = h;
    return true;
}

// Returns the picture structure, 0 to 8, from the first picture timing message, or -1 if there is
// none or it cannot be read. The active SPS is needed because it says whether the field exists and
// how wide the ones before it are.
int picStructOfSei(const uint8_t *nal, size_t size, const Sps *active) {
    if (!active || !active->picStructPresent) return -1;
    std::vector<uint8_t> bytes = rbsp(nal, size);
    size_t at = 0;
    // Type and length are each a sum of bytes, where 0xff means another byte follows: ff 05 is
    // 260. A message needs at least two bytes, so a lone trailing byte ends the loop.
    while (at + 2 <= bytes.size()) {
        uint32_t type = 0, length = 0;
        while (at < bytes.size() && bytes[at] == 0xff) type += bytes[at++];
        if (at >= bytes.size()) return -1;
        type += bytes[at++];
        while (at < bytes.size() && bytes[at] == 0xff) length += bytes[at++];
        if (at >= bytes.size()) return -1;
        length += bytes[at++];
        // Compares with the bytes left instead of adding to the position, so a huge length cannot
        // overflow the test.
        if (length > bytes.size() - at) return -1;
        if (type == 1) {
            // Limiting the reader to this payload keeps a short message from borrowing bits of the
            // next one.
            BitReader r(bytes.data() + at, length);
            const Hrd &hrd = active->nalHrd.present ? active->nalHrd : active->vclHrd;
            // The two delays precede the structure only if an HRD was sent; with both kinds
            // present the NAL one supplies the lengths.
            if (active->nalHrd.present || active->vclHrd.present) {
                r.u(hrd.cpbRemovalDelayLength);
                r.u(hrd.dpbOutputDelayLength);
            }
            int picStruct = (int)r.u(4);
            return r.failed() || picStruct > 8 ? -1 : picStruct;
        }
        at += length;
    }
    return -1;
}

}  // namespace h264
}  // namespace sg
