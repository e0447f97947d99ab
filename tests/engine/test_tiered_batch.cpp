// The single-phase tiered batch: the four accounts after posted, refused, recorded and repeated items; the tiered
// switch; concurrent writers over many slabs; lanes, a WAL failure confined to its lane, one group per frame; the
// history records of both legs; the one-shot recording of a tiered rejection.
#include <array>
#include <map>
#include <thread>

#include "store/ledger_segment.h"
#include "transfer_test_support.h"

using namespace xfertest;

namespace {

constexpr uint16_t POSITION = 1;
constexpr uint16_t SETTLEMENT = 2;

void tier_account(TransferEngine& f, uint64_t id, uint16_t tier, int64_t low = INT64_MIN / 2) {
  AccountCreateRequest r = enginetest::create_req(id, LEDGER, CURRENCY, tier, 0, low, INT64_MAX / 2);
  if (f.real) {
    ASSERT_EQ(engine_create_account(f.e(), &r), OK) << "account " << id;
  } else {
    ASSERT_EQ(enginetest::apply_create(f.e(), r), OK) << "account " << id;
  }
}

struct Outcome {
  LedgerStatus batch;
  std::vector<TieredTransferResult> results;
  std::vector<uint32_t> statuses;
};

Outcome run(TransferEngine& f, const std::vector<TieredTransferRequest>& batch) {
  Outcome o;
  o.results.resize(batch.size());
  o.statuses.assign(batch.size(), 0xFFFFu);
  o.batch =
      engine_tiered_transfer_batch(f.e(), batch.data(), uint32_t(batch.size()), o.results.data(), o.statuses.data());
  return o;
}

// Accounts 1, 2 (position tier) and 3, 4 (settlement tier); a low limit of 0 on the ones named.
void four_accounts(TransferEngine& f, bool floor_pd = false, bool floor_sd = false) {
  tier_account(f, 1, POSITION, floor_pd ? 0 : INT64_MIN / 2);
  tier_account(f, 2, POSITION);
  tier_account(f, 3, SETTLEMENT, floor_sd ? 0 : INT64_MIN / 2);
  tier_account(f, 4, SETTLEMENT);
}

std::array<int64_t, 4> nets(TransferEngine& f) { return {f.net(1), f.net(2), f.net(3), f.net(4)}; }

// Every transfer record of every lane's data frames.
std::vector<WalRecordSeen> all_records(WalState* wal, uint32_t lanes, std::vector<uint32_t>* lane_of = nullptr) {
  std::vector<WalRecordSeen> out;
  for (uint32_t l = 0; l < lanes; l++) {
    waltest::LaneRead lane = waltest::read_lane(wal, l, true);
    for (const waltest::Frame& fr : lane.frames) {
      if (fr.header.frame_type != WAL_FRAME_TYPE_DATA) continue;
      struct Ctx {
        std::vector<WalRecordSeen>* out;
        int32_t kind;
      } ctx{&out, fr.header.ledger_id};
      wal_frame_visit_terminal_identities(
          fr.header.ledger_id, fr.header.batch_seq, fr.payload.data(), fr.payload.size(),
          [](const LedgerWalDecoded* r, uint64_t seq, uint32_t index, void* c) {
            Ctx* x = static_cast<Ctx*>(c);
            x->out->push_back(WalRecordSeen{seq, index, x->kind, *r});
          },
          &ctx);
      if (lane_of != nullptr) lane_of->resize(out.size(), l);
    }
  }
  return out;
}

size_t records_of(const std::vector<WalRecordSeen>& seen, const uint8_t* id) {
  size_t n = 0;
  for (const WalRecordSeen& r : seen)
    n += memcmp(r.record.transfer_id, id, 32) == 0 ? 1 : 0;
  return n;
}

// The history records of an identity, in the order the segments hold them.
std::vector<TxnSegmentRecord> history_of(LedgerEngine* e, const uint8_t* id) {
  std::vector<TxnSegmentRecord> out;
  std::vector<TxnSegmentRecord> page(256);
  uint64_t from_seq = 0;
  uint32_t from_index = 0;
  for (int round = 0; round < 100; round++) {
    uint32_t count = 0;
    if (segment_scan_all(e->segments, from_seq, from_index, UINT64_MAX, uint32_t(page.size()), page.data(), &count) !=
        SEGMENT_READ_OK) {
      break;
    }
    for (uint32_t i = 0; i < count; i++) {
      if (memcmp(page[i].bytes + TxnSegmentRecord::TRANSFER_ID, id, 32) == 0) out.push_back(page[i]);
    }
    if (count < page.size()) break;
    from_seq = get_u64le(page[count - 1].bytes + TxnSegmentRecord::BATCH_SEQ);
    from_index = get_u32le(page[count - 1].bytes + TxnSegmentRecord::ITEM_INDEX);
  }
  return out;
}

}  // namespace

// One item per case on fresh accounts: its status, the four balances, and what a retry answers. A refusal on
// either leg leaves all four accounts untouched; a final refusal is recorded and answered again on retry.
TEST(TieredBatch, OneItemOutcomesOnAllFourAccounts) {
  struct Case {
    const char* name;
    bool floor_pd, floor_sd;
    uint64_t pd, pc, sd, sc;
    uint32_t status;
    uint32_t retry;  // the status a retry with the same id answers
    std::array<int64_t, 4> after;
  };
  const Case cases[] = {
      {"posted", false, false, 1, 2, 3, 4, OK, OK_DUPLICATE, {-10, 10, -10, 10}},
      {"position leg short", true, false, 1, 2, 3, 4, ERR_LIMIT, ERR_LIMIT, {0, 0, 0, 0}},
      {"settlement leg short", false, true, 1, 2, 3, 4, ERR_LIMIT, ERR_LIMIT, {0, 0, 0, 0}},
      {"position debit is settlement credit", false, false, 1, 2, 3, 1, ERR_CONFIG, ERR_CONFIG, {0, 0, 0, 0}},
      {"position credit is settlement debit", false, false, 1, 2, 2, 4, ERR_CONFIG, ERR_CONFIG, {0, 0, 0, 0}},
      {"missing account", false, false, 1, 2, 3, 99, ERR_NOT_FOUND, ERR_NOT_FOUND, {0, 0, 0, 0}},
      {"position leg on a settlement account", false, false, 3, 2, 1, 4, ERR_TIER, ERR_TIER, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine f;
    four_accounts(f, c.floor_pd, c.floor_sd);
    uint64_t frames = f.frames();
    TieredTransferRequest r = tiered_request("t1", c.pd, c.pc, c.sd, c.sc, 10);
    Outcome o = run(f, {r});
    ASSERT_EQ(o.statuses[0], c.status);
    EXPECT_EQ(o.results[0].status, c.status);
    EXPECT_EQ(o.batch, c.status > OK_DUPLICATE ? LedgerStatus(c.status) : OK);
    EXPECT_EQ(nets(f), c.after);
    EXPECT_EQ(f.frames(), frames + 1) << "posted or recorded: one frame";
    EXPECT_EQ(o.results[0].seq, int64_t(f.frames()));
    EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
    std::vector<WalRecordSeen> seen = all_records(f.w(), 1);
    ASSERT_EQ(records_of(seen, o.results[0].identity), 2u) << "both legs in the log";
    const WalRecordSeen& pos = seen[seen.size() - 2];
    const WalRecordSeen& set = seen[seen.size() - 1];
    EXPECT_EQ(pos.kind, TRANSFER_FRAME_KIND_GROUPS);
    EXPECT_EQ(pos.record.phase, c.status == OK ? PHASE_POSTED : PHASE_VOIDED);
    EXPECT_EQ(set.record.status, c.status);
    EXPECT_EQ(pos.record.flags & (TRANSFER_FLAG_TIERED | TRANSFER_FLAG_SINGLE_PHASE),
              TRANSFER_FLAG_TIERED | TRANSFER_FLAG_SINGLE_PHASE);
    uint8_t id[16];
    put_account_id(id, c.pd);
    EXPECT_EQ(memcmp(pos.record.debit_account_id, id, 16), 0);
    put_account_id(id, c.sc);
    EXPECT_EQ(memcmp(set.record.credit_account_id, id, 16), 0);
    if (c.status == OK) {
      EXPECT_EQ(o.results[0].phase, PHASE_POSTED);
      EXPECT_EQ(o.results[0].debit_position.posted, -10);
      EXPECT_EQ(o.results[0].credit_position.posted, 10);
      EXPECT_EQ(o.results[0].debit_settlement.posted, -10);
      EXPECT_EQ(o.results[0].credit_settlement.posted, 10);
      AccountRecord sc = f.record(4);
      EXPECT_EQ(o.results[0].credit_settlement.account_word, acct_get_u64(&sc, AccountRecord::RECORD_SEQ));
      EXPECT_EQ(f.e()->write.counters.tiered_transfers_total.load(), 1u);
      EXPECT_EQ(f.e()->write.counters.transfers_total.load(), 2u) << "one per leg";
    } else {
      EXPECT_EQ(o.results[0].phase, PHASE_VOIDED);
      EXPECT_EQ(f.e()->write.counters.tiered_rejected_total.load(), 1u);
    }
    // The retry, in a batch of its own and after the hot ring forgot it, is answered from the index.
    for (int forget = 0; forget < 2; forget++) {
      if (forget != 0) ExpireHotRing(f.e());
      uint64_t before = f.frames();
      Outcome again = run(f, {r});
      EXPECT_EQ(again.statuses[0], c.retry) << "forget=" << forget;
      EXPECT_EQ(memcmp(again.results[0].identity, o.results[0].identity, 32), 0);
      EXPECT_EQ(f.frames(), before) << "an answered batch writes nothing";
      EXPECT_EQ(nets(f), c.after);
    }
    if (c.status == OK) {
      EXPECT_EQ(f.e()->write.counters.tiered_duplicates_total.load(), 2u);
    }
  }
}

// Items of one batch: posted ones build on each other, a repeated id waits for the first (10), refusals that
// record nothing (a rejection marker, a bad id, an amount of 0 which the leg checks refuse) and a retryable
// capacity refusal are answered without a record.
TEST(TieredBatch, MixedBatchAnswersEachItem) {
  TransferEngine f;
  four_accounts(f, true, false);
  std::vector<TieredTransferRequest> batch = {tiered_request("m0", 2, 1, 3, 4, 7),  // funds account 1
                                              tiered_request("m1", 1, 2, 3, 4, 5),  // spends them
                                              tiered_request("m0", 2, 1, 3, 4, 7), tiered_request("m3", 2, 1, 3, 4, 1),
                                              tiered_request(std::string(37, 'x'), 2, 1, 3, 4, 1)};
  batch[3].flags = TRANSFER_FLAG_REJECTION_REASON;
  batch[4].txn_id_len = 37;
  Outcome o = run(f, batch);
  EXPECT_EQ(o.statuses[0], OK);
  EXPECT_EQ(o.statuses[1], uint32_t(ERR_LIMIT)) << "a leg checks committed funds: the batch's own credit waits";
  EXPECT_EQ(o.statuses[2], uint32_t(ERR_WRONG_PHASE));
  EXPECT_EQ(o.statuses[3], uint32_t(ERR_WIRE_PARSE));
  EXPECT_EQ(o.statuses[4], uint32_t(ERR_INVALID_TXN_ID));
  EXPECT_EQ(o.batch, ERR_LIMIT) << "the first status above 1 in item order";
  EXPECT_EQ(nets(f), (std::array<int64_t, 4>{7, -7, -7, 7}));
  EXPECT_EQ(o.results[0].frame_index, 0u);
  EXPECT_EQ(o.results[1].frame_index, 1u);
  EXPECT_EQ(o.results[0].seq, o.results[1].seq) << "one frame";
  // Now funded: a new id posts.
  EXPECT_EQ(run(f, {tiered_request("m5", 1, 2, 3, 4, 5)}).statuses[0], OK);
  EXPECT_EQ(nets(f), (std::array<int64_t, 4>{2, -2, -12, 12}));
}

// With tiered transfers switched off every item is refused with 19 and nothing is staged or admitted.
TEST(TieredBatch, SwitchedOffRefusesEveryItem) {
  TransferEngine f;
  four_accounts(f);
  f.e()->config.tiered_transfers = 0;
  uint64_t frames = f.frames();
  Outcome o = run(f, {tiered_request("o1", 1, 2, 3, 4, 1), tiered_request("o2", 1, 2, 3, 4, 2),
                      tiered_request("o3", 1, 2, 3, 1, 3)});
  EXPECT_EQ(o.batch, ERR_CONFIG);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(o.statuses[i], uint32_t(ERR_CONFIG)) << i;
    EXPECT_EQ(o.results[i].status, uint32_t(ERR_CONFIG)) << i;
  }
  EXPECT_EQ(f.frames(), frames);
  EXPECT_EQ(nets(f), (std::array<int64_t, 4>{0, 0, 0, 0}));
  f.e()->config.tiered_transfers = 1;
  Outcome on = run(f, {tiered_request("o1", 1, 2, 3, 4, 1)});
  EXPECT_EQ(on.statuses[0], OK) << "nothing was admitted while off";
}

// Writers on several threads move amounts over position and settlement accounts spread across more than four
// slabs, each transfer locking its four slabs: no deadlock, every transfer posted, totals conserved and each
// account's balance the sum of its legs.
TEST(TieredBatch, ConcurrentWritersOverManySlabsConserveTotals) {
  EngineOptions o;
  o.partitions = 16;
  TransferEngine f(o);
  AccountDirectory* dir = &f.e()->accounts;
  // Four position and four settlement accounts, each tier's in four different slabs.
  std::vector<uint64_t> pos, set;
  std::vector<uint32_t> slabs_seen;
  for (uint64_t id = 10; id < 2000 && (pos.size() < 4 || set.size() < 4); id++) {
    AccountKey key = enginetest::key_of(id, LEDGER, CURRENCY);
    uint32_t slab = ledger_account_slab_id(dir, &key);
    std::vector<uint64_t>& into = pos.size() < 4 ? pos : set;
    bool clash = false;
    for (uint64_t other : into) {
      AccountKey k2 = enginetest::key_of(other, LEDGER, CURRENCY);
      clash |= ledger_account_slab_id(dir, &k2) == slab;
    }
    if (clash) continue;
    into.push_back(id);
    if (std::find(slabs_seen.begin(), slabs_seen.end(), slab) == slabs_seen.end()) slabs_seen.push_back(slab);
  }
  ASSERT_EQ(pos.size(), 4u);
  ASSERT_EQ(set.size(), 4u);
  ASSERT_GT(slabs_seen.size(), 4u) << "the accounts span more than four slabs";
  for (uint64_t id : pos)
    tier_account(f, id, POSITION);
  for (uint64_t id : set)
    tier_account(f, id, SETTLEMENT);
  constexpr int THREADS = 4, BATCHES = 25, ITEMS = 8;
  std::vector<std::map<uint64_t, int64_t>> expected(THREADS);
  std::vector<uint32_t> failures(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < BATCHES; b++) {
        std::vector<TieredTransferRequest> batch;
        for (int i = 0; i < ITEMS; i++) {
          // Each thread walks the accounts in its own order, so the slab sets overlap in every arrangement.
          int k = t + b + i;
          uint64_t pd = pos[k % 4], pc = pos[(k + 1 + t % 3) % 4];
          uint64_t sd = set[(k + t) % 4], sc = set[(k + t + 1 + b % 3) % 4];
          int64_t amount = 1 + (t * 7 + b * 3 + i) % 11;
          batch.push_back(tiered_request("c" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i),
                                         pd, pc, sd, sc, amount));
          expected[t][pd] -= amount;
          expected[t][pc] += amount;
          expected[t][sd] -= amount;
          expected[t][sc] += amount;
        }
        std::vector<TieredTransferResult> res(ITEMS);
        std::vector<uint32_t> st(ITEMS);
        engine_tiered_transfer_batch(f.e(), batch.data(), ITEMS, res.data(), st.data());
        for (uint32_t s : st)
          failures[t] += s != OK ? 1 : 0;
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  for (int t = 0; t < THREADS; t++)
    EXPECT_EQ(failures[t], 0u) << "thread " << t;
  std::map<uint64_t, int64_t> want;
  for (const auto& m : expected) {
    for (const auto& [id, v] : m)
      want[id] += v;
  }
  int64_t position_total = 0, settlement_total = 0;
  for (uint64_t id : pos) {
    EXPECT_EQ(f.net(id), want[id]) << "account " << id;
    position_total += f.net(id);
  }
  for (uint64_t id : set) {
    EXPECT_EQ(f.net(id), want[id]) << "account " << id;
    settlement_total += f.net(id);
  }
  EXPECT_EQ(position_total, 0);
  EXPECT_EQ(settlement_total, 0);
  EXPECT_EQ(ledger_account_dir_unc_count(dir), 0u);
  EXPECT_EQ(f.e()->write.counters.tiered_transfers_total.load(), uint64_t(THREADS * BATCHES * ITEMS));
  EXPECT_EQ(f.e()->write.counters.unc_settle_order_timeouts.load(), 0u);
}

namespace {

// Vetoes the syncs of one lane's WAL files.
std::string g_lane_dir;
std::atomic<int> g_lane_vetoes{0};
int veto_lane(int fd, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  if (strstr(target, g_lane_dir.c_str()) == nullptr) return 0;
  g_lane_vetoes.fetch_add(1);
  return 1;
}

struct TwoLanes {
  std::unique_ptr<TransferEngine> f;
  explicit TwoLanes(uint32_t max_payload = 256 * 1024) {
    EngineOptions o;
    o.lanes = 2;
    o.real_open = false;  // the open refuses several lanes without the experimental switch
    o.wal_max_payload = max_payload;
    f = std::make_unique<TransferEngine>(o);
    f->e()->next_global_batch_seq.store(1);
    four_accounts(*f);
  }
};

// Requests whose identities fall per_lane into each of the two lanes, alternating from lane 0, with amounts 1, 2,
// 3, ...; lane l's transaction ids are padded to id_len[l] bytes.
std::vector<TieredTransferRequest> lane_batch(LedgerEngine* e, uint32_t per_lane, std::vector<uint32_t>* lanes,
                                              const char* prefix = "l", std::array<size_t, 2> id_len = {0, 0}) {
  std::vector<TieredTransferRequest> out;
  uint32_t have[2] = {0, 0};
  for (uint32_t k = 0; k < 10000 && (have[0] < per_lane || have[1] < per_lane); k++) {
    uint32_t want = have[0] <= have[1] ? 0 : 1;
    if (have[want] >= per_lane) want = 1 - want;
    std::string txn = std::string(prefix) + std::to_string(k);
    if (txn.size() < id_len[want]) txn += std::string(id_len[want] - txn.size(), 'p');
    TieredTransferRequest r = tiered_request(txn, 1, 2, 3, 4, int64_t(out.size() + 1));
    uint8_t id[32];
    derive_key(id, e, r.source_id, r.ledger_id, r.currency_id, r.txn_id, r.txn_id_len);
    if (get_u32le(id) % 2 != want) continue;
    have[want]++;
    out.push_back(r);
    lanes->push_back(want);
  }
  return out;
}

}  // namespace

// Items fall into two lanes: each lane's items travel in that lane's frames, in item order, two records each.
TEST(TieredBatch, ItemsTravelInTheirIdentitysLane) {
  TwoLanes two;
  TransferEngine& f = *two.f;
  std::vector<uint32_t> lane;
  std::vector<TieredTransferRequest> batch = lane_batch(f.e(), 3, &lane);
  ASSERT_EQ(batch.size(), 6u);
  Outcome o = run(f, batch);
  ASSERT_EQ(o.batch, OK);
  std::vector<uint32_t> lane_of;
  std::vector<WalRecordSeen> seen = all_records(f.w(), 2, &lane_of);
  ASSERT_EQ(seen.size(), 12u);
  for (size_t i = 0; i < batch.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(o.statuses[i], OK);
    size_t found = 0;
    for (size_t k = 0; k < seen.size(); k++) {
      if (memcmp(seen[k].record.transfer_id, o.results[i].identity, 32) != 0) continue;
      EXPECT_EQ(lane_of[k], lane[i]);
      EXPECT_EQ(seen[k].kind, TRANSFER_FRAME_KIND_GROUPS);
      found++;
    }
    EXPECT_EQ(found, 2u);
  }
  // Within a lane, positions follow item order.
  for (uint32_t l = 0; l < 2; l++) {
    uint32_t expect = 0;
    for (size_t i = 0; i < batch.size(); i++) {
      if (lane[i] != l) continue;
      EXPECT_EQ(o.results[i].frame_index, expect++) << "item " << i;
    }
  }
  // One frame per lane.
  for (size_t i = 1; i < batch.size(); i++) {
    if (lane[i] == lane[0]) {
      EXPECT_EQ(o.results[i].seq, o.results[0].seq) << i;
    } else {
      EXPECT_NE(o.results[i].seq, o.results[0].seq) << i;
    }
  }
  EXPECT_EQ(f.net(2), 21);
  EXPECT_EQ(f.net(3), -21);
}

// A failed frame undoes its lane's items only: lane 0's frame cannot be built (its groups exceed the WAL's largest
// payload) while lane 1's is written; or lane 1's sync fails after lane 0's frame is durable. (A failed sync makes
// the whole WAL refuse later writes, so that failure is shown in the lane written last.)
TEST(TieredBatch, WalFailureUndoesOnlyItsLane) {
  for (uint32_t failing = 0; failing < 2; failing++) {
    SCOPED_TRACE(failing);
    TwoLanes two(failing == 0 ? 290 : 256 * 1024);
    TransferEngine& f = *two.f;
    ASSERT_EQ(run(f, {tiered_request("warm", 1, 2, 3, 4, 100)}).statuses[0], OK);
    std::vector<uint32_t> lane;
    std::vector<TieredTransferRequest> batch =
        lane_batch(f.e(), 3, &lane, "w", failing == 0 ? std::array<size_t, 2>{36, 0} : std::array<size_t, 2>{0, 0});
    ASSERT_EQ(batch.size(), 6u);
    if (failing == 1) {
      g_lane_dir = "/lane_01/";
      g_lane_vetoes = 0;
      g_ledger_sync_observer = veto_lane;
    }
    Outcome o = run(f, batch);
    g_ledger_sync_observer = nullptr;
    if (failing == 1) {
      EXPECT_GT(g_lane_vetoes.load(), 0);
    }
    EXPECT_EQ(o.batch, failing == 0 ? ERR_CAPACITY : ERR_DISK_WRITE);
    int64_t posted = 100;
    for (size_t i = 0; i < batch.size(); i++) {
      SCOPED_TRACE(i);
      if (lane[i] == failing) {
        EXPECT_EQ(o.statuses[i], uint32_t(o.batch));
        EXPECT_EQ(o.results[i].phase, PHASE_VOIDED);
        uint64_t seq = 1;
        EXPECT_EQ(engine_idem_key_retained(f.e(), &seq, o.results[i].identity), 0) << "identity released";
      } else {
        EXPECT_EQ(o.statuses[i], OK);
        posted += batch[i].amount;
      }
    }
    EXPECT_EQ(nets(f), (std::array<int64_t, 4>{-posted, posted, -posted, posted}));
    EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u) << "no uncommitted effect left behind";
    if (failing == 0) {
      // The undone items can be posted again once they fit.
      TieredTransferRequest again = batch[0];
      memset(again.txn_id, 0, sizeof(again.txn_id));
      memcpy(again.txn_id, "w-again", 7);
      again.txn_id_len = 7;
      EXPECT_EQ(run(f, {again}).statuses[0], OK);
    }
  }
}

// With frames that fit one group each, every item gets its own frame, in its lane's order.
TEST(TieredBatch, SmallFramesHoldOneGroupEach) {
  TwoLanes two(400);  // a group of two 36-byte ids is 298 bytes: two do not fit
  TransferEngine& f = *two.f;
  std::vector<uint32_t> lane;
  std::vector<TieredTransferRequest> batch = lane_batch(f.e(), 3, &lane, "s", {36, 36});
  uint64_t frames = f.frames();
  Outcome o = run(f, batch);
  ASSERT_EQ(o.batch, OK);
  std::vector<uint64_t> seqs;
  for (size_t i = 0; i < batch.size(); i++) {
    EXPECT_EQ(o.results[i].frame_index, 0u) << i;
    seqs.push_back(uint64_t(o.results[i].seq));
  }
  std::vector<uint64_t> sorted = seqs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "one frame per item";
  EXPECT_EQ(f.frames(), frames + batch.size());
  // Lane 0's frames first, each lane's in item order.
  uint64_t last = 0;
  for (uint32_t l = 0; l < 2; l++) {
    for (size_t i = 0; i < batch.size(); i++) {
      if (lane[i] != l) continue;
      EXPECT_GT(seqs[i], last) << "item " << i;
      last = seqs[i];
    }
  }
  std::vector<WalRecordSeen> seen = all_records(f.w(), 2);
  EXPECT_EQ(seen.size(), 2 * batch.size());
}

// Both legs of a posted tiered transfer, and of a recorded refusal, read back from the history at 2p and 2p + 1.
TEST(TieredBatch, HistoryRecordsOfBothLegs) {
  TransferEngine f;
  four_accounts(f);
  Outcome o = run(f, {tiered_request("h0", 1, 2, 3, 4, 5), tiered_request("h1", 1, 2, 3, 4, 6),
                      tiered_request("h2", 1, 2, 3, 1, 7)});
  ASSERT_EQ(o.statuses[1], OK);
  ASSERT_EQ(o.statuses[2], uint32_t(ERR_CONFIG));
  for (uint32_t i = 1; i < 3; i++) {
    SCOPED_TRACE(i);
    std::vector<TxnSegmentRecord> recs = history_of(f.e(), o.results[i].identity);
    ASSERT_EQ(recs.size(), 2u);
    uint32_t p = o.results[i].frame_index;
    EXPECT_EQ(p, i);
    for (uint32_t leg = 0; leg < 2; leg++) {
      const uint8_t* b = recs[leg].bytes;
      EXPECT_EQ(get_u32le(b + TxnSegmentRecord::ITEM_INDEX), 2 * p + leg);
      EXPECT_EQ(get_u64le(b + TxnSegmentRecord::BATCH_SEQ), uint64_t(o.results[i].seq));
      EXPECT_EQ(b[TxnSegmentRecord::PHASE], i == 1 ? PHASE_POSTED : PHASE_VOIDED);
      EXPECT_EQ(b[TxnSegmentRecord::STATUS], i == 1 ? 0 : uint8_t(ERR_CONFIG));
      EXPECT_EQ(int64_t(get_u64le(b + TxnSegmentRecord::AMOUNT)), i == 1 ? 6 : 7);
      EXPECT_NE(b[TxnSegmentRecord::FLAGS] & TRANSFER_FLAG_TIERED, 0);
      uint8_t want[16];
      put_account_id(want, leg == 0 ? 1 : 3);
      EXPECT_EQ(memcmp(b + TxnSegmentRecord::DEBIT_ACCOUNT_ID, want, 16), 0);
    }
    if (i == 1) {
      // The records show each leg's accounts as committed right after this item: the first item's 5 and its 6.
      EXPECT_EQ(int64_t(get_u64le(recs[0].bytes + TxnSegmentRecord::DEBIT_DEBITS_POSTED)), 11);
      EXPECT_EQ(int64_t(get_u64le(recs[1].bytes + TxnSegmentRecord::CREDIT_CREDITS_POSTED)), 11);
    }
  }
  EXPECT_EQ(f.e()->query_flags.invalidations.load(), 0u) << "no append failed";
}

// The one-shot recording: a final reason is written and published at once (a retry answers it); a retryable one
// records nothing; an identity already decided answers its verdict.
TEST(TieredBatch, OneShotRecordingOfATieredRejection) {
  TransferEngine f;
  four_accounts(f);
  TieredTransferRequest r = tiered_request("one", 1, 2, 3, 4, 9);
  uint8_t id[32];
  derive_key(id, f.e(), r.source_id, r.ledger_id, r.currency_id, r.txn_id, r.txn_id_len);
  uint32_t partition = partition_id_from_digest(id, f.e()->partition_index.partition_count);
  TieredTransferResult res{};
  uint64_t frames = f.frames();
  EXPECT_EQ(engine_record_rejected_tiered_transfer(f.e(), &r, id, partition, PHASE_VOIDED, ERR_CAPACITY, nullptr, &res),
            ERR_CAPACITY);
  EXPECT_EQ(f.frames(), frames) << "a retryable reason records nothing";
  EXPECT_EQ(engine_record_rejected_tiered_transfer(f.e(), &r, id, partition, PHASE_VOIDED, ERR_DEBIT_ACCOUNT_INACTIVE,
                                                   nullptr, &res),
            OK);
  EXPECT_EQ(res.status, uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE));
  EXPECT_EQ(res.phase, PHASE_VOIDED);
  EXPECT_EQ(res.seq, int64_t(f.frames()));
  EXPECT_EQ(f.frames(), frames + 1);
  std::vector<WalRecordSeen> seen = all_records(f.w(), 1);
  ASSERT_EQ(records_of(seen, id), 2u);
  EXPECT_EQ(seen.back().kind, TRANSFER_FRAME_KIND_TIERED_PAIR);
  EXPECT_EQ(history_of(f.e(), id).size(), 2u);
  EXPECT_EQ(run(f, {r}).statuses[0], uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE)) << "the retry reads the verdict";
  TieredTransferResult again{};
  EXPECT_EQ(engine_record_rejected_tiered_transfer(f.e(), &r, id, partition, PHASE_VOIDED, ERR_CONFIG, nullptr, &again),
            ERR_DEBIT_ACCOUNT_INACTIVE);
  EXPECT_EQ(nets(f), (std::array<int64_t, 4>{0, 0, 0, 0}));
}
