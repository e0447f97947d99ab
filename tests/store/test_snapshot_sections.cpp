// Section readers, header readers, the chain-mode peek, the account-only read, the pin and the format scan:
// each reads and checks what it must, over every version it meets.
#include "snapshot_test_support.h"

using namespace snaptest;

namespace {

// A version 7 file whose chain entries are followed by FACT: made from a version 8 file without holds.
std::vector<uint8_t> v7_with_fact_after_chain(const std::string& dir) {
  // The default state has a FACT section, so clearing the holds alone still gives a version 8
  // file, one in which FACT follows the chain entries. The helper returns a value and ASSERT
  // macros need a void function, so a failed write aborts the process instead.
  SnapState s;
  s.pending.clear();
  if (s.write(dir, nullptr) != 0) abort();
  std::vector<uint8_t> f = read_file(snap_file(dir));
  // Byte 4 of the file header is the version, and the header has its own CRC. Without a new CRC a
  // reader would refuse the header before it came to the section order this file is meant to show.
  f[4] = 7;
  fix_header_crc(&f);
  return f;
}

}  // namespace

// The result separates two situations: 0 with zero outputs means that there are no holds to read,
// while -1 means that the file or the buffer was refused. A caller must therefore look at len or
// count after a 0. The steps reuse one directory, and each one replaces the file left by the step
// before.
TEST(SnapshotSections, PendingReaderOverVersions) {
  LogScope logs;
  TempDir d;
  SnapState s;
  std::vector<uint8_t> buf(4096);
  // Both outputs start at 9, so a reader that returned early without clearing them would show up
  // in the sum below.
  uint64_t len = 9;
  uint32_t count = 9;
  // No file at all: 0 with nothing.
  EXPECT_EQ(snapshot_store_read_pending_section(d.path.c_str(), nullptr, buf.data(), buf.size(), &len, &count), 0);
  EXPECT_EQ(len + count, 0u);
  // Version 6: nothing.
  SnapState v6 = s;
  // Coverage may stay set: HCOV without FACT does not raise the version, so dropping FACT and the
  // holds is enough for version 6.
  v6.fact.clear();
  v6.pending.clear();
  ASSERT_EQ(v6.write(d.path, nullptr), 0);
  EXPECT_EQ(snapshot_store_read_pending_section(d.path.c_str(), nullptr, buf.data(), buf.size(), &len, &count), 0);
  EXPECT_EQ(len, 0u);
  // Version 8 with FACT right after the chain: nothing.
  SnapState v8 = s;
  v8.pending.clear();
  ASSERT_EQ(v8.write(d.path, nullptr), 0);
  EXPECT_EQ(snapshot_store_read_pending_section(d.path.c_str(), nullptr, buf.data(), buf.size(), &len, &count), 0);
  EXPECT_EQ(len, 0u);
  // Version 7 whose chain entries are followed by FACT: malformed.
  write_file(snap_file(d.path), v7_with_fact_after_chain(d.path + "/src"));
  // The same section order was accepted as version 8 just above. The writer picks version 7 only
  // when there are holds, so in such a file a chain followed by anything else is an error and not
  // an empty result.
  EXPECT_EQ(snapshot_store_read_pending_section(d.path.c_str(), nullptr, buf.data(), buf.size(), &len, &count), -1);
  // Holds present: copied, and a buffer one record too small is refused.
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  ASSERT_EQ(snapshot_store_read_pending_section(d.path.c_str(), nullptr, buf.data(), buf.size(), &len, &count), 0);
  // Two holds of 192 bytes make 384: len counts bytes and count counts records. A capacity of 383
  // is a single byte short and the whole call fails, so there is no success with just the first
  // record.
  EXPECT_EQ(len, 384u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(0, memcmp(buf.data(), s.pending.data(), 384));
  EXPECT_EQ(snapshot_store_read_pending_section(d.path.c_str(), nullptr, buf.data(), 383, &len, &count), -1);
  // The stated capacity of 4096 would be enough, so this refusal comes from the null buffer alone.
  EXPECT_EQ(snapshot_store_read_pending_section(d.path.c_str(), nullptr, nullptr, 4096, &len, &count), -1);
  // It sets the lanes slots as the full read does.
  EXPECT_EQ(snapshot_store_read_history_floor(), s.history_floor);
}

// One table drives both readers over the same file, because the place of a section depends on what
// lies before it: holds may or may not precede FACT, and FACT may end the file. Absence is a
// normal result for both readers, 0 with length 0; -1 is kept for a file or a buffer that fails a
// check.
TEST(SnapshotSections, FeatureAndCoverageReaders) {
  LogScope logs;
  TempDir d;
  SnapState s;
  std::vector<uint8_t> buf(SNAPSHOT_HCOV_MAX);
  uint32_t len = 9;
  struct Case {
    const char* name;
    bool write;
    bool fact;
    bool hcov;
    bool pending;
    int fact_rc;
    uint32_t fact_len;
    int hcov_rc;
    uint32_t hcov_len;
  } cases[] = {
      {"missing file", false, false, false, false, 0, 0, 0, 0},
      {"version 7", true, false, false, true, 0, 0, 0, 0},
      {"FACT ends the file", true, true, false, false, 0, uint32_t(s.fact.size()), 0, 0},
      {"FACT then HCOV", true, true, true, false, 0, uint32_t(s.fact.size()), 0, uint32_t(s.hcov.size())},
      {"holds, FACT, HCOV", true, true, true, true, 0, uint32_t(s.fact.size()), 0, uint32_t(s.hcov.size())},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.write) {
      // The copy keeps the shared state whole for the next row. Empty vectors select the layout:
      // the row named version 7 loses FACT and HCOV but keeps its holds, while the row where FACT
      // ends the file loses HCOV and the holds.
      SnapState v = s;
      if (!c.fact) v.fact.clear();
      if (!c.hcov) v.hcov.clear();
      if (!c.pending) v.pending.clear();
      ASSERT_EQ(v.write(dir.path, nullptr), 0) << c.name;
    }
    // Set again before each reader, so a length left over from an earlier call cannot pass for
    // this one's result.
    len = 9;
    EXPECT_EQ(snapshot_store_read_feature_section(dir.path.c_str(), nullptr, buf.data(), uint32_t(buf.size()), &len),
              c.fact_rc)
        << c.name;
    EXPECT_EQ(len, c.fact_len) << c.name;
    if (c.fact_len) {
      EXPECT_EQ(0, memcmp(buf.data(), s.fact.data(), c.fact_len)) << c.name;
    }
    len = 9;
    EXPECT_EQ(snapshot_store_read_history_coverage(dir.path.c_str(), nullptr, buf.data(), uint32_t(buf.size()), &len),
              c.hcov_rc)
        << c.name;
    EXPECT_EQ(len, c.hcov_len) << c.name;
    if (c.hcov_len) {
      EXPECT_EQ(0, memcmp(buf.data(), s.hcov.data(), c.hcov_len)) << c.name;
    }
  }
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  // A buffer one byte too small, or none.
  EXPECT_EQ(
      snapshot_store_read_history_coverage(d.path.c_str(), nullptr, buf.data(), uint32_t(s.hcov.size() - 1), &len), -1);
  EXPECT_EQ(snapshot_store_read_feature_section(d.path.c_str(), nullptr, nullptr, 4096, &len), -1);
  // An 80-byte HCOV whose leading count is 1 must be version 1; marked version 2 it is refused.
  std::vector<uint8_t> f = read_file(snap_file(d.path));
  // A section header begins with a 4-byte magic, so offset 4 is the low byte of its 16-bit
  // version. Length and body stay as written, which leaves the version as the sole difference.
  f[s.hcov_off() + 4] = 2;
  write_file(snap_file(d.path), f);
  EXPECT_EQ(snapshot_store_read_history_coverage(d.path.c_str(), nullptr, buf.data(), uint32_t(buf.size()), &len), -1);
  // A damaged FACT body fails its CRC.
  f = read_file(snap_file(d.path));
  // The HCOV version goes back to 1 first, so the FACT damage is the one fault left in the file.
  // Offset 33 lies past the 32-byte section header, at the second body byte: the section still
  // looks well formed, and the CRC over the body has to catch the change.
  f[s.hcov_off() + 4] = 1;
  f[s.fact_off() + 33] ^= 1;
  write_file(snap_file(d.path), f);
  EXPECT_EQ(snapshot_store_read_feature_section(d.path.c_str(), nullptr, buf.data(), uint32_t(buf.size()), &len), -1);
  // Header refusals are -1; an unsupported version too.
  f[4] = 9;
  fix_header_crc(&f);
  write_file(snap_file(d.path), f);
  EXPECT_EQ(snapshot_store_read_feature_section(d.path.c_str(), nullptr, buf.data(), uint32_t(buf.size()), &len), -1);
  // Sealed: the whole payload is opened first.
  KeyScope key(true);
  ASSERT_EQ(s.write(d.path, key.get()), 0);
  ASSERT_EQ(snapshot_store_read_history_coverage(d.path.c_str(), key.get(), buf.data(), uint32_t(buf.size()), &len), 0);
  EXPECT_EQ(len, s.hcov.size());
  EXPECT_EQ(0, memcmp(buf.data(), s.hcov.data(), len));
}

// The locator hands out a position instead of bytes, so a caller can read the body itself. It
// returns 1 for a missing file, where the section readers return 0; 0 for an accepted file, even
// one without the section; and -1 for a malformed one. After a 0 the descriptor belongs to the
// caller, who must close it; after 1 or -1 it is -1 and there is nothing to close.
TEST(SnapshotSections, DedupLocatorOverVersions) {
  TempDir d;
  SnapState s;
  int fd = 5;
  uint64_t off = 1, len = 1;
  uint32_t crc = 1;
  uint16_t ver = 1;
  EXPECT_EQ(snapshot_store_locate_dedup_section(d.path.c_str(), nullptr, &fd, &off, &len, &crc, &ver), 1);
  EXPECT_EQ(fd, -1);
  // Version 4: no dedup section; the descriptor is still handed out.
  ASSERT_EQ(snapshot_store_write_full_v4(d.path.c_str(), nullptr, s.accounts.data(), 3, nullptr, 0, nullptr, 0, nullptr,
                                         0, nullptr, 0, nullptr, 0, &s.lanes, 1, 1),
            0);
  ASSERT_EQ(snapshot_store_locate_dedup_section(d.path.c_str(), nullptr, &fd, &off, &len, &crc, &ver), 0);
  EXPECT_GE(fd, 0);
  // The zero length is how a caller learns that the section does not exist, since the result is 0
  // and the descriptor is open in this case too.
  EXPECT_EQ(off + len, 0u);
  close(fd);
  // Versions 5 and 8: the body's absolute offset, length, CRC and section version.
  ASSERT_EQ(snapshot_store_write_full_v5(d.path.c_str(), nullptr, s.accounts.data(), 3, s.ledgers.data(), 2,
                                         s.sources.data(), 3, s.currencies.data(), 1, s.allow.data(), 4,
                                         s.config.data(), 100, &s.lanes, s.dedup.data(), 1000, 1, 1),
            0);
  ASSERT_EQ(snapshot_store_locate_dedup_section(d.path.c_str(), nullptr, nullptr, &off, &len, &crc, &ver), 0);
  // The offset counts from the start of the file and skips the 32-byte section header, so it can
  // go straight to pread, as in the version 8 step below.
  EXPECT_EQ(off, s.dedp_off() + 32);
  EXPECT_EQ(len, 1000u);
  EXPECT_EQ(crc, wal_crc32(s.dedup.data(), 1000));
  EXPECT_EQ(ver, 1);
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  ASSERT_EQ(snapshot_store_locate_dedup_section(d.path.c_str(), nullptr, &fd, &off, &len, &crc, &ver), 0);
  std::vector<uint8_t> body(len);
  ASSERT_EQ(pread(fd, body.data(), len, off_t(off)), ssize_t(len));
  EXPECT_EQ(body, s.dedup);
  close(fd);
  EXPECT_EQ(snapshot_store_read_feature_mask(), s.feature_mask);
  // A damaged lanes magic is malformed.
  std::vector<uint8_t> f = read_file(snap_file(d.path));
  // The dedup section itself is intact, but the lookup has to pass the lanes section to reach it,
  // so damage there fails the call.
  f[s.senl_off()] ^= 1;
  write_file(snap_file(d.path), f);
  EXPECT_EQ(snapshot_store_locate_dedup_section(d.path.c_str(), nullptr, &fd, &off, &len, &crc, &ver), -1);
  EXPECT_EQ(fd, -1);
}

// Four results must be told apart: 0 for no file, 1 for a recorded mode, 2 for a file that records
// none, and -1 for a bad argument or damage. Byte 255 stands for a recorded mode 0, because a
// plain 0 means that nothing was recorded. So 255 gives 1 with mode 0, 0 gives 2 with mode 0, and
// the bytes 1 and 2 stand for themselves.
TEST(SnapshotSections, ChainModePeek) {
  TempDir d;
  SnapState s;
  uint32_t mode = 9;
  EXPECT_EQ(snapshot_store_peek_chain_mode(d.path.c_str(), &mode), 0);
  EXPECT_EQ(snapshot_store_peek_chain_mode(nullptr, &mode), -1);
  struct Case {
    uint32_t mode_byte;
    int rc;
    uint32_t mode;
  } cases[] = {{255, 1, 0}, {0, 2, 0}, {1, 1, 1}, {2, 1, 2}};
  for (const Case& c : cases) {
    SnapState v = s;
    v.chain.mode = c.mode_byte;
    ASSERT_EQ(v.write(d.path, nullptr), 0);
    mode = 9;
    EXPECT_EQ(snapshot_store_peek_chain_mode(d.path.c_str(), &mode), c.rc) << c.mode_byte;
    EXPECT_EQ(mode, c.mode) << c.mode_byte;
  }
  // Changing the mode byte from 0 to non-zero changes the expected CRC.
  SnapState v = s;
  v.chain.mode = 0;
  ASSERT_EQ(v.write(d.path, nullptr), 0);
  std::vector<uint8_t> f = read_file(snap_file(d.path));
  // Byte 16 of the chain section is the mode. No CRC is refreshed after the change, so the altered
  // byte has to be reported as -1 and not as a recorded mode 3.
  f[s.chns_off() + 16] = 3;
  write_file(snap_file(d.path), f);
  EXPECT_EQ(snapshot_store_peek_chain_mode(d.path.c_str(), &mode), -1);
  // Versions before 6 record nothing.
  ASSERT_EQ(snapshot_store_write_full_v4(d.path.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0, &s.lanes, 1, 1),
            0);
  EXPECT_EQ(snapshot_store_peek_chain_mode(d.path.c_str(), &mode), 2);
}

// A missing file is reported in two ways: the meta and stream readers give 1, so a caller can tell
// an absent snapshot from a bad one, while the version, registry and blob calls give -1.
TEST(SnapshotSections, HeaderLevelReadersAndBlob) {
  LogScope logs;
  TempDir d;
  SnapState s;
  uint32_t n = 9, ver = 9;
  uint64_t seq = 9, term = 9, size = 9;
  int fd = 9;
  EXPECT_EQ(snapshot_store_read_meta(d.path.c_str(), &n, &seq, &term, &size), 1);
  EXPECT_EQ(snapshot_store_open_for_stream(d.path.c_str(), &fd, &size, &seq, &term), 1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(snapshot_store_peek_version(d.path.c_str(), &ver, &seq), -1);
  EXPECT_EQ(snapshot_store_read_version(d.path.c_str()), -1);
  EXPECT_EQ(snapshot_store_has_registry_sections(d.path.c_str()), -1);
  uint8_t* blob = nullptr;
  EXPECT_EQ(snapshot_store_load_blob(d.path.c_str(), &blob, &size, &seq, &term), -1);
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  const std::vector<uint8_t> file = read_file(snap_file(d.path));
  ASSERT_EQ(snapshot_store_read_meta(d.path.c_str(), &n, &seq, &term, &size), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(seq, 500u);
  EXPECT_EQ(term, 7u);
  EXPECT_EQ(size, file.size());
  ASSERT_EQ(snapshot_store_open_for_stream(d.path.c_str(), &fd, &size, &seq, &term), 0);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(snapshot_store_peek_version(d.path.c_str(), &ver, &seq), 0);
  EXPECT_EQ(ver, 8u);
  EXPECT_EQ(snapshot_store_peek_version(d.path.c_str(), nullptr, &seq), -1);
  EXPECT_EQ(snapshot_store_has_registry_sections(d.path.c_str()), 1);
  ASSERT_EQ(snapshot_store_load_blob(d.path.c_str(), &blob, &size, &seq, &term), 0);
  ASSERT_EQ(size, file.size());
  EXPECT_EQ(0, memcmp(blob, file.data(), size));
  // The blob is a heap copy of the whole file, header included, which the caller owns and must
  // release with free. With a null blob pointer, as in the next call, nothing is handed over and
  // the call still succeeds.
  free(blob);
  EXPECT_EQ(snapshot_store_load_blob(d.path.c_str(), nullptr, &size, &seq, &term), 0);
  ASSERT_EQ(snapshot_store_write(d.path.c_str(), nullptr, s.accounts.data(), 3, 1, 1), 0);
  EXPECT_EQ(snapshot_store_has_registry_sections(d.path.c_str()), 0);
  // A damaged header fails every one of them.
  std::vector<uint8_t> f = file;
  // The bytes in file were taken before the account-only write, so this starts from the version 8
  // snapshot. Byte 13 lies within the 64-byte header and the header CRC is left as it was, so the
  // two no longer match.
  f[13] ^= 1;
  write_file(snap_file(d.path), f);
  EXPECT_EQ(snapshot_store_read_meta(d.path.c_str(), &n, &seq, &term, &size), -1);
  EXPECT_EQ(snapshot_store_open_for_stream(d.path.c_str(), &fd, &size, &seq, &term), -1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(snapshot_store_load_blob(d.path.c_str(), &blob, &size, &seq, &term), -1);
}

TEST(SnapshotSections, AccountOnlyRead) {
  LogScope logs;
  TempDir d;
  SnapState s;
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  AccountRecord acc[8];
  uint32_t n = 0;
  uint64_t seq = 0, term = 0;
  ASSERT_EQ(snapshot_store_read(d.path.c_str(), nullptr, acc, 8, &n, &seq, &term), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(0, memcmp(acc, s.accounts.data(), 3 * 128));
  EXPECT_EQ(snapshot_store_read(d.path.c_str(), nullptr, acc, 2, &n, &seq, &term), -1);
  EXPECT_TRUE(LogScope::saw("snapshot_store", "too many accounts: 3 > max 2"));
  std::vector<uint8_t> f = read_file(snap_file(d.path));
  // The account array starts right after the 64-byte header, so this flips a bit in the fourth
  // byte of the first record. The header stays intact, which leaves the account CRC to find the
  // damage.
  f[64 + 3] ^= 1;
  write_file(snap_file(d.path), f);
  EXPECT_EQ(snapshot_store_read(d.path.c_str(), nullptr, acc, 8, &n, &seq, &term), -1);
  EXPECT_TRUE(LogScope::saw("integrity_error", "account CRC mismatch stored="));
  // A sealed file of a later version cannot be opened from the account array alone.
  KeyScope key(true);
  ASSERT_EQ(s.write(d.path, key.get()), 0);
  log_lines().clear();
  EXPECT_EQ(snapshot_store_read(d.path.c_str(), key.get(), acc, 8, &n, &seq, &term), -1);
  EXPECT_TRUE(LogScope::saw("crypto_failed", "decrypt/authenticate payload failed"));
}

// The pin ties the calling thread to the file that is current at that moment. A later publish puts
// a new file under the same name, yet reads of this directory keep giving sequence 500 and the
// 1000-byte dedup body until the unpin, so several reads in a row see one generation.
TEST(SnapshotSections, PinnedThreadKeepsReadingItsGeneration) {
  TempDir d;
  SnapState s;
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  // The counter takes no directory, so the checks compare with its value at the start and do not
  // assume zero.
  int64_t pins = ledger_io_newest_reader_pins();
  ASSERT_EQ(snapshot_store_pin(d.path.c_str()), 0);
  EXPECT_EQ(ledger_io_newest_reader_pins(), pins + 1);
  SnapState next = s;
  next.seq = 600;
  // Sequence and dedup length both change, so a read that mixed the header of one generation with
  // the sections of the other would be noticed.
  next.dedup = bytes_of(3000, 1);
  ASSERT_EQ(next.write(d.path, nullptr), 0);
  ReadBack r;
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  EXPECT_EQ(r.seq, 500u);
  EXPECT_EQ(r.dedup_len, 1000u);
  uint32_t n = 0;
  uint64_t seq = 0, term = 0, size = 0;
  ASSERT_EQ(snapshot_store_read_meta(d.path.c_str(), &n, &seq, &term, &size), 0);
  EXPECT_EQ(seq, 500u);
  // Another directory is not served from the pin.
  TempDir other;
  ASSERT_EQ(next.write(other.path, nullptr), 0);
  ASSERT_EQ(snapshot_store_read_meta(other.path.c_str(), &n, &seq, &term, &size), 0);
  EXPECT_EQ(seq, 600u);
  snapshot_store_unpin();
  EXPECT_EQ(ledger_io_newest_reader_pins(), pins);
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  EXPECT_EQ(r.seq, 600u);
  // A failed pin must not be counted: no unpin follows a -1, so the number would never come back
  // to its start value.
  EXPECT_EQ(snapshot_store_pin(nullptr), -1);
  EXPECT_EQ(snapshot_store_pin((d.path + "/missing").c_str()), -1);
  EXPECT_EQ(ledger_io_newest_reader_pins(), pins);
}

// The scan takes the path of a file, not of a directory, and lists sections in file order. It
// gives 0 for a complete walk, 1 for a version too old to list and -1 for a failure. After a
// failure n still tells how far the walk came, which shows where the file goes wrong.
TEST(SnapshotSections, FormatScan) {
  TempDir d;
  SnapState s;
  SnapshotSectionVersion v[8];
  uint32_t n = 9;
  EXPECT_EQ(snapshot_store_section_versions((d.path + "/none").c_str(), v, 8, &n), -1);
  EXPECT_EQ(n, 0u);
  SnapState v7 = s;
  v7.fact.clear();
  ASSERT_EQ(v7.write(d.path, nullptr), 0);
  const std::string path = snap_file(d.path);
  ASSERT_EQ(snapshot_store_section_versions(path.c_str(), v, 8, &n), 0);
  // The six are REGS, GCLC, SENL, DEDP, CHNS and the holds, in that order, which puts the lanes at
  // index 2 and the holds at index 5.
  ASSERT_EQ(n, 6u);
  EXPECT_STREQ(v[0].name, "snapshot_registry");
  EXPECT_STREQ(v[2].name, "snapshot_lanes");
  EXPECT_EQ(v[2].version, 2);
  EXPECT_STREQ(v[5].name, "snapshot_pending");
  // A small array is not an error: the list is cut at two entries and the result stays 0. An n
  // equal to the capacity can therefore mean that the file has more sections.
  ASSERT_EQ(snapshot_store_section_versions(path.c_str(), v, 2, &n), 0);
  EXPECT_EQ(n, 2u);
  // Version 7 without the holds section is a failed walk; versions below 5 are not listed.
  write_file(path, v7_with_fact_after_chain(d.path + "/src"));
  EXPECT_EQ(snapshot_store_section_versions(path.c_str(), v, 8, &n), -1);
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(snapshot_store_write_full_v4(d.path.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0, &s.lanes, 1, 1),
            0);
  EXPECT_EQ(snapshot_store_section_versions(path.c_str(), v, 8, &n), 1);
  EXPECT_EQ(n, 0u);
  // Version 5 stops after the dedup section; a lanes header of a wrong size fails after listing it.
  ASSERT_EQ(snapshot_store_write_full_v5(d.path.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0, &s.lanes, nullptr, 0, 1, 1),
            0);
  ASSERT_EQ(snapshot_store_section_versions(path.c_str(), v, 8, &n), 0);
  EXPECT_EQ(n, 4u);
  std::vector<uint8_t> f = read_file(path);
  // With no accounts and empty registries the lanes header starts at 64 + 32 + 32 = 128. Its
  // 16-bit size is at byte 6, after the 4-byte magic and the 2-byte version.
  put_u16le(f.data() + 64 + 32 + 32 + 6, 64);  // version 2 with a 64-byte size
  write_file(path, f);
  EXPECT_EQ(snapshot_store_section_versions(path.c_str(), v, 8, &n), -1);
  EXPECT_EQ(n, 3u);
  // Short file.
  write_file(path, std::vector<uint8_t>(f.begin(), f.begin() + 63));
  EXPECT_EQ(snapshot_store_section_versions(path.c_str(), v, 8, &n), -1);
}
