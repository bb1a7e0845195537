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
};

bool decode(const hoststream::Stream &stream, std::vector<Picture> *pictures, std::string *error);

}  // namespace avreference

#endif
