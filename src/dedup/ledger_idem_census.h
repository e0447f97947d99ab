// The idempotency census: a live tally of transfer identities (keys) and final history rows fed by the history
// writer frame by frame, and a recount on its own thread that counts an exact checkpoint image of the resident
// identities plus the cold tier against the history segments of the same window.
// Invariant: a result is published only for a recount that completed against an anchor whose tally epoch still
// stands; every operation does nothing on a node with more than one WAL lane.
// Callers: the engine's census entries (open, start/shutdown, the history writer, the committed-WAL checkpoint,
// the metrics), which hand in the census state and the services it borrows; tests drive it the same way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "dedup/ledger_dedup_services.h"
#include "foundation/ledger_transfer.h"

struct LedgerWalDecoded;

// 24 u64 slots; the two flags share the first slot.
struct IdemCensusMetrics {
  uint8_t counts_ready, counts_current, pad_flags[6];
  uint64_t counts_seq, keys_distinct, history_retained, keys_without_history, keys_missing_history,
      history_without_key, mismatch, keys_below_history_floor, keys_position_unknown, keys_retired_held,
      keys_in_gaps;
  uint64_t oldest_commit_hlc;
  uint64_t accepted_total, rejected_total, recount_seq, completed, failed, deferred, drift;
  int64_t last_drift_keys, last_drift_history;
  uint64_t duration_ns, last_unix_ms;
};
static_assert(sizeof(IdemCensusMetrics) == 24 * 8);
static_assert(offsetof(IdemCensusMetrics, oldest_commit_hlc) == 12 * 8);
static_assert(offsetof(IdemCensusMetrics, last_unix_ms) == 23 * 8);

struct IdemImageEntry {
  uint8_t id[32];
  uint64_t seq;
  uint8_t phase;
};

struct IdemRecountResult {
  uint8_t valid;
  uint8_t pad[7];
  uint64_t seq, tally_keys, tally_epoch, floor, keys, keys_in_window, open_keys, keys_below_history_floor,
      keys_in_gaps, keys_position_unknown, keys_retired_held, keys_missing_history, hot, cold, overlap, cold_ahead,
      history_rows, history_repeat_rows, expected_history, history, rows_read, memory_bytes, oldest_commit_hlc,
      keys_without_history, history_without_key, mismatch;
};
static_assert(sizeof(IdemRecountResult) == 27 * 8);
static_assert(offsetof(IdemRecountResult, seq) == 8);
static_assert(offsetof(IdemRecountResult, mismatch) == 26 * 8);

struct IdemLedgerSlot {
  std::atomic<uint8_t> used{0};
  std::atomic<uint32_t> ledger{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> rejected{0};
};

constexpr uint32_t IDEM_LEDGER_SLOTS = 64;
constexpr uint32_t IDEM_MARK_RING = 16384;
constexpr uint32_t IDEM_HISTORY_RING_FIRST = 1024;
constexpr uint32_t IDEM_HISTORY_RING_MAX = 0x400000;
constexpr uint32_t IDEM_HISTORY_RING_HIGH_WATER = 3145727;  // more entries than this request a recount
constexpr uint32_t IDEM_INSTALL_GAPS_MAX = 16;

struct IdemSeqCount {
  uint64_t seq;
  uint64_t count;
};

// Part of the engine record; every member is valid zeroed, and nothing acts until dedup_census_init.
struct IdemCensusState {
  std::atomic<uint8_t> initialised{0};
  std::mutex result_lock, run_lock, publish_lock, ring_lock;

  // Live tally (written by the history writer thread only).
  uint64_t keys = 0;
  uint64_t history = 0;
  uint64_t last_done_seq = 0;
  std::atomic<uint64_t> epoch{0};
  uint64_t reseed_seq = 0;
  uint64_t frame_seq = 0;
  uint32_t frame_rows = 0;
  uint8_t last_key_id[32] = {};
  uint8_t last_key_valid = 0;
  uint8_t last_row_id[32] = {};
  uint8_t last_row_valid = 0;

  std::atomic<uint64_t> accepted_total{0};
  std::atomic<uint64_t> rejected_total{0};
  IdemLedgerSlot ledgers[IDEM_LEDGER_SLOTS];
  std::atomic<uint64_t> other_accepted{0};
  std::atomic<uint64_t> other_rejected{0};

  // Published tally (publish_lock).
  uint64_t pub_seq = 0, pub_keys = 0, pub_epoch = 0;

  // Tally marks: (frame seq, keys after it), oldest overwritten.
  IdemSeqCount* marks = nullptr;
  uint32_t mark_head = 0, mark_count = 0;

  // History ring (ring_lock).
  IdemSeqCount* hist = nullptr;
  uint32_t hist_len = 0, hist_cap = 0;
  uint64_t hist_baseline = 0;
  uint8_t hist_high_water = 0, hist_overflow = 0, hist_overflow_remembered = 0;

  // Anchor (result_lock unless said).
  std::atomic<uint8_t> anchor_wanted{0}, kick{0}, stop{0};
  std::atomic<uint64_t> anchor_requested{0};
  uint64_t target_seq = 0, target_epoch = 0;
  uint8_t mark_pending = 0, mark_found = 0;
  uint64_t mark_seq = 0, mark_keys = 0;
  IdemImageEntry* image = nullptr;
  uint64_t image_count = 0, image_seq = 0;

  // Last result and recount statistics (result_lock).
  IdemRecountResult last{};
  IdemSeqCount* positions = nullptr;
  uint64_t positions_len = 0;
  uint64_t completed = 0, failed = 0, deferred = 0, drift = 0;
  int64_t last_drift_keys = 0, last_drift_history = 0;
  uint64_t duration_ns = 0, last_unix_ms = 0, next_attempt_ms = 0;

  std::thread thread;
  uint8_t started = 0;
  uint64_t requests = 0;  // anchors the thread requested (observability for tests and stats)
};

// A null census (or services) acts like a census that is not initialised.
void dedup_census_init(IdemCensusState* census);
int dedup_census_start(IdemCensusState* census, const DedupServices* services);
void dedup_census_stop(IdemCensusState* census);
void dedup_census_destroy(IdemCensusState* census);
void dedup_census_kick(IdemCensusState* census);
int dedup_census_recount(IdemCensusState* census, const DedupServices* services);
void dedup_census_last(IdemCensusState* census, IdemRecountResult* out);
void dedup_census_get_metrics(IdemCensusState* census, const DedupServices* services, IdemCensusMetrics* metrics);
int dedup_census_ledger_slot(IdemCensusState* census, const DedupServices* services, uint32_t index,
                             uint32_t* ledger, uint64_t* accepted, uint64_t* rejected);
void dedup_census_ledger_other(IdemCensusState* census, const DedupServices* services, uint64_t* accepted,
                               uint64_t* rejected);

void dedup_tally_frame_begin(IdemCensusState* census, const DedupServices* services, uint64_t seq);
void dedup_tally_record(IdemCensusState* census, const DedupServices* services, const LedgerWalDecoded* record);
void dedup_tally_frame_done(IdemCensusState* census, const DedupServices* services, uint64_t seq);
void dedup_tally_reseed(IdemCensusState* census, const DedupServices* services, uint64_t seq);

void dedup_census_ckpt_target(IdemCensusState* census, const DedupServices* services, uint64_t seq);
// The anchor image comes from the checkpoint mirror's partition index (null: no mirror, nothing happens).
void dedup_census_ckpt_offer(IdemCensusState* census, const DedupServices* services, PartitionIndex* mirror_index,
                             uint64_t seq);

// Runs one recount of the waiting anchor image on the caller's thread: 0 completed, 1 deferred, -1 failed or no
// image. The recount thread calls it; tests drive it directly.
int dedup_census_run_waiting(IdemCensusState* census, const DedupServices* services);
// Keys retired between the result's floor and new_floor: 0 with the count, -1 when it cannot be computed.
int dedup_census_retired_since(IdemCensusState* census, const DedupServices* services, uint64_t new_floor,
                               uint64_t* retired);
