// HEVC syntax (see syntax.h).
#include "hevc/syntax.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "hevc/record.h"

namespace sg {
namespace hevc {

namespace {

// Default scaling lists of 8x8 and larger blocks, in coded order: intra
// (matrices 0-2) and inter (3-5).
const uint8_t kDefaultIntra[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18,
                                   17, 18, 18, 17, 18, 21, 19, 20, 21, 20, 19, 21, 24, 22, 22, 24,
                                   24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29, 31, 35, 35, 31,
                                   29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
const uint8_t kDefaultInter[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18,
                                   18, 18, 18, 18, 18, 20, 20, 20, 20, 20, 20, 20, 24, 24, 24, 24,
                                   24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28, 28, 28, 28, 28,
                                   28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};

// Bits consumed so far, counted from the start of the data: with 10 bytes and 60 bits left, the
// position is 20. The slice parser uses it to note where parts of the header begin and end.
size_t position(const BitReader &r, size_t size) { return size * 8 - r.bitsLeft(); }

// Gives the least n with 2^n >= v, which is the width of a field that tells v values apart: 1
// gives 0 bits, 5 gives 3, 8 gives 3. A v above 2^31 would push the shift to the width of the
// type, so callers keep it small.
int ceilLog2(unsigned v) {
    int n = 0;
    while ((1u << n) < v) ++n;
    return n;
}

// The 4x4 lists are flat 16 and have no separate DC value. The larger sizes share one 64-entry
// table per prediction kind, with a DC of 16.
void defaultList(ScalingLists &s, int sizeId, int matrixId) {
    if (sizeId == 0) {
        std::memset(s.list[0][matrixId], 16, 16);
        return;
    }
    std::memcpy(s.list[sizeId][matrixId], matrixId < 3 ? kDefaultIntra : kDefaultInter, 64);
    s.dc[sizeId][matrixId] = 16;
}

// Fills the lists in coded order, so that a list can be copied from one of the same size read
// before it. On false the lists may be partly overwritten; both callers then drop the whole
// parameter set.
bool parseScalingLists(BitReader &r, ScalingLists *s) {
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        // Number of coded entries: 16 for 4x4 and 64 for 8x8. The larger sizes would give 256 and
        // 1024 but are coded as 64 entries too, plus a DC value.
        const int coefNum = std::min(64, 1 << (4 + (sizeId << 1)));
        // At 32x32 only matrices 0 and 3 are coded, hence the step of 3.
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (!r.flag()) {  // scaling_list_pred_mode_flag
                const uint32_t delta = r.ue();
                // The code counts coded matrices backwards. At 32x32 matrix 3 is the second coded
                // one, so 3 / 3 = 1 is the furthest it can reach; a larger value would index
                // before the first list.
                if (delta > (uint32_t)(sizeId == 3 ? matrixId / 3 : matrixId)) return false;
                if (delta == 0) {
                    defaultList(*s, sizeId, matrixId);
                } else {
                    // For example, 32x32 matrix 3 with a delta of 1 refers to matrix 3 - 1 * 3 =
                    // 0.
                    const int ref = matrixId - (int)delta * (sizeId == 3 ? 3 : 1);
                    std::memcpy(s->list[sizeId][matrixId], s->list[sizeId][ref], 64);
                    s->dc[sizeId][matrixId] = s->dc[sizeId][ref];
                }
            } else {
                // Entries are coded as differences from the one before. The first is predicted
                // from 8, or from the DC value when the size has one.
                int next = 8;
                if (sizeId > 1) {
                    const int dc = r.se();
                    // Keeps the DC value, which is this code plus 8, within 1 to 255.
                    if (dc < -7 || dc > 247) return false;
                    next = dc + 8;
                    s->dc[sizeId][matrixId] = (uint8_t)next;
                }
                for (int i = 0; i < coefNum; ++i) {
                    const int delta = r.se();
                    if (delta < -128 || delta > 127) return false;
                    // Values wrap modulo 256. Adding 256 first keeps the dividend from going
                    // negative: 8 with a delta of -10 gives 254.
                    next = (next + delta + 256) % 256;
                    s->list[sizeId][matrixId][i] = (uint8_t)next;
                }
            }
        }
    }
    // The 32x32 chroma matrices (4:4:4 only) follow the 16x16 ones.
    for (int m : {1, 2, 4, 5}) {
        // Runs after all coded lists are in, so it copies the final 16x16 lists and replaces
        // whatever defaults stood in these slots.
        std::memcpy(s->list[3][m], s->list[2][m], 64);
        s->dc[3][m] = s->dc[2][m];
    }
    return !r.failed();
}

// Keeps the general profile, tier and level and reads past the rest. Every field has to be
// consumed at its exact width, because the SPS fields that follow have no marker to find them by.
bool parsePtl(BitReader &r, int maxSubLayersMinus1, ProfileTierLevel *p) {
    p->profileSpace = (int)r.u(2);
    p->tier = (int)r.u(1);
    p->profileIdc = (int)r.u(5);
    p->compatibility = r.u(32);
    r.u(4);   // progressive, interlaced, non-packed, frame-only
    r.u(32);  // constraint flags (43 bits) and the inbld flag
    r.u(12);
    p->levelIdc = (int)r.u(8);
    // The presence flags of all sub-layers come before the data of any of them, so they are stored
    // for the second loop.
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.flag();
        levelPresent[i] = r.flag();
    }
    // When there are sub-layers, the flag pairs are padded to eight: with 2 sub-layers, 2 real
    // pairs and 6 reserved ones make 16 bits.
    if (maxSubLayersMinus1 > 0)
        for (int i = maxSubLayersMinus1; i < 8; ++i) r.u(2);
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        // A sub-layer's profile part is 88 bits, read as 32 + 32 + 24; its level is a further 8.
        if (profilePresent[i]) {
            r.u(32);
            r.u(32);
            r.u(24);
        }
        if (levelPresent[i]) r.u(8);
    }
    return !r.failed();
}

// Reads past one set of buffer parameters, keeping nothing. The subPic flag decides how many codes
// each entry has, so it must be the one read in the common part of the same structure.
void parseSubLayerHrd(BitReader &r, int cpbCount, bool subPic) {
    for (int i = 0; i < cpbCount && !r.failed(); ++i) {
        r.ue();
        r.ue();
        if (subPic) {
            r.ue();
            r.ue();
        }
        r.flag();
    }
}

// Reads past the buffering parameters only to reach what follows them in the VUI. Without the
// common part, nal and vcl stay false and no sub-layer tables are expected.
bool parseHrd(BitReader &r, bool common, int maxSubLayersMinus1) {
    bool nal = false, vcl = false, subPic = false;
    if (common) {
        nal = r.flag();
        vcl = r.flag();
        if (nal || vcl) {
            subPic = r.flag();
            if (subPic) {
                r.u(8);
                r.u(5);
                r.u(1);
                r.u(5);
            }
            r.u(4);
            r.u(4);
            if (subPic) r.u(4);
            r.u(5);
            r.u(5);
            r.u(5);
        }
    }
    for (int i = 0; i <= maxSubLayersMinus1 && !r.failed(); ++i) {
        // When the general fixed-rate flag is set, the second flag is not coded and counts as set.
        // The second one decides whether a duration code or the low-delay flag comes next.
        const bool general = r.flag();
        bool withinCvs = true;
        if (!general) withinCvs = r.flag();
        bool lowDelay = false;
        if (withinCvs)
            r.ue();
        else
            lowDelay = r.flag();
        uint32_t cpbCount = 1;
        // The buffer count is coded only without low delay; otherwise it stays at 1.
        if (!lowDelay) cpbCount = r.ue() + 1;
        if (cpbCount > 32) return false;
        // The NAL table precedes the VCL table, and both have cpbCount entries.
        if (nal) parseSubLayerHrd(r, (int)cpbCount, subPic);
        if (vcl) parseSubLayerHrd(r, (int)cpbCount, subPic);
    }
    return !r.failed();
}

// Stores the aspect ratio, the colour description and the timing in the SPS and reads past the
// rest. It needs maxSubLayersMinus1 already set, as the HRD loop runs over the sub-layers.
bool parseVui(BitReader &r, Sps *s) {
    if (r.flag()) {
        // Sample aspect ratios by index, width then height. An index of 255 means that both
        // numbers are coded explicitly; 17 to 254 leave the stored width and height as they were.
        static const int kSar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                        {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                        {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
        s->aspectIdc = (int)r.u(8);
        if (s->aspectIdc == 255) {
            s->sarWidth = (int)r.u(16);
            s->sarHeight = (int)r.u(16);
        } else if (s->aspectIdc < 17) {
            s->sarWidth = kSar[s->aspectIdc][0];
            s->sarHeight = kSar[s->aspectIdc][1];
        }
    }
    if (r.flag()) r.flag();  // overscan
    s->videoSignal = r.flag();
    if (s->videoSignal) {
        s->videoFormat = (int)r.u(3);
        s->fullRange = r.flag();
        s->colourDescription = r.flag();
        if (s->colourDescription) {
            s->colourPrimaries = (int)r.u(8);
            s->transfer = (int)r.u(8);
            s->matrix = (int)r.u(8);
        }
    }
    if (r.flag()) {  // chroma location
        r.ue();
        r.ue();
    }
    r.flag();  // neutral_chroma_indication_flag
    r.flag();  // field_seq_flag
    r.flag();  // frame_field_info_present_flag
    if (r.flag()) {  // default display window
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    s->timing = r.flag();
    if (s->timing) {
        s->numUnitsInTick = r.u(32);
        s->timeScale = r.u(32);
        if (r.flag()) r.ue();  // poc_proportional_to_timing_flag
        // HRD parameters can only occur inside the timing part, so their flag is read here and not
        // when timing is absent.
        if (r.flag() && !parseHrd(r, true, s->maxSubLayersMinus1)) return false;
    }
    // None of these values is kept, but the SPS extension flags come right after the VUI and would
    // be misread if one were left out.
    if (r.flag()) {  // bitstream restriction
        r.flag();
        r.flag();
        r.flag();
        r.ue();
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    return !r.failed();
}

// st_ref_pic_set(idx) with the sets before it (a slice header's own set has
// idx == sets.size()).
bool parseStRps(BitReader &r, int idx, const std::vector<StRps> &sets, bool inSlice, StRps *out,
                int *numDeltaPocsOfRef) {
    *out = StRps();
    // Stays 0 for a set coded explicitly; a predicted one reports the number of deltas in the set
    // it refers to.
    if (numDeltaPocsOfRef) *numDeltaPocsOfRef = 0;
    // The first set has nothing to be predicted from and carries no flag; the short circuit keeps
    // a bit from being read for it.
    const bool predicted = idx != 0 && r.flag();
    if (predicted) {
        uint32_t deltaIdxMinus1 = 0;
        // Within an SPS the reference is the set just before. Only a slice header codes how far
        // back to go: with idx 4 and a code of 1 it is sets[2].
        if (inSlice) deltaIdxMinus1 = r.ue();
        if (deltaIdxMinus1 >= (uint32_t)idx) return false;  // a set before this one
        const StRps &ref = sets[idx - (deltaIdxMinus1 + 1)];
        const int sign = (int)r.u(1);
        const uint32_t absMinus1 = r.ue();
        if (absMinus1 > 32767) return false;
        // Turns sign and magnitude into the shift applied to the reference set: sign 1 with a code
        // of 2 gives -3.
        const int deltaRps = (1 - 2 * sign) * (int)(absMinus1 + 1);
        const int n = ref.numDelta();
        if (numDeltaPocsOfRef) *numDeltaPocsOfRef = n;
        bool used[33], useDelta[33];
        // One pass more than the reference has deltas: the last pair of flags is for the reference
        // set's own picture, which lies at distance deltaRps.
        for (int j = 0; j <= n; ++j) {
            used[j] = r.flag();
            // A picture used by the current one is necessarily kept, so the second flag is coded
            // only when the first is clear.
            useDelta[j] = used[j] ? true : r.flag();
        }
        // Sets built by recordSps carry a count but no distances. The count is enough to read the
        // right number of flags, so the position after the set is still correct.
        if (!ref.known) {  // read past, its deltas unknown
            out->known = false;
            return !r.failed();
        }
        int i = 0;
        // Negative distances must come out nearest first. Shifted positives are walked from the
        // far end, then comes the reference picture itself, then the shifted negatives. With
        // distances -1, +1, +2 and a shift of -3 this gives -1, -2, -3, -4.
        for (int j = ref.numPositive - 1; j >= 0; --j) {
            const int d = ref.deltaPoc[ref.numNegative + j] + deltaRps;
            if (d < 0 && useDelta[ref.numNegative + j]) {
                out->deltaPoc[i] = d;
                out->used[i++] = used[ref.numNegative + j];
            }
        }
        if (deltaRps < 0 && useDelta[n]) {
            out->deltaPoc[i] = deltaRps;
            out->used[i++] = used[n];
        }
        for (int j = 0; j < ref.numNegative; ++j) {
            const int d = ref.deltaPoc[j] + deltaRps;
            if (d < 0 && useDelta[j]) {
                if (i >= 16) return false;
                out->deltaPoc[i] = d;
                out->used[i++] = used[j];
            }
        }
        out->numNegative = i;
        int pos[32];
        bool posUsed[32];
        int k = 0;
        // Mirror image of the walk above, giving the positive distances in rising order. With
        // distances -1, -3, +1 and a shift of 4 it yields 1, 3, 4, 5. They are gathered apart
        // because they are stored after the negatives.
        for (int j = ref.numNegative - 1; j >= 0; --j) {
            const int d = ref.deltaPoc[j] + deltaRps;
            if (d > 0 && useDelta[j]) {
                pos[k] = d;
                posUsed[k++] = used[j];
            }
        }
        if (deltaRps > 0 && useDelta[n]) {
            pos[k] = deltaRps;
            posUsed[k++] = used[n];
        }
        for (int j = 0; j < ref.numPositive; ++j) {
            const int d = ref.deltaPoc[ref.numNegative + j] + deltaRps;
            if (d > 0 && useDelta[ref.numNegative + j]) {
                if (k >= 16) return false;
                pos[k] = d;
                posUsed[k++] = used[ref.numNegative + j];
            }
        }
        // Negatives and positives share one array, so the limit of 16 applies to their sum.
        if (i + k > 16) return false;
        out->numPositive = k;
        for (int j = 0; j < k; ++j) {
            out->deltaPoc[i + j] = pos[j];
            out->used[i + j] = posUsed[j];
        }
    } else {
        // Declarators in one declaration are evaluated left to right, so the negative count is
        // read first. The same holds for the other paired reads here; as arguments of one call
        // their order would not be fixed.
        const uint32_t neg = r.ue(), posCount = r.ue();
        // Each count is tested alone before the sum, which could wrap for two large codes.
        if (neg > 16 || posCount > 16 || neg + posCount > 16) return false;
        out->numNegative = (int)neg;
        out->numPositive = (int)posCount;
        int poc = 0;
        for (uint32_t i = 0; i < neg; ++i) {
            const uint32_t d = r.ue();
            if (d > 32767) return false;
            // Each code is the gap to the previous picture less one, so distances are strictly
            // falling and none is zero: codes 0 and 1 give -1 and -3.
            poc -= (int)d + 1;
            out->deltaPoc[i] = poc;
            out->used[i] = r.flag();
        }
        // The positive side counts from the current picture again, not from the last negative
        // distance.
        poc = 0;
        for (uint32_t i = 0; i < posCount; ++i) {
            const uint32_t d = r.ue();
            if (d > 32767) return false;
            poc += (int)d + 1;
            out->deltaPoc[neg + i] = poc;
            out->used[neg + i] = r.flag();
        }
    }
    return !r.failed();
}

}  // namespace

void ScalingLists::setDefault() {
    for (int sizeId = 0; sizeId < 4; ++sizeId)
        for (int m = 0; m < 6; ++m) defaultList(*this, sizeId, m);
}

// Takes a NAL unit with its two header bytes, which are left out of the result, and drops each 3
// that follows two zeros: 00 00 03 01 becomes 00 00 01. The indices put in removed count from the
// start of the NAL unit, header included, so positions in the result can be mapped back to it.
std::vector<uint8_t> rbsp(const uint8_t *nal, size_t size, std::vector<size_t> *removed) {
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 2; i < size; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            if (removed) removed->push_back(i);
            // The count starts afresh after a dropped byte, so in 00 00 03 00 00 03 both 3s go.
            zeros = 0;
            continue;
        }
        out.push_back(nal[i]);
        zeros = nal[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Inverse of the removal in rbsp(): puts a 3 before a byte of 0 to 3 that follows two zeros, so 00
// 00 01 becomes 00 00 03 01. It adds no NAL header or start code.
std::vector<uint8_t> escape(const std::vector<uint8_t> &rbsp) {
    std::vector<uint8_t> out;
    // An estimate only; data with many zeros makes the vector grow further.
    out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            // The inserted byte breaks the run of zeros, so counting begins again with the byte
            // pushed next.
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Writes the low bits of v, highest first. A new zero byte is opened whenever the count is a
// multiple of 8, so only ones need to be set. Zero bits write nothing, which ue(0) relies on.
void BitWriter::u(int bits, uint32_t v) {
    for (int i = bits - 1; i >= 0; --i) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if ((v >> i) & 1u) bytes_.back() |= (uint8_t)(0x80u >> (count_ % 8));
        ++count_;
    }
}

// Exp-Golomb code: as many zeros as v + 1 has bits after its leading one, then v + 1 itself. For v
// = 4 that is 5, or 101, after two zeros: 00101. The sum is formed in 64 bits so that the largest
// v does not wrap.
void BitWriter::ue(uint32_t v) {
    const uint64_t x = (uint64_t)v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    // Written bit by bit because x can need 33 bits, one more than a single u() value holds.
    for (int i = len; i >= 0; --i) u(1, (uint32_t)((x >> i) & 1u));
}

// Maps signed values to codes in the order 0, 1, -1, 2, -2: 1 becomes 1, -1 becomes 2, 2 becomes
// 3. The doubling is done in 64 bits, as it could overflow an int.
void BitWriter::se(int v) { ue(v > 0 ? (uint32_t)(2 * (int64_t)v - 1) : (uint32_t)(-2 * (int64_t)v)); }

// Writes a one and then zeros up to the byte boundary. On an already aligned writer this adds a
// whole byte of 0x80.
void BitWriter::trailing() {
    u(1, 1);
    while (count_ % 8) u(1, 0);
}

// Appends the bits from position from up to, but not including, to. Neither end nor the writer
// need be byte aligned; data must hold at least to bits.
void BitWriter::copy(const uint8_t *data, size_t from, size_t to) {
    for (size_t p = from; p < to; ++p) u(1, (data[p >> 3] >> (7 - (p & 7))) & 1u);
}

// Reads only as far as the sub-layer count; the rest of the VPS is left unread.
bool parseVps(const uint8_t *data, size_t size, Vps *out) {
    BitReader r(data, size);
    Vps v;
    v.id = (int)r.u(4);
    r.u(2);
    r.u(6);
    v.maxSubLayersMinus1 = (int)r.u(3);
    // Three bits can hold 7, but at most 7 sub-layers, so a value of 6, are allowed.
    if (r.failed() || v.maxSubLayersMinus1 > 6) return false;
    *out = v;
    return true;
}

// Expects the payload as rbsp() returns it, without header or inserted bytes. The set is built in
// a local and copied to out at the very end, so a false return leaves out as it was. Values are
// checked as they are read, because later ones are sized or bounded by them.
bool parseSps(const uint8_t *data, size_t size, Sps *out) {
    BitReader r(data, size);
    Sps s;
    s.vpsId = (int)r.u(4);
    s.maxSubLayersMinus1 = (int)r.u(3);
    // Checked before anything else uses it: it bounds the loops and the indices of the per-layer
    // arrays.
    if (s.maxSubLayersMinus1 > 6) return false;
    r.u(1);
    if (!parsePtl(r, s.maxSubLayersMinus1, &s.ptl)) return false;
    const uint32_t id = r.ue();
    if (id > 15) return false;
    s.id = (int)id;
    const uint32_t chroma = r.ue();
    if (chroma > 3) return false;
    s.chromaFormatIdc = (int)chroma;
    if (chroma == 3) s.separateColourPlane = r.flag();
    const uint32_t w = r.ue(), h = r.ue();
    if (w == 0 || h == 0 || w > 16888 || h > 16888) return false;
    s.width = (int)w;
    s.height = (int)h;
    s.conformanceWindow = r.flag();
    if (s.conformanceWindow) {
        const uint32_t l = r.ue(), rt = r.ue(), t = r.ue(), b = r.ue();
        // In chroma units; in 64 bits, as two codes of 32 bits may wrap.
        const uint64_t subWidth = chroma == 1 || chroma == 2 ? 2 : 1, subHeight = chroma == 1 ? 2 : 1;
        // At least one luma column and row must be left. In 4:2:0 a bottom offset of 4 takes 8
        // lines, so a coded height of 1088 shows 1080.
        if (((uint64_t)l + rt) * subWidth >= w || ((uint64_t)t + b) * subHeight >= h) return false;
        s.confLeft = (int)l;
        s.confRight = (int)rt;
        s.confTop = (int)t;
        s.confBottom = (int)b;
    }
    const uint32_t bdl = r.ue(), bdc = r.ue();
    if (bdl > 8 || bdc > 8) return false;
    s.bitDepthLuma = (int)bdl + 8;
    s.bitDepthChroma = (int)bdc + 8;
    const uint32_t lsb = r.ue();
    // Allows 4 to 16 bits for the low part of the picture order count, which slice headers and
    // long-term entries read at this width.
    if (lsb > 12) return false;
    s.log2MaxPocLsb = (int)lsb + 4;
    const bool orderingInfo = r.flag();
    // Without per-layer information only the highest sub-layer is coded, and the loop runs once.
    for (int i = orderingInfo ? 0 : s.maxSubLayersMinus1; i <= s.maxSubLayersMinus1; ++i) {
        const uint32_t dpb = r.ue(), reorder = r.ue(), latency = r.ue();
        if (dpb > 15 || reorder > dpb) return false;
        // A higher sub-layer holds no fewer pictures than the one below.
        if (orderingInfo && i > 0 &&
            ((int)dpb < s.maxDecPicBufferingMinus1[i - 1] || (int)reorder < s.maxNumReorder[i - 1]))
            return false;
        s.maxDecPicBufferingMinus1[i] = (int)dpb;
        s.maxNumReorder[i] = (int)reorder;
        // Capped at 2^30 so that the 32-bit code fits an int.
        s.maxLatencyIncreasePlus1[i] = (int)std::min<uint32_t>(latency, 1u << 30);
    }
    if (!orderingInfo)
        for (int i = 0; i < s.maxSubLayersMinus1; ++i) {
            // The lower sub-layers take the values of the highest, so the arrays are filled up to
            // maxSubLayersMinus1 either way.
            s.maxDecPicBufferingMinus1[i] = s.maxDecPicBufferingMinus1[s.maxSubLayersMinus1];
            s.maxNumReorder[i] = s.maxNumReorder[s.maxSubLayersMinus1];
            s.maxLatencyIncreasePlus1[i] = s.maxLatencyIncreasePlus1[s.maxSubLayersMinus1];
        }
    // Each code alone first: a sum of two codes of 32 bits wraps.
    const uint32_t minCb = r.ue(), diffCb = r.ue(), minTb = r.ue(), diffTb = r.ue();
    if (minCb > 3 || diffCb > 3 || minTb > 3 || diffTb > 3) return false;
    // Codes 0, 3, 0, 3 give coding blocks of 8 to 64 and transform blocks of 4 to 32.
    const uint32_t log2Ctb = minCb + 3 + diffCb, log2MinTb = minTb + 2, log2MaxTb = log2MinTb + diffTb;
    // Transform blocks smaller than the least coding block, and no larger
    // than the coding tree block or 32.
    if (log2Ctb > 6 || log2MinTb >= minCb + 3 || log2MaxTb > std::min<uint32_t>(log2Ctb, 5)) return false;
    s.log2MinCb = (int)minCb + 3;
    s.log2DiffMaxMinCb = (int)diffCb;
    s.log2MinTb = (int)minTb + 2;
    s.log2DiffMaxMinTb = (int)diffTb;
    // The coded size must be a whole number of least coding blocks. With blocks of 16 a height of
    // 1080 is refused and 1088 taken; the conformance window then trims it.
    if ((s.width & ((1 << s.log2MinCb) - 1)) || (s.height & ((1 << s.log2MinCb) - 1))) return false;
    const uint32_t depthInter = r.ue(), depthIntra = r.ue();
    // A transform tree cannot be split more often than there are halvings between the coding tree
    // block and the least transform block.
    if (depthInter > log2Ctb - log2MinTb || depthIntra > log2Ctb - log2MinTb) return false;
    s.maxTransformHierarchyDepthInter = (int)depthInter;
    s.maxTransformHierarchyDepthIntra = (int)depthIntra;
    s.scalingListEnabled = r.flag();
    if (s.scalingListEnabled) {
        // The defaults apply when lists are enabled but no data is sent, so they are set before
        // the flag for the data is read.
        s.scaling.setDefault();
        s.scalingListDataPresent = r.flag();
        if (s.scalingListDataPresent && !parseScalingLists(r, &s.scaling)) return false;
    }
    s.amp = r.flag();
    s.sao = r.flag();
    s.pcm = r.flag();
    if (s.pcm) {
        s.pcmBitDepthLumaMinus1 = (int)r.u(4);
        s.pcmBitDepthChromaMinus1 = (int)r.u(4);
        const uint32_t minPcm = r.ue(), diffPcm = r.ue();
        // PCM blocks of 8 to 32 within the coding blocks, samples no deeper than the picture's.
        if (minPcm > 2 || diffPcm > 2 || minPcm + 3 < std::min<uint32_t>(minCb + 3, 5) ||
            minPcm + 3 + diffPcm > std::min<uint32_t>(log2Ctb, 5) || s.pcmBitDepthLumaMinus1 + 1 > s.bitDepthLuma ||
            s.pcmBitDepthChromaMinus1 + 1 > s.bitDepthChroma)
            return false;
        s.log2MinPcmCbMinus3 = (int)minPcm;
        s.log2DiffMaxMinPcmCb = (int)diffPcm;
        s.pcmLoopFilterDisabled = r.flag();
    }
    const uint32_t sets = r.ue();
    if (sets > 64) return false;
    for (uint32_t i = 0; i < sets; ++i) {
        // Set i is parsed when exactly i sets are stored, which parseStRps relies on to find the
        // one before it.
        StRps set;
        if (!parseStRps(r, (int)i, s.stRps, false, &set, nullptr)) return false;
        s.stRps.push_back(set);
    }
    s.longTermRefsPresent = r.flag();
    if (s.longTermRefsPresent) {
        const uint32_t n = r.ue();
        if (n > 32) return false;
        s.numLongTermRefPicsSps = (int)n;
        for (uint32_t i = 0; i < n; ++i) {
            // The width comes from log2MaxPocLsb, so this has to stay after that field.
            s.ltRefPicPocLsbSps[i] = (int)r.u(s.log2MaxPocLsb);
            s.usedByCurrPicLtSps[i] = r.flag();
        }
    }
    s.temporalMvp = r.flag();
    s.strongIntraSmoothing = r.flag();
    s.vui = r.flag();
    if (s.vui && !parseVui(r, &s)) return false;
    if (r.flag()) {  // sps_extension_present_flag
        s.rangeExtension = r.flag();
        // Only the range extension is parsed. It comes first among the extensions, so whatever
        // follows it can be left unread.
        r.u(7);  // multilayer, 3D, SCC, 4 bits
        if (s.rangeExtension) {
            s.transformSkipRotation = r.flag();
            s.transformSkipContext = r.flag();
            s.implicitRdpcm = r.flag();
            s.explicitRdpcm = r.flag();
            s.extendedPrecision = r.flag();
            s.intraSmoothingDisabled = r.flag();
            s.highPrecisionOffsets = r.flag();
            s.persistentRice = r.flag();
            s.cabacBypassAlignment = r.flag();
        }
    }
    // Running out of data is caught here at the latest, before out is touched.
    if (r.failed()) return false;
    *out = s;
    return true;
}

// The SPS table is indexed by SPS id and may be null or have null entries. Without the SPS the PPS
// is still parsed, but tile counts are not checked against the picture and uniform tile sizes are
// not filled in. As in parseSps, out is written only on success.
bool parsePps(const uint8_t *data, size_t size, const Sps *const *spsById, Pps *out) {
    BitReader r(data, size);
    Pps p;
    const uint32_t id = r.ue(), spsId = r.ue();
    // Also guards the lookup below, which uses spsId as an index.
    if (id > 63 || spsId > 15) return false;
    p.id = (int)id;
    p.spsId = (int)spsId;
    const Sps *sps = spsById ? spsById[spsId] : nullptr;
    p.dependentSliceSegments = r.flag();
    p.outputFlagPresent = r.flag();
    p.numExtraSliceHeaderBits = (int)r.u(3);
    p.signDataHiding = r.flag();
    p.cabacInitPresent = r.flag();
    const uint32_t l0 = r.ue(), l1 = r.ue();
    if (l0 > 14 || l1 > 14) return false;
    p.numRefIdxL0DefaultMinus1 = (int)l0;
    p.numRefIdxL1DefaultMinus1 = (int)l1;
    p.initQpMinus26 = r.se();
    // The lower bound has 48 below the 8-bit range: each extra bit of depth extends the QP range
    // by 6, and parseSps allows up to 8 extra bits.
    if (p.initQpMinus26 < -26 - 48 || p.initQpMinus26 > 25) return false;
    p.constrainedIntraPred = r.flag();
    p.transformSkip = r.flag();
    p.cuQpDelta = r.flag();
    if (p.cuQpDelta) {
        const uint32_t d = r.ue();
        if (d > 3) return false;
        p.diffCuQpDeltaDepth = (int)d;
    }
    p.cbQpOffset = r.se();
    p.crQpOffset = r.se();
    if (p.cbQpOffset < -12 || p.cbQpOffset > 12 || p.crQpOffset < -12 || p.crQpOffset > 12) return false;
    p.sliceChromaQpOffsetsPresent = r.flag();
    p.weightedPred = r.flag();
    p.weightedBipred = r.flag();
    p.transquantBypass = r.flag();
    p.tiles = r.flag();
    p.entropyCodingSync = r.flag();
    if (p.tiles) {
        const uint32_t cols = r.ue(), rows = r.ue();
        if (cols > 19 || rows > 21) return false;
        p.numTileColumnsMinus1 = (int)cols;
        p.numTileRowsMinus1 = (int)rows;
        p.uniformSpacing = r.flag();
        if (!p.uniformSpacing) {
            // The last column and row have no code, as they take what remains. Sizes are capped so
            // that the 32-bit codes fit an int.
            for (uint32_t i = 0; i < cols; ++i) p.columnWidthMinus1[i] = (int)std::min<uint32_t>(r.ue(), 65535);
            for (uint32_t i = 0; i < rows; ++i) p.rowHeightMinus1[i] = (int)std::min<uint32_t>(r.ue(), 65535);
        }
        p.loopFilterAcrossTiles = r.flag();
    }
    p.loopFilterAcrossSlices = r.flag();
    p.deblockingControlPresent = r.flag();
    if (p.deblockingControlPresent) {
        p.deblockingOverrideEnabled = r.flag();
        p.deblockingDisabled = r.flag();
        // The offsets are coded only when deblocking is on; otherwise they keep their defaults.
        if (!p.deblockingDisabled) {
            p.betaOffsetDiv2 = r.se();
            p.tcOffsetDiv2 = r.se();
            if (p.betaOffsetDiv2 < -6 || p.betaOffsetDiv2 > 6 || p.tcOffsetDiv2 < -6 || p.tcOffsetDiv2 > 6)
                return false;
        }
    }
    p.scalingListDataPresent = r.flag();
    if (p.scalingListDataPresent) {
        // Lists given here start from the defaults, not from those of the SPS.
        p.scaling.setDefault();
        if (!parseScalingLists(r, &p.scaling)) return false;
    }
    p.listsModificationPresent = r.flag();
    const uint32_t merge = r.ue();
    if (merge > 4) return false;
    p.log2ParallelMergeLevelMinus2 = (int)merge;
    p.sliceHeaderExtensionPresent = r.flag();
    if (r.flag()) {  // pps_extension_present_flag
        p.rangeExtension = r.flag();
        r.u(7);
        if (p.rangeExtension) {
            // This size is coded only when transform skip is on, so the test depends on the flag
            // read much earlier.
            if (p.transformSkip) {
                const uint32_t ts = r.ue();
                if (ts > 3) return false;
                p.log2MaxTransformSkipBlockSizeMinus2 = (int)ts;
            }
            p.crossComponentPrediction = r.flag();
            p.chromaQpOffsetListEnabled = r.flag();
            if (p.chromaQpOffsetListEnabled) {
                const uint32_t depth = r.ue(), len = r.ue();
                // The length is coded less one, so the list has one to six pairs of offsets.
                if (depth > 3 || len > 5) return false;
                p.diffCuChromaQpOffsetDepth = (int)depth;
                p.chromaQpOffsetListLenMinus1 = (int)len;
                for (uint32_t i = 0; i <= len; ++i) {
                    p.cbQpOffsetList[i] = r.se();
                    p.crQpOffsetList[i] = r.se();
                    if (p.cbQpOffsetList[i] < -12 || p.cbQpOffsetList[i] > 12 || p.crQpOffsetList[i] < -12 ||
                        p.crQpOffsetList[i] > 12)
                        return false;
                }
            }
            const uint32_t sl = r.ue(), sc = r.ue();
            if (sl > 6 || sc > 6) return false;
            p.log2SaoOffsetScaleLuma = (int)sl;
            p.log2SaoOffsetScaleChroma = (int)sc;
        }
    }
    if (r.failed()) return false;
    // Tile sizes of uniform spacing, as the standard derives them.
    if (p.tiles && sps) {
        const int wc = sps->widthInCtbs(), hc = sps->heightInCtbs();
        // Each tile needs at least one coding tree block in both directions.
        if (p.numTileColumnsMinus1 >= wc || p.numTileRowsMinus1 >= hc) return false;
        if (p.uniformSpacing) {
            // 22 rows are allowed but 21 heights kept, as for explicit sizes:
            // the last row is what the others leave.
            const int cols = p.numTileColumnsMinus1 + 1, rows = p.numTileRowsMinus1 + 1;
            const int keptCols = std::min(cols, (int)std::size(p.columnWidthMinus1));
            const int keptRows = std::min(rows, (int)std::size(p.rowHeightMinus1));
            // Each width is the difference between two rounded-down boundaries, so the widths add
            // up exactly. For 10 blocks in 3 columns the boundaries are 3, 6 and 10, the widths 3,
            // 3 and 4, and the stored values 2, 2 and 3.
            for (int i = 0; i < keptCols; ++i) p.columnWidthMinus1[i] = ((i + 1) * wc) / cols - (i * wc) / cols - 1;
            for (int i = 0; i < keptRows; ++i) p.rowHeightMinus1[i] = ((i + 1) * hc) / rows - (i * hc) / rows - 1;
        }
    }
    *out = p;
    return true;
}

// Reads just enough of a slice header to learn its PPS id, since parseSliceHeader needs the PPS
// and its SPS beforehand. Returns -1 for data that ends early or an id out of range.
int slicePpsId(const uint8_t *data, size_t size, int nalType) {
    BitReader r(data, size);
    r.flag();
    // IRAP pictures have one more flag before the id; missing it would shift the code by a bit.
    if (isIrap(nalType)) r.flag();
    const uint32_t id = r.ue();
    return r.failed() || id > 63 ? -1 : (int)id;
}

// A negative skipOwnRpsBits has the slice's own short-term set parsed; otherwise that many bits
// are stepped over and the set stays empty. A negative numPicTotalCurr has the used references
// counted here; otherwise the given number stands. The two go together when the sets are not
// known, because skipped sets add nothing to the count. On false, out is unchanged.
bool parseSliceHeader(const uint8_t *data, size_t size, int nalType, int temporalId, const Sps &sps, const Pps &pps,
                      SliceHeader *out, int skipOwnRpsBits, int numPicTotalCurr) {
    BitReader r(data, size);
    SliceHeader h;
    h.nalType = nalType;
    h.temporalId = temporalId;
    h.firstSliceInPic = r.flag();
    if (isIrap(nalType)) h.noOutputOfPriorPics = r.flag();
    const uint32_t ppsId = r.ue();
    if (ppsId > 63) return false;
    h.ppsId = (int)ppsId;
    const unsigned ctbs = (unsigned)(sps.widthInCtbs() * sps.heightInCtbs());
    if (!h.firstSliceInPic) {
        if (pps.dependentSliceSegments) h.dependent = r.flag();
        // The address takes just enough bits for the number of coding tree blocks: 510 blocks take
        // 9. The field can still hold larger values, hence the check after it.
        h.address = r.u(ceilLog2(ctbs));
        if (h.address >= ctbs) return false;
    }
    // A dependent segment is read only up to its address. The fields after that keep their
    // defaults, dataByte among them, and alignmentBegin holds the position where reading stopped.
    if (h.dependent) {
        h.alignmentBegin = position(r, size);
        if (r.failed()) return false;
        *out = h;
        return true;
    }
    r.u(pps.numExtraSliceHeaderBits);
    const uint32_t type = r.ue();
    if (type > 2) return false;
    h.sliceType = (int)type;
    if (pps.outputFlagPresent) h.picOutput = r.flag();
    if (sps.separateColourPlane) h.colourPlaneId = (int)r.u(2);
    // IDR pictures have no order count and no reference sets, so this whole part, including the
    // temporal motion flag, is absent and keeps its defaults.
    if (!isIdr(nalType)) {
        h.pocLsb = (int)r.u(sps.log2MaxPocLsb);
        // From here to rpsEnd lies the complete reference picture part: the SPS flag, the
        // short-term set and the long-term entries. writeRecordRps writes the same stretch,
        // beginning with the same flag.
        h.rpsBegin = position(r, size);
        h.stRpsSpsFlag = r.flag();
        const int sets = (int)sps.stRps.size();
        if (!h.stRpsSpsFlag) {
            // Taken after the flag, so stRpsBits counts the set alone, not the flag that announces
            // it.
            const size_t before = position(r, size);
            if (skipOwnRpsBits >= 0) {
                if ((size_t)skipOwnRpsBits > r.bitsLeft()) return false;
                // Skipped one bit at a time, as the count may exceed the 32 bits of a single read.
                for (int i = 0; i < skipOwnRpsBits; ++i) r.u(1);
            } else if (!parseStRps(r, sets, sps.stRps, true, &h.stRps, &h.numDeltaPocsOfRef)) {
                return false;
            }
            h.stRpsBits = (int)(position(r, size) - before);
        } else {
            // When the caller skips sets, their contents are unknown, so only the index is read
            // and no set is copied or checked.
            if (skipOwnRpsBits < 0 && sets == 0) return false;
            // With a single set the index is not coded and stays 0; 5 sets take 3 bits.
            if (sets > 1) h.stRpsIdx = (int)r.u(ceilLog2((unsigned)sets));
            if (skipOwnRpsBits < 0) {
                if (h.stRpsIdx >= sets) return false;
                h.stRps = sps.stRps[h.stRpsIdx];
            }
        }
        if (sps.longTermRefsPresent) {
            if (sps.numLongTermRefPicsSps > 0) {
                const uint32_t n = r.ue();
                if (n > (uint32_t)sps.numLongTermRefPicsSps) return false;
                h.numLtSps = (int)n;
            }
            const uint32_t pics = r.ue();
            // The count from the bitstream is tested alone first, so that the sum cannot wrap.
            if (pics > 32 || h.numLtSps + pics > 32) return false;
            int acc = 0;
            for (int i = 0; i < h.numLtSps + (int)pics; ++i) {
                LongTermEntry e;
                if (i < h.numLtSps) {
                    uint32_t idx = 0;
                    // An index is coded only when there is a choice, so a single SPS entry takes
                    // no bits.
                    if (sps.numLongTermRefPicsSps > 1) idx = r.u(ceilLog2((unsigned)sps.numLongTermRefPicsSps));
                    if ((int)idx >= sps.numLongTermRefPicsSps) return false;
                    e.pocLsb = sps.ltRefPicPocLsbSps[idx];
                    e.used = sps.usedByCurrPicLtSps[idx];
                } else {
                    e.pocLsb = (int)r.u(sps.log2MaxPocLsb);
                    e.used = r.flag();
                }
                e.msbPresent = r.flag();
                int delta = 0;
                if (e.msbPresent) {
                    const uint32_t d = r.ue();
                    // With at most 32 entries of up to 2^24 each, the running sum stays within
                    // 2^29 and fits an int.
                    if (d > (1u << 24)) return false;
                    delta = (int)d;
                }
                // Cycles are coded as differences from the entry before, and the sum restarts at
                // the first entry coded in the slice itself. With two SPS entries, deltas 1, 2, 3
                // give cycles 1, 3, 3. An entry without the high part adds nothing but passes the
                // sum on.
                acc = (i == 0 || i == h.numLtSps) ? delta : acc + delta;
                e.msbCycle = acc;
                h.lt.push_back(e);
            }
        }
        h.rpsEnd = position(r, size);
        if (sps.temporalMvp) h.temporalMvp = r.flag();
    }
    // The number of pictures the current one may refer to. It decides below whether list
    // modifications are coded and how wide their entries are, so an error here misplaces every
    // later field.
    if (numPicTotalCurr >= 0) {
        h.numPicTotalCurr = numPicTotalCurr;
    } else {
        for (int i = 0; i < h.stRps.numDelta(); ++i) h.numPicTotalCurr += h.stRps.used[i];
        for (const LongTermEntry &e : h.lt) h.numPicTotalCurr += e.used;
    }
    if (sps.sao) {
        h.saoLuma = r.flag();
        if (sps.chromaArrayType() != 0) h.saoChroma = r.flag();
    }
    // Starts from the PPS and may be replaced by the slice's own flag further down. The final
    // value decides whether the loop filter flag is present.
    bool deblockingDisabled = pps.deblockingDisabled;
    if (h.sliceType != kSliceI) {
        // The PPS defaults hold unless the slice overrides them; only B slices code a second
        // count. The limit of 14 also keeps the weight flags below within their 16 entries.
        h.numRefIdxL0Minus1 = pps.numRefIdxL0DefaultMinus1;
        h.numRefIdxL1Minus1 = pps.numRefIdxL1DefaultMinus1;
        if (r.flag()) {
            const uint32_t l0 = r.ue();
            if (l0 > 14) return false;
            h.numRefIdxL0Minus1 = (int)l0;
            if (h.sliceType == kSliceB) {
                const uint32_t l1 = r.ue();
                if (l1 > 14) return false;
                h.numRefIdxL1Minus1 = (int)l1;
            }
        }
        if (pps.listsModificationPresent && h.numPicTotalCurr > 1) {
            // Each list entry picks one of the pictures counted above: 3 pictures take 2 bits.
            const int bits = ceilLog2((unsigned)h.numPicTotalCurr);
            if (r.flag())
                for (int i = 0; i <= h.numRefIdxL0Minus1; ++i) r.u(bits);
            if (h.sliceType == kSliceB && r.flag())
                for (int i = 0; i <= h.numRefIdxL1Minus1; ++i) r.u(bits);
        }
        if (h.sliceType == kSliceB) r.flag();  // mvd_l1_zero_flag
        if (pps.cabacInitPresent) r.flag();
        if (h.temporalMvp) {
            bool fromL0 = true;
            if (h.sliceType == kSliceB) fromL0 = r.flag();
            // The index of the collocated picture is coded only if its list has more than one
            // entry.
            if ((fromL0 && h.numRefIdxL0Minus1 > 0) || (!fromL0 && h.numRefIdxL1Minus1 > 0)) r.ue();
        }
        if ((pps.weightedPred && h.sliceType == kSliceP) || (pps.weightedBipred && h.sliceType == kSliceB)) {
            const uint32_t lumaDenom = r.ue();
            if (lumaDenom > 7) return false;  // luma_log2_weight_denom
            const bool chroma = sps.chromaArrayType() != 0;
            if (chroma) {
                // The chroma denominator is coded as a difference from the luma one, so it is the
                // sum that must lie in 0 to 7.
                const int chromaDenom = (int)lumaDenom + r.se();
                if (chromaDenom < 0 || chromaDenom > 7) return false;
            }
            for (int list = 0; list < (h.sliceType == kSliceB ? 2 : 1); ++list) {
                const int n = (list ? h.numRefIdxL1Minus1 : h.numRefIdxL0Minus1) + 1;
                bool lumaFlag[16] = {}, chromaFlag[16] = {};
                // All luma flags of a list come first, then all chroma flags, then the weights, so
                // the flags are kept until the weights are read.
                for (int i = 0; i < n; ++i) lumaFlag[i] = r.flag();
                if (chroma)
                    for (int i = 0; i < n; ++i) chromaFlag[i] = r.flag();
                for (int i = 0; i < n && !r.failed(); ++i) {
                    if (lumaFlag[i]) {
                        r.se();
                        r.se();
                    }
                    // Two chroma planes, each with a weight and an offset.
                    if (chromaFlag[i])
                        for (int j = 0; j < 2; ++j) {
                            r.se();
                            r.se();
                        }
                }
            }
        }
        // The code is subtracted from five, so 4 at most leaves at least one merge candidate.
        if (r.ue() > 4) return false;  // five_minus_max_num_merge_cand
    }
    h.sliceQpDelta = r.se();
    if (pps.sliceChromaQpOffsetsPresent) {
        r.se();
        r.se();
    }
    if (pps.chromaQpOffsetListEnabled) r.flag();
    bool override = false;
    if (pps.deblockingOverrideEnabled) override = r.flag();
    if (override) {
        deblockingDisabled = r.flag();
        if (!deblockingDisabled) {
            r.se();
            r.se();
        }
    }
    // Coded only if some in-loop filter is active in this slice, which is why the SAO flags and
    // the effective deblocking state had to be tracked.
    if (pps.loopFilterAcrossSlices && (h.saoLuma || h.saoChroma || !deblockingDisabled)) r.flag();
    if (pps.tiles || pps.entropyCodingSync) {
        const uint32_t n = r.ue();
        if (n > ctbs * 22u) return false;
        if (n > 0) {
            const uint32_t len = r.ue();
            // Offsets are coded with len + 1 bits, so 31 stands for the full 32 a single read
            // gives.
            if (len > 31) return false;
            for (uint32_t i = 0; i < n && !r.failed(); ++i) r.u((int)len + 1);
        }
    }
    if (pps.sliceHeaderExtensionPresent) {
        const uint32_t len = r.ue();
        if (len > 256) return false;
        for (uint32_t i = 0; i < len; ++i) r.u(8);
    }
    // Position of the alignment bit, right after the last header field. If it is 37, the one and
    // two zeros fill the byte and dataByte is 5; if it is 40, a whole byte of alignment follows
    // and dataByte is 6.
    h.alignmentBegin = position(r, size);
    if (r.u(1) != 1) return false;  // alignment_bit_equal_to_one
    while (position(r, size) % 8) r.u(1);
    h.dataByte = position(r, size) / 8;
    if (r.failed()) return false;
    *out = h;
    return true;
}

// Writes the explicit form that parseStRps reads, without a prediction flag. The reader expects no
// flag only for index 0, so a slice carrying this set needs an SPS that lists no sets. Distances
// must be ordered nearest first on each side, without repeats, or the gaps less one would wrap.
void writeStRps(BitWriter &w, const StRps &s) {
    w.ue((uint32_t)s.numNegative);
    w.ue((uint32_t)s.numPositive);
    int prev = 0;
    for (int i = 0; i < s.numNegative; ++i) {
        // The gap to the previous distance less one: -1 and -3 are written as 0 and 1.
        w.ue((uint32_t)(prev - s.deltaPoc[i] - 1));
        prev = s.deltaPoc[i];
        w.flag(s.used[i]);
    }
    prev = 0;
    for (int i = 0; i < s.numPositive; ++i) {
        const int d = s.deltaPoc[s.numNegative + i];
        w.ue((uint32_t)(d - prev - 1));
        prev = d;
        w.flag(s.used[s.numNegative + i]);
    }
}

// Writes every coded list explicitly, without copies or defaults, in the order parseScalingLists
// reads them. The 32x32 chroma lists are not written; the reader fills them from the 16x16 ones.
void writeScalingLists(BitWriter &w, const ScalingLists &s) {
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        const int coefNum = std::min(64, 1 << (4 + (sizeId << 1)));
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            w.u(1, 1);  // scaling_list_pred_mode_flag: explicit
            int next = 8;
            if (sizeId > 1) {
                w.se((int)s.dc[sizeId][matrixId] - 8);
                next = s.dc[sizeId][matrixId];
            }
            for (int i = 0; i < coefNum; ++i) {
                const int v = s.list[sizeId][matrixId][i];
                // Brings the difference into -128 to 127, relying on the reader's modulo 256:
                // going from 8 to 254 is written as -10 and not 246.
                w.se(((v - next + 128) & 255) - 128);
                next = v;
            }
        }
    }
}

// Cuts the picture's data into slice NAL units without start codes. The results point into the
// caller's buffer, so they are valid only as long as it is. Pieces that are not well formed are
// left out, so there may be fewer units than nNumSlices.
std::vector<SliceUnit> sliceUnits(const CUVIDPICPARAMS &pic) {
    std::vector<SliceUnit> out;
    if (!pic.pBitstreamData || !pic.pSliceDataOffsets) return out;
    for (unsigned k = 0; k < pic.nNumSlices; ++k) {
        size_t begin = pic.pSliceDataOffsets[k];
        // A slice ends where the next one begins, and the last at the end of the data; the next
        // line keeps a bad offset from reaching past the buffer.
        size_t end = k + 1 < pic.nNumSlices ? pic.pSliceDataOffsets[k + 1] : pic.nBitstreamDataLen;
        end = std::min<size_t>(end, pic.nBitstreamDataLen);
        if (begin >= end) continue;
        const uint8_t *b = pic.pBitstreamData;
        while (begin < end && b[begin] == 0) ++begin;
        // After the leading zeros a start code must end in 1; anything else is no slice.
        if (begin >= end || b[begin] != 1) continue;
        ++begin;
        while (end > begin && b[end - 1] == 0) --end;
        // Two header bytes and at least one byte of payload are needed.
        if (end - begin < 3) continue;
        // The type is the six bits below the top bit of the first byte, the temporal id the low
        // three bits of the second less one. Bytes 26 01 in hex give type 19 and temporal id 0.
        SliceUnit s{b + begin, end - begin, (b[begin] >> 1) & 63, (b[begin + 1] & 7) - 1};
        if (s.type > 21 || s.temporalId < 0) continue;
        out.push_back(s);
    }
    return out;
}

// Bounds the fields that recordSps and writeRecordRps use as shift counts and set counts, so it
// has to hold before either is called. The two block size fields together may reach 3, a coding
// tree block of 64.
bool recordReadable(const HevcPicParams &r) {
    return r.log2_max_pic_order_cnt_lsb_minus4 <= 12 && r.log2_min_luma_coding_block_size_minus3 <= 3 &&
           r.log2_min_luma_coding_block_size_minus3 + r.log2_diff_max_min_luma_coding_block_size <= 3 &&
           r.num_short_term_ref_pic_sets <= 64 && r.num_long_term_ref_pics_sps <= 32 &&
           r.pic_width_in_luma_samples > 0 && r.pic_height_in_luma_samples > 0;
}

// Builds an SPS holding what the record can supply for parseSliceHeader; all other fields keep
// their defaults. It is not a full SPS to decode with.
Sps recordSps(const HevcPicParams &r) {
    Sps s;
    s.width = r.pic_width_in_luma_samples;
    s.height = r.pic_height_in_luma_samples;
    s.separateColourPlane = r.separate_colour_plane_flag != 0;
    s.log2MaxPocLsb = r.log2_max_pic_order_cnt_lsb_minus4 + 4;
    s.log2MinCb = r.log2_min_luma_coding_block_size_minus3 + 3;
    s.log2DiffMaxMinCb = r.log2_diff_max_min_luma_coding_block_size;
    StRps unknown;
    unknown.known = false;
    // The record gives one number of deltas, that of the set a slice's own set is predicted from.
    // It is stored in every set as the negative count, so that parseStRps reads the right number
    // of flags whichever set is named.
    unknown.numNegative = std::max(0, std::min(r.NumDeltaPocsOfRefRpsIdx, 16));
    s.stRps.assign(r.num_short_term_ref_pic_sets, unknown);
    s.longTermRefsPresent = r.long_term_ref_pics_present_flag != 0;
    // Only the number of entries is carried over, as the index width depends on it; their order
    // counts are not set.
    s.numLongTermRefPicsSps = std::min<int>(r.num_long_term_ref_pics_sps, 32);
    s.temporalMvp = r.sps_temporal_mvp_enabled_flag != 0;
    s.sao = r.sample_adaptive_offset_enabled_flag != 0;
    return s;
}

// The counterpart of recordSps for the PPS. Tile sizes are left out, since the slice header
// depends only on whether tiles are on.
Pps recordPps(const HevcPicParams &r) {
    Pps p;
    p.dependentSliceSegments = r.dependent_slice_segments_enabled_flag != 0;
    p.outputFlagPresent = r.output_flag_present_flag != 0;
    p.numExtraSliceHeaderBits = r.num_extra_slice_header_bits & 7;
    p.cabacInitPresent = r.cabac_init_present_flag != 0;
    // Held to the same limit that parsePps and parseSliceHeader apply to coded counts.
    p.numRefIdxL0DefaultMinus1 = std::min<int>(r.num_ref_idx_l0_default_active_minus1, 14);
    p.numRefIdxL1DefaultMinus1 = std::min<int>(r.num_ref_idx_l1_default_active_minus1, 14);
    p.sliceChromaQpOffsetsPresent = r.pps_slice_chroma_qp_offsets_present_flag != 0;
    p.weightedPred = r.weighted_pred_flag != 0;
    p.weightedBipred = r.weighted_bipred_flag != 0;
    p.tiles = r.tiles_enabled_flag != 0;
    p.entropyCodingSync = r.entropy_coding_sync_enabled_flag != 0;
    p.loopFilterAcrossSlices = r.loop_filter_across_slices_enabled_flag != 0;
    p.deblockingOverrideEnabled = r.deblocking_filter_override_enabled_flag != 0;
    p.deblockingDisabled = r.pps_deblocking_filter_disabled_flag != 0;
    p.listsModificationPresent = r.lists_modification_present_flag != 0;
    p.sliceHeaderExtensionPresent = r.slice_segment_header_extension_present_flag != 0;
    p.chromaQpOffsetListEnabled = r.chroma_qp_offset_list_enabled_flag != 0;
    return p;
}

// Writes the reference picture part of a slice header from the record's picture list, as one
// explicit short-term set and the long-term entries. No index or count of SPS entries is written,
// so the SPS in use must list neither short-term sets nor long-term candidates.
void writeRecordRps(BitWriter &w, const HevcPicParams &r) {
    // Marks the picture slots the current picture refers to; the remaining short-term ones are
    // still written, as kept but not used.
    bool used[16] = {};
    for (int i = 0; i < std::min(r.NumPocStCurrBefore, 8); ++i)
        if (r.RefPicSetStCurrBefore[i] < 16) used[r.RefPicSetStCurrBefore[i]] = true;
    for (int i = 0; i < std::min(r.NumPocStCurrAfter, 8); ++i)
        if (r.RefPicSetStCurrAfter[i] < 16) used[r.RefPicSetStCurrAfter[i]] = true;
    std::vector<std::pair<int, bool>> before, after;
    for (int j = 0; j < 16; ++j) {
        // Empty slots have a negative index. Long-term pictures are written separately below.
        if (r.RefPicIdx[j] < 0 || r.IsLongTerm[j]) continue;
        // (A distance a set cannot code is no picture of it: a hostile record's.)
        const long long d = (long long)r.PicOrderCntVal[j] - r.CurrPicOrderCntVal;
        if (d < -32768 || d > 32768) continue;
        // A distance of 0 would be the current picture itself and goes into neither list.
        if (d < 0) before.push_back({(int)d, used[j]});
        if (d > 0) after.push_back({(int)d, used[j]});
    }
    // Nearest first on both sides, which here means falling order: -1 before -3. writeStRps
    // depends on it.
    std::sort(before.begin(), before.end(), [](const std::pair<int, bool> &a, const std::pair<int, bool> &b) {
        return a.first > b.first;
    });
    std::sort(after.begin(), after.end());
    StRps s;
    for (auto &e : before) {
        s.deltaPoc[s.numNegative] = e.first;
        s.used[s.numNegative++] = e.second;
    }
    for (auto &e : after) {
        s.deltaPoc[s.numNegative + s.numPositive] = e.first;
        s.used[s.numNegative + s.numPositive++] = e.second;
    }
    w.flag(false);  // short_term_ref_pic_set_sps_flag
    writeStRps(w, s);
    if (!r.long_term_ref_pics_present_flag) return;
    // Long-term pictures: those the picture uses first, in the record's
    // order, then the others.
    std::vector<std::pair<int, bool>> lt;
    bool listed[16] = {};
    for (int i = 0; i < std::min(r.NumPocLtCurr, 8); ++i) {
        const int j = r.RefPicSetLtCurr[i];
        // The listed marks keep a slot from being written twice, either by a repeat here or by the
        // loop below.
        if (j < 16 && r.RefPicIdx[j] >= 0 && !listed[j]) {
            lt.push_back({j, true});
            listed[j] = true;
        }
    }
    for (int j = 0; j < 16; ++j)
        if (r.RefPicIdx[j] >= 0 && r.IsLongTerm[j] && !listed[j]) lt.push_back({j, false});
    const int maxLsb = 1 << (r.log2_max_pic_order_cnt_lsb_minus4 + 4);
    // The order count with its low bits cleared: with 8 low bits, 300 gives 256. The mask also
    // works for negative counts, where -3 has low bits 253 and a high part of -256.
    const int currMsb = r.CurrPicOrderCntVal - (r.CurrPicOrderCntVal & (maxLsb - 1));
    w.ue((uint32_t)lt.size());
    long long acc = 0;
    for (auto &e : lt) {
        const int poc = r.PicOrderCntVal[e.first], lsb = poc & (maxLsb - 1);
        // How many low-bit periods the picture lies behind the current one. For a current count of
        // 300 and a picture at 10, with periods of 256, it is (256 - 0) / 256 = 1.
        const long long cycle = ((long long)currMsb - (poc - lsb)) / maxLsb;
        w.u(r.log2_max_pic_order_cnt_lsb_minus4 + 4, (uint32_t)lsb);
        w.flag(e.second);
        // Cycles are written as differences from the last one written, which cannot be negative. A
        // picture with a smaller cycle is given by its low bits alone, and acc stays as it was,
        // matching the sum in parseSliceHeader. Cycles 2, 1, 3 are written as 2, none, 1.
        const bool present = cycle >= acc;
        w.flag(present);
        if (present) {
            w.ue((uint32_t)(cycle - acc));
            acc = cycle;
        }
    }
}

}  // namespace hevc
}  // namespace sg
