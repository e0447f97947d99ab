// The engine's record of applied frames (a contiguous watermark plus a bounded memory of frames applied above
// it), the three batch-sequence counters, and the sticky halt.
// Invariant: every frame at or below the applied seq is applied; the applied, published, state and next-global
// counters only rise; the first halt's message is the one kept. Included through engine/ledger_engine.h.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

struct LedgerEngine;

constexpr uint64_t WATERMARK_NEAR_BITS = 65536;
constexpr uint64_t WATERMARK_NEAR_WORDS = WATERMARK_NEAR_BITS / 64;
constexpr uint64_t WATERMARK_FAR_BITS = 8192;
constexpr uint64_t WATERMARK_FAR_WORDS = WATERMARK_FAR_BITS / 64;
constexpr size_t ENGINE_HALT_MESSAGE_SIZE = 256;

struct AppliedWatermark {
  std::atomic<uint64_t> applied_seq{0};
  // One lane: every frame at or below is settled (its balances in place, in log order) or applied. The settle
  // turn hands on through it; readers keep reading the applied seq, which it never raises.
  std::atomic<uint64_t> settled_seq{0};
  std::atomic<uint64_t> gap_open_seq{0};  // 0, or the lowest seq that may still be missing
  std::atomic<uint64_t> near_bits[WATERMARK_NEAR_WORDS] = {};
  uint16_t lap_tags[WATERMARK_NEAR_BITS] = {};  // bits 16..31 of the seq that set each near bit (mutex held)
  std::atomic<uint32_t> ooo_count{0};            // set near bits
  std::atomic<uint64_t> stale_bits{0};
  std::atomic<uint64_t> drained_late{0};
  std::atomic<uint64_t> far_events{0};
  // Futex word bumped (and its sleepers woken) after every rise of the applied seq and on halt; the sleeper
  // count lets a rise with nobody asleep skip the bump and the wake.
  std::atomic<uint32_t> wake_word{0};
  std::atomic<uint32_t> sleepers{0};
  // Far window, only under the mutex.
  uint64_t far_low = 0;
  uint64_t far_high = 0;
  uint64_t far_base = 0;  // every seq from far_low to far_base - 1 is marked
  uint64_t far_marked = 0;
  uint32_t far_lossy = 0;
  uint64_t far_bits[WATERMARK_FAR_WORDS] = {};
  std::mutex mutex;
};

// While non-zero on a thread, the frame notes leave the watermark alone (the applier notes it itself).
extern thread_local uint32_t g_apply_defer_note;
// Once per process, as the environment is: -1 until LEDGER_APPLY_TRACE is read, then 0 or 1.
extern std::atomic<int32_t> g_apply_trace_mode;
// Test seam: a global batch seq that engine_reserve_global_batch_seq skips. Cleared on the first reservation.
extern std::atomic<uint64_t> g_waste_gseq_at;
extern std::atomic<uint32_t> g_waste_gseq_loaded;

// Watermark.
void engine_note_frame_applied(LedgerEngine* engine, uint64_t seq);
void engine_note_frame_applied_slow(LedgerEngine* engine, uint64_t seq);
// 0 not applied, 1 applied, 255 unknown (the frame fell in a lossy or partly marked far window).
uint32_t engine_frame_already_applied(LedgerEngine* engine, uint64_t seq);
void engine_applied_watermark_jump(LedgerEngine* engine, uint64_t seq);
void engine_applied_ooo_overflow_clear(LedgerEngine* engine);
// Boot recovery only, before any writer or applier runs: the contiguous applied seq becomes seq (also lower than
// now, where replay left a frame unapplied) and every out-of-order mark is cleared.
void engine_applied_watermark_seed(LedgerEngine* engine, uint64_t seq);
// 1 when every frame at or below seq is settled or applied.
int engine_settled_through(LedgerEngine* engine, uint64_t seq);
// Raises the settled seq to seq (frame seq is settled) when every frame below it is settled or applied, and wakes
// the sleepers; otherwise leaves it alone.
void engine_note_frame_settled(LedgerEngine* engine, uint64_t seq);
// Sleeps until every frame at or below seq is settled or applied, the engine halts, or the monotonic clock passes
// deadline_ns; returns 1 when seq was reached. Woken directly by whoever raises either watermark or halts.
int engine_settled_wait_until(LedgerEngine* engine, uint64_t seq, uint64_t deadline_ns);
void engine_note_metadata_frame_applied(LedgerEngine* engine, uint64_t seq);
void engine_note_config_frame_stepped_over(LedgerEngine* engine, uint64_t seq, const char* who);
void engine_note_noop_frame_applied(LedgerEngine* engine, uint64_t seq);

// Batch sequences.
void engine_publish_batch_seq(LedgerEngine* engine, uint64_t seq);
void engine_publish_batch_seq_nostate(LedgerEngine* engine, uint64_t seq);
uint64_t engine_reserve_global_batch_seq(LedgerEngine* engine);
// The WAL's global seq source (wal_set_global_seq_source): the reservation above, taken under a lane's write lock.
uint64_t engine_global_seq_source(void* engine);
void engine_observe_global_batch_seq(LedgerEngine* engine, uint64_t seq);
uint64_t engine_export_committed_global_seq(LedgerEngine* engine);
// The loaded log position: the larger of the loaded snapshot's seq and the last seq the open's replay delivered,
// raised by a snapshot install; 0 (no bound) on a node that opened empty or without an engine.
uint64_t engine_loaded_log_position(LedgerEngine* engine);
uint64_t engine_loaded_log_term(LedgerEngine* engine);
// The open records the position; an install raises it (never lowers it) to the installed seq and term.
void engine_loaded_log_position_record(LedgerEngine* engine, uint64_t seq, uint64_t term);
void engine_loaded_log_position_raise(LedgerEngine* engine, uint64_t seq, uint64_t term);

// Halt: sticky for the life of the engine object; the first message is kept, every halt is logged.
void ledger_halt(LedgerEngine* engine, int status, const char* reason);
void engine_halt_fmt(LedgerEngine* engine, const char* component, const char* event, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int engine_halted(const LedgerEngine* engine);

// Conservation checks over the engine's tier sums (the two values are passed through).
uint32_t engine_assert_invariants(LedgerEngine* engine, uint64_t a, uint64_t b);
uint32_t engine_check_conservation(LedgerEngine* engine, int mode, uint64_t a, uint64_t b);

void engine_apply_trace_sample(LedgerEngine* engine, uint64_t seq, const void* ignored);
