/*
 * Finds the test streams and the files of expected values beside them. Paths start at
 * QUILLON_SOURCE_DIR and are built with the platform's separator, while fixture names keep '/' as
 * in list.txt. listIn filters that list by folder, and besideFixture turns a stream's name into
 * the path of its .order or .fields file, which displayOrder and fieldOrder read. A file that
 * cannot be opened gives an empty result, not an error.
 */
#include "fixtures.h"

#include <algorithm>
#include <ctype.h>
#include <fstream>
#include <stdlib.h>

namespace fixtures {

// On Windows "/src/tests" becomes "Z:\src\tests"; a relative path only has its slashes turned.
// Elsewhere the path comes back unchanged.
std::string hostPath(const std::string &path) {
    std::string p = path;
#if defined(_WIN32)
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char &c : p)
        if (c == '/') c = '\\';
#endif
    return p;
}

static std::string sourceDir() {
    const char *s = getenv("QUILLON_SOURCE_DIR");
    // A variable that is set but empty counts as unset, and the current folder is used.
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

// An H.264 (.h264) or HEVC (.hevc) elementary stream.
static bool hasExtension(const std::string &name, const char *extension) {
    // Works for extensions of exactly five characters, dot included; a name that is nothing but
    // the extension does not match.
    return name.size() > 5 && name.compare(name.size() - 5, 5, extension) == 0;
}
static bool isStream(const std::string &name) { return hasExtension(name, ".h264") || hasExtension(name, ".hevc"); }
bool isHevc(const std::string &name) { return hasExtension(name, ".hevc"); }

std::vector<std::string> listIn(const std::string &subfolder) {
    // The committed list, which the configure step has checked against the
    // folder: a listed stream that is gone fails its cases instead of
    // dropping them.
    std::vector<std::string> names;
    std::ifstream f(join(folder(), "list.txt"));
    // The slash in the prefix keeps "seq" from matching "sequences/x.h264". With an empty
    // subfolder the prefix is empty, and the search for a further '/' below drops whatever lies in
    // a folder.
    const std::string prefix = subfolder.empty() ? "" : subfolder + "/";
    std::string line;
    while (std::getline(f, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (!isStream(line)) continue;
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        if (line.find('/', prefix.size()) != std::string::npos) continue;
        names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> list() { return listIn(""); }

// The file beside a fixture ("sequences/x.h264") with that extension.
static std::string besideFixture(const std::string &name, const std::string &extension) {
    std::string base = name;
    if (isStream(base)) base.resize(base.size() - 5);
    std::string path = folder();
    size_t from = 0;
    // Takes the name apart at each '/' so that join puts in the platform's separator:
    // "sequences/x.h264" with ".order" ends in sequences, then x.order.
    for (size_t slash; (slash = base.find('/', from)) != std::string::npos; from = slash + 1)
        path = join(path, base.substr(from, slash - from));
    return join(path, base.substr(from) + extension);
}

std::string displayOrderPath(const std::string &name) { return besideFixture(name, ".order"); }

std::vector<int> displayOrder(const std::string &name) {
    // ffprobe's list: one number a line, some with a comma after it, and
    // empty lines between.
    std::vector<int> order;
    std::ifstream f(displayOrderPath(name));
    std::string line;
    while (std::getline(f, line)) {
        size_t digits = 0;
        while (digits < line.size() && isdigit((unsigned char)line[digits])) ++digits;
        // Only the leading digits count, so "12," gives 12 and a line without them adds nothing.
        if (digits > 0) order.push_back(atoi(line.substr(0, digits).c_str()));
    }
    return order;
}

std::string fieldOrderPath(const std::string &name) { return besideFixture(name, ".fields"); }

std::string fieldOrder(const std::string &name) {
    std::string order;
    std::ifstream f(fieldOrderPath(name));
    // Formatted reading skips white space, so line breaks do not end up among the letters.
    char c;
    while (f >> c) order += c;
    return order;
}

}  // namespace fixtures
