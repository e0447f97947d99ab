// The engine open: turns a zero engine and a configuration into an engine recovered from its data directory, or
// refuses with one line of text and leaves the engine owning nothing (its unwinding is ledger_shutdown).
// Invariant: after a refusal every structure the open built is freed and the lock descriptor is closed (a handed
// one included); the data directory is never touched by a refused open beyond creating it and its lock file.
// Called by the daemon (with its lock), the offline tools and the checkpoint mirror (without: through the mirror
// engine ops node installs in checkpoint's state).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "node/ledger_engine_start.h"  // ledger_shutdown closes an opened engine

struct LedgerEngine;
struct NodeConfig;

// 0 with the engine open and recovered, -1 with one line of reason in err. lock_fd is a data-directory lock the
// caller already holds (the engine keeps it and closes it on refusal or shutdown), or -1 (any value below -1 counts
// as -1) to have the open take the lock itself.
int ledger_init_with_lock(LedgerEngine* engine, const NodeConfig* config, int lock_fd, char* err, size_t err_size);
int ledger_init(LedgerEngine* engine, const NodeConfig* config, char* err, size_t err_size);
// Opens engine as a checkpoint mirror (engine->mirror set): the open skips the config warnings and builds no
// uncommitted-effect tables.
int ledger_init_checkpoint_mirror(LedgerEngine* engine, const NodeConfig* config, char* err, size_t err_size);

// Gives the engine the state the folders above it keep per engine and installs the callbacks through which the
// lower floors reach node's code, as the open does first; for engines built by hand without the open (tests, fuzz
// rigs). Idempotent. 0, or -1 when out of memory.
int ledger_attach_state(LedgerEngine* engine);


// For the offline tools before they open: adopts the chain mode the WAL directory (else the snapshot) records.
// 1 when a recorded mode was written into config->wal_chain_mode, else 0 (also for no configuration).
int ledger_config_adopt_recorded_chain_mode(NodeConfig* config);

// 1 when the data directory already holds durable data, with the first evidence in what (at most 352 bytes).
constexpr size_t ENGINE_STORE_EVIDENCE_MAX = 352;
int engine_store_holds_data(const LedgerEngine* engine, char* what, size_t what_size);
// 1 when dir directly holds a file named by one or more decimal digits followed by suffix; unreadable counts as no.
int engine_dir_has_numbered(const char* dir, const char* suffix);

// The open runs its steps in a fixed order (a table in the source); these points in them are the ones a test can
// fail. The values only name the points.
enum EngineOpenStep : int {
  ENGINE_OPEN_STEP_VALIDATE = 5,
  ENGINE_OPEN_STEP_STORAGE_KEYS = 7,
  ENGINE_OPEN_STEP_MEMORY_SLABS = 10,
  ENGINE_OPEN_STEP_ACCOUNT_DIR = 11,
  ENGINE_OPEN_STEP_REGISTRIES = 14,
  ENGINE_OPEN_STEP_TRANSFER_CACHES = 114,  // the last call of step 14
  ENGINE_OPEN_STEP_BATCH_SCRATCH = 15,
  ENGINE_OPEN_STEP_PARTITION_INDEX = 21,
  ENGINE_OPEN_STEP_SEGMENT_TABLE = 23,
  ENGINE_OPEN_STEP_SEGMENT_KEYS = 24,
  ENGINE_OPEN_STEP_IDENTITY_CONTRACT = 29,
  ENGINE_OPEN_STEP_DEDUP_OPEN = 31,
  ENGINE_OPEN_STEP_CLUSTER = 32,
  ENGINE_OPEN_STEP_SEGMENT_SCAN = 37,
  ENGINE_OPEN_STEP_WAL = 38,
  ENGINE_OPEN_STEP_RECOVERY = 41,
  ENGINE_OPEN_STEP_KEY_FORMAT = 42,
  ENGINE_OPEN_STEP_MANIFEST_FLOOR = 45,
};

// Test hook: the step whose callee is made to fail as if it had refused; 0 (the default) injects nothing. Each
// such step checks it right before its call, so the refusal text is that step's own.
extern std::atomic<int> g_engine_open_fail_step;

// Bits of LedgerEngine::open_built: what the open built, so its unwinding and the shutdown free exactly those.
constexpr uint32_t ENGINE_BUILT_ARENA = 1u << 0;
constexpr uint32_t ENGINE_BUILT_SLABS_HEAP = 1u << 1;
constexpr uint32_t ENGINE_BUILT_ACCOUNTS = 1u << 2;
constexpr uint32_t ENGINE_BUILT_REGISTRIES = 1u << 3;
constexpr uint32_t ENGINE_BUILT_PIDX = 1u << 4;
constexpr uint32_t ENGINE_BUILT_SEGMENTS = 1u << 5;
constexpr uint32_t ENGINE_BUILT_TIER_SUMS = 1u << 6;

// The largest frame payload the engine lets its WAL take.
constexpr uint32_t ENGINE_WAL_MAX_FRAME_PAYLOAD = 204680;
