// SHA3-256: published FIPS 202 vectors, incremental feeding in random pieces, agreement with OpenSSL's
// SHA3-256 (used here only as an independent reference) at every length around the 136-byte rate, and the
// portable, BMI and four-state AVX2 builds of the permutation agreeing lane for lane (the hashes only exercise the
// one in use), and many messages hashed together giving each message's own digest.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_sha3_internal.h"

namespace {

std::string to_hex(const uint8_t* bytes, size_t len) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; i++) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
  }
  return out;
}

std::string sha3_hex(const void* data, size_t len) {
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  ledger_sha3_256(data, len, digest);
  return to_hex(digest, sizeof(digest));
}

std::string openssl_sha3_hex(const uint8_t* data, size_t len) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EXPECT_EQ(EVP_Digest(data, len, digest, &digest_len, EVP_sha3_256(), nullptr), 1);
  return to_hex(digest, digest_len);
}

std::vector<uint8_t> random_bytes(size_t len, std::mt19937& rng) {
  std::vector<uint8_t> out(len);
  for (auto& b : out)
    b = static_cast<uint8_t>(rng());
  return out;
}

TEST(LedgerSha3, PublishedVectors) {
  const std::vector<uint8_t> a3(200, 0xA3);
  struct Case {
    const char* name;
    const void* data;
    size_t len;
    const char* digest;
  } cases[] = {
      {"empty", "", 0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"abc", "abc", 3, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"200 x 0xA3", a3.data(), a3.size(), "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sha3_hex(c.data, c.len), c.digest) << c.name;
  EXPECT_EQ(sha3_hex(nullptr, 0), cases[0].digest);
}

TEST(LedgerSha3, RandomPiecesEqualOneShot) {
  std::mt19937 rng(31337);
  for (int round = 0; round < 300; round++) {
    std::vector<uint8_t> data = random_bytes(rng() % 1200, rng);
    Sha3State state;
    ledger_sha3_init(&state);
    size_t at = 0;
    while (at < data.size()) {
      size_t piece = (rng() % 3 == 0) ? rng() % 300 : rng() % 10;  // empty pieces and whole-block jumps too
      if (piece > data.size() - at) piece = data.size() - at;
      ledger_sha3_update(&state, data.data() + at, piece);
      at += piece;
    }
    uint8_t digest[LEDGER_SHA3_256_BYTES];
    ledger_sha3_final(&state, digest);
    ASSERT_EQ(to_hex(digest, sizeof(digest)), sha3_hex(data.data(), data.size())) << "round " << round;
  }
}

// Every length from 0 through three blocks and a little more, so each padding position is met, including
// the one where the 0x06 and the 0x80 share the block's last byte (length 135 mod 136).
TEST(LedgerSha3, AgreesWithIndependentImplementationAroundTheRate) {
  std::mt19937 rng(4242);
  for (size_t len = 0; len <= 3 * LEDGER_SHA3_256_RATE + 20; len++) {
    std::vector<uint8_t> data = random_bytes(len, rng);
    ASSERT_EQ(sha3_hex(data.data(), len), openssl_sha3_hex(data.data(), len)) << "len " << len;
  }
  std::vector<uint8_t> large = random_bytes(100000, rng);
  EXPECT_EQ(sha3_hex(large.data(), large.size()), openssl_sha3_hex(large.data(), large.size()));
}

// The hashing entry points run whichever build the processor allows, so the other one is checked here
// against it: a slip in one chi form or complemented lane would otherwise pass every digest test above.
TEST(LedgerSha3, PermutationBuildsAgree) {
  if (!keccak_bmi_usable()) GTEST_SKIP() << "processor lacks BMI1/BMI2; the digest tests cover the portable build";
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 2000; round++) {
    uint64_t portable[25], bmi[25];
    for (int i = 0; i < 25; i++) {
      // Mostly random lanes, with all-zero and all-one states mixed in.
      portable[i] = round == 0 ? 0 : round == 1 ? ~uint64_t{0} : rng();
      bmi[i] = portable[i];
    }
    keccak_f1600_portable(portable);
    keccak_f1600_bmi(bmi);
    for (int i = 0; i < 25; i++)
      ASSERT_EQ(portable[i], bmi[i]) << "round " << round << " lane " << i;
  }
}

TEST(LedgerSha3, FourStatePermutationMatchesOneByOne) {
  if (!keccak_avx2_usable()) GTEST_SKIP() << "processor lacks AVX2; the four-state build permutes one by one";
  std::mt19937_64 rng(77);
  for (int round = 0; round < 500; round++) {
    uint64_t states[4][25], expect[4][25];
    for (int s = 0; s < 4; s++) {
      for (int i = 0; i < 25; i++)
        states[s][i] = round == 0 ? 0 : round == 1 ? ~uint64_t{0} : rng();
      memcpy(expect[s], states[s], sizeof(expect[s]));
      keccak_f1600_portable(expect[s]);
    }
    keccak_f1600_x4_avx2(states);
    for (int s = 0; s < 4; s++) {
      for (int i = 0; i < 25; i++)
        ASSERT_EQ(expect[s][i], states[s][i]) << "round " << round << " state " << s << " lane " << i;
    }
  }
}

// Lengths mix empty, short, the last length that fits one padded block and longer ones (hashed alone), in
// counts that leave partial groups of four.
TEST(LedgerSha3, ManyGivesEachMessageItsOwnDigest) {
  const size_t lengths[] = {0, 1, 80, 135, 136, 137, 300, 7, 80, 64, 135};
  std::mt19937 rng(5);
  for (size_t n = 0; n <= std::size(lengths); n++) {
    std::vector<std::vector<uint8_t>> messages(n);
    std::vector<const void*> data(n);
    std::vector<size_t> lens(n);
    std::vector<std::array<uint8_t, LEDGER_SHA3_256_BYTES>> digests(n);
    std::vector<uint8_t*> outs(n);
    for (size_t i = 0; i < n; i++) {
      messages[i].resize(lengths[(i * 7 + n) % std::size(lengths)]);
      for (auto& b : messages[i])
        b = static_cast<uint8_t>(rng());
      data[i] = messages[i].data();
      lens[i] = messages[i].size();
      outs[i] = digests[i].data();
    }
    ledger_sha3_256_many(n, data.data(), lens.data(), outs.data());
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(sha3_hex(messages[i].data(), messages[i].size()), to_hex(digests[i].data(), LEDGER_SHA3_256_BYTES))
          << "count " << n << " message " << i << " of " << lens[i] << " bytes";
    }
  }
}

}  // namespace
