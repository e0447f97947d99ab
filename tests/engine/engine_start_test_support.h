// Shared by the engine start tests: a lifecycle observer that records start steps and shutdown phases, a
// thread-safe log capture, the names of this process's threads from /proc/self/task, and seam resets.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine_open_test_support.h"
#include "foundation/ledger_log.h"
#include "support/node_api.h"

namespace starttest {

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> start_steps;
  std::vector<std::string> shutdown_phases;
  std::vector<std::string> lines;  // captured WARN and above: "event|message"
};

inline Recorder& recorder() {
  static Recorder r;
  return r;
}

inline void observe(int kind, const char* name) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> hold(r.mutex);
  (kind == 0 ? r.start_steps : r.shutdown_phases).push_back(name);
}

inline void capture(int level, const char* component, const char* event, const char* message) {
  (void)level;
  (void)component;
  Recorder& r = recorder();
  std::lock_guard<std::mutex> hold(r.mutex);
  r.lines.push_back(std::string(event != nullptr ? event : "") + "|" + (message != nullptr ? message : ""));
}

inline int count_logged(const std::string& needle) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> hold(r.mutex);
  int n = 0;
  for (const std::string& l : r.lines)
    n += l.find(needle) != std::string::npos;
  return n;
}

inline std::vector<std::string> start_steps() {
  std::lock_guard<std::mutex> hold(recorder().mutex);
  return recorder().start_steps;
}
inline std::vector<std::string> shutdown_phases() {
  std::lock_guard<std::mutex> hold(recorder().mutex);
  return recorder().shutdown_phases;
}
inline void clear_records() {
  std::lock_guard<std::mutex> hold(recorder().mutex);
  recorder().start_steps.clear();
  recorder().shutdown_phases.clear();
  recorder().lines.clear();
}

// Names of this process's threads (comm of every /proc/self/task entry).
inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (struct dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + de->d_name + "/comm";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;  // the task ended between readdir and open
    char buf[64] = {};
    if (fgets(buf, sizeof(buf), f) != nullptr) {
      size_t n = strlen(buf);
      if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = 0;
      out.push_back(buf);
    }
    fclose(f);
  }
  closedir(d);
  return out;
}

inline int thread_count(const std::string& name) {
  std::vector<std::string> names = thread_names();
  return int(std::count(names.begin(), names.end(), name));
}

// Threads name themselves as their first action and leave /proc a moment after their join: polls (bounded, 5 s)
// until the named thread count reaches want.
inline bool wait_thread_count(const std::string& name, int want) {
  for (int i = 0; i < 500; i++) {
    if (thread_count(name) == want) return true;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return thread_count(name) == want;
}

// The engine's own named threads.
inline const std::vector<std::string>& engine_thread_names() {
  static const std::vector<std::string> names = {"odb-evict",   "odb-reclaim",  "odb-ttl",
                                                 "odb-qrepair", "odb-idx-grow", "odb-segwb"};
  return names;
}

// Installs the observer and the capture; every seam is unset again at the end of the test.
struct SeamGuard {
  SeamGuard() {
    clear_records();
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
    g_engine_lifecycle_observer.store(observe);
    g_engine_thread_create_fail.store(0);
    g_engine_start_fail_step.store(0);
    g_engine_shutdown_writer_wait_log_ns.store(0);
  }
  ~SeamGuard() {
    g_engine_lifecycle_observer.store(nullptr);
    g_engine_thread_create_fail.store(0);
    g_engine_start_fail_step.store(0);
    g_engine_shutdown_writer_wait_log_ns.store(0);
    ledger_log_set_capture(nullptr);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  }
};

}  // namespace starttest
