// obrictl's offline commands (features, topology, join-status, history-floor-clear) through the real binary, over
// the data directory of a real node the test starts and stops, plus the few forged inputs the node never writes
// (corrupt features.dat, cluster_config.dat, fullsync.dat, purge manifests, metrics files). Also the readers the
// commands stand on: the metrics key reader, the member text accessor and the fullsync journal seam.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/kavrin_client.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_registry_records.h"
#include "obrictl_test_support.h"
#include "programs/obrictl/obrictl_offline.h"
#include "store/ledger_segment.h"

namespace {

using ctltest::contains;
using ctltest::run_obrictl;

using programtest::write_file;

std::string bytes_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A features.dat as a node saves it, with feature 7 (ledger-registry-enforce) activated.
std::string valid_features_dat(const test_support::TempDir& dir) {
  FeatureSet set{};
  ledger_features_init(&set);
  EXPECT_EQ(ledger_features_activate(&set, FEATURE_LEDGER_REGISTRY_ENFORCE), OK);
  std::string path = dir.file("valid-features.dat");
  EXPECT_EQ(ledger_features_save(&set, path.c_str()), OK);
  return programtest::slurp(path);
}

std::string purge_manifest(uint64_t floor, uint64_t position) {
  HistoryPurgeManifest m{};
  m.version = HISTORY_PURGE_VERSION;
  m.floor = floor;
  m.floor_position = position;
  uint8_t out[HISTORY_PURGE_MANIFEST_BYTES];
  history_purge_manifest_encode(&m, out);
  return bytes_of(out, sizeof out);
}

void set_text(ClusterMember* m, size_t at, const char* text) { memcpy(m->bytes + at, text, strlen(text) + 1); }

ClusterMember member(uint32_t node_id, uint8_t role, uint32_t base_port) {
  ClusterMember m{};
  put_u32le(m.bytes, node_id);
  m.bytes[4] = role;
  std::string host = "127.0.0.1:";
  set_text(&m, 8, (host + std::to_string(base_port)).c_str());
  set_text(&m, 68, (host + std::to_string(base_port + 1)).c_str());
  set_text(&m, 128, (host + std::to_string(base_port + 2)).c_str());
  return m;
}

std::string encoded_config(const ClusterConfig& config) {
  std::vector<uint8_t> out(cluster_config_encoded_size(&config));
  EXPECT_EQ(cluster_config_encode(&config, out.data(), uint32_t(out.size())), int(out.size()));
  return bytes_of(out.data(), out.size());
}

// Two members: a voter with every label and a priority, a learner with only a priority and a quoted query address.
ClusterConfig sample_config() {
  ClusterConfig c{};
  c.seq = 7;
  c.term = 3;
  c.member_count = 2;
  c.members[0] = member(1, CLUSTER_ROLE_VOTER, 7700);
  set_text(&c.members[0], 248, "eu");
  set_text(&c.members[0], 288, "eu-1a");
  set_text(&c.members[0], 328, "rack-4");
  set_text(&c.members[0], 392, "g\"1");
  put_u32le(c.members[0].bytes + 432, 9);
  c.members[1] = member(2, CLUSTER_ROLE_LEARNER, 7800);
  set_text(&c.members[1], 188, "q\"host:7803");
  put_u32le(c.members[1].bytes + 432, 4);
  return c;
}

}  // namespace

// The readers of a metrics snapshot: first line holding the quoted key, quotes and spaces skipped, cut at the
// first quote, comma or line end, and at capacity - 1.
TEST(ObrictlOffline, MetricsScalarReader) {
  test_support::TempDir dir("obrictl-metrics");
  std::string path = dir.file("metrics.json");
  write_file(path,
             "{\n  \"version\": 2,\n  \"fullsync_meta_state\": \"syncing\",\n  \"fullsync_state\": \"idle\",\n"
             "  \"join_history_ok\": 1,\n  \"last\": 123456789\n}\n");
  struct Case {
    const char* key;
    size_t capacity;
    int rc;
    const char* value;
  } cases[] = {
      {"fullsync_state", 48, 0, "idle"},
      {"fullsync_meta_state", 48, 0, "syncing"},
      {"join_history_ok", 16, 0, "1"},
      {"last", 48, 0, "123456789"},
      {"last", 4, 0, "123"},
      {"version", 1, 0, ""},
      {"state", 48, -1, ""},
      {"absent_key", 48, -1, ""},
  };
  for (const Case& c : cases) {
    char out[64] = "untouched";
    int rc = obrictl::metrics_json_scalar(path.c_str(), c.key, out, c.capacity);
    EXPECT_EQ(rc, c.rc) << c.key;
    if (rc == 0) {
      EXPECT_STREQ(out, c.value) << c.key;
    }
  }
  char out[8];
  EXPECT_EQ(obrictl::metrics_json_scalar(dir.file("missing.json").c_str(), "version", out, sizeof out), -1);
}

// A member's text field is copied up to its NUL or its width, never into the next field.
TEST(ObrictlOffline, MemberTextStopsAtFieldWidth) {
  ClusterMember m{};
  memset(m.bytes + 8, 'c', 60);   // client address without a NUL
  memset(m.bytes + 68, 'f', 10);  // fabric address follows it directly
  memset(m.bytes + 392, 'g', 40);
  put_u32le(m.bytes + 432, 0x41414141);  // priority bytes right after the group: must not show in the group
  char out[CLUSTER_MEMBER_TEXT_MAX];
  cluster_member_text(&m, CLUSTER_MEMBER_CLIENT_ADDR, out, sizeof out);
  EXPECT_EQ(std::string(out), std::string(60, 'c'));
  cluster_member_text(&m, CLUSTER_MEMBER_FABRIC_ADDR, out, sizeof out);
  EXPECT_EQ(std::string(out), std::string(10, 'f'));
  cluster_member_text(&m, CLUSTER_MEMBER_TOPOLOGY_GROUP, out, sizeof out);
  EXPECT_EQ(std::string(out), std::string(40, 'g'));
  char small[5];
  cluster_member_text(&m, CLUSTER_MEMBER_CLIENT_ADDR, small, sizeof small);
  EXPECT_STREQ(small, "cccc");
  cluster_member_text(&m, ClusterMemberTextField(99), out, sizeof out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(cluster_member_topology_priority(&m), 0x41414141u);
}

// The journal seam: the path, a missing journal is "no join", any present file is a failure with errno set.
TEST(ObrictlOffline, FullsyncJournalSeam) {
  test_support::TempDir dir("obrictl-fullsync");
  char path[64];
  EXPECT_EQ(ledger_fullsync_path("/a/b", path, sizeof path), 0);
  EXPECT_STREQ(path, "/a/b/fullsync.dat");
  EXPECT_EQ(ledger_fullsync_path(std::string(60, 'd').c_str(), path, sizeof path), -1);
  EXPECT_EQ(ledger_fullsync_path(nullptr, path, sizeof path), -1);
  LedgerFullsyncProgress record{};
  EXPECT_EQ(ledger_fullsync_read(dir.file("fullsync.dat").c_str(), &record), 0);
  write_file(dir.file("fullsync.dat"), "garbage");
  errno = 0;
  EXPECT_EQ(ledger_fullsync_read(dir.file("fullsync.dat").c_str(), &record), -1);
  EXPECT_NE(errno, 0);
}

// The whole life of a node's directory: refused while the node runs (holder named), then read and repaired once it
// has stopped, and the node starts again over the repaired directory.
TEST(ObrictlOffline, NodeDirectoryLiveThenStopped) {
  ctltest::TestNode node;
  ASSERT_TRUE(node.start()) << programtest::slurp(node.log);
  {
    KavrinClientHandle h;
    ASSERT_EQ(ctltest::connect_loopback(&h, node.port), 0) << kavrin_client_last_error(&h);
    LedgerRecord ledger{};
    ledger.ledger_id = 5;
    ledger.currency = 840;
    ledger.active = 1;
    uint8_t bytes[LEDGER_RECORD_SIZE];
    ledger_record_encode(&ledger, bytes);
    EXPECT_EQ(kavrin_create_ledger(&h, bytes, nullptr), 0) << kavrin_client_last_error(&h);
    EXPECT_EQ(kavrin_activate_feature(&h, FEATURE_LEDGER_REGISTRY_ENFORCE), 0) << kavrin_client_last_error(&h);
    kavrin_client_close(&h);
  }
  std::string data = node.data;
  std::string segments = data + "/segments";
  std::vector<std::string> floor_args = {"history-floor-clear", "--data-dir", data, "--segments-dir", segments,
                                         "--snapshot-dir",      data};
  ctltest::RunResult r = run_obrictl(floor_args);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "is open by a running node (pid=" + std::to_string(node.pid) + ")")) << r.err;
  EXPECT_TRUE(contains(r.err, "stop the node first")) << r.err;
  EXPECT_EQ(r.out, "");
  // The reads may run beside a live node.
  r = run_obrictl({"features", "show", "--data-dir", data, "--json"});
  EXPECT_EQ(r.code, 0) << r.err;

  ASSERT_EQ(node.stop(), 0);

  // What the node recorded, read with the engine's own loader: the tool must report exactly this.
  FeatureSet recorded{};
  ledger_features_init(&recorded);
  ASSERT_EQ(ledger_features_load(&recorded, (data + "/features.dat").c_str()), OK);
  uint64_t activated = ledger_features_activated_mask(&recorded);
  EXPECT_EQ(activated & (1u << FEATURE_LEDGER_REGISTRY_ENFORCE), 1u << FEATURE_LEDGER_REGISTRY_ENFORCE);
  char activated_line[96];
  snprintf(activated_line, sizeof activated_line, "  activated mask : 0x%llx  (cluster has committed to)\n",
           (unsigned long long)activated);

  r = run_obrictl({"features", "show", "--data-dir", data});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contains(r.out, "features (" + data + "/features.dat)\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "absent")) << r.out;
  EXPECT_TRUE(contains(r.out, "  supported mask : 0x3fb  (this binary understands)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, activated_line)) << r.out;
  EXPECT_TRUE(contains(r.out, "  reserve-expiry : ALWAYS ON\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  snapshot-cluster-config : ALWAYS ON\n")) << r.out;

  r = run_obrictl({"features", "show", "--json", "--data-dir", data});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"path\":\"" + data +
                       "/features.dat\",\"present\":true,\"features_supported_mask\":1019,"
                       "\"features_activated_mask\":" +
                       std::to_string(activated) + ",\"reserve_expiry_active\":true}\n");

  // --meta-dir alone names where the file is; --meta-dir wins over --data-dir.
  test_support::TempDir meta("obrictl-meta");
  std::filesystem::copy_file(data + "/features.dat", meta.file("features.dat"));
  for (std::vector<std::string> args : {std::vector<std::string>{"features", "show", "--meta-dir", meta.path},
                                        {"features", "--data-dir", "/nonexistent", "--meta-dir", meta.path, "show"}}) {
    r = run_obrictl(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "features (" + meta.path + "/features.dat)")) << r.out;
    EXPECT_TRUE(contains(r.out, activated_line)) << r.out;
  }

  // join-status over the metrics the node last wrote: a node without peers has no join and HISTORY_OK set.
  r = run_obrictl({"join-status", "--data-dir", data});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "no full-copy join in force\n"
            "  HISTORY_OK: yes\n"
            "  account metadata history step: idle\n"
            "  unverifiable records: 0 (point reads refused: 0)\n");
  r = run_obrictl({"join-status", "--json", "--data-dir", data});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"journal\":false,\"stage\":\"none\",\"floor\":0,\"label\":0,\"partitions\":0,\"partitions_adopted\":0,"
            "\"records_adopted\":0,\"bytes_adopted\":0,\"state\":\"idle\",\"meta_state\":\"idle\","
            "\"history_ok\":true,\"unverifiable_records\":0,\"unverifiable_reads_refused\":0}\n");

  // topology over the node's directory: a node without peers bootstraps a membership of itself alone.
  for (const char* word : {"show", "check"}) {
    r = run_obrictl({"topology", word, "--data-dir", data});
    EXPECT_EQ(r.code, 0) << word << ": " << r.err;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_EQ(r.out.rfind("cluster_config: seq=0 term=0 members=1\n  node   1  role=voter    client=127.0.0.1:", 0), 0u)
        << r.out;
    if (std::string(word) == "check") {
      EXPECT_TRUE(contains(r.out, "\ntopology check: policy=none result=OK (0 issue(s))\n")) << r.out;
    }
  }

  // history-floor-clear on the stopped node: nothing to clear yet, then two forged copies with a floor.
  std::string dat = segments + "/history_purge.dat", marker = data + "/history_purge.marker";
  ASSERT_FALSE(exists(dat));
  ASSERT_FALSE(exists(marker));
  r = run_obrictl(floor_args);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "no purge manifest at " + dat + " nor " + marker)) << r.err;
  EXPECT_EQ(r.out, "");

  ASSERT_TRUE(exists(segments));
  write_file(dat, purge_manifest(5, 9));
  write_file(marker, purge_manifest(5, 9));
  r = run_obrictl(floor_args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, dat + ": logical floor 5 cleared (physical floor kept)\n" + marker +
                       ": logical floor 5 cleared (physical floor kept)\n");
  // The tool held the lock and named itself in the lock file.
  std::string holder = programtest::slurp(data + "/.obridb-dir.lock");
  EXPECT_TRUE(holder.rfind("pid=", 0) == 0 && holder != "pid=" + std::to_string(node.pid) + "\n") << holder;
  r = run_obrictl(floor_args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, dat + ": no logical floor (absent or none recorded)\n" + marker +
                       ": no logical floor (absent or none recorded)\n");

  // The node starts again over the repaired directory, and the tool's lock did not outlive it.
  ASSERT_TRUE(node.start()) << programtest::slurp(node.log);
  EXPECT_EQ(node.stop(), 0);
}

// features.dat that is there but cannot be used is a failure naming the file (exit 3, nothing on stdout); only a
// missing file is the "nothing activated" report.
TEST(ObrictlOffline, FeaturesDatAbsentOrCorrupt) {
  test_support::TempDir dir("obrictl-features");
  {
    ctltest::RunResult r = run_obrictl({"features", "show", "--data-dir", dir.path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "features (" + dir.path +
                         "/features.dat)\n"
                         "  features.dat absent \xe2\x80\x94 no feature has ever been activated on this node\n"
                         "  supported mask : 0x3fb  (this binary understands)\n"
                         "  activated mask : 0x350  (cluster has committed to)\n"
                         "  reserve-expiry : ALWAYS ON\n"
                         "  snapshot-cluster-config : ALWAYS ON\n");
    r = run_obrictl({"features", "show", "--data-dir", dir.path, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\"present\":false,\"features_supported_mask\":1019,\"features_activated_mask\":848"))
        << r.out;
  }
  std::string valid = valid_features_dat(dir);
  ASSERT_GE(valid.size(), 16u);
  std::string wrong_magic = valid;
  wrong_magic[0] ^= 0x01;
  std::string bad_crc = valid;
  bad_crc[bad_crc.size() - 1] ^= 0x01;
  // Bit 2 is a feature this build does not support: the file is intact but this build cannot read it.
  std::string unsupported = valid;
  {
    std::vector<uint8_t> b(unsupported.begin(), unsupported.end());
    put_u64le(b.data() + 8, get_u64le(b.data() + 8) | 0x4);
    if (b.size() > 16) put_u32le(b.data() + b.size() - 4, wal_crc32(b.data(), b.size() - 4));
    unsupported = bytes_of(b.data(), b.size());
  }
  struct Case {
    const char* name;
    std::string bytes;  // empty: a directory named features.dat
    const char* says;
  } cases[] = {
      {"garbage", "this is not a feature file at all", "is unreadable or corrupt"},
      {"truncated", valid.substr(0, 10), "is unreadable or corrupt"},
      {"wrong magic", wrong_magic, "is unreadable or corrupt"},
      {"bad crc", bad_crc, "is unreadable or corrupt"},
      {"unsupported feature", unsupported, "cannot be decoded by this build"},
      {"directory", "", "is unreadable or corrupt"},
  };
  for (const Case& c : cases) {
    test_support::TempDir node_dir("obrictl-features-bad");
    std::string path = node_dir.file("features.dat");
    if (c.bytes.empty()) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      write_file(path, c.bytes);
    }
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"features", "show", "--data-dir", node_dir.path};
      if (json) args.push_back("--json");
      ctltest::RunResult r = run_obrictl(args);
      EXPECT_EQ(r.code, 3) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_TRUE(contains(r.err, "features: " + path + " " + c.says)) << c.name << ": " << r.err;
    }
  }
  // The valid file itself reads.
  write_file(dir.file("features.dat"), valid);
  ctltest::RunResult r = run_obrictl({"features", "show", "--data-dir", dir.path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "activated mask : 0x3d0")) << r.out;
}

// topology over a cluster_config.dat written with the membership codec: text and JSON, check with the policy
// names, and files that do not decode.
TEST(ObrictlOffline, TopologyShowAndCheck) {
  test_support::TempDir dir("obrictl-topology");
  ctltest::RunResult r = run_obrictl({"topology", "show", "--data-dir", dir.path});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "topology: cannot open " + dir.path + "/cluster_config.dat: No such file or directory"))
      << r.err;

  ClusterConfig config = sample_config();
  std::string encoded = encoded_config(config);
  write_file(dir.file("cluster_config.dat"), encoded);
  const std::string expected_text =
      "cluster_config: seq=7 term=3 members=2\n"
      "  node   1  role=voter    client=127.0.0.1:7700         fabric=127.0.0.1:7701         "
      "heartbeat=127.0.0.1:7702         query=\n"
      "         topology: region=eu zone=eu-1a domain=rack-4 group=g\"1 priority=9\n"
      "  node   2  role=learner  client=127.0.0.1:7800         fabric=127.0.0.1:7801         "
      "heartbeat=127.0.0.1:7802         query=q\"host:7803\n"
      "         topology: region=- zone=- domain=- group=- priority=4\n";
  r = run_obrictl({"topology", "show", "--data-dir", dir.path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, expected_text);
  EXPECT_EQ(r.err, "");

  r = run_obrictl({"topology", "--json", "show", "--data-dir", dir.path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"config_seq\":7,\"config_term\":3,\"member_count\":2,\"members\":["
            "{\"node_id\":1,\"role\":\"voter\",\"client_addr\":\"127.0.0.1:7700\",\"fabric_addr\":\"127.0.0.1:7701\","
            "\"heartbeat_addr\":\"127.0.0.1:7702\",\"query_addr\":\"\",\"topology_group\":\"g\\\"1\","
            "\"topology_priority\":9},"
            "{\"node_id\":2,\"role\":\"learner\",\"client_addr\":\"127.0.0.1:7800\","
            "\"fabric_addr\":\"127.0.0.1:7801\",\"heartbeat_addr\":\"127.0.0.1:7802\","
            "\"query_addr\":\"q\\\"host:7803\",\"topology_group\":\"\",\"topology_priority\":4}]}\n");

  r = run_obrictl({"topology", "check", "--data-dir", dir.path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, expected_text + "topology check: policy=none result=OK (0 issue(s))\n");
  // The learner has no region and the voter's group (with a quote, escaped in JSON) has no standby: two warnings.
  r = run_obrictl({"topology", "check", "--data-dir", dir.path, "--policy", "regional_voters", "--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "{\"policy\":\"regional_voters\",\"result\":\"WARN\",\"issue_count\":2,\"issues\":["
            "{\"severity\":\"WARN\",\"message\":\"learner node 2 has no topology metadata\"},"
            "{\"severity\":\"WARN\",\"message\":\"regional_voters: group 'g\\\"1' (voter node 1) has no standby "
            "learner\"}]}\n");

  // An unknown policy is found after the file is read: text mode has printed the configuration by then.
  r = run_obrictl({"topology", "check", "--data-dir", dir.path, "--policy", "bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, expected_text);
  EXPECT_EQ(r.err, "topology: unknown policy 'bogus'\n");
  r = run_obrictl({"topology", "check", "--data-dir", dir.path, "--policy", "bogus", "--json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");

  // Bytes that are not one valid encoding: exit 3, nothing printed.
  std::string flipped = encoded;
  flipped[70] ^= 0x01;
  struct Bad {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"garbage", "not a cluster configuration"},
      {"member byte flipped", flipped},
      {"truncated", encoded.substr(0, encoded.size() - 1)},
      {"trailing byte", encoded + "x"},
      {"empty", ""},
  };
  for (const Bad& b : bad) {
    write_file(dir.file("cluster_config.dat"), b.bytes);
    r = run_obrictl({"topology", "show", "--data-dir", dir.path});
    EXPECT_EQ(r.code, 3) << b.name;
    EXPECT_EQ(r.out, "") << b.name;
    EXPECT_TRUE(
        contains(r.err, "topology: failed to decode " + dir.path + "/cluster_config.dat (bad magic/version/CRC/size)"))
        << b.name << ": " << r.err;
  }
  // A file of the largest valid size (32 members) plus one byte is refused, not read as its prefix.
  ClusterConfig full{};
  full.member_count = CLUSTER_MAX_MEMBERS;
  for (uint32_t i = 0; i < CLUSTER_MAX_MEMBERS; i++)
    full.members[i] = member(i + 1, CLUSTER_ROLE_VOTER, 8000 + 3 * i);
  std::string full_bytes = encoded_config(full);
  ASSERT_EQ(full_bytes.size(), 14400u);
  write_file(dir.file("cluster_config.dat"), full_bytes);
  r = run_obrictl({"topology", "show", "--data-dir", dir.path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "members=32\n")) << r.out;
  write_file(dir.file("cluster_config.dat"), full_bytes + "x");
  r = run_obrictl({"topology", "show", "--data-dir", dir.path});
  EXPECT_EQ(r.code, 3) << r.out;
}

// topology check over a cluster_config.dat whose placement a policy rejects: each finding printed after the
// configuration, the result and count in the summary line, and the exit code of the highest severity.
TEST(ObrictlOffline, TopologyCheckFindings) {
  test_support::TempDir dir("obrictl-topology-check");
  ClusterConfig config{};
  config.seq = 5;
  config.term = 2;
  config.member_count = 3;
  const char* regions[] = {"eu", "eu", "us"};
  for (uint32_t i = 0; i < 3; i++) {
    config.members[i] = member(i + 1, CLUSTER_ROLE_VOTER, 7700 + 10 * i);
    set_text(&config.members[i], 248, regions[i]);
    set_text(&config.members[i], 328, "rack-1");
  }
  write_file(dir.file("cluster_config.dat"), encoded_config(config));
  const std::string config_text =
      "cluster_config: seq=5 term=2 members=3\n"
      "  node   1  role=voter    client=127.0.0.1:7700         fabric=127.0.0.1:7701         "
      "heartbeat=127.0.0.1:7702         query=\n"
      "         topology: region=eu zone=- domain=rack-1 group=- priority=0\n"
      "  node   2  role=voter    client=127.0.0.1:7710         fabric=127.0.0.1:7711         "
      "heartbeat=127.0.0.1:7712         query=\n"
      "         topology: region=eu zone=- domain=rack-1 group=- priority=0\n"
      "  node   3  role=voter    client=127.0.0.1:7720         fabric=127.0.0.1:7721         "
      "heartbeat=127.0.0.1:7722         query=\n"
      "         topology: region=us zone=- domain=rack-1 group=- priority=0\n";

  ctltest::RunResult r = run_obrictl({"topology", "check", "--data-dir", dir.path, "--policy", "regional_voters"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.out, config_text +
                       "topology check: policy=regional_voters result=REJECT (1 issue(s))\n"
                       "  [REJECT] regional_voters: nodes 1 and 2 are both voters in region 'eu' (max 1)\n");
  EXPECT_EQ(r.err, "");
  r = run_obrictl({"topology", "check", "--data-dir", dir.path, "--policy", "primary_with_dr", "--json"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.out,
            "{\"policy\":\"primary_with_dr\",\"result\":\"REJECT\",\"issue_count\":1,\"issues\":["
            "{\"severity\":\"REJECT\",\"message\":\"primary_with_dr: voter node 3 in region 'us' differs from "
            "primary 'eu'\"}]}\n");
  // Warnings only: exit 1.
  r = run_obrictl({"topology", "check", "--data-dir", dir.path, "--policy", "single_region_ha"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, config_text +
                       "topology check: policy=single_region_ha result=WARN (3 issue(s))\n"
                       "  [WARN] single_region_ha: voters 1 and 2 share failure domain 'rack-1'\n"
                       "  [WARN] single_region_ha: voters 1 and 3 share failure domain 'rack-1'\n"
                       "  [WARN] single_region_ha: voters 2 and 3 share failure domain 'rack-1'\n");
  r = run_obrictl({"topology", "check", "--data-dir", dir.path, "--policy", "custom", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"policy\":\"custom\",\"result\":\"OK\",\"issue_count\":0,\"issues\":[]}\n");

  // 32 voters of one region: 497 findings counted, the first 64 printed.
  ClusterConfig crowded{};
  crowded.member_count = CLUSTER_MAX_MEMBERS;
  for (uint32_t i = 0; i < CLUSTER_MAX_MEMBERS; i++) {
    crowded.members[i] = member(i + 1, CLUSTER_ROLE_VOTER, 8000 + 3 * i);
    set_text(&crowded.members[i], 248, "eu");
  }
  write_file(dir.file("cluster_config.dat"), encoded_config(crowded));
  r = run_obrictl({"topology", "check", "--data-dir", dir.path, "--policy", "regional_voters"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_TRUE(contains(r.out,
                       "topology check: policy=regional_voters result=REJECT (497 issue(s))\n"
                       "  [WARN] even voter count (32) \xe2\x80\x94 prefer an odd number to avoid split votes\n"
                       "  [REJECT] regional_voters: nodes 1 and 2 are both voters in region 'eu' (max 1)\n"))
      << r.out;
  size_t lines = 0;
  for (size_t at = r.out.find("\n  ["); at != std::string::npos; at = r.out.find("\n  [", at + 1))
    lines++;
  EXPECT_EQ(lines, 64u);
  // The warning, the 31 pairs of node 1, the 30 of node 2, then (3, 4) and (3, 5).
  EXPECT_TRUE(contains(r.out, "  [REJECT] regional_voters: nodes 3 and 5 are both voters in region 'eu' (max 1)\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "nodes 3 and 6 ")) << r.out;
  r = run_obrictl({"topology", "check", "--data-dir", dir.path, "--policy", "regional_voters", "--json"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_TRUE(contains(r.out, "\"result\":\"REJECT\",\"issue_count\":497,")) << r.out;
  size_t entries = 0;
  for (size_t at = r.out.find("{\"severity\""); at != std::string::npos; at = r.out.find("{\"severity\"", at + 1))
    entries++;
  EXPECT_EQ(entries, 64u);
}

// join-status over forged metrics and journal files: every verdict of the metrics keys, and a journal this build
// cannot read is a failure (exit 3), never "no join".
TEST(ObrictlOffline, JoinStatusForgedInputs) {
  test_support::TempDir dir("obrictl-join");
  // No metrics at all (a node before its first snapshot): everything unknown, still exit 0.
  ctltest::RunResult r = run_obrictl({"join-status", "--data-dir", dir.path, "--metrics", dir.file("none.json")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "no full-copy join in force\n"
            "  HISTORY_OK: unknown\n"
            "  account metadata history step: unknown\n"
            "  unverifiable records: unknown (point reads refused: unknown)\n");
  r = run_obrictl({"join-status", "--data-dir", dir.path, "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out,
                       "\"state\":\"unknown\",\"meta_state\":\"unknown\",\"history_ok\":null,"
                       "\"unverifiable_records\":null,\"unverifiable_reads_refused\":null}\n"))
      << r.out;

  struct Case {
    const char* name;
    const char* metrics;
    int code;
    const char* line;
  } cases[] = {
      {"metadata step busy",
       "  \"fullsync_state\": \"idle\",\n  \"fullsync_meta_state\": \"syncing\",\n  \"join_history_ok\": 1,\n", 1,
       "  account metadata history step: syncing (that history is refused here until it is idle)\n"},
      {"history not confirmed", "  \"fullsync_meta_state\": \"idle\",\n  \"join_history_ok\": 0,\n", 1,
       "  HISTORY_OK: no\n"},
      {"unverifiable records",
       "  \"join_history_ok\": 1,\n  \"install_unverifiable_records\": 12,\n"
       "  \"install_unverifiable_reads_total\": 3,\n",
       0,
       "  unverifiable records: 12 (point reads refused: 3) -- an install could not vouch for them; the join "
       "replaces them\n"},
  };
  for (const Case& c : cases) {
    write_file(dir.file("m.json"), std::string("{\n") + c.metrics + "  \"end\": 0\n}\n");
    r = run_obrictl({"join-status", "--data-dir", dir.path, "--metrics", dir.file("m.json")});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_TRUE(contains(r.out, c.line)) << c.name << ": " << r.out;
  }
  write_file(dir.file("m.json"), "{\n  \"join_history_ok\": 0,\n  \"fullsync_meta_state\": \"syncing\"\n}\n");
  r = run_obrictl({"join-status", "--data-dir", dir.path, "--metrics", dir.file("m.json"), "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.out, "\"meta_state\":\"syncing\",\"history_ok\":false,")) << r.out;

  // A present fullsync.dat in the directory the journal is looked for.
  test_support::TempDir snap("obrictl-join-snap");
  write_file(snap.file("fullsync.dat"), "garbage");
  r = run_obrictl({"join-status", "--data-dir", dir.path, "--snapshot-dir", snap.path});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "join-status: " + snap.path + "/fullsync.dat is unreadable or invalid: ")) << r.err;
  // Without --snapshot-dir the data directory is where it is looked for, so the snapshot copy is not seen...
  r = run_obrictl({"join-status", "--data-dir", dir.path, "--metrics", dir.file("none.json")});
  EXPECT_EQ(r.code, 0) << r.err;
  // ...and one in the data directory is.
  r = run_obrictl({"join-status", "--data-dir", snap.path});
  EXPECT_EQ(r.code, 3);
  // A directory named fullsync.dat is no journal either.
  test_support::TempDir d2("obrictl-join-dir");
  ASSERT_EQ(mkdir(d2.file("fullsync.dat").c_str(), 0755), 0);
  r = run_obrictl({"join-status", "--data-dir", d2.path});
  EXPECT_EQ(r.code, 3) << r.out;
}

// join-status over a journal the join writes: its range, stage and the adopted partitions' sums, in text and JSON;
// the journal alone makes the exit 1 (a join is in force).
TEST(ObrictlOffline, JoinStatusReadsAJournal) {
  test_support::TempDir dir("obrictl-journal");
  LedgerFullsyncProgress p{};
  ASSERT_EQ(ledger_fullsync_init(&p, 1000, 1100, 40, 40 + LEDGER_FULLSYNC_RESERVED_IDS), 0);
  p.partitions[0] = {LEDGER_FULLSYNC_PART_ADOPTED, 1, 2, 7, 7 * 384, 40, 40};
  p.partitions[3] = {LEDGER_FULLSYNC_PART_ADOPTED, 2, 3, 5, 5 * 384, 41, 42};
  p.partitions[4] = {LEDGER_FULLSYNC_PART_ADOPTED, 1, 3, 0, 0, 0, 0};
  p.seg_next = 43;
  ASSERT_EQ(ledger_fullsync_write(dir.file("fullsync.dat").c_str(), &p), 0);
  std::string partitions = std::to_string(p.partition_count);
  ctltest::RunResult r = run_obrictl({"join-status", "--data-dir", dir.path, "--metrics", dir.file("none.json")});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(contains(r.out, "full-copy join in force: history (1000, 1100], stage syncing\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  partitions adopted: 3 of " + partitions + " (12 records, 4608 bytes)\n")) << r.out;
  p.stage = LEDGER_FULLSYNC_STAGE_ADOPTED;
  for (uint32_t i = 0; i < p.partition_count; i++)
    p.partitions[i].state = LEDGER_FULLSYNC_PART_ADOPTED;
  ASSERT_EQ(ledger_fullsync_write(dir.file("fullsync.dat").c_str(), &p), 0);
  r = run_obrictl({"join-status", "--data-dir", dir.path, "--metrics", dir.file("none.json"), "--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(contains(
      r.out, "{\"journal\":true,\"stage\":\"adopted\",\"floor\":1000,\"label\":1100,\"partitions\":" + partitions +
                 ",\"partitions_adopted\":" + partitions + ",\"records_adopted\":12,\"bytes_adopted\":4608,"))
      << r.out;
}

// history-floor-clear over forged directories: it never creates the lock file, refuses while anyone holds the
// lock, reports each copy by its answer, and fails when a copy cannot be rewritten.
TEST(ObrictlOffline, HistoryFloorClearCases) {
  test_support::TempDir dir("obrictl-floor");
  std::string data = dir.file("data"), segments = dir.file("segs"), snap = dir.file("snap");
  for (const std::string& d : {data, segments, snap})
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  std::vector<std::string> args = {"history-floor-clear", "--data-dir", data, "--segments-dir", segments,
                                   "--snapshot-dir",      snap};
  std::string lock = data + "/.obridb-dir.lock";
  std::string dat = segments + "/history_purge.dat", marker = snap + "/history_purge.marker";

  // Not a node's directory: refused, and no lock file appears.
  write_file(marker, purge_manifest(5, 9));
  ctltest::RunResult r = run_obrictl(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "history-floor-clear: no " + lock + " -- " + data +
                       " is not the data directory of a node (one refused at boot has already created it); check "
                       "--data-dir\n");
  EXPECT_FALSE(exists(lock));
  EXPECT_EQ(programtest::slurp(marker), purge_manifest(5, 9));

  // Held by another process: refused, holder line printed, nothing touched.
  write_file(lock, "pid=424242\nsecond line\n");
  int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  r = run_obrictl(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "history-floor-clear: data directory " + data +
                       " is open by a running node (pid=424242) -- refusing; stop the node first\n");
  EXPECT_EQ(programtest::slurp(marker), purge_manifest(5, 9));
  ASSERT_EQ(ftruncate(held, 0), 0);  // a holder that wrote nothing
  r = run_obrictl(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "is open by a running node (holder unknown)")) << r.err;
  close(held);

  // Only the marker: the segments copy has nothing, the marker's floor goes.
  r = run_obrictl(args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, dat + ": no logical floor (absent or none recorded)\n" + marker +
                       ": logical floor 5 cleared (physical floor kept)\n");
  EXPECT_EQ(programtest::slurp(marker), purge_manifest(0, 0));

  // A copy that does not parse is left as it is; the command still succeeds.
  write_file(dat, "not a manifest");
  write_file(marker, purge_manifest(11, 12));
  r = run_obrictl(args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, dat + ": unreadable, left as is (the physical floor stays unknown; recovery fails closed on it)\n" +
                       marker + ": logical floor 11 cleared (physical floor kept)\n");
  EXPECT_EQ(programtest::slurp(dat), "not a manifest");

  // A copy that cannot be rewritten (its temporary name is taken by a directory) fails the command.
  write_file(dat, purge_manifest(7, 8));
  ASSERT_EQ(mkdir((dat + ".tmp").c_str(), 0755), 0);
  r = run_obrictl(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, dat + ": rewrite FAILED: ")) << r.err;
  EXPECT_EQ(r.out, marker + ": no logical floor (absent or none recorded)\n");
  EXPECT_EQ(programtest::slurp(dat), purge_manifest(7, 8));
}

// Usage errors exit 2 before anything is read; inputs that cannot be opened exit 3 (1 for the writer's refusals).
TEST(ObrictlBadArgs, OfflineCommands) {
  test_support::TempDir dir("obrictl-offline-args");
  const std::string d = dir.path;
  const std::string long_dir = "/" + std::string(1200, 'x');
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a piece of standard error
  } cases[] = {
      {{"features"}, 2, "usage: obrictl features show --data-dir DIR [--meta-dir DIR] [--json]\n"},
      {{"features", "list", "--data-dir", d}, 2, "usage: obrictl features show"},
      {{"features", "--data-dir", d}, 2, "usage: obrictl features show"},
      {{"features", "show"}, 2, "features: --data-dir is required\n"},
      {{"features", "show", "--json"}, 2, "features: --data-dir is required\n"},
      {{"features", "show", "--data-dir"}, 2, "missing value for --data-dir\n"},
      {{"features", "show", "--meta-dir"}, 2, "missing value for --meta-dir\n"},
      {{"topology"}, 2, "usage: obrictl topology show|check --data-dir DIR [--policy P]\n"},
      {{"topology", "list", "--data-dir", d}, 2, "usage: obrictl topology show|check"},
      {{"topology", "--data-dir", d}, 2, "usage: obrictl topology show|check"},
      {{"topology", "show"}, 2, "topology: --data-dir is required\n"},
      {{"topology", "check", "--policy", "none"}, 2, "topology: --data-dir is required\n"},
      {{"topology", "check", "--data-dir", d, "--policy"}, 2, "missing value for --policy\n"},
      {{"topology", "show", "--data-dir", d}, 3, "topology: cannot open " + d + "/cluster_config.dat"},
      {{"topology", "check", "--data-dir", d + "/missing"}, 3, "topology: cannot open"},
      {{"join-status"},
       2,
       "usage: obrictl join-status --data-dir DIR [--snapshot-dir DIR] [--metrics FILE] [--json]\n"},
      {{"join-status", "--json", "--snapshot-dir", d}, 2, "usage: obrictl join-status"},
      {{"join-status", "--data-dir"}, 2, "missing value for --data-dir\n"},
      {{"join-status", "--data-dir", d, "--metrics"}, 2, "missing value for --metrics\n"},
      {{"join-status", "--data-dir", long_dir}, 2, "join-status: the path of fullsync.dat under"},
      {{"join-status", "--data-dir", d, "--snapshot-dir", long_dir}, 2, "is too long"},
      {{"history-floor-clear"},
       2,
       "usage: obrictl history-floor-clear --data-dir DIR --segments-dir DIR --snapshot-dir DIR   (node stopped)\n"},
      {{"history-floor-clear", "--data-dir", d, "--segments-dir", d}, 2, "usage: obrictl history-floor-clear"},
      {{"history-floor-clear", "--data-dir", d, "--bogus", "x"},
       2,
       "history-floor-clear: unknown argument '--bogus'\n"},
      {{"history-floor-clear", "--data-dir", d, "--segments-dir", d, "--snapshot-dir"},
       2,
       "history-floor-clear: unknown argument '--snapshot-dir'\n"},
      {{"history-floor-clear", "extra", "--data-dir", d}, 2, "history-floor-clear: unknown argument 'extra'\n"},
      {{"history-floor-clear", "--data-dir", d + "/missing", "--segments-dir", d, "--snapshot-dir", d},
       1,
       "is not the data directory of a node"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args)
      joined += a.size() > 80 ? " <long>" : " " + a;
    ctltest::RunResult r = run_obrictl(c.args);
    EXPECT_EQ(r.code, c.code) << joined << ": " << r.err;
    EXPECT_EQ(r.out, "") << joined;
    EXPECT_TRUE(contains(r.err, c.err)) << joined << ": " << r.err;
  }
  EXPECT_FALSE(exists(d + "/.obridb-dir.lock"));
}
