// The one CRC-32 (IEEE, reflected 0xEDB88320) behind every checksum of the log, the stores and the wire.
// Invariant: the slicing-by-8 walk and the carry-less-multiply folding give bit-identical running states;
// the table and the path choice are fixed once, under a once-guard that every entry point passes first.
// Callers: frame, segment and file codecs of every layer through wal_crc32() and wal_crc32_continue().
#include "foundation/ledger_crc32.h"

#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t CRC32_POLY_REFLECTED = 0xEDB88320u;
// Below this the folding set-up costs more than it saves; it is also the folding path's minimum input.
constexpr size_t CRC32_FOLD_MIN_BYTES = 64;

// Per process: fixed once from the polynomial and the CPU, read-only after.
uint32_t crc32_table[8][256];
bool crc32_use_hw = false;
std::once_flag crc32_table_once;

void crc32_table_init() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t entry = i;
    for (int bit = 0; bit < 8; bit++)
      entry = (entry >> 1) ^ ((entry & 1u) ? CRC32_POLY_REFLECTED : 0u);
    crc32_table[0][i] = entry;
  }
  for (int k = 1; k < 8; k++) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t prev = crc32_table[k - 1][i];
      crc32_table[k][i] = (prev >> 8) ^ crc32_table[0][prev & 0xFFu];
    }
  }
#if defined(__x86_64__)
  __builtin_cpu_init();
  crc32_use_hw = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#endif
}

inline void crc32_ready() { std::call_once(crc32_table_once, crc32_table_init); }

uint32_t crc32_walk(uint32_t state, const uint8_t* bytes, size_t len) {
  uint32_t s = state;
  while (len >= 8) {
    s ^= static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    s = crc32_table[7][s & 0xFFu] ^ crc32_table[6][(s >> 8) & 0xFFu] ^ crc32_table[5][(s >> 16) & 0xFFu] ^
        crc32_table[4][s >> 24] ^ crc32_table[3][bytes[4]] ^ crc32_table[2][bytes[5]] ^ crc32_table[1][bytes[6]] ^
        crc32_table[0][bytes[7]];
    bytes += 8;
    len -= 8;
  }
  while (len > 0) {
    s = (s >> 8) ^ crc32_table[0][(s ^ *bytes) & 0xFFu];
    bytes++;
    len--;
  }
  return s;
}

#if defined(__x86_64__)
// Constants are x^n mod P, bit-reflected in 33 bits. A 128-bit lane holds its earliest 64 message bits in
// the low half; multiplying a half by x^(D+32) (low) or x^(D-32) (high) moves the lane D bits forward.
// Low-half constant in the low quadword, high-half constant in the high quadword.
#define CRC32_PAIR(low_half_k, high_half_k) \
  _mm_set_epi64x(static_cast<long long>(high_half_k), static_cast<long long>(low_half_k))

__attribute__((target("pclmul,sse4.1"))) inline __m128i crc32_fold_lane(__m128i lane, __m128i k_pair, __m128i next) {
  __m128i from_low = _mm_clmulepi64_si128(lane, k_pair, 0x00);
  __m128i from_high = _mm_clmulepi64_si128(lane, k_pair, 0x11);
  return _mm_xor_si128(_mm_xor_si128(from_low, from_high), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold_hw(uint32_t state, const uint8_t* bytes, size_t len) {
  const __m128i k_fold_512 = CRC32_PAIR(0x154442BD4ULL, 0x1C6E41596ULL);  // x^544, x^480
  const __m128i k_fold_128 = CRC32_PAIR(0x1751997D0ULL, 0xCCAA009EULL);   // x^160, x^96
  const __m128i k_reduce = CRC32_PAIR(0xCCAA009EULL, 0x163CD6124ULL);     // x^96, x^64
  const __m128i k_barrett = CRC32_PAIR(0x1F7011641ULL, 0x1DB710641ULL);   // floor(x^64 / P), P

  const __m128i* in = reinterpret_cast<const __m128i*>(bytes);
  __m128i x0 = _mm_xor_si128(_mm_loadu_si128(in + 0), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = _mm_loadu_si128(in + 1);
  __m128i x2 = _mm_loadu_si128(in + 2);
  __m128i x3 = _mm_loadu_si128(in + 3);
  in += 4;
  len -= 64;

  while (len >= 64) {
    x0 = crc32_fold_lane(x0, k_fold_512, _mm_loadu_si128(in + 0));
    x1 = crc32_fold_lane(x1, k_fold_512, _mm_loadu_si128(in + 1));
    x2 = crc32_fold_lane(x2, k_fold_512, _mm_loadu_si128(in + 2));
    x3 = crc32_fold_lane(x3, k_fold_512, _mm_loadu_si128(in + 3));
    in += 4;
    len -= 64;
  }

  __m128i x = crc32_fold_lane(x0, k_fold_128, x1);
  x = crc32_fold_lane(x, k_fold_128, x2);
  x = crc32_fold_lane(x, k_fold_128, x3);
  while (len >= 16) {
    x = crc32_fold_lane(x, k_fold_128, _mm_loadu_si128(in));
    in++;
    len -= 16;
  }

  // 128 -> 96 bits: the low half times x^96 plus the high half, now in bits 0..95.
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, k_reduce, 0x00), _mm_srli_si128(x, 8));
  // 96 -> 64 bits: the first 32 bits times x^64 plus the remaining 64, now in bits 0..63.
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k_reduce, 0x10), _mm_srli_si128(x, 4));
  // Barrett: quotient q = high 32 bits times mu (kept to 32 bits); remainder = value + q * P, in bits 32..63.
  __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k_barrett, 0x00), low32);
  x = _mm_xor_si128(x, _mm_clmulepi64_si128(q, k_barrett, 0x10));
  return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}
#undef CRC32_PAIR
#endif

}  // namespace

uint32_t wal_crc32_continue_table(uint32_t state, const void* data, size_t len) {
  crc32_ready();
  if (len == 0) return state;
  return crc32_walk(state, static_cast<const uint8_t*>(data), len);
}

uint32_t crc32_fold_pclmul(uint32_t state, const void* data, size_t len) {
  crc32_ready();
  // A length the folding cannot take, or a processor without the instructions, gets the same state from
  // the table rather than an over-read or an illegal instruction.
#if defined(__x86_64__)
  if (crc32_use_hw && len >= CRC32_FOLD_MIN_BYTES && len % 16 == 0) {
    return crc32_fold_hw(state, static_cast<const uint8_t*>(data), len);
  }
#endif
  if (len == 0) return state;
  return crc32_walk(state, static_cast<const uint8_t*>(data), len);
}

uint32_t wal_crc32_continue(uint32_t state, const void* data, size_t len) {
  crc32_ready();
  if (len == 0) return state;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (crc32_use_hw && len >= CRC32_FOLD_MIN_BYTES) {
    size_t folded = len & ~static_cast<size_t>(15);
    state = crc32_fold_hw(state, bytes, folded);
    bytes += folded;
    len -= folded;
  }
#endif
  return crc32_walk(state, bytes, len);
}

uint32_t wal_crc32(const void* data, size_t len) { return ~wal_crc32_continue(0xFFFFFFFFu, data, len); }

const char* wal_crc32_impl(void) {
  crc32_ready();
  return crc32_use_hw ? "x86-pclmul" : "table";
}
