// The boot's segment-history proof: the segment mark against the segments (consistent, short, absent; synced or
// not; with and without a certificate), the certificate withdrawal that cannot be made durable, the emitter
// holes recorded for ranges the WAL no longer holds, the backfill of records a crash lost (refused by a full
// segment table, incomplete over a slot that will not read), and a recorded hole keeping the certificate from being
// extended.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "apply/ledger_boot_proof.h"
#include "apply/ledger_boot_segments.h"
#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "apply/query_emit_test_support.h"
#include "apply/replicated_registry_support.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_txn_presence.h"
#include "store/ledger_segment.h"
#include "support/apply_test_support.h"
#include "wal/wal.h"

namespace {

using applytest::BareEngine;
using applytest::LogCapture;
using applytest::slurp;
using applytest::SyncWatch;
using applytest::write_file;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Asks the library for the marker's path, for the tests that run on a plain TransferEngine and so
// have no SegRig::holes() to use.
std::string rig_holes(LedgerEngine* e) {
  char path[1024] = {};
  EXPECT_EQ(emit_hole_path(e, path, sizeof path), 0);
  return path;
}

// A bare engine (or one with a WAL) with a history segment directory of its own.
struct SegRig {
  // Exactly one of bare and xfer is set, chosen by with_wal; engine points into whichever it is
  // and owns nothing.
  std::unique_ptr<BareEngine> bare;
  std::unique_ptr<xfertest::TransferEngine> xfer;
  // Declared after the two engines, so it is destroyed before them. The engine holds only a raw
  // pointer to it, which is why the destructor clears that pointer first.
  std::unique_ptr<SegmentDirectory> segs = std::make_unique<SegmentDirectory>();
  LedgerEngine* engine = nullptr;
  std::string root;
  explicit SegRig(bool with_wal = false) {
    if (with_wal) {
      xfertest::EngineOptions o;
      o.real_open = false;
      xfer = std::make_unique<xfertest::TransferEngine>(o);
      engine = xfer->e();
      root = xfer->path;
    } else {
      bare = std::make_unique<BareEngine>();
      engine = bare->e();
      root = bare->dir.path;
    }
    std::string dir = root + "/segments";
    // The result is ignored, so a directory that already exists is accepted; the init and scan
    // that follow are what must succeed.
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(segment_dir_init(segs.get(), dir.c_str(), 16, 2), 0);
    EXPECT_EQ(segment_dir_scan(segs.get()), 0);
    engine->segments = segs.get();
  }
  ~SegRig() {
    // The observer is a process-wide global. Clearing it before the shutdown keeps a sync veto
    // from one test out of this teardown and out of the next test.
    g_ledger_sync_observer = nullptr;
    engine->segments = nullptr;
    segment_dir_shutdown(segs.get());
  }
  LedgerEngine* e() { return engine; }
  std::string cert() const { return root + "/segments/emit_cert"; }
  std::string holes() const { return root + "/segments/emit_hole.marker"; }
  // Writes one record per seq, both ends included, so records(1, 5) leaves five records with seqs
  // 1 to 5. Only the batch seq is filled in and every other byte is zero. An ASSERT failing in
  // here returns from this helper only, not from the test that called it.
  void records(uint64_t first, uint64_t last) {
    for (uint64_t s = first; s <= last; s++) {
      TxnSegmentRecord r{};
      put_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ, s);
      ASSERT_GT(segment_write_txn(segs.get(), &r), 0);
    }
  }
  // Reads the mark back from disk through the library. A failed read is reported as a test failure
  // and hands back a zeroed mark instead of stopping the test.
  SegmentMark mark() {
    auto m = std::make_unique<SegmentMark>();
    EXPECT_EQ(segment_mark_read(e(), m.get()), 0);
    return *m;
  }
};

// ---------------------------------------------------------------------------------------------------------------
// The mark check.

enum MarkKind { NO_MARK, CONSISTENT, SHORT_SEQ, SEGMENT_GONE };

// The inputs of a boot that loaded a snapshot at seq s.
BootSegmentsInputs snapshot_at(uint64_t s) {
  // Everything not set here stays zero, so the query checkpoint counts as seq 0 unless a test
  // fills it in.
  BootSegmentsInputs in{};
  in.snapshot_loaded = 1;
  in.snapshot_seq = s;
  return in;
}

// Each case builds a fresh rig holding seqs 1 to 5, bends the mark, the certificate or the syncs
// as its flags say, runs the mark check once and compares the result struct, the files on disk,
// the in-memory proof and the log lines.
TEST(BootSegments, MarkCheckAgainstTheSegments) {
  struct Case {
    const char* name;
    MarkKind mark;
    bool cert;
    bool unsynced;
    bool want_withdrawn;
    // Must be non-null wherever a withdrawal or a short-mark warning is expected, because has()
    // builds a std::string from it. The text may be just a part of the logged message.
    const char* reason;  // in the withdrawal line (or the warning without a certificate)
    // Expected value of segments_vouched. It is true in one case only: a consistent mark, a
    // standing certificate and a sync that worked.
    bool want_vouched;
    // Whether the check is expected to replace the mark. The unsynced short case expects no new
    // mark, although its mark disagrees with the segments just as the synced one does.
    bool want_new_mark;
  } cases[] = {
      {"no mark, no certificate", NO_MARK, false, false, false, nullptr, false, false},
      {"no mark, certificate", NO_MARK, true, false, true, SEGMENTS_NO_MARK_REASON, false, false},
      {"no mark, certificate, unsynced", NO_MARK, true, true, true, SEGMENTS_NOT_SYNCED_REASON, false, false},
      {"consistent, certificate", CONSISTENT, true, false, false, nullptr, true, false},
      {"consistent, no certificate", CONSISTENT, false, false, false, nullptr, false, false},
      {"consistent, certificate, unsynced", CONSISTENT, true, true, true, SEGMENTS_NOT_SYNCED_REASON, false, false},
      {"short, certificate", SHORT_SEQ, true, false, true,
       "the segments reach seq 5 but a checkpoint saw seq 8 on disk (the newest records were lost, or an older copy "
       "was restored)",
       false, true},
      {"short, no certificate", SHORT_SEQ, false, false, false,
       "the segments reach seq 5 but a checkpoint saw seq 8 on disk", false, true},
      {"short, certificate, unsynced", SHORT_SEQ, true, true, true, SEGMENTS_NOT_SYNCED_REASON, false, false},
      {"segment gone, certificate", SEGMENT_GONE, true, false, true,
       "segment 99, which held records at the last checkpoint, is gone or empty (a lost segment, or an older copy "
       "restored)",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    SegRig rig;
    rig.records(1, 5);
    if (c.mark != NO_MARK) {
      uint64_t hw = 0;
      // Starts from a mark that agrees with the segments; the inconsistent kinds are then made by
      // editing that mark and writing it back.
      ASSERT_EQ(segment_mark_raise(rig.e(), &hw), 0);
      SegmentMark m = rig.mark();
      // The segments end at seq 5, so a mark claiming 8 makes them look three seqs short, which
      // gives the "reach seq 5 but a checkpoint saw seq 8" text.
      if (c.mark == SHORT_SEQ) m.highest_record_seq = 8;
      // Adds an id that no segment in this rig has, so the mark names a segment the scan cannot
      // find.
      if (c.mark == SEGMENT_GONE) m.ids[m.count++] = 99;
      auto copy = std::make_unique<SegmentMark>(m);
      ASSERT_EQ(segment_mark_write(rig.e(), copy.get()), 0);
    }
    if (c.cert) {
      ASSERT_EQ(emit_cert_write(rig.e(), 1), 0);
    }
    // Created only after the mark and the certificate are on disk, since their writes must succeed
    // for the case to be set up at all.
    std::unique_ptr<SyncWatch> veto;
    if (c.unsynced) {
      // Appended history that cannot be made durable: only file syncs fail, so withdrawals still land.
      TxnSegmentRecord r{};
      // Repeats seq 5 rather than using 6. The segments gain unsynced data while their highest seq
      // stays 5, so the comparison with the mark comes out as in the synced cases.
      put_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ, 5);
      ASSERT_GT(segment_write_txn(rig.segs.get(), &r), 0);
      veto = std::make_unique<SyncWatch>(true, false);
    }
    BootSegmentsResult out{};
    char err[1024] = {};
    ASSERT_EQ(recovery_segment_mark_check(rig.e(), &out, err, sizeof err), 0) << err;
    // Lifts the veto before the results are read, so only the check itself runs with failing
    // syncs.
    veto.reset();
    EXPECT_EQ(out.synced, c.unsynced ? 0 : 1);
    EXPECT_EQ(out.cert_withdrawn, c.want_withdrawn ? 1 : 0);
    // slurp gives "<absent>" for a missing file. The certificate is missing either because it was
    // withdrawn or because this case never wrote one.
    EXPECT_EQ(slurp(rig.cert()) == "<absent>", c.want_withdrawn || !c.cert);
    EXPECT_EQ(rig.e()->boot_proof->segments_vouched.load(), c.want_vouched ? 1 : 0);
    EXPECT_EQ(out.mark_rewritten, c.want_new_mark ? 1 : 0);
    auto withdrawn = logs.of("emit_cert_withdrawn");
    EXPECT_EQ(withdrawn.size(), c.want_withdrawn ? 1u : 0u);
    if (c.want_withdrawn) {
      EXPECT_TRUE(has(withdrawn[0].message, c.reason)) << withdrawn[0].message;
    }
    auto warned = logs.of("segments_short_of_mark");
    // Without a certificate there is nothing to withdraw, so a short history shows up as this
    // warning instead. With a certificate the same reason goes into the withdrawal line.
    EXPECT_EQ(warned.size(), c.mark == SHORT_SEQ && !c.cert ? 1u : 0u);
    if (!warned.empty()) {
      EXPECT_TRUE(has(warned[0].message, c.reason)) << warned[0].message;
    }
    if (c.want_new_mark) {
      SegmentMark m = rig.mark();
      EXPECT_EQ(m.highest_record_seq, 5u) << "the new mark states what the segments hold";
      // A rewritten mark makes no claim of completeness: the through-seq drops to 0 even though
      // records up to 5 are present.
      EXPECT_EQ(m.complete_through, 0u);
      for (uint32_t i = 0; i < m.count; i++)
        EXPECT_NE(m.ids[i], 99u);
    }
    // Here the segments reach 5 and the mark says 8, so the smaller value, 5, is all that counts
    // as proven when the sync fails.
    if (c.mark == SHORT_SEQ && c.unsynced) {
      EXPECT_EQ(out.proven_high_water, 5u) << "min of the segments and the mark";
    }
  }
}

// No mark is written, so the standing certificate has to go. Removing it cannot be made durable,
// and the check must then fail with -1 instead of reporting a withdrawal that a crash could undo.
TEST(BootSegments, AWithdrawalThatCannotBeMadeDurableRefuses) {
  SegRig rig;
  rig.records(1, 3);
  ASSERT_EQ(emit_cert_write(rig.e(), 1), 0);
  // Makes the records durable while syncs still work, so the failure met later is that of the
  // certificate's removal.
  ASSERT_EQ(segment_dir_sync_records(rig.segs.get()), 0);
  // The first flag fails file syncs and the second directory syncs. Removing a file becomes
  // durable through its directory, so failing the second alone is enough.
  SyncWatch veto(false, true);
  BootSegmentsResult out{};
  char err[1024] = {};
  EXPECT_EQ(recovery_segment_mark_check(rig.e(), &out, err, sizeof err), -1);
  EXPECT_TRUE(has(err, "the emit certificate must be withdrawn (")) << err;
  EXPECT_TRUE(has(err, ") and removing it durably failed (")) << err;
  EXPECT_TRUE(has(err,
                  "); refusing to start rather than leave a certificate that claims a history the segments no "
                  "longer hold"))
      << err;
}

// ---------------------------------------------------------------------------------------------------------------
// Emitter holes.

TEST(BootSegments, HolesRecordedForRangesTheLogNoLongerHolds) {
  // The segments reach H = 5 and the snapshot is at 9, so the hole ends at 9. It starts at 5
  // itself, because that frame may have only some of its records, unless a checkpoint or floor
  // covers more: checkpoint 7 gives 8, floor 6 gives 7, and checkpoint 9 gives 10, past the end,
  // so no range is left.
  struct Case {
    const char* name;
    uint64_t query_checkpoint;
    uint64_t install_floor;
    const char* marker;  // nullptr: none written
  } cases[] = {
      {"the frame at H may be partial", 0, 0, "5 9\n"},
      {"a query-index checkpoint above H moves the start", 7, 0, "8 9\n"},
      {"an install floor above H moves the start", 0, 6, "7 9\n"},
      {"a query-index checkpoint at the snapshot leaves no hole", 9, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    SegRig rig;
    rig.records(1, 5);
    ASSERT_EQ(emit_cert_write(rig.e(), 1), 0);
    // The floor reaches the backfill through the engine's boot proof, whereas the query checkpoint
    // is passed in the inputs.
    rig.e()->boot_proof->install_floor.store(c.install_floor);
    BootSegmentsInputs in = snapshot_at(9);
    in.query_checkpoint_seq = c.query_checkpoint;
    BootSegmentsResult out{};
    char err[1024] = {};
    ASSERT_EQ(recovery_emit_hole_backfill(rig.e(), &in, &out, err, sizeof err), 0) << err;
    EXPECT_EQ(out.highest_record_seq, 5u);
    // With no hole the certificate must survive untouched, still starting at seq 1 as it was
    // written.
    if (c.marker == nullptr) {
      EXPECT_EQ(slurp(rig.holes()), "<absent>");
      EXPECT_EQ(out.hole_present, 0);
      EXPECT_EQ(slurp(rig.cert()), "obridb-emit-cert v4 1\n");
      continue;
    }
    EXPECT_EQ(slurp(rig.holes()), c.marker);
    EXPECT_EQ(out.holes_appended, 1u);
    EXPECT_EQ(out.hole_present, 1);
    EXPECT_EQ(rig.e()->boot_proof->emit_hole_present.load(), 1);
    // The marker file alone is not enough: the range must also be in the engine's memory, so that
    // later checks see it without reading the file again.
    EXPECT_EQ(rig.e()->emit_cert->hole_count.load(), 1) << "the ranges are loaded";
    EXPECT_EQ(slurp(rig.cert()), "<absent>") << "a recorded hole withdraws the certificate";
    auto withdrawn = logs.of("emit_cert_withdrawn");
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_TRUE(has(withdrawn[0].message, "a range with no segment records is recorded in emit_hole.marker"));
    auto posture = logs.of("segment_emit_hole_present");
    ASSERT_EQ(posture.size(), 1u);
    EXPECT_TRUE(has(posture[0].message,
                    "records committed range(s) with no segment records that can no longer be "
                    "written"));
  }
}

TEST(BootSegments, HoleThatCannotBeRecordedRefuses) {
  SegRig rig;
  rig.records(1, 5);
  BootSegmentsInputs in = snapshot_at(9);
  // Both kinds of sync fail, so the marker cannot be made durable. The range 5..9 would be lost
  // without a trace, and the boot has to refuse.
  SyncWatch veto(true, true);
  BootSegmentsResult out{};
  char err[1024] = {};
  EXPECT_EQ(recovery_emit_hole_backfill(rig.e(), &in, &out, err, sizeof err), -1);
  EXPECT_TRUE(has(err,
                  "seq 5..9 has no segment records and they cannot be written (the WAL no longer holds the "
                  "frames), and recording that in "))
      << err;
  EXPECT_TRUE(has(err,
                  "refusing to start rather than let a later dedup rebuild from segments claim identities it "
                  "cannot restore"))
      << err;
}

TEST(BootSegments, WithdrawingOverARecordedHoleThatFailsRefuses) {
  SegRig rig;
  // A marker line is the first and last seq of a range, both included. The file is written before
  // the backfill runs, as if an earlier boot had recorded the hole.
  write_file(rig.holes(), "2 3\n");
  ASSERT_EQ(emit_cert_write(rig.e(), 1), 0);
  // No snapshot is loaded and the segments are empty, so this run has no new range to add. The
  // hole already on disk is what forces the withdrawal.
  BootSegmentsInputs in{};
  SyncWatch veto(false, true);
  BootSegmentsResult out{};
  char err[1024] = {};
  EXPECT_EQ(recovery_emit_hole_backfill(rig.e(), &in, &out, err, sizeof err), -1);
  EXPECT_TRUE(has(err, "withdrawing the emit certificate over a recorded hole failed (")) << err;
}

// Runs the whole segment-history step, not one of its parts, once without and once with a hole on
// disk. The test writes no certificate itself, so the two runs show whether the step leaves one
// behind.
TEST(BootSegments, ARecordedHoleKeepsTheCertificateFromBeingExtended) {
  for (bool hole : {false, true}) {
    SCOPED_TRACE(hole ? "hole recorded" : "no hole");
    SegRig rig(true);
    ASSERT_NE(rig.e()->wal, nullptr);
    if (hole) write_file(rig.holes(), "2 3\n");
    BootSegmentsInputs in{};
    BootSegmentsResult out{};
    char err[1024] = {};
    ASSERT_EQ(recovery_segment_history(rig.e(), &in, &out, err, sizeof err), 0) << err;
    EXPECT_EQ(out.mark_checked, 1) << "a single-lane log checks the mark";
    EXPECT_GE(out.replay_start, 1u);
    if (hole) {
      EXPECT_EQ(slurp(rig.cert()), "<absent>");
      EXPECT_EQ(rig.e()->boot_proof->emit_hole_present.load(), 1);
    } else {
      // With no hole in the way, the certificate starts exactly where the replay will begin.
      EXPECT_EQ(emit_cert_read(rig.e()), out.replay_start);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The backfill of records a crash lost.

// What a crash leaves of the newest segment: only its first `keep` records, the slots after them blank.
void cut_history(LedgerEngine* e, uint32_t keep) {
  SegmentDirectory* dir = e->segments;
  SegmentEntry* entry = nullptr;
  // Keeps the last table entry that has records, so empty segments after it are passed over.
  for (uint32_t i = 0; i < dir->count; i++) {
    if (dir->table[i].count.load() != 0) entry = &dir->table[i];
  }
  ASSERT_NE(entry, nullptr);
  uint32_t n = entry->count.load();
  // At least one record must go and at least one must stay: the seq of the last kept record is
  // needed to reset the entry's fields below.
  ASSERT_LT(keep, n);
  ASSERT_GT(keep, 0u);
  TxnSegmentRecord last{};
  // Records sit in slots counted from 1, so the last kept record is in slot number keep. With n =
  // 4 and keep = 2, slot 2 is read, slots 3 and 4 are blanked from offset 3 * SEGMENT_SLOT_BYTES,
  // and the next write goes to slot 3.
  ASSERT_EQ(segment_read_record(dir, entry->segment_id, keep, &last), SEGMENT_READ_OK);
  std::vector<uint8_t> blank(size_t(n - keep) * SEGMENT_SLOT_BYTES, 0);
  ASSERT_EQ(pwrite(entry->fd, blank.data(), blank.size(), off_t(uint64_t(keep + 1) * SEGMENT_SLOT_BYTES)),
            ssize_t(blank.size()));
  uint64_t last_seq = get_u64le(last.bytes + TxnSegmentRecord::BATCH_SEQ);
  // The open directory holds its own view of the segment. Count, next slot and highest seqs must
  // be wound back with the file, or the engine would still believe in the blanked records.
  entry->count.store(keep);
  dir->next_slot.store(keep + 1);
  entry->highest_seq = last_seq;
  entry->prefix_max = last_seq;
  // The prefix is only ever lowered: it may not reach past the kept records, but a shorter one
  // stays as it is.
  entry->running_prefix = std::min(entry->running_prefix, keep);
}

// Posts `transfers` transfers with the emitter running, then cuts the newest `lost` history records as a crash
// before their sync would, with no certificate standing: what every backfill test starts from. `full` gets the
// records as written.
void lose_newest_records(xfertest::TransferEngine& f, const char* prefix, int transfers, uint32_t lost,
                         std::vector<TxnSegmentRecord>* full) {
  reptest::setup_registry(f);
  LedgerEngine* e = f.e();
  ASSERT_EQ(engine_query_emit_init(e), 0);
  for (int i = 0; i < transfers; i++) {
    ASSERT_EQ(xfertest::post(e, xfertest::req(prefix + ("-" + std::to_string(i)), 1, 2, 10 + i)).status, OK);
  }
  // Waits for the emitter, so the copy taken next holds a record for every transfer posted.
  engine_query_emit_drain(e);
  *full = emittest::all_records(e);
  // There may be more records than transfers, so callers work from full->size() and not from the
  // number they posted.
  ASSERT_GE(full->size(), size_t(transfers));
  engine_query_emit_shutdown(e);  // boot repairs run before the emitter starts
  // The number to keep is taken from all records, while cut_history trims just one segment. The
  // two agree only while the whole history fits in that segment, so a test posting many more
  // transfers would need another cut. A failed ASSERT in cut_history does not stop this function;
  // callers catch it with ASSERT_NO_FATAL_FAILURE.
  cut_history(e, uint32_t(full->size() - lost));
  emit_cert_withdraw(e, "a test");
}

TEST(BootSegments, FramesBelowTheSnapshotAreRewalkedAndTheirLostRecordsWritten) {
  xfertest::TransferEngine f;
  LedgerEngine* e = f.e();
  std::vector<TxnSegmentRecord> full;
  ASSERT_NO_FATAL_FAILURE(lose_newest_records(f, "t", 4, 2, &full));
  uint64_t s = e->published_batch_seq.load();
  LogCapture logs;  // after the open, which sets its own log level
  BootSegmentsInputs in = snapshot_at(s);
  BootSegmentsResult out{};
  char err[1024] = {};
  ASSERT_EQ(recovery_emit_hole_backfill(e, &in, &out, err, sizeof err), 0) << err;
  EXPECT_EQ(out.window, 1) << "oldest " << wal_oldest_retained_seq(e->wal, 0) << " lanes " << wal_lane_count(e->wal)
                           << " W " << out.window_start << " S " << s << " ran " << int(out.backfill_ran) << " written "
                           << out.backfill.records_written << " visited " << out.backfill.frames_visited;
  // The window start itself is excluded: the walk covers window_start + 1 up to the snapshot, and
  // both the backfill start and the new certificate begin at that first seq.
  EXPECT_LT(out.window_start, s);
  EXPECT_EQ(out.backfill_ran, 1);
  EXPECT_EQ(out.backfill.failed, 0);
  EXPECT_EQ(out.backfill.records_written, 2u);
  EXPECT_EQ(out.backfill.records_skipped, full.size() - 2) << "present records are counted, not rewritten";
  EXPECT_EQ(emittest::all_records(e).size(), full.size());
  EXPECT_EQ(out.holes_appended, 0u) << "the WAL held every frame";
  EXPECT_EQ(e->boot_proof->emit_backfill_start.load(), out.window_start + 1);
  auto lines = logs.of("emit_hole_backfilled");
  ASSERT_EQ(lines.size(), 1u);
  // A backfill that restored everything logs a warning; an incomplete one, or one that met missing
  // frames, logs the same event as an error.
  EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
  EXPECT_TRUE(has(lines[0].message, "2 record(s) written")) << lines[0].message;
  EXPECT_EQ(emit_cert_read(e), out.window_start + 1) << "certified from the replay start";
}

// The backfill needs room for the lost records; a segment table with none refuses the boot naming max_segments and
// its ceiling, writes no hole (the WAL still holds every frame), and the same boot with room writes them.
TEST(BootSegments, ABackfillIntoAFullSegmentTableRefusesNamingTheCeiling) {
  xfertest::TransferEngine f;
  LedgerEngine* e = f.e();
  std::vector<TxnSegmentRecord> full;
  ASSERT_NO_FATAL_FAILURE(lose_newest_records(f, "full", 3, 2, &full));
  // The two newest records were cut, so the first lost one is second from the end of the full
  // list. The refusal has to name its seq.
  uint64_t first_lost = txn_record_batch_seq(&full[full.size() - 2]);
  SegmentDirectory* segments = e->segments;
  uint32_t max_segments = segments->max_segments;
  // Lowers the limit to the segments already there and raises the full flag by hand, which gives a
  // full table without writing thousands of records. Both are put back before the second run.
  segments->max_segments = segments->count;
  segments->table_full.store(1);
  LogCapture logs;
  BootSegmentsInputs in = snapshot_at(e->published_batch_seq.load());
  BootSegmentsResult out{};
  char err[1024] = {};
  EXPECT_EQ(recovery_emit_hole_backfill(e, &in, &out, err, sizeof err), -1);
  char want[512];
  snprintf(want, sizeof want,
           "the query segment table is full (max_segments=%u) and the emitter-hole backfill must write committed "
           "history from seq %llu; restart with a larger max_segments (nothing is lost, the WAL holds it)",
           segments->count, (unsigned long long)first_lost);
  EXPECT_STREQ(err, want);
  auto lines = logs.of("recovery_segment_table_full");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
  EXPECT_TRUE(has(lines[0].message, "Restart with a larger max_segments (ceiling 16384)")) << lines[0].message;
  EXPECT_EQ(slurp(rig_holes(e)), "<absent>") << "nothing is recorded as lost";
  // A restart with room: the same backfill writes the lost records.
  segments->max_segments = max_segments;
  segments->table_full.store(0);
  // Cleared so the checks after the second run cannot pass on values left by the refused one.
  out = BootSegmentsResult{};
  ASSERT_EQ(recovery_emit_hole_backfill(e, &in, &out, err, sizeof err), 0) << err;
  EXPECT_EQ(out.backfill.records_written, 2u);
  EXPECT_EQ(emittest::all_records(e).size(), full.size());
}

// A kept record that no longer reads back leaves the walk unable to tell what is present: the backfill is
// incomplete, the emit-through cap stops at the walk's start and the range is recorded as a hole, but the boot
// goes on.
TEST(BootSegments, ABackfillThatCannotReadASlotIsIncompleteAndRecordsTheRange) {
  xfertest::TransferEngine f;
  LedgerEngine* e = f.e();
  std::vector<TxnSegmentRecord> full;
  ASSERT_NO_FATAL_FAILURE(lose_newest_records(f, "bad", 3, 1, &full));
  // Damage the first kept record in place: its CRC no longer matches.
  SegmentDirectory* dir = e->segments;
  SegmentEntry* entry = nullptr;
  for (uint32_t i = 0; i < dir->count; i++)
    if (dir->table[i].count.load() != 0) entry = &dir->table[i];
  ASSERT_NE(entry, nullptr);
  uint8_t byte = 0;
  // Slot 0 holds no record, so the first record begins one slot into the file; the offset lands on
  // the first byte of its transfer id.
  off_t at = off_t(SEGMENT_SLOT_BYTES) + off_t(TxnSegmentRecord::TRANSFER_ID);
  ASSERT_EQ(pread(entry->fd, &byte, 1, at), 1);
  // Flipping all eight bits changes the byte whatever its value was, so the stored CRC cannot
  // still match.
  byte ^= 0xFF;
  ASSERT_EQ(pwrite(entry->fd, &byte, 1, at), 1);
  uint64_t s = e->published_batch_seq.load();
  LogCapture logs;
  BootSegmentsInputs in = snapshot_at(s);
  BootSegmentsResult out{};
  char err[1024] = {};
  ASSERT_EQ(recovery_emit_hole_backfill(e, &in, &out, err, sizeof err), 0) << err;
  EXPECT_EQ(out.backfill_ran, 1);
  EXPECT_EQ(out.backfill.failed, 1);
  uint64_t start = out.window_start + 1;
  // The cap is exclusive: emission counts as complete only below it. With the walk starting at seq
  // 3, say, the cap is 3 and the hole begins at 3 too.
  EXPECT_EQ(e->emit_cert->emit_through_cap.load(), start) << "nothing from the walk's start is proven";
  char want[64];
  // The hole runs over the whole walked range up to the snapshot, although just one record was
  // cut, since the walk could not tell which records were there.
  snprintf(want, sizeof want, "%llu %llu\n", (unsigned long long)start, (unsigned long long)s);
  EXPECT_EQ(slurp(rig_holes(e)), want);
  auto lines = logs.of("emit_hole_backfilled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
  EXPECT_TRUE(has(lines[0].message, "; INCOMPLETE (a write failed or a slot would not read) in ")) << lines[0].message;
  EXPECT_EQ(e->boot_proof->emit_hole_present.load(), 1);
  // emit_cert_read answers UINT64_MAX when no certificate stands, so no real start seq can be
  // mistaken for it.
  EXPECT_EQ(emit_cert_read(e), UINT64_MAX) << "a recorded hole leaves no certificate";
}

// A certificate the mark check vouched for, with a mark whose emit_through reaches the snapshot: nothing is walked.
TEST(BootSegments, FramesProvenByTheCertificateAndTheMarkAreNotRewalked) {
  xfertest::TransferEngine f;
  reptest::setup_registry(f);
  LedgerEngine* e = f.e();
  ASSERT_EQ(engine_query_emit_init(e), 0);
  ASSERT_EQ(xfertest::post(e, xfertest::req("v-0", 1, 2, 10)).status, OK);
  engine_query_emit_drain(e);
  engine_query_emit_shutdown(e);
  uint64_t s = e->published_batch_seq.load();
  ASSERT_EQ(emit_cert_write(e, 1), 0);
  uint64_t hw = 0;
  ASSERT_EQ(segment_mark_raise(e, &hw), 0);
  auto mark = std::make_unique<SegmentMark>();
  ASSERT_EQ(segment_mark_read(e, mark.get()), 0);
  // The raised mark is edited by hand to claim completeness up to the snapshot, the last of the
  // three things the skip needs besides the certificate and the vouching.
  mark->complete_through = s;
  ASSERT_EQ(segment_mark_write(e, mark.get()), 0);
  // Normally the mark check sets this. The test calls the backfill directly, so it has to play
  // that part itself.
  e->boot_proof->segments_vouched.store(1);
  BootSegmentsInputs in = snapshot_at(s);
  BootSegmentsResult out{};
  char err[1024] = {};
  ASSERT_EQ(recovery_emit_hole_backfill(e, &in, &out, err, sizeof err), 0) << err;
  // The window exists, yet no walk runs: the frames are there to be read but already proven to
  // have their records.
  EXPECT_EQ(out.window, 1);
  EXPECT_EQ(out.backfill_ran, 0);
  EXPECT_EQ(out.holes_appended, 0u);
  EXPECT_EQ(emit_cert_read(e), 1u) << "the certificate stands";
  // Without the vouching the same frames are walked.
  e->boot_proof->segments_vouched.store(0);
  out = BootSegmentsResult{};
  ASSERT_EQ(recovery_emit_hole_backfill(e, &in, &out, err, sizeof err), 0) << err;
  EXPECT_EQ(out.backfill_ran, 1);
  EXPECT_EQ(out.backfill.records_written, 0u) << "nothing was lost";
}

// The snapshot names frames the log never reached: the records before them cannot be rewound across, so the range
// is recorded as a hole and the emit-through cap stops below it.
TEST(BootSegments, FramesMissingFromTheLogAreRecordedAsAHole) {
  xfertest::TransferEngine f;
  LedgerEngine* e = f.e();
  std::vector<TxnSegmentRecord> full;
  ASSERT_NO_FATAL_FAILURE(lose_newest_records(f, "m", 3, 1, &full));
  uint64_t last = e->published_batch_seq.load();
  LogCapture logs;
  // Two seqs past the last published one. If that is 10, the snapshot says 12, frames 11 and 12
  // are missing, the marker reads "11 12" and the cap is 11. The record that was cut lies below
  // them, in a frame the log still has, so it is no part of the hole.
  BootSegmentsInputs in = snapshot_at(last + 2);
  BootSegmentsResult out{};
  char err[1024] = {};
  ASSERT_EQ(recovery_emit_hole_backfill(e, &in, &out, err, sizeof err), 0) << err;
  EXPECT_EQ(out.backfill.lowest_missing_seq, last + 1);
  EXPECT_EQ(out.backfill.highest_missing_seq, last + 2);
  EXPECT_EQ(e->emit_cert->emit_through_cap.load(), last + 1) << "complete only below the missing frames";
  char want[64];
  snprintf(want, sizeof want, "%llu %llu\n", (unsigned long long)(last + 1), (unsigned long long)(last + 2));
  EXPECT_EQ(slurp(rig_holes(e)), want);
  auto lines = logs.of("emit_hole_backfilled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
  EXPECT_TRUE(has(lines[0].message, "; frames missing from the WAL")) << lines[0].message;
  EXPECT_EQ(emit_cert_read(e), UINT64_MAX) << "a recorded hole leaves no certificate";
  EXPECT_EQ(e->boot_proof->emit_hole_present.load(), 1);
}

}  // namespace

// With a certificate standing (but the segments not vouched), the window's bitmap of seqs that hold records lets
// the backfill write the frames whose records were all lost without probing them: exactly the lost records are
// written, none present is rewritten, and the probes read far less than the walk that must probe every frame.
TEST(BootSegments, TheWindowBitmapSparesProbesOfFramesWithNoRecords) {
  // Slot 0 holds the probe reads of the run without a certificate and slot 1 those of the run with
  // one; both runs lose the same three records out of the same history.
  uint64_t reads[2] = {};
  for (int with_cert = 0; with_cert < 2; with_cert++) {
    SCOPED_TRACE(with_cert);
    xfertest::TransferEngine f;
    LedgerEngine* e = f.e();
    std::vector<TxnSegmentRecord> full;
    ASSERT_NO_FATAL_FAILURE(lose_newest_records(f, "m", 8, 3, &full));
    if (with_cert != 0) {
      ASSERT_EQ(emit_cert_write(e, 1), 0);
    }
    uint64_t s = e->published_batch_seq.load();
    BootSegmentsInputs in = snapshot_at(s);
    BootSegmentsResult out{};
    char err[1024] = {};
    // The counter is a running total that earlier work may have raised, so only its growth across
    // the backfill is compared.
    uint64_t before = e->txn_lookup->presence_reads_total.load();
    ASSERT_EQ(recovery_emit_hole_backfill(e, &in, &out, err, sizeof err), 0) << err;
    reads[with_cert] = e->txn_lookup->presence_reads_total.load() - before;
    ASSERT_EQ(out.backfill_ran, 1);
    EXPECT_EQ(out.backfill.failed, 0);
    EXPECT_EQ(out.backfill.records_written, 3u);
    if (with_cert != 0) {
      EXPECT_EQ(out.backfill.records_skipped, 0u) << "the walk starts at the first frame without records";
    } else {
      EXPECT_EQ(out.backfill.records_skipped, full.size() - 3);
    }
    std::vector<TxnSegmentRecord> now = emittest::all_records(e);
    // The count catches a record written twice. The byte comparison then shows that the rewritten
    // records equal the lost ones and come back in the same order.
    ASSERT_EQ(now.size(), full.size()) << "nothing present was written twice";
    for (size_t i = 0; i < full.size(); i++)
      EXPECT_EQ(memcmp(now[i].bytes, full[i].bytes, sizeof now[i].bytes), 0) << i;
    EXPECT_EQ(e->txn_lookup->recovery_bits.words, nullptr) << "the bitmap is freed after the backfill";
    EXPECT_EQ(e->txn_lookup->pass.load(), nullptr) << "and the presence pass closed";
  }
  EXPECT_LT(reads[1], reads[0]) << "frames the bitmap shows without records are not probed";
}
