// A client's binding of the driver by name, as Quillon's loader binds it, for
// the tests and the benchmarks: a typed pointer for every CUDA_FN row and
// every CUVID_FN row but the maps (a client picks their width itself), each
// bound by the name the loader ends up with at API 4000.
#ifndef QUILLON_API_BINDING_H
#define QUILLON_API_BINDING_H

#include <type_traits>

#include "../cuvidtypes.h"
#include "entries.h"

namespace driverapi {

struct DriverEntries {
#define CUDA_EP(...)
#define CUDA_FN(n, ...) PFN_##n n;
#include "cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
#define CUVID_EP(...)
#define CUVID_FN(n, l, ...) QAPI_CUVID_UNMAPPED_##l(PFN_##n n;)
#include "cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
};

// Fills *e from the opened libraries (null: everything of it stays null).
// find(module, name) is the client's dlsym or GetProcAddress; missing(name)
// hears of every name that was not found.
template <class Find, class Missing>
void bindDriverEntries(DriverEntries *e, void *cuda, void *cuvid, Find find, Missing missing) {
    auto bind = [&](auto *field, void *module, const char *name) {
        void *address = module ? find(module, name) : nullptr;
        *field = reinterpret_cast<typename std::remove_pointer<decltype(field)>::type>(address);
        if (!address) missing(name);
    };
#define CUDA_EP(...)
#define CUDA_FN(n, ...) bind(&e->n, cuda, cudaBoundName(#n));
#include "cuda_entries.inc"
#undef CUDA_EP
#undef CUDA_FN
#define CUVID_EP(...)
#define CUVID_FN(n, l, ...) QAPI_CUVID_UNMAPPED_##l(bind(&e->n, cuvid, QAPI_CUVID_NAME_##l(n));)
#include "cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
}

}  // namespace driverapi

#endif
