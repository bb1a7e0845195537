// quillon-decode: decodes an H.264 or HEVC file through Quillon's five functions, as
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
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "driversearch.h"
#include "hevc.h"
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
    "Decodes INPUT through Quillon: an H.264 or HEVC elementary stream (.h264/.264,\n"
    ".h265/.hevc/.265)"
#if defined(QUILLON_DECODE_AVFORMAT)
    ", or any container libavformat opens (MP4, MKV, FLV, MPEG-TS) with\nH.264 or HEVC video"
#endif
    ".\n"
    "\n"
    "  -o FILE        write the pictures: FILE.y4m as Y4M 4:2:0, FILE.nv12 (or .yuv) as raw NV12\n"
    "                 (one picture size a file: --png takes a stream whose size changes)\n"
    "  -o -           write Y4M to standard output (quillon-decode in.mp4 -o - | ffplay -);\n"
    "                 the library's and the summary's lines then go to standard error\n"
    "  --png DIR      write pictures as PNG into DIR (frame-000001.png, ...), of any size\n"
    "  --every N      with --png: every Nth picture only (default 1)\n"
    "  --frames N     stop after N pictures\n"
    "  --quiet        print nothing (the library's lines included) but a failure's message\n"
    "  --probe        ask Quillon whether hardware decoding works here and show its log\n"
    "\n"
    "Exit codes: 0 done, 1 usage, 2 input missing or unreadable, 3 not H.264 or HEVC (that\n"
    "Quillon decodes), 4 no usable parameter sets, 5 Quillon's initialisation failed, 6 decoding\n"
    "failed, 7 output cannot be written, 8 (--probe) hardware decoding not supported.\n"
    "\n"
    "Without an NVIDIA driver, a build of Quillon's software driver stands in: "
#if defined(_WIN32)
    "copy the nvcuda.dll\nand nvcuvid.dll of bin\\softgpu\\default of the build beside quillon-decode.exe (Quillon\n"
    "loads the driver from the program's folder or Windows' system folder only).\n";
#else
    "run with\nLD_LIBRARY_PATH=<build>/bin/softgpu/default.\n";
#endif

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
    if (!o.output.empty() && o.output != "-" && !endsWith(o.output, ".y4m") && !endsWith(o.output, ".nv12") &&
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

// The library prints its lines on standard output, and a host may read them
// there; this program moves them instead, before the library is first used:
// with -o - the pictures keep the real standard output and everything
// printed on it (the library's lines, the summary) goes to standard error;
// with --quiet it goes to the null device. Returns the stream for the
// pictures with -o - (else null); false, with the reason, on failure.
bool routeStandardOutput(const Options &o, FILE *&pictures, std::string &why) {
    pictures = nullptr;
    fflush(stdout);
#if defined(_WIN32)
    const int out = _fileno(stdout);
    if (o.output == "-") {
        int fd = _dup(out);
        // Y4M is bytes: no CR before LF.
        if (fd < 0 || _setmode(fd, _O_BINARY) < 0 || !(pictures = _fdopen(fd, "wb"))) {
            why = std::string("cannot write the pictures to standard output: ") + strerror(errno);
            return false;
        }
        if (_dup2(_fileno(stderr), out) != 0) {
            why = std::string("cannot send standard output to standard error: ") + strerror(errno);
            return false;
        }
    }
    if (o.quiet) {
        int null = _open("NUL", _O_WRONLY);
        if (null < 0 || _dup2(null, out) != 0) {
            why = std::string("cannot silence standard output: ") + strerror(errno);
            return false;
        }
        _close(null);
    }
    // Whoever writes to the handle rather than the descriptor goes the same way.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(out)));
#else
    if (o.output == "-") {
        int fd = dup(STDOUT_FILENO);
        if (fd < 0 || !(pictures = fdopen(fd, "wb"))) {
            why = std::string("cannot write the pictures to standard output: ") + strerror(errno);
            return false;
        }
        if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            why = std::string("cannot send standard output to standard error: ") + strerror(errno);
            return false;
        }
    }
    if (o.quiet) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
            why = std::string("cannot silence standard output: ") + strerror(errno);
            return false;
        }
        close(null);
    }
#endif
    return true;
}

// The folder this program was started from, with a separator at the end;
// empty when it cannot be told.
std::string programFolder() {
#if defined(_WIN32)
    char path[MAX_PATH + 1] = {0};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "";
    std::string p(path, n);
    size_t cut = p.find_last_of("\\/");
#else
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    std::string p(path, static_cast<size_t>(n));
    size_t cut = p.rfind('/');
#endif
    return cut == std::string::npos ? "" : p.substr(0, cut + 1);
}

bool isFolder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

#if defined(_WIN32)
const char kCudaLibrary[] = "nvcuda.dll", kCuvidLibrary[] = "nvcuvid.dll";
#else
const char kCudaLibrary[] = "libcuda.so.1", kCuvidLibrary[] = "libnvcuvid.so.1";
#endif

// True when the driver library is where Quillon finds it. Windows: in the
// program's folder or the system folder, told by the file alone and never
// loaded, so that a library planted in the current folder or on PATH
// neither runs nor counts as the driver. Linux: as the dynamic linker finds
// it by soname, the search Quillon's own loading has just made.
bool driverLibraryFound(const char *name) {
#if defined(_WIN32)
    return driversearch::driverLibraryPresent(name);
#else
    void *m = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (m) dlclose(m);
    return m != nullptr;
#endif
}

// What to tell someone whose machine has no NVIDIA driver: every build of
// Quillon makes the software driver, and where this program lies in a build
// its folder is known.
std::string noDriverAdvice() {
    const char *missing = !driverLibraryFound(kCudaLibrary) ? kCudaLibrary
                          : !driverLibraryFound(kCuvidLibrary) ? kCuvidLibrary
                                                               : nullptr;
    if (!missing) return "";
    std::string here = programFolder();
#if defined(_WIN32)
    std::string soft = here + "softgpu\\default";
    // Quillon loads the driver from the program's folder or Windows' system
    // folder, never through PATH.
    const std::string how =
        (isFolder(soft) ? "copy nvcuda.dll and nvcuvid.dll of " + soft
                        : std::string("copy nvcuda.dll and nvcuvid.dll of bin\\softgpu\\default of a Quillon build")) +
        " beside this program (the driver is loaded from the program's folder or the system folder only)";
#else
    std::string soft = here + "softgpu/default";
    const std::string how = isFolder(soft) ? "LD_LIBRARY_PATH=" + soft + " quillon-decode ..."
                                           : "LD_LIBRARY_PATH=<build>/bin/softgpu/default quillon-decode ...";
#endif
    return std::string("no NVIDIA driver found (") + missing +
           " cannot be loaded); the build has a software driver that stands in for it: " + how;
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

// Where the probe writes its log: the desktop folder, found as the library
// finds it. Empty, with the reason in why, when there is none.
std::string probeLogPath(std::string &why) {
#if defined(_WIN32)
    char path[MAX_PATH + 1] = {0};
    if (!SHGetSpecialFolderPathA(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE)) {
        why = "Windows names no desktop folder for this user, and the probe writes its log only there";
        return "";
    }
    return std::string(path) + "\\Drovel.log";
#else
    const char *xdg = getenv("XDG_DESKTOP_DIR");
    if (xdg && *xdg) return std::string(xdg) + "/Drovel.log";
    const char *home = getenv("HOME");
    if (!home || !*home) {
        why = "neither XDG_DESKTOP_DIR nor HOME is set, so the probe has no desktop folder to write its log in";
        return "";
    }
    std::string desktop = std::string(home) + "/Desktop";
    if (!isFolder(desktop)) {
        why = desktop + " is not a folder and XDG_DESKTOP_DIR is not set, so the probe has no desktop folder to "
                        "write its log in (set XDG_DESKTOP_DIR to name one)";
        return "";
    }
    return desktop + "/Drovel.log";
#endif
}

// Why the probe left no log at path: its folder, or the file itself.
std::string whyNoLog(const std::string &path, int rc) {
    const std::string folder = path.substr(0, path.find_last_of("\\/"));
    if (!isFolder(folder)) return path + " was not written: the desktop folder " + folder + " does not exist";
#if defined(_WIN32)
    const bool writable = _access(folder.c_str(), 2) == 0;
#else
    const bool writable = access(folder.c_str(), W_OK) == 0;
#endif
    if (!writable) return path + " was not written: the desktop folder " + folder + " cannot be written to";
    // The library keeps the log's path in 1024 bytes, its end included.
    if (path.size() >= 1024)
        return path + " was not written: the probe takes log paths of up to 1023 characters, and this one has " +
               std::to_string(path.size());
    if (rc == QUILLON_E_PROBE_NO_MEMORY)
        return path + " was not written: the probe ran out of memory before it began the log";
    return path + " was not written, though its folder can be written to";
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
    std::string why;
    std::string log = probeLogPath(why);
    FILE *f = log.empty() ? nullptr : fopen(log.c_str(), "rb");
    if (!f) {
        printf("no log: %s\n", log.empty() ? why.c_str() : whyNoLog(log, rc).c_str());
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
    // With -o -, standardOutput is where the Y4M goes (the Sink closes it).
    Sink(const Options &o, const input::StreamInfo &info, FILE *standardOutput)
        : o_(o), info_(info), standardOutput_(standardOutput) {}
    ~Sink() {
        if (out_) fclose(out_);
        else if (standardOutput_) fclose(standardOutput_);
    }

    bool open(std::string &why) {
        if (o_.output == "-") {
            format_ = Format::Y4m;
            out_ = standardOutput_;
            standardOutput_ = nullptr;
        } else if (!o_.output.empty()) {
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
        // The library hands each picture at its displayed size, the stream's
        // cropping (on every side) already taken off: it is written whole.
        // Cropping it again by the SPS's window would cut the left and top
        // off twice.
        picture::Rect r;
        r.width = f.width;
        r.height = f.height;
        if (!fixed_) {
            firstWidth_ = f.width;
            firstHeight_ = f.height;
            fixed_ = true;
            if (format_ == Format::Y4m) {
                // C420mpeg2: chroma sited left, between rows, as H.264 has it.
                fprintf(out_, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420mpeg2\n", r.width, r.height, info_.fpsNum,
                        info_.fpsDen);
            }
        }
        const bool firstSize = f.width == firstWidth_ && f.height == firstHeight_;
        if (format_ != Format::None) {
            // A Y4M or NV12 file has one picture size.
            if (!firstSize) {
                why = "picture " + std::to_string(number) + " is " + std::to_string(f.width) + "x" +
                      std::to_string(f.height) + ", the pictures before it " + std::to_string(firstWidth_) + "x" +
                      std::to_string(firstHeight_) + ": the stream changes its size, and " +
                      (format_ == Format::Y4m ? "Y4M" : "NV12") + " holds pictures of one size; --png DIR takes every size";
                return false;
            }
            if (format_ == Format::Y4m) {
                picture::toI420(v, r, buf_);
                fputs("FRAME\n", out_);
            } else {
                picture::toNv12(v, r, buf_);
            }
            if (fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size()) {
                why = "cannot write " + outputName() + ": " + strerror(errno);
                return false;
            }
            ++written_;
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
                why = "cannot write " + outputName() + ": " + strerror(errno);
                return false;
            }
        }
        return true;
    }

    // The -o output as the messages name it.
    std::string outputName() const { return o_.output == "-" ? "standard output" : "'" + o_.output + "'"; }
    long written() const { return written_; }
    long pngs() const { return pngs_; }

private:
    const Options &o_;
    const input::StreamInfo &info_;
    Format format_ = Format::None;
    FILE *out_ = nullptr;
    FILE *standardOutput_ = nullptr;
    bool fixed_ = false;
    int firstWidth_ = 0, firstHeight_ = 0;
    std::vector<uint8_t> buf_, rgb_;
    long written_ = 0;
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

// The sizes of picture that NVIDIA's decoders take (and the software driver
// takes the same): H.264 on every generation since Maxwell, coded width and
// height each from these minimums up to 4096; HEVC on the boards since
// Pascal, 144 to 8192.
struct Sizes {
    int minWidth, minHeight, max;
};
Sizes driverSizesOf(const h264::SpsInfo &s) { return s.codec == 8 ? Sizes{144, 144, 8192} : Sizes{48, 16, 4096}; }

bool outsideDriverSizes(const h264::SpsInfo &s) {
    const Sizes z = driverSizesOf(s);
    return s.codedWidth < z.minWidth || s.codedHeight < z.minHeight || s.codedWidth > z.max || s.codedHeight > z.max;
}

std::string driverSizes(const h264::SpsInfo &s) {
    const Sizes z = driverSizesOf(s);
    return std::string("the driver decodes ") + (s.codec == 8 ? "HEVC" : "H.264") + " pictures of " +
           std::to_string(z.minWidth) + "x" + std::to_string(z.minHeight) + " to " + std::to_string(z.max) + "x" +
           std::to_string(z.max) + " pixels";
}

std::string sizeOf(const h264::SpsInfo &s) {
    return std::to_string(s.codedWidth) + "x" + std::to_string(s.codedHeight) +
           (s.displayWidth() != s.codedWidth || s.displayHeight() != s.codedHeight
                ? " (shown as " + std::to_string(s.displayWidth()) + "x" + std::to_string(s.displayHeight()) + ")"
                : "");
}

// The sequence parameter sets that an access unit (length-prefixed) of a
// stream of that codec carries.
std::vector<h264::SpsInfo> spsOf(const h264::Bytes &packet, int codec) {
    std::vector<h264::SpsInfo> found;
    size_t pos = 0;
    while (packet.size() - pos >= 4) {
        const size_t n = (size_t(packet[pos]) << 24) | (size_t(packet[pos + 1]) << 16) |
                         (size_t(packet[pos + 2]) << 8) | packet[pos + 3];
        pos += 4;
        if (n > packet.size() - pos) break;
        h264::SpsInfo sps;
        if (codec == 8) {
            if (n > 1 && ((packet[pos] >> 1) & 63) == hevc::kSps &&
                hevc::parseSps(h264::Bytes(packet.begin() + long(pos), packet.begin() + long(pos + n)), sps))
                found.push_back(sps);
        } else if (n > 0 && (packet[pos] & 0x1f) == 7 &&
                   h264::parseSps(h264::Bytes(packet.begin() + long(pos), packet.begin() + long(pos + n)), sps)) {
            found.push_back(sps);
        }
        pos += n;
    }
    return found;
}

// True when the decoder sees the same kind of picture under both.
bool sameFormat(const h264::SpsInfo &a, const h264::SpsInfo &b) {
    return a.profile == b.profile && a.chromaFormat == b.chromaFormat && a.bitDepth == b.bitDepth &&
           a.codedWidth == b.codedWidth && a.codedHeight == b.codedHeight && a.frameMbsOnly == b.frameMbsOnly &&
           a.cropLeft == b.cropLeft && a.cropRight == b.cropRight && a.cropTop == b.cropTop &&
           a.cropBottom == b.cropBottom;
}

// What the decoder cannot take in a sequence, or empty.
std::string refusalOf(const h264::SpsInfo &s) {
    if (s.chromaFormat != 1) {
        static const char *const names[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
        return std::string(names[s.chromaFormat & 3]) + " pictures (the decoder takes 4:2:0 only)";
    }
    if (s.bitDepth != 8) return std::to_string(s.bitDepth) + "-bit pictures (the decoder takes 8 bits only)";
    if (outsideDriverSizes(s)) return sizeOf(s) + " pictures, and " + driverSizes(s);
    return "";
}

// Where the stream's sequences change, as the host feeds it: the access unit
// of each change is known to the host only here, since the library answers
// a change some calls later, when its decoding thread has reached it.
class SequenceWatch {
public:
    explicit SequenceWatch(const h264::SpsInfo &first) : current_(first) {}
    void take(const h264::Bytes &packet, long unit) {
        for (const h264::SpsInfo &s : spsOf(packet, current_.codec)) {
            if (sameFormat(s, current_)) continue;
            current_ = s;
            changeUnit_ = unit;
            if (refusedUnit_ == 0 && !refusalOf(s).empty()) {
                refused_ = s;
                refusedUnit_ = unit;
            }
        }
    }
    // The access unit of the last change (0: none), and of the first one to
    // a sequence the decoder cannot take (0: none) with that sequence.
    long changeUnit() const { return changeUnit_; }
    long refusedUnit() const { return refusedUnit_; }
    const h264::SpsInfo &refused() const { return refused_; }

private:
    h264::SpsInfo current_, refused_;
    long changeUnit_ = 0, refusedUnit_ = 0;
};

// The message of a stop code (-884, -886 or -890) that the host heard after
// its unitsFed access units.
std::string stopMessage(int32_t rc, const SequenceWatch &watch, const h264::SpsInfo &first, long unitsFed,
                        long pictures) {
    const std::string after = ", after " + std::to_string(pictures) + " pictures";
    if (rc == QUILLON_E_OUT_OF_DEVICE_MEMORY) {
        const std::string where =
            watch.changeUnit() > 0 ? " at access unit " + std::to_string(watch.changeUnit()) : std::string();
        return "the device has no room for the decoder of the stream's new sequence" + where + " (" +
               std::to_string(rc) + ")" + after;
    }
    if (rc == QUILLON_E_UNSUPPORTED_FORMAT) {
        if (watch.refusedUnit() > 0)
            return "the stream changes at access unit " + std::to_string(watch.refusedUnit()) + " to " +
                   refusalOf(watch.refused()) + " (" + std::to_string(rc) + ")" + after;
        if (!refusalOf(first).empty())
            return "the stream has " + refusalOf(first) + " (" + std::to_string(rc) + ")" + after;
        if (watch.changeUnit() > 0)
            return "the stream changes at access unit " + std::to_string(watch.changeUnit()) +
                   " to a format the decoder cannot take (" + std::to_string(rc) + ")" + after;
        return "the stream changed to a format the decoder cannot take (another codec, not 4:2:0, or more than 8 "
               "bits) (" + std::to_string(rc) + "), heard after access unit " + std::to_string(unitsFed) + after;
    }
    if (watch.changeUnit() > 0)
        return "the stream could not be decoded: the driver failed to parse it (" + std::to_string(rc) +
               ") after its sequence changed at access unit " + std::to_string(watch.changeUnit()) + after;
    return "the stream could not be decoded: the driver failed to parse it (" + std::to_string(rc) +
           "), heard after access unit " + std::to_string(unitsFed) + after;
}

int runDecode(const Options &o, FILE *standardOutput) {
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

    Sink sink(o, info, standardOutput);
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
        const std::string advice = noDriverAdvice();
        if (!advice.empty()) {
            complain("apiCudaInitDecoder failed with %d: %s", rc, advice.c_str());
        } else if (rc == QUILLON_E_OUT_OF_DEVICE_MEMORY) {
            complain("apiCudaInitDecoder failed with %d: the device has no room for the stream's decoder "
                     "(what it needs and what is free: on standard output)",
                     rc);
        } else if (outsideDriverSizes(info.sps)) {
            complain("apiCudaInitDecoder failed with %d: the stream is %s, and %s", rc, sizeOf(info.sps).c_str(),
                     driverSizes(info.sps).c_str());
        } else {
            complain("apiCudaInitDecoder failed with %d: no usable NVIDIA device? "
                     "'quillon-decode --probe' tells which step fails",
                     rc);
        }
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

    SequenceWatch watch(info.sps);
    h264::Bytes packet;
    bool more = true;
    while (more && src->next(packet)) {
        ++packets;
        watch.take(packet, packets);
        rc = apiCudaVideoDecode(h, packet.data(), static_cast<int32_t>(packet.size()), &out);
        // Decoding has stopped for good; the pictures decoded before that are
        // still to be had from the calls of the end.
        if (rc == QUILLON_E_DECODING_STOPPED || rc == QUILLON_E_UNSUPPORTED_FORMAT ||
            rc == QUILLON_E_OUT_OF_DEVICE_MEMORY)
            break;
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
        if (rc == QUILLON_E_DECODING_STOPPED || rc == QUILLON_E_UNSUPPORTED_FORMAT ||
            rc == QUILLON_E_OUT_OF_DEVICE_MEMORY) {
            complain("%s", stopMessage(rc, watch, info.sps, packets, pictures).c_str());
            result = kExitDecodeFailed;
            break;
        }
        if (rc == QUILLON_E_NO_PICTURE) {
            // Slices went in and nothing came out: say what that means for the file.
            if (withheld > 0)
                complain("%ld access units gave no picture (%d): the driver failed to decode all %ld of their "
                         "pictures", packets, rc, withheld);
            else
                complain("%ld access units gave no picture (%d): every slice was damaged or named parameter sets "
                         "the stream does not carry; the file is corrupt or cut from a longer stream",
                         packets, rc);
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
        if (outsideDriverSizes(info.sps)) {
            complain("%ld access units gave no picture: the stream is %s, and %s", packets, sizeOf(info.sps).c_str(),
                     driverSizes(info.sps).c_str());
        } else {
            complain("%ld access units gave no picture: the stream could not be decoded", packets);
        }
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
        if (sink.written() > 0) printf("%ld pictures written to %s\n", sink.written(), sink.outputName().c_str());
        else if (!o.output.empty()) printf("no picture written to %s\n", sink.outputName().c_str());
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
    FILE *pictures = nullptr;
    std::string why;
    if (!routeStandardOutput(o, pictures, why)) {
        complain("%s", why.c_str());
        return kExitOutputFailed;
    }
    return runDecode(o, pictures);
}
