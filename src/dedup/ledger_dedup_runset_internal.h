// Private seam between the shard run set and shard compaction: the set's fields, its live slots and the helpers
// both use (poisoning, re-sorting, slot retirement, reopening a failed handle, the merge walk over runs).
// Invariant: every field is read and written under the lock its comment names, or is atomic.
// Callers: ledger_dedup_runset.cpp and ledger_dedup_compact.cpp only.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "dedup/ledger_dedup_manifest.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup/ledger_dedup_runset.h"

struct RunsetLiveSlot {
  RunManifestLive meta;
  DedupRun* run;  // one reference held by the slot
  uint64_t added_at_ns;
  uint8_t merging;
  uint8_t merge_failures;  // saturating at 255
  uint64_t backoff_until_ns;
};

struct ShardRunSet {
  char path[512];
  ShardManifest* manifest;  // manifest_mu
  std::mutex live_mu;
  std::mutex manifest_mu;
  std::mutex big_lane_mu;
  std::mutex small_lane_mu;
  std::mutex scrub_mu;
  std::mutex reopen_mu;
  std::vector<RunsetLiveSlot> slots;  // live_mu; newest first
  std::vector<uint64_t> quarantine;   // manifest_mu
  std::atomic<uint32_t> sticky_poison{0};
  std::atomic<uint32_t> poisoned{0};
  std::atomic<uint64_t> retired_negatives{0};
  std::atomic<uint64_t> retired_bypass{0};
  std::atomic<uint64_t> empty_lookups{0};
  // Compaction figures.
  std::atomic<uint64_t> input_bytes{0};
  std::atomic<uint64_t> output_bytes{0};
  std::atomic<uint32_t> merges_running{0};
  uint8_t pressure = 0;  // live_mu
  std::atomic<uint64_t> floor_deferred_total{0};
  std::atomic<uint32_t> floor_deferred_row{0};
  std::atomic<uint64_t> merge_failures{0};
  std::atomic<uint64_t> last_compaction_ns{0};
  std::atomic<uint32_t> drop_all_in_progress{0};
  std::atomic<uint64_t> small_lane_merges{0};
  std::atomic<uint64_t> big_lane_merges{0};
  std::atomic<uint32_t> write_filter{0};
  // Scrub state (scrub_mu).
  DedupRun* scrub_run = nullptr;
  uint64_t scrub_run_id = 0;
  DedupRunVerifyCursor scrub_cursor{};
  uint64_t scrub_resume = 0;
  std::atomic<uint64_t> scrub_passes{0};
  std::atomic<uint64_t> scrub_bytes{0};
  std::atomic<uint64_t> scrub_failures{0};
  std::atomic<uint64_t> addressing_failures{0};
  std::atomic<uint64_t> reopened{0};
};

constexpr uint64_t RUNSET_DROP_MIN_DEFAULT = 64ULL << 20;
constexpr uint32_t RUNSET_WALK_BATCH = 256;

// Logs the poison text only for the caller that first sets the flag.
void runset_poison(ShardRunSet* set, bool sticky, const char* event, const char* cause);
// Recency order: largest max seq first, then largest run id.
void runset_sort(std::vector<RunsetLiveSlot>* slots);
// Moves a leaving handle's filter counters into the retired counters (the handle stays referenced).
void runset_retire_counters(ShardRunSet* set, DedupRun* run);
// Replaces a handle whose addressing failed by a verified fresh open: 0 replaced or no longer live, -1 not.
int runset_reopen(ShardRunSet* set, DedupRun* failed);
// Gives a run written under its pending name its final name once its add record is synced (manifest lock held,
// the handle not yet shared); a failed rename is logged and left to the next open.
void runset_name_recorded(ShardRunSet* set, uint64_t run_id, DedupRun* run);
// Runs bigger than this are streamed with page-cache dropping behind the cursor.
uint64_t runset_drop_min_bytes();

// Callback of the merge walk; non-zero stops the walk and is returned by it.
typedef int (*RunsetMergeFn)(void* user, const DedupRunEntry* entry);
// Merges runs (newest first) in identity order, each identity once as the newest run holds it. Runs above the
// drop size are streamed and their cache dropped under drop_site (-1: none) every 4 MiB. Answers 0, the
// callback's non-zero answer, or -1 on a read failure or a failed addressing check (the failed handles are
// reopened). A null callback only reads. With entry_crcs given, entry_crcs[i] receives the running body CRC
// over every entry of run i as it was read (valid when the walk answered 0).
int runset_merge_walk(ShardRunSet* set, DedupRun* const* runs, uint32_t k, int32_t drop_site, RunsetMergeFn fn,
                      void* user, uint32_t* entry_crcs = nullptr);
