// The node list of the multi-node commands, the reader of a node's version text and the cluster summary.
// Invariant: the version text comes from the network: it is read with bounded cursors, never with scanf, and a
// value that does not fit its field leaves the node unreported instead of wrapping.
#include "programs/obrictl/obrictl_upgrade.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "cluster/ledger_cluster.h"

namespace obrictl {

namespace {

constexpr size_t NODE_LIST_MAX = 2047;
constexpr uint32_t PORT_LAST = 65535;
constexpr uint32_t PREDECESSOR_WIRE_VERSION = 4;  // what every release without the upgrade line speaks
constexpr uint32_t RANGE_HIGH_START = 65535;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void copy_text(char* out, size_t capacity, const char* text, size_t length) {
  size_t n = length < capacity - 1 ? length : capacity - 1;
  memcpy(out, text, n);
  out[n] = 0;
}

// The port of a list entry: the decimal digits it starts with, trailing characters ignored. Past PORT_LAST it stops
// counting, so a long number stays out of range instead of wrapping into it.
uint32_t leading_port(const char* text) {
  uint32_t value = 0;
  for (const char* p = text; is_digit(*p) && value <= PORT_LAST; p++)
    value = value * 10 + uint32_t(*p - '0');
  return value;
}

// A cursor over the upgrade line: each step either consumes exactly what it expects or fails the whole read.
struct LineCursor {
  const char* p;
  bool ok = true;

  void literal(const char* expected) {
    size_t n = strlen(expected);
    if (ok && strncmp(p, expected, n) == 0)
      p += n;
    else
      ok = false;
  }
  uint32_t decimal_after(const char* label) {
    literal(label);
    if (!ok || !is_digit(*p)) {
      ok = false;
      return 0;
    }
    uint64_t value = 0;
    for (; is_digit(*p); p++) {
      value = value * 10 + uint64_t(*p - '0');
      if (value > UINT32_MAX) {
        ok = false;
        return 0;
      }
    }
    return uint32_t(value);
  }
  uint64_t hex_after(const char* label) {
    literal(label);
    literal("0x");
    uint64_t value = 0;
    int digits = 0;
    for (; ok; p++, digits++) {
      char c = *p;
      uint64_t d = is_digit(c)            ? uint64_t(c - '0')
                   : c >= 'a' && c <= 'f' ? uint64_t(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? uint64_t(c - 'A' + 10)
                                          : 16;
      if (d == 16) break;
      if (digits == 16) ok = false;
      value = (value << 4) | d;
    }
    if (digits == 0) ok = false;
    return ok ? value : 0;
  }
};

}  // namespace

int upg_parse_nodes(const char* text, const char* default_host, UpgradeNodeReport* reports, uint32_t* count_out) {
  *count_out = 0;
  const std::string list(text, strnlen(text, NODE_LIST_MAX));
  const char* fallback_host = default_host != nullptr && default_host[0] != 0 ? default_host : "127.0.0.1";
  uint32_t count = 0;
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (count == UPG_NODES_MAX) {
      fprintf(stderr, "--nodes: at most %d\n", int(UPG_NODES_MAX));
      return -1;
    }
    UpgradeNodeReport& report = reports[count];
    memset(&report, 0, sizeof(report));
    size_t colon = entry.rfind(':');
    const std::string host = colon == std::string::npos ? fallback_host : entry.substr(0, colon);
    uint32_t port = leading_port(entry.c_str() + (colon == std::string::npos ? 0 : colon + 1));
    if (port < 1 || port > PORT_LAST) {
      fprintf(stderr, "--nodes: bad port in '%s'\n", colon == std::string::npos ? entry.c_str() : host.c_str());
      return -1;
    }
    copy_text(report.host, sizeof(report.host), host.data(), host.size());
    report.port = uint16_t(port);
    count++;
  }
  if (count == 0) {
    fputs("--nodes HOST:PORT[,HOST:PORT...] is required\n", stderr);
    return -1;
  }
  *count_out = count;
  return 0;
}

void upg_read_version_text(const char* text, UpgradeNodeReport* report) {
  static const char BUILD_PREFIX[] = "obridbd ";
  size_t word = 0;
  if (strncmp(text, BUILD_PREFIX, sizeof(BUILD_PREFIX) - 1) == 0)
    word = strcspn(text + sizeof(BUILD_PREFIX) - 1, " \t\r\n");
  if (word > 0)
    copy_text(report->build, sizeof(report->build), text + sizeof(BUILD_PREFIX) - 1, word);
  else
    copy_text(report->build, sizeof(report->build), "?", 1);

  const char* line = strstr(text, "\nupgrade: ");
  if (line == nullptr) return;
  // Read into a copy: a line that fails half way changes nothing.
  UpgradeNodeReport read = *report;
  LineCursor c{line + 1};
  read.node_id = c.decimal_after("upgrade: node=");
  read.wire_low = c.decimal_after(" wire=");
  read.wire_high = c.decimal_after("-");
  read.ctrl_low = c.decimal_after(" ctrl=");
  read.ctrl_high = c.decimal_after("-");
  read.features_supported = c.hex_after(" supported=");
  read.features_active = c.hex_after(" active=");
  read.upgrade_gates = c.hex_after(" gates=");
  if (!c.ok) return;
  read.reported = true;
  *report = read;
  // Memory and rating come together or not at all: half a continuation is no report of either.
  read.memory_mib = c.decimal_after(" mem=");
  read.rating_state = c.decimal_after(" rating=");
  read.rating_tps = c.decimal_after(":");
  read.rating_p99_ms = c.decimal_after("@");
  if (c.ok) *report = read;
}

void upg_summarize(const UpgradeNodeReport* reports, uint32_t count, UpgradeSummary* summary) {
  memset(summary, 0, sizeof(*summary));
  summary->wire_high = RANGE_HIGH_START;
  summary->ctrl_high = RANGE_HIGH_START;
  uint32_t ctrl_min = 0, ctrl_max = 0;
  cluster_ctrl_version_range(&ctrl_min, &ctrl_max);
  uint64_t gates = ~uint64_t(0);
  bool any_reported = false;
  for (uint32_t i = 0; i < count; i++) {
    const UpgradeNodeReport& r = reports[i];
    if (!r.reachable) {
      summary->unreachable++;
      continue;
    }
    uint32_t wire_low = r.reported ? r.wire_low : PREDECESSOR_WIRE_VERSION;
    uint32_t wire_high = r.reported ? r.wire_high : PREDECESSOR_WIRE_VERSION;
    uint32_t ctrl_low = r.reported ? r.ctrl_low : ctrl_min;
    uint32_t ctrl_high = r.reported ? r.ctrl_high : ctrl_min;
    if (wire_low > summary->wire_low) summary->wire_low = wire_low;
    if (wire_high < summary->wire_high) summary->wire_high = wire_high;
    if (ctrl_low > summary->ctrl_low) summary->ctrl_low = ctrl_low;
    if (ctrl_high < summary->ctrl_high) summary->ctrl_high = ctrl_high;
    if (!r.reported) {
      summary->predecessor++;
      gates = 0;
      continue;
    }
    gates &= r.upgrade_gates;
    if (!any_reported) {
      summary->features_active = r.features_active;
      any_reported = true;
    } else if (r.features_active != summary->features_active) {
      summary->active_differs = true;
    }
  }
  summary->gates_pending = any_reported ? gates & ~summary->features_active : 0;
}

const char* upg_verdict(const UpgradeSummary& summary) {
  if (summary.unreachable > 0) return "INCOMPLETE: a node did not answer";
  if (summary.predecessor > 0) return "UPGRADE IN PROGRESS: finalize not possible until every node runs this release";
  if (summary.gates_pending != 0) return "READY TO FINALIZE";
  return "NOTHING TO FINALIZE: every node runs this release and no upgrade gate is pending";
}

bool upg_finalize_possible(const UpgradeSummary& summary) {
  return summary.unreachable == 0 && summary.predecessor == 0 && summary.gates_pending != 0;
}

}  // namespace obrictl
