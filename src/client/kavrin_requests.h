/* The client library's typed requests: one call per request message (transfers and reservations, commits and
 * rollbacks by id or key, recorded rejections, tiered forms, batches, registries, accounts, balances, reads,
 * search, cluster status and administration), and decimal amounts with a cache of currency scales.
 * Invariant: a call checks its arguments before anything is sent and leaves its failure in the handle (text and
 * last status); ids are {high, low} here and 16 little-endian bytes on the wire. Plain C, included by
 * kavrin_client.h; used by programs, the batching and leader-following clients and obrictl. */
#ifndef KAVRIN_REQUESTS_H
#define KAVRIN_REQUESTS_H

#include <stddef.h>
#include <stdint.h>

#include "kavrin_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KavrinClientHandle;

/* ---------------------------------------------------------------------------------------------------------- */
/* Records the caller fills. */

#define KAVRIN_BATCH_MAX 1024u              /* items of one batch frame */
#define KAVRIN_PIPELINE_DEPTH_MAX 64u       /* frames of a pipelined transfer batch in flight */
#define KAVRIN_TRANSFER_FLAG_REJECTED 0x10u /* a recorded rejection */
#define KAVRIN_LIST_LIMIT_MAX 256u          /* rows of one list, history or search page */
#define KAVRIN_LIST_LIMIT_DEFAULT 100u      /* what the server sends for a limit of 0 */
#define KAVRIN_LEDGER_RECORD_BYTES 40u
#define KAVRIN_SOURCE_RECORD_BYTES 64u
#define KAVRIN_CURRENCY_RECORD_BYTES 64u /* u32 numeric code at 0, u8 minor-unit scale at 8 */
#define KAVRIN_VERSION_TEXT_MAX 255u

/* A plain transfer, reservation or recorded rejection. */
typedef struct KavrinTransfer {
  uint32_t source_id;
  uint32_t ledger_id;
  uint32_t currency;
  KavrinU128 debit_account_id;
  KavrinU128 credit_account_id;
  int64_t amount;                   /* minor units */
  uint64_t ext_value;               /* passed to the server unchanged */
  uint8_t flags;                    /* KAVRIN_TRANSFER_FLAG_REJECTED marks a recorded rejection */
  char txn_id[KAVRIN_TXN_ID_BYTES]; /* NUL-terminated, 1..36 characters */
  uint32_t reason_code;             /* rejection reason */
} KavrinTransfer;

/* A four-account transfer: positions and settlements. */
typedef struct KavrinTieredTransfer {
  uint32_t source_id;
  uint32_t ledger_id;
  uint32_t currency;
  int64_t amount;
  uint64_t ext_value;
  uint8_t flags;
  char txn_id[KAVRIN_TXN_ID_BYTES];
  KavrinU128 debit_position;
  KavrinU128 credit_position;
  KavrinU128 debit_settlement;
  KavrinU128 credit_settlement;
} KavrinTieredTransfer;

/* A recorded rejection: kavrin_reject checks it and sends it as a transfer with flags 0x10. */
typedef struct KavrinReject {
  uint32_t source_id;
  uint32_t ledger_id;
  uint32_t currency;
  const char* txn_id; /* 1..36 bytes; a longer one is refused, never cut */
  int64_t amount;
  KavrinU128 debit_account_id;
  KavrinU128 credit_account_id;
  uint32_t reason_code; /* 0xFFFF0000..0xFFFFFFFF belong to the engine */
  uint64_t reserved;    /* not sent */
} KavrinReject;

/* Names one balance of an account. */
typedef struct KavrinAccountKey {
  uint32_t ledger;
  uint32_t currency;
  KavrinU128 account_id;
} KavrinAccountKey;

/* Input of kavrin_create_account. flags: 1 debit-normal, 2 credit-normal, 4 control, 8 settlement,
 * 16 allow-negative, 32 closed, 64 no-debit, 128 no-credit. */
typedef struct KavrinAccount {
  KavrinU128 account_id;
  uint32_t ledger;
  uint32_t currency;
  uint16_t tier;
  uint16_t flags;
  int64_t limit_low;
  int64_t limit_high;
  uint8_t has_opt_value;
  uint64_t opt_value;
} KavrinAccount;

/* A transaction search; kavrin_txn_search_defaults sets "match anything" (limit 100). u32 filters of all ones
 * and a phase of 255 mean unset; an account id is accepted only together with a ledger and a currency filter. */
typedef struct KavrinTxnSearch { /* 112 bytes */
  uint64_t after_seq;            /* cursor: batch_seq of the last row seen */
  uint32_t after_index;          /* cursor: its index; 0xFFFFFFFF skips the whole batch */
  uint8_t reserved0[4];          /* not sent */
  uint64_t time_from;
  uint64_t time_to;
  uint32_t limit; /* capped at 256; 0 means 100 */
  uint32_t ledger_id;
  uint32_t currency;
  uint32_t source_id;
  uint32_t kind;
  uint8_t reserved1[4]; /* not sent */
  KavrinU128 account_id;
  uint8_t phase;
  uint8_t flags_mask;
  uint8_t flags_value;
  char txn_id[KAVRIN_TXN_ID_BYTES]; /* empty: any */
} KavrinTxnSearch;

/* The 56-byte status a node answers about itself. */
typedef struct KavrinClusterStatus {
  uint32_t node_id;
  uint32_t leader_id; /* 0 when none is known */
  uint32_t role;      /* 0 leader, 1 follower, 2 candidate */
  uint32_t peer_count;
  uint64_t commit_index;
  uint64_t apply_index;
  uint64_t current_term;
  uint64_t forwarded_total;        /* client writes forwarded to the leader */
  uint64_t forward_failures_total; /* forwarded writes that failed */
} KavrinClusterStatus;

/* ---------------------------------------------------------------------------------------------------------- */
/* Transfer writes. A single item is a batch of one; its result (may be null) is filled whatever the status.
 * Single calls succeed on OK or OK_DUPLICATE (transfer, reserve and their tiered forms also on
 * ERR_UPSTREAM_REJECTED when the item carries flags 0x10); any other status fails with "server error %u: %s"
 * and that last status. transfer_id arguments are 32 bytes; by-key calls derive the compact id. */

int kavrin_transfer(struct KavrinClientHandle* handle, const KavrinTransfer* transfer, KavrinTransferResult* result);
int kavrin_reserve(struct KavrinClientHandle* handle, const KavrinTransfer* transfer, KavrinTransferResult* result);
int kavrin_commit(struct KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTransferResult* result);
int kavrin_rollback(struct KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTransferResult* result);
int kavrin_commit_by_key(struct KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                         const char* txn_id, KavrinTransferResult* result);
int kavrin_rollback_by_key(struct KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                           const char* txn_id, KavrinTransferResult* result);

int kavrin_tiered_transfer(struct KavrinClientHandle* handle, const KavrinTieredTransfer* tiered,
                           KavrinTieredResult* result);
int kavrin_tiered_reserve(struct KavrinClientHandle* handle, const KavrinTieredTransfer* tiered,
                          KavrinTieredResult* result);
int kavrin_tiered_commit(struct KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTieredResult* result);
int kavrin_tiered_rollback(struct KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTieredResult* result);
int kavrin_tiered_commit_by_key(struct KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id,
                                uint32_t currency, const char* txn_id, KavrinTieredResult* result);
int kavrin_tiered_rollback_by_key(struct KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id,
                                  uint32_t currency, const char* txn_id, KavrinTieredResult* result);

/* Records a rejection (flags 0x10). Succeeds on ERR_UPSTREAM_REJECTED or OK_DUPLICATE; a posted transfer (OK)
 * fails with "reject operation unexpectedly posted a transfer". A txn_id longer than 36 bytes is refused. */
int kavrin_reject(struct KavrinClientHandle* handle, const KavrinReject* reject, KavrinTransferResult* result);
/* Both accounts zero; ledger 0 means 1. reserved is not sent. */
int kavrin_reject_by_key(struct KavrinClientHandle* handle, uint32_t source_id, uint32_t currency, const char* txn_id,
                         int64_t amount, uint32_t ledger_id, uint32_t reason_code, uint64_t reserved,
                         KavrinTransferResult* result);
int kavrin_reject_by_key_ex(struct KavrinClientHandle* handle, uint32_t source_id, uint32_t currency,
                            const char* txn_id, int64_t amount, uint32_t ledger_id, KavrinU128 debit_account_id,
                            KavrinU128 credit_account_id, uint32_t reason_code, uint64_t reserved,
                            KavrinTransferResult* result);

/* Batches of 1..1024 items (transfer_ids: count x 32 bytes). They succeed when the reply decodes, whatever the
 * per-item statuses: read each result's status. */
/* Any count: chunks of 1024; depth 0 or 1 sends each chunk and reads its reply in turn, depth 2..64 (larger is
 * capped at 64) keeps that many frames in flight. After an error reply the handle holds that error. */
int kavrin_transfer_batch(struct KavrinClientHandle* handle, const KavrinTransfer* transfers, size_t count,
                          uint32_t depth, KavrinTransferResult* results);
int kavrin_reserve_batch(struct KavrinClientHandle* handle, const KavrinTransfer* transfers, size_t count,
                         KavrinTransferResult* results);
int kavrin_commit_batch(struct KavrinClientHandle* handle, const uint8_t* transfer_ids, size_t count,
                        KavrinTransferResult* results);
int kavrin_rollback_batch(struct KavrinClientHandle* handle, const uint8_t* transfer_ids, size_t count,
                          KavrinTransferResult* results);
int kavrin_tiered_transfer_batch(struct KavrinClientHandle* handle, const KavrinTieredTransfer* tiered, size_t count,
                                 KavrinTieredResult* results);
int kavrin_tiered_reserve_batch(struct KavrinClientHandle* handle, const KavrinTieredTransfer* tiered, size_t count,
                                KavrinTieredResult* results);
int kavrin_tiered_commit_batch(struct KavrinClientHandle* handle, const uint8_t* transfer_ids, size_t count,
                               KavrinTieredResult* results);
int kavrin_tiered_rollback_batch(struct KavrinClientHandle* handle, const uint8_t* transfer_ids, size_t count,
                                 KavrinTieredResult* results);

/* ---------------------------------------------------------------------------------------------------------- */
/* Liveness, version and registries. Registry records pass through unchanged (ledger 40 bytes, source and
 * currency 64 bytes). List calls copy min(n, cap) records into out (cap records) and report that number. */

int kavrin_ping(struct KavrinClientHandle* handle);
/* At most 255 characters and at most size - 1, NUL-terminated. */
int kavrin_get_version(struct KavrinClientHandle* handle, char* buf, size_t size);

int kavrin_create_ledger(struct KavrinClientHandle* handle, const uint8_t* record40, uint8_t* out40);
int kavrin_get_ledger(struct KavrinClientHandle* handle, uint32_t ledger_id, uint8_t* out40);
int kavrin_list_ledgers(struct KavrinClientHandle* handle, uint8_t* out, uint32_t cap, uint32_t* count);
int kavrin_ledger_add_source(struct KavrinClientHandle* handle, uint32_t ledger_id, uint32_t source_id);
int kavrin_ledger_remove_source(struct KavrinClientHandle* handle, uint32_t ledger_id, uint32_t source_id);
int kavrin_ledger_list_sources(struct KavrinClientHandle* handle, uint32_t ledger_id, uint32_t* out, uint32_t cap,
                               uint32_t* count);
/* value units are the server's. */
int kavrin_ledger_set_expiry(struct KavrinClientHandle* handle, uint32_t ledger_id, uint64_t value);
int kavrin_ledger_set_max_amount(struct KavrinClientHandle* handle, uint32_t ledger_id, uint64_t value);

int kavrin_create_source(struct KavrinClientHandle* handle, const uint8_t* record64, uint8_t* out64);
int kavrin_get_source(struct KavrinClientHandle* handle, uint32_t source_id, uint8_t* out64);
int kavrin_list_sources(struct KavrinClientHandle* handle, uint8_t* out, uint32_t cap, uint32_t* count);
int kavrin_set_source_active(struct KavrinClientHandle* handle, uint32_t source_id, int active, uint8_t* out64);

int kavrin_create_currency(struct KavrinClientHandle* handle, const uint8_t* record64, uint8_t* out64);
int kavrin_get_currency(struct KavrinClientHandle* handle, uint32_t code, uint8_t* out64);
int kavrin_list_currencies(struct KavrinClientHandle* handle, uint8_t* out, uint32_t cap, uint32_t* count);
int kavrin_set_currency_active(struct KavrinClientHandle* handle, uint32_t code, int active, uint8_t* out64);

/* ---------------------------------------------------------------------------------------------------------- */
/* Accounts and balances. */

/* Status OK or OK_DUPLICATE succeeds. */
int kavrin_create_account(struct KavrinClientHandle* handle, const KavrinAccount* account);
int kavrin_update_account_limit_low(struct KavrinClientHandle* handle, int64_t value, KavrinAccountKey key);
int kavrin_update_account_limit_high(struct KavrinClientHandle* handle, int64_t value, KavrinAccountKey key);
int kavrin_set_account_active(struct KavrinClientHandle* handle, int active, KavrinAccountKey key);
/* limit above 256 asks for 256; limit 0 asks for 100 (the server's default), so records (optional) must hold
 * min(limit, 256) rows, 100 for limit 0. Page by offset until it reaches *total. */
int kavrin_list_accounts(struct KavrinClientHandle* handle, uint32_t offset, uint32_t limit, uint32_t* total,
                         KavrinAccountRecord* records, uint32_t* count);
int kavrin_get_balance(struct KavrinClientHandle* handle, KavrinBalance* out, KavrinAccountKey key);
/* min_seq 0: as kavrin_get_balance; else the server answers once it has applied min_seq. */
int kavrin_get_balance_min_seq(struct KavrinClientHandle* handle, uint64_t min_seq, KavrinBalance* out,
                               KavrinAccountKey key);
/* rows holds cap rows (required when cap > 0); at most 256 come back. */
int kavrin_list_account_balances(struct KavrinClientHandle* handle, uint32_t ledger, uint64_t account_id_high,
                                 uint64_t account_id_low, KavrinBalanceRow* rows, uint32_t cap, uint32_t* count);

/* ---------------------------------------------------------------------------------------------------------- */
/* Transfer, history and search reads. The caller's array must hold min(limit, 256) rows, and 100 rows for a
 * limit of 0 (the server's default page). Page with the (batch_seq, batch_index) of the last row received. */

int kavrin_get_transaction(struct KavrinClientHandle* handle, const uint8_t* transfer_id, KavrinTxnRecord* record);
int kavrin_get_transaction_by_key(struct KavrinClientHandle* handle, uint32_t source_id, uint32_t ledger_id,
                                  uint32_t currency, const char* txn_id, KavrinTxnRecord* record);
int kavrin_get_history_ex(struct KavrinClientHandle* handle, uint64_t after_seq, uint32_t after_index, uint32_t limit,
                          KavrinTxnRecord* records, uint32_t* count, KavrinAccountKey key);
int kavrin_get_history(struct KavrinClientHandle* handle, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                       uint32_t* count, KavrinAccountKey key);
/* Only events whose position is greater than after are returned; events must hold min(limit, 256) entries,
 * 100 for a limit of 0. */
int kavrin_get_account_history(struct KavrinClientHandle* handle, uint64_t after, uint32_t limit,
                               KavrinAccountHistoryEvent* events, uint32_t* count, KavrinAccountKey key);

int kavrin_list_transfers(struct KavrinClientHandle* handle, uint64_t after_seq, uint32_t limit,
                          KavrinTxnRecord* records, uint32_t* count);
int kavrin_list_pending(struct KavrinClientHandle* handle, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                        uint32_t* count);
int kavrin_list_rejected(struct KavrinClientHandle* handle, uint64_t after_seq, uint32_t limit,
                         KavrinTxnRecord* records, uint32_t* count);
int kavrin_list_transfers_cursor(struct KavrinClientHandle* handle, uint64_t after_seq, uint32_t after_index,
                                 uint32_t limit, KavrinTxnRecord* records, uint32_t* count);
int kavrin_list_pending_cursor(struct KavrinClientHandle* handle, uint64_t after_seq, uint32_t after_index,
                               uint32_t limit, KavrinTxnRecord* records, uint32_t* count);
int kavrin_list_rejected_cursor(struct KavrinClientHandle* handle, uint64_t after_seq, uint32_t after_index,
                                uint32_t limit, KavrinTxnRecord* records, uint32_t* count);

/* Zero-fills, limit 100, the four u32 filters all ones, phase 255. */
void kavrin_txn_search_defaults(KavrinTxnSearch* search);
int kavrin_search_transactions(struct KavrinClientHandle* handle, const KavrinTxnSearch* search,
                               KavrinTxnRecord* records, uint32_t* count);

/* ---------------------------------------------------------------------------------------------------------- */
/* Cluster status and administration. */

int kavrin_get_cluster_status(struct KavrinClientHandle* handle, KavrinClusterStatus* out);
/* 0 with ready (1/0) and reason (NodeReadyReason) when the node sent its verdict; 1 when it sent the status alone
 * (ready and reason untouched); -1 on failure. out, ready and reason are optional. */
int kavrin_get_cluster_readiness(struct KavrinClientHandle* handle, KavrinClusterStatus* out, uint32_t* ready,
                                 uint32_t* reason);
/* The same with the reason's detail (optional): the latched status of a failed WAL (reason 6), else 0; a node that
 * sends none gives 0. */
int kavrin_get_cluster_readiness_detail(struct KavrinClientHandle* handle, KavrinClusterStatus* out, uint32_t* ready,
                                        uint32_t* reason, uint32_t* detail);
/* A refusal carrying a status sets the text "<server text> (status <n>)" and that last status. */
int kavrin_cluster_reconfig(struct KavrinClientHandle* handle, const void* payload, uint32_t length);
int kavrin_activate_feature(struct KavrinClientHandle* handle, uint32_t feature_id);
int kavrin_cluster_transfer_leadership(struct KavrinClientHandle* handle, uint32_t target_node_id);
/* out (optional) gets the first u32 of the reply. */
int kavrin_cluster_promote_standby(struct KavrinClientHandle* handle, const char* group, uint32_t* out);

/* ---------------------------------------------------------------------------------------------------------- */
/* Amounts: decimal text digits[.digits] <-> signed minor units at a scale of 0..8 digits. */

#define KAVRIN_AMOUNT_SCALE_MAX 8u
#define KAVRIN_AMOUNT_OK 0
#define KAVRIN_AMOUNT_INVALID 1           /* not digits[.digits], or no text */
#define KAVRIN_AMOUNT_TOO_MANY_DECIMALS 2 /* more fraction digits than the scale */
#define KAVRIN_AMOUNT_OVERFLOW 3          /* the minor-unit value exceeds INT64_MAX */
#define KAVRIN_AMOUNT_BAD_SCALE 4         /* scale above 8 */

/* A KAVRIN_AMOUNT_* code; *minor_out is zeroed first. */
int kavrin_amount_parse(const char* text, uint32_t scale, int64_t* minor_out);
/* 0, or -1 with a diagnostic in message (optional, size bytes). */
int kavrin_amount_decimal_to_int(const char* text, uint32_t scale, int64_t* minor_out, char* message, size_t size);
/* 0, or -1 (empty text) for a null buffer, size 0, a scale above 8 or a buffer too small. */
int kavrin_amount_int_to_decimal(int64_t minor, uint32_t scale, char* buffer, size_t size);
/* "ok", "invalid", "too_many_decimals", "overflow", "bad_scale"; "unknown" otherwise. */
const char* kavrin_amount_status_name(int code);

/* Currency scales: a thread-safe cache that asks the server (or a caller's lookup) for unknown currencies and
 * remembers unknown ones for the miss time-to-live (default 2 s). */
typedef struct KavrinScaleCache KavrinScaleCache;
/* 0 found (record_out filled), 1 not found, anything else a failure. */
typedef int (*KavrinCurrencyLookupFn)(void* user_data, uint32_t code, uint8_t* record_out64);
/* Nanoseconds of a monotonic clock. */
typedef uint64_t (*KavrinClockFn)(void);

/* Looks currencies up on the server through handle; null for a null handle. */
KavrinScaleCache* kavrin_currency_scales_new(struct KavrinClientHandle* handle);
KavrinScaleCache* kavrin_currency_scales_new_lookup(KavrinCurrencyLookupFn lookup, void* user_data);
/* A null clock restores the monotonic clock. */
void kavrin_currency_scales_set_miss_ttl(KavrinScaleCache* cache, uint64_t milliseconds, KavrinClockFn clock);
void kavrin_currency_scales_free(KavrinScaleCache* cache);
/* Records a scale without asking; a known entry is never overwritten. */
int kavrin_currency_scales_remember(KavrinScaleCache* cache, uint32_t code, uint8_t scale);
/* Registers the currency on the server (cache made by kavrin_currency_scales_new) and caches its scale. */
int kavrin_currency_scales_create(KavrinScaleCache* cache, const uint8_t* record64, uint8_t* out64);
/* 0 with the scale; -2 when the currency is (remembered as) unknown; -1 on other failures. */
int kavrin_currency_scales_get(KavrinScaleCache* cache, uint32_t code, uint8_t* scale_out);
/* The lookup's -1 or -2, else the KAVRIN_AMOUNT_* code of parsing text at the currency's scale. */
int kavrin_currency_scales_to_minor(KavrinScaleCache* cache, uint32_t code, const char* text, int64_t* minor_out);
/* The lookup's -1 or -2, -3 when formatting fails, else 0. */
int kavrin_currency_scales_format(KavrinScaleCache* cache, uint32_t code, int64_t minor, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIN_REQUESTS_H */
