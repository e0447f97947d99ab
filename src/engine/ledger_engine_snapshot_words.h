// The snapshot words boot recovery and the history retention thread read: the fallback generation's usability,
// an install floor still to settle and the install window's flag. Held by the core: those readers sit below checkpoint.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

struct LedgerEngine;

struct EngineSnapshotWords {
  // Whether the fallback generation that state_snapshot.dat.prev holds is usable.
  std::atomic<uint8_t> fallback_unusable{0};
  std::atomic<uint64_t> fallback_unusable_total{0};  // boots that found the fallback generation unusable
  // An install's dedup floor whose file still says pending: (floor, label), set while pending_floor_set is 1.
  std::mutex pending_floor_mutex;
  uint8_t pending_floor_set = 0;
  uint64_t pending_floor = 0;
  uint64_t pending_floor_label = 0;
  // Snapshot install: the window's in-progress flag.
  std::atomic<uint8_t> install_in_progress{0};
};

// A pending install floor is settled before a pair is published: 0 go on (settled, or the checkpoint stands
// elsewhere than the pending label), 1 deferred (it could not be settled and seq is the label; logged).
int checkpoint_settle_install_floor(LedgerEngine* engine, uint64_t seq);
// After a publish: when the fallback generation was flagged unusable and dir's state_snapshot.dat.prev now reads
// back, clears the flag and says so.
void snapshot_fallback_restored_check(LedgerEngine* engine, const char* dir);
