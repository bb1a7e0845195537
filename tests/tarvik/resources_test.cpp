// What Tarvik.exe carries: its dialog templates, string, icon, version
// block and manifest, all in Chinese (PRC), and the two imports that tie it
// to Quillon and Vorsel. Read from the built program file itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pe_file.h"
#include "quillon_version.h"

namespace {

// Opens the built Tarvik.exe and checks its embedded resources and its import table against
// expected values. The fixture loads the program once as a data file and hands out raw resource
// bytes; parseTemplate turns dialog bytes into a Template, whose controls the two dialog tests
// compare through expectControl. The string, icon, language and manifest tests use the same module
// handle, while the version and import tests go through the path of the file. Resource lookups ask
// for the language id defined here, 0x0804: sublanguage 2 shifted left by 10, plus primary
// language 4.
const WORD kChinesePrc = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);

// The path and the module handle are static, so the tests of this fixture share one mapping of the
// program. A test may read from it but must not free it.
class ProgramResources : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        path_ = pefile::besideThisProgram("Tarvik.exe");
        // As a data file the program is mapped without running its code or resolving its imports,
        // so its DLLs need not be loadable for these tests. The handle serves the resource
        // functions, not GetProcAddress.
        module_ = LoadLibraryExA(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void TearDownTestSuite() {
        if (module_) FreeLibrary(module_);
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests use module_ without
    // testing it for null again.
    void SetUp() override { ASSERT_NE(module_, nullptr) << path_; }

    // The resource's bytes in the Chinese (PRC) language; empty when absent.
    static std::string resource(LPCSTR type, LPCSTR name) {
        HRSRC r = FindResourceExA(module_, type, name, kChinesePrc);
        if (!r) return std::string();
        HGLOBAL g = LoadResource(module_, r);
        const char *p = static_cast<const char *>(LockResource(g));
        // The length comes from SizeofResource because resource data contains zero bytes; a string
        // built from the pointer alone would end at the first of them.
        return std::string(p, SizeofResource(module_, r));
    }

    static std::string path_;
    static HMODULE module_;
};

std::string ProgramResources::path_;
HMODULE ProgramResources::module_ = nullptr;

// ---------------------------------------------------------------- dialog templates

struct Control {
    WORD classOrdinal;  // 0x80 button, 0x82 static, 0x85 combo box
    int id;
    std::wstring text;
    WORD textOrdinal;   // an ordinal title (icon resource), else 0
    short x, y, cx, cy;
    // Holds the full style when parsed. The expected tables put 0 here, because expectControl does
    // not compare this field and the tests check style bits on their own.
    DWORD style;
};

// Positions and sizes are in dialog units, as stored in the resource. The font name and point size
// keep their defaults when the template has no DS_SETFONT.
struct Template {
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring caption, font;
    WORD pointSize = 0;
    std::vector<Control> controls;
};

// Reads a DLGTEMPLATEEX; false when the bytes are not one.
bool parseTemplate(const std::string &bytes, Template *t) {
    const WORD *p = reinterpret_cast<const WORD *>(bytes.data());
    const WORD *end = reinterpret_cast<const WORD *>(bytes.data() + bytes.size());
    // Joins two 16-bit words, low word first: 0x0000 and 0x9000 give 0x90000000. It moves the
    // shared cursor p, so the order of the calls below must be the order of the fields in the
    // resource, including fields whose value is dropped.
    auto dword = [&]() {
        DWORD v = p[0] | (static_cast<DWORD>(p[1]) << 16);
        p += 2;
        return v;
    };
    // Reads a field that is either 0xFFFF and an ordinal or a zero-terminated UTF-16 string. The
    // words FFFF 0080 give an empty string and ordinal 0x80; a single zero word gives an empty
    // string and ordinal 0.
    auto text = [&](WORD *ordinal) {
        std::wstring s;
        if (ordinal) *ordinal = 0;
        if (*p == 0xFFFF) {
            if (ordinal) *ordinal = p[1];
            p += 2;
            return s;
        }
        while (p < end && *p) s.push_back(static_cast<wchar_t>(*p++));
        ++p;
        return s;
    };
    // 26 bytes is the fixed head of an extended template: version and signature (4), help id,
    // extended style and style (12), control count (2) and the rectangle (8). Version 1 followed
    // by 0xFFFF tells it from the older DLGTEMPLATE, which starts with its style.
    if (bytes.size() < 26 || p[0] != 1 || p[1] != 0xFFFF) return false;
    p += 2;
    dword();  // help id
    t->exStyle = dword();
    t->style = dword();
    WORD count = *p++;
    t->x = static_cast<short>(*p++);
    t->y = static_cast<short>(*p++);
    t->cx = static_cast<short>(*p++);
    t->cy = static_cast<short>(*p++);
    // Menu and class are not kept, but they have variable length and must be read to find where
    // the caption starts.
    text(nullptr);  // menu
    text(nullptr);  // class
    t->caption = text(nullptr);
    // The font fields exist only when this bit is set. Reading them without it would consume the
    // start of the first control.
    if (t->style & DS_SETFONT) {
        t->pointSize = *p++;
        p += 2;  // weight, italic + charset
        t->font = text(nullptr);
    }
    for (WORD i = 0; i < count; ++i) {
        // Each item starts on a 4-byte boundary.
        size_t offset = reinterpret_cast<const char *>(p) - bytes.data();
        // The boundary counts from the start of the resource, not from the memory address: offset
        // 46 becomes (46 + 3) & ~3 = 48, and 48 stays 48.
        p = reinterpret_cast<const WORD *>(bytes.data() + ((offset + 3) & ~size_t(3)));
        // 12 words are the 24 bytes of the fixed part of an item: three DWORDs, four shorts for
        // the rectangle and a DWORD id.
        if (p + 12 > end) return false;
        Control c;
        dword();  // help id
        dword();  // extended style
        c.style = dword();
        c.x = static_cast<short>(*p++);
        c.y = static_cast<short>(*p++);
        c.cx = static_cast<short>(*p++);
        c.cy = static_cast<short>(*p++);
        // The id is 32 bits wide here, so the stored 0xFFFFFFFF becomes -1, the value the expected
        // tables use for labels.
        c.id = static_cast<int>(dword());
        WORD classOrdinal = 0;
        std::wstring className = text(&classOrdinal);
        // A class may be named instead of numbered; both mean the same window class.
        const struct {
            const wchar_t *name;
            WORD ordinal;
        } known[] = {{L"Button", 0x80}, {L"Edit", 0x81}, {L"Static", 0x82}, {L"ListBox", 0x83}, {L"ComboBox", 0x85}};
        // An ordinal that was read directly wins; the names are tried only while it is 0. The
        // comparison ignores case, as window class names do. An unknown class name leaves 0.
        for (const auto &k : known)
            if (!classOrdinal && _wcsicmp(className.c_str(), k.name) == 0) classOrdinal = k.ordinal;
        c.classOrdinal = classOrdinal;
        c.text = text(&c.textOrdinal);
        WORD extra = *p++;
        // The creation data is counted in bytes, hence the step through a char pointer rather than
        // a WORD pointer.
        p = reinterpret_cast<const WORD *>(reinterpret_cast<const char *>(p) + extra);
        t->controls.push_back(c);
    }
    return true;
}

// Non-fatal checks, so that one run reports each differing field of a control; the trace adds its
// position to the messages. Of the style just the child and visible bits are compared, both of
// which must be set.
void expectControl(const Control &actual, const Control &expected, int position) {
    SCOPED_TRACE("control " + std::to_string(position));
    EXPECT_EQ(actual.classOrdinal, expected.classOrdinal);
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.text, expected.text);
    EXPECT_EQ(actual.textOrdinal, expected.textOrdinal);
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.cx, expected.cx);
    EXPECT_EQ(actual.cy, expected.cy);
    EXPECT_EQ(actual.style & (WS_CHILD | WS_VISIBLE), static_cast<DWORD>(WS_CHILD | WS_VISIBLE));
}

// The two bits together are DS_SHELLFONT, which lets "MS Shell Dlg" map to the system's dialog
// font.
const DWORD kShellFont = DS_SETFONT | DS_FIXEDSYS;

TEST_F(ProgramResources, MainDialogTemplate) {
    Template t;
    ASSERT_TRUE(parseTemplate(resource(RT_DIALOG, MAKEINTRESOURCEA(102)), &t));
    EXPECT_EQ(t.cx, 237);
    EXPECT_EQ(t.cy, 168);
    EXPECT_EQ(t.caption, L"Tarvik");
    EXPECT_EQ(t.font, L"MS Shell Dlg");
    EXPECT_EQ(t.pointSize, 9);
    const DWORD required = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | kShellFont;
    // Masking with the required bits lets the template carry further styles without failing the
    // test.
    EXPECT_EQ(t.style & required, required);
    EXPECT_EQ(t.style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u);
    EXPECT_TRUE(t.exStyle & WS_EX_APPWINDOW);

    // The order is that of the items in the template, which is also the order in which the dialog
    // manager creates the controls. Texts are compared exactly, including the line feed at the end
    // of the group box title.
    const Control expected[] = {
        {0x85, 1000, L"", 0, 92, 33, 98, 16, 0},
        {0x82, -1, L"Name:", 0, 42, 34, 32, 16, 0},
        {0x82, -1, L"version:", 0, 43, 80, 55, 15, 0},
        {0x80, -1, L"Graphics Card\n", 0, 16, 15, 197, 146, 0},
        {0x82, -1, L"memory:", 0, 43, 59, 55, 15, 0},
        {0x82, -1, L"Whether to support cuda encode:", 0, 33, 108, 116, 15, 0},
        {0x82, -1, L"Whether to support cuda decode:", 0, 34, 131, 111, 15, 0},
    };
    ASSERT_EQ(t.controls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) expectControl(t.controls[i], expected[i], static_cast<int>(i));

    DWORD combo = t.controls[0].style;
    // The combo box kind is a two-bit number, not a set of flags: 1 is simple, 2 drop-down and 3
    // drop-down list. Testing bit 2 alone would also accept 3.
    EXPECT_EQ(combo & 3u, static_cast<DWORD>(CBS_DROPDOWN)) << "a drop-down with an edit field";
    EXPECT_TRUE(combo & WS_VSCROLL);
    EXPECT_TRUE(combo & WS_TABSTOP);
    EXPECT_FALSE(combo & CBS_SORT) << "items keep the order of the scan";
    // SS_LEFT is 0, so it can be recognised only by comparing the whole type field.
    for (int i : {1, 2, 4, 5, 6}) EXPECT_EQ(t.controls[i].style & SS_TYPEMASK, static_cast<DWORD>(SS_LEFT)) << i;
    EXPECT_EQ(t.controls[3].style & BS_TYPEMASK, static_cast<DWORD>(BS_GROUPBOX));
}

TEST_F(ProgramResources, AboutBoxTemplate) {
    Template t;
    ASSERT_TRUE(parseTemplate(resource(RT_DIALOG, MAKEINTRESOURCEA(100)), &t));
    EXPECT_EQ(t.cx, 170);
    EXPECT_EQ(t.cy, 62);
    EXPECT_EQ(t.caption, L"关于 Tarvik");
    EXPECT_EQ(t.font, L"MS Shell Dlg");
    EXPECT_EQ(t.pointSize, 9);
    const DWORD required = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | kShellFont;
    EXPECT_EQ(t.style & required, required);
    ASSERT_EQ(t.controls.size(), 4u);
    // The ordinal 128 is the icon group that IconHasThreeSizesAtThreeDepths reads.
    expectControl(t.controls[0], {0x82, -1, L"", 128, 14, 14, 21, 20, 0}, 0);
    EXPECT_EQ(t.controls[0].style & SS_TYPEMASK, static_cast<DWORD>(SS_ICON));
    expectControl(t.controls[1], {0x82, -1, L"Tarvik，1.0 版", 0, 42, 14, 114, 8, 0}, 1);
    EXPECT_EQ(t.controls[2].classOrdinal, 0x82);
    EXPECT_EQ(t.controls[2].x, 42);
    EXPECT_EQ(t.controls[2].y, 26);
    EXPECT_EQ(t.controls[2].cx, 114);
    EXPECT_EQ(t.controls[2].cy, 8);
    // The text of this line is free, but it must not be empty; only its class, position and size
    // are fixed.
    EXPECT_FALSE(t.controls[2].text.empty());
    expectControl(t.controls[3], {0x80, IDOK, L"确定", 0, 113, 41, 50, 14, 0}, 3);
    EXPECT_EQ(t.controls[3].style & BS_TYPEMASK, static_cast<DWORD>(BS_DEFPUSHBUTTON));
}

TEST_F(ProgramResources, AboutMenuString) {
    wchar_t wide[64] = {0};
    ASSERT_GT(LoadStringW(module_, 101, wide, 64), 0);
    EXPECT_STREQ(wide, L"关于 Tarvik(&A)...");
    // The ANSI text the program appends to its menu: code page 936 bytes.
    char narrow[64] = {0};
    // LoadStringA converts the stored UTF-16 text to the ANSI code page of the process, so this
    // comparison depends on that code page as well as on the resource.
    ASSERT_GT(LoadStringA(module_, 101, narrow, sizeof narrow), 0);
    EXPECT_STREQ(narrow, "关于 Tarvik(&A)...");
}

TEST_F(ProgramResources, IconHasThreeSizesAtThreeDepths) {
    std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEA(128));
    ASSERT_GE(group.size(), 6u);
    const BYTE *g = reinterpret_cast<const BYTE *>(group.data());
    WORD count = g[4] | (g[5] << 8);
    // The directory is a 6-byte head followed by 14 bytes for each image; nine images make 6 + 126
    // = 132 bytes. With the size confirmed, the loop can index entries by count.
    ASSERT_EQ(group.size(), 6u + 14u * count);
    std::set<std::pair<int, int>> found;
    for (WORD i = 0; i < count; ++i) {
        const BYTE *e = g + 6 + 14 * i;
        // Width and height are stored in one byte each, where 0 stands for 256.
        int width = e[0] ? e[0] : 256;
        int height = e[1] ? e[1] : 256;
        int bits = e[6] | (e[7] << 8);
        WORD id = e[12] | (e[13] << 8);
        EXPECT_EQ(width, height);
        found.insert({width, bits});
        // The image itself says the same.
        std::string image = resource(RT_ICON, MAKEINTRESOURCEA(id));
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER)) << "icon image " << id;
        BITMAPINFOHEADER header;
        memcpy(&header, image.data(), sizeof header);
        EXPECT_EQ(header.biWidth, width);
        // The bitmap header counts the colour rows and the mask rows together, so a 32-pixel icon
        // has biHeight 64.
        EXPECT_EQ(header.biHeight, 2 * height) << "colour and mask";
        EXPECT_EQ(header.biBitCount, bits);
    }
    std::set<std::pair<int, int>> expected;
    for (int size : {16, 32, 48})
        for (int bits : {4, 8, 24}) expected.insert({size, bits});
    EXPECT_EQ(found, expected);
}

TEST_F(ProgramResources, EveryResourceIsChinesePrc) {
    std::map<std::string, std::set<WORD>> languages;
    // The enumeration functions take plain callbacks, so the address of the map travels through
    // the three levels as param. Returning TRUE keeps each enumeration going.
    struct Walk {
        static BOOL CALLBACK type(HMODULE m, LPSTR t, LONG_PTR param) {
            EnumResourceNamesA(m, t, &name, param);
            return TRUE;
        }
        static BOOL CALLBACK name(HMODULE m, LPCSTR t, LPSTR n, LONG_PTR param) {
            EnumResourceLanguagesA(m, t, n, &language, param);
            return TRUE;
        }
        static BOOL CALLBACK language(HMODULE, LPCSTR t, LPCSTR n, WORD lang, LONG_PTR param) {
            // A numeric id is passed in place of a string pointer and must not be dereferenced. It
            // becomes decimal text, so dialog 102 (type 5) is listed as "5/102".
            auto label = [](LPCSTR s) { return IS_INTRESOURCE(s) ? std::to_string(reinterpret_cast<UINT_PTR>(s)) : std::string(s); };
            (*reinterpret_cast<std::map<std::string, std::set<WORD>> *>(param))[label(t) + "/" + label(n)].insert(lang);
            return TRUE;
        }
    };
    EnumResourceTypesA(module_, &Walk::type, reinterpret_cast<LONG_PTR>(&languages));
    ASSERT_FALSE(languages.empty());
    // Comparing the whole set also fails a resource that exists in Chinese and in a second
    // language.
    for (const auto &entry : languages) EXPECT_EQ(entry.second, std::set<WORD>{kChinesePrc}) << entry.first;
    EXPECT_TRUE(languages.count("5/102") && languages.count("5/100") && languages.count("14/128") &&
                languages.count("16/1") && languages.count("24/1"))
        << "dialogs, icon group, version and manifest";
}

TEST_F(ProgramResources, VersionBlock) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoA(path_.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    // VerQueryValueA returns pointers into data, so the buffer has to live as long as fixed,
    // translation and the string values are used.
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void **>(&fixed), &len));
    // The project's version, major.minor.patch.0.
    const DWORD high = (QUILLON_VERSION_MAJOR << 16) | QUILLON_VERSION_MINOR, low = QUILLON_VERSION_PATCH << 16;
    // Each DWORD holds two parts of the version: 1.2.3 would give 0x00010002 here and 0x00030000
    // in the low half.
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    WORD *translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation), &len));
    ASSERT_GE(len, 4u);
    EXPECT_EQ(translation[0], 0x0804);
    EXPECT_EQ(translation[1], 936);
    for (const char *field : {"InternalName", "OriginalFilename"}) {
        char *value = nullptr;
        // The block name is the translation pair in hexadecimal: language 0804 and code page 936,
        // which is 03a8.
        std::string query = std::string("\\StringFileInfo\\080403a8\\") + field;
        ASSERT_TRUE(VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void **>(&value), &len)) << field;
        EXPECT_STREQ(value, "Tarvik.exe") << field;
    }
    for (const char *field : {"FileVersion", "ProductVersion"}) {
        char *value = nullptr;
        std::string query = std::string("\\StringFileInfo\\080403a8\\") + field;
        ASSERT_TRUE(VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void **>(&value), &len)) << field;
        EXPECT_STREQ(value, QUILLON_VERSION_STRING) << field;
    }
}

TEST_F(ProgramResources, ManifestAsksForTheInvokerAndNoCommonControls6) {
    std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEA(1));
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos) << manifest;
    // Without this dependency the program gets the classic common controls rather than the themed
    // version 6.
    EXPECT_EQ(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("dependentAssembly"), std::string::npos) << manifest;
}

TEST(ProgramImports, BindsBothProbesAtLoadTime) {
    pefile::Imports imports;
    ASSERT_TRUE(pefile::readImports(pefile::besideThisProgram("Tarvik.exe"), &imports));
    // DLL names are compared without regard to case, function names exactly. The first entry with
    // a matching DLL name decides the result.
    auto has = [&](const std::string &dll, const std::string &name) {
        for (const auto &entry : imports)
            if (_stricmp(entry.first.c_str(), dll.c_str()) == 0)
                return std::find(entry.second.begin(), entry.second.end(), name) != entry.second.end();
        return false;
    };
    EXPECT_TRUE(has("Quillon.dll", "apiCudaSupportHardwareDecode"));
    EXPECT_TRUE(has("Vorsel.dll", "Cuda_SupportEncode"));
    for (const auto &entry : imports) {
        if (_stricmp(entry.first.c_str(), "Vorsel.dll") == 0) {
            // Comparing the whole list, not just searching it, makes an additional import from the
            // same DLL fail the test.
            EXPECT_EQ(entry.second, std::vector<std::string>{"Cuda_SupportEncode"}) << "nothing else of Vorsel";
        }
        if (_stricmp(entry.first.c_str(), "Quillon.dll") == 0) {
            EXPECT_EQ(entry.second, std::vector<std::string>{"apiCudaSupportHardwareDecode"});
        }
    }
}

}  // namespace
