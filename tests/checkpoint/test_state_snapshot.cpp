// The live snapshot writer: a pair cut while a started leader takes writes reads back (accounts, open holds, the
// partition-index file and the dedup section) exactly as a reference engine fed the committed frames through the
// pair's seq, also when writers change the index while it is copied; a partition index that cannot follow the
// snapshot is a failure with the previous pair kept; a cold tier that cannot be walked whole fails the write with
// nothing published; a writer killed at any of its syncs leaves a pair that still reads.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/ledger_snapshot_state.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "foundation/ledger_durable.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_transfer_id.h"
#include "support/snapshot_test_support.h"
#include "support/test_temp_dir.h"

namespace {

using namespace snaptest;

void expect_pair_matches_reference(TransferEngine& leader, const PublishedPair& p) {
  ASSERT_TRUE(p.ok);
  TransferEngine ref;
  std::vector<waltest::Frame> frames = replicate(leader, ref);
  ASSERT_GE(frames.size(), p.seq);
  engine_apply_note_committed(ref.e(), 0, p.seq);
  drain_all(ref.e());
  ASSERT_EQ(ref.e()->applied.applied_seq.load(), p.seq);
  uint32_t n = ref.e()->accounts.live_count.load();
  std::vector<AccountRecord> accounts(n + 1);
  uint32_t got = ledger_account_dir_flatten(&ref.e()->accounts, accounts.data(), n + 1);
  EXPECT_EQ(p.accounts, accounts_by_id(accounts.data(), got));
  EXPECT_EQ(p.holds, holds_of(ref.e()));
  IdentitySet want = identities_of(&ref.e()->partition_index);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(p.pidx_identities, want);
  EXPECT_EQ(p.dedup_identities, want);
}

TEST(LiveSnapshot, CutDuringAWriteLoadMatchesAReferenceFedThroughItsSeq) {
  TransferEngine leader;
  ASSERT_EQ(ledger_start(leader.e()), 0);
  setup_registry(leader);
  write_load(leader, 3, 40, nullptr);  // holds open before the load starts
  std::atomic<bool> stop{false};
  std::thread load([&] { write_load(leader, 5, 4000, &stop); });
  std::vector<uint64_t> seqs;
  int deferred = 0;
  for (int attempt = 0; attempt < 400 && seqs.size() < 4; attempt++) {
    uint64_t seq = 0;
    int rc = ledger_write_state_snapshot(leader.e(), &seq);
    ASSERT_TRUE(rc == SNAPSHOT_WRITTEN || rc == SNAPSHOT_DEFERRED) << rc;
    if (rc == SNAPSHOT_WRITTEN) seqs.push_back(seq);
    if (rc == SNAPSHOT_DEFERRED) deferred++;
  }
  stop.store(true);
  load.join();
  ASSERT_FALSE(seqs.empty()) << deferred << " deferred";
  for (size_t i = 1; i < seqs.size(); i++)
    EXPECT_GE(seqs[i], seqs[i - 1]);
  const NodeConfig& c = leader.e()->config;
  PublishedPair p = read_pair(leader.path, c.partition_count, uint32_t(c.max_accounts));
  EXPECT_EQ(p.seq, seqs.back());
  EXPECT_EQ(p.pidx_seq, p.seq);
  EXPECT_EQ(leader.e()->ckpt.snapshot_index.load(), p.seq);
  EXPECT_FALSE(p.holds.empty());
  expect_pair_matches_reference(leader, p);
  // The load went on after the last cut: the pair is not simply the final state.
  EXPECT_GT(leader.e()->published_batch_seq.load(), p.seq);
}

// The cut only arms the partition index's capture: writers run again while it is copied, and what they change after
// the cut (new identities, a hold's commit, an identity leaving the resident index as an eviction takes it) stays
// out of the pair. A partition lock held across the cut shows it: the copy waits for that partition, writers do
// not wait for the copy.
TEST(LiveSnapshot, WritersRunWhileThePartitionIndexIsCopiedAndTheirLaterChangesStayOut) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 21, 60, nullptr);
  LedgerEngine* e = leader.e();
  PartitionIndex* index = &e->partition_index;
  uint32_t parts = index->partition_count;
  auto partition_of = [&](const uint8_t* id) { return partition_id_from_digest(id, parts); };
  auto derive = [&](const std::string& txn, uint8_t id[32]) {
    ledger_txn_derive_key(id, 0, LEDGER, CURRENCY, txn.data(), int8_t(txn.size()),
                          e->config.use_iso20022_ref_size ? 1 : 0);
  };
  TransferRequest hold_req = req("cut-hold", 1, 2, 5), final_req = req("cut-final", 2, 3, 7);
  TransferResult hold{}, final_one{};
  ASSERT_EQ(engine_reserve(e, &hold_req, &hold), OK);
  ASSERT_EQ(engine_transfer(e, &final_req, &final_one), OK);
  uint8_t derived[32];
  derive("cut-final", derived);
  ASSERT_EQ(memcmp(derived, final_one.identity, 32), 0);
  // The partition held across the cut; the writes after it keep clear of it.
  uint32_t blocked = parts / 2;
  while (blocked == partition_of(hold.identity) || blocked == partition_of(final_one.identity))
    blocked = (blocked + 1) % parts;
  std::vector<TransferRequest> fresh;
  for (int i = 0; fresh.size() < 8 && i < 1000; i++) {
    std::string txn = "after-cut-" + std::to_string(i);
    derive(txn, derived);
    if (partition_of(derived) != blocked) fresh.push_back(req(txn, 3, 4, 9));
  }
  ASSERT_EQ(fresh.size(), 8u);

  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    partition_lock(&index->slabs[blocked]);
    locked.store(true);
    for (int i = 0; i < 20000 && !release.load(); i++)
      usleep(1000);
    partition_unlock(&index->slabs[blocked]);
  });
  while (!locked.load())
    usleep(100);
  uint64_t reopened = e->write.cut.closed_periods.load();
  std::atomic<int> rc{-100};
  uint64_t seq = 0;
  std::thread writer([&] { rc.store(ledger_write_state_snapshot(e, &seq)); });
  bool resumed = false;
  for (int i = 0; i < 10000 && !resumed; i++) {
    resumed = e->write.cut.closed_periods.load() > reopened;
    if (!resumed) usleep(1000);
  }
  EXPECT_TRUE(resumed) << "the cut waited for a partition lock";
  if (resumed) {
    std::vector<TransferResult> results(fresh.size());
    std::vector<uint32_t> statuses(fresh.size());
    engine_transfer_batch(e, fresh.data(), uint32_t(fresh.size()), results.data(), statuses.data());
    for (uint32_t st : statuses)
      EXPECT_EQ(st, uint32_t(OK));
    TransferResult committed{};
    EXPECT_EQ(engine_commit(e, &committed, hold.identity), OK);
    uint32_t pf = partition_of(final_one.identity);
    partition_lock(&index->slabs[pf]);
    EXPECT_EQ(partition_tombstone(index, final_one.identity, pf), 0);
    partition_unlock(&index->slabs[pf]);
    EXPECT_EQ(rc.load(), -100);  // the copy still waits for the held partition
  }
  release.store(true);
  holder.join();
  writer.join();
  ASSERT_EQ(rc.load(), SNAPSHOT_WRITTEN);
  EXPECT_GT(e->published_batch_seq.load(), seq);
  const NodeConfig& c = e->config;
  PublishedPair p = read_pair(leader.path, c.partition_count, uint32_t(c.max_accounts));
  EXPECT_EQ(p.seq, seq);
  std::string hold_key(reinterpret_cast<const char*>(hold.identity), 32);
  std::string final_key(reinterpret_cast<const char*>(final_one.identity), 32);
  ASSERT_EQ(p.pidx_identities.count(hold_key), 1u);
  EXPECT_EQ(p.pidx_identities[hold_key].phase, uint8_t(PHASE_PENDING));
  EXPECT_EQ(p.pidx_identities.count(final_key), 1u);
  expect_pair_matches_reference(leader, p);
}

TEST(LiveSnapshot, AQuietEngineWritesAndEveryLaterCutMovesTheIndex) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 9, 60, nullptr);
  uint64_t s1 = 0, s2 = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s1), SNAPSHOT_WRITTEN);
  EXPECT_EQ(s1, leader.e()->published_batch_seq.load());
  write_load(leader, 10, 30, nullptr);
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s2), SNAPSHOT_WRITTEN);
  EXPECT_GT(s2, s1);
  EXPECT_EQ(leader.e()->ckpt.fallback_seq.load(), s1);
  uint64_t prev = 0;
  ASSERT_EQ(snapshot_store_read_prev_seq(leader.path.c_str(), &prev), 0);
  EXPECT_EQ(prev, s1);
  const NodeConfig& c = leader.e()->config;
  expect_pair_matches_reference(leader, read_pair(leader.path, c.partition_count, uint32_t(c.max_accounts)));
  EXPECT_EQ(ledger_write_state_snapshot(nullptr, nullptr), SNAPSHOT_FAILED);
}

// Without the cold tier carried the dedup section is streamed straight from the resident set, with it through the
// spill path; each engine counts only its own direct sections (both engines write two pairs).
TEST(LiveSnapshot, EachEngineCountsItsOwnDirectlyStreamedDedupSections) {
  EngineOptions without_cold;
  without_cold.tweak = [](NodeConfig* c) { c->dedup_snapshot_cold_cap_bytes = 0; };
  TransferEngine direct(without_cold);
  TransferEngine spilled;
  TransferEngine* engines[2] = {&direct, &spilled};
  for (TransferEngine* t : engines) {
    setup_registry(*t);
    for (uint32_t seed = 1; seed <= 2; seed++) {
      write_load(*t, seed, 20, nullptr);
      uint64_t seq = 0;
      ASSERT_EQ(ledger_write_state_snapshot(t->e(), &seq), SNAPSHOT_WRITTEN);
    }
  }
  EXPECT_EQ(engine_snapshot_dedup_direct_sections(direct.e()), 2u);
  EXPECT_EQ(engine_snapshot_dedup_direct_sections(spilled.e()), 0u);
  for (TransferEngine* t : engines) EXPECT_EQ(engine_snapshot_dedup_direct_fallbacks(t->e()), 0u);
  EXPECT_EQ(engine_snapshot_dedup_direct_sections(nullptr), 0u);
}

TEST(LiveSnapshot, AnEngineWithNothingInItStillWritesAPair) {
  TransferEngine empty;
  uint64_t seq = 99;
  ASSERT_EQ(ledger_write_state_snapshot(empty.e(), &seq), SNAPSHOT_WRITTEN);
  EXPECT_EQ(seq, 0u);
  const NodeConfig& c = empty.e()->config;
  PublishedPair p = read_pair(empty.path, c.partition_count, uint32_t(c.max_accounts));
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.accounts.empty());
  EXPECT_TRUE(p.holds.empty());
  EXPECT_TRUE(p.dedup_identities.empty());
  EXPECT_EQ(p.pidx_seq, 0u);
}

// An apply hole at or below the cut whose frame the log still holds refuses the checkpoint, so the gap stays
// repairable; nothing is written.
TEST(LiveSnapshot, AnApplyHoleTheLogCanStillRepairRefusesTheCut) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 16, 30, nullptr);
  uint64_t s1 = 0, s2 = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s1), SNAPSHOT_WRITTEN);
  write_load(leader, 17, 30, nullptr);
  leader.e()->applied.gap_open_seq.store(s1 + 1);
  EXPECT_EQ(ledger_write_state_snapshot(leader.e(), &s2), SNAPSHOT_REFUSED_HOLE);
  EXPECT_EQ(leader.e()->snapshot->checkpoint_over_hole_total.load(), 1u);
  leader.e()->applied.gap_open_seq.store(0);
  EXPECT_EQ(leader.e()->ckpt.snapshot_index.load(), s1);
  uint64_t on_disk = 0;
  ASSERT_EQ(pidx_store_peek_seq(leader.path.c_str(), &on_disk), 0);
  EXPECT_EQ(on_disk, s1);
  EXPECT_EQ(checkpoint_refuse_over_hole(nullptr, 0), 0);
}

TEST(LiveSnapshot, APartitionIndexThatCannotFollowFailsAndKeepsThePreviousPair) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 12, 40, nullptr);
  uint64_t s1 = 0, s2 = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s1), SNAPSHOT_WRITTEN);
  write_load(leader, 13, 40, nullptr);
  g_veto_name = "partition_idx";
  g_ledger_sync_observer = veto_by_name;
  int rc = ledger_write_state_snapshot(leader.e(), &s2);
  g_ledger_sync_observer = nullptr;
  g_veto_name.clear();
  EXPECT_EQ(rc, SNAPSHOT_FAILED);
  EXPECT_EQ(s2, 0u);
  EXPECT_EQ(leader.e()->ckpt.snapshot_index.load(), s1);
  EXPECT_EQ(leader.e()->snapshot->pidx_publish_failed.load(), 1u);
  const NodeConfig& c = leader.e()->config;
  PublishedPair p = read_pair(leader.path, c.partition_count, uint32_t(c.max_accounts));
  EXPECT_EQ(p.seq, s1);
  EXPECT_EQ(p.pidx_seq, s1);
  // The next cut publishes normally.
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s2), SNAPSHOT_WRITTEN);
  EXPECT_GT(s2, s1);
}

// A cold tier whose walk fails part-way (as a walk that meets a poisoned run does) after handing out entries.
struct FailingCold {
  static int scan(DedupStoreHandle*, DedupScanFn cb, void* user) {
    DedupRunEntry e{};
    memset(e.id, 0xAB, 32);
    e.terminal_id = uint64_t(3) << 13;
    e.phase = PHASE_POSTED;
    if (cb(user, &e, 0, PHASE_POSTED, 3, 0) != 0) return -1;
    return -1;
  }
  static uint64_t coverage(DedupStoreHandle*) { return 3; }
};

TEST(LiveSnapshot, AColdTierThatCannotBeWalkedWholeFailsTheWriteAndPublishesNothing) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 14, 40, nullptr);
  uint64_t s1 = 0, s2 = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s1), SNAPSHOT_WRITTEN);
  write_load(leader, 15, 40, nullptr);
  DedupStoreOps ops{};
  ops.name = "failing-cold";
  ops.scan_all = FailingCold::scan;
  ops.coverage_seq = FailingCold::coverage;
  DedupStoreHandle cold{&ops, nullptr};
  DedupStoreHandle* own = leader.e()->dedup_store;
  leader.e()->dedup_store = &cold;
  int rc = ledger_write_state_snapshot(leader.e(), &s2);
  leader.e()->dedup_store = own;
  EXPECT_EQ(rc, SNAPSHOT_FAILED);
  EXPECT_EQ(leader.e()->ckpt.snapshot_index.load(), s1);
  const NodeConfig& c = leader.e()->config;
  PublishedPair p = read_pair(leader.path, c.partition_count, uint32_t(c.max_accounts));
  EXPECT_EQ(p.seq, s1);
  EXPECT_EQ(p.pidx_seq, s1);
  std::string abab(32, char(0xAB));
  EXPECT_EQ(p.dedup_identities.count(abab), 0u);
  // The store's own files are untouched: the next cut with the real tier publishes.
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s2), SNAPSHOT_WRITTEN);
  EXPECT_GT(s2, s1);
}

// A real run tier whose one run has a flipped identity byte (its header, sparse index, body CRC and filter intact)
// fails the write with nothing published and quarantines the run, so neither the identity the flip made up nor
// any other of that run reaches a pair. The tier walk used to hand the rotted entries to the snapshot unchecked.
TEST(LiveSnapshot, ARunTierWithARottedRunBodyFailsTheWriteAndQuarantinesTheRun) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 16, 40, nullptr);
  uint64_t s1 = 0, s2 = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s1), SNAPSHOT_WRITTEN);
  write_load(leader, 17, 40, nullptr);
  test_support::TempDir tier;
  std::vector<PartitionEntry> entries(100);
  for (uint32_t i = 0; i < entries.size(); i++) {
    PartitionEntry& e = entries[i];
    memset(&e, 0, sizeof(e));
    memset(e.id, 0x33, 32);
    e.id[0] = 0x5A;
    e.id[1] = uint8_t(i);
    e.seq = i + 1;
    e.phase = PHASE_POSTED;
    e.state = PARTITION_SLOT_USED;
  }
  DedupStoreHandle* cold = dedup_store_run_create(1);
  ASSERT_NE(cold, nullptr);
  ASSERT_EQ(cold->ops->open(cold, tier.path.c_str()), 0);
  ASSERT_EQ(cold->ops->persist_batch(cold, entries.data(), entries.size()), 0);
  dedup_store_close(cold);
  std::string run = tier.path + "/dedup_runs/s000/run-000000000001.sst";
  int fd = open(run.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const off_t at = 64 + 48 * 10 + 31;  // the last byte of entry 10's identity: the entries stay sorted
  uint8_t b = 0;
  ASSERT_EQ(pread(fd, &b, 1, at), 1);
  b ^= 0x01;
  ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
  close(fd);
  cold = dedup_store_run_create(1);
  ASSERT_EQ(cold->ops->open(cold, tier.path.c_str()), 0);
  DedupStoreHandle* own = leader.e()->dedup_store;
  leader.e()->dedup_store = cold;
  int rc = ledger_write_state_snapshot(leader.e(), &s2);
  leader.e()->dedup_store = own;
  EXPECT_EQ(rc, SNAPSHOT_FAILED);
  EXPECT_EQ(leader.e()->ckpt.snapshot_index.load(), s1);
  EXPECT_EQ(dedup_store_quarantined(cold), 1u);
  PartitionEntry got{};
  EXPECT_LT(dedup_store_lookup(cold, entries[20].id, &got), 0) << "a quarantined tier answered a lookup";
  dedup_store_close(cold);
  const NodeConfig& c = leader.e()->config;
  PublishedPair p = read_pair(leader.path, c.partition_count, uint32_t(c.max_accounts));
  EXPECT_EQ(p.seq, s1);
  std::string made_up(reinterpret_cast<const char*>(entries[10].id), 32);
  made_up[31] = char(made_up[31] ^ 0x01);
  EXPECT_EQ(p.dedup_identities.count(made_up), 0u) << "the identity the flip made up reached the pair";
  size_t carried = 0;
  for (const PartitionEntry& e : entries)
    carried += p.dedup_identities.count(std::string(reinterpret_cast<const char*>(e.id), 32));
  EXPECT_EQ(carried, 0u) << "identities of the rotted run reached the pair";
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s2), SNAPSHOT_WRITTEN);
  EXPECT_GT(s2, s1);
}

// Kill -9 at the Nth sync of a live snapshot write: whatever was left, the previous pair still reads, also once
// every file is cut back to what its last sync made durable (a file created since the fork and never synced is
// cut to nothing).
std::atomic<int> g_sync_countdown{0};

// The synced length of each inode the child synced, in memory the parent sees after the child died.
struct SyncedSizes {
  static constexpr int MAX = 256;
  std::atomic<int> n;
  struct {
    uint64_t ino;
    int64_t size;
  } at[MAX];
};
SyncedSizes* g_synced = nullptr;

void note_synced(int fd) {
  struct stat st {};
  if (g_synced == nullptr || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  int n = g_synced->n.load();
  for (int i = 0; i < n; i++) {
    if (g_synced->at[i].ino == uint64_t(st.st_ino)) {
      g_synced->at[i].size = st.st_size;
      return;
    }
  }
  if (n < SyncedSizes::MAX) {
    g_synced->at[n].ino = uint64_t(st.st_ino);
    g_synced->at[n].size = st.st_size;
    g_synced->n.store(n + 1);
  }
}

int kill_at_countdown(int fd, int, int phase) {
  if (phase == LEDGER_SYNC_PHASE_AFTER) note_synced(fd);
  if (phase == LEDGER_SYNC_PHASE_BEFORE && g_sync_countdown.fetch_sub(1) == 1) raise(SIGKILL);
  return 0;
}

std::set<uint64_t>* g_inodes_before = nullptr;
int g_files_cut = 0;
int list_inode(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F) g_inodes_before->insert(uint64_t(st->st_ino));
  return 0;
}
int cut_to_synced(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F) return 0;
  int64_t keep = -1;
  for (int i = 0; i < g_synced->n.load(); i++) {
    if (g_synced->at[i].ino == uint64_t(st->st_ino)) keep = g_synced->at[i].size;
  }
  if (keep < 0 && g_inodes_before->count(uint64_t(st->st_ino)) == 0) keep = 0;  // new and never synced
  if (keep >= 0 && keep < st->st_size) {
    EXPECT_EQ(truncate(path, keep), 0) << path;
    g_files_cut++;
  }
  return 0;
}

TEST(LiveSnapshotCrash, KilledAtEverySyncTheLastCompletePairStillReads) {
  bool completed = false;
  int killed = 0;
  for (int n = 1; n <= 40 && !completed; n++) {
    SCOPED_TRACE(n);
    TransferEngine leader;
    setup_registry(leader);
    write_load(leader, 20, 30, nullptr);
    uint64_t s1 = 0;
    ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &s1), SNAPSHOT_WRITTEN);
    write_load(leader, 21, 30, nullptr);
    uint64_t s2 = leader.e()->published_batch_seq.load();
    ASSERT_GT(s2, s1);
    std::set<uint64_t> before;
    g_inodes_before = &before;
    ASSERT_EQ(nftw(leader.path.c_str(), list_inode, 16, FTW_PHYS), 0);
    void* shared = mmap(nullptr, sizeof(SyncedSizes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_synced = new (shared) SyncedSizes();
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_sync_countdown.store(n);
      g_ledger_sync_observer = kill_at_countdown;
      uint64_t seq = 0;
      int rc = ledger_write_state_snapshot(leader.e(), &seq);
      _exit(rc == SNAPSHOT_WRITTEN && seq == s2 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      completed = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      killed++;
      // What a power cut at that moment would leave: nothing the child wrote beyond its last sync of a file.
      ASSERT_EQ(nftw(leader.path.c_str(), cut_to_synced, 16, FTW_PHYS), 0);
    }
    munmap(shared, sizeof(SyncedSizes));
    g_synced = nullptr;
    const NodeConfig& c = leader.e()->config;
    PublishedPair p = read_pair(leader.path, c.partition_count, uint32_t(c.max_accounts));
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.pidx_seq == s1 || p.pidx_seq == s2) << p.pidx_seq;
    if (completed) {
      EXPECT_EQ(p.seq, s2);
      EXPECT_EQ(p.pidx_seq, s2);
    } else if (p.seq != p.pidx_seq) {
      // Killed between the two publishes: the snapshot the partition index belongs to is the retained one.
      uint64_t prev = 0;
      ASSERT_EQ(snapshot_store_read_prev_seq(leader.path.c_str(), &prev), 0);
      EXPECT_EQ(p.seq, s2);
      EXPECT_EQ(prev, p.pidx_seq);
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(killed, 4);
  EXPECT_GT(g_files_cut, 0);  // some kill left written bytes no sync had made durable  // the snapshot, its directory,
                              // the partition index and its directory at least
}

}  // namespace
