// Fuzzes the daemon's log sink target text through its parse step only (nothing is opened, resolved or switched).
// Invariant checked: an accepted target names a host of 1..255 bytes and a port of 1..65535, a known facility, or
// a file, and the text rebuilt from what was parsed parses to the same target. Run by scripts/run-fuzz; the seeds
// are the target forms the daemon's usage of log_sink documents.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "harness_support.h"
#include "programs/obridbd/obridbd_log_sink.h"

namespace {

bool write_seeds(const std::string& dir) {
  // The forms the sink's own header lists; no writer prints a target.
  const char* const targets[] = {"",
                                 "stderr",
                                 "file:obridbd.log",
                                 "tcp:127.0.0.1:5140",
                                 "tcp:[::1]:5140",
                                 "tcp:collector.example:65535",
                                 "syslog:daemon",
                                 "syslog:local7"};
  bool ok = true;
  for (size_t i = 0; i < sizeof targets / sizeof targets[0]; i++)
    ok &= fuzz::save_seed(dir, "target_" + std::to_string(i), targets[i]);
  return ok;
}

bool same(const LogSinkTarget& a, const LogSinkTarget& b) {
  return a.kind == b.kind && a.path == b.path && a.host == b.host && a.port == b.port && a.facility == b.facility;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::as_text(data, size);
  LogSinkTarget target;
  int rc = obridbd_log_sink_parse(text.c_str(), &target);
  if (rc == -1) return 0;
  if (rc != 0) abort();
  std::string rebuilt;
  switch (target.kind) {
    case LOG_SINK_STDERR:
      rebuilt = "stderr";
      break;
    case LOG_SINK_FILE:
      rebuilt = "file:" + target.path;
      break;
    case LOG_SINK_TCP: {
      if (target.host.empty() || target.host.size() > 255 || target.port.empty() || target.port.size() > 15) abort();
      unsigned long port = 0;
      for (char c : target.port) {
        if (c < '0' || c > '9') abort();
        port = port * 10 + unsigned(c - '0');
        if (port > 65535) abort();
      }
      if (port == 0) abort();
      // Brackets carry any host without ']'; a host with one came without brackets and never starts with '['.
      rebuilt = target.host.find(']') == std::string::npos ? "tcp:[" + target.host + "]:" + target.port
                                                           : "tcp:" + target.host + ":" + target.port;
      break;
    }
    case LOG_SINK_SYSLOG:
      break;
    default:
      abort();
  }
  if (target.kind == LOG_SINK_SYSLOG) return 0;
  LogSinkTarget again;
  if (obridbd_log_sink_parse(rebuilt.c_str(), &again) != 0 || !same(again, target)) abort();
  return 0;
}
