// Account checkpoint and change log: round trips (plain and sealed), replay rules, torn tails cut before an
// append, version refusal, compaction, append seqs that never repeat across a checkpoint and a restart, and
// appends killed at a sync point losing nothing acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <set>

#include "acct_test_support.h"
#include "foundation/ledger_durable.h"

namespace {

// Picks the encoding a test runs under: `sealed` decides whether StorageKeyScope supplies a key to
// the store, and `name` labels failures through SCOPED_TRACE.
struct Mode {
  const char* name;
  bool sealed;
};
const Mode MODES[] = {{"plain", false}, {"sealed", true}};

// Reads the store into a buffer of `capacity` slots and then shrinks it to the returned count. A
// negative result leaves an empty vector, so the caller must look at `rc_out` to tell a refused
// load from a store with no accounts.
std::vector<AccountRecord> load(const AcctTempDir& d, int* rc_out, uint32_t capacity = 64) {
  std::vector<AccountRecord> out(capacity);
  int rc = acct_store_read(d.store, out.data(), capacity);
  *rc_out = rc;
  out.resize(rc > 0 ? rc : 0);
  return out;
}

// Walks the raw change log without the store's own reader and collects each record's append seq.
// It checks neither magic nor CRC, so it suits only logs known to be whole; a tail shorter than a
// header ends the walk.
std::vector<uint64_t> meta_seqs(const std::string& log) {
  std::vector<uint8_t> b = read_file(log);
  std::vector<uint64_t> seqs;
  size_t off = 0;
  while (off + ACCT_META_HEADER_SIZE <= b.size()) {
    uint64_t s = 0;
    // The seq is little-endian, so the loop starts at its highest byte: bytes 02 01 followed by
    // six zeros give 0x0102 = 258.
    for (int i = 7; i >= 0; i--) s = (s << 8) | b[off + ACCT_META_OFF_SEQ + i];
    seqs.push_back(s);
    // Bit 0 of the flags marks a sealed record, which has its own length. Stepping by the wrong
    // length would read later seqs from the middle of a record.
    off += (b[off + ACCT_META_OFF_FLAGS] & 1) ? ACCT_META_RECORD_SIZE_SEALED : ACCT_META_RECORD_SIZE;
  }
  return seqs;
}

TEST(AcctStoreFormat, StoreImageZeroesBalancesSeqAndUnusedBytes) {
  AccountRecord r = make_account(9);
  // Puts one nonzero byte in each of the four ranges the image must clear, so a range that was
  // skipped shows up even where make_account left zeros.
  for (size_t off : {size_t{28}, size_t{88}, size_t{104}, size_t{120}}) r.bytes[off] = 0xEE;
  AccountRecord img = image_of(r);
  for (size_t i = 0; i < AccountRecord::SIZE; i++) {
    // The cleared ranges are 28..63, 80..95, the single byte 104, and 120 to the end. Their
    // neighbours, such as 64..79 and 105..119, must come through unchanged.
    bool zeroed = (i >= 28 && i < 64) || (i >= 80 && i < 96) || i == 104 || i >= 120;
    if (zeroed) {
      EXPECT_EQ(0, img.bytes[i]) << "byte " << i;
    } else {
      EXPECT_EQ(r.bytes[i], img.bytes[i]) << "byte " << i;
    }
  }
}

TEST(AcctStoreFormat, FingerprintMixMatchesTheDefinition) {
  // g = L ^ golden; h = H ^ ((g ^ g>>30) * c1); h ^= h>>27; h *= c2; h ^= h>>31, worked for L = 0, H = 0.
  uint64_t g = 0x9E3779B97F4A7C15ULL;
  // With both inputs 0 the two XORs drop out, leaving g as the constant and h as the bare product.
  // The uint64_t products wrap modulo 2^64, which the definition relies on.
  uint64_t h = (g ^ (g >> 30)) * 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  EXPECT_EQ(h, acct_creation_fingerprint_mix(0, 0));
  // The mix depends on argument order: swapping the two values must give a different fingerprint.
  EXPECT_NE(acct_creation_fingerprint_mix(-1, 5), acct_creation_fingerprint_mix(5, -1));
}

TEST(AcctStoreMeta, CheckpointAndChangeLogRoundTripPlainAndSealed) {
  for (const Mode& m : MODES) {
    SCOPED_TRACE(m.name);
    AcctLogScope logs;
    StorageKeyScope key(m.sealed);
    AcctTempDir d(key.get());
    std::vector<AccountRecord> base;
    for (uint64_t n = 1; n <= 5; n++) base.push_back(make_account(n));
    ASSERT_EQ(0, acct_store_write(d.store, base.data(), 5));
    // A 64-byte header, 128 bytes per account and the trailer: five accounts take 64 + 640 bytes
    // plus the trailer. The size is the same in both modes, so sealing does not lengthen the
    // images.
    EXPECT_EQ(64 + 5 * 128 + ACCT_CHECKPOINT_TRAILER_SIZE, file_size(path_in(d, "accounts.dat")));
    std::vector<uint8_t> ck = read_file(path_in(d, "accounts.dat"));
    // Byte 5 of the checkpoint header tells a sealed file (1) from a plain one (0).
    EXPECT_EQ(m.sealed ? 1 : 0, ck[5]);
    if (m.sealed) {
      // The images are ciphertext: the first account's id must not appear in the clear.
      AccountRecord img = image_of(base[0]);
      EXPECT_NE(0, memcmp(ck.data() + 64, img.bytes, 16));
    }

    AccountRecord extra = make_account(6);
    // Accounts 6, 7 and 8 go only to the change log, so the load below has to merge creates from
    // the log with the five accounts in the checkpoint.
    ASSERT_EQ(0, acct_store_append(d.store, &extra));
    std::vector<AccountRecord> two = {make_account(7), make_account(8)};
    ASSERT_EQ(0, acct_store_append_batch(d.store, two.data(), 2));
    // An update applies its image's limits and inactive bit and nothing else: not the other flags, the tier,
    // the creation fields or the value. Account 3 is created inactive (make_account); this image clears the bit
    // and sets every other low flag.
    AccountRecord upd = base[2];
    acct_put_u64(&upd, AccountRecord::LIMIT_LOW, static_cast<uint64_t>(-777));
    acct_put_u64(&upd, AccountRecord::LIMIT_HIGH, 888);
    acct_put_u16(&upd, AccountRecord::FLAGS, 0x00FF);
    acct_put_u16(&upd, AccountRecord::TIER, 4);
    acct_put_u64(&upd, AccountRecord::CREATED_AT, 5);
    acct_put_u64(&upd, AccountRecord::VALUE, 6);
    upd.bytes[AccountRecord::CREATION_STATE] = 3;
    ASSERT_EQ(0, acct_store_append_update(d.store, &upd));
    // Account 2 (active): deactivated, then a limit change that carries the flag as it then was; account 4
    // (active): deactivated, then activated again. The last record of each decides.
    AccountRecord two_off = base[1];
    acct_put_u16(&two_off, AccountRecord::FLAGS, ACCOUNT_FLAG_DEBIT_NORMAL | ACCOUNT_FLAG_INACTIVE);
    ASSERT_EQ(0, acct_store_append_update(d.store, &two_off));
    AccountRecord two_limits = two_off;
    acct_put_u64(&two_limits, AccountRecord::LIMIT_LOW, static_cast<uint64_t>(-5));
    acct_put_u64(&two_limits, AccountRecord::LIMIT_HIGH, 5);
    ASSERT_EQ(0, acct_store_append_update(d.store, &two_limits));
    AccountRecord four = base[3];
    acct_put_u16(&four, AccountRecord::FLAGS, ACCOUNT_FLAG_DEBIT_NORMAL | ACCOUNT_FLAG_INACTIVE);
    ASSERT_EQ(0, acct_store_append_update(d.store, &four));
    acct_put_u16(&four, AccountRecord::FLAGS, ACCOUNT_FLAG_DEBIT_NORMAL);
    ASSERT_EQ(0, acct_store_append_update(d.store, &four));
    size_t rec = m.sealed ? ACCT_META_RECORD_SIZE_SEALED : ACCT_META_RECORD_SIZE;
    // Three creates (6, 7, 8) and five updates (one for account 3, two each for accounts 2 and 4)
    // make eight records. The load also returns 8, but that is five checkpoint accounts plus three
    // creates; updates add no account.
    EXPECT_EQ(static_cast<off_t>(8 * rec), file_size(path_in(d, "accounts.meta.log")));
    // Kept so that the log can be put back after compaction has removed it.
    std::vector<uint8_t> log_before_compaction = read_file(path_in(d, "accounts.meta.log"));

    int rc = 0;
    std::vector<AccountRecord> got = load(d, &rc);
    ASSERT_EQ(8, rc);
    std::vector<AccountRecord> want;
    for (const AccountRecord& r : base) want.push_back(image_of(r));
    // The expected result starts from the images as created and takes over only limits and the
    // inactive bit. Account 3 therefore ends with DEBIT_NORMAL alone, although its update image
    // carried 0x00FF.
    acct_put_u64(&want[2], AccountRecord::LIMIT_LOW, static_cast<uint64_t>(-777));
    acct_put_u64(&want[2], AccountRecord::LIMIT_HIGH, 888);
    acct_put_u16(&want[2], AccountRecord::FLAGS, ACCOUNT_FLAG_DEBIT_NORMAL);
    acct_put_u16(&want[1], AccountRecord::FLAGS, ACCOUNT_FLAG_DEBIT_NORMAL | ACCOUNT_FLAG_INACTIVE);
    acct_put_u64(&want[1], AccountRecord::LIMIT_LOW, static_cast<uint64_t>(-5));
    acct_put_u64(&want[1], AccountRecord::LIMIT_HIGH, 5);
    // Account 4 was switched off and on again, so its expected image needs no edit. This line
    // checks that assumption about make_account(4) itself, not the store.
    EXPECT_EQ(ACCOUNT_FLAG_DEBIT_NORMAL, acct_get_u16(&want[3], AccountRecord::FLAGS));
    // Load order is part of the expectation: checkpoint accounts first, then creates in log order.
    // An update does not move its account.
    want.push_back(image_of(extra));
    want.push_back(image_of(two[0]));
    want.push_back(image_of(two[1]));
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(same_record(want[i], got[i])) << "account " << i;

    // Compaction folds the log into the checkpoint, label 0, and the result loads the same.
    ASSERT_EQ(0, acct_store_compact(d.store, 64));
    EXPECT_FALSE(file_exists(path_in(d, "accounts.meta.log")));
    std::vector<AccountRecord> again = load(d, &rc);
    ASSERT_EQ(8, rc);
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(same_record(want[i], again[i])) << "account " << i;
    // A crash between the new checkpoint's rename and the log's removal leaves the old log: replaying it over
    // the checkpoint that already folded it changes nothing.
    write_file(path_in(d, "accounts.meta.log"), log_before_compaction);
    std::vector<AccountRecord> replayed = load(d, &rc);
    ASSERT_EQ(8, rc);
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(same_record(want[i], replayed[i])) << "account " << i;
    // Folds the restored log a second time, so the lookup below reads a checkpoint that was built
    // from records it already contained.
    ASSERT_EQ(0, acct_store_compact(d.store, 64));
    AccountRecord found;
    // Starts at a value that is neither expected nor a likely default, so the 0 checked below must
    // have been written by the lookup.
    uint64_t label = 99;
    AccountKey k = acct_record_key(&two[1]);
    EXPECT_EQ(1, acct_store_checkpoint_find(d.store, &found, &label, &k));
    EXPECT_TRUE(same_record(want[7], found));
    EXPECT_EQ(0u, label);
    // Covers the whole sequence, including the replay of creates already in the checkpoint: those
    // duplicates must not be reported as damage.
    EXPECT_FALSE(saw_event("integrity_error"));
  }
}

TEST(AcctStoreMeta, LabelledCheckpointAndFind) {
  for (const Mode& m : MODES) {
    SCOPED_TRACE(m.name);
    AcctLogScope logs;
    StorageKeyScope key(m.sealed);
    AcctTempDir d(key.get());
    AccountRecord a = make_account(1);
    ASSERT_EQ(0, acct_store_write_labeled(d.store, &a, 1, 4242));
    AccountRecord out;
    uint64_t label = 0;
    AccountKey k = acct_record_key(&a);
    EXPECT_EQ(1, acct_store_checkpoint_find(d.store, &out, &label, &k));
    EXPECT_EQ(4242u, label);
    // Changes one field of the key so that it matches no account. The label is reset as well, so
    // the 4242 seen next shows that a miss still reports the checkpoint's label.
    k.currency++;
    label = 0;
    EXPECT_EQ(0, acct_store_checkpoint_find(d.store, &out, &label, &k));
    EXPECT_EQ(4242u, label);
    AcctTempDir empty(key.get());
    // With no checkpoint at all the result is also 0, but the label is overwritten with 0; it
    // still held 4242 from the lookup before.
    EXPECT_EQ(0, acct_store_checkpoint_find(empty.store, &out, &label, &k));
    EXPECT_EQ(0u, label);
  }
}

TEST(AcctStoreMeta, EmptyAndMissingStores) {
  for (const Mode& m : MODES) {
    SCOPED_TRACE(m.name);
    AcctLogScope logs;
    StorageKeyScope key(m.sealed);
    AcctTempDir d(key.get());
    int rc = 0;
    load(d, &rc);
    // A store that was never written loads as -1, whereas one holding an empty checkpoint loads as
    // 0 further down. Callers can tell the two apart.
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(0, acct_store_exists(d.store));
    // Compacting a store with no files succeeds and must not create a checkpoint; otherwise the
    // missing store would turn into an empty one.
    EXPECT_EQ(0, acct_store_compact(d.store, 8));
    EXPECT_FALSE(file_exists(path_in(d, "accounts.dat")));
    uint64_t size = 7;
    EXPECT_EQ(0, acct_store_meta_log_size(d.store, &size));
    EXPECT_EQ(0u, size);
    // A null array is accepted when the count is 0 and writes just header and trailer. The same
    // null with a count of 1 is refused below.
    ASSERT_EQ(0, acct_store_write(d.store, nullptr, 0));
    EXPECT_EQ(64 + ACCT_CHECKPOINT_TRAILER_SIZE, file_size(path_in(d, "accounts.dat")));
    load(d, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1, acct_store_exists(d.store));
    EXPECT_EQ(-1, acct_store_write(nullptr, nullptr, 0));
    EXPECT_EQ(-1, acct_store_write(d.store, nullptr, 1));
    // An empty batch succeeds without creating the change log.
    EXPECT_EQ(0, acct_store_append_batch(d.store, nullptr, 0));
    EXPECT_FALSE(file_exists(path_in(d, "accounts.meta.log")));
  }
}

TEST(AcctStoreMeta, ReplayKeepsFirstCreateAndRejectsUnknownUpdate) {
  AcctLogScope logs;
  AcctTempDir d;
  AccountRecord a = make_account(1);
  AccountRecord dup = a;
  acct_put_u64(&dup, AccountRecord::LIMIT_HIGH, 5);
  ASSERT_EQ(0, acct_store_append(d.store, &a));
  // The append does not look for an existing account: both creates return 0 and take a record
  // each. The duplicate is settled at load, where the first wins and the limit of 5 is dropped.
  ASSERT_EQ(0, acct_store_append(d.store, &dup));
  int rc = 0;
  std::vector<AccountRecord> got = load(d, &rc);
  ASSERT_EQ(1, rc);
  EXPECT_TRUE(same_record(image_of(a), got[0]));

  AccountRecord stranger = make_account(2);
  // Here too the append succeeds and the load decides. An update for an account that no earlier
  // record created fails the whole load, even though account 1 is intact.
  ASSERT_EQ(0, acct_store_append_update(d.store, &stranger));
  load(d, &rc);
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(saw_event("integrity_error"));
}

TEST(AcctStoreMeta, DamageAndCapacityFailTheLoad) {
  struct Case {
    const char* name;
    size_t offset;  // byte of the second record to flip, or SIZE_MAX for the capacity case
  };
  // Offsets are relative to the start of a plain record, and each one hits a different part of it.
  const Case cases[] = {{"magic", 0}, {"op", 5}, {"crc", 17}, {"image", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcctLogScope logs;
    AcctTempDir d;
    std::vector<AccountRecord> recs = {make_account(1), make_account(2), make_account(3)};
    ASSERT_EQ(0, acct_store_append_batch(d.store, recs.data(), 3));
    std::vector<uint8_t> b = read_file(path_in(d, "accounts.meta.log"));
    // The damaged record is the middle one of three, so it cannot pass for a torn tail. XOR with a
    // nonzero value is sure to change the byte, and the intact first record must not rescue the
    // load.
    b[ACCT_META_RECORD_SIZE + c.offset] ^= 0x5A;
    write_file(path_in(d, "accounts.meta.log"), b);
    int rc = 0;
    load(d, &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(saw_event("integrity_error"));
  }
  AcctLogScope logs;
  AcctTempDir d;
  std::vector<AccountRecord> recs = {make_account(1), make_account(2), make_account(3)};
  ASSERT_EQ(0, acct_store_write(d.store, recs.data(), 3));
  std::vector<AccountRecord> small(2);
  // Three accounts do not fit two slots: the read fails rather than returning the first two.
  EXPECT_EQ(-1, acct_store_read(d.store, small.data(), 2));
  EXPECT_TRUE(saw_event("account_store"));
  std::vector<uint8_t> b = read_file(path_in(d, "accounts.dat"));
  b[20] ^= 1;  // header CRC no longer holds
  write_file(path_in(d, "accounts.dat"), b);
  int rc = 0;
  load(d, &rc);
  EXPECT_EQ(-1, rc);
}

TEST(AcctStoreMeta, VersionRefusalAndProbes) {
  AcctLogScope logs;
  AcctTempDir d;
  AccountRecord a = make_account(1);
  ASSERT_EQ(0, acct_store_write(d.store, &a, 1));
  char path[512];
  uint32_t found = 0, supported = 0;
  EXPECT_EQ(0, acct_store_probe_unsupported(d.store, path, sizeof path, &found, &supported));
  std::vector<uint8_t> b = read_file(path_in(d, "accounts.dat"));
  // Byte 4 holds the format version. Nothing else is touched, the stored CRC included, and the
  // load must answer -2 for an unsupported version rather than -1 for damage.
  b[4] = 3;
  write_file(path_in(d, "accounts.dat"), b);
  int rc = 0;
  load(d, &rc);
  EXPECT_EQ(-2, rc);
  EXPECT_TRUE(saw_event("acct_store_version_refused"));
  // The probe answers without loading: 1 means refused, and it fills in the file's path, the
  // version found and the version supported.
  EXPECT_EQ(1, acct_store_probe_unsupported(d.store, path, sizeof path, &found, &supported));
  EXPECT_EQ(3u, found);
  EXPECT_EQ(2u, supported);
  EXPECT_EQ(path_in(d, "accounts.dat"), std::string(path));

  AcctTempDir m;
  ASSERT_EQ(0, acct_store_append(m.store, &a));
  b = read_file(path_in(m, "accounts.meta.log"));
  // An older version is refused just like a newer one: the checkpoint above claimed 3, this log
  // claims 1, and 2 is supported for both.
  b[4] = 1;
  write_file(path_in(m, "accounts.meta.log"), b);
  load(m, &rc);
  EXPECT_EQ(-2, rc);
  EXPECT_TRUE(saw_event("acct_meta_version_refused"));
  EXPECT_EQ(1, acct_store_probe_unsupported(m.store, path, sizeof path, &found, &supported));
  EXPECT_EQ(1u, found);
  EXPECT_EQ(2u, supported);
}

TEST(AcctStoreMeta, SealedStoreNeedsTheRightKey) {
  AcctLogScope logs;
  StorageKeyScope key(true);
  StorageKeyScope other(true, ACCT_KEY_HEX_OTHER);
  AcctTempDir d(key.get());
  std::vector<AccountRecord> recs = {make_account(1), make_account(2)};
  ASSERT_EQ(0, acct_store_write(d.store, recs.data(), 2));
  int rc = 0;
  // The first store holds only a checkpoint and the second only a change log, so both readers are
  // tried with no key and with the wrong key.
  d.reopen(nullptr);
  load(d, &rc);
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(saw_event("crypto_failed"));
  d.reopen(other.get());
  load(d, &rc);
  EXPECT_EQ(-1, rc);
  AcctTempDir m(key.get());
  AccountRecord a = make_account(3);
  ASSERT_EQ(0, acct_store_append(m.store, &a));
  m.reopen(nullptr);
  load(m, &rc);
  EXPECT_EQ(-1, rc);
  m.reopen(other.get());
  load(m, &rc);
  EXPECT_EQ(-1, rc);
}

TEST(AcctStoreMeta, CompactIfNeededHonoursTheThreshold) {
  AcctLogScope logs;
  AcctTempDir d;
  std::vector<AccountRecord> recs = {make_account(1), make_account(2)};
  ASSERT_EQ(0, acct_store_append_batch(d.store, recs.data(), 2));
  uint64_t size = 0;
  ASSERT_EQ(0, acct_store_meta_log_size(d.store, &size));
  EXPECT_EQ(2 * ACCT_META_RECORD_SIZE, size);
  // A threshold of 0 turns compaction off, and a log one byte below the threshold is left alone.
  // Both count as success, so 0 does not mean that the log was folded.
  EXPECT_EQ(0, acct_store_compact_if_needed(d.store, 8, 0));
  EXPECT_EQ(0, acct_store_compact_if_needed(d.store, 8, size + 1));
  EXPECT_TRUE(file_exists(path_in(d, "accounts.meta.log")));
  // At exactly the threshold compaction does run, which shows here because a capacity of 0 makes
  // it fail. The failure must leave the log in place for the next call to fold.
  EXPECT_EQ(-1, acct_store_compact_if_needed(d.store, 0, size));
  EXPECT_EQ(0, acct_store_compact_if_needed(d.store, 8, size));
  EXPECT_FALSE(file_exists(path_in(d, "accounts.meta.log")));
  int rc = 0;
  std::vector<AccountRecord> got = load(d, &rc);
  ASSERT_EQ(2, rc);
  EXPECT_TRUE(same_record(image_of(recs[1]), got[1]));
  // Two accounts do not fit a capacity of 1. The checkpoint must keep its full size, since a
  // rewrite with fewer accounts would lose one.
  EXPECT_EQ(-1, acct_store_compact(d.store, 1));  // does not fit the capacity: nothing rewritten
  EXPECT_EQ(64 + 2 * 128 + ACCT_CHECKPOINT_TRAILER_SIZE, file_size(path_in(d, "accounts.dat")));
}

// A crash mid-append leaves part of the last record. Cut at every byte offset of it: the load gives the
// whole records before it, and an append after it is cut first, so the next load reads everything again.
TEST(AcctStoreMeta, TornLastRecordAtEveryOffsetLoadsAndAppendsAgain) {
  for (const Mode& m : MODES) {
    SCOPED_TRACE(m.name);
    StorageKeyScope key(m.sealed);
    size_t rec = m.sealed ? ACCT_META_RECORD_SIZE_SEALED : ACCT_META_RECORD_SIZE;
    AcctTempDir d(key.get());
    std::vector<AccountRecord> recs = {make_account(1), make_account(2), make_account(3)};
    {
      AcctLogScope logs;
      ASSERT_EQ(0, acct_store_append_batch(d.store, recs.data(), 3));
    }
    std::vector<uint8_t> full = read_file(path_in(d, "accounts.meta.log"));
    ASSERT_EQ(3 * rec, full.size());
    // Runs from 1 to rec - 1: a cut of 0 would end cleanly after two records, and a cut of rec
    // would leave the third one whole.
    for (size_t cut = 1; cut < rec; cut++) {
      SCOPED_TRACE(cut);
      AcctLogScope logs;
      std::vector<uint8_t> torn(full.begin(), full.begin() + 2 * rec + cut);
      // The file is replaced while the same store handle stays open, so load and append must go by
      // what the file holds now, not by what the handle saw at the previous offset.
      write_file(path_in(d, "accounts.meta.log"), torn);
      int rc = 0;
      std::vector<AccountRecord> got = load(d, &rc);
      ASSERT_EQ(2, rc);
      EXPECT_TRUE(saw_event("partial_record"));
      // 50 + cut gives an account number that differs from 1, 2 and 3 and is new for each offset.
      AccountRecord next = make_account(50 + cut);
      ASSERT_EQ(0, acct_store_append(d.store, &next));
      EXPECT_TRUE(saw_event("meta_torn_tail_truncated"));
      // Two whole records plus the new one. Had the torn bytes stayed, the file would be `cut`
      // bytes longer and the new record would start in the middle of them.
      EXPECT_EQ(static_cast<off_t>(3 * rec), file_size(path_in(d, "accounts.meta.log")));
      got = load(d, &rc);
      ASSERT_EQ(3, rc);
      EXPECT_TRUE(same_record(image_of(recs[1]), got[1]));
      EXPECT_TRUE(same_record(image_of(next), got[2]));
    }
  }
}

// Runs this test program again as a fresh process (a real restart: nothing of this process's counters
// survives), doing one step on the store in `dir`; the child's own test below does the work.
int run_fresh_process(const std::string& dir, const char* action, int round) {
  // Returns the child's exit status, or -1 if it could not be started or was killed by a signal. A
  // failed assertion in the child reaches the caller only as a nonzero status, because the child's
  // output goes to /dev/null.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("ACCT_CHILD_DIR", dir.c_str(), 1);
    setenv("ACCT_CHILD_ACTION", action, 1);
    setenv("ACCT_CHILD_ROUND", std::to_string(round).c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=AcctStoreChildProcess.Step", nullptr);
    // Reached only when execl fails. _exit skips exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The step a fresh process performs for the restart test; does nothing in a normal run.
TEST(AcctStoreChildProcess, Step) {
  const char* dir = getenv("ACCT_CHILD_DIR");
  const char* action = getenv("ACCT_CHILD_ACTION");
  const char* round = getenv("ACCT_CHILD_ROUND");
  if (!dir || !action || !round) return;
  // Must use the same default key as the parent test, which later reads the same directory through
  // its own handle.
  StorageKeyScope key(true);
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  int r = atoi(round);
  // Closes the store even when an assertion returns early. As it is declared after `key`, it is
  // destroyed first, while the key scope still exists.
  std::unique_ptr<AcctStore, void (*)(AcctStore*)> store(acct_store_open(dir, key.get()), acct_store_close);
  if (strcmp(action, "append") == 0) {
    for (int i = 0; i < 3; i++) {
      // Rounds use separate number ranges, 0..2, 100..102 and 200..202, so the final load can
      // count every create.
      AccountRecord a = make_account(100 * r + i);
      ASSERT_EQ(0, acct_store_append(store.get(), &a));
    }
  } else {
    ASSERT_EQ(0, acct_store_compact(store.get(), 64));
  }
}

// Meta records seal with (append seq, 0): after a checkpoint removed the log and the process restarted,
// the next appends must not take seqs an earlier process used.
TEST(AcctStoreMeta, AppendSeqsNeverRepeatAcrossCheckpointAndRestart) {
  StorageKeyScope key(true);
  AcctTempDir d(key.get());
  std::string log = path_in(d, "accounts.meta.log");
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(0, run_fresh_process(d.path, "append", round));
    std::vector<uint64_t> seqs = meta_seqs(log);
    ASSERT_EQ(3u, seqs.size());
    for (uint64_t s : seqs) {
      EXPECT_TRUE(seen.insert(s).second) << "append seq " << s << " repeated";
      // Compares against the highest seq of earlier rounds, since `highest` is raised only after
      // this loop. Repeats within a round are caught by the set, and the starting value of 0 means
      // a seq of 0 fails too.
      EXPECT_GT(s, highest);
    }
    for (uint64_t s : seqs) highest = std::max(highest, s);
    ASSERT_EQ(0, run_fresh_process(d.path, "compact", round));
    // With the log gone, the next process cannot learn the used seqs from its records. It also
    // lets the next round expect exactly three records.
    ASSERT_FALSE(file_exists(log));
  }
  AcctLogScope logs;
  std::vector<AccountRecord> out(64);
  // Three rounds of three distinct accounts, all folded into the checkpoint by now.
  EXPECT_EQ(9, acct_store_read(d.store, out.data(), 64));
}

// Kill the appending process at a sync point (before a record's sync returns, or in a checkpoint): every
// append that returned 0 before the kill must load after it, and the store keeps taking appends.
int g_kill_at_sync = 0;
// Counts only the calls made before a sync. Each forked child increments its own copy, so the
// parent's stays 0 and every kill point counts from the start.
int g_sync_calls = 0;
int kill_observer(int fd, int kind, int phase) {
  (void)fd;
  (void)kind;
  if (phase == LEDGER_SYNC_PHASE_BEFORE && ++g_sync_calls == g_kill_at_sync) raise(SIGKILL);
  return 0;
}

TEST(AcctStoreMeta, KilledAtASyncPointLosesNothingAcknowledged) {
  // Each number must be reached during the child's twelve appends and one compaction. A child that
  // makes fewer syncs exits normally and fails the SIGKILL check below.
  const int kill_points[] = {1, 2, 6, 11, 13, 16};
  for (int kill_at : kill_points) {
    SCOPED_TRACE(kill_at);
    AcctTempDir d;
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      ledger_log_set_output(fopen("/dev/null", "w"));
      g_kill_at_sync = kill_at;
      g_ledger_sync_observer = kill_observer;
      for (uint32_t i = 1; i <= 12; i++) {
        AccountRecord a = make_account(i);
        if (acct_store_append(d.store, &a) != 0) _exit(2);
        if (i == 6 && acct_store_compact(d.store, 64) != 0) _exit(3);
        // Acknowledges account i only after its append, and for account 6 the compaction too, has
        // returned 0. Bytes written to the pipe stay readable after the kill.
        if (write(pipefd[1], &i, sizeof i) != sizeof i) _exit(4);
      }
      _exit(0);
    }
    // The parent has to drop its own write end, or the read loop below would wait forever instead
    // of seeing end of file once the child is dead.
    close(pipefd[1]);
    // Numbers arrive in order from 1, so the last one read is also the count of acknowledged
    // appends.
    uint32_t acked = 0, v = 0;
    while (read(pipefd[0], &v, sizeof v) == sizeof v) acked = v;
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    AcctLogScope logs;
    std::vector<AccountRecord> out(64);
    int n = acct_store_read(d.store, out.data(), 64);
    if (acked == 0 && n == -1) continue;  // killed before anything was acknowledged, and nothing landed
    // More than `acked` is allowed: the record being synced at the kill may have landed although
    // its append never returned.
    ASSERT_GE(n, static_cast<int>(acked));
    for (uint32_t i = 0; i < acked; i++) EXPECT_TRUE(same_record(image_of(make_account(i + 1)), out[i]));
    AccountRecord after = make_account(99);
    // 99 lies outside the child's 1..12, so this create must add exactly one account to whatever
    // survived.
    ASSERT_EQ(0, acct_store_append(d.store, &after));
    EXPECT_EQ(n + 1, acct_store_read(d.store, out.data(), 64));
  }
}

TEST(AcctStoreMeta, SignatureFollowsTheFiles) {
  AcctTempDir d;
  AcctLogScope logs;
  uint64_t none = acct_store_signature(d.store);
  AccountRecord a = make_account(1);
  ASSERT_EQ(0, acct_store_append(d.store, &a));
  uint64_t one = acct_store_signature(d.store);
  EXPECT_NE(none, one);
  EXPECT_EQ(one, acct_store_signature(d.store));
  // Appending the same account again changes nothing in the loaded result, since the first create
  // wins, but the log grows. The signature must differ all the same, as it tracks the files and
  // not the accounts in them.
  ASSERT_EQ(0, acct_store_append(d.store, &a));
  EXPECT_NE(one, acct_store_signature(d.store));
}

}  // namespace
