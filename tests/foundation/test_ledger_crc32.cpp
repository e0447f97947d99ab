// CRC-32: the table walk and the folding path against a bit-at-a-time reference, the check value on both
// paths, pieces through the running state, unaligned starts, empty input and the reported path.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"

namespace {

constexpr uint32_t POLY = 0xEDB88320u;
constexpr uint32_t SEED = 0xFFFFFFFFu;
constexpr uint32_t CHECK_VALUE = 0xCBF43926u;  // CRC-32 of "123456789"
const char* const DIGITS = "123456789";

uint32_t reference_continue(uint32_t state, const uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; i++) {
    state ^= bytes[i];
    for (int bit = 0; bit < 8; bit++)
      state = (state >> 1) ^ ((state & 1u) ? POLY : 0u);
  }
  return state;
}

// The state that, after `zero_bytes` zero bytes, becomes `state`: each bit step run backwards.
uint32_t rewind_over_zeros(uint32_t state, size_t zero_bytes) {
  for (size_t i = 0; i < zero_bytes * 8; i++)
    state = (state & 0x80000000u) ? ((state ^ POLY) << 1) | 1u : state << 1;
  return state;
}

bool cpu_has_folding() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }

// The folding path over the whole 16-byte blocks, the table over the tail, as the dispatcher combines them.
uint32_t fold_then_table(uint32_t state, const uint8_t* bytes, size_t len) {
  size_t folded = len & ~static_cast<size_t>(15);
  state = crc32_fold_pclmul(state, bytes, folded);
  return wal_crc32_continue_table(state, bytes + folded, len - folded);
}

std::vector<uint8_t> random_bytes(size_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(len);
  for (auto& b : out)
    b = static_cast<uint8_t>(rng());
  return out;
}

TEST(WalCrc32, CheckValueOnEveryEntryPoint) {
  const auto* digits = reinterpret_cast<const uint8_t*>(DIGITS);
  EXPECT_EQ(reference_continue(SEED, digits, 9) ^ SEED, CHECK_VALUE);
  EXPECT_EQ(wal_crc32(digits, 9), CHECK_VALUE);
  EXPECT_EQ(~wal_crc32_continue(SEED, digits, 9), CHECK_VALUE);
  EXPECT_EQ(~wal_crc32_continue_table(SEED, digits, 9), CHECK_VALUE);
}

// The folding path needs 64 bytes or more, so the digits follow a run of zeros and the seed is rewound over
// that run: the state after the zeros is the plain seed again, and the result is the digits' check value.
TEST(WalCrc32, CheckValueThroughTheFoldingPath) {
  if (!cpu_has_folding()) GTEST_SKIP() << "processor lacks PCLMULQDQ or SSE4.1";
  for (size_t total : {64u, 73u, 80u, 96u, 112u, 128u, 137u, 192u, 1024u}) {
    SCOPED_TRACE(total);
    size_t zeros = total - 9;
    std::vector<uint8_t> buffer(total, 0);
    memcpy(buffer.data() + zeros, DIGITS, 9);
    uint32_t start = rewind_over_zeros(SEED, zeros);
    ASSERT_EQ(reference_continue(start, buffer.data(), zeros), SEED);
    EXPECT_EQ(~fold_then_table(start, buffer.data(), total), CHECK_VALUE);
    EXPECT_EQ(~wal_crc32_continue(start, buffer.data(), total), CHECK_VALUE);
  }
}

// Every length up to 4 KiB, each from a start that is off 8- and 16-byte alignment in turn.
TEST(WalCrc32, PathsAgreeWithReferenceForEveryLengthAndStart) {
  constexpr size_t MAX_LEN = 4096;
  const std::vector<uint8_t> pool = random_bytes(MAX_LEN + 16, 0xC0FFEE);
  const bool folding = cpu_has_folding();
  for (size_t len = 0; len <= MAX_LEN; len++) {
    const uint8_t* start = pool.data() + len % 16;
    uint32_t seed = static_cast<uint32_t>(len * 2654435761u) ^ SEED;
    uint32_t expected = reference_continue(seed, start, len);
    ASSERT_EQ(wal_crc32_continue_table(seed, start, len), expected) << "len " << len;
    ASSERT_EQ(wal_crc32_continue(seed, start, len), expected) << "len " << len;
    ASSERT_EQ(wal_crc32(start, len), reference_continue(SEED, start, len) ^ SEED) << "len " << len;
    if (folding) {
      ASSERT_EQ(fold_then_table(seed, start, len), expected) << "len " << len;
    }
  }
}

TEST(WalCrc32, UnalignedStartMatchesAlignedCopy) {
  const std::vector<uint8_t> pool = random_bytes(2048 + 32, 7);
  for (size_t len : {1u, 7u, 8u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 1000u, 2048u}) {
    alignas(64) static uint8_t aligned[2048];
    memcpy(aligned, pool.data() + 3, len);
    uint32_t want = wal_crc32(aligned, len);
    for (size_t offset = 0; offset < 32; offset++) {
      std::vector<uint8_t> shifted(len + 32);
      memcpy(shifted.data() + offset, aligned, len);
      EXPECT_EQ(wal_crc32(shifted.data() + offset, len), want) << "len " << len << " offset " << offset;
    }
  }
}

TEST(WalCrc32, PiecesThroughRunningStateEqualOnePass) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 200; round++) {
    size_t len = rng() % 5000;
    std::vector<uint8_t> data = random_bytes(len, rng());
    uint32_t one_pass = wal_crc32(data.data(), len);
    uint32_t state = SEED;
    size_t at = 0;
    while (at < len) {
      // Mostly small pieces, now and then a long one that takes the folding path; empty pieces too.
      size_t piece = (rng() % 4 == 0) ? rng() % 700 : rng() % 20;
      if (piece > len - at) piece = len - at;
      state = wal_crc32_continue(state, data.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(~state, one_pass) << "round " << round << " len " << len;
  }
}

TEST(WalCrc32, EmptyBufferGivesZeroAndKeepsState) {
  const uint8_t byte = 0x5A;
  EXPECT_EQ(wal_crc32(nullptr, 0), 0u);
  EXPECT_EQ(wal_crc32(&byte, 0), 0u);
  for (uint32_t state : {0u, SEED, 0x12345678u}) {
    EXPECT_EQ(wal_crc32_continue(state, nullptr, 0), state);
    EXPECT_EQ(wal_crc32_continue_table(state, &byte, 0), state);
    EXPECT_EQ(crc32_fold_pclmul(state, nullptr, 0), state);
  }
}

// Lengths the folding cannot take are walked by the table instead, never read past the buffer.
TEST(WalCrc32, FoldingEntryWithUnfitLengthFallsBackToTable) {
  const std::vector<uint8_t> data = random_bytes(100, 99);
  for (size_t len : {1u, 16u, 48u, 63u, 65u, 70u, 79u, 100u}) {
    std::vector<uint8_t> exact(data.begin(), data.begin() + static_cast<long>(len));
    EXPECT_EQ(crc32_fold_pclmul(SEED, exact.data(), len), reference_continue(SEED, exact.data(), len)) << len;
  }
}

TEST(WalCrc32, ReportsThePathInUse) {
  const std::string impl = wal_crc32_impl();
  RecordProperty("crc32_impl", impl);
  EXPECT_EQ(impl, cpu_has_folding() ? "x86-pclmul" : "table");
}

}  // namespace
