// The committed-frame drain: a follower whose log receives a started leader's frames (through the follower append)
// and applies them with the drain ends with the leader's state and byte-equal registry files; a leader's own drain
// only moves its cursor; damaged frames answer 17, stay unapplied and pin the cursor without halting; the midstage
// pin and the park; the type routing of untyped frames; the gap closer and the boot replay callback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "apply/ledger_apply_gap.h"
#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_apply_transfer.h"
#include "apply/ledger_replica_veto.h"
#include "apply/replicated_registry_support.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/registry_test_support.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_endian.h"
#include "support/apply_test_support.h"
#include "support/node_api.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/wal.h"

namespace {

using namespace reptest;
const char* const REGISTRY_FILES[] = {"ledgers.dat", "sources.dat", "currencies.dat", "ledger_sources.dat",
                                      "features.dat"};


PartitionEntry entry_of(LedgerEngine* e, const uint8_t* id) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  PartitionEntry* entry = partition_probe(index, id, p);
  PartitionEntry copy{};
  if (entry != nullptr && entry->state == PARTITION_SLOT_USED) copy = *entry;
  partition_unlock(&index->slabs[p]);
  return copy;
}

void set_phase(LedgerEngine* e, const uint8_t* id, uint8_t phase) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  PartitionEntry* entry = partition_probe(index, id, p);
  ASSERT_NE(entry, nullptr);
  entry->phase = phase;
  partition_unlock(&index->slabs[p]);
}

void expect_same_state(TransferEngine& leader, TransferEngine& follower) {
  EXPECT_EQ(engine_state_fingerprint(leader.e()), engine_state_fingerprint(follower.e()));
  StateDigest a{}, b{};
  engine_state_digest(leader.e(), &a);
  engine_state_digest(follower.e(), &b);
  EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
  EXPECT_GT(a.account_count, 0u);
  uint64_t last = leader.e()->published_batch_seq.load();
  IdentityPhaseDigest ia{}, ib{};
  engine_identity_phase_digest(leader.e(), 1, last, &ia);
  engine_identity_phase_digest(follower.e(), 1, last, &ib);
  EXPECT_EQ(ia.sum, ib.sum);
  EXPECT_EQ(ia.hashed, ib.hashed);
  EXPECT_EQ(ia.pending, ib.pending);
  EXPECT_EQ(ia.expired, ib.expired);
  EXPECT_GT(ia.hashed, 0u);
  for (const char* f : REGISTRY_FILES) {
    std::string pa = std::string(engine_account_store_dir(leader.e())) + "/" + f;
    std::string pb = std::string(engine_account_store_dir(follower.e())) + "/" + f;
    EXPECT_EQ(regtest::read_file(pa), regtest::read_file(pb)) << f;
  }
}

// A seeded mixed workload on the leader: plain batches, retries, durable rejections, two-phase and tiered holds
// committed, rolled back and expired, account and registry frames.
void run_workload(TransferEngine& leader, uint32_t seed, int steps) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  std::vector<TransferRequest> posted;
  std::vector<std::array<uint8_t, 32>> open, open_tiered;
  uint64_t ts = engine_hlc_now(leader.e());
  int n = 0;
  for (int step = 0; step < steps; step++) {
    std::string txn = "w" + std::to_string(seed) + "-" + std::to_string(n++);
    TransferResult result{};
    TieredTransferResult tresult{};
    uint32_t status = 0;
    switch (pick(11)) {
      case 0: {
        std::vector<TransferRequest> batch;
        uint32_t count = 1 + pick(4);
        for (uint32_t i = 0; i < count; i++)
          batch.push_back(req(txn + "b" + std::to_string(i), 1 + pick(6), 1 + pick(6), 1 + pick(50)));
        std::vector<TransferResult> results(count);
        std::vector<uint32_t> statuses(count);
        engine_transfer_batch(leader.e(), batch.data(), count, results.data(), statuses.data());
        posted.insert(posted.end(), batch.begin(), batch.end());
        break;
      }
      case 1:
        if (!posted.empty()) post(leader.e(), posted[pick(uint32_t(posted.size()))]);
        break;
      case 2:
        post(leader.e(), req(txn, LIMITED, 1, 5));  // refused and recorded
        break;
      case 3: {
        TransferRequest r = req(txn, 1 + pick(6), 1 + pick(6), 1 + pick(40));
        if (engine_reserve(leader.e(), &r, &result) == OK) {
          open.emplace_back();
          memcpy(open.back().data(), result.identity, 32);
        }
        break;
      }
      case 4:
      case 5:
        if (!open.empty()) {
          uint32_t i = pick(uint32_t(open.size()));
          if (pick(2) == 0) {
            engine_commit(leader.e(), &result, open[i].data());
            engine_commit(leader.e(), &result, open[i].data());  // a retried commit
          } else {
            engine_rollback(leader.e(), &result, open[i].data());
          }
          open.erase(open.begin() + i);
        }
        break;
      case 6: {
        TieredTransferRequest r = tiered(txn, 1 + pick(30));
        engine_tiered_transfer_batch(leader.e(), &r, 1, &tresult, &status);
        break;
      }
      case 7: {
        TieredTransferRequest r = tiered(txn, 1 + pick(30));
        if (engine_tiered_reserve_batch(leader.e(), &r, 1, &tresult, &status) == OK && status == OK) {
          open_tiered.emplace_back();
          memcpy(open_tiered.back().data(), tresult.identity, 32);
        }
        break;
      }
      case 8:
        if (!open_tiered.empty()) {
          uint32_t i = pick(uint32_t(open_tiered.size()));
          const uint8_t(*id)[32] = reinterpret_cast<const uint8_t(*)[32]>(open_tiered[i].data());
          if (pick(2) == 0) {
            engine_tiered_commit_batch(leader.e(), id, 1, &tresult, &status);
          } else {
            engine_tiered_rollback_batch(leader.e(), id, 1, &tresult, &status);
          }
          open_tiered.erase(open_tiered.begin() + i);
        }
        break;
      case 9:
        commit_meta(leader, META_KIND_ACCOUNT_CREATE, account_body(100 + n, LEDGER, 0, INT64_MIN / 2, ts));
        break;
      default:
        commit_meta(leader, META_KIND_LEDGER_CREATE, ledger_body(regtest::ledger(10 + n, CURRENCY)));
        break;
    }
    if (step == steps / 2) {
      // The reaper pass at a time past every open hold's deadline expires them all.
      uint64_t latest = 0;
      for (const auto& id : open)
        latest = std::max(latest, entry_of(leader.e(), id.data()).deadline);
      for (const auto& id : open_tiered)
        latest = std::max(latest, entry_of(leader.e(), id.data()).deadline);
      if (latest != 0) {
        EXPECT_EQ(engine_reserve_expiry_pass(leader.e(), latest + 1, 0), 0);
        for (const auto& id : open)
          EXPECT_EQ(entry_of(leader.e(), id.data()).phase, PHASE_EXPIRED);
        open.clear();
        open_tiered.clear();
      }
    }
  }
}

TEST(ApplyDriver, FollowerDrainMatchesStartedLeader) {
  for (uint32_t seed : {7u, 1234u}) {
    SCOPED_TRACE(seed);
    TransferEngine leader, follower;
    ASSERT_EQ(ledger_start(leader.e()), 0);
    setup_registry(leader);
    run_workload(leader, seed, 160);
    ASSERT_EQ(engine_halted(leader.e()), 0);
    uint64_t fingerprint = engine_state_fingerprint(leader.e());
    uint64_t last = leader.e()->published_batch_seq.load();

    // The leader's own drain only moves its cursor: every frame was applied when it was staged.
    uint64_t skipped = leader.e()->apply_driver.skipped_applied.load();
    EXPECT_EQ(drain_all(leader.e()), last);
    EXPECT_EQ(engine_apply_lane_cursor(leader.e(), 0), last);
    EXPECT_EQ(engine_state_fingerprint(leader.e()), fingerprint);
    EXPECT_EQ(leader.e()->apply_driver.skipped_applied.load(), skipped);

    std::vector<waltest::Frame> frames = replicate(leader, follower);
    ASSERT_EQ(frames.size(), last);
    // Appended but not yet reported committed: nothing is applied.
    EXPECT_EQ(drain_all(follower.e()), 0u);
    engine_apply_note_committed(follower.e(), 0, last / 2);
    EXPECT_EQ(drain_all(follower.e()), last / 2);
    engine_apply_note_committed(follower.e(), 0, last);
    EXPECT_EQ(drain_all(follower.e()), last - last / 2);
    EXPECT_EQ(engine_halted(follower.e()), 0);
    EXPECT_EQ(engine_apply_lane_cursor(follower.e(), 0), last);
    EXPECT_EQ(follower.e()->applied.applied_seq.load(), last);
    EXPECT_EQ(follower.e()->published_batch_seq.load(), last);
    EXPECT_EQ(follower.e()->apply_driver.failed.load(), 0u);
    expect_same_state(leader, follower);
  }
}

// A frame for the follower's log after the leader's frames: a copy of a leader header with another type, kind and
// payload at the next seq, its CRC made right so only the content is wrong.
waltest::Frame make_frame(const WalFrameHeader& model, uint64_t seq, uint8_t type, int32_t kind, const Bytes& payload) {
  waltest::Frame f;
  f.header = model;
  f.header.batch_seq = seq;
  f.header.global_seq = seq;
  f.header.frame_type = type;
  f.header.ledger_id = kind;
  f.header.count = 1;
  f.header.payload_len = uint32_t(payload.size());
  f.header.crc = 0;
  uint8_t bytes[WAL_FRAME_HEADER_SIZE];
  wal_frame_header_encode(&f.header, bytes);
  f.header.crc = crc32_frame_bytes(bytes, payload.data(), uint32_t(payload.size()), nullptr, 0);
  f.payload = payload;
  return f;
}

TEST(ApplyDriver, DamagedFrameAnswers17AndPinsTheCursor) {
  Bytes truncated_batch = {40, 0, 1, 2, 3};  // an element announcing 40 bytes with 3 present
  Bytes bad_meta(10, 0);
  put_u32le(bad_meta.data(), WAL_METADATA_MAGIC);
  struct Case {
    const char* name;
    uint8_t type;
    int32_t kind;
    Bytes payload;
  } cases[] = {
      {"frame type 3", 3, 0, Bytes(16, 7)},
      {"reserved transfer kind", WAL_FRAME_TYPE_DATA, -6, Bytes(16, 0)},
      {"truncated batch element", WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_BATCH, truncated_batch},
      {"short transfer record", WAL_FRAME_TYPE_DATA, LEDGER, Bytes(40, 1)},
      {"short metadata frame", WAL_FRAME_TYPE_METADATA, 0, bad_meta},
  };
  TransferEngine leader;
  setup_registry(leader);
  Posted p = post(leader.e(), req("ok-1", 1, 2, 10));
  ASSERT_EQ(p.status, OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine follower;  // before the capture: the engine's first open quiets the logs
    applytest::LogCapture logs;
    std::vector<waltest::Frame> frames = replicate(leader, follower);
    uint64_t last = frames.size();
    waltest::Frame bad = make_frame(frames.back().header, last + 1, c.type, c.kind, c.payload);
    ASSERT_EQ(wal_append_replica_frame(follower.w(), &bad.header, bad.payload.data(), 0), 0);
    waltest::Frame after =
        make_frame(frames.back().header, last + 2, WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_NOOP, Bytes(8, 0));
    ASSERT_EQ(wal_append_replica_frame(follower.w(), &after.header, after.payload.data(), 0), 0);
    engine_apply_note_committed(follower.e(), 0, last + 2);
    for (int pass = 0; pass < 2; pass++) {
      EXPECT_EQ(drain_all(follower.e()), pass == 0 ? last : 0u) << "a failed frame is retried, never passed";
      EXPECT_EQ(engine_apply_lane_cursor(follower.e(), 0), last);
      EXPECT_EQ(engine_frame_already_applied(follower.e(), last + 1), 0u);
      EXPECT_EQ(follower.e()->published_batch_seq.load(), last);
    }
    EXPECT_EQ(engine_halted(follower.e()), 0);
    std::vector<applytest::LogCapture::Line> failed = logs.of("async_apply_failed");
    ASSERT_EQ(failed.size(), 3u) << "each of the three passes that reached it retried it";
    EXPECT_NE(failed[0].message.find("seq=" + std::to_string(last + 1) + " status=17"), std::string::npos)
        << failed[0].message;
    EXPECT_NE(failed[0].message.find("LEADER"), std::string::npos) << "a node without peers leads itself";
    EXPECT_EQ(follower.e()->apply_driver.failed.load(), 3u);
    EXPECT_EQ(follower.e()->mid_stage_seq.load(), 0u);
    EXPECT_EQ(follower.net(1), leader.net(1));
  }
}

// A transfer whose first frame was refused to its caller but stayed in the log, and its retry's frame: one
// identity in two committed frames. The driver applies the first and vetoes the second, so it moves money once.
TEST(ApplyDriver, OneIdentityInTwoCommittedFramesAppliesOnce) {
  TransferEngine leader, follower;
  setup_registry(leader);
  ASSERT_EQ(post(leader.e(), req("twice", 1, 2, 25)).status, OK);
  std::vector<waltest::Frame> frames = replicate(leader, follower);
  uint64_t last = frames.size();
  const waltest::Frame& first = frames.back();
  waltest::Frame retry = make_frame(first.header, last + 1, first.header.frame_type, first.header.ledger_id,
                                    first.payload);
  ASSERT_EQ(wal_append_replica_frame(follower.w(), &retry.header, retry.payload.data(), 0), 0);
  engine_apply_note_committed(follower.e(), 0, last + 1);
  EXPECT_EQ(drain_all(follower.e()), last + 1);
  EXPECT_EQ(engine_halted(follower.e()), 0);
  EXPECT_EQ(engine_apply_lane_cursor(follower.e(), 0), last + 1);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), last + 1), 1u) << "the vetoed frame counts as applied";
  EXPECT_EQ(follower.e()->replica_apply->hot_vetoes.load(), 1u);
  EXPECT_EQ(follower.net(2), 25) << "credited once";
  EXPECT_EQ(follower.net(1), leader.net(1));
}

// A suffix truncation strands applied state: the follower's log loses the frame whose transfer its state holds, and
// the new leader's frame at that seq carries another transfer. A later frame with the stranded transfer's identity
// would readmit it, but nothing in the log backs the state it replaces: the node halts rather than post it twice.
TEST(ApplyDriver, ReadmittingStrandedStateThatTheLogNoLongerBacksHalts) {
  TransferEngine leader, follower;
  setup_registry(leader);
  ASSERT_EQ(post(leader.e(), req("first", 1, 2, 5)).status, OK);
  ASSERT_EQ(post(leader.e(), req("stranded", 1, 2, 25)).status, OK);
  std::vector<waltest::Frame> frames = replicate(leader, follower);
  uint64_t last = frames.size();
  engine_apply_note_committed(follower.e(), 0, last);
  ASSERT_EQ(drain_all(follower.e()), last);
  const waltest::Frame stranded = frames.back();
  ASSERT_EQ(wal_truncate_uncommitted_suffix(follower.w(), 0, last, last - 1), 0);
  uint64_t low = 0, high = 0;
  ASSERT_EQ(wal_stranded_range_find(follower.w(), last, &low, &high), 1);
  // The new leader's frame at the truncated seq is another transfer; the stranded one comes back one frame later.
  ASSERT_EQ(post(leader.e(), req("other", 3, 4, 7)).status, OK);
  waltest::Frame other = waltest::read_lane(leader.w(), 0, true).frames.back();
  waltest::Frame at_truncated = make_frame(stranded.header, last, other.header.frame_type, other.header.ledger_id,
                                           other.payload);
  waltest::Frame again = make_frame(stranded.header, last + 1, stranded.header.frame_type,
                                    stranded.header.ledger_id, stranded.payload);
  ASSERT_EQ(wal_append_replica_frame(follower.w(), &at_truncated.header, at_truncated.payload.data(), 0), 0);
  ASSERT_EQ(wal_append_replica_frame(follower.w(), &again.header, again.payload.data(), 0), 0);
  applytest::LogCapture logs;
  LedgerStatus st = engine_apply_wal_frame_internal(follower.e(), last + 1, 0, again.header.ledger_id,
                                                    again.payload.data(), uint32_t(again.payload.size()),
                                                    TRANSFER_APPLY_STATE_ONLY, 1, nullptr);
  EXPECT_NE(st, OK);
  EXPECT_EQ(engine_halted(follower.e()), 1);
  EXPECT_EQ(logs.of("replica_readmit_unbacked").size(), 1u);
  EXPECT_EQ(follower.e()->replica_apply->readmit_unbacked.load(), 1u);
  AccountRecord credited = follower.record(2);  // read in place: a halted engine answers no balance query
  EXPECT_EQ(acct_get_u64(&credited, AccountRecord::CREDITS_POSTED), 30u) << "the stranded transfer is not posted twice";
}

TEST(ApplyDriver, TypedApplyRefusesHaltedEngineAndUnknownTypes) {
  TransferEngine follower;
  Bytes noop(8, 0);
  EXPECT_EQ(engine_apply_replica_wal_frame_typed(follower.e(), 1, TRANSFER_FRAME_KIND_NOOP, 3, noop.data(), 8),
            ERR_CORRUPTION);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), 1), 0u);
  EXPECT_EQ(engine_apply_replica_wal_frame_typed(follower.e(), 1, TRANSFER_FRAME_KIND_NOOP, 0, noop.data(), 8), OK);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), 1), 1u);
  engine_halt_fmt(follower.e(), "test", "test_halt", "halted by the test");
  EXPECT_EQ(engine_apply_replica_wal_frame_typed(follower.e(), 2, TRANSFER_FRAME_KIND_NOOP, 0, noop.data(), 8),
            ERR_CORRUPTION);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), 2), 0u);
  EXPECT_EQ(engine_apply_committed_drain(follower.e(), nullptr, nullptr), 0u);
}

// The type of an untyped frame comes from its payload only for ledger id 0: a "CCFG" payload of 63 bytes is a
// transfer frame (refused as a record), one of 64 or more a configuration frame; a "META" payload is a metadata
// frame only when it decodes.
TEST(ApplyDriver, UntypedFrameRouting) {
  TransferEngine follower;
  Bytes ccfg63(63, 0);
  put_u32le(ccfg63.data(), CLUSTER_CONFIG_MAGIC);
  uint64_t stepped = follower.e()->config_stepped_over_count.load();
  EXPECT_EQ(engine_apply_replica_wal_frame(follower.e(), 1, 0, ccfg63.data(), 63), ERR_CORRUPTION);
  // A valid configuration of 64+ bytes goes to the configuration apply and applies.
  ClusterConfig* config = static_cast<ClusterConfig*>(calloc(1, sizeof(ClusterConfig)));
  config->seq = 1;
  config->member_count = 1;
  config->members[0].bytes[0] = 1;
  Bytes encoded(cluster_config_encoded_size(config));
  ASSERT_GT(cluster_config_encode(config, encoded.data(), uint32_t(encoded.size())), 0);
  free(config);
  ASSERT_GE(encoded.size(), 64u);
  EXPECT_LE(engine_apply_replica_wal_frame(follower.e(), 1, 0, encoded.data(), uint32_t(encoded.size())), OK_DUPLICATE);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), 1), 1u) << "applied as a configuration frame";
  // The same bytes cut to 63 would have been a transfer frame: refused, not counted as a configuration.
  EXPECT_EQ(engine_apply_replica_wal_frame(follower.e(), 2, 0, encoded.data(), 63), ERR_CORRUPTION);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), 2), 0u);
  EXPECT_EQ(follower.e()->config_stepped_over_count.load(), stepped);
  // With another ledger id the configuration bytes are a transfer record (of unknown accounts here).
  EXPECT_GT(engine_apply_replica_wal_frame(follower.e(), 2, LEDGER, encoded.data(), uint32_t(encoded.size())),
            OK_DUPLICATE);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), 2), 0u);
  // A "META" payload that does not decode is a transfer frame; one that decodes is a metadata frame.
  Bytes body = ledger_body(regtest::ledger(3, CURRENCY));
  Bytes meta(WAL_METADATA_HEADER_SIZE + body.size());
  put_u32le(meta.data(), WAL_METADATA_MAGIC);
  meta[4] = 1;
  meta[5] = uint8_t(META_KIND_LEDGER_CREATE);
  put_u32le(meta.data() + 8, uint32_t(body.size()));
  put_u32le(meta.data() + 12, wal_crc32(body.data(), body.size()));
  std::copy(body.begin(), body.end(), meta.begin() + WAL_METADATA_HEADER_SIZE);
  Bytes damaged = meta;
  damaged.back() ^= 1;
  EXPECT_EQ(engine_apply_replica_wal_frame(follower.e(), 2, 0, damaged.data(), uint32_t(damaged.size())),
            ERR_CORRUPTION);
  EXPECT_EQ(engine_apply_replica_wal_frame(follower.e(), 2, 0, meta.data(), uint32_t(meta.size())), OK);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), 2), 1u);
  ledger_directory_lock(&follower.e()->ledgers);
  EXPECT_NE(ledger_directory_get_locked(&follower.e()->ledgers, 3), nullptr);
  ledger_directory_unlock(&follower.e()->ledgers);
}

TEST(ApplyDriver, MidstagePinParksAndResumesAfterTheStageResolves) {
  TransferEngine leader, follower;
  setup_registry(leader);
  TransferRequest r = req("m-1", 1, 2, 25);
  TransferResult held{};
  ASSERT_EQ(engine_reserve(leader.e(), &r, &held), OK);
  uint64_t reserve_seq = leader.e()->published_batch_seq.load();
  TransferResult answer{};
  ASSERT_EQ(engine_commit(leader.e(), &answer, held.identity), OK);
  uint64_t commit_seq = leader.e()->published_batch_seq.load();
  ASSERT_EQ(commit_seq, reserve_seq + 1);
  replicate(leader, follower);
  engine_apply_note_committed(follower.e(), 0, reserve_seq);
  EXPECT_EQ(drain_all(follower.e()), reserve_seq);

  // A local stage of the same transfer is unresolved: the committed commit is refused midstage and pins.
  set_phase(follower.e(), held.identity, PHASE_COMMITTING);
  engine_apply_note_committed(follower.e(), 0, commit_seq);
  EXPECT_EQ(drain_all(follower.e()), 0u);
  EXPECT_EQ(follower.e()->mid_stage_seq.load(), commit_seq);
  EXPECT_EQ(engine_apply_lane_cursor(follower.e(), 0), reserve_seq);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), commit_seq), 0u);
  EXPECT_EQ(follower.e()->apply_driver.refused_committed.load(), 0u);
  EXPECT_EQ(engine_halted(follower.e()), 0);

  // The park waits on the pin, 100 us then doubling; a pin held past a second is logged once.
  applytest::LogCapture logs;
  ApplyParkState park{};
  EXPECT_EQ(engine_apply_drain_park(follower.e(), nullptr, nullptr, nullptr, &park), 1);
  EXPECT_EQ(park.pinned_seen, commit_seq);
  EXPECT_EQ(park.next_wait_ns, 200000u);
  EXPECT_EQ(engine_apply_drain_park(follower.e(), nullptr, nullptr, nullptr, &park), 1);
  EXPECT_EQ(park.next_wait_ns, 400000u);
  park.first_seen_mono_ns -= 2000000000ULL;
  EXPECT_EQ(engine_apply_drain_park(follower.e(), nullptr, nullptr, nullptr, &park), 1);
  EXPECT_EQ(engine_apply_drain_park(follower.e(), nullptr, nullptr, nullptr, &park), 1);
  EXPECT_EQ(logs.of("apply_midstage_pin_long").size(), 1u);
  EXPECT_EQ(follower.e()->apply_driver.pin_long_total.load(), 1u);
  for (int i = 0; i < 10; i++)
    engine_apply_drain_park(follower.e(), nullptr, nullptr, nullptr, &park);
  EXPECT_EQ(park.next_wait_ns, 5000000u) << "the wait never grows past 5 ms";

  // Resolving another seq changes nothing; resolving the pinned one clears it and the next pass applies.
  engine_apply_midstage_resolved(follower.e(), commit_seq + 1);
  EXPECT_EQ(follower.e()->mid_stage_seq.load(), commit_seq);
  set_phase(follower.e(), held.identity, PHASE_PENDING);
  engine_apply_midstage_resolved(follower.e(), commit_seq);
  EXPECT_EQ(follower.e()->mid_stage_seq.load(), 0u);
  EXPECT_EQ(engine_apply_drain_park(follower.e(), nullptr, nullptr, nullptr, &park), 0) << "nothing pinned";
  EXPECT_EQ(drain_all(follower.e()), 1u);
  EXPECT_EQ(engine_frame_already_applied(follower.e(), commit_seq), 1u);
  EXPECT_EQ(follower.net(1), leader.net(1));
  EXPECT_EQ(follower.net(2), leader.net(2));

  // A pin that is not the lane's next frame is stale: the park clears it without waiting.
  follower.e()->mid_stage_seq.store(commit_seq + 3);
  uint64_t waits = follower.e()->apply_driver.park_waits.load();
  EXPECT_EQ(engine_apply_drain_park(follower.e(), nullptr, nullptr, nullptr, &park), 0);
  EXPECT_EQ(follower.e()->mid_stage_seq.load(), 0u);
  EXPECT_EQ(follower.e()->apply_driver.park_waits.load(), waits);
  EXPECT_EQ(park.pinned_seen, 0u);
}

TEST(ApplyDriver, DaemonPassDrainsThenParks) {
  TransferEngine leader, follower;
  setup_registry(leader);
  post(leader.e(), req("d-1", 1, 2, 5));
  std::vector<waltest::Frame> frames = replicate(leader, follower);
  engine_apply_note_committed(follower.e(), 0, frames.size());
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint8_t> stop{0};
  ApplyParkState park{};
  uint64_t fetched = 0, passes = 0, processed = 0, wait_ns = 0, apply_ns = 0, hold_ns = 0;
  ApplyDrainStats stats{&fetched, &wait_ns, &apply_ns, &hold_ns, &passes, &processed};
  EXPECT_EQ(engine_apply_daemon_pass(follower.e(), &mu, &cv, &stop, &stats, &park), frames.size());
  EXPECT_EQ(fetched, frames.size());
  EXPECT_EQ(processed, frames.size());
  EXPECT_EQ(passes, 1u);
  EXPECT_EQ(engine_apply_daemon_pass(follower.e(), &mu, &cv, &stop, &stats, &park), 0u);
  EXPECT_EQ(passes, 1u) << "a pass that processed nothing is not counted";
  // A set stop flag ends the drain before its first frame.
  TransferEngine other;
  replicate(leader, other);
  engine_apply_note_committed(other.e(), 0, frames.size());
  stop.store(1);
  EXPECT_EQ(engine_apply_committed_drain(other.e(), &stop, nullptr), 0u);
  EXPECT_EQ(follower.net(1), leader.net(1));
}

TEST(ApplyGap, ClosesTheGapFromTheLocalLog) {
  TransferEngine leader, follower;
  setup_registry(leader);
  TransferResult held{};
  TransferRequest r = req("g-1", 3, 4, 12);
  ASSERT_EQ(engine_reserve(leader.e(), &r, &held), OK);
  post(leader.e(), req("g-2", 1, 2, 7));
  post(leader.e(), req("g-3", LIMITED, 2, 7));
  std::vector<waltest::Frame> frames = replicate(leader, follower);
  uint64_t last = frames.size();
  uint64_t cursor = 99;
  // A target at or below the cursor answers at once.
  EXPECT_EQ(engine_apply_committed_wal_gap(follower.e(), 0, 0, &cursor), OK);
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(engine_apply_committed_wal_gap(nullptr, 0, 5, &cursor), ERR_CONFIG);
  // Past the lane's last frame nothing is left to fetch: every present frame applied, then 9 with the cursor.
  EXPECT_EQ(engine_apply_committed_wal_gap(follower.e(), 0, last + 3, &cursor), ERR_NOT_FOUND);
  EXPECT_EQ(cursor, last);
  EXPECT_EQ(follower.e()->published_batch_seq.load(), last);
  EXPECT_EQ(follower.e()->applied.applied_seq.load(), last);
  expect_same_state(leader, follower);
  EXPECT_EQ(engine_apply_committed_wal_gap(follower.e(), 0, last, &cursor), OK);
  EXPECT_EQ(cursor, last);
}

TEST(ApplyGap, LeaderStepsOverItsOwnConfigFrame) {
  TransferEngine leader;
  setup_registry(leader);
  ClusterConfig* config = static_cast<ClusterConfig*>(calloc(1, sizeof(ClusterConfig)));
  config->seq = 9;
  config->member_count = 1;
  config->members[0].bytes[0] = 1;
  Bytes encoded(cluster_config_encoded_size(config));
  ASSERT_GT(cluster_config_encode(config, encoded.data(), uint32_t(encoded.size())), 0);
  free(config);
  uint64_t seq = wal_config_submit_and_wait(leader.w(), 0, encoded.data(), uint32_t(encoded.size()));
  ASSERT_NE(seq, 0u);
  ASSERT_EQ(engine_frame_already_applied(leader.e(), seq), 0u);
  uint64_t cursor = 0;
  EXPECT_EQ(engine_apply_committed_wal_gap(leader.e(), 0, seq, &cursor), OK);
  EXPECT_EQ(cursor, seq);
  EXPECT_EQ(leader.e()->apply_driver.gap_config_stepped.load(), 1u);
  EXPECT_EQ(engine_frame_already_applied(leader.e(), seq), 1u);
  EXPECT_EQ(leader.e()->published_batch_seq.load(), seq);
  EXPECT_EQ(leader.e()->apply_driver.gap_config_blocked.load(), 0u);
}

TEST(ApplyGap, BlockedConfigIsLoggedOncePerSeqAndReconciled) {
  TransferEngine follower;
  applytest::LogCapture logs;
  WalFrameHeader h{};
  h.term = 3;
  engine_note_config_apply_blocked(follower.e(), 40, &h, ERR_CORRUPTION, "follower");
  engine_note_config_apply_blocked(follower.e(), 40, &h, ERR_CORRUPTION, "follower");
  EXPECT_EQ(logs.of("apply_gap_config_blocked").size(), 1u);
  EXPECT_EQ(follower.e()->apply_driver.gap_config_blocked.load(), 2u);
  EXPECT_EQ(follower.e()->apply_driver.blocked_config_seq.load(), 40u);
  engine_apply_gap_gauge_reconcile(follower.e(), 39);
  EXPECT_EQ(follower.e()->apply_driver.blocked_config_seq.load(), 40u);
  engine_apply_gap_gauge_reconcile(follower.e(), 40);
  EXPECT_EQ(follower.e()->apply_driver.blocked_config_seq.load(), 0u);
}

TEST(BootReplayCallback, AppliesFramesAndCountsAnUnknownTypeWithoutStopping) {
  TransferEngine leader, follower;
  setup_registry(leader);
  post(leader.e(), req("b-1", 1, 2, 9));
  post(leader.e(), req("b-2", LIMITED, 2, 9));
  waltest::LaneRead lane = waltest::read_lane(leader.w(), 0, true);
  ApplyHistoryBatch batch{};
  ASSERT_EQ(apply_history_batch_init(&batch), 0);
  RecoveryReplayContext ctx{};
  ctx.engine = follower.e();
  ctx.first_seq = 1;
  ctx.batch = &batch;
  applytest::LogCapture logs;
  uint64_t unknown_seq = 0;
  for (size_t i = 0; i < lane.frames.size(); i++) {
    const waltest::Frame& f = lane.frames[i];
    if (i == 3) {
      // A frame of an unknown type in the middle: refused, counted, the replay goes on.
      WalFrameHeader odd = f.header;
      odd.frame_type = 3;
      unknown_seq = odd.global_seq;
      recovery_apply_frame(&odd, f.payload.data(), uint32_t(f.payload.size()), &ctx);
    }
    recovery_apply_frame(&f.header, f.payload.data(), uint32_t(f.payload.size()), &ctx);
  }
  apply_history_batch_flush(follower.e(), &batch);
  apply_history_batch_free(&batch);
  EXPECT_EQ(ctx.applied, lane.frames.size());
  EXPECT_EQ(ctx.undecodable, 1u);
  EXPECT_EQ(ctx.rejected, 0u);
  EXPECT_EQ(ctx.first_fail_seq, unknown_seq);
  EXPECT_EQ(ctx.first_unapplied_seq, unknown_seq);
  EXPECT_EQ(ctx.first_unapplied_ledger_status & 0xFFFFFFFFu, uint64_t(ERR_CORRUPTION));
  EXPECT_EQ(ctx.highest_seq, lane.frames.size());
  EXPECT_EQ(ctx.lane_highest_batch_seq[0], lane.frames.size());
  EXPECT_EQ(logs.of("replay_frame_type_unknown").size(), 1u);
  EXPECT_EQ(engine_halted(follower.e()), 0);
  EXPECT_EQ(follower.net(1), leader.net(1));
  EXPECT_EQ(follower.net(LIMITED), leader.net(LIMITED));
  // Frames below the first seq and above an engaged cap are ignored.
  RecoveryReplayContext capped{};
  capped.engine = follower.e();
  capped.first_seq = 2;
  capped.cap_engaged = 1;
  capped.commit_cap = 2;
  for (const waltest::Frame& f : lane.frames)
    recovery_apply_frame(&f.header, f.payload.data(), uint32_t(f.payload.size()), &capped);
  EXPECT_EQ(capped.highest_seq, 2u);
}

}  // namespace
