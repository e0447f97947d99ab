// Fuzzes the index cold tier's readers: the open (run listing, run headers, blooms, the prune floor), the scans
// over what it kept, and the whole-run reads of compaction and the retain rewrite. Byte 0 picks, as digits of
// mixed radix from the lowest: the store kind (3, with the program's own layout), the follow-up work (4), whether
// storage sealing is on (2, a fixed key) and whether the CRCs are put back first (2: the prune floor's, each run's
// bloom, records and header CRCs as the writer computes them, so mutations reach the checks behind them; sealed
// records keep theirs, which is of the plaintext). The rest is a container of the tier's files.
// Invariant checked: damage found at open makes every scan refuse, and a scan that succeeds delivers only
// references inside its bounds (and with its key).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "query/ledger_engine_query.h"
#include "query/ledger_index_cold.h"

namespace {

// Container slot -> file name inside the kind's directory.
const char* const SLOT_FILES[] = {
    "prune.floor",
    "run-00000000000000000001.crun",
    "run-00000000000000000002.crun",
    "run-00000000000000000003.crun",
    "run-00000000000000000007.crun.tmp",
};
constexpr uint32_t SLOTS = sizeof(SLOT_FILES) / sizeof(SLOT_FILES[0]);
constexpr uint32_t KINDS = QUERY_COLD_STORE_COUNT;
constexpr uint32_t WORKS = 4;
constexpr uint32_t SEALINGS = 2;
constexpr uint32_t FLOOR_SLOT = 0;
constexpr uint32_t FIRST_RUN_SLOT = 1, LAST_RUN_SLOT = 3;  // the temporary in slot 4 is removed at open

// The file formats' offsets the CRC repair needs. prune.floor: 24 bytes, its CRC at 16 of the 16 before it. A run:
// a 96-byte header (flags u16 at 6, record size at 8, count at 12, bloom bytes at 40, then the records, bloom and
// header CRCs at 44, 48 and 52, the last of the header with it zero), the bloom, the seal tags (sealed only) and the
// records.
constexpr size_t FLOOR_BYTES = 24, FLOOR_CRC = 16;
constexpr size_t RUN_HEADER = COLD_RUN_HEADER_BYTES;
constexpr size_t RH_FLAGS = 6, RH_RECORD_SIZE = 8, RH_COUNT = 12, RH_BLOOM_BYTES = 40, RH_RECORDS_CRC = 44,
                 RH_BLOOM_CRC = 48, RH_HEADER_CRC = 52;
constexpr uint16_t RUN_FLAGS_SEALED = 0xC;
constexpr const char* SEAL_KEY_HEX = "f00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f";

// The key a sealed store opens with; null for a plain one.
const StorageKey* seal_key(bool on) {
  static StorageKey key;
  static const bool parsed = ledger_crypto_parse_hex_key(SEAL_KEY_HEX, key.bytes) == 0;
  if (!parsed) abort();
  return on ? &key : nullptr;
}

struct ScanCheck {
  const IndexColdStore* store;
  uint64_t after_seq;
  uint64_t upto_seq;
  const uint8_t* key;
  uint64_t emitted;
  std::vector<uint8_t> first;  // the first reference delivered
};

uint64_t seq_of(const IndexColdStore* store, const uint8_t* record) { return get_u64le(record + store->seq_offset); }

void check_emit(void* context, const void* record) {
  ScanCheck* check = static_cast<ScanCheck*>(context);
  const uint8_t* r = static_cast<const uint8_t*>(record);
  uint64_t seq = seq_of(check->store, r);
  if (seq <= check->after_seq || (check->upto_seq != 0 && seq > check->upto_seq)) abort();
  if (check->key != nullptr && memcmp(r + check->store->key_offset, check->key, check->store->key_len) != 0) {
    abort();
  }
  if (check->emitted++ == 0) check->first.assign(r, r + check->store->ref_size);
}

int scan(IndexColdStore* store, uint64_t after_seq, uint64_t upto_seq, const uint8_t* key, ScanCheck* check) {
  *check = ScanCheck{store, after_seq, upto_seq, key, 0, {}};
  int rc = ledger_cold_store_scan(store, after_seq, upto_seq, key, check_emit, check);
  if (rc == 0 && store->damage_count != 0) abort();  // damage found at open must fail every read
  return rc;
}

void count_bad(void* context) { ++*static_cast<uint32_t*>(context); }

// One run's CRCs as the writer computes them, each only where the fuzzed file holds what it covers: the bloom's,
// the records' (plain runs only: a sealed run's records CRC is of the plaintext), then the header's.
void fix_run_crcs(std::vector<uint8_t>* file) {
  if (file->size() < RUN_HEADER) return;
  uint8_t* b = file->data();
  const uint64_t size = file->size();
  const uint64_t bloom_bytes = get_u32le(b + RH_BLOOM_BYTES);
  if (bloom_bytes == COLD_BLOOM_BYTES && RUN_HEADER + bloom_bytes <= size) {
    put_u32le(b + RH_BLOOM_CRC, wal_crc32(b + RUN_HEADER, COLD_BLOOM_BYTES));
  }
  if ((get_u16le(b + RH_FLAGS) & RUN_FLAGS_SEALED) != RUN_FLAGS_SEALED) {
    uint64_t records_at = RUN_HEADER + bloom_bytes;
    uint64_t record_bytes = uint64_t(get_u32le(b + RH_COUNT)) * get_u32le(b + RH_RECORD_SIZE);
    if (records_at <= size && record_bytes <= size - records_at) {
      put_u32le(b + RH_RECORDS_CRC, wal_crc32(b + records_at, size_t(record_bytes)));
    }
  }
  fuzz::put_crc_zeroed(b, RUN_HEADER, RH_HEADER_CRC);
}

void fix_crcs(std::vector<fuzz::ContainerPart>& parts) {
  std::vector<uint8_t>& floor = parts[FLOOR_SLOT].bytes;
  if (parts[FLOOR_SLOT].present && floor.size() >= FLOOR_BYTES) {
    put_u32le(floor.data() + FLOOR_CRC, wal_crc32(floor.data(), FLOOR_CRC));
  }
  for (uint32_t s = FIRST_RUN_SLOT; s <= LAST_RUN_SLOT; s++)
    if (parts[s].present) fix_run_crcs(&parts[s].bytes);
}

// References of one kind with the given seqs: key bytes from key_byte, the seq in its place, the rest a pattern.
std::vector<uint8_t> refs_of(const EngineColdKind& kind, const std::vector<uint64_t>& seqs, uint8_t key_byte) {
  std::vector<uint8_t> out(seqs.size() * kind.ref_size);
  for (size_t i = 0; i < seqs.size(); i++) {
    uint8_t* r = out.data() + i * kind.ref_size;
    for (uint32_t b = 0; b < kind.ref_size; b++)
      r[b] = uint8_t(i * 31 + b);
    memset(r + kind.key_offset, key_byte + uint8_t(i % 3), kind.key_len);
    put_u64le(r + kind.seq_offset, seqs[i]);
  }
  return out;
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  for (uint32_t k = 0; k < KINDS; k++) {
    const EngineColdKind& kind = *engine_query_cold_kind(k);
    for (int variant = 0; variant < 3; variant++) {
      const bool sealed = variant == 2;
      std::string root = fuzz::fresh_dir("seed");
      auto store = std::make_unique<IndexColdStore>();
      if (ledger_cold_store_open(store.get(), root.c_str(), seal_key(sealed), kind.name, kind.ref_size,
                                 kind.seq_offset, kind.key_offset, kind.key_len) != 0) {
        return false;
      }
      std::vector<uint8_t> a = refs_of(kind, {12, 10, 15, 11}, 1);
      std::vector<uint8_t> b = refs_of(kind, {20, 21, 25}, 4);
      std::vector<uint8_t> c = refs_of(kind, {30, 31, 32, 33, 34, 35}, 2);
      ok &= ledger_cold_store_append_run(store.get(), a.data(), 4) == 0;
      ok &= ledger_cold_store_append_run(store.get(), b.data(), 3) == 0;
      ok &= ledger_cold_store_append_run(store.get(), c.data(), 6) == 0;
      if (variant == 1) ok &= ledger_cold_store_prune_below(store.get(), 16) == 1;  // floor 16, run 1 gone
      ledger_cold_store_close(store.get());
      std::vector<fuzz::ContainerPart> parts = fuzz::read_parts(root + "/" + kind.name, SLOT_FILES, SLOTS, SLOTS);
      // Byte 0: the kind, with follow-up work 0 (scans only) and 1 (plus compaction and prunes), sealing, and
      // each of those with and without the CRC repair.
      static const char* const VARIANT_NAMES[] = {"", "_floor", "_sealed"};
      for (uint32_t fix = 0; fix < 2; fix++) {
        for (uint32_t work = 0; work < 2; work++) {
          std::string seed(1, char(k + KINDS * work + (sealed ? KINDS * WORKS : 0) + fix * KINDS * WORKS * SEALINGS));
          seed += fuzz::container_pack(parts);
          ok &= fuzz::save_seed(
              dir, std::string(kind.name) + VARIANT_NAMES[variant] + "_w" + char('0' + work) + (fix ? "_fixed" : ""),
              seed);
        }
      }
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
  const uint32_t kind_index = data[0] % KINDS;
  const uint32_t work = (data[0] / KINDS) % WORKS;
  const bool sealed = (data[0] / (KINDS * WORKS)) % SEALINGS != 0;
  const bool fix = (data[0] / (KINDS * WORKS * SEALINGS)) % 2 != 0;
  const EngineColdKind& kind = *engine_query_cold_kind(kind_index);
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data + 1, size - 1, SLOTS);
  if (fix) fix_crcs(parts);
  std::string root = fuzz::fresh_dir("cold");
  std::string tier = root + "/" + kind.name;
  fuzz::fresh_dir((std::string("cold/") + kind.name).c_str());
  fuzz::write_parts(tier, parts, SLOT_FILES, SLOTS);

  auto store = std::make_unique<IndexColdStore>();
  uint32_t bad_hook_calls = 0;
  if (ledger_cold_store_open(store.get(), root.c_str(), seal_key(sealed), kind.name, kind.ref_size, kind.seq_offset,
                             kind.key_offset, kind.key_len) != 0) {
    ledger_cold_store_close(store.get());
    return 0;
  }
  ledger_cold_store_set_bad_hook(store.get(), count_bad, &bad_hook_calls);
  (void)ledger_cold_store_damaged(store.get());
  const uint64_t min_seq = ledger_cold_store_min_seq(store.get());
  const uint64_t max_seq = ledger_cold_store_max_seq(store.get());
  (void)ledger_cold_store_bytes(store.get());

  ScanCheck check;
  if (scan(store.get(), 0, 0, nullptr, &check) == 0) {
    if (kind.key_len > 0 && !check.first.empty()) {
      std::vector<uint8_t> key(check.first.begin() + kind.key_offset,
                               check.first.begin() + kind.key_offset + kind.key_len);
      ScanCheck keyed;
      (void)scan(store.get(), 0, 0, key.data(), &keyed);
    }
    ScanCheck ranged;
    uint64_t after = min_seq + (max_seq - min_seq) / 3;
    (void)scan(store.get(), after, max_seq > after + 1 ? max_seq - 1 : 0, nullptr, &ranged);
  }
  if ((work & 1) != 0) {
    // Compaction and the retain rewrite read whole runs; the prunes trust the listed headers.
    (void)ledger_cold_store_compact(store.get(), UINT64_MAX, UINT64_MAX);
    (void)ledger_cold_store_retain_below(store.get(), max_seq, 0);
    (void)ledger_cold_store_prune_below(store.get(), min_seq + 1);
    (void)scan(store.get(), 0, 0, nullptr, &check);
  }
  if ((work & 2) != 0) {
    (void)ledger_cold_store_prune_at_or_above(store.get(), min_seq + 2, nullptr);
    ledger_cold_store_truncate(store.get());
    (void)scan(store.get(), 0, 0, nullptr, &check);
  }
  ledger_cold_store_close(store.get());
  return 0;
}
