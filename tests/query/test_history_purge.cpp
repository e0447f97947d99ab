// History purge record and decisions: the coverage body and frame codec (round trips, malformed bodies), the apply
// of committed frames (floor, coverage, coverage-only runs), the export WAL hold, the export floor table, the
// reason names and the physical eligibility of a segment.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/ledger_registry.h"
#include "export_registry_test_support.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_export_coverage.h"
#include "store/ledger_segment.h"

namespace {

using exporttest::RetentionEngine;

// The defaults form an entry the decoder accepts: nonzero id, covers from 1, credit 50 not above
// served 100. The other fields stay zero, so a test that changes one field knows which rule it
// breaks.
ExportCoverageEntry plain(uint64_t id, uint64_t from = 1, uint64_t served = 100, uint64_t credit = 50) {
  ExportCoverageEntry e{};
  e.pipeline_id = id;
  e.covers_from = from;
  e.served_through = served;
  e.credit = credit;
  return e;
}

// Ids run upward from 1000, so they are nonzero and distinct, and entry 1 has the id 1001 that
// later tests look for. n must fit the entries array; the largest used here is 17.
ExportCoverage coverage_of(uint32_t n) {
  ExportCoverage c{};
  c.entry_count = n;
  for (uint32_t i = 0; i < n; i++)
    c.entries[i] = plain(1000 + i);
  return c;
}

// The buffer starts at the maximum size so that header and body can be encoded in place, then
// shrinks to the bytes used. The body's form is discarded rather than matched to the version,
// which lets a test pair a version with the wrong form. Without coverage the frame is the header
// alone.
std::vector<uint8_t> frame(uint32_t version, uint64_t through, const ExportCoverage* c = nullptr) {
  std::vector<uint8_t> out(HISTORY_PURGE_FRAME_MAX_BYTES);
  HistoryPurgeFrameHeader h{version, through, 0, 3600000, 0, 0};
  hr_purge_header_encode(&h, out.data());
  uint32_t body = 0, form = 0;
  if (c != nullptr) body = hr_coverage_body(c, out.data() + HISTORY_PURGE_HEADER_SIZE, EXPORT_COVERAGE_BODY_MAX, &form);
  out.resize(HISTORY_PURGE_HEADER_SIZE + body);
  return out;
}

// The encoder picks the form from the content. Sixteen plain entries stay legacy (8 + 16 * 72 =
// 1160 bytes), the seventeenth moves the body to 88-byte entries (16 + 17 * 88 = 1512), a group
// does so with only two entries, and one dropped entry needs the 104-byte form.
TEST(CoverageCodec, FormFollowsContentAndRoundTrips) {
  struct Case {
    uint32_t entries;
    uint32_t flag;  // on entry 0
    bool group;
    uint32_t form;
    uint32_t length;
  } cases[] = {
      {16, 0, false, COVERAGE_FORM_LEGACY, 8 + 16 * 72},
      {17, 0, false, COVERAGE_FORM_88, 16 + 17 * 88},
      {1, COVERAGE_FLAG_DROPPED, false, COVERAGE_FORM_104, 16 + 104},
      {2, 0, true, COVERAGE_FORM_88, 16 + 2 * 88 + 48},
      {0, 0, false, COVERAGE_FORM_LEGACY, 8},
  };
  for (const Case& k : cases) {
    ExportCoverage c = coverage_of(k.entries);
    if (k.flag == COVERAGE_FLAG_DROPPED) c.forgets[0] = ExportCoverageForget{40, 7, 0};
    // With no entries this ORs zero into an unused slot, so the empty case stays plain.
    c.entries[0].flags |= k.flag;
    // The group record and its entries have to agree: id 77 appears in both, and the two entries
    // carry member count 2 with indexes 0 and 1.
    if (k.group) {
      c.group_count = 1;
      put_u64le(c.groups[0], 77);
      put_u32le(c.groups[0] + 8, 2);
      put_u32le(c.groups[0] + 12, 1);
      for (uint32_t i = 0; i < 2; i++) {
        c.entries[i].flags |= COVERAGE_FLAG_MEMBER;
        c.entries[i].group_id = 77;
        c.entries[i].member_count = 2;
        c.entries[i].member_index = i;
      }
    }
    uint8_t body[EXPORT_COVERAGE_BODY_MAX];
    uint32_t form = 0;
    uint32_t len = hr_coverage_body(&c, body, sizeof body, &form);
    EXPECT_EQ(form, k.form) << k.entries;
    EXPECT_EQ(len, k.length) << k.entries;
    ExportCoverage back{};
    ASSERT_EQ(hr_coverage_decode(body, len, k.form, &back), 0) << k.entries;
    EXPECT_EQ(back.entry_count, c.entry_count);
    EXPECT_EQ(back.group_count, c.group_count);
    if (k.entries != 0) {
      // Comparing the whole struct also covers fields a shorter form does not carry: they must
      // read back as the zero they had before encoding.
      EXPECT_EQ(memcmp(&back.entries[0], &c.entries[0], sizeof c.entries[0]), 0);
      EXPECT_EQ(back.forgets[0].forget_point, c.forgets[0].forget_point);
    }
    ASSERT_EQ(hr_coverage_decode(body, len, COVERAGE_FORM_ANY, &back), 0);  // the snapshot adopter takes any form
    // An 88-byte body is offered as 104, and both the legacy and the 104-byte body as 88, so each
    // case asks for a form it does not have.
    uint32_t other = k.form == COVERAGE_FORM_88 ? COVERAGE_FORM_104 : COVERAGE_FORM_88;
    EXPECT_NE(hr_coverage_decode(body, len, other, &back), 0) << "a frame version must match its body form";
  }
}

// One bad entry among seventeen is enough to refuse the body; the other sixteen are not salvaged.
TEST(CoverageCodec, MalformedEntriesRejectTheWholeBody) {
  struct Case {
    const char* what;
    void (*spoil)(ExportCoverage*);
  } cases[] = {
      {"credit above served", [](ExportCoverage* c) { c->entries[1].credit = c->entries[1].served_through + 1; }},
      {"zero id", [](ExportCoverage* c) { c->entries[1].pipeline_id = 0; }},
      {"duplicate id", [](ExportCoverage* c) { c->entries[1].pipeline_id = c->entries[0].pipeline_id; }},
      {"covers from 0", [](ExportCoverage* c) { c->entries[1].covers_from = 0; }},
      {"lease without seconds", [](ExportCoverage* c) { c->entries[1].flags |= COVERAGE_FLAG_LEASE; }},
      {"partitioned with credit", [](ExportCoverage* c) { c->entries[1].flags |= COVERAGE_FLAG_PARTITIONED; }},
      {"serve bound below served", [](ExportCoverage* c) { c->entries[1].serve_bound = 5; }},
      {"vouched reaching covers from",
       [](ExportCoverage* c) {
         // The vouched range 2 to 10 ends on covers_from itself. It has to end below it, so
         // equality is already refused.
         c->entries[1].covers_from = 10;
         c->entries[1].vouched_from = 2;
         c->entries[1].vouched_through = 10;
       }},
      {"member count 33",
       [](ExportCoverage* c) {
         c->entries[1].flags |= COVERAGE_FLAG_MEMBER;
         c->entries[1].group_id = 9;
         c->entries[1].member_count = 33;
       }},
      {"group fields without member flag", [](ExportCoverage* c) { c->entries[1].group_id = 9; }},
  };
  for (const Case& k : cases) {
    ExportCoverage c = coverage_of(17);  // the 88-byte form carries every field
    k.spoil(&c);
    uint8_t body[EXPORT_COVERAGE_BODY_MAX];
    uint32_t form = 0;
    uint32_t len = hr_coverage_body(&c, body, sizeof body, &form);
    // The encoder writes the spoiled entry without complaint, which leaves the decoder as the
    // place where these rules are enforced.
    ASSERT_NE(len, 0u) << k.what;
    ExportCoverage back{};
    EXPECT_NE(hr_coverage_decode(body, len, COVERAGE_FORM_ANY, &back), 0) << k.what;
  }
  uint8_t body[EXPORT_COVERAGE_BODY_MAX];
  ExportCoverage c = coverage_of(2);
  // Two plain entries give 8 + 2 * 72 = 152 bytes, so the short body below is 151 bytes long.
  uint32_t len = hr_coverage_body(&c, body, sizeof body, nullptr);
  ExportCoverage back{};
  EXPECT_NE(hr_coverage_decode(body, len - 1, COVERAGE_FORM_ANY, &back), 0) << "short body";
  EXPECT_NE(hr_coverage_decode(body, 0, COVERAGE_FORM_ANY, &back), 0) << "empty body";
}

struct ApplyFixture : ::testing::Test {
  RetentionEngine r;
  // Apply answers ERR_CONFIG unless the purge feature is active and the log has a single lane, so
  // both are set before each test.
  void SetUp() override {
    ledger_features_activate(&r.e()->features, FEATURE_HISTORY_PURGE);
    r.e()->config.wal_lane_count = 1;
  }
  LedgerStatus apply(uint64_t position, const std::vector<uint8_t>& f) {
    return history_retention_apply_frame(r.e(), position, f.data(), uint32_t(f.size()));
  }
  ExportCoverageState& cov() { return r.e()->retention->coverage; }
};

TEST_F(ApplyFixture, MalformedFramesAreRefusedAndChangeNothing) {
  EXPECT_EQ(apply(100, frame(1, 0)), ERR_CORRUPTION) << "version 1 needs a through seq";
  EXPECT_EQ(apply(100, frame(5, 10)), ERR_CORRUPTION) << "unknown version";
  EXPECT_EQ(apply(100, frame(1, 100)), ERR_CORRUPTION) << "through seq at its own position";
  ExportCoverage wide = coverage_of(1);
  // The dropped flag forces the 104-byte form. Version 3 refuses that body, while version 4
  // accepts one in the pending notes test below.
  wide.entries[0].flags = COVERAGE_FLAG_DROPPED;
  wide.forgets[0] = ExportCoverageForget{40, 7, 0};
  std::vector<uint8_t> f = frame(3, 0, &wide);  // a 104-byte body under version 3
  EXPECT_EQ(apply(100, f), ERR_CORRUPTION);
  std::vector<uint8_t> nonzero = frame(1, 10);
  // Only this byte differs from a well-formed version 1 frame, so the refusal comes from it and
  // not from the through seq, which is 10 and below position 100.
  nonzero[4] = 1;
  EXPECT_EQ(apply(100, nonzero), ERR_CORRUPTION);
  EXPECT_EQ(history_retention_purge_horizon(r.e()), 0u);
  EXPECT_EQ(cov().frames_applied.load(), 0u);
}

TEST_F(ApplyFixture, RefusedWithoutFeatureOrOnSeveralLanes) {
  r.e()->config.wal_lane_count = 2;
  EXPECT_EQ(apply(100, frame(1, 10)), ERR_CONFIG);
  // The lane count goes back to one first, so the second refusal can only come from the cleared
  // feature mask.
  r.e()->config.wal_lane_count = 1;
  ledger_features_set_mask(&r.e()->features, 0);
  EXPECT_EQ(apply(100, frame(1, 10)), ERR_CONFIG);
  EXPECT_EQ(history_retention_purge_horizon(r.e()), 0u);
}

TEST_F(ApplyFixture, FloorOnlyRisesAndCoverageIsReplaced) {
  ASSERT_EQ(apply(100, frame(1, 40)), OK);
  EXPECT_EQ(history_retention_purge_horizon(r.e()), 40u);
  ExportCoverage c = coverage_of(3);
  // The floor keeps the maximum of 40 and 30, yet the frame still counts: its coverage and its
  // position 120 are taken over.
  ASSERT_EQ(apply(120, frame(2, 30, &c)), OK) << "a lower floor is no error";
  EXPECT_EQ(history_retention_purge_horizon(r.e()), 40u);
  EXPECT_EQ(cov().cov.entry_count, 3u);
  EXPECT_EQ(cov().position, 120u);
  uint8_t entries[64 * 88];
  // Starts at 9 so that the zero expected below proves the call wrote it.
  uint32_t groups = 9;
  EXPECT_EQ(history_retention_coverage_copy(r.e(), entries, 64, nullptr, 0, &groups), 3u);
  // The copy hands out 88-byte entries even though this coverage was encoded with 72, so the
  // second id sits at offset 88.
  EXPECT_EQ(get_u64le(entries + 88), 1001u);
  EXPECT_EQ(groups, 0u);
  // The same body round-trips through the snapshot section.
  uint8_t section[EXPORT_COVERAGE_BODY_MAX];
  uint32_t len = history_retention_coverage_encode(r.e(), section, sizeof section);
  ASSERT_EQ(len, 8u + 3 * 72);
  // An empty section is valid here and clears the coverage, unlike the decoder, which refuses an
  // empty body.
  ASSERT_EQ(history_retention_coverage_adopt(r.e(), nullptr, 0), OK);
  EXPECT_EQ(cov().cov.entry_count, 0u);
  ASSERT_EQ(history_retention_coverage_adopt(r.e(), section, len), OK);
  EXPECT_EQ(cov().cov.entry_count, 3u);
  // The section now claims four entries, which would need 8 + 4 * 72 = 296 bytes, but only 224 are
  // passed.
  put_u32le(section, 4);
  EXPECT_EQ(history_retention_coverage_adopt(r.e(), section, len), ERR_CORRUPTION);
  EXPECT_EQ(cov().cov.entry_count, 3u) << "a refused section keeps the previous coverage";
}

// A through seq of 0 marks a frame that carries coverage without raising the floor. Position 1000
// directly follows 999 and extends the run; 1005 leaves a gap after 1000, so both ends restart
// there.
TEST_F(ApplyFixture, CoverageOnlyRunsExtendAndRestart) {
  ExportCoverage c = coverage_of(1);
  ASSERT_EQ(apply(999, frame(2, 0, &c)), OK);
  ASSERT_EQ(apply(1000, frame(2, 0, &c)), OK);
  EXPECT_EQ(cov().run_first, 999u);
  EXPECT_EQ(cov().run_last, 1000u);
  ASSERT_EQ(apply(1005, frame(2, 0, &c)), OK);
  EXPECT_EQ(cov().run_first, 1005u);
  EXPECT_EQ(cov().run_last, 1005u);
}

TEST_F(ApplyFixture, DroppedEntriesKeepPendingNotes) {
  ExportCoverage c = coverage_of(2);
  c.entries[1].flags = COVERAGE_FLAG_DROPPED;
  // Forget records are matched to entries by index, so slot 1 belongs to pipeline 1001.
  c.forgets[1] = ExportCoverageForget{60, 9, 0};
  ASSERT_EQ(apply(10, frame(4, 0, &c)), OK);
  ASSERT_EQ(cov().drop_count, 1u);
  EXPECT_EQ(cov().drops[0].pipeline_id, 1001u);
  EXPECT_EQ(cov().drops[0].forget_point, 60u);
  ExportCoverage gone = coverage_of(2);
  // This coverage lists the same pipelines without the dropped flag, which removes the pending
  // note.
  ASSERT_EQ(apply(11, frame(2, 0, &gone)), OK);
  EXPECT_EQ(cov().drop_count, 0u);
}

TEST(HistoryPurge, ReasonNames) {
  EXPECT_STREQ(history_purge_reason_name(0), "none");
  EXPECT_STREQ(history_purge_reason_name(3), "open_2pc_hold");
  EXPECT_STREQ(history_purge_reason_name(14), "export_not_acked_to_leader");
  EXPECT_STREQ(history_purge_reason_name(20), "export_group_incomplete");
  // Reason 20 is the last one named; the next number falls through to the default.
  EXPECT_STREQ(history_purge_reason_name(21), "unknown");
}

// The export floor table of a single node (term 0).
struct FloorFixture : ::testing::Test {
  RetentionEngine r;
  uint32_t pipelines = 0, never = 0, not_term = 0;
  uint64_t example = 0, uncovered = 0, group = 0;
  int skip = 0;
  // The mutex is taken here because the called function expects it held. Its out values land in
  // the fixture's members, so they describe the latest call only.
  uint64_t floor_at(uint64_t history_floor, uint64_t term = 0) {
    std::lock_guard<std::mutex> lock(r.e()->retention->mutex);
    return hr_export_floor_pins_locked(r.e(), term, history_floor, &pipelines, &never, &not_term, &example, &skip,
                                       &uncovered, 0, &group);
  }
  ExportPinEntry& add(uint64_t id, uint64_t first_seen, uint64_t served, uint64_t credit) {
    int slot = -1;
    std::lock_guard<std::mutex> lock(r.e()->retention->mutex);
    EXPECT_EQ(hr_pin_find_or_add_locked(r.e(), id, exporttest::START_MS, first_seen, 0, &slot), 0);
    ExportPinEntry& p = r.reg().pins[slot];
    p.served_through = served;
    p.credit = p.last_ack = credit;
    // An ack time is set only along with a credit, so a credit of 0 makes a pipeline that has
    // never acked.
    p.acked_ms = credit != 0 ? exporttest::START_MS : 0;
    return p;
  }
};

TEST_F(FloorFixture, NoPipelineGivesZero) {
  EXPECT_EQ(floor_at(0), 0u);
  EXPECT_EQ(pipelines, 0u);
}

// The pipeline first saw 1001, so nobody accounts for 1 to 1000 and the floor stays at 0 despite
// the credit of 5000. Waiving through 1000 closes that gap exactly, and the credit then decides.
TEST_F(FloorFixture, UncoveredHistoryBelowFirstSeenHoldsUntilWaived) {
  add(7, 1001, 6000, 5000);
  EXPECT_EQ(floor_at(0), 0u);
  EXPECT_EQ(uncovered, 1u);
  EXPECT_EQ(pipelines, 1u);
  r.reg().waived_through = 1000;
  EXPECT_EQ(floor_at(0), 5000u);
  EXPECT_EQ(uncovered, 0u);
}

TEST_F(FloorFixture, NeverAckedAndOtherTermHoldFromFirstSeen) {
  add(7, 1001, 6000, 0);
  r.reg().waived_through = 1000;
  // Without an ack the floor is first seen minus one, 1001 - 1 = 1000.
  EXPECT_EQ(floor_at(0), 1000u);
  EXPECT_EQ(never, 1u);
  EXPECT_EQ(example, 7u);
  ExportPinEntry& p = r.pin(7);
  p.credit = 5000;
  p.acked_ms = exporttest::START_MS;
  EXPECT_EQ(floor_at(0, 3), 1000u) << "acked in another term: holds from first seen";
  EXPECT_EQ(not_term, 1u);
}

// Both pipelines saw history from 1, so no gap interferes and the floor is the smaller credit,
// 3000 rather than 8000.
TEST_F(FloorFixture, LowestPipelineHolds) {
  add(7, 1, 9000, 8000);
  add(8, 1, 9000, 3000);
  EXPECT_EQ(floor_at(0), 3000u);
}

// The group declares three members but only indexes 0 and 1 have pins. Each of them alone would
// allow 8000, yet the missing third brings the floor to 0, and the group's id is reported as the
// cause.
TEST_F(FloorFixture, IncompleteGroupHoldsEverything) {
  ExportPinRegistry& reg = r.reg();
  reg.group_count = 1;
  reg.groups[0] = ExportGroupEntry{};
  reg.groups[0].group_id = 55;
  reg.groups[0].member_count = 3;
  reg.groups[0].generation = 1;
  for (uint64_t i = 0; i < 2; i++) {
    ExportPinEntry& p = add(60 + i, 1, 9000, 8000);
    p.group_id = 55;
    p.member_count = 3;
    p.member_index = uint32_t(i);
  }
  EXPECT_EQ(floor_at(0), 0u);
  EXPECT_EQ(group, 55u);
}

}  // namespace
