// obridb_backup's dispatch, option parsing, usage text and status file.
// Invariant: options are parsed completely (usage errors found) before a command touches any file.
// Entry point: obridb_backup_main; each command calls backup_parse_args or parse_input_only_args first.
#include "programs/obridb_backup/backup_cli.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "foundation/ledger_publish.h"

namespace obridb_backup {

namespace {

constexpr const char* USAGE_TEXT =
    "Usage:\n"
    "  obridb_backup backup      --data-dir DIR --output FILE.obrib [--config FILE] [--force] [--allow-live] "
    "[--verify] [--verify-restore] [--status-file FILE] [--io-limit-mbps N]\n"
    "  obridb_backup online-full --data-dir DIR --output FILE.obrib [--force] [--strict] [--checkpoint FILE] "
    "[--verify] [--verify-restore] [--status-file FILE] [--io-limit-mbps N]\n"
    "  obridb_backup verify     --input FILE.obrib\n"
    "  obridb_backup inspect    --input FILE.obrib\n"
    "  obridb_backup restore    --input FILE.obrib --data-dir DIR [--config FILE] [--force]\n"
    "  obridb_backup pitr-restore --input FILE.obrib --data-dir DIR --target-batch-seq N [--wal-archive-dir DIR] "
    "[--force] [--verify]\n"
    "  obridb_backup pitr-restore --input FILE.obrib --data-dir DIR --target-unix-ms N [--wal-archive-dir DIR] "
    "[--force] [--verify]\n"
    "  obridb_backup pitr-restore --input FILE.obrib --data-dir DIR --target-hlc N [--wal-archive-dir DIR] "
    "[--force] [--verify]\n"
    "  obridb_backup verify-restore --input FILE.obrib [--tmp-dir DIR] [--keep]\n"
    "\n"
    "Notes:\n"
    "  - backup writes one portable .obrib archive file.\n"
    "  - --output - streams the archive to stdout and --input - reads it from stdin, so backups can be piped "
    "straight to or from an object store with no local staging copy; --verify/--verify-restore are rejected with "
    "--output - because a stream cannot be re-read.\n"
    "  - example: obridb_backup online-full --data-dir /var/lib/obridb --output - | aws s3 cp - "
    "s3://bucket/node1.obrib\n"
    "  - example: aws s3 cp s3://bucket/node1.obrib - | obridb_backup restore --input - --data-dir /var/lib/obridb\n"
    "  - online-full requires a durable state_snapshot.dat.\n"
    "  - online-full --strict requires checkpoint metadata with snapshot/WAL cutoff markers.\n"
    "  - --status-file writes machine-readable progress/failure state for automation.\n"
    "  - --io-limit-mbps limits backup read/write bandwidth to reduce WAL disk contention.\n"
    "  - restore refuses non-empty targets unless --force is supplied.\n"
    "  - --config FILE passes the daemon config so per-class directories "
    "(wal_dir/segments_dir/snapshot_dir/meta_dir/wal_archive_dir) relocated outside data_dir are backed up and "
    "restored too; without it only data_dir is processed.\n"
    "  - pitr-restore requires a snapshot-bearing backup and rewrites WAL so normal recovery stops at the target.\n";

// Which options a command takes. A value option reads the next argument into the field at `offset`.
enum OptionKind { OPT_PATH, OPT_FLAG, OPT_U64, OPT_TARGET };
struct OptionRow {
  const char* name;
  OptionKind kind;
  size_t offset;  // into BackupArgs
  PitrTargetKind target;
  unsigned commands;  // bit per BackupCommand
};

constexpr unsigned bit(BackupCommand c) { return 1u << unsigned(c); }
constexpr unsigned BACKUPS = bit(BackupCommand::BACKUP) | bit(BackupCommand::ONLINE_FULL);
constexpr unsigned INPUT_ONLY =
    bit(BackupCommand::VERIFY) | bit(BackupCommand::INSPECT) | bit(BackupCommand::VERIFY_RESTORE);
constexpr unsigned RESTORES = bit(BackupCommand::RESTORE) | bit(BackupCommand::PITR_RESTORE);

#define ARG_OFF(field) offsetof(BackupArgs, field)
const OptionRow OPTIONS[] = {
    {"--data-dir", OPT_PATH, ARG_OFF(data_dir), PitrTargetKind::NONE, BACKUPS | RESTORES},
    {"--output", OPT_PATH, ARG_OFF(output), PitrTargetKind::NONE, BACKUPS},
    {"--input", OPT_PATH, ARG_OFF(input), PitrTargetKind::NONE, INPUT_ONLY | RESTORES},
    {"--config", OPT_PATH, ARG_OFF(config), PitrTargetKind::NONE, BACKUPS | bit(BackupCommand::RESTORE)},
    {"--status-file", OPT_PATH, ARG_OFF(status_file), PitrTargetKind::NONE, BACKUPS},
    {"--checkpoint", OPT_PATH, ARG_OFF(checkpoint), PitrTargetKind::NONE, BACKUPS},
    {"--tmp-dir", OPT_PATH, ARG_OFF(tmp_dir), PitrTargetKind::NONE, INPUT_ONLY},
    {"--wal-archive-dir", OPT_PATH, ARG_OFF(wal_archive_dir), PitrTargetKind::NONE, bit(BackupCommand::PITR_RESTORE)},
    {"--force", OPT_FLAG, ARG_OFF(force), PitrTargetKind::NONE, BACKUPS | RESTORES},
    {"--allow-live", OPT_FLAG, ARG_OFF(allow_live), PitrTargetKind::NONE, BACKUPS},
    {"--verify", OPT_FLAG, ARG_OFF(verify), PitrTargetKind::NONE, BACKUPS | bit(BackupCommand::PITR_RESTORE)},
    {"--verify-restore", OPT_FLAG, ARG_OFF(verify_restore), PitrTargetKind::NONE, BACKUPS},
    {"--strict", OPT_FLAG, ARG_OFF(strict), PitrTargetKind::NONE, BACKUPS},
    {"--keep", OPT_FLAG, ARG_OFF(keep), PitrTargetKind::NONE, INPUT_ONLY},
    {"--io-limit-mbps", OPT_U64, ARG_OFF(io_limit_mbps), PitrTargetKind::NONE, BACKUPS},
    {"--target-batch-seq", OPT_TARGET, 0, PitrTargetKind::BATCH_SEQ, bit(BackupCommand::PITR_RESTORE)},
    {"--target-hlc", OPT_TARGET, 0, PitrTargetKind::HLC, bit(BackupCommand::PITR_RESTORE)},
    {"--target-unix-ms", OPT_TARGET, 0, PitrTargetKind::UNIX_MS, bit(BackupCommand::PITR_RESTORE)},
};
#undef ARG_OFF

const OptionRow* find_option(BackupCommand command, const char* name) {
  for (const OptionRow& row : OPTIONS) {
    if ((row.commands & bit(command)) != 0 && strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// Unsigned decimal; text that is not a number reads as 0.
uint64_t parse_u64_or_zero(const char* text) {
  if (text[0] < '0' || text[0] > '9') return 0;
  return uint64_t(strtoull(text, nullptr, 10));  // digits then anything: the digits; too many: the largest
}

// The status file's write, sync and rename are file operations of the tool like any other.
int status_fault(int step, uint32_t site) {
  (void)step;
  (void)site;
  return backup_fault_point();
}

int usage_error(void) {
  backup_print_usage(stderr);
  return BACKUP_EXIT_USAGE;
}

struct CommandRow {
  const char* word;
  int (*run)(int argc, char** argv);  // parses its own options from argv[1] (argv[0] is the word)
};
const CommandRow COMMANDS[] = {
    {"backup", do_backup},
    {"online-full", do_backup},
    {"verify", do_verify},
    {"inspect", do_inspect},
    {"restore", do_restore},
    {"pitr-restore", do_pitr_restore},
    {"verify-restore", do_verify_restore},
};

}  // namespace

void backup_print_usage(FILE* out) { fputs(USAGE_TEXT, out); }

int backup_parse_args(BackupCommand command, int argc, char** argv, BackupArgs* out) {
  memset(out, 0, sizeof(*out));
  out->command = command;
  if (command == BackupCommand::ONLINE_FULL) {
    out->online = true;
    out->allow_live = true;
  }
  for (int i = 1; i < argc; i++) {
    const OptionRow* row = find_option(command, argv[i]);
    if (row == nullptr) return usage_error();
    char* field = reinterpret_cast<char*>(out) + row->offset;
    if (row->kind == OPT_FLAG) {
      *reinterpret_cast<bool*>(field) = true;
      continue;
    }
    if (i + 1 >= argc) return usage_error();  // a value option standing last
    const char* value = argv[++i];
    if (row->kind == OPT_PATH) {
      snprintf(field, BACKUP_PATH_BYTES, "%s", value);
    } else if (row->kind == OPT_U64) {
      *reinterpret_cast<uint64_t*>(field) = parse_u64_or_zero(value);
    } else {
      if (out->target_kind != PitrTargetKind::NONE) return usage_error();
      out->target_kind = row->target;
      out->target_value = parse_u64_or_zero(value);
      if (out->target_value == 0) return usage_error();
    }
  }
  switch (command) {
    case BackupCommand::BACKUP:
    case BackupCommand::ONLINE_FULL:
      if (out->data_dir[0] == 0 || out->output[0] == 0) return usage_error();
      if (strcmp(out->output, "-") == 0 && (out->verify || out->verify_restore)) {
        fprintf(stderr,
                "obridb_backup: --verify/--verify-restore cannot be combined with --output - (a stream cannot be "
                "re-read); write to a file, or verify the stored object separately\n");
        return usage_error();
      }
      break;
    case BackupCommand::RESTORE:
      if (out->input[0] == 0 || out->data_dir[0] == 0) return usage_error();
      break;
    case BackupCommand::PITR_RESTORE:
      if (out->input[0] == 0 || out->data_dir[0] == 0 || out->target_kind == PitrTargetKind::NONE) {
        return usage_error();
      }
      break;
    case BackupCommand::VERIFY:
    case BackupCommand::INSPECT:
    case BackupCommand::VERIFY_RESTORE:
      if (out->input[0] == 0) return usage_error();
      break;
  }
  return BACKUP_EXIT_OK;
}

int parse_input_only_args(BackupCommand command, int argc, char** argv, BackupArgs* out) {
  return backup_parse_args(command, argc, argv, out);
}

int backup_status_document(StrBuilder* sb, const BackupStatus* status, int64_t updated_unix_ms, long pid) {
  int rc = sb_put(sb, "{\n  \"format\": \"obridb-backup-status-v1\",\n");
  rc |= sb_printf(sb, "  \"state\": \"%s\",\n  \"phase\": \"%s\",\n", status->state, status->phase);
  rc |= sb_printf(sb, "  \"updated_unix_ms\": %lld,\n  \"pid\": %ld,\n", (long long)updated_unix_ms, pid);
  rc |= sb_printf(sb, "  \"files\": %llu,\n  \"bytes\": %llu,\n  \"output\": ", (unsigned long long)status->files,
                  (unsigned long long)status->bytes);
  rc |= sb_json_escape(sb, status->output);
  rc |= sb_put(sb, ",\n  \"message\": ");
  rc |= sb_json_escape(sb, status->message);
  rc |= sb_put(sb, "\n}\n");
  return rc == 0 ? 0 : -1;
}

void write_status_file(const char* path, const BackupStatus* status) {
  if (path == nullptr || path[0] == 0) return;
  char parent[BACKUP_PATH_BYTES];
  dirname_of(path, parent, sizeof(parent));
  if (mkdir_p(parent) != 0) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  StrBuilder doc;
  char tmp[BACKUP_PATH_BYTES];
  int n = snprintf(tmp, sizeof(tmp), "%s.tmp.%ld", path, long(getpid()));
  LedgerPublish pub;
  pub.fault = status_fault;
  if (n > 0 && size_t(n) < sizeof(tmp) &&
      backup_status_document(&doc, status, int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000, long(getpid())) == 0 &&
      ledger_publish_begin(&pub, path, tmp, 0644) == LEDGER_PUBLISH_OK) {
    ledger_publish_write(&pub, doc.data, doc.len);
    (void)ledger_publish_commit(&pub);  // a failure removed the temporary; status never changes the outcome
  }
  sb_free(&doc);
}

int obridb_backup_main(int argc, char** argv) {
  if (argc < 2) return usage_error();
  for (const CommandRow& row : COMMANDS) {
    if (strcmp(argv[1], row.word) == 0) return row.run(argc - 1, argv + 1);
  }
  return usage_error();
}

}  // namespace obridb_backup
