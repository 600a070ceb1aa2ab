/// @file
/// @brief Small platform functions.
#ifndef TAVRIN_COMMON_SYS_H
#define TAVRIN_COMMON_SYS_H

#include "tavrin/common/export.h"

/// Writes the bytes to standard error in pieces of at most 80 bytes; nothing
/// for a length of 0 or less. Stops at the first failed write. Any thread.
TAVRIN_C_API void WriteToStderr(const char* buffer, int length);

#ifdef __cplusplus
#include <cstdint>
namespace Tavrin {
/// The larger of the page size and the allocation granularity, cached.
/// In this namespace rather than with C linkage: a C-linkage getpagesize or
/// __sbrk would replace the C library's for the whole process.
TAVRIN_API int getpagesize();
/// Always null: there is no program break to move.
TAVRIN_API void* __sbrk(std::intptr_t increment);
} // namespace Tavrin
#endif

#endif
