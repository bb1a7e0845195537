/*
 * Decodes a whole stream with libavcodec and reduces each picture to hashes of its NV12 bytes, its
 * size and its field order. Each access unit goes in as one packet numbered through its pts, and
 * the decoder is emptied after every packet; a last null packet brings out the pictures still held
 * back for reordering. On failure the error text is set, and pictures appended before it stay in
 * the vector.
 */
#include "avreference.h"

#include "picturehash.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace avreference {

namespace {

// True means the decoder has nothing more to give, for now (EAGAIN) or for good (EOF); false is a
// real failure.
bool take(AVCodecContext *ctx, AVFrame *frame, std::vector<Picture> *pictures, std::string *error) {
    for (;;) {
        int r = avcodec_receive_frame(ctx, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            *error = "avcodec_receive_frame failed";
            return false;
        }
        // The loops below read one byte per sample and chroma planes of half size; both formats
        // have that layout and differ only in range.
        if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
            *error = "unexpected pixel format";
            return false;
        }
        // NV12 of the picture: luma rows, then U and V interleaved; woven
        // (parity -1) or one field's rows each twice.
        const int w = frame->width, h = frame->height;
        // With parity 1, rows 4 and 5 both read row 5; with parity 0, both read row 4. Chroma rows
        // are paired the same way, counted in their own plane.
        auto hashOf = [&](int parity) {
            uint64_t hash = picturehash::kInit;
            for (int y = 0; y < h; ++y) {
                const int from = picturehash::fieldRow(y, parity);
                hash = picturehash::add(hash, frame->data[0] + (size_t)frame->linesize[0] * from, (size_t)w);
            }
            std::vector<uint8_t> row((size_t)w);
            for (int y = 0; y < h / 2; ++y) {
                const int from = picturehash::fieldRow(y, parity);
                const uint8_t *u = frame->data[1] + (size_t)frame->linesize[1] * from;
                const uint8_t *v = frame->data[2] + (size_t)frame->linesize[2] * from;
                for (int x = 0; x < w / 2; ++x) {
                    row[(size_t)(2 * x)] = u[x];
                    row[(size_t)(2 * x + 1)] = v[x];
                }
                hash = picturehash::add(hash, row.data(), row.size());
            }
            return hash;
        };
        // The pts is the index of the access unit, so pictures coded 0, 1, 2 and shown 0, 2, 1
        // give codedIndex 0, 2, 1.
        pictures->push_back(Picture{hashOf(-1), (int)frame->pts, w, h, frame->interlaced_frame != 0,
                                    frame->top_field_first != 0, {hashOf(0), hashOf(1)}});
        av_frame_unref(frame);
    }
}

}  // namespace

bool decode(const hoststream::Stream &stream, std::vector<Picture> *pictures, std::string *error) {
    const bool hevc = stream.codecId == 8;
    const AVCodec *codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) {
        *error = hevc ? "no HEVC decoder in libavcodec" : "no H.264 decoder in libavcodec";
        return false;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
    if (!ok) *error = "avcodec_open2 failed";
    for (size_t i = 0; ok && i < stream.annexB.size(); ++i) {
        // The parameter sets lead the first access unit as they lead the file.
        hoststream::Bytes data = i == 0 ? stream.sequenceHeader : hoststream::Bytes();
        data.insert(data.end(), stream.annexB[i].begin(), stream.annexB[i].end());
        av_new_packet(packet, (int)data.size());
        memcpy(packet->data, data.data(), data.size());
        packet->pts = (int64_t)i;
        packet->dts = (int64_t)i;
        int r = avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        if (r < 0) {
            *error = "avcodec_send_packet failed";
            ok = false;
        }
        ok = ok && take(ctx, frame, pictures, error);
    }
    if (ok) {
        // A null packet starts draining, after which take runs until AVERROR_EOF.
        avcodec_send_packet(ctx, nullptr);
        ok = take(ctx, frame, pictures, error);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return ok;
}

}  // namespace avreference
