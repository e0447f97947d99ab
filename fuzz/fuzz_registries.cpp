// Fuzzes the four registry file readers: byte 0 picks ledgers.dat (ledger_directory_load, with its version probe),
// sources.dat (source_directory_load), currencies.dat (currency_directory_load) or ledger_sources.dat
// (ledger_source_allow_load); the rest is the file. A registry is initialised and destroyed per input. Oracle: an
// accepted file, saved back by the program's writer, holds the same header and the same record bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "engine/ledger_registry.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"

namespace {

constexpr int KINDS = 4;
constexpr size_t HEADER_SIZE = 16;
// Indexed by the same kind number as the selector byte and the switches below, so the order here
// must match theirs: ledgers, sources, currencies, allow pairs.
const size_t RECORD_SIZES[KINDS] = {LEDGER_RECORD_SIZE, SOURCE_RECORD_SIZE, CURRENCY_RECORD_SIZE,
                                    SOURCE_ALLOW_PAIR_SIZE};

// One registry of each kind; the caller keeps the storage alive from init to destroy.
struct Registries {
  // All four objects are allocated whatever the kind, but only the one that kind selects is
  // initialised; the other three must not be passed to a registry call.
  std::unique_ptr<LedgerRegistry> ledgers = std::make_unique<LedgerRegistry>();
  std::unique_ptr<SourceRegistry> sources = std::make_unique<SourceRegistry>();
  std::unique_ptr<CurrencyRegistry> currencies = std::make_unique<CurrencyRegistry>();
  std::unique_ptr<SourceAllowList> allow = std::make_unique<SourceAllowList>();
  int kind;
  explicit Registries(int k) : kind(k) {
    if (kind == 0) ledger_directory_init(ledgers.get());
    if (kind == 1) source_directory_init(sources.get());
    if (kind == 2) currency_directory_init(currencies.get());
    if (kind == 3) ledger_source_allow_init(allow.get());
  }
  // Tests the same kind as the constructor, so exactly the registry that was initialised is
  // destroyed, also when the fuzz entry returns early on a refused file.
  ~Registries() {
    if (kind == 0) ledger_directory_destroy(ledgers.get());
    if (kind == 1) source_directory_destroy(sources.get());
    if (kind == 2) currency_directory_destroy(currencies.get());
    if (kind == 3) ledger_source_allow_destroy(allow.get());
  }
  LedgerStatus load(const char* path) {
    switch (kind) {
      case 0:
        return ledger_directory_load(ledgers.get(), path);
      case 1:
        return source_directory_load(sources.get(), path);
      case 2:
        return currency_directory_load(currencies.get(), path);
      // Kind 3 lands here. Callers pass only 0 to 3, from a loop bound or a remainder, so no other
      // value reaches the default.
      default:
        return ledger_source_allow_load(allow.get(), path);
    }
  }
  LedgerStatus save(const char* path) {
    switch (kind) {
      case 0:
        return ledger_directory_save(ledgers.get(), path);
      case 1:
        return source_directory_save(sources.get(), path);
      case 2:
        return currency_directory_save(currencies.get(), path);
      default:
        return ledger_source_allow_save(allow.get(), path);
    }
  }
};

// Registries filled through the program's own creates, n records each.
bool fill(Registries* r, uint32_t n) {
  bool ok = true;
  for (uint32_t i = 0; i < n; i++) {
    if (r->kind == 0) {
      LedgerRecord rec{};
      rec.currency = 840 + i;
      rec.mode = i % 2 == 0 ? LEDGER_MODE_DEFAULT : LEDGER_MODE_POSITION_SETTLEMENT;
      rec.default_tier = uint16_t(i);
      rec.reserve_ttl_ns = i * 1000000000ULL;
      rec.max_amount = int64_t(i) * 100000;
      uint32_t id = 0;
      ok &= ledger_directory_create(r->ledgers.get(), &rec, &id) == OK;
    } else if (r->kind == 1) {
      SourceRecord rec{};
      snprintf(rec.alpha, sizeof rec.alpha, "SRC%u", i);
      uint32_t numeric = 0;
      ok &= source_directory_create(r->sources.get(), &rec, &numeric) == OK;
      // Only the second record is switched off, so the seeds of 3 and 8 sources mix active and
      // inactive records while the seed of 1 has none inactive.
      if (i == 1) ok &= source_directory_set_active(r->sources.get(), numeric, 0) == OK;
    } else if (r->kind == 2) {
      CurrencyRecord rec{};
      rec.numeric = 900 + i;
      // Two base-26 digits, low one first, keep the codes distinct: i = 0 gives QAA, 1 gives QBA
      // and 26 would give QAB.
      snprintf(rec.alpha, sizeof rec.alpha, "Q%c%c", 'A' + char(i % 26), 'A' + char(i / 26 % 26));
      snprintf(rec.name, sizeof rec.name, "Test currency %u", i);
      rec.scale = uint8_t(i % (CURRENCY_SCALE_MAX + 1));
      uint32_t numeric = 0;
      ok &= currency_directory_create(r->currencies.get(), &rec, &numeric) == OK;
    } else {
      // Two successive records share the first number while the second keeps rising: (1,1), (1,2),
      // (2,3), (2,4). No pair repeats.
      ok &= ledger_source_allow_add(r->allow.get(), 1 + i / 2, 1 + i) == OK;
    }
  }
  // An odd n passes 1 and an even n passes 0, so the seed sizes 0, 1, 3 and 8 cover both settings.
  if (r->kind == 2) currency_directory_set_enforcement(r->currencies.get(), n % 2);
  return ok;
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  std::string scratch = fuzz::fresh_dir("seeds");
  std::string path = scratch + "/registry.dat";
  const uint32_t sizes[] = {0, 1, 3, 8};
  for (int kind = 0; kind < KINDS; kind++) {
    for (uint32_t n : sizes) {
      Registries r(kind);
      ok &= fill(&r, n);
      ok &= r.save(path.c_str()) == OK;
      // The scratch file is reused for every seed, so it is read back right after its save. The
      // leading byte is the kind itself, which the remainder in the fuzz entry leaves unchanged.
      ok &= fuzz::save_seed(dir, "kind" + std::to_string(kind) + "_n" + std::to_string(n),
                            std::string(1, char(kind)) + fuzz::read_file(path));
    }
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Every byte value selects a registry: 5, for example, gives kind 1.
  int kind = data[0] % KINDS;
  const uint8_t* file = data + 1;
  size_t file_size = size - 1;
  std::string dir = fuzz::fresh_dir("registry");
  std::string path = dir + "/registry.dat";
  fuzz::write_file(path, file, file_size);
  if (kind == 0) {
    uint32_t version = 0;
    (void)ledger_directory_probe_unsupported(path.c_str(), &version);
  }
  Registries r(kind);
  // Refusing a file is a valid outcome for any input, so nothing more is checked then.
  if (r.load(path.c_str()) != OK) return 0;
  // Accepted: the saved file carries the same header (the fourth word only for currencies) and records.
  std::string again = dir + "/again.dat";
  if (r.save(again.c_str()) != OK) abort();
  std::string saved = fuzz::read_file(again);
  // Must precede the comparisons below, which read header words from both buffers. It also makes
  // accepting an input shorter than a header a failure.
  if (saved.size() < HEADER_SIZE || file_size < HEADER_SIZE) abort();
  const uint8_t* out = reinterpret_cast<const uint8_t*>(saved.data());
  // Covers the first three words, including the record count at offset 8, so from here on both
  // files announce the same count.
  if (memcmp(out, file, 12) != 0) abort();
  // For the other kinds the saved word must be zero, whatever the input held there.
  uint32_t word3 = kind == 2 ? get_u32le(file + 12) : 0;
  if (get_u32le(out + 12) != word3) abort();
  // The count is widened before multiplying, so a large one does not wrap in 32 bits.
  size_t body = size_t(get_u32le(file + 8)) * RECORD_SIZES[kind];
  // The saved file must end exactly after its records, while the input may carry trailing bytes.
  // Checking both lengths first keeps the record comparison inside both buffers.
  if (saved.size() != HEADER_SIZE + body || file_size < HEADER_SIZE + body) abort();
  if (memcmp(out + HEADER_SIZE, file + HEADER_SIZE, body) != 0) abort();
  return 0;
}
