// The boot's dedup coverage proof: the coverage sidecar, the covering marker downgrade (written or not), the
// interrupted install (refused, redone at the booted snapshot with each step that cannot be made durable, settled
// below it or after the reload), the partition-index checkpoint choice, the tier's coverage against the delegation
// (covered, rebuilt from segments, republished into a run tier, refused with each text), the snapshot dedup reload
// and the tier coverage it advances, the purged-history refusal and the rebuilds and missing-identity retry after
// the replay.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "apply/ledger_boot_proof.h"
#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "apply/replicated_registry_support.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine_record_gaps.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/ledger_segment.h"
#include "store/snapshot_store.h"
#include "support/apply_test_support.h"
#include "support/higher_floor_steps.h"

namespace {

using namespace applytest;

// A tier whose coverage, quarantine and reset answers the test sets.
struct FakeTier {
  // The ops table holds plain functions, and these fakes ignore their handle argument, so the
  // answers and counters are static and shared by every FakeTier. Two tiers alive at once would
  // read and write the same values, so a test keeps one at a time.
  static inline uint64_t coverage = 0;
  static inline uint64_t quarantined = 0;
  static inline int resets = 0;
  static inline int reset_rc = 0;
  static inline int retires = 0;
  static inline int retire_rc = 0;
  static inline int advance_rc = 0;
  static inline uint64_t advanced_to = 0;
  static uint64_t coverage_seq(DedupStoreHandle*) { return coverage; }
  static uint64_t quarantine(DedupStoreHandle*) { return quarantined; }
  // The attempt is counted before the scripted failure returns, so a failing retire still shows in
  // retires. The quarantined count drops to 0 only on success; after a failure the tier goes on
  // reporting its unreadable runs.
  static int retire(DedupStoreHandle*) {
    retires++;
    if (retire_rc != 0) return retire_rc;
    quarantined = 0;
    return 0;
  }
  static int reset(DedupStoreHandle*) {
    resets++;
    return reset_rc;
  }
  // A scripted failure returns before anything is stored. A tier built with coverage 2 still
  // reports 2 afterwards, and advanced_to stays 0, which is how a test tells a refused advance
  // from one that was never noticed.
  static int advance(DedupStoreHandle*, uint64_t seq) {
    if (advance_rc != 0) return advance_rc;
    advanced_to = seq;
    coverage = seq;
    return 0;
  }
  // Only the name and the callbacks the tests script are filled in; the rest of the table is left
  // value-initialised. The name matters as well: it appears in the expected messages, as in "fake
  // covers seq=5".
  static DedupStoreOps ops() {
    DedupStoreOps o{};
    o.name = "fake";
    o.coverage_seq = coverage_seq;
    o.quarantined = quarantine;
    o.retire_quarantined = retire;
    o.reset = reset;
    o.coverage_advance = advance;
    return o;
  }
  // The table is declared before the handle because the handle takes its address, and members are
  // initialised in declaration order. The handle therefore points into this object: it must not
  // outlive the tier, and a copied FakeTier would still point at the table of the one it was
  // copied from.
  DedupStoreOps table = ops();
  DedupStoreHandle handle{&table, nullptr};
  // Every static is put back here so that nothing set by an earlier test or loop pass carries
  // over. A test must therefore set reset_rc, retire_rc or advance_rc after it constructs the
  // tier; set earlier, they would be zeroed again.
  FakeTier(uint64_t cov = 0, uint64_t q = 0) {
    coverage = cov;
    quarantined = q;
    resets = 0;
    reset_rc = 0;
    retires = 0;
    retire_rc = 0;
    advance_rc = 0;
    advanced_to = 0;
  }
};

// A bare engine with a partition index and a history segment directory of its own.
struct ProofRig {
  // The bare engine comes first so that it is destroyed last: the segment directory is built under
  // its path, and the destructor body still reaches the engine through e().
  BareEngine bare;
  std::unique_ptr<SegmentDirectory> segs = std::make_unique<SegmentDirectory>();
  bool index = false;
  ProofRig() {
    // The directory is made before segment_dir_init is given its path, and the engine gets the
    // pointer only once the scan has run. The engine borrows it; the rig stays the owner.
    std::string dir = bare.file("segments");
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(segment_dir_init(segs.get(), dir.c_str(), 16, 2), 0);
    EXPECT_EQ(segment_dir_scan(segs.get()), 0);
    e()->segments = segs.get();
    // Whether the index was initialised is remembered, so that the destructor destroys it only if
    // there is something to destroy.
    index = partition_index_init(&e()->partition_index, nullptr, 4, 256) == 0;
    EXPECT_TRUE(index);
  }
  // The borrowed pointers are cleared first, before the segment directory is shut down and before
  // the bare engine is torn down after this body. A FakeTier declared after the rig is already
  // gone by now, so dedup_store may be stale here; it is overwritten, not followed.
  ~ProofRig() {
    e()->segments = nullptr;
    e()->dedup_store = nullptr;
    engine_install_hidden_free(e());
    segment_dir_shutdown(segs.get());
    if (index) partition_index_destroy(&e()->partition_index);
  }
  LedgerEngine* e() { return bare.e(); }
  std::string file(const char* name) const { return bare.file(name); }
  // Records of seqs first..last, one per seq; a damaged one fails its CRC when read back.
  void records(uint64_t first, uint64_t last, bool damaged = false) {
    // The transfer id and the batch seq both equal s, so records(4, 9) leaves exactly the ids and
    // seqs 4 to 9 on disk and the lowest retained seq is 4. Tests choose the first seq to decide
    // whether the segments reach back to genesis.
    for (uint64_t s = first; s <= last; s++) {
      TxnSegmentRecord r{};
      put_u64le(r.bytes + TxnSegmentRecord::TRANSFER_ID, s);
      put_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ, s);
      put_u32le(r.bytes + TxnSegmentRecord::LEDGER, 1);
      r.bytes[TxnSegmentRecord::PHASE] = 1;
      // The CRC is computed after all other fields are set, since a field changed later would no
      // longer match it. Flipping one bit of the result gives a value that is certain to differ
      // from the right one, while the record keeps its size and the write still succeeds.
      put_u32le(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r) ^ (damaged ? 1u : 0u));
      // An ASSERT here leaves this helper, not the test that called it; the failure is recorded
      // and the calling test runs on.
      ASSERT_GT(segment_write_txn(segs.get(), &r), 0);
    }
  }
  // A partition-index checkpoint at seq (with a coverage record when cov is not UINT64_MAX).
  void checkpoint(uint64_t seq, uint64_t cov = UINT64_MAX) {
    // The checkpoint is written from an empty index, because the tests look at its seq and its
    // coverage record and not at its entries. UINT64_MAX stands for no record, which leaves 0
    // usable as a real coverage value.
    PartitionIndex idx{};
    ASSERT_EQ(partition_index_init(&idx, nullptr, 4, 256), 0);
    if (cov == UINT64_MAX) {
      ASSERT_EQ(pidx_store_write(bare.dir.path.c_str(), nullptr, &idx, seq, 0, nullptr), 0);
    } else {
      ASSERT_EQ(pidx_store_write_cov(bare.dir.path.c_str(), nullptr, &idx, seq, 0, nullptr, cov), 0);
    }
    partition_index_destroy(&idx);
  }
};

// Builds the sidecar bytes by hand, so that a test can damage one property at a time: magic at
// offset 0, version at 4, label at 8, coverage at 16, and at 24 a CRC over the 24 bytes before it.
// Cutting the string to 27 bytes thus removes the last byte of the CRC.
std::string sidecar(uint64_t label, uint64_t coverage, bool good_crc = true) {
  uint8_t raw[DEDUP_COVERAGE_SIDECAR_BYTES];
  put_u32le(raw, DEDUP_COVERAGE_SIDECAR_MAGIC);
  put_u32le(raw + 4, DEDUP_COVERAGE_SIDECAR_VERSION);
  put_u64le(raw + 8, label);
  put_u64le(raw + 16, coverage);
  put_u32le(raw + 24, wal_crc32(raw, 24) ^ (good_crc ? 0 : 1));
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A sync observer that fails the syncs of the files whose name starts with g_veto_prefix, and only those.
const char* g_veto_prefix = "";
// Returning 1 makes the sync fail and 0 lets it go on. Only the phase before the sync is judged. A
// descriptor whose name cannot be read is let through, so a lookup problem shows up as a missing
// failure and not as an unrelated one.
int veto_files_named(int fd, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  // The observer is handed a descriptor and no name, so the name is looked up through the Linux
  // /proc link of that descriptor.
  char link[64], target[1024] = {};
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink does not write a terminating NUL. The zeroed buffer and the size less one guarantee
  // one, which the string calls below depend on.
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  const char* base = strrchr(target, '/');
  // The last path component is compared by prefix, so "run-" matches run-000000000001.sst in
  // whatever directory it lies, while a directory of that name higher in the path does not count.
  return base != nullptr && strncmp(base + 1, g_veto_prefix, strlen(g_veto_prefix)) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The coverage sidecar.

TEST(BootProof, CoverageSidecarIsValidOnlyWhole) {
  BareEngine b;
  std::string path = b.file(DEDUP_COVERAGE_SIDECAR_FILE);
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t label;
    int want;
  } cases[] = {
      {"valid", sidecar(9, 7), 9, 1},
      {"another label", sidecar(8, 7), 9, 0},
      {"CRC mismatch", sidecar(9, 7, false), 9, 0},
      {"short", sidecar(9, 7).substr(0, 27), 9, 0},
      {"wrong magic", "X" + sidecar(9, 7).substr(1), 9, 0},
  };
  // The reader is always asked for label 9. Each refused case differs from the valid one in a
  // single respect, so a wrong result points at the check that failed; every pass rewrites the
  // same path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    // Starts at a value no case expects, which shows that the reader stores 0 when it refuses and
    // does not just leave the caller's variable alone.
    uint64_t cov = 99;
    EXPECT_EQ(dedup_coverage_read_one(path.c_str(), c.label, &cov), c.want);
    EXPECT_EQ(cov, c.want == 1 ? 7u : 0u);
  }
  unlink(path.c_str());
  uint64_t cov = 0;
  EXPECT_EQ(dedup_coverage_read_one(path.c_str(), 9, &cov), 0) << "missing";
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 10a.

TEST(BootProof, CoveringMarkerForAnotherSnapshotIsDowngraded) {
  LogCapture logs;
  BareEngine b;
  // The marker has to be on disk before the latches are restored, as the restore is what brings
  // its fields into memory. Label 7 names the snapshot the marker was made for.
  write_file(b.file(DEDUP_UNCOVERED_MARKER_FILE), "dedup-uncovered v2\nlabel=7 covering=1 bound=0 mclock=0\n");
  recovery_restore_latches(b.e());
  ASSERT_EQ(b.e()->latches.dedup_uncovered_covering.load(), 1);
  recovery_covering_marker_check(b.e(), 7);
  EXPECT_EQ(b.e()->latches.dedup_uncovered_covering.load(), 1) << "its own snapshot was booted";
  // Label 7 against booted seq 9: the covering claim belongs to another snapshot, so it no longer
  // holds for what this node loaded.
  recovery_covering_marker_check(b.e(), 9);
  EXPECT_EQ(b.e()->latches.dedup_uncovered_covering.load(), 0);
  EXPECT_EQ(b.e()->latches.dedup_uncovered.load(), 1) << "the node stays uncovered";
  // Only the covering field is rewritten. The label stays 7, so the marker still names the
  // snapshot it came from.
  EXPECT_EQ(slurp(b.file(DEDUP_UNCOVERED_MARKER_FILE)), "dedup-uncovered v2\nlabel=7 covering=0 bound=0 mclock=0\n");
  auto lines = logs.of("dedup_uncovered_covering_mismatch");
  // A single line after two checks shows that the matching check against seq 7 logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has(lines[0].message, "snapshot seq=7, but this node booted snapshot seq=9")) << lines[0].message;
  // The next boot reads a non-covering marker: the tick can no longer clear it.
  recovery_restore_latches(b.e());
  EXPECT_EQ(b.e()->latches.dedup_uncovered_covering.load(), 0);
}

// A downgrade that cannot be made durable still lowers covering in memory; the marker on disk keeps its old
// text and the next boot decides again.
TEST(BootProof, CoveringMarkerDowngradeThatCannotBeWrittenIsLoggedAndKeptInMemory) {
  LogCapture logs;
  BareEngine b;
  // Kept in a variable because the same bytes are compared with the file after the failed write,
  // to show that the old marker was neither truncated nor half replaced.
  const std::string covering = "dedup-uncovered v2\nlabel=7 covering=1 bound=0 mclock=0\n";
  write_file(b.file(DEDUP_UNCOVERED_MARKER_FILE), covering);
  recovery_restore_latches(b.e());
  ASSERT_EQ(b.e()->latches.dedup_uncovered_covering.load(), 1);
  {
    // The veto is confined to this block and set up after the marker was written and restored, so
    // the downgrade is the one write it can disturb.
    SyncWatch veto(true, true);
    recovery_covering_marker_check(b.e(), 9);
  }
  EXPECT_EQ(b.e()->latches.dedup_uncovered_covering.load(), 0);
  EXPECT_EQ(b.e()->latches.dedup_coverage_ok.load(), 0);
  EXPECT_EQ(b.e()->latches.dedup_uncovered.load(), 1) << "the node stays uncovered";
  EXPECT_EQ(slurp(b.file(DEDUP_UNCOVERED_MARKER_FILE)), covering);
  auto lines = logs.of("dedup_uncovered_covering_mismatch");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has(lines[0].message,
                  "the node stays dedup-UNCOVERED (the downgrade could not be written; decided again at the next "
                  "boot)\n"))
      << lines[0].message;
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 10b.

TEST(BootProof, InterruptedInstallRefusals) {
  // The setup member is a plain function pointer, so the lambdas in the table cannot capture;
  // whatever they need comes from the engine they are passed. The two seqs given to
  // install_floor_write are the floor, 5, and the pending install, 9.
  struct Case {
    const char* name;
    void (*setup)(BareEngine&);
    int snapshot_loaded;
    uint64_t snapshot_seq;
    const char* text;
  } cases[] = {
      {"unparseable floor", [](BareEngine& b) { write_file(b.file(DEDUP_INSTALL_FLOOR_FILE), "garbage\n"); }, 1, 9,
       "/dedup_install_floor is unreadable or unparseable: this node cannot tell whether a snapshot install left its "
       "dedup state half replaced; refusing to start. Re-seed the node from a peer"},
      {"no snapshot", [](BareEngine& b) { ASSERT_EQ(install_floor_write(b.e(), 5, 9, nullptr), 0); }, 0, 0,
       "an interrupted snapshot install (seq=9) has not finished replacing this node's dedup state, and this boot "
       "found no snapshot; refusing to start. Restore "},
      {"older snapshot", [](BareEngine& b) { ASSERT_EQ(install_floor_write(b.e(), 5, 9, nullptr), 0); }, 1, 8,
       "an interrupted snapshot install (seq=9) has not finished replacing this node's dedup state, and this boot "
       "found an older snapshot; refusing to start."},
      {"hidden records unreadable", [](BareEngine& b) { write_file(b.file("install_hidden.dat"), "garbage"); }, 1, 9,
       "/install_hidden.dat is unreadable or corrupt: this node cannot tell which of its own records a snapshot "
       "install proved were never part of the installed ledger; refusing to start rather than serve them. Re-seed "
       "the node from a peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    BareEngine b;
    c.setup(b);
    BootInstallResult r{};
    char err[1024] = {};
    // The pending install is at 9, so the boot can finish it only with a snapshot at 9 or later.
    // Without one, or with one at 8, the dedup state cannot be matched to the ledger, and the call
    // refuses with -1.
    EXPECT_EQ(recovery_interrupted_install(b.e(), c.snapshot_loaded, c.snapshot_seq, &r, err, sizeof err), -1);
    EXPECT_TRUE(has(err, c.text)) << err;
    // The texts that begin with 'a' are the two "an interrupted snapshot install" cases, and those
    // also log an event. The texts about unreadable files begin with '/', the tail of a path, and
    // are not held to that event.
    if (c.text[0] == 'a') {
      EXPECT_EQ(logs.of("install_pending_snapshot_missing").size(), 1u);
    }
  }
}

TEST(BootProof, InstallPendingAtTheBootedSnapshotIsRedoneThenSettled) {
  LogCapture logs;
  ProofRig rig;
  FakeTier tier;
  rig.e()->dedup_store = &tier.handle;
  // The extra fields record how far the node's own history went: committed up to 4, with the
  // missing stretch beginning at 6. With the install at 9 the gap comes out as 6 to 9.
  InstallFloorExtra extra{};
  extra.present = 1;
  extra.committed = 4;
  extra.gaplo = 6;
  ASSERT_EQ(install_floor_write(rig.e(), 5, 9, &extra), 0);
  // A checkpoint at 4 stands for the dedup state the node had before the install. It describes a
  // ledger that was replaced, so the redo must remove it.
  rig.checkpoint(4);
  ASSERT_EQ(pidx_store_exists(rig.bare.dir.path.c_str()), 1);
  BootInstallResult r{};
  char err[1024] = {};
  ASSERT_EQ(recovery_interrupted_install(rig.e(), 1, 9, &r, err, sizeof err), 0) << err;
  // The redo does not close the install by itself. It hands back settle_needed and the pending
  // seq, and recovery_install_settle takes that result later to record the end.
  EXPECT_EQ(r.settle_needed, 1);
  EXPECT_EQ(r.pending, 9u);
  EXPECT_EQ(FakeTier::resets, 1) << "the tier is emptied";
  EXPECT_EQ(pidx_store_exists(rig.bare.dir.path.c_str()), 0) << "this node's own checkpoints are discarded";
  SeqRange gaps[INSTALL_GAP_MAX];
  ASSERT_EQ(engine_install_gap_get(rig.e(), gaps), 1u);
  EXPECT_EQ(gaps[0].lo, 6u) << "the gap starts at the recorded low end";
  EXPECT_EQ(gaps[0].hi, 9u);
  EXPECT_EQ(rig.e()->boot_proof->install_floor.load(), 5u);
  EXPECT_EQ(logs.of("install_dedup_replacement_redone").size(), 1u);
  uint64_t floor = 0, pending = 0;
  ASSERT_EQ(install_floor_read(rig.e(), &floor, &pending, nullptr), 1);
  EXPECT_EQ(pending, 9u) << "still pending until the settle";
  // A crash before the settle: the next boot of the same snapshot redoes it, and the gap is not widened.
  BootInstallResult again{};
  // Running the redo twice must be harmless, because the floor record still says pending 9. The
  // tier is emptied again, which raises resets to 2, but the gap is merged into the existing one:
  // still one range, 6 to 9.
  ASSERT_EQ(recovery_interrupted_install(rig.e(), 1, 9, &again, err, sizeof err), 0) << err;
  EXPECT_EQ(again.settle_needed, 1);
  EXPECT_EQ(FakeTier::resets, 2);
  ASSERT_EQ(engine_install_gap_get(rig.e(), gaps), 1u);
  EXPECT_EQ(gaps[0].lo, 6u);
  EXPECT_EQ(gaps[0].hi, 9u);
  // The settle takes the result of the first call. It keeps the floor of 5 and sets pending to 0,
  // so a later boot no longer sees an unfinished install.
  ASSERT_EQ(recovery_install_settle(rig.e(), &r, err, sizeof err), 0) << err;
  ASSERT_EQ(install_floor_read(rig.e(), &floor, &pending, nullptr), 1);
  EXPECT_EQ(floor, 5u);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(rig.e()->snapshot_words.pending_floor_set, 0);
}

// Each step of a redone replacement that cannot be made durable refuses naming that step.
TEST(BootProof, InstallRedoNamesTheStepThatCouldNotBeDiscarded) {
  // Each case creates just one kind of leftover, so the step named in the refusal can only be the
  // one that had something to discard.
  struct Case {
    const char* name;
    bool checkpoint;
    bool index_dir;
    const char* step;
  } cases[] = {
      {"the partition-index checkpoint", true, false, "(discarding the partition-index checkpoints)"},
      {"the query-index checkpoints", false, true, "(retiring the query-index checkpoints)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ProofRig rig;
    FakeTier tier;
    rig.e()->dedup_store = &tier.handle;
    InstallFloorExtra extra{};
    extra.present = 1;
    extra.gapx = 1;  // no record gap to add
    ASSERT_EQ(install_floor_write(rig.e(), 5, 9, &extra), 0);
    if (c.checkpoint) rig.checkpoint(4);
    // The query-index step is given something to retire by creating the indexes directory; it can
    // stay empty.
    if (c.index_dir) mkdir((std::string(engine_account_store_dir(rig.e())) + "/indexes").c_str(), 0755);
    BootInstallResult r{};
    char err[1024] = {};
    {
      SyncWatch veto(false, true);
      EXPECT_EQ(recovery_interrupted_install(rig.e(), 1, 9, &r, err, sizeof err), -1);
    }
    std::string want = std::string(
                           "an interrupted snapshot install (seq=9) left this node's own dedup state in place "
                           "and it could not be discarded ") +
                       c.step + "; refusing to start rather than serve identities the installed ledger never posted";
    // The whole message is compared, not a part of it, so a refusal that named the wrong step, or
    // two of them, would fail here.
    EXPECT_EQ(std::string(err), want);
    // A refused redo must not ask for a settle: settling would record as finished an install whose
    // old state is still on disk.
    EXPECT_EQ(r.settle_needed, 0);
    EXPECT_TRUE(logs.of("install_dedup_replacement_redone").empty());
  }
}

// The settle after a redone install rebuilds the history verdict; one that cannot be written refuses and leaves
// the install pending for the next boot.
TEST(BootProof, InstallSettleThatCannotWriteItsHistoryVerdictRefuses) {
  ProofRig rig;
  FakeTier tier;
  rig.e()->dedup_store = &tier.handle;
  InstallFloorExtra extra{};
  extra.present = 1;
  extra.committed = 4;
  extra.gapx = 1;
  ASSERT_EQ(install_floor_write(rig.e(), 5, 9, &extra), 0);
  BootInstallResult r{};
  char err[1024] = {};
  // The redo runs without a veto so that it succeeds and leaves a result to settle. The failure
  // below then belongs to the settle alone.
  ASSERT_EQ(recovery_interrupted_install(rig.e(), 1, 9, &r, err, sizeof err), 0) << err;
  ASSERT_EQ(r.settle_needed, 1);
  {
    SyncWatch veto(true, true);
    EXPECT_EQ(recovery_install_settle(rig.e(), &r, err, sizeof err), -1);
  }
  EXPECT_TRUE(has(err, "could not rebuild the history verdict of the interrupted snapshot install at seq=9 (")) << err;
  EXPECT_TRUE(has(err, "); refusing to start rather than serve records it never posted")) << err;
  uint64_t floor = 0, pending = 0;
  ASSERT_EQ(install_floor_read(rig.e(), &floor, &pending, nullptr), 1);
  // The floor record is written after the verdict, so a verdict that fails leaves pending at 9 and
  // the next boot starts the replacement over.
  EXPECT_EQ(pending, 9u) << "not recorded as settled";
  // The verdict is written but the floor record cannot be: not a refusal, the install stays unsettled in the engine
  // (retried before every checkpoint) and the next boot of this snapshot redoes it.
  LogCapture logs;
  // Only the floor file is made to fail now. The verdict's own files sync normally, which
  // separates this case from the refusal above.
  g_veto_prefix = DEDUP_INSTALL_FLOOR_FILE;
  g_ledger_sync_observer = veto_files_named;
  EXPECT_EQ(recovery_install_settle(rig.e(), &r, err, sizeof err), 0) << err;
  // The observer is a global hook. It is removed at once, or the retry below and later tests would
  // still run under it.
  g_ledger_sync_observer = nullptr;
  // The engine remembers what is left to write: floor 5 for the install at 9. The flag is what
  // keeps the unsettled state known while the node runs.
  EXPECT_EQ(rig.e()->snapshot_words.pending_floor_set, 1);
  EXPECT_EQ(rig.e()->snapshot_words.pending_floor, 5u);
  EXPECT_EQ(rig.e()->snapshot_words.pending_floor_label, 9u);
  ASSERT_EQ(logs.of("install_floor_settle_failed").size(), 1u);
  ASSERT_EQ(install_floor_read(rig.e(), &floor, &pending, nullptr), 1);
  EXPECT_EQ(pending, 9u);
  // Once the disk takes writes again the same settle goes through.
  ASSERT_EQ(recovery_install_settle(rig.e(), &r, err, sizeof err), 0) << err;
  ASSERT_EQ(install_floor_read(rig.e(), &floor, &pending, nullptr), 1);
  EXPECT_EQ(pending, 0u);
  // A settle that succeeds clears the in-memory reminder together with the record on disk, so the
  // two do not disagree.
  EXPECT_EQ(rig.e()->snapshot_words.pending_floor_set, 0);
}

// Two steps of the redo are failed one at a time. The record gap comes before the emptying of the
// tier, so the tier case switches the gap off to reach its step, and the gap case needs no tier at
// all.
TEST(BootProof, InstallRedoFailuresRefuse) {
  {
    SCOPED_TRACE("the tier cannot be emptied");
    ProofRig rig;
    FakeTier tier;
    // Set after the tier is built, since its constructor zeroes this value.
    FakeTier::reset_rc = -1;
    rig.e()->dedup_store = &tier.handle;
    InstallFloorExtra extra{};
    extra.present = 1;
    extra.gapx = 1;  // no record gap: the reset is the first step
    ASSERT_EQ(install_floor_write(rig.e(), 5, 9, &extra), 0);
    BootInstallResult r{};
    char err[1024] = {};
    EXPECT_EQ(recovery_interrupted_install(rig.e(), 1, 9, &r, err, sizeof err), -1);
    EXPECT_TRUE(has(err,
                    "an interrupted snapshot install (seq=9) left this node's own dedup state in place and it "
                    "could not be discarded ("))
        << err;
    EXPECT_TRUE(has(err, "); refusing to start rather than serve identities the installed ledger never posted"));
  }
  {
    SCOPED_TRACE("the record gap cannot be recorded");
    ProofRig rig;
    // With no extra fields the gap is not switched off, so recording it is the step that meets the
    // veto. The floor record itself is written first, while syncs still work.
    ASSERT_EQ(install_floor_write(rig.e(), 5, 9, nullptr), 0);
    // Declared after the rig and so destroyed before it, which keeps the veto away from the
    // teardown.
    SyncWatch veto(true, true);
    BootInstallResult r{};
    char err[1024] = {};
    EXPECT_EQ(recovery_interrupted_install(rig.e(), 1, 9, &r, err, sizeof err), -1);
    EXPECT_TRUE(has(err, "an interrupted snapshot install (seq=9) could not record its record gap (")) << err;
    EXPECT_TRUE(has(err, "); refusing to start rather than serve incomplete history")) << err;
  }
}

TEST(BootProof, InstallSupersededByALaterSnapshotIsSettled) {
  LogCapture logs;
  {
    BareEngine b;
    // The install was at 7 and the boot uses a snapshot at 9, so what it left half done has been
    // overtaken. There is nothing to redo, and pending goes to 0 within the call.
    ASSERT_EQ(install_floor_write(b.e(), 5, 7, nullptr), 0);
    BootInstallResult r{};
    char err[512] = {};
    ASSERT_EQ(recovery_interrupted_install(b.e(), 1, 9, &r, err, sizeof err), 0) << err;
    EXPECT_EQ(r.settle_needed, 0);
    uint64_t floor = 0, pending = 0;
    ASSERT_EQ(install_floor_read(b.e(), &floor, &pending, nullptr), 1);
    EXPECT_EQ(floor, 5u);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(b.e()->boot_proof->install_floor.load(), 5u);
    EXPECT_EQ(b.e()->snapshot_words.pending_floor_set, 0);
  }
  {
    SCOPED_TRACE("the settle cannot be written: kept unsettled, not refused");
    BareEngine b;
    ASSERT_EQ(install_floor_write(b.e(), 5, 7, nullptr), 0);
    // Created after the floor record is on disk, so the update of pending from 7 to 0 is what
    // fails.
    SyncWatch veto(true, false);
    BootInstallResult r{};
    char err[512] = {};
    ASSERT_EQ(recovery_interrupted_install(b.e(), 1, 9, &r, err, sizeof err), 0) << err;
    // The call still returns 0, because the dedup state is sound and only the bookkeeping is
    // behind. The engine keeps floor 5 and label 7 so that the settle can be written later.
    EXPECT_EQ(b.e()->snapshot_words.pending_floor_set, 1);
    EXPECT_EQ(b.e()->snapshot_words.pending_floor, 5u);
    EXPECT_EQ(b.e()->snapshot_words.pending_floor_label, 7u);
    EXPECT_EQ(logs.of("install_floor_settle_failed").size(), 1u);
  }
  {
    SCOPED_TRACE("pending 0: only the floor");
    BareEngine b;
    // With pending 0 no install is open, so a boot without a snapshot passes here, although with
    // pending 9 it was refused. The floor of 5 is still loaded.
    ASSERT_EQ(install_floor_write(b.e(), 5, 0, nullptr), 0);
    BootInstallResult r{};
    char err[512] = {};
    ASSERT_EQ(recovery_interrupted_install(b.e(), 0, 0, &r, err, sizeof err), 0) << err;
    EXPECT_EQ(b.e()->boot_proof->install_floor.load(), 5u);
    EXPECT_EQ(r.settle_needed, 0);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 10c.

TEST(BootProof, PartitionIndexCheckpointChoice) {
  // One capture serves all the blocks below, so its lines add up. An event that two blocks raise
  // is counted over both.
  LogCapture logs;
  {
    SCOPED_TRACE("absent");
    ProofRig rig;
    BootPidxResult p{};
    recovery_pidx_checkpoint(rig.e(), 1, 9, &p);
    // Label 0 means that there is no checkpoint, while -1 means that one is there and its header
    // does not verify. They must stay apart: with 0 nothing was delegated, with -1 it is unknown
    // how much was.
    EXPECT_EQ(p.delegation_label, 0);
    EXPECT_EQ(p.replay_base, 0u);
  }
  {
    SCOPED_TRACE("header does not verify");
    ProofRig rig;
    write_file(rig.file("partition_idx.dat"), std::string(256, 'x'));
    BootPidxResult p{};
    recovery_pidx_checkpoint(rig.e(), 1, 9, &p);
    EXPECT_EQ(p.delegation_label, -1);
    EXPECT_EQ(logs.of("recovery_pidx_header_unreadable").size(), 1u);
  }
  {
    SCOPED_TRACE("ahead of the snapshot");
    ProofRig rig;
    // A checkpoint at 12 holds entries newer than the snapshot at 9, so it is not loaded and
    // offers no replay base. Its seq is still reported as the delegation, because the tier was
    // trusted up to there.
    rig.checkpoint(12);
    BootPidxResult p{};
    recovery_pidx_checkpoint(rig.e(), 1, 9, &p);
    EXPECT_EQ(p.delegation_label, 12);
    EXPECT_EQ(p.replay_base, 0u);
    EXPECT_EQ(p.loaded, 0);
    EXPECT_EQ(logs.of("recovery_pidx_ahead_of_snapshot").size(), 1u);
  }
  {
    SCOPED_TRACE("behind the snapshot");
    ProofRig rig;
    // A checkpoint at 5 is older than the snapshot at 9 but still usable: the replay starts from
    // 5, and the stretch between the two is left for the boot to fill in.
    rig.checkpoint(5);
    BootPidxResult p{};
    recovery_pidx_checkpoint(rig.e(), 1, 9, &p);
    EXPECT_EQ(p.delegation_label, 5);
    EXPECT_EQ(p.replay_base, 5u);
    EXPECT_EQ(p.segment_hint, 0u);
    EXPECT_EQ(rig.e()->rebuild.pidx_checkpoint_seq.load(), 5u);
    EXPECT_EQ(logs.of("recovery_pidx_behind_snapshot").size(), 1u);
  }
  {
    SCOPED_TRACE("at the snapshot");
    ProofRig rig;
    rig.checkpoint(9);
    BootPidxResult p{};
    recovery_pidx_checkpoint(rig.e(), 1, 9, &p);
    EXPECT_EQ(p.loaded, 1);
    EXPECT_EQ(p.replay_base, 9u);
    EXPECT_EQ(rig.e()->rebuild.pidx_checkpoint_seq.load(), 9u);
  }
  {
    SCOPED_TRACE("the read fails");
    ProofRig rig;
    rig.checkpoint(9);
    // The fault makes the read fail after the header has been peeked. It is a global switch, so it
    // is set just before the call and cleared right after it.
    g_boot_pidx_read_fault = 1;
    BootPidxResult p{};
    recovery_pidx_checkpoint(rig.e(), 1, 9, &p);
    g_boot_pidx_read_fault = 0;
    // Losing the body must not lose the delegation. With label 0 in its place the coverage proof
    // would find nothing to prove, and a tier short of seq 9 would pass.
    EXPECT_EQ(p.delegation_label, 9) << "the peeked seq stands as the delegation";
    EXPECT_EQ(p.replay_base, 0u);
    EXPECT_EQ(rig.e()->rebuild.pidx_checkpoint_seq.load(), 0u);
    EXPECT_EQ(logs.of("recovery_pidx_unreadable").size(), 1u);
  }
  {
    SCOPED_TRACE("the header verifies, the body is damaged");
    ProofRig rig;
    rig.checkpoint(9);
    std::string path = rig.file("partition_idx.dat");
    std::string bytes = slurp(path);
    ASSERT_GT(bytes.size(), 8u);
    // A byte close to the end is inverted, well away from the header. The check on
    // pidx_store_exists below confirms that the header still verifies and that the damage is in
    // the body.
    bytes[bytes.size() - 5] = char(bytes[bytes.size() - 5] ^ 0xFF);
    write_file(path, bytes);
    ASSERT_EQ(pidx_store_exists(rig.bare.dir.path.c_str()), 1) << "the header still verifies";
    BootPidxResult p{};
    recovery_pidx_checkpoint(rig.e(), 1, 9, &p);
    EXPECT_EQ(p.loaded, 0);
    EXPECT_EQ(p.delegation_label, 9) << "the peeked seq stands as the delegation";
    EXPECT_EQ(p.replay_base, 0u);
    EXPECT_EQ(rig.e()->rebuild.pidx_checkpoint_seq.load(), 0u);
    auto lines = logs.of("recovery_pidx_unreadable");
    // Two lines, because the shared capture still holds the one from the read-fault block; the
    // line for this block is therefore lines[1].
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message,
              "[recovery] the partition-index checkpoint (header seq=9) could not be read; recovering without it "
              "(index rebuilt from segments) and holding the cold tier to the coverage it was delegated\n");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 12a.

BootCoverageInputs inputs(uint8_t snapshot_loaded, uint64_t snapshot_seq, uint64_t oldest = 1) {
  // Fields that are not set here are zero. The default oldest retained seq of 1 means that the WAL
  // still reaches back to genesis, so a test that wants a shortened WAL has to pass something
  // else.
  BootCoverageInputs in{};
  in.snapshot_loaded = snapshot_loaded;
  in.snapshot_seq = snapshot_seq;
  in.single_lane = 1;
  in.oldest_retained_seq = oldest;
  return in;
}

// Label and replay base are set separately, since a checkpoint may have delegated coverage without
// being usable: label 9 with base 0 is a checkpoint that was seen but not loaded.
BootPidxResult label_of(int64_t label, uint64_t base = 0) {
  BootPidxResult p{};
  p.delegation_label = label;
  p.replay_base = base;
  return p;
}

// All the blocks here return 0, yet they do not mean the same. Proven 1 says that the tier holds
// what it was trusted with; rebuild_after_replay 1 says that the boot may go on only because the
// segments or the WAL can restore the rest.
TEST(BootProof, CoverageCoveredOrRebuiltFromGenesis) {
  LogCapture logs;
  {
    SCOPED_TRACE("no checkpoint, no quarantine: nothing to prove");
    ProofRig rig;
    BootCoverageInputs in = inputs(1, 9);
    BootPidxResult p = label_of(0);
    BootCoverageResult out{};
    char err[1024] = {};
    ASSERT_EQ(recovery_dedup_coverage_proof(rig.e(), &in, &p, nullptr, &out, err, sizeof err), 0) << err;
    EXPECT_EQ(out.proven, 1);
    EXPECT_EQ(out.rebuild_after_replay, 0);
  }
  {
    SCOPED_TRACE("the tier covers what the checkpoint delegated");
    ProofRig rig;
    FakeTier tier(9);
    rig.e()->dedup_store = &tier.handle;
    // The checkpoint carries its own coverage record of 9 and the tier reports 9, so the
    // delegation is met exactly. No sidecar is needed when the record is in the checkpoint.
    rig.checkpoint(9, 9);
    BootCoverageInputs in = inputs(1, 9);
    BootPidxResult p = label_of(9, 9);
    BootCoverageResult out{};
    char err[1024] = {};
    ASSERT_EQ(recovery_dedup_coverage_proof(rig.e(), &in, &p, nullptr, &out, err, sizeof err), 0) << err;
    EXPECT_EQ(out.proven, 1);
    EXPECT_EQ(out.coverage_record_found, 1);
    EXPECT_EQ(out.delegated_coverage, 9u);
  }
  {
    SCOPED_TRACE("a sidecar of another label is ignored: a plain tier with no record passes");
    ProofRig rig;
    FakeTier tier(0);
    rig.e()->dedup_store = &tier.handle;
    // The sidecar claims coverage 9, which this tier, at 0, could not meet. Its label is 8 and the
    // checkpoint is at 9, so it says nothing about this checkpoint. The plain tier then passes; a
    // run tier without a record is refused in CoverageRefusals.
    write_file(rig.file(DEDUP_COVERAGE_SIDECAR_FILE), sidecar(8, 9));
    BootCoverageInputs in = inputs(1, 9);
    BootPidxResult p = label_of(9, 9);
    BootCoverageResult out{};
    char err[1024] = {};
    ASSERT_EQ(recovery_dedup_coverage_proof(rig.e(), &in, &p, nullptr, &out, err, sizeof err), 0) << err;
    EXPECT_EQ(out.coverage_record_found, 0);
    EXPECT_EQ(out.proven, 1);
  }
  {
    SCOPED_TRACE("short of the sidecar, segments from genesis: rebuilt after the replay");
    ProofRig rig;
    FakeTier tier(5);
    rig.e()->dedup_store = &tier.handle;
    rig.records(1, 9);
    // The record is written under the previous sidecar's name and no current one exists, so this
    // also shows that the older copy is consulted.
    write_file(rig.file(DEDUP_COVERAGE_SIDECAR_PREV_FILE), sidecar(9, 9));
    BootCoverageInputs in = inputs(1, 9);
    BootPidxResult p = label_of(9, 9);
    BootCoverageResult out{};
    char err[1024] = {};
    ASSERT_EQ(recovery_dedup_coverage_proof(rig.e(), &in, &p, nullptr, &out, err, sizeof err), 0) << err;
    EXPECT_EQ(out.proven, 0);
    // The tier covers 5 of the 9 it was trusted with, and records 1 to 9 are all present, so the
    // identities can be derived again. The work is put off until after the replay, which is why
    // rebuild_through is still 0.
    EXPECT_EQ(out.rebuild_after_replay, 1);
    EXPECT_EQ(out.rebuild_through, 0u);
    auto lines = logs.of("dedup_coverage_rebuild_from_segments");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(has(lines.back().message, "fake coverage gap at checkpoint seq=9 (fake covers seq=5)"));
  }
  {
    SCOPED_TRACE("quarantined runs, no snapshot, WAL from genesis: retired, restored by the replay");
    ProofRig rig;
    FakeTier tier(0, 2);
    rig.e()->dedup_store = &tier.handle;
    rig.records(1, 3);
    // Without a snapshot or a checkpoint there is no upper bound for a rebuild. The WAL starts at
    // 1, so replaying it restores what the quarantined runs held, and they can be retired before
    // it starts.
    BootCoverageInputs in = inputs(0, 0, 1);
    BootPidxResult p = label_of(0);
    BootCoverageResult out{};
    char err[1024] = {};
    ASSERT_EQ(recovery_dedup_coverage_proof(rig.e(), &in, &p, nullptr, &out, err, sizeof err), 0) << err;
    EXPECT_EQ(FakeTier::retires, 1);
    EXPECT_EQ(out.rebuild_after_replay, 1);
    // -1 marks a rebuild whose end is not known yet. The stage after the replay turns it into the
    // applied seq.
    EXPECT_EQ(rig.e()->boot_proof->dedup_rebuilt_through.load(), -1);
    EXPECT_EQ(rig.e()->boot_proof->dedup_rebuilds.load(), 1u);
    EXPECT_EQ(logs.of("dedup_quarantine_replay_genesis").size(), 1u);
  }
}

TEST(BootProof, CoverageRefusals) {
  struct Case {
    const char* name;
    bool run_tier;
    uint64_t tier_coverage;
    uint64_t quarantined;
    int64_t label;
    uint64_t sidecar_coverage;  // 0 none
    bool genesis_segments;
    bool emit_hole;
    uint64_t oldest;
    const char* text;
    const char* event;
  } cases[] = {
      {"tier short of the record", false, 5, 0, 9, 9, false, false, 1,
       "dedup coverage gap: checkpoint at seq=9 delegates coverage to the \"fake\" tier through seq=9 but that tier "
       "only covers seq=5, and local segments (lowest seq=3) do not reach genesis to rebuild. Refusing to start to "
       "avoid re-admitting committed transfers; restore the \"fake\" tier from a replica/backup, or re-seed this node "
       "from a peer (snapshot install). Do NOT delete the pidx checkpoint: without it this check cannot see the "
       "delegation.",
       nullptr},
      {"an emitter hole blocks the rebuild", false, 5, 0, 9, 9, true, true, 1,
       "dedup coverage gap: checkpoint at seq=9", "dedup_rebuild_blocked_by_emit_hole"},
      {"run tier, no record", true, 0, 0, 9, 0, false, false, 1,
       "dedup coverage unverifiable: checkpoint at seq=9 under the \"run\" backend carries no coverage record and has "
       "no matching legacy coverage sidecar, and local segments (lowest seq=3) do not reach genesis to rebuild. "
       "Refusing to start to avoid re-admitting committed transfers; restore the \"run\" tier from a replica/backup, "
       "or re-seed this node from a peer (snapshot install).",
       nullptr},
      {"run tier, header unverified", true, 0, 0, -1, 0, false, false, 1,
       "dedup coverage unverifiable: partition_idx.dat is missing or its header does not verify, so how far it "
       "delegated coverage to the \"run\" tier is unknown, and local segments (lowest seq=3) do not reach genesis to "
       "rebuild. Refusing to start to avoid re-admitting committed transfers; restore the \"run\" tier from a "
       "replica/backup, or re-seed this node from a peer (snapshot install).",
       nullptr},
      {"quarantined, no complete source", false, 0, 2, 0, 0, false, false, 1,
       "dedup coverage lost: the \"fake\" tier quarantined 2 unreadable run(s) at open and local segments (lowest "
       "seq=3) do not reach genesis to rebuild what they held. Refusing to start to avoid re-admitting committed "
       "transfers; restore the tier from a replica/backup or re-seed this node from a peer.",
       "dedup_quarantine_refused_start"},
      {"quarantined, no bound, WAL not from genesis", false, 0, 2, 0, 0, true, false, 2,
       "dedup coverage lost: the cold tier quarantined 2 unreadable run(s), and with no snapshot or checkpoint to "
       "bound a rebuild the WAL (oldest retained seq=2) must replay from genesis to restore them -- it does not. "
       "Refusing to start to avoid re-admitting committed transfers; restore the tier from a replica/backup or "
       "re-seed this node from a peer.",
       "dedup_quarantine_refused_start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ProofRig rig;
    FakeTier tier(c.tier_coverage, c.quarantined);
    DedupStoreHandle* run = nullptr;
    if (c.run_tier) {
      // These cases need the real run store, because the rule they test depends on the kind of
      // backend, and a missing coverage record is no reason to refuse the fake tier.
      run = dedup_store_run_create(1);
      ASSERT_NE(run, nullptr);
      std::string dir = rig.file("dedup");
      mkdir(dir.c_str(), 0755);
      // Opened on an empty directory, so the store starts without runs and covers nothing.
      ASSERT_EQ(run->ops->open(run, dir.c_str()), 0);
      rig.e()->dedup_store = run;
    } else {
      rig.e()->dedup_store = &tier.handle;
    }
    // Starting at 3 leaves records 1 and 2 missing, so the segments cannot prove the early
    // history; this is the "lowest seq=3" in the expected texts.
    rig.records(c.genesis_segments ? 1 : 3, 9);
    if (c.sidecar_coverage != 0) write_file(rig.file(DEDUP_COVERAGE_SIDECAR_FILE), sidecar(9, c.sidecar_coverage));
    // The marker lies in the segment directory and gives 4 and 5, inside the records 1 to 9. The
    // segments look complete from genesis, but a known hole means a rebuild could miss transfers,
    // so the proof refuses as if they were not.
    if (c.emit_hole) write_file(rig.file("segments/emit_hole.marker"), "4 5\n");
    BootCoverageInputs in = inputs(0, 0, c.oldest);
    BootPidxResult p = label_of(c.label);
    BootCoverageResult out{};
    char err[2048] = {};
    EXPECT_EQ(recovery_dedup_coverage_proof(rig.e(), &in, &p, nullptr, &out, err, sizeof err), -1);
    EXPECT_TRUE(has(err, c.text)) << err;
    if (c.event != nullptr) {
      EXPECT_EQ(logs.of(c.event).size(), 1u) << c.event;
    }
    // The engine lets go of the store before it is closed, so that it never holds a pointer to a
    // closed one.
    rig.e()->dedup_store = nullptr;
    if (run != nullptr) dedup_store_close(run);
  }
}

// Quarantined runs over segments from genesis: the rebuild runs before the replay, bounded by the snapshot; runs
// that cannot be retired afterwards (or before a replay from genesis) refuse.
TEST(BootProof, QuarantinedRunsThatCannotBeRetiredRefuse) {
  struct Case {
    const char* name;
    uint8_t snapshot_loaded;
    int retire_rc;
    bool damaged;
    const char* text;
  } cases[] = {
      {"bounded by the snapshot", 1, 0, false, nullptr},
      {"bounded by the snapshot, a record will not read", 1, 0, true,
       "dedup coverage gap: the cold tier quarantined unreadable runs and the rebuild of the dedup index from local "
       "segments failed (through seq=9). Refusing to start to avoid re-admitting committed transfers."},
      {"bounded by the snapshot, retire fails", 1, -1, false,
       "the cold tier's quarantined runs could not be retired after the dedup index was rebuilt from segments; "
       "refusing to start rather than serve on a tier that fails every lookup closed"},
      {"replay from genesis, retire fails", 0, -1, false,
       "the cold tier's quarantined runs could not be retired before a replay from genesis; refusing to start rather "
       "than serve on a tier that fails every lookup closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProofRig rig;
    FakeTier tier(0, 1);
    FakeTier::retire_rc = c.retire_rc;
    rig.e()->dedup_store = &tier.handle;
    rig.records(1, 9, c.damaged);
    // The snapshot decides which way is taken. With one at 9 the rebuild runs at once, bounded by
    // 9, and the runs are retired after it; without one they are retired first and the replay from
    // genesis does the rebuilding.
    BootCoverageInputs in = inputs(c.snapshot_loaded, c.snapshot_loaded != 0 ? 9 : 0, 1);
    BootPidxResult p = label_of(0);
    BootCoverageResult out{};
    char err[1024] = {};
    int rc = recovery_dedup_coverage_proof(rig.e(), &in, &p, nullptr, &out, err, sizeof err);
    // A null text marks the case that must succeed.
    if (c.text == nullptr) {
      ASSERT_EQ(rc, 0) << err;
      EXPECT_EQ(out.rebuild_through, 9u);
      EXPECT_EQ(out.rebuild_after_replay, 1);
      // The bound is known here, so the actual seq is stored, unlike the -1 left by a replay from
      // genesis.
      EXPECT_EQ(rig.e()->boot_proof->dedup_rebuilt_through.load(), 9);
      EXPECT_EQ(FakeTier::quarantined, 0u);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err, c.text);
    }
  }
}

// A run tier that lost a run at open holds quarantined runs; with segments from genesis the boot rebuilds them
// through the snapshot, retires the quarantined runs and publishes the rebuilt identities back into the tier. A
// publish that cannot be made durable refuses rather than serve with them held only in memory.
TEST(BootProof, QuarantinedRunsOfARunTierAreRebuiltAndRepublishedOrRefused) {
  for (bool veto : {false, true}) {
    SCOPED_TRACE(veto ? "the publish cannot be synced" : "republished");
    ProofRig rig;
    std::string dir = rig.file("dedup");
    mkdir(dir.c_str(), 0755);
    DedupStoreHandle* run = dedup_store_run_create(1);
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(run->ops->open(run, dir.c_str()), 0);
    // Two batches make two runs, so that one can be lost while the other survives. The first holds
    // ids 1000 to 1003 at seqs 1 to 4, the second ids 1010 to 1013 at seqs 5 to 8.
    for (uint64_t batch = 0; batch < 2; batch++) {
      std::vector<PartitionEntry> entries(4);
      for (size_t i = 0; i < entries.size(); i++) {
        PartitionEntry& e = entries[i];
        put_u64le(e.id, 1000 + batch * 10 + i);
        e.seq = 1 + batch * 4 + i;
        e.phase = 1;
        e.state = PARTITION_SLOT_USED;
      }
      ASSERT_EQ(run->ops->persist_batch(run, entries.data(), uint32_t(entries.size())), 0);
    }
    // The store is closed before one of its files is removed and opened afresh afterwards, because
    // it is the open that notices the missing run and counts it as quarantined.
    dedup_store_close(run);
    std::string lost = dir + "/dedup_runs/s000/run-000000000001.sst";
    ASSERT_EQ(unlink(lost.c_str()), 0) << lost;
    run = dedup_store_run_create(1);
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(run->ops->open(run, dir.c_str()), 0);
    ASSERT_EQ(dedup_store_quarantined(run), 1u);
    rig.e()->dedup_store = run;
    rig.records(1, 9);
    LogCapture logs;
    BootCoverageInputs in = inputs(1, 9);
    BootPidxResult p = label_of(0);
    BootCoverageResult out{};
    char err[1024] = {};
    // Only the syncs of new run files fail: the retirement before the publish goes through.
    g_veto_prefix = "run-";
    if (veto) g_ledger_sync_observer = veto_files_named;
    int rc = recovery_dedup_coverage_proof(rig.e(), &in, &p, nullptr, &out, err, sizeof err);
    g_ledger_sync_observer = nullptr;
    // Retirement comes before the publish, so the count is 0 even when the publish fails. The tier
    // would then look healthy while it lacks those identities on disk, and that is why the boot
    // has to refuse.
    EXPECT_EQ(dedup_store_quarantined(run), 0u) << "retired either way";
    if (veto) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err,
                   "dedup coverage gap: the identities rebuilt from segments for the cold tier's quarantined runs "
                   "could not be published back into it (through seq=9). Refusing to start rather than serve with "
                   "them held only in memory.");
    } else {
      ASSERT_EQ(rc, 0) << err;
      EXPECT_EQ(out.rebuild_through, 9u);
      // The stored batches ended at seq 8. A watermark of 9 can only come from the rebuild over
      // records 1 to 9.
      EXPECT_EQ(dedup_store_coverage_seq(run), 9u);
      auto lines = logs.of("dedup_rebuild_republished");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(has(lines[0].message, " ms; coverage watermark now 9\n")) << lines[0].message;
    }
    rig.e()->dedup_store = nullptr;
    dedup_store_close(run);
  }
}

TEST(BootProof, CoverageRebuildIsRefusedUnderAnInstallFloorOrAPartialCertificate) {
  // Records 1 to 9 and a tier at 5 are the set-up that CoverageCoveredOrRebuiltFromGenesis accepts
  // with a rebuild. Either addition here takes that way out: an install floor of 3, or a
  // certificate that vouches for the segments only from seq 4 on.
  for (int variant = 0; variant < 2; variant++) {
    SCOPED_TRACE(variant == 0 ? "install floor" : "certificate from seq 4");
    ProofRig rig;
    FakeTier tier(5);
    rig.e()->dedup_store = &tier.handle;
    rig.records(1, 9);
    write_file(rig.file(DEDUP_COVERAGE_SIDECAR_FILE), sidecar(9, 9));
    BootInstallResult install{};
    if (variant == 0) install.floor = 3;
    if (variant == 1) {
      ASSERT_EQ(emit_cert_write(rig.e(), 4), 0);
    }
    BootCoverageInputs in = inputs(1, 9);
    BootPidxResult p = label_of(9, 9);
    BootCoverageResult out{};
    char err[2048] = {};
    EXPECT_EQ(recovery_dedup_coverage_proof(rig.e(), &in, &p, &install, &out, err, sizeof err), -1);
    EXPECT_TRUE(has(err, "dedup coverage gap: checkpoint at seq=9 delegates")) << err;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Stages 12b and 12d.

TEST(BootProof, SnapshotDedupSectionThatCannotBeReadRefuses) {
  ProofRig rig;
  // The checkpoint at 5 lies below the snapshot at 9, so the identities in between have to come
  // from the snapshot's dedup section, and the rig holds no snapshot file to read it from.
  BootPidxResult p = label_of(5, 5);
  char err[1024] = {};
  EXPECT_EQ(recovery_snapshot_dedup_reload(rig.e(), 1, 9, &p, err, sizeof err), -1);
  EXPECT_TRUE(has(err,
                  "could not reload the dedup section of the snapshot at seq=9, which no partition-index "
                  "checkpoint covers; refusing to start rather than re-admit pre-snapshot transfers"))
      << err;
  // A checkpoint at the snapshot covers it: nothing to reload.
  p = label_of(9, 9);
  // There is still no snapshot file, so a result of 0 shows that the section is not read at all
  // when the checkpoint is at the snapshot's seq.
  EXPECT_EQ(recovery_snapshot_dedup_reload(rig.e(), 1, 9, &p, err, sizeof err), 0) << err;
}

TEST(BootProof, SnapshotDedupSectionIsReloadedWhenNoCheckpointCoversIt) {
  xfertest::TransferEngine f;
  reptest::setup_registry(f);
  LedgerEngine* leader = f.e();
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(xfertest::post(leader, xfertest::req("s-" + std::to_string(i), 1, 2, 10 + i)).status, OK);
  }
  uint64_t seq = 0;
  ASSERT_EQ(test_support::write_state_snapshot(leader, &seq), 0);
  ASSERT_NE(seq, 0u);
  ProofRig rig;
  // The rig is pointed at the data directory of the engine that wrote the snapshot. Its own index
  // stays empty, so any live entries after the reload came from the file.
  snprintf(rig.e()->config.data_dir, sizeof rig.e()->config.data_dir, "%s", f.path.c_str());
  uint64_t before = engine_partition_live_total(rig.e());
  BootPidxResult p = label_of(0);
  char err[1024] = {};
  ASSERT_EQ(recovery_snapshot_dedup_reload(rig.e(), 1, seq, &p, err, sizeof err), 0) << err;
  EXPECT_EQ(before, 0u);
  // A lower bound is enough: the three posted transfers must be there, and the snapshot may hold
  // further identities.
  EXPECT_GE(engine_partition_live_total(rig.e()), 3u) << "the snapshot's identities are in the index";
  // The booted seq must match the file's: a mismatch is refused, not loaded.
  ProofRig other;
  snprintf(other.e()->config.data_dir, sizeof other.e()->config.data_dir, "%s", f.path.c_str());
  // A fresh rig is used, so the entries loaded above cannot hide the result. Asking for seq + 1
  // while the file holds seq must fail, as its identities would be taken for those of another
  // state.
  EXPECT_EQ(recovery_snapshot_dedup_reload(other.e(), 1, seq + 1, &p, err, sizeof err), -1);
  EXPECT_TRUE(has(err, "could not reload the dedup section of the snapshot at seq=")) << err;
}

// The reloaded section is the tier's coverage up to the snapshot; a tier that cannot record that keeps its lower
// watermark, warns, and the boot goes on (nothing is pruned on the watermark's strength).
TEST(BootProof, SnapshotDedupSectionAdvancesTheTierCoverageOrWarns) {
  xfertest::TransferEngine f;
  reptest::setup_registry(f);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(xfertest::post(f.e(), xfertest::req("c-" + std::to_string(i), 1, 2, 10 + i)).status, OK);
  }
  uint64_t seq = 0;
  ASSERT_EQ(test_support::write_state_snapshot(f.e(), &seq), 0);
  for (int advance_rc : {0, -1}) {
    SCOPED_TRACE(advance_rc == 0 ? "advanced" : "the advance fails");
    LogCapture logs;
    ProofRig rig;
    snprintf(rig.e()->config.data_dir, sizeof rig.e()->config.data_dir, "%s", f.path.c_str());
    // The tier starts at 2, a value that is easy to tell from both 0 and the snapshot's seq, so a
    // kept watermark and an overwritten one cannot be confused.
    FakeTier tier(2);
    FakeTier::advance_rc = advance_rc;
    rig.e()->dedup_store = &tier.handle;
    rig.e()->latches.dedup_coverage_ok.store(1);
    BootPidxResult p = label_of(0);
    char err[1024] = {};
    // The result is 0 in both passes. A watermark that stays too low only claims less than the
    // tier holds, so failing to raise it is worth a warning and not a refusal.
    ASSERT_EQ(recovery_snapshot_dedup_reload(rig.e(), 1, seq, &p, err, sizeof err), 0) << err;
    EXPECT_GE(engine_partition_live_total(rig.e()), 3u);
    auto warned = logs.of("dedup_install_coverage_advance_failed");
    if (advance_rc == 0) {
      EXPECT_EQ(FakeTier::advanced_to, seq);
      EXPECT_TRUE(warned.empty());
    } else {
      EXPECT_EQ(FakeTier::coverage, 2u) << "the tier keeps its lower watermark";
      ASSERT_EQ(warned.size(), 1u);
      char want[512];
      snprintf(want, sizeof want,
               "[recovery] the inherited dedup set is durable in the cold tier but its coverage watermark could not "
               "be advanced to seq=%llu; the tier keeps its lower watermark (nothing is pruned on its strength)\n",
               (unsigned long long)seq);
      EXPECT_EQ(warned[0].message, want);
    }
  }
}

// A snapshot whose dedup section carries its identities whole but a deadline table whose checksum no longer
// matches: the identities are loaded and the node is recorded as dedup-uncovered (it must not come up promotable over
// identities without their deadlines); when that record cannot be written the boot refuses.
TEST(BootProof, SnapshotDedupSectionWithUnusableDeadlinesMarksTheNodeUncoveredOrRefuses) {
  xfertest::TransferEngine f;
  reptest::setup_registry(f);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(xfertest::post(f.e(), xfertest::req("d-" + std::to_string(i), 1, 2, 10 + i)).status, OK);
  }
  uint64_t seq = 0;
  ASSERT_EQ(test_support::write_state_snapshot(f.e(), &seq), 0);
  // The same snapshot again, with the last byte of its dedup section (in its deadline table) flipped.
  std::vector<AccountRecord> accounts(1000);
  std::vector<LedgerRecord> ledgers(64);
  std::vector<SourceRecord> sources(64);
  std::vector<CurrencyRecord> currencies(64);
  std::vector<SourceAllowPair> allow(64);
  std::vector<uint8_t> config(16384), blob(1 << 20);
  uint32_t na = 0, nl = 0, ns = 0, nc = 0, nw = 0, cl = 0;
  uint64_t dl = 0, read_seq = 0, term = 0;
  SnapshotLanesInfo lanes{};
  // The snapshot is read apart into its sections, so that it can be written again with one byte
  // changed. Every buffer is passed with its capacity, and the counts that come back are what the
  // write below uses.
  ASSERT_EQ(snapshot_store_read_full_v5(f.path.c_str(), nullptr, accounts.data(), 1000, &na, ledgers.data(), 64, &nl,
                                        sources.data(), 64, &ns, currencies.data(), 64, &nc, allow.data(), 64, &nw,
                                        config.data(), uint32_t(config.size()), &cl, &lanes, blob.data(), blob.size(),
                                        &dl, &read_seq, &term),
            0);
  ASSERT_EQ(read_seq, seq);
  ASSERT_GT(dl, 0u);
  // The last byte of the blob is inverted at dl - 1, not at the end of the buffer, since the
  // section fills only the first dl bytes.
  blob[dl - 1] ^= 0xFF;
  // The altered copy goes to a directory of its own, and writing it through the store keeps the
  // rest of the snapshot well formed, so the only thing wrong is the deadline table.
  test_support::TempDir damaged{"dexp"};
  ASSERT_EQ(snapshot_store_write_full_v5(damaged.path.c_str(), nullptr, accounts.data(), na, ledgers.data(), nl,
                                         sources.data(), ns, currencies.data(), nc, allow.data(), nw, config.data(), cl,
                                         &lanes, blob.data(), uint32_t(dl), seq, term),
            0);
  for (bool veto : {false, true}) {
    SCOPED_TRACE(veto ? "the uncovered record cannot be written" : "recorded uncovered");
    ProofRig rig;
    snprintf(rig.e()->config.data_dir, sizeof rig.e()->config.data_dir, "%s", damaged.path.c_str());
    // Both passes use the same directory. The marker left by the first is removed, or the second
    // would start with the node already recorded as uncovered.
    unlink((damaged.path + "/" + DEDUP_UNCOVERED_MARKER_FILE).c_str());
    BootPidxResult p = label_of(0);
    char err[2048] = {};
    // Only the marker's sync is made to fail, so loading the snapshot goes the same way in both
    // passes.
    g_veto_prefix = DEDUP_UNCOVERED_MARKER_FILE;
    if (veto) g_ledger_sync_observer = veto_files_named;
    int rc = recovery_snapshot_dedup_reload(rig.e(), 1, seq, &p, err, sizeof err);
    g_ledger_sync_observer = nullptr;
    EXPECT_GE(engine_partition_live_total(rig.e()), 3u) << "the identities are loaded either way";
    if (veto) {
      EXPECT_EQ(rc, -1);
      char want[1024];
      snprintf(want, sizeof want,
               "the dedup deadline section of the snapshot at seq=%llu is unusable and recording this node as "
               "dedup-uncovered failed (",
               (unsigned long long)seq);
      // Searching from position 0 with rfind tests that the message starts with this text. The
      // cause in brackets is checked separately below, because it names the directory of this run.
      EXPECT_EQ(std::string(err).rfind(want, 0), 0u) << err;
      EXPECT_TRUE(has(err, " writing " + damaged.path +
                               "/dedup_uncovered.marker); refusing to start rather than come up promotable over "
                               "identities without their deadlines. Free space or fix the snapshot directory and "
                               "restart, or re-seed the node"))
          << err;
    } else {
      ASSERT_EQ(rc, 0) << err;
      EXPECT_EQ(rig.e()->latches.dedup_uncovered.load(), 1);
      EXPECT_EQ(rig.e()->latches.dedup_coverage_ok.load(), 0);
      // slurp gives "<absent>" for a file that is not there, so this checks that the marker
      // reached the disk and was not just latched in memory.
      EXPECT_NE(slurp(damaged.path + "/" + DEDUP_UNCOVERED_MARKER_FILE), "<absent>");
    }
  }
}

TEST(BootProof, PurgedHistoryWithoutACheckpointRefuses) {
  const char* text =
      "history retention has purged record segments below id %llu (0 = unknown: the purge manifest is unreadable), "
      "and there is no partition-index checkpoint (and no snapshot dedup section) to take the purged transfers' "
      "identities from. Rebuilding the dedup index from the retained segments would re-admit retries of purged "
      "transfers; refusing to start. Restore partition_idx.dat from a backup or re-seed this node from a peer "
      "(snapshot install)";
  struct Case {
    const char* name;
    uint64_t purged_below;
    uint8_t floor_unknown;
    int snapshot_loaded;
    uint64_t base;
    int want;
    uint64_t named;
  } cases[] = {
      {"nothing purged", 0, 0, 0, 0, 0, 0},
      {"purged, no snapshot", 3, 0, 0, 0, -1, 3},
      {"purged, a snapshot without a dedup section", 3, 0, 1, 0, -1, 3},
      {"unknown floor alone, no snapshot", 0, 1, 0, 0, -1, 0},
      {"purged, but a usable checkpoint", 3, 1, 0, 9, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProofRig rig;
    // The purge state is set directly on the directory object, so no segments have to be written
    // and purged to get there.
    rig.segs->purged_below = c.purged_below;
    rig.segs->purged_through = c.purged_below != 0 ? 4 : 0;
    rig.segs->floor_unknown = c.floor_unknown;
    // The base is what decides: with a checkpoint loaded at 9 the purged identities are in the
    // index, and the check passes even though the floor is unknown. With base 0 either sign of a
    // purge is enough to refuse.
    BootPidxResult p = label_of(c.base != 0 ? int64_t(c.base) : 0, c.base);
    char err[1024] = {};
    EXPECT_EQ(recovery_purged_history_check(rig.e(), c.snapshot_loaded, 9, &p, err, sizeof err), c.want);
    if (c.want != 0) {
      char want[1024];
      // The expected text is the format string with the purge floor filled in: 3 when it is known,
      // 0 when only the unknown flag is set.
      snprintf(want, sizeof want, text, (unsigned long long)c.named);
      EXPECT_STREQ(err, want);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 14.

TEST(BootProof, MissingIdentityOutOfReachStaysLatched) {
  LogCapture logs;
  ProofRig rig;
  // Records start at 4 while the lowest missing identity is at 2, so no scan of the segments can
  // bring it back.
  rig.records(4, 9);
  ASSERT_EQ(engine_dedup_rebuild_missing_latch(rig.e(), 2, 9, "a test"), 0);
  rig.e()->latches.dedup_missing_lowest.store(2);
  BootCoverageResult cov{};
  BootPidxResult p = label_of(0);
  char err[512] = {};
  // Out of reach is not a reason to stop the boot: the call returns 0 and the latch stays set, so
  // the node comes up but still knows what it lacks.
  ASSERT_EQ(recovery_dedup_rebuilds_after_replay(rig.e(), &cov, &p, 9, 1, err, sizeof err), 0) << err;
  EXPECT_EQ(rig.e()->latches.dedup_missing_latched.load(), 1);
  auto lines = logs.of("dedup_rebuild_missing_unreachable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has(lines[0].message,
                  "(seq=2) is no longer on this node (oldest retained segment starts at 4, install "
                  "floor 0)"))
      << lines[0].message;
  // The file must begin with its header, which shows that the latch is still recorded on disk and
  // would survive another restart.
  EXPECT_EQ(slurp(rig.file(DEDUP_REBUILD_MISSING_FILE)).rfind(DEDUP_REBUILD_MISSING_HEADER, 0), 0u);
}

// A missing-identity retry that cannot finish renews the latch with its cause: a record that will not read, or a
// lowest missing record no longer on this node.
TEST(BootProof, MissingIdentityRetryThatCannotFinishRenewsTheLatchWithItsCause) {
  struct Case {
    const char* name;
    uint64_t first_record;
    bool damaged;
    bool run_tier_unsynced;
    const char* cause;
    bool unreachable;
  } cases[] = {
      {"a record will not read", 1, true, false, "the dedup rebuild from segments (a segment would not read)", false},
      {"the lowest missing record is gone", 4, false, false,
       "the dedup rebuild from segments (the lowest missing record is no longer on this node)", true},
      {"the run tier cannot take them", 1, false, true,
       "the dedup rebuild from segments (its identities could not be republished into the cold tier)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProofRig rig;
    rig.records(c.first_record, 9, c.damaged);
    DedupStoreHandle* run = nullptr;
    if (c.run_tier_unsynced) {
      run = dedup_store_run_create(1);
      ASSERT_NE(run, nullptr);
      std::string dir = rig.file("dedup");
      mkdir(dir.c_str(), 0755);
      ASSERT_EQ(run->ops->open(run, dir.c_str()), 0);
      rig.e()->dedup_store = run;
    }
    ASSERT_EQ(engine_dedup_rebuild_missing_latch(rig.e(), 2, 9, "a test"), 0);
    rig.e()->latches.dedup_missing_lowest.store(2);
    // Capturing starts after the latch was set by hand, so the one latched event counted below is
    // the renewal with its new cause.
    LogCapture logs;
    // The coverage result is left at zero and asks for no rebuild, so the missing-identity retry
    // is the part of the stage being tested.
    BootCoverageResult cov{};
    BootPidxResult p = label_of(0);
    char err[512] = {};
    {
      // Held by pointer so that the veto can be optional and still end with this block, before the
      // store is closed.
      std::unique_ptr<SyncWatch> veto;
      if (c.run_tier_unsynced) veto = std::make_unique<SyncWatch>(true, true);
      ASSERT_EQ(recovery_dedup_rebuilds_after_replay(rig.e(), &cov, &p, 9, 1, err, sizeof err), 0) << err;
    }
    rig.e()->dedup_store = nullptr;
    if (run != nullptr) dedup_store_close(run);
    EXPECT_EQ(rig.e()->latches.dedup_missing_latched.load(), 1) << "admissions stay refused";
    // Nothing may be marked as cleared after a failed retry, even if some of the identities were
    // restored on the way.
    EXPECT_EQ(rig.e()->latches.dedup_missing_cleared_through.load(), 0u);
    auto latched = logs.of("dedup_rebuild_missing_latched");
    ASSERT_EQ(latched.size(), 1u);
    EXPECT_TRUE(has(latched[0].message, c.cause)) << latched[0].message;
    EXPECT_EQ(logs.of("dedup_rebuild_missing_unreachable").size(), c.unreachable ? 1u : 0u);
    EXPECT_TRUE(logs.of("dedup_rebuild_missing_cleared").empty());
  }
}

TEST(BootProof, RebuildsAfterReplayRestoreIdentitiesAndClearTheMissingLatch) {
  xfertest::TransferEngine f;
  reptest::setup_registry(f);
  LedgerEngine* e = f.e();
  // The emitter has to run before the posts, as it is what turns them into segment records. It is
  // drained before it is shut down, so that all three are on disk when the rebuild reads them.
  ASSERT_EQ(engine_query_emit_init(e), 0);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(xfertest::post(e, xfertest::req("k-" + std::to_string(i), 1, 2, 10 + i)).status, OK);
  }
  engine_query_emit_drain(e);
  engine_query_emit_shutdown(e);
  // The lowest seq found on disk is used as the lowest missing identity, which puts it just within
  // reach, in contrast to the test above where it is gone.
  uint64_t first = recovery_segments_lowest_seq(e);
  ASSERT_NE(first, 0u);
  uint64_t recovered = e->published_batch_seq.load();
  LogCapture logs;  // after the open, which sets its own log level
  ASSERT_EQ(engine_dedup_rebuild_missing_latch(e, 1, recovered, "a test"), 0);
  e->latches.dedup_missing_lowest.store(first);
  BootCoverageResult cov{};
  // Both jobs are requested together: the coverage rebuild through this flag and the retry through
  // the latch. Each leaves its own event.
  cov.rebuild_after_replay = 1;
  BootPidxResult p = label_of(0);
  char err[1024] = {};
  ASSERT_EQ(recovery_dedup_rebuilds_after_replay(e, &cov, &p, recovered, 1, err, sizeof err), 0) << err;
  EXPECT_EQ(logs.of("dedup_coverage_rebuilt_from_segments").size(), 1u);
  EXPECT_EQ(e->boot_proof->dedup_rebuilt_through.load(), int64_t(recovered));
  EXPECT_EQ(e->latches.dedup_missing_latched.load(), 0);
  EXPECT_EQ(e->latches.dedup_missing_cleared_through.load(), first);
  EXPECT_EQ(logs.of("dedup_rebuild_missing_cleared").size(), 1u);
  EXPECT_TRUE(logs.of("dedup_rebuild_missing_unreachable").empty());
  // The same key and the same amount as the second post (10 + 1) must come back as a duplicate,
  // which proves that the identities can be used and not just that the latch was cleared.
  EXPECT_EQ(xfertest::post(e, xfertest::req("k-1", 1, 2, 11)).result.duplicate, 1) << "a retry stays a duplicate";
}

// The rebuild comes first and the retirement second. A record that will not read stops at the
// first step, so the runs are kept; a failing retire stops at the second, with the index already
// rebuilt in memory.
TEST(BootProof, RebuildsAfterReplayThatFailRefuse) {
  struct Case {
    const char* name;
    bool damaged;
    int retire_rc;
    const char* text;
  } cases[] = {
      {"a record will not read", true, 0,
       "dedup coverage gap: flash tier lost and the rebuild of the dedup index from local segments failed (through "
       "seq=9). Refusing to start to avoid re-admitting committed transfers."},
      {"quarantined runs cannot be retired", false, -1,
       "the cold tier's quarantined runs could not be retired after the dedup index was rebuilt from segments; "
       "refusing to start rather than serve on a tier that fails every lookup closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProofRig rig;
    // One quarantined run is needed for the second case, as it is what gives the stage something
    // to retire.
    FakeTier tier(0, 1);
    FakeTier::retire_rc = c.retire_rc;
    rig.e()->dedup_store = &tier.handle;
    rig.records(1, 9, c.damaged);
    BootCoverageResult cov{};
    cov.rebuild_after_replay = 1;
    BootPidxResult p = label_of(0);
    char err[1024] = {};
    EXPECT_EQ(recovery_dedup_rebuilds_after_replay(rig.e(), &cov, &p, 9, 0, err, sizeof err), -1);
    EXPECT_STREQ(err, c.text);
  }
}

// On a run tier the identities rebuilt after the replay are published back into the tier and its coverage moves
// up to them; a publish that cannot be made durable refuses rather than serve with them held only in memory.
TEST(BootProof, RebuildAfterReplayRepublishesIntoARunTierOrRefuses) {
  for (bool veto : {false, true}) {
    SCOPED_TRACE(veto ? "the publish cannot be synced" : "published");
    LogCapture logs;
    ProofRig rig;
    DedupStoreHandle* run = dedup_store_run_create(1);
    ASSERT_NE(run, nullptr);
    std::string dir = rig.file("dedup");
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(run->ops->open(run, dir.c_str()), 0);
    rig.e()->dedup_store = run;
    // The run store is empty, so whatever coverage it reports at the end was published from these
    // nine records.
    rig.records(1, 9);
    BootCoverageResult cov{};
    cov.rebuild_after_replay = 1;
    BootPidxResult p = label_of(0);
    char err[1024] = {};
    int rc = 0;
    {
      std::unique_ptr<SyncWatch> watch;
      if (veto) watch = std::make_unique<SyncWatch>(true, true);
      rc = recovery_dedup_rebuilds_after_replay(rig.e(), &cov, &p, 9, 0, err, sizeof err);
    }
    if (veto) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err,
                   "dedup coverage gap: the identities rebuilt from segments could not be published back into the "
                   "cold tier (through seq=9). Refusing to start rather than serve with them held only in memory.");
      // Without a durable publish the success event must not appear, or the log would claim
      // coverage that the tier does not have.
      EXPECT_TRUE(logs.of("dedup_rebuild_republished").empty());
    } else {
      ASSERT_EQ(rc, 0) << err;
      EXPECT_EQ(dedup_store_coverage_seq(run), 9u);
      auto lines = logs.of("dedup_rebuild_republished");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(has(lines[0].message, "rebuilt identities republished into the cold tier in ")) << lines[0].message;
      EXPECT_TRUE(has(lines[0].message, " ms; coverage watermark now 9\n")) << lines[0].message;
    }
    rig.e()->dedup_store = nullptr;
    dedup_store_close(run);
  }
}

// Follows on from the replay from genesis, which leaves -1 behind. Once the replay is over its end
// is known, so -1 is replaced by the applied seq, here 12, without any rebuild being asked for.
TEST(BootProof, RebuiltThroughLeftAtGenesisBecomesTheAppliedWatermark) {
  ProofRig rig;
  rig.e()->boot_proof->dedup_rebuilt_through.store(-1);
  rig.e()->applied.applied_seq.store(12);
  BootCoverageResult cov{};
  BootPidxResult p = label_of(0);
  char err[512] = {};
  ASSERT_EQ(recovery_dedup_rebuilds_after_replay(rig.e(), &cov, &p, 12, 0, err, sizeof err), 0) << err;
  EXPECT_EQ(rig.e()->boot_proof->dedup_rebuilt_through.load(), 12);
}

}  // namespace
