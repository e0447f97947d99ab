// Install-hidden records: history records this node's own segments still hold that an installed snapshot (or an
// adopted full history copy) does not back, kept as a durable set of (segment, slot) locations (install_hidden.dat),
// each pinned to the exact record it judged; every history reader consults it, and the boot scan filters with it.
// Invariant: a writer builds the whole new set, writes the file, and only then swaps it in, so the file and the
// set in memory agree after every success; an entry applies only while the slot still holds the record it judged.
// Called by the engine open (load, through boot recovery; scan filter), the snapshot install and boot recovery
// (build, mark), the full-copy join (add), the history readers (kind, at) and the engine shutdown (free).
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

struct LedgerEngine;
struct TxnSegmentRecord;

constexpr const char* INSTALL_HIDDEN_FILE = "install_hidden.dat";
constexpr uint32_t INSTALL_HIDDEN_MAGIC = 0x44494849;  // "IHID"
constexpr uint32_t INSTALL_HIDDEN_VERSION = 2;
constexpr uint64_t INSTALL_HIDDEN_MAX_ENTRIES = (uint64_t(1) << 59) - 1;
constexpr uint8_t INSTALL_HIDDEN_KIND_HIDDEN = 1;
constexpr uint8_t INSTALL_HIDDEN_KIND_UNVERIFIABLE = 2;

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

struct InstallHiddenVerdict {
  uint64_t committed;         // the committed seq the install reported
  uint64_t skipped_segments;  // segments wholly at or below the watermark, not read
  uint64_t hidden;
  uint64_t sticky;
  uint64_t unverifiable;
};

// The engine's state; zero at engine creation. The lock guards the set pointer; the writer mutex keeps two
// writers from building over the same old set.
struct InstallHiddenState {
  std::shared_mutex lock;
  std::mutex writer;
  InstallHiddenSet* set = nullptr;
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> unverifiable{0};
  InstallHiddenVerdict verdict{};
};

// What the install reports to the history verdict.
struct InstallHiddenFacts {
  uint64_t committed_seq;    // the install's committed seq
  uint8_t suffix_retained;   // the install kept the local log suffix
  uint8_t diverged;          // the install found the local history diverged
  uint8_t has_boundary;      // stop reading at boundary_segment / boundary_slot
  uint64_t boundary_segment;
  uint32_t boundary_slot;
};

// One adopted record after a full history copy.
struct InstallHiddenItem {
  uint64_t segment_id;
  uint32_t slot;
  uint32_t record_crc;
  uint64_t record_seq;
  uint64_t key_prefix;
};

// The newest segment that holds records and its record count, behind the caller's leading word.
struct InstallHiddenMark {
  uint64_t caller;
  uint64_t segment_id;
  uint32_t record_count;
  uint32_t valid;
};

uint8_t engine_install_hidden_kind(LedgerEngine* engine, uint64_t segment_id, uint32_t slot,
                                   const TxnSegmentRecord* record);
uint8_t engine_install_hidden_at(LedgerEngine* engine, uint64_t segment_id, uint32_t slot);
// The boot scan's record filter: 0 skips a record hidden (kind 1), 1 keeps it. The user value is the engine.
int engine_install_hidden_scan_cb(void* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot);
int engine_install_hidden_load(LedgerEngine* engine);
int engine_install_hidden_add(LedgerEngine* engine, const InstallHiddenItem* items, uint64_t count);
int engine_install_hidden_build(LedgerEngine* engine, uint64_t label, uint64_t judged_to, int covered,
                                const InstallHiddenFacts* facts, uint64_t* out_hidden, uint64_t* out_unverifiable);
void engine_install_hidden_mark(LedgerEngine* engine, InstallHiddenMark* out_mark);
void engine_install_hidden_free(LedgerEngine* engine);
