/*
 * Opens the CUDA and CUVID libraries by file name, resolves their entry points into one Driver
 * table and gives the tests helpers built on it. The table is made on the first call of driver();
 * ok() and missing() call it first, so the list of unbound names is complete before they read it.
 * recordStream sends a whole stream through the driver's parser, whose callbacks copy what they
 * receive into the caller's Recording.
 */
#include "drv.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace drvtest {

void *openLibrary(const char *name) {
#if defined(_WIN32)
    return reinterpret_cast<void *>(LoadLibraryA(name));
#else
    // RTLD_NOW makes a library with unresolved functions fail here instead of in the middle of a
    // test, and RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded later.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
#endif
}

void *symbol(void *module, const char *name) {
    // A null handle means RTLD_DEFAULT to dlsym on Linux and would search the whole process.
    // Stopping here makes an absent library show up as missing names.
    if (!module) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

namespace {

std::string g_missing;

void noteMissing(const char *name) { g_missing += std::string(g_missing.empty() ? "" : " ") + name; }

template <class F>
void bind(void *module, F *slot, const char *name) {
    *slot = reinterpret_cast<F>(symbol(module, name));
    if (!*slot) noteMissing(name);
}

Driver load() {
    Driver d;
    // Clears the pointers first, so that an entry no binder writes reads as null and not as
    // garbage.
    std::memset(&d, 0, sizeof d);
    void *cuda = openLibrary(kCudaName);
    void *cuvid = openLibrary(kCuvidName);
    driverapi::bindDriverEntries(&d, cuda, cuvid, symbol, noteMissing);
    bind(cuvid, &d.cuvidMapVideoFrame, "cuvidMapVideoFrame");
    bind(cuvid, &d.cuvidUnmapVideoFrame, "cuvidUnmapVideoFrame");
    bind(cuvid, &d.cuvidMapVideoFrame64, "cuvidMapVideoFrame64");
    bind(cuvid, &d.cuvidUnmapVideoFrame64, "cuvidUnmapVideoFrame64");
    if (!softgpu_bind(&d.sg)) g_missing += " softgpu_*";
    // Skipped when unbound, so that a partial load still returns and missing() can name what was
    // lacking.
    if (d.cuInit) d.cuInit(0);
    return d;
}

}  // namespace

const Driver &driver() {
    // A function-local static is initialised once, even with several threads calling. The library
    // handles are not closed, so the pointers stay valid.
    static const Driver d = load();
    return d;
}

bool ok() {
    (void)driver();
    return g_missing.empty();
}

std::string missing() {
    (void)driver();
    return g_missing;
}

ScopedContext::ScopedContext() { driver().cuCtxCreate(&ctx, 0, 0); }

ScopedContext::~ScopedContext() {
    // ctx stays null when creation failed, and then there is nothing to destroy.
    if (ctx) driver().cuCtxDestroy(ctx);
}

SoftgpuAccounts accounts() {
    SoftgpuAccounts a;
    std::memset(&a, 0, sizeof a);
    driver().sg.accounts(&a, sizeof a);
    return a;
}

namespace {

// The callbacks of recordStream, called with its Recording.
struct RecordingCallbacks {
    static int CUDAAPI onSequence(void *self, CUVIDEOFORMAT *f) {
        static_cast<Recording *>(self)->format = *f;
        // For the sequence callback 1 means success with the surface count unchanged; a larger
        // value would replace that count.
        return 1;
    }
    static int CUDAAPI onDecode(void *self, CUVIDPICPARAMS *p) {
        RecordedPicture r;
        r.pic = *p;
        // The parser's buffers are only good during the callback, so the bytes and offsets are
        // copied. The pointers inside r.pic are not redirected; read bits and offsets instead.
        r.bits.assign(p->pBitstreamData, p->pBitstreamData + p->nBitstreamDataLen);
        r.offsets.assign(p->pSliceDataOffsets, p->pSliceDataOffsets + p->nNumSlices);
        static_cast<Recording *>(self)->pictures.push_back(std::move(r));
        return 1;
    }
    static int CUDAAPI onDisplay(void *, CUVIDPARSERDISPINFO *) { return 1; }
};

}  // namespace

CUVIDPARSERPARAMS parserParams(cudaVideoCodec codec, unsigned surfaces, unsigned displayDelay, void *self,
                               PFNVIDSEQUENCECALLBACK onSequence, PFNVIDDECODECALLBACK onDecode,
                               PFNVIDDISPLAYCALLBACK onDisplay) {
    CUVIDPARSERPARAMS p;
    std::memset(&p, 0, sizeof p);
    p.CodecType = codec;
    p.ulMaxNumDecodeSurfaces = surfaces;
    p.ulMaxDisplayDelay = displayDelay;
    p.ulErrorThreshold = 100;
    p.pUserData = self;
    p.pfnSequenceCallback = onSequence;
    p.pfnDecodePicture = onDecode;
    p.pfnDisplayPicture = onDisplay;
    return p;
}

CUVIDDECODECREATEINFO decoderCreateInfo(unsigned w, unsigned h, unsigned decodeSurfaces, unsigned outputSurfaces,
                                        cudaVideoDeinterlaceMode mode, CUvideoctxlock lock) {
    CUVIDDECODECREATEINFO ci;
    std::memset(&ci, 0, sizeof ci);
    ci.CodecType = cudaVideoCodec_H264;
    ci.ChromaFormat = cudaVideoChromaFormat_420;
    ci.ulWidth = ci.ulTargetWidth = w;
    ci.ulHeight = ci.ulTargetHeight = h;
    ci.ulNumDecodeSurfaces = decodeSurfaces;
    ci.ulNumOutputSurfaces = outputSurfaces;
    ci.OutputFormat = cudaVideoSurfaceFormat_NV12;
    ci.DeinterlaceMode = mode;
    ci.ulCreationFlags = cudaVideoCreate_PreferCUVID;
    ci.vidLock = lock;
    return ci;
}

bool recordStream(const std::vector<uint8_t> &stream, cudaVideoCodec codec, unsigned surfaces, Recording *out) {
    const Driver &d = driver();
    std::memset(&out->format, 0, sizeof out->format);
    out->pictures.clear();
    CUVIDPARSERPARAMS p = parserParams(codec, surfaces, 0, out,
        RecordingCallbacks::onSequence, RecordingCallbacks::onDecode, RecordingCallbacks::onDisplay);
    CUvideoparser parser = nullptr;
    if (!d.cuvidCreateVideoParser || d.cuvidCreateVideoParser(&parser, &p) != CUDA_SUCCESS) return false;
    CUVIDSOURCEDATAPACKET packet;
    std::memset(&packet, 0, sizeof packet);
    packet.payload = stream.data();
    packet.payload_size = (unsigned long)stream.size();
    // The flag flushes the last picture, which would otherwise wait for the start of a next one.
    packet.flags = CUVID_PKT_ENDOFSTREAM;
    // The callbacks run inside this call, so out needs to live no longer than it. The result is
    // held back so that the parser is destroyed on failure too.
    const CUresult r = d.cuvidParseVideoData(parser, &packet);
    d.cuvidDestroyVideoParser(parser);
    return r == CUDA_SUCCESS;
}

}  // namespace drvtest
