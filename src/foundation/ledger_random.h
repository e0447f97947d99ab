// Random bytes for identifiers that must not repeat or be guessed cheaply (trace and span ids, correlation ids),
// taken from the kernel's random source a pool at a time: one system call serves many requests of a thread.
// Not for keys or nonces: those read the kernel source directly (ledger_crypto.h).
// Invariant: a byte handed out is never handed out again; the pool is per thread, so no call takes a lock.
// Callers: the span tracer, the server's correlation ids.
#pragma once

#include <stddef.h>

// Pool bytes per refill.
constexpr size_t LEDGER_RANDOM_POOL_BYTES = 1024;

// Fills out with n random bytes: 0, or -1 when the kernel source gave no more (out may then be partly written).
int ledger_random_fill(void* out, size_t n);
