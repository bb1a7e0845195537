// Running Debian's ffmpeg, the outside witness of the ffmpeg suites: with
// the software driver first on the library search (or with no driver at
// all), its log in a file.
#ifndef QUILLON_TESTS_FFMPEGRUN_H
#define QUILLON_TESTS_FFMPEGRUN_H

#include <cstdlib>
#include <string>

#include "child.h"

namespace ffmpegrun {

inline std::string ffmpeg() {
    const char *p = std::getenv("QUILLON_FFMPEG");
    return p && *p && std::string(p).find("NOTFOUND") == std::string::npos ? p : "";
}

inline std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct FfmpegRun {
    int status = -1;  // std::system's
    std::string log;
};

inline FfmpegRun runFfmpeg(const std::string &args, const std::string &driverDir, const std::string &config,
                           const std::string &logPath) {
    std::string env = driverDir.empty()
                          ? "env -u LD_LIBRARY_PATH -u SOFTGPU_CONFIG"
                          : "env LD_LIBRARY_PATH=" + quote(driverDir) + " SOFTGPU_CONFIG=" + quote(config);
    std::string cmd = env + " " + quote(ffmpeg()) + " -nostdin -hide_banner " + args + " > " + quote(logPath) +
                      " 2>&1";
    FfmpegRun r;
    r.status = std::system(cmd.c_str());
    r.log = testchild::readFile(logPath);
    return r;
}

inline std::string tail(const std::string &log) { return log.size() > 3000 ? log.substr(log.size() - 3000) : log; }

}  // namespace ffmpegrun

#endif
