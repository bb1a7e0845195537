/*
 * Opens a file as a Source that hands out one length-prefixed access unit per call of next. A
 * start code at the beginning of the file selects AnnexBSource; anything else goes to
 * AvformatSource where that is built in. prime must succeed before next is used: it reads until
 * the parameter sets are complete, queues the access unit that completed them in pending_ and
 * fills info_. Both sources supply describe and readAccessUnit, and a false from the latter means
 * the end of the stream unless fail has recorded something in error_.
 */
#include "input.h"
#include "hevc.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#if defined(QUILLON_DECODE_AVFORMAT)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}
#endif

using h264::Bytes;
using h264::Nal;

namespace input {

namespace {

// Euclid's algorithm leaves the greatest common divisor in a: 60000/2002 has divisor 2 and becomes
// 30000/1001.
void reduce(int &num, int &den) {
    int a = num, b = den;
    while (b != 0) {
        int t = a % b;
        a = b;
        b = t;
    }
    if (a > 1) {
        num /= a;
        den /= a;
    }
}

bool hevcName(const std::string &name) {
    // The list needs both .h265 and .265, since clip.h265 does not end in .265. The comparison is
    // case-sensitive, and a name that is nothing but the extension does not count.
    for (const char *extension : {".h265", ".hevc", ".265"}) {
        const size_t n = strlen(extension);
        if (name.size() > n && name.compare(name.size() - n, n, extension) == 0) return true;
    }
    return false;
}

const char *chromaName(int cf) {
    switch (cf) {
    case 0: return "4:0:0";
    case 2: return "4:2:2";
    case 3: return "4:4:4";
    // Format 1 lands here and is named too, because a 4:2:0 stream can still be refused for its
    // bit depth.
    default: return "4:2:0";
    }
}

}  // namespace

// The first failure is kept and later ones are ignored, so the cause closest to the fault is what
// gets reported. It returns false so that callers can write return fail(...).
bool Source::fail(Failure kind, const std::string &message) {
    if (error_.kind == Failure::None) {
        error_.kind = kind;
        error_.message = message;
    }
    return false;
}

bool Source::prime() {
    // describe is virtual and uses what the derived class has set up, so prime runs on a finished
    // object and not from the constructor. For a container, openFile must have succeeded before.
    describe(info_);
    std::vector<Nal> au;
    // Sets add up over several access units, so an SPS in one and a PPS in the next will do. When
    // the container's header already supplied them all, nothing is read here and next fetches the
    // first packet itself.
    while (!sets_.complete()) {
        if (!readAccessUnit(au)) {
            // A read failure already has its own message; without one the stream simply ended
            // before its sets were complete.
            if (error_.kind != Failure::None) return false;
            return fail(Failure::NoParameterSets,
                        "no SPS and PPS in the stream: it cannot be decoded without its parameter sets");
        }
        if (checkFirstUnit_ && !au.empty()) {
            // An H.264 stream's units have forbidden_zero_bit 0 and a type of
            // 1..23; an HEVC stream's have theirs behind two header bytes.
            const Nal &first = au.front();
            // For H.264, 0x67 passes with type 7, while 0xBA fails on its top bit. For HEVC,
            // type() is -1 when the unit is shorter than its two header bytes. The test is made
            // once, on the first unit read.
            const bool plausible = hevc_ ? first.type() >= 0 && (first.bytes[0] & 0x80) == 0
                                         : (first.bytes[0] & 0x80) == 0 && first.type() > 0 && first.type() < 24;
            if (!plausible) {
                char hex[8];
                snprintf(hex, sizeof hex, "%02X", first.bytes[0]);
                return fail(Failure::NotH264, std::string("not an H.264 or HEVC stream (its first NAL unit header, 0x") +
                                                  hex + ", is neither's)");
            }
            checkFirstUnit_ = false;
        }
        for (const Nal &n : au) sets_.offer(n);
        if (sets_.complete()) {
            // This access unit may also hold the first decodable picture, so it is queued for next
            // instead of being lost.
            pending_.push_back(std::move(au));
        } else {
            // Pictures before the first parameter sets cannot be decoded.
            ++info_.skippedAccessUnits;
        }
        au.clear();
    }
    // complete() guarantees at least one SPS. When there are several, the first in the list
    // decides the size and format reported.
    const bool readable = hevc_ ? hevc::parseSps(sets_.sps().front(), info_.sps)
                                : h264::parseSps(sets_.sps().front(), info_.sps);
    if (!readable) {
        return fail(Failure::NoParameterSets, "the stream's SPS cannot be read");
    }
    const h264::SpsInfo &s = info_.sps;
    if (s.chromaFormat != 1 || s.bitDepth != 8) {
        return fail(Failure::NotH264, std::string(hevc_ ? "HEVC " : "H.264 ") + chromaName(s.chromaFormat) + " at " +
                                          std::to_string(s.bitDepth) +
                                          " bits; Quillon decodes 8-bit 4:2:0 only");
    }
    // The product is taken in 64 bits so that it cannot overflow. A rate from the container has
    // priority; otherwise a time scale of 60000 with 1001 units per tick and 2 ticks per frame
    // gives 60000/2002, about 29.97.
    const uint64_t ticks = static_cast<uint64_t>(s.ticksPerFrame) * s.numUnitsInTick;
    if (!info_.fpsKnown && ticks > 0 && s.timeScale > 0 && s.timeScale / ticks <= 1000) {
        uint64_t num = s.timeScale, den = ticks;
        // Halving both keeps the ratio nearly the same while making them fit an int. The
        // denominator cannot reach zero when a large numerator is halved, as the rate limit above
        // means it is large as well.
        while (num > 0x7fffffff || den > 0x7fffffff) {
            num /= 2;
            den /= 2;
        }
        info_.fpsNum = static_cast<int>(num);
        info_.fpsDen = static_cast<int>(den);
        info_.fpsKnown = true;
    }
    reduce(info_.fpsNum, info_.fpsDen);
    info_.sequenceHeader = sets_.startCodeForm();
    // initParams copies these bytes into the record without a size check of its own and relies on
    // this one.
    if (info_.sequenceHeader.size() > h264::kMaxSequenceHeader) {
        return fail(Failure::NoParameterSets, "the parameter sets take " +
                                                  std::to_string(info_.sequenceHeader.size()) +
                                                  " bytes, more than the 1024 that Quillon accepts");
    }
    return true;
}

bool Source::next(Bytes &packet) {
    std::vector<Nal> au;
    // What prime queued comes before anything newly read, which keeps the stream in order.
    if (!pending_.empty()) {
        au = std::move(pending_.front());
        pending_.pop_front();
    } else if (!readAccessUnit(au)) {
        // False stands for both the end and a failure; the caller tells them apart by error().
        return false;
    }
    packet = h264::lengthPrefixed(au);
    return true;
}

// ---- Annex B elementary stream -------------------------------------------

namespace {

class AnnexBSource : public Source {
public:
    // An HEVC stream by its name (.h265, .hevc, .265); else its first unit says.
    AnnexBSource(FILE *f, int64_t size, bool owns, const std::string &name)
        : file_(f), size_(size), owns_(owns), chunk_(1 << 20) {
        // Only a name that matches settles the codec here; with any other, hevc_ may still be set
        // by the first unit.
        hevc_ = hevcName(name);
    }
    ~AnnexBSource() override {
        // A file passed to openAnnexB stays the caller's to close; one opened by open belongs to
        // this object.
        if (owns_ && file_) fclose(file_);
    }
    double progress() const override { return size_ > 0 ? static_cast<double>(read_) / size_ : -1.0; }

protected:
    void describe(StreamInfo &info) override {
        info.format = hevc_ ? "HEVC elementary stream" : "H.264 elementary stream";
    }

    bool readAccessUnit(std::vector<Nal> &au) override {
        Nal nal;
        for (;;) {
            // Units already split are used up before more is read. Several access units can come
            // out of one chunk, so a later call may return without touching the file.
            while (splitter_.pop(nal)) {
                // The first unit tells HEVC from H.264 where the name did not.
                if (!decided_) {
                    if (!hevc_) hevc_ = hevc::looksLikeHevc(nal.bytes);
                    decided_ = true;
                    // describe ran before any unit was read, so its format name has to be set
                    // again now that the codec is settled.
                    info_.format = hevc_ ? "HEVC elementary stream" : "H.264 elementary stream";
                }
                // The assembler picks its boundary rules by this flag, so it must be set before
                // add.
                nal.hevc = hevc_;
                if (assembler_.add(std::move(nal), au)) return true;
            }
            // This is reached once the splitter is drained, so the last access unit is complete.
            // Later calls find the assembler empty and return false.
            if (ended_) return assembler_.finish(au);
            size_t n = fread(chunk_.data(), 1, chunk_.size(), file_);
            if (n == 0) {
                if (ferror(file_)) return fail(Failure::Unreadable, std::string("read error: ") + strerror(errno));
                // finish can release one more unit, so the loop goes round again to pop it before
                // the assembler is closed.
                splitter_.finish();
                ended_ = true;
                if (!splitter_.sawStartCode()) {
                    return fail(Failure::NotH264, "not an H.264 or HEVC elementary stream (no start code)");
                }
                continue;
            }
            // Only the first chunk is tested, while read_ is still 0; later chunks may begin
            // anywhere inside a unit.
            if (read_ == 0 && !h264::looksLikeAnnexB(chunk_.data(), n)) {
                return fail(Failure::NotH264,
                            "not an H.264 or HEVC elementary stream (it does not begin with a start code)");
            }
            read_ += static_cast<int64_t>(n);
            splitter_.push(chunk_.data(), n);
        }
    }

private:
    FILE *file_;
    int64_t size_;
    bool owns_;
    Bytes chunk_;
    int64_t read_ = 0;
    bool ended_ = false;
    bool decided_ = false;
    h264::AnnexBSplitter splitter_;
    h264::AccessUnitAssembler assembler_;
};

}  // namespace

std::unique_ptr<Source> openAnnexB(FILE *file, int64_t size, const std::string &name, Error &err) {
    std::unique_ptr<Source> src(new AnnexBSource(file, size, false, name));
    if (!src->prime()) {
        err = src->error();
        return nullptr;
    }
    return src;
}

// ---- Containers through libavformat --------------------------------------

#if defined(QUILLON_DECODE_AVFORMAT)
namespace {

class AvformatSource : public Source {
public:
    ~AvformatSource() override {
        // Both calls accept null pointers, so this also cleans up after an openFile that failed
        // halfway.
        av_packet_free(&pkt_);
        avformat_close_input(&fmt_);
    }

    // Opens the container; false with error_ set.
    bool openFile(const std::string &path) {
        av_log_set_level(AV_LOG_ERROR);
        if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0) {
            return fail(Failure::NotH264,
                        "neither an H.264 or HEVC elementary stream nor a container libavformat can open");
        }
        if (avformat_find_stream_info(fmt_, nullptr) < 0) {
            return fail(Failure::NotH264, "libavformat cannot read the streams of this " +
                                              std::string(fmt_->iformat->name) + " file");
        }
        // This result serves the error messages alone. The loop below takes the first H.264 or
        // HEVC stream, even if libavformat would prefer a video stream of another codec.
        int any = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        for (unsigned i = 0; i < fmt_->nb_streams && stream_ < 0; ++i) {
            const AVCodecID id = fmt_->streams[i]->codecpar->codec_id;
            if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) {
                stream_ = static_cast<int>(i);
                hevc_ = id == AV_CODEC_ID_HEVC;
            }
        }
        if (stream_ < 0) {
            if (any < 0) return fail(Failure::NotH264, "the file holds no video");
            const char *codec = avcodec_get_name(fmt_->streams[any]->codecpar->codec_id);
            return fail(Failure::NotH264, std::string("its video is ") + codec +
                                              ", neither H.264 nor HEVC; re-encode it, e.g. ffmpeg -i IN -c:v "
                                              "libx264 OUT.mp4");
        }
        AVStream *st = fmt_->streams[stream_];
        const uint8_t *ex = st->codecpar->extradata;
        size_t exSize = static_cast<size_t>(st->codecpar->extradata_size);
        // A first byte of 1 marks a configuration record, hvcC or avcC, whose lengthSize_ then
        // applies to the packets. Annex B extradata begins with a zero byte instead and leaves
        // lengthSize_ at 0.
        if (ex && exSize > 0 && ex[0] == 1 && hevc_) {
            hevc::HvcConfig cfg;
            std::string why;
            if (!hevc::parseHvcConfig(ex, exSize, cfg, why)) return fail(Failure::NoParameterSets, why);
            lengthSize_ = cfg.lengthSize;
            for (const Bytes &b : cfg.units) sets_.offer(Nal{b, true});
        } else if (ex && exSize > 0 && ex[0] == 1) {
            h264::AvcConfig cfg;
            std::string why;
            if (!h264::parseAvcConfig(ex, exSize, cfg, why)) return fail(Failure::NoParameterSets, why);
            lengthSize_ = cfg.lengthSize;
            for (const Bytes &b : cfg.sps) sets_.offer(Nal{b});
            for (const Bytes &b : cfg.pps) sets_.offer(Nal{b});
        } else if (ex && exSize > 0) {
            for (Nal &n : h264::splitAnnexB(ex, exSize)) {
                n.hevc = hevc_;
                sets_.offer(n);
            }
        }
        checkFirstUnit_ = false;  // the container said H.264 or HEVC
        pkt_ = av_packet_alloc();
        // Some formats do their own input and have no pb; the size is then -1 and progress reports
        // -1 as unknown.
        fileSize_ = fmt_->pb ? avio_size(fmt_->pb) : -1;
        return pkt_ != nullptr || fail(Failure::Unreadable, "out of memory");
    }

    double progress() const override {
        if (fileSize_ <= 0 || !fmt_->pb) return -1.0;
        return static_cast<double>(avio_tell(fmt_->pb)) / static_cast<double>(fileSize_);
    }

protected:
    void describe(StreamInfo &info) override {
        AVStream *st = fmt_->streams[stream_];
        info.format = std::string(fmt_->iformat->long_name ? fmt_->iformat->long_name : fmt_->iformat->name);
        // The average rate is preferred and r_frame_rate stands in when it is missing. An
        // implausible rate such as 90000/1 is left out, so that prime can take the rate from the
        // SPS.
        AVRational r = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (r.num > 0 && r.den > 0 && r.num / r.den <= 1000) {
            info.fpsNum = r.num;
            info.fpsDen = r.den;
            info.fpsKnown = true;
        }
        info.bitrate = st->codecpar->bit_rate > 0 && st->codecpar->bit_rate < 0x7fffffff
                           ? static_cast<int>(st->codecpar->bit_rate)
                           : 0;
        if (st->nb_frames > 0) {
            info.expectedPictures = st->nb_frames;
        } else if (st->duration > 0 && info.fpsKnown) {
            // The duration is converted from the stream's time base into frame periods: 900000
            // ticks of 1/90000 s are 10 s, which at 25/1 makes 250 pictures.
            info.expectedPictures = av_rescale_q(st->duration, st->time_base, av_inv_q(r));
        }
    }

    bool readAccessUnit(std::vector<Nal> &au) override {
        for (;;) {
            int rc = av_read_frame(fmt_, pkt_);
            // The end leaves error_ untouched, which is how prime and the callers of next know it
            // from a read error.
            if (rc == AVERROR_EOF) return false;
            if (rc < 0) {
                char buf[128];
                av_strerror(rc, buf, sizeof buf);
                return fail(Failure::Unreadable, std::string("read error: ") + buf);
            }
            if (pkt_->stream_index != stream_ || pkt_->size <= 0) {
                // The packet is reused, so what it holds must be released before the next
                // av_read_frame, even for a stream that is not wanted.
                av_packet_unref(pkt_);
                continue;
            }
            bool ok = true;
            std::string why;
            if (lengthSize_ > 0) {
                ok = h264::splitLengthPrefixed(pkt_->data, static_cast<size_t>(pkt_->size), lengthSize_, au, why);
            } else {
                au = h264::splitAnnexB(pkt_->data, static_cast<size_t>(pkt_->size));
            }
            // Both splitters leave the flag false, and ParameterSets::offer reads a unit's type by
            // it.
            for (Nal &n : au) n.hevc = hevc_;
            ++packets_;
            // The units have their own copies of the bytes by now. Releasing the packet before the
            // check covers the failing path too.
            av_packet_unref(pkt_);
            if (!ok) return fail(Failure::Malformed, "packet " + std::to_string(packets_) + ": " + why);
            // A packet may hold nothing but zero-length units; reading goes on then, as an empty
            // access unit is no use to the decoder.
            if (!au.empty()) return true;
        }
    }

private:
    AVFormatContext *fmt_ = nullptr;
    AVPacket *pkt_ = nullptr;
    int stream_ = -1;
    int lengthSize_ = 0;  // 0: the packets are Annex B
    int64_t fileSize_ = -1;
    int64_t packets_ = 0;
};

}  // namespace
#endif

std::unique_ptr<Source> open(const std::string &path, Error &err) {
#if defined(_WIN32)
    struct _stati64 st;
    int rc = _stati64(path.c_str(), &st);
#else
    struct stat st;
    int rc = stat(path.c_str(), &st);
#endif
    if (rc != 0) {
        err.kind = Failure::Unreadable;
        err.message = strerror(errno);
        return nullptr;
    }
    // On some platforms fopen succeeds on a folder and the trouble shows only when reading, so it
    // is ruled out beforehand.
    if ((st.st_mode & S_IFMT) == S_IFDIR) {
        err.kind = Failure::Unreadable;
        err.message = "it is a folder, not a file";
        return nullptr;
    }
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        err.kind = Failure::Unreadable;
        err.message = strerror(errno);
        return nullptr;
    }
    uint8_t head[64];
    size_t n = fread(head, 1, sizeof head, f);
    if (ferror(f)) {
        fclose(f);
        err.kind = Failure::Unreadable;
        err.message = std::string("read error: ") + strerror(errno);
        return nullptr;
    }
    // A short read is fine as long as something came; zero bytes without a read error means an
    // empty file.
    if (n == 0) {
        fclose(f);
        err.kind = Failure::NotH264;
        err.message = "the file is empty";
        return nullptr;
    }
    if (h264::looksLikeAnnexB(head, n)) {
        // The bytes read into head belong to the stream, so the source has to start again from the
        // beginning.
        rewind(f);
        std::unique_ptr<Source> src(new AnnexBSource(f, static_cast<int64_t>(st.st_size), true, path));
        // The source owns f from here on, and its destructor closes the file when prime fails. The
        // container route is not tried after that.
        if (!src->prime()) {
            err = src->error();
            return nullptr;
        }
        return src;
    }
    // libavformat opens the file again by its path, so this handle is no longer needed.
    fclose(f);
#if defined(QUILLON_DECODE_AVFORMAT)
    std::unique_ptr<AvformatSource> src(new AvformatSource);
    // openFile must come first, since prime calls describe, which needs the chosen stream. Either
    // failure is recorded in the same error_.
    if (!src->openFile(path) || !src->prime()) {
        err = src->error();
        return nullptr;
    }
    return src;
#else
    err.kind = Failure::NotH264;
    err.message = "not an H.264 elementary stream (it does not begin with a start code); this build reads "
                  "Annex B streams only: ffmpeg -i IN -c:v copy -bsf:v h264_mp4toannexb OUT.h264 makes one";
    return nullptr;
#endif
}

}  // namespace input
