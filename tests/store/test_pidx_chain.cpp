// Chained partition-index checkpoints and the incremental writer: reloads equal the live index after random
// changes, deltas rewrite only changed buckets, base decisions, location mode, garbage collection, loader
// refusals, and kill -9 at every sync of a delta and of a base.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/ledger_pidx_internal.h"
#include "store/pidx_test_support.h"
#include "wal/wal_test_support.h"

using namespace pidxtest;

namespace {

// Each test gets its own fixture object and so its own temporary directory, while the writer's
// per-directory chain state, the log capture and the sync observer live in the process. SetUp and
// TearDown therefore reset those, and TearDown does so even after a failed ASSERT returned early,
// so a test cannot inherit a failing observer or old fingerprints.
class PidxChain : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLogCapture();
    pidx_store_chain_forget(nullptr);
  }
  void TearDown() override {
    ledger_log_set_capture(nullptr);
    g_ledger_sync_observer = nullptr;
  }
  // An empty d means the fixture's directory. The sequence is passed twice, the second time as the
  // coverage, so a checkpoint at 90 reads back a coverage of 90. The seq / 10 argument matches the
  // 9 given to the full checkpoint at seq 90.
  int Checkpoint(PartitionIndex* index, uint64_t seq, const std::string& d = "", const StorageKey* key = nullptr) {
    return pidx_store_write_incremental_cov((d.empty() ? dir.path : d).c_str(), key, index, seq, seq / 10, nullptr,
                                            seq);
  }
  PidxChainStats Stats(const std::string& d = "") {
    PidxChainStats s;
    pidx_store_chain_stats((d.empty() ? dir.path : d).c_str(), &s);
    return s;
  }
  std::string dat_path() const { return dir.path + "/partition_idx.dat"; }
  TempDir dir;
};

// False covers both a file that does not open and one the reader rejects. ManifestRecordRules
// calls the reader itself because it must tell -1 from -3.
bool ReadManifest(const std::string& path, PidxChainManifest* m) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int rc = pidx_chain_manifest_read_fd(fd, m);
  close(fd);
  return rc == 0;
}

// Matching is by the 20-character prefix alone, so leftover .tmp files and foreign suffixes such
// as .keep show up in the set too, while the manifests do not. Comparing two sets therefore also
// proves that no temporary was left behind.
std::set<std::string> ChainFiles(const std::string& d) {
  std::set<std::string> out;
  DIR* dd = opendir(d.c_str());
  while (struct dirent* de = readdir(dd))
    if (strncmp(de->d_name, "partition_idx.chain.", 20) == 0) out.insert(de->d_name);
  closedir(dd);
  return out;
}

// The chain id is 16 zero-padded hex digits and the generation 8 decimal ones: id 0xaa with
// generation 3 gives partition_idx.chain.00000000000000aa.00000003. Generation 0 is the base, and
// the number is also the index into the manifest's records.
std::string ChainName(const PidxChainManifest& m, uint32_t gen) {
  char buf[128];
  snprintf(buf, sizeof(buf), "partition_idx.chain.%016llx.%08u", (unsigned long long)m.chain_id, gen);
  return buf;
}

// Applies a mixed batch of changes: new identities, updated fields, and removals.
void Mutate(PartitionIndex* index, std::mt19937_64& rng, uint32_t n, bool allow_pending = true) {
  // Updates and removals draw from this snapshot, not from the index as it changes. An identity
  // removed earlier in the same call can be drawn again, and the insert then brings it back.
  Model live = ModelOf(index);
  std::vector<Id> ids;
  for (const auto& kv : live)
    ids.push_back(kv.first);
  // Sorted so that the random picks depend on the seed alone and not on the order in which the
  // model is iterated.
  std::sort(ids.begin(), ids.end());
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(Insert(index, RandomEntry(rng, allow_pending)), 0);
    // An index that started empty has nothing to update or remove, so it just receives the n new
    // entries.
    if (ids.empty()) continue;
    PartitionEntry e = live[ids[rng() % ids.size()]];
    // The step is 1 to 100 and never zero, so the updated row differs from the snapshot's.
    e.seq += 1 + rng() % 100;
    // Without pending entries the phase is fixed to EXPIRED, which keeps the index out of the mode
    // where rows carry locations.
    e.phase = allow_pending ? uint8_t(rng() % 7) : PHASE_EXPIRED;
    e.deadline = rng();
    ASSERT_EQ(Insert(index, e), 0);
    // The result is ignored because the same identity may have been drawn and removed in an
    // earlier turn.
    Remove(index, ids[rng() % ids.size()].data());
  }
  partition_index_grow_pending(index);
}

// The index comes back even when the read is refused, so that callers can check that it stayed
// empty. The check on the init is an EXPECT because a fatal assertion cannot be used in a function
// that returns a value.
std::unique_ptr<TestIndex> Loaded(const std::string& d, uint32_t partitions, int* rc, uint64_t* seq = nullptr) {
  auto r = std::make_unique<TestIndex>();
  EXPECT_EQ(partition_index_init_ex(r->get(), nullptr, partitions, 256, 0, 0), 0);
  *rc = pidx_store_read(d.c_str(), nullptr, r->get(), seq, nullptr, nullptr);
  return r;
}

// Recomputes a chain file's body and header CRCs and the manifest's record of it after a test edit.
void ResealChainFile(const std::string& d, uint32_t gen) {
  // Needed by the damage cases that aim at a check behind the checksums: without new CRCs the
  // loader would stop at the mismatch and not reach the rule under test.
  PidxChainManifest m;
  ASSERT_TRUE(ReadManifest(d + "/partition_idx.dat", &m));
  std::string path = d + "/" + ChainName(m, gen);
  std::string b = ReadFile(path);
  uint8_t* p = reinterpret_cast<uint8_t*>(&b[0]);
  // The order matters. The body CRC at offset 56 lies inside the 64 header bytes, so it is stored
  // first; the header CRC at 60 is then computed with its own field zeroed.
  put_u32le(p + 56, wal_crc32(p + 64, b.size() - 64));
  put_u32le(p + 60, 0);
  put_u32le(p + 60, wal_crc32(p, 64));
  WriteFile(path, b);
  m.records[gen].body_crc = get_u32le(p + 56);
  m.records[gen].header_crc = get_u32le(p + 60);
  // Re-encoding must leave the live entry count alone, or the edited chain could be refused for a
  // reason the test did not intend.
  uint64_t live = m.header.entry_count;
  pidx_chain_manifest_encode(&m);
  ASSERT_EQ(m.header.entry_count, live);
  WriteFile(d + "/partition_idx.dat", std::string(reinterpret_cast<char*>(m.bytes), m.byte_len));
}

}  // namespace

// Base plus deltas reload to exactly the live index after every round of random changes, and to what a full
// checkpoint of the same index reloads to.
TEST_F(PidxChain, BaseAndDeltasReloadLikeTheLiveIndex) {
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(101);
  Fill(src.get(), rng, 20000);
  for (uint64_t round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Checkpoint(src.get(), round * 10), 0);
    PidxChainStats s = Stats();
    // Round 1 has no fingerprints to compare with and writes a base; rounds 2 to 8 each add one
    // delta. The file count therefore equals the round number, for example 3 files after round 3.
    EXPECT_EQ(s.last_was_base, round == 1 ? 1u : 0u);
    if (round == 1) {
      EXPECT_STREQ(s.base_reason, "no fingerprints for the published chain (process start or a failed write)");
    }
    EXPECT_EQ(s.files, uint32_t(round));
    int rc = 0;
    uint64_t seq = 0;
    auto r = Loaded(dir.path, 16, &rc, &seq);
    ASSERT_EQ(rc, 0) << pidx_store_last_read_cause();
    EXPECT_EQ(seq, round * 10);
    ExpectSameIndex(ModelOf(src.get()), r->get(), true);
    // Changing the index after the comparison gives the next round something to write. The changes
    // of round 8 are left for the two checkpoints at seq 90 below.
    Mutate(src.get(), rng, 60);
  }
  TempDir full;
  ASSERT_EQ(pidx_store_write(full.path.c_str(), nullptr, src.get(), 90, 9, nullptr), 0);
  ASSERT_EQ(Checkpoint(src.get(), 90), 0);
  int rc1 = 0, rc2 = 0;
  auto from_chain = Loaded(dir.path, 16, &rc1);
  auto from_full = Loaded(full.path, 16, &rc2);
  ASSERT_EQ(rc1, 0);
  ASSERT_EQ(rc2, 0);
  // Two independent paths are compared here: a single full file, and a base with all its deltas
  // applied in turn.
  ExpectSameIndex(ModelOf(from_full->get()), from_chain->get(), true);
  uint64_t cov_seq = 0, cov = 0;
  EXPECT_EQ(pidx_store_peek_coverage(dir.path.c_str(), &cov_seq, &cov), 1);
  EXPECT_EQ(cov, 90u);
}

// Each directory's chain keeps its own statistics: writes in one never show in another's, and a directory
// nothing was written in reads all zero.
TEST_F(PidxChain, EachDirectoryKeepsItsOwnStatistics) {
  TestIndex src;
  MakeIndex(src.get(), 4, 256);
  std::mt19937_64 rng(115);
  Fill(src.get(), rng, 2000);
  TempDir other, untouched;
  struct Step {
    const std::string* d;
    uint64_t seq;
  };
  // The write to the other directory falls between the first two in this one. If the directories
  // shared state, the checkpoint at 20 would be measured against the wrong chain.
  const Step steps[] = {{&dir.path, 10}, {&other.path, 10}, {&dir.path, 20}, {&dir.path, 30}};
  for (const Step& step : steps) {
    // Each step needs a real change, since a checkpoint without one adds no chain file and the
    // expected file counts would not hold.
    Mutate(src.get(), rng, 10);
    ASSERT_EQ(Checkpoint(src.get(), step.seq, *step.d), 0) << *step.d << " seq " << step.seq;
  }
  struct Want {
    const std::string* d;
    uint64_t bases, deltas;
    uint32_t files;
  };
  // Three writes to the first directory make one base and two deltas, hence three files; the
  // single write to the other makes one base.
  const Want wants[] = {{&dir.path, 1, 2, 3}, {&other.path, 1, 0, 1}, {&untouched.path, 0, 0, 0}};
  for (const Want& w : wants) {
    SCOPED_TRACE(*w.d);
    PidxChainStats s = Stats(*w.d);
    EXPECT_EQ(s.bases, w.bases);
    EXPECT_EQ(s.deltas, w.deltas);
    EXPECT_EQ(s.files, w.files);
    EXPECT_EQ(s.failures, 0u);
  }
}

// A handful of changed identities rewrites only their buckets: the delta's size follows from them alone.
TEST_F(PidxChain, DeltaRewritesOnlyChangedBuckets) {
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(102);
  Model model = Fill(src.get(), rng, 50000, false);
  ASSERT_EQ(Checkpoint(src.get(), 10), 0);
  PidxChainStats base = Stats();
  uint32_t pc = 0, shift = 0;
  // The shape splits each partition into 1 << shift buckets, so 16 partitions with a shift of 3
  // would have 128. A shift above zero is required here, as otherwise a bucket would be a whole
  // partition.
  ASSERT_EQ(pidx_store_chain_shape(dir.path.c_str(), &pc, &shift), 0);
  EXPECT_EQ(pc, 16u);
  EXPECT_GT(shift, 0u);
  // Change five identities; count the live rows of their buckets.
  std::set<uint32_t> buckets;
  auto it = model.begin();
  for (int i = 0; i < 5; ++i, ++it) {
    PartitionEntry e = it->second;
    e.seq += 7;
    ASSERT_EQ(Insert(src.get(), e), 0);
    // A set, because two of the five identities may fall into the same bucket, which the delta
    // rewrites once.
    buckets.insert(pidx_store_chain_bucket_of(e.id, pc, shift));
  }
  // Counting in the model from before the updates is enough: a new seq changes neither the
  // identity nor its bucket, so the row counts stay the same.
  uint64_t rows_in_buckets = 0;
  for (const auto& kv : model)
    rows_in_buckets += buckets.count(pidx_store_chain_bucket_of(kv.first.data(), pc, shift));
  ASSERT_EQ(Checkpoint(src.get(), 20), 0);
  PidxChainStats s = Stats();
  EXPECT_EQ(s.last_was_base, 0u);
  EXPECT_EQ(s.last_buckets, buckets.size());
  EXPECT_EQ(s.last_rows, rows_in_buckets);
  // A 64-byte header, 64 bytes per row and 4 per listed bucket number. Five buckets holding 30
  // rows would give 64 + 1920 + 20 = 2004 bytes.
  EXPECT_EQ(s.last_bytes, 64 + 64 * rows_in_buckets + 4 * buckets.size());
  EXPECT_LT(s.last_bytes * 100, base.last_bytes);
  PidxChainManifest m;
  ASSERT_TRUE(ReadManifest(dat_path(), &m));
  ASSERT_EQ(m.file_count, 2u);
  // Record 0 describes the base and record 1 the delta just written.
  EXPECT_EQ(m.records[1].listed, buckets.size());
  EXPECT_EQ(uint64_t(SizeOf(dir.path + "/" + ChainName(m, 1))), s.last_bytes);
  int rc = 0;
  auto r = Loaded(dir.path, 16, &rc);
  ASSERT_EQ(rc, 0);
  ExpectSameIndex(ModelOf(src.get()), r->get(), false);
}

// An unchanged index still has to advance its sequence on disk. The checkpoint counts as a delta,
// yet it writes no chain file: the manifest moves from seq 10 to 20 and keeps referencing the same
// base.
TEST_F(PidxChain, NoChangeRepublishesTheManifestOnly) {
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(103);
  Fill(src.get(), rng, 3000);
  ASSERT_EQ(Checkpoint(src.get(), 10), 0);
  std::set<std::string> files = ChainFiles(dir.path);
  uint64_t deltas = Stats().deltas;
  ASSERT_EQ(Checkpoint(src.get(), 20), 0);
  PidxChainStats s = Stats();
  EXPECT_EQ(s.deltas, deltas + 1);
  EXPECT_EQ(s.last_bytes, 0u);
  EXPECT_EQ(s.files, 1u);
  EXPECT_EQ(ChainFiles(dir.path), files);
  uint64_t seq = 0;
  ASSERT_EQ(pidx_store_peek_seq(dir.path.c_str(), &seq), 0);
  EXPECT_EQ(seq, 20u);
}

// A bucket whose identities all went away is listed by the delta with no rows; the reload lacks them.
TEST_F(PidxChain, EmptiedBucketIsListedWithoutRows) {
  TestIndex src;
  MakeIndex(src.get(), 4, 256);
  std::mt19937_64 rng(104);
  Model model = Fill(src.get(), rng, 4000, false);
  ASSERT_EQ(Checkpoint(src.get(), 10), 0);
  uint32_t pc = 0, shift = 0;
  ASSERT_EQ(pidx_store_chain_shape(dir.path.c_str(), &pc, &shift), 0);
  // Taking the bucket of an existing identity guarantees that there is at least one row to remove.
  uint32_t target = pidx_store_chain_bucket_of(model.begin()->first.data(), pc, shift);
  uint64_t removed = 0;
  for (const auto& kv : model)
    if (pidx_store_chain_bucket_of(kv.first.data(), pc, shift) == target) {
      ASSERT_EQ(Remove(src.get(), kv.first.data()), 0);
      ++removed;
    }
  ASSERT_GT(removed, 0u);
  ASSERT_EQ(Checkpoint(src.get(), 20), 0);
  PidxChainStats s = Stats();
  EXPECT_EQ(s.last_buckets, 1u);
  EXPECT_EQ(s.last_rows, 0u);
  // The header and one bucket number: 64 + 64 * 0 + 4 * 1 = 68. Listing the bucket is what tells
  // the loader to drop the older rows that the base holds for it.
  EXPECT_EQ(s.last_bytes, 68u);
  int rc = 0;
  auto r = Loaded(dir.path, 4, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(pidx_store_live_count(r->get()), model.size() - removed);
  ExpectSameIndex(ModelOf(src.get()), r->get(), false);
}

// Base decisions: the delta-count bound and a manifest replaced behind the writer's back.
TEST_F(PidxChain, BaseWhenChainIsFullOrManifestIsNotOurs) {
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(105);
  Model model = Fill(src.get(), rng, 20000, false);
  ASSERT_EQ(Checkpoint(src.get(), 1), 0);
  auto it = model.begin();
  // Sequences 2 to 65 each change one identity and add one delta, which with the base makes 65
  // files. The 20000 rows keep the base far larger than these small deltas together, so that the
  // size bound does not force a base before the count bound does.
  for (uint64_t i = 0; i < 64; ++i, ++it) {
    PartitionEntry e = it->second;
    e.seq += 1;
    ASSERT_EQ(Insert(src.get(), e), 0);
    ASSERT_EQ(Checkpoint(src.get(), 2 + i), 0);
    ASSERT_EQ(Stats().last_was_base, 0u) << i;
  }
  EXPECT_EQ(Stats().files, 65u);
  ASSERT_EQ(Checkpoint(src.get(), 100), 0);
  EXPECT_EQ(Stats().last_was_base, 1u);
  EXPECT_STREQ(Stats().base_reason, "chain at its delta-count bound");
  int rc = 0;
  auto r = Loaded(dir.path, 16, &rc);
  ASSERT_EQ(rc, 0);
  ExpectSameIndex(ModelOf(src.get()), r->get(), false);

  // A delta after the new base makes the current and the previous manifest differ, so the
  // promotion below really changes what is live.
  Mutate(src.get(), rng, 10, false);
  ASSERT_EQ(Checkpoint(src.get(), 110), 0);
  EXPECT_EQ(Stats().last_was_base, 0u);
  // This puts the previous manifest in the live place without a checkpoint. The writer's
  // fingerprints then describe a manifest that is no longer live, and a delta built on them would
  // extend the wrong chain.
  ASSERT_EQ(pidx_store_promote_previous(dir.path.c_str()), 0);
  Mutate(src.get(), rng, 10, false);
  ASSERT_EQ(Checkpoint(src.get(), 120), 0);
  EXPECT_EQ(Stats().last_was_base, 1u);
  EXPECT_STREQ(Stats().base_reason, "the live manifest on disk is not the one this process published");
}

// Rows carry locations exactly while the index holds a PENDING entry; the mode follows the index.
TEST_F(PidxChain, LocationModeFollowsPendingEntries) {
  TestIndex src;
  MakeIndex(src.get(), 8, 256);
  std::mt19937_64 rng(106);
  Fill(src.get(), rng, 3000, false);
  ASSERT_EQ(Checkpoint(src.get(), 10), 0);
  int rc = 0;
  // The loaded index is a temporary that lives until the end of this statement, long enough for
  // the comparison.
  ExpectSameIndex(ModelOf(src.get()), Loaded(dir.path, 8, &rc)->get(), false);
  PartitionEntry pending = RandomEntry(rng);
  pending.phase = PHASE_PENDING;
  ASSERT_EQ(Insert(src.get(), pending), 0);
  ASSERT_EQ(Checkpoint(src.get(), 20), 0);
  // Turning locations on is no reason for a base in itself; the rewritten rows travel in a delta.
  EXPECT_EQ(Stats().last_was_base, 0u);
  auto with_loc = Loaded(dir.path, 8, &rc);
  ASSERT_EQ(rc, 0);
  ExpectSameIndex(ModelOf(src.get()), with_loc->get(), true);
  ASSERT_EQ(Remove(src.get(), pending.id), 0);
  ASSERT_EQ(Checkpoint(src.get(), 30), 0);
  // The switch rewrote every bucket with a located row, so the deltas now weigh as much as the base.
  EXPECT_EQ(Stats().last_was_base, 1u);
  EXPECT_STREQ(Stats().base_reason, "deltas reached the base's size");
  auto without = Loaded(dir.path, 8, &rc);
  ASSERT_EQ(rc, 0);
  ExpectSameIndex(ModelOf(src.get()), without->get(), false);
}

// Collection keeps exactly the files the current and previous manifests reference.
TEST_F(PidxChain, GarbageCollectionKeepsExactlyReferencedFiles) {
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(107);
  Fill(src.get(), rng, 5000);
  for (uint64_t i = 1; i <= 6; ++i) {
    // Sequences 10 to 30 belong to the first chain. Forgetting it here makes seq 40 a base with a
    // new id, with deltas at 50 and 60. The last two manifests both name files of the second
    // chain, so nothing references the first one any more.
    if (i == 4) pidx_store_chain_forget(dir.path.c_str());  // a new chain id
    Mutate(src.get(), rng, 20);
    ASSERT_EQ(Checkpoint(src.get(), i * 10), 0);
  }
  WriteFile(dir.path + "/partition_idx.chain.00000000000000aa.00000000.tmp", "x");
  WriteFile(dir.path + "/partition_idx.chain.00000000000000aa.00000003", "x");
  WriteFile(dir.path + "/partition_idx.chain.00000000000000aa.00000003.keep", "x");
  // Just the planted .tmp and numbered file are left to remove, since the checkpoints have already
  // collected the first chain. The .keep name has a suffix that collection does not recognise as
  // its own and stays.
  EXPECT_EQ(pidx_chain_gc(dir.path.c_str()), 2);
  std::set<std::string> want = {"partition_idx.chain.00000000000000aa.00000003.keep"};
  // The wanted set is the union over both manifests, because the previous one must remain loadable
  // for a promotion.
  for (const char* name : {"/partition_idx.dat", "/partition_idx.dat.prev"}) {
    PidxChainManifest m;
    ASSERT_TRUE(ReadManifest(dir.path + name, &m));
    for (uint32_t g = 0; g < m.file_count; ++g)
      want.insert(ChainName(m, g));
  }
  EXPECT_EQ(ChainFiles(dir.path), want);
  // Discard of both generations collects every chain file, and counts them for this directory's chain.
  uint64_t removed = Stats().removed;
  // Both generations, at seq 60 and 50, are at or above the threshold of 0.
  ASSERT_EQ(pidx_store_discard_at_or_above(dir.path.c_str(), 0), 0);
  EXPECT_EQ(ChainFiles(dir.path), std::set<std::string>{"partition_idx.chain.00000000000000aa.00000003.keep"});
  EXPECT_GT(Stats().removed, removed);
}

// A manifest that cannot be read stops collection altogether.
TEST_F(PidxChain, UnreadableManifestStopsCollection) {
  TestIndex src;
  MakeIndex(src.get(), 4, 256);
  std::mt19937_64 rng(108);
  Fill(src.get(), rng, 500);
  ASSERT_EQ(Checkpoint(src.get(), 10), 0);
  WriteFile(dir.path + "/partition_idx.chain.00000000000000bb.00000000", "x");
  // With one manifest unreadable, the files it references are unknown, and a file that looks
  // unused might be one of them. Collection therefore removes nothing, not even the planted stray.
  ASSERT_EQ(mkdir((dir.path + "/partition_idx.dat.old").c_str(), 0755), 0);  // reads fail with EISDIR
  EXPECT_EQ(pidx_chain_gc(dir.path.c_str()), 0);
  EXPECT_TRUE(Exists(dir.path + "/partition_idx.chain.00000000000000bb.00000000"));
  EXPECT_TRUE(Logged("chain GC skipped"));
  rmdir((dir.path + "/partition_idx.dat.old").c_str());
}

// Damaged chains are refused with the cause and message listed; refusals leave the index untouched.
TEST_F(PidxChain, DamagedChainsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, const PidxChainManifest&)> damage;
    const char* cause;
    const char* log;
  } cases[] = {
      {"delta one byte short",
       [](const std::string& d, const PidxChainManifest& m) {
         std::string p = d + "/" + ChainName(m, 2);
         std::string b = ReadFile(p);
         b.pop_back();
         WriteFile(p, b);
       },
       "truncated", "is truncated"},
      {"flipped row bit",
       [](const std::string& d, const PidxChainManifest& m) {
         std::string p = d + "/" + ChainName(m, 0);
         std::string b = ReadFile(p);
         // Byte 45 of the base's fourth row, at file offset 64 + 192 + 45 = 301. The file is not
         // resealed, since the body CRC is the check under test.
         b[64 + 64 * 3 + 45] ^= 4;
         WriteFile(p, b);
       },
       "integrity", "body CRC mismatch"},
      {"missing delta",
       [](const std::string& d, const PidxChainManifest& m) { unlink((d + "/" + ChainName(m, 1)).c_str()); },
       "open-failed", "cannot be opened"},
      {"bucket list out of order",
       [](const std::string& d, const PidxChainManifest& m) {
         std::string p = d + "/" + ChainName(m, 2);
         std::string b = ReadFile(p);
         size_t list = 64 + 64 * m.records[2].rows;
         // Swaps the first two bucket numbers, which sit directly behind the rows. This needs a
         // delta listing at least two buckets, which the loop below asserts before doing the
         // damage.
         std::swap_ranges(b.begin() + list, b.begin() + list + 4, b.begin() + list + 4);
         WriteFile(p, b);
         ResealChainFile(d, 2);
       },
       "integrity", "out of order or range"},
      {"row of an unlisted bucket",
       [](const std::string& d, const PidxChainManifest& m) {
         std::string p = d + "/" + ChainName(m, 2);
         std::string b = ReadFile(p);
         uint8_t* raw = reinterpret_cast<uint8_t*>(&b[0]);
         size_t list = 64 + 64 * m.records[2].rows;
         uint32_t n = uint32_t(m.records[2].listed);
         uint32_t bucket_count = m.partition_count << m.shift;
         // The bucket of the delta's first row is replaced in the list by a neighbour that keeps the order.
         uint32_t row_bucket = pidx_store_chain_bucket_of(raw + 64, m.partition_count, m.shift);
         for (uint32_t i = 0; i < n; ++i) {
           if (get_u32le(raw + list + 4 * i) != row_bucket) continue;
           // lo and hi bound the values that keep the list strictly ascending. In the list 4, 9,
           // 12 with the row in bucket 9 they are 5 and 11, and 9 becomes 8. In 8, 9, 12 there is
           // no room below, so it becomes 10.
           uint32_t lo = i > 0 ? get_u32le(raw + list + 4 * (i - 1)) + 1 : 0;
           uint32_t hi = i + 1 < n ? get_u32le(raw + list + 4 * (i + 1)) - 1 : bucket_count - 1;
           ASSERT_TRUE(row_bucket > lo || row_bucket < hi);
           put_u32le(raw + list + 4 * i, row_bucket > lo ? row_bucket - 1 : row_bucket + 1);
         }
         WriteFile(p, b);
         ResealChainFile(d, 2);
       },
       "integrity", "it does not list"},
      {"manifest bit",
       [](const std::string& d, const PidxChainManifest&) {
         std::string p = d + "/partition_idx.dat";
         std::string b = ReadFile(p);
         // The file records start at offset 400, so this flips a bit inside the first one, under
         // the manifest's own checksum.
         b[400 + 20] ^= 1;
         WriteFile(p, b);
       },
       "integrity", "does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines of an earlier case could otherwise satisfy the message check of this one.
    g_lines.clear();
    TempDir d;
    TestIndex src;
    MakeIndex(src.get(), 16, 256);
    std::mt19937_64 rng(109);
    Fill(src.get(), rng, 6000, false);
    ASSERT_EQ(Checkpoint(src.get(), 10, d.path), 0);
    Mutate(src.get(), rng, 20, false);
    ASSERT_EQ(Checkpoint(src.get(), 20, d.path), 0);
    Mutate(src.get(), rng, 20, false);
    ASSERT_EQ(Checkpoint(src.get(), 30, d.path), 0);
    PidxChainManifest m;
    ASSERT_TRUE(ReadManifest(d.path + "/partition_idx.dat", &m));
    // Generation 0 is the base and 1 and 2 are the deltas that the damage functions address by
    // number.
    ASSERT_EQ(m.file_count, 3u);
    ASSERT_GE(m.records[2].listed, 2u);
    c.damage(d.path, m);
    int rc = 0;
    auto r = Loaded(d.path, 16, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(pidx_store_last_read_cause(), c.cause);
    // Even when the damage sits in the last delta, no row of the intact earlier files may remain
    // in the index.
    EXPECT_EQ(pidx_store_live_count(r->get()), 0u);
    EXPECT_TRUE(Logged(c.log));
  }
}

TEST_F(PidxChain, ManifestRecordRules) {
  TestIndex src;
  MakeIndex(src.get(), 4, 256);
  std::mt19937_64 rng(110);
  Fill(src.get(), rng, 2000, false);
  ASSERT_EQ(Checkpoint(src.get(), 10), 0);
  Mutate(src.get(), rng, 5, false);
  ASSERT_EQ(Checkpoint(src.get(), 20), 0);
  PidxChainManifest m;
  ASSERT_TRUE(ReadManifest(dat_path(), &m));
  ASSERT_EQ(m.file_count, 2u);
  std::string path = dir.path + "/probe.dat";
  // Takes the manifest by value and encodes it again, so that an edited field is judged by the
  // record rules and not by a stale checksum. The caller's manifest stays unchanged for the next
  // edit.
  auto verdict = [&](PidxChainManifest copy) {
    pidx_chain_manifest_encode(&copy);
    WriteFile(path, std::string(reinterpret_cast<char*>(copy.bytes), copy.byte_len));
    PidxChainManifest out;
    int fd = open(path.c_str(), O_RDONLY);
    int rc = pidx_chain_manifest_read_fd(fd, &out);
    close(fd);
    return rc;
  };
  // The control: an unedited copy must pass, or the rejections below would prove nothing.
  EXPECT_EQ(verdict(m), 0);
  PidxChainManifest decreasing = m;
  // The base's record is at seq 10, so 5 makes the sequence fall along the chain.
  decreasing.records[1].seq = 5;
  EXPECT_EQ(verdict(decreasing), -1);
  PidxChainManifest wrong_size = m;
  // The size is now 4 bytes more than the record's own row and bucket counts add up to.
  wrong_size.records[1].size += 4;
  EXPECT_EQ(verdict(wrong_size), -1);
  // 66 records: the head's count is patched and the file carries room for them, CRCs made right.
  std::string b(reinterpret_cast<char*>(m.bytes), m.byte_len);
  // 400 + 66 * 48 = 3568 bytes. One base and 64 deltas make 65 records, so 66 is the first count
  // beyond the bound that the writer keeps.
  b.resize(400 + 66 * 48, 0);
  uint8_t* p = reinterpret_cast<uint8_t*>(&b[0]);
  put_u32le(p + 344 + 24, 66);
  // The CRC over everything from offset 344 is stored in the header first, because the header CRC
  // at offset 24 covers it. That second one is again computed with its own field zeroed.
  put_u32le(p + 60, wal_crc32(p + 344, b.size() - 344));
  put_u32le(p + 24, 0);
  put_u32le(p + 24, wal_crc32(p, 64));
  WriteFile(path, b);
  PidxChainManifest out;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(pidx_chain_manifest_read_fd(fd, &out), -1);
  close(fd);
  // Short of its records: -3.
  WriteFile(path, std::string(reinterpret_cast<char*>(m.bytes), m.byte_len - 1));
  fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(pidx_chain_manifest_read_fd(fd, &out), -3);
  close(fd);
}

// Given a key, the same incremental call writes the whole index into partition_idx.dat and leaves
// no chain files in the directory.
TEST_F(PidxChain, EncryptionWritesSealedFullCheckpoint) {
  StorageKey key{};
  ASSERT_EQ(ledger_crypto_parse_hex_key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", key.bytes),
            0);
  TestIndex src;
  MakeIndex(src.get(), 4, 256);
  std::mt19937_64 rng(111);
  Fill(src.get(), rng, 500);
  ASSERT_EQ(Checkpoint(src.get(), 10, "", &key), 0);
  std::string b = ReadFile(dat_path());
  EXPECT_EQ(get_u32le(reinterpret_cast<const uint8_t*>(b.data()) + 4), 9u);
  EXPECT_EQ(get_u32le(reinterpret_cast<const uint8_t*>(b.data()) + 36), 1u);
  EXPECT_TRUE(ChainFiles(dir.path).empty());
}

// kill -9 at every sync of a delta and of a base checkpoint: what is on disk always loads, and equals the
// index before or after that checkpoint; collection afterwards keeps it loadable.
TEST_F(PidxChain, KillAtEverySyncLeavesALoadableChain) {
  TestIndex a, b;
  MakeIndex(a.get(), 16, 256);
  std::mt19937_64 rng(112);
  Fill(a.get(), rng, 4000);
  MakeIndex(b.get(), 16, 256);
  Model ma = ModelOf(a.get());
  for (const auto& kv : ma)
    ASSERT_EQ(Insert(b.get(), kv.second), 0);
  // Index b starts as a copy of a and then diverges, so the two models are the only two states
  // that a reload may show.
  Mutate(b.get(), rng, 50);
  Model mb = ModelOf(b.get());
  for (int base = 0; base <= 1; ++base) {
    for (int phase = 0; phase <= 1; ++phase) {
      bool completed = false;
      // k moves the kill one sync further each time, until the child finishes without reaching it.
      // The limit of 64 merely ends the loop if that never happens, and the check after it then
      // fails.
      for (int64_t k = 0; k < 64 && !completed; ++k) {
        SCOPED_TRACE(testing::Message() << "base " << base << " phase " << phase << " sync " << k);
        TempDir d;
        ASSERT_EQ(Checkpoint(a.get(), 10, d.path), 0);
        // Forgetting the chain before the fork makes the child write a base; otherwise it inherits
        // the parent's fingerprints and writes a delta.
        if (base) pidx_store_chain_forget(d.path.c_str());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          waltest::arm_kill_at_sync(k, phase);
          int rc = Checkpoint(b.get(), 20, d.path);
          // _exit skips the destructors, so the child does not clean up the directory that the
          // parent is about to load. Code 3 separates a failed checkpoint from a kill.
          _exit(rc == 0 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
          ASSERT_EQ(WEXITSTATUS(status), 0);
          completed = true;
        } else {
          ASSERT_TRUE(WIFSIGNALED(status));
        }
        // The first pass loads what the kill left behind. The second loads again after collection,
        // which must not have removed a file that the surviving manifest needs.
        for (int pass = 0; pass < 2; ++pass) {
          int rc = 0;
          uint64_t seq = 0;
          auto r = Loaded(d.path, 16, &rc, &seq);
          ASSERT_EQ(rc, 0) << pidx_store_last_read_cause();
          ASSERT_TRUE(seq == 10 || seq == 20);
          if (completed) {
            EXPECT_EQ(seq, 20u);
          }
          ExpectSameIndex(seq == 10 ? ma : mb, r->get(), true);
          pidx_chain_gc(d.path.c_str());
        }
      }
      EXPECT_TRUE(completed);
    }
  }
}

// A failed incremental checkpoint leaves the published chain as it was and makes the next one a base.
TEST_F(PidxChain, FailedDeltaKeepsPublishedChainAndNextIsBase) {
  TestIndex src;
  MakeIndex(src.get(), 8, 256);
  std::mt19937_64 rng(113);
  Fill(src.get(), rng, 3000);
  ASSERT_EQ(Checkpoint(src.get(), 10), 0);
  Model before = ModelOf(src.get());
  std::set<std::string> files = ChainFiles(dir.path);
  Mutate(src.get(), rng, 30);
  uint64_t failures = Stats().failures;
  // A non-zero answer from the observer makes the sync fail, here at phase 0 of each one, so the
  // checkpoint fails without the process being killed.
  g_ledger_sync_observer = [](int, int, int phase) { return phase == 0 ? 1 : 0; };
  EXPECT_EQ(Checkpoint(src.get(), 20), -1);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(Stats().failures, failures + 1);
  EXPECT_TRUE(Logged("incremental checkpoint at seq=20 failed"));
  // Equal sets mean that the failed attempt left neither a delta nor a temporary file behind.
  EXPECT_EQ(ChainFiles(dir.path), files);
  int rc = 0;
  uint64_t seq = 0;
  auto r = Loaded(dir.path, 8, &rc, &seq);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(seq, 10u);
  ExpectSameIndex(before, r->get(), true);
  ASSERT_EQ(Checkpoint(src.get(), 30), 0);
  // The failure discarded the fingerprints, so the writer can no longer tell which buckets changed
  // and writes everything. The reason is the same text as after a process start.
  EXPECT_EQ(Stats().last_was_base, 1u);
  EXPECT_STREQ(Stats().base_reason, "no fingerprints for the published chain (process start or a failed write)");
}

// A one-partition index with fewer than eight live rows is one bucket.
TEST_F(PidxChain, SmallIndexIsOneBucket) {
  TestIndex src;
  MakeIndex(src.get(), 1, 64);
  std::mt19937_64 rng(114);
  Fill(src.get(), rng, 5);
  ASSERT_EQ(Checkpoint(src.get(), 10), 0);
  // shift starts at 9 so that the expected 0 shows the call really wrote it.
  uint32_t pc = 0, shift = 9;
  ASSERT_EQ(pidx_store_chain_shape(dir.path.c_str(), &pc, &shift), 0);
  EXPECT_EQ(pc, 1u);
  EXPECT_EQ(shift, 0u);
  EXPECT_EQ(Stats().buckets, 1u);
  int rc = 0;
  auto r = Loaded(dir.path, 1, &rc);
  ASSERT_EQ(rc, 0);
  ExpectSameIndex(ModelOf(src.get()), r->get(), true);
}

// Checkpoints taken while another thread keeps changing the index: every one loads, and the checkpoint
// after the writer stops reloads to exactly the final index.
TEST_F(PidxChain, CheckpointsBesideConcurrentWriters) {
  TestIndex src;
  MakeIndex(src.get(), 16, 1024);
  std::mt19937_64 rng(115);
  Fill(src.get(), rng, 10000);
  ASSERT_EQ(Checkpoint(src.get(), 1), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The thread has its own generator, since sharing rng with the test's thread would be a data
    // race. Every third entry is removed right after its insert, so the checkpoints meet both
    // growth and removals.
    std::mt19937_64 wrng(116);
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      PartitionEntry e = RandomEntry(wrng);
      Insert(src.get(), e);
      if (i % 3 == 0) Remove(src.get(), e.id);
    }
  });
  // While the writer runs there is no fixed state to compare with, so these ten rounds check just
  // that each checkpoint loads.
  for (uint64_t seq = 2; seq < 12; ++seq) {
    ASSERT_EQ(Checkpoint(src.get(), seq), 0);
    int rc = 0;
    auto r = Loaded(dir.path, 16, &rc);
    ASSERT_EQ(rc, 0) << pidx_store_last_read_cause();
  }
  stop = true;
  // The join comes before the pending growth, the last checkpoint and the model, so all three see
  // the same final index.
  writer.join();
  partition_index_grow_pending(src.get());
  ASSERT_EQ(Checkpoint(src.get(), 100), 0);
  int rc = 0;
  auto r = Loaded(dir.path, 16, &rc);
  ASSERT_EQ(rc, 0);
  ExpectSameIndex(ModelOf(src.get()), r->get(), true);
}
