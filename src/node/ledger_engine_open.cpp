// The engine open (ledger_init_with_lock / ledger_init): a table of named steps; its unwinding is the shutdown.
// Invariant: the open either returns 0 with a recovered engine or -1 with one line of reason, every structure it
// built freed and the lock descriptor closed; each built structure is recorded in engine->open_built so the
// shutdown frees exactly those. A directory another process holds is never opened.
// Called by the daemon, the offline tools and the checkpoint mirror; tests drive the step hook below.
#include "node/ledger_engine_open.h"
#include "planning/ledger_disk_guard.h"
#include "planning/ledger_mem_budget.h"
#include "query/ledger_engine_query.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <new>

#include "apply/ledger_apply_gap.h"
#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_boot_recovery.h"
#include "apply/ledger_identity_key_format.h"
#include "checkpoint/ledger_ckpt_boot.h"
#include "checkpoint/ledger_ship_snapshot.h"
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_data_dir_lock.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_install_hidden.h"
#include "engine/ledger_engine_stage.h"
#include "engine/ledger_engine_wal.h"
#include "engine/ledger_engine_watermark.h"
#include "engine/ledger_ingress_batcher.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_identity_contract.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_restore_journal.h"
#include "net/ledger_tls.h"
#include "node/ledger_engine_mem_budget.h"
#include "node/ledger_engine_start.h"
#include "node/ledger_engine_steps.h"
#include "node/ledger_node_hooks.h"
#include "planning/ledger_config_threads.h"
#include "planning/ledger_mem_plan.h"
#include "store/ledger_segment.h"
#include "store/snapshot_store.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/wal.h"

// Runs an engine open as one fixed sequence of small steps that share an OpenRun record. The early
// steps copy and check the configuration, the middle ones build memory, indexes and stores, and
// the late ones replay the log and judge what recovery found. The public entry points funnel into
// open_engine, which hands the step table to engine_steps_run. Order matters throughout: the
// directory lock comes before the account store, dedup store and WAL are opened, the format probes
// before the identity contract is written, and the cluster state before the WAL that is attached
// to it. Below the engine, the cluster calls back through a table of small hook functions.
std::atomic<int> g_engine_open_fail_step{0};

namespace {

// Room for one configured directory, at most 255 bytes long, plus the names appended to it. Most
// paths here are built with snprintf and no length check, so shrinking this could silently cut a
// path and point a probe at a different file.
constexpr size_t OPEN_PATH_MAX = 1100;
constexpr size_t OPEN_COMMIT_META_PATH_FIT = 264;  // the record path beside the WAL is probed when it fits this
// Lane directories lane_00 to lane_15 are searched whatever wal_lane_count says, so log files left
// by a run with more lanes still count as data.
constexpr uint32_t OPEN_WAL_LANE_DIRS = 16;
constexpr uint64_t OPEN_FD_HEADROOM = 1024;
constexpr uint32_t OPEN_COLD_SCAN_BUDGET = 512;  // descriptors all cold scans may hold, when the limit allows
// With the full budget, 512 / 64 = 8 scans can hold their whole share at the same time.
constexpr uint32_t OPEN_COLD_SCAN_PER_SCAN = 64;
constexpr const char* OPEN_COMPONENT = "engine";

// Short names for the bits of engine->open_built.
constexpr uint32_t BUILT_ARENA = ENGINE_BUILT_ARENA;
// Stands for the two slabs that came from calloc; it is set when BUILT_ARENA is not, so the free
// phase can tell which kind of memory it holds.
constexpr uint32_t BUILT_SLABS_HEAP = ENGINE_BUILT_SLABS_HEAP;
constexpr uint32_t BUILT_ACCOUNTS = ENGINE_BUILT_ACCOUNTS;
constexpr uint32_t BUILT_REGISTRIES = ENGINE_BUILT_REGISTRIES;
constexpr uint32_t BUILT_PIDX = ENGINE_BUILT_PIDX;
constexpr uint32_t BUILT_SEGMENTS = ENGINE_BUILT_SEGMENTS;
constexpr uint32_t BUILT_TIER_SUMS = ENGINE_BUILT_TIER_SUMS;

// Relaxed order is enough because the value only picks a branch and publishes no other data. Where
// the test stands to the left of an ||, an injected failure also skips the real call, so the step
// refuses without having done that work.
bool inject(int step) { return g_engine_open_fail_step.load(std::memory_order_relaxed) == step; }

// The attribute counts parameters from one: 3 is the format and 4 the first variable argument. It
// lets the compiler check each call's arguments against its format text, so the numbers must move
// with the parameters.
void put_text(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void put_text(char* err, size_t err_size, const char* fmt, ...) {
  // A caller that wants no text passes null or a size of 0, as the identity contract step does
  // through engine_store_holds_data. Otherwise vsnprintf cuts text that is too long and still
  // terminates it.
  if (err == nullptr || err_size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, err_size, fmt, ap);
  va_end(ap);
}

// The result points either into the configuration or into buf, so both must outlive its use and
// the caller must not assume buf was filled. With data_dir "/d" and an empty wal_dir the answer is
// "/d/wal" in buf; with wal_dir "/w" it is the configuration's own string and buf stays untouched.
const char* wal_dir_of(const NodeConfig* c, char* buf, size_t size) {
  if (c->wal_dir[0] != 0) return c->wal_dir;
  snprintf(buf, size, "%s/wal", c->data_dir);
  return buf;
}
// Unlike the WAL, snapshots fall back to data_dir itself and not to a subdirectory of it.
const char* snapshot_dir_of(const NodeConfig* c) { return c->snapshot_dir[0] != 0 ? c->snapshot_dir : c->data_dir; }
const char* meta_dir_of(const NodeConfig* c) { return c->meta_dir[0] != 0 ? c->meta_dir : c->data_dir; }
// Falls back in two stages, from dedup_dir to meta_dir and then to data_dir. A node that relocates
// only meta_dir therefore moves its dedup files along with it, and the dedup tier check and the
// dedup store open must both go through here to look in the same place.
const char* dedup_dir_of(const NodeConfig* c) {
  if (c->dedup_dir[0] != 0) return c->dedup_dir;
  return meta_dir_of(c);
}

// Storing -1 after the close makes a second call harmless. Without it a repeated undo could close
// an unrelated file that has since been given the same descriptor number.
void close_lock(LedgerEngine* engine) {
  if (engine->data_dir_lock_fd >= 0) close(engine->data_dir_lock_fd);
  engine->data_dir_lock_fd = -1;
}

// The chain mode check of the open: 0 continue, -1 refused (text in err).
int check_chain_mode(const NodeConfig* c, char* err, size_t err_size) {
  char wal_buf[OPEN_PATH_MAX];
  const char* wal_dir = wal_dir_of(c, wal_buf, sizeof(wal_buf));
  const char* snap_dir = snapshot_dir_of(c);
  uint32_t recorded = 0;
  const char* where = nullptr;
  const char* where_dir = nullptr;
  // The peek answers 1 when a mode is recorded and 0 when the file is absent; other values are
  // reported as unreadable. The WAL's record wins, and the snapshot is asked only when the WAL
  // side yields no mode.
  int wal_rc = wal_chain_base_peek_mode(wal_dir, &recorded);
  int snap_rc = 0;
  if (wal_rc == 1) {
    where = "chain_base.dat";
    where_dir = wal_dir;
  } else {
    // Here snap_rc 2 means a snapshot exists but records no mode, which is kept apart from absent
    // (0) so that the warning further down can say which it was.
    snap_rc = snapshot_store_peek_chain_mode(snap_dir, &recorded);
    if (snap_rc == 1) {
      where = "the snapshot's chain section";
      where_dir = snap_dir;
    }
  }
  unsigned configured = c->wal_chain_mode;
  // A recorded mode settles the matter: equal to the configured one the open goes on, and any
  // difference refuses. With 1 recorded and 2 configured the message advises starting with 1. This
  // runs before the directory is locked or anything is built in it, which is why the message can
  // say nothing was modified.
  if (where != nullptr) {
    if (recorded == configured) return 0;
    ledger_log_message(
        LOG_LEVEL_FATAL, OPEN_COMPONENT, "chain_mode_refuse_start",
        "[engine] FATAL: wal_chain_mode=%u but this data directory was written in wal_chain_mode=%u (recorded in %s "
        "under %s). The chain mode is fixed per data directory: a node started in another mode can never resume a "
        "peer-comparable chain, so the divergence oracle would stay off for it for good. Refusing to start; nothing "
        "was modified. Either start with wal_chain_mode=%u, or wipe this data directory AND its wal_dir (and any "
        "other relocated per-class directory) and re-seed it by snapshot install from a peer that already runs "
        "wal_chain_mode=%u. A cluster's mode is chosen at creation and cannot be changed through a backup. See "
        "docs/operations/runbooks.md section 19\n",
        configured, recorded, where, where_dir, recorded, configured);
    put_text(err, err_size,
             "wal_chain_mode=%u but this data directory was written in wal_chain_mode=%u (%s); the mode is fixed per "
             "data directory -- start with wal_chain_mode=%u, or wipe the data directory and its wal_dir and re-seed "
             "it from a peer running wal_chain_mode=%u",
             configured, unsigned(recorded), where, unsigned(recorded), configured);
    return -1;
  }
  // Both records absent is what a new directory looks like, so the configured mode is accepted
  // without a warning. The warning below is for a directory that has a record which yields no
  // mode.
  if (wal_rc == 0 && snap_rc == 0) return 0;
  const char* snap_text = snap_rc == 0 ? "absent" : snap_rc == 2 ? "no recorded mode" : "unreadable";
  ledger_log_message(LOG_LEVEL_WARN, OPEN_COMPONENT, "chain_mode_unrecorded",
                     "[engine] this data directory records no wal_chain_mode (chain_base.dat: %s; snapshot: %s): "
                     "accepting the configured mode %u, which the first checkpoint records. From then on the mode is "
                     "fixed for this directory\n",
                     wal_rc == 0 ? "absent" : "unreadable", snap_text, configured);
  return 0;
}

// The test n <= s demands at least one character before the suffix. For ".wal", "000123.wal"
// matches, while ".wal" alone and "12a.wal" do not, so stray or temporary files are not taken for
// numbered segments.
bool is_digits_then(const char* name, const char* suffix) {
  size_t n = strlen(name);
  size_t s = strlen(suffix);
  if (n <= s || strcmp(name + n - s, suffix) != 0) return false;
  for (size_t i = 0; i < n - s; i++) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. err_out is
// written only when the answer is false; a caller that reads it in either case has to initialise
// it first.
bool path_exists_no_follow(const char* path, int* err_out) {
  struct stat st;
  if (lstat(path, &st) == 0) return true;
  *err_out = errno;
  return false;
}

// The format probes; 0 none refused, -1 refused (logged, text in err).
int run_format_probes(LedgerEngine* engine, char* err, size_t err_size) {
  // Every probe here refuses on an answer of exactly 1, and any other answer lets the open go on
  // to the next probe. Each refusal is logged in full and also put as one shorter line into err,
  // which open_format_probes then hands to the caller.
  const NodeConfig* c = &engine->config;
  const char* tail = "Nothing was modified. Recreate the store, or wipe this node and re-seed it from a peer\n";
  const char* remedy = "refusing to open -- recreate the store or re-seed the node from a peer";
  char path[OPEN_PATH_MAX];
  uint32_t found = 0;
  const char* snap_dir = snapshot_dir_of(c);
  for (int which = 0; which < 2; which++) {
    // path is shared by the probes below, so it is emptied here to keep a message from naming a
    // file left over from the previous round.
    path[0] = 0;
    if (snapshot_store_probe_unsupported(snap_dir, which, &found, path, sizeof(path)) == 1) {
      const char* list = SNAPSHOT_READABLE_VERSIONS_TEXT;
      ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "snapshot_version_refused",
                         "[engine] FATAL: %s is snapshot version %u; this build reads versions %s. It is not treated "
                         "as damage and no fallback generation is promoted over it. %s",
                         path, found, list, tail);
      put_text(err, err_size, "%s is snapshot version %u (this build reads %s); %s", path, found, list, remedy);
      return -1;
    }
  }
  const char* meta = meta_dir_of(c);
  uint32_t expected = 0;
  // Asks through the account store's handle and not by directory name, which is why the
  // account_store step has to stand ahead of the format probes in the table.
  if (acct_store_probe_unsupported(engine->acct_store, path, sizeof(path), &found, &expected) == 1) {
    ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "acct_store_version_refused",
                       "[engine] FATAL: %s is version %u; this build reads version %u only. %s", path, found, expected,
                       tail);
    put_text(err, err_size, "%s is version %u (this build reads %u); %s", path, found, expected, remedy);
    return -1;
  }
  // Pairs a registry file with its probe and with the version list shown to the operator. The list
  // is message text only: the probe decides, so a change in what a probe accepts must be copied
  // here by hand.
  struct {
    const char* name;
    const char* list;
    int (*probe)(const char*, uint32_t*);
  } registries[] = {{"ledgers.dat", "3", ledger_directory_probe_unsupported},
                    {"features.dat", "1, 3, 4", ledger_features_probe_unsupported}};
  for (const auto& r : registries) {
    int n = snprintf(path, sizeof(path), "%s/%s", meta, r.name);
    // A path that was cut would name some other file, so it is skipped and not probed.
    if (n < 0 || size_t(n) >= sizeof(path)) continue;
    if (r.probe(path, &found) == 1) {
      ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "registry_version_refused",
                         "[engine] FATAL: %s is version %u; this build reads version(s) %s. %s", path, found, r.list,
                         tail);
      put_text(err, err_size, "%s is version %u (this build reads %s); %s", path, found, r.list, remedy);
      return -1;
    }
  }
  // The commit record beside the WAL (when its path fits the cluster's field), then a copy left in data_dir that
  // cluster_init would otherwise move: neither may be of a format this build does not read.
  char wal_dir_buf[OPEN_PATH_MAX];
  char record_paths[2][OPEN_PATH_MAX];
  int beside_wal = snprintf(record_paths[0], sizeof(record_paths[0]), "%s/%s",
                            wal_dir_of(c, wal_dir_buf, sizeof(wal_dir_buf)), CLUSTER_COMMIT_META_FILE);
  // An empty string marks the record as one to skip. The limit of 264 includes the terminator, so
  // a path of 263 characters is still probed and one of 264 is not.
  if (beside_wal < 0 || size_t(beside_wal) >= OPEN_COMMIT_META_PATH_FIT) record_paths[0][0] = 0;
  snprintf(record_paths[1], sizeof(record_paths[1]), "%s/%s", c->data_dir, CLUSTER_COMMIT_META_FILE);
  for (const char* record : record_paths) {
    uint64_t magic = 0;
    // The empty-path test has to come first, so that a skipped record never reaches the probe.
    if (record[0] == 0 || cluster_commit_meta_probe_unsupported(record, &magic) != 1) continue;
    ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "commit_meta_format_refused",
                       "[engine] FATAL: %s has magic 0x%016llx, a commit-record format this build does not read. %s",
                       record, (unsigned long long)magic, tail);
    put_text(err, err_size, "%s has magic 0x%016llx (a commit-record format this build does not read); %s", record,
             (unsigned long long)magic, remedy);
    return -1;
  }
  char seg_dir[OPEN_PATH_MAX];
  ledger_config_segments_dir(c, seg_dir, sizeof(seg_dir));
  uint32_t magic = 0;
  // The probe alone gives the verdict. The magic and the version list in the two messages are
  // literals that only inform the operator, and they have to follow any change of the segment
  // format.
  if (segment_dir_probe_unsupported(seg_dir, path, sizeof(path), &magic, &found) == 1) {
    ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "segment_format_refused",
                       "[engine] FATAL: %s has magic 0x%08X header version %u; this build reads magic 0x%08X header "
                       "versions %s. %s",
                       path, magic, found, 0x4C454447u, "4", tail);
    put_text(err, err_size, "%s has magic 0x%08X header version %u (this build reads magic 0x%08X versions %s); %s",
             path, magic, found, 0x4C454447u, "4", remedy);
    return -1;
  }
  char wal_buf[OPEN_PATH_MAX];
  const char* wal_dir = wal_dir_of(c, wal_buf, sizeof(wal_buf));
  // open_config sets replica_count to 0 when there are no peers, so a node that stands alone
  // always gets this check. It comes before the version probe, so a damaged first frame is
  // reported as damage together with the offset where frame data was found.
  if (c->replica_count == 0) {
    uint64_t offset = 0;
    if (wal_dir_probe_damaged_first_frame(wal_dir, path, sizeof(path), &offset) == 1) {
      ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "wal_first_frame_damaged",
                         "[engine] FATAL: %s: its first frame (offset %zu) is damaged and frame data is present at "
                         "offset %llu (the first valid frame after it, or the damaged frame itself). Skipping the "
                         "segment would silently drop those (possibly committed) frames. Nothing was modified. "
                         "Re-seed this node from a peer, or restore the WAL from a backup\n",
                         path, size_t(64), (unsigned long long)offset);
      put_text(err, err_size,
               "%s: first WAL frame damaged, frame data present at offset %llu; refusing to open rather than drop "
               "frames -- re-seed the node from a peer or restore the WAL from a backup",
               path, (unsigned long long)offset);
      return -1;
    }
  }
  int is_frame = 0;
  // is_frame tells whether the unreadable version was found in frames or in the segment itself,
  // and only changes the wording.
  if (wal_dir_probe_unsupported(wal_dir, path, sizeof(path), &found, &is_frame) == 1) {
    const char* kind = is_frame != 0 ? "frames of" : "segment";
    ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "wal_version_refused",
                       "[engine] FATAL: %s holds WAL %s version %u; this build reads WAL version %u only. %s", path,
                       kind, found, 4u, tail);
    put_text(err, err_size, "%s holds WAL %s version %u (this build reads %u); %s", path, kind, found, 4u, remedy);
    return -1;
  }
  return 0;
}

// Raises the soft descriptor limit to what the segment table and the WAL ring need, and warns when it stays short.
// Raises the soft descriptor limit to what the segment table, the WAL ring and (with the index cold tier) the
// cold-scan budget need, hands the cold scans their share, and warns when the limit stays short.
void size_descriptor_budget(const NodeConfig* c, bool cold) {
  struct rlimit lim;
  // If the limit cannot be read, nothing is raised, reported or handed to the cold scans, and the
  // open continues with what the process already has.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // A lane count of 0 or 1 both mean one ring of WAL segments.
  uint64_t lanes = c->wal_lane_count > 1 ? c->wal_lane_count : 1;
  uint64_t ring = uint64_t(c->wal_segment_count) * lanes;
  // Example: 8 WAL segments on 2 lanes make a ring of 16, and with max_segments 4096 the base is
  // 16 + 4096 + 1024 = 5136 descriptors. With the cold tier on, the need becomes 5136 + 512 =
  // 5648.
  uint64_t base = ring + c->max_segments + OPEN_FD_HEADROOM;
  uint64_t need = cold ? base + OPEN_COLD_SCAN_BUDGET : base;
  // The limit is only ever raised. A soft limit that is already higher, or unlimited, is left as
  // it is.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
    struct rlimit raised = lim;
    // The soft limit may not pass the hard one, so the request stops there: with a need of 5648
    // and a hard limit of 5236, the soft limit becomes 5236.
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : (need < lim.rlim_max ? need : lim.rlim_max);
    // lim changes only when the call succeeds, so the shares and messages below are worked out
    // from the limit really in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  uint32_t budget = 0, per_scan = 0;
  // Keeps the full figure, because need is lowered below to match the budget actually granted
  // while the final warning must compare against what the node would have wanted.
  uint64_t wanted = need;
  if (cold) {
    uint64_t soft = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_cur);
    // Three cases. Enough for everything gives the full 512 and 64. At the bottom, a floor of 16
    // is granted even when it does not fit, so that cold scans can still run. In between the scans
    // get half of what lies above base, leaving the other half as extra headroom.
    if (soft >= need) {
      budget = OPEN_COLD_SCAN_BUDGET;
      per_scan = OPEN_COLD_SCAN_PER_SCAN;
    } else if (soft <= base + 31) {
      budget = per_scan = 16;
    } else {
      // Example with base 5136: a soft limit of 5236 gives (5236 - 5136) / 2 = 50, which is also
      // the share of one scan, while 5436 gives 150 with 64 for one scan. At base + 32 this yields
      // 16, so it meets the floor above without a jump.
      budget = uint32_t((soft - base) / 2);
      per_scan = budget < OPEN_COLD_SCAN_PER_SCAN ? budget : OPEN_COLD_SCAN_PER_SCAN;
    }
    // Must come before the log line below, which reads the share of one scan back from the setting
    // made here.
    ledger_cold_scan_fd_limits_set(per_scan, budget);
    need = base + budget;
  }
  char soft[32], hard[32];
  if (lim.rlim_cur == RLIM_INFINITY)
    snprintf(soft, sizeof(soft), "unlimited");
  else
    snprintf(soft, sizeof(soft), "%llu", (unsigned long long)lim.rlim_cur);
  if (lim.rlim_max == RLIM_INFINITY)
    snprintf(hard, sizeof(hard), "unlimited");
  else
    snprintf(hard, sizeof(hard), "%llu", (unsigned long long)lim.rlim_max);
  ledger_log_message(LOG_LEVEL_INFO, "init", "fd_limit_sizing",
                     "[init] RLIMIT_NOFILE soft=%s hard=%s; need = max_segments %u + WAL ring %llu + cold-scan budget "
                     "%u (per scan %u) + headroom %u = %llu\n",
                     soft, hard, c->max_segments, (unsigned long long)ring, budget,
                     cold ? ledger_cold_scan_fds_per_scan() : 0u, unsigned(OPEN_FD_HEADROOM), (unsigned long long)need);
  // A short limit is an error in the log but not a refusal: the open goes on, and the message
  // tells what may fail later.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    ledger_log_message(LOG_LEVEL_ERROR, "init", "segment_fd_limit_low",
                       "[init] RLIMIT_NOFILE is %llu (hard %s) but this node needs about %llu descriptors: "
                       "max_segments=%u keeps that many segment files open, plus the WAL ring (%llu)%s and %u of "
                       "headroom for sockets and snapshots. Past the limit a segment cannot be opened at boot or at "
                       "rollover and its history is left out, and a WAL roll or snapshot can fail. Raise the "
                       "open-file limit (ulimit -n / LimitNOFILE=) to at least %llu or lower max_segments%s\n",
                       (unsigned long long)lim.rlim_cur, hard, (unsigned long long)wanted, c->max_segments,
                       (unsigned long long)ring, cold ? ", the cold-scan budget" : "", unsigned(OPEN_FD_HEADROOM),
                       (unsigned long long)wanted,
                       cold ? " (the cold-scan budget was cut to fit; deep reads take the segment scan sooner)" : "");
  }
}

// Registered by open_wal with the engine as ctx. It reports frames that stay in the log although
// their callers were told they failed and their staged effects were dropped, which means the log
// now holds more than the running state does.
void wal_failed_kept_hook(void* ctx, uint32_t lane, uint64_t seq, const char* reason) {
  auto* engine = static_cast<LedgerEngine*>(ctx);
  const char* why = reason != nullptr ? reason : "?";
  unsigned halt = engine->config.quorum_failstop_halt_on_stranded != 0 ? 1u : 0u;
  ledger_log_message(LOG_LEVEL_ERROR, "wal", "failed_then_kept",
                     "[WAL] lane %u keeps frames from seq %llu whose callers were failed and unstaged (%s). "
                     "halt_on_stranded=%u\n",
                     lane, (unsigned long long)seq, why, halt);
  // Halting is a configured choice. When it is on, the engine stops here and relies on the replay
  // of the next start to bring its state back in line with the kept frames; when it is off, the
  // event is logged and the engine runs on.
  if (halt != 0) {
    engine_halt_fmt(engine, "wal", "failed_then_kept_halt",
                    "[WAL] lane %u kept seq %llu under failed callers (%s); restart re-derives state by replay", lane,
                    (unsigned long long)seq, why);
  }
}

}  // namespace

// Answers 1 at the first name made of digits and the suffix. A directory that is missing or cannot
// be opened answers 0, the same as an empty one, so 0 means no evidence was found and not that the
// directory is known to be empty.
int engine_dir_has_numbered(const char* dir, const char* suffix) {
  if (dir == nullptr || suffix == nullptr) return 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  int found = 0;
  while (struct dirent* de = readdir(d)) {
    if (is_digits_then(de->d_name, suffix)) {
      found = 1;
      break;
    }
  }
  closedir(d);
  return found;
}

// Looks for any trace of earlier data and stops at the first: account store, snapshots, WAL
// segments, lane directories, then record segments. what names that first trace alone. The account
// store handle must already be open, so the steps that call this stand after account_store in the
// table.
int engine_store_holds_data(const LedgerEngine* engine, char* what, size_t what_size) {
  if (engine == nullptr) return 0;
  const NodeConfig* c = &engine->config;
  if (what != nullptr && what_size > 0) what[0] = 0;
  // Bounds the text even when the caller's buffer is larger. With a null what and a size of 0, cap
  // is 0 and put_text writes nothing, so a caller can ask for the bare yes or no.
  size_t cap = what_size < ENGINE_STORE_EVIDENCE_MAX ? what_size : ENGINE_STORE_EVIDENCE_MAX;
  const char* meta = meta_dir_of(c);
  if (acct_store_exists(engine->acct_store)) {
    put_text(what, cap, "account store in %s", meta);
    return 1;
  }
  const char* snap = snapshot_dir_of(c);
  if (snapshot_store_exists(snap) || snapshot_store_prev_exists(snap)) {
    put_text(what, cap, "state snapshot in %s", snap);
    return 1;
  }
  char wal_buf[OPEN_PATH_MAX];
  const char* wal_dir = wal_dir_of(c, wal_buf, sizeof(wal_buf));
  if (engine_dir_has_numbered(wal_dir, ".wal")) {
    put_text(what, cap, "WAL segments in %s", wal_dir);
    return 1;
  }
  // These directories are checked even when the configuration uses a single lane, since an earlier
  // run may have used several.
  for (uint32_t lane = 0; lane < OPEN_WAL_LANE_DIRS; lane++) {
    char lane_dir[OPEN_PATH_MAX + 16];
    snprintf(lane_dir, sizeof(lane_dir), "%s/lane_%02u", wal_dir, lane);
    if (engine_dir_has_numbered(lane_dir, ".wal")) {
      put_text(what, cap, "WAL segments in %s", lane_dir);
      return 1;
    }
  }
  char seg_dir[OPEN_PATH_MAX];
  ledger_config_segments_dir(c, seg_dir, sizeof(seg_dir));
  if (engine_dir_has_numbered(seg_dir, ".seg")) {
    put_text(what, cap, "record segments in %s", seg_dir);
    return 1;
  }
  return 0;
}

// Overwrites the configured chain mode with the recorded one and answers 1, or leaves it alone and
// answers 0 when neither place yields a mode. It asks the WAL first and the snapshot second, as
// check_chain_mode does, so a configuration passed through here agrees with the record that check
// compares against.
int ledger_config_adopt_recorded_chain_mode(NodeConfig* config) {
  if (config == nullptr) return 0;
  char wal_buf[OPEN_PATH_MAX];
  uint32_t mode = 0;
  if (wal_chain_base_peek_mode(wal_dir_of(config, wal_buf, sizeof(wal_buf)), &mode) == 1 ||
      snapshot_store_peek_chain_mode(snapshot_dir_of(config), &mode) == 1) {
    config->wal_chain_mode = mode;
    return 1;
  }
  return 0;
}

// A lock descriptor of -1 means the caller holds no lock, which makes open_dir_lock take one
// itself.
int ledger_init(LedgerEngine* engine, const NodeConfig* config, char* err, size_t err_size) {
  return ledger_init_with_lock(engine, config, -1, err, err_size);
}

namespace {

// What the open's steps share: the caller's inputs, the refusal text, the sizing and the phase clock.
struct OpenRun {
  LedgerEngine* engine = nullptr;
  // The caller's record is only read. open_reset destroys the engine before copying from here, so
  // this must not point at the configuration inside that same engine. Later steps use c, which
  // carries the adjustments made by open_config and open_arena.
  const NodeConfig* config_in = nullptr;
  int lock_fd_in = -1;
  uint8_t mirror = 0;  // opened as a checkpoint mirror
  char* err = nullptr;
  size_t err_size = 0;
  NodeConfig* c = nullptr;  // the engine's own copy, from the reset on
  // Scratch shared by the steps for a callee's reason. A step that prints it with a fallback
  // wording clears it first, since otherwise the words of an earlier step could appear as the
  // reason for a later failure.
  char text[1024] = {};
  // Filled by open_memory_slabs and read again by open_partition_index for the starting size,
  // growth step and ceiling of that index.
  EngineSizing sizing{};
  // The path is built by the legacy_store step and read by the identity_contract step, so those
  // two cannot change places.
  char contract[OPEN_PATH_MAX] = {};
  // Monotonic stamps taken as phases begin. A phase lasts until the next stamp, and
  // open_phase_report prints the differences, so a step added without a stamp is counted in the
  // phase before it.
  uint64_t t_start = 0, t_index = 0, t_pidx = 0, t_seg_table = 0, t_lock = 0, t_identity = 0, t_dedup = 0,
           t_cluster = 0, t_scan = 0, t_wal = 0;
  uint64_t anon_before = 0;
  EngineQueryOpenTimes query{};
};

// Always answers -1, so a step can report and leave in one statement. Text from a callee has to be
// passed through "%s" and not as the format, because a path or message may contain a percent sign.
int refuse(OpenRun* run, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int refuse(OpenRun* run, const char* fmt, ...) {
  if (run->err != nullptr && run->err_size > 0) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(run->err, run->err_size, fmt, ap);
    va_end(ap);
  }
  return -1;
}

// A fresh value-initialised record (the caller's engine owns nothing yet); from here the engine owns the lock.
int open_reset(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  int lock_fd = run->lock_fd_in;
  // Destroying and rebuilding in place requires an already constructed engine that owns nothing.
  // Memory, threads or files still held by it would lose their owner here.
  engine->~LedgerEngine();
  new (engine) LedgerEngine();
  // From here on the engine owns the caller's descriptor. Values below -1 are folded into -1, the
  // one value that means no lock is held yet.
  engine->data_dir_lock_fd = lock_fd < -1 ? -1 : lock_fd;
  engine->config = *run->config_in;
  engine->open_start_ns = ledger_mono_ns();
  // 0 is a valid descriptor, so the field cannot keep its value-initialised state to mean that no
  // file is open.
  engine->audit_fd = -1;
  // Mixes three things that differ between opens: the start time, the process id in the upper 32
  // bits, and the engine's address. Two engines opened in one process within the same clock tick
  // still get different tokens because their addresses differ.
  engine->instance_token = engine->open_start_ns ^ (uint64_t(getpid()) << 32) ^ uint64_t(uintptr_t(engine));
  engine->mirror = run->mirror;
  engine->query_flags.reads_closed.store(0);  // reads safe until an invalidation or recovery says otherwise
  run->c = &engine->config;
  return 0;
}

void open_undo_reset(OpenRun* run) { close_lock(run->engine); }

int open_config(OpenRun* run) {
  NodeConfig* c = run->c;
  if (!run->engine->mirror) ledger_config_warn(c);
  (void)ledger_process_anon_bytes(&run->anon_before);  // 0 when unreadable: no index figure then
  // Start of the total that open_phase_report prints. The reset and the per-folder state came
  // before it and are not counted.
  run->t_start = ledger_mono_ns();
  // Done ahead of validation, and run_format_probes later depends on it to recognise a node that
  // stands alone.
  if (c->peer_count == 0) c->replica_count = 0;
  // Settles the back end's name before it is validated, and before open_dedup_store compares it
  // with "run" to choose a store.
  ledger_config_resolve_dedup_backend(c);
  ledger_config_set_tls_probe(ledger_tls_available);  // validation asks the security layer through it
  char* text = run->text;
  if (inject(ENGINE_OPEN_STEP_VALIDATE) || ledger_config_validate(c, text, sizeof(run->text)) != 0) {
    if (inject(ENGINE_OPEN_STEP_VALIDATE))
      snprintf(text, sizeof(run->text), "config error: injected validation failure");
    put_text(run->err, run->err_size, "%s", text);
    return -1;
  }
  return 0;
}

int open_io_modes(OpenRun* run) {
  NodeConfig* c = run->c;
  ledger_apply_full_fsync(c);
  return 0;
}

int open_storage_keys(OpenRun* run) {
  NodeConfig* c = run->c;
  char* text = run->text;
  // Cleared so that a failure which leaves no reason, an injected one among them, reads "unknown
  // error" and does not repeat text from the configuration step.
  text[0] = 0;
  if (inject(ENGINE_OPEN_STEP_STORAGE_KEYS) ||
      ledger_storage_seal_load(&run->engine->storage_seal, c->storage_encryption_enabled, c->storage_encryption_key_hex,
                               c->storage_encryption_key_file, text, sizeof(run->text)) != 0) {
    put_text(run->err, run->err_size, "storage encryption setup failed: %s", text[0] != 0 ? text : "unknown error");
    return -1;
  }
  return 0;
}

void open_undo_storage_keys(OpenRun* run) { ledger_storage_seal_clear(&run->engine->storage_seal); }

int open_chain_mode(OpenRun* run) { return check_chain_mode(run->c, run->err, run->err_size) != 0 ? -1 : 0; }

// The upper folders' per-engine state, first, so that every later step and the shutdown of a refused open find it
// in place; the record frees it.
int open_attach(OpenRun* run) {
  if (ledger_attach_state(run->engine) != 0) return refuse(run, "out of memory for the engine's per-folder state");
  return 0;
}

// One freeing routine for the open's refusal and the shutdown: nothing was started, so only what the open built
// (recorded in open_built and the handles) is released, in the shutdown's order.
void open_undo_built(OpenRun* run) { ledger_shutdown(run->engine); }

// Running without an arena is allowed. The missing BUILT_ARENA bit is what later sends
// open_memory_slabs to the heap, so this step returns 0 either way and only warns.
int open_arena(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  ledger_config_compute_memory(c);
  // The arena covers at least two growth steps. With a quantum of 64 MiB and a reservation of 100
  // MiB it gets 128 MiB; with a reservation of 1 GiB it gets 1 GiB.
  uint64_t arena_bytes = 2 * c->arena_growth_quantum;
  if (c->virtual_reservation > arena_bytes) arena_bytes = c->virtual_reservation;
  if (arena_init(&engine->arena, size_t(arena_bytes), size_t(c->arena_growth_quantum), c->arena_watermark_pct) == 0) {
    engine->open_built |= BUILT_ARENA;
  } else {
    ledger_log_message(LOG_LEVEL_WARN, OPEN_COMPONENT, "backend_fallback",
                       "[engine] arena_init failed, falling back to calloc\n");
    // Clears whatever a failed arena_init left behind. The bit stays unset, so the shutdown will
    // not free the arena a second time.
    arena_destroy(&engine->arena);
    engine->arena.base = nullptr;
  }
  return 0;
}

int open_memory_slabs(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  EngineSizing& sizing = run->sizing;
  // The sizes worked out here are needed beyond this step, so they go into the run record and not
  // into a local variable.
  if (inject(ENGINE_OPEN_STEP_MEMORY_SLABS) ||
      ledger_engine_sizing(run->c, &sizing, run->text, sizeof(run->text)) != 0) {
    return refuse(run, "%s", inject(ENGINE_OPEN_STEP_MEMORY_SLABS) ? "failed to allocate memory slabs" : run->text);
  }
  if (engine->open_built & BUILT_ARENA) {
    // The two slabs lie back to back: the account queue at offset 0 and the hot ring right behind
    // it. With a queue of 4096 bytes the ring begins at offset 4096, so both lines must use the
    // same queue size or the slabs would overlap.
    engine->account_queue = static_cast<uint8_t*>(arena_ptr(&engine->arena, 0, size_t(sizing.account_queue_bytes)));
    engine->hot_ring_memory = static_cast<HotRingSlot*>(
        arena_ptr(&engine->arena, size_t(sizing.account_queue_bytes), size_t(sizing.hot_ring_bytes)));
    engine->slabs_in_arena = 1;
  } else {
    // Set before the two allocations, so that when only one of them succeeds the shutdown still
    // knows to free it.
    engine->open_built |= BUILT_SLABS_HEAP;
    // The extra byte keeps the request above zero. calloc may answer null for a size of 0, and the
    // check below would then take an empty slab for a lack of memory.
    engine->account_queue = static_cast<uint8_t*>(calloc(1, size_t(sizing.account_queue_bytes) + 1));
    engine->hot_ring_memory = static_cast<HotRingSlot*>(calloc(1, size_t(sizing.hot_ring_bytes) + 1));
  }
  if (engine->account_queue == nullptr || engine->hot_ring_memory == nullptr) {
    return refuse(run, "failed to allocate memory slabs");
  }
  ledger_mem_note(0, sizing.account_queue_bytes);
  ledger_mem_note(1, sizing.hot_ring_bytes);
  return 0;
}

// Slabs, primary indexes, per-ledger index (warns only) and, unless mirror, the effect tables.
int open_account_dir(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  // Counts of 0 and 1 both mean a single lane, in line with how the descriptor budget counts
  // lanes.
  engine->single_lane = c->wal_lane_count < 2 ? 1 : 0;
  if (inject(ENGINE_OPEN_STEP_ACCOUNT_DIR)) return refuse(run, "failed to allocate account directory");
  if (ledger_account_dir_init(&engine->accounts, c->max_accounts, c->partition_count, engine->mirror, c->wal_lane_count,
                              run->text, sizeof(run->text)) != 0) {
    return refuse(run, "%s", run->text);
  }
  // Set only after success: a failed init has released its own partial work, and there is nothing
  // here for the shutdown to free.
  engine->open_built |= BUILT_ACCOUNTS;
  if (!engine->mirror) ledger_mem_note(3, uint64_t(engine->accounts.slab_count) * 896);
  return 0;
}

int open_registries(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  engine->accounts.live_count.store(0);
  // Set before the registries are built, the reverse of the account directory, because several are
  // created in a row and a later failure must still free the earlier ones.
  engine->open_built |= BUILT_REGISTRIES;
  bool registries = ledger_directory_init(&engine->ledgers) != nullptr;
  // The init call stands to the left of the &&, so it runs even after an earlier one has failed.
  // With the operands swapped a failure would skip the remaining inits, and the shutdown would
  // meet registries that were never set up.
  registries = source_directory_init(&engine->sources) != nullptr && registries;
  registries = currency_directory_init(&engine->currencies) != nullptr && registries;
  ledger_features_init(&engine->features);
  registries = ledger_source_allow_init(&engine->source_allow) != nullptr && registries;
  if (inject(ENGINE_OPEN_STEP_REGISTRIES) || !registries) return refuse(run, "failed to allocate registries");
  // The pending-hold index needs no built bit: freeing a never-initialised index is a no-op.
  if (inject(ENGINE_OPEN_STEP_TRANSFER_CACHES) || pc_index_init(engine) != 0) {
    return refuse(run, "failed to allocate transfer caches");
  }
  return 0;
}

// The engine locks are members constructed with the record.
int open_write_path(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  idem_census_init(engine);
  engine_digest_cut_init(engine);
  if (inject(ENGINE_OPEN_STEP_BATCH_SCRATCH) || engine_batch_scratch_init(engine) != 0) {
    return refuse(run, "failed to allocate batch scratch");
  }
  engine_write_path_init(engine);
  return 0;
}

// Passes on the memory figure taken in open_config and collects the index timings in run->query.
// open_hot_ring and open_phase_report read those timings later.
int open_query_indexes(OpenRun* run) {
  return engine_query_indexes_open(run->engine, run->anon_before, &run->query, run->err, run->err_size);
}

// The account-metadata lock is a member. The leader ingress queue is set up here from the configuration (its
// thread waits for the start); the shutdown's free phase undoes it, and only if it was set up.
int open_hot_ring(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  if (engine_leader_ingress_queue_init(engine) != 0)
    return refuse(run, "failed to initialize the leader ingress queue");
  // Taken from the query layer's record and not from the clock, since the index phase began inside
  // the previous step. A fresh reading here would count the index work as allocation time.
  run->t_index = run->query.t_index;
  run->t_pidx = ledger_mono_ns();
  // Attaches the memory that open_memory_slabs reserved. A slot count such as 3000 is refused,
  // while 4096 passes.
  if (engine_hot_ring_attach(engine, engine->hot_ring_memory, c->hot_ring_slots, c->hot_ring_ttl_ns) != 0) {
    return refuse(run, "hot_ring_slots=%u must be a power of two", c->hot_ring_slots);
  }
  return 0;
}

int open_partition_index(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  const EngineSizing& sizing = run->sizing;
  if (inject(ENGINE_OPEN_STEP_PARTITION_INDEX) ||
      partition_index_init_ex(&engine->partition_index, nullptr, c->partition_count, sizing.pidx_initial_slots,
                              sizing.pidx_grow_pct, sizing.pidx_slot_ceiling) != 0) {
    return refuse(run, "failed to initialize partition index");
  }
  engine->open_built |= BUILT_PIDX;
  // Comes after the built bit on purpose: if this allocation fails, the refusal still frees the
  // index that was just created.
  if (engine_reserve_expiry_queue_attach(engine) != 0) {
    return refuse(run, "failed to allocate the reservation expiry queue");
  }
  return 0;
}

int open_segment_table(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  run->t_seg_table = ledger_mono_ns();
  char seg_dir[OPEN_PATH_MAX];
  ledger_config_segments_dir(c, seg_dir, sizeof(seg_dir));
  // The nothrow form turns a lack of memory into an ordinary refusal. An exception would leave the
  // step table without running its undo.
  engine->segments = new (std::nothrow) SegmentDirectory();
  if (engine->segments == nullptr) {
    return refuse(run, "failed to initialize the %u-slot segment table", c->max_segments);
  }
  // Set as soon as the object exists and before segment_dir_init, so the shutdown also frees a
  // directory whose init was refused. No segment file is scanned yet; that is left to
  // open_segment_scan.
  engine->open_built |= BUILT_SEGMENTS;
  if (inject(ENGINE_OPEN_STEP_SEGMENT_TABLE) ||
      segment_dir_init(engine->segments, seg_dir, c->max_segments, c->pinned_txn_segments) != 0) {
    return refuse(run, "failed to initialize the %u-slot segment table", c->max_segments);
  }
  if (segment_dir_set_roll_pct(engine->segments, c->segment_roll_pct) != 0) {
    return refuse(run, "segment_roll_pct=%u is outside 50..95", c->segment_roll_pct);
  }
  segment_dir_set_append_pwrite(engine->segments, c->segment_append_pwrite != 0 ? 1 : 0);
  return 0;
}

int open_segment_keys(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  char marker[OPEN_PATH_MAX + 32];
  snprintf(marker, sizeof(marker), "%s/%s", snapshot_dir_of(run->c), HISTORY_PURGE_MARKER_FILE);
  // The purge marker, the scan callback and the encryption keys all have to be in place before
  // open_segment_scan reads the directory, since the scan works with what is set here.
  segment_dir_set_purge_marker(engine->segments, marker);
  segment_dir_set_scan_callback(engine->segments, engine_install_hidden_scan_cb, engine);
  char small[256] = {};
  if (inject(ENGINE_OPEN_STEP_SEGMENT_KEYS) ||
      segment_dir_configure_encryption(engine->segments, engine, small, sizeof(small)) != 0) {
    return refuse(run, "segment storage encryption setup failed: %s", small[0] != 0 ? small : "unknown error");
  }
  return 0;
}

int open_tier_sums(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  tier_sum_init(&engine->tier_sums);
  engine->open_built |= BUILT_TIER_SUMS;
  engine_hlc_seed(engine);
  return 0;
}

// Without the lock an offline tool could rewrite files under a live node, so no lock means no open.
int open_dir_lock(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  // A standing activation journal means a restore moved some directories and not others: opening now would run
  // recovery over a mix of old and new trees (or create an empty data directory where the old one was set aside).
  int journal = ledger_restore_journal_stands(c->data_dir);
  // Any nonzero answer refuses. A lock passed in by the caller does not bypass this check, because
  // it stands ahead of the lock handling.
  if (journal != 0) {
    char journal_path[4096] = {};
    (void)ledger_restore_journal_path(c->data_dir, journal_path, sizeof(journal_path));
    return refuse(run,
                  "data directory %s has an unfinished restore (activation journal %s); re-run the obridb_backup "
                  "restore or pitr-restore of this directory, which puts the earlier trees back first",
                  c->data_dir, journal_path[0] != 0 ? journal_path : "path unavailable");
  }
  (void)mkdir(c->data_dir, 0755);
  run->t_lock = ledger_mono_ns();
  // A descriptor handed in by the caller is kept as it is. Taking the lock again would fail
  // against ourselves, because flock treats a second open of the same file as a rival even within
  // one process.
  if (engine->data_dir_lock_fd < 0) {
    char holder[128] = {};
    int fd = -1;
    // holder serves two purposes: it names the other process when the lock is held, and carries
    // the error text when locking failed. The third branch below tells these apart by the result
    // code before it uses the text.
    int rc = ledger_data_dir_lock_acquire(c->data_dir, &fd, holder, sizeof(holder));
    if (rc == DATA_DIR_LOCK_ACQUIRED) {
      engine->data_dir_lock_fd = fd;
    } else if (rc == DATA_DIR_LOCK_HELD) {
      return refuse(run,
                    "data directory %s is already open by another process (%s) — refusing to run recovery over a "
                    "live node; stop it first, or point the tool at a copy",
                    c->data_dir, holder[0] != 0 ? holder : "holder unknown");
    } else {
      const char* why = rc == DATA_DIR_LOCK_ERROR && holder[0] != 0 ? holder : "lock path too long or invalid";
      ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "data_dir_lock_unavailable",
                         "[engine] FATAL: cannot lock the data directory %s (%s). Without the lock a second process "
                         "(an export or verify tool) could rewrite files under a live node. Refusing to open; "
                         "nothing was modified. Use a file system that supports flock, or a shorter data_dir path\n",
                         c->data_dir, why);
      return refuse(run, "cannot lock data directory %s (%s); refusing to open without the one-opener guarantee",
                    c->data_dir, why);
    }
  }
  return 0;
}

// The account store's handle: every use of the meta directory's account files from here on goes through it.
// The shutdown closes it.
int open_account_store(OpenRun* run) {
  run->t_identity = ledger_mono_ns();
  // Depends on open_storage_keys having loaded the key. It stands ahead of the legacy check and
  // the format probes because both ask questions through this handle.
  run->engine->acct_store = acct_store_open(meta_dir_of(run->c), engine_storage_key(run->engine));
  if (run->engine->acct_store == nullptr) return refuse(run, "failed to open the account store");
  return 0;
}

int open_legacy_store(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  char* contract = run->contract;
  snprintf(contract, sizeof(run->contract), "%s/identity_contract", c->data_dir);
  char evidence[ENGINE_STORE_EVIDENCE_MAX] = {};
  struct stat st;
  // Three things must hold to refuse: the contract file is definitely absent (ENOENT), and the
  // store shows data. A new directory has neither contract nor data and passes. Any other stat
  // error is left to the identity contract step. This has to run before that step, which would
  // create the file and make an old store look current.
  if (stat(contract, &st) != 0 && errno == ENOENT && engine_store_holds_data(engine, evidence, sizeof(evidence))) {
    ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "legacy_store_refused",
                       "[engine] FATAL: %s holds data (%s) but has no %s: it was written by a build that predates the "
                       "current store format (identity contract version %u). This build does not read older stores. "
                       "Nothing was modified. Recreate the store, or wipe this node and re-seed it from a peer\n",
                       c->data_dir, evidence, "identity_contract", IDENTITY_CONTRACT_VERSION);
    return refuse(run,
                  "%s holds data (%s) but no %s (store format predates identity contract v%u); refusing to open -- "
                  "recreate the store or re-seed the node from a peer",
                  c->data_dir, evidence, "identity_contract", IDENTITY_CONTRACT_VERSION);
  }
  return 0;
}

// Placed after the lock, so no other opener changes the files while they are probed, and before
// the identity contract, so a refusal leaves that file uncreated.
int open_format_probes(OpenRun* run) {
  if (run_format_probes(run->engine, run->text, sizeof(run->text)) != 0) return refuse(run, "%s", run->text);
  return 0;
}

int open_identity_contract(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  const char* contract = run->contract;
  struct stat st;
  // Covers a crash between creating the contract and writing it. The empty file is removed only
  // while the store shows no data, and a new one is then established. If there is data, the empty
  // file stays and identity_contract_establish decides.
  if (stat(contract, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
      !engine_store_holds_data(engine, nullptr, 0)) {
    ledger_log_message(LOG_LEVEL_WARN, OPEN_COMPONENT, "identity_contract_empty_recreated",
                       "[engine] %s is empty (a create interrupted by a crash) and the store holds no data yet: "
                       "re-creating it\n",
                       contract);
    if (unlink(contract) != 0) {
      return refuse(run, "cannot remove the empty identity contract %s: %s", contract, strerror(errno));
    }
  }
  // One buffer carries both the injected reason and the real one, so the refusal below prints
  // either without knowing which it was.
  char contract_err[320] = {};
  if (inject(ENGINE_OPEN_STEP_IDENTITY_CONTRACT))
    snprintf(contract_err, sizeof(contract_err), "identity contract: injected failure");
  if (inject(ENGINE_OPEN_STEP_IDENTITY_CONTRACT) ||
      identity_contract_establish(c->data_dir, c->dedup_bucket_count, contract_err, sizeof(contract_err)) != 0) {
    return refuse(run, "%s", contract_err);
  }
  return 0;
}

// Identities the retired flash tier evicted live only there; opening would re-admit those transfers.
int open_dedup_tiers(OpenRun* run) {
  run->t_dedup = ledger_mono_ns();
  const char* idem_dir = dedup_dir_of(run->c);
  char flash[OPEN_PATH_MAX];
  snprintf(flash, sizeof(flash), "%s/dedup", idem_dir);
  int flash_errno = 0;
  bool flash_found = path_exists_no_follow(flash, &flash_errno);
  // Only a definite ENOENT lets the open continue. A permission or mount error is refused like a
  // directory that was found, because absence has not been shown and a wrong guess would lose
  // duplicate protection.
  if (flash_found || flash_errno != ENOENT) {
    ledger_log_message(
        LOG_LEVEL_FATAL, OPEN_COMPONENT, "dedup_flash_dir_retired",
        "[engine] FATAL: %s %s: this data directory was written by the retired flash dedup backend. Its evicted "
        "idempotency identities live only there, and this build cannot read them, so it refuses to open the "
        "directory with any backend (opening it would re-admit those transfers). If it could not be checked, make "
        "it readable (permissions, mount) and retry. Otherwise move this node's data directory away and re-seed the "
        "node from a peer that runs dedup_backend=\"run\", or restore it from a backup taken on a node without the "
        "flash tier. Do not delete the flash directory by hand, least of all while the node is a voter: without it "
        "the node would accept those transfers again.\n",
        flash, flash_found ? "found" : "could not check");
    return refuse(run,
                  "data directory holds a retired flash dedup tier (%s%s) whose identities this build cannot read; "
                  "move the data directory away and re-seed the node from a peer with dedup_backend=\"run\", or "
                  "restore a backup without that tier; do not delete it by hand while the node is a voter",
                  flash, flash_found ? "" : ": stat failed");
  }
  return 0;
}

int open_dedup_store(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  const char* idem_dir = dedup_dir_of(c);
  // Any name other than "run" takes the in-memory store, which relies on open_config having
  // resolved and validated the name.
  if (strcmp(c->dedup_backend, "run") != 0) {
    char runs[OPEN_PATH_MAX];
    snprintf(runs, sizeof(runs), "%s/dedup_runs", idem_dir);
    struct stat st;
    // Switching from "run" to "memory" is refused while the run directory exists. Identities
    // stored there would be invisible to the memory store, and a repeated transfer would look new.
    if (stat(runs, &st) == 0 && S_ISDIR(st.st_mode)) {
      return refuse(run,
                    "dedup_backend=\"memory\" but a run-tier cold store exists at %s; reopen with "
                    "dedup_backend=\"run\" (delegated entries would become false absences under \"memory\")",
                    runs);
    }
    engine->dedup_store = dedup_store_memory_create();
  } else {
    engine->dedup_store = dedup_store_run_create(c->dedup_run_shards);
    if (engine->dedup_store != nullptr) {
      // The store is configured between its creation and its open, so that opening already works
      // under these settings.
      dedup_store_run_configure_io_idle(engine->dedup_store, c->dedup_evict_io_idle ? 1 : 0);
      dedup_store_run_configure_scrub(engine->dedup_store, c->dedup_run_scrub_bytes_per_sec);
      dedup_store_run_configure_filter(engine->dedup_store, strcmp(c->dedup_run_filter, "fuse32") == 0 ? 2 : 0);
    }
  }
  if (engine->dedup_store == nullptr) return refuse(run, "failed to create dedup store");
  const DedupStoreOps* ops = engine->dedup_store->ops;
  // A back end without an open function counts as opened. With one, anything but 0 refuses, and
  // the store stays on the engine for the shutdown to release.
  if (inject(ENGINE_OPEN_STEP_DEDUP_OPEN) ||
      (ops != nullptr && ops->open != nullptr && ops->open(engine->dedup_store, idem_dir) != 0)) {
    // The back end's own reason names the damaged part (a shard, a record); without one the log line does.
    const char* why = engine->dedup_store->open_error;
    if (why[0] != '\0') return refuse(run, "dedup store open failed: %s", why);
    return refuse(run, "dedup store open failed");
  }
  return 0;
}

// The start's refusal on a disk too small for the active history segment: what it needs, where, and why, with
// the settings that size the rest of what the node keeps on disk.
int refuse_segment_space(OpenRun* run, int err) {
  const NodeConfig* c = run->c;
  char seg_dir[OPEN_PATH_MAX];
  ledger_config_segments_dir(c, seg_dir, sizeof(seg_dir));
  struct statvfs s {};
  // These stay 0 when statvfs fails, so the message then shows 0 MiB free of 0 MiB while the error
  // text from err still gives the cause.
  uint64_t unit = 0, free_bytes = 0, total = 0;
  if (statvfs(seg_dir, &s) == 0) {
    // statvfs counts its blocks in units of f_frsize; f_bsize stands in when a file system leaves
    // that at 0.
    unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
    // f_bavail counts the blocks open to ordinary users and leaves out those reserved for root, so
    // the figure can be smaller than the total of free blocks.
    free_bytes = uint64_t(s.f_bavail) * unit;
    total = uint64_t(s.f_blocks) * unit;
  }
  uint64_t reserve = ledger_disk_guard_reserve_for_path(seg_dir, c->disk_min_free_pct, c->disk_min_free_bytes, nullptr);
  uint32_t lanes = c->wal_lane_count == 0 ? 1 : c->wal_lane_count;
  // Example: 8 segments of 64 MiB on 2 lanes make 8 x 64 x 2 = 1024 MiB of WAL at full size.
  uint64_t ring = uint64_t(c->wal_segment_count) * c->wal_segment_bytes * lanes;
  // The divisions by this round down, so less than 1 MiB free is shown as 0.
  constexpr uint64_t MIB = 1048576;
  return refuse(run,
                "segment_dir_scan failed: no room to open the active history segment in %s (%s): it preallocates "
                "%llu MiB (%llu slots of %u bytes, a size fixed by the segment format) and that filesystem has "
                "%llu MiB free of %llu MiB. A start needs at least %llu MiB free there; to take transfers the node "
                "also keeps the free-space reserve of %llu MiB free (disk_min_free_pct=%u, disk_min_free_bytes=%llu "
                "MiB), and its WAL grows to %llu MiB (wal_segment_count=%u x wal_segment_bytes=%llu MiB x %u "
                "lane(s)). Free space, or put segments_dir on a larger filesystem",
                seg_dir, strerror(err), (unsigned long long)(SEGMENT_FILE_BYTES / MIB),
                (unsigned long long)SEGMENT_SLOTS, unsigned(SEGMENT_SLOT_BYTES), (unsigned long long)(free_bytes / MIB),
                (unsigned long long)(total / MIB), (unsigned long long)(SEGMENT_FILE_BYTES / MIB),
                (unsigned long long)(reserve / MIB), c->disk_min_free_pct,
                (unsigned long long)(c->disk_min_free_bytes / MIB), (unsigned long long)(ring / MIB),
                c->wal_segment_count, (unsigned long long)(c->wal_segment_bytes / MIB), lanes);
}

// The cluster state every engine holds, a node without peers too: its term and vote, peer table and membership;
// then this directory's genesis gates, the build's features and the back-pointer. Its shutdown frees it (the chain
// mode step's undo).
// What the cluster asks of the engine (the cluster lies below it and reaches it only through these).
uint64_t hook_features_activated(void* ctx) {
  return ledger_features_activated_mask(&static_cast<LedgerEngine*>(ctx)->features);
}
uint64_t hook_replay_hole_seq(void* ctx) { return static_cast<LedgerEngine*>(ctx)->latches.replay_hole_seq.load(); }
int hook_control_account_diverged(void* ctx) {
  return static_cast<LedgerEngine*>(ctx)->latches.control_account_diverged.load() != 0 ? 1 : 0;
}
int hook_dedup_rebuild_missing(void* ctx) {
  return static_cast<LedgerEngine*>(ctx)->latches.dedup_missing_latched.load() != 0 ? 1 : 0;
}
// Not interchangeable with hook_applied_frames_seq, which reads state_batch_seq. The two counters
// are kept apart in the engine, and the cluster asks for each by its own hook.
uint64_t hook_applied_watermark(void* ctx) { return static_cast<LedgerEngine*>(ctx)->applied.applied_seq.load(); }
// ---- Commit tracking hook bodies added below.
uint32_t hook_apply_committed_wal_gap(void* ctx, uint32_t lane, uint64_t seq, uint64_t* applied_out) {
  return engine_apply_committed_wal_gap(static_cast<LedgerEngine*>(ctx), lane, seq, applied_out);
}
// ---- Quorum failure hook bodies added below.
uint64_t hook_applied_frames_seq(void* ctx) { return static_cast<LedgerEngine*>(ctx)->state_batch_seq.load(); }
void hook_halt(void* ctx, const char* event, const char* reason) {
  // The reason is passed as an argument to "%s", so a percent sign in it is printed and not read
  // as a format.
  engine_halt_fmt(static_cast<LedgerEngine*>(ctx), "cluster", event, "%s", reason != nullptr ? reason : "?");
}
// ---- Readiness hook bodies added below.
int hook_engine_halted(void* ctx) { return engine_halted(static_cast<LedgerEngine*>(ctx)) != 0 ? 1 : 0; }
int hook_settle_order_degraded(void* ctx) {
  return static_cast<LedgerEngine*>(ctx)->write.settle_degraded.load(std::memory_order_acquire) != 0 ? 1 : 0;
}
int hook_wal_unhealthy(void* ctx, uint32_t* status) {
  LedgerEngine* engine = static_cast<LedgerEngine*>(ctx);
  *status = 0;
  // The hooks are installed by open_cluster, before the WAL exists, so a missing or unopened WAL
  // answers healthy with a status of 0. Without this test an early readiness question would reach
  // into a null pointer.
  if (engine->wal == nullptr || engine->wal_opened.load() == 0) return 0;
  return wal_health_fault(engine->wal, status, nullptr, 0) == 1 ? 1 : 0;
}
uint64_t hook_published_batch_seq(void* ctx) { return static_cast<LedgerEngine*>(ctx)->published_batch_seq.load(); }
void hook_noop_frame_applied(void* ctx, uint64_t seq) {
  engine_note_noop_frame_applied(static_cast<LedgerEngine*>(ctx), seq);
}
uint64_t hook_peer_skew_max_ms(void* ctx) { return static_cast<LedgerEngine*>(ctx)->clock.hlc_max_skew_ms.load(); }
// ---- Routing hook bodies added below.
uint64_t hook_next_global_batch_seq(void* ctx) { return static_cast<LedgerEngine*>(ctx)->next_global_batch_seq.load(); }
// ---- Leader maintenance hook bodies added below.
uint64_t hook_reserve_global_batch_seq(void* ctx) {
  // Goes through the engine to take a number for the caller, whereas hook_next_global_batch_seq
  // only reads the counter and reserves nothing.
  return engine_reserve_global_batch_seq(static_cast<LedgerEngine*>(ctx));
}
void hook_config_frame_stepped_over(void* ctx, uint64_t seq, const char* label) {
  engine_note_config_frame_stepped_over(static_cast<LedgerEngine*>(ctx), seq, label);
}
uint32_t hook_apply_config_frame(void* ctx, const WalFrameHeader* header, const uint8_t* payload, uint32_t len,
                                 uint32_t* unstarted, uint32_t cap, uint32_t* n) {
  return engine_apply_config_wal_frame_ex(static_cast<LedgerEngine*>(ctx), header, payload, len, unstarted, cap, n);
}
void hook_metadata_frame_applied(void* ctx, uint64_t seq) {
  engine_note_metadata_frame_applied(static_cast<LedgerEngine*>(ctx), seq);
}
// ---- Snapshot shipping hook bodies added below.
uint64_t hook_install_generation(void* ctx) { return static_cast<LedgerEngine*>(ctx)->write.install_generation.load(); }
int hook_snapshot_ships_uncovered(void* ctx) {
  return engine_snapshot_ships_uncovered(static_cast<LedgerEngine*>(ctx));
}
int hook_build_shipping_snapshot(void* ctx, const char* dir) {
  return checkpoint_build_shipping_snapshot(static_cast<LedgerEngine*>(ctx), dir);
}

// The full-copy sync driver's reads of the engine.
uint64_t hook_history_floor(void* ctx) { return fullsync_engine_history_floor(static_cast<LedgerEngine*>(ctx)); }
uint32_t hook_install_gaps(void* ctx, SeqRange* out, uint32_t capacity) {
  return fullsync_engine_install_gaps(static_cast<LedgerEngine*>(ctx), out, capacity);
}

int open_cluster(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  run->t_cluster = ledger_mono_ns();
  ClusterState* cluster = cluster_state_alloc();
  if (cluster == nullptr) return refuse(run, "cluster_init failed");
  // Stored on the engine before cluster_init runs, so that when the init is refused the shutdown
  // finds the allocation and frees it.
  engine->runtime.cluster = cluster;
  if (inject(ENGINE_OPEN_STEP_CLUSTER) || cluster_init(cluster, run->c) != 0) return refuse(run, "cluster_init failed");
  cluster_set_genesis_mask(cluster, ledger_genesis_read(engine_account_store_dir(engine)));
  cluster_set_build_features(ledger_features_supported_mask());  // what its control frames advertise
  cluster->engine = engine;
  // Value-initialised, so a hook that is not assigned below is null and not garbage. A new hook
  // needs three parts: a function above, an assignment here, and ctx, which each function casts
  // back to the engine.
  ClusterEngineHooks hooks{};
  hooks.features_activated = hook_features_activated;
  hooks.replay_hole_seq = hook_replay_hole_seq;
  hooks.control_account_diverged = hook_control_account_diverged;
  hooks.dedup_rebuild_missing = hook_dedup_rebuild_missing;
  hooks.applied_watermark = hook_applied_watermark;
  // ---- Commit tracking hooks installed below.
  hooks.apply_committed_wal_gap = hook_apply_committed_wal_gap;
  // ---- Quorum failure hooks installed below.
  hooks.applied_frames_seq = hook_applied_frames_seq;
  hooks.halt = hook_halt;
  // ---- Readiness hooks installed below.
  hooks.engine_halted = hook_engine_halted;
  hooks.settle_order_degraded = hook_settle_order_degraded;
  hooks.wal_unhealthy = hook_wal_unhealthy;
  hooks.published_batch_seq = hook_published_batch_seq;
  hooks.noop_frame_applied = hook_noop_frame_applied;
  hooks.peer_skew_max_ms = hook_peer_skew_max_ms;
  // ---- Routing hooks installed below.
  hooks.next_global_batch_seq = hook_next_global_batch_seq;
  // ---- Leader maintenance hooks installed below.
  hooks.reserve_global_batch_seq = hook_reserve_global_batch_seq;
  hooks.config_frame_stepped_over = hook_config_frame_stepped_over;
  hooks.apply_config_frame = hook_apply_config_frame;
  hooks.metadata_frame_applied = hook_metadata_frame_applied;
  // ---- Snapshot shipping hooks installed below.
  hooks.install_generation = hook_install_generation;
  hooks.snapshot_ships_uncovered = hook_snapshot_ships_uncovered;
  hooks.build_shipping_snapshot = hook_build_shipping_snapshot;
  // ---- Full-copy sync hooks installed below.
  hooks.history_floor = hook_history_floor;
  hooks.install_gaps = hook_install_gaps;
  hooks.ctx = engine;
  cluster_set_engine_hooks(cluster, &hooks);
  return 0;
}

// An unfinished full-copy join keeps its reserved segment ids: no new segment may take one before the join's
// adopted segments are written there. A journal that cannot be read back intact cannot be resumed or undone.
int open_fullsync_journal(OpenRun* run) {
  char path[512];  // a configured directory holds at most 255 bytes
  // A path that does not fit is refused, because reading a cut name could miss the journal and let
  // a new segment take one of the reserved ids.
  if (ledger_fullsync_path(snapshot_dir_of(run->c), path, sizeof path) != 0)
    return refuse(run, "the path of %s is too long", LEDGER_FULLSYNC_FILE);
  LedgerFullsyncProgress progress{};
  int rc = ledger_fullsync_read(path, &progress);
  // A negative result is a journal that cannot be trusted and refuses, 0 means no join is in
  // progress, and anything else is an unfinished join whose ids must be held back.
  if (rc < 0) {
    return refuse(run,
                  "%s is unreadable or invalid (%s): the full-copy join it records cannot resume. Re-seed this node "
                  "from a peer",
                  path, strerror(errno));
  }
  if (rc == 0) return 0;
  // Has to precede open_segment_scan, which may create the active segment. seg_end is exclusive:
  // for a join holding ids 100 to 109 it is 110, so new segments start at 110 or later and the log
  // line prints seg_end - 1.
  segment_dir_raise_reserved_below(run->engine->segments, progress.seg_end);
  ledger_log_message(LOG_LEVEL_WARN, OPEN_COMPONENT, "fullsync_unfinished",
                     "[recovery] an unfinished full-copy join (label %llu, stage %u) holds segment ids %llu..%llu for "
                     "adopted history\n",
                     (unsigned long long)progress.hi, progress.stage, (unsigned long long)progress.seg_first,
                     (unsigned long long)(progress.seg_end - 1));
  return 0;
}

int open_segment_scan(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  run->t_scan = ledger_mono_ns();
  // Applied before the scan for the same reason as the reserved range: the scan may open a new
  // segment and must already know the lowest id it may use.
  engine_segment_id_floor_apply(engine);
  // Raises the descriptor limit before the scan begins to open segment files. The cold tier flag
  // is known by now because the query indexes were opened earlier.
  size_descriptor_budget(run->c, engine->query->cold_tier_on.load() != 0);
  // The checkpoint's mirror replays frames but never writes history (the node's own emitter does): holding a
  // preallocated segment would make every checkpoint need that much free space beyond what it writes.
  if (engine->mirror) segment_dir_defer_append_target(engine->segments, 1);
  if (inject(ENGINE_OPEN_STEP_SEGMENT_SCAN) || segment_dir_scan(engine->segments) != 0) {
    // A full disk and an exhausted quota get the detailed message with sizes and settings; other
    // failures get the short one.
    int err = segment_dir_append_prealloc_errno(engine->segments);
    if (err == ENOSPC || err == EDQUOT) return refuse_segment_space(run, err);
    return refuse(run, "segment_dir_scan failed");
  }
  return 0;
}

int open_wal(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  run->t_wal = ledger_mono_ns();
  engine->wal = wal_state_alloc();
  int wal_rc =
      engine->wal == nullptr ? -1 : (inject(ENGINE_OPEN_STEP_WAL) ? (errno = EIO, -1) : wal_init(engine->wal, engine));
  if (wal_rc != 0) {
    const char* why = strerror(errno != 0 ? errno : ENOMEM);
    // Copied because strerror may reuse its buffer, and both the free and the logging below can
    // run before the text is printed for the last time.
    char why_copy[128];
    snprintf(why_copy, sizeof(why_copy), "%s", why);
    wal_state_free(engine->wal);  // a refused wal_init leaves nothing to shut down
    // Left null with wal_opened still 0, so the shutdown that follows this refusal does not handle
    // the WAL as an open one.
    engine->wal = nullptr;
    ledger_log_message(LOG_LEVEL_FATAL, OPEN_COMPONENT, "wal_event", "[engine] FATAL: wal_init failed: %s\n", why_copy);
    return refuse(run, "wal_init failed: %s", why_copy);
  }
  // Raised only after wal_init has succeeded. hook_wal_unhealthy and engine_get_metrics test this
  // flag as well as the pointer before they ask the WAL anything.
  engine->wal_opened.store(1);
  // Every directory the guard watches exists by now (the WAL's was made by its open).
  engine_disk_guard_init(engine);
  engine_mem_budget_init(engine);
  cluster_attach_wal(engine->runtime.cluster, engine->wal);
  // A truncation of applied frames is recorded for the identity rebuild (or halts the engine).
  wal_set_strand_hook(engine->wal, engine_wal_strand_hook, engine, &engine->state_batch_seq);
  // The WAL's frame buffers were sized from the configuration: the engine's cap only ever lowers the limit.
  wal_cap_max_payload(engine->wal, ENGINE_WAL_MAX_FRAME_PAYLOAD);
  // This setting and the hooks around it have to be in place before open_recovery replays the log
  // two steps later.
  wal_set_halt_on_stranded(engine->wal, c->quorum_failstop_halt_on_stranded != 0);
  wal_set_failed_kept_hook(engine->wal, wal_failed_kept_hook, engine);
  // Several lanes: each lane takes a frame's global seq where it orders the frame.
  wal_set_global_seq_source(engine->wal, engine_global_seq_source, engine);
  return 0;
}

// Prints two lines: the phases, then a breakdown of the index phase. The phases are differences of
// neighbouring stamps and add up to the total apart from rounding, since each one starts where the
// last one ended.
int open_phase_report(OpenRun* run) {
  const OpenRun& r = *run;
  uint64_t t_done = ledger_mono_ns();
  double total = double(t_done - r.t_start) / 1e6;
  // total is in milliseconds, so more than one second before recovery begins raises both lines
  // from information to warning.
  bool slow = total > 1000.0;
  ledger_log_message(slow ? LOG_LEVEL_WARN : LOG_LEVEL_INFO, "init", "init_phase_ms",
                     "[init] pre-recovery total=%.0fms alloc=%.0f index=%.0f dir_lock=%.0f identity=%.0f "
                     "dedup_open=%.0f cluster=%.0f seg_scan=%.0f wal_init=%.0f%s\n",
                     total, double(r.t_index - r.t_start) / 1e6, double(r.t_lock - r.t_index) / 1e6,
                     double(r.t_identity - r.t_lock) / 1e6, double(r.t_dedup - r.t_identity) / 1e6,
                     double(r.t_cluster - r.t_dedup) / 1e6, double(r.t_scan - r.t_cluster) / 1e6,
                     double(r.t_wal - r.t_scan) / 1e6, double(t_done - r.t_wal) / 1e6,
                     slow ? " -- SLOW: over 1 s before recovery began" : "");
  // Three entries, printed in the order ah, ts, ft; the message's fixed layout relies on that
  // order. The pidx_alloc and seg_table figures at the end of the line are parts of the index
  // figure, because that phase lasts until the lock stamp.
  const ColdOpenStats* st = r.query.cold_stats;
  auto ms = [](uint64_t ns) { return double(ns) / 1e6; };
  auto mb = [](uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); };
  auto kb = [](uint64_t bytes) { return double(bytes) / 1024.0; };
  ledger_log_message(slow ? LOG_LEVEL_WARN : LOG_LEVEL_INFO, "init", "init_index_phase_ms",
                     "[init] index=%.0fms builder=%.0f cold=%.0f [ah %.0fms runs=%u %.1fMB read=%.0fKB damaged=%u] "
                     "[ts %.0fms runs=%u %.1fMB read=%.0fKB damaged=%u] [ft %.0fms runs=%u %.1fMB read=%.0fKB "
                     "damaged=%u] pidx_alloc=%.0f seg_table=%.0f\n",
                     ms(r.t_lock - r.t_index), ms(r.query.t_builder - r.t_index),
                     ms(r.query.t_cold - r.query.t_builder), ms(st[0].open_ns), st[0].runs_loaded, mb(st[0].run_bytes),
                     kb(st[0].header_bytes_read), st[0].damaged_at_open, ms(st[1].open_ns), st[1].runs_loaded,
                     mb(st[1].run_bytes), kb(st[1].header_bytes_read), st[1].damaged_at_open, ms(st[2].open_ns),
                     st[2].runs_loaded, mb(st[2].run_bytes), kb(st[2].header_bytes_read), st[2].damaged_at_open,
                     ms(r.t_seg_table - r.t_pidx), ms(r.t_lock - r.t_seg_table));
  return 0;
}

int open_recovery(OpenRun* run) {
  char* text = run->text;
  text[0] = 0;
  // Needs the dedup store, cluster, segments and WAL from the steps before it. The steps after it
  // judge the recovered state, so none of them can move ahead of this one.
  if (inject(ENGINE_OPEN_STEP_RECOVERY) || ledger_recover(run->engine, text, sizeof(run->text)) != 0) {
    return refuse(run, "%s", text[0] != 0 ? text : "boot recovery failed");
  }
  return 0;
}

int open_key_format(OpenRun* run) {
  char* text = run->text;
  text[0] = 0;
  // Runs after recovery because the check is made against the recovered engine, and its own reason
  // is preferred over the general wording.
  if (inject(ENGINE_OPEN_STEP_KEY_FORMAT) ||
      recovery_identity_key_format_settle(run->engine, text, sizeof(run->text)) != 0) {
    return refuse(run, "%s", text[0] != 0 ? text : "identity key format check failed");
  }
  return 0;
}

int open_history_index(OpenRun* run) {
  // A failure only costs time later, since the first use tries again, so it is logged and the open
  // goes on. The cold hooks below are installed in either case.
  if (acct_store_history_index_warm(run->engine->acct_store) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, OPEN_COMPONENT, "history_index_cold",
                       "[engine] could not index accounts.history.log at boot; the first use tries again\n");
  }
  engine_query_cold_hooks_install(run->engine);
  return 0;
}

int open_manifest_floor(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  // Compares against published_batch_seq, which holds the recovered position only once
  // open_recovery has run; earlier, a valid floor could seem to lie ahead of the log. Only a
  // negative answer refuses.
  if (inject(ENGINE_OPEN_STEP_MANIFEST_FLOOR) ||
      segment_dir_reconcile_manifest_floor(engine->segments, engine->published_batch_seq.load()) < 0) {
    return refuse(run,
                  "the history purge manifest names a floor ahead of the recovered log and the refusal could not be "
                  "made durable (see history_floor_manifest_rewrite_failed); refusing to start");
  }
  return 0;
}

int open_history_chain(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  NodeConfig* c = run->c;
  // With the chain on there is nothing to check. Both refusals below apply to mode 0 alone.
  if (c->wal_chain_mode != 0) return 0;
  if (c->history_retention_hours != 0) {
    ledger_log_message(LOG_LEVEL_FATAL, "features", "history_retention_chain_off",
                       "[features] history_retention_hours=%u but wal_chain_mode=0: history purge (and with it "
                       "idempotency retirement) is supported only with the WAL hash chain on. Set "
                       "history_retention_hours=0 to keep history (and duplicate protection) forever, or run with "
                       "wal_chain_mode 1 or 2 (the mode is fixed per data directory)\n",
                       c->history_retention_hours);
    return refuse(run,
                  "history_retention_hours > 0 with wal_chain_mode=0: history purge is supported only with the WAL "
                  "hash chain on");
  }
  // Checked apart from the retention setting, because the feature belongs to the cluster and can
  // be active on a node whose own history_retention_hours is 0. It has to follow recovery, so that
  // activations found there are seen.
  if (ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE)) {
    ledger_log_message(LOG_LEVEL_FATAL, "features", "history_purge_chain_off",
                       "[features] cluster feature history-purge is active but wal_chain_mode=0: history-purge is "
                       "supported only with the WAL hash chain on (a chain-off node never advertises it, and "
                       "activation is refused with the chain off). The chain mode is fixed per data directory, so "
                       "wipe this node's data directory (and its wal_dir) and let it rejoin by snapshot install "
                       "with the cluster's wal_chain_mode (1 or 2)\n");
    return refuse(run,
                  "history-purge is active and wal_chain_mode=0: history-purge is supported only with the WAL hash "
                  "chain on; wipe this data directory and its wal_dir and rejoin with the cluster's wal_chain_mode "
                  "(1 or 2)");
  }
  return 0;
}

int open_local_term(OpenRun* run) {
  LedgerEngine* engine = run->engine;
  // Applies only to a node with peers whose WAL does not run in single-node mode; otherwise the
  // term the WAL already holds is left alone.
  if (!wal_single_node(engine->wal) && run->c->peer_count > 0) wal_set_local_open_term(engine->wal, 0);
  return 0;
}

int open_ckpt_sampling(OpenRun* run) {
  // A covering dedup-uncovered marker that recovery restored the set for is lifted before the engine serves.
  engine_dedup_uncovered_tick(run->engine);
  // Comes after the tick above, so the sampling state is loaded once a covering marker has been
  // lifted.
  engine_ckpt_sampling_latch_load(run->engine);
  return 0;
}

// Last, so nothing after it can refuse: from here on index growth runs on the grower, off the write path, whether
// or not the engine is ever started. The checkpoint mirror, which is never started, keeps growing inline.
int open_partition_grower(OpenRun* run) {
  if (!run->engine->mirror) engine_partition_grower_start(run->engine);
  return 0;
}

// The open, in order. A step that refuses writes one line into err (and logs what it logs) and frees only its own
// partial work. Up to the chain mode check a refusal wipes the engine's storage key and closes the lock. From then
// on the steps record what they build in open_built and the engine's handles (arena, heap slabs, accounts,
// registries, census and batch scratch, hot ring, partition index, segments, tier sums, lock, dedup store, WAL) and
// carry no undo of their own: the chain mode step's undo is the shutdown, which frees exactly those, in its fixed
// order (the lock last), just as it does for an opened engine.
const EngineStep<OpenRun> OPEN_STEPS[] = {
    {"reset", open_reset, open_undo_reset},
    {"attach", open_attach, nullptr},
    {"config", open_config, nullptr},
    {"io_modes", open_io_modes, nullptr},
    {"storage_keys", open_storage_keys, open_undo_storage_keys},
    {"chain_mode", open_chain_mode, open_undo_built},
    {"arena", open_arena, nullptr},
    {"memory_slabs", open_memory_slabs, nullptr},
    {"account_dir", open_account_dir, nullptr},
    {"registries", open_registries, nullptr},
    {"write_path", open_write_path, nullptr},
    {"query_indexes", open_query_indexes, nullptr},
    {"hot_ring", open_hot_ring, nullptr},
    {"partition_index", open_partition_index, nullptr},
    {"segment_table", open_segment_table, nullptr},
    {"segment_keys", open_segment_keys, nullptr},
    {"tier_sums", open_tier_sums, nullptr},
    {"dir_lock", open_dir_lock, nullptr},
    {"account_store", open_account_store, nullptr},
    {"legacy_store", open_legacy_store, nullptr},
    {"format_probes", open_format_probes, nullptr},
    {"identity_contract", open_identity_contract, nullptr},
    {"dedup_tiers", open_dedup_tiers, nullptr},
    {"dedup_store", open_dedup_store, nullptr},
    {"cluster", open_cluster, nullptr},
    {"fullsync_journal", open_fullsync_journal, nullptr},
    {"segment_scan", open_segment_scan, nullptr},
    {"wal", open_wal, nullptr},
    {"phase_report", open_phase_report, nullptr},
    {"recovery", open_recovery, nullptr},
    {"key_format", open_key_format, nullptr},
    {"history_index", open_history_index, nullptr},
    {"manifest_floor", open_manifest_floor, nullptr},
    {"history_chain", open_history_chain, nullptr},
    {"local_term", open_local_term, nullptr},
    {"ckpt_sampling", open_ckpt_sampling, nullptr},
    {"partition_grower", open_partition_grower, nullptr},
};

}  // namespace

int ledger_attach_state(LedgerEngine* engine) {
  // Stops at the first failure and leaves the states already attached on the engine, where they
  // are released with the record. The node hooks go in only when all three states exist.
  if (engine_query_state_attach(engine) != 0 || engine_apply_state_attach(engine) != 0) return -1;
  if (engine_checkpoint_state_attach(engine) != 0) return -1;
  node_hooks_install(engine);
  return 0;
}

namespace {

int open_engine(LedgerEngine* engine, const NodeConfig* config, int lock_fd, uint8_t mirror, char* err,
                size_t err_size) {
  // Emptied first, so after a successful open the caller finds an empty string and not old text.
  if (err != nullptr && err_size > 0) err[0] = 0;
  if (engine == nullptr || config == nullptr) {
    // Passing a descriptor hands over its ownership even when the call cannot proceed. No engine
    // exists to hold it here, so it is closed on the spot and the caller must not close it again.
    if (lock_fd >= 0) close(lock_fd);
    put_text(err, err_size, "engine open: no engine or no configuration");
    return -1;
  }
  OpenRun run;
  run.engine = engine;
  run.config_in = config;
  run.lock_fd_in = lock_fd;
  run.mirror = mirror;
  run.err = err;
  run.err_size = err_size;
  // The step count comes from the table's own size, so adding a row is enough to run it.
  return engine_steps_run(OPEN_STEPS, sizeof(OPEN_STEPS) / sizeof(OPEN_STEPS[0]), &run, nullptr);
}

}  // namespace

// Takes over lock_fd whatever the result: after success the engine holds it until its shutdown,
// and after a refusal it has been closed. A caller that closed it too could hit an unrelated file
// that reused the number.
int ledger_init_with_lock(LedgerEngine* engine, const NodeConfig* config, int lock_fd, char* err, size_t err_size) {
  return open_engine(engine, config, lock_fd, 0, err, err_size);
}

// Passes no lock, so the mirror locks its own data_dir. The configuration must therefore name a
// directory of its own: given that of a running node, open_dir_lock finds it held and refuses. The
// mirror flag also keeps the scan from preallocating a history segment and leaves the partition
// grower unstarted.
int ledger_init_checkpoint_mirror(LedgerEngine* engine, const NodeConfig* config, char* err, size_t err_size) {
  return open_engine(engine, config, -1, 1, err, err_size);
}
