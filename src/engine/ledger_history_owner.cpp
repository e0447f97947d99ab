// Who writes a committed frame's history records: the query-record emitter for the frames of its range, the write
// and apply paths for the others. The range moves only at the emitter's start and stop, under the owner's mutex.
// Invariant: a path asks after it published its frame (or holds the mutex until it does), and a move reads the
// published seq after it announced itself; so every frame has exactly one writer of its records, however the
// emitter's start or stop falls against it.
// Called by the write paths, the expiry apply, the committed-frame apply and gap closer, and the emitter.
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/ledger_engine.h"

namespace {

bool owned(const HistoryOwner& o, uint8_t state, uint64_t seq) {
  if (state == HISTORY_BY_EMITTER) return seq > o.from_seq.load();
  if (state == HISTORY_EMITTER_STOPPED) return seq > o.from_seq.load() && seq <= o.until_seq.load();
  return false;
}

}  // namespace

bool engine_history_by_emitter(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr) return false;
  HistoryOwner& o = engine->write.history_owner;
  // Sequentially consistent, and after the caller's publication of seq: a path that still sees the state before a
  // move published its frame before the move read the published seq.
  uint8_t state = o.state.load();
  if (state != HISTORY_OWNER_MOVING) return owned(o, state, seq);
  std::lock_guard<std::mutex> hold(o.mutex);
  return owned(o, o.state.load(), seq);
}

uint64_t engine_history_emitter_bound(LedgerEngine* engine, uint64_t published) {
  if (engine == nullptr) return 0;
  HistoryOwner& o = engine->write.history_owner;
  uint8_t state = o.state.load();
  if (state == HISTORY_BY_EMITTER) return published;
  // A drain never waits on the mutex (it would order the drain mutex before it): a move in progress means this
  // drain walks nothing, and the stop's own drain follows.
  if (state == HISTORY_EMITTER_STOPPED) return std::min(published, o.until_seq.load());
  return 0;
}

HistoryOwnerHold::HistoryOwnerHold(LedgerEngine* engine) : owner(&engine->write.history_owner) { owner->mutex.lock(); }

bool HistoryOwnerHold::by_emitter(uint64_t seq) const { return owned(*owner, owner->state.load(), seq); }

HistoryOwnerMove::HistoryOwnerMove(LedgerEngine* engine) : owner(&engine->write.history_owner) {
  owner->mutex.lock();
  before = owner->state.load();
  owner->state.store(HISTORY_OWNER_MOVING);
  // Read after the announcement: a path that asked before it saw the frame it asked for published already.
  published = engine->published_batch_seq.load();
}

HistoryOwnerMove::~HistoryOwnerMove() {
  if (!moved) owner->state.store(before);
  owner->mutex.unlock();
}

void HistoryOwnerMove::to_emitter(uint64_t from_seq) {
  owner->from_seq.store(from_seq);
  owner->until_seq.store(UINT64_MAX);
  owner->state.store(HISTORY_BY_EMITTER);
  moved = true;
}

void HistoryOwnerMove::to_stopped(uint64_t until_seq) {
  owner->until_seq.store(until_seq);
  owner->state.store(HISTORY_EMITTER_STOPPED);
  moved = true;
}
