// What backup, restore and the drills share beyond the archive itself: the relocated per-class directories a
// configuration names, the entry callbacks of the reading commands, the restore of an archive into targets and
// the engine check of a restored tree. Callers: the backup and restore commands, pitr-restore and the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_config.h"
#include "programs/obridb_backup/backup_activation.h"
#include "programs/obridb_backup/backup_archive.h"

namespace obridb_backup {

constexpr int BACKUP_MAX_ROOTS = 8;
constexpr size_t BACKUP_PREFIX_BYTES = 64;  // "__obridb_ext__/" + class, its NUL included

// One relocatable directory class: its configuration key, where it lives when the key is empty (suffix of the
// data directory; "" for the data directory itself) and its archive class.
struct BackupClassRow {
  const char* config_key;
  char (NodeConfig::*field)[sizeof(NodeConfig::wal_dir)];
  const char* unset_suffix;
  const char* archive_class;
};
constexpr int BACKUP_CLASS_COUNT = 6;
extern const BackupClassRow BACKUP_CLASSES[BACKUP_CLASS_COUNT];

// A directory of the backup: root 0 is the data directory (empty prefix), the others "__obridb_ext__/<class>".
struct BackupRoot {
  char prefix[BACKUP_PREFIX_BYTES];
  char dir[BACKUP_PATH_BYTES];
};

// Root 0 the data directory, then one root per class whose directory lies outside it (text comparison), in the
// class order; with must_exist only existing directories count. The root count, or -1 ("too many").
int resolve_backup_roots(const NodeConfig* config, const char* data_dir, bool must_exist, BackupRoot* roots,
                         int capacity);

// The entry callbacks (see read_archive). skip_entry_cb takes no context.
struct EntryCounters {
  uint64_t files;
  uint64_t bytes;
};
int skip_entry_cb(const char* path, uint32_t mode, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES], int fd,
                  void* ctx);
int verify_entry_cb(const char* path, uint32_t mode, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES], int fd,
                    void* ctx);

// One root and its counters: every entry, with its full archive path, below root (pitr-restore's writer).
struct SingleRestoreContext {
  const char* root;
  EntryCounters counters;
};
int restore_entry_cb(const char* path, uint32_t mode, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES],
                     int fd, void* ctx);

// The targets of one restore: routing by prefix into each target's staging directory.
struct RestoreContext {
  int count;
  BackupRoot targets[BACKUP_MAX_ROOTS];     // prefix and final directory
  const ActivationPlan* plan;               // staging directories, same order
  uint64_t target_files[BACKUP_MAX_ROOTS];  // entries each target received
  EntryCounters counters;
};
int multi_restore_entry_cb(const char* path, uint32_t mode, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES],
                           int fd, void* ctx);

// The refusals before anything is touched: a live (or undecidable) lock on any target, then, after an earlier
// interrupted activation was put back, a non-empty target without force (not_empty_format names it), and a parent
// that cannot be made. 0, or -1 after the message.
constexpr const char* RESTORE_NOT_EMPTY_FORMAT =
    "restore target is not empty: %s (use --force or restore to empty directories)\n";
int restore_check_targets(const RestoreContext* ctx, bool force, const char* command, const char* not_empty_format);

// Restores the archive at input into targets (target 0 the data directory) all or none: refusals of live or
// non-empty targets (unless force), staging, the archive read, then activation. *ctx receives the counts.
// Returns an exit code; messages go to standard error.
int restore_archive_into(const char* input, RestoreContext* ctx, bool force, const char* command);

// Opens the restored tree with the engine (recovery) and runs the consistency check: 0, or 1 after a message.
// class_dirs (optional) gives a directory per BACKUP_CLASSES row, empty for "not relocated".
int verify_restored_engine(const char* data_dir, const char (*class_dirs)[BACKUP_PATH_BYTES] = nullptr);

// The restore drill over the archive at path: restore into a scratch work directory (each relocated class into a
// scratch directory of its own), verify, open with the engine. 0 or 1.
int do_verify_restore_path(const char* path, const char* tmp_base, bool keep);

}  // namespace obridb_backup
