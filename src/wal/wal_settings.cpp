// The log's settings and its state's front door: the settings a node configuration gives, the allocation of the
// private state, and the few settings other folders read (or, right after the open, adjust) on an open log.
// Invariant: the settings copy the configuration value for value; every default and limit is the open's.
// Callers: the engine's wal_init and open, the WAL tests and the bench.
#include <string.h>

#include <new>

#include "foundation/ledger_config.h"
#include "wal/wal_internal.h"

// Starts from a value-initialised WalSettings, then assigns field by field. The directory, key and
// command texts are taken as pointers, not copied, so cfg must stay alive and unchanged until
// wal_open has read the settings. Zeros and out-of-range numbers pass through as they are.
void wal_settings_from_config(const NodeConfig* cfg, WalSettings* out) {
  *out = WalSettings{};
  out->wal_dir = cfg->wal_dir;
  out->data_dir = cfg->data_dir;
  out->lane_count = cfg->wal_lane_count;
  out->segment_bytes = cfg->wal_segment_bytes;
  out->segment_count = cfg->wal_segment_count;
  out->pinned_segments = cfg->pinned_wal_segments;
  out->group_max_batches = cfg->wal_group_max_batches;
  out->group_flush_ns = cfg->wal_group_flush_ns;
  out->group_early_flush_batches = cfg->wal_group_early_flush_batches;
  out->fsync_timeout_us = cfg->wal_fsync_timeout_us;
  out->write_timeout_us = cfg->wal_write_timeout_us;
  out->max_payload_bytes = cfg->wal_max_payload_bytes;
  out->max_inflight_batches = cfg->max_inflight_batches;
  out->replica_count = cfg->replica_count;
  // The match is exact and case-sensitive; any other text, the empty one included, selects AUTO,
  // so a misspelt back end does not fail here.
  if (strcmp(cfg->wal_backend, "sync") == 0) {
    out->backend = WAL_BACKEND_SYNC;
  } else if (strcmp(cfg->wal_backend, "io_uring") == 0) {
    out->backend = WAL_BACKEND_IO_URING;
  } else {
    out->backend = WAL_BACKEND_AUTO;
  }
  out->iouring_ring_depth = cfg->iouring_ring_depth;
  out->async_flush = cfg->async_flush ? 1 : 0;
  // Here an unrecognised word means OFF, unlike the back end above, where it means AUTO.
  if (strcmp(cfg->wal_direct_io, "on") == 0) {
    out->direct_io = WAL_DIO_REQ_ON;
  } else if (strcmp(cfg->wal_direct_io, "auto") == 0) {
    out->direct_io = WAL_DIO_REQ_AUTO;
  } else {
    out->direct_io = WAL_DIO_REQ_OFF;
  }
  out->direct_io_frame_cache_bytes = cfg->wal_direct_io_frame_cache_bytes;
  out->encryption = cfg->storage_encryption_enabled ? 1 : 0;
  out->encryption_key_hex = cfg->storage_encryption_key_hex;
  out->encryption_key_file = cfg->storage_encryption_key_file;
  out->pwrite_csw_probe = cfg->wal_pwrite_csw_probe ? 1 : 0;
  out->chain_mode = cfg->wal_chain_mode;
  out->halt_on_stranded = cfg->quorum_failstop_halt_on_stranded ? 1 : 0;
  out->archive_enabled = cfg->wal_archive_enabled ? 1 : 0;
  out->archive_fail_closed = cfg->wal_archive_fail_closed ? 1 : 0;
  out->archive_dir = cfg->wal_archive_dir;
  out->archive_max_backlog = cfg->wal_archive_max_backlog;
  out->archive_backpressure_timeout_ms = cfg->wal_archive_backpressure_timeout_ms;
  out->archive_copy_pace_bytes = cfg->wal_archive_copy_pace_bytes;
  out->archive_copy_pace_ns = cfg->wal_archive_copy_pace_ns;
  out->archive_retention_hours = cfg->wal_archive_retention_hours;
  out->archive_max_bytes = cfg->wal_archive_max_bytes;
  out->archive_command = cfg->wal_archive_command;
}

// Returns null when memory runs out instead of throwing. wal_open destroys and rebuilds the object
// in place, so it needs a constructed state like this one, not raw memory.
WalState* wal_state_alloc(void) { return new (std::nothrow) WalState(); }

// Frees the state object only: threads, descriptors and buffers are released by wal_shutdown, or
// by wal_open itself when it fails. The seal is cleared while its memory still belongs to the
// state.
void wal_state_free(WalState* wal) {
  if (wal != nullptr) ledger_storage_seal_clear(&wal->seal);
  delete wal;
}

// Reads 0 after a failed open or a shutdown, since both reset the count.
uint32_t wal_lane_count(const WalState* wal) { return wal->lane_count; }

uint64_t wal_layout_epoch(const WalState* wal) { return wal != nullptr ? wal->layout_epoch.load() : 0; }

const char* wal_dir(const WalState* wal) { return wal->dir; }

bool wal_single_node(const WalState* wal) { return wal->single_node != 0; }

bool wal_async_flush(const WalState* wal) { return wal->async_flush != 0; }

uint32_t wal_chain_mode(const WalState* wal) { return wal->chain_mode; }

bool wal_seals_frames(const WalState* wal) { return wal != nullptr && wal_holds_key(wal); }

uint32_t wal_max_payload(const WalState* wal) { return wal->max_payload; }

// Can only lower the limit: 4096 capped at 1024 becomes 1024, while a cap of 8192 leaves 4096. The
// pool slices and frame buffers were sized from the value at open, so raising it would let a
// payload outgrow them.
void wal_cap_max_payload(WalState* wal, uint32_t cap) {
  if (wal->max_payload > cap) wal->max_payload = cap;
}

void wal_set_halt_on_stranded(WalState* wal, bool halt) { wal->halt_on_stranded = halt ? 1 : 0; }

bool wal_halt_on_stranded(const WalState* wal) { return wal->halt_on_stranded != 0; }

// Hands out the function together with its context; both out pointers must be non-null.
void wal_failed_kept_hook(const WalState* wal, WalFailedKeptFn* out_fn, void** out_ctx) {
  *out_fn = wal->failed_kept_fn;
  *out_ctx = wal->failed_kept_ctx;
}
