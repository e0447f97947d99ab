// The two durability-audit checks that read the WAL's private state: early-released batches in its pool and the
// segment files it holds open. Compiled once with the WAL folder's rights and linked into every test program, so
// that the other folders' tests see the WAL only through wal.h.
// Invariant: read-only on the log; each batch is read under its own lock.
// Callers: audit_range and audit_register of wal_durability_check.h.
#include <algorithm>

#include "wal/wal_durability_check.h"
#include "wal/wal_internal.h"

namespace waltest {

void audit_released_early(WalState* wal, uint32_t lane, const std::vector<uint64_t>& seqs, uint64_t cut_ns,
                          const std::string& where, const char* when) {
  if (wal->pool_records == nullptr) return;
  for (uint32_t i = 0; i < wal->pool_size; i++) {
    WalSubmitBatch* b = &wal->pool_records[i];
    pthread_mutex_lock(&b->lock);
    bool early = b->lane == lane && b->local_durable && !b->failed && b->fsync_ns >= cut_ns &&
                 std::binary_search(seqs.begin(), seqs.end(), b->batch_seq);
    uint64_t seq = b->batch_seq;
    pthread_mutex_unlock(&b->lock);
    if (early) audit_violation(where + std::to_string(seq) + ": its waiter was released " + when + " its sync");
  }
}

void audit_note_open_segments_locked(WalState* wal) {
  SyncAudit& a = sync_audit();
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    for (uint32_t s = 0; s < wal->lanes[l].seg_count; s++) {
      const WalSegmentSlot& slot = wal->lanes[l].slots[s];
      struct stat st;
      if (slot.fd < 0 || fstat(slot.fd, &st) != 0) continue;
      a.files[fd_path(slot.fd)] = SyncAuditFile{uint64_t(st.st_size), ledger_mono_ns()};
    }
  }
}

}  // namespace waltest
