// The exporter against snapshots written by a real obridbd the test starts (free loopback ports, its own data
// directory, ended by pid) under a short write load, and against a snapshot derived from it that carries peer
// entries exactly as the daemon's peer section prints them (a multi-node run waits for the cluster). Checks: every
// catalogue row whose key the snapshot holds is written with that value, no catalogue key is missing from both
// snapshots except the short list below, and Debian's text-format parser reads the whole output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_status.h"
#include "programs/obridb_prometheus_exporter/ope_catalogue.h"
#include "programs/ope_test_support.h"
#include "server/ledger_wire_payload.h"
#include "server/server_test_support.h"

namespace {

// Keys the catalogue reads that a short single-node run cannot show, each with why.
const std::set<std::string> RARE_KEYS = {
    // Printed only once an idempotency recount anchored at a checkpoint has completed (hours apart by default).
    "idempotency_keys_distinct", "history_transfers_retained", "idempotency_history_mismatch",
    "idempotency_keys_without_history", "idempotency_keys_missing_history", "history_without_idempotency_key",
    "idempotency_keys_below_history_floor", "idempotency_keys_retired_held", "idempotency_keys_position_unknown",
    "history_transfers_not_held_locally", "history_oldest_retained_transfer_age_seconds",
    // Printed only with an autotune plan and applied record, which the daemon does not keep yet.
    "autotune_rated_tps", "autotune_applied_wal_group_flush_ns", "autotune_applied_write_latency_slo_ms",
    "autotune_rated_slo_ms",
    // The daemon publishes this counter only as wal_rollover_unavailable_total (its own row); nothing writes it yet.
    "wal_rollover_unavailable"};

constexpr uint32_t ACCOUNTS = 16, LEDGER = 1, CURRENCY = 840;

void account_id_bytes(uint8_t out[16], uint64_t id) {
  put_u64le(out, id);
  put_u64le(out + 8, id * 7919);
}

bool create_accounts(uint16_t port) {
  servertest::Client c(port);
  std::vector<uint8_t> payload = servertest::u32s({ACCOUNTS});
  for (uint64_t id = 1; id <= ACCOUNTS; id++) {
    AccountCreateRequest a{};
    account_id_bytes(a.account_id, id);
    a.ledger = LEDGER;
    a.currency = CURRENCY;
    a.limit_low = INT64_MIN / 2;
    a.limit_high = INT64_MAX / 2;
    uint8_t rec[WIRE_ACCOUNT_RECORD_SIZE];
    wire_encode_account(&a, rec);
    payload.insert(payload.end(), rec, rec + sizeof(rec));
  }
  servertest::Reply r = c.request(MSG_CREATE_ACCOUNT_BATCH, payload);
  return r.type == MSG_REPLY_OK;
}

// One batch of count transfers (reserves with MSG_RESERVE_BATCH); the credit account of the last one may not exist.
bool post_batch(servertest::Client& c, uint8_t type, uint32_t first, uint32_t count, bool unknown_last) {
  std::vector<TransferRequest> batch;
  for (uint32_t i = 0; i < count; i++) {
    TransferRequest r{};
    r.txn_id_len = uint8_t(snprintf(r.txn_id, sizeof(r.txn_id), "ope-%u-%u", type, first + i));
    r.ledger_id = LEDGER;
    r.currency_id = CURRENCY;
    account_id_bytes(r.debit_account_id, 1 + (first + i) % 8);
    account_id_bytes(r.credit_account_id, unknown_last && i + 1 == count ? 999 : 9 + (first + i) % 8);
    r.amount = 1 + i % 5;
    batch.push_back(r);
  }
  std::vector<uint8_t> payload(4 + 128 * batch.size());
  uint32_t len = 0;
  wire_encode_transfer_batch(batch.data(), uint32_t(batch.size()), payload.data(), uint32_t(payload.size()), &len);
  c.send_bytes(servertest::frame(type, payload));
  servertest::Reply reply;
  return c.read_reply(&reply, 30000) && reply.type == MSG_REPLY_OK;
}

struct Node {
  pid_t pid = -1;
  ~Node() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The number after "key": in snapshot text as the row's reader takes it (true 1, false 0); false when absent.
bool snapshot_value(const std::string& text, const std::string& key, std::string* value) {
  size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return false;
  at += key.size() + 3;
  while (at < text.size() && text[at] == ' ')
    at++;
  if (text.compare(at, 4, "true") == 0)
    *value = "1";
  else if (text.compare(at, 5, "false") == 0)
    *value = "0";
  else {
    size_t end = at;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
      end++;
    if (end == at) return false;
    *value = text.substr(at, end - at);
  }
  return true;
}

std::set<std::string> snapshot_keys(const std::string& text) {
  std::set<std::string> keys;
  std::regex key("\"([A-Za-z0-9_]+)\"\\s*:");
  for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it)
    keys.insert((*it)[1]);
  return keys;
}

// The peer section as the daemon prints it (two blocks per peer, in its member order).
std::string peer_block(unsigned slot, unsigned node_id, unsigned long long base) {
  std::string s = std::to_string(slot);
  auto line = [&](const char* field, unsigned long long v) {
    return "  \"cluster_peer_" + s + "_" + field + "\": " + std::to_string(v) + ",\n";
  };
  return line("node_id", node_id) + line("alive", 1) + line("lag_seq", base + 1) + line("last_durable_seq", base + 2) +
         line("last_applied_seq", base + 3) + line("next_index", base + 4) + line("ae_send_count", base + 5) +
         line("ae_send_items", base + 6) + line("ae_send_fail_count", base + 7) + line("ae_reject_count", base + 8) +
         line("lane_count_mismatch", 0) + line("removed", 0) + "  \"cluster_peer_" + s +
         "_cluster_role\": \"voter\",\n" + line("evicted_voter", 0) + line("ae_ack_count", base + 9) +
         line("ae_pipe_inflight", 1) + line("ae_pipe_resets", base + 10) + line("ae_payload_cap", 204800);
}

void parse_or_report(const std::string& path, bool* parser_missing) {
  std::string report;
  int rc = opetest::parse_with_python(path, &report);
  if (rc == 77) {
    *parser_missing = true;
    return;
  }
  EXPECT_EQ(rc, 0) << report;
}

TEST(OpeRealNode, SnapshotsOfARealNodeAreExportedWholeAndReadByAnIndependentParser) {
  test_support::TempDir dir("ope-node");
  const std::string data = dir.file("data");
  const std::vector<uint16_t> ports = opetest::free_ports(4);
  const uint16_t client_port = ports[0];
  programtest::write_file(
      dir.file("node.toml"),
      "node_addr = \"127.0.0.1:" + std::to_string(client_port) + "\"\nfabric_port = " + std::to_string(ports[1]) +
          "\nheartbeat_port = " + std::to_string(ports[2]) + "\nquery_port = " + std::to_string(ports[3]) +
          "\nlog_sink = \"file:" + dir.file("node.log") +
          "\"\nunauthenticated_role = \"ledger-operator\"\ndisk_min_free_pct = 0\ndisk_min_free_bytes = 0\n"
          "autotune = \"observe\"\n");
  Node node;
  node.pid = fork();
  if (node.pid == 0) {
    int fd = open(dir.file("node.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    execl(OBRIDBD_PATH, OBRIDBD_PATH, "--config", dir.file("node.toml").c_str(), "--data-dir", data.c_str(), nullptr);
    _exit(127);
  }
  bool ready = false;
  for (int i = 0; i < 2400 && !ready; i++) {
    ready = programtest::slurp(dir.file("node.log")).find("ObriDB Engine ready") != std::string::npos;
    if (!ready) usleep(50000);
  }
  ASSERT_TRUE(ready) << programtest::slurp(dir.file("node.out"));
  ASSERT_TRUE(create_accounts(client_port));
  {
    servertest::Client c(client_port);
    for (uint32_t b = 0; b < 20; b++)
      ASSERT_TRUE(post_batch(c, MSG_TRANSFER_BATCH, b * 16, 16, b == 19));
    for (uint32_t b = 0; b < 4; b++)
      ASSERT_TRUE(post_batch(c, MSG_RESERVE_BATCH, b * 8, 8, false));
  }
  kill(node.pid, SIGUSR1);  // a checkpoint, so its figures are in the snapshot
  const std::string snapshot_path = data + "/runtime/metrics.json";
  std::string snapshot, written, transfers;
  bool loaded = false;
  for (int i = 0; i < 1200 && !loaded; i++) {
    snapshot = programtest::slurp(snapshot_path);
    loaded = snapshot_value(snapshot, "checkpoint_written_total", &written) && written != "0" &&
             snapshot_value(snapshot, "transfers_accepted_total", &transfers) && std::stoull(transfers) >= 351;
    if (!loaded) usleep(50000);
  }
  EXPECT_TRUE(loaded) << "checkpoints " << written << ", transfers " << transfers;
  std::string exposition;
  EXPECT_EQ(
      opetest::run(dir.path, {"--config", dir.file("none.toml"), "--once", "--snapshot", snapshot_path}, &exposition),
      0);
  kill(node.pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(node.pid, &status, 0), node.pid);
  node.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The live scrape saw the node's real data directory.
  EXPECT_NE(exposition.find("obridb_up{cluster=\"local\",node=\"node1\"} 1\n"), std::string::npos);
  EXPECT_NE(exposition.find("obridb_database_size_bytes{cluster=\"local\",node=\"node1\",scope=\"wal\"} "),
            std::string::npos);

  // The snapshot text read above, scraped as it is: every plain row whose key it holds, with its value.
  const std::string copy_dir = dir.file("copy");
  ASSERT_EQ(mkdir(copy_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((copy_dir + "/runtime").c_str(), 0700), 0);
  programtest::write_file(copy_dir + "/runtime/metrics.json", snapshot);
  std::string again;
  ASSERT_EQ(opetest::run(dir.path,
                         {"--config", dir.file("none.toml"), "--once", "--max-snapshot-age", "100000", "--snapshot",
                          copy_dir + "/runtime/metrics.json"},
                         &again),
            0);
  ASSERT_NE(snapshot.find("\"node_id\": \"node1\""), std::string::npos) << snapshot.substr(0, 200);
  const std::string labels = "{cluster=\"local\",node=\"node1\"} ";
  size_t checked = 0;
  for (size_t i = 0; i < OPE_CATALOGUE_ENTRIES; i++) {
    const OpeRow& row = OPE_CATALOGUE[i];
    std::string value;
    if (row.kind == OPE_ROW_FAMILY) continue;
    if (!snapshot_value(snapshot, row.key, &value)) {
      EXPECT_EQ(again.find(std::string("# HELP ") + row.name + " "), std::string::npos) << row.name;
      continue;
    }
    if (row.kind != OPE_ROW_U64 && row.kind != OPE_ROW_BOOL) {
      if (row.key2 == nullptr || snapshot_value(snapshot, row.key2, &value)) {
        EXPECT_NE(again.find(std::string("\n") + row.name + labels), std::string::npos) << row.name;
      }
      continue;
    }
    EXPECT_NE(again.find(std::string("\n") + row.name + labels + value + "\n"), std::string::npos)
        << row.name << " = " << value;
    checked++;
  }
  EXPECT_GT(checked, 650u);
  EXPECT_NE(again.find("# TYPE obridb_server_e2e_latency_seconds histogram\n"), std::string::npos);
  EXPECT_NE(again.find("obridb_server_responses_total{cluster=\"local\",node=\"node1\",op=\"transfer\",status=\"ok\"}"),
            std::string::npos);
  EXPECT_NE(again.find("# TYPE obridb_checkpoint_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(again.find("obridb_transfers_accepted_total{cluster=\"local\",node=\"node1\",ledger_id=\"1\"} 351\n"),
            std::string::npos);
  EXPECT_NE(again.find("obridb_ledgers{cluster=\"local\",node=\"node1\",mode=\"default\"} "), std::string::npos);

  // A snapshot with two peers, derived from the real one: the peer section sits between the ledger section and
  // the replication pipeline section, printed as the daemon prints it.
  std::string derived = snapshot;
  const std::string anchor = "\"transfers_ledger_other_rejected\": ";
  size_t at = derived.find(anchor);
  ASSERT_NE(at, std::string::npos);
  at = derived.find("\n", at) + 1;
  derived.insert(at, peer_block(0, 2, 100) + peer_block(1, 3, 200));
  ASSERT_NE(derived.find("\"peer_count\": 0,"), std::string::npos);
  derived.replace(derived.find("\"peer_count\": 0,"), 16, "\"peer_count\": 2,");
  const std::string derived_dir = dir.file("derived");
  ASSERT_EQ(mkdir(derived_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((derived_dir + "/runtime").c_str(), 0700), 0);
  programtest::write_file(derived_dir + "/runtime/metrics.json", derived);
  std::string peers;
  EXPECT_EQ(opetest::run(dir.path,
                         {"--config", dir.file("none.toml"), "--once", "--max-snapshot-age", "100000", "--snapshot",
                          derived_dir + "/runtime/metrics.json"},
                         &peers),
            0);
  EXPECT_NE(peers.find("obridb_cluster_peer_count{cluster=\"local\",node=\"node1\"} 2\n"), std::string::npos);
  const char* const families[] = {"last_durable_seq 102 202",
                                  "last_applied_seq 103 203",
                                  "next_index 104 204",
                                  "lag_seq 101 201",
                                  "alive 1 1",
                                  "ae_send_total 105 205",
                                  "ae_send_items_total 106 206",
                                  "ae_send_fail_total 107 207",
                                  "ae_reject_total 108 208",
                                  "ae_ack_total 109 209",
                                  "ae_pipe_inflight 1 1",
                                  "ae_pipe_resets_total 110 210",
                                  "ae_payload_cap_bytes 204800 204800",
                                  "lane_count_mismatch 0 0",
                                  "removed 0 0"};
  for (const char* f : families) {
    std::string name, a, b;
    std::istringstream(f) >> name >> a >> b;
    SCOPED_TRACE(name);
    const std::string metric = "obridb_cluster_peer_" + name + "{cluster=\"local\",node=\"node1\",peer=\"";
    EXPECT_NE(peers.find(metric + "2\"} " + a + "\n" + metric + "3\"} " + b + "\n"), std::string::npos);
  }

  // No catalogue key may be missing from both snapshots, except the rare ones listed above.
  std::set<std::string> seen = snapshot_keys(snapshot);
  for (const std::string& k : snapshot_keys(derived))
    seen.insert(k);
  std::vector<std::string> missing;
  for (size_t i = 0; i < OPE_CATALOGUE_ENTRIES; i++) {
    const OpeRow& row = OPE_CATALOGUE[i];
    for (const char* key : {row.key, row.key2}) {
      if (key != nullptr && seen.count(key) == 0 && RARE_KEYS.count(key) == 0) missing.push_back(key);
    }
  }
  EXPECT_TRUE(missing.empty()) << "catalogue keys no snapshot holds (misspelt?): " << ::testing::PrintToString(missing);

  // The whole output of both scrapes, read by an independent parser of the text format.
  bool parser_missing = false;
  programtest::write_file(dir.file("node.prom"), again);
  programtest::write_file(dir.file("peers.prom"), peers);
  parse_or_report(dir.file("node.prom"), &parser_missing);
  parse_or_report(dir.file("peers.prom"), &parser_missing);
  if (parser_missing)
    GTEST_SKIP() << "python3 or its prometheus_client module is missing (scripts/install-deps installs "
                    "python3-prometheus-client); the text-format parser check did not run";
}

}  // namespace

namespace {

// The parser check itself must fail on what it is there to catch, or a passing run proves nothing.
TEST(OpeTextParser, FlagsMissingHelpOrTypeNonCumulativeBucketsAndAMissingEof) {
  test_support::TempDir dir("ope-parser");
  struct Case {
    const char* what;
    std::string text;
    int rc;
  };
  const std::string good =
      "# HELP a_seconds A histogram.\n# TYPE a_seconds histogram\na_seconds_bucket{le=\"0.1\"} 1\n"
      "a_seconds_bucket{le=\"+Inf\"} 2\na_seconds_sum 0.5\na_seconds_count 2\n";
  const Case cases[] = {
      {"good", good + "# EOF\n", 0},
      {"no EOF", good, 1},
      {"no HELP", good + "# TYPE b gauge\nb 1\n# EOF\n", 1},
      {"no TYPE", good + "# HELP c A gauge.\nc 1\n# EOF\n", 1},
      {"buckets not cumulative",
       "# HELP d_seconds H.\n# TYPE d_seconds histogram\nd_seconds_bucket{le=\"0.1\"} 3\n"
       "d_seconds_bucket{le=\"+Inf\"} 2\nd_seconds_sum 1\nd_seconds_count 2\n# EOF\n",
       1},
      {"untyped names given", good + "obridb_cluster_peer_removed{peer=\"2\"} 0\n# EOF\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    programtest::write_file(dir.file("x.prom"), c.text);
    std::string report;
    int rc = opetest::parse_with_python(dir.file("x.prom"), &report);
    if (rc == 77) GTEST_SKIP() << "python3 or its prometheus_client module is missing";
    EXPECT_EQ(rc, c.rc) << report;
  }
}

}  // namespace
