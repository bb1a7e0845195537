// The reference check (decoder/references.h): the comparison, and the H.264 model
// of the engine's references.
#include "decoder/references.h"

#include <algorithm>

#include "h264/recordsets.h"
#include "h264/syntax.h"
#include "decoder/records.h"

namespace sg {

bool sameReferences(std::vector<RefPicture> named, std::vector<RefPicture> derived) {
    if (named.size() != derived.size()) return false;
    auto bySurface = [](const RefPicture &a, const RefPicture &b) { return a.surface < b.surface; };
    std::sort(named.begin(), named.end(), bySurface);
    std::sort(derived.begin(), derived.end(), bySurface);
    for (size_t i = 0; i < named.size(); ++i) {
        const RefPicture &a = named[i], &b = derived[i];
        if (i > 0 && named[i - 1].surface == a.surface) return false;
        if (a.surface != b.surface || a.index != b.index || a.longTerm != b.longTerm || a.fields != b.fields)
            return false;
        for (int parity = 0; parity < 2; ++parity)
            if ((a.fields & (1u << parity)) && a.order[parity] != b.order[parity]) return false;
    }
    return true;
}

namespace {

// H.264: decoded reference picture marking, by frame (a frame, a field pair
// or a single field, with the marks of each field), as the standard's
// decoding process does it and as libavcodec does it over the same slices.
class H264Model : public ReferenceModel {
public:
    explicit H264Model(int surfaces) : held_((size_t)surfaces, 0) {}

    bool take(const CUVIDPICPARAMS &pic) override {
        const H264PicParams &r = h264Params(pic);
        const int surface = pic.CurrPicIdx;
        const long long picture = ++serial_;
        h264::SliceHeader h;
        bool outside = false;
        if (!readHeader(pic, &h, &outside)) {
            // Nothing to go by: the record must not name what is lost. A
            // first slice past the end of the bitstream is none an engine
            // finds: the picture comes out wrong.
            bool agrees = !outside;
            for (const Frame &f : frames_)
                if (marked(f) && !f.nonExisting && (held_[(size_t)f.surface] != f.picture || f.surface == surface))
                    agrees = agrees && !namesSurface(r, f.surface);
            held_[(size_t)surface] = picture;
            last_ = -1;
            return agrees;
        }
        const unsigned these = !h.fieldPic ? 3u : (h.bottomField ? 2u : 1u);
        const int maxFrameNum = 1 << (r.log2_max_frame_num_minus4 + 4);
        // A field after the first field of a frame in the same surface, of
        // the other parity and with the same frame number, is its second.
        bool second = false;
        if (h.fieldPic && last_ >= 0) {
            const Frame &f = frames_[(size_t)last_];
            second = f.surface == surface && f.picture == held_[(size_t)surface] && f.decoded != 3 &&
                     !(f.decoded & these) && f.frameNum == h.frameNum;
        }
        if (!second) {
            // Frames no longer marked are gone for good.
            frames_.erase(std::remove_if(frames_.begin(), frames_.end(), [](const Frame &f) { return !marked(f); }),
                          frames_.end());
            last_ = -1;
            if (!h.idr() && prevRefFrameNum_ >= 0 && h.frameNum != prevRefFrameNum_ &&
                h.frameNum != (prevRefFrameNum_ + 1) % maxFrameNum)
                fillGap(h.frameNum, maxFrameNum, std::min(std::max(r.num_ref_frames, 1), 16));
        }

        // What the engine predicts this picture from: every picture marked
        // (an IDR picture none), each of them still in its surface and not
        // in the surface being decoded into (but for a second field's own
        // first field).
        bool lost = false;
        std::vector<RefPicture> derived;
        for (size_t i = 0; i < frames_.size() && !(h.idr() && !second); ++i) {
            const Frame &f = frames_[i];
            if (!marked(f) || f.nonExisting) continue;
            const bool own = second && (int)i == last_;
            if (held_[(size_t)f.surface] != f.picture || (f.surface == surface && !own)) lost = true;
            RefPicture e;
            e.surface = f.surface;
            e.longTerm = f.longMarks != 0;
            e.index = e.longTerm ? f.longTermFrameIdx : f.frameNum;
            e.fields = f.shortMarks | f.longMarks;
            e.order[0] = f.order[0];
            e.order[1] = f.order[1];
            derived.push_back(e);
        }
        std::vector<RefPicture> named;
        for (const H264DpbEntry &e : r.dpb) {
            if (e.PicIdx < 0 || e.not_existing || (e.used_for_reference & 3) == 0) continue;
            RefPicture n;
            n.surface = e.PicIdx;
            n.index = e.FrameIdx;
            n.longTerm = e.is_long_term != 0;
            n.fields = (unsigned)e.used_for_reference & 3u;
            n.order[0] = e.FieldOrderCnt[0];
            n.order[1] = e.FieldOrderCnt[1];
            named.push_back(n);
        }
        const bool agrees = !lost && sameReferences(named, derived);

        // The picture into its surface (a second field into its frame's),
        // then marked.
        if (!second) {
            held_[(size_t)surface] = picture;
            Frame f;
            f.picture = picture;
            f.surface = surface;
            f.frameNum = h.frameNum;
            frames_.push_back(f);
            last_ = (int)frames_.size() - 1;
        }
        Frame &cur = frames_[(size_t)last_];
        cur.decoded |= these;
        for (int parity = 0; parity < 2; ++parity)
            if (these & (1u << parity)) cur.order[parity] = r.CurrFieldOrderCnt[parity];
        if (h.nalRefIdc != 0) mark(h, r, these, second, maxFrameNum);
        if (h.fieldPic && second) last_ = -1;  // the frame is whole
        if (!h.fieldPic) last_ = -1;
        return agrees;
    }

private:
    struct Frame {
        long long picture = 0;  // what its surface held once it was decoded
        int surface = -1;
        int frameNum = 0;
        int longTermFrameIdx = -1;
        unsigned shortMarks = 0, longMarks = 0;  // per field: bit 0 top, bit 1 bottom
        unsigned decoded = 0;
        int order[2] = {0, 0};
        bool nonExisting = false;  // made up for a gap in frame_num: no surface
    };

    static bool marked(const Frame &f) { return (f.shortMarks | f.longMarks) != 0; }

    static bool namesSurface(const H264PicParams &r, int surface) {
        for (const H264DpbEntry &e : r.dpb)
            if (e.PicIdx == surface && !e.not_existing && (e.used_for_reference & 3)) return true;
        return false;
    }

    // The first slice's header, read with the parameter sets the record
    // describes; *outside when the record puts that slice at or past the
    // end of its bitstream (a client's offset, never read through).
    static bool readHeader(const CUVIDPICPARAMS &pic, h264::SliceHeader *out, bool *outside) {
        if (!pic.pBitstreamData || pic.nNumSlices == 0 || !pic.pSliceDataOffsets) return false;
        const unsigned offset = pic.pSliceDataOffsets[0];
        *outside = offset >= pic.nBitstreamDataLen;
        if (*outside) return false;
        const H264PicParams &r = h264Params(pic);
        const H264RecordSets sets(r);
        const uint8_t *nal = pic.pBitstreamData + offset;
        size_t size = pic.nBitstreamDataLen - offset;
        while (size > 0 && nal[0] == 0) {
            ++nal;
            --size;
        }
        if (size < 2 || nal[0] != 1) return false;
        if (r.log2_max_frame_num_minus4 < 0 || r.log2_max_frame_num_minus4 > 12) return false;
        if (r.log2_max_pic_order_cnt_lsb_minus4 < 0 || r.log2_max_pic_order_cnt_lsb_minus4 > 12) return false;
        return h264::parseSliceHeader(nal + 1, size - 1, sets.spsById, sets.ppsById, out) &&
               (out->nalUnitType == h264::kNalSlice || out->nalUnitType == h264::kNalIdr);
    }

    int frameNumWrap(const Frame &f, int currFrameNum, int maxFrameNum) const {
        return f.frameNum > currFrameNum ? f.frameNum - maxFrameNum : f.frameNum;
    }

    int countReferenceFrames(int except) const {
        int n = 0;
        for (size_t i = 0; i < frames_.size(); ++i)
            if ((int)i != except && marked(frames_[i])) ++n;
        return n;
    }

    // The oldest short-term frame leaves when the current one would exceed
    // the sequence's reference frames.
    void slidingWindow(int except, int currFrameNum, int maxFrameNum, int maxRefs) {
        if (countReferenceFrames(except) < maxRefs) return;
        int oldest = -1;
        for (size_t i = 0; i < frames_.size(); ++i) {
            const Frame &f = frames_[i];
            if ((int)i == except || !f.shortMarks) continue;
            if (oldest < 0 || frameNumWrap(f, currFrameNum, maxFrameNum) <
                                  frameNumWrap(frames_[(size_t)oldest], currFrameNum, maxFrameNum))
                oldest = (int)i;
        }
        if (oldest >= 0) frames_[(size_t)oldest].shortMarks = 0;
    }

    // The frames a gap in frame_num leaves out, each taken in by the sliding
    // window as libavcodec and the standard take them (no surface: they are
    // never named, but they push older frames out). Of a long gap only the
    // last maxRefs frames matter: the ones before them would all be pushed
    // out again, after every older short-term frame.
    void fillGap(int frameNum, int maxFrameNum, int maxRefs) {
        const int first = (prevRefFrameNum_ + 1) % maxFrameNum;
        const int length = (frameNum - first + maxFrameNum) % maxFrameNum;
        int n = length > maxRefs ? (frameNum - maxRefs + maxFrameNum) % maxFrameNum : first;
        for (int guard = 0; n != frameNum && guard < maxRefs; ++guard, n = (n + 1) % maxFrameNum) {
            slidingWindow(-1, n, maxFrameNum, maxRefs);
            Frame f;
            f.nonExisting = true;
            f.frameNum = n;
            f.shortMarks = 3;
            f.decoded = 3;
            frames_.push_back(f);
            prevRefFrameNum_ = n;
        }
    }

    // Finds the field (frame decoding: the frame, both fields marked) of a
    // picture number; parity out: the bits of what was found.
    int findShort(int picNum, const h264::SliceHeader &h, unsigned these, int maxFrameNum, unsigned *bits) const {
        for (size_t i = 0; i < frames_.size(); ++i) {
            const Frame &f = frames_[i];
            const int wrap = frameNumWrap(f, h.frameNum, maxFrameNum);
            if (!h.fieldPic) {
                if (f.shortMarks == 3 && wrap == picNum) {
                    *bits = 3;
                    return (int)i;
                }
                continue;
            }
            for (unsigned bit = 1; bit <= 2; bit <<= 1) {
                if (!(f.shortMarks & bit)) continue;
                const int num = bit == these ? 2 * wrap + 1 : 2 * wrap;
                if (num == picNum) {
                    *bits = bit;
                    return (int)i;
                }
            }
        }
        return -1;
    }

    int findLong(int longTermPicNum, const h264::SliceHeader &h, unsigned these, unsigned *bits) const {
        for (size_t i = 0; i < frames_.size(); ++i) {
            const Frame &f = frames_[i];
            if (!h.fieldPic) {
                if (f.longMarks == 3 && f.longTermFrameIdx == longTermPicNum) {
                    *bits = 3;
                    return (int)i;
                }
                continue;
            }
            for (unsigned bit = 1; bit <= 2; bit <<= 1) {
                if (!(f.longMarks & bit)) continue;
                const int num = bit == these ? 2 * f.longTermFrameIdx + 1 : 2 * f.longTermFrameIdx;
                if (num == longTermPicNum) {
                    *bits = bit;
                    return (int)i;
                }
            }
        }
        return -1;
    }

    // Frees LongTermFrameIdx idx for frame `keep` (-1: none): any other
    // frame that has it is no longer a long-term reference.
    void freeLongTermIndex(int idx, int keep) {
        for (size_t i = 0; i < frames_.size(); ++i) {
            Frame &f = frames_[i];
            if ((int)i != keep && f.longMarks && f.longTermFrameIdx == idx) f.longMarks = 0;
        }
    }

    // The marking after the current picture (frames_[last_]) is decoded.
    void mark(const h264::SliceHeader &h, const H264PicParams &r, unsigned these, bool second, int maxFrameNum) {
        const int current = last_;
        Frame &cur = frames_[(size_t)current];
        if (h.idr() && !second) {
            for (size_t i = 0; i < frames_.size(); ++i)
                if ((int)i != current) frames_[i].shortMarks = frames_[i].longMarks = 0;
            if (h.longTermReference) {
                cur.longMarks |= these;
                cur.longTermFrameIdx = 0;
                maxLongTermFrameIdx_ = 0;
            } else {
                cur.shortMarks |= these;
                maxLongTermFrameIdx_ = -1;
            }
            prevRefFrameNum_ = h.frameNum;
            return;
        }
        bool currentLong = false, mmco5 = false;
        if (h.adaptiveMarking) {
            const int currPicNum = h.fieldPic ? 2 * h.frameNum + 1 : h.frameNum;
            for (const h264::Mmco &m : h.mmcos) {
                unsigned bits = 0;
                switch (m.op) {
                case 1: {
                    int i = findShort(currPicNum - m.differenceOfPicNums, h, these, maxFrameNum, &bits);
                    if (i >= 0) frames_[(size_t)i].shortMarks &= ~bits;
                    break;
                }
                case 2: {
                    int i = findLong(m.longTermPicNum, h, these, &bits);
                    if (i >= 0) frames_[(size_t)i].longMarks &= ~bits;
                    break;
                }
                case 3: {
                    int i = findShort(currPicNum - m.differenceOfPicNums, h, these, maxFrameNum, &bits);
                    freeLongTermIndex(m.longTermFrameIdx, i);
                    if (i >= 0) {
                        Frame &f = frames_[(size_t)i];
                        if (f.longMarks && f.longTermFrameIdx != m.longTermFrameIdx) f.longMarks = 0;
                        f.shortMarks &= ~bits;
                        f.longMarks |= bits;
                        f.longTermFrameIdx = m.longTermFrameIdx;
                    }
                    break;
                }
                case 4:
                    maxLongTermFrameIdx_ = m.maxLongTermFrameIdxPlus1 - 1;
                    for (Frame &f : frames_)
                        if (f.longMarks && f.longTermFrameIdx > maxLongTermFrameIdx_) f.longMarks = 0;
                    break;
                case 5:
                    for (size_t i = 0; i < frames_.size(); ++i)
                        if ((int)i != current) frames_[i].shortMarks = frames_[i].longMarks = 0;
                    maxLongTermFrameIdx_ = -1;
                    mmco5 = true;
                    break;
                case 6:
                    freeLongTermIndex(m.longTermFrameIdx, current);
                    if (cur.longMarks && cur.longTermFrameIdx != m.longTermFrameIdx) cur.longMarks = 0;
                    cur.shortMarks &= ~these;
                    cur.longMarks |= these;
                    cur.longTermFrameIdx = m.longTermFrameIdx;
                    currentLong = true;
                    break;
                }
            }
        } else if (!(second && marked(cur))) {
            slidingWindow(current, h.frameNum, maxFrameNum, std::min(std::max(r.num_ref_frames, 1), 16));
        }
        if (!currentLong) {
            // A second field takes the term of its first.
            if (second && cur.longMarks)
                cur.longMarks |= these;
            else
                cur.shortMarks |= these;
        }
        if (mmco5) {
            // The picture starts a new count: its frame number and its own
            // order become 0.
            const int temp = these == 3 ? std::min(cur.order[0], cur.order[1]) : cur.order[these == 2 ? 1 : 0];
            for (int parity = 0; parity < 2; ++parity)
                if (these & (1u << parity)) cur.order[parity] -= temp;
            cur.frameNum = 0;
        }
        prevRefFrameNum_ = cur.frameNum;
    }

    std::vector<long long> held_;  // per surface: the picture it holds (0 none)
    std::vector<Frame> frames_;    // the frames marked, and the current one
    int last_ = -1;                // the current frame (a first field waits for its second), or -1
    long long serial_ = 0;
    int prevRefFrameNum_ = -1;     // -1 before the first reference picture
    int maxLongTermFrameIdx_ = -1;
};

}  // namespace

std::unique_ptr<ReferenceModel> makeH264ReferenceModel(int surfaces) {
    return std::unique_ptr<ReferenceModel>(new H264Model(surfaces));
}

}  // namespace sg
