// NVCUVID decoders.
//
// A decoder owns a fixed set of decode surfaces and of output surfaces in
// device memory, all NV12 at the target size with a pitch aligned like
// hardware's (the width rounded up to a multiple of 256: 352 -> 512,
// 1280 -> 1280, 1920 -> 2048). Decoding fills a decode surface through the
// picture backend. Mapping post-processes (here: copies, deinterlacing by
// weave) a decode surface into a free output surface and hands out that
// surface's device address; at most ulNumOutputSurfaces are mapped at once.
// Decoding and mapping take the decoder's context lock, which makes the
// context current for the work.
//
// With a decode time configured, the decode engine is a queue: a decode call
// returns at once and the picture is ready that much later than the one
// before it; mapping waits (a timed condition wait) until it is ready.
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "backend.h"
#include "dispatch.h"
#include "internal.h"

namespace sg {

namespace {

using Clock = std::chrono::steady_clock;

unsigned hardwarePitch(unsigned width) { return (width + 255u) & ~255u; }

struct Output {
    std::shared_ptr<DeviceRange> range;
    bool mapped = false;
};

struct Decoder {
    CUVIDDECODECREATEINFO info;
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    unsigned width = 0, height = 0, pitch = 0;
    size_t surfaceBytes = 0;
    std::vector<std::shared_ptr<DeviceRange>> surfaces;
    std::vector<Output> outputs;
    std::unique_ptr<Backend> backend;
    std::chrono::microseconds decodeTime{0};

    std::mutex mutex;  // below the context lock: taken only while it is held (or not needed)
    std::condition_variable ready;
    std::vector<Clock::time_point> readyAt;
    Clock::time_point engineFree;
    bool destroyed = false;

    void release() {
        for (Output &o : outputs) {
            if (o.mapped) counters().mappedFrames.fetch_sub(1);
            deviceRelease(o.range);
        }
        for (auto &s : surfaces) deviceRelease(s);
        outputs.clear();
        surfaces.clear();
        backend.reset();
    }
};

Registry<Decoder> g_decoders(kDecoderHandle);

std::shared_ptr<Decoder> findDecoder(CUvideodecoder h) { return g_decoders.find(reinterpret_cast<uintptr_t>(h)); }

bool knownCodec(int c) {
    switch (c) {
    case cudaVideoCodec_MPEG1: case cudaVideoCodec_MPEG2: case cudaVideoCodec_MPEG4: case cudaVideoCodec_VC1:
    case cudaVideoCodec_H264: case cudaVideoCodec_JPEG: case cudaVideoCodec_H264_SVC: case cudaVideoCodec_H264_MVC:
    case cudaVideoCodec_HEVC: case cudaVideoCodec_YUV420: case cudaVideoCodec_YV12: case cudaVideoCodec_NV12:
    case cudaVideoCodec_YUYV: case cudaVideoCodec_UYVY:
        return true;
    default:
        return false;
    }
}

CUresult validate(const CUVIDDECODECREATEINFO &ci) {
    const uint32_t codec = raw(ci.CodecType), chroma = raw(ci.ChromaFormat);
    if (!knownCodec((int)codec)) return CUDA_ERROR_INVALID_VALUE;
    if (codec != cudaVideoCodec_H264) return SOFTGPU_NOT_SUPPORTED;
    if (chroma > cudaVideoChromaFormat_444) return CUDA_ERROR_INVALID_VALUE;
    if (chroma != cudaVideoChromaFormat_420) return SOFTGPU_NOT_SUPPORTED;
    if (raw(ci.OutputFormat) != cudaVideoSurfaceFormat_NV12) return CUDA_ERROR_INVALID_VALUE;
    if (raw(ci.DeinterlaceMode) > cudaVideoDeinterlaceMode_Adaptive) return CUDA_ERROR_INVALID_VALUE;
    switch (ci.ulCreationFlags) {
    case cudaVideoCreate_Default: case cudaVideoCreate_PreferCUDA: case cudaVideoCreate_PreferDXVA:
    case cudaVideoCreate_PreferCUVID:
        break;
    default:
        return CUDA_ERROR_INVALID_VALUE;
    }
    if (ci.ulWidth == 0 || ci.ulHeight == 0 || (ci.ulWidth & 1) || (ci.ulHeight & 1)) return CUDA_ERROR_INVALID_VALUE;
    if (ci.ulWidth > 4096 || ci.ulHeight > 4096) return SOFTGPU_NOT_SUPPORTED;
    if (ci.ulNumDecodeSurfaces < 1 || ci.ulNumDecodeSurfaces > 32) return CUDA_ERROR_INVALID_VALUE;
    if (ci.ulNumOutputSurfaces < 1 || ci.ulNumOutputSurfaces > 8) return CUDA_ERROR_INVALID_VALUE;
    if (ci.ulTargetWidth == 0 || ci.ulTargetHeight == 0) return CUDA_ERROR_INVALID_VALUE;
    // No scaler here: the output has the coded size.
    if (ci.ulTargetWidth != ci.ulWidth || ci.ulTargetHeight != ci.ulHeight) return SOFTGPU_NOT_SUPPORTED;
    return CUDA_SUCCESS;
}

// The decoder's context, made current for device work: through its lock when
// it has one, else the calling thread's own current context must be it.
class DeviceWork {
public:
    explicit DeviceWork(const Decoder &d) : d_(d) {
        if (d.lock) {
            result_ = ctxLockAcquire(d.lock, &pushed_);
            locked_ = result_ == CUDA_SUCCESS;
        } else if (currentHandle() != d.ctx) {
            result_ = CUDA_ERROR_INVALID_CONTEXT;
        }
        if (result_ == CUDA_SUCCESS && !findContext(d.ctx)) result_ = CUDA_ERROR_INVALID_CONTEXT;
    }
    ~DeviceWork() {
        if (locked_) ctxLockRelease(d_.lock, pushed_);
    }
    CUresult result() const { return result_; }

private:
    const Decoder &d_;
    CUresult result_ = CUDA_SUCCESS;
    bool locked_ = false, pushed_ = false;
};

CUresult mapFrame(CUvideodecoder h, int index, unsigned long long *address, unsigned int *pitch,
                  CUVIDPROCPARAMS *vpp) {
    auto d = findDecoder(h);
    if (!d) return CUDA_ERROR_INVALID_HANDLE;
    if (!address || !pitch || !vpp) return CUDA_ERROR_INVALID_VALUE;
    if (index < 0 || index >= (int)d->info.ulNumDecodeSurfaces) return CUDA_ERROR_INVALID_VALUE;
    {
        // The picture must have left the decode engine.
        std::unique_lock<std::mutex> guard(d->mutex);
        const Clock::time_point at = d->readyAt[index];
        while (!d->destroyed && Clock::now() < at) d->ready.wait_until(guard, at);
    }
    DeviceWork work(*d);
    if (work.result() != CUDA_SUCCESS) return work.result();
    std::lock_guard<std::mutex> guard(d->mutex);
    if (d->destroyed) return CUDA_ERROR_INVALID_HANDLE;
    Output *free = nullptr;
    for (Output &o : d->outputs)
        if (!o.mapped) {
            free = &o;
            break;
        }
    if (!free) return CUDA_ERROR_MAP_FAILED;
    d->backend->resolve(index);
    std::memcpy(free->range->bytes, d->surfaces[index]->bytes, d->surfaceBytes);
    setReadable(free->range, true);
    free->mapped = true;
    counters().mappedFrames.fetch_add(1);
    *address = free->range->base;
    *pitch = d->pitch;
    return CUDA_SUCCESS;
}

CUresult unmapFrame(CUvideodecoder h, unsigned long long address) {
    auto d = findDecoder(h);
    if (!d) return CUDA_ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(d->mutex);
    if (d->destroyed) return CUDA_ERROR_INVALID_HANDLE;
    for (Output &o : d->outputs)
        if (o.mapped && o.range->base == address) {
            // Copies queued from the frame read it before it goes back.
            setReadable(o.range, false);
            o.mapped = false;
            counters().mappedFrames.fetch_sub(1);
            return CUDA_SUCCESS;
        }
    return CUDA_ERROR_INVALID_VALUE;
}

}  // namespace

}  // namespace sg

using namespace sg;

extern "C" {

CUresult CUDAAPI cuvidCreateDecoder(CUvideodecoder *phDecoder, CUVIDDECODECREATEINFO *pdci) {
    SG_ENTER(cuvidCreateDecoder);
    if (!phDecoder || !pdci) return CUDA_ERROR_INVALID_VALUE;
    CUcontext ctx = nullptr;
    if (pdci->vidLock) {
        if (!lockValid(pdci->vidLock, &ctx)) return CUDA_ERROR_INVALID_HANDLE;
    } else {
        ctx = currentHandle();
    }
    auto context = ctx ? findContext(ctx) : nullptr;
    if (!context) return CUDA_ERROR_INVALID_CONTEXT;
    CUresult r = validate(*pdci);
    if (r != CUDA_SUCCESS) return r;

    auto d = std::make_shared<Decoder>();
    d->info = *pdci;
    d->ctx = ctx;
    d->lock = pdci->vidLock;
    d->width = (unsigned)pdci->ulTargetWidth;
    d->height = (unsigned)pdci->ulTargetHeight;
    d->pitch = hardwarePitch(d->width);
    d->surfaceBytes = (size_t)d->pitch * d->height * 3 / 2;
    std::vector<SurfaceView> views;
    for (unsigned long i = 0; i < pdci->ulNumDecodeSurfaces; ++i) {
        auto s = deviceAllocate(d->surfaceBytes, context->device, ctx, false);
        if (!s) {
            d->release();
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        d->surfaces.push_back(s);
        views.push_back(SurfaceView{s->bytes, d->pitch, d->width, d->height});
    }
    for (unsigned long i = 0; i < pdci->ulNumOutputSurfaces; ++i) {
        Output o;
        o.range = deviceAllocate(d->surfaceBytes, context->device, ctx, false);
        if (!o.range) {
            d->release();
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        d->outputs.push_back(o);
    }
    auto cfg = config();
    if (cfg->backend == "avcodec") d->backend = makeAvcodecBackend(views, cfg->avcodecThreads);
    if (!d->backend) {
        if (cfg->backend == "avcodec") {
            d->release();
            return CUDA_ERROR_UNKNOWN;
        }
        d->backend = makePatternBackend(views);
    }
    d->decodeTime = std::chrono::microseconds(cfg->decodeTimeUs);
    d->readyAt.assign(pdci->ulNumDecodeSurfaces, Clock::time_point());
    *phDecoder = reinterpret_cast<CUvideodecoder>(g_decoders.add(d));
    counters().decoders.fetch_add(1);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuvidDestroyDecoder(CUvideodecoder hDecoder) {
    SG_ENTER(cuvidDestroyDecoder);
    auto d = g_decoders.remove(reinterpret_cast<uintptr_t>(hDecoder));
    if (!d) return CUDA_ERROR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        d->destroyed = true;
        d->release();
    }
    d->ready.notify_all();
    counters().decoders.fetch_sub(1);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuvidDecodePicture(CUvideodecoder hDecoder, CUVIDPICPARAMS *pic) {
    SG_ENTER(cuvidDecodePicture);
    auto d = findDecoder(hDecoder);
    if (!d) return CUDA_ERROR_INVALID_HANDLE;
    if (!pic) return CUDA_ERROR_INVALID_VALUE;
    if (pic->CurrPicIdx < 0 || pic->CurrPicIdx >= (int)d->info.ulNumDecodeSurfaces) return CUDA_ERROR_INVALID_VALUE;
    if (pic->nBitstreamDataLen > 0 && !pic->pBitstreamData) return CUDA_ERROR_INVALID_VALUE;
    if (pic->nNumSlices > 0 && !pic->pSliceDataOffsets) return CUDA_ERROR_INVALID_VALUE;
    DeviceWork work(*d);
    if (work.result() != CUDA_SUCCESS) return work.result();
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        if (d->destroyed) return CUDA_ERROR_INVALID_HANDLE;
        d->backend->decode(*pic, pic->CurrPicIdx);
        Clock::time_point now = Clock::now();
        Clock::time_point start = d->engineFree > now ? d->engineFree : now;
        d->readyAt[pic->CurrPicIdx] = start + d->decodeTime;
        d->engineFree = d->readyAt[pic->CurrPicIdx];
    }
    counters().picturesDecoded.fetch_add(1);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuvidMapVideoFrame64(CUvideodecoder hDecoder, int nPicIdx, unsigned long long *pDevPtr,
                                      unsigned int *pPitch, CUVIDPROCPARAMS *pVPP) {
    SG_ENTER(cuvidMapVideoFrame64);
    return mapFrame(hDecoder, nPicIdx, pDevPtr, pPitch, pVPP);
}

CUresult CUDAAPI cuvidUnmapVideoFrame64(CUvideodecoder hDecoder, unsigned long long devPtr) {
    SG_ENTER(cuvidUnmapVideoFrame64);
    return unmapFrame(hDecoder, devPtr);
}

// The 32-bit forms: every device address of this driver lies below 4 GiB,
// so they serve 64-bit clients as well.
CUresult CUDAAPI cuvidMapVideoFrame(CUvideodecoder hDecoder, int nPicIdx, unsigned int *pDevPtr, unsigned int *pPitch,
                                    CUVIDPROCPARAMS *pVPP) {
    SG_ENTER(cuvidMapVideoFrame);
    if (!pDevPtr) return CUDA_ERROR_INVALID_VALUE;
    unsigned long long address = 0;
    CUresult r = mapFrame(hDecoder, nPicIdx, &address, pPitch, pVPP);
    if (r == CUDA_SUCCESS) *pDevPtr = (unsigned int)address;
    return r;
}

CUresult CUDAAPI cuvidUnmapVideoFrame(CUvideodecoder hDecoder, unsigned int devPtr) {
    SG_ENTER(cuvidUnmapVideoFrame);
    return unmapFrame(hDecoder, devPtr);
}

}  // extern "C"
