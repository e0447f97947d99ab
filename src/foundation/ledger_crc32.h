// The one CRC-32 (IEEE, reflected 0xEDB88320) behind every checksum of the log, the stores and the wire.
// Invariant: every path (slicing-by-8 table, carry-less-multiply folding) gives the same running state.
// Callers: the WAL's frame and segment codecs, the stores' file codecs, the identity contract and the dedup tier.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Finished IEEE CRC-32 (reflected 0xEDB88320, seed and final inversion); 0 for an empty buffer.
uint32_t wal_crc32(const void* data, size_t len);
// Running state: seed with 0xFFFFFFFF, feed any number of pieces, invert once at the end.
uint32_t wal_crc32_continue(uint32_t state, const void* data, size_t len);
// The portable slicing-by-8 walk alone (every tail goes through it).
uint32_t wal_crc32_continue_table(uint32_t state, const void* data, size_t len);
// The carry-less-multiply folding path: len a multiple of 16 and at least 64; only when the processor has it.
uint32_t crc32_fold_pclmul(uint32_t state, const void* data, size_t len);
// "x86-pclmul" when the folding path is in use, else "table".
const char* wal_crc32_impl(void);
