// backup and online-full: scan the data directory and the relocated class directories into a file list (size,
// mode, digest), write the archive header and manifest from it, then copy every file, checking it still matches.
// Invariant: the source trees are only read; a file output is a temporary file renamed over the previous output
// only once complete and synced, so an interrupted backup leaves the previous archive as it was.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <new>

#include "foundation/ledger_clock.h"
#include "programs/obridb_backup/backup_cli.h"
#include "programs/obridb_backup/backup_commands.h"

namespace obridb_backup {

namespace {

// The scan's list in order, with its running counts.
struct ScanList {
  BackupFileEntry* head = nullptr;
  BackupFileEntry** tail = &head;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

bool ends_with(const char* text, const char* suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  return n > m && strcmp(text + n - m, suffix) == 0;
}

// Files of the data directory that are not state: lock files (the data-directory lock among them) and the
// backup status file a node's automation may keep there.
bool skipped_in_data_root(const char* rel) { return ends_with(rel, ".lock") || strcmp(rel, "backup/status.json") == 0; }

int collect_walk(const BackupRoot* root, bool data_root, const char* rel, ScanList* list) {
  if (rel[0] != 0 && !archive_path_is_safe(rel)) {
    errno = EINVAL;
    return -1;
  }
  char path[BACKUP_PATH_BYTES];
  if (rel[0] == 0) {
    snprintf(path, sizeof(path), "%s", root->dir);
  } else if (path_join(root->dir, rel, path, sizeof(path)) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    fprintf(stderr, "refusing symlink in data directory: %s\n", path);
    errno = ELOOP;
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int rc = 0;
    for (struct dirent* e = readdir(dir); e != nullptr && rc == 0; e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      char child[BACKUP_PATH_BYTES];
      int n = rel[0] == 0 ? snprintf(child, sizeof(child), "%s", e->d_name)
                          : snprintf(child, sizeof(child), "%s/%s", rel, e->d_name);
      if (n < 0 || size_t(n) >= sizeof(child)) {
        errno = ENAMETOOLONG;
        rc = -1;
      } else {
        rc = collect_walk(root, data_root, child, list);
      }
    }
    int saved_errno = errno;
    closedir(dir);
    errno = saved_errno;
    return rc;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "refusing special file in data directory: %s\n", path);
    errno = EINVAL;
    return -1;
  }
  if (rel[0] == 0) {  // a root that is a file
    errno = ENOTDIR;
    return -1;
  }
  if (data_root && skipped_in_data_root(rel)) return 0;
  if (ends_with(rel, ".unreadable")) {
    fprintf(stderr, "skipping diagnostic leftover (not state): %s\n", path);
    return 0;
  }
  BackupFileEntry* entry = static_cast<BackupFileEntry*>(calloc(1, sizeof(BackupFileEntry)));
  if (entry == nullptr) return -1;
  int n = root->prefix[0] == 0 ? snprintf(entry->archive_path, sizeof(entry->archive_path), "%s", rel)
                               : snprintf(entry->archive_path, sizeof(entry->archive_path), "%s/%s", root->prefix, rel);
  if (n < 0 || size_t(n) > ARCHIVE_PATH_MAX_BYTES || sha3_file(path, &entry->size, entry->sha3_hex) != 0) {
    if (n < 0 || size_t(n) > ARCHIVE_PATH_MAX_BYTES) errno = ENAMETOOLONG;
    int saved_errno = errno;
    free(entry);
    errno = saved_errno;
    return -1;
  }
  snprintf(entry->source_path, sizeof(entry->source_path), "%s", path);
  entry->mode = uint32_t(st.st_mode & 0777);
  *list->tail = entry;
  list->tail = &entry->next;
  list->files++;
  list->bytes += entry->size;
  return 0;
}

double wall_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Sleeps whatever keeps the data bytes copied so far at or below the limit since the copy began.
void pace(uint64_t copied, uint64_t limit_mbps, double started) {
  if (limit_mbps == 0) return;
  double expected = double(copied) / (double(limit_mbps) * 1048576.0);
  double elapsed = wall_seconds() - started;
  if (expected - elapsed > 0.001) usleep(useconds_t((expected - elapsed) * 1e6));
}

// One entry: header, then the file copied in chunks while hashed; a size or digest other than the scan's means
// the file changed under the backup.
int copy_entry(int out, const BackupFileEntry* entry, char* buf, uint64_t* copied, uint64_t limit_mbps,
               double started) {
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  if (sha3_unhex(entry->sha3_hex, digest) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (archive_write_entry_header(out, entry->archive_path, entry->mode, entry->size, digest) != 0) return -1;
  int in = open(entry->source_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  Sha3State hash;
  ledger_sha3_init(&hash);
  uint64_t read_total = 0;
  int rc = 0;
  while (rc == 0) {
    ssize_t n = read(in, buf, BACKUP_IO_CHUNK_BYTES);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = -1;
    if (n <= 0) break;
    read_total += uint64_t(n);
    // Never write more than the header announced: the stream would no longer parse.
    if (read_total > entry->size) break;
    ledger_sha3_update(&hash, buf, size_t(n));
    if (write_all_fd(out, buf, size_t(n)) != 0) rc = -1;
    *copied += uint64_t(n);
    pace(*copied, limit_mbps, started);
  }
  close(in);
  if (rc != 0) return -1;
  uint8_t got[LEDGER_SHA3_256_BYTES];
  ledger_sha3_final(&hash, got);
  if (read_total != entry->size || memcmp(got, digest, sizeof(got)) != 0) {
    fprintf(stderr, "source file changed during backup: %s\n", entry->source_path);
    errno = ESTALE;
    return -1;
  }
  return 0;
}

void status(const BackupArgs& args, const char* state, const char* phase, const char* message, uint64_t files,
            uint64_t bytes) {
  BackupStatus record = {state, phase, message, files, bytes, args.output};
  write_status_file(args.status_file, &record);
}

const char* backup_type_of(const BackupArgs& args) {
  if (args.online) return args.strict ? "online_full_strict" : "online_full";
  return args.allow_live ? "crash_consistent_full" : "cold_full";
}

bool snapshot_is_regular(const char* data_dir) {
  char path[BACKUP_PATH_BYTES];
  struct stat st;
  return path_join(data_dir, "state_snapshot.dat", path, sizeof(path)) == 0 && stat(path, &st) == 0 &&
         S_ISREG(st.st_mode);
}

// A lock whose writer no longer exists (a killed backup) would block every later backup to this output: when
// its pid line names a process that is gone, remove it and that process's temporary output. A live or unknown
// holder keeps the lock (-1, errno EEXIST).
int remove_stale_lock(const char* lock, const char* output) {
  char* text = nullptr;
  long pid = 0;
  bool stale = read_text_file(lock, &text, nullptr) == 0 && sscanf(text, "pid=%ld ", &pid) == 1 && pid > 0 &&
               kill(pid_t(pid), 0) != 0 && errno == ESRCH;
  free(text);
  if (!stale) {
    errno = EEXIST;
    return -1;
  }
  char tmp[BACKUP_PATH_BYTES];
  int n = snprintf(tmp, sizeof(tmp), "%s.tmp.%ld", output, pid);
  if (n > 0 && size_t(n) < sizeof(tmp)) (void)backup_unlink(tmp);
  n = snprintf(tmp, sizeof(tmp), "%s.%ld", lock, pid);
  if (n > 0 && size_t(n) < sizeof(tmp)) (void)backup_unlink(tmp);
  fprintf(stderr, "backup: removing the stale lock %s of process %ld, which no longer runs\n", lock, pid);
  return backup_unlink(lock);
}

// The lock appears with its pid line already in it (written and synced under a name of this process, then
// linked exclusively), so a holder killed at any point leaves either no lock or one that names it.
int take_backup_lock(const char* lock, const char* output) {
  char pending[BACKUP_PATH_BYTES];
  int n = snprintf(pending, sizeof(pending), "%s.%ld", lock, long(getpid()));
  if (n < 0 || size_t(n) >= sizeof(pending)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = backup_open(pending, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char line[128];
  int len =
      snprintf(line, sizeof(line), "pid=%ld created_unix_ms=%lld\n", long(getpid()), (long long)ledger_wall_now_ms());
  bool ok = write_all_fd(fd, line, size_t(len)) == 0 && backup_sync_fd(fd) == 0;
  ok = close(fd) == 0 && ok;
  int rc = ok ? link(pending, lock) : -1;
  if (rc != 0 && errno == EEXIST && remove_stale_lock(lock, output) == 0) rc = link(pending, lock);
  int saved_errno = errno;
  (void)backup_unlink(pending);
  errno = saved_errno;
  return rc;
}

// The run after the arguments were accepted, up to the archive in place. lock_path is filled once the lock is
// taken (the caller removes it); totals receives the archive's file count and bytes.
int run_backup(const BackupArgs& args, char* lock_path, EntryCounters* totals) {
  bool to_stdout = strcmp(args.output, "-") == 0;
  if (args.online && !snapshot_is_regular(args.data_dir)) {
    fprintf(stderr, "online-full requires durable state_snapshot.dat in data-dir.\n");
    status(args, "failed", "preflight", "missing state_snapshot.dat", 0, 0);
    return BACKUP_EXIT_FAILED;
  }
  char* checkpoint = nullptr;
  if (args.checkpoint[0] != 0 && read_text_file(args.checkpoint, &checkpoint, nullptr) != 0) {
    fprintf(stderr, "could not read checkpoint metadata: %s\n", args.checkpoint);
    status(args, "failed", "preflight", "could not read checkpoint metadata", 0, 0);
    return BACKUP_EXIT_FAILED;
  }
  struct Frees {
    char* checkpoint;
    ScanList list;
    StrBuilder manifest;
    char* buf = nullptr;
    ~Frees() {
      free(checkpoint);
      backup_file_list_free(list.head);
      sb_free(&manifest);
      free(buf);
    }
  } own{checkpoint, {}, {}};
  if (args.strict) {
    const char* keys[] = {"snapshot_seq", "wal_cutoff_segment", "wal_cutoff_offset", "retention_guard"};
    bool complete = checkpoint != nullptr;
    for (const char* key : keys)
      complete = complete && strstr(checkpoint, key) != nullptr;
    if (!complete) {
      fprintf(stderr,
              "online-full --strict requires checkpoint JSON with snapshot_seq, wal_cutoff_segment, "
              "wal_cutoff_offset, retention_guard.\n");
      status(args, "failed", "preflight", "invalid checkpoint metadata", 0, 0);
      return BACKUP_EXIT_FAILED;
    }
  }
  if (!to_stdout) {
    struct stat st;
    if (!args.force && lstat(args.output, &st) == 0) {
      fprintf(stderr, "backup output exists: %s (use --force)\n", args.output);
      return BACKUP_EXIT_FAILED;
    }
    char parent[BACKUP_PATH_BYTES];
    dirname_of(args.output, parent, sizeof(parent));
    if (mkdir_p(parent) != 0) {
      perror("mkdir output parent");
      return BACKUP_EXIT_FAILED;
    }
    char lock[BACKUP_PATH_BYTES];
    int n = snprintf(lock, sizeof(lock), "%s.lock", args.output);
    if (n < 0 || size_t(n) >= sizeof(lock) || take_backup_lock(lock, args.output) != 0) {
      perror("acquire backup lock");
      return BACKUP_EXIT_FAILED;
    }
    memcpy(lock_path, lock, sizeof(lock));
  }
  BackupRoot roots[BACKUP_MAX_ROOTS];
  int root_count = 1;
  roots[0] = BackupRoot{};
  snprintf(roots[0].dir, sizeof(roots[0].dir), "%s", args.data_dir);
  if (args.config[0] != 0) {
    NodeConfig* config = new (std::nothrow) NodeConfig();
    if (config == nullptr) return BACKUP_EXIT_FAILED;
    ledger_config_defaults(config);
    bool loaded = ledger_config_load(config, args.config) == 0;
    root_count = loaded ? resolve_backup_roots(config, args.data_dir, true, roots, BACKUP_MAX_ROOTS) : 1;
    delete config;
    if (!loaded) {
      fprintf(stderr, "backup: failed to load --config %s\n", args.config);
      return BACKUP_EXIT_FAILED;
    }
    if (root_count < 0) {
      fprintf(stderr, "backup: too many directories\n");
      return BACKUP_EXIT_FAILED;
    }
    if (root_count > 1) {
      fprintf(stderr, "backup: capturing data_dir + %d relocated per-class director%s\n", root_count - 1,
              root_count == 2 ? "y" : "ies");
    }
  }
  for (int i = 0; i < root_count; i++) {
    if (collect_walk(&roots[i], i == 0, "", &own.list) != 0) {
      fprintf(stderr, "backup scan failed: %s\n", strerror(errno));
      status(args, "failed", "scan", "backup scan failed", 0, 0);
      return BACKUP_EXIT_FAILED;
    }
  }
  BackupManifestInfo info = {};
  info.backup_type = backup_type_of(args);
  info.created_unix = int64_t(time(nullptr));
  info.source_data_dir = args.data_dir;
  info.snapshot_present = snapshot_is_regular(args.data_dir);
  info.strict = args.strict;
  info.checkpoint_present = checkpoint != nullptr;
  info.checkpoint_json = checkpoint;
  info.io_limit_mbps = args.io_limit_mbps;
  info.file_count = own.list.files;
  info.total_bytes = own.list.bytes;
  if (archive_manifest_build(&own.manifest, &info, own.list.head) != 0) {
    fprintf(stderr, "backup: out of memory\n");
    return BACKUP_EXIT_FAILED;
  }
  char tmp[BACKUP_PATH_BYTES] = {};
  int out = STDOUT_FILENO;
  if (!to_stdout) {
    int n = snprintf(tmp, sizeof(tmp), "%s.tmp.%ld", args.output, long(getpid()));
    if (n < 0 || size_t(n) >= sizeof(tmp)) {
      fprintf(stderr, "output path too long: %s\n", args.output);
      return BACKUP_EXIT_FAILED;
    }
    out = backup_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      perror("open output");
      return BACKUP_EXIT_FAILED;
    }
  }
  own.buf = static_cast<char*>(malloc(BACKUP_IO_CHUNK_BYTES));
  uint64_t files_done = 0;
  uint64_t copied = 0;
  bool ok = own.buf != nullptr &&
            archive_write_header(out, own.manifest.data, own.manifest.len, own.list.files, own.list.bytes) == 0;
  double started = wall_seconds();
  for (const BackupFileEntry* e = own.list.head; ok && e != nullptr; e = e->next) {
    ok = copy_entry(out, e, own.buf, &copied, args.io_limit_mbps, started) == 0;
    if (ok) status(args, "running", "write", "writing archive", ++files_done, copied);
  }
  if (!to_stdout) {
    ok = ok && backup_sync_fd(out) == 0;
    ok = close(out) == 0 && ok;
    ok = ok && backup_rename(tmp, args.output) == 0 && backup_sync_parent(args.output) == 0;
  }
  if (!ok) {
    if (errno != ESTALE) perror("write archive");
    if (!to_stdout) (void)unlink(tmp);
    status(args, "failed", "write", "archive write failed", files_done, copied);
    return BACKUP_EXIT_FAILED;
  }
  FILE* summary = to_stdout ? stderr : stdout;
  fprintf(summary, "backup: %s\ntype: %s\nfiles: %llu\nbytes: %llu\n", to_stdout ? "(stdout stream)" : args.output,
          info.backup_type, (unsigned long long)own.list.files, (unsigned long long)own.list.bytes);
  fflush(summary);
  *totals = EntryCounters{own.list.files, own.list.bytes};
  status(args, "running", "verify", "archive written", totals->files, totals->bytes);
  return BACKUP_EXIT_OK;
}

}  // namespace

int do_backup(int argc, char** argv) {
  BackupArgs args;
  BackupCommand command =
      argc > 0 && strcmp(argv[0], "online-full") == 0 ? BackupCommand::ONLINE_FULL : BackupCommand::BACKUP;
  int parsed = backup_parse_args(command, argc, argv, &args);
  if (parsed != BACKUP_EXIT_OK) return parsed;
  if (!args.allow_live) {
    fprintf(stderr,
            "cold backup mode: ensure the ObriDB node using %s is stopped/quiesced. Use --allow-live only for an "
            "intentional crash-consistent copy.\n",
            args.data_dir);
  }
  status(args, "running", "preflight", "backup requested", 0, 0);
  char lock_path[BACKUP_PATH_BYTES] = {};
  EntryCounters totals = {};
  int rc = run_backup(args, lock_path, &totals);
  if (lock_path[0] != 0) (void)backup_unlink(lock_path);
  if (rc != BACKUP_EXIT_OK) return rc;
  // The lock is gone before the checks: they only read the finished archive.
  if (args.verify) {
    char input_word[] = "verify";
    char input_opt[] = "--input";
    char* verify_argv[] = {input_word, input_opt, args.output};
    if (do_verify(3, verify_argv) != BACKUP_EXIT_OK) {
      status(args, "failed", "verify", "verify failed", totals.files, totals.bytes);
      return BACKUP_EXIT_FAILED;
    }
  }
  if (args.verify_restore && do_verify_restore_path(args.output, nullptr, false) != 0) {
    status(args, "failed", "verify-restore", "restore drill failed", totals.files, totals.bytes);
    return BACKUP_EXIT_FAILED;
  }
  status(args, "complete", "done", "backup complete", totals.files, totals.bytes);
  return BACKUP_EXIT_OK;
}

}  // namespace obridb_backup
