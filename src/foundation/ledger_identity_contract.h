// The identity contract: a 64-byte file in the data directory that fixes dedup_bucket_count for the life
// of the directory, so that a changed bucket count cannot re-home transfer identities behind our back.
// Invariant: written once, durably, when absent; afterwards only read. Called by the engine's open.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr const char* IDENTITY_CONTRACT_FILE_NAME = "identity_contract";
constexpr size_t IDENTITY_CONTRACT_SIZE = 64;
constexpr uint32_t IDENTITY_CONTRACT_MAGIC = 0x54434449;  // "IDCT" little-endian
constexpr uint32_t IDENTITY_CONTRACT_VERSION = 1;
// Offsets of the little-endian fields; bytes 12..59 are zero, the CRC covers bytes 0..59.
constexpr size_t IDENTITY_CONTRACT_OFF_MAGIC = 0;
constexpr size_t IDENTITY_CONTRACT_OFF_VERSION = 4;
constexpr size_t IDENTITY_CONTRACT_OFF_BUCKETS = 8;
constexpr size_t IDENTITY_CONTRACT_OFF_CRC = 60;
// Longest path of the contract, its terminating NUL included.
constexpr size_t IDENTITY_CONTRACT_PATH_MAX = 600;

// 0 with the stored bucket count when the first 64 bytes carry the magic, version 1 and a matching CRC;
// -1 otherwise (missing, short, foreign or damaged file).
int identity_contract_read(const char* data_dir, uint32_t* bucket_count_out);
// Creates the contract when absent, else checks it against bucket_count: 0, or -1 with the reason in err.
int identity_contract_establish(const char* data_dir, uint32_t bucket_count, char* err, size_t err_size);
