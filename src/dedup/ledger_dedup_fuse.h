// Binary fuse filter of run blocks: key hashing, sizing, construction with its retry policy and membership tests.
// Invariant: every key built into a filter tests maybe present; the hash, positions, fingerprints and stored
// little-endian layout are fixed because run files on disk depend on them.
// Callers: the run writer (build), run handles and the sharded tier (key hashes, tests, prefetches).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Parameters of one built filter, stored in the run file's block directory.
struct FuseShape {
  uint64_t seed;
  uint32_t segment_length;  // L: power of two, 4..262144
  uint32_t segment_count;   // S: at least 1
  uint32_t array_length;    // exactly (S + 2) * L
  uint8_t width;            // fingerprint bits: 16 or 32
};

// Reusable build scratch; one writer at a time. Buffers only ever grow.
struct FuseBuilder {
  uint32_t slot_capacity;
  uint32_t key_capacity;
  size_t fp_capacity;      // bytes
  uint8_t* counts;         // per slot
  uint64_t* xors;          // per slot
  uint32_t* queue;         // slot_capacity + 2 * key_capacity entries
  uint64_t* stack_hash;    // peel stack, key_capacity entries
  uint32_t* stack_slot;
  uint8_t* fingerprints;   // output of the last successful build
};

constexpr uint32_t DEDUP_FUSE_MAX_SEGMENT_LENGTH = 262144;
constexpr uint32_t DEDUP_FUSE_MAX_ATTEMPTS = 64;

uint64_t dedup_fuse_key(const uint8_t* id);
uint64_t dedup_fuse_mix(uint64_t key, uint64_t seed);

FuseBuilder* dedup_fuse_builder_new();
void dedup_fuse_builder_free(FuseBuilder* builder);
const uint8_t* dedup_fuse_builder_fp(const FuseBuilder* builder);
size_t dedup_fuse_builder_scratch_bytes(const FuseBuilder* builder);

// 0 built; -1 bad arguments, a shape beyond 32 bits or every attempt failed; -2 scratch allocation failed.
// keys may be reordered and deduplicated in place.
int dedup_fuse_build_width(FuseBuilder* builder, uint64_t* keys, size_t count, uint8_t width, uint64_t seed,
                           FuseShape* shape, uint32_t* attempts);
int dedup_fuse_build(FuseBuilder* builder, uint64_t* keys, size_t count, uint64_t seed, FuseShape* shape,
                     uint32_t* attempts);
// The 16-bit starting shape (seed 0) for count keys; 0, or -1 when it would not fit 32 bits or shape is null.
int dedup_fuse_shape_for(size_t count, FuseShape* shape);

int dedup_fuse_shape_valid(const FuseShape* shape);
size_t dedup_fuse_fp_bytes(const FuseShape* shape);

// 1 maybe present, 0 certainly absent. The shape must be valid and fingerprints hold dedup_fuse_fp_bytes.
int dedup_fuse_contains(const FuseShape* shape, const uint8_t* fingerprints, uint64_t key);
void dedup_fuse_contains_many(const FuseShape* const* shapes, const uint8_t* const* fingerprints, const uint64_t* keys,
                              size_t n, uint8_t* out);
void dedup_fuse_prefetch(const FuseShape* shape, const uint8_t* fingerprints, uint64_t key);

uint64_t dedup_fuse_scratch_peak_bytes();
uint64_t dedup_fuse_scratch_peak_reset();

// Test switch: the next n build attempts, process-wide, fail as if peeling had failed.
void dedup_fuse_test_fail_attempts(uint32_t n);
