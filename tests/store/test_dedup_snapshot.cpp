// The dedup section inside a real state snapshot: written in memory and by the sized stream writer through
// the snapshot writers, then located in the published file and loaded back by the streamed loader.
#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/ledger_log.h"
#include "store/ledger_dedup_section.h"
#include "store/pidx_test_support.h"
#include "store/snapshot_store.h"

using namespace pidxtest;

namespace {

// The loader's user pointer is null here, so the callback collects into this shared map. Rows from
// successive batches add up, and it has to be cleared before each load.
Model rows_seen;

int collect(void*, const PartitionEntry* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    rows_seen[*reinterpret_cast<const Id*>(entries[i].id)] = entries[i];
  return 0;
}

// The snapshot writer's dedup step: the sized stream announcing the resident row count.
int stream_resident(int fd, uint64_t offset, void* ctx, uint64_t* out_len, uint32_t* out_crc) {
  // The announced count comes from the same index that is then streamed. The index must not change
  // in between, or the rows would no longer match the count and the stream would fail.
  auto* index = static_cast<PartitionIndex*>(ctx);
  DedupSectionStream* s = pidx_dedup_stream_begin_sized(fd, offset, nullptr, pidx_store_live_count(index));
  if (s == nullptr) return -1;
  if (pidx_dedup_stream_put_resident(s, index) != 0) {
    // After a failed put the stream is still open and has to be aborted here. finish ends it by
    // itself, so its failure path has no abort, and its different error codes are folded into -1.
    pidx_dedup_stream_abort(s);
    return -1;
  }
  return pidx_dedup_stream_finish(s, 0, out_len, out_crc) == 0 ? 0 : -1;
}

void ExpectLoadedFromSnapshot(const std::string& dir, const Model& want) {
  int fd = -1;
  uint64_t offset = 0, len = 0;
  uint32_t crc = 0;
  uint16_t version = 0;
  // The call hands back an open descriptor along with the section's position, and this function
  // closes it after the load.
  ASSERT_EQ(snapshot_store_locate_dedup_section(dir.c_str(), nullptr, &fd, &offset, &len, &crc, &version), 0);
  EXPECT_EQ(len, pidx_dedup_blob_len(want.size()));
  rows_seen.clear();
  uint64_t uncovered = 9;
  int lost = 9;
  ASSERT_EQ(pidx_store_load_dedup_from_fd_ex(fd, offset, len, crc, collect, nullptr, &uncovered, &lost), 0);
  close(fd);
  EXPECT_EQ(uncovered, 0u);
  EXPECT_EQ(lost, 0);
  // The sizes are compared first because the operator[] below would insert a blank entry for a
  // missing id.
  ASSERT_EQ(rows_seen.size(), want.size());
  for (const auto& kv : want) {
    const PartitionEntry& a = kv.second;
    const PartitionEntry& b = rows_seen[kv.first];
    ASSERT_TRUE(a.kind == b.kind && a.phase == b.phase && a.seq == b.seq && a.result == b.result &&
                a.deadline == b.deadline);
  }
}

}  // namespace

TEST(DedupSnapshot, InMemorySectionRoundTripsThroughSnapshot) {
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  TempDir dir;
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(401);
  Model model = Fill(src.get(), rng, 5000);
  uint8_t* section = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(pidx_store_serialize_dedup(src.get(), 0, &section, &len), 0);
  SnapshotLanesInfo lanes{};
  // One lane stands at the same seq as the whole snapshot, and the writer is given that 10 again,
  // so the three agree.
  lanes.lane_count = 1;
  lanes.global_seq = 10;
  lanes.lane_seqs[0] = 10;
  ASSERT_EQ(snapshot_store_write_full_v5(dir.path.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0, &lanes, section, uint32_t(len), 10, 1),
            0);
  // The buffer is released once the writer has returned and before the load, so the rows compared
  // come from the published file.
  pidx_dedup_free(section);
  ExpectLoadedFromSnapshot(dir.path, model);
}

TEST(DedupSnapshot, StreamedSectionRoundTripsThroughSnapshot) {
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  TempDir dir;
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(402);
  Model model = Fill(src.get(), rng, 20000);
  SnapshotLanesInfo lanes{};
  lanes.lane_count = 1;
  lanes.global_seq = 20;
  lanes.lane_seqs[0] = 20;
  SnapshotChainInfo chain{};
  chain.entry_count = 1;
  // src.get() reaches stream_resident as its ctx. The index has to outlive this call, since the
  // section is produced while the snapshot is being written.
  ASSERT_EQ(
      snapshot_store_write_full_v6_streaming(dir.path.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                             nullptr, 0, nullptr, 0, &lanes, &chain, stream_resident, src.get(), 20, 1),
      0);
  ExpectLoadedFromSnapshot(dir.path, model);
}
