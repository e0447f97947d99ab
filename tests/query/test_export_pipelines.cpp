// Export pipelines on a single (deciding) node: owner binding, durable-ack credit and shared keys, the jump on a
// fetch, group admission codes, the operator forget list (a leading 0 is decimal), tombstones and the auto-forget
// timeline driven by the registry's test clock.
#include "export_registry_test_support.h"

using exporttest::COMMITTED;
using exporttest::RetentionEngine;

namespace {

// The first named check creates the slot and binds the owner, leaving the pipeline unseen. Later
// checks under another name return -1 and do not change the stored hash.
TEST(ExportPipelines, OwnerBindsOnceAndRefusesOthers) {
  RetentionEngine r;
  EXPECT_EQ(history_retention_owner_check(r.e(), 0x10, ""), 0);  // anonymous binds nothing
  EXPECT_EQ(r.slot_of(0x10), -1);
  EXPECT_EQ(history_retention_owner_check(r.e(), 0x10, "alice"), 0);
  EXPECT_EQ(r.pin(0x10).owner_hash, history_retention_owner_hash("alice"));
  EXPECT_EQ(r.pin(0x10).flags, EXPORT_PIN_UNSEEN);
  EXPECT_EQ(history_retention_owner_check(r.e(), 0x10, "alice"), 0);
  EXPECT_EQ(history_retention_owner_check(r.e(), 0x10, "mallory"), -1);
  EXPECT_EQ(history_retention_owner_check(r.e(), 0x10, ""), -1);
  EXPECT_EQ(r.pin(0x10).owner_hash, history_retention_owner_hash("alice"));
  EXPECT_EQ(history_retention_owner_hash(""), 0u);
  EXPECT_EQ(history_retention_owner_hash(nullptr), 0u);
}

// Credit never exceeds what was served, so an ack of 5000 counts as 4000. The lower ack of 3000
// then shows that more than one reader uses the key, and from there credit only goes down: 3500 is
// ignored and 2000 is taken, so the slowest reader stays protected.
TEST(ExportPipelines, AckIsCappedAtServedAndSharedKeyFreezesLow) {
  RetentionEngine r;
  ASSERT_EQ(history_retention_note_fetch(r.e(), 0x20, 1000), 0);  // first seen 1001
  ASSERT_EQ(history_retention_note_served(r.e(), 0x20, 4000), 0);
  EXPECT_EQ(r.pin(0x20).served_through, 4000u);
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x20, 5000, -1, 0), 0);
  EXPECT_EQ(r.pin(0x20).credit, 4000u);
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x20, 3000, -1, 0), 0);
  EXPECT_NE(r.pin(0x20).flags & EXPORT_PIN_SHARED, 0u);
  EXPECT_EQ(r.pin(0x20).credit, 3000u);
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x20, 3500, -1, 0), 0);
  EXPECT_EQ(r.pin(0x20).credit, 3000u);
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x20, 2000, -1, 0), 0);
  EXPECT_EQ(r.pin(0x20).credit, 2000u);
  r.reopen();
  EXPECT_EQ(r.pin(0x20).credit, 2000u);  // a shared credit that went down is persisted at once
}

TEST(ExportPipelines, ExclusiveAckOfZeroIsZero) {
  RetentionEngine r;
  // An exclusive ack names the position after the last one held. For 0 there is nothing before it,
  // and subtracting one from an unsigned value would wrap to the highest position, so credit has
  // to stay 0. The ack also registers the unknown pipeline with first seen 1.
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x21, 0, 1, 0), 0);
  EXPECT_EQ(r.pin(0x21).credit, 0u);
  EXPECT_EQ(r.pin(0x21).first_seen, 1u);
}

// Positions 4001 to 9000 were never served, so the run starts again at 9001 under a new
// generation. The old run is kept as the vouched range 1001 to 3000, which ends at its credit and
// not at the 4000 served.
TEST(ExportPipelines, FetchBeyondServedIsAJumpKeepingTheVouchedRange) {
  RetentionEngine r;
  ASSERT_EQ(history_retention_note_fetch(r.e(), 0x30, 1000), 0);
  ASSERT_EQ(history_retention_note_served(r.e(), 0x30, 4000), 0);
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x30, 3000, -1, 0), 0);
  uint64_t generation = r.pin(0x30).generation;
  ASSERT_EQ(history_retention_note_fetch(r.e(), 0x30, 9000), 0);
  EXPECT_EQ(r.pin(0x30).first_seen, 9001u);
  EXPECT_EQ(r.pin(0x30).served_through, 9000u);
  EXPECT_EQ(r.pin(0x30).vouched_from, 1001u);
  EXPECT_EQ(r.pin(0x30).vouched_through, 3000u);
  EXPECT_EQ(r.pin(0x30).generation, generation + 1);
}

TEST(ExportPipelines, GroupAdmissionCodes) {
  RetentionEngine r;
  uint32_t code = 0, seen = 0, gen = 0, count = 0;
  auto admit = [&](uint64_t pipeline, uint64_t group, uint32_t index, uint32_t members, uint32_t epoch) {
    return history_retention_group_admit(r.e(), pipeline, group, index, members, epoch, 500, "svc", &code, &seen, &gen,
                                         &count);
  };
  EXPECT_EQ(admit(0x101, 0x900, 0, 4, 1), 0);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(gen, 1u);
  EXPECT_EQ(r.pin(0x101).first_seen, 501u);
  struct Case {
    uint64_t pipeline, group;
    uint32_t index, members, epoch;
    int rc;
    uint32_t code;
  };
  // The rows share one registry in which 0x101 holds index 0 of group 0x900. Each refused row
  // breaks one rule against that state and must leave it unchanged for the rows after it.
  const Case cases[] = {
      {0x102, 0x900, 3, 3, 0, 0, 0},   // index not below the count: admitted without checks
      {0x900, 0x901, 0, 2, 1, 1, 67},  // the pipeline id is a group
      {0x102, 0x101, 0, 2, 1, 1, 68},  // the group id is a member
      {0x101, 0x901, 0, 2, 1, 1, 65},  // member of another group
      {0x101, 0x900, 1, 4, 1, 1, 66},  // holds another index
      {0x102, 0x900, 0, 4, 1, 1, 64},  // index taken
      {0x102, 0x900, 1, 5, 0, 1, 72},  // other count with an older plan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(admit(c.pipeline, c.group, c.index, c.members, c.epoch), c.rc);
    // The code is compared only for refusals; the 0 in the admitted row is a placeholder.
    if (c.rc != 0) {
      EXPECT_EQ(code, c.code);
    }
  }
  // Index 1 is free and the count and epoch match, so the different owner is the only reason left
  // for a refusal.
  EXPECT_EQ(history_retention_group_admit(r.e(), 0x103, 0x900, 1, 4, 1, 500, "eve", &code, &seen, &gen, &count), 1);
  EXPECT_EQ(code, 73u);
  EXPECT_EQ(admit(0x102, 0x900, 1, 5, 2), 0);  // a newer plan repartitions: latched, generation 2
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(gen, 2u);
  uint32_t plain = 0;
  // A plain reader may use neither a group's id (69) nor a member's id (70); an id unknown to the
  // registry passes.
  EXPECT_EQ(history_retention_group_check_plain(r.e(), 0x900, 0, &plain), 1);
  EXPECT_EQ(plain, 69u);
  EXPECT_EQ(history_retention_group_check_plain(r.e(), 0x101, 0, &plain), 1);
  EXPECT_EQ(plain, 70u);
  EXPECT_EQ(history_retention_group_check_plain(r.e(), 0x555, 0, &plain), 0);
  // Together with 0x900 this makes eight groups, the most that are admitted. It also shows that
  // the refused admissions above used up no group slot.
  for (uint64_t g = 1; g <= 7; ++g)
    EXPECT_EQ(admit(0x200 + g, 0x1000 + g, 0, 1, 1), 0);
  EXPECT_EQ(admit(0x300, 0x2000, 0, 1, 1), 1);  // a ninth group
  EXPECT_EQ(code, 75u);
}

// A leading 0 is decimal: "010" names pipeline 10, never pipeline 8; "0x10" stays hexadecimal.
TEST(ExportPipelines, ForgetListReadsLeadingZeroAsDecimal) {
  RetentionEngine r;
  // The three ids are what "010" and "0x10" could mean: 8 if read as octal, 10 as decimal, 16 as
  // hexadecimal. A wrong reading would therefore mark a pipeline that exists and be noticed.
  for (uint64_t id : {8, 10, 16})
    ASSERT_EQ(history_retention_note_fetch(r.e(), id, 100), 0);
  r.reopen("010 0x10");
  EXPECT_EQ(r.pin(8).flags & EXPORT_PIN_FORGOTTEN, 0u);
  EXPECT_NE(r.pin(10).flags & EXPORT_PIN_FORGOTTEN, 0u);
  EXPECT_NE(r.pin(16).flags & EXPORT_PIN_FORGOTTEN, 0u);
  EXPECT_EQ(r.reg().count, 3u);
}

// Commas and spaces both separate items. What comes before the unreadable word is applied, and
// 0x30 after it is not. Forgetting the group forgets its member 0x40, clears that member's group
// id and removes the group itself.
TEST(ExportPipelines, ForgetListStopsAtTheFirstWord) {
  RetentionEngine r;
  uint32_t code = 0, seen = 0, gen = 0, count = 0;
  ASSERT_EQ(history_retention_note_fetch(r.e(), 0x10, 100), 0);
  ASSERT_EQ(history_retention_note_fetch(r.e(), 0x30, 100), 0);
  ASSERT_EQ(history_retention_group_admit(r.e(), 0x40, 0x20, 0, 1, 1, 100, "", &code, &seen, &gen, &count), 0);
  r.reopen("0x10, group:0x20 word 0x30");
  EXPECT_NE(r.pin(0x10).flags & EXPORT_PIN_FORGOTTEN, 0u);
  EXPECT_NE(r.pin(0x40).flags & EXPORT_PIN_FORGOTTEN, 0u);
  EXPECT_EQ(r.pin(0x40).group_id, 0u);
  EXPECT_EQ(r.reg().group_count, 0u);
  EXPECT_EQ(r.pin(0x30).flags & EXPORT_PIN_FORGOTTEN, 0u);
}

TEST(ExportPipelines, ExpectedPipelinesRegisterUnseen) {
  // The repeated 0x5 is declared once, so three items give two pipelines.
  RetentionEngine r("", "0x5 7 0x5");
  ASSERT_EQ(r.reg().declared_count, 2u);
  EXPECT_EQ(r.pin(0x5).flags, EXPORT_PIN_UNSEEN);
  EXPECT_EQ(r.pin(7).flags, EXPORT_PIN_UNSEEN);
}

// Drop, grace, forget (single node: final at once), tombstone refusal and re-seed, on the test clock.
TEST(ExportPipelines, AutoForgetTimeline) {
  RetentionEngine r;
  r.e()->config.history_export_auto_forget_grace_s = 600;
  r.e()->config.export_lease_max_hold_batches = 1000;
  r.e()->export_leases.ttl_ms = 60000;
  ASSERT_EQ(history_retention_note_fetch(r.e(), 0x50, 1000), 0);
  ASSERT_EQ(history_retention_note_served(r.e(), 0x50, 5000), 0);
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x50, 5000, -1, 0), 0);
  int slot = r.slot_of(0x50);
  // Sets the registry's clock to an offset from START_MS, not from the previous call, and
  // evaluates once under the mutex that hr_af_eval_locked expects to be held.
  auto eval = [&](uint64_t seconds_later) {
    std::lock_guard<std::mutex> guard(r.e()->retention->mutex);
    r.reg().virtual_now_ms = exporttest::START_MS + seconds_later * 1000;
    hr_af_eval_locked(r.e());
  };
  eval(0);
  EXPECT_EQ(r.reg().forget[slot].state, EXPORT_FORGET_DROPPED);
  EXPECT_EQ(r.reg().forget[slot].forget_point, 5000u);
  eval(600);  // the grace alone is not enough: the skew margin (60 s) still runs
  EXPECT_EQ(r.reg().forget[slot].state, EXPORT_FORGET_DROPPED);
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x50, 5000, -1, 0), 0);  // no move: stays dropped
  // The drop was at 0 s, so the 600 s grace and the 60 s margin are both over at 661 s. The forget
  // point then moves from 5000 to the committed position, and credit with it, so the pipeline
  // holds nothing back.
  eval(661);
  EXPECT_EQ(r.reg().forget[slot].state, EXPORT_FORGET_FORGOTTEN);
  EXPECT_EQ(r.reg().forget[slot].flags, EXPORT_FORGET_ANNOUNCED | EXPORT_FORGET_FINAL);
  EXPECT_EQ(r.reg().forget[slot].forget_point, COMMITTED);
  EXPECT_EQ(r.pin(0x50).credit, COMMITTED);
  EXPECT_EQ(history_retention_tombstone_point(r.e(), 0x50), COMMITTED);
  uint64_t f = 0;
  // A start below the forget point is refused and the point is handed back; the fetch itself
  // answers 3 for the same position.
  EXPECT_EQ(history_retention_tombstone_refuses(r.e(), 0x50, COMMITTED - 100, &f), 1);
  EXPECT_EQ(f, COMMITTED);
  EXPECT_EQ(history_retention_note_fetch(r.e(), 0x50, COMMITTED - 100), 3);
  EXPECT_EQ(history_retention_tombstone_refuses(r.e(), 0x50, COMMITTED + 200, &f), 0);
  r.reopen();  // the tombstone is durable
  EXPECT_EQ(history_retention_tombstone_point(r.e(), 0x50), COMMITTED);
  // Starting past the forget point clears the tombstone and begins a new run. The vouched range
  // still goes back to 1001, the first position of the original run.
  EXPECT_EQ(history_retention_note_fetch(r.e(), 0x50, COMMITTED + 200), 0);
  EXPECT_EQ(history_retention_tombstone_point(r.e(), 0x50), 0u);
  EXPECT_EQ(r.pin(0x50).first_seen, COMMITTED + 201);
  EXPECT_EQ(r.pin(0x50).vouched_from, 1001u);
  EXPECT_EQ(r.pin(0x50).vouched_through, COMMITTED + 200);
}

TEST(ExportPipelines, DroppedPipelineThatMovesStartsANewGrace) {
  RetentionEngine r;
  r.e()->config.history_export_auto_forget_grace_s = 600;
  r.e()->config.export_lease_max_hold_batches = 1000;
  r.e()->export_leases.ttl_ms = 60000;
  ASSERT_EQ(history_retention_note_fetch(r.e(), 0x60, 1000), 0);
  ASSERT_EQ(history_retention_note_served(r.e(), 0x60, 5000), 0);
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x60, 4000, -1, 0), 0);
  int slot = r.slot_of(0x60);
  auto eval = [&](uint64_t seconds_later) {
    std::lock_guard<std::mutex> guard(r.e()->retention->mutex);
    r.reg().virtual_now_ms = exporttest::START_MS + seconds_later * 1000;
    hr_af_eval_locked(r.e());
  };
  eval(0);
  // The drop is recorded at the credit of 4000, not at the 5000 served.
  ASSERT_EQ(r.reg().forget[slot].forget_point, 4000u);
  // Moving by a single position is enough to end the first drop. Otherwise the pipeline would be
  // forgotten from 660 s on; with the new drop at 600 s, only 400 s of grace have passed at 1000
  // s.
  ASSERT_EQ(history_retention_note_durable_ack(r.e(), 0x60, 4001, -1, 0), 0);
  eval(600);
  EXPECT_EQ(r.reg().forget[slot].state, EXPORT_FORGET_DROPPED);
  EXPECT_EQ(r.reg().forget[slot].forget_point, 4001u);  // a fresh drop at the new position
  eval(1000);
  EXPECT_EQ(r.reg().forget[slot].state, EXPORT_FORGET_DROPPED);  // its grace runs from 600 s
  r.e()->config.history_export_auto_forget_grace_s = 0;          // auto-forget off: cancelled
  eval(1001);
  EXPECT_EQ(r.reg().forget[slot].state, EXPORT_FORGET_NONE);
}

}  // namespace
