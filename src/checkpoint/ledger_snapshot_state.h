// What the engine keeps of its published snapshot generations: the checkpoint mutex every publisher holds, the
// current generation's position (snapshot index, term, per-lane positions), the fallback generation that
// state_snapshot.dat.prev holds, an install floor still to settle, and the live writer's counters.
// Invariant: the current position moves only after both files of a generation are on disk; the fallback position
// names the generation a publish replaced.
// Part of the engine record; written by the snapshot writers and installs, read by reclaim and the floor drop.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

constexpr uint32_t SNAPSHOT_STATE_LANES = 16;

struct EngineSnapshotState {
  std::mutex checkpoint_mutex;  // live publish, committed-log checkpoint, reclaim step, install window
  std::atomic<uint64_t> snapshot_index{0};
  std::atomic<uint64_t> snapshot_term{0};
  std::atomic<uint64_t> lane_positions[SNAPSHOT_STATE_LANES] = {};
  std::atomic<uint64_t> fallback_index{0};
  std::atomic<uint64_t> fallback_lane_positions[SNAPSHOT_STATE_LANES] = {};
  std::atomic<uint8_t> fallback_unusable{0};
  // An install's dedup floor whose file still says pending: (floor, label), set while pending_floor_set is 1.
  std::mutex pending_floor_mutex;
  uint8_t pending_floor_set = 0;
  uint64_t pending_floor = 0;
  uint64_t pending_floor_label = 0;
  // Live writer.
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> deferred{0};
  std::atomic<uint64_t> deferred_unaccountable{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> pidx_publish_failed{0};
  std::atomic<uint64_t> checkpoint_over_hole_total{0};
  std::atomic<uint64_t> cold_embedded_last{0};
};
