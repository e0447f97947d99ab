// Shard manifest: replay, run-file accounting, torn-tail trim and orphan sweep at open; appends of whole 48-byte
// records, each batch in one positioned write and one sync, rolled back by truncation when they fail.
// Invariant: the file only ever holds whole, CRC-checked records; a bad record anywhere, or a published run file
// the records do not account for, refuses the open -- changing nothing -- rather than serve an unproven live set.
// Callers: the shard run set (publish, merge, floor drop), serialised by its manifest lock.
#include "dedup/ledger_dedup_manifest.h"
#include "foundation/ledger_endian.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dedup/ledger_dedup_run_handle.h"
#include "foundation/ledger_assert.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"

struct ShardManifest {
  char dir[512];
  int fd;
  std::vector<RunManifestLive> live;  // append order; at most DEDUP_MANIFEST_MAX_LIVE
  uint64_t next_run_id;
  uint32_t broken;
};

namespace {

void encode_record(uint8_t* out, uint16_t op, uint64_t run_id, uint64_t count, uint64_t min_seq, uint64_t max_seq,
                   uint32_t reserved) {
  put_u32le(out, DEDUP_MANIFEST_MAGIC);
  put_u16le(out + 4, DEDUP_MANIFEST_VERSION);
  put_u16le(out + 6, op);
  put_u64le(out + 8, run_id);
  put_u64le(out + 16, count);
  put_u64le(out + 24, min_seq);
  put_u64le(out + 32, max_seq);
  put_u32le(out + 40, reserved);
  put_u32le(out + 44, wal_crc32(out, 44));
}

void live_add(ShardManifest* m, const RunManifestLive& e) {
  m->live.push_back(e);
  if (e.run_id >= m->next_run_id) m->next_run_id = e.run_id + 1;
}

void live_remove(ShardManifest* m, uint64_t run_id) {
  for (size_t i = 0; i < m->live.size(); i++) {
    if (m->live[i].run_id == run_id) {
      m->live.erase(m->live.begin() + long(i));
      return;
    }
  }
}

bool is_live(const ShardManifest* m, uint64_t run_id) {
  for (const auto& e : m->live) {
    if (e.run_id == run_id) return true;
  }
  return false;
}

// "run-<digits><suffix>" with 1 to 20 digits, the number fitting 64 bits.
bool parse_run_name(const char* name, const char* suffix, uint64_t* id) {
  size_t len = strlen(name), slen = strlen(suffix);
  if (len < 5 + slen || len > 24 + slen || strncmp(name, "run-", 4) != 0 || strcmp(name + len - slen, suffix) != 0)
    return false;
  uint64_t v = 0;
  for (size_t i = 4; i < len - slen; i++) {
    if (name[i] < '0' || name[i] > '9') return false;
    uint64_t d = uint64_t(name[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *id = v;
  return true;
}

int run_file_path(const ShardManifest* m, uint64_t run_id, const char* suffix, char* buffer, size_t size) {
  int n = snprintf(buffer, size, "%s/run-%012llu%s", m->dir, (unsigned long long)run_id, suffix);
  return n > 0 && size_t(n) < size ? 0 : -1;
}

// ids sorted ascending.
bool contains(const std::vector<uint64_t>& ids, uint64_t id) { return std::binary_search(ids.begin(), ids.end(), id); }

// Replays the whole records in file order into the live list; every removed id is noted (sorted). A record that
// fails its check anywhere refuses the open: the live set it would give is unproven.
int replay(ShardManifest* m, const char* path, off_t whole, std::vector<uint64_t>* removed) {
  LEDGER_ASSERT(whole % off_t(DEDUP_MANIFEST_RECORD_SIZE) == 0);  // the caller cut the torn tail off
  for (off_t off = 0; off < whole; off += DEDUP_MANIFEST_RECORD_SIZE) {
    uint8_t r[DEDUP_MANIFEST_RECORD_SIZE];
    const char* refusal = nullptr;
    if (pread(m->fd, r, sizeof(r), off) != ssize_t(sizeof(r))) {
      refusal = "cannot be read";
    } else if (get_u32le(r) != DEDUP_MANIFEST_MAGIC || get_u16le(r + 4) != DEDUP_MANIFEST_VERSION ||
               get_u32le(r + 44) != wal_crc32(r, 44)) {
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_manifest_corrupt",
                         "[dedup-run] %s: manifest record at offset %lld failed validation \xE2\x80\x94 refusing to "
                         "open rather than serve an unproven live set\n",
                         path, (long long)off);
      return -1;
    } else if (get_u16le(r + 6) == DEDUP_MANIFEST_OP_ADD) {
      if (m->live.size() >= DEDUP_MANIFEST_MAX_LIVE) {
        refusal = "would make more than 4096 runs live";
      } else {
        live_add(m, RunManifestLive{get_u64le(r + 8), get_u64le(r + 16), get_u64le(r + 24), get_u64le(r + 32),
                                    get_u32le(r + 40)});
      }
    } else if (get_u16le(r + 6) == DEDUP_MANIFEST_OP_REMOVE) {
      live_remove(m, get_u64le(r + 8));
      removed->push_back(get_u64le(r + 8));
    } else {
      refusal = "has an unknown operation";
    }
    if (refusal) {
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_manifest_refused",
                         "[dedup-run] %s: the record at offset %lld %s; refusing to open\n", path, (long long)off,
                         refusal);
      return -1;
    }
  }
  // Every record passed its checks, and an add past the cap was refused: the live set is within it.
  LEDGER_ASSERT(m->live.size() <= DEDUP_MANIFEST_MAX_LIVE);
  std::sort(removed->begin(), removed->end());
  return 0;
}

struct DirVerdict {
  std::vector<uint64_t> complete;                         // recorded runs whose file still has its pending name
  std::vector<std::pair<uint64_t, std::string>> orphans;  // never published, or removed and not yet unlinked
};

// Sorts the shard's run files against the replayed records. A run is written under its pending name and gets
// its final name only once its add record is synced, so a final-name run that no record names -- neither added
// nor removed -- means the manifest lost records: refuse, naming both, rather than delete a published run. A
// final name that holds no run header never held a run and goes.
int judge_run_files(const ShardManifest* m, const char* path, const std::vector<uint64_t>& removed, DirVerdict* v) {
  DIR* d = opendir(m->dir);
  if (!d) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_manifest_refused",
                       "[dedup-run] %s: cannot list its shard directory (%s); refusing to open\n", path,
                       strerror(errno));
    return -1;
  }
  std::vector<uint64_t> named;  // live runs present under their final name (sorted below)
  std::vector<std::pair<uint64_t, std::string>> pending;
  uint64_t lost = 0;
  char lost_path[800] = "";
  while (struct dirent* e = readdir(d)) {
    uint64_t id = 0;
    char run_path[800];
    snprintf(run_path, sizeof(run_path), "%s/%s", m->dir, e->d_name);
    if (parse_run_name(e->d_name, ".pending", &id)) {
      pending.emplace_back(id, e->d_name);
    } else if (!parse_run_name(e->d_name, ".sst", &id)) {
      continue;
    } else if (is_live(m, id)) {
      named.push_back(id);
    } else if (contains(removed, id) || dedup_run_path_has_header(run_path) != 1) {
      v->orphans.emplace_back(id, e->d_name);
    } else if (lost_path[0] == 0) {
      lost = id;
      snprintf(lost_path, sizeof(lost_path), "%s", run_path);
    }
  }
  closedir(d);
  std::sort(named.begin(), named.end());
  if (lost_path[0] != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_manifest_lost_records",
                       "[dedup-run] %s does not name run %llu, yet %s is a complete run file that no removal record "
                       "retired: the manifest has lost records (cut short, or restored from an older copy). Refusing "
                       "to open rather than delete a published run; nothing was modified. Put back a MANIFEST that "
                       "names the run; the tier can otherwise only be rebuilt from history segments that reach "
                       "genesis\n",
                       path, (unsigned long long)lost, lost_path);
    return -1;
  }
  for (const auto& [id, name] : pending) {
    if (is_live(m, id) && !contains(named, id)) {
      v->complete.push_back(id);
    } else {
      v->orphans.emplace_back(id, name);
    }
  }
  return 0;
}

// A size off the record grid is an append cut short by a crash: drop the partial record.
int trim_torn_tail(int fd, const char* path, off_t size) {
  long long tail = (long long)(size % off_t(DEDUP_MANIFEST_RECORD_SIZE));
  if (tail == 0) return 0;
  if (ftruncate(fd, size - tail) != 0 || ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_manifest_tail_trim_failed",
                       "[dedup-run] %s: cannot trim a torn %lld-byte manifest tail (%s); refusing to open rather "
                       "than append records off the record grid\n",
                       path, tail, strerror(errno));
    return -1;
  }
  ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_manifest_tail_trimmed",
                     "[dedup-run] %s: trimmed a torn %lld-byte tail (an append interrupted by a crash); the records "
                     "before it are intact\n",
                     path, tail);
  return 0;
}

int manifest_append(ShardManifest* m, const uint8_t* bytes, size_t len) {
  if (m->broken) {
    errno = EIO;
    return -1;
  }
  struct stat st;
  if (fstat(m->fd, &st) != 0) return -1;
  off_t pos = st.st_size;
  ssize_t n = pwrite(m->fd, bytes, len, pos);
  int err = 0;
  if (n != ssize_t(len)) {
    err = n < 0 && errno != 0 ? errno : EIO;
  } else if (ledger_sync_fd(m->fd, LEDGER_SYNC_FDATASYNC) != 0) {
    err = errno != 0 ? errno : EIO;
  } else {
    return 0;
  }
  // Roll back to exactly the previous records.
  int terr = 0;
  if (ftruncate(m->fd, pos) != 0 || ledger_sync_fd(m->fd, LEDGER_SYNC_FDATASYNC) != 0) terr = errno != 0 ? errno : EIO;
  if (terr != 0) {
    m->broken = 1;
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_manifest_tail_unrepaired",
                       "[dedup-run] %s/%s: an append failed (%s) and its partial bytes could not be truncated away "
                       "(%s); refusing every further manifest append until restart, whose open trims the tail\n",
                       m->dir, "MANIFEST", strerror(err), strerror(terr));
  }
  errno = err;
  return -1;
}

}  // namespace

int dedup_manifest_open(const char* shard_dir, ShardManifest** out) {
  if (!shard_dir || !out || strlen(shard_dir) >= 512 - 10) return -1;
  char path[600];
  snprintf(path, sizeof(path), "%s/MANIFEST", shard_dir);
  bool existed = access(path, F_OK) == 0;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (!existed && ledger_fsync_dir(shard_dir) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_manifest_dir_sync_failed",
                       "[dedup-run] directory fsync after creating %s failed: %s\n", path, strerror(errno));
    close(fd);
    unlink(path);
    return -1;
  }
  auto* m = new (std::nothrow) ShardManifest();
  if (!m) {
    close(fd);
    return -1;
  }
  snprintf(m->dir, sizeof(m->dir), "%s", shard_dir);
  m->fd = fd;
  m->next_run_id = 1;
  // Nothing is changed on disk until the records and the directory agree.
  struct stat st;
  std::vector<uint64_t> removed;
  if (fstat(fd, &st) != 0 ||
      replay(m, path, st.st_size - st.st_size % off_t(DEDUP_MANIFEST_RECORD_SIZE), &removed) != 0) {
    dedup_manifest_close(m);
    return -1;
  }
  DirVerdict verdict;
  if (judge_run_files(m, path, removed, &verdict) != 0 || trim_torn_tail(fd, path, st.st_size) != 0) {
    dedup_manifest_close(m);
    return -1;
  }
  for (uint64_t id : verdict.complete) {
    // Only a run the replayed records hold live may take its final name.
    LEDGER_ASSERT(is_live(m, id));
    char pending[600], final_path[600];
    run_file_path(m, id, ".pending", pending, sizeof(pending));
    run_file_path(m, id, ".sst", final_path, sizeof(final_path));
    if (rename(pending, final_path) != 0 || ledger_fsync_dir(shard_dir) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_publish_incomplete",
                         "[dedup-run] %s records run %llu, but its file %s cannot be moved to %s: %s; refusing to "
                         "open without it\n",
                         path, (unsigned long long)id, pending, final_path, strerror(errno));
      dedup_manifest_close(m);
      return -1;
    }
  }
  for (const auto& [id, name] : verdict.orphans) {
    char run_path[600];
    snprintf(run_path, sizeof(run_path), "%s/%s", shard_dir, name.c_str());
    if (unlink(run_path) == 0) {
      ledger_log_message(LOG_LEVEL_INFO, "dedup", "dedup_run_orphan_removed",
                         "[dedup-run] removed orphan run %llu (never published)\n", (unsigned long long)id);
    }
  }
  *out = m;
  return 0;
}

void dedup_manifest_close(ShardManifest* m) {
  if (!m) return;
  if (m->fd >= 0) close(m->fd);
  delete m;
}

int dedup_manifest_add(ShardManifest* m, const RunManifestLive* live) {
  if (!m || !live || m->live.size() >= DEDUP_MANIFEST_MAX_LIVE) return -1;
  return dedup_manifest_apply(m, live, nullptr, 0);
}

int dedup_manifest_remove(ShardManifest* m, uint64_t run_id) {
  if (!m) return -1;
  return dedup_manifest_apply(m, nullptr, &run_id, 1);
}

int dedup_manifest_apply(ShardManifest* m, const RunManifestLive* add, const uint64_t* remove_ids, size_t n) {
  if (!m || (n > 0 && !remove_ids)) return -1;
  if (!add && n == 0) return 0;
  if (add && m->live.size() >= DEDUP_MANIFEST_MAX_LIVE) return -1;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(((add ? 1 : 0) + n) * DEDUP_MANIFEST_RECORD_SIZE);
  } catch (...) {
    return -1;
  }
  size_t off = 0;
  if (add) {
    encode_record(bytes.data(), DEDUP_MANIFEST_OP_ADD, add->run_id, add->entry_count, add->min_seq, add->max_seq,
                  add->reserved);
    off += DEDUP_MANIFEST_RECORD_SIZE;
  }
  for (size_t i = 0; i < n; i++, off += DEDUP_MANIFEST_RECORD_SIZE) {
    encode_record(bytes.data() + off, DEDUP_MANIFEST_OP_REMOVE, remove_ids[i], 0, 0, 0, 0);
  }
  if (manifest_append(m, bytes.data(), bytes.size()) != 0) return -1;
  if (add) live_add(m, *add);
  for (size_t i = 0; i < n; i++) live_remove(m, remove_ids[i]);
  return 0;
}

uint32_t dedup_manifest_live_count(const ShardManifest* m) { return m ? uint32_t(m->live.size()) : 0; }

const RunManifestLive* dedup_manifest_live(const ShardManifest* m, uint32_t i) {
  if (!m || i >= m->live.size()) return nullptr;
  return &m->live[m->live.size() - 1 - i];
}

uint64_t dedup_manifest_next_run_id(const ShardManifest* m) { return m ? m->next_run_id : 0; }

uint64_t dedup_manifest_reserve_run_id(ShardManifest* m) { return m ? m->next_run_id++ : 0; }

uint64_t dedup_manifest_max_seq(const ShardManifest* m) {
  uint64_t best = 0;
  if (m) {
    for (const auto& e : m->live) best = e.max_seq > best ? e.max_seq : best;
  }
  return best;
}

int dedup_manifest_is_broken(const ShardManifest* m) { return m && m->broken ? 1 : 0; }

int dedup_manifest_run_path(const ShardManifest* m, uint64_t run_id, char* buffer, size_t size) {
  if (!m || !buffer || size == 0) return -1;
  return run_file_path(m, run_id, ".sst", buffer, size);
}

int dedup_manifest_pending_path(const ShardManifest* m, uint64_t run_id, char* buffer, size_t size) {
  if (!m || !buffer || size == 0) return -1;
  return run_file_path(m, run_id, ".pending", buffer, size);
}
