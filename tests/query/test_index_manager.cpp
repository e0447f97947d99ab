// The index manager's catalogue (every index the engine keeps and the three query-index kinds) and the query
// indexes' health and rebuild bookkeeping: marks, schedules and the report the metrics snapshot reads.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "query/ledger_index_manager.h"
#include "query/ledger_query_state.h"
#include "support/engine_attach.h"

namespace {

// Builds an engine that is attached but never opened: the helper attaches the parts and the config
// gets its defaults. Tests can then reach engine->query and engine->query_flags directly, and
// nothing has been loaded or marked yet, so health starts as unavailable.
std::unique_ptr<LedgerEngine> bare_engine() {
  auto engine = std::make_unique<LedgerEngine>();
  test_support::engine_attach_all(engine.get());
  ledger_config_defaults(&engine->config);
  return engine;
}

// Position and id are separate keys. Id 10 stands at position 7, between ids 7 and 8, so code that
// derives one from the other by adding 1 is right only for the first seven rows. Both lookups have
// to return the same pointer, not an equal copy.
TEST(IndexManagerCatalogue, DescriptorsStandInTheirOrderWithTheirIds) {
  ASSERT_EQ(ledger_index_manager_descriptor_count(), 10u);
  const uint32_t ids[] = {1, 2, 3, 4, 5, 6, 7, 10, 8, 9};
  const char* names[] = {"account_state", "partition_idempotency",
                         "pending_2pc",   "completed_duplicate_cache_retired",
                         "hot_ring",      "account_history",
                         "timestamp",     "facet_time",
                         "wal_fetch",     "tier_sums"};
  for (uint32_t i = 0; i < 10; i++) {
    const IndexDescriptor* d = ledger_index_manager_descriptor_at(i);
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->id, ids[i]) << i;
    EXPECT_STREQ(d->name, names[i]);
    EXPECT_EQ(ledger_index_manager_find_descriptor(ids[i]), d) << "id " << ids[i];
  }
  EXPECT_EQ(ledger_index_manager_descriptor_at(10), nullptr);
  // The number 10 is past the end as a position but valid as an id, so this pair of checks shows
  // that the two lookups are not mixed up.
  EXPECT_EQ(ledger_index_manager_find_descriptor(10), ledger_index_manager_descriptor_at(7));
  // Ids 0 and 11 lie just outside the used range of 1 to 10 and give null.
  EXPECT_EQ(ledger_index_manager_find_descriptor(0), nullptr);
  EXPECT_EQ(ledger_index_manager_find_descriptor(11), nullptr);
}

TEST(IndexManagerCatalogue, RowsCarryClassRecoveryFlagsAndFiles) {
  const IndexDescriptor* pending = ledger_index_manager_find_descriptor(3);
  EXPECT_EQ(pending->index_class, INDEX_CLASS_AUTHORITATIVE_CHECKPOINT);
  EXPECT_EQ(pending->recovery_mode, INDEX_RECOVERY_LOAD_REPLAY_TAIL);
  EXPECT_EQ(pending->persisted, 1);
  // Persisted and checkpointed are independent flags: this row has the first without the second,
  // and it names no file of its own, so callers must expect a null file.
  EXPECT_EQ(pending->checkpointed, 0);
  EXPECT_EQ(pending->rebuildable, 1);
  EXPECT_EQ(pending->file, nullptr);
  const IndexDescriptor* retired = ledger_index_manager_find_descriptor(4);
  // The dash is written as its three UTF-8 bytes, so the comparison does not depend on the source
  // file's encoding. The space after \x94 is needed too, because a hex escape goes on for as long
  // as hex digits follow.
  EXPECT_STREQ(retired->rebuild_source, "retired \xE2\x80\x94 superseded by the partition idempotency index")
      << "an em dash in UTF-8";
  const IndexDescriptor* hot = ledger_index_manager_find_descriptor(5);
  EXPECT_EQ(hot->index_class, INDEX_CLASS_EPHEMERAL_CACHE);
  EXPECT_EQ(hot->recovery_mode, INDEX_RECOVERY_START_EMPTY);
  // OR-ing the flags gives 0 only when all three are 0.
  EXPECT_EQ(hot->persisted | hot->checkpointed | hot->rebuildable, 0);
  EXPECT_STREQ(ledger_index_manager_find_descriptor(10)->file, "indexes/facet_time.c<seq>[.b].idx");
  EXPECT_STREQ(ledger_index_manager_find_descriptor(1)->file, "accounts.dat / snapshot");
}

TEST(IndexManagerCatalogue, QueryKindsNameTheirDescriptorsAndLayouts) {
  // One size and one seq offset serve for both the in-memory reference and the saved record, so
  // the test also holds the two layouts equal in these respects.
  struct Row {
    const char* name;
    const char* legacy;
    uint16_t id;
    uint32_t size;
    uint32_t seq_offset;
  };
  // The offsets follow from the fields in front of the batch seq: account history has a 16-byte
  // account id and an 8-byte timestamp first, giving 24, while the other two kinds have only 8
  // bytes there.
  const Row rows[QIDX_KIND_COUNT] = {{"account_history", "account_history.idx", 6, 48, 24},
                                     {"timestamp", "timestamp.idx", 7, 32, 8},
                                     {"facet_time", "facet_time.idx", 10, 40, 8}};
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    const QueryIndexKind& kind = k_qkinds[k];
    EXPECT_STREQ(kind.name, rows[k].name);
    EXPECT_STREQ(kind.legacy_file, rows[k].legacy);
    EXPECT_EQ(kind.index_id, rows[k].id);
    EXPECT_EQ(kind.ref_size, rows[k].size);
    EXPECT_EQ(kind.record_size, rows[k].size);
    EXPECT_EQ(kind.ref_seq_offset, rows[k].seq_offset);
    EXPECT_EQ(kind.record_seq_offset, rows[k].seq_offset);
    // The kind table and the catalogue are joined by index_id. A changed id or name in just one of
    // them breaks this check.
    EXPECT_STREQ(ledger_index_manager_find_descriptor(kind.index_id)->name, kind.name);
  }
}

TEST(IndexManagerCatalogue, RecordWritersLeaveLinksAndReservedBytesZero) {
  AccountHistoryRef ah{};
  memset(ah.account_id, 0xAB, 16);
  // Within each value every byte differs, so the single byte read at a field's offset proves both
  // which field is there and that its low byte comes first: 0x18 for the timestamp, 0x28 for the
  // batch seq.
  ah.timestamp = 0x1112131415161718ull;
  ah.batch_seq = 0x2122232425262728ull;
  ah.segment_id = 0x3132333435363738ull;
  ah.slot = 0x41424344u;
  // All ones, so a writer that copied the link would leave 0xFF in bytes 44 to 47. A link of 0
  // would hide that.
  ah.next = 0xFFFFFFFFu;
  uint8_t rec[48] = {};  // writers fill a zeroed record
  k_qkinds[0].serialize(&ah, rec);
  EXPECT_EQ(rec[0], 0xAB);
  EXPECT_EQ(rec[16], 0x18) << "timestamp little-endian at 16";
  EXPECT_EQ(rec[24], 0x28) << "batch seq at 24";
  EXPECT_EQ(rec[32], 0x38);
  EXPECT_EQ(rec[40], 0x44);
  for (int i = 44; i < 48; i++)
    EXPECT_EQ(rec[i], 0) << "the chain link is not saved";

  // The first six values are 1 to 6 so that field v can be checked against v + 1. The seventh is
  // non-zero so that copying it into the record would show.
  FacetTimeRef ft{1, 2, 3, 4, 5, 6, 0xFFFF};
  uint8_t frec[40] = {};
  k_qkinds[2].serialize(&ft, frec);
  // Offsets of the six saved fields. For v = 4 the loop reads byte 32 and expects 5; only the low
  // byte of each field is looked at.
  const uint8_t at[] = {0, 8, 16, 24, 32, 36};
  for (uint8_t v = 0; v < 6; v++)
    EXPECT_EQ(frec[at[v]], v + 1) << "field " << int(v);
  EXPECT_EQ(frec[38] | frec[39], 0) << "reserved stays zero";

  // The last value is again all ones, and bytes 28 to 31 of the record must not receive it.
  TimestampRef ts{7, 8, 9, 10, 0xFFFFFFFFu};
  uint8_t trec[32] = {};
  k_qkinds[1].serialize(&ts, trec);
  EXPECT_EQ(trec[0], 7);
  EXPECT_EQ(trec[8], 8);
  EXPECT_EQ(trec[16], 9);
  EXPECT_EQ(trec[24], 10);
  EXPECT_EQ(trec[28] | trec[29] | trec[30] | trec[31], 0);
}

TEST(IndexManagerCatalogue, NamesOfClassesModesAndHealth) {
  // A row holds the function to call as well as its input, so three name functions share one loop.
  struct Row {
    const char* (*fn)(uint32_t);
    uint32_t value;
    const char* name;
  };
  // Values outside the known range give "unknown" rather than null. The 0x104 row expects the name
  // of 4, so the health lookup must drop the bits above the low byte, while a plain 5 stays
  // unknown.
  const Row rows[] = {
      {ledger_index_manager_class_name, 1, "authoritative_checkpoint"},
      {ledger_index_manager_class_name, 2, "derived_checkpoint"},
      {ledger_index_manager_class_name, 3, "ephemeral_cache"},
      {ledger_index_manager_class_name, 0, "unknown"},
      {ledger_index_manager_class_name, 4, "unknown"},
      {ledger_index_manager_recovery_mode_name, 1, "load_replay_tail"},
      {ledger_index_manager_recovery_mode_name, 2, "rebuild_or_scan"},
      {ledger_index_manager_recovery_mode_name, 3, "start_empty"},
      {ledger_index_manager_recovery_mode_name, 9, "unknown"},
      {ledger_index_manager_health_status_name, 0, "unavailable"},
      {ledger_index_manager_health_status_name, 1, "ready"},
      {ledger_index_manager_health_status_name, 2, "loading"},
      {ledger_index_manager_health_status_name, 3, "rebuilding"},
      {ledger_index_manager_health_status_name, 4, "degraded_rebuild"},
      {ledger_index_manager_health_status_name, 0x104, "degraded_rebuild"},
      {ledger_index_manager_health_status_name, 5, "unknown"},
  };
  for (const Row& r : rows)
    EXPECT_STREQ(r.fn(r.value), r.name) << r.value;
}

TEST(IndexManagerHealth, ANewEngineIsUnavailableAndAMissingEngineIsRefused) {
  auto engine = bare_engine();
  QueryHealthReport report;
  // The pattern makes every field non-zero beforehand, so a field the call forgets to write cannot
  // pass for a 0.
  memset(&report, 0x5A, sizeof(report));
  IndexRebuildStats stats;
  memset(&stats, 0x5A, sizeof(stats));
  ASSERT_EQ(ledger_index_manager_get_query_health(engine.get(), &report, &stats), 0);
  IndexRebuildStats zero_stats{};
  EXPECT_EQ(report.health, QUERY_HEALTH_UNAVAILABLE);
  EXPECT_EQ(report.checkpoint_loaded | report.rebuild_active | report.rebuild_background, 0);
  EXPECT_EQ(report.last_checkpoint_seq, 0u);
  EXPECT_EQ(report.loaded_refs, 0u);
  // Comparing the whole struct also covers counters that are not named here, including ones added
  // later.
  EXPECT_EQ(memcmp(&stats, &zero_stats, sizeof(stats)), 0);
  EXPECT_EQ(ledger_index_manager_get_query_health(engine.get(), nullptr, nullptr), 0) << "either part is optional";
  EXPECT_EQ(ledger_index_manager_get_query_health(nullptr, &report, &stats), -1);
  // The marks and schedules ignore a missing engine.
  ledger_index_manager_mark_rebuild_start(nullptr, 1, 2, 3, 1);
  ledger_index_manager_mark_rebuild_done(nullptr, 0, 1, 2, 3);
  ledger_index_manager_schedule_background_rebuild(nullptr, 1);
  ledger_index_manager_schedule_tail_catchup(nullptr, 1);
  ledger_index_manager_forget_cache(nullptr);
}

TEST(IndexManagerHealth, ARebuildIsMarkedStartedThenDoneOrFailed) {
  for (int failed = 0; failed <= 1; failed++) {
    SCOPED_TRACE(failed ? "failed" : "succeeded");
    auto engine = bare_engine();
    // The arguments are from seq, to seq, workers and background. A to seq of 0 means up to the
    // tail, so it counts in rebuilds_to_tail and not in rebuilds_bounded.
    ledger_index_manager_mark_rebuild_start(engine.get(), 100, 0, 4, 1);
    QueryHealthReport report{};
    IndexRebuildStats stats{};
    ledger_index_manager_get_query_health(engine.get(), &report, &stats);
    EXPECT_EQ(report.health, QUERY_HEALTH_REBUILDING);
    EXPECT_EQ(report.rebuild_active, 1);
    EXPECT_EQ(report.rebuild_background, 1);
    EXPECT_EQ(report.rebuild_from_seq, 100u);
    EXPECT_EQ(report.rebuild_to_seq, 0u);
    EXPECT_EQ(report.rebuild_workers, 4u);
    EXPECT_EQ(stats.rebuilds_started, 1u);
    EXPECT_EQ(stats.rebuilds_to_tail, 1u);
    EXPECT_EQ(stats.rebuilds_bounded, 0u);
    // The start stamp is what the later done mark measures from. Done sets it back to 0, which is
    // how a running timer is told from none.
    EXPECT_NE(engine->query->health.rebuild_start_ns.load(), 0u);

    // The done mark reports what was really covered and replaces the values from the start: to seq
    // goes from 0 to 900 and workers from 4 to 2.
    ledger_index_manager_mark_rebuild_done(engine.get(), failed, 100, 900, 2);
    ledger_index_manager_get_query_health(engine.get(), &report, &stats);
    EXPECT_EQ(report.health, failed ? QUERY_HEALTH_DEGRADED_REBUILD : QUERY_HEALTH_READY);
    EXPECT_EQ(report.rebuild_active, 0);
    EXPECT_EQ(report.rebuild_to_seq, 900u);
    EXPECT_EQ(report.rebuild_workers, 2u);
    EXPECT_EQ(stats.rebuilds_failed, uint64_t(failed));
    EXPECT_EQ(stats.rebuilds_succeeded, uint64_t(1 - failed));
    EXPECT_GE(stats.last_rebuild_ns, 1u) << "a timed rebuild has a duration of at least 1 ns";
    EXPECT_EQ(engine->query->health.rebuild_start_ns.load(), 0u);
  }
}

// Done takes its duration from the start stamp. The second done finds the stamp at 0 and has
// nothing to measure, so it leaves the duration alone but still updates the health and the failure
// count.
TEST(IndexManagerHealth, ADoneWithoutAStartKeepsThePreviousDuration) {
  auto engine = bare_engine();
  ledger_index_manager_mark_rebuild_start(engine.get(), 1, 50, 1, 0);
  EXPECT_EQ(engine->query->health.rebuilds_bounded.load(), 1u) << "an upper seq makes a bounded rebuild";
  EXPECT_EQ(engine->query->health.rebuild_background.load(), 0);
  ledger_index_manager_mark_rebuild_done(engine.get(), 0, 1, 50, 1);
  // The measured time differs from run to run, so a fixed value is stored to allow an exact
  // comparison.
  engine->query->health.last_rebuild_ns.store(12345);  // a known duration to keep
  ledger_index_manager_mark_rebuild_done(engine.get(), 1, 7, 8, 9);
  IndexRebuildStats stats{};
  ledger_index_manager_get_query_health(engine.get(), nullptr, &stats);
  EXPECT_EQ(stats.last_rebuild_ns, 12345u);
  EXPECT_EQ(stats.rebuilds_failed, 1u);
  EXPECT_EQ(engine->query->health.health.load(), QUERY_HEALTH_DEGRADED_REBUILD);
}

TEST(IndexManagerHealth, ABackgroundRebuildRequestsARepair) {
  auto engine = bare_engine();
  // Starting a rebuild first gives the schedule something to replace: active 1 becomes 0,
  // background 0 becomes 1, from 1 becomes 77, and to and workers go back to 0.
  ledger_index_manager_mark_rebuild_start(engine.get(), 1, 2, 3, 0);
  ledger_index_manager_schedule_background_rebuild(engine.get(), 77);
  QueryHealthReport report{};
  ledger_index_manager_get_query_health(engine.get(), &report, nullptr);
  EXPECT_EQ(report.health, QUERY_HEALTH_DEGRADED_REBUILD);
  EXPECT_EQ(report.rebuild_active, 0);
  EXPECT_EQ(report.rebuild_background, 1);
  EXPECT_EQ(report.rebuild_from_seq, 77u);
  EXPECT_EQ(report.rebuild_to_seq, 0u);
  EXPECT_EQ(report.rebuild_workers, 0u);
  // The schedule both counts an invalidation and raises the repair request; a tail catch-up leaves
  // the invalidation count alone.
  EXPECT_EQ(engine->query_flags.invalidations.load(), 1u);
  EXPECT_EQ(engine->query_flags.repair_requested.load(), 1);
}

TEST(IndexManagerHealth, ATailCatchUpClosesReadsAndAsksTheRepairThread) {
  auto engine = bare_engine();
  // Ready health and a loaded seq are set by hand, so the call with 0 has a state it could visibly
  // disturb.
  engine->query->health.checkpoint_loaded_seq.store(500);
  engine->query->health.health.store(QUERY_HEALTH_READY);
  ledger_index_manager_schedule_tail_catchup(engine.get(), 0);
  EXPECT_EQ(engine->query->health.health.load(), QUERY_HEALTH_READY) << "through seq 0 changes nothing";
  EXPECT_EQ(engine->query_flags.reads_closed.load(), 0);
  EXPECT_EQ(engine->query_flags.catchup_seq.load(), 0u);
  EXPECT_EQ(engine->query->health.rebuild_background.load(), 0);

  ledger_index_manager_schedule_tail_catchup(engine.get(), 800);
  QueryHealthReport report{};
  ledger_index_manager_get_query_health(engine.get(), &report, nullptr);
  EXPECT_EQ(report.health, QUERY_HEALTH_DEGRADED_REBUILD);
  EXPECT_EQ(report.rebuild_background, 1);
  // For a catch-up, from holds the seq to reach and to holds the loaded checkpoint, so from (800)
  // is above to (500). Readers of the report must not assume that from is the lower one.
  EXPECT_EQ(report.rebuild_from_seq, 800u);
  EXPECT_EQ(report.rebuild_to_seq, 500u) << "the checkpoint loaded at boot";
  EXPECT_EQ(engine->query_flags.reads_closed.load(), 1);
  EXPECT_EQ(engine->query_flags.catchup_seq.load(), 800u);
  EXPECT_EQ(engine->query_flags.invalidations.load(), 0u);
}

TEST(IndexManagerHealth, ForgettingTheCacheEmptiesIt) {
  auto engine = bare_engine();
  QueryIndexChainState& c = engine->query->chain;
  c.cache_valid = 1;
  c.cache_epoch = 3;
  c.cache_seq = 40;
  // The array entries set here are not the first ones, so clearing only element 0 would fail. With
  // a length of 5, chain[2][4] is the last entry in use.
  c.force_base[1] = 1;
  c.chain_len[2] = 5;
  c.chain[2][4].seq = 40;
  c.disk_seq.store(40);
  ledger_index_manager_forget_cache(engine.get());
  EXPECT_EQ(c.cache_valid, 0);
  EXPECT_EQ(c.cache_seq, 0u);
  EXPECT_EQ(c.cache_epoch, 0u);
  EXPECT_EQ(c.force_base[1], 0);
  EXPECT_EQ(c.chain_len[2], 0u);
  EXPECT_EQ(c.chain[2][4].seq, 0u);
  EXPECT_EQ(c.disk_seq.load(), 40u) << "the set on disk is not the cache";
}

}  // namespace
