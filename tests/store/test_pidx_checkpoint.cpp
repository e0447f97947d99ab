// The full partition-index checkpoint: round trips of every written form, reading of the older forms,
// refusals of damaged files, the sealed form (its per-file nonce, the older sealed form, refusal of a file
// that is not sealed with the node's key), generations, and kill -9 at every sync of a write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/ledger_pidx_internal.h"
#include "store/pidx_test_support.h"
#include "wal/wal_test_support.h"

using namespace pidxtest;

namespace {

// Both strings are 64 hex digits, so each parses to a 32-byte key. The tests need only that the
// two keys differ, so that a file sealed under one must fail to open under the other.
constexpr const char* KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* OTHER_KEY_HEX = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";

// Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function
// that returns a value. A parse failure therefore marks the test failed but lets it go on.
StorageKey KeyOf(const char* hex) {
  StorageKey key{};
  EXPECT_EQ(ledger_crypto_parse_hex_key(hex, key.bytes), 0);
  return key;
}

class PidxCheckpoint : public ::testing::Test {
 protected:
  void SetUp() override { StartLogCapture(); }
  // Both hooks are process-wide. Clearing them here also covers a test that left early through a
  // failed ASSERT, whose observer would otherwise go on counting or failing syncs in the next
  // test.
  void TearDown() override {
    ledger_log_set_capture(nullptr);
    g_ledger_sync_observer = nullptr;
  }
  // Names the published file in the fixture's own directory. Tests that need a fresh directory per
  // case create a local TempDir and build this path themselves.
  std::string dat() const { return dir.path + "/partition_idx.dat"; }
  TempDir dir;
};

// Reads the little-endian version at offset 4 without checking the header CRC. Content under 8
// bytes gives 0, which no test expects as a version.
uint32_t VersionOf(const std::string& path) {
  std::string b = ReadFile(path);
  return b.size() >= 8 ? get_u32le(reinterpret_cast<const uint8_t*>(b.data()) + 4) : 0;
}

// Rewrites a header field and fixes the header CRC so that only the intended change is seen.
void PatchHeader(const std::string& path, const std::function<void(PidxHeader&)>& change, bool fix_crc = true) {
  // The decode below reads the 64-byte header without a length check, so the path must name a
  // complete checkpoint.
  std::string b = ReadFile(path);
  PidxHeader h;
  pidx_header_decode(reinterpret_cast<const uint8_t*>(b.data()), &h);
  uint32_t old_crc = h.header_crc;
  change(h);
  uint8_t raw[64];
  pidx_header_encode(h, raw);
  // The encoder has just stored a fresh CRC at offset 24. Putting the old one back leaves the
  // changed field under a stale CRC, which is what the "header crc" case needs.
  if (!fix_crc) put_u32le(raw + 24, old_crc);
  // Only the first 64 bytes are replaced, so the lanes, coverage and body bytes keep their own
  // valid checksums.
  b.replace(0, 64, reinterpret_cast<const char*>(raw), 64);
  WriteFile(path, b);
}

}  // namespace

// Each writer form round-trips every field; the compact form drops only locations, and PENDING forces v7.
TEST_F(PidxCheckpoint, WrittenFormsRoundTrip) {
  // The version column states what the writer must choose, not what was asked for: compact_pending
  // requests the compact form and still expects 7.
  struct Case {
    const char* name;
    bool compact;
    bool coverage;
    bool pending;
    uint32_t version;
  } cases[] = {
      {"full", false, false, true, 7},          {"full_cov", false, true, false, 7},
      {"compact", true, false, false, 6},       {"compact_cov", true, true, false, 6},
      {"compact_pending", true, true, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    TestIndex src, dst;
    MakeIndex(src.get(), 16, 256);
    std::mt19937_64 rng(7);
    Model model = Fill(src.get(), rng, 20000, c.pending);
    // All four calls write seq 99 and segment id 5. Only the _cov variants take a coverage value,
    // 42, which the peek below must report, while the other two must report none.
    int rc = c.compact
                 ? (c.coverage ? pidx_store_write_compact_cov(d.path.c_str(), nullptr, src.get(), 99, 5, nullptr, 42)
                               : pidx_store_write_compact(d.path.c_str(), nullptr, src.get(), 99, 5, nullptr))
                 : (c.coverage ? pidx_store_write_cov(d.path.c_str(), nullptr, src.get(), 99, 5, nullptr, 42)
                               : pidx_store_write(d.path.c_str(), nullptr, src.get(), 99, 5, nullptr));
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(VersionOf(d.path + "/partition_idx.dat"), c.version);
    MakeIndex(dst.get(), 16, 256);
    uint64_t seq = 0, seg = 0;
    CheckpointLanes lanes;
    ASSERT_EQ(pidx_store_read(d.path.c_str(), nullptr, dst.get(), &seq, &seg, &lanes), 0)
        << pidx_store_last_read_cause();
    EXPECT_EQ(seq, 99u);
    EXPECT_EQ(seg, 5u);
    // The writer was given no lanes, yet the file carries one, made from the checkpoint's own seq
    // and segment id.
    EXPECT_EQ(lanes.lane_count, 1u);
    EXPECT_EQ(lanes.batch_seq[0], 99u);
    EXPECT_EQ(lanes.segment_id[0], 5u);
    // Whether locations are compared follows the version written, not the compact flag. The
    // compact_pending case falls back to version 7, so its locations must survive too.
    ExpectSameIndex(model, dst.get(), c.version == 7);
    uint64_t peek_seq = 0, cov = 0;
    // The return value tells "coverage recorded" (1) from "none recorded" (0). The seq is filled
    // in either way.
    EXPECT_EQ(pidx_store_peek_coverage(d.path.c_str(), &peek_seq, &cov), c.coverage ? 1 : 0);
    EXPECT_EQ(peek_seq, 99u);
    EXPECT_EQ(cov, c.coverage ? 42u : 0u);
    EXPECT_FALSE(Exists(d.path + "/partition_idx.dat.tmp"));
  }
}

// A few million identities: both written forms reload with every field equal.
TEST_F(PidxCheckpoint, MillionsOfIdentitiesRoundTrip) {
  TestIndex src;
  MakeIndex(src.get(), 4096, 1024);
  std::mt19937_64 rng(11);
  Model model = Fill(src.get(), rng, 2000000);
  // The full form has to come first: the compact pass rewrites phases in both the index and the
  // model, and the PENDING entries would then be gone. Both passes publish into the same
  // directory, so the second write also replaces an existing checkpoint.
  for (int compact = 0; compact <= 1; ++compact) {
    SCOPED_TRACE(compact);
    if (compact) {
      // Without PENDING entries the compact writer takes version 6.
      for (auto& kv : model)
        if (kv.second.phase == PHASE_PENDING) {
          // The model and the index must change together, or the comparison after the reload would
          // report a difference that the checkpoint did not cause.
          kv.second.phase = PHASE_POSTED;
          // The partition count here must equal the 4096 given to MakeIndex. With another count
          // the lock and the probe would go to the wrong partition.
          uint32_t p = PartitionOf(kv.first, 4096);
          partition_lock(&src->slabs[p]);
          partition_probe(src.get(), kv.first.data(), p)->phase = PHASE_POSTED;
          partition_unlock(&src->slabs[p]);
        }
    }
    ASSERT_EQ(pidx_store_write_impl(dir.path.c_str(), nullptr, src.get(), 1000, 3, nullptr, compact, 1, 0), 0);
    EXPECT_EQ(VersionOf(dat()), compact ? 6u : 7u);
    TestIndex dst;
    // The destination is made with 256 where the source had 1024, so the reload must not depend on
    // the two indexes sharing that setting. The partition count stays the same.
    MakeIndex(dst.get(), 4096, 256);
    ASSERT_EQ(pidx_store_read(dir.path.c_str(), nullptr, dst.get(), nullptr, nullptr, nullptr), 0);
    ExpectSameIndex(model, dst.get(), !compact);
  }
}

TEST_F(PidxCheckpoint, EmptyIndexWritesEmptyBody) {
  TestIndex src, dst;
  MakeIndex(src.get(), 8, 128);
  ASSERT_EQ(pidx_store_write_compact_cov(dir.path.c_str(), nullptr, src.get(), 5, 1, nullptr, 0), 0);
  std::string b = ReadFile(dat());
  // 64 bytes of header, 264 of lanes and 16 of coverage make 344, which is where an unsealed body
  // starts. No entries add nothing to it.
  ASSERT_EQ(b.size(), 344u);
  PidxHeader h;
  pidx_header_decode(reinterpret_cast<const uint8_t*>(b.data()), &h);
  EXPECT_EQ(h.entry_count, 0u);
  // An empty body stores a CRC of 0, the same value that the loader takes as "do not check".
  EXPECT_EQ(h.body_crc, 0u);
  MakeIndex(dst.get(), 8, 128);
  EXPECT_EQ(pidx_store_read(dir.path.c_str(), nullptr, dst.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pidx_store_live_count(dst.get()), 0u);
}

TEST_F(PidxCheckpoint, LanesBlockKeepsAtMostSixteen) {
  TestIndex src;
  MakeIndex(src.get(), 8, 128);
  CheckpointLanes in{};
  // The count claims 20 lanes while only 16 are filled in below, so the writer has to cut the
  // count itself.
  in.lane_count = 20;
  for (uint32_t i = 0; i < 16; ++i) {
    in.batch_seq[i] = 100 + i;
    in.segment_id[i] = 200 + i;
  }
  ASSERT_EQ(pidx_store_write(dir.path.c_str(), nullptr, src.get(), 7, 1, &in), 0);
  CheckpointLanes out;
  ASSERT_EQ(pidx_store_peek_lanes(dir.path.c_str(), &out), 0);
  EXPECT_EQ(out.lane_count, 16u);
  // The last lane kept is index 15, holding 100 + 15 and 200 + 15. This shows that the cut drops
  // nothing below sixteen.
  EXPECT_EQ(out.batch_seq[15], 115u);
  EXPECT_EQ(out.segment_id[15], 215u);
}

// Older versions: a v5 is a v7 without the coverage block, a v4 a v6 without it.
TEST_F(PidxCheckpoint, ReadsOlderVersions) {
  for (int compact = 0; compact <= 1; ++compact) {
    SCOPED_TRACE(compact);
    TempDir d;
    TestIndex src, dst;
    MakeIndex(src.get(), 16, 256);
    std::mt19937_64 rng(3);
    // Leaving out PENDING entries keeps the compact pass at version 6. With one present the writer
    // would emit version 7 entries, and relabelling them as version 4 would describe the wrong
    // entry layout.
    Model model = Fill(src.get(), rng, 3000, false);
    ASSERT_EQ(pidx_store_write_impl(d.path.c_str(), nullptr, src.get(), 50, 2, nullptr, compact, 1, 9), 0);
    std::string path = d.path + "/partition_idx.dat";
    std::string b = ReadFile(path);
    // Cuts out the coverage block at bytes 328 to 343, so the body moves up to 328, directly
    // behind the lanes block. The body bytes do not change, so their CRC still holds.
    b.erase(328, 16);
    WriteFile(path, b);
    PatchHeader(path, [&](PidxHeader& h) { h.version = compact ? 4 : 5; });
    MakeIndex(dst.get(), 16, 256);
    ASSERT_EQ(pidx_store_read(d.path.c_str(), nullptr, dst.get(), nullptr, nullptr, nullptr), 0)
        << pidx_store_last_read_cause();
    ExpectSameIndex(model, dst.get(), !compact);
    // Coverage starts at 7 so that the 0 expected below proves that the peek wrote it, and did not
    // merely leave it alone.
    uint64_t seq = 0, cov = 7;
    EXPECT_EQ(pidx_store_peek_coverage(d.path.c_str(), &seq, &cov), 0);
    EXPECT_EQ(seq, 50u);
    EXPECT_EQ(cov, 0u);
  }
}

// Every damaged file is refused with its cause and nothing is inserted.
TEST_F(PidxCheckpoint, DamagedFilesAreRefused) {
  // Several kinds of damage share the cause "integrity", so the log text is what shows which check
  // refused the file. Each damage function receives the path of a good file just written.
  // PatchHeader normally repairs the header CRC, which lets the loader get past that check to the
  // one under test.
  struct Case {
    const char* name;
    bool compact;
    std::function<void(const std::string&)> damage;
    const char* cause;
    const char* log;
  } cases[] = {
      {"bad magic", false, [](const std::string& p) { PatchHeader(p, [](PidxHeader& h) { h.magic = 1; }); }, "integrity",
       "bad magic"},
      {"version 10", false, [](const std::string& p) { PatchHeader(p, [](PidxHeader& h) { h.version = 10; }); },
       "integrity", "version 10"},
      {"version 9 without its seal", false,
       [](const std::string& p) { PatchHeader(p, [](PidxHeader& h) { h.version = 9; }); }, "integrity",
       "version 9 body is not sealed"},
      {"version 3", false, [](const std::string& p) { PatchHeader(p, [](PidxHeader& h) { h.version = 3; }); },
       "integrity", "version 3"},
      {"header crc", false, [](const std::string& p) { PatchHeader(p, [](PidxHeader& h) { h.seq++; }, false); },
       "integrity", "header CRC mismatch"},
      {"lanes crc", false,
       [](const std::string& p) {
         std::string b = ReadFile(p);
         // Byte 84 lies in the lanes block, which starts at 64 and has its own CRC, so the header
         // check still passes.
         b[64 + 20] ^= 1;
         WriteFile(p, b);
       },
       "integrity", "lanes block CRC mismatch"},
      {"coverage crc", false,
       [](const std::string& p) {
         std::string b = ReadFile(p);
         // Byte 330 lies in the coverage block, which spans 328 to 343.
         b[330] ^= 1;
         WriteFile(p, b);
       },
       "integrity", "coverage block CRC mismatch"},
      {"one byte short", false,
       [](const std::string& p) {
         std::string b = ReadFile(p);
         // Only the length is wrong here, and the loader reports "truncated" instead of a body CRC
         // mismatch.
         b.pop_back();
         WriteFile(p, b);
       },
       "truncated", "file truncated"},
      {"body bit", false,
       [](const std::string& p) {
         std::string b = ReadFile(p);
         // Full entries take 64 bytes, so entry 5 starts at 344 + 320 = 664 and the flipped bit is
         // in byte 714 of the file.
         b[344 + 64 * 5 + 50] ^= 0x10;
         WriteFile(p, b);
       },
       "integrity", "entry body CRC mismatch"},
      {"compact body bit", true,
       [](const std::string& p) {
         std::string b = ReadFile(p);
         // Compact entries take 56 bytes, so entry 7 starts at 344 + 392 = 736 and the flipped bit
         // is in byte 776.
         b[344 + 56 * 7 + 40] ^= 0x10;
         WriteFile(p, b);
       },
       "integrity", "compact body CRC mismatch"},
      {"compact sealed flag", true, [](const std::string& p) { PatchHeader(p, [](PidxHeader& h) { h.flags = 1; }); },
       "crypto", "encrypted compact checkpoints are unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old lines are dropped so that a message logged by an earlier case cannot satisfy the Logged
    // check of this one.
    g_lines.clear();
    TempDir d;
    TestIndex src, dst;
    MakeIndex(src.get(), 16, 256);
    std::mt19937_64 rng(5);
    // PENDING entries are left out because the compact cases need a real version 6 file, both for
    // the 56-byte offsets and for the compact messages.
    Fill(src.get(), rng, 500, false);
    ASSERT_EQ(pidx_store_write_impl(d.path.c_str(), nullptr, src.get(), 10, 1, nullptr, c.compact, 1, 0), 0);
    c.damage(d.path + "/partition_idx.dat");
    MakeIndex(dst.get(), 16, 256);
    // A value that the file does not hold: seeing 0 afterwards shows that a refused read resets
    // the output and does not leave the caller's old seq in place.
    uint64_t seq = 77;
    EXPECT_EQ(pidx_store_read(d.path.c_str(), nullptr, dst.get(), &seq, nullptr, nullptr), -1);
    EXPECT_STREQ(pidx_store_last_read_cause(), c.cause);
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(pidx_store_live_count(dst.get()), 0u);
    EXPECT_TRUE(Logged(c.log));
  }
}

TEST_F(PidxCheckpoint, ZeroBodyCrcIsNotChecked) {
  TestIndex src, dst;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(9);
  Model model = Fill(src.get(), rng, 300);
  ASSERT_EQ(pidx_store_write(dir.path.c_str(), nullptr, src.get(), 10, 1, nullptr), 0);
  // The header CRC is repaired and the body is intact. A loader that did check the body would
  // compare its real CRC with 0 and refuse, so the successful load shows that 0 switches the check
  // off.
  PatchHeader(dat(), [](PidxHeader& h) { h.body_crc = 0; });
  MakeIndex(dst.get(), 16, 256);
  ASSERT_EQ(pidx_store_read(dir.path.c_str(), nullptr, dst.get(), nullptr, nullptr, nullptr), 0);
  ExpectSameIndex(model, dst.get(), true);
}

TEST_F(PidxCheckpoint, MissingFileAndBadArguments) {
  TestIndex dst;
  MakeIndex(dst.get(), 8, 128);
  EXPECT_EQ(pidx_store_read(dir.path.c_str(), nullptr, dst.get(), nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(pidx_store_last_read_cause(), "open-failed");
  // A null directory is told apart from a missing file by its cause, although both return -1.
  EXPECT_EQ(pidx_store_read(nullptr, nullptr, dst.get(), nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(pidx_store_last_read_cause(), "invalid-argument");
  EXPECT_EQ(pidx_store_exists(dir.path.c_str()), 0);
  uint64_t seq = 5;
  EXPECT_EQ(pidx_store_peek_seq(dir.path.c_str(), &seq), -1);
  EXPECT_EQ(seq, 0u);
  // A null index is refused before a checkpoint is published, which the last check confirms.
  EXPECT_EQ(pidx_store_write(dir.path.c_str(), nullptr, nullptr, 1, 1, nullptr), -1);
  EXPECT_FALSE(Exists(dat()));
}

// The shape an older build leaked for a failed reserve is dropped by the loader and counted.
TEST_F(PidxCheckpoint, LeakedReserveRowsAreDropped) {
  for (int compact = 0; compact <= 1; ++compact) {
    SCOPED_TRACE(compact);
    TempDir d;
    TestIndex src, dst;
    MakeIndex(src.get(), 16, 256);
    std::mt19937_64 rng(21);
    Model model = Fill(src.get(), rng, 100, false);
    PartitionEntry leaked = RandomEntry(rng);
    // Voided phase, kind 18 and seq 0 together form the row that the loader must drop. It goes
    // into the index but not into the model, so the comparison after the load fails if the row
    // comes back.
    leaked.phase = PHASE_VOIDED;
    leaked.kind = 18;
    leaked.seq = 0;
    ASSERT_EQ(Insert(src.get(), leaked), 0);
    // The counter is a running total for the process, so only its growth by one can be checked.
    uint64_t before = pidx_store_leaked_reserve_scrubbed_total();
    g_lines.clear();
    ASSERT_EQ(pidx_store_write_impl(d.path.c_str(), nullptr, src.get(), 10, 1, nullptr, compact, 1, 0), 0);
    MakeIndex(dst.get(), 16, 256);
    ASSERT_EQ(pidx_store_read(d.path.c_str(), nullptr, dst.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pidx_store_leaked_reserve_scrubbed_total(), before + 1);
    ExpectSameIndex(model, dst.get(), !compact);
    EXPECT_TRUE(Logged(compact ? "compact checkpoint load: dropped 1" : "checkpoint load: dropped 1"));
  }
}

// Under storage encryption every writer seals a v9 body sorted by identity under the file's nonce; without the
// key, with a changed body byte or a changed nonce it is refused.
TEST_F(PidxCheckpoint, SealedCheckpoint) {
  const StorageKey key = KeyOf(KEY_HEX);
  TestIndex src, dst;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(33);
  Model model = Fill(src.get(), rng, 5000, false);
  ASSERT_EQ(pidx_store_write_compact_cov(dir.path.c_str(), &key, src.get(), 12, 4, nullptr, 0), 0);
  std::string b = ReadFile(dat());
  PidxHeader h;
  pidx_header_decode(reinterpret_cast<const uint8_t*>(b.data()), &h);
  // The compact form was requested, but with a key the writer produces version 9 with full 64-byte
  // entries. That is why the comparison below can include locations.
  EXPECT_EQ(h.version, 9u);
  EXPECT_EQ(h.flags, 1u);
  // The tag authenticates a sealed body, so the body CRC field stays 0.
  EXPECT_EQ(h.body_crc, 0u);
  // The 16-byte nonce at 344 moves the body to 360. For 5000 entries the file is 360 + 320,000 =
  // 320,360 bytes.
  ASSERT_EQ(b.size(), 360u + 64u * model.size());
  // The first identity's 32 raw bytes must not appear anywhere in the file, which they would if
  // the body had been left as plain text.
  EXPECT_EQ(b.find(std::string(reinterpret_cast<const char*>(model.begin()->first.data()), 32)), std::string::npos);
  MakeIndex(dst.get(), 16, 256);
  ASSERT_EQ(pidx_store_read(dir.path.c_str(), &key, dst.get(), nullptr, nullptr, nullptr), 0);
  ExpectSameIndex(model, dst.get(), true);
  // Sealed under seq and segment id mixed with the nonce at 344; opened in place the identities ascend.
  std::vector<uint8_t> body(b.begin() + 360, b.end());
  uint8_t ad[64];
  memcpy(ad, b.data(), 64);
  // The associated data is the header with its CRC (offset 24) and its tag (bytes 40 to 55)
  // zeroed. Neither is final until the body has been sealed, so they cannot be part of what the
  // seal covers.
  put_u32le(ad + 24, 0);
  memset(ad + 40, 0, 16);
  const uint8_t* nonce = reinterpret_cast<const uint8_t*>(b.data()) + 344;
  uint64_t na = 0, nb = 0;
  ledger_crypto_nonce_numbers(nonce, 12, 4, &na, &nb);
  // The derived pair must differ from the plain seq 12 and segment id 4 in at least one number, or
  // the file's nonce would have had no effect.
  EXPECT_TRUE(na != 12 || nb != 4);
  ASSERT_EQ(ledger_crypto_open_in_place(&key, "pidx-store", na, nb, ad, 64, body.data(), body.size(), h.tag, 16), 0);
  // Compares each record's leading 32-byte identity with that of the record before it. The strict
  // comparison rules out duplicates as well as wrong order.
  for (size_t i = 64; i < body.size(); i += 64)
    ASSERT_LT(memcmp(body.data() + i - 64, body.data() + i, 32), 0);

  TestIndex again;
  MakeIndex(again.get(), 16, 256);
  EXPECT_EQ(pidx_store_read(dir.path.c_str(), nullptr, again.get(), nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(pidx_store_last_read_cause(), "crypto");
  // Offset 370 is in the ciphertext, while 347 and 359 are in the nonce, the latter being its last
  // byte. A changed nonce leads to other nonce numbers, so the tag no longer matches.
  for (size_t at : {size_t(360 + 10), size_t(344 + 3), size_t(344 + 15)}) {
    SCOPED_TRACE(at);
    // Each round starts from the intact file, so exactly one bit is wrong at a time.
    std::string changed = b;
    changed[at] ^= 1;
    WriteFile(dat(), changed);
    EXPECT_EQ(pidx_store_read(dir.path.c_str(), &key, again.get(), nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(pidx_store_last_read_cause(), "crypto");
    EXPECT_EQ(pidx_store_live_count(again.get()), 0u);
  }
}

// Two checkpoints sealed at one seq and segment id draw their own nonces: the same entries give other ciphertext
// (no shared keystream), and each file loads.
TEST_F(PidxCheckpoint, SealsAtOnePositionTakeTheirOwnNonces) {
  const StorageKey key = KeyOf(KEY_HEX);
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(34);
  Model model = Fill(src.get(), rng, 2000);
  TempDir first, second;
  // Key, index, seq, segment id and coverage are the same for both files, which leaves the nonce
  // as the source of any difference in their bodies.
  for (TempDir* d : {&first, &second})
    ASSERT_EQ(pidx_store_write_cov(d->path.c_str(), &key, src.get(), 12, 4, nullptr, 3), 0);
  std::string a = ReadFile(first.path + "/partition_idx.dat");
  std::string b = ReadFile(second.path + "/partition_idx.dat");
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 360u);
  EXPECT_EQ(VersionOf(first.path + "/partition_idx.dat"), 9u);
  // 280 bytes from offset 64 cover the lanes block (264) and the coverage block (16). The headers
  // are left out of the comparison because each carries the tag of its own body.
  EXPECT_EQ(a.substr(64, 280), b.substr(64, 280)) << "lanes and coverage blocks alike";
  EXPECT_NE(a.substr(344, 16), b.substr(344, 16));
  EXPECT_NE(a.substr(360), b.substr(360));
  for (TempDir* d : {&first, &second}) {
    TestIndex dst;
    MakeIndex(dst.get(), 16, 256);
    ASSERT_EQ(pidx_store_read(d->path.c_str(), &key, dst.get(), nullptr, nullptr, nullptr), 0)
        << pidx_store_last_read_cause();
    ExpectSameIndex(model, dst.get(), true);
  }
}

// A version 7 file sealed under its seq and segment id alone, as earlier builds wrote it, still loads.
TEST_F(PidxCheckpoint, OlderSealedVersionStillLoads) {
  TestIndex src, dst;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(35);
  Model model = Fill(src.get(), rng, 3000);
  // Plain v7: its body image.
  ASSERT_EQ(pidx_store_write_cov(dir.path.c_str(), nullptr, src.get(), 21, 6, nullptr, 21), 0);
  std::string b = ReadFile(dat());
  PidxHeader h;
  pidx_header_decode(reinterpret_cast<const uint8_t*>(b.data()), &h);
  ASSERT_EQ(h.version, 7u);
  // The flag and the zero body CRC must be set before the header is encoded as associated data.
  // The loader rebuilds that data from the stored header, and any difference would make the tag
  // fail.
  h.flags = PIDX_FLAG_SEALED;
  h.body_crc = 0;
  uint8_t ad[64];
  pidx_header_encode(h, ad);
  put_u32le(ad + 24, 0);
  const StorageKey key = KeyOf(KEY_HEX);
  // Version 7 has no nonce block, so the body starts at 344 and not at 360.
  std::string body = b.substr(344);
  uint8_t tag[32];
  // Seals under the plain numbers 21 and 6, with no file nonce mixed in.
  ASSERT_EQ(ledger_crypto_seal_in_place(&key, "pidx-store", 21, 6, ad, 64, body.data(), body.size(), tag), 0);
  memcpy(h.tag, tag, 16);
  uint8_t raw[64];
  // The header is encoded a second time now that the tag is known, so the stored header carries
  // the tag and a fresh CRC.
  pidx_header_encode(h, raw);
  WriteFile(dat(), std::string(reinterpret_cast<const char*>(raw), 64) + b.substr(64, 280) + body);
  MakeIndex(dst.get(), 16, 256);
  uint64_t seq = 0, seg = 0;
  ASSERT_EQ(pidx_store_read(dir.path.c_str(), &key, dst.get(), &seq, &seg, nullptr), 0) << pidx_store_last_read_cause();
  EXPECT_EQ(seq, 21u);
  EXPECT_EQ(seg, 6u);
  ExpectSameIndex(model, dst.get(), true);
}

// With storage encryption on, a checkpoint that is not sealed with this node's key (a plain file of any form
// planted in the directory, or one sealed with another key) is refused as a damaged one is and inserts nothing;
// without encryption the plain forms load as before.
TEST_F(PidxCheckpoint, CheckpointNotSealedWithTheNodesKeyIsRefusedUnderEncryption) {
  struct Case {
    const char* name;
    // Null means that the file is written plain; otherwise it is the hex of the key that seals it.
    const char* writer_key;
    int (*write)(const char* dir, const StorageKey* key, PartitionIndex* index);
  } cases[] = {
      {"entry image v7", nullptr,
       [](const char* d, const StorageKey* k, PartitionIndex* i) {
         return pidx_store_write_cov(d, k, i, 30, 2, nullptr, 30);
       }},
      {"compact v6", nullptr,
       [](const char* d, const StorageKey* k, PartitionIndex* i) {
         return pidx_store_write_compact_cov(d, k, i, 30, 2, nullptr, 30);
       }},
      {"chain manifest v8", nullptr,
       [](const char* d, const StorageKey* k, PartitionIndex* i) {
         pidx_store_chain_forget(nullptr);
         return pidx_store_write_incremental_cov(d, k, i, 30, 2, nullptr, 30);
       }},
      {"sealed with another key", OTHER_KEY_HEX,
       [](const char* d, const StorageKey* k, PartitionIndex* i) {
         return pidx_store_write_cov(d, k, i, 30, 2, nullptr, 30);
       }},
  };
  const StorageKey key = KeyOf(KEY_HEX);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    TestIndex src;
    MakeIndex(src.get(), 16, 256);
    std::mt19937_64 rng(36);
    Model model = Fill(src.get(), rng, 500, false);
    const StorageKey writer = c.writer_key != nullptr ? KeyOf(c.writer_key) : StorageKey{};
    ASSERT_EQ(c.write(d.path.c_str(), c.writer_key != nullptr ? &writer : nullptr, src.get()), 0);
    TestIndex dst;
    MakeIndex(dst.get(), 16, 256);
    uint64_t seq = 77;
    // The reader always holds this node's key, whichever way the file was written, and each kind
    // of file must end in the same cause, "crypto".
    EXPECT_EQ(pidx_store_read(d.path.c_str(), &key, dst.get(), &seq, nullptr, nullptr), -1);
    EXPECT_STREQ(pidx_store_last_read_cause(), "crypto");
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(pidx_store_live_count(dst.get()), 0u);
    // Loading the same plain file without a key shows that it was sound and was refused only
    // because it is not sealed. The file under the other key is left out, since a sealed file does
    // not open without a key.
    if (c.writer_key == nullptr) {
      TestIndex plain;
      MakeIndex(plain.get(), 16, 256);
      ASSERT_EQ(pidx_store_read(d.path.c_str(), nullptr, plain.get(), nullptr, nullptr, nullptr), 0)
          << pidx_store_last_read_cause();
      EXPECT_EQ(pidx_store_live_count(plain.get()), model.size());
    }
  }
  // Clears the chain state again after the version 8 case, so that it is not carried into later
  // tests.
  pidx_store_chain_forget(nullptr);
}

// Publishing twice keeps the first generation as .prev; promoting restores it; discard removes by seq.
TEST_F(PidxCheckpoint, GenerationsPromoteAndDiscard) {
  TestIndex a, b;
  MakeIndex(a.get(), 16, 256);
  MakeIndex(b.get(), 16, 256);
  std::mt19937_64 rng(44);
  Model ma = Fill(a.get(), rng, 400);
  Model mb = Fill(b.get(), rng, 300);
  ASSERT_EQ(pidx_store_write_cov(dir.path.c_str(), nullptr, a.get(), 10, 1, nullptr, 0), 0);
  ASSERT_EQ(pidx_store_write_cov(dir.path.c_str(), nullptr, b.get(), 20, 2, nullptr, 0), 0);
  PidxHeader h;
  ASSERT_EQ(pidx_read_hdr_checked_path((dat() + ".prev").c_str(), &h), 0);
  EXPECT_EQ(h.seq, 10u);
  EXPECT_FALSE(Exists(dat() + ".prev.tmp"));
  // Promotion turns the .prev file (seq 10) into the current one and uses it up, so the second
  // promotion below has nothing to work with and returns -1.
  ASSERT_EQ(pidx_store_promote_previous(dir.path.c_str()), 0);
  TestIndex r;
  MakeIndex(r.get(), 16, 256);
  uint64_t seq = 0;
  ASSERT_EQ(pidx_store_read(dir.path.c_str(), nullptr, r.get(), &seq, nullptr, nullptr), 0);
  EXPECT_EQ(seq, 10u);
  ExpectSameIndex(ma, r.get(), true);
  EXPECT_EQ(pidx_store_promote_previous(dir.path.c_str()), -1);  // no .prev left

  // Publishing seq 20 again moves the promoted seq 10 back to .prev, which gives the discard one
  // generation on each side of its limit of 15.
  ASSERT_EQ(pidx_store_write_cov(dir.path.c_str(), nullptr, b.get(), 20, 2, nullptr, 0), 0);
  ASSERT_EQ(pidx_store_discard_at_or_above(dir.path.c_str(), 15), 0);
  EXPECT_FALSE(Exists(dat()));
  EXPECT_TRUE(Exists(dat() + ".prev"));
  // A limit of 0 takes in every seq, so .prev goes as well. The call succeeds although the current
  // file is already gone.
  ASSERT_EQ(pidx_store_discard_at_or_above(dir.path.c_str(), 0), 0);
  EXPECT_FALSE(Exists(dat() + ".prev"));
}

// The current file is never missing while a new generation is published: checked at every sync point.
TEST_F(PidxCheckpoint, CurrentFileNeverMissingDuringPublish) {
  // The observer is a plain function pointer, so its lambda cannot capture anything. Static
  // variables carry the path and the count to it.
  static std::string s_path;
  static int s_missing;
  s_path = dat();
  s_missing = 0;
  TestIndex a;
  MakeIndex(a.get(), 16, 256);
  std::mt19937_64 rng(45);
  Fill(a.get(), rng, 100);
  // The first generation is published before the observer is set, because until then the current
  // file is rightly absent and would be counted as missing.
  ASSERT_EQ(pidx_store_write(dir.path.c_str(), nullptr, a.get(), 1, 1, nullptr), 0);
  g_ledger_sync_observer = [](int, int, int) {
    if (!Exists(s_path)) ++s_missing;
    // Returning 0 lets the sync go ahead; a nonzero result makes it fail.
    return 0;
  };
  // Writes seq 2, 3 and 4, so at the end 4 is current and 3 is in .prev.
  for (uint64_t seq = 2; seq < 5; ++seq)
    ASSERT_EQ(pidx_store_write(dir.path.c_str(), nullptr, a.get(), seq, 1, nullptr), 0);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(s_missing, 0);
  uint64_t seq = 0;
  ASSERT_EQ(pidx_store_peek_seq(dir.path.c_str(), &seq), 0);
  EXPECT_EQ(seq, 4u);
  PidxHeader h;
  ASSERT_EQ(pidx_read_hdr_checked_path((dat() + ".prev").c_str(), &h), 0);
  EXPECT_EQ(h.seq, 3u);
}

// kill -9 at every sync of a checkpoint write, before and after the sync: the directory always loads either
// the previous generation or the new one, complete.
TEST_F(PidxCheckpoint, KillAtEverySyncLeavesALoadableCheckpoint) {
  TestIndex a, b;
  MakeIndex(a.get(), 16, 256);
  MakeIndex(b.get(), 16, 256);
  std::mt19937_64 rng(46);
  Model ma = Fill(a.get(), rng, 2000);
  Model mb = Fill(b.get(), rng, 1500);
  // Phase 0 kills before the sync takes place and phase 1 after it.
  for (int phase = 0; phase <= 1; ++phase) {
    bool completed = false;
    // The loop moves the kill one sync further each time until the write ends before reaching it.
    // The 32 is only an upper bound: if it is reached, completed stays false and the check after
    // the loop fails.
    for (int64_t k = 0; k < 32 && !completed; ++k) {
      SCOPED_TRACE(testing::Message() << "phase " << phase << " sync " << k);
      TempDir d;
      ASSERT_EQ(pidx_store_write_cov(d.path.c_str(), nullptr, a.get(), 10, 1, nullptr, 0), 0);
      // The child inherits index b in memory, and the kill is armed only in the child, so the
      // parent survives to inspect the directory.
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        waltest::arm_kill_at_sync(k, phase);
        int rc = pidx_store_write_cov(d.path.c_str(), nullptr, b.get(), 20, 2, nullptr, 0);
        // _exit skips destructors and gtest's own shutdown. A normal exit could remove the
        // temporary directory that the parent is about to read.
        _exit(rc == 0 ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // A normal exit means that the write had no k-th sync left. The status must then be 0, since
      // 3 reports a write that failed by itself.
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        completed = true;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(WTERMSIG(status), SIGKILL);
      }
      TestIndex r;
      MakeIndex(r.get(), 16, 256);
      uint64_t seq = 0;
      ASSERT_EQ(pidx_store_read(d.path.c_str(), nullptr, r.get(), &seq, nullptr, nullptr), 0)
          << pidx_store_last_read_cause();
      ASSERT_TRUE(seq == 10 || seq == 20);
      // A killed write may leave either generation, depending on how far publishing got, but a
      // finished one must show the new seq.
      if (completed) {
        EXPECT_EQ(seq, 20u);
      }
      ExpectSameIndex(seq == 10 ? ma : mb, r.get(), true);
    }
    EXPECT_TRUE(completed);
  }
}

TEST_F(PidxCheckpoint, SealedEmptyIndex) {
  const StorageKey key = KeyOf(KEY_HEX);
  TestIndex src, dst;
  MakeIndex(src.get(), 4, 128);
  ASSERT_EQ(pidx_store_write_cov(dir.path.c_str(), &key, src.get(), 3, 1, nullptr, 0), 0);
  // 344 + 16: the nonce is written even when there is no body. The read below must still accept
  // the empty sealed body under the key.
  EXPECT_EQ(SizeOf(dat()), 360);
  MakeIndex(dst.get(), 4, 128);
  EXPECT_EQ(pidx_store_read(dir.path.c_str(), &key, dst.get(), nullptr, nullptr, nullptr), 0)
      << pidx_store_last_read_cause();
}

// A write that fails at any of its syncs leaves the published generation as it was and no temporary file.
TEST_F(PidxCheckpoint, FailedWriteKeepsPublishedGeneration) {
  static int s_countdown;
  TestIndex a, b;
  MakeIndex(a.get(), 16, 256);
  MakeIndex(b.get(), 16, 256);
  std::mt19937_64 rng(47);
  Model ma = Fill(a.get(), rng, 500);
  Fill(b.get(), rng, 400);
  ASSERT_EQ(pidx_store_write_cov(dir.path.c_str(), nullptr, a.get(), 10, 1, nullptr, 0), 0);
  // Fails the first sync in one round and the second in the other. Both rounds try to replace the
  // same published seq 10.
  for (int veto = 0; veto < 2; ++veto) {
    SCOPED_TRACE(veto);
    s_countdown = veto;
    // Phase is tested first, so the countdown moves only on calls made before a sync. With veto 1,
    // the first sync sees 1 and passes, and the second sees 0 and returns 1. After that the
    // counter is negative and later syncs pass.
    g_ledger_sync_observer = [](int, int, int phase) { return phase == 0 && s_countdown-- == 0 ? 1 : 0; };
    EXPECT_EQ(pidx_store_write_cov(dir.path.c_str(), nullptr, b.get(), 20, 2, nullptr, 0), -1);
    g_ledger_sync_observer = nullptr;
    EXPECT_FALSE(Exists(dat() + ".tmp"));
    uint64_t seq = 0;
    ASSERT_EQ(pidx_store_peek_seq(dir.path.c_str(), &seq), 0);
    EXPECT_EQ(seq, 10u);
    TestIndex r;
    MakeIndex(r.get(), 16, 256);
    ASSERT_EQ(pidx_store_read(dir.path.c_str(), nullptr, r.get(), nullptr, nullptr, nullptr), 0);
    ExpectSameIndex(ma, r.get(), true);
  }
  // A sync failed by the observer is reported as an ordinary I/O error. The captured lines are not
  // cleared between rounds, so one such line from either round is enough.
  EXPECT_TRUE(Logged("fdatasync: Input/output error"));
}
