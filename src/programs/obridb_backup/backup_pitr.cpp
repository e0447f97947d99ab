// pitr-restore: restores a snapshot-bearing archive into a hidden staging directory beside the target, rebuilds
// its WAL to end at the chosen point (backup_pitr_wal.cpp) and moves it into place.
// Invariant: the target changes only at activation, and the old tree is set aside, never deleted, until the new
// one is in place and durable; a failure before that removes the staging directory and leaves the target as it was.
// Called by obridb_backup_main() for "pitr-restore".
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cluster/ledger_data_dir_lock.h"
#include "programs/obridb_backup/backup_archive.h"
#include "programs/obridb_backup/backup_cli.h"
#include "programs/obridb_backup/backup_fs.h"
#include "programs/obridb_backup/backup_pitr.h"

namespace obridb_backup {

namespace {

// Refuses a target a running node holds, with and without --force: deleting its tree would remove the lock that
// guarantees a single opener while the node keeps serving from an unlinked directory.
bool target_is_free(const char* target) {
  char holder[512] = {0};
  int live = ledger_data_dir_is_live(target, holder, sizeof(holder));
  if (live == 1) {
    fprintf(stderr,
            "restore: %s is OPEN by a running daemon (%s) — refusing. --force would delete the tree under it and "
            "remove the very lock that guarantees one opener; the daemon would keep serving from an unlinked "
            "directory. Stop the node first.\n",
            target, holder[0] != 0 ? holder : "holder unknown");
    return false;
  }
  if (live != 0) {
    fprintf(stderr,
            "restore: cannot determine whether %s is in use (flock: %s) — refusing rather than deleting a tree that "
            "may be live. Stop the node and retry.\n",
            target, holder[0] != 0 ? holder : strerror(errno != 0 ? errno : EIO));
    return false;
  }
  return true;
}

// 1 absent or empty, 0 holding entries, -1 not listable.
int target_emptiness(const char* target) {
  DIR* dir = opendir(target);
  if (dir == nullptr) return errno == ENOENT ? 1 : -1;
  int empty = 1;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      empty = 0;
      break;
    }
  }
  closedir(dir);
  return empty;
}

// The target's parent and last component (trailing slashes ignored); false when there is no last component.
bool split_target(const char* target, std::string* parent, std::string* name) {
  std::string path(target);
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  *parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return !name->empty() && *name != "." && *name != ".." && *name != "/";
}

struct PitrEntryContext {
  std::string root;
};

// Writes one archive entry below the staging root under its archive path, checking its digest as it streams.
int pitr_entry_cb(const char* archive_path, uint32_t mode, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES],
                  int fd, void* ctx) {
  const PitrEntryContext* context = static_cast<const PitrEntryContext*>(ctx);
  char path[BACKUP_PATH_BYTES];
  char parent[BACKUP_PATH_BYTES];
  if (path_join(context->root.c_str(), archive_path, path, sizeof(path)) != 0) return -1;
  dirname_of(path, parent, sizeof(parent));
  if (mkdir_p(parent) != 0) return -1;
  int out = backup_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  if (out < 0) return -1;
  static_assert(BACKUP_IO_CHUNK_BYTES > 0);
  std::string buf(BACKUP_IO_CHUNK_BYTES, '\0');
  Sha3State state;
  ledger_sha3_init(&state);
  int rc = 0;
  for (uint64_t done = 0; rc == 0 && done < size;) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), size - done));
    rc = read_all_fd(fd, buf.data(), want) == 0 && write_all_fd(out, buf.data(), want) == 0 ? 0 : -1;
    if (rc == 0) ledger_sha3_update(&state, buf.data(), want);
    done += want;
  }
  uint8_t got[LEDGER_SHA3_256_BYTES];
  ledger_sha3_final(&state, got);
  if (rc == 0 && memcmp(got, digest, sizeof(got)) != 0) {
    fprintf(stderr, "checksum mismatch during restore: %s\n", archive_path);
    rc = -1;
  }
  if (rc == 0 && backup_sync_fd(out) != 0) rc = -1;
  if (close(out) != 0) rc = -1;
  return rc;
}

// Moves staging into target: the old tree (if any) is renamed aside first and deleted only once the new tree is in
// place and its name durable; a failed rename moves the old tree back. 0, or 1 after the perror-form message.
int activate(const std::string& staging, const char* target, const std::string& aside) {
  struct stat st;
  bool had_old = lstat(target, &st) == 0;
  if (remove_tree(aside.c_str()) != 0 || (had_old && backup_rename(target, aside.c_str()) != 0)) {
    perror("activate pitr restore");
    return 1;
  }
  if (backup_rename(staging.c_str(), target) != 0) {
    int saved = errno;
    if (had_old) backup_rename(aside.c_str(), target);
    errno = saved;
    perror("activate pitr restore");
    return 1;
  }
  if (backup_sync_parent(target) != 0) {
    perror("fsync pitr restore parent");
    return 1;
  }
  if (had_old && remove_tree(aside.c_str()) != 0) {
    perror("remove pitr target");
    return 1;
  }
  return 0;
}

}  // namespace

int do_pitr_restore(int argc, char** argv) {
  BackupArgs args;
  int parsed = backup_parse_args(BackupCommand::PITR_RESTORE, argc, argv, &args);
  if (parsed != 0) return parsed;
  const char* target = args.data_dir;
  if (!target_is_free(target)) return BACKUP_EXIT_FAILED;
  if (!args.force && target_emptiness(target) != 1) {
    fprintf(stderr, "pitr-restore target is not empty: %s (use --force or restore to an empty directory)\n", target);
    return BACKUP_EXIT_FAILED;
  }
  std::string parent, name;
  if (!split_target(target, &parent, &name) || mkdir_p(parent.c_str()) != 0) {
    fprintf(stderr, "pitr-restore: invalid target dir %s\n", target);
    return BACKUP_EXIT_FAILED;
  }
  std::string pid = std::to_string(long(getpid()));
  std::string staging = parent + "/." + name + ".pitr-staging." + pid;
  std::string aside = parent + "/." + name + ".pitr-old." + pid;
  if (aside.size() > BACKUP_PATH_BYTES - 1) {
    fprintf(stderr, "data dir path too long: %s\n", staging.c_str());
    return BACKUP_EXIT_FAILED;
  }
  if (remove_tree(staging.c_str()) != 0 || backup_mkdir(staging.c_str(), 0755) != 0) {
    perror("prepare pitr staging");
    return BACKUP_EXIT_FAILED;
  }
  PitrEntryContext context{staging};
  ArchiveCounts counts{};
  PitrOutcome outcome{};
  if (read_archive(args.input, nullptr, nullptr, &counts, pitr_entry_cb, &context) != 0 ||
      pitr_rebuild_staging(staging.c_str(), args.wal_archive_dir, args.target_kind, args.target_value, &outcome) != 0) {
    remove_tree(staging.c_str());
    return BACKUP_EXIT_FAILED;
  }
  if (activate(staging, target, aside) != 0) {
    remove_tree(staging.c_str());
    return BACKUP_EXIT_FAILED;
  }
  printf("pitr-restore: %s\ntarget_seq: %llu\nsnapshot_seq: %llu\nwal_frames_kept: %llu\nfiles: %llu\nbytes: %llu\n",
         target, (unsigned long long)outcome.resolved_target, (unsigned long long)outcome.base_seq,
         (unsigned long long)outcome.frames_kept, (unsigned long long)counts.file_count,
         (unsigned long long)counts.total_bytes);
  return BACKUP_EXIT_OK;
}

}  // namespace obridb_backup
