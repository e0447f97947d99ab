// The audit log seam of this build: the log, its stream and watermark appends are not built yet, so every
// operation that would claim an effect refuses with a reason; the watermark key decoder is complete.
// Invariant: an enabled audit log never silently runs without one: open fails, so the engine start fails.
// Callers: engine start and shutdown.
#include "security/ledger_audit.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {
void reason(char* err, size_t err_size, const char* text) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", text);
}
}  // namespace

int audit_log_open(AuditLog* log, const char* path, uint32_t flags, uint32_t reserved, char* err, size_t err_size) {
  (void)path;
  (void)flags;
  (void)reserved;
  if (log != nullptr) *log = AuditLog{};
  // TODO: the hash-chained audit log file lands with the audit work.
  reason(err, err_size, "the audit log is not available in this build");
  return -1;
}

int audit_log_open_stream(AuditLog* log, const char* socket_path, char* err, size_t err_size) {
  (void)log;
  (void)socket_path;
  // TODO: the live audit stream socket lands with the audit work.
  reason(err, err_size, "the audit stream is not available in this build");
  return -1;
}

int audit_log_append(AuditLog* log, uint64_t ts_ns, const char* principal, const char* role, const char* peer,
                     uint32_t op, const uint8_t* payload, uint32_t payload_len, uint32_t result) {
  (void)log;
  (void)ts_ns;
  (void)principal;
  (void)role;
  (void)peer;
  (void)op;
  (void)payload;
  (void)payload_len;
  (void)result;
  // TODO: the hash-chained record (with the payload's digest, never the payload) lands with the audit work. The
  // log is never open in this build, so nothing can be appended.
  return -1;
}

void audit_log_close(AuditLog* log) {
  if (log == nullptr) return;
  *log = AuditLog{};
}

int audit_log_chain_head(AuditLog* log, uint64_t* seq_out, uint8_t hash_out[AUDIT_HEAD_HASH_BYTES]) {
  if (seq_out != nullptr) *seq_out = 0;
  if (hash_out != nullptr) memset(hash_out, 0, AUDIT_HEAD_HASH_BYTES);
  if (log == nullptr || !log->open) return -1;
  // TODO: reading the chain head lands with the audit log file.
  return -1;
}

int audit_log_verify(const char* path, char* err, size_t err_size) {
  (void)path;
  // TODO: the chain check lands with the audit log file.
  reason(err, err_size, "audit log verification is not available in this build");
  return -1;
}

int audit_log_reopen(AuditLog* log) {
  errno = log == nullptr ? EINVAL : ENOTSUP;
  return -1;
}
