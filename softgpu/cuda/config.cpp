// The configuration: built-in defaults, the JSON file named by
// SOFTGPU_CONFIG (read once, at the first call into the driver), and
// softgpu_configure for tests that change it at run time.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cuda/internal.h"
#include "cuda/softgpu.h"

namespace sg {

// Settled at compile time. The defaults and the parser both consult it, so a parsed or default
// Config names "avcodec" only in a build that has that backend.
bool avcodecBuilt() {
#if defined(SOFTGPU_HAVE_AVCODEC)
    return true;
#else
    return false;
#endif
}

namespace {

using nlohmann::json;

// Both a parse and the first read start from these values, so a key left out of the JSON means the
// default, not whatever is installed at the moment.
Config defaults() {
    Config c;
    c.driverVersion = variantDriverVersion();
    c.backend = avcodecBuilt() ? "avcodec" : "pattern";
    return c;
}

// Reads an integer member into *out when present; false (with a reason) when
// it is there but not an integer in [lo, hi].
template <class T>
bool readInt(const json &object, const char *key, T *out, long long lo, long long hi, std::string *error) {
    auto it = object.find(key);
    // An absent key leaves *out untouched, so the default the caller put there stands.
    if (it == object.end()) return true;
    if (!it->is_number_integer()) {
        *error = std::string("\"") + key + "\" must be an integer";
        return false;
    }
    long long v;
    // The library keeps non-negative integers as unsigned, and one above the signed range would
    // turn negative when converted. 18446744073709551615 would become -1 and pass for a "count",
    // whose lower bound is -1, so the upper bound is tested unsigned first. This needs hi to be
    // non-negative.
    if (it->is_number_unsigned()) {
        unsigned long long u = it->get<unsigned long long>();
        if (u > (unsigned long long)hi) {
            *error = std::string("\"") + key + "\" is out of range";
            return false;
        }
        v = (long long)u;
    } else {
        v = it->get<long long>();
    }
    // This check also keeps the cast to T from losing bits, so a caller's lo and hi must
    // themselves fit the target's type.
    if (v < lo || v > hi) {
        *error = std::string("\"") + key + "\" is out of range";
        return false;
    }
    *out = (T)v;
    return true;
}

// A misspelt key is refused with its name and place, instead of being ignored while the default
// quietly applies.
bool onlyKeys(const json &object, std::initializer_list<const char *> keys, const char *where, std::string *error) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char *k : keys) known = known || it.key() == k;
        if (!known) {
            *error = std::string("unknown key \"") + it.key() + "\" in " + where;
            return false;
        }
    }
    return true;
}

// Guards g_config, which is null until the first read. An installed Config is const and is
// replaced whole, never edited, so a reader holding the shared pointer keeps a consistent snapshot
// without the lock.
std::mutex g_configMutex;
std::shared_ptr<const Config> g_config;

}  // namespace

// Builds the result in a local Config and copies it to *out only after the last check, so on
// failure the caller's Config is unchanged and *error holds the reason. Nothing is installed here;
// that is left to config() and installConfig.
bool parseConfig(const std::string &text, Config *out, std::string *error) {
    // With exceptions turned off by the third argument, bad text comes back as a discarded value
    // instead of a throw.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        *error = "not valid JSON";
        return false;
    }
    if (!doc.is_object()) {
        *error = "the top level must be an object";
        return false;
    }
    if (!onlyKeys(doc, {"driver_version", "init_result", "devices", "faults", "backend", "decode_time_us", "avcodec_threads",
                           "pattern_black_rows", "nvenc_version", "decode_errors", "hevc_record_log", "resets"},
                  "the configuration", error))
        return false;
    Config c = defaults();
    // The int minimum is written -kIntMax - 1 in the calls below, that is -2147483648.
    const long long kIntMax = 0x7fffffff;
    if (!readInt(doc, "driver_version", &c.driverVersion, -kIntMax - 1, kIntMax, error)) return false;
    // Any int is accepted, whether or not CUresult has a name for it.
    int initResult = 0;
    if (!readInt(doc, "init_result", &initResult, -kIntMax - 1, kIntMax, error)) return false;
    c.initResult = (CUresult)initResult;
    if (!readInt(doc, "decode_time_us", &c.decodeTimeUs, 0, 60000000, error)) return false;
    if (!readInt(doc, "avcodec_threads", &c.avcodecThreads, 1, 64, error)) return false;
    if (!readInt(doc, "pattern_black_rows", &c.patternBlackRows, 0, 65536, error)) return false;

    if (auto it = doc.find("nvenc_version"); it != doc.end()) {
        // "major.minor", as NVIDIA numbers its encoder interface.
        unsigned major = 0, minor = 0;
        char end = 0;
        // The trailing %c catches leftovers: "12.1" converts two fields and passes, "12.1x"
        // converts three and "12" only one, so both fail.
        if (!it->is_string() || std::sscanf(it->get<std::string>().c_str(), "%u.%u%c", &major, &minor, &end) != 2 ||
            major < 1 || major > 255 || minor > 15) {
            *error = "\"nvenc_version\" must be a string \"major.minor\" (minor 0 to 15)";
            return false;
        }
        // The minor number takes the low four bits, hence its limit of 15. "12.1" gives (12 << 4)
        // | 1 = 193.
        c.nvencVersion = (major << 4) | minor;
    }

    if (auto it = doc.find("backend"); it != doc.end()) {
        if (!it->is_string() || (*it != "avcodec" && *it != "pattern")) {
            *error = "\"backend\" must be \"avcodec\" or \"pattern\"";
            return false;
        }
        c.backend = it->get<std::string>();
        // Asking for a backend that is not built is no error: the rest of the configuration still
        // applies, with a note on stderr.
        if (c.backend == "avcodec" && !avcodecBuilt()) {
            std::fprintf(stderr, "softgpu: backend \"avcodec\" is not built here; using \"pattern\"\n");
            c.backend = "pattern";
        }
    }

    if (auto it = doc.find("hevc_record_log"); it != doc.end()) {
        if (!it->is_string() || it->get<std::string>().empty()) {
            *error = "\"hevc_record_log\" must be a file name";
            return false;
        }
        c.hevcRecordLog = it->get<std::string>();
    }

    if (auto it = doc.find("decode_errors"); it != doc.end()) {
        if (!it->is_array()) {
            *error = "\"decode_errors\" must be an array of picture numbers";
            return false;
        }
        for (const json &n : *it) {
            // A number too large for long long turns negative in the conversion and is refused by
            // the same test.
            if (!n.is_number_integer() || n.get<long long>() < 0) {
                *error = "\"decode_errors\" holds picture numbers from 0 up";
                return false;
            }
            c.decodeErrors.push_back(n.get<long long>());
        }
    }

    if (auto it = doc.find("devices"); it != doc.end()) {
        if (!it->is_array()) {
            *error = "\"devices\" must be an array";
            return false;
        }
        // A "devices" array replaces the default list instead of adding to it, and an empty array
        // leaves no device at all.
        c.devices.clear();
        for (const json &d : *it) {
            if (!d.is_object()) {
                *error = "each device must be an object";
                return false;
            }
            if (!onlyKeys(d, {"name", "major", "minor", "multiprocessors", "clock_khz", "tcc", "compute_mode", "total_mem",
                           "encoder", "context_mem", "context_create_ms"},
                          "a device", error))
                return false;
            // Members not given come from DeviceConfig's own defaults, not from a device of the
            // list just cleared.
            DeviceConfig dev;
            if (auto n = d.find("name"); n != d.end()) {
                if (!n->is_string()) {
                    *error = "a device's \"name\" must be a string";
                    return false;
                }
                dev.name = n->get<std::string>();
            }
            if (auto e = d.find("encoder"); e != d.end()) {
                if (!e->is_boolean()) {
                    *error = "a device's \"encoder\" must be true or false";
                    return false;
                }
                dev.encoder = e->get<bool>();
            }
            // The chain stops at the first bad member, whose reason stays in *error. "tcc" must be
            // the number 0 or 1, since a JSON true is not an integer.
            if (!readInt(d, "major", &dev.major, 0, 99, error) || !readInt(d, "minor", &dev.minor, 0, 99, error) ||
                !readInt(d, "multiprocessors", &dev.multiprocessors, 0, 100000, error) ||
                !readInt(d, "clock_khz", &dev.clockKhz, 0, kIntMax, error) || !readInt(d, "tcc", &dev.tcc, 0, 1, error) ||
                !readInt(d, "compute_mode", &dev.computeMode, 0, 3, error) ||
                !readInt(d, "total_mem", &dev.totalMem, 0, 0x7fffffffffffffffll, error) ||
                !readInt(d, "context_mem", &dev.contextMem, 0, 0x7fffffffffffffffll, error) ||
                !readInt(d, "context_create_ms", &dev.contextCreateMs, 0, 600000, error))
                return false;
            c.devices.push_back(dev);
        }
    }

    if (auto it = doc.find("faults"); it != doc.end()) {
        if (!it->is_array()) {
            *error = "\"faults\" must be an array";
            return false;
        }
        for (const json &f : *it) {
            if (!f.is_object() || !onlyKeys(f, {"entry", "result", "after", "count"}, "a fault", error)) {
                // onlyKeys has already written its reason if a key was unknown, so an empty *error
                // means the element was no object. This relies on callers passing in an empty
                // error string.
                if (error->empty()) *error = "each fault must be an object";
                return false;
            }
            auto e = f.find("entry");
            if (e == f.end() || !e->is_string()) {
                *error = "a fault needs its \"entry\" name";
                return false;
            }
            // The name becomes an index here because setFaultRules uses it to address its flag
            // array without a check; a negative one must not get past this point.
            int index = entryIndex(e->get<std::string>().c_str());
            if (index < 0) {
                *error = "a fault names \"" + e->get<std::string>() + "\", which is no entry point";
                return false;
            }
            // With only "entry" given, every call fails with CUDA_ERROR_UNKNOWN, as a count of -1
            // never runs out. With "after" 2 and "count" 1, calls one and two pass, the third
            // fails and later ones pass again.
            FaultConfig fc{index, CUDA_ERROR_UNKNOWN, 0, -1};
            int result = CUDA_ERROR_UNKNOWN;
            if (!readInt(f, "result", &result, -kIntMax - 1, kIntMax, error) ||
                !readInt(f, "after", &fc.after, 0, 0x7fffffffffffffffll, error) ||
                !readInt(f, "count", &fc.count, -1, 0x7fffffffffffffffll, error))
                return false;
            fc.result = (CUresult)result;
            c.faults.push_back(fc);
        }
    }
    // Has to come after "devices", because each reset is checked against the finished list. The
    // order of the keys in the JSON text does not matter.
    if (auto it = doc.find("resets"); it != doc.end()) {
        if (!it->is_array()) {
            *error = "\"resets\" must be an array";
            return false;
        }
        for (const json &f : *it) {
            if (!f.is_object() ||
                !onlyKeys(f, {"device", "after_pictures", "entry", "after", "result", "away_ms"}, "a reset", error)) {
                if (error->empty()) *error = "each reset must be an object";
                return false;
            }
            ResetConfig rc;
            int result = (int)rc.result;
            if (!readInt(f, "device", &rc.device, 0, kIntMax, error) ||
                !readInt(f, "after_pictures", &rc.afterPictures, 1, 0x7fffffffffffffffll, error) ||
                !readInt(f, "after", &rc.after, 0, 0x7fffffffffffffffll, error) ||
                !readInt(f, "result", &result, -kIntMax - 1, kIntMax, error) ||
                !readInt(f, "away_ms", &rc.awayMs, -1, kIntMax, error))
                return false;
            rc.result = (CUresult)result;
            // Device numbers start at 0: with two devices, 0 and 1 pass and 2 is refused. With
            // none configured, every reset is refused.
            if (rc.device >= (int)c.devices.size()) {
                *error = "a reset names a device that is not configured";
                return false;
            }
            const bool byPictures = f.contains("after_pictures"), byEntry = f.contains("entry");
            // Equal flags mean both triggers or neither; exactly one is required.
            if (byPictures == byEntry) {
                *error = "a reset needs either \"after_pictures\" or \"entry\"";
                return false;
            }
            if (byEntry) {
                auto e = f.find("entry");
                // An "entry" that is not a string becomes -1 and gets the same message as an
                // unknown name.
                rc.entry = e->is_string() ? entryIndex(e->get<std::string>().c_str()) : -1;
                if (rc.entry < 0) {
                    *error = "a reset's \"entry\" must name an entry point";
                    return false;
                }
            } else if (f.contains("after")) {
                *error = "a reset's \"after\" counts calls of its \"entry\"";
                return false;
            }
            c.resets.push_back(rc);
        }
    }
    *out = c;
    return true;
}

// Swaps the configuration and its rules under one lock, so two installs cannot mix their parts.
// setFaultRules takes its own mutex inside this one, so code holding the fault mutex must not call
// config(). Nor may anything called from here, because the mutex is not recursive. Rules added
// through softgpu_set_fault are dropped too.
void installConfig(const Config &c) {
    std::lock_guard<std::mutex> guard(g_configMutex);
    g_config = std::make_shared<const Config>(c);
    setFaultRules(c.faults);
    setResetRules(c.resets, (int)c.devices.size());
}

// The first caller does the reading while others wait on the lock; later calls just return the
// installed snapshot. A file that cannot be read or parsed is reported on stderr and the defaults
// are used, so the result is never null.
std::shared_ptr<const Config> config() {
    std::lock_guard<std::mutex> guard(g_configMutex);
    if (g_config) return g_config;
    Config c = defaults();
    const char *path = std::getenv("SOFTGPU_CONFIG");
    // An empty variable counts as unset.
    if (path && *path) {
        std::ifstream in(path, std::ios::binary);
        std::string error;
        if (!in) {
            std::fprintf(stderr, "softgpu: cannot read the configuration \"%s\"; using the defaults\n", path);
        } else {
            std::stringstream text;
            text << in.rdbuf();
            Config parsed;
            if (parseConfig(text.str(), &parsed, &error))
                c = parsed;
            else
                std::fprintf(stderr, "softgpu: bad configuration \"%s\": %s; using the defaults\n", path, error.c_str());
        }
    }
    // The same steps as installConfig, spelled out because g_configMutex is already held and
    // locking it again would deadlock.
    g_config = std::make_shared<const Config>(c);
    setFaultRules(c.faults);
    setResetRules(c.resets, (int)c.devices.size());
    return g_config;
}

}  // namespace sg

using namespace sg;

extern "C" {

// Replaces the whole configuration instead of merging into it: a null text restores the built-in
// defaults, without going back to the file, and keys missing from the text get their defaults.
// Returns 0, or -1 when the text is refused.
SOFTGPU_OWN_API int softgpu_configure(const char *text) {
    (void)config();
    Config c = [] {
        Config d;
        d.driverVersion = variantDriverVersion();
        d.backend = avcodecBuilt() ? "avcodec" : "pattern";
        return d;
    }();
    if (text) {
        std::string error;
        if (!parseConfig(text, &c, &error)) {
            std::fprintf(stderr, "softgpu: bad configuration: %s; nothing changed\n", error.c_str());
            return -1;
        }
    }
    // Reached only with a complete Config, so a refused text leaves the old configuration and its
    // rules in force.
    installConfig(c);
    return 0;
}

// Returns a literal, not the string inside the Config, whose storage may go away once another
// configuration is installed.
SOFTGPU_OWN_API const char *softgpu_backend(void) {
    return config()->backend == "avcodec" ? "avcodec" : "pattern";
}

}  // extern "C"
