// The HEVC parser behind cuvidCreateVideoParser (codec 8): the entry points
// of parser.cpp hand HEVC parsers over to it.
#ifndef SOFTGPU_HEVCPARSER_H
#define SOFTGPU_HEVCPARSER_H

#include "cuvidtypes.h"

namespace sg {

// A parser for *params (its codec HEVC).
CUresult hevcCreateParser(CUvideoparser *obj, const CUVIDPARSERPARAMS &params);
// False when obj is no HEVC parser; else *result is the call's (the packet
// checked as for H.264).
bool hevcParse(CUvideoparser obj, const CUVIDSOURCEDATAPACKET *packet, CUresult *result);
// False when obj is no HEVC parser.
bool hevcDestroyParser(CUvideoparser obj);

}  // namespace sg

#endif
