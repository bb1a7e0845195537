// H.264 syntax for the parser. Every read is bounds-checked: a truncated or
// hostile unit sets the reader's failure flag and the parse gives up.
#include "h264/syntax.h"

#include <cstring>

namespace sg {
namespace h264 {

// Turns H.264 NAL units into parameter sets, slice headers and single SEI values. Raw units pass
// through rbsp(), which drops the header byte and emulation-prevention bytes, and a BitReader then
// walks the result bit by bit. Its failure flag stays set once raised and reads return 0 from then
// on at the end of data, so parsers can read several fields in a row and test failed() afterwards.
// Parameter sets must be parsed and placed in the caller's tables by id before the slices that
// refer to them, because field widths and optional fields in a slice header come from its PPS and
// SPS.
uint32_t BitReader::u(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
        if (pos_ >= size_ * 8) {
            failed_ = true;
            return 0;
        }
        // Bits come most significant first: position 10 is byte 1 shifted right by 5. The position
        // does not move past the end, so once the data runs out any later read of one or more bits
        // fails too.
        v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
        ++pos_;
    }
    return v;
}

// Unsigned Exp-Golomb: count the zeros before the first 1 bit, then read that many more bits.
// 00101 has two zeros and the suffix 01, giving 4 - 1 + 1 = 4. A failed read also returns 0, which
// looks like a valid code, so the caller has to test failed().
uint32_t BitReader::ue() {
    int zeros = 0;
    while (!failed_ && u(1) == 0) {
        // With at most 31 zeros the largest result is 4294967294, so callers can add 1 to a code
        // in 32 bits without wrapping to 0.
        if (++zeros > 31) {
            failed_ = true;
            return 0;
        }
    }
    if (failed_) return 0;
    if (zeros == 0) return 0;
    return (uint32_t)((1ull << zeros) - 1 + u(zeros));
}

// Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2. The limit in ue()
// keeps both halves within int32_t.
int32_t BitReader::se() {
    uint32_t k = ue();
    return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
}

// Finds the last 1 bit of the payload, which is the stop bit, and compares the read position with
// it. For the bytes A8 00 the zero byte is passed over, the lowest set bit of A8 is bit 3, and the
// stop bit is at position 4; positions 0 to 3 still hold data.
bool BitReader::moreRbspData() const {
    if (pos_ >= size_ * 8) return false;
    // More data unless all that is left is the stop bit and zero alignment.
    size_t last = size_;
    while (last > 0 && data_[last - 1] == 0) --last;
    // An all-zero payload has no stop bit; returning here also keeps the search below from looping
    // on a zero byte.
    if (last == 0) return false;
    int lowest = 0;
    while (!((data_[last - 1] >> lowest) & 1)) ++lowest;
    size_t stopBit = (last - 1) * 8 + (7 - lowest);
    return pos_ < stopBit;
}

// Starts at index 1 to leave out the NAL header byte, so a unit of one byte or none gives an empty
// result.
std::vector<uint8_t> rbsp(const uint8_t *nal, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 1; i < size; ++i) {
        // A 3 after two zero bytes was inserted by the encoder: 00 00 03 01 becomes 00 00 01. The
        // zero count restarts after it, so the second 3 in 00 00 03 00 00 03 is recognised as
        // well.
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

namespace {

// One scaling list (zig-zag order); *useDefault when it asks for the default.
// False when a delta lies outside the -128..127 of the standard.
bool readScalingList(BitReader &r, uint8_t *list, int size, bool *useDefault) {
    // Both start at 8 because the first delta is coded against 8: a first delta of 8 gives 16, and
    // one of -8 gives 0, the request for the default list.
    int last = 8, next = 8;
    *useDefault = false;
    for (int j = 0; j < size && !r.failed(); ++j) {
        // Once next is 0 no more deltas are coded and the rest repeats the last value. Deltas 8
        // and -16 therefore describe a whole list of 16s.
        if (next != 0) {
            int delta = r.se();
            if (delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
            if (j == 0 && next == 0) *useDefault = true;
        }
        list[j] = (uint8_t)(next == 0 ? last : next);
        last = list[j];
    }
    // This is also reached when the data ran out midway, so true does not mean a complete list;
    // the parameter set parsers test the reader afterwards.
    return true;
}

// Lists 0 to 5 are 4x4 and 6 and 7 are 8x8. Absent ones are only marked here, since what replaces
// them depends on the other parameter set; resolveLists() settles that.
bool readScalingLists(BitReader &r, int lists, ScalingLists *s) {
    s->present = true;
    for (int i = 0; i < lists && i < 8 && !r.failed(); ++i) {
        s->listPresent[i] = r.flag();
        if (!s->listPresent[i]) continue;
        if (!(i < 6 ? readScalingList(r, s->list4x4[i], 16, &s->useDefault[i])
                    : readScalingList(r, s->list8x8[i - 6], 64, &s->useDefault[i])))
            return false;
    }
    // 4:4:4 has four more 8x8 lists: read past them.
    for (int i = 8; i < lists && !r.failed(); ++i) {
        uint8_t skip[64];
        bool def;
        if (r.flag() && !readScalingList(r, skip, 64, &def)) return false;
    }
    return true;
}

// Keeps only the field lengths that SEI parsing needs and steps over rates and buffer sizes. The
// two delay lengths are coded minus 1, giving 1 to 32 bits, while the time offset length is coded
// directly and may be 0.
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
    hrd->cpbRemovalDelayLength = (int)r.u(5) + 1;
    hrd->dpbOutputDelayLength = (int)r.u(5) + 1;
    hrd->timeOffsetLength = (int)r.u(5);
    hrd->present = true;
    return !r.failed();
}

// Reads the fields in their coded order into *s, writing as it goes, so a false return leaves *s
// partly filled; parseSps() then resets the parts that must not be used.
bool parseVui(BitReader &r, Sps *s) {
    if (r.flag()) {  // aspect ratio
        int idc = (int)r.u(8);
        static const int kSar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                        {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                        {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
        // 255 announces an explicit ratio in two 16-bit fields. Values from 17 to 254 have no
        // table entry and leave the ratio at 0:0, the same as index 0, unspecified.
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
    // The low delay flag is coded once, and only if at least one of the two HRDs is there.
    if (nal || vcl) r.u(1);  // low delay
    s->picStructPresent = r.flag();
    s->bitstreamRestriction = r.flag();
    if (s->bitstreamRestriction) {
        r.u(1);
        r.ue();
        r.ue();
        r.ue();
        r.ue();
        // The two initialisers run left to right, so the reorder count is taken before the buffer
        // size, as they are coded.
        const uint32_t reorder = r.ue(), buffering = r.ue();
        // No more than a buffer of 16 frames holds, and no more reordered
        // than it holds: outside that the restriction says nothing, and the
        // level's buffer decides.
        if (buffering <= 16 && reorder <= buffering) {
            s->maxNumReorderFrames = (int)reorder;
            s->maxDecFrameBuffering = (int)buffering;
        } else {
            s->bitstreamRestriction = false;
        }
    }
    return !r.failed();
}

}  // namespace

// Prefers the count the stream states in its VUI, then the profile, then the level. A depth that
// is too small would put pictures out of order, while one too large only adds delay.
int Sps::reorderDepth() const {
    if (bitstreamRestriction && maxNumReorderFrames >= 0) return maxNumReorderFrames;
    // Intra-only profiles never reorder.
    if ((profileIdc == 44 || profileIdc == 86 || profileIdc == 100 || profileIdc == 110 || profileIdc == 122 ||
         profileIdc == 244) &&
        (constraintFlags & 0x10))
        return 0;
    // Otherwise as many frames as the level's buffer holds.
    int maxDpbMbs;
    switch (levelIdc) {
    case 9: case 10: maxDpbMbs = 396; break;
    // Level 11 with the 0x10 constraint bit means level 1b, which has the smaller buffer of level
    // 1.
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
    default: maxDpbMbs = 696320; break;
    }
    // The level limits macroblocks, so the frame count depends on the size: 1920x1088 is 120 * 68
    // = 8160 macroblocks, and level 40 holds 32768 / 8160 = 4 frames. Level 51 would give 22, cut
    // to 16. A stream that declares more reference frames than this raises the result to its own
    // count.
    int frameMbs = picWidthInMbs * frameHeightInMbs();
    int frames = frameMbs > 0 ? maxDpbMbs / frameMbs : 16;
    if (frames > 16) frames = 16;
    if (frames < maxNumRefFrames) frames = maxNumRefFrames;
    return frames;
}

// The longest SPS and PPS units H.264's syntax can make, emulation
// prevention included (every scaling list, a full cycle of reference frame
// offsets and two HRDs of 32 entries; a PPS with every scaling list and any
// slice group layout but an explicit map, which no NVIDIA decoder takes). A
// longer unit is no parameter set a decoder keeps: it would hold whatever a
// stream sends, 16 MB a unit and 256 ids of them.
const size_t kLongestSps = 8192, kLongestPps = 2048;

// Fills a local Sps and assigns *out only at the end, so a rejected unit leaves *out as it was.
// The size limit comes before rbsp() so that an oversized unit is not copied first.
bool parseSps(const uint8_t *nal, size_t size, Sps *out) {
    if (size < 2 || size > kLongestSps) return false;
    std::vector<uint8_t> bytes = rbsp(nal, size);
    BitReader r(bytes.data(), bytes.size());
    Sps s;
    s.profileIdc = (int)r.u(8);
    s.constraintFlags = (int)r.u(8);
    s.levelIdc = (int)r.u(8);
    uint32_t id = r.ue();
    if (id > 31) return false;
    s.id = (int)id;
    // Only these profiles code chroma format, bit depth and scaling lists. For others the bits are
    // absent and the defaults of Sps stand: 4:2:0, 8 bits and no scaling matrix.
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
        s.qpprimeBypass = r.flag();
        if (r.flag() && !readScalingLists(r, chroma != 3 ? 8 : 12, &s.scaling)) return false;
        break;
    }
    default: break;
    }
    uint32_t log2fn = r.ue();
    // Bounds the frame number to 4 to 16 bits. Slice parsing later uses this width for reads and
    // shifts.
    if (log2fn > 12) return false;
    s.log2MaxFrameNum = (int)log2fn + 4;
    uint32_t pocType = r.ue();
    if (pocType > 2) return false;
    s.pocType = (int)pocType;
    // Type 2 has no branch because it carries no further fields; picture order then follows from
    // the frame number.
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
    // Width is in macroblocks, height in map units. For a stream that allows fields a map unit
    // covers two macroblock rows, which frameHeightInMbs() accounts for once frameMbsOnly is
    // known.
    uint32_t w = r.ue() + 1, h = r.ue() + 1;
    if (w > 1024 || h > 1024) return false;
    s.picWidthInMbs = (int)w;
    s.picHeightInMapUnits = (int)h;
    s.frameMbsOnly = r.flag();
    if (!s.frameMbsOnly) s.mbAdaptiveFrameField = r.flag();
    s.direct8x8Inference = r.flag();
    if (r.flag()) {
        // Crop units depend on the chroma format and on field coding.
        int cropX = 1, cropY = s.frameMbsOnly ? 1 : 2;
        // Offsets are coded in chroma-sized steps and stored in luma samples. For 4:2:0 frames the
        // step is 2x2, so a coded height of 1088 with a bottom offset of 4 loses 8 rows and shows
        // 1080. If fields are allowed the vertical step doubles to 4.
        if (s.chromaArrayType() == 1) {
            cropX = 2;
            cropY *= 2;
        } else if (s.chromaArrayType() == 2) {
            cropX = 2;
        }
        // The crop on each axis must stay below the coded size, so at least one row and one column
        // remain. That also makes the conversions to int below fit.
        uint32_t l = r.ue(), rr = r.ue(), t = r.ue(), b = r.ue();
        // In 64 bits: the sums of two codes of up to 32 bits must not wrap.
        if (((uint64_t)l + rr) * cropX >= (uint64_t)s.codedWidth() ||
            ((uint64_t)t + b) * cropY >= (uint64_t)s.codedHeight())
            return false;
        s.cropLeft = (int)l * cropX;
        s.cropRight = (int)rr * cropX;
        s.cropTop = (int)t * cropY;
        s.cropBottom = (int)b * cropY;
    }
    bool vui = r.flag();
    // Failures up to here reject the set. This must be tested before the VUI, whose own failure is
    // tolerated.
    if (r.failed()) return false;
    if (vui && !parseVui(r, &s)) {
        // A broken VUI leaves the picture syntax intact; keep what was read
        // before it and go on without reordering hints.
        s.bitstreamRestriction = false;
        s.picStructPresent = false;
        s.nalHrd = Hrd();
        s.vclHrd = Hrd();
    }
    // Stores the raw unit, emulation-prevention bytes included, rather than the unescaped payload.
    s.nal.assign(nal, nal + size);
    *out = s;
    return true;
}

const uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kZigzag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// The default lists of H.264 (Tables 7-3 and 7-4), in zig-zag order.
const uint8_t kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
const uint8_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
const uint8_t kDefault8x8Intra[64] = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                      23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                      27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                      31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
const uint8_t kDefault8x8Inter[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                      21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                      24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                      27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Scaling lists after fall-back, still in zig-zag order: six 4x4 lists, three intra then three
// inter, and two 8x8 lists, intra then inter.
struct Lists {
    uint8_t l4[6][16];
    uint8_t l8[2][64];
};

// Applies fall-back rule A (fallback: the defaults) or B (fallback: the
// sequence's lists) to the lists a parameter set carries.
void resolveLists(const ScalingLists &s, const Lists *fallback, Lists *out) {
    // Ascending order matters: lists 1, 2, 4 and 5, when absent, copy the already resolved list
    // before them. Only 0 and 3, the first intra and inter lists, reach the fallback. If just list
    // 0 is sent, 1 and 2 take its values while 3 to 5 come from the fallback.
    for (int i = 0; i < 6; ++i) {
        if (s.listPresent[i] && !s.useDefault[i])
            std::memcpy(out->l4[i], s.list4x4[i], 16);
        else if (s.listPresent[i])
            std::memcpy(out->l4[i], i < 3 ? kDefault4x4Intra : kDefault4x4Inter, 16);
        else if (i == 0 || i == 3)
            std::memcpy(out->l4[i], fallback ? fallback->l4[i] : (i == 0 ? kDefault4x4Intra : kDefault4x4Inter), 16);
        else
            std::memcpy(out->l4[i], out->l4[i - 1], 16);
    }
    // The two 8x8 lists do not inherit from each other; each absent one goes straight to the
    // fallback.
    for (int i = 0; i < 2; ++i) {
        if (s.listPresent[6 + i] && !s.useDefault[6 + i])
            std::memcpy(out->l8[i], s.list8x8[i], 64);
        else if (s.listPresent[6 + i])
            std::memcpy(out->l8[i], i == 0 ? kDefault8x8Intra : kDefault8x8Inter, 64);
        else
            std::memcpy(out->l8[i], fallback ? fallback->l8[i] : (i == 0 ? kDefault8x8Intra : kDefault8x8Inter), 64);
    }
}

}  // namespace

void effectiveScaling(const Sps &sps, const Pps &pps, uint8_t w4x4[6][16], uint8_t w8x8[2][64]) {
    Lists seq;
    if (sps.scaling.present)
        resolveLists(sps.scaling, nullptr, &seq);
    else
        std::memset(&seq, 16, sizeof seq);  // Flat_4x4_16 and Flat_8x8_16
    // A PPS without its own matrix uses the sequence's lists unchanged.
    Lists pic = seq;
    // When the SPS has no matrix, the fallback is null and absent lists take the default tables,
    // not the flat 16s in seq.
    if (pps.scaling.present) resolveLists(pps.scaling, sps.scaling.present ? &seq : nullptr, &pic);
    // Moves each value from its scan position to its raster place: entry 2 of a 4x4 list lands at
    // index 4, the start of the second row.
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 16; ++k) w4x4[i][kZigzag4x4[k]] = pic.l4[i][k];
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 64; ++k) w8x8[i][kZigzag8x8[k]] = pic.l8[i][k];
}

namespace {

bool chromaQpOffsetInRange(int v) { return v >= -12 && v <= 12; }

}  // namespace

// Does not need the SPS, so sets may arrive in either order; limits that depend on both are
// checked when a slice joins them. As in parseSps(), *out is assigned only on success.
bool parsePps(const uint8_t *nal, size_t size, Pps *out) {
    if (size < 2 || size > kLongestPps) return false;
    std::vector<uint8_t> bytes = rbsp(nal, size);
    BitReader r(bytes.data(), bytes.size());
    Pps p;
    uint32_t id = r.ue(), spsId = r.ue();
    // These bounds matter beyond this unit: spsId later indexes the caller's SPS table without
    // another check.
    if (id > 255 || spsId > 31) return false;
    p.id = (int)id;
    p.spsId = (int)spsId;
    p.entropyCodingMode = r.flag();
    p.bottomFieldPicOrderInFramePresent = r.flag();
    uint32_t groups = r.ue() + 1;
    if (groups > 8) return false;
    p.numSliceGroups = (int)groups;
    // Apart from the map type and change rate, slice group data is read only to reach the fields
    // behind it.
    if (groups > 1) {
        uint32_t type = r.ue();
        if (type > 6) return false;
        p.sliceGroupMapType = (int)type;
        if (type == 0) {
            for (uint32_t i = 0; i < groups; ++i) r.ue();
        } else if (type == 2) {
            for (uint32_t i = 0; i + 1 < groups; ++i) {
                r.ue();
                r.ue();
            }
        } else if (type >= 3 && type <= 5) {
            r.u(1);
            // Below the map units of the largest picture taken (1024 x 1024 macroblocks).
            const uint32_t rate = r.ue();
            if (rate >= (1u << 20)) return false;
            p.sliceGroupChangeRateMinus1 = (int)rate;
        } else if (type == 6) {
            uint32_t units = r.ue() + 1;
            if (units > 1024 * 1024) return false;
            // Each map unit takes just enough bits to number the groups: 2 bits for 3 or 4 groups,
            // 3 bits for 5 to 8.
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
    // Two bits can also hold 3, which is not a defined prediction mode.
    if (p.weightedBipredIdc > 2) return false;
    p.picInitQpMinus26 = r.se();
    p.picInitQsMinus26 = r.se();
    p.chromaQpIndexOffset = r.se();
    // The QP of the deepest samples (14 bits) goes 36 below 0; the SPS's own
    // depth is checked with the slices, which know both sets.
    if (p.picInitQpMinus26 < -26 - 36 || p.picInitQpMinus26 > 25 || p.picInitQsMinus26 < -26 ||
        p.picInitQsMinus26 > 25 || !chromaQpOffsetInRange(p.chromaQpIndexOffset))
        return false;
    // The second chroma offset sits in the optional tail; a PPS that ends before it uses the first
    // offset for both chroma planes.
    p.secondChromaQpIndexOffset = p.chromaQpIndexOffset;
    p.deblockingFilterControlPresent = r.flag();
    p.constrainedIntraPred = r.flag();
    p.redundantPicCntPresent = r.flag();
    if (r.failed()) return false;
    // Nothing in the PPS announces the tail, so its presence is told only by data remaining before
    // the stop bit.
    if (r.moreRbspData()) {
        p.transform8x8Mode = r.flag();
        // The SPS's chroma format decides whether 4:4:4's extra lists
        // follow; the 4:2:0 count serves every stream this driver decodes.
        if (r.flag() && !readScalingLists(r, 6 + (p.transform8x8Mode ? 2 : 0), &p.scaling)) return false;
        p.secondChromaQpIndexOffset = r.se();
        if (r.failed() || !chromaQpOffsetInRange(p.secondChromaQpIndexOffset)) return false;
    }
    p.nal.assign(nal, nal + size);
    *out = p;
    return true;
}

namespace {

// Steps over the commands for one list. Each has one operand and 3 ends them; the bound of 100
// stops an endless run, which is rejected.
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

// The weights and offsets of one list, each within -128..127.
bool skipWeights(BitReader &r, int count, bool chroma) {
    for (int i = 0; i < count && !r.failed(); ++i) {
        // Room for the largest entry: a luma weight and offset, plus a weight and offset for each
        // of two chroma planes.
        int values[6], n = 0;
        if (r.flag()) {
            values[n++] = r.se();
            values[n++] = r.se();
        }
        if (chroma && r.flag()) {
            for (int j = 0; j < 4; ++j) values[n++] = r.se();
        }
        for (int j = 0; j < n; ++j)
            if (values[j] < -128 || values[j] > 127) return false;
    }
    return true;
}

}  // namespace

namespace {

// The header through its active reference counts, into h; the sets it
// refers to into *spsOut and *ppsOut. Counts beyond 32 are no list's; those
// a frame cannot have are left to the caller, which knows what it reads
// them for.
bool readSliceHeaderStart(BitReader &r, const uint8_t *nal, const Sps *const *spsById, const Pps *const *ppsById,
                          SliceHeader &h, const Sps **spsOut, const Pps **ppsOut) {
    // Set first because h.idr() below tests nalUnitType to decide whether an IDR picture id is
    // coded.
    h.nalRefIdc = (nal[0] >> 5) & 3;
    h.nalUnitType = nal[0] & 0x1f;
    // No picture taken has more macroblocks than 1024 x 1024.
    const uint32_t firstMb = r.ue();
    if (firstMb >= (1u << 20)) return false;
    h.firstMb = (int)firstMb;
    uint32_t type = r.ue();
    if (type > 9) return false;
    h.sliceType = (int)(type % 5);
    uint32_t ppsId = r.ue();
    // The tables must have 256 PPS and 32 SPS entries, since ids up to those limits are looked up
    // here.
    if (ppsId > 255 || !ppsById[ppsId]) return false;
    h.ppsId = (int)ppsId;
    const Pps &pps = *ppsById[ppsId];
    if (!spsById[pps.spsId]) return false;
    const Sps &sps = *spsById[pps.spsId];
    // The lowest initial QP falls by 6 for each bit above 8: -26 at 8 bits, -38 at 10 bits.
    if (pps.picInitQpMinus26 < -26 - 6 * (sps.bitDepthLuma - 8)) return false;
    // The colour plane id is coded only when the planes are sent separately.
    if (sps.separateColourPlane) r.u(2);
    h.frameNum = (int)r.u(sps.log2MaxFrameNum);
    if (!sps.frameMbsOnly) {
        h.fieldPic = r.flag();
        if (h.fieldPic) h.bottomField = r.flag();
    }
    if (h.idr()) {
        const uint32_t id = r.ue();
        if (id > 65535) return false;
        h.idrPicId = (int)id;
    }
    if (sps.pocType == 0) {
        h.pocLsb = (int)r.u(sps.log2MaxPocLsb);
        // A field slice has no second field in it, so the bottom delta is coded for frames only.
        if (pps.bottomFieldPicOrderInFramePresent && !h.fieldPic) h.deltaPocBottom = r.se();
    } else if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
        h.deltaPoc[0] = r.se();
        if (pps.bottomFieldPicOrderInFramePresent && !h.fieldPic) h.deltaPoc[1] = r.se();
    }
    if (pps.redundantPicCntPresent) {
        const uint32_t count = r.ue();
        if (count > 127) return false;
        h.redundantPicCnt = (int)count;
    }
    if (r.failed()) return false;

    const bool isB = h.sliceType == kSliceB;
    const bool isP = h.sliceType == kSliceP || h.sliceType == kSliceSP;
    if (isB) r.u(1);  // direct_spatial_mv_pred
    int l0 = pps.numRefIdxL0Default, l1 = pps.numRefIdxL1Default;
    if (isP || isB) {
        if (r.flag()) {
            const uint32_t minus1L0 = r.ue(), minus1L1 = isB ? r.ue() : 0;
            if (minus1L0 > 31 || minus1L1 > 31) return false;
            l0 = (int)minus1L0 + 1;
            if (isB) l1 = (int)minus1L1 + 1;
            h.numRefIdxOverride = true;
        }
        h.numRefIdxActive[0] = l0;
        if (isB) h.numRefIdxActive[1] = l1;
    }
    *spsOut = &sps;
    *ppsOut = &pps;
    return !r.failed();
}

// The bits of the header worth reading: a bounded prefix keeps this cheap
// for large slices (reference marking ends long before 512 bytes).
std::vector<uint8_t> sliceHeaderBits(const uint8_t *nal, size_t size) { return rbsp(nal, size < 1024 ? size : 1024); }

}  // namespace

// Stops after the reference counts, so a slice whose later fields cannot be read still yields its
// start.
bool parseSliceHeaderStart(const uint8_t *nal, size_t size, const Sps *const *spsById, const Pps *const *ppsById,
                           SliceHeader *out) {
    if (size < 2) return false;
    std::vector<uint8_t> bytes = sliceHeaderBits(nal, size);
    BitReader r(bytes.data(), bytes.size());
    SliceHeader h;
    const Sps *sps = nullptr;
    const Pps *pps = nullptr;
    if (!readSliceHeaderStart(r, nal, spsById, ppsById, h, &sps, &pps)) return false;
    *out = h;
    return true;
}

// Continues from the shared start through list modification, weights and marking. Skipped parts
// still have to be parsed exactly, because their length is coded nowhere and the fields after them
// follow directly.
bool parseSliceHeader(const uint8_t *nal, size_t size, const Sps *const *spsById, const Pps *const *ppsById,
                      SliceHeader *out) {
    if (size < 2) return false;
    std::vector<uint8_t> bytes = sliceHeaderBits(nal, size);
    BitReader r(bytes.data(), bytes.size());
    SliceHeader h;
    const Sps *spsFound = nullptr;
    const Pps *ppsFound = nullptr;
    if (!readSliceHeaderStart(r, nal, spsById, ppsById, h, &spsFound, &ppsFound)) return false;
    const Sps &sps = *spsFound;
    const Pps &pps = *ppsFound;
    const bool isB = h.sliceType == kSliceB;
    const bool isP = h.sliceType == kSliceP || h.sliceType == kSliceSP;
    const bool isI = h.sliceType == kSliceI || h.sliceType == kSliceSI;
    const int l0 = h.numRefIdxActive[0], l1 = h.numRefIdxActive[1];
    // 16 references for a frame, 32 for a field.
    if (h.numRefIdxOverride && (l0 > (h.fieldPic ? 32 : 16) || l1 > (h.fieldPic ? 32 : 16))) return false;
    if (!isI) {
        if (!skipRefPicListModification(r)) return false;
        if (isB && !skipRefPicListModification(r)) return false;
    }
    // Only explicit weighting has a table in the slice. A bipred mode of 2 derives its weights and
    // codes nothing here.
    if ((pps.weightedPred && isP) || (pps.weightedBipredIdc == 1 && isB)) {
        const bool chroma = sps.chromaArrayType() != 0;
        if (r.ue() > 7) return false;  // luma_log2_weight_denom
        if (chroma && r.ue() > 7) return false;
        if (!skipWeights(r, l0, chroma)) return false;
        if (isB && !skipWeights(r, l1, chroma)) return false;
    }
    // Marking is present only for reference pictures, and an IDR picture has two flags in place of
    // the command list.
    if (h.nalRefIdc != 0) {
        if (h.idr()) {
            h.noOutputOfPriorPics = r.flag();
            h.longTermReference = r.flag();
        } else {
            h.adaptiveMarking = r.flag();
            if (h.adaptiveMarking) {
                // Operation 0 ends the list and is not stored. Operation 5 is stored with no
                // operand, and 3 has two: the picture number difference first, then the long-term
                // index.
                for (int n = 0; n < 66; ++n) {
                    Mmco m;
                    m.op = (int)r.ue();
                    if (r.failed() || m.op > 6) return false;
                    if (m.op == 0) break;
                    // Each within what 16 reference frames (32 fields)
                    // and frame numbers of 16 bits can name.
                    if (m.op == 1 || m.op == 3) {
                        const uint32_t minus1 = r.ue();
                        // Fields double the range of picture numbers, hence 2 shifted: with 4-bit
                        // frame numbers the limit is 32 and the coded value at most 31.
                        if (minus1 >= 2u << sps.log2MaxFrameNum) return false;
                        m.differenceOfPicNums = (int)minus1 + 1;
                    }
                    if (m.op == 2) {
                        const uint32_t num = r.ue();
                        if (num > 31) return false;
                        m.longTermPicNum = (int)num;
                    }
                    if (m.op == 3 || m.op == 6) {
                        const uint32_t idx = r.ue();
                        if (idx > 15) return false;
                        m.longTermFrameIdx = (int)idx;
                    }
                    if (m.op == 4) {
                        const uint32_t plus1 = r.ue();
                        if (plus1 > 16) return false;
                        m.maxLongTermFrameIdxPlus1 = (int)plus1;
                    }
                    h.mmcos.push_back(m);
                }
            }
        }
    }
    // The last point where missing data rejects the header. Running out in the two fields below
    // only leaves qpKnown false.
    if (r.failed()) return false;
    if (pps.entropyCodingMode && !isI) r.ue();  // cabac_init_idc
    const int32_t qpDelta = r.se();
    if (!r.failed()) {
        h.qpKnown = true;
        h.sliceQpDelta = qpDelta;
    }
    *out = h;
    return true;
}

namespace {

// Calls onMessage(payloadType, payload reader) for each message of an SEI
// unit until it answers true; false when none did.
template <typename OnMessage> bool forEachSeiMessage(const uint8_t *nal, size_t size, OnMessage onMessage) {
    std::vector<uint8_t> bytes = rbsp(nal, size);
    size_t at = 0;
    // At least a type and a length byte are needed, so the single trailing-bits byte left after
    // the last message ends the loop.
    while (at + 2 <= bytes.size()) {
        size_t type = 0, length = 0;  // as long as the unit, never wrapping
        while (at < bytes.size() && bytes[at] == 0xff) type += bytes[at++];
        if (at >= bytes.size()) return false;
        // Bytes of FF each add 255 and the first other byte ends the number: FF 05 is 260. The
        // length is coded the same way.
        type += bytes[at++];
        while (at < bytes.size() && bytes[at] == 0xff) length += bytes[at++];
        if (at >= bytes.size()) return false;
        length += bytes[at++];
        // Compared with what is left, not by adding to the position. The reader below then covers
        // this message alone and cannot run into the next.
        if (length > bytes.size() - at) return false;
        BitReader r(bytes.data() + at, length);
        if (onMessage(type, r)) return true;
        at += length;
    }
    return false;
}

}  // namespace

// Needs the active SPS, since the payload does not state its own layout; without one, or if it
// says no picture structure is sent, the result is -1.
int picStructOfSei(const uint8_t *nal, size_t size, const Sps *active) {
    if (!active || !active->picStructPresent) return -1;
    int picStruct = -1;
    forEachSeiMessage(nal, size, [&](size_t type, BitReader &r) {
        if (type != 1) return false;
        const Hrd &hrd = active->nalHrd.present ? active->nalHrd : active->vclHrd;
        // The two delays come first only when an HRD is described, and their widths come from it.
        // Reading them otherwise would take the structure from the wrong bits.
        if (active->nalHrd.present || active->vclHrd.present) {
            r.u(hrd.cpbRemovalDelayLength);
            r.u(hrd.dpbOutputDelayLength);
        }
        const int v = (int)r.u(4);
        // Structures 0 to 8 are defined; larger values and a truncated payload give -1. The search
        // ends at the first timing message either way.
        picStruct = r.failed() || v > 8 ? -1 : v;
        return true;
    });
    return picStruct;
}

// The SPS may be null here: the count is then limited by the widest frame number, 16 bits. With a
// 4-bit frame number in the SPS, 15 is accepted and 16 gives -1.
int recoveryFrameCntOfSei(const uint8_t *nal, size_t size, const Sps *active) {
    int count = -1;
    forEachSeiMessage(nal, size, [&](size_t type, BitReader &r) {
        if (type != 6) return false;
        const uint32_t v = r.ue();
        // Less than the frame numbers there are.
        const uint32_t frameNums = active ? (uint32_t)active->maxFrameNum() : 1u << 16;
        count = r.failed() || v >= frameNums ? -1 : (int)v;
        return true;
    });
    return count;
}

}  // namespace h264
}  // namespace sg
