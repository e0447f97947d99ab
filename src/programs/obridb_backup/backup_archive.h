// The .obrib archive: one sequential stream of a header, a JSON manifest and one entry per file with its bytes
// inline, so it can be written to a pipe and read from one. Every integer is big-endian. Nothing here seeks.
// Invariant: a reader hands an entry to its callback only after the entry's header and path were checked, and
// succeeds only when every entry was consumed and the sizes add up to the header's total.
// Callers: the backup writer (header, entry headers, manifest) and every reading command (read_archive).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_crypto.h"
#include "programs/obridb_backup/backup_fs.h"

namespace obridb_backup {

constexpr char ARCHIVE_MAGIC[] = "OBRIBK1\n";  // 8 bytes, no terminator on disk
constexpr char ARCHIVE_ENTRY_MAGIC[] = "OBRIBE1\n";
constexpr size_t ARCHIVE_MAGIC_BYTES = 8;
constexpr size_t ARCHIVE_HEADER_BYTES = 32;        // magic, manifest length, file count, total bytes
constexpr size_t ARCHIVE_ENTRY_HEADER_BYTES = 56;  // magic, path length, mode, size, digest
constexpr uint64_t ARCHIVE_MANIFEST_MAX_BYTES = 67108864;
constexpr uint32_t ARCHIVE_PATH_MAX_BYTES = 4095;
constexpr char ARCHIVE_FORMAT[] = "obridb-single-file-backup-v1";
constexpr char ARCHIVE_EXT_PREFIX[] = "__obridb_ext__/";
constexpr char ARCHIVE_RESTORE_MODEL[] = "physical_full_restore_then_engine_recovery";
static_assert(sizeof(ARCHIVE_MAGIC) - 1 == ARCHIVE_MAGIC_BYTES &&
              sizeof(ARCHIVE_ENTRY_MAGIC) - 1 == ARCHIVE_MAGIC_BYTES);
static_assert(ARCHIVE_ENTRY_HEADER_BYTES == 8 + 4 + 4 + 8 + LEDGER_SHA3_256_BYTES);

// One file the backup scan found, in scan order (a singly linked list the scan owns).
struct BackupFileEntry {
  char archive_path[BACKUP_PATH_BYTES];
  char source_path[BACKUP_PATH_BYTES];
  uint64_t size;
  uint32_t mode;      // st_mode & 0777, from lstat
  char sha3_hex[65];  // 64 lower-case hex digits
  BackupFileEntry* next;
};
void backup_file_list_free(BackupFileEntry* head);

// What the manifest records besides the file list.
struct BackupManifestInfo {
  const char* backup_type;  // "cold_full", "crash_consistent_full", "online_full", "online_full_strict"
  int64_t created_unix;     // wall-clock seconds
  const char* source_data_dir;
  bool snapshot_present;
  bool strict;
  bool checkpoint_present;
  const char* checkpoint_json;  // written only when checkpoint_present
  uint64_t io_limit_mbps;
  uint64_t file_count;
  uint64_t total_bytes;
};

// Appends the manifest text, byte for byte in the fixed layout, for info and the entries of files (in list
// order). 0, or -1 when memory runs out.
int archive_manifest_build(StrBuilder* sb, const BackupManifestInfo* info, const BackupFileEntry* files);

// Big-endian integers to a descriptor, retrying interrupted and short writes: 0, or -1 with errno.
int write_u32(int fd, uint32_t value);
int write_u64(int fd, uint64_t value);
// One big-endian u64 read exactly: 0, or -1 (end of file first, or a read error).
int read_u64(int fd, uint64_t* out);

// The archive header (magic, manifest length, file count, total bytes) and then the manifest: 0, or -1 with errno.
int archive_write_header(int fd, const char* manifest, uint64_t manifest_len, uint64_t file_count,
                         uint64_t total_bytes);
// One entry's header and path (the data follows from the caller): 0, or -1 with errno.
int archive_write_entry_header(int fd, const char* archive_path, uint32_t mode, uint64_t size,
                               const uint8_t digest[LEDGER_SHA3_256_BYTES]);

// True when an archive path may be written below a root: not empty, not starting with "/", no "../" or "/..",
// not "..", and no byte below 0x20 (bytes compared unsigned). "a..b" and "./x" pass.
bool archive_path_is_safe(const char* path);

// Called for each entry with the stream at its first data byte; must consume exactly size bytes from fd before
// returning 0. Non-zero stops the read (the callback prints its own message).
typedef int (*EntryCallback)(const char* archive_path, uint32_t mode, uint64_t size,
                             const uint8_t digest[LEDGER_SHA3_256_BYTES], int fd, void* ctx);

struct ArchiveCounts {
  uint64_t file_count;
  uint64_t total_bytes;
};

// Reads the archive at path ("-" is standard input). manifest_out (optional) receives the NUL-terminated
// manifest, owned by the caller (free()); manifest_len_out and counts_out are optional. 0, or -1 after the
// message the failure carries (some carry none). Bytes after the last entry are never read.
int read_archive(const char* path, char** manifest_out, uint64_t* manifest_len_out, ArchiveCounts* counts_out,
                 EntryCallback callback, void* ctx);

}  // namespace obridb_backup
