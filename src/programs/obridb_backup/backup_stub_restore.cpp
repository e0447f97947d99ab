// Placeholders for the commands not built yet, so the program links; each answers "not available" and exit 1.
#include <stdio.h>

#include "programs/obridb_backup/backup_cli.h"

namespace obridb_backup {

namespace {
int not_available(const char* command) {
  fprintf(stderr, "obridb_backup: %s is not available in this build\n", command);
  return BACKUP_EXIT_FAILED;
}
}  // namespace

int do_backup(int argc, char** argv) { return not_available(argc > 0 ? argv[0] : "backup"); }
int do_verify(int, char**) { return not_available("verify"); }
int do_inspect(int, char**) { return not_available("inspect"); }
int do_restore(int, char**) { return not_available("restore"); }
int do_verify_restore(int, char**) { return not_available("verify-restore"); }

}  // namespace obridb_backup
