// Shard run set: open (live runs from the manifest, quarantine of unreadable ones), newest-first lookups,
// publish (write, verify, then record), floor drops and resets that retire runs through the manifest first.
// Invariant: the manifest is appended before the live set changes, so what lookups consult never runs ahead of
// what a restart would load; retired files are deleted only when their last reference goes.
// Callers: the sharded run tier.
#include "dedup/ledger_dedup_runset.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "dedup/ledger_dedup_manifest.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

struct LiveSlot {
  RunManifestLive meta;
  DedupRun* run;  // one reference held by the slot
  uint64_t added_at_ns;
};

}  // namespace

struct ShardRunSet {
  char path[512];
  ShardManifest* manifest;
  std::mutex live_mu;
  std::mutex manifest_mu;
  std::mutex big_lane_mu;
  std::mutex small_lane_mu;
  std::mutex reopen_mu;
  std::vector<LiveSlot> slots;  // newest first
  std::vector<uint64_t> quarantine;
  std::atomic<uint32_t> sticky_poison{0};
  std::atomic<uint32_t> poisoned{0};
  std::atomic<uint64_t> empty_lookups{0};
  std::atomic<uint64_t> floor_deferred_total{0};
  std::atomic<uint32_t> floor_deferred_row{0};
  std::atomic<uint64_t> addressing_failures{0};
  std::atomic<uint64_t> reopened{0};
  uint32_t write_filter = 0;
};

namespace {

void sort_slots(std::vector<LiveSlot>* slots) {
  std::sort(slots->begin(), slots->end(), [](const LiveSlot& a, const LiveSlot& b) {
    if (a.meta.max_seq != b.meta.max_seq) return a.meta.max_seq > b.meta.max_seq;
    return a.meta.run_id > b.meta.run_id;
  });
}

void poison(ShardRunSet* set, bool sticky, const char* event, const char* cause) {
  if (sticky) set->sticky_poison.store(1);
  if (set->poisoned.exchange(1) == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", event,
                       "[dedup-run] tier POISONED: %s. Lookups now fail closed rather than report a false absence; "
                       "this does not clear without a restart.\n",
                       cause);
  }
}

// Referenced snapshot of at most 128 live handles, newest first; false when the shard holds more.
bool snapshot(ShardRunSet* set, std::vector<DedupRun*>* out) {
  std::lock_guard<std::mutex> lock(set->live_mu);
  if (set->slots.size() > DEDUP_RUNSET_LOOKUP_RUNS) return false;
  for (const LiveSlot& s : set->slots) {
    dedup_run_ref(s.run);
    out->push_back(s.run);
  }
  return true;
}

void release_all(std::vector<DedupRun*>* runs) {
  for (DedupRun* r : *runs) dedup_run_unref(r);
  runs->clear();
}

// Replaces a handle whose addressing failed by a fresh, fully verified open of the same file.
int reopen(ShardRunSet* set, DedupRun* failed) {
  std::lock_guard<std::mutex> guard(set->reopen_mu);
  uint64_t run_id = 0;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    auto it = std::find_if(set->slots.begin(), set->slots.end(), [&](const LiveSlot& s) { return s.run == failed; });
    if (it == set->slots.end()) return 0;
    run_id = it->meta.run_id;
  }
  if (dedup_run_addressing_claim(failed)) set->addressing_failures.fetch_add(1);
  char path[700];
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    if (dedup_manifest_run_path(set->manifest, run_id, path, sizeof(path)) != 0) return -1;
  }
  DedupRun* fresh = nullptr;
  int rc = dedup_run_open(path, &fresh);
  int vr = rc == 0 ? dedup_run_verify(fresh) : -1;
  if (rc != 0 || dedup_run_addressing_failed(fresh)) {
    if (fresh) dedup_run_unref(fresh);
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_reopen_failed",
                       "[dedup-run] run %llu (%s) could not be reopened after its handle's addressing failed "
                       "(rc=%d); it keeps refusing every lookup (\"cannot prove\"), and the next scrub step or lookup "
                       "retries. If this persists, restart: startup opens every run afresh, and quarantines one it "
                       "cannot open\n",
                       (unsigned long long)run_id, path, rc);
    return -1;
  }
  dedup_run_record_scrub(fresh, vr == 0 ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    auto it = std::find_if(set->slots.begin(), set->slots.end(), [&](const LiveSlot& s) { return s.run == failed; });
    if (it == set->slots.end()) {
      dedup_run_unref(fresh);
      return 0;
    }
    it->run = fresh;
  }
  dedup_run_unref(failed);
  set->reopened.fetch_add(1);
  bool intact = vr == 0;
  ledger_log_message(intact ? LOG_LEVEL_WARN : LOG_LEVEL_ERROR, "dedup", "dedup_run_reopened",
                     "[dedup-run] run %llu (%s): the handle whose addressing failed is replaced by a fresh open, %s\n",
                     (unsigned long long)run_id, path,
                     intact ? "verified intact -- lookups into it answer again"
                            : "whose BODY then failed its CRC -- it stays refused (P29)");
  return 0;
}

}  // namespace

int dedup_runset_open(const char* shard_dir, ShardRunSet** out) {
  if (!shard_dir || !out || strlen(shard_dir) >= sizeof(ShardRunSet::path)) return -1;
  auto* set = new (std::nothrow) ShardRunSet();
  if (!set) return -1;
  snprintf(set->path, sizeof(set->path), "%s", shard_dir);
  if (dedup_manifest_open(shard_dir, &set->manifest) != 0) {
    delete set;
    return -1;
  }
  std::vector<RunManifestLive> live;
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    uint32_t count = dedup_manifest_live_count(set->manifest);
    for (uint32_t i = 0; i < count; i++) {
      const RunManifestLive* e = dedup_manifest_live(set->manifest, i);
      if (!e) {
        poison(set, true, "dedup_manifest_live_gap", "manifest live list returned a NULL record");
        dedup_manifest_close(set->manifest);
        delete set;
        return -1;
      }
      live.push_back(*e);
    }
  }
  std::vector<LiveSlot> slots;
  for (const RunManifestLive& e : live) {
    char path[700];
    DedupRun* run = nullptr;
    if (dedup_manifest_run_path(set->manifest, e.run_id, path, sizeof(path)) != 0 || dedup_run_open(path, &run) != 0) {
      if (set->quarantine.size() < DEDUP_RUNSET_MAX_SLOTS) set->quarantine.push_back(e.run_id);
      char cause[96];
      snprintf(cause, sizeof(cause), "live run %llu is unreadable", (unsigned long long)e.run_id);
      poison(set, false, "dedup_run_unreadable", cause);
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_quarantined",
                         "[dedup-run] live run %llu at %s is unreadable \xE2\x80\x94 quarantining it and starting with "
                         "a POISONED, UNPROVEN tier; every lookup will answer 'cannot prove' until recovery rebuilds "
                         "the dedup index from segments and retires the run\n",
                         (unsigned long long)e.run_id, path);
      continue;
    }
    slots.push_back(LiveSlot{e, run, ledger_mono_ns()});
  }
  sort_slots(&slots);
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    set->slots.swap(slots);
  }
  *out = set;
  return 0;
}

void dedup_runset_close(ShardRunSet* set) {
  if (!set) return;
  for (LiveSlot& s : set->slots) dedup_run_unref(s.run);
  dedup_manifest_close(set->manifest);
  delete set;
}

int dedup_runset_lookup(ShardRunSet* set, const uint8_t* id, DedupRunEntry* entry) {
  if (!set || !id) return -1;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (set->poisoned.load()) return -1;
    std::vector<DedupRun*> runs;
    if (!snapshot(set, &runs)) return -1;
    if (runs.empty()) {
      set->empty_lookups.fetch_add(1);
      return 0;
    }
    int answer = 0;
    DedupRun* failed = nullptr;
    for (DedupRun* r : runs) {
      int rc = dedup_run_lookup(r, id, entry);
      if (rc == 0) continue;
      answer = rc > 0 ? 1 : -1;
      if (rc < 0 && attempt == 0 && dedup_run_addressing_failed(r)) failed = r;
      break;
    }
    if (failed) dedup_run_ref(failed);
    release_all(&runs);
    if (!failed) return answer;
    int rr = reopen(set, failed);
    dedup_run_unref(failed);
    if (rr != 0) return -1;
  }
  return -1;
}

int dedup_runset_publish(ShardRunSet* set, const PartitionEntry* entries, size_t n) {
  if (!set || (!entries && n > 0)) return -1;
  if (n == 0) return 0;
  char path[700];
  uint64_t run_id;
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    run_id = dedup_manifest_reserve_run_id(set->manifest);
    if (dedup_manifest_run_path(set->manifest, run_id, path, sizeof(path)) != 0) return -1;
  }
  uint64_t written = 0, min_seq = 0, max_seq = 0;
  if (dedup_run_write_stats_filter(path, entries, n, int(set->write_filter), &written, &min_seq, &max_seq) != 0) {
    return -1;
  }
  if (written == 0) {
    unlink(path);
    return 0;
  }
  DedupRun* run = nullptr;
  if (dedup_run_verify_open(path, &run) != 0) {
    unlink(path);
    return -1;
  }
  RunManifestLive meta{run_id, written, min_seq, max_seq, 0};
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    {
      std::lock_guard<std::mutex> live(set->live_mu);
      if (set->slots.size() >= DEDUP_RUNSET_MAX_SLOTS) {
        dedup_run_unref(run);
        poison(set, true, "dedup_run_slots_exhausted", "no free run slot for a run the manifest already names");
        return -1;
      }
    }
    if (dedup_manifest_add(set->manifest, &meta) != 0) {
      dedup_run_unref(run);  // the file is swept as an orphan at the next open
      return -1;
    }
  }
  std::lock_guard<std::mutex> live(set->live_mu);
  set->slots.push_back(LiveSlot{meta, run, ledger_mono_ns()});
  sort_slots(&set->slots);
  return 0;
}

int64_t dedup_runset_floor_drop(ShardRunSet* set, uint64_t floor, uint32_t* dropped, uint32_t* kept) {
  if (dropped) *dropped = 0;
  if (kept) *kept = 0;
  if (!set || set->poisoned.load()) return -1;
  if (floor == 0) return 0;
  std::unique_lock<std::mutex> big(set->big_lane_mu, std::try_to_lock);
  if (!big.owns_lock()) {
    set->floor_deferred_total.fetch_add(1);
    uint32_t row = set->floor_deferred_row.fetch_add(1) + 1;
    if (row % 5 == 0) {
      ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_floor_drop_deferred",
                         "[dedup-run] %s: the history-floor drop has skipped %u passes in a row because a big-lane "
                         "merge held the shard every time. Retired identities are being kept (verdicts are "
                         "unaffected), but the tier is not shrinking (metrics: dedup_floor_drop_deferred_consecutive, "
                         "dedup_compaction_active)\n",
                         set->path, row);
    }
    return 0;
  }
  set->floor_deferred_row.store(0);
  std::lock_guard<std::mutex> small(set->small_lane_mu);
  std::vector<LiveSlot> candidates;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    for (const LiveSlot& s : set->slots) {
      if (s.meta.entry_count && s.meta.min_seq && s.meta.max_seq && s.meta.max_seq <= floor && s.run) {
        dedup_run_ref(s.run);
        candidates.push_back(s);
      }
    }
  }
  std::vector<LiveSlot> drop;
  uint32_t kept_count = 0;
  for (const LiveSlot& c : candidates) {
    uint64_t hmin = 0, hmax = 0;
    int rc = dedup_run_header_seq_range(c.run, &hmin, &hmax);
    if (rc == 0 && hmin && hmax && hmin >= c.meta.min_seq && hmax <= c.meta.max_seq) {
      drop.push_back(c);
      continue;
    }
    kept_count++;
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_floor_drop_range_mismatch",
                       "[dedup-run] %s: run %llu is NOT dropped at the history floor %llu: its manifest range [%llu, "
                       "%llu] and its header range [%llu, %llu] disagree (or the header is unreadable); kept\n",
                       set->path, (unsigned long long)c.meta.run_id, (unsigned long long)floor,
                       (unsigned long long)c.meta.min_seq, (unsigned long long)c.meta.max_seq,
                       (unsigned long long)hmin, (unsigned long long)hmax);
    dedup_run_unref(c.run);
  }
  if (kept) *kept = kept_count;
  if (drop.empty()) return 0;
  std::vector<uint64_t> ids;
  for (const LiveSlot& d : drop) ids.push_back(d.meta.run_id);
  int rc;
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    rc = dedup_manifest_apply(set->manifest, nullptr, ids.data(), ids.size());
  }
  if (rc != 0) {
    for (LiveSlot& d : drop) dedup_run_unref(d.run);
    return -1;
  }
  uint64_t identities = 0;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    for (const LiveSlot& d : drop) {
      auto it = std::find_if(set->slots.begin(), set->slots.end(),
                             [&](const LiveSlot& s) { return s.meta.run_id == d.meta.run_id; });
      if (it != set->slots.end()) {
        dedup_run_mark_for_unlink(it->run);
        dedup_run_unref(it->run);  // the slot's reference
        set->slots.erase(it);
      }
      identities += d.meta.entry_count;
    }
    sort_slots(&set->slots);
  }
  for (LiveSlot& d : drop) dedup_run_unref(d.run);
  ledger_log_message(LOG_LEVEL_INFO, "dedup", "dedup_run_floor_drop",
                     "[dedup-run] %s: retired %u run(s), %llu identities, wholly at or below the history floor %llu\n",
                     set->path, uint32_t(drop.size()), (unsigned long long)identities, (unsigned long long)floor);
  if (dropped) *dropped = uint32_t(drop.size());
  return int64_t(identities);
}

int dedup_runset_drop_all(ShardRunSet* set) {
  if (!set) return -1;
  std::lock_guard<std::mutex> big(set->big_lane_mu);
  std::lock_guard<std::mutex> small(set->small_lane_mu);
  std::vector<uint64_t> noted;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    for (const LiveSlot& s : set->slots) noted.push_back(s.meta.run_id);
  }
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    for (uint64_t id : noted) {
      if (dedup_manifest_remove(set->manifest, id) != 0) return -1;
    }
    for (uint64_t id : set->quarantine) {
      if (dedup_manifest_remove(set->manifest, id) != 0) return -1;
    }
    set->quarantine.clear();
  }
  std::lock_guard<std::mutex> lock(set->live_mu);
  for (uint64_t id : noted) {
    auto it = std::find_if(set->slots.begin(), set->slots.end(), [&](const LiveSlot& s) { return s.meta.run_id == id; });
    if (it == set->slots.end()) continue;
    dedup_run_mark_for_unlink(it->run);
    dedup_run_unref(it->run);
    set->slots.erase(it);
  }
  if (!set->sticky_poison.load()) set->poisoned.store(0);
  return 0;
}

uint32_t dedup_runset_quarantined(ShardRunSet* set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> lock(set->manifest_mu);
  return uint32_t(set->quarantine.size());
}

int dedup_runset_retire_quarantined(ShardRunSet* set) {
  if (!set) return -1;
  std::lock_guard<std::mutex> lock(set->manifest_mu);
  if (set->quarantine.empty()) return 0;
  for (uint64_t id : set->quarantine) {
    if (dedup_manifest_remove(set->manifest, id) != 0) return -1;
  }
  bool sticky = set->sticky_poison.load() != 0;
  ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_run_quarantine_retired",
                     "[dedup-run] %u quarantined run(s) retired after recovery rebuilt their identities from "
                     "segments; %s\n",
                     uint32_t(set->quarantine.size()),
                     sticky ? "the tier stays POISONED for another cause (restart to clear)"
                            : "the tier serves lookups again");
  set->quarantine.clear();
  if (!sticky) set->poisoned.store(0);
  return 0;
}

uint32_t dedup_runset_run_count(ShardRunSet* set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> lock(set->live_mu);
  return uint32_t(set->slots.size());
}

uint64_t dedup_runset_entry_count(ShardRunSet* set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> lock(set->live_mu);
  uint64_t total = 0;
  for (const LiveSlot& s : set->slots) total += s.meta.entry_count;
  return total;
}

uint64_t dedup_runset_empty_lookups(ShardRunSet* set) { return set ? set->empty_lookups.load() : 0; }
int dedup_runset_is_poisoned(ShardRunSet* set) { return !set || set->poisoned.load() ? 1 : 0; }

int dedup_runset_manifest_broken(ShardRunSet* set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> lock(set->manifest_mu);
  return dedup_manifest_is_broken(set->manifest);
}

uint64_t dedup_runset_max_seq(ShardRunSet* set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> lock(set->manifest_mu);
  return dedup_manifest_max_seq(set->manifest);
}

void dedup_runset_set_write_filter(ShardRunSet* set, uint32_t mode) {
  if (set && (mode == 0 || mode == 2)) set->write_filter = mode;
}

void dedup_runset_test_poison(ShardRunSet* set) {
  if (set) poison(set, true, "dedup_run_test_poison", "TEST-ONLY hook");
}

void dedup_runset_test_unpoison(ShardRunSet* set) {
  if (set) set->poisoned.store(0);
}

DedupRun* dedup_runset_test_run(ShardRunSet* set, uint32_t index) {
  if (!set) return nullptr;
  std::lock_guard<std::mutex> lock(set->live_mu);
  if (index >= set->slots.size()) return nullptr;
  dedup_run_ref(set->slots[index].run);
  return set->slots[index].run;
}

// TODO: batched lookups, prefetch, walk, verify, scrub, statistics and the publish halves follow.
uint64_t dedup_runset_batch_begin(ShardRunSet*, const uint8_t (*)[32], const uint64_t*, size_t, int,
                                  DedupShardBatchState* state) {
  if (state) state->id_count = 0;
  return 0;
}
int dedup_runset_lookup_batched(ShardRunSet* set, DedupShardBatchState*, uint32_t, const uint8_t* id,
                                DedupRunEntry* entry) {
  return dedup_runset_lookup(set, id, entry);
}
void dedup_runset_batch_end(DedupShardBatchState*) {}
uint64_t dedup_runset_prefetch(ShardRunSet*, const uint8_t (*)[32], size_t) { return 0; }
int dedup_runset_publish_prepare(ShardRunSet*, const PartitionEntry*, size_t, DedupRunsetPrepared*) { return -1; }
int dedup_runset_publish_commit(ShardRunSet*, DedupRunsetPrepared*) { return -1; }
void dedup_runset_publish_discard(DedupRunsetPrepared*) {}
int dedup_runset_walk(ShardRunSet*, DedupScanFn, void*) { return -1; }
int dedup_runset_verify(ShardRunSet*) { return -1; }
uint64_t dedup_runset_scrub_step(ShardRunSet*, uint64_t) { return 0; }
void dedup_runset_scrub_stats(ShardRunSet*, uint64_t* passes, uint64_t* bytes, uint64_t* failures) {
  if (passes) *passes = 0;
  if (bytes) *bytes = 0;
  if (failures) *failures = 0;
}
uint32_t dedup_runset_unverified_runs(ShardRunSet*) { return 0; }
void dedup_runset_filter_stats(ShardRunSet*, uint64_t* negatives, uint64_t* bypass, uint64_t* valid) {
  if (negatives) *negatives = 0;
  if (bypass) *bypass = 0;
  if (valid) *valid = 0;
}
void dedup_runset_filter_totals(ShardRunSet*, DedupFilterTotals*) {}
int dedup_runset_test_retire_unlocked(ShardRunSet*, uint32_t) { return -1; }
int dedup_runset_test_slot_meta(ShardRunSet*, uint32_t, uint32_t*, uint64_t*, uint8_t*) { return -1; }
void dedup_runset_test_drop_min_bytes(uint64_t) {}
