// Halting invariant checks, on in every build. An invariant that does not hold means the state in memory can no
// longer be trusted, so the process stops at once with a message naming the invariant: it never goes on to write
// what it believes, and recovery starts from what is durable.
// Used at the points where an invariant must hold: the WAL writer's group, the settle, the decoders after their checks.
#pragma once

// Logs FATAL "invariant_failed" naming the invariant and where it is checked, flushes the log, then aborts.
[[noreturn]] void ledger_assert_fail(const char* invariant, const char* file, int line);

#define LEDGER_ASSERT(condition)                                                   \
  do {                                                                             \
    if (__builtin_expect(!(condition), 0)) ledger_assert_fail(#condition, __FILE__, __LINE__); \
  } while (0)
