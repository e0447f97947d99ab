/* Client records: 128-bit ids, transfer ids and their text forms, and the decoded records the client library
 * hands to callers (batch results, transaction rows, accounts, balances, account history, wrapped transactions).
 * Invariant: in memory every 128-bit id is {high, low}; on the wire and in stored records it is 16 little-endian
 * bytes, and the library converts at every boundary. Plain C: callers in C and C++ include it; the typed calls,
 * the batching and leader-following clients and obrictl fill and read these records. */
#ifndef KAVRIN_RECORDS_H
#define KAVRIN_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KavrinClientHandle;

/* ---------------------------------------------------------------------------------------------------------- */
/* 128-bit ids. */

typedef struct KavrinU128 {
  uint64_t high;
  uint64_t low;
} KavrinU128;

KavrinU128 kavrin_u128(uint64_t high, uint64_t low);

/* ---------------------------------------------------------------------------------------------------------- */
/* Transfer ids: SHA3-256 of the key text "<n>:<source>|<n>:<ledger>|<n>:<currency>|<n>:<txn_id>", the same
 * bytes every node derives. The compact form keeps digest bytes 0..25 and zeroes 26..31; calls that name a
 * transfer by key always use it. */

#define KAVRIN_TRANSFER_ID_BYTES 32
#define KAVRIN_TRANSFER_ID_COMPACT_BYTES 26
#define KAVRIN_TRANSFER_ID_COMPACT_TEXT_BYTES 36 /* 35 base62 characters and a NUL */
#define KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES 65    /* 64 lower-case hex digits and a NUL */
#define KAVRIN_TXN_ID_MAX 36                     /* transaction id: 1..36 bytes, each 0x21..0x7E */
#define KAVRIN_TXN_ID_BYTES 37                   /* the NUL-terminated field of the records below */
#define KAVRIN_LEDGER_ID_MAX 0xFFFFFFEFu

/* 0, or -1 for a null txn_id or out, a ledger above KAVRIN_LEDGER_ID_MAX or a transaction id that is empty,
 * longer than 36 bytes or holds a byte outside 0x21..0x7E. compact non-zero: bytes 26..31 of out are zero. */
int kavrin_derive_transfer_id_ex(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                                 int compact, uint8_t out[KAVRIN_TRANSFER_ID_BYTES]);
int kavrin_derive_transfer_id(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                              uint8_t out[KAVRIN_TRANSFER_ID_BYTES]);
/* compact non-zero: 35 base62 characters (bytes 0..25 as one big-endian number, left-padded with '0') into a
 * 36-byte buffer; else 64 hex digits into a 65-byte buffer. 0; -1 for a null id or text; -2 with an empty text
 * when the compact text is asked for an id whose bytes 26..31 are not all zero. */
int kavrin_transfer_id_to_string_ex(const uint8_t id[KAVRIN_TRANSFER_ID_BYTES], int compact, char* text_out);
int kavrin_transfer_id_to_string(const uint8_t id[KAVRIN_TRANSFER_ID_BYTES],
                                 char text_out[KAVRIN_TRANSFER_ID_COMPACT_TEXT_BYTES]);
/* Derive in the chosen form and render in the same form; -1 when text_out is null or the derivation fails. */
int kavrin_derive_transfer_id_string_ex(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id,
                                        const char* txn_id, int compact, char* text_out);
int kavrin_derive_transfer_id_string(uint32_t source_id, uint32_t ledger_id, uint32_t currency_id, const char* txn_id,
                                     char text_out[KAVRIN_TRANSFER_ID_COMPACT_TEXT_BYTES]);

/* ---------------------------------------------------------------------------------------------------------- */
/* Batch results: the wire result record of one item, its status taken from the reply's status array. */

typedef struct KavrinTransferResult { /* 96 bytes */
  uint8_t phase;                      /* TransferPhase */
  uint8_t reserved0[3];               /* zero */
  int32_t status;                     /* LedgerStatus */
  uint64_t batch_seq;                 /* the WAL batch in which the transfer became final */
  uint64_t timestamp;                 /* HlcTimestamp of the outcome */
  int64_t debit_posted;               /* debit account posted balance after */
  int64_t debit_available;            /* debit account available balance after */
  int64_t credit_posted;
  int64_t credit_available;
  uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES];
  uint32_t batch_index; /* index of the item within its WAL batch */
  uint8_t reserved1[4]; /* zero */
} KavrinTransferResult;

typedef struct KavrinTieredResult { /* 128 bytes */
  uint8_t phase;
  uint8_t reserved0[3];
  int32_t status;
  uint64_t batch_seq;
  uint64_t timestamp;
  uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES];
  int64_t debit_position_posted;
  int64_t debit_position_available;
  int64_t credit_position_posted;
  int64_t credit_position_available;
  int64_t debit_settlement_posted;
  int64_t debit_settlement_available;
  int64_t credit_settlement_posted;
  int64_t credit_settlement_available;
  uint32_t batch_index;
  uint8_t reserved1[4];
} KavrinTieredResult;

/* ---------------------------------------------------------------------------------------------------------- */
/* A transaction row of reads, lists and searches, from the stored 384-byte history record. The net posted
 * balance of an account is its credits total minus its debits total; its pending amount is the distance between
 * available and net posted. */

typedef struct KavrinTxnRecord {
  uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES];
  KavrinU128 debit_account_id;
  KavrinU128 credit_account_id;
  uint32_t source_id;
  uint64_t batch_seq;
  uint64_t timestamp; /* HlcTimestamp */
  int64_t amount;
  uint32_t ledger;
  char txn_id[KAVRIN_TXN_ID_BYTES]; /* NUL-terminated */
  uint8_t txn_id_len;               /* capped at 36 */
  uint8_t phase;
  uint8_t flags;
  uint8_t status;               /* LedgerStatus */
  int64_t debit_credits_posted; /* the debit account's two posted totals after the transfer */
  int64_t debit_debits_posted;
  int64_t credit_credits_posted; /* the credit account's two posted totals after the transfer */
  int64_t credit_debits_posted;
  int64_t debit_available_after;
  int64_t credit_available_after;
  uint8_t related_id[KAVRIN_TRANSFER_ID_BYTES];
  uint8_t related_id_present;
  uint32_t batch_index; /* index of the item in its batch */
  uint32_t reason_code;
  uint32_t currency;
} KavrinTxnRecord;

/* An account from its stored 128-byte record. */
typedef struct KavrinAccountRecord { /* 120 bytes */
  KavrinU128 account_id;
  uint64_t ledger_currency; /* ledger in the low 32 bits, currency in the high 32 */
  uint32_t tier_flags;      /* tier in the low 16 bits, flags in the high 16 */
  uint32_t reserved0;       /* zero */
  int64_t credits_posted;
  int64_t debits_posted;
  int64_t credits_pending;
  int64_t debits_pending;
  int64_t limit_low;
  int64_t limit_high;
  uint64_t record_seq;
  uint64_t reserved1;  /* carried unchanged */
  uint64_t created_at; /* HlcTimestamp */
  uint8_t reserved2;   /* the record's byte 104, carried unchanged */
  uint8_t has_opt_value;
  uint64_t opt_value; /* 0 when absent */
} KavrinAccountRecord;

/* A balance reply, six totals of one account. */
typedef struct KavrinBalance { /* 48 bytes */
  int64_t credits_posted;
  int64_t debits_posted;
  int64_t credits_pending;
  int64_t debits_pending;
  int64_t posted_balance;
  int64_t available_balance;
} KavrinBalance;

typedef struct KavrinBalanceRow { /* 64 bytes */
  uint32_t ledger;
  uint32_t currency;
  uint16_t tier;
  uint16_t flags; /* bit 8 marks an inactive balance */
  uint8_t reserved[4];
  KavrinBalance balance;
} KavrinBalanceRow;

/* One event of an account's metadata history. */
typedef struct KavrinAccountHistoryEvent { /* 80 bytes */
  uint64_t position;                       /* what the after-filter of the history call compares */
  uint64_t ledger_currency;                /* ledger in the low 32 bits, currency in the high 32 */
  KavrinU128 account_id;
  int64_t old_limit_low;
  int64_t old_limit_high;
  int64_t new_limit_low;
  int64_t new_limit_high;
  uint64_t opt_value;  /* 0 when absent */
  uint16_t kind_which; /* low byte: event kind; high byte: which limit */
  uint8_t has_opt_value;
  uint8_t reserved[5];
} KavrinAccountHistoryEvent;

/* ---------------------------------------------------------------------------------------------------------- */
/* Transactions with their legs: rows grouped by (source, ledger, txn_id). */

typedef struct KavrinWrappedLeg { /* 104 bytes */
  uint8_t transfer_id[KAVRIN_TRANSFER_ID_BYTES];
  KavrinU128 debit_account_id;
  KavrinU128 credit_account_id;
  int64_t amount;
  uint8_t phase;
  uint32_t status;
  uint64_t batch_seq;
  uint64_t timestamp;
  uint32_t batch_index;
} KavrinWrappedLeg;

typedef struct KavrinWrappedTransaction { /* 104 bytes */
  uint32_t source_id;
  char txn_id[KAVRIN_TXN_ID_BYTES];
  uint32_t ledger;
  uint64_t batch_seq; /* the highest of its legs */
  uint64_t timestamp; /* the highest of its legs */
  uint8_t phase;      /* of the last leg added */
  uint32_t status;    /* of the last leg added */
  uint32_t leg_count;
  int64_t total; /* sum of the legs' absolute amounts, saturating at INT64_MAX */
  KavrinWrappedLeg* legs;
  uint32_t batch_index; /* the highest of its legs */
} KavrinWrappedTransaction;

/* All posted transfers (and, with include_pending, the open reservations), the last `keep` rows, repeats
 * removed. *rows_out is a heap array freed with kavrin_free_txn_records; none (null, count 0) when empty. */
int kavrin_list_transfers_extended(struct KavrinClientHandle* handle, uint32_t keep, uint32_t page_limit,
                                   int include_pending, KavrinTxnRecord** rows_out, uint32_t* count_out);
/* The rows of kavrin_list_transfers_extended grouped into transactions; freed with
 * kavrin_free_wrapped_transactions. */
int kavrin_list_wrapped_transactions(struct KavrinClientHandle* handle, uint32_t keep, uint32_t page_limit,
                                     int include_pending, KavrinWrappedTransaction** groups_out, uint32_t* count_out);
/* Null is ignored. */
void kavrin_free_txn_records(KavrinTxnRecord* rows);
/* Frees each group's legs, then the array; null is ignored. */
void kavrin_free_wrapped_transactions(KavrinWrappedTransaction* groups, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIN_RECORDS_H */
