// Failed assertions of the pipeline: a diagnostic line on standard error with
// the condition's text and the source place, after which the operation goes
// on. Nothing here stops the process, in any build type: a host must not lose
// its whole process because a driver call failed once.
#ifndef QUILLON_QASSERT_H
#define QUILLON_QASSERT_H

#include <atomic>
#include <stdio.h>

namespace qassert {

// Tests install a sink to see the reports as well; the line still goes to
// standard error.
typedef void (*Sink)(const char *text, const char *file, int line);

inline std::atomic<Sink> &sinkSlot() {
    static std::atomic<Sink> s_sink{nullptr};
    return s_sink;
}

inline void setSink(Sink sink) { sinkSlot().store(sink); }

inline void report(const char *text, const char *file, int line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, file, line);
    fflush(stderr);
    Sink sink = sinkSlot().load();
    if (sink) sink(text, file, line);
}

}  // namespace qassert

// Evaluates the condition once; reports its text when it is false.
#define QASSERT(condition)                                                          \
    do {                                                                            \
        if (!(condition)) ::qassert::report(#condition, __FILE__, __LINE__);        \
    } while (0)

// Reports an exact text where the condition in the code is not the text to show.
#define QASSERT_TEXT(condition, text)                                               \
    do {                                                                            \
        if (!(condition)) ::qassert::report(text, __FILE__, __LINE__);              \
    } while (0)

#endif
