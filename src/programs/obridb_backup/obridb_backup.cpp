// obridb_backup: the offline backup, verify and restore tool. Everything lives in obridb_backup_parts so the
// tests can run its commands in process; only the crash-test switches are installed here, for the real process.
#include "foundation/ledger_fault_seams.h"
#include "programs/obridb_backup/backup_cli.h"

int main(int argc, char** argv) {
  // A crash test that asked for the power-loss ledger (or a kill at a sync) and did not get it must not run blind.
  if (ledger_fault_power_loss_install(nullptr) < 0) return obridb_backup::BACKUP_EXIT_FAILED;
  if (ledger_fault_kill_at_sync_install() < 0) return obridb_backup::BACKUP_EXIT_FAILED;
  return obridb_backup::obridb_backup_main(argc, argv);
}
