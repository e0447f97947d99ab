// State fingerprints and digests: compact hashes of an engine's replicated state (accounts, tier sums, open
// holds, identities) so that replicas that applied the same log can be compared.
// Invariant: every hash is a pure function of the state it covers, never of insertion order or memory layout;
// the identity seed floor only rises. Called by the metrics daemon, the digest-at-cut capture and the mirror.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct LedgerEngine;

constexpr uint64_t FP_FNV_PRIME = 0x100000001b3ULL;
constexpr uint64_t FP_SEED = 0x14650fb0739d0383ULL;        // every chain
constexpr uint64_t FP_SEED_EMPTY = 0x315446a086a23133ULL;  // state fingerprint without accounts
constexpr uint32_t FP_SAMPLE_MAX = 8;
constexpr uint32_t FP_BUCKETS = 16;
constexpr uint32_t IDENTITY_DIGEST_BUCKETS = 17;
constexpr uint32_t IDENTITY_DIGEST_DEFAULT_SHIFT = 16;
constexpr uint64_t IDENTITY_DIGEST_WINDOW = 1048576;
constexpr uint32_t STATE_SEQ_ROWS_DAEMON_MAX = 512;

// Engine-held state of this file.
struct EngineFingerprintState {
  std::atomic<uint64_t> identity_seed_floor{0};  // identities at or below came from a snapshot, not the log
};

struct StateFingerprintDetail {
  uint64_t static_chain;  // bytes 0..27 then 64..79
  uint64_t posted;        // bytes 32..47
  uint64_t pending;       // bytes 48..63
  uint64_t seq;           // record seq
  uint64_t batch_seq;
  uint32_t account_count;
  uint32_t sample_count;
  uint8_t sample_ids[FP_SAMPLE_MAX][16];
  int64_t sample_credits_posted[FP_SAMPLE_MAX];
  int64_t sample_debits_posted[FP_SAMPLE_MAX];
  uint64_t sample_seqs[FP_SAMPLE_MAX];
  uint64_t bucket_seq_sums[FP_BUCKETS];
  uint64_t bucket_counts[FP_BUCKETS];
};

struct StateDigest {
  uint64_t static_sum;
  uint64_t posted;
  uint64_t pending;
  uint64_t seq;
  uint32_t account_count;
  uint32_t zero;
};
static_assert(sizeof(StateDigest) == 40);

struct StateSeqRow {
  uint8_t account_id[16];
  uint64_t record_seq;
  int64_t debits_posted;
  int64_t credits_posted;
  int64_t debits_pending;
  int64_t credits_pending;
  uint64_t unused;  // never written
};
static_assert(sizeof(StateSeqRow) == 64);

struct IdentityDigestBucket {
  uint64_t sum;
  uint64_t hashed;
  uint64_t pending;
  uint64_t expired;
  uint64_t in_flight;
};

struct IdentityPhaseDigest {
  uint64_t sum;
  uint64_t hashed;
  uint64_t pending;
  uint64_t expired;
  uint64_t in_flight;
  uint64_t lo;
  uint64_t hi;
  uint64_t resident_floor;
  uint64_t first_bucket;
  uint32_t bucket_count;
  uint32_t bucket_shift;
  IdentityDigestBucket buckets[IDENTITY_DIGEST_BUCKETS];
};

// Account filter of the filtered fingerprint: non-zero keeps the record (bytes of an AccountRecord).
typedef int (*StateFingerprintKeepFn)(const void* record, void* context);

// FNV-1a over len bytes from h (exposed for the tests and the digest-at-cut capture).
uint64_t fp_fnv(uint64_t h, const void* bytes, size_t len);
// FNV-1a over an integer's little-endian bytes.
uint64_t fp_fnv_u64(uint64_t h, uint64_t v);
uint64_t fp_fnv_u32(uint64_t h, uint32_t v);

uint64_t engine_state_fingerprint(LedgerEngine* engine);
uint64_t engine_state_fingerprint_keep(LedgerEngine* engine, StateFingerprintKeepFn keep, void* context);
void engine_state_fingerprint_detail(LedgerEngine* engine, StateFingerprintDetail* detail);
void engine_state_digest(LedgerEngine* engine, StateDigest* digest);
uint32_t engine_state_seq_rows(LedgerEngine* engine, StateSeqRow* rows, uint32_t max);
uint64_t engine_apply_fingerprint(LedgerEngine* engine);
uint64_t engine_terminal_stamp_digest(LedgerEngine* engine, uint64_t* out_count);
void engine_identity_phase_digest(LedgerEngine* engine, uint64_t lo, uint64_t hi, IdentityPhaseDigest* out);
void engine_identity_phase_digest_ex(LedgerEngine* engine, uint64_t lo, uint64_t hi, uint32_t shift,
                                     IdentityPhaseDigest* out);
uint64_t engine_identity_phase_digest_lo(LedgerEngine* engine, uint64_t seq);
uint64_t engine_identity_digest_resident_floor(LedgerEngine* engine, uint64_t hi);
void engine_identity_seed_floor_raise(LedgerEngine* engine, uint64_t seq);
