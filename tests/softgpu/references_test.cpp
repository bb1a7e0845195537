// The decoder decodes each picture from the references its record names, as
// the hardware does: a record whose reference list is not what the slices
// predict the picture from (a wrong or missing reference, a wrong frame
// number, term, field or order count) gives decode status Error and a
// wrong picture, every sample of the right one inverted; the pictures
// around it are untouched. So does a record of the transform bypass, which
// NVIDIA's H.264 decoder does not have.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "driver.h"
#include "nalwriter.h"
#include "records.h"
#include "session.h"

using namespace drvtest;

namespace {

typedef CUresult(CUDAAPI *PFN_status)(CUvideodecoder, int, CUVIDGETDECODESTATUS *);

const unsigned kSurfaces = 20;

// A picture record as the parser handed it out, with its own slices.
struct Record {
    CUVIDPICPARAMS pic;
    std::vector<uint8_t> bits;
    std::vector<unsigned int> offsets;
};

// The records of a stream, as the parser makes them (nothing decoded).
struct Recorder {
    CUVIDEOFORMAT format{};
    std::vector<Record> records;

    static int CUDAAPI onSequence(void *self, CUVIDEOFORMAT *f) {
        static_cast<Recorder *>(self)->format = *f;
        return 1;
    }
    static int CUDAAPI onDecode(void *self, CUVIDPICPARAMS *p) {
        Record r;
        r.pic = *p;
        r.bits.assign(p->pBitstreamData, p->pBitstreamData + p->nBitstreamDataLen);
        r.offsets.assign(p->pSliceDataOffsets, p->pSliceDataOffsets + p->nNumSlices);
        static_cast<Recorder *>(self)->records.push_back(std::move(r));
        return 1;
    }
    static int CUDAAPI onDisplay(void *, CUVIDPARSERDISPINFO *) { return 1; }

    explicit Recorder(const std::vector<uint8_t> &stream) {
        const Driver &d = driver();
        CUVIDPARSERPARAMS p;
        std::memset(&p, 0, sizeof p);
        p.CodecType = cudaVideoCodec_H264;
        p.ulMaxNumDecodeSurfaces = kSurfaces;
        p.ulErrorThreshold = 100;
        p.pUserData = this;
        p.pfnSequenceCallback = onSequence;
        p.pfnDecodePicture = onDecode;
        p.pfnDisplayPicture = onDisplay;
        CUvideoparser parser = nullptr;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidCreateVideoParser(&parser, &p));
        CUVIDSOURCEDATAPACKET packet;
        std::memset(&packet, 0, sizeof packet);
        packet.payload = stream.data();
        packet.payload_size = (unsigned long)stream.size();
        packet.flags = CUVID_PKT_ENDOFSTREAM;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &packet));
        d.cuvidDestroyVideoParser(parser);
    }
};

// What each picture left in its surface once decoded, and its status.
struct Outcome {
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint32_t> statuses;
};

// Decodes the records in order into a decoder of the stream's size, each
// mapped as its surface holds it right after its decode.
Outcome replay(CUcontext ctx, CUvideoctxlock lock, const CUVIDEOFORMAT &f, std::vector<Record> records) {
    const Driver &d = driver();
    PFN_status status = reinterpret_cast<PFN_status>(symbol(openLibrary(kCuvidName), "cuvidGetDecodeStatus"));
    Outcome out;
    if (!status) {
        ADD_FAILURE() << "no cuvidGetDecodeStatus";
        return out;
    }
    CUVIDDECODECREATEINFO ci =
        decoderCreateInfo(f.coded_width, f.coded_height, kSurfaces, 1, cudaVideoDeinterlaceMode_Weave, lock);
    CUvideodecoder dec = nullptr;
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    if (!dec) return out;
    CUVIDPROCPARAMS whole;
    std::memset(&whole, 0, sizeof whole);
    whole.progressive_frame = 1;  // the surface as it is
    for (Record &r : records) {
        r.pic.pBitstreamData = r.bits.data();
        r.pic.pSliceDataOffsets = r.offsets.data();
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidDecodePicture(dec, &r.pic));
        unsigned pitch = 0;
        out.pictures.push_back(mapSurface(ctx, dec, r.pic.CurrPicIdx, whole, f.coded_height, &pitch));
        CUVIDGETDECODESTATUS st;
        std::memset(&st, 0, sizeof st);
        EXPECT_EQ(CUDA_SUCCESS, status(dec, r.pic.CurrPicIdx, &st));
        out.statuses.push_back((uint32_t)st.decodeStatus);
    }
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    return out;
}

int references(const CUVIDPICPARAMS &pic) {
    int n = 0;
    for (const sg::H264DpbEntry &e : sg::h264Params(pic).dpb) n += e.PicIdx >= 0;
    return n;
}

// Every sample of the coded picture (a field's rows only) inverted.
std::vector<uint8_t> inverted(std::vector<uint8_t> nv12, const CUVIDPICPARAMS &pic, unsigned width, unsigned height) {
    const size_t pitch = nv12.size() / ((size_t)height * 3 / 2);
    const int parity = pic.field_pic_flag ? (pic.bottom_field_flag ? 1 : 0) : -1;
    for (unsigned plane = 0; plane < 2; ++plane) {
        const unsigned rows = plane ? height / 2 : height;
        uint8_t *base = nv12.data() + (plane ? pitch * height : 0);
        for (unsigned y = 0; y < rows; ++y) {
            if (parity >= 0 && (int)(y & 1u) != parity) continue;
            for (unsigned x = 0; x < width; ++x) base[y * pitch + x] = (uint8_t)(255 - base[y * pitch + x]);
        }
    }
    return nv12;
}

// The first reference whose field (1 top, 2 bottom) is used.
sg::H264DpbEntry &withField(sg::H264PicParams &r, int field) {
    for (sg::H264DpbEntry &e : r.dpb)
        if (e.PicIdx >= 0 && (e.used_for_reference & field)) return e;
    ADD_FAILURE() << "no reference of field " << field;
    return r.dpb[15];
}

using RecordReferences = PatternContextTest;

TEST_F(RecordReferences, ARecordThatNamesOtherReferencesGivesAWrongPicture) {
    using Change = std::function<void(sg::H264PicParams &, const CUVIDPICPARAMS &)>;
    struct {
        const char *what;
        Change change;
    } cases[] = {
        {"no references", [](sg::H264PicParams &r, const CUVIDPICPARAMS &) {
             for (sg::H264DpbEntry &e : r.dpb) e.PicIdx = -1;
         }},
        {"a reference left out", [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { r.dpb[1].PicIdx = -1; }},
        {"two surfaces swapped",
         [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { std::swap(r.dpb[0].PicIdx, r.dpb[1].PicIdx); }},
        {"another surface",
         [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { r.dpb[0].PicIdx = (r.dpb[0].PicIdx + 7) % kSurfaces; }},
        {"a reference named twice", [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { r.dpb[1] = r.dpb[0]; }},
        {"the picture's own surface added",
         [](sg::H264PicParams &r, const CUVIDPICPARAMS &p) {
             for (sg::H264DpbEntry &e : r.dpb)
                 if (e.PicIdx < 0) {
                     e = r.dpb[0];
                     e.PicIdx = p.CurrPicIdx;
                     break;
                 }
         }},
        {"a frame number off by one", [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { r.dpb[0].FrameIdx += 1; }},
        {"a short-term reference named long-term",
         [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { r.dpb[0].is_long_term = 1; }},
        {"one field of a reference left out",
         [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { r.dpb[0].used_for_reference ^= 2; }},
        {"a top field order count off",
         [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { withField(r, 1).FieldOrderCnt[0] += 2; }},
        {"a bottom field order count off",
         [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { withField(r, 2).FieldOrderCnt[1] -= 2; }},
        {"the transform bypass (High 4:4:4 Predictive)",
         [](sg::H264PicParams &r, const CUVIDPICPARAMS &) { r.qpprime_y_zero_transform_bypass_flag = 1; }},
    };
    for (const char *name : {"progressive-352x288", "fields/fields-192x128"}) {
        SCOPED_TRACE(name);
        Recorder rec(fixture(std::string(name) + ".h264"));
        const CUVIDEOFORMAT &f = rec.format;
        ASSERT_FALSE(rec.records.empty());
        // The picture to change: the first of at least two references, a
        // frame, or the second field of a pair where the stream has them
        // (a first field gives its status to its pair).
        size_t at = 0;
        for (size_t i = 0; i < rec.records.size() - 1 && !at; ++i) {
            const CUVIDPICPARAMS &p = rec.records[i].pic;
            if (references(p) >= 2 && (p.field_pic_flag ? p.second_field != 0 : f.progressive_sequence != 0)) at = i;
        }
        ASSERT_GT(at, 0u);
        const Outcome right = replay(ctx, lock, f, rec.records);
        ASSERT_EQ(rec.records.size(), right.statuses.size());
        for (size_t i = 0; i < right.statuses.size(); ++i)
            ASSERT_EQ((uint32_t)cuvidDecodeStatus_Success, right.statuses[i]) << "picture " << i << " as parsed";
        for (auto &c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<Record> records = rec.records;
            c.change(*sg::h264Params(records[at].pic), records[at].pic);
            const Outcome got = replay(ctx, lock, f, records);
            ASSERT_EQ(right.statuses.size(), got.statuses.size());
            for (size_t i = 0; i < got.statuses.size(); ++i) {
                if (i == at) {
                    EXPECT_EQ((uint32_t)cuvidDecodeStatus_Error, got.statuses[i]);
                    EXPECT_TRUE(inverted(right.pictures[i], records[i].pic, f.coded_width, f.coded_height) ==
                                got.pictures[i])
                        << "the right picture inverted";
                } else {
                    EXPECT_EQ(right.statuses[i], got.statuses[i]) << "picture " << i;
                    EXPECT_TRUE(right.pictures[i] == got.pictures[i]) << "picture " << i;
                }
            }
        }
    }
}

// The marking of H.264, step by step, over made-up P frames of 64 x 32
// (three reference frames, frame numbers of 4 bits, order counts of type 0,
// twice the frame number): each step's record names what the standard
// leaves marked, and a record that names what a parser would that missed
// one rule of it fails that picture alone.
TEST_F(RecordReferences, TheReferencesFollowTheMarkingOfTheSlices) {
    struct Op {
        unsigned op, a;
    };
    struct Ref {
        int surface, frameIdx;
        bool longTerm;
    };
    struct Step {
        int frameNum;
        int surface;
        std::vector<Op> ops;   // memory management operations (none: the sliding window)
        std::vector<Ref> refs;  // what the picture is predicted from
    };
    // IDR 0; 1; 2 ends frame 0 (operation 1) and makes frame 1 long-term 0
    // (operations 4 and 3); 3; 4 ends long-term 0 (operation 2) and is
    // long-term 0 itself (operation 6); 6 follows a gap (frame 5 is made up,
    // with no surface, and pushes frame 2 out of the window); 7 (frame 6
    // pushes frame 3 out: the made-up frame is younger); 13 follows a gap
    // longer than the window, which pushes out every short-term frame.
    const std::vector<Step> steps = {
        {0, 0, {}, {}},
        {1, 1, {}, {{0, 0, false}}},
        {2, 2, {{1, 1}, {4, 1}, {3, 0}}, {{0, 0, false}, {1, 1, false}}},
        {3, 3, {}, {{1, 0, true}, {2, 2, false}}},
        {4, 0, {{2, 0}, {6, 0}}, {{1, 0, true}, {2, 2, false}, {3, 3, false}}},
        {6, 4, {}, {{3, 3, false}, {0, 0, true}}},
        {7, 5, {}, {{0, 0, true}, {4, 6, false}}},
        {13, 6, {}, {{0, 0, true}}},
    };
    // A step's order count; the surface's picture for each frame number.
    auto order = [](int frameNum) { return 2 * frameNum; };
    auto slice = [](const Step &st) {
        nalwriter::Bits b;
        const bool idr = st.frameNum == 0;
        b.ue(0).ue(idr ? 7 : 5).ue(0).u(4, (uint64_t)st.frameNum);
        if (idr) b.ue(0);
        b.u(4, (uint64_t)(2 * st.frameNum) % 16);
        if (!idr) b.u(1, 0).u(1, 0);  // no override, list 0 not modified
        if (idr) {
            b.u(1, 0).u(1, 0);
        } else if (st.ops.empty()) {
            b.u(1, 0);
        } else {
            b.u(1, 1);
            for (const Op &o : st.ops) b.ue(o.op).ue(o.a);
            b.ue(0);
        }
        b.se(0).u(8, 0xa5);
        return b.startCoded(3, idr ? 5 : 1);
    };
    std::vector<Record> records;
    for (const Step &st : steps) {
        Record r;
        r.bits = slice(st);
        r.offsets = {0};
        std::memset(&r.pic, 0, sizeof r.pic);
        r.pic.PicWidthInMbs = 4;
        r.pic.FrameHeightInMbs = 2;
        r.pic.CurrPicIdx = st.surface;
        r.pic.nBitstreamDataLen = (unsigned)r.bits.size();
        r.pic.nNumSlices = 1;
        r.pic.ref_pic_flag = 1;
        sg::H264PicParams &h = *sg::h264Params(r.pic);
        h.frame_mbs_only_flag = 1;
        h.num_ref_frames = 3;
        h.ref_pic_flag = 1;
        h.frame_num = st.frameNum;
        h.CurrFieldOrderCnt[0] = h.CurrFieldOrderCnt[1] = order(st.frameNum);
        for (sg::H264DpbEntry &e : h.dpb) e.PicIdx = -1;
        for (size_t i = 0; i < st.refs.size(); ++i) {
            sg::H264DpbEntry &e = h.dpb[i];
            e.PicIdx = st.refs[i].surface;
            e.FrameIdx = st.refs[i].frameIdx;
            e.is_long_term = st.refs[i].longTerm;
            e.used_for_reference = 3;
            // The order counts of the picture that surface took last before.
            int fn = -1;
            for (const Step &before : steps) {
                if (&before == &st) break;
                if (before.surface == e.PicIdx) fn = before.frameNum;
            }
            e.FieldOrderCnt[0] = e.FieldOrderCnt[1] = order(fn);
        }
        records.push_back(std::move(r));
    }
    CUVIDEOFORMAT f;
    std::memset(&f, 0, sizeof f);
    f.coded_width = 64;
    f.coded_height = 32;
    const Outcome right = replay(ctx, lock, f, records);
    ASSERT_EQ(steps.size(), right.statuses.size());
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ((uint32_t)cuvidDecodeStatus_Success, right.statuses[i]) << "frame " << steps[i].frameNum;

    struct {
        const char *what;
        size_t step;
        std::function<void(sg::H264PicParams &)> change;
    } missed[] = {
        {"the frame operation 1 ended still named", 3,
         [](sg::H264PicParams &h) { h.dpb[2] = {0, 0, 0, 0, 3, {0, 0}}; }},
        {"operation 3 missed: frame 1 still short-term", 3,
         [](sg::H264PicParams &h) { h.dpb[0].is_long_term = 0, h.dpb[0].FrameIdx = 1; }},
        {"operation 2 missed: long-term 0 still named", 5,
         [](sg::H264PicParams &h) { h.dpb[2] = {1, 0, 1, 0, 3, {2, 2}}; }},
        {"operation 6 missed: frame 4 short-term", 5,
         [](sg::H264PicParams &h) { h.dpb[1].is_long_term = 0, h.dpb[1].FrameIdx = 4; }},
        {"the gap missed: frame 2 still named", 5, [](sg::H264PicParams &h) { h.dpb[2] = {2, 2, 0, 0, 3, {4, 4}}; }},
        {"the gap's frame named with a surface", 6,
         [](sg::H264PicParams &h) { h.dpb[2] = {1, 5, 0, 0, 3, {10, 10}}; }},
        {"the gap's frame taken as the oldest: frame 3 still named", 6,
         [](sg::H264PicParams &h) { h.dpb[2] = {3, 3, 0, 0, 3, {6, 6}}; }},
        {"the long gap missed: frame 7 still named", 7,
         [](sg::H264PicParams &h) { h.dpb[1] = {5, 7, 0, 0, 3, {14, 14}}; }},
    };
    for (auto &m : missed) {
        SCOPED_TRACE(m.what);
        std::vector<Record> changed = records;
        m.change(*sg::h264Params(changed[m.step].pic));
        const Outcome got = replay(ctx, lock, f, changed);
        ASSERT_EQ(steps.size(), got.statuses.size());
        for (size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ((uint32_t)(i == m.step ? cuvidDecodeStatus_Error : cuvidDecodeStatus_Success), got.statuses[i])
                << "frame " << steps[i].frameNum;
    }
}

}  // namespace
