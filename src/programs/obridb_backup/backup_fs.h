// The small file utilities every command of obridb_backup shares, the text buffer its fixed-text documents are
// built in, and the test-only fault switch that fails or kills the tool at its Nth file operation.
// Invariant: every operation that changes the file system (create, write, sync, rename, remove, mkdir) goes
// through a backup_* wrapper here, so the fault switch counts each one and a crash test can stop at any of them.
// Callers: every command of the tool and its tests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "foundation/ledger_crypto.h"

namespace obridb_backup {

constexpr size_t BACKUP_PATH_BYTES = 4096;  // path fields; a path must fit in BACKUP_PATH_BYTES - 1
constexpr size_t BACKUP_TEXT_FILE_MAX_BYTES = 1048576;
constexpr size_t BACKUP_IO_CHUNK_BYTES = 1048576;

// A growable text buffer that always keeps a terminating NUL. Capacity starts at 4096 and doubles.
struct StrBuilder {
  char* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
};
// Each returns 0, or -1 when memory runs out (the text so far stays).
int sb_put(StrBuilder* sb, const char* text);
int sb_putn(StrBuilder* sb, const char* text, size_t n);
int sb_printf(StrBuilder* sb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A quoted JSON string: \" \\ \n \r \t, other bytes below 0x20 as \u%04x, every other byte as is; null is "".
int sb_json_escape(StrBuilder* sb, const char* value);
void sb_free(StrBuilder* sb);

// Test-only fault switch, read once per process from the environment:
//   OBRIDB_FAULT_BACKUP_FAIL_AT_OP=N  the Nth file operation (from 1) fails with EIO; the later ones run, so the
//                                     tool's own undoing of a failed step is exercised
//   OBRIDB_FAULT_BACKUP_KILL_AT_OP=N  the process kills itself with SIGKILL before its Nth file operation
// Unset, 0 or not a number: off; both set: KILL. The counter is per process (one command per process).
enum class BackupFaultMode { OFF, FAIL, KILL };
// Counts one file operation: 0 to go on, -1 with errno EIO when the switch fails it; never returns when it kills.
int backup_fault_point(void);
// File operations counted so far in this process (a clean run gives the range of N a crash test walks).
uint64_t backup_fault_ops(void);
// Tests in process: replaces what the environment said and restarts the count.
void backup_fault_arm(BackupFaultMode mode, uint64_t at_op);
// Tests in process: forget the switch, so the next operation reads the environment again and counts from 1.
void backup_fault_reset(void);

// The counted file operations: each is the system call of its name after backup_fault_point; 0 (or the
// descriptor), or -1 with errno.
int backup_open(const char* path, int flags, mode_t mode);  // counted only when flags create or write
int backup_rename(const char* from, const char* to);
int backup_unlink(const char* path);
int backup_rmdir(const char* path);
int backup_mkdir(const char* path, mode_t mode);
// fsync through the process's sync observer (it may veto: EIO).
int backup_sync_fd(int fd);
// The directory holding path, synced so a rename or create in it is durable.
int backup_sync_parent(const char* path);

// All of len bytes, retrying interrupted and short writes (counted): 0, or -1 with errno.
int write_all_fd(int fd, const void* buf, size_t len);
// Exactly len bytes, retrying interrupted reads; end of file first is a failure: 0, or -1 (errno 0 at EOF).
int read_all_fd(int fd, void* buf, size_t len);

// Creates path and each missing parent with mode 0755. A trailing slash is ignored; an existing directory is
// fine; an existing non-directory or a path of BACKUP_PATH_BYTES or more fails. 0, or -1 with errno.
int mkdir_p(const char* path);
// Removes a file, link or directory tree depth first. Absent counts as removed; an entry that vanishes meanwhile
// is skipped; the first removal that fails stops. 0, or -1 with errno.
int remove_tree(const char* path);
// a + "/" + b with exactly one slash between; -1 when a part is null or the result exceeds 4095 bytes.
int path_join(const char* a, const char* b, char* out, size_t out_size);
// "." for a name without a slash, "/" for a name directly under the root, else the text before the last slash.
void dirname_of(const char* path, char* out, size_t out_size);
// The whole file (at most 1 MiB) NUL-terminated in *out (malloc'd, the caller frees); *len_out optional.
// 0, or -1 with errno (EFBIG when larger).
int read_text_file(const char* path, char** out, size_t* len_out);
// Size and SHA3-256 (64 lower-case hex digits and NUL) of a file, in 1 MiB reads: 0, or -1 with errno.
int sha3_file(const char* path, uint64_t* size_out, char hex_out[65]);
// 32 bytes as 64 lower-case hex digits and NUL; and back (0, or -1 for text that is not 64 hex digits).
void sha3_hex(const uint8_t digest[LEDGER_SHA3_256_BYTES], char hex_out[65]);
int sha3_unhex(const char* hex, uint8_t digest_out[LEDGER_SHA3_256_BYTES]);

}  // namespace obridb_backup
