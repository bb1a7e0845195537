// The decoder decodes each picture from the references its record names, as
// the hardware does: a record whose reference list is not what the slices
// predict the picture from (a wrong or missing reference, a wrong frame
// number, term, field or order count) gives decode status Error and a
// wrong picture, every sample of the right one inverted; the pictures
// around it are untouched. So does a record of the transform bypass, which
// NVIDIA's H.264 decoder does not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "driver.h"
#include "hevc/record.h"
#include "nalwriter.h"
#include "decoder/records.h"
#include "session.h"

using namespace drvtest;

namespace {

typedef CUresult(CUDAAPI *PFN_status)(CUvideodecoder, int, CUVIDGETDECODESTATUS *);

const unsigned kSurfaces = 20;

using Record = RecordedPicture;

// The records of a stream, as the parser makes them (nothing decoded).
struct Recorder {
    CUVIDEOFORMAT format;
    std::vector<Record> records;

    explicit Recorder(const std::vector<uint8_t> &stream, cudaVideoCodec codec = cudaVideoCodec_H264) {
        Recording r;
        EXPECT_TRUE(recordStream(stream, codec, kSurfaces, &r));
        format = r.format;
        records = std::move(r.pictures);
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
    if (f.codec == cudaVideoCodec_HEVC) ci.CodecType = f.codec;
    // An HEVC sequence's bit depth (byte 13 of the format): Main10 into P016.
    const unsigned char depth = reinterpret_cast<const unsigned char *>(&f.progressive_sequence)[1];
    if (f.codec == cudaVideoCodec_HEVC && depth) {
        ci.Reserved1[0] = depth;
        ci.OutputFormat = (cudaVideoSurfaceFormat)1;
    }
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

// Every sample of the coded picture (a field's rows only) inverted; `width`
// in bytes.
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
        if (!at) continue;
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
        unsigned op, a, b;  // b: the LongTermFrameIdx of operation 3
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
    // longer than the window, which pushes out every short-term frame; 14
    // gives long-term 0 to frame 13 (operation 3), so frame 4 that had it is
    // no reference any more; 15.
    const std::vector<Step> steps = {
        {0, 0, {}, {}},
        {1, 1, {}, {{0, 0, false}}},
        {2, 2, {{1, 1, 0}, {4, 1, 0}, {3, 0, 0}}, {{0, 0, false}, {1, 1, false}}},
        {3, 3, {}, {{1, 0, true}, {2, 2, false}}},
        {4, 0, {{2, 0, 0}, {6, 0, 0}}, {{1, 0, true}, {2, 2, false}, {3, 3, false}}},
        {6, 4, {}, {{3, 3, false}, {0, 0, true}}},
        {7, 5, {}, {{0, 0, true}, {4, 6, false}}},
        {13, 6, {}, {{0, 0, true}}},
        {14, 7, {{3, 0, 0}}, {{0, 0, true}, {6, 13, false}}},
        {15, 8, {}, {{6, 0, true}, {7, 14, false}}},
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
            for (const Op &o : st.ops) {
                b.ue(o.op).ue(o.a);
                if (o.op == 3) b.ue(o.b);
            }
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
        {"operation 3 kept long-term 0 on frame 4 as well", 9,
         [](sg::H264PicParams &h) { h.dpb[2] = {0, 0, 1, 0, 3, {8, 8}}; }},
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

// A record whose first slice offset is at or past the end of its bitstream
// is no picture an engine finds: it is read no further than the offset
// (under the address sanitizer a read past the buffer fails the test) and
// gives decode status Error and the right picture inverted; the pictures
// before it are untouched.
TEST_F(RecordReferences, AFirstSliceOffsetPastTheBitstreamIsAWrongPicture) {
    struct {
        const char *what;
        unsigned long long past;  // bytes past the end
    } cases[] = {
        {"at the end", 0},
        {"one byte past the end", 1},
        {"the largest offset", 0xffffffffull},
    };
    Recorder rec(fixture("progressive-352x288.h264"));
    const CUVIDEOFORMAT &f = rec.format;
    ASSERT_GT(rec.records.size(), 4u);
    const size_t at = 3;
    ASSERT_GE(references(rec.records[at].pic), 1);
    const Outcome right = replay(ctx, lock, f, rec.records);
    ASSERT_EQ(rec.records.size(), right.statuses.size());
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Record> records = rec.records;
        Record &r = records[at];
        r.offsets[0] = (unsigned)std::min<unsigned long long>(r.pic.nBitstreamDataLen + c.past, 0xffffffffull);
        const Outcome got = replay(ctx, lock, f, records);
        ASSERT_EQ(right.statuses.size(), got.statuses.size());
        EXPECT_EQ((uint32_t)cuvidDecodeStatus_Error, got.statuses[at]);
        EXPECT_TRUE(inverted(right.pictures[at], r.pic, f.coded_width, f.coded_height) == got.pictures[at])
            << "the right picture inverted";
        for (size_t i = 0; i < at; ++i) {
            EXPECT_EQ(right.statuses[i], got.statuses[i]) << "picture " << i;
            EXPECT_TRUE(right.pictures[i] == got.pictures[i]) << "picture " << i;
        }
    }
}

// HEVC: the record's reference picture set against the one its slice
// header names, on libx265 streams (each slice header has its own set)
// recorded by the driver's parser: a record changed at one picture gives
// that picture decode status Error and the right picture inverted; every
// other picture is untouched. The picture changed is the first that uses
// references before and after it, or, for a change of the pictures kept
// for later, the first that keeps some (in these streams a CRA picture).
TEST_F(RecordReferences, AnHevcRecordThatNamesOtherReferencesGivesAWrongPicture) {
    using R = sg::HevcPicParams;
    enum Kind { kUses, kKeeps };
    // The entry of the first picture of a current list.
    auto firstBefore = [](R &r) -> int { return r.RefPicSetStCurrBefore[0]; };
    auto firstAfter = [](R &r) -> int { return r.RefPicSetStCurrAfter[0]; };
    // Whether entry j is kept for later (listed, in no current list).
    auto kept = [](const R &r, int j, int current) {
        bool used = false;
        for (int i = 0; i < r.NumPocStCurrBefore; ++i) used = used || r.RefPicSetStCurrBefore[i] == j;
        for (int i = 0; i < r.NumPocStCurrAfter; ++i) used = used || r.RefPicSetStCurrAfter[i] == j;
        for (int i = 0; i < r.NumPocLtCurr; ++i) used = used || r.RefPicSetLtCurr[i] == j;
        return r.RefPicIdx[j] >= 0 && r.RefPicIdx[j] != current && !used;
    };
    struct Case {
        const char *what;
        Kind kind;
        std::function<void(R &, const CUVIDPICPARAMS &)> change;
        int runs;
    } cases[] = {
        {"no references", kUses,
         [](R &r, const CUVIDPICPARAMS &) {
             for (int &s : r.RefPicIdx) s = -1;
             r.NumPocStCurrBefore = r.NumPocStCurrAfter = r.NumPocLtCurr = r.NumPocTotalCurr = 0;
         }, 0},
        {"a reference left out of its list", kUses,
         [](R &r, const CUVIDPICPARAMS &) {
             r.RefPicSetStCurrBefore[0] = r.RefPicSetStCurrBefore[r.NumPocStCurrBefore - 1];
             --r.NumPocStCurrBefore, --r.NumPocTotalCurr;
         }, 0},
        {"a reference's entry cleared", kUses, [&](R &r, const CUVIDPICPARAMS &) { r.RefPicIdx[firstAfter(r)] = -1; },
         0},
        {"one picture kept for later left out", kKeeps,
         [&](R &r, const CUVIDPICPARAMS &p) {
             for (int j = 0; j < 16; ++j)
                 if (kept(r, j, p.CurrPicIdx)) {
                     r.RefPicIdx[j] = -1;
                     return;
                 }
         }, 0},
        {"a picture kept for later named long-term", kKeeps,
         [&](R &r, const CUVIDPICPARAMS &p) {
             for (int j = 0; j < 16; ++j)
                 if (kept(r, j, p.CurrPicIdx)) {
                     r.IsLongTerm[j] = 1;
                     return;
                 }
         }, 0},
        {"two surfaces swapped", kUses,
         [&](R &r, const CUVIDPICPARAMS &) { std::swap(r.RefPicIdx[firstBefore(r)], r.RefPicIdx[firstAfter(r)]); }, 0},
        {"another surface", kUses,
         [&](R &r, const CUVIDPICPARAMS &) {
             int &s = r.RefPicIdx[firstBefore(r)];
             s = (s + 7) % (int)kSurfaces;
         }, 0},
        {"a reference's order count off", kUses,
         [&](R &r, const CUVIDPICPARAMS &) { r.PicOrderCntVal[firstAfter(r)] += 1; }, 0},
        {"the picture's order count off", kUses, [](R &r, const CUVIDPICPARAMS &) { r.CurrPicOrderCntVal += 1; }, 0},
        {"the lists before and after swapped", kUses,
         [](R &r, const CUVIDPICPARAMS &) {
             for (int i = 0; i < 8; ++i) std::swap(r.RefPicSetStCurrBefore[i], r.RefPicSetStCurrAfter[i]);
             std::swap(r.NumPocStCurrBefore, r.NumPocStCurrAfter);
         }, 0},
        {"a short-term reference named long-term", kUses,
         [&](R &r, const CUVIDPICPARAMS &) { r.IsLongTerm[firstBefore(r)] = 1; }, 0},
        {"a reference named twice", kUses,
         [&](R &r, const CUVIDPICPARAMS &) {
             for (int j = 0; j < 16; ++j)
                 if (r.RefPicIdx[j] < 0) {
                     r.RefPicIdx[j] = r.RefPicIdx[firstBefore(r)];
                     r.PicOrderCntVal[j] = r.PicOrderCntVal[firstBefore(r)];
                     return;
                 }
         }, 0},
        {"the count of the current pictures off", kUses, [](R &r, const CUVIDPICPARAMS &) { r.NumPocTotalCurr += 1; },
         0},
        {"the bits of the slice's own set off", kUses,
         [](R &r, const CUVIDPICPARAMS &) { r.NumBitsForShortTermRPSInSlice += 1; }, 0},
    };
    for (const char *name : {"bpyramid-352x288", "main10-352x288", "opengop-320x240"}) {
        SCOPED_TRACE(name);
        Recorder rec(fixture(std::string("hevc/") + name + ".hevc"), cudaVideoCodec_HEVC);
        const CUVIDEOFORMAT &f = rec.format;
        ASSERT_FALSE(rec.records.empty());
        const unsigned rowBytes = f.coded_width * (name[0] == 'm' ? 2 : 1);
        size_t at[2] = {0, 0};
        for (size_t i = 0; i + 1 < rec.records.size(); ++i) {
            const int current = rec.records[i].pic.CurrPicIdx;
            const R &r = *sg::hevcParams(rec.records[i].pic);
            bool keeps = false;
            for (int j = 0; j < 16; ++j) keeps = keeps || kept(r, j, current);
            if (!at[kUses] && r.NumPocStCurrBefore >= 1 && r.NumPocStCurrAfter >= 1) at[kUses] = i;
            if (!at[kKeeps] && keeps) at[kKeeps] = i;
        }
        const Outcome right = replay(ctx, lock, f, rec.records);
        ASSERT_EQ(rec.records.size(), right.statuses.size());
        for (size_t i = 0; i < right.statuses.size(); ++i)
            ASSERT_EQ((uint32_t)cuvidDecodeStatus_Success, right.statuses[i]) << "picture " << i << " as parsed";
        for (Case &c : cases) {
            const size_t changed = at[c.kind];
            if (!changed) continue;
            SCOPED_TRACE(c.what);
            ++c.runs;
            std::vector<Record> records = rec.records;
            c.change(*sg::hevcParams(records[changed].pic), records[changed].pic);
            const Outcome got = replay(ctx, lock, f, records);
            ASSERT_EQ(right.statuses.size(), got.statuses.size());
            for (size_t i = 0; i < got.statuses.size(); ++i) {
                if (i == changed) {
                    EXPECT_EQ((uint32_t)cuvidDecodeStatus_Error, got.statuses[i]);
                    EXPECT_TRUE(inverted(right.pictures[i], records[i].pic, rowBytes, f.coded_height) ==
                                got.pictures[i])
                        << "the right picture inverted";
                } else {
                    EXPECT_EQ(right.statuses[i], got.statuses[i]) << "picture " << i;
                    EXPECT_TRUE(right.pictures[i] == got.pictures[i]) << "picture " << i;
                }
            }
        }
    }
    for (const Case &c : cases) EXPECT_GT(c.runs, 0) << c.what << ": no picture of its kind in the streams";
}

// HEVC beyond what libx265 writes, over made-up P pictures of 144 x 144
// (order counts of 4 bits, long-term pictures, two short-term sets in
// the sequence parameter set, which no record carries): a set of the
// sequence's is taken from the record, but a picture that a set before it
// dropped is no reference any more; long-term pictures are checked by their
// least significant bits or whole order count, as the slice gives them.
// The last picture is a trailing I picture that keeps two pictures for
// later ones: a record that lists neither is wrong, unless the picture is
// a CRA one (after an end of sequence that its client did not pass on, a
// CRA picture keeps none).
TEST_F(RecordReferences, HevcSetsOfTheSequenceAndLongTermPictures) {
    struct Ref {
        int surface, poc;
        bool longTerm, used;
    };
    struct Lt {
        int lsb;
        bool msb;  // delta_poc_msb_present_flag, with a cycle of 0
    };
    struct Step {
        int poc, surface;
        int spsSet;                // -1: the slice's own set, of the deltas below (all used)
        std::vector<int> deltas;   // negative
        std::vector<Lt> lt;        // all used
        std::vector<Ref> refs;     // the record's
        bool keeps = false;        // an I picture: the deltas and long-term pictures only kept for later
        bool cra = false;
    };
    // A CRA picture of order count 17 (least significant bits 1) first.
    const std::vector<Step> steps = {
        {17, 0, -1, {}, {}, {}},
        {18, 1, 0, {}, {}, {{0, 17, false, true}}},
        {19, 2, -1, {-1}, {{1, false}}, {{1, 18, false, true}, {0, 17, true, true}}},
        {20, 3, -1, {-1}, {{1, true}}, {{2, 19, false, true}, {0, 17, true, true}}},
        {21, 4, 1, {}, {{1, false}}, {{3, 20, false, true}, {0, 17, true, true}}},
        {22, 5, 0, {}, {{1, false}}, {{4, 21, false, true}, {0, 17, true, true}}},
        {23, 6, -1, {-1}, {{1, false}}, {{5, 22, false, false}, {0, 17, true, false}}, true},
    };
    auto slice = [](const Step &st) {
        nalwriter::Bits b;
        const bool cra = st.poc == 17 || st.cra, intra = cra || st.keeps;
        b.u(1, 1);           // first_slice_segment_in_pic_flag
        if (cra) b.u(1, 0);  // no_output_of_prior_pics_flag
        b.ue(0);             // pps id
        b.ue(intra ? 2 : 1);  // I, P
        b.u(4, (uint64_t)st.poc % 16);
        if (st.spsSet >= 0) {
            b.u(1, 1).u(1, (uint64_t)st.spsSet);  // a set of the sequence's (of two)
        } else {
            b.u(1, 0).u(1, 0);  // the slice's own, not predicted
            b.ue(st.deltas.size()).ue(0);
            int before = 0;
            for (int d : st.deltas) {
                b.ue((uint64_t)(before - d - 1)).u(1, st.keeps ? 0 : 1);
                before = d;
            }
        }
        b.ue(st.lt.size());
        for (const Lt &l : st.lt) {
            b.u(4, (uint64_t)l.lsb).u(1, st.keeps ? 0 : 1).u(1, l.msb ? 1 : 0);
            if (l.msb) b.ue(0);
        }
        if (!intra) {
            b.u(1, 0);  // num_ref_idx_active_override_flag
            b.ue(0);    // five_minus_max_num_merge_cand
        }
        b.se(0);  // slice_qp_delta
        std::vector<unsigned char> unit = b.unit((unsigned char)((cra ? 21 : 1) << 1));
        unit.insert(unit.begin() + 1, 1);  // nuh_temporal_id_plus1
        unit.insert(unit.begin(), {0, 0, 1});
        return unit;
    };
    auto recordsOf = [&](const std::vector<Step> &of) {
        std::vector<Record> records;
        for (const Step &st : of) {
            Record r;
            r.bits = slice(st);
            r.offsets = {0};
            std::memset(&r.pic, 0, sizeof r.pic);
            r.pic.PicWidthInMbs = r.pic.FrameHeightInMbs = 9;
            r.pic.CurrPicIdx = st.surface;
            r.pic.nBitstreamDataLen = (unsigned)r.bits.size();
            r.pic.nNumSlices = 1;
            r.pic.intra_pic_flag = st.poc == 17 || st.cra || st.keeps;
            sg::HevcPicParams &h = *sg::hevcParams(r.pic);
            h.pic_width_in_luma_samples = h.pic_height_in_luma_samples = 144;
            h.log2_diff_max_min_luma_coding_block_size = 1;
            h.num_short_term_ref_pic_sets = 2;
            h.long_term_ref_pics_present_flag = 1;
            h.IrapPicFlag = st.poc == 17 || st.cra;
            h.CurrPicOrderCntVal = st.poc;
            int bits = 0;
            // What the slice spends on its own set: the prediction flag, the
            // counts (ue 1 or 0, then 0) and each delta (ue 0) with its flag.
            if (st.spsSet < 0) bits = 1 + (st.deltas.size() == 1 ? 3 : 1) + 1 + 2 * (int)st.deltas.size();
            h.NumBitsForShortTermRPSInSlice = bits;
            for (int &x : h.RefPicIdx) x = -1;
            for (size_t i = 0; i < st.refs.size(); ++i) {
                const Ref &f = st.refs[i];
                h.RefPicIdx[i] = f.surface;
                h.PicOrderCntVal[i] = f.poc;
                h.IsLongTerm[i] = f.longTerm;
                if (!f.used) continue;
                if (f.longTerm)
                    h.RefPicSetLtCurr[h.NumPocLtCurr++] = (unsigned char)i;
                else
                    h.RefPicSetStCurrBefore[h.NumPocStCurrBefore++] = (unsigned char)i;
                ++h.NumPocTotalCurr;
            }
            records.push_back(std::move(r));
        }
        return records;
    };
    CUVIDEOFORMAT f;
    std::memset(&f, 0, sizeof f);
    f.codec = cudaVideoCodec_HEVC;
    f.coded_width = f.coded_height = 144;
    const Outcome right = replay(ctx, lock, f, recordsOf(steps));
    ASSERT_EQ(steps.size(), right.statuses.size());
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ((uint32_t)cuvidDecodeStatus_Success, right.statuses[i]) << "picture " << steps[i].poc;

    struct {
        const char *what;
        size_t step;
        std::vector<Ref> refs;
        uint32_t want;
        bool cra = false;  // the picture made a CRA one
    } variants[] = {
        {"a set of the sequence's: its picture taken as kept for later", 1, {{0, 17, false, false}},
         cuvidDecodeStatus_Success},
        {"a set of the sequence's names a picture the set before dropped", 4,
         {{1, 18, false, true}, {0, 17, true, true}}, cuvidDecodeStatus_Error},
        {"a picture that the record of a set of the sequence's left out named again", 5,
         {{2, 19, false, true}, {0, 17, true, true}}, cuvidDecodeStatus_Error},
        {"the long-term picture named short-term", 2, {{1, 18, false, true}, {0, 17, false, true}},
         cuvidDecodeStatus_Error},
        {"another long-term picture (other least significant bits)", 2,
         {{1, 18, false, true}, {1, 18, true, true}}, cuvidDecodeStatus_Error},
        {"the long-term picture left out", 3, {{2, 19, false, true}}, cuvidDecodeStatus_Error},
        {"a picture outside the set listed", 3,
         {{2, 19, false, true}, {0, 17, true, true}, {1, 18, false, false}}, cuvidDecodeStatus_Error},
        {"a trailing picture lists none of the pictures it keeps", 6, {}, cuvidDecodeStatus_Error},
        {"a trailing picture lists one of the two it keeps", 6, {{0, 17, true, false}}, cuvidDecodeStatus_Error},
        {"a CRA picture lists none of the pictures it keeps", 6, {}, cuvidDecodeStatus_Success, true},
        {"a CRA picture lists one of the two it keeps", 6, {{5, 22, false, false}}, cuvidDecodeStatus_Error, true},
    };
    for (auto &v : variants) {
        SCOPED_TRACE(v.what);
        std::vector<Step> changed = steps;
        changed[v.step].refs = v.refs;
        changed[v.step].cra = v.cra;
        const Outcome got = replay(ctx, lock, f, recordsOf(changed));
        ASSERT_EQ(steps.size(), got.statuses.size());
        for (size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(i == v.step ? v.want : (uint32_t)cuvidDecodeStatus_Success, got.statuses[i])
                << "picture " << steps[i].poc;
    }
}

// A record whose parameter-set fields lie outside HEVC's ranges, or whose
// order counts are at the ends of an int, is read safely and gives its
// picture decode status Error; the pictures after it decode as before.
TEST_F(RecordReferences, AnHevcRecordOutsideHevcsRangesIsAWrongPicture) {
    using R = sg::HevcPicParams;
    struct {
        const char *what;
        std::function<void(R &)> change;
        bool others;  // the pictures after it are untouched
    } cases[] = {
        {"coding blocks of 2^258", [](R &r) { r.log2_min_luma_coding_block_size_minus3 = 255; }, true},
        {"coding tree blocks beyond 64", [](R &r) { r.log2_diff_max_min_luma_coding_block_size = 200; }, true},
        {"order counts of 259 bits", [](R &r) { r.log2_max_pic_order_cnt_lsb_minus4 = 255; }, true},
        {"255 short-term sets of the sequence", [](R &r) { r.num_short_term_ref_pic_sets = 255; }, true},
        {"255 long-term candidates", [](R &r) {
             r.long_term_ref_pics_present_flag = 1;
             r.num_long_term_ref_pics_sps = 255;
         }, true},
        // (the order count is the slice's from here on: the pictures after
        // it may name the picture by it)
        {"the largest order count", [](R &r) { r.CurrPicOrderCntVal = 0x7fffffff; }, false},
        {"the smallest reference order counts", [](R &r) {
             for (int &p : r.PicOrderCntVal) p = (int)0x80000000u;
         }, false},
    };
    Recorder rec(fixture("hevc/bpyramid-352x288.hevc"), cudaVideoCodec_HEVC);
    const CUVIDEOFORMAT &f = rec.format;
    ASSERT_GT(rec.records.size(), 4u);
    const size_t at = 3;
    const Outcome right = replay(ctx, lock, f, rec.records);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Record> records = rec.records;
        c.change(*sg::hevcParams(records[at].pic));
        const Outcome got = replay(ctx, lock, f, records);
        ASSERT_EQ(right.statuses.size(), got.statuses.size());
        EXPECT_EQ((uint32_t)cuvidDecodeStatus_Error, got.statuses[at]);
        for (size_t i = 0; i < at; ++i) EXPECT_EQ(right.statuses[i], got.statuses[i]) << "picture " << i;
        if (!c.others) continue;
        for (size_t i = at + 1; i < got.statuses.size(); ++i)
            EXPECT_EQ(right.statuses[i], got.statuses[i]) << "picture " << i;
    }
}

}  // namespace
