// The .obrib archive: what the writer pieces produce (byte for byte, and read back), and what the reader accepts
// and refuses. Archives for the reader's cases are encoded here by hand, big-endian, so a writer fault cannot
// hide a reader fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "programs/obridb_backup/backup_archive.h"
#include "programs/programs_test_support.h"

namespace {

using namespace obridb_backup;

// Writes the lowest bytes of v, highest first. be(258, 4) shifts by 24, 16, 8 and 0 and yields 00
// 00 01 02. The bytes may be zero, so the result must be used by its length, not as a C string.
std::string be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; i--)
    out.push_back(char(uint8_t(v >> (8 * i))));
  return out;
}

// Returns the raw digest, not hex. The length is passed explicitly because a digest may contain
// zero bytes.
std::string digest_of(const std::string& data) {
  uint8_t d[LEDGER_SHA3_256_BYTES];
  ledger_sha3_256(data.data(), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

constexpr const char* GOOD_MANIFEST = "{\n  \"format\": \"obridb-single-file-backup-v1\"\n}\n";

// Serves as input for the encoder and as the record of what the callback received, so the two can
// be compared field by field. path is a std::string so that it can carry an embedded zero byte.
struct TestEntry {
  std::string path;
  std::string data;
  uint32_t mode = 0644;
};

// The fixed part is 56 bytes: 8 of magic, 4 of path length, 4 of mode, 8 of data size and 32 of
// digest. Path and data follow without terminator or padding, so the two lengths alone mark where
// the next entry begins.
std::string entry_bytes(const TestEntry& e) {
  return std::string("OBRIBE1\n") + be(e.path.size(), 4) + be(e.mode, 4) + be(e.data.size(), 8) + digest_of(e.data) +
         e.path + e.data;
}

// An archive whose header claims total (by default the real sum).
std::string archive_bytes(const std::vector<TestEntry>& entries, const std::string& manifest = GOOD_MANIFEST,
                          int64_t total = -1) {
  // A negative total selects this sum. Zero is therefore a claim of its own, which the wrong-total
  // test uses.
  uint64_t sum = 0;
  for (const TestEntry& e : entries)
    sum += e.data.size();
  // The archive header is 32 bytes: the magic, then manifest length, entry count and total data
  // size in 8 bytes each. The manifest comes directly after it.
  std::string out = std::string("OBRIBK1\n") + be(manifest.size(), 8) + be(entries.size(), 8) +
                    be(total < 0 ? sum : uint64_t(total), 8) + manifest;
  for (const TestEntry& e : entries)
    out += entry_bytes(e);
  return out;
}

// Passed through read_archive as the context pointer, so the callback can record entries without
// global state.
struct Seen {
  std::vector<TestEntry> entries;
  int fail_at = -1;  // the callback refuses this entry (index)
};

// Reads exactly size bytes from fd, the data of this entry, because anything further belongs to
// what follows. A nonzero return stops the read.
int collect_cb(const char* path, uint32_t mode, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES], int fd,
               void* ctx) {
  Seen* seen = static_cast<Seen*>(ctx);
  // The check comes before anything is read or recorded, so entries holds just the ones before the
  // refused index. The default of -1 never equals a size.
  if (int(seen->entries.size()) == seen->fail_at) return 1;
  std::string data(size, '\0');
  if (size > 0 && read_all_fd(fd, data.data(), size) != 0) return 1;
  // The digest sits ahead of the data in the entry, so the callback receives it before the data
  // has been read and does the comparison itself.
  EXPECT_EQ(digest_of(data), std::string(reinterpret_cast<const char*>(digest), LEDGER_SHA3_256_BYTES)) << path;
  seen->entries.push_back(TestEntry{path, data, mode});
  return 0;
}

struct ReadResult {
  int rc;
  std::string err;
  Seen seen;
  std::string manifest;
  ArchiveCounts counts{};
};

class ArchiveTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"backup-archive"};

  // Writes the bytes to a file and runs read_archive over it. Each call replaces the same file and
  // starts with a fresh result, so a test can call it repeatedly.
  ReadResult read_bytes(const std::string& bytes, int fail_at = -1) {
    std::string path = dir.file("a.obrib");
    programtest::write_file(path, bytes);
    ReadResult r;
    r.seen.fail_at = fail_at;
    char* manifest = nullptr;
    // The capture starts after the file is written, so err holds what was printed during the read.
    programtest::StderrCapture capture;
    r.rc = read_archive(path.c_str(), &manifest, nullptr, &r.counts, collect_cb, &r.seen);
    r.err = capture.text();
    if (r.rc != 0) {
      EXPECT_EQ(manifest, nullptr);  // a failed read hands no manifest over
    }
    if (manifest != nullptr) r.manifest = manifest;
    // The manifest is handed over as allocated memory that the caller frees. After a failed read
    // the pointer is null, which free accepts.
    free(manifest);
    return r;
  }
};

TEST_F(ArchiveTest, ReadsEntriesInOrderWithTheirBytesAndIgnoresTrailingGarbage) {
  // The three entries cover a larger file, an empty one and data that starts with a zero byte,
  // which string handling would cut off. Their sizes add up to the 3003 bytes expected below.
  std::vector<TestEntry> entries = {{"state_snapshot.dat", std::string(3000, 'x'), 0600},
                                    {"wal/lane0/seg.0001", "", 0644},
                                    {"__obridb_ext__/meta/m.dat", std::string("\0\1\2", 3), 0400}};
  // The entry count, not the end of the file, tells the reader where to stop, so the same result
  // is expected with and without a tail.
  for (const std::string& tail : {std::string(), std::string("garbage after the last entry")}) {
    ReadResult r = read_bytes(archive_bytes(entries) + tail);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.seen.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
      EXPECT_EQ(r.seen.entries[i].path, entries[i].path);
      EXPECT_EQ(r.seen.entries[i].data, entries[i].data);
      EXPECT_EQ(r.seen.entries[i].mode, entries[i].mode);
    }
    EXPECT_EQ(r.manifest, GOOD_MANIFEST);
    EXPECT_EQ(r.counts.file_count, 3u);
    EXPECT_EQ(r.counts.total_bytes, 3003u);
  }
}

TEST_F(ArchiveTest, AnArchiveWithNoFilesReadsOnlyWhenItsTotalIsZero) {
  ReadResult ok = read_bytes(archive_bytes({}));
  EXPECT_EQ(ok.rc, 0) << ok.err;
  EXPECT_EQ(ok.counts.file_count, 0u);
  // With no entries the real sum is 0, so a claimed total of 1 must fail even though no data was
  // read. This failure prints no message.
  ReadResult bad = read_bytes(archive_bytes({}, GOOD_MANIFEST, 1));
  EXPECT_EQ(bad.rc, -1);
  EXPECT_EQ(bad.err, "");
}

TEST_F(ArchiveTest, AWrongTotalFailsAfterEveryEntryWasHandedOver) {
  std::vector<TestEntry> entries = {{"a", "1234"}, {"b", "56"}};
  // The real sum is 4 + 2 = 6, so the values miss it from both sides, and 0 is not taken as
  // "unknown". Since the mismatch shows up after the last entry, a callback that writes files has
  // already done its work by then, and the return value alone tells the caller to discard it.
  for (int64_t total : {5, 7, 0}) {
    ReadResult r = read_bytes(archive_bytes(entries, GOOD_MANIFEST, total));
    EXPECT_EQ(r.rc, -1) << total;
    EXPECT_EQ(r.seen.entries.size(), 2u) << total;
    EXPECT_EQ(r.err, "") << total;
  }
}

TEST_F(ArchiveTest, TheManifestLimitIsSixtyFourMebibytes) {
  std::string format = "\"obridb-single-file-backup-v1\"";
  // Spaces pad the manifest to exactly the limit. The text is not valid JSON, but it holds the
  // format string, which is enough for the reader.
  std::string at_limit = format + std::string(ARCHIVE_MANIFEST_MAX_BYTES - format.size(), ' ');
  ReadResult ok = read_bytes(archive_bytes({{"f", "data"}}, at_limit));
  EXPECT_EQ(ok.rc, 0) << ok.err;
  EXPECT_EQ(ok.manifest.size(), ARCHIVE_MANIFEST_MAX_BYTES);
  // One byte more is refused from the header alone: the file stops right after it.
  std::string header_only = std::string("OBRIBK1\n") + be(ARCHIVE_MANIFEST_MAX_BYTES + 1, 8) + be(0, 8) + be(0, 8);
  ReadResult over = read_bytes(header_only);
  EXPECT_EQ(over.rc, -1);
  EXPECT_EQ(over.err, "");
  // Here all 67108865 manifest bytes are present, so a short read cannot be the cause of the
  // refusal.
  ReadResult over_full = read_bytes(archive_bytes({}, at_limit + " "));
  EXPECT_EQ(over_full.rc, -1);
}

TEST_F(ArchiveTest, UnsafePathsAreRefusedBeforeTheCallbackAndHarmlessDotsPass) {
  struct Case {
    std::string path;
    bool safe;
  };
  // A path is split at the slashes, and a component that is exactly ".." is refused, while "a..b"
  // and "..a" are ordinary names. Bytes below 0x20 are refused, but 0x7f and UTF-8 bytes pass.
  // Strings with a zero byte are built with an explicit length, since the literal alone would end
  // there.
  const Case cases[] = {
      {"/etc/passwd", false},
      {std::string("\0x", 2), false},
      {"..", false},
      {"../up", false},
      {"a/../b", false},
      {"a/..", false},
      {"a\tb", false},
      {"x\x1f", false},
      {"a\nb", false},
      {std::string("ok\0/../x", 8), false},
      {"a..b", true},
      {"./x", true},
      {"a/./b", true},
      {"..a/b..", true},
      {"del\x7f", true},
      {"caf\xc3\xa9", true},
      {"__obridb_ext__/wal/l0/s", true},
  };
  for (const Case& c : cases) {
    // The sound first entry shows that paths are checked one by one as the archive is read, not
    // all before the first callback.
    ReadResult r = read_bytes(archive_bytes({{"first", "1"}, {c.path, "2"}}));
    if (c.safe) {
      EXPECT_EQ(r.rc, 0) << c.path << r.err;
      ASSERT_EQ(r.seen.entries.size(), 2u) << c.path;
      EXPECT_EQ(r.seen.entries[1].path, c.path);
    } else {
      EXPECT_EQ(r.rc, -1) << c.path;
      EXPECT_EQ(r.seen.entries.size(), 1u) << c.path;  // the earlier entry was handed over, this one never
      // The message prints the path as a C string, so it ends at the first zero byte: the
      // eight-byte case appears as "ok" and the one that starts with a zero byte as nothing.
      EXPECT_EQ(r.err, "unsafe path in archive: " + std::string(c.path.c_str()) + "\n") << c.path;
    }
    // archive_path_is_safe takes a C string and would see just "ok" of the eight-byte case. The
    // reader knows the stored length and can refuse such a path, so these rows are checked through
    // it alone.
    if (c.path.find('\0') == std::string::npos) {
      EXPECT_EQ(archive_path_is_safe(c.path.c_str()), c.safe) << c.path;
    }
  }
}

TEST_F(ArchiveTest, TheManifestIsTestedForTheFormatStringOnly) {
  // Not JSON, but holding the format string: accepted.
  ReadResult loose = read_bytes(archive_bytes({{"f", "x"}}, "not json at all obridb-single-file-backup-v1 {"));
  EXPECT_EQ(loose.rc, 0) << loose.err;
  // Valid JSON with another format: refused with its message, before any entry.
  ReadResult other = read_bytes(archive_bytes({{"f", "x"}}, "{\"format\": \"obridb-single-file-backup-v2\"}"));
  EXPECT_EQ(other.rc, -1);
  EXPECT_EQ(other.err, "manifest format missing or unsupported\n");
  EXPECT_TRUE(other.seen.entries.empty());
}

TEST_F(ArchiveTest, MalformedHeadersAndEntriesFail) {
  std::string good = archive_bytes({{"a", "12345"}, {"b", "6789"}});
  // One byte over the limit makes 4096, the shortest length that is too long.
  std::string long_path(ARCHIVE_PATH_MAX_BYTES + 1, 'p');
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
    size_t handed_over;
  };
  // A valid header and manifest that promise one entry with one data byte. Rows append a single
  // faulty entry to it, so the fault lies in that entry and not in the header.
  std::string manifest_end =
      std::string("OBRIBK1\n") + be(strlen(GOOD_MANIFEST), 8) + be(1, 8) + be(1, 8) + GOOD_MANIFEST;
  // Just the two magic failures at the start print a message; the others are reported by the
  // return value alone. The cuts follow the layout: 20 bytes end inside the 32-byte header, 40
  // leave 8 bytes of manifest, and taking 4 + 1 + 30 off the end leaves 26 of the second entry's
  // 56 header bytes.
  const Case cases[] = {
      {"empty file", "", "unsupported backup archive\n", 0},
      {"wrong magic", "OBRIBK2\n" + good.substr(8), "unsupported backup archive\n", 0},
      {"short header", good.substr(0, 20), "", 0},
      {"manifest cut", good.substr(0, 40), "", 0},
      {"second entry cut in its data", good.substr(0, good.size() - 2), "", 1},
      {"second entry cut in its header", good.substr(0, good.size() - 4 - 1 - 30), "", 1},
      {"fewer entries than counted", manifest_end, "", 0},
      {"wrong entry magic", manifest_end + "OBRIBX1\n" + entry_bytes({"a", "1"}).substr(8), "", 0},
      {"path length 0", manifest_end + entry_bytes({"", "1"}), "", 0},
      {"path length 4096", manifest_end + entry_bytes({long_path, "1"}), "", 0},
  };
  for (const Case& c : cases) {
    ReadResult r = read_bytes(c.bytes);
    EXPECT_EQ(r.rc, -1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.seen.entries.size(), c.handed_over) << c.name;
  }
  // The archive itself is sound here, so the -1 comes from the callback's refusal of the second
  // entry.
  ReadResult stopped = read_bytes(good, /*fail_at=*/1);
  EXPECT_EQ(stopped.rc, -1);
  EXPECT_EQ(stopped.seen.entries.size(), 1u);

  programtest::StderrCapture capture;
  // The output pointers may be null. The null context is never used, because the open fails before
  // any entry could reach the callback.
  EXPECT_EQ(read_archive(dir.file("absent.obrib").c_str(), nullptr, nullptr, nullptr, collect_cb, nullptr), -1);
  // The system's error text after the prefix varies, so the test asks just whether the message
  // starts with it.
  EXPECT_EQ(capture.text().rfind("open archive: ", 0), 0u) << capture.text();
}

TEST_F(ArchiveTest, StandardInputIsReadWhenThePathIsADash) {
  std::string path = dir.file("stdin.obrib");
  programtest::write_file(path, archive_bytes({{"x/y", "hello"}}) + "tail");
  // Keeps the process's real standard input, which is put back before the assertions so that a
  // failing one cannot leave it replaced.
  int saved = dup(STDIN_FILENO);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dup2(fd, STDIN_FILENO);
  // Descriptor 0 keeps the file open after dup2, so this copy is no longer needed.
  close(fd);
  Seen seen;
  ArchiveCounts counts{};
  int rc = read_archive("-", nullptr, nullptr, &counts, collect_cb, &seen);
  // Standard input stays open for the caller, positioned right after the last entry.
  char rest[8] = {};
  // read works on the descriptor directly, so finding "tail" shows that the reader took no bytes
  // beyond the last entry. A reader that buffered ahead would have swallowed it.
  ssize_t got = read(STDIN_FILENO, rest, sizeof rest);
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(seen.entries.size(), 1u);
  EXPECT_EQ(seen.entries[0].data, "hello");
  // got is -1 on a failed read, and converting that to size_t would give a huge length.
  EXPECT_EQ(std::string(rest, got > 0 ? size_t(got) : 0), "tail");
}

// Builds one list node as the manifest builder expects it. calloc leaves next null, so a single
// node is already a complete list. size is taken as given and not derived from data. The node is
// released through backup_file_list_free.
BackupFileEntry* file_entry(const char* path, uint64_t size, uint32_t mode, const std::string& data) {
  BackupFileEntry* e = static_cast<BackupFileEntry*>(calloc(1, sizeof(BackupFileEntry)));
  snprintf(e->archive_path, sizeof e->archive_path, "%s", path);
  e->size = size;
  e->mode = mode;
  uint8_t d[LEDGER_SHA3_256_BYTES];
  ledger_sha3_256(data.data(), data.size(), d);
  sha3_hex(d, e->sha3_hex);
  return e;
}

TEST_F(ArchiveTest, TheManifestIsWrittenByteForByte) {
  BackupFileEntry* a = file_entry("state_snapshot.dat", 3, 0644, "abc");
  BackupFileEntry* b = file_entry("dir/q\"uote", 0, 0600, "");
  a->next = b;
  BackupManifestInfo info{"online_full_strict",
                          1767139200,
                          "/var/lib/obri\\db",
                          true,
                          true,
                          true,
                          "{\"snapshot_seq\": 5,\n\t\"x\": \"\x01\"}",
                          25,
                          2,
                          3};
  StrBuilder sb;
  ASSERT_EQ(archive_manifest_build(&sb, &info, a), 0);
  const std::string expected =
      std::string("{\n") +
      "  \"format\": \"obridb-single-file-backup-v1\",\n"
      "  \"tool\": \"obridb_backup\",\n"
      "  \"backup_type\": \"online_full_strict\",\n"
      "  \"created_unix\": 1767139200,\n"
      "  \"source_data_dir\": \"/var/lib/obri\\\\db\",\n"
      "  \"snapshot_present\": true,\n"
      "  \"strict\": true,\n"
      "  \"checkpoint_present\": true,\n"
      "  \"io_limit_mbps\": 25,\n"
      "  \"restore_model\": \"physical_full_restore_then_engine_recovery\",\n"
      "  \"file_count\": 2,\n"
      "  \"total_bytes\": 3,\n"
      "  \"checkpoint_json\": \"{\\\"snapshot_seq\\\": 5,\\n\\t\\\"x\\\": \\\"\\u0001\\\"}\",\n"
      "  \"files\": [\n"
      "    {\"path\":\"state_snapshot.dat\",\"size\":3,\"mode\":420,\"sha3_256\":\"" +
      std::string(a->sha3_hex) +
      "\"},\n"
      "    {\"path\":\"dir/q\\\"uote\",\"size\":0,\"mode\":384,\"sha3_256\":\"" +
      std::string(b->sha3_hex) +
      "\"}\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(std::string(sb.data, sb.len), expected);
  // It is JSON, and a parser reads back what was escaped.
  nlohmann::json doc = nlohmann::json::parse(std::string(sb.data, sb.len));
  EXPECT_EQ(doc["checkpoint_json"], "{\"snapshot_seq\": 5,\n\t\"x\": \"\x01\"}");
  EXPECT_EQ(doc["files"][1]["path"], "dir/q\"uote");
  // The builder is freed before it is used again for the second manifest.
  sb_free(&sb);

  // No files and no checkpoint: no checkpoint_json member, and the array closes at once.
  BackupManifestInfo bare{"cold_full", 1, "d", false, false, false, nullptr, 0, 0, 0};
  ASSERT_EQ(archive_manifest_build(&sb, &bare, nullptr), 0);
  std::string text(sb.data, sb.len);
  EXPECT_EQ(text.find("checkpoint_json"), std::string::npos);
  EXPECT_NE(text.find("  \"total_bytes\": 0,\n  \"files\": [\n  ]\n}\n"), std::string::npos) << text;
  EXPECT_TRUE(nlohmann::json::accept(text));
  sb_free(&sb);
  // Freeing the head also releases b, which was linked behind it.
  backup_file_list_free(a);
}

TEST_F(ArchiveTest, WhatTheWriterPiecesWriteIsWhatTheReaderReads) {
  std::string path = dir.file("w.obrib");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<TestEntry> entries = {{"one", std::string(70000, 'q'), 0640}, {"__obridb_ext__/wal/two", "2", 0600}};
  StrBuilder sb;
  // The info counts two files while the list passed to the builder is null. The build still
  // succeeds, so keeping the two in step is up to the caller.
  BackupManifestInfo info{"cold_full", 7, "/d", false, false, false, nullptr, 0, 2, 70001};
  ASSERT_EQ(archive_manifest_build(&sb, &info, nullptr), 0);
  // The pieces must be written in archive order: the header with the manifest, then for each entry
  // its header followed at once by its data. The count and the total are needed up front, 70000 +
  // 1 = 70001 here.
  ASSERT_EQ(archive_write_header(fd, sb.data, sb.len, 2, 70001), 0);
  for (const TestEntry& e : entries) {
    std::string d = digest_of(e.data);
    ASSERT_EQ(archive_write_entry_header(fd, e.path.c_str(), e.mode, e.data.size(),
                                         reinterpret_cast<const uint8_t*>(d.data())),
              0);
    ASSERT_EQ(write_all_fd(fd, e.data.data(), e.data.size()), 0);
  }
  close(fd);
  std::string written = programtest::slurp(path);
  // Comparing with the hand-made encoding comes before reading back, so a mistake shared by writer
  // and reader would still be noticed.
  EXPECT_EQ(written, archive_bytes(entries, std::string(sb.data, sb.len)));
  ReadResult r = read_bytes(written);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.seen.entries.size(), 2u);
  EXPECT_EQ(r.seen.entries[0].mode, 0640u);
  EXPECT_EQ(r.manifest, std::string(sb.data, sb.len));
  sb_free(&sb);

  // The entry writer refuses what no reader would take.
  uint8_t zero[LEDGER_SHA3_256_BYTES] = {};
  // Truncating first makes the final check meaningful: an empty file shows that a refused entry
  // wrote nothing, not even its magic.
  fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  EXPECT_EQ(archive_write_entry_header(fd, "", 0644, 0, zero), -1);
  EXPECT_EQ(archive_write_entry_header(fd, std::string(ARCHIVE_PATH_MAX_BYTES + 1, 'p').c_str(), 0644, 0, zero), -1);
  close(fd);
  EXPECT_EQ(programtest::slurp(path), "");
}

}  // namespace
