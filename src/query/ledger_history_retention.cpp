// History retention's purge eligibility, and the kick that asks for a pass now.
// Invariant: until retention decides, nothing is released, so no history is ever purged on a guess.
// Callers: segment_purge_prefix through the retention pass; the kick by the emitter's capacity stall and the
// admission gates.
#include "query/ledger_history_retention.h"

#include "store/ledger_segment.h"

int hr_phys_eligible(void* state, const SegmentPurgeCandidate* candidate) {
  // TODO: the age and export-floor decision lands with history retention (query subsystem).
  (void)state;
  (void)candidate;
  return 0;
}

void history_retention_kick(LedgerEngine* engine) {
  (void)engine;
  // TODO: history retention's pass lands with the retention thread.
}

int history_retention_init(LedgerEngine* engine) {
  (void)engine;
  return 0;
}

LedgerStatus history_retention_coverage_adopt(LedgerEngine* engine, const uint8_t* bytes, uint32_t length) {
  if (length != 0 && bytes == nullptr) return ERR_CORRUPTION;
  (void)engine;
  return OK;
}
