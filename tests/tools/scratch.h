// A scratch folder that goes with the test that made it: the sample host's
// cases write whole streams of pictures, and a folder left by every case of
// every run fills the build's scratch folder (hundreds of MB in a day).
#ifndef QUILLON_TESTS_TOOLS_SCRATCH_H
#define QUILLON_TESTS_TOOLS_SCRATCH_H

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>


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

// What this process left in the scratch folder: a case that forgot its
// folder shows here at the end of the run.
inline std::vector<std::string> scratchLeftBehind() {
    std::vector<std::string> left;
    for (const std::string &dir : testchild::scratchFoldersMade()) {
        std::error_code ec;
        if (std::filesystem::exists(dir, ec)) left.push_back(std::filesystem::path(dir).filename().string());
    }
    return left;
}

#endif
