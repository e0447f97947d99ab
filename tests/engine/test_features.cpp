// Feature set: which ids answer active, activation and masks, write-once activation positions, the
// export-lease-owner table, the record block codec, features.dat and the genesis file.
#include "engine/registry_test_support.h"
#include "foundation/ledger_crc32.h"

#include <thread>

using namespace regtest;

namespace {

// Gives each test a set already in its starting state, because ledger_features_init is run by the
// constructor. Tests that need a mask without the default bits build a bare FeatureSet or store
// into active_mask instead.
struct Features {
  FeatureSet set{};
  Features() { ledger_features_init(&set); }
  FeatureSet* get() { return &set; }
};

TEST(Features, WhichIdsAnswerActive) {
  Features f;
  // 0x350 is bits 4, 6, 8 and 9, the ones a new set starts with. Ids 0 and 1 also answer active,
  // yet their bits are absent here, so the mask and ledger_features_is_active do not agree for
  // every id.
  EXPECT_EQ(ledger_features_activated_mask(f.get()), 0x350u);
  // id -> active on a fresh set, active after activating everything supported.
  const bool fresh[] = {true, true, false, false, true, false, true, false, true, true};
  // The table has ten entries, one for each id from 0 to FEATURE_ID_MAX, so raising that constant
  // means extending the table too or this loop reads past its end.
  for (uint32_t id = 0; id <= FEATURE_ID_MAX; id++) EXPECT_EQ(ledger_features_is_active(f.get(), id), fresh[id]) << id;
  // Id 2 is a hole in the numbering: it can never be activated and has no name. Every other id
  // accepts activation, including those that were active from the start.
  for (uint32_t id = 0; id <= FEATURE_ID_MAX; id++) {
    LedgerStatus want = id == 2 ? ERR_CONFIG : OK;
    EXPECT_EQ(ledger_features_activate(f.get(), id), want) << id;
  }
  for (uint32_t id = 0; id <= FEATURE_ID_MAX; id++) EXPECT_EQ(ledger_features_is_active(f.get(), id), id != 2) << id;
  // 0x3FB is bits 0 to 9 without bit 2 (0x3FF - 0x4). Activating ids 0 and 1 does set their bits,
  // although they answered active before that.
  EXPECT_EQ(ledger_features_activated_mask(f.get()), 0x3FBu);
  EXPECT_FALSE(ledger_features_is_active(f.get(), 10));
  EXPECT_EQ(ledger_features_activate(f.get(), 10), ERR_CONFIG);
  EXPECT_EQ(ledger_features_activate(f.get(), 63), ERR_CONFIG);
  EXPECT_FALSE(ledger_features_is_active(nullptr, 0));
  EXPECT_EQ(ledger_features_activated_mask(nullptr), 0u);
  EXPECT_EQ(ledger_features_activate(nullptr, 3), ERR_CONFIG);
  EXPECT_EQ(ledger_features_supported_mask(), 0x3FBu);
  EXPECT_STREQ(ledger_features_name(7), "ledger-registry-enforce");
  EXPECT_EQ(ledger_features_name(2), nullptr);
  // Id 4 is supported and active but has no name, so a null name does not mean that the id is
  // unsupported.
  EXPECT_EQ(ledger_features_name(4), nullptr);
}

// A requested mask is combined with the starting bits rather than replacing them: 0x8 gives 0x8 |
// 0x350 = 0x358, and 0 still gives 0x350. One unsupported bit, such as 0x4 or 0x400, refuses the
// whole mask and leaves the set as it was.
TEST(Features, SetMask) {
  struct Case {
    uint64_t mask;
    LedgerStatus want;
    uint64_t want_mask;
  };
  const Case cases[] = {{0, OK, 0x350}, {0x8, OK, 0x358}, {0x3, OK, 0x353}, {0x3FB, OK, 0x3FB},
                        {0x4, ERR_CONFIG, 0x350}, {0x400, ERR_CONFIG, 0x350}, {1ULL << 63, ERR_CONFIG, 0x350}};
  for (const Case& c : cases) {
    Features f;
    EXPECT_EQ(ledger_features_set_mask(f.get(), c.mask), c.want) << c.mask;
    EXPECT_EQ(ledger_features_activated_mask(f.get()), c.want_mask) << c.mask;
    // The standalone check must reach the same verdict as the setter for every mask, so a caller
    // can test a mask without having a set to change.
    EXPECT_EQ(ledger_features_supports_all_active(c.mask), c.want == OK) << c.mask;
  }
  EXPECT_EQ(ledger_features_set_mask(nullptr, 0), ERR_CONFIG);
}

TEST(Features, ActivationPositionsAreWrittenOnce) {
  Features f;
  ledger_features_set_hp_activation(f.get(), 0, 99);  // seq 0 writes nothing
  EXPECT_EQ(ledger_features_hp_activation_seq(f.get()), 0u);
  EXPECT_EQ(ledger_features_hp_activation_hlc(f.get()), 0u);
  // The first non-zero seq fixes both halves of the pair. The second call with 200 and 2000 is
  // dropped silently, since the setter returns no status, and neither the seq nor the HLC may
  // move.
  ledger_features_set_hp_activation(f.get(), 100, 1000);
  ledger_features_set_hp_activation(f.get(), 200, 2000);
  EXPECT_EQ(ledger_features_hp_activation_seq(f.get()), 100u);
  EXPECT_EQ(ledger_features_hp_activation_hlc(f.get()), 1000u);
  ledger_features_set_jfs_activation(f.get(), 0);
  EXPECT_EQ(ledger_features_jfs_activation_seq(f.get()), 0u);
  ledger_features_set_jfs_activation(f.get(), 7);
  ledger_features_set_jfs_activation(f.get(), 8);
  EXPECT_EQ(ledger_features_jfs_activation_seq(f.get()), 7u);
  // A record block cannot overwrite them either.
  uint8_t block[24];
  // The block is built by hand: type in bytes 0-3, version in 4-5, payload length in 6-7, then 16
  // bytes holding the seq and the HLC. That makes 24 bytes in all.
  put_u32le(block, FEATURE_RECORD_HP_ACTIVATION);
  put_u16le(block + 4, 1);
  put_u16le(block + 6, 16);
  put_u64le(block + 8, 555);
  put_u64le(block + 16, 666);
  // Decoding answers OK even though the positions are already taken: a well-formed record that
  // comes too late is ignored, not treated as damage.
  EXPECT_EQ(ledger_features_decode_records(f.get(), block, sizeof block), OK);
  EXPECT_EQ(ledger_features_hp_activation_seq(f.get()), 100u);
  EXPECT_EQ(ledger_features_hp_activation_hlc(f.get()), 1000u);
  EXPECT_EQ(ledger_features_hp_activation_seq(nullptr), 0u);
  ledger_features_set_hp_activation(nullptr, 1, 1);
}

TEST(Features, ConcurrentActivationsKeepOneWinner) {
  // Racing first activations: exactly one seq wins, and its own HLC is stored beside it.
  for (int round = 0; round < 20; round++) {
    Features f;
    std::vector<std::thread> threads;
    for (uint64_t t = 1; t <= 4; t++) {
      // The loop counter is captured by value because it changes while the threads run. The set is
      // captured by reference, which holds only because all threads are joined before it leaves
      // scope.
      threads.emplace_back([&f, t] {
        ledger_features_set_hp_activation(f.get(), t, t * 1000);
        ledger_features_set_jfs_activation(f.get(), t);
        // Three threads set bit 3 and one sets bit 7 in the same mask word. If the update were a
        // plain read and write, one bit could be lost.
        ledger_features_activate(f.get(), uint32_t(t == 4 ? 7 : 3));
      });
    }
    for (auto& th : threads) th.join();
    uint64_t seq = ledger_features_hp_activation_seq(f.get());
    ASSERT_GE(seq, 1u);
    ASSERT_LE(seq, 4u);
    // Each thread passes an HLC of 1000 times its seq, so a mixed pair shows up: seq 3 must come
    // with 3000, and 3 with 2000 would mean two writers had each stored one half.
    EXPECT_EQ(ledger_features_hp_activation_hlc(f.get()), seq * 1000);
    // The two positions are separate races, so the jfs winner may be another thread than the hp
    // winner. Only the presence of a value can be checked here.
    EXPECT_GE(ledger_features_jfs_activation_seq(f.get()), 1u);
    EXPECT_EQ(ledger_features_activated_mask(f.get()), 0x350u | 0x8u | 0x80u);
  }
}

// The table holds at most EXPORT_LEASE_OWNER_ROWS rows. The victim query tells beforehand which
// row an apply of the given key would push out: 0 means none, 1 means the row was copied to the
// output.
TEST(Features, ExportLeaseOwnerTable) {
  Features f;
  for (uint64_t key = 1; key <= EXPORT_LEASE_OWNER_ROWS; key++) {
    ExportLeaseOwnerRow victim{};
    EXPECT_EQ(ledger_features_elo_victim(f.get(), key, &victim), 0);
    // Wall times run down with the key, except two tied oldest rows (keys 63 and 64 at time 5).
    uint64_t wall = key >= 63 ? 5 : 1000 - key;
    // Key 1 gets wall time 999 and key 62 gets 938, so among the untied rows a larger key is
    // older. Choosing the smallest key or the first row inserted would therefore pick the wrong
    // victim.
    ledger_features_elo_apply(f.get(), key, key * 10, wall);
  }
  EXPECT_EQ(ledger_features_elo_count(f.get()), 64u);
  // Re-applying an existing key updates it in place, evicting nothing.
  EXPECT_EQ(ledger_features_elo_victim(f.get(), 10, nullptr), 0);
  // Row 10 moves to wall time 2000 and owner 111. The count has to stay at 64, since a second row
  // for the same key would have needed an eviction.
  ledger_features_elo_apply(f.get(), 10, 111, 2000);
  uint64_t owner = 0, wall = 0;
  EXPECT_TRUE(ledger_features_elo_lookup(f.get(), 10, &owner, &wall));
  EXPECT_EQ(owner, 111u);
  EXPECT_EQ(wall, 2000u);
  EXPECT_EQ(ledger_features_elo_count(f.get()), 64u);
  // A 65th key evicts the oldest; on a tie the smaller key goes.
  ExportLeaseOwnerRow victim{};
  EXPECT_EQ(ledger_features_elo_victim(f.get(), 100, &victim), 1);
  EXPECT_EQ(victim.lease_key, 63u);
  ledger_features_elo_apply(f.get(), 100, 1, 3000);
  EXPECT_FALSE(ledger_features_elo_lookup(f.get(), 63, nullptr, nullptr));
  EXPECT_TRUE(ledger_features_elo_lookup(f.get(), 64, nullptr, nullptr));
  EXPECT_TRUE(ledger_features_elo_lookup(f.get(), 100, nullptr, nullptr));
  // With key 63 gone, key 64 is the only row left at wall time 5, so it is next. The new key 100,
  // at 3000, is the youngest.
  EXPECT_EQ(ledger_features_elo_victim(f.get(), 101, &victim), 1);
  EXPECT_EQ(victim.lease_key, 64u);
  ledger_features_elo_apply(f.get(), 0, 1, 1);  // key 0 is ignored
  EXPECT_FALSE(ledger_features_elo_lookup(f.get(), 0, nullptr, nullptr));
  ledger_features_elo_clear(f.get());
  EXPECT_EQ(ledger_features_elo_count(f.get()), 0u);
  EXPECT_FALSE(ledger_features_elo_lookup(nullptr, 1, nullptr, nullptr));
}

// ---- record block

std::vector<uint8_t> record(uint32_t type, uint16_t version, std::vector<uint8_t> payload) {
  // Starts with the 8-byte header and appends the payload. The length field is taken from the
  // payload, so it always matches here; a case that needs a wrong length must cut bytes off the
  // finished record. The field has 16 bits, so payloads must stay below 65536 bytes.
  std::vector<uint8_t> out(8);
  put_u32le(out.data(), type);
  put_u16le(out.data() + 4, version);
  put_u16le(out.data() + 6, uint16_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> u64s(std::vector<uint64_t> values) {
  std::vector<uint8_t> out(values.size() * 8);
  for (size_t i = 0; i < values.size(); i++) put_u64le(out.data() + 8 * i, values[i]);
  return out;
}

std::vector<uint8_t> owner_payload(uint32_t count, uint32_t zero_word, std::vector<ExportLeaseOwnerRow> rows) {
  std::vector<uint8_t> out(8);
  // The count is written as given and not derived from the rows, which lets a case claim 2 rows
  // while supplying 1. Each row then adds 24 bytes: key, owner and wall time.
  put_u32le(out.data(), count);
  put_u32le(out.data() + 4, zero_word);
  for (const auto& r : rows) {
    std::vector<uint8_t> row = u64s({r.lease_key, r.owner_tag, r.wall_ms});
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FeatureRecords, EncodeDecodeRoundTrip) {
  Features a;
  // Bit 8 is among the starting bits of a new set, so the owner table is encoded here without
  // being activated first.
  ASSERT_EQ(ledger_features_activate(a.get(), FEATURE_HISTORY_PURGE), OK);
  ledger_features_set_hp_activation(a.get(), 41, 4242);
  ledger_features_set_jfs_activation(a.get(), 77);
  ledger_features_elo_apply(a.get(), 5, 50, 500);
  ledger_features_elo_apply(a.get(), 6, 60, 600);
  uint8_t block[FEATURE_RECORD_BLOCK_MAX];
  size_t n = ledger_features_encode_records(a.get(), block, sizeof block);
  // The three terms are the hp record (24 bytes), the jfs record (16) and the owner table (8
  // header, 8 for count and zero word, 48 for two rows), 104 bytes together.
  ASSERT_EQ(n, (8u + 16) + (8 + 8) + (8 + 8 + 2 * 24));
  // Too small for everything: nothing usable.
  EXPECT_EQ(ledger_features_encode_records(a.get(), block, n - 1), 0u);
  // Encoded again because the call with too little room was given the same buffer, whose contents
  // cannot be relied on after it returned 0.
  n = ledger_features_encode_records(a.get(), block, sizeof block);

  Features b;
  ASSERT_EQ(ledger_features_decode_records(b.get(), block, n), OK);
  EXPECT_EQ(ledger_features_hp_activation_seq(b.get()), 41u);
  EXPECT_EQ(ledger_features_hp_activation_hlc(b.get()), 4242u);
  EXPECT_EQ(ledger_features_jfs_activation_seq(b.get()), 77u);
  EXPECT_EQ(ledger_features_elo_count(b.get()), 2u);
  uint64_t owner = 0;
  EXPECT_TRUE(ledger_features_elo_lookup(b.get(), 6, &owner, nullptr));
  EXPECT_EQ(owner, 60u);

  // Without mask bit 8 the table is not encoded; without positions nothing is.
  Features c;
  // Stored directly into the field, since ledger_features_set_mask would add the starting bits,
  // bit 8 among them, and the table would be encoded again.
  c.set.active_mask.store(0);
  EXPECT_EQ(ledger_features_encode_records(c.get(), block, sizeof block), 0u);
  EXPECT_EQ(ledger_features_decode_records(c.get(), nullptr, 0), OK);
  EXPECT_EQ(ledger_features_decode_records(nullptr, block, n), ERR_CONFIG);
  // A null block is accepted only with length 0, where there is nothing to read. A null block that
  // claims 5 bytes is a caller's mistake and is reported as ERR_CONFIG, not as corruption.
  EXPECT_EQ(ledger_features_decode_records(c.get(), nullptr, 5), ERR_CONFIG);
}

TEST(FeatureRecords, DecodeRefusesDamage) {
  // A valid 24-byte record that several cases damage or extend. Cutting its last byte leaves a
  // header announcing 16 payload bytes with only 15 behind it.
  const std::vector<uint8_t> hp = record(3, 1, u64s({9, 99}));
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    LedgerStatus want;
    uint64_t want_hp_seq;     // records before the failing one stay applied
    uint32_t want_owner_rows;  // the table before the block held 1 row (key 1)
  };
  // Records are applied in order with no rollback across the block: the good hp record before the
  // unknown type leaves seq 9. An owner table is all or nothing instead: a bad second row, as in
  // {7,1,1},{8,0,2}, keeps row 7 out too.
  const Case cases[] = {
      {"fewer than 8 bytes", {3, 0, 0, 0, 1, 0, 16}, ERR_CORRUPTION, 0, 1},
      {"payload beyond the block", std::vector<uint8_t>(hp.begin(), hp.end() - 1), ERR_CORRUPTION, 0, 1},
      {"hp record of 8 bytes", record(3, 1, u64s({9})), ERR_CORRUPTION, 0, 1},
      {"hp record version 2", record(3, 2, u64s({9, 99})), ERR_CORRUPTION, 0, 1},
      {"hp record seq 0", record(3, 1, u64s({0, 99})), ERR_CORRUPTION, 0, 1},
      {"jfs record seq 0", record(5, 1, u64s({0})), ERR_CORRUPTION, 0, 1},
      {"jfs record of 16 bytes", record(5, 1, u64s({1, 2})), ERR_CORRUPTION, 0, 1},
      {"unknown type after a good record", concat({hp, record(4, 1, {})}), ERR_CORRUPTION, 9, 1},
      {"owner table with a non-zero second word", record(8, 1, owner_payload(0, 1, {})), ERR_CORRUPTION, 0, 1},
      {"owner table of 65 rows", record(8, 1, owner_payload(65, 0, std::vector<ExportLeaseOwnerRow>(65, {1, 1, 1}))),
       ERR_CORRUPTION, 0, 1},
      {"owner table count vs length", record(8, 1, owner_payload(2, 0, {{1, 1, 1}})), ERR_CORRUPTION, 0, 1},
      {"owner table with a repeated key", record(8, 1, owner_payload(2, 0, {{7, 1, 1}, {7, 2, 2}})),
       ERR_CORRUPTION, 0, 1},
      {"owner table with a zero owner", record(8, 1, owner_payload(2, 0, {{7, 1, 1}, {8, 0, 2}})), ERR_CORRUPTION,
       0, 1},
      {"owner table with a zero key", record(8, 1, owner_payload(1, 0, {{0, 1, 1}})), ERR_CORRUPTION, 0, 1},
      {"owner table short payload", record(8, 1, {0, 0, 0, 0}), ERR_CORRUPTION, 0, 1},
      {"empty owner table empties it", record(8, 1, owner_payload(0, 0, {})), OK, 0, 0},
      {"good owner table replaces it", record(8, 1, owner_payload(3, 0, {{7, 1, 1}, {8, 2, 2}, {9, 3, 3}})), OK, 0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Features f;
    // The row with key 1 shows whether decoding replaced the table or merged into it. Three
    // decoded rows must give a count of 3, not 4, and an empty table must give 0.
    ledger_features_elo_apply(f.get(), 1, 1, 1);
    EXPECT_EQ(ledger_features_decode_records(f.get(), c.block.data(), c.block.size()), c.want);
    EXPECT_EQ(ledger_features_hp_activation_seq(f.get()), c.want_hp_seq);
    EXPECT_EQ(ledger_features_elo_count(f.get()), c.want_owner_rows);
    // A count of 1 would also fit a table whose old row had been swapped for a decoded one, so
    // after a refusal the original key itself is looked up.
    if (c.want != OK) {
      EXPECT_TRUE(ledger_features_elo_lookup(f.get(), 1, nullptr, nullptr));
    }
  }
}

// ---- features.dat

std::vector<uint8_t> features_file(uint32_t version, uint64_t mask, uint64_t legacy_floor, uint64_t legacy_seq,
                                   const std::vector<uint8_t>& block, bool with_crc = true) {
  // The first 16 bytes are common to all versions: magic, version and mask. Later versions add two
  // 8-byte legacy values and a 4-byte block length, so the block starts at offset 36; with a
  // 4-byte CRC an empty block makes a file of 40 bytes.
  std::vector<uint8_t> out(16);
  put_u32le(out.data(), FEATURES_DAT_MAGIC);
  put_u32le(out.data() + 4, version);
  put_u64le(out.data() + 8, mask);
  // Version 1 ends after the mask and has neither block nor CRC, so the remaining arguments have
  // no effect for it.
  if (version == 1) return out;
  std::vector<uint8_t> ext = u64s({legacy_floor, legacy_seq});
  out.insert(out.end(), ext.begin(), ext.end());
  uint8_t len[4];
  put_u32le(len, uint32_t(block.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), block.begin(), block.end());
  if (with_crc) {
    uint8_t crc[4];
    // The CRC covers everything before it, header and length field included, so it must be
    // computed after the last byte of the block is in place.
    put_u32le(crc, wal_crc32(out.data(), out.size()));
    out.insert(out.end(), crc, crc + 4);
  }
  return out;
}

// Saving picks the version from the contents: mask bit 8 means version 4, otherwise a recorded
// position means version 3, and with neither the 16-byte version 1 is enough. A file of 80 bytes
// is 40 plus an hp record of 24 and a jfs record of 16.
TEST(FeaturesDat, SaveChoosesTheVersionAndRoundTrips) {
  struct Case {
    const char* name;
    uint64_t mask;  // stored straight into the set
    uint64_t hp_seq, hp_hlc, jfs_seq;
    uint32_t want_version;
    size_t want_size;
  };
  const Case cases[] = {
      {"bit 8, no positions: version 4, empty block", 0x350, 0, 0, 0, 4, 40},
      {"bit 8 and positions: version 4", 0x358, 10, 20, 30, 4, 40 + 24 + 16},
      {"no bit 8, positions: version 3", 0x8, 10, 20, 0, 3, 40 + 24},
      {"no bit 8, no positions: version 1", 0x8, 0, 0, 0, 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path + "/features.dat";
    // Left without ledger_features_init so that the mask can lack the starting bits; 0x8 could not
    // be reached through the normal setters.
    FeatureSet a{};
    a.active_mask.store(c.mask);
    ledger_features_set_hp_activation(&a, c.hp_seq, c.hp_hlc);
    ledger_features_set_jfs_activation(&a, c.jfs_seq);
    // With bit 8 set, ledger_features_encode_records would add 40 bytes for this one row. The
    // expected size of 40 for the whole file in the first case shows that saving leaves the table
    // out.
    ledger_features_elo_apply(&a, 3, 4, 5);  // never stored in features.dat
    ASSERT_EQ(ledger_features_save(&a, path.c_str()), OK);
    EXPECT_FALSE(file_exists(path + ".tmp"));
    std::vector<uint8_t> bytes = read_file(path);
    ASSERT_EQ(bytes.size(), c.want_size);
    EXPECT_EQ(memcmp(bytes.data(), "FEAT", 4), 0);
    EXPECT_EQ(get_u32le(bytes.data() + 4), c.want_version);
    EXPECT_EQ(get_u64le(bytes.data() + 8), c.mask);
    uint32_t version = 0;
    EXPECT_EQ(ledger_features_probe_unsupported(path.c_str(), &version), 0);

    Features b;
    // Loading differs from decoding a block: the write-once rule does not protect positions held
    // before the load. Where the file has none, the 999 must go back to 0.
    ledger_features_set_hp_activation(b.get(), 999, 999);  // loading replaces what the set held
    ASSERT_EQ(ledger_features_load(b.get(), path.c_str()), OK);
    // The file keeps the mask exactly as stored, and the starting bits are added on loading: 0x8
    // on disk becomes 0x358 in the set.
    EXPECT_EQ(ledger_features_activated_mask(b.get()), c.mask | 0x350);
    EXPECT_EQ(ledger_features_hp_activation_seq(b.get()), c.hp_seq);
    EXPECT_EQ(ledger_features_hp_activation_hlc(b.get()), c.hp_hlc);
    EXPECT_EQ(ledger_features_jfs_activation_seq(b.get()), c.jfs_seq);
    EXPECT_EQ(ledger_features_elo_count(b.get()), 0u);
  }
}

TEST(FeaturesDat, LoadCases) {
  const std::vector<uint8_t> hp = record(3, 1, u64s({12, 34}));
  std::vector<uint8_t> flipped = features_file(3, 0x8, 0, 0, hp);
  // Offset 36 is where the block starts, and 10 bytes further lies inside the seq of the record.
  // The record would still be well formed with another seq, so the CRC has to catch the change.
  flipped[36 + 10] ^= 0x01;
  std::vector<uint8_t> truncated = features_file(4, 0x358, 0, 0, hp);
  truncated.pop_back();
  std::vector<uint8_t> oversized(36);
  put_u32le(oversized.data(), FEATURES_DAT_MAGIC);
  put_u32le(oversized.data() + 4, 3);
  // The block length sits at offset 32, after the 16 common bytes and the two legacy values. 2049
  // is one above the accepted limit.
  put_u32le(oversized.data() + 32, 2049);
  std::vector<uint8_t> short_header = features_file(1, 0x8, 0, 0, {});
  short_header.resize(12);
  std::vector<uint8_t> other_magic = features_file(1, 0x8, 0, 0, {});
  other_magic[0] = 'X';
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    LedgerStatus want;
    uint64_t want_mask;  // when OK
    uint64_t want_hp_seq;
    const char* fatal_event;
  };
  // An empty block is corrupt in version 3 but valid in version 4, which mirrors saving: version 3
  // is chosen only when there is a position to store. Damage gives ERR_CORRUPTION, while an intact
  // file asking for something unsupported gives ERR_CONFIG.
  const Case cases[] = {
      {"version 1 with history-purge", features_file(1, 0x8, 0, 0, {}), OK, 0x358, 0, nullptr},
      {"version 3 with a record", features_file(3, 0x8, 0, 0, hp), OK, 0x358, 12, nullptr},
      {"version 3 with an empty block", features_file(3, 0x8, 0, 0, {}), ERR_CORRUPTION, 0, 0, "features_dat_corrupt"},
      {"version 4 with an empty block", features_file(4, 0x350, 0, 0, {}), OK, 0x350, 0, nullptr},
      {"one flipped byte in the block", flipped, ERR_CORRUPTION, 0, 0, "features_dat_corrupt"},
      {"truncated CRC", truncated, ERR_CORRUPTION, 0, 0, "features_dat_corrupt"},
      {"block length above 2048", oversized, ERR_CORRUPTION, 0, 0, "features_dat_corrupt"},
      {"short header", short_header, ERR_CORRUPTION, 0, 0, "features_dat_corrupt"},
      {"other magic", other_magic, ERR_CORRUPTION, 0, 0, "features_dat_corrupt"},
      {"version 2", features_file(2, 0x8, 0, 0, hp), ERR_CORRUPTION, 0, 0, "features_dat_version_refused"},
      {"version 5", features_file(5, 0x8, 0, 0, hp), ERR_CORRUPTION, 0, 0, "features_dat_version_refused"},
      {"unsupported bit 2", features_file(1, 0x4, 0, 0, {}), ERR_CONFIG, 0, 0, "features_dat_unknown_feature"},
      {"unsupported bit 12", features_file(4, 0x1350, 0, 0, {}), ERR_CONFIG, 0, 0, "features_dat_unknown_feature"},
      {"legacy floor", features_file(4, 0x350, 5, 0, {}), ERR_CONFIG, 0, 0, "features_dat_idem_deadline_refused"},
      {"legacy activation seq", features_file(3, 0x8, 0, 6, hp), ERR_CONFIG, 0, 0,
       "features_dat_idem_deadline_refused"},
      {"bad record under a good CRC", features_file(3, 0x8, 0, 0, record(3, 1, u64s({0, 1}))), ERR_CORRUPTION, 0, 0,
       "features_dat_corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path + "/features.dat";
    write_file(path, c.file);
    Features f;
    // Turns 0x350 into 0x370 before the load. A successful load must drop that 0x20 again, and a
    // load refused with ERR_CONFIG must keep it, so one bit tells replaced from untouched.
    ASSERT_EQ(ledger_features_activate(f.get(), FEATURE_JOIN_FULL_SYNC), OK);
    FatalCapture fatal;
    EXPECT_EQ(ledger_features_load(f.get(), path.c_str()), c.want);
    if (c.want == OK) {
      EXPECT_EQ(ledger_features_activated_mask(f.get()), c.want_mask);
      EXPECT_EQ(ledger_features_hp_activation_seq(f.get()), c.want_hp_seq);
    }
    if (c.want == ERR_CONFIG) {
      EXPECT_EQ(ledger_features_activated_mask(f.get()), 0x370u);  // untouched
    }
    if (c.fatal_event != nullptr) {
      EXPECT_TRUE(fatal.saw(c.fatal_event));
    } else {
      EXPECT_EQ(fatal.count(), 0u);
    }
  }
}

TEST(FeaturesDat, MissingFileProbeAndFailures) {
  TempDir dir;
  std::string path = dir.path + "/features.dat";
  Features f;
  ASSERT_EQ(ledger_features_activate(f.get(), FEATURE_HISTORY_PURGE), OK);
  ledger_features_set_hp_activation(f.get(), 5, 6);
  // A missing file is a normal start: the call succeeds and puts the set back to its defaults,
  // discarding both the activated bit and the hp position.
  ASSERT_EQ(ledger_features_load(f.get(), path.c_str()), OK);
  EXPECT_EQ(ledger_features_activated_mask(f.get()), 0x350u);
  EXPECT_EQ(ledger_features_hp_activation_seq(f.get()), 0u);
  EXPECT_EQ(ledger_features_load(nullptr, path.c_str()), ERR_CONFIG);
  EXPECT_EQ(ledger_features_load(f.get(), nullptr), ERR_CONFIG);
  write_file(dir.path + "/plain", {1});
  // Here a path component is a regular file, so the open fails for a reason other than absence.
  // That must not pass for a missing file, or an unreadable state would silently become the
  // defaults.
  EXPECT_EQ(ledger_features_load(f.get(), (dir.path + "/plain/features.dat").c_str()), ERR_DISK_WRITE);

  struct Case {
    uint32_t version;
    int want;
  };
  for (Case c : {Case{1, 0}, Case{2, 1}, Case{3, 0}, Case{4, 0}, Case{7, 1}}) {
    // The probe looks at the version alone. Version 3 with an empty block is refused by the
    // loader, yet the probe answers 0 for it. The output is filled only when the version is
    // unsupported.
    write_file(path, features_file(c.version, 0x350, 0, 0, {}));
    uint32_t version = 0;
    EXPECT_EQ(ledger_features_probe_unsupported(path.c_str(), &version), c.want) << c.version;
    EXPECT_EQ(version, c.want == 1 ? c.version : 0u);
  }
  EXPECT_EQ(ledger_features_probe_unsupported((dir.path + "/none").c_str(), nullptr), 0);

  // A failed save keeps the previous file and leaves no temporary behind.
  ASSERT_EQ(ledger_features_save(f.get(), path.c_str()), OK);
  std::vector<uint8_t> before = read_file(path);
  // Changes the state after the good save, so the next save would write other bytes. Without this,
  // a failed save that had replaced the file could not be told from one that had not.
  ASSERT_EQ(ledger_features_activate(f.get(), FEATURE_HISTORY_PURGE), OK);
  {
    VetoSync veto(0);
    EXPECT_EQ(ledger_features_save(f.get(), path.c_str()), ERR_DISK_WRITE);
  }
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(file_exists(path + ".tmp"));
  EXPECT_EQ(ledger_features_save(f.get(), std::string(1021, 'a').c_str()), ERR_CONFIG);
  EXPECT_EQ(ledger_features_save(nullptr, path.c_str()), ERR_CONFIG);
}

// ---- genesis

TEST(Genesis, WriteAndRead) {
  TempDir dir;
  EXPECT_EQ(ledger_genesis_read(dir.path.c_str()), 0u);  // missing
  // The gates are written as text in hexadecimal. Unlike the features functions, this one answers
  // 0 or -1 and not a LedgerStatus.
  ASSERT_EQ(ledger_genesis_write(dir.path.c_str(), GENESIS_GATE_JOIN_FULL_SYNC), 0);
  std::vector<uint8_t> bytes = read_file(dir.path + "/genesis");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "obridb-genesis 1 gates=0x20\n");
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/genesis").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(file_exists(dir.path + "/genesis.tmp"));
  EXPECT_EQ(ledger_genesis_read(dir.path.c_str()), 0x20u);
  ASSERT_EQ(ledger_genesis_write(dir.path.c_str(), 0), 0);
  // A genesis file with no gates reads the same as a missing one, so the return value cannot tell
  // a caller whether the file exists.
  EXPECT_EQ(ledger_genesis_read(dir.path.c_str()), 0u);
  // The top bit is set, so a reader parsing into a signed 32-bit number would not return this
  // value unchanged.
  ASSERT_EQ(ledger_genesis_write(dir.path.c_str(), 0xABCDEF01u), 0);
  EXPECT_EQ(ledger_genesis_read(dir.path.c_str()), 0xABCDEF01u);
  EXPECT_EQ(ledger_genesis_write("", 0x20), -1);
  EXPECT_EQ(ledger_genesis_write(nullptr, 0x20), -1);
  EXPECT_EQ(ledger_genesis_write((dir.path + "/missing").c_str(), 0x20), -1);
  EXPECT_EQ(ledger_genesis_read(nullptr), 0u);
}

TEST(Genesis, UnreadableContentsMeanNoGates) {
  struct Case {
    const char* text;
    uint32_t want;
  };
  // The final newline is optional, but the version must be 1 and the number needs its 0x prefix:
  // "gates=20" gives 0, neither 20 nor 0x20.
  const Case cases[] = {
      {"obridb-genesis 1 gates=0x20\n", 0x20},
      {"obridb-genesis 1 gates=0x20", 0x20},
      {"obridb-genesis 2 gates=0x20\n", 0},
      {"obridb-genesis 1\n", 0},
      {"obridb-genesis 1 gates=20\n", 0},
      {"something else\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    write_file(dir.path + "/genesis", std::vector<uint8_t>(c.text, c.text + strlen(c.text)));
    EXPECT_EQ(ledger_genesis_read(dir.path.c_str()), c.want);
  }
}

TEST(Genesis, FailedSyncsReportFailure) {
  TempDir dir;
  ASSERT_EQ(ledger_genesis_write(dir.path.c_str(), 0x20), 0);
  {
    VetoSync veto(0);  // the file sync: the old file stays
    EXPECT_EQ(ledger_genesis_write(dir.path.c_str(), 0x0), -1);
  }
  EXPECT_EQ(ledger_genesis_read(dir.path.c_str()), 0x20u);
  EXPECT_FALSE(file_exists(dir.path + "/genesis.tmp"));
  {
    // The contents are not read back after this failure, because the rename has already happened
    // by then. Callers must take -1 as "not known to be durable", not as "the old file is still
    // there".
    VetoSync veto(1);  // the directory sync: the new name is not yet durable, so not reported as written
    EXPECT_EQ(ledger_genesis_write(dir.path.c_str(), 0x0), -1);
  }
}

}  // namespace
