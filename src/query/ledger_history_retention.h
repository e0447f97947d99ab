// History retention: the eligibility callback handed to segment_purge_prefix, and the purge thread's start/stop.
// Invariant: a segment whose bounds are not trusted or whose highest batch_seq is 0 is never released.
// Callers: the retention pass (as the purge callback); engine start and shutdown (the thread).
#pragma once

struct SegmentPurgeCandidate;

// Non-zero releases the candidate for purging; 0 stops the purge there. The state is the retention pass.
int hr_phys_eligible(void* state, const SegmentPurgeCandidate* candidate);

struct LedgerEngine;

// The purge thread of history retention; both are no-ops when retention is off or never started.
void history_retention_start(LedgerEngine* engine);
void history_retention_stop(LedgerEngine* engine);
