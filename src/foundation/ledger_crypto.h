// SHA3-256 (the system's one implementation) and the storage seal: AES-256-CTR plus an HMAC-SHA256 tag,
// with keys and counter block derived by SHA3-256 from the master key, a context label and two numbers.
// Entry points: ledger_sha3_256() for hashing; ledger_crypto_*seal/open_in_place() for records.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t LEDGER_SHA3_256_BYTES = 32;
constexpr size_t LEDGER_SHA3_256_RATE = 136;

struct Sha3State {
  uint64_t lanes[25];
  uint8_t block[LEDGER_SHA3_256_RATE];
  size_t block_len;
};

void ledger_sha3_init(Sha3State* state);
void ledger_sha3_update(Sha3State* state, const void* data, size_t len);
void ledger_sha3_final(Sha3State* state, uint8_t out[LEDGER_SHA3_256_BYTES]);
void ledger_sha3_256(const void* data, size_t len, uint8_t out[LEDGER_SHA3_256_BYTES]);

// TODO(storage seal): keys, seal and open are declared here by the seal's implementation.
