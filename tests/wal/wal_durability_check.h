// Durability checks shared by the WAL and engine tests, run from one process-wide sync observer:
// - the sync audit: before every sync of a registered WAL's segment file (and again when it completes) it reads
//   the frames written to that file since its last completed sync and fails the test when one of them is already
//   counted durable (its seq at or below the lane's durable seq, or its batch already marked locally durable):
//   an acknowledgement must never run ahead of the sync that makes it true. SIGKILL keeps the page cache, so a
//   kill alone never shows it.
// - the power-loss model of the forked crash tests: the child appends every completed sync (file identity and
//   the length the sync covered) to a ledger outside the data directory; before reopening, the parent cuts
//   every file back to that length and removes the files whose data no sync ever covered. The ledger's record
//   and the note logic live in foundation/ledger_fault_seams.h, so the daemon's switch writes the same records.
// After both, the observer calls the test's own hook (kill, veto, count), installed with set_sync_hook().
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

namespace waltest {

// A forked child that breaks the audit exits with this code; its parent's "killed by SIGKILL" check then fails.
constexpr int AUDIT_CHILD_EXIT = 97;

struct SyncAuditFile {
  uint64_t synced = 0;  // length the last completed sync covered
  uint64_t cut_ns = 0;  // when the file was last seen shorter than that (cut back)
};

struct SyncAudit {
  std::mutex mu;
  std::vector<std::pair<WalState*, std::string>> wals;  // registered logs and their resolved directories
  std::map<std::string, SyncAuditFile> files;
  std::atomic<uint64_t> frames_checked{0};
};

inline SyncAudit& sync_audit() {
  static SyncAudit audit;
  return audit;
}

inline const pid_t g_audit_main_pid = getpid();
inline std::atomic<LedgerSyncObserverFn> g_sync_hook{nullptr};
inline std::atomic<int> g_power_loss_fd{-1};

inline std::string fd_path(int fd) {
  char buf[4096];
  size_t n = ledger_fd_path(fd, buf, sizeof(buf));
  return std::string(buf, n);
}

inline std::string resolved_dir(const char* dir) {
  char buf[4096];
  return realpath(dir, buf) != nullptr ? std::string(buf) : std::string(dir);
}

inline void audit_violation(const std::string& what) {
  if (getpid() != g_audit_main_pid) {
    std::string line = "durability audit: " + what + "\n";
    (void)!write(2, line.data(), line.size());
    _exit(AUDIT_CHILD_EXIT);
  }
  ADD_FAILURE() << "durability audit: " << what;
}

// The registered log owning a segment path, and the lane it belongs to ("<dir>/lane_NN/<id>.wal").
inline WalState* audit_owner(const std::string& path, uint32_t* lane) {
  SyncAudit& a = sync_audit();
  for (auto it = a.wals.rbegin(); it != a.wals.rend(); ++it) {
    const std::string& dir = it->second;
    if (path.size() < dir.size() + 8 || path.compare(0, dir.size(), dir) != 0) continue;
    unsigned l = 0;
    char tail[8] = {};
    if (sscanf(path.c_str() + dir.size(), "/lane_%2u/%*16[0-9]%5s", &l, tail) != 2) continue;
    if (strcmp(tail, ".wal") != 0 || l >= wal_lane_count(it->first)) continue;
    *lane = l;
    return it->first;
  }
  return nullptr;
}

// The frames of `lane` in [from, to) of a segment must not be counted durable yet: called before a sync with
// everything written since the last completed one, and after a sync (before anything may complete on it) with
// what it covered. An io_uring sync is checked at both ends, so an answer given while it runs is caught too.
// The two checks that read the log's private state are compiled once (audit/wal_durability_audit.cpp) and linked
// into every test program, so the other folders' tests never see WalState.
// Fails the test for every pooled batch of `lane` with one of `seqs` (sorted) that was marked locally durable
// (not failed) at or after cut_ns: its waiter was released ahead of the sync that makes it true.
void audit_released_early(WalState* wal, uint32_t lane, const std::vector<uint64_t>& seqs, uint64_t cut_ns,
                          const std::string& where, const char* when);

inline void audit_range(WalState* wal, uint32_t lane, const std::string& path, int fd, const SyncAuditFile& file,
                        uint64_t from, uint64_t to, const char* when) {
  uint8_t seg[WAL_SEGMENT_HEADER_SIZE];
  uint32_t tag_len = 0;
  if (pread(fd, seg, sizeof(seg), 0) == (ssize_t)sizeof(seg) && (seg[WAL_SEG_OFF_FLAGS] & WAL_SEGMENT_FLAG_SEALED))
    tag_len = WAL_SEAL_TAG_BYTES;
  // Frames start at 64 plus multiples of 512.
  uint64_t off = WAL_SEGMENT_HEADER_SIZE;
  if (from > off) off += (from - off + WAL_FRAME_ALIGN - 1) / WAL_FRAME_ALIGN * WAL_FRAME_ALIGN;
  std::vector<uint64_t> seqs;
  uint64_t durable = wal_lane_durable_seq(wal, lane);
  std::string where = path + ": lane " + std::to_string(lane) + " seq ";
  while (off + WAL_FRAME_HEADER_SIZE <= to) {
    uint8_t hdr[WAL_FRAME_HEADER_SIZE];
    WalFrameHeader h;
    if (pread(fd, hdr, sizeof(hdr), off_t(off)) != (ssize_t)sizeof(hdr) ||
        wal_frame_header_decode(hdr, sizeof(hdr), &h) != 0) {
      off += WAL_FRAME_ALIGN;
      continue;
    }
    off += wal_frame_aligned_size(h.payload_len, tag_len);
    if (h.lane != lane || h.batch_seq == 0) continue;
    sync_audit().frames_checked.fetch_add(1);
    seqs.push_back(h.batch_seq);
    if (h.batch_seq <= durable) {
      audit_violation(where + std::to_string(h.batch_seq) + " is counted durable (durable seq " +
                      std::to_string(durable) + ") " + when + " its sync");
    }
  }
  // With async_flush a batch is answered at write time by design; otherwise its local durability is the sync's.
  if (seqs.empty() || wal_async_flush(wal)) return;
  std::sort(seqs.begin(), seqs.end());
  audit_released_early(wal, lane, seqs, file.cut_ns, where, when);
}

inline void audit_before(WalState* wal, uint32_t lane, const std::string& path, int fd, uint64_t size) {
  SyncAuditFile& file = sync_audit().files[path];
  if (size < file.synced) {
    file.synced = size;
    file.cut_ns = ledger_mono_ns();
  }
  audit_range(wal, lane, path, fd, file, file.synced, size, "before");
}

inline void audit_after(WalState* wal, uint32_t lane, const std::string& path, int fd, uint64_t covered) {
  SyncAuditFile& file = sync_audit().files[path];
  if (covered > file.synced) audit_range(wal, lane, path, fd, file, file.synced, covered, "at the end of");
  file.synced = std::max(file.synced, covered);
}

// The in-process power loss: from a node's power-off to its cut, every sync under its directory fails, so
// nothing it does after the power went (a synced temporary renamed into place included) reaches its disk.
struct PowerOff {
  std::mutex mu;
  std::string dir;
};
inline PowerOff& power_off_state() {
  static PowerOff p;  // per process, as the sync observer is
  return p;
}
inline bool powered_off(int fd) {
  PowerOff& p = power_off_state();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.dir.empty()) return false;
  std::string path = fd_path(fd);
  return path.size() >= p.dir.size() && path.compare(0, p.dir.size(), p.dir) == 0 &&
         (path.size() == p.dir.size() || path[p.dir.size()] == '/');
}

inline int durability_observer(int fd, int kind, int phase) {
  if (phase == LEDGER_SYNC_PHASE_BEFORE && powered_off(fd)) return 1;
  SyncAudit& a = sync_audit();
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    any = !a.wals.empty();
  }
  int ledger = g_power_loss_fd.load();
  if (any || ledger >= 0) {
    struct stat st;
    bool have = fstat(fd, &st) == 0;
    bool regular = have && S_ISREG(st.st_mode);
    std::string path = regular ? fd_path(fd) : std::string();
    // An io_uring sync names the end it covered; a blocking one covers what the file held before it began.
    uint64_t covered = 0;
    if (regular) {
      int64_t bound = phase == LEDGER_SYNC_PHASE_AFTER ? g_ledger_sync_after_bound.load() : -1;
      covered = power_loss_sync_covered(fd, phase, uint64_t(st.st_size), bound);
    }
    if (phase == LEDGER_SYNC_PHASE_BEFORE && regular) {
      std::lock_guard<std::mutex> lock(a.mu);
      uint32_t lane = 0;
      if (WalState* wal = audit_owner(path, &lane)) audit_before(wal, lane, path, fd, uint64_t(st.st_size));
    } else if (phase == LEDGER_SYNC_PHASE_AFTER && regular) {
      std::lock_guard<std::mutex> lock(a.mu);
      uint32_t lane = 0;
      if (WalState* wal = audit_owner(path, &lane)) audit_after(wal, lane, path, fd, covered);
    }
    if (ledger >= 0 && have) power_loss_note_sync(ledger, fd, phase, &st, covered);
  }
  LedgerSyncObserverFn hook = g_sync_hook.load();
  return hook != nullptr ? hook(fd, kind, phase) : 0;
}

inline void use_durability_observer() { g_ledger_sync_observer = durability_observer; }

// Installs the test's own hook behind the checks (nullptr removes it).
inline void set_sync_hook(LedgerSyncObserverFn hook) {
  g_sync_hook = hook;
  use_durability_observer();
}

// Notes every segment file `wal` holds open as synced at its present length (the audit's mutex held).
void audit_note_open_segments_locked(WalState* wal);

// Audits every segment sync of `wal` until audit_unregister; files present now count as synced.
inline void audit_register(WalState* wal) {
  if (wal == nullptr) return;
  SyncAudit& a = sync_audit();
  {
    std::lock_guard<std::mutex> lock(a.mu);
    a.wals.emplace_back(wal, resolved_dir(wal_dir(wal)));
    audit_note_open_segments_locked(wal);
  }
  if (g_ledger_sync_observer == nullptr) use_durability_observer();
}

inline void audit_unregister(WalState* wal) {
  SyncAudit& a = sync_audit();
  std::lock_guard<std::mutex> lock(a.mu);
  for (size_t i = 0; i < a.wals.size(); i++) {
    if (a.wals[i].first != wal) continue;
    std::string prefix = a.wals[i].second + "/";
    for (auto it = a.files.begin(); it != a.files.end();) {
      it = it->first.compare(0, prefix.size(), prefix) == 0 ? a.files.erase(it) : std::next(it);
    }
    a.wals.erase(a.wals.begin() + long(i));
    return;
  }
}

// The power-loss model of one forked child. Built in the parent before the fork (the files then present count
// as durable), armed in the child, applied by the parent once the child is gone:
// - a file a sync covered is cut back to the length of its last completed sync (found by path and inode, or by
//   inode alone for a file renamed after its sync);
// - a file no file sync ever covered is emptied when a sync of its directory named it, and removed otherwise: a
//   power loss may leave nothing of its data, and for every reader here (segments, registries) an absent file
//   and an empty one read the same; a file present before the fork and only renamed since keeps its length;
// - renames, unlinks and in-place overwrites of synced bytes are left as the kill left them (a power loss
//   before the directory sync could also undo a rename; nothing acknowledged depends on that here).
// The in-process form (default-constructed) serves engines that stay in this process: armed at once, with no
// baseline (every file counts by its syncs alone), and cut one node's directory at a time with apply_under(),
// counting only the records before a mark (record_count() taken at the moment of the power loss).
struct PowerLoss {
  struct Known {
    uint64_t ino;
    uint64_t length;
  };
  std::string root;
  std::string ledger_path;
  std::map<std::string, Known> baseline;

  int in_process_fd = -1;  // the ledger this process writes, in the in-process form

  explicit PowerLoss(const std::string& data_root) : root(resolved_dir(data_root.c_str())) {
    make_ledger();
    for (const auto& [path, st] : files())
      baseline[path] = Known{uint64_t(st.st_ino), uint64_t(st.st_size)};
  }
  PowerLoss() {
    make_ledger();
    in_process_fd = open(ledger_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (in_process_fd < 0) abort();
    g_power_loss_fd = in_process_fd;
    use_durability_observer();
  }
  // The in-process form must outlive every engine it records: nothing may sync into a closed ledger.
  ~PowerLoss() {
    if (in_process_fd >= 0) {
      int expected = in_process_fd;
      g_power_loss_fd.compare_exchange_strong(expected, -1);
      close(in_process_fd);
    }
    unlink(ledger_path.c_str());
  }
  PowerLoss(const PowerLoss&) = delete;
  PowerLoss& operator=(const PowerLoss&) = delete;

  void make_ledger() {
    const char* base = getenv("TMPDIR");
    std::string t = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/obridb-powerloss-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    if (fd < 0) abort();
    close(fd);
    ledger_path = buf.data();
  }

  // Regular files under the root, by path.
  std::map<std::string, struct stat> files() const { return files_under(root); }

  static std::map<std::string, struct stat> files_under(const std::string& dir) {
    static thread_local std::map<std::string, struct stat>* out = nullptr;
    std::map<std::string, struct stat> found;
    out = &found;
    nftw(
        dir.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) {
          if (type == FTW_F && S_ISREG(st->st_mode)) (*out)[p] = *st;
          return 0;
        },
        16, FTW_PHYS);
    out = nullptr;
    return found;
  }

  const Known* baseline_by_inode(uint64_t ino) const {
    for (const auto& [path, known] : baseline)
      if (known.ino == ino) return &known;
    return nullptr;
  }

  // In the child, right after the fork.
  void arm_child() {
    g_power_loss_fd = open(ledger_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    use_durability_observer();
  }

  // The power of the node under dir goes now (in-process form): its later syncs fail until power_on(). Answers
  // the mark: the records completed before it.
  size_t power_off(const std::string& dir) {
    PowerOff& p = power_off_state();
    std::lock_guard<std::mutex> lock(p.mu);
    p.dir = resolved_dir(dir.c_str());
    return record_count();
  }
  void power_on() {
    PowerOff& p = power_off_state();
    std::lock_guard<std::mutex> lock(p.mu);
    p.dir.clear();
  }

  // The whole records in the ledger now: a mark that apply_under() counts up to.
  size_t record_count() const {
    struct stat st;
    return stat(ledger_path.c_str(), &st) == 0 ? size_t(st.st_size) / POWER_LOSS_RECORD_SIZE : 0;
  }

  // The first `limit` records (all by default).
  std::vector<PowerLossRecord> records(size_t limit = SIZE_MAX) const {
    std::vector<PowerLossRecord> out;
    int fd = open(ledger_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    uint8_t bytes[POWER_LOSS_RECORD_SIZE];
    PowerLossRecord rec;
    while (out.size() < limit && ledger_read_full(fd, bytes, sizeof(bytes)) == (ssize_t)sizeof(bytes) &&
           power_loss_record_decode(bytes, sizeof(bytes), &rec) == 0)
      out.push_back(rec);  // a torn last record is dropped
    close(fd);
    return out;
  }

  // In the parent, after the child is gone: drops what a power loss would drop. Returns the files changed.
  uint32_t apply() { return apply_under(root, SIZE_MAX); }

  // The same for the files under dir alone, counting only the first record_limit records (the syncs completed
  // before the power loss): the files changed, and in *bytes_dropped (when given) the bytes cut or removed.
  uint32_t apply_under(const std::string& dir, size_t record_limit, uint64_t* bytes_dropped = nullptr) {
    std::vector<PowerLossRecord> recs = records(record_limit);
    uint32_t changed = 0;
    uint64_t dropped = 0;
    for (const auto& [path, st] : files_under(resolved_dir(dir.c_str()))) {
      const PowerLossRecord* by_path = nullptr;
      const PowerLossRecord* by_ino = nullptr;
      bool named = false;
      for (const PowerLossRecord& r : recs) {
        if (r.dev != uint64_t(st.st_dev) || r.ino != uint64_t(st.st_ino)) continue;
        if (r.flags & POWER_LOSS_NAME_ONLY) {
          named = true;
          continue;
        }
        by_ino = &r;
        if (path == r.path) by_path = &r;
      }
      const PowerLossRecord* rec = by_path != nullptr ? by_path : by_ino;
      uint64_t keep = 0;
      if (rec != nullptr) {
        keep = rec->length;
      } else if (auto it = baseline.find(path); it != baseline.end() && it->second.ino == uint64_t(st.st_ino)) {
        keep = it->second.length;
      } else if (const Known* renamed = baseline_by_inode(uint64_t(st.st_ino))) {
        keep = renamed->length;  // a durable file the child only renamed: its data was synced before the fork
      } else if (named) {
        keep = 0;
      } else {
        EXPECT_EQ(0, unlink(path.c_str())) << path;
        changed++;
        dropped += uint64_t(st.st_size);
        continue;
      }
      if (uint64_t(st.st_size) > keep) {
        EXPECT_EQ(0, truncate(path.c_str(), off_t(keep))) << path;
        changed++;
        dropped += uint64_t(st.st_size) - keep;
      }
    }
    if (bytes_dropped != nullptr) *bytes_dropped = dropped;
    return changed;
  }
};

}  // namespace waltest
