// Quillon's benchmarks, each judged against the limit it is measured beside:
//
//   pipeline  1080p pictures/s through the five exports (pattern backend, no
//             decode time) against the driver decoding alone with only the
//             copies a picture needs (map, device to page-locked memory)
//   decode    the sample through Quillon (avcodec backend) against libavcodec
//             on the same stream with the same thread count, and beside the
//             driver alone making exactly Quillon's copies
//   idle      CPU seconds of a handle that receives nothing, and of one whose
//             host waits for a picture, over 2 s each, against zero
//   latency   per packet: how many calls later and how long after its call
//             its picture comes out, against the driver's parser alone
//   live      a live source fed one access unit per call, a stream with B
//             pictures and one without: the call that brings the first
//             picture and the calls a picture takes after it, beside the
//             packets ffmpeg's h264_cuvid (hevc_cuvid) needs for the same
//             with -flags low_delay, on the same driver
//   scale     1, 2, 4, 8 handles in as many threads, once on the pattern
//             backend (the driver's painting) and once on real decoding
//   memory    peak resident memory of one 1080p handle and of eight
//   ffmpeg    quillon-decode beside ffmpeg -c:v h264_cuvid (hevc_cuvid for an
//             HEVC stream), whole processes on a stream long enough that
//             starting one weighs under 2 %, with each program's start-up
//             reported on its own
//
// decode and ffmpeg take H.264 or HEVC streams alike (bench/run gives both).
//
// Each runs several times, alternating the sides, and reports medians.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "api/binding.h"
#include "cudatypes.h"
#include "cuvidtypes.h"
#include "benchstream.h"
#include "initparams.h"
#include "input.h"
#include "softgpu/backends/pattern.h"
#include "quillon.h"
#include "softgpu/cuda/softgpu.h"

using h264::Bytes;

namespace {

typedef std::chrono::steady_clock Clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double processCpu() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// CPU time of the calling thread alone.
double threadCpu() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "quillon_bench: %s\n", why.c_str());
    exit(1);
}

// ---- Inputs and the driver ------------------------------------------------

using bench::Stream;

Stream loadStream(const std::string &path) {
    Stream s;
    std::string error;
    if (!bench::loadStream(path, &s, &error)) die(error);
    return s;
}

void configure(const std::string &json) {
    std::string error;
    if (!bench::configureDriver(json, &error)) die(error);
}

std::string patternConfig(long decodeTimeUs) {
    return "{\"backend\":\"pattern\",\"decode_time_us\":" + std::to_string(decodeTimeUs) + "}";
}

// ---- Decoding through the five exports ------------------------------------

struct Run {
    long pictures = 0;
    double wall = 0;
    double cpu = 0;      // the whole process
    double hostCpu = 0;  // the calling (host's) thread
    double pps() const { return wall > 0 ? pictures / wall : 0; }
};

// Feeds every packet, then drains. onCall sees each call's output, with the
// call's number (packets from 0, then the end-of-stream calls) and its start
// and end.
typedef std::function<void(const DecoderOutputFrame &, long, Clock::time_point, Clock::time_point)> CallFn;

// pace > 0: packet i is fed no earlier than i * pace seconds after the
// first, as a live source delivers them.
Run decodeAll(const Stream &s, const CallFn &onCall = CallFn(), double pace = 0) {
    DecoderHandle h = apiCudaCreateDecoder();
    DecoderInitParams p = input::initParams(s.info);
    if (!h || apiCudaInitDecoder(h, &p) != 1) die("apiCudaInitDecoder failed");
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    Run r;
    const double c0 = processCpu(), h0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    long call = 0;
    for (const Bytes &pkt : s.packets) {
        if (pace > 0) {
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(pace * static_cast<double>(call))));
        }
        Clock::time_point a = Clock::now();
        if (apiCudaVideoDecode(h, const_cast<unsigned char *>(pkt.data()), static_cast<int32_t>(pkt.size()), &out) != 1)
            die("apiCudaVideoDecode failed");
        Clock::time_point b = Clock::now();
        if (out.data) ++r.pictures;
        if (onCall) onCall(out, call, a, b);
        ++call;
    }
    for (int empty = 0; empty < 3;) {
        Clock::time_point a = Clock::now();
        if (apiCudaVideoDecode(h, nullptr, 0, &out) != 1) die("apiCudaVideoDecode failed at the end");
        Clock::time_point b = Clock::now();
        if (out.endOfStream) break;
        empty = out.data ? 0 : empty + 1;
        if (out.data) ++r.pictures;
        if (onCall) onCall(out, call, a, b);
        ++call;
    }
    r.wall = seconds(t0, Clock::now());
    r.cpu = processCpu() - c0;
    r.hostCpu = threadCpu() - h0;
    apiCudaDestroyDecoder(h);
    return r;
}

// ---- The driver on its own ------------------------------------------------

// Every typed entry point of the driver-interface lists, bound by the names
// Quillon's loader binds them by (quillon/api/binding.h), so that this loop
// calls what Quillon calls; the maps of this build's width, as Quillon maps.
struct Driver : driverapi::DriverEntries {
    PFN_cuvidMapVideoFrame cuvidMapVideoFrame;
    PFN_cuvidUnmapVideoFrame cuvidUnmapVideoFrame;
};

Driver bindDriver() {
    void *cuda = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    void *cuvid = dlopen("libnvcuvid.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!cuda || !cuvid) die("libcuda.so.1 or libnvcuvid.so.1 cannot be opened");
    auto lacks = [](const char *n) { die(std::string("the driver lacks ") + n); };
    Driver d;
    driverapi::bindDriverEntries(&d, cuda, cuvid, dlsym, lacks);
    auto sym = [&](const char *n) {
        void *p = dlsym(cuvid, n);
        if (!p) lacks(n);
        return p;
    };
    d.cuvidMapVideoFrame = reinterpret_cast<PFN_cuvidMapVideoFrame>(sym(QAPI_CUVID_NAME_MAP(cuvidMapVideoFrame)));
    d.cuvidUnmapVideoFrame = reinterpret_cast<PFN_cuvidUnmapVideoFrame>(sym(QAPI_CUVID_NAME_MAP(cuvidUnmapVideoFrame)));
    return d;
}

// A packet as the stream hands it to the parser: start codes, the stored
// parameter sets in front of an IDR picture, nothing else before the first
// slice.
Bytes parserForm(const Bytes &lengthPrefixed, const Bytes &sequenceHeader, bool hevc, bool first) {
    // What Quillon hands the parser: every unit behind a start code, the
    // parameter sets in front when the first slice is a random access
    // picture's (H.264: IDR; HEVC: 16 to 23), and in front of the first.
    Bytes units;
    size_t pos = 0;
    bool sliceSeen = false, randomAccess = false;
    while (pos + 4 <= lengthPrefixed.size()) {
        size_t len = (size_t(lengthPrefixed[pos]) << 24) | (size_t(lengthPrefixed[pos + 1]) << 16) |
                     (size_t(lengthPrefixed[pos + 2]) << 8) | lengthPrefixed[pos + 3];
        pos += 4;
        if (len == 0 || pos + len > lengthPrefixed.size()) break;
        const int type = hevc ? (lengthPrefixed[pos] >> 1) & 63 : lengthPrefixed[pos] & 0x1f;
        const bool slice = hevc ? type < 32 : type == 1 || type == 5;
        if (slice && !sliceSeen) {
            sliceSeen = true;
            randomAccess = hevc ? type >= 16 && type <= 23 : type == 5;
        }
        units.insert(units.end(), {0, 0, 0, 1});
        units.insert(units.end(), lengthPrefixed.begin() + static_cast<long>(pos),
                     lengthPrefixed.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    Bytes out = randomAccess || first || !sliceSeen ? sequenceHeader : Bytes();
    out.insert(out.end(), units.begin(), units.end());
    return out;
}

// The stream decoded by the driver alone on one thread: the parser decodes
// each picture in its decode callback, and its display callback does what
// delivering a picture needs -- map, copy the NV12 picture into page-locked
// memory and wait, unmap -- with the same driver calls, sizes and kinds of
// buffers as Quillon, but no queue, no second thread and no waits. With
// secondCopy it also copies the page-locked buffer into a heap buffer, as a
// frame output with a separate picture buffer would, timed on its own. The
// calling thread's CPU time in each step is summed on its own, so that
// parsing and painting on the same thread stay out of them.
struct DirectRun {
    long pictures = 0;
    double wall = 0;        // the whole stream, parsing and decoding included
    double mapCpu = 0;      // cuvidMapVideoFrame (the driver's copy into an output surface)
    double copyCpu = 0;     // cuMemcpyDtoHAsync + cuCtxSynchronize
    double secondCpu = 0;   // page-locked buffer into the picture buffer
    double outputWall = 0;  // map to unmap, wall
    double secondWall = 0;  // of which the further copy
    size_t bytes = 0;
    std::vector<long> packetsLater;  // per picture: packets fed after its own until it was displayed
};

struct DirectSession {
    const Driver *d;
    CUvideodecoder decoder;
    void *host;
    size_t hostSize;
    std::vector<uint8_t> picture;
    bool secondCopy;
    long fed;  // packets given to the parser so far
    std::map<CUvideotimestamp, long> fedAt;
    DirectRun *run;
};

int CUDAAPI directSequence(void *, CUVIDEOFORMAT *) { return 1; }

int CUDAAPI directDecode(void *user, CUVIDPICPARAMS *pic) {
    DirectSession *s = static_cast<DirectSession *>(user);
    if (s->d->cuvidDecodePicture(s->decoder, pic) != 0) die("cuvidDecodePicture failed");
    return 1;
}

int CUDAAPI directDisplay(void *user, CUVIDPARSERDISPINFO *info) {
    DirectSession *s = static_cast<DirectSession *>(user);
    const Driver &d = *s->d;
    // A field pair is two passes, an unpaired field (repeat_first_field -1)
    // one that says so, a frame one.
    const bool unpaired = info->progressive_frame == 0 && info->repeat_first_field < 0;
    const int passes = (info->progressive_frame == 0 && !unpaired && info->repeat_first_field <= 1) ? 2 : 1;
    const Clock::time_point w0 = Clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        CUVIDPROCPARAMS vpp;
        memset(&vpp, 0, sizeof vpp);
        vpp.progressive_frame = info->progressive_frame;
        vpp.second_field = pass;
        vpp.top_field_first = info->top_field_first;
        vpp.unpaired_field = unpaired;
        CUVIDMAPPTR frame = 0;
        unsigned int pitch = 0;
        const double t0 = threadCpu();
        if (d.cuvidMapVideoFrame(s->decoder, info->picture_index, &frame, &pitch, &vpp) != 0 || !frame) die("map failed");
        const double t1 = threadCpu();
        const size_t bytes = static_cast<size_t>(pitch) * s->run->bytes;  // bytes holds height * 3 / 2 until here
        if (!s->host) {
            if (d.cuMemAllocHost(&s->host, bytes) != 0 || !s->host) die("cuMemAllocHost failed");
            s->hostSize = bytes;
            s->picture.resize(bytes);
        }
        if (bytes > s->hostSize) die("a picture larger than the first");
        const double t2 = threadCpu();
        if (d.cuMemcpyDtoHAsync(s->host, frame, bytes, nullptr) != 0 || d.cuCtxSynchronize() != 0) die("the copy failed");
        const double t3 = threadCpu();
        const Clock::time_point w3 = Clock::now();
        if (s->secondCopy) memcpy(s->picture.data(), s->host, bytes);
        s->run->secondWall += seconds(w3, Clock::now());
        const double t4 = threadCpu();
        if (d.cuvidUnmapVideoFrame(s->decoder, frame) != 0) die("unmap failed");
        s->run->mapCpu += t1 - t0;
        s->run->copyCpu += t3 - t2;
        s->run->secondCpu += t4 - t3;
        ++s->run->pictures;
    }
    s->run->outputWall += seconds(w0, Clock::now());
    auto it = s->fedAt.find(info->timestamp);
    if (it != s->fedAt.end()) s->run->packetsLater.push_back(s->fed - 1 - it->second);
    return 1;
}

DirectRun decodeDirectly(const Driver &d, const Stream &s, const std::vector<Bytes> &packets, bool secondCopy) {
    CUdevice dev = 0;
    CUcontext ctx = nullptr;
    if (d.cuInit(0) != 0 || d.cuDeviceGet(&dev, 0) != 0 || d.cuCtxCreate(&ctx, 4, dev) != 0) die("no CUDA context");
    CUvideoctxlock lock = nullptr;
    if (d.cuvidCtxLockCreate(&lock, ctx) != 0) die("no context lock");

    // The decoder as the stream creates it.
    const unsigned w = static_cast<unsigned>(s.info.sps.codedWidth), h = static_cast<unsigned>(s.info.sps.codedHeight);
    CUVIDDECODECREATEINFO ci;
    memset(&ci, 0, sizeof ci);
    ci.CodecType = s.info.sps.codec == 8 ? cudaVideoCodec_HEVC : cudaVideoCodec_H264;
    ci.ulWidth = w;
    ci.ulHeight = h;
    ci.ulNumDecodeSurfaces = 20;
    while (ci.ulNumDecodeSurfaces > 6 && ci.ulNumDecodeSurfaces * w * h > 0x1000000u) --ci.ulNumDecodeSurfaces;
    ci.ChromaFormat = cudaVideoChromaFormat_420;
    ci.OutputFormat = cudaVideoSurfaceFormat_NV12;
    ci.DeinterlaceMode = cudaVideoDeinterlaceMode_Adaptive;
    ci.ulTargetWidth = w;
    ci.ulTargetHeight = h;
    ci.ulNumOutputSurfaces = 2;
    ci.ulCreationFlags = cudaVideoCreate_PreferCUDA;
    ci.vidLock = lock;

    DirectRun run;
    run.bytes = static_cast<size_t>(h) * 3 / 2;
    DirectSession session;
    session.d = &d;
    session.decoder = nullptr;
    session.host = nullptr;
    session.hostSize = 0;
    session.secondCopy = secondCopy;
    session.fed = 0;
    session.run = &run;
    if (d.cuvidCreateDecoder(&session.decoder, &ci) != 0) die("cuvidCreateDecoder failed");

    CUVIDPARSERPARAMS pp;
    memset(&pp, 0, sizeof pp);
    pp.CodecType = ci.CodecType;
    pp.ulMaxNumDecodeSurfaces = static_cast<unsigned>(ci.ulNumDecodeSurfaces);
    pp.ulMaxDisplayDelay = 1;
    pp.pUserData = &session;
    pp.pfnSequenceCallback = directSequence;
    pp.pfnDecodePicture = directDecode;
    pp.pfnDisplayPicture = directDisplay;
    CUvideoparser parser = nullptr;
    if (d.cuvidCreateVideoParser(&parser, &pp) != 0) die("cuvidCreateVideoParser failed");

    const Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < packets.size(); ++i) {
        CUVIDSOURCEDATAPACKET pkt;
        memset(&pkt, 0, sizeof pkt);
        pkt.flags = CUVID_PKT_TIMESTAMP;
        pkt.payload_size = static_cast<unsigned long>(packets[i].size());
        pkt.payload = packets[i].data();
        pkt.timestamp = static_cast<CUvideotimestamp>(i + 1);
        session.fedAt[pkt.timestamp] = static_cast<long>(i);
        session.fed = static_cast<long>(i + 1);
        if (d.cuvidParseVideoData(parser, &pkt) != 0) die("cuvidParseVideoData failed");
    }
    CUVIDSOURCEDATAPACKET end;
    memset(&end, 0, sizeof end);
    end.flags = CUVID_PKT_ENDOFSTREAM;
    session.fed = static_cast<long>(packets.size()) + 1;  // the flush counts as one more call
    if (d.cuvidParseVideoData(parser, &end) != 0) die("cuvidParseVideoData failed at the end");
    run.wall = seconds(t0, Clock::now());
    run.bytes = session.hostSize;

    d.cuvidDestroyVideoParser(parser);
    d.cuvidDestroyDecoder(session.decoder);
    if (session.host) d.cuMemFreeHost(session.host);
    d.cuvidCtxLockDestroy(lock);
    d.cuCtxDestroy(ctx);
    return run;
}

std::vector<Bytes> parserPackets(const Stream &s) {
    std::vector<Bytes> out;
    for (const Bytes &p : s.packets)
        out.push_back(parserForm(p, s.info.sequenceHeader, s.info.sps.codec == 8, out.empty()));
    return out;
}

// ---- 1. Pipeline cost ------------------------------------------------------

void benchPipeline(const Stream &hd, int runs) {
    configure(patternConfig(0));
    const Driver d = bindDriver();
    const std::vector<Bytes> packets = parserPackets(hd);
    decodeAll(hd);  // warm-up: libraries loaded, first allocations done
    std::vector<double> q, qh, qc, dw, dmap, dcopy, dsecond, dout, dall;
    long pictures = 0, direct = 0;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        Run r = decodeAll(hd);
        pictures = r.pictures;
        q.push_back(r.pps());
        qh.push_back(r.hostCpu / r.pictures);
        qc.push_back(r.cpu / r.pictures);
        DirectRun o = decodeDirectly(d, hd, packets, true);
        direct = o.pictures;
        bytes = o.bytes;
        dmap.push_back(o.mapCpu / o.pictures);
        dcopy.push_back(o.copyCpu / o.pictures);
        dsecond.push_back(o.secondCpu / o.pictures);
        dout.push_back((o.mapCpu + o.copyCpu) / o.pictures);
        dw.push_back(o.pictures / (o.outputWall - o.secondWall));
        // Without the further copy: the driver alone with Quillon's copies.
        dall.push_back(o.pictures / (o.wall - o.secondWall));
    }
    const double hq = median(qh), hmap = median(dmap), hcopy = median(dcopy), hsecond = median(dsecond),
                 hout = median(dout);
    printf("== 1. pipeline cost: %dx%d, %ld pictures a run (driver alone: %ld), %zu bytes each, pattern backend at "
           "zero decode time, %d runs, medians\n",
           hd.info.sps.displayWidth(), hd.info.sps.displayHeight(), pictures, direct, bytes, runs);
    printf("   %-50s %8.1f pictures/s, host thread %6.3f CPU ms a picture (process %6.3f)\n",
           "Quillon, five exports", median(q), 1000 * hq, 1000 * median(qc));
    printf("   %-50s %8.1f pictures/s, host thread %6.3f CPU ms a picture\n",
           "the copies a picture needs, alone", median(dw), 1000 * hout);
    printf("   %-50s %6.3f ms\n", "  the driver's mapping (its copy to an output surface)", 1000 * hmap);
    printf("   %-50s %6.3f ms\n", "  device to page-locked memory, with its wait", 1000 * hcopy);
    printf("   %-50s %6.3f ms (%.1f %% of Quillon's host-thread time)\n",
           "a further copy, page-locked to a heap buffer", 1000 * hsecond, 100 * hsecond / hq);
    printf("   %-50s %8.1f pictures/s (parse, paint and Quillon's copies on one thread)\n",
           "the driver alone, whole stream", median(dall));
    printf("   ratio: Quillon's cost / the copies' cost (host thread CPU a picture) = %.2f\n", hq / hout);
}

// ---- 2. Real decode --------------------------------------------------------

Bytes startCodeForm(const Bytes &lengthPrefixed) {
    Bytes out;
    out.reserve(lengthPrefixed.size());
    size_t pos = 0;
    while (pos + 4 <= lengthPrefixed.size()) {
        size_t len = (size_t(lengthPrefixed[pos]) << 24) | (size_t(lengthPrefixed[pos + 1]) << 16) |
                     (size_t(lengthPrefixed[pos + 2]) << 8) | lengthPrefixed[pos + 3];
        pos += 4;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), lengthPrefixed.begin() + static_cast<long>(pos),
                   lengthPrefixed.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    return out;
}

Run decodeDirect(const Stream &s, const std::vector<Bytes> &annexB, int threads) {
    const bool hevc = s.info.sps.codec == 8;
    const AVCodec *codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    // The avcodec backend decodes with slice threads; so does this side.
    ctx->thread_count = threads;
    ctx->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        die(std::string("libavcodec cannot open its ") + (hevc ? "HEVC" : "H.264") + " decoder");
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    Run r;
    const double c0 = processCpu();
    const Clock::time_point t0 = Clock::now();
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++r.pictures;
            av_frame_unref(frame);
        }
    };
    // The parameter sets go first, as Quillon puts them before the IDR picture.
    Bytes first = s.info.sequenceHeader;
    for (size_t i = 0; i < annexB.size(); ++i) {
        Bytes withHeader;
        const Bytes *b = &annexB[i];
        if (i == 0) {
            withHeader = first;
            withHeader.insert(withHeader.end(), b->begin(), b->end());
            b = &withHeader;
        }
        pkt->data = const_cast<uint8_t *>(b->data());
        pkt->size = static_cast<int>(b->size());
        if (avcodec_send_packet(ctx, pkt) < 0) die("libavcodec refused a packet");
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    r.wall = seconds(t0, Clock::now());
    r.cpu = processCpu() - c0;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return r;
}

void benchDecode(const Stream &sample, int runs, int threads) {
    configure("{\"backend\":\"avcodec\",\"avcodec_threads\":" + std::to_string(threads) + "}");
    std::vector<Bytes> annexB;
    for (const Bytes &p : sample.packets) annexB.push_back(startCodeForm(p));
    const Driver drv = bindDriver();
    const std::vector<Bytes> packets = parserPackets(sample);
    std::vector<double> q, a, qc, ac, o, oc;
    long pictures = 0, direct = 0;
    decodeAll(sample);  // warm-up: libraries loaded, caches filled
    for (int i = 0; i < runs; ++i) {
        Run r = decodeAll(sample);
        pictures = r.pictures;
        q.push_back(r.pps());
        qc.push_back(r.cpu / r.pictures);
        Run d = decodeDirect(sample, annexB, threads);
        direct = d.pictures;
        a.push_back(d.pps());
        ac.push_back(d.cpu / d.pictures);
        const double c0 = processCpu();
        // Quillon's copies exactly: the mapping and one copy into page-locked
        // memory, no further copy into a heap buffer.
        DirectRun x = decodeDirectly(drv, sample, packets, false);
        o.push_back(x.pictures / x.wall);
        oc.push_back((processCpu() - c0) / x.pictures);
    }
    double mq = median(q), ma = median(a);
    printf("== 2. real decode: %s %dx%d sample, %ld pictures (libavcodec alone: %ld), %d slice thread%s, %d runs, "
           "medians\n",
           sample.info.sps.codec == 8 ? "HEVC" : "H.264", sample.info.sps.displayWidth(), sample.info.sps.displayHeight(), pictures, direct, threads,
           threads == 1 ? "" : "s", runs);
    printf("   Quillon, avcodec backend   %8.1f pictures/s  %7.3f CPU ms a picture\n", mq, 1000 * median(qc));
    printf("   libavcodec directly        %8.1f pictures/s  %7.3f CPU ms a picture\n", ma, 1000 * median(ac));
    printf("   the driver alone, 1 thread %8.1f pictures/s  %7.3f CPU ms a picture (Quillon's copies: map, device to "
           "page-locked memory; no Quillon)\n",
           median(o), 1000 * median(oc));
    printf("   ratio: the driver alone / libavcodec pictures per second = %.2f\n", median(o) / ma);
    printf("   ratio: Quillon / libavcodec pictures per second = %.2f\n", mq / ma);
}

// ---- 3. Idle cost ------------------------------------------------------------

void benchIdle(const Stream &sample, int runs) {
    std::vector<double> quiet, waiting, waitWall, base, pictures;
    for (int i = 0; i < runs; ++i) {
        // Nothing at all, for the process's own background.
        double c0 = processCpu();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        base.push_back(processCpu() - c0);

        // An initialised handle that is given nothing.
        configure(patternConfig(0));
        DecoderHandle h = apiCudaCreateDecoder();
        DecoderInitParams p = input::initParams(sample.info);
        if (!h || apiCudaInitDecoder(h, &p) != 1) die("apiCudaInitDecoder failed");
        c0 = processCpu();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        quiet.push_back(processCpu() - c0);
        apiCudaDestroyDecoder(h);

        // A host that waits inside its decode calls: each picture takes the
        // driver 0.5 s, so after the stream is in, every end-of-stream call
        // waits for the next picture. 2 s of that.
        configure(patternConfig(500000));
        h = apiCudaCreateDecoder();
        if (!h || apiCudaInitDecoder(h, &p) != 1) die("apiCudaInitDecoder failed");
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        for (size_t k = 0; k < 6 && k < sample.packets.size(); ++k) {
            const Bytes &pkt = sample.packets[k];
            apiCudaVideoDecode(h, const_cast<unsigned char *>(pkt.data()), static_cast<int32_t>(pkt.size()), &out);
        }
        c0 = processCpu();
        Clock::time_point t0 = Clock::now();
        long got = 0;
        while (seconds(t0, Clock::now()) < 2.0) {
            apiCudaVideoDecode(h, nullptr, 0, &out);
            if (out.data) ++got;
            if (out.endOfStream) break;
        }
        waitWall.push_back(seconds(t0, Clock::now()));
        waiting.push_back(processCpu() - c0);
        pictures.push_back(got);
        apiCudaDestroyDecoder(h);
    }
    configure(patternConfig(0));
    printf("== 3. idle cost: CPU seconds over 2 s, %d runs, medians\n", runs);
    printf("   %-52s %.4f CPU s\n", "process without a handle", median(base));
    printf("   %-52s %.4f CPU s\n", "initialised handle given nothing", median(quiet));
    char what[96];
    snprintf(what, sizeof what, "host waiting in decode calls (%.2f s, %.0f pictures)", median(waitWall),
             median(pictures));
    printf("   %-52s %.4f CPU s\n", what, median(waiting));
    printf("   ratio: CPU seconds per second, the worse of the two = %.4f (against 0)\n",
           std::max(median(quiet) / 2, median(waiting) / std::max(median(waitWall), 1e-9)));
}

// ---- 4. Latency --------------------------------------------------------------

// The pattern backend paints each picture from the bytes of its slices, so a
// picture's first row says which packet it came from.
uint64_t seedOf(const Bytes &lengthPrefixed) {
    return softgpu_pattern_seed_length_prefixed(lengthPrefixed.data(), lengthPrefixed.size());
}

struct LatencyFigures {
    std::map<long, long> callsLater;  // calls after the feeding one -> pictures, over all runs
    std::vector<double> p50, p90, p99, worst, callP50;
    long matched = 0, unmatched = 0;
};

void latencyRuns(const Stream &sample, const std::map<std::string, size_t> &byRow, int runs, double pace,
                 LatencyFigures &fig) {
    for (int run = 0; run < runs; ++run) {
        std::vector<Clock::time_point> fed(sample.packets.size());
        std::vector<double> wall, calls;
        decodeAll(
            sample,
            [&](const DecoderOutputFrame &f, long call, Clock::time_point a, Clock::time_point b) {
                if (static_cast<size_t>(call) < fed.size()) fed[call] = a;
                calls.push_back(seconds(a, b));
                if (!f.data) return;
                auto it = byRow.find(std::string(reinterpret_cast<const char *>(f.data), 16));
                if (it == byRow.end()) {
                    ++fig.unmatched;
                    return;
                }
                ++fig.matched;
                ++fig.callsLater[call - static_cast<long>(it->second)];
                wall.push_back(seconds(fed[it->second], b));
            },
            pace);
        fig.p50.push_back(percentile(wall, 50));
        fig.p90.push_back(percentile(wall, 90));
        fig.p99.push_back(percentile(wall, 99));
        fig.worst.push_back(percentile(wall, 100));
        fig.callP50.push_back(percentile(calls, 50));
    }
}

void printLatency(const char *how, const LatencyFigures &fig, int runs) {
    printf("   %s:\n", how);
    printf("     calls after the feeding one until its picture came out (calls: pictures a run):");
    for (const auto &kv : fig.callsLater) printf(" %ld:%.0f", kv.first, static_cast<double>(kv.second) / runs);
    printf("\n");
    if (fig.unmatched) printf("     %ld pictures matched no packet\n", fig.unmatched);
    printf("     wall time from the feeding call to the returning call: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, "
           "max %.3f ms\n",
           1000 * median(fig.p50), 1000 * median(fig.p90), 1000 * median(fig.p99), 1000 * median(fig.worst));
    printf("     one decode call: p50 %.3f ms\n", 1000 * median(fig.callP50));
}

void benchLatency(const Stream &sample, int runs, long decodeTimeUs) {
    configure(patternConfig(decodeTimeUs));
    std::map<std::string, size_t> byRow;  // first 16 bytes of row 0 -> packet
    for (size_t i = 0; i < sample.packets.size(); ++i) {
        uint64_t seed = seedOf(sample.packets[i]);
        std::string key;
        for (unsigned x = 0; x < 16; ++x) key.push_back(static_cast<char>(softgpu_pattern_byte(seed, 0, x, 0)));
        byRow[key] = i;
    }
    LatencyFigures fast, live;
    latencyRuns(sample, byRow, runs, 0, fast);
    const double interval = static_cast<double>(sample.info.fpsDen) / sample.info.fpsNum;
    latencyRuns(sample, byRow, 1, interval, live);
    printf("== 4. latency: sample, %zu packets, pattern backend at %ld us a picture, medians\n",
           sample.packets.size(), decodeTimeUs);
    printLatency(("host feeding as fast as it can, " + std::to_string(runs) + " runs").c_str(), fast, runs);
    char how[96];
    snprintf(how, sizeof how, "host feeding one packet every %.0f ms, as a live source, 1 run", 1000 * interval);
    printLatency(how, live, 1);
    // The floor: the same stream through the driver's parser alone, each
    // picture taken in its display callback. A picture cannot leave Quillon
    // before the parser has displayed it.
    const Driver drv = bindDriver();
    DirectRun floor = decodeDirectly(drv, sample, parserPackets(sample), true);
    std::map<long, long> floorLater;
    double floorMean = 0;
    for (long k : floor.packetsLater) {
        ++floorLater[k];
        floorMean += static_cast<double>(k + 1);
    }
    floorMean /= std::max<size_t>(floor.packetsLater.size(), 1);
    printf("   the driver's parser alone (display callback), packets after the feeding one (packets: pictures):");
    for (const auto &kv : floorLater) printf(" %ld:%ld", kv.first, kv.second);
    printf("\n");
    double liveMean = 0, liveCount = 0;
    for (const auto &kv : live.callsLater) {
        liveMean += static_cast<double>((kv.first + 1) * kv.second);
        liveCount += static_cast<double>(kv.second);
    }
    liveMean /= std::max(liveCount, 1.0);
    printf("   ratio: calls a picture takes, fed live / the parser's own (mean, the feeding call counted) = %.2f / "
           "%.2f = %.2f\n",
           liveMean, floorMean, liveMean / std::max(floorMean, 1e-9));
}

// ---- 4b. Live ----------------------------------------------------------------

// Where a live host sees its pictures: the first packet call (from 1) that
// gave a picture, and the packet calls from that one on for each picture
// they gave (1.00: one picture a call). Pictures left for the end-of-stream
// calls are what the packet calls held back.
struct LiveFigures {
    std::vector<double> first, perPicture, leftForEnd;
};

void addLive(LiveFigures &fig, long firstCall, long calls, long pictures, long left) {
    fig.first.push_back(firstCall > 0 ? static_cast<double>(firstCall) : 0);
    fig.perPicture.push_back(pictures > 0 ? static_cast<double>(calls - firstCall + 1) / pictures : 0);
    fig.leftForEnd.push_back(static_cast<double>(left));
}

void quillonLive(const Stream &s, size_t packets, double pace, LiveFigures &fig) {
    long firstCall = 0, during = 0, after = 0;
    decodeAll(
        s,
        [&](const DecoderOutputFrame &f, long call, Clock::time_point, Clock::time_point) {
            if (!f.data) return;
            if (static_cast<size_t>(call) < packets) {
                if (!firstCall) firstCall = call + 1;
                ++during;
            } else {
                ++after;
            }
        },
        pace);
    addLive(fig, firstCall, static_cast<long>(packets), during, after);
}

// The same packets through libavcodec's NVDEC decoder on the software
// driver, with the low-delay flag (a parser without display delay): each
// packet sent, then every frame it lets out received.
bool ffmpegLive(const Stream &s, double pace, LiveFigures &fig) {
    const bool hevc = s.info.sps.codec == 8;
    const AVCodec *codec = avcodec_find_decoder_by_name(hevc ? "hevc_cuvid" : "h264_cuvid");
    if (!codec) return false;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    DecoderInitParams p = input::initParams(s.info);
    ctx->extradata = static_cast<uint8_t *>(av_mallocz(p.sequenceHeaderLength + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(ctx->extradata, p.sequenceHeader, p.sequenceHeaderLength);
    ctx->extradata_size = p.sequenceHeaderLength;
    ctx->width = p.width;
    ctx->height = p.height;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    long firstCall = 0, during = 0, after = 0, call = 0;
    const Clock::time_point t0 = Clock::now();
    auto drain = [&](bool end) {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            av_frame_unref(frame);
            if (end) {
                ++after;
                continue;
            }
            if (!firstCall) firstCall = call + 1;
            ++during;
        }
    };
    for (const Bytes &lp : s.packets) {
        if (pace > 0) {
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(pace * static_cast<double>(call))));
        }
        // Length prefixes into start codes of the same size.
        Bytes annexB = lp;
        for (size_t i = 0; i + 4 <= annexB.size();) {
            size_t n = (size_t(annexB[i]) << 24) | (size_t(annexB[i + 1]) << 16) | (size_t(annexB[i + 2]) << 8) |
                       annexB[i + 3];
            annexB[i] = annexB[i + 1] = annexB[i + 2] = 0;
            annexB[i + 3] = 1;
            i += 4 + n;
        }
        av_new_packet(pkt, static_cast<int>(annexB.size()));
        memcpy(pkt->data, annexB.data(), annexB.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        drain(false);
        ++call;
    }
    avcodec_send_packet(ctx, nullptr);
    drain(true);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    addLive(fig, firstCall, call, during, after);
    return true;
}

void printLive(const char *who, const LiveFigures &fig) {
    printf("     %-44s first picture at call %.0f, %.2f calls a picture after it, %.0f left for the end\n", who,
           median(fig.first), median(fig.perPicture), median(fig.leftForEnd));
}

void benchLive(const std::vector<std::pair<std::string, Stream>> &streams, int runs) {
    configure(patternConfig(0));
    printf("== 4b. live: one access unit a call, as a live source paces them, pattern backend, %d runs, medians\n",
           runs);
    for (const auto &named : streams) {
        const Stream &s = named.second;
        const double pace = static_cast<double>(s.info.fpsDen) / s.info.fpsNum;
        LiveFigures quillon, ffmpeg;
        bool haveFfmpeg = true;
        for (int run = 0; run < runs; ++run) {
            quillonLive(s, s.packets.size(), pace, quillon);
            if (haveFfmpeg) haveFfmpeg = ffmpegLive(s, pace, ffmpeg);
        }
        printf("   %s, %zu packets, one every %.0f ms:\n", named.first.c_str(), s.packets.size(), 1000 * pace);
        printLive("Quillon", quillon);
        if (haveFfmpeg)
            printLive(s.info.sps.codec == 8 ? "ffmpeg hevc_cuvid -flags low_delay"
                                                         : "ffmpeg h264_cuvid -flags low_delay",
                      ffmpeg);
        else
            printf("     ffmpeg's NVDEC decoder could not be opened on this driver\n");
    }
}

// ---- 5. Scale ------------------------------------------------------------------

// n handles in as many threads, each decoding the whole stream: pictures a
// second in all and CPU a picture, medians of runs.
std::pair<double, double> scaleRun(const Stream &s, int n, int runs) {
    std::vector<double> pps, cpp;
    for (int r = 0; r < runs; ++r) {
        std::atomic<long> pictures(0);
        std::vector<std::thread> threads;
        const double c0 = processCpu();
        const Clock::time_point t0 = Clock::now();
        for (int t = 0; t < n; ++t) threads.emplace_back([&] { pictures += decodeAll(s).pictures; });
        for (std::thread &t : threads) t.join();
        double wall = seconds(t0, Clock::now());
        double cpu = processCpu() - c0;
        pps.push_back(pictures / wall);
        cpp.push_back(cpu / pictures);
    }
    return {median(pps), median(cpp)};
}

// Two figures, for two different things: on the pattern backend every
// picture is painted by the driver (3.3 MB of bytes written from a seed), so
// the handles share the memory bus more than anything Quillon does; on the
// avcodec backend the driver decodes for real (libavcodec, one slice thread
// a decoder), which is what a host's handles cost.
void benchScale(const Stream &hd, int runs) {
    printf("== 5. scale: %dx%d, %zu packets a handle, 1, 2, 4, 8 handles in as many threads, %d runs, medians\n",
           hd.info.sps.displayWidth(), hd.info.sps.displayHeight(), hd.packets.size(), runs);
    const struct {
        const char *name;
        std::string config;
    } kinds[] = {{"pattern backend at zero decode time (the driver painting each picture)", patternConfig(0)},
                 {"avcodec backend, 1 slice thread a handle (real decoding)", "{\"backend\":\"avcodec\",\"avcodec_threads\":1}"}};
    for (const auto &k : kinds) {
        configure(k.config);
        decodeAll(hd);  // warm-up
        printf("   %s:\n", k.name);
        double single = 0, eight = 0;
        for (int n : {1, 2, 4, 8}) {
            const std::pair<double, double> f = scaleRun(hd, n, runs);
            printf("     %d handle%s %8.1f pictures/s in all  %7.3f CPU ms a picture\n", n, n == 1 ? " " : "s", f.first,
                   1000 * f.second);
            if (n == 1) single = f.first;
            if (n == 8) eight = f.first;
        }
        printf("     ratio: 8 handles / (8 x 1 handle) pictures per second = %.2f\n", eight / (8 * single));
    }
}

// ---- 6. Memory -----------------------------------------------------------------

long statusKb(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            v = atol(line + n + 1);
            break;
        }
    }
    fclose(f);
    return v;
}

// In a fresh process: N handles alive at once, each given the whole stream
// packet by packet in turn; prints the resident memory before the handles
// and the peak after.
int memoryChild(const Stream &hd, int n) {
    configure(patternConfig(0));
    if (apiCudaSupportHardwareDecode() != 1) die("the probe fails");  // drivers loaded and initialised
    long before = statusKb("VmRSS");
    std::vector<DecoderHandle> hs;
    DecoderInitParams p = input::initParams(hd.info);
    for (int i = 0; i < n; ++i) {
        DecoderHandle h = apiCudaCreateDecoder();
        if (!h || apiCudaInitDecoder(h, &p) != 1) die("apiCudaInitDecoder failed");
        hs.push_back(h);
    }
    std::vector<DecoderOutputFrame> out(n);
    for (DecoderOutputFrame &o : out) memset(&o, 0, sizeof o);
    for (const Bytes &pkt : hd.packets) {
        for (int i = 0; i < n; ++i) {
            apiCudaVideoDecode(hs[i], const_cast<unsigned char *>(pkt.data()), static_cast<int32_t>(pkt.size()), &out[i]);
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int empty = 0; empty < 3 && !out[i].endOfStream;) {
            apiCudaVideoDecode(hs[i], nullptr, 0, &out[i]);
            empty = out[i].data ? 0 : empty + 1;
        }
    }
    long peak = statusKb("VmHWM");
    for (DecoderHandle h : hs) apiCudaDestroyDecoder(h);
    printf("%ld %ld\n", before, peak);
    return 0;
}

void benchMemory(const char *self, const std::string &hdPath, int runs) {
    printf("== 6. memory: peak resident memory added by 1080p handles (the software driver's surfaces, which a GPU "
           "keeps in its own memory, included), %d runs, medians\n",
           runs);
    double one = 0, eight = 0;
    for (int n : {1, 8}) {
        std::vector<double> added;
        for (int r = 0; r < runs; ++r) {
            std::string cmd = std::string("'") + self + "' memory-child '" + hdPath + "' " + std::to_string(n);
            FILE *p = popen(cmd.c_str(), "r");
            if (!p) die("cannot start " + cmd);
            long before = 0, peak = 0;
            char line[256];
            while (fgets(line, sizeof line, p)) {
                long a, b;
                if (sscanf(line, "%ld %ld", &a, &b) == 2) {
                    before = a;
                    peak = b;
                }
            }
            if (pclose(p) != 0 || peak <= 0) die("the memory child failed: " + cmd);
            added.push_back((peak - before) / 1024.0);
        }
        printf("   %d handle%s %8.1f MiB\n", n, n == 1 ? " " : "s", median(added));
        (n == 1 ? one : eight) = median(added);
    }
    printf("   ratio: 8 handles / (8 x 1 handle) = %.2f\n", eight / (8 * one));
}

// ---- 7. Quillon's sample host beside ffmpeg's cuvid decoder ---------------

struct ChildRun {
    double wall = 0, cpu = 0;  // seconds; cpu: user + system of the child and its threads
    std::string output;        // standard output and error
};

// Runs argv with config as SOFTGPU_CONFIG (the library search is this
// process's: the software driver first), its output into a file.
ChildRun runChild(const std::vector<std::string> &argv, const std::string &config, const std::string &outPath) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ChildRun r;
    fflush(stdout);  // the child's stdout is reopened: nothing of ours may be flushed into it
    Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        FILE *out = freopen(outPath.c_str(), "w", stdout);
        if (!out || dup2(fileno(stdout), 2) < 0) _exit(126);
        setenv("SOFTGPU_CONFIG", config.c_str(), 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
    r.wall = seconds(start, Clock::now());
    r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    FILE *f = fopen(outPath.c_str(), "rb");
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
        fclose(f);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + std::string(" failed:\n") + r.output);
    return r;
}

// The count after the last `key` in a program's output (-1 when none).
long lastCount(const std::string &output, const std::string &key) {
    size_t at = output.rfind(key);
    if (at == std::string::npos) return -1;
    const char *p = output.c_str() + at + key.size();
    char *end = nullptr;
    long n = strtol(p, &end, 10);
    return end == p ? -1 : n;
}

// One program on one stream: wall seconds and process CPU seconds, with the
// pictures it says it made checked against want.
ChildRun runCounted(const std::string &program, const std::string &host, const std::string &path, long want,
                    const std::string &config, const std::string &out, bool hevc) {
    if (program == "quillon-decode") {
        ChildRun q = runChild({host, path}, config, out);
        // Its summary: "N pictures in T s: ..." on a line of its own, the last.
        std::string summary = q.output;
        while (!summary.empty() && summary.back() == '\n') summary.pop_back();
        const long n = lastCount("\n" + summary, "\n");
        if (n != want) die("pictures: quillon-decode " + std::to_string(n) + ", want " + std::to_string(want));
        return q;
    }
    ChildRun f = runChild({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-stats", "-c:v",
                           hevc ? "hevc_cuvid" : "h264_cuvid", "-i",
                           path, "-vsync", "passthrough", "-f", "null", "-"},
                          config, out);
    const long n = lastCount(f.output, "frame=");
    if (n != want) die("pictures: ffmpeg " + std::to_string(n) + ", want " + std::to_string(want));
    return f;
}

// Each program on the long stream and on a short one of the same kind: the
// difference of the two runs is the decoding of the pictures between, so
// its rate leaves start-up out, and start-up is what the short run took
// beyond its own pictures at that rate.
void benchFfmpeg(const char *self, const std::string &path, const Stream &s, const std::string &shortPath,
                 const Stream &shortStream, int runs) {
    std::string bin = self;
    bin = bin.substr(0, bin.rfind('/'));
    const std::string host = bin + "/quillon-decode";
    const long want = (long)s.packets.size(), wantShort = (long)shortStream.packets.size();
    if (want <= wantShort) die("the long stream must be longer than the short one");
    const bool hevc = s.info.sps.codec == 8;
    const char *decoder = hevc ? "hevc_cuvid" : "h264_cuvid";
    printf("== 7. beside ffmpeg: %s %dx%d, %ld pictures (start-up from a stream of %ld), the same software driver, "
           "Quillon's sample host (quillon-decode) against ffmpeg -c:v %s, both whole processes writing to "
           "nowhere, %d runs, medians\n",
           hevc ? "HEVC" : "H.264", s.info.sps.displayWidth(), s.info.sps.displayHeight(), want, wantShort, decoder,
           runs);
    for (const char *backend : {"avcodec", "pattern"}) {
        char config[256];
        snprintf(config, sizeof config, "/tmp/quillon-bench-%d-%s.json", (int)getpid(), backend);
        FILE *c = fopen(config, "w");
        if (!c) die("cannot write " + std::string(config));
        fprintf(c, "{\"backend\": \"%s\"}\n", backend);
        fclose(c);
        const std::string out = std::string(config) + ".out";
        struct Side {
            const char *program, *label;
            std::vector<double> rate, steady, startup, share, cpu;
        } sides[] = {{"quillon-decode", "Quillon, quillon-decode", {}, {}, {}, {}, {}},
                     {"ffmpeg", hevc ? "ffmpeg -c:v hevc_cuvid -f null" : "ffmpeg -c:v h264_cuvid -f null", {}, {}, {},
                      {}, {}}};
        for (int i = 0; i < runs; ++i) {
            // Alternating, so that the machine's load falls on both alike.
            for (Side &side : sides) {
                const ChildRun whole = runCounted(side.program, host, path, want, config, out, hevc);
                const ChildRun brief = runCounted(side.program, host, shortPath, wantShort, config, out, hevc);
                const double perPicture = (whole.wall - brief.wall) / double(want - wantShort);
                const double startup = brief.wall - wantShort * perPicture;
                side.rate.push_back(want / whole.wall);
                side.steady.push_back(perPicture > 0 ? 1 / perPicture : 0);
                side.startup.push_back(startup);
                side.share.push_back(startup / whole.wall);
                side.cpu.push_back(whole.cpu / want);
            }
        }
        remove(config);
        remove(out.c_str());
        printf("   %s backend:\n", backend);
        for (Side &side : sides)
            printf("     %-32s %7.1f pictures/s whole run, %7.1f without start-up, %7.3f CPU ms a picture "
                   "(process); start-up %.3f s (%.1f %% of the run)\n",
                   side.label, median(side.rate), median(side.steady), 1000 * median(side.cpu), median(side.startup),
                   100 * median(side.share));
        printf("     ratio: Quillon / ffmpeg pictures per second = %.2f whole run, %.2f without start-up; CPU a picture "
               "= %.2f; start-up ffmpeg - Quillon = %.3f s\n",
               median(sides[0].rate) / median(sides[1].rate), median(sides[0].steady) / median(sides[1].steady),
               median(sides[0].cpu) / median(sides[1].cpu), median(sides[1].startup) - median(sides[0].startup));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && strcmp(argv[1], "memory-child") == 0) return memoryChild(loadStream(argv[2]), atoi(argv[3]));
    if (argc < 4) {
        fprintf(stderr,
                "usage: quillon_bench pipeline|decode|idle|latency|live|scale|memory|ffmpeg|all SAMPLE.h264 HD1080.h264 [runs] "
                "[LONG1080.h264 [SHORT1080.h264]]\n");
        return 1;
    }
    std::string what = argv[1];
    int runs = argc > 4 ? atoi(argv[4]) : 5;
    if (runs < 1) runs = 1;
    Stream sample = loadStream(argv[2]);
    Stream hd = loadStream(argv[3]);
    const char *t = getenv("BENCH_THREADS");
    int threads = t && atoi(t) > 0 ? atoi(t) : 1;
    bool all = what == "all";
    if (all || what == "pipeline") benchPipeline(hd, runs);
    if (all || what == "decode") benchDecode(sample, runs, threads);
    if (all || what == "idle") benchIdle(sample, std::min(runs, 3));
    if (all || what == "latency") benchLatency(sample, runs, 0);
    // live: each stream named after the runs (with and without B pictures).
    if (what == "live") {
        std::vector<std::pair<std::string, Stream>> streams;
        streams.emplace_back(argv[2], sample);
        streams.emplace_back(argv[3], hd);
        for (int i = 5; i < argc; ++i) streams.emplace_back(argv[i], loadStream(argv[i]));
        benchLive(streams, runs);
    }
    if (all || what == "scale") benchScale(hd, std::min(runs, 3));
    if (all || what == "memory") benchMemory(argv[0], argv[3], std::min(runs, 3));
    if (all || what == "ffmpeg") {
        // A long stream, so that process start-up weighs little, and a short
        // one that measures start-up; the sample and the 1080p stream when
        // not given.
        const char *longPath = argc > 5 ? argv[5] : argv[3];
        const char *shortPath = argc > 6 ? argv[6] : argv[2];
        benchFfmpeg(argv[0], longPath, argc > 5 ? loadStream(longPath) : hd, shortPath,
                    argc > 6 ? loadStream(shortPath) : sample, runs);
    }
    fflush(stdout);
    return 0;
}
