// SHA3-256: the system's one hash, Keccak-f[1600] with a 136-byte rate and the 0x06 domain padding.
// Invariant: block_len < 136 between calls; a full block is absorbed at once, so final always has room to pad.
// The permutation has a portable and a BMI1/BMI2 build giving identical states; the first call picks one.
// Callers: transfer ids, the WAL hash chain, the storage seal's key derivation, audit and API-key digests.
#include <string.h>

#include <bit>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_sha3_internal.h"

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
  return tables;
}

constexpr KeccakTables KECCAK = keccak_tables();
constexpr const int* RHO = KECCAK.rho_offset;

// The rounds are written over KECCAK_LANE and KECCAK_ROTL so the same text builds the one-state permutation
// (uint64_t) and the four-state one (a vector of four lanes, one per state).
#define KECCAK_LANE uint64_t
#define KECCAK_ROTL(x, n) std::rotl(x, n)

// Rounds take lanes A0..A24 to E0..E24 (lane x + 5y) with theta, rho, pi, chi and iota merged: chi's output
// row y reads B[x, y] = rotl(A[x', y'] ^ D[x'], rho[x' + 5y']) where (x, y) = (y', 2x' + 3y'), so each row is
// built from its five source lanes in registers and no B array is ever stored.
#define KECCAK_THETA(A)                                                                                 \
  const KECCAK_LANE c0 = A##0 ^ A##5 ^ A##10 ^ A##15 ^ A##20, c1 = A##1 ^ A##6 ^ A##11 ^ A##16 ^ A##21; \
  const KECCAK_LANE c2 = A##2 ^ A##7 ^ A##12 ^ A##17 ^ A##22, c3 = A##3 ^ A##8 ^ A##13 ^ A##18 ^ A##23; \
  const KECCAK_LANE c4 = A##4 ^ A##9 ^ A##14 ^ A##19 ^ A##24;                                           \
  const KECCAK_LANE d[5] = {c4 ^ KECCAK_ROTL(c1, 1), c0 ^ KECCAK_ROTL(c2, 1), c1 ^ KECCAK_ROTL(c3, 1),  \
                            c2 ^ KECCAK_ROTL(c4, 1), c3 ^ KECCAK_ROTL(c0, 1)}

// B[0..4] of one output row from its source lanes s0..s4.
#define KECCAK_ROW_B(A, s0, s1, s2, s3, s4)     \
  b0 = KECCAK_ROTL(A##s0 ^ d[s0 % 5], RHO[s0]); \
  b1 = KECCAK_ROTL(A##s1 ^ d[s1 % 5], RHO[s1]); \
  b2 = KECCAK_ROTL(A##s2 ^ d[s2 % 5], RHO[s2]); \
  b3 = KECCAK_ROTL(A##s3 ^ d[s3 % 5], RHO[s3]); \
  b4 = KECCAK_ROTL(A##s4 ^ d[s4 % 5], RHO[s4])

// Chi as written, for processors with ANDN, where ~u & v is one instruction.
#define KECCAK_ROW_CHI(E, o0, o1, o2, o3, o4) \
  E##o0 = b0 ^ (~b1 & b2);                    \
  E##o1 = b1 ^ (~b2 & b3);                    \
  E##o2 = b2 ^ (~b3 & b4);                    \
  E##o3 = b3 ^ (~b4 & b0);                    \
  E##o4 = b4 ^ (~b0 & b1)

#define KECCAK_ROUND_ANDN(A, E, rc)        \
  do {                                     \
    KECCAK_THETA(A);                       \
    KECCAK_LANE b0, b1, b2, b3, b4;        \
    KECCAK_ROW_B(A, 0, 6, 12, 18, 24);     \
    KECCAK_ROW_CHI(E, 0, 1, 2, 3, 4);      \
    KECCAK_ROW_B(A, 3, 9, 10, 16, 22);     \
    KECCAK_ROW_CHI(E, 5, 6, 7, 8, 9);      \
    KECCAK_ROW_B(A, 1, 7, 13, 19, 20);     \
    KECCAK_ROW_CHI(E, 10, 11, 12, 13, 14); \
    KECCAK_ROW_B(A, 4, 5, 11, 17, 23);     \
    KECCAK_ROW_CHI(E, 15, 16, 17, 18, 19); \
    KECCAK_ROW_B(A, 2, 8, 14, 15, 21);     \
    KECCAK_ROW_CHI(E, 20, 21, 22, 23, 24); \
    E##0 ^= rc;                            \
  } while (0)

// Without ANDN each ~u & v costs a NOT. Here lanes 1, 2, 8, 12, 17 and 20 are held complemented for the whole
// permutation: theta, rho and pi carry complements along, and with this set chi can be written with one NOT per
// row instead of five, using ~u & v = u' & v when only u is complemented and = ~(u | v') when only v is, with
// the output complements landing back on the same set. The per-row forms came from a search over all
// complement sets; the known-answer tests and the comparison with the ANDN path check every lane.
#define KECCAK_ROUND_COMPLEMENTED(A, E, rc) \
  do {                                      \
    KECCAK_THETA(A);                        \
    KECCAK_LANE b0, b1, b2, b3, b4, nb;     \
    KECCAK_ROW_B(A, 0, 6, 12, 18, 24);      \
    nb = ~b2;                               \
    E##0 = b0 ^ (b1 | b2) ^ rc;             \
    E##1 = b1 ^ (nb | b3);                  \
    E##2 = b2 ^ (b3 & b4);                  \
    E##3 = b3 ^ (b4 | b0);                  \
    E##4 = b4 ^ (b0 & b1);                  \
    KECCAK_ROW_B(A, 3, 9, 10, 16, 22);      \
    nb = ~b4;                               \
    E##5 = b0 ^ (b1 | b2);                  \
    E##6 = b1 ^ (b2 & b3);                  \
    E##7 = b2 ^ (b3 | nb);                  \
    E##8 = b3 ^ (b4 | b0);                  \
    E##9 = b4 ^ (b0 & b1);                  \
    KECCAK_ROW_B(A, 1, 7, 13, 19, 20);      \
    nb = ~b3;                               \
    E##10 = b0 ^ (b1 | b2);                 \
    E##11 = b1 ^ (b2 & b3);                 \
    E##12 = b2 ^ (nb & b4);                 \
    E##13 = nb ^ (b4 | b0);                 \
    E##14 = b4 ^ (b0 & b1);                 \
    KECCAK_ROW_B(A, 4, 5, 11, 17, 23);      \
    nb = ~b3;                               \
    E##15 = b0 ^ (b1 & b2);                 \
    E##16 = b1 ^ (b2 | b3);                 \
    E##17 = b2 ^ (nb | b4);                 \
    E##18 = nb ^ (b4 & b0);                 \
    E##19 = b4 ^ (b0 | b1);                 \
    KECCAK_ROW_B(A, 2, 8, 14, 15, 21);      \
    nb = ~b1;                               \
    E##20 = b0 ^ (nb & b2);                 \
    E##21 = nb ^ (b2 | b3);                 \
    E##22 = b2 ^ (b3 & b4);                 \
    E##23 = b3 ^ (b4 | b0);                 \
    E##24 = b4 ^ (b0 & b1);                 \
  } while (0)

#define KECCAK_LANES_IN()                                                                                              \
  KECCAK_LANE a0 = lanes[0], a1 = lanes[1], a2 = lanes[2], a3 = lanes[3], a4 = lanes[4], a5 = lanes[5], a6 = lanes[6], \
              a7 = lanes[7], a8 = lanes[8], a9 = lanes[9], a10 = lanes[10], a11 = lanes[11], a12 = lanes[12],          \
              a13 = lanes[13], a14 = lanes[14], a15 = lanes[15], a16 = lanes[16], a17 = lanes[17], a18 = lanes[18],    \
              a19 = lanes[19], a20 = lanes[20], a21 = lanes[21], a22 = lanes[22], a23 = lanes[23], a24 = lanes[24];    \
  KECCAK_LANE e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20, e21, e22, \
      e23, e24

#define KECCAK_LANES_OUT() \
  lanes[0] = a0;           \
  lanes[1] = a1;           \
  lanes[2] = a2;           \
  lanes[3] = a3;           \
  lanes[4] = a4;           \
  lanes[5] = a5;           \
  lanes[6] = a6;           \
  lanes[7] = a7;           \
  lanes[8] = a8;           \
  lanes[9] = a9;           \
  lanes[10] = a10;         \
  lanes[11] = a11;         \
  lanes[12] = a12;         \
  lanes[13] = a13;         \
  lanes[14] = a14;         \
  lanes[15] = a15;         \
  lanes[16] = a16;         \
  lanes[17] = a17;         \
  lanes[18] = a18;         \
  lanes[19] = a19;         \
  lanes[20] = a20;         \
  lanes[21] = a21;         \
  lanes[22] = a22;         \
  lanes[23] = a23;         \
  lanes[24] = a24

#define KECCAK_COMPLEMENT_SET() \
  a1 = ~a1;                     \
  a2 = ~a2;                     \
  a8 = ~a8;                     \
  a12 = ~a12;                   \
  a17 = ~a17;                   \
  a20 = ~a20

}  // namespace

// The 25 lanes live in named locals, two rounds per iteration with the roles of a and e swapped, so the
// compiler keeps what it can in registers and spills only what it must.
void keccak_f1600_portable(uint64_t lanes[25]) {
  KECCAK_LANES_IN();
  KECCAK_COMPLEMENT_SET();
  for (int round = 0; round < KECCAK_ROUNDS; round += 2) {
    KECCAK_ROUND_COMPLEMENTED(a, e, KECCAK.round_constant[round]);
    KECCAK_ROUND_COMPLEMENTED(e, a, KECCAK.round_constant[round + 1]);
  }
  KECCAK_COMPLEMENT_SET();
  KECCAK_LANES_OUT();
}

#if defined(__x86_64__)
// The same rounds compiled for BMI1/BMI2: ANDN for chi and RORX, whose separate destination saves copies.
__attribute__((target("bmi,bmi2"))) void keccak_f1600_bmi(uint64_t lanes[25]) {
  KECCAK_LANES_IN();
  for (int round = 0; round < KECCAK_ROUNDS; round += 2) {
    KECCAK_ROUND_ANDN(a, e, KECCAK.round_constant[round]);
    KECCAK_ROUND_ANDN(e, a, KECCAK.round_constant[round + 1]);
  }
  KECCAK_LANES_OUT();
}

bool keccak_bmi_usable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

// Four states at once: lane i of the four states shares one 256-bit vector, so each round step serves four
// hashes. AVX2 has no 64-bit rotate, so a rotation is two shifts and an OR (a zero rotation is none).
typedef uint64_t KeccakX4 __attribute__((vector_size(32)));
#undef KECCAK_LANE
#undef KECCAK_ROTL
#define KECCAK_LANE KeccakX4
#define KECCAK_ROTL(x, n) ((n) == 0 ? (x) : (((x) << (n)) | ((x) >> (64 - (n)))))

__attribute__((target("avx2"))) void keccak_f1600_x4_avx2(uint64_t states[4][25]) {
  KeccakX4 lanes[25];
  for (int i = 0; i < 25; i++)
    lanes[i] = KeccakX4{states[0][i], states[1][i], states[2][i], states[3][i]};
  KECCAK_LANES_IN();
  for (int round = 0; round < KECCAK_ROUNDS; round += 2) {
    KECCAK_ROUND_ANDN(a, e, KECCAK.round_constant[round]);
    KECCAK_ROUND_ANDN(e, a, KECCAK.round_constant[round + 1]);
  }
  KECCAK_LANES_OUT();
  for (int i = 0; i < 25; i++) {
    for (int s = 0; s < 4; s++)
      states[s][i] = lanes[i][s];
  }
}

bool keccak_avx2_usable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
void keccak_f1600_bmi(uint64_t lanes[25]) { keccak_f1600_portable(lanes); }
bool keccak_bmi_usable() { return false; }
void keccak_f1600_x4_avx2(uint64_t states[4][25]) {
  for (int s = 0; s < 4; s++)
    keccak_f1600_portable(states[s]);
}
bool keccak_avx2_usable() { return false; }
#endif

#undef KECCAK_THETA
#undef KECCAK_ROW_B
#undef KECCAK_ROW_CHI
#undef KECCAK_ROUND_ANDN
#undef KECCAK_ROUND_COMPLEMENTED
#undef KECCAK_COMPLEMENT_SET
#undef KECCAK_LANES_IN
#undef KECCAK_LANES_OUT
#undef KECCAK_LANE
#undef KECCAK_ROTL

namespace {

// The path is chosen once; both give the same permutation (the tests compare them lane for lane).
void keccak_f1600(uint64_t lanes[25]) {
  static const bool use_bmi = keccak_bmi_usable();
  if (use_bmi) {
    keccak_f1600_bmi(lanes);
  } else {
    keccak_f1600_portable(lanes);
  }
}

void absorb_block(uint64_t lanes[25], const uint8_t* block) {
  for (size_t i = 0; i < LEDGER_SHA3_256_RATE / 8; i++)
    lanes[i] ^= get_u64le(block + 8 * i);
  keccak_f1600(lanes);
}

// Pads the last len < 136 bytes (0x06 after the message, 0x80 in the block's last byte) and absorbs them.
// `block` is the rate-sized buffer the tail already sits in.
void absorb_final(uint64_t lanes[25], uint8_t block[LEDGER_SHA3_256_RATE], size_t len) {
  memset(block + len, 0, LEDGER_SHA3_256_RATE - len);
  block[len] = 0x06;
  block[LEDGER_SHA3_256_RATE - 1] |= 0x80;
  absorb_block(lanes, block);
}

void squeeze(const uint64_t lanes[25], uint8_t out[LEDGER_SHA3_256_BYTES]) {
  for (size_t i = 0; i < LEDGER_SHA3_256_BYTES / 8; i++)
    put_u64le(out + 8 * i, lanes[i]);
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
  absorb_final(state->lanes, state->block, state->block_len);
  state->block_len = 0;
  squeeze(state->lanes, out);
}

// One shot without a Sha3State: whole blocks are absorbed straight from the input and only the tail is copied,
// so a short key (every transfer id) costs one small copy and one permutation.
void ledger_sha3_256(const void* data, size_t len, uint8_t out[LEDGER_SHA3_256_BYTES]) {
  uint64_t lanes[25] = {};
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (len >= LEDGER_SHA3_256_RATE) {
    absorb_block(lanes, bytes);
    bytes += LEDGER_SHA3_256_RATE;
    len -= LEDGER_SHA3_256_RATE;
  }
  uint8_t block[LEDGER_SHA3_256_RATE];
  if (len > 0) memcpy(block, bytes, len);
  absorb_final(lanes, block, len);
  squeeze(lanes, out);
}

// Short messages go four to a permutation where the processor has AVX2: each is padded into its own state and
// the four states run together. A message of a block or more, or a processor without AVX2, hashes alone.
void ledger_sha3_256_many(size_t n, const void* const data[], const size_t len[], uint8_t* const out[]) {
  static const bool use_avx2 = keccak_avx2_usable();
  uint64_t states[4][25];
  size_t group[4];
  size_t grouped = 0;
  auto flush = [&]() {
    if (grouped == 0) return;
    memset(states, 0, sizeof(states));
    for (size_t k = 0; k < grouped; k++) {
      uint8_t block[LEDGER_SHA3_256_RATE] = {};
      size_t i = group[k];
      if (len[i] > 0) memcpy(block, data[i], len[i]);
      block[len[i]] = 0x06;
      block[LEDGER_SHA3_256_RATE - 1] |= 0x80;
      for (size_t w = 0; w < LEDGER_SHA3_256_RATE / 8; w++)
        states[k][w] = get_u64le(block + 8 * w);
    }
    keccak_f1600_x4_avx2(states);
    for (size_t k = 0; k < grouped; k++)
      squeeze(states[k], out[group[k]]);
    grouped = 0;
  };
  for (size_t i = 0; i < n; i++) {
    if (!use_avx2 || len[i] >= LEDGER_SHA3_256_RATE) {
      ledger_sha3_256(data[i], len[i], out[i]);
      continue;
    }
    group[grouped++] = i;
    if (grouped == 4) flush();
  }
  flush();
}
