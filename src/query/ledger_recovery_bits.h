// Boot recovery's bitmaps of which batch seqs the history segments hold records for: the engine-wide one that
// boot replay consults before an exact presence check, and an optional window bitmap handed to the caller.
// Invariant: a clear bit inside [base, top] (or, with the partial flag clear, below base) means no record carries
// that seq; a bitmap built over an unreadable slot carries the read-error flag and proves nothing.
// Called by boot recovery (emitter-hole backfill, replay context) and the committed-frame apply in boot replay.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// At most this many seqs are covered by the engine bitmap; a larger range keeps only the window.
constexpr uint64_t RECOVERY_SEQ_BITS_MAX = 8388608;

// Builds the engine's RecoverySeqBits (freeing the previous one) over the seqs from `from_seq` (0: from the
// lowest present). The window forms also hand back, in *window_out, a bitmap with bit (seq - window_lo) set for
// every seq in [window_lo, window_hi] that has a record: (window_hi - window_lo + 64) / 64 zeroed words from
// calloc, owned by the caller (free()); null when 1 <= window_lo <= window_hi does not hold or no memory.
// 0 built (possibly empty), -1 no engine.
int engine_build_recovery_seg_seq_bits(LedgerEngine* engine);
int engine_build_recovery_seg_seq_bits_from(LedgerEngine* engine, uint64_t from_seq);
int engine_build_recovery_seg_seq_bits_window(LedgerEngine* engine, uint64_t window_lo, uint64_t window_hi,
                                              uint64_t** window_out);
int engine_build_recovery_seg_seq_bits_window_from(LedgerEngine* engine, uint64_t from_seq, uint64_t window_lo,
                                                   uint64_t window_hi, uint64_t** window_out);
// Frees the bitmap (base and top back to 0, flags cleared) and the engine's presence pass cache.
void engine_free_recovery_seg_seq_bits(LedgerEngine* engine);

// 1 when the loaded bitmap (not disabled, built without a read error) proves no record carries seq; else 0, and
// the exact presence check has to decide.
int engine_recovery_seq_bits_absent(LedgerEngine* engine, uint64_t seq);
