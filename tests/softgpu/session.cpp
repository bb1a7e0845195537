/*
 * Drives the driver's decoding entry points for the tests and records what comes back. Bytes given
 * to feed go to the parser, whose callbacks find their Session through the user pointer:
 * onSequence creates the decoder, onDecode submits a picture and notes which surface it went into,
 * and onDisplay copies the surface out. The surfaceOwner table links the last two, turning a
 * displayed surface index into a position in decoded. The free functions do single steps of this
 * without a parser, or prepare expected data.
 */
#include "session.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "driver.h"
#include "fixtures.h"
#include "hoststream.h"
#include "backends/pattern.h"

namespace drvtest {

// The fixtures where the other suites find them (tests/common).
std::vector<uint8_t> fixture(const std::string &name) {
    return hoststream::readFile(fixtures::hostPath(fixtures::folder() + "/" + name));
}

std::vector<int> fixtureOrder(const std::string &name) { return fixtures::displayOrder(name); }

void PatternBackendTest::SetUp() {
    ASSERT_TRUE(ok()) << "unbound: " << missing();
    ASSERT_EQ(0, d.sg.configure(R"({"backend": "pattern"})"));
}

void PatternBackendTest::TearDown() {
    d.sg.configure(nullptr);
    EXPECT_EQ("", testdriver::liveObjects(accounts()));
}

void PatternContextTest::SetUp() {
    PatternBackendTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
    // cuCtxCreate leaves the new context current on this thread; mapSurface pushes it for as long
    // as it needs it.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLockCreate(&lock, ctx));
}

void PatternContextTest::TearDown() {
    // Runs even when SetUp failed halfway, hence the null checks. The base comes last because it
    // expects no live objects, and these two would still count.
    if (lock) d.cuvidCtxLockDestroy(lock);
    if (ctx) d.cuCtxDestroy(ctx);
    PatternBackendTest::TearDown();
}

std::vector<uint8_t> mapSurface(CUcontext ctx, CUvideodecoder dec, int index, const CUVIDPROCPARAMS &params,
                                unsigned height, unsigned *pitch) {
    const Driver &d = driver();
    // The map call takes a pointer to non-const parameters, so it gets a copy.
    CUVIDPROCPARAMS vpp = params;
    unsigned long long address = 0;
    std::vector<uint8_t> out;
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(ctx));
    if (d.cuvidMapVideoFrame64(dec, index, &address, pitch, &vpp) == CUDA_SUCCESS) {
        // NV12 has height rows of luma and half as many of interleaved chroma: pitch 256 and
        // height 64 give 256 * 96 = 24576 bytes. The cast keeps the product out of 32-bit
        // arithmetic.
        out.resize((size_t)*pitch * height * 3 / 2);
        EXPECT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoH(out.data(), (CUdeviceptr)address, out.size()));
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame64(dec, address));
    }
    EXPECT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    return out;
}

CUVIDPICPARAMS slicePicture(const CUVIDDECODECREATEINFO &ci, int index, const std::vector<uint8_t> &slice, int field,
                            bool second) {
    // Static because the returned record keeps its address after this function ends.
    static const unsigned kFirstSliceAtZero = 0;
    CUVIDPICPARAMS pic;
    std::memset(&pic, 0, sizeof pic);
    pic.PicWidthInMbs = (int)(ci.ulWidth / 16);
    pic.FrameHeightInMbs = (int)(ci.ulHeight / 16);
    pic.CurrPicIdx = index;
    pic.nBitstreamDataLen = (unsigned)slice.size();
    pic.pBitstreamData = slice.data();
    pic.nNumSlices = 1;
    pic.pSliceDataOffsets = &kFirstSliceAtZero;
    // -1 gives flags 0 and 0, a top field 1 and 0, a bottom field 1 and 1. FrameHeightInMbs stays
    // the height of the whole frame for fields too.
    pic.field_pic_flag = field >= 0;
    pic.bottom_field_flag = field == 1;
    pic.second_field = second;
    return pic;
}

CUresult decodeSlice(CUvideodecoder dec, const CUVIDDECODECREATEINFO &ci, int index, const std::vector<uint8_t> &slice,
                     int field, bool second) {
    CUVIDPICPARAMS pic = slicePicture(ci, index, slice, field, second);
    return driver().cuvidDecodePicture(dec, &pic);
}

std::vector<CodedPicture> codedPictures(const std::vector<uint8_t> &s) {
    // Units between start codes, trailing zeros dropped.
    std::vector<std::pair<size_t, size_t>> units;
    // The largest size_t means no start code was seen yet; bytes before the first one belong to no
    // unit.
    size_t start = (size_t)-1;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != (size_t)-1) units.push_back({start, i});
            start = i + 3;
            i += 2;
        }
    }
    if (start != (size_t)-1) units.push_back({start, s.size()});
    std::vector<CodedPicture> pictures;
    for (auto u : units) {
        // A four-byte start code is matched at its second zero, which leaves its first zero at the
        // end of the unit before.
        size_t end = u.second;
        while (end > u.first && s[end - 1] == 0) --end;
        // The slice test below reads the byte after the unit header, so a unit needs at least two
        // bytes.
        if (end <= u.first + 1) continue;
        int type = s[u.first] & 0x1f;
        if (type != 1 && type != 5) continue;
        // Exp-Golomb codes 0 as the single bit 1, and any larger value starts with a 0 bit, so the
        // top bit decides.
        bool first = (s[u.first + 1] & 0x80) != 0;  // first_mb_in_slice == 0
        // A stream that begins in the middle of a picture still gets an entry for its first
        // slices.
        if (first || pictures.empty()) pictures.emplace_back();
        pictures.back().slices.emplace_back(s.begin() + (long)u.first, s.begin() + (long)end);
    }
    return pictures;
}

// Only the parser's result is kept, in createResult. The parser holds this as its user pointer, so
// the Session must stay at one address while the parser lives. The decoder waits for onSequence,
// where the coded size is known.
Session::Session(const Options &o) : options(o) {
    const Driver &d = driver();
    d.cuCtxCreate(&ctx, CU_CTX_SCHED_BLOCKING_SYNC, 0);
    d.cuCtxPopCurrent(nullptr);
    d.cuvidCtxLockCreate(&lock, ctx);
    CUVIDPARSERPARAMS p = parserParams(o.codec, o.parserSurfaces, o.displayDelay, this,
        onSequence, onDecode, onDisplay);
    p.ulErrorThreshold = o.errorThreshold;
    createResult = d.cuvidCreateVideoParser(&parser, &p);
}

// The parser goes first, since its callbacks use the decoder; then the decoder, which was created
// with the lock; then the lock and its context.
Session::~Session() {
    const Driver &d = driver();
    if (parser) d.cuvidDestroyVideoParser(parser);
    if (decoder) d.cuvidDestroyDecoder(decoder);
    if (lock) d.cuvidCtxLockDestroy(lock);
    if (ctx) d.cuCtxDestroy(ctx);
}

CUresult Session::feed(const uint8_t *data, size_t size, unsigned long flags, long long timestamp) {
    CUVIDSOURCEDATAPACKET packet;
    std::memset(&packet, 0, sizeof packet);
    packet.flags = flags;
    packet.payload_size = size;
    packet.payload = data;
    packet.timestamp = timestamp;
    return driver().cuvidParseVideoData(parser, &packet);
}

// Pieces ignore unit boundaries: 100 bytes in chunks of 37 go as 37, 37 and 26. The chunk must not
// be 0, or the loop would not advance. Stops at the first error.
CUresult Session::feed(const std::vector<uint8_t> &data, size_t chunk) {
    for (size_t at = 0; at < data.size(); at += chunk) {
        CUresult r = feed(data.data() + at, std::min(chunk, data.size() - at));
        if (r != CUDA_SUCCESS) return r;
    }
    return CUDA_SUCCESS;
}

CUresult Session::end() { return feed(nullptr, 0, CUVID_PKT_ENDOFSTREAM); }

int CUDAAPI Session::onSequence(void *self, CUVIDEOFORMAT *f) {
    Session &s = *static_cast<Session *>(self);
    s.formats.push_back(*f);
    if (s.options.refuseSequence) return 0;
    // A later sequence is recorded in formats but keeps the first decoder and its createInfo.
    if (s.decoder) return 1;
    CUVIDDECODECREATEINFO &ci = s.createInfo;
    std::memset(&ci, 0, sizeof ci);
    ci.CodecType = f->codec;
    ci.ChromaFormat = f->chroma_format;
    ci.ulWidth = ci.ulTargetWidth = f->coded_width;
    ci.ulHeight = ci.ulTargetHeight = f->coded_height;
    ci.ulNumDecodeSurfaces = s.options.decoderSurfaces;
    ci.OutputFormat = cudaVideoSurfaceFormat_NV12;
    // The bit depth is read as the byte right after progressive_sequence; a 10-bit stream has 2
    // there.
    const unsigned char bitDepthMinus8 = reinterpret_cast<const unsigned char *>(&f->progressive_sequence)[1];
    if (f->codec == cudaVideoCodec_HEVC && bitDepthMinus8 > 0) {
        ci.Reserved1[0] = bitDepthMinus8;  // bitDepthMinus8, into P016
        const uint32_t p016 = 1;
        std::memcpy(&ci.OutputFormat, &p016, sizeof p016);
    }
    // Woven frames, as ffmpeg's cuvid decoder asks by default: the pictures
    // are compared with a software decode, which weaves (the deinterlacing
    // modes have tests of their own).
    ci.DeinterlaceMode = cudaVideoDeinterlaceMode_Weave;
    ci.ulNumOutputSurfaces = s.options.outputSurfaces;
    ci.ulCreationFlags = cudaVideoCreate_PreferCUVID;
    ci.vidLock = s.lock;
    // -1 marks a surface nothing was decoded into yet.
    s.surfaceOwner.assign(s.options.decoderSurfaces, -1);
    return driver().cuvidCreateDecoder(&s.decoder, &ci) == CUDA_SUCCESS ? 1 : 0;
}

int CUDAAPI Session::onDecode(void *self, CUVIDPICPARAMS *p) {
    Session &s = *static_cast<Session *>(self);
    Decoded rec;
    rec.params = *p;
    rec.params.pBitstreamData = nullptr;
    rec.params.pSliceDataOffsets = nullptr;
    // Taken before changeRecord can run, so the seed is that of the slices as the parser delivered
    // them.
    rec.seed = softgpu_pattern_seed_annexb(p->pBitstreamData, p->nBitstreamDataLen);
    rec.displaysBefore = (int)s.shown.size();
    // Equals the index this record gets in decoded, which holds because each path below pushes
    // exactly one record, refused pictures included.
    const int number = (int)s.decoded.size();
    if (number == s.options.refuseDecodeAt) {
        rec.result = CUDA_ERROR_UNKNOWN;
        s.decoded.push_back(rec);
        return 0;
    }
    if (s.options.changeRecord) {
        s.options.changeRecord(number, *p);
        // Copied again so the record shows what the driver was given, again without the pointers.
        rec.params = *p;
        rec.params.pBitstreamData = nullptr;
        rec.params.pSliceDataOffsets = nullptr;
    }
    rec.result = driver().cuvidDecodePicture(s.decoder, p);
    // Set even when the decode failed. The second field of a pair replaces the first, so fields 0
    // and 1 in one surface are displayed as number 1.
    if (p->CurrPicIdx >= 0 && p->CurrPicIdx < (int)s.surfaceOwner.size()) s.surfaceOwner[p->CurrPicIdx] = number;
    s.decoded.push_back(rec);
    return rec.result == CUDA_SUCCESS ? 1 : 0;
}

int CUDAAPI Session::onDisplay(void *self, CUVIDPARSERDISPINFO *info) {
    Session &s = *static_cast<Session *>(self);
    const Driver &d = driver();
    Shown shown;
    shown.info = *info;
    // Looked up at display time: if the surface was decoded into again meanwhile, the later
    // picture's number is reported.
    shown.decodeNumber = info->picture_index >= 0 && info->picture_index < (int)s.surfaceOwner.size()
                             ? s.surfaceOwner[info->picture_index]
                             : -1;
    shown.pitch = 0;
    shown.mapResult = CUDA_SUCCESS;
    shown.decodeStatus = 0;
    if (s.options.copyPictures) {
        d.cuCtxPushCurrent(s.ctx);
        CUVIDPROCPARAMS vpp;
        std::memset(&vpp, 0, sizeof vpp);
        vpp.progressive_frame = info->progressive_frame;
        vpp.top_field_first = info->top_field_first;
        unsigned long long address = 0;
        unsigned pitch = 0;
        shown.mapResult = d.cuvidMapVideoFrame64(s.decoder, info->picture_index, &address, &pitch, &vpp);
        if (shown.mapResult == CUDA_SUCCESS) {
            size_t bytes = (size_t)pitch * s.createInfo.ulTargetHeight * 3 / 2;
            void *host = nullptr;
            d.cuMemAllocHost(&host, bytes);
            d.cuMemcpyDtoHAsync(host, (CUdeviceptr)address, bytes, nullptr);
            // The copy is asynchronous, so it has to finish before the host buffer is read and
            // freed and the surface unmapped.
            d.cuCtxSynchronize();
            shown.nv12.assign(static_cast<uint8_t *>(host), static_cast<uint8_t *>(host) + bytes);
            shown.pitch = pitch;
            d.cuMemFreeHost(host);
            d.cuvidUnmapVideoFrame64(s.decoder, address);
            // The engine is done with the surface once it is mapped.
            typedef CUresult(CUDAAPI * Status)(CUvideodecoder, int, CUVIDGETDECODESTATUS *);
            static const Status status =
                reinterpret_cast<Status>(symbol(openLibrary(kCuvidName), "cuvidGetDecodeStatus"));
            CUVIDGETDECODESTATUS st;
            std::memset(&st, 0, sizeof st);
            if (status && status(s.decoder, info->picture_index, &st) == CUDA_SUCCESS)
                shown.decodeStatus = (uint32_t)st.decodeStatus;
        }
        d.cuCtxPopCurrent(nullptr);
    }
    // Recorded even when the map was refused; mapResult tells, and nv12 is then empty.
    s.shown.push_back(shown);
    return 1;
}

std::vector<uint8_t> croppedYuv420(const std::vector<uint8_t> &nv12, unsigned pitch, unsigned codedHeight,
                                   unsigned width, unsigned height) {
    std::vector<uint8_t> out;
    out.reserve(width * height * 3 / 2);
    for (unsigned y = 0; y < height; ++y)
        out.insert(out.end(), nv12.begin() + (long)(y * pitch), nv12.begin() + (long)(y * pitch + width));
    // Chroma starts after the coded rows, not the cropped ones: 1080 lines coded as 1088 at pitch
    // 2048 put it at 2048 * 1088 = 2228224.
    const size_t chroma = (size_t)pitch * codedHeight;
    // Plane 0 takes the even chroma bytes (Cb) and plane 1 the odd ones (Cr), which suits 8-bit
    // samples and even sizes.
    for (int plane = 0; plane < 2; ++plane)
        for (unsigned y = 0; y < height / 2; ++y)
            for (unsigned x = 0; x < width / 2; ++x) out.push_back(nv12[chroma + (size_t)y * pitch + 2 * x + plane]);
    return out;
}

}  // namespace drvtest
