// The format catalogue against the writers: each row's magic, magic width and version position are the ones the
// subsystem that writes the file uses (its own constants), so a writer that changes its header breaks this test
// rather than the rollback check in the field.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "apply/ledger_boot_proof.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_manifest.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_shardset.h"
#include "engine/ledger_export_lease.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_identity_contract.h"
#include "programs/obridb_upgrade/ledger_format_scan.h"
#include "query/ledger_export_registry.h"
#include "query/ledger_index_cold.h"
#include "query/ledger_index_manager.h"
#include "store/acct_store.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/ledger_segment.h"
#include "store/snapshot_store.h"
#include "wal/wal.h"

namespace {

// A row as its writer defines it: the magic (its constant's width is the magic width), the width of the version
// field (the writer's version constant's type, or the width its encoder puts) and where the writer puts it.
struct WriterHeader {
  const char* name;
  uint64_t magic;
  size_t magic_width;
  size_t version_width;
  size_t version_offset;
};

#define WRITER_MAGIC(constant) uint64_t(constant), sizeof(constant)

// The writers that keep no offset constant put the version right after a 4-byte magic.
const WriterHeader k_writer_headers[] = {
    {"wal_segment", WRITER_MAGIC(WAL_SEGMENT_MAGIC), sizeof(WAL_FORMAT_VERSION), WAL_SEG_OFF_VERSION},
    {"chain_base", WRITER_MAGIC(WAL_CHAIN_BASE_MAGIC), sizeof(WAL_CHAIN_BASE_VERSION), 4},
    {"synced_through", WRITER_MAGIC(WAL_SYNCED_MAGIC), sizeof(WAL_SYNCED_VERSION), 4},
    {"snapshot", WRITER_MAGIC(SNAPSHOT_MAGIC), sizeof(SnapshotFileHeader::version), SNAP_HDR_VERSION},
    {"pidx", WRITER_MAGIC(PIDX_MAGIC), 4, 4},  // the header codec puts a u32 version
    {"dedup_coverage", WRITER_MAGIC(DEDUP_COVERAGE_SIDECAR_MAGIC), sizeof(DEDUP_COVERAGE_SIDECAR_VERSION), 4},
    {"dedup_run", WRITER_MAGIC(DEDUP_RUN_MAGIC), sizeof(DEDUP_RUN_VERSION), DEDUP_RUN_OFF_VERSION},
    {"dedup_manifest", WRITER_MAGIC(DEDUP_MANIFEST_MAGIC), sizeof(DEDUP_MANIFEST_VERSION), 4},
    {"dedup_shards", WRITER_MAGIC(DEDUP_SHARDS_MAGIC), sizeof(DEDUP_TIER_RECORD_VERSION), DEDUP_TIER_REC_OFF_VERSION},
    {"dedup_shard_coverage", WRITER_MAGIC(DEDUP_COVERAGE_MAGIC), sizeof(DEDUP_TIER_RECORD_VERSION),
     DEDUP_TIER_REC_OFF_VERSION},
    {"identity_contract", WRITER_MAGIC(IDENTITY_CONTRACT_MAGIC), sizeof(IDENTITY_CONTRACT_VERSION),
     IDENTITY_CONTRACT_OFF_VERSION},
    {"query_index", WRITER_MAGIC(QIDX_CHECKPOINT_FILE_MAGIC), sizeof(QIDX_CHECKPOINT_FILE_VERSION), 4},
    {"query_index_manifest", WRITER_MAGIC(QIDX_MANIFEST_MAGIC), sizeof(QIDX_MANIFEST_VERSION), 4},
    {"cold_run", WRITER_MAGIC(COLD_RUN_MAGIC), sizeof(COLD_RUN_VERSION), 4},
    {"cold_floor", WRITER_MAGIC(COLD_FLOOR_MAGIC), sizeof(COLD_FLOOR_VERSION), 4},
    {"segment", WRITER_MAGIC(SEGMENT_MAGIC), sizeof(SEGMENT_VERSION), SegmentHeaderOffsets::VERSION},
    {"purge_manifest", WRITER_MAGIC(HISTORY_PURGE_MAGIC), sizeof(HISTORY_PURGE_VERSION), 4},
    {"export_pins", WRITER_MAGIC(EXPORT_PINS_MAGIC), 4, 4},  // hr_pins_encode puts a u32 version
    {"accounts", WRITER_MAGIC(ACCT_CHECKPOINT_MAGIC), sizeof(ACCT_CHECKPOINT_VERSION), ACCT_CKPT_OFF_VERSION},
    {"accounts_meta_log", WRITER_MAGIC(ACCT_META_MAGIC), sizeof(ACCT_META_VERSION), ACCT_META_OFF_VERSION},
    {"accounts_history_log", WRITER_MAGIC(ACCT_HISTORY_MAGIC), sizeof(ACCT_HISTORY_VERSION), ACCT_HIST_OFF_VERSION},
    {"features", WRITER_MAGIC(FEATURES_DAT_MAGIC), 4, 4},  // the features file codec puts a u32 version
    {"ledgers", WRITER_MAGIC(LEDGERS_DAT_MAGIC), sizeof(LEDGERS_DAT_VERSION), 4},
    {"currencies", WRITER_MAGIC(CURRENCIES_DAT_MAGIC), sizeof(CURRENCIES_DAT_VERSION), 4},
    {"sources", WRITER_MAGIC(SOURCES_DAT_MAGIC), sizeof(SOURCES_DAT_VERSION), 4},
    {"ledger_sources", WRITER_MAGIC(LEDGER_SOURCES_DAT_MAGIC), sizeof(LEDGER_SOURCES_DAT_VERSION), 4},
    {"export_leases", WRITER_MAGIC(EXPORT_LEASE_FILE_MAGIC), sizeof(EXPORT_LEASE_FILE_VERSION), 4},
    {"install_hidden", WRITER_MAGIC(INSTALL_HIDDEN_MAGIC), sizeof(INSTALL_HIDDEN_VERSION), 4},
    {"install_record_gaps", WRITER_MAGIC(INSTALL_RECORD_GAPS_MAGIC), sizeof(INSTALL_RECORD_GAPS_VERSION), 4},
    {"install_gap_prestage", WRITER_MAGIC(INSTALL_GAP_PRESTAGE_MAGIC), sizeof(INSTALL_GAP_PRESTAGE_VERSION), 4},
    {"metadata_history_gaps", WRITER_MAGIC(METADATA_HISTORY_GAPS_MAGIC), sizeof(METADATA_HISTORY_GAPS_VERSION), 4},
    // The journal's writer puts magic and version as one u64: the low half is the magic, the high half version 1.
    {"fullsync", uint64_t(uint32_t(LEDGER_FULLSYNC_MAGIC)), 4, 4, 4},
    {"cluster_config", WRITER_MAGIC(CLUSTER_CONFIG_MAGIC), sizeof(CLUSTER_CONFIG_VERSION), 4},
};

// Rows without a version field: the magics the writers define, each with the version it stands for.
struct WriterPair {
  const char* name;
  uint64_t magic;
  size_t magic_width;
  uint32_t version;
};

const WriterPair k_writer_pairs[] = {
    {"pidx_chain", WRITER_MAGIC(PIDX_CHAIN_FILE_MAGIC), 1},
    {"pidx_chain", WRITER_MAGIC(PIDX_CHAIN_HEAD_MAGIC), 1},
    {"export_readto", WRITER_MAGIC(EXPORT_READTO_MAGIC), 2},
    {"commit_meta", WRITER_MAGIC(CLUSTER_COMMIT_META_MAGIC), 3},
    {"commit_meta", WRITER_MAGIC(CLUSTER_COMMIT_META_MAGIC_V2), 2},
    {"commit_meta", WRITER_MAGIC(CLUSTER_COMMIT_META_MAGIC_V1), 1},
    {"raft_meta", WRITER_MAGIC(CLUSTER_RAFT_META_MAGIC_V2), 2},
    {"raft_meta", WRITER_MAGIC(CLUSTER_RAFT_META_MAGIC_V1), 1},
};

#undef WRITER_MAGIC

const FormatSpec* find_row(const char* name) {
  size_t count = 0;
  const FormatSpec* rows = ledger_format_catalogue(&count);
  for (size_t i = 0; i < count; i++) {
    if (strcmp(rows[i].name, name) == 0) return &rows[i];
  }
  return nullptr;
}

TEST(FormatCatalogue, EveryVersionedRowMatchesItsWriterHeader) {
  for (const WriterHeader& writer : k_writer_headers) {
    SCOPED_TRACE(writer.name);
    const FormatSpec* row = find_row(writer.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->magic, writer.magic);
    EXPECT_EQ(size_t(row->magic_width), writer.magic_width);
    EXPECT_EQ(size_t(row->version_width), writer.version_width);
    EXPECT_EQ(FORMAT_VERSION_OFFSET, writer.version_offset);
  }
}

TEST(FormatCatalogue, EveryPairRowKnowsEachWriterMagicAndItsVersion) {
  for (const WriterPair& writer : k_writer_pairs) {
    SCOPED_TRACE(writer.name);
    const FormatSpec* row = find_row(writer.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->version_width, 0);
    EXPECT_EQ(size_t(row->magic_width), writer.magic_width);
    bool found = false;
    for (const FormatMagicVersion& pair : row->pairs) {
      if (pair.version != 0 && pair.magic == writer.magic) {
        EXPECT_EQ(pair.version, writer.version);
        found = true;
      }
    }
    EXPECT_TRUE(found) << std::hex << writer.magic;
  }
}

// Every row is held to a writer above (or is the JSON record), and the names a compat table may use are the rows
// in order followed by the derived names, none twice.
TEST(FormatCatalogue, EveryRowHasAWriterAndTheNamesListIsComplete) {
  std::set<std::string> covered;
  for (const WriterHeader& writer : k_writer_headers)
    covered.insert(writer.name);
  for (const WriterPair& writer : k_writer_pairs)
    covered.insert(writer.name);
  size_t row_count = 0;
  const FormatSpec* rows = ledger_format_catalogue(&row_count);
  ASSERT_EQ(row_count, FORMAT_ROW_COUNT);
  for (size_t i = 0; i < row_count; i++) {
    if (rows[i].magic_width == 0) {
      EXPECT_STREQ(rows[i].name, "autotune");
      continue;
    }
    EXPECT_EQ(covered.count(rows[i].name), 1u) << rows[i].name;
  }
  size_t name_count = 0;
  const char* const* names = ledger_format_names(&name_count);
  ASSERT_EQ(name_count, FORMAT_NAME_COUNT);
  std::set<std::string> distinct;
  for (size_t i = 0; i < name_count; i++)
    distinct.insert(names[i]);
  EXPECT_EQ(distinct.size(), name_count);
  for (size_t i = 0; i < row_count; i++)
    EXPECT_STREQ(names[i], rows[i].name);
  EXPECT_STREQ(names[row_count], "wal_frame");
  EXPECT_STREQ(names[row_count + 1], "export_lease_owner");
  EXPECT_STREQ(names[name_count - 1], "snapshot_hcov");
}

}  // namespace
