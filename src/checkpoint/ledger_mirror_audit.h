// The mirror state digest and the warm mirror's content check: a 14-value digest of an engine's replicated state
// (balances, identities, holds, account metadata, registries, history, tier sums), the compact image a warm
// mirror leaves behind when it is freed, and the comparison of that image with the cold build at the same seq.
// Invariant: every set is digested as an order-free sum, so two engines that applied the same frames digest alike;
// an identity neither side can vouch for, or one the idempotency tier cannot be asked about, fails the check.
// Callers: the committed-WAL checkpoint (image at a periodic cold checkpoint, comparison after its cold build).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/ledger_engine_fingerprint.h"
#include "store/acct_store.h"
#include "store/ledger_partition_index.h"

struct LedgerEngine;

constexpr int64_t MIRROR_NO_KEEP_FLOOR = -1;
constexpr size_t WARM_AUDIT_REASON_SIZE = 161;  // 160 bytes and a NUL
constexpr size_t AUDIT_DIFF_TEXT_SIZE = 400;

// Fourteen values, in log order: state_fp, pidx, pidx count, holds, hold count, stable, since, acct_meta,
// accounts, catalog, bytes, history, tier, groups.
struct MirrorStateDigest {
  uint64_t state_fp;
  uint64_t pidx;
  uint64_t pidx_count;
  uint64_t holds;
  uint64_t hold_count;
  uint64_t stable;
  uint64_t since;
  uint64_t acct_meta;
  uint64_t accounts;
  uint64_t catalog;
  uint64_t bytes;
  uint64_t history;
  uint64_t tier;
  uint64_t groups;
};
static_assert(sizeof(MirrorStateDigest) == 14 * 8);

// A prune candidate kept whole: the entry and its partition (nine u64 words).
struct WarmAuditCandidate {
  PartitionEntry entry;
  uint32_t partition;
  uint32_t zero;
};
static_assert(sizeof(WarmAuditCandidate) == 72);

// An account key as the image keeps it (32 bytes).
struct WarmAuditAccountKey {
  AccountKey key;
  uint64_t zero;
};
static_assert(sizeof(WarmAuditAccountKey) == 32);

// What remains of a warm mirror once it is freed: its digest above the keep floor, the sorted entry hashes of each
// partition, the prune candidates whole and the account keys. Built by checkpoint_warm_audit_image.
struct WarmAuditImage {
  uint64_t seq;              // G, the warm mirror's applied seq
  uint64_t coverage_seq;     // read once when the image was taken
  int64_t d1_durable_seq;    // -1: the idempotency indexer was not active
  int64_t keep_floor;        // K = min(G, coverage)
  MirrorStateDigest digest;  // above K, no account filter
  uint32_t partition_count;  // P
  uint64_t* offsets;         // P + 1 offsets into hashes
  uint64_t* hashes;          // sorted within each partition
  uint64_t hash_count;
  WarmAuditCandidate* candidates;  // sorted by identity
  uint64_t candidate_count;
  WarmAuditAccountKey* accounts;  // sorted by ledger, currency, id
  uint32_t account_count;
  uint64_t size_bytes;  // (hashes + P + 9 x candidates + 4 x accounts + 32) x 8
};

// One side's judgement of the prune candidates, and the first wrong one.
struct AuditOneSided {
  uint64_t kept_both;
  uint64_t differ;  // warm side only
  uint64_t one_side;
  uint64_t vouched;
  uint64_t unvouched;
  uint8_t have_first;
  uint8_t first_other_present;
  PartitionEntry first;        // the side's entry
  PartitionEntry first_other;  // the other side's, when it holds it
  char first_reason[16];       // "differs" or "unvouched"
};

// An identity described for the log: the side's entry and, when the other side holds it, the other's.
struct AuditPidxPair {
  PartitionEntry side;
  PartitionEntry other;
  uint8_t other_present;
};

// The content check's state, the live engine's `warm_audit` (attached by the open): the pending image, the
// warm-disabled latch and the counters. The reason is written before the latch is raised and never again until
// restart.
struct CheckpointWarmAuditState {
  std::atomic<WarmAuditImage*> image{nullptr};  // at most one
  std::atomic<uint8_t> warm_disabled{0};        // checkpoint_warm_disabled
  std::atomic<uint64_t> disabled_seq{0};
  std::atomic<uint64_t> disabled_at_ns{0};
  std::atomic<uint64_t> notice_at_ns{0};
  char reason[WARM_AUDIT_REASON_SIZE] = {};
  std::atomic<uint64_t> audit_total{0};     // checkpoint_warm_audit_total
  std::atomic<uint64_t> skipped_total{0};   // checkpoint_warm_audit_skipped_total
  std::atomic<uint64_t> mismatch_total{0};  // checkpoint_warm_audit_mismatch_total
};

// FNV of an entry: identity, bytes 48..61 (final seq, index, result, phase), then bytes 32..47 (location,
// deadline). The slot state and flags are not hashed.
uint64_t mirror_pidx_entry_hash(const PartitionEntry* entry);

// The digest of engine with entries at or below keep_floor that are final left out of the identity sums (no floor:
// MIRROR_NO_KEEP_FLOOR, then every used entry with a non-zero seq counts), and with only the accounts keep keeps
// (keep may be null). Locks each partition, then the holds, while walking them.
void mirror_state_digest_above_keep(LedgerEngine* engine, MirrorStateDigest* out, int64_t keep_floor,
                                    StateFingerprintKeepFn keep, void* keep_arg);
// The tail of the digest: account metadata, registries, history and tier sums (values 8 to 14).
void mirror_digest_rest(LedgerEngine* engine, MirrorStateDigest* out, StateFingerprintKeepFn keep, void* keep_arg);
// Tier-sum visitor: adds one non-zero sum to a MirrorStateDigest (user).
void mirror_tier_visit(void* user, uint32_t ledger_id, uint32_t currency_id, uint32_t tier, int64_t sum);
// The whole digest, no floor and no filter; zeros without an engine.
void engine_mirror_state_digest(LedgerEngine* engine, MirrorStateDigest* out);

// True (1) for an entry left out of the identity sums: final seq 1..K and a final phase.
int mirror_prune_candidate(const PartitionEntry* entry, int64_t keep_floor);

// Orders (qsort form).
int audit_u64_cmp(const void* a, const void* b);
int audit_hashed_cmp(const void* a, const void* b);  // AuditHashedEntry by hash
int audit_key_cmp(const void* a, const void* b);     // WarmAuditAccountKey
int audit_cand_cmp(const void* a, const void* b);    // WarmAuditCandidate by identity bytes

// An entry with its hash, as the first-difference search sorts them.
struct AuditHashedEntry {
  uint64_t hash;
  PartitionEntry entry;
};

// 1 when the account's key is among the image's.
int audit_keep_account(const WarmAuditImage* image, const AccountRecord* account);
// The same, in the form of an account filter whose argument is the image.
int audit_keep_account_filter(const void* record, void* image);

// Judges a prune candidate only one side holds: vouched when the live idempotency tier holds it at the same or a
// higher final seq or its absence is expected; a lookup error or anything else is unvouched (the first is kept).
void audit_below_one_sided(LedgerEngine* live, const PartitionEntry* entry, AuditOneSided* counters);

// Describes an identity (AUDIT_DIFF_TEXT_SIZE bytes at most, NUL included).
void audit_pidx_diff_str(const char* side, const char* other, const AuditPidxPair* pair, char* out);

// Images warm at seq with the bounds read once by the caller (after merging its accounts and pruning it at seq).
// The image, or null after logging "checkpoint_warm_audit_skipped" and counting it on live when memory runs out.
WarmAuditImage* checkpoint_warm_audit_image(LedgerEngine* live, LedgerEngine* warm, uint64_t seq, uint64_t coverage_seq,
                                            int64_t d1_durable_seq);
// Frees an image and its arrays; null is ignored.
void warm_audit_image_free(WarmAuditImage* image);
// The "checkpoint_warm_audit_start" line, with the anonymous memory before and after the warm mirror was freed.
void checkpoint_warm_audit_log_start(const WarmAuditImage* image, uint64_t anon_before_mib, uint64_t anon_after_mib);

// The skips of the cold side, each counted on live with its "checkpoint_warm_audit_skipped" line:
// 1 when the image's seq lies outside base..target (the caller frees it), else 0.
int checkpoint_warm_audit_outside(LedgerEngine* live, uint64_t image_seq, uint64_t base, uint64_t target);
// The cold build's replay toward the image's seq stopped at stopped_at.
void checkpoint_warm_audit_skip_stopped(LedgerEngine* live, uint64_t stopped_at, uint64_t image_seq);
// Merging accounts into a mirror failed (either side).
void checkpoint_warm_audit_skip_merge(LedgerEngine* live, uint64_t image_seq);

// Compares the image with the cold mirror, which the caller replayed exactly to the image's seq, merged the
// accounts into and pruned with the image's bounds. Counts the check; on a difference counts the mismatch, stores
// the reason, raises the warm-disabled latch and logs the mismatch lines. 0 equal, 1 differing. The image stays the
// caller's to free.
int checkpoint_warm_audit_compare(LedgerEngine* live, const WarmAuditImage* image, LedgerEngine* cold);

// A mirror compared with the live engine it follows, for tests: the two digests value by value and both
// partition indexes identity by identity.
struct MirrorVsLive {
  MirrorStateDigest live;
  MirrorStateDigest mirror;
  uint32_t digest_values_differing;  // of the 14
  uint64_t identities_missing;       // live identities above the live coverage the mirror lacks
  uint64_t identities_differing;     // result or phase differ
  char first[AUDIT_DIFF_TEXT_SIZE];  // the first identity difference, "" when none
};

// The comparison core of the warm-versus-live test hook (the hook itself finds the warm mirror and its applied
// seq). -1 without a mirror or with unequal partition counts, 0 when live, mirror and mirror_applied_seq are not
// the same seq, 1 compared (out holds the findings).
int mirror_audit_vs_live(LedgerEngine* live, LedgerEngine* mirror, uint64_t mirror_applied_seq, MirrorVsLive* out);

