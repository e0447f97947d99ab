// Writes racing the shutdown: posters that keep posting through it, a writer held inside while it begins, and every
// write entry point called once the shutdown has begun and again after it finished. Each call is answered: OK
// before the close, ERR_WAL_TIMEOUT after it with nothing staged or written; nothing is freed while a writer is
// inside; every acknowledged transfer is in the log exactly once.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "engine_start_test_support.h"
#include "transfer_test_support.h"

using namespace starttest;

namespace {

// Splits the span because nanosleep takes a nanosecond part below one second: 1500 ms becomes 1 s
// and 500000000 ns. The result is ignored, so a signal can end the pause early; the callers sit in
// loops that look at their condition again.
void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The engine whose log the observer reads at the "wal" phase, when every writer has left and the WAL is still open.
std::atomic<LedgerEngine*> g_log_engine{nullptr};
// Guards g_log_at_wal_phase, which the lifecycle observer fills and the test body later reads.
std::mutex g_log_mutex;
std::vector<xfertest::WalRecordSeen> g_log_at_wal_phase;

// Passes each event on to observe first, so the shared recording of phases continues while this
// observer is installed. The records are copied out here because e->wal is null by the time the
// test makes its checks.
void read_log_at_wal_phase(int kind, const char* name) {
  observe(kind, name);
  std::lock_guard<std::mutex> hold(g_log_mutex);
  LedgerEngine* e = g_log_engine.load();
  if (kind == 1 && e != nullptr && strcmp(name, "wal") == 0 && e->wal != nullptr) {
    g_log_at_wal_phase = xfertest::wal_records(e->wal);
  }
}

// Reads exactly 32 bytes and gives 64 lowercase digits, high nibble first: a byte 0xA7 becomes
// "a7". The text form serves as a map key and is readable in a failure message.
std::string id_hex(const uint8_t* id) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; i++) {
    s += digits[id[i] >> 4];
    s += digits[id[i] & 15];
  }
  return s;
}

// Each acknowledged identity must be in the log exactly once, and the log holds nothing else.
void expect_log_holds_exactly(const std::vector<std::string>& acknowledged) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  std::map<std::string, int> in_log;
  // Counting per identity, rather than collecting a set, is what makes a transfer logged twice
  // visible as 2.
  for (const xfertest::WalRecordSeen& r : g_log_at_wal_phase)
    in_log[id_hex(r.record.transfer_id)]++;
  // A lookup of an identity missing from the log inserts a zero, so a lost transfer fails as 0
  // against 1 instead of throwing.
  for (const std::string& id : acknowledged)
    EXPECT_EQ(in_log[id], 1) << "acknowledged transfer " << id;
  // The counts above cannot see a record nobody was told about. With two acknowledged transfers
  // and three records, both counts may be 1, yet 3 against 2 fails here.
  EXPECT_EQ(g_log_at_wal_phase.size(), acknowledged.size()) << "the log holds only acknowledged transfers";
}

// Declare it after the TransferEngine: it is then destroyed first, and g_log_engine never points
// at a destroyed engine.
struct ObserverGuard {
  explicit ObserverGuard(LedgerEngine* e) {
    std::lock_guard<std::mutex> hold(g_log_mutex);
    // Emptied before the observer goes in, so records from an earlier test cannot satisfy or spoil
    // this one.
    g_log_at_wal_phase.clear();
    g_log_engine.store(e);
    g_engine_lifecycle_observer.store(read_log_at_wal_phase);
  }
  ~ObserverGuard() {
    // The observer is swapped back before the engine pointer is cleared, the reverse of the
    // constructor's order.
    g_engine_lifecycle_observer.store(observe);
    g_log_engine.store(nullptr);
  }
};

}  // namespace

// Four threads post batches of eight while the main thread shuts the engine down. Each thread
// keeps what it was told, and after the joins those answers are compared with the log copied at
// the "wal" phase.
TEST(EngineShutdownWrites, PostersKeepPostingThroughTheShutdownAndEveryAnswerIsTrue) {
  SeamGuard seams;
  xfertest::TransferEngine te;
  ASSERT_TRUE(te.real);
  constexpr uint32_t ACCOUNTS = 32;
  for (uint32_t a = 1; a <= ACCOUNTS; a++)
    te.account(a);
  ASSERT_EQ(ledger_start(te.e()), 0);
  // The close is logged at INFO, which the capture does not see: the plain lines go to a file read afterwards.
  FILE* log_lines = tmpfile();
  ASSERT_NE(log_lines, nullptr);
  ledger_log_set_output(log_lines);
  ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);

  constexpr uint32_t POSTERS = 4;
  constexpr uint32_t BATCH = 8;
  constexpr uint32_t MAX_BATCHES = 20000;   // bound: the shutdown normally ends the loop long before
  constexpr uint32_t REFUSALS_TO_SEE = 3;   // batches refused after the close, one of them after the free
  std::atomic<uint32_t> batches_done{0};
  std::atomic<uint32_t> acknowledged_batches[POSTERS] = {};
  std::atomic<bool> shutdown_over{false};
  struct PosterOutcome {
    std::vector<std::string> acknowledged;
    uint32_t refused = 0;
    uint32_t refused_after_free = 0;
    std::string fault;
  };
  // Sized before the threads start, so the slots never move. Each poster writes only its own slot
  // and the main thread reads them after the joins, which is why no lock is needed.
  std::vector<PosterOutcome> outcomes(POSTERS);
  ObserverGuard observer(te.e());
  std::vector<std::thread> posters;
  for (uint32_t t = 0; t < POSTERS; t++) {
    // The poster number is captured by value because the loop variable changes while the thread
    // runs; everything else is captured by reference and outlives the joins.
    posters.emplace_back([&, t] {
      PosterOutcome& out = outcomes[t];
      std::vector<TransferRequest> reqs(BATCH);
      std::vector<TransferResult> results(BATCH);
      std::vector<uint32_t> statuses(BATCH);
      bool closed = false;
      for (uint32_t b = 0; b < MAX_BATCHES; b++) {
        // Sampled before the call, so a call that began during the shutdown and returned after it
        // is not counted as one made on a freed engine.
        bool after_free = shutdown_over.load();
        for (uint32_t i = 0; i < BATCH; i++) {
          // Poster 1, batch 2, item 3 gives debit 1 + 10 % 32 = 11 and credit 12; debit 32 wraps
          // to credit 1. The two accounts always differ, and the posters' ranges overlap, so they
          // contend for the same accounts.
          uint64_t debit = 1 + (t * 5 + b + i) % ACCOUNTS;
          uint64_t credit = 1 + debit % ACCOUNTS;
          // Poster, batch and item make each id unique in the run, so no request is a retry and
          // OK_DUPLICATE is never a right answer here.
          reqs[i] = xfertest::req("sd-" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i),
                                  debit, credit, 1);
          // A marker that matches neither expected status, so an item the engine left unanswered
          // shows up as a fault.
          statuses[i] = 0xDEAD;
        }
        LedgerStatus batch = engine_transfer_batch(te.e(), reqs.data(), BATCH, results.data(), statuses.data());
        batches_done++;
        // A batch is answered as a whole: either each item is refused along with it or each item
        // is OK. A mixture is recorded as a fault.
        bool refused = batch == ERR_WAL_TIMEOUT;
        for (uint32_t i = 0; i < BATCH && out.fault.empty(); i++) {
          uint32_t want = refused ? ERR_WAL_TIMEOUT : OK;
          if (statuses[i] != want || results[i].status != want) {
            out.fault = "batch " + std::to_string(b) + " item " + std::to_string(i) + " answered " +
                        std::to_string(statuses[i]) + " in a batch answered " + std::to_string(batch);
          }
          if (!refused) out.acknowledged.push_back(id_hex(results[i].identity));
        }
        if (!out.fault.empty()) break;
        if (!refused) acknowledged_batches[t]++;
        // Once this poster has been refused, a later OK would mean that writes were let in again
        // after the close.
        if (!refused && closed) {
          out.fault = "an OK after a refusal: admission reopened";
          break;
        }
        if (refused) {
          closed = true;
          out.refused++;
          if (after_free) out.refused_after_free++;
          // Both conditions must hold: two refusals during the shutdown and one after it are
          // enough, but three during it are not. That poster waits below, for up to 20000 pauses
          // of 1 ms, and then calls once more.
          if (out.refused_after_free >= 1 && out.refused >= REFUSALS_TO_SEE) break;
          // Enough refusals seen while the shutdown runs: wait for it to end (bounded), so the next call is one on
          // a freed engine however long the shutdown takes beside fast refusals.
          for (int w = 0; w < 20000 && out.refused >= REFUSALS_TO_SEE && !shutdown_over.load(); w++) pause_ms(1);
        }
      }
    });
  }
  // The shutdown begins while every poster is still posting, once each has had batches acknowledged.
  auto all_posting = [&] {
    for (const std::atomic<uint32_t>& n : acknowledged_batches)
      if (n.load() < 2) return false;
    return true;
  };
  // Waits at most 2000 pauses of 5 ms, about 10 seconds, so a stuck poster fails the expectation
  // below instead of hanging the test.
  for (int i = 0; i < 2000 && !all_posting(); i++)
    pause_ms(5);
  EXPECT_TRUE(all_posting());
  ledger_shutdown(te.e());
  // Set only after ledger_shutdown has returned; the posters rely on this to tell a refusal during
  // the shutdown from one after it.
  shutdown_over.store(true);
  for (std::thread& th : posters)
    th.join();
  // Flushed before the output is switched back, so that lines still pending go to the temporary
  // file that is searched below.
  ledger_log_flush(1000);
  ledger_log_set_output(stderr);
  waltest::quiet_logs();
  std::string logged;
  rewind(log_lines);
  // The character is held in an int so that EOF stays distinct from every byte value.
  for (int ch; (ch = fgetc(log_lines)) != EOF;)
    logged += char(ch);
  fclose(log_lines);

  std::vector<std::string> acknowledged;
  for (uint32_t t = 0; t < POSTERS; t++) {
    SCOPED_TRACE("poster " + std::to_string(t));
    EXPECT_EQ(outcomes[t].fault, "");
    EXPECT_GE(outcomes[t].acknowledged.size(), 1u);
    EXPECT_GE(outcomes[t].refused, REFUSALS_TO_SEE);
    EXPECT_GE(outcomes[t].refused_after_free, 1u) << "a call on a shut-down engine is refused, not a crash";
    acknowledged.insert(acknowledged.end(), outcomes[t].acknowledged.begin(), outcomes[t].acknowledged.end());
  }
  expect_log_holds_exactly(acknowledged);
  size_t first = logged.find("write_admission_closed");
  EXPECT_NE(first, std::string::npos) << "the close is logged";
  // The search resumes one character past the first hit. If there was no first hit, npos + 1 wraps
  // to 0 and the whole text is searched again, which finds nothing, so only the check above fails.
  EXPECT_EQ(logged.find("write_admission_closed", first + 1), std::string::npos) << "once";
  EXPECT_EQ(te.e()->wal, nullptr);
}

namespace {

// A writer parked inside the staging of its batch until the shutdown reports that it is waiting for it.
std::atomic<int> g_parked{0};
// Only the first item of a batch parks. The state goes from 1 (parked) to 2 (released), and the
// wait ends after about 10 seconds even if the event never appears, so a missing log line fails
// the test rather than deadlocking it.
void park_until_the_shutdown_waits(LedgerEngine*, uint32_t index, void*) {
  if (index != 0) return;
  g_parked.store(1);
  for (int i = 0; i < 1000 && count_logged("shutdown_writers_inside") == 0; i++)
    pause_ms(10);
  g_parked.store(2);
}

}  // namespace

// The writer waits for the shutdown's log event while the shutdown waits for the writer to leave.
// The event is what breaks the circle, so the test ends promptly only if the long wait is
// reported.
TEST(EngineShutdownWrites, NothingIsFreedWhileAWriterIsInsideAndTheLongWaitIsLogged) {
  SeamGuard seams;
  xfertest::TransferEngine te;
  ASSERT_TRUE(te.real);
  te.account(1);
  te.account(2);
  ASSERT_EQ(ledger_start(te.e()), 0);
  // Lowers the threshold to 20 ms, well below the writer's 10 second limit, so the event comes
  // while the writer is still parked.
  g_engine_shutdown_writer_wait_log_ns.store(20 * 1000 * 1000);
  g_parked.store(0);
  engine_test_set_stage_hook(park_until_the_shutdown_waits, nullptr);
  ObserverGuard observer(te.e());
  xfertest::Posted inside{};
  std::thread writer([&] { inside = xfertest::post(te.e(), xfertest::req("inside", 1, 2, 7)); });
  for (int i = 0; i < 1000 && g_parked.load() == 0; i++)
    pause_ms(5);
  bool parked = g_parked.load() == 1;
  // The shutdown is started only with the writer known to be inside; otherwise it could close
  // admission first and the write would be refused.
  if (parked) ledger_shutdown(te.e());
  // The join and the removal of the hook come before the ASSERT below, which returns from the
  // test: destroying a thread that is still joinable would terminate the process.
  writer.join();
  engine_test_set_stage_hook(nullptr, nullptr);
  g_engine_shutdown_writer_wait_log_ns.store(0);
  ASSERT_TRUE(parked) << "the writer never reached its staging";

  EXPECT_EQ(g_parked.load(), 2);
  EXPECT_EQ(inside.status, OK) << "a write admitted before the close is carried through";
  EXPECT_GE(count_logged("shutdown_writers_inside"), 1);
  expect_log_holds_exactly({id_hex(inside.result.identity)});
}

namespace {

// Every caller-facing write, as one call answering one status (for batches: the batch status, each item checked).
struct WriteCall {
  const char* name;
  std::function<uint32_t(LedgerEngine*)> call;
};

// Folds the item answers into the batch answer: any item that disagrees, in either its status or
// its result, turns the whole into 0xBAD. The vectors are taken by reference, so they are read
// after the engine call in the argument list has filled them.
uint32_t all_items(LedgerStatus batch, const std::vector<uint32_t>& statuses, const std::vector<TransferResult>& r) {
  for (size_t i = 0; i < statuses.size(); i++) {
    if (statuses[i] != batch || r[i].status != batch) return 0xBAD;
  }
  return batch;
}

// The prepared records are captured by value, so the calls do not depend on the caller's copies.
// The list is run twice, during the shutdown and after it, hence the engine is a parameter and
// each call builds its own requests and results.
std::vector<WriteCall> write_calls(const AccountRecord& prepared_create, const AccountRecord& prepared_update) {
  // Static, so the lambdas can use the ids without capturing them. The test reserves nothing under
  // these ids, yet the expected answer is still ERR_WAL_TIMEOUT.
  static const uint8_t ids[2][32] = {{1}, {2}};
  return {
      {"transfer_batch",
       [](LedgerEngine* e) {
         std::vector<TransferRequest> reqs = {xfertest::req("late-a", 1, 2, 5), xfertest::req("late-b", 2, 1, 5)};
         std::vector<TransferResult> r(2);
         std::vector<uint32_t> s(2, 0xDEAD);
         return all_items(engine_transfer_batch(e, reqs.data(), 2, r.data(), s.data()), s, r);
       }},
      {"transfer",
       [](LedgerEngine* e) {
         TransferRequest q = xfertest::req("late-c", 1, 2, 5);
         TransferResult r{};
         return engine_transfer(e, &q, &r);
       }},
      {"reserve_batch",
       [](LedgerEngine* e) {
         std::vector<TransferRequest> reqs = {xfertest::req("late-d", 1, 2, 5)};
         std::vector<TransferResult> r(1);
         std::vector<uint32_t> s(1, 0xDEAD);
         return all_items(engine_reserve_batch(e, reqs.data(), 1, r.data(), s.data()), s, r);
       }},
      {"commit_batch",
       [](LedgerEngine* e) {
         std::vector<TransferResult> r(2);
         std::vector<uint32_t> s(2, 0xDEAD);
         return all_items(engine_commit_batch(e, ids, 2, r.data(), s.data()), s, r);
       }},
      {"rollback_batch",
       [](LedgerEngine* e) {
         std::vector<TransferResult> r(2);
         std::vector<uint32_t> s(2, 0xDEAD);
         return all_items(engine_rollback_batch(e, ids, 2, r.data(), s.data()), s, r);
       }},
      {"reserve",
       [](LedgerEngine* e) {
         TransferRequest q = xfertest::req("late-e", 1, 2, 5);
         TransferResult r{};
         return engine_reserve(e, &q, &r);
       }},
      {"commit",
       [](LedgerEngine* e) {
         TransferResult r{};
         return engine_commit(e, &r, ids[0]);
       }},
      {"rollback",
       [](LedgerEngine* e) {
         TransferResult r{};
         return engine_rollback(e, &r, ids[0]);
       }},
      {"record_rejected_transfer",
       [](LedgerEngine* e) {
         TransferRequest q = xfertest::req("late-f", 1, 2, 5);
         TransferResult r{};
         return engine_record_rejected_transfer(e, &q, ids[1], 0, PHASE_VOIDED, ERR_LIMIT, nullptr, nullptr, &r);
       }},
      {"create_account",
       [](LedgerEngine* e) {
         AccountCreateRequest q = enginetest::create_req(90, xfertest::LEDGER, xfertest::CURRENCY);
         return engine_create_account(e, &q);
       }},
      {"publish_prepared_account_create",
       [prepared_create](LedgerEngine* e) { return engine_publish_prepared_account_create(e, &prepared_create); }},
      {"publish_prepared_account_create_batch",
       [prepared_create](LedgerEngine* e) {
         // Starts as a marker, so a call that returns a status without answering its item comes
         // out as 0xBAD.
         LedgerStatus item = 0xDEAD;
         LedgerStatus call = engine_publish_prepared_account_create_batch(e, &prepared_create, 1, &item);
         return item == call ? call : 0xBAD;
       }},
      {"publish_prepared_account_update",
       [prepared_update](LedgerEngine* e) {
         // Has the same key, kind and limit as the update that prepared_update was made from in
         // the test below; keep the two in step.
         AccountUpdateRequest q{};
         q.key = enginetest::key_of(1, xfertest::LEDGER, xfertest::CURRENCY);
         q.kind = ACCOUNT_UPDATE_LIMIT_HIGH;
         q.new_limit_high = 1000;
         return engine_publish_prepared_account_update(e, &q, &prepared_update);
       }},
      {"update_account_limit_low",
       [](LedgerEngine* e) {
         AccountKey k = enginetest::key_of(1, xfertest::LEDGER, xfertest::CURRENCY);
         return engine_update_account_limit_low(e, -1000, &k);
       }},
      {"update_account_limit_high",
       [](LedgerEngine* e) {
         AccountKey k = enginetest::key_of(1, xfertest::LEDGER, xfertest::CURRENCY);
         return engine_update_account_limit_high(e, 1000, &k);
       }},
      {"set_account_active",
       [](LedgerEngine* e) {
         AccountKey k = enginetest::key_of(1, xfertest::LEDGER, xfertest::CURRENCY);
         return engine_set_account_active(e, 0, &k);
       }},
  };
}

// Runs every write call at the first timed phase of the shutdown, with the engine's structures all still there.
std::atomic<LedgerEngine*> g_calls_engine{nullptr};
// Points at a vector local to the test. It is set before g_calls_engine, and the observer returns
// early while that pointer is null.
std::vector<WriteCall>* g_calls = nullptr;
std::vector<std::pair<std::string, uint32_t>> g_call_answers;
// What the calls left, read right after them while the structures still exist.
struct StateSeen {
  uint64_t published;
  uint64_t accounts;
  AccountRecord one;
};
StateSeen g_after_calls{};
void call_writes_at_first_phase(int kind, const char* name) {
  observe(kind, name);
  LedgerEngine* e = g_calls_engine.load();
  // Matching one phase name runs the list once per shutdown. The test compares the number of
  // answers with the number of calls, so a phase that never came, or came twice, is noticed.
  if (kind != 1 || e == nullptr || strcmp(name, "checkpoint_warm") != 0) return;
  for (const WriteCall& c : *g_calls)
    g_call_answers.emplace_back(c.name, c.call(e));
  g_after_calls.published = e->published_batch_seq.load();
  g_after_calls.accounts = e->accounts.live_count.load();
  enginetest::find_account(e, enginetest::key_of(1, xfertest::LEDGER, xfertest::CURRENCY), &g_after_calls.one);
}

}  // namespace

// Runs the whole list twice against one engine: inside the shutdown, where the state can still be
// compared, and after it, where only the answers can be checked.
TEST(EngineShutdownWrites, EveryWriteEntryPointRefusesOnceTheShutdownHasBegunAndAfterItEnded) {
  SeamGuard seams;
  xfertest::TransferEngine te;
  ASSERT_TRUE(te.real);
  te.account(1);
  te.account(2);
  AccountRecord prepared_create{};
  AccountCreateRequest create = enginetest::create_req(91, xfertest::LEDGER, xfertest::CURRENCY);
  // Prepared while the engine still accepts work, so that the publish calls have a finished record
  // to offer once the shutdown has begun.
  ASSERT_EQ(engine_prepare_account_create(te.e(), &create, &prepared_create), OK);
  AccountUpdateRequest update{};
  update.key = enginetest::key_of(1, xfertest::LEDGER, xfertest::CURRENCY);
  update.kind = ACCOUNT_UPDATE_LIMIT_HIGH;
  update.new_limit_high = 1000;
  AccountRecord prepared_update{};
  ASSERT_EQ(engine_prepare_account_update(te.e(), &update, &prepared_update), OK);
  // Taken after the setup and before the shutdown. The late calls try to change this account's
  // limits and active flag, so comparing all its bytes afterwards shows whether any of them got
  // through.
  AccountRecord before = te.record(1);
  ASSERT_EQ(ledger_start(te.e()), 0);
  uint64_t published = te.e()->published_batch_seq.load();
  uint64_t accounts = te.e()->accounts.live_count.load();

  std::vector<WriteCall> calls = write_calls(prepared_create, prepared_update);
  g_calls = &calls;
  g_call_answers.clear();
  g_calls_engine.store(te.e());
  g_engine_lifecycle_observer.store(call_writes_at_first_phase);
  g_after_calls = StateSeen{};
  ledger_shutdown(te.e());
  // Cleared before calls goes out of scope, so a later lifecycle event cannot reach the vector
  // through g_calls.
  g_calls_engine.store(nullptr);
  g_engine_lifecycle_observer.store(observe);

  ASSERT_EQ(g_call_answers.size(), calls.size());
  for (const auto& [name, answer] : g_call_answers)
    EXPECT_EQ(answer, uint32_t(ERR_WAL_TIMEOUT)) << name << " once the shutdown has begun";
  EXPECT_EQ(g_after_calls.published, published) << "no frame was written";
  EXPECT_EQ(g_after_calls.accounts, accounts) << "no account was made";
  EXPECT_EQ(memcmp(g_after_calls.one.bytes, before.bytes, AccountRecord::SIZE), 0) << "no account was changed";
  // The engine object outlives its structures: every call is still answered, and touches nothing freed.
  for (const WriteCall& c : calls)
    EXPECT_EQ(c.call(te.e()), uint32_t(ERR_WAL_TIMEOUT)) << c.name << " after the shutdown";
}
