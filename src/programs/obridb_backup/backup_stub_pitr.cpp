// Placeholder for pitr-restore until it is built, so the program links: "not available", exit 1.
#include <stdio.h>

#include "programs/obridb_backup/backup_cli.h"

namespace obridb_backup {

int do_pitr_restore(int, char**) {
  fprintf(stderr, "obridb_backup: pitr-restore is not available in this build\n");
  return BACKUP_EXIT_FAILED;
}

}  // namespace obridb_backup
