// obridb_upgrade run as the real binary. One obridbd on loopback (WAL, meta and segments directories relocated
// outside its data directory, the dedup run tier on) is loaded and stopped once; every test works on its own copy
// of that node's directories. The upgrade check must answer from an isolated copy (healthy store, a damaged version
// byte, a flat dedup manifest that rebuilds or does not) and leave every file of the checked directories byte-identical
// and no copy behind; the rollback check answers from headers against a compat table; usage errors exit 2.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_store_copy.h"
#include "programs/backup_test_support.h"
#include "programs/obridb_upgrade/ledger_format_scan.h"
#include "programs/programs_test_support.h"
#include "store/snapshot_store.h"
#include "support/obridbd_bank.h"
#include "support/test_small_fs.h"

namespace {

namespace fs = std::filesystem;
using obridbd_bank::BankTest;
using obridbd_cluster::ClusterOptions;
using test_support::TempDir;

using backuptest::ToolRun;

// Runs obridb_upgrade with args, its temporary directory pointed at tmpdir.
ToolRun run_upgrade(const std::vector<std::string>& args, const std::string& tmpdir) {
  return backuptest::run_binary(OBRIDB_UPGRADE_PATH, args, {"TMPDIR=" + tmpdir});
}

// The upgrade report's first four lines.
std::string report_head(const std::string& data_dir, const std::string& result) {
  return "ObriDB upgrade check\n====================\ndata_dir:    " + data_dir + "\nresult:      " + result + "\n";
}

// Every regular file below dir with its bytes.
std::map<std::string, std::string> tree_bytes(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) tree[fs::relative(e.path(), dir).string()] = programtest::slurp(e.path());
  }
  return tree;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

// Rewrites the snapshot's version byte, its header CRC made to match: a snapshot of a release with another
// format, not a damaged file the open would fall back from.
void set_snapshot_version(const std::string& path, uint8_t version) {
  std::string bytes = programtest::slurp(path);
  ASSERT_GT(bytes.size(), SNAPSHOT_HEADER_BYTES) << "the stopped node wrote no state snapshot at " << path;
  uint8_t* head = reinterpret_cast<uint8_t*>(bytes.data());
  head[SNAP_HDR_VERSION] = version;
  put_u32le(head + SNAP_HDR_CRC, snapshot_header_crc(head));
  programtest::write_file(path, bytes);
}

// The loaded node's directories, made once for the suite and never changed after.
struct Golden {
  std::unique_ptr<TempDir> root;  // holds node/ (config, data, far-wal, far-meta)
  std::string config_text;        // the node's configuration, paths under root->path + "/node"
};
Golden* g_golden = nullptr;

// One test's copy of the node: the same directories under its own temporary directory, and a configuration file
// naming them.
struct NodeCopy {
  TempDir dir{"upgrade-node"};
  TempDir tmp{"upgrade-tmp"};  // the tool's TMPDIR: the isolated copy must be made, and gone, here
  std::string node = dir.file("node");
  std::string data = node + "/data";
  std::string wal = node + "/far-wal";
  std::string meta = node + "/far-meta";
  std::string segs = node + "/far-segs";
  std::string config = dir.file("node.toml");
  NodeCopy() {
    char err[1024] = "";
    EXPECT_EQ(ledger_copy_tree((g_golden->root->path + "/node").c_str(), node.c_str(), err, sizeof(err)), 0) << err;
    std::string text = g_golden->config_text;
    replace_all(&text, g_golden->root->path + "/node", node);
    programtest::write_file(config, text);
  }
  std::vector<std::map<std::string, std::string>> sources() const {
    return {tree_bytes(data), tree_bytes(wal), tree_bytes(meta), tree_bytes(segs)};
  }
  ToolRun run(std::vector<std::string> args) const {
    std::vector<std::string> all{"--data-dir", data, "--config", config};
    all.insert(all.end(), args.begin(), args.end());
    return run_upgrade(all, tmp.path);
  }
  bool no_copy_left() const { return fs::is_empty(tmp.path); }
};

class UpgradeRealNode : public BankTest {
 public:
  static void TearDownTestSuite() {
    delete g_golden;
    g_golden = nullptr;
  }

  void SetUp() override {
    if (g_golden != nullptr) return;
    ClusterOptions options;
    options.nodes = 1;
    options.prefix = "upgrade-golden";
    options.power_loss = false;
    start_cluster(options);
    obridbd_cluster::NodeProcess& node = cluster->node(1);
    std::string wal = node.dir->file("far-wal"), meta = node.dir->file("far-meta"), segs = node.dir->file("far-segs");
    // Every open seals the active history segment at its shutdown: relocated too, the segments show an open that
    // reached a real root.
    node.extra = "wal_dir = \"" + wal + "\"\nmeta_dir = \"" + meta + "\"\nsegments_dir = \"" + segs +
                 "\"\ndedup_backend = \"run\"\n";
    ASSERT_TRUE(cluster->start_all()) << cluster->dump();
    ASSERT_NE(leader(), 0u);
    create_and_fund();
    start_writers(11);
    ASSERT_TRUE(commits(150)) << cluster->dump();
    stop_writers();
    ASSERT_NE(-1, cluster->terminate(1));
    ASSERT_TRUE(fs::exists(meta + "/dedup_runs")) << "the run tier lives in meta_dir";
    auto golden = std::make_unique<Golden>();
    golden->root = std::make_unique<TempDir>("upgrade-golden-copy");
    std::string copy = golden->root->path + "/node";
    ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
    char err[1024] = "";
    for (const char* part : {"data", "far-wal", "far-meta", "far-segs"}) {
      ASSERT_EQ(ledger_copy_tree(node.dir->file(part).c_str(), (copy + "/" + part).c_str(), err, sizeof(err)), 0)
          << err;
    }
    ASSERT_EQ(node.data_dir, node.dir->file("data"));
    golden->config_text = programtest::slurp(node.config_path);
    replace_all(&golden->config_text, node.dir->path, copy);
    g_golden = golden.release();
    cluster.reset();
  }
};

TEST_F(UpgradeRealNode, AHealthyStoreIsSafeAndItsRelocatedRootsStayByteIdentical) {
  NodeCopy n;
  auto before = n.sources();
  ASSERT_FALSE(before[1].empty());
  ASSERT_FALSE(before[2].empty());
  ASSERT_FALSE(before[3].empty());
  ToolRun r = n.run({"--migrate"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, report_head(n.data, "IN-PLACE UPGRADE SAFE") +
                       "detail:      the current build opened this data directory cleanly \xE2\x80\x94 every\n"
                       "             on-disk format (WAL / snapshot / pidx / accounts) is readable.\n"
                       "             No wipe-and-rejoin required for this upgrade.\n"
                       "migrate:     no migration steps required (all formats already current).\n");
  EXPECT_TRUE(before == n.sources()) << "the check changed the data, WAL, meta or segments directory";
  EXPECT_TRUE(n.no_copy_left());

  r = n.run({"--quiet", "--check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "upgrade: IN-PLACE UPGRADE SAFE\n");
  EXPECT_TRUE(before == n.sources());
  EXPECT_TRUE(n.no_copy_left());
}

TEST_F(UpgradeRealNode, ADamagedVersionByteRequiresAMigrationNamingTheRealFile) {
  NodeCopy n;
  std::string snapshot = n.data + "/state_snapshot.dat";
  set_snapshot_version(snapshot, 2);
  auto before = n.sources();
  ToolRun r = n.run({});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(report_head(n.data, "MIGRATION REQUIRED"), 0), 0u) << r.out;
  EXPECT_NE(r.out.find("detail:      the current build could not open this data directory:\n             " + snapshot +
                       " is snapshot version 2"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("obridb_upgrade_check_"), std::string::npos) << "the report names the copy:\n" << r.out;
  EXPECT_NE(r.out.find("restore from backup or re-stream from a healthy peer.\n"), std::string::npos);
  EXPECT_TRUE(before == n.sources());
  EXPECT_TRUE(n.no_copy_left());

  r = n.run({"--quiet"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "upgrade: MIGRATION REQUIRED\n");
}

// The tier lives in the relocated meta directory: copied with it, it is probed inside the isolated copy.
TEST_F(UpgradeRealNode, AFlatDedupManifestThatRebuildsIsSafeToMoveAside) {
  NodeCopy n;
  programtest::write_file(n.meta + "/dedup_runs/MANIFEST", "");
  auto before = n.sources();
  ToolRun r = n.run({});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  std::string tier = n.meta + "/dedup_runs";
  EXPECT_EQ(r.out, report_head(n.data, "MIGRATION REQUIRED (safe)") +
                       "cause:       this build shards the dedup run tier by digest; the tier at\n"
                       "             " +
                       tier +
                       "\n"
                       "             is UNSHARDED (a flat MANIFEST). Sharded lookups cannot prove\n"
                       "             absence against its runs, so the tier must be rebuilt.\n"
                       "verified:    YES \xE2\x80\x94 on an isolated copy, removing the tier and restarting\n"
                       "             succeeded: recovery rebuilt the dedup index from local segments.\n"
                       "action:      with the node STOPPED:\n"
                       "               mv " +
                       tier + " " + tier +
                       ".bak\n"
                       "               start the node\n"
                       "             Move, do not delete: if it refuses to start, move it back and\n"
                       "             you are exactly where you began. Delete the .bak once healthy.\n");
  EXPECT_TRUE(before == n.sources()) << "the probe touched the real tier";
  EXPECT_TRUE(n.no_copy_left());

  r = n.run({"--quiet"});
  EXPECT_EQ(r.out, "upgrade: MIGRATION REQUIRED (safe) \xE2\x80\x94 unsharded dedup run tier\n");
}

TEST_F(UpgradeRealNode, AFlatDedupManifestWhoseRebuildStillFailsIsUnsafeToWipe) {
  NodeCopy n;
  programtest::write_file(n.meta + "/dedup_runs/MANIFEST", "");
  // Damage the tier's removal cannot mend: the reopen without the tier still fails.
  std::string snapshot = n.data + "/state_snapshot.dat";
  set_snapshot_version(snapshot, 2);
  auto before = n.sources();
  ToolRun r = n.run({});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(report_head(n.data, "MIGRATION REQUIRED (UNSAFE TO WIPE)"), 0), 0u) << r.out;
  EXPECT_NE(r.out.find("verified:    NO \xE2\x80\x94 on an isolated copy, removing the tier and restarting\n"
                       "             STILL FAILED:\n"
                       "             " +
                       snapshot + " is snapshot version 2"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("action:      DO NOT remove the tier. Re-stream this node from a healthy\n"
                       "             peer, or restore a backup whose segments reach genesis.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(" mv "), std::string::npos);
  EXPECT_TRUE(before == n.sources());
  EXPECT_TRUE(n.no_copy_left());
}

TEST_F(UpgradeRealNode, ANonRegularEntryStopsTheCheckBeforeAnyOpen) {
  struct Case {
    const char* name;
    std::string (*place)(const NodeCopy& n);  // makes the entry, returns its path
  };
  const Case cases[] = {
      {"link in the data directory",
       [](const NodeCopy& n) {
         std::string p = n.data + "/escape";
         EXPECT_EQ(symlink("/etc", p.c_str()), 0);
         return p;
       }},
      {"fifo in the relocated WAL directory",
       [](const NodeCopy& n) {
         std::string p = n.wal + "/pipe";
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         return p;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeCopy n;
    std::string entry = c.place(n);
    ToolRun r = n.run({});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "upgrade check refuses non-regular store entry: " + entry +
                         "\nfailed to create isolated upgrade-check copy\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(n.no_copy_left());
  }
}

// A copy that cannot be made (no room for it, or a place whose path the trial configuration cannot hold) means
// the check cannot run: exit 2 with the reason, and no partial copy left.
TEST_F(UpgradeRealNode, ACheckThatCannotMakeItsCopyExits2AndLeavesNothing) {
  NodeCopy n;
  auto before = n.sources();
  {
    SCOPED_TRACE("no room");
    test_support::SmallFilesystem small(uint64_t(16) << 20);
    if (small.mounted) {
      ASSERT_TRUE(small.fill_leaving(64 << 10));
      std::string tmp = small.path("tmp");
      ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
      ToolRun r = run_upgrade({"--data-dir", n.data, "--config", n.config}, tmp);
      EXPECT_EQ(r.code, 2) << r.out << r.err;
      EXPECT_NE(r.err.find("upgrade check copy failed: cannot write "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(": No space left on device\nfailed to create isolated upgrade-check copy\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(fs::is_empty(tmp));
    } else {
      std::cout << "no-room case skipped: " << small.why_not << "\n";
    }
  }
  {
    SCOPED_TRACE("path too long");
    // With "/obridb_upgrade_check_XXXXXX/store" below it, the copy's path would reach 256 bytes.
    std::string deep = n.tmp.path;
    while (deep.size() < 230) {
      deep += "/" + std::string(std::min<size_t>(60, 230 - deep.size()), 'd');
      ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ToolRun r = run_upgrade({"--data-dir", n.data, "--config", n.config}, deep);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "isolated upgrade-check path is too long\n");
    EXPECT_TRUE(fs::is_empty(deep));
  }
  EXPECT_TRUE(before == n.sources());
}

// The (format, version) pairs a scan of the node reports as read.
std::set<std::pair<std::string, uint32_t>> formats_read(const NodeCopy& n) {
  NodeConfig* config = new NodeConfig();
  ledger_config_defaults(config);
  EXPECT_EQ(ledger_config_load(config, n.config.c_str()), 0);
  std::set<std::pair<std::string, uint32_t>> found;
  ledger_format_scan(
      config,
      [](const FormatHit* hit, void* ctx) {
        if (hit->status == FormatHitStatus::READ)
          static_cast<std::set<std::pair<std::string, uint32_t>>*>(ctx)->insert({hit->format, hit->version});
      },
      &found);
  delete config;
  return found;
}

// A compat table reading exactly the given pairs, with one format's line replaced by line_for_format.
std::string table_for(const std::set<std::pair<std::string, uint32_t>>& found, const std::string& format = "",
                      const std::string& line_for_format = "") {
  std::map<std::string, std::string> lines;
  for (const auto& [name, version] : found) {
    std::string& l = lines[name];
    l += (l.empty() ? "" : ",") + std::to_string(version);
  }
  std::string text = "# an older release\n";
  for (const auto& [name, versions] : lines) {
    if (name == format) {
      if (!line_for_format.empty()) text += line_for_format + "\n";
    } else {
      text += name + "\t" + versions + "\n";
    }
  }
  return text;
}

TEST_F(UpgradeRealNode, RollbackCheckAgainstCompatTables) {
  NodeCopy n;
  auto found = formats_read(n);
  ASSERT_FALSE(found.empty());
  const std::string victim = "accounts";
  uint32_t victim_version = 0;
  for (const auto& [name, version] : found)
    if (name == victim) victim_version = version;
  ASSERT_NE(victim_version, 0u) << "the scan found no accounts.dat";
  std::string table = n.dir.file("compat.tsv");
  std::string accounts = n.meta + "/accounts.dat";  // the account store lives in meta_dir
  char padded[32];
  snprintf(padded, sizeof(padded), "%-22s", victim.c_str());
  const std::string v = " v" + std::to_string(victim_version) + " ";
  struct Case {
    const char* name;
    std::string table;
    int code;
    std::string line;  // a per-file line the output must hold ("" none)
    std::string verdict;
  };
  const Case cases[] = {
      {"every format read", table_for(found), 0, "", "ROLLBACK SAFE"},
      {"no row", table_for(found, victim), 1,
       "  REFUSED     " + std::string(padded) + v + accounts + " (the table has no row for this format)\n",
       "ROLLBACK NOT SAFE"},
      {"other version", table_for(found, victim, victim + "\t" + std::to_string(victim_version + 1)), 1,
       "  REFUSED     " + std::string(padded) + v + accounts + " (not a version that release reads)\n",
       "ROLLBACK NOT SAFE"},
      {"rebuilt", table_for(found, victim, victim + "\t" + std::to_string(victim_version + 1) + " rebuild"), 0,
       "  REBUILT     " + std::string(padded) + v + accounts +
           " (that release does not read this version: it rebuilds it at boot)\n",
       "ROLLBACK SAFE"},
  };
  auto before = n.sources();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    programtest::write_file(table, c.table);
    ToolRun r = n.run({"--compat-with", table});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (!c.line.empty()) {
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("ObriDB rollback check\n=====================\ndata_dir:    " + n.data +
                         "\ntable:       " + table + "\nscanned:     "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nresult:      " + c.verdict + "\n"), std::string::npos) << r.out;
    // Quiet keeps every per-file line and ends in the one-line verdict.
    ToolRun q = n.run({"--compat-with", table, "--quiet"});
    EXPECT_EQ(q.code, c.code);
    EXPECT_EQ(q.out, c.line + "compat: " + c.verdict + "\n");
  }
  // An unread file blocks the rollback whatever the table says.
  programtest::write_file(n.data + "/foo.bin", "x");
  programtest::write_file(table, table_for(found));
  ToolRun r = n.run({"--compat-with", table, "--quiet"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "  UNKNOWN     " + n.data +
                       "/foo.bin (no format matches; classify it in ledger_format_scan)\ncompat: ROLLBACK NOT SAFE\n");
  std::remove((n.data + "/foo.bin").c_str());
  EXPECT_TRUE(before == n.sources());
  EXPECT_TRUE(n.no_copy_left());
}

TEST(UpgradeCommandLine, UsageAndDirectoryErrors) {
  TempDir d("upgrade-cli");
  std::string empty = d.file("empty"), only_wal = d.file("only-wal"), file = d.file("plain");
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(only_wal.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((only_wal + "/wal").c_str(), 0700), 0);
  programtest::write_file(file, "x");
  programtest::write_file(d.file("bad.toml"), "no_such_key = 1\n");
  const std::string usage_head = "usage: obridb_upgrade --data-dir DIR [options]\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_head;  // standard error holds it
    bool usage;            // the usage text follows on standard error
  };
  const Case cases[] = {
      {{}, 2, "--data-dir is required\n", true},
      {{"--quiet"}, 2, "--data-dir is required\n", true},
      {{"--data-dir", ""}, 2, "--data-dir is required\n", true},
      {{"--data-dir"}, 2, "missing value for --data-dir\n", false},
      {{"--data-dir", empty, "--compat-with"}, 2, "missing value for --compat-with\n", false},
      {{"--data-dir", empty, "--bogus"}, 2, "unknown option: --bogus\n", true},
      {{"--config", d.file("bad.toml"), "--data-dir", empty},
       2,
       "failed to load config: " + d.file("bad.toml") + "\n",
       false},
      {{"--data-dir", d.file("missing")},
       2,
       "data directory does not exist or is not a directory: " + d.file("missing") + "\n",
       false},
      {{"--data-dir", file}, 2, "data directory does not exist or is not a directory: " + file + "\n", false},
      {{"--data-dir", empty}, 1, "data directory contains no recognizable ObriDB store: " + empty + "\n", false},
      {{"--data-dir", empty, "--compat-with", d.file("none.tsv")},
       1,
       "data directory contains no recognizable ObriDB store: " + empty + "\n",
       false},
      {{"--data-dir", only_wal, "--compat-with", d.file("none.tsv")},
       2,
       "compat table: open " + d.file("none.tsv") + ": No such file or directory\n",
       false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args)
      shown += " '" + a + "'";
    SCOPED_TRACE(shown);
    ToolRun r = run_upgrade(c.args, d.path);
    EXPECT_EQ(r.code, c.code);
    // The loader logs its own lines first.
    EXPECT_NE(r.err.find(c.err_head), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(usage_head) != std::string::npos, c.usage) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (const char* help : {"--help", "-h"}) {
    ToolRun r = run_upgrade({help, "--data-dir", empty}, d.path);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.substr(0, usage_head.size()), usage_head);
    EXPECT_NE(r.out.find("Exit: 0 = in-place upgrade safe, 1 = migration required / unreadable,\n      2 = usage "
                         "error.\nRun against a stopped node or a filesystem snapshot.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A directory holding nothing but a WAL directory counts as a store: the check runs (and a fresh store opens).
TEST(UpgradeCommandLine, AWalDirectoryAloneCountsAsAStore) {
  TempDir d("upgrade-cli");
  std::string dir = d.file("node");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/wal").c_str(), 0700), 0);
  TempDir tmp("upgrade-tmp");
  ToolRun r = run_upgrade({"--data-dir", dir, "--quiet"}, tmp.path);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "upgrade: IN-PLACE UPGRADE SAFE\n");
  EXPECT_TRUE(fs::is_empty(tmp.path));
  EXPECT_EQ(tree_bytes(dir).size(), 0u);
}

}  // namespace
