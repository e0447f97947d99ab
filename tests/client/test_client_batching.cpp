// The batching client against real in-process nodes and a scripted node: exactly-once delivery from many threads across
// a node restart, items gathered behind a batch on the wire and sent the moment it is answered, a lone item sent at
// once, one completion for a full batch, placement order, the adaptive size, the breaker, the item-by-item fallback,
// item judgement, the reject forms and the close / flush / connect cycle.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "client_fake_node.h"
#include "client_node_support.h"

using namespace clientfake;

namespace {

constexpr double LONG_LINGER_MS = 60000;  // no waiter times out: only a full batch or an explicit flush sends

struct Buffered {
  KavrinBufferedHandle* b = nullptr;
  Buffered(KavrinClientHandle* client, uint32_t batch_size, double linger_ms)
      : b(kavrin_buffered_new(client, batch_size, linger_ms)) {
    EXPECT_NE(b, nullptr);
  }
  ~Buffered() { kavrin_buffered_free(b); }
};

// Holds the scripted node's answer to its first request until the test opens it, so that batch stays on the wire
// while the test places items behind it. Every wait is bounded by FAKE_IO_TIMEOUT_MS.
struct HoldFirstAnswer {
  std::mutex m;
  std::condition_variable cv;
  bool first_seen = false;
  bool holding = false;
  bool open = false;
  // Called by the node's thread before it answers a request.
  void before_answer() {
    std::unique_lock<std::mutex> g(m);
    if (first_seen) return;
    first_seen = true;
    holding = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::milliseconds(FAKE_IO_TIMEOUT_MS), [&] { return open; });
    holding = false;
  }
  bool wait_holding() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(FAKE_IO_TIMEOUT_MS), [&] { return holding; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

// Bounded: true once the handle has n items placed and not yet answered.
bool wait_pending(KavrinBufferedHandle* b, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FAKE_IO_TIMEOUT_MS);
  while (kavrin_buffered_pending(b) != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A scripted node that answers transfer batches item by item with status 0, echoing each item's amount in its
// result's credit_posted (so every caller can tell its own answer), and records the txn ids of each frame.
struct EchoNode {
  HoldFirstAnswer hold;
  std::mutex m;
  std::vector<std::vector<std::string>> frames;
  FakeNode fake;
  EchoNode()
      : fake([this](uint8_t type, const std::vector<uint8_t>& payload) {
          hold.before_answer();
          return answer(type, payload);
        }) {}
  std::vector<uint8_t> answer(uint8_t type, const std::vector<uint8_t>& payload) {
    constexpr size_t RECORD = 128, RESULT = 96, TXN_LEN = 0, TXN_ID = 1, AMOUNT = 80, CREDIT_POSTED = 40;
    if (type != MSG_TRANSFER_BATCH || payload.size() < 4) return error_reply(19, "unexpected request");
    uint32_t n = get_u32le(payload.data());
    if (payload.size() != 4 + size_t(n) * RECORD) return error_reply(19, "bad batch");
    std::vector<uint8_t> reply(4 + size_t(n) * (4 + RESULT), 0);
    put_u32le(reply.data(), n);
    std::vector<std::string> txns;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* record = payload.data() + 4 + i * RECORD;
      txns.emplace_back(reinterpret_cast<const char*>(record + TXN_ID), std::min<size_t>(record[TXN_LEN], 36));
      memcpy(reply.data() + 4 + size_t(n) * 4 + i * RESULT + CREDIT_POSTED, record + AMOUNT, 8);
    }
    {
      std::lock_guard<std::mutex> g(m);
      frames.push_back(std::move(txns));
    }
    return reply_frame(MSG_REPLY_OK, reply);
  }
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
};

// One waiting transfer on its own thread; ok when it was answered 0 with its own amount echoed back.
struct Caller {
  std::atomic<bool> ok{false};
  std::thread thread;
  Caller(KavrinBufferedHandle* b, const std::string& txn, int64_t amount) {
    thread = std::thread([this, b, txn, amount] {
      KavrinTransfer t = test_transfer(txn, 1, 2, amount);
      KavrinTransferResult r;
      ok = kavrin_buffered_transfer(b, &t, &r) == 0 && r.status == 0 && r.credit_posted == amount;
    });
  }
  ~Caller() {
    if (thread.joinable()) thread.join();
  }
};

int64_t credits_posted(KavrinBufferedHandle* b, uint64_t account) {
  KavrinBalance balance;
  memset(&balance, 0, sizeof(balance));
  EXPECT_EQ(kavrin_buffered_get_balance(b, &balance, test_key(account)), 0);
  return balance.credits_posted;
}

}  // namespace

TEST(BufferedClient, CreationSizesAndNullHandles) {
  KavrinClientHandle c;
  kavrin_client_init(&c);
  EXPECT_EQ(kavrin_buffered_new(nullptr, 32, 2), nullptr);
  struct Case {
    uint32_t asked;
    uint32_t start;
  } cases[] = {{0, 32}, {1, 1}, {7, 7}, {1024, 1024}, {1025, 1024}, {5000, 1024}};
  for (const Case& k : cases) {
    KavrinBufferedHandle* b = kavrin_buffered_new(&c, k.asked, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(kavrin_buffered_current_batch_size(b), k.start) << k.asked;
    EXPECT_EQ(kavrin_buffered_pending(b), 0u);
    kavrin_buffered_free(b);
  }
  KavrinTransferResult r;
  EXPECT_EQ(kavrin_buffered_flush(nullptr), -1);
  EXPECT_EQ(kavrin_buffered_pending(nullptr), 0u);
  EXPECT_EQ(kavrin_buffered_current_batch_size(nullptr), 0u);
  EXPECT_EQ(kavrin_buffered_connect(nullptr), -1);
  EXPECT_EQ(kavrin_buffered_close(nullptr), -1);
  EXPECT_EQ(kavrin_buffered_commit(nullptr, nullptr, &r), -1);
  kavrin_buffered_free(nullptr);
}

// Many threads, one handle, a node restarted between two halves of the run while the client still holds the old
// connection: every transfer is posted exactly once, resent ones are answered as duplicates, balances add up.
TEST(BufferedClient, EveryTransferIsDeliveredExactlyOnceAcrossANodeRestart) {
  RestartableNode node;
  constexpr int THREADS = 8, EACH = 30, RESENT = 3;
  create_test_accounts(node.port, 1, 2 * THREADS);
  clienttest::ClientUnderTest client(node.port);
  Buffered buffered(client.get(), 16, 1.0);
  std::vector<std::atomic<int>> posted(THREADS * EACH), duplicate(THREADS * EACH);
  auto deliver = [&](int thread, int first, int last) {
    for (int i = first; i < last; i++) {
      KavrinTransfer t =
          test_transfer("x" + std::to_string(thread) + "-" + std::to_string(i), 1 + 2 * thread, 2 + 2 * thread, i + 1);
      // An item that met the dead connection fails with status -1 and is sent again by the application.
      for (int attempt = 0; attempt < 5; attempt++) {
        KavrinTransferResult r;
        if (kavrin_buffered_transfer(buffered.b, &t, &r) != 0) {
          EXPECT_EQ(r.status, -1) << "only an unanswered item fails here";
          continue;
        }
        (r.status == 0 ? posted : duplicate)[thread * EACH + i]++;
        break;
      }
    }
  };
  auto run_phase = [&](int first, int last) {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
      threads.emplace_back(deliver, t, first, last);
    for (std::thread& th : threads)
      th.join();
  };
  run_phase(0, EACH / 2);
  node.restart();
  run_phase(EACH / 2 - RESENT, EACH);
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
  for (int t = 0; t < THREADS; t++) {
    for (int i = 0; i < EACH; i++) {
      bool resent = i >= EACH / 2 - RESENT && i < EACH / 2;
      EXPECT_EQ(posted[t * EACH + i].load(), 1) << t << "/" << i;
      EXPECT_EQ(duplicate[t * EACH + i].load(), resent ? 1 : 0) << t << "/" << i;
    }
    EXPECT_EQ(credits_posted(buffered.b, 2 + 2 * t), EACH * (EACH + 1) / 2) << "thread " << t;
  }
  // Everything again in one pass: all duplicates, nothing moves.
  run_phase(0, EACH);
  for (int n = 0; n < THREADS * EACH; n++)
    EXPECT_EQ(posted[n].load(), 1);
  EXPECT_EQ(credits_posted(buffered.b, 2), EACH * (EACH + 1) / 2);
}

// Items placed while a batch is on the wire wait behind it and leave together, as one batch message, once it is
// answered; every caller gets its own item's answer.
TEST(BufferedClient, ItemsPlacedWhileABatchIsOnTheWireLeaveTogetherWhenItIsAnswered) {
  EchoNode node;
  clienttest::ClientUnderTest client(node.fake.port);
  Buffered buffered(client.get(), 32, 0);
  auto holder = std::make_unique<Caller>(buffered.b, "hold", 1000);
  ASSERT_TRUE(node.hold.wait_holding());
  constexpr int BEHIND = 20;  // fewer than the batch size: only the answer on the wire lets them go
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < BEHIND; i++)
    callers.push_back(std::make_unique<Caller>(buffered.b, "g-" + std::to_string(i), i + 1));
  ASSERT_TRUE(wait_pending(buffered.b, BEHIND + 1));
  node.hold.release();
  holder->thread.join();
  EXPECT_TRUE(holder->ok);
  for (auto& c : callers) {
    c->thread.join();
    EXPECT_TRUE(c->ok) << "every caller gets its own item's answer";
  }
  auto frames = node.seen();
  ASSERT_EQ(frames.size(), 2u) << "the items behind the first batch left as one batch message";
  EXPECT_EQ(frames[0], std::vector<std::string>{"hold"});
  std::vector<std::string> behind = frames[1];
  std::sort(behind.begin(), behind.end());
  std::vector<std::string> expected;
  for (int i = 0; i < BEHIND; i++)
    expected.push_back("g-" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(behind, expected);
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
}

// With a 60-second linger, a lone waiting caller is still answered at once: its item leaves because the connection
// is free, not because a timer ran out.
TEST(BufferedClient, ALoneItemIsSentAtOnceWhenTheConnectionIsFree) {
  EchoNode node;
  node.hold.release();
  clienttest::ClientUnderTest client(node.fake.port);
  Buffered buffered(client.get(), 32, LONG_LINGER_MS);
  auto lone = std::async(std::launch::async, [&] {
    int answered = 0;
    for (int i = 0; i < 2; i++) {
      KavrinTransfer t = test_transfer("lone-" + std::to_string(i), 1, 2, 9 + i);
      KavrinTransferResult r;
      if (kavrin_buffered_transfer(buffered.b, &t, &r) == 0 && r.status == 0 && r.credit_posted == 9 + i) answered++;
    }
    return answered;
  });
  // Half the linger: an item that waited for the timer would not be back by then.
  ASSERT_EQ(lone.wait_for(std::chrono::milliseconds(int64_t(LONG_LINGER_MS / 2))), std::future_status::ready);
  EXPECT_EQ(lone.get(), 2);
  EXPECT_EQ(node.seen().size(), 2u) << "each item left alone";
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
  EXPECT_EQ(kavrin_buffered_current_batch_size(buffered.b), 32u);
}

// A queue that reaches its batch size behind the batch on the wire leaves whole as soon as the connection is free,
// without waiting for the linger: all its callers are released by one completion and the size doubles.
TEST(BufferedClient, AFullBatchFromManyThreadsIsOneCompletionAndDoublesTheSize) {
  EchoNode node;
  clienttest::ClientUnderTest client(node.fake.port);
  Buffered buffered(client.get(), 32, LONG_LINGER_MS);
  auto holder = std::make_unique<Caller>(buffered.b, "hold", 1000);
  ASSERT_TRUE(node.hold.wait_holding());
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < 32; i++)
    callers.push_back(std::make_unique<Caller>(buffered.b, "full-" + std::to_string(i), i + 1));
  ASSERT_TRUE(wait_pending(buffered.b, 33));
  node.hold.release();
  holder.reset();
  int ok = 0;
  for (auto& c : callers) {
    c->thread.join();
    ok += c->ok ? 1 : 0;
  }
  EXPECT_EQ(ok, 32);
  auto frames = node.seen();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].size(), 32u) << "the full queue went as one batch message";
  EXPECT_EQ(kavrin_buffered_current_batch_size(buffered.b), 64u);
}

// Items wait in placement order: those placed behind the batch on the wire (callers that do not wait, then one that
// does) leave in that order in one message once it is answered; the next ones follow after them.
TEST(BufferedClient, ItemsLeaveInPlacementOrder) {
  EchoNode node;
  clienttest::ClientUnderTest client(node.fake.port);
  Buffered buffered(client.get(), 32, LONG_LINGER_MS);
  auto holder = std::make_unique<Caller>(buffered.b, "hold", 1000);
  ASSERT_TRUE(node.hold.wait_holding());
  std::vector<std::string> behind, after;
  for (int i = 0; i < 10; i++) {
    behind.push_back("o-" + std::to_string(i));
    KavrinTransfer t = test_transfer(behind.back(), 1, 2, 1);
    ASSERT_EQ(kavrin_buffered_transfer(buffered.b, &t, nullptr), 0);  // does not wait
  }
  behind.push_back("o-10");
  Caller last(buffered.b, "o-10", 5);
  ASSERT_TRUE(wait_pending(buffered.b, 12));
  node.hold.release();
  holder->thread.join();
  last.thread.join();
  EXPECT_TRUE(last.ok);
  for (int i = 11; i < 14; i++) {
    after.push_back("o-" + std::to_string(i));
    KavrinTransfer t = test_transfer(after.back(), 1, 2, 1);
    ASSERT_EQ(kavrin_buffered_transfer(buffered.b, &t, nullptr), 0);
  }
  ASSERT_EQ(kavrin_buffered_flush(buffered.b), 0);
  auto frames = node.seen();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], behind);
  EXPECT_EQ(frames[2], after);
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
}

// A batch that fills up behind the one on the wire, from a caller that does not wait, is not left behind: that
// caller waits for the connection and sends it.
TEST(BufferedClient, AFullBatchOfCallersThatDoNotWaitLeavesWhenTheConnectionIsFree) {
  EchoNode node;
  clienttest::ClientUnderTest client(node.fake.port);
  Buffered buffered(client.get(), 4, LONG_LINGER_MS);
  auto holder = std::make_unique<Caller>(buffered.b, "hold", 1000);
  ASSERT_TRUE(node.hold.wait_holding());
  auto filler = std::async(std::launch::async, [&] {
    int placed = 0;
    for (int i = 0; i < 4; i++) {
      KavrinTransfer t = test_transfer("nf-" + std::to_string(i), 1, 2, 1);
      placed += kavrin_buffered_transfer(buffered.b, &t, nullptr) == 0 ? 1 : 0;
    }
    return placed;
  });
  ASSERT_TRUE(wait_pending(buffered.b, 5));
  node.hold.release();
  holder->thread.join();
  EXPECT_EQ(filler.get(), 4);
  auto frames = node.seen();
  ASSERT_EQ(frames.size(), 2u) << "no flush was needed";
  EXPECT_EQ(frames[1], (std::vector<std::string>{"nf-0", "nf-1", "nf-2", "nf-3"}));
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
}

TEST(BufferedClient, BatchSizeGrowsOnFullFlushesAndShrinksAfterSixtyFourSmallOnes) {
  // Room in one WAL frame for a batch of 1024 transfers.
  clienttest::NodeUnderTest node([](NodeConfig& c) { c.wal_max_payload_bytes = 1 << 20; });
  create_test_accounts(node.port(), 1, 2);
  clienttest::ClientUnderTest client(node.port());
  Buffered buffered(client.get(), 32, LONG_LINGER_MS);
  int next = 0;
  int64_t total = 0;
  // Items without a result pointer never wait: the call that fills the batch sends it.
  auto place = [&](int n) {
    for (int i = 0; i < n; i++) {
      KavrinTransfer t = test_transfer("grow-" + std::to_string(next++), 1, 2, 1);
      ASSERT_EQ(kavrin_buffered_transfer(buffered.b, &t, nullptr), 0) << client.error();
      total++;
    }
  };
  for (uint32_t size : {32u, 64u, 128u}) {
    place(int(size));
    EXPECT_EQ(kavrin_buffered_current_batch_size(buffered.b), size * 2);
    EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
  }
  for (int i = 0; i < 63; i++) {
    place(1);
    ASSERT_EQ(kavrin_buffered_flush(buffered.b), 0);
  }
  EXPECT_EQ(kavrin_buffered_current_batch_size(buffered.b), 256u);
  place(1);
  ASSERT_EQ(kavrin_buffered_flush(buffered.b), 0);
  EXPECT_EQ(kavrin_buffered_current_batch_size(buffered.b), 128u);
  for (uint32_t size : {128u, 256u, 512u}) {
    place(int(size));
    EXPECT_EQ(kavrin_buffered_current_batch_size(buffered.b), size * 2);
  }
  place(1024);
  EXPECT_EQ(kavrin_buffered_current_batch_size(buffered.b), 1024u) << "a full flush at 1024 stays at 1024";
  EXPECT_EQ(credits_posted(buffered.b, 2), total);
}

TEST(BufferedClient, TenFailedFlushesOpenTheBreaker) {
  KavrinClientHandle c;  // never connected: every flush fails to reconnect
  kavrin_client_init(&c);
  Buffered buffered(&c, 1, 2);
  KavrinTransfer t = test_transfer("brk-1", 1, 2, 1);
  const std::string breaker =
      "buffered client circuit breaker open after 10 consecutive failures; "
      "next attempt in under 1000 ms";
  for (int i = 0; i < 10; i++) {
    KavrinTransferResult r;
    EXPECT_EQ(kavrin_buffered_transfer(buffered.b, &t, &r), -1);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(std::string(kavrin_client_last_error(&c)).rfind("cannot reconnect", 0), 0u) << i;
  }
  for (int i = 0; i < 2; i++) {
    KavrinTransferResult r;
    EXPECT_EQ(kavrin_buffered_transfer(buffered.b, &t, &r), -1);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(std::string(kavrin_client_last_error(&c)), breaker) << "a refused flush does not count";
  }
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
}

TEST(BufferedClient, AServerThatDoesNotKnowBatchesIsServedItemByItemFromThenOn) {
  std::atomic<int> multi_item_frames{0}, single_item_frames{0};
  HoldFirstAnswer hold;
  FakeNode fake([&](uint8_t type, const std::vector<uint8_t>& payload) {
    hold.before_answer();
    uint32_t count = payload.size() >= 4 ? get_u32le(payload.data()) : 0;
    if (count > 1) {
      multi_item_frames++;
      return error_reply(19, "unknown msg_type");
    }
    single_item_frames++;
    (void)type;
    return single_item_reply(0);
  });
  clienttest::ClientUnderTest client(fake.port);
  Buffered buffered(client.get(), 2, LONG_LINGER_MS);
  auto callers = [&](int n, bool reserve, const std::string& prefix) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
      threads.emplace_back([&, i] {
        KavrinTransfer t = test_transfer(prefix + std::to_string(i), 1, 2, 1);
        KavrinTransferResult r;
        int rc = reserve ? kavrin_buffered_reserve(buffered.b, &t, &r) : kavrin_buffered_transfer(buffered.b, &t, &r);
        if (rc == 0 && r.status == 0) ok++;
      });
    }
    for (std::thread& th : threads)
      th.join();
    return ok.load();
  };
  // A lone first item goes out at once and is held there; two callers fill the queue behind it, so a two-item
  // batch message leaves when it is answered.
  std::thread first([&] { EXPECT_EQ(callers(1, false, "fb0-"), 1); });
  EXPECT_TRUE(hold.wait_holding());
  std::thread behind([&] { EXPECT_EQ(callers(2, false, "fb-"), 2); });
  EXPECT_TRUE(wait_pending(buffered.b, 3));
  hold.release();  // joined below whatever the checks above found
  first.join();
  behind.join();
  EXPECT_EQ(multi_item_frames.load(), 1);
  EXPECT_EQ(single_item_frames.load(), 3);
  EXPECT_EQ(kavrin_buffered_current_batch_size(buffered.b), 4u) << "the size still adapts";
  EXPECT_EQ(callers(4, false, "fb2-"), 4);
  EXPECT_EQ(callers(2, true, "fb3-"), 2);
  EXPECT_EQ(multi_item_frames.load(), 1) << "every queue now sends one item per message";
  EXPECT_EQ(single_item_frames.load(), 9);
}

TEST(BufferedClient, ItemsAreJudgedAndBadRequestsNeverQueued) {
  clienttest::NodeUnderTest node;
  create_test_accounts(node.port(), 1, 2);
  clienttest::ClientUnderTest client(node.port());
  Buffered buffered(client.get(), 32, 0);
  KavrinTransferResult r;
  // A refused item fails the call when a result is given, with the status as the client's last status.
  KavrinTransfer unknown = test_transfer("judge-1", 1, 99, 5);
  EXPECT_EQ(kavrin_buffered_transfer(buffered.b, &unknown, &r), -1);
  ASSERT_GT(r.status, 1);
  EXPECT_EQ(client.status(), r.status);
  EXPECT_EQ(client.error(), "server error " + std::to_string(r.status) + ": " + kavrin_status_name(r.status));
  // Without a result the call returns at once and the item waits for a flush.
  KavrinTransfer later = test_transfer("judge-2", 1, 2, 5);
  EXPECT_EQ(kavrin_buffered_transfer(buffered.b, &later, nullptr), 0);
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 1u);
  EXPECT_EQ(kavrin_buffered_flush(buffered.b), 0);
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
  EXPECT_EQ(credits_posted(buffered.b, 2), 5);
  // Requests refused before anything is queued.
  KavrinTransfer empty = test_transfer("", 1, 2, 5);
  EXPECT_EQ(kavrin_buffered_transfer(buffered.b, &empty, &r), -1);
  EXPECT_EQ(client.error(), "txn_id is required");
  KavrinTransfer unterminated = test_transfer("x", 1, 2, 5);
  memset(unterminated.txn_id, 'a', sizeof(unterminated.txn_id));
  EXPECT_EQ(kavrin_buffered_reserve(buffered.b, &unterminated, &r), -1);
  EXPECT_EQ(client.error(), "txn_id must be NUL-terminated within 36 bytes");
  EXPECT_EQ(kavrin_buffered_commit(buffered.b, nullptr, &r), -1);
  EXPECT_EQ(client.error(), "transfer_id is required");
  EXPECT_EQ(kavrin_buffered_commit_by_key(buffered.b, 0, LEDGER, CURRENCY, "", &r), -1);
  EXPECT_EQ(client.error(), "failed to derive transfer_id from source/currency/txn_id");
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
  // A reservation committed by its key.
  KavrinTransfer hold = test_transfer("judge-hold", 1, 2, 7);
  ASSERT_EQ(kavrin_buffered_reserve(buffered.b, &hold, &r), 0) << client.error();
  ASSERT_EQ(kavrin_buffered_commit_by_key(buffered.b, 0, LEDGER, CURRENCY, "judge-hold", &r), 0) << client.error();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(credits_posted(buffered.b, 2), 12);
}

TEST(BufferedClient, RejectFormsCheckTheirInputAndRecordOnce) {
  clienttest::NodeUnderTest node;
  create_test_accounts(node.port(), 1, 2);
  clienttest::ClientUnderTest client(node.port());
  Buffered buffered(client.get(), 32, 0);
  KavrinTransferResult r;
  std::string long_txn(37, 'r');
  struct Case {
    uint32_t source, currency;
    const char* txn;
    int64_t amount;
    uint32_t reason;
    const char* text;
  } refused[] = {
      {1, CURRENCY, "", 5, 0, "reject.txn_id is required"},
      {1, CURRENCY, long_txn.c_str(), 5, 0, "txn_id must be NUL-terminated within 36 bytes"},
      {0, CURRENCY, "rj", 5, 0, "reject.source_id is required and must be > 0"},
      {1, 0, "rj", 5, 0, "reject.currency is required and must be > 0"},
      {1, CURRENCY, "rj", -1, 0, "reject.amount must be >= 0"},
      {1, CURRENCY, "rj", 5, 0xFFFF0001u,
       "reject.reason_code 0xFFFF0000-0xFFFFFFFF is reserved for "
       "engine-originated declines and cannot be supplied "
       "by a caller"},
  };
  for (const Case& k : refused) {
    EXPECT_EQ(kavrin_buffered_reject_by_key(buffered.b, k.source, k.currency, k.txn, k.amount, 0, k.reason, 0, &r), -1);
    EXPECT_EQ(client.error(), k.text);
  }
  EXPECT_EQ(kavrin_buffered_reject(buffered.b, nullptr, &r), -1);
  EXPECT_EQ(client.error(), "reject payload is required");
  KavrinReject no_ledger;
  memset(&no_ledger, 0, sizeof(no_ledger));
  no_ledger.source_id = 1;
  no_ledger.currency = CURRENCY;
  no_ledger.txn_id = "rj";
  EXPECT_EQ(kavrin_buffered_reject(buffered.b, &no_ledger, &r), -1);
  EXPECT_EQ(client.error(), "reject.ledger_id is required and must be > 0");
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
  // Recorded (ledger 0 is ledger 1), then answered as a repeat; no money moves.
  ASSERT_EQ(kavrin_buffered_reject_by_key_ex(buffered.b, 1, CURRENCY, "rj-1", 5, 0, 1, 7919, 2, 2 * 7919, 77, 0, &r), 0)
      << client.error();
  EXPECT_EQ(r.status, 41);
  ASSERT_EQ(kavrin_buffered_reject_by_key_ex(buffered.b, 1, CURRENCY, "rj-1", 5, 0, 1, 7919, 2, 2 * 7919, 77, 0, &r), 0)
      << client.error();
  EXPECT_TRUE(r.status == 1 || r.status == 41) << r.status;
  EXPECT_EQ(credits_posted(buffered.b, 2), 0);
}

TEST(BufferedClient, FlushAfterCloseIsRefusedUntilConnectedAgain) {
  clienttest::NodeUnderTest node;
  create_test_accounts(node.port(), 1, 2);
  clienttest::ClientUnderTest client(node.port());
  Buffered buffered(client.get(), 32, 0);
  KavrinTransfer t = test_transfer("cl-1", 1, 2, 3);
  EXPECT_EQ(kavrin_buffered_transfer(buffered.b, &t, nullptr), 0);
  EXPECT_EQ(kavrin_buffered_close(buffered.b), 0);  // flushes what was queued
  EXPECT_EQ(kavrin_buffered_pending(buffered.b), 0u);
  EXPECT_LT(client->sock, 0);
  EXPECT_EQ(kavrin_buffered_flush(buffered.b), -1);
  EXPECT_EQ(client.error(), "buffered client is closed");
  // Items placed while closed fail at their flush: the saved options went with the close.
  KavrinTransfer t2 = test_transfer("cl-2", 1, 2, 4);
  KavrinTransferResult r;
  EXPECT_EQ(kavrin_buffered_transfer(buffered.b, &t2, &r), -1);
  EXPECT_EQ(r.status, -1);
  KavrinClientOptions o = clienttest::node_options(node.port());
  ASSERT_EQ(kavrin_client_connect(client.get(), &o), 0);
  ASSERT_EQ(kavrin_buffered_connect(buffered.b), 0) << client.error();  // reconnects with the saved options
  EXPECT_EQ(kavrin_buffered_flush(buffered.b), 0);
  EXPECT_EQ(kavrin_buffered_transfer(buffered.b, &t2, &r), 0) << client.error();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(credits_posted(buffered.b, 2), 7);
}
