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

}  // namespace
