// History retention's side of the physical purge: the eligibility callback handed to segment_purge_prefix.
// Invariant: a segment whose bounds are not trusted or whose highest batch_seq is 0 is never released.
// Callers: the retention pass (as the purge callback).
#pragma once

struct SegmentPurgeCandidate;

// Non-zero releases the candidate for purging; 0 stops the purge there. The state is the retention pass.
int hr_phys_eligible(void* state, const SegmentPurgeCandidate* candidate);
