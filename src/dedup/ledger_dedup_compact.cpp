// Shard compaction: lane policy (tiered, pressure and pair searches), the merge of a claimed window, failure
// backoff, synchronous compaction and the pending-work estimate.
// Invariant: the manifest names the merged run and retires its inputs in one append before the live set swaps,
// and only after every input's body CRC matched; any failure leaves every input live and its file in place.
// Callers: the sharded run tier's compactor and big-lane threads, compact_to and its debt sums.
#include "dedup/ledger_dedup_compact.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "dedup/ledger_dedup_manifest.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup/ledger_dedup_runset_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"

namespace {

// The bound is inclusive: a window of exactly 64 MiB of entries is small-lane work, and anything
// heavier belongs to the big lane.
constexpr uint64_t M = DEDUP_COMPACT_SMALL_MAX_BYTES;
// Spacing of the drop-all polls inside the merge walk; a merge that writes fewer entries than this
// is not polled there, only before each input's verification.
constexpr uint32_t DROP_ALL_CHECK_ENTRIES = 16384;
constexpr uint64_t BACKOFF_BASE_S = 30;
constexpr uint64_t BACKOFF_MAX_S = 1800;
constexpr uint64_t NS_PER_S = 1000000000ULL;

// Filled by claim_window under the live-set lock and then used without it. The run ids are copied
// because slot positions may shift during the merge, and each run pointer carries a reference that
// run_merge gives back.
struct MergeClaim {
  uint32_t k = 0;
  DedupRun* runs[DEDUP_COMPACT_MAX_WINDOW] = {};
  uint64_t run_ids[DEDUP_COMPACT_MAX_WINDOW] = {};
  uint64_t min_seq = 0;
  uint64_t max_seq = 0;
  uint64_t total_entries = 0;
  uint64_t output_entries = 0;
  // Zero means no single input is to blame, so a failure that is not aborted penalises every
  // input.
  uint64_t failing_input = 0;
  // Set when the failure says nothing against the inputs: the merging marks are cleared but no run
  // is backed off.
  uint32_t aborted = 0;
  // Also keeps the stop out of the failure counter, for a merge that yields to a drop-all.
  uint32_t quiet = 0;
};

// Counts entry bytes only, not the file size. The caller guarantees that first + k stays within
// the slots.
uint64_t weight(const std::vector<RunsetLiveSlot>& s, uint32_t first, uint32_t k) {
  uint64_t total = 0;
  for (uint32_t i = first; i < first + k; i++)
    total += s[i].meta.entry_count;
  return total * DEDUP_RUN_ENTRY_SIZE;
}

// The largest entry count times factor is at most the window's total.
bool ratio_ok(const std::vector<RunsetLiveSlot>& s, uint32_t first, uint32_t k, uint64_t factor) {
  uint64_t total = 0, largest = 0;
  for (uint32_t i = first; i < first + k; i++) {
    total += s[i].meta.entry_count;
    largest = std::max(largest, s[i].meta.entry_count);
  }
  return largest * factor <= total;
}

// No run may hold more than a quarter of the window's entries, so a window of four passes only
// with equal counts: 10,10,10,10 gives 40 <= 40, while 11,10,10,10 gives 44 > 41. Five runs of
// 11,10,10,10,10 pass with 44 <= 51. A window of empty runs passes too.
bool balanced(const std::vector<RunsetLiveSlot>& s, uint32_t first, uint32_t k) { return ratio_ok(s, first, k, 4); }

// A slot becomes eligible again at the very instant its backoff ends, and a deadline of zero never
// blocks.
bool eligible(const RunsetLiveSlot& slot, uint64_t now) { return !slot.merging && now >= slot.backoff_until_ns; }

bool suits(uint32_t lane, uint64_t w) { return lane == DEDUP_COMPACT_LANE_SMALL ? w <= M : w > M; }

// Tiered search: balanced windows of 4 to 8 adjacent eligible runs, from the newest end.
bool tiered_search(const std::vector<RunsetLiveSlot>& s, uint32_t lane, uint64_t now, uint32_t* first, uint32_t* k) {
  // The first acceptable start position wins; unlike the pressure search, this one does not
  // compare weights between positions.
  uint32_t n = uint32_t(s.size());
  if (n < 4) return false;
  for (uint32_t i = 0; i + 4 <= n; i++) {
    bool head_ok = true;
    for (uint32_t t = i; t < i + 4; t++)
      head_ok = head_ok && eligible(s[t], now);
    if (!head_ok) continue;
    uint32_t w = 4;
    // Growth stops at the first ineligible run, since a window may not skip over a member.
    while (w < 8 && i + w < n && eligible(s[i + w], now))
      w++;
    // Trims from the far end while the head stays at i. With counts 10,10,10,10,100 the window of
    // five fails (400 > 140) and the window of four passes (40 <= 40).
    while (w >= 4 && !balanced(s, i, w))
      w--;
    if (w < 4) continue;
    if (lane == DEDUP_COMPACT_LANE_SMALL) {
      // The small lane may shorten the window further to fit its weight bound. Balance is tested
      // again at each length because removing a run can raise the largest run's share. The big
      // lane accepts only the longest balanced length.
      for (uint32_t w2 = w; w2 >= 4; w2--) {
        if (balanced(s, i, w2) && weight(s, i, w2) <= M) {
          *first = i;
          *k = w2;
          return true;
        }
      }
    } else if (weight(s, i, w) > M) {
      *first = i;
      *k = w;
      return true;
    }
  }
  return false;
}

// Pressure search; answers -1 when the lane has nothing to do at this run count, 0 nothing found, 1 found.
int pressure_search(ShardRunSet* set, uint32_t lane, uint64_t now, uint32_t* first, uint32_t* k) {
  const std::vector<RunsetLiveSlot>& s = set->slots;
  uint32_t n = uint32_t(s.size());
  uint64_t factor;
  // The flag gives hysteresis: it latches at 32 runs and clears below 28. A shard climbing to 30
  // still uses factor 2, while one falling from 32 to 30 keeps factor 1, under which ratio_ok
  // accepts every window.
  if (n >= 32) {
    set->pressure = 1;
    factor = 1;
  } else if (n >= 28 && set->pressure) {
    factor = 1;
  } else {
    // The flag is cleared before the early returns, so either lane can end the pressure state. It
    // is shared with dedup_runset_debt, and the callers hold live_mu.
    if (n < 28) set->pressure = 0;
    if (n <= 24) return -1;
    // Below full pressure only the small lane helps; the big lane leaves heavy windows to the
    // tiered search.
    if (lane == DEDUP_COMPACT_LANE_BIG) return -1;
    factor = 2;
  }
  // Longer windows come first because they remove more runs. Weight is compared only within one
  // length, so a heavy window of 8 beats a light window of 7.
  for (uint32_t len = 8; len >= 2; len--) {
    bool found = false;
    uint64_t best_w = 0;
    uint32_t best_first = 0;
    for (uint32_t i = 0; i + len <= n; i++) {
      bool ok = true;
      for (uint32_t t = i; t < i + len && ok; t++)
        ok = eligible(s[t], now);
      if (!ok || !ratio_ok(s, i, len, factor)) continue;
      uint64_t w = weight(s, i, len);
      if (!suits(lane, w)) continue;
      if (!found || w < best_w) {  // strictly lighter: the newest wins ties
        found = true;
        best_w = w;
        best_first = i;
      }
    }
    if (found) {
      *first = best_first;
      *k = len;
      return 1;
    }
  }
  return 0;
}

// Pair search over adjacent eligible runs: the lightest balanced pair, else the lightest pair; oldest on ties.
bool pair_search(const std::vector<RunsetLiveSlot>& s, uint32_t lane, uint64_t now, uint32_t* first) {
  uint32_t n = uint32_t(s.size());
  bool have_bal = false, have_any = false;
  uint64_t bal_w = 0, any_w = 0;
  uint32_t bal_i = 0, any_i = 0;
  for (uint32_t i = 0; i + 2 <= n; i++) {
    if (!eligible(s[i], now) || !eligible(s[i + 1], now)) continue;
    uint64_t a = s[i].meta.entry_count, b = s[i + 1].meta.entry_count;
    uint64_t lo = std::min(a, b), hi = std::max(a, b);
    uint64_t w = (a + b) * DEDUP_RUN_ENTRY_SIZE;
    // An empty run counts as one entry here, so counts 0 and 2 are balanced and 0 and 3 are not.
    bool bal = hi <= 2 * std::max<uint64_t>(lo, 1);
    if (bal && (!have_bal || w <= bal_w)) {
      have_bal = true;
      bal_w = w;
      bal_i = i;
    }
    if (!have_any || w <= any_w) {
      have_any = true;
      any_w = w;
      any_i = i;
    }
  }
  if (!have_any) return false;
  uint32_t pick = have_bal ? bal_i : any_i;
  uint64_t w = have_bal ? bal_w : any_w;
  // Only the chosen pair is tested against the lane; if it does not suit, no other pair is tried.
  if (!suits(lane, w)) return false;
  *first = pick;
  return true;
}

// Under the live-set lock: -1 out of bounds, 1 a member is being merged, 0 claimed.
int claim_window(ShardRunSet* set, uint32_t first, uint32_t k, MergeClaim* claim) {
  // Backoff is not checked here: the lane searches filter on it beforehand, while
  // dedup_runset_compact claims backed-off runs as well.
  uint32_t n = uint32_t(set->slots.size());
  // Testing first > n before n - first keeps the unsigned subtraction from wrapping.
  if (k < 2 || k > DEDUP_COMPACT_MAX_WINDOW || first > n || k > n - first) return -1;
  // All members are checked before any is marked, so a refusal leaves no marks or references to
  // undo.
  for (uint32_t i = first; i < first + k; i++) {
    if (set->slots[i].merging) return 1;
  }
  claim->k = k;
  for (uint32_t j = 0; j < k; j++) {
    RunsetLiveSlot& slot = set->slots[first + j];
    slot.merging = 1;
    // This reference keeps the run usable after the lock is released; run_merge drops it whether
    // the merge succeeds or fails.
    dedup_run_ref(slot.run);
    claim->runs[j] = slot.run;
    claim->run_ids[j] = slot.meta.run_id;
    // The first member seeds the minimum, since the default of 0 would otherwise win every
    // comparison.
    claim->min_seq = j == 0 ? slot.meta.min_seq : std::min(claim->min_seq, slot.meta.min_seq);
    claim->max_seq = std::max(claim->max_seq, slot.meta.max_seq);
    claim->total_entries += slot.meta.entry_count;
  }
  return 0;
}

// State that merge_append carries through the walk. Its count and sequence range go into the
// manifest record, so they describe the entries written rather than the claim's totals.
struct MergeOutput {
  ShardRunSet* set;
  DedupRunWriter* writer;
  uint64_t count;
  uint64_t min_seq;
  uint64_t max_seq;
  bool drop_all_stop;
};

// Differs from the -1 of a write error, though merge_claimed tells the two apart by drop_all_stop
// and tests the walk's result only for non-zero.
constexpr int MERGE_STOP_DROP_ALL = 2;

int merge_append(void* user, const DedupRunEntry* entry) {
  auto* out = static_cast<MergeOutput*>(user);
  if (dedup_run_writer_append(out->writer, entry) != 0) return -1;
  uint64_t seq = terminal_id_seq(entry->terminal_id);
  if (out->count == 0 || seq < out->min_seq) out->min_seq = seq;
  if (out->count == 0 || seq > out->max_seq) out->max_seq = seq;
  out->count++;
  if (out->count % DROP_ALL_CHECK_ENTRIES == 0 && out->set->drop_all_in_progress.load() != 0) {
    out->drop_all_stop = true;
    return MERGE_STOP_DROP_ALL;
  }
  return 0;
}

void log_compaction_failed(const MergeClaim& c, uint64_t out_id, const char* stage, const char* why) {
  ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_compaction_failed",
                     "[dedup-run] compaction of %u runs into run %llu FAILED while %s (%s); the merged run is "
                     "discarded and every input stays live\n",
                     c.k, (unsigned long long)out_id, stage, why);
}

// Separates a handle whose addressing failed from a real read or write error, so that healthy
// inputs are not backed off.
bool any_addressing_failed(const MergeClaim& c) {
  for (uint32_t j = 0; j < c.k; j++) {
    if (dedup_run_addressing_failed(c.runs[j])) return true;
  }
  return false;
}

// Steps 2 to 10 of a merge; 0 merged, -1 failed (claim->aborted / quiet / failing_input say how).
int merge_claimed(ShardRunSet* set, MergeClaim* claim) {
  // Every input's body must have matched its CRC: merging rot would stamp a valid checksum over it.
  for (uint32_t j = 0; j < claim->k; j++) {
    // Polled before each input because verifying a whole body can take long and a drop-all should
    // not wait for it.
    if (set->drop_all_in_progress.load() != 0) {
      claim->aborted = 1;
      claim->quiet = 1;
      return -1;
    }
    DedupRun* run = claim->runs[j];
    // State 1 skips the check and state 0 verifies the body now; any other state leaves vr at -1
    // and goes straight to the refusal below.
    int state = dedup_run_body_state(run);
    if (state == 1) continue;
    int vr = -1;
    if (state == 0) {
      DedupRunVerifyCursor c;
      dedup_run_verify_begin(run, &c);
      vr = dedup_run_verify_step(run, &c, UINT64_MAX, nullptr);
    }
    if (vr == 1) {
      dedup_run_record_scrub(run, 1);
      continue;
    }
    // Result 2 is not treated as rot: the handle is reopened and no input is penalised, but the
    // attempt still counts as a failed merge.
    if (vr == 2) {
      claim->aborted = 1;
      runset_reopen(set, run);
      return -1;
    }
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "merge_input_unverified",
                       "[dedup-run] REFUSING to merge run %llu: its body failed CRC. Merging would re-stamp a valid "
                       "checksum over rotted content and defeat the fail-closed check at lookup. The inputs are left "
                       "untouched\n",
                       (unsigned long long)claim->run_ids[j]);
    // Naming the input limits the backoff to this run, so the others can join a different window
    // at once.
    claim->failing_input = claim->run_ids[j];
    return -1;
  }
  char path[DEDUP_RUN_PATH_MAX];
  uint64_t out_id;
  {
    // Held only to reserve the id and build the path, not across the long merge that follows.
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    out_id = dedup_manifest_reserve_run_id(set->manifest);
    if (dedup_manifest_pending_path(set->manifest, out_id, path, sizeof(path)) != 0) return -1;
  }
  MergeOutput out{set, nullptr, 0, 0, 0, false};
  // Sized from the sum of the input counts, since the final number of entries is not known until
  // the walk ends.
  if (dedup_run_writer_open_filter(path, claim->total_entries, int(set->write_filter.load()), &out.writer) != 0) {
    log_compaction_failed(*claim, out_id, "merging (reading inputs or writing the output)", "cannot open the writer");
    return -1;
  }
  uint64_t drop_min = runset_drop_min_bytes();
  bool big_input = false;
  for (uint32_t j = 0; j < claim->k; j++)
    big_input = big_input || dedup_run_file_bytes(claim->runs[j]) > drop_min;
  uint32_t entry_crcs[DEDUP_COMPACT_MAX_WINDOW];
  int wr = runset_merge_walk(set, claim->runs, claim->k, big_input ? int32_t(IO_DROP_SITE_DEDUP_RUN_MERGE_INPUT) : -1,
                             merge_append, &out, entry_crcs);
  // The order of the tests matters: a drop-all stop and a failed handle are ruled out first, and
  // only what remains is logged here and backs off every input.
  if (wr != 0) {
    dedup_run_writer_abort(out.writer);
    if (out.drop_all_stop) {
      claim->aborted = 1;
      claim->quiet = 1;
    } else if (any_addressing_failed(*claim)) {
      claim->aborted = 1;  // the RAM of a handle failed, not the inputs
    } else {
      log_compaction_failed(*claim, out_id, "merging (reading inputs or writing the output)",
                            "an input read or the output write failed");
    }
    return -1;
  }
  // The entries just merged are checked against each input's stored body CRC: a body verified earlier may have
  // rotted since, and its rot must not leave this merge under a fresh, valid checksum.
  for (uint32_t j = 0; j < claim->k; j++) {
    // Checked before the writer finishes, so an output holding rotted entries is never completed.
    // Result 1 is a match, 2 again means reopening the handle, and the rest counts as rot.
    int cr = dedup_run_check_entries_crc(claim->runs[j], entry_crcs[j]);
    if (cr == 1) continue;
    dedup_run_writer_abort(out.writer);
    if (cr == 2) {
      claim->aborted = 1;
      runset_reopen(set, claim->runs[j]);
      return -1;
    }
    dedup_run_record_scrub(claim->runs[j], 0);
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "merge_input_unverified",
                       "[dedup-run] REFUSING to merge run %llu: its body failed CRC. Merging would re-stamp a valid "
                       "checksum over rotted content and defeat the fail-closed check at lookup. The inputs are left "
                       "untouched\n",
                       (unsigned long long)claim->run_ids[j]);
    claim->failing_input = claim->run_ids[j];
    return -1;
  }
  if (dedup_run_writer_finish(out.writer) != 0) {
    log_compaction_failed(*claim, out_id, "finishing the output", "the output could not be completed and synced");
    return -1;
  }
  DedupRun* merged = nullptr;
  // The finished file is reopened and verified before the manifest may name it. On failure there
  // is no handle to carry the removal, so the path is unlinked directly.
  if (dedup_run_verify_open(path, &merged) != 0) {
    unlink(path);
    log_compaction_failed(*claim, out_id, "finishing the output", "the finished output did not verify");
    return -1;
  }
  claim->output_entries = out.count;
  // If no entry was written, the run is still recorded, with count 0 and sequence range 0..0.
  RunManifestLive meta{out_id, out.count, out.count ? out.min_seq : 0, out.max_seq, 0};
  {
    // One hold of the lock covers both the liveness check and the append, so no input can be
    // retired between them by another holder.
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    uint64_t retired = 0;
    // Zero doubles as "none missing", which relies on no run having id 0.
    for (uint32_t j = 0; j < claim->k && retired == 0; j++) {
      bool live = false;
      uint32_t count = dedup_manifest_live_count(set->manifest);
      for (uint32_t i = 0; i < count && !live; i++) {
        const RunManifestLive* e = dedup_manifest_live(set->manifest, i);
        live = e && e->run_id == claim->run_ids[j];
      }
      if (!live) retired = claim->run_ids[j];
    }
    if (retired != 0) {
      dedup_run_mark_for_unlink(merged);
      dedup_run_unref(merged);
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_merge_input_retired",
                         "[dedup-run] ABANDONING a merge of %u runs: input run %llu was retired from the manifest "
                         "while the merge ran. Publishing the merged run would resurrect every identity that run "
                         "held. Nothing is lost: the output is discarded and the other inputs stay live. This means a "
                         "compaction lock invariant was broken -- please report it\n",
                         claim->k, (unsigned long long)retired);
      claim->aborted = 1;
      return -1;
    }
    if (dedup_manifest_apply(set->manifest, &meta, claim->run_ids, claim->k) != 0) {
      // Whether the record reached the disk is unknown: the pending output stays for the next open to judge.
      dedup_run_unref(merged);
      runset_poison(set, true, "dedup_run_compact_manifest_failed",
                    "merged run could not be recorded, so the on-disk live set may no longer match the open set");
      return -1;
    }
    runset_name_recorded(set, out_id, merged);
  }
  ledger_log_message(LOG_LEVEL_INFO, "dedup", "dedup_run_compacted",
                     "[dedup-run] merged %u runs into run %llu (%llu entries, seq %llu..%llu)\n", claim->k,
                     (unsigned long long)out_id, (unsigned long long)out.count, (unsigned long long)meta.min_seq,
                     (unsigned long long)meta.max_seq);
  {
    // Taken only after manifest_mu is released. Until this block runs, the manifest already names
    // the merged run while the slots still list the inputs.
    std::lock_guard<std::mutex> lock(set->live_mu);
    for (uint32_t j = 0; j < claim->k; j++) {
      // Slots are found by run id because positions recorded at claim time may be stale.
      auto it = std::find_if(set->slots.begin(), set->slots.end(),
                             [&](const RunsetLiveSlot& s) { return s.meta.run_id == claim->run_ids[j]; });
      if (it == set->slots.end()) continue;
      runset_retire_counters(set, it->run);
      dedup_run_mark_for_unlink(it->run);
      // Gives up the live set's reference only; the claim still holds its own, so the run pointers
      // used below stay valid.
      dedup_run_unref(it->run);
      set->slots.erase(it);
    }
    set->slots.push_back(RunsetLiveSlot{meta, merged, ledger_mono_ns(), 0, 0, 0});
    // The window searches work on adjacent positions, so the order must be restored before the
    // lock is released.
    runset_sort(&set->slots);
  }
  // Also reaches an input whose slot was not found above.
  for (uint32_t j = 0; j < claim->k; j++)
    dedup_run_mark_for_unlink(claim->runs[j]);
  if (dedup_run_file_bytes(merged) > drop_min) dedup_run_drop_cache_all(merged, IO_DROP_SITE_DEDUP_RUN_OUTPUT);
  set->input_bytes.fetch_add(claim->total_entries * DEDUP_RUN_ENTRY_SIZE);
  set->output_bytes.fetch_add(out.count * DEDUP_RUN_ENTRY_SIZE);
  return 0;
}

// Failures 1 to 6 give 30, 60, 120, 240, 480 and 960 seconds, and from 7 on it is 1800. The early
// return also bounds the shift, as the failure count can reach 255.
uint64_t backoff_seconds(uint32_t failures) {
  if (failures == 0) return 0;
  if (failures - 1 >= 6) return BACKOFF_MAX_S;
  return std::min(BACKOFF_MAX_S, BACKOFF_BASE_S << (failures - 1));
}

// Clears the merging marks and penalises the inputs that a failed merge blames.
void apply_backoff(ShardRunSet* set, const MergeClaim& claim) {
  uint32_t penalised = 0;
  uint32_t worst = 0;
  uint64_t worst_s = 0;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    uint64_t now = ledger_mono_ns();
    for (RunsetLiveSlot& slot : set->slots) {
      bool input = false;
      for (uint32_t j = 0; j < claim.k && !input; j++)
        input = slot.meta.run_id == claim.run_ids[j];
      if (!input) continue;
      // Cleared before any of the exemptions below; a mark left behind would bar the run from
      // every later window.
      slot.merging = 0;
      if (claim.aborted) continue;
      if (claim.failing_input != 0 && slot.meta.run_id != claim.failing_input) continue;
      if (slot.merge_failures < 255) slot.merge_failures++;
      uint64_t secs = backoff_seconds(slot.merge_failures);
      slot.backoff_until_ns = now + secs * NS_PER_S;
      penalised++;
      if (slot.merge_failures >= worst) {
        worst = slot.merge_failures;
        worst_s = secs;
      }
    }
  }
  if (claim.quiet) return;
  // An aborted merge that is not quiet is counted here, but it penalised nobody and so logs no
  // backoff.
  set->merge_failures.fetch_add(1);
  if (penalised == 0) return;
  ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_merge_backoff",
                     "[dedup-run] a merge of %u runs failed; %s backed off for %llu s (failure #%u) and later windows "
                     "proceed without it. A run that keeps failing here needs an operator (see merge_input_unverified "
                     "above; metrics: dedup_compaction_merge_failures_total, dedup_compaction_backoff_runs)\n",
                     claim.k, claim.failing_input != 0 ? "the failing input is" : "every input is",
                     (unsigned long long)worst_s, worst);
}

// Counts the merge running for its whole length; releases the claim's references in every case.
int run_merge(ShardRunSet* set, MergeClaim* claim) {
  set->merges_running.fetch_add(1);
  int rc = merge_claimed(set, claim);
  // Needed only on failure, since a successful merge has already removed the marked slots.
  if (rc != 0) apply_backoff(set, *claim);
  for (uint32_t j = 0; j < claim->k; j++)
    dedup_run_unref(claim->runs[j]);
  set->merges_running.fetch_sub(1);
  return rc;
}

}  // namespace

int dedup_runset_compact_lane(ShardRunSet* set, uint32_t lane) {
  if (!set || lane > 1 || set->poisoned.load()) return -1;
  // A busy lane returns at once instead of queueing. The lock is held for the whole merge, so each
  // lane runs one merge at a time per shard, while the two lanes may overlap and are kept apart by
  // the merging marks.
  std::unique_lock<std::mutex> lane_lock(lane == DEDUP_COMPACT_LANE_BIG ? set->big_lane_mu : set->small_lane_mu,
                                         std::try_to_lock);
  if (!lane_lock.owns_lock()) return 0;
  MergeClaim claim;
  {
    // Search and claim share one hold of the lock so the positions found are still right when
    // marked; it is released before the merge does its I/O.
    std::lock_guard<std::mutex> lock(set->live_mu);
    uint64_t now = ledger_mono_ns();
    set->last_compaction_ns.store(now);
    uint32_t n = uint32_t(set->slots.size());
    uint32_t first = 0, k = 0;
    bool found = tiered_search(set->slots, lane, now, &first, &k);
    if (!found) {
      int pr = pressure_search(set, lane, now, &first, &k);
      // A negative answer ends the attempt, so the pair search is not reached at low run counts.
      if (pr < 0) return 0;
      found = pr == 1;
      if (!found && n >= 41) {
        found = pair_search(set->slots, lane, now, &first);
        k = 2;
      }
    }
    if (!found) return 0;
    if (claim_window(set, first, k, &claim) != 0) return 0;
  }
  if (run_merge(set, &claim) != 0) return -1;
  if (lane == DEDUP_COMPACT_LANE_BIG)
    set->big_lane_merges.fetch_add(1);
  else
    set->small_lane_merges.fetch_add(1);
  return 1;
}

int dedup_runset_compact(ShardRunSet* set, uint32_t target) {
  if (!set || set->poisoned.load()) return -1;
  if (target == 0) target = 1;
  // Waits for both lanes, so no lane merge is running when the window is claimed and none can
  // start until this one ends.
  std::lock_guard<std::mutex> big(set->big_lane_mu);
  std::lock_guard<std::mutex> small(set->small_lane_mu);
  MergeClaim claim;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    uint32_t n = uint32_t(set->slots.size());
    if (n <= target) return 0;
    // Keeps the newest target - 1 runs and merges the rest into one: 10 runs with target 3 give
    // first = 2 and k = 8, leaving 2 + 1 = 3. A window above DEDUP_COMPACT_MAX_WINDOW is refused,
    // not split.
    uint32_t first = target - 1;
    uint32_t k = n - first;
    int rc = claim_window(set, first, k, &claim);
    if (rc != 0) {
      ledger_log_message(
          LOG_LEVEL_WARN, "dedup", "dedup_merge_window_rejected",
          "[dedup-run] refusing merge window first=%u k=%u (slot_n=%u, snapshot cap=%u, %s) \xE2\x80\x94 "
          "no runs were merged\n",
          first, k, n, DEDUP_RUNSET_LOOKUP_RUNS, rc < 0 ? "out of bounds" : "a member is being merged");
      return -1;
    }
  }
  return run_merge(set, &claim);
}

int dedup_runset_auto_compact(ShardRunSet* set) {
  if (!set || set->poisoned.load()) return -1;
  for (uint32_t round = 0; round < DEDUP_COMPACT_AUTO_ROUNDS; round++) {
    int small = dedup_runset_compact_lane(set, DEDUP_COMPACT_LANE_SMALL);
    if (small < 0) return -1;
    int big = dedup_runset_compact_lane(set, DEDUP_COMPACT_LANE_BIG);
    if (big < 0) return -1;
    // A busy lane also reports 0, so stopping here does not prove that no work is left.
    if (small == 0 && big == 0) break;
  }
  return 0;
}

void dedup_runset_debt(ShardRunSet* set, DedupCompactionDebt* debt) {
  if (!debt) return;
  // Cleared before the set is checked, so a null set yields all zeros.
  memset(debt, 0, sizeof(*debt));
  if (!set) return;
  std::lock_guard<std::mutex> lock(set->live_mu);
  const std::vector<RunsetLiveSlot>& s = set->slots;
  uint32_t n = uint32_t(s.size());
  uint64_t now = ledger_mono_ns();
  uint64_t entries = 0;
  for (const RunsetLiveSlot& slot : s) {
    entries += slot.meta.entry_count;
    if (slot.backoff_until_ns > now) debt->backoff_runs++;
  }
  debt->live_bytes = entries * DEDUP_RUN_ENTRY_SIZE;
  // Tiered pass by position only.
  for (uint32_t i = 0; n >= 4 && i + 4 <= n;) {
    // Windows here do not overlap, and lane weight, merging marks and backoff are ignored.
    uint32_t w = std::min<uint32_t>(8, n - i);
    while (w >= 4 && !balanced(s, i, w))
      w--;
    if (w < 4) {
      i++;
      continue;
    }
    uint64_t total = 0;
    for (uint32_t t = i; t < i + w; t++) {
      total += s[t].meta.entry_count;
      // The inner min stops the age from wrapping when a slot's time is later than now.
      debt->oldest_age_ns = std::max(debt->oldest_age_ns, now - std::min(now, s[t].added_at_ns));
    }
    // Leaves out the entries of the window's first run. Four runs of 1000 entries add 3000
    // entries' bytes and, as four become one, 3 pending runs.
    debt->pending_bytes += (total - s[i].meta.entry_count) * DEDUP_RUN_ENTRY_SIZE;
    debt->pending_runs += w - 1;
    i += w;
  }
  // Pressure pass.
  uint64_t factor = 2;
  bool estimate = true;
  // Repeats the thresholds of pressure_search and writes the same flag, so asking for the estimate
  // can itself latch or clear the pressure state.
  if (n >= 32) {
    set->pressure = 1;
    factor = 1;
  } else if (n >= 28) {
    factor = set->pressure ? 1 : 2;
  } else {
    set->pressure = 0;
    if (n <= 24) estimate = false;
  }
  if (estimate) {
    // Cannot wrap, because the estimate is already off at 24 runs or fewer.
    uint32_t excess = n - 24;
    bool window = false;
    // Only the existence of a window matters, so the shortest lengths are tried first. Merging
    // marks are not consulted.
    for (uint32_t len = 2; len <= 8 && !window; len++) {
      for (uint32_t i = 0; i + len <= n && !window; i++) {
        bool ok = true;
        for (uint32_t t = i; t < i + len && ok; t++)
          ok = now >= s[t].backoff_until_ns;
        if (!ok || !ratio_ok(s, i, len, factor)) continue;
        // At factor 2 only the small lane acts on pressure, so a heavier window is not counted as
        // work.
        if (factor == 2 && weight(s, i, len) > M) continue;
        window = true;
      }
    }
    if (!window) {
      // Without a usable window only the runs above 40 count as excess; from 25 to 40 the estimate
      // is dropped.
      if (n > 40)
        excess = n - 40;
      else
        estimate = false;
    }
    if (estimate) {
      uint32_t pairs = 0;
      for (uint32_t i = 0; i + 2 <= n; i++) {
        if (!s[i].merging && !s[i + 1].merging && now >= s[i].backoff_until_ns && now >= s[i + 1].backoff_until_ns) {
          // Overlapping pairs count separately: three adjacent free runs make two pairs, matching
          // the two runs that merging them would remove.
          pairs++;
        }
      }
      uint32_t p = std::min(excess, pairs);
      // The larger figure replaces the tiered one and is not added to it. With 35 runs, all free,
      // excess is 11 and pairs 34, so a tiered count of 3 becomes 11.
      if (p > debt->pending_runs) {
        debt->pending_runs = p;
        std::vector<uint64_t> counts;
        for (const RunsetLiveSlot& slot : s)
          counts.push_back(slot.meta.entry_count);
        std::sort(counts.begin(), counts.end());
        // The p lightest runs give a low estimate of the bytes involved, and it may only raise the
        // tiered figure.
        uint64_t lightest = 0;
        for (uint32_t t = 0; t < p && t < counts.size(); t++)
          lightest += counts[t];
        debt->pending_bytes = std::max(debt->pending_bytes, lightest * DEDUP_RUN_ENTRY_SIZE);
      }
    }
  }
  debt->input_bytes_total = set->input_bytes.load();
  debt->output_bytes_total = set->output_bytes.load();
  debt->max_shard_live_runs = n;
  // A yes-or-no flag, not the number of merges running.
  debt->active_merges = set->merges_running.load() != 0 ? 1 : 0;
  debt->floor_drops_deferred_total = set->floor_deferred_total.load();
  debt->floor_drops_deferred_consecutive = set->floor_deferred_row.load();
  debt->merge_failures_total = set->merge_failures.load();
  debt->small_lane_merges = set->small_lane_merges.load();
  debt->big_lane_merges = set->big_lane_merges.load();
  debt->total_runs = n;
  debt->shard_count = 1;
}
