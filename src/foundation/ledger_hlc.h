// Hybrid logical clock timestamps (wall-clock ms above a 16-bit logical counter), the clock value an engine embeds
// (LedgerClock: issuing and peer skew watching) and the client's transaction id rule.
// Invariant: one clock never issues the same timestamp twice, nor a smaller one.
// Called by the engine's clock entries (engine_hlc_*: issue, seed, peer skew) and the record codecs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "foundation/ledger_status.h"

// Bits 63..16: wall-clock ms since the Unix epoch (saturated); bits 15..0: logical counter.
typedef uint64_t HlcTimestamp;

constexpr uint64_t HLC_MAX_MS = 0xFFFFFFFFFFFFULL;  // 2^48 - 1
constexpr uint32_t HLC_LOGICAL_MAX = 0xFFFF;
constexpr HlcTimestamp HLC_SATURATED = 0xFFFFFFFFFFFFFFFFULL;
// Smallest byte of a buffer that holds "YYYY-MM-DDTHH:MM:SS.mmmZ" and its NUL.
constexpr size_t HLC_ISO8601_MIN_SIZE = 25;
// Peer skew warnings are rate-limited to one per this many wall ms per engine.
constexpr uint64_t HLC_SKEW_WARN_INTERVAL_MS = 1000;

// Transaction id: 1..36 bytes of 0x21..0x7E, kept in a 38-byte field: the bytes, a NUL, zero bytes,
// and the length in the last byte.
constexpr uint32_t TXN_ID_MAX_LEN = 36;
constexpr size_t TXN_ID_FIELD_SIZE = 38;
constexpr size_t TXN_ID_LEN_INDEX = 37;
constexpr uint8_t TXN_ID_BYTE_MIN = 0x21;
constexpr uint8_t TXN_ID_BYTE_MAX = 0x7E;

HlcTimestamp ledger_hlc_encode(uint64_t ms, uint32_t logical);
// Either output may be null.
void ledger_hlc_decode(HlcTimestamp ts, uint64_t* ms_out, uint32_t* logical_out);
uint64_t ledger_hlc_physical_ms(HlcTimestamp ts);
uint32_t ledger_hlc_logical(HlcTimestamp ts);
// Adds a duration rounded up to whole ms; the result has logical 0. -1 for 0 ns, a duration above
// 2^64 - 1,000,000 ns, a null result or a millisecond part past 2^48 - 1.
int ledger_hlc_add_duration_ns(HlcTimestamp ts, uint64_t duration_ns, HlcTimestamp* out);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC); -1 when the buffer is null, smaller than 25 bytes or too small.
int ledger_hlc_format_iso8601_utc(HlcTimestamp ts, char* buf, size_t size);

// The clock state of one engine, all atomic so that issuing and observing take no lock. Zero is a valid start;
// ledger_hlc_seed moves it to the current millisecond. A cache line of its own: every staged transfer moves
// hlc_last, and what the write path only reads must not sit on a line that moves between cores that often.
struct alignas(64) LedgerClock {
  std::atomic<uint64_t> hlc_last{0};          // last issued HlcTimestamp
  std::atomic<uint64_t> hlc_max_skew_ms{0};   // largest peer skew observed
  std::atomic<uint64_t> hlc_skew_count{0};    // observations at or above the warning threshold
  std::atomic<uint64_t> hlc_last_warn_ms{0};  // wall ms of the last skew warning
};

// Sets the last issued timestamp to (now ms) << 16, logical 0.
void ledger_hlc_seed(LedgerClock* clock);
// The next timestamp: lock-free, strictly increasing per clock until it saturates.
HlcTimestamp ledger_hlc_now(LedgerClock* clock);
// Records the skew of a peer timestamp against the local wall clock. Nothing happens for a peer_ts of 0 or a
// peer_count of 0 (a single node), nor with ahead_only set while the local clock is not behind. The largest skew
// is always kept; a skew_warn_threshold_ms of 0 stops there, else a skew at or above it is counted and logged
// (WARN "hlc_skew_observed") at most once per HLC_SKEW_WARN_INTERVAL_MS.
void ledger_hlc_observe_peer(LedgerClock* clock, uint32_t peer_count, uint32_t skew_warn_threshold_ms, uint32_t peer,
                             HlcTimestamp peer_ts, int ahead_only);

// OK after copying; ERR_INVALID_TXN_ID for a length of 0 or above 36, a null pointer or a byte outside
// 0x21..0x7E (the field is then left untouched).
LedgerStatus ledger_txn_id_parse(const char* source, uint8_t length, char field[TXN_ID_FIELD_SIZE]);

// Test seam: when armed, replaces the real-time clock reading (ms) of the hybrid logical clock; null disarms.
typedef uint64_t (*LedgerHlcWallMsFn)(void);
void ledger_hlc_test_set_wall_ms(LedgerHlcWallMsFn fn);
