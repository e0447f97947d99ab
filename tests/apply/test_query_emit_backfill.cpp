// The emitter's boot repairs: a backfill after history lost its newest records rewrites exactly those, byte-equal to
// the uninterrupted run; the walk modes (count, probe, re-emit, rewind) over every frame kind; the metaless-record
// check; the replay hooks behind the boot replay's callback; and the gap closer leaving frames above the emitter's
// cursor to the emitter.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "apply/ledger_apply_gap.h"
#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_emit_walk.h"
#include "apply/ledger_query_emit.h"
#include "apply/ledger_query_emit_backfill.h"
#include "apply/query_emit_test_support.h"
#include "apply/replicated_registry_support.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/registry_test_support.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_query_append.h"
#include "query/ledger_query_state.h"
#include "query/ledger_txn_presence.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/wal.h"

namespace {

using namespace reptest;


// Sends six transfers as one engine call, so the log gets one frame with six records, which the
// backfill tests rely on when they cut inside a frame. Accounts cycle over three pairs: i = 4
// debits account 2, credits account 3 and moves 14. The prefix keeps transfer ids apart between
// calls; repeating one on the same engine would make retries instead of new transfers.
void plain_batch(LedgerEngine* e, const std::string& prefix) {
  std::vector<TransferRequest> batch;
  for (int i = 0; i < 6; i++)
    batch.push_back(req(prefix + std::to_string(i), 1 + i % 3, 2 + i % 3, 10 + i));
  std::vector<TransferResult> results(batch.size());
  std::vector<uint32_t> statuses(batch.size());
  ASSERT_EQ(engine_transfer_batch(e, batch.data(), uint32_t(batch.size()), results.data(), statuses.data()), OK);
}

// Batches, singles, a recorded refusal, reservations committed, rolled back and expired, tiered transfers alone
// and in a batch, then another batch.
void workload(LedgerEngine* e) {
  plain_batch(e, "a-");
  ASSERT_EQ(post(e, req("single", 1, 2, 5)).status, OK);
  // EXPECT rather than ASSERT: the refusal is part of the workload, and the steps after it must
  // still run.
  EXPECT_NE(post(e, req("overdraft", LIMITED, 1, 5)).status, OK);
  TransferRequest rc = req("r-commit", 1, 2, 40), rr = req("r-roll", 2, 3, 30), rx = req("r-expire", 3, 4, 20);
  TransferResult committed{}, rolled{}, expiring{}, answer{};
  ASSERT_EQ(engine_reserve(e, &rc, &committed), OK);
  ASSERT_EQ(engine_reserve(e, &rr, &rolled), OK);
  ASSERT_EQ(engine_reserve(e, &rx, &expiring), OK);
  ASSERT_EQ(engine_commit(e, &answer, committed.identity), OK);
  ASSERT_EQ(engine_rollback(e, &answer, rolled.identity), OK);
  // The pass is given a time one past the hold's deadline, so the test needs no real waiting. The
  // two other holds are already committed and rolled back, which leaves only r-expire to expire.
  EXPECT_EQ(engine_reserve_expiry_pass(e, emittest::deadline_of(e, expiring.identity) + 1, 0), 0);
  TieredTransferRequest alone = tiered("t-alone", 7);
  std::vector<TieredTransferRequest> pair = {tiered("t-0", 5), tiered("t-1", 9)};
  TieredTransferResult tr[2]{};
  uint32_t ts[2]{};
  ASSERT_EQ(engine_tiered_transfer_batch(e, &alone, 1, tr, ts), OK);
  ASSERT_EQ(engine_tiered_transfer_batch(e, pair.data(), 2, tr, ts), OK);
  plain_batch(e, "b-");
  // A lone transfer has to stay the last frame, right behind the six-record batch: the backfill
  // test finds that batch by counting seven records back from the end of history.
  ASSERT_EQ(post(e, req("last", 4, 5, 3)).status, OK);
}

// Reads the stored segments only, so records the emitter has not drained yet are not in the
// result. The buffer holds 4096 records, far more than the workload writes; a workload beyond that
// would need a larger one.
std::vector<TxnSegmentRecord> all_records(LedgerEngine* e) {
  std::vector<TxnSegmentRecord> out(4096);
  uint32_t count = 0;
  EXPECT_EQ(segment_scan_all(e->segments, 0, 0, UINT64_MAX, uint32_t(out.size()), out.data(), &count), SEGMENT_READ_OK);
  out.resize(count);
  return out;
}

uint64_t seq_of(const TxnSegmentRecord& r) { return get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ); }

// What a record says, its CRC aside (records built on two nodes differ in nothing else).
std::string outcome_key(const TxnSegmentRecord& r) {
  // The key is two byte ranges joined: everything before the CRC, then SOURCE_ID up to RESERVED.
  // Lengths are passed explicitly because the bytes are binary and a zero among them must not end
  // the string.
  return std::string(reinterpret_cast<const char*>(r.bytes), TxnSegmentRecord::CRC) +
         std::string(reinterpret_cast<const char*>(r.bytes + TxnSegmentRecord::SOURCE_ID),
                     TxnSegmentRecord::RESERVED - TxnSegmentRecord::SOURCE_ID);
}

// A multiset drops the order in which records were stored but keeps how often each occurs, so a
// record written twice still makes two histories differ.
std::multiset<std::string> outcomes(LedgerEngine* e) {
  std::multiset<std::string> out;
  for (const TxnSegmentRecord& r : all_records(e))
    out.insert(outcome_key(r));
  return out;
}

// What a crash leaves of the newest segment: only its first `keep` records, the slots after them blank.
void cut_history(LedgerEngine* e, uint32_t keep) {
  // Looks for the one segment that holds records. The ASSERTs here leave only this helper, not the
  // calling test, so a failed cut shows up again in the caller's later checks.
  SegmentDirectory* dir = e->segments;
  SegmentEntry* entry = nullptr;
  for (uint32_t i = 0; i < dir->count; i++) {
    if (dir->table[i].count.load() == 0) continue;
    ASSERT_EQ(entry, nullptr) << "the workload fits one segment";
    entry = &dir->table[i];
  }
  ASSERT_NE(entry, nullptr);
  uint32_t n = entry->count.load();
  ASSERT_LT(keep, n);
  // At least one record must stay, because the segment's highest seq is taken from the last kept
  // one below.
  ASSERT_GT(keep, 0u);
  TxnSegmentRecord last{};
  // Records sit in slots counted from 1, so slot `keep` is the last one that survives.
  ASSERT_EQ(segment_read_record(dir, entry->segment_id, keep, &last), SEGMENT_READ_OK);
  Bytes blank(size_t(n - keep) * SEGMENT_SLOT_BYTES, 0);
  // Blanks slots keep + 1 to n on disk. With keep = 3 and n = 8, five slots are zeroed, starting
  // at offset 4 * SEGMENT_SLOT_BYTES.
  ASSERT_EQ(pwrite(entry->fd, blank.data(), blank.size(), off_t(uint64_t(keep + 1) * SEGMENT_SLOT_BYTES)),
            ssize_t(blank.size()));
  // The in-memory state has to follow the file. Were the count or next_slot left at its old value,
  // scans would reach the blank slots and new appends would land behind them instead of in their
  // place.
  entry->count.store(keep);
  dir->next_slot.store(keep + 1);
  entry->highest_seq = seq_of(last);
  entry->prefix_max = seq_of(last);
  // The prefix may already end before the cut, so it is only ever lowered here.
  entry->running_prefix = std::min(entry->running_prefix, keep);
}

// The caller's bitmap over (from, to]: the seqs that hold some record.
Bytes seq_bits(LedgerEngine* e, uint64_t from, uint64_t to) {
  // Bit 0 stands for seq from + 1. With from = 0, seq 10 has index 9, which is bit 1 of byte 1.
  // The extra byte keeps data() usable for an empty range; `to` must not be below `from`, or the
  // unsigned subtraction wraps.
  Bytes bits((to - from + 7) / 8 + 1, 0);
  for (const TxnSegmentRecord& r : all_records(e)) {
    uint64_t s = seq_of(r);
    // One record is enough to set the bit, so a frame cut in the middle still looks present here.
    // The partial-frame cases depend on the backfill noticing that by itself.
    if (s > from && s <= to) bits[(s - from - 1) / 8] |= uint8_t(1u << ((s - from - 1) % 8));
  }
  return bits;
}

// A leader that ran the workload with the emitter writing its history.
struct EmittedLeader {
  TransferEngine f;
  EmittedLeader() {
    // The order matters: accounts first, then the emitter, so that the workload's history is left
    // to it, and a drain at the end so that history is complete when a test starts. EXPECT is used
    // because ASSERT cannot return from a constructor.
    setup_registry(f);
    EXPECT_EQ(engine_query_emit_init(f.e()), 0);
    workload(f.e());
    engine_query_emit_drain(f.e());
  }
  LedgerEngine* e() { return f.e(); }
};

// ---------------------------------------------------------------------------------------------------------------
// Backfill.

struct CrashCase {
  const char* name;
  bool mid_frame;  // the cut leaves the first two records of a frame; else it falls before the frame
  // Passed straight to the backfill. The bitmap is still supplied, and the expected report is the
  // same as without the flag.
  int all_suspect;
  // Passed straight to the backfill. With it set, the walk is expected to begin at seq 1 and to
  // count every kept record as skipped.
  int no_certificate;
};

TEST(EmitBackfill, RewritesOnlyTheLostRecordsByteEqual) {
  const CrashCase cases[] = {
      {"partial frame, bitmap", true, 0, 0},
      {"partial frame, all suspect", true, 1, 0},
      {"partial frame, no certificate", true, 0, 1},
      {"frame boundary, bitmap", false, 0, 0},
      {"frame boundary, all suspect", false, 1, 0},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own leader, since the cut damages the history it works on.
    EmittedLeader leader;
    LedgerEngine* e = leader.e();
    std::vector<TxnSegmentRecord> full = all_records(e);
    // Guards the index arithmetic below, which counts back from the end of the vector.
    ASSERT_GT(full.size(), 20u);
    uint64_t to = e->published_batch_seq.load();
    // The cut falls in the last plain batch (six records of one frame).
    uint64_t batch_seq = seq_of(full[full.size() - 7]);
    ASSERT_EQ(seq_of(full[full.size() - 2]), batch_seq);
    // As an index this is the batch's first record; as a count it is the number of records before
    // the batch, which is why it also serves as the boundary cut.
    uint32_t first = uint32_t(full.size() - 7);
    uint32_t keep = c.mid_frame ? first + 2 : first;
    engine_query_emit_shutdown(e);  // boot repairs run before the emitter starts
    cut_history(e, keep);
    // Built after the cut, so it describes the damaged history, as a boot would find it.
    Bytes bits = seq_bits(e, 0, to);
    EmitReport rep{};
    ASSERT_EQ(engine_query_emit_backfill(e, 0, to, bits.data(), c.all_suspect, c.no_certificate, &rep), 0);
    EXPECT_EQ(rep.failed, 0);
    EXPECT_EQ(rep.capacity_refused, 0);
    std::vector<TxnSegmentRecord> after = all_records(e);
    ASSERT_EQ(after.size(), full.size());
    for (size_t i = 0; i < full.size(); i++) {
      // Compares whole records, CRC included, position by position. That is stricter than
      // outcome_key and possible because both histories come from the same node.
      EXPECT_EQ(memcmp(after[i].bytes, full[i].bytes, TxnSegmentRecord::SIZE), 0) << "record " << i;
    }
    // A mid-frame cut loses five records, four of the batch and the single one; a cut at the frame
    // boundary loses seven.
    EXPECT_EQ(rep.records_written, full.size() - keep);
    // Skipped are the records that the walk met and found present: two for a mid-frame cut, none
    // at a boundary, and all `keep` of them when the walk starts at seq 1.
    EXPECT_EQ(rep.records_skipped, c.no_certificate != 0 ? keep : keep - first);
    EXPECT_EQ(rep.start_seq, c.no_certificate != 0 ? 1 : batch_seq);
    EXPECT_EQ(rep.first_forward_seq, rep.start_seq);
    // Even when the walk starts at seq 1, the first record written belongs to the damaged batch;
    // the frames before it only move the shadow.
    EXPECT_EQ(rep.first_written_seq, batch_seq);
    EXPECT_EQ(rep.frames_visited, to - rep.start_seq + 1);
    EXPECT_EQ(rep.lowest_missing_seq, 0u);
    EXPECT_EQ(e->query->index_bypass.load(), 0) << "the bypass is restored";
    // Run again over the repaired history: nothing is written twice.
    bits = seq_bits(e, 0, to);
    EmitReport again{};
    ASSERT_EQ(engine_query_emit_backfill(e, 0, to, bits.data(), c.all_suspect, c.no_certificate, &again), 0);
    EXPECT_EQ(again.records_written, 0u);
    EXPECT_EQ(again.failed, 0);
    EXPECT_EQ(all_records(e).size(), full.size());
    // Without a certificate the walk runs whether or not something is missing, so start 0 is
    // expected only in the other cases.
    if (c.no_certificate == 0) {
      EXPECT_EQ(again.start_seq, 0u) << "nothing lacks a record";
    }
  }
}

TEST(EmitBackfill, EdgeAnswers) {
  EmittedLeader leader;
  LedgerEngine* e = leader.e();
  engine_query_emit_shutdown(e);
  uint64_t to = e->published_batch_seq.load();
  Bytes bits = seq_bits(e, 0, to);
  EmitReport rep{};
  // A leftover value that the call has to clear, which shows that even the empty answer resets the
  // report.
  rep.failed = 7;
  // An empty range: nothing to do, an empty report.
  EXPECT_EQ(engine_query_emit_backfill(e, to, to, bits.data(), 0, 0, &rep), 0);
  EXPECT_EQ(rep.failed, 0);
  EXPECT_EQ(rep.start_seq, 0u);
  // A range whose end lies below its start counts as empty too, and is not an error.
  EXPECT_EQ(engine_query_emit_backfill(e, to, 3, bits.data(), 0, 0, &rep), 0);
  // Without a bitmap: refused, failed, the start named.
  EXPECT_EQ(engine_query_emit_backfill(e, 4, to, nullptr, 0, 0, &rep), -1);
  EXPECT_EQ(rep.failed, 1);
  EXPECT_EQ(rep.start_seq, 5u);
  EXPECT_EQ(engine_query_emit_backfill(nullptr, 0, to, bits.data(), 0, 0, &rep), -1);
  // Nothing lost: start 0, nothing written.
  EXPECT_EQ(engine_query_emit_backfill(e, 0, to, bits.data(), 0, 0, &rep), 0);
  EXPECT_EQ(rep.failed, 0);
  EXPECT_EQ(rep.start_seq, 0u);
  EXPECT_EQ(rep.records_written, 0u);
}

// The log ends before to_seq: the frames it lacks cannot be rewound across, so the lost records before them cannot
// be written with their balances: reported missing and failed, nothing written.
TEST(EmitBackfill, FramesMissingFromTheLogFailRatherThanSkip) {
  EmittedLeader leader;
  LedgerEngine* e = leader.e();
  std::vector<TxnSegmentRecord> full = all_records(e);
  engine_query_emit_shutdown(e);
  uint64_t last = e->published_batch_seq.load();
  // Two seqs beyond the log's end, so exactly last + 1 and last + 2 are missing.
  uint64_t to = last + 2;
  // Takes away the single transfer's record and the batch's last two, so that there is something
  // to repair below the missing frames.
  cut_history(e, uint32_t(full.size() - 3));
  Bytes bits = seq_bits(e, 0, to);
  EmitReport rep{};
  // The call itself returns 0; that the repair failed is told only by the report, so a caller must
  // look at rep.failed as well.
  ASSERT_EQ(engine_query_emit_backfill(e, 0, to, bits.data(), 0, 0, &rep), 0);
  EXPECT_EQ(rep.failed, 1);
  EXPECT_EQ(rep.lowest_missing_seq, last + 1);
  EXPECT_EQ(rep.highest_missing_seq, to);
  EXPECT_EQ(rep.records_written, 0u);
  EXPECT_EQ(all_records(e).size(), full.size() - 3);
}

// ---------------------------------------------------------------------------------------------------------------
// Walk modes over hand-made frames of every kind.

void fill_id(uint8_t out[32], const std::string& txn) {
  // Zero-padded text with a fixed last byte, so an id is never all zero. Only the first 31
  // characters count. The same name gives the same id, which is how the duplicates in the
  // hand-made frames are made.
  memset(out, 0, 32);
  memcpy(out, txn.data(), std::min<size_t>(txn.size(), 32));
  out[31] = 0x5A;
}

// One packed record; tail_cut bytes are taken off its end (25: no tail, 16: the older flags+timestamp tail).
Bytes record(const std::string& txn, uint64_t debit, uint64_t credit, uint64_t amount, uint8_t phase,
             uint32_t status = 0, uint64_t hlc = 1000, size_t tail_cut = 0) {
  // Packs a complete record first and then shortens it, so the fixed part is the same for each
  // tail form. The id is handed in explicitly, which lets tests look the record up again with
  // fill_id.
  TransferRequest r = req(txn, debit, credit, amount);
  uint8_t id[32];
  fill_id(id, txn);
  Bytes out(LedgerWalRecord::FIXED_BYTES + 36);
  size_t len = 0;
  EXPECT_EQ(ledger_wal_record_pack(&r, phase, status, hlc, out.data(), out.size(), id, &len), 0);
  out.resize(len - tail_cut);
  return out;
}

Bytes oldest_record(const std::string& txn) {
  // Built by hand from the OLDEST_ offsets, since the packer used in record() is not given a
  // layout to choose. Fields not set here stay zero.
  Bytes out(LedgerWalRecord::MIN_BYTES, 0);
  fill_id(out.data(), txn);
  put_u32le(out.data() + LedgerWalRecord::LEDGER_ID, LEDGER);
  put_account_id(out.data() + LedgerWalRecord::OLDEST_DEBIT_ACCOUNT_ID, 1);
  put_account_id(out.data() + LedgerWalRecord::OLDEST_CREDIT_ACCOUNT_ID, 2);
  put_u64le(out.data() + LedgerWalRecord::OLDEST_AMOUNT, 4);
  out[LedgerWalRecord::OLDEST_PHASE] = PHASE_POSTED;
  return out;
}

// Puts a two-byte little-endian length before each element: 300 bytes gives 0x2C, 0x01. An element
// must therefore stay below 65,536 bytes. Groups are made by nesting, a list whose elements are
// lists.
Bytes list(const std::vector<Bytes>& elements) {
  Bytes out;
  for (const Bytes& b : elements) {
    out.push_back(uint8_t(b.size()));
    out.push_back(uint8_t(b.size() >> 8));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Leg 0 moves 6 from account 1 to 3 and leg 1 moves 7 from account 2 to 4. At most two legs fit
// the buffer; zero legs gives an item that yields no record. The encoder returns the length used,
// with 0 meaning that it failed.
Bytes expiry(const std::string& txn, uint32_t legs, uint64_t reserve_seq) {
  ReserveExpiryItem item{};
  fill_id(item.transfer_id, txn);
  item.reserve_seq = reserve_seq;
  item.deadline = 500;
  item.expiry_time = 900;
  item.leg_count = uint8_t(legs);
  item.ledger_id = LEDGER;
  item.currency_id = CURRENCY;
  for (uint32_t i = 0; i < legs; i++) {
    put_account_id(item.legs[i].debit_account, 1 + i);
    put_account_id(item.legs[i].credit_account, 3 + i);
    item.legs[i].amount = 6 + i;
  }
  Bytes out(ReserveExpireRecord::TWO_LEGS_BYTES);
  size_t n = reserve_expire_record_encode(&item, out.data(), out.size());
  EXPECT_NE(n, 0u);
  out.resize(n);
  return out;
}

// The kind goes into ledger_id: a plain record carries its ledger there, while the frames holding
// several records carry one of the TRANSFER_FRAME_KIND_ values.
WalFrameHeader data_header(int32_t kind, uint64_t seq, size_t len) {
  WalFrameHeader h{};
  h.frame_type = WAL_FRAME_TYPE_DATA;
  h.ledger_id = kind;
  h.batch_seq = seq;
  h.payload_len = uint32_t(len);
  return h;
}

// The two counts differ on purpose: a record in a phase that writes nothing still takes a
// position, so positions can exceed writes.
struct KindCase {
  const char* name;
  int32_t kind;
  Bytes payload;
  uint64_t writes;     // records the frame writes
  int32_t positions;   // records it yields
};

// The groups frame holds five records, but its second group repeats the first and is dropped: 2 +
// 1 = 3. In the expiry frame the repeated k-x counts once, k-y gives one record per leg and k-gone
// has no legs: 1 + 2 + 0 = 3. The batch's six elements give five positions and three records.
std::vector<KindCase> kind_cases() {
  return {
      {"single", int32_t(LEDGER), record("k-single", 1, 2, 5, PHASE_POSTED), 1, 1},
      {"single in a phase that writes nothing", int32_t(LEDGER), record("k-committing", 1, 2, 5, PHASE_COMMITTING), 0,
       1},
      {"-1 pair", TRANSFER_FRAME_KIND_TIERED_PAIR,
       list({record("k-pair", 1, 2, 5, PHASE_PENDING), record("k-pair", 3, 4, 5, PHASE_PENDING)}), 2, 2},
      {"-2 batch with an in-frame duplicate", TRANSFER_FRAME_KIND_BATCH,
       list({record("k-a", 1, 2, 5, PHASE_POSTED), record("k-b", 2, 3, 6, PHASE_POSTED),
             record("k-a", 1, 2, 5, PHASE_POSTED), record("k-rolling", 1, 2, 5, PHASE_ROLLING_BACK),
             record("k-bare", 1, 2, 5, PHASE_POSTED, 0, 1000, 25), record("k-refused", 9, 1, 5, PHASE_POSTED, 7)}),
       3, 5},
      {"-3 groups, one a duplicate", TRANSFER_FRAME_KIND_GROUPS,
       list({list({record("k-g", 1, 2, 5, PHASE_POSTED), record("k-g", 3, 4, 5, PHASE_POSTED)}),
             list({record("k-g", 1, 2, 5, PHASE_POSTED), record("k-g", 3, 4, 5, PHASE_POSTED)}),
             list({record("k-h", 2, 1, 8, PHASE_POSTED)})}),
       3, 3},
      {"-5 expiry holding a hold twice", TRANSFER_FRAME_KIND_RESERVE_EXPIRE,
       list({expiry("k-x", 1, 40), expiry("k-x", 1, 40), expiry("k-y", 2, 41), expiry("k-gone", 0, 42)}), 3, 3},
  };
}

// Looks at the four balances and nothing else in a slot, so it does not matter whether the slot
// still belongs to an account after the walks.
bool shadow_balances_zero(const EmitShadow& s) {
  for (uint32_t i = 0; i < s.slot_count; i++) {
    const EmitShadowSlot& slot = s.slots[i];
    if (slot.credits_posted != 0 || slot.debits_posted != 0 || slot.credits_pending != 0 || slot.debits_pending != 0)
      return false;
  }
  return true;
}

TEST(EmitWalkModes, CountProbeReemitAndRewindOverEveryFrameKind) {
  TransferEngine f;
  std::vector<KindCase> cases = kind_cases();
  std::vector<uint8_t> probe(EMIT_PROBE_POSITIONS);
  // The shadow only points at the slots, so the vector has to outlive it. Both are shared by all
  // cases, so each case must leave the balances at zero for the next.
  EmitShadow shadow{};
  shadow.slot_count = 1024;
  std::vector<EmitShadowSlot> slots(shadow.slot_count);
  shadow.slots = slots.data();
  for (size_t i = 0; i < cases.size(); i++) {
    const KindCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // A seq per case keeps the probes apart: records written for an earlier case must not be found
    // for a later one.
    uint64_t seq = 100 + i;
    WalFrameHeader h = data_header(c.kind, seq, c.payload.size());
    // Starts each walk with a fresh context, so the counters returned belong to that walk alone.
    // The position is checked in every mode, because all modes must number a frame's records
    // alike.
    auto walk = [&](int32_t mode) {
      EmitWalkContext ctx{};
      ctx.mode = mode;
      ctx.probe = probe.data();
      EXPECT_EQ(emit_walk_frame(f.e(), &shadow, &ctx, seq, &h, c.payload.data(), uint32_t(c.payload.size())), 0);
      EXPECT_EQ(ctx.error, 0);
      EXPECT_EQ(ctx.position, c.positions);
      return ctx;
    };
    // Reads only the positions of this case; the probe buffer is shared, and entries past them may
    // be left from an earlier, longer frame.
    auto absent = [&] {
      uint64_t n = 0;
      for (int32_t p = 0; p < c.positions; p++)
        n += probe[p] == EMIT_PROBE_ABSENT ? 1 : 0;
      return n;
    };
    // Count and probe come before the first re-emit because both must leave history untouched;
    // otherwise the probe would not find every record absent.
    EXPECT_EQ(walk(EMIT_WALK_COUNT).count, c.writes);
    walk(EMIT_WALK_PROBE);
    EXPECT_EQ(absent(), c.writes) << "an empty history lacks every record the frame writes";
    size_t before = all_records(f.e()).size();
    EmitWalkContext first = walk(EMIT_WALK_REEMIT);
    EXPECT_EQ(first.emitted, c.writes);
    EXPECT_EQ(first.skipped, 0u);
    EXPECT_EQ(all_records(f.e()).size(), before + c.writes);
    walk(EMIT_WALK_PROBE);
    EXPECT_EQ(absent(), 0u);
    // Writes nothing, yet it moves the balances a second time, since a skipped record still has to
    // count towards the balances of those after it. That is why two rewinds follow: account 1 in
    // the single case goes 5, 10, 5, 0.
    EmitWalkContext second = walk(EMIT_WALK_REEMIT);
    EXPECT_EQ(second.emitted, 0u);
    EXPECT_EQ(second.skipped, c.writes);
    EXPECT_EQ(all_records(f.e()).size(), before + c.writes);
    // Two forward walks, two rewinds: the shadow is back where it started.
    walk(EMIT_WALK_REWIND);
    walk(EMIT_WALK_REWIND);
    EXPECT_TRUE(shadow_balances_zero(shadow));
  }
  // The drain's own mode is refused here.
  WalFrameHeader h = data_header(int32_t(LEDGER), 1, cases[0].payload.size());
  // A zeroed context carries the drain's mode, so a caller that forgets to set a mode gets -1 and
  // the error flag instead of a walk.
  EmitWalkContext emit{};
  EXPECT_EQ(emit_walk_frame(f.e(), &shadow, &emit, 1, &h, cases[0].payload.data(), uint32_t(cases[0].payload.size())),
            -1);
  EXPECT_EQ(emit.error, 1);
}

TEST(EmitWalkModes, ProbeFindsRecordsByIndexInsideAPresenceScope) {
  TransferEngine f;
  Bytes payload = list({record("p-a", 1, 2, 5, PHASE_POSTED), record("p-b", 2, 3, 6, PHASE_POSTED)});
  WalFrameHeader h = data_header(TRANSFER_FRAME_KIND_BATCH, 7, payload.size());
  EmitShadow shadow{};
  shadow.slot_count = 1024;
  std::vector<EmitShadowSlot> slots(shadow.slot_count);
  shadow.slots = slots.data();
  // Writes the two records through the walk, so that they have a real seq and item index: p-a is
  // item 0 and p-b item 1 of seq 7.
  EmitWalkContext reemit{};
  reemit.mode = EMIT_WALK_REEMIT;
  ASSERT_EQ(emit_walk_frame(f.e(), &shadow, &reemit, 7, &h, payload.data(), uint32_t(payload.size())), 0);
  ASSERT_EQ(reemit.emitted, 2u);
  uint8_t a[32], b[32];
  fill_id(a, "p-a");
  fill_id(b, "p-b");
  engine_presence_frame_begin(f.e());
  // Taken before the first lookup, so that the check further down counts only what this scope
  // gathers.
  uint64_t gathers = presence_test_gathers();
  EXPECT_EQ(engine_has_txn_record_at_seq_index(f.e(), 7, 0, PHASE_POSTED, a), 1);
  EXPECT_EQ(engine_has_txn_record_at_seq_index(f.e(), 7, 1, PHASE_POSTED, b), 1);
  // Seq, item index, phase and id must all match. Each of the two misses changes one of them while
  // the others still fit an existing record.
  EXPECT_EQ(engine_has_txn_record_at_seq_index(f.e(), 7, 1, PHASE_POSTED, a), 0) << "another item index";
  EXPECT_EQ(engine_has_txn_record_at_seq_index(f.e(), 7, 0, PHASE_PENDING, a), 0) << "another phase";
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(f.e(), 7, PHASE_POSTED, b), 1);
  EXPECT_EQ(presence_test_gathers(), gathers + 1) << "one seq's rows are gathered once per scope";
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(f.e(), 8, PHASE_POSTED, b), 0) << "another seq";
  // Seq 0 is answered as not present.
  EXPECT_EQ(engine_has_txn_record_phase_at_seq(f.e(), 0, PHASE_POSTED, b), 0);
  // A record appended inside the scope is seen: the segment changed, the rows are gathered again.
  Bytes more = record("p-c", 1, 3, 2, PHASE_POSTED);
  WalFrameHeader hm = data_header(int32_t(LEDGER), 8, more.size());
  EmitWalkContext again{};
  again.mode = EMIT_WALK_REEMIT;
  ASSERT_EQ(emit_walk_frame(f.e(), &shadow, &again, 8, &hm, more.data(), uint32_t(more.size())), 0);
  uint8_t c[32];
  fill_id(c, "p-c");
  EXPECT_EQ(engine_has_txn_record_at_seq_index(f.e(), 8, 0, PHASE_POSTED, c), 1);
  // Closes the scope opened above; begin and end have to stay paired.
  engine_presence_frame_end(f.e());
}

// ---------------------------------------------------------------------------------------------------------------
// Metaless records.

TEST(EmitMetaless, FindsRecordsWithoutTrailingMetadata) {
  // `expect` is 1 when at least one record that writes history lacks usable metadata. A full tail
  // with timestamp 0 counts as lacking it, while a bare record in a phase that writes nothing does
  // not.
  struct Case {
    const char* name;
    uint8_t frame_type;
    int32_t kind;
    Bytes payload;
    int expect;
  };
  const Case cases[] = {
      {"full tail", WAL_FRAME_TYPE_DATA, int32_t(LEDGER), record("m-1", 1, 2, 5, PHASE_POSTED), 0},
      {"older flags+timestamp tail", WAL_FRAME_TYPE_DATA, int32_t(LEDGER),
       record("m-2", 1, 2, 5, PHASE_POSTED, 0, 1000, 16), 1},
      {"no tail", WAL_FRAME_TYPE_DATA, int32_t(LEDGER), record("m-3", 1, 2, 5, PHASE_POSTED, 0, 1000, 25), 1},
      {"oldest layout", WAL_FRAME_TYPE_DATA, int32_t(LEDGER), oldest_record("m-4"), 1},
      {"full tail, zero timestamp", WAL_FRAME_TYPE_DATA, int32_t(LEDGER), record("m-5", 1, 2, 5, PHASE_POSTED, 0, 0),
       1},
      {"batch, all full", WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_BATCH,
       list({record("m-6", 1, 2, 5, PHASE_POSTED), record("m-7", 1, 2, 5, PHASE_PENDING)}), 0},
      {"batch, one bare", WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_BATCH,
       list({record("m-8", 1, 2, 5, PHASE_POSTED), record("m-9", 1, 2, 5, PHASE_POSTED, 0, 1000, 25)}), 1},
      {"batch, bare but writes nothing", WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_BATCH,
       list({record("m-10", 1, 2, 5, PHASE_COMMITTING, 0, 1000, 25)}), 0},
      {"pair kind is not asked", WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_TIERED_PAIR,
       list({record("m-11", 1, 2, 5, PHASE_POSTED, 0, 1000, 25), record("m-11", 3, 4, 5, PHASE_POSTED, 0, 1000, 25)}),
       0},
      {"expiry kind is not asked", WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_RESERVE_EXPIRE,
       list({expiry("m-12", 1, 3)}), 0},
      {"metadata frame", WAL_FRAME_TYPE_METADATA, 0, record("m-13", 1, 2, 5, PHASE_POSTED, 0, 1000, 25), 0},
  };
  for (const Case& c : cases) {
    WalFrameHeader h = data_header(c.kind, 5, c.payload.size());
    // data_header sets the data type, so the case's own type has to be put in afterwards.
    h.frame_type = c.frame_type;
    EXPECT_EQ(engine_frame_has_metaless_records(&h, c.payload.data(), uint32_t(c.payload.size())), c.expect)
        << c.name;
  }
  // A null header is answered with 0, the same as a frame with nothing to report.
  EXPECT_EQ(engine_frame_has_metaless_records(nullptr, nullptr, 0), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Replay hooks.

// Every transfer frame's records are present after the emitter ran: following the log writes nothing.
TEST(EmitReplayHooks, FramesWhoseRecordsArePresentWriteNothing) {
  EmittedLeader leader;
  LedgerEngine* e = leader.e();
  engine_query_emit_shutdown(e);
  // Taken after the shutdown, so that no emitter can add records while the log is followed.
  size_t records = all_records(e).size();
  waltest::LaneRead lane = waltest::read_lane(e->wal, 0, true);
  void* replay = engine_query_emit_replay_begin(e, 1);
  ASSERT_NE(replay, nullptr);
  // Counts the records of the tiered frames, so the test cannot pass on a log without such frames.
  uint64_t tiered_records = 0;
  for (const waltest::Frame& fr : lane.frames) {
    int32_t kind = fr.header.ledger_id;
    if (fr.header.frame_type == WAL_FRAME_TYPE_DATA &&
        (kind == TRANSFER_FRAME_KIND_TIERED_PAIR || kind == TRANSFER_FRAME_KIND_GROUPS)) {
      // Counting touches no balances, so this walk is given no shadow.
      EmitWalkContext count{};
      count.mode = EMIT_WALK_COUNT;
      emit_walk_frame(e, nullptr, &count, fr.header.batch_seq, &fr.header, fr.payload.data(),
                      uint32_t(fr.payload.size()));
      tiered_records += count.count;
    }
    engine_query_emit_replay_frame(e, replay, &fr.header, fr.payload.data(), uint32_t(fr.payload.size()), nullptr);
  }
  EmitReport rep{};
  // Ends the replay and fills the report, so the handle must not be used after this.
  engine_query_emit_replay_end(replay, &rep);
  EXPECT_EQ(rep.failed, 0);
  EXPECT_EQ(rep.start_seq, 1u);
  EXPECT_EQ(rep.records_written, 0u);
  EXPECT_GT(tiered_records, 0u);
  // Probed or taken as present, every record the log yields is counted as already there.
  EXPECT_EQ(rep.records_skipped, records);
  EXPECT_EQ(all_records(e).size(), records);
  // A replay that could not even be followed says so.
  engine_query_emit_replay_end(nullptr, &rep);
  EXPECT_EQ(rep.failed, 1);
}

// A follower replaying the leader's log through the boot callback: the apply writes what it can, the emitter's
// replay writes the tiered records it cannot, and the history equals the leader's.
TEST(EmitReplayHooks, BootReplayGetsTheRecordsTheApplyCannotWrite) {
  EmittedLeader leader;
  // The follower gets no setup of its own: its registry and accounts can come only from the
  // leader's log, so the metadata frames have to be applied as well.
  TransferEngine follower;
  waltest::LaneRead lane = waltest::read_lane(leader.e()->wal, 0, true);
  ApplyHistoryBatch batch{};
  ASSERT_EQ(apply_history_batch_init(&batch), 0);
  RecoveryReplayContext ctx{};
  ctx.engine = follower.e();
  ctx.first_seq = 1;
  ctx.batch = &batch;
  // Zero means none found yet, which works because the log's seqs start at 1.
  uint64_t first_tiered = 0;
  for (const waltest::Frame& fr : lane.frames) {
    int32_t kind = fr.header.ledger_id;
    if (first_tiered == 0 && fr.header.frame_type == WAL_FRAME_TYPE_DATA &&
        (kind == TRANSFER_FRAME_KIND_TIERED_PAIR || kind == TRANSFER_FRAME_KIND_GROUPS)) {
      first_tiered = fr.header.batch_seq;
    }
    recovery_apply_frame(&fr.header, fr.payload.data(), uint32_t(fr.payload.size()), &ctx);
  }
  // The apply collects history in the batch, so the rest must be flushed before the follower's
  // history is compared, and before the batch is freed.
  EXPECT_EQ(apply_history_batch_flush(follower.e(), &batch), 0);
  apply_history_batch_free(&batch);
  EXPECT_EQ(ctx.applied, lane.frames.size());
  ASSERT_NE(first_tiered, 0u);
  // The callback is expected to begin the emitter's replay at the first tiered frame and no
  // earlier, since the apply writes the records of the frames before it.
  EXPECT_EQ(ctx.lowest_metaless_seq, first_tiered);
  EXPECT_EQ(ctx.emit_replay_begun, 1);
  EmitReport rep{};
  // The callback began this replay, but ending it is left to whoever drives the callback; the
  // handle is in the context.
  engine_query_emit_replay_end(ctx.emit_replay, &rep);
  EXPECT_EQ(rep.failed, 0);
  EXPECT_EQ(rep.start_seq, first_tiered);
  EXPECT_EQ(rep.first_written_seq, first_tiered);
  EXPECT_GT(rep.records_written, 0u);
  // Compared as multisets without the CRC: the records come from two nodes and two writers, so
  // their order may differ, but a lost or doubled one still fails.
  EXPECT_EQ(outcomes(follower.e()), outcomes(leader.e()));
}

// ---------------------------------------------------------------------------------------------------------------
// Gap closer.

TEST(EmitGapCloser, FramesAboveTheEmittersCursorAreLeftToTheEmitter) {
  EmittedLeader leader;
  uint64_t cursor = 0;
  // The emitter's cursor is below every frame: the apply writes no history, the emitter writes it all once.
  TransferEngine behind;
  // The number of replicated frames serves as the last seq, which holds because seqs start at 1
  // without holes.
  uint64_t last = replicate(leader.f, behind).size();
  // Started before the gap is closed, while nothing is applied yet, so the cursor lies below every
  // frame. Starting it afterwards would not test who writes the history.
  ASSERT_EQ(engine_query_emit_init(behind.e()), 0);
  ASSERT_EQ(engine_apply_committed_wal_gap(behind.e(), 0, last, &cursor), OK);
  EXPECT_EQ(cursor, last);
  EXPECT_TRUE(all_records(behind.e()).empty()) << "the gap closer left history to the emitter";
  engine_query_emit_drain(behind.e());
  EXPECT_EQ(outcomes(behind.e()), outcomes(leader.e()));
  // The emitter's cursor already passed the frames: the apply writes the records history lacks.
  TransferEngine passed;
  replicate(leader.f, passed);
  ASSERT_EQ(engine_query_emit_init(passed.e()), 0);
  // Moves the cursor straight to the last seq, as if everything up to it were already covered, so
  // the emitter will not visit these frames again.
  engine_query_emit_reseed_at_install(passed.e(), last, nullptr, 0);
  ASSERT_EQ(engine_query_emit_cursor(passed.e()), last);
  ASSERT_EQ(engine_apply_committed_wal_gap(passed.e(), 0, last, &cursor), OK);
  std::vector<TxnSegmentRecord> written = all_records(passed.e());
  EXPECT_FALSE(written.empty());
  for (const TxnSegmentRecord& r : written) {
    // Checks that each written record is one the leader has, not that the histories are equal: the
    // apply alone cannot write the tiered records.
    EXPECT_EQ(outcomes(leader.e()).count(outcome_key(r)), 1u) << "seq " << seq_of(r);
  }
}

}  // namespace
