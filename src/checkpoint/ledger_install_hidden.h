// Install-hidden records: history records this node's own segments still hold that an installed snapshot (or an
// adopted full history copy) does not back, kept as a durable set of (segment, slot) locations (install_hidden.dat),
// each pinned to the exact record it judged; every history reader consults it, and the boot scan filters with it.
// Invariant: a writer builds the whole new set, writes the file, and only then swaps it in, so the file and the
// set in memory agree after every success; an entry applies only while the slot still holds the record it judged.
// Called by boot recovery (load, build, mark), the snapshot install (build, mark) and the full-copy join (add); the
// set itself and its lookups (kind, at, scan filter, free) are the engine's, in engine/ledger_engine_install_hidden.h.
#pragma once

#include <stdint.h>

#include <atomic>

#include "apply/ledger_boot_install_hooks.h"
#include "engine/ledger_engine_install_hidden.h"

struct LedgerEngine;

constexpr const char* INSTALL_HIDDEN_FILE = "install_hidden.dat";
constexpr uint32_t INSTALL_HIDDEN_MAGIC = 0x44494849;  // "IHID"
constexpr uint32_t INSTALL_HIDDEN_VERSION = 2;
constexpr uint64_t INSTALL_HIDDEN_MAX_ENTRIES = (uint64_t(1) << 59) - 1;

struct InstallHiddenVerdict {
  uint64_t committed;         // the committed seq the install reported
  uint64_t skipped_segments;  // segments wholly at or below the watermark, not read
  uint64_t hidden;
  uint64_t sticky;
  uint64_t unverifiable;
};

// The engine's state beside its view of the set (its `install_hidden`, attached zeroed by the open), written by the
// writers here under the view's writer mutex (the engine's free of the set at shutdown leaves it as it was).
struct InstallHiddenState {
  std::atomic<uint64_t> unverifiable{0};
  InstallHiddenVerdict verdict{};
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

int engine_install_hidden_load(LedgerEngine* engine);
int engine_install_hidden_add(LedgerEngine* engine, const InstallHiddenItem* items, uint64_t count);
// What the install reports to the verdict (InstallHiddenFacts) is declared with boot's install hooks, which pass it.
int engine_install_hidden_build(LedgerEngine* engine, uint64_t label, uint64_t judged_to, int covered,
                                const InstallHiddenFacts* facts, uint64_t* out_hidden, uint64_t* out_unverifiable);
void engine_install_hidden_mark(LedgerEngine* engine, InstallHiddenMark* out_mark);
