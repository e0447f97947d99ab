// The checkpoint mirror's apply of committed frames: the serial frame callback of its WAL replay, and the parallel
// apply that splits a window of consecutive transfer frames into records, orders records only where they share a
// transfer identity or an account, and runs independent ones on a small pool of "odb-mpar" workers.
// Invariant: a window's result equals the serial apply of its frames: records sharing a key never run together and
// keep frame order; no frame is marked applied by a worker (the mirror marks the window's frames in frame order).
// Called by the committed-WAL checkpoint's replay and the warm mirror's feed and flush.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

struct LedgerEngine;

// ---------------------------------------------------------------------------------------------------------------
// Serial apply.

constexpr uint32_t MIRROR_APPLY_LANES = 16;

// One replay's context: the caller sets the mirror, the target and the limits (and, for a warm feed, the applied
// seq and term it starts from); the callback fills the rest.
struct MirrorApplyContext {
  LedgerEngine* mirror;
  uint64_t target_seq;  // frames above it are not applied
  uint64_t applied_frames;
  uint64_t failed_frames;  // rejected by the apply
  uint64_t corrupt_frames;
  uint64_t last_term;  // term of the last frame applied or refused
  uint64_t highest_seq;
  uint64_t lane_highest_batch_seq[MIRROR_APPLY_LANES];
  // The chain head at the target, filled by the checkpoint when the WAL knows it.
  uint8_t head_known;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  // The first failure (not a corrupt frame) and the mirror's identity load at that moment.
  int32_t first_failure_status;
  uint64_t first_failure_seq;
  uint32_t first_failure_frame_type;
  uint64_t first_failure_resident;
  uint64_t first_failure_insert_full;
  uint32_t first_failure_sprig_used;
  uint32_t first_failure_sprig_capacity;
  // Identity budget (0 = none): the replay stops before a frame that would take the resident identities past it.
  uint64_t identity_budget;
  uint8_t budget_reached;
  uint64_t budget_resident_seen;
  uint64_t resident_estimate;
  // Monotonic deadline (0 = none).
  uint64_t deadline_ns;
  uint8_t deadline_reached;
};

// The WAL replay callback (WalReplayFn); context is a MirrorApplyContext.
void checkpoint_mirror_apply_frame(const WalFrameHeader* header, const uint8_t* payload, uint32_t length,
                                   void* context);

// ---------------------------------------------------------------------------------------------------------------
// Parallel apply.

constexpr uint32_t MIRROR_PAR_MAX_FRAMES = 256;
constexpr uint32_t MIRROR_PAR_MAX_RECORDS = 32768;
constexpr uint32_t MIRROR_PAR_KEY_SLOTS = 65536;   // keys are 16 bits
constexpr uint32_t MIRROR_PAR_MAX_KEYS = 5;        // a tiered pair: identity and four accounts
constexpr uint32_t MIRROR_PAR_MAX_THREADS = 63;    // the caller is the 64th worker
constexpr uint32_t MIRROR_PAR_EMPTY = UINT32_MAX;  // an empty ready-queue slot
constexpr uint64_t MIRROR_PAR_KEY_DOMAIN_IDENTITY = 0x7469647469640000ULL;
constexpr uint64_t MIRROR_PAR_KEY_DOMAIN_ACCOUNT = 0x6163637400000000ULL;

struct ParallelApplyFrame {
  WalFrameHeader header;
  uint64_t global_seq;
  uint8_t* payload;  // owned: freed at reset
  uint32_t payload_len;
  uint64_t frame_seq;
  uint64_t base_seq;      // the hold stamp seq its records apply under
  ApplyFrameEntry entry;  // captured when the frame was added
};

struct ParallelApplyNode {
  const uint8_t* record;  // points into its frame's payload
  uint32_t length;
  int32_t ledger_id;  // what the record is applied as: the frame's ledger id, 0 (a batch record) or -1 (a pair)
  uint32_t index;     // within its frame
  uint32_t frame_slot;
  uint32_t successor_count;
  uint32_t successors[MIRROR_PAR_MAX_KEYS];
  std::atomic<uint32_t> predecessors;  // consumed by a run
};

struct ParallelApplyKeyScratch {
  const uint8_t* record;
  uint32_t length;
  int32_t ledger_id;
  uint32_t index;
  uint32_t key_count;
  uint16_t keys[MIRROR_PAR_MAX_KEYS];
  uint8_t reserve;  // a PENDING record (either record of a tiered pair)
};

struct ParallelApplyWindow {
  ParallelApplyFrame* frames;        // MIRROR_PAR_MAX_FRAMES
  ParallelApplyNode* nodes;          // MIRROR_PAR_MAX_RECORDS
  ParallelApplyKeyScratch* scratch;  // MIRROR_PAR_MAX_RECORDS
  std::atomic<uint32_t>* ready;      // MIRROR_PAR_MAX_RECORDS
  uint32_t* last_writer;             // MIRROR_PAR_KEY_SLOTS node indices
  uint32_t* writer_generation;       // MIRROR_PAR_KEY_SLOTS
  uint32_t generation;               // starts at 1; 0 is never current
  uint32_t frame_count;
  uint32_t record_count;
  uint32_t reserve_records;
  uint64_t base_seq;  // the last added frame's seq
  // Run state.
  std::atomic<uint32_t> queue_head;
  std::atomic<uint32_t> queue_tail;
  std::atomic<uint32_t> records_done;
  std::atomic<uint32_t> error_flag;
  std::mutex error_mutex;
  LedgerStatus first_error;
  uint64_t first_error_seq;
  LedgerEngine* engine;
};

struct ParallelApplyPool {
  pthread_t threads[MIRROR_PAR_MAX_THREADS];
  uint32_t thread_count;
  uint32_t started;  // threads that named themselves and wait for work
  std::mutex mutex;
  std::condition_variable work_posted;
  std::condition_variable work_done;
  uint64_t posted_generation;
  ParallelApplyWindow* window;
  LedgerEngine* engine;
  uint32_t busy;
  bool stop;
};

// All the window's memory or none.
ParallelApplyWindow* mirror_par_window_create(void);
// Frees the payloads, empties frames and records and advances the generation (a wrap clears the writer table).
void mirror_par_window_reset(ParallelApplyWindow* window);
void mirror_par_window_destroy(ParallelApplyWindow* window);
// 1 added (the window owns payload, a malloc'd buffer), 0 not parallelisable (apply it serially), -1 run the window
// first. frame_seq is the frame's seq (global, else batch); published_seq the mirror's published seq, the first
// frame's hold stamp base; reserve_budget the hold room the mirror has left (-1 unlimited).
int mirror_par_window_add(ParallelApplyWindow* window, LedgerEngine* engine, const WalFrameHeader* header,
                          uint8_t* payload, uint32_t length, uint64_t frame_seq, uint64_t published_seq,
                          int64_t reserve_budget);
uint32_t mirror_par_window_frames(const ParallelApplyWindow* window);
const ParallelApplyFrame* mirror_par_window_frame(const ParallelApplyWindow* window, uint32_t i);
uint32_t mirror_par_window_records(const ParallelApplyWindow* window);
// 1 when node a is ordered before node b through successor links (a < b); 0 otherwise, for an index out of range,
// a >= b, or no memory for the walk.
int mirror_par_window_orders(const ParallelApplyWindow* window, uint32_t a, uint32_t b);
// The conflict key of two 64-bit words under a domain constant (low 16 bits of the mix).
uint16_t mirror_par_key(uint64_t word_high, uint64_t word_low, uint64_t domain);

// A pool of min(parallelism, 64) - 1 "odb-mpar" threads, answered once every thread runs; none for parallelism
// <= 1 or when no thread starts.
ParallelApplyPool* mirror_par_pool_create(uint32_t parallelism);
// Stops, wakes and joins the workers; a null pool is fine.
void mirror_par_pool_destroy(ParallelApplyPool* pool);
// Applies every record of the window (with the pool's workers and the caller, or the caller alone). OK when all
// applied, else the status of the failing record of the lowest frame seq, that seq in *out_error_seq. The window's
// frames are not marked applied: the caller does that in frame order.
LedgerStatus mirror_par_window_run(ParallelApplyPool* pool, ParallelApplyWindow* window, LedgerEngine* engine,
                                   uint64_t* out_error_seq);
