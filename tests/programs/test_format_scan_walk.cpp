// The storage-root scan over hand-made directories: which files are reported with which format, version and
// status, which are skipped, which directories are not entered, and how configured roots are walked once each.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "programs/obridb_upgrade/ledger_format_scan.h"
#include "programs/programs_test_support.h"
#include "support/test_temp_dir.h"

namespace {

using programtest::write_file;

using Reports = std::map<std::string, std::vector<std::string>>;  // path -> "format:version:status" in order

// Groups hits by path and keeps their order, as one file can give several. In the tables below,
// status 0 goes with a version that was read, 1 with content that holds no known magic or version,
// 2 with a file too short for its header, and 3 with a name no row matches.
void collect(const FormatHit* hit, void* ctx) {
  auto* reports = static_cast<Reports*>(ctx);
  (*reports)[hit->path].push_back(std::string(hit->format) + ":" + std::to_string(hit->version) + ":" +
                                  std::to_string(int(hit->status)));
}

// The low width bytes of value, lowest first, whatever the host's byte order: le(0x314E5552, 4) is
// 52 55 4E 31.
std::string le(uint64_t value, size_t width) {
  std::string out;
  for (size_t i = 0; i < width; i++)
    out.push_back(char((value >> (8 * i)) & 0xFF));
  return out;
}

// Fills with zero bytes up to size; longer input would be cut to it.
std::string padded(std::string bytes, size_t size) {
  bytes.resize(size, '\0');
  return bytes;
}

// A WAL segment header and frames with the given versions, each frame with an empty payload (one 512-byte slot).
std::string wal_segment(const std::vector<uint8_t>& frame_versions) {
  // The version byte follows the 4-byte magic in a 64-byte header. Four frames therefore make 64 +
  // 4 * 512 = 2112 bytes.
  std::string out = padded(le(0x57414C53, 4) + le(4, 1), 64);
  for (uint8_t version : frame_versions)
    out += padded(le(0x4C454447, 4) + le(version, 1), 512);
  return out;
}

// Creates each parent in turn: "/a/b/c" makes /a, /a/b and /a/b/c. The search starts at 1 to pass
// the leading slash. Results of mkdir are ignored because most parents already exist; a real
// failure shows when write_file cannot open the file.
void make_dirs(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

void put(const std::string& root, const std::string& rel, const std::string& bytes) {
  std::string path = root + "/" + rel;
  make_dirs(path.substr(0, path.rfind('/')));
  write_file(path, bytes);
}

NodeConfig config_for(const std::string& data_dir) {
  NodeConfig config;
  ledger_config_defaults(&config);
  snprintf(config.data_dir, sizeof config.data_dir, "%s", data_dir.c_str());
  return config;
}

// One file to create and the hits it must give, in order, as "format:version:status".
struct FileCase {
  const char* rel;
  std::string bytes;
  std::vector<std::string> expected;  // empty: never reported
};

// Names decide first: ".prev" is scanned while ".tmp" and ".preinstall" are passed over despite
// good headers. An empty accounts.meta.log or MANIFEST is skipped, but an empty features.dat is
// reported as too short. Directories are entered eight levels deep and no further.
TEST(FormatScanWalk, FilesAreReportedSkippedOrLeftByTheirNameAndHeader) {
  test_support::TempDir dir("fscan");
  // Frames of versions 4, 4, 3 and 5 give one hit for 4, one for 3 and none for 5. The second
  // segment has 119 - 64 = 55 zero bytes after its header, which is no frame. The two lease files
  // differ just in the 64-bit value at offset 40: 7 adds an export_lease_owner hit, 1 does not.
  const FileCase cases[] = {
      {"state_snapshot.dat.prev", padded(le(0x4C534E50, 4) + le(1, 1), 64), {"snapshot:1:0"}},
      {"state_snapshot.dat.tmp", padded(le(0x4C534E50, 4) + le(1, 1), 64), {}},
      {"dedup_runs/run-00000001.sst.preinstall", padded(le(0x314E5552, 4) + le(1, 4), 64), {}},
      {"audit.log", "not a format\n", {}},
      {"accounts.meta.log", "", {}},
      {"dedup_runs/MANIFEST", "", {}},
      {"features.dat", "", {"features:0:2"}},
      {"foo.bin", "anything", {"unknown:0:3"}},
      {"cluster_commit.meta", padded(le(0x4C434D4554413032, 8), 16), {"commit_meta:2:0"}},
      {"old/cluster_commit.meta", padded(le(0x4C434D4554413039, 8), 16), {"commit_meta:0:1"}},
      {"ledgers.dat", "TLL", {"ledgers:0:2"}},
      {"currencies.dat", padded(le(0x12345678, 4) + le(1, 4), 16), {"currencies:0:1"}},
      {"wal/lane-0/segment-1.wal", wal_segment({4, 4, 3, 5}), {"wal_segment:4:0", "wal_frame:4:0", "wal_frame:3:0"}},
      {"wal/lane-0/segment-2.wal", padded(le(0x57414C53, 4) + le(4, 1), 119), {"wal_segment:4:0"}},
      {"d1/d2/d3/d4/d5/d6/d7/d8/deep8.bin", "x", {"unknown:0:3"}},
      {"d1/d2/d3/d4/d5/d6/d7/d8/d9/deep9.bin", "x", {}},
      {"runtime/foo.bin", "x", {}},
      {"checkpoint_mirror_2/accounts.dat", "x", {}},
      {"autotune.json", "{\n  \"kind\": \"autotune\",\n  \"version\": 2,\n  \"x\": 1\n}\n", {"autotune:2:0"}},
      {"old/autotune.json", "{\"kind\": \"autotune\"}\n", {"autotune:0:1"}},
      {"export_leases.dat",
       le(0x53414C58, 4) + le(3, 4) + le(1, 4) + le(0, 4) + padded("", 24) + le(7, 8),
       {"export_leases:3:0", "export_lease_owner:1:0"}},
      {"old/export_leases.dat",
       le(0x53414C58, 4) + le(3, 4) + le(1, 4) + le(0, 4) + padded("", 24) + le(1, 8),
       {"export_leases:3:0"}},
      {"partition_idx.chain.3", padded(le(0x43444950, 4), 16), {"pidx_chain:1:0"}},
      {"history_export_readto.dat", padded(le(0x4F545248, 4), 16), {"export_readto:1:0"}},
  };
  // All files share one tree and one scan, so paths must be distinct; second variants of a name go
  // under "old/".
  for (const FileCase& c : cases)
    put(dir.path, c.rel, c.bytes);
  // The target is a good segment, so its absence from the reports can come just from the link.
  ASSERT_EQ(symlink((dir.path + "/wal/lane-0/segment-1.wal").c_str(), (dir.path + "/linked.wal").c_str()), 0);

  NodeConfig config = config_for(dir.path);
  // Walking the nested directory a second time would repeat the hits of each segment and break the
  // exact comparison below.
  snprintf(config.wal_dir, sizeof config.wal_dir, "%s/wal", dir.path.c_str());  // inside: walked once
  Reports reports;
  int count = ledger_format_scan(&config, collect, &reports);
  // The return value counts hits and not files: segment-1.wal alone adds three.
  size_t delivered = 0;
  for (const auto& entry : reports)
    delivered += entry.second.size();
  EXPECT_EQ(size_t(count), delivered);
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.rel);
    auto found = reports.find(dir.path + "/" + c.rel);
    std::vector<std::string> got = found == reports.end() ? std::vector<std::string>{} : found->second;
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(reports.count(dir.path + "/linked.wal"), 0u);  // a symbolic link is not a store file
}

TEST(FormatScanWalk, RelocatedRootsAreWalkedOnceEachAndMissingOnesLeftOut) {
  test_support::TempDir dir("fscan");
  std::string data = dir.file("data"), wal = dir.file("wal"), meta = dir.file("meta");
  put(data, "accounts.dat", padded(le(0x4C414354, 4) + le(2, 1), 16));
  put(wal, "segment-1.wal", padded(le(0x57414C53, 4) + le(4, 1), 64));
  put(meta, "cluster_config.dat", padded(le(0x43434647, 4) + le(3, 4), 16));
  put(meta, "dedup_runs/SHARDS", padded(le(0x44485344, 4) + le(1, 4), 32));

  NodeConfig config = config_for(data);
  snprintf(config.wal_dir, sizeof config.wal_dir, "%s", wal.c_str());
  // Here and in dedup_dir the same directory is spelled in two ways. Comparing the raw text would
  // walk it twice and count its two files again, giving 6 instead of 4.
  snprintf(config.meta_dir, sizeof config.meta_dir, "%s/../meta", data.c_str());  // resolved before comparing
  snprintf(config.dedup_dir, sizeof config.dedup_dir, "%s", meta.c_str());        // equals meta_dir
  // An optional root that does not exist adds nothing and does not fail the scan, unlike a missing
  // data directory.
  snprintf(config.index_cold_dir, sizeof config.index_cold_dir, "%s", dir.file("absent").c_str());
  Reports reports;
  EXPECT_EQ(ledger_format_scan(&config, collect, &reports), 4);
  EXPECT_EQ(reports[data + "/accounts.dat"], std::vector<std::string>{"accounts:2:0"});
  EXPECT_EQ(reports[wal + "/segment-1.wal"], std::vector<std::string>{"wal_segment:4:0"});
  EXPECT_EQ(reports[meta + "/cluster_config.dat"], std::vector<std::string>{"cluster_config:3:0"});
  EXPECT_EQ(reports[meta + "/dedup_runs/SHARDS"], std::vector<std::string>{"dedup_shards:1:0"});
  EXPECT_EQ(ledger_format_scan(&config, nullptr, nullptr), 4);  // the count without a callback
}

TEST(FormatScanWalk, AMissingConfigOrDataDirectoryFails) {
  test_support::TempDir dir("fscan");
  // The null context is harmless because the scan fails before collect is called.
  EXPECT_EQ(ledger_format_scan(nullptr, collect, nullptr), -1);
  NodeConfig config = config_for(dir.file("absent"));
  Reports reports;
  EXPECT_EQ(ledger_format_scan(&config, collect, &reports), -1);
  EXPECT_TRUE(reports.empty());
  NodeConfig empty = config_for(dir.path);
  // An existing but empty directory is a success with no hits, which callers can tell from the -1
  // above.
  EXPECT_EQ(ledger_format_scan(&empty, collect, &reports), 0);
}

}  // namespace
