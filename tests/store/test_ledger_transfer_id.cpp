// Transfer identities: key text, both hash forms against OpenSSL's SHA3-256, text forms and partitions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "store/ledger_transfer_id.h"

namespace {

// Independent reference: OpenSSL's SHA3-256.
void reference_sha3(const void* data, size_t len, uint8_t out[32]) {
  unsigned int out_len = 0;
  // EVP_Digest returns 1 on success. ASSERT macros need a function returning void, which is why
  // the hash comes back through out.
  ASSERT_EQ(EVP_Digest(data, len, out, &out_len, EVP_sha3_256(), nullptr), 1);
  ASSERT_EQ(out_len, 32u);
}

// High nibble first and in lower case: 0x5A gives "5a".
std::string hex_of(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// Reads a 35-character base62 text back into a 26-byte big-endian number; false on a foreign character
// or a value that does not fit in 26 bytes.
bool base62_decode(const char* text, uint8_t out[26]) {
  // The number starts at zero, and each character turns it into number * 62 + digit, worked from
  // the last byte to the first.
  memset(out, 0, 26);
  for (size_t i = 0; i < 35; i++) {
    const char* at = strchr(LEDGER_BASE62_ALPHABET, text[i]);
    // The explicit NUL test is needed because strchr also finds the terminator of the alphabet. It
    // also stops a short text before anything past its end is read.
    if (text[i] == '\0' || at == nullptr) return false;
    uint32_t carry = static_cast<uint32_t>(at - LEDGER_BASE62_ALPHABET);
    for (int b = 25; b >= 0; b--) {
      // The largest value is 255 * 62 + 61 = 15871, whose carry is 61, so neither the product nor
      // the carry can overflow.
      uint32_t acc = out[b] * 62u + carry;
      out[b] = static_cast<uint8_t>(acc & 0xFF);
      carry = acc >> 8;
    }
    // A carry left after the first byte means the value has reached 2^208. 35 base62 digits can
    // express such values, so the length alone does not rule them out.
    if (carry != 0) return false;
  }
  return text[35] == '\0';
}

// The expected text writes each part as its length, a colon and the value, joined by bars: ledger
// 1001 becomes "4:1001". The numbers are decimal, without padding.
struct KeyCase {
  uint32_t source;
  uint32_t ledger;
  uint32_t currency;
  std::string txn;
  std::string expected_text;
};

// The longest transaction id accepted, 36 bytes. It must stay above KEY_CASES, whose last entry
// copies it while the globals are initialised in order.
const std::string TXN_36 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

const KeyCase KEY_CASES[] = {
    {1, 2, 3, "x", "1:1|1:2|1:3|1:x"},
    {7, 1001, 840, "abc", "1:7|4:1001|3:840|3:abc"},
    {1, 1, 100, "t1", "1:1|1:1|3:100|2:t1"},
    {0, 0, 0, "z", "1:0|1:0|1:0|1:z"},
    {4294967295u, 9, 10, "q", "10:4294967295|1:9|2:10|1:q"},
    {123456789, 1000000000, 4294967295u, "order-77", "9:123456789|10:1000000000|10:4294967295|8:order-77"},
    {4294967295u, 4294967295u, 4294967295u, TXN_36, "10:4294967295|10:4294967295|10:4294967295|36:" + TXN_36},
};

}  // namespace

TEST(TransferIdKeyText, TableOfKeys) {
  for (const KeyCase& c : KEY_CASES) {
    char text[128];
    size_t len = 0;
    // The length parameter is an int8_t; the longest id here, 36 bytes, fits.
    ASSERT_EQ(ledger_build_transfer_id_input(c.source, c.ledger, c.currency, c.txn.data(),
                                             static_cast<int8_t>(c.txn.size()), text, sizeof(text), &len),
              0)
        << c.expected_text;
    // Built from the returned length, so the comparison does not depend on a terminator.
    EXPECT_EQ(std::string(text, len), c.expected_text);
  }
  EXPECT_EQ(std::string("1:1|1:1|3:100|2:t1").size(), 18u);
  // Index 6 must stay the longest case: three numbers of 10 digits with "10:" take 39 bytes, three
  // bars 3, and "36:" plus the id 39, which makes 81.
  EXPECT_EQ(KEY_CASES[6].expected_text.size(), LEDGER_TRANSFER_KEY_TEXT_MAX);
}

TEST(TransferIdKeyText, BufferMustHoldTheWholeText) {
  char text[81];
  size_t len = 0;
  // "1:1|1:1|3:100|2:t1" has 18 bytes: a capacity of 17 is refused, and 18 is enough with no room
  // for a terminator.
  EXPECT_EQ(ledger_build_transfer_id_input(1, 1, 100, "t1", 2, text, 17, &len), -1);
  ASSERT_EQ(ledger_build_transfer_id_input(1, 1, 100, "t1", 2, text, 18, &len), 0);
  EXPECT_EQ(len, 18u);
  // The longest key text fits exactly in 81 bytes and not in 80.
  EXPECT_EQ(ledger_build_transfer_id_input(4294967295u, 4294967295u, 4294967295u, TXN_36.data(), 36, text, 80, &len),
            -1);
  ASSERT_EQ(ledger_build_transfer_id_input(4294967295u, 4294967295u, 4294967295u, TXN_36.data(), 36, text, 81, &len),
            0);
  EXPECT_EQ(len, 81u);
}

TEST(TransferIdKeyText, RefusedArguments) {
  char text[128];
  size_t len = 0;
  char txn[128];
  // All 128 bytes are filled, so even the claimed length of 127 stays inside the array.
  memset(txn, 'a', sizeof(txn));
  // Valid lengths run from 1 to 36, so 0 and 37 are the nearest refused values; 127 and -128 are
  // the limits of int8_t.
  const int8_t bad_lengths[] = {0, -1, 37, 127, -128};
  for (int8_t bad : bad_lengths) {
    EXPECT_EQ(ledger_build_transfer_id_input(1, 2, 3, txn, bad, text, sizeof(text), &len), -1) << int(bad);
  }
  // From here each call spoils one argument and keeps the others valid, so the refusal can only
  // come from that argument.
  EXPECT_EQ(ledger_build_transfer_id_input(1, 2, 3, nullptr, 1, text, sizeof(text), &len), -1);
  EXPECT_EQ(ledger_build_transfer_id_input(1, 2, 3, txn, 1, nullptr, sizeof(text), &len), -1);
  EXPECT_EQ(ledger_build_transfer_id_input(1, 2, 3, txn, 1, text, 0, &len), -1);
  EXPECT_EQ(ledger_build_transfer_id_input(1, 2, 3, txn, 1, text, sizeof(text), nullptr), -1);
}

TEST(TransferIdKeyText, NulInsideTransactionIdEndsTheCopiedBytes) {
  const char txn[5] = {'a', 'b', '\0', 'c', 'd'};
  char text[128];
  size_t len = 0;
  // The prefix keeps the given length 5 although only "ab" is copied. The text is therefore 12
  // bytes for the three numbers plus 4 for "5:ab", the 16 hashed below.
  ASSERT_EQ(ledger_build_transfer_id_input(1, 1, 1, txn, 5, text, sizeof(text), &len), 0);
  EXPECT_EQ(std::string(text, len), "1:1|1:1|1:1|5:ab");

  uint8_t id[32];
  uint8_t expected[32];
  ASSERT_EQ(ledger_derive_transfer_id_ex(1, 1, 1, txn, 5, 0, id, nullptr), 0);
  reference_sha3("1:1|1:1|1:1|5:ab", 16, expected);
  EXPECT_EQ(memcmp(id, expected, 32), 0);
}

TEST(TransferIdDerive, BothFormsMatchReferenceHashOfTheKeyText) {
  for (const KeyCase& c : KEY_CASES) {
    SCOPED_TRACE(c.expected_text);
    int8_t len = static_cast<int8_t>(c.txn.size());
    uint8_t reference[32];
    reference_sha3(c.expected_text.data(), c.expected_text.size(), reference);

    uint8_t full[32];
    char hex[LEDGER_TRANSFER_ID_HEX_BUF];
    // Flag 0 keeps all 32 hash bytes and writes them as hex.
    ASSERT_EQ(ledger_derive_transfer_id_ex(c.source, c.ledger, c.currency, c.txn.data(), len, 0, full, hex), 0);
    EXPECT_EQ(memcmp(full, reference, 32), 0);
    EXPECT_EQ(std::string(hex), hex_of(reference, 32));

    uint8_t iso[32];
    char b62[LEDGER_TRANSFER_ID_BASE62_BUF];
    // Flag 1 keeps the first 26 hash bytes, sets the last six to zero and writes the text in
    // base62.
    ASSERT_EQ(ledger_derive_transfer_id_ex(c.source, c.ledger, c.currency, c.txn.data(), len, 1, iso, b62), 0);
    EXPECT_EQ(memcmp(iso, reference, 26), 0);
    const uint8_t zeros[6] = {};
    EXPECT_EQ(memcmp(iso + 26, zeros, 6), 0);
    uint8_t decoded[26];
    // The text is decoded and compared with the hash, so an error in the encoder cannot hide
    // behind a second copy of the same encoding.
    ASSERT_TRUE(base62_decode(b62, decoded)) << b62;
    EXPECT_EQ(memcmp(decoded, reference, 26), 0);

    uint8_t plain[32];
    char plain_text[LEDGER_TRANSFER_ID_BASE62_BUF];
    // The form without a flag must equal flag 1 in both bytes and text.
    ASSERT_EQ(ledger_derive_transfer_id(c.source, c.ledger, c.currency, c.txn.data(), len, plain, plain_text), 0);
    EXPECT_EQ(memcmp(plain, iso, 32), 0);
    EXPECT_STREQ(plain_text, b62);

    for (int flag : {0, 1}) {
      uint8_t key[32];
      // Filled with a pattern first, so bytes the call leaves unwritten would show, above all the
      // six that must be zero with flag 1.
      memset(key, 0x5A, sizeof(key));
      EXPECT_EQ(ledger_txn_derive_key(key, c.source, c.ledger, c.currency, c.txn.data(), len, flag), key);
      EXPECT_EQ(memcmp(key, flag ? iso : full, 32), 0);
    }
  }
}

TEST(TransferIdDerive, RefusedKeysAndAbsentOutput) {
  const std::string txn_37 = TXN_36 + "X";
  uint8_t id[32];
  EXPECT_EQ(ledger_derive_transfer_id_ex(1, 2, 3, txn_37.data(), 37, 1, id, nullptr), -1);
  EXPECT_EQ(ledger_derive_transfer_id_ex(1, 2, 3, txn_37.data(), 37, 0, id, nullptr), -1);
  EXPECT_EQ(ledger_derive_transfer_id_ex(1, 2, 3, "", 0, 1, id, nullptr), -1);
  // The identity output is required, while the text output may be null, as the calls that derive
  // only bytes show.
  EXPECT_EQ(ledger_derive_transfer_id_ex(1, 2, 3, "a", 1, 1, nullptr, nullptr), -1);
  EXPECT_EQ(ledger_derive_transfer_id(1, 2, 3, nullptr, 1, id, nullptr), -1);

  const uint8_t zeros[32] = {};
  for (int flag : {0, 1}) {
    for (int8_t len : {int8_t{37}, int8_t{0}, int8_t{-5}}) {
      uint8_t key[32];
      // A refused key must overwrite the whole buffer with zeros; the 0xEE fill proves that no old
      // bytes remain.
      memset(key, 0xEE, sizeof(key));
      EXPECT_EQ(ledger_txn_derive_key(key, 1, 2, 3, txn_37.data(), len, flag), key);
      EXPECT_EQ(memcmp(key, zeros, 32), 0) << int(len);
    }
  }
  EXPECT_EQ(ledger_txn_derive_key(nullptr, 1, 2, 3, "a", 1, 1), nullptr);
}

// Many keys at once give each key the bytes it gets alone, refused keys included (all zero), in both forms, with
// an absent output skipped and counts that leave partial groups.
TEST(TransferIdDerive, ManyKeysMatchOneByOne) {
  const std::string txn_37 = TXN_36 + "X";
  std::vector<LedgerTxnKey> keys;
  for (uint32_t i = 0; i < 13; i++) {
    // The length is 1 + (i * 7) % 36, which stays within 1 to 36: i = 5 gives 36 and i = 12 gives
    // 13. Every key is thus valid until some are spoiled below.
    keys.push_back(LedgerTxnKey{i, 4000000000u - i, 840 + i, TXN_36.data(), int8_t(1 + i * 7 % 36)});
  }
  // Three kinds of refused key, too long, empty and null, are placed among valid ones to show that
  // a refusal does not disturb its neighbours.
  keys[3].txn_id_len = 37;
  keys[3].txn_id = txn_37.data();
  keys[6].txn_id_len = 0;
  keys[9].txn_id = nullptr;
  for (int flag : {0, 1}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, keys.size()}) {
      std::vector<std::array<uint8_t, 32>> got(n);
      std::vector<uint8_t*> outs(n);
      for (size_t i = 0; i < n; i++) {
        got[i].fill(0xEE);
        // Key 10 is valid but has no output. Its buffer must keep the 0xEE fill, which the
        // comparison expects for that index.
        outs[i] = i == 10 ? nullptr : got[i].data();
      }
      ledger_txn_derive_keys(n, keys.data(), outs.data(), flag);
      for (size_t i = 0; i < n; i++) {
        std::array<uint8_t, 32> want;
        if (i == 10) {
          want.fill(0xEE);
        } else {
          const LedgerTxnKey& k = keys[i];
          // The single-key call supplies the expected bytes, including the 32 zeros of a refused
          // key.
          ledger_txn_derive_key(want.data(), k.source_id, k.ledger_id, k.currency_id, k.txn_id, k.txn_id_len, flag);
        }
        EXPECT_EQ(got[i], want) << "form " << flag << " count " << n << " key " << i;
      }
    }
  }
}

TEST(TransferIdText, FixedIdsInBothForms) {
  // The last byte is the lowest of the 26-byte number, so small values are easy to follow: 61 is
  // the last digit, z, and 62 carries over to "10". Short numbers are padded with zeros to 35
  // characters.
  struct TextCase {
    uint8_t prefix_fill;  // bytes 0..25
    uint8_t last_byte;    // byte 25 overrides the fill
    const char* base62;   // nullptr: only shape and round trip checked
  } cases[] = {
      {0x00, 0x00, "00000000000000000000000000000000000"},
      {0x00, 0x01, "00000000000000000000000000000000001"},
      {0x00, 61, "0000000000000000000000000000000000z"},
      {0x00, 62, "00000000000000000000000000000000010"},
      {0x00, 0xFF, "00000000000000000000000000000000047"},  // 255 = 4 * 62 + 7
      {0xFF, 0xFF, nullptr},
  };
  for (const TextCase& c : cases) {
    uint8_t id[32];
    memset(id, c.prefix_fill, 26);
    id[25] = c.last_byte;
    memset(id + 26, 0xA5, 6);  // never shown in base62
    char b62[LEDGER_TRANSFER_ID_BASE62_BUF];
    // No terminator is present beforehand, so strlen can give 35 only if the call writes one.
    memset(b62, 'X', sizeof(b62));
    ASSERT_EQ(ledger_transfer_id_base62(id, b62), 0);
    EXPECT_EQ(strlen(b62), 35u);
    if (c.base62 != nullptr) {
      EXPECT_STREQ(b62, c.base62);
    }
    uint8_t decoded[26];
    ASSERT_TRUE(base62_decode(b62, decoded)) << b62;
    EXPECT_EQ(memcmp(decoded, id, 26), 0);

    char via_string[LEDGER_TRANSFER_ID_BASE62_BUF];
    ASSERT_EQ(ledger_transfer_id_to_string(id, 1, via_string), 0);
    EXPECT_STREQ(via_string, b62);

    char hex[LEDGER_TRANSFER_ID_HEX_BUF];
    ASSERT_EQ(ledger_transfer_id_to_string(id, 0, hex), 0);
    // Hex covers all 32 bytes, so here the 0xA5 tail does appear.
    EXPECT_EQ(std::string(hex), hex_of(id, 32));
  }
  // All 0xFF: the largest 26-byte number starts with a non-zero digit.
  uint8_t ones[32];
  memset(ones, 0xFF, sizeof(ones));
  char b62[LEDGER_TRANSFER_ID_BASE62_BUF];
  ASSERT_EQ(ledger_transfer_id_base62(ones, b62), 0);
  // 62^34 is below 2^208 - 1, so this value needs all 35 digits and no padding.
  EXPECT_NE(b62[0], '0');

  EXPECT_EQ(ledger_transfer_id_base62(nullptr, b62), -1);
  EXPECT_EQ(ledger_transfer_id_base62(ones, nullptr), -1);
  EXPECT_EQ(ledger_transfer_id_to_string(nullptr, 1, b62), -1);
  EXPECT_EQ(ledger_transfer_id_to_string(ones, 0, nullptr), -1);
}

TEST(TransferIdText, RandomIdsRoundTripInBothForms) {
  // The fixed seed produces the same ids on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240601);
  for (int round = 0; round < 500; round++) {
    uint8_t id[32];
    // Up to seven leading bytes are then cleared; their zeros must return as padding in base62 and
    // as "00" pairs in hex.
    for (uint8_t& b : id)
      b = static_cast<uint8_t>(rng());
    // Leading zero bytes exercise the skip over the number's high end.
    size_t zero_prefix = rng() % 8;
    memset(id, 0, zero_prefix);
    char b62[LEDGER_TRANSFER_ID_BASE62_BUF];
    ASSERT_EQ(ledger_transfer_id_base62(id, b62), 0);
    uint8_t decoded[26];
    ASSERT_TRUE(base62_decode(b62, decoded)) << b62;
    ASSERT_EQ(memcmp(decoded, id, 26), 0) << b62;
    char hex[LEDGER_TRANSFER_ID_HEX_BUF];
    ASSERT_EQ(ledger_transfer_id_to_string(id, 0, hex), 0);
    ASSERT_EQ(std::string(hex), hex_of(id, 32));
  }
}

TEST(TransferIdPartition, CurrentFormAndLegacyFormForCurrencyZero) {
  const char* txn = "inv-2024-0001";
  const int8_t len = 13;
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    uint8_t current[32];
    uint8_t expected_current[32];
    ledger_txn_derive_key(expected_current, 7, 1001, 840, txn, len, flag);
    // The argument order differs from the derive call: here currency comes second and ledger
    // follows the transaction id. All are plain integers, so the compiler would not report a swap.
    uint32_t p = partition_id_for_key(7, 840, txn, len, 1001, 4096, flag, current);
    EXPECT_EQ(memcmp(current, expected_current, 32), 0);
    // The partition comes from the first twelve bits of the identity: all of byte 0 and the high
    // half of byte 1. With 4096 partitions no bit is masked off.
    EXPECT_EQ(p, ((uint32_t{current[0]} << 4) | (current[1] >> 4)));

    // Legacy binary key: source LE, ledger LE, length byte, bytes; full 32 bytes whatever the flag.
    uint8_t legacy_key[9 + 13] = {7, 0, 0, 0, 0xE9, 0x03, 0, 0, 13};
    memcpy(legacy_key + 9, txn, 13);
    uint8_t expected_legacy[32];
    reference_sha3(legacy_key, sizeof(legacy_key), expected_legacy);
    uint8_t legacy[32];
    // Currency 0 selects the legacy form; the other arguments are the same as above.
    uint32_t q = partition_id_for_key(7, 0, txn, len, 1001, 4096, flag, legacy);
    EXPECT_EQ(memcmp(legacy, expected_legacy, 32), 0);
    EXPECT_EQ(q, ((uint32_t{legacy[0]} << 4) | (legacy[1] >> 4)));
    // Only 26 bytes are compared: with flag 1 the last six of the current form are zero and would
    // differ from a full hash anyway.
    EXPECT_NE(memcmp(legacy, current, 26), 0);
  }
}

TEST(TransferIdPartition, RefusedCurrentKeyFallsBackToLegacy) {
  // An empty transaction id is refused by the current derivation; the legacy form still names the record.
  const uint8_t legacy_key[9] = {1, 0, 0, 0, 2, 0, 0, 0, 0};
  uint8_t expected[32];
  reference_sha3(legacy_key, sizeof(legacy_key), expected);
  uint8_t id[32];
  uint32_t p = partition_id_for_key(1, 840, "", 0, 2, 256, 1, id);
  EXPECT_EQ(memcmp(id, expected, 32), 0);
  // 256 partitions keep the low eight of the twelve bits: the low half of byte 0 and the high half
  // of byte 1.
  EXPECT_EQ(p, ((uint32_t{id[0]} << 4) | (id[1] >> 4)) & 255u);

  // Neither form can be computed: the all-zero identity, partition 0.
  const uint8_t zeros[32] = {};
  memset(id, 0x77, sizeof(id));
  // A length of 37 is refused by both forms, unlike the empty id above; the 0x77 fill shows that
  // the zeros are written by the call.
  EXPECT_EQ(partition_id_for_key(1, 840, "x", 37, 2, 4096, 1, id), 0u);
  EXPECT_EQ(memcmp(id, zeros, 32), 0);
  memset(id, 0x77, sizeof(id));
  EXPECT_EQ(partition_id_for_key(1, 0, nullptr, 3, 2, 4096, 1, id), 0u);
  EXPECT_EQ(memcmp(id, zeros, 32), 0);
}

TEST(TransferIdPartition, FirstTwelveBitsMaskedByCount) {
  // Find a key whose identity starts with 0xAB and a high nibble 0xC in byte 1 (about one key in 4096).
  char txn[16];
  int8_t len = 0;
  uint8_t id[32];
  bool found = false;
  // About 4096 tries are expected, so 200000 leave practically no chance of a miss. The longest
  // text, "p199999", fits the buffer.
  for (uint32_t i = 0; i < 200000 && !found; i++) {
    len = static_cast<int8_t>(snprintf(txn, sizeof(txn), "p%u", i));
    ledger_txn_derive_key(id, 3, 4, 5, txn, len, 1);
    found = id[0] == 0xAB && (id[1] >> 4) == 0xC;
  }
  ASSERT_TRUE(found);
  uint8_t out[32];
  struct {
    uint32_t count;
    uint32_t partition;
  } cases[] = {{4096, 0xABC}, {1024, 0x2BC}, {16, 0xC}, {1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(partition_id_for_key(3, 5, txn, len, 4, c.count, 1, out), c.partition) << c.count;
    // The partition count affects only the returned number, not the identity.
    EXPECT_EQ(memcmp(out, id, 32), 0);
  }
  // The identity output may be null; the partition is still computed.
  EXPECT_EQ(partition_id_for_key(3, 5, txn, len, 4, 4096, 1, nullptr), 0xABCu);
}
