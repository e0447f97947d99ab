// Node compatibility and capacity ratings: a peer of the other key format is refused on every frame and reported
// once; retention and segment-table differences are reported once per change with the right verdict; every voter
// must support a feature mask; the voters' ratings combine to the slowest at one SLO (or the first reason not), a
// follower relays its leader's summary, and the quorum ceiling is what a majority of the voters reach.
#include <string>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "foundation/ledger_clock.h"

namespace {

using namespace ctrltest;
using clustertest::LogCapture;

// Neither call in SetUp names a node, so what they set lies outside any Node; repeating them
// before each test gives it the same feature mask whatever an earlier test left behind.
class Compat : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_set_build_features(BUILD_FEATURES);
    cluster_test_open_ctrl_version_warn(1);
  }
};

std::vector<PeerSpec> peers_of(std::initializer_list<uint32_t> ids) {
  std::vector<PeerSpec> out;
  for (uint32_t id : ids)
    out.push_back(PeerSpec{id, heartbeat_addr(9)});
  return out;
}

TEST_F(Compat, APeerOfTheOtherKeyFormatIsRefusedOnEveryFrameAndReportedOnce) {
  // This node's own format is iso20022, so in the table sha3 is the other format. Only 2 and 3 get
  // peer entries; node 9 in the last rows has none.
  Node n(1, peers_of({2, 3}), [](NodeConfig* c) { c->use_iso20022_ref_size = 1; });
  LogCapture logs;
  // The rows share one node and one log capture, so each depends on those before it: node 2 can
  // agree only because it was refused first, and the counts are running totals. Moving a row
  // changes what the later ones expect.
  struct Step {
    const char* name;
    // 0 is no peer id here but marks the row that attaches the engine.
    uint32_t node;
    uint8_t code;
    bool source;
    int accept;
    // Traced through the rows, mismatch becomes 1 when node 2 states sha3, stays 1 for its repeats
    // and becomes 2 once node 3 states code 7. Node 9's refusal leaves it at 2, as a node without
    // a peer entry is refused without a line.
    size_t mismatch, agrees, unstated;  // lines so far
  };
  const Step steps[] = {
      {"without an engine every format is accepted", 2, IDENTITY_KEY_FORMAT_SHA3, false, 1, 0, 0, 0},
      {"engine attached below", 0, 0, false, 0, 0, 0, 0},
      {"sha3 against iso20022: refused, one line", 2, IDENTITY_KEY_FORMAT_SHA3, false, 0, 1, 0, 0},
      {"again: refused without a line", 2, IDENTITY_KEY_FORMAT_SHA3, false, 0, 1, 0, 0},
      {"as a source too", 2, IDENTITY_KEY_FORMAT_SHA3, true, 0, 1, 0, 0},
      {"now iso20022: accepted, agrees once", 2, IDENTITY_KEY_FORMAT_ISO20022, false, 1, 1, 1, 0},
      {"again: accepted silently", 2, IDENTITY_KEY_FORMAT_ISO20022, false, 1, 1, 1, 0},
      {"a source that states nothing: accepted, no line", 3, IDENTITY_KEY_FORMAT_NOT_STATED, true, 1, 1, 1, 0},
      {"not stated: accepted, reported once", 3, IDENTITY_KEY_FORMAT_NOT_STATED, false, 1, 1, 1, 1},
      {"not stated again: silent", 3, IDENTITY_KEY_FORMAT_NOT_STATED, false, 1, 1, 1, 1},
      {"then this node's format: no agrees line, it was never refused", 3, IDENTITY_KEY_FORMAT_ISO20022, false, 1, 1, 1,
       1},
      {"an unknown code is another format", 3, 7, false, 0, 2, 1, 1},
      {"no peer entry: the other format refused", 9, IDENTITY_KEY_FORMAT_SHA3, false, 0, 2, 1, 1},
      {"no peer entry: not stated accepted", 9, IDENTITY_KEY_FORMAT_NOT_STATED, false, 1, 2, 1, 1},
      {"no peer entry: the same format accepted", 9, IDENTITY_KEY_FORMAT_ISO20022, false, 1, 2, 1, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.node == 0) {
      n.attach_engine(1);
      continue;
    }
    // Both calls give the same verdict for sha3, but they treat a code that is not stated
    // differently: from node 3 as a source it adds no line, while as a peer it adds the one
    // key_format_unstated line.
    int got = s.source ? cluster_note_source_key_format(n.get(), s.node, s.code)
                       : cluster_peer_note_key_format(n.get(), s.node, s.code);
    EXPECT_EQ(got, s.accept);
    EXPECT_EQ(logs.of("key_format_mismatch").size(), s.mismatch);
    EXPECT_EQ(logs.of("key_format_agrees").size(), s.agrees);
    EXPECT_EQ(logs.of("key_format_unstated").size(), s.unstated);
  }
  auto mismatch = logs.of("key_format_mismatch");
  auto agrees = logs.of("key_format_agrees");
  auto unstated = logs.of("key_format_unstated");
  ASSERT_EQ(mismatch.size(), 2u);
  ASSERT_EQ(agrees.size(), 1u);
  ASSERT_EQ(unstated.size(), 1u);
  EXPECT_EQ(mismatch[0].level, LOG_LEVEL_ERROR);
  EXPECT_NE(mismatch[0].message.find("refusing node_id=2: its idempotency key format is sha3 "
                                     "(use_iso20022_ref_size = 0), this node's (node_id=1) is iso20022 "
                                     "(use_iso20022_ref_size = 1)."),
            std::string::npos)
      << mismatch[0].message;
  EXPECT_NE(agrees[0].message.find(
                "node_id=2 now states this node's idempotency key format (iso20022 (use_iso20022_ref_size = 1)): "
                "no longer refused"),
            std::string::npos);
  EXPECT_NE(unstated[0].message.find("node_id=3 does not state its idempotency key format"), std::string::npos);
}

TEST_F(Compat, AFrameFromARefusedKeyFormatIsDroppedBeforeAnythingIsNoted) {
  Node n(1, peers_of({2}), [](NodeConfig* c) { c->use_iso20022_ref_size = 0; });
  n.attach_engine(1);
  Frame f = frame_of(CTRL_HEARTBEAT, 2);
  f[M::KEY_FORMAT_CODE] = IDENTITY_KEY_FORMAT_ISO20022;
  deliver(n.get(), f, 2);
  // The noted control version serves as the witness: still 0 after the refused frame, 8 after the
  // same frame with only its format byte changed. The format check therefore has to run before the
  // version is noted.
  EXPECT_EQ(n.noted_ctrl_version(2), 0);
  f[M::KEY_FORMAT_CODE] = IDENTITY_KEY_FORMAT_SHA3;
  deliver(n.get(), f, 2);
  EXPECT_EQ(n.noted_ctrl_version(2), 8);
}

TEST_F(Compat, RetentionDifferencesAreReportedOncePerChangeWithWhoPurgesSooner) {
  struct Case {
    // x is this node's retention in hours, y the peer's stated code, which is hours + 1 so that 0
    // is left for not stated and 1 means forever. 720 against 721 is equal; 0 against 2 is forever
    // against one hour, a difference.
    uint32_t x, y;
    int differs;
  };
  for (Case c :
       {Case{720, 0, 0}, Case{720, 721, 0}, Case{720, 1, 1}, Case{0, 1, 0}, Case{0, 2, 1}, Case{0xFFFFFFFFu, 0, 0}})
    EXPECT_EQ(cluster_history_retention_differs(c.x, c.y), c.differs) << c.x << " " << c.y;

  struct Step {
    uint32_t own_hours;
    uint32_t stated;   // the peer's hours + 1, 0 not stated
    const char* line;  // the verdict of a new line, or null for none
  };
  const Step steps[] = {
      {720, 1, "THIS node purges history sooner."},   // the peer keeps history forever
      {720, 1, nullptr},                              // the same value again
      {720, 0, nullptr},                              // not stated
      {720, 721, nullptr},                            // equal
      {720, 1, "THIS node purges history sooner."},   // a change again after agreeing
      {720, 361, "The PEER purges history sooner."},  // 360 h against 720 h
      {720, 1001, "THIS node purges history sooner."},
      {0, 721, "The PEER purges history sooner."},  // this node keeps history forever
  };
  LogCapture logs;
  std::unique_ptr<Node> n;
  uint32_t own = 0xFFFFFFFFu;
  size_t lines = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.own_hours) + " vs code " + std::to_string(s.stated));
    // Retention is set when the node is built, so a new value needs a new node. Steps with equal
    // own_hours keep the node and with it the peer's last noted value, which the repeat and
    // change-again rows rely on: the first seven share one node, the eighth gets its own.
    if (s.own_hours != own) {
      own = s.own_hours;
      n.reset(new Node(1, peers_of({2}), [&](NodeConfig* c) { c->history_retention_hours = own; }));
      n->attach_engine(1);
      lines = logs.of("history_retention_config_mismatch").size();
    }
    uint64_t before = (*n)->history_retention_mismatch_total.load();
    Frame f = frame_of(CTRL_HEARTBEAT, 2);
    put_u32le(&f[M::RETENTION_HOURS_CODE], s.stated);
    deliver(n->get(), f, 2);
    auto all = logs.of("history_retention_config_mismatch");
    ASSERT_EQ(all.size(), lines + (s.line != nullptr ? 1 : 0));
    EXPECT_EQ((*n)->history_retention_mismatch_total.load(), before + (s.line != nullptr ? 1 : 0));
    if (s.line != nullptr) {
      lines++;
      EXPECT_NE(all.back().message.find(s.line), std::string::npos) << all.back().message;
      // stated - 1 turns the code back into hours, so 361 prints as 360. It cannot wrap here,
      // since each step that expects a line states at least 1.
      EXPECT_NE(all.back().message.find("node_id=2 has history_retention_hours=" + std::to_string(s.stated - 1) +
                                        ", this node (node_id=1) has " + std::to_string(own) + " (0 = forever)."),
                std::string::npos)
          << all.back().message;
    }
    EXPECT_EQ(n->noted_ctrl_version(2), 8);  // reported, never refused
  }
}

TEST_F(Compat, SegmentTableDifferencesNameWhoFillsFirst) {
  // max is a number of segments, records the size of one. A zero in own_max, own_records or
  // peer_max gives no difference even when the other numbers disagree, while a single record, 3999
  // against 4000, is enough for one.
  struct Pure {
    uint32_t own_max, own_records, peer_max, peer_records;
    int differs;
  };
  for (Pure p : {Pure{1024, 4000, 2048, 2000, 1}, Pure{1024, 4000, 1024, 4000, 0}, Pure{1024, 4000, 0, 4000, 0},
                 Pure{0, 4000, 2048, 2000, 0}, Pure{1024, 0, 2048, 2000, 0}, Pure{1024, 4000, 1024, 3999, 1}})
    EXPECT_EQ(cluster_segment_table_differs(p.own_max, p.own_records, p.peer_max, p.peer_records), p.differs);

  // This node: 1024 segments of 524,288 records (segment_roll_pct 50).
  Node n(1, peers_of({2}), [](NodeConfig* c) {
    c->max_segments = 1024;
    c->segment_roll_pct = 50;
  });
  uint32_t own_max = 0, own_records = 0;
  // Read before an engine is attached, so the table does not depend on one. 1024 x 524,288 =
  // 536,870,912 records is the total that the verdicts below are measured against.
  cluster_own_segment_table(n.get(), &own_max, &own_records);
  EXPECT_EQ(own_max, 1024u);
  EXPECT_EQ(own_records, 524288u);
  n.attach_engine(1);
  LogCapture logs;
  struct Step {
    uint32_t max, records;
    const char* line;
  };
  // The verdict compares totals, not shapes: 2048 x 262,144 equals this node's 536,870,912; 512 x
  // 524,288 = 268,435,456 is less, so the peer fills first; 4096 x 524,288 = 2,147,483,648 is
  // more, so this node does.
  const Step steps[] = {
      {2048, 262144, "Same total, different shape."},
      {2048, 262144, nullptr},
      {512, 524288, "The PEER holds less history and fills first."},
      {4096, 524288, "THIS node holds less history and fills first."},
      {0, 0, nullptr},  // not stated
      {1024, 524288, nullptr},
  };
  size_t lines = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.max) + " x " + std::to_string(s.records));
    Frame f = frame_of(CTRL_HEARTBEAT, 2);
    ASSERT_EQ(cluster_frame_set_segment_table(f.data(), uint32_t(f.size()), s.max, s.records), 0);
    deliver(n.get(), f, 2);
    auto all = logs.of("segment_table_config_mismatch");
    if (s.line != nullptr) lines++;
    ASSERT_EQ(all.size(), lines);
    EXPECT_EQ(n->segment_table_mismatch_total.load(), lines);
    if (s.line != nullptr) {
      EXPECT_NE(all.back().message.find(s.line), std::string::npos) << all.back().message;
    }
  }
  auto table_lines = logs.of("segment_table_config_mismatch");
  ASSERT_EQ(table_lines.size(), 3u);
  EXPECT_NE(table_lines[0].message.find(
                "node_id=2's query segment table differs from this node's: it has max_segments=2048 x 262144 "
                "records/segment (segment_roll_pct) = 536870912 records, this node (node_id=1) has "
                "max_segments=1024 x 524288 = 536870912."),
            std::string::npos);
}

TEST_F(Compat, FrameWritersRefuseAShortFrameOrAWrongMagic) {
  Frame f = frame_of(CTRL_HEARTBEAT, 2);
  // 471 is one byte less than the full 472, so the length check is tried at its edge; the null
  // frame is paired with a good length so that only the pointer can be at fault.
  EXPECT_EQ(cluster_frame_set_segment_table(f.data(), 471, 1, 1), -1);
  EXPECT_EQ(cluster_frame_set_key_format(f.data(), 471, 2), -1);
  EXPECT_EQ(cluster_frame_set_key_format(nullptr, 472, 2), -1);
  ASSERT_EQ(cluster_frame_set_segment_table(f.data(), 472, 2048, 2000), 0);
  ASSERT_EQ(cluster_frame_set_key_format(f.data(), 472, 2), 0);
  EXPECT_EQ(get_u32le(&f[M::SEG_MAX_SEGMENTS]), 2048u);
  EXPECT_EQ(get_u32le(&f[M::SEG_RECORDS_PER_SEGMENT]), 2000u);
  EXPECT_EQ(f[M::KEY_FORMAT_CODE], 2);
  // With its magic cleared the frame still has its full length, so the refusals below come from
  // the magic alone. The byte 2 read at the end shows that the refused writer, asked to store 1,
  // changed nothing.
  put_u32le(&f[M::CTRL_MAGIC], 0);
  EXPECT_EQ(cluster_frame_set_segment_table(f.data(), 472, 1, 1), -1);
  EXPECT_EQ(cluster_frame_set_key_format(f.data(), 472, 1), -1);
  EXPECT_EQ(f[M::KEY_FORMAT_CODE], 2);
}

TEST_F(Compat, VersionsAndAdvertisedFeatures) {
  uint32_t lowest = 0, highest = 0;
  cluster_ctrl_version_range(&lowest, &highest);
  EXPECT_EQ(lowest, 8u);
  EXPECT_EQ(highest, 8u);
  EXPECT_EQ(cluster_common_wire_version(nullptr), 4u);
  EXPECT_EQ(cluster_common_ctrl_version(nullptr), 8u);
  struct Case {
    uint32_t floor, own;
    std::vector<uint32_t> versions;
    uint32_t common;
  };
  // Each row fits one rule: take the lowest of own and the heard versions, raise it to the floor,
  // then cap it at own. {2, 9} with own 6 gives 2, raised to 4; floor 7 with own 6 and {5} gives
  // 5, raised to 7, capped at 6.
  const Case cases[] = {{4, 6, {}, 6}, {4, 6, {5, 7}, 5}, {4, 6, {2, 9}, 4}, {4, 6, {8, 9}, 6}, {7, 6, {5}, 6}};
  for (const Case& c : cases)
    EXPECT_EQ(cluster_version_common(c.floor, c.own, c.versions.data(), uint32_t(c.versions.size())), c.common);

  EXPECT_EQ(cluster_advertised_features(nullptr), BUILD_FEATURES);
  Node on(1, {}, [](NodeConfig* c) { c->wal_chain_mode = 1; });
  Node off(1, {}, [](NodeConfig* c) { c->wal_chain_mode = 0; });
  EXPECT_EQ(cluster_advertised_features(on.get()), BUILD_FEATURES);
  EXPECT_EQ(cluster_advertised_features(off.get()), BUILD_FEATURES & ~uint64_t{8});
}

TEST_F(Compat, EveryVoterMustSupportAFeatureMask) {
  constexpr uint64_t PURGE = uint64_t{1} << 8;
  constexpr uint64_t UNSUPPORTED = uint64_t{1} << 2;
  Node alone(1, {});
  EXPECT_EQ(cluster_all_voters_support(alone.get(), 0), 1);
  EXPECT_EQ(cluster_all_voters_support(alone.get(), PURGE), 1);
  EXPECT_EQ(cluster_all_voters_support(alone.get(), PURGE | UNSUPPORTED), 0);
  EXPECT_EQ(cluster_all_voters_support(nullptr, PURGE), 1);
  EXPECT_EQ(cluster_all_voters_support(nullptr, UNSUPPORTED), 0);
  // A node alone without any configuration member: only its own support counts.
  alone.with_lock([](ClusterState* c) { c->persisted_config.member_count = 0; });
  EXPECT_EQ(cluster_all_voters_support(alone.get(), PURGE), 1);

  Node n(1, peers_of({2, 3}));
  struct Step {
    const char* name;
    uint64_t peer2, peer3;  // advertised masks
    bool pending_voter_7;   // a log configuration with voter 7, which has no peer entry
    bool peer3_removed;
    int supported;
  };
  const Step steps[] = {
      {"nobody heard", 0, 0, false, false, 0},
      {"one voter heard", BUILD_FEATURES, 0, false, false, 0},
      {"both heard", BUILD_FEATURES, BUILD_FEATURES, false, false, 1},
      {"a voter lacking the bit", BUILD_FEATURES, BUILD_FEATURES & ~PURGE, false, false, 0},
      {"a pending voter without a peer entry", BUILD_FEATURES, BUILD_FEATURES, true, false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    n.with_lock([&](ClusterState* c) {
      n.peer(2).supported_features = s.peer2;
      n.peer(3).supported_features = s.peer3;
      c->log_config_valid = s.pending_voter_7 ? 1 : 0;
      if (s.pending_voter_7) {
        // The pending configuration is the persisted one plus voter 7, giving voters 1, 2, 3 and
        // 7. The copy comes first, because it would otherwise overwrite the raised seq and the
        // added member.
        c->log_config = c->persisted_config;
        c->log_config.seq = c->persisted_config.seq + 1;
        c->log_config.members[c->log_config.member_count++] = clustertest::member(clustertest::voter(7));
      }
    });
    EXPECT_EQ(cluster_all_voters_support(n.get(), PURGE), s.supported);
    EXPECT_EQ(cluster_all_voters_support(n.get(), 0), 1);
  }
}

// Rating rows: node id, ops, SLO ms, state, memory MiB.
CapacityRating rating(uint32_t id, uint32_t ops, uint16_t slo, uint8_t state, uint32_t memory = 0) {
  return CapacityRating{id, ops, slo, state, 0xC0FFEE, memory};
}

TEST_F(Compat, RatingsCombineToTheSlowestVoterAtOneSlo) {
  struct Case {
    const char* name;
    std::vector<CapacityRating> ratings;
    // spread is the gap between fastest and slowest as a percentage of the fastest: (10000 - 8000)
    // / 10000 = 20. memory is the smallest amount above 0, so a voter stating 0 does not count,
    // and it is given even when rated is 0.
    uint32_t rated, ops, slo, spread, memory, failing;
    uint8_t why;
    const char* text;
  };
  // The failing voter is the first in node-id order, not input order. In the second case voter 1
  // sets 5 ms and voter 2, at 10 ms, is the first to differ; in the third, voter 2's state 3 is
  // met before voter 4, which comes earlier in the list.
  const Case cases[] = {
      {"three rated at 5 ms",
       {rating(1, 10000, 5, 2, 4096), rating(2, 8000, 5, 2, 2048), rating(3, 9000, 5, 2, 0)},
       1,
       8000,
       5,
       20,
       2048,
       0,
       RATING_WHY_RATED,
       ""},
      {"one voter at another SLO, named in node-id order",
       {rating(3, 9000, 10, 2), rating(2, 8000, 10, 2), rating(1, 10000, 5, 2, 512)},
       0,
       0,
       0,
       0,
       512,
       2,
       RATING_WHY_OTHER_SLO,
       "voter 2: rated at a different SLO"},
      {"a voter never advertised",
       {rating(1, 10000, 5, 2), rating(4, 0, 0, 0), rating(2, 8000, 5, 3, 100)},
       0,
       0,
       0,
       0,
       100,
       2,
       RATING_WHY_STALE,
       "voter 2: stale or unverifiable record"},
      {"never advertised first",
       {rating(4, 0, 0, 0, 300), rating(5, 9000, 5, 2, 200)},
       0,
       0,
       0,
       0,
       200,
       4,
       RATING_WHY_NOT_ADVERTISED,
       "voter 4: not advertised (older build or not heard)"},
      {"unrated", {rating(1, 10000, 5, 1)}, 0, 0, 0, 0, 0, 1, RATING_WHY_UNRATED, "voter 1: unrated"},
      {"rated with no ops", {rating(1, 0, 5, 2)}, 0, 0, 0, 0, 0, 1, RATING_WHY_UNRATED, "voter 1: unrated"},
      {"an unknown state", {rating(1, 5, 5, 9)}, 0, 0, 0, 0, 0, 1, RATING_WHY_UNRATED, "voter 1: unrated"},
      {"one voter", {rating(7, 1234, 3, 2)}, 1, 1234, 3, 0, 0, 0, RATING_WHY_RATED, ""},
      {"no voters", {}, 0, 0, 0, 0, 0, 0, RATING_WHY_NO_VOTERS, "no voters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterRatingSummary s;
    // The fill makes a field that the combine forgets to set show up as 0xAB bytes instead of
    // passing for zero, which matters most in the rows that expect zeros.
    memset(&s, 0xAB, sizeof(s));
    cluster_rating_combine(c.ratings.empty() ? nullptr : c.ratings.data(), uint32_t(c.ratings.size()), &s);
    EXPECT_EQ(s.rated, c.rated);
    EXPECT_EQ(s.rated_ops, c.ops);
    EXPECT_EQ(s.slo_ms, c.slo);
    EXPECT_EQ(s.voters, c.ratings.size());
    EXPECT_EQ(s.spread_pct, c.spread);
    EXPECT_EQ(s.min_memory_mib, c.memory);
    EXPECT_EQ(s.failing_voter, c.failing);
    EXPECT_EQ(s.why_code, c.why);
    EXPECT_STREQ(s.why_text, c.text);
  }
  for (uint8_t code : {0, 3, 6, 255})
    EXPECT_STREQ(cluster_rating_why_text(code), "unrated");
}

// A heartbeat from node sender advertising a rating and, when summary_state is not 0, a leader's summary.
Frame rated_frame(uint32_t sender, uint32_t ops, uint16_t slo, uint8_t state, uint8_t summary_state = 0,
                  uint8_t why = 0, uint32_t failing = 0) {
  Frame f = frame_of(CTRL_HEARTBEAT, sender);
  put_u32le(&f[M::RATING_OPS], ops);
  put_u16le(&f[M::RATING_SLO_MS], slo);
  f[M::RATING_STATE] = state;
  // Memory differs by sender, 1002 for node 2 and 1003 for node 3, so a minimum shows which voter
  // it came from. The summary's 900 is below both and gives away a relayed value.
  put_u32le(&f[M::RATING_MEMORY_MIB], 1000 + sender);
  f[M::SUMMARY_STATE] = summary_state;
  f[M::SUMMARY_WHY] = why;
  put_u32le(&f[M::SUMMARY_FAILING_VOTER], failing);
  put_u32le(&f[M::SUMMARY_MEMORY_MIB], 900);
  // Only a summary in state 2, rated, carries ops; 1 is unrated with its reason, and 0 means that
  // no summary is advertised, whatever the other summary words hold.
  put_u32le(&f[M::SUMMARY_OPS], summary_state == 2 ? 7000 : 0);
  put_u16le(&f[M::SUMMARY_SLO_MS], 5);
  return f;
}

TEST_F(Compat, TheClusterRatingIsTheVotersAdvertisedRatings) {
  Node n(1, peers_of({2, 3}));
  CapacityRating own = rating(1, 10000, 5, 2, 4096);
  cluster_set_self_rating(n.get(), &own);
  ClusterRatingSummary s;
  cluster_rating_compute(n.get(), &s);
  EXPECT_EQ(s.voters, 3u);
  EXPECT_EQ(s.why_code, RATING_WHY_NOT_ADVERTISED);
  EXPECT_STREQ(s.why_text, "voter 2: not advertised (older build or not heard)");

  deliver(n.get(), rated_frame(2, 8000, 5, 2), 2);
  deliver(n.get(), rated_frame(3, 9000, 5, 2), 3);
  // With both peers heard, 10000, 8000 and 9000 at 5 ms give 8000 ops, a spread of 2000 / 10000 =
  // 20% and memory min(4096, 1002, 1003) = 1002.
  cluster_rating_compute(n.get(), &s);
  EXPECT_EQ(s.rated, 1u);
  EXPECT_EQ(s.rated_ops, 8000u);
  EXPECT_EQ(s.slo_ms, 5);
  EXPECT_EQ(s.spread_pct, 20u);
  EXPECT_EQ(s.min_memory_mib, 1002u);

  // With no voter in any configuration and no peers, the voter set is this node alone.
  Node alone(4, {});
  alone.with_lock([](ClusterState* c) { c->persisted_config.member_count = 0; });
  CapacityRating alone_rating = rating(4, 3000, 2, 2);
  cluster_set_self_rating(alone.get(), &alone_rating);
  cluster_rating_compute(alone.get(), &s);
  EXPECT_EQ(s.voters, 1u);
  EXPECT_EQ(s.rated, 1u);
  EXPECT_EQ(s.rated_ops, 3000u);
  cluster_rating_compute(nullptr, &s);
  EXPECT_EQ(s.why_code, RATING_WHY_NO_VOTERS);
}

TEST_F(Compat, AFollowerRelaysItsLeadersSummary) {
  Node n(1, peers_of({2, 3}));
  CapacityRating own = rating(1, 10000, 5, 2, 4096);
  cluster_set_self_rating(n.get(), &own);
  n->role.store(RAFT_ROLE_FOLLOWER);
  n->leader_id.store(2);
  struct Case {
    const char* name;
    uint8_t summary_state, why;
    uint32_t failing;
    uint32_t rated, ops;
    const char* text;
  };
  const Case cases[] = {
      {"unrated, with its reason", 1, RATING_WHY_OTHER_SLO, 3, 0, 0,
       "voter 3: rated at a different SLO (relayed by leader 2)"},
      {"unrated without a reason", 1, 0, 0, 0, 0, "leader 2 reports the cluster unrated"},
      {"rated", 2, 0, 0, 1, 7000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each delivery replaces the summary noted from the one before, so the rows can run in turn on
    // one node. Node 3 is never heard, so a local computation would blame voter 3 as not
    // advertised; any other text comes from the leader.
    deliver(n.get(), rated_frame(2, 8000, 5, 2, c.summary_state, c.why, c.failing), 2);
    ClusterRatingSummary s;
    cluster_rating_compute(n.get(), &s);
    EXPECT_EQ(s.rated, c.rated);
    EXPECT_EQ(s.rated_ops, c.ops);
    EXPECT_EQ(s.voters, 3u);
    EXPECT_EQ(s.spread_pct, 0u);
    EXPECT_EQ(s.min_memory_mib, 900u);  // the smaller of the leader's and this node's view
    EXPECT_STREQ(s.why_text, c.text);
  }
  // A candidate follows no leader, and a leader that advertises no summary leaves the local computation in place.
  ClusterRatingSummary s;
  // leader_id still names node 2 and its last summary was rated, yet the candidate must ignore it
  // and fall back to what it heard itself.
  n->role.store(RAFT_ROLE_CANDIDATE);
  cluster_rating_compute(n.get(), &s);
  EXPECT_STREQ(s.why_text, "voter 3: not advertised (older build or not heard)");
  n->role.store(RAFT_ROLE_FOLLOWER);
  deliver(n.get(), rated_frame(2, 8000, 5, 2, 0), 2);
  // State 0 must clear the relayed summary rather than keep the old one; the memory shows it,
  // going from the leader's 900 back to node 2's own 1002.
  cluster_rating_compute(n.get(), &s);
  EXPECT_STREQ(s.why_text, "voter 3: not advertised (older build or not heard)");
  EXPECT_EQ(s.min_memory_mib, 1002u);
}

TEST_F(Compat, TheLeadersSummaryTravelsInItsFramesToTheFollowers) {
  Node leader(2, peers_of({1, 3}));
  Node follower(1, peers_of({2, 3}));
  CapacityRating leader_rating = rating(2, 10000, 5, 2, 2048);
  CapacityRating follower_rating = rating(1, 8000, 5, 2, 1024);
  cluster_set_self_rating(leader.get(), &leader_rating);
  cluster_set_self_rating(follower.get(), &follower_rating);
  follower->role.store(RAFT_ROLE_FOLLOWER);
  follower->leader_id.store(2);
  leader->role.store(RAFT_ROLE_LEADER);
  // Past the term of the harness frames (3), so node 3's heartbeat is a stale leader's and leaves this one leading.
  leader->current_term.store(5);

  // The leader hears both followers: node 1 at 5 ms, node 3 at 10 ms.
  Frame f(CLUSTER_CTRL_MSG_SIZE);
  cluster_ctrl_build_common(follower.get(), CTRL_HEARTBEAT_ACK, f.data());
  EXPECT_EQ(f[M::SUMMARY_STATE], 0);  // a follower advertises no summary
  deliver(leader.get(), f, 1);
  deliver(leader.get(), rated_frame(3, 9000, 10, 2), 3);
  // Order matters: the summary is computed from ratings already heard and is then read by the
  // builder, so publishing has to follow both deliveries and precede the build.
  cluster_rating_publish_summary(leader.get());
  cluster_ctrl_build_common(leader.get(), CTRL_HEARTBEAT, f.data());
  EXPECT_EQ(get_u32le(&f[M::RATING_OPS]), 10000u);
  EXPECT_EQ(f[M::RATING_STATE], 2);
  EXPECT_EQ(f[M::SUMMARY_STATE], 1);
  EXPECT_EQ(f[M::SUMMARY_WHY], RATING_WHY_OTHER_SLO);
  EXPECT_EQ(get_u32le(&f[M::SUMMARY_FAILING_VOTER]), 3u);
  EXPECT_EQ(get_u32le(&f[M::SUMMARY_MEMORY_MIB]), 1003u);
  deliver(follower.get(), f, 2);
  ClusterRatingSummary s;
  cluster_rating_compute(follower.get(), &s);
  // The follower never heard node 3 itself and would on its own report it as not advertised; the
  // reason OTHER_SLO can only have come through the leader's frame.
  EXPECT_EQ(s.rated, 0u);
  EXPECT_EQ(s.why_code, RATING_WHY_OTHER_SLO);
  EXPECT_EQ(s.failing_voter, 3u);
  EXPECT_STREQ(s.why_text, "voter 3: rated at a different SLO (relayed by leader 2)");
}

TEST_F(Compat, TheQuorumCeilingIsWhatAMajorityOfTheVotersReach) {
  VirtualClock clock;
  // A virtual clock bound to this thread holds the time at 100000 ms, so that a peer can be placed
  // exactly on the edge of the 5000 ms window.
  ledger_clock_init(&clock);
  ledger_clock_use_virtual(&clock, 1);
  ledger_clock_set_ms(&clock, 100000);
  ledger_clock_bind_thread(&clock);
  Node n(1, peers_of({2, 3, 4, 5}));
  cluster_set_at6_ceiling(n.get(), 1000);
  for (uint32_t id = 2; id <= 5; id++) {
    Frame f = frame_of(CTRL_HEARTBEAT, id);
    put_u32le(&f[M::RESOURCE_CEILING], 1000 * id);
    deliver(n.get(), f, id);
  }
  struct Case {
    const char* name;
    // Indexed by node id, so the first two entries are placeholders: the loop below reads 2 to 5
    // only.
    uint64_t heard_ago[6];  // per node id 2..5; ~0 never heard (in the future)
    uint32_t quorum, binding;
  };
  // One millisecond past the 5000 ms window; exactly 5000 still counts as heard, as the third row
  // shows.
  const uint64_t silent = 5001;
  // Three of five voters make a majority, so the answer is the third-highest ceiling. All heard:
  // 5000, 4000, 3000 gives 3000 from node 3. With nodes 4 and 5 silent only 3000, 2000, 1000
  // remain and the third is 1000, from node 1.
  const Case cases[] = {
      {"all heard", {0, 0, 0, 0, 0, 0}, 3000, 3},
      {"the two highest silent", {0, 0, 0, 0, silent, silent}, 1000, 1},
      {"heard exactly at the window", {0, 0, 5000, 5000, 5000, 5000}, 3000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n.with_lock([&](ClusterState*) {
      for (uint32_t id = 2; id <= 5; id++)
        n.peer(id).last_heard_ms = 100000 - c.heard_ago[id];
    });
    uint32_t voters = 0, binding = 99;
    EXPECT_EQ(cluster_at6_quorum_ceiling(n.get(), 5000, &voters, &binding), c.quorum);
    // Silent voters still count among the five; were they left out, the majority would shrink to
    // two of three and the ceiling would come out as 2000.
    EXPECT_EQ(voters, 5u);
    EXPECT_EQ(binding, c.binding);
  }
  // A peer heard "in the future" counts as silent; a peer advertising 0 has no ceiling; so has this node at -1.
  n.with_lock([&](ClusterState*) {
    for (uint32_t id = 2; id <= 5; id++)
      n.peer(id).last_heard_ms = 100000;
    n.peer(5).last_heard_ms = 100001;
  });
  Frame zero = frame_of(CTRL_HEARTBEAT, 4);
  deliver(n.get(), zero, 4);
  cluster_set_at6_ceiling(n.get(), -1);
  uint32_t voters = 0, binding = 0;
  // Ceilings: none, 2000, 3000, none, 0 -> sorted none, none, 3000, 2000, 0.
  EXPECT_EQ(cluster_at6_quorum_ceiling(n.get(), 5000, &voters, &binding), 3000u);
  EXPECT_EQ(binding, 3u);
  EXPECT_EQ(cluster_at6_quorum_ceiling(nullptr, 5000, &voters, &binding), 0xFFFFFFFFu);
  EXPECT_EQ(voters, 0u);
  EXPECT_EQ(binding, 0u);
  // The clock is a local of this test, so the thread has to let go of it before the function
  // returns.
  ledger_clock_unbind_thread();
}

TEST_F(Compat, OnlyALeaderStampsTheVoterSummary) {
  Node n(1, peers_of({2}));
  CapacityRating own = rating(1, 4321, 7, 3, 777);
  cluster_set_self_rating(n.get(), &own);
  cluster_set_genesis_mask(n.get(), 0x21);
  cluster_set_at6_ceiling(n.get(), 1500);
  // The low 32 bits hold the ops, the SLO starts at bit 32 and the state at bit 48; the second
  // word has the memory, 64, in its upper half. Both are filled before the role loop, so a
  // follower's zeros come from its role and not from an empty summary.
  n->summary_word.store(uint64_t(6000) | (uint64_t(5) << 32) | (uint64_t(2) << 48));
  n->summary_word2.store(uint64_t(64) << 32);
  for (RaftRole role : {RAFT_ROLE_FOLLOWER, RAFT_ROLE_CANDIDATE, RAFT_ROLE_LEADER}) {
    SCOPED_TRACE(int(role));
    n->role.store(role);
    // The 0xEE fill tells a written zero from a word left alone: the zeros expected below must
    // have been stored, while the retention byte must still be 0xEE.
    Frame f(CLUSTER_CTRL_MSG_SIZE, 0xEE);
    put_u32le(&f[M::CTRL_MAGIC], CLUSTER_CTRL_MAGIC);
    ctrl_stamp_rating(n.get(), f.data());
    EXPECT_EQ(get_u32le(&f[M::RATING_OPS]), 4321u);
    EXPECT_EQ(get_u16le(&f[M::RATING_SLO_MS]), 7);
    EXPECT_EQ(f[M::RATING_STATE], 3);
    EXPECT_EQ(f[M::RATING_STATE + 1], 0);
    EXPECT_EQ(get_u32le(&f[M::RATING_CRC]), 0xC0FFEEu);
    EXPECT_EQ(get_u32le(&f[M::RATING_MEMORY_MIB]), 777u);
    bool leader = role == RAFT_ROLE_LEADER;
    EXPECT_EQ(get_u32le(&f[M::SUMMARY_OPS]), leader ? 6000u : 0u);
    EXPECT_EQ(f[M::SUMMARY_STATE], leader ? 2 : 0);
    EXPECT_EQ(get_u32le(&f[M::SUMMARY_MEMORY_MIB]), leader ? 64u : 0u);
    EXPECT_EQ(get_u32le(&f[M::GENESIS_MASK]), 0x21u);
    EXPECT_EQ(get_u32le(&f[M::RESOURCE_CEILING]), 1500u);
    EXPECT_EQ(f[M::RETENTION_HOURS_CODE], 0xEE);  // outside the rating words: untouched
  }
}

}  // namespace
