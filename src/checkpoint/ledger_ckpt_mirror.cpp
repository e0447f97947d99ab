// The checkpoint mirror's directory and configuration, and the published pair's signature (see ledger_ckpt_mirror.h).
#include "checkpoint/ledger_ckpt_mirror.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "apply/ledger_recovery_latch.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_start.h"
#include "foundation/ledger_log.h"

namespace {

std::atomic<uint64_t> g_mirror_counter{0};

constexpr uint64_t HOUR_NS = 3600000000000ULL;
constexpr uint64_t WARM_OLDEST_NS = 21599999999999ULL;  // six hours less a nanosecond

// Copies text into a fixed configuration field; false when it does not fit.
template <size_t N>
bool set_field(char (&field)[N], const char* text) {
  int n = snprintf(field, N, "%s", text);
  return n >= 0 && size_t(n) < N;
}

bool join(char* out, size_t size, const char* dir, const char* name) {
  int n = snprintf(out, size, "%s/%s", dir, name);
  return n >= 0 && size_t(n) < size;
}

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

// The mirror's paths inside `path`, its three own subdirectories, and the switches of a private engine.
int configure_mirror(const NodeConfig& c, const char* path, NodeConfig* out) {
  *out = c;
  char sub[CHECKPOINT_MIRROR_PATH_MAX];
  struct Dir {
    const char* name;
    char* field;
    size_t size;
  };
  const Dir dirs[] = {
      {"wal", out->wal_dir, sizeof out->wal_dir},
      {"segments", out->segments_dir, sizeof out->segments_dir},
      {"snapshot", out->snapshot_dir, sizeof out->snapshot_dir},
      {"meta", out->meta_dir, sizeof out->meta_dir},
      {"wal_archive", out->wal_archive_dir, sizeof out->wal_archive_dir},
      {"dedup", out->dedup_dir, sizeof out->dedup_dir},
      {"indexes/cold", out->index_cold_dir, sizeof out->index_cold_dir},
  };
  if (!set_field(out->data_dir, path)) return -1;
  for (const Dir& d : dirs) {
    if (!join(d.field, d.size, path, d.name)) return -1;
  }
  // Only these three are made here: the engine open sets up the directories its own stores use.
  for (const char* name : {"snapshot", "meta", "dedup"}) {
    if (!join(sub, sizeof sub, path, name) || checkpoint_mkdir_p(sub) != 0) return -1;
  }

  // A private engine: no peers, no archive, audit or event streams, no disk or memory guards, nothing that acts
  // on a timer of its own.
  out->audit_log_enabled = 0;
  out->audit_stream_enabled = 0;
  out->audit_watermark_interval_ns = 0;
  out->event_stream_enabled = 0;
  out->otlp_endpoint[0] = 0;
  memset(out->peer_addr, 0, sizeof out->peer_addr);
  memset(out->peer_heartbeat, 0, sizeof out->peer_heartbeat);
  memset(out->peer_fabric, 0, sizeof out->peer_fabric);
  memset(out->peer_query, 0, sizeof out->peer_query);
  memset(out->peer_role, 0, sizeof out->peer_role);
  memset(out->peer_role_set, 0, sizeof out->peer_role_set);
  out->peer_count = 0;
  out->replica_count = 0;
  out->async_flush = 0;
  out->allow_single_node_async_ack_loss = 0;
  out->wal_archive_enabled = 0;
  out->wal_archive_fail_closed = 0;
  out->snapshot_interval_batches = 0;
  out->disk_min_free_pct = 0;
  out->disk_min_free_bytes = 0;
  out->memory_limit_bytes = 0;
  out->memory_budget_bytes = 0;
  out->memory_budget_pct = 0;
  out->query_emit_interval_us = 0;
  out->index_builder_threads = 0;
  out->index_cold_tier = 0;
  out->hot_ring_slots = 1;
  return 0;
}

}  // namespace

int checkpoint_mkdir_p(const char* path) {
  if (path == nullptr || path[0] == 0) return -1;
  size_t len = strlen(path);
  if (len >= CHECKPOINT_MIRROR_PATH_MAX) return -1;
  char buf[CHECKPOINT_MIRROR_PATH_MAX];
  memcpy(buf, path, len + 1);
  while (len > 1 && buf[len - 1] == '/')
    buf[--len] = 0;
  for (size_t i = 1; i <= len; i++) {
    if (buf[i] != '/' && buf[i] != 0) continue;
    char saved = buf[i];
    buf[i] = 0;
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
    buf[i] = saved;
  }
  struct stat st;
  return stat(buf, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int checkpoint_mirror_remove_tree(const char* path) {
  if (path == nullptr || path[0] == 0 || strcmp(path, "/") == 0) return -1;
  if (strstr(path, "checkpoint_mirror_") == nullptr) return -1;
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  // Depth first, links not followed: files and links are unlinked, directories removed after their contents.
  (void)nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
}

int checkpoint_mirror_config_from_live(const LedgerEngine* live, NodeConfig* out, char* path, size_t path_size) {
  if (live == nullptr || out == nullptr || path == nullptr || path_size == 0) return -1;
  const NodeConfig& c = live->config;
  char runtime[CHECKPOINT_MIRROR_PATH_MAX];
  if (!join(runtime, sizeof runtime, c.data_dir, "runtime") || checkpoint_mkdir_p(runtime) != 0) return -1;
  uint64_t n = g_mirror_counter.fetch_add(1) + 1;
  int len = snprintf(path, path_size, "%s/checkpoint_mirror_%ld_%llu", runtime, long(getpid()), (unsigned long long)n);
  if (len < 0 || size_t(len) >= path_size || size_t(len) >= CHECKPOINT_MIRROR_PATH_MAX) return -1;
  if (checkpoint_mkdir_p(path) != 0) return -1;
  if (configure_mirror(c, path, out) != 0) {
    (void)checkpoint_mirror_remove_tree(path);  // a mirror that cannot be configured leaves nothing behind
    return -1;
  }
  return 0;
}

uint64_t checkpoint_warm_files_sig(const LedgerEngine* live) {
  constexpr uint64_t P = 0x100000001b3ULL;
  uint64_t h = 0x14650fb0739d0383ULL;
  if (live == nullptr) return h;
  const char* dir = engine_snapshot_dir(live);
  for (const char* name : {"state_snapshot.dat", "partition_idx.dat"}) {
    char path[CHECKPOINT_MIRROR_PATH_MAX];
    struct stat st;
    if (!join(path, sizeof path, dir, name) || stat(path, &st) != 0) {
      h *= 0x9ffaac085635bc91ULL;
      continue;
    }
    h = (h ^ uint64_t(st.st_ino)) * P;
    h = (h ^ uint64_t(st.st_size)) * P;
    h = (h ^ uint64_t(st.st_mtim.tv_sec)) * P;
    h = (h ^ uint64_t(st.st_mtim.tv_nsec)) * P;
  }
  return h;
}

namespace {

void discard(LedgerEngine* live, CheckpointMirror* r, const char* why) {
  ledger_log_message(LOG_LEVEL_INFO, "storage", "checkpoint_warm_discarded",
                     "[checkpoint] warm mirror at seq %llu (published %llu) discarded (%s; published snapshot at "
                     "%llu); this checkpoint builds its mirror cold\n",
                     (unsigned long long)r->applied_seq, (unsigned long long)r->published_seq, why,
                     (unsigned long long)live->ckpt.snapshot_index.load());
  live->warm.gauge.store(0);
  checkpoint_warm_free(r);
}

}  // namespace

CheckpointMirror* checkpoint_warm_take(LedgerEngine* live, uint64_t install_generation, int periodic) {
  if (live == nullptr) return nullptr;
  CheckpointMirror* r = live->warm.slot.exchange(nullptr);
  if (r == nullptr) return nullptr;
  const char* why = nullptr;
  if (live->config.checkpoint_warm_mirror == 0) {
    why = "checkpoint_warm_mirror is off";
  } else if (r->install_generation != install_generation) {
    why = "a snapshot install ran since";
  } else if (live->ckpt.snapshot_index.load() != r->published_seq) {
    why = "another writer published a snapshot since";
  } else if (checkpoint_warm_files_sig(live) != r->files_sig) {
    why = "the published snapshot or partition index changed on disk";
  }
  // TODO: the warm-disabled latch of the content audit ("turned off after a periodic cold checkpoint found it
  // diverged") lands with the audit.
  if (why != nullptr) {
    discard(live, r, why);
    return nullptr;
  }
  if (periodic == 0) return r;
  uint64_t age = ledger_mono_ns() - r->cold_build_ns;
  if (age < HOUR_NS) return r;
  if (age <= WARM_OLDEST_NS) {
    uint64_t target = 0, term = 0;
    checkpoint_pick_target(live, &target, &term);
    uint64_t interval = live->config.snapshot_interval_batches;
    uint64_t lag_limit = interval != 0 ? 4 * interval : 4000;
    if (target > r->applied_seq && target - r->applied_seq > lag_limit) return r;
  }
  // A periodic cold checkpoint re-reads and verifies the published pair.
  // TODO: with the content audit on and one lane, the warm mirror is imaged for the check first.
  discard(live, r, "periodic cold checkpoint (re-reads and verifies the published pair)");
  return nullptr;
}

void checkpoint_warm_keep(LedgerEngine* live, LedgerEngine* mirror, const char* path, uint64_t applied_seq,
                          uint64_t term, uint64_t published_seq, uint64_t install_generation, const uint64_t* lane_seqs,
                          uint64_t reuse_count, uint64_t cold_build_ns) {
  if (live == nullptr || mirror == nullptr) return;
  CheckpointMirror* r = new (std::nothrow) CheckpointMirror();
  if (r == nullptr) {
    ledger_shutdown(mirror);
    delete mirror;
    if (path != nullptr) (void)checkpoint_mirror_remove_tree(path);
    return;
  }
  r->engine = mirror;
  if (path != nullptr) snprintf(r->path, sizeof r->path, "%s", path);
  r->applied_seq = applied_seq;
  r->applied_term = term;
  r->published_seq = published_seq;
  r->install_generation = install_generation;
  WalState* wal = live->wal;
  uint32_t lanes = wal != nullptr ? wal_lane_count(wal) : 1;
  r->lane_count = lanes < 1 ? 1 : lanes > 16 ? 16 : lanes;
  for (uint32_t l = 0; l < r->lane_count; l++) {
    r->lane_seqs[l] = lane_seqs != nullptr ? lane_seqs[l] : (l == 0 ? applied_seq : 0);
    if (wal != nullptr && r->lane_seqs[l] != 0)
      r->lane_segment_ids[l] = wal_segment_id_for_seq_lane(wal, l, r->lane_seqs[l]);
  }
  r->applied_segment_id = wal != nullptr ? wal_segment_id_for_seq(wal, applied_seq) : 0;
  r->files_sig = checkpoint_warm_files_sig(live);
  r->reuse_count = reuse_count;
  r->cold_build_ns = cold_build_ns;
  CheckpointMirror* old = live->warm.slot.exchange(r);
  if (old != nullptr) checkpoint_warm_free(old);
  live->warm.gauge.store(1);
}

void checkpoint_warm_free(CheckpointMirror* record) {
  if (record == nullptr) return;
  if (record->cursor_open) wal_seq_cursor_close(&record->cursor);
  // TODO: the feed's parallel apply pool and window are destroyed here once the feed uses them.
  if (record->engine != nullptr) {
    ledger_shutdown(record->engine);
    delete record->engine;
  }
  if (record->path[0] != 0) (void)checkpoint_mirror_remove_tree(record->path);
  delete record;
}
