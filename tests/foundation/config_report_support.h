// Fixtures shared by the configuration report tests (foundation's reports, planning's posture warnings, dedup's
// back-end resolution): the WARN capture, a redirected log stream for INFO lines, and the records they start from.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"

struct Captured {
  int level;
  std::string component;
  std::string event;
  std::string message;
};

inline std::vector<Captured>* g_captured = nullptr;

inline void capture_line(int level, const char* component, const char* event, const char* message) {
  if (g_captured == nullptr) return;
  g_captured->push_back({level, component ? component : "", event ? event : "", message ? message : ""});
}

template <size_t N>
void set_text(char (&dst)[N], const char* text) {
  snprintf(dst, N, "%s", text);
}

inline std::unique_ptr<NodeConfig> defaults_record() {
  auto cfg = std::make_unique<NodeConfig>();
  ledger_config_defaults(cfg.get());
  return cfg;
}

// Defaults with the two postures that defaults trigger switched off, and a pinned CPU budget so the
// thread-inventory check does not depend on the host: this record logs no WARN line at all.
inline std::unique_ptr<NodeConfig> quiet_record() {
  auto cfg = defaults_record();
  cfg->cpu_budget = 16;
  cfg->memory_budget_pct = 80;
  cfg->snapshot_interval_batches = 10000;
  return cfg;
}

// Peers 2 and 3 as loopback voters of a three-voter cluster with mTLS: by itself this logs nothing.
inline void add_two_voter_peers(NodeConfig* c) {
  set_text(c->peer_addr[2], "127.0.0.1:7701");
  set_text(c->peer_addr[3], "127.0.0.1:7702");
  c->peer_count = 2;
  c->replica_count = 2;
  c->network_mtls_required = 1;
}

// Log lines written to a temporary stream while it lives (INFO lines never reach the capture callback).
class LogStream {
 public:
  LogStream() : file_(tmpfile()) { ledger_log_set_output(file_); }
  ~LogStream() {
    ledger_log_set_output(nullptr);
    if (file_ != nullptr) fclose(file_);
  }
  std::string text() {
    if (file_ == nullptr) return "";
    flockfile(file_);  // another thread's line between the rewind and the seek back would overwrite the start
    fflush(file_);
    rewind(file_);
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file_)) > 0)
      out.append(chunk, n);
    fseek(file_, 0, SEEK_END);
    funlockfile(file_);
    return out;
  }

 private:
  FILE* file_;
};

// True when one line holds both the event key (as "event:") and the fragment.
inline bool has_line(const std::string& log, const std::string& event, const std::string& fragment) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(event + ":") != std::string::npos && line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Captures every WARN-or-above line into captured_ while a test runs.
class ConfigReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_captured = &captured_;
    ledger_log_throttle_set_window_ns(0);  // the table repeats events; every line must reach the capture
    ledger_log_set_capture(capture_line);
  }
  void TearDown() override {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    g_captured = nullptr;
  }
  std::vector<Captured> captured_;
};

// Key material the reports must never show.
constexpr const char* kStorageKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kAuditKeyHex = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";

// A configuration carrying every secret and key path the reports must keep out of their text.
inline std::unique_ptr<NodeConfig> record_with_secrets() {
  auto cfg = defaults_record();
  cfg->storage_encryption_enabled = 1;
  set_text(cfg->storage_encryption_key_hex, kStorageKeyHex);
  set_text(cfg->storage_encryption_key_file, "/etc/obridb/secret-storage.key");
  set_text(cfg->network_tls_key_file, "/etc/obridb/secret-tls.key");
  set_text(cfg->api_key_file, "/etc/obridb/secret-api-keys");
  set_text(cfg->audit_watermark_hmac_key_hex, kAuditKeyHex);
  cfg->audit_log_enabled = 1;
  cfg->audit_watermark_interval_ns = 1000000000ULL;
  return cfg;
}
