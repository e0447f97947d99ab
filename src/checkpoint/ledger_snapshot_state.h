// What the snapshot writers keep beside the checkpoint cursors: the install's expected label, floor and refusals,
// and the live writer's counters (the words lower floors read are the engine's snapshot_words).
// Invariant: the cursors (ckpt) move only after both files of a generation are on disk.
// The engine's `snapshot`, attached zeroed by the open; written by the snapshot writers and installs, read by
// reclaim and the floor drop.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "engine/ledger_engine_snapshot_words.h"

struct EngineSnapshotState {
  // The published generation's position, the fallback's and the checkpoint mutex are the engine's `ckpt`
  // (CheckpointCursorState): this holds only what the writers add to them.
  // Snapshot install: the label the handler expects (0 none), the install floor of the last install and the
  // installs refused for another chain mode.
  std::atomic<uint64_t> install_expected_label{0};
  std::atomic<uint64_t> install_floor{0};
  std::atomic<uint64_t> install_chain_mode_refusals{0};
  // Live writer. One capture of the partition index is out at a time: held from before the cut until the
  // capture is collected, so a second writer waits before it closes the barrier, not inside it.
  std::mutex capture_mutex;
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> deferred{0};
  std::atomic<uint64_t> deferred_unaccountable{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> pidx_publish_failed{0};
  std::atomic<uint64_t> checkpoint_over_hole_total{0};
  std::atomic<uint64_t> cold_embedded_last{0};
  // Streamed dedup sections written directly, and those that fell back to the spill path.
  std::atomic<uint64_t> dedup_direct_sections{0};
  std::atomic<uint64_t> dedup_direct_fallbacks{0};
};
