// The leader ingress batcher as engine start and shutdown see it: the thread that groups forwarded client
// requests into batches on the leader.
// Invariant: stop releases every queued request before it returns; both calls are safe when nothing runs.
// Callers: engine start (after history retention) and shutdown (its own phase).
#pragma once

struct LedgerEngine;

// 0, or non-zero when its thread cannot start.
int engine_leader_ingress_batcher_start(LedgerEngine* engine);
// Releases every queued request and joins the thread.
void engine_leader_ingress_batcher_stop(LedgerEngine* engine);
