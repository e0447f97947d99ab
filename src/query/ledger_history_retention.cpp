// History retention's purge eligibility.
// Invariant: until retention decides, nothing is released, so no history is ever purged on a guess.
// Callers: segment_purge_prefix through the retention pass.
#include "query/ledger_history_retention.h"

#include "store/ledger_segment.h"

int hr_phys_eligible(void* state, const SegmentPurgeCandidate* candidate) {
  // TODO: the age and export-floor decision lands with history retention (query subsystem).
  (void)state;
  (void)candidate;
  return 0;
}
