// Small questions about where a seq lives and how far a lane reaches: the segment holding a seq, the next seq
// present after a hole, the oldest retained seq, the written tail, the durable tail with its term, and the
// count of global seqs allocated but never written.
// Invariant: slot walks hold the lane lock for reading; the durable tail is read lock-free under the term-run
// table's version counter and answers only from a consistent read. Callers: checkpoint, apply, consensus.
#include <sched.h>

#include "wal/wal_internal.h"

namespace {

constexpr uint32_t DURABLE_TAIL_ATTEMPTS = 100000;

// Largest activation seq a with 0 < a <= seq among the lane's open slots; later slots win ties.
void best_slot_for_seq(WalLane* lane, uint64_t seq, uint64_t* best_first, uint64_t* best_id) {
  pthread_rwlock_rdlock(&lane->write_lock);
  for (uint32_t s = 0; s < lane->seg_count; s++) {
    const WalSegmentSlot& slot = lane->slots[s];
    if (slot.fd < 0 || slot.first_seq == 0 || slot.first_seq > seq) continue;
    if (*best_id == 0 || slot.first_seq >= *best_first) {
      *best_first = slot.first_seq;
      *best_id = slot.segment_id;
    }
  }
  pthread_rwlock_unlock(&lane->write_lock);
}

}  // namespace

uint64_t wal_segment_id_for_seq(WalState* wal, uint64_t seq) {
  if (wal == nullptr || seq == 0 || wal->lane_count == 0) return 0;
  uint64_t first = 0, id = 0;
  for (uint32_t l = 0; l < wal->lane_count; l++) best_slot_for_seq(&wal->lanes[l], seq, &first, &id);
  return id;
}

uint64_t wal_segment_id_for_seq_lane(WalState* wal, uint32_t lane, uint64_t seq) {
  if (wal == nullptr || seq == 0 || lane >= wal->lane_count) return 0;
  uint64_t first = 0, id = 0;
  best_slot_for_seq(&wal->lanes[lane], seq, &first, &id);
  return id;
}

void wal_note_wasted_gseq(WalState* wal, uint64_t global_seq) {
  if (wal != nullptr && global_seq != 0) wal->counters.wasted_global_seqs.fetch_add(1);
}

uint64_t wal_wasted_gseq_total(WalState* wal) { return wal == nullptr ? 0 : wal->counters.wasted_global_seqs.load(); }

uint64_t wal_next_present_seq(WalState* wal, uint32_t lane_index, uint64_t seq) {
  if (wal == nullptr || lane_index >= wal->lane_count) return 0;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t best = 0;
  pthread_rwlock_rdlock(&lane->write_lock);
  for (uint32_t s = 0; s < lane->seg_count; s++) {
    const WalSegmentSlot& slot = lane->slots[s];
    if (slot.fd < 0 || slot.first_seq <= seq) continue;
    if (best == 0 || slot.first_seq < best) best = slot.first_seq;
  }
  pthread_rwlock_unlock(&lane->write_lock);
  return best;
}

uint64_t wal_oldest_retained_seq(WalState* wal, uint32_t lane_index) {
  if (wal == nullptr || lane_index >= wal->lane_count) return 0;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t answer = 0;
  pthread_rwlock_rdlock(&lane->write_lock);
  for (uint32_t s = 0; s < lane->seg_count; s++) {
    const WalSegmentSlot& slot = lane->slots[s];
    if (slot.first_seq == 0) continue;
    if (slot.fd < 0) {
      answer = 0;  // released: what came before it is gone
      continue;
    }
    if (answer == 0 || slot.hole_first_seq != 0) answer = slot.first_seq;
  }
  pthread_rwlock_unlock(&lane->write_lock);
  return answer;
}

uint64_t wal_written_tail(WalState* wal, uint32_t lane_index) {
  if (wal == nullptr || lane_index >= wal->lane_count) return 0;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t best = 0;
  pthread_rwlock_rdlock(&lane->write_lock);
  for (uint32_t s = 0; s < lane->seg_count; s++) {
    const WalSegmentSlot& slot = lane->slots[s];
    if (slot.fd >= 0 && slot.highest_seq > best) best = slot.highest_seq;
  }
  pthread_rwlock_unlock(&lane->write_lock);
  return best;
}

int wal_lane_durable_tail(WalState* wal, uint32_t lane_index, uint64_t* out_durable_seq, uint64_t* out_global_seq,
                          uint64_t* out_term) {
  if (out_durable_seq != nullptr) *out_durable_seq = 0;
  if (out_global_seq != nullptr) *out_global_seq = 0;
  if (out_term != nullptr) *out_term = 0;
  if (wal == nullptr || lane_index >= WAL_MAX_LANES) return -1;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t durable = 0;
  for (uint32_t attempt = 1; attempt <= DURABLE_TAIL_ATTEMPTS; attempt++) {
    if (attempt % 64 == 0) sched_yield();
    uint64_t version = lane->run_version.load(std::memory_order_acquire);
    if (version & 1) continue;
    durable = lane->durable_seq.load(std::memory_order_acquire);
    uint64_t last_written = lane->run_last_written;
    bool covered = false;
    WalTermRun run{};
    uint32_t count = lane->run_count;
    if (count > WAL_TERM_RUNS) count = WAL_TERM_RUNS;
    for (uint32_t i = count; i > 0 && durable != 0; i--) {
      if (lane->runs[i - 1].first_seq <= durable) {
        run = lane->runs[i - 1];
        covered = true;
        break;
      }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (lane->run_version.load(std::memory_order_acquire) != version) {
      lane->durable_tail_retries.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (out_durable_seq != nullptr) *out_durable_seq = durable;
    if (durable == 0) return 1;
    if (durable > last_written || !covered) return -1;
    if (out_global_seq != nullptr) *out_global_seq = durable + run.delta;
    if (out_term != nullptr) *out_term = run.term;
    return 0;
  }
  if (out_durable_seq != nullptr) *out_durable_seq = durable;
  return -1;
}
