// Small fixtures shared by the configuration tests: a temporary config file and a capture of logged errors.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_role.h"
#include "support/test_temp_dir.h"

struct CapturedLine {
  int level;
  std::string component;
  std::string event;
  std::string message;
};

// Collects every WARN-or-above line logged while it is alive.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    ledger_log_set_capture(&LogCapture::on_line);
    ledger_log_throttle_set_window_ns(0);  // cases repeat the same events back to back
  }
  ~LogCapture() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
  }
  static std::vector<CapturedLine>& lines() {
    static std::vector<CapturedLine> captured;
    return captured;
  }

 private:
  static void on_line(int level, const char* component, const char* event, const char* message) {
    lines().push_back({level, component ? component : "", event ? event : "", message ? message : ""});
  }
};

// A configuration file in a fresh temporary directory, removed with the fixture.
class TempConfigFile {
 public:
  explicit TempConfigFile(const std::string& content) : dir_("obridb-config"), path_(dir_.file("obridb.toml")) {
    FILE* f = fopen(path_.c_str(), "w");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  const char* path() const { return path_.c_str(); }

 private:
  test_support::TempDir dir_;
  std::string path_;
};
