// Ledger registry: the create rules (fresh and replayed), automatic ids, capacity, the setters, and ledgers.dat
// saved durably, reloaded identical and refused when damaged.
#include <atomic>
#include <thread>
#include <vector>

#include "engine/registry_test_support.h"

using namespace regtest;

namespace {

// Drives a ledger registry through its calls and compares the returned status, the stored record
// bytes and the files on disk. Most tests build a new `Ledgers` holder, register a few records,
// make the call under test, then read the result back under the registry lock or through a
// flattened copy. The later tests take the same registry to disk: they save it, load hand-built or
// damaged images, and make chosen syncs fail to see what survives. No registry is shared between
// tests, but the sync observer and its inode list are globals, so a test that uses them has to
// clear them itself.
struct CreateCase {
  const char* name;
  // True sends the record through `ledger_directory_create_exact`, the replay path, and false
  // through `ledger_directory_create`. The same input can end differently: active 0 is stored as 1
  // by a fresh create and as 0 by a replay.
  bool exact;
  LedgerRecord record;
  LedgerStatus want;
  uint32_t want_id;      // checked when want is OK or OK_DUPLICATE
  uint8_t want_active;   // stored flag, checked when want is OK
};

// Registry holding ledger 7 (USD, default mode, tier 2) and ledger 9, before every case.
TEST(LedgerRegistry, CreateRules) {
  // The arguments run id, currency, mode, active, default tier. `created_at` has to be nonzero
  // here, because a fresh create stamps a zero one with the current time and the byte comparison
  // with `base` below would then fail.
  LedgerRecord base = ledger(7, 840, 0, 1, 2);
  base.created_at = 1000;
  base.reserve_ttl_ns = 5;
  base.max_amount = 100;
  // Differs from `base` only in fields that are not part of a ledger's identity. The create
  // reports a duplicate and the stored values stay 1000, 5 and 100, so creating a ledger again is
  // no way to update it.
  LedgerRecord dup_other_fields = base;
  dup_other_fields.created_at = 2000;
  dup_other_fields.reserve_ttl_ns = 6;
  dup_other_fields.max_amount = 7;
  // Identity is compared after `active` has been settled. For ledger 7 sent with active 0, a fresh
  // create first turns it into 1 and finds a duplicate, while a replay keeps 0 and conflicts with
  // the stored 1. The zeros in the last two columns of the error rows are fillers that are not
  // checked.
  const CreateCase cases[] = {
      {"same identity is a duplicate", false, dup_other_fields, OK_DUPLICATE, 7, 0},
      {"replayed same identity is a duplicate", true, dup_other_fields, OK_DUPLICATE, 7, 0},
      {"other currency", false, ledger(7, 978, 0, 1, 2), ERR_INVARIANT_VIOLATED, 0, 0},
      {"other mode", false, ledger(7, 840, 1, 1, 2), ERR_INVARIANT_VIOLATED, 0, 0},
      {"other default tier", false, ledger(7, 840, 0, 1, 3), ERR_INVARIANT_VIOLATED, 0, 0},
      {"other position tier", false, ledger(7, 840, 0, 1, 2, 1), ERR_INVARIANT_VIOLATED, 0, 0},
      {"other settlement tier", false, ledger(7, 840, 0, 1, 2, 0, 1), ERR_INVARIANT_VIOLATED, 0, 0},
      {"replayed inactive differs from active", true, ledger(7, 840, 0, 0, 2), ERR_INVARIANT_VIOLATED, 0, 0},
      {"fresh inactive becomes active: duplicate", false, ledger(7, 840, 0, 0, 2), OK_DUPLICATE, 7, 0},
      {"new id", false, ledger(8), OK, 8, 1},
      {"fresh with active 0 stores 1", false, ledger(8, 840, 0, 0), OK, 8, 1},
      {"fresh with active 5 stores 1, as a replay does", false, ledger(8, 840, 0, 5), OK, 8, 1},
      {"replayed with active 0 stores 0", true, ledger(8, 840, 0, 0), OK, 8, 0},
      {"replayed with active 5 stores 1", true, ledger(8, 840, 0, 5), OK, 8, 1},
      {"automatic id is one above the highest", false, ledger(0), OK, 10, 1},
      {"highest ledger id", false, ledger(LEDGER_ID_MAX), OK, LEDGER_ID_MAX, 1},
      {"reserved id 0xFFFFFFF0", false, ledger(0xFFFFFFF0u), ERR_CONFIG, 0, 0},
      {"reserved id 0xFFFFFFFF", true, ledger(0xFFFFFFFFu), ERR_CONFIG, 0, 0},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ledgers reg;
    ASSERT_EQ(ledger_directory_create(reg.get(), &base, nullptr), OK);
    // Ledger 9 leaves id 8 free as a gap and makes 9 the highest id, which is why the automatic
    // case expects 10 and not 8.
    LedgerRecord nine = ledger(9);
    ASSERT_EQ(ledger_directory_create(reg.get(), &nine, nullptr), OK);
    uint32_t out = 0;
    LedgerStatus got = c.exact ? ledger_directory_create_exact(reg.get(), &c.record, &out)
                               : ledger_directory_create(reg.get(), &c.record, &out);
    EXPECT_EQ(got, c.want);
    if (got == OK || got == OK_DUPLICATE) {
      EXPECT_EQ(out, c.want_id);
    }
    // `ledger_directory_get_locked` returns a pointer into the registry itself, so the lock stays
    // held until the last field has been compared.
    ledger_directory_lock(reg.get());
    const LedgerRecord* seven = ledger_directory_get_locked(reg.get(), 7);
    ASSERT_NE(seven, nullptr);
    // Nothing about the stored ledger 7 ever changes through a create.
    EXPECT_EQ(memcmp(seven, &base, sizeof base), 0);
    if (got == OK) {
      const LedgerRecord* added = ledger_directory_get_locked(reg.get(), c.want_id);
      ASSERT_NE(added, nullptr);
      EXPECT_EQ(added->active, c.want_active);
      EXPECT_EQ(reg->count, 3u);
    } else {
      // A duplicate counts here along with the errors: neither may take up a slot.
      EXPECT_EQ(reg->count, 2u);
    }
    ledger_directory_unlock(reg.get());
  }
}

// A fresh create fills in `created_at` only when it is zero, so ledger 3 keeps its 42. A replay
// leaves even a zero alone.
TEST(LedgerRegistry, CreateStampsTimeOnlyForFreshRegistrations) {
  Ledgers reg;
  LedgerRecord fresh = ledger(1);
  LedgerRecord replay = ledger(2);
  ASSERT_EQ(ledger_directory_create(reg.get(), &fresh, nullptr), OK);
  ASSERT_EQ(ledger_directory_create_exact(reg.get(), &replay, nullptr), OK);
  LedgerRecord kept = ledger(3);
  kept.created_at = 42;
  ASSERT_EQ(ledger_directory_create(reg.get(), &kept, nullptr), OK);
  LedgerRecord out[3];
  ASSERT_EQ(ledger_directory_flatten(reg.get(), out, 3), 3u);
  // Only a lower bound can be checked, since the stamp comes from the clock at the time of the
  // run.
  EXPECT_GT(out[0].created_at, 1600000000u);
  EXPECT_EQ(out[1].created_at, 0u);  // a replay keeps the leader's stamp, whatever it is
  EXPECT_EQ(out[2].created_at, 42u);
}

TEST(LedgerRegistry, AutomaticIds) {
  struct Case {
    const char* name;
    std::vector<uint32_t> registered;
    uint32_t want_next;  // 0: none left
  };
  const Case cases[] = {
      {"empty starts at 1", {}, 1},
      {"one above the highest, gaps are not reused", {3, 10}, 11},
      {"order of registration does not matter", {10, 3}, 11},
      {"none left past the top id", {LEDGER_ID_MAX}, 0},
      {"the top id is still handed out", {LEDGER_ID_MAX - 1}, LEDGER_ID_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledgers reg;
    for (uint32_t id : c.registered) {
      LedgerRecord r = ledger(id);
      ASSERT_EQ(ledger_directory_create(reg.get(), &r, nullptr), OK);
    }
    // Asking for the next id must not use it up. With 3 and 10 registered this returns 11, and the
    // create that follows has to get that same 11.
    ledger_directory_lock(reg.get());
    EXPECT_EQ(ledger_directory_next_auto_id_locked(reg.get()), c.want_next);
    ledger_directory_unlock(reg.get());
    LedgerRecord automatic = ledger(0);
    uint32_t out = 0;
    LedgerStatus got = ledger_directory_create(reg.get(), &automatic, &out);
    // Running out of ids gives the same status as running out of slots, even though this registry
    // holds a single ledger.
    if (c.want_next == 0) {
      EXPECT_EQ(got, ERR_CAPACITY);
    } else {
      EXPECT_EQ(got, OK);
      EXPECT_EQ(out, c.want_next);
      EXPECT_TRUE(ledger_directory_exists(reg.get(), c.want_next));
    }
  }
  // A null registry gives 0, the same answer as when no id is left.
  EXPECT_EQ(ledger_directory_next_auto_id_locked(nullptr), 0u);
}

TEST(LedgerRegistry, FullRegistryRefusesTheNextLedger) {
  Ledgers reg;
  for (uint32_t id = 1; id <= LEDGER_REGISTRY_CAPACITY; id++) {
    LedgerRecord r = ledger(id);
    ASSERT_EQ(ledger_directory_create(reg.get(), &r, nullptr), OK);
  }
  LedgerRecord extra = ledger(LEDGER_REGISTRY_CAPACITY + 1);
  EXPECT_EQ(ledger_directory_create(reg.get(), &extra, nullptr), ERR_CAPACITY);
  // Ids are still available at this point; the missing slot is what makes the replay path refuse
  // as well.
  LedgerRecord automatic = ledger(0);
  EXPECT_EQ(ledger_directory_create_exact(reg.get(), &automatic, nullptr), ERR_CAPACITY);
  // A duplicate is still recognised when full.
  LedgerRecord again = ledger(LEDGER_REGISTRY_CAPACITY);
  // This holds only if the lookup for an existing id comes before the capacity check. In the other
  // order, a repeated create would start to fail once the registry filled up.
  EXPECT_EQ(ledger_directory_create(reg.get(), &again, nullptr), OK_DUPLICATE);
  EXPECT_EQ(reg->count, LEDGER_REGISTRY_CAPACITY);
}

// Readers without the lock never keep a half-written record: a writer moves two fields together under the lock,
// and every optimistic read that is not told to retry sees them equal. Writers and locked readers still exclude
// each other (the count written under the lock is exact).
TEST(LedgerRegistry, OptimisticReadsNeverKeepAHalfWrittenRecord) {
  Ledgers reg;
  // `max_amount` and `reserve_ttl_ns` must start out equal, because readers may finish a read
  // before the first write and would count a difference as torn.
  LedgerRecord r = ledger(7);
  ASSERT_EQ(ledger_directory_create(reg.get(), &r, nullptr), OK);
  constexpr int WRITES = 20000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> torn{0}, kept{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      // Each reader keeps at least one read: a starved one reads once more after the writers are done.
      bool mine = false;
      while (!done.load() || !mine) {
        // The order matters: take the version, copy the fields into locals, then ask whether a
        // writer interfered. The values may be used only after that check passes. The lookup runs
        // without the lock on purpose, as this is the lock-free read path.
        uint32_t version = ledger_directory_read_begin(reg.get());
        const LedgerRecord* rec = ledger_directory_get_locked(reg.get(), 7);
        int64_t cap = rec->max_amount;
        uint64_t ttl = rec->reserve_ttl_ns;
        // A discarded read does not set `mine`, so the loop goes round again even if `done` has
        // been set in the meantime.
        if (ledger_directory_read_retry(reg.get(), version)) continue;
        mine = true;
        kept.fetch_add(1);
        // Compares the local copies. Reading the record again here would fall outside the version
        // check and could pick up a later write.
        if (uint64_t(cap) != ttl) torn.fetch_add(1);
      }
    });
  }
  // Deliberately a plain integer: the registry lock is all that protects it. If two writers could
  // ever be inside together, increments could be lost and the total would fall short of 40000.
  uint64_t locked_writes = 0;
  std::thread second_writer([&] {
    for (int i = 0; i < WRITES; i++) {
      ledger_directory_lock(reg.get());
      locked_writes++;
      ledger_directory_unlock(reg.get());
    }
  });
  for (int i = 1; i <= WRITES; i++) {
    ledger_directory_lock(reg.get());
    LedgerRecord* rec = ledger_directory_get_locked(reg.get(), 7);
    rec->max_amount = i;
    // Sits between the two field writes, while the record is inconsistent. At i = 5 a reader could
    // see a cap of 5 next to a ttl of 4, and the version check has to throw that read away.
    locked_writes++;
    rec->reserve_ttl_ns = uint64_t(i);
    ledger_directory_unlock(reg.get());
  }
  // Both writers must have finished before `done` is set. A reader that has kept nothing so far
  // then gets a quiet registry for its last read.
  second_writer.join();
  done.store(true);
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(torn.load(), 0u);
  // Without at least one kept read, the zero torn count above would prove nothing.
  EXPECT_GT(kept.load(), 0u);
  EXPECT_EQ(locked_writes, uint64_t(2 * WRITES));
}

// The cases run in order against one registry, so each starts from what the one before it left.
// The zero cases rely on this: they clear the 30000000000 and the 500 set just before them.
TEST(LedgerRegistry, Setters) {
  Ledgers reg;
  LedgerRecord r = ledger(7);
  ASSERT_EQ(ledger_directory_create(reg.get(), &r, nullptr), OK);
  struct Case {
    const char* name;
    bool max_amount;
    uint32_t id;
    int64_t value;
    LedgerStatus want;
  };
  // 30000000000 does not fit in 32 bits, so an expiry cut to that width anywhere on the way would
  // show up.
  const Case cases[] = {
      {"expiry set", false, 7, 30000000000, OK},
      {"expiry 0 means no expiry", false, 7, 0, OK},
      {"expiry on unknown ledger", false, 8, 5, ERR_INVARIANT_VIOLATED},
      {"cap set", true, 7, 500, OK},
      {"cap 0 clears", true, 7, 0, OK},
      {"negative cap", true, 7, -1, ERR_CONFIG},
      {"cap on unknown ledger is not NOT_FOUND", true, 8, 5, ERR_INVARIANT_VIOLATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger_directory_lock(reg.get());
    // Copies the whole record while the lock is held, so the comparison after the call needs
    // neither the lock nor a pointer into the registry.
    LedgerRecord before = *ledger_directory_get_locked(reg.get(), 7);
    ledger_directory_unlock(reg.get());
    LedgerStatus got = c.max_amount ? ledger_directory_set_max_amount(reg.get(), c.id, c.value)
                                    : ledger_directory_set_expiry(reg.get(), c.id, uint64_t(c.value));
    EXPECT_EQ(got, c.want);
    ledger_directory_lock(reg.get());
    LedgerRecord after = *ledger_directory_get_locked(reg.get(), 7);
    ledger_directory_unlock(reg.get());
    if (got == OK && c.id == 7) {
      EXPECT_EQ(c.max_amount ? uint64_t(after.max_amount) : after.reserve_ttl_ns, uint64_t(c.value));
    } else {
      // A refused call must leave every byte of ledger 7 as it was, including when the call named
      // ledger 8.
      EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    }
  }
  EXPECT_EQ(ledger_directory_set_expiry(nullptr, 7, 1), ERR_CONFIG);
  EXPECT_EQ(ledger_directory_set_max_amount(nullptr, 7, 1), ERR_CONFIG);
}

TEST(LedgerRegistry, NullAndUninitialisedRegistries) {
  LedgerRecord r = ledger(1);
  EXPECT_EQ(ledger_directory_create(nullptr, &r, nullptr), ERR_CONFIG);
  Ledgers reg;
  EXPECT_EQ(ledger_directory_create(reg.get(), nullptr, nullptr), ERR_CONFIG);
  EXPECT_FALSE(ledger_directory_exists(nullptr, 1));
  EXPECT_EQ(ledger_directory_flatten(nullptr, nullptr, 5), 0u);
  // Zeroed but never set up. Create must refuse it with a status, while lock, lookup and unlock
  // must still work on it, with the lookup finding nothing.
  LedgerRegistry never_initialised{};
  EXPECT_EQ(ledger_directory_create(&never_initialised, &r, nullptr), ERR_CONFIG);
  ledger_directory_lock(&never_initialised);
  EXPECT_EQ(ledger_directory_get_locked(&never_initialised, 1), nullptr);
  ledger_directory_unlock(&never_initialised);
  // There is no result to check; the test is that the call returns.
  ledger_directory_destroy(nullptr);
}

TEST(LedgerRegistry, FlattenCopiesInRegistrationOrder) {
  Ledgers reg;
  // The ids are out of numeric order so that a sorted copy could not pass for one in registration
  // order.
  for (uint32_t id : {5u, 2u, 9u}) {
    LedgerRecord r = ledger(id);
    ASSERT_EQ(ledger_directory_create(reg.get(), &r, nullptr), OK);
  }
  // Zeroed so that the last check can tell whether a limit of 2 left the third element untouched.
  LedgerRecord out[3]{};
  // With no output array the call returns the full count of 3, which lets a caller size its buffer
  // first. With an array, it returns the number of records copied.
  EXPECT_EQ(ledger_directory_flatten(reg.get(), nullptr, 10), 3u);
  EXPECT_EQ(ledger_directory_flatten(reg.get(), out, 2), 2u);
  EXPECT_EQ(out[0].ledger_id, 5u);
  EXPECT_EQ(out[1].ledger_id, 2u);
  EXPECT_EQ(out[2].ledger_id, 0u);
}

TEST(LedgerRegistry, RecordCodecFieldOffsets) {
  // The multi-byte fields use a different value for each byte, so a swapped field or a wrong byte
  // order changes the result. The id 0x01020304, for example, must come out as 04 03 02 01.
  LedgerRecord r = ledger(0x01020304, 0x05060708, 1, 1, 0x0A0B, 0x0C0D, 0x0E0F);
  r.created_at = 0x11121314;
  r.reserve_ttl_ns = 0x2122232425262728ULL;
  r.max_amount = 0x3132333435363738LL;
  uint8_t bytes[LEDGER_RECORD_SIZE];
  ledger_record_encode(&r, bytes);
  // Id at offset 0, currency at 4, mode at 8, active at 9, the three tiers at 10, 12 and 14, and
  // `created_at` at 16. Four zero bytes follow at 20, which puts the two 64-bit fields at 24 and
  // 32. Moving any of these breaks files already saved.
  const uint8_t want[LEDGER_RECORD_SIZE] = {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 1,    1,
                                            0x0B, 0x0A, 0x0D, 0x0C, 0x0F, 0x0E, 0x14, 0x13, 0x12, 0x11,
                                            0,    0,    0,    0,    0x28, 0x27, 0x26, 0x25, 0x24, 0x23,
                                            0x22, 0x21, 0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31};
  EXPECT_EQ(memcmp(bytes, want, sizeof want), 0);
  LedgerRecord back{};
  ledger_record_decode(bytes, &back);
  EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
}

// ---- ledgers.dat

void fill(LedgerRegistry* reg) {
  // Each field is derived from the id, so mixed-up records show: ledger 77 gets currency 877, mode
  // 1, ttl 77000 and cap 770. The registry must not hold these ids yet, because a repeat returns
  // `OK_DUPLICATE` and fails the assertion. That assertion leaves only this helper, not the
  // calling test.
  for (uint32_t id : {3u, 1u, 77u}) {
    LedgerRecord r = ledger(id, 800 + id, id == 77 ? 1 : 0, 1, 1, 2, 3);
    r.created_at = 1700000000 + id;
    r.reserve_ttl_ns = id * 1000;
    r.max_amount = id * 10;
    ASSERT_EQ(ledger_directory_create(reg, &r, nullptr), OK);
  }
}

// Reads `count` without taking the lock, so use it only while no other thread is changing the
// registry.
std::vector<LedgerRecord> contents(LedgerRegistry* reg) {
  std::vector<LedgerRecord> out(reg->count);
  ledger_directory_flatten(reg, out.data(), uint32_t(out.size()));
  return out;
}

TEST(LedgersDat, SaveAndLoadRoundTrip) {
  TempDir dir;
  std::string path = dir.path + "/ledgers.dat";
  Ledgers a;
  fill(a.get());
  ASSERT_EQ(ledger_directory_save(a.get(), path.c_str()), OK);
  EXPECT_FALSE(file_exists(path + ".tmp"));
  std::vector<uint8_t> bytes = read_file(path);
  // A 16-byte header of four little-endian words comes first: magic, version, record count and a
  // zero. Version and count both happen to be 3 here.
  ASSERT_EQ(bytes.size(), 16u + 3 * LEDGER_RECORD_SIZE);
  EXPECT_EQ(memcmp(bytes.data(), "TLLG", 4), 0);
  EXPECT_EQ(get_u32le(bytes.data() + 4), 3u);
  EXPECT_EQ(get_u32le(bytes.data() + 8), 3u);
  EXPECT_EQ(get_u32le(bytes.data() + 12), 0u);

  Ledgers b;
  // Ledger 500 is not in the file, so its absence after the load shows that loading replaces the
  // contents and does not merge into them.
  LedgerRecord stale = ledger(500);
  ASSERT_EQ(ledger_directory_create(b.get(), &stale, nullptr), OK);
  ASSERT_EQ(ledger_directory_load(b.get(), path.c_str()), OK);
  std::vector<LedgerRecord> want = contents(a.get());
  std::vector<LedgerRecord> got = contents(b.get());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * sizeof(LedgerRecord)), 0);
  EXPECT_FALSE(ledger_directory_exists(b.get(), 500));

  // An empty registry writes a header-only file and loads empty.
  Ledgers empty;
  // Saves over the three-record file at the same path, so the size check also shows that nothing
  // of the longer file remains.
  ASSERT_EQ(ledger_directory_save(empty.get(), path.c_str()), OK);
  EXPECT_EQ(read_file(path).size(), 16u);
  ASSERT_EQ(ledger_directory_load(b.get(), path.c_str()), OK);
  EXPECT_EQ(b->count, 0u);
}

TEST(LedgersDat, LoadRefusesDamage) {
  std::vector<uint8_t> good_body(2 * LEDGER_RECORD_SIZE);
  LedgerRecord r1 = ledger(1), r2 = ledger(2);
  ledger_record_encode(&r1, good_body.data());
  ledger_record_encode(&r2, good_body.data() + LEDGER_RECORD_SIZE);
  // Swaps only the second record and keeps ledger 1 as the first, which is how passing `ledger(1)`
  // produces a file with a duplicate id.
  auto body_with = [&](LedgerRecord second) {
    std::vector<uint8_t> body = good_body;
    ledger_record_encode(&second, body.data() + LEDGER_RECORD_SIZE);
    return body;
  };
  LedgerRecord negative_cap = ledger(2);
  negative_cap.max_amount = -5;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    LedgerStatus want;
    uint32_t want_count;  // 1: the registry kept its one ledger; 0: emptied
    const char* fatal_event;
  };
  std::vector<uint8_t> truncated = registry_file(LEDGERS_DAT_MAGIC, 3, 2, 0, good_body);
  truncated.pop_back();
  std::vector<uint8_t> short_header = registry_file(LEDGERS_DAT_MAGIC, 3, 2, 0);
  // One byte less than a full header.
  short_header.resize(15);
  // A bad header or a bad record leaves the registry as it was, but a body shorter than its count
  // promises empties it. Count 4097 belongs to the first group: it is refused from the header,
  // before the missing records could matter.
  const Case cases[] = {
      {"empty file", {}, ERR_CORRUPTION, 1, nullptr},
      {"short header", short_header, ERR_CORRUPTION, 1, nullptr},
      {"other magic", registry_file(0x12345678, 3, 2, 0, good_body), ERR_CORRUPTION, 1, nullptr},
      {"version 2", registry_file(LEDGERS_DAT_MAGIC, 2, 2, 0, good_body), ERR_CORRUPTION, 1,
       "ledgers_dat_version_refused"},
      {"count 4097", registry_file(LEDGERS_DAT_MAGIC, 3, 4097, 0, good_body), ERR_CORRUPTION, 1, nullptr},
      {"truncated body", truncated, ERR_CORRUPTION, 0, nullptr},
      {"count beyond the body", registry_file(LEDGERS_DAT_MAGIC, 3, 3, 0, good_body), ERR_CORRUPTION, 0, nullptr},
      {"duplicate ids", registry_file(LEDGERS_DAT_MAGIC, 3, 2, 0, body_with(ledger(1))), ERR_CORRUPTION, 1,
       nullptr},
      {"id 0", registry_file(LEDGERS_DAT_MAGIC, 3, 2, 0, body_with(ledger(0))), ERR_CORRUPTION, 1, nullptr},
      {"reserved id", registry_file(LEDGERS_DAT_MAGIC, 3, 2, 0, body_with(ledger(0xFFFFFFF5u))), ERR_CORRUPTION, 1,
       nullptr},
      {"negative cap", registry_file(LEDGERS_DAT_MAGIC, 3, 2, 0, body_with(negative_cap)), ERR_CORRUPTION, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path + "/ledgers.dat";
    write_file(path, c.file);
    Ledgers reg;
    // No file in the table contains id 900, so finding it after the load means the old contents
    // were kept and not replaced.
    LedgerRecord kept = ledger(900);
    ASSERT_EQ(ledger_directory_create(reg.get(), &kept, nullptr), OK);
    FatalCapture fatal;
    EXPECT_EQ(ledger_directory_load(reg.get(), path.c_str()), c.want);
    EXPECT_EQ(reg->count, c.want_count);
    if (c.want_count == 1) {
      EXPECT_TRUE(ledger_directory_exists(reg.get(), 900));
    }
    if (c.fatal_event != nullptr) {
      EXPECT_TRUE(fatal.saw(c.fatal_event));
    } else {
      // Only the version refusal raises a fatal event. Other damage is reported through the status
      // alone.
      EXPECT_EQ(fatal.count(), 0u);
    }
  }
}

TEST(LedgersDat, MissingFileEmptiesAndOtherOpenErrorsAreDiskErrors) {
  TempDir dir;
  Ledgers reg;
  fill(reg.get());
  // A missing file counts as an empty registry: the load succeeds and drops the three ledgers that
  // were there.
  EXPECT_EQ(ledger_directory_load(reg.get(), (dir.path + "/ledgers.dat").c_str()), OK);
  EXPECT_EQ(reg->count, 0u);
  // Works only because the load above emptied the registry; otherwise these creates would be
  // duplicates.
  fill(reg.get());
  // A path through a regular file cannot be opened: ENOTDIR, not a missing file.
  write_file(dir.path + "/plain", {1});
  EXPECT_EQ(ledger_directory_load(reg.get(), (dir.path + "/plain/ledgers.dat").c_str()), ERR_DISK_WRITE);
  // An open error other than a missing file must not touch the contents, unlike the missing file
  // above.
  EXPECT_EQ(reg->count, 3u);
  EXPECT_EQ(ledger_directory_load(nullptr, "x"), ERR_CONFIG);
  EXPECT_EQ(ledger_directory_load(reg.get(), nullptr), ERR_CONFIG);
}

TEST(LedgersDat, ProbeReportsOtherVersions) {
  TempDir dir;
  std::string path = dir.path + "/ledgers.dat";
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int want;
    uint32_t want_version;
  };
  std::vector<uint8_t> short_v2 = registry_file(LEDGERS_DAT_MAGIC, 2, 0, 0);
  // Twelve bytes still hold the magic and version 2, so the only reason to answer 0 is that the
  // header is incomplete.
  short_v2.resize(12);
  // The probe answers 1 only for a whole header with the right magic and a version other than 3,
  // older or newer. In the other cases it answers 0 and `version` keeps the 0 it was given.
  const Case cases[] = {
      {"version 2", registry_file(LEDGERS_DAT_MAGIC, 2, 0, 0), 1, 2},
      {"version 4", registry_file(LEDGERS_DAT_MAGIC, 4, 0, 0), 1, 4},
      {"version 3", registry_file(LEDGERS_DAT_MAGIC, 3, 0, 0), 0, 0},
      {"other magic", registry_file(0x11111111, 2, 0, 0), 0, 0},
      {"short", short_v2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.file);
    uint32_t version = 0;
    EXPECT_EQ(ledger_directory_probe_unsupported(path.c_str(), &version), c.want);
    EXPECT_EQ(version, c.want_version);
  }
  uint32_t version = 0;
  EXPECT_EQ(ledger_directory_probe_unsupported((dir.path + "/missing").c_str(), &version), 0);
  EXPECT_EQ(ledger_directory_probe_unsupported(nullptr, &version), 0);
}

TEST(LedgersDat, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  std::string path = dir.path + "/ledgers.dat";
  Ledgers reg;
  fill(reg.get());
  ASSERT_EQ(ledger_directory_save(reg.get(), path.c_str()), OK);
  std::vector<uint8_t> before = read_file(path);
  // A fourth ledger makes the new contents differ from the saved file, so the later checks can
  // tell which of the two is on disk.
  LedgerRecord more = ledger(1234);
  ASSERT_EQ(ledger_directory_create(reg.get(), &more, nullptr), OK);
  {
    // The argument is the zero-based number of the sync to fail: 0 is the file, 1 is the
    // directory.
    VetoSync veto(0);  // the file sync fails
    EXPECT_EQ(ledger_directory_save(reg.get(), path.c_str()), ERR_DISK_WRITE);
  }
  // The file sync comes before the rename, so a failure there leaves the old file byte for byte
  // and removes the temporary one.
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(file_exists(path + ".tmp"));
  {
    VetoSync veto(1);  // the directory sync fails: the new file is in place, yet the save is not reported done
    EXPECT_EQ(ledger_directory_save(reg.get(), path.c_str()), ERR_DISK_WRITE);
    EXPECT_EQ(g_sync_seen.load(), 2);
  }
  // Four records: the rename had already happened. After `ERR_DISK_WRITE` a caller therefore
  // cannot assume that the old contents are still in the file.
  EXPECT_EQ(read_file(path).size(), 16u + 4 * LEDGER_RECORD_SIZE);
  // Into a directory that does not exist.
  EXPECT_EQ(ledger_directory_save(reg.get(), (dir.path + "/nope/ledgers.dat").c_str()), ERR_DISK_WRITE);
  std::string long_path(1021, 'a');
  // An overlong path is refused as a configuration error, unlike the missing directory above,
  // which is a disk error.
  EXPECT_EQ(ledger_directory_save(reg.get(), long_path.c_str()), ERR_CONFIG);
  EXPECT_EQ(ledger_directory_save(nullptr, path.c_str()), ERR_CONFIG);
}

// Observer that records the inode of each synced descriptor.
std::vector<ino_t> g_synced_inodes;
// Recording only the phase before the sync gives one entry per sync. The inode identifies the file
// because a descriptor carries no name and a rename does not change the inode. Returning 0 lets
// the save carry on.
int inode_observer(int fd, int, int phase) {
  struct stat st;
  if (phase == LEDGER_SYNC_PHASE_BEFORE && fstat(fd, &st) == 0) g_synced_inodes.push_back(st.st_ino);
  return 0;
}

TEST(LedgersDat, BareNameSyncsTheWorkingDirectory) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  Ledgers reg;
  fill(reg.get());
  g_synced_inodes.clear();
  g_ledger_sync_observer = inode_observer;
  LedgerStatus got = ledger_directory_save(reg.get(), "ledgers.dat");
  // Cleared straight after the save so that later saves in this process are not recorded.
  g_ledger_sync_observer = nullptr;
  struct stat dot, file;
  // Both paths are relative and must be looked up before the directory is changed back.
  ASSERT_EQ(stat(".", &dot), 0);
  ASSERT_EQ(stat("ledgers.dat", &file), 0);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(got, OK);
  // Stops the test on a wrong count, since the next lines index both entries.
  ASSERT_EQ(g_synced_inodes.size(), 2u);
  EXPECT_EQ(g_synced_inodes[0], file.st_ino);  // the file itself (renamed, same inode)
  EXPECT_EQ(g_synced_inodes[1], dot.st_ino);   // then "." after the rename
}

}  // namespace
