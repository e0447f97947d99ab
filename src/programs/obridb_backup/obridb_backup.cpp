// obridb_backup: the offline backup, verify and restore tool. Everything lives in obridb_backup_parts so the
// tests can run its commands in process.
#include "foundation/ledger_fault_seams.h"
#include "programs/obridb_backup/backup_cli.h"

int main(int argc, char** argv) {
  // Test-only: with OBRIDB_TEST_POWER_LOSS_LEDGER set, every completed sync is noted so a crash test can cut the
  // files back to what a power loss would keep.
  if (ledger_fault_power_loss_install(nullptr) < 0) return obridb_backup::BACKUP_EXIT_FAILED;
  return obridb_backup::obridb_backup_main(argc, argv);
}
