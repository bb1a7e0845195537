// Where the driver libraries come from on Windows: the program's folder and
// the system folder only. A library planted in the current folder and on
// PATH, which leaves a mark when it is loaded, is never loaded by Quillon,
// Vorsel or quillon-decode's advice, while the software driver beside the
// program still is. (The system folder is tried in a Wine prefix of its own:
// check-system-folder; quillon-decode run from the build's own folder:
// check-decode-advice.)
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "child.h"
#include "driversearch.h"
#include "fixtures.h"

namespace {

const char *const kPlantedNames[] = {"nvcuda.dll", "nvcuvid.dll", "nvEncodeAPI.dll"};

// A fresh folder holding the planted libraries, as the current folder of a
// program.
std::string plantedFolder(const std::string &name) {
    std::string dir = testchild::scratchDir(name);
    for (const char *lib : kPlantedNames)
        EXPECT_TRUE(CopyFileA((testchild::binDir() + "\\planted\\" + lib).c_str(), (dir + "\\" + lib).c_str(), FALSE))
            << lib;
    DeleteFileA((dir + "\\planted.mark").c_str());
    return dir;
}

std::string lower(std::string s) {
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// The plant works: a plain LoadLibraryA, as the libraries were loaded
// before, takes it from the current folder and the mark appears. Without
// this the cases below could pass with a plant that never marks.
TEST(PlantedLibrary, APlainSearchLoadsItAndItLeavesAMark) {
    std::string dir = plantedFolder("planted-plain");
    char before[MAX_PATH + 1] = {0};
    GetCurrentDirectoryA(MAX_PATH, before);
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    HMODULE module = LoadLibraryA("nvcuvid.dll");
    SetCurrentDirectoryA(before);
    ASSERT_NE(nullptr, module) << "the test program's folder holds no driver, the current folder does";
    FreeLibrary(module);
    EXPECT_NE(std::string::npos, lower(testchild::readFile(dir + "\\planted.mark")).find("nvcuvid.dll"));
}

struct SearchCase {
    const char *title;
    const char *program;
    std::vector<std::string> args;
    const char *variant;  // the driver beside the program; null: none
    const char *answer;   // the line (or its start) the program prints
};

void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.title; }

const SearchCase kCases[] = {
    // Nothing beside the program: the probe finds no CUDA driver.
    {"QuillonWithoutDriver", "quillon-probe-child", {"1"}, nullptr, "result=-451\n"},
    // nvcuda.dll beside the program, nvcuvid.dll only planted.
    {"QuillonWithoutNvcuvid", "quillon-probe-child", {"1"}, "no-cuvid", "result=-467\n"},
    {"QuillonWithTheDriverBeside", "quillon-probe-child", {"1"}, "default", "result=1\n"},
#if !defined(_WIN64)
    {"VorselWithoutDriver", "vorsel-answer", {}, nullptr, "answer=-1 "},
    {"VorselWithTheDriverBeside", "vorsel-answer", {}, "default", "answer=1 "},
#endif
};

class DriverSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(DriverSearch, ThePlantedLibraryIsNotLoadedTheDriverBesideIs) {
    const SearchCase &c = GetParam();
    std::string planted = plantedFolder(std::string("planted-") + c.title);
    testchild::Options options;
    if (c.variant) options.driverDir = testchild::driverDir(c.variant);
    options.workingDir = planted;
    options.env.emplace_back("PATH", planted + ";C:\\windows\\system32;C:\\windows");
    testchild::Result r = testchild::run(c.program, c.args, options);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.answer)) << r.out;
    EXPECT_EQ("", testchild::readFile(planted + "\\planted.mark")) << "a planted library was loaded";
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverSearch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.title); });

// Where the search flags are unknown (a Windows 7 without its loader update
// refuses them with ERROR_INVALID_PARAMETER), the system folder's copy is
// opened by its full path; any other refusal is the answer.
DWORD g_flags = 0;
DWORD g_error = 0;
HMODULE WINAPI refusingLoadEx(LPCSTR, HANDLE, DWORD flags) {
    g_flags = flags;
    SetLastError(g_error);
    return nullptr;
}

TEST(DriverSearchFallback, UnknownFlagsOpenTheSystemFoldersCopy) {
    g_error = ERROR_INVALID_PARAMETER;
    HMODULE module = driversearch::openDriverLibrary("version.dll", refusingLoadEx);
    EXPECT_EQ((DWORD)(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32), g_flags);
    ASSERT_NE(nullptr, module);
    char path[MAX_PATH + 1] = {0}, system[MAX_PATH + 1] = {0};
    GetModuleFileNameA(module, path, MAX_PATH);
    GetSystemDirectoryA(system, MAX_PATH);
    EXPECT_EQ(lower(std::string(system) + "\\version.dll"), lower(path));
    FreeLibrary(module);
}

TEST(DriverSearchFallback, AnyOtherRefusalIsTheAnswer) {
    g_error = ERROR_MOD_NOT_FOUND;
    EXPECT_EQ(nullptr, driversearch::openDriverLibrary("version.dll", refusingLoadEx));
}

// The current folder, and PATH, for the life of a case.
class SearchedFolders {
public:
    SearchedFolders(const std::string &current, const std::string &path) {
        GetCurrentDirectoryA(MAX_PATH, current_);
        DWORD n = GetEnvironmentVariableA("PATH", path_, sizeof path_);
        hadPath_ = n > 0 && n < sizeof path_;
        EXPECT_TRUE(SetCurrentDirectoryA(current.c_str())) << current;
        if (!path.empty()) SetEnvironmentVariableA("PATH", (path + ";" + (hadPath_ ? path_ : "")).c_str());
    }
    ~SearchedFolders() {
        SetCurrentDirectoryA(current_);
        SetEnvironmentVariableA("PATH", hadPath_ ? path_ : nullptr);
    }

private:
    char current_[MAX_PATH + 1] = {0};
    char path_[32768] = {0};
    bool hadPath_ = false;
};

// Without the search flags the fallback opens full paths only, the
// program's folder first, as the flags search: a library planted in the
// current folder or on PATH, which the bare name would find, never runs,
// and one beside the program is opened from there.
TEST(DriverSearchFallback, OnlyTheProgramsAndTheSystemFoldersCopiesAreOpened) {
    const struct {
        const char *title;
        const char *library;
        bool plantedOnPath;  // else in the current folder
        bool besideTheProgram;
    } cases[] = {
        {"planted in the current folder", "nvcuvid.dll", false, false},
        {"planted on PATH", "nvcuda.dll", true, false},
        // Quillon.dll lies beside every program of the build.
        {"beside the program", "Quillon.dll", false, true},
    };
    g_error = ERROR_INVALID_PARAMETER;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        const std::string planted = plantedFolder(std::string("fallback-") + (c.plantedOnPath ? "path" : "current"));
        const std::string current = c.plantedOnPath ? testchild::scratchDir("fallback-elsewhere") : planted;
        // A marking library of that name where the bare name would find it
        // too: the one beside the program must still be the one opened.
        if (c.besideTheProgram) {
            ASSERT_TRUE(CopyFileA((testchild::binDir() + "\\planted\\nvcuvid.dll").c_str(),
                                  (planted + "\\" + c.library).c_str(), FALSE));
        }
        HMODULE module;
        {
            SearchedFolders folders(current, c.plantedOnPath ? planted : "");
            module = driversearch::openDriverLibrary(c.library, refusingLoadEx);
        }
        const std::string mark = lower(testchild::readFile(current + "\\planted.mark"));
        if (!c.besideTheProgram) {
            EXPECT_EQ(nullptr, module) << "neither the program's folder nor the system folder has " << c.library;
            EXPECT_EQ("", mark) << "a planted library was loaded";
        } else {
            ASSERT_NE(nullptr, module);
            char path[MAX_PATH + 1] = {0};
            GetModuleFileNameA(module, path, MAX_PATH);
            const std::string beside = lower(testchild::binDir() + "\\" + c.library);
            EXPECT_EQ(beside, lower(path));
            EXPECT_EQ("", mark) << "the planted copy in the current folder was loaded";
        }
        if (module) FreeLibrary(module);
    }
}

// quillon-decode without a driver where Quillon looks: its advice is found
// where Quillon looks too, without loading anything, so a library planted in
// its current folder or on PATH neither runs nor passes for the driver; the
// advice names the missing library and the software driver's folder.
TEST(DecodeToolAdvice, ThePlantedLibraryIsNotLoadedAndTheAdviceNamesTheSoftwareDriver) {
    const struct {
        const char *title;
        const char *variant;  // the driver beside the program; null: none
        bool plantedOnPath;   // else in the current folder
        const char *missing;  // the library the advice names
    } cases[] = {
        {"no driver, planted in the current folder", nullptr, false, "nvcuda.dll"},
        {"no driver, planted on PATH", nullptr, true, "nvcuda.dll"},
        {"nvcuda.dll beside, nvcuvid.dll only planted", "no-cuvid", false, "nvcuvid.dll"},
    };
    const char *src = getenv("QUILLON_SOURCE_DIR");
    const std::string sample = fixtures::hostPath(std::string(src ? src : ".") + "/samples/mandelbrot-640x360.h264");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        const std::string planted = plantedFolder(std::string("advice-") + (c.plantedOnPath ? "path" : "current"));
        const std::string current = c.plantedOnPath ? testchild::scratchDir("advice-elsewhere") : planted;
        testchild::Options options;
        if (c.variant) options.driverDir = testchild::driverDir(c.variant);
        options.workingDir = current;
        if (c.plantedOnPath) options.env.emplace_back("PATH", planted + ";C:\\windows\\system32;C:\\windows");
        testchild::Result r = testchild::run("quillon-decode", {sample}, options);
        EXPECT_EQ(5, r.exitCode) << r.out << r.err;
        EXPECT_EQ(0u, r.err.find("quillon-decode: apiCudaInitDecoder failed with ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(std::string("(") + c.missing + " cannot be loaded)")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("copy nvcuda.dll and nvcuvid.dll of bin\\softgpu\\default"))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("no usable NVIDIA device")) << r.err;
        EXPECT_EQ("", testchild::readFile(current + "\\planted.mark")) << "a planted library was loaded";
    }
}

}  // namespace
