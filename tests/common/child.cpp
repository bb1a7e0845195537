#include "child.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace testchild {

static std::string envOr(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

std::string binDir() {
    std::string dir = envOr("QUILLON_BIN_DIR", ".");
#if defined(_WIN32)
    // Under Wine the build hands us a Unix path; Z: is the root there.
    if (!dir.empty() && dir[0] == '/') {
        dir = "Z:" + dir;
        for (char &c : dir)
            if (c == '/') c = '\\';
    }
#endif
    return dir;
}

static std::string sep() {
#if defined(_WIN32)
    return "\\";
#else
    return "/";
#endif
}

std::string driverDir(const std::string &variant) { return binDir() + sep() + "softgpu" + sep() + variant; }

namespace {
std::mutex &madeMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string> &made() {
    static std::vector<std::string> folders;
    return folders;
}
}  // namespace

std::vector<std::string> scratchFoldersMade() {
    std::lock_guard<std::mutex> lock(madeMutex());
    return made();
}

// A scratch folder; a tracked one is a test's, which it must take away
// (scratchFoldersMade).
static std::string makeScratch(const std::string &name, bool tracked) {
    std::string dir = binDir() + sep() + "scratch";
#if defined(_WIN32)
    CreateDirectoryA(dir.c_str(), nullptr);
    dir += sep() + name + "-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
#else
    mkdir(dir.c_str(), 0755);
    dir += sep() + name + "-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
#endif
    if (tracked) {
        std::lock_guard<std::mutex> lock(madeMutex());
        if (std::find(made().begin(), made().end(), dir) == made().end()) made().push_back(dir);
    }
    return dir;
}

std::string scratchDir(const std::string &name) { return makeScratch(name, true); }

std::string writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return path;
}

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

#if defined(_WIN32)

// A link of `from` at `to` (a copy where links are not to be had).
static bool place(const std::string &from, const std::string &to) {
    DeleteFileA(to.c_str());
    return CreateHardLinkA(to.c_str(), from.c_str(), nullptr) || CopyFileA(from.c_str(), to.c_str(), FALSE);
}

static void placeLibraries(const std::string &fromDir, const std::string &toDir) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((fromDir + "\\*.dll").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            place(fromDir + "\\" + found.cFileName, toDir + "\\" + found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

// Empties a folder of files and takes it away.
static void removeFolder(const std::string &dir) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA((dir + "\\" + found.cFileName).c_str());
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}

std::string besideDriver(const std::string &programDir, const std::string &program, const std::string &driverDir) {
    static std::atomic<int> s_count{0};
    // The program's copy and its libraries, not a test's own folder: run
    // takes it away when the child has ended, as far as Wine lets go of the
    // files by then.
    // Wine gives process ids out again, and a library that another process
    // has loaded cannot be deleted under its other name: a folder an
    // earlier process of this number could not empty must never be this
    // one, so the name holds the time of day too.
    std::string dir = makeScratch("beside-" + program + "-" + std::to_string(++s_count) + "-" +
                                      std::to_string((unsigned long long)GetTickCount64()),
                                  false);
    place(programDir + "\\" + program + ".exe", dir + "\\" + program + ".exe");
    placeLibraries(programDir, dir);
    if (!driverDir.empty()) placeLibraries(driverDir, dir);
    return dir;
}

static void drain(HANDLE h, std::string *into) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) into->append(buffer, got);
}

Result run(const std::string &program, const std::vector<std::string> &args, const Options &options) {
    Result result;
    // The driver is opened from the program's folder: the child runs from
    // beside it, and PATH names Windows' own folders only.
    const std::string beside = besideDriver(binDir(), program, options.driverDir);
    std::string exe = beside + "\\" + program + ".exe";
    std::string cmd = "\"" + exe + "\"";
    for (const std::string &a : args) cmd += " \"" + a + "\"";

    // Environment block: ours, with PATH replaced and the options applied.
    std::vector<std::pair<std::string, std::string>> vars;
    LPCH block = GetEnvironmentStringsA();
    for (LPCH p = block; *p; p += strlen(p) + 1) {
        std::string entry = p;
        size_t eq = entry.find('=', 1);
        if (eq == std::string::npos) continue;
        vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    FreeEnvironmentStringsA(block);
    auto setVar = [&](const std::string &k, const std::string &v) {
        for (auto &kv : vars)
            if (_stricmp(kv.first.c_str(), k.c_str()) == 0) {
                kv.second = v;
                return;
            }
        vars.emplace_back(k, v);
    };
    setVar("PATH", "C:\\windows\\system32;C:\\windows");
    for (const auto &kv : options.env) setVar(kv.first, kv.second);
    std::string env;
    for (const auto &kv : vars) env += kv.first + "=" + kv.second + '\0';
    env += '\0';

    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &sa, 0);
    CreatePipe(&errRead, &errWrite, &sa, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi = {};
    std::vector<char> cmdline(cmd.begin(), cmd.end());
    cmdline.push_back('\0');
    BOOL ok = CreateProcessA(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                             options.debugged ? DEBUG_ONLY_THIS_PROCESS : 0, &env[0],
                             options.workingDir.empty() ? nullptr : options.workingDir.c_str(), &si, &pi);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!ok) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        result.err = "CreateProcess failed for " + exe;
        removeFolder(beside);
        return result;
    }
    std::thread errThread(drain, errRead, &result.err);
    DWORD code = 0;
    if (options.debugged) {
        // The debug loop must run on the thread that started the child.
        std::thread outThread(drain, outRead, &result.out);
        if (debugUntilExit(pi.hProcess, [&](const std::string &text) { result.traces.push_back(text); }, &code))
            result.exitCode = static_cast<int>(code);
        outThread.join();
    } else {
        drain(outRead, &result.out);
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &code);
        result.exitCode = static_cast<int>(code);
    }
    errThread.join();
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(outRead);
    CloseHandle(errRead);
    // The child has ended: its copy of the program and of the libraries goes.
    removeFolder(beside);
    // The child's standard streams are in text mode: every "\n" arrives as CR LF.
    for (std::string *text : {&result.out, &result.err}) {
        std::string plain;
        for (size_t i = 0; i < text->size(); ++i)
            if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')) plain += (*text)[i];
        *text = plain;
    }
    return result;
}

#else

static void drain(int fd, std::string *into) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) into->append(buffer, static_cast<size_t>(got));
}

Result run(const std::string &program, const std::vector<std::string> &args, const Options &options) {
    Result result;
    std::string exe = program[0] == '/' ? program : binDir() + "/" + program;
    std::string dir = options.driverDir.empty() ? scratchDir("nodriver") : options.driverDir;

    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        if (strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0) continue;
        bool replaced = false;
        for (const auto &kv : options.env)
            if (strncmp(*e, (kv.first + "=").c_str(), kv.first.size() + 1) == 0) replaced = true;
        if (!replaced) envStrings.push_back(*e);
    }
    envStrings.push_back("LD_LIBRARY_PATH=" + dir);
    for (const auto &kv : options.env) envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp;
    for (std::string &s : envStrings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argStrings;
    argStrings.push_back(exe);
    for (const std::string &a : args) argStrings.push_back(a);
    std::vector<char *> argv;
    for (std::string &s : argStrings) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    std::thread errThread(drain, errPipe[0], &result.err);
    drain(outPipe[0], &result.out);
    errThread.join();
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

#endif

#if defined(_WIN32)
bool debugUntilExit(HANDLE process, const std::function<void(const std::string &)> &onTrace, DWORD *exitCode) {
    for (;;) {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, INFINITE)) return false;
        DWORD status = DBG_CONTINUE;
        bool exited = false;
        switch (event.dwDebugEventCode) {
        case OUTPUT_DEBUG_STRING_EVENT: {
            const OUTPUT_DEBUG_STRING_INFO &info = event.u.DebugString;
            std::string text(info.nDebugStringLength, '\0');
            SIZE_T got = 0;
            ReadProcessMemory(process, info.lpDebugStringData, &text[0], text.size(), &got);
            text.resize(got);
            while (!text.empty() && text.back() == '\0') text.pop_back();
            onTrace(text);
            break;
        }
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                status = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            *exitCode = event.u.ExitProcess.dwExitCode;
            exited = true;
            break;
        default:
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (exited) return true;
    }
}
#endif

}  // namespace testchild
