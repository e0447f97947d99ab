// The engine's digest-at-cut state: one cut armed or served at a time, the state word the apply loop and the
// waiter move by compare-and-swap, and the resident identities the capture hands to the cold walk. The capture
// itself belongs to the server's digest at cut, which hands its function in when it arms.
// Invariant: only the side that moved the state 1 -> 2 captures; the apply loop reads the armed seq without the
// mutex (ApplyDriverState::digest_cut_seq).
// Callers: engine open and shutdown, the committed-frame apply, the daemon's fingerprint, the metadata apply.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

struct LedgerEngine;

enum DigestCutPhase : uint32_t {
  DIGEST_CUT_IDLE = 0,
  DIGEST_CUT_ARMED = 1,
  DIGEST_CUT_CAPTURING = 2,
  DIGEST_CUT_CAPTURED = 3,
};

// Captures the frozen state at seq into what ctx points to; by_apply is 1 inside the apply loop.
typedef void (*DigestCutCaptureFn)(LedgerEngine* engine, void* ctx, uint64_t seq, int by_apply);

struct DigestCutState {
  std::atomic<uint8_t> initialised{0};
  std::mutex mutex;
  std::condition_variable cond;
  // Under the mutex.
  uint8_t busy = 0;
  uint64_t cut_seq = 0;
  uint32_t options = 0;
  uint32_t walk_budget_ms = 0;
  void* result = nullptr;  // the server's capture context while a cut is armed
  DigestCutCaptureFn capture = nullptr;
  std::atomic<uint32_t> state{DIGEST_CUT_IDLE};
  // Cuts armed or being served, and whether a consistent cut holds the write barrier closed right now.
  std::atomic<uint32_t> active{0};
  std::atomic<uint8_t> barrier_closed{0};
  // Resident identities (32 bytes each) the capture gathered for the cold walk; owned by the waiter.
  uint8_t* resident = nullptr;
  uint64_t resident_count = 0;
  uint64_t resident_capacity = 0;
  uint8_t resident_failed = 0;
};

void engine_digest_cut_init(LedgerEngine* engine);
void engine_digest_cut_destroy(LedgerEngine* engine);
// Frees the resident identity list and empties it.
void engine_digest_cut_resident_free(DigestCutState* state);
// The number of digest cuts armed or being served (the daemon's fingerprint gives way to them).
uint32_t engine_digest_cut_active(const LedgerEngine* engine);
// 1 while a digest cut holds the write barrier closed: a writer met now waits for the capture to end.
int engine_digest_cut_barrier_closed(const LedgerEngine* engine);
// Takes the write barrier without waiting and reads the batch seq and the active cuts while holding it: 0 with
// both filled, 1 when a writer is inside or a cut holds the barrier (nothing filled). Never blocks a writer.
int engine_write_barrier_try_read(LedgerEngine* engine, uint64_t* batch_seq, uint32_t* active_cuts);
