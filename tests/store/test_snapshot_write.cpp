// Snapshot writers: version selection and refusals, staged values, the content record against the per-version
// entries, the streaming writer against the in-memory writer, failed writes/syncs/renames that publish nothing,
// the publish that keeps ".prev" without ever moving the current file away, and kill -9 at every sync point.
#include "snapshot_test_support.h"

using namespace snaptest;

namespace {

// Armed faults, the sync observer and the dedup threshold are global, so one test's settings would
// reach the next. The destructor clears them even when a failed ASSERT leaves the test early, and
// the constructor drops faults that were armed before. A test that touches one of them should
// declare this guard first.
struct FaultReset {
  FaultReset() { snapshot_fault_injection_reset(); }
  ~FaultReset() {
    snapshot_fault_injection_reset();
    g_ledger_sync_observer = nullptr;
    snapshot_store_test_set_dedup_v2_threshold(0);
  }
};

// Names the entry point to call, not the version that comes out: W_V7 can end in a version 5, 6, 7
// or 8 file, depending on what is passed and staged.
enum Writer { W_FULL, W_V3, W_V4, W_V5, W_V6, W_V7 };

// Calls one entry with the test state, unsealed. Older entries have no parameters for later
// sections, so lanes matters from W_V4 on, chain_count from W_V6 on and pending for W_V7;
// elsewhere they are ignored. Most record counts are fixed to the sizes of the default state, so a
// state whose vectors were resized does not fit here. Nothing is staged: FACT and HCOV are up to
// the caller.
int write_with(const std::string& dir, const SnapState& s, Writer w, bool lanes, uint32_t chain_count,
               bool pending) {
  // A copy, so that the entry count can be set to values such as 0 or 17 while the caller's state
  // stays const.
  SnapshotChainInfo chain = s.chain;
  chain.entry_count = chain_count;
  const SnapshotLanesInfo* l = lanes ? &s.lanes : nullptr;
  const char* d = dir.c_str();
  switch (w) {
    case W_FULL:
      return snapshot_store_write_full(d, nullptr, s.accounts.data(), 3, s.ledgers.data(), 2, s.sources.data(), 3,
                                       s.currencies.data(), 1, s.allow.data(), 4, s.seq, s.term);
    case W_V3:
      return snapshot_store_write_full_v3(d, nullptr, s.accounts.data(), 3, s.ledgers.data(), 2, s.sources.data(), 3,
                                          s.currencies.data(), 1, s.allow.data(), 4, s.config.data(), 100, s.seq,
                                          s.term);
    case W_V4:
      return snapshot_store_write_full_v4(d, nullptr, s.accounts.data(), 3, s.ledgers.data(), 2, s.sources.data(), 3,
                                          s.currencies.data(), 1, s.allow.data(), 4, s.config.data(), 100, l, s.seq,
                                          s.term);
    case W_V5:
      return snapshot_store_write_full_v5(d, nullptr, s.accounts.data(), 3, s.ledgers.data(), 2, s.sources.data(), 3,
                                          s.currencies.data(), 1, s.allow.data(), 4, s.config.data(), 100, l,
                                          s.dedup.data(), 1000, s.seq, s.term);
    case W_V6:
      return snapshot_store_write_full_v6(d, nullptr, s.accounts.data(), 3, s.ledgers.data(), 2, s.sources.data(), 3,
                                          s.currencies.data(), 1, s.allow.data(), 4, s.config.data(), 100, l,
                                          s.dedup.data(), 1000, &chain, s.seq, s.term);
    case W_V7:
      return snapshot_store_write_full_v7(d, nullptr, s.accounts.data(), 3, s.ledgers.data(), 2, s.sources.data(), 3,
                                          s.currencies.data(), 1, s.allow.data(), 4, s.config.data(), 100, l,
                                          s.dedup.data(), 1000, &chain, pending ? s.pending.data() : nullptr,
                                          pending ? uint32_t(s.pending.size()) : 0, s.seq, s.term);
  }
  // Differs from the writers' -1, so a writer value without a case cannot pass for a refusal.
  return -2;
}

// Context for dedup_stream. With fail set the callback gives up before it writes a byte; with
// restart set it first writes a longer, wrong body and then truncates it away.
struct DedupBody {
  std::vector<uint8_t> body;
  int fail = 0;
  int restart = 0;
};

// Writes the body in two positioned writes (after a discarded first attempt when asked).
int dedup_stream(int fd, uint64_t offset, void* ctx, uint64_t* out_len, uint32_t* out_crc) {
  DedupBody* b = static_cast<DedupBody*>(ctx);
  // The value is deliberately unlike the writer's own error: the writer has to turn it into its
  // plain -1.
  if (b->fail) return -5;
  if (b->restart) {
    // The junk is 5000 bytes longer than the real body, so overwriting alone would not remove it.
    // The truncation back to the start of the body is what keeps its tail out of the file.
    std::vector<uint8_t> junk(b->body.size() + 5000, 0xEE);
    if (pwrite(fd, junk.data(), junk.size(), off_t(offset)) != ssize_t(junk.size())) return -1;
    if (ftruncate(fd, off_t(offset)) != 0) return -1;
  }
  // A body of 1000 bytes gives two writes of 500; with an odd size the second write takes the
  // extra byte. The offset is an absolute file position. Length and CRC go back through the out
  // parameters and must describe the final body, not the discarded attempt.
  size_t half = b->body.size() / 2;
  if (pwrite(fd, b->body.data(), half, off_t(offset)) != ssize_t(half)) return -1;
  if (pwrite(fd, b->body.data() + half, b->body.size() - half, off_t(offset + half)) !=
      ssize_t(b->body.size() - half))
    return -1;
  *out_len = b->body.size();
  *out_crc = wal_crc32(b->body.data(), b->body.size());
  return 0;
}

// Staged sections are used up by one writer call, so staging has to happen here, right before the
// call, each time. A null body passes a null callback, which the writer takes as an empty dedup
// section.
int write_streaming(const std::string& dir, const StorageKey* key, const SnapState& s, DedupBody* body) {
  s.stage();
  return snapshot_store_write_full_v7_streaming(
      dir.c_str(), key, s.accounts.data(), uint32_t(s.accounts.size()), s.ledgers.data(), uint32_t(s.ledgers.size()),
      s.sources.data(), uint32_t(s.sources.size()), s.currencies.data(), uint32_t(s.currencies.size()), s.allow.data(),
      uint32_t(s.allow.size()), s.config.data(), uint32_t(s.config.size()), &s.lanes, &s.chain,
      body ? dedup_stream : nullptr, body, s.pending.empty() ? nullptr : s.pending.data(), uint32_t(s.pending.size()),
      s.seq, s.term);
}

}  // namespace

// The rows show how the version is found. Features raise a file with lanes and a chain to 8.
// Without them holds give 7, a chain gives 6, lanes alone give 5 or 4 according to the entry, and
// no lanes give 3. A chain count of 0 or 17 is treated as no chain. Holds or features that the
// layout has no room for make the call fail, while a chain or coverage is left out and the write
// succeeds.
TEST(SnapshotWrite, VersionSelectionAndRefusals) {
  struct Case {
    const char* name;
    Writer writer;
    bool lanes;
    uint32_t chain_count;
    bool pending;
    bool stage_fact;
    bool stage_hcov;
    int version;  // 0: refused
    const char* event;
  } cases[] = {
      {"v7 with holds", W_V7, true, 3, true, false, false, 7, ""},
      {"v7 without holds", W_V7, true, 3, false, false, false, 6, ""},
      {"v7 holds but no chain", W_V7, true, 0, true, false, false, 0, "snapshot_pending_undeliverable"},
      {"v7 no chain no holds", W_V7, true, 0, false, false, false, 5, ""},
      {"v7 chain count 17", W_V7, true, 17, false, false, false, 5, ""},
      {"v6 chain without lanes", W_V6, false, 3, false, false, false, 3, ""},
      {"v6 with features", W_V6, true, 3, false, true, false, 8, ""},
      {"v6 coverage alone", W_V6, true, 3, false, false, true, 6, ""},
      {"v7 holds and features", W_V7, true, 3, true, true, true, 8, ""},
      {"v5", W_V5, true, 0, false, false, false, 5, ""},
      {"v5 without lanes", W_V5, false, 0, false, false, false, 3, ""},
      {"v4", W_V4, true, 0, false, false, false, 4, ""},
      {"v4 with features", W_V4, true, 0, false, true, false, 0, "snapshot_feature_section_undeliverable"},
      {"v3", W_V3, false, 0, false, false, false, 3, ""},
      {"full", W_FULL, false, 0, false, false, false, 3, ""},
  };
  SnapState s;
  for (const Case& c : cases) {
    // A new directory for each row, because the refused rows check that no file exists at all.
    TempDir d;
    LogScope logs;
    // Staging is separate from the write and lasts until the next writer call. That is why the
    // check after the call matters for refused rows too: a FACT left behind by the v4 refusal
    // would be picked up by the row that follows.
    if (c.stage_fact) snapshot_store_stage_feature_records(s.fact.data(), s.fact.size());
    if (c.stage_hcov) snapshot_store_stage_history_coverage(s.hcov.data(), s.hcov.size());
    int rc = write_with(d.path, s, c.writer, c.lanes, c.chain_count, c.pending);
    // Staged tail sections are gone after every writer call.
    uint32_t fl = 9, hl = 9;
    // Null data pointers ask for the two lengths alone.
    snapshot_store_staged_tail(nullptr, &fl, nullptr, &hl);
    EXPECT_EQ(fl + hl, 0u) << c.name;
    if (c.version == 0) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_TRUE(LogScope::saw(c.event)) << c.name;
      EXPECT_FALSE(file_exists(snap_file(d.path))) << c.name;
      EXPECT_FALSE(file_exists(snap_file(d.path, ".tmp"))) << c.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name;
    EXPECT_EQ(snapshot_store_read_version(d.path.c_str()), c.version) << c.name;
    ReadBack r;
    // The version 6 read is not bound to version 6 files: it has to accept each version from 3 to
    // 8 that the table produces.
    EXPECT_EQ(r.read_v6(d.path, nullptr), 0) << c.name;
    std::vector<uint8_t> fact(SNAPSHOT_FACT_MAX);
    uint32_t flen = 0, hlen = 0;
    EXPECT_EQ(snapshot_store_read_feature_section(d.path.c_str(), nullptr, fact.data(), SNAPSHOT_FACT_MAX, &flen), 0);
    // FACT is found in version 8 alone, and HCOV depends on it: the row with coverage alone stays
    // at version 6 and reads back with length 0, although coverage was staged.
    EXPECT_EQ(flen, c.version == 8 ? s.fact.size() : 0u) << c.name;
    EXPECT_EQ(snapshot_store_read_history_coverage(d.path.c_str(), nullptr, fact.data(), SNAPSHOT_FACT_MAX, &hlen), 0);
    EXPECT_EQ(hlen, c.version == 8 && c.stage_hcov ? s.hcov.size() : 0u) << c.name;
  }
}

TEST(SnapshotWrite, RefusalsKeepThePreviousGenerationAndRepeat) {
  TempDir d;
  LogScope logs;
  SnapState s;
  ASSERT_EQ(write_with(d.path, s, W_V6, true, 3, false), 0);
  const std::vector<uint8_t> before = read_file(snap_file(d.path));
  // The second attempt must fail and log just as the first did, so the refusal cannot depend on
  // something that the first call used up or changed.
  for (int attempt = 0; attempt < 2; attempt++) {
    log_lines().clear();
    EXPECT_EQ(write_with(d.path, s, W_V7, true, 0, true), -1);
    EXPECT_TRUE(LogScope::saw("snapshot_pending_undeliverable", "2PC holds cannot be carried by a v5 snapshot"));
  }
  EXPECT_EQ(read_file(snap_file(d.path)), before);
  // There has been one publish, so there is no earlier generation to keep. A ".prev" here would
  // show that a refused call had come as far as the publish step.
  EXPECT_FALSE(file_exists(snap_file(d.path, ".prev")));
  // A count without its array, a partial hold record and a lane count above 16 are refused silently.
  log_lines().clear();
  // These are plain argument errors. They leave the log empty, unlike the refusal above, so the
  // return value is all a caller gets. Further down, 100 bytes of holds are not a whole number of
  // 192-byte records.
  EXPECT_EQ(snapshot_store_write_full(d.path.c_str(), nullptr, nullptr, 2, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                      0, 1, 1),
            -1);
  EXPECT_EQ(snapshot_store_write_full(d.path.c_str(), nullptr, s.accounts.data(), 3, nullptr, 1, nullptr, 0, nullptr, 0,
                                      nullptr, 0, 1, 1),
            -1);
  EXPECT_EQ(
      snapshot_store_write_full_v7(d.path.c_str(), nullptr, s.accounts.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0,
                                   nullptr, 0, nullptr, 0, &s.lanes, nullptr, 0, &s.chain, s.pending.data(), 100, 1, 1),
      -1);
  SnapshotLanesInfo wide = s.lanes;
  wide.lane_count = 17;
  EXPECT_EQ(snapshot_store_write_full_v4(d.path.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0, &wide, 1, 1),
            -1);
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(read_file(snap_file(d.path)), before);
}

TEST(SnapshotWrite, ZeroAccountSnapshotHasRegistriesRightAfterTheHeader) {
  TempDir d;
  ASSERT_EQ(snapshot_store_write_full(d.path.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                      0, 9, 2),
            0);
  std::vector<uint8_t> f = read_file(snap_file(d.path));
  // The 128 bytes are the file header and the headers of REGS and GCLC, which are written even
  // when there is nothing in them. With no accounts in between, the registry magic comes at offset
  // 64.
  ASSERT_EQ(f.size(), 64u + 32 + 32);
  EXPECT_EQ(f[5], SNAPSHOT_FLAG_PAYLOAD_CRC);
  EXPECT_EQ(get_u32le(f.data() + 32), 0u);
  EXPECT_EQ(get_u32le(f.data() + 64), SNAP_SECTION_REGS);
  ReadBack r;
  ASSERT_EQ(r.read_full(d.path, nullptr), 0);
  EXPECT_EQ(r.na, 0u);
  EXPECT_EQ(r.seq, 9u);
}

TEST(SnapshotWrite, StreamingWriterMakesTheSameBytesAsTheInMemoryWriter) {
  FaultReset reset;
  SnapState s;
  // Variant 0 keeps holds, FACT and HCOV and gives version 8. Whole files are compared, so
  // headers, CRCs and section order must agree, and a reader need not know which of the two
  // writers made a file.
  for (int variant = 0; variant < 3; variant++) {
    SnapState v = s;
    if (variant == 1) v.fact.clear();  // version 7
    if (variant == 2) {
      v.fact.clear();
      v.pending.clear();  // version 6
    }
    TempDir a, b;
    ASSERT_EQ(v.write(a.path, nullptr), 0);
    DedupBody body{v.dedup};
    body.restart = variant == 2;  // the callback may truncate and start over
    ASSERT_EQ(write_streaming(b.path, nullptr, v, &body), 0) << variant;
    EXPECT_EQ(read_file(snap_file(a.path)), read_file(snap_file(b.path))) << variant;
  }
}

// The per-version entries are thin over the content record: the record writer makes the same bytes for the
// same version, the record reader gives back what the version 6 entry gives, and a version the record writer
// has no layout for is refused with nothing published.
TEST(SnapshotWrite, ContentRecordWriterAndReaderMatchTheVersionEntries) {
  FaultReset reset;
  SnapState s;
  snapshot_store_stage_feature_records(nullptr, 0);  // no FACT section: each version as asked
  snapshot_store_stage_history_coverage(nullptr, 0);
  struct Case {
    Writer writer;
    uint32_t version;
    bool pending;
  } cases[] = {{W_V3, 3, false}, {W_V4, 4, false}, {W_V5, 5, false}, {W_V6, 6, false}, {W_V7, 7, true}};
  for (const Case& c : cases) {
    TempDir a, b;
    ASSERT_EQ(write_with(a.path, s, c.writer, true, 3, c.pending), 0) << c.version;
    // Zeroed first, so the members that are not named below stay zero or null.
    SnapshotContent content{};
    content.accounts = s.accounts.data();
    content.account_count = 3;
    content.ledgers = s.ledgers.data();
    content.ledger_count = 2;
    content.sources = s.sources.data();
    content.source_count = 3;
    content.currencies = s.currencies.data();
    content.currency_count = 1;
    content.allow = s.allow.data();
    content.allow_count = 4;
    content.config = s.config.data();
    content.config_len = 100;
    // Lanes and chain are set for each version, even for 3, whose entry has no parameter for them.
    // The files still match byte for byte, so the version argument decides which parts of the
    // record are written.
    content.lanes = &s.lanes;
    content.dedup = s.dedup.data();
    content.dedup_len = 1000;
    content.chain = &s.chain;
    // Unlike lanes and chain, the holds are given for version 7 alone. The version table above
    // shows that holds a layout cannot carry make an entry refuse the call, not leave them out.
    content.pending = c.pending ? s.pending.data() : nullptr;
    content.pending_len = c.pending ? uint32_t(s.pending.size()) : 0;
    content.seq = s.seq;
    content.term = s.term;
    ASSERT_EQ(snapshot_store_write_content(b.path.c_str(), &content, c.version), 0) << c.version;
    EXPECT_EQ(read_file(snap_file(a.path)), read_file(snap_file(b.path))) << c.version;
    EXPECT_EQ(snapshot_store_read_version(b.path.c_str()), int(c.version));

    ReadBack want;
    ASSERT_EQ(want.read_v6(a.path, nullptr), 0) << c.version;
    ReadBack got;
    // The record reader fills memory that the caller owns. Each pointer goes with a capacity, in
    // records for the arrays and in bytes for config and dedup, and the actual numbers come back
    // in the count and length members of the same struct.
    SnapshotContentBuffers out{};
    out.accounts = got.accounts.data();
    out.account_cap = 64;
    out.ledgers = got.ledgers.data();
    out.ledger_cap = 64;
    out.sources = got.sources.data();
    out.source_cap = 64;
    out.currencies = got.currencies.data();
    out.currency_cap = 64;
    out.allow = got.allow.data();
    out.allow_cap = 64;
    out.config = got.config.data();
    out.config_cap = uint32_t(got.config.size());
    out.lanes = &got.lanes;
    out.dedup = got.dedup.data();
    out.dedup_cap = got.dedup.size();
    out.chain = &got.chain;
    // The 6 is not the version of the file: it stays the same while the files run from 3 to 7, to
    // match the version 6 entry that filled want.
    ASSERT_EQ(snapshot_store_read_content(b.path.c_str(), &out, 6), 0) << c.version;
    EXPECT_TRUE(same(s.accounts, got.accounts, out.account_count));
    EXPECT_TRUE(same(s.ledgers, got.ledgers, out.ledger_count));
    EXPECT_TRUE(same(s.sources, got.sources, out.source_count));
    EXPECT_TRUE(same(s.currencies, got.currencies, out.currency_count));
    EXPECT_TRUE(same(s.allow, got.allow, out.allow_count));
    EXPECT_EQ(out.config_len, want.config_len);
    EXPECT_EQ(memcmp(got.config.data(), want.config.data(), want.config_len), 0);
    // The structs are compared as raw bytes. This also covers files without lanes or a chain,
    // where both readers have to leave the same content behind.
    EXPECT_EQ(memcmp(&got.lanes, &want.lanes, sizeof got.lanes), 0) << c.version;
    EXPECT_EQ(out.dedup_len, want.dedup_len) << c.version;
    EXPECT_EQ(memcmp(got.dedup.data(), want.dedup.data(), size_t(want.dedup_len)), 0);
    EXPECT_EQ(memcmp(&got.chain, &want.chain, sizeof got.chain), 0) << c.version;
    EXPECT_EQ(out.seq, want.seq);
    EXPECT_EQ(out.term, want.term);
  }

  SnapshotContent plain{};
  plain.seq = 1;
  // Version 8 cannot be asked for by number: it results from a staged FACT section, as the version
  // table shows.
  for (uint32_t version : {0u, 2u, 8u}) {
    TempDir d;
    EXPECT_EQ(snapshot_store_write_content(d.path.c_str(), &plain, version), -1) << version;
    EXPECT_FALSE(file_exists(snap_file(d.path))) << version;
  }
  // A streamed dedup body goes with lanes and a chain, so it cannot be asked for an older layout.
  SnapshotContent streamed{};
  streamed.lanes = &s.lanes;
  streamed.chain = &s.chain;
  // No callback is set, so the version 6 write further down goes through with the streamed flag
  // but no body of its own.
  streamed.dedup_streamed = true;
  TempDir d;
  EXPECT_EQ(snapshot_store_write_content(d.path.c_str(), &streamed, 5), -1);
  EXPECT_FALSE(file_exists(snap_file(d.path)));
  EXPECT_EQ(snapshot_store_write_content(d.path.c_str(), &streamed, 6), 0);
  EXPECT_EQ(snapshot_store_read_version(d.path.c_str()), 6);
}

TEST(SnapshotWrite, StreamingWriterDedupVersion2AndRefusals) {
  FaultReset reset;
  LogScope logs;
  TempDir d;
  SnapState s;
  DedupBody body{s.dedup};
  // A threshold of 999 lies below the 1000-byte body, so the writer uses dedup section version 2
  // without the need for a huge body. The guard puts the threshold back to 0 at the end.
  snapshot_store_test_set_dedup_v2_threshold(999);
  ASSERT_EQ(write_streaming(d.path, nullptr, s, &body), 0);
  std::vector<uint8_t> f = read_file(snap_file(d.path));
  // As little-endian bytes this is 44 45 44 50, the letters DEDP, then 02 00 for the version and
  // 20 00 for a header size of 32. Version 2 keeps the body length as a 64-bit value at byte 16
  // and leaves the 32-bit word at byte 8 zero.
  EXPECT_EQ(get_u64le(f.data() + s.dedp_off()), 0x0020000250444544ull);
  EXPECT_EQ(get_u32le(f.data() + s.dedp_off() + 8), 0u);
  EXPECT_EQ(get_u64le(f.data() + s.dedp_off() + 16), 1000u);
  ReadBack r;
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  ASSERT_EQ(r.dedup_len, 1000u);
  EXPECT_EQ(0, memcmp(r.dedup.data(), s.dedup.data(), 1000));
  uint16_t ver = 0;
  uint64_t off = 0, len = 0;
  uint32_t crc = 0;
  ASSERT_EQ(snapshot_store_locate_dedup_section(d.path.c_str(), nullptr, nullptr, &off, &len, &crc, &ver), 0);
  EXPECT_EQ(ver, 2);
  EXPECT_EQ(off, s.dedp_off() + 32);
  EXPECT_EQ(len, 1000u);
  EXPECT_EQ(crc, wal_crc32(s.dedup.data(), 1000));

  const std::vector<uint8_t> current = read_file(snap_file(d.path));
  // A failing callback publishes nothing.
  body.fail = 1;
  EXPECT_EQ(write_streaming(d.path, nullptr, s, &body), -1);
  EXPECT_FALSE(file_exists(snap_file(d.path, ".tmp")));
  EXPECT_EQ(read_file(snap_file(d.path)), current);
  // Preconditions: lanes and chain counts, and no sealing.
  SnapState bad = s;
  // Each bad state differs from s in one count, so one precondition fails at a time. With a chain
  // count of 17 the in-memory version 7 entry falls back to version 5; the streaming writer
  // refuses instead.
  bad.lanes.lane_count = 0;
  EXPECT_EQ(write_streaming(d.path, nullptr, bad, nullptr), -1);
  bad = s;
  bad.chain.entry_count = 17;
  EXPECT_EQ(write_streaming(d.path, nullptr, bad, nullptr), -1);
  {
    KeyScope key(true);
    EXPECT_EQ(write_streaming(d.path, key.get(), s, nullptr), -1);
  }
  EXPECT_EQ(read_file(snap_file(d.path)), current);
  // Without a callback the dedup section is empty.
  ASSERT_EQ(write_streaming(d.path, nullptr, s, nullptr), 0);
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  EXPECT_EQ(r.dedup_len, 0u);
}

TEST(SnapshotWrite, VersionOneWriterRoundTripSealedAndNot) {
  SnapState s;
  for (int sealed = 0; sealed < 2; sealed++) {
    TempDir d;
    KeyScope key(sealed != 0);
    ASSERT_EQ(snapshot_store_write(d.path.c_str(), key.get(), s.accounts.data(), 3, 77, 4), 0);
    std::vector<uint8_t> f = read_file(snap_file(d.path));
    // Sealing does not change the size: both files have 64 + 3 * 128 = 448 bytes. The flag byte
    // tells them apart, and a sealed file carries the sealed flag without the payload CRC flag.
    ASSERT_EQ(f.size(), 64u + 3 * 128);
    EXPECT_EQ(f[5], sealed ? SNAPSHOT_FLAG_SEALED : SNAPSHOT_FLAG_PAYLOAD_CRC);
    EXPECT_EQ(memcmp(f.data() + 64, s.accounts.data(), 3 * 128) == 0, sealed == 0);
    AccountRecord acc[4];
    uint32_t n = 0;
    uint64_t seq = 0, term = 0;
    ASSERT_EQ(snapshot_store_read(d.path.c_str(), key.get(), acc, 4, &n, &seq, &term), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(seq, 77u);
    EXPECT_EQ(term, 4u);
    EXPECT_EQ(0, memcmp(acc, s.accounts.data(), 3 * 128));
    // The full read copies the accounts of a version 1 file and then refuses it.
    ReadBack r;
    // The buffers can hold accounts although the call failed, so a caller must check the result
    // before it uses them.
    EXPECT_EQ(r.read_full(d.path, key.get()), -1);
    EXPECT_EQ(r.na, 3u);
    EXPECT_EQ(0, memcmp(r.accounts.data(), s.accounts.data(), 3 * 128));
  }
}

// Every writer, every failure point before the publish: -1, nothing published, no temporary file left.
TEST(SnapshotWrite, FailedWriteSyncOrRenamePublishesNothing) {
  enum Kind { INMEM, STREAM, V1 };
  struct Case {
    const char* name;
    Kind writer;
    uint32_t fault;
    // The number of calls of that kind to let through before the fault strikes. The in-memory
    // writer writes the header and then the image, so 0 and 1 hit them in turn. The streaming
    // writer begins with the accounts and comes to the header at 16, after lanes at 6 and holds at
    // 11.
    uint64_t after;
    const char* event;
  } cases[] = {
      {"in-memory header write", INMEM, SNAP_FAULT_WRITE, 0, ""},
      {"in-memory image write", INMEM, SNAP_FAULT_WRITE, 1, ""},
      {"in-memory sync", INMEM, SNAP_FAULT_SYNC, 0, ""},
      {"in-memory rename", INMEM, SNAP_FAULT_RENAME, 0, ""},
      {"streaming account write", STREAM, SNAP_FAULT_WRITE, 0, ""},
      {"streaming lanes write", STREAM, SNAP_FAULT_WRITE, 6, ""},
      {"streaming holds write", STREAM, SNAP_FAULT_WRITE, 11, ""},
      {"streaming header write", STREAM, SNAP_FAULT_WRITE, 16, ""},
      {"streaming sync", STREAM, SNAP_FAULT_SYNC, 0, ""},
      {"streaming rename", STREAM, SNAP_FAULT_RENAME, 0, ""},
      {"v1 header write", V1, SNAP_FAULT_WRITE, 0, "write_failed"},
      {"v1 account write", V1, SNAP_FAULT_WRITE, 1, "write_failed"},
      {"v1 sync", V1, SNAP_FAULT_SYNC, 0, "fsync_failed"},
      {"v1 rename", V1, SNAP_FAULT_RENAME, 0, "rename_failed"},
  };
  SnapState s;
  SnapState next = s;
  next.seq = 600;
  for (const Case& c : cases) {
    FaultReset reset;
    TempDir d;
    LogScope logs;
    // The good generation is written before the fault is armed, so its own writes and syncs do not
    // use up the countdown.
    ASSERT_EQ(s.write(d.path, nullptr), 0);
    const std::vector<uint8_t> before = read_file(snap_file(d.path));
    snapshot_fault_arm(c.fault, c.after);
    DedupBody body{s.dedup};
    int rc = c.writer == INMEM    ? next.write(d.path, nullptr)
             : c.writer == STREAM ? write_streaming(d.path, nullptr, next, &body)
                                  : snapshot_store_write(d.path.c_str(), nullptr, next.accounts.data(), 3, 600, 7);
    EXPECT_EQ(rc, -1) << c.name;
    // Shows that the injected fault was really hit. Without this a refusal for some other reason
    // would give -1 as well and the row would pass.
    EXPECT_GE(snapshot_fault_injected(c.fault), 1u) << c.name;
    EXPECT_EQ(read_file(snap_file(d.path)), before) << c.name;
    EXPECT_FALSE(file_exists(snap_file(d.path, ".tmp"))) << c.name;
    if (c.event[0]) {
      EXPECT_TRUE(LogScope::saw(c.event)) << c.name;
    }
    // Disarmed before the read, so the result below depends on the file alone.
    snapshot_fault_injection_reset();
    ReadBack r;
    EXPECT_EQ(r.read_v6(d.path, nullptr), 0) << c.name;
    EXPECT_EQ(r.seq, 500u) << c.name;
  }
}

TEST(SnapshotWrite, FailedDirectorySyncReportsFailureWithTheNewFileInPlace) {
  FaultReset reset;
  TempDir d;
  LogScope logs;
  SnapState s;
  ASSERT_EQ(s.write(d.path, nullptr), 0);
  SnapState next = s;
  next.seq = 600;
  // The directory sync comes after the rename. When it fails the new file is already visible, but
  // a power loss could still undo the rename, so the writer reports -1. A caller must not take -1
  // as proof that the old generation is still current: the read below gives 600.
  snapshot_fault_arm(SNAP_FAULT_DIR_SYNC, 0);
  EXPECT_EQ(next.write(d.path, nullptr), -1);
  EXPECT_TRUE(LogScope::saw("fsync_failed", "(checkpoint not durable)"));
  snapshot_fault_injection_reset();
  ReadBack r;
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  EXPECT_EQ(r.seq, 600u);
  // An empty directory path fails as EINVAL before any file is made.
  EXPECT_EQ(snapshot_store_write(d.path.c_str(), nullptr, nullptr, 0, 1, 1), 0);
  EXPECT_EQ(snapshot_store_write("", nullptr, nullptr, 0, 1, 1), -1);
}

namespace {
// The observer is a plain function pointer without a context argument, so it shares the directory
// and the two counters with the test through globals. They must be set before it is installed.
std::string g_observed_dir;
int g_missing_current = 0;
int g_observed_syncs = 0;
// Runs at a sync and checks whether the current name exists at that moment, which a look after the
// publish could not tell. With the 0 returned here the write carries on.
int watch_current(int, int, int) {
  g_observed_syncs++;
  if (!file_exists(snap_file(g_observed_dir))) g_missing_current++;
  return 0;
}
}  // namespace

// Generations 500, 600, 700 and 800 go through the ways a publish can treat the old file: nothing
// to keep, a link, a copy, and neither of the two. Each write builds on the files left by the one
// before, so the steps cannot change places.
TEST(SnapshotWrite, PublishKeepsPrevByLinkOrCopyAndNeverMovesTheCurrentFile) {
  FaultReset reset;
  LogScope logs;
  SnapState s1, s2, s3, s4;
  s2.seq = 600;
  s3.seq = 700;
  s4.seq = 800;
  TempDir d;
  ASSERT_EQ(s1.write(d.path, nullptr), 0);
  EXPECT_FALSE(file_exists(snap_file(d.path, ".prev")));  // nothing to keep on the first publish
  const std::vector<uint8_t> g1 = read_file(snap_file(d.path));
  ASSERT_EQ(s2.write(d.path, nullptr), 0);
  EXPECT_EQ(read_file(snap_file(d.path, ".prev")), g1);
  const std::vector<uint8_t> g2 = read_file(snap_file(d.path));

  // The file system refuses the hard link: ".prev" becomes a synced copy, and the current name stays valid at
  // every sync of the publish.
  g_observed_dir = d.path;
  g_missing_current = 0;
  g_observed_syncs = 0;
  // Installed for this one write, so syncs of the earlier publishes are not counted.
  g_ledger_sync_observer = watch_current;
  snapshot_fault_arm(SNAP_FAULT_LINK, 0);
  ASSERT_EQ(s3.write(d.path, nullptr), 0);
  g_ledger_sync_observer = nullptr;
  EXPECT_GE(g_observed_syncs, 3);  // data, the copy, its directory, the directory
  EXPECT_EQ(g_missing_current, 0);
  EXPECT_EQ(read_file(snap_file(d.path, ".prev")), g2);
  EXPECT_FALSE(file_exists(snap_file(d.path, ".prev.tmp")));

  // Neither link nor copy: the older ".prev" stays and the new generation is still published.
  snapshot_fault_injection_reset();
  // The reset cleared the link fault as well, so it is armed again. With both armed the link fails
  // first, and then the copy that should replace it.
  snapshot_fault_arm(SNAP_FAULT_LINK, 0);
  snapshot_fault_arm(SNAP_FAULT_WRITE, 2);  // the writer's own two writes pass, the copy's first fails
  ASSERT_EQ(s4.write(d.path, nullptr), 0);
  EXPECT_TRUE(LogScope::saw("snapshot_prev_kept"));
  // The kept file is still generation 600 while the current one went from 700 to 800. After this
  // path ".prev" is not the direct predecessor, and 700 is gone.
  EXPECT_EQ(read_file(snap_file(d.path, ".prev")), g2);
  EXPECT_FALSE(file_exists(snap_file(d.path, ".prev.tmp")));
  ReadBack r;
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  EXPECT_EQ(r.seq, 800u);
}

// kill -9 before and after each sync of a write over an existing generation: afterwards the current file is
// always present and reads whole, as the old or the new generation.
TEST(SnapshotWrite, KillAtEverySyncLeavesAWholeGeneration) {
  // Three writers, two phases and countdowns from 0 to 3 give 24 runs, each with a directory and a
  // child process of its own.
  for (int mode = 0; mode < 3; mode++) {  // 0 in-memory, 1 in-memory without hard links, 2 streaming
    const int link_fails = mode == 1;
    for (int phase = 0; phase < 2; phase++) {
      for (int k = 0; k < 4; k++) {
        TempDir d;
        SnapState old_state;
        ASSERT_EQ(old_state.write(d.path, nullptr), 0);
        // SIGKILL ends the child without any cleanup, while the parent stays alive to inspect the
        // files. The link fault and the kill countdown are set inside the child, so they vanish
        // with it and cannot disturb the next run.
        int status = in_child([&] {
          ledger_log_configure(LOG_LEVEL_OFF, LOG_FORMAT_PLAIN);
          if (link_fails) snapshot_fault_arm(SNAP_FAULT_LINK, 0);
          SnapState next;
          next.seq = 600;
          DedupBody body{next.dedup};
          // Armed last, so that nothing but the write below runs down the countdown.
          waltest::arm_kill_at_sync(k, phase);
          if (mode == 2) {
            write_streaming(d.path, nullptr, next, &body);
          } else {
            next.write(d.path, nullptr);
          }
        });
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // Without the copy there are only two syncs; later countdowns finish normally.
        EXPECT_EQ(killed, link_fails || k < 2) << "mode=" << mode << " phase=" << phase << " k=" << k;
        ReadBack r;
        ASSERT_EQ(r.read_v6(d.path, nullptr), 0) << "mode=" << mode << " phase=" << phase << " k=" << k;
        // Either generation is right after a kill, because the rename may or may not have happened
        // by then. A write that ran to its end has to show the new one.
        EXPECT_TRUE(r.seq == 500 || r.seq == 600);
        if (!killed) {
          EXPECT_EQ(r.seq, 600u);
        }
        // Whether ".prev" exists depends on how far the child came, so its absence is no error. If
        // it is there, it must be the whole old generation.
        if (file_exists(snap_file(d.path, ".prev"))) {
          ReadBack p;
          // The reader takes a directory and looks for the current name in it, so the bytes of
          // ".prev" are put under that name in a directory of their own.
          std::string pdir = d.path + "/p";
          mkdir(pdir.c_str(), 0755);
          write_file(snap_file(pdir), read_file(snap_file(d.path, ".prev")));
          EXPECT_EQ(p.read_v6(pdir, nullptr), 0);
          EXPECT_EQ(p.seq, 500u);
        }
      }
    }
  }
}

namespace {
// Writes one lane and one chain entry with no accounts or registry records, which is enough for
// version 6. All other sizes are fixed, so the length of the dedup body alone sets the size of the
// file.
int write_sized(const std::string& dir, const std::vector<uint8_t>& dedup, bool streaming) {
  SnapshotLanesInfo lanes{};
  lanes.lane_count = 1;
  SnapshotChainInfo chain{};
  chain.entry_count = 1;
  if (!streaming) {
    return snapshot_store_write_full_v6(dir.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                        0, nullptr, 0, &lanes, dedup.data(), uint32_t(dedup.size()), &chain, 1, 1);
  }
  DedupBody body{dedup};
  return snapshot_store_write_full_v6_streaming(dir.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                                nullptr, 0, nullptr, 0, &lanes, &chain, dedup_stream, &body, 1, 1);
}
}  // namespace

// The payload behind the header is REGS 32 + GCLC 32 + SENL 104 + DEDP 32 + CHNS 80 = 280 bytes plus the dedup
// body: an image of exactly 16 MiB goes out without paced write-back, one byte more flushes every piece.
TEST(SnapshotWrite, PacedWritebackStartsAbove16MiB) {
  TempDir d;
  const size_t MiB16 = size_t(16) << 20;
  // 16777216 - 280 gives a body of 16776936 bytes. The 64-byte file header does not count towards
  // the limit, so the file itself may be 64 bytes larger than 16 MiB without a flush.
  std::vector<uint8_t> dedup = bytes_of(MiB16 - 280, 3);
  // The counter runs on from write to write, so the checks compare differences and take a new
  // start value where needed.
  uint64_t before = ledger_io_writeback_windows();
  ASSERT_EQ(write_sized(d.path, dedup, false), 0);
  EXPECT_EQ(read_file(snap_file(d.path)).size(), 64 + MiB16);
  EXPECT_EQ(ledger_io_writeback_windows(), before);
  dedup.push_back(1);
  ASSERT_EQ(write_sized(d.path, dedup, false), 0);
  // The payload is now 16777217 bytes and goes out in two pieces, each counted as a window.
  EXPECT_EQ(ledger_io_writeback_windows(), before + 2);
  // The streaming writer flushes once 16 MiB lie behind the last flush point.
  before = ledger_io_writeback_windows();
  ASSERT_EQ(write_sized(d.path, dedup, true), 0);
  EXPECT_EQ(ledger_io_writeback_windows(), before + 1);
  ReadBack r;
  // The caller supplies the dedup buffer, so it has to be as large as the body before the read.
  r.dedup.resize(dedup.size());
  ASSERT_EQ(r.read_v6(d.path, nullptr), 0);
  ASSERT_EQ(r.dedup_len, dedup.size());
  EXPECT_EQ(0, memcmp(r.dedup.data(), dedup.data(), dedup.size()));
}
