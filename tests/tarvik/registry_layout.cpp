/*
 * Collects registry keys and values in memory, then writes them under a root key and later deletes
 * them again. The builder methods queue entries in writes_ and return the Layout so that calls can
 * be chained; nothing reaches the registry until apply. The methods that describe services,
 * devices and adapters also note their top key in owned_, which is the list remove works from.
 * ScratchMachineKey can stand in for HKEY_LOCAL_MACHINE meanwhile, by redirecting it to a key
 * under HKEY_CURRENT_USER.
 */
#include "registry_layout.h"

#include <algorithm>

namespace layout {

Layout &Layout::text(const std::string &key, const std::string &name, const std::string &text) {
    // The extra byte is the terminating null, which REG_SZ data includes: "ab" is stored as 3
    // bytes.
    return raw(key, name, REG_SZ, std::string(text.data(), text.size() + 1));
}

// Writes are kept in call order, so a later write to the same key and name wins. The key is not
// noted as owned, so remove leaves it unless it lies under an owned one.
Layout &Layout::raw(const std::string &key, const std::string &name, DWORD type, const std::string &bytes) {
    writes_.push_back({key, name, type, bytes, false});
    return *this;
}

Layout &Layout::dword(const std::string &key, const std::string &name, uint32_t value) {
    return raw(key, name, REG_DWORD, std::string(reinterpret_cast<const char *>(&value), sizeof value));
}

Layout &Layout::qword(const std::string &key, const std::string &name, uint64_t value) {
    return raw(key, name, REG_QWORD, std::string(reinterpret_cast<const char *>(&value), sizeof value));
}

Layout &Layout::key(const std::string &key) {
    writes_.push_back({key, "", REG_NONE, "", true});
    return *this;
}

void Layout::own(const std::string &key) {
    if (std::find(owned_.begin(), owned_.end(), key) == owned_.end()) owned_.push_back(key);
}

Layout &Layout::service(const std::string &service, const std::string &group) {
    own(kServices + service);
    return text(kServices + service, "Group", group);
}

// The count is written as given and not derived from the entry calls, so the two can differ.
Layout &Layout::count(const std::string &service, uint32_t count) {
    own(kServices + service);
    return dword(kServices + service + "\\Enum", "Count", count);
}

Layout &Layout::entry(const std::string &service, int j, const std::string &instance) {
    own(kServices + service);
    return text(kServices + service + "\\Enum", std::to_string(j), instance);
}

Layout &Layout::device(const std::string &instance, const std::string &videoId) {
    own(kEnum + instance);
    return text(kEnum + instance + "\\Device Parameters", "VideoID", videoId);
}

// An empty desc or version leaves that value out, but the "0000" key is still created.
Layout &Layout::adapter(const std::string &videoId, const std::string &desc, const std::string &version) {
    own(kVideo + videoId);
    std::string k = kVideo + videoId + "\\0000";
    key(k);
    if (!desc.empty()) text(k, "DriverDesc", desc);
    if (!version.empty()) text(k, "DriverVersion", version);
    return *this;
}

Layout &Layout::video(const std::string &videoId, const std::string &name, uint32_t value) {
    own(kVideo + videoId);
    return dword(kVideo + videoId + "\\0000", name, value);
}

Layout &Layout::videoQword(const std::string &videoId, const std::string &name, uint64_t value) {
    own(kVideo + videoId);
    return qword(kVideo + videoId + "\\0000", name, value);
}

Layout &Layout::videoText(const std::string &videoId, const std::string &name, const std::string &value) {
    own(kVideo + videoId);
    return text(kVideo + videoId + "\\0000", name, value);
}

// Writes one card's chain: the service's entry j names the instance, whose VideoID leads to the
// adapter key. A memory size of zero leaves its value out. The service's Group and Count are not
// set here; service and count do that.
Layout &Layout::card(const std::string &service, int j, const std::string &instance, const std::string &videoId,
                     const std::string &desc, const std::string &version, uint64_t qwMemory, uint32_t memory) {
    entry(service, j, instance);
    device(instance, videoId);
    adapter(videoId, desc, version);
    if (qwMemory) videoQword(videoId, "HardwareInformation.qwMemorySize", qwMemory);
    if (memory) video(videoId, "HardwareInformation.MemorySize", memory);
    return *this;
}

// Keys are made with the wide functions: the ANSI ones convert a path in a
// buffer of 260 characters, and some layouts hold longer paths than that.
static std::wstring wide(const std::string &text) {
    // The length -1 makes n include the terminating null, so "abc" gives 4, and the resize below
    // trims the result to 3. A failed conversion gives an empty string.
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &w[0], n);
    w.resize(wcslen(w.c_str()));
    return w;
}

// Stops at the first failure and leaves the earlier writes in place. failed, if given, receives
// the key, or "key : name" when setting the value failed.
bool Layout::apply(HKEY root, std::string *failed, DWORD options) const {
    for (const Write &w : writes_) {
        HKEY k;
        if (RegCreateKeyExW(root, wide(w.key).c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
            ERROR_SUCCESS) {
            if (failed) *failed = w.key;
            return false;
        }
        LONG r = ERROR_SUCCESS;
        if (!w.keyOnly)
            r = RegSetValueExA(k, w.name.c_str(), 0, w.type, reinterpret_cast<const BYTE *>(w.data.data()),
                               static_cast<DWORD>(w.data.size()));
        RegCloseKey(k);
        if (r != ERROR_SUCCESS) {
            if (failed) *failed = w.key + " : " + w.name;
            return false;
        }
    }
    return true;
}

void Layout::remove(HKEY root) const {
    for (const std::string &k : owned_) {
        // The tree goes first because RegDeleteKeyW cannot delete a key that still has subkeys.
        RegDeleteTreeW(root, wide(k).c_str());
        RegDeleteKeyW(root, wide(k).c_str());
    }
}

ScratchMachineKey::ScratchMachineKey(const std::string &name) : path_("Software\\TarvikTests\\" + name) {
    // Clears what an earlier run may have left, so the scratch key starts empty.
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr) !=
        ERROR_SUCCESS)
        return;
    // From here on this process's calls on HKEY_LOCAL_MACHINE land in the scratch key; other
    // processes are unaffected.
    ok_ = RegOverridePredefKey(HKEY_LOCAL_MACHINE, key_) == ERROR_SUCCESS;
}

ScratchMachineKey::~ScratchMachineKey() {
    // A null key restores the real HKEY_LOCAL_MACHINE, before the scratch key behind it is closed
    // and deleted.
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (key_) RegCloseKey(key_);
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, path_.c_str());
}

}  // namespace layout
