// Client transfer ids: the library's derivation and text forms checked against the engine's own derivation, the
// key text of the worked example, the refused keys and the rendering edge cases.
// Invariant checked: a key names the same 32 bytes on the client and on every node.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "kavrin_client.h"
#include "store/ledger_transfer_id.h"

namespace {

// Each KeyCase goes through both the client call and engine_id, and the two results must agree
// byte for byte and character for character. The compact flag selects the form: 1 keeps 26 bytes
// of the id and renders as 35 digits, 0 keeps all 32 and renders as 64 hex digits. Further tests
// use fixed inputs instead: a hand-written key text, refused keys and ids built byte by byte. The
// tests share no mutable state, so they can run in any order.
struct KeyCase {
  uint32_t source;
  uint32_t ledger;
  uint32_t currency;
  std::string txn_id;
};

// Some rows sit on the accepted limits: 4294967279 is 0xFFFFFFEF, one below the first ledger id
// that RefusedKeys expects to fail. A row added here must be a valid key, because the tests that
// walk the table expect its derivations to return 0.
std::vector<KeyCase> engine_key_table() {
  return {
      {1, 1, 100, "t1"},
      {0, 0, 0, "a"},
      {4294967295u, 4294967279u, 4294967295u, std::string(36, 'z')},  // ten-digit ids, the longest key text
      {1234567890u, 1000000000u, 978, "ORD-2024-000001/settlement#leg-0001"},
      {7, 2, 840, "0123456789abcdefghijklmnopqrstuvwxyz"},  // 36 bytes
      {42, 9, 392, std::string(36, '~')},
      {3, 4294967279u, 1, "!"},
  };
}

// The length is passed as a signed byte, so it must stay at 127 or below; the table stops at 36.
// EXPECT is used because ASSERT cannot leave a function that returns a value, so after a failure
// the zero-filled buffer is still copied out as text.
std::vector<uint8_t> engine_id(const KeyCase& k, int compact, std::string* text) {
  std::vector<uint8_t> id(32);
  char buf[LEDGER_TRANSFER_ID_HEX_BUF] = {};
  EXPECT_EQ(ledger_derive_transfer_id_ex(k.source, k.ledger, k.currency, k.txn_id.c_str(),
                                         static_cast<int8_t>(k.txn_id.size()), compact, id.data(), buf),
            0);
  *text = buf;
  return id;
}

TEST(ClientTransferIds, EqualTheEngineInBothForms) {
  for (const KeyCase& k : engine_key_table()) {
    SCOPED_TRACE(k.txn_id);
    for (int compact : {1, 0}) {
      std::string engine_text;
      std::vector<uint8_t> expected = engine_id(k, compact, &engine_text);
      uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
      // A byte the client leaves unwritten stays 0xAA and fails the comparison, which matters for
      // the zero tail of the compact form.
      memset(id, 0xAA, sizeof(id));
      ASSERT_EQ(kavrin_derive_transfer_id_ex(k.source, k.ledger, k.currency, k.txn_id.c_str(), compact, id), 0);
      EXPECT_EQ(0, memcmp(id, expected.data(), 32)) << "compact=" << compact;
      char text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
      ASSERT_EQ(kavrin_derive_transfer_id_string_ex(k.source, k.ledger, k.currency, k.txn_id.c_str(), compact, text),
                0);
      EXPECT_EQ(engine_text, text);
      // 26 bytes are 208 bits, and 2^208 lies between 62^34 and 62^35, so 35 base-62 digits are
      // needed; 32 bytes take two hex digits each.
      EXPECT_EQ(strlen(text), compact ? 35u : 64u);
    }
    // The default forms are the compact ones.
    uint8_t compact_id[32];
    uint8_t ex_id[32];
    ASSERT_EQ(kavrin_derive_transfer_id(k.source, k.ledger, k.currency, k.txn_id.c_str(), compact_id), 0);
    ASSERT_EQ(kavrin_derive_transfer_id_ex(k.source, k.ledger, k.currency, k.txn_id.c_str(), 1, ex_id), 0);
    EXPECT_EQ(0, memcmp(compact_id, ex_id, 32));
    char text[KAVRIN_TRANSFER_ID_COMPACT_TEXT_BYTES];
    char text_ex[KAVRIN_TRANSFER_ID_COMPACT_TEXT_BYTES];
    // One text comes straight from the key and the other from the id derived above, so both routes
    // must meet.
    ASSERT_EQ(kavrin_derive_transfer_id_string(k.source, k.ledger, k.currency, k.txn_id.c_str(), text), 0);
    ASSERT_EQ(kavrin_transfer_id_to_string(compact_id, text_ex), 0);
    EXPECT_STREQ(text, text_ex);
  }
}

TEST(ClientTransferIds, WorkedExampleHashesEighteenBytesWithoutNul) {
  // Each field is its length, a colon and its text, with bars between: 100 becomes 3:100. The
  // pieces add up to 4 + 4 + 6 + 4 = 18 bytes.
  const char key[] = "1:1|1:1|3:100|2:t1";
  ASSERT_EQ(strlen(key), 18u);
  uint8_t digest[32];
  ledger_sha3_256(key, 18, digest);
  uint8_t full[32];
  ASSERT_EQ(kavrin_derive_transfer_id_ex(1, 1, 100, "t1", 0, full), 0);
  EXPECT_EQ(0, memcmp(full, digest, 32));
}

TEST(ClientTransferIds, CompactIdIsTheFullIdsFirst26Bytes) {
  for (const KeyCase& k : engine_key_table()) {
    uint8_t compact[32];
    uint8_t full[32];
    ASSERT_EQ(kavrin_derive_transfer_id_ex(k.source, k.ledger, k.currency, k.txn_id.c_str(), 1, compact), 0);
    ASSERT_EQ(kavrin_derive_transfer_id_ex(k.source, k.ledger, k.currency, k.txn_id.c_str(), 0, full), 0);
    EXPECT_EQ(0, memcmp(compact, full, 26));
    const uint8_t zeros[6] = {};
    EXPECT_EQ(0, memcmp(compact + 26, zeros, 6));
  }
}

TEST(ClientTransferIds, RefusedKeys) {
  struct Refused {
    const char* what;
    uint32_t ledger;
    std::string txn_id;
    bool null_txn;
    bool null_out;
  };
  std::string with_del = "ab";
  with_del[1] = '\x7f';
  std::string with_high = "a";
  with_high += '\x80';
  const Refused cases[] = {
      {"37 bytes", 1, std::string(37, 'a'), false, false},
      {"empty", 1, "", false, false},
      {"space", 1, "a b", false, false},
      {"tab", 1, "a\tb", false, false},
      {"0x7F", 1, with_del, false, false},
      {"above 0x7F", 1, with_high, false, false},
      {"ledger 0xFFFFFFF0", 0xFFFFFFF0u, "t1", false, false},
      {"ledger 0xFFFFFFFF", 0xFFFFFFFFu, "t1", false, false},
      {"null txn_id", 1, "", true, false},
      {"null out", 1, "t1", false, true},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    for (int compact : {1, 0}) {
      uint8_t id[32];
      const char* txn = c.null_txn ? nullptr : c.txn_id.c_str();
      EXPECT_EQ(kavrin_derive_transfer_id_ex(1, c.ledger, 1, txn, compact, c.null_out ? nullptr : id), -1);
      char text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
      // The text call has its own output buffer, so the null output row would succeed here; a null
      // text is checked after the loop.
      if (!c.null_out) {
        EXPECT_EQ(kavrin_derive_transfer_id_string_ex(1, c.ledger, 1, txn, compact, text), -1);
      }
    }
  }
  char text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
  EXPECT_EQ(kavrin_derive_transfer_id_string_ex(1, 1, 1, "t1", 1, nullptr), -1);
  // The same key derives once a buffer is given, so the -1 above comes from the null pointer
  // alone.
  EXPECT_EQ(kavrin_derive_transfer_id_string(1, 1, 1, "t1", text), 0);
}

// Most of these keys are the accepted neighbours of refused ones: 36 bytes against 37, '!' (0x21)
// against space, '~' (0x7E) against 0x7F. Source and currency have no reserved top range, unlike
// the ledger.
TEST(ClientTransferIds, BoundaryKeysDerive) {
  uint8_t id[32];
  EXPECT_EQ(kavrin_derive_transfer_id(1, 1, 1, std::string(36, '~').c_str(), id), 0);
  EXPECT_EQ(kavrin_derive_transfer_id(1, 0xFFFFFFEFu, 1, "t1", id), 0);
  EXPECT_EQ(kavrin_derive_transfer_id(0xFFFFFFFFu, 1, 0xFFFFFFFFu, "t1", id), 0);
  EXPECT_EQ(kavrin_derive_transfer_id(1, 1, 1, "!", id), 0);
}

TEST(ClientTransferIds, CompactTextEdgeCases) {
  uint8_t id[32] = {};
  char text[KAVRIN_TRANSFER_ID_COMPACT_TEXT_BYTES];
  ASSERT_EQ(kavrin_transfer_id_to_string(id, text), 0);
  EXPECT_EQ(std::string(text), std::string(35, '0'));

  // Small numbers at the least significant end: 61 is "z", 62 is "10", 62*62 is "100".
  struct Small {
    uint8_t byte24;
    uint8_t byte25;
    const char* tail;
  };
  // Bytes 0 to 25 form one big-endian number with byte 25 as the units, so 0x0F, 0x04 is 15 * 256
  // + 4 = 3844, which is 62 * 62.
  const Small small[] = {{0, 1, "1"}, {0, 61, "z"}, {0, 62, "10"}, {0x0F, 0x04, "100"}};
  for (const Small& s : small) {
    memset(id, 0, sizeof(id));
    id[24] = s.byte24;
    id[25] = s.byte25;
    ASSERT_EQ(kavrin_transfer_id_to_string(id, text), 0);
    std::string expected = std::string(35 - strlen(s.tail), '0') + s.tail;
    EXPECT_EQ(expected, text);
  }

  // The largest compact number still fits in 35 digits and equals the engine's rendering.
  memset(id, 0xFF, 26);
  ASSERT_EQ(kavrin_transfer_id_to_string(id, text), 0);
  char engine_text[LEDGER_TRANSFER_ID_BASE62_BUF];
  ASSERT_EQ(ledger_transfer_id_base62(id, engine_text), 0);
  EXPECT_STREQ(text, engine_text);
  EXPECT_EQ(strlen(text), 35u);
}

TEST(ClientTransferIds, FullIdHasNoCompactTextUnlessItsTailIsZero) {
  uint8_t full[32];
  ASSERT_EQ(kavrin_derive_transfer_id_ex(1, 1, 100, "t1", 0, full), 0);
  bool tail_zero = true;
  for (int i = 26; i < 32; i++)
    tail_zero = tail_zero && full[i] == 0;
  // The -2 checks below need a non-zero tail, so this confirms that the chosen key gives one.
  ASSERT_FALSE(tail_zero);
  char text[KAVRIN_TRANSFER_ID_FULL_TEXT_BYTES];
  // The filler shows that the refusal itself writes the empty string.
  memset(text, 'x', sizeof(text));
  EXPECT_EQ(kavrin_transfer_id_to_string_ex(full, 1, text), -2);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(kavrin_transfer_id_to_string(full, text), -2);

  ASSERT_EQ(kavrin_transfer_id_to_string_ex(full, 0, text), 0);
  char engine_hex[LEDGER_TRANSFER_ID_HEX_BUF];
  ASSERT_EQ(ledger_transfer_id_to_string(full, 0, engine_hex), 0);
  EXPECT_STREQ(text, engine_hex);

  // One non-zero byte anywhere in 26..31 is enough to refuse; clearing the tail makes it renderable.
  uint8_t id[32] = {};
  id[31] = 1;
  EXPECT_EQ(kavrin_transfer_id_to_string_ex(id, 1, text), -2);
  id[31] = 0;
  // The top bit of the first byte belongs to the compact number, so it does not cause a refusal.
  id[0] = 0x80;
  EXPECT_EQ(kavrin_transfer_id_to_string_ex(id, 1, text), 0);

  // Null arguments return -1, distinct from the -2 for an id that has no compact text.
  EXPECT_EQ(kavrin_transfer_id_to_string_ex(nullptr, 1, text), -1);
  EXPECT_EQ(kavrin_transfer_id_to_string_ex(id, 0, nullptr), -1);
}

TEST(ClientTransferIds, U128KeepsHighAndLow) {
  // Every byte differs across the two halves, so swapped or truncated halves would show.
  KavrinU128 v = kavrin_u128(0x0102030405060708ull, 0x1112131415161718ull);
  EXPECT_EQ(v.high, 0x0102030405060708ull);
  EXPECT_EQ(v.low, 0x1112131415161718ull);
}

}  // namespace
