// obridb_backup's command surface: the options of every command, the exit codes, the usage text, the progress
// status file of a backup and each command's entry point. One process runs one command; every command returns
// its exit code and never calls exit().
// Invariant: a usage error is found before any file is touched and always prints the usage text.
// Callers: obridb_backup.cpp (main) and the tests, which run the commands in process.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "programs/obridb_backup/backup_fs.h"

namespace obridb_backup {

constexpr int BACKUP_EXIT_OK = 0;
constexpr int BACKUP_EXIT_FAILED = 1;  // the reason was printed on standard error
constexpr int BACKUP_EXIT_USAGE = 2;

enum class BackupCommand { BACKUP, ONLINE_FULL, VERIFY, INSPECT, RESTORE, PITR_RESTORE, VERIFY_RESTORE };

// How pitr-restore names its target (0: none given).
enum class PitrTargetKind : int { NONE = 0, BATCH_SEQ = 1, HLC = 2, UNIX_MS = 3 };

// Every option of every command; a command's parser accepts only its own. Path values are cut at 4095 bytes.
struct BackupArgs {
  BackupCommand command;
  char data_dir[BACKUP_PATH_BYTES];
  char output[BACKUP_PATH_BYTES];  // "-": standard output
  char input[BACKUP_PATH_BYTES];   // "-": standard input
  char config[BACKUP_PATH_BYTES];
  char status_file[BACKUP_PATH_BYTES];
  char checkpoint[BACKUP_PATH_BYTES];
  char tmp_dir[BACKUP_PATH_BYTES];
  char wal_archive_dir[BACKUP_PATH_BYTES];
  bool force;
  bool allow_live;  // online-full sets it
  bool online;      // online-full
  bool verify;
  bool verify_restore;
  bool strict;
  bool keep;
  uint64_t io_limit_mbps;  // 0: unpaced (also for text that is not a number)
  PitrTargetKind target_kind;
  uint64_t target_value;
};

// Parses argv[1..argc) (argv[0] is the command word) for command into *out (zeroed first). 0, or
// BACKUP_EXIT_USAGE after the usage text (unknown option, value option standing last, a required option
// missing, two pitr targets or a target of 0, --verify/--verify-restore with --output -, which also prints its
// own line first).
int backup_parse_args(BackupCommand command, int argc, char** argv, BackupArgs* out);
// verify, inspect and verify-restore: --input (required), --tmp-dir, --keep.
int parse_input_only_args(BackupCommand command, int argc, char** argv, BackupArgs* out);
void backup_print_usage(FILE* out);

// One record of the status file.
struct BackupStatus {
  const char* state;  // a fixed word: "running", "failed", "complete"
  const char* phase;  // a fixed word: "preflight", "scan", "write", "verify", "verify-restore", "done"
  const char* message;
  uint64_t files;
  uint64_t bytes;
  const char* output;  // the --output value
};
// Replaces the status file at path atomically (temporary "%s.tmp.%ld", synced, renamed, parent synced). Null or
// empty path: nothing. Any failure gives up silently and never changes the command's outcome.
void write_status_file(const char* path, const BackupStatus* status);
// The document write_status_file writes, with the given time and pid (tests compare it byte for byte).
int backup_status_document(StrBuilder* sb, const BackupStatus* status, int64_t updated_unix_ms, long pid);

// The program: argv[1] names the command. Returns the exit code.
int obridb_backup_main(int argc, char** argv);

// The commands; argv[0] is the command word. Each returns its exit code.
int do_backup(int argc, char** argv);  // backup and online-full
int do_verify(int argc, char** argv);
int do_inspect(int argc, char** argv);
int do_restore(int argc, char** argv);
int do_pitr_restore(int argc, char** argv);
int do_verify_restore(int argc, char** argv);

}  // namespace obridb_backup
