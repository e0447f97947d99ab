// The batching client (kavrin_buffered_*): eight per-kind queues of 1024 preallocated slots, sent as one batch message
// when full, when a waiter's linger runs out, or on an explicit flush; adaptive size, breaker, fallback. Invariant: a
// waiter is released exactly when its slot's done ticket reaches its own submit ticket, and every flush completes all
// slots it took (answered or failed) before count goes back to 0. Callers: application threads through the public calls
// of kavrin_batching.h; no thread of its own.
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
constexpr uint32_t BQ_SHRINK_STREAK = 64;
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

int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

struct KavrinBatchQueue {
  std::unique_ptr<uint8_t[]> items;    // BQ_SLOTS records of the kind's item size
  std::unique_ptr<uint8_t[]> results;  // BQ_SLOTS result records of the kind's result size
  void* waiter_result[BQ_SLOTS] = {};
  std::condition_variable slot_cond[BQ_SLOTS];
  uint64_t submit_ticket[BQ_SLOTS] = {};
  uint64_t done_ticket[BQ_SLOTS] = {};
  uint64_t count = 0;
  uint32_t current_batch_size = 0;
  uint32_t under_full_streak = 0;
};

struct KavrinBufferedHandle {
  KavrinClientHandle* client = nullptr;
  std::mutex lock;
  KavrinBatchQueue* queues[KAVRIN_BQ_KIND_COUNT] = {};
  uint32_t start_batch_size = 0;
  double linger_ms = 0;
  uint32_t batch_mode = 1;
  uint32_t consecutive_failures = 0;
  uint32_t breaker_threshold = KAVRIN_BUFFERED_BREAKER_THRESHOLD;
  int64_t breaker_open_until_ms = 0;
  uint32_t closed = 0;
};

namespace {

uint8_t* bq_item(KavrinBatchQueue* q, uint32_t kind, uint64_t slot) {
  return q->items.get() + slot * BQ_KIND[kind].item_bytes;
}
uint8_t* bq_result(KavrinBatchQueue* q, uint32_t kind, uint64_t slot) {
  return q->results.get() + slot * bq_result_bytes(kind);
}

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
  q->items.reset(new (std::nothrow) uint8_t[BQ_SLOTS * BQ_KIND[kind].item_bytes]());
  q->results.reset(new (std::nothrow) uint8_t[BQ_SLOTS * bq_result_bytes(kind)]());
  if (!q->items || !q->results) return nullptr;
  q->current_batch_size = batch_size;
  return q.release();
}

// The per-item single-message fallback; the same n items, slot order. Non-zero when some item got no per-item answer:
// the first unanswered item's known status, or -1 when none was known (a lost connection).
int buffered_send_items(KavrinBufferedHandle* h, uint32_t kind, KavrinBatchQueue* q, uint64_t n) {
  KavrinClientHandle* c = h->client;
  int result = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint8_t* item = bq_item(q, kind, i);
    uint8_t* out = bq_result(q, kind, i);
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

// One batch message for the queue's n items through the kind's batch sender. 0 when the reply decoded.
int bq_send_batch(KavrinBufferedHandle* h, uint32_t kind, KavrinBatchQueue* q, uint32_t n) {
  KavrinClientHandle* c = h->client;
  auto* plain = reinterpret_cast<KavrinTransferResult*>(q->results.get());
  auto* tiered = reinterpret_cast<KavrinTieredResult*>(q->results.get());
  const auto* transfers = reinterpret_cast<const KavrinTransfer*>(q->items.get());
  const auto* tiered_items = reinterpret_cast<const KavrinTieredTransfer*>(q->items.get());
  const uint8_t* ids = q->items.get();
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

void bq_fail_all(KavrinBatchQueue* q, uint32_t kind, uint64_t n, int32_t status) {
  for (uint64_t i = 0; i < n; i++)
    bq_fail_result(bq_result(q, kind, i), kind, status);
}

// Sends one queue; the caller holds h->lock. Every slot taken is completed before count returns to 0.
int bq_flush_locked(KavrinBufferedHandle* h, uint32_t kind) {
  KavrinBatchQueue* q = h->queues[kind];
  if (q == nullptr || q->count == 0) return 0;
  KavrinClientHandle* c = h->client;
  const uint64_t n = q->count;
  const uint32_t size_at_start = q->current_batch_size;
  int result = 0;
  bool sent = false;  // the network was tried: the size adapts and the breaker counts
  bool breaker_refused = false;
  if (h->consecutive_failures >= h->breaker_threshold && mono_ms() < h->breaker_open_until_ms) {
    bq_fail_all(q, kind, n, NOT_ANSWERED);
    client_set_error(c,
                     "buffered client circuit breaker open after %u "
                     "consecutive failures; next attempt in under %d ms",
                     h->consecutive_failures, KAVRIN_BUFFERED_BREAKER_OPEN_MS);
    result = -1;
    breaker_refused = true;
  } else if (c->sock < 0 && kavrin_client_reconnect(c) != 0) {
    bq_fail_all(q, kind, n, NOT_ANSWERED);
    result = -1;
  } else if (h->batch_mode != 0) {
    sent = true;
    if (bq_send_batch(h, kind, q, uint32_t(n)) != 0) {
      if (c->sock < 0) {
        bq_fail_all(q, kind, n, NOT_ANSWERED);
        result = -1;
      } else if (c->last_status == STATUS_ERR_CONFIG && strstr(c->last_error, "unknown msg_type") != nullptr) {
        h->batch_mode = 0;  // for good: this server does not know batch messages
        result = buffered_send_items(h, kind, q, n);
      } else {
        bq_fail_all(q, kind, n, c->last_status);
        result = -1;
      }
    }
  } else {
    sent = true;
    result = buffered_send_items(h, kind, q, n);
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
  for (uint64_t i = 0; i < n; i++) {
    if (q->waiter_result[i] != nullptr) memcpy(q->waiter_result[i], bq_result(q, kind, i), result_bytes);
    q->waiter_result[i] = nullptr;
    q->done_ticket[i] = q->submit_ticket[i];
    q->slot_cond[i].notify_all();
  }
  q->count = 0;
  return result;
}

void bq_flush_all_locked(KavrinBufferedHandle* h) {
  for (uint32_t kind = 0; kind < KAVRIN_BQ_KIND_COUNT; kind++)
    bq_flush_locked(h, kind);
}

// Places one item and, with a result pointer, waits until it is answered. -1 only when it was not placed; a non-zero
// result of a flush this caller ran goes to *flush_code.
int bq_submit(KavrinBufferedHandle* h, uint32_t kind, const void* item, void* result, int* flush_code) {
  *flush_code = 0;
  std::unique_lock<std::mutex> guard(h->lock);
  KavrinBatchQueue*& q = h->queues[kind];
  if (q == nullptr) {
    q = bq_alloc(kind, h->start_batch_size);
    if (q == nullptr) {
      client_set_error(h->client, "buffered client: out of memory for the %s queue", BQ_KIND[kind].name);
      return -1;
    }
  }
  if (q->count >= BQ_SLOTS) bq_flush_locked(h, kind);  // not this caller's outcome
  const uint64_t slot = q->count;
  memcpy(bq_item(q, kind, slot), item, BQ_KIND[kind].item_bytes);
  q->waiter_result[slot] = result;
  const uint64_t ticket = ++q->submit_ticket[slot];
  q->count++;
  if (q->count >= q->current_batch_size) {
    int rc = bq_flush_locked(h, kind);
    if (rc != 0) *flush_code = rc;
  }
  if (result == nullptr) return 0;
  const auto linger = std::chrono::nanoseconds(h->linger_ms > 0 ? int64_t(h->linger_ms * 1000000.0)
                                                                : int64_t(KAVRIN_BUFFERED_DEFAULT_LINGER_MS * 1000000));
  // Bounded: a wait that times out flushes the queue, and a flush completes every slot it took.
  while (ticket > q->done_ticket[slot]) {
    if (q->slot_cond[slot].wait_for(guard, linger) == std::cv_status::timeout && ticket > q->done_ticket[slot]) {
      int rc = bq_flush_locked(h, kind);
      if (rc != 0) *flush_code = rc;
    }
  }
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
  h->queues[KAVRIN_BQ_TRANSFER] = bq_alloc(KAVRIN_BQ_TRANSFER, h->start_batch_size);
  if (h->queues[KAVRIN_BQ_TRANSFER] == nullptr) return nullptr;
  return h.release();
}

void kavrin_buffered_free(KavrinBufferedHandle* h) {
  if (h == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(h->lock);
    bq_flush_all_locked(h);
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
    std::lock_guard<std::mutex> guard(h->lock);
    h->closed = 0;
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
    std::lock_guard<std::mutex> guard(h->lock);
    bq_flush_all_locked(h);
    h->closed = 1;
  }
  kavrin_client_close(h->client);
  return 0;
}

int kavrin_buffered_flush(KavrinBufferedHandle* h) {
  if (h == nullptr) return -1;
  std::lock_guard<std::mutex> guard(h->lock);
  if (h->closed != 0) {
    client_set_error(h->client, "buffered client is closed");
    return -1;
  }
  bq_flush_all_locked(h);
  return 0;
}

size_t kavrin_buffered_pending(KavrinBufferedHandle* h) {
  if (h == nullptr) return 0;
  std::lock_guard<std::mutex> guard(h->lock);
  size_t total = 0;
  for (KavrinBatchQueue* q : h->queues)
    if (q != nullptr) total += size_t(q->count);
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
    std::lock_guard<std::mutex> guard(h->lock);
    bq_flush_all_locked(h);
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
