// What both benchmark programs share: a stream file as they feed it to
// Quillon (its facts and its access units, each length-prefixed as the
// decode call takes them), and the software driver's own interface.
#ifndef QUILLON_BENCH_BENCHSTREAM_H
#define QUILLON_BENCH_BENCHSTREAM_H

#include <memory>
#include <string>
#include <vector>

#include "input.h"
#include "softgpu/cuda/softgpu.h"

namespace bench {

struct Stream {
    input::StreamInfo info;
    std::vector<h264::Bytes> packets;  // length-prefixed, as Quillon takes them
};

// False, with the reason in *error, when the file cannot be read whole.
inline bool loadStream(const std::string &path, Stream *out, std::string *error) {
    input::Error err;
    std::unique_ptr<input::Source> src = input::open(path, err);
    if (!src) {
        *error = path + ": " + err.message;
        return false;
    }
    out->info = src->info();
    out->packets.clear();
    h264::Bytes p;
    while (src->next(p)) out->packets.push_back(p);
    if (src->error().kind != input::Failure::None) {
        *error = path + ": " + src->error().message;
        return false;
    }
    return true;
}

// The software driver's own interface, bound once: null when the CUDA
// library that Quillon finds first is not the software driver.
inline SoftgpuApi *softgpu() {
    static SoftgpuApi api;
    static const bool bound = softgpu_bind(&api) != 0;
    return bound ? &api : nullptr;
}

// Replaces the software driver's configuration while the process runs (the
// picture backend, the devices, the decode time); false with the reason.
inline bool configureDriver(const std::string &json, std::string *error) {
    SoftgpuApi *api = softgpu();
    if (!api) {
        *error = "the software driver is not the CUDA library found first (" SOFTGPU_CUDA_LIBRARY ")";
        return false;
    }
    if (api->configure(json.c_str()) != 0) {
        *error = "the software driver refused the configuration " + json;
        return false;
    }
    return true;
}

}  // namespace bench

#endif
