// Run tier shards on disk: a SHARDS record naming a shard whose directory or MANIFEST is missing refuses the open
// naming the shard (opened empty it would answer "absent"), bare shards left by an interrupted creation are taken
// over, and a kill at each sync of a fresh tier's creation, with unsynced bytes and names dropped, never leaves
// SHARDS naming a shard that is not on disk.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dedup/dedup_test_support.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_shardset.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"

using dedup_test::LogCapture;
using dedup_test::TempDir;

namespace {

std::string tier_dir(const TempDir& dir) { return dir.path + "/dedup_runs"; }

// Opens the run store; on refusal the handle's reason goes to why and null comes back.
DedupStoreHandle* open_run(const std::string& dir, uint32_t shards, std::string* why = nullptr) {
  DedupStoreHandle* h = dedup_store_run_create(shards);
  if (!h) return nullptr;
  int rc = h->ops->open(h, dir.c_str());
  if (why) *why = h->open_error;
  if (rc != 0) {
    dedup_store_close(h);
    return nullptr;
  }
  return h;
}

PartitionEntry entry_of(uint64_t seed, uint64_t seq) {
  std::mt19937_64 rng(seed);
  PartitionEntry e{};
  for (int w = 0; w < 4; w++) {
    uint64_t v = rng();
    memcpy(e.id + 8 * w, &v, 8);
  }
  e.seq = seq;
  e.phase = 1;
  e.state = PARTITION_SLOT_USED;
  return e;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
  closedir(d);
  return out;
}

// A populated tier with one shard's directory or MANIFEST taken away refuses, naming the shard; nothing of the
// tier is rewritten, and with the part restored it opens again and finds what it held.
TEST(DedupShardSkeleton, MissingShardDirectoryOrManifestRefusesNamingTheShard) {
  struct Case {
    const char* what;
    bool whole_directory;
  };
  for (const Case& c : {Case{"directory", true}, Case{"MANIFEST", false}}) {
    TempDir dir;
    DedupStoreHandle* h = open_run(dir.path, 4);
    ASSERT_NE(h, nullptr);
    std::vector<PartitionEntry> batch;
    for (uint64_t i = 0; i < 64; i++)
      batch.push_back(entry_of(i + 1, i + 1));
    ASSERT_EQ(h->ops->persist_batch(h, batch.data(), batch.size()), 0);
    dedup_store_close(h);
    std::string shard = tier_dir(dir) + "/s002";
    std::string moved = dir.path + "/aside";
    std::string gone = c.whole_directory ? shard : shard + "/MANIFEST";
    ASSERT_EQ(rename(gone.c_str(), moved.c_str()), 0);
    LogCapture logs;
    std::string why;
    EXPECT_EQ(open_run(dir.path, 4, &why), nullptr) << c.what;
    char want[2048];
    snprintf(want, sizeof want,
             "the run tier at %s records 4 shards but shard 2 has no %s (%s): its identities would answer absent and "
             "retries of acknowledged transfers would post twice. Restore %s from a backup of this node, or move %s "
             "aside (do not delete it) and let the tier rebuild from local segments",
             tier_dir(dir).c_str(), c.what, gone.c_str(), gone.c_str(), tier_dir(dir).c_str());
    EXPECT_EQ(why, want);
    EXPECT_EQ(logs.count("dedup_run_shard_missing"), 1u);
    EXPECT_FALSE(exists(gone)) << "a refusal recreates nothing";
    uint32_t got = 0;
    ASSERT_EQ(dedup_shardset_read_shards(tier_dir(dir).c_str(), &got), 0);
    EXPECT_EQ(got, 4u);
    ASSERT_EQ(rename(moved.c_str(), gone.c_str()), 0);
    h = open_run(dir.path, 4, &why);
    ASSERT_NE(h, nullptr) << why;
    EXPECT_EQ(why, "");
    for (const PartitionEntry& e : batch)
      EXPECT_EQ(dedup_store_lookup(h, e.id, nullptr), 1);
    dedup_store_close(h);
  }
}

// Without SHARDS, shards holding nothing but an empty MANIFEST are what a creation cut short leaves: the open
// takes them over. A shard that holds runs still refuses (its routing cannot be proven).
TEST(DedupShardSkeleton, BareShardsWithoutShardsRecordAreTakenOver) {
  {
    TempDir dir;
    DedupStoreHandle* h = open_run(dir.path, 4);
    ASSERT_NE(h, nullptr);
    dedup_store_close(h);
    EXPECT_EQ(listing(tier_dir(dir) + "/s001"), std::set<std::string>{"MANIFEST"});
    ASSERT_EQ(unlink((tier_dir(dir) + "/SHARDS").c_str()), 0);
    std::string why;
    h = open_run(dir.path, 4, &why);
    ASSERT_NE(h, nullptr) << why;
    dedup_store_close(h);
    uint32_t got = 0;
    ASSERT_EQ(dedup_shardset_read_shards(tier_dir(dir).c_str(), &got), 0);
    EXPECT_EQ(got, 4u);
  }
  {
    TempDir dir;
    DedupStoreHandle* h = open_run(dir.path, 4);
    ASSERT_NE(h, nullptr);
    PartitionEntry e = entry_of(9, 1);
    ASSERT_EQ(h->ops->persist_batch(h, &e, 1), 0);
    dedup_store_close(h);
    ASSERT_EQ(unlink((tier_dir(dir) + "/SHARDS").c_str()), 0);
    LogCapture logs;
    EXPECT_EQ(open_run(dir.path, 4), nullptr);
    EXPECT_EQ(logs.count("dedup_run_shard_unknown"), 1u);
  }
}

// ---- Kill at each sync of a fresh tier's creation ----

// The child's sync observer: after each completed sync it appends what that sync made durable to the log file
// (a directory: the names it held when the sync began; a file: its size), and it raises SIGKILL at the chosen
// sync and phase.
int g_log_fd = -1;
int g_kill_at = -1;
int g_kill_phase = 0;
int g_syncs = 0;
std::set<std::string> g_pending_names;

std::string fd_path(int fd) {
  char link[64], target[1024];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return std::string();
  target[n] = 0;
  return target;
}

int logging_observer(int fd, int, int phase) {
  struct stat st;
  bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  std::string path = fd_path(fd);
  if (phase == LEDGER_SYNC_PHASE_BEFORE) {
    g_syncs++;
    if (directory) g_pending_names = listing(path);
    if (g_syncs == g_kill_at && g_kill_phase == LEDGER_SYNC_PHASE_BEFORE) raise(SIGKILL);
    return 0;
  }
  std::string line = (directory ? "D\t" : "F\t") + path;
  if (directory) {
    for (const std::string& n : g_pending_names)
      line += "\t" + n;
  } else {
    line += "\t" + std::to_string(uint64_t(st.st_size));
  }
  line += "\n";
  (void)!write(g_log_fd, line.data(), line.size());
  if (g_syncs == g_kill_at && g_kill_phase == LEDGER_SYNC_PHASE_AFTER) raise(SIGKILL);
  return 0;
}

struct Durable {
  std::map<std::string, std::set<std::string>> names;  // per directory: its names as of its last sync
  std::map<std::string, uint64_t> sizes;               // per file: its size as of its last sync
};

Durable read_log(const std::string& log) {
  Durable d;
  FILE* f = fopen(log.c_str(), "r");
  if (!f) return d;
  char buf[8192];
  while (fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
      parts.push_back(line.substr(at, tab - at));
    parts.push_back(line.substr(at));
    if (parts.size() < 2) continue;
    if (parts[0] == "D") {
      d.names[parts[1]] = std::set<std::string>(parts.begin() + 2, parts.end());
    } else if (parts.size() == 3) {
      d.sizes[parts[1]] = std::stoull(parts[2]);
    }
  }
  fclose(f);
  return d;
}

// What a power cut at the kill would have left: names a directory sync never covered vanish, files keep only the
// bytes their last sync covered.
void cut_back(const std::string& dir, const Durable& d) {
  auto known = d.names.find(dir);
  for (const std::string& name : listing(dir)) {
    std::string p = dir + "/" + name;
    if (known == d.names.end() || known->second.count(name) == 0) {
      std::filesystem::remove_all(p);
      continue;
    }
    struct stat st;
    if (stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      cut_back(p, d);
      continue;
    }
    auto size = d.sizes.find(p);
    uint64_t keep = size == d.sizes.end() ? 0 : size->second;
    if (uint64_t(st.st_size) > keep) {
      ASSERT_EQ(truncate(p.c_str(), off_t(keep)), 0);
    }
  }
}

TEST(DedupShardSkeleton, KillAtEachSyncOfCreationNeverLeavesShardsNamingAMissingShard) {
  constexpr uint32_t SHARDS = 4;
  int completed_runs = 0, kills = 0, shards_seen = 0;
  for (int at = 1; at <= 64 && completed_runs == 0; at++) {
    for (int phase : {LEDGER_SYNC_PHASE_BEFORE, LEDGER_SYNC_PHASE_AFTER}) {
      TempDir dir;
      std::string log = dir.path + "/sync.log";
      std::string data = dir.path + "/data";
      ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        g_log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        g_kill_at = at;
        g_kill_phase = phase;
        dedup_shardset_set_open_threads(1);
        g_ledger_sync_observer = logging_observer;
        DedupStoreHandle* h = open_run(data, SHARDS);
        g_ledger_sync_observer = nullptr;
        _exit(h != nullptr ? 0 : 2);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      std::string where = "sync " + std::to_string(at) + (phase == 0 ? " before" : " after");
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << where;
        completed_runs++;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
        kills++;
      }
      // The data directory itself is the test's own and survives; below it only what a sync covered does.
      Durable d = read_log(log);
      if (d.names.count(data) == 0) d.names[data] = {};
      cut_back(data, d);
      std::string tier = data + "/dedup_runs";
      uint32_t recorded = 0;
      if (dedup_shardset_read_shards(tier.c_str(), &recorded) == 0) {
        shards_seen++;
        EXPECT_EQ(recorded, SHARDS) << where;
        for (uint32_t s = 0; s < recorded; s++) {
          char shard[32];
          snprintf(shard, sizeof shard, "/s%03u", s);
          EXPECT_TRUE(exists(tier + shard)) << where << shard;
          EXPECT_TRUE(exists(tier + shard + "/MANIFEST")) << where << shard;
        }
      }
      // Whatever the cut left opens again and serves.
      std::string why;
      DedupStoreHandle* h = open_run(data, SHARDS, &why);
      ASSERT_NE(h, nullptr) << where << ": " << why;
      PartitionEntry e = entry_of(uint64_t(at) * 2 + uint64_t(phase), 1);
      ASSERT_EQ(h->ops->persist_batch(h, &e, 1), 0) << where;
      EXPECT_EQ(dedup_store_lookup(h, e.id, nullptr), 1) << where;
      dedup_store_close(h);
    }
  }
  EXPECT_GT(completed_runs, 0) << "the table reached past the last sync of the creation";
  EXPECT_GE(kills, 2 * 5) << "every shard and SHARDS has a sync to be killed at";
  EXPECT_GT(shards_seen, 0);
}

}  // namespace
