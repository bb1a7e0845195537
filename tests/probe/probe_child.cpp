// Runs the support probe once in a process of its own and tells the test
// what it saw: the probe's result, the local time around it, and (on Linux,
// where no debugger channel exists) the trace lines on standard error.
#include "quillon.h"

#include "platform.h"
#include "videostream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string.h>

#if !defined(_WIN32)
static void traceToStderr(const char *text) {
    fprintf(stderr, "trace:%s", text);
    fflush(stderr);
}
#endif

static void printTime(const char *label) {
    platform::LocalTime t = platform::localTime();
    printf("%s=%d %d %d %d\n", label, t.month, t.day, t.hour, t.minute);
}

// "init": a stream's initialisation instead of the probe, for the codes that
// only a process with another driver set-up can show.
static int initOnce() {
    VideoStream stream;
    DecoderInitParams params;
    memset(&params, 0, sizeof params);
    params.width = 352;
    params.height = 288;
    params.frameRate = 25.0;
    const unsigned char header[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
    memcpy(params.sequenceHeader, header, sizeof header);
    params.sequenceHeaderLength = (int32_t)sizeof header;
    params.codecId = 4;
    int result = stream.init(&params);
    printf("init=%d\n", result);
    printf("close=%d\n", stream.onClose());
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "init") == 0) return initOnce();
    int runs = argc > 1 ? atoi(argv[1]) : 1;
#if !defined(_WIN32)
    platform::setTraceSink(traceToStderr);
#endif
    printTime("time-before");
    int result = 0;
    for (int i = 0; i < runs; ++i) result = apiCudaSupportHardwareDecode();
    printTime("time-after");
    printf("result=%d\n", result);
    fflush(stdout);
    return 0;
}
