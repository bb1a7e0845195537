// An independent decode of a stream by Debian's libavcodec (Linux only): the
// pictures in display order, each as its hash and the index of the access
// unit it was coded in.
#ifndef TESTS_E2E_AVREFERENCE_H
#define TESTS_E2E_AVREFERENCE_H

#include "hoststream.h"

#include <string>
#include <vector>

namespace avreference {

struct Picture {
    uint64_t hash;
    int codedIndex;
    int width, height;
    // libavcodec's word on the picture's fields: an interlaced frame (or a
    // field pair), and which of its fields is shown first.
    bool interlaced, topFieldFirst;
    // The picture made from one field by line doubling (0 top, 1 bottom), as
    // a deinterlacing decoder (Bob) maps it: each row of the field twice.
    uint64_t fieldHash[2];
};

bool decode(const hoststream::Stream &stream, std::vector<Picture> *pictures, std::string *error);

}  // namespace avreference

#endif
