// What the two avcodec backends (H.264, HEVC) share: a libavcodec decoder
// with its packet and frame, the buffer a picture was decoded into (held
// until its bytes are in the surface), and the copy of an 8-bit 4:2:0 frame
// into an NV12 surface.
#ifndef SOFTGPU_AVCODECPARTS_H
#define SOFTGPU_AVCODECPARTS_H

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "decoder/backend.h"

namespace sg {
namespace avparts {

// A decoder of one codec with slice threads only (frame threads would add
// their own delay), no cropping (the surfaces hold every coded row), its
// buffers from getBuffer.
struct CodecContext {
    AVCodecContext *ctx = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;

    bool open(AVCodecID id, int threads, void *opaque, int (*getBuffer)(AVCodecContext *, AVFrame *, int)) {
        const AVCodec *codec = avcodec_find_decoder(id);
        if (!codec) return false;
        ctx = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!ctx || !packet || !frame) return false;
        ctx->thread_count = threads;
        ctx->thread_type = FF_THREAD_SLICE;
        ctx->apply_cropping = 0;
        ctx->opaque = opaque;
        ctx->get_buffer2 = getBuffer;
        return avcodec_open2(ctx, codec, nullptr) == 0;
    }
    // Frames that come out are let go: the surfaces took their pictures
    // when they were decoded.
    void drain() {
        while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
    }
    CodecContext() = default;
    CodecContext(const CodecContext &) = delete;
    CodecContext &operator=(const CodecContext &) = delete;
    ~CodecContext() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
};

// The buffer libavcodec decodes a picture into, with a reference of its own.
struct HeldPicture {
    AVBufferRef *buf[AV_NUM_DATA_POINTERS] = {};
    uint8_t *data[3] = {};
    int linesize[3] = {};
    int width = 0, height = 0, format = -1;

    // The frame's buffer, instead of what was held.
    void take(const AVFrame *f) {
        release();
        for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i)
            if (f->buf[i]) buf[i] = av_buffer_ref(f->buf[i]);
        for (int i = 0; i < 3; ++i) {
            data[i] = f->data[i];
            linesize[i] = f->linesize[i];
        }
        width = f->width;
        height = f->height;
        format = f->format;
    }
    void release() {
        for (AVBufferRef *&b : buf) av_buffer_unref(&b);
        data[0] = data[1] = data[2] = nullptr;
        format = -1;
    }
    bool held() const { return data[0] != nullptr; }
    HeldPicture() = default;
    HeldPicture(const HeldPicture &) = delete;
    HeldPicture &operator=(const HeldPicture &) = delete;
    ~HeldPicture() { release(); }
};

// Every sample of the surface 0 (a picture that did not decode).
inline void clearSurface(const SurfaceView &v) {
    for (unsigned y = 0; y < v.height * 3 / 2; ++y)
        std::memset(v.bytes + (size_t)y * v.pitch, 0, (size_t)v.width * v.sampleBytes);
}

// n chroma samples of each plane into one row of interleaved chroma
// (U, V, U, V, ...). It is a good part of what a picture costs beside its
// decoding, so sixteen pairs at a time where the processor can.
inline void interleave(uint8_t *to, const uint8_t *u, const uint8_t *v, unsigned n) {
    unsigned x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= n; x += 16) {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 2 * x), _mm_unpacklo_epi8(us, vs));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 2 * x + 16), _mm_unpackhi_epi8(us, vs));
    }
#endif
    for (; x < n; ++x) {
        to[2 * x] = u[x];
        to[2 * x + 1] = v[x];
    }
}

// An 8-bit 4:2:0 frame as NV12 in the surface, as much of it as fits.
inline void copyOutNv12(const HeldPicture &f, const SurfaceView &v) {
    const unsigned w = std::min((unsigned)f.width, v.width), hgt = std::min((unsigned)f.height, v.height);
    for (unsigned y = 0; y < hgt; ++y)
        std::memcpy(v.bytes + (size_t)y * v.pitch, f.data[0] + (size_t)y * f.linesize[0], w);
    uint8_t *chroma = v.bytes + (size_t)v.pitch * v.height;
    for (unsigned y = 0; y < hgt / 2; ++y)
        interleave(chroma + (size_t)y * v.pitch, f.data[1] + (size_t)y * f.linesize[1],
                   f.data[2] + (size_t)y * f.linesize[2], w / 2);
}

}  // namespace avparts
}  // namespace sg

#endif
