// Prints the display order of a fixture as libavcodec decodes it: the
// access-unit index of each picture, one line. The committed order files
// come from here, for the targets where libavcodec is not at hand.
#include "avreference.h"
#include "hoststream.h"

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FIXTURE.h264\n", argv[0]);
        return 2;
    }
    hoststream::Stream s;
    std::string error;
    std::vector<avreference::Picture> pictures;
    if (!hoststream::load(argv[1], &s, &error) || !avreference::decode(s, &pictures, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (size_t i = 0; i < pictures.size(); ++i) printf("%s%d", i ? " " : "", pictures[i].codedIndex);
    printf("\n");
    return 0;
}
