// The audit log file: the record's line and chain hash, the texts' escape and cut, head recovery at open, the
// grouped syncs and the lost-sync latch, short writes, rotation, and the verifier's verdicts on edited files.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_status.h"
#include "security/audit_test_support.h"
#include "support/apply_test_support.h"

namespace {

using audittest::AuditDir;
using audittest::lines_of;
using audittest::read_file;
using audittest::write_file;

// Thirty-two zero bytes as hex: what the tests expect for the first record's prev_hash, an empty
// log's head and the digest of a request without payload.
const std::string ZEROS(64, '0');

// Writes the high four bits of a byte first, so 0xaf gives "af". Digests are compared in this form
// so that a failed expectation prints readable text.
std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A line that does
// not parse therefore fails the test but still hands back a record, which starts zeroed.
AuditRecord parsed(const std::string& line) {
  AuditRecord rec{};
  EXPECT_EQ(audit_record_parse(line.data(), line.size(), &rec), 0) << line;
  return rec;
}

// The value text of a string member as the line carries it (escaped).
std::string member_text(const std::string& line, const std::string& key) {
  // The pattern holds the quotes around the key and the value's opening quote. A text that itself
  // contains such a pattern cannot match, since its quotes carry backslashes in the line.
  size_t at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "<missing>";
  // The 4 counts two quotes around the key, the colon and the opening quote: for "role" the value
  // starts 4 + 4 = 8 bytes after the match.
  at += key.size() + 4;
  size_t end = at;
  while (end < line.size() && line[end] != '"')
    end += line[end] == '\\' ? 2 : 1;
  return line.substr(at, end - at);
}

TEST(AuditLog, TheFirstRecordStartsTheChainAndAPayloadlessRequestHasAZeroDigest) {
  AuditDir a;
  uint64_t seq = 99;
  uint8_t head[32];
  // seq and head start with values no empty log would give, so the checks below show that the call
  // writes both outputs even when it returns 1.
  memset(head, 0xAA, sizeof(head));
  EXPECT_EQ(audit_log_chain_head(&a.log, &seq, head), 1) << "an empty log holds no record";
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(hex(head, 32), ZEROS);

  const uint8_t abc[] = {'a', 'b', 'c'};
  // The op 0x109 is wider than a byte, and the line below must show 9, its low byte.
  ASSERT_EQ(audit_log_append(&a.log, 123, "alice", "admin", "127.0.0.1:1", 0x109, nullptr, 0, -7), 0);
  ASSERT_EQ(audit_log_append(&a.log, 0, nullptr, nullptr, nullptr, 3, abc, 0, 0), 0);  // length 0: no payload
  ASSERT_EQ(audit_log_append(&a.log, 0, "bob", "read_only", "::1", 4, abc, 3, 2), 0);
  std::vector<std::string> lines = a.lines();
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 matches only at the start of the line and then returns 0. The pattern
  // stops before the value of this_hash, which verify() recomputes at the end of the test.
  EXPECT_EQ(
      lines[0].rfind("{\"seq\":0,\"ts_ns\":123,\"principal\":\"alice\",\"role\":\"admin\",\"peer\":\"127.0.0.1:1\","
                     "\"op\":9,\"payload_sha3_256\":\"" +
                         ZEROS + "\",\"result\":-7,\"prev_hash\":\"" + ZEROS + "\",\"this_hash\":\"",
                     0),
      0u)
      << lines[0];
  EXPECT_EQ(a.text().back(), '\n');
  AuditRecord r1 = parsed(lines[1]);
  EXPECT_EQ(hex(r1.payload_sha3_256, 32), ZEROS);
  EXPECT_EQ(std::string(r1.principal) + r1.role + r1.peer, "");
  // Read after the append, so the record's time cannot be later unless the clock steps back. Both
  // sides are whole milliseconds, and the minute of slack below covers a slow run.
  uint64_t wall_ms = ledger_wall_now_ms();
  EXPECT_LE(r1.ts_ns / 1000000, wall_ms) << "ts_ns 0 takes the wall clock";
  EXPECT_GT(r1.ts_ns / 1000000 + 60000, wall_ms);
  AuditRecord r2 = parsed(lines[2]);
  uint8_t digest[32];
  ledger_sha3_256(abc, 3, digest);
  EXPECT_EQ(hex(r2.payload_sha3_256, 32), hex(digest, 32));
  EXPECT_EQ(hex(r2.prev_hash, 32), hex(r1.this_hash, 32));
  // The head reports the seq of the last record written, 2, whereas next_seq would already be 3.
  EXPECT_EQ(audit_log_chain_head(&a.log, &seq, head), 0);
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(hex(head, 32), hex(r2.this_hash, 32));
  EXPECT_EQ(a.verify(), "ok");
}

// The chain hash's input, laid out by hand: a change to the codec's byte order or terminators shows here.
TEST(AuditLog, TheChainHashCoversTheFixedFieldsThenTheTextsWithTheirTerminators) {
  AuditDir a;
  ASSERT_EQ(audit_log_append(&a.log, 0x0102030405060708ULL, "p", "r", "x", 0x1FF, nullptr, 0, -2), 0);
  AuditRecord rec = parsed(a.lines()[0]);
  std::string input(32, '\0');                                   // prev_hash
  input += std::string(8, '\0');                                 // seq 0
  // The eight bytes of the timestamp all differ, so any change of byte order changes the hash.
  // Here the lowest byte, 08, comes first.
  input += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);   // ts_ns
  input += '\xff';                                               // op's low byte
  input += std::string("\xfe\xff\xff\xff", 4);                   // result -2
  // The explicit length 6 is needed, because a string built from the bare literal would end at its
  // first zero byte. The whole input is 32 + 8 + 8 + 1 + 4 + 6 + 32 = 91 bytes.
  input += std::string("p\0r\0x\0", 6) + std::string(32, '\0');  // texts, payload digest
  uint8_t want[32];
  ledger_sha3_256(input.data(), input.size(), want);
  EXPECT_EQ(hex(rec.this_hash, 32), hex(want, 32));
}

// Each text is escaped byte by byte and stops growing once its escaped form reaches its width less 8; what the
// line holds is what the hash covers, so every case verifies.
TEST(AuditLog, TextsAreEscapedThenCutAtTheirWidthLessEight) {
  struct Case {
    const char* name;
    std::string principal, role, peer;
    std::string want_principal, want_role, want_peer;
  };
  std::string quotes(300, '"'), escaped_quotes;
  // Each quote takes two bytes once escaped, so 124 of them make exactly 248 and the remaining 176
  // are dropped.
  for (int i = 0; i < 124; i++)
    escaped_quotes += "\\\"";
  // Each of these bytes becomes six. After nine the role holds 54, still below its mark of 56, so
  // a tenth goes in and the text ends at 60. The cut never splits an escape.
  std::string ctl1(64, '\x01'), esc_ctl1;
  for (int i = 0; i < 10; i++)
    esc_ctl1 += "\\u0001";
  const Case cases[] = {
      {"two-character escapes", "a\"b\\c", "\b\t\n\f\r", "p", "a\\\"b\\\\c", "\\b\\t\\n\\f\\r", "p"},
      {"other control bytes as \\u", std::string("\x01\x1f", 2), "r", "x", "\\u0001\\u001f", "r", "x"},
      {"0x7f and high bytes unchanged", "\x7f\xc3\xa9", "r", "x", "\x7f\xc3\xa9", "r", "x"},
      {"quotes cut at 248 escaped bytes", quotes, "r", "x", escaped_quotes, "r", "x"},
      {"plain texts cut at 248, 56 and 88", std::string(300, 'a'), std::string(100, 'r'), std::string(200, 'p'),
       std::string(248, 'a'), std::string(56, 'r'), std::string(88, 'p')},
      {"a six-byte escape may pass the mark", "p", ctl1, "x", "p", esc_ctl1, "x"},
  };
  for (const Case& c : cases) {
    AuditDir a;
    ASSERT_EQ(audit_log_append(&a.log, 1, c.principal.c_str(), c.role.c_str(), c.peer.c_str(), 1, nullptr, 0, 0), 0)
        << c.name;
    // at() throws on an empty file, so a missing line fails the test instead of reading past the
    // vector.
    std::string line = a.lines().at(0);
    EXPECT_EQ(member_text(line, "principal"), c.want_principal) << c.name;
    EXPECT_EQ(member_text(line, "role"), c.want_role) << c.name;
    EXPECT_EQ(member_text(line, "peer"), c.want_peer) << c.name;
    EXPECT_EQ(a.verify(), "ok") << c.name;
  }
}

// A line past 767 bytes is refused whole: nothing written, the chain head as it was.
TEST(AuditLog, ALineTooLongIsRefusedAndChangesNothing) {
  AuditDir a;
  // With these texts the line is one byte too long. They escape to 252, 60 and 90 bytes, the three
  // hashes take 192, the numbers 20 + 20 + 3 + 11 = 54, and the names and punctuation 120: 768 in
  // all. Shortening any one field would let the line fit and the test would no longer reach the
  // refusal.
  std::string principal(300, '\x01'), role(64, '\x01'), peer(96, '\x01');
  a.log.next_seq = 10000000000000000000ULL;  // 20 digits, as a long-lived chain would have
  EXPECT_EQ(
      audit_log_append(&a.log, UINT64_MAX, principal.c_str(), role.c_str(), peer.c_str(), 255, nullptr, 0, INT32_MIN),
      -1);
  EXPECT_EQ(a.text(), "");
  EXPECT_EQ(a.log.next_seq, 10000000000000000000ULL);
  EXPECT_EQ(a.log.pending, 0u);
  EXPECT_EQ(audit_log_append(&a.log, UINT64_MAX, "p", "r", "x", 255, nullptr, 0, INT32_MIN), 0) << "a short one fits";
}

// Head recovery at open: a torn last line is cut away, a malformed complete last line refuses the open.
TEST(AuditLog, OpenRecoversTheHeadFromTheLastCompleteLine) {
  std::string good;
  {
    AuditDir a;
    for (int i = 0; i < 3; i++)
      ASSERT_EQ(a.append(), 0);
    good = a.text();
  }
  std::vector<std::string> lines = lines_of(good);
  std::string last = lines[2];
  // Ends the record just before this_hash and closes the brace again, so the line is complete and
  // well formed but has no hash to continue from.
  std::string no_hash = last.substr(0, last.find(",\"this_hash\"")) + "}\n";
  std::string short_hash = last.substr(0, last.size() - 3) + "\"}\n";  // 63 digits
  // When opens is false the open must fail, and next_seq and after are not looked at.
  struct Case {
    const char* name;
    std::string content;
    bool opens;
    uint64_t next_seq;
    std::string after;  // the file once opened
  } cases[] = {
      {"empty", "", true, 0, ""},
      {"three records", good, true, 3, good},
      {"torn last line", good + "{\"seq\":3,\"ts_ns\":17", true, 3, good},
      {"only a torn first line", "{\"seq\":0,\"ts", true, 0, ""},
      {"a lone newline", "\n", true, 0, "\n"},
      {"blank line after the records", good + "\n", true, 3, good + "\n"},
      {"last line without this_hash", good + no_hash, false, 0, ""},
      {"last line with a 63-digit hash", lines[0] + "\n" + lines[1] + "\n" + short_hash, false, 0, ""},
      {"last line past 8191 bytes", good + std::string(8192, 'x') + "\n", false, 0, ""},
  };
  for (const Case& c : cases) {
    // Left unopened, so that the content is in place before the open under test reads it.
    AuditDir a(false);
    write_file(a.path, c.content);
    char err[256] = {};
    int rc = audit_log_open(&a.log, a.path.c_str(), 0, 0, err, sizeof(err));
    if (!c.opens) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(std::string(err), "recovering audit chain head from '" + a.path + "' failed") << c.name;
      // A refused open leaves no descriptor behind, and the chain head is then reported as
      // unavailable (-1), not as empty (1).
      EXPECT_EQ(a.log.fd, -1) << c.name;
      EXPECT_EQ(audit_log_chain_head(&a.log, nullptr, nullptr), -1) << c.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name << ": " << err;
    EXPECT_EQ(a.log.next_seq, c.next_seq) << c.name;
    EXPECT_EQ(a.text(), c.after) << c.name;
    // The new record must link to the recovered head. A wrong head or next_seq would show in
    // verify(), which replays the file from its first record.
    ASSERT_EQ(a.append(), 0) << c.name;
    EXPECT_EQ(a.verify(), "ok") << c.name;
  }
  AuditDir missing(false);
  char err[256] = {};
  // The parent directory does not exist, so the open cannot create the file either.
  std::string path = missing.dir.file("no-such-dir/audit.log");
  EXPECT_EQ(audit_log_open(&missing.log, path.c_str(), 0, 0, err, sizeof(err)), -1);
  EXPECT_EQ(std::string(err), "open audit log '" + path + "' failed: " + strerror(ENOENT));
  EXPECT_EQ(audit_log_open(&missing.log, nullptr, 0, 0, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "invalid arguments");
}

TEST(AuditLog, NewFilesAreOwnerOnlyAndTheDefaultPolicyIsSixtyFourRecordsOrAHundredMilliseconds) {
  AuditDir a;
  struct stat st;
  ASSERT_EQ(stat(a.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(a.log.flush_every, 64u);
  EXPECT_EQ(a.log.flush_interval_ns, 100000000u);
}

TEST(AuditLog, SyncsAreGroupedBySixtyFourRecordsOrByTheInterval) {
  {
    // An interval of one hour leaves the count of 64 as the only trigger: 63 appends stay pending
    // and the next one syncs them all.
    AuditDir a(true, 64, 3600000000000ULL);
    audittest::SyncCounter syncs;
    for (int i = 0; i < 63; i++)
      ASSERT_EQ(a.append(), 0);
    EXPECT_EQ(syncs.count(), 0);
    EXPECT_EQ(a.log.pending, 63u);
    ASSERT_EQ(a.append(), 0);
    EXPECT_EQ(syncs.count(), 1);
    EXPECT_EQ(a.log.pending, 0u);
  }
  // The reverse setup: a count of 1000 is out of reach for a single append, so only the 50 ms
  // interval can cause the sync.
  AuditDir a(true, 1000, 50000000ULL);
  audittest::SyncCounter syncs;
  // Bounded: the monotonic clock passes the interval since the open's stamp within a second.
  for (int i = 0; i < 1000 && ledger_mono_ns() - a.log.last_flush_ns <= a.log.flush_interval_ns; i++)
    usleep(1000);
  ASSERT_EQ(a.append(), 0);
  EXPECT_EQ(syncs.count(), 1) << "an append past the interval syncs";
}

// A failed sync with records pending latches: every flush fails with EIO until a reopen trusts the file again.
TEST(AuditLog, AFailedSyncLatchesUntilAReopen) {
  applytest::LogCapture log;
  AuditDir a(true, 64, 3600000000000ULL);
  char err[256];
  EXPECT_EQ(audit_log_flush(&a.log), 0);
  // With true the armed fault hits the sync; the short-write tests pass false for the same site.
  // It fires once, which is why it is armed again below once a record is pending.
  metadata_fault_arm(AUDIT_FAULT_SITE, true, 0, 1);
  EXPECT_EQ(audit_log_flush(&a.log), -1) << "nothing pending: only this flush fails";
  EXPECT_FALSE(a.log.sync_lost);
  ASSERT_EQ(a.append(), 0);
  metadata_fault_arm(AUDIT_FAULT_SITE, true, 0, 1);
  // Cleared first, so that EIO is known to come from the call that follows.
  errno = 0;
  EXPECT_EQ(audit_log_flush(&a.log), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(a.log.sync_lost);
  EXPECT_EQ(a.log.sync_lost_events.load(), 1u);
  ASSERT_EQ(log.of("audit_sync_lost").size(), 1u);
  EXPECT_EQ(log.of("audit_sync_lost")[0].message.rfind(
                "[audit] fsync of " + a.path + " failed with 1 record(s) pending: " + strerror(EIO), 0),
            0u);
  for (int i = 0; i < 3; i++) {
    errno = 0;
    EXPECT_EQ(audit_log_flush(&a.log), -1) << "the arm is spent, the latch is not";
    EXPECT_EQ(errno, EIO);
  }
  // Counts only the flushes turned away by the latch. The flush that set it is counted in
  // sync_lost_events instead.
  EXPECT_EQ(a.log.flushes_refused, 3u);
  // This append succeeds because two pending records are far from 64 and no sync is due. With a
  // group of one the same latch makes the append fail, as the next test shows.
  EXPECT_EQ(a.append(), 0) << "appends still write their lines";
  EXPECT_EQ(a.lines().size(), 2u);
  EXPECT_EQ(audit_log_reopen(&a.log), 0);
  EXPECT_EQ(log.of("audit_sync_lost_reopened").size(), 1u);
  EXPECT_FALSE(a.log.sync_lost);
  EXPECT_EQ(a.log.flushes_refused, 0u);
  EXPECT_EQ(audit_log_flush(&a.log), 0);
  // The reopen clears the latch and flushes_refused but keeps this count, so a past loss stays
  // visible.
  EXPECT_EQ(a.log.sync_lost_events.load(), 1u);
  EXPECT_EQ(a.verify(), "ok");
  (void)err;
}

// The append whose turn it is to sync fails when that sync fails, though its line is in the file.
TEST(AuditLog, AnAppendWhoseSyncFailsFailsAfterWritingItsLine) {
  // With a group of one record each append has to sync its own line.
  AuditDir a(true, 1, 0);
  metadata_fault_arm(AUDIT_FAULT_SITE, true, 0, 1);
  EXPECT_EQ(a.append(), -1);
  EXPECT_EQ(a.lines().size(), 1u);
  // The chain has moved on although the append returned -1. A caller that repeats the call would
  // add a second record, not replace the first.
  EXPECT_EQ(a.log.next_seq, 1u);
  EXPECT_TRUE(a.log.sync_lost);
  EXPECT_EQ(a.append(), -1) << "the latch fails the next one's sync too";
}

// A write cut short leaves no partial line: the bytes are cut back, the head stays, and the next record verifies.
TEST(AuditLog, AShortWriteIsCutBackAndTheChainCarriesOn) {
  AuditDir a;
  ASSERT_EQ(a.append(), 0);
  ASSERT_EQ(a.append(), 0);
  std::string before = a.text();
  uint8_t head[32];
  // Copied before the failure, because the failed append must leave the head in the log's state
  // byte for byte as it was.
  memcpy(head, a.log.head, 32);
  metadata_fault_arm(AUDIT_FAULT_SITE, false, 0, 1);
  EXPECT_EQ(a.append("mallory"), -1);
  EXPECT_EQ(a.text(), before);
  EXPECT_EQ(a.log.next_seq, 2u);
  EXPECT_EQ(memcmp(head, a.log.head, 32), 0);
  // This record takes seq 2, the number the failed one would have had, so the chain shows no gap.
  ASSERT_EQ(a.append(), 0);
  EXPECT_EQ(a.lines().size(), 3u);
  EXPECT_EQ(a.verify(), "ok");
}

// When the cut itself fails (here the descriptor is a pipe, which cannot be truncated), appends are refused until
// a reopen, which also cuts a torn tail the file may still hold.
TEST(AuditLog, AShortWriteThatCannotBeCutRefusesAppendsUntilAReopen) {
  applytest::LogCapture log;
  AuditDir a;
  ASSERT_EQ(a.append(), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Puts the pipe behind the descriptor number the log already holds. The log's next write goes to
  // the pipe, and the file at its path stays as it is.
  ASSERT_EQ(dup2(pipe_fds[1], a.log.fd), a.log.fd);
  metadata_fault_arm(AUDIT_FAULT_SITE, false, 0, 1);
  EXPECT_EQ(a.append(), -1);
  EXPECT_TRUE(a.log.append_refused);
  EXPECT_EQ(log.of("audit_short_write_cut_failed").size(), 1u);
  EXPECT_EQ(a.append(), -1) << "no record may land behind a partial line";
  EXPECT_EQ(a.log.next_seq, 1u);
  write_file(a.path, a.text() + "{\"seq\":1,\"ts_ns\":");  // as if the partial line had reached the file
  // The reopen goes by path, so the log leaves the pipe and returns to the real file. The torn
  // text written above is cut there and the next record takes seq 1.
  EXPECT_EQ(audit_log_reopen(&a.log), 0);
  EXPECT_FALSE(a.log.append_refused);
  ASSERT_EQ(a.append(), 0);
  EXPECT_EQ(a.lines().size(), 2u);
  EXPECT_EQ(a.verify(), "ok");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Rotation: rename, reopen onto a new file; the chain goes on across the two files.
TEST(AuditLog, RotationContinuesSeqAndPrevHashInTheNewFile) {
  AuditDir a;
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(a.append(), 0);
  std::string head = hex(a.log.head, 32);
  std::string rotated = a.path + ".1";
  ASSERT_EQ(rename(a.path.c_str(), rotated.c_str()), 0);
  // The rename alone changes nothing for the log, whose descriptor follows the renamed file. Only
  // the reopen creates a new file at the old path, and seq and head are carried over from memory,
  // since that file is empty.
  ASSERT_EQ(audit_log_reopen(&a.log), 0);
  EXPECT_EQ(a.text(), "");
  ASSERT_EQ(a.append(), 0);
  AuditRecord first = parsed(a.lines().at(0));
  EXPECT_EQ(first.seq, 3u);
  EXPECT_EQ(hex(first.prev_hash, 32), head);
  EXPECT_EQ(a.verify(rotated), "ok");
  EXPECT_EQ(a.verify(), "seq mismatch at record 3: expected 0") << "a rotated file does not verify alone";
  std::string joined = a.dir.file("joined.log");
  // The order matters: verification starts at seq 0, so the rotated file has to come first.
  write_file(joined, read_file(rotated) + a.text());
  EXPECT_EQ(a.verify(joined), "ok");
}

TEST(AuditLog, ClosedAndNeverOpenedLogsRefuseQuietly) {
  AuditLogState never;
  audit_log_close(&never);
  audit_log_close_stream(&never);
  audit_log_close(nullptr);
  EXPECT_EQ(audit_log_append(&never, 1, "p", "r", "x", 1, nullptr, 0, 0), -1);
  errno = 0;
  EXPECT_EQ(audit_log_reopen(&never), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(audit_log_chain_head(&never, nullptr, nullptr), -1);
  EXPECT_EQ(audit_log_chain_head(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(audit_log_flush(&never), -1);

  // A reopen that cannot open the path leaves the log closed; every later append fails and close is safe.
  AuditDir a;
  ASSERT_EQ(a.append(), 0);
  std::string moved = a.dir.path + ".moved";
  // Moving the directory makes the log's path unreachable while its descriptor is still valid, so
  // the reopen fails with ENOENT.
  ASSERT_EQ(rename(a.dir.path.c_str(), moved.c_str()), 0);
  EXPECT_EQ(audit_log_reopen(&a.log), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(a.append(), -1);
  audit_log_close(&a.log);
  EXPECT_EQ(a.log.path[0], 0);
  // Moved back so that the directory is at its own path again when a goes out of scope.
  ASSERT_EQ(rename(moved.c_str(), a.dir.path.c_str()), 0);
}

// The verifier replays the file alone: an edit anywhere shows at the first record it breaks.
TEST(AuditLog, VerifyNamesTheFirstRecordAnEditBreaks) {
  AuditDir a;
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(a.append(("user" + std::to_string(i)).c_str()), 0);
  std::vector<std::string> lines = a.lines();
  // Rebuilds the file with one line exchanged. An empty replacement drops the line feed too, so
  // the record is deleted and no blank line stays in its place.
  auto replaced = [&](size_t index, const std::string& line) {
    std::string out;
    for (size_t i = 0; i < lines.size(); i++)
      out += (i == index ? line : lines[i]) + (line.empty() && i == index ? "" : "\n");
    return out;
  };
  // Changes the first occurrence of from in one line and leaves the hashes alone, so the record no
  // longer agrees with what was hashed.
  auto edited = [&](size_t index, const std::string& from, const std::string& to) {
    std::string line = lines[index];
    size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return replaced(index, line.replace(at, from.size(), to));
  };
  std::string prev5 = member_text(lines[5], "prev_hash");
  std::string upper = lines[3];
  // Upper-casing is applied to the three hash values only, since a change to a member name would
  // make the record malformed. The digits decode to the same bytes, so the hash still matches.
  for (const char* key : {"payload_sha3_256", "prev_hash", "this_hash"}) {
    size_t at = upper.find(std::string("\"") + key + "\":\"") + strlen(key) + 4;
    for (size_t i = at; i < at + 64; i++)
      upper[i] = char(toupper(upper[i]));
  }
  std::string line2 = lines[2];
  size_t this_at = line2.find(",\"this_hash\"");
  // Moves this_hash to the front. The first substr drops the comma before it and the closing
  // brace, the second drops the opening brace, and both braces are added again around the result.
  std::string reordered =
      "{" + line2.substr(this_at + 1, line2.size() - this_at - 2) + "," + line2.substr(1, this_at - 1) + "}";
  // The verdicts also fix the order of the checks. A changed prev_hash breaks this_hash as well
  // but is reported as a prev_hash mismatch, and a deleted record shows at its successor: seq 4
  // arrives where 3 is expected.
  struct Case {
    const char* name;
    std::string content;
    std::string verdict;
  } cases[] = {
      {"untouched", a.text(), "ok"},
      {"prev_hash of seq 5", edited(5, prev5, std::string(1, prev5[0] == '0' ? '1' : '0') + prev5.substr(1)),
       "prev_hash mismatch at seq 5"},
      {"principal of seq 5", edited(5, "user5", "user9"),
       "this_hash mismatch at seq 5 (record tampered or fields out of order)"},
      {"record 3 deleted", replaced(3, ""), "seq mismatch at record 4: expected 3"},
      {"this_hash of seq 2 removed", edited(2, ",\"this_hash\"", ",\"that_hash\""),
       "malformed audit record at expected seq 2"},
      {"an unknown escape in seq 1", edited(1, "user1", "us\\qer1"), "malformed audit record at expected seq 1"},
      {"upper-case hex digits", replaced(3, upper), "ok"},
      {"members in another order", replaced(2, reordered), "ok"},
      {"blank lines between records", replaced(4, "\n" + lines[4] + "\n"), "ok"},
      {"a line past 8191 bytes", a.text() + std::string(9000, ' ') + "\n", "malformed audit record at expected seq 8"},
  };
  for (const Case& c : cases) {
    // A separate file, written anew for each case, so the log that a still holds open is not
    // touched.
    std::string path = a.dir.file("edited.log");
    write_file(path, c.content);
    EXPECT_EQ(a.verify(path), c.verdict) << c.name;
  }
  std::string missing = a.dir.file("missing.log");
  EXPECT_EQ(a.verify(missing), "open '" + missing + "' failed: " + strerror(ENOENT));
  // A directory can be opened for reading, and the error comes only with the read. The verifier
  // must report that and not take it for an empty, valid file.
  EXPECT_EQ(a.verify(a.dir.path), "read '" + a.dir.path + "' failed: " + strerror(EISDIR)) << "never a pass";
}

// Under load, appends from several threads serialise into one chain that verifies.
TEST(AuditLog, ConcurrentAppendersKeepOneVerifyingChain) {
  constexpr int THREADS = 4, EACH = 400;
  AuditDir a(true, 8, 0);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([&, t] {
      std::string who = "thread" + std::to_string(t);
      // Payloads of 100 to 103 bytes, filled with the thread's number, give each thread a digest
      // of its own.
      std::vector<uint8_t> payload(100 + size_t(t), uint8_t(t));
      for (int i = 0; i < EACH; i++)
        if (audit_log_append(&a.log, 0, who.c_str(), "admin", "127.0.0.1:1", 9, payload.data(),
                             uint32_t(payload.size()), i) != 0)
          failed++;
    });
  // The joins come before the checks, so next_seq and the file are read once no append is running.
  // The four threads then account for 4 * 400 = 1600 records.
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(a.log.next_seq, uint64_t(THREADS * EACH));
  EXPECT_EQ(a.lines().size(), size_t(THREADS * EACH));
  EXPECT_EQ(a.verify(), "ok");
}

}  // namespace
