// Shared by the engine open tests: a configuration sized for tests over a temporary data directory, an engine
// opened on it, and a child process that holds a directory's lock until the test lets it go (or kills it).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cluster/ledger_data_dir_lock.h"
#include "engine/ledger_engine.h"
#include "support/node_api.h"
#include "wal/wal_test_support.h"

namespace opentest {

using waltest::TempDir;

inline NodeConfig test_config(const std::string& data_dir) {
  NodeConfig c;
  ledger_config_defaults(&c);
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", data_dir.c_str());
  c.max_accounts = 1000;
  c.max_transfers = 10000;
  c.partition_count = 4;
  c.hot_ring_slots = 1024;
  c.arena_growth_quantum = 2u << 20;
  c.max_segments = 64;
  c.wal_lane_count = 1;
  c.wal_segment_bytes = 1 << 20;
  c.wal_segment_count = 8;
  c.pinned_wal_segments = 2;
  c.wal_max_payload_bytes = 64 * 1024;
  c.max_inflight_batches = 256;
  c.wal_group_flush_ns = 0;
  c.replica_count = 0;
  c.wal_write_timeout_us = waltest::TEST_WAL_WRITE_TIMEOUT_US;
  c.dedup_run_shards = 4;
  // No test may depend on the free space of the machine it runs on: the disk reserve is off unless a test sets one.
  c.disk_min_free_pct = 0;
  c.disk_min_free_bytes = 0;
  snprintf(c.wal_backend, sizeof(c.wal_backend), "%s", "sync");
  snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", "memory");
  return c;
}

struct EngineDeleter {
  void operator()(LedgerEngine* e) const {
    ledger_shutdown(e);
    delete e;
  }
};
using EnginePtr = std::unique_ptr<LedgerEngine, EngineDeleter>;

inline EnginePtr new_engine() { return EnginePtr(new LedgerEngine()); }

// Opens an engine on config (as a checkpoint mirror when `mirror`); on refusal the text goes to err and the engine
// is still returned (owning nothing).
inline EnginePtr open_engine(const NodeConfig& config, std::string* err = nullptr, int lock_fd = -1,
                             bool mirror = false) {
  EnginePtr e = new_engine();
  char text[1024] = {};
  int rc = mirror ? ledger_init_checkpoint_mirror(e.get(), &config, text, sizeof(text))
                  : ledger_init_with_lock(e.get(), &config, lock_fd, text, sizeof(text));
  if (err != nullptr) *err = rc == 0 ? std::string() : std::string(text);
  if (rc != 0 && err == nullptr) ADD_FAILURE() << "open refused: " << text;
  return e;
}

// A child process that took a directory's lock and holds it until released or killed.
struct LockHolder {
  pid_t pid = -1;
  int release_fd = -1;
  // empty_file: the child empties the lock file after taking the lock, so readers find no holder line.
  bool start(const std::string& dir, bool empty_file = false) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = -1;
      char ok = ledger_data_dir_lock_acquire(dir.c_str(), &fd, nullptr, 0) == 0 ? 1 : 0;
      if (ok && empty_file && ftruncate(fd, 0) != 0) ok = 0;
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release[0], &c, 1);  // returns when the parent closes its end or dies
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd = release[1];
    char ok = 0;
    bool started = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    return started;
  }
  void kill9() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~LockHolder() {
    if (release_fd >= 0) close(release_fd);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

inline std::string read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  char buf[256];
  size_t n = fread(buf, 1, sizeof(buf), f);
  fclose(f);
  return std::string(buf, n);
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline std::string pid_line(long pid) { return "pid=" + std::to_string(pid); }

}  // namespace opentest
