// Snapshot file format: a snapshot with every section written and read back field for field, sealed and
// unsealed; the seal's per-file nonce, the older sealed form and the refusal of unsealed files under storage
// encryption; the header check's refusals; a table of damaged files; the lanes-header and feature-mask rules.
#include <algorithm>

#include "snapshot_test_support.h"

using namespace snaptest;

namespace {

// Compares a snapshot on disk with the state it was written from. read_v6 must run first: the
// getters further down take no directory, so they can only report what an earlier read left in the
// store. The pending, feature and coverage readers take the directory and key and are called on
// the file in their own right. A fatal assertion here returns from this helper alone, and the
// calling test goes on.
void expect_state_read_back(const SnapState& s, const std::string& dir, const StorageKey* key) {
  ReadBack r;
  ASSERT_EQ(r.read_v6(dir, key), 0);
  EXPECT_TRUE(same(s.accounts, r.accounts, r.na));
  EXPECT_TRUE(same(s.ledgers, r.ledgers, r.nl));
  EXPECT_TRUE(same(s.sources, r.sources, r.ns));
  EXPECT_TRUE(same(s.currencies, r.currencies, r.nc));
  EXPECT_TRUE(same(s.allow, r.allow, r.np));
  // The length is asserted before memcmp, since a shorter result would have the comparison run
  // over bytes the read did not fill. The dedup body, the chain entries and the pending records
  // are guarded in the same way.
  ASSERT_EQ(r.config_len, s.config.size());
  EXPECT_EQ(0, memcmp(r.config.data(), s.config.data(), s.config.size()));
  EXPECT_EQ(r.seq, s.seq);
  EXPECT_EQ(r.term, s.term);
  ASSERT_EQ(r.lanes.lane_count, s.lanes.lane_count);
  EXPECT_EQ(r.lanes.global_seq, s.lanes.global_seq);
  for (uint32_t i = 0; i < s.lanes.lane_count; i++) EXPECT_EQ(r.lanes.lane_seqs[i], s.lanes.lane_seqs[i]);
  ASSERT_EQ(r.dedup_len, s.dedup.size());
  EXPECT_EQ(0, memcmp(r.dedup.data(), s.dedup.data(), s.dedup.size()));
  ASSERT_EQ(r.chain.entry_count, s.chain.entry_count);
  // Just the low byte of the mode is expected back. A state written with mode 0x0102, for example,
  // must read as 0x02.
  EXPECT_EQ(r.chain.mode, s.chain.mode & 0xFF);
  // A chain entry takes 48 bytes, so three entries compare 144 bytes.
  EXPECT_EQ(0, memcmp(r.chain.entries, s.chain.entries, 48 * s.chain.entry_count));
  // Values that travel in section headers.
  EXPECT_EQ(snapshot_store_read_currency_enforcement(), s.enforcement);
  EXPECT_EQ(snapshot_store_read_feature_mask(), s.feature_mask);
  EXPECT_EQ(snapshot_store_read_feature_mask_status(), 1);
  EXPECT_EQ(snapshot_store_read_cluster_config_status(), 1);
  std::vector<uint8_t> ccfg(s.config.size());
  // The getter returns the number of bytes it holds, and the buffer is sized to match. This holds
  // for a configuration small enough to be kept; FeatureMaskAndConfigurationSlots shows a
  // 20,000-byte one that reads well but leaves 0 here.
  EXPECT_EQ(snapshot_store_read_cluster_config(ccfg.data(), ccfg.size()), s.config.size());
  EXPECT_EQ(ccfg, s.config);
  EXPECT_EQ(snapshot_store_read_replay_hole(), s.replay_hole);
  EXPECT_EQ(snapshot_store_read_history_floor(), s.history_floor);
  // Status 1 means a floor was recorded and 0 that there is none. The third value, -1 for a
  // damaged record, is covered by LanesHeaderHoleAndFloorRules.
  EXPECT_EQ(snapshot_store_read_history_floor_status(), s.history_floor ? 1 : 0);
  EXPECT_EQ(snapshot_store_read_retired_idem_pad(), 0);
  // The tail sections and the holds.
  std::vector<uint8_t> pend(4096);
  uint64_t plen = 0;
  uint32_t pcount = 0;
  // The 4096-byte buffer has room for 21 records of 192 bytes (4032 bytes), so a test state with
  // more pending records needs a larger one.
  ASSERT_EQ(snapshot_store_read_pending_section(dir.c_str(), key, pend.data(), pend.size(), &plen, &pcount), 0);
  ASSERT_EQ(plen, s.pending.size());
  EXPECT_EQ(pcount, s.pending.size() / 192);
  EXPECT_EQ(0, memcmp(pend.data(), s.pending.data(), plen));
  std::vector<uint8_t> fact(SNAPSHOT_FACT_MAX), hcov(SNAPSHOT_HCOV_MAX);
  uint32_t flen = 0, hlen = 0;
  ASSERT_EQ(snapshot_store_read_feature_section(dir.c_str(), key, fact.data(), uint32_t(fact.size()), &flen), 0);
  // The buffer starts at the section's maximum size and is cut to the reported length, so the
  // vector comparison checks the length as well as the bytes. The coverage buffer is handled
  // alike.
  fact.resize(flen);
  EXPECT_EQ(fact, s.fact);
  ASSERT_EQ(snapshot_store_read_history_coverage(dir.c_str(), key, hcov.data(), uint32_t(hcov.size()), &hlen), 0);
  hcov.resize(hlen);
  EXPECT_EQ(hcov, s.hcov);
}

}  // namespace

TEST(SnapshotFormat, EverySectionReadsBackFieldForField) {
  TempDir d;
  SnapState s;
  // With a nonzero hole, a getter that merely returned its empty value of 0 would fail the
  // comparison.
  s.replay_hole = 777;
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  // The version follows from what the state holds. With FACT present it is 8; later tests clear
  // the fact bytes and get 7, and clear the pending bytes too for 6.
  EXPECT_EQ(snapshot_store_read_version(d.path.c_str()), 8);
  std::vector<uint8_t> file = read_file(snap_file(d.path));
  // The whole flags byte is compared, so this also proves that the sealed flag is clear.
  EXPECT_EQ(file[5], SNAPSHOT_FLAG_PAYLOAD_CRC);
  // The checksum at offset 32 covers the account records alone, at 128 bytes each from offset 64.
  // Three accounts would span bytes 64 to 447. The sections after them are outside it, so damage
  // there has to be caught by other checks.
  EXPECT_EQ(get_u32le(file.data() + 32), wal_crc32(file.data() + 64, 128 * s.accounts.size()));
  // Section tags and versions at their offsets: FACT has a type-8 record (v2), HCOV is 8 + 72 * 1 (v1).
  EXPECT_EQ(get_u64le(file.data() + s.regs_off()), 0x0020000152454753ull);
  EXPECT_EQ(get_u64le(file.data() + s.gclc_off()), 0x00200001434C4347ull);
  EXPECT_EQ(get_u64le(file.data() + s.senl_off()), 0x006000024C4E4553ull);
  EXPECT_EQ(get_u64le(file.data() + s.dedp_off()), 0x0020000150444544ull);
  EXPECT_EQ(get_u64le(file.data() + s.chns_off()), 0x00200001534E4843ull);
  EXPECT_EQ(get_u64le(file.data() + s.after_chain()), 0x00200001504E4453ull);
  EXPECT_EQ(get_u64le(file.data() + s.fact_off()), 0x0020000254434146ull);
  EXPECT_EQ(get_u64le(file.data() + s.hcov_off()), 0x00200001564F4348ull);
  // The file ends exactly where the coverage body does: section offset, 32 header bytes, then the
  // body.
  EXPECT_EQ(file.size(), s.hcov_off() + 32 + s.hcov.size());
  expect_state_read_back(s, d.path, nullptr);

  SnapshotSectionVersion v[8];
  uint32_t n = 0;
  ASSERT_EQ(snapshot_store_section_versions(snap_file(d.path).c_str(), v, 8, &n), 0);
  // Fatal on a mismatch, because the loop below reads all eight elements and a smaller count would
  // leave some of them unset. The expected names follow the order of the sections in the file.
  ASSERT_EQ(n, 8u);
  const char* names[8] = {"snapshot_registry", "snapshot_cluster_config", "snapshot_lanes", "snapshot_dedup",
                          "snapshot_chain",    "snapshot_pending",        "snapshot_fact",  "snapshot_hcov"};
  const uint16_t versions[8] = {1, 1, 2, 1, 1, 1, 2, 1};
  for (int i = 0; i < 8; i++) {
    EXPECT_STREQ(v[i].name, names[i]);
    EXPECT_EQ(v[i].version, versions[i]) << names[i];
  }
}

// The streaming read parses the other sections into the caller's arrays, but for the dedup section
// it hands back an open descriptor with the offset and length of the body. The caller then reads
// the body itself and must close the descriptor.
TEST(SnapshotFormat, StreamingReadMatchesAndLeavesTheDedupBodyOnDisk) {
  TempDir d;
  SnapState s;
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  ReadBack r;
  int fd = -1;
  uint64_t off = 0, len = 0;
  ASSERT_EQ(snapshot_store_read_full_streaming(d.path.c_str(), nullptr, r.accounts.data(), 64, &r.na, r.ledgers.data(),
                                               64, &r.nl, r.sources.data(), 64, &r.ns, r.currencies.data(), 64, &r.nc,
                                               r.allow.data(), 64, &r.np, &r.lanes, &r.chain, &fd, &off, &len, &r.seq,
                                               &r.term),
            0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(same(s.accounts, r.accounts, r.na));
  EXPECT_TRUE(same(s.allow, r.allow, r.np));
  EXPECT_EQ(r.lanes.lane_count, 3u);
  EXPECT_EQ(r.chain.entry_count, 3u);
  // The offset points past the 32-byte section header, at the first body byte, so the caller can
  // read from it without parsing anything.
  EXPECT_EQ(off, s.dedp_off() + 32);
  ASSERT_EQ(len, s.dedup.size());
  std::vector<uint8_t> body(len);
  // pread takes an explicit offset, so the result does not depend on where the streaming read left
  // the file position.
  ASSERT_EQ(pread(fd, body.data(), len, off_t(off)), ssize_t(len));
  EXPECT_EQ(body, s.dedup);
  close(fd);
  EXPECT_EQ(snapshot_store_read_history_floor(), s.history_floor);
}

TEST(SnapshotFormat, SealedSnapshotOpensOnlyWithTheKeyAndWrappersReadThePlaintext) {
  TempDir d;
  SnapState s;
  {
    // The key scope ends with this block. The reads after it pass a null key against the same
    // sealed file.
    KeyScope key(true);
    ASSERT_EQ(s.write(d.path, key.get()), 0);
    std::vector<uint8_t> file = read_file(snap_file(d.path));
    // An exact match again: a sealed file does not carry the payload CRC flag beside the sealed
    // one.
    EXPECT_EQ(file[5], SNAPSHOT_FLAG_SEALED);
    // Section headers are ciphertext too.
    EXPECT_NE(get_u64le(file.data() + s.regs_off()), 0x0020000152454753ull);
    // Every level of the wrappers comes from the opened payload, not from the ciphertext on disk.
    expect_state_read_back(s, d.path, key.get());
    // Readers that work by positioned reads of section headers refuse a sealed file.
    int fd = 7;
    // The outputs start at values a refusal must not leave behind. The descriptor goes in as 7 and
    // has to come out as -1, so that a caller which closes any nonnegative descriptor does not
    // close one it was not given.
    uint64_t off = 1, len = 1;
    uint32_t crc = 1;
    uint16_t ver = 1;
    EXPECT_EQ(snapshot_store_locate_dedup_section(d.path.c_str(), key.get(), &fd, &off, &len, &crc, &ver), -1);
    EXPECT_EQ(fd, -1);
    uint32_t mode = 9;
    // This call takes no key at all, so it has no means of opening a sealed payload and can just
    // refuse.
    EXPECT_EQ(snapshot_store_peek_chain_mode(d.path.c_str(), &mode), -1);
    SnapshotSectionVersion v[8];
    uint32_t n = 5;
    // A sealed file gives 1 here, distinct from the 0 that comes with a filled list. The count
    // goes from 5 to 0, so a caller that ignores the result still walks no entries.
    EXPECT_EQ(snapshot_store_section_versions(snap_file(d.path).c_str(), v, 8, &n), 1);
    EXPECT_EQ(n, 0u);
    ReadBack r;
    int sfd = 0;
    EXPECT_EQ(snapshot_store_read_full_streaming(d.path.c_str(), key.get(), r.accounts.data(), 64, &r.na,
                                                 r.ledgers.data(), 64, &r.nl, r.sources.data(), 64, &r.ns,
                                                 r.currencies.data(), 64, &r.nc, r.allow.data(), 64, &r.np, &r.lanes,
                                                 &r.chain, &sfd, &off, &len, &r.seq, &r.term),
              -1);
    EXPECT_EQ(sfd, -1);
  }
  // Without the key nothing of it is readable.
  LogScope logs;
  ReadBack r;
  EXPECT_EQ(r.read_v6(d.path, nullptr), -1);
  std::vector<uint8_t> fact(SNAPSHOT_FACT_MAX);
  uint32_t flen = 0;
  EXPECT_EQ(snapshot_store_read_feature_section(d.path.c_str(), nullptr, fact.data(), uint32_t(fact.size()), &flen),
            -1);
  uint64_t plen = 0;
  uint32_t pcount = 0;
  // The feature buffer is reused as the output here. Both calls are expected to fail, so its
  // content does not matter.
  EXPECT_EQ(snapshot_store_read_pending_section(d.path.c_str(), nullptr, fact.data(), fact.size(), &plen, &pcount), -1);
  AccountRecord acc[8];
  uint32_t na = 0;
  uint64_t seq = 0, term = 0;
  EXPECT_EQ(snapshot_store_read(d.path.c_str(), nullptr, acc, 8, &na, &seq, &term), -1);
  EXPECT_TRUE(LogScope::saw("crypto_failed", "encrypted snapshot requires storage encryption key"));
}

// Two snapshots sealed at one seq and term draw their own nonces: the same content gives other ciphertext (no
// shared keystream), and each file reads back whole.
TEST(SnapshotFormat, SnapshotsSealedAtOnePositionTakeTheirOwnNonces) {
  TempDir first, second;
  KeyScope key(true);
  SnapState s;
  // verify_file, called at the end of this test, accepts the state with the global sequence set
  // equal to the snapshot's own. The plain reads in other tests do without this.
  s.lanes.global_seq = s.seq;  // as the whole-file check requires
  ASSERT_EQ(s.write(first.path, key.get()), 0);
  ASSERT_EQ(s.write(second.path, key.get()), 0);
  std::vector<uint8_t> a = read_file(snap_file(first.path));
  std::vector<uint8_t> b = read_file(snap_file(second.path));
  // The three-iterator std::equal calls below take their length from the first file alone and
  // would run past the end of a shorter second one. The size check after this keeps the payload
  // range from being empty, which std::equal would report as equal.
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), SNAPSHOT_HEADER_BYTES);
  // The nonce form is marked in the version byte by its high bit: layout 8 gives 136 (0x88). The
  // tag then takes bytes 32 to 47 and the nonce bytes 48 to 63.
  EXPECT_EQ(a[4], SNAPSHOT_VERSION_NONCE_SEALED | 8);
  EXPECT_EQ(a[5], SNAPSHOT_FLAG_SEALED);
  // Offsets 16 and 24 hold seq and term. They have to match, or the differing ciphertext could be
  // put down to a different position instead of the nonce.
  EXPECT_EQ(get_u64le(a.data() + 16), get_u64le(b.data() + 16));
  EXPECT_EQ(get_u64le(a.data() + 24), get_u64le(b.data() + 24));
  EXPECT_FALSE(std::equal(a.begin() + 48, a.begin() + 64, b.begin() + 48)) << "the nonces differ";
  EXPECT_FALSE(std::equal(a.begin() + 64, a.end(), b.begin() + 64)) << "the same payload under another keystream";
  for (const TempDir* d : {&first, &second}) {
    expect_state_read_back(s, d->path, key.get());
    EXPECT_EQ(snapshot_store_verify_file(snap_file(d->path).c_str(), key.get()), 0);
  }
}

// A file sealed as earlier builds sealed it (its layout version byte, the 32-byte tag, the seal under seq and term
// alone) still reads and verifies.
TEST(SnapshotFormat, OlderSealedFormStillReads) {
  // Builds the older form by hand from an unsealed file, in an order that matters: set the sealed
  // flag, zero the tag field, copy the header as associated data, seal the payload, store the tag,
  // then recompute the header CRC. The version byte stays 8, without the high bit, which is what
  // marks the 32-byte tag form.
  TempDir d;
  SnapState s;
  s.lanes.global_seq = s.seq;  // as the whole-file check requires
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  std::vector<uint8_t> f = read_file(snap_file(d.path));
  ASSERT_EQ(f[4], 8);
  f[5] = SNAPSHOT_FLAG_SEALED;
  // Clears the 32 bytes that will hold the tag, which also removes the payload CRC written there.
  // The tag cannot cover itself, so the header is authenticated with this field as zeros.
  memset(f.data() + 32, 0, 32);
  uint8_t ad[SNAPSHOT_HEADER_BYTES];
  memcpy(ad, f.data(), sizeof ad);
  // The header CRC at offset 12 is zeroed in the associated data too, because its final value is
  // known only after the tag is in place. The sealed flag is already set in this copy and is
  // therefore authenticated.
  put_u32le(ad + 12, 0);
  KeyScope key(true);
  uint8_t tag[32];
  ASSERT_EQ(ledger_crypto_seal_in_place(key.get(), "snapshot-store", s.seq, s.term, ad, sizeof ad, f.data() + 64,
                                        f.size() - 64, tag),
            0);
  memcpy(f.data() + 32, tag, 32);
  fix_header_crc(&f);
  write_file(snap_file(d.path), f);
  expect_state_read_back(s, d.path, key.get());
  EXPECT_EQ(snapshot_store_verify_file(snap_file(d.path).c_str(), key.get()), 0);
  // The 32-byte tag is checked whole.
  f[63] ^= 1;
  // Recomputing the header CRC lets the file past that check, so the refusal has to come from the
  // tag. Byte 63 is the last one of the 32-byte tag; in the nonce form the same byte belongs to
  // the nonce.
  fix_header_crc(&f);
  write_file(snap_file(d.path), f);
  ReadBack r;
  EXPECT_EQ(r.read_v6(d.path, key.get()), -1);
}

// With storage encryption on, a snapshot that is not sealed (planted, or written before encryption was turned on)
// is refused by every reader of its payload, as a damaged one is; without encryption it reads as before.
TEST(SnapshotFormat, UnsealedSnapshotIsRefusedUnderEncryption) {
  TempDir d;
  SnapState s;
  s.lanes.global_seq = s.seq;  // sound for the whole-file check but for its missing seal
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  // Without a key the same file passes, here and in the final read. The refusals in between
  // therefore come from the key being present, not from damage.
  EXPECT_EQ(snapshot_store_verify_file(snap_file(d.path).c_str(), nullptr), 0);
  EXPECT_EQ(snapshot_store_probe_unsealed(d.path.c_str(), nullptr, 0), 0) << "encryption off";
  {
    KeyScope key(true);
    LogScope logs;
    // The probe returns 1 for a file that is not sealed while a key is given. It returns 0 with
    // encryption off, for a sealed file, and where the generation asked for does not exist; the
    // last argument selects the previous generation.
    EXPECT_EQ(snapshot_store_probe_unsealed(d.path.c_str(), key.get(), 0), 1);
    EXPECT_EQ(snapshot_store_probe_unsealed(d.path.c_str(), key.get(), 1), 0) << "no previous generation";
    ReadBack r;
    EXPECT_EQ(r.read_v6(d.path, key.get()), -1);
    EXPECT_EQ(r.read_full(d.path, key.get()), -1);
    std::vector<uint8_t> buf(SNAPSHOT_HCOV_MAX);
    uint32_t len = 0;
    EXPECT_EQ(snapshot_store_read_feature_section(d.path.c_str(), key.get(), buf.data(), uint32_t(buf.size()), &len),
              -1);
    EXPECT_EQ(snapshot_store_read_history_coverage(d.path.c_str(), key.get(), buf.data(), uint32_t(buf.size()), &len),
              -1);
    uint64_t plen = 0, off = 0, dlen = 0;
    uint32_t pcount = 0, crc = 0;
    EXPECT_EQ(snapshot_store_read_pending_section(d.path.c_str(), key.get(), buf.data(), buf.size(), &plen, &pcount),
              -1);
    int fd = 7;
    uint16_t ver = 0;
    EXPECT_EQ(snapshot_store_locate_dedup_section(d.path.c_str(), key.get(), &fd, &off, &dlen, &crc, &ver), -1);
    EXPECT_EQ(fd, -1);
    int sfd = 7;
    EXPECT_EQ(snapshot_store_read_full_streaming(d.path.c_str(), key.get(), r.accounts.data(), 64, &r.na,
                                                 r.ledgers.data(), 64, &r.nl, r.sources.data(), 64, &r.ns,
                                                 r.currencies.data(), 64, &r.nc, r.allow.data(), 64, &r.np, &r.lanes,
                                                 &r.chain, &sfd, &off, &dlen, &r.seq, &r.term),
              -1);
    EXPECT_EQ(sfd, -1);
    EXPECT_EQ(snapshot_store_verify_file(snap_file(d.path).c_str(), key.get()), -1);
    // The refusal says why such a file is there and what to do.
    EXPECT_TRUE(LogScope::saw(
        "crypto_failed",
        "[snapshot] snapshot seq=" + std::to_string(s.seq) +
            " is not sealed but storage encryption is on: it was written before encryption was turned on, or not "
            "by this node; refusing it. Restore the snapshot directory from a backup or re-seed the node from a "
            "peer; turning storage encryption on for an existing data directory is not supported in place"));
  }
  {
    TempDir v1;
    // The accounts-only writer and its reader get a directory of their own, so the version 8 file
    // in the first directory is still there for the last check.
    ASSERT_EQ(snapshot_store_write(v1.path.c_str(), nullptr, s.accounts.data(), uint32_t(s.accounts.size()), 5, 1), 0);
    KeyScope key(true);
    AccountRecord acc[8];
    uint32_t na = 0;
    uint64_t seq = 0, term = 0;
    EXPECT_EQ(snapshot_store_read(v1.path.c_str(), key.get(), acc, 8, &na, &seq, &term), -1);
  }
  // The key scope has ended and the file is read as it stands, which also shows that the refusals
  // left it unchanged.
  expect_state_read_back(s, d.path, nullptr);
}

// Changes one header or payload byte per case, in a fresh copy of the good file. Header cases get
// a recomputed CRC, which anyone can compute, so the seal is what must notice them.
TEST(SnapshotFormat, SealedFileRefusesAnyChangedPayloadOrHeaderField) {
  TempDir d;
  KeyScope key(true);
  SnapState s;
  ASSERT_EQ(s.write(d.path, key.get()), 0);
  EXPECT_EQ(snapshot_store_probe_unsealed(d.path.c_str(), key.get(), 0), 0) << "a sealed file";
  const std::vector<uint8_t> good = read_file(snap_file(d.path));
  struct Case {
    const char* name;
    size_t offset;
    bool header_field;
  } cases[] = {
      {"account byte", 64 + 5, false},      {"registry header", size_t(s.regs_off()) + 9, false},
      {"dedup body", size_t(s.dedp_off()) + 40, false}, {"last byte", good.size() - 1, false},
      {"version", 4, true},                 {"account count", 8, true},
      {"seq", 16, true},                    {"term", 24, true},
      {"tag", 32, true},                    {"nonce", 48, true},
      {"nonce last byte", 63, true},
  };
  ASSERT_EQ(good[4], SNAPSHOT_VERSION_NONCE_SEALED | 8);
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    if (c.header_field && c.offset == 4) {
      // Flipping the low bit of 136 would give 137, which is version 9 and refused as unsupported
      // before the seal is tried. Writing 135 (layout 7) keeps the version readable, so this case
      // tests that the seal covers the byte.
      bad[4] = SNAPSHOT_VERSION_NONCE_SEALED | 7;  // still a readable version
    } else {
      bad[c.offset] ^= 0x01;
    }
    if (c.header_field) fix_header_crc(&bad);
    write_file(snap_file(d.path), bad);
    ReadBack r;
    EXPECT_EQ(r.read_v6(d.path, key.get()), -1) << c.name;
  }
  write_file(snap_file(d.path), good);
  ReadBack r;
  // The unchanged bytes still open with the same key and directory, so the refusals above are due
  // to the changed bytes.
  EXPECT_EQ(r.read_v6(d.path, key.get()), 0);
}

TEST(SnapshotFormat, HeaderCheckRefusalsAndTheirErrors) {
  TempDir d;
  LogScope logs;
  // A 64-byte version 1 file with no accounts and a payload CRC of 0 is a valid empty snapshot.
  std::vector<uint8_t> v1(64, 0);
  put_u32le(v1.data(), SNAPSHOT_MAGIC);
  v1[4] = 1;
  v1[5] = SNAPSHOT_FLAG_PAYLOAD_CRC;
  // The sequence at offset 16 is read back as 42 in the one case that succeeds, which shows that
  // the header was really decoded.
  put_u64le(v1.data() + 16, 42);
  fix_header_crc(&v1);
  struct Case {
    const char* name;
    uint8_t version;
    bool good_crc;
    size_t extra;
    int rc;
    int err;
    const char* event;
    const char* text;
  } cases[] = {
      {"empty v1", 1, true, 0, 0, 0, "", ""},
      {"v1 with a trailing byte", 1, true, 1, -1, EINVAL, "", ""},
      {"v3 of header size only", 3, true, 0, -1, EINVAL, "", ""},
      {"version 2", 2, true, 0, -1, EOPNOTSUPP, "snapshot_version_unsupported", "snapshot version 2 is not one"},
      {"version 9", 9, true, 0, -1, EOPNOTSUPP, "snapshot_version_unsupported",
       "(1, 3, 4, 5, 6, 7, 8 (sealed: 129, 131 to 136))"},
      {"version 2 with the nonce bit", 0x82, true, 0, -1, EOPNOTSUPP, "snapshot_version_unsupported",
       "snapshot version 130 is not one"},
      {"version 9 with the nonce bit", 0x89, true, 0, -1, EOPNOTSUPP, "snapshot_version_unsupported",
       "snapshot version 137 is not one"},
      {"nonce bit on an unsealed file", 0x81, true, 0, -1, EINVAL, "integrity_error",
       "version byte 129 names a sealed file but the sealed flag is clear"},
      {"version 9 damaged", 9, false, 0, -1, EINVAL, "integrity_error", "header CRC mismatch (version byte 9)"},
      {"version 1 damaged", 1, false, 0, -1, EINVAL, "integrity_error", "header CRC mismatch"},
  };
  for (const Case& c : cases) {
    // Clearing the captured log per case keeps a message from an earlier case from satisfying a
    // later check.
    log_lines().clear();
    std::vector<uint8_t> f = v1;
    f[4] = c.version;
    // The CRC is computed after the version byte is set, so an odd version reaches the version
    // check. The damaged cases then flip byte 12, in the CRC field itself. Version 9 thus gives
    // EOPNOTSUPP when intact but EINVAL when damaged: a corrupt version byte must not be reported
    // as an unsupported format.
    fix_header_crc(&f);
    if (!c.good_crc) f[12] ^= 0xFF;
    f.resize(f.size() + c.extra, 0);
    write_file(snap_file(d.path), f);
    int fd = open(snap_file(d.path).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    SnapshotFileHeader h;
    uint64_t size = 0;
    errno = 0;
    int rc = snapshot_read_header_fd(fd, &h, &size);
    // errno is saved at once, since the close that follows may overwrite it. It is compared for
    // the failing cases alone, as its value after a success means nothing.
    int err = errno;
    close(fd);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (c.rc != 0) {
      EXPECT_EQ(err, c.err) << c.name;
    }
    if (c.event[0]) {
      EXPECT_TRUE(LogScope::saw(c.event, c.text)) << c.name;
    }
    if (c.rc == 0) {
      EXPECT_EQ(h.seq, 42u);
    }
  }
  // Bad magic and a short file.
  std::vector<uint8_t> f = v1;
  f[0] ^= 1;
  write_file(snap_file(d.path), f);
  log_lines().clear();
  // The CRC is not recomputed after the magic is changed, yet the error expected is the one that
  // names the magic.
  EXPECT_EQ(snapshot_store_read_version(d.path.c_str()), -1);
  EXPECT_TRUE(LogScope::saw("integrity_error", "bad snapshot header magic"));
  f = v1;
  f.resize(40);
  write_file(snap_file(d.path), f);
  log_lines().clear();
  EXPECT_EQ(snapshot_store_read_version(d.path.c_str()), -1);
  EXPECT_TRUE(LogScope::saw("read_failed", "short read"));
}

// A table of damage to an unsealed version 7 file: every one is refused by the full read or the section reader.
TEST(SnapshotFormat, DamagedFilesAreRefused) {
  TempDir d;
  LogScope logs;
  SnapState s;
  s.fact.clear();  // version 7: holds directly after the chain
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  ASSERT_EQ(snapshot_store_read_version(d.path.c_str()), 7);
  const std::vector<uint8_t> good = read_file(snap_file(d.path));
  // Names the reader that must refuse a case: FULL is read_v6, and PENDING is the section reader,
  // used where the damage lies in the holds.
  enum Reader { FULL, PENDING };
  struct Case {
    const char* name;
    int64_t flip_at;   // byte to flip (-1: none)
    int64_t truncate;  // new size (-1: keep)
    Reader reader;
    const char* event;
    const char* text;
  } cases[] = {
      {"magic", 0, -1, FULL, "integrity_error", "bad snapshot header magic"},
      {"header crc field", 12, -1, FULL, "integrity_error", "header CRC mismatch"},
      {"seq byte", 17, -1, FULL, "integrity_error", "header CRC mismatch"},
      {"account byte", 64 + 130, -1, FULL, "integrity_error", "account CRC mismatch"},
      {"registry count", int64_t(s.regs_off()) + 8, -1, FULL, "", ""},
      {"registry body", int64_t(s.regs_off()) + 40, -1, FULL, "", ""},
      {"config body", int64_t(s.gclc_off()) + 40, -1, FULL, "", ""},
      {"lanes magic", int64_t(s.senl_off()), -1, FULL, "", ""},
      {"lane seq", int64_t(s.senl_off()) + 96, -1, FULL, "", ""},
      {"dedup body", int64_t(s.dedp_off()) + 32 + 500, -1, FULL, "", ""},
      {"dedup length", int64_t(s.dedp_off()) + 9, -1, FULL, "", ""},
      {"chain entry", int64_t(s.chns_off()) + 32 + 20, -1, FULL, "", ""},
      {"chain mode byte", int64_t(s.chns_off()) + 16, -1, FULL, "", ""},
      {"holds body", int64_t(s.after_chain()) + 32 + 7, -1, PENDING, "", ""},
      {"holds record size", int64_t(s.after_chain()) + 12, -1, PENDING, "", ""},
      {"truncated in holds", -1, int64_t(good.size()) - 1, PENDING, "", ""},
      {"truncated in chain", -1, int64_t(s.chns_off()) + 40, FULL, "", ""},
      {"truncated in accounts", -1, 64 + 100, FULL, "snapshot_store", ""},
      {"truncated to the header", -1, 64, FULL, "", ""},
      {"truncated mid header", -1, 63, FULL, "read_failed", "short read"},
  };
  for (const Case& c : cases) {
    log_lines().clear();
    // Neither the header CRC nor a section checksum is recomputed after the damage, so a case is
    // refused by whichever check meets it first. The "seq byte" case, for one, ends as a header
    // CRC mismatch.
    std::vector<uint8_t> bad = good;
    if (c.flip_at >= 0) bad[size_t(c.flip_at)] ^= 0x40;
    if (c.truncate >= 0) bad.resize(size_t(c.truncate));
    write_file(snap_file(d.path), bad);
    if (c.reader == FULL) {
      ReadBack r;
      EXPECT_EQ(r.read_v6(d.path, nullptr), -1) << c.name;
    } else {
      std::vector<uint8_t> pend(4096);
      uint64_t plen = 0;
      uint32_t pcount = 0;
      EXPECT_EQ(snapshot_store_read_pending_section(d.path.c_str(), nullptr, pend.data(), pend.size(), &plen, &pcount),
                -1)
          << c.name;
    }
    // Cases with an empty event, and the one marked snapshot_store, check the refusal alone and
    // not the log.
    if (c.event[0] && strcmp(c.event, "snapshot_store") != 0) {
      EXPECT_TRUE(LogScope::saw(c.event, c.text)) << c.name;
    }
  }
  // A version 6 file with bytes after the chain entries is malformed; a version 8 file may end at FACT.
  std::vector<uint8_t> v6 = good;
  // Relabelling the version 7 file as version 6 turns its holds into excess bytes, because that
  // layout ends with the chain. Cutting the file at the end of the chain makes it valid, with no
  // new header CRC needed as the cut does not touch the header.
  v6[4] = 6;
  fix_header_crc(&v6);
  write_file(snap_file(d.path), v6);
  ReadBack r;
  EXPECT_EQ(r.read_v6(d.path, nullptr), -1);
  v6.resize(s.after_chain());
  write_file(snap_file(d.path), v6);
  EXPECT_EQ(r.read_v6(d.path, nullptr), 0);
}

TEST(SnapshotFormat, TrailingBytesAfterTheLastSectionAreRefused) {
  TempDir d;
  SnapState s;
  // Version 3: the configuration body must end the file.
  ASSERT_EQ(
      snapshot_store_write_full_v3(d.path.c_str(), nullptr, s.accounts.data(), 3, s.ledgers.data(), 2, s.sources.data(),
                                   3, s.currencies.data(), 1, s.allow.data(), 4, s.config.data(), 100, 1, 1),
      0);
  std::vector<uint8_t> f = read_file(snap_file(d.path));
  ReadBack r;
  ASSERT_EQ(r.read_full(d.path, nullptr), 0);
  f.push_back(0);
  write_file(snap_file(d.path), f);
  EXPECT_EQ(r.read_full(d.path, nullptr), -1);
  // Version 8: nothing may follow a complete HCOV section.
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  std::vector<uint8_t> tail(4096);
  uint32_t len = 0;
  // The untouched file must read first, so that the byte appended below is the one difference that
  // can explain the refusals.
  ASSERT_EQ(snapshot_store_read_history_coverage(d.path.c_str(), nullptr, tail.data(), 4096, &len), 0);
  f = read_file(snap_file(d.path));
  f.push_back(0);
  write_file(snap_file(d.path), f);
  EXPECT_EQ(snapshot_store_read_history_coverage(d.path.c_str(), nullptr, tail.data(), 4096, &len), -1);
  // The feature reader refuses too, although its section lies before the coverage section and is
  // itself intact.
  EXPECT_EQ(snapshot_store_read_feature_section(d.path.c_str(), nullptr, tail.data(), 4096, &len), -1);
}

// The lanes header's replay-hole and history-floor rules, for both header versions.
TEST(SnapshotFormat, LanesHeaderHoleAndFloorRules) {
  TempDir d;
  SnapState s;
  s.fact.clear();
  s.pending.clear();
  s.history_floor = 0;
  // Clearing both the fact and the pending bytes is what gets version 6, where the chain ends the
  // file. read_v6 then has no later section to deal with.
  ASSERT_EQ(s.write(d.path, nullptr), 0);  // version 6
  const std::vector<uint8_t> good = read_file(snap_file(d.path));
  const uint64_t L = s.senl_off();
  // Each check value mixes a record tag with the value, so a number stored under one tag fails
  // under the other. That is how the reader can tell a floor record from a hole record in the same
  // slot: 55 with the hpfl check is not a valid hole.
  auto rhol = [](uint64_t v) { return snap_tail_crc(0x4C4F4852u, v); };
  auto hpfl = [](uint64_t v) { return snap_tail_crc(0x4C465048u, v); };
  struct Case {
    const char* name;
    bool v1_header;
    uint64_t v52;
    uint32_t c52;
    uint64_t v64;
    uint32_t c64;
    uint64_t hole;
    uint64_t floor;
    int floor_status;
  } cases[] = {
      {"nothing", false, 0, 0, 0, 0, 0, 0, 0},
      {"valid hole", false, 900, rhol(900), 0, 0, 900, 0, 0},
      {"v2 floor record in the hole slot", false, 55, hpfl(55), 0, 0, 1, 0, 0},
      {"v1 floor record in the hole slot", true, 55, hpfl(55), 0, 0, 0, 55, 1},
      {"damaged hole", false, 900, rhol(900) ^ 1, 0, 0, 1, 0, 0},
      {"zero hole with a check", false, 0, 5, 0, 0, 1, 0, 0},
      {"valid floor", false, 0, 0, 321, hpfl(321), 0, 321, 1},
      {"damaged floor", false, 0, 0, 321, hpfl(321) ^ 1, 0, 0, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> f = good;
    uint8_t* h = f.data() + L;
    // A version 2 lanes header has two slots: the hole at 52 with its check at 60, and the floor
    // at 64 with its check at 72. A version 1 header ends at byte 64, so its one slot at 52 may
    // hold a floor. A record in the hole slot that fails its check is reported as hole 1 and not
    // as 0, so 900 with a wrong check gives 1, not "no hole".
    put_u64le(h + 52, c.v52);
    put_u32le(h + 60, c.c52);
    put_u64le(h + 64, c.v64);
    put_u32le(h + 72, c.c64);
    if (c.v1_header) {
      // Rewrite the section with a 64-byte version 1 header.
      put_u64le(h, 0x004000014C4E4553ull);
      // Drops header bytes 64 to 95, so that the lane data starts right after the 64-byte header.
      // The lane count of 3 checked below shows that the reader took the shorter size.
      f.erase(f.begin() + L + 64, f.begin() + L + 96);
    }
    write_file(snap_file(d.path), f);
    ReadBack r;
    // A bad slot does not fail the read. It shows up through the getters alone, so callers have to
    // look at the hole and the floor status.
    ASSERT_EQ(r.read_v6(d.path, nullptr), 0) << c.name;
    EXPECT_EQ(r.lanes.lane_count, 3u) << c.name;
    EXPECT_EQ(snapshot_store_read_replay_hole(), c.hole) << c.name;
    EXPECT_EQ(snapshot_store_read_history_floor(), c.floor) << c.name;
    EXPECT_EQ(snapshot_store_read_history_floor_status(), c.floor_status) << c.name;
  }
  // Retired bytes are reported.
  std::vector<uint8_t> f = good;
  f[L + 30] = 1;
  write_file(snap_file(d.path), f);
  ReadBack r;
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  EXPECT_EQ(snapshot_store_read_retired_idem_pad(), 1);
}

TEST(SnapshotFormat, FeatureMaskAndConfigurationSlots) {
  TempDir d;
  SnapState s;
  s.fact.clear();
  s.pending.clear();
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  std::vector<uint8_t> good = read_file(snap_file(d.path));
  const uint64_t G = s.gclc_off();
  // A damaged FEAT record gives mask 0 and status -1; the read itself succeeds.
  std::vector<uint8_t> f = good;
  f[G + 16] ^= 1;
  write_file(snap_file(d.path), f);
  ReadBack r;
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  EXPECT_EQ(snapshot_store_read_feature_mask(), 0u);
  EXPECT_EQ(snapshot_store_read_feature_mask_status(), -1);
  // No FEAT magic: 0 and 0.
  f = good;
  put_u32le(f.data() + G + 24, 0);
  write_file(snap_file(d.path), f);
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  // Status 0 means that no mask was recorded, while the -1 above means one was there but damaged.
  // The mask value alone cannot tell these apart, as it is 0 for both.
  EXPECT_EQ(snapshot_store_read_feature_mask_status(), 0);
  // A configuration body with a wrong CRC fails the full read but not the streaming read (status -1).
  f = good;
  // Byte 3 of the configuration body, which starts after the 32-byte section header.
  f[G + 32 + 3] ^= 1;
  write_file(snap_file(d.path), f);
  EXPECT_EQ(r.read_v6(d.path, nullptr), -1);
  uint64_t off = 0, len = 0;
  // The descriptor argument may be null for a caller that does not want the dedup body, while the
  // offset and length are still passed.
  ASSERT_EQ(snapshot_store_read_full_streaming(d.path.c_str(), nullptr, r.accounts.data(), 64, &r.na, r.ledgers.data(),
                                               64, &r.nl, r.sources.data(), 64, &r.ns, r.currencies.data(), 64, &r.nc,
                                               r.allow.data(), 64, &r.np, &r.lanes, &r.chain, nullptr, &off, &len,
                                               &r.seq, &r.term),
            0);
  EXPECT_EQ(snapshot_store_read_cluster_config_status(), -1);
  EXPECT_EQ(snapshot_store_read_cluster_config(nullptr, 0), 0u);
  // A 20,000-byte configuration with a correct CRC reads, with status -1 and nothing kept in the slots.
  s.config = bytes_of(20000, 9);
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  // A fresh ReadBack, so the length checked below cannot be left over from an earlier read.
  ReadBack big;
  ASSERT_EQ(big.read_v6(d.path, nullptr), 0);
  EXPECT_EQ(big.config_len, 20000u);
  // The status is -1 although the body is sound, so -1 means that no configuration is held in the
  // slots and does not by itself prove damage. The body reached the caller's buffer in full.
  EXPECT_EQ(snapshot_store_read_cluster_config_status(), -1);
  EXPECT_EQ(snapshot_store_read_cluster_config(nullptr, 0), 0u);
}

TEST(SnapshotFormat, TailSectionVersionRules) {
  std::vector<uint8_t> fact;
  add_feature(&fact, 1, 3);
  add_feature(&fact, 2, 0);
  EXPECT_EQ(snapshot_fact_section_version(fact.data(), fact.size()), 1);
  // One record of type 8 is enough to raise the section from version 1 to 2; types 1 and 2 leave
  // it at 1.
  add_feature(&fact, 8, 1);
  EXPECT_EQ(snapshot_fact_section_version(fact.data(), fact.size()), 2);
  std::vector<uint8_t> cov = coverage(1);
  EXPECT_EQ(snapshot_hcov_section_version(cov.data(), cov.size()), 1);  // 80 bytes, count 1
  cov.push_back(0);
  // With one more byte the size is 81, which no longer equals 8 + 72 * 1, and the section counts
  // as version 2. A body of 7 bytes is shorter than the 8-byte lead and falls back to version 1.
  EXPECT_EQ(snapshot_hcov_section_version(cov.data(), cov.size()), 2);
  EXPECT_EQ(snapshot_hcov_section_version(cov.data(), 7), 1);
  // A record length that runs past the body ends the walk without reading past it.
  std::vector<uint8_t> odd(10, 0);
  // The record claims 65,535 bytes in a body of 10. The walk has to stop there, and with no type 8
  // record found the answer stays 1.
  put_u16le(odd.data() + 6, 0xFFFF);
  EXPECT_EQ(snapshot_fact_section_version(odd.data(), odd.size()), 1);
}

TEST(SnapshotFormat, StreamingReadRefusesDamagedSections) {
  TempDir d;
  LogScope logs;
  SnapState s;
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  const std::vector<uint8_t> good = read_file(snap_file(d.path));
  struct Case {
    const char* name;
    uint64_t flip_at;
  } cases[] = {
      {"account byte", 64 + 1},
      {"registry body", s.regs_off() + 32 + 1},
      {"registry magic", s.regs_off()},
      {"lanes header size", s.senl_off() + 6},
      {"lane seq", s.senl_off() + 96 + 2},
      {"dedup magic", s.dedp_off() + 1},
      {"chain entry", s.chns_off() + 32 + 1},
      {"chain count", s.chns_off() + 8},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> f = good;
    // In the "lanes header size" case this turns 96 (0x60) into 112 (0x70), which is neither of
    // the two header sizes in use. The dedup case hits the section header, since this read leaves
    // the dedup body on disk.
    f[c.flip_at] ^= 0x10;
    write_file(snap_file(d.path), f);
    ReadBack r;
    int fd = 5;
    uint64_t off = 0, len = 0;
    EXPECT_EQ(snapshot_store_read_full_streaming(d.path.c_str(), nullptr, r.accounts.data(), 64, &r.na,
                                                 r.ledgers.data(), 64, &r.nl, r.sources.data(), 64, &r.ns,
                                                 r.currencies.data(), 64, &r.nc, r.allow.data(), 64, &r.np, &r.lanes,
                                                 &r.chain, &fd, &off, &len, &r.seq, &r.term),
              -1)
        << c.name;
    // On failure no descriptor is handed over, so the caller has nothing to close.
    EXPECT_EQ(fd, -1) << c.name;
  }
  // Capacities too small for the registries are refused.
  write_file(snap_file(d.path), good);
  ReadBack r;
  // Room for one ledger is less than the file holds. The read must fail instead of returning a
  // shortened list.
  EXPECT_EQ(snapshot_store_read_full_streaming(d.path.c_str(), nullptr, r.accounts.data(), 64, &r.na, r.ledgers.data(),
                                               1, &r.nl, r.sources.data(), 64, &r.ns, r.currencies.data(), 64, &r.nc,
                                               r.allow.data(), 64, &r.np, &r.lanes, &r.chain, nullptr, nullptr, nullptr,
                                               &r.seq, &r.term),
            -1);
  // The same file reads with larger arrays, so the refusals before and after this line come from
  // the capacities. The next call gives room for two accounts, fewer than were written.
  EXPECT_EQ(r.read_full(d.path, nullptr), 0);
  EXPECT_EQ(snapshot_store_read_full(d.path.c_str(), nullptr, r.accounts.data(), 2, &r.na, r.ledgers.data(), 64, &r.nl,
                                     r.sources.data(), 64, &r.ns, r.currencies.data(), 64, &r.nc, r.allow.data(), 64,
                                     &r.np, &r.seq, &r.term),
            -1);
}
