// The history of plain batches reaches the segments and the query indexes in frame order even when a later frame
// finishes first; a frame late past the order's wait is overtaken, and both still land whole in every index; an
// append's window write-back holds up no later one, and a plain batch is answered without waiting for the window
// sync it made due; an append that waits for an earlier one's index turn points its locators meanwhile; the
// head-table pages a batch files into are populated before its turns; a handoff append runs its caller's side
// work while it waits for an index turn, or, with the filer, while the filer has yet to file it.
#include <string.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/transfer_test_support.h"
#include "query/ledger_query_append_order.h"
#include "query/ledger_query_filer.h"
#include "support/node_api.h"

using namespace xfertest;

namespace {

struct HeldFrame {
  std::atomic<uint32_t> calls{0};
  uint64_t held_seq = 0;
  uint64_t held_ticket = 0;
  std::thread poster;
  std::atomic<bool> later_done{false};
  Posted later{};
  bool release_when_waiting = true;  // else the held frame goes on only once the later one is done
  bool later_waited = false;         // the later frame was seen asleep in the held one's segment turn
  bool later_done_while_held = false;
};

// The first frame only: after its ticket, posts a later frame from another thread and holds until that frame
// waits for the held frame's turn (when release_when_waiting) or finishes (bounded), then lets the held frame go on.
void hold_first_frame(LedgerEngine* engine, uint32_t seq, void* ctx) {
  HeldFrame* h = static_cast<HeldFrame*>(ctx);
  if (h->calls.fetch_add(1) != 0) return;
  h->held_seq = seq;
  h->held_ticket = engine->query->append_order.tickets.load();
  h->poster = std::thread([engine, h] {
    h->later = post(engine, req("later", 2, 3, 20));
    h->later_done.store(true);
  });
  QueryAppendTurnSlot& slot =
      engine->query->append_order.steps[0].slots[(h->held_ticket + 1) % QUERY_APPEND_ORDER_SLOTS];
  for (int i = 0; i < 40000 && !h->later_done.load() && !(h->release_when_waiting && slot.sleepers.load() != 0); i++)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  h->later_waited = slot.sleepers.load() != 0;
  h->later_done_while_held = h->later_done.load();
}

struct HistoryRef {
  uint64_t seq;
  uint64_t segment;
  uint32_t slot;
};

std::vector<HistoryRef> timestamp_refs(LedgerEngine* e) {
  TimestampRef* refs = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(ledger_timestamp_index_copy_refs(&e->query->timestamp, &refs, &n), 0);
  std::vector<HistoryRef> out;
  for (uint32_t i = 0; i < n; i++)
    out.push_back({refs[i].batch_seq, refs[i].segment_id, refs[i].slot});
  free(refs);
  return out;
}

std::vector<uint64_t> account_history_seqs(LedgerEngine* e) {
  AccountHistoryRef* refs = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(ledger_account_history_index_copy_refs(&e->query->account_history, &refs, &n), 0);
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < n; i++)
    out.push_back(refs[i].batch_seq);
  free(refs);
  return out;
}

uint32_t facet_refs_of(LedgerEngine* e, uint64_t seq) {
  FacetTimeRef* refs = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(ledger_facet_time_index_collect(&e->query->facet_time, FACET_KIND_CURRENCY, CURRENCY, seq - 1, seq, 0, 0,
                                            &refs, &n),
            0);
  free(refs);
  return n;
}

uint32_t account_hits(LedgerEngine* e, uint64_t account, uint64_t seq) {
  uint8_t id[16];
  put_account_id(id, account);
  TimestampRef* refs = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(ledger_account_history_index_collect(&e->query->account_history, id, seq - 1, seq, &refs, &n), 0);
  free(refs);
  return n;
}

struct HoldRun {
  HeldFrame h;
  Posted held{};
};

// Posts "held" with the hook holding it as above, the order waiting `wait_ns` for a late frame.
void run_held(TransferEngine& f, uint64_t wait_ns, bool release_when_waiting, HoldRun* run) {
  run->h.release_when_waiting = release_when_waiting;
  for (uint64_t a = 1; a <= 3; a++)
    f.account(a);
  ASSERT_EQ(post(f.e(), req("before", 1, 3, 1)).status, OK);
  f.e()->query->append_order.wait_ns.store(wait_ns);
  engine_test_set_finalize_hook(hold_first_frame, &run->h);
  run->held = post(f.e(), req("held", 1, 2, 10));
  engine_test_set_finalize_hook(nullptr, nullptr);
  if (run->h.poster.joinable()) run->h.poster.join();
  ASSERT_EQ(run->held.status, OK);
  ASSERT_TRUE(run->h.later_done.load());
  ASSERT_EQ(run->h.later.status, OK);
  ASSERT_EQ(uint64_t(run->h.later.result.seq), run->h.held_seq + 1);
}

TEST(HistoryAppendOrder, ALaterFrameThatFinishesFirstWaitsForTheEarlierOnesHistory) {
  TransferEngine f;
  HoldRun run;
  run_held(f, 60ULL * 1000000000ULL, true, &run);  // far longer than the test takes: no overtaking
  EXPECT_TRUE(run.h.later_waited) << "the later frame did not wait for the held frame's history";
  EXPECT_FALSE(run.h.later_done_while_held) << "the later frame appended its history before the held frame's";
  EXPECT_EQ(f.e()->query->append_order.overtaken_total.load(), 0u);
  // Segments and indexes got the three frames' records in frame order: ascending seqs and slots.
  std::vector<HistoryRef> refs = timestamp_refs(f.e());
  ASSERT_EQ(refs.size(), 3u);
  for (size_t i = 1; i < refs.size(); i++) {
    EXPECT_LT(refs[i - 1].seq, refs[i].seq) << i;
    EXPECT_EQ(refs[i - 1].segment, refs[i].segment);
    EXPECT_LT(refs[i - 1].slot, refs[i].slot) << i;
  }
  EXPECT_EQ(refs[1].seq, run.h.held_seq);
  std::vector<uint64_t> seqs = account_history_seqs(f.e());
  ASSERT_EQ(seqs.size(), 6u);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

TEST(HistoryAppendOrder, AFrameLatePastTheWaitIsOvertakenAndBothLandInEveryIndex) {
  TransferEngine f;
  HoldRun run;
  run_held(f, 1000000, false, &run);  // 1 ms: the held frame is overtaken
  EXPECT_TRUE(run.h.later_done_while_held) << "the later frame waited out the held one";
  EXPECT_GE(f.e()->query->append_order.overtaken_total.load(), 1u);
  uint64_t held = run.h.held_seq, later = held + 1;
  // Out of frame order in the segments, yet every index holds each record once.
  std::vector<HistoryRef> refs = timestamp_refs(f.e());
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[1].seq, later);
  EXPECT_EQ(refs[2].seq, held);
  EXPECT_LT(refs[1].slot, refs[2].slot);
  EXPECT_EQ(account_hits(f.e(), 1, held), 1u);
  EXPECT_EQ(account_hits(f.e(), 2, held), 1u);
  EXPECT_EQ(account_hits(f.e(), 2, later), 1u);
  EXPECT_EQ(account_hits(f.e(), 3, later), 1u);
  EXPECT_EQ(facet_refs_of(f.e(), held), 1u);
  EXPECT_EQ(facet_refs_of(f.e(), later), 1u);
  // The next frame finds every turn past the overtaken ticket: it takes its turns without overtaking anything.
  uint64_t overtaken = f.e()->query->append_order.overtaken_total.load();
  ASSERT_EQ(post(f.e(), req("after", 3, 1, 5)).status, OK);
  refs = timestamp_refs(f.e());
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[3].seq, later + 1);
  EXPECT_EQ(f.e()->query->append_order.overtaken_total.load(), overtaken);
}

TEST(HistoryAppendOrder, ManyThreadsAppendHistoryInFrameOrder) {
  constexpr uint32_t THREADS = 8;
  constexpr uint32_t BATCHES = 20;
  constexpr uint32_t ITEMS = 8;
  EngineOptions o;
  o.tweak = [](NodeConfig* c) {
    c->index_memory_budget_bytes = 0;
    c->index_memory_pct = 0;  // no index evicts: every record stays to be checked
  };
  TransferEngine f(o);
  for (uint64_t a = 1; a <= 16; a++)
    f.account(a);
  f.e()->query->append_order.wait_ns.store(60ULL * 1000000000ULL);
  std::vector<std::thread> threads;
  std::atomic<uint32_t> refused{0};
  for (uint32_t t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      for (uint32_t b = 0; b < BATCHES; b++) {
        TransferRequest reqs[ITEMS];
        uint32_t statuses[ITEMS];
        for (uint32_t i = 0; i < ITEMS; i++)
          reqs[i] = req("m-" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i), 1 + (t + i) % 16,
                        1 + (t + i + 5) % 16, 1 + i);
        engine_transfer_batch(f.e(), reqs, ITEMS, nullptr, statuses);
        for (uint32_t i = 0; i < ITEMS; i++)
          refused.fetch_add(statuses[i] == OK ? 0 : 1);
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(f.e()->query->append_order.overtaken_total.load(), 0u);
  std::vector<HistoryRef> refs = timestamp_refs(f.e());
  ASSERT_EQ(refs.size(), size_t(THREADS) * BATCHES * ITEMS);
  for (size_t i = 1; i < refs.size(); i++) {
    ASSERT_LE(refs[i - 1].seq, refs[i].seq) << i;
    ASSERT_TRUE(refs[i - 1].segment < refs[i].segment ||
                (refs[i - 1].segment == refs[i].segment && refs[i - 1].slot < refs[i].slot))
        << i;
  }
  std::vector<uint64_t> seqs = account_history_seqs(f.e());
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

// A head table large enough to be mapped on its own: the pages a batch files its accounts into are populated by
// its append (the regions its accounts name are marked), and its history reads whole.
TEST(HistoryAppendOrder, TheHeadPagesABatchFilesIntoArePopulatedByTheTimeItIsFiled) {
  EngineOptions o;
  o.tweak = [](NodeConfig* c) { c->max_accounts = 100000; };  // 256 Ki heads, 7 MiB
  TransferEngine f(o);
  for (uint64_t a = 1; a <= 4; a++)
    f.account(a);
  AccountHistoryIndex& index = f.e()->query->account_history;
  ASSERT_NE(index.populated, nullptr);
  for (uint32_t i = 0; i < 4; i++)
    ASSERT_EQ(post(f.e(), req("populate-" + std::to_string(i), 1 + i, 1 + (i + 1) % 4, 10)).status, OK);
  EXPECT_EQ(account_history_seqs(f.e()).size(), 8u);  // each transfer under both accounts
  // Whoever got there first, the append or the open's background pass, every region holding a head in use is
  // marked populated once the batch is filed.
  constexpr uintptr_t REGION = uintptr_t(2) << 20;
  uintptr_t first = reinterpret_cast<uintptr_t>(index.heads) & ~(REGION - 1);
  uint32_t used = 0;
  for (uint32_t b = 0; b < index.bucket_count; b++) {
    if (index.heads[b].state != 1) continue;
    used++;
    uint64_t region = (reinterpret_cast<uintptr_t>(&index.heads[b]) - first) / REGION;
    EXPECT_NE(index.populated[region / 64].load() & (uint64_t(1) << (region % 64)), 0u) << "bucket " << b;
  }
  EXPECT_EQ(used, 4u);
}

// The first window write-back of the segments: the append that hands it back runs it, in this hook, only after its
// last turn; a later ticket's whole append then runs while it syncs, overtaking nothing.
struct WritebackHold {
  LedgerEngine* engine = nullptr;
  std::atomic<uint32_t> calls{0};
  uint64_t held_ticket = 0;
  int later_rc = -1;
  uint64_t later_overtaken = 0;
  std::function<int(uint64_t)> later;  // appends one record with a ticket
};
WritebackHold* g_writeback_hold = nullptr;

int hold_first_window_sync(const SegmentEntry*, uint64_t offset, uint64_t length, int phase) {
  WritebackHold* h = g_writeback_hold;
  if (h == nullptr || phase != 0 || offset != 0 || length != SEGMENT_WINDOW_BYTES || h->calls.fetch_add(1) != 0)
    return 0;
  h->held_ticket = h->engine->query->append_order.tickets.load();
  uint64_t ticket = ledger_query_append_ticket(h->engine);
  // The later append runs to its end on another thread while this one is held here (joined: bounded by the
  // order's wait even if it has to overtake).
  std::thread later([h, ticket] { h->later_rc = h->later(ticket); });
  later.join();
  h->later_overtaken = h->engine->query->append_order.overtaken_total.load();
  return 0;
}

TEST(HistoryAppendOrder, AWindowWritebackHoldsUpNoLaterAppend) {
  EngineOptions o;
  o.tweak = [](NodeConfig* c) {
    c->index_memory_budget_bytes = 0;
    c->index_memory_pct = 0;  // no index evicts: every record stays to be checked
  };
  TransferEngine f(o);
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  ASSERT_NE(e->segments, nullptr);
  // Long enough that a later append waiting on the held one's turn would be seen overtaking, short enough that
  // the test still ends if it does.
  e->query->append_order.wait_ns.store(200ULL * 1000000ULL);
  AccountRecord debit = f.record(1), credit = f.record(2);
  uint64_t next_seq = 1000;
  auto append = [&](uint64_t ticket, uint32_t count) {
    std::vector<QueryAppendEntry> entries(count);
    uint64_t seq = next_seq++;
    for (uint32_t i = 0; i < count; i++) {
      TransferRequest r = req("wb-" + std::to_string(seq) + "-" + std::to_string(i), 1, 2, 1);
      r.item_index = i;
      uint8_t id[32] = {};
      memcpy(id, &seq, sizeof seq);
      memcpy(id + 8, &i, sizeof i);
      uint32_t partition = partition_id_from_digest(id, e->partition_index.partition_count);
      if (ledger_query_append_init_posted(e, &entries[i], &r, id, &debit, &credit, 1, seq, seq, OK, partition) != 0)
        return -1;
    }
    return ledger_query_append_flush_ordered(e, ticket, entries.data(), count);
  };
  WritebackHold hold;
  hold.engine = e;
  hold.later = [&](uint64_t ticket) { return append(ticket, 1); };
  g_writeback_hold = &hold;
  g_segment_range_sync_hook = hold_first_window_sync;
  // Full batches until one completes the first 16 MiB window (a bounded number of them).
  constexpr uint32_t WINDOW_RECORDS = uint32_t(SEGMENT_WINDOW_BYTES / SEGMENT_SLOT_BYTES) + 1;
  for (uint32_t b = 0; b <= WINDOW_RECORDS / QUERY_APPEND_BATCH_MAX && hold.calls.load() == 0; b++)
    ASSERT_EQ(append(ledger_query_append_ticket(e), QUERY_APPEND_BATCH_MAX), 0) << b;
  g_segment_range_sync_hook = nullptr;
  g_writeback_hold = nullptr;
  ASSERT_EQ(hold.calls.load(), 1u) << "no append completed a window";
  EXPECT_EQ(hold.later_rc, 0);
  EXPECT_EQ(hold.later_overtaken, 0u) << "the later append waited on the held one's write-back and overtook it";
  EXPECT_EQ(e->query->append_order.overtaken_total.load(), 0u);
  // The later append's record follows the held batch everywhere.
  std::vector<HistoryRef> refs = timestamp_refs(e);
  ASSERT_FALSE(refs.empty());
  EXPECT_EQ(refs.back().seq, next_seq - 1);
  for (size_t i = 1; i < refs.size(); i++) {
    ASSERT_LE(refs[i - 1].seq, refs[i].seq) << i;
    ASSERT_TRUE(refs[i - 1].segment < refs[i].segment ||
                (refs[i - 1].segment == refs[i].segment && refs[i - 1].slot < refs[i].slot))
        << i;
  }
  std::vector<uint64_t> seqs = account_history_seqs(e);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

// The first window sync: held until the batch that made it due has been answered (bounded), noting on which
// thread it ran and whether the answer came while it was held.
struct WindowSyncHold {
  std::atomic<uint32_t> calls{0};
  std::atomic<bool> answered{false};
  std::atomic<bool> done{false};
  bool answered_while_held = false;
  pthread_t poster{};
  bool on_poster = false;
};
WindowSyncHold* g_window_sync_hold = nullptr;

int hold_window_until_answered(const SegmentEntry*, uint64_t offset, uint64_t length, int phase) {
  WindowSyncHold* h = g_window_sync_hold;
  if (h == nullptr || phase != 0 || offset != 0 || length != SEGMENT_WINDOW_BYTES || h->calls.fetch_add(1) != 0)
    return 0;
  h->on_poster = pthread_equal(pthread_self(), h->poster) != 0;
  for (int i = 0; i < 4000 && !h->answered.load(); i++)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  h->answered_while_held = h->answered.load();
  h->done.store(true);
  return 0;
}

TEST(HistoryAppendOrder, ABatchIsAnsweredWithoutWaitingForTheWindowSyncItMadeDue) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  ASSERT_NE(e->segments, nullptr);
  AccountRecord debit = f.record(1), credit = f.record(2);
  // History appended directly up to half a batch short of the first 16 MiB window (slot 0 holds the header).
  constexpr uint32_t WINDOW_RECORDS = uint32_t(SEGMENT_WINDOW_BYTES / SEGMENT_SLOT_BYTES);
  constexpr uint32_t BATCH = 1024;
  std::vector<QueryAppendEntry> entries(QUERY_APPEND_BATCH_MAX);
  uint64_t filled = 0;
  for (uint64_t seq = 1000; filled < WINDOW_RECORDS - BATCH / 2; seq++) {
    uint32_t n = uint32_t(std::min<uint64_t>(QUERY_APPEND_BATCH_MAX, WINDOW_RECORDS - BATCH / 2 - filled));
    for (uint32_t i = 0; i < n; i++) {
      TransferRequest r = req("fill-" + std::to_string(seq) + "-" + std::to_string(i), 1, 2, 1);
      r.item_index = i;
      uint8_t id[32] = {};
      memcpy(id, &seq, sizeof seq);
      memcpy(id + 8, &i, sizeof i);
      uint32_t partition = partition_id_from_digest(id, e->partition_index.partition_count);
      ASSERT_EQ(ledger_query_append_init_posted(e, &entries[i], &r, id, &debit, &credit, 1, seq, seq, OK, partition),
                0);
    }
    ASSERT_EQ(ledger_query_append_flush_batch(e, entries.data(), n), 0);
    filled += n;
  }
  uint32_t active = e->segments->active_index.load();
  ASSERT_LT(active, e->segments->count);
  ASSERT_EQ(e->segments->table[active].writeback_off.load(), 0u) << "no window was complete before the batch";
  // One plain batch completes the window.
  std::vector<TransferRequest> reqs;
  for (uint32_t i = 0; i < BATCH; i++)
    reqs.push_back(req("crossing-" + std::to_string(i), 1 + i % 2, 2 - i % 2, 1));
  std::vector<uint32_t> statuses(BATCH, ~0u);
  WindowSyncHold hold;
  hold.poster = pthread_self();
  g_window_sync_hold = &hold;
  g_segment_range_sync_hook = hold_window_until_answered;
  engine_transfer_batch(e, reqs.data(), BATCH, nullptr, statuses.data());
  hold.answered.store(true);
  for (int i = 0; i < 4000 && !hold.done.load(); i++)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  bool done = hold.done.load();
  // The sync goes on after its hold: the window is marked written back once it is through (bounded).
  for (int i = 0; i < 4000 && done && e->segments->table[active].writeback_off.load() < SEGMENT_WINDOW_BYTES; i++)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  uint64_t written_back = e->segments->table[active].writeback_off.load();
  g_segment_range_sync_hook = nullptr;
  g_window_sync_hold = nullptr;
  for (uint32_t i = 0; i < BATCH; i++)
    ASSERT_EQ(statuses[i], uint32_t(OK)) << i;
  ASSERT_EQ(hold.calls.load(), 1u) << "the batch completed no window";
  ASSERT_TRUE(done);
  EXPECT_FALSE(hold.on_poster) << "the window was synced on the batch's own thread";
  EXPECT_TRUE(hold.answered_while_held) << "the batch was answered only after the window sync";
  EXPECT_GE(written_back, SEGMENT_WINDOW_BYTES);
}

uint64_t locator_of(LedgerEngine* e, const uint8_t id[32]) { return partition_entry_of(e, id).location; }

// A posted transfer, then two tickets: `held` has done its segment step and not yet its index steps, and `waiting`
// comes after it with `entry`, a newer record of the same identity (same seq: the entry's seq does not pass it).
struct HeldIndexTurns : ::testing::Test {
  TransferEngine f;
  LedgerEngine* e = nullptr;
  Posted first{};
  const uint8_t* id = nullptr;
  uint64_t before = 0;  // the identity's locator after the post
  QueryAppendOrder* order = nullptr;
  uint64_t held = 0, waiting = 0;
  QueryAppendEntry entry{};

  void SetUp() override {
    f.account(1);
    f.account(2);
    e = f.e();
    first = post(e, req("pointed", 1, 2, 5));
    ASSERT_EQ(first.status, OK);
    id = first.result.identity;
    before = locator_of(e, id);
    ASSERT_NE(before, 0u);
    order = &e->query->append_order;
    order->wait_ns.store(60ULL * 1000000000ULL);  // no overtaking while the test holds the turn
    held = ledger_query_append_ticket(e);
    waiting = ledger_query_append_ticket(e);
    query_append_turn_pass(order, QUERY_APPEND_STEP_SEGMENTS, held);
    AccountRecord debit = f.record(1), credit = f.record(2);
    TransferRequest r = req("pointed", 1, 2, 5);
    uint32_t partition = partition_id_from_digest(id, e->partition_index.partition_count);
    ASSERT_EQ(ledger_query_append_init_posted(e, &entry, &r, id, &debit, &credit, 5, uint64_t(first.result.seq),
                                              first.result.timestamp, OK, partition),
              0);
  }
  // Polls (bounded) until `seen` or the append in `flushed` is done.
  template <class Seen>
  void poll(Seen seen, const std::atomic<bool>& flushed) {
    for (int i = 0; i < 4000 && !seen() && !flushed.load(); i++)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The waiting ticket's handoff append of `entry`, on a thread of its own.
  std::thread handoff(const QueryAppendSideWork* side, SegmentWriteback* window, int* rc, std::atomic<bool>* flushed) {
    return std::thread([=, this] {
      *rc = ledger_query_append_flush_ordered_handoff(e, waiting, &entry, 1, window, side);
      flushed->store(true);
    });
  }
  void release_held() {
    for (uint32_t step = QUERY_APPEND_STEP_ACCOUNT_HISTORY; step < QUERY_APPEND_STEPS; step++)
      query_append_turn_pass(order, step, held);
  }
};

// Without the filer (it could not start) an append files on its own thread, each index in its turn.
TEST_F(HeldIndexTurns, AnAppendWaitingForAnIndexTurnPointsItsLocatorsMeanwhile) {
  query_filer_stop(&e->query->filer);
  std::atomic<bool> flushed{false};
  int rc = -1;
  std::thread appender([&] {
    rc = ledger_query_append_flush_ordered(e, waiting, &entry, 1);
    flushed.store(true);
  });
  bool moved = false;
  poll([&] { return moved = locator_of(e, id) != before; }, flushed);
  bool flushed_early = flushed.load();
  release_held();
  appender.join();
  EXPECT_FALSE(flushed_early) << "the append did not wait for the held ticket's index turn";
  EXPECT_TRUE(moved) << "the locator moved only once the append had every index turn";
  EXPECT_EQ(rc, 0);
  EXPECT_NE(locator_of(e, id), before);
  EXPECT_EQ(order->overtaken_total.load(), 0u);
  // The record was filed in the indexes after the held ticket's turn, once.
  EXPECT_EQ(account_hits(e, 1, uint64_t(first.result.seq)), 2u);
}

// The handoff append leaves the locators to its caller: each entry carries its record's location, and the caller's
// side work, which may point them, runs while the append waits for an index turn, not after every turn (filing on
// its own thread, without the filer).
TEST_F(HeldIndexTurns, AHandoffAppendRunsItsSideWorkWhileWaitingForAnIndexTurn) {
  query_filer_stop(&e->query->filer);
  struct Side {
    QueryAppendEntry* entry;
    std::atomic<uint32_t> runs{0};
    uint64_t location_seen = 0;
  } side_state{&entry};
  QueryAppendSideWork side{[](void* c) {
                             auto* s = static_cast<Side*>(c);
                             s->location_seen = s->entry->location;
                             s->runs.fetch_add(1);
                           },
                           &side_state};
  std::atomic<bool> flushed{false};
  int rc = -1;
  SegmentWriteback window{};
  std::thread appender = handoff(&side, &window, &rc, &flushed);
  poll([&] { return side_state.runs.load() != 0; }, flushed);
  bool ran_while_held = side_state.runs.load() == 1 && !flushed.load();
  release_held();
  appender.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ran_while_held) << "the side work waited for the held ticket's index turns";
  EXPECT_EQ(side_state.runs.load(), 1u);
  EXPECT_NE(side_state.location_seen, 0u);
  EXPECT_EQ(entry.location, side_state.location_seen);
  EXPECT_EQ(locator_of(e, id), before) << "the handoff append pointed the locator itself";
  TxnSegmentRecord record;
  ASSERT_EQ(segment_read_record(e->segments, entry.location >> 24, uint32_t(entry.location & 0xFFFFFF), &record),
            SEGMENT_READ_OK);
  EXPECT_EQ(memcmp(record.bytes + TxnSegmentRecord::TRANSFER_ID, id, 32), 0);
  EXPECT_EQ(account_hits(e, 1, uint64_t(first.result.seq)), 2u);
}

// With the filer running, the append's filing waits behind whatever the filer is doing, not for index turns: the
// caller's side work runs meanwhile, and the append returns only once its references are in the indexes.
TEST_F(HeldIndexTurns, AHandoffAppendFiledByTheFilerRunsItsSideWorkMeanwhileAndReturnsFiled) {
  QueryFiler& filer = e->query->filer;
  ASSERT_EQ(filer.running, 1) << "the engine's open did not start the filer";
  release_held();  // index turns play no part in the filer's order
  std::atomic<bool> go{false};
  QueryFilerJob blocker;
  blocker.run = [](void* c) {
    auto* g = static_cast<std::atomic<bool>*>(c);
    for (int i = 0; i < 20000 && !g->load(); i++)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  };
  blocker.context = &go;
  ASSERT_TRUE(query_filer_submit(&filer, &blocker));
  uint64_t jobs_before = filer.jobs_total.load();
  std::atomic<uint32_t> side_runs{0};
  QueryAppendSideWork side{[](void* c) { static_cast<std::atomic<uint32_t>*>(c)->fetch_add(1); }, &side_runs};
  std::atomic<bool> flushed{false};
  int rc = -1;
  SegmentWriteback window{};
  std::thread appender = handoff(&side, &window, &rc, &flushed);
  poll([&] { return side_runs.load() != 0; }, flushed);
  bool ran_while_blocked = side_runs.load() == 1 && !flushed.load();
  uint32_t hits_while_blocked = account_hits(e, 1, uint64_t(first.result.seq));
  go.store(true);
  appender.join();
  query_filer_wait(&blocker);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ran_while_blocked) << "the side work waited for the filing";
  EXPECT_EQ(hits_while_blocked, 1u) << "the record was filed before the filer reached its job";
  EXPECT_EQ(account_hits(e, 1, uint64_t(first.result.seq)), 2u) << "the append returned before it was filed";
  EXPECT_EQ(filer.jobs_total.load(), jobs_before + 2);  // the blocker and the append
  EXPECT_EQ(order->overtaken_total.load(), 0u);
}

}  // namespace
