// obridb_backup's backup, verify, inspect and restore run as the real binary over small trees: what a round trip
// keeps (through a file, a pipe, and with relocated class directories), what it refuses, and that a restore
// killed or failed at any file operation leaves every target wholly old or wholly new once the same command runs
// again, with no staging or set-aside tree left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cluster/ledger_data_dir_lock.h"
#include "programs/backup_test_support.h"
#include "programs/programs_test_support.h"
#include "support/test_temp_dir.h"
#include "wal/wal_durability_check.h"

namespace {

namespace fs = std::filesystem;
using backuptest::leftovers_beside;
using backuptest::run_tool;
using backuptest::ToolRun;
using test_support::TempDir;

// Every regular file below dir: relative path -> permission bits and bytes. Absent dir: empty.
using Tree = std::map<std::string, std::pair<unsigned, std::string>>;
Tree read_tree(const std::string& dir) {
  Tree tree;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    stat(e.path().c_str(), &st);
    tree[fs::relative(e.path(), dir).string()] = {unsigned(st.st_mode & 0777), programtest::slurp(e.path())};
  }
  return tree;
}

// One line per file (path, mode, size, content hash): what a failure prints instead of megabytes of content.
std::string listing(const Tree& tree) {
  std::string text;
  for (const auto& [rel, file] : tree) {
    text += rel + " " + std::to_string(file.first) + " " + std::to_string(file.second.size()) + " " +
            std::to_string(std::hash<std::string>{}(file.second)) + "\n";
  }
  return text;
}

void write_tree(const std::string& dir, const Tree& tree) {
  for (const auto& [rel, file] : tree) {
    std::string path = dir + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    programtest::write_file(path, file.second);
    chmod(path.c_str(), file.first);
  }
}

std::string filler(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++)
    s[i] = char(seed + i * 7 + (i >> 9));
  return s;
}

// A data directory's worth of files: state, nested, one private, plus what backup must leave out.
Tree sample_state(char seed) {
  return {{"state_snapshot.dat", {0644, filler(5000, seed)}},
          {"wal/lane-00/seg-000001", {0600, filler(1200000, seed + 1)}},
          {"meta/accounts", {0644, std::string(1, seed)}},
          {"empty-file", {0644, ""}}};
}

TEST(BackupRestore, ATreeRoundTripsThroughAFileAndAPipeAndItsSourceStaysByteIdentical) {
  TempDir d("backup-roundtrip");
  std::string src = d.file("node");
  Tree state = sample_state('a');
  write_tree(src, state);
  Tree left_out = {{".obridb-dir.lock", {0644, "pid=1\n"}},
                   {"x.lock", {0644, "l"}},
                   {"backup/status.json", {0644, "{}"}},
                   {"crash.unreadable", {0644, "?"}}};
  write_tree(src, left_out);
  Tree before = read_tree(src);

  ToolRun b = run_tool({"backup", "--data-dir", src, "--output", d.file("out/a.obrib")});
  ASSERT_EQ(0, b.code) << b.err;
  uint64_t bytes = 0;
  for (const auto& [rel, f] : state)
    bytes += f.second.size();
  EXPECT_EQ("backup: " + d.file("out/a.obrib") + "\ntype: cold_full\nfiles: 4\nbytes: " + std::to_string(bytes) + "\n",
            b.out);
  EXPECT_NE(std::string::npos, b.err.find("skipping diagnostic leftover (not state): " + src + "/crash.unreadable\n"));
  EXPECT_FALSE(fs::exists(d.file("out/a.obrib.lock")));
  EXPECT_EQ(listing(before), listing(read_tree(src)));

  ToolRun v = run_tool({"verify", "--input", d.file("out/a.obrib"), "--keep"});
  EXPECT_EQ(0, v.code) << v.err;
  EXPECT_EQ("verify: OK files=4 bytes=" + std::to_string(bytes) + "\n", v.out);

  ToolRun r = run_tool({"restore", "--input", d.file("out/a.obrib"), "--data-dir", d.file("restored/node")});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("restore: " + d.file("restored/node") + "\nfiles: 4\nbytes: " + std::to_string(bytes) + "\n", r.out);
  EXPECT_EQ(listing(state), listing(read_tree(d.file("restored/node"))));
  EXPECT_TRUE(leftovers_beside(d.file("restored/node")).empty());

  // The same through a pipe: nothing staged locally, the stream read once.
  std::string cmd = std::string(OBRIDB_BACKUP_PATH) + " backup --data-dir '" + src + "' --output - 2>/dev/null | " +
                    OBRIDB_BACKUP_PATH + " restore --input - --data-dir '" + d.file("piped") + "' >/dev/null";
  ASSERT_EQ(0, system(cmd.c_str()));
  EXPECT_EQ(listing(state), listing(read_tree(d.file("piped"))));
  EXPECT_EQ(listing(before), listing(read_tree(src)));
}

TEST(BackupRestore, RelocatedClassDirectoriesTravelWithTheConfigAndNeedItToRestore) {
  TempDir d("backup-relocated");
  std::string src = d.file("node"), wal = d.file("far/wal"), meta = d.file("far/meta");
  Tree data = {{"state_snapshot.dat", {0644, filler(3000, 's')}}};
  Tree wal_files = {{"lane-00/seg-000001", {0600, filler(70000, 'w')}}};
  Tree meta_files = {{"accounts", {0644, "m"}}};
  write_tree(src, data);
  write_tree(wal, wal_files);
  write_tree(meta, meta_files);
  fs::create_directories(src + "/wal");  // the unset default inside the data directory is covered by the walk
  programtest::write_file(d.file("backup.conf"), "data_dir = \"" + src + "\"\nwal_dir = \"" + wal +
                                                     "\"\nmeta_dir = \"" + meta + "\"\ndedup_dir = \"" +
                                                     d.file("nowhere") + "\"\n");
  Tree before_src = read_tree(src), before_wal = read_tree(wal), before_meta = read_tree(meta);

  ToolRun b = run_tool({"backup", "--data-dir", src, "--output", d.file("a.obrib"), "--config", d.file("backup.conf")});
  ASSERT_EQ(0, b.code) << b.err;
  EXPECT_NE(std::string::npos, b.err.find("backup: capturing data_dir + 2 relocated per-class directories\n"));
  ToolRun m = run_tool({"inspect", "--input", d.file("a.obrib")});
  ASSERT_EQ(0, m.code) << m.err;
  EXPECT_NE(std::string::npos,
            m.out.find("{\"path\":\"__obridb_ext__/wal/lane-00/seg-000001\",\"size\":70000,\"mode\":384,"));
  EXPECT_NE(std::string::npos, m.out.find("{\"path\":\"__obridb_ext__/meta/accounts\",\"size\":1,\"mode\":420,"));
  EXPECT_EQ(listing(before_src), listing(read_tree(src)));
  EXPECT_EQ(listing(before_wal), listing(read_tree(wal)));
  EXPECT_EQ(listing(before_meta), listing(read_tree(meta)));

  // Restored under another configuration: each class lands where that configuration puts it.
  std::string dst = d.file("dst/node"), wal2 = d.file("dst/wal2"), meta2 = d.file("dst/meta2");
  programtest::write_file(d.file("restore.conf"), "wal_dir = \"" + wal2 + "\"\nmeta_dir = \"" + meta2 + "\"\n");
  ToolRun r =
      run_tool({"restore", "--input", d.file("a.obrib"), "--data-dir", dst, "--config", d.file("restore.conf")});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(listing(before_src), listing(read_tree(dst)));
  EXPECT_EQ(listing(wal_files), listing(read_tree(wal2)));
  EXPECT_EQ(listing(meta_files), listing(read_tree(meta2)));
  for (const std::string& t : {dst, wal2, meta2})
    EXPECT_TRUE(leftovers_beside(t).empty()) << t;

  // Without the configuration the external entries have nowhere to go: refused, nothing left behind.
  std::string lost = d.file("lost/node");
  ToolRun n = run_tool({"restore", "--input", d.file("a.obrib"), "--data-dir", lost});
  EXPECT_EQ(1, n.code);
  EXPECT_NE(std::string::npos, n.err.find("restore: archive has external-directory entry '__obridb_ext__/")) << n.err;
  EXPECT_NE(std::string::npos, n.err.find("but --config does not map it (pass the daemon config used at backup time)"));
  EXPECT_FALSE(fs::exists(lost));
  EXPECT_TRUE(leftovers_beside(lost).empty());
}

// Archive bytes with one field changed.
std::string patched(const std::string& archive, size_t offset, char value) {
  std::string copy = archive;
  copy[offset] = value;
  return copy;
}

TEST(BackupRestore, RefusalsTouchNothing) {
  TempDir d("backup-refusals");
  std::string src = d.file("node");
  write_tree(src, {{"a", {0644, "first"}}, {"z", {0644, "last file"}}});
  ASSERT_EQ(0, run_tool({"backup", "--data-dir", src, "--output", d.file("a.obrib")}).code);
  std::string archive = programtest::slurp(d.file("a.obrib"));
  // The last entry's last data byte is the archive's last byte; total bytes is the header's u64 at 24.
  programtest::write_file(d.file("corrupt.obrib"), patched(archive, archive.size() - 1, '!'));
  programtest::write_file(d.file("total.obrib"), patched(archive, 31, char(archive[31] + 1)));
  Tree old_target = {{"keep", {0644, "old"}}};
  std::string target = d.file("target");
  write_tree(target, old_target);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;  // a substring of standard error
  } cases[] = {
      {"non-empty target without --force",
       {"restore", "--input", d.file("a.obrib"), "--data-dir", target},
       1,
       "restore target is not empty: " + target + " (use --force or restore to empty directories)\n"},
      {"corrupt last file: verify", {"verify", "--input", d.file("corrupt.obrib")}, 1, "checksum mismatch: "},
      {"corrupt last file: restore --force",
       {"restore", "--input", d.file("corrupt.obrib"), "--data-dir", target, "--force"},
       1,
       "checksum mismatch during restore: "},
      {"wrong total: inspect", {"inspect", "--input", d.file("total.obrib")}, 1, ""},
      {"wrong total: restore --force",
       {"restore", "--input", d.file("total.obrib"), "--data-dir", target, "--force"},
       1,
       ""},
      {"verify-restore from a stream", {"verify-restore", "--input", "-"}, 2, "Usage:"},
      {"output exists",
       {"backup", "--data-dir", src, "--output", d.file("a.obrib")},
       1,
       "backup output exists: " + d.file("a.obrib") + " (use --force)\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ToolRun r = run_tool(k.args, {}, d.file("a.obrib"));
    EXPECT_EQ(k.code, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(k.err)) << r.err;
    if (k.args[0] == "inspect") {
      EXPECT_EQ("", r.out);
    }
    EXPECT_EQ(listing(old_target), listing(read_tree(target)));
    EXPECT_TRUE(leftovers_beside(target).empty());
  }
  EXPECT_EQ(archive, programtest::slurp(d.file("a.obrib")));

  // The scan refuses links and special files, and a data directory that is itself a link.
  struct ScanCase {
    const char* name;
    std::string data_dir;
    std::string err;
  } scan_cases[] = {
      {"link inside", d.file("with-link"), "refusing symlink in data directory: " + d.file("with-link") + "/l\n"},
      {"fifo inside", d.file("with-fifo"), "refusing special file in data directory: " + d.file("with-fifo") + "/f\n"},
      {"the directory is a link", d.file("dir-link"), "refusing symlink in data directory: " + d.file("dir-link")},
  };
  write_tree(d.file("with-link"), {{"a", {0644, "x"}}});
  ASSERT_EQ(0, symlink("a", d.file("with-link/l").c_str()));
  write_tree(d.file("with-fifo"), {{"a", {0644, "x"}}});
  ASSERT_EQ(0, mkfifo(d.file("with-fifo/f").c_str(), 0644));
  ASSERT_EQ(0, symlink(src.c_str(), d.file("dir-link").c_str()));
  for (const ScanCase& k : scan_cases) {
    SCOPED_TRACE(k.name);
    std::string out = d.file(std::string(k.name) + ".obrib");
    ToolRun r = run_tool({"backup", "--data-dir", k.data_dir, "--output", out});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find(k.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("backup scan failed: ")) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".lock"));
  }
}

TEST(BackupRestore, ATargetALiveNodeHoldsIsRefusedEvenWithForce) {
  TempDir d("backup-live");
  std::string src = d.file("node");
  write_tree(src, {{"a", {0644, "new"}}});
  ASSERT_EQ(0, run_tool({"backup", "--data-dir", src, "--output", d.file("a.obrib")}).code);
  std::string target = d.file("target");
  write_tree(target, {{"old", {0644, "old"}}});
  // A child holds the lock, as a running node would (the lock is per open file description).
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t holder = fork();
  if (holder == 0) {
    int fd = -1;
    char text[64];
    if (ledger_data_dir_lock_acquire(target.c_str(), &fd, text, sizeof(text)) != DATA_DIR_LOCK_ACQUIRED) _exit(1);
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  Tree before = read_tree(target);
  ToolRun r = run_tool({"restore", "--input", d.file("a.obrib"), "--data-dir", target, "--force"});
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos,
            r.err.find("restore: " + target + " is OPEN by a running daemon (pid=" + std::to_string(holder) + ")"))
      << r.err;
  EXPECT_EQ(listing(before), listing(read_tree(target)));
  close(ready[0]);
  close(ready[1]);
}

struct FaultMode {
  const char* env;
  bool kills;
};
constexpr FaultMode FAULT_MODES[] = {{"OBRIDB_FAULT_BACKUP_KILL_AT_OP", true},
                                     {"OBRIDB_FAULT_BACKUP_FAIL_AT_OP", false}};

// Two targets (the data directory and a relocated wal), restored with --force over an earlier restore, killed or
// failed at each file operation in turn (a kill also loses what was not synced). Right after the fault either the
// journal stands (and the engine would refuse the directory) or each target is wholly old or wholly new; after the same
// command runs again both are new and nothing is left beside them.
TEST(BackupRestore, ARestoreInterruptedAtEveryFileOperationIsAllOrNone) {
  TempDir d("backup-interrupt");
  std::string src = d.file("src"), src_wal = d.file("src-wal");
  Tree old_data = {{"state_snapshot.dat", {0644, "old snapshot"}}, {"only-old", {0644, "o"}}};
  Tree old_wal = {{"lane-00/seg", {0644, "old wal"}}};
  Tree new_data = {{"state_snapshot.dat", {0644, filler(3000, 'n')}}, {"sub/only-new", {0600, "n"}}};
  Tree new_wal = {{"lane-00/seg", {0644, filler(2000, 'w')}}, {"lane-01/seg", {0644, "w1"}}};
  write_tree(src, new_data);
  write_tree(src_wal, new_wal);
  programtest::write_file(d.file("src.conf"), "wal_dir = \"" + src_wal + "\"\n");
  ASSERT_EQ(
      0, run_tool({"backup", "--data-dir", src, "--output", d.file("new.obrib"), "--config", d.file("src.conf")}).code);
  std::string archive = programtest::slurp(d.file("new.obrib"));

  std::string target = d.file("t/node"), target_wal = d.file("t/wal");
  programtest::write_file(d.file("t.conf"), "wal_dir = \"" + target_wal + "\"\n");
  std::vector<std::string> args = {"restore", "--input",  d.file("new.obrib"), "--data-dir",
                                   target,    "--config", d.file("t.conf"),    "--force"};
  auto reset = [&] {
    fs::remove_all(d.file("t"));
    write_tree(target, old_data);
    write_tree(target_wal, old_wal);
  };
  auto wholly = [&](const Tree& data, const Tree& wal) {
    Tree got_data = read_tree(target), got_wal = read_tree(target_wal);
    return (got_data == data || got_data == new_data) && (got_wal == wal || got_wal == new_wal);
  };
  for (const FaultMode& mode : FAULT_MODES) {
    bool finished = false;
    for (int n = 1; n <= 400 && !finished; n++) {
      std::string env = std::string(mode.env) + "=" + std::to_string(n);
      SCOPED_TRACE(env);
      reset();
      // What the run did not sync is lost with the power: the targets' files cut back to their synced lengths.
      waltest::PowerLoss power(d.file("t"));
      ToolRun faulted = run_tool(args, {env, "OBRIDB_TEST_POWER_LOSS_LEDGER=" + power.ledger_path});
      finished = faulted.code == 0;
      if (mode.kills && !finished) power.apply();
      bool journal = fs::exists(d.file("t/.node.restore-journal"));
      if (finished) {
        EXPECT_FALSE(journal);
      } else {
        EXPECT_EQ(mode.kills ? 128 + SIGKILL : 1, faulted.code) << faulted.err;
      }
      if (!journal) {
        EXPECT_TRUE(wholly(old_data, old_wal));
        // Without a journal a mix is impossible: both old or both new.
        EXPECT_EQ(read_tree(target) == new_data, read_tree(target_wal) == new_wal);
      }
      ToolRun again = run_tool(args);
      ASSERT_EQ(0, again.code) << again.err;
      EXPECT_EQ(listing(new_data), listing(read_tree(target)));
      EXPECT_EQ(listing(new_wal), listing(read_tree(target_wal)));
      EXPECT_TRUE(leftovers_beside(target).empty());
      EXPECT_TRUE(leftovers_beside(target_wal).empty());
      if (HasFailure()) return;
    }
    EXPECT_TRUE(finished) << "the restore never ran to its end";
  }
  EXPECT_EQ(archive, programtest::slurp(d.file("new.obrib")));
}

// A backup killed (its unsynced bytes lost with the power) or failed at each file operation: the source stays as it
// was, the output is the previous archive or a complete new one, and the next run of the same command (a stale lock
// of the dead run removed) writes a complete archive.
TEST(BackupRestore, ABackupInterruptedAtEveryFileOperationKeepsThePreviousArchive) {
  TempDir d("backup-interrupt-out");
  std::string src = d.file("src");
  write_tree(src, {{"a", {0644, filler(300000, 'a')}}, {"b/c", {0600, "c"}}});
  Tree before = read_tree(src);
  std::string out = d.file("out/a.obrib");
  programtest::write_file(d.file("previous"), "previous archive");
  std::vector<std::string> args = {"backup",        "--data-dir",         src, "--output", out, "--force",
                                   "--status-file", d.file("status.json")};
  for (const FaultMode& mode : FAULT_MODES) {
    bool finished = false;
    for (int n = 1; n <= 200 && !finished; n++) {
      std::string env = std::string(mode.env) + "=" + std::to_string(n);
      SCOPED_TRACE(env);
      fs::remove_all(d.file("out"));
      fs::create_directories(d.file("out"));
      fs::copy_file(d.file("previous"), out);
      // What a killed run did not sync is lost with the power.
      waltest::PowerLoss power(d.file("out"));
      ToolRun faulted = run_tool(args, {env, "OBRIDB_TEST_POWER_LOSS_LEDGER=" + power.ledger_path});
      finished = faulted.code == 0;
      if (mode.kills && !finished) power.apply();
      // Stopped before its rename the run leaves the previous archive; after it, a complete new one.
      if (!finished && programtest::slurp(out) != "previous archive") {
        EXPECT_EQ(0, run_tool({"verify", "--input", out}).code);
      }
      EXPECT_EQ(listing(before), listing(read_tree(src)));
      ToolRun again = run_tool(args);
      ASSERT_EQ(0, again.code) << again.err;
      EXPECT_EQ(0, run_tool({"verify", "--input", out}).code);
      // Only a lock's first name may stay behind, from a run stopped just before or after it became the lock.
      for (const auto& e : fs::directory_iterator(d.file("out"))) {
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "a.obrib" || name.rfind("a.obrib.lock.", 0) == 0) << name;
      }
      if (HasFailure()) return;
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace

namespace {

// What the status file holds after a run: each way a backup ends leaves its own record; the status location never
// changes the outcome; a lock held by a live backup refuses a second one.
TEST(BackupRestore, EachEndOfABackupLeavesItsStatusRecord) {
  TempDir d("backup-status");
  std::string src = d.file("node"), empty = d.file("empty");
  write_tree(src, {{"state_snapshot.dat", {0644, "s"}}});
  fs::create_directories(empty);
  write_tree(d.file("no-snapshot"), {{"a", {0644, "a"}}});
  write_tree(d.file("linked"), {{"a", {0644, "a"}}});
  ASSERT_EQ(0, symlink("a", d.file("linked/l").c_str()));
  programtest::write_file(d.file("partial.json"),
                          "{\"snapshot_seq\":1,\"wal_cutoff_segment\":2,\"wal_cutoff_offset\":3}");
  // A live process (this one) holds the lock of busy.obrib.
  programtest::write_file(d.file("busy.obrib.lock"), "pid=" + std::to_string(getpid()) + " created_unix_ms=1\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string record;  // "state/phase/message/files", "" for none expected
  } cases[] = {
      {"complete",
       {"backup", "--data-dir", src, "--output", d.file("a.obrib"), "--io-limit-mbps", "abc"},
       0,
       "complete/done/backup complete/1"},
      {"empty data directory",
       {"backup", "--data-dir", empty, "--output", d.file("e.obrib"), "--verify"},
       0,
       "complete/done/backup complete/0"},
      {"online-full without a snapshot",
       {"online-full", "--data-dir", d.file("no-snapshot"), "--output", d.file("o.obrib")},
       1,
       "failed/preflight/missing state_snapshot.dat/0"},
      {"strict without retention_guard",
       {"online-full", "--data-dir", src, "--output", d.file("s.obrib"), "--strict", "--checkpoint",
        d.file("partial.json")},
       1,
       "failed/preflight/invalid checkpoint metadata/0"},
      {"scan refused",
       {"backup", "--data-dir", d.file("linked"), "--output", d.file("l.obrib")},
       1,
       "failed/scan/backup scan failed/0"},
      {"lock held",
       {"backup", "--data-dir", src, "--output", d.file("busy.obrib")},
       1,
       "running/preflight/backup requested/0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string status_path = d.file(std::string("status/") + k.name + "/s.json");
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"--status-file", status_path});
    ToolRun r = run_tool(args);
    EXPECT_EQ(k.code, r.code) << r.err;
    std::string doc = programtest::slurp(status_path);
    auto member = [&](const std::string& key) {
      size_t at = doc.find("\"" + key + "\": ");
      if (at == std::string::npos) return std::string("?");
      size_t from = at + key.size() + 4, to = doc.find_first_of(",\n", from);
      std::string v = doc.substr(from, to - from);
      return v.size() >= 2 && v[0] == '"' ? v.substr(1, v.size() - 2) : v;
    };
    EXPECT_EQ(k.record, member("state") + "/" + member("phase") + "/" + member("message") + "/" + member("files"))
        << doc;
  }
  EXPECT_EQ("pid=" + std::to_string(getpid()) + " created_unix_ms=1\n", programtest::slurp(d.file("busy.obrib.lock")));
  EXPECT_FALSE(fs::exists(d.file("busy.obrib")));
  // A status location that cannot be written does not fail the backup.
  programtest::write_file(d.file("a-file"), "x");
  ToolRun r = run_tool(
      {"backup", "--data-dir", src, "--output", d.file("b.obrib"), "--status-file", d.file("a-file/status.json")});
  EXPECT_EQ(0, r.code) << r.err;
}

// A file that changes between the scan and its copy fails the backup, naming it. The copy is paced at 1 MiB/s, so
// once the status record shows the first file written the second one's 4 MiB copy runs for about four seconds; both
// files grow by a byte then (the first, already copied, is not read again). No archive is left.
TEST(BackupRestore, AFileChangedDuringTheBackupFailsIt) {
  TempDir d("backup-changed");
  std::string src = d.file("src"), status_path = d.file("status.json"), err_path = d.file("err");
  std::string out = d.file("x.obrib");
  write_tree(src, {{"a", {0644, filler(4u << 20, 'a')}}, {"b", {0644, filler(4u << 20, 'b')}}});
  pid_t pid = backuptest::spawn_tool(
      {"backup", "--data-dir", src, "--output", out, "--io-limit-mbps", "1", "--status-file", status_path}, err_path);
  bool first_written = false;
  for (int i = 0; i < 3000 && !first_written; i++) {  // 30 s at most
    first_written = programtest::slurp(status_path).find("\"files\": 1,") != std::string::npos;
    if (!first_written) usleep(10000);
  }
  EXPECT_TRUE(first_written) << programtest::slurp(status_path);
  for (const char* name : {"a", "b"})
    programtest::write_file(src + "/" + name, filler(4u << 20, name[0]) + "+");
  int code = backuptest::wait_tool(pid);
  EXPECT_EQ(1, code);
  std::string err = programtest::slurp(err_path);
  EXPECT_TRUE(err.find("source file changed during backup: " + src + "/a") != std::string::npos ||
              err.find("source file changed during backup: " + src + "/b") != std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_NE(programtest::slurp(status_path).find("\"state\": \"failed\""), std::string::npos);
}

// One run's status records come in the order of the run: requested, a record after each file written (the copy
// paced at 1 MiB/s keeps each of the first two a second in place, so polling sees them; the last one's record is
// replaced once the archive is synced and renamed, a few milliseconds later, which a poller on a busy machine may
// miss), written, complete. The status file is replaced whole each time, so every read is one record.
TEST(BackupRestore, OneBackupsStatusRecordsComeInTheOrderOfTheRun) {
  TempDir d("backup-status-order");
  std::string src = d.file("src"), status_path = d.file("status.json");
  write_tree(src, {{"a", {0644, filler(1u << 20, 'a')}},
                   {"b", {0644, filler(1u << 20, 'b')}},
                   {"c", {0644, filler(1u << 20, 'c')}}});
  pid_t pid = backuptest::spawn_tool({"backup", "--data-dir", src, "--output", d.file("x.obrib"), "--io-limit-mbps",
                                      "1", "--status-file", status_path},
                                     d.file("err"));
  auto record = [](const std::string& doc) {
    auto member = [&](const std::string& key) {
      size_t at = doc.find("\"" + key + "\": ");
      if (at == std::string::npos) return std::string();
      size_t from = at + key.size() + 4, to = doc.find_first_of(",\n", from);
      std::string v = doc.substr(from, to - from);
      return v.size() >= 2 && v[0] == '"' ? v.substr(1, v.size() - 2) : v;
    };
    return member("state") + "/" + member("phase") + "/" + member("message") + "/" + member("files");
  };
  std::vector<std::string> seen;
  for (int i = 0; i < 6000; i++) {  // 30 s at most
    std::string doc = programtest::slurp(status_path);
    if (!doc.empty() && doc.back() == '\n' && (seen.empty() || seen.back() != record(doc))) seen.push_back(record(doc));
    if (!seen.empty() && seen.back().rfind("complete/", 0) == 0) break;
    usleep(5000);
  }
  EXPECT_EQ(0, backuptest::wait_tool(pid)) << programtest::slurp(d.file("err"));
  const std::vector<std::string> order = {"running/preflight/backup requested/0", "running/write/writing archive/1",
                                          "running/write/writing archive/2",      "running/write/writing archive/3",
                                          "running/verify/archive written/3",     "complete/done/backup complete/3"};
  size_t at = 0;
  for (const std::string& r : seen) {
    while (at < order.size() && order[at] != r)
      at++;
    EXPECT_LT(at, order.size()) << r << " out of order";
  }
  for (const char* must : {"running/write/writing archive/1", "running/write/writing archive/2",
                           "complete/done/backup complete/3"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), must), seen.end()) << must;
}
}  // namespace
