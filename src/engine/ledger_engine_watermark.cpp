// Applied and settled watermarks (lock-free in-order path, mutex-held out-of-order path with lap-tagged near bitmap and a far
// window), the published / state / next-global batch sequences, frame notes, and the sticky halt.
// Invariant: the applied seq is raised only by compare-and-swap and only over frames that were noted; a bit left
// from an earlier lap never answers for a later seq. Callers: write paths, committed-frame apply, recovery.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_futex.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

// Turns finished frames, named by sequence number, into a contiguous applied position. The next
// frame in order advances it by a lock-free swap; a frame that arrives early is marked under the
// watermark mutex and absorbed by a later drain once the hole before it closes. Marks more than
// one bitmap lap ahead go to a window that only answers duplicate questions and does not feed the
// drain. Rises and halts wake futex sleepers waiting for a sequence to settle. Published, state
// and next-global sequences advance separately, so a frame can be applied without being published.
thread_local uint32_t g_apply_defer_note = 0;
// -1 means the environment has not been consulted yet; the first trace sample settles it to 0
// (off) or 1 (on).
std::atomic<int32_t> g_apply_trace_mode{-1};
// A global sequence number to skip once when reserving; 0 means none.
std::atomic<uint64_t> g_waste_gseq_at{0};
std::atomic<uint32_t> g_waste_gseq_loaded{0};

namespace {

inline uint32_t near_bit(uint64_t s) { return uint32_t(s % WATERMARK_NEAR_BITS); }
// Tells apart sequences that share a near bit: 5 gives tag 0 and 65541 gives tag 1. Tags are read
// only behind a set bit, so old tags may stay in the array after their bits are cleared.
inline uint16_t lap_of(uint64_t s) { return uint16_t(s >> 16); }

bool near_test(const AppliedWatermark& w, uint32_t bit) {
  return (w.near_bits[bit / 64].load() >> (bit % 64)) & 1;
}
void near_set(AppliedWatermark& w, uint32_t bit) { w.near_bits[bit / 64].fetch_or(uint64_t(1) << (bit % 64)); }
void near_clear(AppliedWatermark& w, uint32_t bit) { w.near_bits[bit / 64].fetch_and(~(uint64_t(1) << (bit % 64))); }

// After a rise of the applied seq (or a halt): a sleeper either read the word before this bump (its futex wait
// returns at once) or reads the risen seq after it. Both sides use sequentially consistent operations, so a
// sleeper registered after the sleeper-count load below sees the rise.
void wake_sleepers(AppliedWatermark& w) {
  if (w.sleepers.load(std::memory_order_seq_cst) == 0) return;
  w.wake_word.fetch_add(1, std::memory_order_seq_cst);
  ledger_futex_wake(&w.wake_word, INT_MAX);
}

// Stops at zero instead of wrapping, since a wrapped count would keep every later frame off the
// lock-free path.
void count_down(AppliedWatermark& w) {
  uint32_t c = w.ooo_count.load();
  while (c != 0 && !w.ooo_count.compare_exchange_weak(c, c - 1)) {
  }
}

// Monotonic maximum: a failed swap reloads cur, so the loop ends as soon as another thread has
// reached target or gone past it, and a late caller cannot lower the value.
void raise_to(std::atomic<uint64_t>& v, uint64_t target) {
  uint64_t cur = v.load();
  while (cur < target && !v.compare_exchange_weak(cur, target)) {
  }
}

bool far_test(const AppliedWatermark& w, uint64_t s) {
  uint64_t b = s % WATERMARK_FAR_BITS;
  return (w.far_bits[b / 64] >> (b % 64)) & 1;
}
void far_set(AppliedWatermark& w, uint64_t s) {
  uint64_t b = s % WATERMARK_FAR_BITS;
  w.far_bits[b / 64] |= uint64_t(1) << (b % 64);
}
void far_clear(AppliedWatermark& w, uint64_t s) {
  uint64_t b = s % WATERMARK_FAR_BITS;
  w.far_bits[b / 64] &= ~(uint64_t(1) << (b % 64));
}

// Also resets far_lossy, so this is the one way back from inexact to exact far tracking. The
// caller holds the watermark mutex, as for all the _locked helpers.
void far_window_clear_locked(AppliedWatermark& w) {
  w.far_low = 0;
  w.far_high = 0;
  w.far_events.store(0);
  w.far_lossy = 0;
  w.far_base = 0;
  w.far_marked = 0;
  memset(w.far_bits, 0, sizeof(w.far_bits));
}

// Clears a near bit left by a seq one or more laps away from the asked seq s.
void drop_stale_locked(AppliedWatermark& w, uint64_t s) {
  uint32_t bit = near_bit(s);
  // Rebuilds the sequence that left the bit from its stored tag and the low 16 bits it shares with
  // s; used only for the log line.
  uint64_t setter = (uint64_t(w.lap_tags[bit]) << 16) + (s & 0xFFFF);
  near_clear(w, bit);
  count_down(w);
  uint64_t stale = w.stale_bits.fetch_add(1) + 1;
  ledger_log_message(LOG_LEVEL_WARN, "core", "applied_ooo_stale_bit",
                     "[apply] out-of-order record for seq=%llu was still set when seq=%llu (one lap later) was asked "
                     "about; it is NOT an answer for seq=%llu and was cleared (contiguous=%llu, %llu stale so far). "
                     "Before the lap tags this read as 'applied' and the drain skipped a committed frame\n",
                     (unsigned long long)setter, (unsigned long long)s, (unsigned long long)s,
                     (unsigned long long)w.applied_seq.load(), (unsigned long long)stale);
}

// Absorbs the run of marked frames right after the applied seq. With applied at 10 and bits set
// for 11, 12 and 14, it clears 11 and 12, raises applied to 12 and leaves 14 waiting for 13.
void drain_locked(AppliedWatermark& w) {
  uint64_t i = w.applied_seq.load();
  // The applied frame's own bit can still be set when the lock-free path passed it while a marker
  // was recording it. Left in place it would hold the count above zero and force later frames onto
  // the slow path.
  if (i != 0 && w.ooo_count.load() != 0 && near_test(w, near_bit(i)) && w.lap_tags[near_bit(i)] == lap_of(i)) {
    near_clear(w, near_bit(i));
    count_down(w);
    w.drained_late.fetch_add(1);
  }
  while (w.ooo_count.load() != 0) {
    uint64_t next = i + 1;
    uint32_t bit = near_bit(next);
    if (!near_test(w, bit)) break;
    // The bit belongs to another lap, so the next frame has not been noted; the run ends here even
    // though the bit was set.
    if (w.lap_tags[bit] != lap_of(next)) {
      drop_stale_locked(w, next);
      break;
    }
    near_clear(w, bit);
    count_down(w);
    i = next;
  }
  // A raise rather than a store, because the lock-free path can move the applied seq without this
  // mutex.
  raise_to(w.applied_seq, i);
  wake_sleepers(w);
  uint64_t applied = w.applied_seq.load();
  // Once the applied seq covers the highest far mark, the plain comparison answers for the whole
  // window and it can start afresh.
  if (w.far_high != 0 && applied >= w.far_high) far_window_clear_locked(w);
  uint64_t gap = w.gap_open_seq.load();
  // The old gap is closed; if marks remain, the next missing frame is the one right after the
  // applied seq.
  if (gap != 0 && applied >= gap) w.gap_open_seq.store(w.ooo_count.load() != 0 ? applied + 1 : 0);
}

// Keeps far_low to far_base - 1 as a fully marked run and holds bits only from far_base upward.
// Marks 100 then 102 give base 101 and two marked; adding 101 moves base to 103 with three marked,
// which equals the span 100 to 102 and proves it has no hole.
void far_mark_locked(AppliedWatermark& w, uint64_t s) {
  w.far_events.fetch_add(1);
  if (w.far_low == 0) {
    memset(w.far_bits, 0, sizeof(w.far_bits));
    w.far_low = w.far_high = s;
    w.far_base = s + 1;
    w.far_marked = 1;
    return;
  }
  bool advance = false;
  // Once lossy, only the outer bounds are kept; membership inside them can no longer be proved.
  if (w.far_lossy) {
    if (s < w.far_low) w.far_low = s;
  } else if (s < w.far_low) {
    if (w.far_high - s + 1 <= WATERMARK_FAR_BITS) {
      // The run is written back as bits before the base moves down, since it was held only as a
      // range. With run 100 to 102 and s = 98, base settles at 99 and the bits for 100 to 102 wait
      // for 99. The span check above keeps these bits from sharing a position.
      for (uint64_t q = w.far_low; q < w.far_base; q++) far_set(w, q);
      far_set(w, s);
      w.far_base = w.far_low = s;
      advance = true;
    } else {
      w.far_low = s;
      w.far_lossy = 1;
    }
  } else if (s >= w.far_base && s < w.far_base + WATERMARK_FAR_BITS) {
    // A repeated mark must not count twice, or far_marked could match the span while a hole
    // remains. A sequence already inside the run matches no branch and is likewise not counted.
    if (!far_test(w, s)) {
      far_set(w, s);
      advance = true;
    }
  } else if (s >= w.far_base + WATERMARK_FAR_BITS) {
    w.far_lossy = 1;
  }
  if (advance) {
    // Bits are cleared as the base passes them, so their positions can be reused by sequences one
    // window higher.
    while (far_test(w, w.far_base)) {
      far_clear(w, w.far_base);
      w.far_base++;
    }
    w.far_marked++;
  }
  if (s > w.far_high) w.far_high = s;
}

// The WAL's lane count once it is open, else the configured one.
uint32_t engine_lane_count(const LedgerEngine* engine) {
  if (engine->wal != nullptr && engine->wal_opened.load()) return wal_lane_count(engine->wal);
  return engine->config.wal_lane_count;
}

void publish_seq(LedgerEngine* engine, uint64_t seq, bool with_state) {
  // State is raised before the published seq, so a reader that sees a state-bearing batch
  // published also finds the state seq at least that high.
  if (with_state) raise_to(engine->state_batch_seq, seq);
  uint64_t before = engine->published_batch_seq.load();
  raise_to(engine->published_batch_seq, seq);
  if (before < seq) engine_apply_trace_sample(engine, seq, nullptr);
  // The guard avoids seq + 1 wrapping to 0, which the reservation code reads as not started.
  if (seq != UINT64_MAX) raise_to(engine->next_global_batch_seq, seq + 1);
}

// The first halt wins: the latch goes 0 to 1 while its text is written, then to 2. Losers wait for
// 2, so halted is set only after the message is complete, and their own text is not kept.
void halt_with_text(LedgerEngine* engine, const char* text) {
  uint8_t expected = 0;
  if (engine->halt_latch.compare_exchange_strong(expected, 1)) {
    snprintf(engine->halt_message, sizeof(engine->halt_message), "%s", text);
    engine->halt_latch.store(2);
  } else {
    while (engine->halt_latch.load() != 2) std::this_thread::yield();
  }
  engine->halted.store(1);
  // Waiters would otherwise sleep until their deadline, since a halt does not raise the applied
  // seq.
  wake_sleepers(engine->applied);
}

}  // namespace

// Takes the lock-free path only when s is next in order and nothing is marked ahead. A sequence at
// or below the applied seq is a duplicate and is ignored.
void engine_note_frame_applied(LedgerEngine* engine, uint64_t s) {
  if (engine == nullptr || s == 0) return;
  AppliedWatermark& w = engine->applied;
  uint64_t a = w.applied_seq.load();
  if (s == a + 1 && w.ooo_count.load() == 0) {
    uint64_t expected = s - 1;
    if (w.applied_seq.compare_exchange_strong(expected, s)) {
      wake_sleepers(w);
      // Read the count after the swap: a marker raises it before draining, so one of the two drains.
      if (w.ooo_count.load() != 0) {
        engine_note_frame_applied_slow(engine, s);
      } else {
        uint64_t gap = w.gap_open_seq.load();
        // Swapped rather than stored, so a newer gap opened meanwhile by the slow path is not
        // erased.
        if (gap != 0 && gap <= s) w.gap_open_seq.compare_exchange_strong(gap, 0);
      }
      return;
    }
    // The failed swap left the current applied seq in expected; s is judged again against that
    // value.
    a = expected;
  }
  if (s > a) engine_note_frame_applied_slow(engine, s);
}

// Records s under the mutex and then drains, so a frame that is next in order is marked and
// absorbed in the same call. It is also called for a frame already applied, just to drain what was
// marked behind the swap.
void engine_note_frame_applied_slow(LedgerEngine* engine, uint64_t s) {
  if (engine == nullptr) return;
  AppliedWatermark& w = engine->applied;
  std::lock_guard<std::mutex> guard(w.mutex);
  uint64_t a = w.applied_seq.load();
  if (s != 0 && s > a) {
    uint64_t zero = 0;
    // Only the first hole is recorded; while a gap is open, further early frames leave it alone.
    w.gap_open_seq.compare_exchange_strong(zero, a + 1);
    // The sequences from a + 1 to a + WATERMARK_NEAR_BITS each have their own bit; one further
    // would share a bit with a + 1.
    if (s - a <= WATERMARK_NEAR_BITS) {
      uint32_t bit = near_bit(s);
      bool done = false;
      if (near_test(w, bit)) {
        if (w.lap_tags[bit] == lap_of(s)) {
          done = true;
        } else {
          drop_stale_locked(w, s);
          done = near_test(w, bit);
        }
      }
      if (!done) {
        w.lap_tags[bit] = lap_of(s);
        // Counted before the drain reads the applied seq, which is the other half of the handshake
        // with the lock-free path. A frame already marked skips this, keeping the count equal to
        // the set bits.
        w.ooo_count.fetch_add(1);
        near_set(w, bit);
      }
    } else {
      far_mark_locked(w, s);
    }
  } else if (s != 0 && a - s <= WATERMARK_NEAR_BITS - 1) {
    uint32_t bit = near_bit(s);
    if (near_test(w, bit) && w.lap_tags[bit] == lap_of(s)) {
      near_clear(w, bit);
      count_down(w);
      w.drained_late.fetch_add(1);
    }
  }
  drain_locked(w);
}

// Answers 1 for applied or already marked, 0 for not seen, and 255 when the far window cannot
// tell. Callers must not treat 255 as a plain yes.
uint32_t engine_frame_already_applied(LedgerEngine* engine, uint64_t s) {
  if (engine == nullptr || s == 0) return 0;
  AppliedWatermark& w = engine->applied;
  if (s <= w.applied_seq.load()) return 1;
  std::lock_guard<std::mutex> guard(w.mutex);
  // Read again under the mutex, because the applied seq may have passed s while this thread waited
  // for it.
  uint64_t a = w.applied_seq.load();
  if (s <= a) return 1;
  if (s - a <= WATERMARK_NEAR_BITS && near_test(w, near_bit(s))) {
    if (w.lap_tags[near_bit(s)] == lap_of(s)) return 1;
    drop_stale_locked(w, s);
  }
  if (w.far_events.load() != 0 && w.far_low <= s && s <= w.far_high) {
    // A full count over the span proves every sequence in it was marked. With marks 100 and 102
    // the count is 2 against a span of 3, so even 100 gets 255.
    return (w.far_lossy || w.far_marked < w.far_high - w.far_low + 1) ? 255 : 1;
  }
  return 0;
}

// Moves the applied seq over frames that were not noted one by one, then drains past the target.
// With applied at 10 and marks on 12 and 15, a jump to 14 drops mark 12 and ends at 15.
void engine_applied_watermark_jump(LedgerEngine* engine, uint64_t s) {
  if (engine == nullptr || s == 0) return;
  AppliedWatermark& w = engine->applied;
  std::lock_guard<std::mutex> guard(w.mutex);
  uint64_t a = w.applied_seq.load();
  if (s > a) {
    // A jump of a full lap or more covers every near mark, so the whole bitmap can go; a shorter
    // one must spare the marks above s for the drain.
    if (s - a > WATERMARK_NEAR_BITS - 1) {
      for (auto& word : w.near_bits) word.store(0);
      w.ooo_count.store(0);
    } else {
      for (uint64_t q = a + 1; q <= s && w.ooo_count.load() != 0; q++) {
        if (near_test(w, near_bit(q))) {
          near_clear(w, near_bit(q));
          count_down(w);
        }
      }
    }
    raise_to(w.applied_seq, s);
  }
  drain_locked(w);
}

int engine_settled_through(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr) return 0;
  AppliedWatermark& w = engine->applied;
  return w.applied_seq.load(std::memory_order_seq_cst) >= seq || w.settled_seq.load(std::memory_order_seq_cst) >= seq
             ? 1
             : 0;
}

// Settling works only in order: if seq - 1 is neither applied nor settled the note is dropped, not
// remembered. The settled seq may run ahead of the applied seq.
void engine_note_frame_settled(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  if (engine_settled_through(engine, seq - 1) == 0) return;
  AppliedWatermark& w = engine->applied;
  raise_to(w.settled_seq, seq);
  wake_sleepers(w);
}

// Returns 1 once seq is settled, or 0 on a halt or when the deadline passes. The deadline is an
// absolute time on the ledger_mono_ns clock, and a past one still gets one check.
int engine_settled_wait_until(LedgerEngine* engine, uint64_t seq, uint64_t deadline_ns) {
  if (engine == nullptr) return 0;
  AppliedWatermark& w = engine->applied;
  if (engine_settled_through(engine, seq) != 0) return 1;
  // Registered before the checks below, so that a raiser which sees no sleepers has already made
  // its rise visible to them.
  w.sleepers.fetch_add(1, std::memory_order_seq_cst);
  int reached = 0;
  for (;;) {
    // The word is read before the condition; a bump in between makes the futex wait return at once
    // instead of losing the wake.
    uint32_t seen = w.wake_word.load(std::memory_order_seq_cst);
    if (engine_settled_through(engine, seq) != 0) {
      reached = 1;
      break;
    }
    if (engine_halted(engine) != 0) break;
    uint64_t now = ledger_mono_ns();
    if (now >= deadline_ns) break;
    uint64_t left = deadline_ns - now;
    // Split into whole seconds and the rest: 1500000000 ns left gives 1 s and 500000000 ns.
    struct timespec timeout = {time_t(left / 1000000000ULL), long(left % 1000000000ULL)};
    ledger_futex_wait(&w.wake_word, seen, &timeout);
  }
  w.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  return reached;
}

// Sets the position outright, and unlike the other calls it can lower it. The lock-free path does
// not take this mutex, so seed only while no frames are being noted.
void engine_applied_watermark_seed(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr) return;
  AppliedWatermark& w = engine->applied;
  std::lock_guard<std::mutex> guard(w.mutex);
  for (auto& word : w.near_bits) word.store(0);
  w.ooo_count.store(0);
  w.gap_open_seq.store(0);
  far_window_clear_locked(w);
  w.applied_seq.store(seq);
  w.settled_seq.store(seq);
}

// Forgets far marks only; near marks stay. Sequences known just from the far window then answer 0
// instead of 1 or 255.
void engine_applied_ooo_overflow_clear(LedgerEngine* engine) {
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> guard(engine->applied.mutex);
  far_window_clear_locked(engine->applied);
}

void engine_note_metadata_frame_applied(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  // Publishing past a hole would claim the batches in between. With published at 10, frame 11 is
  // published, while 12 is only counted as ahead; both are still marked applied.
  if (seq > engine->published_batch_seq.load() + 1) {
    engine->metadata_ahead_count.fetch_add(1);
  } else {
    publish_seq(engine, seq, true);
  }
  engine_apply_mark_applied(engine, seq);
}

void engine_note_config_frame_stepped_over(LedgerEngine* engine, uint64_t seq, const char* who) {
  if (engine == nullptr || seq == 0) return;
  uint64_t total = engine->config_stepped_over_count.fetch_add(1) + 1;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "config_frame_stepped_over",
                     "[cluster] %s: committed config frame seq=%llu could not be read back and was STEPPED OVER "
                     "without being applied: this node's membership may be stale until the next config commits "
                     "(config_frames_stepped_over_total=%llu)\n",
                     who != nullptr ? who : "config", (unsigned long long)seq, (unsigned long long)total);
  if (seq > engine->published_batch_seq.load() + 1) {
    engine->metadata_ahead_count.fetch_add(1);
  } else {
    publish_seq(engine, seq, true);
  }
  // The unreadable frame is marked applied all the same, so that it does not hold back the frames
  // after it.
  engine_apply_mark_applied(engine, seq);
}

void engine_note_noop_frame_applied(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  // Published without touching the state seq, and without the look-ahead test used for metadata
  // frames.
  publish_seq(engine, seq, false);
  engine_apply_mark_applied(engine, seq);
}

void engine_publish_batch_seq(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  publish_seq(engine, seq, true);
}

void engine_publish_batch_seq_nostate(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  publish_seq(engine, seq, false);
}

// Returns 0 when no number is reserved: no engine, a single lane, or a counter that has not been
// started. Callers must treat 0 as no number.
uint64_t engine_reserve_global_batch_seq(LedgerEngine* engine) {
  if (engine == nullptr || engine_lane_count(engine) <= 1 || engine->next_global_batch_seq.load() == 0) return 0;
  // The first reservation resets the skip point, so a value set earlier survives only if
  // g_waste_gseq_loaded is already nonzero.
  if (g_waste_gseq_loaded.exchange(1) == 0) g_waste_gseq_at.store(0);
  uint64_t taken = engine->next_global_batch_seq.fetch_add(1);
  uint64_t waste = g_waste_gseq_at.load();
  // Leaves a deliberate hole: with the skip point at 50, the caller that drew 50 draws again, and
  // 50 is not handed out.
  if (waste != 0 && waste == taken) taken = engine->next_global_batch_seq.fetch_add(1);
  return taken;
}

uint64_t engine_global_seq_source(void* engine) {
  return engine_reserve_global_batch_seq(static_cast<LedgerEngine*>(engine));
}

// Keeps later reservations above a number seen elsewhere; after observing 70 the next one is at
// least 71.
void engine_observe_global_batch_seq(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0 || seq == UINT64_MAX) return;
  raise_to(engine->next_global_batch_seq, seq + 1);
}

uint64_t engine_export_committed_global_seq(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  uint64_t position = engine->published_batch_seq.load();
  uint64_t meta = engine->last_applied_meta_seq.load();
  if (meta > position) position = meta;
  if (engine->config.replica_count != 0) {
    // A replicated node exports only what is committed: its snapshot base or the cluster's commit, whichever is
    // further, never an unreplicated frame it applied.
    ClusterState* c = engine->runtime.cluster;
    uint64_t committed = std::max(cluster_snapshot_base(c), cluster_commit_index(c));
    // With position 120, snapshot base 90 and commit index 110, the export is 110.
    return std::min(position, committed);
  }
  return position;
}

int engine_halted(const LedgerEngine* engine) { return engine != nullptr && engine->halted.load() != 0; }

void ledger_halt(LedgerEngine* engine, int status, const char* reason) {
  if (engine == nullptr) return;
  char text[ENGINE_HALT_MESSAGE_SIZE];
  snprintf(text, sizeof(text), "HALT status=%d: %s", status, reason != nullptr ? reason : "");
  halt_with_text(engine, text);
  // Logged on every call, even when an earlier halt already owns the stored message.
  ledger_log_message(LOG_LEVEL_FATAL, "engine", "critical_halt", "[LEDGER CRITICAL] %s\n", text);
}

void engine_halt_fmt(LedgerEngine* engine, const char* component, const char* event, const char* fmt, ...) {
  if (engine == nullptr) return;
  // The halt message keeps what fits; the log line carries the whole text.
  char text[4 * ENGINE_HALT_MESSAGE_SIZE];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt != nullptr ? fmt : "", args);
  va_end(args);
  halt_with_text(engine, text);
  // The text goes through "%s" so that percent signs in it are not read as format directives.
  ledger_log_message(LOG_LEVEL_FATAL, component != nullptr ? component : "engine",
                     event != nullptr ? event : "critical_halt", "%s", text);
}

uint32_t engine_assert_invariants(LedgerEngine* engine, uint64_t, uint64_t) {
  // A null engine yields 1, so it cannot pass for a clean result of 0.
  if (engine == nullptr) return 1;
  engine->invariant_checks.fetch_add(1);
  return tier_sum_assert_all(&engine->tier_sums);
}

uint32_t engine_check_conservation(LedgerEngine* engine, int mode, uint64_t, uint64_t) {
  if (engine == nullptr) return 1;
  return tier_sum_violations(&engine->tier_sums, mode);
}

void engine_apply_trace_sample(LedgerEngine* engine, uint64_t seq, const void*) {
  if (engine == nullptr) return;
  int32_t mode = g_apply_trace_mode.load();
  if (mode < 0) {
    const char* env = getenv("LEDGER_APPLY_TRACE");
    int32_t resolved = (env != nullptr && env[0] != 0 && env[0] != '0') ? 1 : 0;
    int32_t unresolved = -1;
    // Swapped only from -1, so a mode set by another thread meanwhile stands; the reload below
    // picks up whichever won.
    g_apply_trace_mode.compare_exchange_strong(unresolved, resolved);
    mode = g_apply_trace_mode.load();
  }
  if (mode != 1) return;
  uint32_t live = engine->accounts.live_count.load();
  // Samples only ledgers of one to eight live accounts, which bounds the cost and fits the stack
  // buffer.
  if (live == 0 || live > 8) return;
  AccountRecord records[8];
  uint32_t n = ledger_account_dir_flatten(&engine->accounts, records, 8);
  uint64_t sum = 0;
  // Unsigned addition wraps, so negative amounts come out right after the cast: the bit patterns
  // of -5 and 3 sum to -2.
  for (uint32_t i = 0; i < n; i++) sum += acct_get_u64(&records[i], 40);
  engine->apply_trace_sum.store(int64_t(sum));
  engine->apply_trace_last_seq.store(seq);
}

uint64_t engine_loaded_log_position(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  std::lock_guard<std::mutex> g(engine->loaded_log_mutex);
  return engine->loaded_log_seq;
}

uint64_t engine_loaded_log_term(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  std::lock_guard<std::mutex> g(engine->loaded_log_mutex);
  return engine->loaded_log_term;
}

// Overwrites the position and its term together and may move them backwards; use the raise variant
// where that must not happen.
void engine_loaded_log_position_record(LedgerEngine* engine, uint64_t seq, uint64_t term) {
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> g(engine->loaded_log_mutex);
  engine->loaded_log_seq = seq;
  engine->loaded_log_term = term;
}

void engine_loaded_log_position_raise(LedgerEngine* engine, uint64_t seq, uint64_t term) {
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> g(engine->loaded_log_mutex);
  // Only a lower seq is refused; an equal one still replaces the term.
  if (seq < engine->loaded_log_seq) return;
  engine->loaded_log_seq = seq;
  engine->loaded_log_term = term;
}
