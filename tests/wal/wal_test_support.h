// Shared by the WAL tests: a temporary data directory, a node configuration sized for tests, a WAL opened
// from it (and audited at every sync, see wal_durability_check.h), a reader that collects a lane's frames through
// the replay cursor, and the pieces of the forked crash tests. Opens the WAL from its settings alone; the engine
// tests pair it with an engine in tests/engine/engine_wal_test_support.h.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "support/test_temp_dir.h"
#include "wal/wal.h"
#include "wal/wal_durability_check.h"

namespace waltest {

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A fresh directory under the system temporary directory, removed with everything in it; wal_dir() is where a
// WAL opened on it by make_config() lives.
struct TempDir {
  test_support::TempDir dir{"wal"};
  std::string path = dir.path;
  std::string wal_dir() const { return path + "/wal"; }
};

// How long a test's writers are held before an early answer: far above what a loaded test machine shows (the
// largest fsync seen over five parallel `ctest -j 8` runs of the sanitizer build was 95.5 ms), so a write answers
// with its real outcome unless a test sets its own bound.
constexpr uint32_t TEST_WAL_WRITE_TIMEOUT_US = 5000000;

// The configuration every WAL test starts from: the defaults, a WAL under data_dir/wal, one lane, small
// segments, the blocking back end, no linger, single node.
inline std::unique_ptr<NodeConfig> make_config(const std::string& data_dir) {
  auto config = std::make_unique<NodeConfig>();
  ledger_config_defaults(config.get());
  NodeConfig& c = *config;
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", data_dir.c_str());
  c.wal_dir[0] = 0;
  c.wal_lane_count = 1;
  c.wal_segment_bytes = 1 << 20;
  c.wal_segment_count = 8;
  c.pinned_wal_segments = 2;
  c.wal_max_payload_bytes = 64 * 1024;
  c.max_inflight_batches = 256;
  c.wal_group_flush_ns = 0;
  c.replica_count = 0;
  c.wal_write_timeout_us = TEST_WAL_WRITE_TIMEOUT_US;
  snprintf(c.wal_backend, sizeof(c.wal_backend), "%s", "sync");
  return config;
}

// Opens `wal` (allocated, not open) with the settings the configuration gives: 0, or -1 with errno.
inline int open_from_config(WalState* wal, const NodeConfig* config) {
  WalSettings settings;
  wal_settings_from_config(config, &settings);
  return wal_open(wal, &settings);
}

struct WalDeleter {
  void operator()(WalState* w) const {
    wal_shutdown(w);
    audit_unregister(w);
    wal_state_free(w);
  }
};
using WalPtr = std::unique_ptr<WalState, WalDeleter>;

// Opens a WAL whose every segment sync is audited until the pointer lets it go.
inline WalPtr open_wal(const NodeConfig* config) {
  WalState* w = wal_state_alloc();
  if (w == nullptr) return WalPtr(nullptr);
  if (open_from_config(w, config) != 0) {
    wal_state_free(w);
    return WalPtr(nullptr);
  }
  audit_register(w);
  return WalPtr(w);
}

struct Frame {
  WalFrameHeader header;
  std::vector<uint8_t> payload;
};

struct LaneRead {
  std::vector<Frame> frames;
  bool torn = false;
  bool failed = false;
  std::string reason;
  uint64_t torn_offset = 0;
  uint32_t torn_slot = 0;
};

// Reads every frame of a lane through a replay cursor (read-only or exclusive).
inline LaneRead read_lane(WalState* wal, uint32_t lane, bool read_only, int single_node = -1) {
  LaneRead out;
  WalReplayCursor c;
  replay_cursor_init(wal, &c, lane, read_only ? 1 : 0, 0);
  if (single_node >= 0) c.single_node = uint8_t(single_node);
  uint64_t segs = 0, skipped = 0, last_skipped = 0;
  while (replay_cursor_peek(wal, &c, &segs, &skipped, &last_skipped) == 1) {
    Frame f;
    wal_frame_header_decode(c.ready_header, WAL_FRAME_HEADER_SIZE, &f.header);
    f.payload.assign(c.payload, c.payload + c.ready_len);
    out.frames.push_back(std::move(f));
    c.ready = 0;
  }
  out.torn = c.torn;
  out.failed = c.failed;
  out.reason = c.reason;
  out.torn_offset = c.torn_offset;
  out.torn_slot = c.torn_slot;
  replay_cursor_release(&c);
  return out;
}

// Deterministic payload bytes for (lane, index).
inline void fill_payload(uint8_t* p, uint32_t len, uint32_t lane, uint64_t index) {
  uint64_t x = (uint64_t(lane) << 40) ^ (index * 0x9E3779B97F4A7C15ULL) ^ 0x1234567ULL;
  for (uint32_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = uint8_t(x);
  }
}

// Submits one data frame and waits; returns the global seq (0 on failure) and the status.
inline uint64_t append(WalState* wal, uint32_t lane, uint32_t len, uint64_t index, uint32_t* status = nullptr) {
  WalSubmitBatch* b = wal_batch_alloc(wal, len);
  if (b == nullptr) return 0;
  b->lane = uint16_t(lane);
  b->frame_type = WAL_FRAME_TYPE_DATA;
  b->ledger_id = 7;
  b->count = 1;
  b->payload_len = len;
  fill_payload(b->payload, len, lane, index);
  uint64_t seq = wal_submit_and_wait(wal, b);
  if (status != nullptr) *status = wal_batch_result(b);
  wal_batch_free(wal, b);
  return seq;
}

// A 16-byte data frame of term written to lane 0: its seq, 0 on failure.
inline uint64_t append_term(WalState* wal, uint64_t term) {
  WalSubmitBatch* b = wal_batch_alloc(wal, 16);
  if (b == nullptr) return 0;
  b->lane = 0;
  b->frame_type = WAL_FRAME_TYPE_DATA;
  b->ledger_id = 7;
  b->count = 1;
  b->payload_len = 16;
  b->term = term;
  memset(b->payload, 0x5A, 16);
  uint64_t seq = wal_submit_and_wait(wal, b);
  wal_batch_free(wal, b);
  return seq;
}

inline void quiet_logs() { ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN); }

// Crash tests: one acknowledged append, written by the child to its parent through a pipe after its wait returned,
// with the lane's durable seq read right after it.
struct AckRecord {
  uint32_t lane;
  uint32_t len;
  uint64_t seq;
  uint64_t index;
  uint64_t durable = 0;
};
static_assert(sizeof(AckRecord) == 32);

// A forked child that reports each acknowledged frame on a pipe, and what the parent collected of it.
struct AckedChild {
  std::vector<AckRecord> acks;
  int wstatus = 0;
};

// Forks; the child runs body(ack_fd), which writes an AckRecord per acknowledgement and ends by _exit or by
// being killed. The parent reads every record the child managed to write, then reaps it.
template <typename Body>
inline AckedChild run_acking_child(Body body) {
  AckedChild run;
  int fds[2];
  if (pipe(fds) != 0) abort();
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  AckRecord rec;
  while (read(fds[0], &rec, sizeof(rec)) == (ssize_t)sizeof(rec)) run.acks.push_back(rec);
  close(fds[0]);
  waitpid(pid, &run.wstatus, 0);
  return run;
}

inline std::atomic<int64_t> g_kill_countdown{-1};
inline std::atomic<int> g_kill_phase{0};

inline int killing_observer(int, int, int phase) {
  if (phase == g_kill_phase.load() && g_kill_countdown.load() >= 0 && g_kill_countdown.fetch_sub(1) == 0) {
    kill(getpid(), SIGKILL);
  }
  return 0;
}

// Kills the process with SIGKILL at the countdown-th sync of the given phase (0 just before a sync, 1 just after),
// behind the durability checks (the power-loss ledger records a sync before a kill right after it).
inline void arm_kill_at_sync(int64_t countdown, int phase) {
  g_kill_phase = phase;
  g_kill_countdown = countdown;
  set_sync_hook(killing_observer);
}

}  // namespace waltest
