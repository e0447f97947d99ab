// Hybrid logical clock: timestamp arithmetic, the clock's lock-free issuer, peer skew watching, and the
// transaction id rule. Invariant: ledger_hlc_now only ever moves the clock's last timestamp forward (a
// wall clock that steps back advances the logical counter instead). Called by the engine's clock entries.
#include "foundation/ledger_hlc.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "foundation/ledger_clock.h"
#include "foundation/ledger_log.h"

namespace {

constexpr uint64_t NS_PER_MS = 1000000ULL;
// Rounding up to whole milliseconds adds 999,999 first; this is the largest duration for which
// that sum still fits in 64 bits.
constexpr uint64_t MAX_DURATION_NS = ~0ULL - (NS_PER_MS - 1);  // 2^64 - 1,000,000
// HLC_MAX_MS shifted into place with logical 0. A timestamp below it has a later millisecond to
// move to; one at or above it does not.
constexpr HlcTimestamp LAST_MS_FIRST_TS = 0xFFFFFFFFFFFF0000ULL;

// Test seam: the wall-clock override sits here; null (the default) reads the real-time clock.
std::atomic<LedgerHlcWallMsFn> g_test_wall_ms{nullptr};

// The millisecond part has 48 bits, so a larger value is clamped here; without this, the shift by
// 16 would drop its top bits and yield a small timestamp.
uint64_t saturate_ms(uint64_t ms) { return ms > HLC_MAX_MS ? HLC_MAX_MS : ms; }

uint64_t real_time_ms(void) {
  LedgerHlcWallMsFn override_fn = g_test_wall_ms.load(std::memory_order_acquire);
  if (override_fn != nullptr) return override_fn();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000ULL + uint64_t(now.tv_nsec) / NS_PER_MS;
}

// The virtual clock of the calling thread wins, so simulated clusters see their own time.
uint64_t hlc_now_ms(void) {
  uint64_t virtual_ms = 0;
  if (ledger_clock_virtual_wall_now(&virtual_ms)) return saturate_ms(virtual_ms);
  return saturate_ms(real_time_ms());
}

// Picks the successor of last. With last at ms 5, logical 3: a wall clock of 7 gives ms 7, logical
// 0, while a wall clock of 5 or 4 gives ms 5, logical 4. now_ms must already be saturated, or the
// shift loses bits.
HlcTimestamp next_timestamp(HlcTimestamp last, uint64_t now_ms) {
  if ((last >> 16) < now_ms) return now_ms << 16;
  if ((last & HLC_LOGICAL_MAX) != HLC_LOGICAL_MAX) return last + 1;
  // The counter is full, so it borrows the next millisecond ahead of the wall clock: ms 5, logical
  // 0xFFFF becomes ms 6, logical 0. A plain last + 1 would give the same bits, but only below the
  // last millisecond.
  if (last < LAST_MS_FIRST_TS) return ((last >> 16) + 1) << 16;
  return HLC_SATURATED;
}

}  // namespace

HlcTimestamp ledger_hlc_encode(uint64_t ms, uint32_t logical) {
  // The logical part is masked, not clamped: 0x10001 becomes 1 and cannot carry into the
  // milliseconds.
  return (saturate_ms(ms) << 16) | (logical & HLC_LOGICAL_MAX);
}

void ledger_hlc_decode(HlcTimestamp ts, uint64_t* ms_out, uint32_t* logical_out) {
  if (ms_out != nullptr) *ms_out = ts >> 16;
  if (logical_out != nullptr) *logical_out = uint32_t(ts & HLC_LOGICAL_MAX);
}

uint64_t ledger_hlc_physical_ms(HlcTimestamp ts) { return ts >> 16; }

uint32_t ledger_hlc_logical(HlcTimestamp ts) { return uint32_t(ts & HLC_LOGICAL_MAX); }

int ledger_hlc_add_duration_ns(HlcTimestamp ts, uint64_t duration_ns, HlcTimestamp* out) {
  if (out == nullptr || duration_ns == 0 || duration_ns > MAX_DURATION_NS) return -1;
  // Rounds up, so a short duration still moves the timestamp: 1 ns becomes 1 ms, and 1,000,001 ns
  // becomes 2 ms.
  uint64_t duration_ms = (duration_ns + (NS_PER_MS - 1)) / NS_PER_MS;
  uint64_t ms = ts >> 16;
  // Compared by subtraction so that the check itself cannot overflow; ms has at most 48 bits, so
  // the difference is not negative. *out is written only past this point.
  if (duration_ms > HLC_MAX_MS - ms) return -1;
  *out = (ms + duration_ms) << 16;
  return 0;
}

int ledger_hlc_format_iso8601_utc(HlcTimestamp ts, char* buf, size_t size) {
  if (buf == nullptr || size < HLC_ISO8601_MIN_SIZE) return -1;
  uint64_t ms = ts >> 16;
  time_t seconds = time_t(ms / 1000ULL);
  struct tm utc;
  if (gmtime_r(&seconds, &utc) == nullptr) return -1;
  int n = snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, unsigned(ms % 1000ULL));
  // A year above 9999 takes a fifth digit, which the largest timestamps reach. The text then needs
  // 26 bytes, so a 25-byte buffer gets -1 although it passed the first check, and holds cut text.
  if (n < 0 || size_t(n) >= size) return -1;
  return 0;
}

// An unconditional store, not a maximum, so seeding belongs before the first ledger_hlc_now on
// this clock.
void ledger_hlc_seed(LedgerClock* clock) { clock->hlc_last.store(hlc_now_ms() << 16, std::memory_order_release); }

HlcTimestamp ledger_hlc_now(LedgerClock* clock) {
  // Read once, outside the loop: a reading that grows stale during retries is harmless, because
  // next_timestamp then counts up from last.
  uint64_t now_ms = hlc_now_ms();
  HlcTimestamp last = clock->hlc_last.load(std::memory_order_acquire);
  for (;;) {
    HlcTimestamp next = next_timestamp(last, now_ms);
    if (next == last) return next;  // saturated: nothing left to issue, and nothing to store
    // A failed exchange reloads last with the value another thread stored, and the next round
    // computes a successor of that. Two racing threads therefore cannot both return the same
    // timestamp from a successful exchange.
    if (clock->hlc_last.compare_exchange_weak(last, next, std::memory_order_acq_rel, std::memory_order_acquire))
      return next;
  }
}

void ledger_hlc_observe_peer(LedgerClock* clock, uint32_t peer_count, uint32_t skew_warn_threshold_ms, uint32_t peer,
                             HlcTimestamp peer_ts, int ahead_only) {
  if (peer_ts == 0 || peer_count == 0) return;
  uint64_t local_ms = hlc_now_ms();
  uint64_t peer_ms = peer_ts >> 16;
  if (ahead_only && local_ms >= peer_ms) return;
  // Unsigned distance in either direction: local 10,000 and peer 10,700 give 700, as does the
  // reverse.
  uint64_t skew_ms = local_ms >= peer_ms ? local_ms - peer_ms : peer_ms - local_ms;

  uint64_t largest = clock->hlc_max_skew_ms.load(std::memory_order_relaxed);
  // Lock-free maximum: a failed exchange reloads largest, and the loop ends once this skew is
  // stored or another thread has recorded one at least as large.
  while (skew_ms > largest &&
         !clock->hlc_max_skew_ms.compare_exchange_weak(largest, skew_ms, std::memory_order_relaxed)) {
  }

  if (skew_warn_threshold_ms == 0 || skew_ms < skew_warn_threshold_ms) return;
  // Counted before the rate limit, so the counter includes observations that log nothing.
  clock->hlc_skew_count.fetch_add(1, std::memory_order_relaxed);

  // A last warning "in the future" (wall clock stepped back) does not hold the next one back.
  uint64_t last_warn_ms = clock->hlc_last_warn_ms.load(std::memory_order_relaxed);
  // A last_warn_ms of 0 means that no warning has been recorded yet.
  if (last_warn_ms != 0 && local_ms >= last_warn_ms && local_ms - last_warn_ms < HLC_SKEW_WARN_INTERVAL_MS) return;
  // Of several threads that read the same last_warn_ms, one wins the exchange and logs; the others
  // return. The strong form matters because there is no retry: a spurious failure would drop the
  // warning.
  if (!clock->hlc_last_warn_ms.compare_exchange_strong(last_warn_ms, local_ms, std::memory_order_relaxed)) return;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "hlc_skew_observed",
                     "[hlc] peer=%u peer_ms=%llu local_ms=%llu skew_ms=%llu threshold_ms=%u", peer,
                     static_cast<unsigned long long>(peer_ms), static_cast<unsigned long long>(local_ms),
                     static_cast<unsigned long long>(skew_ms), skew_warn_threshold_ms);
}

LedgerStatus ledger_txn_id_parse(const char* source, uint8_t length, char field[TXN_ID_FIELD_SIZE]) {
  if (source == nullptr || field == nullptr || length == 0 || length > TXN_ID_MAX_LEN) return ERR_INVALID_TXN_ID;
  // All bytes are checked before the first one is copied, which is what keeps the field untouched
  // on an error. The range shuts out space, control bytes, DEL and everything above ASCII.
  for (uint32_t i = 0; i < length; i++) {
    uint8_t byte = static_cast<uint8_t>(source[i]);
    if (byte < TXN_ID_BYTE_MIN || byte > TXN_ID_BYTE_MAX) return ERR_INVALID_TXN_ID;
  }
  memcpy(field, source, length);
  // Clears up to, but not including, the length byte: an id of 3 bytes zeroes indexes 3..36, and
  // one of 36 bytes still gets its NUL at index 36.
  memset(field + length, 0, TXN_ID_LEN_INDEX - length);  // the NUL and the rest zero
  field[TXN_ID_LEN_INDEX] = static_cast<char>(length);
  return OK;
}

void ledger_hlc_test_set_wall_ms(LedgerHlcWallMsFn fn) { g_test_wall_ms.store(fn, std::memory_order_release); }
