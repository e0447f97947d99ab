// Order-independent digests of transaction history and account-history events, and the bucket geometry that
// splits a seq range into at most 64 buckets. Nodes compare history by these sums instead of shipping it.
// Invariant: pure functions; a digest never depends on the order items were folded in.
// Callers: the full-copy sync (both sides), the digest at cut.
#pragma once

#include <stddef.h>
#include <stdint.h>

// count items folded, then the two wrapping sums of their hashes. An empty set is all zeros.
struct HistoryDigest128 {
  uint64_t count;
  uint64_t sum_a;
  uint64_t sum_b;
};
constexpr size_t HISTORY_DIGEST_BYTES = 24;
constexpr size_t HISTORY_REC_BYTES = 384;   // a TxnSegmentRecord
constexpr size_t ACCOUNT_EVENT_BYTES = 80;  // an AccountHistoryEvent
// Account event fold flag: leave the event's node-local first word out of the hash.
constexpr uint32_t ACCOUNT_EVENT_FOLD_SKIP_FIRST_WORD = 1;

void ledger_digest128_add(HistoryDigest128* sum, const HistoryDigest128* part);
int ledger_digest128_equal(const HistoryDigest128* a, const HistoryDigest128* b);
// Folds one 384-byte history record.
void ledger_history_rec_fold(HistoryDigest128* digest, const uint8_t* record);
// Folds one 80-byte account-history event at its position (seq, index within the frame).
void ledger_account_event_fold(HistoryDigest128* digest, const uint8_t* event, uint64_t seq, uint32_t position,
                               uint32_t flags);
// The streaming item hash behind the folds, for callers that digest their own items (the digest at cut): begin
// from a seed pair (lane A, lane B), feed words (zero-extended fields) and byte strings, then fold into a digest.
struct HistoryItemHash {
  uint64_t lane_a;
  uint64_t lane_b;
  uint64_t length;
};
void ledger_history_item_begin(HistoryItemHash* h, uint64_t seed_a, uint64_t seed_b);
void ledger_history_item_word(HistoryItemHash* h, uint64_t w);
// Every complete 8-byte group as a word, then one tail word: always one word more than the complete groups.
void ledger_history_item_bytes(HistoryItemHash* h, const uint8_t* b, size_t n);
void ledger_history_item_fold(HistoryDigest128* digest, const HistoryItemHash* h);
// The 24 bytes on the wire and on disk: count, sum_a, sum_b, little-endian.
void ledger_digest128_put(uint8_t* out, const HistoryDigest128* digest);
HistoryDigest128 ledger_digest128_get(const uint8_t* in);
// "sum_b sum_a" as 32 hex digits (out holds at least 33 bytes).
void ledger_digest128_hex(const HistoryDigest128* digest, char* out);

// Geometry of (lo, hi]: bucket k covers the seqs s with (s >> shift) == first + k, for k below count (1 to 64).
// All zero when lo >= hi.
void ledger_history_bucket_geometry(uint64_t lo, uint64_t hi, uint32_t* shift_out, uint64_t* first_out,
                                    uint32_t* count_out);
// 0 with bucket k's range (lo_out, hi_out], or -1 when lo >= hi or k is past the last bucket.
int ledger_history_bucket_range(uint64_t lo, uint64_t hi, uint32_t k, uint64_t* lo_out, uint64_t* hi_out);
// The bucket of seq s in the geometry, or -1 when it falls outside [0, count).
int ledger_history_bucket_of(uint64_t s, uint32_t shift, uint64_t first, uint32_t count);
