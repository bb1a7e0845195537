/*
 * Picks the H.264 or HEVC syntax by asking each for its own codec number.
 */
#include "codecsyntax.h"

namespace codec {

const Syntax *forCodec(int nCodec) {
    if (nCodec == h264().codec()) return &h264();
    if (nCodec == hevc().codec()) return &hevc();
    return nullptr;
}

}  // namespace codec
