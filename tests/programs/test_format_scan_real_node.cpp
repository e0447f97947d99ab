// The format scan over the directories real obridbd processes leave behind: a single node and a cluster node,
// each loaded with what the build writes (registries, two-phase and tiered transfers, snapshots and checkpoints,
// query indexes and their cold tier, dedup runs, export pins and leases, autotune), then stopped. Every file must
// be recognised by its row and read at the version its writer writes; nothing is "unknown" or unreadable.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apply/ledger_boot_proof.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_manifest.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_shardset.h"
#include "engine/ledger_export_lease.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_identity_contract.h"
#include "foundation/ledger_registry_records.h"
#include "planning/ledger_autotune.h"
#include "programs/obrictl_test_support.h"
#include "programs/obridb_upgrade/ledger_format_scan.h"
#include "query/ledger_index_cold.h"
#include "query/ledger_index_manager.h"
#include "store/acct_store.h"
#include "store/ledger_segment.h"
#include "support/obridbd_bank.h"
#include "wal/wal.h"

namespace {

using ctltest::RunResult;
using ctltest::TestNode;

// An owned copy of one hit, so the checks can run after the scan has returned without relying on
// the hit's own strings.
struct Report {
  std::string format, path;
  uint32_t version;
  FormatHitStatus status;
};

// The context must be the std::vector<Report> that scan_node passes, since the cast cannot check
// it.
void collect(const FormatHit* hit, void* ctx) {
  static_cast<std::vector<Report>*>(ctx)->push_back({hit->format, hit->path, hit->version, hit->status});
}

// Builds the configuration in the daemon's order: defaults, then the node's file, then the data
// directory on top. Setting data_dir before the load would let the file override it. The other
// directories come from the file, which is how a cold tier outside data_dir is found.
std::vector<Report> scan_node(const std::string& config_path, const std::string& data_dir) {
  NodeConfig config;
  ledger_config_defaults(&config);
  // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's fatal
  // macros.
  EXPECT_EQ(ledger_config_load(&config, config_path.c_str()), 0);
  snprintf(config.data_dir, sizeof config.data_dir, "%s", data_dir.c_str());  // as the daemon's --data-dir
  std::vector<Report> reports;
  // The result is the number of hits, or -1 on failure. Zero passes here; a scan that met too
  // little is caught by the required names in expect_every_file_read.
  EXPECT_GE(ledger_format_scan(&config, collect, &reports), 0);
  return reports;
}

std::string describe(const std::vector<Report>& reports) {
  std::string out;
  for (const Report& r : reports) {
    out += "  " + r.format + " v" + std::to_string(r.version) + " status " + std::to_string(int(r.status)) + " " +
           r.path + "\n";
  }
  return out;
}

// Returns void so that ASSERT can be used. A failure ends this helper and not the calling test.
void create_account(KavrinClientHandle* h, uint64_t id, uint32_t ledger, uint32_t currency, uint16_t tier) {
  KavrinAccount a{};
  a.account_id = kavrin_u128(0, id);
  a.ledger = ledger;
  a.currency = currency;
  a.tier = tier;
  a.flags = 1;
  // Limits of plus and minus 10^12 are far beyond the amounts used here: the 600 transfers add up
  // to 1 + 2 + ... + 600 = 180300.
  a.limit_low = -1000000000000LL;
  a.limit_high = 1000000000000LL;
  ASSERT_EQ(kavrin_create_account(h, &a), 0) << id << ": " << kavrin_client_last_error(h);
}

// Holds a connection for one scope. The test closes each block before it runs obrictl or stops the
// node.
struct Client {
  KavrinClientHandle h;
  // A constructor cannot use ASSERT, so a failed connection is recorded and the calls that follow
  // report their own errors.
  explicit Client(uint16_t port) { EXPECT_EQ(ctltest::connect_loopback(&h, port), 0) << kavrin_client_last_error(&h); }
  ~Client() { kavrin_client_close(&h); }
  // A copy would close the same handle a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
};

// The versions each writer puts in its files today, from the writers' own constants; where a writer picks among
// layouts by content (and keeps no constant for the choice), the layouts it can write.
std::map<std::string, std::set<uint32_t>> writer_versions() {
  // Entries built from constants follow the writer by themselves, while the literal sets have to
  // be edited when a writer gains a layout. Names starting with "snapshot_" are absent on purpose,
  // as expect_every_file_read handles them before it looks here. For fullsync the version is the
  // upper 32 bits of the 64-bit magic.
  return {
      {"wal_segment", {WAL_FORMAT_VERSION}},
      {"wal_frame", {WAL_FORMAT_VERSION}},
      {"chain_base", {WAL_CHAIN_BASE_VERSION}},
      {"synced_through", {WAL_SYNCED_VERSION}},
      {"snapshot", {5, 6, 7, 8}},  // snapshot_store_write: by the sections it carries
      {"pidx", {6, 7, PIDX_VERSION_CHAIN, PIDX_VERSION_NONCE_SEALED}},  // compact, entry image, chained, sealed
      {"pidx_chain", {1}},                                              // the chain magics stand for version 1
      {"dedup_coverage", {DEDUP_COVERAGE_SIDECAR_VERSION}},
      {"dedup_run", {DEDUP_RUN_VERSION}},
      {"dedup_manifest", {DEDUP_MANIFEST_VERSION}},
      {"dedup_shards", {DEDUP_TIER_RECORD_VERSION}},
      {"dedup_shard_coverage", {DEDUP_TIER_RECORD_VERSION}},
      {"identity_contract", {IDENTITY_CONTRACT_VERSION}},
      {"query_index", {QIDX_CHECKPOINT_FILE_VERSION}},
      {"query_index_manifest", {QIDX_MANIFEST_VERSION}},
      {"cold_run", {COLD_RUN_VERSION}},
      {"cold_floor", {COLD_FLOOR_VERSION}},
      {"segment", {SEGMENT_VERSION}},
      {"purge_manifest", {HISTORY_PURGE_VERSION}},
      {"export_pins", {7, 8}},  // hr_pins_encode: 8 once a pipeline is being forgotten
      {"export_readto", {2}},   // the HRT2 magic
      {"accounts", {ACCT_CHECKPOINT_VERSION}},
      {"accounts_meta_log", {ACCT_META_VERSION}},
      {"accounts_history_log", {ACCT_HISTORY_VERSION}},
      {"features", {1, 3, 4}},  // ledger_features_save: by the blocks and features it holds
      {"ledgers", {LEDGERS_DAT_VERSION}},
      {"currencies", {CURRENCIES_DAT_VERSION}},
      {"sources", {SOURCES_DAT_VERSION}},
      {"ledger_sources", {LEDGER_SOURCES_DAT_VERSION}},
      {"export_leases", {EXPORT_LEASE_FILE_VERSION}},
      {"export_lease_owner", {1}},
      {"install_hidden", {INSTALL_HIDDEN_VERSION}},
      {"install_record_gaps", {INSTALL_RECORD_GAPS_VERSION}},
      {"install_gap_prestage", {INSTALL_GAP_PRESTAGE_VERSION}},
      {"metadata_history_gaps", {METADATA_HISTORY_GAPS_VERSION}},
      {"fullsync", {uint32_t(LEDGER_FULLSYNC_MAGIC >> 32)}},
      {"commit_meta", {3}},  // CLUSTER_COMMIT_META_MAGIC
      {"raft_meta", {2}},    // CLUSTER_RAFT_META_MAGIC_V2
      {"cluster_config", {CLUSTER_CONFIG_VERSION}},
      {"autotune", {AUTOTUNE_RECORD_VERSION}},
  };
}

// Every report is a read at a version its writer writes (snapshot sections: any listed version), and every format
// the load must have produced (blank-separated names) was met.
void expect_every_file_read(const std::vector<Report>& reports, const std::string& must_meet) {
  std::map<std::string, std::set<uint32_t>> versions = writer_versions();
  std::set<std::string> met;
  for (const Report& r : reports) {
    SCOPED_TRACE(r.format + " " + r.path);
    // Recorded before the checks, so a file that fails them is not also reported as never met.
    met.insert(r.format);
    EXPECT_EQ(r.status, FormatHitStatus::READ);
    // A starts-with test. The plain "snapshot" format lacks the underscore and goes through the
    // version table like the others.
    if (r.format.rfind("snapshot_", 0) == 0) {
      EXPECT_GE(r.version, 1u);
      continue;
    }
    auto it = versions.find(r.format);
    // Fatal, because the iterator is dereferenced next.
    ASSERT_NE(it, versions.end()) << "no writer for this format";
    EXPECT_EQ(it->second.count(r.version), 1u) << "version " << r.version;
  }
  std::istringstream names(must_meet);
  for (std::string format; names >> format;)
    EXPECT_EQ(met.count(format), 1u) << format << " never met";
  // HasFailure looks at the whole running test, so the list is also printed when an earlier step
  // had failed.
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "reports:\n" << describe(reports);
}

// Gives the cluster test a suite name of its own on top of the shared fixture.
class FormatScanClusterNode : public obridbd_bank::BankTest {};

// The steps run in dependency order: currency, ledger, accounts, transfers, tiered commands, a
// reserve, then sources. Each feeds formats named in the produced list, so dropping a step can
// leave one of them unmet.
TEST(FormatScanRealNode, EveryFileOfALoadedSingleNodeIsReadAtItsWritersVersion) {
  // Declared before the node, so it is destroyed after it and the cold directory outlasts the
  // process that uses it.
  test_support::TempDir cold("fscan-cold");
  // Thresholds are set very low so that a short load crosses them: a one-byte index budget, for
  // example, and a hot dedup target of 16 entries against 600 distinct transaction ids.
  TestNode node(
      "cluster-admin",
      "snapshot_interval_batches = 20\nautotune = \"observe\"\nhistory_export_expected_pipelines = \"7\"\n"
      "history_retention_hours = 1\nindex_cold_tier = 1\nindex_builder_threads = 1\nindex_memory_budget_bytes = 1\n"
      "index_cold_dir = \"" +
          cold.path + "\"\nexport_lease_ttl_ms = 60000\ndedup_hot_target_entries = 16\n");
  ASSERT_TRUE(node.start()) << programtest::slurp(node.log);
  {
    Client client(node.port);
    // Currency 300 comes first because ledger 3 names it, and ledger 3 comes before the accounts
    // opened in it.
    CurrencyRecord currency{};
    currency.numeric = 300;
    memcpy(currency.alpha, "TST", 3);
    currency.active = 1;
    uint8_t cbytes[CURRENCY_RECORD_SIZE];
    currency_record_encode(&currency, cbytes);
    ASSERT_EQ(kavrin_create_currency(&client.h, cbytes, nullptr), 0) << kavrin_client_last_error(&client.h);
    LedgerRecord ledger{};
    ledger.ledger_id = 3;
    ledger.currency = 300;
    ledger.active = 1;
    // 600 seconds in nanoseconds. The ull suffix matters, since 6 * 10^11 does not fit in 32 bits.
    ledger.reserve_ttl_ns = 600ull * 1000000000ull;
    ledger.mode = 1;
    // These tiers have to agree with the accounts below: 11 and 12 are opened in tier 1 for
    // position, 21 and 22 in tier 2 for settlement.
    ledger.position_tier = 1;
    ledger.settlement_tier = 2;
    uint8_t lbytes[LEDGER_RECORD_SIZE];
    ledger_record_encode(&ledger, lbytes);
    ASSERT_EQ(kavrin_create_ledger(&client.h, lbytes, nullptr), 0) << kavrin_client_last_error(&client.h);
    for (uint64_t id : {11, 12, 21, 22})
      create_account(&client.h, id, 3, 300, id < 20 ? 1 : 2);
    // Ledger 1 and currency 840 are not created by this test, which relies on the node accepting
    // them as they are.
    for (uint64_t id : {1, 2})
      create_account(&client.h, id, 1, 840, 0);
    // The direction alternates: even i debits account 1 and credits 2, odd i does the reverse.
    // Account 1 is debited 90000 and account 2 90300, so the balances end just 300 apart.
    for (int i = 0; i < 600; i++) {
      KavrinTransfer t{};
      t.ledger_id = 1;
      t.currency = 840;
      t.debit_account_id = kavrin_u128(0, 1 + i % 2);
      t.credit_account_id = kavrin_u128(0, 2 - i % 2);
      t.amount = 1 + i;
      // A new id for each transfer, t-0 to t-599, so none repeats an earlier one and the dedup
      // files have 600 entries to hold.
      snprintf(t.txn_id, sizeof t.txn_id, "t-%d", i);
      KavrinTransferResult r{};
      ASSERT_EQ(kavrin_transfer(&client.h, &t, &r), 0) << kavrin_client_last_error(&client.h);
    }
  }
  const std::vector<std::string> legs = {"--dr-position",   "11", "--cr-position",   "12",
                                         "--dr-settlement", "21", "--cr-settlement", "22"};
  for (const char* word : {"tiered-transfer", "tiered-reserve"}) {
    std::vector<std::string> args = {word};
    args.insert(args.end(), legs.begin(), legs.end());
    // The command word is part of the id, which keeps the two tiered commands from sharing a
    // transaction.
    args.insert(args.end(), {"--amount", "10", "--txn", std::string("tt-") + word});
    RunResult r = node.ctl(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  // No later step completes this reserve, so the node is stopped soon after with it as the last
  // transfer made.
  RunResult r = node.ctl(
      {"reserve", "--from", "1", "--to", "2", "--amount", "5", "--txn", "r-1", "--ledger", "1", "--currency", "840"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  {
    // Sources last: once one is registered, transfers must name a registered source.
    Client client(node.port);
    SourceRecord source{};
    source.numeric = 5;
    memcpy(source.alpha, "SRC", 3);
    source.active = 1;
    uint8_t sbytes[SOURCE_RECORD_SIZE];
    source_record_encode(&source, sbytes);
    ASSERT_EQ(kavrin_create_source(&client.h, sbytes, nullptr), 0) << kavrin_client_last_error(&client.h);
    // Links source 5 to ledger 3, the association behind the required ledger_sources file.
    ASSERT_EQ(kavrin_ledger_add_source(&client.h, 3, 5), 0) << kavrin_client_last_error(&client.h);
  }
  // The scan has to wait for the stop, so that it reads files no process is still writing.
  EXPECT_EQ(node.stop(), 0);

  // Formats that must appear. Others may turn up too and are still held to their versions. Each
  // literal but the last ends in a blank, without which two names would join into one, such as
  // "dedup_rundedup_manifest".
  const char* produced =
      "wal_segment wal_frame chain_base snapshot snapshot_registry snapshot_fact pidx pidx_chain dedup_run "
      "dedup_manifest dedup_shards dedup_shard_coverage identity_contract query_index query_index_manifest cold_run "
      "segment export_pins accounts accounts_history_log features ledgers currencies sources ledger_sources raft_meta "
      "cluster_config autotune";
  expect_every_file_read(scan_node(node.config, node.data), produced);
}

TEST_F(FormatScanClusterNode, EveryFileOfAClusterNodeIsReadAtItsWritersVersion) {
  obridbd_cluster::ClusterOptions options;
  options.prefix = "fscan-cluster";
  options.common = "snapshot_interval_batches = 50\nhistory_retention_hours = 1\n";
  start_cluster(options);
  ASSERT_TRUE(cluster->start_all());
  // Node ids start at 1, so 0 means no leader was found.
  ASSERT_NE(leader(), 0u);
  create_and_fund();
  start_writers(3);
  ASSERT_TRUE(commits(300)) << cluster->dump();
  settle_and_check();
  // A fatal failure inside a fixture method ends just that method, so the test has to stop itself
  // before scanning a cluster in a bad state.
  if (HasFailure()) return;
  // All nodes are down before the first scan, so no peer is still sending changes to the node
  // being read.
  for (uint32_t id = 1; id <= cluster->size(); id++)
    ASSERT_NE(-1, cluster->terminate(id));
  for (uint32_t id = 1; id <= cluster->size(); id++) {
    SCOPED_TRACE("node " + std::to_string(id));
    obridbd_cluster::NodeProcess& node = cluster->node(id);
    // The list holds for each node, whichever one was leader, so it names just what all of them
    // must have written.
    expect_every_file_read(
        scan_node(node.config_path, node.data_dir),
        "wal_segment wal_frame synced_through commit_meta raft_meta cluster_config snapshot pidx segment accounts");
  }
}

}  // namespace
