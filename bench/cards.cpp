// quillon_cards: how many cameras a card takes through Quillon, on the
// software driver's pattern backend (what is measured is device memory,
// contexts and the host's own memory, not decoding). Built for every target,
// so that the 32-bit host under Wine is measured as a user runs it.
//
//   quillon_cards fill STREAM [max]    one card of 8 GiB: handles initialised
//                                       one after the other until the first
//                                       refusal (at most max, default 1000),
//                                       then every one decoding the whole
//                                       stream at once, a host thread each
//   quillon_cards init STREAM [n]      one card whose contexts take 100 ms to
//                                       create: the time to initialise the
//                                       first handle, and the 2nd to nth
//   quillon_cards spread STREAM [n]    two cards of 4 GiB: where n handles land
//   quillon_cards host STREAM [n]      host memory per open handle: n handles
//                                       open, each having decoded the stream
//   quillon_cards need STREAM          the device memory of one handle of the
//                                       stream, beside the context it shares
//
// STREAM is an H.264 or HEVC elementary stream (a 1080p one with B pictures
// in bench/run). Each mode prints its figures on lines that start with
// three spaces, and fails (exit 1) when a picture is lost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "benchstream.h"
#include "initparams.h"
#include "input.h"
#include "quillon.h"
#include "softgpu/cuda/softgpu.h"

namespace {

typedef std::chrono::steady_clock Clock;
using h264::Bytes;

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "quillon_cards: %s\n", why.c_str());
    fflush(stdout);
    exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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

// A card of the configuration: gib of memory, contexts made in ms.
std::string card(int gib, int contextMs) {
    return "{\"total_mem\":" + std::to_string((unsigned long long)gib << 30) +
           (contextMs ? ",\"context_create_ms\":" + std::to_string(contextMs) : std::string()) + "}";
}

std::string cards(const std::vector<std::string> &devices) {
    std::string s = "{\"backend\":\"pattern\",\"devices\":[";
    for (size_t i = 0; i < devices.size(); ++i) s += (i ? "," : "") + devices[i];
    return s + "]}";
}

// Each device's use, as the driver counts it.
SoftgpuDeviceUsage usage(int device) {
    SoftgpuDeviceUsage u;
    memset(&u, 0, sizeof u);
    if (bench::softgpu()->device_usage(device, &u, sizeof u) != 0) die("no usage for device " + std::to_string(device));
    return u;
}

double mib(unsigned long long bytes) { return bytes / 1048576.0; }

// What the process holds of the host's memory: resident bytes natively; on
// Windows its private bytes and the address space it has taken (what a
// 32-bit process runs out of first).
struct HostMemory {
    double privateMib = 0, addressMib = 0;
};

HostMemory hostMemory() {
    HostMemory m;
#if defined(_WIN32)
    // A walk of the address space: the counters of GetProcessMemoryInfo are
    // not kept by every Windows that runs the 32-bit build (Wine's stay 0).
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const char *at = static_cast<const char *>(si.lpMinimumApplicationAddress);
    const char *end = static_cast<const char *>(si.lpMaximumApplicationAddress);
    unsigned long long committed = 0, taken = 0;
    MEMORY_BASIC_INFORMATION mbi;
    while (at < end && VirtualQuery(at, &mbi, sizeof mbi) == sizeof mbi && mbi.RegionSize > 0) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) committed += mbi.RegionSize;
        if (mbi.State != MEM_FREE) taken += mbi.RegionSize;
        at = static_cast<const char *>(mbi.BaseAddress) + mbi.RegionSize;
    }
    m.privateMib = committed / 1048576.0;
    m.addressMib = taken / 1048576.0;
#else
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmRSS:", 6) == 0) m.privateMib = atol(line + 6) / 1024.0;
        if (strncmp(line, "VmSize:", 7) == 0) m.addressMib = atol(line + 7) / 1024.0;
    }
    if (f) fclose(f);
#endif
    return m;
}

// The pictures a handle hands out for the whole stream.
long decodeStream(DecoderHandle h, const Stream &s) {
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    long pictures = 0;
    for (const Bytes &pkt : s.packets) {
        int r = apiCudaVideoDecode(h, const_cast<unsigned char *>(pkt.data()), (int32_t)pkt.size(), &out);
        if (r != 1) return -(long)r;
        if (out.data) ++pictures;
    }
    for (int empty = 0; empty < 1000;) {
        int r = apiCudaVideoDecode(h, nullptr, 0, &out);
        if (r != 1) return -(long)r;
        if (out.endOfStream) break;
        empty = out.data ? 0 : empty + 1;
        if (out.data) ++pictures;
    }
    return pictures;
}

// Every handle decoding the stream at once, a thread each; dies when one
// loses a picture.
void decodeAtOnce(const std::vector<DecoderHandle> &hs, const Stream &s, const char *what) {
    std::vector<long> got(hs.size(), 0);
    std::vector<std::thread> threads;
    try {
        for (size_t i = 0; i < hs.size(); ++i) threads.emplace_back([&, i] { got[i] = decodeStream(hs[i], s); });
    } catch (const std::exception &e) {
        // A 32-bit host out of address space cannot start another thread.
        for (std::thread &t : threads) t.join();
        die(std::string(what) + ": host thread " + std::to_string(threads.size() + 1) + " could not start: " + e.what());
    }
    for (std::thread &t : threads) t.join();
    long all = 0;
    for (size_t i = 0; i < hs.size(); ++i) {
        if (got[i] != (long)s.packets.size())
            die(std::string(what) + ": handle " + std::to_string(i + 1) + " gave " + std::to_string(got[i]) +
                " pictures (negative: the code it stopped with) of " + std::to_string(s.packets.size()));
        all += got[i];
    }
    printf("   all %zu decoded at once, a thread each: %ld of %ld pictures delivered\n", hs.size(), all,
           (long)(hs.size() * s.packets.size()));
}

DecoderHandle openHandle(const Stream &s, int *result) {
    DecoderHandle h = apiCudaCreateDecoder();
    if (!h) die("apiCudaCreateDecoder gave no handle");
    DecoderInitParams p = input::initParams(s.info);
    *result = apiCudaInitDecoder(h, &p);
    return h;
}

void destroyAll(std::vector<DecoderHandle> &hs) {
    for (DecoderHandle h : hs) apiCudaDestroyDecoder(h);
    hs.clear();
}

int fill(const Stream &s, int max) {
    configure(cards({card(8, 0)}));
    if (apiCudaSupportHardwareDecode() != 1) die("the probe fails");
    const SoftgpuDeviceUsage before = usage(0);
    std::vector<DecoderHandle> hs;
    int refusal = 0;
    while ((int)hs.size() < max) {
        int r = 0;
        DecoderHandle h = openHandle(s, &r);
        if (r != 1) {
            refusal = r;
            apiCudaDestroyDecoder(h);
            break;
        }
        hs.push_back(h);
    }
    const SoftgpuDeviceUsage open = usage(0);
    if (refusal)
        printf("   one card of 8 GiB: %zu handles initialised before the first refusal (code %d); contexts %d, "
               "device memory used %.1f MiB of %.1f MiB\n",
               hs.size(), refusal, open.contextsLive, mib(open.usedBytes), mib(open.totalBytes));
    else
        printf("   one card of 8 GiB: %zu handles initialised (all that were asked for), none refused; contexts %d, "
               "device memory used %.1f MiB of %.1f MiB\n",
               hs.size(), open.contextsLive, mib(open.usedBytes), mib(open.totalBytes));
    decodeAtOnce(hs, s, "fill");
    destroyAll(hs);
    const SoftgpuDeviceUsage after = usage(0);
    printf("   after every handle is destroyed: %.1f MiB used (%.1f MiB before the first), contexts %d\n",
           mib(after.usedBytes), mib(before.usedBytes), after.contextsLive);
    return 0;
}

int initTimes(const Stream &s, int n) {
    configure(cards({card(64, 100)}));
    std::vector<DecoderHandle> hs;
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        int r = 0;
        Clock::time_point a = Clock::now();
        DecoderHandle h = openHandle(s, &r);
        times.push_back(seconds(a, Clock::now()));
        hs.push_back(h);
        if (r != 1) die("handle " + std::to_string(i + 1) + " refused with " + std::to_string(r));
    }
    double rest = 0;
    for (int i = 1; i < n; ++i) rest += times[i];
    std::vector<double> sorted(times.begin() + 1, times.end());
    std::sort(sorted.begin(), sorted.end());
    printf("   contexts made in 100 ms: the first handle's init %.1f ms; the 2nd to %dth: %.1f ms each (median "
           "%.1f ms, most %.1f ms), %.2f s in all; contexts %d\n",
           1000 * times[0], n, 1000 * rest / (n - 1), 1000 * sorted[sorted.size() / 2], 1000 * sorted.back(), rest,
           usage(0).contextsLive);
    destroyAll(hs);
    return 0;
}

int spread(const Stream &s, int n) {
    configure(cards({card(4, 0), card(4, 0)}));
    std::vector<DecoderHandle> hs;
    for (int i = 0; i < n; ++i) {
        int r = 0;
        hs.push_back(openHandle(s, &r));
        if (r != 1) die("handle " + std::to_string(i + 1) + " refused with " + std::to_string(r));
    }
    const SoftgpuDeviceUsage a = usage(0), b = usage(1);
    printf("   two cards of 4 GiB, %d handles: %d decoders on the first, %d on the second; device memory used "
           "%.1f MiB and %.1f MiB; contexts %d and %d\n",
           n, a.decoders, b.decoders, mib(a.usedBytes), mib(b.usedBytes), a.contextsLive, b.contextsLive);
    decodeAtOnce(hs, s, "spread");
    destroyAll(hs);
    return 0;
}

int host(const Stream &s, int n) {
    configure(cards({card(64, 0)}));
    if (apiCudaSupportHardwareDecode() != 1) die("the probe fails");
    // One handle first, so that what every process pays once (the
    // libraries' first use, the threads' first stacks) is not counted.
    std::vector<DecoderHandle> hs;
    int r = 0;
    hs.push_back(openHandle(s, &r));
    if (r != 1 || decodeStream(hs[0], s) != (long)s.packets.size()) die("the first handle fails");
    const HostMemory before = hostMemory();
    for (int i = 0; i < n; ++i) {
        hs.push_back(openHandle(s, &r));
        if (r != 1) die("handle " + std::to_string(i + 2) + " refused with " + std::to_string(r));
    }
    std::vector<DecoderHandle> added(hs.begin() + 1, hs.end());
    decodeAtOnce(added, s, "host");
    const HostMemory open = hostMemory();
#if defined(_WIN32)
    const char *kind = "committed private";
#else
    const char *kind = "resident";
#endif
    printf("   host memory of %d more open 1080p handles, each past the end of its stream: %.2f MiB %s a handle "
           "(%.1f MiB in all), %.2f MiB of address space a handle\n",
           n, (open.privateMib - before.privateMib) / n, kind, open.privateMib - before.privateMib,
           (open.addressMib - before.addressMib) / n);
    destroyAll(hs);
    return 0;
}

int need(const Stream &s) {
    configure(cards({card(64, 0)}));
    int r = 0;
    DecoderHandle h = openHandle(s, &r);
    if (r != 1) die("the handle is refused with " + std::to_string(r));
    const SoftgpuDeviceUsage init = usage(0);
    const long pictures = decodeStream(h, s);
    // Past the end of its stream the decoder is still the one of its last
    // sequence, so what it holds now is what the stream needed.
    const SoftgpuDeviceUsage decoded = usage(0);
    if (pictures != (long)s.packets.size()) die("pictures lost: " + std::to_string(pictures));
    printf("   %s %dx%d: %.1f MiB of device memory at init, %.1f MiB once decoding, beside the context it shares "
           "(%.1f MiB)\n",
           s.info.sps.codec == 8 ? "HEVC" : "H.264", s.info.sps.displayWidth(), s.info.sps.displayHeight(),
           mib(init.surfaceBytes), mib(decoded.surfaceBytes), mib(decoded.contextBytes));
    apiCudaDestroyDecoder(h);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: quillon_cards fill|init|spread|host|need STREAM [n]\n");
        return 2;
    }
    const std::string what = argv[1];
    const Stream s = loadStream(argv[2]);
    const int n = argc > 3 ? atoi(argv[3]) : 0;
    int r = 2;
    if (what == "fill") r = fill(s, n > 0 ? n : 1000);
    else if (what == "init") r = initTimes(s, n > 1 ? n : 64);
    else if (what == "spread") r = spread(s, n > 0 ? n : 32);
    else if (what == "host") r = host(s, n > 0 ? n : 16);
    else if (what == "need") r = need(s);
    else fprintf(stderr, "quillon_cards: no mode \"%s\"\n", what.c_str());
    fflush(stdout);
    return r;
}
