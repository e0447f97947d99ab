// Chunked install and generations: chunks in order, out of order, duplicated or missing; resume; the size,
// ceiling and space refusals; the chain-mode check; a kill -9 mid-install; promote, rollback and the probes.
#include <sys/file.h>

#include "snapshot_test_support.h"

using namespace snaptest;

namespace {

// Fault arming and the free-space override outlive a single test, so both are reset on entry and
// on exit. The exit reset runs even when an ASSERT leaves a test early, so an armed fault can't
// fire in the next test. The sync observer is cleared on exit only.
struct InstallScope {
  LogScope logs;
  InstallScope() {
    snapshot_fault_injection_reset();
    snapshot_store_test_set_free_bytes(UINT64_MAX);
  }
  ~InstallScope() {
    snapshot_fault_injection_reset();
    snapshot_store_test_set_free_bytes(UINT64_MAX);
    g_ledger_sync_observer = nullptr;
  }
};

// A leader's snapshot file (seq 900, term 9) made in a scratch directory.
std::vector<uint8_t> leader_file(uint64_t seq = 900, uint64_t term = 9, uint32_t chain_mode = 2) {
  // The scratch directory goes away on return, so the snapshot travels back as bytes in memory. A
  // failed write aborts because gtest's ASSERT macros can't be used in a function that returns a
  // value.
  TempDir src;
  SnapState s;
  s.seq = seq;
  s.term = term;
  s.chain.mode = chain_mode;
  // The payload makes the file much longer than the 4096 to 8192 byte prefixes the tests stage, so
  // a partly staged file really is partial.
  s.dedup = bytes_of(20000, 3);
  if (s.write(src.path, nullptr) != 0) abort();
  return read_file(snap_file(src.path));
}

// The data pointer and the offset both move by `off`, so a chunk's bytes match its place in the
// file. `len` is passed on unchecked, which lets a test announce a chunk that runs past the end.
// Mode -1 turns the chain-mode check off.
int stage(const std::string& dir, const std::vector<uint8_t>& file, uint64_t off, uint32_t len, bool last,
          uint64_t* next, uint64_t seq = 900, uint64_t term = 9, int mode = -1, int* found = nullptr) {
  int dummy = 0;
  return snapshot_store_stage_chunk_ex(dir.c_str(), nullptr, file.data() + off, off, len, file.size(), last ? 1 : 0,
                                       seq, term, mode, found ? found : &dummy, next);
}

// Sends the whole file in chunks of `chunk` bytes; returns the last result.
int send_all(const std::string& dir, const std::vector<uint8_t>& file, uint32_t chunk, uint64_t* next) {
  // Progress follows `*next`, the stager's own count, and not `off + len`. Any non-zero result
  // ends the transfer, including 1, the answer that tells a sender to continue from another
  // offset. A caller that expects 0 therefore also expects no resume on the way.
  uint64_t off = 0;
  int rc = 0;
  while (off < file.size()) {
    uint32_t len = uint32_t(std::min<uint64_t>(chunk, file.size() - off));
    rc = stage(dir, file, off, len, off + len == file.size(), next);
    if (rc != 0) return rc;
    off = *next;
  }
  return rc;
}

// Writing over an existing snapshot moves the old one to ".prev", so two calls in a row give a
// directory with both generations. The ASSERT leaves only this helper; the calling test goes on
// after a failure.
void write_current(const std::string& dir, uint64_t seq) {
  SnapState s;
  s.seq = seq;
  ASSERT_EQ(s.write(dir, nullptr), 0);
}

// Returns 0 when the file is missing or can't be read. The tests use non-zero sequence numbers, so
// a match also proves that the current file parses.
uint64_t current_seq(const std::string& dir) {
  ReadBack r;
  if (r.read_v6(dir, nullptr) != 0) return 0;
  return r.seq;
}

}  // namespace

TEST(SnapshotInstall, ChunksInOrderPublishAndKeepThePreviousGeneration) {
  InstallScope scope;
  TempDir d;
  write_current(d.path, 500);
  std::vector<uint8_t> file = leader_file();
  uint64_t next = 0;
  ASSERT_EQ(send_all(d.path, file, 4096, &next), 0);
  EXPECT_EQ(next, file.size());
  EXPECT_EQ(read_file(snap_file(d.path)), file);
  EXPECT_FALSE(file_exists(snap_file(d.path, ".installing")));
  EXPECT_EQ(current_seq(d.path), 900u);
  // The install replaced 500 as the current generation, so 500 must now be the one readable from
  // ".prev".
  uint64_t prev = 0;
  EXPECT_EQ(snapshot_store_read_prev_seq(d.path.c_str(), &prev), 0);
  EXPECT_EQ(prev, 500u);
}

TEST(SnapshotInstall, OutOfOrderDuplicatedAndMissingChunks) {
  InstallScope scope;
  TempDir d;
  write_current(d.path, 500);
  std::vector<uint8_t> file = leader_file();
  const std::string staged = snap_file(d.path, ".installing");
  uint64_t next = 0;
  ASSERT_EQ(stage(d.path, file, 0, 4096, false, &next), 0);
  ASSERT_EQ(next, 4096u);
  // Result 1 means the chunk wasn't taken and `next` says where to continue; -1 is a refusal with
  // `next` set to 0. With 4096 bytes staged, a chunk at 5000 would leave a gap, and one covering
  // 2048 to 4096 brings nothing new, so both answer 1 and 4096.
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t len;
    bool last;
    int rc;
    uint64_t next;
  } cases[] = {
      {"ahead of the staged bytes", 5000, 100, false, 1, 4096},
      {"a duplicate of the first chunk resumes", 0, 4096, false, 1, 4096},
      {"a duplicate of a middle range", 2048, 2048, false, 1, 4096},
      {"a last chunk after a gap", file.size() - 100, 100, true, 1, 4096},
      {"past the total length", 4096, uint32_t(file.size()), false, -1, 0},
  };
  for (const Case& c : cases) {
    // The preset 77 shows that the stager writes `next` on every one of these paths, refusals
    // included.
    next = 77;
    EXPECT_EQ(stage(d.path, file, c.offset, c.len, c.last, &next), c.rc) << c.name;
    EXPECT_EQ(next, c.next) << c.name;
    EXPECT_EQ(read_file(staged).size(), 4096u) << c.name;  // nothing written
  }
  // One case carried the last flag after a gap; it must not have published anything.
  EXPECT_EQ(current_seq(d.path), 500u);
  // The sender continues from where the stager says, and the install completes.
  uint64_t off = 4096;
  // The offset is set by hand because the final case in the table left `next` at 0.
  int rc = 0;
  while (off < file.size()) {
    uint32_t len = uint32_t(std::min<uint64_t>(3000, file.size() - off));
    rc = stage(d.path, file, off, len, off + len == file.size(), &next);
    ASSERT_EQ(rc, 0);
    off = next;
  }
  EXPECT_EQ(read_file(snap_file(d.path)), file);
}

TEST(SnapshotInstall, ResumeOnlyTheSameSnapshotThatIsNotYetComplete) {
  InstallScope scope;
  TempDir d;
  std::vector<uint8_t> file = leader_file();
  const std::string staged = snap_file(d.path, ".installing");
  uint64_t next = 0;
  ASSERT_EQ(stage(d.path, file, 0, 8192, false, &next), 0);
  // Same seq and term at offset 0: resume from the staged length.
  EXPECT_EQ(stage(d.path, file, 0, 4096, false, &next), 1);
  // The answer is the staged length, 8192, and not 4096, the end of the chunk just resent.
  EXPECT_EQ(next, 8192u);
  // Another seq at offset 0 truncates and writes.
  std::vector<uint8_t> other = leader_file(901, 9);
  EXPECT_EQ(stage(d.path, other, 0, 4096, false, &next, 901, 9), 0);
  EXPECT_EQ(next, 4096u);
  // The file is 4096 bytes long and not 8192, so the older snapshot's tail was cut off and can't
  // mix with the new bytes.
  EXPECT_EQ(read_file(staged), std::vector<uint8_t>(other.begin(), other.begin() + 4096));
  // No expected seq: never resumed.
  EXPECT_EQ(stage(d.path, other, 0, 100, false, &next, 0, 0), 0);
  // Seq and term 0 give nothing to match the staged file against, so it shrinks from 4096 to 100
  // bytes even though the new bytes are the same.
  EXPECT_EQ(read_file(staged).size(), 100u);
  // A complete but unpublished staged file is received again.
  write_file(staged, other);
  // Resuming at the full length would leave a sender that loops while bytes remain with no chunk
  // to carry the last flag, so the transfer starts over.
  EXPECT_EQ(stage(d.path, other, 0, 4096, false, &next, 901, 9), 0);
  EXPECT_EQ(read_file(staged).size(), 4096u);
}

TEST(SnapshotInstall, LastChunkMustMakeAWholeValidFile) {
  InstallScope scope;
  TempDir d;
  write_current(d.path, 500);
  std::vector<uint8_t> file = leader_file();
  const std::string staged = snap_file(d.path, ".installing");
  struct Case {
    const char* name;
    int damage;  // 0 wrong total, 1 damaged header, 2 failed sync, 3 unsupported version
    const char* event;
  } cases[] = {
      {"total larger than the bytes sent", 0, ""},
      {"damaged header", 1, "integrity_error"},
      {"failed sync", 2, ""},
      {"unsupported version", 3, "snapshot_version_unsupported"},
  };
  for (const Case& c : cases) {
    log_lines().clear();
    std::vector<uint8_t> f = file;
    // The header checksum is left stale here, so the flipped bit is reported as damage.
    if (c.damage == 1) f[20] ^= 1;
    // The checksum is recomputed after the version is changed; otherwise the file would be refused
    // as damaged before its version counted.
    if (c.damage == 3) {
      f[4] = 9;
      fix_header_crc(&f);
    }
    uint64_t next = 0;
    int rc;
    // Two chunks bring all of the file's bytes, but the announced total is 10 larger, so the last
    // chunk ends short of it.
    if (c.damage == 0) {
      ASSERT_EQ(snapshot_store_stage_chunk(d.path.c_str(), nullptr, f.data(), 0, 4096, f.size() + 10, 0, 900, 9, &next),
                0);
      rc = snapshot_store_stage_chunk(d.path.c_str(), nullptr, f.data() + 4096, 4096, uint32_t(f.size() - 4096),
                                      f.size() + 10, 1, 900, 9, &next);
    } else {
      if (c.damage == 2) snapshot_fault_arm(SNAP_FAULT_SYNC, 0);
      rc = snapshot_store_stage_chunk(d.path.c_str(), nullptr, f.data(), 0, uint32_t(f.size()), f.size(), 1, 900, 9,
                                      &next);
      snapshot_fault_injection_reset();
    }
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_FALSE(file_exists(staged)) << c.name;  // the next transfer starts from 0
    EXPECT_EQ(current_seq(d.path), 500u) << c.name;
    if (c.event[0]) {
      EXPECT_TRUE(LogScope::saw(c.event)) << c.name;
    }
  }
  // Argument refusals.
  uint64_t next = 5;
  EXPECT_EQ(snapshot_store_stage_chunk(d.path.c_str(), nullptr, nullptr, 0, 10, file.size(), 0, 900, 9, &next), -1);
  // A total of 63 is refused even though the 10-byte chunk would fit in it.
  EXPECT_EQ(snapshot_store_stage_chunk(d.path.c_str(), nullptr, file.data(), 0, 10, 63, 0, 900, 9, &next), -1);
  EXPECT_EQ(next, 0u);
}

TEST(SnapshotInstall, CeilingAndFreeSpaceRefusals) {
  InstallScope scope;
  TempDir d;
  std::vector<uint8_t> file = leader_file();
  const std::string staged = snap_file(d.path, ".installing");
  struct Case {
    const char* name;
    uint64_t free_bytes;
    uint64_t total;
    int rc;
    const char* text;
  } cases[] = {
      {"exactly 2^44", UINT64_MAX - 1, uint64_t(1) << 44, 0, ""},
      {"one byte above 2^44", UINT64_MAX - 1, (uint64_t(1) << 44) + 1, -1, "exceeds the absolute ceiling"},
      {"1500 of 1600 free", 1600, 1500, 0, ""},
      {"1501 of 1600 free", 1600, 1501, -1, "exceeds free space 1600"},
  };
  for (const Case& c : cases) {
    // Old lines are dropped so that a matching message must come from this case.
    log_lines().clear();
    snapshot_store_test_set_free_bytes(c.free_bytes);
    uint64_t next = 0;
    // Only 64 bytes are sent: the announced total alone decides, so no huge file is needed. Seq
    // and term 0 make each case start afresh instead of resuming the one before.
    int rc = snapshot_store_stage_chunk(d.path.c_str(), nullptr, file.data(), 0, 64, c.total, 0, 0, 0, &next);
    EXPECT_EQ(rc, c.rc) << c.name;
    // A refusal must also remove the file staged by the accepted case before it. The space limit
    // lies below the raw free figure: 1500 of 1600 passes and 1501 doesn't.
    EXPECT_EQ(file_exists(staged), c.rc == 0) << c.name;
    if (c.text[0]) {
      EXPECT_TRUE(LogScope::saw("snapshot_store", c.text)) << c.name;
    }
  }
}

TEST(SnapshotInstall, ChainModeCheck) {
  InstallScope scope;
  // A file that records no mode (0) passes any check. A mismatch gives -3 and reports the file's
  // mode in `found`, so 1 against 2 yields 1, while mode 255 is reported as 0.
  struct Case {
    const char* name;
    uint32_t file_mode;
    int expected;
    int rc;
    int found;
  } cases[] = {
      {"chain off against mode 2", 255, 2, -3, 0},
      {"mode not recorded", 0, 2, 0, 0},
      {"same mode", 2, 2, 0, 0},
      {"different mode", 1, 2, -3, 1},
      {"no check", 1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    TempDir d;
    write_current(d.path, 500);
    std::vector<uint8_t> file = leader_file(900, 9, c.file_mode);
    uint64_t next = 0;
    int found = 99;
    int rc = stage(d.path, file, 0, uint32_t(file.size()), true, &next, 900, 9, c.expected, &found);
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    // The staged file is gone either way: renamed into place on success, discarded on a mismatch,
    // where generation 500 stays current.
    EXPECT_FALSE(file_exists(snap_file(d.path, ".installing"))) << c.name;
    EXPECT_EQ(current_seq(d.path), c.rc == 0 ? 900u : 500u) << c.name;
  }
}

TEST(SnapshotInstall, ConcurrentStagerFailsFastAndDirectorySyncFailureIsReported) {
  InstallScope scope;
  TempDir d;
  std::vector<uint8_t> file = leader_file();
  uint64_t next = 0;
  ASSERT_EQ(stage(d.path, file, 0, 4096, false, &next), 0);
  int holder = open(snap_file(d.path, ".installing").c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  // flock locks belong to the open file description, so a second open in the same process
  // conflicts just as another process would. The stager must return -1 at once; if it waited, this
  // test would hang.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(stage(d.path, file, 4096, 4096, false, &next), -1);
  close(holder);
  // The retry at 4096 succeeds, so the refused call added nothing. The last flag is held back so
  // that the empty chunk below does only the publishing, and the armed fault hits that step.
  ASSERT_EQ(stage(d.path, file, 4096, uint32_t(file.size() - 4096), false, &next), 0);
  snapshot_fault_arm(SNAP_FAULT_DIR_SYNC, 0);
  // -2 is distinct from -1 because the new file is already in place under its final name; only the
  // directory sync failed.
  EXPECT_EQ(stage(d.path, file, file.size(), 0, true, &next), -2);
  EXPECT_TRUE(LogScope::saw("fsync_failed", "(install not durable)"));
  EXPECT_EQ(read_file(snap_file(d.path)), file);  // published, not durable
  // A failed publish keeps the staged bytes for the next attempt.
  snapshot_fault_injection_reset();
  ASSERT_EQ(stage(d.path, file, 0, uint32_t(file.size()), false, &next, 0, 0), 0);
  snapshot_fault_arm(SNAP_FAULT_RENAME, 0);
  EXPECT_EQ(stage(d.path, file, file.size(), 0, true, &next, 0, 0), -1);
  EXPECT_EQ(read_file(snap_file(d.path, ".installing")), file);
  // A failed chunk write keeps what was staged before it.
  snapshot_fault_injection_reset();
  ASSERT_EQ(stage(d.path, file, 0, 100, false, &next, 0, 0), 0);
  snapshot_fault_arm(SNAP_FAULT_WRITE, 0);
  EXPECT_EQ(stage(d.path, file, 100, 100, false, &next, 0, 0), -1);
  EXPECT_EQ(read_file(snap_file(d.path, ".installing")).size(), 100u);
}

// kill -9 of a child in the middle of an install, at each sync of its last chunk: the previous generation is
// still current and readable, or the new one is complete; a later transfer finishes the install.
TEST(SnapshotInstall, KillMidInstallLeavesAUsableGeneration) {
  for (int phase = 0; phase < 2; phase++) {
    for (int k = 0; k < 3; k++) {
      TempDir d;
      write_current(d.path, 500);
      std::vector<uint8_t> file = leader_file();
      int status = in_child([&] {
        ledger_log_configure(LOG_LEVEL_OFF, LOG_FORMAT_PLAIN);
        uint64_t next = 0;
        uint64_t half = file.size() / 2;
        stage(d.path, file, 0, uint32_t(half), false, &next);
        // Armed after the first half is staged, so only syncs made by the last chunk are counted.
        waltest::arm_kill_at_sync(k, phase);
        stage(d.path, file, half, uint32_t(file.size() - half), true, &next);
      });
      bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      // The last chunk may make fewer than three syncs. With k == 2 the child may then finish
      // normally, and the new generation must be current.
      EXPECT_TRUE(killed || k == 2) << "phase=" << phase << " k=" << k;
      uint64_t seq = current_seq(d.path);
      EXPECT_TRUE(seq == 500 || seq == 900) << "phase=" << phase << " k=" << k;
      if (!killed) {
        EXPECT_EQ(seq, 900u);
      }
      // The install can always be completed afterwards.
      InstallScope scope;
      uint64_t next = 0;
      // This expects 0 and not a resume. A kill at a sync of the last chunk finds either a fully
      // staged file, which is received again from offset 0, or one already published.
      ASSERT_EQ(send_all(d.path, file, 5000, &next), 0) << "phase=" << phase << " k=" << k;
      EXPECT_EQ(current_seq(d.path), 900u);
    }
  }
  // A kill between two chunks leaves a staged file that the same transfer resumes.
  TempDir d;
  write_current(d.path, 500);
  std::vector<uint8_t> file = leader_file();
  int status = in_child([&] {
    uint64_t next = 0;
    stage(d.path, file, 0, 6000, false, &next);
    // SIGKILL runs no cleanup in the child, yet the 6000 bytes already written stay in the file,
    // since the kernel keeps them when a process dies.
    kill(getpid(), SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(current_seq(d.path), 500u);
  InstallScope scope;
  uint64_t next = 0;
  EXPECT_EQ(stage(d.path, file, 0, 4096, false, &next), 1);
  EXPECT_EQ(next, 6000u);
}

TEST(SnapshotInstall, PromoteAndRollback) {
  InstallScope scope;
  {
    // Both files: the current one is set aside as ".bad".
    TempDir d;
    write_current(d.path, 500);
    write_current(d.path, 600);
    ASSERT_EQ(snapshot_store_promote_previous(d.path.c_str()), 0);
    EXPECT_EQ(current_seq(d.path), 500u);
    EXPECT_FALSE(file_exists(snap_file(d.path, ".prev")));
    EXPECT_TRUE(file_exists(snap_file(d.path, ".bad")));
    EXPECT_TRUE(LogScope::saw("snapshot_promote_previous", "state_snapshot.dat.bad"));
  }
  {
    // No current file: the previous one is simply renamed.
    TempDir d;
    write_current(d.path, 500);
    write_current(d.path, 600);
    unlink(snap_file(d.path).c_str());
    ASSERT_EQ(snapshot_store_promote_previous(d.path.c_str()), 0);
    EXPECT_EQ(current_seq(d.path), 500u);
    EXPECT_FALSE(file_exists(snap_file(d.path, ".bad")));
  }
  {
    // Neither file: -1, nothing changes.
    TempDir d;
    EXPECT_EQ(snapshot_store_promote_previous(d.path.c_str()), -1);
    EXPECT_EQ(snapshot_store_promote_previous(nullptr), -1);
    EXPECT_EQ(snapshot_store_rollback_to_prev(d.path.c_str()), -1);
  }
  {
    TempDir d;
    write_current(d.path, 500);
    write_current(d.path, 600);
    ASSERT_EQ(snapshot_store_rollback_to_prev(d.path.c_str()), 0);
    EXPECT_EQ(current_seq(d.path), 500u);
    EXPECT_EQ(snapshot_store_prev_exists(d.path.c_str()), 0);
    EXPECT_EQ(snapshot_store_rollback_to_prev(d.path.c_str()), -1);
    // Writing 700 moves 500 back to ".prev", so the next rollback has a generation to return to
    // and its -1 comes from the directory sync, not from a missing file.
    write_current(d.path, 700);
    snapshot_fault_arm(SNAP_FAULT_DIR_SYNC, 0);
    EXPECT_EQ(snapshot_store_rollback_to_prev(d.path.c_str()), -1);
  }
}

TEST(SnapshotInstall, GenerationProbes) {
  InstallScope scope;
  TempDir d;
  uint64_t seq = 9;
  EXPECT_EQ(snapshot_store_exists(d.path.c_str()), 0);
  EXPECT_EQ(snapshot_store_prev_exists(d.path.c_str()), 0);
  EXPECT_EQ(snapshot_store_prev_exists(nullptr), 0);
  // A missing previous generation is 1, apart from -1 for an error, and `seq` is cleared from 9 to
  // 0.
  EXPECT_EQ(snapshot_store_read_prev_seq(d.path.c_str(), &seq), 1);
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(snapshot_store_read_prev_seq(nullptr, &seq), -1);
  write_current(d.path, 500);
  write_current(d.path, 600);
  EXPECT_EQ(snapshot_store_exists(d.path.c_str()), 1);
  EXPECT_EQ(snapshot_store_prev_exists(d.path.c_str()), 1);
  EXPECT_EQ(snapshot_store_read_prev_seq(d.path.c_str(), &seq), 0);
  EXPECT_EQ(seq, 500u);
  std::vector<uint8_t> prev = read_file(snap_file(d.path, ".prev"));
  std::vector<uint8_t> damaged = prev;
  damaged[0] ^= 1;
  write_file(snap_file(d.path, ".prev"), damaged);
  // Cleared first so that EINVAL must come from this call.
  errno = 0;
  EXPECT_EQ(snapshot_store_read_prev_seq(d.path.c_str(), &seq), -1);
  EXPECT_EQ(errno, EINVAL);

  // The probe returns 1 only for a file whose header checksum holds and whose version can't be
  // read. A damaged or short file gives 0, because its version field proves nothing.
  struct Case {
    const char* name;
    int which;
    int version;  // -1: no file, -2: short file
    bool good_crc;
    int rc;
    uint32_t out_version;
  } cases[] = {
      {"current version 2", 0, 2, true, 1, 2},
      {"previous version 9", 1, 9, true, 1, 9},
      {"version 2 damaged", 0, 2, false, 0, 0},
      {"readable version", 0, 7, true, 0, 0},
      {"short file", 1, -2, true, 0, 0},
      {"no file", 1, -1, true, 0, 0},
  };
  for (const Case& c : cases) {
    std::string path = snap_file(d.path, c.which ? ".prev" : "");
    unlink(path.c_str());
    if (c.version >= 0) {
      // Each file is built from the bytes saved before ".prev" was damaged. Byte 12 is flipped
      // after the checksum is fixed, so that only the checksum check fails.
      std::vector<uint8_t> f = prev;
      f[4] = uint8_t(c.version);
      fix_header_crc(&f);
      if (!c.good_crc) f[12] ^= 1;
      write_file(path, f);
    } else if (c.version == -2) {
      write_file(path, std::vector<uint8_t>(prev.begin(), prev.begin() + 40));
    }
    uint32_t v = 77;
    char buf[1024];
    buf[0] = 0;
    EXPECT_EQ(snapshot_store_probe_unsupported(d.path.c_str(), c.which, &v, buf, sizeof buf), c.rc) << c.name;
    EXPECT_EQ(v, c.out_version) << c.name;
    // The path is filled in for every case, even when there is no file.
    EXPECT_EQ(std::string(buf), path) << c.name;
  }
  char small[8];
  // A null version pointer is accepted. Eight bytes hold seven characters of the path and the
  // terminator.
  snapshot_store_probe_unsupported(d.path.c_str(), 0, nullptr, small, sizeof small);
  EXPECT_EQ(strlen(small), 7u);  // cut to the buffer
  EXPECT_EQ(snapshot_store_probe_unsupported(nullptr, 0, nullptr, nullptr, 0), 0);
}
