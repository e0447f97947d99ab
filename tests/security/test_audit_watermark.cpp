// Watermarks over the audit chain head: the HMAC matches its RFC 2104 construction, lines chain through their MACs,
// the anchor follows the newest watermark and never moves down, a forged anchor is never overwritten, and a torn or
// malformed tail of watermark.log is handled before anything is appended.
#include <gtest/gtest.h>
#include <string.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "security/ledger_audit.h"
#include "support/test_temp_dir.h"

namespace {

using test_support::TempDir;

// Exercises the signed watermark file, its high-water anchor and the verifier that checks both
// against an audit log. The first fixture appends watermarks over made-up chain heads and
// recomputes each line's MAC from the line's own numbers, so a file is judged without trusting the
// code that wrote it. The second fixture writes a real audit log, signs its head and then compares
// the verifier's message after a change to one or more files. A log has to be closed before its
// head is used for a watermark, and the order of watermarks matters because each MAC covers the
// one before it.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    out.push_back(line);
  return out;
}

// The value of a string member in one of our one-line JSON records.
std::string member(const std::string& line, const std::string& key) {
  // The pattern starts with the opening quote, so asking for "mac" cannot match inside "hmac" or
  // "anchor_hmac".
  size_t at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  // The pattern is the key plus four characters, two quotes around it, a colon and the value's
  // opening quote: for "hmac" the value starts 8 past the match. The value runs to the next quote
  // and escapes are not undone, which suits the hex strings read here.
  at += key.size() + 4;
  return line.substr(at, line.find('"', at) - at);
}

std::string hex(const uint8_t* b, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(two, sizeof(two), "%02x", b[i]);
    out += two;
  }
  return out;
}

// HMAC as RFC 2104 writes it, over the system's own SHA3-256 (block 136 bytes).
void reference_hmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg, uint8_t out[32]) {
  constexpr size_t BLOCK = 136;
  // The zero fill is part of the construction: a key shorter than the block is padded with zeros,
  // and a hashed long key fills just the first 32 of the 136 bytes.
  uint8_t k[BLOCK] = {};
  // A key of exactly 136 bytes is used as it is; from 137 bytes on it is replaced by its digest.
  // The empty key skips memcpy, since an empty vector's data() may be null.
  if (key.size() > BLOCK)
    ledger_sha3_256(key.data(), key.size(), k);
  else if (!key.empty())
    memcpy(k, key.data(), key.size());
  uint8_t pad[BLOCK], inner[32];
  Sha3State s;
  for (size_t i = 0; i < BLOCK; i++)
    pad[i] = k[i] ^ 0x36;
  ledger_sha3_init(&s);
  ledger_sha3_update(&s, pad, BLOCK);
  ledger_sha3_update(&s, msg.data(), msg.size());
  ledger_sha3_final(&s, inner);
  // The pad is built again from k, not from the inner pad, and the outer hash takes the 32-byte
  // inner digest in place of the message.
  for (size_t i = 0; i < BLOCK; i++)
    pad[i] = k[i] ^ 0x5c;
  ledger_sha3_init(&s);
  ledger_sha3_update(&s, pad, BLOCK);
  ledger_sha3_update(&s, inner, sizeof(inner));
  ledger_sha3_final(&s, out);
}

TEST(AuditWatermarkHmac, MatchesTheRfcConstructionForShortBlockSizedAndLongKeys) {
  const std::vector<uint8_t> msg = {'w', 'a', 't', 'e', 'r', 'm', 'a', 'r', 'k'};
  // The lengths sit on both sides of each branch in reference_hmac: no key, short keys, one below
  // the block, the block itself, one above it, and a key longer than two blocks.
  for (size_t key_len : {size_t(0), size_t(1), size_t(32), size_t(135), size_t(136), size_t(137), size_t(300)}) {
    SCOPED_TRACE("key of " + std::to_string(key_len) + " bytes");
    std::vector<uint8_t> key(key_len);
    for (size_t i = 0; i < key_len; i++)
      key[i] = uint8_t(i * 7 + 1);
    uint8_t got[32], want[32];
    ASSERT_EQ(hmac_sha3_256(key.data(), key.size(), msg.data(), msg.size(), got), 0);
    reference_hmac(key, msg, want);
    EXPECT_EQ(hex(got, 32), hex(want, 32));
  }
}

// Member order matters here: wm is built from dir and anchor from wm, so dir must stay declared
// first. The anchor name is the one the append uses when it gets no anchor path.
class AuditWatermark : public ::testing::Test {
 public:
  TempDir dir{"obridb-watermark"};
  std::string wm = dir.file("watermark.log");
  std::string anchor = wm + ".hw";
  uint8_t key[AUDIT_WATERMARK_KEY_BYTES];
  char err[256] = {};

  void SetUp() override {
    for (size_t i = 0; i < sizeof(key); i++)
      key[i] = uint8_t(0xa0 + i);
  }

  // Derives a head from seq alone, so expected_mac can rebuild it from the number in a line. The
  // low byte is kept: seq 3 gives 93, 94, ... and seq 5 gives 155, 156, ...
  static void head_of(uint64_t seq, uint8_t head[AUDIT_HEAD_HASH_BYTES]) {
    for (size_t i = 0; i < AUDIT_HEAD_HASH_BYTES; i++)
      head[i] = uint8_t(seq * 31 + i);
  }

  int append(uint64_t seq, uint32_t node = 1) {
    uint8_t head[AUDIT_HEAD_HASH_BYTES];
    head_of(seq, head);
    // Clears the message of an earlier call, so that a text printed by a failed assertion belongs
    // to this append.
    err[0] = 0;
    return audit_watermark_append(wm.c_str(), nullptr, node, seq, head, key, err, sizeof(err));
  }

  // The MAC a line must carry: over the watermark message with the given previous MAC.
  std::string expected_mac(const std::string& line, const uint8_t prev[32]) {
    // Skips the key, its two quotes and the colon; stoull then stops at the first character that
    // is not a digit. It reads unquoted numbers only, while member reads quoted strings.
    auto number = [&](const char* k) {
      size_t at = line.find(std::string("\"") + k + "\":");
      return std::stoull(line.substr(at + strlen(k) + 3));
    };
    // The layout has no gaps: 11 bytes of label, 4 of node id, 8 of seq, 8 of timestamp, 32 of
    // head and 32 of previous MAC, 95 in all. A changed width or order changes every MAC.
    uint8_t msg[95];
    memcpy(msg, "OBRIDB-WM-1", 11);
    put_u32le(msg + 11, uint32_t(number("node_id")));
    put_u64le(msg + 15, number("seq"));
    put_u64le(msg + 23, number("ts_ns"));
    // The head comes from head_of and not from the line, so this helper fits only lines written
    // through append().
    head_of(number("seq"), msg + 31);
    memcpy(msg + 63, prev, 32);
    uint8_t mac[32];
    EXPECT_EQ(hmac_sha3_256(key, sizeof(key), msg, sizeof(msg), mac), 0);
    return hex(mac, 32);
  }
};

TEST_F(AuditWatermark, LinesChainFromZerosThenFromThePreviousMacAndTheAnchorFollows) {
  ASSERT_EQ(append(3), 0) << err;
  ASSERT_EQ(append(5), 0) << err;
  std::vector<std::string> lines = lines_of(read_all(wm));
  ASSERT_EQ(lines.size(), 2u);
  const uint8_t zeros[32] = {};
  EXPECT_EQ(member(lines[0], "hmac"), expected_mac(lines[0], zeros));
  uint8_t first[32];
  // Turns the 64 hex digits back into 32 bytes, two digits at a time, because the chain covers the
  // raw MAC and not its text.
  for (size_t i = 0; i < 32; i++)
    first[i] = uint8_t(std::stoi(member(lines[0], "hmac").substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(member(lines[1], "hmac"), expected_mac(lines[1], first));
  std::string a = read_all(anchor);
  // The comma after the 5 keeps a longer number such as 50 from matching.
  EXPECT_NE(a.find("\"seq\":5,"), std::string::npos) << a;
  EXPECT_EQ(member(a, "mac"), member(lines[1], "hmac"));
}

TEST_F(AuditWatermark, TheAnchorNeverMovesDown) {
  ASSERT_EQ(append(10), 0) << err;
  std::string at_ten = read_all(anchor);
  // The lower seq is still a successful append and gets its line; just the anchor stays behind,
  // byte for byte.
  ASSERT_EQ(append(9), 0) << err;  // e.g. after the audit log restarted its chain
  EXPECT_EQ(read_all(anchor), at_ten);
  EXPECT_EQ(lines_of(read_all(wm)).size(), 2u);
}

TEST_F(AuditWatermark, AForgedAnchorIsNeverOverwritten) {
  ASSERT_EQ(append(4), 0) << err;
  std::string forged = read_all(anchor);
  // The text before the digit is 6 characters long, so this changes seq 4 to 7 and leaves the
  // anchor's own MAC as it was, which no longer fits.
  forged[forged.find("\"seq\":4") + 6] = '7';
  write_all(anchor, forged);
  // 8 is above the forged 7, so the refusal comes from the anchor's authentication and not from
  // the rule that it never moves down.
  EXPECT_NE(append(8), 0);
  EXPECT_EQ(std::string(err), "high-water anchor update for '" + wm + "' failed");
  EXPECT_EQ(read_all(anchor), forged);
  EXPECT_EQ(lines_of(read_all(wm)).size(), 2u) << "the watermark line stays written";
}

TEST_F(AuditWatermark, ATornLastLineIsCutBeforeTheNextAppend) {
  ASSERT_EQ(append(2), 0) << err;
  std::string whole = read_all(wm);
  // The fragment has no newline, and that marks it as torn. Without the cut the next record would
  // be glued to it on one line.
  write_all(wm, whole + "{\"ts_ns\":17,\"node_id\":1,\"seq\":3,\"chain_h");  // a crash mid-write
  ASSERT_EQ(append(3), 0) << err;
  std::vector<std::string> lines = lines_of(read_all(wm));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(read_all(wm).substr(0, whole.size()), whole);
  uint8_t first[32];
  for (size_t i = 0; i < 32; i++)
    first[i] = uint8_t(std::stoi(member(lines[0], "hmac").substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(member(lines[1], "hmac"), expected_mac(lines[1], first)) << "chained from the last whole line";
}

TEST_F(AuditWatermark, AMalformedTrailingRecordStopsTheAppend) {
  ASSERT_EQ(append(2), 0) << err;
  // This record ends in a newline, so it counts as whole and is not cut like a torn one. Its hmac
  // has the right length of 64 but no hex digits, which leaves no MAC to chain from; the append
  // stops and the file keeps its bytes.
  std::string bad = read_all(wm) + "{\"seq\":3,\"hmac\":\"" + std::string(64, 'z') + "\"}\n";
  write_all(wm, bad);
  EXPECT_NE(append(3), 0);
  EXPECT_EQ(std::string(err), "watermark '" + wm + "' has a malformed trailing record");
  EXPECT_EQ(read_all(wm), bad);
}

TEST_F(AuditWatermark, MissingArgumentsAreRefused) {
  uint8_t head[AUDIT_HEAD_HASH_BYTES] = {};
  EXPECT_NE(audit_watermark_append(nullptr, nullptr, 1, 1, head, key, err, sizeof(err)), 0);
  EXPECT_STREQ(err, "invalid arguments");
  EXPECT_NE(audit_watermark_append(wm.c_str(), nullptr, 1, 1, nullptr, key, err, sizeof(err)), 0);
  EXPECT_NE(audit_watermark_append(wm.c_str(), nullptr, 1, 1, head, nullptr, err, sizeof(err)), 0);
  // Verification needs the audit log's path as well, since the heads in the watermarks are
  // compared with that log.
  EXPECT_NE(audit_watermark_verify(wm.c_str(), nullptr, nullptr, key, err, sizeof(err)), 0);
  EXPECT_STREQ(err, "invalid arguments");
}

// Verification over a real audit log: each way of tampering with the trail is named by its own message, and a
// trail left alone (or with only its watermarks and anchor deleted together) verifies.
class AuditWatermarkVerify : public AuditWatermark {
 public:
  std::string log_path = dir.file("audit.log");

  // A fresh audit log of n records (principal names them), closed again.
  void write_log(const std::string& path, uint32_t n, const std::string& principal) {
    // Sequence numbers start at 0, so n records leave the head at seq n - 1: two records end at
    // seq 1, three at seq 2.
    AuditLogState log;
    char e[256] = {};
    ASSERT_EQ(audit_log_open(&log, path.c_str(), 0, 0, e, sizeof(e)), 0) << e;
    for (uint32_t i = 0; i < n; i++) {
      uint8_t payload[4] = {uint8_t(i), 1, 2, 3};
      ASSERT_EQ(audit_log_append(&log, 1000 + i, principal.c_str(), "read-only", "127.0.0.1:9", 6, payload, 4, 0), 0);
    }
    audit_log_close(&log);
  }

  // Signs the log's current head, as the engine's watermark thread does.
  int sign(const char* anchor_path = nullptr) {
    // Opens the log just long enough to copy its head into a local buffer. The checks are EXPECT
    // and not ASSERT because ASSERT cannot be used in a function that returns a value.
    AuditLogState log;
    char e[256] = {};
    EXPECT_EQ(audit_log_open(&log, log_path.c_str(), 0, 0, e, sizeof(e)), 0) << e;
    uint64_t seq = 0;
    uint8_t head[AUDIT_HEAD_HASH_BYTES];
    EXPECT_EQ(audit_log_chain_head(&log, &seq, head), 0);
    audit_log_close(&log);
    return audit_watermark_append(wm.c_str(), anchor_path, 1, seq, head, key, err, sizeof(err));
  }

  // Gives "ok" or the verifier's message, so a case is a single string comparison. Without an
  // argument it checks with the key that sign() used.
  std::string verify(const uint8_t* with = nullptr) {
    char e[512] = {};
    int rc = audit_watermark_verify(wm.c_str(), nullptr, log_path.c_str(), with != nullptr ? with : key, e, sizeof(e));
    return rc == 0 ? "ok" : e;
  }
};

TEST_F(AuditWatermarkVerify, EachTamperingIsNamed) {
  struct Case {
    const char* name;
    std::function<void(AuditWatermarkVerify*)> tamper;
    std::string want;  // "ok" for a trail that verifies
  };
  // Before each change the log holds seq 0 to 3, the watermark file holds lines for seq 1 and seq
  // 3, and the anchor names seq 3. The expected messages follow from these numbers.
  const std::vector<Case> cases = {
      {"untouched", [](AuditWatermarkVerify*) {}, "ok"},
      {"last watermark line deleted",
       [](AuditWatermarkVerify* t) {
         auto lines = lines_of(read_all(t->wm));
         // Keeps the line for seq 1 only. What remains is a valid chain, so the anchor at seq 3 is
         // what gives the deletion away.
         write_all(t->wm, lines[0] + "\n");
       },
       "high-water anchor seq 3 is beyond the last watermark 1 — trailing watermarks were deleted"},
      {"anchor deleted", [](AuditWatermarkVerify* t) { unlink(t->anchor.c_str()); },
       "high-water anchor is missing while watermarks exist (audit trail tampering — trailing-truncation guard "
       "removed)"},
      {"anchor with an empty first line", [](AuditWatermarkVerify* t) { write_all(t->anchor, "\n"); },
       "high-water anchor is missing while watermarks exist (audit trail tampering — trailing-truncation guard "
       "removed)"},
      {"watermarks and anchor deleted together",
       [](AuditWatermarkVerify* t) {
         write_all(t->wm, "");
         unlink(t->anchor.c_str());
       },
       "ok"},
      {"one digit of a chain head changed",
       [](AuditWatermarkVerify* t) {
         std::string w = read_all(t->wm);
         // The search text is 14 characters long, so this lands on the first hex digit of the
         // first line's head, hence the mismatch at seq 1.
         size_t at = w.find("\"chain_head\":\"") + 14;
         // Picks a digit that differs from the present one, so the value changes and is still hex.
         w[at] = w[at] == '0' ? '1' : '0';
         write_all(t->wm, w);
       },
       "watermark HMAC mismatch at seq 1 (forged or wrong key)"},
      {"audit log cut below a watermark",
       [](AuditWatermarkVerify* t) {
         auto lines = lines_of(read_all(t->log_path));
         // Keeps records 0 to 2; the watermark at seq 3 then points past the end.
         write_all(t->log_path, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
       },
       "watermark seq 3 is beyond the audit log — trailing records were deleted"},
      {"audit log rewritten whole with a valid chain",
       [](AuditWatermarkVerify* t) {
         // The old log must go first, because opening an existing one continues it. Five records
         // reach seq 4, so both watermarks lie inside the new log and the difference shows in the
         // head at seq 1.
         unlink(t->log_path.c_str());
         t->write_log(t->log_path, 5, "mallory");
       },
       "audit chain head mismatch at seq 1 (audit log tampered between watermarks)"},
      {"anchor forged",
       [](AuditWatermarkVerify* t) {
         std::string a = read_all(t->anchor);
         size_t at = a.find("\"anchor_hmac\":\"") + 15;
         a[at] = a[at] == '0' ? '1' : '0';
         write_all(t->anchor, a);
       },
       "high-water anchor is malformed or forged (audit trail tampering)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary directory, so the three files are removed before each one;
    // otherwise the log and the watermark chain would carry on from the case before.
    unlink(wm.c_str());
    unlink(anchor.c_str());
    unlink(log_path.c_str());
    write_log(log_path, 2, "alice");
    ASSERT_EQ(sign(), 0) << err;  // seq 1
    AuditLogState log;
    char e[256] = {};
    ASSERT_EQ(audit_log_open(&log, log_path.c_str(), 0, 0, e, sizeof(e)), 0) << e;
    ASSERT_EQ(audit_log_append(&log, 2000, "bob", "read-only", "127.0.0.1:9", 7, nullptr, 0, 0), 0);
    ASSERT_EQ(audit_log_append(&log, 2001, "bob", "read-only", "127.0.0.1:9", 7, nullptr, 0, 0), 0);
    audit_log_close(&log);
    ASSERT_EQ(sign(), 0) << err;  // seq 3
    c.tamper(this);
    EXPECT_EQ(verify(), c.want);
  }
}

TEST_F(AuditWatermarkVerify, AnotherKeyFailsAtTheFirstWatermark) {
  write_log(log_path, 3, "alice");
  ASSERT_EQ(sign(), 0) << err;
  // Signs the same head again, so the file holds two lines for seq 2. A repeated seq is valid, as
  // the last check shows.
  ASSERT_EQ(sign(), 0) << err;  // a watermark every interval, even with nothing new
  uint8_t other[AUDIT_WATERMARK_KEY_BYTES] = {1};
  EXPECT_EQ(verify(other), "watermark HMAC mismatch at seq 2 (forged or wrong key)");
  EXPECT_EQ(verify(), "ok");
}

TEST_F(AuditWatermarkVerify, AnAnchorLeftBehindAtTheSameSeqStillVerifies) {
  write_log(log_path, 3, "alice");
  ASSERT_EQ(sign(), 0) << err;
  // The next watermark of the same seq cannot update its anchor (its directory is missing): the line is written, the
  // anchor still names the first watermark of seq 2.
  std::string unreachable = dir.file("missing/anchor");
  EXPECT_NE(sign(unreachable.c_str()), 0);
  EXPECT_EQ(std::string(err), "high-water anchor update for '" + wm + "' failed");
  EXPECT_EQ(lines_of(read_all(wm)).size(), 2u);
  EXPECT_EQ(verify(), "ok");
  // An anchor at that seq naming a MAC none of its lines carries (another file's watermark) is still tampering.
  std::string elsewhere = dir.file("other-watermark.log");
  uint8_t head[AUDIT_HEAD_HASH_BYTES] = {};
  // The anchor also moves at an equal seq, so this one now carries the MAC from the other file. It
  // is signed with the right key, and so verification reports a mismatch with the last watermark,
  // not a forged anchor.
  ASSERT_EQ(audit_watermark_append(elsewhere.c_str(), anchor.c_str(), 1, 2, head, key, err, sizeof(err)), 0) << err;
  EXPECT_EQ(verify(), "high-water anchor does not match the last watermark at seq 2 (audit trail tampering)");
}

}  // namespace
