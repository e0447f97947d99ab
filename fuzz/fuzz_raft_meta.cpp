// Fuzzes the loader of cluster_raft.meta, the term and vote file every node reads at open: the input is written as
// the file in a scratch directory and loaded as cluster_init loads it. Oracle: the loader accepts exactly a file
// whose first 32 bytes carry the version-2 magic, answers the fields at their offsets, never leaves the temporary
// file behind, and a record it accepted persists and loads back to the same term, vote and fence span.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"

namespace {

std::string record(uint64_t magic, uint64_t term, uint32_t vote, uint64_t span, size_t size = 32) {
  std::string b(32, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(b.data());
  put_u64le(p, magic);
  put_u64le(p + 8, term);
  put_u32le(p + 16, vote);
  put_u64le(p + 24, span);
  b.resize(size, '\x5A');
  return b;
}

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "term_1", record(CLUSTER_RAFT_META_MAGIC_V2, 1, 0, 0));
  ok &= fuzz::save_seed(dir, "voted", record(CLUSTER_RAFT_META_MAGIC_V2, 42, 3, 1500));
  ok &= fuzz::save_seed(dir, "trailing", record(CLUSTER_RAFT_META_MAGIC_V2, 7, 2, 0, 48));
  ok &= fuzz::save_seed(dir, "short", record(CLUSTER_RAFT_META_MAGIC_V2, 7, 2, 0, 31));
  ok &= fuzz::save_seed(dir, "version_1", record(CLUSTER_RAFT_META_MAGIC_V1, 7, 2, 0));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const std::string dir = fuzz::fresh_dir("raft_meta");
  static ClusterState* state = [] {
    ClusterState* s = cluster_state_alloc();
    if (s == nullptr) abort();
    snprintf(s->raft_meta_path, sizeof(s->raft_meta_path), "%s/%s", dir.c_str(), CLUSTER_RAFT_META_FILE);
    return s;
  }();
  std::string path = state->raft_meta_path;
  if (!fuzz::write_file(path, data, size) || !fuzz::write_file(path + ".tmp", data, size > 8 ? 8 : size)) abort();
  uint64_t term = 0, span = 0;
  uint32_t vote = 0;
  int rc = cluster_load_raft_state_ex(state, &term, &vote, &span);
  if (access((path + ".tmp").c_str(), F_OK) == 0) abort();
  bool valid = size >= 32 && get_u64le(data) == CLUSTER_RAFT_META_MAGIC_V2;
  if (rc != (valid ? 0 : -1)) abort();
  if (!valid) return 0;
  if (term != get_u64le(data + 8) || vote != get_u32le(data + 16) || span != get_u64le(data + 24)) abort();
  state->vote_fence_span_ms = span;
  if (cluster_persist_raft_state(state, term, vote) != 0) abort();
  uint64_t term2 = 0, span2 = 0;
  uint32_t vote2 = 0;
  if (cluster_load_raft_state_ex(state, &term2, &vote2, &span2) != 0 || term2 != term || vote2 != vote ||
      span2 != span)
    abort();
  return 0;
}
