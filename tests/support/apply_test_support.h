// Shared by the apply tests: a bare engine (configuration only, no open) over a temporary directory for the latch
// and bookkeeping functions, small file helpers, a log capture of WARN and ERROR lines, and a sync observer that
// counts directory syncs or vetoes the syncs of files or directories.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_open_test_support.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "support/engine_attach.h"
#include "support/test_temp_dir.h"

namespace applytest {

using test_support::TempDir;

// A value-initialised engine whose configuration names a temporary data directory; nothing is opened, but the
// upper folders' state is attached as the open would.
struct BareEngine {
  TempDir dir{"apply"};
  std::unique_ptr<LedgerEngine> engine = std::make_unique<LedgerEngine>();
  BareEngine() {
    test_support::engine_attach_all(engine.get());
    ledger_config_defaults(&engine->config);
    snprintf(engine->config.data_dir, sizeof(engine->config.data_dir), "%s", dir.path.c_str());
  }
  ~BareEngine() { g_ledger_sync_observer = nullptr; }
  LedgerEngine* e() { return engine.get(); }
  std::string file(const char* name) const { return dir.file(name); }
};

inline void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!text.empty()) {
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  }
  fclose(f);
}

// A whole file's bytes, or "<absent>".
inline std::string slurp(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<absent>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

// The four syncs of a durable replace, for tests that kill a child at each one: the observer below raises SIGKILL
// at the sync g_kill_directory (1: a directory) and g_kill_phase name.
struct KillPoint {
  const char* what;
  bool directory;
  int phase;
};
inline const KillPoint KILL_POINTS[] = {
    {"before the file fsync", false, LEDGER_SYNC_PHASE_BEFORE},
    {"after the file fsync", false, LEDGER_SYNC_PHASE_AFTER},
    {"before the directory fsync", true, LEDGER_SYNC_PHASE_BEFORE},
    {"after the directory fsync", true, LEDGER_SYNC_PHASE_AFTER},
};
inline std::atomic<int> g_kill_directory{0};
inline std::atomic<int> g_kill_phase{0};
inline int kill_at_sync(int fd, int, int phase) {
  struct stat st;
  bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (int(directory) == g_kill_directory.load() && phase == g_kill_phase.load()) raise(SIGKILL);
  return 0;
}

using opentest::exists;
using opentest::read_file;  // markers are short: its 256 bytes hold any of them

// WARN and ERROR lines (the ones the logger hands to a capture) for the life of the object, unthrottled.
struct LogCapture {
  struct Line {
    int level;
    std::string event;
    std::string message;
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& lines() {
    static std::vector<Line> l;
    return l;
  }
  FILE* sink = fopen("/dev/null", "w");
  LogCapture() {
    {
      std::lock_guard<std::mutex> g(mu());
      lines().clear();
    }
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_set_output(sink);
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture([](int level, const char*, const char* event, const char* message) {
      std::lock_guard<std::mutex> g(mu());
      lines().push_back(Line{level, event != nullptr ? event : "", message != nullptr ? message : ""});
    });
  }
  ~LogCapture() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_set_output(nullptr);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    if (sink != nullptr) fclose(sink);
  }
  std::vector<Line> of(const std::string& event) const {
    std::lock_guard<std::mutex> g(mu());
    std::vector<Line> out;
    for (const Line& l : lines())
      if (l.event == event) out.push_back(l);
    return out;
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> g(mu());
    std::vector<std::string> out;
    for (const Line& l : lines())
      out.push_back(l.event);
    return out;
  }
};

// Sync observer: counts the syncs of directories and of regular files, and vetoes the kinds switched on.
inline std::atomic<int> g_dir_syncs{0};
inline std::atomic<int> g_file_syncs{0};
inline std::atomic<bool> g_veto_dirs{false};
inline std::atomic<bool> g_veto_files{false};
inline int counting_observer(int fd, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  struct stat st;
  bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  (dir ? g_dir_syncs : g_file_syncs).fetch_add(1);
  return (dir ? g_veto_dirs : g_veto_files).load() ? 1 : 0;
}
// Installs the observer for the life of the object with fresh counts.
struct SyncWatch {
  SyncWatch(bool veto_files = false, bool veto_dirs = false) {
    g_dir_syncs = 0;
    g_file_syncs = 0;
    g_veto_files = veto_files;
    g_veto_dirs = veto_dirs;
    g_ledger_sync_observer = counting_observer;
  }
  ~SyncWatch() {
    g_ledger_sync_observer = nullptr;
    g_veto_files = false;
    g_veto_dirs = false;
  }
};

}  // namespace applytest
