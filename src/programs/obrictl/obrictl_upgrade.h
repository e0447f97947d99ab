// The multi-node view of obrictl's upgrade-status, upgrade-finalize and autotune-plan: one report per node of the
// --nodes list, read from that node's version text, and the cluster summary with its verdict.
// Invariant: a report is zero-filled before it is filled; a node counts as reported only when its upgrade line gave
// all eight values. Used by obrictl_upgrade_cmds.cpp, its tests and the version-text fuzz harness.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace obrictl {

constexpr uint32_t UPG_NODES_MAX = 16;
constexpr size_t UPG_HOST_MAX = 127;
constexpr size_t UPG_BUILD_MAX = 63;
constexpr uint32_t UPG_RATING_RATED = 2;

struct UpgradeNodeReport {
  char host[UPG_HOST_MAX + 1];
  uint16_t port;
  bool reachable;  // connected and answered the version request
  bool reported;   // its version text carried a complete upgrade line
  char build[UPG_BUILD_MAX + 1];
  uint32_t node_id;
  uint32_t wire_low, wire_high;
  uint32_t ctrl_low, ctrl_high;
  uint64_t features_supported;
  uint64_t features_active;
  uint64_t upgrade_gates;
  uint32_t memory_mib;  // 0: not reported
  uint32_t rating_state, rating_tps, rating_p99_ms;
};

struct UpgradeSummary {
  uint32_t unreachable;
  uint32_t predecessor;  // reachable, but without an upgrade line: the previous release
  uint32_t wire_low, wire_high;
  uint32_t ctrl_low, ctrl_high;
  uint64_t features_active;  // the first reported node's mask
  uint64_t gates_pending;
  bool active_differs;
};

// Splits a --nodes text into reports (host and port only); default_host serves an entry that is a port alone. 0, or
// -1 after the reason was printed on standard error.
int upg_parse_nodes(const char* text, const char* default_host, UpgradeNodeReport* reports, uint32_t* count_out);
// Fills build and, from the upgrade line, the reported values of a node's version text (NUL-terminated).
void upg_read_version_text(const char* text, UpgradeNodeReport* report);
void upg_summarize(const UpgradeNodeReport* reports, uint32_t count, UpgradeSummary* summary);
// The verdict line's text; finalizing is possible exactly when it is the ready one.
const char* upg_verdict(const UpgradeSummary& summary);
bool upg_finalize_possible(const UpgradeSummary& summary);

}  // namespace obrictl
