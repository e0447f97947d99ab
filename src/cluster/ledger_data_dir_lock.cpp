// The data-directory lock: acquire (owner) and is-live test (tools), both over a fresh descriptor per call.
// Invariant: the lock file is never deleted or rewritten by a non-holder; a reader only ever reads the holder line.
// Callers: see ledger_data_dir_lock.h.
#include "cluster/ledger_data_dir_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int lock_path(const char* data_dir, char* out, size_t out_size) {
  if (data_dir == nullptr || data_dir[0] == 0) return -1;
  int n = snprintf(out, out_size, "%s/%s", data_dir, DATA_DIR_LOCK_FILE_NAME);
  if (n < 0 || size_t(n) >= out_size) return -1;
  return 0;
}

void set_text(char* text, size_t text_size, const char* fmt, const char* a, const char* b) {
  if (text == nullptr || text_size == 0) return;
  snprintf(text, text_size, fmt, a, b);
}

// Reads the holder line (the first line without its newline) into text; an unreadable file leaves it empty.
void read_holder(int fd, char* text, size_t text_size) {
  if (text == nullptr || text_size == 0) return;
  text[0] = 0;
  ssize_t n = pread(fd, text, text_size - 1, 0);
  if (n <= 0) return;
  text[n] = 0;
  char* nl = static_cast<char*>(memchr(text, '\n', size_t(n)));
  if (nl != nullptr) *nl = 0;
}

}  // namespace

int ledger_data_dir_lock_acquire(const char* data_dir, int* fd_out, char* text, size_t text_size) {
  if (fd_out == nullptr) return -1;
  *fd_out = -1;
  if (text != nullptr && text_size > 0) text[0] = 0;
  char path[DATA_DIR_LOCK_PATH_MAX];
  if (lock_path(data_dir, path, sizeof(path)) != 0) return -1;
  (void)mkdir(data_dir, 0755);  // an existing directory is the usual case
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_text(text, text_size, "open %s: %s", path, strerror(errno));
    return DATA_DIR_LOCK_ERROR;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      read_holder(fd, text, text_size);
      close(fd);
      return DATA_DIR_LOCK_HELD;
    }
    set_text(text, text_size, "flock %s: %s", path, strerror(err));
    close(fd);
    return DATA_DIR_LOCK_ERROR;
  }
  // The text only names the holder; a failed write leaves the lock in force.
  if (ftruncate(fd, 0) == 0) {
    char line[32];
    int n = snprintf(line, sizeof(line), "pid=%ld\n", long(getpid()));
    if (n > 0) (void)!pwrite(fd, line, size_t(n), 0);
  }
  *fd_out = fd;
  return DATA_DIR_LOCK_ACQUIRED;
}

int ledger_data_dir_is_live(const char* data_dir, char* text, size_t text_size) {
  if (text != nullptr && text_size > 0) text[0] = 0;
  char path[DATA_DIR_LOCK_PATH_MAX];
  if (lock_path(data_dir, path, sizeof(path)) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    close(fd);
    return 0;
  }
  int err = errno;
  if (err == EWOULDBLOCK) {
    read_holder(fd, text, text_size);
    close(fd);
    return 1;
  }
  close(fd);
  return -1;
}
