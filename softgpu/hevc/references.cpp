// The reference check for HEVC (decoder/references.h).
//
// An HEVC picture names its reference picture set in its first slice
// segment header: short-term pictures by their order counts' distance from
// its own, long-term ones by their order counts' least significant bits (or
// whole), each used by the picture or only kept for later ones. A card reads
// none of that: it takes the set from the record (`RefPicIdx` with the order
// counts, the three current lists as indices into them) and only skips the
// header's bits. So the model reads the set from the slice header with the
// record's parameter-set fields and holds the record to it:
//
// - the order count: its least significant bits are the slice's (0 for an
//   IDR picture), NumBitsForShortTermRPSInSlice the bits that the header's
//   own set takes, NumPocTotalCurr the sum of the three lists;
// - the three current lists, in order: the pictures the slice names, each
//   a short-term or long-term entry as the slice says, each in its surface
//   (the model knows which decoded picture each surface holds, and whether
//   it is still a reference);
// - the pictures kept for later: every one of them that is still a reference
//   is listed too (a CRA picture may list none instead: it may follow an end
//   of sequence that the client did not pass on, and then keeps none), and
//   no entry names a picture outside the set.
//
// A record whose parameter-set fields (sizes, counts) are outside HEVC's
// ranges disagrees, and the model does not read its slices.
//
// A set that the header names from the sequence parameter set (or predicts
// from one of those) has deltas that neither the record nor the slice
// carries, and so has a long-term picture taken from the sequence's
// candidates: what the model cannot know it takes from the record, and
// checks only that the pictures the record names are still in their
// surfaces. So it does for a picture whose first slice header it cannot
// read at all (the tests' made-up slices).
#include <algorithm>
#include <vector>

#include "hevc/syntax.h"
#include "hevc/record.h"
#include "decoder/references.h"

namespace sg {

namespace {

using namespace hevc;

// One picture of the slice's set: its order count (for a long-term one
// without its most significant bits, those bits alone), whether the picture
// uses it.
struct SetPicture {
    long long poc = 0;  // wider than a count: a hostile slice's distances must not overflow
    bool lsbOnly = false;
    bool used = false;
};

// The slice's reference picture set, as far as the model knows it.
struct SliceSet {
    bool read = false;  // the first slice header was read
    bool idr = false, bla = false, cra = false;
    int pocLsb = 0;
    int poc = 0;  // the picture's order count: the slice's least significant bits, the record's others
    bool ownSet = false;
    int ownSetBits = 0;
    bool shortKnown = false, longKnown = false;
    std::vector<SetPicture> before, after, shortLater, longTerm;  // longTerm: used ones first, in order
};

class HevcModel : public ReferenceModel {
public:
    explicit HevcModel(int surfaces) : held_((size_t)std::max(surfaces, 0)) {}

    bool take(const CUVIDPICPARAMS &pic) override {
        const HevcPicParams &r = hevcParams(pic);
        const int current = pic.CurrPicIdx;
        amended_ = false;
        if (current < 0 || current >= (int)held_.size()) return false;
        maxLsb_ = 1 << std::min(r.log2_max_pic_order_cnt_lsb_minus4 + 4, 16);
        const SliceSet set = readSet(pic, r);
        // An IDR or BLA picture ends every reference before it.
        if (set.idr || set.bla)
            for (Held &h : held_) h.reference = false;

        // A record whose parameter-set fields are outside HEVC's ranges is
        // wrong whatever its references.
        bool agrees = recordReadable(r) && listsHold(r, current);
        if (set.read) agrees = matchesSet(r, current, set) && agrees;

        // The marks after the picture: what stays in its set (where the set
        // is known, else what the record keeps), and the picture itself.
        std::vector<bool> keep(held_.size(), false);
        for (size_t s = 0; s < held_.size(); ++s) {
            const Held &h = held_[s];
            if (!h.reference || (int)s == current) continue;
            const bool shortStays = set.read && set.shortKnown ? inShortSet(set, h.poc) : listed(r, (int)s, false);
            const bool longStays = set.read && set.longKnown ? inLongSet(set, h.poc) : listed(r, (int)s, true);
            keep[s] = shortStays || longStays;
        }
        // The picture's order count: its slice's least significant bits
        // where it was read (a record that gives others is wrong for this
        // picture alone), the record's where not.
        const int poc = set.read ? set.poc : r.CurrPicOrderCntVal;
        for (size_t s = 0; s < held_.size(); ++s) {
            held_[s].reference = keep[s];
            // An order count belongs to one picture of the references.
            if (held_[s].poc == poc) held_[s].reference = false;
        }
        if (!agrees) amend(r, current, set, poc);
        held_[(size_t)current] = Held{true, true, poc};
        return agrees;
    }

    bool amend(CUVIDPICPARAMS *pic) const override {
        if (!amended_) return false;
        *hevcParams(*pic) = right_;
        return true;
    }

private:
    struct Held {
        bool decoded = false;
        bool reference = false;
        int poc = 0;
    };

    // The valid entry j of the record: the surface it names, or -1. The
    // picture's own surface is no reference (ffmpeg's parser lists it).
    int surfaceOf(const HevcPicParams &r, int j, int current) const {
        if (j < 0 || j >= 16) return -1;
        const int s = r.RefPicIdx[j];
        if (s < 0 || s >= (int)held_.size() || s == current) return -1;
        return s;
    }

    // Whether the record lists the picture of surface s as a reference of
    // that term, with the order count it holds.
    bool listed(const HevcPicParams &r, int s, bool longTerm) const {
        for (int j = 0; j < 16; ++j)
            if (r.RefPicIdx[j] == s && (r.IsLongTerm[j] != 0) == longTerm && r.PicOrderCntVal[j] == held_[(size_t)s].poc)
                return true;
        return false;
    }

    // The record on its own: its lists name entries that are references
    // still in their surfaces, of the right term; no surface twice; the
    // total is the lists' sum.
    bool listsHold(const HevcPicParams &r, int current) const {
        const int counts[3] = {r.NumPocStCurrBefore, r.NumPocStCurrAfter, r.NumPocLtCurr};
        const unsigned char *lists[3] = {r.RefPicSetStCurrBefore, r.RefPicSetStCurrAfter, r.RefPicSetLtCurr};
        int total = 0;
        for (int l = 0; l < 3; ++l) {
            if (counts[l] < 0 || counts[l] > 8) return false;
            total += counts[l];
            for (int i = 0; i < counts[l]; ++i) {
                const int j = lists[l][i], s = surfaceOf(r, j, current);
                if (s < 0) return false;
                const Held &h = held_[(size_t)s];
                if (!h.decoded || !h.reference || h.poc != r.PicOrderCntVal[j]) return false;
                if ((r.IsLongTerm[j] != 0) != (l == 2)) return false;
            }
        }
        if (total != r.NumPocTotalCurr) return false;
        bool seen[64] = {};
        for (int j = 0; j < 16; ++j) {
            const int s = surfaceOf(r, j, current);
            if (s < 0) continue;
            if (seen[s]) return false;
            seen[s] = true;
        }
        return true;
    }

    bool samePicture(const SetPicture &p, int poc) const {
        return p.lsbOnly ? (poc & (maxLsb_ - 1)) == p.poc : poc == p.poc;
    }

    bool inShortSet(const SliceSet &set, int poc) const {
        for (const auto *part : {&set.before, &set.after, &set.shortLater})
            for (const SetPicture &p : *part)
                if (p.poc == poc) return true;
        return false;
    }
    bool inLongSet(const SliceSet &set, int poc) const {
        for (const SetPicture &p : set.longTerm)
            if (samePicture(p, poc)) return true;
        return false;
    }

    // The record against the slice's set, where the model knows it.
    bool matchesSet(const HevcPicParams &r, int current, const SliceSet &set) const {
        if (r.CurrPicOrderCntVal != set.poc) return false;
        if (set.ownSet && r.NumBitsForShortTermRPSInSlice != set.ownSetBits) return false;
        auto sameList = [&](const unsigned char *list, int count, const std::vector<SetPicture> &want) {
            if (count != (int)want.size()) return false;
            for (int i = 0; i < count; ++i)
                if (!samePicture(want[(size_t)i], r.PicOrderCntVal[list[i] & 15])) return false;
            return true;
        };
        std::vector<SetPicture> usedLong;
        for (const SetPicture &p : set.longTerm)
            if (p.used) usedLong.push_back(p);
        if (set.shortKnown && (!sameList(r.RefPicSetStCurrBefore, r.NumPocStCurrBefore, set.before) ||
                               !sameList(r.RefPicSetStCurrAfter, r.NumPocStCurrAfter, set.after)))
            return false;
        if (set.longKnown && !sameList(r.RefPicSetLtCurr, r.NumPocLtCurr, usedLong)) return false;
        // Every entry a picture of the set.
        for (int j = 0; j < 16; ++j) {
            if (surfaceOf(r, j, current) < 0) continue;
            const bool longTerm = r.IsLongTerm[j] != 0;
            if (longTerm ? set.longKnown && !inLongSet(set, r.PicOrderCntVal[j])
                         : set.shortKnown && !inShortSet(set, r.PicOrderCntVal[j]))
                return false;
        }
        // Every picture of the set that is still a reference, listed; a CRA
        // picture lists all of them or none.
        int inSet = 0, listedOnes = 0;
        for (size_t s = 0; s < held_.size(); ++s) {
            const Held &h = held_[s];
            if (!h.reference || (int)s == current) continue;
            const bool shortOne = set.shortKnown && inShortSet(set, h.poc);
            const bool longOne = set.longKnown && inLongSet(set, h.poc);
            if (!shortOne && !longOne) continue;
            ++inSet;
            listedOnes += (shortOne && listed(r, (int)s, false)) || (longOne && listed(r, (int)s, true));
        }
        return listedOnes == inSet || (set.cra && listedOnes == 0);
    }

    // The set of the picture's first slice segment header.
    SliceSet readSet(const CUVIDPICPARAMS &pic, const HevcPicParams &r) const {
        SliceSet set;
        const std::vector<SliceUnit> slices = sliceUnits(pic);
        if (slices.empty() || !recordReadable(r)) return set;
        const SliceUnit &first = slices[0];
        const Sps sps = recordSps(r);
        const Pps pps = recordPps(r);
        const std::vector<uint8_t> payload = rbsp(first.nal, first.size);
        SliceHeader h;
        if (!parseSliceHeader(payload.data(), payload.size(), first.type, first.temporalId, sps, pps, &h, -1,
                              std::max(0, std::min(r.NumPocTotalCurr, 16))) ||
            !h.firstSliceInPic || h.dependent)
            return set;
        set.read = true;
        set.idr = isIdr(first.type);
        set.bla = isBla(first.type);
        set.cra = first.type == kNalCra;
        set.pocLsb = h.pocLsb;
        set.poc = set.idr ? 0 : (r.CurrPicOrderCntVal & ~(maxLsb_ - 1)) | h.pocLsb;
        set.ownSet = !set.idr && !h.stRpsSpsFlag;
        set.ownSetBits = h.stRpsBits;
        set.shortKnown = set.idr || h.stRps.known;
        set.longKnown = set.idr || h.numLtSps == 0;
        if (set.idr) return set;
        const long long poc = set.poc;
        if (set.shortKnown) {
            const StRps &st = h.stRps;
            for (int i = 0; i < st.numDelta(); ++i) {
                SetPicture p;
                p.poc = poc + st.deltaPoc[i];
                p.used = st.used[i];
                (!p.used ? set.shortLater : i < st.numNegative ? set.before : set.after).push_back(p);
            }
        }
        if (set.longKnown) {
            std::vector<SetPicture> later;
            for (const LongTermEntry &e : h.lt) {
                SetPicture p;
                p.lsbOnly = !e.msbPresent;
                p.poc = e.msbPresent ? (poc - (poc & (maxLsb_ - 1))) - (long long)e.msbCycle * maxLsb_ + e.pocLsb
                                     : e.pocLsb;
                p.used = e.used;
                (p.used ? set.longTerm : later).push_back(p);
            }
            set.longTerm.insert(set.longTerm.end(), later.begin(), later.end());
        }
        return set;
    }

    // The record the picture would have had if right, where the model
    // knows its whole set: the pictures of the set that are still
    // references, in their surfaces, the current lists in the slice's order.
    void amend(const HevcPicParams &r, int current, const SliceSet &set, int poc) {
        if (!set.read || !set.shortKnown || !set.longKnown) return;
        right_ = r;
        right_.CurrPicOrderCntVal = poc;
        for (int j = 0; j < 16; ++j) {
            right_.RefPicIdx[j] = -1;
            right_.PicOrderCntVal[j] = 0;
            right_.IsLongTerm[j] = 0;
        }
        int n = 0;
        auto add = [&](const SetPicture &p, bool longTerm, unsigned char *list, int *count) {
            for (size_t s = 0; s < held_.size() && n < 16; ++s) {
                const Held &h = held_[s];
                if ((int)s == current || !h.reference || !samePicture(p, h.poc)) continue;
                right_.RefPicIdx[n] = (int)s;
                right_.PicOrderCntVal[n] = h.poc;
                right_.IsLongTerm[n] = longTerm;
                if (list && *count < 8) list[(*count)++] = (unsigned char)n;
                ++n;
                return;
            }
        };
        right_.NumPocStCurrBefore = right_.NumPocStCurrAfter = right_.NumPocLtCurr = 0;
        for (const SetPicture &p : set.before) add(p, false, right_.RefPicSetStCurrBefore, &right_.NumPocStCurrBefore);
        for (const SetPicture &p : set.after) add(p, false, right_.RefPicSetStCurrAfter, &right_.NumPocStCurrAfter);
        for (const SetPicture &p : set.shortLater) add(p, false, nullptr, nullptr);
        for (const SetPicture &p : set.longTerm)
            add(p, true, p.used ? right_.RefPicSetLtCurr : nullptr, p.used ? &right_.NumPocLtCurr : nullptr);
        right_.NumPocTotalCurr = right_.NumPocStCurrBefore + right_.NumPocStCurrAfter + right_.NumPocLtCurr;
        right_.NumBitsForShortTermRPSInSlice = set.ownSet ? set.ownSetBits : 0;
        amended_ = true;
    }

    std::vector<Held> held_;
    int maxLsb_ = 16;
    HevcPicParams right_{};
    bool amended_ = false;
};

}  // namespace

std::unique_ptr<ReferenceModel> makeHevcReferenceModel(int surfaces) {
    return std::unique_ptr<ReferenceModel>(new HevcModel(surfaces));
}

}  // namespace sg
