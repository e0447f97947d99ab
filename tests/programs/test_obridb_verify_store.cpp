// obridb_verify_store: its usage table as the real binary, and its verdicts over the store of a real obridbd on
// loopback (wal_dir and meta_dir relocated outside the data directory) after a mixed load with plain, two-phase
// and tiered transfers, some holds left open. A store that passes gives the full report; each damage the deep
// check exists for (a flipped history byte, pending debits that disagree with the holds, an open hold whose history
// was purged, a live-entry count that disagrees) gives its own FAIL line; every run leaves the real directories
// byte-identical and no scratch copy behind; a directory a running node holds is refused naming the holder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "client/kavrin_client.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_check.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_registry_records.h"
#include "foundation/ledger_store_copy.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "programs/obridb_verify_store/verify_store.h"
#include "programs/verify_store_test_support.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"
#include "support/obridbd_bank.h"
#include "support/obridbd_cluster.h"
#include "support/test_small_fs.h"

namespace {

namespace fs = std::filesystem;
using obridbd_cluster::ClusterOptions;
using obridbd_cluster::ObridbdCluster;
using test_support::TempDir;
using verifytest::run_verifier;
using verifytest::tree_digests;
using verifytest::VerifyRun;

// Renders the expected usage through the tool's own printing function, linked into this test, so a
// reworded usage text needs no change here and the binary is checked to print that same text. The
// file is closed before it is read back, since buffered output would otherwise be missing from it.
std::string usage_text() {
  TempDir dir("verify-usage");
  std::string path = dir.file("usage");
  FILE* f = fopen(path.c_str(), "w");
  obridb_verify_store::verify_store_print_usage(f);
  fclose(f);
  return programtest::slurp(path);
}

// Each row compares standard error as a whole, so an extra log line fails it. The rows with an
// empty err pin a silent refusal of a bad number: exit 2 and nothing printed on either stream.
TEST(VerifyStoreCli, UsageErrorsExitTwoBeforeAnythingIsOpened) {
  TempDir tmp("verify-cli");
  std::string dir = tmp.file("store"), file = tmp.file("plain");
  fs::create_directory(dir);
  programtest::write_file(file, "x");
  const std::string usage = usage_text();
  // The numeric rows sit on the edges of the parser: 18446744073709551616 is 2^64, one more than a
  // 64-bit count holds, and 4294967296 is 2^32, one more than a 32-bit option holds. An empty
  // value, a trailing letter and a leading sign, plus or minus, are refused too.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exactly
  } cases[] = {
      {{}, 2, "--data-dir is required\n" + usage},
      {{"--quiet"}, 2, "--data-dir is required\n" + usage},
      {{"--quiet", "--max-accounts", "10"}, 2, "--data-dir is required\n" + usage},
      {{"--data-dir"}, 2, "missing value for --data-dir\n"},
      {{"--data-dir", dir, "--config"}, 2, "missing value for --config\n"},
      {{"--data-dir", dir, "--bogus"}, 2, "unknown option: --bogus\n" + usage},
      {{"--data-dir", dir, "--max-accounts", "12x"}, 2, ""},
      {{"--data-dir", dir, "--max-accounts", ""}, 2, ""},
      {{"--data-dir", dir, "--max-transfers", "-1"}, 2, ""},
      {{"--data-dir", dir, "--max-accounts", "18446744073709551616"}, 2, ""},
      {{"--data-dir", dir, "--partition-count", "4294967296"}, 2, ""},
      {{"--data-dir", dir, "--hot-ring-slots", "4294967296"}, 2, ""},
      {{"--data-dir", dir, "--pending-index-initial-slots", "+5"}, 2, ""},
      {{"--data-dir", dir, "--config", tmp.file("absent.toml")},
       2,
       "failed to load config: " + tmp.file("absent.toml") + "\n"},
      {{"--data-dir", tmp.file("absent")},
       2,
       "data directory does not exist or is not a directory: " + tmp.file("absent") + "\n"},
      {{"--data-dir", file}, 2, "data directory does not exist or is not a directory: " + file + "\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args)
      shown += " [" + a + "]";
    VerifyRun r = run_verifier(c.args, tmp.path);
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  // Checked once after the whole table: several rows name this directory next to a bad option, and
  // none of them may have opened a store in it, which would leave files behind.
  EXPECT_TRUE(fs::is_empty(dir)) << "a usage error touched the directory";
  // The largest 32-bit value is taken; help goes to standard output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--partition-count", "4294967295", "--help"}}) {
    // The third argument list puts 4294967295, the largest 32-bit value, ahead of --help. Exit 0
    // with the usage text shows that the bound itself is accepted, where the table above refuses
    // the value one higher.
    VerifyRun r = run_verifier(args, tmp.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, usage);
  }
}

// The report's row names, in order.
const char* const REPORT_ROWS[] = {"status",
                                   "data_dir",
                                   "current_batch_seq",
                                   "wal_seq",
                                   "wal_durable_seq",
                                   "cluster_commit_index",
                                   "cluster_apply_index",
                                   "query_reads_safe",
                                   "accounts_checked",
                                   "partition_live_entries",
                                   "partition_tombstones",
                                   "pending_index_live_entries",
                                   "hot_ring_live_entries",
                                   "segment_records_scanned",
                                   "segment_records_crc_checked",
                                   "segment_max_batch_seq",
                                   "partition_entries_cross_checked",
                                   "partition_entries_history_purged",
                                   "history_purged_below_segment_id",
                                   "pending_partition_entries",
                                   "pending_debit_accounts_checked",
                                   "wal_files",
                                   "segment_files",
                                   "accounts_dat_present"};

// The report's rows as (name, value), or empty when its frame is not the expected one.
std::vector<std::pair<std::string, std::string>> report_rows(const std::string& out) {
  const std::string head = "ObriDB verify-store report\n==========================\n";
  // Starts with the newline of the blank line that separates the rows from the note, so the last
  // row keeps its own newline in the body cut out below.
  const std::string tail =
      "\nNOTE: foundation verifier uses normal recovery + read-only consistency checks.\n"
      "Run against a stopped node or filesystem snapshot.\n";
  std::vector<std::pair<std::string, std::string>> rows;
  // The length is tested before the tail is compared: on output shorter than the tail the
  // subtraction would wrap around and compare() would throw. Requiring room for both parts also
  // keeps head and tail from sharing bytes. A wrong frame yields no rows, which the callers notice
  // as a wrong row count or a missing status.
  if (out.rfind(head, 0) != 0 || out.size() < head.size() + tail.size() ||
      out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
    return rows;
  }
  std::string body = out.substr(head.size(), out.size() - head.size() - tail.size());
  for (size_t at = 0; at < body.size();) {
    size_t nl = body.find('\n', at);
    std::string line = body.substr(at, nl - at);
    at = nl + 1;
    // "%-36s %s": the name padded to 36 columns, one blank, the value.
    if (line.size() < 38 || line[36] != ' ') return {};
    // The name loses its padding: "status" has its last non-blank at index 5, so everything from
    // index 6 is erased. The value is taken from column 37 to the end of the line and may contain
    // blanks itself, as a path can.
    std::string name = line.substr(0, 36);
    name.erase(name.find_last_not_of(' ') + 1);
    rows.emplace_back(name, line.substr(37));
  }
  return rows;
}

// The load's shape: what stays open when the node stops.
constexpr uint32_t PLAIN_LEDGER = obridbd_bank::LEDGER, PLAIN_CURRENCY = obridbd_bank::CURRENCY;
// The tiered accounts live in a ledger and a currency of their own, which load() has to create;
// the plain ones use the pair that obridbd_bank names.
constexpr uint32_t TIERED_LEDGER = 3, TIERED_CURRENCY = 300;
// These two counts must agree with what load() leaves open, because the tests compare the report
// and the in-memory index with their sum, 3. A hold added or settled in load() needs a change
// here.
constexpr int OPEN_PLAIN_HOLDS = 2;   // debiting accounts 2 and 4
constexpr int OPEN_TIERED_HOLDS = 1;  // debiting position 11 and settlement 21

// One real node's store, made once for the suite: the node is loaded and stopped, its three directories kept.
class VerifyStoreNode : public ::testing::Test {
 public:
  // Shared by all tests of the suite and set by SetUpTestSuite. The node is normally stopped; a
  // test that starts it must stop it again, because the others copy or verify these same
  // directories.
  static ObridbdCluster* cluster;
  static std::string data_dir, wal_dir, meta_dir, config_path;

  // VerifyStoreInMemory inherits this function, so googletest runs it for that suite as well, and
  // each of the two suites loads a node of its own. Teardown deletes the cluster and clears the
  // pointer.
  static void SetUpTestSuite() {
    ClusterOptions options;
    options.nodes = 1;
    options.prefix = "verify-node";
    options.power_loss = false;
    cluster = new ObridbdCluster(options);
    obridbd_cluster::NodeProcess& node = cluster->node(1);
    data_dir = node.data_dir;
    wal_dir = node.dir->file("far-wal");
    meta_dir = node.dir->file("far-meta");
    config_path = node.config_path;
    // Set before the node starts, so that its WAL and metadata are written outside the data
    // directory from the first boot. The tests depend on that split: a verifier that looked only
    // into the data directory would find neither.
    node.extra = "wal_dir = \"" + wal_dir + "\"\nmeta_dir = \"" + meta_dir + "\"\n";
    ASSERT_TRUE(cluster->start(1));
    ASSERT_TRUE(cluster->wait_ready(1)) << cluster->dump();
    ASSERT_EQ(1u, cluster->wait_leader(20000)) << cluster->dump();
    // A failed assertion inside load() returns from load() alone and not from here, so the node is
    // still stopped on the next line.
    load();
    // The stop has to come before any test runs: the verifier refuses a directory that a running
    // node holds, and copying files while they are being written would give a torn store.
    ASSERT_NE(-1, cluster->terminate(1));
  }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }

  // The order follows the references: the currency, then the ledger that names it, then the
  // accounts of both ledgers, then the transfers between them. Several tests count on the exact
  // numbers of accounts, transfers and open holds made here.
  static void load() {
    KavrinClientHandle h;
    ASSERT_TRUE(cluster->connect(1, &h, 0, 5000));
    CurrencyRecord currency{};
    currency.numeric = TIERED_CURRENCY;
    memcpy(currency.alpha, "TST", 3);
    currency.active = 1;
    uint8_t currency_bytes[CURRENCY_RECORD_SIZE];
    currency_record_encode(&currency, currency_bytes);
    ASSERT_EQ(kavrin_create_currency(&h, currency_bytes, nullptr), 0) << kavrin_client_last_error(&h);
    LedgerRecord ledger{};
    ledger.ledger_id = TIERED_LEDGER;
    ledger.currency = TIERED_CURRENCY;
    ledger.active = 1;
    ledger.reserve_ttl_ns = 3600ull * 1000000000ull;  // no hold expires while the store is kept
    ledger.mode = 1;
    // Accounts 11 and 12 below carry tier 1 and are the position legs; 21 and 22 carry tier 2 and
    // are the settlement legs. The tiers in the account table must match these two fields.
    ledger.position_tier = 1;
    ledger.settlement_tier = 2;
    uint8_t ledger_bytes[LEDGER_RECORD_SIZE];
    ledger_record_encode(&ledger, ledger_bytes);
    ASSERT_EQ(kavrin_create_ledger(&h, ledger_bytes, nullptr), 0) << kavrin_client_last_error(&h);
    // Eight accounts in all, four plain and four tiered, and the full report is expected to say
    // accounts_checked 8. An account added here changes that number.
    struct {
      uint64_t id;
      uint32_t ledger, currency;
      uint16_t tier;
    } accounts[] = {{1, PLAIN_LEDGER, PLAIN_CURRENCY, 0},    {2, PLAIN_LEDGER, PLAIN_CURRENCY, 0},
                    {3, PLAIN_LEDGER, PLAIN_CURRENCY, 0},    {4, PLAIN_LEDGER, PLAIN_CURRENCY, 0},
                    {11, TIERED_LEDGER, TIERED_CURRENCY, 1}, {12, TIERED_LEDGER, TIERED_CURRENCY, 1},
                    {21, TIERED_LEDGER, TIERED_CURRENCY, 2}, {22, TIERED_LEDGER, TIERED_CURRENCY, 2}};
    for (const auto& a : accounts) {
      KavrinAccount acc{};
      // The id fills only the low half of the 128-bit account id. The account() lookup of the
      // in-memory tests depends on it, since it accepts only records whose upper eight bytes are
      // zero.
      acc.account_id = kavrin_u128(0, a.id);
      acc.ledger = a.ledger;
      acc.currency = a.currency;
      acc.tier = a.tier;
      acc.flags = 1;
      // Limits far beyond anything the load moves: plain amounts run from 10 to 33 and plain holds
      // from 100 to 105, so a nonzero status points at something other than a limit. The high
      // limit is also what the consistency test later lifts limit_low above.
      acc.limit_low = -1000000000000LL;
      acc.limit_high = 1000000000000LL;
      ASSERT_EQ(kavrin_create_account(&h, &acc), 0) << a.id << ": " << kavrin_client_last_error(&h);
    }
    KavrinTransferResult r{};
    for (int i = 0; i < 24; i++) {
      // Transfers go round the four plain accounts: i = 0 moves 10 from account 1 to 2, i = 3
      // moves 13 from 4 back to 1. Debit and credit differ for every i, and the numbered name
      // gives each transfer an id of its own.
      KavrinTransfer t = obridbd_bank::transfer_of("plain-" + std::to_string(i), 1 + i % 4, 1 + (i + 1) % 4, 10 + i);
      // Two separate checks: the return code tells whether the call went through, and r.status is
      // the result the ledger gave to the transfer.
      ASSERT_EQ(kavrin_transfer(&h, &t, &r), 0) << kavrin_client_last_error(&h);
      ASSERT_EQ(r.status, 0);
    }
    // Six holds: two committed, two rolled back, two left open.
    for (int i = 0; i < 6; i++) {
      // Even i debits account 2, odd i account 4. Holds 0 and 1 are committed and 2 and 3 rolled
      // back, so what stays open is hold 4, 104 from account 2, and hold 5, 105 from account 4.
      // Each of the two accounts thus ends with exactly one open hold.
      uint64_t debit = i % 2 == 0 ? 2 : 4;
      KavrinTransfer t = obridbd_bank::transfer_of("hold-" + std::to_string(i), debit, 3, 100 + i);
      ASSERT_EQ(kavrin_reserve(&h, &t, &r), 0) << kavrin_client_last_error(&h);
      ASSERT_EQ(r.status, 0);
      if (i < 2) {
        ASSERT_EQ(kavrin_commit(&h, r.transfer_id, &r), 0) << kavrin_client_last_error(&h);
      } else if (i < 4) {
        ASSERT_EQ(kavrin_rollback(&h, r.transfer_id, &r), 0) << kavrin_client_last_error(&h);
      }
    }
    // Builds one transfer with two pairs of legs, position 11 to 12 and settlement 21 to 22, both
    // moving the same amount. Only the name and the amount vary between calls; snprintf cuts a
    // long name to the field and keeps it terminated.
    auto tiered = [](const std::string& txn, int64_t amount) {
      KavrinTieredTransfer t{};
      t.source_id = 1;
      t.ledger_id = TIERED_LEDGER;
      t.currency = TIERED_CURRENCY;
      t.amount = amount;
      snprintf(t.txn_id, sizeof(t.txn_id), "%s", txn.c_str());
      t.debit_position = kavrin_u128(0, 11);
      t.credit_position = kavrin_u128(0, 12);
      t.debit_settlement = kavrin_u128(0, 21);
      t.credit_settlement = kavrin_u128(0, 22);
      return t;
    };
    KavrinTieredResult tr{};
    for (int i = 0; i < 3; i++) {
      KavrinTieredTransfer t = tiered("tiered-" + std::to_string(i), 50 + i);
      ASSERT_EQ(kavrin_tiered_transfer(&h, &t, &tr), 0) << kavrin_client_last_error(&h);
      ASSERT_EQ(tr.status, 0);
    }
    // The first hold, of 70, is committed. The second, of 71, stays open and keeps that amount
    // pending on both debit accounts, 11 and 21, while it counts as a single hold.
    for (int i = 0; i < 2; i++) {
      KavrinTieredTransfer t = tiered("tiered-hold-" + std::to_string(i), 70 + i);
      ASSERT_EQ(kavrin_tiered_reserve(&h, &t, &tr), 0) << kavrin_client_last_error(&h);
      ASSERT_EQ(tr.status, 0);
      if (i == 0) {
        ASSERT_EQ(kavrin_tiered_commit(&h, tr.transfer_id, &tr), 0) << kavrin_client_last_error(&h);
      }
    }
    kavrin_client_close(&h);
  }

  // A copy of the kept store (data, wal and meta directories) under dir, with a configuration naming the copies.
  struct StoreCopy {
    // Owns the temporary directory under which all four paths lie, so the copy must be kept for as
    // long as a test uses any of them.
    std::unique_ptr<TempDir> dir;
    std::string data_dir, wal_dir, meta_dir, config_path;
  };
  // Gives a test a store it may damage while the suite's own stays as it was. The node must be
  // stopped when this is called. The data directory is named "data", and the restore journal test
  // builds its file name from that.
  static StoreCopy copy_store() {
    StoreCopy c;
    c.dir = std::make_unique<TempDir>("verify-copy");
    c.data_dir = c.dir->file("data");
    c.wal_dir = c.dir->file("wal");
    c.meta_dir = c.dir->file("meta");
    c.config_path = c.dir->file("node.toml");
    char err[512] = {};
    // Expectations instead of assertions, because googletest's fatal assertions can only be used
    // in functions that return void. After a failed copy the function goes on, and the test is
    // marked failed with the reason.
    EXPECT_EQ(ledger_copy_tree(data_dir.c_str(), c.data_dir.c_str(), err, sizeof(err)), 0) << err;
    EXPECT_EQ(ledger_copy_tree(wal_dir.c_str(), c.wal_dir.c_str(), err, sizeof(err)), 0) << err;
    EXPECT_EQ(ledger_copy_tree(meta_dir.c_str(), c.meta_dir.c_str(), err, sizeof(err)), 0) << err;
    // The copies' paths are appended after the node's own configuration, which already names the
    // original directories, so this counts on a later line replacing an earlier one with the same
    // key. Otherwise a test would work on the suite's store instead of the copy.
    programtest::write_file(c.config_path, programtest::slurp(config_path) + "data_dir = \"" + c.data_dir +
                                               "\"\nwal_dir = \"" + c.wal_dir + "\"\nmeta_dir = \"" + c.meta_dir +
                                               "\"\n");
    return c;
  }

  // The digests of the three directories.
  static std::vector<std::map<std::string, std::string>> digests(const std::string& data, const std::string& wal,
                                                                 const std::string& meta) {
    // One digest map per directory and in a fixed order, so two calls can be compared with a plain
    // ==, and a file that was added, removed or changed in any of the three shows up.
    return {tree_digests(data), tree_digests(wal), tree_digests(meta)};
  }

  // Runs the verifier over a store and checks that it left the store's directories as they were and no copy.
  // The scratch copy goes under tmpdir (a fresh one when empty).
  static VerifyRun verify(const std::vector<std::string>& args, const std::string& data, const std::string& wal,
                          const std::string& meta, const std::string& tmpdir = "") {
    TempDir fresh("verify-tmp");
    std::string tmp = tmpdir.empty() ? fresh.path : tmpdir;
    // Taken right before the run, after whatever damage the test did, so the comparison shows that
    // the verifier leaves a broken store as it found it, too. The exit code and the output are
    // left to the caller to judge.
    auto before = digests(data, wal, meta);
    VerifyRun r = run_verifier(args, tmp);
    EXPECT_TRUE(before == digests(data, wal, meta)) << "the run changed the store it verified";
    // A missing directory is accepted as well, because one test passes a scratch location that
    // does not exist in order to make the copy fail.
    EXPECT_TRUE(!fs::is_directory(tmp) || fs::is_empty(tmp)) << "the run left its scratch copy behind";
    return r;
  }
};

ObridbdCluster* VerifyStoreNode::cluster = nullptr;
std::string VerifyStoreNode::data_dir, VerifyStoreNode::wal_dir, VerifyStoreNode::meta_dir,
    VerifyStoreNode::config_path;

TEST_F(VerifyStoreNode, ARealStorePassesWithTheFullReport) {
  VerifyRun r = verify({"--data-dir", data_dir, "--config", config_path}, data_dir, wal_dir, meta_dir);
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = report_rows(r.out);
  // Fatal on purpose: the loop below indexes REPORT_ROWS by row number, and extra rows would read
  // past its end. Output with a wrong frame arrives here as zero rows.
  ASSERT_EQ(rows.size(), std::size(REPORT_ROWS)) << r.out;
  std::map<std::string, std::string> value;
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].first, REPORT_ROWS[i]) << r.out;
    value[rows[i].first] = rows[i].second;
  }
  // std::stoull throws on an empty or non-numeric value, so a row that is missing or holds text
  // fails the test instead of counting as 0.
  auto number = [&](const char* name) { return std::stoull(value[name]); };
  EXPECT_EQ(value["status"], "PASS");
  EXPECT_EQ(value["data_dir"], data_dir) << "the report names the real directory, not its copy";
  // 24 plain transfers, 6 holds with 2 commits and 2 rollbacks, 3 tiered transfers and 2 tiered holds with 1 commit
  // are in the history; every live entry was checked against its record.
  EXPECT_GT(number("segment_records_scanned"), 24u + 6u + 4u + 3u + 2u + 1u);
  // Every record that was scanned must also have had its CRC checked. A difference would mean that
  // the scan passed over records without proving their bytes.
  EXPECT_EQ(number("segment_records_scanned"), number("segment_records_crc_checked"));
  // A live entry is either compared with its history record or counted as purged, and the two must
  // add up to all of them. With the purged count at 0, as the next check demands, every entry was
  // really compared.
  EXPECT_EQ(number("partition_entries_cross_checked") + number("partition_entries_history_purged"),
            number("partition_live_entries"));
  EXPECT_EQ(number("partition_entries_history_purged"), 0u);
  // The open tiered hold counts once here, giving 2 + 1 = 3 entries, although it debits two
  // accounts. That is why the number of accounts with pending debits further down is 4 and not 3.
  EXPECT_EQ(number("pending_partition_entries"), uint64_t(OPEN_PLAIN_HOLDS + OPEN_TIERED_HOLDS));
  EXPECT_EQ(number("pending_index_live_entries"), number("pending_partition_entries"));
  // Accounts 2 and 4, and the open tiered hold's debit position and settlement accounts.
  EXPECT_EQ(number("pending_debit_accounts_checked"), 4u);
  EXPECT_EQ(number("accounts_checked"), 8u);
  EXPECT_LE(number("segment_max_batch_seq"), number("current_batch_seq"));
  EXPECT_GT(number("current_batch_seq"), 0u);
  // The WAL lives outside the data directory: the count looks only at the default "wal" subdirectory.
  EXPECT_EQ(number("wal_files"), 0u);
  EXPECT_GE(number("segment_files"), 1u);

  VerifyRun quiet = verify({"--data-dir", data_dir, "--config", config_path, "--quiet"}, data_dir, wal_dir, meta_dir);
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "verify-store: PASS\n");
}

TEST_F(VerifyStoreNode, AStoreInTheDefaultLayoutPassesWithoutAConfiguration) {
  // The same store with its WAL and metadata moved to their default places inside the data directory.
  StoreCopy c = copy_store();
  // The WAL moves as a whole directory, while the metadata files move one at a time, since in the
  // default layout they lie directly in the data directory among files that are already there.
  fs::rename(c.wal_dir, c.data_dir + "/wal");
  for (const std::string& name : verifytest::entries_of(c.meta_dir))
    fs::rename(c.meta_dir + "/" + name, c.data_dir + "/" + name);
  // Succeeds only on an empty directory and throws otherwise, so it also proves that every
  // metadata entry was moved.
  fs::remove(c.meta_dir);
  size_t wal_files = 0;
  for (const auto& e : fs::directory_iterator(c.data_dir + "/wal"))
    wal_files += e.is_regular_file() && !e.is_symlink() ? 1 : 0;
  // Without this a count of 0 would match trivially, as 0 is also what the report gives when the
  // WAL lies elsewhere. The symlink test in the loop above is needed because is_regular_file()
  // follows links.
  ASSERT_GT(wal_files, 0u);
  TempDir tmp("verify-tmp");
  auto before = tree_digests(c.data_dir);
  // Run without --config, so the tool has to find everything from the data directory alone.
  // verify() is not used because it takes three separate directories and here only one is left;
  // its two checks are repeated by hand.
  VerifyRun r = run_verifier({"--data-dir", c.data_dir}, tmp.path);
  EXPECT_TRUE(before == tree_digests(c.data_dir)) << "the run changed the store it verified";
  EXPECT_TRUE(fs::is_empty(tmp.path)) << "the run left its scratch copy behind";
  ASSERT_EQ(r.code, 0) << r.err;
  std::map<std::string, std::string> value;
  for (const auto& [name, v] : report_rows(r.out))
    value[name] = v;
  EXPECT_EQ(value["status"], "PASS") << r.out;
  EXPECT_EQ(value["pending_partition_entries"], std::to_string(OPEN_PLAIN_HOLDS + OPEN_TIERED_HOLDS));
  EXPECT_EQ(value["wal_files"], std::to_string(wal_files));
  EXPECT_EQ(value["accounts_dat_present"], "1");
}

TEST_F(VerifyStoreNode, AFlippedHistoryByteFailsOnItsRecord) {
  StoreCopy c = copy_store();
  // The third record of the first segment: one byte of its amount.
  std::string segment;
  // Directory iteration has no fixed order, so the segment with the smallest name is picked
  // explicitly. Its name without the extension is the segment id that the error line is expected
  // to print.
  for (const auto& e : fs::directory_iterator(c.data_dir + "/segments")) {
    if (e.path().extension() == ".seg" && (segment.empty() || e.path().string() < segment)) segment = e.path();
  }
  ASSERT_FALSE(segment.empty());
  uint64_t segment_id = std::stoull(fs::path(segment).stem().string());
  FILE* f = fopen(segment.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  // Slot 0 does not hold a record, so the third record starts three slots into the file. The
  // slot=3 in the expected message counts the same way.
  long at = long(3 * SEGMENT_SLOT_BYTES + TxnSegmentRecord::AMOUNT);
  fseek(f, at, SEEK_SET);
  int byte = fgetc(f);
  // Reading the byte moved the position past it, so the seek brings it back. C also requires a
  // positioning call between a read and a write on a stream opened for update. Flipping one bit
  // with the exclusive or is certain to change the byte.
  fseek(f, at, SEEK_SET);
  fputc(byte ^ 0x01, f);
  fclose(f);
  VerifyRun r = verify({"--data-dir", c.data_dir, "--config", c.config_path}, c.data_dir, c.wal_dir, c.meta_dir);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("verify-store: FAIL\ndeep_verify_error: txn record CRC failed: segment=" +
                       std::to_string(segment_id) + " slot=3\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(VerifyStoreNode, ADirectoryARunningNodeHoldsIsRefusedNamingTheHolder) {
  // Brings the suite's own node up again instead of a copy, so that a live process really holds
  // the directory. verify() is not used, because a running node may change its files during the
  // check and the digests would then differ for reasons unrelated to the verifier.
  ASSERT_TRUE(cluster->start(1));
  ASSERT_TRUE(cluster->wait_ready(1)) << cluster->dump();
  pid_t pid = cluster->node(1).pid;
  TempDir tmp("verify-tmp");
  VerifyRun r = run_verifier({"--data-dir", data_dir, "--config", config_path}, tmp.path);
  EXPECT_TRUE(fs::is_empty(tmp.path)) << "nothing is copied from a live directory";
  // Stopped as soon as the verifier has returned, since the other tests need the directories free.
  // The pid for the expected message was saved while the process was alive.
  ASSERT_NE(-1, cluster->terminate(1));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "verify-store: FAIL\nrecovery_error: data directory " + data_dir +
                       " is already open by another process (pid=" + std::to_string(pid) +
                       ") — refusing to run recovery over a live node; stop it first, or point the tool at a copy\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(VerifyStoreNode, AStoreThatCannotBeCopiedIsNotCheckedAndExitsTwo) {
  StoreCopy c = copy_store();
  std::vector<std::string> args = {"--data-dir", c.data_dir, "--config", c.config_path};
  TempDir tmp("verify-tmp");
  // Nowhere to put the copy.
  VerifyRun r = verify(args, c.data_dir, c.wal_dir, c.meta_dir, tmp.file("absent"));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "verify-store: cannot copy the store: cannot create a scratch directory under " +
                       tmp.file("absent") + ": No such file or directory\n");
  // An entry the copy cannot take: it is named.
  std::string fifo = c.data_dir + "/a-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  r = verify(args, c.data_dir, c.wal_dir, c.meta_dir);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "verify-store: cannot copy the store: not a regular file or directory: " + fifo + "\n");
  // The fifo has to go before the next case, or that copy could stop on it with the earlier
  // message instead of running out of space.
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  // No room for the copy.
  test_support::SmallFilesystem small(16ull << 20);
  // Mounting a small filesystem may not be possible where the tests run. The skip comes only after
  // the two cases that need no mount have been checked.
  if (!small.mounted) GTEST_SKIP() << small.why_not;
  std::string scratch = small.path("tmp");
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  ASSERT_TRUE(small.fill_leaving(32 << 10));  // less than the store's files
  r = verify(args, c.data_dir, c.wal_dir, c.meta_dir, scratch);
  EXPECT_EQ(r.code, 2);
  // Only the beginning and the system's reason are compared, because the file at which space runs
  // out depends on the sizes and the order of the copy. Exit 2 says that the store was not
  // checked, as opposed to 1 for a store that failed.
  EXPECT_EQ(r.err.rfind("verify-store: cannot copy the store: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(VerifyStoreNode, AnUnfinishedRestoreBesideTheDirectoryIsRefusedAsTheOpenWould) {
  StoreCopy c = copy_store();
  // The journal lies beside the data directory, where a copy of the directory would not carry it.
  std::string journal = c.dir->file(".data.restore-journal");
  programtest::write_file(journal, "journal\n");
  VerifyRun r = verify({"--data-dir", c.data_dir, "--config", c.config_path}, c.data_dir, c.wal_dir, c.meta_dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "verify-store: FAIL\nrecovery_error: data directory " + c.data_dir +
                       " has an unfinished restore (activation journal " + journal +
                       "); re-run the obridb_backup restore or pitr-restore of this directory, which puts the "
                       "earlier trees back first\n");
}

// The damages only memory can show: the engine opened in process over a copy of the store, changed, and judged.
class VerifyStoreInMemory : public VerifyStoreNode {
 public:
  // Declared before the engine and therefore destroyed after it: the files must still exist while
  // the engine is open on them.
  StoreCopy store;
  std::unique_ptr<LedgerEngine> engine;
  std::unique_ptr<ConsistencyReport> report;

  void SetUp() override {
    store = copy_store();
    auto config = std::make_unique<NodeConfig>();
    ledger_config_defaults(config.get());
    ASSERT_EQ(ledger_config_load(config.get(), store.config_path.c_str()), 0);
    // Set after the file is loaded, because the load could otherwise put the file's value back.
    config->replica_count = 0;
    engine = std::make_unique<LedgerEngine>();
    char err[1024] = {};
    ASSERT_EQ(ledger_init(engine.get(), config.get(), err, sizeof(err)), 0) << err;
    report = std::make_unique<ConsistencyReport>();
    ledger_consistency_report_init(report.get());
    // Records the state of the untouched engine. verdict() uses this saved report by default, so
    // damage that a test does later is judged by the deep check without the consistency check
    // being run again over it.
    ASSERT_EQ(ledger_engine_check_consistency(engine.get(), report.get()), 0) << report->first_violation;
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp failed part-way, so the engine may be null or not
    // fully open, and only an open one is shut down.
    if (engine != nullptr && engine->open_built != 0) ledger_shutdown(engine.get());
  }

  // The verdict over the engine as it stands (with its consistency check run again when asked): exit code and
  // standard error.
  std::pair<int, std::string> verdict(bool check_consistency = false) {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    const char* dir = store.data_dir.c_str();
    // The first branch runs the consistency check afresh, so it sees changes made since SetUp; the
    // second judges with the saved report. A test for a consistency violation has to take the
    // first.
    int code = check_consistency
                   ? obridb_verify_store::verify_store_check_engine(engine.get(), dir, false, out, err)
                   : obridb_verify_store::verify_store_verdict(engine.get(), report.get(), dir, false, out, err);
    std::string text;
    // The stream is read back from its start through the same handle. What went to the other
    // stream is dropped, as the in-memory tests look at the exit code and the error lines only.
    rewind(err);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), err)) > 0)
      text.append(buf, n);
    fclose(out);
    fclose(err);
    return {code, text};
  }

  // The account record of (ledger, id) and where it sits.
  AccountRecord* account(uint32_t ledger, uint64_t id, uint32_t* slab_out, uint32_t* index_out) {
    // A plain walk over all slabs, so it does not depend on the engine's own lookup. The result
    // points into the live engine: writing through it changes what the verifier sees and must be
    // undone. The slab and index found are the ones the mismatch message prints; on null they are
    // left unset.
    AccountDirectory* dir = &engine->accounts;
    for (uint32_t s = 0; s < dir->slab_count; s++) {
      for (uint32_t i = 0; i < dir->slabs[s].count; i++) {
        AccountRecord* a = &dir->slabs[s].records[i];
        if (acct_get_u32(a, AccountRecord::LEDGER) == ledger && acct_get_u64(a, AccountRecord::ID) == id &&
            acct_get_u64(a, AccountRecord::ID + 8) == 0) {
          *slab_out = s;
          *index_out = i;
          return a;
        }
      }
    }
    return nullptr;
  }
};

// Every live partition entry, in index order.
std::vector<PartitionEntry*> live_entries(LedgerEngine* engine) {
  std::vector<PartitionEntry*> found;
  PartitionIndex* index = &engine->partition_index;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    PartitionSlab* slab = &index->slabs[p];
    // A partition without sprigs and a sprig without a table have no entries; the null tests come
    // first in the loop conditions so that neither is dereferenced.
    for (uint32_t s = 0; slab->sprigs != nullptr && s < slab->sprig_count; s++) {
      for (uint32_t i = 0; slab->sprigs[s].table != nullptr && i < slab->sprigs[s].slots; i++) {
        // Tombstones are left out. The pointers lead into the index's own tables, so a test can
        // alter an entry in place, and they hold only while no table is rebuilt.
        if (slab->sprigs[s].table[i].state == PARTITION_SLOT_USED) found.push_back(&slab->sprigs[s].table[i]);
      }
    }
  }
  return found;
}

TEST_F(VerifyStoreInMemory, EachEntryThatDisagreesWithItsRecordFailsOnItsOwnLine) {
  // Final entries may still be in the index when the node stopped (the sweep retires them later); the open holds
  // are there for certain.
  std::vector<PartitionEntry*> holds;
  for (PartitionEntry* e : live_entries(engine.get())) {
    if (e->phase == PHASE_PENDING && e->kind == 0) holds.push_back(e);
  }
  // Fatal, because holds[0] is used next. The expected number is 3, and the open tiered hold takes
  // up one entry.
  ASSERT_EQ(holds.size(), size_t(OPEN_PLAIN_HOLDS + OPEN_TIERED_HOLDS));
  PartitionEntry* hold = holds[0];
  // A location keeps the segment id in its upper bits and the slot in the low 24. The case that
  // points past the records changes only the slot: from slot 5 it adds SEGMENT_RECORDS_MAX - 5, so
  // the slot becomes SEGMENT_RECORDS_MAX and the segment stays as it was.
  uint64_t segment = hold->location >> PARTITION_LOCATION_SHIFT;
  ASSERT_NE(segment, 0u);
  const std::string fail = "verify-store: FAIL\ndeep_verify_error: ";
  // Each change breaks one agreement. Clearing the location alone passes, since the record can
  // still be found by its contents; with the identity altered as well, nothing matches. Making the
  // entry a tombstone leaves 2 pending entries against 3 in the pending index. The last case puts
  // the engine's batch sequence below the highest one in history.
  struct Case {
    const char* what;
    void (*change)(PartitionEntry* e, LedgerEngine* engine);
    std::string err;  // empty: it passes
  } cases[] = {
      {"identity", [](PartitionEntry* e, LedgerEngine*) { e->id[31] ^= 1; },
       fail + "partition entry digest does not match referenced txn record\n"},
      {"phase", [](PartitionEntry* e, LedgerEngine*) { e->phase = PHASE_POSTED; },
       fail + "partition entry phase does not match referenced txn record\n"},
      {"result code", [](PartitionEntry* e, LedgerEngine*) { e->kind = 7; },
       fail + "partition entry result_code does not match referenced txn record\n"},
      {"location past the records",
       [](PartitionEntry* e, LedgerEngine*) { e->location += SEGMENT_RECORDS_MAX - (e->location & 0xFFFFFF); },
       fail + "partition entry points to unreadable record: segment=" + std::to_string(segment) +
           " slot=" + std::to_string(SEGMENT_RECORDS_MAX) + "\n"},
      // Without a location the record is found by identity, phase and result code.
      {"no location", [](PartitionEntry* e, LedgerEngine*) { e->location = 0; }, ""},
      {"no location, no such record",
       [](PartitionEntry* e, LedgerEngine*) {
         e->location = 0;
         e->id[0] ^= 1;
       },
       fail + "pointerless partition entry has no matching segment record\n"},
      {"a hold the index does not list", [](PartitionEntry* e, LedgerEngine*) { e->state = PARTITION_SLOT_TOMBSTONE; },
       fail + "pending index live count does not match pending partition entries\n"},
      {"history ahead of the engine", [](PartitionEntry*, LedgerEngine* engine) { engine->published_batch_seq = 1; },
       fail + "segment max batch_seq is ahead of engine current_batch_seq\n"},
  };
  for (const Case& c : cases) {
    // The whole entry and the sequence are saved and put back before anything is checked, so each
    // case starts from a sound engine and its error line has one cause.
    PartitionEntry saved = *hold;
    uint64_t saved_seq = engine->published_batch_seq.load();
    c.change(hold, engine.get());
    auto [code, err] = verdict();
    *hold = saved;
    engine->published_batch_seq = saved_seq;
    EXPECT_EQ(code, c.err.empty() ? 0 : 1) << c.what << ": " << err;
    EXPECT_EQ(err, c.err) << c.what;
  }
}

TEST_F(VerifyStoreInMemory, TheUntouchedCopyPasses) {
  // The baseline for the other in-memory tests: the engine passes both the consistency and the
  // deep check before anything is altered, so the failures they expect come from their own
  // changes.
  auto [code, err] = verdict(true);
  EXPECT_EQ(code, 0) << err;
}

TEST_F(VerifyStoreInMemory, PendingDebitsThatDisagreeWithTheHoldsFail) {
  // Worked through the load: account 2 has 104 pending and gets 105, account 4 goes from 105 to
  // 104, account 1 from 0 to 5, and settlement account 21 from 71 to 72. A difference of one unit
  // in either direction must be enough to fail.
  struct Case {
    uint32_t ledger;
    uint64_t id;
    int64_t delta;  // added to the account's pending debits
  } cases[] = {
      {PLAIN_LEDGER, 2, 1},    // more than its open hold debits it
      {PLAIN_LEDGER, 4, -1},   // less
      {PLAIN_LEDGER, 1, 5},    // pending debits and no open hold at all
      {TIERED_LEDGER, 21, 1},  // the open tiered hold's settlement leg
  };
  for (const Case& c : cases) {
    uint32_t slab = 0, index = 0;
    AccountRecord* a = account(c.ledger, c.id, &slab, &index);
    ASSERT_NE(a, nullptr) << c.id;
    uint64_t saved = acct_get_u64(a, AccountRecord::DEBITS_PENDING);
    // The sum is formed in signed arithmetic so that a negative delta lowers the value, then
    // stored as little-endian bytes, the form in which the record keeps it.
    put_u64le(a->bytes + AccountRecord::DEBITS_PENDING, uint64_t(int64_t(saved) + c.delta));
    auto [code, err] = verdict();
    put_u64le(a->bytes + AccountRecord::DEBITS_PENDING, saved);
    EXPECT_EQ(code, 1) << c.id;
    EXPECT_EQ(err, "verify-store: FAIL\ndeep_verify_error: account debits_pending mismatch in slab=" +
                       std::to_string(slab) + " index=" + std::to_string(index) + "\n")
        << c.id;
  }
  EXPECT_EQ(verdict().first, 0) << "the cases restored what they changed";
}

TEST_F(VerifyStoreInMemory, AnOpenHoldWhoseHistoryWasPurgedFails) {
  // History retention gone past the first segment, which holds the whole load: the floor rises above it and its
  // records are gone (the segment is left with none, as if it had left the table).
  SegmentDirectory* dir = engine->segments;
  ASSERT_GE(dir->count, 1u);
  SegmentEntry* first = &dir->table[0];
  // The lowest segment id is searched for, so the test does not depend on the order of the table.
  for (uint32_t i = 1; i < dir->count; i++) {
    if (dir->table[i].segment_id < first->segment_id) first = &dir->table[i];
  }
  ASSERT_GT(first->count.load(), 0u);
  uint32_t saved_count = first->count.load();
  uint64_t saved_below = dir->purged_below, saved_through = dir->purged_through;
  // All three fields change together so that the directory looks like one after a purge: no
  // records, a floor just above this segment (id 1 would give floor 2) and the purged sequence
  // raised to the segment's highest. Entries with purged history are otherwise only counted, but
  // an open hold still needs its record.
  first->count.store(0);
  dir->purged_below = first->segment_id + 1;
  dir->purged_through = first->highest_seq.load();
  auto [code, err] = verdict();
  // Put back before the checks and before TearDown, so that the engine is shut down over the
  // segment directory it opened with.
  first->count.store(saved_count);
  dir->purged_below = saved_below;
  dir->purged_through = saved_through;
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err,
            "verify-store: FAIL\ndeep_verify_error: open 2PC hold's PENDING record was purged by history "
            "retention\n");
}

TEST_F(VerifyStoreInMemory, AViolationTheConsistencyCheckFindsComesFirst) {
  uint32_t slab = 0, index = 0;
  AccountRecord* a = account(PLAIN_LEDGER, 2, &slab, &index);
  ASSERT_NE(a, nullptr);
  uint64_t saved = acct_get_u64(a, AccountRecord::LIMIT_LOW);
  // INT64_MAX lies above the account's high limit of 1000000000000, which makes the range
  // impossible. The check has to be run again to see it, hence verdict(true), and the message
  // carries the consistency prefix because that check is judged before the deep one.
  put_u64le(a->bytes + AccountRecord::LIMIT_LOW, uint64_t(INT64_MAX));
  auto [code, err] = verdict(true);
  put_u64le(a->bytes + AccountRecord::LIMIT_LOW, saved);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "verify-store: FAIL\nconsistency_error: account limit_low exceeds limit_high\n");
}

TEST_F(VerifyStoreInMemory, ALiveEntryCountThatDisagreesFails) {
  uint64_t live = report->partition_live_entries;
  // Here the saved report is altered and the engine left alone, so the deep count is the true one
  // and the message shows live + 1 against live. Nothing is restored, as every test gets a new
  // fixture with its own report.
  report->partition_live_entries = live + 1;
  auto [code, err] = verdict();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "verify-store: FAIL\ndeep_verify_error: partition live entry count mismatch (consistency=" +
                     std::to_string(live + 1) + ", deep=" + std::to_string(live) + ")\n");
}

}  // namespace
