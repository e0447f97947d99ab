// Incremental partition-index checkpoints: per-bucket fingerprints of the chain this process published decide
// which buckets a delta rewrites; a new base is written whenever a delta is not safe or not worth it.
// Invariant: a delta is written only against the manifest this process itself published and that is still
// on disk unchanged; any failure forgets the fingerprints so the next checkpoint starts a fresh base.
// Callers: the committed-WAL checkpoint writer (pidx_incremental = 1), boot recovery (forget), metrics (stats).
#include "store/ledger_pidx_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

// Odd, so i * GOLDEN takes a different value for each i modulo 2^64. Key derivation and the chain
// id search both step by it and so never feed mix the same input twice in a run.
constexpr uint64_t GOLDEN = 0x9e3779b97f4a7c15ULL;

// Each step is invertible (an xor with a right shift, a multiply by an odd constant), so different
// inputs always give different outputs. Zero maps to zero.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Multiplies to 128 bits and xors the two halves, so high product bits are not lost: fold(2^63, 4)
// is 2^65, whose halves are 0 and 2, giving 2. A zero operand gives 0 whatever the other one is,
// which is why fields are xored with keys first.
uint64_t fold(uint64_t x, uint64_t y) {
  unsigned __int128 p = (unsigned __int128)x * y;
  return uint64_t(p) ^ uint64_t(p >> 64);
}

struct ChainKeys {
  uint64_t seed = 0;
  uint64_t k[10] = {};  // k[1]..k[9]
  // The keys depend on the chain id alone, so fingerprints compare only within one chain. The | 1
  // keeps a key from being zero, so a zero field still enters its fold as a nonzero operand.
  void derive(uint64_t chain_id) {
    seed = mix(chain_id ^ 0xbb67ae8584caa73bULL);
    for (uint32_t i = 1; i <= 9; ++i)
      k[i] = mix(seed + i * GOLDEN) | 1;
  }
  // Hashes one row; callers add the results per bucket. In w, kind 1, phase 2 and result -1 pack
  // to 0xFFFFFFFF00000201. Outside location mode the location counts as 0, so a row that merely
  // moved does not mark its bucket as changed. A row whose location is 0 hashes the same in both
  // modes.
  uint64_t fingerprint(const PartitionEntry& e, bool location_mode) const {
    uint64_t w = uint64_t(e.kind) | (uint64_t(e.phase) << 8) | (uint64_t(uint32_t(e.result)) << 32);
    uint64_t loc = location_mode ? e.location : 0;
    uint64_t acc = k[9] ^ fold(get_u64le(e.id) ^ k[1], get_u64le(e.id + 8) ^ k[2]) ^
                   fold(get_u64le(e.id + 16) ^ k[3], get_u64le(e.id + 24) ^ k[4]) ^ fold(w ^ k[5], e.deadline ^ k[6]) ^
                   fold(e.seq ^ k[7], loc ^ k[8]);
    return fold(acc, 0x9fb21c651e98df25ULL);
  }
};

struct PidxChainCache {
  char dir[512] = {};
  bool valid = false;
  // One sum per bucket, partition_count << shift in all, indexed by bucket number. An empty bucket
  // holds 0. They describe the published chain, so they change only after a manifest has been
  // published.
  std::vector<uint64_t> fingerprints;
  uint64_t chain_id = 0;
  ChainKeys keys;
  uint32_t partition_count = 0;
  uint32_t shift = 0;
  // The mode the fingerprints were taken in. A delta pass starts in this mode, since the other one
  // would change the sum of buckets that hold located rows.
  bool location_mode = false;
  uint64_t base_size = 0;
  uint64_t delta_bytes = 0;
  std::unique_ptr<PidxChainManifest> manifest = std::make_unique<PidxChainManifest>();
  PidxChainStats stats{};  // g_chain_stats_mu; kept when the cache is invalidated

  // Swapping with an empty vector gives the memory back, which clear() would not. The chain id and
  // manifest keep their old values and must not be used while valid is false.
  void invalidate() {
    valid = false;
    std::vector<uint64_t>().swap(fingerprints);
  }
};

// Per process: a cache keyed by directory, whichever engine writes there; guarded by g_chain_mu; never pruned.
std::vector<std::unique_ptr<PidxChainCache>> g_chain_caches;
// Guards every cache's statistics and (with g_chain_mu) the list's growth, so a reader never waits for a write.
std::mutex g_chain_stats_mu;

// The caller must hold g_chain_mu. A returned pointer stays good after later growth, because the
// vector moves only the owning pointers and entries are not removed.
PidxChainCache* cache_for(const char* dir, bool create) {
  for (auto& c : g_chain_caches)
    if (strcmp(c->dir, dir) == 0) return c.get();
  if (!create) return nullptr;
  auto c = std::make_unique<PidxChainCache>();
  snprintf(c->dir, sizeof(c->dir), "%s", dir);
  // Growth also needs the statistics mutex, because pidx_store_chain_stats walks the list holding
  // only that one.
  std::lock_guard<std::mutex> stats_lock(g_chain_stats_mu);
  g_chain_caches.push_back(std::move(c));
  return g_chain_caches.back().get();
}

// Smallest k with 2^k >= v: 5 gives 3, 8 gives 3, and both 0 and 1 give 0. The 64-bit shift lets
// the loop end for v above 2^31.
uint32_t ceil_log2(uint32_t v) {
  uint32_t k = 0;
  while ((uint64_t(1) << k) < v)
    ++k;
  return k;
}

// Buckets hold about eight live rows at most, and a chain never has more than 2^25 buckets.
uint32_t base_shift(uint32_t partition_count, uint64_t live) {
  uint32_t k = ceil_log2(partition_count);
  // No split is needed when eight rows per partition already cover the live count, and none is
  // possible above 2^24 partitions. Past this test limit is at least 1. With 1024 partitions and
  // 100000 live rows, s = 3 covers 65536 and s = 4 covers 131072, so the result is 4.
  if (k > 24 || uint64_t(partition_count) * 8 >= live) return 0;
  uint32_t limit = PIDX_CHAIN_MAX_BUCKET_BITS - k;
  uint32_t s = 1;
  while (s < limit && (uint64_t(partition_count) << s) * 8 < live)
    ++s;
  return s;
}

// Locks one partition at a time, so the total is not a snapshot of a single moment and may differ
// from the rows a later pass finds. It is capped at 2^32 - 1.
uint64_t count_live(PartitionIndex* index) {
  uint64_t live = 0;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    partition_lock(&index->slabs[p]);
    live += pidx_slab_used_locked(&index->slabs[p]);
    partition_unlock(&index->slabs[p]);
  }
  return live > 0xFFFFFFFFull ? 0xFFFFFFFFull : live;
}

bool index_has_pending(PartitionIndex* index) { return partition_count_pending(index) > 0; }

// Tells whether a file in dir already carries this chain id, whatever follows it in the name. A
// directory that cannot be opened returns false with listed set to false, so the caller can tell
// it from a real absence.
bool name_prefix_taken(const char* dir, uint64_t chain_id, bool* listed) {
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "partition_idx.chain.%016llx.", (unsigned long long)chain_id);
  DIR* d = opendir(dir);
  if (d == nullptr) {
    *listed = false;
    return false;
  }
  *listed = true;
  bool taken = false;
  size_t plen = strlen(prefix);
  while (struct dirent* de = readdir(d)) {
    if (strncmp(de->d_name, prefix, plen) == 0) {
      taken = true;
      break;
    }
  }
  closedir(d);
  return taken;
}

// Derives the id from the sequence, the shape, the live count and the previous id, then steps on
// until no file uses it. The same inputs over the same directory contents give the same id.
uint64_t choose_chain_id(const char* dir, uint64_t seq, uint32_t partition_count, uint32_t shift, uint64_t live,
                         uint64_t previous) {
  uint64_t x = mix(seq ^ 0x6a09e667f3bcc908ULL);
  x = mix(x ^ (uint64_t(partition_count) << 32) ^ shift);
  x = mix(x ^ live);
  uint64_t state = mix(x ^ previous);
  for (uint64_t i = 0;; ++i) {
    uint64_t candidate = mix(state + i * GOLDEN);
    // Zero is kept out because the caller passes 0 as previous to mean no earlier chain. Reusing
    // the previous id would make the new base's file name collide with the live chain's.
    if (candidate == 0 || candidate == previous) continue;
    bool listed = false;
    // When the directory cannot be listed, the candidate is accepted; otherwise no candidate could
    // pass and the loop would not end.
    if (!name_prefix_taken(dir, candidate, &listed) || !listed) return candidate;
  }
}

// The manifest on disk is exactly the one this process published, and every file it names is in place.
bool live_manifest_is_ours(const char* dir, const PidxChainCache& cache) {
  char path[512];
  snprintf(path, sizeof(path), "%s/partition_idx.dat", dir);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto m = std::make_unique<PidxChainManifest>();
  int rc = pidx_chain_manifest_read_fd(fd, m.get());
  close(fd);
  if (rc != 0) return false;
  const PidxChainManifest& c = *cache.manifest;
  if (memcmp(m->bytes, c.bytes, PIDX_HEADER_SIZE) != 0) return false;
  if (memcmp(m->bytes + PIDX_FIXED, c.bytes + PIDX_FIXED, PIDX_CHAIN_HEAD_SIZE) != 0) return false;
  // The lengths are compared first, so the memcmp covers a range that both manifests have filled.
  if (m->byte_len != c.byte_len ||
      memcmp(m->bytes + PIDX_CHAIN_MANIFEST_MIN, c.bytes + PIDX_CHAIN_MANIFEST_MIN, m->byte_len - PIDX_CHAIN_MANIFEST_MIN) != 0)
    return false;
  // Only presence and size are checked here; the contents of the chain files are not read. A file
  // that is gone or has another size makes the caller write a new base.
  for (uint32_t g = 0; g < m->file_count; ++g) {
    char file[512];
    pidx_chain_file_path(file, sizeof(file), dir, m->chain_id, g, false);
    struct stat st;
    if (stat(file, &st) != 0 || uint64_t(st.st_size) != m->records[g].size) return false;
  }
  return true;
}

// Holds one partition lock and releases it on every path, including an allocation failure mid-copy.
struct SlabLock {
  PartitionSlab* slab;
  bool held = false;
  explicit SlabLock(PartitionSlab* s) : slab(s) {
    partition_lock(slab);
    held = true;
  }
  // May be called more than once. The held flag keeps the destructor from unlocking again after an
  // early release.
  void release() {
    if (held) partition_unlock(slab);
    held = false;
  }
  ~SlabLock() { release(); }
};

// What one pass found. live, pending and located count rows of the whole index, including those in
// unchanged buckets, while rows counts only those written. Nothing here reaches the cache until
// the manifest is published.
struct DeltaResult {
  std::vector<std::pair<uint32_t, uint64_t>> changed;  // bucket, new fingerprint
  bool wrote_file = false;
  PidxChainFileRecord record{};
  uint64_t rows = 0;
  uint64_t live = 0;
  uint64_t pending = 0;
  uint64_t located = 0;
  bool outside = false;
};

// A misfit means the pass cannot be used as it stands and its output was discarded; the caller
// then tries the other location mode or writes a base. A failure ends the checkpoint.
enum : int { DELTA_OK = 0, DELTA_MISFIT = 2, DELTA_FAILED = -1 };

// One delta pass in the given location mode; see the caller for what a misfit means.
int chain_write_delta(const char* dir, PartitionIndex* index, uint64_t seq, PidxChainCache* cache, bool location_mode,
                      DeltaResult* res) {
  *res = DeltaResult();
  const uint32_t shift = cache->shift;
  const uint32_t per = 1u << shift;
  std::vector<uint64_t> fp(per);
  std::vector<uint8_t> changed(per);
  std::vector<PartitionEntry> copy;
  std::vector<uint8_t> rows;
  PidxChainOut out;
  // Generations count from 0, the base, so the number of files in the manifest is the next free
  // one.
  const uint32_t gen = cache->manifest->file_count;
  try {
    res->changed.reserve(1024);
    rows.reserve(size_t(4096) * PIDX_CHAIN_ROW);
    for (uint32_t p = 0; p < index->partition_count; ++p) {
      PartitionSlab* slab = &index->slabs[p];
      std::fill(fp.begin(), fp.end(), 0);
      std::fill(changed.begin(), changed.end(), 0);
      rows.clear();
      SlabLock lock(slab);
      uint64_t outside = 0;
      bool any_changed = false;
      for (uint32_t s = 0; s < slab->sprig_count && outside == 0; ++s) {
        const PartitionSprig* sprig = &slab->sprigs[s];
        for (uint32_t i = 0; i < sprig->slots; ++i) {
          const PartitionEntry& e = sprig->table[i];
          if (e.state != PARTITION_SLOT_USED) continue;
          uint32_t b = pidx_store_chain_bucket_of(e.id, cache->partition_count, shift);
          // The high bits of a bucket number are its partition: with shift 3, partition 5 owns
          // buckets 40 to 47, and bucket 43 lands in fp[3]. A row from elsewhere would index
          // outside fp, so the pass stops here.
          if ((b >> shift) != p) {
            ++outside;
            break;
          }
          // Addition wraps modulo 2^64 and does not depend on order, so rows that only change
          // slots within the partition leave the sum alone.
          fp[b - (p << shift)] += cache->keys.fingerprint(e, location_mode);
          ++res->live;
          if (e.phase == PHASE_PENDING) ++res->pending;
          if (e.location != 0) ++res->located;
        }
      }
      if (outside != 0) {
        lock.release();
        res->outside = true;
        pidx_chain_out_discard(&out);
        return DELTA_MISFIT;
      }
      // A bucket whose last row has gone now sums to 0 and differs from its stored value. It is
      // listed as changed with no rows, which is how removals enter a delta.
      for (uint32_t j = 0; j < per; ++j) {
        uint32_t b = (p << shift) | j;
        if (fp[j] != cache->fingerprints[b]) {
          changed[j] = 1;
          any_changed = true;
          res->changed.push_back({b, fp[j]});
        }
      }
      // The second walk runs under the same lock hold, so the copied rows are exactly those the
      // new fingerprints cover. Changed buckets are copied whole, including their unchanged rows.
      if (any_changed) {
        for (uint32_t s = 0; s < slab->sprig_count; ++s) {
          const PartitionSprig* sprig = &slab->sprigs[s];
          for (uint32_t i = 0; i < sprig->slots; ++i) {
            const PartitionEntry& e = sprig->table[i];
            if (e.state != PARTITION_SLOT_USED) continue;
            uint32_t b = pidx_store_chain_bucket_of(e.id, cache->partition_count, shift);
            if (!changed[b - (p << shift)]) continue;
            size_t at = rows.size();
            rows.resize(at + PIDX_CHAIN_ROW);
            pidx_chain_row_from_entry(rows.data() + at, &e, location_mode);
          }
        }
      }
      // The rows are already copied, so the lock is dropped before the file write and users of the
      // partition do not wait for the disk.
      lock.release();
      if (!rows.empty()) {
        // The file is opened at the first rows, so a pass that finds nothing to write creates
        // none.
        if (out.fd < 0 &&
            pidx_chain_out_begin(&out, dir, cache->chain_id, gen, 1, cache->partition_count, shift, seq) != 0)
          return DELTA_FAILED;
        if (pidx_chain_out_write(&out, rows.data(), rows.size()) != 0) {
          pidx_chain_out_discard(&out);
          return DELTA_FAILED;
        }
        res->rows += rows.size() / PIDX_CHAIN_ROW;
      }
    }
  } catch (...) {
    // Allocation failure; the partition lock was released by its guard.
    pidx_chain_out_discard(&out);
    return DELTA_FAILED;
  }
  // Locations belong in the chain exactly when some row is pending, which is known only after the
  // full scan. With the mode off, 3 pending and 10 located rows are a misfit; with 3 pending and
  // none located the mode makes no difference and the pass stands.
  if ((res->pending > 0) != location_mode && res->located > 0) {
    pidx_chain_out_discard(&out);
    return DELTA_MISFIT;
  }
  // With no changed bucket there is no new file; the caller still publishes a manifest, so the
  // checkpoint sequence advances over the same files.
  if (res->changed.empty()) return DELTA_OK;
  // Still closed here when each changed bucket has become empty: there are no rows, but the bucket
  // list must be written.
  if (out.fd < 0 && pidx_chain_out_begin(&out, dir, cache->chain_id, gen, 1, cache->partition_count, shift, seq) != 0)
    return DELTA_FAILED;
  uint8_t list[4096 * 4];
  // The bucket list follows the rows, in ascending order and in chunks of up to 4096: 10000
  // buckets go out as 4096, 4096 and 1808.
  for (size_t done = 0; done < res->changed.size();) {
    size_t n = res->changed.size() - done > 4096 ? 4096 : res->changed.size() - done;
    for (size_t i = 0; i < n; ++i)
      put_u32le(list + 4 * i, res->changed[done + i].first);
    if (pidx_chain_out_write(&out, list, n * 4) != 0) {
      pidx_chain_out_discard(&out);
      return DELTA_FAILED;
    }
    done += n;
  }
  if (pidx_chain_out_finish(&out, dir, res->rows, res->changed.size(), &res->record) != 0) return DELTA_FAILED;
  res->wrote_file = true;
  return DELTA_OK;
}

struct BaseResult {
  std::vector<uint64_t> fingerprints;
  uint64_t chain_id = 0;
  ChainKeys keys;
  uint32_t shift = 0;
  bool location_mode = false;
  PidxChainFileRecord record{};
  uint64_t rows = 0;
};

// Writes the used rows of the index as generation 0 and builds the fingerprints in the same pass,
// under the same lock holds, so both describe the same rows. Partitions are locked in turn, so the
// index can change between them.
int chain_write_base(const char* dir, PartitionIndex* index, uint64_t seq, uint64_t live, uint64_t previous_id,
                     BaseResult* res) {
  const uint32_t pc = index->partition_count;
  res->shift = base_shift(pc, live);
  res->chain_id = choose_chain_id(dir, seq, pc, res->shift, live, previous_id);
  res->keys.derive(res->chain_id);
  // Fixed before the scan, because the fingerprints and the rows must use one mode throughout. If
  // pending rows come or go meanwhile, the next delta pass detects it and switches.
  res->location_mode = index_has_pending(index);
  PidxChainOut out;
  try {
    res->fingerprints.assign(uint64_t(pc) << res->shift, 0);
    if (pidx_chain_out_begin(&out, dir, res->chain_id, 0, 0, pc, res->shift, seq) != 0) return -1;
    std::vector<uint8_t> rows;
    for (uint32_t p = 0; p < pc; ++p) {
      PartitionSlab* slab = &index->slabs[p];
      SlabLock lock(slab);
      uint32_t used = pidx_slab_used_locked(slab);
      rows.resize(size_t(used) * PIDX_CHAIN_ROW);
      size_t n = 0;
      for (uint32_t s = 0; s < slab->sprig_count; ++s) {
        const PartitionSprig* sprig = &slab->sprigs[s];
        // The n < used bound keeps the copy inside rows, which was sized from the used count under
        // this same lock.
        for (uint32_t i = 0; i < sprig->slots && n < used; ++i) {
          const PartitionEntry& e = sprig->table[i];
          if (e.state != PARTITION_SLOT_USED) continue;
          // Indexed by the full bucket number, so unlike the delta pass a base takes a row that
          // sits in another partition.
          uint32_t b = pidx_store_chain_bucket_of(e.id, pc, res->shift);
          res->fingerprints[b] += res->keys.fingerprint(e, res->location_mode);
          pidx_chain_row_from_entry(rows.data() + n * PIDX_CHAIN_ROW, &e, res->location_mode);
          ++n;
        }
      }
      lock.release();
      if (n > 0 && pidx_chain_out_write(&out, rows.data(), n * PIDX_CHAIN_ROW) != 0) {
        pidx_chain_out_discard(&out);
        return -1;
      }
      res->rows += n;
    }
  } catch (...) {
    pidx_chain_out_discard(&out);
    return -1;
  }
  return pidx_chain_out_finish(&out, dir, res->rows, 0, &res->record);
}

}  // namespace

int pidx_store_write_incremental_cov(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                                     uint64_t wal_segment_id, const CheckpointLanes* lanes, uint64_t coverage_seq) {
  // The partition count must be a power of two, since bucket numbers are built by shifting: 16 &
  // 15 is 0 and passes, 12 & 11 is 8 and is refused.
  if (dir == nullptr || index == nullptr || index->slabs == nullptr || index->partition_count == 0 ||
      (index->partition_count & (index->partition_count - 1)) != 0)
    return -1;
  if (key != nullptr) return pidx_store_write_impl(dir, key, index, seq, wal_segment_id, lanes, 1, 1, coverage_seq);
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) return -1;
  const uint64_t start_ns = ledger_mono_ns();
  // Held until return, so incremental checkpoints of one process run one after another, even for
  // different directories.
  std::lock_guard<std::mutex> chain_lock(g_chain_mu);
  PidxChainCache* cache = cache_for(dir, true);
  const uint64_t live = count_live(index);

  // A null reason means a delta will do. The first test that matches wins, and the one that reads
  // the disk comes last. The limits allow a base plus 64 deltas; a chain at shift 3 goes on while
  // the index would want 4 and is rebuilt at 5.
  const char* reason = nullptr;
  if (!cache->valid || cache->fingerprints.empty())
    reason = "no fingerprints for the published chain (process start or a failed write)";
  else if (index->partition_count != cache->partition_count)
    reason = "partition count changed";
  else if (cache->manifest->file_count > 64)
    reason = "chain at its delta-count bound";
  else if (cache->delta_bytes >= cache->base_size)
    reason = "deltas reached the base's size";
  else if (base_shift(index->partition_count, live) >= cache->shift + 2)
    reason = "index outgrew the chain's bucket sizing";
  else if (!live_manifest_is_ours(dir, *cache))
    reason = "the live manifest on disk is not the one this process published";

  bool failed = false;
  bool wrote_base = false;
  DeltaResult delta;
  uint64_t scan_ns = 0;
  uint64_t file_bytes = 0, file_rows = 0, buckets_written = 0;
  if (reason == nullptr) {
    uint64_t scan_start = ledger_mono_ns();
    bool mode = cache->location_mode;
    int rc = chain_write_delta(dir, index, seq, cache, mode, &delta);
    if (rc == DELTA_MISFIT && delta.outside) {
      reason = "a row is outside its digest's slab";
    } else if (rc == DELTA_MISFIT) {
      // The retry compares against fingerprints of the old mode, so each bucket with a located row
      // differs and is rewritten in the new mode. A chain can thus change mode without a new base.
      rc = chain_write_delta(dir, index, seq, cache, !mode, &delta);
      if (rc == DELTA_MISFIT) reason = delta.outside ? "a row is outside its digest's slab" : "location mode changed twice in one checkpoint";
    }
    scan_ns = ledger_mono_ns() - scan_start;
    if (rc == DELTA_FAILED) {
      failed = true;
    } else if (rc == DELTA_OK) {
      // Works on a copy, so the cached manifest still matches the disk if publishing fails.
      auto m = std::make_unique<PidxChainManifest>(*cache->manifest);
      if (delta.wrote_file) m->records[m->file_count++] = delta.record;
      if (pidx_chain_publish_manifest(dir, m.get(), seq, wal_segment_id, lanes, coverage_seq, delta.live) != 0) {
        failed = true;
      } else {
        // Updated only once the manifest is published. Doing it earlier would hide these changes
        // from later deltas if the publish failed.
        for (const auto& c : delta.changed)
          cache->fingerprints[c.first] = c.second;
        *cache->manifest = *m;
        cache->delta_bytes += delta.wrote_file ? delta.record.size : 0;
        // Can differ from the mode of the pass only when no row has a location, and then the
        // fingerprints are the same in both modes.
        cache->location_mode = delta.pending > 0;
        file_bytes = delta.wrote_file ? delta.record.size : 0;
        file_rows = delta.rows;
        buckets_written = delta.changed.size();
      }
    }
  }
  // Reached with a reason from the first tests or from a misfit in the delta pass just above.
  if (!failed && reason != nullptr) {
    uint64_t scan_start = ledger_mono_ns();
    BaseResult base;
    uint64_t previous = cache->valid ? cache->chain_id : 0;
    if (chain_write_base(dir, index, seq, live, previous, &base) != 0) {
      failed = true;
    } else {
      scan_ns = ledger_mono_ns() - scan_start;
      auto m = std::make_unique<PidxChainManifest>();
      m->chain_id = base.chain_id;
      m->partition_count = index->partition_count;
      m->shift = base.shift;
      m->file_count = 1;
      m->records[0] = base.record;
      // Publishes the rows actually written, not the earlier live count, which may be out of date
      // by now.
      if (pidx_chain_publish_manifest(dir, m.get(), seq, wal_segment_id, lanes, coverage_seq, base.rows) != 0) {
        failed = true;
      } else {
        cache->valid = true;
        cache->chain_id = base.chain_id;
        cache->keys = base.keys;
        cache->partition_count = index->partition_count;
        cache->shift = base.shift;
        cache->fingerprints.swap(base.fingerprints);
        cache->location_mode = base.location_mode;
        cache->base_size = base.record.size;
        cache->delta_bytes = 0;
        *cache->manifest = *m;
        wrote_base = true;
        file_bytes = base.record.size;
        file_rows = base.rows;
        buckets_written = uint64_t(index->partition_count) << base.shift;
      }
    }
  }
  if (failed) {
    // Dropping the fingerprints makes the next call match the first reason above and write a base,
    // whatever state the failure left behind.
    cache->invalidate();
    {
      std::lock_guard<std::mutex> stats_lock(g_chain_stats_mu);
      ++cache->stats.failures;
    }
    PIDX_LOG(LOG_LEVEL_ERROR, "pidx_chain_write_failed",
             "[pidx_store] incremental checkpoint at seq=%llu failed; the previous checkpoint stays live and the next one "
             "writes a base",
             (unsigned long long)seq);
    return -1;
  }
  // Runs only after the new manifest is published, so files of the replaced chain stay in place
  // until nothing live names them.
  int removed = pidx_chain_gc(dir);
  uint64_t total_ns = ledger_mono_ns() - start_ns;
  uint64_t chain_bytes = 0;
  for (uint32_t g = 0; g < cache->manifest->file_count; ++g)
    chain_bytes += cache->manifest->records[g].size;
  {
    std::lock_guard<std::mutex> stats_lock(g_chain_stats_mu);
    PidxChainStats& stats = cache->stats;
    if (wrote_base)
      ++stats.bases;
    else
      ++stats.deltas;
    stats.last_bytes = file_bytes;
    stats.last_rows = file_rows;
    stats.last_buckets = buckets_written;
    stats.buckets = uint64_t(cache->partition_count) << cache->shift;
    // For a base this is the count taken at the start, which may differ slightly from last_rows.
    stats.last_live = wrote_base ? live : delta.live;
    stats.last_scan_ns = scan_ns;
    stats.last_total_ns = total_ns;
    stats.files = cache->manifest->file_count;
    stats.last_was_base = wrote_base ? 1 : 0;
    stats.chain_bytes = chain_bytes;
    // A negative result would wrap to a huge number in the unsigned total, so only positive counts
    // are added.
    if (removed > 0) stats.removed += uint64_t(removed);
    // Deltas leave the text alone, so it keeps telling why the latest base was written.
    if (wrote_base) snprintf(stats.base_reason, sizeof(stats.base_reason), "%s", reason ? reason : "");
  }
  PIDX_LOG(LOG_LEVEL_INFO, "pidx_chain_written",
           "[pidx_store] checkpoint %s written -- seq=%llu live=%llu rows=%llu buckets=%llu/%llu bytes=%llu "
           "chain_files=%u scan=%.0fms total=%.0fms%s%s",
           wrote_base ? "BASE" : "delta", (unsigned long long)seq,
           (unsigned long long)(wrote_base ? live : delta.live), (unsigned long long)file_rows,
           (unsigned long long)buckets_written, (unsigned long long)(uint64_t(cache->partition_count) << cache->shift),
           (unsigned long long)file_bytes, cache->manifest->file_count, double(scan_ns) / 1e6, double(total_ns) / 1e6,
           wrote_base ? " reason=" : "", wrote_base ? reason : "");
  return 0;
}

// Adds to the removal total of dir, creating its cache if needed. It does not take g_chain_mu
// itself, so the caller must hold it for the list search.
void pidx_chain_note_removed(const char* dir, int removed) {
  if (dir == nullptr || removed <= 0) return;
  PidxChainCache* cache = cache_for(dir, true);
  std::lock_guard<std::mutex> stats_lock(g_chain_stats_mu);
  cache->stats.removed += uint64_t(removed);
}

void pidx_store_chain_stats(const char* dir, PidxChainStats* out) {
  if (out == nullptr) return;
  *out = PidxChainStats{};
  if (dir == nullptr) return;
  std::lock_guard<std::mutex> stats_lock(g_chain_stats_mu);
  for (auto& c : g_chain_caches) {
    if (strcmp(c->dir, dir) == 0) {
      *out = c->stats;
      return;
    }
  }
}

// Drops only what is held in memory; the files on disk stay, and the next incremental checkpoint
// writes a base. A null dir forgets all directories. It waits for a running checkpoint and must
// not be called with g_chain_mu held.
void pidx_store_chain_forget(const char* dir) {
  std::lock_guard<std::mutex> chain_lock(g_chain_mu);
  for (auto& c : g_chain_caches)
    if (dir == nullptr || strcmp(c->dir, dir) == 0) c->invalidate();
}
