/*
 * Finds the test streams and their reference files under a source tree whose root comes from the
 * environment, or the working directory when that is unset or empty. Readers return an empty
 * result for a file that cannot be opened, so callers can't tell it from an empty one.
 */
#include "fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

namespace fixtures {

std::string hostPath(const std::string &path) {
    std::string p = path;
#if defined(_WIN32)
    // Must precede the separator swap, which would hide the leading slash: "/a/b" becomes
    // "Z:\a\b".
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char &c : p)
        if (c == '/') c = '\\';
#endif
    return p;
}

static std::string sourceDir() {
    const char *s = getenv("QUILLON_SOURCE_DIR");
    return hostPath(s && *s ? s : ".");
}

static std::string join(const std::string &a, const std::string &b) {
#if defined(_WIN32)
    return a + "\\" + b;
#else
    return a + "/" + b;
#endif
}

std::string folder() { return join(join(sourceDir(), "tests"), "fixtures"); }

std::vector<std::string> list() {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened yields an empty list instead of throwing.
    for (const auto &entry : std::filesystem::directory_iterator(folder(), ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".h264") == 0) names.push_back(name);
    }
    // Directory iteration order is unspecified; sorting makes it repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string displayOrderPath(const std::string &name) {
    return join(join(join(join(sourceDir(), "tests"), "e2e"), "references"), name + ".order");
}

// Reading stops at the first token that is not an integer, keeping those before it.
std::vector<int> displayOrder(const std::string &name) {
    std::vector<int> order;
    std::ifstream f(displayOrderPath(name));
    int v;
    while (f >> v) order.push_back(v);
    return order;
}

std::string fieldOrderPath(const std::string &name) {
    return join(join(join(join(sourceDir(), "tests"), "e2e"), "references"), name + ".fields");
}

std::string fieldOrder(const std::string &name) {
    std::string order;
    std::ifstream f(fieldOrderPath(name));
    // Extraction skips whitespace, so "T B" and a line break still give "TB".
    char c;
    while (f >> c) order += c;
    return order;
}

}  // namespace fixtures
