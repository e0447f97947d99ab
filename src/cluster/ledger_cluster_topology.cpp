// Topology policies over a membership configuration: the policy names, the validation that turns a configuration
// and a policy into WARN and REJECT findings, and the choice of which standby learner of a group to promote.
// Pure functions of their arguments: no lock, no cluster state. Callers: the server's reconfiguration gate and
// promote-standby request, obrictl's offline topology check, and (later) cluster start-up and auto-promotion.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cluster/ledger_cluster.h"

namespace {

// Turns a configuration's member roles and labels into counted findings, and separately ranks one
// group's learners for promotion. Validation first copies the labels into a local array, then runs
// the checks shared by the active policies, the chosen policy's own rules and a final two-voter
// check. They all report through one Findings collector, whose highest severity becomes the
// result. This table is indexed by the TopologyPolicy value in both directions of the name
// conversion, so its order must match the enum.
constexpr const char* TOPOLOGY_NAMES[] = {"none", "single_region_ha", "regional_voters", "primary_with_dr", "custom"};

// The labels of one member, read once so the pairwise rules compare plain strings.
struct MemberLabels {
  uint32_t node_id;
  uint8_t role;
  char region[CLUSTER_MEMBER_TEXT_MAX];
  char domain[CLUSTER_MEMBER_TEXT_MAX];
  char group[CLUSTER_MEMBER_TEXT_MAX];
};

// Collects findings: every one is counted and raises the result; only the first capacity are stored.
struct Findings {
  // Caller's storage; null means findings are counted but not stored.
  TopologyIssue* issues;
  uint32_t capacity;
  uint32_t count;
  // Stays 0 while nothing has been added, so a result of 0 means no findings.
  uint32_t highest;

  // The implicit this is argument 1, which puts the format at 3 and the variadic values at 4.
  __attribute__((format(printf, 3, 4))) void add(uint32_t severity, const char* format, ...) {
    // The count keeps running past the capacity: five findings with capacity 2 fill slots 0 and 1
    // and leave count at 5, which tells the caller that three were dropped.
    if (issues != nullptr && count < capacity) {
      TopologyIssue* issue = &issues[count];
      issue->severity = severity;
      va_list args;
      va_start(args, format);
      vsnprintf(issue->message, sizeof(issue->message), format, args);
      va_end(args);
    }
    count++;
    if (severity > highest) highest = severity;
  }
};

bool is_voter(const MemberLabels& m) { return m.role == CLUSTER_ROLE_VOTER; }

// Voters i < j sharing a non-empty label, in that order.
using LabelArray = char[CLUSTER_MEMBER_TEXT_MAX];
// The label is a pointer to member, so one loop serves both region and domain. Three voters
// sharing a label give three calls, (a,b), (a,c) and (b,c), and thus three findings.
template <typename Fn>
void for_each_voter_pair(const MemberLabels* members, uint32_t n, LabelArray MemberLabels::*label, Fn&& fn) {
  for (uint32_t i = 0; i < n; i++) {
    // Without the empty-label test, unlabelled voters would match one another as if they shared a
    // place. The inner loop needs no such test, since equality with a non-empty label already
    // rules it out.
    if (!is_voter(members[i]) || (members[i].*label)[0] == 0) continue;
    for (uint32_t j = i + 1; j < n; j++) {
      if (is_voter(members[j]) && strcmp(members[i].*label, members[j].*label) == 0) fn(members[i], members[j]);
    }
  }
}

}  // namespace

// The match is exact and case-sensitive; on -1 *out is left untouched.
int cluster_config_topology_policy_from_str(const char* text, TopologyPolicy* out) {
  if (text == nullptr || out == nullptr) return -1;
  for (uint32_t i = 0; i < sizeof(TOPOLOGY_NAMES) / sizeof(TOPOLOGY_NAMES[0]); i++) {
    if (strcmp(text, TOPOLOGY_NAMES[i]) == 0) {
      *out = TopologyPolicy(i);
      return 0;
    }
  }
  return -1;
}

const char* cluster_config_topology_policy_str(TopologyPolicy policy) {
  // The bound keeps a value beyond the named policies from indexing past the table.
  return policy <= TOPOLOGY_POLICY_CUSTOM ? TOPOLOGY_NAMES[policy] : "unknown";
}

// Returns the highest severity, not the number of findings. A null configuration or the none
// policy yields 0 with a count of 0.
uint32_t cluster_config_topology_validate(const ClusterConfig* config, TopologyPolicy policy, TopologyIssue* issues,
                                          uint32_t capacity, uint32_t* out_count) {
  Findings found{issues, capacity, 0, 0};
  if (config != nullptr && policy != TOPOLOGY_POLICY_NONE) {
    // The clamp keeps an oversized member_count from overrunning the fixed arrays below.
    uint32_t n = config->member_count < CLUSTER_MAX_MEMBERS ? config->member_count : CLUSTER_MAX_MEMBERS;
    MemberLabels members[CLUSTER_MAX_MEMBERS];
    for (uint32_t i = 0; i < n; i++) {
      const ClusterMember* m = &config->members[i];
      members[i].node_id = cluster_member_node_id(m);
      members[i].role = cluster_member_role(m);
      cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_REGION, members[i].region, sizeof(members[i].region));
      cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_DOMAIN, members[i].domain, sizeof(members[i].domain));
      cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_GROUP, members[i].group, sizeof(members[i].group));
    }
    const char* policy_name = cluster_config_topology_policy_str(policy);

    // Placement is unknowable without a region: a voter cannot be judged (reject), a learner only weakens a standby.
    uint32_t voters = 0;
    // Points into members in configuration order; the primary region below depends on that order.
    const MemberLabels* voter_list[CLUSTER_MAX_MEMBERS];
    for (uint32_t i = 0; i < n; i++) {
      const MemberLabels& m = members[i];
      if (is_voter(m)) {
        voter_list[voters++] = &m;
        if (m.region[0] == 0)
          found.add(TOPOLOGY_SEVERITY_REJECT, "voter node %u has no topology_region while policy '%s' is active",
                    m.node_id, policy_name);
      } else if (m.role == CLUSTER_ROLE_LEARNER && m.region[0] == 0) {
        found.add(TOPOLOGY_SEVERITY_WARN, "learner node %u has no topology metadata", m.node_id);
      }
    }
    // Zero is excluded because it would pass the even test. Four voters need three for a majority
    // and so survive one loss, no more than three voters do.
    if (voters != 0 && voters % 2 == 0)
      found.add(TOPOLOGY_SEVERITY_WARN, "even voter count (%u) \xe2\x80\x94 prefer an odd number to avoid split votes",
                voters);

    switch (policy) {
      case TOPOLOGY_POLICY_REGIONAL_VOTERS: {
        for_each_voter_pair(members, n, &MemberLabels::region, [&](const MemberLabels& a, const MemberLabels& b) {
          found.add(TOPOLOGY_SEVERITY_REJECT, "regional_voters: nodes %u and %u are both voters in region '%s' (max 1)",
                    a.node_id, b.node_id, a.region);
        });
        for (uint32_t i = 0; i < n; i++) {
          const MemberLabels& v = members[i];
          if (!is_voter(v) || v.group[0] == 0) continue;
          bool covered = false;
          // Stops at the first learner carrying the voter's group. Voters that share an uncovered
          // group are each warned about.
          for (uint32_t j = 0; j < n && !covered; j++)
            covered = members[j].role == CLUSTER_ROLE_LEARNER && strcmp(members[j].group, v.group) == 0;
          if (!covered)
            found.add(TOPOLOGY_SEVERITY_WARN, "regional_voters: group '%s' (voter node %u) has no standby learner",
                      v.group, v.node_id);
        }
        break;
      }
      case TOPOLOGY_POLICY_SINGLE_REGION_HA:
        for_each_voter_pair(members, n, &MemberLabels::domain, [&](const MemberLabels& a, const MemberLabels& b) {
          found.add(TOPOLOGY_SEVERITY_WARN, "single_region_ha: voters %u and %u share failure domain '%s'", a.node_id,
                    b.node_id, a.domain);
        });
        break;
      case TOPOLOGY_POLICY_PRIMARY_WITH_DR: {
        const char* primary = nullptr;
        for (uint32_t v = 0; v < voters; v++) {
          const MemberLabels& m = *voter_list[v];
          // An unlabelled voter was already rejected above, and its empty region must not become
          // the primary.
          if (m.region[0] == 0) continue;
          // The first labelled voter sets the primary: regions "", a, a, b make a the primary and
          // reject only the last voter.
          if (primary == nullptr)
            primary = m.region;
          else if (strcmp(m.region, primary) != 0)
            found.add(TOPOLOGY_SEVERITY_REJECT,
                      "primary_with_dr: voter node %u in region '%s' differs from primary '%s'", m.node_id, m.region,
                      primary);
        }
        break;
      }
      default:  // custom (and any value without a name) has no rule of its own
        break;
    }

    // Runs after the policy's own rules, whichever policy is active. Two voters need both for a
    // majority, so losing contact between the regions stops commits. Both regions must be known
    // before they can be called different.
    if (voters == 2 && voter_list[0]->region[0] != 0 && voter_list[1]->region[0] != 0 &&
        strcmp(voter_list[0]->region, voter_list[1]->region) != 0)
      found.add(TOPOLOGY_SEVERITY_WARN,
                "two voters across two regions with no witness \xe2\x80\x94 a region partition stalls writes");
  }
  if (out_count != nullptr) *out_count = found.count;
  return found.highest;
}

// Returns the chosen node id, or 0 with the reason in msg. A null configuration is treated as
// having no members.
uint32_t cluster_config_pick_standby(const ClusterConfig* config, const char* group, const StandbyCandidate* candidates,
                                     uint32_t count, char* msg, size_t msg_size) {
  // Cleared up front so a successful pick leaves an empty message.
  if (msg != nullptr && msg_size > 0) msg[0] = 0;
  if (group == nullptr || group[0] == 0) {
    if (msg != nullptr && msg_size > 0) snprintf(msg, msg_size, "no target group specified");
    return 0;
  }
  uint32_t learners = 0, chosen = 0, chosen_priority = 0;
  uint32_t n =
      config == nullptr ? 0 : (config->member_count < CLUSTER_MAX_MEMBERS ? config->member_count : CLUSTER_MAX_MEMBERS);
  for (uint32_t i = 0; i < n; i++) {
    const ClusterMember* m = &config->members[i];
    if (cluster_member_role(m) != CLUSTER_ROLE_LEARNER) continue;
    char member_group[CLUSTER_MEMBER_TEXT_MAX];
    cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_GROUP, member_group, sizeof(member_group));
    if (strcmp(member_group, group) != 0) continue;
    // Counted before the catch-up test, so the failure text can tell a group without learners from
    // one whose learners all lag.
    learners++;
    uint32_t node = cluster_member_node_id(m);
    // Node id 0 is no member (and would read as "none chosen"): it is counted but never picked.
    bool caught_up = false;
    // A null candidate list means nobody is caught up. An ineligible entry does not end the
    // search, so a later eligible one for the same node still counts.
    for (uint32_t c = 0; node != 0 && candidates != nullptr && c < count && !caught_up; c++)
      caught_up = candidates[c].node_id == node && candidates[c].eligible != 0;
    if (!caught_up) continue;
    uint32_t priority = cluster_member_topology_priority(m);
    // The chosen == 0 test lets a first learner with priority 0 win. Higher priority comes first,
    // then the lower node id, so member order does not matter: node 7 at priority 5 gives way to
    // node 3 at 5, and node 9 at 2 loses to both.
    if (chosen == 0 || priority > chosen_priority || (priority == chosen_priority && node < chosen)) {
      chosen = node;
      chosen_priority = priority;
    }
  }
  if (chosen == 0 && msg != nullptr && msg_size > 0) {
    if (learners > 0)
      snprintf(msg, msg_size, "%u learner(s) in group '%s' but none are caught up to the committed boundary", learners,
               group);
    else
      snprintf(msg, msg_size, "no standby learner in group '%s'", group);
  }
  return chosen;
}
