// The argument bytes of a __stdcall entry point on 32-bit Windows, worked out
// from its type, so that a row's signature and its bytes32 (the decoration
// of the exported symbol) cannot disagree. Elsewhere the check is empty: the
// sizes of that ABI are not the build's.
#ifndef QUILLON_API_ARGBYTES_H
#define QUILLON_API_ARGBYTES_H

#if defined(_WIN32) && !defined(_WIN64)
namespace driverapi {
template <class F>
struct ArgBytes;
// Every argument takes whole 4-byte stack slots.
template <class R, class... A>
struct ArgBytes<R(__stdcall *)(A...)> {
    static constexpr unsigned value = (0u + ... + ((sizeof(A) + 3u) & ~3u));
};
}  // namespace driverapi
#define QAPI_CHECK_ARG_BYTES(pfn, bytes32) \
    static_assert(::driverapi::ArgBytes<pfn>::value == (bytes32), #pfn " does not take " #bytes32 " bytes of arguments")
#else
#define QAPI_CHECK_ARG_BYTES(pfn, bytes32) static_assert(true, "")
#endif

#endif
