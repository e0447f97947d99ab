// Fuzzes the feature-set readers: features.dat as boot and the command-line tool read it (ledger_features_load,
// with its version probe), and the feature record block a snapshot carries (ledger_features_decode_records).
// Byte 0 holds the options: bit 0 picks the reader (clear: the file, set: the block); bit 1 first puts back the
// file's trailing CRC as the writer computes it, so mutated masks, positions and records get past it. The rest is
// the file or the block. A fresh set per input. Oracle: what is accepted goes through the program's own writer and
// reads back to the same mask, positions and owner table.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ledger_export_lease.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"

namespace {

constexpr size_t BLOCK_CAPACITY = FEATURE_RECORD_BLOCK_MAX * 2;

// Options in byte 0.
constexpr uint8_t OPT_BLOCK = 0x01;
// Mutated bytes almost never keep the file's CRC right, so nearly every file would stop there; with this bit the
// harness first writes the CRC the writer would have written for the fuzzed header and block.
constexpr uint8_t OPT_FIX_CRCS = 0x02;

// The file's layout (versions 3 and 4; version 1 is the bare 16-byte header and has no CRC): the block length
// at 32, the block at 36, then the CRC of everything before it.
constexpr size_t FILE_BLOCK_LEN_AT = 32;
constexpr size_t FILE_BLOCK_AT = 36;

struct FeatureFacts {
  uint64_t mask;
  uint64_t hp_seq;
  uint64_t hp_hlc;
  uint64_t jfs_seq;
  uint32_t owners;
  ExportLeaseOwnerRow rows[EXPORT_LEASE_OWNER_ROWS];
};

FeatureFacts facts_of(FeatureSet* set) {
  FeatureFacts f{};
  f.mask = ledger_features_activated_mask(set);
  f.hp_seq = ledger_features_hp_activation_seq(set);
  f.hp_hlc = ledger_features_hp_activation_hlc(set);
  f.jfs_seq = ledger_features_jfs_activation_seq(set);
  f.owners = ledger_features_elo_count(set);
  for (uint32_t i = 0; i < f.owners && i < EXPORT_LEASE_OWNER_ROWS; i++)
    f.rows[i] = set->owner_rows[i];
  return f;
}

bool same_positions(const FeatureFacts& a, const FeatureFacts& b) {
  return a.mask == b.mask && a.hp_seq == b.hp_seq && a.hp_hlc == b.hp_hlc && a.jfs_seq == b.jfs_seq;
}

bool same_owners(const FeatureFacts& a, const FeatureFacts& b) {
  if (a.owners != b.owners) return false;
  for (uint32_t i = 0; i < a.owners; i++) {
    if (a.rows[i].lease_key != b.rows[i].lease_key || a.rows[i].owner_tag != b.rows[i].owner_tag ||
        a.rows[i].wall_ms != b.rows[i].wall_ms) {
      return false;
    }
  }
  return true;
}

// Sets the seeds start from: a fresh set, one with both activation positions, one with owner rows too.
void fill(FeatureSet* set, int variant) {
  ledger_features_init(set);
  if (variant >= 1) {
    ledger_features_activate(set, FEATURE_HISTORY_PURGE);
    ledger_features_activate(set, FEATURE_JOIN_FULL_SYNC);
    ledger_features_set_hp_activation(set, 4242, 0x0001234500000007ULL);
    ledger_features_set_jfs_activation(set, 5151);
  }
  if (variant >= 2) {
    for (uint64_t i = 1; i <= 3; i++)
      ledger_features_elo_apply(set, 0x1000 + i, export_lease_owner_tag(0xABCDEF00 + i), 1700000000000ULL + i);
  }
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  std::string scratch = fuzz::fresh_dir("seeds");
  std::string path = scratch + "/features.dat";
  for (int variant = 0; variant <= 2; variant++) {
    FeatureSet set;
    fill(&set, variant);
    // The file: as the engine writes it now (version 4), and as a store from before the export-lease owner gate
    // holds it (versions 1 and 3, without bit 8 in the mask).
    for (int older = 0; older <= 1; older++) {
      if (older != 0) set.active_mask.store(set.active_mask.load() & ~(uint64_t(1) << FEATURE_EXPORT_LEASE_OWNER));
      ok &= ledger_features_save(&set, path.c_str()) == OK;
      std::string name = "file_v" + std::to_string(variant) + (older ? "_old" : "");
      std::string file = fuzz::read_file(path);
      ok &= fuzz::save_seed(dir, name, std::string(1, '\0') + file);
      ok &= fuzz::save_seed(dir, name + "_fixed", std::string(1, char(OPT_FIX_CRCS)) + file);
    }
    fill(&set, variant);
    uint8_t block[BLOCK_CAPACITY];
    size_t n = ledger_features_encode_records(&set, block, sizeof block);
    ok &= n > 0;
    ok &= fuzz::save_seed(dir, "block_v" + std::to_string(variant),
                          std::string(1, char(OPT_BLOCK)) + std::string(reinterpret_cast<const char*>(block), n));
  }
  return ok;
}

// Puts back the CRC a version 3 or 4 file ends with, over the header, the length word and the block the length
// names, as ledger_features_save computes it. Files too short for the block they announce are left as they are.
void fix_file_crc(std::vector<uint8_t>* file) {
  uint8_t* b = file->data();
  if (file->size() < FILE_BLOCK_AT) return;
  uint32_t version = get_u32le(b + 4);
  if (version != 3 && version != 4) return;
  uint64_t crc_at = FILE_BLOCK_AT + uint64_t(get_u32le(b + FILE_BLOCK_LEN_AT));
  if (crc_at + 4 > file->size()) return;
  put_u32le(b + crc_at, wal_crc32(b, size_t(crc_at)));
}

void check_file(const uint8_t* data, size_t size, bool fix_crcs) {
  std::string dir = fuzz::fresh_dir("features");
  std::string path = dir + "/features.dat";
  std::vector<uint8_t> file(data, data + size);
  if (fix_crcs) fix_file_crc(&file);
  fuzz::write_file(path, file.data(), file.size());
  uint32_t version = 0;
  (void)ledger_features_probe_unsupported(path.c_str(), &version);
  FeatureSet set;
  ledger_features_init(&set);
  if (ledger_features_load(&set, path.c_str()) != OK) return;
  // Accepted: written back by the program's writer, it must read the same (the owner table stays in snapshots).
  FeatureFacts loaded = facts_of(&set);
  std::string again = dir + "/again.dat";
  if (ledger_features_save(&set, again.c_str()) != OK) abort();
  FeatureSet reread;
  ledger_features_init(&reread);
  if (ledger_features_load(&reread, again.c_str()) != OK) abort();
  if (!same_positions(loaded, facts_of(&reread))) abort();
  if (ledger_features_probe_unsupported(again.c_str(), &version) != 0) abort();
}

void check_block(const uint8_t* data, size_t size) {
  FeatureSet set;
  ledger_features_init(&set);
  if (ledger_features_decode_records(&set, size == 0 ? nullptr : data, size) != OK) return;
  FeatureFacts decoded = facts_of(&set);
  uint8_t block[BLOCK_CAPACITY];
  size_t n = ledger_features_encode_records(&set, block, sizeof block);
  if (n == 0) abort();
  FeatureSet reread;
  ledger_features_init(&reread);
  if (ledger_features_decode_records(&reread, block, n) != OK) abort();
  FeatureFacts back = facts_of(&reread);
  if (!same_positions(decoded, back) || !same_owners(decoded, back)) abort();
  uint8_t block2[BLOCK_CAPACITY];
  size_t n2 = ledger_features_encode_records(&reread, block2, sizeof block2);
  if (n2 != n || memcmp(block, block2, n) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & OPT_BLOCK) == 0) {
    check_file(data + 1, size - 1, (data[0] & OPT_FIX_CRCS) != 0);
  } else {
    check_block(data + 1, size - 1);
  }
  return 0;
}
