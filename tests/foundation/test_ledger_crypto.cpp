// The storage seal and the storage key: the sealed bytes against a construction built here from OpenSSL
// alone, tampering of every input, stored tag lengths, label lengths, key parsing, key loading from text,
// environment and key file (with its permission warning), and the key holder each owner keeps.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config_test_support.h"
#include "foundation/ledger_crypto.h"
#include "support/test_temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The digit pairs count up from 00 to 1f, so byte i of the parsed key has the value i.
// ParseHexKeyTable checks exactly that, which would expose swapped digits or a reversed byte
// order.
const char* const KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Upper-case digits, so the tests using this key also cover that letter case. It parses to F0 in
// the first byte and 0F in the last, and several tests read only out[0] to tell which key was
// loaded.
const char* const OTHER_KEY_HEX = "F0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0F";
const char* const ENV_HEX = "OBRIDB_STORAGE_ENCRYPTION_KEY_HEX";
const char* const ENV_FILE = "OBRIDB_STORAGE_ENCRYPTION_KEY_FILE";

// A bad text is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The caller then goes on with whatever is in the key, which starts as all zeros.
StorageKey key_from_hex(const char* hex) {
  StorageKey key{};
  EXPECT_EQ(ledger_crypto_parse_hex_key(hex, key.bytes), 0);
  return key;
}

// The same length and seed give the same bytes on every run, so a failure can be repeated. Each
// draw of the generator supplies one byte, its lowest eight bits.
Bytes random_bytes(size_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(len);
  for (auto& b : out)
    b = static_cast<uint8_t>(rng());
  return out;
}

Bytes openssl_sha3(const Bytes& input) {
  Bytes digest(32);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha3_256(), nullptr), 1);
  return digest;
}

void append(Bytes& out, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + len);
}

// Writes the most significant byte first: 42 becomes seven zero bytes and then 0x2A. The shift has
// to be signed, since the loop ends when it drops from 0 to -8.
void append_u64be(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(v >> shift));
}

// An absent label counts as an empty one, and a long label is cut at max: 100 bytes with a max of
// 48 give 48, while "wal-frame" gives 9.
size_t label_prefix(const char* label, size_t max) { return label ? strnlen(label, max) : 0; }

// Hashes the key bytes, the kind, a zero byte and at most 48 label bytes into a 32-byte key. The
// kind makes the encryption key and the MAC key differ for the same label, and the zero byte marks
// where the kind ends and the label begins.
Bytes reference_key(const StorageKey& key, const char* kind, const char* label) {
  Bytes input;
  append(input, key.bytes, sizeof(key.bytes));
  append(input, kind, strlen(kind));
  input.push_back(0);
  append(input, label, label_prefix(label, 48));
  return openssl_sha3(input);
}

// Hashes at most 40 label bytes, a zero byte and both numbers, then keeps the first 16 bytes, the
// size of an AES block. The storage key plays no part here, so two seals with equal label prefix,
// a and b share a counter block whatever their keys are.
Bytes reference_counter_block(const char* label, uint64_t a, uint64_t b) {
  Bytes input;
  append(input, label, label_prefix(label, 40));
  input.push_back(0);
  append_u64be(input, a);
  append_u64be(input, b);
  Bytes digest = openssl_sha3(input);
  digest.resize(16);
  return digest;
}

struct Sealed {
  Bytes record;
  Bytes tag;
};

// The seal written out from its definition with OpenSSL's SHA3, AES-256-CTR and HMAC-SHA256.
Sealed reference_seal(const StorageKey& key, const char* label, uint64_t a, uint64_t b, const Bytes& additional,
                      const Bytes& plain) {
  Bytes enc = reference_key(key, "enc", label);
  Bytes mac = reference_key(key, "mac", label);
  Bytes counter = reference_counter_block(label, a, b);
  // CTR mode adds no padding, so the ciphertext is exactly as long as the plain bytes, down to an
  // empty record.
  Sealed out{Bytes(plain.size()), Bytes(32)};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, enc.data(), counter.data()), 1);
  // No final call follows, because a stream mode holds back no partial block that would still have
  // to be written.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.record.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  // The tag covers the counter block, the whole uncut label, the additional data and the
  // ciphertext, in this order. The numbers a and b reach it only through the counter block.
  // Changing the order here would change each expected tag.
  Bytes mac_input = counter;
  append(mac_input, label, label ? strlen(label) : 0);
  append(mac_input, additional.data(), additional.size());
  append(mac_input, out.record.data(), out.record.size());
  unsigned int tag_len = 0;
  // The MAC runs over the ciphertext rather than the plain bytes, so a reader can check the tag
  // before it decrypts anything. That is what lets a refused open leave the record as it was read.
  HMAC(EVP_sha256(), mac.data(), 32, mac_input.data(), mac_input.size(), out.tag.data(), &tag_len);
  EXPECT_EQ(tag_len, 32u);
  return out;
}

// One record sealed with all its inputs kept, so a test can change one and try to open.
struct SealCase {
  StorageKey key = key_from_hex(KEY_HEX);
  std::string label = "txn-segment-record";
  uint64_t a = 0x0102030405060708ULL;
  uint64_t b = 42;
  // The zero byte in the middle shows that additional data is taken by its length and not as a C
  // string: the flipped bits of the 7 behind it must be noticed too.
  Bytes additional = {'h', 'd', 'r', 0, 7};
  Bytes plain = random_bytes(48, 1);
  // Empty until seal() runs and ciphertext afterwards. The tag below has no defined content before
  // seal() either, so open() must come second.
  Bytes record;
  uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];

  // Sealing overwrites its buffer, so it works on a copy and plain stays available for comparison.
  // A failed ASSERT leaves only this method, and the calling test carries on.
  void seal() {
    record = plain;
    ASSERT_EQ(ledger_crypto_seal_in_place(&key, label.c_str(), a, b, additional.data(), additional.size(),
                                          record.data(), record.size(), tag),
              0);
  }
  // Decrypts the caller's buffer in place, using the case's current key, label, numbers,
  // additional data and tag. Passing the record member itself loses the ciphertext on success, so
  // tests that need it again pass a copy.
  int open(Bytes& bytes, size_t tag_len) const {
    return ledger_crypto_open_in_place(&key, label.c_str(), a, b, additional.data(), additional.size(), bytes.data(),
                                       bytes.size(), tag, tag_len);
  }
};

TEST(LedgerCryptoSeal, MatchesConstructionBuiltFromItsDefinition) {
  const StorageKey key = key_from_hex(KEY_HEX);
  const std::string long_label(100, 'L');
  std::vector<std::optional<std::string>> labels = {std::nullopt, std::string("")};
  // The lengths sit on both sides of the two cuts: 39, 40 and 41 around the counter block's limit,
  // 47, 48 and 49 around that of the keys. An off-by-one in either cut gives a record or tag that
  // differs from the reference.
  for (size_t len : {1u, 39u, 40u, 41u, 47u, 48u, 49u, 100u})
    labels.push_back(long_label.substr(0, len));
  labels.push_back(std::string("wal-frame"));
  for (const auto& label : labels) {
    // Covers no data, less than one AES block, exactly one block, two blocks plus a byte, and 24
    // full blocks.
    for (size_t record_len : {0u, 1u, 16u, 33u, 384u}) {
      for (bool with_additional : {false, true}) {
        const char* label_text = label ? label->c_str() : nullptr;
        SCOPED_TRACE(std::string("label ") + (label ? std::to_string(label->size()) : "absent") + " record " +
                     std::to_string(record_len) + (with_additional ? " with ad" : ""));
        Bytes additional = with_additional ? random_bytes(21, 5) : Bytes{};
        Bytes plain = random_bytes(record_len, static_cast<uint32_t>(record_len));
        Sealed want = reference_seal(key, label_text, 0xFEDCBA9876543210ULL, 3, additional, plain);
        Bytes record = plain;
        uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
        // Empty additional data and empty records are passed as null with length zero, so the call
        // must accept that pair as well as real pointers.
        ASSERT_EQ(ledger_crypto_seal_in_place(&key, label_text, 0xFEDCBA9876543210ULL, 3,
                                              with_additional ? additional.data() : nullptr, additional.size(),
                                              record_len ? record.data() : nullptr, record_len, tag),
                  0);
        EXPECT_EQ(record, want.record);
        EXPECT_EQ(Bytes(tag, tag + 32), want.tag);
        ASSERT_EQ(ledger_crypto_open_in_place(&key, label_text, 0xFEDCBA9876543210ULL, 3,
                                              with_additional ? additional.data() : nullptr, additional.size(),
                                              record_len ? record.data() : nullptr, record_len, tag, 32),
                  0);
        EXPECT_EQ(record, plain);
      }
    }
  }
}

TEST(LedgerCryptoSeal, RoundTripsWithEitherStoredTagLength) {
  for (size_t tag_len : {16u, 32u}) {
    SealCase c;
    c.plain = random_bytes(384, 9);
    c.seal();
    // Without this check, a seal and an open that both left the bytes alone would pass the round
    // trip.
    EXPECT_NE(c.record, c.plain);
    ASSERT_EQ(c.open(c.record, tag_len), 0);
    EXPECT_EQ(c.record, c.plain);
  }
}

// Every single-bit change of every input the reader supplies makes open fail and leaves the record as read.
TEST(LedgerCryptoSeal, AnyFlippedBitFailsOpenWithoutTouchingRecord) {
  SealCase sealed;
  sealed.label = std::string("account-history-record/") + std::string(41, 'x');  // 64 bytes: past both cuts
  sealed.seal();
  // Opens a copy of the changed case's record, so the bytes after the refusal can be compared with
  // those before it. The ASSERTs return from the lambda only, so a failure does not stop the
  // surrounding loop.
  auto expect_refused = [](SealCase& changed, const char* what, size_t bit) {
    Bytes bytes = changed.record;
    ASSERT_EQ(changed.open(bytes, 32), -1) << what << " bit " << bit;
    ASSERT_EQ(bytes, changed.record) << what << " bit " << bit;
  };
  for (size_t bit = 0; bit < sealed.record.size() * 8; bit++) {
    SealCase c = sealed;
    // Bit numbers run through the whole buffer, lowest bit of each byte first: bit 13 is in byte 1
    // with the mask 0x20.
    c.record[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expect_refused(c, "record", bit);
  }
  for (size_t bit = 0; bit < LEDGER_CRYPTO_TAG_BYTES * 8; bit++) {
    SealCase c = sealed;
    c.tag[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expect_refused(c, "tag", bit);
  }
  for (size_t bit = 0; bit < sealed.label.size() * 8; bit++) {
    SealCase c = sealed;
    c.label[bit / 8] = static_cast<char>(c.label[bit / 8] ^ (1 << (bit % 8)));
    if (c.label[bit / 8] == '\0') continue;  // a NUL would shorten the label instead of changing a byte
    expect_refused(c, "label", bit);
  }
  for (size_t bit = 0; bit < 64; bit++) {
    SealCase ca = sealed;
    ca.a ^= 1ULL << bit;
    expect_refused(ca, "a", bit);
    SealCase cb = sealed;
    cb.b ^= 1ULL << bit;
    expect_refused(cb, "b", bit);
  }
  for (size_t bit = 0; bit < sealed.additional.size() * 8; bit++) {
    SealCase c = sealed;
    c.additional[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expect_refused(c, "additional", bit);
  }
  // The dropped byte is number 64, beyond the 40 bytes of the counter block and the 48 of the
  // keys. Only the tag, which takes in the full label, can notice that it is gone.
  SealCase shorter_label = sealed;
  shorter_label.label.pop_back();
  expect_refused(shorter_label, "label one byte shorter", 0);
  SealCase no_additional = sealed;
  no_additional.additional.clear();
  expect_refused(no_additional, "additional data dropped", 0);

  // The unchanged case must still open. Otherwise the refusals above could come from a broken
  // setup rather than from the flipped bits.
  Bytes intact = sealed.record;
  ASSERT_EQ(sealed.open(intact, 32), 0);
  EXPECT_EQ(intact, sealed.plain);
}

TEST(LedgerCryptoSeal, StoredTagLengthSixteenChecksOnlyTheFirstSixteen) {
  SealCase c;
  c.seal();
  // Byte 20 lies outside the first 16, so the short comparison passes and the full one below
  // fails. The short open works on a copy because it decrypts, and the second open needs the
  // ciphertext again.
  c.tag[20] ^= 0x01;
  Bytes bytes = c.record;
  EXPECT_EQ(c.open(bytes, 16), 0);
  EXPECT_EQ(bytes, c.plain);
  EXPECT_EQ(c.open(c.record, 32), -1);

  SealCase intact;
  intact.seal();
  // The tag itself is right here, so each refusal comes from the length alone. Lengths between the
  // two accepted ones must not be rounded to 16 or 32.
  for (size_t tag_len : {0u, 1u, 15u, 17u, 20u, 31u, 33u}) {
    Bytes attempt = intact.record;
    EXPECT_EQ(intact.open(attempt, tag_len), -1) << tag_len;
    EXPECT_EQ(attempt, intact.record) << tag_len;
  }
}

// Only 40 label bytes reach the counter block and 48 the keys, while the tag covers the whole label.
TEST(LedgerCryptoSeal, LongLabelBytesReachCounterKeysAndTagAsBounded) {
  const std::string base(60, 'q');
  SealCase original;
  original.label = base;
  original.seal();
  // Position 39 changes the counter block, the keys and the tag. Position 40 leaves the counter
  // block alone but still changes the keys, so the ciphertext moves. From position 48 on the
  // ciphertext stays the same and only the tag differs.
  for (size_t at : {0u, 39u, 40u, 45u, 47u, 48u, 50u, 59u}) {
    SCOPED_TRACE(at);
    SealCase changed;
    changed.label = base;
    changed.label[at] = 'r';
    changed.seal();
    bool counter_same = reference_counter_block(changed.label.c_str(), changed.a, changed.b) ==
                        reference_counter_block(base.c_str(), original.a, original.b);
    EXPECT_EQ(counter_same, at >= 40);
    // Same keys and counter give the same keystream, so the ciphertext tells whether the keys moved.
    EXPECT_EQ(changed.record == original.record, at >= 48);
    EXPECT_NE(memcmp(changed.tag, original.tag, sizeof(changed.tag)), 0);
  }
}

TEST(LedgerCryptoSeal, EmptyRecordIsStillAuthenticated) {
  SealCase c;
  c.plain.clear();
  c.seal();
  Bytes empty;
  EXPECT_EQ(c.open(empty, 32), 0);
  // With no ciphertext, the tag still depends on the counter block, the label and the additional
  // data. Moving the empty record to another b, or changing its additional data, must therefore be
  // refused.
  SealCase moved = c;
  moved.b++;
  EXPECT_EQ(moved.open(empty, 32), -1);
  SealCase other_additional = c;
  other_additional.additional[0] ^= 1;
  EXPECT_EQ(other_additional.open(empty, 32), -1);
}

TEST(LedgerCryptoSeal, RefusesAbsentOrOversizedArguments) {
  const StorageKey key = key_from_hex(KEY_HEX);
  uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
  // This is 2147483648, one more than the largest int, the type in which OpenSSL's cipher calls
  // take their lengths. The real buffer has 8 bytes, so the refusal has to come before any access.
  const size_t too_long = static_cast<size_t>(INT32_MAX) + 1;  // refused before the bytes are read
  struct Case {
    const char* what;
    const StorageKey* key;
    const void* additional;
    size_t additional_len;
    void* record;
    size_t record_len;
    uint8_t* tag;
  } cases[] = {
      {"no key", nullptr, nullptr, 0, record, 8, tag},
      {"no tag", &key, nullptr, 0, record, 8, nullptr},
      {"no record bytes", &key, nullptr, 0, nullptr, 8, tag},
      {"no additional bytes", &key, nullptr, 4, record, 8, tag},
      {"record too long", &key, nullptr, 0, record, too_long, tag},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ledger_crypto_seal_in_place(c.key, "wal-frame", 1, 2, c.additional, c.additional_len, c.record,
                                          c.record_len, c.tag),
              -1)
        << c.what;
    EXPECT_EQ(ledger_crypto_open_in_place(c.key, "wal-frame", 1, 2, c.additional, c.additional_len, c.record,
                                          c.record_len, c.tag, 32),
              -1)
        << c.what;
    // Every refused seal and open must leave the caller's bytes alone, including the cases where
    // only the tag or the key is absent.
    EXPECT_EQ(memcmp(record, untouched, sizeof(record)), 0) << c.what;
  }
  // A null record is refused above because its length is 8. With length zero the same null is a
  // valid empty record.
  EXPECT_EQ(ledger_crypto_seal_in_place(&key, "wal-frame", 1, 2, nullptr, 0, nullptr, 0, tag), 0);
  EXPECT_EQ(ledger_crypto_open_in_place(&key, "wal-frame", 1, 2, nullptr, 0, nullptr, 0, tag, 32), 0);
}

TEST(LedgerCryptoSeal, ThreadsSealAndOpenAtOnce) {
  const StorageKey key = key_from_hex(KEY_HEX);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the vector is read after
  // all threads have been joined. It must not be resized while they run.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (uint64_t seq = 0; seq < 200; seq++) {
        // The thread number goes into both a and the random seed, and seq into b, so no two
        // records share a counter block. A result mixed up between threads would fail the tag
        // check or the comparison with plain. Lengths run from 64 to 113 bytes.
        Bytes plain = random_bytes(64 + seq % 50, static_cast<uint32_t>(t * 1000 + seq));
        Bytes record = plain;
        uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
        bool ok = ledger_crypto_seal_in_place(&key, "wal-frame", static_cast<uint64_t>(t), seq, nullptr, 0,
                                              record.data(), record.size(), tag) == 0 &&
                  ledger_crypto_open_in_place(&key, "wal-frame", static_cast<uint64_t>(t), seq, nullptr, 0,
                                              record.data(), record.size(), tag, 32) == 0 &&
                  record == plain;
        if (!ok) failures[t]++;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(LedgerCryptoKey, ParseHexKeyTable) {
  const std::string hex64 = KEY_HEX;
  // Blanks are skipped in front of the digits but refused behind or between them. Several refused
  // texts are exactly 64 characters long, such as "0x" plus 62 digits or 63 digits with a space
  // inside, so a check of the length alone would let them through.
  struct Case {
    std::string text;
    int rc;
  } cases[] = {
      {hex64, 0},
      {"   " + hex64, 0},
      {"\t\n " + hex64, 0},
      {OTHER_KEY_HEX, 0},
      {hex64 + " ", -1},
      {hex64 + "\n", -1},
      {hex64.substr(0, 63), -1},
      {hex64 + "0", -1},
      {hex64.substr(0, 62) + "g0", -1},
      {hex64.substr(0, 10) + " " + hex64.substr(10, 53), -1},
      {"0x" + hex64.substr(0, 62), -1},
      {"", -1},
      {"   ", -1},
  };
  for (const Case& c : cases) {
    uint8_t out[LEDGER_STORAGE_KEY_BYTES];
    // The filler shows whether a refused text wrote anything. Even one with 62 good digits before
    // the bad one must leave all the output bytes at 0xEE.
    memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(ledger_crypto_parse_hex_key(c.text.c_str(), out), c.rc) << "'" << c.text << "'";
    if (c.rc == 0) continue;
    for (uint8_t byte : out)
      ASSERT_EQ(byte, 0xEE) << "refused text changed the output: '" << c.text << "'";
  }
  uint8_t out[LEDGER_STORAGE_KEY_BYTES];
  ASSERT_EQ(ledger_crypto_parse_hex_key(("  " + hex64).c_str(), out), 0);
  for (size_t i = 0; i < sizeof(out); i++)
    EXPECT_EQ(out[i], i) << i;  // high digit first
  ASSERT_EQ(ledger_crypto_parse_hex_key(OTHER_KEY_HEX, out), 0);
  EXPECT_EQ(out[0], 0xF0);
  EXPECT_EQ(out[31], 0x0F);
  EXPECT_EQ(ledger_crypto_parse_hex_key(nullptr, out), -1);
  EXPECT_EQ(ledger_crypto_parse_hex_key(KEY_HEX, nullptr), -1);
}

// Clears both key variables for the test and puts back what the environment had; gives a scratch directory.
class LedgerCryptoEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {ENV_HEX, ENV_FILE}) {
      const char* value = getenv(name);
      // Values are saved in the order of this loop, hex variable first, and TearDown pairs them by
      // index with its own name list. The two orders must stay the same.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    scratch_ = std::make_unique<test_support::TempDir>("obridb-crypto");
    dir_ = scratch_->path;
  }
  void TearDown() override {
    const char* names[] = {ENV_HEX, ENV_FILE};
    for (size_t i = 0; i < 2; i++) {
      // A variable that was absent is removed again instead of being set to an empty text, so
      // later tests in the process find the environment as it was.
      if (saved_[i]) {
        setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(names[i]);
      }
    }
    // The key files are deleted before the directory object is released.
    for (const std::string& path : files_)
      unlink(path.c_str());
    scratch_.reset();
  }
  std::string write_key_file(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    // The mode is set after writing, since the mode fopen gives a new file depends on the process
    // umask. This way the permission tests get exactly the bits they ask for, and a read-only 0400
    // file can still be filled first.
    chmod(path.c_str(), mode);
    files_.push_back(path);
    return path;
  }
  std::string missing_path() const { return dir_ + "/no-such-key"; }

  std::unique_ptr<test_support::TempDir> scratch_;
  std::string dir_;
  std::vector<std::string> files_;
  std::vector<std::optional<std::string>> saved_;
  char err_[256] = {};
};

TEST_F(LedgerCryptoEnv, LoadKeyFromTextOrEnvironment) {
  const StorageKey want = key_from_hex(KEY_HEX);
  uint8_t out[LEDGER_STORAGE_KEY_BYTES];

  // A null text and an empty path both count as not given. With both variables cleared by SetUp,
  // no source for a key is left.
  EXPECT_EQ(ledger_crypto_load_key(nullptr, "", out, err_, sizeof(err_)), -1);
  EXPECT_STREQ(err_,
               "storage encryption requires OBRIDB_STORAGE_ENCRYPTION_KEY_HEX or OBRIDB_STORAGE_ENCRYPTION_KEY_FILE");

  ASSERT_EQ(ledger_crypto_load_key(KEY_HEX, nullptr, out, err_, sizeof(err_)), 0);
  EXPECT_EQ(memcmp(out, want.bytes, sizeof(out)), 0);

  const std::string short_hex = std::string(KEY_HEX).substr(0, 63);
  EXPECT_EQ(ledger_crypto_load_key(short_hex.c_str(), nullptr, out, err_, sizeof(err_)), -1);
  EXPECT_STREQ(err_, "storage encryption key must be 64 hex characters");

  setenv(ENV_HEX, KEY_HEX, 1);
  // The output may still hold the key from the earlier successful load. Zeroing it makes sure the
  // comparison below sees what this call wrote.
  memset(out, 0, sizeof(out));
  ASSERT_EQ(ledger_crypto_load_key("", nullptr, out, err_, sizeof(err_)), 0);
  EXPECT_EQ(memcmp(out, want.bytes, sizeof(out)), 0);
  // The argument wins over the variable.
  ASSERT_EQ(ledger_crypto_load_key(OTHER_KEY_HEX, nullptr, out, err_, sizeof(err_)), 0);
  EXPECT_EQ(out[0], 0xF0);

  setenv(ENV_HEX, "", 1);  // set but empty counts as not set
  EXPECT_EQ(ledger_crypto_load_key(nullptr, nullptr, out, err_, sizeof(err_)), -1);
}

TEST_F(LedgerCryptoEnv, HexTextWinsAndTheKeyFileIsNotOpened) {
  const StorageKey want = key_from_hex(KEY_HEX);
  // Opening this path would fail, so each successful load below shows that the hex text was used
  // and the file was left alone.
  const std::string missing = missing_path();
  uint8_t out[LEDGER_STORAGE_KEY_BYTES];

  setenv(ENV_HEX, KEY_HEX, 1);
  setenv(ENV_FILE, missing.c_str(), 1);
  ASSERT_EQ(ledger_crypto_load_key(nullptr, nullptr, out, err_, sizeof(err_)), 0) << err_;
  EXPECT_EQ(memcmp(out, want.bytes, sizeof(out)), 0);
  // The hex variable wins even over a path passed as an argument: the kind of source decides
  // first, not whether it came from the caller or the environment.
  ASSERT_EQ(ledger_crypto_load_key(nullptr, missing.c_str(), out, err_, sizeof(err_)), 0) << err_;

  unsetenv(ENV_HEX);
  ASSERT_EQ(ledger_crypto_load_key(KEY_HEX, missing.c_str(), out, err_, sizeof(err_)), 0) << err_;
  EXPECT_EQ(memcmp(out, want.bytes, sizeof(out)), 0);
}

TEST_F(LedgerCryptoEnv, KeyFileFirstLineWithCarriageReturnLoadsQuietly) {
  // The capture has to exist before the load so that a warning would be recorded. The test expects
  // none for a file with mode 0600.
  LogCapture capture;
  const StorageKey want = key_from_hex(KEY_HEX);
  const std::string path = write_key_file("key", std::string(KEY_HEX) + "\r\nsecond line\n", 0600);
  uint8_t out[LEDGER_STORAGE_KEY_BYTES];
  ASSERT_EQ(ledger_crypto_load_key(nullptr, path.c_str(), out, err_, sizeof(err_)), 0) << err_;
  EXPECT_EQ(memcmp(out, want.bytes, sizeof(out)), 0);
  EXPECT_TRUE(LogCapture::lines().empty());

  // The same through the variable, without a line end at all.
  const std::string bare = write_key_file("bare", OTHER_KEY_HEX, 0400);
  setenv(ENV_FILE, bare.c_str(), 1);
  ASSERT_EQ(ledger_crypto_load_key(nullptr, nullptr, out, err_, sizeof(err_)), 0) << err_;
  EXPECT_EQ(out[0], 0xF0);
}

TEST_F(LedgerCryptoEnv, GroupReadableKeyFileWarnsAndStillLoads) {
  LogCapture capture;
  const StorageKey want = key_from_hex(KEY_HEX);
  const std::string path = write_key_file("key", std::string(KEY_HEX) + "\n", 0640);
  uint8_t out[LEDGER_STORAGE_KEY_BYTES];
  ASSERT_EQ(ledger_crypto_load_key(nullptr, path.c_str(), out, err_, sizeof(err_)), 0) << err_;
  EXPECT_EQ(memcmp(out, want.bytes, sizeof(out)), 0);
  ASSERT_EQ(LogCapture::lines().size(), 1u);
  const CapturedLine& line = LogCapture::lines()[0];
  EXPECT_EQ(line.level, LOG_LEVEL_WARN);
  EXPECT_EQ(line.component, "config");
  EXPECT_EQ(line.event, "storage_key_file_perms");
  EXPECT_EQ(line.message, "storage encryption key file '" + path +
                              "' is group/world-accessible (mode 0640); restrict it to 0600 (chmod 600 '" + path +
                              "').");
  // The warning names the path and the mode, and the key text itself must never reach the log.
  EXPECT_EQ(line.message.find(KEY_HEX), std::string::npos);
}

TEST_F(LedgerCryptoEnv, KeyFileFailures) {
  const std::string hex = KEY_HEX;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: the file does not exist
    std::string message_tail;
  } cases[] = {
      {"missing", std::nullopt, ": No such file or directory"},
      {"empty", std::string(""), " failed"},
      {"short", hex.substr(0, 63) + "\n", ""},
      {"long", hex + "0\n", ""},
      {"trailing space", hex + " \r\n", ""},
      {"key on second line", "\n" + hex + "\n", ""},
      {"longer than a line", std::string(200, ' ') + hex + "\n", ""},
  };
  for (const Case& c : cases) {
    std::string path = c.content ? write_key_file(c.name, *c.content, 0600) : missing_path();
    std::string want;
    // The expected message depends on how far loading gets: a missing file fails on open, an empty
    // one on read, and a file with unusable text on parsing. Only the first two messages contain
    // the path, so message_tail is unused for the rest.
    if (!c.content) {
      want = "open storage encryption key file " + path + c.message_tail;
    } else if (c.content->empty()) {
      want = "read storage encryption key file " + path + c.message_tail;
    } else {
      want = "storage encryption key file must contain 64 hex characters";
    }
    uint8_t out[LEDGER_STORAGE_KEY_BYTES];
    EXPECT_EQ(ledger_crypto_load_key(nullptr, path.c_str(), out, err_, sizeof(err_)), -1) << c.name;
    EXPECT_EQ(std::string(err_), want) << c.name;
  }
}

TEST_F(LedgerCryptoEnv, ErrorMessageIsCutToTheBuffer) {
  char small[12];
  // The filler makes a missing terminator visible. Of the 12 bytes, 11 hold text and the last
  // holds the NUL, which gives "storage enc".
  memset(small, 'x', sizeof(small));
  uint8_t out[LEDGER_STORAGE_KEY_BYTES];
  EXPECT_EQ(ledger_crypto_load_key("zz", nullptr, out, small, sizeof(small)), -1);
  EXPECT_STREQ(small, "storage enc");
  EXPECT_EQ(ledger_crypto_load_key("zz", nullptr, out, nullptr, 0), -1);
}

TEST_F(LedgerCryptoEnv, StorageSealLoadReplaceAndClearEachHolderOnItsOwn) {
  const StorageKey first = key_from_hex(KEY_HEX);
  const StorageKey second = key_from_hex(OTHER_KEY_HEX);
  const Bytes plain = random_bytes(40, 3);
  // Seals the same bytes with the same label and numbers each time, so equal tags mean equal keys.
  // A refused seal gives an empty vector, which stands for having no key.
  auto tag_under = [&](const StorageKey* key) {
    Bytes record = plain;
    std::vector<uint8_t> tag(32);
    if (ledger_crypto_seal_in_place(key, "pidx-store", 1, 2, nullptr, 0, record.data(), record.size(), tag.data()) !=
        0) {
      tag.clear();
    }
    return tag;
  };
  auto held = [](const StorageSeal& seal, const StorageKey& want) {
    const StorageKey* key = ledger_storage_seal_key(&seal);
    return key != nullptr && memcmp(key->bytes, want.bytes, sizeof(want.bytes)) == 0;
  };
  EXPECT_EQ(ledger_crypto_available(), 1);
  StorageSeal a{};
  StorageSeal b{};
  EXPECT_EQ(ledger_storage_seal_key(&a), nullptr);
  EXPECT_EQ(ledger_storage_seal_key(nullptr), nullptr);
  EXPECT_TRUE(tag_under(ledger_storage_seal_key(&a)).empty()) << "no key: nothing is sealed";

  // Two holders keep two keys: loading one leaves the other as it was.
  ASSERT_EQ(ledger_storage_seal_load(&a, 1, KEY_HEX, nullptr, err_, sizeof(err_)), 0) << err_;
  ASSERT_EQ(ledger_storage_seal_load(&b, 1, OTHER_KEY_HEX, nullptr, err_, sizeof(err_)), 0) << err_;
  EXPECT_TRUE(held(a, first));
  EXPECT_TRUE(held(b, second));
  EXPECT_EQ(tag_under(ledger_storage_seal_key(&a)), tag_under(&first));
  EXPECT_NE(tag_under(ledger_storage_seal_key(&a)), tag_under(ledger_storage_seal_key(&b)));

  // A failed load leaves the held key in place.
  EXPECT_EQ(ledger_storage_seal_load(&a, 1, "not a key", nullptr, err_, sizeof(err_)), -1);
  EXPECT_STREQ(err_, "storage encryption key must be 64 hex characters");
  EXPECT_TRUE(held(a, first));
  // This depends on SetUp having cleared both variables; otherwise a key from the environment
  // would be loaded and replace the held one.
  EXPECT_EQ(ledger_storage_seal_load(&a, 1, nullptr, nullptr, err_, sizeof(err_)), -1) << "no key configured";
  EXPECT_TRUE(held(a, first));

  // Disabled wipes it; clearing one holder leaves the other.
  ASSERT_EQ(ledger_storage_seal_load(&a, 0, nullptr, nullptr, err_, sizeof(err_)), 0);
  EXPECT_EQ(ledger_storage_seal_key(&a), nullptr);
  static const uint8_t zero[LEDGER_STORAGE_KEY_BYTES] = {};
  // Reads the bytes directly from the holder, because a null from ledger_storage_seal_key would
  // not show whether the old key is still in memory.
  EXPECT_EQ(memcmp(a.key.bytes, zero, sizeof(zero)), 0) << "the key bytes are wiped";
  EXPECT_TRUE(held(b, second));
  ledger_storage_seal_clear(&b);
  EXPECT_EQ(ledger_storage_seal_key(&b), nullptr);
  EXPECT_EQ(memcmp(b.key.bytes, zero, sizeof(zero)), 0);
  ledger_storage_seal_clear(nullptr);
  EXPECT_EQ(ledger_storage_seal_load(nullptr, 1, KEY_HEX, nullptr, err_, sizeof(err_)), -1);
}

TEST(LedgerCryptoWipe, SecureZeroWipesAndIgnoresAbsentInput) {
  // The 33rd byte is a guard: wiping 32 bytes must leave it at 0xAB, and so must the later call
  // that points at it with length zero.
  uint8_t buffer[33];
  memset(buffer, 0xAB, sizeof(buffer));
  ledger_secure_zero(buffer, 32);
  for (size_t i = 0; i < 32; i++)
    EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[32], 0xAB);
  ledger_secure_zero(nullptr, 16);
  ledger_secure_zero(buffer + 32, 0);
  EXPECT_EQ(buffer[32], 0xAB);
}

}  // namespace
