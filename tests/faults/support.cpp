#include "support.h"

#include "pattern.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace rel {

SoftgpuApi &driver() {
    static SoftgpuApi api;
    static bool bound = softgpu_bind(&api) != 0;
    if (!bound) {
        fprintf(stderr, "the software driver's own interface is missing\n");
        abort();
    }
    return api;
}

SoftgpuAccounts accounts() {
    SoftgpuAccounts a;
    memset(&a, 0, sizeof a);
    driver().accounts(&a, sizeof a);
    return a;
}

std::string liveObjects(const SoftgpuAccounts &a) {
    std::ostringstream s;
    if (a.contexts) s << a.contexts << " context(s) ";
    if (a.hostAllocations || a.hostBytes) s << a.hostAllocations << " host buffer(s) of " << a.hostBytes << " bytes ";
    if (a.locks) s << a.locks << " lock(s) ";
    if (a.locksHeld) s << a.locksHeld << " held lock(s) ";
    if (a.decoders) s << a.decoders << " decoder(s) ";
    if (a.parsers) s << a.parsers << " parser(s) ";
    if (a.mappedFrames) s << a.mappedFrames << " mapped frame(s) ";
    if (a.pendingCopies) s << a.pendingCopies << " pending copy(ies) ";
    if (a.encodeSessions) s << a.encodeSessions << " encode session(s) ";
    return s.str();
}

void configurePattern(const std::string &extra) {
    std::string json = "{\"backend\": \"pattern\"" + (extra.empty() ? std::string() : ", " + extra) + "}";
    ASSERT_EQ(0, driver().configure(json.c_str())) << json;
    driver().reset_faults();
}

// ---- streams ----

namespace {

Bytes readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<Bytes> nalUnits(const Bytes &d) {
    std::vector<Bytes> units;
    size_t i = 0, start = (size_t)-1;
    auto close = [&](size_t end) {
        if (start == (size_t)-1) return;
        while (end > start && d[end - 1] == 0) --end;
        if (end > start) units.push_back(Bytes(d.begin() + (long)start, d.begin() + (long)end));
    };
    while (i + 3 <= d.size()) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            close(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    close(d.size());
    return units;
}

// Exp-Golomb reader over an SPS with its emulation-prevention bytes removed.
struct Bits {
    Bytes b;
    size_t pos = 0;
    explicit Bits(const Bytes &nal) {
        int zeros = 0;
        for (size_t i = 1; i < nal.size(); ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            b.push_back(nal[i]);
            zeros = nal[i] == 0 ? zeros + 1 : 0;
        }
    }
    unsigned u(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos) {
            unsigned bit = pos / 8 < b.size() ? (b[pos / 8] >> (7 - pos % 8)) & 1u : 0u;
            v = (v << 1) | bit;
        }
        return v;
    }
    unsigned ue() {
        int z = 0;
        while (u(1) == 0 && z < 32) ++z;
        return (1u << z) - 1 + u(z);
    }
    int se() {
        unsigned k = ue();
        return (k & 1) ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
};

// The coded size, and the displayed one (the coded picture less its
// cropping, 4:2:0).
void spsSize(const Bytes &sps, int *width, int *height, int *shownWidth, int *shownHeight) {
    Bits r(sps);
    unsigned profile = r.u(8);
    r.u(16);
    r.ue();
    static const unsigned kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    bool high = false;
    for (unsigned p : kHigh) high = high || p == profile;
    if (high) {
        unsigned chroma = r.ue();
        if (chroma == 3) r.u(1);
        r.ue();
        r.ue();
        r.u(1);
        if (r.u(1)) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (!r.u(1)) continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
                    if (next) next = (last + r.se() + 256) % 256;
                    last = next ? next : last;
                }
            }
        }
    }
    r.ue();
    unsigned poc = r.ue();
    if (poc == 0) {
        r.ue();
    } else if (poc == 1) {
        r.u(1);
        r.se();
        r.se();
        unsigned n = r.ue();
        for (unsigned i = 0; i < n; ++i) r.se();
    }
    r.ue();
    r.u(1);
    unsigned mbWidth = r.ue() + 1;
    unsigned mapHeight = r.ue() + 1;
    unsigned frameMbsOnly = r.u(1);
    *width = (int)(mbWidth * 16);
    *height = (int)(mapHeight * 16 * (2 - frameMbsOnly));
    *shownWidth = *width;
    *shownHeight = *height;
    if (!frameMbsOnly) r.u(1);
    r.u(1);
    if (r.u(1)) {
        unsigned left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        *shownWidth -= (int)(2 * (left + right));
        *shownHeight -= (int)(2 * (2 - frameMbsOnly) * (top + bottom));
    }
}

bool firstMbIsZero(const Bytes &u) { return u.size() > 1 && (u[1] & 0x80) != 0; }

uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

uint64_t hashRows(const uint8_t *data, size_t pitch, int width, int height) {
    uint64_t h = 14695981039346656037ull;
    for (int y = 0; y < height + height / 2; ++y) h = fnv(h, data + (size_t)y * pitch, (size_t)width);
    return h;
}

std::string sourceDir() {
    const char *s = getenv("QUILLON_SOURCE_DIR");
    std::string dir = s && *s ? s : ".";
#if defined(_WIN32)
    if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
#endif
    return dir;
}

}  // namespace

std::string fixturePath(const std::string &name) { return sourceDir() + "/tests/fixtures/" + name; }

const Stream &fixture(const std::string &name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Stream>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<Stream> &slot = cache[name];
    if (slot) return *slot;
    slot.reset(new Stream);
    Stream &s = *slot;
    s.name = name;
    std::vector<Bytes> units = nalUnits(readFile(fixturePath(name)));
    const Bytes *sps = nullptr, *pps = nullptr;
    for (const Bytes &u : units) {
        if ((u[0] & 0x1f) == 7 && !sps) sps = &u;
        if ((u[0] & 0x1f) == 8 && !pps) pps = &u;
    }
    if (!sps || !pps) {
        ADD_FAILURE() << "no parameter sets in " << fixturePath(name);
        return s;
    }
    spsSize(*sps, &s.width, &s.height, &s.shownWidth, &s.shownHeight);
    for (const Bytes *p : {sps, pps}) {
        s.header.insert(s.header.end(), {0, 0, 0, 1});
        s.header.insert(s.header.end(), p->begin(), p->end());
    }
    // Access units: a delimiter, parameter set or SEI after a slice, or a
    // slice that starts at macroblock 0, opens the next one.
    Bytes au;
    bool sawSlice = false;
    uint64_t seed = SOFTGPU_PATTERN_SEED_INIT;
    auto finish = [&]() {
        if (au.empty()) return;
        s.units.push_back(au);
        // The decoder shows the displayed part of the coded picture.
        const int w = s.shownWidth, hh = s.shownHeight;
        Bytes picture((size_t)w * (size_t)(hh + hh / 2));
        softgpu_pattern_paint(seed, picture.data(), (size_t)w, (unsigned)w, (unsigned)hh, -1);
        s.pictures.push_back(hashRows(picture.data(), (size_t)w, w, hh));
        au.clear();
        sawSlice = false;
        seed = SOFTGPU_PATTERN_SEED_INIT;
    };
    for (const Bytes &u : units) {
        int type = u[0] & 0x1f;
        bool slice = type == 1 || type == 5;
        if (sawSlice && ((type >= 6 && type <= 9) || (slice && firstMbIsZero(u)))) finish();
        uint32_t n = (uint32_t)u.size();
        au.insert(au.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n});
        au.insert(au.end(), u.begin(), u.end());
        if (slice) {
            sawSlice = true;
            seed = softgpu_pattern_seed_add(seed, u.data(), u.size());
        }
    }
    finish();
    return s;
}

DecoderInitParams initParams(const Stream &s) {
    DecoderInitParams p;
    memset(&p, 0, sizeof p);
    p.width = s.width;
    p.height = s.height;
    p.bitrate = 1000000;
    p.frameRate = 25.0;
    memcpy(p.sequenceHeader, s.header.data(), s.header.size() < 1024 ? s.header.size() : 1024);
    p.sequenceHeaderLength = (int32_t)s.header.size();
    p.codecId = 4;
    return p;
}

uint64_t pictureHash(const DecoderOutputFrame &out) {
    return hashRows(out.data, (size_t)out.pitch, out.width, out.height);
}

// ---- bounded waits ----

void bounded(const char *what, double seconds, const std::function<void()> &fn) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread worker([shared, &fn] {
        fn();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->finished = true;
        shared->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return shared->finished; })) {
        fprintf(stderr, "HANG: %s did not return within %.0f s\n", what, seconds);
        fflush(stderr);
        _Exit(3);
    }
    lock.unlock();
    worker.join();
}

// ---- one stream through the exports ----

Run decodeThrough(const Stream &s, const Hooks &hooks, int maxEndCalls) {
    Run run;
    DecoderHandle h = apiCudaCreateDecoder();
    EXPECT_NE(nullptr, h);
    if (!h) return run;
    DecoderInitParams params = initParams(s);
    if (hooks.beforeInit) hooks.beforeInit();
    bounded("apiCudaInitDecoder", kPromptly, [&] { run.initResult = apiCudaInitDecoder(h, &params); });
    if (hooks.afterInit) hooks.afterInit();

    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    auto take = [&](int result) {
        run.results.push_back(result);
        if (out.frameCount != 0 && out.data) {
            EXPECT_EQ(out.pitch * out.height * 3 / 2, out.dataSize);
            EXPECT_GE(out.pitch, out.width);
            run.pictures.push_back(pictureHash(out));
        } else if (out.frameCount != 0) {
            ++run.withheld;
        }
        if (out.endOfStream) run.endOfStream = true;
    };
    for (size_t i = 0; i < s.units.size(); ++i) {
        if (hooks.beforePacket) hooks.beforePacket(i);
        Bytes packet = s.units[i];
        int result = 0;
        bounded("apiCudaVideoDecode", kPromptly,
                [&] { result = apiCudaVideoDecode(h, packet.data(), (int32_t)packet.size(), &out); });
        take(result);
    }
    // As a host drains: until the end, or until a call says that there is
    // nothing more to come.
    while (!run.endOfStream && run.endCalls < maxEndCalls) {
        int result = 0;
        bounded("apiCudaVideoDecode (end of stream)", kPromptly,
                [&] { result = apiCudaVideoDecode(h, nullptr, 0, &out); });
        ++run.endCalls;
        take(result);
        if (result != 1) break;
    }
    if (hooks.afterDrain) hooks.afterDrain();
    bounded("apiCudaDestroyDecoder", kPromptly, [&] { run.destroyResult = apiCudaDestroyDecoder(h); });
    return run;
}

std::string stopProblems(const Run &run, int stop) {
    std::ostringstream why;
    const size_t packets = run.results.size() - (size_t)run.endCalls;
    bool stopped = false;
    for (size_t i = 0; i < packets; ++i) {
        int r = run.results[i];
        if (r == 1 && !stopped) continue;
        if (r == stop && stop != 0) {
            stopped = true;
            continue;
        }
        why << "packet call " << i << " gave " << r << "; ";
    }
    for (size_t i = packets; i < run.results.size(); ++i) {
        int r = run.results[i];
        bool last = i + 1 == run.results.size();
        if (r == 1 && !(last && stop != 0)) continue;
        if (r == stop && stop != 0 && last) continue;
        why << "end-of-stream call " << i - packets << " gave " << r << "; ";
    }
    if (stop != 0 && (run.results.empty() || run.results.back() != stop)) why << "the stream never said it had stopped";
    return why.str();
}

std::string inventedPictures(const Stream &s, const std::vector<uint64_t> &delivered) {
    std::multiset<uint64_t> expected(s.pictures.begin(), s.pictures.end());
    std::ostringstream why;
    for (size_t i = 0; i < delivered.size(); ++i) {
        auto it = expected.find(delivered[i]);
        if (it == expected.end()) {
            why << "picture " << i << " is none of the stream's (or came twice); ";
            continue;
        }
        expected.erase(it);
    }
    return why.str();
}

}  // namespace rel
