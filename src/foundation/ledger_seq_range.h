// A range of committed seqs, as install gaps and migration plans carry it on disk and on the wire.
#pragma once

#include <stdint.h>

// (lo, hi]: the committed seqs lo + 1 through hi; empty when lo >= hi. 16 bytes, little-endian on disk.
struct SeqRange {
  uint64_t lo;
  uint64_t hi;
};
static_assert(sizeof(SeqRange) == 16, "SeqRange is 16 bytes on disk");
