// Runs a program of ours as a child process with a chosen driver folder and
// environment, and collects what it printed. Scenarios that need a fresh
// process (another driver variant, no driver, another configuration) use it.
#ifndef QUILLON_TESTS_CHILD_H
#define QUILLON_TESTS_CHILD_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace testchild {

struct Result {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
    std::vector<std::string> traces;  // debugger channel lines, with Options::debugged (Windows)
};

struct Options {
    // Folder of the driver libraries (on Windows the child runs from a fresh
    // folder that holds them beside the program, see besideDriver; on Linux
    // LD_LIBRARY_PATH); empty: a folder without any driver.
    std::string driverDir;
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    // Windows: the child's current folder; empty: this process's.
    std::string workingDir;
    // Windows: run the child under our debug loop and collect what it sends
    // to the debugger channel (OutputDebugStringA) in Result::traces.
    bool debugged = false;
};

// program: file name in the binary folder (QUILLON_BIN_DIR), without ".exe";
// on Linux an absolute path runs that program (an outside witness: ffmpeg).
Result run(const std::string &program, const std::vector<std::string> &args, const Options &options);

// The folder of a software-driver variant ("default", "no-init", ...).
std::string driverDir(const std::string &variant);

// The folder our binaries are in.
std::string binDir();

// A fresh empty scratch folder for this test.
std::string scratchDir(const std::string &name);
// Every folder scratchDir has made in this process (process ids come round
// again, under Wine soon: a folder's name does not tell whose it is).
std::vector<std::string> scratchFoldersMade();

// Writes text to a file; returns the path.
std::string writeFile(const std::string &path, const std::string &text);

// Reads a whole file; empty when absent.
std::string readFile(const std::string &path);

#if defined(_WIN32)
// A fresh folder that holds programDir\<program>.exe with the libraries of
// programDir (Quillon.dll, Vorsel.dll) and, over them, those of driverDir
// (none when it is empty), each linked or copied: the program run from there
// finds that driver in its own folder, as Quillon and Vorsel look for it.
// Returns the folder.
std::string besideDriver(const std::string &programDir, const std::string &program, const std::string &driverDir);

// The debugger's side of a process started with DEBUG_ONLY_THIS_PROCESS:
// continues every event until the process exits, hands each debug string
// (OutputDebugStringA, without its terminator) to onTrace, lets the process
// handle its own exceptions, and stores the exit code. False when waiting for
// an event failed before the exit.
bool debugUntilExit(HANDLE process, const std::function<void(const std::string &)> &onTrace, DWORD *exitCode);
#endif

}  // namespace testchild

#endif
