// The C library's heap: giving its freed memory back and reading how much it holds free, with the library's own
// allocator state set up once, on one thread, before either.
// Callers: the servers after bursts of closed connections (trim) and the memory budget's sampler (free bytes).
#pragma once

#include <stdint.h>

// Gives the C library's freed heap memory back to the system (glibc's malloc_trim); nothing elsewhere.
void ledger_heap_trim(void);
// The bytes the C library's heap holds free (glibc's mallinfo2); 0 elsewhere.
uint64_t ledger_heap_free_bytes(void);
