// The idempotency census: live tally, anchors, the recount over a checkpoint image, the cold tier and history,
// its thread, and the metrics record built from the last result.
// Invariant: results only come from a completed recount whose anchor mark and epoch still stood at the end; the
// live tally is fed in frame order by one thread and never stops.
// Called through the engine's census entries (open/start/shutdown, the history writer, the committed-WAL
// checkpoint, the metrics readers); everything it reads of the node comes through the services record.
#include "dedup/ledger_idem_census.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "dedup/ledger_dedup_store.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/ledger_segment.h"
#include "wal/ledger_wal_record.h"

namespace {

constexpr const char* COMPONENT = "engine";
constexpr uint64_t WRITER_WAIT_MS = 120000;
constexpr uint64_t DEFER_RETRY_MS = 60000;
constexpr uint64_t FAIL_RETRY_MS = 300000;
constexpr int CENSUS_RECOUNT_CHECKPOINT_TRIES = 3;
constexpr uint64_t FLOOR_MOVED_INTERVAL_CAP_MS = 900000;
constexpr uint32_t POS_PAGE = 4096;

// Relies on the final phases being contiguous from PHASE_POSTED to PHASE_EXPIRED; a phase numbered
// outside that range counts as open.
bool final_phase(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }

uint64_t wall_ms() {
  timespec ts;
  // The wall clock can jump, so it serves retry times and last_unix_ms, while pacing, deadlines
  // and durations use ledger_mono_ns.
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000ULL + uint64_t(ts.tv_nsec) / 1000000ULL;
}

// The census runs only on a single-lane node.
bool census_on(IdemCensusState* c, const DedupServices* s) {
  // The acquire load pairs with the release store in dedup_census_init: whoever sees 1 also sees
  // the marks array.
  return c != nullptr && s != nullptr && c->initialised.load(std::memory_order_acquire) != 0 &&
         s->config->wal_lane_count < 2;
}

// The single-lane history writer of this node: the owner's query-record emitter, which feeds the live tally in
// frame order and is let walk frames through history_drain; the segments it writes stand for it here.
bool history_writer(const DedupServices* s) { return s->segments != nullptr && s->config->wal_lane_count < 2; }

uint64_t history_floor(const DedupServices* s) {
  return s->segments != nullptr ? s->segments->floor.load(std::memory_order_acquire) : 0;
}

bool leaked_reserve(uint8_t phase, uint8_t status, uint64_t seq) {
  // The same shape that the store front answers as absent, so the recount does not count
  // identities a lookup would deny.
  return phase == PHASE_VOIDED && status == uint8_t(ERR_DISK_WRITE) && seq == 0;
}

void publish_tally(IdemCensusState* c) {
  // The three values change under one lock, so a reader cannot pair a key count with the seq or
  // epoch of another moment.
  std::lock_guard<std::mutex> hold(c->publish_lock);
  c->pub_seq = c->last_done_seq;
  c->pub_keys = c->keys;
  c->pub_epoch = c->epoch.load();
}

// A two-level counter of key positions: 4,096 u32 counters per 4,096 seqs, created on first use.
struct PositionSet {
  // pages[i] covers seqs i * 4096 to i * 4096 + 4095 and stays null until one of them is added.
  // The set owns the pages and frees them, so it is handed around by pointer.
  std::vector<uint32_t*> pages;
  // Sum of the counters of each page, which lets count_in take a fully covered page in one step.
  std::vector<uint64_t> totals;
  uint64_t total = 0;
  uint64_t bytes = 0;
  ~PositionSet() {
    for (uint32_t* p : pages) free(p);
  }
  bool add(uint64_t seq) {
    uint64_t page = seq / POS_PAGE;
    if (page >= pages.size()) {
      // Sizes are powers of two from 64 pages, which cover seqs below 262,144. Seq 300,000 lies in
      // page 73, so an empty set starts with 128 pages and the seq uses counter 992 of that page.
      size_t n = pages.empty() ? (seq >= 262144 ? 128 : 64) : pages.size();
      while (n <= page) n *= 2;
      try {
        pages.resize(n, nullptr);
        totals.resize(n, 0);
      } catch (...) {
        return false;
      }
    }
    if (pages[page] == nullptr) {
      pages[page] = static_cast<uint32_t*>(calloc(POS_PAGE, sizeof(uint32_t)));
      // False means out of memory; the set is then incomplete and the caller has to give up the
      // recount.
      if (pages[page] == nullptr) return false;
      bytes += POS_PAGE * sizeof(uint32_t);
    }
    pages[page][seq % POS_PAGE]++;
    totals[page]++;
    total++;
    return true;
  }
  uint32_t at(uint64_t seq) const {
    uint64_t page = seq / POS_PAGE;
    return page < pages.size() && pages[page] != nullptr ? pages[page][seq % POS_PAGE] : 0;
  }
  // Count of positions in (low, high].
  uint64_t count_in(uint64_t low, uint64_t high) const {
    uint64_t n = 0;
    if (high <= low) return 0;
    for (uint64_t page = 0; page < pages.size(); page++) {
      if (pages[page] == nullptr) continue;
      uint64_t first = page * POS_PAGE, last = first + POS_PAGE - 1;
      if (last <= low || first > high) continue;
      // first > low, because low itself is outside the range.
      if (first > low && last <= high) {
        n += totals[page];
        continue;
      }
      // Clips the page to the range. For (5000, 9000], page 1 gives 5001 to 8191 and page 2 gives
      // 8192 to 9000.
      for (uint64_t s = std::max(first, low + 1); s <= std::min(last, high); s++) n += pages[page][s - first];
    }
    return n;
  }
};

// Read budget of a recount: bytes per second (0 = unpaced); sleeps while ahead of the clock by 1 ms or more, in
// steps of at most 100 ms; false when the thread is stopping.
struct Pacer {
  IdemCensusState* census;
  uint64_t bytes_per_s;
  uint64_t start_ns;
  uint64_t bytes = 0;
  bool charge(uint64_t n) {
    bytes += n;
    // Also keeps the division below away from zero.
    if (bytes_per_s == 0) return true;
    for (;;) {
      // Checked again after each sleep, so a stop waits for one step of at most 100 ms.
      if (census->stop.load()) return false;
      // Time by which the bytes charged so far should have been read. At 1,048,576 bytes per
      // second, 196,608 bytes are due after 187.5 ms, so a reader with no time elapsed sleeps 100
      // ms and then about 87.5 ms. Long double avoids the 64-bit overflow that bytes * 1e9 would
      // reach near 18.4 GB.
      uint64_t due_ns = uint64_t((long double)bytes * 1e9L / (long double)bytes_per_s);
      uint64_t elapsed = ledger_mono_ns() - start_ns;
      if (due_ns < elapsed + 1000000ULL) return true;
      uint64_t wait = std::min<uint64_t>(due_ns - elapsed, 100000000ULL);
      std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
  }
};

constexpr uint64_t PACE_HISTORY_ROW_BYTES = 384;
// Charge for 4,096 visited cold entries of 48 bytes, the size of DedupRunEntry: 196,608 bytes.
constexpr uint64_t PACE_COLD_BLOCK_BYTES = 4096 * 48;

struct ColdWalk {
  IdemRecountResult* r;
  const std::vector<IdemImageEntry>* image;
  PositionSet* keys;
  PositionSet* open;
  IdemCensusState* census;
  Pacer* pacer;
  bool oom;
};

int cold_visit(void* user, const DedupRunEntry* entry, uint8_t status, uint8_t phase, uint64_t seq, uint32_t) {
  ColdWalk* w = static_cast<ColdWalk*>(user);
  IdemRecountResult* r = w->r;
  r->cold++;
  // Charging once per 4,096 entries keeps clock reads out of the per-entry path. A false answer
  // means the thread is stopping, and returning 1 ends the scan.
  if (r->cold % 4096 == 0 && !w->pacer->charge(PACE_COLD_BLOCK_BYTES)) return 1;
  IdemImageEntry probe{};
  memcpy(probe.id, entry->id, 32);
  // Needs the image sorted by the same memcmp order on id; run_recount sorts it before the scan
  // starts.
  bool in_image = std::binary_search(w->image->begin(), w->image->end(), probe,
                                     [](const IdemImageEntry& a, const IdemImageEntry& b) {
                                       return memcmp(a.id, b.id, 32) < 0;
                                     });
  // An identity held in both tiers was already counted from the image, so it adds to overlap and
  // not to keys.
  if (in_image) {
    r->overlap++;
    return w->census->stop.load() ? 1 : 0;
  }
  // Published after the anchor: its history lies past the walk's top, so counting it as a key would report
  // keys without history whenever the tier moves on under load.
  if (seq > r->seq) {
    r->cold_ahead++;
    return w->census->stop.load() ? 1 : 0;
  }
  if (leaked_reserve(phase, status, seq)) return 0;
  // Seq 0 is no usable position, since ranges in count_in exclude their low end. The key counts in
  // the total but stays out of the position sets.
  if (seq == 0) {
    r->keys_position_unknown++;
    r->keys++;
    return 0;
  }
  r->keys++;
  // keys takes this position whatever the phase, open takes it for non-final phases as well. open
  // is therefore a subset of keys, which the later subtraction of the two relies on.
  if (!w->keys->add(seq) || (!final_phase(phase) && !w->open->add(seq))) {
    w->oom = true;
    return 1;
  }
  return w->census->stop.load() ? 1 : 0;
}

struct HistoryPace {
  Pacer* pacer;
  uint64_t rows_charged;
};

int history_progress(void* context, uint64_t records_seen, uint64_t) {
  HistoryPace* h = static_cast<HistoryPace*>(context);
  // records_seen is a running total, so the increase since the last call is charged: going from
  // 1,000 to 1,500 charges 500 * 384 = 192,000 bytes.
  uint64_t fresh = records_seen > h->rows_charged ? records_seen - h->rows_charged : 0;
  h->rows_charged = records_seen;
  return h->pacer->charge(fresh * PACE_HISTORY_ROW_BYTES) ? 0 : 1;
}

// History ring count at the last entry at or below bound (the baseline when none).
uint64_t ring_count_at(const IdemCensusState* c, uint64_t bound) {
  uint64_t n = c->hist_baseline;
  // Needs ascending seqs. With baseline 40 and entries (10, 42) and (12, 45), a bound of 11 gives
  // 42 and a bound of 9 gives 40.
  for (uint32_t i = 0; i < c->hist_len && c->hist[i].seq <= bound; i++) n = c->hist[i].count;
  return n;
}

uint64_t running_sum_at(const IdemCensusState* c, uint64_t floor) {
  uint64_t n = 0;
  // The positions array holds running sums in ascending seq order, so the last entry at or below
  // floor is the answer; a floor below the first entry gives 0.
  for (uint64_t i = 0; i < c->positions_len && c->positions[i].seq <= floor; i++) n = c->positions[i].count;
  return n;
}

// Under result_lock; ring_lock and publish_lock are taken inside.
int retired_between_locked(IdemCensusState* c, uint64_t new_floor, uint64_t* out) {
  *out = 0;
  const IdemRecountResult& r = c->last;
  // Nothing has retired since the last recount unless the floor rose above the one it used.
  if (new_floor <= r.floor) return 0;
  uint64_t pub_seq;
  {
    std::lock_guard<std::mutex> hold(c->publish_lock);
    pub_seq = c->pub_seq;
  }
  std::lock_guard<std::mutex> ring(c->ring_lock);
  // Unknown when the tally has not reached the new floor, or when ring entries were lost.
  // hist_overflow_remembered covers the time after an overflow, when the baseline no longer stands
  // at the recount's seq.
  if (pub_seq < new_floor || c->hist_overflow || c->hist_overflow_remembered) return -1;
  // Positions known to the recount come from its array, later rows from the ring. With a recount
  // at seq 500 and a new floor of 620, the array gives the part between the floors that it knows,
  // and the ring adds the rows of frames 501 to 620.
  uint64_t n = running_sum_at(c, new_floor) - running_sum_at(c, r.floor);
  uint64_t bound = std::min(new_floor, pub_seq);
  if (r.seq < bound) n += ring_count_at(c, bound) - c->hist_baseline;
  *out = n;
  return 0;
}

void log_outcome(bool deferred, const char* reason) {
  ledger_log_message(deferred ? LOG_LEVEL_INFO : LOG_LEVEL_WARN, COMPONENT, "idem_recount",
                     "[idem] idempotency/history recount %s: %s\n", deferred ? "deferred" : "failed", reason);
}

// Returns 1 (deferred) or -1 (failed) after counting and logging.
int recount_not_done(IdemCensusState* c, bool deferred, const char* reason) {
  // Takes result_lock itself, so a caller must not hold it.
  std::lock_guard<std::mutex> hold(c->result_lock);
  (deferred ? c->deferred : c->failed)++;
  // A deferred recount may be asked for again after 60 seconds, a failed one after 300.
  c->next_attempt_ms = wall_ms() + (deferred ? DEFER_RETRY_MS : FAIL_RETRY_MS);
  log_outcome(deferred, reason);
  return deferred ? 1 : -1;
}

// Waits for the tally to reach the anchor's mark: 0 ready, 1 deferred reason set.
int wait_for_mark(IdemCensusState* c, const DedupServices* s, uint64_t image_seq, uint64_t* keys_out,
                  uint64_t* epoch_out, const char** reason) {
  uint64_t deadline = ledger_mono_ns() + WRITER_WAIT_MS * 1000000ULL;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(c->publish_lock);
      // dedup_census_ckpt_target overwrites the target and a reseed raises the epoch. In either
      // case the mark no longer belongs to this image, and waiting longer would not bring it back.
      if (c->target_seq != image_seq || c->target_epoch != c->epoch.load()) {
        *reason = "the anchor's tally mark was lost (a reseed or a newer anchor)";
        return 1;
      }
      // Both conditions are needed: dedup_tally_frame_begin can set the mark when a later frame
      // starts, before last_done_seq has reached the target.
      if (c->mark_found && c->last_done_seq >= c->target_seq) {
        *keys_out = c->mark_keys;
        *epoch_out = c->target_epoch;
        return 0;
      }
    }
    if (c->stop.load()) {
      *reason = "stopping";
      return 1;
    }
    if (ledger_mono_ns() > deadline) {
      *reason = "the history writer did not reach the anchor in time";
      return 1;
    }
    // The history writer feeds the tally: let it walk up to 1,024 frames here, and wait only when it walked none.
    uint64_t walked = s->history_drain != nullptr ? s->history_drain(s->context, 1024) : 0;
    if (walked == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int run_recount(IdemCensusState* c, const DedupServices* s, std::vector<IdemImageEntry>& image, uint64_t image_seq) {
  uint64_t t0 = ledger_mono_ns();
  const char* reason = nullptr;
  IdemRecountResult r{};
  // Fixes the tally's key count at the anchor first. Later metrics and drift checks add the
  // tally's growth since this count to the recounted totals.
  if (wait_for_mark(c, s, image_seq, &r.tally_keys, &r.tally_epoch, &reason) != 0) {
    return recount_not_done(c, true, reason);
  }
  r.seq = image_seq;
  DedupStoreHandle* store = s->store;
  bool can_scan = store != nullptr && store->ops != nullptr && store->ops->scan_all != nullptr;
  // The order matters to the binary search in cold_visit alone, so without a cold scan the sort is
  // skipped.
  if (can_scan) {
    std::sort(image.begin(), image.end(),
              [](const IdemImageEntry& a, const IdemImageEntry& b) { return memcmp(a.id, b.id, 32) < 0; });
  }
  PositionSet keys, open;
  for (const IdemImageEntry& e : image) {
    r.hot++;
    r.keys++;
    if (e.seq == 0) {
      r.keys_position_unknown++;
      continue;
    }
    // Final keys go into keys, pending ones into both sets, the same split cold_visit makes.
    if (!keys.add(e.seq) || (!final_phase(e.phase) && !open.add(e.seq))) {
      return recount_not_done(c, false, "out of memory");
    }
  }
  // The budget's clock starts here, so time spent waiting for the mark or sorting earns no read
  // credit.
  Pacer pacer{c, uint64_t(s->config->idem_recount_read_mib_per_s) * 1048576ULL, ledger_mono_ns()};
  if (can_scan) {
    ColdWalk w{&r, &image, &keys, &open, c, &pacer, false};
    // The walk reads every cold run once; what it read is dropped behind it rather than kept in the page cache.
    int prev_site = ledger_io_walk_drop_scope();
    ledger_io_walk_drop_scope_set(IO_DROP_SITE_DEDUP_RUN_COLD_WALK);
    int rc = dedup_store_scan_all(store, cold_visit, &w);
    // Restored before any of the returns below, so the thread does not keep the walk's scope.
    ledger_io_walk_drop_scope_set(prev_site);
    // The order of these tests picks the right outcome: the callback also ends the scan with a
    // non-zero code when memory runs out or the thread stops, and that must not be reported as a
    // storage fault.
    if (w.oom) return recount_not_done(c, false, "out of memory");
    if (c->stop.load()) return recount_not_done(c, true, "stopping");
    if (rc != 0) {
      return recount_not_done(c, false, "the cold tier walk was incomplete (storage fault or poisoned tier)");
    }
  }
  // History over (floor, seq] without the install gaps; again while the floor moves.
  uint64_t gaps[IDEM_INSTALL_GAPS_MAX][2] = {};
  // Clamped to the size of the arrays. A gap is a pair (low, high] with its low end excluded, as
  // count_in expects.
  uint32_t ngaps = std::min<uint32_t>(s->install_gaps != nullptr ? s->install_gaps(s->context, gaps) : 0,
                                      IDEM_INSTALL_GAPS_MAX);
  uint64_t lows[IDEM_INSTALL_GAPS_MAX], highs[IDEM_INSTALL_GAPS_MAX];
  for (uint32_t i = 0; i < ngaps; i++) {
    lows[i] = gaps[i][0];
    highs[i] = gaps[i][1];
  }
  SegmentCensusSummary sum{};
  uint64_t floor = 0;
  for (int walk = 0;; walk++) {
    // Allows three walks. If the floor also moved during the third, the recount is deferred
    // instead of mixing rows of one floor with keys of another.
    if (walk == 3) return recount_not_done(c, true, "the history floor kept moving during the walk");
    floor = history_floor(s);
    if (s->segments != nullptr) {
      HistoryPace pace{&pacer, 0};
      int rc = segment_head_census_scan(s->segments, floor, image_seq, lows, highs, ngaps, history_progress,
                                        &pace, &sum);
      if (c->stop.load()) return recount_not_done(c, true, "stopping");
      if (rc != 0) return recount_not_done(c, false, "a history segment slot could not be read");
    }
    // An unchanged floor after the scan means that the rows were counted against the same floor
    // that splits the keys below.
    if (history_floor(s) == floor) break;
  }
  // A reseed during the walks starts a new tally epoch, and the key count taken at the mark could
  // no longer be compared with it.
  if (c->epoch.load() != r.tally_epoch) {
    return recount_not_done(c, true, "a snapshot install reseeded the history writer");
  }
  r.floor = floor;
  r.history_rows = sum.distinct_heads;
  r.history_repeat_rows = sum.duplicate_heads;
  r.rows_read = sum.records_seen;
  r.oldest_commit_hlc = sum.lowest_timestamp;
  // Split the positions at the floor and the gaps.
  uint64_t top = ~uint64_t(0);
  // Keys still stored although their history at or below the floor is gone; they are taken out of
  // r.keys further down.
  r.keys_retired_held = keys.count_in(0, floor);
  uint64_t open_in_gaps = 0;
  for (uint32_t i = 0; i < ngaps; i++) {
    // Clips a gap to (floor, image_seq], so keys already counted as retired are not counted a
    // second time. With floor 100, a gap (50, 130] becomes (100, 130].
    uint64_t lo = std::max(lows[i], floor);
    uint64_t hi = std::min(highs[i], image_seq);
    if (hi <= lo) continue;
    r.keys_in_gaps += keys.count_in(lo, hi);
    open_in_gaps += open.count_in(lo, hi);
  }
  uint64_t above = keys.count_in(floor, top);
  r.keys = r.keys - r.keys_retired_held;
  // What remains are the keys that should have a history row or still be open.
  r.keys_in_window = above - r.keys_in_gaps;
  r.open_keys = open.count_in(floor, top) - open_in_gaps;
  r.keys_below_history_floor = 0;
  // An open key has no final row yet, so it stands in for one. With 100 keys in the window, 95
  // rows and 3 open keys, 98 are expected and 2 keys miss their history.
  r.expected_history = r.history_rows + r.open_keys;
  r.history = r.keys_in_gaps + r.expected_history;
  r.keys_missing_history = r.keys_in_window > r.expected_history ? r.keys_in_window - r.expected_history : 0;
  r.keys_without_history = r.keys_below_history_floor + r.keys_missing_history;
  // Keys without a position may own some of the rows, so they are credited before rows are called
  // keyless: 101 expected against 100 in the window plus 1 unknown gives 0.
  uint64_t known = r.keys_in_window + r.keys_position_unknown;
  r.history_without_key = r.expected_history > known ? r.expected_history - known : 0;
  r.mismatch = r.keys_without_history + r.history_without_key;
  // Positions array: running count of final keys per position above the floor.
  std::vector<IdemSeqCount> positions;
  try {
    positions.reserve(1024);
    uint64_t running = 0;
    // Pages and counters are visited in ascending order, which yields the sorted array that
    // running_sum_at needs.
    for (uint64_t page = 0; page < keys.pages.size(); page++) {
      if (keys.pages[page] == nullptr) continue;
      for (uint32_t i = 0; i < POS_PAGE; i++) {
        uint64_t position = page * POS_PAGE + i;
        uint32_t n = keys.pages[page][i];
        if (n == 0 || position <= floor) continue;
        // Open keys are left out because they hold no history row that could retire. With 5 keys
        // at a position and 2 of them open, the sum grows by 3.
        running += n - open.at(position);
        positions.push_back(IdemSeqCount{position, running});
      }
    }
  } catch (...) {
    return recount_not_done(c, false, "out of memory (positions)");
  }
  IdemSeqCount* kept = nullptr;
  if (!positions.empty()) {
    // Allocated with malloc because c->positions is released with free. A failure here leaves the
    // previous result and its array in place.
    kept = static_cast<IdemSeqCount*>(malloc(positions.size() * sizeof(IdemSeqCount)));
    if (kept == nullptr) return recount_not_done(c, false, "out of memory (positions)");
    memcpy(kept, positions.data(), positions.size() * sizeof(IdemSeqCount));
  }
  r.memory_bytes = keys.bytes + open.bytes + (keys.pages.size() + open.pages.size()) * 8 +
                   positions.size() * sizeof(IdemSeqCount);
  r.valid = 1;
  uint64_t duration = ledger_mono_ns() - t0;
  std::lock_guard<std::mutex> hold(c->result_lock);
  const IdemRecountResult prev = c->last;
  // Drift against the live tally since the previous recount.
  if (prev.valid && prev.tally_epoch == r.tally_epoch && r.tally_keys >= prev.tally_keys) {
    uint64_t d = r.tally_keys - prev.tally_keys;
    uint64_t retired = 0;
    // Has to run before c->last and c->positions are replaced, since it reads the previous recount
    // from them.
    int known_retired = retired_between_locked(c, floor, &retired);
    if (known_retired != 0) {
      c->last_drift_keys = 0;
      c->last_drift_history = 0;
    } else {
      // What is held now plus what retired must equal what was held before plus what was added.
      // With 1,000 keys before, 50 new and 30 retired, a count of 1,020 gives drift 0 and 1,019
      // gives -1.
      int64_t dk = int64_t(r.keys + retired) - int64_t(prev.keys + d);
      int64_t dh = int64_t(r.history + retired) - int64_t(prev.history + d);
      c->last_drift_keys = dk;
      c->last_drift_history = dh;
      if (dk != 0 || dh != 0) {
        c->drift++;
        ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "idem_recount_drift",
                           "[idem] recount at seq=%lu disagrees with the live tally since seq=%lu: keys %+ld (counted "
                           "%lu), history %+ld%s. Something changed the stored identities or history that no "
                           "committed frame explains (a key lost or resurrected by publish, compaction or reclaim; a "
                           "history row lost or duplicated)\n",
                           (unsigned long)r.seq, (unsigned long)prev.seq, (long)dk, (unsigned long)r.keys, (long)dh,
                           "");
      }
    }
  }
  c->last = r;
  free(c->positions);
  c->positions = kept;
  c->positions_len = positions.size();
  c->completed++;
  c->duration_ns = duration;
  c->last_unix_ms = wall_ms();
  c->next_attempt_ms = 0;
  {
    std::lock_guard<std::mutex> ring(c->ring_lock);
    // Lost entries cannot be rebuilt, so the ring restarts from the current total. That total may
    // include rows past r.seq, hence the remembered flag, which keeps retirement unknown until a
    // recount completes without a new overflow.
    if (c->hist_overflow) {
      c->hist_len = 0;
      c->hist_baseline = c->history;
      c->hist_overflow = 0;
      c->hist_overflow_remembered = 1;
    } else {
      c->hist_overflow_remembered = 0;
      uint32_t drop = 0;
      while (drop < c->hist_len && c->hist[drop].seq <= r.seq) drop++;
      // Entries up to r.seq are folded into the baseline, which becomes the row count at the
      // recount. With entries at 10, 20 and 30 and r.seq 20, the baseline takes the count at 20
      // and the entry at 30 stays.
      if (drop > 0) {
        c->hist_baseline = c->hist[drop - 1].count;
        memmove(c->hist, c->hist + drop, (c->hist_len - drop) * sizeof(IdemSeqCount));
        c->hist_len -= drop;
      }
    }
    // Re-arms the high-water request in dedup_tally_frame_done.
    c->hist_high_water = 0;
  }
  if (r.history_without_key != 0 || r.keys_missing_history != 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "idem_history_mismatch",
                       "[idem] at seq=%lu (floor %lu) idempotency keys and retained history disagree: %lu transfer(s) "
                       "keep history without an idempotency key (a retry would post again), %lu key(s) have no "
                       "history row. keys_v=%lu history_v=%lu\n",
                       (unsigned long)r.seq, (unsigned long)r.floor, (unsigned long)r.history_without_key,
                       (unsigned long)r.keys_missing_history, (unsigned long)r.keys_in_window,
                       (unsigned long)r.expected_history);
  }
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "idem_recount_done",
                     "[idem] recount seq=%lu floor=%lu keys=%lu history=%lu mismatch=%lu retired_held=%lu hot=%lu "
                     "cold=%lu overlap=%lu rows_read=%lu (%u cached, %u read) %.1f ms\n",
                     (unsigned long)r.seq, (unsigned long)r.floor, (unsigned long)r.keys, (unsigned long)r.history,
                     (unsigned long)r.mismatch, (unsigned long)r.keys_retired_held, (unsigned long)r.hot,
                     (unsigned long)r.cold, (unsigned long)r.overlap, (unsigned long)r.rows_read,
                     sum.segments_from_cache, sum.segments_read, double(duration) / 1e6);
  return 0;
}

// Whether the thread should ask the next checkpoint for an anchor now.
bool want_anchor(IdemCensusState* c, const DedupServices* s, bool kicked) {
  uint64_t now = wall_ms();
  std::lock_guard<std::mutex> hold(c->result_lock);
  // A pending retry time also holds back a kick.
  if (c->next_attempt_ms != 0 && c->next_attempt_ms > now) return false;
  // Without a result of the current epoch the metrics have no base to build on, so the interval is
  // not waited for.
  if (!c->last.valid || c->last.tally_epoch != c->epoch.load() || kicked) return true;
  uint64_t interval_s = s->config->idem_recount_interval_s;
  // A wall clock that stepped back gives 0 instead of a huge unsigned difference.
  uint64_t since = now > c->last_unix_ms ? now - c->last_unix_ms : 0;
  uint64_t floor = history_floor(s);
  if (floor != c->last.floor) {
    uint64_t retired = 0;
    if (retired_between_locked(c, floor, &retired) != 0) {
      // While the retired count is unknown the totals are not current, so the wait is capped at 15
      // minutes: an interval of 3,600 s becomes 900 s, one of 60 s stays, and 0, which turns
      // periodic recounts off, also becomes 900 s.
      uint64_t f = interval_s == 0 ? FLOOR_MOVED_INTERVAL_CAP_MS
                                   : std::min<uint64_t>(interval_s * 1000, FLOOR_MOVED_INTERVAL_CAP_MS);
      return since >= f;
    }
  }
  return interval_s != 0 && since >= interval_s * 1000;
}

void thread_main(IdemCensusState* c, const DedupServices* s) {
  while (!c->stop.load()) {
    // Naps about one second in steps of 100 ms, so a stop or a kick is noticed early.
    for (int i = 0; i < 10 && !c->stop.load() && !c->kick.load(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (c->stop.load()) break;
    bool kicked = c->kick.exchange(0) != 0;
    bool waiting;
    {
      std::lock_guard<std::mutex> hold(c->result_lock);
      waiting = c->image != nullptr;
    }
    // An image already handed over is recounted before a new anchor is considered. The result_lock
    // is released by now, which dedup_census_run_waiting needs because it takes that lock itself.
    if (waiting) {
      dedup_census_run_waiting(c, s);
      continue;
    }
    if (want_anchor(c, s, kicked)) {
      // Just a request: the next checkpoint sees the flag in dedup_census_ckpt_target and leaves
      // an image behind.
      c->anchor_wanted.store(1);
      std::lock_guard<std::mutex> hold(c->result_lock);
      c->requests++;
    }
  }
}

}  // namespace

void dedup_census_init(IdemCensusState* c) {
  if (c == nullptr) return;
  if (c->initialised.load()) return;
  c->marks = static_cast<IdemSeqCount*>(calloc(IDEM_MARK_RING, sizeof(IdemSeqCount)));
  // If the allocation failed the flag stays 0, and census_on then turns the other entries into
  // no-ops.
  c->initialised.store(c->marks != nullptr ? 1 : 0, std::memory_order_release);
}

int dedup_census_start(IdemCensusState* c, const DedupServices* s) {
  if (c == nullptr || s == nullptr || c->initialised.load() == 0) return -1;
  // Returns 0 on a node that has no census to run or whose thread is already up; neither counts as
  // a failed start.
  if (!history_writer(s) || s->config->wal_lane_count >= 2 || c->started) return 0;
  c->stop.store(0);
  try {
    // The thread keeps its own copy of the services: the caller's record may live on its stack.
    c->thread = std::thread([c, services = *s] {
      pthread_setname_np(pthread_self(), "odb-idemcount");
      thread_main(c, &services);
    });
  } catch (...) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "thread_start_failed",
                       "[idem] failed to start the idempotency/history recount thread; the keys/history gauges stay "
                       "not-ready\n");
    return -1;
  }
  c->started = 1;
  return 0;
}

void dedup_census_stop(IdemCensusState* c) {
  if (c == nullptr) return;
  c->stop.store(1);
  if (c->started) {
    // After the join nothing uses the thread's copy of the services any more. What that copy
    // points to has to stay alive until then.
    c->thread.join();
    c->started = 0;
  }
}

void dedup_census_destroy(IdemCensusState* c) {
  if (c == nullptr) return;
  // Joined before the locks are taken, because the thread may need result_lock to finish its
  // recount.
  dedup_census_stop(c);
  std::scoped_lock hold(c->result_lock, c->ring_lock);
  free(c->image);
  c->image = nullptr;
  c->image_count = 0;
  free(c->hist);
  c->hist = nullptr;
  c->hist_len = c->hist_cap = 0;
  free(c->positions);
  c->positions = nullptr;
  c->positions_len = 0;
  free(c->marks);
  c->marks = nullptr;
  c->initialised.store(0);
}

void dedup_census_kick(IdemCensusState* c) {
  if (c != nullptr) c->kick.store(1);
}

int dedup_census_run_waiting(IdemCensusState* c, const DedupServices* s) {
  if (!census_on(c, s)) return -1;
  // Allows one recount at a time and lets dedup_census_recount wait for one already under way.
  std::lock_guard<std::mutex> run(c->run_lock);
  std::vector<IdemImageEntry> image;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> hold(c->result_lock);
    if (c->image == nullptr) return -1;
    // Copied out and released under the lock, so the long recount runs without result_lock and a
    // checkpoint can offer the next image meanwhile.
    image.assign(c->image, c->image + c->image_count);
    seq = c->image_seq;
    free(c->image);
    c->image = nullptr;
    c->image_count = 0;
  }
  return run_recount(c, s, image, seq);
}

int dedup_census_recount(IdemCensusState* c, const DedupServices* s) {
  if (c == nullptr || s == nullptr || c->initialised.load() == 0) return -1;
  if (!history_writer(s) || s->config->wal_lane_count >= 2) {
    return recount_not_done(c, false, "no single-lane history writer on this node");
  }
  // Recounts an offered anchor. The census thread may take it first: its recount runs under the run lock, so it is
  // over once that lock is ours, and its outcome answers this call. 2: no anchor was offered since the mark.
  struct Mark {
    uint64_t completed, deferred, failed;
  };
  auto mark = [c]() {
    std::lock_guard<std::mutex> hold(c->result_lock);
    return Mark{c->completed, c->deferred, c->failed};
  };
  auto run_offered = [c, s](const Mark& before) {
    int rc = dedup_census_run_waiting(c, s);
    std::lock_guard<std::mutex> hold(c->result_lock);
    // The counters decide, not rc alone: -1 stands for a failed recount as well as for no image
    // waiting. If no counter moved, no recount ended since the mark and the answer is 2.
    if (c->completed != before.completed) return 0;
    if (c->failed != before.failed) return -1;
    if (c->deferred != before.deferred) return 1;
    return rc == -1 ? 2 : rc;
  };
  // An anchor a checkpoint already offered is recounted as it stands; otherwise each try asks the next checkpoint
  // for an anchor, runs one, and recounts the image it left.
  int rc = run_offered(mark());
  for (int attempt = 0; rc == 2 && attempt < CENSUS_RECOUNT_CHECKPOINT_TRIES && s->checkpoint != nullptr; attempt++) {
    c->anchor_wanted.store(1);
    // Marked before the checkpoint runs, so a recount that the census thread finishes between the
    // offer and the call below still counts as this try's outcome.
    Mark before = mark();
    (void)s->checkpoint(s->context);
    rc = run_offered(before);
  }
  if (rc != 2) return rc;
  // Leaves the request standing, so a later checkpoint can still provide the anchor.
  c->anchor_wanted.store(1);
  return recount_not_done(c, true, "no checkpoint anchor (the checkpoint did not run or failed)");
}

void dedup_census_last(IdemCensusState* c, IdemRecountResult* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  if (c == nullptr || c->initialised.load() == 0) return;
  std::lock_guard<std::mutex> hold(c->result_lock);
  *out = c->last;
}

int dedup_census_retired_since(IdemCensusState* c, const DedupServices* s, uint64_t new_floor, uint64_t* retired) {
  if (!census_on(c, s) || retired == nullptr) return -1;
  std::lock_guard<std::mutex> hold(c->result_lock);
  return retired_between_locked(c, new_floor, retired);
}

void dedup_census_get_metrics(IdemCensusState* c, const DedupServices* s, IdemCensusMetrics* m) {
  if (m == nullptr) return;
  memset(m, 0, sizeof(*m));
  if (!census_on(c, s)) return;
  uint64_t pub_seq, pub_keys, pub_epoch;
  {
    // Copied in one go and released before result_lock is taken, so the two locks are not nested
    // in the reverse order of retired_between_locked.
    std::lock_guard<std::mutex> hold(c->publish_lock);
    pub_seq = c->pub_seq;
    pub_keys = c->pub_keys;
    pub_epoch = c->pub_epoch;
  }
  m->counts_seq = pub_seq;
  m->accepted_total = c->accepted_total.load();
  m->rejected_total = c->rejected_total.load();
  std::lock_guard<std::mutex> hold(c->result_lock);
  const IdemRecountResult& r = c->last;
  m->recount_seq = r.seq;
  m->completed = c->completed;
  m->failed = c->failed;
  m->deferred = c->deferred;
  m->drift = c->drift;
  m->last_drift_keys = c->last_drift_keys;
  m->last_drift_history = c->last_drift_history;
  m->duration_ns = c->duration_ns;
  m->last_unix_ms = c->last_unix_ms;
  // The published tally must be of the recount's epoch and at or past its seq and key count;
  // otherwise the difference below would be meaningless or wrap. Until then counts_ready stays 0
  // and the totals read 0.
  bool ready = r.valid && r.tally_epoch == pub_epoch && r.seq <= pub_seq && r.tally_keys <= pub_keys;
  if (!ready) return;
  uint64_t floor = history_floor(s);
  uint64_t retired = 0;
  int known = retired_between_locked(c, floor, &retired);
  m->counts_ready = 1;
  // With an unknown retired count the totals are still given, but with nothing subtracted, and
  // counts_current is 0 to mark them as possibly too high.
  m->counts_current = floor == r.floor || known == 0 ? 1 : 0;
  if (known != 0) retired = 0;
  uint64_t added = pub_keys - r.tally_keys;
  // Recounted total plus growth minus retirement: 1,000 keys, a tally gone from 5,000 to 5,040 and
  // 25 retired give 1,015. The comparison holds the result at 0 instead of letting it wrap.
  m->keys_distinct = r.keys + added > retired ? r.keys + added - retired : 0;
  m->history_retained = r.history + added > retired ? r.history + added - retired : 0;
  m->keys_without_history = r.keys_without_history;
  m->keys_missing_history = r.keys_missing_history;
  m->history_without_key = r.history_without_key;
  m->mismatch = r.mismatch;
  m->keys_below_history_floor = r.keys_below_history_floor;
  m->keys_position_unknown = r.keys_position_unknown;
  m->keys_retired_held = r.keys_retired_held;
  m->keys_in_gaps = r.keys_in_gaps;
  m->oldest_commit_hlc = r.oldest_commit_hlc;
}

int dedup_census_ledger_slot(IdemCensusState* c, const DedupServices* s, uint32_t index, uint32_t* ledger,
                             uint64_t* accepted, uint64_t* rejected) {
  if (!census_on(c, s) || index >= IDEM_LEDGER_SLOTS) return 0;
  const IdemLedgerSlot& slot = c->ledgers[index];
  // Pairs with the release store in dedup_tally_record, so the ledger number is readable once used
  // is 1.
  if (slot.used.load(std::memory_order_acquire) == 0) return 0;
  if (ledger) *ledger = slot.ledger.load();
  if (accepted) *accepted = slot.accepted.load();
  if (rejected) *rejected = slot.rejected.load();
  return 1;
}

void dedup_census_ledger_other(IdemCensusState* c, const DedupServices* s, uint64_t* accepted, uint64_t* rejected) {
  bool on = census_on(c, s);
  if (accepted) *accepted = on ? c->other_accepted.load() : 0;
  if (rejected) *rejected = on ? c->other_rejected.load() : 0;
}

void dedup_tally_frame_begin(IdemCensusState* c, const DedupServices* s, uint64_t seq) {
  if (!census_on(c, s)) return;
  c->last_key_valid = 0;
  c->last_row_valid = 0;
  c->frame_rows = 0;
  c->frame_seq = seq;
  std::lock_guard<std::mutex> hold(c->publish_lock);
  // The target was passed without a frame of that number ending, so the count before this frame's
  // keys is the one that belongs to it.
  if (c->mark_pending && c->target_epoch == c->epoch.load() && c->target_seq < seq) {
    c->mark_pending = 0;
    c->mark_found = 1;
    c->mark_seq = c->target_seq;
    c->mark_keys = c->keys;
  }
}

void dedup_tally_record(IdemCensusState* c, const DedupServices* s, const LedgerWalDecoded* record) {
  // A transfer counts as a key once: when it is rejected, when it becomes pending, or when it
  // posts in a single phase. The later posting of a pending transfer adds a history row but no
  // key.
  if (!census_on(c, s) || record == nullptr) return;
  bool key = record->status != 0 || record->phase == PHASE_PENDING ||
             (record->phase == PHASE_POSTED && (record->flags & TRANSFER_FLAG_SINGLE_PHASE) != 0);
  // Consecutive records of one transfer count once. Just the last id is remembered, so records of
  // the same transfer have to be adjacent in the frame.
  if (key && !(c->last_key_valid && memcmp(c->last_key_id, record->transfer_id, 32) == 0)) {
    memcpy(c->last_key_id, record->transfer_id, 32);
    c->last_key_valid = 1;
    c->keys++;
    bool accepted = record->status == 0;
    (accepted ? c->accepted_total : c->rejected_total).fetch_add(1);
    // Multiplicative hash with linear probing. The mask works as a modulo only while
    // IDEM_LEDGER_SLOTS is a power of two.
    uint32_t start = uint32_t(record->ledger_id * 0x9E3779B1u) & (IDEM_LEDGER_SLOTS - 1);
    IdemLedgerSlot* slot = nullptr;
    for (uint32_t i = 0; i < IDEM_LEDGER_SLOTS; i++) {
      IdemLedgerSlot* candidate = &c->ledgers[(start + i) & (IDEM_LEDGER_SLOTS - 1)];
      if (candidate->used.load(std::memory_order_acquire) == 0) {
        // The ledger number is stored before used is released, so a reader does not see a slot in
        // use without its number. The check and the stores need no compare-and-swap because one
        // thread feeds the tally.
        candidate->ledger.store(record->ledger_id);
        candidate->used.store(1, std::memory_order_release);
        slot = candidate;
        break;
      }
      if (candidate->ledger.load() == record->ledger_id) {
        slot = candidate;
        break;
      }
    }
    // Slots are not given back here, so once the table is full, a ledger without a slot is counted
    // in the shared "other" totals.
    if (slot != nullptr) {
      (accepted ? slot->accepted : slot->rejected).fetch_add(1);
    } else {
      (accepted ? c->other_accepted : c->other_rejected).fetch_add(1);
    }
  }
  // Tested separately from the key rule: a single-phase posting adds a key and a row, a pending
  // record just a key.
  if (final_phase(record->phase) && !(c->last_row_valid && memcmp(c->last_row_id, record->transfer_id, 32) == 0)) {
    memcpy(c->last_row_id, record->transfer_id, 32);
    c->last_row_valid = 1;
    c->frame_rows++;
  }
}

void dedup_tally_frame_done(IdemCensusState* c, const DedupServices* s, uint64_t seq) {
  if (!census_on(c, s)) return;
  c->last_key_valid = 0;
  c->last_row_valid = 0;
  // Frames without final rows get no ring entry; ring_count_at then answers with the entry before
  // them.
  if (c->frame_rows != 0) {
    std::lock_guard<std::mutex> ring(c->ring_lock);
    c->history += c->frame_rows;
    bool stored = false;
    if (c->hist_len == c->hist_cap && c->hist_cap < IDEM_HISTORY_RING_MAX) {
      uint32_t cap = c->hist_cap == 0 ? IDEM_HISTORY_RING_FIRST : c->hist_cap * 2;
      // If realloc fails, the old ring stays valid and in use, and this entry is lost when the
      // ring is full.
      void* grown = realloc(c->hist, size_t(cap) * sizeof(IdemSeqCount));
      if (grown != nullptr) {
        c->hist = static_cast<IdemSeqCount*>(grown);
        c->hist_cap = cap;
      }
    }
    if (c->hist_len < c->hist_cap) {
      c->hist[c->hist_len++] = IdemSeqCount{seq, c->history};
      stored = true;
    }
    // One missing entry makes later differences unreliable, so the flag holds retirement unknown
    // from here on.
    if (!stored) c->hist_overflow = 1;
    // Asks for a recount before the ring fills, since a completed one trims it. The latch keeps
    // this from firing again on later frames until a recount or a reseed clears it.
    if (c->hist_len > IDEM_HISTORY_RING_HIGH_WATER && !c->hist_high_water) {
      c->hist_high_water = 1;
      c->anchor_wanted.store(1);
      c->kick.store(1);
    }
  }
  c->frame_rows = 0;
  std::lock_guard<std::mutex> hold(c->publish_lock);
  // When the ring is full, this slot holds the oldest mark; it is overwritten and the head moves
  // on by one.
  c->marks[(c->mark_head + c->mark_count) % IDEM_MARK_RING] = IdemSeqCount{seq, c->keys};
  if (c->mark_count < IDEM_MARK_RING) {
    c->mark_count++;
  } else {
    c->mark_head = (c->mark_head + 1) % IDEM_MARK_RING;
  }
  // The target frame itself ends here, so its own keys belong to the anchor's count.
  if (c->mark_pending && c->target_epoch == c->epoch.load() && c->target_seq <= seq) {
    c->mark_pending = 0;
    c->mark_found = 1;
    c->mark_seq = c->target_seq;
    c->mark_keys = c->keys;
  }
  // Set under the same lock as the mark, since wait_for_mark checks the two together.
  c->last_done_seq = seq;
  c->pub_seq = seq;
  c->pub_keys = c->keys;
  c->pub_epoch = c->epoch.load();
}

void dedup_tally_reseed(IdemCensusState* c, const DedupServices* s, uint64_t seq) {
  if (!census_on(c, s)) return;
  {
    std::lock_guard<std::mutex> hold(c->publish_lock);
    // The new epoch invalidates a pending anchor and makes the last recount not ready. keys and
    // history run on, because later sums use their differences within one epoch.
    c->epoch.fetch_add(1);
    c->reseed_seq = seq;
    c->last_done_seq = seq;
    c->mark_head = 0;
    c->mark_count = 1;
    // One mark at the reseed's seq, so a checkpoint at or after it finds a count without waiting
    // for another frame.
    c->marks[0] = IdemSeqCount{seq, c->keys};
    c->mark_pending = 0;
    c->mark_found = 0;
  }
  {
    std::lock_guard<std::mutex> ring(c->ring_lock);
    c->hist_len = 0;
    c->hist_baseline = c->history;
    c->hist_high_water = 0;
    c->hist_overflow = 0;
  }
  // Called after the block above because it takes publish_lock itself, and the mutex is not
  // recursive.
  publish_tally(c);
}

void dedup_census_ckpt_target(IdemCensusState* c, const DedupServices* s, uint64_t seq) {
  if (!census_on(c, s) || seq == 0 || !history_writer(s)) return;
  if (c->anchor_wanted.load() == 0) return;
  std::lock_guard<std::mutex> hold(c->publish_lock);
  c->target_seq = seq;
  c->target_epoch = c->epoch.load();
  c->mark_pending = 0;
  c->mark_found = 0;
  // If the tally is still behind the checkpoint, the frame functions set the mark later; otherwise
  // it is looked up in the ring of past frames.
  if (c->last_done_seq < seq) {
    c->mark_pending = 1;
  } else {
    for (uint32_t i = 0; i < c->mark_count; i++) {
      const IdemSeqCount& m = c->marks[(c->mark_head + i) % IDEM_MARK_RING];
      // The loop runs on to the last match, the newest mark at or below seq. With marks at 90, 95
      // and 102 and seq 100, the count at 95 is taken.
      if (m.seq <= seq) {
        c->mark_found = 1;
        c->mark_seq = seq;
        c->mark_keys = m.count;
      }
    }
  }
  // Ties the image to this target: dedup_census_ckpt_offer accepts only the same seq.
  c->anchor_requested.store(seq);
}

void dedup_census_ckpt_offer(IdemCensusState* c, const DedupServices* s, PartitionIndex* index, uint64_t seq) {
  if (!census_on(c, s) || index == nullptr || seq == 0) return;
  if (c->anchor_requested.load() != seq) return;
  if (index->slabs == nullptr) return;
  // Taken before the partitions are locked, so it is an estimate that sizes the buffer and bounds
  // the copy.
  uint32_t live = pidx_store_live_count(index);
  if (live == 0) return;
  IdemImageEntry* image = static_cast<IdemImageEntry*>(malloc(size_t(live) * sizeof(IdemImageEntry)));
  if (image == nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "idem_anchor_alloc_failed",
                       "[idem] could not allocate the recount anchor (%u entries)\n", live);
    return;
  }
  uint64_t n = 0;
  bool abandoned = false;
  for (uint32_t p = 0; p < index->partition_count && !abandoned; p++) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count && !abandoned; s++) {
      const PartitionSprig& sprig = slab->sprigs[s];
      for (uint32_t i = 0; i < sprig.slots; i++) {
        const PartitionEntry& e = sprig.table[i];
        if (e.state != PARTITION_SLOT_USED || leaked_reserve(e.phase, e.kind, e.seq)) continue;
        // More entries turned up than the buffer holds. A partial image would count keys as
        // missing, so it is dropped; the partition is still unlocked below, and anchor_wanted
        // stays set for the next checkpoint.
        if (n == live) {
          abandoned = true;
          break;
        }
        memcpy(image[n].id, e.id, 32);
        image[n].seq = e.seq;
        image[n].phase = e.phase;
        n++;
      }
    }
    partition_unlock(slab);
  }
  if (abandoned) {
    free(image);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(c->result_lock);
    // An earlier image that no recount has taken yet is replaced by the newer one. The census
    // state owns the new buffer from here on.
    free(c->image);
    c->image = image;
    c->image_count = n;
    c->image_seq = seq;
  }
  // Cleared once the image is in place, so the early returns above leave the request standing. The
  // kick then wakes the thread early.
  c->anchor_wanted.store(0);
  c->kick.store(1);
}
