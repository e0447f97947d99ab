// Tests of the open holds' snapshot image: encode and restore round trips of plain and tiered holds, the refused
// lengths, an encode that races writers, the load from a snapshot file, and the dead-hold reaper's verdicts.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_transfer.h"
#include "store/snapshot_store.h"
#include "support/test_temp_dir.h"
#include "twophase/ledger_pending.h"

namespace {

using test_support::TempDir;

// The start value multiplies n by an odd constant, and each round is an xor-shift followed by
// another odd multiply. All of these can be undone modulo 2^64, so two different n never give the
// same id. The tests rely on that when they compare live counts with the number of holds put.
void make_id(uint8_t out[32], uint64_t n) {
  uint64_t x = n * 0x9E3779B97F4A7C15ULL + 17;
  for (int w = 0; w < 4; w++) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    put_u64le(out + 8 * w, x);
  }
}

// The two halves differ for any n but 0, so a codec that drops, swaps or repeats one half of an
// account id fails the comparison.
void account(uint8_t out[16], uint64_t n) {
  memset(out, 0, 16);
  put_u64le(out, n);
  put_u64le(out + 8, n * 3);
}

// Owns an engine on which only the pending index and the partition index are set up, not a fully
// opened one. With 16 partitions, partition numbers 0 to 15 are in range.
struct Holds {
  std::unique_ptr<LedgerEngine> engine = std::make_unique<LedgerEngine>();
  Holds() {
    engine->config.pending_index_initial_slots = 1024;
    EXPECT_EQ(pc_index_init(engine.get()), 0);
    EXPECT_EQ(partition_index_init(&engine->partition_index, nullptr, 16, 1024), 0);
  }
  ~Holds() {
    pc_index_free(engine.get());
    partition_index_destroy(&engine->partition_index);
    // Closes whatever store the engine still points to. A test that attaches a handle of its own
    // must set the pointer back to null before this runs.
    if (engine->dedup_store != nullptr) dedup_store_close(engine->dedup_store);
  }
  LedgerEngine* e() { return engine.get(); }
  // The count is taken under the index lock but returned after it is released, so it is exact only
  // while no other thread changes the index.
  uint32_t live() {
    pc_lock(e());
    uint32_t n = pc_live_count_locked(e());
    pc_unlock(e());
    return n;
  }
  // Sizes the buffer from the live count plus 64 spare records, which also keeps the pointer
  // non-null for an empty index. The count and the encode take the lock separately, so a test with
  // running writers needs a buffer with a bound of its own.
  std::vector<uint8_t> encode(uint32_t* count = nullptr) {
    std::vector<uint8_t> buf((size_t(live()) + 64) * PENDING_SNAPSHOT_RECORD_BYTES);
    uint64_t len = 0;
    uint32_t n = 0;
    EXPECT_EQ(pc_encode_snapshot(e(), buf.data(), buf.size(), &len, &n), 0);
    EXPECT_EQ(len, uint64_t(n) * PENDING_SNAPSHOT_RECORD_BYTES);
    // Trimmed to the encoded length, because callers pass size() on as the restore length and a
    // length that is not a whole number of records is refused.
    buf.resize(len);
    if (count != nullptr) *count = n;
    return buf;
  }
};

// A hold as a table row describes it.
struct HoldCase {
  const char* name;
  bool tiered;
  int64_t amount;
  int64_t second_amount;
  uint64_t hlc;
  uint64_t stamp_seq;
  const char* txn;
};

// The same row and n give an identical hold, so a test can rebuild one instead of keeping it. The
// partition is n modulo 16, not the one the id hashes to; tests that need the real one overwrite
// it.
PendingCacheEntry hold_of(const HoldCase& c, uint64_t n) {
  PendingCacheEntry h;
  // Zeroing first leaves a plain hold's second accounts at zero, which the comparison also checks,
  // and ends txn_id with a null byte, since only the characters are copied in below.
  memset(static_cast<void*>(&h), 0, sizeof(h));
  make_id(h.transfer_id, n);
  account(h.debit_account, 100 + n);
  account(h.credit_account, 200 + n);
  if (c.tiered) {
    account(h.second_debit_account, 300 + n);
    account(h.second_credit_account, 400 + n);
  }
  h.source_id = uint32_t(7 + n);
  h.ledger_id = uint32_t(1 + n % 3);
  h.currency_id = 840;
  h.amount = c.amount;
  h.second_amount = c.second_amount;
  h.partition = uint32_t(n % 16);
  h.hlc = c.hlc;
  h.stamp_seq = c.stamp_seq;
  h.flags = c.tiered ? PC_FLAG_TIERED : 0;
  h.leg_count = c.tiered ? 2 : 1;
  h.txn_id_len = uint8_t(strlen(c.txn));
  memcpy(h.txn_id, c.txn, h.txn_id_len);
  h.live = 1;
  return h;
}

// Compares field by field rather than as one block of memory, so padding cannot cause a false
// mismatch. The live flag is left out and has to be checked by the caller.
void expect_same_hold(const PendingCacheEntry& a, const PendingCacheEntry& b) {
  EXPECT_EQ(memcmp(a.transfer_id, b.transfer_id, 32), 0);
  EXPECT_EQ(memcmp(a.debit_account, b.debit_account, 16), 0);
  EXPECT_EQ(memcmp(a.credit_account, b.credit_account, 16), 0);
  EXPECT_EQ(memcmp(a.second_debit_account, b.second_debit_account, 16), 0);
  EXPECT_EQ(memcmp(a.second_credit_account, b.second_credit_account, 16), 0);
  EXPECT_EQ(a.amount, b.amount);
  EXPECT_EQ(a.second_amount, b.second_amount);
  EXPECT_EQ(a.hlc, b.hlc);
  EXPECT_EQ(a.stamp_seq, b.stamp_seq);
  EXPECT_EQ(a.source_id, b.source_id);
  EXPECT_EQ(a.ledger_id, b.ledger_id);
  EXPECT_EQ(a.currency_id, b.currency_id);
  EXPECT_EQ(a.partition, b.partition);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.leg_count, b.leg_count);
  EXPECT_EQ(a.txn_id_len, b.txn_id_len);
  EXPECT_STREQ(a.txn_id, b.txn_id);
}

// Tests pick rows by index, so the order matters: 0 is plain, 2 is tiered and 3 has the
// 36-character id, the longest a record keeps. The tiered amounts differ (700 and 650) so that
// swapped legs show up, and INT64_MAX / 4 fills the high bytes of an amount.
const HoldCase kCases[] = {
    {"plain", false, 500, 0, 0, 11, "t-1"},
    {"plain stamped", false, INT64_MAX / 4, 0, (uint64_t(1700000000000) << 16) | 3, 12, "reserve-42"},
    {"tiered", true, 700, 650, (uint64_t(1700000000001) << 16), 13, "tiered-7"},
    {"longest id", false, 1, 0, 5, 14, "abcdefghijklmnopqrstuvwxyz0123456789"},
    {"empty id", true, 2, 3, 0, 15, ""},
};

TEST(PendingSnapshot, RoundTripKeepsEveryFieldOfPlainAndTieredHolds) {
  Holds src;
  std::vector<PendingCacheEntry> want;
  for (uint64_t n = 0; n < 300; n++) {
    const HoldCase& c = kCases[n % (sizeof(kCases) / sizeof(kCases[0]))];
    want.push_back(hold_of(c, n));
    ASSERT_EQ(pc_put_entry(src.e(), &want.back()), OK) << c.name;
  }
  uint32_t count = 0;
  std::vector<uint8_t> section = src.encode(&count);
  ASSERT_EQ(count, 300u);
  // Byte layout of one record, read without the decoder.
  const uint8_t* r = section.data();
  // The test does not assume which hold is encoded first, so the text length is checked against
  // its limit of 36 and not against one row's length.
  uint32_t len = r[146];
  EXPECT_LE(len, 36u);
  EXPECT_EQ(r[147], 0);
  for (int i = 184; i < 192; i++)
    EXPECT_EQ(r[i], 0) << i;
  Holds dst;
  ASSERT_EQ(pc_restore_encoded(dst.e(), section.data(), section.size()), 0);
  // Exactly 300 live holds, together with finding each of the 300 distinct ids below, proves that
  // nothing was lost and nothing extra was added.
  ASSERT_EQ(dst.live(), 300u);
  for (const PendingCacheEntry& w : want) {
    const PendingCacheEntry* got = pc_get(dst.e(), w.transfer_id);
    ASSERT_NE(got, nullptr);
    PendingCacheEntry copy = *got;
    expect_same_hold(copy, w);
    EXPECT_EQ(copy.live, 1);
  }
}

TEST(PendingSnapshot, EmptyIndexShortBuffersAndBadLengths) {
  Holds h;
  // Starting both outputs at 9 proves that the encode writes the zeros itself.
  uint64_t len = 9;
  uint32_t count = 9;
  EXPECT_EQ(pc_encode_snapshot(h.e(), nullptr, 0, &len, &count), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pc_restore_encoded(h.e(), nullptr, 0), 0);
  // A null engine encodes as an empty image, yet restoring into a null engine is an error even
  // with no bytes.
  EXPECT_EQ(pc_encode_snapshot(nullptr, nullptr, 0, &len, &count), 0);
  EXPECT_EQ(pc_restore_encoded(nullptr, nullptr, 0), -1);

  PendingCacheEntry one = hold_of(kCases[0], 1), two = hold_of(kCases[2], 2);
  ASSERT_EQ(pc_put_entry(h.e(), &one), OK);
  ASSERT_EQ(pc_put_entry(h.e(), &two), OK);
  // Two records need 384 bytes and this buffer has 383, so the encode must refuse and not return a
  // shortened image.
  std::vector<uint8_t> small(2 * PENDING_SNAPSHOT_RECORD_BYTES - 1);
  EXPECT_EQ(pc_encode_snapshot(h.e(), small.data(), small.size(), &len, &count), -1);
  EXPECT_EQ(pc_encode_snapshot(h.e(), nullptr, 1 << 20, &len, &count), -1);

  // 385 bytes, as long as the largest bad length tried below, so each refusal is about the length
  // and not about reading past the buffer.
  std::vector<uint8_t> bytes(2 * PENDING_SNAPSHOT_RECORD_BYTES + 1, 0);
  Holds dst;
  for (uint64_t bad : {uint64_t(191), uint64_t(193), uint64_t(2 * 192 + 1)}) {
    EXPECT_EQ(pc_restore_encoded(dst.e(), bytes.data(), bad), -1) << bad;
  }
  EXPECT_EQ(pc_restore_encoded(dst.e(), nullptr, 192), -1);
  EXPECT_EQ(dst.live(), 0u);
}

TEST(PendingSnapshot, ATextLengthOf40IsRestoredAs36) {
  Holds src;
  PendingCacheEntry h = hold_of(kCases[3], 5);
  ASSERT_EQ(pc_put_entry(src.e(), &h), OK);
  std::vector<uint8_t> section = src.encode();
  ASSERT_EQ(section.size(), 192u);
  // The section holds a single record, so the field's offset in the record is also its offset in
  // the section.
  section[PendingSnapshotRecord::TXN_ID_LEN] = 40;
  Holds dst;
  ASSERT_EQ(pc_restore_encoded(dst.e(), section.data(), section.size()), 0);
  const PendingCacheEntry* got = pc_get(dst.e(), h.transfer_id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->txn_id_len, 36);
  // The stored text is 36 characters long, so a length cut from 40 to 36 keeps it whole, and
  // strlen confirms the terminator directly after it.
  EXPECT_EQ(strlen(got->txn_id), 36u);
}

TEST(PendingSnapshot, RestoreStopsAtTheHoldLimit) {
  // Built without the Holds fixture because the slot maximum has to be set before the index is
  // initialised.
  auto e = std::make_unique<LedgerEngine>();
  e->config.pending_index_initial_slots = 1024;
  e->config.pending_index_max_slots = 1024;
  ASSERT_EQ(pc_index_init(e.get()), 0);
  Holds src;
  for (uint64_t n = 0; n < 1100; n++) {
    PendingCacheEntry h = hold_of(kCases[n % 3], n);
    ASSERT_EQ(pc_put_entry(src.e(), &h), OK);
  }
  std::vector<uint8_t> section = src.encode();
  // 1100 holds cannot fit in 1024 slots. The restore fails partway and keeps what it had already
  // inserted, so after -1 the index may hold a partial set.
  EXPECT_EQ(pc_restore_encoded(e.get(), section.data(), section.size()), -1);
  pc_lock(e.get());
  uint32_t kept = pc_live_count_locked(e.get());
  pc_unlock(e.get());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 1100u);
  pc_index_free(e.get());
}

// Writers inserting throughout a large encode: it still finishes with an image of one moment (every record a
// distinct hold, no torn record), and the holds inserted before it started are all in it.
TEST(PendingSnapshot, EncodeUnderConcurrentInsertsIsOneMoment) {
  Holds h;
  constexpr uint64_t BASE = 20000;
  for (uint64_t n = 0; n < BASE; n++) {
    PendingCacheEntry e = hold_of(kCases[n % 5], n);
    ASSERT_EQ(pc_put_entry(h.e(), &e), OK);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The loop ends at the stop flag or after 200000 inserts, whichever comes first, which bounds
    // how large the image can get.
    for (uint64_t n = BASE; n < BASE + 200000 && !stop.load(); n++) {
      PendingCacheEntry e = hold_of(kCases[n % 5], n);
      (void)pc_put_entry(h.e(), &e);
    }
  });
  // Room for all base holds plus all the writer could add, 220000 records, so the encode cannot
  // fail for lack of space however the threads interleave.
  std::vector<uint8_t> buf((BASE + 200000) * PENDING_SNAPSHOT_RECORD_BYTES);
  uint64_t len = 0;
  uint32_t count = 0;
  ASSERT_EQ(pc_encode_snapshot(h.e(), buf.data(), buf.size(), &len, &count), 0);
  stop.store(true);
  writer.join();
  ASSERT_GE(count, BASE);
  Holds dst;
  ASSERT_EQ(pc_restore_encoded(dst.e(), buf.data(), len), 0);
  // The index keeps one entry per id, so a hold encoded twice would leave fewer live holds than
  // records.
  EXPECT_EQ(dst.live(), count);  // no record twice
  for (uint64_t n = 0; n < BASE; n += 97) {
    uint8_t id[32];
    make_id(id, n);
    EXPECT_NE(pc_get(dst.e(), id), nullptr) << n;
  }
}

TEST(PendingSnapshot, HoldsRestoredFromASnapshotFile) {
  TempDir dir;
  Holds src;
  for (uint64_t n = 0; n < 10; n++) {
    PendingCacheEntry e = hold_of(kCases[n % 5], n);
    ASSERT_EQ(pc_put_entry(src.e(), &e), OK);
  }
  std::vector<uint8_t> section = src.encode();
  AccountRecord none{};
  SnapshotLanesInfo lanes{};
  lanes.lane_count = 1;
  // The single lane and the global sequence agree at 5, the same value passed to the write calls
  // below.
  lanes.global_seq = lanes.lane_seqs[0] = 5;
  SnapshotChainInfo chain{};
  chain.entry_count = 1;
  chain.mode = 255;
  ASSERT_EQ(snapshot_store_write_full_v7(dir.path.c_str(), nullptr, &none, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0, &lanes, nullptr, 0, &chain, section.data(),
                                         uint32_t(section.size()), 5, 1),
            0);
  Holds dst;
  ASSERT_EQ(recovery_restore_pending_holds(dst.e(), dir.path.c_str(), "recovery"), 0);
  EXPECT_EQ(dst.live(), 10u);
  // No holds in the file: nothing restored, no failure; no file: failure.
  TempDir empty;
  ASSERT_EQ(snapshot_store_write_full_v7(empty.path.c_str(), nullptr, &none, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0, &lanes, nullptr, 0, &chain, nullptr, 0, 5, 1),
            0);
  Holds none_restored;
  EXPECT_EQ(recovery_restore_pending_holds(none_restored.e(), empty.path.c_str(), "install"), 0);
  EXPECT_EQ(none_restored.live(), 0u);
  TempDir missing;
  // A directory without any snapshot file also answers 0, so the result alone does not tell it
  // from a file that has no holds.
  EXPECT_EQ(recovery_restore_pending_holds(none_restored.e(), missing.path.c_str(), "install"), 0);
  // A section whose bytes fail their CRC is a failed load.
  std::string path = dir.path + "/state_snapshot.dat";
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, -200, SEEK_END);
  int c = fgetc(f);
  // Reading moved the position on by one byte. Seeking back targets the same byte again, and C
  // requires a reposition between a read and a write on an update stream.
  fseek(f, -200, SEEK_END);
  // Flipping one bit with xor changes the byte whatever its value was.
  fputc(c ^ 0x40, f);
  fclose(f);
  EXPECT_EQ(recovery_restore_pending_holds(none_restored.e(), dir.path.c_str(), "install"), -1);
  EXPECT_EQ(none_restored.live(), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Dead-hold reaper.

// A cold tier that knows a fixed set of identities (posted at seq 90).
struct FakeCold {
  // The lookup is a static function that ignores its handle, so the identities live in static
  // storage shared by the whole process. A test must clear them before adding its own.
  static std::vector<std::vector<uint8_t>>& ids() {
    static std::vector<std::vector<uint8_t>> v;
    return v;
  }
  static int lookup(DedupStoreHandle*, const uint8_t* id, PartitionEntry* entry) {
    for (const auto& k : ids()) {
      if (memcmp(k.data(), id, 32) != 0) continue;
      if (entry != nullptr) {
        memset(static_cast<void*>(entry), 0, sizeof(*entry));
        memcpy(entry->id, id, 32);
        entry->phase = PHASE_POSTED;
        entry->seq = 90;
        entry->state = PARTITION_SLOT_USED;
      }
      return 1;
    }
    return 0;
  }
  // Equal to the seq that lookup reports, so every identity in this store lies within its stated
  // coverage.
  static uint64_t coverage(DedupStoreHandle*) { return 90; }
};

uint32_t partition_of(LedgerEngine* e, uint64_t n) {
  uint8_t id[32];
  make_id(id, n);
  return partition_id_from_digest(id, e->partition_index.partition_count);
}

// Files the identity under the partition its id hashes to, holding that partition's slab lock
// during the insert.
void insert_identity(LedgerEngine* e, uint64_t n, uint8_t phase) {
  uint8_t id[32];
  make_id(id, n);
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  ASSERT_EQ(partition_insert(index, id, p, 0, phase, 0, 0, 0, 40 + n, 2), 0);
  partition_unlock(&index->slabs[p]);
}

TEST(PendingReaper, ReapsFinalIdentitiesResidentAndColdAndKeepsTheRest) {
  Holds h;
  DedupStoreOps ops{};
  ops.name = "fake-cold";
  ops.lookup = FakeCold::lookup;
  ops.coverage_seq = FakeCold::coverage;
  // Lives on the stack and is destroyed before the fixture h, so the engine must not still point
  // to it when h is torn down.
  DedupStoreHandle handle{&ops, nullptr};
  h.engine->dedup_store = &handle;
  // 0..199: posted (resident); 200..209: voided; 210..219: expired; 220..229: still pending (resident);
  // 230..239: only in the cold tier, posted; 240..249: unknown everywhere.
  FakeCold::ids().clear();
  for (uint64_t n = 0; n < 250; n++) {
    PendingCacheEntry e = hold_of(kCases[n % 5], n);
    e.partition = 99;  // out of range: derived from the id
    ASSERT_EQ(pc_put_entry(h.e(), &e), OK);
    // From 220 on the phase is PENDING, but only ids below 230 are inserted, so the value goes
    // unused for the rest.
    uint8_t phase = n < 200 ? PHASE_POSTED : n < 210 ? PHASE_VOIDED : n < 220 ? PHASE_EXPIRED : PHASE_PENDING;
    if (n < 230) insert_identity(h.e(), n, phase);
    if (n >= 230 && n < 240) {
      std::vector<uint8_t> id(32);
      make_id(id.data(), n);
      FakeCold::ids().push_back(id);
    }
  }
  // 200 posted, 10 voided and 10 expired make 220 resident, and the 10 found only in the cold tier
  // bring it to 230. The 10 pending and 10 unknown holds stay, since neither has a final outcome
  // on record.
  EXPECT_EQ(engine_reap_dead_pending_holds(h.e()), 230u);
  EXPECT_EQ(h.live(), 20u);
  EXPECT_EQ(h.engine->maint.dead_holds_reaped_resident.load(), 220u);
  EXPECT_EQ(h.engine->maint.dead_holds_reaped_cold.load(), 10u);
  EXPECT_EQ(h.engine->maint.dead_holds_unresolved.load(), 10u);
  for (uint64_t n = 220; n < 250; n++) {
    uint8_t id[32];
    make_id(id, n);
    EXPECT_EQ(pc_get(h.e(), id) != nullptr, n < 230 || n >= 240) << n;
  }
  EXPECT_EQ(engine_reap_dead_pending_holds(h.e()), 0u);
  EXPECT_EQ(engine_reap_dead_pending_holds(nullptr), 0u);
  // Detached so that the fixture's destructor does not close the stack handle.
  h.engine->dedup_store = nullptr;
}

TEST(PendingReaper, AHoldPutAgainAfterTheCopySurvives) {
  Holds h;
  PendingCacheEntry e = hold_of(kCases[0], 7);
  e.partition = partition_of(h.e(), 7);
  e.stamp_seq = 40;
  ASSERT_EQ(pc_put_entry(h.e(), &e), OK);
  insert_identity(h.e(), 7, PHASE_POSTED);
  // A static can be used in the lambda without a capture. It is assigned on a separate line
  // because its initialiser runs only once per process.
  static Holds* target = nullptr;
  target = &h;
  // Runs between the sweep's copy of the holds and their removal, and puts the same id again. Only
  // stamp_seq, 41 instead of 40, tells the new hold from the copied one.
  g_pending_reap_between_hook = [](LedgerEngine*) {
    PendingCacheEntry again = hold_of(kCases[0], 7);
    again.partition = partition_of(target->e(), 7);
    again.stamp_seq = 41;
    EXPECT_EQ(pc_put_entry(target->e(), &again), OK);
  };
  // The identity is POSTED, so the copied hold was due for reaping, but that verdict must not
  // remove the newer put.
  EXPECT_EQ(engine_reap_dead_pending_holds(h.e()), 0u);
  // The hook is global; left set, it would run in later sweeps with a pointer to a destroyed
  // fixture.
  g_pending_reap_between_hook = nullptr;
  EXPECT_EQ(h.live(), 1u);
  const PendingCacheEntry* got = pc_get(h.e(), e.transfer_id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->stamp_seq, 41u);
}

TEST(PendingReaper, AnInstallUnderWayStopsTheSweep) {
  Holds h;
  PendingCacheEntry e = hold_of(kCases[0], 3);
  e.partition = partition_of(h.e(), 3);
  ASSERT_EQ(pc_put_entry(h.e(), &e), OK);
  insert_identity(h.e(), 3, PHASE_POSTED);
  // With generation 1 the sweep gives up and counts itself abandoned, although the hold's identity
  // is final. Generation 2, stored below, no longer blocks it.
  h.engine->write.install_generation.store(1);
  EXPECT_EQ(engine_reap_dead_pending_holds(h.e()), 0u);
  EXPECT_EQ(h.engine->maint.dead_hold_sweeps_abandoned_install.load(), 1u);
  h.engine->write.install_generation.store(2);
  {
    // An install holds the gate on its own thread.
    std::lock_guard<std::mutex> install(h.engine->maint.pending_report_mutex);
    uint64_t reaped = 9;
    // The sweep runs on another thread because this one already owns the mutex, and locking a
    // std::mutex twice from one thread is undefined. The join makes the result readable here.
    std::thread([&] { reaped = engine_reap_dead_pending_holds(h.e()); }).join();
    EXPECT_EQ(reaped, 0u);
  }
  EXPECT_EQ(h.engine->maint.dead_hold_sweeps_abandoned_install.load(), 2u);
  // With the mutex free and the generation at 2, the same hold is reaped, so the abandoned sweeps
  // only delayed it.
  EXPECT_EQ(engine_reap_dead_pending_holds(h.e()), 1u);
}

}  // namespace
