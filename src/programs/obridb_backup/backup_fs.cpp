// obridb_backup's file utilities, its text buffer and the test-only fault switch over its file operations.
// Invariant: every mutating file operation of the tool passes backup_fault_point once, in program order, so
// "the Nth operation" names the same step in every run of the same command over the same input.
// Callers: every command of the tool.
#include "programs/obridb_backup/backup_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_publish.h"

namespace obridb_backup {

// ---------------------------------------------------------------------------------------------------------
// Text buffer.

namespace {

int sb_reserve(StrBuilder* sb, size_t extra) {
  size_t need = sb->len + extra + 1;
  if (need <= sb->cap) return 0;
  size_t cap = sb->cap == 0 ? 4096 : sb->cap;
  while (cap < need) {
    if (cap > SIZE_MAX / 2) return -1;
    cap *= 2;
  }
  char* grown = static_cast<char*>(realloc(sb->data, cap));
  if (grown == nullptr) return -1;
  sb->data = grown;
  sb->cap = cap;
  return 0;
}

}  // namespace

int sb_putn(StrBuilder* sb, const char* text, size_t n) {
  if (sb_reserve(sb, n) != 0) return -1;
  memcpy(sb->data + sb->len, text, n);
  sb->len += n;
  sb->data[sb->len] = 0;
  return 0;
}

int sb_put(StrBuilder* sb, const char* text) { return sb_putn(sb, text, strlen(text)); }

int sb_printf(StrBuilder* sb, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  int rc = -1;
  if (n >= 0 && sb_reserve(sb, size_t(n)) == 0) {
    vsnprintf(sb->data + sb->len, size_t(n) + 1, fmt, again);
    sb->len += size_t(n);
    rc = 0;
  }
  va_end(again);
  return rc;
}

int sb_json_escape(StrBuilder* sb, const char* value) {
  if (sb_put(sb, "\"") != 0) return -1;
  for (const char* p = value != nullptr ? value : ""; *p != 0; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    int rc;
    if (c == '"') {
      rc = sb_put(sb, "\\\"");
    } else if (c == '\\') {
      rc = sb_put(sb, "\\\\");
    } else if (c == '\n') {
      rc = sb_put(sb, "\\n");
    } else if (c == '\r') {
      rc = sb_put(sb, "\\r");
    } else if (c == '\t') {
      rc = sb_put(sb, "\\t");
    } else if (c < 0x20) {
      rc = sb_printf(sb, "\\u%04x", c);
    } else {
      rc = sb_putn(sb, p, 1);
    }
    if (rc != 0) return -1;
  }
  return sb_put(sb, "\"");
}

void sb_free(StrBuilder* sb) {
  free(sb->data);
  *sb = StrBuilder{};
}

// ---------------------------------------------------------------------------------------------------------
// Fault switch.

namespace {

struct BackupFaultSwitch {
  bool loaded = false;
  BackupFaultMode mode = BackupFaultMode::OFF;
  uint64_t at_op = 0;
  uint64_t ops = 0;
};

// Per process: the tool runs one command per process, and a crash test counts that process's operations.
BackupFaultSwitch& fault_switch() {
  static BackupFaultSwitch fault;
  return fault;
}

uint64_t env_op_number(const char* name) {
  const char* text = getenv(name);
  if (text == nullptr || text[0] < '0' || text[0] > '9') return 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  return *end == 0 ? uint64_t(v) : 0;
}

}  // namespace

int backup_fault_point(void) {
  BackupFaultSwitch& fault = fault_switch();
  if (!fault.loaded) {
    fault.loaded = true;
    uint64_t kill_at = env_op_number("OBRIDB_FAULT_BACKUP_KILL_AT_OP");
    uint64_t fail_at = env_op_number("OBRIDB_FAULT_BACKUP_FAIL_AT_OP");
    if (kill_at != 0) {
      fault.mode = BackupFaultMode::KILL;
      fault.at_op = kill_at;
    } else if (fail_at != 0) {
      fault.mode = BackupFaultMode::FAIL;
      fault.at_op = fail_at;
    }
  }
  fault.ops++;
  if (fault.mode == BackupFaultMode::OFF || fault.ops != fault.at_op) return 0;
  if (fault.mode == BackupFaultMode::KILL) {
    raise(SIGKILL);
    _exit(137);  // unreachable: SIGKILL cannot be caught
  }
  errno = EIO;
  return -1;
}

uint64_t backup_fault_ops(void) { return fault_switch().ops; }

void backup_fault_arm(BackupFaultMode mode, uint64_t at_op) {
  BackupFaultSwitch& fault = fault_switch();
  fault.loaded = true;
  fault.mode = at_op == 0 ? BackupFaultMode::OFF : mode;
  fault.at_op = at_op;
  fault.ops = 0;
}

void backup_fault_reset(void) { fault_switch() = BackupFaultSwitch{}; }

// ---------------------------------------------------------------------------------------------------------
// Counted operations.

int backup_open(const char* path, int flags, mode_t mode) {
  bool mutates = (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0;
  if (mutates && backup_fault_point() != 0) return -1;
  return open(path, flags, mode);
}

int backup_rename(const char* from, const char* to) { return backup_fault_point() != 0 ? -1 : rename(from, to); }
int backup_unlink(const char* path) { return backup_fault_point() != 0 ? -1 : unlink(path); }
int backup_rmdir(const char* path) { return backup_fault_point() != 0 ? -1 : rmdir(path); }
int backup_mkdir(const char* path, mode_t mode) { return backup_fault_point() != 0 ? -1 : mkdir(path, mode); }
int backup_sync_fd(int fd) { return backup_fault_point() != 0 ? -1 : ledger_sync_fd(fd, LEDGER_SYNC_FSYNC); }
int backup_sync_parent(const char* path) {
  return backup_fault_point() != 0 ? -1 : ledger_durable_fsync_parent_dir(path);
}

int write_all_fd(int fd, const void* buf, size_t len) {
  if (backup_fault_point() != 0) return -1;
  return ledger_write_full(fd, buf, len);
}

int read_all_fd(int fd, void* buf, size_t len) {
  ssize_t got = ledger_read_full(fd, buf, len);
  if (got < 0) return -1;
  if (size_t(got) != len) {
    errno = 0;
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Paths and trees.

int mkdir_p(const char* path) {
  size_t n = path != nullptr ? strlen(path) : 0;
  if (n == 0 || n >= BACKUP_PATH_BYTES) {
    errno = n == 0 ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  char buf[BACKUP_PATH_BYTES];
  memcpy(buf, path, n + 1);
  while (n > 1 && buf[n - 1] == '/')
    buf[--n] = 0;
  // Each prefix ending before a slash, then the whole path.
  for (size_t i = 1; i <= n; i++) {
    if (i < n && buf[i] != '/') continue;
    char saved = buf[i];
    buf[i] = 0;
    struct stat st;
    if (stat(buf, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
    } else if (errno != ENOENT || (backup_mkdir(buf, 0755) != 0 && errno != EEXIST)) {
      return -1;
    }
    buf[i] = saved;
  }
  return 0;
}

int remove_tree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return backup_unlink(path) == 0 || errno == ENOENT ? 0 : -1;
  DIR* dir = opendir(path);
  if (dir == nullptr) return errno == ENOENT ? 0 : -1;
  int rc = 0;
  while (rc == 0) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) rc = -1;
      break;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    char child[BACKUP_PATH_BYTES];
    if (path_join(path, ent->d_name, child, sizeof(child)) != 0) {
      errno = ENAMETOOLONG;
      rc = -1;
    } else {
      rc = remove_tree(child);
    }
  }
  int saved = errno;
  closedir(dir);
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  return backup_rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
}

int path_join(const char* a, const char* b, char* out, size_t out_size) {
  if (a == nullptr || b == nullptr || out == nullptr || out_size == 0) return -1;
  size_t la = strlen(a);
  const char* sep = la > 0 && a[la - 1] == '/' ? "" : "/";
  int n = snprintf(out, out_size, "%s%s%s", a, sep, b);
  if (n < 0 || size_t(n) >= out_size || size_t(n) > BACKUP_PATH_BYTES - 1) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

void dirname_of(const char* path, char* out, size_t out_size) {
  if (out_size == 0) return;
  ledger_parent_dir(path != nullptr ? path : "", out, out_size);
}

int read_text_file(const char* path, char** out, size_t* len_out) {
  *out = nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char* buf = static_cast<char*>(malloc(BACKUP_TEXT_FILE_MAX_BYTES + 2));
  if (buf == nullptr) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  // One byte past the limit tells a file of exactly 1 MiB from a larger one.
  ssize_t got = ledger_read_full(fd, buf, BACKUP_TEXT_FILE_MAX_BYTES + 1);
  int saved = errno;
  close(fd);
  if (got < 0 || size_t(got) > BACKUP_TEXT_FILE_MAX_BYTES) {
    free(buf);
    errno = got < 0 ? saved : EFBIG;
    return -1;
  }
  buf[got] = 0;
  *out = buf;
  if (len_out != nullptr) *len_out = size_t(got);
  return 0;
}

void sha3_hex(const uint8_t digest[LEDGER_SHA3_256_BYTES], char hex_out[65]) {
  static const char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < LEDGER_SHA3_256_BYTES; i++) {
    hex_out[2 * i] = DIGITS[digest[i] >> 4];
    hex_out[2 * i + 1] = DIGITS[digest[i] & 15];
  }
  hex_out[64] = 0;
}

int sha3_unhex(const char* hex, uint8_t digest_out[LEDGER_SHA3_256_BYTES]) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < LEDGER_SHA3_256_BYTES; i++) {
    int hi = nibble(hex[2 * i]);
    int lo = hi < 0 ? -1 : nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    digest_out[i] = uint8_t(hi << 4 | lo);
  }
  return hex[64] == 0 ? 0 : -1;
}

int sha3_file(const char* path, uint64_t* size_out, char hex_out[65]) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t* buf = static_cast<uint8_t*>(malloc(BACKUP_IO_CHUNK_BYTES));
  if (buf == nullptr) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  Sha3State state;
  ledger_sha3_init(&state);
  uint64_t size = 0;
  int rc = 0;
  for (;;) {
    ssize_t got = ledger_read_full(fd, buf, BACKUP_IO_CHUNK_BYTES);
    if (got < 0) {
      rc = -1;
      break;
    }
    ledger_sha3_update(&state, buf, size_t(got));
    size += uint64_t(got);
    if (size_t(got) < BACKUP_IO_CHUNK_BYTES) break;
  }
  int saved = errno;
  free(buf);
  close(fd);
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  ledger_sha3_final(&state, digest);
  sha3_hex(digest, hex_out);
  *size_out = size;
  return 0;
}

}  // namespace obridb_backup
