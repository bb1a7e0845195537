// Collects the failed-assertion reports of the library during a test.
#ifndef TESTS_PIPELINE_ASSERT_CAPTURE_H
#define TESTS_PIPELINE_ASSERT_CAPTURE_H

#include "qassert.h"

#include <mutex>
#include <string>
#include <vector>

// Gathers failed-assertion texts while an instance lives: the constructor empties the shared list
// and then installs the sink, the destructor takes the sink out again. List and mutex are static,
// so two instances must not overlap in time.
class AssertCapture {
public:
    AssertCapture() {
        std::lock_guard<std::mutex> lock(mutex());
        texts().clear();
        qassert::setSink(&AssertCapture::sink);
    }
    ~AssertCapture() { qassert::setSink(nullptr); }

    std::vector<std::string> reports() const {
        std::lock_guard<std::mutex> lock(mutex());
        return texts();
    }
    bool saw(const std::string &text) const {
        for (const std::string &t : reports())
            if (t == text) return true;
        return false;
    }

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    // To be touched only with mutex() held; reports() therefore hands out a copy, which saw() can
    // walk unlocked.
    static std::vector<std::string> &texts() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(const char *text, const char *, int) {
        std::lock_guard<std::mutex> lock(mutex());
        texts().push_back(text);
    }
};

#endif
