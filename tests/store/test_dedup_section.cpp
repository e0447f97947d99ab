// The dedup section of snapshots: in-memory writer and loads, header refusals, deadlines, merge rules,
// legacy versions, the streamed load, the stream writer (sized and spilled), CRC combination and the
// writers' failure accounting.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_mem_plan.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_pidx_internal.h"
#include "store/pidx_test_support.h"

using namespace pidxtest;

namespace {

// Each test builds a PartitionIndex, turns it into section bytes through the in-memory or the
// stream writer, often alters those bytes, and loads them into a second index or a collector to
// compare with the Model that Fill returned. Log capture starts before each test and ends after
// it, because many refusals are told apart by their logged reason alone. The temporary directory
// belongs to one test, so snapshot and spill files do not meet between tests.
class DedupSection : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLogCapture();
  }
  void TearDown() override { ledger_log_set_capture(nullptr); }
  TempDir dir;
};

// Owns the buffer a serialize call hands back and frees it on scope exit. The destructor also runs
// with null data, as when an empty index yields no section, and each serialize call gets its own
// Section so that no buffer is overwritten.
struct Section {
  uint8_t* data = nullptr;
  uint64_t len = 0;
  ~Section() { pidx_dedup_free(data); }
  // Copies the buffer, so a test can damage the string while the section itself stays intact for
  // the next case.
  std::string bytes() const { return std::string(reinterpret_cast<char*>(data), len); }
};

// What a section keeps of an entry: everything but location and flags.
Model WithoutLocations(Model m) {
  // The parameter is a copy, so the caller's model keeps its locations. Only location is cleared;
  // flags pass through unchanged.
  for (auto& kv : m)
    kv.second.location = 0;
  return m;
}

void ExpectSameRows(const Model& want, PartitionIndex* got) { ExpectSameIndex(WithoutLocations(want), got, false, false); }

// The number of calls is kept beside the rows because the map merges repeated ids and cannot show
// how the rows were batched.
struct Collected {
  Model rows;
  uint32_t calls = 0;
};
int collect(void* user, const PartitionEntry* entries, uint32_t count) {
  auto* c = static_cast<Collected*>(user);
  ++c->calls;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(entries[i].state, PARTITION_SLOT_USED);
    EXPECT_EQ(entries[i].location, 0u);
    EXPECT_EQ(entries[i].flags, 0u);
    // The entry is copied into the map, so nothing collected points into the loader's batch once
    // the callback returns.
    c->rows[*reinterpret_cast<const Id*>(entries[i].id)] = entries[i];
  }
  return 0;
}

// With equal sizes, finding each wanted id in got is enough to prove that the key sets match, so
// no second pass is needed. Location and flags are left out of the comparison.
bool SameRows(const Model& want, const Model& got) {
  if (want.size() != got.size()) return false;
  for (const auto& kv : want) {
    auto it = got.find(kv.first);
    if (it == got.end()) return false;
    const PartitionEntry &a = kv.second, &b = it->second;
    if (a.kind != b.kind || a.phase != b.phase || a.seq != b.seq || a.result != b.result || a.deadline != b.deadline)
      return false;
  }
  return true;
}

uint32_t Crc(const std::string& b) { return wal_crc32(b.data(), b.size()); }

// A legacy section (version 1 or 2) built by hand, optionally with a deadline trailer.
std::string Legacy(uint32_t version, uint32_t stride, const std::vector<PartitionEntry>& rows, uint64_t coverage,
                   bool trailer) {
  // Rows are encoded at the full 46 bytes and cut to stride. At 34 bytes the id, status and phase
  // survive while seq and index_in_frame are lost, which is why LegacyVersions expects zeros
  // there.
  std::string body;
  for (const auto& e : rows) {
    uint8_t r[46];
    DedupSectionRow row{};
    memcpy(row.id, e.id, 32);
    row.status = e.kind;
    row.phase = e.phase;
    row.seq = e.seq;
    row.index_in_frame = uint32_t(e.result);
    dedup_row_encode(row, r);
    body.append(reinterpret_cast<char*>(r), stride);
  }
  // Version 2 has 8 more header bytes than version 1, holding the coverage at offset 16. For
  // version 1 the coverage argument goes nowhere.
  std::string h(version == 2 ? 24 : 16, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&h[0]);
  put_u32le(p, DEDUP_SECTION_MAGIC);
  put_u16le(p + 4, uint16_t(version));
  put_u16le(p + 6, uint16_t(stride));
  put_u32le(p + 8, uint32_t(rows.size()));
  // The CRC covers the rows as cut to stride, not the 46-byte encodings, and does not cover the
  // header.
  put_u32le(p + 12, Crc(body));
  if (version == 2) put_u64le(p + 16, coverage);
  std::string out = h + body;
  if (trailer) {
    std::string dl;
    for (const auto& e : rows) {
      uint8_t d[8];
      put_u64le(d, e.deadline);
      dl.append(reinterpret_cast<char*>(d), 8);
    }
    // The trailer is a 16-byte header followed by 8 bytes per row in row order. Its CRC covers the
    // deadline values alone, and its last four bytes stay zero.
    std::string t(16, '\0');
    uint8_t* q = reinterpret_cast<uint8_t*>(&t[0]);
    put_u32le(q, DEDUP_EXPIRY_MAGIC);
    put_u32le(q + 4, uint32_t(rows.size()));
    put_u32le(q + 8, Crc(dl));
    out += t + dl;
  }
  return out;
}

// An upto of 0 sets no limit on seq. MergeRulesAndUpto passes a real limit to the same load
// function.
int LoadBytes(PartitionIndex* index, const std::string& b, uint64_t* uncovered, uint64_t upto = 0) {
  return pidx_store_load_dedup_upto(index, 0, reinterpret_cast<const uint8_t*>(b.data()), b.size(), uncovered, upto);
}

}  // namespace

// Every live entry comes back with status, phase, terminal seq, index within the frame and deadline.
TEST_F(DedupSection, InMemoryRoundTrip) {
  TestIndex src, dst;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(201);
  Model model = Fill(src.get(), rng, 20000);
  Section s;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 0, &s.data, &s.len), 0);
  EXPECT_EQ(s.len, pidx_dedup_blob_len(model.size()));
  // The layout is a 48-byte header, 46 bytes per row and then 8 bytes of deadline per row, so
  // 20000 rows take 48 + 54 * 20000 = 1080048 bytes.
  EXPECT_EQ(s.len, 48 + 54 * model.size());
  MakeIndex(dst.get(), 16, 256);
  // Starts at a value no correct load reports here, so the zero checked below must have been
  // written by the call.
  uint64_t uncovered = 9;
  ASSERT_EQ(pidx_store_load_dedup(dst.get(), 0, s.data, s.len, &uncovered), 0);
  EXPECT_EQ(uncovered, 0u);
  ExpectSameRows(model, dst.get());
  EXPECT_EQ(pidx_store_dedup_exp_ok(s.data, s.len), 1);
  EXPECT_EQ(pidx_store_dedup_peek_coverage(s.data, s.len, &uncovered), 0);
  EXPECT_EQ(uncovered, 0u);
  // Batches: every row handed out, nothing inserted.
  TestIndex batched;
  MakeIndex(batched.get(), 16, 256);
  Collected c;
  ASSERT_EQ(pidx_store_load_dedup_upto_batches(batched.get(), 0, s.data, s.len, &uncovered, 0, collect, &c), 0);
  EXPECT_TRUE(SameRows(WithoutLocations(model), c.rows));
  // Batches hold up to 1024 rows and the last may be partial: 20000 rows give (20000 + 1023) /
  // 1024 = 20 calls.
  EXPECT_EQ(c.calls, (model.size() + 1023) / 1024);
  EXPECT_EQ(pidx_store_live_count(batched.get()), 0u);
}

TEST_F(DedupSection, EmptyIndexAndCoverageOnly) {
  TestIndex src;
  MakeIndex(src.get(), 4, 128);
  Section none;
  // With no rows and no coverage there is nothing to record, so the call succeeds without a
  // buffer. A coverage of 7 alone is enough to produce a bare 48-byte header.
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 0, &none.data, &none.len), 0);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.len, 0u);
  Section cov;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 7, &cov.data, &cov.len), 0);
  ASSERT_EQ(cov.len, 48u);
  EXPECT_EQ(get_u32le(cov.data + 24), 0u);
  EXPECT_EQ(get_u32le(cov.data + 28), 0u);
  uint64_t uncovered = 0;
  EXPECT_EQ(pidx_store_dedup_peek_coverage(cov.data, cov.len, &uncovered), 0);
  EXPECT_EQ(uncovered, 7u);
  // Extra rows without deadlines are refused.
  DedupSectionRow extra{};
  Section bad;
  EXPECT_EQ(pidx_store_serialize_dedup_ex(src.get(), &extra, 1, 0, &bad.data, &bad.len), -1);
  // The refusal leaves the output pointer null, so the Section destructor has no half-built buffer
  // to release.
  EXPECT_EQ(bad.data, nullptr);
}

// Extra rows (the cold tier's identities) follow the index's rows with their deadlines.
TEST_F(DedupSection, ExtraRowsWithDeadlines) {
  TestIndex src, dst;
  MakeIndex(src.get(), 4, 128);
  std::mt19937_64 rng(202);
  Model model = Fill(src.get(), rng, 100);
  std::vector<DedupSectionRow> extra(3);
  // The zero between two real deadlines shows that a row without a deadline still takes its place
  // in the column; skipping it would move 33 onto the second row.
  std::vector<uint64_t> deadlines = {11, 0, 33};
  for (size_t i = 0; i < extra.size(); ++i) {
    PartitionEntry e = RandomEntry(rng);
    memcpy(extra[i].id, e.id, 32);
    extra[i].status = e.kind;
    extra[i].phase = e.phase;
    extra[i].seq = e.seq;
    extra[i].index_in_frame = uint32_t(e.result);
    e.deadline = deadlines[i];
    e.location = 0;
    // The model gains the extra rows exactly as a load should return them, with location 0, so one
    // comparison covers both the index's rows and the appended ones.
    model[*reinterpret_cast<const Id*>(e.id)] = e;
  }
  Section s;
  ASSERT_EQ(pidx_store_serialize_dedup_ex_exp(src.get(), extra.data(), deadlines.data(), 3, 0, &s.data, &s.len), 0);
  MakeIndex(dst.get(), 4, 128);
  uint64_t uncovered = 1;
  ASSERT_EQ(pidx_store_load_dedup(dst.get(), 0, s.data, s.len, &uncovered), 0);
  ExpectSameRows(model, dst.get());
}

// Header refusals, each with its reason, before any row is used.
TEST_F(DedupSection, MalformedHeadersAreRefused) {
  TestIndex src;
  MakeIndex(src.get(), 4, 128);
  std::mt19937_64 rng(203);
  Fill(src.get(), rng, 50);
  Section s;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 0, &s.data, &s.len), 0);
  // The header's last four bytes, at offset 44, hold the CRC of the 44 before them. Recomputing it
  // after an edit leaves the edited field as the only thing wrong, so the logged reason must name
  // that field and not the checksum.
  auto reheader = [](std::string b) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&b[0]);
    put_u32le(p + 44, wal_crc32(p, 44));
    return b;
  };
  struct Case {
    const char* name;
    // The lambdas have different types, and some capture reheader, so std::function is what lets
    // them share one array. The row case flips a bit at 48 + 46 * 3 + 10 = 196, which is byte 10
    // of the fourth row, and leaves the header valid.
    std::function<std::string(std::string)> damage;
    const char* reason;
  } cases[] = {
      {"extra byte", [](std::string b) { return b + "x"; }, "length is not the one the count implies"},
      {"reserved set", [&](std::string b) { b[33] = 1; return reheader(b); }, "reserved header field set"},
      {"stride", [&](std::string b) { b[6] = 34; return reheader(b); }, "unknown entry stride"},
      {"header crc", [](std::string b) { b[17] ^= 1; return b; }, "header CRC mismatch"},
      {"count overflow", [&](std::string b) { put_u64le(reinterpret_cast<uint8_t*>(&b[8]), ~0ULL); return reheader(b); },
       "count overflows the section size"},
      {"row bit", [](std::string b) { b[48 + 46 * 3 + 10] ^= 1; return b; }, "entries CRC mismatch"},
      {"short header", [](std::string b) { return b.substr(0, 40); }, "truncated header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a reason logged by an earlier case could satisfy the check for the current
    // one.
    g_lines.clear();
    std::string b = c.damage(s.bytes());
    TestIndex dst;
    MakeIndex(dst.get(), 4, 128);
    uint64_t uncovered = 0;
    EXPECT_EQ(LoadBytes(dst.get(), b, &uncovered), -1);
    // A refused section counts as one uncovered, so the caller learns from this value as well as
    // from the return code that the set is incomplete.
    EXPECT_EQ(uncovered, 1u);
    EXPECT_EQ(pidx_store_live_count(dst.get()), 0u);
    EXPECT_TRUE(Logged(std::string("refused: ") + c.reason));
  }
}

// A damaged deadline keeps the rows loadable, drops every deadline and reports the set as not covered.
TEST_F(DedupSection, BadDeadlinesDropOnlyDeadlines) {
  TestIndex src, dst;
  MakeIndex(src.get(), 4, 128);
  std::mt19937_64 rng(204);
  Model model = Fill(src.get(), rng, 200);
  Section s;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 0, &s.data, &s.len), 0);
  std::string b = s.bytes();
  // The deadline column ends the section, so the third byte from the end falls in the last row's
  // deadline. The header and the rows before it still verify.
  b[b.size() - 3] ^= 0x40;
  MakeIndex(dst.get(), 4, 128);
  uint64_t uncovered = 0;
  ASSERT_EQ(LoadBytes(dst.get(), b, &uncovered), 0);
  EXPECT_EQ(uncovered, 1u);
  EXPECT_TRUE(Logged("dedup deadlines CRC mismatch"));
  for (auto& kv : model)
    kv.second.deadline = 0;
  ExpectSameRows(model, dst.get());
  EXPECT_EQ(pidx_store_dedup_exp_ok(reinterpret_cast<const uint8_t*>(b.data()), b.size()), 0);
}

// Merging into a populated index: newer entries win, an open hold gains a missing deadline, upto filters.
TEST_F(DedupSection, MergeRulesAndUpto) {
  std::mt19937_64 rng(205);
  PartitionEntry newer = RandomEntry(rng), hold = RandomEntry(rng), late = RandomEntry(rng), fresh = RandomEntry(rng);
  newer.seq = 50;
  newer.phase = PHASE_POSTED;
  hold.phase = PHASE_PENDING;
  hold.seq = 40;
  hold.deadline = 0;
  late.seq = 101;
  fresh.seq = 60;
  TestIndex src, dst;
  MakeIndex(src.get(), 4, 128);
  // Copying the entries keeps their ids, so the section's rows collide with the ones inserted into
  // dst instead of being added beside them.
  PartitionEntry newer_old = newer, hold_row = hold;
  newer_old.seq = 30;
  newer_old.phase = PHASE_VOIDED;
  hold_row.deadline = 777;
  for (const PartitionEntry& e : {newer_old, hold_row, late, fresh})
    ASSERT_EQ(Insert(src.get(), e), 0);
  Section s;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 0, &s.data, &s.len), 0);
  MakeIndex(dst.get(), 4, 128);
  for (const PartitionEntry& e : {newer, hold})
    ASSERT_EQ(Insert(dst.get(), e), 0);
  uint64_t uncovered = 0;
  ASSERT_EQ(pidx_store_load_dedup_upto(dst.get(), 0, s.data, s.len, &uncovered, 100), 0);
  Model got = ModelOf(dst.get());
  ASSERT_EQ(got.size(), 3u);  // late (seq 101) is above upto
  // The map's operator[] would create a blank entry for a missing id. The seq check after it would
  // then see 0 instead of 50.
  const PartitionEntry& n = got[*reinterpret_cast<const Id*>(newer.id)];
  EXPECT_EQ(n.seq, 50u);
  EXPECT_EQ(n.phase, PHASE_POSTED);
  EXPECT_EQ(n.kind, newer.kind);
  const PartitionEntry& h = got[*reinterpret_cast<const Id*>(hold.id)];
  EXPECT_EQ(h.deadline, 777u);
  EXPECT_EQ(h.seq, 40u);
  EXPECT_EQ(h.kind, hold.kind);
  EXPECT_EQ(got.count(*reinterpret_cast<const Id*>(fresh.id)), 1u);
}

// Versions 1 and 2: short rows read with seq 0, the deadline trailer is used when it verifies.
TEST_F(DedupSection, LegacyVersions) {
  std::mt19937_64 rng(206);
  std::vector<PartitionEntry> rows;
  for (int i = 0; i < 40; ++i) {
    PartitionEntry e = RandomEntry(rng, false);
    e.location = 0;
    rows.push_back(e);
  }
  Model full, short_rows;
  // Taken by value: full receives the entry unchanged first, and then the same copy is stripped
  // down to what a 34-byte row can hold.
  for (auto e : rows) {
    full[*reinterpret_cast<const Id*>(e.id)] = e;
    e.seq = 0;
    e.result = 0;
    e.deadline = 0;
    short_rows[*reinterpret_cast<const Id*>(e.id)] = e;
  }
  Model no_deadlines = full;
  for (auto& kv : no_deadlines)
    kv.second.deadline = 0;
  // A missing trailer is not damage: the deadlines read as 0, exp_ok stays 1 and uncovered is the
  // header's coverage, 5 in the second case. The last case keeps 16 + 1840 + 20 bytes, so the
  // trailer's header is whole but only 4 of its 320 deadline bytes remain. The rows still load,
  // while uncovered becomes 1 and exp_ok 0.
  struct Case {
    const char* name;
    std::string bytes;
    const Model* want;
    uint64_t uncovered;
    int exp_ok;
  } cases[] = {
      {"v1 stride 34", Legacy(1, 34, rows, 0, false), &short_rows, 0, 1},
      {"v2 stride 46 no trailer", Legacy(2, 46, rows, 5, false), &no_deadlines, 5, 1},
      {"v2 stride 46 trailer", Legacy(2, 46, rows, 0, true), &full, 0, 1},
      {"v1 stride 46 bad trailer", Legacy(1, 46, rows, 0, true).substr(0, 16 + 46 * 40 + 20), &no_deadlines, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIndex dst;
    MakeIndex(dst.get(), 4, 128);
    uint64_t uncovered = 99;
    ASSERT_EQ(LoadBytes(dst.get(), c.bytes, &uncovered), 0);
    EXPECT_EQ(uncovered, c.uncovered);
    ExpectSameRows(*c.want, dst.get());
    EXPECT_EQ(pidx_store_dedup_exp_ok(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.exp_ok);
  }
}

// The writer does put such a row in the section; it is the loads that drop it. The row is inserted
// straight into src and kept out of the model, so a match with the model proves that it was left
// behind.
TEST_F(DedupSection, LeakedReserveRowsAreNeverUsed) {
  TestIndex src, dst;
  MakeIndex(src.get(), 4, 128);
  std::mt19937_64 rng(207);
  Model model = Fill(src.get(), rng, 30);
  PartitionEntry leaked = RandomEntry(rng);
  // The loads recognise the row by its fields, so phase, kind and seq are all fixed here instead
  // of being left to the random entry.
  leaked.phase = PHASE_VOIDED;
  leaked.kind = 18;
  leaked.seq = 0;
  ASSERT_EQ(Insert(src.get(), leaked), 0);
  Section s;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 0, &s.data, &s.len), 0);
  // The counter runs for the whole process, so the test compares it with its value just before the
  // load and not with zero.
  uint64_t before = pidx_store_leaked_reserve_scrubbed_total();
  MakeIndex(dst.get(), 4, 128);
  uint64_t uncovered = 0;
  ASSERT_EQ(pidx_store_load_dedup(dst.get(), 0, s.data, s.len, &uncovered), 0);
  ExpectSameRows(model, dst.get());
  EXPECT_EQ(pidx_store_leaked_reserve_scrubbed_total(), before + 1);
  EXPECT_TRUE(Logged("snapshot dedup set: dropped 1"));
  // Streamed: never handed to the callback either.
  std::string path = dir.path + "/snap";
  // The six bytes of prefix match the offset of 6 passed to the loader, which shows that it reads
  // from the given offset and not from the start of the file.
  WriteFile(path, "PREFIX" + s.bytes());
  int fd = open(path.c_str(), O_RDONLY);
  Collected c;
  ASSERT_EQ(pidx_store_load_dedup_from_fd(fd, 6, s.len, Crc(s.bytes()), collect, &c, &uncovered), 0);
  close(fd);
  EXPECT_TRUE(SameRows(WithoutLocations(model), c.rows));
  EXPECT_TRUE(Logged("streamed snapshot dedup set: dropped 1"));
}

// The streamed load verifies the whole region against the section table's CRC before any row goes out.
TEST_F(DedupSection, StreamedLoad) {
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(208);
  Model model = Fill(src.get(), rng, 9000);
  Section s;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 0, &s.data, &s.len), 0);
  std::string path = dir.path + "/snap";
  WriteFile(path, std::string(100, 'z') + s.bytes() + "tail");
  int fd = open(path.c_str(), O_RDONLY);
  Collected c;
  uint64_t uncovered = 0;
  int lost = 9;
  // One flipped bit in the expected CRC refuses the whole region. The callback has not run by
  // then, so the same collector can be used for the good load that follows. lost becomes 0 because
  // a refusal is not a loss of deadlines.
  EXPECT_EQ(pidx_store_load_dedup_from_fd_ex(fd, 100, s.len, Crc(s.bytes()) ^ 1, collect, &c, &uncovered, &lost), -1);
  EXPECT_EQ(c.calls, 0u);
  EXPECT_EQ(uncovered, 1u);
  EXPECT_EQ(lost, 0);
  ASSERT_EQ(pidx_store_load_dedup_from_fd_ex(fd, 100, s.len, Crc(s.bytes()), collect, &c, &uncovered, &lost), 0);
  EXPECT_EQ(uncovered, 0u);
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(SameRows(WithoutLocations(model), c.rows));
  // Streamed batches hold up to 4096 rows, four times the in-memory figure: 9000 rows give (9000 +
  // 4095) / 4096 = 3 calls.
  EXPECT_EQ(c.calls, (model.size() + 4095) / 4096);
  close(fd);
  // Damaged deadlines in a streamed region: rows still out, deadlines lost.
  std::string b = s.bytes();
  b[b.size() - 1] ^= 1;
  WriteFile(path, b);
  fd = open(path.c_str(), O_RDONLY);
  Collected d;
  // The region CRC is computed over the damaged bytes, so the outer check passes and the section's
  // own deadline CRC is what catches the change. With the old CRC the load would be refused
  // outright.
  ASSERT_EQ(pidx_store_load_dedup_from_fd_ex(fd, 0, b.size(), Crc(b), collect, &d, &uncovered, &lost), 0);
  close(fd);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(uncovered, 1u);
  EXPECT_EQ(d.rows.size(), model.size());
}

// An index whose partitions are capped cannot take a large set; an ample one can.
TEST_F(DedupSection, OverflowCheck) {
  TestIndex src;
  MakeIndex(src.get(), 4, 256);
  std::mt19937_64 rng(209);
  Fill(src.get(), rng, 4000);
  Section s;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 0, &s.data, &s.len), 0);
  TestIndex capped, ample;
  // Spreading 4000 rows over 4 partitions puts at least 1000 in the fullest one, far beyond the
  // 256 this index allows, so the result does not depend on how the random ids fall.
  ASSERT_EQ(partition_index_init_ex(capped.get(), nullptr, 4, 128, 0, 256), 0);
  MakeIndex(ample.get(), 4, 256);
  uint64_t rows = 0;
  uint32_t part = 99;
  // The check names an offending partition and its row count without loading anything, and the
  // load further down refuses the same section.
  EXPECT_EQ(pidx_store_dedup_overflows_resident(capped.get(), 0, s.data, s.len, 0, 0, &rows, &part), 1);
  EXPECT_LT(part, 4u);
  EXPECT_GT(rows, 256u);
  EXPECT_EQ(pidx_store_dedup_overflows_resident(ample.get(), 0, s.data, s.len, 0, 0, &rows, &part), 0);
  EXPECT_EQ(pidx_store_dedup_overflows_resident(nullptr, 0, s.data, s.len, 0, 0, &rows, &part), -1);
  uint64_t uncovered = 0;
  // Skipping the overflow check does not let a large set in: the load itself fails instead of
  // keeping a part of the rows and reporting success.
  EXPECT_EQ(pidx_store_load_dedup(capped.get(), 0, s.data, s.len, &uncovered), -1);
  EXPECT_TRUE(Logged("did not fit the resident dedup index"));
}

// ---- stream writer ----

TEST_F(DedupSection, CrcCombine) {
  const uint8_t ab[] = {0x61, 0x62}, c[] = {0x63}, abc[] = {0x61, 0x62, 0x63};
  // The third argument is the length of the second piece. With length 0 the first CRC must come
  // back untouched, whatever the second one is.
  EXPECT_EQ(pidx_crc32_combine(0x12345678, 0x9abcdef0, 0), 0x12345678u);
  EXPECT_EQ(pidx_crc32_combine(wal_crc32(ab, 2), wal_crc32(c, 1), 1), wal_crc32(abc, 3));
  std::mt19937_64 rng(210);
  std::vector<uint8_t> big(100000);
  for (auto& x : big)
    x = uint8_t(rng());
  // The cuts leave tails of 99999, 95905 and 22223 bytes, so short and long pieces appear on both
  // sides and the lengths are not powers of two.
  for (size_t cut : {size_t(1), size_t(4095), size_t(77777)})
    EXPECT_EQ(pidx_crc32_combine(wal_crc32(big.data(), cut), wal_crc32(big.data() + cut, big.size() - cut),
                                 big.size() - cut),
              wal_crc32(big.data(), big.size()));
}

TEST_F(DedupSection, SizedStreamCounts) {
  std::string path = dir.path + "/snap";
  std::mt19937_64 rng(211);
  PartitionEntry e[4];
  for (auto& x : e)
    x = RandomEntry(rng);
  auto put = [&](DedupSectionStream* s, int i) {
    return pidx_dedup_stream_put(s, &e[i], e[i].kind, e[i].phase, e[i].seq, uint32_t(e[i].result), e[i].deadline);
  };
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The row count is announced up front and becomes a contract: finish fails on fewer rows and put
  // refuses more. The offset of 10 leaves room before the section that the writer must not count
  // in len or crc.
  DedupSectionStream* s = pidx_dedup_stream_begin_sized(fd, 10, nullptr, 3);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(put(s, i), 0);
  uint64_t len = 0;
  uint32_t crc = 0;
  ASSERT_EQ(pidx_dedup_stream_finish(s, 0, &len, &crc), 0);
  EXPECT_EQ(len, 48u + 162u);
  std::string b = ReadFile(path).substr(10);
  ASSERT_EQ(b.size(), len);
  EXPECT_EQ(crc, Crc(b));
  TestIndex dst;
  MakeIndex(dst.get(), 4, 128);
  uint64_t uncovered = 9;
  ASSERT_EQ(LoadBytes(dst.get(), b, &uncovered), 0);
  EXPECT_EQ(uncovered, 0u);
  EXPECT_EQ(pidx_store_live_count(dst.get()), 3u);

  s = pidx_dedup_stream_begin_sized(fd, 0, nullptr, 3);
  ASSERT_EQ(put(s, 0), 0);
  ASSERT_EQ(put(s, 1), 0);
  // Two rows of an announced three give -2, which sets a wrong count apart from the -1 of other
  // failures. finish ends the stream even when it fails, so no abort follows.
  EXPECT_EQ(pidx_dedup_stream_finish(s, 0, &len, &crc), -2);
  s = pidx_dedup_stream_begin_sized(fd, 0, nullptr, 3);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(put(s, i), 0);
  EXPECT_EQ(put(s, 3), -1);
  // A refused put leaves the stream open. The mismatch has to be read before the abort, which ends
  // the stream.
  EXPECT_EQ(pidx_dedup_stream_mismatched(s), 1);
  pidx_dedup_stream_abort(s);
  close(fd);
}

TEST_F(DedupSection, StreamWithoutRows) {
  std::string path = dir.path + "/snap";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  uint64_t len = 9;
  uint32_t crc = 9;
  // Like the in-memory writer, a stream with no rows and no coverage produces no section, so the
  // file stays at 0 bytes and len is reset from 9 to 0.
  ASSERT_EQ(pidx_dedup_stream_finish(pidx_dedup_stream_begin(fd, 0, nullptr), 0, &len, &crc), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(SizeOf(path), 0);
  ASSERT_EQ(pidx_dedup_stream_finish(pidx_dedup_stream_begin_sized(fd, 0, nullptr, 0), 5, &len, &crc), 0);
  EXPECT_EQ(len, 48u);
  std::string b = ReadFile(path);
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(crc, Crc(b));
  EXPECT_EQ(get_u32le(reinterpret_cast<const uint8_t*>(b.data()) + 24), 0u);
  uint64_t uncovered = 0;
  EXPECT_EQ(pidx_store_dedup_peek_coverage(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &uncovered), 0);
  EXPECT_EQ(uncovered, 5u);
  close(fd);
  EXPECT_EQ(pidx_dedup_stream_begin(-1, 0, nullptr), nullptr);
  // An overlong spill directory is refused at begin. A directory that is merely missing passes
  // begin and fails at finish, as FailureAccounting shows.
  EXPECT_EQ(pidx_dedup_stream_begin(fd, 0, std::string(1024, 'a').c_str()), nullptr);
}

// Spilled and sized streams of the resident index produce exactly the in-memory writer's bytes, with a
// fixed footprint however many rows spill.
TEST_F(DedupSection, StreamsMatchInMemoryWriter) {
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(212);
  Model model = Fill(src.get(), rng, 30000);
  Section ram;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 3, &ram.data, &ram.len), 0);
  EXPECT_EQ(pidx_dedup_stream_footprint_bytes(), 132224u);
  std::string spill_dir = dir.path + "/spill";
  ASSERT_EQ(mkdir(spill_dir.c_str(), 0700), 0);
  for (int sized = 0; sized <= 1; ++sized) {
    SCOPED_TRACE(sized);
    std::string path = dir.path + "/snap" + std::to_string(sized);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // Both forms start at offset 4096 with the same rows and coverage, so they can be held to the
    // same bytes. The sized form needs the exact number of rows that put_resident will deliver.
    DedupSectionStream* s = sized ? pidx_dedup_stream_begin_sized(fd, 4096, spill_dir.c_str(), model.size())
                                  : pidx_dedup_stream_begin(fd, 4096, spill_dir.c_str());
    ASSERT_NE(s, nullptr);
    ledger_mem_note_reset();
    ASSERT_EQ(pidx_dedup_stream_put_resident(s, src.get()), 0);
    // The footprint plus one partition's copy buffer, whatever the row count.
    EXPECT_LE(ledger_mem_noted(11), 132224u + 4096u * 64u);
    uint64_t len = 0;
    uint32_t crc = 0;
    ASSERT_EQ(pidx_dedup_stream_finish(s, 3, &len, &crc), 0);
    close(fd);
    std::string b = ReadFile(path).substr(4096);
    EXPECT_EQ(len, ram.len);
    EXPECT_EQ(crc, Crc(b));
    EXPECT_TRUE(b == ram.bytes());
  }
}

// Spilled deadlines that change on disk before finish are caught by the read-back CRC.
TEST_F(DedupSection, SpillChangedOnDiskFailsFinish) {
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(213);
  Fill(src.get(), rng, 10000);
  std::string spill_dir = dir.path + "/spill";
  ASSERT_EQ(mkdir(spill_dir.c_str(), 0700), 0);
  int fd = open((dir.path + "/snap").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  DedupSectionStream* s = pidx_dedup_stream_begin(fd, 0, spill_dir.c_str());
  // 10000 rows carry 80000 bytes of deadlines. The test relies on early ones having reached the
  // spill file by now; if they were still buffered, a later flush could write over the damage.
  ASSERT_EQ(pidx_dedup_stream_put_resident(s, src.get()), 0);
  // Find the spill file among this process's descriptors by its directory and scribble on it.
  int spill = -1;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* de = readdir(d)) {
    char link[1024] = {0};
    std::string p = std::string("/proc/self/fd/") + de->d_name;
    // readlink adds no terminator, so the zeroed buffer and the size less one keep the string
    // bounded. rfind at position 0 is a prefix test, which still matches if the file was unlinked,
    // since the kernel appends its mark at the end. Entries that are not links make readlink fail
    // and are skipped.
    if (readlink(p.c_str(), link, sizeof(link) - 1) > 0 && std::string(link).rfind(spill_dir, 0) == 0)
      spill = atoi(de->d_name);
  }
  closedir(d);
  ASSERT_GE(spill, 0);
  ASSERT_EQ(pwrite(spill, "garbage!", 8, 64), 8);
  uint64_t total = pidx_store_dexp_write_failures_total(1);
  uint64_t len = 0;
  uint32_t crc = 0;
  EXPECT_EQ(pidx_dedup_stream_finish(s, 0, &len, &crc), -1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(pidx_store_dexp_write_failures_total(1), total + 1);
  EXPECT_TRUE(Logged("spilled deadlines changed on disk"));
  close(fd);
}

// Leftover spill files are swept only from the node's own spill directory, never from a shared one.
TEST_F(DedupSection, SpillSweepOnlyInPrivateDirectory) {
  std::string priv = dir.path + "/spill", shared = dir.path + "/shared";
  ASSERT_EQ(mkdir(priv.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  WriteFile(priv + "/.dedup-dexp-spill.abc123", "old");
  WriteFile(shared + "/.dedup-dexp-spill.xyz789", "another process's live spill");
  const char* old_tmp = getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer getenv returned. From here on
  // old_tmp serves only to tell whether the variable was set.
  std::string saved = old_tmp ? old_tmp : "";
  setenv("TMPDIR", shared.c_str(), 1);
  std::mt19937_64 rng(214);
  PartitionEntry e = RandomEntry(rng);
  for (const std::string* where : {&shared, &priv}) {
    int fd = open((dir.path + "/snap").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // A null directory makes the stream spill under TMPDIR, which now points at shared. Naming
    // priv marks the directory as the node's own, and that is what permits the sweep.
    DedupSectionStream* s = pidx_dedup_stream_begin(fd, 0, where == &priv ? priv.c_str() : nullptr);
    ASSERT_EQ(pidx_dedup_stream_put(s, &e, e.kind, e.phase, e.seq, uint32_t(e.result), e.deadline), 0);
    uint64_t len = 0;
    uint32_t crc = 0;
    ASSERT_EQ(pidx_dedup_stream_finish(s, 0, &len, &crc), 0);
    close(fd);
  }
  // An unset TMPDIR is removed again instead of being set to an empty string, because later code
  // can tell the two apart.
  if (old_tmp != nullptr)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_TRUE(Exists(shared + "/.dedup-dexp-spill.xyz789"));
  EXPECT_FALSE(Exists(priv + "/.dedup-dexp-spill.abc123"));
}

// Two stream failures of a live snapshot within a minute: one warning, a run of two, reset by a success.
TEST_F(DedupSection, FailureAccounting) {
  // The class entered here decides which run the failures count towards. The previous one is kept
  // and handed back at the end, so later tests are not counted under this class.
  int prev = pidx_store_dexp_class_enter(1);
  std::string missing = dir.path + "/no-such-dir";
  std::mt19937_64 rng(215);
  PartitionEntry e = RandomEntry(rng);
  int fd = open((dir.path + "/snap").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  uint64_t total = pidx_store_dexp_write_failures_total(1);
  for (int i = 0; i < 2; ++i) {
    DedupSectionStream* s = pidx_dedup_stream_begin(fd, 0, missing.c_str());
    // The put succeeds although the spill directory does not exist. The failure shows only at
    // finish, so a caller cannot take a successful put as proof that the section will be written.
    ASSERT_EQ(pidx_dedup_stream_put(s, &e, e.kind, e.phase, e.seq, uint32_t(e.result), e.deadline), 0);
    uint64_t len;
    uint32_t crc;
    EXPECT_EQ(pidx_dedup_stream_finish(s, 0, &len, &crc), -1);
  }
  // The writer's figure is the larger of its two classes' runs; the periodic class is untouched here.
  uint64_t periodic = pidx_store_dexp_write_failures_consecutive_class(1, 0);
  EXPECT_EQ(pidx_store_dexp_write_failures_consecutive_class(1, 1), 2u);
  // The other class may carry a run from earlier in the process, so the expected figure is the
  // larger of the two. With a periodic run of 0 it is 2.
  EXPECT_EQ(pidx_store_dexp_write_failures_consecutive(1), std::max<uint64_t>(2, periodic));
  EXPECT_EQ(pidx_store_dexp_write_failures_total(1), total + 2);
  EXPECT_EQ(CountLogged("streaming dedup section writer failed for a live snapshot / ship build"), 1);
  EXPECT_TRUE(Logged("could not create the dedup deadline spill file"));
  // One empty success keeps the run (a failure came since the last attempt); a section with rows ends it.
  uint64_t len;
  uint32_t crc;
  ASSERT_EQ(pidx_dedup_stream_finish(pidx_dedup_stream_begin(fd, 0, nullptr), 0, &len, &crc), 0);
  EXPECT_EQ(pidx_store_dexp_write_failures_consecutive_class(1, 1), 2u);
  // This time the spill directory exists and a row is written, so the run drops to 0 and the
  // writer's figure falls back to the periodic class alone.
  DedupSectionStream* s = pidx_dedup_stream_begin(fd, 0, dir.path.c_str());
  ASSERT_EQ(pidx_dedup_stream_put(s, &e, e.kind, e.phase, e.seq, uint32_t(e.result), e.deadline), 0);
  ASSERT_EQ(pidx_dedup_stream_finish(s, 0, &len, &crc), 0);
  EXPECT_EQ(pidx_store_dexp_write_failures_consecutive_class(1, 1), 0u);
  EXPECT_EQ(pidx_store_dexp_write_failures_consecutive(1), periodic);
  close(fd);
  pidx_store_dexp_class_leave(prev);
}
