// The .obrib archive's writer pieces (header, entry header, manifest) and its sequential reader.
// Invariant: the reader trusts no byte: lengths are bounded before anything is allocated or read, every path is
// checked before a callback sees it, and the sum of the entry sizes must match the header's total.
// Callers: the backup writer and every reading command of obridb_backup.
#include "programs/obridb_backup/backup_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace obridb_backup {

// A null head is an empty list, so a scan that found nothing needs no special case. next is read
// before the free because it lives inside the node.
void backup_file_list_free(BackupFileEntry* head) {
  while (head != nullptr) {
    BackupFileEntry* next = head->next;
    free(head);
    head = next;
  }
}

// Failures are OR-ed into rc, so one failed append is still seen at the end. The counts come from
// info and are not checked against files: the caller must fill both from the same scan.
int archive_manifest_build(StrBuilder* sb, const BackupManifestInfo* info, const BackupFileEntry* files) {
  int rc = sb_printf(sb, "{\n  \"format\": \"%s\",\n  \"tool\": \"obridb_backup\",\n  \"backup_type\": \"%s\",\n",
                     ARCHIVE_FORMAT, info->backup_type);
  rc |= sb_printf(sb, "  \"created_unix\": %lld,\n  \"source_data_dir\": ", (long long)info->created_unix);
  rc |= sb_json_escape(sb, info->source_data_dir);
  rc |= sb_printf(sb, ",\n  \"snapshot_present\": %s,\n  \"strict\": %s,\n  \"checkpoint_present\": %s,\n",
                  info->snapshot_present ? "true" : "false", info->strict ? "true" : "false",
                  info->checkpoint_present ? "true" : "false");
  rc |= sb_printf(sb, "  \"io_limit_mbps\": %llu,\n  \"restore_model\": \"%s\",\n",
                  (unsigned long long)info->io_limit_mbps, ARCHIVE_RESTORE_MODEL);
  rc |= sb_printf(sb, "  \"file_count\": %llu,\n  \"total_bytes\": %llu,\n", (unsigned long long)info->file_count,
                  (unsigned long long)info->total_bytes);
  // The checkpoint is embedded as one escaped JSON string, not as a nested object; without one the
  // key is left out altogether.
  if (info->checkpoint_present) {
    rc |= sb_put(sb, "  \"checkpoint_json\": ");
    rc |= sb_json_escape(sb, info->checkpoint_json);
    rc |= sb_put(sb, ",\n");
  }
  rc |= sb_put(sb, "  \"files\": [");
  // The separator goes in front of every entry but the first, so no comma trails the last; an
  // empty list still closes as a valid empty array.
  for (const BackupFileEntry* f = files; f != nullptr && rc == 0; f = f->next) {
    rc |= sb_put(sb, f == files ? "\n    {\"path\":" : ",\n    {\"path\":");
    rc |= sb_json_escape(sb, f->archive_path);
    rc |= sb_printf(sb, ",\"size\":%llu,\"mode\":%u,\"sha3_256\":\"%s\"}", (unsigned long long)f->size, f->mode,
                    f->sha3_hex);
  }
  rc |= sb_put(sb, "\n  ]\n}\n");
  return rc == 0 ? 0 : -1;
}

namespace {

// Most significant byte first: 0x0102 in 4 bytes becomes 00 00 01 02, the third byte being the
// value shifted right by 8. Bits above the given width are dropped, so callers bound the value
// first.
void put_be(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; i++)
    out[i] = uint8_t(value >> (8 * (bytes - 1 - i)));
}

uint64_t get_be(const uint8_t* in, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; i++)
    v = v << 8 | in[i];
  return v;
}

}  // namespace

int write_u32(int fd, uint32_t value) {
  uint8_t buf[4];
  put_be(buf, value, sizeof(buf));
  return write_all_fd(fd, buf, sizeof(buf));
}

int write_u64(int fd, uint64_t value) {
  uint8_t buf[8];
  put_be(buf, value, sizeof(buf));
  return write_all_fd(fd, buf, sizeof(buf));
}

// An input that ends inside the integer fails as well, and out is then left unchanged.
int read_u64(int fd, uint64_t* out) {
  uint8_t buf[8];
  if (read_all_fd(fd, buf, sizeof(buf)) != 0) return -1;
  *out = get_be(buf, sizeof(buf));
  return 0;
}

// The counts precede the data and a pipe cannot be rewound, so the caller must have finished its
// scan before this call.
int archive_write_header(int fd, const char* manifest, uint64_t manifest_len, uint64_t file_count,
                         uint64_t total_bytes) {
  // One write for the fixed part: a crash test's "Nth operation" then means the same step on every run.
  uint8_t head[ARCHIVE_HEADER_BYTES];
  memcpy(head, ARCHIVE_MAGIC, ARCHIVE_MAGIC_BYTES);
  put_be(head + 8, manifest_len, 8);
  put_be(head + 16, file_count, 8);
  put_be(head + 24, total_bytes, 8);
  if (write_all_fd(fd, head, sizeof(head)) != 0) return -1;
  return manifest_len == 0 ? 0 : write_all_fd(fd, manifest, size_t(manifest_len));
}

int archive_write_entry_header(int fd, const char* archive_path, uint32_t mode, uint64_t size,
                               const uint8_t digest[LEDGER_SHA3_256_BYTES]) {
  size_t path_len = strlen(archive_path);
  // This bound also keeps the copy of the path inside head. An empty path reports the same errno
  // as one that is too long.
  if (path_len == 0 || path_len > ARCHIVE_PATH_MAX_BYTES) {
    errno = ENAMETOOLONG;
    return -1;
  }
  uint8_t head[ARCHIVE_ENTRY_HEADER_BYTES + ARCHIVE_PATH_MAX_BYTES];
  memcpy(head, ARCHIVE_ENTRY_MAGIC, ARCHIVE_MAGIC_BYTES);
  put_be(head + 8, path_len, 4);
  put_be(head + 12, mode, 4);
  put_be(head + 16, size, 8);
  memcpy(head + 24, digest, LEDGER_SHA3_256_BYTES);
  memcpy(head + ARCHIVE_ENTRY_HEADER_BYTES, archive_path, path_len);
  // Only the used part of head is written: a path of 3 bytes gives 56 + 3 = 59.
  return write_all_fd(fd, head, ARCHIVE_ENTRY_HEADER_BYTES + path_len);
}

bool archive_path_is_safe(const char* path) {
  if (path == nullptr || path[0] == 0 || path[0] == '/') return false;
  // Substring tests refuse more than real parent steps: "a/..b" and "a../b" fail too, and the
  // backup scan, which uses the same check, stops on such a name.
  if (strstr(path, "../") != nullptr || strstr(path, "/..") != nullptr || strcmp(path, "..") == 0) return false;
  for (const char* p = path; *p != 0; p++) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be refused as control bytes.
    if (static_cast<unsigned char>(*p) < 0x20) return false;
  }
  return true;
}

// Callbacks run while the stream is still being read, so a later bad entry or a wrong total
// returns -1 after earlier entries have already taken effect; callers must be ready to discard
// that work.
int read_archive(const char* path, char** manifest_out, uint64_t* manifest_len_out, ArchiveCounts* counts_out,
                 EntryCallback callback, void* ctx) {
  if (manifest_out != nullptr) *manifest_out = nullptr;
  bool from_stdin = strcmp(path, "-") == 0;
  int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("open archive");
    return -1;
  }
  char* manifest = nullptr;
  int rc = -1;
  uint8_t head[ARCHIVE_HEADER_BYTES];
  uint64_t manifest_len = 0, file_count = 0, total_bytes = 0, sum = 0;
  if (read_all_fd(fd, head, ARCHIVE_MAGIC_BYTES) != 0 || memcmp(head, ARCHIVE_MAGIC, ARCHIVE_MAGIC_BYTES) != 0) {
    fprintf(stderr, "unsupported backup archive\n");
    goto done;
  }
  if (read_u64(fd, &manifest_len) != 0 || read_u64(fd, &file_count) != 0 || read_u64(fd, &total_bytes) != 0) {
    goto done;
  }
  // Checked before the allocation, so a forged length cannot demand huge memory or wrap the + 1
  // kept for the terminator.
  if (manifest_len > ARCHIVE_MANIFEST_MAX_BYTES) goto done;
  manifest = static_cast<char*>(malloc(size_t(manifest_len) + 1));
  if (manifest == nullptr || read_all_fd(fd, manifest, size_t(manifest_len)) != 0) goto done;
  manifest[manifest_len] = 0;
  // A substring test, as every reader does: the manifest is for people and tools, not parsed here. strstr
  // stops at an embedded NUL, so the whole length is searched.
  if (memmem(manifest, size_t(manifest_len), ARCHIVE_FORMAT, sizeof(ARCHIVE_FORMAT) - 1) == nullptr) {
    fprintf(stderr, "manifest format missing or unsupported\n");
    goto done;
  }
  // file_count is not bounded, but nothing is allocated from it: an inflated count fails when the
  // next entry header cannot be read.
  for (uint64_t i = 0; i < file_count; i++) {
    uint8_t entry[ARCHIVE_ENTRY_HEADER_BYTES];
    if (read_all_fd(fd, entry, sizeof(entry)) != 0) goto done;
    if (memcmp(entry, ARCHIVE_ENTRY_MAGIC, ARCHIVE_MAGIC_BYTES) != 0) goto done;
    uint32_t path_len = uint32_t(get_be(entry + 8, 4));
    uint32_t mode = uint32_t(get_be(entry + 12, 4));
    uint64_t size = get_be(entry + 16, 8);
    if (path_len < 1 || path_len > ARCHIVE_PATH_MAX_BYTES) goto done;
    char entry_path[ARCHIVE_PATH_MAX_BYTES + 1];
    if (read_all_fd(fd, entry_path, path_len) != 0) goto done;
    entry_path[path_len] = 0;
    // A NUL inside the path would hide its tail from every later check: refuse it as unsafe.
    if (strlen(entry_path) != path_len || !archive_path_is_safe(entry_path)) {
      fprintf(stderr, "unsafe path in archive: %s\n", entry_path);
      goto done;
    }
    // The digest pointer refers to this iteration's buffer, so a callback that needs it later must
    // copy it. A callback that leaves data bytes unread makes the next entry's magic check fail.
    if (callback(entry_path, mode, size, entry + 24, fd, ctx) != 0) goto done;
    sum += size;
  }
  // Sizes of 10 and 5 need a total of 15; an archive without entries needs 0.
  if (sum != total_bytes) goto done;
  if (counts_out != nullptr) *counts_out = ArchiveCounts{file_count, sum};
  if (manifest_len_out != nullptr) *manifest_len_out = manifest_len;
  if (manifest_out != nullptr) {
    *manifest_out = manifest;
    // Ownership has passed to the caller; clearing the local turns the free below into a no-op.
    manifest = nullptr;
  }
  rc = 0;
done:
  free(manifest);
  // Standard input was not opened here, so it stays open.
  if (!from_stdin) close(fd);
  return rc;
}

}  // namespace obridb_backup
