// Currency registry and ISO 4217 minor units: alpha rules, create rules (fresh and replayed) with their
// matching order, numeric allocation, enforcement, currencies.dat saved, reloaded and refused when damaged.
#include "engine/registry_test_support.h"

using namespace regtest;

namespace {

// Exactly three letters in either case return 1 and come out upper-cased. Length is checked both
// ways, so "US" and "USDT" both return 0, as do a digit, a space inside the text and an empty
// text.
TEST(CurrencyAlpha, Validation) {
  struct Case {
    const char* text;
    int want;
    const char* want_alpha;
  };
  const Case cases[] = {{"usd", 1, "USD"}, {"EuR", 1, "EUR"}, {"US", 0, nullptr}, {"USDT", 0, nullptr},
                        {"U1D", 0, nullptr}, {"", 0, nullptr}, {"U D", 0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Prefilled with a non-zero byte so that the four-byte compare below also proves the
    // terminating NUL was written: "usd" must turn x, x, x, x into U, S, D, 0.
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(currency_alpha_validate(c.text, out), c.want);
    if (c.want == 1) {
      EXPECT_EQ(memcmp(out, c.want_alpha, 4), 0);
    }
  }
  EXPECT_EQ(currency_alpha_validate(nullptr, nullptr), 0);
}

// One create attempt against the prepared registry. The exact flag picks the replay call,
// currency_directory_create_exact, over the fresh one, and a want_numeric of 0 skips the check of
// the returned number.
struct CurrencyCase {
  const char* name;
  bool exact;
  CurrencyRecord record;
  LedgerStatus want;
  uint32_t want_numeric;  // checked for OK, OK_DUPLICATE and a numeric-hit refusal
};

// Registry holding 840 "USD" scale 2 named "US Dollar" (created_at 100) and 978 "EUR" with no name, before every case.
TEST(CurrencyRegistry, CreateRules) {
  // Sent in lower case, while usd_stored spells the expected result in upper case. The compare in
  // the loop therefore checks the case folding, and also that created_at 100 survives a fresh
  // create.
  CurrencyRecord usd = currency(840, "usd", 2, "US Dollar");
  usd.created_at = 100;
  CurrencyRecord usd_stored = currency(840, "USD", 2, "US Dollar");
  usd_stored.created_at = 100;
  // This copy and usd_inactive each differ from the stored record in one field that a replay must
  // match. A fresh create is looser: it still answers OK_DUPLICATE when the alpha hits but the
  // name is "Greenback".
  CurrencyRecord usd_other_reserved = usd_stored;
  usd_other_reserved.reserved1[0] = 1;
  CurrencyRecord usd_inactive = usd_stored;
  usd_inactive.active = 0;
  // An alpha or name hit decides before the numeric does: (841, "USD") is refused although 841 is
  // free, and (0, "GBP", "US Dollar") answers 840 instead of allocating. An empty alpha or name in
  // the request counts as not given, but the reverse does not hold: naming the unnamed 978 "Euro"
  // is a conflict. The scale has no such blank, since 0 is a real scale. JPY with numeric 0 gets
  // 1, the lowest free number, not its ISO code. The limits are scale 8 and numeric 0xFFFFFFFE.
  const CurrencyCase cases[] = {
      {"alpha hit, numeric 0, other name", false, currency(0, "USD", 2, "Greenback"), OK_DUPLICATE, 840},
      {"alpha hit, own numeric", false, currency(840, "usd", 2), OK_DUPLICATE, 840},
      {"alpha hit, other scale", false, currency(0, "USD", 3), ERR_INVARIANT_VIOLATED, 0},
      {"alpha hit, other numeric", false, currency(841, "USD", 2), ERR_INVARIANT_VIOLATED, 0},
      {"alpha hit, replayed identical", true, usd_stored, OK_DUPLICATE, 840},
      {"alpha hit, replayed with other reserved bytes", true, usd_other_reserved, ERR_INVARIANT_VIOLATED, 0},
      {"alpha hit, replayed inactive", true, usd_inactive, ERR_INVARIANT_VIOLATED, 0},
      {"name hit without alpha", false, currency(0, "", 2, "US Dollar"), OK_DUPLICATE, 840},
      {"name hit, other scale", false, currency(0, "", 4, "US Dollar"), ERR_INVARIANT_VIOLATED, 0},
      {"name hit wins over a new numeric's free slot", false, currency(0, "GBP", 2, "US Dollar"), OK_DUPLICATE, 840},
      {"numeric hit, same fields", false, currency(978, "EUR", 2), OK_DUPLICATE, 978},
      {"numeric hit, alpha given vs none", false, currency(840, "", 2, "US Dollar"), OK_DUPLICATE, 840},
      {"numeric hit, other alpha", false, currency(978, "EUX", 2), ERR_INVARIANT_VIOLATED, 978},
      {"numeric hit, other name", false, currency(978, "", 2, "Euro"), ERR_INVARIANT_VIOLATED, 978},
      {"numeric hit, other scale", false, currency(978, "", 3), ERR_INVARIANT_VIOLATED, 978},
      {"new numeric", false, currency(826, "gbp", 2, "Pound"), OK, 826},
      {"new, automatic numeric", false, currency(0, "JPY", 0), OK, 1},
      {"new without alpha or name", false, currency(392, "", 0), OK, 392},
      {"alpha of two letters", false, currency(1, "US", 2), ERR_CONFIG, 0},
      {"alpha with a digit", false, currency(1, "U5D", 2), ERR_CONFIG, 0},
      {"scale 9", false, currency(1, "ABC", 9), ERR_CONFIG, 0},
      {"scale 8", false, currency(1, "ABC", 8), OK, 1},
      {"numeric 0xFFFFFFFF", false, currency(0xFFFFFFFFu, "ABC", 2), ERR_CONFIG, 0},
      {"numeric 0xFFFFFFFE", true, currency(0xFFFFFFFEu, "ABC", 2), OK, 0xFFFFFFFEu},
  };
  // Each row gets a registry of its own, so rows may be added or reordered freely and an automatic
  // numeric starts from the same two taken numbers, 840 and 978.
  for (const CurrencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Currencies reg;
    CurrencyRecord eur = currency(978, "EUR", 2);
    ASSERT_EQ(currency_directory_create(reg.get(), &usd, nullptr), OK);
    ASSERT_EQ(currency_directory_create(reg.get(), &eur, nullptr), OK);
    uint32_t out = 0;
    LedgerStatus got = c.exact ? currency_directory_create_exact(reg.get(), &c.record, &out)
                               : currency_directory_create(reg.get(), &c.record, &out);
    EXPECT_EQ(got, c.want);
    if (c.want_numeric != 0) {
      EXPECT_EQ(out, c.want_numeric);
    }
    // The _locked lookups hand back pointers to stored records, so the lock is held until the last
    // read through them.
    currency_directory_lock(reg.get());
    const CurrencyRecord* stored_usd = currency_directory_get_by_numeric_locked(reg.get(), 840);
    uint8_t a[CURRENCY_RECORD_SIZE], b[CURRENCY_RECORD_SIZE];
    currency_record_encode(stored_usd, a);
    currency_record_encode(&usd_stored, b);
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);  // stored upper-cased, and never changed by a later create
    // Only OK adds a record to the two from the set-up. A duplicate or a refusal must leave the
    // count at 2.
    EXPECT_EQ(reg.get()->count, got == OK ? 3u : 2u);
    if (got == OK) {
      // The lookup uses the expected number, so a row that wants OK needs a non-zero want_numeric
      // even when its request leaves the numeric at 0.
      const CurrencyRecord* added = currency_directory_get_by_numeric_locked(reg.get(), c.want_numeric);
      ASSERT_NE(added, nullptr);
      EXPECT_EQ(added->active, 1);
      // Lookup by alpha ignores case: "gbp" was stored as "GBP", and its lowered form must lead to
      // the very same record. A record without alpha has no key to try.
      if (added->alpha[0] != 0) {
        std::string lower(added->alpha);
        for (char& ch : lower) ch = char(tolower(ch));
        EXPECT_EQ(currency_directory_get_by_alpha_locked(reg.get(), lower.c_str()), added);
      }
    }
    currency_directory_unlock(reg.get());
  }
}

// A fresh create stores active as 1 whatever the request holds, so 0 and 4 both become 1. A replay
// has to reproduce an inactive currency, so it keeps 0, but it still folds 4 to 1.
TEST(CurrencyRegistry, ActiveFlagNormalisation) {
  struct Case {
    bool exact;
    uint8_t active;
    uint8_t want;
  };
  const Case cases[] = {{false, 0, 1}, {false, 4, 1}, {true, 0, 0}, {true, 4, 1}};  // fresh and replay agree
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.exact) + "/" + std::to_string(c.active));
    Currencies reg;
    CurrencyRecord r = currency(5, "ABC", 2, "", c.active);
    ASSERT_EQ(c.exact ? currency_directory_create_exact(reg.get(), &r, nullptr)
                      : currency_directory_create(reg.get(), &r, nullptr),
              OK);
    CurrencyRecord out{};
    ASSERT_EQ(currency_directory_flatten(reg.get(), &out, 1), 1u);
    EXPECT_EQ(out.active, c.want);
  }
}

// Automatic numerics fill the lowest gap rather than going one past the highest. With 1, 2 and 4
// taken, "NEW" gets 3, and "NXT" then gets 5 because 1 to 4 are full.
TEST(CurrencyRegistry, NumericAllocationAndNames) {
  Currencies reg;
  for (uint32_t n : {1u, 2u, 4u}) {
    CurrencyRecord r = currency(n, "", 2);
    ASSERT_EQ(currency_directory_create(reg.get(), &r, nullptr), OK);
  }
  CurrencyRecord automatic = currency(0, "NEW", 2);
  uint32_t out = 0;
  EXPECT_EQ(currency_directory_create(reg.get(), &automatic, &out), OK);
  EXPECT_EQ(out, 3u);
  CurrencyRecord next = currency(0, "NXT", 2);
  EXPECT_EQ(currency_directory_create(reg.get(), &next, &out), OK);
  EXPECT_EQ(out, 5u);

  // A 50-byte name is cut to its first 39 bytes.
  CurrencyRecord long_name = currency(600, "", 0);
  memset(long_name.name, 'n', sizeof long_name.name);  // no NUL at all
  ASSERT_EQ(currency_directory_create(reg.get(), &long_name, nullptr), OK);
  currency_directory_lock(reg.get());
  const CurrencyRecord* stored = currency_directory_get_by_numeric_locked(reg.get(), 600);
  EXPECT_EQ(std::string(stored->name), std::string(39, 'n'));
  // The name is cut when it is stored, but the text passed to the lookup is not. The 39-byte form
  // finds the record while the 50-byte form used to create it finds nothing, so a caller must look
  // up by the stored name.
  EXPECT_EQ(currency_directory_get_by_name_locked(reg.get(), std::string(39, 'n').c_str()), stored);
  EXPECT_EQ(currency_directory_get_by_name_locked(reg.get(), std::string(50, 'n').c_str()), nullptr);
  EXPECT_EQ(currency_directory_get_by_name_locked(reg.get(), ""), nullptr);  // unnamed records never match
  EXPECT_EQ(currency_directory_get_by_name_locked(reg.get(), "NNN"), nullptr);  // case-sensitive
  // A two-letter prefix of "NEW" is no match; the alpha has to be complete. Case is ignored here,
  // unlike in the name lookups above.
  EXPECT_EQ(currency_directory_get_by_alpha_locked(reg.get(), "NE"), nullptr);
  EXPECT_EQ(currency_directory_get_by_alpha_locked(reg.get(), "nxt")->numeric, 5u);
  currency_directory_unlock(reg.get());
  // Called after the unlock: unlike the _locked lookups, this one does not expect the caller to
  // hold the lock.
  EXPECT_TRUE(currency_directory_exists(reg.get(), 600));
  EXPECT_FALSE(currency_directory_exists(reg.get(), 601));
}

TEST(CurrencyRegistry, FullRegistryRefusesTheNextCurrency) {
  Currencies reg;
  // The fillers have neither alpha nor name, so they can only collide on the numeric, and each one
  // takes a new slot.
  for (uint32_t n = 1; n <= CURRENCY_REGISTRY_CAPACITY; n++) {
    CurrencyRecord r = currency(n, "", 2);
    ASSERT_EQ(currency_directory_create_exact(reg.get(), &r, nullptr), OK);
  }
  CurrencyRecord extra = currency(0, "XYZ", 2);
  EXPECT_EQ(currency_directory_create(reg.get(), &extra, nullptr), ERR_CAPACITY);
  // The number has to lie above CURRENCY_REGISTRY_CAPACITY. One of the numbers filled in above,
  // with the same scale, would be a numeric hit and answer OK_DUPLICATE instead of reaching the
  // capacity check.
  CurrencyRecord explicit_extra = currency(99999, "", 2);
  EXPECT_EQ(currency_directory_create(reg.get(), &explicit_extra, nullptr), ERR_CAPACITY);
}

TEST(CurrencyRegistry, ActiveCheckAndEnforcement) {
  Currencies reg;
  CurrencyRecord r = currency(840, "USD", 2);
  ASSERT_EQ(currency_directory_create(reg.get(), &r, nullptr), OK);
  // The check has three answers: 1 for active, 0 for inactive, and -1 when the numeric is unknown
  // or the registry is null. A caller that tests it as a plain boolean would take -1 for active.
  EXPECT_EQ(currency_directory_active_check(reg.get(), 840), 1);
  EXPECT_EQ(currency_directory_set_active(reg.get(), 840, 0x200), OK);  // low byte 0: inactive
  EXPECT_EQ(currency_directory_active_check(reg.get(), 840), 0);
  // The flag is normalised as in a create: 9 has a non-zero low byte, so the check afterwards
  // reports 1, not 9.
  EXPECT_EQ(currency_directory_set_active(reg.get(), 840, 9), OK);
  EXPECT_EQ(currency_directory_active_check(reg.get(), 840), 1);
  EXPECT_EQ(currency_directory_set_active(reg.get(), 841, 1), ERR_NOT_FOUND);
  EXPECT_EQ(currency_directory_set_active(nullptr, 840, 1), ERR_CONFIG);
  EXPECT_EQ(currency_directory_active_check(reg.get(), 841), -1);
  EXPECT_EQ(currency_directory_active_check(nullptr, 840), -1);

  struct Case {
    uint32_t value;
    bool want;
  };
  // Only the exact value 1 turns enforcement on. The 1 placed before the 2 matters, because it
  // shows that 2 switches enforcement off rather than leaving the earlier setting alone.
  const Case cases[] = {{1, true}, {0, false}, {1, true}, {2, false}, {0xFFFFFFFFu, false}};
  for (const Case& c : cases) {
    currency_directory_set_enforcement(reg.get(), c.value);
    EXPECT_EQ(currency_directory_enforced(reg.get()), c.want) << c.value;
  }
  EXPECT_FALSE(currency_directory_enforced(nullptr));
  // There is no result to compare; the call only has to return when given a null registry.
  currency_directory_set_enforcement(nullptr, 1);
}

// ---- currencies.dat

TEST(CurrenciesDat, SaveAndLoadRoundTrip) {
  // Both settings are saved, so a save or load that always used one fixed value would fail in one
  // of the two rounds.
  for (uint32_t enforcement : {0u, 1u}) {
    SCOPED_TRACE(enforcement);
    TempDir dir;
    std::string path = dir.path + "/currencies.dat";
    Currencies a;
    for (uint32_t n : {840u, 978u, 392u}) {
      // The scales come from the ISO table: 2 for 840 and 978, 0 for 392. The three records also
      // differ in which of alpha and name are empty, so blanks are carried through the file too.
      CurrencyRecord r = currency(n, n == 392 ? "" : (n == 840 ? "USD" : "EUR"), currency_autoregister_scale(n),
                                  n == 978 ? "Euro" : "");
      // Non-zero reserved bytes make the final compare fail if create, save or load cleared them.
      r.reserved1[2] = 0x55;
      r.reserved2[3] = 0x66;
      ASSERT_EQ(currency_directory_create(a.get(), &r, nullptr), OK);
    }
    // Done after the create because a fresh create would have forced the flag back to 1.
    ASSERT_EQ(currency_directory_set_active(a.get(), 978, 0), OK);
    currency_directory_set_enforcement(a.get(), enforcement);
    ASSERT_EQ(currency_directory_save(a.get(), path.c_str()), OK);
    EXPECT_FALSE(file_exists(path + ".tmp"));
    std::vector<uint8_t> bytes = read_file(path);
    // The header is 16 bytes: the magic at 0, then three little-endian words, the version at 4,
    // the count at 8 and the enforcement at 12. The records follow without gaps.
    ASSERT_EQ(bytes.size(), 16u + 3 * CURRENCY_RECORD_SIZE);
    EXPECT_EQ(memcmp(bytes.data(), "RCCY", 4), 0);
    EXPECT_EQ(get_u32le(bytes.data() + 4), 1u);
    EXPECT_EQ(get_u32le(bytes.data() + 8), 3u);
    EXPECT_EQ(get_u32le(bytes.data() + 12), enforcement);

    Currencies b;
    // The target starts with the opposite setting and a currency of its own, so the load has to
    // replace both. Merging would give a count of 4 instead of 3.
    currency_directory_set_enforcement(b.get(), 1 - enforcement);
    CurrencyRecord stale = currency(1, "OLD", 2);
    ASSERT_EQ(currency_directory_create(b.get(), &stale, nullptr), OK);
    ASSERT_EQ(currency_directory_load(b.get(), path.c_str()), OK);
    ASSERT_EQ(b.get()->count, 3u);
    // Comparing the arrays as a whole also fixes the order: the load must keep the records in the
    // order in which they were created.
    EXPECT_EQ(memcmp(b.get()->records, a.get()->records, 3 * sizeof(CurrencyRecord)), 0);
    EXPECT_EQ(currency_directory_enforced(b.get()), enforcement == 1);
    EXPECT_EQ(currency_directory_active_check(b.get(), 978), 0);
  }
}

// Encodes the records one after another in the given order, without passing them through a create.
// That lets a test put records on disk that a create would refuse or alter, such as scale 9 or a
// lower-case alpha.
std::vector<uint8_t> currency_body(std::vector<CurrencyRecord> records) {
  std::vector<uint8_t> body(records.size() * CURRENCY_RECORD_SIZE);
  for (size_t i = 0; i < records.size(); i++) {
    currency_record_encode(&records[i], body.data() + i * CURRENCY_RECORD_SIZE);
  }
  return body;
}

TEST(CurrenciesDat, LoadRefusesDamage) {
  std::vector<uint8_t> good = currency_body({currency(840, "USD", 2), currency(978, "EUR", 2)});
  std::vector<uint8_t> truncated = registry_file(CURRENCIES_DAT_MAGIC, 1, 2, 1, good);
  truncated.resize(truncated.size() - 1);
  // A create would cut such a name to 39 bytes, but a load must refuse it rather than repair it.
  CurrencyRecord unterminated = currency(5, "", 2);
  memset(unterminated.name, 'x', sizeof unterminated.name);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t want_count;        // 1: kept; 0: emptied
    bool want_enforced;         // after the refusal
  };
  auto file = [](uint32_t magic, uint32_t version, uint32_t count, uint32_t enforcement, std::vector<uint8_t> body) {
    return registry_file(magic, version, count, enforcement, body);
  };
  // A fault in the header or in a record leaves the earlier registry as it was, so "KPT" stays.
  // Only the body that is one byte short empties it. The row with count 4097 has a body of just
  // two records and still keeps "KPT", so the count is refused before the body is read. The word
  // 0x100 has a low byte of 0 and would read as "off" if it were narrowed to a byte. Rows with
  // enforcement 0 in the header show that a refused file does not apply its setting.
  const Case cases[] = {
      {"short header", {0x52, 0x43}, 1, true},
      {"other magic", file(SOURCES_DAT_MAGIC, 1, 2, 0, good), 1, true},
      {"version 2", file(CURRENCIES_DAT_MAGIC, 2, 2, 0, good), 1, true},
      {"count 4097", file(CURRENCIES_DAT_MAGIC, 1, 4097, 0, good), 1, true},
      // A damaged enforcement word must not switch enforcement off.
      {"enforcement word 2", file(CURRENCIES_DAT_MAGIC, 1, 2, 2, good), 1, true},
      {"enforcement word 0x100", file(CURRENCIES_DAT_MAGIC, 1, 2, 0x100, good), 1, true},
      {"truncated body keeps the header's enforcement", truncated, 0, true},
      {"scale 9", file(CURRENCIES_DAT_MAGIC, 1, 1, 0, currency_body({currency(5, "", 9)})), 1, true},
      {"numeric 0", file(CURRENCIES_DAT_MAGIC, 1, 1, 0, currency_body({currency(0, "", 2)})), 1, true},
      {"lower-case alpha", file(CURRENCIES_DAT_MAGIC, 1, 1, 0, currency_body({currency(5, "abc", 2)})), 1, true},
      {"unterminated name", file(CURRENCIES_DAT_MAGIC, 1, 1, 0, currency_body({unterminated})), 1, true},
      {"duplicate numeric", file(CURRENCIES_DAT_MAGIC, 1, 2, 0, currency_body({currency(5, "", 2), currency(5, "ABC", 2)})),
       1, true},
      {"duplicate alpha", file(CURRENCIES_DAT_MAGIC, 1, 2, 0, currency_body({currency(5, "ABC", 2), currency(6, "ABC", 2)})),
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path + "/currencies.dat";
    write_file(path, c.file);
    Currencies reg;
    CurrencyRecord kept = currency(1, "KPT", 2);
    // The currency and the enforcement set here are what a refused load is measured against.
    // Neither the numeric 1 nor "KPT" occurs in the damaged files.
    ASSERT_EQ(currency_directory_create(reg.get(), &kept, nullptr), OK);
    currency_directory_set_enforcement(reg.get(), 1);
    // Set up before the load so that it counts during the call. Damage is reported through the
    // return value alone, with no fatal report.
    FatalCapture fatal;
    EXPECT_EQ(currency_directory_load(reg.get(), path.c_str()), ERR_CORRUPTION);
    EXPECT_EQ(reg.get()->count, c.want_count);
    EXPECT_EQ(currency_directory_enforced(reg.get()), c.want_enforced);
    EXPECT_EQ(fatal.count(), 0u);
  }
}

// A missing file is a valid empty state, not an error: the load returns OK, drops 840 and switches
// enforcement off even though it was on. A damaged file, by contrast, must leave enforcement on.
TEST(CurrenciesDat, MissingFileEmptiesAndTurnsEnforcementOff) {
  TempDir dir;
  Currencies reg;
  CurrencyRecord r = currency(840, "USD", 2);
  ASSERT_EQ(currency_directory_create(reg.get(), &r, nullptr), OK);
  currency_directory_set_enforcement(reg.get(), 1);
  EXPECT_EQ(currency_directory_load(reg.get(), (dir.path + "/currencies.dat").c_str()), OK);
  EXPECT_EQ(reg.get()->count, 0u);
  EXPECT_FALSE(currency_directory_enforced(reg.get()));
  EXPECT_EQ(currency_directory_load(nullptr, "x"), ERR_CONFIG);
}

TEST(CurrenciesDat, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  std::string path = dir.path + "/currencies.dat";
  Currencies reg;
  CurrencyRecord r = currency(840, "USD", 2);
  ASSERT_EQ(currency_directory_create(reg.get(), &r, nullptr), OK);
  ASSERT_EQ(currency_directory_save(reg.get(), path.c_str()), OK);
  std::vector<uint8_t> before = read_file(path);
  // The second save now has the enforcement word 1 to write; the compare with the bytes in before
  // checks that the failed attempt left the file at the real path alone.
  currency_directory_set_enforcement(reg.get(), 1);
  {
    // The save fails while this object lives. The inner block ends it before the files are
    // examined.
    VetoSync veto(0);
    EXPECT_EQ(currency_directory_save(reg.get(), path.c_str()), ERR_DISK_WRITE);
  }
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(file_exists(path + ".tmp"));
}

// ---- ISO 4217 minor units

// The codes of the table, each with 2 minor units unless listed below.
const uint16_t kCodes[] = {
    8,   12,  32,  36,  44,  48,  50,  51,  52,  60,  64,  68,  72,  84,  90,  96,  104, 108, 116, 124, 132,
    136, 144, 152, 156, 170, 174, 188, 192, 203, 208, 214, 222, 230, 232, 238, 242, 262, 270, 292, 320, 324,
    328, 332, 340, 344, 348, 352, 356, 360, 364, 368, 376, 388, 392, 398, 400, 404, 408, 410, 414, 417, 418,
    422, 426, 430, 434, 446, 454, 458, 462, 480, 484, 496, 498, 504, 512, 516, 524, 532, 533, 548, 554, 558,
    566, 578, 586, 590, 598, 600, 604, 608, 634, 643, 646, 654, 682, 690, 702, 704, 706, 710, 728, 748, 752,
    756, 760, 764, 776, 780, 784, 788, 800, 807, 818, 826, 834, 840, 858, 860, 882, 886, 901, 924, 925, 926,
    927, 928, 929, 930, 931, 932, 933, 934, 936, 938, 940, 941, 943, 944, 946, 947, 948, 949, 950, 951, 952,
    953, 967, 968, 969, 970, 971, 972, 973, 975, 976, 977, 978, 979, 980, 981, 984, 985, 986, 990, 997};
// These lists hold the exceptions to the default of 2. A code added to kCodes with another number
// of units must be entered here as well, or expected_units answers 2 for it.
const uint16_t kZero[] = {108, 152, 174, 262, 324, 352, 392, 410, 548, 600, 646, 704, 800, 940, 950, 952, 953};
const uint16_t kThree[] = {48, 368, 400, 414, 434, 512, 788};
const uint16_t kFour[] = {927, 990};

// Falls back to 2 for a number in none of the lists, even one that is not a currency, such as 999.
// It may therefore be asked only about entries of kCodes.
int expected_units(uint16_t code) {
  for (uint16_t c : kZero) if (c == code) return 0;
  for (uint16_t c : kThree) if (c == code) return 3;
  for (uint16_t c : kFour) if (c == code) return 4;
  return 2;
}

TEST(Iso4217, TableMatchesEveryCode) {
  // Ties the two lengths together, so the loop can index both arrays in step and a row added to
  // only one of them stops the build.
  static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == ISO4217_MINOR_UNITS_ROWS);
  for (uint32_t i = 0; i < ISO4217_MINOR_UNITS_ROWS; i++) {
    SCOPED_TRACE(kCodes[i]);
    EXPECT_EQ(k_iso4217_minor_units[i].code, kCodes[i]);
    EXPECT_EQ(k_iso4217_minor_units[i].minor_units, expected_units(kCodes[i]));
    EXPECT_EQ(currency_iso4217_minor_units(kCodes[i]), expected_units(kCodes[i]));
    EXPECT_EQ(currency_autoregister_scale(kCodes[i]), expected_units(kCodes[i]));
    // Strictly ascending order also rules out a code that appears twice.
    if (i > 0) {
      EXPECT_LT(k_iso4217_minor_units[i - 1].code, k_iso4217_minor_units[i].code);
    }
  }
  // Every other code below 1000, and some beyond, is absent.
  size_t listed = 0;
  // Absent codes differ between the two calls: the table lookup says -1, while the scale for
  // automatic registration falls back to 0.
  for (uint32_t code = 0; code < 1100; code++) {
    bool in_table = std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
    if (in_table) {
      listed++;
      continue;
    }
    EXPECT_EQ(currency_iso4217_minor_units(code), -1) << code;
    EXPECT_EQ(currency_autoregister_scale(code), 0) << code;
  }
  // The sweep meets each number once, so a repeated entry in kCodes, or one of 1100 and above,
  // would leave this count short.
  EXPECT_EQ(listed, size_t(ISO4217_MINOR_UNITS_ROWS));
  // 65536 + 840 is 66376, which becomes 840 when cut to 16 bits. The lookup must compare the full
  // value, or it would answer 2 here.
  for (uint32_t code : {65536u + 840u, 0xFFFFFFFFu}) EXPECT_EQ(currency_iso4217_minor_units(code), -1) << code;
}

TEST(Iso4217, NamedExamples) {
  struct Case {
    uint32_t code;
    int units;
    uint8_t scale;
  };
  // 392 and 999 both give scale 0, but only 392 is listed, so the scale alone cannot tell a
  // currency without minor units from an unknown one. 8 and 997 are the first and last rows of the
  // table.
  const Case cases[] = {{392, 0, 0}, {48, 3, 3}, {990, 4, 4}, {840, 2, 2}, {999, -1, 0}, {8, 2, 2}, {997, 2, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(currency_iso4217_minor_units(c.code), c.units) << c.code;
    EXPECT_EQ(currency_autoregister_scale(c.code), c.scale) << c.code;
  }
}

}  // namespace
