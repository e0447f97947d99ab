// The leader's export coverage built from the export-position registry: entries per registry state, coverage-only
// run adjustments, lease marking, serve bounds, the "equal to the replicated coverage" report, and the registry
// rebuilt from a replicated coverage when a node takes over. Clustered roles come from the cluster's test view.
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "export_registry_test_support.h"
#include "foundation/ledger_log.h"
#include "support/cluster_role.h"

using exporttest::COMMITTED;
using exporttest::RetentionEngine;
using exporttest::START_MS;

namespace {

// Drop and lease times in the coverage are in whole seconds while the registry's clock runs in
// milliseconds, so the expected values are built from this constant.
constexpr uint32_t NOW_S = uint32_t(START_MS / 1000);
// Ten seconds gives a quarter step of 2.5 s and a marking limit of 12.5 s; the lease cases below
// choose their offsets of 1, 3, 5 and 13 s around those two values.
constexpr uint32_t TTL_MS = 10000;

struct Built {
  ExportCoverage cov{};
  uint32_t version = 0;
  // Starts at -1 so that a build which never reports cannot pass for 0 (differs from the
  // replicated coverage) or 1 (equal to it).
  int same = -1;
};

// Takes the registry through its encoded form: the payload is written into a frame, then the
// header and body are decoded again. The tests therefore check what a receiver of the frame would
// read, not the encoder's working state. On a failed expectation the result may be only partly
// filled.
Built build(RetentionEngine& r) {
  Built b;
  // The 7 is a marker: it has to come back as the decoded decision_time, which shows that the
  // caller's header travels in front of the coverage body.
  HistoryPurgeFrameHeader header{0, 0, 7, 86400000, 0, 0};
  std::vector<uint8_t> frame(HISTORY_PURGE_FRAME_MAX_BYTES);
  uint32_t length = hr_coverage_payload(r.e(), &header, frame.data(), uint32_t(frame.size()), &b.same);
  EXPECT_GE(length, HISTORY_PURGE_HEADER_SIZE);
  // EXPECT_GE records a failure but carries on. Without this return the unsigned subtraction below
  // would wrap for a short length and hand the decoder a huge size.
  if (length < HISTORY_PURGE_HEADER_SIZE) return b;
  HistoryPurgeFrameHeader decoded{};
  hr_purge_header_decode(frame.data(), &decoded);
  EXPECT_EQ(decoded.decision_time, 7u);
  EXPECT_EQ(decoded.through_seq, 0u);
  b.version = decoded.version;
  // The body has more than one layout, so it is decoded with the version read from its own header
  // and not with a fixed one.
  EXPECT_EQ(hr_coverage_decode(frame.data() + HISTORY_PURGE_HEADER_SIZE, length - HISTORY_PURGE_HEADER_SIZE,
                               decoded.version, &b.cov),
            0);
  return b;
}

// Installs a coverage as the replicated one by encoding it and handing over the bytes. The ASSERT
// macros return only from this helper, so after a failure here the calling test still goes on.
void adopt(RetentionEngine& r, const ExportCoverage& cov) {
  std::vector<uint8_t> body(EXPORT_COVERAGE_BODY_MAX);
  uint32_t length = hr_coverage_body(&cov, body.data(), uint32_t(body.size()), nullptr);
  ASSERT_NE(length, 0u);
  ASSERT_EQ(history_retention_coverage_adopt(r.e(), body.data(), length), OK);
}

// The result points into cov and lives only as long as it does; an id without an entry gives null.
// Entries and forgets run in parallel, so the companion is found at the entry's own index.
const ExportCoverageEntry* entry_of(const ExportCoverage& cov, uint64_t id, ExportCoverageForget* companion = nullptr) {
  for (uint32_t i = 0; i < cov.entry_count; ++i) {
    if (cov.entries[i].pipeline_id != id) continue;
    if (companion != nullptr) *companion = cov.forgets[i];
    return &cov.entries[i];
  }
  return nullptr;
}

// The engine's cluster state for the scope, as cluster_init builds it for a node alone (in a directory of its own).
struct NodeCluster {
  // Declared first so that the directory exists before the constructor body reads its path, and is
  // destroyed last, after the destructor has freed the cluster state.
  test_support::TempDir dir{"hxcl"};
  LedgerEngine* engine;
  ClusterState* state = cluster_state_alloc();
  explicit NodeCluster(RetentionEngine& r) : engine(r.e()) {
    // A copy, so that pointing data_dir at the scope's own directory leaves the engine's
    // configuration as it was.
    NodeConfig config = engine->config;
    snprintf(config.data_dir, sizeof config.data_dir, "%s", dir.path.c_str());
    EXPECT_EQ(cluster_init(state, &config), 0);
    engine->runtime.cluster = state;
  }
  ~NodeCluster() {
    // The engine's pointer is cleared before the state is freed, so it never refers to released
    // memory. The RetentionEngine has to outlive this object, because the destructor still writes
    // to it.
    engine->runtime.cluster = nullptr;
    cluster_state_free(state);
  }
};

// A clustered leader of term with two peers (its registry already reflecting it), its barrier applied or pending,
// for the scope.
struct LeaderView {
  // The order of these two members matters: role is built from node.state, and since members are
  // destroyed in reverse order, the role view ends before the state under it is freed.
  NodeCluster node;
  test_support::ClusterRoleScope role;
  LeaderView(RetentionEngine& r, uint64_t term, bool barrier_applied = true)
      : node(r), role(node.state, RAFT_ROLE_LEADER, term, 2, barrier_applied) {}
};

// Export leases on the test engine, with auto-forget's grace on.
void enable_leases(RetentionEngine& r, uint64_t max_hold) {
  LedgerEngine* e = r.e();
  e->config.export_lease_ttl_ms = TTL_MS;
  e->config.export_lease_max_hold_batches = max_hold;
  e->config.history_export_auto_forget_grace_s = 600;
  // The lease registry gets the same TTL and maximum hold as the configuration above, so that code
  // reading either one sees the same limits.
  ASSERT_EQ(export_lease_init(&e->export_leases, r.dir.file("export_leases.dat").c_str(), TTL_MS, max_hold), 0);
}

// INFO lines and up rendered to a temporary file for the scope.
struct LogFile {
  FILE* f = tmpfile();
  LogFile() {
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_set_output(f);
  }
  ~LogFile() {
    // Output goes back to stderr before the file is closed, otherwise a later log line would be
    // written to a closed stream.
    ledger_log_set_output(stderr);
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    fclose(f);
  }
  // The lines carrying the event key.
  std::vector<std::string> lines(const char* event) {
    // The logger is flushed first, then the stream, and only then is the file rewound: reading
    // starts at the first line with everything logged so far in place. A line longer than the
    // buffer would arrive in pieces, and only pieces containing the key are kept.
    ledger_log_flush(1000);
    fflush(f);
    rewind(f);
    std::vector<std::string> out;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
      if (strstr(line, event) != nullptr) out.emplace_back(line);
    }
    return out;
  }
};

// Puts one pipeline in each state and compares the entries. Covers-from is the fetch position plus
// one, so 0x11 fetched at 1000 gives 1001. For 0x13 the ack of 1000 after 1500 marks the key as
// shared and lowers its credit to 1000. The partitioned 0x14 acked 800 but carries credit 0.
TEST(ExportCoverageBuild, EntriesFollowTheRegistryStates) {
  RetentionEngine r;
  LedgerEngine* e = r.e();
  ASSERT_EQ(history_retention_note_fetch(e, 0x11, 1000), 0);  // acked
  ASSERT_EQ(history_retention_note_served(e, 0x11, 4000), 0);
  ASSERT_EQ(history_retention_note_durable_ack(e, 0x11, 3000, -1, 0), 0);
  ASSERT_EQ(history_retention_note_fetch(e, 0x12, 500), 0);  // never acked
  ASSERT_EQ(history_retention_note_fetch(e, 0x13, 0), 0);    // shared key
  ASSERT_EQ(history_retention_note_served(e, 0x13, 2000), 0);
  ASSERT_EQ(history_retention_note_durable_ack(e, 0x13, 1500, -1, 0), 0);
  ASSERT_EQ(history_retention_note_durable_ack(e, 0x13, 1000, -1, 0), 0);
  ASSERT_EQ(history_retention_note_fetch(e, 0x14, 200), 0);  // partitioned without a group
  ASSERT_EQ(history_retention_note_served(e, 0x14, 900), 0);
  ASSERT_EQ(history_retention_note_durable_ack(e, 0x14, 800, -1, 1), 0);
  ASSERT_EQ(history_retention_owner_check(e, 0x15, "alice"), 0);  // registered before seen reading: not carried
  uint32_t code = 0, seen = 0, generation = 0, count = 0;
  ASSERT_EQ(history_retention_group_admit(e, 0x101, 0x900, 1, 4, 1, 500, "svc", &code, &seen, &generation, &count), 0);
  // These two check the setup: if the registry had not flagged the pipelines itself, the flag
  // comparisons below would test nothing.
  ASSERT_NE(r.pin(0x13).flags & EXPORT_PIN_SHARED, 0u);
  ASSERT_NE(r.pin(0x14).flags & EXPORT_PIN_PARTITIONED, 0u);

  Built b = build(r);
  EXPECT_EQ(b.version, COVERAGE_FORM_88);  // a group
  EXPECT_EQ(b.same, 0);
  struct Case {
    uint64_t id, covers_from, served, credit;
    uint32_t flags;
  } cases[] = {
      {0x11, 1001, 4000, 3000, 0},
      {0x12, 501, 500, 0, 0},
      {0x13, 1, 2000, 1000, COVERAGE_FLAG_SHARED},
      {0x14, 201, 900, 0, COVERAGE_FLAG_PARTITIONED},
      {0x101, 501, 500, 0, COVERAGE_FLAG_MEMBER},
  };
  // Six ids were registered and five are expected; this count is what shows that 0x15 was left
  // out.
  ASSERT_EQ(b.cov.entry_count, std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ExportCoverageEntry* got = entry_of(b.cov, c.id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->covers_from, c.covers_from);
    EXPECT_EQ(got->served_through, c.served);
    EXPECT_EQ(got->credit, c.credit);
    EXPECT_EQ(got->flags, c.flags);
    EXPECT_EQ(got->lease_seconds, 0u);
    // No coverage has been adopted yet, so each bound is a whole window of 65536 past served
    // through: 4000 gives 69536 for 0x11.
    EXPECT_EQ(got->serve_bound, c.served + 65536);
  }
  EXPECT_EQ(entry_of(b.cov, 0x101)->group_id, 0x900u);
  EXPECT_EQ(entry_of(b.cov, 0x101)->member_index, 1u);
  EXPECT_EQ(entry_of(b.cov, 0x101)->member_count, 4u);
  EXPECT_EQ(entry_of(b.cov, 0x101)->owner_hash, history_retention_owner_hash("svc"));
  ASSERT_EQ(b.cov.group_count, 1u);
  ExportGroupEntry group = hr_group_decode(b.cov.groups[0]);
  EXPECT_EQ(group.group_id, 0x900u);
  EXPECT_EQ(group.member_count, 4u);
}

// All four pipelines have the same history and differ only in their forget record, so any
// difference between the entries comes from the auto-forget state.
TEST(ExportCoverageBuild, AutoForgetStatesCarryTheirCompanions) {
  RetentionEngine r;
  LedgerEngine* e = r.e();
  enable_leases(r, 1000);
  LeaderView leader(r, 5);
  // Matches the leader's term, as a reseed would leave it, so the rows written below belong to a
  // registry already built for term 5.
  e->retention->coverage.registry_term = 5;
  e->retention->coverage.leader_since_ms = START_MS;  // a successor waits a TTL before announcing
  const uint64_t F = COMMITTED;
  // A dropped row keeps its own forget point of 5000. Proposed and forgotten rows look alike until
  // the forget is announced: served through stays at 5000 and the bound at 70536. Once announced,
  // served through and credit both read F, the serve bound is 0 and the companion's final flag is
  // set.
  struct Case {
    uint64_t id;
    ExportForgetRecord record;
    uint32_t flags;
    uint64_t covers_from, served, credit, serve_bound;
    ExportCoverageForget companion;
  } cases[] = {
      {0x31,
       {5000, NOW_S, EXPORT_FORGET_DROPPED, 0},
       COVERAGE_FLAG_DROPPED,
       1,
       5000,
       0,
       5000 + 65536,
       {5000, NOW_S, 0}},
      {0x32,
       {F, NOW_S, EXPORT_FORGET_PROPOSED, 0},
       COVERAGE_FLAG_AUTO_FORGOTTEN,
       1,
       5000,
       0,
       5000 + 65536,
       {F, NOW_S, 0}},
      {0x33,
       {F, NOW_S, EXPORT_FORGET_FORGOTTEN, 0},
       COVERAGE_FLAG_AUTO_FORGOTTEN,
       1,
       5000,
       0,
       5000 + 65536,
       {F, NOW_S, 0}},
      {0x34,
       {F, NOW_S, EXPORT_FORGET_FORGOTTEN, EXPORT_FORGET_ANNOUNCED},
       COVERAGE_FLAG_AUTO_FORGOTTEN,
       1,
       F,
       F,
       0,
       {F, NOW_S, 1}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(history_retention_note_fetch(e, c.id, 0), 0);
    ASSERT_EQ(history_retention_note_served(e, c.id, 5000), 0);
    int slot = r.slot_of(c.id);
    // The record is written straight into the registry, which reaches each state without running
    // the drop and grace timeline. It must follow the fetch, since that is what creates the slot.
    r.reg().forget[slot] = c.record;
    e->retention->autoforget.slots[slot].position_at_drop = 5000;  // a proposal made at its position
  }
  Built b = build(r);
  // Forget companions need this form; a group alone gave COVERAGE_FORM_88 in the previous test.
  EXPECT_EQ(b.version, COVERAGE_FORM_104);
  ASSERT_EQ(b.cov.entry_count, std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ExportCoverageForget companion{};
    const ExportCoverageEntry* got = entry_of(b.cov, c.id, &companion);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->flags, c.flags);
    EXPECT_EQ(got->covers_from, c.covers_from);
    EXPECT_EQ(got->served_through, c.served);
    EXPECT_EQ(got->credit, c.credit);
    EXPECT_EQ(got->serve_bound, c.serve_bound);
    EXPECT_EQ(companion.forget_point, c.companion.forget_point);
    EXPECT_EQ(companion.drop_time, c.companion.drop_time);
    EXPECT_EQ(companion.final_flag, c.companion.final_flag);
  }
}

// The run covers 3001 to 3100, both included. A position inside it reads as 3000, the last one
// before it, but never below the position where the pipeline started: 0x21 goes from 3050 to 3000,
// while 0x22, fetched at 3020, goes from 3060 only to 3020.
TEST(ExportCoverageBuild, PositionsInsideTheCoverageOnlyRunReadAsBeforeIt) {
  RetentionEngine r;
  LedgerEngine* e = r.e();
  ASSERT_EQ(history_retention_note_fetch(e, 0x21, 1000), 0);  // first seen before the run
  ASSERT_EQ(history_retention_note_served(e, 0x21, 3050), 0);
  ASSERT_EQ(history_retention_note_durable_ack(e, 0x21, 3050, -1, 0), 0);
  ASSERT_EQ(history_retention_note_fetch(e, 0x22, 3020), 0);  // first seen inside it
  ASSERT_EQ(history_retention_note_served(e, 0x22, 3060), 0);
  ASSERT_EQ(history_retention_note_fetch(e, 0x23, 3200), 0);  // after it: untouched
  ASSERT_EQ(history_retention_note_served(e, 0x23, 3300), 0);
  e->retention->coverage.run_first = 3001;
  e->retention->coverage.run_last = 3100;
  Built b = build(r);
  struct Case {
    uint64_t id, served, credit, serve_bound;
  } cases[] = {
      {0x21, 3000, 3000, 3050 + 65536},
      {0x22, 3020, 0, 3060 + 65536},
      {0x23, 3300, 0, 3300 + 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ExportCoverageEntry* got = entry_of(b.cov, c.id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->served_through, c.served);
    EXPECT_EQ(got->credit, c.credit);
    EXPECT_EQ(got->serve_bound, c.serve_bound);  // bounds read the registry's own served through
  }
}

TEST(ExportCoverageBuild, LeaseMarking) {
  RetentionEngine r;
  LedgerEngine* e = r.e();
  enable_leases(r, 1000);
  history_retention_coverage_renewer(e, 1);
  ExportLeaseRegistry* leases = &e->export_leases;
  // Acks everything it has served, so credit equals served through, and a pipeline's distance from
  // the committed position depends only on the last argument. A failed ASSERT leaves the lambda,
  // not the test.
  auto reading = [&](uint64_t id, uint64_t from, uint64_t through) {
    ASSERT_EQ(history_retention_note_fetch(e, id, from), 0);
    ASSERT_EQ(history_retention_note_served(e, id, through), 0);
    ASSERT_EQ(history_retention_note_durable_ack(e, id, through, -1, 0), 0);
  };
  reading(0x41, 98000, 99500);  // live lease, close behind
  reading(0x42, 0, 5000);       // live lease, but further behind than the maximum hold (dropped by auto-forget)
  reading(0x43, 98000, 99500);  // lapsed lease
  reading(0x45, 98000, 99600);  // never leased
  ASSERT_EQ(history_retention_note_fetch(e, 0x44, 98000), 0);  // partitioned, with a pinned lease
  ASSERT_EQ(history_retention_note_served(e, 0x44, 99800), 0);
  ASSERT_EQ(history_retention_note_durable_ack(e, 0x44, 99700, -1, 1), 0);
  ASSERT_EQ(export_lease_renew(leases, 0x41, 99500, START_MS - 2000), 0);
  ASSERT_EQ(export_lease_renew(leases, 0x42, 5000, START_MS), 0);
  // Renewed 20 s ago under a TTL of 10 s, so lapsed; 0x41, renewed 2 s ago, is still live.
  ASSERT_EQ(export_lease_renew(leases, 0x43, 99500, START_MS - 2 * TTL_MS), 0);
  ASSERT_EQ(export_lease_renew_ex(leases, 0x44, 99000, 1, 99000, START_MS), 0);

  Built b = build(r);
  const uint32_t renewed_s = uint32_t((START_MS - 2000) / 1000);
  EXPECT_EQ(entry_of(b.cov, 0x41)->flags, COVERAGE_FLAG_LEASE);
  EXPECT_EQ(entry_of(b.cov, 0x41)->lease_seconds, renewed_s);
  // Being dropped wins over the live lease: the entry carries no lease flag even though 0x42 was
  // renewed at the current time.
  EXPECT_EQ(entry_of(b.cov, 0x42)->flags, COVERAGE_FLAG_DROPPED);
  EXPECT_EQ(entry_of(b.cov, 0x43)->flags, 0u);
  EXPECT_EQ(entry_of(b.cov, 0x45)->flags, 0u);
  const ExportCoverageEntry* partitioned = entry_of(b.cov, 0x44);
  EXPECT_EQ(partitioned->flags, COVERAGE_FLAG_PARTITIONED | COVERAGE_FLAG_LEASE);
  // The lease holds 99000, so coverage starts at 99001; going by the fetch at 98000 it would have
  // started at 98001.
  EXPECT_EQ(partitioned->covers_from, 99001u);  // from its lease hold, not its first seen
  EXPECT_EQ(partitioned->credit, 0u);

  // Replicated seconds move only in quarter-TTL steps; a lapsed lease stays marked for TTL + TTL/4.
  struct Case {
    uint32_t replicated_41, expect_41, replicated_43;
    uint32_t expect_43_flags;
  } cases[] = {
      {renewed_s - 1, renewed_s - 1, NOW_S - 5, COVERAGE_FLAG_LEASE},  // 1 s later: too small a step; 43 in grace
      {renewed_s - 3, renewed_s, NOW_S - 13, 0},                       // 3 s later: moves; 43 past 12.5 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replicated_41);
    // Each case starts from a fresh copy of the first build, so its replicated lease times do not
    // depend on the case before it.
    ExportCoverage previous = b.cov;
    for (uint32_t i = 0; i < previous.entry_count; ++i) {
      ExportCoverageEntry& p = previous.entries[i];
      if (p.pipeline_id == 0x41) p.lease_seconds = c.replicated_41;
      if (p.pipeline_id == 0x43) {
        // The first build left 0x43 unmarked, so both the flag and the seconds are put in by hand.
        // Its lease in the registry is the same in both cases; only the replicated seconds decide
        // whether the mark stays.
        p.flags |= COVERAGE_FLAG_LEASE;
        p.lease_seconds = c.replicated_43;
      }
    }
    adopt(r, previous);
    Built next = build(r);
    EXPECT_EQ(entry_of(next.cov, 0x41)->lease_seconds, c.expect_41);
    EXPECT_EQ(entry_of(next.cov, 0x43)->flags, c.expect_43_flags);
    EXPECT_EQ(entry_of(next.cov, 0x43)->lease_seconds, c.expect_43_flags != 0 ? c.replicated_43 : 0u);
  }
}

TEST(ExportCoverageBuild, ServeBoundGrowsByTheWindowAndEqualCoverageIsReported) {
  RetentionEngine r;
  LedgerEngine* e = r.e();
  ASSERT_EQ(history_retention_note_fetch(e, 0x51, 0), 0);
  ASSERT_EQ(history_retention_note_served(e, 0x51, 10000), 0);
  Built b = build(r);
  EXPECT_EQ(b.version, COVERAGE_FORM_LEGACY);
  EXPECT_EQ(entry_of(b.cov, 0x51)->serve_bound, 10000u + 65536);
  adopt(r, b.cov);
  // The registry is unchanged since the adopted build, so building again must give the same
  // coverage, including the bound, which may not creep forward by itself.
  EXPECT_EQ(build(r).same, 1);  // nothing changed: nothing to replicate
  // The bound moves once no more than about half a window is left. At 40000, 35536 of the 75536
  // bound remain, above 32768, so it stays. At 43000 only 32536 remain, so it becomes 108536. At
  // 50000 a window of 200000 has a half of 100000, above the 58536 remaining, so it becomes
  // 250000.
  struct Step {
    uint64_t served, window, bound;
  } steps[] = {
      {40000, 0, 10000 + 65536},        // not yet half way through the window
      {43000, 0, 43000 + 65536},        // past half: a whole window further
      {44000, 1000, 43000 + 65536},     // a window below the minimum reads as 65536
      {50000, 200000, 50000 + 200000},  // a wider window: half of it already reaches the bound
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.served);
    ASSERT_EQ(history_retention_note_served(e, 0x51, s.served), 0);
    e->retention->coverage.serve_window = s.window;
    Built next = build(r);
    EXPECT_EQ(entry_of(next.cov, 0x51)->serve_bound, s.bound);
    EXPECT_EQ(next.same, 0);  // served through moved
    // Adopting each result makes its bound the starting point for the next step, so the steps only
    // work in this order.
    adopt(r, next.cov);
  }
}

// Without a cluster, both calls report success and leave the replicated coverage empty, and the
// serve limit reads -1 although 100 has already been served.
TEST(ExportCoverageBuild, ReplicateDoesNothingOnASingleNode) {
  RetentionEngine r;
  ASSERT_EQ(history_retention_note_fetch(r.e(), 0x61, 0), 0);
  ASSERT_EQ(history_retention_note_served(r.e(), 0x61, 100), 0);
  EXPECT_EQ(history_retention_replicate_coverage(r.e(), 0), 0);
  EXPECT_EQ(history_retention_replicate_coverage(r.e(), 1), 0);
  EXPECT_EQ(r.e()->retention->coverage.coverage_committed.load(), 0u);
  EXPECT_EQ(r.e()->retention->coverage.cov.entry_count, 0u);
  EXPECT_EQ(history_retention_serve_limit(r.e(), 0x61), -1);
}

TEST(ExportCoverageBuild, ReseedAdoptsTheCoverageAndDropsLocalRuns) {
  RetentionEngine r;
  LedgerEngine* e = r.e();
  ASSERT_EQ(history_retention_note_fetch(e, 0x71, 100), 0);  // a local run the log does not carry
  ASSERT_EQ(history_retention_note_served(e, 0x71, 2000), 0);
  ASSERT_EQ(history_retention_note_durable_ack(e, 0x71, 1500, -1, 0), 0);
  ASSERT_EQ(history_retention_owner_check(e, 0x71, "bob"), 0);
  ASSERT_EQ(history_retention_note_fetch(e, 0x72, 100), 0);  // a local tombstone the log does not carry
  r.reg().forget[r.slot_of(0x72)] = {COMMITTED, NOW_S, EXPORT_FORGET_FORGOTTEN,
                                     EXPORT_FORGET_ANNOUNCED | EXPORT_FORGET_FINAL};
  ASSERT_EQ(history_retention_note_fetch(e, 0x73, 100), 0);  // carried by the log with other positions
  // Taken before the reseed so that the checks below can show that both the dropped row and the
  // overwritten row move to a new generation.
  const uint64_t generation_71 = r.pin(0x71).generation;
  const uint64_t generation_73 = r.pin(0x73).generation;

  ExportCoverage cov{};
  uint8_t group[EXPORT_COVERAGE_GROUP_SIZE];
  ExportGroupEntry g{};
  g.group_id = 0x900;
  g.member_count = 2;
  g.generation = 3;
  hr_group_encode(g, group);
  memcpy(cov.groups[0], group, sizeof group);
  cov.group_count = 1;
  // Replaces the local run of 0x73, which was fetched at 100: first seen becomes 501, served
  // through 8000, credit and last ack 7000, the owner hash 0xAB and the inherited serve bound
  // 70000.
  cov.entries[0] = {0x73, 501, 8000, 7000, 0, 0, 0xAB, 70000, COVERAGE_FLAG_SHARED, 0, 0, 0, 0};
  cov.entries[1] = {0x74, 1, COMMITTED, COMMITTED, 0, 0, 0, 0, COVERAGE_FLAG_AUTO_FORGOTTEN, 0, 0, 0, 0};
  // Index 1 pairs this companion with the entry for 0x74. Its final flag of 1 is what comes back
  // as a forget that is both announced and final.
  cov.forgets[1] = {COMMITTED, NOW_S, 1};
  // The only entry with a lease flag, hence the "1 with a live export lease" expected in the log
  // line. Its bound is 3000 + 65536.
  cov.entries[2] = {0x75, 1, 3000, 0, 0, 0, 0, 68536, COVERAGE_FLAG_DROPPED | COVERAGE_FLAG_LEASE, NOW_S, 0, 0, 0};
  cov.forgets[2] = {3000, NOW_S, 0};
  cov.entries[3] = {0x76, 41, 90, 80, 0, 0, 0, 65626, COVERAGE_FLAG_MEMBER, 0, 0x900, 1, 2};
  cov.entry_count = 4;
  adopt(r, cov);

  std::vector<std::string> inherited;
  {
    // Declared before the leader and the lock, so logging is captured during the whole reseed. The
    // lines are copied to the outer vector because the file closes with this block.
    LogFile log;
    LeaderView leader(r, 7);
    // hr_maybe_reseed_locked expects its caller to hold the retention mutex. The block releases it
    // before the checks and the reopen that follow.
    std::lock_guard<std::mutex> lock(e->retention->mutex);
    hr_maybe_reseed_locked(e);
    inherited = log.lines("history_export_coverage_inherited");
  }
  ASSERT_EQ(inherited.size(), 1u);
  EXPECT_NE(inherited[0].find("[history] leader for term 7: export "
                              "coverage inherited from the log (position 0): 4 pipeline(s) adopted (1 with "
                              "a live export lease"),
            std::string::npos)
      << inherited[0];
  // Only 0x71 counts as a dropped run; 0x72 was already a tombstone.
  EXPECT_NE(inherited[0].find("1 local run(s) the log does not carry dropped"), std::string::npos);
  EXPECT_EQ(e->retention->coverage.registry_term, 7u);
  EXPECT_EQ(e->retention->coverage.leader_since_ms, START_MS);

  // The row is kept but reset to an unseen pipeline without position, credit or owner. The higher
  // generation sets it apart from the run it held before.
  const ExportPinEntry& dropped = r.pin(0x71);
  EXPECT_EQ(dropped.flags, EXPORT_PIN_UNSEEN);
  EXPECT_EQ(dropped.generation, generation_71 + 1);
  EXPECT_EQ(dropped.credit, 0u);
  EXPECT_EQ(dropped.first_seen, 0u);
  EXPECT_EQ(dropped.served_through, 0u);
  EXPECT_EQ(dropped.owner_hash, 0u);
  // The local tombstone loses its forget record because the adopted coverage has none for it, yet
  // the pipeline itself stays forgotten.
  EXPECT_EQ(r.pin(0x72).flags & EXPORT_PIN_FORGOTTEN, EXPORT_PIN_FORGOTTEN);
  EXPECT_EQ(r.reg().forget[r.slot_of(0x72)].state, EXPORT_FORGET_NONE);

  const ExportPinEntry& shared = r.pin(0x73);
  EXPECT_EQ(shared.flags, EXPORT_PIN_SHARED | EXPORT_PIN_INHERITED);
  EXPECT_EQ(shared.shared_stamp, 3u);  // the highest stamp when it was adopted: three local registrations
  EXPECT_EQ(shared.first_seen, 501u);
  EXPECT_EQ(shared.served_through, 8000u);
  EXPECT_EQ(shared.credit, 7000u);
  EXPECT_EQ(shared.last_ack, 7000u);
  EXPECT_NE(shared.acked_ms, 0u);
  EXPECT_EQ(shared.owner_hash, 0xABu);
  EXPECT_EQ(shared.inherited_serve_bound, 70000u);
  EXPECT_EQ(shared.generation, generation_73 + 1);

  const ExportPinEntry& tombstone = r.pin(0x74);
  const ExportForgetRecord& tf = r.reg().forget[r.slot_of(0x74)];
  EXPECT_EQ(tombstone.flags & EXPORT_PIN_INHERITED, 0u);
  EXPECT_EQ(tf.state, EXPORT_FORGET_FORGOTTEN);
  EXPECT_EQ(tf.flags, EXPORT_FORGET_ANNOUNCED | EXPORT_FORGET_FINAL);
  EXPECT_EQ(tf.forget_point, COMMITTED);
  EXPECT_NE(tombstone.acked_ms, 0u);

  // The dropped state comes from the entry's flag, and the point and time from its companion, so
  // the grace goes on from the original drop time.
  const ExportForgetRecord& df = r.reg().forget[r.slot_of(0x75)];
  EXPECT_EQ(df.state, EXPORT_FORGET_DROPPED);
  EXPECT_EQ(df.forget_point, 3000u);
  EXPECT_EQ(df.drop_time, NOW_S);
  EXPECT_EQ(r.pin(0x75).flags, EXPORT_PIN_INHERITED);

  const ExportPinEntry& member = r.pin(0x76);
  EXPECT_EQ(member.group_id, 0x900u);
  EXPECT_EQ(member.member_index, 1u);
  EXPECT_EQ(member.member_count, 2u);
  ASSERT_EQ(r.reg().group_count, 1u);
  EXPECT_EQ(r.reg().groups[0].generation, 3u);

  r.reopen();  // persisted
  EXPECT_EQ(r.pin(0x73).credit, 7000u);
  EXPECT_EQ(r.pin(0x71).flags, EXPORT_PIN_UNSEEN);
}

TEST(ExportCoverageBuild, GrownIntoAClusterKeepsTheLocalRegistry) {
  RetentionEngine r;
  LedgerEngine* e = r.e();
  ASSERT_EQ(history_retention_note_fetch(e, 0x81, 100), 0);
  ASSERT_EQ(history_retention_note_served(e, 0x81, 900), 0);
  NodeCluster node(r);
  {
    // No peers: this first call sees a leader alone in term 4, which is what lets the later calls
    // recognise growth and not a fresh election.
    test_support::ClusterRoleScope alone(node.state, RAFT_ROLE_LEADER, 4, 0);  // a single node in term 4
    std::lock_guard<std::mutex> lock(e->retention->mutex);
    hr_maybe_reseed_locked(e);
  }
  std::vector<std::string> local;
  {
    LogFile log;
    // Grew into a cluster while leading: no barrier wait, no reseed.
    test_support::ClusterRoleScope leader(node.state, RAFT_ROLE_LEADER, 4, 2, false);
    std::lock_guard<std::mutex> lock(e->retention->mutex);
    hr_maybe_reseed_locked(e);
    hr_maybe_reseed_locked(e);  // once only
    local = log.lines("history_export_coverage_local");
  }
  ASSERT_EQ(local.size(), 1u);
  EXPECT_NE(local[0].find("[history] grown into a cluster as leader in term 4: its own export coverage stands"),
            std::string::npos)
      << local[0];
  EXPECT_EQ(e->retention->coverage.registry_term, 4u);
  EXPECT_EQ(r.pin(0x81).served_through, 900u);
  EXPECT_EQ(r.pin(0x81).flags, 0u);
}

// With the barrier pending, the reseed call changes nothing: the registry term stays 0, the local
// row survives, and the node does not yet decide.
TEST(ExportCoverageBuild, NewLeaderWaitsForItsBarrierBeforeReseeding) {
  RetentionEngine r;
  LedgerEngine* e = r.e();
  ASSERT_EQ(history_retention_note_fetch(e, 0x91, 100), 0);
  LeaderView leader(r, 9, false);
  std::lock_guard<std::mutex> lock(e->retention->mutex);
  hr_maybe_reseed_locked(e);
  EXPECT_EQ(e->retention->coverage.registry_term, 0u);
  EXPECT_EQ(r.pin(0x91).first_seen, 101u);  // untouched until the barrier is applied
  EXPECT_FALSE(hr_deciding(e));
}

}  // namespace
