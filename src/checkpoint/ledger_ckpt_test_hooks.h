// Compiled-in hooks for tests of the checkpoint mirror: build a mirror at a seq, advance it, free it, and digest or
// compare the kept warm mirror. Nothing in the system calls them.
// Invariant: a hook leaves the warm mirror where it found it (taken out of its slot and put back).
// Callers: tests only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "checkpoint/ledger_mirror_audit.h"

struct LedgerEngine;

// A mirror seeded from the published pair and replayed to seq (unless its base is already at or above it): the
// mirror with its directory in dir and its seq in *out_seq, or null after removing the directory.
LedgerEngine* engine_ckpt_test_mirror_build(LedgerEngine* live, uint64_t seq, char* dir, size_t dir_size,
                                            uint64_t* out_seq);
// On a single-lane WAL, replays from..to into the mirror and prunes it at to. 0 (also when from equals to), or -1
// when to is below from or the replay fails.
int engine_ckpt_test_mirror_advance(LedgerEngine* live, LedgerEngine* mirror, uint64_t from, uint64_t to);
// Shuts the mirror down, frees it and removes its directory.
void engine_ckpt_test_mirror_free(LedgerEngine* mirror, const char* dir);
// Prunes the warm mirror at its applied seq and digests it (no keep floor): that seq, or 0 with a zeroed digest when
// no warm mirror is kept.
uint64_t engine_ckpt_test_warm_digest(LedgerEngine* live, MirrorStateDigest* out);
// The warm mirror against the live engine (see mirror_audit_vs_live): -1 without a warm mirror or with unequal
// partition counts, 0 when the two do not stand at the same seq, 1 compared.
int engine_ckpt_test_warm_vs_live(LedgerEngine* live, MirrorVsLive* out);
