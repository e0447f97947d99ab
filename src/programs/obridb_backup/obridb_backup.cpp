// obridb_backup: the offline backup, verify and restore tool. Everything lives in obridb_backup_parts so the
// tests can run its commands in process.
#include "programs/obridb_backup/backup_cli.h"

int main(int argc, char** argv) { return obridb_backup::obridb_backup_main(argc, argv); }
