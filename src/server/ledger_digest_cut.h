// The digest of a node's replicated state at a cut seq: the 5552-byte result record an operator compares across
// nodes, and the call that arms a cut and waits for it. Invariant: an answer other than ok carries only status,
// flags, seq, applied seq, node id and version; every other byte is zero.
// Callers: the server's digest-at-cut request.
#pragma once

#include <stdint.h>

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

// Arms a cut at seq, waits for it (wait_ms) and fills result (DIGEST_CUT_RESULT_SIZE bytes); returns the status,
// which the result carries too. TODO: the digest cut lands with log replication; until then every answer is
// unavailable (applied seq 0).
uint32_t engine_digest_at_cut_ex(LedgerEngine* engine, uint64_t seq, uint32_t wait_ms, uint32_t flags,
                                 uint32_t walk_budget_ms, uint8_t* result);
