// The WAL side of plain batches: the frame's records and positions, lane choice, record sizes, the batch that does
// not fit, a WAL failure undone exactly, and the acknowledgement-durability check in both of its modes: an
// acknowledgement held until the frame is covered, and the halt when it never is.
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "transfer_test_support.h"

using namespace xfertest;

namespace {

// Covers the append in capture_line. The test body clears and reads the vector without it, at
// points where no post of its own is running.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

// Drops every other event, so the size of g_lines is the number of acknowledgements found ahead of
// durability and a test can demand exactly one.
void capture_line(int, const char*, const char* event, const char* message) {
  if (strcmp(event, "ack_before_durable") != 0) return;
  std::lock_guard<std::mutex> hold(g_lines_mutex);
  g_lines.push_back(message);
}

// Sets or clears an environment switch for the life of the object and makes the engine read it again.
struct EnvSwitch {
  std::string name;
  std::string saved;
  // Kept apart from the saved text, because a variable set to an empty string and one not set at
  // all must be restored differently.
  bool had;
  EnvSwitch(const char* n, const char* value) : name(n) {
    const char* old = getenv(n);
    had = old != nullptr;
    // Copied before setenv runs: the pointer from getenv refers to the environment's own storage,
    // which the change below may overwrite.
    if (had) saved = old;
    if (value != nullptr) {
      setenv(n, value, 1);
    } else {
      unsetenv(n);
    }
    engine_wal_ack_switches_reset_for_test();
  }
  // The tests declare their switches before the engine, so the engine is destroyed first and still
  // runs under the switched values to its end. Two switches are undone in reverse order, each
  // followed by its own reset.
  ~EnvSwitch() {
    if (had) {
      setenv(name.c_str(), saved.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
    engine_wal_ack_switches_reset_for_test();
  }
};

}  // namespace

// Mixes the three outcomes an item can have: a refusal worth recording (r0, inactive debit
// account), transfers that post (r1 and the last), and an id one character over the 36 that are
// accepted, which gets a status but no record.
TEST(TransferWal, OneFrameHoldsStagedTransfersAndRecordedRefusalsInItemOrder) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  f.account(3, INT64_MIN / 2, INT64_MAX / 2, ACCOUNT_FLAG_INACTIVE);
  TransferRequest batch[4] = {req("r0", 3, 2, 5), req("r1", 1, 2, 7), req(std::string(37, 'z'), 1, 2, 1),
                              req(std::string(36, 'q'), 2, 1, 2)};
  TransferResult res[4];
  uint32_t st[4];
  // The batch's own status here is that of item 0, the first that failed, although item 2 fails
  // with another code.
  EXPECT_EQ(engine_transfer_batch(f.e(), batch, 4, res, st), uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE));
  EXPECT_EQ(st[0], uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE));
  EXPECT_EQ(st[1], OK);
  EXPECT_EQ(st[2], uint32_t(ERR_INVALID_TXN_ID));
  EXPECT_EQ(st[3], OK);
  std::vector<WalRecordSeen> seen = wal_records(f.w());
  ASSERT_EQ(seen.size(), 3u) << "the unparseable id writes nothing";
  // Maps a record's position in the frame to its item. Item 2 leaves no gap: item 3 becomes record
  // 2, and its frame_index counts records, not items.
  const uint32_t items[3] = {0, 1, 3};
  for (uint32_t k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(seen[k].kind, TRANSFER_FRAME_KIND_BATCH);
    EXPECT_EQ(seen[k].position, k);
    EXPECT_EQ(seen[k].seq, uint64_t(res[items[k]].seq));
    EXPECT_EQ(res[items[k]].frame_index, k);
    EXPECT_EQ(memcmp(seen[k].record.transfer_id, res[items[k]].identity, 32), 0);
    EXPECT_EQ(seen[k].record.flags & TRANSFER_FLAG_SINGLE_PHASE, TRANSFER_FLAG_SINGLE_PHASE);
  }
  EXPECT_EQ(seen[0].record.phase, PHASE_VOIDED);
  EXPECT_EQ(seen[0].record.status, uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE));
  EXPECT_EQ(seen[1].record.phase, PHASE_POSTED);
  EXPECT_EQ(seen[1].record.status, OK);
  EXPECT_EQ(seen[1].record.amount, 7u);
  EXPECT_EQ(seen[2].record.txn_id_len, 36u);
  // Account 1 pays 7 in r1 and gets 2 back from the last item: -7 + 2 = -5. The refused 5 from
  // account 3 moves nothing.
  EXPECT_EQ(f.net(1), -5);
  EXPECT_EQ(f.net(2), 5);
  EXPECT_EQ(f.net(3), 0);
  // The refusal is final: its retry gets the same answer from the index, without touching the accounts.
  EXPECT_EQ(post(f.e(), batch[0]).status, uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE));
}

TEST(TransferWal, RecordSizesAndLaneChoice) {
  TransferRequest r36 = req(std::string(36, 'a'), 1, 2, 1);
  EXPECT_EQ(ledger_wal_record_len(&r36), 147u);
  TransferRequest r37 = r36;
  // Only the length changes. That alone must make the builder return null below, so an id that is
  // too long never reaches a frame.
  r37.txn_id_len = 37;
  EngineOptions four;
  four.lanes = 4;
  four.real_open = false;  // the open refuses several lanes without the experimental switch
  TransferEngine f(four);
  f.e()->next_global_batch_seq.store(1);  // the open starts the global sequence on a multi-lane WAL
  // With four lanes this identity goes to lane 1, as 5 mod 4 would give; the single-lane engine
  // further down puts the same identity on lane 0.
  uint8_t id[32] = {0x05, 0, 0, 0};
  const TransferRequest* recs[1] = {&r36};
  const uint8_t* ids[1] = {id};
  uint32_t phase = PHASE_POSTED, status = OK;
  uint64_t stamp = 1;
  WalSubmitBatch* b = engine_wal_build_transfer_batch_n(f.e(), recs, ids, &phase, &status, &stamp, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->lane, 1u);
  EXPECT_EQ(b->ledger_id, TRANSFER_FRAME_KIND_BATCH);
  // Two bytes more than the 147 of the record itself. The plain single-record frame at the end of
  // this test has a payload of exactly 147, so the difference belongs to the batch form.
  EXPECT_EQ(b->payload_len, 149u);
  EXPECT_EQ(b->global_seq, 0u) << "several lanes: the lane reserves the global seq where it orders the batch";
  // The batch was built but never submitted, so the test still owns it and must give it back to
  // the WAL it was built for.
  wal_batch_free(f.w(), b);
  recs[0] = &r37;
  EXPECT_EQ(engine_wal_build_transfer_batch_n(f.e(), recs, ids, &phase, &status, &stamp, 1), nullptr);

  TransferEngine one;
  recs[0] = &r36;
  b = engine_wal_build_transfer_batch_n(one.e(), recs, ids, &phase, &status, &stamp, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->lane, 0u);
  EXPECT_EQ(b->global_seq, 0u);
  wal_batch_free(one.e()->wal, b);
  // A ledger id that cannot serve as the frame kind goes as a batch of one record.
  TransferRequest high = r36;
  // As int32_t, the type the plain ledger id is compared in below, this value is -16.
  high.ledger_id = 0xFFFFFFF0u;
  b = engine_wal_build_transfer_batch(one.e(), &high, PHASE_POSTED, OK, 1, id);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ledger_id, TRANSFER_FRAME_KIND_BATCH);
  wal_batch_free(one.e()->wal, b);
  b = engine_wal_build_transfer_batch(one.e(), &r36, PHASE_POSTED, OK, 1, id);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ledger_id, int32_t(LEDGER));
  EXPECT_EQ(b->payload_len, 147u);
  wal_batch_free(one.e()->wal, b);
}

// Forty records have to share 4096 bytes, about 102 bytes each, and do not fit. The batch is
// neither split nor partly posted: every item gets the same status and is marked undone.
TEST(TransferWal, BatchTooLargeForOneFrameIsRefusedWhole) {
  EngineOptions small;
  small.wal_max_payload = 4096;
  TransferEngine f(small);
  f.account(1);
  f.account(2);
  std::vector<TransferRequest> batch;
  for (int i = 0; i < 40; i++)
    batch.push_back(req("big-" + std::to_string(i), 1, 2, 1));
  std::vector<TransferResult> res(40);
  std::vector<uint32_t> st(40);
  EXPECT_EQ(engine_transfer_batch(f.e(), batch.data(), 40, res.data(), st.data()), uint32_t(ERR_CAPACITY));
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(st[i], uint32_t(ERR_CAPACITY)) << i;
    ASSERT_EQ(res[i].undone, 1) << i;
  }
  EXPECT_EQ(f.net(1), 0);
  EXPECT_EQ(f.net(2), 0);
  // One failed build for the whole batch, not one for each item, and no second attempt with fewer
  // items.
  EXPECT_EQ(f.e()->write.counters.wal_batch_build_null_total.load(), 1u);
  // Nothing was admitted: each identity can be posted on its own.
  EXPECT_EQ(post(f.e(), batch[0]).status, OK);
  EXPECT_EQ(f.net(2), 1);
}

TEST(TransferWal, WalFailureUndoesEveryItemExactly) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  f.account(3, INT64_MIN / 2, INT64_MAX / 2, ACCOUNT_FLAG_INACTIVE);
  // Gives both accounts a posted balance first, so the comparison at the end is against records
  // with history and not against fresh ones.
  ASSERT_EQ(post(f.e(), req("before", 1, 2, 11)).status, OK);
  AccountRecord a_before = f.record(1);
  AccountRecord b_before = f.record(2);
  // Every later sync of the WAL fails: the frame is never durable.
  enginetest::veto_syncs_of(".wal");
  TransferRequest batch[4] = {req("u0", 1, 2, 5), req("u1", 2, 1, 3), req("u2", 3, 1, 1), req("u3", 1, 2, 9)};
  TransferResult res[4];
  uint32_t st[4];
  LedgerStatus batch_st = engine_transfer_batch(f.e(), batch, 4, res, st);
  g_ledger_sync_observer = nullptr;
  EXPECT_NE(batch_st, OK);
  EXPECT_GT(enginetest::g_veto_count.load(), 0);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    // This includes u2, whose debit account is inactive. Its refusal would have been recorded in
    // the same frame, so without a durable frame it is not final either and the item reports the
    // WAL failure instead.
    EXPECT_EQ(st[i], batch_st);
    EXPECT_EQ(res[i].phase, PHASE_VOIDED);
    EXPECT_EQ(res[i].undone, 1);
    EXPECT_TRUE(ledger_status_is_retryable(st[i]) || st[i] == ERR_CORRUPTION) << st[i];
  }
  AccountRecord a_after = f.record(1);
  AccountRecord b_after = f.record(2);
  // Compares whole records, not net balances: a record seq or any other field left advanced by the
  // undo would show here even if the amounts cancelled out.
  EXPECT_EQ(memcmp(a_before.bytes, a_after.bytes, AccountRecord::SIZE), 0);
  EXPECT_EQ(memcmp(b_before.bytes, b_after.bytes, AccountRecord::SIZE), 0);
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u) << "no uncommitted effect left behind";
  for (int i = 0; i < 4; i++) {
    uint64_t seq = 1;
    EXPECT_EQ(engine_idem_key_retained(f.e(), &seq, res[i].identity), 0) << "identity " << i << " released";
  }
}

// How often the log holds a record of the identity.
size_t records_of(WalState* wal, const uint8_t* identity) {
  size_t n = 0;
  // Walks the whole log without stopping at a match, so a transfer written twice gives 2 and the
  // tests can tell it from one written once.
  for (const WalRecordSeen& r : wal_records(wal))
    n += memcmp(r.record.transfer_id, identity, 32) == 0 ? 1 : 0;
  return n;
}

TEST(TransferWal, AcknowledgementNotCoveredByDurabilityIsHeldUntilCoveredUnlessObserveOnly) {
  struct Case {
    const char* enforce;  // null: unset
    bool enforcing;
    const char* suffix;
  };
  // Of these values only "0" turns the holding off. Unset and "yes" behave like "1", so a mistyped
  // value leaves the check enforcing.
  const Case cases[] = {
      {nullptr, true, "[ENFORCING: acknowledgement held until durable_seq covers the frame]"},
      {"1", true, "[ENFORCING: acknowledgement held until durable_seq covers the frame]"},
      {"0", false, "[OBSERVE-ONLY: OBRIDB_ENFORCE_ACK_DURABILITY=0]"},
      {"yes", true, "[ENFORCING: acknowledgement held until durable_seq covers the frame]"},
  };
  ledger_log_set_capture(capture_line);
  ledger_log_throttle_set_window_ns(0);  // every case logs the same event within a second
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enforce != nullptr ? c.enforce : "unset");
    g_lines.clear();
    // Built anew in each pass, so the engine's switches are reset each time and every case expects
    // one forced wait of its own.
    EnvSwitch selftest("OBRIDB_FALSE_ACK_SELFTEST", "1");
    EnvSwitch enforce("OBRIDB_ENFORCE_ACK_DURABILITY", c.enforce);
    TransferEngine f;
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ASSERT_EQ(f.e()->write.settle_order_enforced.load(), 1) << "frames settle in seq order on one lane";
    f.account(1);
    f.account(2);
    // The forced wait is really covered, so both modes answer it as posted: a frame in the log is never undone.
    Posted p = post(f.e(), req("forced", 1, 2, 10));
    // The counter rises in observe-only mode too, so despite its name it counts the conditions
    // found, not only the acknowledgements held back.
    EXPECT_EQ(f.e()->write.counters.wal_false_ack_blocked_total.load(), 1u);
    EXPECT_EQ(p.status, OK);
    EXPECT_EQ(p.result.undone, 0);
    EXPECT_EQ(p.result.seq, int64_t(f.e()->published_batch_seq.load()));
    EXPECT_EQ(f.e()->applied.applied_seq.load(), uint64_t(p.result.seq)) << "the frame is marked applied";
    EXPECT_EQ(f.net(2), 10);
    // Only one wait of the process is forced: the retry is answered by the first outcome, later posts as usual.
    Posted q = post(f.e(), req("forced", 1, 2, 10));
    EXPECT_EQ(q.status, uint32_t(OK_DUPLICATE));
    EXPECT_EQ(post(f.e(), req("after", 1, 2, 5)).status, OK);
    EXPECT_EQ(f.net(2), 15) << "the forced credit is applied exactly once";
    EXPECT_EQ(records_of(f.w(), p.result.identity), 1u) << "the frame is in the log once";
    EXPECT_EQ(f.e()->write.counters.unc_settle_order_timeouts.load(), 0u);
    EXPECT_EQ(f.e()->write.settle_degraded.load(), 0);
    EXPECT_EQ(engine_halted(f.e()), 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find(c.suffix), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[0].find("[SELFTEST: condition forced]"), std::string::npos);
    EXPECT_NE(g_lines[0].find(c.enforcing ? "refusing to acknowledge" : "ACKNOWLEDGING ANYWAY"), std::string::npos);
  }
  ledger_log_set_capture(nullptr);
  // Back to a window of one second. Capture and throttle belong to the process, not to the engine,
  // and would otherwise carry over into later tests.
  ledger_log_throttle_set_window_ns(1000000000ULL);
  waltest::quiet_logs();
}

namespace {

// Keeps the first seq it is asked about uncovered for good; on that first look it lets a second batch go and
// waits (bounded) until that batch is in its settle turn behind the held one.
struct NeverCovered {
  // False when the test posts no second batch; the hook would otherwise sleep through its whole
  // bound for nothing.
  bool wait_for_second;
  // Zero means no frame has been chosen yet, which works because a real frame's seq is above zero.
  std::atomic<uint64_t> held_seq{0};
  std::atomic<bool> second_may_post{false};
};

// Returns 1 to keep a frame uncovered and 0 to leave it alone. The exchange lets exactly one call
// choose the seq; later questions about that seq get 1 again, while other frames pass.
int never_cover_first(LedgerEngine* engine, uint32_t, uint64_t seq, void* ctx) {
  NeverCovered* n = static_cast<NeverCovered*>(ctx);
  uint64_t expected = 0;
  if (n->held_seq.compare_exchange_strong(expected, seq)) {
    // Set only now, when the held frame already has its seq, so the second batch is sure to come
    // later in the log.
    n->second_may_post.store(true);
    // Ends as soon as some frame is counted as waiting for its settle turn, or after 1000 sleeps
    // of 5 ms, about 5 seconds.
    for (int i = 0; n->wait_for_second && i < 1000 && engine->write.counters.unc_settle_waits.load() == 0; i++) {
      struct timespec ts = {0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    return 1;
  }
  return seq == n->held_seq.load() ? 1 : 0;
}

}  // namespace

TEST(TransferWal, AnAcknowledgementNeverCoveredHaltsWithoutUndoAndFreesTheSettleTurn) {
  // Null unsets both switches, so the test runs in the default enforcing mode and the hook alone
  // makes a frame look uncovered.
  EnvSwitch selftest("OBRIDB_FALSE_ACK_SELFTEST", nullptr);
  EnvSwitch enforce("OBRIDB_ENFORCE_ACK_DURABILITY", nullptr);
  TransferEngine f;
  for (uint64_t a = 1; a <= 4; a++)
    f.account(a);
  ASSERT_EQ(post(f.e(), req("before", 1, 2, 1)).status, OK);
  NeverCovered never{true};
  // Installed after the "before" post; otherwise that frame would be the first one asked about and
  // would be held instead.
  engine_test_set_ack_hold(never_cover_first, &never, 50 * 1000 * 1000);
  Posted held{};
  std::thread first([&] { held = post(f.e(), req("held", 1, 2, 10)); });
  for (int i = 0; i < 1000 && !never.second_may_post.load(); i++) {
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  // Written after the held frame, so its settle turn waits for it until the engine halts.
  Posted behind{};
  // Uses accounts 3 and 4, which the held transfer does not touch, so only the log order can make
  // this one wait.
  if (never.second_may_post.load()) behind = post(f.e(), req("behind", 3, 4, 20));
  // Joined ahead of the assertion below: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process. The join also makes it sound to read
  // held.
  first.join();
  ASSERT_TRUE(never.second_may_post.load()) << "the classification never asked the hook";
  engine_test_set_ack_hold(nullptr, nullptr, 0);

  uint64_t seq = never.held_seq.load();
  EXPECT_EQ(held.status, uint32_t(ERR_WAL_TIMEOUT)) << "retryable, and not a claim that nothing was applied";
  // Not undone and the identity still claimed: the frame is in the log and may take effect at a
  // restart, so releasing the identity would let a retry post the transfer twice.
  EXPECT_EQ(held.result.undone, 0);
  uint64_t retained_seq = 0;
  EXPECT_EQ(engine_idem_key_retained(f.e(), &retained_seq, held.result.identity), 1) << "the identity stays held";
  ASSERT_EQ(engine_halted(f.e()), 1);
  std::string message = f.e()->halt_message;
  EXPECT_NE(message.find("seq=" + std::to_string(seq)), std::string::npos) << message;
  EXPECT_NE(message.find("lane=0"), std::string::npos) << message;
  EXPECT_NE(message.find("restart"), std::string::npos) << message;
  EXPECT_EQ(records_of(f.w(), held.result.identity), 1u) << "the held frame stays in the log";
  EXPECT_EQ(behind.status, OK) << "its frame is covered; the halt ended its settle turn";
  EXPECT_EQ(uint64_t(behind.result.seq), seq + 1);
  EXPECT_EQ(f.e()->write.counters.unc_settle_order_timeouts.load(), 0u) << "nobody waited out the settle turn";
  EXPECT_EQ(f.e()->write.settle_degraded.load(), 0);
  EXPECT_EQ(post(f.e(), req("later", 1, 2, 1)).status, uint32_t(ERR_CORRUPTION)) << "a halted engine takes no write";
}

// Calls the recording step directly with a ready-made ERR_LIMIT refusal, so the test has to derive
// the identity and its partition itself, from the same request fields.
TEST(TransferWal, ARecordedRefusalNeverCoveredKeepsItsClaimAndHalts) {
  EnvSwitch selftest("OBRIDB_FALSE_ACK_SELFTEST", nullptr);
  EnvSwitch enforce("OBRIDB_ENFORCE_ACK_DURABILITY", nullptr);
  TransferEngine f;
  f.account(1);
  f.account(2);
  TransferRequest refused = req("refused", 1, 2, 10);
  uint8_t id[32];
  derive_key(id, f.e(), refused.source_id, refused.ledger_id, refused.currency_id, refused.txn_id,
             refused.txn_id_len);
  uint32_t partition = partition_id_from_digest(id, f.e()->partition_index.partition_count);
  NeverCovered never{false};
  engine_test_set_ack_hold(never_cover_first, &never, 20 * 1000 * 1000);
  TransferResult result{};
  LedgerStatus st = engine_record_rejected_transfer(f.e(), &refused, id, partition, PHASE_VOIDED, ERR_LIMIT, nullptr,
                                                    nullptr, &result);
  engine_test_set_ack_hold(nullptr, nullptr, 0);
  EXPECT_EQ(st, uint32_t(ERR_WAL_TIMEOUT));
  // The caller gets the timeout and not ERR_LIMIT: a refusal counts as final only once its record
  // is known to be durable.
  EXPECT_EQ(result.status, uint32_t(ERR_WAL_TIMEOUT));
  EXPECT_EQ(engine_halted(f.e()), 1);
  EXPECT_EQ(records_of(f.w(), id), 1u);
  uint64_t retained_seq = 0;
  EXPECT_EQ(engine_idem_key_retained(f.e(), &retained_seq, id), 1) << "the claim is kept, not released";
}

TEST(TransferWal, DurabilityClassification) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  ASSERT_EQ(post(f.e(), req("c", 1, 2, 1)).status, OK);
  uint64_t durable = wal_lane_durable_seq(f.w(), 0);
  uint64_t watermark = 0, seen = 0;
  // The boundary is inclusive: a frame at the durable seq itself is covered (0), the next one is
  // not (2), and then the watermark reports how far durability has come.
  EXPECT_EQ(engine_ack_durability_classify(f.e(), 0, durable, &watermark, &seen), 0);
  EXPECT_EQ(seen, durable);
  EXPECT_EQ(engine_ack_durability_classify(f.e(), 0, durable + 1, &watermark, &seen), 2);
  EXPECT_EQ(watermark, durable);
  // Seq 1 is already durable on lane 0, so the answer 2 comes from the lane and not from the seq.
  EXPECT_EQ(engine_ack_durability_classify(f.e(), 7, 1, &watermark, &seen), 2) << "an unknown lane covers nothing";
}
