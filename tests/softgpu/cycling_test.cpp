// A parser short of decode surfaces cycles through them, as the hardware's
// does: the next surface in turn takes the next picture, whatever it holds.
// Nothing is forced out early and no reference is dropped: a reference whose
// surface was overwritten is still named by later records (and the decoder
// marks a picture decoded from one with status Error, since its backends
// cannot show the hardware's wrong bytes), and a frame that waited for
// display is displayed from its surface all the same, showing the picture
// that overwrote it. A picture decoded into the surface of one of its own
// references is such a one too: the hardware reads the reference as it
// overwrites it. With the surfaces the sequence asks for, none of that.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "driver.h"
#include "decoder/records.h"
#include "session.h"

using namespace drvtest;

namespace {

typedef CUresult(CUDAAPI *PFN_status)(CUvideodecoder, int, CUVIDGETDECODESTATUS *);

// A client that decodes each picture, waits for it (a mapping waits for the
// decode engine) and notes its decode status and what it names.
struct Client {
    explicit Client(unsigned surfaces) : surfaces(surfaces) {
        const Driver &d = driver();
        status = reinterpret_cast<PFN_status>(symbol(openLibrary(kCuvidName), "cuvidGetDecodeStatus"));
        d.cuCtxCreate(&ctx, 0, 0);
        d.cuCtxPopCurrent(nullptr);
        d.cuvidCtxLockCreate(&lock, ctx);
        CUVIDPARSERPARAMS p = parserParams(cudaVideoCodec_H264, surfaces, 0, this, onSequence, onDecode, onDisplay);
        created = d.cuvidCreateVideoParser(&parser, &p);
    }
    ~Client() {
        const Driver &d = driver();
        if (parser) d.cuvidDestroyVideoParser(parser);
        if (decoder) d.cuvidDestroyDecoder(decoder);
        d.cuvidCtxLockDestroy(lock);
        d.cuCtxDestroy(ctx);
    }

    struct Decoded {
        int surface;
        std::array<int, 2> orderCounts;
        std::vector<std::pair<int, std::array<int, 2>>> references;  // surface, order counts
        uint32_t status;
    };

    static int CUDAAPI onSequence(void *self, CUVIDEOFORMAT *f) {
        Client &c = *static_cast<Client *>(self);
        c.leastSurfaces = reinterpret_cast<const unsigned char *>(&f->progressive_sequence)[3];
        if (c.decoder) return 1;
        CUVIDDECODECREATEINFO ci;
        std::memset(&ci, 0, sizeof ci);
        ci.CodecType = f->codec;
        ci.ChromaFormat = f->chroma_format;
        ci.ulWidth = ci.ulTargetWidth = f->coded_width;
        ci.ulHeight = ci.ulTargetHeight = f->coded_height;
        ci.ulNumDecodeSurfaces = c.surfaces;
        ci.ulNumOutputSurfaces = 1;
        ci.OutputFormat = cudaVideoSurfaceFormat_NV12;
        ci.DeinterlaceMode = cudaVideoDeinterlaceMode_Weave;
        ci.ulCreationFlags = cudaVideoCreate_PreferCUVID;
        ci.vidLock = c.lock;
        return driver().cuvidCreateDecoder(&c.decoder, &ci) == CUDA_SUCCESS ? 1 : 0;
    }
    static int CUDAAPI onDecode(void *self, CUVIDPICPARAMS *p) {
        Client &c = *static_cast<Client *>(self);
        const Driver &d = driver();
        const sg::H264PicParams &r = sg::h264Params(static_cast<const CUVIDPICPARAMS &>(*p));
        Decoded rec;
        rec.surface = p->CurrPicIdx;
        rec.orderCounts = {{r.CurrFieldOrderCnt[0], r.CurrFieldOrderCnt[1]}};
        for (const sg::H264DpbEntry &e : r.dpb)
            if (e.PicIdx >= 0) rec.references.push_back({e.PicIdx, {{e.FieldOrderCnt[0], e.FieldOrderCnt[1]}}});
        if (d.cuvidDecodePicture(c.decoder, p) != CUDA_SUCCESS) return 0;
        CUVIDPROCPARAMS vpp;
        std::memset(&vpp, 0, sizeof vpp);
        vpp.progressive_frame = 1;
        unsigned long long address = 0;
        unsigned pitch = 0;
        d.cuCtxPushCurrent(c.ctx);
        if (d.cuvidMapVideoFrame64(c.decoder, p->CurrPicIdx, &address, &pitch, &vpp) == CUDA_SUCCESS)
            d.cuvidUnmapVideoFrame64(c.decoder, address);
        d.cuCtxPopCurrent(nullptr);
        CUVIDGETDECODESTATUS st;
        std::memset(&st, 0, sizeof st);
        rec.status = c.status && c.status(c.decoder, p->CurrPicIdx, &st) == CUDA_SUCCESS ? (uint32_t)st.decodeStatus : 0;
        c.owner.resize(c.surfaces, -1);
        c.owner[(size_t)p->CurrPicIdx] = (int)c.decoded.size();
        c.decoded.push_back(rec);
        return 1;
    }
    static int CUDAAPI onDisplay(void *self, CUVIDPARSERDISPINFO *info) {
        Client &c = *static_cast<Client *>(self);
        c.owner.resize(c.surfaces, -1);
        c.shownOwners.push_back(c.owner[(size_t)info->picture_index]);
        return 1;
    }

    unsigned surfaces;
    PFN_status status = nullptr;
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    CUvideoparser parser = nullptr;
    CUvideodecoder decoder = nullptr;
    CUresult created = CUDA_ERROR_UNKNOWN;
    int leastSurfaces = 0;
    std::vector<Decoded> decoded;
    std::vector<int> owner;        // per surface, the decode number it holds
    std::vector<int> shownOwners;  // per display, the decode number its surface held
};

using SurfaceCycling = PatternBackendTest;

TEST_F(SurfaceCycling, TooFewSurfacesAreOverwrittenInTurnAndShowIt) {
    const std::string name = "progressive-352x288";
    const std::vector<uint8_t> stream = fixture(name + ".h264");
    const std::vector<int> order = fixtureOrder(name);
    ASSERT_FALSE(stream.empty());
    ASSERT_FALSE(order.empty());
    int least = 0;
    {
        Client probe(32);
        ASSERT_EQ(CUDA_SUCCESS, probe.created);
        CUVIDSOURCEDATAPACKET packet;
        std::memset(&packet, 0, sizeof packet);
        packet.payload = stream.data();
        packet.payload_size = (unsigned long)stream.size();
        packet.flags = CUVID_PKT_ENDOFSTREAM;
        ASSERT_EQ(CUDA_SUCCESS, driver().cuvidParseVideoData(probe.parser, &packet));
        least = probe.leastSurfaces;
    }
    ASSERT_GE(least, 4) << "a stream with references and reordering";

    struct {
        unsigned surfaces;
        bool enough;
    } cases[] = {{(unsigned)least, true}, {(unsigned)least + 4, true}, {2, false}, {3, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.surfaces) + " surfaces, the sequence asks for " + std::to_string(least));
        Client client(c.surfaces);
        ASSERT_EQ(CUDA_SUCCESS, client.created);
        CUVIDSOURCEDATAPACKET packet;
        std::memset(&packet, 0, sizeof packet);
        packet.payload = stream.data();
        packet.payload_size = (unsigned long)stream.size();
        packet.flags = CUVID_PKT_ENDOFSTREAM;
        ASSERT_EQ(CUDA_SUCCESS, driver().cuvidParseVideoData(client.parser, &packet));

        // Every picture decoded once and displayed once, in display order.
        ASSERT_EQ(order.size(), client.decoded.size());
        ASSERT_EQ(order.size(), client.shownOwners.size());
        // References whose surface took another picture since, or takes
        // this one, by the client's own count; the decoder says Error for
        // exactly those pictures.
        std::vector<std::array<int, 2>> held(c.surfaces, {{0, 0}});
        std::vector<bool> filled(c.surfaces, false);
        int stale = 0, errors = 0, wrongStatus = 0;
        for (const Client::Decoded &d : client.decoded) {
            bool fromOverwritten = false;
            for (const auto &ref : d.references) {
                ASSERT_LT(ref.first, (int)c.surfaces);
                if (filled[(size_t)ref.first] && held[(size_t)ref.first] != ref.second) fromOverwritten = true;
                if (ref.first == d.surface) fromOverwritten = true;
            }
            held[(size_t)d.surface] = d.orderCounts;
            filled[(size_t)d.surface] = true;
            stale += fromOverwritten;
            errors += d.status == cuvidDecodeStatus_Error;
            wrongStatus +=
                d.status != (uint32_t)(fromOverwritten ? cuvidDecodeStatus_Error : cuvidDecodeStatus_Success);
        }
        EXPECT_EQ(0, wrongStatus);
        // A display whose surface holds another picture than the one due.
        int shownOverwritten = 0;
        for (size_t i = 0; i < order.size(); ++i) shownOverwritten += client.shownOwners[i] != order[i];
        if (c.enough) {
            EXPECT_EQ(0, stale);
            EXPECT_EQ(0, errors);
            EXPECT_EQ(0, shownOverwritten);
        } else {
            EXPECT_GT(stale, 0) << "references were overwritten";
            EXPECT_EQ(stale, errors);
            EXPECT_GT(shownOverwritten, 0) << "frames waiting for display were overwritten";
        }
    }
}

}  // namespace
