// The one status code table of the system and the small time and waiting primitives every thread uses.
// Codes are carried on the wire and stored in durable records: their numbers never change.
// Entry points: ledger_status_str() and the three classifiers; ledger_mono_ns() for every interval.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

typedef uint32_t LedgerStatus;

enum : uint32_t {
  OK = 0,
  OK_DUPLICATE = 1,
  ERR_LIMIT = 2,
  ERR_TIER = 3,
  ERR_CAPACITY = 4,
  ERR_CURRENCY_MISMATCH = 5,
  ERR_CONTROL_FORBIDDEN = 6,
  ERR_CONTROL_NOT_REG = 7,
  ERR_INVALID_TXN_ID = 8,
  ERR_NOT_FOUND = 9,
  ERR_WRONG_PHASE = 10,
  ERR_ACCOUNT_CLOSED = 11,
  ERR_QUORUM_TIMEOUT = 12,
  ERR_WAL_TIMEOUT = 13,
  ERR_PARTITION_FULL = 14,
  ERR_UNKNOWN_LEDGER = 15,
  ERR_INVARIANT_VIOLATED = 16,
  ERR_CORRUPTION = 17,
  ERR_DISK_WRITE = 18,
  ERR_CONFIG = 19,
  ERR_INSUFFICIENT_CTRL_BAL = 20,
  ERR_QUERY_UNAVAILABLE = 21,
  ERR_CONTROL_DUPLICATE = 22,
  ERR_UNKNOWN_CURRENCY = 23,
  ERR_SOURCE_UNKNOWN = 24,
  ERR_SOURCE_INACTIVE = 25,
  ERR_DEBIT_ACCOUNT_INACTIVE = 26,
  ERR_CREDIT_ACCOUNT_INACTIVE = 27,
  ERR_DR_POSITION_INACTIVE = 28,
  ERR_CR_POSITION_INACTIVE = 29,
  ERR_DR_SETTLEMENT_INACTIVE = 30,
  ERR_CR_SETTLEMENT_INACTIVE = 31,
  ERR_DEBIT_NOT_ALLOWED = 32,
  ERR_CREDIT_NOT_ALLOWED = 33,
  ERR_CURRENCY_INACTIVE = 34,
  ERR_PERMISSION = 35,
  ERR_WIRE_PARSE = 36,
  ERR_WRONG_MODE = 37,
  ERR_DEADLINE_EXCEEDED = 38,
  ERR_RESERVE_EXPIRED = 39,
  ERR_EXPORT_RANGE_RECLAIMED = 40,
  ERR_UPSTREAM_REJECTED = 41,
  ERR_AMOUNT_EXCEEDS_MAX = 42,
  ERR_HISTORY_PURGED = 43,
  ERR_ACCOUNT_CONFLICT = 44,
  RESERVED_45 = 45,
  RESERVED_46 = 46,
  ERR_EXPORT_GROUP_CONFLICT = 47,
  ERR_RECONFIG_NO_QUORUM = 48,
};

// Number of named codes; every code at or above it prints as "ERR_UNKNOWN" and is permanent.
constexpr uint32_t LEDGER_STATUS_COUNT = 49;
// Bit n set = code n is retryable: {4, 10, 12, 13, 14, 18, 21, 38, 48}.
constexpr uint64_t LEDGER_STATUS_RETRYABLE_MASK = 0x1004000247410ULL;

const char* ledger_status_str(uint32_t code);
bool ledger_status_is_ok(uint32_t code);
bool ledger_status_is_retryable(uint32_t code);
bool ledger_status_is_permanent(uint32_t code);

// Monotonic nanoseconds: for intervals, timeouts and latencies, never for timestamps that leave the process.
uint64_t ledger_mono_ns(void);
// Absolute CLOCK_REALTIME deadline `ns` from now, for timed condition waits; nothing when out is null.
void ledger_make_realtime_deadline(uint64_t ns, struct timespec* out);
// Smallest power of two >= n; 1 for 0 and 1; capped at 2^31.
uint32_t ledger_next_pow2_u32(uint32_t n);
// Condition waits that release the mutex if the waiting thread is cancelled inside the wait.
int ledger_cond_wait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex);
int ledger_cond_timedwait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);
