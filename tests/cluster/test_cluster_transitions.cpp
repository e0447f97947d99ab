// Joint consensus: voters counted per phase, the joint and post-joint derivations, the transition safety check, the
// newer-than rule, and the apply onto a persisted slot (outcomes 1, 2 and 3; a skipped or failed apply leaves the
// file and the slot as they were), also through the stand-in slot the committed-frame apply uses today.
#include <sys/stat.h>
#include <unistd.h>

#include "cluster/cluster_config_test_support.h"
#include "support/test_temp_dir.h"

namespace {

using namespace clustertest;

// Folds return code and message into one string, so a table column can hold either outcome. On rc
// 0 the buffer is ignored and the answer is "safe".
std::string why_of(int rc, const char* why) { return rc == 0 ? std::string("safe") : std::string(why); }

std::string safety(const ClusterConfig* before, const ClusterConfig* after) {
  // The seed text shows whether a message was written: a refusal that left the buffer alone would
  // come back as "untouched" and match no expected text.
  char why[200] = "untouched";
  int rc = cluster_config_check_safe_transition(before, after, why, sizeof(why));
  return why_of(rc, why);
}

// Same folding for the joint derivation. The caller supplies the output configuration and can
// inspect it afterwards; a null out is passed straight through, which JointRefusals relies on.
std::string derive(const ClusterConfig* before, const ClusterConfig* target, ClusterConfig* out) {
  char why[200] = "untouched";
  int rc = cluster_config_derive_joint(before, target, out, why, sizeof(why));
  return why_of(rc, why);
}

// Node id, role and phase of each member, in order: "1:0/3 2:1/0".
std::string shape(const ClusterConfig& c) {
  std::string out;
  for (uint32_t i = 0; i < c.member_count; i++) {
    if (!out.empty()) out += " ";
    // Role and phase are read from raw bytes 4 and 5 of the member record, so a change of that
    // layout shows up in every shape comparison.
    out += std::to_string(cluster_member_node_id(&c.members[i])) + ":" + std::to_string(c.members[i].bytes[4]) + "/" +
           std::to_string(c.members[i].bytes[5]);
  }
  return out;
}

TEST(ClusterTransitions, VotersCountedByPhase) {
  // Member 4 has role 2 and is left out of every count, as is the learner. The two voters of a
  // stable configuration count for mask 1 and for mask 2 alike.
  Config stable = make_config({voter(1), voter(2), learner(3), {4, 2, 0}});
  // Phase bit 1 is the old half and bit 2 the new one. Mask 1 finds members 1 and 2, mask 2 finds
  // 1, 3 and 4, and mask 3 finds four voters, because member 1, in both halves, is counted once.
  Config joint = make_config({{1, 0, 3}, {2, 0, 1}, {3, 0, 2}, {4, 0, 2}, learner(5)}, 1);
  struct Case {
    const ClusterConfig* config;
    uint32_t mask;
    uint32_t count;
  } cases[] = {
      {stable.get(), 0, 0}, {stable.get(), 1, 2}, {stable.get(), 2, 2}, {stable.get(), 3, 2}, {stable.get(), 4, 0},
      {joint.get(), 0, 0},  {joint.get(), 1, 2},  {joint.get(), 2, 3},  {joint.get(), 3, 4},  {nullptr, 3, 0},
  };
  // Mask 0 and mask 4 select neither half and give 0, and so does a null configuration.
  for (const Case& k : cases)
    EXPECT_EQ(cluster_config_count_voters_by_phase(k.config, k.mask), k.count)
        << (k.config == joint.get() ? "joint" : "stable") << " mask " << k.mask;
}

TEST(ClusterTransitions, StableToStableChangesAtMostOneVoter) {
  Config three = make_config({voter(1), voter(2), voter(3), learner(4)}, 0, 5, 2);
  // Differs from the starting point in member 3's endpoint and, on the next line, in a topology
  // label of member 1. The voter ids stay 1, 2 and 3, so the difference between the voter sets is
  // empty.
  Config with_endpoint = make_config({voter(1), voter(2), {3, 0, 3, "10.9.9.9"}, learner(4)});
  put_text(with_endpoint->members[0].bytes + 248, 40, "elsewhere");
  // The limit applies to ids that are voters on one side only. Promoting 4 gives {4}, which is 1
  // and allowed; swapping 3 for 4 gives {3, 4}, which is 2 and refused, whether 3 leaves or stays
  // on as a learner. Learners may come and go in any number. Going from three voters to none also
  // breaks the limit, but the zero-voter message is the one reported.
  struct Case {
    const char* name;
    Config after;
    std::string result;
  } cases[] = {
      {"promote the learner", make_config({voter(1), voter(2), voter(3), voter(4)}), "safe"},
      {"remove one voter", make_config({voter(1), voter(2), learner(4)}), "safe"},
      {"learners, endpoints and topology change freely", copy_of(*with_endpoint), "safe"},
      {"drop the learner, add two", make_config({voter(1), voter(2), voter(3), learner(5), learner(6)}), "safe"},
      {"swap a voter", make_config({voter(1), voter(2), voter(4)}),
       "voter-set symmetric difference=2 exceeds single-server limit of 1 (before voters=3, after voters=3)"},
      {"demote and promote", make_config({voter(1), voter(2), learner(3), voter(4)}),
       "voter-set symmetric difference=2 exceeds single-server limit of 1 (before voters=3, after voters=3)"},
      {"no voter left", make_config({learner(1), learner(2), learner(3), learner(4)}),
       "reconfig would leave zero voters"},
      {"kind 2 counts as stable", make_config({voter(1), voter(2), voter(3), voter(4)}, 2), "safe"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(safety(three.get(), k.after.get()), k.result) << k.name;
  // The only voter removed, learners remaining.
  Config single = make_config({voter(1), learner(2), learner(3)});
  // Removing voter 1 is a difference of just 1, within the limit, so this refusal has to come from
  // the separate rule that at least one voter remains.
  EXPECT_EQ(safety(single.get(), make_config({learner(2), learner(3)}).get()), "reconfig would leave zero voters");
  EXPECT_EQ(safety(single.get(), make_config({learner(1), learner(2), learner(3)}).get()),
            "reconfig would leave zero voters");
  // Arguments.
  EXPECT_EQ(safety(nullptr, three.get()), "null config in safety check");
  EXPECT_EQ(safety(three.get(), nullptr), "null config in safety check");
  Config too_many = copy_of(*three);
  // Only the count is raised; the member array holds no 33rd entry. The check has to reject the
  // count itself, not walk the members up to it.
  too_many->member_count = 33;
  EXPECT_EQ(safety(three.get(), too_many.get()), "after->member_count=33 exceeds cap 32");
  // The message buffer is optional and cut to fit.
  Config swap = make_config({voter(1), voter(2), voter(4)});
  // With no buffer the verdict still arrives through the return code.
  EXPECT_EQ(cluster_config_check_safe_transition(three.get(), swap.get(), nullptr, 0), -1);
  // Nine bytes leave room for eight characters and the terminator, so the message is cut to
  // "voter-se".
  char small[9] = "xxxxxxxx";
  EXPECT_EQ(cluster_config_check_safe_transition(three.get(), swap.get(), small, sizeof(small)), -1);
  EXPECT_STREQ(small, "voter-se");
  char unused[4] = "abc";
  // A size of 0 means not even a terminator may be written, so the old text survives.
  EXPECT_EQ(cluster_config_check_safe_transition(three.get(), swap.get(), unused, 0), -1);
  EXPECT_STREQ(unused, "abc");
}

TEST(ClusterTransitions, SwapGoesThroughAJointConfiguration) {
  Config before = make_config({voter(1), voter(2), voter(3)}, 0, 8, 3);
  // Set apart from seq 8 so that the later check can tell which field the joint's base_seq comes
  // from: it is 8, the seq of the configuration it was derived from, not that one's own base_seq
  // 7.
  before->base_seq = 7;
  Config target = make_config({voter(1), voter(2), voter(4)});
  // Precondition of the whole test: the direct step is refused, so the detour through a joint
  // configuration is needed.
  EXPECT_NE(safety(before.get(), target.get()), "safe");
  Config joint = make_config({});
  ASSERT_EQ(derive(before.get(), target.get(), joint.get()), "safe");
  // Members 1 and 2 are voters on both sides and get phase 3, member 3 is leaving and gets 1,
  // member 4 is arriving and gets 2. The halves are therefore {1, 2, 3} and {1, 2, 4}, three
  // voters each.
  EXPECT_EQ(shape(*joint), "1:0/3 2:0/3 3:0/1 4:0/2");
  EXPECT_EQ(joint->kind, 1);
  EXPECT_EQ(joint->seq, 8u);
  EXPECT_EQ(joint->term, 3u);
  EXPECT_EQ(joint->base_seq, 8u);
  EXPECT_EQ(cluster_config_count_voters_by_phase(joint.get(), 1), 3u);
  EXPECT_EQ(cluster_config_count_voters_by_phase(joint.get(), 2), 3u);
  EXPECT_EQ(safety(before.get(), joint.get()), "safe");
  // The caller mints the joint's seq; the post-joint configuration drops the leaving voter.
  joint->seq = 9;
  Config post = make_config({});
  ASSERT_EQ(cluster_config_derive_post_joint(joint.get(), post.get()), 0);
  // Arriving voter 4 moves from phase 2 to phase 3, and member 3, which had only the old bit, is
  // gone.
  EXPECT_EQ(shape(*post), "1:0/3 2:0/3 4:0/3");
  EXPECT_EQ(post->kind, 0);
  EXPECT_EQ(post->seq, 9u);
  EXPECT_EQ(post->term, 3u);
  EXPECT_EQ(post->base_seq, 9u);
  EXPECT_EQ(safety(joint.get(), post.get()), "safe");
  EXPECT_EQ(safety(joint.get(), target.get()), "safe") << "the stable target, members in any order";
  // Members are matched by node id, not by position, when a joint configuration is left.
  Config reordered = make_config({voter(4), voter(2), voter(1)});
  EXPECT_EQ(safety(joint.get(), reordered.get()), "safe");
  // The input must be joint; before has kind 0. A null on either side is refused with the same -1.
  EXPECT_EQ(cluster_config_derive_post_joint(before.get(), post.get()), -1) << "not joint";
  EXPECT_EQ(cluster_config_derive_post_joint(nullptr, post.get()), -1);
  EXPECT_EQ(cluster_config_derive_post_joint(joint.get(), nullptr), -1);
}

TEST(ClusterTransitions, JointDerivationPerMember) {
  // Every kind of change appears once, so the expected shape works as a table of the per-member
  // rules.
  Config before = make_config({voter(1), voter(2), learner(3), learner(4), learner(5), {6, 2, 0}}, 0, 4, 2);
  // 1 stays a voter, 2 becomes a learner, 3 a voter, 4 stays a learner, 5 is gone, 6 takes role 1, 7 and 8 arrive.
  Config target = make_config({voter(1), learner(2), voter(3), learner(4), learner(6), voter(7), learner(8)});
  Config joint = make_config({});
  ASSERT_EQ(derive(before.get(), target.get(), joint.get()), "safe");
  // The joint is a union: learner 5 stays although the target dropped it, and demoted voter 2
  // keeps role 0 with just the old bit. Member 6 had role 2 and takes the target's learner role.
  // Learners carry phase 0.
  EXPECT_EQ(shape(*joint), "1:0/3 2:0/1 3:0/2 4:1/0 5:1/0 6:1/0 7:0/2 8:1/0");
  // The post-joint configuration keeps the learners and drops the demoted voter altogether.
  Config post = make_config({});
  ASSERT_EQ(cluster_config_derive_post_joint(joint.get(), post.get()), 0);
  // The result is not the target itself here: it still holds learner 5, which the target left out,
  // and lacks member 2, which the target wanted as a learner.
  EXPECT_EQ(shape(*post), "1:0/3 3:0/3 4:1/0 5:1/0 6:1/0 7:0/3 8:1/0");
}

TEST(ClusterTransitions, JointKeepsBeforesAddressesAndRefusesEndpointChanges) {
  Config before = make_config({voter(1), voter(2), voter(3)});
  put_text(before->members[0].bytes + 188, 60, "10.0.0.1:7100");  // query endpoint
  put_text(before->members[0].bytes + 248, 40, "west");           // region
  // The three endpoint fields of a member record start at these offsets, 60 bytes apart. Each turn
  // starts from a fresh target, so just one field differs at a time.
  for (uint32_t at : {8u, 68u, 128u}) {
    Config target = make_config({voter(1), voter(2), voter(4)});
    // Flipping one bit inside the field is enough to make node 2's endpoint differ from before's;
    // the comparison has no tolerance.
    target->members[1].bytes[at + 10] ^= 1;
    Config joint = make_config({});
    EXPECT_EQ(derive(before.get(), target.get(), joint.get()),
              "joint reconfig cannot change endpoints for node_id=2 (must be a separate reconfig)")
        << "endpoint at " << at;
  }
  // The query endpoint and topology labels of a kept member are silently not carried.
  Config target = make_config({voter(1), voter(2), voter(4)});
  // Unlike the three fields above, these differences do not cause a refusal. The joint keeps
  // before's values, so such a change has to be made outside the joint transition.
  put_text(target->members[0].bytes + 188, 60, "10.0.0.1:7200");
  put_text(target->members[0].bytes + 248, 40, "east");
  Config joint = make_config({});
  ASSERT_EQ(derive(before.get(), target.get(), joint.get()), "safe");
  Config expected_member = copy_of(*before);
  // A kept voter is before's record byte for byte except for the phase, which becomes 3.
  expected_member->members[0].bytes[5] = 3;
  EXPECT_EQ(memcmp(joint->members[0].bytes, expected_member->members[0].bytes, CLUSTER_MEMBER_SIZE), 0);
  // Joint slot 3 and target slot 2 both hold node 4. The comparison starts at byte 8 because role
  // and phase sit in front of it and the derivation sets the phase to 2.
  EXPECT_EQ(memcmp(joint->members[3].bytes + 8, target->members[2].bytes + 8, CLUSTER_MEMBER_SIZE - 8), 0)
      << "an arriving member is copied from the target";
  // Leaving the joint configuration for one whose endpoints differ from the joint's is refused.
  Config post = make_config({voter(1), voter(2), {4, 0, 3, "10.4.4.4"}});
  EXPECT_EQ(safety(joint.get(), post.get()),
            "joint→stable mismatch: expected node_id=4 role=0 evicted_voter=0 with the joint's endpoints");
  Config evicted = make_config({voter(1), voter(2), voter(4)});
  // Byte 436 is the evicted_voter flag the message prints. Setting it for node 2 alone, with its
  // endpoints unchanged, is enough for a mismatch.
  evicted->members[1].bytes[436] = 1;
  EXPECT_EQ(safety(joint.get(), evicted.get()),
            "joint→stable mismatch: expected node_id=2 role=0 evicted_voter=0 with the joint's endpoints");
}

TEST(ClusterTransitions, JointRefusals) {
  Config three = make_config({voter(1), voter(2), voter(3)});
  // Has voters in both halves, so the refusals that use it come from its kind alone.
  Config joint_config = make_config({{1, 0, 3}, {2, 0, 2}}, 1);
  Config empty = make_config({});
  Config thirty_two = make_config({});
  // Fills the configuration to exactly the cap with voters 1 to 32, which is itself an acceptable
  // target size.
  for (uint32_t i = 0; i < CLUSTER_MAX_MEMBERS; i++)
    thirty_two->members[thirty_two->member_count++] = member(voter(i + 1));
  Config too_many = copy_of(*thirty_two);
  too_many->member_count = 33;
  // Node 40 is not among 1 to 32, so the union with that target needs 33 entries although each
  // side fits by itself.
  Config other_voter = make_config({voter(40)});
  // The same node ids as the three voters, so the union is small and the refusal comes from the
  // new half having no voter. The next configuration does the same for the old half.
  Config learners = make_config({learner(1), learner(2), learner(3)});
  Config one_learner = make_config({learner(5)});
  // An empty target is refused by its member count, while an empty before gets past that and is
  // refused for leaving the old half without voters.
  struct Case {
    const char* name;
    const ClusterConfig* before;
    const ClusterConfig* target;
    std::string why;
  } cases[] = {
      {"null before", nullptr, three.get(), "null arg to derive_joint"},
      {"null target", three.get(), nullptr, "null arg to derive_joint"},
      {"joint before", joint_config.get(), three.get(),
       "derive_joint requires stable before AND target (before kind=1 target kind=0)"},
      {"joint target", three.get(), joint_config.get(),
       "derive_joint requires stable before AND target (before kind=0 target kind=1)"},
      {"empty target", three.get(), empty.get(), "derive_joint: target member_count=0 out of range"},
      {"33 members", three.get(), too_many.get(), "derive_joint: target member_count=33 out of range"},
      {"union of 33", other_voter.get(), thirty_two.get(), "joint membership (union of OLD ∪ NEW) exceeds 32 members"},
      {"empty new half", three.get(), learners.get(), "joint config would leave one half with zero voters"},
      {"empty old half", one_learner.get(), three.get(), "joint config would leave one half with zero voters"},
      {"from nothing", empty.get(), three.get(), "joint config would leave one half with zero voters"},
  };
  for (const Case& k : cases) {
    // A fresh output for each case, so nothing from an earlier derivation can carry over.
    Config out = make_config({});
    EXPECT_EQ(derive(k.before, k.target, out.get()), k.why) << k.name;
  }
  EXPECT_EQ(derive(three.get(), three.get(), nullptr), "null arg to derive_joint");
}

TEST(ClusterTransitions, SafetyAroundJointConfigurations) {
  Config before = make_config({voter(1), voter(2), voter(3)});
  Config target = make_config({voter(1), voter(2), voter(4)});
  Config joint = make_config({});
  ASSERT_EQ(derive(before.get(), target.get(), joint.get()), "safe");
  // Built by hand because the derivation refuses to produce such a joint. Both voters carry just
  // the old bit, so the new half counts 0; the next one is the mirror image.
  Config no_new_half = make_config({{1, 0, 1}, {2, 0, 1}, learner(3)}, 1);
  Config no_old_half = make_config({{1, 0, 2}, learner(2)}, 1);
  // The members are exactly those of the accepted target, so only the kind can cause the refusal.
  // Leaving a joint is stricter than a stable step, where kind 2 is accepted.
  Config kind_two = copy_of(*target);
  kind_two->kind = 2;
  Config longer = make_config({voter(1), voter(2), voter(4), learner(5)});
  // Going back to the old configuration gets past the size check, since before also has three
  // members, and fails on node 4, which it lacks. The longer configuration fails on size: the
  // joint leads to 3 members and it has 4.
  struct Case {
    const char* name;
    const ClusterConfig* before;
    const ClusterConfig* after;
    std::string result;
  } cases[] = {
      {"stable to joint", before.get(), joint.get(), "safe"},
      {"stable to joint without new voters", before.get(), no_new_half.get(),
       "joint config has zero voters in one half-quorum"},
      {"stable to joint without old voters", before.get(), no_old_half.get(),
       "joint config has zero voters in one half-quorum"},
      {"joint to joint", joint.get(), joint.get(), "joint→joint not allowed (current transition must complete first)"},
      {"joint to kind 2", joint.get(), kind_two.get(), "joint→after must be stable (got kind=2)"},
      {"joint to the target", joint.get(), target.get(), "safe"},
      {"joint to the old configuration", joint.get(), before.get(),
       "joint→stable mismatch: expected node_id=4 role=0 evicted_voter=0 with the joint's endpoints"},
      {"joint to more members", joint.get(), longer.get(), "joint→stable mismatch: expected 3 members got 4"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(safety(k.before, k.after), k.result) << k.name;
}

TEST(ClusterTransitions, NewerThanRule) {
  auto stamped = [](uint64_t seq, uint64_t term) { return make_config({voter(1)}, 0, seq, term); };
  // Terms decide first, then seqs. When either term is 0 the terms are not compared: old 9/0
  // against new 3/5 compares 9 with 3 and the new one loses. A configuration with seq and term
  // both 0 is unstamped, and with one on either side the new one wins, even when both are. Equal
  // stamps never supersede.
  struct Case {
    const char* name;
    Config a, b;
    int b_supersedes_a;
  } cases[] = {
      {"higher term, lower seq", stamped(9, 4), stamped(3, 5), 1},
      {"lower term, higher seq", stamped(3, 5), stamped(9, 4), 0},
      {"same term, higher seq", stamped(3, 5), stamped(4, 5), 1},
      {"same term, lower seq", stamped(4, 5), stamped(3, 5), 0},
      {"same seq and term", stamped(4, 5), stamped(4, 5), 0},
      {"old term 0: seqs only, lower", stamped(9, 0), stamped(3, 5), 0},
      {"old term 0: seqs only, higher", stamped(3, 0), stamped(9, 5), 1},
      {"new term 0: seqs only", stamped(3, 7), stamped(4, 0), 1},
      {"both terms 0, same seq", stamped(4, 0), stamped(4, 0), 0},
      {"unstamped old", stamped(0, 0), stamped(1, 1), 1},
      {"unstamped new", stamped(9, 9), stamped(0, 0), 1},
      {"both unstamped", stamped(0, 0), stamped(0, 0), 1},
      {"seq 0 term 3 is stamped", stamped(0, 3), stamped(0, 3), 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(cluster_config_supersedes(k.a.get(), k.b.get()), k.b_supersedes_a) << k.name;
  Config one = stamped(1, 1);
  // A null on either side means there is nothing to replace or nothing to replace it with, so the
  // answer is 0.
  EXPECT_EQ(cluster_config_supersedes(nullptr, one.get()), 0);
  EXPECT_EQ(cluster_config_supersedes(one.get(), nullptr), 0);
}

// The file's identity and contents, to tell a rewrite from none.
struct FileState {
  ino_t ino = 0;
  timespec mtime{};
  std::string bytes;
  // All parts must match: replacing the file by another would change the inode, rewriting in place
  // the modification time, so a rewrite with identical bytes can still be noticed.
  bool operator==(const FileState& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && bytes == o.bytes;
  }
};

FileState file_state(const std::string& path) {
  FileState s;
  struct stat st;
  // A missing file yields inode 0. Two missing files would compare equal, so the test first
  // asserts a non-zero inode.
  if (stat(path.c_str(), &st) != 0) return s;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    s.bytes.append(buf, n);
  fclose(f);
  return s;
}

TEST(ClusterConfigApply, OutcomesAndTheFile) {
  test_support::TempDir dir("ccfg");
  std::string file = dir.file("cluster_config.dat");
  Config slot = make_config({});
  Config a = make_config({voter(1), voter(2), learner(3)}, 0, 4, 2);
  LogCapture logs;
  // A value the call does not produce in these tests, so a check on outcome also proves that it
  // was written.
  int outcome = -7;
  ASSERT_EQ(cluster_config_apply_ex(slot.get(), dir.path.c_str(), a.get(), &outcome), 0);
  EXPECT_EQ(outcome, 1);
  EXPECT_TRUE(same_config(*slot, *a));
  Config on_disk = make_config({});
  ASSERT_EQ(cluster_config_read(dir.path.c_str(), on_disk.get()), 0);
  EXPECT_TRUE(same_config(*on_disk, *a));
  const FileState written = file_state(file);
  ASSERT_NE(written.ino, 0u);

  // Outcome 3 depends on seq and term alone: a configuration with other members but the same 4/2
  // counts as already held. Outcome 2 is an older one, where term 1 with seq 9 still loses to term
  // 2 with seq 4.
  struct Case {
    const char* name;
    Config config;
    int outcome;
    const char* reason;
  } cases[] = {
      {"the same configuration", copy_of(*a), 3, "it is the config already held"},
      {"the same seq and term, other members", make_config({voter(9)}, 0, 4, 2), 3, "it is the config already held"},
      {"an older seq", make_config({voter(1)}, 0, 3, 2), 2, "it is older"},
      {"an older term with a higher seq", make_config({voter(1)}, 0, 9, 1), 2, "it is older"},
  };
  for (const Case& k : cases) {
    // The log grows over the loop; keeping the text so far lets the check look at just what this
    // call added.
    std::string before_text = logs.text();
    outcome = -7;
    // A skip returns 0 like a real apply, so only the outcome tells the two apart.
    EXPECT_EQ(cluster_config_apply_ex(slot.get(), dir.path.c_str(), k.config.get(), &outcome), 0) << k.name;
    EXPECT_EQ(outcome, k.outcome) << k.name;
    EXPECT_TRUE(same_config(*slot, *a)) << k.name;
    EXPECT_TRUE(file_state(file) == written) << k.name << ": the file was rewritten";
    std::string line = "[cluster] NOT applying config term=" + std::to_string(k.config->term) +
                       " seq=" + std::to_string(k.config->seq) + " over the persisted term=2 seq=4 — " + k.reason +
                       ", and applying it would regress membership. Treated as already satisfied so the frame still "
                       "counts as applied";
    std::string added = logs.text().substr(before_text.size());
    EXPECT_NE(added.find(line), std::string::npos) << k.name << ": " << added;
    EXPECT_NE(added.find("config_apply_stale_skipped"), std::string::npos) << added;
  }
  // The plain form behaves the same.
  EXPECT_EQ(cluster_config_apply(slot.get(), dir.path.c_str(), cases[2].config.get()), 0);
  EXPECT_TRUE(file_state(file) == written);
  // Seq 5 at the same term 2 is newer than the held 4, so this one goes through to both the slot
  // and the file.
  Config b = make_config({voter(1), voter(2)}, 0, 5, 2);
  EXPECT_EQ(cluster_config_apply(slot.get(), dir.path.c_str(), b.get()), 0);
  EXPECT_TRUE(same_config(*slot, *b));
  ASSERT_EQ(cluster_config_read(dir.path.c_str(), on_disk.get()), 0);
  EXPECT_TRUE(same_config(*on_disk, *b));
  EXPECT_TRUE(logs.of("config_apply_stale_skipped").empty()) << "DEBUG, not a warning";
}

TEST(ClusterConfigApply, FailedWritesLeaveTheSlot) {
  test_support::TempDir dir("ccfg");
  Config a = make_config({voter(1)}, 0, 1, 1);
  Config slot = make_config({});
  ASSERT_EQ(cluster_config_apply(slot.get(), dir.path.c_str(), a.get()), 0);
  // It has to be newer than a, or the apply would be skipped with 0 before it reached the write
  // that is meant to fail.
  Config b = make_config({voter(1), voter(2)}, 0, 2, 1);
  // Fails first the sync of the file, then that of the directory. The apply must report -1 for
  // both, so the slot may change only after both have succeeded.
  for (LedgerSyncObserverFn veto : {veto_file_sync, veto_dir_sync}) {
    LogCapture quiet;
    SyncObserverScope scope(veto);
    int outcome = -7;
    EXPECT_EQ(cluster_config_apply_ex(slot.get(), dir.path.c_str(), b.get(), &outcome), -1);
    // Outcome 0 stands for a failure, and it replaces the -7, so the caller does not read a stale
    // value.
    EXPECT_EQ(outcome, 0);
    EXPECT_TRUE(same_config(*slot, *a)) << "the slot keeps the old configuration";
  }
  // Bad arguments.
  int outcome = -7;
  EXPECT_EQ(cluster_config_apply_ex(nullptr, dir.path.c_str(), b.get(), &outcome), -1);
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(cluster_config_apply_ex(slot.get(), nullptr, b.get(), &outcome), -1);
  EXPECT_EQ(cluster_config_apply_ex(slot.get(), dir.path.c_str(), nullptr, &outcome), -1);
  Config too_many = copy_of(*b);
  too_many->member_count = 33;
  // The outcome pointer is optional, also on the refusal path. As before, just the count is out of
  // range.
  EXPECT_EQ(cluster_config_apply_ex(slot.get(), dir.path.c_str(), too_many.get(), nullptr), -1);
  EXPECT_TRUE(same_config(*slot, *a));
}

}  // namespace
