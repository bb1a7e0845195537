// The record a host hands apiCudaInitDecoder, filled from what the input
// found: picture size, bit rate, frame rate and the parameter sets (which
// the input has already limited to the record's 1024 bytes).
#ifndef QUILLON_DECODE_INITPARAMS_H
#define QUILLON_DECODE_INITPARAMS_H

#include <cstring>

#include "input.h"
#include "quillon.h"

namespace input {

inline DecoderInitParams initParams(const StreamInfo &info) {
    DecoderInitParams p;
    std::memset(&p, 0, sizeof p);
    p.width = info.sps.codedWidth;
    p.height = info.sps.codedHeight;
    p.bitrate = info.bitrate;
    p.frameRate = static_cast<double>(info.fpsNum) / info.fpsDen;
    std::memcpy(p.sequenceHeader, info.sequenceHeader.data(), info.sequenceHeader.size());
    p.sequenceHeaderLength = static_cast<int32_t>(info.sequenceHeader.size());
    p.codecId = info.sps.codec;  // 4 H.264, 8 HEVC
    return p;
}

}  // namespace input

#endif
