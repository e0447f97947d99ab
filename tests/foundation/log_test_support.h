// Shared by the logging tests: puts the process-wide logger back to its start-up state.
#pragma once

#include "foundation/ledger_log.h"

inline void restore_log_defaults() {
  ledger_log_set_async(0);
  ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
  ledger_log_set_output(nullptr);
  ledger_log_set_syslog_sink(0);
  ledger_log_set_tcp_sink(-1);
  ledger_log_set_capture(nullptr);
  ledger_log_clear_component_levels();
  ledger_log_throttle_set_window_ns(1000000000ULL);
  ledger_log_ctx_clear();
}
