// The term and vote file cluster_raft.meta: 32 bytes, little-endian, replaced whole through a synced temporary
// file, a rename and a synced directory; and the fault latch a failed replacement sets.
// Invariant: a persist that answered 0 is on disk; one that failed left the previous record in place (only the
// temporary file can remain, and the next load removes it). No node acts on a term or vote before its persist.
// Callers: cluster_init (load, the first term of a node alone), and every term or vote change.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

namespace {

constexpr size_t OFF_MAGIC = 0, OFF_TERM = 8, OFF_VOTED_FOR = 16, OFF_RESERVED = 20, OFF_FENCE_SPAN = 24;
static_assert(OFF_FENCE_SPAN + 8 == CLUSTER_RAFT_META_SIZE);
constexpr size_t DIR_NAME_MAX = 1023;

// Test switch: 0 off, 1 fail before writing, 2 fail after the temporary file was synced (per process, tests only).
std::atomic<int> g_raft_meta_fail_mode{0};

bool tmp_path_of(const char* path, char* out, size_t size) {
  int n = snprintf(out, size, "%s.tmp", path);
  return n > 0 && size_t(n) < size;
}

// Makes the rename durable: the directory is the path up to its last '/'.
int sync_parent_dir(const char* path) {
  const char* slash = strrchr(path, '/');
  char dir[DIR_NAME_MAX + 1];
  size_t len = slash == nullptr ? 1 : (slash == path ? 1 : size_t(slash - path));
  if (len > DIR_NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (slash == nullptr) {
    memcpy(dir, ".", 2);
  } else if (slash == path) {
    memcpy(dir, "/", 2);
  } else {
    memcpy(dir, path, len);
    dir[len] = 0;
  }
  if (dir[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  return ledger_fsync_dir(dir);  // the sync observer sees it as (descriptor, 1, phase)
}

}  // namespace

int cluster_load_raft_state_ex(ClusterState* cluster, uint64_t* term, uint32_t* voted_for, uint64_t* fence_span) {
  if (cluster == nullptr || cluster->raft_meta_path[0] == 0) return -1;
  const char* path = cluster->raft_meta_path;
  char tmp[CLUSTER_PATH_BYTES + 8];
  if (tmp_path_of(path, tmp, sizeof(tmp))) (void)unlink(tmp);  // a crash mid-persist leaves only this behind
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 1 : -1;
  uint8_t record[CLUSTER_RAFT_META_SIZE] = {};
  ssize_t got = ledger_read_full(fd, record, sizeof(record));
  close(fd);
  if (got < 0) return -1;
  uint64_t magic = size_t(got) >= 8 ? get_u64le(record + OFF_MAGIC) : 0;
  if (magic == CLUSTER_RAFT_META_MAGIC_V1) {
    ledger_log_message(LOG_LEVEL_FATAL, "cluster", "raft_meta_version_refused",
                       "[cluster] FATAL: %s is a version-1 raft meta record; this build reads version 2 only. "
                       "Recreate the store, or wipe this node and re-seed it from a peer\n",
                       path);
    return -1;
  }
  if (magic != CLUSTER_RAFT_META_MAGIC_V2 || size_t(got) != CLUSTER_RAFT_META_SIZE) return -1;
  if (term != nullptr) *term = get_u64le(record + OFF_TERM);
  if (voted_for != nullptr) *voted_for = get_u32le(record + OFF_VOTED_FOR);
  if (fence_span != nullptr) *fence_span = get_u64le(record + OFF_FENCE_SPAN);
  return 0;
}

int cluster_load_raft_state(ClusterState* cluster, uint64_t* term, uint32_t* voted_for) {
  return cluster_load_raft_state_ex(cluster, term, voted_for, nullptr);
}

int cluster_persist_raft_state(ClusterState* cluster, uint64_t term, uint32_t voted_for) {
  if (cluster == nullptr || cluster->raft_meta_path[0] == 0 || g_raft_meta_fail_mode.load() == 1) {
    errno = EIO;
    return -1;
  }
  const char* path = cluster->raft_meta_path;
  char tmp[CLUSTER_PATH_BYTES + 8];
  if (!tmp_path_of(path, tmp, sizeof(tmp))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  uint8_t record[CLUSTER_RAFT_META_SIZE] = {};
  put_u64le(record + OFF_MAGIC, CLUSTER_RAFT_META_MAGIC_V2);
  put_u64le(record + OFF_TERM, term);
  put_u32le(record + OFF_VOTED_FOR, voted_for);
  put_u32le(record + OFF_RESERVED, 0);
  put_u64le(record + OFF_FENCE_SPAN, cluster->vote_fence_span_ms);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (ledger_write_full(fd, record, sizeof(record)) != 0) {
    int err = errno;
    close(fd);
    (void)unlink(tmp);
    errno = err;
    return -1;
  }
  int rc = ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC);  // observed as (descriptor, 0, phase)
  int err = errno;
  if (close(fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    (void)unlink(tmp);
    errno = err;
    return -1;
  }
  if (g_raft_meta_fail_mode.load() == 2) {
    errno = EIO;  // the synced temporary file stays, as after a crash between the sync and the rename
    return -1;
  }
  if (rename(tmp, path) != 0) {
    err = errno;
    (void)unlink(tmp);
    errno = err;
    return -1;
  }
  return sync_parent_dir(path);
}

void cluster_mark_raft_meta_fault_locked(ClusterState* cluster) {
  if (cluster == nullptr) return;
  wal_set_local_open_term(cluster->wal, 0);
  cluster->raft_meta_fault.store(1);
  cluster->role.store(RAFT_ROLE_FOLLOWER);
  cluster->leader_id.store(0);
  cluster_election_round_clear_locked(cluster);
  uint64_t now = ledger_now_ms();
  cluster->last_leader_contact_ms = now;
  schedule_new_election_deadline(cluster, now);
  if (cluster->sync_ready) pthread_cond_broadcast(&cluster->election_cond);
}

void cluster_test_set_raft_meta_fail(int mode) { g_raft_meta_fail_mode.store(mode >= 0 && mode <= 2 ? mode : 0); }
