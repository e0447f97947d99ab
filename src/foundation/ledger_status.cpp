// Status names and classes, and the time and waiting primitives.
// Classification is by table and mask so that a code's class can never drift from its name.
#include "foundation/ledger_status.h"

namespace {

// Maps status codes to names and classes, and supplies the clock, deadline, rounding and
// condition-wait helpers. The name table is indexed by the code itself, so entry n must name code
// n; reserved numbers keep their entries so that later names do not shift. The retryable and
// permanent classes both derive from one mask.
const char* const STATUS_NAMES[LEDGER_STATUS_COUNT] = {
    "OK",
    "OK_DUPLICATE",
    "ERR_LIMIT",
    "ERR_TIER",
    "ERR_CAPACITY",
    "ERR_CURRENCY_MISMATCH",
    "ERR_CONTROL_FORBIDDEN",
    "ERR_CONTROL_NOT_REG",
    "ERR_INVALID_TXN_ID",
    "ERR_NOT_FOUND",
    "ERR_WRONG_PHASE",
    "ERR_ACCOUNT_CLOSED",
    "ERR_QUORUM_TIMEOUT",
    "ERR_WAL_TIMEOUT",
    "ERR_PARTITION_FULL",
    "ERR_UNKNOWN_LEDGER",
    "ERR_INVARIANT_VIOLATED",
    "ERR_CORRUPTION",
    "ERR_DISK_WRITE",
    "ERR_CONFIG",
    "ERR_INSUFFICIENT_CTRL_BAL",
    "ERR_QUERY_UNAVAILABLE",
    "ERR_CONTROL_DUPLICATE",
    "ERR_UNKNOWN_CURRENCY",
    "ERR_SOURCE_UNKNOWN",
    "ERR_SOURCE_INACTIVE",
    "ERR_DEBIT_ACCOUNT_INACTIVE",
    "ERR_CREDIT_ACCOUNT_INACTIVE",
    "ERR_DR_POSITION_INACTIVE",
    "ERR_CR_POSITION_INACTIVE",
    "ERR_DR_SETTLEMENT_INACTIVE",
    "ERR_CR_SETTLEMENT_INACTIVE",
    "ERR_DEBIT_NOT_ALLOWED",
    "ERR_CREDIT_NOT_ALLOWED",
    "ERR_CURRENCY_INACTIVE",
    "ERR_PERMISSION",
    "ERR_WIRE_PARSE",
    "ERR_WRONG_MODE",
    "ERR_DEADLINE_EXCEEDED",
    "ERR_RESERVE_EXPIRED",
    "ERR_EXPORT_RANGE_RECLAIMED",
    "ERR_UPSTREAM_REJECTED",
    "ERR_AMOUNT_EXCEEDS_MAX",
    "ERR_HISTORY_PURGED",
    "ERR_ACCOUNT_CONFLICT",
    "RESERVED_45",
    "RESERVED_46",
    "ERR_EXPORT_GROUP_CONFLICT",
    "ERR_RECONFIG_NO_QUORUM",
};

void unlock_mutex_on_cancel(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

}  // namespace

const char* ledger_status_str(uint32_t code) {
  return code < LEDGER_STATUS_COUNT ? STATUS_NAMES[code] : "ERR_UNKNOWN";
}

bool ledger_status_is_ok(uint32_t code) { return code < 2; }

bool ledger_status_is_retryable(uint32_t code) {
  // The range check must come first: shifting a 64-bit mask by 64 or more is undefined. For code
  // 4, the mask's low digits 0x410 shift to 0x41, whose lowest bit is set.
  return code < LEDGER_STATUS_COUNT && ((LEDGER_STATUS_RETRYABLE_MASK >> code) & 1u) != 0;
}

bool ledger_status_is_permanent(uint32_t code) {
  // Successes leave first, since "not retryable" would otherwise class them as permanent.
  if (code < 2) return false;
  if (code >= LEDGER_STATUS_COUNT) return true;
  return !ledger_status_is_retryable(code);
}

uint64_t ledger_mono_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

void ledger_make_realtime_deadline(uint64_t ns, struct timespec* out) {
  if (out == nullptr) return;
  clock_gettime(CLOCK_REALTIME, out);
  out->tv_sec += static_cast<time_t>(ns / 1000000000ULL);
  out->tv_nsec += static_cast<long>(ns % 1000000000ULL);
  // One carry is enough, as both parts are below a second: 0.7 s + 0.5 s becomes 1 s and 200000000
  // ns. Timed waits reject a larger tv_nsec with EINVAL.
  if (out->tv_nsec > 999999999L) {
    out->tv_sec += 1;
    out->tv_nsec -= 1000000000L;
  }
}

uint32_t ledger_next_pow2_u32(uint32_t n) {
  if (n <= 1) return 1;
  // Above 2^31 the final + 1 would wrap to 0.
  if (n > (1u << 31)) return 1u << 31;
  // Subtracting 1 keeps exact powers unchanged: 8 gives 7, then 8; 9 gives 8, filled to 15, then
  // 16.
  uint32_t v = n - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

int ledger_cond_wait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  int rc;
  // A cancelled wait reacquires the mutex before cleanup handlers run, so without this handler the
  // thread would exit holding it.
  pthread_cleanup_push(unlock_mutex_on_cancel, mutex);
  rc = pthread_cond_wait(cond, mutex);
  pthread_cleanup_pop(0);
  return rc;
}

int ledger_cond_timedwait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  int rc;
  pthread_cleanup_push(unlock_mutex_on_cancel, mutex);
  rc = pthread_cond_timedwait(cond, mutex, deadline);
  // Popping with 0 drops the handler without running it, so the caller still holds the mutex, even
  // after ETIMEDOUT.
  pthread_cleanup_pop(0);
  return rc;
}
