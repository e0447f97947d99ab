// Shared by the maintenance-thread tests: every log line (INFO and above, throttle off) written to a temporary
// file the test can search, and a helper that runs a thread body on a std::thread until its stop flag is set.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"

namespace mainttest {

// Captures the log from construction to destruction; the previous quiet setting comes back afterwards.
struct LogTap {
  FILE* file = nullptr;
  LogTap() {
    file = tmpfile();
    ledger_log_set_output(file);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
  }
  ~LogTap() {
    ledger_log_set_output(nullptr);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    if (file != nullptr) fclose(file);
  }
  std::string text() {
    ledger_log_flush(1000);
    flockfile(file);  // another thread's line between the rewind and the seek back would overwrite the start
    fflush(file);
    std::string out;
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
      out.append(buf, n);
    fseek(file, 0, SEEK_END);
    funlockfile(file);
    return out;
  }
  int count(const std::string& needle) {
    std::string all = text();
    int n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
      n++;
    return n;
  }
};

// Runs body(engine) on its own thread; stop() sets the flag and joins.
struct BodyThread {
  std::thread thread;
  std::atomic<uint8_t>* flag = nullptr;
  BodyThread(void* (*body)(void*), LedgerEngine* engine, std::atomic<uint8_t>* stop_flag) : flag(stop_flag) {
    flag->store(0);
    thread = std::thread([body, engine] { body(engine); });
  }
  void stop() {
    if (!thread.joinable()) return;
    flag->store(1);
    thread.join();
  }
  ~BodyThread() { stop(); }
};

// Polls cond every millisecond for at most limit_ms; true once it holds.
template <typename Cond>
bool eventually(Cond cond, int limit_ms = 10000) {
  for (int i = 0; i < limit_ms; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace mainttest
