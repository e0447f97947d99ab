// Library-private decoders of the client: batch replies, the stored records the read calls return, cluster
// status, and the pure row passes behind the extended and wrapped listings.
// Invariant: every decoder reads only the bytes its caller has checked to be there, moves fields one by one from
// their little-endian offsets, turns 16-byte ids into {high, low} and leaves every other byte of its output zero.
// Callers: the typed request calls (decoders), the listing calls (row passes); nothing outside src/client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kavrin_records.h"

struct ClusterStatus;

constexpr size_t KAVRIN_WIRE_TRANSFER_RESULT_BYTES = 96;
constexpr size_t KAVRIN_WIRE_TIERED_RESULT_BYTES = 128;
constexpr size_t KAVRIN_TXN_RECORD_WIRE_BYTES = 384;
constexpr size_t KAVRIN_ACCOUNT_RECORD_WIRE_BYTES = 128;
constexpr size_t KAVRIN_BALANCE_WIRE_BYTES = 48;
constexpr size_t KAVRIN_BALANCE_ROW_WIRE_BYTES = 64;
constexpr size_t KAVRIN_ACCOUNT_HISTORY_EVENT_WIRE_BYTES = 80;

// A 16-byte little-endian id (low half first) to {high, low}, and back.
KavrinU128 kavrin_u128_from_wire(const uint8_t in[16]);
void kavrin_u128_to_wire(KavrinU128 id, uint8_t out[16]);

// Batch replies: u32 count, count statuses, count result records. 0, or -1 with the handle's error text set
// (short for the count, count other than expected_count, length other than exact) and last status -1; results
// are written only when every check passed. handle may be null (no text is kept then).
int kavrin_decode_transfer_batch_response(KavrinClientHandle* handle, const uint8_t* payload, uint32_t length,
                                          size_t expected_count, KavrinTransferResult* results);
int kavrin_decode_tiered_batch_response(KavrinClientHandle* handle, const uint8_t* payload, uint32_t length,
                                        size_t expected_count, KavrinTieredResult* results);

// Fixed-size records; the caller has checked the reply holds them.
void kavrin_decode_txn_record(const uint8_t record[KAVRIN_TXN_RECORD_WIRE_BYTES], KavrinTxnRecord* out);
void kavrin_decode_account_record(const uint8_t record[KAVRIN_ACCOUNT_RECORD_WIRE_BYTES], KavrinAccountRecord* out);
void kavrin_decode_balance(const uint8_t in[KAVRIN_BALANCE_WIRE_BYTES], KavrinBalance* out);
void kavrin_decode_balance_row(const uint8_t row[KAVRIN_BALANCE_ROW_WIRE_BYTES], KavrinBalanceRow* out);
void kavrin_decode_account_history_event(const uint8_t event[KAVRIN_ACCOUNT_HISTORY_EVENT_WIRE_BYTES],
                                         KavrinAccountHistoryEvent* out);

// A cluster-status reply: 0 with the status, or -1 when it is shorter than 56 bytes (or a pointer is null).
// *has_verdict (optional) becomes 1 when the reply is at least 72 bytes with "RDY1" at 56, and then ready,
// reason and detail (optional) are set; without a verdict they are left untouched.
int kavrin_decode_cluster_status(const uint8_t* reply, size_t length, ClusterStatus* status_out, int* has_verdict,
                                 uint32_t* ready, uint32_t* reason, uint32_t* detail = nullptr);

// Extended listing, after paging: keeps the last `keep` of *count rows (moved to the front), then removes
// repeats in place: a row whose transfer id, batch_seq and phase equal those of a row already kept replaces that
// row, any other row is appended. 0, or -1 when memory for the pass ran out (rows and *count unchanged then).
// An empty result is for the caller to hand back as a null array.
int kavrin_txn_rows_finish(KavrinTxnRecord* rows, uint32_t* count, uint32_t keep);

// Wrapped transactions: groups rows in order by (source, ledger, txn_id), creating groups in first-seen order;
// each row becomes a leg. 0 with a heap array (null when count is 0) freed by kavrin_free_wrapped_transactions,
// or -1 when memory ran out, with everything built so far freed and the outputs null and 0.
int kavrin_group_wrapped_transactions(const KavrinTxnRecord* rows, uint32_t count,
                                      KavrinWrappedTransaction** groups_out, uint32_t* group_count_out);
