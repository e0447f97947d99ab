// Autotune at start, its one-shot modes, the AT-6 tick, the legacy control account and fresh-cluster activation.
// Invariant: only a data directory held by another process refuses the start; probe and record problems never do;
// g_control_account_replicated and the activation-busy flag change only by atomic exchange.
// Called by main() (start-up steps 19 and 21, one-shot dispatch) and the main loop (tick steps 10 and 11).
#include "programs/obridbd/obridbd_autotune.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "apply/ledger_boot_steps.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_data_dir_lock.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_autotune.h"
#include "planning/ledger_cpu_budget.h"
#include "planning/ledger_disk_guard.h"
#include "planning/ledger_mem_plan.h"
#include "programs/obridbd/obridbd_startup.h"
#include "server/ledger_admin_requests.h"
#include "server/ledger_wire_payload.h"
#include "store/acct_store.h"
#include "store/ledger_pidx_checkpoint.h"
#include "wal/wal.h"

// The daemon runs one node: its autotune state and activation thread are the process's.
ObridbdAutotuneState g_autotune;
// Three states drive the account work: 0 means nothing is pending, 1 means the environment switch
// asked for account 0 and the leader still has to create it, 2 means this node holds a node-local
// copy that still has to be replicated. obridbd_control_account_at_start() sets 1 or 2.
// control_account_replicated_pass() returns it to 0, and while it is not 0 the gate keeps starting
// activation threads on the leader.
std::atomic<int> g_control_account_replicated{0};

namespace {

constexpr const char* AUTOTUNE = "autotune";
constexpr const char* BOOTSTRAP = "bootstrap";
// 0x20 is bit 5, so of the feature numbers 0 to 9 that the activation thread walks through, only
// feature 5 can pass this mask.
constexpr uint32_t FEATURE_JOIN_FULL_SYNC_MASK = 0x20;
// The constant is only printed in the report. The value in force comes from the config, so the two
// must stay equal for the report line to be true.
constexpr uint64_t DEFAULT_GROUP_FLUSH_NS = 2000000;  // the built-in wal_group_flush_ns an unresolved "auto" keeps
constexpr size_t AUTOTUNE_REPORT_BYTES = 8192;

// The one activation thread of this daemon's node and its warning clocks.
std::atomic<int> g_fresh_activation_busy{0};
// Differs from the busy flag: a thread that has finished clears busy but still has to be joined,
// and this stays true until that join. It is a plain bool, so the gate and the join must be called
// from one thread.
bool g_fresh_activation_started = false;
pthread_t g_fresh_activation_tid{};
// Zero means no warning yet. Only the activation thread touches the two clocks, and since each
// thread is joined before the next is created, they need no atomics.
uint64_t g_control_account_warn_ms = 0;
uint64_t g_activation_warn_ms = 0;

// Both the single-node start and the leader's replicated pass build the account from here, so the
// two routes ask for the same account. The id is not set and stays zero from the value
// initialisation.
AccountCreateRequest control_account_definition() {
  AccountCreateRequest request{};
  request.ledger = 1;
  request.currency = 100;
  request.tier = 0;
  request.flags = 6;  // credit-normal (2) and control (4)
  // The limits are minus and plus 10^18, which fit a signed 64-bit integer (its maximum is about
  // 9.22 * 10^18).
  request.limit_low = -1000000000000000000LL;
  request.limit_high = 1000000000000000000LL;
  return request;
}

// The 1 and 100 in the key repeat the ledger and currency of control_account_definition(). Change
// one without the other and the check looks for a different account from the one that is created.
bool control_account_exists(LedgerEngine* engine) {
  AccountKey key{0, 0, 1, 100};
  return engine_get_account_ptr(engine, &key) != nullptr;
}

bool is_leader(LedgerEngine* engine) { return cluster_raft_role(engine->runtime.cluster) == RAFT_ROLE_LEADER; }

bool cluster_has_peers(LedgerEngine* engine) { return cluster_peer_count(engine->runtime.cluster) > 0; }

// Picks level and event name by searching the finished text, so the wording in
// obridbd_autotune_text() matters: "autotune: WARN wal_group_flush_ns = auto -> ..." becomes
// autotune_flush_unresolved. The plain "WARN " test must stay last, because the specific phrases
// contain it too.
void log_report_line(const char* line) {
  if (strstr(line, "WARN the WAL shares") != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_shared_layout", "%s", line);
  } else if (strstr(line, "WARN wal_group_flush_ns") != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_flush_unresolved", "%s", line);
  } else if (strstr(line, "WARN write_latency_slo_ms") != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_slo_unresolved", "%s", line);
  } else if (strstr(line, "WARN ") != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_warn", "%s", line);
  } else {
    ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_explain", "%s", line);
  }
}

// Appends to a report buffer, cut at its end.
struct ReportText {
  // The buffer belongs to the caller. size counts the terminating zero and len does not, so len
  // stays at or below size - 1.
  char* buf;
  size_t size;
  size_t len = 0;
  // The format attribute counts the hidden this pointer as argument 1, which makes the format
  // string 2 and the first value 3.
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (len + 1 >= size) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf + len, size - len, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had. With size 100, len 90 and a
    // 25-byte text the sum is 115, so len becomes 99 and later calls add nothing. A negative
    // result leaves len as it was.
    if (n > 0) len = len + (size_t)n < size ? len + (size_t)n : size - 1;
  }
};

}  // namespace

// The match is exact and case-sensitive. Any other value, not just "off", counts as autotune being
// off.
bool obridbd_autotune_on(const NodeConfig* config) {
  return strcmp(config->autotune, "observe") == 0 || strcmp(config->autotune, "apply") == 0;
}

// Fills both paths without creating anything. The probe path is the WAL directory or, if that
// cannot be found yet, its nearest ancestor that can, so a device can be identified before the
// first start has made the directories.
void obridbd_autotune_paths(const NodeConfig* config, char probe_path[600], char record_path[600]) {
  if (config->wal_dir[0] != '\0') {
    snprintf(probe_path, 600, "%s", config->wal_dir);
  } else {
    snprintf(probe_path, 600, "%s/wal", config->data_dir);
  }
  struct stat st {};
  // Each failed stat drops the last path component. With data_dir /srv/db and only /srv present,
  // /srv/db/wal becomes /srv/db and then /srv. A relative db/wal ends at ".". The string gets
  // shorter on each pass, so the loop ends.
  while (stat(probe_path, &st) != 0) {
    char* slash = strrchr(probe_path, '/');
    if (slash == nullptr) {
      snprintf(probe_path, 600, ".");
    } else if (slash == probe_path) {
      // The leading slash is kept: "/wal" becomes "/", where cutting at the slash would leave an
      // empty path.
      probe_path[1] = '\0';
    } else {
      *slash = '\0';
      continue;
    }
    break;
  }
  if (config->autotune_record[0] != '\0') {
    snprintf(record_path, 600, "%s", config->autotune_record);
  } else {
    snprintf(record_path, 600, "%s/%s", config->data_dir, "autotune.json");
  }
}

// Shared storage counts for the warning only if neither directory is on tmpfs. The returned layout
// is not altered by that, and shares may be null when the caller does not need it.
int32_t obridbd_autotune_layout_now(const char* probe_path, const char* data_dir, int* shares) {
  AutotuneDevice wal{}, data{};
  int32_t layout = autotune_layout(probe_path, data_dir, &wal, &data);
  if (shares != nullptr) *shares = layout == AUTOTUNE_LAYOUT_SHARED && wal.tmpfs == 0 && data.tmpfs == 0 ? 1 : 0;
  return layout;
}

// Builds the whole report from its arguments, without reading g_autotune, so the start and the
// explain mode can share it. A null resolved means the mode is not apply, and the lines about
// "auto" values are then left out.
void obridbd_autotune_text(const NodeConfig* config, bool have_record, bool stale, int32_t layout, int shares,
                           const AutotuneRecord* record, const AutotuneProposal* proposal,
                           const AutotuneResolution* resolved, char* buf, size_t size) {
  // Must come first: with size 0 the write to buf[0] would be out of bounds and size - 1 below
  // would wrap around.
  if (size == 0) return;
  buf[0] = '\0';
  ReportText out{buf, size};
  if (!have_record || record == nullptr || proposal == nullptr) {
    out.add("autotune: no tuning record; nothing to derive from\n");
  } else {
    // autotune_explain writes straight into buf, so its length is copied into out before anything
    // is appended. A returned length that reaches size is cut to size - 1, which leaves no room
    // for later lines.
    size_t used = autotune_explain(record, proposal, stale ? 1 : 0, buf, size);
    out.len = used < size ? used : size - 1;
    char where[256];
    // Applies only to a value that was configured or left at its default. An "auto" value is
    // reported from resolved further down, so no knob is reported both ways.
    if (proposal->flush_ns != 0 && !config->wal_group_flush_ns_auto) {
      // Any result other than 1 means no place was found where the setting was made, and the text
      // then says "default".
      if (ledger_config_set_by("wal_group_flush_ns", where, sizeof(where)) != 1) snprintf(where, sizeof(where), "default");
      out.add("autotune: wal_group_flush_ns configured %llu (%s), \"auto\" would give %llu (device table, WAL class "
              "%s%s) -- not applied\n",
              (unsigned long long)config->wal_group_flush_ns, where, (unsigned long long)proposal->flush_ns,
              autotune_device_class_name(proposal->wal_class), stale ? ", STALE" : "");
    }
    // A proposal for the latency limit needs a rating with runs and a throughput, measured on
    // unchanged hardware. A stale record gives no line here, while the flush proposal above is
    // still shown and marked STALE.
    if (record->rating.runs != 0 && record->rating.tps != 0 && !stale && !config->write_latency_slo_ms_auto) {
      CpuBudget budget{};
      ledger_cpu_budget_resolve(&budget, config->cpu_budget);
      // One effective CPU ends in the "no proposal" line, and from two CPUs on the rated value is
      // shown.
      if (budget.effective < 2) {
        out.add("autotune: write_latency_slo_ms: no proposal on %ld CPU -- the limiter does not engage there\n",
                (long)budget.effective);
      } else {
        if (ledger_config_set_by("write_latency_slo_ms", where, sizeof(where)) != 1)
          snprintf(where, sizeof(where), "default");
        out.add("autotune: write_latency_slo_ms configured %u (%s), would propose %u (source: calibrate rating) -- "
                "not applied; the SLO guard is the operator's to turn on\n",
                (unsigned)config->write_latency_slo_ms, where, record->rating.slo_ms);
      }
    }
  }
  if (resolved != nullptr) {
    if (config->wal_group_flush_ns_auto) {
      if (resolved->has_flush) {
        out.add("autotune: wal_group_flush_ns = auto -> %llu (%s)\n", (unsigned long long)resolved->flush_ns,
                resolved->flush_why);
      } else {
        out.add("autotune: WARN wal_group_flush_ns = auto -> left at the default %llu: %s\n",
                (unsigned long long)DEFAULT_GROUP_FLUSH_NS, resolved->flush_why);
      }
    }
    if (config->write_latency_slo_ms_auto) {
      if (resolved->has_slo) {
        out.add("autotune: write_latency_slo_ms = auto -> %u, the SLO guard is ON (%s)\n", resolved->slo_ms,
                resolved->slo_why);
      } else {
        out.add("autotune: WARN write_latency_slo_ms = auto -> 0, the SLO guard is OFF: %s\n", resolved->slo_why);
      }
    }
  }
  out.add("autotune: layout now = %s\n", autotune_layout_name(layout));
  if (shares) out.add("%s", AUTOTUNE_SHARED_WARN_LINE);
}

// Returns 1 only for the data-dir lock: it is held elsewhere or cannot be taken. Trouble with the
// probe or the record is logged and the start goes on with 0. The caller owns *lock_fd, which can
// still be -1 after a return of 0 when locking is unavailable.
int obridbd_autotune_start(const NodeConfig* config, bool reprobe, int* lock_fd) {
  *lock_fd = -1;
  // Starts from an empty state, so no stale flag, record or resolution from an earlier call
  // survives into this one.
  g_autotune = ObridbdAutotuneState{};
  g_autotune.active = true;
  g_autotune.apply = strcmp(config->autotune, "apply") == 0;
  char probe_path[600];
  char record_path[600];
  obridbd_autotune_paths(config, probe_path, record_path);
  char holder[256] = {};
  int fd = -1;
  // Taken before the first step that writes to the directory. Besides held, error and acquired
  // there is a further outcome in which the start continues without a lock; locked is then false
  // and the probe is skipped.
  int lock = ledger_data_dir_lock_acquire(config->data_dir, &fd, holder, sizeof(holder));
  if (lock == DATA_DIR_LOCK_HELD) {
    ledger_log_message(LOG_LEVEL_ERROR, "engine", "data_dir_locked",
                       "data directory %s is already open by another process (%s) -- refusing to start; stop it first",
                       config->data_dir, holder[0] != '\0' ? holder : "holder unknown");
    return 1;
  }
  if (lock < 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "engine", "autotune_lock_failed", "cannot take the data-dir lock of %s",
                       config->data_dir);
    return 1;
  }
  const bool locked = lock == DATA_DIR_LOCK_ACQUIRED;
  g_autotune.locked = locked;
  if (locked) {
    *lock_fd = fd;
    // Runs only under the lock, which keeps other processes from working in the same directories
    // meanwhile.
    autotune_probe_cleanup(probe_path, config->data_dir);
  }
  // Has to be decided before the probe creates the WAL directory and the record. With a separate
  // wal_dir both directories must be fresh, so a new data_dir beside a used WAL does not count.
  const int fresh = autotune_data_dir_fresh(config->data_dir) == 1 &&
                    (config->wal_dir[0] == '\0' || autotune_wal_dir_fresh(config->wal_dir) == 1);
  AutotuneFingerprint now{};
  autotune_fingerprint(probe_path, config->data_dir, config->wal_direct_io, &now);
  std::unique_ptr<AutotuneRecord> old(new AutotuneRecord{});
  // 0 is a readable record, -1 a missing one and -3 one from a newer build. Any other value is
  // treated as corrupt or out of bounds.
  const int status = autotune_record_read(record_path, old.get());
  // The pending marker counts only while the record is missing. Beside an unusable record it does
  // not ask for another probe.
  const int pending = status == -1 && autotune_pending_present(config->data_dir) == 1;
  // A readable record whose probe was skipped holds no measurement, so it is told apart from a
  // complete one.
  const int never_measured = status == 0 && old->probe_ran == 0;
  const int want = autotune_want_probe(reprobe, never_measured, fresh, status, pending);

  // Held-record paths: the read record (with the staleness test) or none.
  auto hold_read_record = [&](bool test_staleness) {
    g_autotune.have_record = true;
    g_autotune.record = *old;
    if (test_staleness) {
      AutotuneFingerprint recorded{};
      autotune_record_fingerprint(old.get(), &recorded);
      // A difference found here marks the record stale. A changed kernel or CPU model below is
      // only logged and by itself leaves the record in use.
      if (autotune_fingerprint_changed(&recorded, &now, g_autotune.stale_changes, sizeof(g_autotune.stale_changes))) {
        g_autotune.stale = true;
        ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_record_stale",
                           "autotune: the hardware changed since %s was measured (%s); its values are reported, not "
                           "trusted. --autotune-reprobe measures again (a node out of service)",
                           record_path, g_autotune.stale_changes);
      }
      if (strcmp(recorded.kernel, now.kernel) != 0 || strcmp(recorded.cpu_model, now.cpu_model) != 0) {
        ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_soft_change",
                           "autotune: kernel or CPU differs from the record (%s / %s); record kept", now.kernel,
                           now.cpu_model);
      }
    }
    autotune_propose(&g_autotune.record, &g_autotune.proposal);
  };
  // Called only with a nonzero status. A missing record is normal on a data_dir already in use and
  // is logged as information, while an unusable one is a warning.
  auto report_unread = [&]() {
    if (status == -1) {
      ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_no_record",
                         "autotune: no record at %s and data_dir is not fresh: nothing measured. --autotune-reprobe "
                         "measures (a node out of service)",
                         record_path);
    } else {
      ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_record_unusable", "autotune: %s %s; using built-in defaults",
                         record_path,
                         status == -3 ? "is from a newer build (left as is)" : "is corrupt or out of bounds");
    }
  };

  if (want && locked) {
    char wal_dir[600];
    if (config->wal_dir[0] != '\0') {
      snprintf(wal_dir, sizeof(wal_dir), "%s", config->wal_dir);
    } else {
      snprintf(wal_dir, sizeof(wal_dir), "%s/wal", config->data_dir);
    }
    // The length test comes first, so a path of 512 bytes or more is refused without creating a
    // directory. No system call has set errno in that case, which is why the message uses
    // ENAMETOOLONG.
    if (strlen(wal_dir) >= 512 || wal_mkdir_p(wal_dir) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_probe_skipped",
                         "autotune: probe skipped: cannot create the WAL directory %s (%s); nothing measured", wal_dir,
                         strlen(wal_dir) >= 512 ? strerror(ENAMETOOLONG) : strerror(errno));
      // Without a WAL directory the probe cannot run, but a readable record is still used, with
      // the usual staleness test.
      if (status != 0) {
        report_unread();
      } else {
        autotune_pending_clear(config->data_dir);
        hold_read_record(true);
      }
    } else {
      // The WAL directory exists now, so the probe uses it instead of the ancestor found earlier.
      // The fingerprint is taken again because the new path may resolve to another device than the
      // ancestor.
      snprintf(probe_path, sizeof(probe_path), "%s", wal_dir);
      autotune_fingerprint(probe_path, config->data_dir, config->wal_direct_io, &now);
      AutotuneProbeLimits limits{};
      autotune_probe_limits_default(&limits);
      uint64_t reserve_wal = ledger_disk_guard_reserve_for_path(probe_path, config->disk_min_free_pct,
                                                                config->disk_min_free_bytes, nullptr);
      uint64_t reserve_data = ledger_disk_guard_reserve_for_path(config->data_dir, config->disk_min_free_pct,
                                                                 config->disk_min_free_bytes, nullptr);
      // One limit serves both directories, so the stricter reserve wins: 5 GiB for the WAL and 8
      // GiB for the data give 8 GiB.
      limits.reserve_bytes = reserve_wal > reserve_data ? reserve_wal : reserve_data;
      // An empty setting and "off" give 0. Every other value makes the probe use direct I/O.
      limits.direct_io = config->wal_direct_io[0] != '\0' && strcmp(config->wal_direct_io, "off") != 0 ? 1 : 0;
      bool marked = false;
      if (status == -1) {  // no record yet: only a missing record makes the marker count
        // Written before the probe and removed only after the record is stored. If the process
        // dies or the write fails in between, the next start finds the marker without a record and
        // probes again, although the data_dir may no longer look fresh.
        if (autotune_pending_mark(config->data_dir) == 0) {
          marked = true;
        } else {
          ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_pending_mark_failed",
                             "autotune: cannot write %s/%s (%s); if the record write fails too, only "
                             "--autotune-reprobe writes one",
                             config->data_dir, AUTOTUNE_PENDING_NAME, strerror(errno));
        }
      }
      // A reference into the global state, wiped before it is filled. The record read from disk
      // stays in old, so its rating can still be copied below.
      AutotuneRecord& record = g_autotune.record;
      record = AutotuneRecord{};
      record.version = AUTOTUNE_RECORD_VERSION;
      record.created_unix = (uint64_t)time(nullptr);
      snprintf(record.source, sizeof(record.source), "probe");
      autotune_record_set_fingerprint(&record, &now);
      record.layout = autotune_layout(probe_path, config->data_dir, nullptr, nullptr);
      AutotuneProbe probe{};
      autotune_probe_run(probe_path, config->data_dir, &limits, &probe);
      // A skipped probe is recorded as well. The next start then sees a record that was never
      // measured, and the explain and probe modes can give the reason.
      autotune_record_set_probe(&record, &probe);
      // A rating is carried over only when the start itself repeats a probe that had not measured,
      // and only on the same hardware. An explicit reprobe drops it, and the node has to be rated
      // again.
      if (!reprobe && never_measured && old->rating.runs != 0) {
        AutotuneFingerprint recorded{};
        autotune_record_fingerprint(old.get(), &recorded);
        if (!autotune_fingerprint_changed(&recorded, &now, nullptr, 0)) record.rating = old->rating;
      }
      if (!probe.ran) {
        ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_probe_skipped", "autotune: probe skipped: %s",
                           probe.skipped_why);
      }
      char err[256] = {};
      // A failed write does not stop the start: the record in memory is used for this run and the
      // error is kept for one_shot_probe() to print.
      if (autotune_record_write(record_path, &record, err, sizeof(err)) != 0) {
        g_autotune.record_write_failed = true;
        snprintf(g_autotune.record_write_error, sizeof(g_autotune.record_write_error), "%s", err);
        ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_record_write_failed",
                           "autotune: record not written: %s%s", err, marked ? "; the next start probes again" : "");
      } else {
        autotune_pending_clear(config->data_dir);
        // The first matching reason wins, so an explicit reprobe is named even if the old record
        // had never been measured or a marker was pending.
        const char* why = reprobe          ? "re-probed the disks"
                          : never_measured ? "probed again (the last probe never measured)"
                          : pending        ? "probed again (the last record write failed)"
                                           : "probed the disks of a fresh data_dir";
        ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_probed", "autotune: %s in %.0f ms (%s), record %s",
                           why, (double)probe.elapsed_ns / 1e6, probe.ran ? "measured" : "skipped, see above",
                           record_path);
      }
      // Set whether or not the write succeeded or the probe measured anything. Code that needs
      // real figures must also look at probe_ran.
      g_autotune.have_record = true;
      autotune_propose(&record, &g_autotune.proposal);
    }
  } else if (want) {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_probe_skipped",
                       "autotune: probe skipped: the data-dir lock is unavailable here (%s); nothing measured", holder);
    if (status == 0) hold_read_record(false);
  } else if (status != 0) {
    report_unread();
  } else {
    // A readable record makes a leftover marker pointless. It is removed only under the lock,
    // since this changes the data directory.
    if (locked) autotune_pending_clear(config->data_dir);
    hold_read_record(true);
  }

  // Null tells the resolvers that there is no record to derive values from.
  const AutotuneRecord* held = g_autotune.have_record ? &g_autotune.record : nullptr;
  // Values are resolved only in apply mode, and nothing in the config changes here.
  // obridbd_autotune_apply() copies them in later, so this function has to run first.
  if (g_autotune.apply) {
    CpuBudget budget{};
    ledger_cpu_budget_resolve(&budget, config->cpu_budget);
    autotune_resolve(held, g_autotune.stale ? 1 : 0, budget.effective, &g_autotune.knobs);
    autotune_resolve_ring(held, g_autotune.stale ? 1 : 0, config->snapshot_interval_batches, config->wal_segment_count,
                          &g_autotune.ring);
    g_autotune.resolved = true;
  }
  int shares = 0;
  g_autotune.layout = (uint32_t)obridbd_autotune_layout_now(probe_path, config->data_dir, &shares);
  std::unique_ptr<char[]> report(new char[AUTOTUNE_REPORT_BYTES]);
  obridbd_autotune_text(config, g_autotune.have_record, g_autotune.stale, (int32_t)g_autotune.layout, shares, held,
                        &g_autotune.proposal, g_autotune.apply ? &g_autotune.knobs : nullptr, report.get(),
                        AUTOTUNE_REPORT_BYTES);
  char* save = nullptr;
  // strtok_r cuts the report in place and skips empty lines, so each remaining line becomes one
  // log event with its own level.
  for (char* line = strtok_r(report.get(), "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
    log_report_line(line);
  }
  return 0;
}

// Needs the resolution made by obridbd_autotune_start() and does nothing outside apply mode. It
// changes a copy of the config and takes it over as a whole, so a combination that fails
// validation leaves none of the values half applied.
void obridbd_autotune_apply(NodeConfig* config) {
  if (!g_autotune.apply) return;
  std::unique_ptr<NodeConfig> copy(new NodeConfig(*config));
  // Only knobs written as "auto" are replaced. A number set by the operator stays, even when a
  // value was resolved for it.
  if (config->wal_group_flush_ns_auto && g_autotune.knobs.has_flush) copy->wal_group_flush_ns = g_autotune.knobs.flush_ns;
  if (config->write_latency_slo_ms_auto && g_autotune.knobs.has_slo) copy->write_latency_slo_ms = g_autotune.knobs.slo_ms;
  if (config->wal_segment_bytes_auto && g_autotune.ring.has_segment_bytes)
    copy->wal_segment_bytes = g_autotune.ring.segment_bytes;
  char msg[512] = {};
  if (ledger_config_validate(copy.get(), msg, sizeof(msg)) == 0) {
    *config = *copy;
  } else {
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_apply_refused",
                       "autotune: the resolved values do not validate (%s); the \"auto\" knobs keep their defaults", msg);
  }
  // Also set when validation refused the values. The fields that follow are read from config after
  // the decision, so they hold what the node really runs with in either case.
  g_autotune.applied = true;
  g_autotune.applied_segment_bytes = config->wal_segment_bytes;
  g_autotune.segment_auto = config->wal_segment_bytes_auto != 0;
  g_autotune.flush_auto = config->wal_group_flush_ns_auto != 0;
  g_autotune.slo_auto = config->write_latency_slo_ms_auto != 0;
  g_autotune.applied_flush_ns = config->wal_group_flush_ns;
  g_autotune.applied_slo_ms = config->write_latency_slo_ms;
  if (config->wal_segment_bytes_auto) {
    const AutotuneRingResolution& ring = g_autotune.ring;
    if (!ring.has_segment_bytes) {
      ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_ring_unresolved",
                         "autotune: wal_segment_bytes = auto -> left at the default %llu: %s",
                         (unsigned long long)config->wal_segment_bytes, ring.why);
    } else if (ring.shortfall != 0) {
      // The shift by 20 turns bytes into MiB: a shortfall of 3221225472 bytes is printed as 3072.
      ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_ring_short",
                         "autotune: wal_segment_bytes = auto -> %llu: %s; %llu MiB short of the rule. Give the WAL a "
                         "larger volume",
                         (unsigned long long)config->wal_segment_bytes, ring.why,
                         (unsigned long long)(ring.shortfall >> 20));
    } else {
      ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_ring_applied", "autotune: wal_segment_bytes = auto -> %llu: %s",
                         (unsigned long long)config->wal_segment_bytes, ring.why);
    }
  }
  if (config->wal_group_flush_ns_auto || config->write_latency_slo_ms_auto) {
    ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_applied",
                       "autotune: starting with wal_group_flush_ns = %llu%s, write_latency_slo_ms = %u%s",
                       (unsigned long long)config->wal_group_flush_ns, config->wal_group_flush_ns_auto ? " (auto)" : "",
                       (unsigned)config->write_latency_slo_ms, config->write_latency_slo_ms_auto ? " (auto)" : "");
  }
}

namespace {

// Derives everything again from the record on disk instead of reading g_autotune, and takes no
// data-dir lock. A missing, unusable or stale record is part of the answer, not a failure, so the
// exit code is OK in those cases too.
int one_shot_explain(const NodeConfig* config, const char* probe_path, const char* record_path) {
  printf("autotune: autotune = %s%s\n", config->autotune,
         strcmp(config->autotune, "off") == 0 ? " in this config: nothing is probed at startup" : "");
  printf("autotune: record %s\n", record_path);
  std::unique_ptr<AutotuneRecord> record(new AutotuneRecord{});
  int status = autotune_record_read(record_path, record.get());
  bool stale = false;
  AutotuneProposal proposal{};
  if (status != 0) {
    printf("autotune: record %s\n", status == -1   ? "missing"
                                    : status == -3 ? "is from a newer build; ignored"
                                                   : "is corrupt or out of bounds; ignored");
  } else {
    AutotuneFingerprint now{}, recorded{};
    autotune_fingerprint(probe_path, config->data_dir, config->wal_direct_io, &now);
    autotune_record_fingerprint(record.get(), &recorded);
    char changes[512];
    if (autotune_fingerprint_changed(&recorded, &now, changes, sizeof(changes))) {
      stale = true;
      printf("autotune: hardware changed since the record: %s\n", changes);
    }
    autotune_propose(record.get(), &proposal);
  }
  // Stays null for an unreadable record, and the report then ignores the empty proposal passed
  // along with it.
  const AutotuneRecord* held = status == 0 ? record.get() : nullptr;
  int shares = 0;
  int32_t layout = obridbd_autotune_layout_now(probe_path, config->data_dir, &shares);
  const bool apply = strcmp(config->autotune, "apply") == 0;
  AutotuneResolution knobs{};
  AutotuneRingResolution ring{};
  if (apply) {
    CpuBudget budget{};
    ledger_cpu_budget_resolve(&budget, config->cpu_budget);
    autotune_resolve(held, stale ? 1 : 0, budget.effective, &knobs);
    if (config->wal_segment_bytes_auto) {
      autotune_resolve_ring(held, stale ? 1 : 0, config->snapshot_interval_batches, config->wal_segment_count, &ring);
    }
  }
  std::unique_ptr<char[]> report(new char[AUTOTUNE_REPORT_BYTES]);
  obridbd_autotune_text(config, held != nullptr, stale, layout, shares, held, &proposal, apply ? &knobs : nullptr,
                        report.get(), AUTOTUNE_REPORT_BYTES);
  fputs(report.get(), stdout);
  if (apply && config->wal_segment_bytes_auto) {
    printf("autotune: %swal_segment_bytes = auto -> %s%llu (%s)\n", ring.has_segment_bytes ? "" : "WARN ",
           ring.has_segment_bytes ? "" : "left at the default ",
           (unsigned long long)(ring.has_segment_bytes ? ring.segment_bytes : config->wal_segment_bytes), ring.why);
  }
  return OBRIDBD_EXIT_OK;
}

// Adds a rating to an existing record. The record must be readable, match the present hardware and
// name devices that can be recognised later; each check fails before a calibrate file is opened,
// and the record is left untouched on every failure before the final write.
int one_shot_rate(const NodeConfig* config, const ObridbdOptions* options, const char* probe_path,
                  const char* record_path) {
  std::unique_ptr<AutotuneRecord> record(new AutotuneRecord{});
  int status = autotune_record_read(record_path, record.get());
  if (status != 0) {
    fprintf(stderr, "--autotune-rate: record %s %s\n", record_path,
            status == -1   ? "is missing (start once with autotune = observe on a fresh data_dir, or --autotune-reprobe)"
            : status == -3 ? "is from a newer build"
                           : "is corrupt or out of bounds");
    return OBRIDBD_EXIT_FAILURE;
  }
  AutotuneFingerprint now{}, recorded{};
  autotune_fingerprint(probe_path, config->data_dir, config->wal_direct_io, &now);
  autotune_record_fingerprint(record.get(), &recorded);
  char changes[512];
  if (autotune_fingerprint_changed(&recorded, &now, changes, sizeof(changes))) {
    fprintf(stderr, "--autotune-rate: the record is stale (%s); --autotune-reprobe first\n", changes);
    return OBRIDBD_EXIT_FAILURE;
  }
  // Without model and serial a replaced disk could not be told from the rated one, so a rating
  // might outlive the hardware it was measured on.
  if (autotune_fingerprint_unverifiable(&recorded)) {
    fprintf(stderr, "--autotune-rate: the record's devices have neither model nor serial; a rating could not be "
                    "tied to this hardware\n");
    return OBRIDBD_EXIT_FAILURE;
  }
  std::unique_ptr<CalibrateRun[]> runs(new CalibrateRun[OBRIDBD_RATE_RUNS_MAX]);
  char err[512] = {};
  // The array holds OBRIDBD_RATE_RUNS_MAX runs, so a larger count from the options is cut to that.
  uint32_t n = options->rate_run_count < OBRIDBD_RATE_RUNS_MAX ? options->rate_run_count : OBRIDBD_RATE_RUNS_MAX;
  // One unreadable file ends the command. The rating is not computed from the files that could be
  // read.
  for (uint32_t i = 0; i < n; i++) {
    if (autotune_calibrate_read(options->rate_runs[i], &runs[i], err, sizeof(err)) != 0) {
      fprintf(stderr, "--autotune-rate: %s\n", err);
      return OBRIDBD_EXIT_FAILURE;
    }
  }
  AutotuneRating rating{};
  if (autotune_rate(runs.get(), n, (uint64_t)time(nullptr), &rating, err, sizeof(err)) != 0) {
    fprintf(stderr, "--autotune-rate: %s\n", err);
    return OBRIDBD_EXIT_FAILURE;
  }
  // Only the rating is replaced before the whole record is written back, so the probe results and
  // the fingerprint are preserved.
  record->rating = rating;
  if (autotune_record_write(record_path, record.get(), err, sizeof(err)) != 0) {
    fprintf(stderr, "--autotune-rate: %s\n", err);
    return OBRIDBD_EXIT_FAILURE;
  }
  AutotuneProposal proposal{};
  autotune_propose(record.get(), &proposal);
  std::unique_ptr<char[]> report(new char[AUTOTUNE_REPORT_BYTES]);
  autotune_explain(record.get(), &proposal, 0, report.get(), AUTOTUNE_REPORT_BYTES);
  char* save = nullptr;
  for (char* line = strtok_r(report.get(), "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
    // 15 and 17 are the lengths of the two prefixes, so only the report lines on the rating are
    // printed. If the report wording changes, this filter prints nothing.
    if (strncmp(line, "autotune: rated", 15) == 0 || strncmp(line, "autotune: UNRATED", 17) == 0) printf("%s\n", line);
  }
  printf("autotune: rating written to %s\n", record_path);
  return OBRIDBD_EXIT_OK;
}

// Measures only if there is something to gain: a readable record that matches the hardware ends
// the command with OK. A missing, unusable or stale one leads to a forced probe through
// obridbd_autotune_start(), whose results are then read from g_autotune.
int one_shot_probe(const NodeConfig* config, const char* probe_path, const char* record_path) {
  if (!obridbd_autotune_on(config)) {
    fprintf(stderr, "--autotune-probe needs autotune = observe or apply in the config\n");
    return OBRIDBD_EXIT_CONFIG;
  }
  char holder[256] = {};
  // An early check that gives a clear message. The lock taken inside obridbd_autotune_start() is
  // what decides, since a node may start between the two.
  if (ledger_data_dir_is_live(config->data_dir, holder, sizeof(holder)) == 1) {
    fprintf(stderr, "--autotune-probe: %s is in use by a running node (%s); take it out of service first\n",
            config->data_dir, holder[0] != '\0' ? holder : "holder unknown");
    return OBRIDBD_EXIT_FAILURE;
  }
  std::unique_ptr<AutotuneRecord> record(new AutotuneRecord{});
  bool was_stale = false;
  char changes[512] = {};
  if (autotune_record_read(record_path, record.get()) == 0) {
    AutotuneFingerprint now{}, recorded{};
    autotune_fingerprint(probe_path, config->data_dir, config->wal_direct_io, &now);
    autotune_record_fingerprint(record.get(), &recorded);
    if (!autotune_fingerprint_changed(&recorded, &now, changes, sizeof(changes))) {
      printf("autotune: record %s is current; nothing to do\n", record_path);
      return OBRIDBD_EXIT_OK;
    }
    was_stale = true;
  }
  int lock_fd = -1;
  if (obridbd_autotune_start(config, true, &lock_fd) != 0) return OBRIDBD_EXIT_FAILURE;
  bool locked = g_autotune.locked;
  // The locked flag has been copied and the measuring is over, so the descriptor can go before the
  // results are examined.
  if (lock_fd >= 0) close(lock_fd);
  if (!locked) {
    fprintf(stderr, "--autotune-probe: no data-dir lock here; nothing measured\n");
    return OBRIDBD_EXIT_FAILURE;
  }
  // A failed write is tested before the success case, because have_record and probe_ran can both
  // be set for a record that exists only in memory.
  if (g_autotune.record_write_failed) {
    fprintf(stderr, "--autotune-probe: the record was NOT written: %s\n", g_autotune.record_write_error);
    return OBRIDBD_EXIT_FAILURE;
  }
  if (g_autotune.have_record && g_autotune.record.probe_ran != 0) {
    printf("autotune: record written to %s\n", record_path);
    if (was_stale) printf("autotune: the previous record was stale: %s\n", changes);
    return OBRIDBD_EXIT_OK;
  }
  fprintf(stderr, "--autotune-probe: the probe did not run (%s)\n",
          g_autotune.have_record && g_autotune.record.probe_skipped_why[0] != '\0' ? g_autotune.record.probe_skipped_why
                                                                                  : "see the log");
  return OBRIDBD_EXIT_FAILURE;
}

}  // namespace

// Returns an exit code when a one-shot mode ran or was refused, and -1 when the normal start
// should go on. If several options are given, explain comes before rate and rate before probe. A
// reprobe is no mode of its own: only its config is checked here and the start does the work.
int obridbd_autotune_one_shot(const NodeConfig* config, const ObridbdOptions* options) {
  char probe_path[600];
  char record_path[600];
  obridbd_autotune_paths(config, probe_path, record_path);
  if (options->autotune_explain) return one_shot_explain(config, probe_path, record_path);
  if (options->rate_run_count > 0) return one_shot_rate(config, options, probe_path, record_path);
  if (options->autotune_probe) return one_shot_probe(config, probe_path, record_path);
  if (options->autotune_reprobe && !obridbd_autotune_on(config)) {
    fprintf(stderr, "--autotune-reprobe needs autotune = observe or apply in the config\n");
    return OBRIDBD_EXIT_CONFIG;
  }
  return -1;
}

// With peers this function creates nothing, since an account made here would exist on this node
// only; it just sets the state for the leader's pass. A single node creates the account directly.
// The result is -1 only when that direct creation fails.
int obridbd_control_account_at_start(LedgerEngine* engine) {
  bool peers = cluster_has_peers(engine);
  if (peers) {
    bool node_local = engine_legacy_control_node_local(engine) != 0;
    // A diverged copy is reported but the state is not set to 2, so this node does not try to
    // replicate an account that the cluster's ledger 1 already contradicts.
    if (node_local && engine_legacy_control_diverged(engine) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_local_only_diverged",
                         "account 0 (ledger 1 / currency 100) exists on this node only, and a committed ledger-create "
                         "for ledger 1 was refused here because of it while the other nodes applied it "
                         "(control_account.diverged): this node's ledger directory and account set differ from every "
                         "other node's, and the account is not replicated. It never leads and reports not ready "
                         "(obridb_control_account_diverged 1). Re-seed this node from a peer (rolling-upgrade.md "
                         "section 10)");
    } else if (node_local) {
      // Happens before the environment switch is read, so an existing node-local copy is queued
      // for replication even when the switch is unset.
      g_control_account_replicated.exchange(2);
      ledger_log_message(LOG_LEVEL_WARN, BOOTSTRAP, "control_account_local_only",
                         "account 0 (ledger 1 / currency 100) exists on this node only: an older build created it "
                         "node-locally (OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT=1), so other nodes may lack it and a "
                         "ledger-create for ledger 1 can diverge. It is replicated to every node if this node leads "
                         "before ledger 1 is registered; once a ledger-create for ledger 1 is refused here this node "
                         "never leads and must be re-seeded from a peer (rolling-upgrade.md section 10)");
    }
  }
  if (!env_truthy("OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT")) {
    ledger_log_message(LOG_LEVEL_INFO, BOOTSTRAP, "control_account_autobootstrap_skipped",
                       "set OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT=1 to recreate id=0 on fresh data dir");
    return 0;
  }
  if (peers) {
    // State 1 is set only over 0, which keeps a 2 set above from being lost.
    if (!control_account_exists(engine) && g_control_account_replicated.load() == 0) {
      g_control_account_replicated.exchange(1);
    }
    return 0;
  }
  if (control_account_exists(engine)) return 0;
  AccountCreateRequest request = control_account_definition();
  LedgerStatus status = engine_create_account(engine, &request);
  if (status == OK) {
    ledger_log_message(LOG_LEVEL_INFO, BOOTSTRAP, "control_account_created", "id=0 ledger=1 tier=0 (legacy opt-in)");
    return 0;
  }
  // The account is there already, which is the wanted end, so this counts as success.
  if (status == OK_DUPLICATE) return 0;
  if (status == ERR_TIER || status == ERR_CURRENCY_MISMATCH || status == ERR_UNKNOWN_LEDGER) {
    ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_create_failed",
                       "id=0 status=%s: the ledger directory does not admit ledger 1 / currency 100 / tier 0 "
                       "(registry populated or registry_strict); register ledger 1 or unset "
                       "OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT",
                       ledger_status_str(status));
  } else {
    ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_create_failed", "id=0 status=%s",
                       ledger_status_str(status));
  }
  return -1;
}

// Works on the state it is given, so it can be called without the global one. The result starts as
// unrated, becomes stale or rated only with a record, and gets its memory figure independently of
// the record.
void obridbd_self_rating_compute(const ObridbdAutotuneState* state, const NodeConfig* config, CapacityRating* out) {
  CapacityRating rating{};
  rating.state = CAPACITY_RATING_UNRATED;
  if (state->have_record) {
    const AutotuneRecord& record = state->record;
    AutotuneFingerprint fp{};
    autotune_record_fingerprint(&record, &fp);
    uint8_t bytes[AUTOTUNE_FINGERPRINT_BYTES];
    autotune_fingerprint_encode(&fp, bytes);
    // The checksum covers the encoded fingerprint, not the whole record. Rating the same hardware
    // again therefore leaves it unchanged, while other hardware gives other input.
    rating.record_crc = wal_crc32(bytes, sizeof(bytes));
    // Tested before the rating, so numbers from changed or unrecognisable hardware are not
    // published as rated.
    if (state->stale || autotune_fingerprint_unverifiable(&fp)) {
      rating.state = CAPACITY_RATING_STALE;
    } else if (record.rating.runs != 0 && record.rating.tps != 0) {
      rating.state = CAPACITY_RATING_RATED;
      // The field has 32 bits, so a larger rating is cut to the maximum instead of wrapping:
      // 5000000000 becomes 4294967295. The latency below is cut to 65535 in the same way.
      rating.rated_ops = record.rating.tps > 0xFFFFFFFFULL ? 0xFFFFFFFFu : (uint32_t)record.rating.tps;
      rating.slo_ms = record.rating.slo_ms > 0xFFFFu ? (uint16_t)0xFFFF : (uint16_t)record.rating.slo_ms;
    }
  }
  MemLimit limit{};
  ledger_mem_limit_resolve(&limit, config->memory_limit_bytes);
  if (limit.bytes != 0) {
    uint32_t headroom = config->memory_fit_headroom_pct < 100 ? config->memory_fit_headroom_pct : 100;
    // Divides before multiplying so that a large limit cannot overflow. 16 GiB with 20 percent
    // headroom gives 171798691 * 80 = 13743895280 bytes, or 13107 MiB. A headroom of 100 or more
    // gives 0.
    uint64_t mib = ((limit.bytes / 100) * (100 - headroom)) >> 20;
    rating.memory_mib = mib > 0xFFFFFFFFULL ? 0xFFFFFFFFu : (uint32_t)mib;
  }
  *out = rating;
}

void obridbd_self_rating(LedgerEngine* engine, const NodeConfig* config) {
  CapacityRating rating{};
  obridbd_self_rating_compute(&g_autotune, config, &rating);
  cluster_set_self_rating(engine->runtime.cluster, &rating);
}

// ---------------------------------------------------------------------------------------------------------------
// AT-6: the write ceiling from the node's pressure signals, once a second.

namespace {

std::atomic<ObridbdAt6ReadHook> g_at6_read_hook{nullptr};  // per process: a test seam, never set in production

// Test switch OBRIDB_TEST_AT6_RATED_OPS, read once: a rating (ops/s) for a node that has none, so a test can run a
// real node under a ceiling. Unset, 0 or not a number: none.
double at6_test_rated_ops() {
  // -1 means not read yet. Threads that race on the first call parse the same text and store the
  // same number, so relaxed order is enough.
  static std::atomic<int64_t> cached{-1};
  int64_t v = cached.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* text = getenv("OBRIDB_TEST_AT6_RATED_OPS");
    char* end = nullptr;
    unsigned long long parsed = text != nullptr ? strtoull(text, &end, 10) : 0;
    // The whole text must be a number: "5000" gives 5000 and "5000x" gives 0. strtoull turns "-1"
    // into a huge value, which the 32-bit bound rejects.
    v = (text == nullptr || end == text || *end != 0 || parsed > 0xFFFFFFFFULL) ? 0 : int64_t(parsed);
    cached.store(v, std::memory_order_relaxed);
  }
  return double(v);
}

// Collects the figures for one tick. The counters are loaded one after another, not as one
// snapshot, so neighbouring values may be slightly out of step; the tick uses differences that
// cannot go below zero.
void at6_read_engine(LedgerEngine* engine, ObridbdAt6Reading* r) {
  *r = ObridbdAt6Reading{};
  r->now_ns = ledger_now_ms() * 1000000ULL;
  ClusterState* cluster = engine->runtime.cluster;
  ClusterRatingSummary summary{};
  cluster_rating_compute(cluster, &summary);
  if (summary.rated != 0 && summary.rated_ops != 0) {
    r->rated_ops = double(summary.rated_ops);
    r->rated_p99_ms = summary.slo_ms;
  }
  // The test rating fills in only when the cluster supplies none. It brings no latency figure, so
  // rated_p99_ms stays zero.
  if (r->rated_ops == 0) r->rated_ops = at6_test_rated_ops();
  r->batch_seq = engine->published_batch_seq.load();
  r->terminal_ids = engine->dedup_index.counters.pushed.load();
  r->handed_off_ids = engine->write.eviction.evicted_entries.load();
  r->evictor_busy_ns = engine->maint.evict_step_ns_total.load() + engine->maint.evict_sweep_ns_total.load() +
                       engine->maint.evict_book_ns_total.load();
  r->ckpt_outcomes = engine->ckpt_committed->written_total.load();
  r->ckpt_last_span = engine->ckpt_committed->seq_advance.load();
  r->ckpt_last_duration_ns = engine->ckpt_committed->last_duration_ns.load();
  r->ckpt_last_seq = engine->ckpt_committed->last_seq.load();
  r->live_ids = engine->partition_index.slabs != nullptr ? pidx_store_live_count(&engine->partition_index) : 0;
  WalState* wal = engine->wal;
  // Before the WAL is open the byte count and the lane count stay zero, and the ring step in the
  // tick then has no lanes to add up.
  if (wal != nullptr && engine->wal_opened.load() != 0) {
    auto metrics = std::make_unique<WalMetrics>();
    wal_get_metrics(wal, metrics.get());
    r->wal_bytes = metrics->bytes;
    uint32_t lanes = wal_lane_count(wal);
    // The per-lane arrays have OBRIDBD_AT6_MAX_LANES entries, so further lanes are left out.
    r->lanes = lanes < OBRIDBD_AT6_MAX_LANES ? lanes : OBRIDBD_AT6_MAX_LANES;
    for (uint32_t lane = 0; lane < r->lanes; lane++)
      wal_ring_pressure_floor(wal, lane, 100, &r->lane_in_use[lane], &r->lane_usable[lane]);
  }
}

// A counter that went backwards gives 0 instead of wrapping to a huge rate.
uint64_t delta(uint64_t newer, uint64_t older) { return newer > older ? newer - older : 0; }

// The reclaim-horizon base and the checkpoint window both start from ten times the last checkpoint's duration
// (at least 30 s), or 600 s once a checkpoint takes a minute.
uint64_t ckpt_scaled_window_ms(uint64_t last_duration_ns) {
  // A 2 s checkpoint gives 20000 ms and is raised to 30000, 12 s gives 120000, and 59 s gives
  // 590000, so the fixed 600000 from 60 s on joins without a jump.
  if (last_duration_ns >= 60000000000ULL) return 600000;
  uint64_t ms = 10 * (last_duration_ns / 1000000);
  return ms > 30000 ? ms : 30000;
}

void at6_log_change(const ObridbdAt6State& s, int result, bool apply, double before, double after, double m) {
  char reasons[96] = "all healthy";
  if (result == RC_CUT) {
    const uint32_t f = s.ceiling.last_flags;
    // Each flag adds its name with a comma and the last comma is removed afterwards. All five
    // together take 57 characters, which fits the buffer. A result other than a cut keeps "all
    // healthy".
    snprintf(reasons, sizeof(reasons), "%s%s%s%s%s", (f & RC_PRESSURE_CHECKPOINT) ? "checkpoint," : "",
             (f & RC_PRESSURE_WAL_RING) ? "wal_ring," : "", (f & RC_PRESSURE_DEDUP_RESIDENT) ? "dedup_resident," : "",
             (f & RC_PRESSURE_DEDUP_HANDOFF) ? "dedup_handoff," : "", (f & RC_PRESSURE_MISSING) ? "missing," : "");
    size_t n = strlen(reasons);
    if (n > 0 && reasons[n - 1] == ',') reasons[n - 1] = '\0';
  }
  ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_resource_ceiling",
                     "autotune%s: write ceiling %.0f -> %.0f ops/s of %u rated (%s%s): checkpoint m=%.2f, WAL ring "
                     "full in %.0f s (%.1fx the reclaim horizon), dedup resident %.0f%% of the hard limit, hand-off "
                     "%.1fx arrival",
                     apply ? "" : " (observe)", before, after, unsigned(s.rated_ops), reasons,
                     apply ? "" : "; not applied", m, s.ring_full_s, s.pressure.wal_ring_headroom,
                     s.pressure.dedup_resident * 100, s.pressure.handoff_ratio);
}

}  // namespace

// Per process, like the autotune state above.
ObridbdAt6State g_at6;

// A null hook brings back the readings from the engine.
void obridbd_at6_test_set_read_hook(ObridbdAt6ReadHook hook) { g_at6_read_hook.store(hook); }

void obridbd_at6_reset(void) { g_at6 = ObridbdAt6State{}; }

// One control step: take a reading, turn the difference to the oldest sample into rates, turn the
// rates into pressure signals, let the controller move the ceiling, then advertise and publish it.
// Observe mode computes, logs and advertises too but publishes 0. g_at6 has no lock, so ticks must
// not overlap.
void obridbd_at6_tick(LedgerEngine* engine, const NodeConfig* config) {
  if (engine == nullptr || !obridbd_autotune_on(config)) return;
  ObridbdAt6State& s = g_at6;
  const bool apply = strcmp(config->autotune, "apply") == 0;
  const NodeConfig& cfg = engine->config;

  // 2. The ceiling is enforced by the SLO guard only; say once when that guard is off.
  if (apply && !s.inactive_warned && (cfg.write_latency_slo_ms == 0 || strcmp(cfg.write_slo_mode, "off") == 0)) {
    s.inactive_warned = true;
    ledger_log_message(LOG_LEVEL_WARN, AUTOTUNE, "autotune_resource_ceiling_inactive",
                       "autotune = \"apply\" but the AT-6 resource ceiling cannot refuse anything on this node: it "
                       "is enforced by the write latency SLO guard, which is off (write_latency_slo_ms = %u, "
                       "write_slo_mode = \"%s\"). Set write_latency_slo_ms (or \"auto\" with a rating) to enforce "
                       "it; until then the ceiling is only computed, logged and advertised to the other voters. See "
                       "docs/architecture/autotune-at4-at6.md",
                       cfg.write_latency_slo_ms, cfg.write_slo_mode);
  }

  // 3-4. The clock and the rating.
  auto reading = std::make_unique<ObridbdAt6Reading>();
  ObridbdAt6ReadHook hook = g_at6_read_hook.load();
  if (hook != nullptr) {
    hook(engine, reading.get());
  } else {
    at6_read_engine(engine, reading.get());
  }
  const ObridbdAt6Reading& r = *reading;
  const uint64_t now = r.now_ns;
  if (s.start_ns == 0) s.start_ns = now;
  const double rated = r.rated_ops > 0 ? r.rated_ops : 0;
  // A changed rating starts the controller again from the new value, and cuts made under the old
  // rating are forgotten. The sample ring is kept, because its counters do not depend on the
  // rating.
  if (!s.initialised || rated != s.rated_ops) {
    rc_init(&s.ceiling, rated);
    s.initialised = true;
    s.rated_ops = rated;
    s.rated_p99_ms = r.rated_p99_ms;
  }

  // 5. The sample ring.
  s.samples[s.sample_head] = ObridbdAt6Sample{now, r.batch_seq, r.wal_bytes, r.terminal_ids, r.handed_off_ids,
                                              r.evictor_busy_ns};
  const uint32_t newest_at = s.sample_head;
  s.sample_head = (s.sample_head + 1) % OBRIDBD_AT6_SAMPLES;
  if (s.sample_count < OBRIDBD_AT6_SAMPLES) s.sample_count++;
  const ObridbdAt6Sample& newest = s.samples[newest_at];
  // The ring size is added before subtracting so that the unsigned index cannot wrap. In a full
  // ring of 8 with the newest at 2, (2 + 8 - 7) % 8 = 3, the slot to be overwritten next. With one
  // sample, oldest and newest are the same.
  const ObridbdAt6Sample& oldest =
      s.samples[(newest_at + OBRIDBD_AT6_SAMPLES - (s.sample_count - 1)) % OBRIDBD_AT6_SAMPLES];

  // 6. Checkpoint rings: a new outcome pushes the last checkpoint's span and duration (the first reading only
  // learns the count, since what it reports may be older than this process).
  if (!s.ckpt_outcomes_known || r.ckpt_outcomes != s.ckpt_outcomes_seen) {
    // An outcome with a span of zero moves the outcome times below but adds no entry, so it does
    // not distort the cost per batch.
    if (s.ckpt_outcomes_known && r.ckpt_last_span != 0) {
      s.ckpt_batches[s.ckpt_head] = r.ckpt_last_span;
      s.ckpt_durations_ns[s.ckpt_head] = r.ckpt_last_duration_ns;
      s.ckpt_head = (s.ckpt_head + 1) % OBRIDBD_AT6_CKPT_RING;
      if (s.ckpt_count < OBRIDBD_AT6_CKPT_RING) s.ckpt_count++;
    }
    // On the first reading a nonzero count is dated now, since its real time is unknown. A count
    // of zero leaves ckpt_last_ns at 0, and step 13 then counts from the start time.
    if (s.ckpt_outcomes_known || r.ckpt_outcomes != 0) {
      s.ckpt_prev_ns = s.ckpt_last_ns;
      s.ckpt_last_ns = now;
    }
    s.ckpt_outcomes_known = true;
    s.ckpt_outcomes_seen = r.ckpt_outcomes;
  }

  // 7-8. Rates over the window (at least a second of it).
  const double window_s = double(delta(now, oldest.time_ns)) / 1e9;
  // The first tick ends here because its window is zero. Its sample and checkpoint count are
  // already stored, so later ticks can build on them.
  if (window_s < 1.0) return;
  const double batches_per_s = double(delta(newest.batch_seq, oldest.batch_seq)) / window_s;
  const double wal_bytes_per_s = double(delta(newest.wal_bytes, oldest.wal_bytes)) / window_s;
  const double arrival_per_s = double(delta(newest.terminal_ids, oldest.terminal_ids)) / window_s;

  // 9. Checkpoint cost.
  const uint32_t ckpt_latest = (s.ckpt_head + OBRIDBD_AT6_CKPT_RING - 1) % OBRIDBD_AT6_CKPT_RING;
  // Zero until two outcomes have been dated, which means that no interval is known yet.
  const uint64_t ckpt_interval =
      s.ckpt_prev_ns != 0 && s.ckpt_last_ns != 0 ? delta(s.ckpt_last_ns, s.ckpt_prev_ns) : 0;
  s.ckpt_cost_s = rc_ckpt_cost_per_batch(s.ckpt_batches, s.ckpt_durations_ns, s.ckpt_count, ckpt_latest,
                                         ckpt_interval, &s.ckpt_cost_method);
  // Seconds per batch times batches per second is the share of time that checkpoints take: 0.002 s
  // at 300 batches per second gives 0.6.
  const double m = s.ckpt_cost_s * batches_per_s;

  // 10. WAL ring: time until full against the time a reclaim needs.
  uint64_t free_bytes = 0, total_in_use = 0, total_usable = 0;
  for (uint32_t lane = 0; lane < r.lanes && lane < OBRIDBD_AT6_MAX_LANES; lane++) {
    total_in_use += r.lane_in_use[lane];
    total_usable += r.lane_usable[lane];
    // A lane filled past its usable size adds nothing, where a plain subtraction would wrap and
    // report vast free space.
    if (r.lane_in_use[lane] < r.lane_usable[lane]) free_bytes += r.lane_usable[lane] - r.lane_in_use[lane];
  }
  const uint64_t last_ckpt_ns = r.ckpt_last_duration_ns;
  double horizon_base_s = 30;
  // Below a quarter full the base grows with the checkpoint duration; from there on it is 30 s. A
  // 12 s checkpoint on a nearly empty ring gives 120 s.
  if (r.lanes != 0 && total_in_use < total_usable / 100 * 25) horizon_base_s = ckpt_scaled_window_ms(last_ckpt_ns) / 1e3;
  const uint64_t snapshot_batches = cfg.snapshot_interval_batches;
  double horizon_s = horizon_base_s;
  if (snapshot_batches != 0 && batches_per_s > 0) {
    // The snapshot interval may come round sooner than the base time: 10000 batches at 500 per
    // second take 20 s, which replaces a base of 30 s.
    const double by_interval = double(snapshot_batches) / batches_per_s;
    if (by_interval < horizon_s) horizon_s = by_interval;
  }
  double reclaim_s = double(last_ckpt_ns) / 1e9 + horizon_s;
  // The floor of one second keeps the later division by this value from blowing up.
  if (reclaim_s < 1) reclaim_s = 1;
  // With no bytes being written the ring does not fill, and 1e9 seconds stands for that.
  const double ring_full_s = wal_bytes_per_s > 0 ? double(free_bytes) / wal_bytes_per_s : 1e9;
  s.ring_full_s = ring_full_s;
  s.reclaim_horizon_s = reclaim_s;

  // 11. Identity residency.
  const uint64_t hard_limit = cfg.dedup_hot_hard_limit_entries;
  const double residency = hard_limit != 0 ? double(r.live_ids) / double(hard_limit) : 0;

  // 12. Hand-off against arrival.
  double handoff = 1e9;
  if (arrival_per_s >= 1) {
    const double busy_s = double(delta(newest.evictor_busy_ns, oldest.evictor_busy_ns)) / 1e9;
    handoff = busy_s > 0 ? (double(delta(newest.handed_off_ids, oldest.handed_off_ids)) / busy_s) / arrival_per_s
                         : -1;
  }

  // 13. Checkpoint window: only while batches stand above the last checkpoint.
  uint64_t ckpt_event_ns = 0, ckpt_window_ns = 0;
  // When the last checkpoint covers the newest batch, both values stay zero and an idle node has
  // no checkpoint deadline.
  if (r.ckpt_last_seq < r.batch_seq) {
    double window_ms = double(ckpt_scaled_window_ms(last_ckpt_ns));
    if (snapshot_batches != 0 && batches_per_s > 0) {
      const double by_interval_ms = double(snapshot_batches) / batches_per_s * 1000;
      if (by_interval_ms < window_ms) window_ms = by_interval_ms;
    }
    ckpt_event_ns = s.ckpt_last_ns != 0 ? s.ckpt_last_ns : s.start_ns;
    // The window is the scaled time plus the last duration plus 10 s. A 12 s checkpoint with no
    // shorter snapshot interval gives 120 + 12 + 10 = 142 s.
    ckpt_window_ns = uint64_t(window_ms * 1e6) + last_ckpt_ns + 10000000000ULL;
  }

  // 14-15. The update.
  s.pressure = CeilingSignals{m, ring_full_s / reclaim_s, residency, handoff, ckpt_event_ns, ckpt_window_ns};
  const double before = rc_rate(&s.ceiling);
  const int result = rc_update(&s.ceiling, now, &s.pressure);
  const double after = rc_rate(&s.ceiling);

  // 16. Own ceiling, advertised to the other voters (-1: none).
  uint32_t own = 0;
  int64_t advertised = -1;
  // Only a rate below the rating counts as a ceiling. A rate between 0 and 1 is raised to 1,
  // because 0 means no ceiling.
  if (after > 0 && after < s.rated_ops) {
    own = after < 1 ? 1 : uint32_t(after);
    advertised = own;
  }
  ClusterState* cluster = engine->runtime.cluster;
  cluster_set_at6_ceiling(cluster, advertised);  // every control frame this node sends carries it

  // 17. The ceiling a quorum of voters admits.
  uint32_t voters = 0, voter = 0;
  const uint32_t quorum = cluster_at6_quorum_ceiling(cluster, 5000, &voters, &voter);
  // Both 0 and the largest 32-bit value mean that the quorum sets no limit. The change is logged
  // once, since quorum_ops is cleared right after.
  if (quorum == 0 || quorum == 0xFFFFFFFFu) {
    if (s.quorum_ops != 0) {
      ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_resource_ceiling_quorum",
                         "autotune: the quorum of %u voters has no ceiling below the rating", voters);
    }
    s.quorum_ops = 0;
    s.quorum_node = 0;
  } else {
    if (quorum != s.quorum_ops || voter != s.quorum_node) {
      // Only the leader logs the change, but every node stores the new values, so its next tick
      // compares against them.
      if (is_leader(engine)) {
        ledger_log_message(LOG_LEVEL_INFO, AUTOTUNE, "autotune_resource_ceiling_quorum",
                           "autotune%s: the quorum of %u voters admits %u ops/s (voter %u's ceiling): the leader "
                           "admits no faster%s",
                           apply ? "" : " (observe)", voters, quorum, voter, apply ? "" : "; not applied");
      }
      s.quorum_ops = quorum;
      s.quorum_node = voter;
    }
    // The node ends up with the lower of its own ceiling and the quorum's. An own value of 0 means
    // none and takes the quorum's.
    if (own == 0 || own > quorum) own = quorum;
  }
  s.own_ops = own;

  // 18. Publish to the write admission (apply mode only).
  const uint32_t applied = apply ? own : 0;
  if (engine->write_ceiling.rate_ops.load() != applied) {
    engine->write_ceiling.rate_ops.exchange(applied);
    s.applied_changes++;
  }
  s.voters = voters;

  // 19.
  if (result != RC_UNCHANGED) at6_log_change(s, result, apply, before, after, m);
}

// Makes one attempt to settle the state set at start, on the leader only. Success or a final
// refusal returns the state to 0; any other failure leaves it, so the gate starts another attempt
// on a later tick.
void control_account_replicated_pass(LedgerEngine* engine) {
  int state = g_control_account_replicated.load();
  if (state == 0 || !is_leader(engine)) return;
  if (state == 2 && engine_legacy_control_diverged(engine) != 0) {
    g_control_account_replicated.exchange(0);
    ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_local_only_diverged",
                       "account 0 is not replicated: this node refused the cluster's ledger 1 because of it "
                       "(control_account.diverged). Re-seed this node from a peer (rolling-upgrade.md section 10)");
    return;
  }
  // Another leader may have created the account meanwhile. This test is for state 1 only, since in
  // state 2 the local copy exists by definition and says nothing about the other nodes.
  if (state == 1 && control_account_exists(engine)) {
    g_control_account_replicated.exchange(0);
    return;
  }
  AccountCreateRequest request = control_account_definition();
  // The four leading bytes hold 1 in little-endian order, matching the single record that is
  // encoded behind them at offset 4.
  uint8_t payload[4 + WIRE_ACCOUNT_RECORD_SIZE] = {1, 0, 0, 0};
  wire_encode_account(&request, payload + 4);
  // Starts as an error, so a call that returns without filling in the item is not taken for
  // success.
  uint32_t item = ERR_CONFIG;
  LedgerStatus status = state == 2 ? ledger_server_create_account_replicated(engine, payload, &item)
                                   : ledger_server_create_accounts(engine, payload, 1, &item);
  // The call and the single item report separately, and both must succeed. A duplicate counts as
  // success because the account is then in place.
  bool call_ok = status == OK || status == OK_DUPLICATE;
  bool item_ok = item == OK || item == OK_DUPLICATE;
  if (call_ok && item_ok) {
    g_control_account_replicated.exchange(0);
    if (state == 1) {
      ledger_log_message(LOG_LEVEL_INFO, BOOTSTRAP, "control_account_created",
                         "id=0 ledger=1 tier=0 (legacy opt-in, replicated by the leader)");
    } else {
      char marker[600];
      // The marker is written only after a node-local copy was replicated, in meta_dir if one is
      // configured and otherwise in data_dir.
      const char* dir = engine->config.meta_dir[0] != '\0' ? engine->config.meta_dir : engine->config.data_dir;
      snprintf(marker, sizeof(marker), "%s/control_account.replicated", dir);
      FILE* file = fopen(marker, "w");
      if (file != nullptr) {
        fputs("replicated\n", file);
        fclose(file);
      }
      ledger_log_message(LOG_LEVEL_INFO, BOOTSTRAP, "control_account_created",
                         "id=0 ledger=1 tier=0: this node's node-local copy (an older build's) replicated by the "
                         "leader to every node");
    }
    return;
  }
  // For a node-local copy these refusals are final, so the attempts stop. In state 1 the same
  // refusals are retried, because registering a fitting ledger 1 can still let the account in.
  if (state == 2 && (item == ERR_TIER || item == ERR_CURRENCY_MISMATCH || item == ERR_UNKNOWN_LEDGER)) {
    g_control_account_replicated.exchange(0);
    ledger_log_message(LOG_LEVEL_ERROR, BOOTSTRAP, "control_account_local_only_conflict",
                       "account 0 (ledger 1 / currency 100 / tier 0) exists on this node only and the cluster's "
                       "ledger 1 does not admit it (%s): it is not replicated, and this node's account set differs "
                       "from every other node's (digest-at-cut differs). Re-seed this node from a peer "
                       "(rolling-upgrade.md section 10)",
                       ledger_status_str((LedgerStatus)item));
    return;
  }
  uint64_t now = ledger_now_ms();
  // The attempts go on in between; only the message is held to one per 60000 ms. The first failure
  // is logged at once.
  if (g_control_account_warn_ms == 0 || now - g_control_account_warn_ms >= 60000) {
    g_control_account_warn_ms = now;
    ledger_log_message(LOG_LEVEL_WARN, BOOTSTRAP, "control_account_create_failed",
                       "id=0 status=%s: the leader could not create the legacy control account (ledger 1 / currency "
                       "100 / tier 0); retried each second, logged once a minute. Register ledger 1 to admit it, or "
                       "unset OBRIDBD_BOOTSTRAP_CONTROL_ACCOUNT",
                       ledger_status_str(!call_ok ? status : (LedgerStatus)item));
  }
}

// Does the work that may wait on the cluster, away from the main loop. The engine pointer is
// borrowed, so the engine must outlive the thread, which obridbd_fresh_activation_join() makes
// possible to ensure.
void* fresh_activation_thread(void* arg) {
  LedgerEngine* engine = static_cast<LedgerEngine*>(arg);
  control_account_replicated_pass(engine);
  // Leadership is checked again, as it can be lost during the account pass or since the gate
  // looked.
  if (is_leader(engine)) {
    uint64_t common = cluster_genesis_common(engine->runtime.cluster);
    uint64_t active = ledger_features_activated_mask(&engine->features);
    // Leaves the features that the cluster has in common, that are not yet active and that the
    // mask allows. A feature already activated is therefore not requested again.
    uint64_t wanted = common & ~active & FEATURE_JOIN_FULL_SYNC_MASK;
    for (uint32_t feature = 0; feature <= 9; feature++) {
      if ((wanted & (1ULL << feature)) == 0) continue;
      const char* text = nullptr;
      LedgerStatus status = ledger_server_activate_feature(engine, feature, &text);
      if (status == OK) {
        ledger_log_message(LOG_LEVEL_INFO, "upgrade", "upgrade_gate_auto_activated",
                           "feature %u activated: every voter's data directory was created by a build that supports "
                           "it (fresh cluster); upgrade-finalize is not needed",
                           feature);
      } else {
        uint64_t now = ledger_now_ms();
        if (g_activation_warn_ms == 0 || now - g_activation_warn_ms >= 60000) {
          g_activation_warn_ms = now;
          ledger_log_message(LOG_LEVEL_WARN, "upgrade", "upgrade_gate_auto_activation_failed",
                             "feature %u could not be activated automatically: %s (retried each second; logged once "
                             "a minute)",
                             feature, text != nullptr && text[0] != '\0' ? text : ledger_status_str(status));
        }
      }
    }
  }
  // Must stay the last step on the only way out. Cleared earlier, the gate could join a thread
  // still at work and block the main loop; not cleared at all, no further thread would start.
  g_fresh_activation_busy.exchange(0);
  return nullptr;
}

// Called on each tick and cheap when nothing is due. It starts at most one thread, and a failed
// attempt is repeated simply because the feature or the account is still due at the next call.
void obridbd_fresh_cluster_gate(LedgerEngine* engine) {
  if (g_fresh_activation_busy.load() != 0 || !is_leader(engine)) return;
  uint64_t common = cluster_genesis_common(engine->runtime.cluster);
  uint64_t active = ledger_features_activated_mask(&engine->features);
  bool feature_due = (common & FEATURE_JOIN_FULL_SYNC_MASK) != 0 && (active & FEATURE_JOIN_FULL_SYNC_MASK) == 0;
  if (!feature_due && g_control_account_replicated.load() == 0) return;
  // The previous thread has cleared the busy flag and is at its end, so this hardly waits. It must
  // come before the thread id is overwritten, or that thread could no longer be joined.
  obridbd_fresh_activation_join();
  // Set before the thread exists. Set afterwards, a quick thread could clear the flag first and
  // this store would leave it at 1 for good.
  g_fresh_activation_busy.exchange(1);
  if (pthread_create(&g_fresh_activation_tid, nullptr, fresh_activation_thread, engine) != 0) {
    // No thread will clear the flag in this case, so it is taken back here and the next tick can
    // try again.
    g_fresh_activation_busy.exchange(0);
    return;
  }
  // Set only after a successful create, so the join does not use an id that was not filled in.
  g_fresh_activation_started = true;
}

// Waits for the last thread if there is one and does nothing otherwise, so it may be called
// repeatedly. It should run before the engine is torn down, since the thread uses the engine until
// it ends.
void obridbd_fresh_activation_join(void) {
  if (!g_fresh_activation_started) return;
  pthread_join(g_fresh_activation_tid, nullptr);
  g_fresh_activation_started = false;
}
