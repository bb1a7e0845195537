#include "drv.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace drvtest {

void *openLibrary(const char *name) {
#if defined(_WIN32)
    return reinterpret_cast<void *>(LoadLibraryA(name));
#else
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
#endif
}

void *symbol(void *module, const char *name) {
    if (!module) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

namespace {

std::string g_missing;

void noteMissing(const char *name) { g_missing += std::string(g_missing.empty() ? "" : " ") + name; }

template <class F>
void bind(void *module, F *slot, const char *name) {
    *slot = reinterpret_cast<F>(symbol(module, name));
    if (!*slot) noteMissing(name);
}

Driver load() {
    Driver d;
    std::memset(&d, 0, sizeof d);
    void *cuda = openLibrary(kCudaName);
    void *cuvid = openLibrary(kCuvidName);
    driverapi::bindDriverEntries(&d, cuda, cuvid, symbol, noteMissing);
    bind(cuvid, &d.cuvidMapVideoFrame, "cuvidMapVideoFrame");
    bind(cuvid, &d.cuvidUnmapVideoFrame, "cuvidUnmapVideoFrame");
    bind(cuvid, &d.cuvidMapVideoFrame64, "cuvidMapVideoFrame64");
    bind(cuvid, &d.cuvidUnmapVideoFrame64, "cuvidUnmapVideoFrame64");
    if (!softgpu_bind(&d.sg)) g_missing += " softgpu_*";
    if (d.cuInit) d.cuInit(0);
    return d;
}

}  // namespace

const Driver &driver() {
    static const Driver d = load();
    return d;
}

bool ok() {
    (void)driver();
    return g_missing.empty();
}

std::string missing() {
    (void)driver();
    return g_missing;
}

ScopedContext::ScopedContext() { driver().cuCtxCreate(&ctx, 0, 0); }

ScopedContext::~ScopedContext() {
    if (ctx) driver().cuCtxDestroy(ctx);
}

SoftgpuAccounts accounts() {
    SoftgpuAccounts a;
    std::memset(&a, 0, sizeof a);
    driver().sg.accounts(&a, sizeof a);
    return a;
}

}  // namespace drvtest
