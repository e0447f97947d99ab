// Source registry and source allow-list: label rules, create rules (fresh and replayed), numeric allocation,
// the active flag, pair rules, and sources.dat / ledger_sources.dat saved durably, reloaded and refused.
#include "engine/registry_test_support.h"

using namespace regtest;

namespace {

// Each text must give both the right verdict and the right output field: an accepted label comes
// back upper-cased, a refused one leaves the field empty. Callers can therefore use the output
// without ever seeing a half-copied label.
TEST(SourceLabel, Validation) {
  struct Case {
    const char* text;
    int want;
    const char* want_label;
  };
  // These two lengths sit on either side of the limit. They are named variables because the case
  // table keeps only their c_str() pointers, so the strings must outlive the loop.
  const std::string len35(35, 'a');
  const std::string len36(36, 'a');
  const Case cases[] = {
      {"bank1", 1, "BANK1"},
      {"MiXeD9", 1, "MIXED9"},
      {"0", 1, "0"},
      {len35.c_str(), 1, nullptr},
      {len36.c_str(), 0, ""},
      {"", 0, ""},
      {"with-hyphen", 0, ""},
      {"with space", 0, ""},
      {"under_score", 0, ""},
      {"caf\xc3\xa9", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[SOURCE_ALPHA_SIZE];
    // The field starts out non-zero, so every zero byte found below must have been written by the
    // validator and not left over on the stack.
    memset(out, 0x7F, sizeof out);
    EXPECT_EQ(source_alpha_validate(c.text, out), c.want);
    // A null want_label stands for the 35-letter case, whose expected text is 35 capital A's. For
    // a refused text the expected string is empty, so the loop below starts at byte 0 and checks
    // the whole field.
    std::string want = c.want_label != nullptr ? c.want_label : std::string(35, 'A');
    EXPECT_EQ(std::string(out), want);
    // The rest of the field is zero whatever the answer.
    for (size_t i = want.size(); i < SOURCE_ALPHA_SIZE; i++) EXPECT_EQ(out[i], 0) << i;
  }
  char out[SOURCE_ALPHA_SIZE];
  // A null on either side is answered with 0, the same verdict as a bad label.
  EXPECT_EQ(source_alpha_validate(nullptr, out), 0);
  EXPECT_EQ(source_alpha_validate("A", nullptr), 0);
}

// One create call against a registry already holding two sources. The exact flag picks the replay
// path (create_exact) over the fresh path (create), and want_numeric is compared only when the
// answer is OK or OK_DUPLICATE, so the refused cases leave it 0.
struct SourceCase {
  const char* name;
  bool exact;
  SourceRecord record;
  LedgerStatus want;
  uint32_t want_numeric;
  uint8_t want_active;  // stored flag when want is OK
};

// Registry holding BANK (5) and CARD (9) before every case.
TEST(SourceRegistry, CreateRules) {
  SourceRecord full_label = source(0, "");
  // Every byte of the field is a valid letter, so the only thing wrong with this label is that it
  // never ends. A create must refuse it by the field's size instead of scanning on for a
  // terminator.
  memset(full_label.alpha, 'Z', sizeof full_label.alpha);  // 36 letters, no NUL
  // The label decides first. BANK with numeric 0 or its own 5 is a repeat and reports 5, while
  // BANK with 6 is a conflict. A new label may bring a free numeric, or 0 to be given one: 9 is
  // the highest in use, so it gets 10. A fresh create always stores active 1, whereas a replay
  // keeps 0 and turns other values into 1.
  const SourceCase cases[] = {
      {"same label, numeric 0", false, source(0, "BANK"), OK_DUPLICATE, 5, 0},
      {"same label, own numeric", false, source(5, "bank"), OK_DUPLICATE, 5, 0},
      {"same label, own numeric, replayed inactive", true, source(5, "BANK", 0), OK_DUPLICATE, 5, 0},
      {"same label, other numeric", false, source(6, "Bank"), ERR_INVARIANT_VIOLATED, 0, 0},
      {"new label, numeric in use", false, source(9, "NEW"), ERR_INVARIANT_VIOLATED, 0, 0},
      {"new label, new numeric", false, source(7, "new"), OK, 7, 1},
      {"new label, automatic", false, source(0, "NEW"), OK, 10, 1},
      {"fresh active 0 becomes 1", false, source(7, "NEW", 0), OK, 7, 1},
      {"fresh active 3 stores 1, as a replay does", false, source(7, "NEW", 3), OK, 7, 1},
      {"replayed active 0 stays 0", true, source(7, "NEW", 0), OK, 7, 0},
      {"replayed active 3 becomes 1", true, source(7, "NEW", 3), OK, 7, 1},
      {"replayed legacy numeric 0", true, source(0, "OLD"), OK, 10, 1},
      {"label with hyphen", false, source(0, "A-B"), ERR_CONFIG, 0, 0},
      {"empty label", false, source(0, ""), ERR_CONFIG, 0, 0},
      {"36-character label without NUL", false, full_label, ERR_CONFIG, 0, 0},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps an added source from changing the numerics or counts the
    // next case expects.
    Sources reg;
    SourceRecord bank = source(5, "BANK"), card = source(9, "CARD");
    ASSERT_EQ(source_directory_create(reg.get(), &bank, nullptr), OK);
    ASSERT_EQ(source_directory_create(reg.get(), &card, nullptr), OK);
    uint32_t out = 0;
    LedgerStatus got = c.exact ? source_directory_create_exact(reg.get(), &c.record, &out)
                               : source_directory_create(reg.get(), &c.record, &out);
    EXPECT_EQ(got, c.want);
    if (got == OK || got == OK_DUPLICATE) {
      EXPECT_EQ(out, c.want_numeric);
    }
    // The _locked lookups return pointers into the registry, so the lock is held until the last
    // use of those records, not just during the lookup.
    source_directory_lock(reg.get());
    EXPECT_EQ(source_directory_get_by_numeric_locked(reg.get(), 5)->active, 1);  // never touched by a create
    if (got == OK) {
      const SourceRecord* added = source_directory_get_by_numeric_locked(reg.get(), c.want_numeric);
      ASSERT_NE(added, nullptr);
      EXPECT_EQ(added->active, c.want_active);
      // Stored upper-cased, and found by any letter case.
      EXPECT_EQ(source_directory_get_by_alpha_locked(reg.get(), added->alpha), added);
      // The lookup has to fold case itself, since records are stored in capitals. Comparing
      // pointers below shows that it finds the same stored record and not merely one with equal
      // text.
      std::string lower(added->alpha);
      for (char& ch : lower) ch = char(tolower(ch));
      EXPECT_EQ(source_directory_get_by_alpha_locked(reg.get(), lower.c_str()), added);
      EXPECT_EQ(reg.get()->count, 3u);
    } else {
      // Duplicates and refusals add nothing: BANK and CARD are still the only records.
      EXPECT_EQ(reg.get()->count, 2u);
    }
    source_directory_unlock(reg.get());
  }
}

// The 35-character label is the longest that fits with its terminator; one more character is
// refused as ERR_CONFIG instead of being cut short, which could make two different labels collide.
TEST(SourceRegistry, LabelLengthLimit) {
  Sources reg;
  SourceRecord ok35 = source(0, std::string(35, 'Q').c_str());
  SourceRecord too_long = source(0, std::string(36, 'R').c_str());
  EXPECT_EQ(source_directory_create(reg.get(), &ok35, nullptr), OK);
  EXPECT_EQ(source_directory_create(reg.get(), &too_long, nullptr), ERR_CONFIG);
}

// Fresh and replayed records with numeric 0 follow different allocators. They agree while one
// above the highest id is available, and part once 0xFFFFFFFF is registered: the fresh path then
// searches for a gap, the replay path answers ERR_CAPACITY.
TEST(SourceRegistry, NumericAllocation) {
  struct Case {
    const char* name;
    std::vector<uint32_t> registered;
    uint32_t want_next;
    uint32_t want_replayed;  // numeric a replayed numeric-0 record gets; 0: refused
  };
  // The gap search cannot come up empty: count ids can't fill the count + 1 candidates. With 1, 2
  // and 0xFFFFFFFF registered, the candidates are 1 to 4, and 3 is the smallest one free.
  const Case cases[] = {
      {"empty", {}, 1, 1},
      {"one above the highest", {3, 9}, 10, 10},
      {"top id taken: smallest free in 1..count+1", {0xFFFFFFFFu, 1}, 2, 0},
      {"top id taken, low ids full", {1, 0xFFFFFFFFu, 2}, 3, 0},
      {"top id taken, gap first", {2, 0xFFFFFFFFu}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources reg;
    int i = 0;
    for (uint32_t n : c.registered) {
      // Numbered labels S0, S1 and so on keep the sources distinct, so only the numerics matter in
      // this test.
      SourceRecord r = source(n, ("S" + std::to_string(i++)).c_str());
      ASSERT_EQ(source_directory_create(reg.get(), &r, nullptr), OK);
    }
    source_directory_lock(reg.get());
    // Asking for the next numeric reserves nothing: the create below is expected to receive this
    // very number.
    EXPECT_EQ(source_directory_next_numeric_locked(reg.get()), c.want_next);
    source_directory_unlock(reg.get());
    SourceRecord fresh = source(0, "FRESH");
    uint32_t out = 0;
    EXPECT_EQ(source_directory_create(reg.get(), &fresh, &out), OK);
    EXPECT_EQ(out, c.want_next);
    // A replayed numeric-0 record uses the old allocator, which must never hand out numeric 0.
    SourceRecord replayed = source(0, "REPLAYED");
    out = 0;
    LedgerStatus got = source_directory_create_exact(reg.get(), &replayed, &out);
    if (c.want_replayed == 0) {
      EXPECT_EQ(got, ERR_CAPACITY);
    } else {
      EXPECT_EQ(got, OK);
      // FRESH has already taken want_next by now, so the replayed record gets the one after it.
      // With 3 and 9 registered, FRESH takes 10 and REPLAYED takes 11.
      EXPECT_EQ(out, std::max(c.want_replayed, c.want_next + 1));
    }
    // Numeric 0 means "choose one for me" in a create, so no source may be stored under it, and
    // the check reports it as unknown.
    EXPECT_EQ(source_directory_active_check(reg.get(), 0), -1);
  }
}

// The cases run in order on one source and each starts from the flag the previous one left. The
// last case aims at the unregistered 5, so source 4 must still read 1 from the case before it.
TEST(SourceRegistry, ActiveFlag) {
  Sources reg;
  SourceRecord r = source(4, "ATM");
  ASSERT_EQ(source_directory_create(reg.get(), &r, nullptr), OK);
  struct Case {
    uint32_t numeric;
    uint32_t flag;
    LedgerStatus want;
    int want_check;
  };
  const Case cases[] = {
      {4, 0, OK, 0},  {4, 1, OK, 1},   {4, 0x100, OK, 0},  // only the low byte says "active"
      {4, 7, OK, 1},  {5, 1, ERR_NOT_FOUND, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(source_directory_set_active(reg.get(), c.numeric, c.flag), c.want);
    EXPECT_EQ(source_directory_active_check(reg.get(), 4), c.want_check);
    source_directory_lock(reg.get());
    // The stored byte itself is normalised, not just the answer of the check: setting 7 leaves 1
    // in the record.
    EXPECT_LE(source_directory_get_by_numeric_locked(reg.get(), 4)->active, 1);
    source_directory_unlock(reg.get());
  }
  // An unknown source or a null registry gives -1, which stays distinct from 0 for a registered
  // but inactive source. Code that tests the result only for non-zero would take unknown for
  // active.
  EXPECT_EQ(source_directory_active_check(reg.get(), 5), -1);
  EXPECT_EQ(source_directory_active_check(nullptr, 4), -1);
  EXPECT_EQ(source_directory_set_active(nullptr, 4, 1), ERR_CONFIG);
}

// Declared ahead because the next test needs it, while the definition stands with the file tests
// further down.
std::vector<uint8_t> source_body(std::vector<SourceRecord> records);

TEST(SourceRegistry, FullRegistryRefusesTheNextSource) {
  // Filled through a file: 65,536 creates are a quadratic number of label scans.
  std::vector<SourceRecord> all;
  // Numerics start at 1 and all labels differ, because the load refuses numeric 0 and duplicates.
  // S0 therefore has numeric 1, which the replay at the end expects.
  for (uint32_t i = 0; i < SOURCE_REGISTRY_CAPACITY; i++) all.push_back(source(i + 1, ("S" + std::to_string(i)).c_str()));
  TempDir dir;
  std::string path = dir.path + "/sources.dat";
  write_file(path, registry_file(SOURCES_DAT_MAGIC, 1, SOURCE_REGISTRY_CAPACITY, 0, source_body(all)));
  Sources reg;
  ASSERT_EQ(source_directory_load(reg.get(), path.c_str()), OK);
  ASSERT_EQ(reg.get()->count, SOURCE_REGISTRY_CAPACITY);
  SourceRecord extra = source(0, "EXTRA");
  EXPECT_EQ(source_directory_create(reg.get(), &extra, nullptr), ERR_CAPACITY);
  SourceRecord again = source(0, "S0");
  uint32_t out = 0;
  // The label is looked up before the capacity is checked, so repeating a known create still
  // succeeds on a full registry. With the order swapped, a replay of old creates would fail once
  // the registry filled up.
  EXPECT_EQ(source_directory_create(reg.get(), &again, &out), OK_DUPLICATE);
  EXPECT_EQ(out, 1u);
}

// Reserved bytes must pass unchanged through create_exact, flatten and encoding, so a record keeps
// contents that this code gives no meaning to.
TEST(SourceRegistry, ReservedBytesAreCarried) {
  Sources reg;
  SourceRecord r = source(3, "RES");
  memset(r.reserved1, 0xA1, sizeof r.reserved1);
  memset(r.reserved2, 0xB2, sizeof r.reserved2);
  r.created_at = 77;
  ASSERT_EQ(source_directory_create_exact(reg.get(), &r, nullptr), OK);
  SourceRecord out{};
  ASSERT_EQ(source_directory_flatten(reg.get(), &out, 1), 1u);
  uint8_t a[SOURCE_RECORD_SIZE], b[SOURCE_RECORD_SIZE];
  source_record_encode(&r, a);
  source_record_encode(&out, b);
  // This comparison alone would miss a field the encoder drops, since it would be missing from
  // both buffers. The fixed offsets below close that gap and pin the layout: the active flag at
  // byte 40, the first reserved byte at 41, created_at from byte 44.
  EXPECT_EQ(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(get_u32le(b + 44), 77u);
  EXPECT_EQ(b[40], 1);
  EXPECT_EQ(b[41], 0xA1);
  EXPECT_EQ(b[63], 0xB2);
}

// ---- allow-list

TEST(SourceAllowList, PairRules) {
  Allow list;
  struct Step {
    const char* name;
    bool add;  // else remove
    uint32_t ledger_id, numeric;
    LedgerStatus want;
  };
  const Step steps[] = {
      {"add", true, 1, 5, OK},
      {"add again", true, 1, 5, OK_DUPLICATE},
      {"add second", true, 1, 6, OK},
      {"add third", true, 2, 5, OK},
      {"remove absent", false, 3, 5, ERR_NOT_FOUND},
      {"remove first", false, 1, 5, OK},
      {"remove again", false, 1, 5, ERR_NOT_FOUND},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.add ? ledger_source_allow_add(list.get(), s.ledger_id, s.numeric)
                    : ledger_source_allow_remove(list.get(), s.ledger_id, s.numeric),
              s.want);
  }
  // Removing the first of three moved the former third pair into its place.
  SourceAllowPair pairs[4]{};
  // The list held (1,5), (1,6), (2,5). Removal fills the hole with the last pair instead of
  // shifting the rest, leaving (2,5), (1,6), so callers can't rely on pairs staying in the order
  // they were added.
  ASSERT_EQ(ledger_source_allow_flatten(list.get(), pairs, 4), 2u);
  EXPECT_EQ(pairs[0].ledger_id, 2u);
  EXPECT_EQ(pairs[0].numeric, 5u);
  EXPECT_EQ(pairs[1].ledger_id, 1u);
  EXPECT_EQ(pairs[1].numeric, 6u);
  EXPECT_EQ(ledger_source_allow_add(nullptr, 1, 1), ERR_CONFIG);
  EXPECT_EQ(ledger_source_allow_remove(nullptr, 1, 1), ERR_CONFIG);
}

// The two queries have to be read together. For ledger 11 the check says false although the ledger
// is unrestricted, so a caller must ask has_any first and consult the check only when that is
// true.
TEST(SourceAllowList, WhichSourcesALedgerAdmits) {
  Allow list;
  ASSERT_EQ(ledger_source_allow_add(list.get(), 10, 5), OK);
  struct Case {
    uint32_t ledger_id, numeric;
    bool has_any, check;
  };
  // A ledger without pairs admits any source; with pairs, only the paired ones.
  const Case cases[] = {{10, 5, true, true}, {10, 6, true, false}, {11, 6, false, false}, {11, 5, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ledger_id) + "/" + std::to_string(c.numeric));
    EXPECT_EQ(ledger_source_allow_has_any(list.get(), c.ledger_id), c.has_any);
    EXPECT_EQ(ledger_source_allow_check(list.get(), c.ledger_id, c.numeric), c.check);
  }
  EXPECT_FALSE(ledger_source_allow_has_any(nullptr, 10));
  EXPECT_FALSE(ledger_source_allow_check(nullptr, 10, 5));
}

TEST(SourceAllowList, ListingsAndBulkLoad) {
  Allow list;
  for (uint32_t n : {4u, 8u, 2u}) ASSERT_EQ(ledger_source_allow_add(list.get(), 1, n), OK);
  ASSERT_EQ(ledger_source_allow_add(list.get(), 2, 9), OK);
  uint32_t ids[4]{};
  // The ids come back in the order they were added, not sorted, and the pair of ledger 2 is left
  // out.
  EXPECT_EQ(ledger_source_allow_list_for_ledger(list.get(), 1, ids, 4), 3u);
  EXPECT_EQ(ids[0], 4u);
  EXPECT_EQ(ids[1], 8u);
  EXPECT_EQ(ids[2], 2u);
  // The result is the number of ids written, not the number that exist: with room for 2 of the 3
  // it returns 2, so a full buffer may mean there are more.
  EXPECT_EQ(ledger_source_allow_list_for_ledger(list.get(), 1, ids, 2), 2u);
  EXPECT_EQ(ledger_source_allow_list_for_ledger(list.get(), 1, nullptr, 4), 0u);
  EXPECT_EQ(ledger_source_allow_list_for_ledger(list.get(), 1, ids, 0), 0u);
  EXPECT_EQ(ledger_source_allow_flatten(list.get(), nullptr, 4), 0u);

  struct Case {
    const char* name;
    std::vector<SourceAllowPair> pairs;
    uint32_t n;
    bool null_pairs;
    LedgerStatus want;
  };
  // A null array is acceptable only with n 0, which empties the list. The over-capacity case
  // supplies a single pair while claiming far more, so the size has to be refused before any pair
  // is read.
  const Case cases[] = {
      {"replace", {{7, 1}, {7, 2}}, 2, false, OK},
      {"empty it", {}, 0, true, OK},
      {"n without pairs", {}, 3, true, ERR_CONFIG},
      {"over capacity", {{1, 1}}, SOURCE_ALLOW_CAPACITY + 1, false, ERR_CAPACITY},
      {"duplicate pairs would outlive a removal", {{7, 1}, {7, 1}}, 2, false, ERR_CONFIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allow target;
    // The pair (99,99) is a marker: it must vanish when a load succeeds, and be the one pair left
    // when a load is refused.
    ASSERT_EQ(ledger_source_allow_add(target.get(), 99, 99), OK);
    EXPECT_EQ(ledger_source_allow_load_entries(target.get(), c.null_pairs ? nullptr : c.pairs.data(), c.n), c.want);
    if (c.want == OK) {
      EXPECT_EQ(target.get()->count, c.n);
      EXPECT_FALSE(ledger_source_allow_check(target.get(), 99, 99));
      for (const SourceAllowPair& p : c.pairs) EXPECT_TRUE(ledger_source_allow_check(target.get(), p.ledger_id, p.numeric));
    } else {
      EXPECT_EQ(target.get()->count, 1u);
    }
  }
  EXPECT_EQ(ledger_source_allow_load_entries(nullptr, nullptr, 0), ERR_CONFIG);
}

TEST(SourceAllowList, FullListRefusesTheNextPair) {
  Allow list;
  std::vector<SourceAllowPair> pairs(SOURCE_ALLOW_CAPACITY);
  // Each ledger gets numerics 1 to 16, so no pair repeats and the bulk load accepts them: i = 0
  // gives (1,1) and i = 17 gives (2,2). Pair (1,17) is thus known to be absent for the capacity
  // check below.
  for (uint32_t i = 0; i < SOURCE_ALLOW_CAPACITY; i++) pairs[i] = {i / 16 + 1, i % 16 + 1};
  ASSERT_EQ(ledger_source_allow_load_entries(list.get(), pairs.data(), SOURCE_ALLOW_CAPACITY), OK);
  // As with sources, a pair already present is recognised before the capacity is checked.
  EXPECT_EQ(ledger_source_allow_add(list.get(), 1, 1), OK_DUPLICATE);
  EXPECT_EQ(ledger_source_allow_add(list.get(), 1, 17), ERR_CAPACITY);
}

// ---- files

TEST(SourceFiles, SaveAndLoadRoundTrip) {
  TempDir dir;
  std::string sources_path = dir.path + "/sources.dat";
  std::string pairs_path = dir.path + "/ledger_sources.dat";
  Sources a;
  Allow la;
  for (uint32_t i = 1; i <= 40; i++) {
    // Every second source is inactive. That needs create_exact, because a fresh create would store
    // them all as active and the round trip would never carry a 0.
    SourceRecord r = source(i * 3, ("SRC" + std::to_string(i)).c_str(), uint8_t(i % 2));
    r.created_at = 1000 + i;
    r.reserved2[5] = uint8_t(i);
    ASSERT_EQ(source_directory_create_exact(a.get(), &r, nullptr), OK);
    ASSERT_EQ(ledger_source_allow_add(la.get(), i % 4, i * 3), OK);
  }
  // This removes the pair added at i = 1 and moves the last pair into its slot, so the saved list
  // is no longer in insertion order and the reload must reproduce that exact order.
  ASSERT_EQ(ledger_source_allow_remove(la.get(), 1, 3), OK);
  ASSERT_EQ(source_directory_save(a.get(), sources_path.c_str()), OK);
  ASSERT_EQ(ledger_source_allow_save(la.get(), pairs_path.c_str()), OK);
  EXPECT_FALSE(file_exists(sources_path + ".tmp"));
  EXPECT_FALSE(file_exists(pairs_path + ".tmp"));

  std::vector<uint8_t> sbytes = read_file(sources_path);
  // The file is a 16-byte header followed by the records back to back. The header has the magic at
  // byte 0, the version at 4 and the count at 8, with the integers little-endian. The pair file
  // uses the same header with 8 bytes per pair.
  ASSERT_EQ(sbytes.size(), 16u + 40 * SOURCE_RECORD_SIZE);
  EXPECT_EQ(memcmp(sbytes.data(), "TSRG", 4), 0);
  EXPECT_EQ(get_u32le(sbytes.data() + 4), 1u);
  EXPECT_EQ(get_u32le(sbytes.data() + 8), 40u);
  std::vector<uint8_t> pbytes = read_file(pairs_path);
  ASSERT_EQ(pbytes.size(), 16u + 39 * 8);
  EXPECT_EQ(memcmp(pbytes.data(), "LSSA", 4), 0);
  EXPECT_EQ(get_u32le(pbytes.data() + 8), 39u);

  Sources b;
  Allow lb;
  // The targets start with entries that are not in the files, so a load that merged instead of
  // replacing would show in the counts.
  SourceRecord stale = source(1, "STALE");
  ASSERT_EQ(source_directory_create(b.get(), &stale, nullptr), OK);
  ASSERT_EQ(ledger_source_allow_add(lb.get(), 500, 500), OK);
  ASSERT_EQ(source_directory_load(b.get(), sources_path.c_str()), OK);
  ASSERT_EQ(ledger_source_allow_load(lb.get(), pairs_path.c_str()), OK);
  ASSERT_EQ(b.get()->count, 40u);
  EXPECT_EQ(memcmp(b.get()->records, a.get()->records, 40 * sizeof(SourceRecord)), 0);
  ASSERT_EQ(lb.get()->count, 39u);
  EXPECT_EQ(memcmp(lb.get()->pairs, la.get()->pairs, 39 * sizeof(SourceAllowPair)), 0);

  // Missing files empty both.
  ASSERT_EQ(source_directory_load(b.get(), (dir.path + "/none").c_str()), OK);
  ASSERT_EQ(ledger_source_allow_load(lb.get(), (dir.path + "/none").c_str()), OK);
  EXPECT_EQ(b.get()->count, 0u);
  EXPECT_EQ(lb.get()->count, 0u);
}

// Encodes records one after another without a header and without checking them, which lets the
// damage cases write labels and numerics that a create would refuse.
std::vector<uint8_t> source_body(std::vector<SourceRecord> records) {
  std::vector<uint8_t> body(records.size() * SOURCE_RECORD_SIZE);
  for (size_t i = 0; i < records.size(); i++) source_record_encode(&records[i], body.data() + i * SOURCE_RECORD_SIZE);
  return body;
}

// A refused load has two outcomes. A bad header or an invalid record leaves the registry as it
// was; a body that ends early empties it. A caller that gets ERR_CORRUPTION therefore can't assume
// the old contents are still there.
TEST(SourceFiles, SourcesLoadRefusesDamage) {
  std::vector<uint8_t> good = source_body({source(1, "A"), source(2, "B")});
  std::vector<uint8_t> truncated = registry_file(SOURCES_DAT_MAGIC, 1, 2, 0, good);
  // The header still promises two records, but the second is now ten bytes short.
  truncated.resize(truncated.size() - 10);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t want_count;  // 1: kept the registry's one source; 0: emptied
  };
  // The count of 65537 is one above the capacity, and the body behind it holds only two records.
  // Keeping the old source here, unlike in the truncated case, shows that the count is refused
  // before the body is read.
  const Case cases[] = {
      {"short header", {0x54, 0x53, 0x52}, 1},
      {"other magic", registry_file(LEDGERS_DAT_MAGIC, 1, 2, 0, good), 1},
      {"version 2", registry_file(SOURCES_DAT_MAGIC, 2, 2, 0, good), 1},
      {"count 65537", registry_file(SOURCES_DAT_MAGIC, 1, 65537, 0, good), 1},
      {"truncated body", truncated, 0},
      {"lower-case label", registry_file(SOURCES_DAT_MAGIC, 1, 2, 0, source_body({source(1, "A"), source(2, "b")})), 1},
      {"label with hyphen", registry_file(SOURCES_DAT_MAGIC, 1, 1, 0, source_body({source(1, "A-B")})), 1},
      {"numeric 0", registry_file(SOURCES_DAT_MAGIC, 1, 1, 0, source_body({source(0, "A")})), 1},
      {"duplicate numeric", registry_file(SOURCES_DAT_MAGIC, 1, 2, 0, source_body({source(1, "A"), source(1, "B")})), 1},
      {"duplicate label", registry_file(SOURCES_DAT_MAGIC, 1, 2, 0, source_body({source(1, "A"), source(2, "A")})), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path + "/sources.dat";
    write_file(path, c.file);
    Sources reg;
    SourceRecord kept = source(77, "KEPT");
    ASSERT_EQ(source_directory_create(reg.get(), &kept, nullptr), OK);
    FatalCapture fatal;
    EXPECT_EQ(source_directory_load(reg.get(), path.c_str()), ERR_CORRUPTION);
    EXPECT_EQ(reg.get()->count, c.want_count);
    // The load reports damage through its return value alone; no fatal error may be raised on the
    // way.
    EXPECT_EQ(fatal.count(), 0u);
  }
}

TEST(SourceFiles, AllowListLoadRefusesDamage) {
  // Two pairs for ledger 1, numerics 5 and 6, written field by field as little-endian integers.
  // The copy below changes the 6 to 5, which makes both pairs (1,5).
  std::vector<uint8_t> two(16);
  put_u32le(two.data(), 1);
  put_u32le(two.data() + 4, 5);
  put_u32le(two.data() + 8, 1);
  put_u32le(two.data() + 12, 6);
  std::vector<uint8_t> dup = two;
  put_u32le(dup.data() + 12, 5);
  std::vector<uint8_t> truncated = registry_file(LEDGER_SOURCES_DAT_MAGIC, 1, 2, 0, two);
  truncated.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t want_count;
  };
  // The same split as for sources: only the body that is one byte short empties the list, while
  // every other case keeps the pair (9,9).
  const Case cases[] = {
      {"short header", std::vector<uint8_t>(8, 0), 1},
      {"other magic", registry_file(SOURCES_DAT_MAGIC, 1, 2, 0, two), 1},
      {"version 0", registry_file(LEDGER_SOURCES_DAT_MAGIC, 0, 2, 0, two), 1},
      {"count 65537", registry_file(LEDGER_SOURCES_DAT_MAGIC, 1, 65537, 0, two), 1},
      {"truncated body", truncated, 0},
      {"duplicate pair", registry_file(LEDGER_SOURCES_DAT_MAGIC, 1, 2, 0, dup), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path + "/ledger_sources.dat";
    write_file(path, c.file);
    Allow list;
    ASSERT_EQ(ledger_source_allow_add(list.get(), 9, 9), OK);
    EXPECT_EQ(ledger_source_allow_load(list.get(), path.c_str()), ERR_CORRUPTION);
    EXPECT_EQ(list.get()->count, c.want_count);
  }
}

TEST(SourceFiles, FailedSavesKeepThePreviousFiles) {
  TempDir dir;
  std::string sources_path = dir.path + "/sources.dat";
  std::string pairs_path = dir.path + "/ledger_sources.dat";
  Sources reg;
  Allow list;
  SourceRecord r = source(1, "ONE");
  ASSERT_EQ(source_directory_create(reg.get(), &r, nullptr), OK);
  ASSERT_EQ(ledger_source_allow_add(list.get(), 1, 1), OK);
  ASSERT_EQ(source_directory_save(reg.get(), sources_path.c_str()), OK);
  ASSERT_EQ(ledger_source_allow_save(list.get(), pairs_path.c_str()), OK);
  std::vector<uint8_t> sources_before = read_file(sources_path);
  std::vector<uint8_t> pairs_before = read_file(pairs_path);
  // Memory now differs from the files, so a failed save that let new contents through would change
  // the bytes compared below.
  SourceRecord two = source(2, "TWO");
  ASSERT_EQ(source_directory_create(reg.get(), &two, nullptr), OK);
  ASSERT_EQ(ledger_source_allow_add(list.get(), 1, 2), OK);
  {
    // The veto ends with its block, so each save meets its own failing sync and neither veto
    // reaches into the other save.
    VetoSync veto(0);
    EXPECT_EQ(source_directory_save(reg.get(), sources_path.c_str()), ERR_DISK_WRITE);
  }
  {
    VetoSync veto(0);
    EXPECT_EQ(ledger_source_allow_save(list.get(), pairs_path.c_str()), ERR_DISK_WRITE);
  }
  EXPECT_EQ(read_file(sources_path), sources_before);
  EXPECT_EQ(read_file(pairs_path), pairs_before);
  // A failed save must also remove its temporary file, not just leave the real one alone.
  EXPECT_FALSE(file_exists(sources_path + ".tmp"));
  EXPECT_FALSE(file_exists(pairs_path + ".tmp"));
  EXPECT_EQ(source_directory_save(nullptr, sources_path.c_str()), ERR_CONFIG);
  EXPECT_EQ(ledger_source_allow_save(list.get(), nullptr), ERR_CONFIG);
}

}  // namespace
