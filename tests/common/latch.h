// A one-shot event between two threads: one sets it, others wait for it.
// A wait gives up after a bound far beyond any test's own pace, so that a
// broken build fails the test instead of hanging it.
#ifndef QUILLON_TESTS_LATCH_H
#define QUILLON_TESTS_LATCH_H

#include <chrono>
#include <condition_variable>
#include <mutex>

class Latch {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_set = true;
        }
        m_cv.notify_all();
    }
    // True once set; false when the bound ran out first.
    bool wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, bound, [this] { return m_set; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_set;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

#endif
