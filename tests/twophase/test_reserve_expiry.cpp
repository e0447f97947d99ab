// Reservation expiry on an engine opened over a temporary directory: the kind -5 record codec, the pass driven with
// an HLC past the deadlines (no waiting on the wall clock), holds released exactly once, expiry frames read back from
// the WAL, a commit racing the pass, a wave whose thread starts fail, the unreleasable-hold count and failed passes;
// tiered holds released on both debit legs the same ways.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/ledger_engine_admit_gate.h"
#include "engine/transfer_test_support.h"
#include "support/node_api.h"
#include "tiered_test_support.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_reserve_expiry.h"

using namespace xfertest;

namespace {

constexpr uint64_t TTL_NS = 600ULL * 1000000000ULL;  // ten minutes: no deadline passes on the wall clock here

struct Hold {
  uint8_t id[32];
  uint32_t partition;
  uint64_t deadline;
  uint64_t reserve_seq;
  uint64_t amount;
};

void expiring_ledger(TransferEngine& f) {
  LedgerRecord ledger{};
  ledger.ledger_id = LEDGER;
  ledger.currency = CURRENCY;
  ledger.active = 1;
  uint32_t id_out = 0;
  ASSERT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &ledger, &id_out), OK);
  ASSERT_EQ(ledger_directory_set_expiry(&f.e()->ledgers, LEDGER, TTL_NS), OK);
}

PartitionEntry entry_of(TransferEngine& f, const uint8_t* id) {
  PartitionIndex* index = &f.e()->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  PartitionEntry* e = partition_probe(index, id, p);
  PartitionEntry copy{};
  if (e != nullptr) copy = *e;
  partition_unlock(&index->slabs[p]);
  return copy;
}

Hold reserve_hold(TransferEngine& f, const std::string& txn, uint64_t amount) {
  TransferRequest r = req(txn, 1, 2, amount);
  TransferResult result{};
  EXPECT_EQ(engine_reserve(f.e(), &r, &result), OK) << txn;
  Hold h{};
  memcpy(h.id, result.identity, 32);
  h.partition = partition_id_from_digest(h.id, f.e()->partition_index.partition_count);
  PartitionEntry e = entry_of(f, h.id);
  h.deadline = e.deadline;
  h.reserve_seq = e.seq;
  h.amount = amount;
  EXPECT_NE(h.deadline, 0u) << "the ledger's time to live gives the hold a deadline";
  EXPECT_EQ(h.reserve_seq, uint64_t(result.seq));
  return h;
}

// The record a pass would write for the hold, decided at expiry_time.
ReserveExpiryItem item_of(const Hold& h, uint64_t expiry_time) {
  ReserveExpiryItem it{};
  memcpy(it.transfer_id, h.id, 32);
  it.partition = h.partition;
  it.reserve_seq = h.reserve_seq;
  it.deadline = h.deadline;
  it.expiry_time = expiry_time;
  return it;
}

uint64_t latest_deadline(const std::vector<Hold>& holds) {
  uint64_t m = 0;
  for (const Hold& h : holds)
    m = std::max(m, h.deadline);
  return m;
}

uint64_t pending_of(TransferEngine& f, uint64_t id) {
  AccountRecord r = f.record(id);
  return acct_get_u64(&r, AccountRecord::DEBITS_PENDING);
}

uint64_t posted_debits(TransferEngine& f, uint64_t id) {
  AccountRecord r = f.record(id);
  return acct_get_u64(&r, AccountRecord::DEBITS_POSTED);
}

uint64_t expired_total(TransferEngine& f) {
  std::unique_ptr<EngineMetrics> m(new EngineMetrics);
  engine_get_metrics(f.e(), m.get());
  return m->reservations_expired_total;
}

ReserveExpiryStats stats_of(TransferEngine& f) {
  ReserveExpiryStats s{};
  engine_reserve_expiry_stats(f.e(), &s);
  return s;
}

// Every kind -5 frame on lane 0, decoded.
struct ExpiryFrame {
  uint64_t seq;
  std::vector<ReserveExpiryItem> items;
};

std::vector<ExpiryFrame> expiry_frames(WalState* wal) {
  std::vector<ExpiryFrame> out;
  waltest::LaneRead lane = waltest::read_lane(wal, 0, true);
  for (const waltest::Frame& fr : lane.frames) {
    if (fr.header.frame_type != WAL_FRAME_TYPE_DATA || fr.header.ledger_id != TRANSFER_FRAME_KIND_RESERVE_EXPIRE) {
      continue;
    }
    ExpiryFrame e{fr.header.batch_seq, std::vector<ReserveExpiryItem>(fr.header.count)};
    uint32_t decoded = 0;
    EXPECT_EQ(reserve_expire_frame_decode(fr.payload.data(), fr.payload.size(), fr.header.count, e.items.data(),
                                          fr.header.count, &decoded),
              OK);
    EXPECT_EQ(decoded, fr.header.count);
    out.push_back(e);
  }
  return out;
}

struct Fixture {
  TransferEngine f;
  Fixture() {
    f.account(1);
    f.account(2);
    expiring_ledger(f);
  }
};

int fail_frame_one(uint32_t frame, void* ctx) {
  static_cast<std::atomic<uint32_t>*>(ctx)->fetch_add(1);
  return frame == 1 ? 1 : 0;
}

int fail_every_start(uint32_t frame, void* ctx) {
  (void)frame;
  static_cast<std::atomic<uint32_t>*>(ctx)->fetch_add(1);
  return 1;
}

struct ThreadStartSeam {
  ~ThreadStartSeam() { reserve_expiry_test_set_thread_start(nullptr, nullptr); }
};

}  // namespace

// Records of each length round-trip field by field; every malformed shape is refused.
TEST(ReserveExpiry, RecordCodecTable) {
  ReserveExpiryItem item{};
  for (int i = 0; i < 32; i++)
    item.transfer_id[i] = uint8_t(i + 1);
  item.partition = 7;
  item.reserve_seq = 0x1122334455667788ULL;
  item.deadline = 0xA1;
  item.expiry_time = 0xB2;
  item.hold_flags = PC_FLAG_TIERED;
  item.txn_id_len = 5;
  memcpy(item.txn_id, "tx-42", 5);
  item.ledger_id = 9;
  item.currency_id = 840;
  item.source_id = 3;
  for (int leg = 0; leg < 2; leg++) {
    put_account_id(item.legs[leg].debit_account, 100 + leg);
    put_account_id(item.legs[leg].credit_account, 200 + leg);
    item.legs[leg].amount = -5 + 1000 * leg;
  }
  struct Case {
    uint8_t legs;
    size_t len;
  } cases[] = {{0, 60}, {1, 156}, {2, 196}};
  for (const Case& c : cases) {
    item.leg_count = c.legs;
    uint8_t buf[ReserveExpireRecord::TWO_LEGS_BYTES];
    ASSERT_EQ(reserve_expire_record_encode(&item, buf, sizeof(buf)), c.len) << int(c.legs);
    EXPECT_EQ(get_u32le(buf + ReserveExpireRecord::PARTITION), 7u);
    EXPECT_EQ(get_u64le(buf + ReserveExpireRecord::RESERVE_SEQ), item.reserve_seq);
    ReserveExpiryItem back{};
    ASSERT_EQ(reserve_expire_record_decode(buf, c.len, &back), OK);
    EXPECT_EQ(memcmp(back.transfer_id, item.transfer_id, 32), 0);
    EXPECT_EQ(back.reserve_seq, item.reserve_seq);
    EXPECT_EQ(back.deadline, item.deadline);
    EXPECT_EQ(back.expiry_time, item.expiry_time);
    EXPECT_EQ(back.leg_count, c.legs);
    for (uint32_t leg = 0; leg < c.legs; leg++) {
      EXPECT_EQ(back.legs[leg].amount, item.legs[leg].amount);
      EXPECT_EQ(memcmp(back.legs[leg].debit_account, item.legs[leg].debit_account, 16), 0);
    }
    if (c.legs != 0) {
      EXPECT_EQ(back.txn_id_len, 5);
      EXPECT_STREQ(back.txn_id, "tx-42");
      EXPECT_EQ(back.source_id, 3u);
    }
    EXPECT_EQ(reserve_expire_record_encode(&item, buf, c.len - 1), 0u) << "a short buffer is refused";
  }
  // Malformed records and frames.
  item.leg_count = 1;
  uint8_t rec[ReserveExpireRecord::ONE_LEG_BYTES];
  ASSERT_EQ(reserve_expire_record_encode(&item, rec, sizeof(rec)), sizeof(rec));
  ReserveExpiryItem out{};
  EXPECT_EQ(reserve_expire_record_decode(rec, 61, &out), ERR_CORRUPTION) << "no such length";
  EXPECT_EQ(reserve_expire_record_decode(rec, 0, &out), ERR_CORRUPTION);
  uint8_t bad[sizeof(rec)];
  memcpy(bad, rec, sizeof(rec));
  bad[ReserveExpireRecord::LEG_COUNT] = 2;
  EXPECT_EQ(reserve_expire_record_decode(bad, sizeof(bad), &out), ERR_CORRUPTION) << "legs do not match the length";
  memcpy(bad, rec, sizeof(rec));
  bad[ReserveExpireRecord::TXN_ID_LEN] = 37;
  EXPECT_EQ(reserve_expire_record_decode(bad, sizeof(bad), &out), ERR_CORRUPTION) << "transaction id too long";
  std::vector<uint8_t> frame(2 + sizeof(rec));
  put_u16le(frame.data(), uint16_t(sizeof(rec)));
  memcpy(frame.data() + 2, rec, sizeof(rec));
  uint32_t n = 0;
  EXPECT_EQ(reserve_expire_frame_decode(frame.data(), frame.size(), 1, &out, 1, &n), OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(reserve_expire_frame_decode(frame.data(), frame.size() - 1, 1, &out, 1, &n), ERR_CORRUPTION)
      << "a record running past the payload";
  EXPECT_EQ(reserve_expire_frame_decode(frame.data(), frame.size(), 2, &out, 1, &n), ERR_CORRUPTION)
      << "fewer records than the count";
  frame.push_back(0);
  EXPECT_EQ(reserve_expire_frame_decode(frame.data(), frame.size(), 1, &out, 1, &n), ERR_CORRUPTION)
      << "bytes left over";
  put_u16le(frame.data(), 0);
  EXPECT_EQ(reserve_expire_frame_decode(frame.data(), frame.size(), 1, &out, 1, &n), ERR_CORRUPTION) << "length 0";
}

// Overdue holds expire once: pending debits released, identities EXPIRED, holds gone, one kind -5 record each in
// the log; a second pass and a replayed record change nothing; a later commit or rollback answers
// ERR_RESERVE_EXPIRED.
TEST(ReserveExpiry, PassExpiresOverdueHoldsOnce) {
  Fixture x;
  TransferEngine& f = x.f;
  std::vector<Hold> holds;
  uint64_t total = 0;
  for (int i = 0; i < 5; i++) {
    holds.push_back(reserve_hold(f, "exp-" + std::to_string(i), 10 + i));
    total += 10 + i;
  }
  Hold fresh = reserve_hold(f, "not-yet", 1000);  // its deadline is moved past the pass's now below
  ASSERT_EQ(pending_of(f, 1), total + 1000);
  uint64_t now = latest_deadline(holds) + 1;
  {
    PartitionIndex* index = &f.e()->partition_index;
    partition_lock(&index->slabs[fresh.partition]);
    partition_probe(index, fresh.id, fresh.partition)->deadline = now + (uint64_t(60000) << 16);
    partition_unlock(&index->slabs[fresh.partition]);
  }
  EXPECT_EQ(engine_reserve_expiry_pass(f.e(), now, 0), 0);
  EXPECT_EQ(pending_of(f, 1), 1000u) << "only the overdue holds are released";
  EXPECT_EQ(expired_total(f), 5u);
  for (const Hold& h : holds) {
    PartitionEntry e = entry_of(f, h.id);
    EXPECT_EQ(e.phase, PHASE_EXPIRED);
    EXPECT_EQ(e.deadline, 0u);
    EXPECT_EQ(pc_get(f.e(), h.id), nullptr) << "the hold is gone";
  }
  EXPECT_EQ(entry_of(f, fresh.id).phase, PHASE_PENDING);
  // The log holds one kind -5 frame with every overdue hold, as the pass decided it.
  std::vector<ExpiryFrame> frames = expiry_frames(f.w());
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].items.size(), holds.size());
  std::set<std::string> seen;
  for (const ReserveExpiryItem& it : frames[0].items) {
    seen.insert(std::string(reinterpret_cast<const char*>(it.transfer_id), 32));
    const Hold* h = nullptr;
    for (const Hold& c : holds)
      if (memcmp(c.id, it.transfer_id, 32) == 0) h = &c;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(it.reserve_seq, h->reserve_seq);
    EXPECT_EQ(it.deadline, h->deadline);
    EXPECT_EQ(it.expiry_time, now);
    EXPECT_EQ(it.leg_count, 1);
    EXPECT_EQ(uint64_t(it.legs[0].amount), h->amount);
    EXPECT_EQ(entry_of(f, h->id).seq, frames[0].seq) << "the identity is final at the expiry frame's seq";
  }
  EXPECT_EQ(seen.size(), holds.size());
  uint32_t synthetic = 0;
  for (const WalRecordSeen& r : wal_records(f.w()))
    if (r.kind == TRANSFER_FRAME_KIND_RESERVE_EXPIRE && r.record.phase == PHASE_EXPIRED) synthetic++;
  EXPECT_EQ(synthetic, holds.size()) << "the log's identity visitor sees each expiry";
  // Again: a second pass, and every record applied once more as a replay would.
  EXPECT_EQ(engine_reserve_expiry_pass(f.e(), now + 1, 1), 0);
  for (uint32_t i = 0; i < frames[0].items.size(); i++)
    EXPECT_EQ(engine_apply_reserve_expire_default(f.e(), &frames[0].items[i], frames[0].seq, i, 0), 0);
  EXPECT_EQ(pending_of(f, 1), 1000u);
  EXPECT_EQ(expired_total(f), 5u);
  EXPECT_EQ(expiry_frames(f.w()).size(), 1u) << "nothing more was written";
  TransferResult result{};
  EXPECT_EQ(engine_commit(f.e(), &result, holds[0].id), ERR_RESERVE_EXPIRED);
  EXPECT_EQ(result.phase, PHASE_EXPIRED);
  EXPECT_EQ(engine_rollback(f.e(), &result, holds[1].id), ERR_RESERVE_EXPIRED);
  EXPECT_EQ(posted_debits(f, 1), 0u);
  EXPECT_EQ(engine_commit(f.e(), &result, fresh.id), OK) << "the hold not yet due commits";
  EXPECT_EQ(posted_debits(f, 1), 1000u);
}

// A reservation whose hold is gone from the pending-hold index is released from its history record; a replayed
// expiry appends the expiry's history record because the segments lack it.
TEST(ReserveExpiry, HoldGoneFromTheIndexIsReleasedFromItsRecord) {
  Fixture x;
  TransferEngine& f = x.f;
  Hold h = reserve_hold(f, "lost", 25);
  ASSERT_EQ(pc_del(f.e(), h.id), OK);
  ASSERT_EQ(pending_of(f, 1), 25u);
  ReserveExpiryItem it = item_of(h, h.deadline + 1);
  uint64_t seq = f.e()->published_batch_seq.load() + 1;
  EXPECT_EQ(engine_apply_reserve_expire_default(f.e(), &it, seq, 0, RESERVE_EXPIRE_APPLY_REPLAY), 0);
  EXPECT_EQ(pending_of(f, 1), 0u);
  PartitionEntry e = entry_of(f, h.id);
  EXPECT_EQ(e.phase, PHASE_EXPIRED);
  EXPECT_EQ(e.seq, seq);
  EXPECT_EQ(expired_total(f), 1u);
  TxnSegmentRecord record;
  EXPECT_EQ(engine_find_txn_record_by_id_phase(f.e(), UINT64_MAX, PHASE_EXPIRED, &record, nullptr, h.id), 0);
  EXPECT_EQ(f.e()->query_flags.invalidations.load(), 0u) << "the segments answered; nothing was marked stale";
}

// The partition index reporting a deadline twice (an inherited entry reconciled over a live one) queues the
// hold twice; it still expires once and appears once in the log.
TEST(ReserveExpiry, DeadlineReportedTwiceReleasesOnce) {
  Fixture x;
  TransferEngine& f = x.f;
  uint64_t early = engine_hlc_now(f.e());
  EXPECT_EQ(engine_reserve_expiry_pass(f.e(), early, 0), 0) << "builds the queue; nothing is due";
  EXPECT_EQ(stats_of(f).active, 1);
  std::vector<Hold> holds;
  for (int i = 0; i < 4; i++)
    holds.push_back(reserve_hold(f, "twice-" + std::to_string(i), 7));
  uint64_t depth_before = stats_of(f).queue_depth;
  EXPECT_GE(depth_before, holds.size()) << "the deadline hook queued each new hold";
  PartitionIndex* index = &f.e()->partition_index;
  for (Hold& h : holds) {
    PartitionEntry e = entry_of(f, h.id);
    partition_lock(&index->slabs[h.partition]);
    EXPECT_EQ(partition_reconcile_inherited(index, h.id, h.partition, e.kind, PHASE_PENDING, e.deadline, e.seq + 1,
                                            e.result),
              1);
    partition_unlock(&index->slabs[h.partition]);
    h.reserve_seq = e.seq + 1;
  }
  EXPECT_GE(stats_of(f).queue_depth, depth_before + holds.size()) << "each deadline is queued again";
  EXPECT_EQ(engine_reserve_expiry_pass(f.e(), latest_deadline(holds) + 1, 0), 0);
  EXPECT_EQ(pending_of(f, 1), 0u);
  EXPECT_EQ(expired_total(f), holds.size());
  std::vector<ExpiryFrame> frames = expiry_frames(f.w());
  size_t records = 0;
  std::set<std::string> ids;
  for (const ExpiryFrame& fr : frames) {
    records += fr.items.size();
    for (const ReserveExpiryItem& it : fr.items) {
      ids.insert(std::string(reinterpret_cast<const char*>(it.transfer_id), 32));
      bool known = false;
      for (const Hold& h : holds)
        known |= memcmp(h.id, it.transfer_id, 32) == 0 && h.reserve_seq == it.reserve_seq;
      EXPECT_TRUE(known) << "each record carries the entry's current seq";
    }
  }
  EXPECT_EQ(records, holds.size()) << "one record per hold";
  EXPECT_EQ(ids.size(), holds.size());
  EXPECT_EQ(stats_of(f).queue_depth, 0u);
}

// Records that no longer match the entry change nothing and count nothing.
TEST(ReserveExpiry, StaleRecordsChangeNothing) {
  Fixture x;
  TransferEngine& f = x.f;
  Hold h = reserve_hold(f, "stale", 30);
  ReserveExpiryItem base = item_of(h, h.deadline + 1);
  struct Case {
    const char* name;
    void (*change)(ReserveExpiryItem*);
  } cases[] = {
      {"re-reserved (another seq)", [](ReserveExpiryItem* it) { it->reserve_seq++; }},
      {"renewed (another deadline)", [](ReserveExpiryItem* it) { it->deadline++; }},
      {"decided before the deadline", [](ReserveExpiryItem* it) { it->expiry_time = it->deadline - 1; }},
      {"partition out of range", [](ReserveExpiryItem* it) { it->partition = 1u << 20; }},
  };
  for (const Case& c : cases) {
    ReserveExpiryItem it = base;
    c.change(&it);
    EXPECT_EQ(engine_apply_reserve_expire_default(f.e(), &it, 999, 0, 1), 0) << c.name;
    EXPECT_EQ(entry_of(f, h.id).phase, PHASE_PENDING) << c.name;
    EXPECT_EQ(pending_of(f, 1), 30u) << c.name;
  }
  EXPECT_EQ(engine_apply_reserve_expire_default(f.e(), nullptr, 1, 0, 1), ERR_CONFIG);
  EXPECT_EQ(engine_apply_reserve_expire_default(nullptr, &base, 1, 0, 1), ERR_CONFIG);
  TransferResult result{};
  ASSERT_EQ(engine_commit(f.e(), &result, h.id), OK);
  EXPECT_EQ(engine_apply_reserve_expire_default(f.e(), &base, 999, 0, 1), 0) << "committed first";
  EXPECT_EQ(entry_of(f, h.id).phase, PHASE_POSTED);
  EXPECT_EQ(posted_debits(f, 1), 30u);
  EXPECT_EQ(pending_of(f, 1), 0u);
  EXPECT_EQ(expired_total(f), 0u);
  EXPECT_EQ(stats_of(f).unreleasable_total, 0u);
}

// A record that matches the open reservation but whose hold this node cannot release (the pending debits do not
// cover it, or an account of the hold is missing) answers 0, changes nothing and is counted.
TEST(ReserveExpiry, UnreleasableHoldIsCounted) {
  Fixture x;
  TransferEngine& f = x.f;
  Hold uncovered = reserve_hold(f, "uncovered", 40);
  Hold orphan = reserve_hold(f, "orphan", 50);
  // Damage this node's view: the debit's pending shrinks below the first hold, the second hold names an account
  // that does not exist.
  {
    AccountKey key = enginetest::key_of(1, LEDGER, CURRENCY);
    AccountRecord* debit = engine_get_account_ptr(f.e(), &key);
    ASSERT_NE(debit, nullptr);
    acct_put_u64(debit, AccountRecord::DEBITS_PENDING, 20);
    PendingCacheEntry hold{};
    pc_snapshot(&hold, f.e(), orphan.id);
    put_account_id(hold.debit_account, 777);
    ASSERT_EQ(pc_put_entry(f.e(), &hold), OK);
  }
  for (const Hold* h : {&uncovered, &orphan}) {
    ReserveExpiryItem it = item_of(*h, h->deadline);
    uint64_t before = stats_of(f).unreleasable_total;
    EXPECT_EQ(engine_apply_reserve_expire_default(f.e(), &it, 500, 0, 1), 0);
    EXPECT_EQ(stats_of(f).unreleasable_total, before + 1);
    EXPECT_EQ(entry_of(f, h->id).phase, PHASE_PENDING);
    EXPECT_NE(pc_get(f.e(), h->id), nullptr) << "the hold stays";
  }
  EXPECT_EQ(pending_of(f, 1), 20u);
  EXPECT_EQ(expired_total(f), 0u);
}

// Frames that cannot be written leave the holds open and re-queued, count a failed pass each time and shrink the
// next frame; the first pass that commits expires them and resets the streak.
TEST(ReserveExpiry, FailedFramesCountFailedPasses) {
  Fixture x;
  TransferEngine& f = x.f;
  std::vector<Hold> holds;
  for (int i = 0; i < 3; i++)
    holds.push_back(reserve_hold(f, "fail-" + std::to_string(i), 5));
  uint64_t now = latest_deadline(holds) + 1;
  uint32_t full = ledger_config_reserve_expiry_batch(&f.e()->config);
  f.e()->wal_opened.store(0);  // the engine cannot write: every frame is attempted and fails
  for (uint32_t pass = 1; pass <= 3; pass++) {
    EXPECT_EQ(engine_reserve_expiry_pass(f.e(), now + pass, 0), 1) << pass;
    ReserveExpiryStats s = stats_of(f);
    EXPECT_EQ(s.failed_passes, pass);
    EXPECT_EQ(s.emit_failures_total, pass);
    EXPECT_EQ(s.cause, uint32_t(RESERVE_EXPIRY_CAUSE_WAL));
    EXPECT_EQ(s.overdue_backlog, holds.size());
    EXPECT_EQ(engine_reserve_expiry_failed_passes(f.e()), pass);
  }
  EXPECT_EQ(stats_of(f).next_records_per_frame, std::max(16u, full >> 3));
  EXPECT_EQ(pending_of(f, 1), 15u) << "nothing was released";
  f.e()->wal_opened.store(1);
  EXPECT_EQ(engine_reserve_expiry_pass(f.e(), now + 10, 0), 0);
  ReserveExpiryStats s = stats_of(f);
  EXPECT_EQ(s.failed_passes, 0u);
  EXPECT_EQ(s.overdue_backlog, 0u);
  EXPECT_EQ(s.next_records_per_frame, full);
  EXPECT_EQ(pending_of(f, 1), 0u);
  EXPECT_EQ(expired_total(f), holds.size());
}

// A wave whose frame threads cannot be started still finishes: the barrier waits only for started frames, and
// the others run afterwards on the pass's thread.
TEST(ReserveExpiry, ThreadStartFailureDoesNotHangTheWave) {
  struct Case {
    const char* name;
    ReserveExpiryThreadStartFn hook;
  } cases[] = {{"frame 1 refused", fail_frame_one}, {"every start refused", fail_every_start}};
  for (const Case& c : cases) {
    Fixture x;
    TransferEngine& f = x.f;
    f.e()->config.reserve_expiry_batch_max = 2;  // six holds: three frames in one wave
    std::vector<Hold> holds;
    for (int i = 0; i < 6; i++)
      holds.push_back(reserve_hold(f, std::string("wave-") + std::to_string(i), 3));
    ThreadStartSeam seam;
    std::atomic<uint32_t> consulted{0};
    reserve_expiry_test_set_thread_start(c.hook, &consulted);
    EXPECT_EQ(engine_reserve_expiry_pass(f.e(), latest_deadline(holds) + 1, 0), 0) << c.name;
    EXPECT_EQ(consulted.load(), 2u) << c.name << ": frames 1 and 2 each asked for a thread";
    EXPECT_EQ(stats_of(f).frames_total, 3u) << c.name;
    EXPECT_EQ(pending_of(f, 1), 0u) << c.name;
    EXPECT_EQ(expired_total(f), holds.size()) << c.name;
    std::vector<ExpiryFrame> frames = expiry_frames(f.w());
    ASSERT_EQ(frames.size(), 3u) << c.name;
    for (const ExpiryFrame& fr : frames)
      EXPECT_EQ(fr.items.size(), 2u) << c.name;
  }
}

// Commits racing the pass over the same holds: each reservation ends with exactly one outcome, and the balances
// hold exactly the committed amounts.
TEST(ReserveExpiry, CommitRacingExpiryHasOneOutcome) {
  Fixture x;
  TransferEngine& f = x.f;
  f.e()->config.reserve_expiry_batch_max = 4;
  f.e()->config.reserve_expiry_inflight_frames = 4;
  f.e()->config.reserve_expiry_batch_pause_us = 0;
  constexpr int N = 96;
  std::vector<Hold> holds;
  for (int i = 0; i < N; i++)
    holds.push_back(reserve_hold(f, "race-" + std::to_string(i), uint64_t(i + 1)));
  uint64_t now = latest_deadline(holds) + 1;  // the engine's own clock stays before every deadline
  std::vector<uint32_t> answers(N, 0);
  std::thread committer([&] {
    for (int i = N - 1; i >= 0; i--) {
      TransferResult result{};
      answers[i] = engine_commit(f.e(), &result, holds[i].id);
    }
  });
  for (int pass = 0; pass < 4; pass++)
    engine_reserve_expiry_pass(f.e(), now + uint64_t(pass), 0);
  committer.join();
  engine_reserve_expiry_pass(f.e(), now + (uint64_t(1000) << 16), 1);  // whatever was in flight is settled now
  uint64_t committed = 0;
  uint64_t expired = 0;
  uint32_t n_committed = 0;
  for (int i = 0; i < N; i++) {
    PartitionEntry e = entry_of(f, holds[i].id);
    if (answers[i] == OK) {
      EXPECT_EQ(e.phase, PHASE_POSTED) << i;
      committed += holds[i].amount;
      n_committed++;
    } else {
      EXPECT_EQ(answers[i], uint32_t(ERR_RESERVE_EXPIRED)) << i;
      EXPECT_EQ(e.phase, PHASE_EXPIRED) << i;
      expired += holds[i].amount;
    }
    EXPECT_EQ(pc_get(f.e(), holds[i].id), nullptr) << i;
  }
  EXPECT_EQ(expired_total(f), uint64_t(N) - n_committed);
  EXPECT_EQ(pending_of(f, 1), 0u);
  EXPECT_EQ(posted_debits(f, 1), committed);
  AccountRecord credit = f.record(2);
  EXPECT_EQ(acct_get_u64(&credit, AccountRecord::CREDITS_POSTED), committed);
  EXPECT_EQ(committed + expired, uint64_t(N) * (N + 1) / 2);
}

// The single-frame emitters write and apply the items as given; once the queue is freed the pass and its signals
// answer nothing and the partition index has no deadline hook.
TEST(ReserveExpiry, EmittersAndNoQueueAnswers) {
  Fixture x;
  TransferEngine& f = x.f;
  Hold h = reserve_hold(f, "emit", 12);
  ReserveExpiryItem it = item_of(h, h.deadline + 5);
  EXPECT_EQ(engine_reserve_expire_emit_batch(f.e(), &it, 0), 0u);
  uint64_t seq = engine_reserve_expire_emit_one(f.e(), &it);
  EXPECT_NE(seq, 0u);
  EXPECT_EQ(entry_of(f, h.id).phase, PHASE_EXPIRED);
  EXPECT_EQ(entry_of(f, h.id).seq, seq);
  EXPECT_EQ(pending_of(f, 1), 0u);
  std::vector<ExpiryFrame> frames = expiry_frames(f.w());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, seq);
  EXPECT_EQ(frames[0].items[0].leg_count, 0) << "the emitters write the items as given";
  engine_reserve_expiry_queue_free(f.e());
  EXPECT_EQ(engine_reserve_expiry_pass(f.e(), h.deadline + 10, 1), 0);
  EXPECT_EQ(engine_reserve_expiry_failed_passes(f.e()), 0u);
  EXPECT_EQ(engine_reserve_expiry_backlog_growing(f.e()), 0);
  EXPECT_EQ(f.e()->partition_index.deadline_hook, nullptr);
}

// Tiered holds through the pass: both debit legs' pending debits released exactly once, nothing posted, each hold
// written as a two-leg record of a kind -5 frame; a second pass and a replayed record change nothing, and a later
// commit answers the expiry.
TEST(ReserveExpiry, TieredHoldsExpireThroughThePassOnce) {
  tieredtest::TieredFixture x;
  TransferEngine& f = x.f;
  std::vector<tieredtest::TieredHold> holds;
  int64_t total = 0;
  for (int i = 0; i < 3; i++) {
    holds.push_back(x.reserve("tiered-exp-" + std::to_string(i), 20 + i));
    total += 20 + i;
  }
  x.expect_all({{0, 0, 0, total}, {0, 0, 0, 0}, {0, 0, 0, total}, {0, 0, 0, 0}}, "reserved");
  uint64_t now = 0;
  for (const tieredtest::TieredHold& h : holds)
    now = std::max(now, h.deadline + 1);
  EXPECT_EQ(engine_reserve_expiry_pass(f.e(), now, 0), 0);
  tieredtest::Counters zero[4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  x.expect_all(zero, "expired");
  EXPECT_EQ(expired_total(f), holds.size());
  std::vector<ExpiryFrame> frames = expiry_frames(f.w());
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].items.size(), holds.size());
  for (const ReserveExpiryItem& it : frames[0].items) {
    EXPECT_EQ(it.leg_count, 2) << "a tiered hold carries both legs";
    uint8_t ds[16];
    put_account_id(ds, tieredtest::DS);
    EXPECT_EQ(memcmp(it.legs[1].debit_account, ds, 16), 0);
    EXPECT_EQ(it.legs[0].amount, it.legs[1].amount);
  }
  for (const tieredtest::TieredHold& h : holds) {
    PartitionEntry e = x.entry_of(h.id);
    EXPECT_EQ(e.phase, PHASE_EXPIRED);
    EXPECT_EQ(e.seq, frames[0].seq);
    EXPECT_EQ(e.deadline, 0u);
    EXPECT_EQ(e.kind, 0) << "an expiry's recorded status is 0";
    EXPECT_EQ(pc_get(f.e(), h.id), nullptr);
    EXPECT_EQ(x.history_records(h.id, PHASE_EXPIRED), 2) << "position and settlement history records";
  }
  EXPECT_EQ(engine_reserve_expiry_pass(f.e(), now + 1, 1), 0);
  for (uint32_t i = 0; i < frames[0].items.size(); i++) {
    EXPECT_EQ(engine_apply_reserve_expire_default(f.e(), &frames[0].items[i], frames[0].seq, i, 0), 0);
    EXPECT_EQ(engine_apply_reserve_expire_tiered(f.e(), &frames[0].items[i], frames[0].seq, i, 0), 0);
  }
  x.expect_all(zero, "after the replay");
  EXPECT_EQ(x.history_records(holds[0].id, PHASE_EXPIRED), 2) << "no second pair of history records";
  EXPECT_EQ(expired_total(f), holds.size());
  EXPECT_EQ(expiry_frames(f.w()).size(), 1u) << "nothing more was written";
  TieredTransferResult result{};
  EXPECT_EQ(engine_tiered_commit_inner(f.e(), &result, holds[0].id), ERR_RESERVE_EXPIRED);
  EXPECT_EQ(result.phase, PHASE_EXPIRED);
  EXPECT_EQ(uint64_t(result.seq), frames[0].seq);
}

// A tiered expiry record changes nothing for a hold renewed, re-reserved or decided before its deadline, for a
// hold committed first, or for a plain hold; without an engine or item it answers ERR_CONFIG.
TEST(ReserveExpiry, TieredStaleRecordsChangeNothing) {
  tieredtest::TieredFixture x;
  TransferEngine& f = x.f;
  tieredtest::TieredHold h = x.reserve("tiered-stale", 15);
  ReserveExpiryItem base{};
  memcpy(base.transfer_id, h.id, 32);
  base.partition = h.partition;
  base.reserve_seq = h.reserve_seq;
  base.deadline = h.deadline;
  base.expiry_time = h.deadline + 1;
  struct Case {
    const char* name;
    void (*change)(ReserveExpiryItem*);
  } cases[] = {
      {"re-reserved (another seq)", [](ReserveExpiryItem* it) { it->reserve_seq++; }},
      {"renewed (another deadline)", [](ReserveExpiryItem* it) { it->deadline++; }},
      {"decided before the deadline", [](ReserveExpiryItem* it) { it->expiry_time = it->deadline - 1; }},
  };
  tieredtest::Counters held[4] = {{0, 0, 0, 15}, {0, 0, 0, 0}, {0, 0, 0, 15}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    ReserveExpiryItem it = base;
    c.change(&it);
    EXPECT_EQ(engine_apply_reserve_expire_default(f.e(), &it, 999, 0, 1), 0) << c.name;
    EXPECT_EQ(engine_apply_reserve_expire_tiered(f.e(), &it, 999, 0, 1), 0) << c.name;
    EXPECT_EQ(x.entry_of(h.id).phase, PHASE_PENDING) << c.name;
    x.expect_all(held, c.name);
  }
  EXPECT_EQ(engine_apply_reserve_expire_tiered(f.e(), nullptr, 1, 0, 1), ERR_CONFIG);
  EXPECT_EQ(engine_apply_reserve_expire_tiered(nullptr, &base, 1, 0, 1), ERR_CONFIG);
  // A plain hold (on a ledger of its own) is not the tiered apply's to release.
  constexpr uint32_t PLAIN_LEDGER = 2;
  f.account(1, INT64_MIN / 2, INT64_MAX / 2, 0, PLAIN_LEDGER);
  f.account(2, INT64_MIN / 2, INT64_MAX / 2, 0, PLAIN_LEDGER);
  TransferRequest plain = req("plain", 1, 2, 7, PLAIN_LEDGER);
  TransferResult plain_result{};
  ASSERT_EQ(engine_reserve(f.e(), &plain, &plain_result), OK);
  PartitionEntry pe = x.entry_of(plain_result.identity);
  ReserveExpiryItem plain_item{};
  memcpy(plain_item.transfer_id, plain_result.identity, 32);
  plain_item.partition = partition_id_from_digest(plain_result.identity, f.e()->partition_index.partition_count);
  plain_item.reserve_seq = pe.seq;
  plain_item.deadline = pe.deadline;
  plain_item.expiry_time = pe.deadline;
  EXPECT_EQ(engine_apply_reserve_expire_tiered(f.e(), &plain_item, 999, 0, 1), 0);
  EXPECT_EQ(x.entry_of(plain_result.identity).phase, PHASE_PENDING);
  AccountRecord plain_debit = f.record(1, PLAIN_LEDGER);
  EXPECT_EQ(acct_get_u64(&plain_debit, AccountRecord::DEBITS_PENDING), 7u);
  // Committed before the expiry frame: the record finds it POSTED.
  TieredTransferResult result{};
  ASSERT_EQ(engine_tiered_commit_inner(f.e(), &result, h.id), OK);
  EXPECT_EQ(engine_apply_reserve_expire_default(f.e(), &base, 999, 0, 1), 0);
  EXPECT_EQ(x.entry_of(h.id).phase, PHASE_POSTED);
  x.expect_all({{0, 15, 0, 0}, {15, 0, 0, 0}, {0, 15, 0, 0}, {15, 0, 0, 0}}, "committed first");
  EXPECT_EQ(expired_total(f), 0u);
  EXPECT_EQ(stats_of(f).unreleasable_total, 0u);
}

// Tiered commits racing the pass over the same holds: each reservation ends with exactly one outcome, and the four
// accounts hold exactly the committed amounts.
TEST(ReserveExpiry, TieredCommitRacingExpiryHasOneOutcome) {
  tieredtest::TieredFixture x;
  TransferEngine& f = x.f;
  f.e()->config.reserve_expiry_batch_max = 4;
  f.e()->config.reserve_expiry_inflight_frames = 4;
  f.e()->config.reserve_expiry_batch_pause_us = 0;
  constexpr int N = 48;
  std::vector<tieredtest::TieredHold> holds;
  uint64_t now = 0;
  for (int i = 0; i < N; i++) {
    holds.push_back(x.reserve("tiered-race-" + std::to_string(i), i + 1));
    now = std::max(now, holds.back().deadline + 1);  // the engine's own clock stays before every deadline
  }
  std::vector<uint32_t> answers(N, 0);
  std::thread committer([&] {
    for (int i = N - 1; i >= 0; i--) {
      TieredTransferResult result{};
      answers[i] = engine_tiered_commit_inner(f.e(), &result, holds[i].id);
    }
  });
  for (int pass = 0; pass < 4; pass++)
    engine_reserve_expiry_pass(f.e(), now + uint64_t(pass), 0);
  committer.join();
  engine_reserve_expiry_pass(f.e(), now + (uint64_t(1000) << 16), 1);  // whatever was in flight is settled now
  int64_t committed = 0;
  int64_t expired = 0;
  uint32_t n_committed = 0;
  for (int i = 0; i < N; i++) {
    PartitionEntry e = x.entry_of(holds[i].id);
    if (answers[i] == OK) {
      EXPECT_EQ(e.phase, PHASE_POSTED) << i;
      committed += holds[i].amount;
      n_committed++;
    } else {
      EXPECT_EQ(answers[i], uint32_t(ERR_RESERVE_EXPIRED)) << i;
      EXPECT_EQ(e.phase, PHASE_EXPIRED) << i;
      expired += holds[i].amount;
    }
    EXPECT_EQ(pc_get(f.e(), holds[i].id), nullptr) << i;
  }
  EXPECT_EQ(expired_total(f), uint64_t(N) - n_committed);
  x.expect_all({{0, committed, 0, 0}, {committed, 0, 0, 0}, {0, committed, 0, 0}, {committed, 0, 0, 0}}, "settled");
  EXPECT_EQ(committed + expired, int64_t(N) * (N + 1) / 2);
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
}
