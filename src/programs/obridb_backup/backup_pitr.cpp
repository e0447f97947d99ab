// pitr-restore: restores a snapshot-bearing archive into a hidden staging directory beside the target, rebuilds
// its WAL to end at the chosen point (backup_pitr_wal.cpp) and moves it into place under the activation journal.
// Invariant: the target changes only at activation, all or none: the old tree is set aside, never deleted, until
// the new one is in place and durable; any failure leaves the target as it was and no staging tree behind.
// Called by obridb_backup_main() for "pitr-restore".
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "programs/obridb_backup/backup_activation.h"
#include "programs/obridb_backup/backup_archive.h"
#include "programs/obridb_backup/backup_cli.h"
#include "programs/obridb_backup/backup_commands.h"
#include "programs/obridb_backup/backup_fs.h"
#include "programs/obridb_backup/backup_pitr.h"

namespace obridb_backup {

namespace {
constexpr const char* PITR_NOT_EMPTY_FORMAT =
    "pitr-restore target is not empty: %s (use --force or restore to an empty directory)\n";
}  // namespace

int do_pitr_restore(int argc, char** argv) {
  BackupArgs args;
  int parsed = backup_parse_args(BackupCommand::PITR_RESTORE, argc, argv, &args);
  if (parsed != 0) return parsed;
  RestoreContext targets{};
  targets.count = 1;
  snprintf(targets.targets[0].dir, sizeof(targets.targets[0].dir), "%s", args.data_dir);
  if (restore_check_targets(&targets, args.force, "restore", PITR_NOT_EMPTY_FORMAT) != 0) return BACKUP_EXIT_FAILED;

  std::unique_ptr<ActivationPlan> plan(new (std::nothrow) ActivationPlan());
  if (plan == nullptr) return BACKUP_EXIT_FAILED;
  const char* finals[1] = {args.data_dir};
  char err[2048] = {};
  if (activation_plan_init(plan.get(), finals, 1, long(getpid()), err, sizeof(err)) != 0) {
    fprintf(stderr, "pitr-restore: %s\n", err);
    return BACKUP_EXIT_FAILED;
  }
  // No journal stands now (the refusals put back any earlier one), so a set-aside tree under this process's name is
  // the leftover of a run whose journal removal could not be made durable: nothing can still need it.
  if (remove_tree(plan->targets[0].aside_dir) != 0) {
    perror("prepare pitr staging");
    return BACKUP_EXIT_FAILED;
  }
  if (activation_journal_write(plan.get(), err, sizeof(err)) != 0) {
    fprintf(stderr, "pitr-restore: %s\n", err);
    return BACKUP_EXIT_FAILED;
  }
  const char* staging = plan->targets[0].staging_dir;
  SingleRestoreContext entries{staging, {}};
  ArchiveCounts counts{};
  PitrOutcome outcome{};
  bool staged = remove_tree(staging) == 0 && backup_mkdir(staging, 0755) == 0;
  if (!staged) perror("prepare pitr staging");
  if (staged && read_archive(args.input, nullptr, nullptr, &counts, restore_entry_cb, &entries) == 0 &&
      pitr_rebuild_staging(staging, args.wal_archive_dir, args.target_kind, args.target_value, &outcome) == 0) {
    if (activation_commit(plan.get(), err, sizeof(err)) != 0) {
      fprintf(stderr, "pitr-restore: activate pitr restore: %s\n", err);
      return BACKUP_EXIT_FAILED;
    }
  } else {
    if (activation_abandon(plan.get(), err, sizeof(err)) != 0) fprintf(stderr, "pitr-restore: %s\n", err);
    return BACKUP_EXIT_FAILED;
  }
  if (args.verify && verify_restored_engine(args.data_dir) != 0) return BACKUP_EXIT_FAILED;
  printf("pitr-restore: %s\ntarget_seq: %llu\nsnapshot_seq: %llu\nwal_frames_kept: %llu\nfiles: %llu\nbytes: %llu\n",
         args.data_dir, (unsigned long long)outcome.resolved_target, (unsigned long long)outcome.base_seq,
         (unsigned long long)outcome.frames_kept, (unsigned long long)counts.file_count,
         (unsigned long long)counts.total_bytes);
  return BACKUP_EXIT_OK;
}

}  // namespace obridb_backup
