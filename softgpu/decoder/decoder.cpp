// NVCUVID decoders.
//
// A decoder owns a fixed set of decode surfaces and of output surfaces in
// device memory, all NV12 with a pitch aligned like hardware's (the width
// rounded up to a multiple of 256: 352 -> 512, 1280 -> 1280, 1920 -> 2048),
// charged to its device at their size (surfaceDeviceBytes). The host holds
// what the backend needs of them: libavcodec's decode surfaces as bytes, the
// pattern backend's as what paints them (read row by row when mapped); an
// output surface has bytes only while it is mapped (one buffer kept for the
// next map).
// Decode surfaces hold the whole coded picture (of the maximum size, when the
// client gave one, so that a reconfigured decoder keeps its surfaces); output
// surfaces are target-sized. Decoding fills a decode surface through the
// picture backend. Mapping post-processes a decode surface into a free output
// surface -- deinterlaced as the decoder's mode and the map's CUVIDPROCPARAMS
// say, then the display area cut out of the coded picture and put into the
// target rectangle, scaled (nearest sample) when the sizes differ -- and
// hands out that surface's device address; at most ulNumOutputSurfaces are
// mapped at once.
//
// Deinterlacing: with Weave the mapped frame is the surface as decoded (a
// field pair woven). With Bob, and with Adaptive, an interlaced map
// (progressive_frame 0) is a whole frame made from one field by line
// doubling: each row of the field stands for itself and for the row of the
// other parity below it, in luma and in chroma. The field is the one that
// second_field names in display order (0: the first, which top_field_first
// says is the top one or the bottom one); for an unpaired field, the one the
// surface holds. Adaptive does the same as Bob for what was coded as fields
// (a field pair, an MBAFF frame), and weaves an H.264 frame picture that is
// not MBAFF: where the encoder coded the two fields as one frame they are
// alike, and a motion-adaptive filter finds no motion to deinterlace (a
// progressive frame of an interlace-capable stream, 1080p25 as broadcast
// sends it, stays whole). Motion-adaptive filtering itself cannot be matched
// byte for byte. A progressive map comes out unchanged in every mode. Decoding and mapping take the
// decoder's context lock, which makes the context current for the work.
//
// A picture of another coded size than the decoder's is refused (hardware
// need not clip it into the surfaces). A field pair is mapped only from a
// surface that holds both fields, an unpaired field only from one that holds
// one field, a frame never as an unpaired field.
//
// Each decode surface has a status that cuvidGetDecodeStatus reports:
// Invalid until a picture is decoded into it (such a surface cannot be
// mapped), InProgress while the engine works on it, then Success, or Error
// for a picture that the configuration names in "decode_errors" (the call
// itself succeeds, as on hardware; the picture is as decoded), for a
// picture the engine cannot decode at all (a record outside what any
// decoder decodes from, decodable.h, or one the backend could not decode:
// its surface is left all 0), and for a picture the hardware would decode
// wrong: one whose record names other references than the engine predicts
// it from (references.h: a wrong or missing reference, or one whose surface
// has since taken another picture, as a parser short of surfaces
// overwrites them), and one coded with the
// transform bypass of the High 4:4:4 profiles, which NVIDIA's H.264 decoder
// (up to High profile) does not have. The backends keep their own
// references (avcodec) or none (pattern), so such a picture would come out
// right here: the engine gives it out wrong instead, every sample of it (of
// its field, for a field) inverted (255 - v), which no right decode equals.
// A frame whose either field is Error is Error.
//
// Each decoder has a decode engine of its own, a thread, as the hardware's
// engine works beside the caller: a decode call checks the record, copies
// the picture's slices and queues them, and returns; the engine decodes the
// pictures in the order they came, each once, into its surface. Mapping a
// surface waits (a condition wait) until the engine is done with every
// picture queued for it; its decode status says InProgress until then. With a
// decode time configured, the engine takes at least that long per picture.
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <thread>

#include "decoder/backend.h"
#include "decoder/decodable.h"
#include "h264/syntax.h"
#include "cuda/dispatch.h"
#include "hevc/record.h"
#include "cuda/internal.h"
#include "decoder/records.h"
#include "decoder/references.h"

namespace sg {

namespace {

using Clock = std::chrono::steady_clock;

unsigned hardwarePitch(unsigned width) { return (width + 255u) & ~255u; }

// The device memory of a surface, as the hardware lays it out: the pitch
// above; luma rows rounded up, for a decode surface to a multiple of 32 (the
// engine writes whole macroblock pairs of both fields, 16 rows each), for an
// output surface to 2 (whole chroma rows); chroma half as many rows.
unsigned long long surfaceDeviceBytes(unsigned pitch, unsigned lumaRows, unsigned align) {
    const unsigned long long rows = ((unsigned long long)lumaRows + align - 1) / align * align;
    return (unsigned long long)pitch * rows * 3 / 2;
}
const unsigned kDecodeRowAlign = 32, kOutputRowAlign = 2;

struct Output {
    std::shared_ptr<DeviceRange> range;
    bool mapped = false;
};

struct Rect {
    unsigned left = 0, top = 0, right = 0, bottom = 0;
    unsigned width() const { return right - left; }
    unsigned height() const { return bottom - top; }
};

// The hardware's limits for H.264 4:2:0 8-bit (what cuvidGetDecoderCaps says).
const unsigned kMaxSize = 4096, kMaxMbCount = 65536, kMinWidth = 48, kMinHeight = 16;

// HEVC has limits of its own (4:2:0, 8 bits into NV12 or Main10 into P016).
struct Limits {
    unsigned maxSize, maxMbCount, minWidth, minHeight;
};
const Limits kH264Limits = {kMaxSize, kMaxMbCount, kMinWidth, kMinHeight};
const Limits kHevcLimits = {8192, 262144, 144, 144};
const Limits &limitsOf(uint32_t codec) { return codec == cudaVideoCodec_HEVC ? kHevcLimits : kH264Limits; }
const unsigned long kMaxSurfaces = 32;

// A picture queued for the engine, with its own copy of the slices.
struct Job {
    CUVIDPICPARAMS pic;
    std::vector<uint8_t> bits;
    std::vector<unsigned int> offsets;
    bool wrong = false;  // the hardware would decode it wrong: it is given out wrong
    bool refused = false;  // the engine cannot decode it at all (decodable.h): not decoded
    bool failed = false;   // decode status Error, whatever the backend makes of it
    bool second = false;   // a frame's second field: its status adds to its first field's
};

struct Decoder {
    CUVIDDECODECREATEINFO info;
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    int device = 0;
    // The coded picture (decode surfaces), and the output (target) surfaces.
    unsigned codedWidth = 0, codedHeight = 0, maxWidth = 0, maxHeight = 0, decodePitch = 0;
    uint32_t codec = cudaVideoCodec_H264;
    unsigned sampleBytes = 1;         // 2 for P016 surfaces
    size_t decodeBytes = 0;            // of a decode surface's bytes in host memory (described: none)
    unsigned long long decodeCharge = 0;  // the device memory its decode surfaces take, all of them
    unsigned long decodeSurfaces = 0;  // in use: fewer after a reconfiguration
    unsigned width = 0, height = 0, pitch = 0;
    size_t surfaceBytes = 0;
    Rect display, target;
    // The decode surfaces' bytes, each decodeBytes, when the backend keeps
    // bytes (null entries when it describes its surfaces).
    std::vector<uint8_t *> surfaces;
    std::vector<Output> outputs;
    // An output surface's bytes exist while it is mapped; one buffer stays
    // after an unmap for the next map, so that mapping allocates nothing in
    // the steady state of one frame at a time.
    uint8_t *spare = nullptr;
    std::vector<uint8_t> rowScratch;  // one row of a described surface, while it is read
    std::string backendName;          // the backend it was made with (a reconfiguration keeps it)
    std::unique_ptr<Backend> backend;
    std::chrono::microseconds decodeTime{0};

    std::mutex mutex;  // below the context lock: taken only while it is held (or not needed)
    std::condition_variable ready;    // the engine finished a picture (or the decoder ends)
    std::condition_variable work;     // a picture was queued (or the decoder ends)
    std::deque<std::unique_ptr<Job>> queue;
    std::vector<int> pending;         // per decode surface: its pictures queued or being decoded
    bool busy = false;                // the engine decodes a picture taken from the queue
    bool stopping = false;
    std::thread engine;               // holds the decoder until it stops
    std::vector<uint32_t> status;     // per decode surface, set by the engine as it finishes a picture
    std::vector<unsigned char> fields;  // per decode surface: bit 0 top, bit 1 bottom field decoded
    std::unique_ptr<ReferenceModel> references;  // what the engine predicts each picture from
    std::vector<unsigned char> progressiveCoded;  // per decode surface: a frame picture, not MBAFF
    long long decodeCalls = 0;        // pictures given so far, for "decode_errors"
    std::string hevcRecordLog;        // "hevc_record_log"
    std::vector<long long> errorCalls;
    bool destroyed = false;
    unsigned long long epoch = 0;     // its device's resets when it was made

    // A decoder still alive at the end of the process goes with it; its
    // engine is never joined from its own thread.
    ~Decoder() {
        if (engine.joinable()) engine.detach();
    }

    std::vector<SurfaceView> views() const {
        std::vector<SurfaceView> v;
        for (uint8_t *s : surfaces) v.push_back(SurfaceView{s, decodePitch, codedWidth, codedHeight, sampleBytes});
        return v;
    }

    // Gives back all it holds; again is nothing.
    void release() {
        for (Output &o : outputs) {
            if (o.mapped) counters().mappedFrames.fetch_sub(1);
            deviceRelease(o.range);
        }
        for (uint8_t *s : surfaces) {
            if (!s) continue;
            std::free(s);
            deviceResident(device, -(long long)decodeBytes);
        }
        dropSpare();
        if (decodeCharge) deviceUncharge(device, decodeCharge, kUseSurfaces);
        decodeCharge = 0;
        outputs.clear();
        surfaces.clear();
        backend.reset();
    }

    void dropSpare() {
        if (!spare) return;
        std::free(spare);
        spare = nullptr;
        deviceResident(device, -(long long)surfaceBytes);
    }
};

Registry<Decoder> g_decoders(kDecoderHandle);

// A reset of its device since the decoder was made: every call on it, and
// on its surfaces and mappings, fails with the reset's result.
CUresult poisonOf(const Decoder &d) { return poisoned(d.device, d.epoch); }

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

// A rectangle of the record: all zeros means the whole of width x height.
bool readRect(short l, short t, short r, short b, unsigned width, unsigned height, Rect *out) {
    if (l == 0 && t == 0 && r == 0 && b == 0) {
        *out = Rect{0, 0, width, height};
        return true;
    }
    if (l < 0 || t < 0 || l >= r || t >= b || (unsigned)r > width || (unsigned)b > height) return false;
    *out = Rect{(unsigned)l, (unsigned)t, (unsigned)r, (unsigned)b};
    return true;
}

CUresult validateSize(unsigned long width, unsigned long height, const Limits &l = kH264Limits) {
    if (width == 0 || height == 0 || (width & 1) || (height & 1)) return CUDA_ERROR_INVALID_VALUE;
    if (width > l.maxSize || height > l.maxSize || width < l.minWidth || height < l.minHeight)
        return SOFTGPU_NOT_SUPPORTED;
    if ((width + 15) / 16 * ((height + 15) / 16) > l.maxMbCount) return SOFTGPU_NOT_SUPPORTED;
    return CUDA_SUCCESS;
}

CUresult validateTarget(unsigned long width, unsigned long height, const Limits &l = kH264Limits) {
    if (width == 0 || height == 0 || (width & 1) || (height & 1)) return CUDA_ERROR_INVALID_VALUE;
    if (width > l.maxSize || height > l.maxSize) return SOFTGPU_NOT_SUPPORTED;
    return CUDA_SUCCESS;
}

// Checks the record; fills the sizes and rectangles of *d.
CUresult validate(const CUVIDDECODECREATEINFO &ci, Decoder *d) {
    const uint32_t codec = raw(ci.CodecType), chroma = raw(ci.ChromaFormat);
    if (!knownCodec((int)codec)) return CUDA_ERROR_INVALID_VALUE;
    if (codec != cudaVideoCodec_H264 && codec != cudaVideoCodec_HEVC) return SOFTGPU_NOT_SUPPORTED;
    if (chroma > cudaVideoChromaFormat_444) return CUDA_ERROR_INVALID_VALUE;
    if (chroma != cudaVideoChromaFormat_420) return SOFTGPU_NOT_SUPPORTED;
    const Limits &limits = limitsOf(codec);
    d->codec = codec;
    if (codec == cudaVideoCodec_HEVC) {
        // 8 bits into NV12, Main10 into P016 (surface format 1) and nothing else.
        const unsigned long depth = ci.Reserved1[0];
        const uint32_t format = raw(ci.OutputFormat);
        if (format > 1) return CUDA_ERROR_INVALID_VALUE;
        if (depth != 0 && depth != 2) return SOFTGPU_NOT_SUPPORTED;
        if (format != (depth == 2 ? 1u : 0u)) return SOFTGPU_NOT_SUPPORTED;
        d->sampleBytes = depth == 2 ? 2 : 1;
    } else if (raw(ci.OutputFormat) != cudaVideoSurfaceFormat_NV12) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    if (raw(ci.DeinterlaceMode) > cudaVideoDeinterlaceMode_Adaptive) return CUDA_ERROR_INVALID_VALUE;
    switch (ci.ulCreationFlags) {
    case cudaVideoCreate_Default: case cudaVideoCreate_PreferCUDA: case cudaVideoCreate_PreferDXVA:
    case cudaVideoCreate_PreferCUVID:
        break;
    default:
        return CUDA_ERROR_INVALID_VALUE;
    }
    // The reserved words that later drivers read: bit depth, intra-only,
    // maximum size, histogram. The others must be zero.
    const unsigned long bitDepthMinus8 = ci.Reserved1[0], intraOnly = ci.Reserved1[1];
    const unsigned long maxWidth = ci.Reserved1[2], maxHeight = ci.Reserved1[3];
    if (ci.Reserved1[4] || ci.Reserved2[1] || ci.Reserved2[2] || ci.Reserved2[3] || ci.Reserved2[4])
        return CUDA_ERROR_INVALID_VALUE;
    if (intraOnly > 1) return CUDA_ERROR_INVALID_VALUE;
    if ((bitDepthMinus8 != 0 && codec != cudaVideoCodec_HEVC) || ci.Reserved2[0] != 0)
        return SOFTGPU_NOT_SUPPORTED;  // 8 bits (HEVC: checked above), no histogram
    CUresult r = validateSize(ci.ulWidth, ci.ulHeight, limits);
    if (r != CUDA_SUCCESS) return r;
    d->maxWidth = (unsigned)(maxWidth ? maxWidth : ci.ulWidth);
    d->maxHeight = (unsigned)(maxHeight ? maxHeight : ci.ulHeight);
    if (d->maxWidth < ci.ulWidth || d->maxHeight < ci.ulHeight) return CUDA_ERROR_INVALID_VALUE;
    r = validateSize(d->maxWidth, d->maxHeight, limits);
    if (r != CUDA_SUCCESS) return r;
    if (ci.ulNumDecodeSurfaces < 1 || ci.ulNumDecodeSurfaces > kMaxSurfaces) return CUDA_ERROR_INVALID_VALUE;
    if (ci.ulNumOutputSurfaces < 1 || ci.ulNumOutputSurfaces > kMaxSurfaces) return CUDA_ERROR_INVALID_VALUE;
    r = validateTarget(ci.ulTargetWidth, ci.ulTargetHeight, limits);
    if (r != CUDA_SUCCESS) return r;
    d->codedWidth = (unsigned)ci.ulWidth;
    d->codedHeight = (unsigned)ci.ulHeight;
    d->width = (unsigned)ci.ulTargetWidth;
    d->height = (unsigned)ci.ulTargetHeight;
    const auto &a = ci.display_area;
    if (!readRect(a.left, a.top, a.right, a.bottom, d->codedWidth, d->codedHeight, &d->display))
        return CUDA_ERROR_INVALID_VALUE;
    const auto &t = ci.target_rect;
    if (!readRect(t.left, t.top, t.right, t.bottom, d->width, d->height, &d->target)) return CUDA_ERROR_INVALID_VALUE;
    return CUDA_SUCCESS;
}

// The row of the coded picture that row `row` of the deinterlaced one comes
// from: itself when woven (parity -1), else the row of the field's parity
// (0 top, 1 bottom) in its pair of rows, so that each field row is doubled.
// A plane's row count is even (whole macroblock pairs), so the row exists.
unsigned fieldRow(unsigned row, int parity) { return parity < 0 ? row : (row & ~1u) | (unsigned)parity; }

// Post-processing: the coded picture deinterlaced from the field `parity`
// (-1: woven, unchanged), then its display area into the target rectangle of
// the output surface, luma and interleaved chroma, each sample taken from the
// nearest one when the sizes differ.
// Where the rows of a decode surface are read from: its bytes, or, for a
// backend that describes its surfaces, one row painted at a time (the last
// one kept, as line doubling and scaling read a row more than once).
class SourceRows {
public:
    SourceRows(Decoder &d, int index) : d_(d), index_(index), bytes_(d.surfaces[(size_t)index]) {}
    const uint8_t *operator()(int plane, unsigned y) {
        if (bytes_) return bytes_ + (plane ? (size_t)d_.decodePitch * d_.codedHeight : 0) + (size_t)y * d_.decodePitch;
        if (plane != plane_ || y != row_) {
            d_.backend->paintRow(index_, plane, y, d_.rowScratch.data());
            plane_ = plane;
            row_ = y;
        }
        return d_.rowScratch.data();
    }

private:
    Decoder &d_;
    int index_;
    const uint8_t *bytes_;
    int plane_ = -1;
    unsigned row_ = 0;
};

void postProcess(const Decoder &d, SourceRows &src, uint8_t *dst, int parity) {
    const Rect &a = d.display, &t = d.target;
    const bool same = a.width() == t.width() && a.height() == t.height();
    const unsigned n = d.sampleBytes;  // bytes a sample
    for (unsigned y = 0; y < t.height(); ++y) {
        unsigned sy = fieldRow(a.top + (same ? y : (unsigned)((unsigned long long)y * a.height() / t.height())), parity);
        const uint8_t *from = src(0, sy) + a.left * n;
        uint8_t *to = dst + (size_t)(t.top + y) * d.pitch + t.left * n;
        if (same) {
            std::memcpy(to, from, (size_t)t.width() * n);
        } else {
            for (unsigned x = 0; x < t.width(); ++x)
                std::memcpy(to + x * n, from + (unsigned long long)x * a.width() / t.width() * n, n);
        }
    }
    uint8_t *dstChroma = dst + (size_t)d.pitch * d.height;
    const unsigned cw = t.width() / 2, ch = t.height() / 2, acw = a.width() / 2, ach = a.height() / 2;
    for (unsigned y = 0; y < ch; ++y) {
        unsigned sy = fieldRow(a.top / 2 + (same ? y : (unsigned)((unsigned long long)y * ach / ch)), parity);
        const uint8_t *from = src(1, sy) + (a.left / 2) * 2 * n;
        uint8_t *to = dstChroma + (size_t)(t.top / 2 + y) * d.pitch + (t.left / 2) * 2 * n;
        if (same) {
            std::memcpy(to, from, (size_t)cw * 2 * n);
        } else {
            for (unsigned x = 0; x < cw; ++x) {
                unsigned sx = (unsigned)((unsigned long long)x * acw / cw);
                std::memcpy(to + 2 * x * n, from + 2 * sx * n, 2 * n);
            }
        }
    }
}

// What the engine of a decoder of this codec predicts each picture from.
std::unique_ptr<ReferenceModel> makeReferenceModel(uint32_t codec, int surfaces) {
    return codec == cudaVideoCodec_HEVC ? makeHevcReferenceModel(surfaces) : makeH264ReferenceModel(surfaces);
}

// The configured picture backend over the decoder's surfaces at their coded size.
bool makeBackend(Decoder &d, const Config &cfg) {
    d.backend.reset();
    if (d.backendName == "avcodec") {
        d.backend = d.codec == cudaVideoCodec_HEVC ? makeAvcodecHevcBackend(d.views(), cfg.avcodecThreads)
                                                   : makeAvcodecBackend(d.views(), cfg.avcodecThreads);
        return d.backend != nullptr;
    }
    // The pattern paints bytes: a P016 row is twice as many.
    std::vector<SurfaceView> views = d.views();
    for (SurfaceView &v : views) {
        v.width *= v.sampleBytes;
        v.sampleBytes = 1;
    }
    d.backend = makePatternBackend(views, d.codec == cudaVideoCodec_HEVC);
    return true;
}

// A picture given out wrong (see the top of the file): every sample of its
// rows in its surface, luma and chroma, inverted; a field's rows only.
void invertPicture(const Decoder &d, const CUVIDPICPARAMS &pic) {
    uint8_t *bytes = d.surfaces[(size_t)pic.CurrPicIdx];
    const int parity = pic.field_pic_flag ? (pic.bottom_field_flag ? 1 : 0) : -1;
    if (!bytes) {
        d.backend->invert(pic.CurrPicIdx, parity);
        return;
    }
    auto invertRows = [&](uint8_t *plane, unsigned rows) {
        for (unsigned y = 0; y < rows; ++y) {
            if (parity >= 0 && (int)(y & 1u) != parity) continue;
            uint8_t *row = plane + (size_t)y * d.decodePitch;
            for (unsigned x = 0; x < d.codedWidth * d.sampleBytes; ++x) row[x] = (uint8_t)(255 - row[x]);
        }
    };
    invertRows(bytes, d.codedHeight);
    invertRows(bytes + (size_t)d.decodePitch * d.codedHeight, d.codedHeight / 2);
}

// A decode surface all 0: a picture the engine could not decode.
void clearSurface(const Decoder &d, int index) {
    if (uint8_t *bytes = d.surfaces[(size_t)index])
        std::memset(bytes, 0, d.decodeBytes);
    else
        d.backend->clear(index);
}

// The engine: the queued pictures, one after the other, each decoded once
// into its surface, outside the decoder's lock (mapping other surfaces and
// queueing go on meanwhile).
void runEngine(std::shared_ptr<Decoder> d) {
    std::unique_lock<std::mutex> guard(d->mutex);
    for (;;) {
        d->work.wait(guard, [&] { return d->stopping || !d->queue.empty(); });
        if (d->stopping) break;
        std::unique_ptr<Job> job = std::move(d->queue.front());
        d->queue.pop_front();
        d->busy = true;
        Backend *backend = d->backend.get();
        const Clock::time_point start = Clock::now();
        guard.unlock();
        bool decoded = true;
        // Out of host memory while decoding, the picture is one the engine
        // could not decode: its status says so, and the engine goes on.
        try {
            allocationPoint(kAllocEngine);
            if (job->refused) {
                clearSurface(*d, job->pic.CurrPicIdx);
                decoded = false;
            } else if (backend) {
                decoded = backend->decode(job->pic, job->pic.CurrPicIdx);
                if (job->wrong) {
                    backend->resolve(job->pic.CurrPicIdx);
                    invertPicture(*d, job->pic);
                }
            }
        } catch (const std::bad_alloc &) {
            if (backend) clearSurface(*d, job->pic.CurrPicIdx);
            decoded = false;
        }
        guard.lock();
        // The engine's time per picture, as configured.
        d->work.wait_until(guard, start + d->decodeTime, [&] { return d->stopping || poisonOf(*d) != CUDA_SUCCESS; });
        // The status, now that the picture is done: a frame's second field
        // adds to the status of its first, which the engine set before.
        uint32_t &status = d->status[(size_t)job->pic.CurrPicIdx];
        const bool error = job->failed || !decoded || (job->second && status == cuvidDecodeStatus_Error);
        status = error ? cuvidDecodeStatus_Error : cuvidDecodeStatus_Success;
        --d->pending[job->pic.CurrPicIdx];
        d->busy = false;
        d->ready.notify_all();
    }
    guard.unlock();
    d->ready.notify_all();
}

// An HEVC picture's record checked and its surface's state noted, under
// the decoder's mutex: the coded size must be the decoder's; its status is
// Error when the configuration says so, when the engine cannot decode the
// record (decodable.h), or when its record names other references than its
// slice header does (hevc/references.cpp), and then the picture is given out
// wrong as for H.264, decoded from the record made right where the model
// knows it.
// The picture goes to the engine (the caller holds the context lock).
CUresult queueHevc(Decoder &d, std::unique_ptr<Job> job) {
    CUVIDPICPARAMS &pic = job->pic;
    std::unique_lock<std::mutex> guard(d.mutex);
    if (d.destroyed) return CUDA_ERROR_INVALID_HANDLE;
    if (!d.backend) return CUDA_ERROR_UNKNOWN;
    const HevcPicParams &r = hevcParams(static_cast<const CUVIDPICPARAMS &>(pic));
    if ((unsigned)r.pic_width_in_luma_samples != d.codedWidth || (unsigned)r.pic_height_in_luma_samples != d.codedHeight)
        return CUDA_ERROR_INVALID_VALUE;
    if (!d.hevcRecordLog.empty()) {
        if (FILE *f = std::fopen(d.hevcRecordLog.c_str(), "ab")) {
            std::fwrite(&pic.CurrPicIdx, sizeof pic.CurrPicIdx, 1, f);
            std::fwrite(&r, sizeof r, 1, f);
            std::fclose(f);
        }
    }
    job->refused = !engineDecodes(pic, cudaVideoCodec_HEVC, (unsigned)d.info.Reserved1[0]);
    job->wrong = !d.references->take(pic);
    if (job->wrong) d.references->amend(&pic);
    d.fields[pic.CurrPicIdx] = 3;
    const long long call = d.decodeCalls++;
    bool failed = false;
    for (long long n : d.errorCalls) failed = failed || n == call;
    job->failed = failed || job->wrong || job->refused;
    ++d.pending[pic.CurrPicIdx];
    d.queue.push_back(std::move(job));
    guard.unlock();
    d.work.notify_one();
    counters().picturesDecoded.fetch_add(1);
    pictureDecoded(d.device);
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
        // A reset while the call waited for the lock poisons it all the same.
        if (result_ == CUDA_SUCCESS) result_ = poisonOf(d);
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

// The field a map is made from (0 top, 1 bottom), or -1 for the surface as
// decoded: see the deinterlacing above. `fields` is what the surface holds.
int fieldOfMap(const Decoder &d, const CUVIDPROCPARAMS &vpp, unsigned char fields, bool progressiveCoded) {
    if (raw(d.info.DeinterlaceMode) == cudaVideoDeinterlaceMode_Weave || vpp.progressive_frame) return -1;
    if (raw(d.info.DeinterlaceMode) == cudaVideoDeinterlaceMode_Adaptive && progressiveCoded) return -1;
    if (vpp.unpaired_field && (fields == 1 || fields == 2)) return fields == 2 ? 1 : 0;
    const bool second = vpp.second_field != 0, topFirst = vpp.top_field_first != 0;
    return second == topFirst ? 1 : 0;
}

CUresult mapFrame(CUvideodecoder h, int index, unsigned long long *address, unsigned int *pitch,
                  CUVIDPROCPARAMS *vpp) {
    auto d = findDecoder(h);
    if (!d) return CUDA_ERROR_INVALID_HANDLE;
    if (!address || !pitch || !vpp) return CUDA_ERROR_INVALID_VALUE;
    if (index < 0 || index >= (int)d->decodeSurfaces) return CUDA_ERROR_INVALID_VALUE;
    if (CUresult poison = poisonOf(*d)) return poison;
    {
        // The surface's pictures must have left the decode engine, or a
        // reset ended what the engine was doing.
        std::unique_lock<std::mutex> guard(d->mutex);
        counters().waiting.fetch_add(1);
        d->ready.wait(guard, [&] { return d->destroyed || d->pending[index] == 0 || poisonOf(*d) != CUDA_SUCCESS; });
        counters().waiting.fetch_sub(1);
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
    if (!d->backend) return CUDA_ERROR_UNKNOWN;
    // A surface that holds no picture has nothing to map (its decode status
    // says Invalid); the fields asked for must be the ones decoded.
    if (d->status[index] == cuvidDecodeStatus_Invalid) return CUDA_ERROR_INVALID_VALUE;
    const unsigned char fields = d->fields[index];
    if (vpp->progressive_frame == 0 && !vpp->unpaired_field && fields != 3) return CUDA_ERROR_INVALID_VALUE;
    if (vpp->unpaired_field && (fields == 3 || vpp->progressive_frame)) return CUDA_ERROR_INVALID_VALUE;
    d->backend->resolve(index);
    // The output surface's bytes, for as long as it is mapped.
    uint8_t *out = d->spare;
    if (out) {
        d->spare = nullptr;
        deviceResident(d->device, -(long long)d->surfaceBytes);
    } else if (!(out = static_cast<uint8_t *>(std::calloc(d->surfaceBytes, 1)))) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    attachBytes(free->range, out);
    SourceRows rows(*d, index);
    postProcess(*d, rows, out, fieldOfMap(*d, *vpp, fields, d->progressiveCoded[index] != 0));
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
    // A frame mapped before a reset stays mapped until the decoder goes.
    if (CUresult poison = poisonOf(*d)) return poison;
    std::lock_guard<std::mutex> guard(d->mutex);
    if (d->destroyed) return CUDA_ERROR_INVALID_HANDLE;
    for (Output &o : d->outputs)
        if (o.mapped && o.range->base == address) {
            // Copies queued from the frame read it before it goes back.
            setReadable(o.range, false);
            uint8_t *bytes = detachBytes(o.range);
            if (!d->spare && bytes) {
                d->spare = bytes;
                deviceResident(d->device, (long long)d->surfaceBytes);
            } else {
                std::free(bytes);
            }
            o.mapped = false;
            counters().mappedFrames.fetch_sub(1);
            return CUDA_SUCCESS;
        }
    return CUDA_ERROR_INVALID_VALUE;
}

}  // namespace

void wakeDecoders(int device) {
    for (auto &d : g_decoders.all()) {
        if (d->device != device) continue;
        // Under its mutex, so that no waiter misses it between its check and its wait.
        { std::lock_guard<std::mutex> guard(d->mutex); }
        d->ready.notify_all();
        d->work.notify_all();
    }
}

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
    if (CUresult poison = poisoned(context->device, context->epoch)) return poison;
    auto d = std::make_shared<Decoder>();
    CUresult r = validate(*pdci, d.get());
    if (r != CUDA_SUCCESS) return r;

    d->info = *pdci;
    d->ctx = ctx;
    d->lock = pdci->vidLock;
    d->device = context->device;
    d->epoch = context->epoch;
    d->decodePitch = hardwarePitch(d->maxWidth * d->sampleBytes);
    d->decodeSurfaces = pdci->ulNumDecodeSurfaces;
    d->pitch = hardwarePitch(d->width * d->sampleBytes);
    d->surfaceBytes = (size_t)d->pitch * d->height * 3 / 2;
    auto cfg = config();
    d->backendName = cfg->backend;
    // The pattern backend describes its surfaces; libavcodec's decodes into bytes.
    const bool described = d->backendName != "avcodec";
    d->decodeBytes = described ? 0 : (size_t)d->decodePitch * d->maxHeight * 3 / 2;
    // All of it, or nothing: the decode surfaces' memory in one charge, then
    // each output surface; a failure gives back what was taken.
    const unsigned long long perSurface = surfaceDeviceBytes(d->decodePitch, d->maxHeight, kDecodeRowAlign);
    if (!deviceCharge(context->device, perSurface * pdci->ulNumDecodeSurfaces, kUseSurfaces))
        return CUDA_ERROR_OUT_OF_MEMORY;
    d->decodeCharge = perSurface * pdci->ulNumDecodeSurfaces;
    try {
        // Each slot is made before what goes into it, so that a list that
        // cannot grow leaves nothing outside it for release() to miss.
        for (unsigned long i = 0; i < pdci->ulNumDecodeSurfaces; ++i) {
            d->surfaces.push_back(nullptr);
            if (!described) {
                d->surfaces.back() = static_cast<uint8_t *>(std::calloc(d->decodeBytes, 1));
                if (!d->surfaces.back()) {
                    d->release();
                    return CUDA_ERROR_OUT_OF_MEMORY;
                }
                deviceResident(d->device, (long long)d->decodeBytes);
            }
        }
        for (unsigned long i = 0; i < pdci->ulNumOutputSurfaces; ++i) {
            d->outputs.emplace_back();
            d->outputs.back().range = deviceAllocate(surfaceDeviceBytes(d->pitch, d->height, kOutputRowAlign),
                                                     context->device, ctx, false, false);
            if (!d->outputs.back().range) {
                d->release();
                return CUDA_ERROR_OUT_OF_MEMORY;
            }
        }
        d->rowScratch.assign(d->decodePitch, 0);
        if (!makeBackend(*d, *cfg)) {
            d->release();
            return CUDA_ERROR_UNKNOWN;
        }
        d->decodeTime = std::chrono::microseconds(cfg->decodeTimeUs);
        d->errorCalls = cfg->decodeErrors;
        d->hevcRecordLog = cfg->hevcRecordLog;
        d->pending.assign(pdci->ulNumDecodeSurfaces, 0);
        d->status.assign(pdci->ulNumDecodeSurfaces, (uint32_t)cuvidDecodeStatus_Invalid);
        d->fields.assign(pdci->ulNumDecodeSurfaces, 0);
        d->references = makeReferenceModel(d->codec, (int)pdci->ulNumDecodeSurfaces);
        d->progressiveCoded.assign(pdci->ulNumDecodeSurfaces, 0);
    } catch (const std::bad_alloc &) {
        d->release();
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    try {
        d->engine = std::thread(runEngine, d);
    } catch (...) {
        d->release();
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    uintptr_t handle = 0;
    try {
        handle = g_decoders.add(d);
    } catch (const std::bad_alloc &) {
        handle = 0;
    }
    if (!handle) {
        // The engine was started: it is stopped before the memory goes back.
        {
            std::lock_guard<std::mutex> guard(d->mutex);
            d->stopping = true;
        }
        d->work.notify_all();
        d->engine.join();
        d->release();
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    *phDecoder = reinterpret_cast<CUvideodecoder>(handle);
    deviceDecoders(d->device, 1);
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
        d->stopping = true;  // pictures still queued are dropped with the decoder
    }
    d->work.notify_all();
    d->ready.notify_all();
    if (d->engine.joinable()) d->engine.join();
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        d->queue.clear();
        d->release();
    }
    deviceDecoders(d->device, -1);
    counters().decoders.fetch_sub(1);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuvidDecodePicture(CUvideodecoder hDecoder, CUVIDPICPARAMS *pic) {
    SG_ENTER(cuvidDecodePicture);
    auto d = findDecoder(hDecoder);
    if (!d) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult poison = poisonOf(*d)) return poison;
    if (!pic) return CUDA_ERROR_INVALID_VALUE;
    if (pic->CurrPicIdx < 0 || pic->CurrPicIdx >= (int)d->decodeSurfaces) return CUDA_ERROR_INVALID_VALUE;
    if (pic->nBitstreamDataLen > 0 && !pic->pBitstreamData) return CUDA_ERROR_INVALID_VALUE;
    if (pic->nNumSlices > 0 && !pic->pSliceDataOffsets) return CUDA_ERROR_INVALID_VALUE;
    // The engine gets its own copy: the client's buffers are its own again
    // when the call returns.
    // Out of host memory for it, the call fails and the decoder is as before.
    std::unique_ptr<Job> job;
    try {
        allocationPoint(kAllocDecodeCall);
        job.reset(new Job);
        job->pic = *pic;
        if (pic->nBitstreamDataLen) job->bits.assign(pic->pBitstreamData, pic->pBitstreamData + pic->nBitstreamDataLen);
        if (pic->nNumSlices) job->offsets.assign(pic->pSliceDataOffsets, pic->pSliceDataOffsets + pic->nNumSlices);
    } catch (const std::bad_alloc &) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    job->pic.pBitstreamData = job->bits.empty() ? nullptr : job->bits.data();
    job->pic.pSliceDataOffsets = job->offsets.empty() ? nullptr : job->offsets.data();
    DeviceWork work(*d);
    if (work.result() != CUDA_SUCCESS) return work.result();
    if (d->codec == cudaVideoCodec_HEVC) return queueHevc(*d, std::move(job));
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        if (d->destroyed) return CUDA_ERROR_INVALID_HANDLE;
        if (!d->backend) return CUDA_ERROR_UNKNOWN;
        // A decoder is made (or reconfigured) for one coded size; a picture
        // of another (or of none) needs a decoder for it.
        if (pic->PicWidthInMbs <= 0 || pic->FrameHeightInMbs <= 0 ||
            (unsigned)pic->PicWidthInMbs * 16 != d->codedWidth ||
            (unsigned)pic->FrameHeightInMbs * 16 != d->codedHeight)
            return CUDA_ERROR_INVALID_VALUE;
        // A field of the other parity than the one field a surface holds
        // completes its frame; anything else starts a new picture there.
        unsigned char &fields = d->fields[pic->CurrPicIdx];
        const unsigned char these = !pic->field_pic_flag ? 3 : (pic->bottom_field_flag ? 2 : 1);
        const bool completes = these != 3 && (fields == 1 || fields == 2) && fields != these;
        fields = completes ? (unsigned char)(fields | these) : these;
        // What the hardware would decode wrong is given out wrong.
        const H264PicParams &record = h264Params(static_cast<const CUVIDPICPARAMS &>(*pic));
        d->progressiveCoded[pic->CurrPicIdx] =
            these == 3 && raw(d->info.CodecType) == cudaVideoCodec_H264 && !record.MbaffFrameFlag;
        const bool agrees = d->references->take(*pic);
        job->wrong = !agrees || record.qpprime_y_zero_transform_bypass_flag != 0;
        job->refused = !engineDecodes(*pic, cudaVideoCodec_H264, 0);
        const long long call = d->decodeCalls++;
        bool failed = false;
        for (long long n : d->errorCalls) failed = failed || n == call;
        // The engine sets the status when it is done with the picture.
        job->failed = failed || job->wrong || job->refused;
        job->second = pic->second_field != 0;
        ++d->pending[pic->CurrPicIdx];
        d->queue.push_back(std::move(job));
    }
    d->work.notify_one();
    counters().picturesDecoded.fetch_add(1);
    pictureDecoded(d->device);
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

// What the decode engine can do. It needs a current context, as the
// hardware's answer comes from the device it belongs to.
CUresult CUDAAPI cuvidGetDecoderCaps(DecodeCaps *caps) {
    SG_ENTER(cuvidGetDecoderCaps);
    if (!caps) return CUDA_ERROR_INVALID_VALUE;
    if (!initialized()) return CUDA_ERROR_NOT_INITIALIZED;
    std::shared_ptr<Context> context;
    if (CUresult poison = usableContext(&context)) return poison;
    const uint32_t codec = caps->codecType, chroma = caps->chromaFormat;
    if (!knownCodec((int)codec) || chroma > cudaVideoChromaFormat_444) return CUDA_ERROR_INVALID_VALUE;
    caps->isSupported = 0;
    caps->numDecoders = 0;
    caps->outputFormatMask = 0;
    caps->maxWidth = caps->maxHeight = caps->maxMbCount = 0;
    caps->minWidth = caps->minHeight = 0;
    std::memset(caps->reserved3, 0, sizeof caps->reserved3);
    // Other combinations are answered, unsupported; they are not errors.
    if (codec == cudaVideoCodec_HEVC && chroma == cudaVideoChromaFormat_420 &&
        (caps->bitDepthMinus8 == 0 || caps->bitDepthMinus8 == 2)) {
        // Main into NV12, Main10 into P016.
        caps->isSupported = 1;
        caps->numDecoders = 1;
        caps->outputFormatMask = (unsigned short)(caps->bitDepthMinus8 == 2 ? 1u << 1 : 1u << cudaVideoSurfaceFormat_NV12);
        caps->maxWidth = caps->maxHeight = kHevcLimits.maxSize;
        caps->maxMbCount = kHevcLimits.maxMbCount;
        caps->minWidth = (unsigned short)kHevcLimits.minWidth;
        caps->minHeight = (unsigned short)kHevcLimits.minHeight;
    }
    if (codec == cudaVideoCodec_H264 && chroma == cudaVideoChromaFormat_420 && caps->bitDepthMinus8 == 0) {
        caps->isSupported = 1;
        caps->numDecoders = 1;
        caps->outputFormatMask = 1u << cudaVideoSurfaceFormat_NV12;
        caps->maxWidth = caps->maxHeight = kMaxSize;
        caps->maxMbCount = kMaxMbCount;
        caps->minWidth = (unsigned short)kMinWidth;
        caps->minHeight = (unsigned short)kMinHeight;
    }
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuvidGetDecodeStatus(CUvideodecoder hDecoder, int nPicIdx, CUVIDGETDECODESTATUS *pStatus) {
    SG_ENTER(cuvidGetDecodeStatus);
    auto d = findDecoder(hDecoder);
    if (!d) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult poison = poisonOf(*d)) return poison;
    if (!pStatus) return CUDA_ERROR_INVALID_VALUE;
    if (nPicIdx < 0 || nPicIdx >= (int)d->decodeSurfaces) return CUDA_ERROR_INVALID_VALUE;
    DeviceWork work(*d);
    if (work.result() != CUDA_SUCCESS) return work.result();
    std::lock_guard<std::mutex> guard(d->mutex);
    if (d->destroyed) return CUDA_ERROR_INVALID_HANDLE;
    uint32_t status = d->status[nPicIdx];
    if (d->pending[nPicIdx] > 0) status = cuvidDecodeStatus_InProgress;
    std::memset(pStatus, 0, sizeof *pStatus);
    pStatus->decodeStatus = (cuvidDecodeStatus)status;
    return CUDA_SUCCESS;
}

// A new coded size (up to the maximum the decoder was made with), target,
// rectangles and decode-surface count (up to the count it was made with).
// The decoder starts afresh: its surfaces hold no picture.
CUresult CUDAAPI cuvidReconfigureDecoder(CUvideodecoder hDecoder, ReconfigureInfo *p) {
    SG_ENTER(cuvidReconfigureDecoder);
    auto d = findDecoder(hDecoder);
    if (!d) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult poison = poisonOf(*d)) return poison;
    if (!p) return CUDA_ERROR_INVALID_VALUE;
    for (unsigned v : p->reserved1)
        if (v) return CUDA_ERROR_INVALID_VALUE;
    for (unsigned v : p->reserved2)
        if (v) return CUDA_ERROR_INVALID_VALUE;
    const Limits &limits = limitsOf(d->codec);
    CUresult r = validateSize(p->width, p->height, limits);
    if (r != CUDA_SUCCESS) return r;
    if (p->width > d->maxWidth || p->height > d->maxHeight) return CUDA_ERROR_INVALID_VALUE;
    r = validateTarget(p->targetWidth, p->targetHeight, limits);
    if (r != CUDA_SUCCESS) return r;
    if (p->numDecodeSurfaces < 1 || p->numDecodeSurfaces > d->info.ulNumDecodeSurfaces)
        return CUDA_ERROR_INVALID_VALUE;
    Rect display, target;
    const auto &a = p->displayArea, &t = p->targetRect;
    if (!readRect(a.left, a.top, a.right, a.bottom, p->width, p->height, &display) ||
        !readRect(t.left, t.top, t.right, t.bottom, p->targetWidth, p->targetHeight, &target))
        return CUDA_ERROR_INVALID_VALUE;
    DeviceWork work(*d);
    if (work.result() != CUDA_SUCCESS) return work.result();
    std::unique_lock<std::mutex> guard(d->mutex);
    // The engine finishes the pictures it has before the surfaces change.
    d->ready.wait(guard, [&] { return d->destroyed || (d->queue.empty() && !d->busy) || poisonOf(*d) != CUDA_SUCCESS; });
    if (d->destroyed) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult poison = poisonOf(*d)) return poison;
    for (const Output &o : d->outputs)
        if (o.mapped) return CUDA_ERROR_INVALID_VALUE;  // a mapped frame is still the client's
    const unsigned pitch = hardwarePitch(p->targetWidth * d->sampleBytes);
    const size_t bytes = (size_t)pitch * p->targetHeight * 3 / 2;
    if (bytes != d->surfaceBytes) {
        // New output surfaces: all of them, or none.
        std::vector<Output> fresh;
        // The old ones go first, as the driver frees them before it takes
        // the new: on failure the decoder takes its old ones back.
        const unsigned long long oldBytes = surfaceDeviceBytes(d->pitch, d->height, kOutputRowAlign);
        const unsigned long long newBytes = surfaceDeviceBytes(pitch, p->targetHeight, kOutputRowAlign);
        bool fits = true;
        try {
            fresh.reserve(d->outputs.size());
        } catch (const std::bad_alloc &) {
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        for (Output &o : d->outputs) deviceRelease(o.range);
        for (size_t i = 0; i < d->outputs.size() && fits; ++i) {
            Output o;
            o.range = deviceAllocate(newBytes, d->device, d->ctx, false, false);
            fits = o.range != nullptr;
            if (fits) fresh.push_back(o);
        }
        if (!fits) {
            for (Output &f : fresh) deviceRelease(f.range);
            for (Output &o : d->outputs) o.range = deviceAllocate(oldBytes, d->device, d->ctx, false, false);
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        d->outputs.swap(fresh);
    }
    // Bytes of the old target size or rectangle are not kept for a new one.
    d->dropSpare();
    d->codedWidth = p->width;
    d->codedHeight = p->height;
    d->width = p->targetWidth;
    d->height = p->targetHeight;
    d->pitch = pitch;
    d->surfaceBytes = bytes;
    d->display = display;
    d->target = target;
    d->decodeSurfaces = p->numDecodeSurfaces;
    for (uint8_t *s : d->surfaces)
        if (s) std::memset(s, 0, d->decodeBytes);
    std::fill(d->status.begin(), d->status.end(), (uint32_t)cuvidDecodeStatus_Invalid);
    std::fill(d->fields.begin(), d->fields.end(), (unsigned char)0);
    d->references = makeReferenceModel(d->codec, (int)d->decodeSurfaces);
    d->progressiveCoded.assign(d->fields.size(), 0);
    if (!makeBackend(*d, *config())) return CUDA_ERROR_UNKNOWN;
    return CUDA_SUCCESS;
}

}  // extern "C"
