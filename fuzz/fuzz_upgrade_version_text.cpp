// Fuzzes obrictl's reader of the version text a node answers (its build word and upgrade line) and the cluster
// summary over the reports. The input is split at NUL bytes into up to 16 texts, each cut to the 255 bytes the client
// delivers; each is one reachable node. What is read as reported must read back the same from the line the node
// writes, and the summary must agree with the reports.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/kavrin_client.h"
#include "harness_support.h"
#include "programs/obrictl/obrictl_upgrade.h"

namespace {

using obrictl::UpgradeNodeReport;

// The version text with the upgrade line exactly as a node prints it.
std::string node_text(const UpgradeNodeReport& r) {
  char text[KAVRIN_VERSION_TEXT_MAX + 64];
  snprintf(text, sizeof(text),
           "obridbd %s\nupgrade: node=%u wire=%u-%u ctrl=%u-%u supported=0x%llx active=0x%llx gates=0x%llx mem=%u "
           "rating=%u:%u@%u\n",
           r.build, r.node_id, r.wire_low, r.wire_high, r.ctrl_low, r.ctrl_high,
           (unsigned long long)r.features_supported, (unsigned long long)r.features_active,
           (unsigned long long)r.upgrade_gates, r.memory_mib, r.rating_state, r.rating_tps, r.rating_p99_ms);
  return text;
}

UpgradeNodeReport read_report(const std::string& text) {
  UpgradeNodeReport r;
  memset(&r, 0, sizeof(r));
  r.reachable = true;
  obrictl::upg_read_version_text(text.c_str(), &r);
  return r;
}

bool same_report(const UpgradeNodeReport& a, const UpgradeNodeReport& b) {
  return strcmp(a.build, b.build) == 0 && a.reported == b.reported && a.node_id == b.node_id &&
         a.wire_low == b.wire_low && a.wire_high == b.wire_high && a.ctrl_low == b.ctrl_low &&
         a.ctrl_high == b.ctrl_high && a.features_supported == b.features_supported &&
         a.features_active == b.features_active && a.upgrade_gates == b.upgrade_gates && a.memory_mib == b.memory_mib &&
         a.rating_state == b.rating_state && a.rating_tps == b.rating_tps && a.rating_p99_ms == b.rating_p99_ms;
}

bool write_seeds(const std::string& dir) {
  UpgradeNodeReport r;
  memset(&r, 0, sizeof(r));
  strcpy(r.build, "0.0.1-preview");
  r.node_id = 3;
  r.wire_low = r.wire_high = 4;
  r.ctrl_low = r.ctrl_high = 2;
  r.features_supported = 0x3fb;
  r.features_active = 0x370;
  r.upgrade_gates = 0x20;
  r.memory_mib = 4096;
  r.rating_state = 2;
  r.rating_tps = 5000;
  r.rating_p99_ms = 10;
  std::string current = node_text(r);
  bool ok = fuzz::save_seed(dir, "current", current);
  ok &= fuzz::save_seed(dir, "previous", std::string("obridbd 0.0.0\nbuild: x\n"));
  ok &= fuzz::save_seed(dir, "mixed",
                        current + std::string(1, '\0') + "obridbd 0.0.0\n" + std::string(1, '\0') +
                            current.substr(0, current.find(" mem=")) + "\n");
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts = fuzz::split_nul(data, size, obrictl::UPG_NODES_MAX);
  UpgradeNodeReport reports[obrictl::UPG_NODES_MAX];
  uint32_t count = 0;
  uint32_t unreported = 0;
  for (std::string& text : texts) {
    if (text.size() > KAVRIN_VERSION_TEXT_MAX) text.resize(KAVRIN_VERSION_TEXT_MAX);
    UpgradeNodeReport r = read_report(text);
    size_t build = strnlen(r.build, sizeof(r.build));
    if (build == 0 || build == sizeof(r.build)) abort();
    if (!r.reported) {
      if (r.node_id != 0 || r.upgrade_gates != 0 || r.memory_mib != 0) abort();
      unreported++;
    } else if (!same_report(read_report(node_text(r)), r)) {
      abort();
    }
    reports[count++] = r;
  }
  obrictl::UpgradeSummary summary;
  obrictl::upg_summarize(reports, count, &summary);
  if (summary.unreachable != 0 || summary.predecessor != unreported) abort();
  for (uint32_t i = 0; i < count; i++) {
    if (reports[i].reported && (summary.gates_pending & ~reports[i].upgrade_gates) != 0) abort();
  }
  if (unreported > 0 && summary.gates_pending != 0) abort();
  if (obrictl::upg_finalize_possible(summary) != (strcmp(obrictl::upg_verdict(summary), "READY TO FINALIZE") == 0))
    abort();
  return 0;
}
