/*
 * Loads a whole 32-bit PE file into memory and lists what it imports or exports, without running
 * it. readImports and readExports each fill a local Image through load, pick a data directory and
 * follow its relative virtual addresses with at. Both append to the caller's list without clearing
 * it, so a false return can leave entries that were already added.
 */
#include "pe_file.h"

#include <windows.h>

#include <fstream>
#include <iterator>

namespace pefile {

// The program's path is cut at its last slash of either kind: "C:\t\a.exe" with the name "b.dll"
// gives "C:\t\b.dll". A path without a slash gives ".\b.dll".
std::string besideThisProgram(const std::string &name) {
    char path[MAX_PATH + 1] = {0};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    size_t slash = dir.find_last_of("\\/");
    return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "\\" + name;
}

namespace {

// nt and sections point into bytes, so bytes must stay unchanged after load, and at and directory
// need a load that returned true.
struct Image {
    std::string bytes;
    const IMAGE_NT_HEADERS32 *nt = nullptr;
    const IMAGE_SECTION_HEADER *sections = nullptr;

    bool load(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) return false;
        const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(bytes.data());
        if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 ||
            static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > bytes.size())
            return false;
        nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(bytes.data() + dos->e_lfanew);
        // A 64-bit file is refused here, because its optional header is laid out differently from
        // the 32-bit one.
        if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return false;
        sections = IMAGE_FIRST_SECTION(nt);
        return true;
    }
    // The file bytes at a relative virtual address; null outside every section.
    const char *at(DWORD rva) const {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER &s = sections[i];
            DWORD size = s.SizeOfRawData > s.Misc.VirtualSize ? s.SizeOfRawData : s.Misc.VirtualSize;
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + size) {
                // In a section with VirtualAddress 0x1000 and PointerToRawData 0x400, rva 0x1010
                // becomes file offset 0x410.
                size_t offset = rva - s.VirtualAddress + s.PointerToRawData;
                return offset < bytes.size() ? bytes.data() + offset : nullptr;
            }
        }
        return nullptr;
    }
    const IMAGE_DATA_DIRECTORY &directory(int index) const { return nt->OptionalHeader.DataDirectory[index]; }
};

}  // namespace

bool readImports(const std::string &path, Imports *imports) {
    Image image;
    if (!image.load(path)) return false;
    const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    const IMAGE_IMPORT_DESCRIPTOR *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(image.at(dir.VirtualAddress));
    if (!d) return false;
    // A descriptor whose Name is zero ends the table.
    for (; d->Name; ++d) {
        const char *dll = image.at(d->Name);
        if (!dll) return false;
        std::vector<std::string> names;
        // OriginalFirstThunk is preferred because in a bound file FirstThunk holds function
        // addresses instead of references to names.
        DWORD thunkRva = d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk;
        const DWORD *thunk = reinterpret_cast<const DWORD *>(image.at(thunkRva));
        for (; thunk && *thunk; ++thunk) {
            if (*thunk & IMAGE_ORDINAL_FLAG32) {
                // An import by ordinal has no name to read, so 0x80000005 is listed as "#5".
                names.push_back("#" + std::to_string(*thunk & 0xFFFF));
            } else {
                const char *byName = image.at(*thunk);
                if (!byName) return false;
                names.push_back(byName + 2);  // after the hint
            }
        }
        imports->push_back({dll, names});
    }
    return true;
}

// Functions exported by ordinal alone do not appear, since NumberOfNames counts just the named
// ones.
bool readExports(const std::string &path, std::vector<std::string> *names) {
    Image image;
    if (!image.load(path)) return false;
    const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    const IMAGE_EXPORT_DIRECTORY *e = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image.at(dir.VirtualAddress));
    if (!e) return false;
    const DWORD *nameRvas = reinterpret_cast<const DWORD *>(image.at(e->AddressOfNames));
    for (DWORD i = 0; nameRvas && i < e->NumberOfNames; ++i) {
        const char *name = image.at(nameRvas[i]);
        if (!name) return false;
        names->push_back(name);
    }
    return true;
}

}  // namespace pefile
