// What the audit log tests share: a log in a fresh directory, the file read back as bytes or lines, and a sync
// observer that counts the syncs of one file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_fault_seams.h"
#include "security/ledger_audit.h"
#include "support/test_temp_dir.h"

namespace audittest {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The lines of text without their newlines (a torn last line is kept as it is).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// An open audit log in its own directory, closed (and every fault seam disarmed) at the end of the test.
struct AuditDir {
  test_support::TempDir dir{"audit"};
  std::string path = dir.file("audit.log");
  AuditLogState log;
  explicit AuditDir(bool open_now = true, uint32_t flush_every = 0, uint64_t flush_interval_ns = 0) {
    if (open_now) open(flush_every, flush_interval_ns);
  }
  ~AuditDir() {
    metadata_fault_injection_reset();
    audit_log_close(&log);
  }
  void open(uint32_t flush_every = 0, uint64_t flush_interval_ns = 0) {
    char err[256] = {};
    ASSERT_EQ(audit_log_open(&log, path.c_str(), flush_every, flush_interval_ns, err, sizeof(err)), 0) << err;
  }
  int append(const char* principal = "alice", uint64_t ts_ns = 1700000000000000000ULL, int32_t result = 0) {
    return audit_log_append(&log, ts_ns, principal, "admin", "127.0.0.1:5000", 9, nullptr, 0, result);
  }
  std::string text() const { return read_file(path); }
  std::vector<std::string> lines() const { return lines_of(text()); }
  std::string verify(const std::string& file = "") const {
    char err[256] = {};
    int rc = audit_log_verify((file.empty() ? path : file).c_str(), err, sizeof(err));
    return rc == 0 ? "ok" : std::string(err);
  }
};

// Counts completed syncs of descriptors whose path ends in "audit.log" while it lives.
struct SyncCounter {
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
  LedgerSyncObserverFn before = g_ledger_sync_observer;
  SyncCounter() {
    count() = 0;
    g_ledger_sync_observer = [](int fd, int, int phase) {
      char path[4096];
      size_t n = ledger_fd_path(fd, path, sizeof(path));
      if (phase == LEDGER_SYNC_PHASE_AFTER && n >= 9 && strcmp(path + n - 9, "audit.log") == 0) count()++;
      return 0;
    };
  }
  ~SyncCounter() { g_ledger_sync_observer = before; }
};

}  // namespace audittest
