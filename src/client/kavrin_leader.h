/* The leader-following ("smart") client of the client library: a node list instead of one server, a leader search by
 * cluster status, one connection to the leader, and fixed retry policies with jittered backoff. Invariant: a handle
 * serves one thread at a time (it has no lock); a failed call is repeated only as its policy allows, and always after a
 * fresh leader search. Plain C; included by kavrin_batching.h. Callers: application programs; nothing else in the
 * system. */
#ifndef KAVRIN_LEADER_H
#define KAVRIN_LEADER_H

#include <stddef.h>
#include <stdint.h>

#include "kavrin_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KAVRIN_SMART_MAX_NODES 16
#define KAVRIN_SMART_HOST_BYTES 256
#define KAVRIN_SMART_DEFAULT_RETRY_ATTEMPTS 1u
#define KAVRIN_SMART_DEFAULT_BACKOFF_BASE_MS 50u
#define KAVRIN_SMART_DEFAULT_BACKOFF_CAP_MS 2000u
#define KAVRIN_SMART_DEFAULT_BUDGET_MS 15000u

typedef struct KavrinClusterNode {
  char host[KAVRIN_SMART_HOST_BYTES]; /* NUL-terminated, at most 255 characters */
  uint16_t port;
} KavrinClusterNode;

/* Caller-allocated; kavrin_smart_client_init zero-fills it. The connect options are a template: their text pointers
 * (CA, certificate and key paths, server name, credential) must stay valid while the handle is used. */
typedef struct KavrinSmartHandle {
  KavrinClusterNode nodes[KAVRIN_SMART_MAX_NODES];
  uint32_t node_count;
  KavrinClientOptions options;
  KavrinClientHandle leader;
  KavrinClusterNode leader_node;
  KavrinClusterStatus leader_status; /* what the leader answered when it was found */
  uint32_t retry_attempts;
  uint32_t leader_known;
  char last_error[256];
  uint32_t backoff_base_ms;
  uint32_t backoff_cap_ms;
  uint32_t budget_ms; /* 0: no time limit */
  uint64_t jitter_state;
} KavrinSmartHandle;

/* "[ledger://]host:port[,host:port...]": 0 with *count_out entries, or -1 (count 0) for a malformed list. */
int kavrin_parse_cluster_nodes(const char* text, KavrinClusterNode* nodes, size_t capacity, size_t* count_out);
/* options may be null (library defaults with the environment applied). Returns the first leader search's result; the
 * handle stays usable when it fails. */
int kavrin_smart_client_init(KavrinSmartHandle* h, const char* node_list, const KavrinClientOptions* options);
int kavrin_smart_refresh_leader(KavrinSmartHandle* h);
void kavrin_smart_client_close(KavrinSmartHandle* h);
/* "no error" for a null handle or an empty text. */
const char* kavrin_smart_client_last_error(const KavrinSmartHandle* h);

int kavrin_smart_set_retry_attempts(KavrinSmartHandle* h, uint32_t attempts);
uint32_t kavrin_smart_retry_attempts(const KavrinSmartHandle* h);
int kavrin_smart_set_retry_backoff(KavrinSmartHandle* h, uint32_t base_ms, uint32_t cap_ms, uint32_t budget_ms);
int kavrin_smart_retry_backoff(const KavrinSmartHandle* h, uint32_t* base_ms, uint32_t* cap_ms, uint32_t* budget_ms);
/* One full-jitter delay in 0..min(base << attempt, cap) ms; advances the handle's generator. 0 for null. */
uint32_t kavrin_smart_retry_delay_ms(KavrinSmartHandle* h, uint32_t attempt);

/* The twins of the typed calls: the plain call's arguments after the handle, run on the leader connection. Policy S
 * (transfer, reserve, reject and their tiered single forms): repeated after a transport failure, a retryable status or
 * ERR_QUORUM_TIMEOUT; policy N (the rest): after any status that is not final. */
int kavrin_smart_transfer(KavrinSmartHandle* h, const KavrinTransfer* transfer, KavrinTransferResult* result);
int kavrin_smart_reserve(KavrinSmartHandle* h, const KavrinTransfer* transfer, KavrinTransferResult* result);
int kavrin_smart_tiered_transfer(KavrinSmartHandle* h, const KavrinTieredTransfer* tiered, KavrinTieredResult* result);
int kavrin_smart_tiered_reserve(KavrinSmartHandle* h, const KavrinTieredTransfer* tiered, KavrinTieredResult* result);
int kavrin_smart_list_ledgers(KavrinSmartHandle* h, uint8_t* out, uint32_t cap, uint32_t* count);
int kavrin_smart_get_ledger(KavrinSmartHandle* h, uint32_t ledger_id, uint8_t* out40);
int kavrin_smart_ledger_add_source(KavrinSmartHandle* h, uint32_t ledger_id, uint32_t source_id);
int kavrin_smart_ledger_remove_source(KavrinSmartHandle* h, uint32_t ledger_id, uint32_t source_id);
int kavrin_smart_ledger_list_sources(KavrinSmartHandle* h, uint32_t ledger_id, uint32_t* out, uint32_t cap,
                                     uint32_t* count);
int kavrin_smart_create_source(KavrinSmartHandle* h, const uint8_t* record64, uint8_t* out64);
int kavrin_smart_list_sources(KavrinSmartHandle* h, uint8_t* out, uint32_t cap, uint32_t* count);
int kavrin_smart_get_source(KavrinSmartHandle* h, uint32_t source_id, uint8_t* out64);
int kavrin_smart_set_source_active(KavrinSmartHandle* h, uint32_t source_id, int active, uint8_t* out64);
int kavrin_smart_create_currency(KavrinSmartHandle* h, const uint8_t* record64, uint8_t* out64);
int kavrin_smart_list_currencies(KavrinSmartHandle* h, uint8_t* out, uint32_t cap, uint32_t* count);
int kavrin_smart_get_currency(KavrinSmartHandle* h, uint32_t code, uint8_t* out64);
int kavrin_smart_set_currency_active(KavrinSmartHandle* h, uint32_t code, int active, uint8_t* out64);
int kavrin_smart_create_account(KavrinSmartHandle* h, const KavrinAccount* account);
int kavrin_smart_update_account_limit_low(KavrinSmartHandle* h, int64_t value, KavrinAccountKey key);
int kavrin_smart_update_account_limit_high(KavrinSmartHandle* h, int64_t value, KavrinAccountKey key);
int kavrin_smart_transfer_batch(KavrinSmartHandle* h, const KavrinTransfer* transfers, size_t count, uint32_t depth,
                                KavrinTransferResult* results);
int kavrin_smart_reserve_batch(KavrinSmartHandle* h, const KavrinTransfer* transfers, size_t count,
                               KavrinTransferResult* results);
int kavrin_smart_commit(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTransferResult* result);
int kavrin_smart_rollback(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTransferResult* result);
int kavrin_smart_commit_batch(KavrinSmartHandle* h, const uint8_t* transfer_ids, size_t count,
                              KavrinTransferResult* results);
int kavrin_smart_rollback_batch(KavrinSmartHandle* h, const uint8_t* transfer_ids, size_t count,
                                KavrinTransferResult* results);
int kavrin_smart_tiered_commit(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTieredResult* result);
int kavrin_smart_tiered_rollback(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTieredResult* result);
int kavrin_smart_tiered_transfer_batch(KavrinSmartHandle* h, const KavrinTieredTransfer* tiered, size_t count,
                                       KavrinTieredResult* results);
int kavrin_smart_tiered_reserve_batch(KavrinSmartHandle* h, const KavrinTieredTransfer* tiered, size_t count,
                                      KavrinTieredResult* results);
int kavrin_smart_tiered_commit_batch(KavrinSmartHandle* h, const uint8_t* transfer_ids, size_t count,
                                     KavrinTieredResult* results);
int kavrin_smart_tiered_rollback_batch(KavrinSmartHandle* h, const uint8_t* transfer_ids, size_t count,
                                       KavrinTieredResult* results);
int kavrin_smart_get_balance(KavrinSmartHandle* h, KavrinBalance* out, KavrinAccountKey key);
int kavrin_smart_list_account_balances(KavrinSmartHandle* h, uint32_t ledger, uint64_t account_id_high,
                                       uint64_t account_id_low, KavrinBalanceRow* rows, uint32_t cap, uint32_t* count);
int kavrin_smart_get_cluster_status(KavrinSmartHandle* h, KavrinClusterStatus* out);
int kavrin_smart_ping(KavrinSmartHandle* h);
int kavrin_smart_get_transaction(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTxnRecord* record);
int kavrin_smart_get_transaction_by_key(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                                        const char* txn_id, KavrinTxnRecord* record);
int kavrin_smart_get_history(KavrinSmartHandle* h, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                             uint32_t* count, KavrinAccountKey key);
int kavrin_smart_get_account_history(KavrinSmartHandle* h, uint64_t after, uint32_t limit,
                                     KavrinAccountHistoryEvent* events, uint32_t* count, KavrinAccountKey key);
int kavrin_smart_list_accounts(KavrinSmartHandle* h, uint32_t offset, uint32_t limit, uint32_t* total,
                               KavrinAccountRecord* records, uint32_t* count);
int kavrin_smart_list_transfers(KavrinSmartHandle* h, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                                uint32_t* count);
int kavrin_smart_list_pending(KavrinSmartHandle* h, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                              uint32_t* count);
int kavrin_smart_list_rejected(KavrinSmartHandle* h, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                               uint32_t* count);
int kavrin_smart_search_transactions(KavrinSmartHandle* h, const KavrinTxnSearch* search, KavrinTxnRecord* records,
                                     uint32_t* count);
int kavrin_smart_list_transfers_extended(KavrinSmartHandle* h, uint32_t keep, uint32_t page_limit, int include_pending,
                                         KavrinTxnRecord** rows_out, uint32_t* count_out);
int kavrin_smart_list_wrapped_transactions(KavrinSmartHandle* h, uint32_t keep, uint32_t page_limit,
                                           int include_pending, KavrinWrappedTransaction** groups_out,
                                           uint32_t* count_out);
/* Policy L: with the record's ledger id (u32 at offset 0) 0, only a retryable status repeats it. */
int kavrin_smart_create_ledger(KavrinSmartHandle* h, const uint8_t* record40, uint8_t* out40);
/* Recorded rejections (policy S); a txn_id longer than 36 bytes is refused before anything is sent. The key forms take
 * the ledger second (unlike the plain and batching key forms); ledger 0 means 1. */
int kavrin_smart_reject(KavrinSmartHandle* h, const KavrinReject* reject, KavrinTransferResult* result);
int kavrin_smart_reject_by_key(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                               const char* txn_id, int64_t amount, uint32_t reason_code, uint64_t reserved,
                               KavrinTransferResult* result);
int kavrin_smart_reject_by_key_ex(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                                  const char* txn_id, int64_t amount, uint64_t debit_low, uint64_t debit_high,
                                  uint64_t credit_low, uint64_t credit_high, uint32_t reason_code, uint64_t reserved,
                                  KavrinTransferResult* result);
/* The compact id is derived first; a key that cannot be derived contacts no node. Then as commit / rollback. */
int kavrin_smart_commit_by_key(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                               const char* txn_id, KavrinTransferResult* result);
int kavrin_smart_rollback_by_key(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                                 const char* txn_id, KavrinTransferResult* result);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIN_LEADER_H */
