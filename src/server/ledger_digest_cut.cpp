// The digest-at-cut entry. For now the least answer: no cut can be captured, so every request is told unavailable
// with the fields a refusal carries. Called by the server's digest-at-cut request.
#include "server/ledger_digest_cut.h"

#include <string.h>

#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"

uint32_t engine_digest_at_cut_ex(LedgerEngine* engine, uint64_t seq, uint32_t wait_ms, uint32_t flags,
                                 uint32_t walk_budget_ms, uint8_t* result) {
  (void)wait_ms;
  (void)flags;
  (void)walk_budget_ms;
  if (result == nullptr) return DIGEST_CUT_UNAVAILABLE;
  memset(result, 0, DIGEST_CUT_RESULT_SIZE);
  put_u32le(result + DIGEST_CUT_OFF_STATUS, DIGEST_CUT_UNAVAILABLE);
  put_u64le(result + DIGEST_CUT_OFF_SEQ, seq);
  put_u32le(result + DIGEST_CUT_OFF_NODE_ID, engine != nullptr ? engine->config.node_id : 0);
  put_u32le(result + DIGEST_CUT_OFF_VERSION, DIGEST_CUT_VERSION);
  return DIGEST_CUT_UNAVAILABLE;
}
