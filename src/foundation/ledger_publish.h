// Publishing a file whole: written under a temporary name, synced, renamed over the final name, and the
// directory synced, so a reader sees either the previous file or the complete new one, never a torn one.
// Invariant: a failure before the rename removes the temporary and leaves the previous file untouched; every
// sync goes through ledger_durable.h, so crash tests can veto or kill at it.
// Callers: every writer that replaces a small durable file (registries, manifests, checkpoints, markers).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

constexpr size_t LEDGER_PUBLISH_PATH_MAX = 1024;

enum LedgerPublishResult : int {
  LEDGER_PUBLISH_OK = 0,
  // Nothing was published: the previous file is untouched and the temporary is gone. errno says why.
  LEDGER_PUBLISH_FAILED = 1,
  // The new file is in place but the directory sync failed, so its name may not survive a power loss.
  LEDGER_PUBLISH_DIR_SYNC_FAILED = 2,
  // The final or temporary path does not fit LEDGER_PUBLISH_PATH_MAX (or the temporary could not be named).
  LEDGER_PUBLISH_PATH_TOO_LONG = 3,
};

// Steps a fault hook is asked about, in order, with the publication's fault site; a non-zero answer fails the
// step as an I/O error would.
enum LedgerPublishStep : int {
  LEDGER_PUBLISH_STEP_WRITE = 0,
  LEDGER_PUBLISH_STEP_SYNC = 1,
  LEDGER_PUBLISH_STEP_RENAME = 2,
};
typedef int (*LedgerPublishFaultFn)(int step, uint32_t site);

// One publication in progress. fd is the open temporary; write through it or with ledger_publish_write.
struct LedgerPublish {
  int fd = -1;
  int sync_kind = 1;  // LEDGER_SYNC_FSYNC; LEDGER_SYNC_FDATASYNC where the caller's format allows it
  int failed = 0;     // a write failed: commit removes the temporary and reports LEDGER_PUBLISH_FAILED
  int saved_errno = 0;
  LedgerPublishFaultFn fault = nullptr;
  uint32_t fault_site = 0;
  char path[LEDGER_PUBLISH_PATH_MAX] = {0};
  char tmp_path[LEDGER_PUBLISH_PATH_MAX] = {0};
};

// Opens the temporary (tmp_path, or "<path>.tmp" when null) truncated, with mode. LEDGER_PUBLISH_OK, else
// FAILED or PATH_TOO_LONG with nothing left behind.
LedgerPublishResult ledger_publish_begin(LedgerPublish* pub, const char* path, const char* tmp_path, mode_t mode);
// Appends len bytes; a failure is remembered for commit. 0, or -1 with errno.
int ledger_publish_write(LedgerPublish* pub, const void* data, size_t len);
// Syncs and closes the temporary, renames it over the path and syncs the directory.
LedgerPublishResult ledger_publish_commit(LedgerPublish* pub);
// Closes and removes the temporary; the previous file stays. Safe after a commit (does nothing then).
void ledger_publish_abort(LedgerPublish* pub);

// The whole publication of head then body (either may be empty) in one call, with the given fault hook and site.
LedgerPublishResult ledger_publish_file(const char* path, const void* head, size_t head_len, const void* body,
                                        size_t body_len, mode_t mode, LedgerPublishFaultFn fault, uint32_t fault_site);

// The directory that holds path: up to its last '/', "/" for a file in the root, "." for a bare name.
void ledger_parent_dir(const char* path, char* out, size_t out_size);
