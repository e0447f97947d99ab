// The feature set: which cluster-wide behaviours are active, where the position-sensitive ones were
// activated, the export-lease-owner table, and the TLV records that carry positions and table in snapshots.
// Invariant: bits are only added while the engine runs (never outside the supported mask), activation
// positions are written once, and a record block that fails validation never half-replaces the owner table.
// Callers: engine open, metadata apply (activation frames, lease owners), snapshot writers and loaders.
#include <string.h>

#include "engine/ledger_registry.h"
#include "foundation/ledger_endian.h"

namespace {

// Each record is a 32-bit type, a 16-bit version and a 16-bit payload length, all little-endian,
// followed by the payload. The length does not count these 8 bytes.
constexpr size_t FEATURE_RECORD_HEADER_SIZE = 8;
constexpr size_t HP_PAYLOAD_SIZE = 16;
constexpr size_t JFS_PAYLOAD_SIZE = 8;
// Three 64-bit words in this order: lease key, owner tag, wall time. The 8-byte payload head
// before the rows is the row count and a zero word.
constexpr size_t ELO_ROW_SIZE = 24;
constexpr size_t ELO_PAYLOAD_HEAD = 8;
constexpr uint16_t FEATURE_RECORD_VERSION = 1;
// Ids that answer active whatever the mask says.
constexpr uint64_t FEATURE_ALWAYS_ANSWER_MASK = 0x353;  // ids 0, 1, 4, 6, 8, 9

// A spin lock over owner_count and owner_rows; the acquire here pairs with the release in
// owner_unlock. It is not recursive: calling a public elo function while holding it would spin
// forever. The helpers ending in _locked expect it to be held.
void owner_lock(FeatureSet* set) {
  while (set->owner_lock.exchange(1, std::memory_order_acquire) != 0) {
  }
}
void owner_unlock(FeatureSet* set) { set->owner_lock.store(0, std::memory_order_release); }

// The result is signed so that -1 can mean absent beside every 32-bit row index. Rows at or past
// owner_count are not looked at.
int64_t owner_find_locked(const FeatureSet* set, uint64_t key) {
  for (uint32_t i = 0; i < set->owner_count; i++) {
    if (set->owner_rows[i].lease_key == key) return i;
  }
  return -1;
}

// The row applying a new key to a full table replaces: the oldest wall time, the smaller key on a tie.
uint32_t owner_victim_locked(const FeatureSet* set) {
  // Keys are unique in the table, so wall time plus key orders the rows completely and the choice
  // does not depend on row position. With (key 9, wall 100), (key 4, wall 100), (key 1, wall 200)
  // the victim is the second row: the time ties and 4 is below 9.
  uint32_t victim = 0;
  for (uint32_t i = 1; i < set->owner_count; i++) {
    const ExportLeaseOwnerRow& a = set->owner_rows[i];
    const ExportLeaseOwnerRow& b = set->owner_rows[victim];
    if (a.wall_ms < b.wall_ms || (a.wall_ms == b.wall_ms && a.lease_key < b.lease_key)) victim = i;
  }
  return victim;
}

void put_record_header(uint8_t* p, uint32_t type, uint16_t length) {
  put_u32le(p, type);
  put_u16le(p + 4, FEATURE_RECORD_VERSION);
  put_u16le(p + 6, length);
}

}  // namespace

const char* ledger_features_name(uint32_t id) {
  switch (id) {
    case FEATURE_RESERVE_EXPIRY: return "reserve-expiry";
    case FEATURE_SNAPSHOT_CLUSTER_CONFIG: return "snapshot-cluster-config";
    case FEATURE_HISTORY_PURGE: return "history-purge";
    case FEATURE_JOIN_FULL_SYNC: return "join-full-sync";
    case FEATURE_LEDGER_REGISTRY_EXPLICIT: return "ledger-registry-explicit";
    case FEATURE_LEDGER_REGISTRY_ENFORCE: return "ledger-registry-enforce";
    case FEATURE_EXPORT_LEASE_OWNER: return "export-lease-owner";
    case FEATURE_JOIN_FULL_V3: return "join-full-v3";
    default: return nullptr;
  }
}

// Writes the table without taking the lock, so it has to finish before another thread can reach
// the set.
void ledger_features_init(FeatureSet* set) {
  if (set == nullptr) return;
  set->active_mask.store(FEATURE_ALWAYS_ON_MASK);
  set->hp_activation_seq.store(0);
  set->hp_activation_hlc.store(0);
  set->jfs_activation_seq.store(0);
  set->owner_lock.store(0);
  set->owner_count = 0;
  memset(set->owner_rows, 0, sizeof set->owner_rows);
}

uint64_t ledger_features_supported_mask(void) { return FEATURE_SUPPORTED_MASK; }

// Returns the stored bits alone; the ids that ledger_features_is_active answers from
// FEATURE_ALWAYS_ANSWER_MASK are not added. A null set gives an empty mask.
uint64_t ledger_features_activated_mask(const FeatureSet* set) {
  return set == nullptr ? 0 : set->active_mask.load(std::memory_order_acquire);
}

bool ledger_features_supports_all_active(uint64_t mask) { return (mask & ~FEATURE_SUPPORTED_MASK) == 0; }

bool ledger_features_is_active(const FeatureSet* set, uint32_t id) {
  // The range check comes before the shifts, because shifting a 64-bit value by 64 or more is
  // undefined.
  if (set == nullptr || id > FEATURE_ID_MAX) return false;
  // For id 4, 0x353 >> 4 is 0x35, whose low bit is set, so the answer is true without reading the
  // mask. For id 5 the shift gives 0x1A, low bit clear, and the stored mask decides.
  if ((FEATURE_ALWAYS_ANSWER_MASK >> id) & 1) return true;
  return (set->active_mask.load(std::memory_order_acquire) >> id) & 1;
}

LedgerStatus ledger_features_activate(FeatureSet* set, uint32_t id) {
  if (set == nullptr || id > FEATURE_ID_MAX || ((FEATURE_SUPPORTED_MASK >> id) & 1) == 0) return ERR_CONFIG;
  // An atomic OR keeps bits that other threads set at the same moment; activating an id twice
  // changes nothing.
  set->active_mask.fetch_or(uint64_t(1) << id, std::memory_order_acq_rel);
  return OK;
}

// Replaces the whole mask instead of adding to it: a bit missing from both the argument and
// FEATURE_ALWAYS_ON_MASK ends up clear. A mask with an unsupported bit is refused and the stored
// one stays.
LedgerStatus ledger_features_set_mask(FeatureSet* set, uint64_t mask) {
  if (set == nullptr || !ledger_features_supports_all_active(mask)) return ERR_CONFIG;
  set->active_mask.store(mask | FEATURE_ALWAYS_ON_MASK, std::memory_order_release);
  return OK;
}

void ledger_features_set_hp_activation(FeatureSet* set, uint64_t seq, HlcTimestamp hlc) {
  if (set == nullptr || seq == 0) return;
  uint64_t expected = 0;
  // Seq 0 means not activated, so the exchange from 0 succeeds once. After (100, h1), a call with
  // (250, h2) changes neither field, because the loser also skips the clock store.
  if (set->hp_activation_seq.compare_exchange_strong(expected, seq, std::memory_order_acq_rel)) {
    set->hp_activation_hlc.store(hlc, std::memory_order_release);
  }
}

uint64_t ledger_features_hp_activation_seq(const FeatureSet* set) {
  return set == nullptr ? 0 : set->hp_activation_seq.load(std::memory_order_acquire);
}

HlcTimestamp ledger_features_hp_activation_hlc(const FeatureSet* set) {
  return set == nullptr ? 0 : set->hp_activation_hlc.load(std::memory_order_acquire);
}

void ledger_features_set_jfs_activation(FeatureSet* set, uint64_t seq) {
  if (set == nullptr || seq == 0) return;
  uint64_t expected = 0;
  // The result is ignored on purpose: losing the exchange means a position is already recorded,
  // and that one stays.
  set->jfs_activation_seq.compare_exchange_strong(expected, seq, std::memory_order_acq_rel);
}

uint64_t ledger_features_jfs_activation_seq(const FeatureSet* set) {
  return set == nullptr ? 0 : set->jfs_activation_seq.load(std::memory_order_acquire);
}

// The out values are copied under the lock and written only on a hit; on a miss they keep what the
// caller put there. Either pointer may be null.
bool ledger_features_elo_lookup(FeatureSet* set, uint64_t key, uint64_t* owner_out, uint64_t* wall_ms_out) {
  if (set == nullptr) return false;
  owner_lock(set);
  int64_t at = owner_find_locked(set, key);
  if (at >= 0) {
    if (owner_out != nullptr) *owner_out = set->owner_rows[at].owner_tag;
    if (wall_ms_out != nullptr) *wall_ms_out = set->owner_rows[at].wall_ms;
  }
  owner_unlock(set);
  return at >= 0;
}

// A known key is overwritten in place, without comparing wall times. A new key is appended while
// there is room, and otherwise takes the victim's row, leaving the count unchanged. Key 0 is
// ignored, and the decoder refuses it too.
void ledger_features_elo_apply(FeatureSet* set, uint64_t key, uint64_t owner, uint64_t wall_ms) {
  if (set == nullptr || key == 0) return;
  owner_lock(set);
  int64_t at = owner_find_locked(set, key);
  if (at < 0) {
    if (set->owner_count < EXPORT_LEASE_OWNER_ROWS) {
      at = set->owner_count++;
    } else {
      at = owner_victim_locked(set);
    }
  }
  set->owner_rows[at] = ExportLeaseOwnerRow{key, owner, wall_ms};
  owner_unlock(set);
}

// Tells in advance which row ledger_features_elo_apply would replace for this key, using the same
// victim rule. It returns 0 when the key is present or a row is free. The answer holds only until
// another apply, clear or decode changes the table, since the lock is released on return.
int ledger_features_elo_victim(FeatureSet* set, uint64_t key, ExportLeaseOwnerRow* row_out) {
  if (set == nullptr) return 0;
  int evicts = 0;
  owner_lock(set);
  if (owner_find_locked(set, key) < 0 && set->owner_count >= EXPORT_LEASE_OWNER_ROWS) {
    evicts = 1;
    if (row_out != nullptr) *row_out = set->owner_rows[owner_victim_locked(set)];
  }
  owner_unlock(set);
  return evicts;
}

void ledger_features_elo_clear(FeatureSet* set) {
  if (set == nullptr) return;
  owner_lock(set);
  set->owner_count = 0;
  memset(set->owner_rows, 0, sizeof set->owner_rows);
  owner_unlock(set);
}

uint32_t ledger_features_elo_count(FeatureSet* set) {
  if (set == nullptr) return 0;
  owner_lock(set);
  uint32_t n = set->owner_count;
  owner_unlock(set);
  return n;
}

// Encodes the position records and, when asked, the owner table; 0 when the buffer is too small.
size_t ledger_features_encode_block(FeatureSet* set, uint8_t* buffer, size_t capacity, bool with_owner_table) {
  // A result of 0 also occurs with a large enough buffer, when no position is set and the table is
  // not written.
  if (set == nullptr || buffer == nullptr) return 0;
  size_t used = 0;
  uint64_t hp_seq = set->hp_activation_seq.load(std::memory_order_acquire);
  if (hp_seq != 0) {
    // The subtraction cannot wrap: used grows only after a check like this one has passed, so it
    // never exceeds capacity.
    if (capacity - used < FEATURE_RECORD_HEADER_SIZE + HP_PAYLOAD_SIZE) return 0;
    put_record_header(buffer + used, FEATURE_RECORD_HP_ACTIVATION, HP_PAYLOAD_SIZE);
    put_u64le(buffer + used + 8, hp_seq);
    put_u64le(buffer + used + 16, set->hp_activation_hlc.load(std::memory_order_acquire));
    used += FEATURE_RECORD_HEADER_SIZE + HP_PAYLOAD_SIZE;
  }
  uint64_t jfs_seq = set->jfs_activation_seq.load(std::memory_order_acquire);
  if (jfs_seq != 0) {
    if (capacity - used < FEATURE_RECORD_HEADER_SIZE + JFS_PAYLOAD_SIZE) return 0;
    put_record_header(buffer + used, FEATURE_RECORD_JFS_ACTIVATION, JFS_PAYLOAD_SIZE);
    put_u64le(buffer + used + 8, jfs_seq);
    used += FEATURE_RECORD_HEADER_SIZE + JFS_PAYLOAD_SIZE;
  }
  // With the feature active, even an empty table gets a record, of 16 bytes. Decoding it empties
  // the receiver's table, which leaving the record out would not do.
  if (with_owner_table && ((set->active_mask.load(std::memory_order_acquire) >> FEATURE_EXPORT_LEASE_OWNER) & 1)) {
    // Held from reading the count to copying the last row, so that the two agree. The early return
    // below has to release it as well.
    owner_lock(set);
    uint32_t rows = set->owner_count;
    // Three rows give a payload of 8 + 3 * 24 = 80 bytes and a record of 88. The length word has
    // 16 bits, which limits the table to 2730 rows (65528 bytes).
    size_t payload = ELO_PAYLOAD_HEAD + ELO_ROW_SIZE * rows;
    if (capacity - used < FEATURE_RECORD_HEADER_SIZE + payload) {
      owner_unlock(set);
      return 0;
    }
    uint8_t* p = buffer + used;
    put_record_header(p, FEATURE_RECORD_ELO_TABLE, uint16_t(payload));
    put_u32le(p + 8, rows);
    put_u32le(p + 12, 0);
    for (uint32_t i = 0; i < rows; i++) {
      uint8_t* row = p + 8 + ELO_PAYLOAD_HEAD + ELO_ROW_SIZE * i;
      put_u64le(row, set->owner_rows[i].lease_key);
      put_u64le(row + 8, set->owner_rows[i].owner_tag);
      put_u64le(row + 16, set->owner_rows[i].wall_ms);
    }
    owner_unlock(set);
    used += FEATURE_RECORD_HEADER_SIZE + payload;
  }
  return used;
}

size_t ledger_features_encode_records(FeatureSet* set, uint8_t* buffer, size_t capacity) {
  return ledger_features_encode_block(set, buffer, capacity, true);
}

// Records take effect one at a time, so an error in a later record leaves the earlier ones
// applied. Positions go through the write-once setters, so one that is already set in the set wins
// over the block.
LedgerStatus ledger_features_decode_records(FeatureSet* set, const uint8_t* block, size_t length) {
  if (set == nullptr || (length > 0 && block == nullptr)) return ERR_CONFIG;
  size_t at = 0;
  while (at < length) {
    if (length - at < FEATURE_RECORD_HEADER_SIZE) return ERR_CORRUPTION;
    uint32_t type = get_u32le(block + at);
    uint16_t version = get_u16le(block + at + 4);
    uint16_t payload_len = get_u16le(block + at + 6);
    // Written as a subtraction so that nothing can overflow; the check above ensures that at least
    // 8 bytes remain.
    if (payload_len > length - at - FEATURE_RECORD_HEADER_SIZE) return ERR_CORRUPTION;
    if (version != FEATURE_RECORD_VERSION) return ERR_CORRUPTION;
    const uint8_t* payload = block + at + FEATURE_RECORD_HEADER_SIZE;
    if (type == FEATURE_RECORD_HP_ACTIVATION) {
      if (payload_len != HP_PAYLOAD_SIZE) return ERR_CORRUPTION;
      uint64_t seq = get_u64le(payload);
      // Zero stands for not activated and the setter would silently drop it, so a record carrying
      // it is refused.
      if (seq == 0) return ERR_CORRUPTION;
      ledger_features_set_hp_activation(set, seq, get_u64le(payload + 8));
    } else if (type == FEATURE_RECORD_JFS_ACTIVATION) {
      if (payload_len != JFS_PAYLOAD_SIZE) return ERR_CORRUPTION;
      uint64_t seq = get_u64le(payload);
      if (seq == 0) return ERR_CORRUPTION;
      ledger_features_set_jfs_activation(set, seq);
    } else if (type == FEATURE_RECORD_ELO_TABLE) {
      if (payload_len < ELO_PAYLOAD_HEAD) return ERR_CORRUPTION;
      uint32_t rows = get_u32le(payload);
      // The row count is bounded before it sizes the product and indexes the local array. Two rows
      // require a payload of exactly 56 bytes.
      if (get_u32le(payload + 4) != 0 || rows > EXPORT_LEASE_OWNER_ROWS ||
          payload_len != ELO_PAYLOAD_HEAD + ELO_ROW_SIZE * rows) {
        return ERR_CORRUPTION;
      }
      // Rows are decoded and checked in a local copy first; a bad row returns before the live
      // table is touched.
      ExportLeaseOwnerRow decoded[EXPORT_LEASE_OWNER_ROWS];
      for (uint32_t i = 0; i < rows; i++) {
        const uint8_t* row = payload + ELO_PAYLOAD_HEAD + ELO_ROW_SIZE * i;
        decoded[i] = ExportLeaseOwnerRow{get_u64le(row), get_u64le(row + 8), get_u64le(row + 16)};
        if (decoded[i].lease_key == 0 || decoded[i].owner_tag == 0) return ERR_CORRUPTION;
        // A lookup stops at the first matching row, so a second row with the same key could never
        // be found.
        for (uint32_t j = 0; j < i; j++) {
          if (decoded[j].lease_key == decoded[i].lease_key) return ERR_CORRUPTION;
        }
      }
      owner_lock(set);
      memset(set->owner_rows, 0, sizeof set->owner_rows);
      for (uint32_t i = 0; i < rows; i++) set->owner_rows[i] = decoded[i];
      set->owner_count = rows;
      owner_unlock(set);
    } else {
      // An unknown type is refused, not skipped, so a new record type has to be handled here
      // before a block may contain it.
      return ERR_CORRUPTION;
    }
    at += FEATURE_RECORD_HEADER_SIZE + payload_len;
  }
  return OK;
}
