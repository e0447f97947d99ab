// Shard run set: open (live runs from the manifest, quarantine of unreadable ones), newest-first lookups plain and
// batched, prefetch, publish (write, verify, then record), floor drops, resets, walks (quarantining a run whose
// body fails its CRC), verification and scrub.
// Invariant: the manifest is appended before the live set changes, so what lookups consult never runs ahead of
// what a restart would load; retired files are deleted only when their last reference goes; every doubt answers
// "cannot prove" (-1), never "absent".
// Callers: the sharded run tier; shard compaction shares the helpers of ledger_dedup_runset_internal.h.
#include "dedup/ledger_dedup_runset.h"

#include <errno.h>
#include <stdlib.h>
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
#include "dedup/ledger_dedup_runset_internal.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"

namespace {

// Test seam: set only by tests, read by every set's merge walks.
std::atomic<uint64_t> g_drop_min_bytes{RUNSET_DROP_MIN_DEFAULT};

// Referenced snapshot of at most 128 live handles, newest first; false (nothing taken) when the shard holds more
// or is poisoned. The flag is read under the lock because a quarantine raises it before it takes a run's slot away:
// a snapshot without that run is never taken from a shard still serving.
bool snapshot(ShardRunSet* set, std::vector<DedupRun*>* out) {
  // The shard's limit and its poison flag are judged under the same lock that guards the slots, so
  // the list copied below is one consistent state of the live set.
  std::lock_guard<std::mutex> lock(set->live_mu);
  if (set->slots.size() > DEDUP_RUNSET_LOOKUP_RUNS || set->poisoned.load()) return false;
  // Reserving first means no push_back below can throw once references have been taken, which
  // would leak them.
  out->reserve(set->slots.size());
  for (const RunsetLiveSlot& s : set->slots) {
    // The extra reference keeps the handle usable after the lock goes, because retire_slot may
    // drop the set's own reference right afterwards.
    dedup_run_ref(s.run);
    out->push_back(s.run);
  }
  return true;
}

// Gives back what a successful snapshot() took. An empty vector is a no-op, which lookup_common
// relies on when it borrows the batch state's handles instead. The last reference to a retired run
// may go here, and its teardown can then run on this thread, so call it without the live-set lock.
void release_all(std::vector<DedupRun*>* runs) {
  for (DedupRun* r : *runs)
    dedup_run_unref(r);
  runs->clear();
}

// Removes the slot at it (its reference marked for unlinking and dropped); caller holds the live-set lock.
void retire_slot(ShardRunSet* set, std::vector<RunsetLiveSlot>::iterator it) {
  // The counters live in the handle, so they are folded into the set's totals while the handle is
  // still referenced; afterwards the numbers would be gone and the totals would fall.
  runset_retire_counters(set, it->run);
  // The mark has to come before the release: the last release looks at it to choose between the
  // reaper and a plain teardown, and only a marked run has its file unlinked. If a snapshot still
  // holds the run, the file stays until that holder lets go.
  dedup_run_mark_for_unlink(it->run);
  dedup_run_unref(it->run);
  set->slots.erase(it);
}

// The filter hint of (identity index, run) from a batch state: the run at its expected position, else searched.
uint8_t batch_hint(const DedupShardBatchState* state, uint32_t index, DedupRun* run, uint32_t position) {
  // Without a matrix, or for an index beyond the batch, the lookup simply goes on without a hint.
  if (!state || !state->verdicts || index >= state->id_count) return RUN_VERDICT_NONE;
  uint32_t k = state->handle_count;
  uint32_t j = position;
  // The expected position holds while the state's own run list is walked. A fresh snapshot may be
  // shifted: after a publish puts C in front of A and B, run A sits at position 1 but in column 0,
  // so it is searched by pointer. Pointers identify runs here because the state's references keep
  // their addresses from being reused.
  if (j >= k || state->runs[j] != run) {
    j = k;
    for (uint32_t t = 0; t < k; t++) {
      if (state->runs[t] == run) {
        j = t;
        break;
      }
    }
    if (j == k) return RUN_VERDICT_NONE;
  }
  // One row per identity, one column per run: with k = 3, identity 2 and run 1 are at byte 2 * 3 +
  // 1 = 7.
  return state->verdicts[size_t(index) * k + j];
}

// Asks runs newest first; sets *failed (referenced) when a run refused because its addressing failed.
int lookup_runs(DedupRun* const* runs, size_t count, const uint8_t* id, DedupRunEntry* entry,
                const DedupShardBatchState* state, uint32_t index, DedupRun** failed) {
  // The order of runs carries meaning: the first run that holds the identity supplies the entry,
  // so a newer record hides older ones. 0 is returned after each run has proved absence for
  // itself.
  for (size_t j = 0; j < count; j++) {
    int rc = dedup_run_lookup_hinted(runs[j], id, entry, batch_hint(state, index, runs[j], uint32_t(j)));
    if (rc == 0) continue;
    if (rc > 0) return 1;
    if (failed && dedup_run_addressing_failed(runs[j])) {
      // The caller releases its snapshot before it reopens the run, and the reopen drops the set's
      // reference, so the failed handle needs a reference of its own until then.
      dedup_run_ref(runs[j]);
      *failed = runs[j];
    }
    // A run that cannot answer ends the search. Going on to older runs could yield an outdated
    // entry or an absence that this run might contradict.
    return -1;
  }
  return 0;
}

// The batch state's handles are still exactly the live set, in order.
bool batch_state_current(ShardRunSet* set, const DedupShardBatchState* state) {
  // A state without a matrix, such as that of a shard that was empty at batch_begin, is never
  // current, so its lookups take a fresh snapshot.
  if (!state || !state->verdicts) return false;
  std::lock_guard<std::mutex> lock(set->live_mu);
  if (set->slots.size() != state->handle_count) return false;
  for (uint32_t j = 0; j < state->handle_count; j++) {
    // Order counts as well as membership, because the lookup asks the runs in the state's order
    // and takes the first hit.
    if (set->slots[j].run != state->runs[j]) return false;
  }
  return true;
}

// Shared path of plain and batched lookups: 1 found, 0 absent, -1 cannot prove. The first attempt
// may find a run whose addressing failed; it is reopened and the second attempt asks a fresh
// snapshot holding the replacement. The second attempt passes no place for a failed run, so a
// further refusal is returned as -1 instead of looping.
int lookup_common(ShardRunSet* set, const uint8_t* id, DedupRunEntry* entry, DedupShardBatchState* state,
                  uint32_t index) {
  if (!set || !id) return -1;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (set->poisoned.load()) return -1;
    std::vector<DedupRun*> fresh;
    DedupRun* const* runs;
    size_t count;
    if (attempt == 0 && batch_state_current(set, state)) {
      // These handles are borrowed from the batch state, whose references last until batch_end;
      // fresh stays empty, so the release below touches nothing.
      runs = state->runs;
      count = state->handle_count;
    } else {
      // More runs than one lookup may consult also ends here: leaving some of them unasked could
      // turn a present identity into a false absence.
      if (!snapshot(set, &fresh)) return -1;
      runs = fresh.data();
      count = fresh.size();
    }
    // With no run in the set, absence is proven without a read, and the case is counted apart from
    // filter negatives.
    if (count == 0) {
      set->empty_lookups.fetch_add(1);
      return 0;
    }
    DedupRun* failed = nullptr;
    int answer = lookup_runs(runs, count, id, entry, state, index, attempt == 0 ? &failed : nullptr);
    release_all(&fresh);
    if (!failed) return answer;
    // Called after the snapshot is released and without any of the set's locks held, since the
    // reopen takes reopen_mu, live_mu and manifest_mu itself.
    int rr = runset_reopen(set, failed);
    dedup_run_unref(failed);
    if (rr != 0) return -1;
  }
  return -1;
}

// One run's place in a merge. buf[pos] is the head while done is false, buf[pos..len) is read but
// not yet merged, and next is the index of the first entry not yet read; stream inputs use next
// too, to work out how far the page cache may be dropped.
struct WalkInput {
  DedupRun* run;
  DedupRunStream* stream;  // null: read through the handle
  std::vector<DedupRunEntry> buf;
  size_t pos;
  size_t len;
  uint64_t next;  // next entry index for handle reads
  bool done;
  uint64_t read_bytes_since_drop;
  // Page-aligned file offset up to which the cache has already been dropped, so that each drop
  // starts where the last one ended.
  uint64_t dropped_to;
  bool track_crc;
  uint32_t crc;  // running CRC over the encoded entries read so far
};

// Replaces the whole buffer, so it may be called only when the entries in it are used up. Answers
// 0 with done set at the end of the run and -1 when the read fails; a negative drop_site leaves
// the page cache alone.
int walk_fill(WalkInput* in, int32_t drop_site) {
  in->pos = 0;
  in->len = 0;
  size_t got = 0;
  if (in->stream) {
    if (dedup_run_stream_read(in->stream, in->buf.data(), in->buf.size(), &got) != 0) return -1;
    in->read_bytes_since_drop += got * DEDUP_RUN_ENTRY_SIZE;
    // Dropping waits until more than 4 MiB have been read, which spares a cache call for each
    // batch.
    if (drop_site >= 0 && in->read_bytes_since_drop > (4u << 20)) {
      // next has not been advanced yet, so next + got is the first unread entry and its file
      // offset is the end of what has been read.
      uint64_t upto = dedup_run_record_off(in->next + got);
      dedup_run_drop_cache(in->run, in->dropped_to, upto, drop_site);
      // The drop rounds down to a page, so the partly read last page is still cached and must be
      // covered by the next drop: an end of 10,000 is remembered as 8,192.
      in->dropped_to = upto & ~uint64_t(4095);
      in->read_bytes_since_drop = 0;
    }
  } else {
    if (dedup_run_read(in->run, in->next, in->buf.data(), in->buf.size(), &got) != 0) return -1;
  }
  // Readers hand out decoded entries, so each is encoded again to feed the CRC. The value is
  // carried from batch to batch and does not depend on where batches end, but it covers the whole
  // run only once the input is done.
  if (in->track_crc) {
    uint8_t encoded[DEDUP_RUN_ENTRY_SIZE];
    for (size_t i = 0; i < got; i++) {
      dedup_run_entry_encode(&in->buf[i], encoded);
      in->crc = wal_crc32_continue(in->crc, encoded, sizeof(encoded));
    }
  }
  in->next += got;
  in->len = got;
  // Only an empty read marks the end. A short batch does not, so an input is asked once more after
  // its last entry.
  if (got == 0) in->done = true;
  return 0;
}

}  // namespace

// Makes the shard refuse lookups. Non-sticky poison belongs to quarantined runs and is lifted by
// dedup_runset_drop_all or dedup_runset_retire_quarantined once those runs have left the manifest;
// sticky poison survives both.
void runset_poison(ShardRunSet* set, bool sticky, const char* event, const char* cause) {
  // Raised before the main flag, and also when the shard is already poisoned, so that a sticky
  // cause arriving second still stops the flag from being lifted.
  if (sticky) set->sticky_poison.store(1);
  // The exchange lets just the call that raises the flag log its cause; later causes add no
  // message while it is up.
  if (set->poisoned.exchange(1) == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", event,
                       "[dedup-run] tier POISONED: %s. Lookups now fail closed rather than report a false absence; "
                       "this does not clear without a restart.\n",
                       cause);
  }
}

// Puts the newest run first, which lookups and merges both rely on to let newer records win. Runs
// given as (max_seq, run_id) (900, 4), (900, 7), (950, 5) end up as 5, 7, 4; the id breaks ties so
// that the order is fixed.
void runset_sort(std::vector<RunsetLiveSlot>* slots) {
  std::sort(slots->begin(), slots->end(), [](const RunsetLiveSlot& a, const RunsetLiveSlot& b) {
    if (a.meta.max_seq != b.meta.max_seq) return a.meta.max_seq > b.meta.max_seq;
    return a.meta.run_id > b.meta.run_id;
  });
}

// Call once for each handle that leaves a slot, including one replaced by a reopen, whose
// successor is a new handle. Otherwise the totals in dedup_runset_filter_stats would lose or
// double its counts.
void runset_retire_counters(ShardRunSet* set, DedupRun* run) {
  uint64_t negatives = 0, unfiltered = 0;
  dedup_run_filter_stats(run, &negatives, &unfiltered);
  set->retired_negatives.fetch_add(negatives);
  set->retired_bypass.fetch_add(unfiltered);
}

uint64_t runset_drop_min_bytes() { return g_drop_min_bytes.load(); }

// Publishing calls this after the manifest record is written and before the handle enters the live
// set, which meets the rename's condition that no other thread holds the handle. A failure is only
// logged, because the run is already recorded and its open handle can serve it.
void runset_name_recorded(ShardRunSet* set, uint64_t run_id, DedupRun* run) {
  char path[DEDUP_RUN_PATH_MAX];
  if (dedup_manifest_run_path(set->manifest, run_id, path, sizeof(path)) != 0 || dedup_run_rename(run, path) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_run_rename_failed",
                       "[dedup-run] %s: run %llu is recorded but keeps its pending name (%s); it is served under "
                       "that name and the next open gives it its final name\n",
                       set->path, (unsigned long long)run_id, strerror(errno));
  }
}

// Swaps a handle whose in-memory addressing failed for a fresh open of the same file. 0 means
// replaced or no longer live, so a caller may retry with a new snapshot; -1 means the old handle
// stays in place and keeps refusing. The caller needs its own reference on failed, as the set's is
// dropped here, and must hold neither live_mu nor manifest_mu.
int runset_reopen(ShardRunSet* set, DedupRun* failed) {
  // Two threads that met the same bad handle queue here; the second finds its pointer gone from
  // the slots and returns 0 without opening the file again.
  std::lock_guard<std::mutex> guard(set->reopen_mu);
  uint64_t run_id = 0;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    auto it =
        std::find_if(set->slots.begin(), set->slots.end(), [&](const RunsetLiveSlot& s) { return s.run == failed; });
    if (it == set->slots.end()) return 0;
    run_id = it->meta.run_id;
  }
  if (dedup_run_addressing_claim(failed)) set->addressing_failures.fetch_add(1);
  char path[DEDUP_RUN_PATH_MAX];
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    if (dedup_manifest_run_path(set->manifest, run_id, path, sizeof(path)) != 0) return -1;
  }
  DedupRun* fresh = nullptr;
  int rc = dedup_run_open_ex(path, 1, &fresh);
  int vr = -1;
  if (rc == 0) {
    DedupRunVerifyCursor c;
    dedup_run_verify_begin(fresh, &c);
    // The unlimited budget checks the whole file in one call. It runs without live_mu, so other
    // lookups go on while a large run is read.
    vr = dedup_run_verify_step(fresh, &c, UINT64_MAX, nullptr);
  }
  // Both 1 (sound) and -1 (corrupt body) go on to the swap: a corrupt body still gets the fresh
  // handle, which then refuses because of its recorded verdict. Any other result leaves nothing
  // usable to install.
  if (rc != 0 || (vr != 1 && vr != -1)) {
    if (fresh) dedup_run_unref(fresh);
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_reopen_failed",
                       "[dedup-run] run %llu (%s) could not be reopened after its handle's addressing failed "
                       "(rc=%d); it keeps refusing every lookup (\"cannot prove\"), and the next scrub step or lookup "
                       "retries. If this persists, restart: startup opens every run afresh, and quarantines one it "
                       "cannot open\n",
                       (unsigned long long)run_id, path, rc != 0 ? rc : vr);
    return -1;
  }
  bool intact = vr == 1;
  // The verdict is stored before the handle is put in a slot, so no lookup meets it unjudged.
  dedup_run_record_scrub(fresh, intact ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    // Searched again because live_mu was free during the verification and the run may have been
    // merged or dropped meanwhile. The fresh handle is then let go unmarked, since the run's file
    // is no longer this function's concern.
    auto it =
        std::find_if(set->slots.begin(), set->slots.end(), [&](const RunsetLiveSlot& s) { return s.run == failed; });
    if (it == set->slots.end()) {
      dedup_run_unref(fresh);
      return 0;
    }
    runset_retire_counters(set, failed);
    // Only the handle changes. The slot keeps its manifest data and therefore its place in the
    // order, so no sort is needed.
    it->run = fresh;
  }
  // This is the set's old reference, dropped outside the lock. The handle is not marked for
  // unlinking, because the fresh one serves the same file.
  dedup_run_unref(failed);
  set->reopened.fetch_add(1);
  ledger_log_message(intact ? LOG_LEVEL_WARN : LOG_LEVEL_ERROR, "dedup", "dedup_run_reopened",
                     "[dedup-run] run %llu (%s): the handle whose addressing failed is replaced by a fresh open, %s\n",
                     (unsigned long long)run_id, path,
                     intact ? "verified intact -- lookups into it answer again"
                            : "whose BODY then failed its CRC -- it stays refused (P29)");
  return 0;
}

// Merges k runs, each sorted by identity and given newest first, and hands each identity to fn
// once with its newest entry. Answers 0 at the end, fn's own non-zero value when it stops the
// walk, and -1 for a failed read or failed addressing. The caller holds references on the runs and
// none of the set's locks. The values in entry_crcs cover whole runs only when the answer is 0.
int runset_merge_walk(ShardRunSet* set, DedupRun* const* runs, uint32_t k, int32_t drop_site, RunsetMergeFn fn,
                      void* user, uint32_t* entry_crcs) {
  std::vector<WalkInput> inputs(k);
  uint64_t drop_min = runset_drop_min_bytes();
  int rc = 0;
  for (uint32_t i = 0; i < k; i++) {
    WalkInput& in = inputs[i];
    in.run = runs[i];
    in.buf.resize(RUNSET_WALK_BATCH);
    in.track_crc = entry_crcs != nullptr;
    in.crc = 0xFFFFFFFFu;
    // Large files are read through a stream with their cache dropped behind; smaller ones go
    // through the handle and leave the page cache as it is.
    if (dedup_run_file_bytes(runs[i]) > drop_min) {
      in.stream = dedup_run_stream_open(runs[i], 0, ledger_io_bulk_read_direct());
      // No early return, here or later: streams that did open must still reach the closing loop
      // below.
      if (!in.stream) rc = -1;
    }
  }
  for (uint32_t i = 0; i < k && rc == 0; i++) {
    if (walk_fill(&inputs[i], inputs[i].stream ? drop_site : -1) != 0) rc = -1;
  }
  while (rc == 0) {
    // The smallest identity among the heads; on ties the newest input (lowest position) holds it.
    int best = -1;
    for (uint32_t i = 0; i < k; i++) {
      const WalkInput& in = inputs[i];
      if (in.done) continue;
      // The strict comparison keeps the lower position on equal identities, and that is the newer
      // run.
      if (best < 0 || memcmp(in.buf[in.pos].id, inputs[best].buf[inputs[best].pos].id, 32) < 0) best = int(i);
    }
    if (best < 0) break;
    // Copied out because advancing this input may refill its buffer and overwrite the entry before
    // fn sees it.
    DedupRunEntry chosen = inputs[best].buf[inputs[best].pos];
    // Every input whose head has this identity moves on, which discards the older versions. With
    // heads 5, 9 in run 0 and 5, 7 in run 1, the walk yields 5 from run 0, then 7, then 9. Each
    // input steps by one entry, so this counts on a run holding an identity once.
    for (uint32_t i = 0; i < k && rc == 0; i++) {
      WalkInput& in = inputs[i];
      if (in.done || memcmp(in.buf[in.pos].id, chosen.id, 32) != 0) continue;
      if (++in.pos == in.len && walk_fill(&in, in.stream ? drop_site : -1) != 0) rc = -1;
    }
    if (rc != 0) break;
    // Without a callback the merge still reads every entry, which is what dedup_runset_verify uses
    // it for.
    if (fn) {
      int cb = fn(user, &chosen);
      if (cb != 0) {
        rc = cb;
        break;
      }
    }
  }
  for (WalkInput& in : inputs) {
    if (in.stream) {
      // Covers the tail that walk_fill had not dropped yet, up to the end of the file, also when
      // the walk stopped early.
      if (drop_site >= 0) dedup_run_drop_cache(in.run, in.dropped_to, dedup_run_file_bytes(in.run), drop_site);
      dedup_run_stream_close(in.stream);
    }
  }
  if (entry_crcs) {
    for (uint32_t i = 0; i < k; i++)
      entry_crcs[i] = inputs[i].crc;
  }
  // A read that went through rotted addressing proves nothing: test every handle and reopen the failed ones.
  bool addressing_bad = false;
  for (uint32_t i = 0; i < k; i++) {
    // The loop does not stop at the first bad handle, so one failed walk gets all of them
    // reopened.
    if (dedup_run_check_addressing(runs[i]) != 0) {
      addressing_bad = true;
      runset_reopen(set, runs[i]);
    }
  }
  // Bad addressing outranks a stop code from fn, because the entries that led fn to stop may have
  // been the wrong ones.
  return addressing_bad ? -1 : rc;
}

// Answers 0 even when some live runs cannot be opened: they are quarantined and the shard starts
// poisoned, so callers must look at dedup_runset_is_poisoned or dedup_runset_quarantined too. -1
// means that no set was created.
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
        runset_poison(set, true, "dedup_manifest_live_gap", "manifest live list returned a NULL record");
        dedup_manifest_close(set->manifest);
        delete set;
        return -1;
      }
      live.push_back(*e);
    }
  }
  std::vector<RunsetLiveSlot> slots;
  for (const RunManifestLive& e : live) {
    char path[DEDUP_RUN_PATH_MAX];
    DedupRun* run = nullptr;
    if (dedup_manifest_run_path(set->manifest, e.run_id, path, sizeof(path)) != 0 || dedup_run_open(path, &run) != 0) {
      // The id is kept because the run has no slot, and without it recovery could not tell which
      // manifest record to retire.
      if (set->quarantine.size() < DEDUP_RUNSET_MAX_SLOTS) set->quarantine.push_back(e.run_id);
      char cause[96];
      snprintf(cause, sizeof(cause), "live run %llu is unreadable", (unsigned long long)e.run_id);
      // Not sticky, so retiring the quarantine after a rebuild can put the shard back into
      // service.
      runset_poison(set, false, "dedup_run_unreadable", cause);
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_quarantined",
                         "[dedup-run] live run %llu at %s is unreadable \xE2\x80\x94 quarantining it and starting with "
                         "a POISONED, UNPROVEN tier; every lookup will answer 'cannot prove' until recovery rebuilds "
                         "the dedup index from segments and retires the run\n",
                         (unsigned long long)e.run_id, path);
      continue;
    }
    slots.push_back(RunsetLiveSlot{e, run, ledger_mono_ns(), 0, 0, 0});
  }
  runset_sort(&slots);
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    set->slots.swap(slots);
  }
  *out = set;
  return 0;
}

// No other thread may be using the set. The scrub holds a reference apart from the slots', hence
// the separate release. Nothing is marked for unlinking, so the files stay for the next open; a
// batch state still open keeps its handles alive past this call.
void dedup_runset_close(ShardRunSet* set) {
  if (!set) return;
  if (set->scrub_run) dedup_run_unref(set->scrub_run);
  for (RunsetLiveSlot& s : set->slots)
    dedup_run_unref(s.run);
  dedup_manifest_close(set->manifest);
  delete set;
}

int dedup_runset_lookup(ShardRunSet* set, const uint8_t* id, DedupRunEntry* entry) {
  return lookup_common(set, id, entry, nullptr, 0);
}

// Takes one snapshot for a whole batch and asks each run's filter about all identities at once, so
// later lookups need neither a new snapshot nor a new filter probe while the live set is
// unchanged. Answers the number of read-aheads requested. A state left empty is valid: its lookups
// work as plain ones. Pair with dedup_runset_batch_end.
uint64_t dedup_runset_batch_begin(ShardRunSet* set, const uint8_t (*ids)[32], const uint64_t* fuse_keys, size_t n,
                                  int prefetch, DedupShardBatchState* state) {
  if (!state) return 0;
  state->id_count = 0;
  state->handle_count = 0;
  state->verdicts = nullptr;
  if (!set || !ids || n == 0 || n > UINT32_MAX || set->poisoned.load()) return 0;
  std::vector<DedupRun*> runs;
  if (!snapshot(set, &runs)) return 0;  // more than 128 runs (lookups take fresh snapshots) or poisoned
  uint32_t k = uint32_t(runs.size());
  uint8_t* matrix = k == 0 ? nullptr : static_cast<uint8_t*>(malloc(n * k));
  uint8_t* column = k == 0 ? nullptr : static_cast<uint8_t*>(malloc(n));
  if (k > 0 && (!matrix || !column)) {
    // Running out of memory costs speed, not correctness: the state stays empty and read-ahead
    // falls back to the call without hints.
    free(matrix);
    free(column);
    release_all(&runs);
    return prefetch ? dedup_runset_prefetch(set, ids, n) : 0;
  }
  uint64_t hints = 0;
  for (uint32_t j = 0; j < k; j++) {
    dedup_run_filter_verdict_many(runs[j], ids, fuse_keys, n, column);
    // The filter fills one column per run, while lookups want one row per identity. With n = 4 and
    // k = 3, run 1 fills bytes 1, 4, 7 and 10, and the prefetch below reads the same bytes by
    // starting at j and stepping by k.
    for (size_t i = 0; i < n; i++)
      matrix[i * k + j] = column[i];
    if (prefetch) hints += dedup_run_prefetch_many_hinted(runs[j], ids, matrix + j, k, n);
    state->runs[j] = runs[j];  // the state keeps the snapshot's references
  }
  free(column);
  state->handle_count = k;
  state->id_count = uint32_t(n);
  state->verdicts = matrix;
  if (k == 0) {
    // An empty shard keeps no matrix; its lookups answer from the live set as it is then.
    state->id_count = 0;
  }
  return hints;
}

// If the live set has changed since batch_begin, this takes a fresh snapshot, and the stored
// verdicts still serve the runs that the state knows.
int dedup_runset_lookup_batched(ShardRunSet* set, DedupShardBatchState* state, uint32_t index, const uint8_t* id,
                                DedupRunEntry* entry) {
  return lookup_common(set, id, entry, state, index);
}

// Answers 0 when absence is proven from memory and 2 for everything else, null arguments and
// poison included. 2 is not a verdict: the caller has to follow it with a real lookup.
int dedup_runset_absent_without_read(ShardRunSet* set, const DedupShardBatchState* state, uint32_t index,
                                     const uint8_t* id) {
  if (!set || !id) return 2;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    if (set->poisoned.load()) return 2;  // read under the lock, as snapshot() does
    if (set->slots.empty()) {
      set->empty_lookups.fetch_add(1);
      return 0;
    }
    if (!state || !state->verdicts || index >= state->id_count || set->slots.size() != state->handle_count) return 2;
    for (uint32_t j = 0; j < state->handle_count; j++) {
      // A run missing from the state would go unasked, so any difference in the live set gives up
      // the shortcut.
      if (set->slots[j].run != state->runs[j]) return 2;
    }
  }
  // The state holds references on its runs, so they stay readable after the live set's lock is dropped; a run
  // published after the check above holds only identities that were still in the partition index then.
  for (uint32_t j = 0; j < state->handle_count; j++) {
    // A single run that cannot rule the identity out settles the matter. A run with failed
    // addressing also becomes 2, which leaves the reopening to the lookup that follows.
    if (dedup_run_absent_without_read(state->runs[j], id, batch_hint(state, index, state->runs[j], j)) != 0) return 2;
  }
  return 0;
}

// Must follow each batch_begin that filled the state, since a run retired in the meantime is not
// torn down while the state refers to it. The fields are reset, so a second call does nothing.
void dedup_runset_batch_end(DedupShardBatchState* state) {
  if (!state) return;
  for (uint32_t j = 0; j < state->handle_count; j++)
    dedup_run_unref(state->runs[j]);
  free(state->verdicts);
  state->verdicts = nullptr;
  state->handle_count = 0;
  state->id_count = 0;
}

// Read-ahead is a hint: 0, as for a shard with too many runs, changes no lookup's answer.
uint64_t dedup_runset_prefetch(ShardRunSet* set, const uint8_t (*ids)[32], size_t n) {
  if (!set || !ids || n == 0 || set->poisoned.load()) return 0;
  std::vector<DedupRun*> runs;
  if (!snapshot(set, &runs)) return 0;
  uint64_t hints = 0;
  for (DedupRun* r : runs)
    hints += dedup_run_prefetch_many(r, ids, n);
  release_all(&runs);
  return hints;
}

// First half of a publish: writes the entries to a pending file and verifies it while neither the
// manifest nor the live set names it. 0 with prepared->run null means there was nothing to
// publish; 0 with a run obliges the caller to commit or discard it.
int dedup_runset_publish_prepare(ShardRunSet* set, const PartitionEntry* entries, size_t n,
                                 DedupRunsetPrepared* prepared) {
  if (!prepared) return -1;
  // Cleared before the other arguments are judged, so after a failure both commit and discard find
  // no run and do nothing.
  memset(prepared, 0, sizeof(*prepared));
  if (!set || (!entries && n > 0)) return -1;
  if (n == 0) return 0;
  uint64_t run_id;
  {
    // The lock covers the id and the path and is released before the file is written, so a long
    // write does not hold up other manifest users.
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    run_id = dedup_manifest_reserve_run_id(set->manifest);
    if (dedup_manifest_pending_path(set->manifest, run_id, prepared->path, sizeof(prepared->path)) != 0) return -1;
  }
  uint64_t written = 0, min_seq = 0, max_seq = 0;
  if (dedup_run_write_stats_filter(prepared->path, entries, n, int(set->write_filter.load()), &written, &min_seq,
                                   &max_seq) != 0) {
    return -1;
  }
  // The writer may keep none of the n entries; the file is then removed and no run is made.
  if (written == 0) {
    unlink(prepared->path);
    return 0;
  }
  DedupRun* run = nullptr;
  // The body is checked before anything refers to the file, so a bad write is simply deleted and
  // needs no quarantine.
  if (dedup_run_verify_open(prepared->path, &run) != 0) {
    unlink(prepared->path);
    return -1;
  }
  prepared->run = run;
  // The count and the sequence range come from the writer, not from n, because they must describe
  // what the file holds.
  prepared->meta = RunManifestLive{run_id, written, min_seq, max_seq, 0};
  return 0;
}

// Second half of a publish: records the run, then makes it visible to lookups. It takes over the
// handle whatever the answer, so the caller must not release it; a later discard is a no-op.
int dedup_runset_publish_commit(ShardRunSet* set, DedupRunsetPrepared* prepared) {
  if (!set || !prepared) return -1;
  DedupRun* run = prepared->run;
  if (!run) return 0;
  prepared->run = nullptr;
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    bool full;
    {
      // live_mu is taken inside manifest_mu here. Code that needs both at once must keep this
      // order, or two threads can deadlock.
      std::lock_guard<std::mutex> live(set->live_mu);
      full = set->slots.size() >= DEDUP_RUNSET_MAX_SLOTS;
    }
    if (full) {
      // Poisoned before the record, so the shard never serves a live set that misses a recorded run.
      dedup_run_unref(run);
      runset_poison(set, true, "dedup_run_slots_exhausted", "no free run slot for a run the manifest already names");
      return -1;
    }
    if (dedup_manifest_add(set->manifest, &prepared->meta) != 0) {
      dedup_run_unref(run);  // the pending file stays for the next open to judge against the records
      return -1;
    }
    runset_name_recorded(set, prepared->meta.run_id, run);
  }
  // Until the slot is added, lookups in this set miss the run although it is recorded, so the
  // caller has to keep these identities answerable elsewhere until this returns 0.
  std::lock_guard<std::mutex> live(set->live_mu);
  set->slots.push_back(RunsetLiveSlot{prepared->meta, run, ledger_mono_ns(), 0, 0, 0});
  // A run just written need not be the newest by sequence, so it may belong behind runs that are
  // already live.
  runset_sort(&set->slots);
  return 0;
}

// Gives up a prepared run: the mark makes the last release delete the pending file. After a
// commit, or a prepare that made no run, there is nothing to do.
void dedup_runset_publish_discard(DedupRunsetPrepared* prepared) {
  if (!prepared || !prepared->run) return;
  dedup_run_mark_for_unlink(prepared->run);
  dedup_run_unref(prepared->run);
  prepared->run = nullptr;
}

int dedup_runset_publish(ShardRunSet* set, const PartitionEntry* entries, size_t n) {
  if (!set || (!entries && n > 0)) return -1;
  if (n == 0) return 0;
  DedupRunsetPrepared prepared;
  // A failed prepare leaves no run behind, so no discard is needed on this path.
  if (dedup_runset_publish_prepare(set, entries, n, &prepared) != 0) return -1;
  return dedup_runset_publish_commit(set, &prepared);
}

// Retires runs that lie wholly at or below floor and answers how many identities they held. With
// floor 500, a run spanning [100, 500] goes and one spanning [400, 501] stays whole. 0 also stands
// for a pass that was put off, and -1 for a poisoned shard or a failed manifest write.
int64_t dedup_runset_floor_drop(ShardRunSet* set, uint64_t floor, uint32_t* dropped, uint32_t* kept) {
  if (dropped) *dropped = 0;
  if (kept) *kept = 0;
  if (!set || set->poisoned.load()) return -1;
  if (floor == 0) return 0;
  // Tried, not waited for: a pass skipped because of a long merge costs only space. The big lane
  // is locked before the small one, as in dedup_runset_drop_all, and both come before manifest_mu
  // and live_mu.
  std::unique_lock<std::mutex> big(set->big_lane_mu, std::try_to_lock);
  if (!big.owns_lock()) {
    set->floor_deferred_total.fetch_add(1);
    uint32_t row = set->floor_deferred_row.fetch_add(1) + 1;
    // Warns on skips 5, 10, 15 and so on in a row; the first pass that gets the lock sets the row
    // back to 0.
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
  std::vector<RunsetLiveSlot> candidates;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    for (const RunsetLiveSlot& s : set->slots) {
      if (candidates.size() >= DEDUP_RUNSET_MAX_SLOTS) break;
      // A zero count or bound gives no usable range, so such a run is kept.
      if (s.meta.entry_count && s.meta.min_seq && s.meta.max_seq && s.meta.max_seq <= floor && s.run) {
        // The headers are read after live_mu is released, and this reference keeps each handle
        // valid until then.
        dedup_run_ref(s.run);
        candidates.push_back(s);
      }
    }
  }
  std::vector<RunsetLiveSlot> drop;
  uint32_t kept_count = 0;
  for (const RunsetLiveSlot& c : candidates) {
    uint64_t hmin = 0, hmax = 0;
    int rc = dedup_run_header_seq_range(c.run, &hmin, &hmax);
    // The header range must lie inside the manifest's; equality is not required. For a manifest
    // range of [100, 500], a header of [120, 480] passes, while [120, 510] is refused because the
    // run could then hold identities above the floor.
    if (rc == 0 && hmin && hmax && hmin >= c.meta.min_seq && hmax <= c.meta.max_seq) {
      drop.push_back(c);
      continue;
    }
    kept_count++;
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_floor_drop_range_mismatch",
                       "[dedup-run] %s: run %llu is NOT dropped at the history floor %llu: its manifest range [%llu, "
                       "%llu] and its header range [%llu, %llu] disagree (or the header is unreadable); kept\n",
                       set->path, (unsigned long long)c.meta.run_id, (unsigned long long)floor,
                       (unsigned long long)c.meta.min_seq, (unsigned long long)c.meta.max_seq, (unsigned long long)hmin,
                       (unsigned long long)hmax);
    dedup_run_unref(c.run);
  }
  if (kept) *kept = kept_count;
  if (drop.empty()) return 0;
  std::vector<uint64_t> ids;
  for (const RunsetLiveSlot& d : drop)
    ids.push_back(d.meta.run_id);
  int rc;
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    // All records are removed in one call that adds no run. If it fails, the live set has not been
    // touched and only the references taken above are given back.
    rc = dedup_manifest_apply(set->manifest, nullptr, ids.data(), ids.size());
  }
  if (rc != 0) {
    for (RunsetLiveSlot& d : drop)
      dedup_run_unref(d.run);
    return -1;
  }
  uint64_t identities = 0;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    for (const RunsetLiveSlot& d : drop) {
      // Looked up again by id, since live_mu was free in between. The slot may be gone: a walk can
      // quarantine a run without holding the lane locks.
      auto it = std::find_if(set->slots.begin(), set->slots.end(),
                             [&](const RunsetLiveSlot& s) { return s.meta.run_id == d.meta.run_id; });
      if (it != set->slots.end()) retire_slot(set, it);
      identities += d.meta.entry_count;
    }
    runset_sort(&set->slots);
  }
  for (RunsetLiveSlot& d : drop)
    dedup_run_unref(d.run);
  ledger_log_message(LOG_LEVEL_INFO, "dedup", "dedup_run_floor_drop",
                     "[dedup-run] %s: retired %u run(s), %llu identities, wholly at or below the history floor %llu\n",
                     set->path, uint32_t(drop.size()), (unsigned long long)identities, (unsigned long long)floor);
  if (dropped) *dropped = uint32_t(drop.size());
  return int64_t(identities);
}

// Empties the shard: forgets the runs live at this moment and the quarantined ones, deletes the
// files of the live ones once unused, and lifts poison that is not sticky.
int dedup_runset_drop_all(ShardRunSet* set) {
  if (!set) return -1;
  // Running merges see the count and stop within 16,384 entries, so the lane locks come free soon.
  set->drop_all_in_progress.fetch_add(1);
  std::unique_lock<std::mutex> big(set->big_lane_mu);
  std::unique_lock<std::mutex> small(set->small_lane_mu);
  set->drop_all_in_progress.fetch_sub(1);
  // Only the ids noted here are dropped. Publishing takes neither lane lock, so a run committed
  // after this point stays both recorded and live.
  std::vector<uint64_t> noted;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    for (const RunsetLiveSlot& s : set->slots) {
      if (noted.size() >= DEDUP_RUNSET_MAX_SLOTS) break;
      noted.push_back(s.meta.run_id);
    }
  }
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    for (uint64_t id : noted) {
      if (dedup_manifest_remove(set->manifest, id) != 0) return -1;
    }
    // Quarantined runs have no slot but are still named by the manifest; left there, the next open
    // would try them again and poison the shard once more.
    for (uint64_t id : set->quarantine) {
      if (dedup_manifest_remove(set->manifest, id) != 0) return -1;
    }
    if (set->quarantine.size() <= DEDUP_RUNSET_MAX_SLOTS) set->quarantine.clear();
  }
  std::lock_guard<std::mutex> lock(set->live_mu);
  for (uint64_t id : noted) {
    auto it = std::find_if(set->slots.begin(), set->slots.end(),
                           [&](const RunsetLiveSlot& s) { return s.meta.run_id == id; });
    if (it != set->slots.end()) retire_slot(set, it);
  }
  // The quarantined runs behind non-sticky poison have just left the manifest, so it can go. A
  // sticky cause is not cured by dropping runs.
  if (!set->sticky_poison.load()) set->poisoned.store(0);
  return 0;
}

uint32_t dedup_runset_quarantined(ShardRunSet* set) {
  if (!set) return 0;
  // The quarantine list is guarded by manifest_mu, not by live_mu, because its changes go together
  // with manifest records.
  std::lock_guard<std::mutex> lock(set->manifest_mu);
  return uint32_t(set->quarantine.size());
}

// Call only after the identities of the quarantined runs have been rebuilt elsewhere: once the
// flag is lifted, lookups may answer "absent" for anything still missing. On -1 the list and the
// poison both stay, so lookups go on refusing.
int dedup_runset_retire_quarantined(ShardRunSet* set) {
  if (!set) return -1;
  std::lock_guard<std::mutex> lock(set->manifest_mu);
  if (set->quarantine.empty()) return 0;
  for (uint64_t id : set->quarantine) {
    if (dedup_manifest_remove(set->manifest, id) != 0) return -1;
  }
  bool sticky = set->sticky_poison.load() != 0;
  ledger_log_message(
      LOG_LEVEL_WARN, "dedup", "dedup_run_quarantine_retired",
      "[dedup-run] %u quarantined run(s) retired after recovery rebuilt their identities from "
      "segments; %s\n",
      uint32_t(set->quarantine.size()),
      sticky ? "the tier stays POISONED for another cause (restart to clear)" : "the tier serves lookups again");
  set->quarantine.clear();
  // Last step, so that lookups resume only when all the records are gone.
  if (!sticky) set->poisoned.store(0);
  return 0;
}

namespace {

// Bridges the merge walk's one-entry callback to DedupScanFn, which also wants the status, the
// phase and the terminal id split into sequence and index. A non-zero answer passes through and
// stops the walk.
struct ScanAdapter {
  DedupScanFn fn;
  void* user;
};

int scan_adapter(void* user, const DedupRunEntry* e) {
  auto* a = static_cast<ScanAdapter*>(user);
  return a->fn(a->user, e, e->status, e->phase, terminal_id_seq(e->terminal_id), terminal_id_index(e->terminal_id));
}

// Takes a live run whose body failed its CRC out of service as open does with an unreadable one: the shard is
// poisoned before the slot goes, so no lookup ever finds the set without the run and still serving; the run stays
// live in the manifest (its file stays too) and joins the quarantine, which recovery retires once it has rebuilt
// what the run held.
void quarantine_run(ShardRunSet* set, DedupRun* run) {
  // Marked first, because batches and snapshots may hold this handle and go on using it after its
  // slot is gone.
  dedup_run_mark_corrupt(run);
  uint64_t run_id = 0;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    auto it = std::find_if(set->slots.begin(), set->slots.end(), [&](const RunsetLiveSlot& s) { return s.run == run; });
    if (it == set->slots.end()) return;  // already gone: merged, dropped or quarantined by another walk
    run_id = it->meta.run_id;
  }
  char cause[96];
  snprintf(cause, sizeof(cause), "live run %llu failed its body CRC", (unsigned long long)run_id);
  runset_poison(set, false, "dedup_run_body_quarantined", cause);
  char path[DEDUP_RUN_PATH_MAX] = "";
  {
    // live_mu has been released by now: taking manifest_mu while holding it would reverse the lock
    // order used by the publish commit.
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    if (dedup_manifest_run_path(set->manifest, run_id, path, sizeof(path)) != 0) path[0] = 0;
    // Two walks can both get past the slot check above. Listing the id twice would make the
    // retirement remove the same manifest record twice.
    if (std::find(set->quarantine.begin(), set->quarantine.end(), run_id) == set->quarantine.end() &&
        set->quarantine.size() < DEDUP_RUNSET_MAX_SLOTS) {
      set->quarantine.push_back(run_id);
    }
  }
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    // Searched by id this time, not by handle, since a reopen may have put a new handle into the
    // slot meanwhile.
    auto it = std::find_if(set->slots.begin(), set->slots.end(),
                           [&](const RunsetLiveSlot& s) { return s.meta.run_id == run_id; });
    if (it != set->slots.end()) {
      runset_retire_counters(set, it->run);
      // Released without the unlink mark, unlike in retire_slot, because the file has to stay as
      // long as the manifest names it.
      dedup_run_unref(it->run);
      set->slots.erase(it);
    }
  }
  ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_quarantined",
                     "[dedup-run] live run %llu at %s failed its body CRC \xE2\x80\x94 quarantining it; the shard is "
                     "POISONED and every lookup will answer 'cannot prove' until recovery rebuilds the dedup index "
                     "from segments and retires the run\n",
                     (unsigned long long)run_id, path);
}

// A walk that met a run it cannot vouch for: vr 2 (the handle's addressing failed) reopens it, anything else
// quarantines the run. Answers -1.
int walk_refuse(ShardRunSet* set, DedupRun* run, int vr) {
  if (vr == 2) {
    // The file was not found bad, only this handle, so there is no quarantine: this walk fails and
    // a later one can use the replacement.
    runset_reopen(set, run);
    return -1;
  }
  ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_walk_poisoned_run",
                     "[dedup-run] walk refused: a live run of this shard failed its body CRC, so its entries "
                     "cannot be trusted; the dedup tier has to be rebuilt from segments\n");
  quarantine_run(set, run);
  return -1;
}

}  // namespace

// Hands each live identity to callback once, newest entry first choice, and answers 0 only for a
// complete walk whose bytes matched. On any other answer the caller must throw away what it has
// received. A null callback still reads and checks everything.
int dedup_runset_walk(ShardRunSet* set, DedupScanFn callback, void* user) {
  if (!set || set->poisoned.load()) return -1;
  std::vector<DedupRun*> runs;
  if (!snapshot(set, &runs)) return -1;
  if (runs.empty()) return 0;
  int32_t drop_site = ledger_io_walk_drop_scope();
  // Nothing leaves the walk before every run's body has matched its CRC once, as lookups require: a run never
  // checked is verified here (the verdict stays with the handle), one that failed is refused.
  int rc = 0;
  for (DedupRun* r : runs) {
    int state = dedup_run_body_state(r);
    if (state == 1) continue;
    // Stays -1 for a body already known to be corrupt, which is then refused without reading it
    // again.
    int vr = -1;
    if (state == 0) {
      DedupRunVerifyCursor c;
      dedup_run_verify_begin(r, &c);
      if (drop_site >= 0 && dedup_run_file_bytes(r) > runset_drop_min_bytes())
        dedup_run_verify_drop_behind(&c, drop_site);
      vr = dedup_run_verify_step(r, &c, UINT64_MAX, nullptr);
    }
    if (vr == 1) {
      dedup_run_record_scrub(r, 1);
      continue;
    }
    rc = walk_refuse(set, r, vr);
    break;
  }
  if (rc == 0) {
    ScanAdapter adapter{callback, user};
    std::vector<uint32_t> entry_crcs(runs.size());
    rc = runset_merge_walk(set, runs.data(), uint32_t(runs.size()), drop_site, callback ? scan_adapter : nullptr,
                           &adapter, entry_crcs.data());
    // A whole walk also holds what it read against each stored body CRC: a body verified earlier may have rotted
    // since. The walk then fails, and its callers drop everything it handed them.
    for (size_t i = 0; rc == 0 && i < runs.size(); i++) {
      int cr = dedup_run_check_entries_crc(runs[i], entry_crcs[i]);
      // The answers -1 and 2 mean the same here as in the verification step, so they can be passed
      // on as they are.
      if (cr != 1) rc = walk_refuse(set, runs[i], cr);
    }
  }
  release_all(&runs);
  return rc;
}

// Checks each live run afresh, whatever an earlier verdict said, and stops at the first bad one.
// Unlike the walk it does not quarantine: a corrupt run keeps its slot and refuses through its
// recorded verdict.
int dedup_runset_verify(ShardRunSet* set) {
  if (!set || set->poisoned.load()) return -1;
  std::vector<DedupRun*> runs;
  if (!snapshot(set, &runs)) return -1;
  if (runs.empty()) return 0;
  int rc = 0;
  for (DedupRun* r : runs) {
    DedupRunVerifyCursor c;
    dedup_run_verify_begin(r, &c);
    int vr = dedup_run_verify_step(r, &c, UINT64_MAX, nullptr);
    if (vr == 1) {
      dedup_run_record_scrub(r, 1);
      continue;
    }
    rc = -1;
    if (vr == 2) {
      runset_reopen(set, r);
    } else {
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_body_corrupt",
                         "[dedup-run] a live run failed body CRC\n");
      // A body known rotten must stop answering "absent" at once, also when an earlier check had passed it.
      dedup_run_record_scrub(r, 0);
    }
    break;
  }
  // A second pass reads all entries through the merge with no callback and no CRCs, which tests
  // that they can be read and that the handles' addressing still holds. The negative site leaves
  // the page cache alone.
  if (rc == 0) rc = runset_merge_walk(set, runs.data(), uint32_t(runs.size()), -1, nullptr, nullptr);
  release_all(&runs);
  return rc;
}

// Verifies live runs in rising id order, at most about budget bytes per call, and keeps its place
// in scrub_run and scrub_cursor between calls. With live ids 3, 5, 9 and scrub_resume at 5, run 9
// is next; after it the pass is counted and the search starts again at 3. Answers the bytes read.
uint64_t dedup_runset_scrub_step(ShardRunSet* set, uint64_t budget) {
  if (!set || set->poisoned.load() || budget == 0) return 0;
  std::lock_guard<std::mutex> guard(set->scrub_mu);
  uint64_t used = 0;
  bool restarted = false;
  while (used < budget) {
    if (!set->scrub_run) {
      DedupRun* next = nullptr;
      uint64_t next_id = 0;
      {
        std::lock_guard<std::mutex> lock(set->live_mu);
        for (const RunsetLiveSlot& s : set->slots) {
          // Runs already known to be corrupt are passed over. The slots are sorted by sequence,
          // not by id, so the whole list is searched for the smallest id above the resume point.
          if (s.meta.run_id <= set->scrub_resume || dedup_run_body_state(s.run) == -1) continue;
          if (!next || s.meta.run_id < next_id) {
            next = s.run;
            next_id = s.meta.run_id;
          }
        }
        // This reference outlasts the call, since a large run may take many steps.
        if (next) dedup_run_ref(next);
      }
      if (!next) {
        // The wrap to the start happens once per call. Without this, a shard with no eligible run
        // would loop forever, as no bytes are ever used up.
        if (restarted) break;
        if (set->scrub_resume != 0) set->scrub_passes.fetch_add(1);
        set->scrub_resume = 0;
        restarted = true;
        continue;
      }
      set->scrub_run = next;
      set->scrub_run_id = next_id;
      dedup_run_verify_begin(next, &set->scrub_cursor);
      if (dedup_run_file_bytes(next) > runset_drop_min_bytes()) {
        dedup_run_verify_drop_behind(&set->scrub_cursor, IO_DROP_SITE_DEDUP_RUN_SCRUB);
      }
    }
    bool live;
    {
      std::lock_guard<std::mutex> lock(set->live_mu);
      // Compared by id, so a run whose handle was replaced still counts as live. One that has left
      // the set is let go at once, as the scrub's reference would otherwise hold back its
      // teardown.
      live = std::any_of(set->slots.begin(), set->slots.end(),
                         [&](const RunsetLiveSlot& s) { return s.meta.run_id == set->scrub_run_id; });
    }
    DedupRun* run = set->scrub_run;
    if (!live) {
      dedup_run_unref(run);
      set->scrub_run = nullptr;
      set->scrub_resume = set->scrub_run_id;
      continue;
    }
    uint64_t read = 0;
    int vr = dedup_run_verify_step(run, &set->scrub_cursor, budget - used, &read);
    used += read;
    set->scrub_bytes.fetch_add(read);
    if (vr == 0) {
      // No progress and no verdict: going on would spin, because used would not grow.
      if (read == 0) break;
      continue;
    }
    if (vr == 1) {
      dedup_run_record_scrub(run, 1);
    } else if (vr == -1) {
      if (dedup_run_record_scrub(run, 0) == 1) set->scrub_failures.fetch_add(1);
    } else {
      // The reopen verifies the whole fresh handle itself, so the scrub can move on. Those bytes
      // count neither against the budget nor in scrub_bytes.
      runset_reopen(set, run);
    }
    dedup_run_unref(run);
    set->scrub_run = nullptr;
    // The resume point advances whatever the verdict was, so one bad run cannot hold up the rest.
    set->scrub_resume = set->scrub_run_id;
  }
  return used;
}

void dedup_runset_scrub_stats(ShardRunSet* set, uint64_t* passes, uint64_t* bytes, uint64_t* failures) {
  if (passes) *passes = set ? set->scrub_passes.load() : 0;
  if (bytes) *bytes = set ? set->scrub_bytes.load() : 0;
  if (failures) *failures = set ? set->scrub_failures.load() : 0;
}

// Counts runs whose body has not been judged yet; those found corrupt are not included.
uint32_t dedup_runset_unverified_runs(ShardRunSet* set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> lock(set->live_mu);
  uint32_t count = 0;
  for (const RunsetLiveSlot& s : set->slots)
    count += dedup_run_body_state(s.run) == 0 ? 1 : 0;
  return count;
}

uint32_t dedup_runset_run_count(ShardRunSet* set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> lock(set->live_mu);
  return uint32_t(set->slots.size());
}

// Sums the manifest's counts per run, so an identity present in two runs counts twice until a
// merge joins them.
uint64_t dedup_runset_entry_count(ShardRunSet* set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> lock(set->live_mu);
  uint64_t total = 0;
  for (const RunsetLiveSlot& s : set->slots)
    total += s.meta.entry_count;
  return total;
}

uint64_t dedup_runset_empty_lookups(ShardRunSet* set) { return set ? set->empty_lookups.load() : 0; }
// A null set counts as poisoned, in line with lookups, which answer -1 for it.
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

// Adds the counts of handles that have left the set to those of the live ones, so retiring or
// reopening a run does not lose its history.
void dedup_runset_filter_stats(ShardRunSet* set, uint64_t* negatives, uint64_t* bypass, uint64_t* valid_filter_runs) {
  uint64_t neg = 0, byp = 0, valid = 0;
  if (set) {
    neg = set->retired_negatives.load();
    byp = set->retired_bypass.load();
    std::lock_guard<std::mutex> lock(set->live_mu);
    for (const RunsetLiveSlot& s : set->slots) {
      uint64_t n = 0, u = 0;
      dedup_run_filter_stats(s.run, &n, &u);
      neg += n;
      byp += u;
      valid += uint64_t(dedup_run_has_valid_filter(s.run));
    }
  }
  if (negatives) *negatives = neg;
  if (bypass) *bypass = byp;
  if (valid_filter_runs) *valid_filter_runs = valid;
}

// Adds to totals without clearing it, so one struct can gather several shards; the caller zeroes
// it first. 32-bit filters count in both columns: two 16-bit runs and one 32-bit run add 3 to
// fuse_runs and 1 to fuse32_runs.
void dedup_runset_filter_totals(ShardRunSet* set, DedupFilterTotals* totals) {
  if (!set || !totals) return;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    for (const RunsetLiveSlot& s : set->slots) {
      DedupRunFilterInfo info;
      dedup_run_filter_info(s.run, &info);
      totals->filter_bytes += info.resident_bytes;
      if (info.kind == 2 || info.kind == 3) totals->fuse_runs++;
      if (info.kind == 3) totals->fuse32_runs++;
      totals->filter_drops += info.drops;
      totals->index_retirements += info.index_retirements;
    }
  }
  totals->addressing_failed += set->addressing_failures.load();
  totals->reopened += set->reopened.load();
}

// Affects runs prepared from now on; existing files keep their filters. Modes other than 0 and 2
// are ignored without notice.
void dedup_runset_set_write_filter(ShardRunSet* set, uint32_t mode) {
  if (set && (mode == 0 || mode == 2)) set->write_filter.store(mode);
}

void dedup_runset_test_poison(ShardRunSet* set) {
  if (set) runset_poison(set, true, "dedup_run_test_poison", "TEST-ONLY hook");
}

void dedup_runset_test_unpoison(ShardRunSet* set) {
  // Clears the main flag but not the sticky one, so after dedup_runset_test_poison a later
  // quarantine can no longer be lifted by retiring it.
  if (set) set->poisoned.store(0);
}

// Takes neither lane lock, so it can retire a run while a merge is working on it. The index is
// turned into an id at once, because positions may shift between the locks.
int dedup_runset_test_retire_unlocked(ShardRunSet* set, uint32_t index) {
  if (!set) return -1;
  uint64_t run_id;
  {
    std::lock_guard<std::mutex> lock(set->live_mu);
    if (index >= set->slots.size()) return -1;
    run_id = set->slots[index].meta.run_id;
  }
  {
    std::lock_guard<std::mutex> lock(set->manifest_mu);
    if (dedup_manifest_remove(set->manifest, run_id) != 0) return -1;
  }
  std::lock_guard<std::mutex> lock(set->live_mu);
  auto it = std::find_if(set->slots.begin(), set->slots.end(),
                         [&](const RunsetLiveSlot& s) { return s.meta.run_id == run_id; });
  if (it != set->slots.end()) retire_slot(set, it);
  return 0;
}

int dedup_runset_test_slot_meta(ShardRunSet* set, uint32_t index, uint32_t* reserved, uint64_t* entries,
                                uint8_t* merging) {
  if (!set) return -1;
  std::lock_guard<std::mutex> lock(set->live_mu);
  if (index >= set->slots.size()) return -1;
  const RunsetLiveSlot& s = set->slots[index];
  if (reserved) *reserved = s.meta.reserved;
  if (entries) *entries = s.meta.entry_count;
  if (merging) *merging = s.merging;
  return 0;
}

DedupRun* dedup_runset_test_run(ShardRunSet* set, uint32_t index) {
  if (!set) return nullptr;
  std::lock_guard<std::mutex> lock(set->live_mu);
  if (index >= set->slots.size()) return nullptr;
  // The reference passes to the caller, who must release it with dedup_run_unref.
  dedup_run_ref(set->slots[index].run);
  return set->slots[index].run;
}

void dedup_runset_test_drop_min_bytes(uint64_t bytes) {
  // All ones restores the default. 0 makes any non-empty run count as large, so even small files
  // go through the stream and cache-dropping path.
  g_drop_min_bytes.store(bytes == ~0ULL ? RUNSET_DROP_MIN_DEFAULT : bytes);
}
