// Topology policies: the policy names, the validation findings (texts, order, severities, the highest as result,
// capacity and total count) and the standby choice of a group, over configurations built member by member.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster.h"

namespace {

using clustertest::Labels;

// Labels are positional: region, failure domain, group, then priority, so {"a", "", "g1"} is
// region a, no domain, group g1. Voters get phase 3 and others 0, which lets the cases state the
// role alone.
ClusterMember member(uint32_t node_id, uint8_t role, const Labels& labels = {}) {
  uint8_t phase = role == CLUSTER_ROLE_VOTER ? 3 : 0;
  return clustertest::with_labels(clustertest::member({node_id, role, phase}), labels);
}

// The configuration starts zeroed, so slots past member_count are blank. The size is not checked:
// callers must pass at most CLUSTER_MAX_MEMBERS members.
ClusterConfig config_of(const std::vector<ClusterMember>& members) {
  ClusterConfig c{};
  c.seq = 4;
  c.term = 2;
  c.member_count = uint32_t(members.size());
  for (size_t i = 0; i < members.size(); i++)
    c.members[i] = members[i];
  return c;
}

// Voters in the given regions, node ids 1, 2, ... ("" leaves the region empty).
ClusterConfig voters_in(const std::vector<const char*>& regions) {
  // Ids are the index plus one, so "nodes 1 and 3" in a finding are the first and third region of
  // the list.
  std::vector<ClusterMember> members;
  for (size_t i = 0; i < regions.size(); i++)
    members.push_back(member(uint32_t(i + 1), CLUSTER_ROLE_VOTER, {regions[i]}));
  return config_of(members);
}

// Holds the message as a std::string, so findings compare by text and not by the address of a
// buffer.
struct Finding {
  uint32_t severity;
  std::string message;
  // Compares severity and message. Through it, comparing two vectors of findings checks number,
  // order, severity and text at once.
  bool operator==(const Finding&) const = default;
};

// Lets a failed comparison print readable findings. It has to be in the namespace of Finding,
// where argument-dependent lookup from GoogleTest finds it.
std::ostream& operator<<(std::ostream& out, const Finding& f) { return out << f.severity << " " << f.message; }

struct Validation {
  uint32_t result;
  std::vector<Finding> findings;
};

Validation validate(const ClusterConfig& config, TopologyPolicy policy) {
  TopologyIssue issues[64];
  // The fill makes an entry that was counted but never written show up as garbage instead of as a
  // plausible blank finding.
  memset(issues, 0xAB, sizeof issues);
  // A start value above the capacity: if the call left count alone, the EXPECT_LE below would
  // fail.
  uint32_t count = 12345;
  Validation v{cluster_config_topology_validate(&config, policy, issues, 64, &count), {}};
  EXPECT_LE(count, 64u);
  // count is the total found, not the number written, so it can exceed the capacity; the second
  // bound keeps the loop inside the array.
  for (uint32_t i = 0; i < count && i < 64; i++)
    v.findings.push_back({issues[i].severity, issues[i].message});
  return v;
}

constexpr uint32_t WARN = TOPOLOGY_SEVERITY_WARN, REJECT = TOPOLOGY_SEVERITY_REJECT;
// Compared byte for byte, the long dash included, so this text and the validator's must change
// together.
const std::string EVEN_2 = "even voter count (2) — prefer an odd number to avoid split votes";
const std::string TWO_REGIONS = "two voters across two regions with no witness — a region partition stalls writes";

// The policy none is left out because it yields no findings at all; the tests that use this list
// expect at least one.
const TopologyPolicy ALL_BUT_NONE[] = {TOPOLOGY_POLICY_SINGLE_REGION_HA, TOPOLOGY_POLICY_REGIONAL_VOTERS,
                                       TOPOLOGY_POLICY_PRIMARY_WITH_DR, TOPOLOGY_POLICY_CUSTOM};

}  // namespace

TEST(ClusterTopology, PolicyNames) {
  // The position of a name is the enum value it must parse to, so the order here matters.
  const char* names[] = {"none", "single_region_ha", "regional_voters", "primary_with_dr", "custom"};
  for (uint32_t i = 0; i < 5; i++) {
    // 99 is no policy, so a parser that returned 0 without writing its output would be caught.
    TopologyPolicy p = TopologyPolicy(99);
    ASSERT_EQ(cluster_config_topology_policy_from_str(names[i], &p), 0) << names[i];
    EXPECT_EQ(p, TopologyPolicy(i));
    EXPECT_STREQ(cluster_config_topology_policy_str(p), names[i]);
  }
  // The same p goes through the failing calls and is checked at the end: a failed parse must leave
  // the output as it was. The bad names differ by case, by a trailing space or by being only a
  // prefix, so the match has to be exact.
  TopologyPolicy p = TOPOLOGY_POLICY_CUSTOM;
  for (const char* bad : {"Custom", "none ", "", "regional"})
    EXPECT_EQ(cluster_config_topology_policy_from_str(bad, &p), -1) << bad;
  EXPECT_EQ(cluster_config_topology_policy_from_str(nullptr, &p), -1);
  EXPECT_EQ(cluster_config_topology_policy_from_str("none", nullptr), -1);
  EXPECT_EQ(p, TOPOLOGY_POLICY_CUSTOM);
  // 5 is the first value past the last policy; it must still give a printable string.
  EXPECT_STREQ(cluster_config_topology_policy_str(TopologyPolicy(5)), "unknown");
}

// Each case: a configuration, a policy, and every finding in the order it must come.
TEST(ClusterTopology, ValidationFindings) {
  // Groups g1 and g2 each have a learner, and voter 3 has no group, so no standby is missing. What
  // remains is learner 5, which is reported although it has a group: the group alone does not
  // count as topology metadata.
  ClusterConfig grouped = config_of({
      member(1, CLUSTER_ROLE_VOTER, {"a", "", "g1"}),
      member(2, CLUSTER_ROLE_VOTER, {"b", "", "g2"}),
      member(3, CLUSTER_ROLE_VOTER, {"c"}),
      member(4, CLUSTER_ROLE_LEARNER, {"c", "", "g2"}),
      member(5, CLUSTER_ROLE_LEARNER, {"", "", "g1"}),
  });
  // A voter (not a learner) sharing g3 is no standby.
  ClusterConfig voter_shares = config_of({
      member(1, CLUSTER_ROLE_VOTER, {"a", "", "g3"}),
      member(2, CLUSTER_ROLE_VOTER, {"b", "", "g3"}),
      member(3, CLUSTER_ROLE_VOTER, {"c"}),
  });
  // Voters 1, 2 and 5 share d1, which makes the pairs 1-2, 1-5 and 2-5. Voter 3 shares d2 only
  // with a learner, which is no finding. Four voters add the even-count warning.
  ClusterConfig domains = config_of({
      member(1, CLUSTER_ROLE_VOTER, {"a", "d1"}),
      member(2, CLUSTER_ROLE_VOTER, {"a", "d1"}),
      member(3, CLUSTER_ROLE_VOTER, {"a", "d2"}),
      member(4, CLUSTER_ROLE_LEARNER, {"a", "d2"}),
      member(5, CLUSTER_ROLE_VOTER, {"a", "d1"}),
  });
  // Node 1 has no region and is passed over, so node 2 makes west the primary. Node 3 agrees with
  // it, nodes 4 and 5 do not. Five voters are odd, so there is no even-count warning.
  ClusterConfig dr = voters_in({"", "west", "west", "east", "north"});
  // The expected findings follow a fixed order: voters without a region, the even-count warning,
  // the policy's own rules, then the two-region warning. A new case has to list its findings in
  // that order, since the comparison is by position.
  struct Case {
    const char* name;
    ClusterConfig config;
    TopologyPolicy policy;
    // The highest severity among the findings, or 0 when there are none.
    uint32_t result;
    std::vector<Finding> findings;
  } cases[] = {
      {"none finds nothing, even voters without regions", voters_in({"", ""}), TOPOLOGY_POLICY_NONE, 0, {}},
      {"none finds nothing for two voters in one region", voters_in({"a", "a", "b"}), TOPOLOGY_POLICY_NONE, 0, {}},
      {"regional_voters: a, a, b",
       voters_in({"a", "a", "b"}),
       TOPOLOGY_POLICY_REGIONAL_VOTERS,
       REJECT,
       {{REJECT, "regional_voters: nodes 1 and 2 are both voters in region 'a' (max 1)"}}},
      {"custom: a, a, b", voters_in({"a", "a", "b"}), TOPOLOGY_POLICY_CUSTOM, 0, {}},
      {"regional_voters: every pair of one region",
       voters_in({"a", "b", "a", "a"}),
       TOPOLOGY_POLICY_REGIONAL_VOTERS,
       REJECT,
       {{WARN, "even voter count (4) — prefer an odd number to avoid split votes"},
        {REJECT, "regional_voters: nodes 1 and 3 are both voters in region 'a' (max 1)"},
        {REJECT, "regional_voters: nodes 1 and 4 are both voters in region 'a' (max 1)"},
        {REJECT, "regional_voters: nodes 3 and 4 are both voters in region 'a' (max 1)"}}},
      {"custom: two voters without regions",
       voters_in({"", ""}),
       TOPOLOGY_POLICY_CUSTOM,
       REJECT,
       {{REJECT, "voter node 1 has no topology_region while policy 'custom' is active"},
        {REJECT, "voter node 2 has no topology_region while policy 'custom' is active"},
        {WARN, EVEN_2}}},
      {"custom: one voter of two without a region",
       voters_in({"a", ""}),
       TOPOLOGY_POLICY_CUSTOM,
       REJECT,
       {{REJECT, "voter node 2 has no topology_region while policy 'custom' is active"}, {WARN, EVEN_2}}},
      {"custom: two voters in one region", voters_in({"a", "a"}), TOPOLOGY_POLICY_CUSTOM, WARN, {{WARN, EVEN_2}}},
      {"regional_voters: group without standby, learner without region",
       grouped,
       TOPOLOGY_POLICY_REGIONAL_VOTERS,
       WARN,
       {{WARN, "learner node 5 has no topology metadata"}}},
      {"regional_voters: a voter is no standby",
       voter_shares,
       TOPOLOGY_POLICY_REGIONAL_VOTERS,
       WARN,
       {{WARN, "regional_voters: group 'g3' (voter node 1) has no standby learner"},
        {WARN, "regional_voters: group 'g3' (voter node 2) has no standby learner"}}},
      {"custom: groups are not judged", voter_shares, TOPOLOGY_POLICY_CUSTOM, 0, {}},
      {"single_region_ha: shared failure domains",
       domains,
       TOPOLOGY_POLICY_SINGLE_REGION_HA,
       WARN,
       {{WARN, "even voter count (4) — prefer an odd number to avoid split votes"},
        {WARN, "single_region_ha: voters 1 and 2 share failure domain 'd1'"},
        {WARN, "single_region_ha: voters 1 and 5 share failure domain 'd1'"},
        {WARN, "single_region_ha: voters 2 and 5 share failure domain 'd1'"}}},
      {"regional_voters ignores domains",
       config_of({member(1, CLUSTER_ROLE_VOTER, {"a", "d"}), member(2, CLUSTER_ROLE_VOTER, {"b", "d"}),
                  member(3, CLUSTER_ROLE_VOTER, {"c", "d"})}),
       TOPOLOGY_POLICY_REGIONAL_VOTERS,
       0,
       {}},
      {"primary_with_dr: the first voter with a region is the primary",
       dr,
       TOPOLOGY_POLICY_PRIMARY_WITH_DR,
       REJECT,
       {{REJECT, "voter node 1 has no topology_region while policy 'primary_with_dr' is active"},
        {REJECT, "primary_with_dr: voter node 4 in region 'east' differs from primary 'west'"},
        {REJECT, "primary_with_dr: voter node 5 in region 'north' differs from primary 'west'"}}},
      {"primary_with_dr: one region", voters_in({"west", "west", "west"}), TOPOLOGY_POLICY_PRIMARY_WITH_DR, 0, {}},
      {"primary_with_dr: two voters in two regions",
       voters_in({"a", "b"}),
       TOPOLOGY_POLICY_PRIMARY_WITH_DR,
       REJECT,
       {{WARN, EVEN_2},
        {REJECT, "primary_with_dr: voter node 2 in region 'b' differs from primary 'a'"},
        {WARN, TWO_REGIONS}}},
      {"learners are not counted as voters",
       config_of({member(1, CLUSTER_ROLE_VOTER, {"a"}), member(2, CLUSTER_ROLE_LEARNER, {"b"}),
                  member(3, CLUSTER_ROLE_VOTER, {"b"})}),
       TOPOLOGY_POLICY_CUSTOM,
       WARN,
       {{WARN, EVEN_2}, {WARN, TWO_REGIONS}}},
  };
  for (const Case& c : cases) {
    Validation v = validate(c.config, c.policy);
    EXPECT_EQ(v.result, c.result) << c.name;
    EXPECT_EQ(v.findings, c.findings) << c.name;
  }
}

TEST(ClusterTopology, TwoVotersInTwoRegionsUnderEveryPolicy) {
  for (TopologyPolicy policy : ALL_BUT_NONE) {
    Validation v = validate(voters_in({"a", "b"}), policy);
    const char* name = cluster_config_topology_policy_str(policy);
    // Fatal, because front() and back() on an empty vector are undefined.
    ASSERT_GE(v.findings.size(), 2u) << name;
    EXPECT_EQ(v.findings.front(), (Finding{WARN, EVEN_2})) << name;
    EXPECT_EQ(v.findings.back(), (Finding{WARN, TWO_REGIONS})) << name;
    // primary_with_dr puts its own rejection of node 2 between the two warnings, so only the ends
    // of its list are checked here.
    if (policy != TOPOLOGY_POLICY_PRIMARY_WITH_DR) {
      EXPECT_EQ(v.findings.size(), 2u) << name;
    }
  }
}

// Four placed voters: the even-count warning comes first under every policy but none (primary_with_dr also rejects
// the three voters outside the primary region a).
TEST(ClusterTopology, FourVotersWarnUnderEveryPolicyButNone) {
  ClusterConfig four = voters_in({"a", "b", "c", "d"});
  const Finding even_4{WARN, "even voter count (4) — prefer an odd number to avoid split votes"};
  for (TopologyPolicy policy : ALL_BUT_NONE) {
    Validation v = validate(four, policy);
    const char* name = cluster_config_topology_policy_str(policy);
    // Fatal for the same reason: the next check reads element 0.
    ASSERT_FALSE(v.findings.empty()) << name;
    EXPECT_EQ(v.findings[0], even_4) << name;
    // The regions differ, no failure domain or group is set, and the two-region warning needs
    // exactly two voters, so the other policies add nothing. primary_with_dr adds one rejection
    // each for nodes 2, 3 and 4: 1 + 3 = 4.
    EXPECT_EQ(v.findings.size(), policy == TOPOLOGY_POLICY_PRIMARY_WITH_DR ? 4u : 1u) << name;
    EXPECT_EQ(v.result, policy == TOPOLOGY_POLICY_PRIMARY_WITH_DR ? REJECT : WARN) << name;
  }
  EXPECT_EQ(validate(four, TOPOLOGY_POLICY_NONE).findings.size(), 0u);
}

// The count and the result cover every finding; only the first capacity are written, nothing past them.
TEST(ClusterTopology, CapacityBoundsWhatIsWritten) {
  ClusterConfig unplaced = voters_in({"", "", "", ""});  // 4 rejections and the even-count warning
  uint32_t count = 0;
  // A null buffer with capacity 0 asks for the result and the count alone.
  EXPECT_EQ(cluster_config_topology_validate(&unplaced, TOPOLOGY_POLICY_CUSTOM, nullptr, 0, &count), REJECT);
  EXPECT_EQ(count, 5u);
  TopologyIssue sentinel[3];
  // Each severity now reads 0x5A5A5A5A, which is how an untouched entry is recognised below.
  memset(sentinel, 0x5A, sizeof sentinel);
  // Reset so that the 5 expected next cannot be left over from the call before.
  count = 0;
  EXPECT_EQ(cluster_config_topology_validate(&unplaced, TOPOLOGY_POLICY_CUSTOM, sentinel, 0, &count), REJECT);
  EXPECT_EQ(count, 5u);
  // Capacity 0 must write nothing even when a buffer is given.
  EXPECT_EQ(sentinel[0].severity, 0x5A5A5A5Au);
  EXPECT_EQ(cluster_config_topology_validate(&unplaced, TOPOLOGY_POLICY_CUSTOM, sentinel, 2, &count), REJECT);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(sentinel[0].severity, REJECT);
  EXPECT_STREQ(sentinel[1].message, "voter node 2 has no topology_region while policy 'custom' is active");
  // With capacity 2 the findings for nodes 1 and 2 are stored; the third entry, just past the
  // capacity, must keep its fill.
  EXPECT_EQ(sentinel[2].severity, 0x5A5A5A5Au);
  // The highest severity is the result even when the reject comes after capacity is full.
  ClusterConfig late_reject = voters_in({"a", "b", "a", "c"});
  // The regions a, b, a, c give the even-count warning first and then the rejection of nodes 1 and
  // 3. With room for one entry only the warning is stored, yet the result is REJECT and the count
  // 2.
  EXPECT_EQ(cluster_config_topology_validate(&late_reject, TOPOLOGY_POLICY_REGIONAL_VOTERS, sentinel, 1, &count),
            REJECT);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(sentinel[0].severity, WARN);
  // Optional outputs and a null configuration.
  EXPECT_EQ(cluster_config_topology_validate(&unplaced, TOPOLOGY_POLICY_CUSTOM, nullptr, 0, nullptr), REJECT);
  // A start value other than 0 shows that the call really writes the 0 for a null configuration.
  count = 7;
  EXPECT_EQ(cluster_config_topology_validate(nullptr, TOPOLOGY_POLICY_CUSTOM, sentinel, 3, &count), 0u);
  EXPECT_EQ(count, 0u);
}

// A full configuration of 32 voters in one region: every pair is found and counted, and a message with the widest
// labels stays NUL-terminated within its 160 bytes.
TEST(ClusterTopology, ManyFindingsAndWideLabels) {
  std::vector<const char*> regions(CLUSTER_MAX_MEMBERS, "a");
  ClusterConfig crowded = voters_in(regions);
  uint32_t count = 0;
  EXPECT_EQ(cluster_config_topology_validate(&crowded, TOPOLOGY_POLICY_REGIONAL_VOTERS, nullptr, 0, &count), REJECT);
  // One even-count warning plus 32 * 31 / 2 = 496 pairs, 497 findings in all.
  EXPECT_EQ(count, 1u + 32u * 31u / 2u);
  // Entries past member_count are not part of the configuration.
  crowded.member_count = 3;
  EXPECT_EQ(cluster_config_topology_validate(&crowded, TOPOLOGY_POLICY_REGIONAL_VOTERS, nullptr, 0, &count), REJECT);
  // Three voters leave the pairs 1-2, 1-3 and 2-3; three is odd, so the even-count warning is
  // gone.
  EXPECT_EQ(count, 3u);

  // 39 characters and the NUL fill a 40-byte region exactly.
  std::string west(39, 'w'), east(39, 'e');
  // Ten-digit node ids take the most room a 32-bit number can in a message.
  ClusterConfig wide = config_of({member(4000000000u, CLUSTER_ROLE_VOTER, {west.c_str()}),
                                  member(4000000001u, CLUSTER_ROLE_VOTER, {east.c_str()}),
                                  member(4000000002u, CLUSTER_ROLE_VOTER, {west.c_str()})});
  // A 40-byte region with no NUL is read at its width, never into the zone behind it.
  memset(wide.members[1].bytes + 248, 'e', 40);
  // The region occupies bytes 248 to 287, so this is the first byte behind it. Being no NUL, it
  // would appear in the message if the region were read too far.
  wide.members[1].bytes[288] = 'Z';
  Validation v = validate(wide, TOPOLOGY_POLICY_PRIMARY_WITH_DR);
  // Nodes 1 and 3 are both in the primary region and three voters are odd, so only the middle node
  // is reported.
  ASSERT_EQ(v.findings.size(), 1u);
  // The extra "e" is the fortieth byte, where the NUL used to be. The whole text is 154
  // characters, so it fits the 160-byte message uncut.
  EXPECT_EQ(v.findings[0].message, "primary_with_dr: voter node 4000000001 in region '" + east + "e" +
                                       "' differs from primary '" + west + "'");
}

// The standby of a group: caught-up learners of exactly that group, highest priority, then lowest node id.
TEST(ClusterTopology, StandbyChoice) {
  // The ids are not in ascending order, so picking by position would fail. Voter 1 has the highest
  // priority in g and must still lose because of its role; g2 starts with g, to catch a prefix
  // match.
  ClusterConfig config = config_of({
      member(1, CLUSTER_ROLE_VOTER, {"a", "", "g", 99}),
      member(9, CLUSTER_ROLE_LEARNER, {"a", "", "g", 5}),
      member(7, CLUSTER_ROLE_LEARNER, {"a", "", "g", 7}),
      member(4, CLUSTER_ROLE_LEARNER, {"a", "", "g", 7}),
      member(3, CLUSTER_ROLE_LEARNER, {"a", "", "g2", 50}),
      member(2, CLUSTER_ROLE_LEARNER, {"a", "", "h", 1}),
  });
  struct Case {
    const char* name;
    const char* group;
    // Pairs of a node id and a caught-up flag. A learner that is not listed counts as behind: with
    // only 9 and 7 reported, the message still speaks of 3 learners in g, node 4 included.
    std::vector<StandbyCandidate> caught_up;
    // 0 stands for no standby, and then why holds the reason; on success why must be the empty
    // string.
    uint32_t chosen;
    const char* why;
  } cases[] = {
      {"priority 7 over 5", "g", {{9, 1}, {7, 1}}, 7, ""},
      {"equal priority: the lower node id", "g", {{9, 1}, {7, 1}, {4, 1}}, 4, ""},
      {"only the caught-up one", "g", {{9, 1}, {7, 0}, {4, 0}}, 9, ""},
      {"a caught-up voter of the group is no standby", "g", {{1, 1}, {9, 1}}, 9, ""},
      {"exact group: g2 is not g", "g2", {{3, 1}, {9, 1}}, 3, ""},
      {"all three behind",
       "g",
       {{9, 0}, {7, 0}},
       0,
       "3 learner(s) in group 'g' but none are caught up to the committed boundary"},
      {"nobody reported", "h", {}, 0, "1 learner(s) in group 'h' but none are caught up to the committed boundary"},
      {"a prefix of a group is no group", "g2x", {{3, 1}}, 0, "no standby learner in group 'g2x'"},
      {"unknown group", "zz", {{9, 1}}, 0, "no standby learner in group 'zz'"},
      {"empty group", "", {{9, 1}}, 0, "no target group specified"},
      {"no group", nullptr, {{9, 1}}, 0, "no target group specified"},
  };
  for (const Case& c : cases) {
    char why[160];
    // The fill contains no NUL, so the call has to write the empty string on success; leaving the
    // buffer alone would fail the comparison.
    memset(why, 'x', sizeof why);
    uint32_t got = cluster_config_pick_standby(&config, c.group, c.caught_up.data(), uint32_t(c.caught_up.size()), why,
                                               sizeof why);
    EXPECT_EQ(got, c.chosen) << c.name;
    EXPECT_STREQ(why, c.why) << c.name;
  }

  // Two learners of a group, both behind: 0 and the count 2.
  ClusterConfig pair =
      config_of({member(1, CLUSTER_ROLE_VOTER, {"a"}), member(5, CLUSTER_ROLE_LEARNER, {"a", "", "dr"}),
                 member(6, CLUSTER_ROLE_LEARNER, {"b", "", "dr"})});
  StandbyCandidate behind[] = {{5, 0}, {6, 0}};
  char why[160];
  EXPECT_EQ(cluster_config_pick_standby(&pair, "dr", behind, 2, why, sizeof why), 0u);
  EXPECT_STREQ(why, "2 learner(s) in group 'dr' but none are caught up to the committed boundary");
  // A configuration without members, and a reason buffer that is absent or short.
  ClusterConfig empty{};
  EXPECT_EQ(cluster_config_pick_standby(&empty, "dr", behind, 2, why, sizeof why), 0u);
  EXPECT_STREQ(why, "no standby learner in group 'dr'");
  // The reason is optional: null with size 0 must not change the choice.
  EXPECT_EQ(cluster_config_pick_standby(&pair, "dr", behind, 2, nullptr, 0), 0u);
  // Eight bytes hold seven characters and the NUL, so the reason is cut to "2 learn" and stays
  // terminated.
  char short_why[8];
  EXPECT_EQ(cluster_config_pick_standby(&pair, "dr", behind, 2, short_why, sizeof short_why), 0u);
  EXPECT_STREQ(short_why, "2 learn");
  // Node 6 is chosen although it is in another region than the voter and node 5 is not reported.
  // why still holds the text of an earlier failure, so the last check shows that success clears
  // it.
  StandbyCandidate ready[] = {{6, 1}};
  EXPECT_EQ(cluster_config_pick_standby(&pair, "dr", ready, 1, why, sizeof why), 6u);
  EXPECT_STREQ(why, "");
}
