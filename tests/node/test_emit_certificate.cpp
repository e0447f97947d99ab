// The emit certificate, the emitter-hole marker and the segment mark: written, reopened and read back; a write cut
// short by a crash leaves the previous content (or, for the appended marker, the synced lines) readable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "apply/ledger_emit_cert.h"
#include "checkpoint/ledger_ckpt_boot.h"
#include "store/ledger_segment.h"
#include "support/apply_test_support.h"
#include "support/snapshot_test_support.h"

namespace {

using namespace applytest;

struct CertRig {
  BareEngine bare;
  std::string segments = bare.file("segments");
  CertRig() { mkdir(segments.c_str(), 0755); }
  LedgerEngine* e() { return bare.e(); }
  std::string cert() const { return segments + "/emit_cert"; }
  std::string holes() const { return segments + "/emit_hole.marker"; }
  std::string mark() const { return bare.file("segment_highwater"); }
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(EmitCertificate, IssuedOnlyDownwardAndRevokedForTheProcess) {
  LogCapture logs;
  CertRig rig;
  EXPECT_EQ(emit_cert_read(rig.e()), UINT64_MAX) << "absent";
  emit_cert_extend(rig.e(), 0);
  EXPECT_EQ(slurp(rig.cert()), "obridb-emit-cert v4 1\n");
  EXPECT_EQ(mode_of(rig.cert()), 0600u);
  EXPECT_TRUE(logs.of("emit_cert_partial").empty()) << "seq 0 certifies from genesis";
  EXPECT_EQ(rig.e()->emit_cert->issued.load(), 1);
  EXPECT_EQ(slurp(rig.mark()).rfind("obridb-segment-mark v4 ", 0), 0u) << "a mark is raised with the first certificate";
  // Over a standing certificate at 3, a request from 5 leaves it; one from 2 lowers it.
  ASSERT_EQ(emit_cert_write(rig.e(), 3), 0);
  emit_cert_extend(rig.e(), 5);
  EXPECT_EQ(emit_cert_read(rig.e()), 3u);
  emit_cert_extend(rig.e(), 2);
  EXPECT_EQ(emit_cert_read(rig.e()), 2u);
  EXPECT_EQ(logs.of("emit_cert_partial").size(), 1u);
  // Malformed and zero certificates read as absent.
  write_file(rig.cert(), "obridb-emit-cert v4 0\n");
  EXPECT_EQ(emit_cert_read(rig.e()), UINT64_MAX);
  write_file(rig.cert(), "garbage\n");
  EXPECT_EQ(emit_cert_read(rig.e()), UINT64_MAX);
  ASSERT_EQ(emit_cert_write(rig.e(), 4), 0);
  // One lost record: the file goes, once, and nothing is issued again in this process.
  engine_emit_cert_revoke(rig.e());
  engine_emit_cert_revoke(rig.e());
  EXPECT_EQ(slurp(rig.cert()), "<absent>");
  EXPECT_EQ(logs.of("emit_cert_revoked").size(), 1u);
  EXPECT_EQ(rig.e()->emit_cert->issued.load(), 0);
  emit_cert_extend(rig.e(), 1);
  EXPECT_EQ(slurp(rig.cert()), "<absent>");
  // Withdrawal at boot.
  ASSERT_EQ(emit_cert_write(rig.e(), 7), 0);
  EXPECT_EQ(emit_cert_withdraw(rig.e(), "a test"), 0);
  EXPECT_EQ(slurp(rig.cert()), "<absent>");
  EXPECT_EQ(logs.of("emit_cert_withdrawn").size(), 1u);
}

TEST(EmitCertificate, ThroughCapOnlyLowers) {
  CertRig rig;
  engine_emit_through_cap(rig.e(), 10);
  EXPECT_EQ(rig.e()->emit_cert->emit_through_cap.load(), 11u);
  engine_emit_through_cap(rig.e(), 20);
  EXPECT_EQ(rig.e()->emit_cert->emit_through_cap.load(), 11u);
  engine_emit_through_cap(rig.e(), 4);
  EXPECT_EQ(rig.e()->emit_cert->emit_through_cap.load(), 5u);
}

// A crash inside a whole-file write (the temporary written, or its sync refused) leaves the previous file.
TEST(EmitCertificate, ACutWriteLeavesThePreviousFile) {
  CertRig rig;
  ASSERT_EQ(emit_cert_write(rig.e(), 9), 0);
  {
    SyncWatch veto(/*veto_files=*/true);
    EXPECT_EQ(emit_cert_write(rig.e(), 2), -1);
  }
  EXPECT_EQ(emit_cert_read(rig.e()), 9u);
  EXPECT_FALSE(exists(rig.cert() + ".tmp")) << "the temporary is removed";
  // A temporary a crash left behind is not read.
  write_file(rig.cert() + ".tmp", "obridb-emit-cert v4 1\n");
  EXPECT_EQ(emit_cert_read(rig.e()), 9u);
  ASSERT_EQ(emit_cert_write(rig.e(), 8), 0);
  EXPECT_EQ(emit_cert_read(rig.e()), 8u);
}

TEST(SegmentMark, WrittenReopenedAndReadBackInBothVersions) {
  CertRig rig;
  auto mark = std::make_unique<SegmentMark>();
  *mark = SegmentMark{};
  mark->highest_record_seq = 77;
  mark->highest_segment_id = 12;
  mark->complete_through = 70;
  mark->count = 3;
  mark->ids[0] = 10;
  mark->ids[1] = 11;
  mark->ids[2] = 12;
  ASSERT_EQ(segment_mark_write(rig.e(), mark.get()), 0);
  EXPECT_EQ(slurp(rig.mark()), "obridb-segment-mark v4 77 12 3 70\n10\n11\n12\n");
  EXPECT_EQ(mode_of(rig.mark()), 0600u);
  auto back = std::make_unique<SegmentMark>();
  ASSERT_EQ(segment_mark_read(rig.e(), back.get()), 0);
  EXPECT_EQ(back->highest_record_seq, 77u);
  EXPECT_EQ(back->highest_segment_id, 12u);
  EXPECT_EQ(back->complete_through, 70u);
  ASSERT_EQ(back->count, 3u);
  EXPECT_EQ(back->ids[2], 12u);
  struct Case {
    const char* text;
    int rc;
    uint64_t complete;
  } cases[] = {
      {"obridb-segment-mark v3 5 6 1\n6\n", 0, 0},     // the older header: complete-through reads 0
      {"obridb-segment-mark v4 5 6 2 4\n6\n", -1, 0},  // fewer ids than counted
      {"obridb-segment-mark v4 5 6 5000 4\n", -1, 0},  // over the 4,096 cap
      {"obridb-segment-mark v9 5 6 0\n", -1, 0},       // neither version
  };
  for (const Case& c : cases) {
    write_file(rig.mark(), c.text);
    auto m = std::make_unique<SegmentMark>();
    EXPECT_EQ(segment_mark_read(rig.e(), m.get()), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(m->complete_through, c.complete) << c.text;
    }
  }
  // A raise over a version-3 mark rewrites it in version 4, keeping the larger values.
  write_file(rig.mark(), "obridb-segment-mark v3 5 6 1\n6\n");
  uint64_t high = 0;
  ASSERT_EQ(segment_mark_raise(rig.e(), &high), 0);
  EXPECT_EQ(slurp(rig.mark()), "obridb-segment-mark v4 5 6 1 0\n6\n");
}

TEST(SegmentMark, TheIdFloorIsRaisedNeverLowered) {
  CertRig rig;
  std::string seg = rig.segments;
  auto dir = std::make_unique<SegmentDirectory>();
  ASSERT_EQ(segment_dir_init(dir.get(), seg.c_str(), 64, 2), 0);
  rig.e()->segments = dir.get();
  auto mark = std::make_unique<SegmentMark>();
  *mark = SegmentMark{};
  mark->highest_segment_id = 40;
  ASSERT_EQ(segment_mark_write(rig.e(), mark.get()), 0);
  engine_segment_id_floor_apply(rig.e());
  EXPECT_EQ(dir->highest_id_seen, 40u);
  mark->highest_segment_id = 3;
  ASSERT_EQ(segment_mark_write(rig.e(), mark.get()), 0);
  engine_segment_id_floor_apply(rig.e());
  EXPECT_EQ(dir->highest_id_seen, 40u);
  rig.e()->segments = nullptr;
  segment_dir_shutdown(dir.get());
}

TEST(EmitHoles, AppendedLoadedClearedAndHit) {
  LogCapture logs;
  CertRig rig;
  char err[512] = {};
  for (uint64_t i = 1; i <= 20; i++)
    ASSERT_EQ(emit_hole_marker_append(rig.e(), i * 100, i * 100 + 9, "test", err, sizeof err), 0) << err;
  EXPECT_EQ(mode_of(rig.holes()), 0600u);
  EXPECT_EQ(logs.of("segment_emit_hole").size(), 20u);
  ASSERT_EQ(engine_emit_hole_load(rig.e()), 0);
  EmitCertState* st = rig.e()->emit_cert;
  ASSERT_EQ(st->hole_count.load(), 16);
  EXPECT_EQ(st->hole_lo[15], 1600u);
  EXPECT_EQ(st->hole_hi[15], 2009u) << "the 16th range covers ranges 16 to 20";
  EXPECT_EQ(engine_emit_hole_hits(rig.e(), 110, 120), 0);
  engine_record_gap_note_reset();
  EXPECT_EQ(engine_emit_hole_hits(rig.e(), 105, 105), 1);
  EXPECT_EQ(engine_record_gap_note_take(), 1);
  EXPECT_EQ(engine_record_gap_note_take(), 0);
  // Clearing the middle of a range splits it (17 ranges merge back to 16 on the file and in memory).
  ASSERT_EQ(engine_emit_hole_clear(rig.e(), 203, 205), 0);
  EXPECT_EQ(st->hole_count.load(), 16);
  EXPECT_EQ(engine_emit_hole_hits(rig.e(), 204, 204), 0);
  EXPECT_EQ(engine_emit_hole_hits(rig.e(), 202, 202), 1);
  EXPECT_EQ(engine_emit_hole_hits(rig.e(), 206, 206), 1);
  // Reloading from the file gives the same ranges.
  uint64_t lo[16], hi[16];
  memcpy(lo, st->hole_lo, sizeof lo);
  memcpy(hi, st->hole_hi, sizeof hi);
  ASSERT_EQ(engine_emit_hole_load(rig.e()), 0);
  ASSERT_EQ(st->hole_count.load(), 16);
  EXPECT_EQ(memcmp(lo, st->hole_lo, sizeof lo), 0);
  EXPECT_EQ(memcmp(hi, st->hole_hi, sizeof hi), 0);
  // Clearing everything removes the marker.
  ASSERT_EQ(engine_emit_hole_clear(rig.e(), 1, 100000), 0);
  EXPECT_EQ(st->hole_count.load(), 0);
  EXPECT_FALSE(exists(rig.holes()));
  ASSERT_FALSE(logs.of("emit_hole_filled").empty());
  EXPECT_NE(logs.of("emit_hole_filled").back().message.find(", emit_hole.marker removed"), std::string::npos);
}

// A crash while appending a hole leaves the synced lines and at most a torn last line, which is not read.
TEST(EmitHoles, AnAppendCutAtTheLastSyncedLengthReloads) {
  CertRig rig;
  char err[512] = {};
  ASSERT_EQ(emit_hole_marker_append(rig.e(), 5, 9, "a", err, sizeof err), 0);
  ASSERT_EQ(emit_hole_marker_append(rig.e(), 20, 29, "b", err, sizeof err), 0);
  std::string synced = slurp(rig.holes());
  ASSERT_EQ(emit_hole_marker_append(rig.e(), 40, 49, "c", err, sizeof err), 0);
  // The crash: the file as of the last completed sync, plus part of the next line.
  write_file(rig.holes(), synced + "40 4");
  ASSERT_EQ(engine_emit_hole_load(rig.e()), 0);
  // "40 4" parses as a range 40..4 (high below low) and is skipped, like any malformed line.
  ASSERT_EQ(rig.e()->emit_cert->hole_count.load(), 2);
  EXPECT_EQ(rig.e()->emit_cert->hole_hi[1], 29u);
  // A refused sync reports the failure with the refusal text.
  SyncWatch veto(/*veto_files=*/true);
  EXPECT_EQ(emit_hole_marker_append(rig.e(), 60, 69, "d", err, sizeof err), -1);
  EXPECT_NE(std::string(err).find("refusing to start"), std::string::npos) << err;
}

TEST(EmitHoles, AnUnreadableMarkerCoversEveryRead) {
  LogCapture logs;
  BareEngine bare;
  // The segments path is a file, so the marker exists for no open but cannot be read either (not "absent").
  write_file(bare.file("segments"), "not a directory");
  EXPECT_EQ(engine_emit_hole_load(bare.e()), -1);
  EXPECT_EQ(engine_emit_hole_hits(bare.e(), 1, 1), 1);
  EXPECT_EQ(engine_emit_hole_hits(bare.e(), 1000000, 1000001), 1);
  EXPECT_EQ(logs.of("emit_hole_marker_unreadable").size(), 1u);
}

// A kill -9 keeps the page cache: the segment the emitter was appending to comes back unsealed, with no maximum in
// its header. Its records are read back, so the boot finds the history a checkpoint saw on disk and keeps the
// certificate instead of withdrawing it.
TEST(EmitCertificate, ASegmentLeftActiveByAKillStillVouchesForItsRecords) {
  TempDir copy{"boot"};
  uint64_t live_max = 0;
  {
    snaptest::TransferEngine live;
    snaptest::setup_registry(live);
    snaptest::write_load(live, 5, 6, nullptr);
    uint64_t seq = 0;
    ASSERT_EQ(ledger_write_state_snapshot(live.e(), &seq), SNAPSHOT_WRITTEN);
    live_max = engine_segment_record_max_seq(live.e());
    ASSERT_GT(live_max, 0u);
    // What the live directory holds now is what a kill leaves: copied, since the live engine still holds it.
    std::filesystem::copy(live.path, copy.path,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  LogCapture logs;
  snaptest::TransferEngine booted(snaptest::EngineOptions(), copy.path);
  ASSERT_NE(booted.w(), nullptr);
  EXPECT_EQ(engine_segment_record_max_seq(booted.e()), live_max);
  EXPECT_NE(emit_cert_read(booted.e()), UINT64_MAX) << "the certificate is kept";
  std::lock_guard<std::mutex> g(LogCapture::mu());
  for (const auto& l : LogCapture::lines())
    EXPECT_NE(l.event, "emit_cert_withdrawn") << l.message;
}

}  // namespace
