// A scratch folder that goes with the test that made it: the sample host's
// cases write whole streams of pictures, and a folder left by every case of
// every run fills the build's scratch folder (hundreds of MB in a day).
#ifndef QUILLON_TESTS_TOOLS_SCRATCH_H
#define QUILLON_TESTS_TOOLS_SCRATCH_H

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "child.h"

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &name) : path_(testchild::scratchDir(name)) {}
    // Whatever the case ended with, a passed check or a failed one.
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::string &path() const { return path_; }
    operator const std::string &() const { return path_; }

private:
    std::string path_;
};

// What this process left in the scratch folder (names ending in -PID): a
// case that forgot its folder shows here at the end of the run.
inline std::vector<std::string> scratchLeftBehind() {
#if defined(_WIN32)
    const std::string tail = "-" + std::to_string(GetCurrentProcessId());
#else
    const std::string tail = "-" + std::to_string(getpid());
#endif
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(testchild::binDir() + "/scratch", ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
            left.push_back(name);
    }
    return left;
}

#endif
