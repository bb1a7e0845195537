// Prints the display order of a fixture as libavcodec decodes it: the
// access-unit index of each picture, one line. The committed order files
// come from here, for the targets where libavcodec is not at hand.
#include "avreference.h"
#include "hoststream.h"

#include <stdio.h>
#include <string>

// With --fields, the fields of each picture instead, in display order: t
// (an interlaced picture, top field first), b (bottom first) or p
// (progressive).
int main(int argc, char **argv) {
    const bool fields = argc == 3 && std::string(argv[2]) == "--fields";
    if (argc != 2 && !fields) {
        fprintf(stderr, "usage: %s FIXTURE.h264 [--fields]\n", argv[0]);
        return 2;
    }
    hoststream::Stream s;
    std::string error;
    std::vector<avreference::Picture> pictures;
    if (!hoststream::load(argv[1], &s, &error) || !avreference::decode(s, &pictures, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (size_t i = 0; i < pictures.size(); ++i) {
        const avreference::Picture &p = pictures[i];
        if (fields)
            printf("%s%c", i ? " " : "", !p.interlaced ? 'p' : p.topFieldFirst ? 't' : 'b');
        else
            printf("%s%d", i ? " " : "", p.codedIndex);
    }
    printf("\n");
    return 0;
}
