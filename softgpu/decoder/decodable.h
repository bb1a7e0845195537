// Whether the decode engine can decode a picture from its record at all.
//
// The record describes the picture's parameter sets by their fields, and a
// hostile stream (or client) can put values there that no decoder decodes
// from: outside the ranges of the standard, or beyond what NVIDIA's engine
// takes (slice groups, more than 8 bits into an 8-bit decoder). A card
// reports such a picture with decode status Error. The avcodec backend
// would rebuild parameter sets from them that libavcodec refuses (it keeps
// the sets it had, or decodes nothing), the pattern backend would paint:
// this one check, made before either backend sees the picture, decides for
// both, so that they cannot come to disagree. It refuses only what
// libavcodec refuses too; values of the right range that merely do not
// belong to the stream's slices (a different frame_num length) are no
// matter of the record, and are decoded as they come.
#ifndef SOFTGPU_DECODABLE_H
#define SOFTGPU_DECODABLE_H

#include <cstdint>

#include "cuvidtypes.h"

namespace sg {

// codec: the decoder's (cudaVideoCodec); bitDepthMinus8: its bit depth.
bool engineDecodes(const CUVIDPICPARAMS &pic, uint32_t codec, unsigned bitDepthMinus8);

}  // namespace sg

#endif
