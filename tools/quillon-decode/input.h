// Where the sample host's access units come from: an Annex B elementary
// stream read with our own splitter (both targets), or, on Linux, any
// container that libavformat opens. Either way the host gets what Quillon
// wants: the parameter sets in start-code form for DecoderInitParams and one
// length-prefixed access unit at a time.
#ifndef QUILLON_DECODE_INPUT_H
#define QUILLON_DECODE_INPUT_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "h264.h"

namespace input {

enum class Failure {
    None,
    Unreadable,       // missing, not a file, cannot be read
    NotH264,          // another format, another codec, or H.264 or HEVC that Quillon cannot decode
    NoParameterSets,  // no SPS/PPS, an unreadable SPS, or more than 1024 bytes of them
    Malformed,        // a packet that cannot be unpacked
};

struct Error {
    Failure kind = Failure::None;
    std::string message;
};

struct StreamInfo {
    std::string format;              // what was opened, for the summary
    h264::SpsInfo sps;               // the first SPS: codec, picture size and crop
    int fpsNum = 25, fpsDen = 1;     // frame rate as a fraction
    bool fpsKnown = false;
    int bitrate = 0;                 // bits per second, 0 when unknown
    h264::Bytes sequenceHeader;      // (VPS,) SPS and PPS, 00 00 00 01 before each
    int64_t expectedPictures = 0;    // 0 when unknown
    int64_t skippedAccessUnits = 0;  // access units before the first parameter sets
};

class Source {
public:
    virtual ~Source() = default;
    const StreamInfo &info() const { return info_; }
    // The next access unit, length-prefixed. False at the end or on failure
    // (then error() says which).
    bool next(h264::Bytes &packet);
    const Error &error() const { return error_; }
    // Share of the input read, 0..1, or negative when unknown.
    virtual double progress() const = 0;

    // Reads ahead to the parameter sets and fills info(). Called by open().
    bool prime();

protected:
    // One access unit as NAL units; false at the end or on failure (error_ set).
    virtual bool readAccessUnit(std::vector<h264::Nal> &au) = 0;
    // Default frame rate and other container facts, before the SPS is read.
    virtual void describe(StreamInfo &) {}
    bool fail(Failure kind, const std::string &message);

    StreamInfo info_;
    Error error_;
    h264::ParameterSets sets_;
    std::deque<std::vector<h264::Nal>> pending_;
    bool checkFirstUnit_ = true;  // an Annex B file: reject what is neither H.264 nor HEVC
    bool hevc_ = false;           // HEVC units (by the name, the first unit or the container)
};

// Opens a file: Annex B when it starts with a start code, else (Linux) through
// libavformat. Null, with err filled, on failure.
std::unique_ptr<Source> open(const std::string &path, Error &err);

// Annex B from any stdio stream (tests feed memory through tmpfile).
std::unique_ptr<Source> openAnnexB(FILE *file, int64_t size, const std::string &name, Error &err);

}  // namespace input

#endif
