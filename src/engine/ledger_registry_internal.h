// Private to the registry and feature files: the spin lock of every registry, the durable replace of one small
// file and the bounded reads their loaders use.
// Invariant: a new file content reaches its name only after the temporary file is synced, and the name is
// made durable by a directory sync before success is reported.
// Callers: ledger_registry_*.cpp and ledger_features*.cpp only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "foundation/ledger_durable.h"

#include <atomic>

constexpr size_t REGISTRY_PATH_MAX = 1024;
constexpr size_t REGISTRY_FILE_HEADER_SIZE = 16;

// Tight compare-and-swap loop from 0 to 1; released by exchanging 0 back.
void registry_spin_lock(std::atomic<uint32_t>* word);
void registry_spin_unlock(std::atomic<uint32_t>* word);

enum RegistryReplaceResult : int {
  REGISTRY_REPLACE_OK = 0,
  REGISTRY_REPLACE_PATH_TOO_LONG = 1,  // "<path>.tmp" does not fit REGISTRY_PATH_MAX
  REGISTRY_REPLACE_FAILED = 2,         // nothing replaced; the temporary file is gone
  REGISTRY_REPLACE_DIR_SYNC_FAILED = 3,  // the new file is in place but its name may not survive a crash
};

// Writes head then body (either may be empty) to "<path>.tmp" with the given mode, fsyncs it, renames it over
// path and fsyncs the containing directory. errno is preserved from the failing step.
RegistryReplaceResult registry_durable_replace(const char* path, const uint8_t* head, size_t head_len,
                                               const uint8_t* body, size_t body_len, mode_t mode);


// Wall clock, unix seconds, for created_at stamps.
uint32_t registry_unix_now_s(void);

// A loaded file's 16-byte header, decoded field by field.
struct RegistryFileHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t count;
  uint32_t word3;  // reserved, or the currency enforcement word
};
void registry_header_encode(const RegistryFileHeader* header, uint8_t out[REGISTRY_FILE_HEADER_SIZE]);
void registry_header_decode(const uint8_t in[REGISTRY_FILE_HEADER_SIZE], RegistryFileHeader* header);

// The feature record block: activation positions, plus the owner table when asked and mask bit 8 is set.
// 0 when the buffer cannot hold it all.
struct FeatureSet;
size_t ledger_features_encode_block(FeatureSet* set, uint8_t* buffer, size_t capacity, bool with_owner_table);
