// The checkpoint mirror's directory and configuration, and the published pair's signature (see ledger_ckpt_mirror.h).
#include "checkpoint/ledger_ckpt_mirror.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "apply/ledger_boot_load.h"
#include "apply/ledger_boot_steps.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_mirror_apply.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_mem_budget.h"
#include "store/snapshot_store.h"
#include "twophase/ledger_pending.h"

namespace {

// Per process: with the pid it keeps the name of every mirror directory the process makes unique.
std::atomic<uint64_t> g_mirror_counter{0};

// Below this age checkpoint_warm_take hands the warm mirror over even to a periodic checkpoint.
constexpr uint64_t HOUR_NS = 3600000000000ULL;
// Compared with <=, so a mirror of exactly six hours (21600000000000 ns) already falls outside and
// is retired however far it lags.
constexpr uint64_t WARM_OLDEST_NS = 21599999999999ULL;  // six hours less a nanosecond

// Copies text into a fixed configuration field; false when it does not fit.
template <size_t N>
bool set_field(char (&field)[N], const char* text) {
  // snprintf returns the length the whole text needs, without the terminating zero, so n equal to
  // N already means it was cut. With N = 8, seven characters fit; eight return 8 and are refused.
  int n = snprintf(field, N, "%s", text);
  return n >= 0 && size_t(n) < N;
}

// Builds dir/name under the same length rule as set_field. On false, out may hold a shortened path
// that names something else, so callers must drop it.
bool join(char* out, size_t size, const char* dir, const char* name) {
  int n = snprintf(out, size, "%s/%s", dir, name);
  return n >= 0 && size_t(n) < size;
}

// Callback of the nftw walk below. With FTW_DEPTH a directory arrives as FTW_DP after its
// contents, when rmdir can succeed. A non-zero return stops the walk, which leaves the final check
// to checkpoint_mirror_remove_tree.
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
  // The fields point into *out, which at this moment still holds the live engine's paths copied
  // above. Each must be replaced, or the mirror would work in the live engine's directories.
  const Dir dirs[] = {
      {"wal", out->wal_dir, sizeof out->wal_dir},
      {"segments", out->segments_dir, sizeof out->segments_dir},
      {"snapshot", out->snapshot_dir, sizeof out->snapshot_dir},
      {"meta", out->meta_dir, sizeof out->meta_dir},
      {"wal_archive", out->wal_archive_dir, sizeof out->wal_archive_dir},
      {"dedup", out->dedup_dir, sizeof out->dedup_dir},
      {"indexes/cold", out->index_cold_dir, sizeof out->index_cold_dir},
  };
  // A path that does not fit is an error, not shortened: a cut path could name a different
  // directory.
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
  // Cleared in the mirror's copy alone; checkpoint_warm_take works out its lag limit from the live
  // engine's interval.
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

// Makes each missing parent in turn by cutting a copy of the path at every slash. For "/a/b" it
// makes "/a" at i = 2 and "/a/b" at i = 4. Returns 0 when the path ends up a directory, including
// one that existed before. On failure, parents already made stay.
int checkpoint_mkdir_p(const char* path) {
  if (path == nullptr || path[0] == 0) return -1;
  size_t len = strlen(path);
  if (len >= CHECKPOINT_MIRROR_PATH_MAX) return -1;
  char buf[CHECKPOINT_MIRROR_PATH_MAX];
  memcpy(buf, path, len + 1);
  // Trailing slashes go first, so the last component is not made twice; the test len > 1 keeps "/"
  // itself intact.
  while (len > 1 && buf[len - 1] == '/')
    buf[--len] = 0;
  // Starts at 1 to pass over a leading slash, and runs up to len so that the terminating zero ends
  // the last component as a slash would.
  for (size_t i = 1; i <= len; i++) {
    if (buf[i] != '/' && buf[i] != 0) continue;
    char saved = buf[i];
    buf[i] = 0;
    // EEXIST is the usual case for parents. It also comes back when a plain file has that name,
    // which the stat at the end tells apart for the last component.
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
    buf[i] = saved;
  }
  struct stat st;
  return stat(buf, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// Deletes a mirror directory with all it holds. 0 means the path is gone, also when it was never
// there, so a repeated call does no harm; -1 means it was refused or something is left.
int checkpoint_mirror_remove_tree(const char* path) {
  if (path == nullptr || path[0] == 0 || strcmp(path, "/") == 0) return -1;
  // Refuses any path without the name part that checkpoint_mirror_config_from_live puts into its
  // directories, so a wrong or half-filled path does not get a live directory deleted.
  if (strstr(path, "checkpoint_mirror_") == nullptr) return -1;
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  // Depth first, links not followed: files and links are unlinked, directories removed after their contents.
  (void)nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  // The walk's own result is ignored: what counts is whether the path still exists. If it does,
  // one last direct removal decides the result.
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
}

// Makes a fresh directory under the live data directory and fills *out with a configuration that
// points into it. With pid 4242 the first call gives <data_dir>/runtime/checkpoint_mirror_4242_1.
// On success the caller owns the directory and must remove it.
int checkpoint_mirror_config_from_live(const LedgerEngine* live, NodeConfig* out, char* path, size_t path_size) {
  if (live == nullptr || out == nullptr || path == nullptr || path_size == 0) return -1;
  const NodeConfig& c = live->config;
  char runtime[CHECKPOINT_MIRROR_PATH_MAX];
  if (!join(runtime, sizeof runtime, c.data_dir, "runtime") || checkpoint_mkdir_p(runtime) != 0) return -1;
  // fetch_add returns the old value, so the first mirror is number 1, and two threads calling at
  // once get different numbers.
  uint64_t n = g_mirror_counter.fetch_add(1) + 1;
  int len = snprintf(path, path_size, "%s/checkpoint_mirror_%ld_%llu", runtime, long(getpid()), (unsigned long long)n);
  // Two limits apply: the caller's buffer, and the fixed path size that checkpoint_mkdir_p
  // accepts.
  if (len < 0 || size_t(len) >= path_size || size_t(len) >= CHECKPOINT_MIRROR_PATH_MAX) return -1;
  if (checkpoint_mkdir_p(path) != 0) return -1;
  if (configure_mirror(c, path, out) != 0) {
    (void)checkpoint_mirror_remove_tree(path);  // a mirror that cannot be configured leaves nothing behind
    return -1;
  }
  return 0;
}

// Folds inode, size and modification time of both published files into one number without reading
// their contents. checkpoint_warm_keep stores it and checkpoint_warm_take compares it, so a file
// replaced or rewritten in between normally shows as a different value.
uint64_t checkpoint_warm_files_sig(const LedgerEngine* live) {
  constexpr uint64_t P = 0x100000001b3ULL;
  uint64_t h = 0x14650fb0739d0383ULL;
  if (live == nullptr) return h;
  const char* dir = engine_snapshot_dir(live);
  for (const char* name : {"state_snapshot.dat", "partition_idx.dat"}) {
    char path[CHECKPOINT_MIRROR_PATH_MAX];
    struct stat st;
    if (!join(path, sizeof path, dir, name) || stat(path, &st) != 0) {
      // A file that cannot be examined still changes the hash, so a pair that loses a file after
      // the mirror was kept does not normally match the stored signature.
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

// The caller must already have taken r out of the slot. The log line comes before the free because
// it reads the record.
void discard(LedgerEngine* live, CheckpointMirror* r, const char* why) {
  ledger_log_message(LOG_LEVEL_INFO, "storage", "checkpoint_warm_discarded",
                     "[checkpoint] warm mirror at seq %llu (published %llu) discarded (%s; published snapshot at "
                     "%llu); this checkpoint builds its mirror cold\n",
                     (unsigned long long)r->applied_seq, (unsigned long long)r->published_seq, why,
                     (unsigned long long)live->ckpt.snapshot_index.load());
  live->ckpt_gauges.warm_mirror_kept.store(0);
  checkpoint_warm_free(r);
}

// The warm mirror imaged for the content check, then freed; the image waits on the live engine for the cold build.
void warm_image_and_free(LedgerEngine* live, CheckpointMirror* r) {
  uint64_t anon_before = 0, anon_after = 0;
  (void)ledger_process_anon_bytes(&anon_before);
  uint64_t g = r->applied_seq;
  WarmAuditImage* image = nullptr;
  // Accounts that are in the live store but missing from the mirror are added before the image is
  // made. If that fails, the content check is skipped for this seq and the mirror is still freed.
  if (checkpoint_mirror_merge_accounts(r->engine, live) != 0) {
    checkpoint_warm_audit_skip_merge(live, g);
  } else {
    // One set of bounds serves both the prune and the image, so the image records the coverage its
    // contents were pruned to.
    CheckpointPruneBounds bounds = checkpoint_prune_bounds_live(live);
    uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    uint32_t threads = 0;
    checkpoint_mirror_prune_at(r->engine, live, g, &bounds, &a, &b, &c, &threads, &d, &e);
    image = checkpoint_warm_audit_image(live, r->engine, g, bounds.coverage_seq, bounds.d1_durable);
  }
  live->ckpt_gauges.warm_mirror_kept.store(0);
  // Freed before the second memory reading, so that figure shows the process with the image held
  // and the mirror gone. The shifts by 20 below turn bytes into MiB: 3221225472 becomes 3072.
  checkpoint_warm_free(r);
  if (image == nullptr) return;
  (void)ledger_process_anon_bytes(&anon_after);
  checkpoint_warm_audit_log_start(image, anon_before >> 20, anon_after >> 20);
  WarmAuditImage* old = live->warm_audit->image.exchange(image);
  warm_audit_image_free(old);
}

}  // namespace

// Hands over the warm mirror if it still matches the published pair, else frees it and returns
// null, which means a cold build. The exchange empties the slot, so one caller at most gets the
// record, and that caller must keep it again or free it.
CheckpointMirror* checkpoint_warm_take(LedgerEngine* live, uint64_t install_generation, int periodic) {
  if (live == nullptr) return nullptr;
  CheckpointMirror* r = live->warm->slot.exchange(nullptr);
  if (r == nullptr) return nullptr;
  const char* why = nullptr;
  if (live->config.checkpoint_warm_mirror == 0) {
    why = "checkpoint_warm_mirror is off";
  } else if (r->install_generation != install_generation) {
    // A snapshot install replaces state without going through the frames the mirror replays, so
    // its contents can no longer be continued from.
    why = "a snapshot install ran since";
  } else if (live->ckpt.snapshot_index.load() != r->published_seq) {
    // For example, a mirror kept at published seq 5000 is dropped once the live snapshot index
    // reads 5200.
    why = "another writer published a snapshot since";
  } else if (checkpoint_warm_files_sig(live) != r->files_sig) {
    why = "the published snapshot or partition index changed on disk";
  } else if (live->warm_audit->warm_disabled.load() != 0) {
    why = "turned off after a periodic cold checkpoint found it diverged";
  }
  if (why != nullptr) {
    discard(live, r, why);
    return nullptr;
  }
  // From here on only age matters, and only for periodic checkpoints; the others take a matching
  // mirror however old it is.
  if (periodic == 0) return r;
  uint64_t age = ledger_mono_ns() - r->cold_build_ns;
  if (age < HOUR_NS) return r;
  // Between one hour and six, the cold build is put off while the mirror is far behind. With an
  // interval of 500 batches the limit is 2000: at applied seq 10000 a target of 12001 keeps it
  // warm, while 12000 lets it be retired. An interval of 0 uses 4000.
  if (age <= WARM_OLDEST_NS) {
    uint64_t target = 0, term = 0;
    checkpoint_pick_target(live, &target, &term);
    uint64_t interval = live->config.snapshot_interval_batches;
    uint64_t lag_limit = interval != 0 ? 4 * interval : 4000;
    // The first comparison protects the unsigned subtraction: a target below the applied seq would
    // wrap to a huge lag.
    if (target > r->applied_seq && target - r->applied_seq > lag_limit) return r;
  }
  // A periodic cold checkpoint re-reads and verifies the published pair; with the content check on, the warm mirror
  // leaves an image behind that the cold build is compared with.
  bool one_lane = live->wal == nullptr || wal_lane_count(live->wal) <= 1;
  // An image still waiting has not been compared yet, so no second one is made over it; the mirror
  // is then discarded like any other.
  if (live->config.checkpoint_warm_audit != 0 && one_lane && live->warm_audit->image.load() == nullptr) {
    warm_image_and_free(live, r);
    return nullptr;
  }
  discard(live, r, "periodic cold checkpoint (re-reads and verifies the published pair)");
  return nullptr;
}

// Takes over the mirror engine and its directory and puts them in the slot for the next
// checkpoint. Call it after the pair at published_seq is on disk, because the file signature is
// taken here.
void checkpoint_warm_keep(LedgerEngine* live, LedgerEngine* mirror, const char* path, uint64_t applied_seq,
                          uint64_t term, uint64_t published_seq, uint64_t install_generation, const uint64_t* lane_seqs,
                          uint64_t reuse_count, uint64_t cold_build_ns) {
  if (live == nullptr || mirror == nullptr) return;
  CheckpointMirror* r = new (std::nothrow) CheckpointMirror();
  if (r == nullptr) {
    // Shutdown reads the engine's own hooks, so it comes before the delete, and the directory goes
    // last, once no engine uses it.
    checkpoint_mirror_engine_shutdown(mirror);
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
  // Held within 1 to 16, which bounds the indexes into the per-lane arrays: 0 lanes become 1, 20
  // become 16.
  r->lane_count = lanes < 1 ? 1 : lanes > 16 ? 16 : lanes;
  for (uint32_t l = 0; l < r->lane_count; l++) {
    // Without per-lane figures the whole position is credited to lane 0: applied seq 700 on three
    // lanes gives 700, 0, 0. A lane at 0 has no frame to look up, so its segment id is left unset.
    r->lane_seqs[l] = lane_seqs != nullptr ? lane_seqs[l] : (l == 0 ? applied_seq : 0);
    if (wal != nullptr && r->lane_seqs[l] != 0)
      r->lane_segment_ids[l] = wal_segment_id_for_seq_lane(wal, l, r->lane_seqs[l]);
  }
  r->applied_segment_id = wal != nullptr ? wal_segment_id_for_seq(wal, applied_seq) : 0;
  r->files_sig = checkpoint_warm_files_sig(live);
  r->reuse_count = reuse_count;
  r->cold_build_ns = cold_build_ns;
  // Stored last, when the record is complete, since another thread may take it from this moment. A
  // record still in the slot is displaced and freed here.
  CheckpointMirror* old = live->warm->slot.exchange(r);
  if (old != nullptr) checkpoint_warm_free(old);
  live->ckpt_gauges.warm_mirror_kept.store(1);
}

// Reads the frame at seq p, which must be at least 1. Successive seqs run along one open cursor:
// reading 41, 42, 43 opens it after 40 once and then just advances. Anything else falls back to a
// fetch by seq. On 0 the caller frees *payload; on -1 it is null.
int checkpoint_lane_read(WalState* wal, CheckpointLaneReader* r, uint64_t p, WalFrameHeader* header, uint8_t** payload,
                         uint32_t* length) {
  uint64_t epoch = wal_layout_epoch(wal);
  // r->seq is the seq the cursor yields next. A jump, or a WAL layout that changed since the
  // cursor was opened, makes its position useless.
  if (r->open && (r->seq != p || r->epoch != epoch)) checkpoint_lane_reader_close(r);
  if (!r->open && wal_seq_cursor_open(wal, 0, p - 1, &r->cursor) == 0) {
    r->open = true;
    r->seq = p;
    r->epoch = epoch;
  }
  *payload = nullptr;
  if (r->open) {
    int rc = wal_seq_cursor_next(&r->cursor, header, payload, length);
    if (rc == 1 && header->batch_seq == p) {
      r->seq = p + 1;
      return 0;
    }
    // Reached at the end, on an error, or with a frame of another seq; the payload may be set or
    // null, and free accepts both.
    free(*payload);
    *payload = nullptr;
    // After a miss the cursor's position no longer matches r->seq, so it is dropped and the next
    // call opens a new one.
    checkpoint_lane_reader_close(r);
  }
  if (wal_fetch_frame(wal, 0, p, header, payload, length) != 0) {
    free(*payload);
    *payload = nullptr;
    return -1;
  }
  return 0;
}

// The open flag makes a second call do nothing, which lets checkpoint_warm_free call it without
// knowing the reader's state.
void checkpoint_lane_reader_close(CheckpointLaneReader* r) {
  if (r->open) wal_seq_cursor_close(&r->cursor);
  r->open = false;
}

// Opens through the hook installed on the live engine, as the mirror has nothing to go by before
// it is open. Shutdown, in contrast, uses the hooks found on the mirror itself.
int checkpoint_mirror_engine_open(LedgerEngine* live, LedgerEngine* mirror, const NodeConfig* config, char* err,
                                  size_t err_size) {
  CheckpointMirrorEngineOps ops = live != nullptr && live->warm != nullptr ? live->warm->engine_ops
                                                                            : CheckpointMirrorEngineOps{};
  if (ops.open == nullptr) {
    if (err != nullptr && err_size > 0) snprintf(err, err_size, "no engine open installed");
    return -1;
  }
  return ops.open(mirror, config, err, err_size);
}

void checkpoint_mirror_engine_shutdown(LedgerEngine* mirror) {
  if (mirror != nullptr && mirror->warm != nullptr && mirror->warm->engine_ops.shutdown != nullptr) {
    mirror->warm->engine_ops.shutdown(mirror);
  }
}

// Tears down in order of use: the WAL cursor, pool and window first, then the engine, and last the
// directory its files are in. The record must no longer be in the slot.
void checkpoint_warm_free(CheckpointMirror* record) {
  if (record == nullptr) return;
  checkpoint_lane_reader_close(&record->reader);
  mirror_par_pool_destroy(record->pool);
  mirror_par_window_destroy(record->window);
  if (record->engine != nullptr) {
    checkpoint_mirror_engine_shutdown(record->engine);
    delete record->engine;
  }
  if (record->path[0] != 0) (void)checkpoint_mirror_remove_tree(record->path);
  delete record;
}

namespace {

// to must not be earlier than from, as the subtraction is unsigned. 2500000 ns gives 2.5.
double ms_between(uint64_t from, uint64_t to) { return double(to - from) / 1e6; }

// The live account store's accounts into `records`; the count, or -1 when it cannot be read.
int read_account_store(LedgerEngine* live, std::vector<AccountRecord>* records) {
  try {
    // One record more than the capacity, so the buffer is never empty; the read below is given the
    // capacity itself.
    records->resize(size_t(engine_account_capacity(live)) + 1);
  } catch (...) {
    // Kept apart from the store's own failure so that the seed can report "alloc" rather than
    // "acct-store-read".
    return -2;
  }
  return acct_store_read(live->acct_store, records->data(), uint32_t(records->size() - 1));
}

// The registry files of the live account store directory (a node that never published a snapshot).
bool load_sidecar_registries(LedgerEngine* mirror, LedgerEngine* live) {
  const char* meta = engine_account_store_dir(live);
  char path[1024];
  auto at = [&](const char* name) {
    int n = snprintf(path, sizeof path, "%s/%s", meta, name);
    return n > 0 && size_t(n) < sizeof path - 1;
  };
  // All four names share one path buffer, so each file must be loaded before the next name is
  // built; the && chain keeps that order and stops at the first failure.
  return at("ledgers.dat") && ledger_directory_load(&mirror->ledgers, path) == 0 && at("sources.dat") &&
         source_directory_load(&mirror->sources, path) == 0 && at("currencies.dat") &&
         currency_directory_load(&mirror->currencies, path) == 0 && at("ledger_sources.dat") &&
         ledger_source_allow_load(&mirror->source_allow, path) == 0;
}

// The mirror's positions at the base: snapshot, published and applied seq, and the next batch seq above it.
void set_positions(LedgerEngine* mirror, uint64_t base, uint64_t term, uint64_t lanes_seq) {
  // Call it once the partition index is loaded and pruned, since the tier sums are rebuilt from
  // what the mirror then holds. With base 500 and lanes_seq 520, the next expected seq is 501 and
  // the next global batch seq 521.
  mirror->ckpt.snapshot_index.store(base);
  mirror->ckpt.snapshot_term.store(term);
  {
    std::lock_guard<std::mutex> g(mirror->applied.mutex);
    mirror->applied.applied_seq.store(base);
    mirror->applied.settled_seq.store(base);
  }
  mirror->published_batch_seq.store(base);
  mirror->state_batch_seq.store(base);
  mirror->apply_driver.next_expected.store(base + 1);
  // The larger of the two is used so that a global seq already handed out, as the snapshot's lane
  // record shows, is not given out again.
  mirror->next_global_batch_seq.store(std::max(base, lanes_seq) + 1);
  engine_rebuild_tier_sums(mirror);
}

}  // namespace

// No account store means nothing to add and counts as success. A store that cannot be read is an
// error here, whereas the seed skips it.
int checkpoint_mirror_merge_accounts(LedgerEngine* mirror, LedgerEngine* live) {
  if (mirror == nullptr || live == nullptr) return -1;
  if (live->acct_store == nullptr || acct_store_exists(live->acct_store) == 0) return 0;
  std::vector<AccountRecord> records;
  int n = read_account_store(live, &records);
  if (n < 0) return -1;
  uint32_t added = 0;
  return ledger_account_dir_merge_missing(&mirror->accounts, records.data(), uint32_t(n), &added) == 0 ? 0 : -1;
}

// Fills an empty mirror from the published pair, or from the registry files and account store when
// no snapshot exists. On -1 *out_stage names the step that failed and the mirror may be partly
// filled, so it must be thrown away. The base seq and term are set on full success, the index
// figures as soon as the index is read.
int checkpoint_seed_mirror_from_live(LedgerEngine* mirror, LedgerEngine* live, uint64_t* out_base_seq,
                                     uint64_t* out_base_term, CheckpointLanes* out_lanes, uint64_t* out_pidx_seq,
                                     uint64_t* out_coverage, const char** out_stage,
                                     const CheckpointPruneBounds* bounds) {
  auto fail = [&](const char* stage) {
    if (out_stage != nullptr) *out_stage = stage;
    return -1;
  };
  if (out_stage != nullptr) *out_stage = nullptr;
  if (out_base_seq != nullptr) *out_base_seq = 0;
  if (out_base_term != nullptr) *out_base_term = 0;
  if (out_pidx_seq != nullptr) *out_pidx_seq = 0;
  if (out_coverage != nullptr) *out_coverage = 0;
  if (out_lanes != nullptr) *out_lanes = CheckpointLanes{};
  if (mirror == nullptr || live == nullptr) return fail("alloc");
  const char* dir = engine_snapshot_dir(live);
  uint64_t t0 = ledger_mono_ns();

  // Nothing was published yet, so the mirror starts at base 0 and expects batch seq 1 next.
  if (snapshot_store_exists(dir) == 0) {
    if (!load_sidecar_registries(mirror, live)) return fail("sidecar-registries");
    if (live->acct_store != nullptr && acct_store_exists(live->acct_store) != 0) {
      std::vector<AccountRecord> records;
      int n = read_account_store(live, &records);
      if (n == -2) return fail("alloc");
      if (n < 0) return fail("acct-store-read");
      if (ledger_account_dir_load(&mirror->accounts, records.data(), uint32_t(n)) != 0) return fail("acct-dir-load");
    }
    set_positions(mirror, 0, 0, 0);
    return 0;
  }

  auto b = std::make_unique<SnapshotBuffers>();
  if (!snapshot_buffers_allocate(b.get(), engine_account_capacity(live))) return fail("alloc");
  SnapshotLanesInfo lanes_record{};
  if (snapshot_store_read_full_v4(dir, engine_storage_key(live), b->accounts.data(), uint32_t(b->accounts.size() - 1),
                                  &b->n_accounts, b->ledgers.data(), uint32_t(b->ledgers.size()), &b->n_ledgers,
                                  b->sources.data(), uint32_t(b->sources.size()), &b->n_sources, b->currencies.data(),
                                  uint32_t(b->currencies.size()), &b->n_currencies, b->allow.data(),
                                  uint32_t(b->allow.size()), &b->n_allow, b->config.data(), uint32_t(b->config.size()),
                                  &b->config_len, &lanes_record, &b->seq, &b->term) != 0) {
    return fail("snapshot-read");
  }
  // Copied out because the buffers are released before these values are used.
  uint64_t base = b->seq, term = b->term;
  // The counts are checked against the mirror's capacities first; the || chain runs the registry
  // load only when all four fit.
  if (b->n_ledgers > mirror->ledgers.capacity || b->n_sources > mirror->sources.capacity ||
      b->n_currencies > mirror->currencies.capacity || b->n_allow > mirror->source_allow.capacity ||
      engine_load_snapshot_registries(mirror, b->ledgers.data(), b->n_ledgers, b->sources.data(), b->n_sources,
                                      b->currencies.data(), b->n_currencies, b->allow.data(), b->n_allow, dir) != OK) {
    return fail("registry-load");
  }
  if (ledger_account_dir_load(&mirror->accounts, b->accounts.data(), b->n_accounts) != 0) {
    return fail("account-dir-load");
  }
  b.reset();  // the merge reads the account store into a buffer of its own
  if (live->acct_store != nullptr && acct_store_exists(live->acct_store) != 0) {
    std::vector<AccountRecord> records;
    int n = read_account_store(live, &records);
    uint32_t added = 0;
    // An account store that cannot be read is skipped: the frames above the snapshot create what it would add.
    if (n >= 0 && ledger_account_dir_merge_missing(&mirror->accounts, records.data(), uint32_t(n), &added) != 0) {
      return fail("account-store-merge");
    }
  }
  uint64_t t_load = ledger_mono_ns();

  // The snapshot alone is not enough: frames at or below its seq are not replayed, so their effect
  // on the index has to come from the stored index.
  if (pidx_store_exists(dir) == 0) return fail("pidx-absent");
  uint64_t pidx_seq = 0, segment = 0, coverage = 0;
  CheckpointLanes lanes{};
  if (pidx_store_read(dir, engine_storage_key(live), &mirror->partition_index, &pidx_seq, &segment, &lanes) != 0)
    return fail("pidx-read");
  uint64_t cov_seq = 0;
  // Missing coverage is not fatal; it is reported as 0.
  if (pidx_store_peek_coverage(dir, &cov_seq, &coverage) != 0) coverage = 0;
  if (out_pidx_seq != nullptr) *out_pidx_seq = pidx_seq;
  if (out_coverage != nullptr) *out_coverage = coverage;
  if (out_lanes != nullptr) *out_lanes = lanes;
  // Both files must stand at the same seq. With the snapshot at 900 and the index at 950, replay
  // from 901 would apply frames 901 to 950 to an index that already holds them.
  if (pidx_seq != base) {
    int fd = -1;
    uint64_t size = 0, header_seq = 0, header_term = 0;
    // The header is read again just for the log line; the seed fails here whatever this returns.
    int rc = snapshot_store_open_for_stream(dir, &fd, &size, &header_seq, &header_term);
    if (fd >= 0) close(fd);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_seed_seq_disagreement",
                       "[checkpoint] pidx/snapshot seq mismatch: pidx_seq=%llu base_seq=%llu (from read_full_v4) vs "
                       "header_seq=%llu term=%llu len=%llu (header re-read rc=%d). base_seq=0 with a non-zero header "
                       "means the READER lost it, not the file.\n",
                       (unsigned long long)pidx_seq, (unsigned long long)base, (unsigned long long)header_seq,
                       (unsigned long long)header_term, (unsigned long long)size, rc);
    return fail("pidx-seq-mismatch");
  }
  uint64_t t_pidx = ledger_mono_ns();
  // Bounds given by the caller win over the live ones, so the prune can be held to values the
  // caller also uses elsewhere.
  CheckpointPruneBounds live_bounds = checkpoint_prune_bounds_live(live);
  // The two times start at t_pidx, so a prune phase that sets no time of its own shows as 0 ms in
  // the log.
  uint64_t floor_pruned = 0, tier_pruned = 0, tier_withheld = 0, t_floor = t_pidx, t_prune = t_pidx;
  uint32_t prune_threads = 0;
  (void)checkpoint_mirror_prune_at(mirror, live, base, bounds != nullptr ? bounds : &live_bounds, &floor_pruned,
                                   &tier_pruned, &tier_withheld, &prune_threads, &t_floor, &t_prune);
  uint32_t wal_lanes = live->wal != nullptr ? wal_lane_count(live->wal) : 1;
  // A lane count of 0 in the index is accepted as not recorded. An index of 2 lanes against a WAL
  // of 4 fails, as its per-lane positions would not line up.
  if (lanes.lane_count != 0 && lanes.lane_count != wal_lanes) return fail("lane-count-mismatch");
  if (recovery_restore_pending_holds(mirror, dir, "checkpoint-seed") != 0) return fail("pending-holds");
  // Comes after the last step that can fail, so a mirror carrying the base position has been
  // loaded completely.
  set_positions(mirror, base, term, lanes_record.global_seq);
  if (out_base_seq != nullptr) *out_base_seq = base;
  if (out_base_term != nullptr) *out_base_term = term;
  uint64_t t_end = ledger_mono_ns();
  ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_seed_ms",
                     "[checkpoint] seed: total=%.0fms snapshot_load=%.0f pidx_read=%.0f floor_prune=%.0f "
                     "tier_prune=%.0f rest=%.0f (floor_pruned=%llu tier_pruned=%llu tier_withheld=%llu "
                     "resident=%llu base_seq=%llu prune_threads=%u)\n",
                     ms_between(t0, t_end), ms_between(t0, t_load), ms_between(t_load, t_pidx),
                     ms_between(t_pidx, t_floor), ms_between(t_floor, t_prune), ms_between(t_prune, t_end),
                     (unsigned long long)floor_pruned, (unsigned long long)tier_pruned,
                     (unsigned long long)tier_withheld, (unsigned long long)engine_partition_live_total(mirror),
                     (unsigned long long)base, prune_threads);
  return 0;
}
