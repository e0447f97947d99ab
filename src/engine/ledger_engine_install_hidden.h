// The install-hidden set: this node's own history records an install proved unbacked, by (segment, slot). The core
// holds it because the boot scan filters with it and every history reader consults it; checkpoint builds it.
// Invariant: a published set is never changed; a writer builds a private one and swaps the pointer under the lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

struct LedgerEngine;
struct TxnSegmentRecord;

constexpr uint8_t INSTALL_HIDDEN_KIND_HIDDEN = 1;
constexpr uint8_t INSTALL_HIDDEN_KIND_UNVERIFIABLE = 2;
constexpr uint32_t INSTALL_HIDDEN_SLOT_MASK = 0xFFFFFF;

// One entry: the same fields in memory and on disk (32 bytes, little-endian). key 0 marks a free table slot.
struct InstallHiddenEntry {
  uint64_t key;     // segment id << 24 | slot (1-based)
  uint64_t seq;     // batch_seq of the judged record
  uint64_t prefix;  // the record's first 8 bytes
  uint8_t kind;     // 1 hidden, 2 unverifiable
  uint8_t crc_flag;
  uint16_t zero;
  uint32_t crc;  // the record's crc field, checked when crc_flag is 1
};
static_assert(sizeof(InstallHiddenEntry) == 32, "one table slot per on-disk entry");

// Open-addressing table with linear probing on fmix64 of the key; capacity a power of two, at least 16.
struct InstallHiddenSet {
  InstallHiddenEntry* slots;
  uint64_t capacity;
  uint64_t count;
  uint64_t hidden_count;  // kind 1
  uint64_t other_count;   // any other kind
};

// The engine's view; zero at engine creation. The lock guards the set pointer; the writer mutex keeps two
// writers from building over the same old set.
struct EngineInstallHiddenView {
  std::shared_mutex lock;
  std::mutex writer;
  InstallHiddenSet* set = nullptr;
  std::atomic<uint64_t> count{0};
};

// The table's pieces the checkpoint writers share with the lookups: the key of a location, the probe hash, the
// probe itself (null when absent), whether an entry still judges the record in its slot, and the free.
inline uint64_t install_hidden_location_key(uint64_t segment_id, uint32_t slot) {
  return (segment_id << 24) | (slot & INSTALL_HIDDEN_SLOT_MASK);
}
inline uint64_t install_hidden_fmix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}
const InstallHiddenEntry* install_hidden_set_find(const InstallHiddenSet* s, uint64_t key);
bool install_hidden_entry_matches(const InstallHiddenEntry& e, const TxnSegmentRecord* record);
void install_hidden_set_free(InstallHiddenSet* s);

// The kind of the record in a slot (0 when not hidden or when the entry judged another record), and of the slot
// whatever it holds.
uint8_t engine_install_hidden_kind(LedgerEngine* engine, uint64_t segment_id, uint32_t slot,
                                   const TxnSegmentRecord* record);
uint8_t engine_install_hidden_at(LedgerEngine* engine, uint64_t segment_id, uint32_t slot);
// The boot scan's record filter: 0 skips a record hidden (kind 1), 1 keeps it. The user value is the engine.
int engine_install_hidden_scan_cb(void* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot);
// Drops the set (the engine shutdown); lookups then find nothing.
void engine_install_hidden_free(LedgerEngine* engine);
