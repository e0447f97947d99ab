// obrictl's offline commands over a node's files: features show, topology show|check, join-status and
// history-floor-clear. None of them connects. The three readers may run beside a live node; history-floor-clear
// writes, so it refuses unless it holds the data-directory lock itself. Dispatched by obrictl_main with a null handle.
#include "programs/obrictl/obrictl_offline.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cluster/ledger_data_dir_lock.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_endian.h"
#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_values.h"
#include "store/ledger_segment.h"

namespace obrictl {

namespace {

// Header plus a full member table. topology_load sizes its read buffer from this, and the assert
// stops the build if a size or the member limit changes the total.
constexpr size_t CLUSTER_CONFIG_FILE_MAX = CLUSTER_CONFIG_HEADER_SIZE + CLUSTER_MEMBER_SIZE * CLUSTER_MAX_MEMBERS;
static_assert(CLUSTER_CONFIG_FILE_MAX == 14400);
// Capacity handed to the validator. The issue count comes back separately, so the printing loops
// clamp to this value.
constexpr uint32_t TOPOLOGY_ISSUES_MAX = 64;
// Room for the journal path, NUL included. cmd_join_status exits with 2 when ledger_fullsync_path
// reports that the path does not fit.
constexpr size_t FULLSYNC_PATH_MAX = 1100;
// Bytes of the lock file quoted in the refusal message. The buffer is one byte larger, so the text
// can be terminated after a full read.
constexpr size_t LOCK_HOLDER_MAX = 127;

// The role byte comes from a decoded file, so a value outside the two known roles gets a printable
// name instead of being an error.
const char* member_role_name(uint8_t role) {
  return role == CLUSTER_ROLE_VOTER ? "voter" : role == CLUSTER_ROLE_LEARNER ? "learner" : "unknown";
}

// The position in the table is the severity number. The bound has to grow with the table, or a new
// severity prints as "unknown".
const char* severity_name(uint32_t severity) {
  static const char* const NAMES[] = {"OK", "WARN", "REJECT"};
  return severity < 3 ? NAMES[severity] : "unknown";
}

// Stage 2 prints "adopted". Stage 0 maps to "?", while a number past the table gives "none", the
// same word the JSON report uses when there is no journal.
const char* fullsync_stage_name(uint32_t stage) {
  static const char* const stage_names[] = {"?", "syncing", "adopted", "rebuilt"};
  return stage < 4 ? stage_names[stage] : "none";
}

// Matches the whole word, so "--json=1" is not "--json". Values are therefore expected as the next
// argument.
bool is(const char* arg, const char* option) { return strcmp(arg, option) == 0; }

// JSON text of a path or label of any length: json_escape at most doubles it (six bytes for nothing it keeps).
std::string json_text(const char* text) {
  // The extra byte holds the NUL, which also keeps the buffer non-empty for an empty text: "ab"
  // gets 5 bytes, "" gets 1.
  std::vector<char> out(strlen(text) * 2 + 1);
  json_escape(text, out.data(), out.size());
  return std::string(out.data());
}

// ---------------------------------------------------------------------------------------------------------------
// features show

int features_show(const char* path, bool json) {
  // Tell an absent file (nothing ever activated) from one that is there but cannot be used: only the first is a
  // report; the second would hide a corrupt store behind "nothing activated".
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // Remembered because an absent file is not an error here: it goes on to the load like a present
  // one, and only the text or the JSON "present" field tells the two apart.
  bool present = fd >= 0;
  if (fd < 0 && errno != ENOENT) {
    fprintf(stderr, "features: cannot open %s: %s\n", path, strerror(errno));
    return 3;
  }
  // The descriptor was just a probe for the errno. The loader below is given the path, not this
  // descriptor.
  if (fd >= 0) close(fd);
  FeatureSet set{};
  ledger_features_init(&set);
  LedgerStatus status = ledger_features_load(&set, path);
  // Kept apart from the corruption case below because the remedy differs: the file may be intact
  // and merely need a build that knows its features. Both cases exit with 3.
  if (status == ERR_CONFIG) {
    fprintf(stderr,
            "features: %s cannot be decoded by this build (it records features or an extension this build does not "
            "support)\n",
            path);
    return 3;
  }
  if (status != OK) {
    fprintf(stderr, "features: %s is unreadable or corrupt (%s)\n", path, ledger_status_str(status));
    return 3;
  }
  // The supported mask describes this binary and needs no file; the activated mask comes from the
  // set just loaded. A bit in the first but not in the second is a feature this build knows and
  // the cluster has not activated.
  uint64_t supported = ledger_features_supported_mask();
  uint64_t activated = ledger_features_activated_mask(&set);
  bool reserve_expiry = ledger_features_is_active(&set, FEATURE_RESERVE_EXPIRY);
  // JSON carries the masks in decimal and the text form in hex, so a mask of 16 appears as 16 here
  // and as 0x10 below.
  if (json) {
    printf(
        "{\"path\":\"%s\",\"present\":%s,\"features_supported_mask\":%llu,\"features_activated_mask\":%llu,"
        "\"reserve_expiry_active\":%s}\n",
        json_text(path).c_str(), present ? "true" : "false", (unsigned long long)supported,
        (unsigned long long)activated, reserve_expiry ? "true" : "false");
    return 0;
  }
  printf("features (%s)\n", path);
  if (!present) printf("  features.dat absent \xe2\x80\x94 no feature has ever been activated on this node\n");
  printf("  supported mask : 0x%llx  (this binary understands)\n", (unsigned long long)supported);
  printf("  activated mask : 0x%llx  (cluster has committed to)\n", (unsigned long long)activated);
  printf("  reserve-expiry : %s\n", reserve_expiry ? "ALWAYS ON" : "INACTIVE");
  // Fixed text, not derived from the loaded set; the JSON form has no field for it.
  printf("  snapshot-cluster-config : ALWAYS ON\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// topology

// Reads and decodes <data_dir>/cluster_config.dat: 0, or 3 with the reason printed.
int topology_load(const char* data_dir, ClusterConfig* config) {
  std::string path = std::string(data_dir) + "/cluster_config.dat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "topology: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return 3;
  }
  // One byte beyond the largest valid encoding, so an oversized file fails the decoder's length check instead of
  // being read as its valid-looking prefix.
  std::vector<uint8_t> bytes(CLUSTER_CONFIG_FILE_MAX + 1);
  // read may return less than asked, so the loop collects pieces until end of file, an error or a
  // full buffer. A signal that interrupts the call just repeats it. Ending with got at 14401 means
  // the file is longer than any valid encoding.
  size_t got = 0;
  bool read_failed = false;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed = true;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  // The read error is tested first, so bytes from a read that broke off are never decoded. Both
  // causes share one message and exit status 3.
  if (read_failed || cluster_config_decode(bytes.data(), uint32_t(got), config) != 0) {
    fprintf(stderr, "topology: failed to decode %s (bad magic/version/CRC/size)\n", path.c_str());
    return 3;
  }
  return 0;
}

void topology_print_json(const ClusterConfig* config) {
  // The loop stays inside the members array even if the stored count is larger. The header prints
  // the count as stored, so the two can differ.
  uint32_t count = config->member_count <= CLUSTER_MAX_MEMBERS ? config->member_count : CLUSTER_MAX_MEMBERS;
  printf("{\"config_seq\":%llu,\"config_term\":%llu,\"member_count\":%u,\"members\":[", (unsigned long long)config->seq,
         (unsigned long long)config->term, config->member_count);
  for (uint32_t i = 0; i < count; i++) {
    const ClusterMember* m = &config->members[i];
    // One scratch buffer serves all five fields, so each must be escaped into its own array before
    // the next cluster_member_text call overwrites it.
    char text[CLUSTER_MEMBER_TEXT_MAX];
    char client[128], fabric[128], heartbeat[128], query[128], group[64];
    cluster_member_text(m, CLUSTER_MEMBER_CLIENT_ADDR, text, sizeof text);
    json_escape128(text, client);
    cluster_member_text(m, CLUSTER_MEMBER_FABRIC_ADDR, text, sizeof text);
    json_escape128(text, fabric);
    cluster_member_text(m, CLUSTER_MEMBER_HEARTBEAT_ADDR, text, sizeof text);
    json_escape128(text, heartbeat);
    cluster_member_text(m, CLUSTER_MEMBER_QUERY_ADDR, text, sizeof text);
    json_escape128(text, query);
    cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_GROUP, text, sizeof text);
    json_escape(text, group, sizeof group);
    printf(
        "%s{\"node_id\":%u,\"role\":\"%s\",\"client_addr\":\"%s\",\"fabric_addr\":\"%s\",\"heartbeat_addr\":\"%s\","
        "\"query_addr\":\"%s\",\"topology_group\":\"%s\",\"topology_priority\":%u}",
        i == 0 ? "" : ",", cluster_member_node_id(m), member_role_name(cluster_member_role(m)), client, fabric,
        heartbeat, query, group, cluster_member_topology_priority(m));
  }
  printf("]}\n");
}

// Validates a decoded config against a policy name. The text form prints the config first, even
// when the policy then turns out to be unknown; the JSON form leaves the config out, so stdout
// holds a single object.
int topology_check(const ClusterConfig* config, const char* policy_text, bool json) {
  if (!json) topo_print_config(config);
  TopologyPolicy policy = TOPOLOGY_POLICY_NONE;
  if (cluster_config_topology_policy_from_str(policy_text, &policy) != 0) {
    fprintf(stderr, "topology: unknown policy '%s'\n", policy_text);
    return 2;
  }
  TopologyIssue issues[TOPOLOGY_ISSUES_MAX];
  // Zeroed so that an entry or message tail the validator does not write reads as empty text
  // rather than stack contents.
  memset(issues, 0, sizeof issues);
  uint32_t count = 0;
  uint32_t result = cluster_config_topology_validate(config, policy, issues, TOPOLOGY_ISSUES_MAX, &count);
  // The full count is still reported: with a count of 70, issue_count says 70 while 64 entries are
  // listed.
  uint32_t shown = count < TOPOLOGY_ISSUES_MAX ? count : TOPOLOGY_ISSUES_MAX;
  // A message the validator filled to the brim carries no NUL: read at most its width.
  constexpr int MESSAGE_WIDTH = int(sizeof(issues[0].message));
  if (json) {
    printf("{\"policy\":\"%s\",\"result\":\"%s\",\"issue_count\":%u,\"issues\":[",
           cluster_config_topology_policy_str(policy), severity_name(result), count);
    for (uint32_t i = 0; i < shown; i++) {
      // json_escape takes no length for its input, so the message is first copied into a buffer
      // with room for a NUL. The precision stops snprintf from reading beyond the field.
      char message[MESSAGE_WIDTH + 1];
      snprintf(message, sizeof message, "%.*s", MESSAGE_WIDTH, issues[i].message);
      char escaped[512];
      json_escape(message, escaped, sizeof escaped);
      printf("%s{\"severity\":\"%s\",\"message\":\"%s\"}", i == 0 ? "" : ",", severity_name(issues[i].severity),
             escaped);
    }
    printf("]}\n");
  } else {
    printf("topology check: policy=%s result=%s (%u issue(s))\n", cluster_config_topology_policy_str(policy),
           severity_name(result), count);
    for (uint32_t i = 0; i < shown; i++)
      printf("  [%s] %.*s\n", severity_name(issues[i].severity), MESSAGE_WIDTH, issues[i].message);
  }
  // The severity becomes the exit status: 0 for OK, 1 for a warning, 4 for a reject. Statuses 2
  // and 3 are already taken by bad usage and by a config that cannot be loaded.
  if (result >= TOPOLOGY_SEVERITY_REJECT) return 4;
  return result == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// join-status

struct MetricValue {
  // Separates a metric that could not be read from one whose text is empty. Callers test this
  // before they use the text, and report "unknown" or null when it is false.
  bool read = false;
  char text[48] = {0};
};

// Fetches one metric, with room as the buffer size including the NUL: a room of 16 keeps at most
// 15 characters and cuts the rest. The clamp keeps a larger request within the field.
MetricValue read_metric(const char* path, const char* key, size_t room) {
  MetricValue v;
  if (room > sizeof v.text) room = sizeof v.text;
  v.read = metrics_json_scalar(path, key, v.text, room) == 0;
  if (!v.read) v.text[0] = 0;
  return v;
}

}  // namespace

// Prints one line for each member, and a second line only for a member with topology data. Shared
// by "topology show" and the text form of "topology check".
void topo_print_config(const ClusterConfig* config) {
  uint32_t count = config->member_count <= CLUSTER_MAX_MEMBERS ? config->member_count : CLUSTER_MAX_MEMBERS;
  printf("cluster_config: seq=%llu term=%llu members=%u\n", (unsigned long long)config->seq,
         (unsigned long long)config->term, config->member_count);
  for (uint32_t i = 0; i < count; i++) {
    const ClusterMember* m = &config->members[i];
    // Unlike the JSON printer, this one passes the raw texts straight to printf, so every field
    // needs its own buffer until the line is out.
    char client[CLUSTER_MEMBER_TEXT_MAX], fabric[CLUSTER_MEMBER_TEXT_MAX], heartbeat[CLUSTER_MEMBER_TEXT_MAX],
        query[CLUSTER_MEMBER_TEXT_MAX];
    cluster_member_text(m, CLUSTER_MEMBER_CLIENT_ADDR, client, sizeof client);
    cluster_member_text(m, CLUSTER_MEMBER_FABRIC_ADDR, fabric, sizeof fabric);
    cluster_member_text(m, CLUSTER_MEMBER_HEARTBEAT_ADDR, heartbeat, sizeof heartbeat);
    cluster_member_text(m, CLUSTER_MEMBER_QUERY_ADDR, query, sizeof query);
    printf("  node%4u  role=%-8s client=%-22s fabric=%-22s heartbeat=%-22s query=%s\n", cluster_member_node_id(m),
           member_role_name(cluster_member_role(m)), client, fabric, heartbeat, query);
    char region[CLUSTER_MEMBER_TEXT_MAX], zone[CLUSTER_MEMBER_TEXT_MAX], domain[CLUSTER_MEMBER_TEXT_MAX],
        group[CLUSTER_MEMBER_TEXT_MAX];
    cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_REGION, region, sizeof region);
    cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_ZONE, zone, sizeof zone);
    cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_DOMAIN, domain, sizeof domain);
    cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_GROUP, group, sizeof group);
    uint32_t priority = cluster_member_topology_priority(m);
    // Members with no labels and priority 0 get no topology line. One non-default value is enough
    // to print it in full.
    if (region[0] == 0 && zone[0] == 0 && domain[0] == 0 && group[0] == 0 && priority == 0) continue;
    // Shows an empty label as a dash. A member with only region "eu" set prints region=eu zone=-
    // domain=- group=- priority=0.
    auto label = [](const char* text) { return text[0] != 0 ? text : "-"; };
    printf("         topology: region=%s zone=%s domain=%s group=%s priority=%u\n", label(region), label(zone),
           label(domain), label(group), priority);
  }
}

// A line scanner rather than a JSON parser: it takes the first line that holds the key, whatever
// object the key sits in, and copies the value's text. Returns 0 when found. On -1 (bad argument,
// file not opened, key not found) out is left untouched.
int metrics_json_scalar(const char* path, const char* key, char* out, size_t capacity) {
  if (path == nullptr || key == nullptr || out == nullptr || capacity == 0) return -1;
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  // The opening quote keeps a key from matching the tail of a longer one: "state" does not match
  // inside "fullsync_state". The colon must follow the closing quote directly.
  std::string needle = std::string("\"") + key + "\":";
  char line[512];
  int rc = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    const char* at = strstr(line, needle.c_str());
    if (at == nullptr) continue;
    const char* p = at + needle.size();
    // Skipping an opening quote lets strings and numbers share one path: "fullsync_state": "idle",
    // yields idle and "join_history_ok": 1, yields 1.
    while (*p == ' ' || *p == '"')
      p++;
    size_t n = 0;
    // Stops at a closing quote, a comma or the line end, and one short of the capacity to leave
    // room for the NUL. A longer value is cut, not rejected.
    while (p[n] != 0 && p[n] != '"' && p[n] != ',' && p[n] != '\n' && n + 1 < capacity)
      n++;
    memcpy(out, p, n);
    out[n] = 0;
    rc = 0;
    break;
  }
  fclose(f);
  return rc;
}

// Accepts options and the subcommand in any order; the first word without a leading dash is the
// subcommand. The client handle is unnamed because the command works from the file alone.
int cmd_features(KavrinClientHandle*, int argc, char** argv) {
  const char* data_dir = nullptr;
  const char* meta_dir = nullptr;
  const char* subcommand = nullptr;
  bool json = false;
  for (int i = 0; i < argc; i++) {
    const char* arg = argv[i];
    if (is(arg, "--data-dir") || is(arg, "--meta-dir")) {
      // The index goes by address so that the option's value can be consumed with it. A value left
      // in place would be taken for the subcommand on the next turn.
      const char* value = take_option_value(argc, argv, &i);
      if (value == nullptr) return 2;
      (is(arg, "--data-dir") ? data_dir : meta_dir) = value;
    } else if (is(arg, "--json")) {
      json = true;
    } else if (arg[0] != '-' && subcommand == nullptr) {
      subcommand = arg;
    }
  }
  if (subcommand == nullptr || !is(subcommand, "show")) {
    fprintf(stderr, "usage: obrictl features show --data-dir DIR [--meta-dir DIR] [--json]\n");
    return 2;
  }
  if (data_dir == nullptr && meta_dir == nullptr) {
    fprintf(stderr, "features: --data-dir is required\n");
    return 2;
  }
  // The meta directory wins when both are given: --data-dir /d --meta-dir /m reads
  // /m/features.dat.
  std::string path = std::string(meta_dir != nullptr ? meta_dir : data_dir) + "/features.dat";
  return features_show(path.c_str(), json);
}

// The policy matters only to "check"; "show" accepts the option and does not use it. Without it
// the check runs with the policy named "none".
int cmd_topology(KavrinClientHandle*, int argc, char** argv) {
  const char* data_dir = nullptr;
  const char* policy = "none";
  const char* subcommand = nullptr;
  bool json = false;
  for (int i = 0; i < argc; i++) {
    const char* arg = argv[i];
    if (is(arg, "--data-dir") || is(arg, "--policy")) {
      const char* value = take_option_value(argc, argv, &i);
      if (value == nullptr) return 2;
      (is(arg, "--data-dir") ? data_dir : policy) = value;
    } else if (is(arg, "--json")) {
      json = true;
    } else if (arg[0] != '-' && subcommand == nullptr) {
      subcommand = arg;
    }
  }
  if (subcommand == nullptr || (!is(subcommand, "show") && !is(subcommand, "check"))) {
    fprintf(stderr, "usage: obrictl topology show|check --data-dir DIR [--policy P]\n");
    return 2;
  }
  if (data_dir == nullptr) {
    fprintf(stderr, "topology: --data-dir is required\n");
    return 2;
  }
  static ClusterConfig config;  // 14 KiB: kept off the stack
  // The static object keeps its contents between calls, so it is cleared before each load. Being
  // shared, it also rules out running this command on two threads at once.
  memset(&config, 0, sizeof config);
  int rc = topology_load(data_dir, &config);
  if (rc != 0) return rc;
  if (is(subcommand, "check")) return topology_check(&config, policy, json);
  if (json)
    topology_print_json(&config);
  else
    topo_print_config(&config);
  return 0;
}

// Combines two sources: the full-sync journal, which says whether a join is in force, and the
// node's metrics file, which adds live state. A missing metrics file is no error; its values turn
// into "unknown" or null.
int cmd_join_status(KavrinClientHandle*, int argc, char** argv) {
  const char* data_dir = nullptr;
  const char* snapshot_dir = nullptr;
  const char* metrics = nullptr;
  bool json = false;
  for (int i = 0; i < argc; i++) {
    const char* arg = argv[i];
    if (is(arg, "--data-dir") || is(arg, "--snapshot-dir") || is(arg, "--metrics")) {
      const char* value = take_option_value(argc, argv, &i);
      if (value == nullptr) return 2;
      (is(arg, "--data-dir") ? data_dir : is(arg, "--snapshot-dir") ? snapshot_dir : metrics) = value;
    } else if (is(arg, "--json")) {
      json = true;
    }
  }
  if (data_dir == nullptr) {
    fprintf(stderr, "usage: obrictl join-status --data-dir DIR [--snapshot-dir DIR] [--metrics FILE] [--json]\n");
    return 2;
  }
  // Only the journal follows --snapshot-dir. The default metrics path stays under the data
  // directory.
  const char* journal_dir = snapshot_dir != nullptr ? snapshot_dir : data_dir;
  char journal_path[FULLSYNC_PATH_MAX];
  if (ledger_fullsync_path(journal_dir, journal_path, sizeof journal_path) != 0) {
    fprintf(stderr, "join-status: the path of %s under %s is too long\n", LEDGER_FULLSYNC_FILE, journal_dir);
    return 2;
  }
  std::string metrics_path =
      metrics != nullptr ? std::string(metrics) : std::string(data_dir) + "/runtime/metrics.json";

  LedgerFullsyncProgress progress{};
  // Three outcomes: negative is a journal that cannot be used, 1 is a valid one, and anything else
  // means that no join is recorded.
  int journal_rc = ledger_fullsync_read(journal_path, &progress);
  if (journal_rc < 0) {
    fprintf(stderr, "join-status: %s is unreadable or invalid: %s\n", journal_path, strerror(errno));
    return 3;
  }
  bool journal = journal_rc == 1;

  const char* mp = metrics_path.c_str();
  // Each call opens the file anew, so beside a live node the five values need not come from the
  // same version of it. The last argument limits the text kept.
  MetricValue state = read_metric(mp, "fullsync_state", 48);
  MetricValue meta_state = read_metric(mp, "fullsync_meta_state", 48);
  MetricValue history_ok = read_metric(mp, "join_history_ok", 16);
  MetricValue unverifiable = read_metric(mp, "install_unverifiable_records", 32);
  MetricValue unverifiable_reads = read_metric(mp, "install_unverifiable_reads_total", 32);

  // These stay zero without a journal, and the JSON report prints them that way, with "journal"
  // false to tell them from real zeros.
  uint64_t label = 0, floor = 0, records_adopted = 0, bytes_adopted = 0;
  uint32_t partitions = 0, adopted = 0, stage = 0;
  if (journal) {
    // The history range is open at the bottom and closed at the top: lo 100 and hi 250 print as
    // (100, 250].
    label = progress.hi;
    floor = progress.lo;
    partitions = progress.partition_count;
    stage = progress.stage;
    // A valid journal holds at most 64 partitions.
    for (uint32_t i = 0; i < partitions; i++) {
      const LedgerFullsyncPartition& part = progress.partitions[i];
      // Partitions not yet adopted add nothing to the totals. With three partitions, two of them
      // adopted with 10 and 20 records, the report says 2 of 3 and 30 records.
      if (part.state != LEDGER_FULLSYNC_PART_ADOPTED) continue;
      adopted++;
      records_adopted += part.records;
      bytes_adopted += part.bytes;
    }
  }
  // An unread metric does not count as busy, but any text other than "idle" does.
  bool meta_busy = meta_state.read && strcmp(meta_state.text, "idle") != 0;
  // Only the exact text "1" confirms the history. Whether the metric was read at all is tested
  // separately, so unknown is not reported as a no.
  bool history_confirmed = history_ok.read && strcmp(history_ok.text, "1") == 0;

  if (json) {
    char state_json[128], meta_json[128];
    json_escape128(state.read ? state.text : "unknown", state_json);
    json_escape128(meta_state.read ? meta_state.text : "unknown", meta_json);
    // history_ok has three values: null when the metric was not read, otherwise true or false.
    printf(
        "{\"journal\":%s,\"stage\":\"%s\",\"floor\":%llu,\"label\":%llu,\"partitions\":%u,"
        "\"partitions_adopted\":%u,\"records_adopted\":%llu,\"bytes_adopted\":%llu,\"state\":\"%s\","
        "\"meta_state\":\"%s\",\"history_ok\":%s,\"unverifiable_records\":%s,\"unverifiable_reads_refused\":%s}\n",
        journal ? "true" : "false", journal ? fullsync_stage_name(stage) : "none", (unsigned long long)floor,
        (unsigned long long)label, partitions, adopted, (unsigned long long)records_adopted,
        (unsigned long long)bytes_adopted, state_json, meta_json,
        !history_ok.read    ? "null"
        : history_confirmed ? "true"
                            : "false",
        unverifiable.read ? unverifiable.text : "null", unverifiable_reads.read ? unverifiable_reads.text : "null");
  } else {
    if (journal) {
      printf("full-copy join in force: history (%llu, %llu], stage %s\n", (unsigned long long)floor,
             (unsigned long long)label, fullsync_stage_name(stage));
      printf("  partitions adopted: %u of %u (%llu records, %llu bytes)\n", adopted, partitions,
             (unsigned long long)records_adopted, (unsigned long long)bytes_adopted);
      printf("  driver: %s\n", state.read ? state.text : "unknown (no runtime/metrics.json)");
    } else {
      printf("no full-copy join in force\n");
    }
    printf("  HISTORY_OK: %s\n", !history_ok.read ? "unknown" : history_confirmed ? "yes" : "no");
    printf("  account metadata history step: %s%s\n", meta_state.read ? meta_state.text : "unknown",
           meta_busy ? " (that history is refused here until it is idle)" : "");
    printf("  unverifiable records: %s (point reads refused: %s)%s\n",
           unverifiable.read ? unverifiable.text : "unknown",
           unverifiable_reads.read ? unverifiable_reads.text : "unknown",
           unverifiable.read && strcmp(unverifiable.text, "0") != 0
               ? " -- an install could not vouch for them; the join replaces them"
               : "");
  }
  // Status 1 means something is still outstanding: a journal, a busy metadata step, or history
  // read as not confirmed. Unknown metrics do not count, so no journal and no metrics file gives
  // 0. Unverifiable records are reported but do not change the status.
  return journal || meta_busy || (history_ok.read && !history_confirmed) ? 1 : 0;
}

// Works in a fixed order: take the node's lock, make sure at least one manifest is there, then
// clear the logical floor in both. The lock is held until the last rewrite is done, so a node that
// takes the same lock cannot start in between.
int cmd_history_floor_clear(KavrinClientHandle*, int argc, char** argv) {
  const char* data_dir = nullptr;
  const char* segments_dir = nullptr;
  const char* snapshot_dir = nullptr;
  for (int i = 0; i < argc; i++) {
    const char* arg = argv[i];
    bool known = is(arg, "--data-dir") || is(arg, "--segments-dir") || is(arg, "--snapshot-dir");
    // Stricter than the readers because this command writes: any word that is not one of the three
    // options ends it before a file is touched. An option in last place, with no value after it,
    // gets the same message.
    if (!known || i + 1 >= argc) {
      fprintf(stderr, "history-floor-clear: unknown argument '%s'\n", arg);
      return 2;
    }
    (is(arg, "--data-dir") ? data_dir : is(arg, "--segments-dir") ? segments_dir : snapshot_dir) = argv[++i];
  }
  if (data_dir == nullptr || segments_dir == nullptr || snapshot_dir == nullptr) {
    fprintf(stderr,
            "usage: obrictl history-floor-clear --data-dir DIR --segments-dir DIR --snapshot-dir DIR   (node "
            "stopped)\n");
    return 2;
  }

  // Only the data-dir lock proves no node runs here. Never create the lock file: a directory without one is not a
  // node's, and a lock file made here would let a mistyped path look like a stopped node.
  std::string lock_path = std::string(data_dir) + "/" + DATA_DIR_LOCK_FILE_NAME;
  // Opened for writing as well because the holder line is written into it further down.
  int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      fprintf(stderr,
              "history-floor-clear: no %s -- %s is not the data directory of a node (one refused at boot has "
              "already created it); check --data-dir\n",
              lock_path.c_str(), data_dir);
    else
      fprintf(stderr,
              "history-floor-clear: cannot open %s (%s) -- refusing: without the data-dir lock there is no telling "
              "whether the node is running\n",
              lock_path.c_str(), strerror(errno));
    return 1;
  }
  // Non-blocking, so a running node leads to a refusal at once instead of a wait until it stops.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since later library calls may overwrite errno.
    int err = errno;
    if (err == EWOULDBLOCK) {
      char holder[LOCK_HOLDER_MAX + 1] = {0};
      // Quotes the first line of the lock file, so "pid=4711" is shown without its newline. A
      // failed or empty read leaves an empty string, reported as "holder unknown".
      ssize_t n = pread(fd, holder, LOCK_HOLDER_MAX, 0);
      holder[n > 0 ? size_t(n) : 0] = 0;
      char* newline = strchr(holder, '\n');
      if (newline != nullptr) *newline = 0;
      fprintf(stderr,
              "history-floor-clear: data directory %s is open by a running node (%s) -- refusing; stop the node "
              "first\n",
              data_dir, holder[0] != 0 ? holder : "holder unknown");
    } else {
      fprintf(stderr,
              "history-floor-clear: cannot lock %s (%s) -- refusing: without the data-dir lock there is no telling "
              "whether the node is running\n",
              lock_path.c_str(), strerror(err));
    }
    close(fd);
    return 1;
  }
  // Name this process as the holder while it works, as a node does.
  if (ftruncate(fd, 0) == 0) {
    char line[32];
    int n = snprintf(line, sizeof line, "pid=%ld\n", long(getpid()));
    if (n > 0) (void)!pwrite(fd, line, size_t(n), 0);
  }

  std::string copies[2] = {std::string(segments_dir) + "/" + HISTORY_PURGE_FILE,
                           std::string(snapshot_dir) + "/" + HISTORY_PURGE_MARKER_FILE};
  struct stat st;
  // Refuses only when neither copy can be found, since a single one is enough to work on. lstat
  // does not follow links, so a symbolic link counts as present even if its target is missing.
  if (lstat(copies[0].c_str(), &st) != 0 && lstat(copies[1].c_str(), &st) != 0) {
    fprintf(stderr,
            "history-floor-clear: no purge manifest at %s nor %s -- wrong --segments-dir or --snapshot-dir? A node "
            "refused with history_floor_manifest_rewrite_failed has at least one; nothing was changed\n",
            copies[0].c_str(), copies[1].c_str());
    close(fd);
    return 1;
  }
  int code = 0;
  // Both copies are tried even when the first fails, and the messages name the copy they concern.
  // Only a failed rewrite turns the exit status to 1; an unreadable copy is reported and leaves
  // the status as it was.
  for (const std::string& copy : copies) {
    uint64_t floor = 0;  // the store's clear leaves it untouched when there is nothing to clear
    // Cleared so that the failure message below cannot show an error left over from an earlier
    // call.
    errno = 0;
    int rc = segment_manifest_clear_logical_floor(copy.c_str(), &floor);
    if (rc == 0) {
      printf("%s: no logical floor (absent or none recorded)\n", copy.c_str());
    } else if (rc == 1) {
      printf("%s: logical floor %lu cleared (physical floor kept)\n", copy.c_str(), (unsigned long)floor);
    } else if (rc == -1) {
      printf("%s: unreadable, left as is (the physical floor stays unknown; recovery fails closed on it)\n",
             copy.c_str());
    } else {
      fprintf(stderr, "%s: rewrite FAILED: %s\n", copy.c_str(), strerror(errno));
      code = 1;
    }
  }
  close(fd);  // releases the lock
  return code;
}

}  // namespace obrictl
