// The live audit stream: a Unix-domain socket (mode 0600) whose subscribers receive every line appended after they
// connect, byte for byte as written to the file.
// Invariant: nothing is read from a subscriber and none can delay the log: the append sends without blocking and
// drops a subscriber that cannot take a whole line. Lock order: the log lock, then the stream lock.
// Callers: engine start (open), audit_log_close (close).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "security/ledger_audit.h"
#include "security/ledger_audit_internal.h"

namespace {

constexpr int STREAM_BACKLOG = 8;
constexpr uint32_t STREAM_FIRST_CAPACITY = 8;

bool add_subscriber(AuditStream* s, int fd) {
  std::lock_guard<std::mutex> hold(s->lock);
  if (s->count == s->capacity) {
    uint32_t grown = s->capacity != 0 ? s->capacity * 2 : STREAM_FIRST_CAPACITY;
    void* more = grown > s->capacity ? realloc(s->subscribers, size_t(grown) * sizeof(int)) : nullptr;
    if (more == nullptr) return false;
    s->subscribers = static_cast<int*>(more);
    s->capacity = grown;
  }
  s->subscribers[s->count++] = fd;
  return true;
}

void* audit_stream_accept_fn(void* arg) {
  auto* s = static_cast<AuditStream*>(arg);
  while (s->stop.load(std::memory_order_acquire) == 0) {
    int fd = accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;  // the close shut the socket down, or it failed for good
    }
    if (s->stop.load(std::memory_order_acquire) != 0 || !add_subscriber(s, fd)) close(fd);
  }
  return nullptr;
}

}  // namespace

int audit_log_open_stream(AuditLogState* log, const char* socket_path, char* err, size_t err_size) {
  if (err != nullptr && err_size > 0) err[0] = 0;
  if (log == nullptr || socket_path == nullptr) {
    audit_reason(err, err_size, "invalid arguments");
    return -1;
  }
  AuditStream* s = &log->stream;
  {
    std::lock_guard<std::mutex> hold(log->lock);
    if (log->fd < 0) {
      audit_reason(err, err_size, "stream requires an open audit log");
      return -1;
    }
    if (s->started) {
      audit_reason(err, err_size, "invalid arguments");
      return -1;
    }
  }
  size_t len = strlen(socket_path);
  if (len > AUDIT_STREAM_PATH_MAX) {
    audit_reason(err, err_size, "UDS path '%s' too long (max %zu)", socket_path, AUDIT_STREAM_PATH_MAX);
    return -1;
  }
  s->stop.store(0);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    audit_reason(err, err_size, "socket(AF_UNIX) failed: %s", strerror(errno));
    return -1;
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, socket_path, len + 1);
  unlink(socket_path);
  if (bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    close(fd);
    audit_reason(err, err_size, "bind '%s' failed: %s", socket_path, strerror(e));
    return -1;
  }
  // Past the bind, a failure removes the socket file it made.
  auto undo = [&](int e) {
    close(fd);
    unlink(socket_path);
    return strerror(e);
  };
  // The mode is set before listen, so no one can connect through a wider one.
  if (chmod(socket_path, 0600) != 0) {
    audit_reason(err, err_size, "chmod 0600 '%s' failed: %s", socket_path, undo(errno));
    return -1;
  }
  if (listen(fd, STREAM_BACKLOG) != 0) {
    audit_reason(err, err_size, "listen '%s' failed: %s", socket_path, undo(errno));
    return -1;
  }
  s->fd = fd;
  memcpy(s->path, socket_path, len + 1);
  int rc = pthread_create(&s->thread, nullptr, audit_stream_accept_fn, s);
  if (rc != 0) {
    s->fd = -1;
    s->path[0] = 0;
    audit_reason(err, err_size, "stream accept thread failed: %s", undo(rc));
    return -1;
  }
  std::lock_guard<std::mutex> hold(log->lock);
  s->started = 1;
  return 0;
}

void audit_log_close_stream(AuditLogState* log) {
  if (log == nullptr) return;
  AuditStream* s = &log->stream;
  {
    // Appends look at `started` under the log lock: after this none sends any more.
    std::lock_guard<std::mutex> hold(log->lock);
    if (!s->started) return;
    s->started = 0;
  }
  s->stop.store(1, std::memory_order_release);
  shutdown(s->fd, SHUT_RDWR);  // ends the blocked accept
  pthread_join(s->thread, nullptr);
  close(s->fd);
  unlink(s->path);
  s->fd = -1;
  s->path[0] = 0;
  std::lock_guard<std::mutex> hold(s->lock);
  for (uint32_t i = 0; i < s->count; i++)
    close(s->subscribers[i]);
  free(s->subscribers);
  s->subscribers = nullptr;
  s->count = 0;
  s->capacity = 0;
}
