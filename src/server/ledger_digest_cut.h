// The digest of a node's replicated state at a cut seq: the 5552-byte result record an operator compares across
// nodes, and the call that arms a cut and waits for it. Invariant: an answer other than ok carries only status,
// flags, seq, applied seq, node id and version; every other byte is zero.
// Callers: the server's digest-at-cut request, tests and the digest bench.
#pragma once

#include <stdint.h>

// The cut state and its queries (engine_digest_cut_active, engine_digest_cut_barrier_closed).
#include "engine/ledger_engine_digest_cut.h"

struct LedgerEngine;

constexpr uint32_t DIGEST_CUT_RESULT_SIZE = 5552;
constexpr uint32_t DIGEST_CUT_VERSION = 2;
// Result record offsets (little-endian).
constexpr uint32_t DIGEST_CUT_OFF_STATUS = 0;        // u32 DigestCutStatus
constexpr uint32_t DIGEST_CUT_OFF_FLAGS = 4;         // u32
constexpr uint32_t DIGEST_CUT_OFF_SEQ = 8;           // u64 the requested cut
constexpr uint32_t DIGEST_CUT_OFF_APPLIED_SEQ = 16;  // u64
constexpr uint32_t DIGEST_CUT_OFF_NODE_ID = 24;      // u32
constexpr uint32_t DIGEST_CUT_OFF_VERSION = 28;      // u32
// The captured state: zero unless the status is ok.
constexpr uint32_t DIGEST_CUT_OFF_CAPTURE_NS = 32;            // u64
constexpr uint32_t DIGEST_CUT_OFF_HISTORY_NS = 40;            // u64
constexpr uint32_t DIGEST_CUT_OFF_HISTORY_FLOOR = 48;         // u64
constexpr uint32_t DIGEST_CUT_OFF_RESIDENT_FLOOR = 56;        // u64
constexpr uint32_t DIGEST_CUT_OFF_BUCKET_SHIFT = 64;          // u32
constexpr uint32_t DIGEST_CUT_OFF_BUCKET_COUNT = 68;          // u32
constexpr uint32_t DIGEST_CUT_OFF_BUCKET_FIRST = 72;          // u64
constexpr uint32_t DIGEST_CUT_OFF_CHAIN_HEAD = 80;            // 32 bytes
constexpr uint32_t DIGEST_CUT_OFF_STATE_DIGEST = 112;         // 4 x u64: static, posted, pending, seq
constexpr uint32_t DIGEST_CUT_OFF_STATE_FP = 144;             // 4 x u64, the same order
constexpr uint32_t DIGEST_CUT_OFF_ACCOUNTS = 176;             // u64
constexpr uint32_t DIGEST_CUT_OFF_IDENTITY_PENDING = 184;     // u64
constexpr uint32_t DIGEST_CUT_OFF_IDENTITY_EXPIRED = 192;     // u64
constexpr uint32_t DIGEST_CUT_OFF_HOLDS_WITHOUT_ENTRY = 200;  // u64
constexpr uint32_t DIGEST_CUT_OFF_HISTORY_ROWS = 208;         // u64
constexpr uint32_t DIGEST_CUT_OFF_INSTALL_GAP_COUNT = 216;    // u32, at most DIGEST_CUT_INSTALL_GAPS_MAX
// Components and buckets are 24-byte records: count, then the digest's low (sum_a) and high (sum_b) halves.
constexpr uint32_t DIGEST_CUT_OFF_COMPONENTS = 288;        // DIGEST_CUT_COMPONENTS records
constexpr uint32_t DIGEST_CUT_OFF_BUCKETS_IDENTITY = 672;  // DIGEST_CUT_BUCKETS_MAX records each
constexpr uint32_t DIGEST_CUT_OFF_BUCKETS_HISTORY = 2208;
constexpr uint32_t DIGEST_CUT_OFF_BUCKETS_IDEM_ALL = 3744;
constexpr uint32_t DIGEST_CUT_OFF_COLD_READ = 5280;  // u64
constexpr uint32_t DIGEST_CUT_OFF_OVERLAP = 5288;    // u64
constexpr uint32_t DIGEST_CUT_OFF_GAP_LO = 5296;     // DIGEST_CUT_INSTALL_GAPS_MAX x u64
constexpr uint32_t DIGEST_CUT_OFF_GAP_HI = 5424;     // DIGEST_CUT_INSTALL_GAPS_MAX x u64
constexpr uint32_t DIGEST_CUT_COMPONENTS = 14;
constexpr uint32_t DIGEST_CUT_BUCKETS_MAX = 64;
constexpr uint32_t DIGEST_CUT_INSTALL_GAPS_MAX = 16;
static_assert(DIGEST_CUT_OFF_GAP_HI + 8 * DIGEST_CUT_INSTALL_GAPS_MAX == DIGEST_CUT_RESULT_SIZE);
// Request options: bit 0 skips the cold walk, bit 1 the identity walk (and with it the cold walk).
constexpr uint32_t DIGEST_CUT_OPTIONS_MASK = 0x3;

enum DigestCutStatus : uint32_t {
  DIGEST_CUT_OK = 0,
  DIGEST_CUT_TOO_LATE = 1,
  DIGEST_CUT_NOT_REACHED = 2,
  DIGEST_CUT_BUSY = 3,
  DIGEST_CUT_MULTILANE = 4,
  DIGEST_CUT_UNAVAILABLE = 5,
};

// Seed pairs (lane A, lane B) of the component items: part of the digest every node must agree on.
struct DigestCutSeed {
  uint64_t a, b;
};
constexpr DigestCutSeed DIGEST_CUT_SEED_TIER_SUMS = {0xc60c64e09c42324cULL, 0xf9b44ba1af391e93ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_HOLDS = {0x6443de92222dfcd3ULL, 0xc34ee3730d609498ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_STAGE = {0x027b5843a819c75aULL, 0xace11b04eba80a81ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_IDEM = {0xa0b2d1f52e0591e1ULL, 0xb6bbb2d649d3808eULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_IDENTITY = {0x3eea4ba6b3f15c68ULL, 0x80522a68261b06b7ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_LEDGERS = {0x7b593f09bfc8f176ULL, 0x73bef9cb628a32a5ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_LEDGER_SOURCES = {0x1990b8bb45b4bbfdULL, 0x5d51119cc0b5a8a2ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_CURRENCY = {0xb7c8326ccba08684ULL, 0x26eb892ebefd2eabULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_CURRENCY_ENFORCED = {0x55ffac1e518c510bULL, 0x308220e01f24a4d0ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_SOURCES = {0xf43725cfd7781b92ULL, 0x1a5458b1fd6c5ad9ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_FEATURES = {0x926e9f815d63e619ULL, 0xe3eef0435b97d0c6ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_CONFIG_HEADER = {0x30a61932e34fb0a0ULL, 0xcd81681539df56cfULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_CONFIG_MEMBER = {0xcedd92e4693b7b27ULL, 0xd75b87a69606ccf4ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_RETENTION_FLOOR = {0x6d150c95ef2745aeULL, 0xa0f23f78744e42fdULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_RETENTION_PIPELINE = {0x0b4c864775131035ULL, 0x8a845709d279f8faULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_RETENTION_GROUP = {0xa983fff8fafedabcULL, 0x945ecedbb0a17ee3ULL};
constexpr DigestCutSeed DIGEST_CUT_SEED_IDEM_ALL = {0x47bb79aa80eaa543ULL, 0x7df1666d2ee8f4e8ULL};

// Flags of the result (bit names as an operator's tools print them).
constexpr uint32_t DIGEST_CUT_FLAG_BY_APPLY = 0x1;
constexpr uint32_t DIGEST_CUT_FLAG_CHAIN_VALID = 0x2;
constexpr uint32_t DIGEST_CUT_FLAG_HISTORY_VALID = 0x4;
constexpr uint32_t DIGEST_CUT_FLAG_HISTORY_BEHIND = 0x8;
constexpr uint32_t DIGEST_CUT_FLAG_FLOOR_MOVED = 0x10;
constexpr uint32_t DIGEST_CUT_FLAG_HISTORY_ERROR = 0x20;
constexpr uint32_t DIGEST_CUT_FLAG_INSTALL_GAP = 0x40;
constexpr uint32_t DIGEST_CUT_FLAG_TRANSIENT = 0x80;
constexpr uint32_t DIGEST_CUT_FLAG_CONFIG_BOOTSTRAP = 0x100;
constexpr uint32_t DIGEST_CUT_FLAG_IDEM_ALL_VALID = 0x200;
constexpr uint32_t DIGEST_CUT_FLAG_IDEM_ALL_UNSTABLE = 0x400;
constexpr uint32_t DIGEST_CUT_FLAG_IDEM_ALL_ERROR = 0x800;
constexpr uint32_t DIGEST_CUT_FLAG_IDEM_ALL_INCOMPLETE = 0x1000;
constexpr uint32_t DIGEST_CUT_FLAG_IDEM_ALL_SKIPPED = 0x2000;
constexpr uint32_t DIGEST_CUT_FLAG_HISTORY_TIMEOUT = 0x4000;
constexpr uint32_t DIGEST_CUT_FLAG_IDEM_ALL_TIMEOUT = 0x8000;
constexpr uint32_t DIGEST_CUT_FLAG_INSTALL_GAPS_TRUNCATED = 0x10000;
constexpr uint32_t DIGEST_CUT_FLAG_IDENTITIES_SKIPPED = 0x20000;

// Arms a cut at seq, waits for it (wait_ms: 0 means 30 s, at most 120 s) and fills result (DIGEST_CUT_RESULT_SIZE
// bytes); returns the status, which the result carries too. flags: the request options; walk_budget_ms bounds the
// history and cold walks (0 means 120 s, at most 600 s).
uint32_t engine_digest_at_cut_ex(LedgerEngine* engine, uint64_t seq, uint32_t wait_ms, uint32_t flags,
                                 uint32_t walk_budget_ms, uint8_t* result);
// The same with options 0 and a budget of 120 s.
uint32_t engine_digest_at_cut(LedgerEngine* engine, uint64_t seq, uint32_t wait_ms, uint8_t* result);
// Arming alone (status 0: armed; any other answer is final and in result) and the waiting half.
uint32_t engine_digest_cut_arm(LedgerEngine* engine, uint64_t seq, uint8_t* result);
uint32_t engine_digest_cut_arm_ex(LedgerEngine* engine, uint64_t seq, uint32_t options, uint32_t walk_budget_ms,
                                  uint8_t* result);
uint32_t engine_digest_cut_wait(LedgerEngine* engine, uint32_t wait_ms, uint8_t* result);
