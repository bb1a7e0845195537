// Registry layouts of display adapters, written with the real registry
// functions, for the scan and dialog tests.
#ifndef TARVIK_TESTS_REGISTRY_LAYOUT_H
#define TARVIK_TESTS_REGISTRY_LAYOUT_H

#include <windows.h>

#include <stdint.h>
#include <string>
#include <vector>

namespace layout {

const char kServices[] = "SYSTEM\\CurrentControlSet\\services\\";
const char kEnum[] = "SYSTEM\\CurrentControlSet\\Enum\\";
const char kVideo[] = "SYSTEM\\CurrentControlSet\\Control\\Video\\";

// One value (or, with an empty type, just the key) below HKEY_LOCAL_MACHINE.
struct Write {
    std::string key;
    std::string name;
    DWORD type;
    std::string data;
    bool keyOnly;
};

class Layout {
public:
    // Values of any key.
    Layout &text(const std::string &key, const std::string &name, const std::string &text);
    Layout &raw(const std::string &key, const std::string &name, DWORD type, const std::string &bytes);
    Layout &dword(const std::string &key, const std::string &name, uint32_t value);
    Layout &qword(const std::string &key, const std::string &name, uint64_t value);
    Layout &key(const std::string &key);

    // The usual places.
    Layout &service(const std::string &service, const std::string &group);
    Layout &count(const std::string &service, uint32_t count);
    Layout &entry(const std::string &service, int j, const std::string &instance);
    Layout &device(const std::string &instance, const std::string &videoId);
    // The adapter's video key "0000"; empty texts are left out.
    Layout &adapter(const std::string &videoId, const std::string &desc, const std::string &version);
    Layout &video(const std::string &videoId, const std::string &name, uint32_t value);
    Layout &videoQword(const std::string &videoId, const std::string &name, uint64_t value);
    Layout &videoText(const std::string &videoId, const std::string &name, const std::string &text);

    // A whole card: service entry j -> instance -> video key with its name,
    // version and memory (qwMemorySize when qwMemory is not 0, MemorySize
    // when memory is not 0).
    Layout &card(const std::string &service, int j, const std::string &instance, const std::string &videoId,
                 const std::string &desc, const std::string &version, uint64_t qwMemory, uint32_t memory);

    // Writes everything below root (HKEY_LOCAL_MACHINE, or what it has been
    // redirected to). False, with the failing key in *failed, on an error.
    // With REG_OPTION_VOLATILE in options the keys live only as long as the
    // registry server: Wine keeps "Control\Video" volatile, and below a
    // volatile key only volatile keys can be made.
    bool apply(HKEY root, std::string *failed = nullptr, DWORD options = 0) const;
    // Deletes every key tree that the layout made (services, instances and
    // video keys by their own names).
    void remove(HKEY root) const;

private:
    void own(const std::string &key);
    std::vector<Write> writes_;
    std::vector<std::string> owned_;
};

// Redirects HKEY_LOCAL_MACHINE of this process to an empty scratch key
// below HKEY_CURRENT_USER for its lifetime: the scan then sees only the
// layout that a test writes.
class ScratchMachineKey {
public:
    explicit ScratchMachineKey(const std::string &name);
    ~ScratchMachineKey();
    ScratchMachineKey(const ScratchMachineKey &) = delete;
    ScratchMachineKey &operator=(const ScratchMachineKey &) = delete;
    bool ok() const { return ok_; }

private:
    std::string path_;
    HKEY key_ = nullptr;
    bool ok_ = false;
};

}  // namespace layout

#endif
