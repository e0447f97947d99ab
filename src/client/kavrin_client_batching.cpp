// The batching client (kavrin_buffered_*): eight per-kind queues, each with two banks of 1024 preallocated slots: one
// takes new items while the other is on the wire. A queue leaves as one batch message when the connection is free and
// it holds a waiting caller's item, when it holds its current batch size, or on an explicit flush.
// Invariant: at most one batch of a handle is on the wire; a waiter is released exactly when its batch is answered or
// failed, and batches of a queue leave and complete in placement order. Callers: application threads through the
// public calls of kavrin_batching.h; no thread of its own.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "kavrin_batching.h"
#include "kavrin_client_internal.h"

namespace {

constexpr uint32_t BQ_SLOTS = KAVRIN_BUFFERED_QUEUE_SLOTS;
constexpr uint32_t BQ_BANKS = 2;  // one filling, one on the wire: a handle keeps one batch in flight
constexpr uint32_t BQ_SHRINK_STREAK = 64;
// Bounds a wait whose wake-up is another thread's job (the sender's completion): a safety net, not a timer.
constexpr int64_t BQ_RECHECK_NS = 1000000000;
constexpr uint8_t REJECT_FLAG = 0x10;
constexpr int32_t STATUS_OK = 0, STATUS_OK_DUPLICATE = 1, STATUS_ERR_CONFIG = 19, STATUS_UPSTREAM_REJECTED = 41;
constexpr int32_t NOT_ANSWERED = -1;

struct BqKind {
  const char* name;
  size_t item_bytes;  // the request record placed in a slot
  bool tiered;        // results are KavrinTieredResult
};

// Indexed by kind number.
const BqKind BQ_KIND[KAVRIN_BQ_KIND_COUNT] = {
    {"transfer", sizeof(KavrinTransfer), false},
    {"reserve", sizeof(KavrinTransfer), false},
    {"commit", KAVRIN_TRANSFER_ID_BYTES, false},
    {"rollback", KAVRIN_TRANSFER_ID_BYTES, false},
    {"tiered_transfer", sizeof(KavrinTieredTransfer), true},
    {"tiered_reserve", sizeof(KavrinTieredTransfer), true},
    {"tiered_commit", KAVRIN_TRANSFER_ID_BYTES, true},
    {"tiered_rollback", KAVRIN_TRANSFER_ID_BYTES, true},
};

size_t bq_result_bytes(uint32_t kind) {
  return BQ_KIND[kind].tiered ? sizeof(KavrinTieredResult) : sizeof(KavrinTransferResult);
}

int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int64_t mono_ms() { return mono_ns() / 1000000; }

}  // namespace

// One batch's worth of slots: the items as placed, the results the sender writes, where each result goes.
struct BqBank {
  std::unique_ptr<uint8_t[]> items;    // BQ_SLOTS records of the kind's item size
  std::unique_ptr<uint8_t[]> results;  // BQ_SLOTS result records of the kind's result size
  void* waiter_result[BQ_SLOTS] = {};  // null: nobody waits for that slot
  uint32_t count = 0;                  // slots 0..count-1 are in use, in placement order
  uint32_t waiters = 0;                // slots whose caller waits for the answer
  uint64_t first_order = 0;            // handle-wide placement number of slot 0: the oldest queue leaves first
  std::condition_variable answered;    // the bank's batch was answered or failed
};

struct KavrinBatchQueue {
  BqBank banks[BQ_BANKS];
  uint64_t filling_batch = 1;   // the batch taking new items, in banks[filling_batch % BQ_BANKS]
  uint64_t answered_batch = 0;  // every batch up to this one is answered or failed
  uint64_t flush_through = 0;   // an explicit flush wants every batch up to this one sent
  uint32_t current_batch_size = 0;
  uint32_t under_full_streak = 0;
};

struct KavrinBufferedHandle {
  KavrinClientHandle* client = nullptr;
  std::mutex lock;
  KavrinBatchQueue* queues[KAVRIN_BQ_KIND_COUNT] = {};
  uint32_t start_batch_size = 0;
  double linger_ms = 0;
  int64_t linger_ns = 0;
  uint32_t batch_mode = 1;
  uint32_t consecutive_failures = 0;
  uint32_t breaker_threshold = KAVRIN_BUFFERED_BREAKER_THRESHOLD;
  int64_t breaker_open_until_ms = 0;
  uint32_t closed = 0;
  bool sending = false;     // a batch is on the wire; its sender runs the exchange without the lock
  uint64_t next_order = 0;  // placement number of the latest item, across queues
  // The gather after an answer: the waiting callers it released, the waiting items placed since, and until when a
  // queue holds for the rest (the bound after the answer, or after the first of them is back). Callers answered
  // together come back together; sending the first alone would split them into two groups taking turns on the
  // connection, each waiting a whole round trip for the other.
  uint32_t gather_expected = 0;
  uint32_t gather_placed = 0;
  int64_t gather_until_ns = 0;
  int64_t gather_bound_ns = 0;   // one linger, or how long that answer took when shorter
  std::condition_variable idle;  // a batch was answered: flushers and callers waiting for a free slot
};

namespace {

using Guard = std::unique_lock<std::mutex>;

BqBank& bq_filling(KavrinBatchQueue* q) { return q->banks[q->filling_batch % BQ_BANKS]; }
BqBank& bq_bank_of(KavrinBatchQueue* q, uint64_t batch) { return q->banks[batch % BQ_BANKS]; }

uint8_t* bq_item(BqBank& b, uint32_t kind, uint64_t slot) { return b.items.get() + slot * BQ_KIND[kind].item_bytes; }
uint8_t* bq_result(BqBank& b, uint32_t kind, uint64_t slot) { return b.results.get() + slot * bq_result_bytes(kind); }

// The status field sits at the same offset in both result records.
static_assert(offsetof(KavrinTransferResult, status) == offsetof(KavrinTieredResult, status));
void bq_fail_result(uint8_t* result, uint32_t kind, int32_t status) {
  memset(result, 0, bq_result_bytes(kind));
  memcpy(result + offsetof(KavrinTransferResult, status), &status, sizeof(status));
}
int32_t bq_result_status(const uint8_t* result) {
  int32_t status;
  memcpy(&status, result + offsetof(KavrinTransferResult, status), sizeof(status));
  return status;
}

KavrinBatchQueue* bq_alloc(uint32_t kind, uint32_t batch_size) {
  std::unique_ptr<KavrinBatchQueue> q(new (std::nothrow) KavrinBatchQueue());
  if (!q) return nullptr;
  for (BqBank& b : q->banks) {
    b.items.reset(new (std::nothrow) uint8_t[BQ_SLOTS * BQ_KIND[kind].item_bytes]());
    b.results.reset(new (std::nothrow) uint8_t[BQ_SLOTS * bq_result_bytes(kind)]());
    if (!b.items || !b.results) return nullptr;
  }
  q->current_batch_size = batch_size;
  return q.release();
}

// The per-item single-message fallback; the bank's n items, slot order. Non-zero when some item got no per-item
// answer: the first unanswered item's known status, or -1 when none was known (a lost connection).
int buffered_send_items(KavrinClientHandle* c, uint32_t kind, BqBank& bank, uint64_t n) {
  int result = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint8_t* item = bq_item(bank, kind, i);
    uint8_t* out = bq_result(bank, kind, i);
    bq_fail_result(out, kind, NOT_ANSWERED);
    int rc = -1;
    if (c->sock >= 0) {
      auto* plain = reinterpret_cast<KavrinTransferResult*>(out);
      auto* tiered = reinterpret_cast<KavrinTieredResult*>(out);
      switch (kind) {
        case KAVRIN_BQ_TRANSFER:
          rc = kavrin_transfer(c, reinterpret_cast<const KavrinTransfer*>(item), plain);
          break;
        case KAVRIN_BQ_RESERVE:
          rc = kavrin_reserve(c, reinterpret_cast<const KavrinTransfer*>(item), plain);
          break;
        case KAVRIN_BQ_COMMIT:
          rc = kavrin_commit(c, item, plain);
          break;
        case KAVRIN_BQ_ROLLBACK:
          rc = kavrin_rollback(c, item, plain);
          break;
        case KAVRIN_BQ_TIERED_TRANSFER:
          rc = kavrin_tiered_transfer(c, reinterpret_cast<const KavrinTieredTransfer*>(item), tiered);
          break;
        case KAVRIN_BQ_TIERED_RESERVE:
          rc = kavrin_tiered_reserve(c, reinterpret_cast<const KavrinTieredTransfer*>(item), tiered);
          break;
        case KAVRIN_BQ_TIERED_COMMIT:
          rc = kavrin_tiered_commit(c, item, tiered);
          break;
        default:
          rc = kavrin_tiered_rollback(c, item, tiered);
          break;
      }
    }
    if (rc == 0 || bq_result_status(out) != NOT_ANSWERED) continue;
    int32_t known = (c->sock >= 0 && c->last_status != -1) ? c->last_status : NOT_ANSWERED;
    if (known != NOT_ANSWERED) bq_fail_result(out, kind, known);
    // A lost connection counts too, so the breaker sees a fallback that answered nothing.
    if (result == 0) result = known != NOT_ANSWERED ? known : -1;
  }
  return result;
}

// One batch message for the bank's n items through the kind's batch sender. 0 when the reply decoded.
int bq_send_batch(KavrinClientHandle* c, uint32_t kind, BqBank& bank, uint32_t n) {
  auto* plain = reinterpret_cast<KavrinTransferResult*>(bank.results.get());
  auto* tiered = reinterpret_cast<KavrinTieredResult*>(bank.results.get());
  const auto* transfers = reinterpret_cast<const KavrinTransfer*>(bank.items.get());
  const auto* tiered_items = reinterpret_cast<const KavrinTieredTransfer*>(bank.items.get());
  const uint8_t* ids = bank.items.get();
  switch (kind) {
    case KAVRIN_BQ_TRANSFER:
      return kavrin_transfer_batch(c, transfers, n, 0, plain);
    case KAVRIN_BQ_RESERVE:
      return kavrin_reserve_batch(c, transfers, n, plain);
    case KAVRIN_BQ_COMMIT:
      return kavrin_commit_batch(c, ids, n, plain);
    case KAVRIN_BQ_ROLLBACK:
      return kavrin_rollback_batch(c, ids, n, plain);
    case KAVRIN_BQ_TIERED_TRANSFER:
      return kavrin_tiered_transfer_batch(c, tiered_items, n, tiered);
    case KAVRIN_BQ_TIERED_RESERVE:
      return kavrin_tiered_reserve_batch(c, tiered_items, n, tiered);
    case KAVRIN_BQ_TIERED_COMMIT:
      return kavrin_tiered_commit_batch(c, ids, n, tiered);
    default:
      return kavrin_tiered_rollback_batch(c, ids, n, tiered);
  }
}

void bq_fail_all(BqBank& bank, uint32_t kind, uint64_t n, int32_t status) {
  for (uint64_t i = 0; i < n; i++)
    bq_fail_result(bq_result(bank, kind, i), kind, status);
}

// What an exchange did, for the bookkeeping done under the lock afterwards.
struct BqExchange {
  int result = 0;
  bool sent = false;            // the network was tried: the size adapts and the breaker counts
  bool batch_mode_off = false;  // the server does not know batch messages
};

// The network part of a send, run without the handle's lock: only the sender touches the bank on the wire.
BqExchange bq_exchange(KavrinClientHandle* c, uint32_t kind, BqBank& bank, uint32_t n, bool batch_mode) {
  BqExchange x;
  if (c->sock < 0 && kavrin_client_reconnect(c) != 0) {
    bq_fail_all(bank, kind, n, NOT_ANSWERED);
    x.result = -1;
    return x;
  }
  x.sent = true;
  if (!batch_mode) {
    x.result = buffered_send_items(c, kind, bank, n);
    return x;
  }
  if (bq_send_batch(c, kind, bank, n) == 0) return x;
  if (c->sock < 0) {
    bq_fail_all(bank, kind, n, NOT_ANSWERED);
    x.result = -1;
  } else if (c->last_status == STATUS_ERR_CONFIG && strstr(c->last_error, "unknown msg_type") != nullptr) {
    x.batch_mode_off = true;  // for good: this server does not know batch messages
    x.result = buffered_send_items(c, kind, bank, n);
  } else {
    bq_fail_all(bank, kind, n, c->last_status);
    x.result = -1;
  }
  return x;
}

// Whether the queue's filling bank may leave now (the connection being free).
bool bq_ready_locked(const KavrinBufferedHandle* h, KavrinBatchQueue* q, int64_t now_ns) {
  const BqBank& b = bq_filling(q);
  if (b.count == 0) return false;
  if (q->filling_batch <= q->flush_through || b.count >= q->current_batch_size) return true;
  if (b.waiters == 0) return false;  // items of callers that do not wait ride with a later batch
  return h->gather_placed >= h->gather_expected || now_ns >= h->gather_until_ns;
}

// The kind whose filling bank may leave now, oldest first item first, among banks whose first item was placed at
// or before max_order (a caller sends only what was there before its own item); -1 for none.
int bq_pick_locked(const KavrinBufferedHandle* h, uint64_t max_order) {
  int best = -1;
  uint64_t best_order = 0;
  const int64_t now = mono_ns();
  for (uint32_t kind = 0; kind < KAVRIN_BQ_KIND_COUNT; kind++) {
    KavrinBatchQueue* q = h->queues[kind];
    if (q == nullptr) continue;
    const uint64_t order = bq_filling(q).first_order;
    if (order > max_order || (best >= 0 && order >= best_order) || !bq_ready_locked(h, q, now)) continue;
    best = int(kind);
    best_order = order;
  }
  return best;
}

// The connection is free: wakes whoever should send next. A queue that may leave goes to one of its own waiters;
// without any, flushers and callers waiting for a slot are woken, and one waiter of every queue that has some
// (any of them may send an older queue, or watches the gather's end for its own).
void bq_wake_next_locked(KavrinBufferedHandle* h) {
  if (h->sending) return;
  int kind = bq_pick_locked(h, UINT64_MAX);
  if (kind >= 0) {
    BqBank& b = bq_filling(h->queues[kind]);
    if (b.waiters > 0) {
      b.answered.notify_one();
      return;
    }
    h->idle.notify_all();
  }
  for (KavrinBatchQueue* q : h->queues) {
    if (q != nullptr && bq_filling(q).waiters > 0) bq_filling(q).answered.notify_one();
  }
}

// Sends the queue's filling bank and completes it; h->lock is held on entry and exit and released for the
// exchange. Every slot taken is completed (answered or failed) before the bank's batch counts as answered.
int bq_send_locked(KavrinBufferedHandle* h, Guard& guard, uint32_t kind) {
  KavrinBatchQueue* q = h->queues[kind];
  const uint64_t batch = q->filling_batch;
  BqBank& bank = bq_bank_of(q, batch);
  const uint32_t n = bank.count;
  // New items go to the other bank from here on; its previous batch is answered (one batch in flight).
  q->filling_batch = batch + 1;
  BqBank& next = bq_filling(q);
  next.count = 0;
  next.waiters = 0;
  next.first_order = 0;
  h->sending = true;
  KavrinClientHandle* c = h->client;
  const uint32_t size_at_start = q->current_batch_size;
  int result = 0;
  bool sent = false;
  bool breaker_refused = false;
  const int64_t started_ns = mono_ns();
  int64_t took_ns = 0;
  if (h->consecutive_failures >= h->breaker_threshold && mono_ms() < h->breaker_open_until_ms) {
    bq_fail_all(bank, kind, n, NOT_ANSWERED);
    client_set_error(c,
                     "buffered client circuit breaker open after %u "
                     "consecutive failures; next attempt in under %d ms",
                     h->consecutive_failures, KAVRIN_BUFFERED_BREAKER_OPEN_MS);
    result = -1;
    breaker_refused = true;
  } else {
    const bool batch_mode = h->batch_mode != 0;
    guard.unlock();
    BqExchange x = bq_exchange(c, kind, bank, n, batch_mode);
    guard.lock();
    took_ns = mono_ns() - started_ns;
    result = x.result;
    sent = x.sent;
    if (x.batch_mode_off) h->batch_mode = 0;
  }
  if (sent) {
    if (n >= size_at_start) {
      q->under_full_streak = 0;
      if (q->current_batch_size < BQ_SLOTS) q->current_batch_size = std::min(BQ_SLOTS, q->current_batch_size * 2);
    } else if (4 * n < q->current_batch_size) {
      if (++q->under_full_streak >= BQ_SHRINK_STREAK) {
        q->under_full_streak = 0;
        q->current_batch_size = std::max(h->start_batch_size, q->current_batch_size / 2);
      }
    } else {
      q->under_full_streak = 0;
    }
  }
  if (!breaker_refused) {
    if (result == 0) {
      h->consecutive_failures = 0;
      h->breaker_open_until_ms = 0;
    } else if (++h->consecutive_failures >= h->breaker_threshold) {
      h->breaker_open_until_ms = mono_ms() + KAVRIN_BUFFERED_BREAKER_OPEN_MS;
    }
  }
  const size_t result_bytes = bq_result_bytes(kind);
  for (uint32_t i = 0; i < n; i++) {
    if (bank.waiter_result[i] != nullptr) memcpy(bank.waiter_result[i], bq_result(bank, kind, i), result_bytes);
    bank.waiter_result[i] = nullptr;
  }
  q->answered_batch = batch;
  h->gather_expected = bank.waiters;
  h->gather_placed = 0;
  // Holding longer than the answer took would cost more than sending now and gathering the rest next time.
  h->gather_bound_ns = std::min(h->linger_ns, took_ns);
  h->gather_until_ns = started_ns + took_ns + h->gather_bound_ns;
  h->sending = false;
  bank.answered.notify_all();
  h->idle.notify_all();
  bq_wake_next_locked(h);
  return result;
}

// How long a waiter may sleep: to the gather's end when only the gather holds its queue, else until the sender's
// completion wakes it (bounded), or one linger time.
std::chrono::nanoseconds bq_wait_for_locked(const KavrinBufferedHandle* h) {
  if (h->sending) return std::chrono::nanoseconds(BQ_RECHECK_NS);
  const int64_t now = mono_ns();
  if (h->gather_placed < h->gather_expected && h->gather_until_ns > now)
    return std::chrono::nanoseconds(h->gather_until_ns - now);
  return std::chrono::nanoseconds(h->linger_ns);
}

// Sends every item placed so far and waits until all of them (and the batch on the wire) are answered.
void bq_flush_all_locked(KavrinBufferedHandle* h, Guard& guard) {
  uint64_t target[KAVRIN_BQ_KIND_COUNT] = {};
  for (uint32_t kind = 0; kind < KAVRIN_BQ_KIND_COUNT; kind++) {
    KavrinBatchQueue* q = h->queues[kind];
    if (q == nullptr) continue;
    target[kind] = bq_filling(q).count > 0 ? q->filling_batch : q->filling_batch - 1;
    q->flush_through = std::max(q->flush_through, target[kind]);
  }
  const uint64_t max_order = h->next_order;
  // Bounded: each pass sends one of the targets or waits for the batch on the wire, whose sender completes it.
  for (;;) {
    bool done = true;
    for (uint32_t kind = 0; kind < KAVRIN_BQ_KIND_COUNT; kind++) {
      if (h->queues[kind] != nullptr && h->queues[kind]->answered_batch < target[kind]) done = false;
    }
    if (done) break;
    if (!h->sending) {
      int kind = bq_pick_locked(h, max_order);
      if (kind >= 0) {
        bq_send_locked(h, guard, uint32_t(kind));
        continue;
      }
    }
    h->idle.wait_for(guard, std::chrono::nanoseconds(BQ_RECHECK_NS));
  }
  bq_wake_next_locked(h);
}

// Places one item and, with a result pointer, waits until it is answered. -1 only when it was not placed; a non-zero
// result of a send this caller ran goes to *flush_code.
int bq_submit(KavrinBufferedHandle* h, uint32_t kind, const void* item, void* result, int* flush_code) {
  *flush_code = 0;
  Guard guard(h->lock);
  KavrinBatchQueue*& q = h->queues[kind];
  if (q == nullptr) {
    q = bq_alloc(kind, h->start_batch_size);
    if (q == nullptr) {
      client_set_error(h->client, "buffered client: out of memory for the %s queue", BQ_KIND[kind].name);
      return -1;
    }
  }
  // A full bank leaves first (not this caller's outcome); while another batch is on the wire, wait for it.
  while (bq_filling(q).count >= BQ_SLOTS) {
    if (!h->sending) {
      bq_send_locked(h, guard, kind);
    } else {
      h->idle.wait_for(guard, std::chrono::nanoseconds(BQ_RECHECK_NS));
    }
  }
  const uint64_t batch = q->filling_batch;
  BqBank& bank = bq_filling(q);
  const uint32_t slot = bank.count;
  memcpy(bq_item(bank, kind, slot), item, BQ_KIND[kind].item_bytes);
  bank.waiter_result[slot] = result;
  const uint64_t order = ++h->next_order;
  if (slot == 0) bank.first_order = order;
  bank.count++;
  if (result != nullptr) {
    bank.waiters++;
    h->gather_placed++;
    // The hold counts from the first caller back, as wake-ups of the others may lag behind it.
    if (h->gather_placed == 1) h->gather_until_ns = std::max(h->gather_until_ns, mono_ns() + h->gather_bound_ns);
  }
  // Bounded: this caller sends only banks placed before or with its own item, and every send completes one;
  // otherwise it sleeps until a completion or the gather's end wakes it.
  while (q->answered_batch < batch) {
    if (!h->sending) {
      int next = bq_pick_locked(h, order);
      if (next >= 0) {
        int rc = bq_send_locked(h, guard, uint32_t(next));
        if (rc != 0) *flush_code = rc;
        continue;
      }
    }
    if (result == nullptr) {
      // A caller that does not wait leaves its item to ride with a later batch, unless its batch is full and still
      // here: then it waits for the connection and sends it, as the caller that fills a batch always has.
      if (q->filling_batch != batch || bq_filling(q).count < q->current_batch_size) break;
      h->idle.wait_for(guard, std::chrono::nanoseconds(BQ_RECHECK_NS));
      continue;
    }
    bq_bank_of(q, batch).answered.wait_for(guard, bq_wait_for_locked(h));
  }
  bq_wake_next_locked(h);
  return 0;
}

// The judgement of a waited item: 0 for an accepted status, else -1 with the reason in the client.
int bq_judge(KavrinClientHandle* c, int32_t status, bool accept_upstream_rejected) {
  if (status == STATUS_OK || status == STATUS_OK_DUPLICATE) return 0;
  if (status == STATUS_UPSTREAM_REJECTED && accept_upstream_rejected) return 0;
  if (status == NOT_ANSWERED) {
    if (c->last_error[0] == '\0') client_set_error(c, "the engine did not answer the item (connection failed)");
    return -1;
  }
  client_set_item_error(c, status);
  return -1;
}

// The encoder's checks of a request's txn_id, before anything is queued.
int bq_check_txn_id(KavrinClientHandle* c, const char* txn_id) {
  if (txn_id[0] == '\0') {
    client_set_error(c, "txn_id is required");
    return -1;
  }
  if (memchr(txn_id, '\0', KAVRIN_TXN_ID_BYTES) == nullptr) {
    client_set_error(c, "txn_id must be NUL-terminated within %d bytes", KAVRIN_TXN_ID_MAX);
    return -1;
  }
  return 0;
}

template <typename Item, typename Result>
int bq_create_like(KavrinBufferedHandle* h, uint32_t kind, const Item* item, Result* result, bool always_wait) {
  if (h == nullptr) return -1;
  if (item == nullptr) {
    client_set_error(h->client, "transfer is required");
    return -1;
  }
  if (bq_check_txn_id(h->client, item->txn_id) != 0) return -1;
  Result local;
  Result* waiter = result;
  if (always_wait && waiter == nullptr) waiter = &local;
  if (waiter != nullptr) bq_fail_result(reinterpret_cast<uint8_t*>(waiter), kind, NOT_ANSWERED);
  int flush_code = 0;
  if (bq_submit(h, kind, item, waiter, &flush_code) != 0) return -1;
  if (waiter == nullptr) return flush_code != 0 ? flush_code : 0;
  const bool reject_flag = (item->flags & REJECT_FLAG) != 0;
  int judged = bq_judge(h->client, waiter->status, reject_flag);
  if (flush_code != 0) return flush_code;
  return judged;
}

template <typename Result>
int bq_id_like(KavrinBufferedHandle* h, uint32_t kind, const uint8_t* transfer_id, Result* result) {
  if (h == nullptr) return -1;
  if (transfer_id == nullptr) {
    client_set_error(h->client, "transfer_id is required");
    return -1;
  }
  Result local;
  Result* waiter = result != nullptr ? result : &local;
  bq_fail_result(reinterpret_cast<uint8_t*>(waiter), kind, NOT_ANSWERED);
  int flush_code = 0;
  if (bq_submit(h, kind, transfer_id, waiter, &flush_code) != 0) return -1;
  int judged = bq_judge(h->client, waiter->status, false);
  if (flush_code != 0) return flush_code;
  return judged;
}

template <typename Result>
int bq_by_key(KavrinBufferedHandle* h, uint32_t kind, uint32_t source_id, uint32_t ledger_id, uint32_t currency_id,
              const char* txn_id, Result* result) {
  if (h == nullptr) return -1;
  uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
  if (kavrin_derive_transfer_id(source_id, ledger_id, currency_id, txn_id, id) != 0) {
    client_set_error(h->client, "failed to derive transfer_id from source/currency/txn_id");
    return -1;
  }
  return bq_id_like(h, kind, id, result);
}

// A caller-declined transfer: kavrin_reject's checks (and the same texts), then the transfer queue.
int bq_reject(KavrinBufferedHandle* h, const KavrinReject* reject, KavrinTransferResult* result) {
  if (h == nullptr) return -1;
  KavrinClientHandle* c = h->client;
  if (reject == nullptr) {
    client_set_error(c, "reject payload is required");
    return -1;
  }
  if (reject->txn_id == nullptr || reject->txn_id[0] == '\0') {
    client_set_error(c, "reject.txn_id is required");
    return -1;
  }
  // Refused rather than cut: a shortened id would name a different transfer than the caller meant.
  if (memchr(reject->txn_id, '\0', KAVRIN_TXN_ID_BYTES) == nullptr) {
    client_set_error(c, "txn_id must be NUL-terminated within %d bytes", KAVRIN_TXN_ID_MAX);
    return -1;
  }
  if (reject->source_id == 0) {
    client_set_error(c, "reject.source_id is required and must be > 0");
    return -1;
  }
  if (reject->ledger_id == 0) {
    client_set_error(c, "reject.ledger_id is required and must be > 0");
    return -1;
  }
  if (reject->currency == 0) {
    client_set_error(c, "reject.currency is required and must be > 0");
    return -1;
  }
  if (reject->amount < 0) {
    client_set_error(c, "reject.amount must be >= 0");
    return -1;
  }
  if ((reject->reason_code & 0xFFFF0000u) == 0xFFFF0000u) {
    client_set_error(c,
                     "reject.reason_code 0xFFFF0000-0xFFFFFFFF is reserved "
                     "for engine-originated declines and cannot "
                     "be supplied by a caller");
    return -1;
  }
  KavrinTransfer t;
  memset(&t, 0, sizeof(t));
  t.source_id = reject->source_id;
  t.ledger_id = reject->ledger_id;
  t.currency = reject->currency;
  t.debit_account_id = reject->debit_account_id;
  t.credit_account_id = reject->credit_account_id;
  t.amount = reject->amount;
  t.flags = REJECT_FLAG;
  t.reason_code = reject->reason_code;
  memcpy(t.txn_id, reject->txn_id, strlen(reject->txn_id) + 1);
  KavrinTransferResult local;
  KavrinTransferResult* waiter = result != nullptr ? result : &local;
  bq_fail_result(reinterpret_cast<uint8_t*>(waiter), KAVRIN_BQ_TRANSFER, NOT_ANSWERED);
  int flush_code = 0;
  if (bq_submit(h, KAVRIN_BQ_TRANSFER, &t, waiter, &flush_code) != 0) return -1;
  int32_t status = waiter->status;
  int judged;
  if (status == STATUS_OK_DUPLICATE || status == STATUS_UPSTREAM_REJECTED) {
    judged = 0;
  } else if (status == STATUS_OK) {
    client_set_error(c, "reject operation unexpectedly posted a transfer");
    judged = -1;
  } else {
    judged = bq_judge(c, status, false);
  }
  if (flush_code != 0) return flush_code;
  return judged;
}

}  // namespace

extern "C" {

KavrinBufferedHandle* kavrin_buffered_new(KavrinClientHandle* client, uint32_t batch_size, double linger_ms) {
  if (client == nullptr) return nullptr;
  std::unique_ptr<KavrinBufferedHandle> h(new (std::nothrow) KavrinBufferedHandle());
  if (!h) return nullptr;
  h->client = client;
  h->start_batch_size = batch_size == 0 ? KAVRIN_BUFFERED_DEFAULT_BATCH : std::min(batch_size, BQ_SLOTS);
  h->linger_ms = linger_ms > 0 ? linger_ms : KAVRIN_BUFFERED_DEFAULT_LINGER_MS;
  h->linger_ns = std::max<int64_t>(1, int64_t(std::min(h->linger_ms, 86400000.0) * 1000000.0));
  h->queues[KAVRIN_BQ_TRANSFER] = bq_alloc(KAVRIN_BQ_TRANSFER, h->start_batch_size);
  if (h->queues[KAVRIN_BQ_TRANSFER] == nullptr) return nullptr;
  return h.release();
}

void kavrin_buffered_free(KavrinBufferedHandle* h) {
  if (h == nullptr) return;
  {
    Guard guard(h->lock);
    bq_flush_all_locked(h, guard);
    h->closed = 1;
  }
  kavrin_client_close(h->client);
  for (KavrinBatchQueue* q : h->queues)
    delete q;
  delete h;
}

int kavrin_buffered_connect(KavrinBufferedHandle* h) {
  if (h == nullptr) return -1;
  {
    Guard guard(h->lock);
    h->closed = 0;
    // Not under a batch on the wire: its sender still uses the connection.
    while (h->sending)
      h->idle.wait_for(guard, std::chrono::nanoseconds(BQ_RECHECK_NS));
    if (h->client->saved.valid != 0) return kavrin_client_reconnect(h->client);
  }
  KavrinClientOptions options;
  kavrin_client_options_defaults(&options);
  kavrin_client_options_apply_env(&options);
  return kavrin_client_connect(h->client, &options);
}

int kavrin_buffered_close(KavrinBufferedHandle* h) {
  if (h == nullptr) return -1;
  {
    Guard guard(h->lock);
    bq_flush_all_locked(h, guard);
    h->closed = 1;
  }
  kavrin_client_close(h->client);
  return 0;
}

int kavrin_buffered_flush(KavrinBufferedHandle* h) {
  if (h == nullptr) return -1;
  Guard guard(h->lock);
  if (h->closed != 0) {
    client_set_error(h->client, "buffered client is closed");
    return -1;
  }
  bq_flush_all_locked(h, guard);
  return 0;
}

size_t kavrin_buffered_pending(KavrinBufferedHandle* h) {
  if (h == nullptr) return 0;
  std::lock_guard<std::mutex> guard(h->lock);
  // Placed and not yet answered: the filling banks and the batch on the wire.
  size_t total = 0;
  for (KavrinBatchQueue* q : h->queues) {
    if (q == nullptr) continue;
    total += bq_filling(q).count;
    if (q->answered_batch + 1 < q->filling_batch) total += bq_bank_of(q, q->filling_batch - 1).count;
  }
  return total;
}

uint32_t kavrin_buffered_current_batch_size(KavrinBufferedHandle* h) {
  if (h == nullptr) return 0;
  std::lock_guard<std::mutex> guard(h->lock);
  return h->queues[KAVRIN_BQ_TRANSFER]->current_batch_size;
}

int kavrin_buffered_get_balance(KavrinBufferedHandle* h, KavrinBalance* out, KavrinAccountKey key) {
  if (h == nullptr) return -1;
  {
    Guard guard(h->lock);
    bq_flush_all_locked(h, guard);
  }
  return kavrin_get_balance(h->client, out, key);
}

int kavrin_buffered_transfer(KavrinBufferedHandle* h, const KavrinTransfer* transfer, KavrinTransferResult* result) {
  return bq_create_like(h, KAVRIN_BQ_TRANSFER, transfer, result, false);
}
int kavrin_buffered_reserve(KavrinBufferedHandle* h, const KavrinTransfer* transfer, KavrinTransferResult* result) {
  return bq_create_like(h, KAVRIN_BQ_RESERVE, transfer, result, true);
}
int kavrin_buffered_tiered_transfer(KavrinBufferedHandle* h, const KavrinTieredTransfer* tiered,
                                    KavrinTieredResult* result) {
  return bq_create_like(h, KAVRIN_BQ_TIERED_TRANSFER, tiered, result, true);
}
int kavrin_buffered_tiered_reserve(KavrinBufferedHandle* h, const KavrinTieredTransfer* tiered,
                                   KavrinTieredResult* result) {
  return bq_create_like(h, KAVRIN_BQ_TIERED_RESERVE, tiered, result, true);
}

int kavrin_buffered_commit(KavrinBufferedHandle* h, const uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES],
                           KavrinTransferResult* result) {
  return bq_id_like(h, KAVRIN_BQ_COMMIT, transfer_id, result);
}
int kavrin_buffered_rollback(KavrinBufferedHandle* h, const uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES],
                             KavrinTransferResult* result) {
  return bq_id_like(h, KAVRIN_BQ_ROLLBACK, transfer_id, result);
}
int kavrin_buffered_tiered_commit(KavrinBufferedHandle* h, const uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES],
                                  KavrinTieredResult* result) {
  return bq_id_like(h, KAVRIN_BQ_TIERED_COMMIT, transfer_id, result);
}
int kavrin_buffered_tiered_rollback(KavrinBufferedHandle* h, const uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES],
                                    KavrinTieredResult* result) {
  return bq_id_like(h, KAVRIN_BQ_TIERED_ROLLBACK, transfer_id, result);
}

int kavrin_buffered_commit_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency_id,
                                  const char* txn_id, KavrinTransferResult* result) {
  return bq_by_key(h, KAVRIN_BQ_COMMIT, source_id, ledger_id, currency_id, txn_id, result);
}
int kavrin_buffered_rollback_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t ledger_id,
                                    uint32_t currency_id, const char* txn_id, KavrinTransferResult* result) {
  return bq_by_key(h, KAVRIN_BQ_ROLLBACK, source_id, ledger_id, currency_id, txn_id, result);
}
int kavrin_buffered_tiered_commit_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t ledger_id,
                                         uint32_t currency_id, const char* txn_id, KavrinTieredResult* result) {
  return bq_by_key(h, KAVRIN_BQ_TIERED_COMMIT, source_id, ledger_id, currency_id, txn_id, result);
}
int kavrin_buffered_tiered_rollback_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t ledger_id,
                                           uint32_t currency_id, const char* txn_id, KavrinTieredResult* result) {
  return bq_by_key(h, KAVRIN_BQ_TIERED_ROLLBACK, source_id, ledger_id, currency_id, txn_id, result);
}

int kavrin_buffered_reject(KavrinBufferedHandle* h, const KavrinReject* reject, KavrinTransferResult* result) {
  return bq_reject(h, reject, result);
}

int kavrin_buffered_reject_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t currency_id, const char* txn_id,
                                  int64_t amount, uint32_t ledger_id, uint32_t reason_code, uint64_t reserved,
                                  KavrinTransferResult* result) {
  return kavrin_buffered_reject_by_key_ex(h, source_id, currency_id, txn_id, amount, ledger_id, 0, 0, 0, 0, reason_code,
                                          reserved, result);
}

int kavrin_buffered_reject_by_key_ex(KavrinBufferedHandle* h, uint32_t source_id, uint32_t currency_id,
                                     const char* txn_id, int64_t amount, uint32_t ledger_id, uint64_t debit_low,
                                     uint64_t debit_high, uint64_t credit_low, uint64_t credit_high,
                                     uint32_t reason_code, uint64_t reserved, KavrinTransferResult* result) {
  (void)reserved;
  KavrinReject r;
  memset(&r, 0, sizeof(r));
  r.source_id = source_id;
  r.ledger_id = ledger_id == 0 ? 1 : ledger_id;
  r.currency = currency_id;
  r.txn_id = txn_id;
  r.amount = amount;
  r.debit_account_id = kavrin_u128(debit_high, debit_low);
  r.credit_account_id = kavrin_u128(credit_high, credit_low);
  r.reason_code = reason_code;
  return bq_reject(h, &r, result);
}

}  // extern "C"
