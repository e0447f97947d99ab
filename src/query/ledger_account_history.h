// The account-history index: every committed history record filed under its debit and its credit account (once
// when they are the same) as a 48-byte reference, chained per account through a ring in arrival order; bounded by
// max_refs with eviction of the oldest batch seqs, an evict floor, a spill list for the cold tier, a low-append
// mark for incremental checkpoints and a generation for chunked copies.
// Invariant: a reference with batch_seq at or below evict_floor is never in the ring; evict_floor only grows
// (except on reset); every reference removed from the ring is in the spill list, handed to the cold writer, or
// counted in spill_gap; an account's chain runs first -> last through `next` in ring order.
// Callers: the query append path and the indexer (record), the read API (collect), checkpoints (copy, load),
// the index builder's cold writer (spill).
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "query/ledger_timestamp_index.h"
#include "store/ledger_segment.h"

// 48 bytes, little-endian; also the record of the account-history cold runs and checkpoint files.
struct AccountHistoryRef {
  uint8_t account_id[16];
  uint64_t timestamp;
  uint64_t batch_seq;
  uint64_t segment_id;
  uint32_t slot;
  uint32_t next;  // 1-based ring position of the account's next newer reference; 0 = end of chain
};
static_assert(sizeof(AccountHistoryRef) == 48);

struct AccountHistoryHead {
  uint8_t account_id[16];
  uint32_t first;  // 1-based ring position of the oldest reference; 0 = none
  uint32_t last;   // newest
  uint8_t state;   // 0 empty, 1 used
};

struct AccountHistoryIndex {
  std::mutex lock;
  AccountHistoryHead* heads = nullptr;
  AccountHistoryRef* ring = nullptr;
  uint32_t bucket_count = 0;
  uint32_t heads_used = 0;
  uint32_t ref_count = 0;
  uint32_t ring_capacity = 0;
  uint32_t ring_start = 0;
  uint32_t max_refs = 0;  // 0 = unbounded
  std::atomic<uint64_t> evicted_total{0};
  std::atomic<uint64_t> evict_floor{0};
  std::atomic<uint64_t> spill_gap{0};
  uint64_t generation = 0;
  uint64_t straddle_seq = 0;
  uint64_t low_append = ~uint64_t(0);
  AccountHistoryRef* spill = nullptr;
  uint32_t spill_count = 0;
  uint32_t spill_capacity = 0;
  uint8_t spill_enabled = 0;
  std::atomic<uint32_t> spill_in_flight{0};
  uint8_t initialised = 0;
  uint8_t unsorted = 0;
  uint8_t evicting_ahead = 0;  // an eviction ahead of need has started and not yet reached the keep mark
  // Copies in chunks (query-index checkpoints) hold eviction ahead of need off: each step would move the ring
  // under them and make them start again.
  std::atomic<uint32_t> ahead_holds{0};
  // The buckets of the used heads, in claim order, so clearing and relinking the table cost what is in it rather
  // than its size (twice max_accounts). used_lost: a growth failed and the list is incomplete until the next clear.
  uint32_t* used_buckets = nullptr;
  uint32_t used_capacity = 0;
  uint8_t used_lost = 0;
  // One bit per 2 MiB-aligned region of a mapped head table: its pages were populated outside the filing step.
  // Null for a table small enough to be calloc'd. populate_off: the kernel cannot populate on request.
  std::atomic<uint64_t>* populated = nullptr;
  std::atomic<uint8_t> populate_off{0};
  // Populates the regions no filing has reached yet, from open on, so early transfers do not pay for the table's
  // first touch; joined before the table is given back.
  std::thread prefaulter;
  std::atomic<uint8_t> prefault_stop{0};

  // Stops the thread when the record goes without a destroy first (an open refused half-way), which would
  // otherwise end the process with the thread still joinable.
  ~AccountHistoryIndex();
};

// Head-table size for an account count: twice the count, 1024..2^31, a power of two.
uint32_t ledger_account_history_bucket_count(uint64_t accounts);
int ledger_account_history_index_init(AccountHistoryIndex* index, uint32_t buckets, uint32_t ring_capacity);
void ledger_account_history_index_destroy(AccountHistoryIndex* index);
void ledger_account_history_index_reset(AccountHistoryIndex* index);
void ledger_account_history_index_set_max_refs(AccountHistoryIndex* index, uint32_t max_refs);
// Populates the head-table pages the records' accounts will be filed in, without the index lock, so the first
// write to a page does not fault inside the filing step. Only between init and destroy; harmless when repeated.
void ledger_account_history_index_populate(AccountHistoryIndex* index, const TxnSegmentRecord* const* records,
                                           uint32_t n);
// Starts populating every region of a mapped head table in the background (nothing for a calloc'd table, a
// kernel that cannot populate on request, or a thread that cannot start: filings then populate as they go).
// Stopped by destroy and by the next init.
void ledger_account_history_index_prefault_start(AccountHistoryIndex* index);
// Files one history record under both accounts; 0 (also when segment_id or slot is 0) or -1.
int ledger_account_history_index_record_pair(AccountHistoryIndex* index, const uint8_t debit_account[16],
                                             const uint8_t credit_account[16], uint64_t timestamp, uint64_t batch_seq,
                                             uint64_t segment_id, uint32_t slot);
// Files the n records (debit and credit accounts, timestamp and batch seq read from each) as n calls of
// _record_pair would, in order, under one hold of the lock (so committing threads take it once per appended
// batch); answers how many of them failed.
uint32_t ledger_account_history_index_record_txns(AccountHistoryIndex* index, const TxnSegmentRecord* const* records,
                                                  const uint64_t* segment_ids, const uint32_t* slots, uint32_t n);
// Evicts ahead of need, in steps, so the burst at the limit does not fall inside a filing: from a sixteenth below
// max_refs on, the oldest batch seqs go down to the keep mark (as the eviction at the limit would take them), at
// most `most` references a step plus the rest of the last seq (a rebuild-mode eviction goes whole). True while
// the keep mark is not reached yet, so the caller steps again when it has nothing more pressing to do.
bool ledger_account_history_index_evict_ahead(AccountHistoryIndex* index, uint32_t most);
// While held (holds count), eviction ahead of need does nothing; the eviction at the limit runs as ever.
void ledger_account_history_index_hold_evict_ahead(AccountHistoryIndex* index);
void ledger_account_history_index_release_evict_ahead(AccountHistoryIndex* index);
// Files one reference without the evict-floor test (checkpoint load).
int ledger_account_history_index_record_account(AccountHistoryIndex* index, const uint8_t account[16],
                                                uint64_t timestamp, uint64_t batch_seq, uint64_t segment_id,
                                                uint32_t slot);
// The account's references with after_seq < seq <= through_seq (0 = no bound), ascending by (timestamp,
// batch_seq, segment_id, slot), as TimestampRef hits. 0 (also for an unknown account) or -1. The caller frees *out.
int ledger_account_history_index_collect(AccountHistoryIndex* index, const uint8_t account[16], uint64_t after_seq,
                                         uint64_t through_seq, TimestampRef** out, uint32_t* out_count);
// The same, also with time_from <= timestamp <= time_to (0 = no bound).
int ledger_account_history_index_collect_range(AccountHistoryIndex* index, const uint8_t account[16],
                                               uint64_t after_seq, uint64_t through_seq, uint64_t time_from,
                                               uint64_t time_to, TimestampRef** out, uint32_t* out_count);
uint32_t ledger_account_history_index_ref_count(AccountHistoryIndex* index);
uint32_t ledger_account_history_index_ref_count_gen(AccountHistoryIndex* index, uint64_t* generation,
                                                    uint64_t* evict_floor, uint64_t* straddle_seq);
uint64_t ledger_account_history_index_evict_floor(const AccountHistoryIndex* index);
void ledger_account_history_index_set_evict_floor(AccountHistoryIndex* index, uint64_t seq);
uint64_t ledger_account_history_index_spill_gap(const AccountHistoryIndex* index);
void ledger_account_history_index_set_spill_gap(AccountHistoryIndex* index, uint64_t seq);
uint64_t ledger_account_history_index_take_low_append(AccountHistoryIndex* index);
void ledger_account_history_index_restore_low_append(AccountHistoryIndex* index, uint64_t seq);
void ledger_account_history_index_enable_spill(AccountHistoryIndex* index);
int ledger_account_history_index_take_spill(AccountHistoryIndex* index, AccountHistoryRef** out, uint32_t* out_count);
void ledger_account_history_index_spill_done(AccountHistoryIndex* index, uint32_t n);
uint32_t ledger_account_history_index_spill_staged(AccountHistoryIndex* index);
uint64_t ledger_account_history_index_spill_pending(AccountHistoryIndex* index);
// All ring references, oldest first (the caller frees *out).
int ledger_account_history_index_copy_refs(AccountHistoryIndex* index, AccountHistoryRef** out, uint32_t* out_count);
// Up to max references from ring-order position first (0 = oldest) into dest, with the generation of the copy.
int ledger_account_history_index_copy_refs_range(AccountHistoryIndex* index, uint32_t first, uint32_t max,
                                                 AccountHistoryRef* dest, uint32_t* out_count,
                                                 uint64_t* out_generation);
