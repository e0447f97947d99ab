// The reading commands: verify, inspect, restore and the restore drill, with the entry callbacks they pass to
// read_archive and the engine check a restored tree must pass.
// Invariant: restore writes only into staging directories until every file was read and checked; activation is
// then all or none (backup_activation.h), so no target is ever left a mix of old and new files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <new>

#include "cluster/ledger_data_dir_lock.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_check.h"
#include "foundation/ledger_status.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "programs/obridb_backup/backup_cli.h"
#include "programs/obridb_backup/backup_commands.h"
#include "store/snapshot_store.h"

namespace obridb_backup {

// Maps each directory setting that may lie outside the data directory to the location it defaults
// to and the name its entries carry in an archive. An empty suffix means the unset setting falls
// back to the data directory itself. Row order matters: verify_restored_engine and the drill index
// their own per-class arrays by the same position, and the drill's target 1 + i belongs to row i.
const BackupClassRow BACKUP_CLASSES[BACKUP_CLASS_COUNT] = {
    {"wal_dir", &NodeConfig::wal_dir, "/wal", "wal"},
    {"segments_dir", &NodeConfig::segments_dir, "/segments", "segments"},
    {"snapshot_dir", &NodeConfig::snapshot_dir, "", "snapshot"},
    {"meta_dir", &NodeConfig::meta_dir, "", "meta"},
    {"wal_archive_dir", &NodeConfig::wal_archive_dir, "/wal_archive", "wal_archive"},
    {"dedup_dir", &NodeConfig::dedup_dir, "", "dedup"},
};

namespace {

// Follows symbolic links, so a link to a directory counts as one. Any stat failure, not just
// absence, reads as false.
bool is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// 1 absent or empty, 0 holds something, -1 cannot be listed for another reason than being absent.
int dir_is_empty_or_absent(const char* path) {
  DIR* dir = opendir(path);
  // ENOENT is the one failure that counts as empty. A path that is a plain file or is not readable
  // gives -1, which restore_check_targets treats like a non-empty target.
  if (dir == nullptr) return errno == ENOENT ? 1 : -1;
  int empty = 1;
  for (struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      empty = 0;
      break;
    }
  }
  closedir(dir);
  return empty;
}

// Reads an entry's data in 1 MiB chunks into a running SHA3-256 (written to out when out >= 0) and compares the
// digest: 0, or -1 (errno EBADMSG for a digest that differs).
int stream_entry_data(int fd, uint64_t size, int out, const uint8_t digest[LEDGER_SHA3_256_BYTES]) {
  char* buf = static_cast<char*>(malloc(BACKUP_IO_CHUNK_BYTES));
  // No errno is set here beyond what malloc leaves, so callers print the checksum message only
  // when they see EBADMSG.
  if (buf == nullptr) return -1;
  Sha3State hash;
  ledger_sha3_init(&hash);
  int rc = 0;
  // With size 0 the loop never runs and the digest of empty input is compared, so empty files are
  // checked too. An entry of 2.5 MiB takes three rounds: 1 MiB, 1 MiB and 0.5 MiB.
  for (uint64_t left = size; rc == 0 && left > 0;) {
    size_t n = left < BACKUP_IO_CHUNK_BYTES ? size_t(left) : BACKUP_IO_CHUNK_BYTES;
    // Bytes reach out before the digest is known, so a mismatch leaves a complete but wrong file
    // behind. That is acceptable only because out lies in a directory the caller throws away on
    // failure.
    if (read_all_fd(fd, buf, n) != 0 || (out >= 0 && write_all_fd(out, buf, n) != 0)) rc = -1;
    ledger_sha3_update(&hash, buf, n);
    left -= n;
  }
  free(buf);
  if (rc != 0) return -1;
  uint8_t got[LEDGER_SHA3_256_BYTES];
  ledger_sha3_final(&hash, got);
  if (memcmp(got, digest, sizeof(got)) != 0) {
    errno = EBADMSG;
    return -1;
  }
  return 0;
}

// One entry's data written to root/rel with its permission bits, hashed as it streams and synced.
int write_entry_file(const char* root, const char* rel, uint32_t mode, uint64_t size,
                     const uint8_t digest[LEDGER_SHA3_256_BYTES], int fd, const char* archive_path,
                     EntryCounters* counters) {
  char path[BACKUP_PATH_BYTES];
  char parent[BACKUP_PATH_BYTES];
  if (path_join(root, rel, path, sizeof(path)) != 0) return -1;
  dirname_of(path, parent, sizeof(parent));
  // Parent directories are created on demand from the entry's relative path, so an entry does not
  // depend on an earlier one having made its directory.
  if (mkdir_p(parent) != 0) return -1;
  // The mask keeps the nine permission bits and drops setuid, setgid and sticky bits recorded in
  // the archive. For example, mode 04755 is created as 0755, before the umask is applied.
  int out = backup_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  if (out < 0) return -1;
  int rc = stream_entry_data(fd, size, out, digest) == 0 ? 0 : -1;
  if (rc != 0 && errno == EBADMSG) fprintf(stderr, "checksum mismatch during restore: %s\n", archive_path);
  // The sync runs only for data whose digest matched, and it has to come before close, while the
  // descriptor is still valid.
  if (rc == 0 && backup_sync_fd(out) != 0) rc = -1;
  // The close runs on every path so the descriptor is not leaked, and its result counts because
  // some file systems report a write error only here.
  if (close(out) != 0) rc = -1;
  // Counted only once data, sync and close have all succeeded, so the totals printed after a
  // restore cover finished files.
  if (rc == 0) {
    counters->files++;
    counters->bytes += size;
  }
  return rc;
}

// verify's read, shared by verify and the drill: the archive complete and every digest right.
int verify_archive(const char* input) {
  EntryCounters counters = {};
  // The callback counts an entry only after its digest matched, so the totals below describe
  // checked data.
  if (read_archive(input, nullptr, nullptr, nullptr, verify_entry_cb, &counters) != 0) return BACKUP_EXIT_FAILED;
  printf("verify: OK files=%llu bytes=%llu\n", (unsigned long long)counters.files, (unsigned long long)counters.bytes);
  return BACKUP_EXIT_OK;
}

}  // namespace

// The refusals that come before anything is touched: a live (or undecidable) lock on any target, then, once an
// earlier interrupted activation was put back, a non-empty target without --force, and a parent that cannot be
// made.
int restore_check_targets(const RestoreContext* ctx, bool force, const char* command, const char* not_empty_format) {
  // Every target passes the lock test before the recovery below runs. Merging the two loops would
  // let recovery touch directories while a later target was still in use.
  for (int i = 0; i < ctx->count; i++) {
    const char* dir = ctx->targets[i].dir;
    char holder[256] = {};
    int live = ledger_data_dir_is_live(dir, holder, sizeof(holder));
    if (live == 1) {
      fprintf(stderr,
              "%s: %s is OPEN by a running daemon (%s) — refusing. --force would delete the tree under it and "
              "remove the very lock that guarantees one opener; the daemon would keep serving from an unlinked "
              "directory. Stop the node first.\n",
              command, dir, holder[0] != 0 ? holder : "holder unknown");
      return -1;
    }
    // Any answer other than 0 or 1 means the lock state is unknown and is refused as well. --force
    // does not override this or the case above.
    if (live != 0) {
      fprintf(stderr,
              "%s: cannot determine whether %s is in use (flock: %s) — refusing rather than deleting a tree that "
              "may be live. Stop the node and retry.\n",
              command, dir, holder[0] != 0 ? holder : strerror(errno));
      return -1;
    }
  }
  char err[1024] = {};
  // Recovery is started from the data directory alone, target 0, and has to run before the
  // emptiness test, because it can change what the targets hold. Only a negative result stops the
  // restore.
  if (activation_recover(ctx->targets[0].dir, err, sizeof(err)) < 0) {
    fprintf(stderr, "%s: %s\n", command, err);
    return -1;
  }
  for (int i = 0; i < ctx->count; i++) {
    const char* dir = ctx->targets[i].dir;
    // Without --force, 0 (holds something) and -1 (cannot be listed) are both refused, so an
    // unreadable directory is not mistaken for an empty one.
    if (!force && dir_is_empty_or_absent(dir) != 1) {
      fprintf(stderr, not_empty_format, dir);
      return -1;
    }
    // Only the parent is created. The target itself may stay absent, since the restored tree is
    // put in place at activation.
    char parent[BACKUP_PATH_BYTES];
    dirname_of(dir, parent, sizeof(parent));
    if (mkdir_p(parent) != 0) {
      fprintf(stderr, "%s: invalid target dir %s\n", command, dir);
      return -1;
    }
  }
  return 0;
}

// Fills roots with the data directory first, with an empty prefix, followed by the classes that
// live elsewhere. Returns the number filled, or -1 when capacity is too small. Callers rely on
// roots[0] being the data directory.
int resolve_backup_roots(const NodeConfig* config, const char* data_dir, bool must_exist, BackupRoot* roots,
                         int capacity) {
  if (capacity < 1) return -1;
  int count = 1;
  roots[0] = BackupRoot{};
  snprintf(roots[0].dir, sizeof(roots[0].dir), "%s", data_dir);
  size_t data_len = strlen(data_dir);
  for (const BackupClassRow& row : BACKUP_CLASSES) {
    const char* configured = config->*row.field;
    char candidate[BACKUP_PATH_BYTES];
    // A configured path is taken as it is; an unset one becomes data_dir plus its suffix. Unset
    // classes therefore always fall under the data directory and are skipped by the test below.
    int n = configured[0] != 0 ? snprintf(candidate, sizeof(candidate), "%s", configured)
                               : snprintf(candidate, sizeof(candidate), "%s%s", data_dir, row.unset_suffix);
    if (n < 0 || size_t(n) >= sizeof(candidate)) continue;
    // Text comparison on purpose: the data-directory walk already covers whatever lies below it.
    if (strncmp(candidate, data_dir, data_len) == 0 && (candidate[data_len] == 0 || candidate[data_len] == '/')) {
      // The character after the shared prefix has to be the end or a slash. With data_dir
      // "/var/obridb" (11 characters), "/var/obridb/wal" has '/' at index 11 and is skipped, while
      // "/var/obridb2/wal" has '2' there and gets a root of its own.
      continue;
    }
    // With must_exist set, a class whose directory is missing is left out. Restore passes false,
    // since its targets may not have been created yet.
    if (must_exist && !is_directory(candidate)) continue;
    if (count >= capacity) return -1;
    BackupRoot& root = roots[count++];
    root = BackupRoot{};
    snprintf(root.prefix, sizeof(root.prefix), "%s%s", ARCHIVE_EXT_PREFIX, row.archive_class);
    snprintf(root.dir, sizeof(root.dir), "%s", candidate);
  }
  return count;
}

// Reads and drops exactly size bytes, leaving fd just past this entry's data. The digest is
// ignored, so inspect shows that the archive can be read through, not that its contents match.
int skip_entry_cb(const char*, uint32_t, uint64_t size, const uint8_t*, int fd, void*) {
  char buf[8192];
  for (uint64_t left = size; left > 0;) {
    size_t n = left < sizeof(buf) ? size_t(left) : sizeof(buf);
    if (read_all_fd(fd, buf, n) != 0) return -1;
    left -= n;
  }
  return 0;
}

int verify_entry_cb(const char* path, uint32_t, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES], int fd,
                    void* ctx) {
  // The name is checked before any data is read, so verify rejects an archive whose names are
  // unsafe even if every digest is right.
  if (!archive_path_is_safe(path)) {
    fprintf(stderr, "unsafe path in archive: %s\n", path);
    return -1;
  }
  // An output descriptor of -1 makes this a hash-only pass. Only a digest mismatch is reported
  // here; a read error returns -1 without a message.
  if (stream_entry_data(fd, size, -1, digest) != 0) {
    if (errno == EBADMSG) fprintf(stderr, "checksum mismatch: %s\n", path);
    return -1;
  }
  EntryCounters* counters = static_cast<EntryCounters*>(ctx);
  counters->files++;
  counters->bytes += size;
  return 0;
}

int restore_entry_cb(const char* path, uint32_t mode, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES],
                     int fd, void* ctx) {
  SingleRestoreContext* single = static_cast<SingleRestoreContext*>(ctx);
  return write_entry_file(single->root, path, mode, size, digest, fd, path, &single->counters);
}

// Routes each entry to the staging directory of its target: names with the external prefix go to
// the class they name, all others to the data directory. ctx->plan has to be set before the
// archive is read, and its targets must be in the same order as ctx->targets.
int multi_restore_entry_cb(const char* path, uint32_t mode, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES],
                           int fd, void* ctx) {
  RestoreContext* restore = static_cast<RestoreContext*>(ctx);
  int target = 0;
  const char* rest = path;
  if (strncmp(path, ARCHIVE_EXT_PREFIX, sizeof(ARCHIVE_EXT_PREFIX) - 1) == 0) {
    // From here target 0 is no longer a fallback: an external entry without a matching root must
    // fail rather than land in the data directory. The search starts at 1 because target 0 has an
    // empty prefix.
    target = -1;
    for (int i = 1; i < restore->count && target < 0; i++) {
      size_t len = strlen(restore->targets[i].prefix);
      // The slash test keeps class names that begin alike apart. For an entry of class
      // wal_archive, the prefix ending in "wal" matches as text, but the next character is '_', so
      // the search goes on to the right root.
      if (strncmp(path, restore->targets[i].prefix, len) == 0 && path[len] == '/') {
        target = i;
        rest = path + len + 1;
      }
    }
    if (target < 0) {
      fprintf(stderr,
              "restore: archive has external-directory entry '%s' but --config does not map it (pass the daemon "
              "config used at backup time)\n",
              path);
      return -1;
    }
  }
  // The check is applied to rest, the part that is joined to the staging directory, and not to the
  // full name with its class prefix.
  if (!archive_path_is_safe(rest)) {
    fprintf(stderr, "unsafe path in archive: %s\n", path);
    return -1;
  }
  // Counted per target so that the drill can tell which classes the archive really held.
  restore->target_files[target]++;
  return write_entry_file(restore->plan->targets[target].staging_dir, rest, mode, size, digest, fd, path,
                          &restore->counters);
}

// Runs the whole restore: check the targets, write the journal, fill the staging directories, then
// commit or abandon. ctx->count and ctx->targets must be filled in by the caller; ctx->plan is set
// only for the duration of this call.
int restore_archive_into(const char* input, RestoreContext* ctx, bool force, const char* command) {
  if (restore_check_targets(ctx, force, command, RESTORE_NOT_EMPTY_FORMAT) != 0) return BACKUP_EXIT_FAILED;
  const char* finals[BACKUP_MAX_ROOTS];
  for (int i = 0; i < ctx->count; i++)
    finals[i] = ctx->targets[i].dir;
  ActivationPlan* plan = new (std::nothrow) ActivationPlan();
  if (plan == nullptr) return BACKUP_EXIT_FAILED;
  char err[2048] = {};
  int rc = BACKUP_EXIT_FAILED;
  // The journal is written before the first staging directory is made. The plan receives the
  // targets in ctx order, which multi_restore_entry_cb depends on when it indexes both lists with
  // one number.
  if (activation_plan_init(plan, finals, ctx->count, long(getpid()), err, sizeof(err)) != 0 ||
      activation_journal_write(plan, err, sizeof(err)) != 0) {
    fprintf(stderr, "%s: %s\n", command, err);
    delete plan;
    return BACKUP_EXIT_FAILED;
  }
  ctx->plan = plan;
  bool staged = true;
  for (int i = 0; i < ctx->count && staged; i++) {
    // Whatever stands at the staging path is removed first, so the tree that gets activated holds
    // only files from this archive.
    if (remove_tree(plan->targets[i].staging_dir) != 0 || backup_mkdir(plan->targets[i].staging_dir, 0755) != 0) {
      perror("prepare staging");
      staged = false;
    }
  }
  // If preparing the staging directories failed, the archive is not read and control drops to the
  // abandon branch, the same way as after a failed read. A failed commit is only reported; abandon
  // is not called for it.
  if (staged && read_archive(input, nullptr, nullptr, nullptr, multi_restore_entry_cb, ctx) == 0) {
    if (activation_commit(plan, err, sizeof(err)) == 0) {
      rc = BACKUP_EXIT_OK;
    } else {
      fprintf(stderr, "%s: activate restore: %s\n", command, err);
    }
  } else if (activation_abandon(plan, err, sizeof(err)) != 0) {
    fprintf(stderr, "%s: %s\n", command, err);
  }
  // The context outlives the plan, so the pointer is cleared before the plan is freed.
  ctx->plan = nullptr;
  delete plan;
  return rc;
}

// Opens the restored tree with a real engine and runs its consistency check; returns 0 only if
// both succeed, otherwise 1. class_dirs may be null; if given, it holds one path per row of
// BACKUP_CLASSES, and an empty string leaves that setting at its default.
int verify_restored_engine(const char* data_dir, const char (*class_dirs)[BACKUP_PATH_BYTES]) {
  if (data_dir == nullptr || data_dir[0] == 0) return 1;
  NodeConfig* config = new (std::nothrow) NodeConfig();
  if (config == nullptr) return 1;
  ledger_config_defaults(config);
  // A directory cut to the configuration's field would open some other tree: refuse instead.
  bool fits = snprintf(config->data_dir, sizeof(config->data_dir), "%s", data_dir) < int(sizeof(config->data_dir));
  for (int i = 0; class_dirs != nullptr && i < BACKUP_CLASS_COUNT; i++) {
    if (class_dirs[i][0] != 0) {
      // One pointer-to-member type covers all the class fields, so they share one array size and
      // sizeof(wal_dir) holds for each. Once fits is false, nothing more is copied.
      fits = fits && snprintf(config->*BACKUP_CLASSES[i].field, sizeof(config->wal_dir), "%s", class_dirs[i]) <
                         int(sizeof(config->wal_dir));
    }
  }
  if (!fits) {
    fprintf(stderr, "verify-restore: recovery failed: restored path too long for the configuration: %s\n", data_dir);
    delete config;
    return 1;
  }
  (void)ledger_config_adopt_recorded_chain_mode(config);
  config->replica_count = 0;
  uint32_t accounts = 0;
  uint64_t seq = 0, term = 0, size = 0;
  // Mirrors the class table: an unset snapshot directory means the snapshot is looked for in the
  // data directory.
  const char* snapshot_dir = config->snapshot_dir[0] != 0 ? config->snapshot_dir : config->data_dir;
  uint64_t max_accounts = 131072;
  // Sizes the account limit from the snapshot, with room for 1024 more: 50000 accounts give 51024.
  // Without readable metadata, or with a count of 0, the limit stays at 131072.
  if (snapshot_store_read_meta(snapshot_dir, &accounts, &seq, &term, &size) == 0 && accounts != 0) {
    // Widened to 64 bits before adding, because a count near the 32-bit maximum would otherwise
    // wrap to a tiny limit. The next line then caps the sum at 4294967295.
    max_accounts = uint64_t(accounts) + 1024;
    if (max_accounts > 4294967295ULL) max_accounts = 4294967295ULL;
  }
  config->max_accounts = max_accounts;
  config->max_transfers = 1000000;
  config->partition_count = 1024;
  config->hot_ring_slots = 4096;
  config->pending_index_initial_slots = 1024;
  config->max_inflight_batches = 128;
  config->wal_segment_count = 4;
  config->max_segments = 128;
  config->pinned_wal_segments = 2;
  config->pinned_txn_segments = 2;
  config->server_event_threads = 0;
  LedgerEngine* engine = new (std::nothrow) LedgerEngine();
  int rc = 1;
  if (engine == nullptr) {
    fprintf(stderr, "verify-restore: engine alloc failed\n");
  } else {
    char why[1024] = {};
    // ledger_shutdown is reached only after a successful init; when init fails the engine object
    // is just deleted.
    if (ledger_init(engine, config, why, sizeof(why)) != 0) {
      fprintf(stderr, "verify-restore: recovery failed: %s\n", why);
    } else {
      ConsistencyReport* report = new (std::nothrow) ConsistencyReport();
      // If the report cannot be allocated, rc stays 1: a check that did not run must not pass as a
      // good restore.
      if (report != nullptr) {
        ledger_consistency_report_init(report);
        LedgerStatus status = ledger_engine_check_consistency(engine, report);
        if (status != 0) {
          fprintf(stderr, "verify-restore: consistency failed: %s\n",
                  report->first_violation[0] != 0 ? report->first_violation : ledger_status_str(status));
        } else {
          rc = 0;
        }
        delete report;
      }
      ledger_shutdown(engine);
    }
    delete engine;
  }
  delete config;
  return rc;
}

int do_verify(int argc, char** argv) {
  BackupArgs args;
  int parsed = parse_input_only_args(BackupCommand::VERIFY, argc, argv, &args);
  if (parsed != BACKUP_EXIT_OK) return parsed;
  return verify_archive(args.input);
}

int do_inspect(int argc, char** argv) {
  BackupArgs args;
  int parsed = parse_input_only_args(BackupCommand::INSPECT, argc, argv, &args);
  if (parsed != BACKUP_EXIT_OK) return parsed;
  char* manifest = nullptr;
  uint64_t manifest_len = 0;
  // The whole archive is read first, so a manifest is shown only for an archive that is complete.
  if (read_archive(args.input, &manifest, &manifest_len, nullptr, skip_entry_cb, nullptr) != 0) {
    return BACKUP_EXIT_FAILED;
  }
  // Written by length, so the manifest need not end in a zero byte. The buffer belongs to this
  // function after a successful read and is freed before returning.
  size_t written = fwrite(manifest, 1, size_t(manifest_len), stdout);
  free(manifest);
  // A short write, for example to a full disk behind a redirect, fails the command instead of
  // passing off a cut manifest as complete.
  return written == manifest_len ? BACKUP_EXIT_OK : BACKUP_EXIT_FAILED;
}

int do_restore(int argc, char** argv) {
  BackupArgs args;
  int parsed = backup_parse_args(BackupCommand::RESTORE, argc, argv, &args);
  if (parsed != BACKUP_EXIT_OK) return parsed;
  RestoreContext* ctx = new (std::nothrow) RestoreContext();
  NodeConfig* config = new (std::nothrow) NodeConfig();
  int rc = BACKUP_EXIT_FAILED;
  if (ctx == nullptr || config == nullptr) {
    fprintf(stderr, "restore: out of memory\n");
  } else {
    ledger_config_defaults(config);
    if (args.config[0] != 0 && ledger_config_load(config, args.config) != 0) {
      fprintf(stderr, "restore: failed to load --config %s\n", args.config);
    } else {
      // Without --config only the data directory is a target.
      ctx->count = 1;
      snprintf(ctx->targets[0].dir, sizeof(ctx->targets[0].dir), "%s", args.data_dir);
      if (args.config[0] != 0) {
        // Targets come from the same function and table that define the archive's class prefixes,
        // so entries can be matched to this configuration's directories. Passing false keeps
        // directories that do not exist yet.
        ctx->count = resolve_backup_roots(config, args.data_dir, false, ctx->targets, BACKUP_MAX_ROOTS);
      }
      if (ctx->count < 0) {
        fprintf(stderr, "restore: too many directories\n");
      } else {
        rc = restore_archive_into(args.input, ctx, args.force, "restore");
        if (rc == BACKUP_EXIT_OK) {
          printf("restore: %s\nfiles: %llu\nbytes: %llu\n", args.data_dir, (unsigned long long)ctx->counters.files,
                 (unsigned long long)ctx->counters.bytes);
        }
      }
    }
  }
  delete config;
  delete ctx;
  return rc;
}

// The restore drill: restores into a scratch directory, verifies the archive, and opens the result
// with the engine. Returns 0 only if all three succeed. The scratch directory is named after the
// process id, such as /tmp/obridb-verify-restore-4242, so drills running side by side on one host
// do not share it.
int do_verify_restore_path(const char* path, const char* tmp_base, bool keep) {
  const char* base = tmp_base != nullptr && tmp_base[0] != 0 ? tmp_base : "/tmp";
  char work[BACKUP_PATH_BYTES];
  int n = snprintf(work, sizeof(work), "%s/obridb-verify-restore-%ld", base, long(getpid()));
  if (n < 0 || size_t(n) >= sizeof(work)) {
    fprintf(stderr, "restore path too long: %s\n", base);
    return 1;
  }
  // A process id can come round again, so a tree left by an earlier or kept drill may already
  // stand here. It has to go first, since the restore below runs without force and would refuse a
  // non-empty target.
  if (remove_tree(work) != 0 || mkdir_p(work) != 0) {
    perror("prepare verify-restore");
    return 1;
  }
  RestoreContext* ctx = new (std::nothrow) RestoreContext();
  if (ctx == nullptr) return 1;
  // Every class gets a scratch directory of its own, so an archive of relocated directories restores and opens
  // as the node it came from did.
  ctx->count = 1 + BACKUP_CLASS_COUNT;
  bool fits = snprintf(ctx->targets[0].dir, BACKUP_PATH_BYTES, "%s/restored", work) < int(BACKUP_PATH_BYTES);
  for (int i = 0; i < BACKUP_CLASS_COUNT; i++) {
    BackupRoot& t = ctx->targets[1 + i];
    // The prefixes are built just as resolve_backup_roots builds them; a difference would leave
    // external entries without a target.
    snprintf(t.prefix, sizeof(t.prefix), "%s%s", ARCHIVE_EXT_PREFIX, BACKUP_CLASSES[i].archive_class);
    fits =
        fits && snprintf(t.dir, sizeof(t.dir), "%s/ext-%s", work, BACKUP_CLASSES[i].archive_class) < int(sizeof(t.dir));
  }
  int rc = 1;
  if (!fits) {
    fprintf(stderr, "restore path too long: %s\n", work);
  } else if (restore_archive_into(path, ctx, false, "verify-restore") == BACKUP_EXIT_OK &&
             verify_archive(path) == BACKUP_EXIT_OK) {
    // The trailing parentheses zero the array, so a class that is not filled in below reads as an
    // empty string, which verify_restored_engine takes as unset.
    char(*class_dirs)[BACKUP_PATH_BYTES] = new (std::nothrow) char[BACKUP_CLASS_COUNT][BACKUP_PATH_BYTES]();
    if (class_dirs != nullptr) {
      for (int i = 0; i < BACKUP_CLASS_COUNT; i++) {
        // Only classes that received at least one file are passed on. For the others the engine
        // uses its default place, which is where their files are if the node kept them under its
        // data directory. The 1 + i skips target 0, the data directory.
        if (ctx->target_files[1 + i] != 0) snprintf(class_dirs[i], BACKUP_PATH_BYTES, "%s", ctx->targets[1 + i].dir);
      }
      rc = verify_restored_engine(ctx->targets[0].dir, class_dirs);
      delete[] class_dirs;
    }
  }
  delete ctx;
  // Runs for success and failure alike, so a failed restore can be looked into with keep set. The
  // cleanup result is ignored and does not change the verdict in rc.
  if (keep) {
    fprintf(stderr, "verify-restore: kept restored directory: %s\n", work);
  } else {
    (void)remove_tree(work);
  }
  if (rc == 0) printf("verify-restore: OK\n");
  return rc;
}

int do_verify_restore(int argc, char** argv) {
  BackupArgs args;
  int parsed = parse_input_only_args(BackupCommand::VERIFY_RESTORE, argc, argv, &args);
  if (parsed != BACKUP_EXIT_OK) return parsed;
  if (strcmp(args.input, "-") == 0) {
    // The drill reads the archive twice (restore, then verify); a stream would be empty the second time.
    fprintf(stderr,
            "obridb_backup: verify-restore cannot read --input - (it reads the archive twice and a stream cannot be "
            "re-read); write the archive to a file first\n");
    backup_print_usage(stderr);
    return BACKUP_EXIT_USAGE;
  }
  return do_verify_restore_path(args.input, args.tmp_dir, args.keep);
}

}  // namespace obridb_backup
