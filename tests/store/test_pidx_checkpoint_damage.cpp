// Damaged partition-index checkpoint files: every written form (full, compact, sealed, chained) is cut at its
// section and row boundaries, has bytes flipped and chain links removed, one damage per fresh copy; the
// real load must then refuse, naming the damaged file and leaving the index as it was, or load every
// identity exactly as it was written. OBRIDB_DAMAGE_SWEEP=full walks every row boundary and flips more bytes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/ledger_pidx_internal.h"
#include "store/pidx_test_support.h"

using namespace pidxtest;

namespace {

constexpr const char* KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr uint32_t PARTITIONS = 16;
constexpr uint64_t LAST_SEQ = 30;

bool FullSweep() {
  const char* v = getenv("OBRIDB_DAMAGE_SWEEP");
  return v != nullptr && strcmp(v, "full") == 0;
}

// Final outcomes, open holds with deadlines and durable rejections (a refusal code in the status byte).
PartitionEntry ShapedEntry(std::mt19937_64& rng, uint32_t i, bool allow_pending) {
  PartitionEntry e = RandomEntry(rng, allow_pending);
  switch (i % 4) {
    case 0:
      e.phase = PHASE_POSTED;
      e.kind = 0;
      e.deadline = 0;
      break;
    case 1:
      e.phase = allow_pending ? PHASE_PENDING : PHASE_EXPIRED;
      e.kind = 0;
      e.deadline = 1000000 + rng() % 1000000;
      break;
    case 2:
      e.phase = PHASE_VOIDED;
      e.kind = uint8_t(20 + rng() % 40);
      e.deadline = 0;
      e.location = 0;
      break;
    default:
      break;
  }
  return e;
}

void FillShaped(PartitionIndex* index, std::mt19937_64& rng, uint32_t n, bool allow_pending) {
  for (uint32_t i = 0; i < n; ++i)
    ASSERT_EQ(Insert(index, ShapedEntry(rng, i, allow_pending)), 0);
  partition_index_grow_pending(index);
}

// Holds settle, a few identities go away and new ones arrive, so each delta lists buckets and rows.
void Change(PartitionIndex* index, std::mt19937_64& rng, uint32_t n) {
  Model live = ModelOf(index);
  std::vector<PartitionEntry> all;
  for (const auto& kv : live)
    all.push_back(kv.second);
  std::sort(all.begin(), all.end(),
            [](const PartitionEntry& a, const PartitionEntry& b) { return memcmp(a.id, b.id, 32) < 0; });
  for (uint32_t i = 0; i < n; ++i) {
    PartitionEntry e = all[rng() % all.size()];
    e.seq += 1 + rng() % 50;
    e.phase = PHASE_POSTED;
    e.deadline = 0;
    ASSERT_EQ(Insert(index, e), 0);
    Remove(index, all[rng() % all.size()].id);
    ASSERT_EQ(Insert(index, ShapedEntry(rng, i, true)), 0);
  }
  partition_index_grow_pending(index);
}

enum class Form { FULL, COMPACT, SEALED, CHAINED };
const char* const FORM_NAMES[] = {"Full", "Compact", "Sealed", "Chained"};
void PrintTo(Form form, std::ostream* os) { *os << FORM_NAMES[int(form)]; }

struct Pristine {
  TempDir dir;
  Model model;
  bool with_location = true;
  bool sealed = false;
  StorageKey sealed_key{};
  // The key the files were written with and are read with; null for the plain forms.
  const StorageKey* key() const { return sealed ? &sealed_key : nullptr; }
};

// Writes one form of a few thousand identities; the chained form is a base and two deltas.
void WritePristine(Form form, Pristine* out) {
  TestIndex src;
  MakeIndex(src.get(), PARTITIONS, 256);
  std::mt19937_64 rng(900 + int(form));
  const char* d = out->dir.path.c_str();
  switch (form) {
    case Form::FULL:
      FillShaped(src.get(), rng, 3000, true);
      ASSERT_EQ(pidx_store_write_cov(d, nullptr, src.get(), LAST_SEQ - 10, 2, nullptr, 5), 0);
      Change(src.get(), rng, 20);
      ASSERT_EQ(pidx_store_write_cov(d, nullptr, src.get(), LAST_SEQ, 3, nullptr, 7), 0);
      break;
    case Form::COMPACT:
      FillShaped(src.get(), rng, 3000, false);
      ASSERT_EQ(pidx_store_write_compact_cov(d, nullptr, src.get(), LAST_SEQ, 3, nullptr, 7), 0);
      out->with_location = false;
      break;
    case Form::SEALED:
      ASSERT_EQ(ledger_crypto_parse_hex_key(KEY_HEX, out->sealed_key.bytes), 0);
      out->sealed = true;
      FillShaped(src.get(), rng, 3000, true);
      ASSERT_EQ(pidx_store_write_cov(d, out->key(), src.get(), LAST_SEQ, 3, nullptr, 7), 0);
      break;
    case Form::CHAINED:
      pidx_store_chain_forget(nullptr);
      FillShaped(src.get(), rng, 3000, true);
      ASSERT_EQ(pidx_store_write_incremental_cov(d, nullptr, src.get(), LAST_SEQ - 20, 1, nullptr, 5), 0);
      for (uint64_t seq = LAST_SEQ - 10; seq <= LAST_SEQ; seq += 10) {
        Change(src.get(), rng, 15);
        ASSERT_EQ(pidx_store_write_incremental_cov(d, nullptr, src.get(), seq, seq / 10, nullptr, seq), 0);
      }
      PidxChainStats stats;
      pidx_store_chain_stats(d, &stats);
      ASSERT_EQ(stats.files, 3u);
      break;
  }
  out->model = ModelOf(src.get());
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* de = readdir(d))
    if (de->d_name[0] != '.') names.push_back(de->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

struct Damage {
  enum Kind { TRUNCATE, FLIP, REMOVE } kind;
  std::string file;
  uint64_t offset = 0;
  uint8_t mask = 0;
};

std::string Describe(const Damage& d) {
  static const char* kinds[] = {"truncate", "flip", "remove"};
  return std::string(kinds[d.kind]) + " " + d.file + " at " + std::to_string(d.offset);
}

// Offsets where a section, a checksum, a row or a bucket number of the file begins, read from the file's
// own counts. The short sweep keeps the first two, a middle and the last two rows and bucket numbers.
std::vector<uint64_t> Boundaries(const std::string& name, const std::string& b, bool every_row) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
  std::vector<uint64_t> out = {0, 60, 64};
  auto rows = [&](uint64_t start, uint64_t count, uint64_t width) {
    for (uint64_t i = 0; i <= count; ++i)
      if (every_row || i < 2 || i == count / 2 || i + 2 > count) out.push_back(start + i * width);
  };
  if (b.size() < 64) return out;
  if (name.find(".chain.") != std::string::npos) {
    out.push_back(56);  // body CRC
    uint64_t listed = get_u64le(p + 32), row_count = get_u64le(p + 40);
    rows(64, row_count, PIDX_CHAIN_ROW);
    rows(64 + row_count * PIDX_CHAIN_ROW, listed, 4);
    return out;
  }
  uint32_t version = get_u32le(p + 4);
  for (uint64_t at : {24u, PIDX_LANES_OFFSET + 4, PIDX_FIXED_OLD})  // header CRC, lanes CRC, coverage or body
    out.push_back(at);
  if (version >= 6) {
    out.push_back(PIDX_COVERAGE_OFFSET + 12);  // coverage CRC
    out.push_back(PIDX_FIXED);
  }
  if (version == 8) {
    uint32_t files = b.size() >= PIDX_CHAIN_MANIFEST_MIN ? get_u32le(p + PIDX_FIXED + 24) : 0;
    rows(PIDX_CHAIN_MANIFEST_MIN, std::min<uint32_t>(files, PIDX_CHAIN_MAX_FILES), PIDX_CHAIN_RECORD_SIZE);
  } else {
    uint64_t width = (version == 4 || version == 6) ? PIDX_COMPACT_ROW : PIDX_ENTRY_ROW;
    rows(version >= 6 ? PIDX_FIXED : PIDX_FIXED_OLD, get_u64le(p + 16), width);
  }
  return out;
}

// Every damage of one file: cuts at its boundaries and a few other offsets, a flip at the first byte of
// each section or row kept, seeded flips elsewhere, and for a chain file its removal.
std::vector<Damage> DamagesOf(const std::string& name, const std::string& b, std::mt19937_64& rng, bool full) {
  std::vector<Damage> out;
  const uint64_t size = b.size();
  std::vector<uint64_t> cuts = Boundaries(name, b, full);
  for (uint64_t extra : {uint64_t(1), uint64_t(63), size / 2 + 3, size - 1})
    cuts.push_back(extra);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (uint64_t at : cuts) {
    if (at >= size) continue;
    out.push_back({Damage::TRUNCATE, name, at, 0});
    out.push_back({Damage::FLIP, name, at, uint8_t(1 + rng() % 255)});
  }
  for (int i = 0; i < (full ? 64 : 6); ++i)
    out.push_back({Damage::FLIP, name, rng() % size, uint8_t(1 + rng() % 255)});
  if (name.find(".chain.") != std::string::npos) out.push_back({Damage::REMOVE, name, 0, 0});
  return out;
}

void CopyFiles(const std::string& from, const std::string& to) {
  for (const std::string& name : FileNames(from))
    WriteFile(to + "/" + name, ReadFile(from + "/" + name));
}

// Copies the pristine files into a fresh directory and applies one damage to the copy.
void ApplyDamage(const std::string& pristine, const std::string& copy, const Damage& d) {
  CopyFiles(pristine, copy);
  std::string path = copy + "/" + d.file;
  if (d.kind == Damage::REMOVE) {
    ASSERT_EQ(unlink(path.c_str()), 0);
  } else if (d.kind == Damage::TRUNCATE) {
    ASSERT_EQ(truncate(path.c_str(), off_t(d.offset)), 0);
  } else {
    std::string b = ReadFile(path);
    b[d.offset] = char(uint8_t(b[d.offset]) ^ d.mask);
    WriteFile(path, b);
  }
}

uint64_t g_hook_calls = 0;
void CountTerminal(void*, const uint8_t*, uint64_t) { ++g_hook_calls; }
void CountDeadline(void*, const uint8_t*, uint32_t, uint64_t) { ++g_hook_calls; }

// Loads the damaged copy with the real load path. A refusal names the damaged file and leaves no trace in
// the index (no entry, no raised removal floor, no hook fired) or in the outputs; a load gives every
// identity exactly as written, at the seq written.
void CheckOutcome(const std::string& copy, const StorageKey* key, const std::string& file, const Model& want,
                  bool with_location) {
  TestIndex index;
  MakeIndex(index.get(), PARTITIONS, 256);
  index->terminal_hook = CountTerminal;
  index->deadline_hook = CountDeadline;
  g_hook_calls = 0;
  g_lines.clear();
  uint64_t seq = 99, segment = 99;
  CheckpointLanes lanes;
  memset(&lanes, 0xEE, sizeof(lanes));
  int rc = pidx_store_read(copy.c_str(), key, index.get(), &seq, &segment, &lanes);
  if (rc == 0) {
    EXPECT_EQ(seq, LAST_SEQ);
    ExpectSameIndex(want, index.get(), with_location);
    return;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_STRNE(pidx_store_last_read_cause(), "none");
  EXPECT_TRUE(Logged(copy + "/" + file)) << "no error names the file; cause " << pidx_store_last_read_cause()
                                         << (g_lines.empty() ? "" : "; logged: " + g_lines.back());
  EXPECT_EQ(pidx_store_live_count(index.get()), 0u);
  uint64_t floor = 0;
  for (uint32_t i = 0; i < PARTITIONS; ++i)
    floor = std::max(floor, index->slabs[i].highest_removed_seq.load());
  EXPECT_EQ(floor, 0u);
  EXPECT_EQ(g_hook_calls, 0u);
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(segment, 0u);
  EXPECT_EQ(lanes.lane_count, 0u);
}

class PidxDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLogCapture();
    quiet_ = fopen("/dev/null", "w");
    ledger_log_set_output(quiet_);
  }
  void TearDown() override {
    ledger_log_set_capture(nullptr);
    ledger_log_set_output(nullptr);
    if (quiet_ != nullptr) fclose(quiet_);
  }
  FILE* quiet_ = nullptr;
};

class PidxDamageSweep : public PidxDamage, public ::testing::WithParamInterface<Form> {};

}  // namespace

TEST_P(PidxDamageSweep, RefusesOrLoadsExactly) {
  Pristine p;
  WritePristine(GetParam(), &p);
  ASSERT_FALSE(HasFatalFailure());
  const bool full = FullSweep();
  std::mt19937_64 rng(77);
  uint64_t cases = 0;
  for (const std::string& name : FileNames(p.dir.path)) {
    // Every byte of a file the load reads is covered by a check; the previous generation is not read, so
    // the long sweep does not walk its rows.
    const bool read_by_load = name.find(".prev") == std::string::npos;
    std::string pristine_bytes = ReadFile(p.dir.path + "/" + name);
    for (const Damage& d : DamagesOf(name, pristine_bytes, rng, full && read_by_load)) {
      SCOPED_TRACE(Describe(d));
      TempDir copy;
      ApplyDamage(p.dir.path, copy.path, d);
      CheckOutcome(copy.path, p.key(), d.file, p.model, p.with_location);
      EXPECT_EQ(pidx_store_last_read_cause() != std::string("none"), read_by_load);
      ++cases;
      if (HasFailure()) return;  // the first failing damage is the one to read
    }
  }
  RecordProperty("damages", std::to_string(cases));
}

// A compact body damaged in its last row is refused before any row reaches the index: no removal floor
// raised, no hook fired.
TEST_F(PidxDamage, DamagedCompactBodyNeverReachesTheIndex) {
  TempDir d;
  TestIndex src;
  MakeIndex(src.get(), PARTITIONS, 256);
  std::mt19937_64 rng(31);
  FillShaped(src.get(), rng, 2000, false);
  ASSERT_EQ(pidx_store_write_compact_cov(d.path.c_str(), nullptr, src.get(), LAST_SEQ, 3, nullptr, 7), 0);
  std::string name = "partition_idx.dat";
  std::string b = ReadFile(d.path + "/" + name);
  b[b.size() - 10] ^= 0x40;
  WriteFile(d.path + "/" + name, b);
  CheckOutcome(d.path, nullptr, name, Model{}, false);
  EXPECT_STREQ(pidx_store_last_read_cause(), "integrity");
}

// A load refused after inserts began (a partition too small to take the file) empties the index and puts
// the removal floor back where it stood.
TEST_F(PidxDamage, RefusedLoadLeavesNoRemovalFloor) {
  TempDir d;
  TestIndex src, dst;
  MakeIndex(src.get(), PARTITIONS, 256);
  std::mt19937_64 rng(32);
  FillShaped(src.get(), rng, 3000, true);
  ASSERT_EQ(pidx_store_write_cov(d.path.c_str(), nullptr, src.get(), LAST_SEQ, 3, nullptr, 7), 0);
  ASSERT_EQ(partition_index_init_ex(dst.get(), nullptr, PARTITIONS, 64, 0, 64), 0);
  EXPECT_EQ(pidx_store_read(d.path.c_str(), nullptr, dst.get(), nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(pidx_store_last_read_cause(), "index-insert");
  EXPECT_TRUE(Logged(d.path + "/partition_idx.dat: partition insert failed"));
  EXPECT_EQ(pidx_store_live_count(dst.get()), 0u);
  for (uint32_t i = 0; i < PARTITIONS; ++i)
    EXPECT_EQ(dst->slabs[i].highest_removed_seq.load(), 0u) << "partition " << i;
}

// Manifest fields that the CRCs vouch for are still bounded before use: a shift that would wrap the bucket
// bit count, and partition counts outside the index's range, are refused, never shifted by.
TEST_F(PidxDamage, HostileManifestShapeIsRefused) {
  Pristine p;
  WritePristine(Form::CHAINED, &p);
  ASSERT_FALSE(HasFatalFailure());
  const std::string dat = p.dir.path + "/partition_idx.dat";
  PidxChainManifest pristine;
  int fd = open(dat.c_str(), O_RDONLY);
  ASSERT_EQ(pidx_chain_manifest_read_fd(fd, &pristine), 0);
  close(fd);
  struct Case {
    const char* name;
    uint32_t partition_count;
    uint32_t shift;
  } cases[] = {
      {"shift wrapping the bit count", 16, 0xFFFFFFFCu}, {"shift above the bucket bits", 1, 26},
      {"bucket bits above the limit", 16, 22},           {"no partitions", 0, 0},
      {"partition count not a power of two", 12, 1},     {"more partitions than an index has", 8192, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    CopyFiles(p.dir.path, copy.path);
    PidxChainManifest m = pristine;
    m.partition_count = c.partition_count;
    m.shift = c.shift;
    uint64_t live = m.header.entry_count;
    pidx_chain_manifest_encode(&m);
    ASSERT_EQ(m.header.entry_count, live);
    WriteFile(copy.path + "/partition_idx.dat", std::string(reinterpret_cast<char*>(m.bytes), m.byte_len));
    CheckOutcome(copy.path, p.key(), "partition_idx.dat", p.model, p.with_location);
    EXPECT_STREQ(pidx_store_last_read_cause(), "integrity");
  }
}

std::string FormName(const ::testing::TestParamInfo<Form>& info) { return FORM_NAMES[int(info.param)]; }

INSTANTIATE_TEST_SUITE_P(Forms, PidxDamageSweep,
                         ::testing::Values(Form::FULL, Form::COMPACT, Form::SEALED, Form::CHAINED), FormName);
