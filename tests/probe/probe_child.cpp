// Runs the support probe once in a process of its own and tells the test
// what it saw: the probe's result, the local time around it, and (on Linux,
// where no debugger channel exists) the trace lines on standard error.
#include "quillon.h"

#include "platform.h"

#include <stdio.h>
#include <stdlib.h>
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

int main(int argc, char **argv) {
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
