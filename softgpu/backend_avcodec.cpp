// The avcodec backend: each picture the client decodes is decoded for real by
// Debian's libavcodec, so a surface holds exactly what a software decode of
// the same bytes gives (all coded rows: cropping is the client's matter).
//
// libavcodec hands its frames out in display order and later than they were
// decoded; a frame that comes out lands in its surface if the surface still
// holds that picture. When a surface is read before its frame came out, the
// pictures since the last IDR picture are decoded again by a second decoder,
// drained, and the frame taken from there -- the same bytes through the same
// decoder give the same picture.
#include <algorithm>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "backend.h"
#include "picture_extra.h"

namespace sg {

namespace {

struct CodecContext {
    AVCodecContext *ctx = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;

    bool open(int threads) {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) return false;
        ctx = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!ctx || !packet || !frame) return false;
        // Slice threads only: frame threads would add their own delay.
        ctx->thread_count = threads;
        ctx->thread_type = FF_THREAD_SLICE;
        ctx->apply_cropping = 0;
        return avcodec_open2(ctx, codec, nullptr) == 0;
    }
    ~CodecContext() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
};

struct Coded {
    long long serial;
    bool idr;
    std::vector<uint8_t> bytes;
};

class AvcodecBackend : public Backend {
public:
    AvcodecBackend(const std::vector<SurfaceView> &surfaces, int threads)
        : views_(surfaces), held_(surfaces.size()), threads_(threads) {}

    bool open() { return main_.open(threads_); }

    void decode(const CUVIDPICPARAMS &pic, int surface) override {
        Coded coded;
        coded.serial = nextSerial_++;
        coded.idr = false;
        PictureExtra extra;
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        if (pictureExtra(pic, &extra)) {
            // The parameter sets in front of every picture: the decoder then
            // needs nothing of the stream but this picture.
            if (extra.spsSize) {
                coded.bytes.insert(coded.bytes.end(), kStart, kStart + 4);
                coded.bytes.insert(coded.bytes.end(), extra.sps, extra.sps + extra.spsSize);
            }
            if (extra.ppsSize) {
                coded.bytes.insert(coded.bytes.end(), kStart, kStart + 4);
                coded.bytes.insert(coded.bytes.end(), extra.pps, extra.pps + extra.ppsSize);
            }
        }
        if (pic.pBitstreamData && pic.nBitstreamDataLen) {
            coded.bytes.insert(coded.bytes.end(), pic.pBitstreamData, pic.pBitstreamData + pic.nBitstreamDataLen);
            coded.idr = firstSliceIsIdr(pic.pBitstreamData, pic.nBitstreamDataLen);
        }

        Held &h = held_[surface];
        if (!pic.second_field || h.serials.empty()) {
            h.serials.clear();
            h.ready = false;
        }
        h.serials.push_back(coded.serial);

        remember(coded);
        send(main_, history_.back());
    }

    void resolve(int surface) override {
        Held &h = held_[surface];
        if (h.ready || h.serials.empty()) return;
        replay(surface);
        h.ready = true;  // whatever the replay gave: it is not tried again
    }

private:
    struct Held {
        std::vector<long long> serials;  // the pictures in it (two for a field pair)
        bool ready = false;
    };

    static bool firstSliceIsIdr(const uint8_t *b, size_t n) {
        for (size_t i = 0; i + 3 < n; ++i)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
                int type = b[i + 3] & 0x1f;
                if (type == 1 || type == 5) return type == 5;
            }
        return false;
    }

    // Keeps the pictures a replay may need: from the IDR picture before the
    // latest one on, and never more than a bounded number.
    void remember(const Coded &c) {
        if (c.idr) {
            size_t lastIdr = history_.size();
            for (size_t i = history_.size(); i-- > 0;)
                if (history_[i].idr) {
                    lastIdr = i;
                    break;
                }
            if (lastIdr < history_.size()) history_.erase(history_.begin(), history_.begin() + (long)lastIdr);
        }
        history_.push_back(c);
        while (history_.size() > kMaxHistory) history_.pop_front();
    }

    // Feeds one picture and puts what comes out into the surfaces.
    void send(CodecContext &c, const Coded &coded) {
        c.packet->data = const_cast<uint8_t *>(coded.bytes.data());
        c.packet->size = (int)coded.bytes.size();
        c.packet->pts = coded.serial;
        c.packet->dts = coded.serial;
        if (avcodec_send_packet(c.ctx, c.packet) < 0) {
            // A broken picture: the decoder has dropped it; later ones go on.
        }
        c.packet->data = nullptr;
        c.packet->size = 0;
        drain(c);
    }

    // Receives every frame ready and puts each into the surfaces that still
    // hold its picture.
    void drain(CodecContext &c) {
        while (avcodec_receive_frame(c.ctx, c.frame) == 0) {
            const long long serial = c.frame->pts;
            for (size_t s = 0; s < held_.size(); ++s)
                if (holds(held_[s], serial)) {
                    copyOut(c.frame, views_[s]);
                    held_[s].ready = true;
                }
            av_frame_unref(c.frame);
        }
    }

    static bool holds(const Held &h, long long serial) {
        for (long long s : h.serials)
            if (s == serial) return true;
        return false;
    }

    // Decodes again from the IDR picture before the surface's picture up to
    // the newest picture, drains that decoder, and hands every frame it gives
    // to the surface that holds it: the pictures the main decoder still holds
    // back come out all at once (as at the end of a stream).
    void replay(int surface) {
        const long long first = held_[surface].serials.front();
        size_t start = 0;
        bool inHistory = false;
        for (size_t i = 0; i < history_.size(); ++i) {
            if (history_[i].serial > first) break;
            if (history_[i].idr) start = i;
            if (history_[i].serial == first) inHistory = true;
        }
        CodecContext again;
        if (!inHistory || !again.open(threads_)) {
            clear(views_[surface]);
            return;
        }
        for (size_t i = start; i < history_.size(); ++i) send(again, history_[i]);
        avcodec_send_packet(again.ctx, nullptr);
        drain(again);
        if (!held_[surface].ready) clear(views_[surface]);
    }

    static void clear(const SurfaceView &v) {
        for (unsigned y = 0; y < v.height * 3 / 2; ++y) std::memset(v.bytes + (size_t)y * v.pitch, 0, v.width);
    }

    // A decoded frame as NV12 in the surface, as much of it as fits.
    static void copyOut(const AVFrame *f, const SurfaceView &v) {
        if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
            clear(v);
            return;
        }
        unsigned w = std::min((unsigned)f->width, v.width), hgt = std::min((unsigned)f->height, v.height);
        for (unsigned y = 0; y < hgt; ++y)
            std::memcpy(v.bytes + (size_t)y * v.pitch, f->data[0] + (size_t)y * f->linesize[0], w);
        uint8_t *chroma = v.bytes + (size_t)v.pitch * v.height;
        for (unsigned y = 0; y < hgt / 2; ++y) {
            const uint8_t *u = f->data[1] + (size_t)y * f->linesize[1];
            const uint8_t *vv = f->data[2] + (size_t)y * f->linesize[2];
            uint8_t *row = chroma + (size_t)y * v.pitch;
            for (unsigned x = 0; x < w / 2; ++x) {
                row[2 * x] = u[x];
                row[2 * x + 1] = vv[x];
            }
        }
    }

    static const size_t kMaxHistory = 2048;

    std::vector<SurfaceView> views_;
    std::vector<Held> held_;
    int threads_;
    CodecContext main_;
    long long nextSerial_ = 0;
    std::deque<Coded> history_;
};

}  // namespace

std::unique_ptr<Backend> makeAvcodecBackend(const std::vector<SurfaceView> &surfaces, int threads) {
    std::unique_ptr<AvcodecBackend> b(new AvcodecBackend(surfaces, threads));
    if (!b->open()) return nullptr;
    return std::unique_ptr<Backend>(b.release());
}

}  // namespace sg
