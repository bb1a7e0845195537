// A stream file as the benchmarks feed it to Quillon: its facts and its
// access units, each length-prefixed as the decode call takes them.
#ifndef QUILLON_BENCH_BENCHSTREAM_H
#define QUILLON_BENCH_BENCHSTREAM_H

#include <memory>
#include <string>
#include <vector>

#include "input.h"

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

}  // namespace bench

#endif
