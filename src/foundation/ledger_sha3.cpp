// SHA3-256: the system's one hash, Keccak-f[1600] with a 136-byte rate and the 0x06 domain padding.
// Invariant: block_len < 136 between calls; a full block is absorbed at once, so final always has room to pad.
// Callers: transfer ids, the WAL hash chain, the storage seal's key derivation, audit and API-key digests.
#include <string.h>

#include <bit>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"

namespace {

constexpr int KECCAK_ROUNDS = 24;

// Round constants from the degree-8 LFSR (x^8 + x^6 + x^5 + x^4 + 1): bit 2^j - 1 of round i is rc(j + 7i).
constexpr bool keccak_rc_bit(int t) {
  if (t % 255 == 0) return true;
  uint32_t r = 0x01;
  for (int i = 1; i <= t % 255; i++) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return (r & 1u) != 0;
}

struct KeccakTables {
  uint64_t round_constant[KECCAK_ROUNDS];
  int rho_offset[25];  // rotation of lane x + 5y
  int pi_target[25];   // lane x + 5y moves to y + 5(2x + 3y)
};

constexpr KeccakTables keccak_tables() {
  KeccakTables tables{};
  for (int round = 0; round < KECCAK_ROUNDS; round++) {
    uint64_t rc = 0;
    for (int j = 0; j <= 6; j++) {
      if (keccak_rc_bit(j + 7 * round)) rc |= 1ULL << ((1 << j) - 1);
    }
    tables.round_constant[round] = rc;
  }
  tables.rho_offset[0] = 0;
  int x = 1, y = 0;
  for (int t = 0; t < 24; t++) {
    tables.rho_offset[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int next_x = y;
    int next_y = (2 * x + 3 * y) % 5;
    x = next_x;
    y = next_y;
  }
  for (int lx = 0; lx < 5; lx++) {
    for (int ly = 0; ly < 5; ly++)
      tables.pi_target[lx + 5 * ly] = ly + 5 * ((2 * lx + 3 * ly) % 5);
  }
  return tables;
}

constexpr KeccakTables KECCAK = keccak_tables();

// The inner loops are unrolled so that every lane index and rotation is a constant and the state stays in
// registers; rolled up, hashing ran at less than half this speed.
void keccak_f1600(uint64_t state[25]) {
  uint64_t a[25];
  memcpy(a, state, sizeof(a));
  for (int round = 0; round < KECCAK_ROUNDS; round++) {
    uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++)
      c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) {
      uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5)
        a[x + y] ^= d;
    }
    uint64_t b[25];
#pragma GCC unroll 25
    for (int i = 0; i < 25; i++)
      b[KECCAK.pi_target[i]] = std::rotl(a[i], KECCAK.rho_offset[i]);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; x++)
        a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    }
    a[0] ^= KECCAK.round_constant[round];
  }
  memcpy(state, a, sizeof(a));
}


void absorb_block(uint64_t lanes[25], const uint8_t* block) {
  for (size_t i = 0; i < LEDGER_SHA3_256_RATE / 8; i++)
    lanes[i] ^= get_u64le(block + 8 * i);
  keccak_f1600(lanes);
}

}  // namespace

void ledger_sha3_init(Sha3State* state) { memset(state, 0, sizeof(*state)); }

void ledger_sha3_update(Sha3State* state, const void* data, size_t len) {
  if (len == 0) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (state->block_len > 0) {
    size_t take = LEDGER_SHA3_256_RATE - state->block_len;
    if (take > len) take = len;
    memcpy(state->block + state->block_len, bytes, take);
    state->block_len += take;
    bytes += take;
    len -= take;
    if (state->block_len < LEDGER_SHA3_256_RATE) return;
    absorb_block(state->lanes, state->block);
    state->block_len = 0;
  }
  while (len >= LEDGER_SHA3_256_RATE) {
    absorb_block(state->lanes, bytes);
    bytes += LEDGER_SHA3_256_RATE;
    len -= LEDGER_SHA3_256_RATE;
  }
  if (len > 0) {
    memcpy(state->block, bytes, len);
    state->block_len = len;
  }
}

void ledger_sha3_final(Sha3State* state, uint8_t out[LEDGER_SHA3_256_BYTES]) {
  memset(state->block + state->block_len, 0, LEDGER_SHA3_256_RATE - state->block_len);
  state->block[state->block_len] = 0x06;
  state->block[LEDGER_SHA3_256_RATE - 1] |= 0x80;
  absorb_block(state->lanes, state->block);
  state->block_len = 0;
  for (size_t i = 0; i < LEDGER_SHA3_256_BYTES; i++)
    out[i] = static_cast<uint8_t>(state->lanes[i / 8] >> (8 * (i % 8)));
}

void ledger_sha3_256(const void* data, size_t len, uint8_t out[LEDGER_SHA3_256_BYTES]) {
  Sha3State state;
  ledger_sha3_init(&state);
  ledger_sha3_update(&state, data, len);
  ledger_sha3_final(&state, out);
}
