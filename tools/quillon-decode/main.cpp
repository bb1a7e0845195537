// quillon-decode: decodes an H.264 file through Quillon's five functions, as
// a host program does, and writes the pictures as Y4M, raw NV12 or PNG.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <shlobj.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "initparams.h"
#include "input.h"
#include "picture.h"
#include "quillon.h"

namespace {

// Exit codes: one per thing a person can act on.
enum Exit {
    kExitOk = 0,
    kExitUsage = 1,
    kExitUnreadable = 2,
    kExitNotH264 = 3,
    kExitNoParameterSets = 4,
    kExitInitFailed = 5,
    kExitDecodeFailed = 6,
    kExitOutputFailed = 7,
    kExitNotSupported = 8,
};

const char kUsage[] =
    "usage: quillon-decode [options] INPUT\n"
    "       quillon-decode --probe\n"
    "\n"
    "Decodes INPUT through Quillon: an H.264 elementary stream (.h264/.264)"
#if defined(QUILLON_DECODE_AVFORMAT)
    ",\nor any container libavformat opens (MP4, MKV, FLV, MPEG-TS) with H.264 video"
#endif
    ".\n"
    "\n"
    "  -o FILE        write the pictures: FILE.y4m as Y4M 4:2:0, FILE.nv12 (or .yuv) as raw NV12\n"
    "  --png DIR      write pictures as PNG into DIR (frame-000001.png, ...)\n"
    "  --every N      with --png: every Nth picture only (default 1)\n"
    "  --frames N     stop after N pictures\n"
    "  --quiet        no progress and no summary\n"
    "  --probe        ask Quillon whether hardware decoding works here and show its log\n"
    "\n"
    "Exit codes: 0 done, 1 usage, 2 input missing or unreadable, 3 not H.264 (that Quillon\n"
    "decodes), 4 no usable parameter sets, 5 Quillon's initialisation failed, 6 decoding\n"
    "failed, 7 output cannot be written, 8 (--probe) hardware decoding not supported.\n";

struct Options {
    std::string input;
    std::string output;
    std::string pngDir;
    long every = 1;
    long frames = 0;
    bool quiet = false;
    bool probe = false;
};

void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char *fmt, ...) {
    fflush(stdout);
    fputs("quillon-decode: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

bool parseCount(const char *text, long &out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 0) return false;
    out = v;
    return true;
}

bool endsWith(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

int parseArgs(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                complain("%s needs a value (see --help)", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return kExitOk + 100;
        } else if (a == "-o") {
            const char *v = value("-o");
            if (!v) return kExitUsage;
            o.output = v;
        } else if (a == "--png") {
            const char *v = value("--png");
            if (!v) return kExitUsage;
            o.pngDir = v;
        } else if (a == "--every" || a == "--frames") {
            const char *v = value(a.c_str());
            if (!v) return kExitUsage;
            if (!parseCount(v, a == "--every" ? o.every : o.frames)) {
                complain("%s wants a whole number above 0, not '%s'", a.c_str(), v);
                return kExitUsage;
            }
        } else if (a == "--quiet" || a == "-q") {
            o.quiet = true;
        } else if (a == "--probe") {
            o.probe = true;
        } else if (a.size() > 1 && a[0] == '-') {
            complain("unknown option '%s' (see --help)", a.c_str());
            return kExitUsage;
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            complain("one input file only; '%s' is a second one", a.c_str());
            return kExitUsage;
        }
    }
    if (!o.probe && o.input.empty()) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (!o.output.empty() && !endsWith(o.output, ".y4m") && !endsWith(o.output, ".nv12") &&
        !endsWith(o.output, ".yuv")) {
        complain("'%s': give the output a .y4m, .nv12 or .yuv name", o.output.c_str());
        return kExitUsage;
    }
    return -1;
}

double cpuSeconds() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto sec = [](const FILETIME &t) {
        return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7;
    };
    return sec(kernel) + sec(user);
#else
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
#endif
}

bool isTerminal(FILE *f) {
#if defined(_WIN32)
    return _isatty(_fileno(f)) != 0;
#else
    return isatty(fileno(f)) != 0;
#endif
}

bool makeDir(const std::string &dir, std::string &why) {
#if defined(_WIN32)
    int rc = _mkdir(dir.c_str());
#else
    int rc = mkdir(dir.c_str(), 0777);
#endif
    if (rc == 0 || errno == EEXIST) return true;
    why = strerror(errno);
    return false;
}

// Where the probe writes its log: the desktop folder, as the library finds it.
std::string probeLogPath() {
#if defined(_WIN32)
    char path[MAX_PATH + 1] = {0};
    if (!SHGetSpecialFolderPathA(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE)) return "";
    return std::string(path) + "\\Drovel.log";
#else
    const char *xdg = getenv("XDG_DESKTOP_DIR");
    if (xdg && *xdg) return std::string(xdg) + "/Drovel.log";
    const char *home = getenv("HOME");
    if (!home || !*home) return "";
    return std::string(home) + "/Desktop/Drovel.log";
#endif
}

const char *probeMeaning(int rc) {
    switch (rc) {
    case 1: return "hardware decoding works";
    case -15: return "out of memory";
    case -451: return "the CUDA driver library cannot be loaded";
    case -467: return "the NVCUVID library cannot be loaded";
    case -481: return "no CUDA device that can decode";
    case -489: case -496: return "the CUDA device cannot be opened";
    case -503: return "the device's compute capability cannot be read";
    case -509: return "the device's name cannot be read";
    case -520: return "the device's memory size cannot be read";
    case -535: return "no CUDA context can be created on the device";
    default: return "unknown result";
    }
}

int runProbe() {
    int32_t rc = apiCudaSupportHardwareDecode();
    fflush(stdout);
    printf("apiCudaSupportHardwareDecode: %d (%s)\n", rc, probeMeaning(rc));
    std::string log = probeLogPath();
    FILE *f = log.empty() ? nullptr : fopen(log.c_str(), "rb");
    if (!f) {
        printf("no log: %s\n", log.empty() ? "this user has no desktop folder" : (log + " was not written").c_str());
    } else {
        printf("log %s:\n", log.c_str());
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            for (size_t i = 0; i < n; ++i) {
                if (buf[i] != '\r') putchar(buf[i]);
            }
        }
        fclose(f);
        putchar('\n');
    }
    return rc == 1 ? kExitOk : kExitNotSupported;
}

enum class Format { None, Y4m, Nv12 };

// Everything done with each delivered picture.
class Sink {
public:
    Sink(const Options &o, const input::StreamInfo &info) : o_(o), info_(info) {}
    ~Sink() {
        if (out_) fclose(out_);
    }

    bool open(std::string &why) {
        if (!o_.output.empty()) {
            if (endsWith(o_.output, ".y4m")) {
                format_ = Format::Y4m;
            } else {
                format_ = Format::Nv12;  // .nv12 or .yuv, as parseArgs allowed
            }
            out_ = fopen(o_.output.c_str(), "wb");
            if (!out_) {
                why = "cannot write '" + o_.output + "': " + strerror(errno);
                return false;
            }
        }
        if (!o_.pngDir.empty() && !makeDir(o_.pngDir, why)) {
            why = "cannot make folder '" + o_.pngDir + "': " + why;
            return false;
        }
        return true;
    }

    bool take(const DecoderOutputFrame &f, long number, std::string &why) {
        picture::Nv12View v;
        v.data = f.data;
        v.width = f.width;
        v.height = f.height;
        v.pitch = f.pitch;
        picture::Rect want;
        want.left = info_.sps.cropLeft;
        want.top = info_.sps.cropTop;
        want.width = info_.sps.displayWidth();
        want.height = info_.sps.displayHeight();
        if (!fixed_) {
            crop_ = picture::clipCrop(want, f.width, f.height);
            fixed_ = true;
            if (format_ == Format::Y4m) {
                // C420mpeg2: chroma sited left, between rows, as H.264 has it.
                fprintf(out_, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420mpeg2\n", crop_.width, crop_.height,
                        info_.fpsNum, info_.fpsDen);
            }
        }
        // A later picture smaller than the first keeps the stream's frame size
        // in the file: it is clipped, and the file's frames stay one size.
        picture::Rect r = picture::clipCrop(crop_, f.width, f.height);
        if (format_ != Format::None) {
            if (r.width != crop_.width || r.height != crop_.height) {
                why = "picture " + std::to_string(number) + " is " + std::to_string(f.width) + "x" +
                      std::to_string(f.height) + ", smaller than the stream's first";
                return false;
            }
            if (format_ == Format::Y4m) {
                picture::toI420(v, r, buf_);
                fputs("FRAME\n", out_);
            } else {
                picture::toNv12(v, r, buf_);
            }
            if (fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size()) {
                why = "cannot write '" + o_.output + "': " + strerror(errno);
                return false;
            }
        }
        if (!o_.pngDir.empty() && (number - 1) % o_.every == 0) {
            picture::toRgb(v, r, picture::matrixFor(info_.sps.matrixCoefficients, r.height), info_.sps.fullRange, rgb_);
            char name[32];
            snprintf(name, sizeof name, "frame-%06ld.png", number);
            std::string path = o_.pngDir + "/" + name;
            std::string err;
            if (!picture::writePng(path, rgb_.data(), r.width, r.height, err)) {
                why = "cannot write '" + path + "': " + err;
                return false;
            }
            ++pngs_;
        }
        return true;
    }

    bool close(std::string &why) {
        if (out_) {
            bool ok = fclose(out_) == 0;
            out_ = nullptr;
            if (!ok) {
                why = "cannot write '" + o_.output + "': " + strerror(errno);
                return false;
            }
        }
        return true;
    }

    const picture::Rect &crop() const { return crop_; }
    long pngs() const { return pngs_; }

private:
    const Options &o_;
    const input::StreamInfo &info_;
    Format format_ = Format::None;
    FILE *out_ = nullptr;
    bool fixed_ = false;
    picture::Rect crop_;
    std::vector<uint8_t> buf_, rgb_;
    long pngs_ = 0;
};

class Progress {
public:
    explicit Progress(bool on) : on_(on), start_(Clock::now()), last_(start_) {}
    void update(long pictures, double share) {
        if (!on_) return;
        Clock::time_point now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        double s = std::chrono::duration<double>(now - start_).count();
        if (share >= 0) {
            fprintf(stderr, "\r%ld pictures  %3.0f%%  %.1f pictures/s   ", pictures, share * 100, pictures / s);
        } else {
            fprintf(stderr, "\r%ld pictures  %.1f pictures/s   ", pictures, pictures / s);
        }
        shown_ = true;
    }
    void done() {
        if (shown_) fputs("\r\n", stderr);
    }

private:
    typedef std::chrono::steady_clock Clock;
    bool on_;
    bool shown_ = false;
    Clock::time_point start_, last_;
};

int exitFor(input::Failure f) {
    switch (f) {
    case input::Failure::Unreadable: return kExitUnreadable;
    case input::Failure::NotH264: return kExitNotH264;
    case input::Failure::NoParameterSets: return kExitNoParameterSets;
    default: return kExitDecodeFailed;
    }
}

int runDecode(const Options &o) {
    input::Error err;
    std::unique_ptr<input::Source> src = input::open(o.input, err);
    if (!src) {
        if (err.kind == input::Failure::Unreadable) {
            complain("cannot read '%s': %s", o.input.c_str(), err.message.c_str());
        } else {
            complain("'%s': %s", o.input.c_str(), err.message.c_str());
        }
        return exitFor(err.kind);
    }
    const input::StreamInfo &info = src->info();

    Sink sink(o, info);
    std::string why;
    if (!sink.open(why)) {
        complain("%s", why.c_str());
        return kExitOutputFailed;
    }

    DecoderInitParams params = input::initParams(info);

    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    DecoderHandle h = apiCudaCreateDecoder();
    if (!h) {
        complain("apiCudaCreateDecoder returned no handle (out of memory)");
        return kExitInitFailed;
    }
    int32_t rc = apiCudaInitDecoder(h, &params);
    if (rc != 1) {
        apiCudaDestroyDecoder(h);
        complain("apiCudaInitDecoder failed with %d: no usable NVIDIA driver or device? "
                 "'quillon-decode --probe' tells which step fails",
                 rc);
        return kExitInitFailed;
    }

    Progress progress(!o.quiet && isTerminal(stderr));
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    long pictures = 0, withheld = 0, packets = 0;
    int32_t delivered = 0;  // the library's own count: a field pair counts 2
    int result = kExitOk;
    auto collect = [&]() -> bool {
        if (out.frameCount > delivered) delivered = out.frameCount;
        if (out.data) {
            ++pictures;
            if (!sink.take(out, pictures, why)) {
                complain("%s", why.c_str());
                result = kExitOutputFailed;
                return false;
            }
        } else if (out.frameCount != 0) {
            ++withheld;  // went by without its bytes: the driver could not decode it
        }
        double share = info.expectedPictures > 0 ? static_cast<double>(pictures) / info.expectedPictures
                                                 : src->progress();
        progress.update(pictures, share > 1 ? 1 : share);
        return o.frames == 0 || pictures < o.frames;
    };

    h264::Bytes packet;
    bool more = true;
    while (more && src->next(packet)) {
        ++packets;
        rc = apiCudaVideoDecode(h, packet.data(), static_cast<int32_t>(packet.size()), &out);
        // Decoding has stopped for good; the pictures decoded before that are
        // still to be had from the calls of the end.
        if (rc == QUILLON_E_DECODING_STOPPED || rc == QUILLON_E_UNSUPPORTED_FORMAT) break;
        if (rc != 1) {
            complain("apiCudaVideoDecode failed with %d at access unit %ld", rc, packets);
            result = kExitDecodeFailed;
            more = false;
            break;
        }
        more = collect();
    }
    if (more && src->error().kind != input::Failure::None) {
        complain("'%s': %s", o.input.c_str(), src->error().message.c_str());
        result = exitFor(src->error().kind);
        more = false;
    }
    // The end of the stream: collect what is still inside, one per call,
    // until the library says that everything is out.
    // A call that brings neither a picture nor the end means the library's
    // decoding stopped early (a failed parse): it will never say "end", so
    // give up after a few such calls instead of asking for ever.
    int empty = 0;
    while (more) {
        rc = apiCudaVideoDecode(h, nullptr, 0, &out);
        if (rc == QUILLON_E_DECODING_STOPPED) {
            complain("the stream could not be decoded: the driver failed to parse it (%d) at access unit %ld, "
                     "after %ld pictures",
                     rc, packets, pictures);
            result = kExitDecodeFailed;
            break;
        }
        if (rc == QUILLON_E_UNSUPPORTED_FORMAT) {
            complain("the stream changed to a format the decoder cannot take (another codec, not 4:2:0, or more "
                     "than 8 bits) (%d) at access unit %ld, after %ld pictures",
                     rc, packets, pictures);
            result = kExitDecodeFailed;
            break;
        }
        if (rc != 1) {
            complain("apiCudaVideoDecode failed with %d at the end of the stream", rc);
            result = kExitDecodeFailed;
            break;
        }
        if (out.endOfStream == 1) break;
        empty = (!out.data && out.frameCount == 0) ? empty + 1 : 0;
        if (empty >= 3) {
            complain("decoding stopped before the end of the stream, after %ld pictures", pictures);
            result = kExitDecodeFailed;
            break;
        }
        more = collect();
    }
    progress.done();
    apiCudaDestroyDecoder(h);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    if (!sink.close(why)) {
        complain("%s", why.c_str());
        if (result == kExitOk) result = kExitOutputFailed;
    }
    if (result == kExitOk && pictures == 0 && packets > 0) {
        complain("%ld access units gave no picture: the stream could not be decoded", packets);
        result = kExitDecodeFailed;
    } else if (result == kExitOk && o.frames == 0 && delivered < packets) {
        // Every access unit is a picture (or a field of one, which the
        // library counts too); fewer means decoding stopped or dropped some.
        complain("warning: %ld access units gave only %d pictures; decoding stopped early or dropped pictures",
                 packets, delivered);
    }
    if (!o.quiet) {
        fflush(stdout);
        printf("%s: %s, %dx%d, %ld access units", o.input.c_str(), info.format.c_str(), info.sps.displayWidth(),
               info.sps.displayHeight(), packets);
        if (info.skippedAccessUnits > 0) printf(" (%" PRId64 " before the first parameter sets skipped)", info.skippedAccessUnits);
        printf("\n%ld pictures in %.3f s: %.1f pictures/s, %.3f CPU seconds", pictures, secs,
               secs > 0 ? pictures / secs : 0.0, cpu);
        if (withheld > 0) printf(", %ld not decoded by the driver", withheld);
        printf("\n");
        if (!o.output.empty()) printf("pictures written to %s\n", o.output.c_str());
        if (sink.pngs() > 0) printf("%ld PNG pictures written to %s\n", sink.pngs(), o.pngDir.c_str());
    }
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int rc = parseArgs(argc, argv, o);
    if (rc == kExitOk + 100) return kExitOk;
    if (rc >= 0) return rc;
    if (o.probe) return runProbe();
    return runDecode(o);
}
