// The full-copy join journal: the body survives a write and read exactly, every damaged or invalid file is refused
// (never read as "no join"), and a write that fails at any step leaves the old or the new journal and no temporary.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_history_digest.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "support/test_temp_dir.h"

namespace {

std::string slurp(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

void put_file(const std::string& path, const void* bytes, size_t len) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes, 1, len, f), len);
  fclose(f);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A stage-1 journal over (1000, 1100] (51 partitions) with partitions 0 and 2 adopted (partition 2 wrote nothing).
LedgerFullsyncProgress sample() {
  LedgerFullsyncProgress p{};
  EXPECT_EQ(ledger_fullsync_init(&p, 1000, 1100, 70, 70 + LEDGER_FULLSYNC_RESERVED_IDS), 0);
  p.partitions[0] = {LEDGER_FULLSYNC_PART_ADOPTED, 1, 3, 10, 3840, 70, 71};
  p.partitions[2] = {LEDGER_FULLSYNC_PART_ADOPTED, 2, 2, 0, 0, 0, 0};
  p.seg_next = 72;
  return p;
}

bool same(const LedgerFullsyncProgress& a, const LedgerFullsyncProgress& b) {
  uint8_t x[LEDGER_FULLSYNC_FILE_SIZE], y[LEDGER_FULLSYNC_FILE_SIZE];
  ledger_fullsync_encode(&a, x);
  ledger_fullsync_encode(&b, y);
  return memcmp(x, y, sizeof x) == 0;
}

// Fails the n-th sync (0 the first) through the observer, once.
int g_veto_countdown = -1;
int veto_nth(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  return g_veto_countdown-- == 0 ? 1 : 0;
}
struct ObserverReset {
  ~ObserverReset() { g_ledger_sync_observer = nullptr; }
};

}  // namespace

TEST(FullsyncJournal, WriteReadKeepsEveryFieldAndMissingIsNoJoin) {
  test_support::TempDir dir("fsj");
  std::string path = dir.file(LEDGER_FULLSYNC_FILE);
  LedgerFullsyncProgress got{};
  EXPECT_EQ(ledger_fullsync_read(path.c_str(), &got), 0);
  LedgerFullsyncProgress p = sample();
  p.reserved = 1;  // accepted when reading
  ASSERT_EQ(ledger_fullsync_write(path.c_str(), &p), 0) << strerror(errno);
  EXPECT_EQ(slurp(path).size(), LEDGER_FULLSYNC_FILE_SIZE);
  EXPECT_FALSE(exists(path + ".tmp"));
  ASSERT_EQ(ledger_fullsync_read(path.c_str(), &got), 1);
  EXPECT_TRUE(same(got, p));
  EXPECT_EQ(got.hi, 1100u);
  EXPECT_EQ(got.partitions[0].last_segment, 71u);
  // The geometry of (1000, 1100] and the body's header bytes at their offsets.
  uint32_t shift = 0, count = 0;
  uint64_t first = 0;
  ledger_history_bucket_geometry(1000, 1100, &shift, &first, &count);
  EXPECT_EQ(got.partition_count, count);
  std::string file = slurp(path);
  const uint8_t* f = reinterpret_cast<const uint8_t*>(file.data());
  EXPECT_EQ(get_u64le(f), 0x14E595346ULL);
  EXPECT_EQ(get_u32le(f + 8), 3136u);
  EXPECT_EQ(get_u64le(f + 16), 1100u);  // the label
  EXPECT_EQ(get_u64le(f + 24), 1000u);
  EXPECT_EQ(get_u32le(f + 16 + 28), count);
  EXPECT_EQ(get_u32le(f + 16 + 56), 1u);
  EXPECT_EQ(get_u32le(f + 16 + 64 + 4), 1u);  // partition 0's adoptions
  EXPECT_EQ(get_u32le(f + 3152), wal_crc32(f, 3152));

  EXPECT_EQ(ledger_fullsync_remove(path.c_str()), 0);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(ledger_fullsync_remove(path.c_str()), 0);  // already gone
  EXPECT_EQ(ledger_fullsync_read(path.c_str(), &got), 0);
}

// Each file damage, and each body that is intact on disk but breaks a rule, is refused with EINVAL; the writer
// refuses every such body too.
TEST(FullsyncJournal, DamagedOrInvalidJournalsAreRefused) {
  test_support::TempDir dir("fsj");
  std::string path = dir.file(LEDGER_FULLSYNC_FILE);
  uint8_t good[LEDGER_FULLSYNC_FILE_SIZE];
  LedgerFullsyncProgress base = sample();
  ledger_fullsync_encode(&base, good);

  struct FileCase {
    const char* name;
    std::function<std::string()> bytes;
  };
  auto patched = [&](size_t at, uint8_t x) {
    std::string s(reinterpret_cast<const char*>(good), sizeof good);
    s[at] = char(uint8_t(s[at]) ^ x);
    return s;
  };
  std::vector<FileCase> files = {
      {"one byte longer", [&] { return std::string(reinterpret_cast<const char*>(good), sizeof good) + "x"; }},
      {"one byte shorter", [&] { return std::string(reinterpret_cast<const char*>(good), sizeof good - 1); }},
      {"empty", [&] { return std::string(); }},
      {"magic", [&] { return patched(0, 1); }},
      {"body length", [&] { return patched(8, 1); }},
      {"non-zero word at 12", [&] { return patched(12, 1); }},
      {"non-zero word at 3156", [&] { return patched(3156, 1); }},
      {"a body byte (CRC)", [&] { return patched(100, 1); }},
      {"the CRC", [&] { return patched(3152, 1); }},
  };
  for (const FileCase& c : files) {
    std::string s = c.bytes();
    put_file(path, s.data(), s.size());
    LedgerFullsyncProgress got{};
    errno = 0;
    EXPECT_EQ(ledger_fullsync_read(path.c_str(), &got), -1) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
  }

  struct BodyCase {
    const char* name;
    std::function<void(LedgerFullsyncProgress*)> mutate;
  };
  std::vector<BodyCase> bodies = {
      {"lo not below hi", [](LedgerFullsyncProgress* p) { p->lo = p->hi; }},
      {"bucket shift off the geometry", [](LedgerFullsyncProgress* p) { p->bucket_shift++; }},
      {"bucket first off the geometry", [](LedgerFullsyncProgress* p) { p->bucket_first++; }},
      {"partition count off the geometry", [](LedgerFullsyncProgress* p) { p->partition_count--; }},
      {"first reserved id 0", [](LedgerFullsyncProgress* p) { p->seg_first = 0; }},
      {"reserved end not above first", [](LedgerFullsyncProgress* p) { p->seg_end = p->seg_first; }},
      {"next past the end", [](LedgerFullsyncProgress* p) { p->seg_next = p->seg_end + 1; }},
      {"next below the first", [](LedgerFullsyncProgress* p) { p->seg_next = p->seg_first - 1; }},
      {"stage 0", [](LedgerFullsyncProgress* p) { p->stage = 0; }},
      {"stage 4", [](LedgerFullsyncProgress* p) { p->stage = 4; }},
      {"reserved word 2", [](LedgerFullsyncProgress* p) { p->reserved = 2; }},
      {"partition state 3", [](LedgerFullsyncProgress* p) { p->partitions[1].state = 3; }},
      {"adopted segments below the first id", [](LedgerFullsyncProgress* p) { p->partitions[0].first_segment = 69; }},
      {"adopted last below its first", [](LedgerFullsyncProgress* p) { p->partitions[0].last_segment = 69; }},
      {"adopted last not below next", [](LedgerFullsyncProgress* p) { p->seg_next = 71; }},
      {"pending partition with a segment", [](LedgerFullsyncProgress* p) { p->partitions[1].last_segment = 70; }},
      {"adopted without records but a segment", [](LedgerFullsyncProgress* p) { p->partitions[2].first_segment = 70; }},
      {"stage 2 with a partition pending", [](LedgerFullsyncProgress* p) { p->stage = 2; }},
      {"a byte past the partition count",
       [](LedgerFullsyncProgress* p) { p->partitions[p->partition_count].adoptions = 1; }},
      {"the last record past the count",
       [](LedgerFullsyncProgress* p) { p->partitions[LEDGER_FULLSYNC_PARTITIONS_MAX - 1].bytes = 1; }},
  };
  ASSERT_LT(base.partition_count, LEDGER_FULLSYNC_PARTITIONS_MAX);
  for (const BodyCase& c : bodies) {
    LedgerFullsyncProgress p = base;
    c.mutate(&p);
    EXPECT_EQ(ledger_fullsync_valid(&p), 0) << c.name;
    uint8_t bytes[LEDGER_FULLSYNC_FILE_SIZE];
    ledger_fullsync_encode(&p, bytes);  // an intact file around the bad body
    put_file(path, bytes, sizeof bytes);
    LedgerFullsyncProgress got{};
    errno = 0;
    EXPECT_EQ(ledger_fullsync_read(path.c_str(), &got), -1) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
    std::string other = dir.file("other.dat");
    errno = 0;
    EXPECT_EQ(ledger_fullsync_write(other.c_str(), &p), -1) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
    EXPECT_FALSE(exists(other)) << c.name;
  }
  // Stage 2 is valid once every partition is adopted.
  LedgerFullsyncProgress all = base;
  for (uint32_t i = 0; i < all.partition_count; i++)
    all.partitions[i].state = LEDGER_FULLSYNC_PART_ADOPTED;
  all.stage = LEDGER_FULLSYNC_STAGE_ADOPTED;
  EXPECT_EQ(ledger_fullsync_valid(&all), 1);
}

// A 64-bucket range is accepted; the widest ranges still need at most 64; init refuses what no journal can be.
TEST(FullsyncJournal, InitGeometryAndRefusals) {
  LedgerFullsyncProgress p{};
  ASSERT_EQ(ledger_fullsync_init(&p, 0, 64, 1, 2), 0);
  EXPECT_EQ(p.partition_count, 64u);
  EXPECT_EQ(p.bucket_shift, 0u);
  EXPECT_EQ(p.bucket_first, 1u);
  EXPECT_EQ(p.seg_next, 1u);
  EXPECT_EQ(p.stage, LEDGER_FULLSYNC_STAGE_SYNCING);
  EXPECT_EQ(ledger_fullsync_valid(&p), 1);
  const uint64_t ranges[][2] = {{0, 65}, {0, ~uint64_t(0)}, {12345, 99999999}, {(uint64_t(1) << 62) - 3, ~0ULL}};
  for (const auto& r : ranges) {
    ASSERT_EQ(ledger_fullsync_init(&p, r[0], r[1], 5, 6), 0) << r[0] << ".." << r[1];
    EXPECT_GE(p.partition_count, 1u);
    EXPECT_LE(p.partition_count, 64u);
    EXPECT_EQ(ledger_fullsync_valid(&p), 1);
  }
  EXPECT_EQ(ledger_fullsync_init(&p, 10, 10, 1, 2), -1);
  EXPECT_EQ(ledger_fullsync_init(&p, 11, 10, 1, 2), -1);
  EXPECT_EQ(ledger_fullsync_init(&p, 1, 10, 0, 2), -1);
  EXPECT_EQ(ledger_fullsync_init(&p, 1, 10, 2, 2), -1);
}

// A veto at the temporary's sync leaves the old journal; one at the directory sync comes after the rename, so the
// new one stands whole. Either way the write fails with EIO and no temporary stays behind.
TEST(FullsyncJournal, AFailedSyncLeavesTheOldOrTheNewJournal) {
  ObserverReset reset;
  struct Case {
    int veto_at;  // 0 the temporary's sync, 1 the directory's
    bool new_on_disk;
  } cases[] = {{0, false}, {1, true}};
  for (const Case& c : cases) {
    test_support::TempDir dir("fsj");
    std::string path = dir.file(LEDGER_FULLSYNC_FILE);
    LedgerFullsyncProgress old_body = sample();
    ASSERT_EQ(ledger_fullsync_write(path.c_str(), &old_body), 0);
    LedgerFullsyncProgress new_body = old_body;
    new_body.partitions[1] = {LEDGER_FULLSYNC_PART_ADOPTED, 1, 4, 5, 1920, 72, 72};
    new_body.seg_next = 73;
    g_veto_countdown = c.veto_at;
    g_ledger_sync_observer = veto_nth;
    errno = 0;
    EXPECT_EQ(ledger_fullsync_write(path.c_str(), &new_body), -1) << c.veto_at;
    EXPECT_EQ(errno, EIO) << c.veto_at;
    g_ledger_sync_observer = nullptr;
    EXPECT_FALSE(exists(path + ".tmp")) << c.veto_at;
    LedgerFullsyncProgress got{};
    ASSERT_EQ(ledger_fullsync_read(path.c_str(), &got), 1) << c.veto_at;
    EXPECT_TRUE(same(got, c.new_on_disk ? new_body : old_body)) << c.veto_at;
  }
}

// A failed rename and a path too long for its temporary fail without leaving a temporary; a removal whose
// directory sync fails reports it.
TEST(FullsyncJournal, RenameAndPathFailures) {
  ObserverReset reset;
  test_support::TempDir dir("fsj");
  LedgerFullsyncProgress p = sample();
  // A non-empty directory in the journal's place cannot be renamed over.
  std::string blocked = dir.file("blocked");
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(ledger_fullsync_write(blocked.c_str(), &p), -1);
  EXPECT_NE(errno, 0);
  EXPECT_FALSE(exists(blocked + ".tmp"));
  EXPECT_TRUE(exists(blocked + "/x"));
  // "<path>.tmp" of 1,200 bytes does not fit; one of 1,199 does (the write then fails only on the missing dirs).
  std::string longest = dir.path;
  while (longest.size() + 20 <= 1195)
    longest += "/ddddddddd";
  longest += "/" + std::string(1195 - longest.size() - 1, 'f');
  ASSERT_EQ(longest.size(), 1195u);
  errno = 0;
  EXPECT_EQ(ledger_fullsync_write((longest + "b").c_str(), &p), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(ledger_fullsync_write(longest.c_str(), &p), -1);
  EXPECT_NE(errno, ENAMETOOLONG);
  std::string path = dir.file(LEDGER_FULLSYNC_FILE);
  ASSERT_EQ(ledger_fullsync_write(path.c_str(), &p), 0);
  g_veto_countdown = 0;
  g_ledger_sync_observer = veto_nth;
  errno = 0;
  EXPECT_EQ(ledger_fullsync_remove(path.c_str()), -1);
  EXPECT_EQ(errno, EIO);
  g_ledger_sync_observer = nullptr;
  EXPECT_FALSE(exists(path));
}
