/// @file
/// @brief Thread-local storage slots.
#ifndef TAVRIN_COMMON_TSD_H
#define TAVRIN_COMMON_TSD_H

#include "tavrin/common/export.h"

/// Allocates a slot into *key; 0, or -1 when none is left (*key is then
/// 0xFFFFFFFF). A destructor, when given, is called with a thread's non-null
/// value when that thread ends (and for the thread that ends the process);
/// the most recent registration wins.
TAVRIN_C_API int tsd_key_create(unsigned int* key, void (*destructor)(void*));
/// Stores the calling thread's value for `key` (not owned). 0 on success, 1
/// on failure.
TAVRIN_C_API int tsd_setspecific(unsigned int key, void* value);
/// The calling thread's value, null when never set; errno is left as it was.
TAVRIN_C_API void* tsd_getspecific(unsigned int key);
/// Frees the slot (values and their destructor are not run); 0 on success,
/// 1 on failure.
TAVRIN_C_API int tsd_key_delete(unsigned int key);

#endif
