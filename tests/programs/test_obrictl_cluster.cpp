// obrictl's membership and leadership commands through the real binary: the usage table (every refusal found before
// a connection), the offline forms over forged configurations (show, the one-voter rewrite and its refusals while
// the data-directory lock is held or cannot be judged), and the online forms against a real three-node cluster
// (bump, demote/promote, promote-standby by group, leadership transfer, a read-only API key refused).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/kavrin_client.h"
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_data_dir_lock.h"
#include "foundation/ledger_status.h"
#include "obrictl_test_support.h"
#include "security/security_test_support.h"
#include "support/obridbd_cluster.h"

namespace {

using ctltest::contains;
using ctltest::run_obrictl;
using obridbd_cluster::ClusterOptions;
using obridbd_cluster::ObridbdCluster;
using obridbd_cluster::poll_until;

// SetUp writes this key to the nodes' key file under the name key-reader, which is granted the
// read-only role.
constexpr const char* READER_KEY = "reader-key-5d21c09e7a";

// The priority is derived from the id, so node 2 gets 20, the value the --show-only test looks
// for. Fields not set here stay zero.
ClusterMember member(uint32_t node_id, uint8_t role, const std::string& client_addr, const char* group = "") {
  ClusterMember m{};
  cluster_member_set_identity(&m, node_id, role);
  cluster_member_set_text(&m, CLUSTER_MEMBER_CLIENT_ADDR, client_addr.c_str());
  cluster_member_set_text(&m, CLUSTER_MEMBER_TOPOLOGY_GROUP, group);
  cluster_member_set_topology_priority(&m, node_id * 10);
  return m;
}

// seq 41, term 6, base 40, three members: voters 1 and 2 (2 tagged evicted, phase 1 only), learner 3.
std::unique_ptr<ClusterConfig> sample_config() {
  auto c = std::make_unique<ClusterConfig>();
  memset(c.get(), 0, sizeof *c);
  // The rewrite tests count from these numbers: a new configuration made from this one has seq 42
  // and base 41, with the term still 6.
  c->seq = 41;
  c->term = 6;
  c->base_seq = 40;
  c->member_count = 3;
  c->members[0] = member(1, CLUSTER_ROLE_VOTER, "127.0.0.1:7701", "east");
  c->members[1] = member(2, CLUSTER_ROLE_VOTER, "127.0.0.1:7702", "west");
  // Byte 5 records in which halves of a configuration the member votes: 1 is the old half, 3 is
  // both. With this and the eviction tag set, the one-voter rewrite of node 2 has something to
  // change, so a plain copy of the member would fail its test.
  c->members[1].bytes[5] = 1;  // old half only
  cluster_member_set_evicted_voter(&c->members[1], 1);
  c->members[2] = member(3, CLUSTER_ROLE_LEARNER, "127.0.0.1:7703", "east");
  return c;
}

std::string config_path(const std::string& dir) { return dir + "/" + CLUSTER_CONFIG_FILE; }

// Returns void because ASSERT_EQ leaves the function on failure. Such a failure is recorded, but
// the caller goes on unless it checks.
void write_config(const std::string& dir, const ClusterConfig& c) {
  mkdir(dir.c_str(), 0700);
  ASSERT_EQ(cluster_config_write(dir.c_str(), &c), 0) << dir;
}

// Returns null when the file is absent or cannot be decoded. Polling callers treat that as not
// there yet; the others assert on it.
std::unique_ptr<ClusterConfig> read_config(const std::string& dir) {
  auto c = std::make_unique<ClusterConfig>();
  if (cluster_config_read(dir.c_str(), c.get()) != 0) return nullptr;
  return c;
}

// A directory with the sample configuration, for the forms that must stop before any request.
struct ConfigDir {
  // Must be declared before data, whose initializer asks it for a path.
  test_support::TempDir dir{"obrictl-cluster"};
  std::string data = dir.file("data");
  ConfigDir() { write_config(data, *sample_config()); }
};

// Runs every form against a closed port and tells by exit code how far it came: 2 for a usage
// error, 3 for a configuration file that cannot be read or for a failed connection. Those last two
// differ in their text.
TEST(ObrictlClusterUsage, RefusedBeforeAnyConnection) {
  ConfigDir fixture;
  const std::string d = fixture.data;
  const std::string garbage_dir = fixture.dir.file("garbage");
  mkdir(garbage_dir.c_str(), 0700);
  // The file exists but cannot be decoded, which gives another message than a directory without
  // the file.
  programtest::write_file(config_path(garbage_dir), "CCFG but not a configuration");
  // 33 promotions are over what one command accepts. They all name node 1, which is a member, so
  // the count is the one thing that can be refused.
  std::vector<std::string> many_promotes = {"reconfig", "--data-dir", d};
  for (int i = 0; i < 33; i++)
    many_promotes.insert(many_promotes.end(), {"--promote", "1"});
  struct Case {
    std::vector<std::string> args;
    int code;
    // Text that ends in a newline must be the start of stderr; text that does not may stand
    // anywhere in it. It must not be empty, since its last character is read.
    std::string err;
  };
  // The cases also fix the order of the checks. A missing --data-dir is reported before a missing
  // action, and ids are parsed before the file is opened. Membership is checked for each id, so
  // --promote 1 passes and --demote 9 after it is still refused. The last group also shows that
  // demote, promote and promote-standby reach the connection without --yes.
  const Case cases[] = {
      {{"reconfig"}, 2, "reconfig: --data-dir is required\n"},
      {{"reconfig", "--bump-only"}, 2, "reconfig: --data-dir is required\n"},
      {{"reconfig", "--data-dir", d},
       2,
       "reconfig: exactly one of --show-only | --bump-only | --force-single-voter ID | one-or-more (--promote ID | "
       "--demote ID) is required\n"},
      {{"reconfig", "--data-dir", d, "--show-only", "--promote", "1"}, 2, "reconfig: exactly one of"},
      {{"reconfig", "--data-dir", d, "--bump-only", "--force-single-voter", "1"}, 2, "reconfig: exactly one of"},
      {many_promotes, 2, "reconfig: too many --promote flags\n"},
      // Node ids are read whole: a typo is a usage error, not node 0 or node 3.
      {{"reconfig", "--data-dir", d, "--promote", "3x"}, 2, "invalid value for --promote: '3x'\n"},
      {{"reconfig", "--data-dir", d, "--demote", "x"}, 2, "invalid value for --demote: 'x'\n"},
      {{"reconfig", "--data-dir", d, "--demote", "-1"}, 2, "invalid value for --demote: '-1'\n"},
      {{"reconfig", "--data-dir", d, "--force-single-voter", "one"},
       2,
       "invalid value for --force-single-voter: 'one'\n"},
      {{"reconfig", "--data-dir", d, "--promote"}, 2, "missing value for --promote\n"},
      {{"reconfig", "--data-dir"}, 2, "missing value for --data-dir\n"},
      // The file is read before anything connects: a member that is not there, an explicit 0 included.
      {{"reconfig", "--data-dir", d, "--promote", "1", "--demote", "9", "--yes"},
       2,
       "reconfig: node_id=9 not in cluster\n"},
      {{"reconfig", "--data-dir", d, "--promote", "0", "--yes"}, 2, "reconfig: node_id=0 not in cluster\n"},
      {{"reconfig", "--data-dir", fixture.dir.file("none"), "--bump-only"},
       3,
       "reconfig: cannot open " + config_path(fixture.dir.file("none")) + ": No such file or directory\n"},
      {{"reconfig", "--data-dir", garbage_dir, "--show-only"},
       3,
       "reconfig: failed to decode " + config_path(garbage_dir) + " (bad magic/version/CRC/size)\n"},
      {{"reconfig", "--data-dir", "--show-only", "--bump-only"}, 2, "reads as a flag"},
      {{"reconfig", "promote-standby"}, 2, "promote-standby: --group GROUP (or --region) is required\n"},
      {{"reconfig", "promote-standby", "--yes"}, 2, "promote-standby: --group GROUP (or --region) is required\n"},
      {{"reconfig", "promote-standby", "--group"}, 2, "missing value for --group\n"},
      {{"transfer-leadership"}, 2, "transfer-leadership: --target NODE_ID is required\n"},
      {{"transfer-leadership", "--yes"}, 2, "transfer-leadership: --target NODE_ID is required\n"},
      {{"transfer-leadership", "--target", "x"}, 2, "invalid value for --target: 'x'\n"},
      {{"transfer-leadership", "--target", "2x"}, 2, "invalid value for --target: '2x'\n"},
      {{"transfer-leadership", "--target", "-1"}, 2, "invalid value for --target: '-1'\n"},
      {{"transfer-leadership", "--target"}, 2, "missing value for --target\n"},
      // Past the checks each online form connects: a closed port answers 3, so these prove nothing was refused.
      {{"transfer-leadership", "--target", "0", "--yes"}, 3, "Cannot connect to 127.0.0.1:"},
      {{"reconfig", "--data-dir", d, "--bump-only", "--yes"}, 3, "Cannot connect to 127.0.0.1:"},
      {{"reconfig", "--data-dir", d, "--demote", "1", "--promote", "3"}, 3, "Cannot connect to 127.0.0.1:"},
      {{"reconfig", "promote-standby", "--region", "east"}, 3, "Cannot connect to 127.0.0.1:"},
  };
  // With no listener here, a check made too late would show up as exit 3 where the table expects
  // 2.
  std::string port = std::to_string(ctltest::closed_port());
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--port", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ctltest::RunResult r = run_obrictl(args);
    // Long argument lists, above all the one with 33 promotions, are cut to their first and last
    // word in failure messages.
    std::string shown = c.args.size() > 6 ? c.args[0] + " ... " + c.args.back() : testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
    EXPECT_TRUE(c.err.back() == '\n' ? r.err.rfind(c.err, 0) == 0 : contains(r.err, c.err)) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  // The cases share one directory, so this single read covers them all. The online forms build
  // their new configuration in memory, and the file still has seq 41.
  auto after = read_config(d);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->seq, 41u) << "no form rewrites the file it sends";
}

// No port is given, because this form reads the file and contacts no daemon.
TEST(ObrictlClusterOffline, ShowOnlyPrintsTheConfiguration) {
  ConfigDir fixture;
  ctltest::RunResult r = run_obrictl({"reconfig", "--data-dir", fixture.data, "--show-only"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.rfind("cluster_config: seq=41 term=6 members=3\n", 0) == 0) << r.out;
  EXPECT_TRUE(contains(r.out, "node   3  role=learner  client=127.0.0.1:7703")) << r.out;
  // Node 2's line: the group comes from the sample, and the priority is 2 * 10.
  EXPECT_TRUE(contains(r.out, "group=west priority=20")) << r.out;
}

// The rewrite keeps member 2's endpoints and labels, makes it the one voter in both halves without its eviction
// tag, and stamps the new configuration on top of the old one.
TEST(ObrictlClusterOffline, ForceSingleVoterWritesOneVoter) {
  ConfigDir fixture;
  // The run replaces the file, so the old member is taken from a fresh sample to compare with.
  std::unique_ptr<ClusterConfig> old_config = sample_config();
  // Uses the short -y, which must answer the question just as --yes does.
  ctltest::RunResult r = run_obrictl({"reconfig", "--data-dir", fixture.data, "--force-single-voter", "2", "-y"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "--yes rewrites without asking";
  // Both lines carry the new seq, 41 + 1 = 42, and the member count drops from three to one.
  EXPECT_TRUE(r.out.rfind("reconfig OK (offline): " + fixture.data +
                              " is now a single-voter cluster, config_seq=42\ncluster_config: seq=42 term=6 "
                              "members=1\n",
                          0) == 0)
      << r.out;
  EXPECT_TRUE(contains(r.out, "\nNEXT STEP -- AND IT IS NOT OPTIONAL:\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  ERROR must stop and WAL reclaim must advance.\n")) << r.out;

  auto got = read_config(fixture.data);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->member_count, 1u);
  EXPECT_EQ(got->seq, 42u);
  // The base is the seq of the configuration that was replaced, 41, and no longer the 40 stored in
  // it.
  EXPECT_EQ(got->base_seq, 41u);
  EXPECT_EQ(got->term, 6u);
  EXPECT_EQ(got->kind, 0);
  // The expected member is the old one with three edits: the voter role, both halves (1 becomes 3)
  // and no eviction tag. The whole record is then compared, so a lost address, group or priority
  // fails as well.
  ClusterMember want = old_config->members[1];
  want.bytes[4] = CLUSTER_ROLE_VOTER;
  want.bytes[5] = 3;
  cluster_member_set_evicted_voter(&want, 0);
  EXPECT_EQ(memcmp(got->members[0].bytes, want.bytes, CLUSTER_MEMBER_SIZE), 0);
  EXPECT_EQ(cluster_member_evicted_voter(&got->members[0]), 0);
  char group[CLUSTER_MEMBER_TEXT_MAX];
  cluster_member_text(&got->members[0], CLUSTER_MEMBER_TOPOLOGY_GROUP, group, sizeof group);
  EXPECT_STREQ(group, "west");
}

// Every refusal leaves the file byte for byte as it was.
TEST(ObrictlClusterOffline, ForceSingleVoterRefusals) {
  struct Case {
    const char* name;
    const char* node;
    // Arguments placed after the node id; left empty where the missing --yes is the point.
    std::vector<std::string> extra;
    // Sets up the obstacle, or is null when the arguments alone cause the refusal. A case that
    // takes the lock stores its descriptor in held_fd, which otherwise stays -1.
    std::function<void(const std::string& data, int* held_fd)> arrange;
    int code;
    std::string err;
  };
  // In the first case this test process holds the lock while obrictl runs as a child, so the pid
  // in the message is our own. In the second a directory stands where the lock file belongs, so it
  // cannot be opened as one, and not knowing counts as a refusal. %CONFIG% stands for the path,
  // which is not known until the fixture exists.
  const Case cases[] = {
      {"lock held by another process",
       "1",
       {"--yes"},
       [](const std::string& data, int* held_fd) {
         // Receives the lock's description, which is not used here.
         char text[128];
         ASSERT_EQ(ledger_data_dir_lock_acquire(data.c_str(), held_fd, text, sizeof text), DATA_DIR_LOCK_ACQUIRED);
       },
       1,
       "reconfig: refusing to rewrite %CONFIG% -- pid=" + std::to_string(getpid()) +
           ".\nThis rewrites the persisted config with no quorum agreeing to it, so it is only safe while the node is "
           "STOPPED. Stop the daemon and retry.\n"},
      {"lock cannot be judged",
       "1",
       {"--yes"},
       [](const std::string& data, int*) { ASSERT_EQ(mkdir((data + "/" + DATA_DIR_LOCK_FILE_NAME).c_str(), 0700), 0); },
       1,
       "reconfig: refusing to rewrite %CONFIG% -- cannot determine whether a node is running (no working file "
       "locking here, or the lock file is unreadable).\nThis rewrites the persisted config with no quorum agreeing to "
       "it, so it is only safe while the node is STOPPED. Stop the daemon and retry.\n"},
      {"not a member",
       "7",
       {"--yes"},
       nullptr,
       2,
       "reconfig: node_id=7 is not a member of this config. Pass the id of THIS node -- run with --show-only to see "
       "it.\n"},
      {"no terminal and no --yes",
       "1",
       {},
       nullptr,
       2,
       "reconfig: --force-single-voter needs --yes when stdin is not a terminal.\nIt rewrites membership with no "
       "quorum agreeing to it; that is not something to do implicitly from a script.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDir fixture;
    int held_fd = -1;
    if (c.arrange) c.arrange(fixture.data, &held_fd);
    // Read after arrange, so the comparison at the end covers what the run did and nothing else.
    std::string before = programtest::slurp(config_path(fixture.data));
    std::vector<std::string> args = {"reconfig", "--data-dir", fixture.data, "--force-single-voter", c.node};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ctltest::RunResult r = run_obrictl(args);
    // Held until the run has ended; closed earlier, the lock would be free and the rewrite would
    // go through.
    if (held_fd >= 0) close(held_fd);
    std::string want = c.err;
    // 8 is the length of %CONFIG%. The cases whose message names no path are left as they are.
    if (size_t at = want.find("%CONFIG%"); at != std::string::npos) want.replace(at, 8, config_path(fixture.data));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(programtest::slurp(config_path(fixture.data)), before);
  }
  // A directory without the file is no node's: nothing is created there, not even a lock file.
  test_support::TempDir empty("obrictl-cluster");
  ctltest::RunResult r = run_obrictl({"reconfig", "--data-dir", empty.path, "--force-single-voter", "1", "--yes"});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(contains(r.err, "reconfig: cannot open " + config_path(empty.path))) << r.err;
  struct stat st;
  // stat must fail: the configuration is opened before the lock is tried, so a mistyped directory
  // does not gain a lock file.
  EXPECT_NE(stat((empty.path + "/" + DATA_DIR_LOCK_FILE_NAME).c_str(), &st), 0);
}

// At a terminal the rewrite asks: "n" writes nothing, "y" rewrites.
TEST(ObrictlClusterOffline, ForceSingleVoterAsksAtATerminal) {
  for (const char* answer : {"n\n", "y\n"}) {
    SCOPED_TRACE(answer);
    ConfigDir fixture;
    std::string before = programtest::slurp(config_path(fixture.data));
    // Without --yes the question needs a terminal on stdin, which this helper supplies; it gives
    // the answer once the prompt has appeared. Node 3 is a learner in the sample, so the "y"
    // branch also shows the survivor being made a voter.
    ctltest::RunResult r = ctltest::run_obrictl_at_terminal(
        {"reconfig", "--data-dir", fixture.data, "--force-single-voter", "3"}, "Continue? [y/N] ", answer);
    // The warning lists who is dropped: keeping 3 out of members 1, 2 and 3 drops two, "1 2".
    std::string prompt = "WARNING: about to REWRITE " + config_path(fixture.data) +
                         " so node 3 is the only member, dropping 2 other member(s): 1 2. No quorum agrees to this.";
    EXPECT_TRUE(r.err.rfind(prompt, 0) == 0) << r.err;
    if (answer[0] == 'n') {
      EXPECT_EQ(r.code, 1);
      // The prompt ends without a newline, so the abort message follows it on the same line.
      // Declining exits 1, whereas having no terminal to ask at exits 2.
      EXPECT_TRUE(contains(r.err, "Continue? [y/N] reconfig: aborted.\n")) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(programtest::slurp(config_path(fixture.data)), before);
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      auto got = read_config(fixture.data);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->member_count, 1u);
      EXPECT_EQ(cluster_member_node_id(&got->members[0]), 3u);
      EXPECT_EQ(cluster_member_role(&got->members[0]), CLUSTER_ROLE_VOTER);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Against three real nodes.

class ObrictlClusterNodes : public testing::Test {
 public:
  // Declared before cluster and so destroyed after it: the key file lasts as long as the nodes
  // configured to read it.
  test_support::TempDir files{"obrictl-cluster-keys"};
  std::unique_ptr<ObridbdCluster> cluster;

  void SetUp() override {
    std::string keys = files.file("api-keys");
    // The temporary stream is closed at the end of this statement, so the key is on disk before
    // the mode is changed and the nodes start.
    std::ofstream(keys) << securitytest::key_line(READER_KEY, "key-reader");
    chmod(keys.c_str(), 0600);
    ClusterOptions o;
    o.power_loss = false;
    o.prefix = "obrictl-cluster";
    // Calls without a key act as cluster-admin, so the tests can change membership without
    // credentials. Only calls that present the reader key are held to read-only.
    o.common =
        "unauthenticated_role = \"cluster-admin\"\nrole_grant_0 = \"key-reader -> read-only\"\napi_key_file = \"" +
        keys + "\"\n";
    cluster = std::make_unique<ObridbdCluster>(o);
    // Each node gets a group of its own, g1 to g3, so naming a group picks out exactly one node.
    // This has to be set before start_all.
    for (uint32_t id = 1; id <= 3; id++)  // the leader reconciles each node's own group into the configuration
      cluster->node(id).extra = "topology_group = \"g" + std::to_string(id) + "\"\n";
    ASSERT_TRUE(cluster->start_all()) << cluster->dump();
    // wait_leader returns 0 when no leader was found, so a test body starts with one elected.
    ASSERT_NE(cluster->wait_leader(), 0u) << cluster->dump();
  }

  // The port goes in front of the caller's arguments, because global flags are read only before
  // the command word. A caller that adds a global flag must likewise put it before the command.
  ctltest::RunResult ctl(uint32_t id, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {"--port", std::to_string(cluster->node(id).client_port)});
    return run_obrictl(args, env);
  }

  // The role of node in `of`'s persisted configuration, polled until it is want: whether it got there.
  bool wait_role(uint32_t of, uint32_t node, uint8_t want) {
    // A file that cannot be read and a node that is not listed both count as not there yet, so
    // polling goes on until the limit.
    return poll_until(20000, [&] {
      auto c = read_config(cluster->node(of).data_dir);
      if (c == nullptr) return false;
      for (uint32_t i = 0; i < c->member_count; i++)
        if (cluster_member_node_id(&c->members[i]) == node) return cluster_member_role(&c->members[i]) == want;
      return false;
    });
  }
};

// One long sequence on one cluster: each step starts from the roles and the leader the step before
// left, so steps cannot be reordered or dropped freely. Every change is waited for in the leader's
// file before the next one is sent.
TEST_F(ObrictlClusterNodes, MembershipAndLeadershipChanges) {
  uint32_t leader = cluster->wait_leader();
  ASSERT_NE(leader, 0u);
  // Walks round the ids 1 to 3, so the three are always distinct: leader 1 gives follower 2 and
  // third 3, leader 3 gives follower 1 and third 2.
  uint32_t follower = leader % 3 + 1;
  uint32_t third = follower % 3 + 1;
  const std::string leader_dir = cluster->node(leader).data_dir;
  // The leader first folds each node's own group into the configuration; the changes below start from that.
  ASSERT_TRUE(poll_until(20000, [&] {
    auto c = read_config(leader_dir);
    uint32_t labelled = 0;
    for (uint32_t i = 0; c != nullptr && i < c->member_count; i++) {
      char group[CLUSTER_MEMBER_TEXT_MAX];
      cluster_member_text(&c->members[i], CLUSTER_MEMBER_TOPOLOGY_GROUP, group, sizeof group);
      // Adds 1 for a member whose group is g plus its own id. The comparison is with a
      // std::string, so it compares text and not pointers.
      labelled += group == "g" + std::to_string(cluster_member_node_id(&c->members[i]));
    }
    return labelled == 3;
  })) << cluster->dump();
  // Taken once all three labels are in, as adding them changes the configuration and would move
  // the seq that the next steps count from.
  auto before = read_config(leader_dir);
  ASSERT_NE(before, nullptr);

  // --show-only only reads, so it runs beside the live node.
  ctltest::RunResult r = run_obrictl({"reconfig", "--data-dir", leader_dir, "--show-only"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "members=3\n")) << r.out;

  // --bump-only sends the leader's own configuration one seq on; it commits as exactly that seq.
  r = ctl(leader, {"reconfig", "--data-dir", leader_dir, "--bump-only", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err << cluster->dump();
  std::string next = std::to_string(before->seq + 1);
  EXPECT_TRUE(r.out.rfind("reconfig OK: new config_seq=" + next + "\ncluster_config: seq=" + next, 0) == 0) << r.out;
  // The reply and the leader's file are checked separately: the file is polled, since the write
  // need not be done when the answer arrives.
  EXPECT_TRUE(poll_until(20000, [&] {
    auto c = read_config(leader_dir);
    return c != nullptr && c->seq == before->seq + 1;
  })) << cluster->dump();

  // A read-only principal is refused both kinds of change, and nothing moves.
  const std::vector<std::string> reader = {"OBRIDB_CLIENT_AUTH_ALLOW_INSECURE=1"};
  for (std::vector<std::string> args :
       {std::vector<std::string>{"reconfig", "--data-dir", leader_dir, "--bump-only", "--yes"},
        std::vector<std::string>{"transfer-leadership", "--target", std::to_string(follower), "--yes"}}) {
    // Put before the command here, and ctl then puts --port before that. In this vector the words
    // are --api-key, the key and then the command, so args[2] names the command in messages.
    args.insert(args.begin(), {"--api-key", READER_KEY});
    r = ctl(leader, args, reader);
    EXPECT_EQ(r.code, 1) << args[2] << ": " << r.err;
    // Looked for anywhere in stderr, because the warning about a key on the command line comes
    // first.
    EXPECT_TRUE(contains(r.err,
                         "failed: permission denied: principal=key-reader role=read-only "
                         "required=cluster-admin"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "(status " + std::to_string(ERR_PERMISSION) + ")")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The seq is still the one from the bump, and the same node leads, so neither refused request
  // had an effect.
  EXPECT_EQ(read_config(leader_dir)->seq, before->seq + 1);
  EXPECT_EQ(cluster->agreed_leader(), leader);

  r = ctl(leader, {"reconfig", "--data-dir", leader_dir, "--demote", std::to_string(follower), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err << cluster->dump();
  EXPECT_TRUE(r.out.rfind("reconfig OK: new config_seq=", 0) == 0) << r.out;
  // The next command builds its configuration from this same file, so going on before the new role
  // is there would start from the old membership.
  ASSERT_TRUE(wait_role(leader, follower, CLUSTER_ROLE_LEARNER)) << cluster->dump();

  r = ctl(leader, {"reconfig", "--data-dir", leader_dir, "--promote", std::to_string(follower), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err << cluster->dump();
  ASSERT_TRUE(wait_role(leader, follower, CLUSTER_ROLE_VOTER)) << cluster->dump();

  // Demoted again, it is the one standby of its group; the last of --group/--region names the group.
  r = ctl(leader, {"reconfig", "--data-dir", leader_dir, "--demote", std::to_string(follower), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err << cluster->dump();
  ASSERT_TRUE(wait_role(leader, follower, CLUSTER_ROLE_LEARNER)) << cluster->dump();
  const std::string group = "g" + std::to_string(follower);
  // Both flags are given and "west" comes last, so it is the group searched. No node is labelled
  // west, which is an answer from the leader and exits 1.
  r = ctl(leader, {"reconfig", "promote-standby", "--group", group, "--region", "west", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "promote-standby failed: no standby learner in group 'west' (status 19)\n");
  // The leader picks only a standby caught up with its commit and labelled by its own node: a refusal (exit 1) is
  // asked again, bounded.
  EXPECT_TRUE(poll_until(20000, [&] {
    r = ctl(leader, {"reconfig", "promote-standby", "--region", "west", "--group", group, "--yes"});
    return r.code != 1;
  }));
  ASSERT_EQ(r.code, 0) << r.err << cluster->dump();
  EXPECT_EQ(r.out,
            "promote-standby OK: promoted node " + std::to_string(follower) + " (group '" + group + "') to voter\n");
  ASSERT_TRUE(wait_role(leader, follower, CLUSTER_ROLE_VOTER)) << cluster->dump();

  r = ctl(leader, {"transfer-leadership", "--target", std::to_string(follower), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err << cluster->dump();
  EXPECT_EQ(r.out, "transfer-leadership OK: node " + std::to_string(follower) +
                       " asked to campaign (election may still be in flight; poll cluster-status)\n");
  // Exit 0 above means the target was asked to campaign, not that it won, so the election is
  // waited for here.
  EXPECT_EQ(cluster->wait_leader(20000, leader), follower) << cluster->dump();

  // The one-voter rewrite is refused while the node runs, then done once it is stopped.
  const std::string third_dir = cluster->node(third).data_dir;
  std::string live_bytes = programtest::slurp(config_path(third_dir));
  r = run_obrictl({"reconfig", "--data-dir", third_dir, "--force-single-voter", std::to_string(third), "--yes"});
  EXPECT_EQ(r.code, 1);
  // The daemon holds the lock on its own data directory, so the refusal names its pid.
  EXPECT_TRUE(contains(r.err, "reconfig: refusing to rewrite " + config_path(third_dir) +
                                  " -- pid=" + std::to_string(cluster->node(third).pid) + ".\n"))
      << r.err;
  EXPECT_EQ(programtest::slurp(config_path(third_dir)), live_bytes);

  ASSERT_GE(cluster->terminate(third), 0) << cluster->dump();
  // Read again after the stop, since the node could still write its configuration while it ran.
  // The new seq and base are counted from this copy.
  auto stopped = read_config(third_dir);
  ASSERT_NE(stopped, nullptr);
  std::string stopped_bytes = programtest::slurp(config_path(third_dir));
  // With the lock free the run gets as far as the question, and without a terminal or --yes it
  // exits 2 and leaves the file alone.
  r = run_obrictl({"reconfig", "--data-dir", third_dir, "--force-single-voter", std::to_string(third)});
  EXPECT_EQ(r.code, 2) << "off a terminal without --yes";
  EXPECT_EQ(programtest::slurp(config_path(third_dir)), stopped_bytes);
  r = run_obrictl({"reconfig", "--data-dir", third_dir, "--force-single-voter", std::to_string(third), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto single = read_config(third_dir);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->member_count, 1u);
  EXPECT_EQ(cluster_member_node_id(&single->members[0]), third);
  EXPECT_EQ(cluster_member_role(&single->members[0]), CLUSTER_ROLE_VOTER);
  EXPECT_EQ(single->members[0].bytes[5], 3);
  // The same arithmetic as in the offline test, now on a file a real node wrote: seq goes up by
  // one, the base is the replaced seq and the term stays.
  EXPECT_EQ(single->seq, stopped->seq + 1);
  EXPECT_EQ(single->base_seq, stopped->seq);
  EXPECT_EQ(single->term, stopped->term);
  EXPECT_EQ(single->kind, 0);
}

}  // namespace
