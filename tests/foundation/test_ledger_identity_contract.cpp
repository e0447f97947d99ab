// Identity contract: creation (bytes, mode, CRC, log line), the read-only second open, a changed bucket
// count, damaged and foreign-version files, and creations failed by the sync observer or a missing directory,
// which must leave no contract behind. Each case runs in its own temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_identity_contract.h"
#include "foundation/ledger_log.h"
#include "log_test_support.h"
#include "support/test_temp_dir.h"

namespace {

// Runs identity_contract_establish and identity_contract_read on real files and checks the return
// code, the error text, the bytes on disk, the syncs made and the lines logged. Two process-wide
// hooks feed the checks: the log capture fills g_lines, and observe_sync, where a test installs
// it, records syncs and can veto one. contract_bytes builds a file image apart from the code under
// test, so it serves both as the expected content and as raw material for damaged files. The
// fixture clears this shared state before each test and takes the hooks out afterwards.
struct Line {
  int level;
  std::string component;
  std::string event;
  std::string message;
};
std::vector<Line> g_lines;
void capture_line(int level, const char* component, const char* event, const char* message) {
  g_lines.push_back({level, component, event, message});
}

struct SyncCall {
  int kind;
  int phase;
};
std::vector<SyncCall> g_sync_calls;
int g_veto_kind = -1;  // the kind whose before-call is vetoed; -1 none
// The call is recorded before the verdict, so a vetoed sync still leaves its before entry. A
// non-zero return in the before phase is the veto; the after phase returns 0.
int observe_sync(int fd, int kind, int phase) {
  g_sync_calls.push_back({kind, phase});
  return (phase == LEDGER_SYNC_PHASE_BEFORE && kind == g_veto_kind) ? 1 : 0;
}

// Lays out 64 bytes with the numbers stored low byte first: magic at 0, version at 4, bucket count
// at 8, zeros from 12 to 59 and the CRC at 60. A count of 4096 becomes 00 10 00 00.
std::vector<uint8_t> contract_bytes(uint32_t magic, uint32_t version, uint32_t buckets) {
  std::vector<uint8_t> bytes(64, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[at + i] = uint8_t(v >> (8 * i));
  };
  put(0, magic);
  put(4, version);
  put(8, buckets);
  // Must come last, because the CRC covers the 60 bytes before it, zeros included.
  put(60, wal_crc32(bytes.data(), 60));
  return bytes;
}

class IdentityContract : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_log_defaults();
    ledger_log_throttle_set_window_ns(0);
    g_lines.clear();
    g_sync_calls.clear();
    g_veto_kind = -1;
    ledger_log_set_capture(capture_line);
    // The capture sees warnings and above only, so the INFO line written on creation has to be
    // read back from this stream through logged().
    log_stream_ = tmpfile();
    ASSERT_NE(log_stream_, nullptr);
    ledger_log_set_output(log_stream_);
    scratch_ = std::make_unique<test_support::TempDir>("odb-idct");
    dir_ = scratch_->path;
    path_ = dir_ + "/identity_contract";
    // The array has no initial value, and several assertions print it on failure.
    err_[0] = '\0';
  }
  void TearDown() override {
    g_ledger_sync_observer = nullptr;
    // The log defaults come back while the stream is still open; closing it first could leave the
    // logger with a dead FILE.
    restore_log_defaults();
    fclose(log_stream_);
    scratch_.reset();
  }

  // Reads from the start to the end of the file, so the position is back at the end and later log
  // lines are appended after the text already seen.
  std::string logged() {
    fflush(log_stream_);
    std::string text;
    rewind(log_stream_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, log_stream_)) > 0) text.append(buf, n);
    return text;
  }
  // A missing file and an empty one both give an empty vector; tests that need to tell them apart
  // use exists().
  std::vector<uint8_t> file_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
    fclose(f);
    return bytes;
  }
  void write_file(const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty vector may have a null data pointer, so the write is skipped and the open alone
    // leaves a file of length 0.
    if (!bytes.empty()) {
      ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
  }
  bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  int establish(uint32_t buckets) { return identity_contract_establish(dir_.c_str(), buckets, err_, sizeof err_); }

  FILE* log_stream_ = nullptr;
  std::unique_ptr<test_support::TempDir> scratch_;
  std::string dir_;
  std::string path_;
  char err_[1024];
};

TEST_F(IdentityContract, FirstOpenWritesA64ByteOwnerOnlyFileWhoseCrcVerifies) {
  g_ledger_sync_observer = observe_sync;
  ASSERT_EQ(establish(4096), 0) << err_;

  std::vector<uint8_t> bytes = file_bytes(path_);
  ASSERT_EQ(bytes.size(), 64u);
  // Stored low byte first, the magic 0x54434449 is the bytes 49 44 43 54, which the next check
  // reads as text.
  EXPECT_EQ(bytes, contract_bytes(0x54434449, 1, 4096));
  EXPECT_EQ(memcmp(bytes.data(), "IDCT", 4), 0);
  // The top byte is widened to unsigned before the shift by 24; as a plain int it could run into
  // the sign bit.
  uint32_t stored_crc = bytes[60] | (bytes[61] << 8) | (bytes[62] << 16) | (uint32_t(bytes[63]) << 24);
  EXPECT_EQ(stored_crc, wal_crc32(bytes.data(), 60));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The contract is written under a temporary name first, and that name must be gone once it is in
  // place.
  EXPECT_FALSE(exists(path_ + ".tmp"));

  uint32_t buckets = 0;
  ASSERT_EQ(identity_contract_read(dir_.c_str(), &buckets), 0);
  EXPECT_EQ(buckets, 4096u);

  // The file's data sync, then the directory sync, each observed before and after.
  ASSERT_EQ(g_sync_calls.size(), 4u);
  const int expected[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(g_sync_calls[i].kind, expected[i][0]) << i;
    EXPECT_EQ(g_sync_calls[i].phase, expected[i][1]) << i;
  }
  EXPECT_NE(logged().find("INFO [config] identity_contract_created: [identity] contract established: "
                          "dedup_bucket_count=4096 (fixed for the life of this data directory)"),
            std::string::npos)
      << logged();
}

TEST_F(IdentityContract, SecondOpenWithTheSameCountOnlyReads) {
  ASSERT_EQ(establish(512), 0) << err_;
  // Pin the modification time in the past, so any rewrite would show however coarse the clock.
  struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), past, 0), 0);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  // Installed after the creation, so any entry in g_sync_calls would come from the second open.
  g_ledger_sync_observer = observe_sync;
  ASSERT_EQ(establish(512), 0) << err_;
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  // A replacement by rename could carry the same bytes but would bring a new inode; the time
  // checks cover a rewrite in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(g_sync_calls.empty());
  EXPECT_FALSE(exists(path_ + ".tmp"));
}

// The count on disk decides. With 4096 stored, a request for 8192 fails with both numbers in the
// message, and the stored bytes stay as they were.
TEST_F(IdentityContract, AChangedBucketCountIsRefusedAndTheFileKept) {
  ASSERT_EQ(establish(4096), 0);
  std::vector<uint8_t> before = file_bytes(path_);
  EXPECT_EQ(establish(8192), -1);
  EXPECT_EQ(std::string(err_),
            "dedup_bucket_count=8192 but this data directory was initialised with 4096. This value is the identity "
            "ownership unit and is fixed for the life of the cluster — changing it re-homes every identity, so "
            "retries would be admitted as new transfers. Restore dedup_bucket_count=4096, or initialise a fresh "
            "data_dir.");
  EXPECT_EQ(file_bytes(path_), before);
}

TEST_F(IdentityContract, ShortForeignOrDamagedFilesAreUnreadable) {
  std::vector<uint8_t> good = contract_bytes(0x54434449, 1, 64);
  std::vector<uint8_t> short_file(good.begin(), good.end() - 1);
  // Its CRC is computed over the wrong magic and so is correct, which leaves the magic check as
  // the one that has to refuse it.
  std::vector<uint8_t> wrong_magic = contract_bytes(0x54434448, 1, 64);
  std::vector<uint8_t> flipped_count = good;
  flipped_count[8] ^= 0x01;
  // Byte 30 lies in the zero area between the count and the CRC. No field uses it, yet a change
  // there must be caught because the CRC covers it.
  std::vector<uint8_t> flipped_padding = good;
  flipped_padding[30] ^= 0x80;
  std::vector<uint8_t> flipped_crc = good;
  flipped_crc[63] ^= 0x10;
  const std::vector<uint8_t> cases[] = {short_file, wrong_magic, flipped_count, flipped_padding, flipped_crc, {}};
  const std::string expected = "identity contract at " + path_ +
                               " is unreadable, empty or corrupt — refusing to start rather than assume a bucket "
                               "count. Restore it from a backup, or recreate the store / re-seed the node from a "
                               "peer";
  for (size_t i = 0; i < std::size(cases); i++) {
    write_file(cases[i]);
    // A failed read must leave the caller's output alone, so the 7 has to survive.
    uint32_t buckets = 7;
    EXPECT_EQ(identity_contract_read(dir_.c_str(), &buckets), -1) << i;
    EXPECT_EQ(buckets, 7u) << i;
    EXPECT_EQ(establish(64), -1) << i;
    EXPECT_EQ(std::string(err_), expected) << i;
    EXPECT_EQ(file_bytes(path_), cases[i]) << "an existing contract is never rewritten, case " << i;
  }
  EXPECT_TRUE(g_lines.empty()) << "damage is reported to the caller, not logged as a version refusal";

  // The reference file itself reads, and a missing one does not.
  write_file(good);
  uint32_t buckets = 0;
  EXPECT_EQ(identity_contract_read(dir_.c_str(), &buckets), 0);
  EXPECT_EQ(buckets, 64u);
  // A missing contract is a failure for the read call, whereas establish takes it as a first open
  // and creates the file.
  unlink(path_.c_str());
  EXPECT_EQ(identity_contract_read(dir_.c_str(), &buckets), -1);
  EXPECT_EQ(identity_contract_read(nullptr, &buckets), -1);
}

// The file is intact, with a correct CRC, and the requested count matches the stored one, so the
// version alone can cause the refusal. Unlike damage, it also writes one FATAL line, and its text
// differs from the caller's error.
TEST_F(IdentityContract, AnotherVersionIsRefusedWithAFatalLine) {
  write_file(contract_bytes(0x54434449, 2, 4096));
  EXPECT_EQ(establish(4096), -1);
  EXPECT_EQ(std::string(err_), "identity contract " + path_ +
                                   " is version 2 (this build reads 1); refusing to start -- recreate the store or "
                                   "re-seed the node from a peer");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, LOG_LEVEL_FATAL);
  EXPECT_EQ(g_lines[0].component, "config");
  EXPECT_EQ(g_lines[0].event, "identity_contract_version_refused");
  EXPECT_EQ(g_lines[0].message, "[identity] FATAL: " + path_ +
                                    " is version 2; this build reads version 1 only. Nothing was modified. Recreate "
                                    "the store, or wipe this node and re-seed it from a peer");
  EXPECT_EQ(file_bytes(path_), contract_bytes(0x54434449, 2, 4096));
}

// The first case stops the sync of the file's data, the second the sync of the directory after the
// data went through. In both, the contract name must be absent afterwards, or the next open would
// accept a contract whose creation was reported as failed.
TEST_F(IdentityContract, AVetoedSyncLeavesNoContractAndTheNextOpenCreatesIt) {
  struct Case {
    int veto_kind;
    std::string message;
  } cases[] = {
      {LEDGER_SYNC_FDATASYNC, "identity contract: cannot durably write " + path_},
      {LEDGER_SYNC_FSYNC, "identity contract: cannot make the name of " + path_ + " durable"},
  };
  for (const Case& c : cases) {
    // The second round's stream already holds the creation line from the first round's retry, so
    // the search starts at the old end of the text.
    size_t log_before = logged().size();
    g_veto_kind = c.veto_kind;
    g_sync_calls.clear();
    g_ledger_sync_observer = observe_sync;
    EXPECT_EQ(establish(4096), -1);
    EXPECT_EQ(std::string(err_), c.message);
    EXPECT_FALSE(exists(path_)) << c.veto_kind;
    EXPECT_FALSE(exists(path_ + ".tmp")) << c.veto_kind;
    for (const SyncCall& call : g_sync_calls)
      EXPECT_FALSE(call.kind == c.veto_kind && call.phase == LEDGER_SYNC_PHASE_AFTER) << "a vetoed sync never ran";
    EXPECT_EQ(logged().find("identity_contract_created", log_before), std::string::npos);

    // With the observer removed the same call succeeds, which shows that the failed attempt left
    // nothing in its way.
    g_ledger_sync_observer = nullptr;
    ASSERT_EQ(establish(4096), 0) << err_;
    // Removed so that the next case is a first open again.
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// The leftover is longer than 64 bytes and has mode 0644, so reusing it without truncation, or
// keeping its mode, would show in the final file.
TEST_F(IdentityContract, ALeftoverTemporaryFileIsReplaced) {
  std::string tmp = path_ + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("half-written garbage from an earlier crash, longer than the contract itself............", f);
  fclose(f);
  ASSERT_EQ(chmod(tmp.c_str(), 0644), 0);
  ASSERT_EQ(establish(300), 0) << err_;
  EXPECT_EQ(file_bytes(path_), contract_bytes(0x54434449, 1, 300));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(tmp));
}

TEST_F(IdentityContract, BadArgumentsAndAMissingDirectoryAreRefused) {
  EXPECT_EQ(identity_contract_establish(nullptr, 4096, err_, sizeof err_), -1);
  EXPECT_STREQ(err_, "identity contract: invalid arguments");
  // Emptied between calls, so a message left over from the previous refusal cannot satisfy the
  // next check.
  err_[0] = '\0';
  EXPECT_EQ(establish(0), -1);
  EXPECT_STREQ(err_, "identity contract: invalid arguments");
  EXPECT_FALSE(exists(path_));
  err_[0] = '\0';
  EXPECT_EQ(identity_contract_establish("", 4096, err_, sizeof err_), -1);
  EXPECT_STREQ(err_, "identity contract: invalid arguments");
  // An overlong directory is refused as an argument; cut to fit, it could name some other place.
  std::string too_long(700, 'd');
  EXPECT_EQ(identity_contract_establish(too_long.c_str(), 4096, err_, sizeof err_), -1);
  EXPECT_STREQ(err_, "identity contract: invalid arguments");

  // The directory is not created on demand. The first step to fail is opening the temporary file,
  // so the error names that path and not the contract's.
  std::string missing = dir_ + "/absent";
  EXPECT_EQ(identity_contract_establish(missing.c_str(), 4096, err_, sizeof err_), -1);
  EXPECT_EQ(std::string(err_), "identity contract: cannot create " + missing + "/identity_contract.tmp");
  EXPECT_EQ(identity_contract_establish(missing.c_str(), 4096, nullptr, 0), -1) << "no error buffer is fine";
}

}  // namespace
