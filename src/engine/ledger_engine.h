// The engine object of one data directory, the engine's request types and its account API.
// Invariant: a LedgerEngine starts value-initialised (zero); every member below is valid in that state, and the
// open fills the rest (members owned by later subsystems land with them, see the TODO in the record).
// It includes only the engine core and the floors below it: state that apply, query and checkpoint keep per engine
// hangs off the record as pointers to their own types, attached by the open and freed with the record.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "engine/ledger_account_dir.h"
#include "engine/ledger_engine_apply_hooks.h"
#include "engine/ledger_engine_attach.h"
#include "engine/ledger_engine_check.h"
#include "engine/ledger_engine_ckpt_cursor.h"
#include "engine/ledger_engine_ckpt_gauges.h"
#include "engine/ledger_engine_dedup.h"
#include "engine/ledger_engine_digest_cut.h"
#include "engine/ledger_engine_fingerprint.h"
#include "engine/ledger_engine_install_hidden.h"
#include "engine/ledger_engine_maint.h"
#include "engine/ledger_engine_query_flags.h"
#include "engine/ledger_engine_record_gaps.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/ledger_engine_snapshot_words.h"
#include "engine/ledger_engine_stage.h"
#include "engine/ledger_engine_start.h"
#include "engine/ledger_engine_watermark.h"
#include "engine/ledger_export_lease.h"
#include "engine/ledger_identity_rebuild.h"
#include "engine/ledger_ingress_batcher.h"
#include "engine/ledger_pending_index.h"
#include "engine/ledger_recovery_latch.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_arena.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_transfer.h"
#include "planning/ledger_resource_ceiling.h"
#include "store/acct_store.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"
#include "store/ledger_tier_sums.h"

struct BootProofState;
struct CheckpointCommittedState;
struct CheckpointPruneCounters;
struct CheckpointReclaimCounters;
struct CheckpointWarmAuditState;
struct CheckpointWarmState;
struct EmitCertState;
struct EngineRecoveryState;
struct EngineSnapshotState;
struct InstallGapState;
struct InstallHiddenState;
struct QueryState;
struct ReplicaApplyCounters;
struct TxnLookupState;
struct WalState;
struct DedupStoreHandle;
struct ReserveExpiryQueue;
struct QueryEmitter;

// One account to create, as decoded from a create request or a metadata record.
struct AccountCreateRequest {
  uint8_t account_id[16];
  uint32_t ledger;
  uint32_t currency;
  uint16_t tier;
  uint16_t flags;
  int64_t limit_low;
  int64_t limit_high;
  uint8_t has_value;  // non-zero: value present
  uint64_t value;
};

constexpr uint8_t ACCOUNT_UPDATE_LIMIT_LOW = 1;
constexpr uint8_t ACCOUNT_UPDATE_LIMIT_HIGH = 2;

// One limit change: the account, the new pair, and which of the two it changes.
struct AccountUpdateRequest {
  AccountKey key;
  int64_t new_limit_low;
  int64_t new_limit_high;
  uint8_t kind;  // 1 low, 2 high
};

// Highest ledger id a client may name; committed records are taken up to ACCOUNT_LEDGER_MAX_APPLY.
constexpr uint32_t ACCOUNT_LEDGER_MAX_CLIENT = 0xFFFFFFEFu;
constexpr uint32_t ACCOUNT_LEDGER_MAX_APPLY = 0xFFFFFFFCu;
constexpr uint16_t ACCOUNT_CREATE_ATTR_MASK = 0xFEFF;  // flags compared by a duplicate create: all but inactive
constexpr uint8_t ACCOUNT_CREATION_FP_PRESENT = 0x1;
constexpr uint8_t ACCOUNT_CREATION_FP_INACTIVE = 0x2;
constexpr uint64_t ACCOUNT_CREATION_FP_MASK = 0xFFFFFFFFFFULL;
constexpr uint32_t ACCOUNT_CREATE_BATCH_MAX = 1024;
// The account store is compacted past this many bytes of change log while accounts are few, else past
// ACCOUNT_COMPACT_BYTES_PER_ACCOUNT per account.
constexpr uint64_t ACCOUNT_COMPACT_SMALL_THRESHOLD = 67108864;
constexpr uint32_t ACCOUNT_COMPACT_SMALL_ACCOUNTS = 131072;
constexpr uint64_t ACCOUNT_COMPACT_BYTES_PER_ACCOUNT = 512;

struct WriteSloLimiter;

// Why a server refused a connection's identity, in the order the engine metrics publish them.
enum AuthRejectKind : uint32_t {
  AUTH_REJECT_MALFORMED = 0,
  AUTH_REJECT_API_KEY,
  AUTH_REJECT_BEARER,
  AUTH_REJECT_AUTH_TYPE,
  AUTH_REJECT_ROLE,
  AUTH_REJECT_TLS_HANDSHAKE,
  AUTH_REJECT_CLIENT_CERT,
  AUTH_REJECT_FABRIC_PEER,
  AUTH_REJECT_EXPORT_LEASE_OWNER,
  AUTH_REJECT_KINDS,
};

// Created value-initialised (zero) by the program, opened under the data-directory lock, shut down and freed.
// TODO: members owned by later subsystems land with them: the cluster state and the engine locks those parts own
// (engine state, apply drain, install window, recovery, evict-below, pending report, dead-hold reap).
struct HistoryRetention;

constexpr uint32_t ENGINE_FOLLOWER_PROFILE_COUNTERS = 11;

// The follower's side of replication into this engine: appends, chain repairs and the last snapshot chunk hold the
// lock, so that no truncation interleaves with an append or an install; the counters and the append cost split the
// metrics show.
struct EngineFollowerState {
  std::mutex append_lock;
  std::atomic<uint64_t> append_calls{0}, append_entries{0}, disk_refusals{0}, chain_repair_stale{0},
      chain_mode_refusals{0};
  std::atomic<uint64_t> profile[ENGINE_FOLLOWER_PROFILE_COUNTERS] = {};
  // Leaders refused for their idempotency-key format: all of them, those since the last line, and its time (ms).
  std::atomic<uint64_t> key_format_refusals{0}, key_format_suppressed{0}, key_format_last_log_ms{0};
  // Test switch (0 off): the lane 0 seq whose first replicated copy this follower stores with its last payload byte
  // flipped, giving it a divergent uncommitted suffix for the leader's chain check to find; one use.
  std::atomic<uint64_t> test_forge_seq{0};
};

constexpr uint32_t ENGINE_EXPORT_GROUP_CONFLICT_CODES = 12;

// The export cursor's counters as the metrics show them: refusals, group conflicts by sub-code, serve-bound
// stalls, and the pages served with their time (the largest page time is reset every 60 s), rows and bytes.
struct EngineExportCursorCounters {
  std::atomic<uint64_t> owner_refusals{0};
  std::atomic<uint64_t> owner_table_overflows{0};
  std::atomic<uint64_t> lease_table_full{0};
  std::atomic<uint64_t> group_conflicts[ENGINE_EXPORT_GROUP_CONFLICT_CODES] = {};
  std::atomic<uint64_t> follower_bound_stalls{0};
  std::atomic<uint64_t> pages{0};
  std::atomic<uint64_t> page_ns_total{0};
  std::atomic<uint64_t> page_ns_max{0};
  std::atomic<uint64_t> page_ns_max_reset_ns{0};
  std::atomic<uint64_t> rows{0};
  std::atomic<uint64_t> bytes{0};
};

struct LedgerEngine {
  ~LedgerEngine();  // frees what the upper folders attached

  NodeConfig config;
  // Hybrid logical clock state, read and moved through the engine_hlc_* entries below.
  LedgerClock clock;

  MemArena arena;
  AccountDirectory accounts;
  LedgerRegistry ledgers;
  SourceRegistry sources;
  CurrencyRegistry currencies;
  FeatureSet features;
  SourceAllowList source_allow;
  SegmentDirectory* segments = nullptr;  // history segments, created by the open
  PartitionIndex partition_index{};
  TierSumTable tier_sums;
  WalState* wal = nullptr;
  std::atomic<uint8_t> wal_opened{0};  // account store writes happen only while set
  DedupStoreHandle* dedup_store = nullptr;
  AcctStore* acct_store = nullptr;  // the meta directory's account store, opened by the open, closed by shutdown

  // Engine locks of the account state and the watermark's slow path.
  std::mutex account_meta_mutex;  // every account create, limit and active-flag change

  // Applied position, batch sequences and halt.
  AppliedWatermark applied;
  std::atomic<uint64_t> published_batch_seq{0};
  std::atomic<uint64_t> state_batch_seq{0};
  std::atomic<uint64_t> next_global_batch_seq{0};  // 0: not in use
  std::atomic<uint64_t> never_applied_seq{0};  // a frame boot replay left below the cursor; 0 = none
  std::atomic<uint64_t> metadata_ahead_count{0};
  std::atomic<uint64_t> config_stepped_over_count{0};
  std::atomic<uint64_t> mid_stage_seq{0};           // the midstage pin, set by the committed-frame apply
  std::atomic<uint64_t> midstage_wakes_total{0};    // apply-thread wakes caused by resolving the pin
  std::atomic<uint64_t> last_applied_meta_seq{0};   // written by the metadata apply
  std::atomic<uint64_t> metadata_conflict_noops{0};  // committed records applied as a logged no-op
  std::atomic<uint64_t> metadata_legacy_frames{0};   // legacy (pre-key) account frames resolved by id
  std::atomic<uint8_t> halted{0};
  std::atomic<uint8_t> halt_latch{0};  // 0 no message, 1 being written, 2 written
  char halt_message[ENGINE_HALT_MESSAGE_SIZE] = {};
  std::atomic<uint64_t> apply_trace_last_seq{0};
  std::atomic<int64_t> apply_trace_sum{0};
  std::atomic<uint64_t> invariant_checks{0};

  std::atomic<uint32_t> replay_active{0};  // 1 while boot recovery replays WAL frames
  // Set by boot recovery when the store gave no verdict on its identity key format; the open's settle clears it.
  uint8_t key_format_to_settle = 0;
  ExportLeaseRegistry export_leases;
  std::atomic<uint8_t> export_leases_ready{0};  // the boot loaded export_leases.dat into the registry
  EngineExportCursorCounters export_cursor;
  // The last full account walk of a dry-run ledger check (monotonic ms; 0 none): one a second while the per-ledger
  // account index is unusable.
  std::atomic<uint64_t> dry_run_walk_ms{0};
  // The join source's record pages' rate bucket (join_sync_source_mib_per_s): the monotonic ns at which it is next
  // empty, whichever port the pages are asked on.
  std::atomic<uint64_t> migrate_record_tat{0};
  // Record digest and page requests a mutually authenticated fabric peer sent in another node's name (refused 19),
  // and when that was last logged (monotonic ms): at most once a minute.
  std::atomic<uint64_t> migrate_rec_requester_refused{0};
  std::atomic<uint64_t> migrate_rec_requester_logged_ms{0};
  // The loaded log position (seq with its term): recorded by the open, raised by a snapshot install; the warm join
  // bounds its manifests by it. Both words change together under the mutex.
  std::mutex loaded_log_mutex;
  uint64_t loaded_log_seq = 0, loaded_log_term = 0;
  // The warm join's published progress (global seq checked and applied; coverage reached the source's target) and
  // the flag that admits one join of this engine at a time.
  std::atomic<uint64_t> migrate_verified_coverage{0};
  std::atomic<uint8_t> migrate_caught_up{0};
  std::atomic<uint8_t> migrate_join_running{0};
  // When the full-copy join last logged a failed begin and a wait for an exporter (ms; both once a minute).
  std::atomic<uint64_t> fullsync_begin_failed_log_ms{0}, fullsync_wait_export_log_ms{0};

  // Replayed limit updates whose missing account-history record could not be told from a same-value update (the
  // count the log line names as obridb_history_check_undecided_total), and when that line was last logged (ms).
  std::atomic<uint64_t> history_check_undecided_total{0};
  std::atomic<uint64_t> history_check_undecided_last_log_ms{0};

  int data_dir_lock_fd = -1;
  // This engine's storage key, loaded by the open and wiped at shutdown; every store it opens seals with it.
  StorageSeal storage_seal{};
  EngineFollowerState follower;
  // Held across the submission, local apply and file save of every registry and account record but the account
  // active flag; ledger creation also takes the create lock, always first.
  std::mutex registry_metadata_wal_lock;
  std::mutex ledger_create_wal_lock;

  // Built by the open (ledger_engine_open.cpp) and released by ledger_shutdown.
  uint8_t* account_queue = nullptr;     // max_accounts x 48 bytes; carved from the arena when it has one
  HotRingSlot* hot_ring_memory = nullptr;  // hot_ring_slots slots right behind the queue, attached to write.hot_ring
  uint8_t slabs_in_arena = 0;           // 1: queue and ring live in the arena (never freed on their own)
  uint8_t single_lane = 0;              // wal_lane_count < 2
  uint8_t mirror = 0;                   // the checkpoint mirror engine (no uncommitted-effect tables)
  uint32_t open_built = 0;              // one bit per structure the open built, so unwinding frees only those
  uint64_t open_start_ns = 0;
  uint64_t instance_token = 0;
  int audit_fd = -1;

  // Transfer write road: staging gate, batch scratch, cut barrier, hot ring, admission latches, counters.
  EngineWritePath write;
  // Open two-phase reservations.
  PendingCache pending;
  // Owned by checkpoint and attached by the open (null on a record never opened): what the snapshot writers and
  // installs keep beside the cursors (the install's label and floor, the live writer's counters).
  EngineSnapshotState* snapshot = nullptr;
  // The snapshot words boot recovery and history retention read: fallback usability, pending floor, install window.
  EngineSnapshotWords snapshot_words;
  // The leader's deadline queue of open reservations and the expiry pass's figures; attached by the open.
  ReserveExpiryQueue* reserve_expiry = nullptr;

  // Durable verdicts of boot recovery and snapshot install (replay hole, dedup coverage, missing identities,
  // control account divergence), restored from their marker files at boot.
  RecoveryLatchState latches;
  // Owned by apply and attached by the open (null on a record never opened):
  // what boot recovery leaves behind (the genesis gates and the replay span audit),
  EngineRecoveryState* recovery = nullptr;
  // what the boot's coverage and segment-history proofs publish (install floor, rebuilt-through, vouched segments),
  BootProofState* boot_proof = nullptr;
  // the committed-frame apply's duplicate veto: its counters and boot replay's missing-identity mark.
  ReplicaApplyCounters* replica_apply = nullptr;
  // The committed-frame drain: its locks, cursors of a node without cluster state, and counters.
  ApplyDriverState apply_driver;
  // The digest at cut's state (engine_digest_cut_init at open, _destroy at shutdown).
  DigestCutState digest_cut;
  // What the core and the write path call in apply; installed by apply's attach (null entries until then).
  EngineApplyHooks apply_hooks{};

  // Identity rebuild results, identity seed floor and the periodic orphan check.
  EngineRebuildState rebuild;
  EngineFingerprintState fingerprint;
  EngineOrphanState orphans;

  // Idempotency tier: the coverage indexer and the census of keys against history.
  DedupCoverageIndexer dedup_index;
  IdemCensusState idem_census;
  // What that code asks of the floors above the engine; installed by node at attach.
  EngineDedupHooks dedup_hooks;

  // Background threads (their handles and stop flags) and the maintenance threads' counters.
  EngineThreads threads;
  EngineMaintState maint;

  // Query-state words served by the query repair thread.
  EngineQueryFlags query_flags;
  // Owned by query and attached by the open (null on a record never opened): the query indexes, their builder
  // and cold tier, and the rebuild bookkeeping.
  QueryState* query = nullptr;
  // History retention (export registry, coverage, purge decisions); null until history_retention_init.
  HistoryRetention* retention = nullptr;
  // Owned by query and attached by the open: record lookups (boot's presence ceiling and seq bitmap, the replay
  // pass cache, the exhaustive-scan counters).
  TxnLookupState* txn_lookup = nullptr;
  // The query-record emitter (null unless started) and what the segments are trusted to hold.
  QueryEmitter* emitter = nullptr;
  EmitCertState* emit_cert = nullptr;  // owned by apply and attached by the open
  // The checkpoint mutex, the last completed snapshot and fallback generation, and the export-hold gauges.
  EngineCheckpointCursor ckpt;
  // Owned by checkpoint and attached by the open (null on a record never opened):
  // what the reclaim timer and the snapshot writer's pass count (their floor's holder, passes, skips),
  CheckpointReclaimCounters* reclaim = nullptr;
  // the slot of the warm checkpoint mirror and the feed's counters.
  CheckpointWarmState* warm = nullptr;
  // The record and metadata-history gap lists and the gap mutex; the rest of the install-gap state (the prestage,
  // the held write) is install_gap, under the same mutex, owned by checkpoint and attached by the open.
  EngineRecordGaps record_gaps;
  InstallGapState* install_gap = nullptr;
  // Records of this node's own segments an install proved unbacked; loaded by boot recovery, freed by shutdown.
  EngineInstallHiddenView install_hidden_view;
  // The last history verdict and the set's unverifiable count; owned by checkpoint and attached by the open.
  InstallHiddenState* install_hidden = nullptr;
  // Services the start brings up (audit log, tracer, exporters, cluster runtime) and the shutdown's timings.
  EngineRuntime runtime;
  // Set by the server when an audit append fails and consulted before serving; cleared by ledger_start.
  std::atomic<uint8_t> audit_failure_latch{0};
  // The write-latency limiter every server of this engine shares (created by the first server, freed by the last).
  std::atomic<WriteSloLimiter*> slo_limiter{nullptr};
  std::atomic<uint32_t> slo_limiter_refs{0};
  // The write ceiling the daemon's AT-6 tick publishes and the write admission paces client writes against.
  EngineWriteCeiling write_ceiling;
  // The servers' authentication refusals (AuthRejectKind) and TLS accepts whose peer sent no TLS data at all.
  std::atomic<uint64_t> auth_rejections[AUTH_REJECT_KINDS] = {};
  std::atomic<uint64_t> tls_empty_accepts{0};
  // Owned by checkpoint and attached by the open (null on a record never opened):
  // the checkpoint mirror prunes' counters and the sampling-off latch,
  CheckpointPruneCounters* ckpt_prune = nullptr;
  // the warm mirror's content check: its pending image, the warm-disabled latch and the check's counters,
  CheckpointWarmAuditState* warm_audit = nullptr;
  // the committed-WAL checkpoint's outcome figures, gauges and deadline.
  CheckpointCommittedState* ckpt_committed = nullptr;
  // The checkpoint's gauges the memory budget's projection reads (warm mirror kept, last cold build's growth).
  EngineCheckpointGauges ckpt_gauges;
  // The leader ingress batcher (queue set up by the open, thread run by start/shutdown) and its stage totals:
  // queue wait, group run time and group runs.
  LeaderIngressBatcher leader_ingress;
  std::atomic<uint64_t> stage_ingress_queue_ns_total{0};
  std::atomic<uint64_t> stage_ingress_run_ns_total{0};
  std::atomic<uint64_t> stage_ingress_runs_total{0};
  // Large export page reply buffers: bytes reserved against export_large_page_budget_bytes (each buffer counts its
  // size plus a frame header) and the reservations the budget refused.
  std::atomic<uint64_t> export_large_page_bytes_in_use{0};
  std::atomic<uint64_t> export_large_page_budget_refusals{0};
  // How to free the state upper folders attached (run by the destructor).
  EngineAttachments attached;
};

// Sizes the open fixes from the configuration before it allocates anything.
constexpr uint64_t ENGINE_ACCOUNT_QUEUE_ENTRY_BYTES = 48;
constexpr uint64_t ENGINE_HOT_RING_SLOT_BYTES = 72;
constexpr uint64_t ENGINE_MAX_ACCOUNTS_FOR_QUEUE = 384307168202282325ULL;  // x 48 still fits 64 bits
constexpr uint64_t ENGINE_PIDX_MAX_SLOTS = uint64_t(1) << 31;
constexpr uint32_t ENGINE_PIDX_FIRST_ALLOC_CAP = 256;

struct EngineSizing {
  uint64_t account_queue_bytes;
  uint64_t hot_ring_bytes;
  uint32_t pidx_initial_slots;  // per partition, first allocation
  uint32_t pidx_slot_ceiling;   // per partition
  uint32_t pidx_grow_pct;
  uint32_t account_slabs;
  uint64_t account_slab_capacity;
};

// 0 with the sizes, or -1 with the open's refusal text in err; nothing is allocated.
int ledger_engine_sizing(const NodeConfig* cfg, EngineSizing* out, char* err, size_t err_size);

// The account store directory: meta_dir when set, else data_dir.
const char* engine_account_store_dir(const LedgerEngine* engine);
// The key this engine's stores seal with; null while storage encryption is off.
inline const StorageKey* engine_storage_key(const LedgerEngine* engine) {
  return ledger_storage_seal_key(&engine->storage_seal);
}

// Per-thread context of the metadata frame being applied, so account history events carry their position.
void engine_meta_frame_begin(uint64_t frame_seq, uint64_t frame_hlc);
void engine_meta_frame_set_hlc(uint64_t frame_hlc);
uint64_t engine_meta_frame_hlc(void);
void engine_meta_frame_end(void);
// 1 between begin and end: an account change made now applies the frame's record; outside, a change made with the
// log open is a direct one and is written to the log first.
int engine_meta_frame_open(void);

// Account create: prepare (checks only, plus the HLC taken), then publish (changes state).
uint64_t engine_account_creation_fingerprint(int64_t limit_low, int64_t limit_high);
LedgerStatus engine_prepare_account_create(LedgerEngine* engine, const AccountCreateRequest* request,
                                           AccountRecord* prepared);
LedgerStatus engine_prepare_account_create_apply(LedgerEngine* engine, const AccountCreateRequest* request,
                                                 AccountRecord* prepared);
LedgerStatus engine_account_create_batch_admit(LedgerEngine* engine, const AccountCreateRequest* request,
                                               const AccountRecord* earlier, uint32_t n_earlier,
                                               AccountRecord* prepared);
int account_create_attrs_match(const AccountRecord* earlier, const AccountRecord* candidate);
LedgerStatus engine_publish_prepared_account_create(LedgerEngine* engine, const AccountRecord* prepared);
LedgerStatus engine_publish_prepared_account_create_batch(LedgerEngine* engine, const AccountRecord* prepared,
                                                          uint32_t n, LedgerStatus* statuses);
LedgerStatus engine_create_account(LedgerEngine* engine, const AccountCreateRequest* request);

// Account update, active flag and metadata history.
LedgerStatus engine_prepare_account_update(LedgerEngine* engine, const AccountUpdateRequest* request,
                                           AccountRecord* prepared);
LedgerStatus engine_publish_prepared_account_update(LedgerEngine* engine, const AccountUpdateRequest* request,
                                                    const AccountRecord* prepared);
LedgerStatus engine_update_account_limit_low(LedgerEngine* engine, int64_t new_low, const AccountKey* key);
LedgerStatus engine_update_account_limit_high(LedgerEngine* engine, int64_t new_high, const AccountKey* key);
LedgerStatus engine_set_account_active(LedgerEngine* engine, int active, const AccountKey* key);
// A change of an account's limits (kind 31, the 64-byte update record) or active flag (kind 64, the 48-byte record)
// made on this node: checked against the account with every write held off, written to the log in gate_term (0:
// the current term; an update's bytes 56..63 get this node's HLC) and applied from the committed frame before any
// write resumes. OK, the check's refusal, ERR_WAL_TIMEOUT (writes did not drain), ERR_QUORUM_TIMEOUT (nothing
// written), or ERR_CORRUPTION when the committed change could not be applied here (the engine is then halted).
LedgerStatus engine_account_change_submit(LedgerEngine* engine, uint32_t kind, uint8_t* record, uint32_t length,
                                          uint64_t gate_term);
LedgerStatus engine_get_account_metadata_history(LedgerEngine* engine, uint64_t cursor, uint32_t max,
                                                 AccountHistoryEvent* events, uint32_t* count_out,
                                                 const AccountKey* key);

// The engine's hybrid logical clock: entries over the LedgerClock it embeds, with the peer count and the skew
// warning threshold of its configuration. A null engine seeds nothing, issues 0 and observes nothing.
void engine_hlc_seed(LedgerEngine* engine);
HlcTimestamp engine_hlc_now(LedgerEngine* engine);
void engine_hlc_observe_peer_ex(LedgerEngine* engine, uint32_t peer, HlcTimestamp peer_ts, int ahead_only);
void engine_hlc_observe_peer(LedgerEngine* engine, uint32_t peer, HlcTimestamp peer_ts);

// The history segments' encryption from the engine's configuration (segment_dir_set_encryption): -1 without
// directory or engine.
int segment_dir_configure_encryption(SegmentDirectory* dir, const LedgerEngine* engine, char* err, size_t err_size);

// The live identities of the partition index, summed over partitions without locks; 0 without an index.
uint64_t engine_partition_live_total(const LedgerEngine* engine);

// The engine's write ceiling (its rate, token bucket and refusal count); null for a null engine.
inline EngineWriteCeiling* ledger_engine_write_ceiling(LedgerEngine* engine) {
  return engine != nullptr ? &engine->write_ceiling : nullptr;
}

// This node's readiness: 1 ready, 0 not, with the NodeReadyReason in *reason and its detail in *detail (the
// latched status of a failed WAL, else 0; both optional). The engine's own faults come before the cluster's verdict.
int engine_node_readiness(LedgerEngine* engine, uint32_t* reason, uint32_t* detail);

// The plain transfer write road (needs TransferRequest and the engine above).
#include "engine/ledger_engine_transfer.h"
