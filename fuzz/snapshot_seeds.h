// Seed snapshots for the two snapshot harnesses (the file readers and the chunked install): one file per format
// version the store's writer produces, 1 and 3..8, all made by snapshot_store_write_content; and the re-seal both
// harnesses apply on request, which puts back every CRC the writer computes so mutations reach the checks behind.
// Invariant: every seed is a file the program itself would publish. Used by fuzz_snapshot_file.cpp and
// fuzz_snapshot_install.cpp.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ledger_pending_index.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_registry_records.h"
#include "harness_support.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_partition_index.h"
#include "store/snapshot_store.h"
#include "twophase/ledger_pending.h"

namespace fuzz {

// The snapshot file name inside a snapshot directory.
constexpr const char* SNAPSHOT_SEED_FILE = "state_snapshot.dat";

// version 1, 3..7 as asked, 8 = 7 with feature records staged. The file's bytes, empty on failure.
inline std::string snapshot_seed(uint32_t version, uint32_t accounts_n) {
  std::string dir = fresh_dir("snapshot-seed");
  std::vector<AccountRecord> accounts(accounts_n);
  for (uint32_t i = 0; i < accounts_n; i++) {
    AccountRecord r{};
    put_u64le(r.bytes + AccountRecord::ID, 1000 + i);
    put_u32le(r.bytes + AccountRecord::LEDGER, 1);
    put_u32le(r.bytes + AccountRecord::CURRENCY, 840);
    put_u16le(r.bytes + AccountRecord::FLAGS, ACCOUNT_FLAG_CREDIT_NORMAL);
    put_u64le(r.bytes + AccountRecord::CREDITS_POSTED, 500 + i);
    put_u64le(r.bytes + AccountRecord::RECORD_SEQ, 10 + i);
    acct_store_image(&r, &accounts[i]);
  }
  LedgerRecord ledger{};
  ledger.ledger_id = 1;
  ledger.currency = 840;
  ledger.active = 1;
  ledger.created_at = 1700000000;
  SourceRecord source{};
  source.numeric = 7;
  strcpy(source.alpha, "BRANCH7");
  source.active = 1;
  CurrencyRecord currency{};
  currency.numeric = 840;
  strcpy(currency.alpha, "USD");
  currency.scale = 2;
  currency.active = 1;
  strcpy(currency.name, "US dollar");
  SourceAllowPair allow{1, 7};
  SnapshotLanesInfo lanes{};
  lanes.lane_count = 2;
  lanes.global_seq = 42;
  lanes.lane_seqs[0] = 20;
  lanes.lane_seqs[1] = 22;
  SnapshotChainInfo chain{};
  chain.entry_count = 2;
  chain.mode = 1;
  uint8_t head[32];
  for (uint32_t i = 0; i < 32; i++)
    head[i] = uint8_t(i * 5 + 3);
  snapshot_chain_entry_set(&chain.entries[0], 20, 1, head);
  snapshot_chain_entry_set(&chain.entries[1], 22, 0, nullptr);

  PendingCacheEntry hold{};
  memset(hold.transfer_id, 0x5A, sizeof hold.transfer_id);
  put_u64le(hold.debit_account, 1000);
  put_u64le(hold.credit_account, 1001);
  hold.ledger_id = 1;
  hold.currency_id = 840;
  hold.amount = 250;
  hold.hlc = 1700000000000ULL << 16;
  hold.stamp_seq = 41;
  hold.leg_count = 1;
  hold.txn_id_len = 4;
  memcpy(hold.txn_id, "hold", 5);
  hold.live = 1;
  uint8_t pending[PENDING_SNAPSHOT_RECORD_BYTES];
  pending_snapshot_record_encode(&hold, pending);

  // The dedup body is what the partition index serialises (here an index with nothing in it).
  PartitionIndex index{};
  uint8_t* dedup = nullptr;
  uint64_t dedup_len = 0;
  bool have_index = partition_index_init_ex(&index, nullptr, 4, 64, 0, 0) == 0;
  if (have_index) (void)pidx_store_serialize_dedup(&index, 40, &dedup, &dedup_len);

  SnapshotContent c{};
  c.accounts = accounts.data();
  c.account_count = accounts_n;
  c.ledgers = &ledger;
  c.ledger_count = 1;
  c.sources = &source;
  c.source_count = 1;
  c.currencies = &currency;
  c.currency_count = 1;
  c.allow = &allow;
  c.allow_count = 1;
  c.lanes = &lanes;
  c.chain = &chain;
  c.pending = pending;
  c.pending_len = version >= 7 ? sizeof pending : 0;
  c.dedup = dedup;
  c.dedup_len = uint32_t(dedup_len);
  c.seq = 42;
  c.term = 3;
  snapshot_store_stage_currency_enforcement(1);
  snapshot_store_stage_feature_mask(0x5);
  snapshot_store_stage_replay_hole(version >= 6 ? 17 : 0);
  snapshot_store_stage_history_floor(version >= 6 ? 9 : 0);
  if (version == 8) {
    FeatureSet features;
    ledger_features_init(&features);
    (void)ledger_features_set_mask(&features, ledger_features_supported_mask());
    ledger_features_set_hp_activation(&features, 30, 1700000000000ULL << 16);
    uint8_t records[SNAPSHOT_FACT_MAX];
    size_t n = ledger_features_encode_records(&features, records, sizeof records);
    snapshot_store_stage_feature_records(records, n);
  }
  int rc = snapshot_store_write_content(dir.c_str(), &c, version == 8 ? 7 : version);
  if (dedup != nullptr) pidx_dedup_free(dedup);
  if (have_index) partition_index_destroy(&index);
  snapshot_store_stage_currency_enforcement(0);
  snapshot_store_stage_feature_mask(0);
  snapshot_store_stage_replay_hole(0);
  snapshot_store_stage_history_floor(0);
  snapshot_store_stage_feature_records(nullptr, 0);
  std::string bytes = rc == 0 ? read_file(dir + "/" + SNAPSHOT_SEED_FILE) : std::string();
  remove_tree(dir);
  return bytes;
}

// The versions the writer produces, in seed order.
constexpr uint32_t SNAPSHOT_SEED_VERSIONS[] = {1, 3, 4, 5, 6, 7, 8};

// ---------------------------------------------------------------------------------------------------------
// Re-seal. The walk follows the sections in file order as the whole-file check does, trusting the counts and
// lengths the (mutated) file holds; it stops at the first section whose magic is not where the layout puts it or
// whose body runs past the end, leaving the rest as it is. Offsets are the file format's.

// A section header of hdr_bytes at payload offset p, with the given magic.
inline bool snapshot_section_at(const uint8_t* pl, uint64_t len, uint64_t p, uint64_t hdr_bytes, uint32_t magic) {
  return p <= len && hdr_bytes <= len - p && get_u32le(pl + p) == magic;
}

// True when a body of n bytes follows a header of hdr_bytes at p.
inline bool snapshot_body_fits(uint64_t len, uint64_t p, uint64_t hdr_bytes, uint64_t n) {
  return n <= len - p - hdr_bytes;
}

// A guarded record (value, CRC over its magic and value): the writer leaves both zero for a zero value.
inline void snapshot_reseal_tail_record(uint8_t* h, size_t value_at, size_t crc_at, uint32_t magic) {
  uint64_t value = get_u64le(h + value_at);
  uint8_t b[12];
  put_u32le(b, magic);
  put_u64le(b + 4, value);
  put_u32le(h + crc_at, value != 0 ? wal_crc32(b, sizeof b) : 0);
}

// Section CRCs of an unsealed payload of the given version.
inline void snapshot_reseal_sections(uint8_t* pl, uint64_t len, const SnapshotFileHeader& h) {
  uint64_t p = uint64_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  if (h.version == 1 || p > len) return;
  // REGS: the four registry arrays, counts at 8..20, CRC at 24.
  if (!snapshot_section_at(pl, len, p, 32, SNAP_SECTION_REGS)) return;
  uint8_t* s = pl + p;
  uint64_t arrays = uint64_t(get_u32le(s + 8)) * LEDGER_RECORD_SIZE + uint64_t(get_u32le(s + 12)) * SOURCE_RECORD_SIZE +
                    uint64_t(get_u32le(s + 16)) * CURRENCY_RECORD_SIZE +
                    uint64_t(get_u32le(s + 20)) * SOURCE_ALLOW_PAIR_SIZE;
  if (!snapshot_body_fits(len, p, 32, arrays)) return;
  put_u32le(s + 24, wal_crc32(s + 32, size_t(arrays)));
  p += 32 + arrays;
  // GCLC: configuration body (length 8, CRC 12, zero when empty) and the feature-mask record at 16..31.
  if (!snapshot_section_at(pl, len, p, 32, SNAP_SECTION_GCLC)) return;
  s = pl + p;
  uint64_t n = get_u32le(s + 8);
  if (!snapshot_body_fits(len, p, 32, n)) return;
  put_u32le(s + 12, n != 0 ? wal_crc32(s + 32, size_t(n)) : 0);
  put_u32le(s + 28, get_u64le(s + 16) != 0 ? wal_crc32(s + 16, 12) : 0);
  p += 32 + n;
  if (h.version < 4) return;
  // SENL: lane seqs (count 8, CRC 12) behind a 64- or 96-byte header; the hole and floor records.
  if (!snapshot_section_at(pl, len, p, 64, SNAP_SECTION_SENL)) return;
  s = pl + p;
  uint64_t shs = get_u16le(s + 6);
  if ((shs != 64 && shs != 96) || shs > len - p) return;
  n = 8 * uint64_t(get_u32le(s + 8));
  if (!snapshot_body_fits(len, p, shs, n)) return;
  put_u32le(s + 12, wal_crc32(s + shs, size_t(n)));
  snapshot_reseal_tail_record(s, 52, 60, SNAP_RECORD_RHOL);
  if (shs == 96) snapshot_reseal_tail_record(s, 64, 72, SNAP_RECORD_HPFL);
  p += shs + n;
  if (h.version < 5) return;
  // DEDP: the dedup body, length at 8 (version 1) or 16 (version 2), CRC 12 (zero when empty).
  if (!snapshot_section_at(pl, len, p, 32, SNAP_SECTION_DEDP)) return;
  s = pl + p;
  uint16_t dv = get_u16le(s + 4);
  if (dv != 1 && dv != 2) return;
  n = dv == 1 ? get_u32le(s + 8) : get_u64le(s + 16);
  if (!snapshot_body_fits(len, p, 32, n)) return;
  put_u32le(s + 12, n != 0 ? wal_crc32(s + 32, size_t(n)) : 0);
  p += 32 + n;
  if (h.version < 6) return;
  // CHNS: chain entries (count 8), CRC 12 over them and then the mode byte at 16 when it is not zero.
  if (!snapshot_section_at(pl, len, p, 32, SNAP_SECTION_CHNS)) return;
  s = pl + p;
  n = uint64_t(get_u32le(s + 8)) * SnapshotChainEntry::SIZE;
  if (!snapshot_body_fits(len, p, 32, n)) return;
  uint8_t mode = s[16];
  uint32_t state = wal_crc32_continue(0xFFFFFFFFu, s + 32, size_t(n));
  if (mode != 0) state = wal_crc32_continue(state, &mode, 1);
  put_u32le(s + 12, ~state);
  p += 32 + n;
  if (h.version < 7) return;
  // SDNP (only when holds were given): record count 8, CRC 16.
  if (snapshot_section_at(pl, len, p, 32, SNAP_SECTION_SDNP)) {
    s = pl + p;
    n = uint64_t(get_u32le(s + 8)) * SNAPSHOT_PENDING_RECORD_BYTES;
    if (!snapshot_body_fits(len, p, 32, n)) return;
    put_u32le(s + 16, wal_crc32(s + 32, size_t(n)));
    p += 32 + n;
  }
  if (h.version < 8) return;
  // FACT, then HCOV when present: length 8, CRC 12.
  for (uint32_t magic : {SNAP_SECTION_FACT, SNAP_SECTION_HCOV}) {
    if (!snapshot_section_at(pl, len, p, 32, magic)) return;
    s = pl + p;
    n = get_u32le(s + 8);
    if (!snapshot_body_fits(len, p, 32, n)) return;
    put_u32le(s + 12, wal_crc32(s + 32, size_t(n)));
    p += 32 + n;
  }
}

// Every CRC of a snapshot file in the order the writer computes them: the sections, the account CRC in the tag
// (when the header says the tag holds one), the header. A sealed payload is ciphertext under the seal's tag, and
// only its header CRC is put back.
inline void snapshot_reseal(uint8_t* f, size_t size) {
  if (size < SNAPSHOT_HEADER_BYTES) return;
  SnapshotFileHeader h;
  snapshot_header_decode(f, &h);
  if ((h.flags & SNAPSHOT_FLAG_SEALED) == 0) {
    uint8_t* pl = f + SNAPSHOT_HEADER_BYTES;
    uint64_t len = size - SNAPSHOT_HEADER_BYTES;
    snapshot_reseal_sections(pl, len, h);
    uint64_t accounts = uint64_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
    if ((h.flags & SNAPSHOT_FLAG_PAYLOAD_CRC) != 0 && accounts <= len)
      put_u32le(f + SNAP_HDR_TAG, wal_crc32(pl, size_t(accounts)));
  }
  put_u32le(f + SNAP_HDR_CRC, snapshot_header_crc(f));
}

}  // namespace fuzz
