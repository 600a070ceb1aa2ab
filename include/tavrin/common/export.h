/// @file
/// @brief Symbol export for libtavrin.so. The library is built with hidden
/// visibility; only what is marked TAVRIN_API is part of the dynamic interface.
#ifndef TAVRIN_COMMON_EXPORT_H
#define TAVRIN_COMMON_EXPORT_H

/// Marks a class or function as part of the library's dynamic interface.
#define TAVRIN_API __attribute__((visibility("default")))

/// Marks a member of an exported class that only the library itself calls:
/// it stays out of the dynamic interface, so calls to it inside the library
/// are direct (and may be inlined).
#define TAVRIN_LOCAL __attribute__((visibility("hidden")))

/// @def TAVRIN_C_API
/// Classes and functions marked TAVRIN_C_API have C linkage and are looked up
/// by name (dlsym), so their names must not be mangled.
#ifdef __cplusplus
#define TAVRIN_C_API extern "C" TAVRIN_API
#else
#define TAVRIN_C_API TAVRIN_API
#endif

#endif
