// Shared by the registry and feature tests: registries that are initialised and destroyed with the test,
// record builders, raw file helpers for writing damaged files, and a capture of FATAL log lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ledger_registry.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "wal/wal_test_support.h"

namespace regtest {

using waltest::TempDir;

struct Ledgers {
  LedgerRegistry reg{};
  Ledgers() { EXPECT_NE(ledger_directory_init(&reg), nullptr); }
  ~Ledgers() { ledger_directory_destroy(&reg); }
  LedgerRegistry* operator->() { return &reg; }
  LedgerRegistry* get() { return &reg; }
};

struct Sources {
  SourceRegistry reg{};
  Sources() { EXPECT_NE(source_directory_init(&reg), nullptr); }
  ~Sources() { source_directory_destroy(&reg); }
  SourceRegistry* get() { return &reg; }
};

struct Allow {
  SourceAllowList list{};
  Allow() { EXPECT_NE(ledger_source_allow_init(&list), nullptr); }
  ~Allow() { ledger_source_allow_destroy(&list); }
  SourceAllowList* get() { return &list; }
};

struct Currencies {
  CurrencyRegistry reg{};
  Currencies() { EXPECT_NE(currency_directory_init(&reg), nullptr); }
  ~Currencies() { currency_directory_destroy(&reg); }
  CurrencyRegistry* get() { return &reg; }
};

inline LedgerRecord ledger(uint32_t id, uint32_t currency = 840, uint8_t mode = 0, uint8_t active = 1,
                           uint16_t default_tier = 0, uint16_t position_tier = 0, uint16_t settlement_tier = 0) {
  LedgerRecord r{};
  r.ledger_id = id;
  r.currency = currency;
  r.mode = mode;
  r.active = active;
  r.default_tier = default_tier;
  r.position_tier = position_tier;
  r.settlement_tier = settlement_tier;
  return r;
}

inline SourceRecord source(uint32_t numeric, const char* label, uint8_t active = 1) {
  SourceRecord r{};
  r.numeric = numeric;
  strncpy(r.alpha, label, sizeof r.alpha);  // may fill all 36 bytes with no NUL: the registry must bound it
  r.active = active;
  return r;
}

inline CurrencyRecord currency(uint32_t numeric, const char* alpha, uint8_t scale, const char* name = "",
                               uint8_t active = 1) {
  CurrencyRecord r{};
  r.numeric = numeric;
  strncpy(r.alpha, alpha, sizeof r.alpha);
  r.scale = scale;
  r.active = active;
  strncpy(r.name, name, sizeof r.name);
  return r;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The 16-byte header every registry file starts with, followed by a body of the given bytes.
inline std::vector<uint8_t> registry_file(uint32_t magic, uint32_t version, uint32_t count, uint32_t word3,
                                          const std::vector<uint8_t>& body = {}) {
  std::vector<uint8_t> out(16);
  put_u32le(out.data(), magic);
  put_u32le(out.data() + 4, version);
  put_u32le(out.data() + 8, count);
  put_u32le(out.data() + 12, word3);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Log lines at FATAL, by event key, while alive; the once-per-second throttle is off meanwhile.
struct FatalCapture {
  static inline std::mutex mu;
  static inline std::vector<std::string> events;
  static void capture(int level, const char*, const char* event, const char*) {
    if (level != LOG_LEVEL_FATAL) return;
    std::lock_guard<std::mutex> g(mu);
    events.push_back(event != nullptr ? event : "");
  }
  FatalCapture() {
    events.clear();
    ledger_log_throttle_set_window_ns(0);  // every line reaches the capture, repeats included
    ledger_log_set_capture(capture);
  }
  ~FatalCapture() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
  }
  bool saw(const std::string& event) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& e : events) {
      if (e == event) return true;
    }
    return false;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return events.size();
  }
};

// Sync observer that vetoes the n-th sync (0-based) and counts every sync it sees.
inline std::atomic<int> g_sync_seen{0};
inline std::atomic<int> g_sync_veto_at{-1};
inline int vetoing_observer(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  int n = g_sync_seen.fetch_add(1);
  return n == g_sync_veto_at.load() ? 1 : 0;
}
struct VetoSync {
  explicit VetoSync(int at) {
    g_sync_seen = 0;
    g_sync_veto_at = at;
    g_ledger_sync_observer = vetoing_observer;
  }
  ~VetoSync() { g_ledger_sync_observer = nullptr; }
};

}  // namespace regtest
