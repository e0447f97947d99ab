// obrictl's multi-node commands: upgrade-status (each node's release and the cluster verdict), upgrade-finalize (the
// pending upgrade gates activated cluster-wide) and autotune-plan (cluster-uniform sizing from every node's memory
// and rating). Each node is probed over a connection of its own, in list order.
// Invariant: every usage, node-list and configuration error is found before any node is contacted (exit 2);
// upgrade-finalize sends nothing unless every node answered with an upgrade line, the operator confirmed, and the
// node the activations go to is one of the judged nodes.
#include <stdio.h>
#include <string.h>

#include <string>

#include "foundation/ledger_config.h"
#include "node/ledger_engine_mem_plan.h"
#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_upgrade.h"
#include "programs/obrictl/obrictl_values.h"

namespace obrictl {

namespace {

constexpr size_t ADDRESS_CHARS = 160;
constexpr size_t ACTION_TEXT_BYTES = 192;
constexpr uint32_t DEFAULT_HOT_WINDOW_S = 60;
constexpr uint64_t BYTES_PER_MIB = 1048576;
constexpr uint64_t MAX_ACCOUNTS_BOUND = uint64_t(1) << 32;  // the bisection's exclusive upper end

struct NodeList {
  UpgradeNodeReport reports[UPG_NODES_MAX];
  uint32_t count = 0;
  bool json = false;
  bool yes = false;
};

void format_address(const UpgradeNodeReport& r, char (&out)[ADDRESS_CHARS]) {
  snprintf(out, sizeof(out), "%.140s:%u", r.host, unsigned(r.port));
}

// Asks one node for its version text over a connection of its own with every setting of conn but the address.
void upg_probe(UpgradeNodeReport* report) {
  ConnSettings settings = conn;
  settings.host = report->host;
  settings.port = report->port;
  KavrinClientHandle handle;
  kavrin_client_init(&handle);
  char text[KAVRIN_VERSION_TEXT_MAX + 1];
  if (connect_client(settings, &handle) == 0 && kavrin_get_version(&handle, text, sizeof(text)) == 0) {
    report->reachable = true;
    upg_read_version_text(text, report);
  }
  kavrin_client_close(&handle);
  wipe_credential(settings.credential);
}

// The activations go to the global --host/--port: only a node the verdict was judged on may receive them.
bool activation_target_listed(const NodeList& list) {
  for (uint32_t i = 0; i < list.count; i++)
    if (conn.host == list.reports[i].host && conn.port == list.reports[i].port) return true;
  return false;
}

// The option scan, the node list and one probe per node in list order; 0, or 2 after the reason was printed (then
// no node was contacted). With activation_target set, an activation target outside the list is refused too.
int upg_collect(int argc, char** argv, NodeList* list, bool activation_target) {
  const char* nodes = nullptr;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--nodes") == 0) {
      nodes = i + 1 < argc ? argv[++i] : nullptr;
    } else if (strcmp(argv[i], "--json") == 0) {
      list->json = true;
    } else if (strcmp(argv[i], "--yes") == 0 || strcmp(argv[i], "-y") == 0) {
      list->yes = true;
    }
  }
  if (nodes == nullptr) {
    fputs("--nodes HOST:PORT[,HOST:PORT...] is required (every voter and learner)\n", stderr);
    return 2;
  }
  if (upg_parse_nodes(nodes, conn.host.c_str(), list->reports, &list->count) != 0) return 2;
  if (activation_target && !activation_target_listed(*list)) {
    fprintf(stderr,
            "upgrade-finalize: the activations go to --host/--port %.140s:%u, which is not one of the --nodes "
            "entries; name that node in --nodes (nothing was sent)\n",
            conn.host.c_str(), unsigned(conn.port));
    return 2;
  }
  for (uint32_t i = 0; i < list->count; i++)
    upg_probe(&list->reports[i]);
  return 0;
}

// A --nodes entry's host for JSON: the operator's text and the node's build word are not trusted to be plain.
const char* json_text(const char* text, char (&out)[2 * ADDRESS_CHARS]) {
  json_escape(text, out, sizeof(out));
  return out;
}

void print_status_text(const NodeList& list, const UpgradeSummary& summary) {
  printf("%-22s %-8s %-16s %-6s %-6s %-12s %s\n", "ADDRESS", "NODE", "BUILD", "WIRE", "CTRL", "SUPPORTED", "ACTIVE");
  for (uint32_t i = 0; i < list.count; i++) {
    const UpgradeNodeReport& r = list.reports[i];
    char address[ADDRESS_CHARS];
    format_address(r, address);
    if (!r.reachable) {
      printf("%-22s %-8s unreachable\n", address, "-");
    } else if (!r.reported) {
      printf("%-22s %-8s %-16s (previous release: no upgrade report)\n", address, "-", r.build);
    } else {
      char node[16], wire[24], ctrl[24];
      snprintf(node, sizeof(node), "%u", r.node_id);
      snprintf(wire, sizeof(wire), "%u-%u", r.wire_low, r.wire_high);
      snprintf(ctrl, sizeof(ctrl), "%u-%u", r.ctrl_low, r.ctrl_high);
      printf("%-22s %-8s %-16s %-6s %-6s 0x%-10llx 0x%llx\n", address, node, r.build, wire, ctrl,
             (unsigned long long)r.features_supported, (unsigned long long)r.features_active);
    }
  }
  printf("\nspoken by every node: wire %u..%u, ctrl %u..%u\n", summary.wire_low, summary.wire_high, summary.ctrl_low,
         summary.ctrl_high);
  if (summary.active_differs) printf("note: nodes report different active features (activation still replicating?)\n");
  printf("upgrade gates pending: 0x%llx\n", (unsigned long long)summary.gates_pending);
  printf("verdict: %s\n", upg_verdict(summary));
}

void print_status_json(const NodeList& list, const UpgradeSummary& summary) {
  printf("{\"nodes\":[");
  for (uint32_t i = 0; i < list.count; i++) {
    const UpgradeNodeReport& r = list.reports[i];
    char host[2 * ADDRESS_CHARS], build[2 * ADDRESS_CHARS];
    printf("%s{\"addr\":\"%s:%u\",\"reachable\":%s,\"build\":\"%s\",\"predecessor\":%s", i == 0 ? "" : ",",
           json_text(r.host, host), unsigned(r.port), r.reachable ? "true" : "false",
           r.reachable ? json_text(r.build, build) : "", r.reachable && !r.reported ? "true" : "false");
    if (r.reported) {
      printf(
          ",\"node_id\":%u,\"wire\":[%u,%u],\"ctrl\":[%u,%u],\"features_supported\":%llu,\"features_active\":%llu,"
          "\"upgrade_gates\":%llu",
          r.node_id, r.wire_low, r.wire_high, r.ctrl_low, r.ctrl_high, (unsigned long long)r.features_supported,
          (unsigned long long)r.features_active, (unsigned long long)r.upgrade_gates);
    }
    printf("}");
  }
  printf(
      "],\"common_wire\":[%u,%u],\"common_ctrl\":[%u,%u],\"unreachable\":%d,\"predecessor\":%d,\"features_active\":"
      "%llu,\"gates_pending\":%llu,\"finalize_possible\":%s,\"verdict\":\"%s\"}\n",
      summary.wire_low, summary.wire_high, summary.ctrl_low, summary.ctrl_high, int(summary.unreachable),
      int(summary.predecessor), (unsigned long long)summary.features_active, (unsigned long long)summary.gates_pending,
      upg_finalize_possible(summary) ? "true" : "false", upg_verdict(summary));
}

}  // namespace

int cmd_upgrade_status(KavrinClientHandle*, int argc, char** argv) {
  NodeList list;
  if (int code = upg_collect(argc, argv, &list, false); code != 0) return code;
  UpgradeSummary summary;
  upg_summarize(list.reports, list.count, &summary);
  if (list.json)
    print_status_json(list, summary);
  else
    print_status_text(list, summary);
  return summary.unreachable > 0 ? 1 : 0;
}

int cmd_upgrade_finalize(KavrinClientHandle* handle, int argc, char** argv) {
  NodeList list;
  if (int code = upg_collect(argc, argv, &list, true); code != 0) return code;
  UpgradeSummary summary;
  upg_summarize(list.reports, list.count, &summary);
  if (summary.unreachable > 0 || summary.predecessor > 0) {
    for (uint32_t i = 0; i < list.count; i++) {
      const UpgradeNodeReport& r = list.reports[i];
      if (!r.reachable)
        fprintf(stderr, "upgrade-finalize: %s:%u did not answer\n", r.host, unsigned(r.port));
      else if (!r.reported)
        fprintf(stderr, "upgrade-finalize: %s:%u still runs the previous release (%s); upgrade it first\n", r.host,
                unsigned(r.port), r.build);
    }
    fputs("upgrade-finalize: refused, nothing changed\n", stderr);
    return 1;
  }
  if (summary.gates_pending == 0) {
    fputs("upgrade-finalize: nothing to finalize: every node runs this release and no upgrade gate is pending\n",
          stdout);
    return 0;
  }
  char action[ACTION_TEXT_BYTES];
  snprintf(action, sizeof(action),
           "FINALIZE the upgrade: activate upgrade gates 0x%llx cluster-wide. IRREVERSIBLE: no node can be rolled "
           "back to the previous release afterwards",
           (unsigned long long)summary.gates_pending);
  if (!confirm_destructive(action, list.yes)) {
    fputs("upgrade-finalize: aborted.\n", stderr);
    return 1;
  }
  if (need_client(handle) != 0) return 3;
  for (uint32_t bit = 0; bit < 64; bit++) {
    if (((summary.gates_pending >> bit) & 1) == 0) continue;
    if (kavrin_activate_feature(handle, bit) != 0) {
      fprintf(stderr, "upgrade-finalize: activating feature %u failed: %s\n", bit, kavrin_client_last_error(handle));
      int code = client_failure_code(handle);
      kavrin_client_close(handle);
      return code;
    }
    printf("upgrade-finalize: feature %u active cluster-wide\n", bit);
  }
  kavrin_client_close(handle);
  printf(
      "upgrade-finalize OK: the upgrade is final; a node on the previous release can no longer vote, be promoted or "
      "boot\n");
  return 0;
}

namespace {

// What autotune-plan needs of the nodes: the smallest memory, who reported it, and the cluster's common rating.
struct ClusterSizing {
  uint32_t memory_mib = 0;
  uint32_t memory_node = 0;
  bool rated = true;
  uint32_t tps = 0;
  uint32_t p99_ms = 0;
};

// 0, or 1 after the first node that cannot take part was named.
int size_cluster(const NodeList& list, ClusterSizing* out) {
  bool have_p99 = false;
  for (uint32_t i = 0; i < list.count; i++) {
    const UpgradeNodeReport& r = list.reports[i];
    const char* why = !r.reachable        ? "did not answer"
                      : !r.reported       ? "runs a release without autotune-plan"
                      : r.memory_mib == 0 ? "reports no memory"
                                          : nullptr;
    if (why != nullptr) {
      fprintf(stderr, "autotune-plan: %s:%u %s; every voter must report its memory\n", r.host, unsigned(r.port), why);
      return 1;
    }
    if (i == 0 || r.memory_mib < out->memory_mib) {
      out->memory_mib = r.memory_mib;
      out->memory_node = r.node_id;
    }
    if (r.rating_state != UPG_RATING_RATED || r.rating_tps == 0 || (have_p99 && r.rating_p99_ms != out->p99_ms)) {
      out->rated = false;
      continue;
    }
    if (!have_p99) {
      out->p99_ms = r.rating_p99_ms;
      have_p99 = true;
    }
    if (out->tps == 0 || r.rating_tps < out->tps) out->tps = r.rating_tps;
  }
  return 0;
}

uint64_t plan_need(NodeConfig* config, uint64_t max_accounts) {
  config->max_accounts = max_accounts;
  MemPlan plan;
  ledger_mem_plan(config, &plan);
  return plan.need;
}

// The largest account count below 2^32 whose plan fits the budget; 0 when one account does not.
uint64_t fit_max_accounts(NodeConfig* config, uint64_t budget) {
  uint64_t low = 0, high = MAX_ACCOUNTS_BOUND;
  for (;;) {
    uint64_t mid = low + (high - low) / 2;
    if (plan_need(config, mid) > budget) {
      if (mid <= low + 1) break;
      high = mid;
    } else {
      low = mid;
      if (high <= mid + 1) break;
    }
  }
  return low;
}

}  // namespace

int cmd_autotune_plan(KavrinClientHandle*, int argc, char** argv) {
  static const char* const CONFIG_REQUIRED =
      "autotune-plan: --config FILE (the config every node shares) is required\n";
  const char* config_path = nullptr;
  uint32_t hot_window_s = DEFAULT_HOT_WINDOW_S;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--config") == 0) {
      if (i + 1 >= argc) break;
      config_path = argv[++i];
    } else if (strcmp(argv[i], "--hot-window-s") == 0) {
      // A typo read as 0 would propose a hot limit of 0: the window is read strictly.
      const char* text = take_option_value(argc, argv, &i);
      if (text == nullptr) return 2;
      if (parse_u32(text, &hot_window_s) != 0) {
        bad_value("--hot-window-s", text);
        return 2;
      }
    }
  }
  if (config_path == nullptr) {
    fputs(CONFIG_REQUIRED, stderr);
    return 2;
  }
  // Loaded before any node is asked, so a bad file is a usage error that never depends on the nodes.
  NodeConfig configured;
  ledger_config_defaults(&configured);
  if (ledger_config_load(&configured, config_path) != 0) {
    fprintf(stderr, "autotune-plan: cannot load %s\n", config_path);
    return 2;
  }
  NodeList list;
  if (int code = upg_collect(argc, argv, &list, false); code != 0) return code;
  ClusterSizing sizing;
  if (int code = size_cluster(list, &sizing); code != 0) return code;

  NodeConfig copy = configured;
  uint64_t budget = uint64_t(sizing.memory_mib) * BYTES_PER_MIB;
  uint64_t hot_limit = configured.dedup_hot_hard_limit_entries;
  if (sizing.rated) {
    uint64_t by_rating = uint64_t(sizing.tps) * hot_window_s;
    if (hot_limit == 0 || by_rating < hot_limit) hot_limit = by_rating;
  }
  copy.dedup_hot_hard_limit_entries = hot_limit;
  if (hot_limit < copy.dedup_hot_target_entries) copy.dedup_hot_target_entries = hot_limit / 2;
  uint64_t max_accounts = fit_max_accounts(&copy, budget);
  uint64_t need = plan_need(&copy, max_accounts);

  printf("autotune-plan: %d voter(s); smallest usable memory %u MiB (node %u); cluster %s", int(list.count),
         sizing.memory_mib, sizing.memory_node, sizing.rated ? "rated" : "UNRATED");
  if (sizing.rated) printf(" %u TPS at p99 <= %u ms", sizing.tps, sizing.p99_ms);
  printf("\n# cluster-uniform values: set on EVERY node, then a rolling restart\n");
  if (max_accounts == 0) {
    printf("# nothing fits: even 1 account needs more than %u MiB with this config\n", sizing.memory_mib);
    return 1;
  }
  printf("max_accounts = %llu\n", (unsigned long long)max_accounts);
  printf("dedup_hot_hard_limit_entries = %llu%s\n", (unsigned long long)hot_limit,
         sizing.rated ? "" : "   # configured value kept: the cluster is not rated");
  if (copy.dedup_hot_target_entries != configured.dedup_hot_target_entries)
    printf("dedup_hot_target_entries = %llu\n", (unsigned long long)copy.dedup_hot_target_entries);
  printf("# memory plan at these values: %llu MiB of %u MiB usable on the smallest node\n",
         (unsigned long long)(need >> 20), sizing.memory_mib);
  if (configured.max_accounts > max_accounts)
    printf("# WARN the configured max_accounts %llu does not fit the smallest node\n",
           (unsigned long long)configured.max_accounts);
  return 0;
}

}  // namespace obrictl
