// The commit record cluster_commit.meta: its 160 bytes field by field, what the reader refuses or cannot read, the
// writer thread's ordering, batch window and fall-back to a direct write, the fault a write that cannot be made
// latches, the move out of the data directory, a first clustered boot through the engine open, and a child killed
// at every sync of the record's writes whose record, after a power loss, holds the old or the new position only.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "foundation/ledger_status.h"
#include "support/apply_test_support.h"  // opens an engine (opentest) from the support floor
#include "support/test_temp_dir.h"
#include "wal/wal_test_support.h"

namespace {

using clustertest::Bytes;
using clustertest::LogCapture;
using test_support::TempDir;

struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};
using StatePtr = std::unique_ptr<ClusterState, StateFree>;

// Clears the fault switch whatever the test did.
struct FaultScope {
  explicit FaultScope(const ClusterCommitMetaFaults& faults) { cluster_commit_meta_fault_injection_set(&faults); }
  ~FaultScope() { cluster_commit_meta_fault_injection_reset(); }
};

// A node with one configured peer (or none) over dir; the peer is never dialled here.
std::unique_ptr<NodeConfig> node_config(const std::string& dir, bool peer = true) {
  std::unique_ptr<NodeConfig> c(new NodeConfig());
  ledger_config_defaults(c.get());
  c->node_id = 1;
  snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.c_str());
  if (peer) {
    snprintf(c->peer_addr[2], sizeof(c->peer_addr[2]), "%s", "127.0.0.1:7702");
    c->peer_count = 1;
  }
  return c;
}

StatePtr init_state(const NodeConfig* c, int* rc) {
  StatePtr s(cluster_state_alloc());
  *rc = cluster_init(s.get(), c);
  return s;
}

// A state that only knows where its record is (no init, no thread): the reader's and the direct writer's view.
StatePtr state_at(const std::string& path) {
  StatePtr s(cluster_state_alloc());
  snprintf(s->commit_meta_path, sizeof(s->commit_meta_path), "%s", path.c_str());
  return s;
}

Bytes read_bytes(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  fclose(f);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A record of any first word: the current layout with a valid CRC, for the earlier magics as for the current one.
Bytes record_bytes(uint64_t magic, uint64_t seq, uint64_t term) {
  Bytes b(CLUSTER_COMMIT_META_SIZE, 0);
  put_u64le(b.data(), magic);
  put_u64le(b.data() + 8, seq);
  put_u64le(b.data() + 16, term);
  put_u32le(b.data() + 156, wal_crc32(b.data(), b.size()));
  return b;
}

struct Loaded {
  int rc = 99;
  uint64_t seq = 99, term = 99;
  uint64_t lanes[CLUSTER_LANES];
  uint8_t present = 99;
};

Loaded load(ClusterState* c) {
  Loaded l;
  memset(l.lanes, 0xAB, sizeof(l.lanes));
  l.rc = cluster_load_commit_state_ex(c, &l.seq, &l.term, l.lanes, &l.present);
  return l;
}

Loaded load_at(const std::string& path) { return load(state_at(path).get()); }

// Failed thread writes so far (the generation is kept under the record's mutex).
uint64_t error_generation(ClusterState* c) {
  pthread_mutex_lock(&c->commit_meta_mutex);
  uint64_t gen = c->commit_meta_error_gen;
  pthread_mutex_unlock(&c->commit_meta_mutex);
  return gen;
}

// The record's 160 bytes at the offsets the format gives, with and without the lane array, and the reader's view of
// both.
TEST(CommitMetaRecord, TheLayoutIsFieldByFieldWithACrcOverAllBytes) {
  TempDir dir("cmeta");
  const std::string path = dir.file("cluster_commit.meta");
  uint64_t lanes[CLUSTER_LANES];
  for (uint32_t i = 0; i < CLUSTER_LANES; i++)
    lanes[i] = 1000 + 7 * i;
  struct Case {
    const char* name;
    const uint64_t* lanes;
  };
  const Case cases[] = {{"with the lane array", lanes}, {"without it", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // An older, longer content is overwritten in place from offset 0.
    ASSERT_EQ(cluster_write_commit_state_fd(fd, 41, 3, lanes), 0);
    ASSERT_EQ(cluster_write_commit_state_fd(fd, 0x0102030405060708ULL, 0x1112131415161718ULL, c.lanes), 0);
    close(fd);
    Bytes b = read_bytes(path);
    ASSERT_EQ(b.size(), 160u);
    EXPECT_EQ(get_u64le(b.data() + 0), 0x4C434D4554413033ULL);
    EXPECT_EQ(b[0], 0x33) << "little-endian";
    EXPECT_EQ(get_u64le(b.data() + 8), 0x0102030405060708ULL);
    EXPECT_EQ(b[8], 0x08);
    EXPECT_EQ(get_u64le(b.data() + 16), 0x1112131415161718ULL);
    for (uint32_t i = 0; i < CLUSTER_LANES; i++)
      EXPECT_EQ(get_u64le(b.data() + 24 + 8 * i), c.lanes != nullptr ? lanes[i] : 0u) << "lane " << i;
    EXPECT_EQ(get_u32le(b.data() + 152), c.lanes != nullptr ? 1u : 0u);
    Bytes zeroed = b;
    put_u32le(zeroed.data() + 156, 0);
    EXPECT_EQ(get_u32le(b.data() + 156), wal_crc32(zeroed.data(), zeroed.size()));
    Loaded l = load_at(path);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.seq, 0x0102030405060708ULL);
    EXPECT_EQ(l.term, 0x1112131415161718ULL);
    EXPECT_EQ(l.present, c.lanes != nullptr ? 1 : 0);
    for (uint32_t i = 0; i < CLUSTER_LANES; i++)
      EXPECT_EQ(l.lanes[i], c.lanes != nullptr ? lanes[i] : 0u) << "lane " << i;
    uint64_t seq = 9, term = 9;
    EXPECT_EQ(cluster_load_commit_state(state_at(path).get(), &seq, &term), 0);
    EXPECT_EQ(seq, 0x0102030405060708ULL);
    EXPECT_EQ(term, 0x1112131415161718ULL);
  }
  // write_at makes a record without lane array, creating the file (mode 0644).
  const std::string fresh = dir.file("fresh.meta");
  ASSERT_EQ(cluster_commit_meta_write_at(fresh.c_str(), 5, 2), 0);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read_bytes(fresh), record_bytes(CLUSTER_COMMIT_META_MAGIC, 5, 2));
  errno = 0;
  EXPECT_EQ(cluster_commit_meta_write_at("", 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(cluster_commit_meta_write_at((dir.path + "/no/such/dir/x").c_str(), 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Both earlier formats: the probe names the magic, the reader refuses with -2 and the FATAL line (never as
// unreadable). Anything else is no earlier format.
TEST(CommitMetaRecord, EarlierFormatsAreRefusedByTheProbeAndTheReader) {
  TempDir dir("cmeta");
  const std::string path = dir.file("cluster_commit.meta");
  for (uint64_t magic : {0x4C434D4554413031ULL, 0x4C434D4554413032ULL}) {
    SCOPED_TRACE(magic);
    write_bytes(path, record_bytes(magic, 12, 4));
    uint64_t found = 0;
    EXPECT_EQ(cluster_commit_meta_probe_unsupported(path.c_str(), &found), 1);
    EXPECT_EQ(found, magic);
    LogCapture logs;
    Loaded l = load_at(path);
    EXPECT_EQ(l.rc, -2);
    EXPECT_EQ(l.seq, 0u);
    EXPECT_EQ(l.present, 0);
    auto lines = logs.of("commit_meta_format_refused");
    ASSERT_EQ(lines.size(), 1u);
    char want[512];
    snprintf(want, sizeof(want),
             "[cluster] FATAL: %s has magic 0x%016llx; this build reads commit records with magic 0x4c434d4554413033 "
             "(v3) only. Recreate the store, or wipe this node and re-seed it from a peer\n",
             path.c_str(), (unsigned long long)magic);
    EXPECT_EQ(lines[0].message, want);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_FATAL);
    uint64_t seq = 9, term = 9;
    EXPECT_EQ(cluster_load_commit_state(state_at(path).get(), &seq, &term), -2);
  }
  struct Case {
    const char* name;
    Bytes bytes;  // empty with absent: no file
    bool absent;
  };
  Bytes short_v2 = record_bytes(CLUSTER_COMMIT_META_MAGIC_V2, 1, 1);
  short_v2.resize(23);
  const Case not_earlier[] = {
      {"a current record", record_bytes(CLUSTER_COMMIT_META_MAGIC, 1, 1), false},
      {"no file", {}, true},
      {"an earlier magic in a file shorter than 24 bytes", short_v2, false},
      {"another first word", record_bytes(0x4C434D4554413034ULL, 1, 1), false},
  };
  for (const Case& c : not_earlier) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    if (!c.absent) write_bytes(path, c.bytes);
    uint64_t found = 77;
    EXPECT_EQ(cluster_commit_meta_probe_unsupported(path.c_str(), &found), 0);
    EXPECT_EQ(found, 77u);
  }
}

// Every damage the reader must not trust answers -1 with zeroed outputs and no FATAL line.
TEST(CommitMetaRecord, ShortDamagedOrForeignFilesAreUnreadable) {
  TempDir dir("cmeta");
  const std::string path = dir.file("cluster_commit.meta");
  const Bytes good = record_bytes(CLUSTER_COMMIT_META_MAGIC, 30, 2);
  std::vector<std::pair<std::string, Bytes>> cases;
  cases.emplace_back("159 bytes", Bytes(good.begin(), good.end() - 1));
  cases.emplace_back("23 bytes", Bytes(good.begin(), good.begin() + 23));
  cases.emplace_back("empty", Bytes{});
  cases.emplace_back("another magic", record_bytes(0x4C434D4554413039ULL, 30, 2));
  Bytes bad_flag = good;
  put_u32le(bad_flag.data() + 152, 2);
  put_u32le(bad_flag.data() + 156, 0);
  put_u32le(bad_flag.data() + 156, wal_crc32(bad_flag.data(), bad_flag.size()));
  cases.emplace_back("a lane flag of 2 under a valid CRC", bad_flag);
  for (size_t at = 0; at < good.size(); at++) {
    Bytes flipped = good;
    flipped[at] ^= 0x80;
    cases.emplace_back("byte " + std::to_string(at) + " flipped", flipped);
  }
  LogCapture logs;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_bytes(path, bytes);
    Loaded l = load_at(path);
    EXPECT_EQ(l.rc, -1);
    EXPECT_EQ(l.seq, 0u);
    EXPECT_EQ(l.term, 0u);
    EXPECT_EQ(l.present, 0);
    EXPECT_EQ(l.lanes[0], 0u);
  }
  EXPECT_TRUE(logs.of("commit_meta_format_refused").empty());
  unlink(path.c_str());
  EXPECT_EQ(load_at(path).rc, -1) << "absent";
  EXPECT_EQ(load_at("").rc, -1) << "no path";
  EXPECT_EQ(load(nullptr).rc, -1);
}

// Positions order by seq, then term: a persist moves the record forward only, and the reader sees what it wrote.
TEST(CommitMetaWriter, ARecordMovesForwardOnlyBySeqThenTerm) {
  TempDir dir("cmeta");
  int rc = -1;
  StatePtr s = init_state(node_config(dir.path).get(), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(s->commit_meta_path), dir.path + "/wal/cluster_commit.meta");
  struct Step {
    uint64_t seq, term;
    uint64_t want_seq, want_term;  // the record after the persist
  };
  const Step steps[] = {
      {5, 1, 5, 1},  // the first write creates the file
      {5, 2, 5, 2},  // the same seq in a higher term is newer
      {5, 1, 5, 2},  // a lower term at the same seq is ignored
      {4, 9, 5, 2},  // a lower seq is ignored whatever its term
      {8, 0, 8, 0},  // a higher seq wins whatever its term
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.seq) + "/" + std::to_string(step.term));
    ASSERT_EQ(cluster_persist_commit_state(s.get(), step.seq, step.term), 0);
    Loaded l = load(s.get());
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.seq, step.want_seq);
    EXPECT_EQ(l.term, step.want_term);
  }
  EXPECT_EQ(s->commit_meta_writes_total.load(), 3u) << "ignored positions write nothing";
  ClusterMetrics m{};
  cluster_metrics_fill_commit_meta(s.get(), &m);
  EXPECT_EQ(m.commit_meta_writes_total, 3u);
  EXPECT_EQ(m.commit_meta_lag, 0u);
  EXPECT_EQ(cluster_commit_meta_fault_active(s.get()), 0);
}

// The batch rule: write at once without a window; within one, until it passed, or until enough advances came
// while that limit is above 1, whichever is first.
TEST(CommitMetaWriter, TheBatchRuleEndsAWindowByTimeOrByCount) {
  struct Case {
    uint64_t elapsed_us;
    uint32_t window_us;
    uint64_t wake_seq, newest_seq;
    uint32_t max_batches;
    int done;
  };
  const Case cases[] = {
      {0, 0, 10, 10, 1024, 1},        // no window: at once
      {1999, 2000, 10, 19, 1024, 0},  // inside the window, few advances
      {2000, 2000, 10, 10, 1024, 1},  // the window passed
      {5, 2000, 10, 13, 4, 1},        // wake..newest holds 4 advances: the limit of 4 is reached
      {5, 2000, 10, 12, 4, 0},        // 3 of 4
      {5, 2000, 10, 500, 1, 0},       // a limit of 1 never ends a window early
      {5, 2000, 10, 500, 0, 0},       // nor does 0 (taken as 1)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.elapsed_us) + " us, window " + std::to_string(c.window_us) + ", seqs " +
                 std::to_string(c.wake_seq) + ".." + std::to_string(c.newest_seq) + ", limit " +
                 std::to_string(c.max_batches));
    EXPECT_EQ(cluster_commit_meta_window_done(c.elapsed_us, c.window_us, c.wake_seq, c.newest_seq, c.max_batches),
              c.done);
  }
}

// With a 2000 us window, ten advances handed over within 1 ms of each other become one write covering the last;
// without a window each waited persist is its own write. A run whose hand-offs took longer than 1 ms (a loaded
// machine) proves nothing and is repeated, a bounded number of times.
TEST(CommitMetaWriter, ABatchWindowCoalescesAdvancesIntoOneWrite) {
  struct Case {
    const char* name;
    uint32_t window_us;
    bool wait_each;  // persist (and wait) each advance rather than only hand it over
    uint64_t want_writes;
  };
  const Case cases[] = {{"2000 us window", 2000, false, 1}, {"no window", 0, true, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool measured = false;
    for (int attempt = 0; attempt < 20 && !measured; attempt++) {
      TempDir dir("cmeta");
      auto cfg = node_config(dir.path);
      cfg->commit_meta_batch_window_us = c.window_us;
      int rc = -1;
      StatePtr s = init_state(cfg.get(), &rc);
      ASSERT_EQ(rc, 0);
      uint64_t start_ns = ledger_mono_ns();
      for (uint64_t seq = 1; seq <= 10; seq++) {
        if (c.wait_each) {
          ASSERT_EQ(cluster_persist_commit_state(s.get(), seq, 1), 0);
        } else {
          ASSERT_EQ(cluster_commit_meta_request(s.get(), seq, 1), 0);
        }
      }
      bool within_ms = ledger_mono_ns() - start_ns <= 1000000;
      ASSERT_EQ(cluster_persist_commit_state(s.get(), 10, 1), 0);
      Loaded l = load(s.get());
      ASSERT_EQ(l.rc, 0);
      EXPECT_EQ(l.seq, 10u);
      if (!c.wait_each && !within_ms) continue;
      EXPECT_EQ(s->commit_meta_writes_total.load(), c.want_writes);
      measured = true;
    }
    EXPECT_TRUE(measured) << "no run handed its advances over within 1 ms";
  }
}

// The simulation step writes the target once it is ahead, and the lag shows what it has not written yet.
TEST(CommitMetaWriter, TheSimulationStepWritesWhatIsAheadOnce) {
  TempDir dir("cmeta");
  StatePtr s = state_at(dir.file("cluster_commit.meta"));
  EXPECT_EQ(cluster_sim_commit_meta_tick(s.get()), 0) << "nothing asked";
  ASSERT_EQ(cluster_commit_meta_request(s.get(), 7, 2), 0);
  ASSERT_EQ(cluster_commit_meta_request(s.get(), 6, 9), 0);  // older: the target stays 7/2
  ClusterMetrics m{};
  cluster_metrics_fill_commit_meta(s.get(), &m);
  EXPECT_EQ(m.commit_meta_lag, 7u);
  EXPECT_EQ(cluster_sim_commit_meta_tick(s.get()), 1);
  EXPECT_EQ(cluster_sim_commit_meta_tick(s.get()), 0) << "already written";
  cluster_metrics_fill_commit_meta(s.get(), &m);
  EXPECT_EQ(m.commit_meta_lag, 0u);
  EXPECT_EQ(m.commit_meta_writes_total, 1u);
  Loaded l = load(s.get());
  ASSERT_EQ(l.rc, 0);
  EXPECT_EQ(l.seq, 7u);
  EXPECT_EQ(l.term, 2u);
  // Without the thread a persist writes directly (and the step then has nothing to do).
  ASSERT_EQ(cluster_persist_commit_state(s.get(), 9, 2), 0);
  EXPECT_EQ(load(s.get()).seq, 9u);
  EXPECT_EQ(cluster_sim_commit_meta_tick(s.get()), 0);
}

// One failed write or sync of the writer thread: the persist falls back to a direct write, the record covers the
// position and the node stays ready (its reason is not the commit record's) and leading.
TEST(CommitMetaWriter, AFailedThreadWriteFallsBackToADirectWrite) {
  struct Case {
    const char* name;
    ClusterCommitMetaFaults faults;
  };
  const Case cases[] = {{"the first write fails", {1, 0, 0, 0}}, {"the first sync fails", {0, 0, 1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("cmeta");
    int rc = -1;
    StatePtr s = init_state(node_config(dir.path).get(), &rc);
    ASSERT_EQ(rc, 0);
    s->role.store(RAFT_ROLE_LEADER);
    s->leader_id.store(s->node_id);
    FaultScope faults(c.faults);
    LogCapture logs;
    ASSERT_EQ(cluster_persist_commit_state(s.get(), 5, 1), 0);
    Loaded l = load(s.get());
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.seq, 5u);
    EXPECT_EQ(l.term, 1u);
    EXPECT_GE(error_generation(s.get()), 1u) << "the thread's write failed";
    EXPECT_EQ(cluster_commit_meta_fault_active(s.get()), 0) << "the direct write cleared it";
    uint32_t reason = 99;
    cluster_get_readiness(s.get(), &reason);
    EXPECT_NE(reason, uint32_t(NODE_READY_COMMIT_META_FAULT));
    EXPECT_NE(reason, uint32_t(NODE_READY_RAFT_META_FAULT));
    EXPECT_EQ(s->raft_meta_fault.load(), 0);
    EXPECT_EQ(cluster_raft_role(s.get()), RAFT_ROLE_LEADER);
    EXPECT_TRUE(logs.of("commit_meta_fault").empty());
    // Later persists go through the thread again.
    uint64_t written = s->commit_meta_writes_total.load();
    ASSERT_EQ(cluster_persist_commit_state(s.get(), 6, 1), 0);
    EXPECT_EQ(s->commit_meta_writes_total.load(), written + 1);
  }
}

// Every write failing: the persist answers -1, readiness says commit-meta-fault while the thread's error stands,
// and the caller's fault mark latches the raft-meta fault (a follower without leader until restart), which a
// later good write does not lift.
TEST(CommitMetaWriter, WhenTheDirectWriteFailsTooTheRaftMetaFaultLatches) {
  TempDir dir("cmeta");
  int rc = -1;
  StatePtr s = init_state(node_config(dir.path).get(), &rc);
  ASSERT_EQ(rc, 0);
  s->role.store(RAFT_ROLE_LEADER);
  s->leader_id.store(s->node_id);
  LogCapture logs;
  uint32_t reason = 99;
  {
    FaultScope faults({0, 1, 0, 0});
    EXPECT_EQ(cluster_persist_commit_state(s.get(), 5, 1), -1);
    EXPECT_EQ(load(s.get()).rc, -1) << "nothing was written";
    EXPECT_EQ(cluster_commit_meta_fault_active(s.get()), 1);
    EXPECT_EQ(cluster_get_readiness(s.get(), &reason), 0);
    EXPECT_EQ(reason, uint32_t(NODE_READY_COMMIT_META_FAULT));
    EXPECT_STREQ(node_ready_reason_name(reason), "commit-meta-fault");
    cluster_mark_commit_meta_fault(s.get());
  }
  EXPECT_EQ(s->raft_meta_fault.load(), 1);
  EXPECT_EQ(cluster_raft_role(s.get()), RAFT_ROLE_FOLLOWER);
  EXPECT_EQ(s->leader_id.load(), 0u);
  EXPECT_EQ(cluster_get_readiness(s.get(), &reason), 0);
  EXPECT_EQ(reason, uint32_t(NODE_READY_RAFT_META_FAULT));
  auto lines = logs.of("commit_meta_fault");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find(s->commit_meta_path), std::string::npos) << lines[0].message;
  EXPECT_NE(lines[0].message.find(strerror(EIO)), std::string::npos) << lines[0].message;
  // The disk heals: the record is written again, the commit record's error clears, the latch stays.
  ASSERT_EQ(cluster_persist_commit_state(s.get(), 6, 1), 0);
  EXPECT_EQ(load(s.get()).seq, 6u);
  EXPECT_EQ(cluster_commit_meta_fault_active(s.get()), 0);
  EXPECT_EQ(cluster_get_readiness(s.get(), &reason), 0);
  EXPECT_EQ(reason, uint32_t(NODE_READY_RAFT_META_FAULT));
}

// The move out of the data directory, by the shape of the two locations.
TEST(CommitMetaMigrate, TheRecordMovesBesideTheWalOnceAndNeverGuesses) {
  const Bytes v3 = record_bytes(CLUSTER_COMMIT_META_MAGIC, 40, 3);
  const Bytes other = record_bytes(CLUSTER_COMMIT_META_MAGIC, 41, 3);
  enum Outcome { MOVED, NOTHING, REFUSED };
  struct Case {
    const char* name;
    Bytes old_bytes;  // empty: no old file
    Bytes new_bytes;  // empty: no new file
    bool block_new_dir;
    Outcome outcome;
    const char* event;
    const char* text;  // in the logged line
  };
  const Case cases[] = {
      {"only the old copy", v3, {}, false, MOVED, "commit_meta_migrated", " (160 bytes)\n"},
      {"identical copies", v3, v3, false, MOVED, "commit_meta_migrated",
       " (160 bytes; finished a move a crash interrupted)\n"},
      {"different copies", v3, other, false, REFUSED, "commit_meta_location_conflict",
       "two DIFFERENT commit records exist"},
      {"copies of different lengths", v3, Bytes(v3.begin(), v3.end() - 1), false, REFUSED,
       "commit_meta_location_conflict", "Refusing to open rather than guess which floor is true"},
      {"no old copy", {}, v3, false, NOTHING, nullptr, nullptr},
      {"an old file of 4096 bytes",
       Bytes(4096, 7),
       {},
       false,
       REFUSED,
       "commit_meta_migrate_failed",
       "cannot read the commit record at its old location"},
      {"a file where the new directory goes",
       v3,
       {},
       true,
       REFUSED,
       "commit_meta_migrate_failed",
       "for the commit record (Not a directory); the record stays at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("cmeta");
    const std::string old_path = dir.file("cluster_commit.meta");
    const std::string new_dir = dir.file("wal");
    const std::string new_path = new_dir + "/cluster_commit.meta";
    if (c.block_new_dir) write_bytes(new_dir, Bytes{1});
    if (!c.new_bytes.empty()) {
      ASSERT_EQ(mkdir(new_dir.c_str(), 0755), 0);
      write_bytes(new_path, c.new_bytes);
    }
    if (!c.old_bytes.empty()) write_bytes(old_path, c.old_bytes);
    LogCapture logs;
    errno = 0;
    int rc = cluster_commit_meta_migrate(old_path.c_str(), new_path.c_str());
    EXPECT_EQ(rc, c.outcome == REFUSED ? -1 : 0);
    if (c.outcome == MOVED) {
      EXPECT_FALSE(exists(old_path));
      EXPECT_EQ(read_bytes(new_path), c.old_bytes);
      EXPECT_FALSE(exists(new_path + ".tmp"));
    } else {
      EXPECT_EQ(read_bytes(old_path), c.old_bytes) << "the old copy stays as it was";
      if (!c.block_new_dir) {
        EXPECT_EQ(read_bytes(new_path), c.new_bytes);
      }
    }
    if (c.event == nullptr) {
      for (const char* event : {"commit_meta_migrated", "commit_meta_migrate_failed", "commit_meta_location_conflict"})
        EXPECT_TRUE(logs.of(event).empty()) << event;
      continue;
    }
    auto lines = logs.of(c.event);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(c.text), std::string::npos) << lines[0].message;
    EXPECT_EQ(lines[0].level, c.outcome == MOVED ? LOG_LEVEL_WARN : LOG_LEVEL_FATAL);
    if (c.outcome == MOVED) {
      EXPECT_EQ(lines[0].message,
                "[cluster] commit record moved beside the WAL: " + old_path + " -> " + new_path + c.text);
    }
    if (std::string(c.event) == "commit_meta_location_conflict") {
      EXPECT_EQ(errno, EEXIST);
      EXPECT_NE(lines[0].message.find(new_path + " (current location, beside the WAL) and " + old_path),
                std::string::npos);
    }
  }
  // Nothing to do for an empty or the same path.
  EXPECT_EQ(cluster_commit_meta_migrate("", "/x"), 0);
  EXPECT_EQ(cluster_commit_meta_migrate("/x", ""), 0);
  EXPECT_EQ(cluster_commit_meta_migrate("/nonexistent/a", "/nonexistent/a"), 0);
}

// cluster_init runs the move: different copies fail it and both stay; an old copy alone ends up beside the WAL.
TEST(CommitMetaMigrate, ClusterInitMovesTheOldCopyOrRefusesTwoDifferentOnes) {
  const Bytes v3 = record_bytes(CLUSTER_COMMIT_META_MAGIC, 40, 3);
  const Bytes other = record_bytes(CLUSTER_COMMIT_META_MAGIC, 44, 3);
  {
    TempDir dir("cmeta");
    write_bytes(dir.file("cluster_commit.meta"), v3);
    ASSERT_EQ(mkdir(dir.file("wal").c_str(), 0755), 0);
    write_bytes(dir.file("wal/cluster_commit.meta"), other);
    LogCapture logs;
    int rc = 0;
    StatePtr s = init_state(node_config(dir.path).get(), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(logs.of("commit_meta_location_conflict").size(), 1u);
    EXPECT_EQ(read_bytes(dir.file("cluster_commit.meta")), v3);
    EXPECT_EQ(read_bytes(dir.file("wal/cluster_commit.meta")), other);
  }
  {
    TempDir dir("cmeta");
    write_bytes(dir.file("cluster_commit.meta"), v3);
    int rc = -1;
    StatePtr s = init_state(node_config(dir.path).get(), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(exists(dir.file("cluster_commit.meta")));
    Loaded l = load(s.get());
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.seq, 40u);
  }
}

// The record's directories: every missing one along the path, existing ones tolerated, a file in the way or an
// overlong path refused; and the sync of a path's directory.
TEST(CommitMetaMigrate, DirectoriesAlongThePathAndTheParentSync) {
  TempDir dir("cmeta");
  EXPECT_EQ(commit_meta_mkdirs(dir.file("a/b/c").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(commit_meta_mkdirs(dir.file("a/b/c").c_str()), 0) << "existing ones are fine";
  write_bytes(dir.file("a/file"), Bytes{1});
  errno = 0;
  EXPECT_EQ(commit_meta_mkdirs(dir.file("a/file").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // 511 characters are made (in components the file system takes); 512 are refused before any is made.
  std::string longest = dir.path;
  while (longest.size() < 511)
    longest += "/" + std::string(std::min<size_t>(100, 511 - longest.size() - 1), 'x');
  ASSERT_EQ(longest.size(), 511u);
  EXPECT_EQ(commit_meta_mkdirs(longest.c_str()), 0);
  errno = 0;
  EXPECT_EQ(commit_meta_mkdirs((longest + "y").c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(exists(longest + "y"));

  // The parent sync opens the right directory: the observer sees its inode.
  static ino_t synced_ino;
  static int synced_count;
  clustertest::SyncObserverScope observe([](int fd, int, int phase) {
    struct stat s;
    if (phase == LEDGER_SYNC_PHASE_BEFORE && fstat(fd, &s) == 0) {
      synced_ino = s.st_ino;
      synced_count++;
    }
    return 0;
  });
  struct Case {
    std::string path;
    std::string dir;
  };
  const Case cases[] = {{dir.file("a/b/c/record"), dir.file("a/b/c")}, {dir.file("a/b"), dir.file("a")}, {"/x", "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    synced_count = 0;
    EXPECT_EQ(ledger_durable_fsync_parent_dir(c.path.c_str()), 0);
    ASSERT_EQ(stat(c.dir.c_str(), &st), 0);
    EXPECT_EQ(synced_count, 1);
    EXPECT_EQ(synced_ino, st.st_ino);
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  synced_count = 0;
  EXPECT_EQ(ledger_durable_fsync_parent_dir("bare-name"), 0);
  ASSERT_EQ(stat(cwd, &st), 0);
  EXPECT_EQ(synced_ino, st.st_ino) << "a bare name's directory is the working one";
  errno = 0;
  EXPECT_EQ(ledger_durable_fsync_parent_dir(std::string(1024, 'p').c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(ledger_durable_fsync_parent_dir(""), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A first clustered boot through the engine open writes one record beside the WAL (never in data_dir); the
// restart reads it, writes no second one and leaves no copy behind. Records of an earlier format at either place
// make the open refuse early, naming the file, and nothing is changed.
TEST(CommitMetaBoot, AFirstClusteredBootWritesOneRecordBesideTheWal) {
  TempDir dir("cmeta");
  NodeConfig cfg = opentest::test_config(dir.path);
  snprintf(cfg.peer_addr[2], sizeof(cfg.peer_addr[2]), "%s", "127.0.0.1:7702");
  cfg.peer_count = 1;
  const std::string beside = dir.path + "/wal/cluster_commit.meta";
  const std::string old_place = dir.path + "/cluster_commit.meta";
  Bytes first;
  for (int boot = 0; boot < 2; boot++) {
    SCOPED_TRACE(boot == 0 ? "first boot" : "restart");
    LogCapture logs;
    std::string err;
    {
      opentest::EnginePtr e = opentest::open_engine(cfg, &err);
      ASSERT_EQ(err, "");
      ASSERT_NE(e->runtime.cluster, nullptr);
      EXPECT_EQ(std::string(e->runtime.cluster->commit_meta_path), beside);
      Loaded l = load(e->runtime.cluster);
      ASSERT_EQ(l.rc, 0);
      EXPECT_EQ(l.seq, 0u);
      EXPECT_EQ(l.term, 0u);
    }
    bool recorded = logs.text().find("[recovery] first clustered boot: recorded commit meta seq=0 at " + beside +
                                     "\n") != std::string::npos;
    EXPECT_EQ(recorded, boot == 0);
    EXPECT_FALSE(exists(old_place)) << "no second copy";
    if (boot == 0) first = read_bytes(beside);
    EXPECT_EQ(read_bytes(beside), first);
    EXPECT_EQ(first, record_bytes(CLUSTER_COMMIT_META_MAGIC, 0, 0));
  }
  const Bytes v2 = record_bytes(CLUSTER_COMMIT_META_MAGIC_V2, 9, 1);
  for (const std::string& at : {beside, old_place}) {
    SCOPED_TRACE(at);
    const Bytes before = read_bytes(beside);
    write_bytes(at, v2);
    LogCapture logs;
    std::string err;
    opentest::EnginePtr e = opentest::open_engine(cfg, &err);
    EXPECT_EQ(err, at + " has magic 0x4c434d4554413032 (a commit-record format this build does not read); refusing "
                        "to open -- recreate the store or re-seed the node from a peer");
    auto lines = logs.of("commit_meta_format_refused");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[engine] FATAL: " + at +
                                    " has magic 0x4c434d4554413032, a commit-record format this build does not read. "
                                    "Nothing was modified. Recreate the store, or wipe this node and re-seed it from "
                                    "a peer\n");
    EXPECT_EQ(read_bytes(at), v2) << "nothing was changed";
    if (at == old_place) {
      EXPECT_EQ(read_bytes(beside), before);
    }
    unlink(at.c_str());
    if (at == beside) write_bytes(beside, before);
  }
}

// Crash: a child writes the first clustered boot's record, then hands positions to the writer thread, then writes
// directly with the thread stopped, telling its parent each position once the call returned. It is killed with
// SIGKILL right before or right after its Nth sync. The parent drops what a power loss drops (every file cut to its
// last synced length, never-synced files removed) and reads the record: the last acknowledged position or the one
// in flight, never anything else, never unreadable once something was acknowledged. The power loss keeps an
// unsynced in-place overwrite, so the record is read a second time as the worst power loss leaves it, with its
// bytes put back to what the last completed sync covered (the child notes them): an acknowledgement that ran ahead
// of its sync shows there.
struct Position {
  uint64_t seq, term;
};
const Position CRASH_STEPS[] = {{0, 0}, {3, 1}, {3, 2}, {7, 2}, {9, 3}, {12, 3}, {12, 5}, {15, 5}, {20, 6}};
constexpr size_t CRASH_STEP_COUNT = sizeof(CRASH_STEPS) / sizeof(CRASH_STEPS[0]);
constexpr size_t CRASH_THREAD_LAST = 5;  // steps 1..5 go through the thread, the rest directly
// The syncs the steps make: the first write and its directory, then one per step.
constexpr int64_t CRASH_SYNCS = 2 + int64_t(CRASH_STEP_COUNT) - 1;

// The child's sync hook: after each completed sync of the record, its 160 bytes go to the images file (outside
// the data directory; a kill keeps what was written); then the kill countdown.
std::string g_crash_record_path;
int g_crash_images_fd = -1;
int note_record_then_kill(int fd, int kind, int phase) {
  struct stat at, record;
  if (phase == LEDGER_SYNC_PHASE_AFTER && fstat(fd, &at) == 0 && S_ISREG(at.st_mode) &&
      stat(g_crash_record_path.c_str(), &record) == 0 && at.st_ino == record.st_ino && at.st_dev == record.st_dev) {
    uint8_t image[CLUSTER_COMMIT_META_SIZE] = {};
    if (pread(fd, image, sizeof(image), 0) != ssize_t(sizeof(image)) ||
        write(g_crash_images_fd, image, sizeof(image)) != ssize_t(sizeof(image)))
      _exit(6);
  }
  return waltest::killing_observer(fd, kind, phase);
}

[[noreturn]] void crash_child(const std::string& dir, const std::string& images, int ack_fd, int64_t countdown,
                              int phase, waltest::PowerLoss& loss) {
  loss.arm_child();
  waltest::quiet_logs();
  auto cfg = node_config(dir);
  ClusterState* c = cluster_state_alloc();
  if (c == nullptr || cluster_init(c, cfg.get()) != 0) _exit(3);
  g_crash_record_path = c->commit_meta_path;
  g_crash_images_fd = open(images.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (g_crash_images_fd < 0) _exit(7);
  waltest::g_kill_phase = phase;
  waltest::g_kill_countdown = countdown;
  waltest::set_sync_hook(note_record_then_kill);
  for (size_t i = 0; i < CRASH_STEP_COUNT; i++) {
    const Position& p = CRASH_STEPS[i];
    int rc = i == 0 ? cluster_commit_meta_write_at(c->commit_meta_path, p.seq, p.term)
                    : cluster_persist_commit_state(c, p.seq, p.term);
    if (rc != 0) _exit(4);
    uint32_t done = uint32_t(i);
    if (write(ack_fd, &done, sizeof(done)) != ssize_t(sizeof(done))) _exit(5);
    if (i == CRASH_THREAD_LAST) cluster_commit_meta_stop(c);
  }
  _exit(0);
}

// The record read back after acked steps were acknowledged: absent only before the first one, else the last
// acknowledged position or the one in flight.
void expect_old_or_new(const Loaded& l, size_t acked, const char* view) {
  SCOPED_TRACE(view);
  if (acked == 0 && l.rc == -1) return;
  ASSERT_EQ(l.rc, 0) << acked << " acknowledged";
  const Position* last = acked > 0 ? &CRASH_STEPS[acked - 1] : nullptr;
  const Position* in_flight = acked < CRASH_STEP_COUNT ? &CRASH_STEPS[acked] : nullptr;
  bool is_last = last != nullptr && l.seq == last->seq && l.term == last->term;
  bool is_in_flight = in_flight != nullptr && l.seq == in_flight->seq && l.term == in_flight->term;
  EXPECT_TRUE(is_last || is_in_flight) << "loaded " << l.seq << "/" << l.term << " after " << acked << " acknowledged";
  EXPECT_EQ(l.present, 0);
}

TEST(CommitMetaCrash, AKillAtAnySyncLeavesTheOldOrTheNewPosition) {
  int runs = 0, kills = 0;
  for (int phase : {LEDGER_SYNC_PHASE_BEFORE, LEDGER_SYNC_PHASE_AFTER}) {
    for (int64_t countdown = 0; countdown <= CRASH_SYNCS; countdown++) {
      SCOPED_TRACE("phase " + std::to_string(phase) + ", sync " + std::to_string(countdown));
      TempDir dir("cmeta-crash");
      TempDir side("cmeta-images");
      const std::string images = side.file("images");
      write_bytes(images, Bytes{});
      waltest::PowerLoss loss(dir.path);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        crash_child(dir.path, images, fds[1], countdown, phase, loss);
      }
      close(fds[1]);
      std::vector<uint32_t> acks;
      uint32_t done = 0;
      // Bounded by the child: it exits or is killed, closing the pipe.
      while (read(fds[0], &done, sizeof(done)) == ssize_t(sizeof(done)))
        acks.push_back(done);
      close(fds[0]);
      int wstatus = 0;
      ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
      // Killed at its sync, or (past the last sync) finished with every step acknowledged.
      bool killed = WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
      ASSERT_TRUE(killed || (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) << "child status " << wstatus;
      if (killed) kills++;
      loss.apply();
      size_t acked = acks.size();
      for (size_t i = 0; i < acked; i++)
        ASSERT_EQ(acks[i], uint32_t(i));
      if (!killed) {
        ASSERT_EQ(acked, CRASH_STEP_COUNT);
      }
      const std::string record = dir.path + "/wal/cluster_commit.meta";
      expect_old_or_new(load_at(record), acked, "as the power loss left it");
      Bytes noted = read_bytes(images);
      ASSERT_EQ(noted.size() % CLUSTER_COMMIT_META_SIZE, 0u);
      if (!noted.empty()) {
        write_bytes(record, Bytes(noted.end() - CLUSTER_COMMIT_META_SIZE, noted.end()));
      } else {
        EXPECT_FALSE(exists(record)) << "a record no sync covered is gone";
      }
      expect_old_or_new(load_at(record), acked, "with only what the last sync covered");
      runs++;
    }
  }
  EXPECT_EQ(runs, 2 * int(CRASH_SYNCS + 1));
  EXPECT_EQ(kills, 2 * int(CRASH_SYNCS)) << "one sync per step: each countdown below the total meets its sync";
}

}  // namespace
