/* The batching client of the client library: many threads write through one client connection while the wire carries
 * few large batch messages, with an adaptive batch size, a circuit breaker and an item-by-item fallback. Items placed
 * while a batch is on the wire gather behind it and leave together the moment its answer is in. Invariant: every
 * waiting caller's item is answered or failed before its call returns; one batch per handle is on the wire, sent on a
 * caller's thread. Plain C; it also pulls in the leader-following client. Callers: application programs; nothing else
 * in the system. */
#ifndef KAVRIN_BATCHING_H
#define KAVRIN_BATCHING_H

#include <stddef.h>
#include <stdint.h>

#include "kavrin_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KAVRIN_BUFFERED_QUEUE_SLOTS 1024u
#define KAVRIN_BUFFERED_DEFAULT_BATCH 32u
#define KAVRIN_BUFFERED_DEFAULT_LINGER_MS 2.0
#define KAVRIN_BUFFERED_BREAKER_THRESHOLD 10u
#define KAVRIN_BUFFERED_BREAKER_OPEN_MS 1000

/* Queue kinds, in the order of the eight per-kind queues. */
#define KAVRIN_BQ_TRANSFER 0u
#define KAVRIN_BQ_RESERVE 1u
#define KAVRIN_BQ_COMMIT 2u
#define KAVRIN_BQ_ROLLBACK 3u
#define KAVRIN_BQ_TIERED_TRANSFER 4u
#define KAVRIN_BQ_TIERED_RESERVE 5u
#define KAVRIN_BQ_TIERED_COMMIT 6u
#define KAVRIN_BQ_TIERED_ROLLBACK 7u
#define KAVRIN_BQ_KIND_COUNT 8u

/* Opaque: holds the mutex, the eight queues, the adaptive sizes and the breaker. */
typedef struct KavrinBufferedHandle KavrinBufferedHandle;

/* batch_size 0 means 32, above 1024 means 1024; linger_ms of 0 or below means 2. Null when client is null or memory
 * runs out. The caller keeps ownership of client; the handle closes its connection but never frees it.
 * A queue leaves when the connection is free and a waiting caller's item is in it, when it holds the current batch
 * size, or on a flush. Right after an answer it holds for the callers that answer released to place their next items,
 * for at most linger_ms (and no longer than that answer took) after the first of them is back, so callers answered
 * together leave together again. */
KavrinBufferedHandle* kavrin_buffered_new(KavrinClientHandle* client, uint32_t batch_size, double linger_ms);
/* Flushes every queue, closes the client's connection and releases the handle. */
void kavrin_buffered_free(KavrinBufferedHandle* h);
/* Reconnects with the client's saved options, or connects with the library defaults and environment. */
int kavrin_buffered_connect(KavrinBufferedHandle* h);
/* Flushes every queue, marks the handle closed and closes the connection (its saved options go too). */
int kavrin_buffered_close(KavrinBufferedHandle* h);
/* -1 with "buffered client is closed" after close; else 0 (items carry their own statuses). */
int kavrin_buffered_flush(KavrinBufferedHandle* h);
/* Items waiting in all queues; 0 for a null handle. */
size_t kavrin_buffered_pending(KavrinBufferedHandle* h);
/* The transfer queue's current batch size; 0 for a null handle. */
uint32_t kavrin_buffered_current_batch_size(KavrinBufferedHandle* h);
/* Flushes everything queued, then reads the balance as kavrin_get_balance does. */
int kavrin_buffered_get_balance(KavrinBufferedHandle* h, KavrinBalance* out, KavrinAccountKey key);

/* With result null the item is queued and the call returns at once (its outcome is not reported). With a result the
 * call waits and judges the item: status 0 or 1 (or 41 for a request carrying the reject flag) gives 0, any other
 * status -1 with "server error %u: %s" and that status as the client's last status. */
int kavrin_buffered_transfer(KavrinBufferedHandle* h, const KavrinTransfer* transfer, KavrinTransferResult* result);
/* These always wait; result (optional) receives the item's result record. */
int kavrin_buffered_reserve(KavrinBufferedHandle* h, const KavrinTransfer* transfer, KavrinTransferResult* result);
int kavrin_buffered_tiered_transfer(KavrinBufferedHandle* h, const KavrinTieredTransfer* tiered,
                                    KavrinTieredResult* result);
int kavrin_buffered_tiered_reserve(KavrinBufferedHandle* h, const KavrinTieredTransfer* tiered,
                                   KavrinTieredResult* result);
int kavrin_buffered_commit(KavrinBufferedHandle* h, const uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES],
                           KavrinTransferResult* result);
int kavrin_buffered_rollback(KavrinBufferedHandle* h, const uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES],
                             KavrinTransferResult* result);
int kavrin_buffered_tiered_commit(KavrinBufferedHandle* h, const uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES],
                                  KavrinTieredResult* result);
int kavrin_buffered_tiered_rollback(KavrinBufferedHandle* h, const uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES],
                                    KavrinTieredResult* result);
/* The compact transfer id derived from (source, ledger, currency, txn_id), then the form by id. */
int kavrin_buffered_commit_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency_id,
                                  const char* txn_id, KavrinTransferResult* result);
int kavrin_buffered_rollback_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t ledger_id,
                                    uint32_t currency_id, const char* txn_id, KavrinTransferResult* result);
int kavrin_buffered_tiered_commit_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t ledger_id,
                                         uint32_t currency_id, const char* txn_id, KavrinTieredResult* result);
int kavrin_buffered_tiered_rollback_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t ledger_id,
                                           uint32_t currency_id, const char* txn_id, KavrinTieredResult* result);
/* Recorded rejections through the transfer queue, checked as kavrin_reject checks them; a txn_id longer than 36 bytes
 * is refused. 0 for status 1 or 41; status 0 gives -1 "reject operation unexpectedly posted a transfer". The key forms
 * take ledger 0 as ledger 1; reserved is ignored. */
int kavrin_buffered_reject(KavrinBufferedHandle* h, const KavrinReject* reject, KavrinTransferResult* result);
int kavrin_buffered_reject_by_key(KavrinBufferedHandle* h, uint32_t source_id, uint32_t currency_id, const char* txn_id,
                                  int64_t amount, uint32_t ledger_id, uint32_t reason_code, uint64_t reserved,
                                  KavrinTransferResult* result);
int kavrin_buffered_reject_by_key_ex(KavrinBufferedHandle* h, uint32_t source_id, uint32_t currency_id,
                                     const char* txn_id, int64_t amount, uint32_t ledger_id, uint64_t debit_low,
                                     uint64_t debit_high, uint64_t credit_low, uint64_t credit_high,
                                     uint32_t reason_code, uint64_t reserved, KavrinTransferResult* result);

#ifdef __cplusplus
}
#endif

#include "kavrin_leader.h"

#endif /* KAVRIN_BATCHING_H */
