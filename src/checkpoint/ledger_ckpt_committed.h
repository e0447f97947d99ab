// The committed-WAL checkpoint: the committed position it stands on.
// Invariant: a checkpoint never stands above what the cluster committed and this node applied; a node alone (no
// peers, fewer than two voters) commits what it published.
// Callers: the checkpoint itself and the warm mirror's feed and take.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// The target seq and its term: the cluster's committed-and-applied index; on a node alone, the engine's published
// batch seq when higher (with the term of the last log entry), and the commit index while both are 0.
void checkpoint_pick_target(LedgerEngine* engine, uint64_t* out_seq, uint64_t* out_term);
