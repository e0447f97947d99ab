// The checkpoint mirror's directory and configuration: nested directories made and refused, only mirror
// directories removed, the mirror configured as a private engine under the live data directory, and the published
// pair's signature following the files.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_ckpt_runtime.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "support/apply_test_support.h"
#include "support/node_api.h"
#include "support/snapshot_test_support.h"

namespace {

using applytest::BareEngine;
using applytest::slurp;
using applytest::write_file;

// stat follows symbolic links, and any failure counts as "no directory". A false result therefore
// covers a path that is gone as well as one that is a regular file.
bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CheckpointMirrorDirs, MkdirMakesParentsAndRefusesWhatItCannotMake) {
  BareEngine b;
  // None of the three levels is made here first, so one call has to make the parents too.
  std::string deep = b.file("a/b/c");
  EXPECT_EQ(checkpoint_mkdir_p(deep.c_str()), 0);
  EXPECT_TRUE(is_dir(deep));
  // Repeating the call on a directory that already stands is success, not an error.
  EXPECT_EQ(checkpoint_mkdir_p((deep + "/").c_str()), 0) << "existing, trailing slash";
  write_file(b.file("plain"), "x");
  // Each path fails for a different reason. "plain/sub" needs a directory where a file stands, and
  // "plain" exists but is no directory, so existence alone must not count as success. The long
  // path is one slash and 4095 letters, 4096 characters before the terminator.
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"empty", ""},
      {"through a regular file", b.file("plain/sub")},
      {"a regular file itself", b.file("plain")},
      {"4096 characters", "/" + std::string(4095, 'x')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkpoint_mkdir_p(c.path.c_str()), -1) << c.what;
}

TEST(CheckpointMirrorDirs, OnlyAMirrorDirectoryIsRemovedAndNothingThroughALink) {
  BareEngine b;
  std::string keep = b.file("keep");
  ASSERT_EQ(checkpoint_mkdir_p(keep.c_str()), 0);
  write_file(keep + "/precious", "data");
  // The last component has the same form as the names the configuration test below expects,
  // checkpoint_mirror_ and two numbers. The keep directory has no such name, and that is the
  // difference the refusal further down rests on.
  std::string mirror = b.file("runtime/checkpoint_mirror_1_1");
  ASSERT_EQ(checkpoint_mkdir_p((mirror + "/snapshot/deeper").c_str()), 0);
  write_file(mirror + "/snapshot/deeper/f", "x");
  write_file(mirror + "/top", "y");
  // The link sits inside the tree to be removed and points at a directory outside it. A removal
  // that descended through links would delete keep/precious.
  ASSERT_EQ(symlink(keep.c_str(), (mirror + "/link").c_str()), 0);

  for (const char* refused : {"", "/"})
    EXPECT_EQ(checkpoint_mirror_remove_tree(refused), -1) << refused;
  EXPECT_EQ(checkpoint_mirror_remove_tree(keep.c_str()), -1) << "not a mirror directory";
  EXPECT_TRUE(is_dir(keep));

  // One call has to empty nested directories, plain files and the link before the top directory
  // can go.
  EXPECT_EQ(checkpoint_mirror_remove_tree(mirror.c_str()), 0);
  EXPECT_FALSE(is_dir(mirror));
  EXPECT_EQ(slurp(keep + "/precious"), "data") << "the link was removed, not followed";
  // A missing directory counts as removed, so cleanup can be repeated without first checking what
  // is left.
  EXPECT_EQ(checkpoint_mirror_remove_tree(mirror.c_str()), 0) << "already gone";
}

TEST(CheckpointMirrorConfig, APrivateEngineUnderTheLiveRuntimeDirectory) {
  BareEngine b;
  // The fields set below are nonzero or nonempty, so a value carried over from the live node into
  // a field the mirror must reset would show up in the checks.
  NodeConfig& live = b.e()->config;
  live.partition_count = 64;
  live.wal_lane_count = 1;
  live.replica_count = 2;
  live.peer_count = 1;
  // Index 2 lies beyond the peer count of 1. Clearing just the counted entries would leave this
  // address in the mirror's configuration.
  snprintf(live.peer_addr[2], sizeof live.peer_addr[2], "%s", "127.0.0.1:7702");
  live.audit_log_enabled = 1;
  live.wal_archive_enabled = 1;
  live.async_flush = 1;
  live.snapshot_interval_batches = 500;
  live.hot_ring_slots = 4096;
  snprintf(live.otlp_endpoint, sizeof live.otlp_endpoint, "%s", "http://127.0.0.1:4318");

  // The structure starts zeroed, so the 64 partitions expected later can only have come through
  // the call.
  NodeConfig m{};
  char path[CHECKPOINT_MIRROR_PATH_MAX];
  ASSERT_EQ(checkpoint_mirror_config_from_live(b.e(), &m, path, sizeof path), 0);
  // The name carries the process id followed by a part that is not pinned here. The comparison is
  // a starts-with test over the length of the prefix.
  std::string prefix = b.file("runtime/checkpoint_mirror_") + std::to_string(getpid()) + "_";
  ASSERT_EQ(std::string(path).compare(0, prefix.size(), prefix), 0) << path;
  EXPECT_STREQ(m.data_dir, path);
  // The pairs hold pointers into m, not copies, so m has to stay in place while the loop reads
  // them.
  const std::pair<const char*, const char*> dirs[] = {
      {m.wal_dir, "/wal"},
      {m.segments_dir, "/segments"},
      {m.snapshot_dir, "/snapshot"},
      {m.meta_dir, "/meta"},
      {m.wal_archive_dir, "/wal_archive"},
      {m.dedup_dir, "/dedup"},
      {m.index_cold_dir, "/indexes/cold"},
  };
  for (const auto& [field, name] : dirs)
    EXPECT_EQ(std::string(field), std::string(path) + name);
  // The configuration step itself makes these three directories on disk. The other paths are just
  // filled in as strings at this point.
  for (const char* made : {"/snapshot", "/meta", "/dedup"})
    EXPECT_TRUE(is_dir(std::string(path) + made)) << made;
  EXPECT_FALSE(is_dir(std::string(path) + "/wal")) << "the engine open makes its own stores' directories";

  EXPECT_EQ(m.partition_count, 64u) << "sizing stays the live engine's";
  EXPECT_EQ(m.replica_count, 0u);
  EXPECT_EQ(m.peer_count, 0u);
  EXPECT_EQ(m.peer_addr[2][0], 0);
  EXPECT_EQ(m.audit_log_enabled, 0u);
  EXPECT_EQ(m.wal_archive_enabled, 0u);
  EXPECT_EQ(m.async_flush, 0u);
  EXPECT_EQ(m.snapshot_interval_batches, 0u);
  EXPECT_EQ(m.otlp_endpoint[0], 0);
  // Not every size is inherited: the live engine's 4096 slots shrink to 1, while the partition
  // count is kept.
  EXPECT_EQ(m.hot_ring_slots, 1u);

  // Each mirror gets a directory of its own.
  NodeConfig m2{};
  char path2[CHECKPOINT_MIRROR_PATH_MAX];
  ASSERT_EQ(checkpoint_mirror_config_from_live(b.e(), &m2, path2, sizeof path2), 0);
  // Both paths come from the same process and share the process id, so the part after it must
  // differ between calls.
  EXPECT_STRNE(path, path2);
  // The configuration call leaves directories behind on success, and the caller has to remove
  // them.
  EXPECT_EQ(checkpoint_mirror_remove_tree(path), 0);
  EXPECT_EQ(checkpoint_mirror_remove_tree(path2), 0);
}

TEST(CheckpointMirrorConfig, AMirrorPathThatDoesNotFitIsRefused) {
  BareEngine b;
  NodeConfig m{};
  // The fixed part checkpoint_mirror_ alone has 18 characters, so no mirror path fits in 16 bytes
  // whatever the data directory is.
  char small[16];
  EXPECT_EQ(checkpoint_mirror_config_from_live(b.e(), &m, small, sizeof small), -1);
  // The data directory fills its field: the mirror's own paths cannot fit theirs.
  NodeConfig& live = b.e()->config;
  // The subtracted 2 stands for the added slash and the terminator. With a 256-byte field and a
  // 20-character base, 20 + 1 + 234 gives 255 characters, which fills the field exactly without
  // being cut.
  std::string longer = b.dir.path + "/" + std::string(sizeof(live.data_dir) - b.dir.path.size() - 2, 'd');
  ASSERT_EQ(checkpoint_mkdir_p(longer.c_str()), 0);
  snprintf(live.data_dir, sizeof live.data_dir, "%s", longer.c_str());
  char path[CHECKPOINT_MIRROR_PATH_MAX];
  EXPECT_EQ(checkpoint_mirror_config_from_live(b.e(), &m, path, sizeof path), -1);
  // The path is read after a failed call, so the function must leave a terminated string in it
  // even when it returns -1.
  EXPECT_FALSE(is_dir(path)) << "a mirror that cannot be configured leaves nothing behind";
}

TEST(CheckpointWarmFilesSig, FollowsThePublishedPair) {
  BareEngine b;
  uint64_t none = checkpoint_warm_files_sig(b.e());
  EXPECT_EQ(none, checkpoint_warm_files_sig(b.e())) << "stable while nothing changes";
  write_file(b.file("state_snapshot.dat"), "snapshot");
  uint64_t one = checkpoint_warm_files_sig(b.e());
  EXPECT_NE(one, none);
  // The snapshot file is left alone here, so the change has to come from the partition index: the
  // signature covers both files.
  write_file(b.file("partition_idx.dat"), "pidx");
  uint64_t two = checkpoint_warm_files_sig(b.e());
  EXPECT_NE(two, one);
  // A replaced file (a new inode and size), as a publish renames one into place.
  write_file(b.file("state_snapshot.dat.tmp"), "snapshot, newer");
  ASSERT_EQ(rename(b.file("state_snapshot.dat.tmp").c_str(), b.file("state_snapshot.dat").c_str()), 0);
  EXPECT_NE(checkpoint_warm_files_sig(b.e()), two);
}

// A node alone checkpoints at what it published, with the term of the last log entry; a clustered node waits for
// the cluster's committed and applied index (nothing yet, without replication).
TEST(CheckpointTarget, ANodeAloneStandsOnWhatItPublished) {
  snaptest::TransferEngine node;
  // Both outputs start at 7, so a call that left seq untouched would fail the check for 0.
  uint64_t seq = 7, term = 7;
  checkpoint_pick_target(node.e(), &seq, &term);
  EXPECT_EQ(seq, 0u) << "nothing committed yet";
  snaptest::setup_registry(node);
  snaptest::write_load(node, 3, 6, nullptr);
  uint64_t published = node.e()->published_batch_seq.load();
  ASSERT_GT(published, 0u);
  checkpoint_pick_target(node.e(), &seq, &term);
  EXPECT_EQ(seq, published);
  uint64_t last_term = 99;
  // The expected term is read straight from the log, at the last seq written in lane 0, so it is
  // found independently of the function under test.
  ASSERT_EQ(wal_fetch_term(node.w(), 0, wal_lane_last_written_seq(node.w(), 0), &last_term), 0);
  EXPECT_EQ(term, last_term);

  // Setting the peer count is enough to switch the rule. No replication runs, so the target falls
  // from the published seq to 0 although the published seq itself has not changed.
  node.e()->config.peer_count = 1;
  checkpoint_pick_target(node.e(), &seq, &term);
  EXPECT_EQ(seq, 0u) << "a clustered node stands only on what the cluster committed";
  // The node is put back to standing alone before the null-engine call and before its teardown.
  node.e()->config.peer_count = 0;
  checkpoint_pick_target(nullptr, &seq, &term);
  EXPECT_EQ(seq, 0u);
}

// A live node and mirror engines opened the way a checkpoint opens them, with the log written to a file of its own
// (the warm record's lines are INFO, below what the log capture sees).
struct WarmRig {
  snaptest::TransferEngine live;
  FILE* log = tmpfile();
  // The live engine is a member and is already open when this body runs, so lines logged while it
  // opened do not reach the file.
  WarmRig() {
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_set_output(log);
  }
  // The output must go back to stderr before the file is closed. The live engine is destroyed
  // after this body, and anything it logs while closing would otherwise go to a closed stream.
  ~WarmRig() {
    ledger_log_set_output(stderr);
    waltest::quiet_logs();
    fclose(log);
  }
  // The "checkpoint_warm_discarded" lines logged so far.
  std::vector<std::string> reasons() { return snaptest::logged_lines(log, "checkpoint_warm_discarded"); }
  // A mirror engine in a directory of its own; its path in `path`.
  LedgerEngine* mirror(std::string* path) { return snaptest::open_empty_mirror(live.e(), path); }
  // Keeps a new mirror at seq 5, published at the live snapshot seq, built `age_ns` ago.
  std::string keep(uint64_t age_ns = 0) {
    std::string path;
    LedgerEngine* m = mirror(&path);
    LedgerEngine* e = live.e();
    // The snapshot seq and install generation are read from the live node at this moment, so the
    // record matches until a test changes something. Subtracting the age backdates the build time,
    // which avoids waiting for hours. The record takes over the mirror, and callers get just the
    // path so they can check whether the directory survives.
    checkpoint_warm_keep(e, m, path.c_str(), 5, 1, e->ckpt.snapshot_index.load(), e->write.install_generation.load(),
                         nullptr, 0, ledger_mono_ns() - age_ns);
    return path;
  }
  CheckpointMirror* take(int periodic) {
    // The install generation is read again at the time of taking, so one that moved after keep no
    // longer equals the recorded value. The tests of the age rule pass periodic as 1, the others
    // 0.
    return checkpoint_warm_take(live.e(), live.e()->write.install_generation.load(), periodic);
  }
};

TEST(CheckpointWarmRecord, KeptTakenAndReleased) {
  WarmRig rig;
  LedgerEngine* e = rig.live.e();
  std::string path = rig.keep();
  EXPECT_EQ(e->ckpt_gauges.warm_mirror_kept.load(), 1u);
  CheckpointMirror* r = rig.take(0);
  ASSERT_NE(r, nullptr);
  // Taking hands the record to the caller. The slot is emptied, which is why a second take returns
  // null.
  EXPECT_EQ(e->warm->slot.load(), nullptr) << "a taken record leaves the slot empty";
  EXPECT_EQ(r->applied_seq, 5u);
  EXPECT_EQ(r->lane_count, 1u);
  EXPECT_EQ(r->lane_seqs[0], 5u);
  EXPECT_STREQ(r->path, path.c_str());
  EXPECT_EQ(rig.take(0), nullptr);
  // The taken record is put back so that the release has something to free. Otherwise the test
  // would have to free it itself.
  e->warm->slot.store(r);
  engine_checkpoint_warm_release(e);
  EXPECT_EQ(e->warm->slot.load(), nullptr);
  EXPECT_EQ(e->ckpt_gauges.warm_mirror_kept.load(), 0u);
  EXPECT_FALSE(is_dir(path)) << "the released mirror's directory is removed";
  engine_checkpoint_warm_release(e);  // nothing kept: nothing to do
}

TEST(CheckpointWarmRecord, ARecordThatNoLongerMatchesIsDiscardedWithItsReason) {
  struct Case {
    const char* reason;
    // Each function makes one disagreement between the live node and the kept record. Raising the
    // snapshot index by 9, for example, leaves the record with the older value. The functions
    // capture nothing, so they convert to plain function pointers.
    void (*change)(LedgerEngine*, const std::string& dir);
  } cases[] = {
      {"checkpoint_warm_mirror is off",
       [](LedgerEngine* e, const std::string&) { e->config.checkpoint_warm_mirror = 0; }},
      {"a snapshot install ran since", [](LedgerEngine* e, const std::string&) { e->write.install_generation += 2; }},
      {"another writer published a snapshot since",
       [](LedgerEngine* e, const std::string&) { e->ckpt.snapshot_index.store(e->ckpt.snapshot_index.load() + 9); }},
      {"turned off after a periodic cold checkpoint found it diverged",
       [](LedgerEngine* e, const std::string&) { e->warm_audit->warm_disabled.store(1); }},
      {"the published snapshot or partition index changed on disk",
       [](LedgerEngine*, const std::string& dir) { applytest::write_file(dir + "/partition_idx.dat", "changed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // A new rig for each case keeps one change, and its log line, from reaching the next.
    WarmRig rig;
    std::string path = rig.keep();
    // The change has to come after the mirror is kept, since keeping records the live values of
    // that moment.
    c.change(rig.live.e(), rig.live.path);
    EXPECT_EQ(rig.take(0), nullptr);
    EXPECT_FALSE(is_dir(path));
    EXPECT_EQ(rig.live.e()->ckpt_gauges.warm_mirror_kept.load(), 0u);
    // One discard must log exactly one line. The text searched for runs from the opening bracket
    // to the semicolon, so the whole reason has to match and not just a part of it.
    ASSERT_EQ(rig.reasons().size(), 1u);
    EXPECT_NE(rig.reasons()[0].find(std::string("discarded (") + c.reason + ";"), std::string::npos)
        << rig.reasons()[0];
  }
}

TEST(CheckpointWarmRecord, ACheckpointReplacesAnOldWarmMirrorByAColdBuild) {
  // 3,600 seconds times 1,000,000,000 nanoseconds. Seven hours is 25,200,000,000,000, far beyond
  // 32 bits.
  constexpr uint64_t HOUR = 3600000000000ULL;
  struct Case {
    const char* what;
    // The age keeps growing on the real clock after the mirror is kept. The first case stops one
    // second short of the hour to leave room for the steps before the take.
    uint64_t age_ns;
    uint64_t target_lag;  // seqs the published position stands above the mirror
    bool used;
  } cases[] = {
      {"under an hour", HOUR - 1000000000ULL, 0, true},
      {"two hours, a short lag: a cold build costs little", 2 * HOUR, 10, false},
      {"two hours, a long lag: a cold build would replay too much", 2 * HOUR, 4001, true},
      {"seven hours, whatever the lag", 7 * HOUR, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WarmRig rig;
    LedgerEngine* e = rig.live.e();
    e->config.snapshot_interval_batches = 0;  // four intervals count as 4,000 seqs
    e->config.checkpoint_warm_audit = 0;      // with the content check on, the mirror is imaged (below)
    std::string path = rig.keep(c.age_ns);
    // The kept mirror stands at seq 5, so the lag is exactly what the case names. A lag of 4001
    // publishes 4006, one seq over the 4,000 limit, and the mirror stays in use; a lag of 10
    // publishes 15 and the mirror is dropped.
    e->published_batch_seq.store(5 + c.target_lag);
    CheckpointMirror* r = rig.take(1);
    EXPECT_EQ(r != nullptr, c.used);
    if (r != nullptr) {
      // A record that was taken belongs to the caller, and release would not find it in the slot,
      // so it is freed here.
      checkpoint_warm_free(r);
    } else {
      ASSERT_EQ(rig.reasons().size(), 1u);
      EXPECT_NE(rig.reasons()[0].find("periodic cold checkpoint"), std::string::npos);
    }
    // This fails only when the take returned null and the directory is still there. For a mirror
    // that was used it claims nothing.
    EXPECT_FALSE(is_dir(path) && r == nullptr);
  }
}

// With the content check on (and one lane), a mirror due for its periodic cold build leaves an image of itself for
// the cold build to be compared with, instead of a discard line; a second image is not taken while one waits.
TEST(CheckpointWarmRecord, APeriodicColdBuildImagesTheWarmMirrorForTheContentCheck) {
  WarmRig rig;
  LedgerEngine* e = rig.live.e();
  snaptest::setup_registry(rig.live);
  snaptest::write_load(rig.live, 14, 20, nullptr);
  std::string path = rig.keep(7 * 3600000000000ULL);
  // Null tells the caller to build cold, just as after a discard. The difference shows in the
  // empty list of reasons and in the waiting image.
  EXPECT_EQ(rig.take(1), nullptr);
  EXPECT_FALSE(is_dir(path)) << "the imaged mirror is freed";
  EXPECT_EQ(e->ckpt_gauges.warm_mirror_kept.load(), 0u);
  EXPECT_TRUE(rig.reasons().empty());
  WarmAuditImage* image = e->warm_audit->image.load();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->seq, 5u);
  std::string second = rig.keep(7 * 3600000000000ULL);
  EXPECT_EQ(rig.take(1), nullptr);
  // The pointers are compared, so a new image with the same seq would not pass.
  EXPECT_EQ(e->warm_audit->image.load(), image) << "the waiting image stays";
  ASSERT_EQ(rig.reasons().size(), 1u);
  EXPECT_NE(rig.reasons()[0].find("periodic cold checkpoint"), std::string::npos);
  // The slot is already empty here, yet the call still has work to do: it also frees the waiting
  // image.
  engine_checkpoint_warm_release(e);
  EXPECT_EQ(e->warm_audit->image.load(), nullptr);
}

uint32_t account_count(LedgerEngine* e) {
  // The buffer has room for the configured maximum and one more, so it is never empty. The records
  // are thrown away and only the count is returned.
  std::vector<AccountRecord> records(e->config.max_accounts + 1);
  return ledger_account_dir_flatten(&e->accounts, records.data(), uint32_t(records.size()));
}

// A mirror seeded from the published pair stands where the live node stood when it published: the same accounts,
// holds, identities and state fingerprint, at the snapshot's seq.
TEST(CheckpointMirrorSeed, AMirrorSeededFromThePublishedPairStandsAtItsSeq) {
  WarmRig rig;
  LedgerEngine* e = rig.live.e();
  snaptest::setup_registry(rig.live);
  snaptest::write_load(rig.live, 11, 40, nullptr);
  uint64_t seq = 0;
  ASSERT_EQ(ledger_write_state_snapshot(e, &seq), SNAPSHOT_WRITTEN);
  // Without open reservations, the later comparison of holds would match two empty sets and prove
  // nothing.
  ASSERT_FALSE(snaptest::holds_of(e).empty()) << "the load leaves reservations open";
  std::string path;
  LedgerEngine* m = rig.mirror(&path);
  uint64_t base = 0, term = 0, pidx_seq = 0, coverage = 0;
  CheckpointLanes lanes{};
  const char* stage = nullptr;
  ASSERT_EQ(checkpoint_seed_mirror_from_live(m, e, &base, &term, &lanes, &pidx_seq, &coverage, &stage, nullptr), 0)
      << stage;
  // The base and the partition index seq must both equal the seq just written, which shows that
  // the two files belong to the same publish.
  EXPECT_EQ(base, seq);
  EXPECT_EQ(pidx_seq, seq);
  EXPECT_EQ(m->published_batch_seq.load(), seq);
  // Nothing is written to the live node after the snapshot, so its current state is still the
  // state in the files and the two can be compared directly.
  EXPECT_EQ(engine_state_fingerprint(m), engine_state_fingerprint(e));
  EXPECT_TRUE(snaptest::holds_of(m) == snaptest::holds_of(e));
  EXPECT_TRUE(snaptest::identities_of(&m->partition_index) == snaptest::identities_of(&e->partition_index));
  // No warm record holds this mirror, so the test owns it. The engine is shut down and deleted
  // before its directory is removed from under it.
  ledger_shutdown(m);
  delete m;
  EXPECT_EQ(checkpoint_mirror_remove_tree(path.c_str()), 0);
}

// Before any snapshot the mirror starts from the registry files and the account store, at base 0; a published pair
// that is not coherent names the step that found it so.
TEST(CheckpointMirrorSeed, WithoutASnapshotFromTheAccountStoreAndAnIncoherentPairNamesItsStage) {
  {
    WarmRig rig;
    snaptest::setup_registry(rig.live);
    std::string path;
    LedgerEngine* m = rig.mirror(&path);
    // The values start at 9, so a base of 0 shows that the call wrote it.
    uint64_t base = 9, term = 9, pidx_seq = 9, coverage = 9;
    CheckpointLanes lanes{};
    const char* stage = nullptr;
    ASSERT_EQ(
        checkpoint_seed_mirror_from_live(m, rig.live.e(), &base, &term, &lanes, &pidx_seq, &coverage, &stage, nullptr),
        0)
        << stage;
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(account_count(m), account_count(rig.live.e()));
    // Two empty account stores would also have equal counts, so the count must be above zero.
    EXPECT_GT(account_count(m), 0u);
    // With base 0 the next batch is 0 + 1.
    EXPECT_EQ(m->next_global_batch_seq.load(), 1u);
    ledger_shutdown(m);
    delete m;
    checkpoint_mirror_remove_tree(path.c_str());
  }
  struct Case {
    const char* stage;
    void (*damage)(const std::string& dir, const std::string& old_pidx);
  } cases[] = {
      {"pidx-absent", [](const std::string& dir, const std::string&) { unlink((dir + "/partition_idx.dat").c_str()); }},
      {"pidx-read",
       [](const std::string& dir, const std::string&) {
         std::string bytes = slurp(dir + "/partition_idx.dat");
         // Exclusive-or with a nonzero value always changes the byte, and the file keeps its
         // length, so the content is all that can give the damage away.
         bytes[bytes.size() / 2] ^= 0x5a;  // the header stands, the body does not check
         applytest::write_file(dir + "/partition_idx.dat", bytes);
       }},
      {"pidx-seq-mismatch",
       [](const std::string& dir, const std::string& old_pidx) {
         // This file is intact but comes from the earlier of two snapshots, so its seq is behind
         // that of the state snapshot beside it.
         applytest::write_file(dir + "/partition_idx.dat", old_pidx);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    WarmRig rig;
    LedgerEngine* e = rig.live.e();
    snaptest::setup_registry(rig.live);
    snaptest::write_load(rig.live, 12, 6, nullptr);
    uint64_t seq = 0;
    ASSERT_EQ(ledger_write_state_snapshot(e, &seq), SNAPSHOT_WRITTEN);
    // The index must be copied between the two snapshots, because the second one replaces the
    // file.
    std::string old_pidx = slurp(rig.live.path + "/partition_idx.dat");
    // The second load moves the node forward, so the next snapshot has a higher seq than the saved
    // index.
    snaptest::write_load(rig.live, 13, 6, nullptr);
    ASSERT_EQ(ledger_write_state_snapshot(e, &seq), SNAPSHOT_WRITTEN);
    c.damage(rig.live.path, old_pidx);
    std::string path;
    LedgerEngine* m = rig.mirror(&path);
    uint64_t base = 0, term = 0, pidx_seq = 0, coverage = 0;
    CheckpointLanes lanes{};
    const char* stage = nullptr;
    EXPECT_EQ(checkpoint_seed_mirror_from_live(m, e, &base, &term, &lanes, &pidx_seq, &coverage, &stage, nullptr), -1);
    EXPECT_STREQ(stage, c.stage);
    // A failed seed does not close or free the mirror, so the caller cleans up in the same order
    // as after success.
    ledger_shutdown(m);
    delete m;
    checkpoint_mirror_remove_tree(path.c_str());
  }
}

}  // namespace
