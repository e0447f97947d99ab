// The bank chaos checks fed planted inputs: a clean run passes every check, and each planted fault (a lost or
// doubled transfer, a wrong balance, a differing digest, a refused one present, two leaders in a term, a falling
// term, ...) fails exactly the checks it breaks, naming the transfer or node. Also the digest flattening and the
// report's text and JSON.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "cluster/bank_chaos_checks.h"

namespace {

using namespace bank_chaos;

// The attempt count is not a parameter but follows from ambiguous: 3 when an earlier answer was
// unclear, 1 otherwise. A journal line built here therefore cannot claim an ambiguous transfer
// that was tried once. node_sent_to stays 0 unless the caller names a node.
ChaosJournalEntry entry(const std::string& id, uint64_t from, uint64_t to, int64_t amount, ChaosOutcome outcome,
                        bool ambiguous, int32_t final_status, uint32_t node_sent_to = 0) {
  ChaosJournalEntry e;
  e.txn_id = id;
  e.from_account = from;
  e.to_account = to;
  e.amount = amount;
  e.outcome = outcome;
  e.ambiguous = ambiguous;
  e.final_status = final_status;
  e.attempts = ambiguous ? 3 : 1;
  e.node_sent_to = node_sent_to;
  return e;
}

// Role 0 is the one the checks count as leading: giving node 3 role 0 in term 2, where node 2
// already has it, is what makes one_leader_per_term fail below.
ChaosStatusSample sample(uint64_t at_ms, uint32_t node, uint32_t role, uint64_t term) {
  ChaosStatusSample s;
  s.at_ms = at_ms;
  s.node_id = node;
  s.role = role;
  s.term = term;
  return s;
}

// Four accounts of 1000; two transfers acknowledged (one after an ambiguous answer), two refused (one after an
// ambiguous answer, sent to a follower), and three nodes that agree, after node 2 took over from node 1 in term 2.
ChaosInputs clean_run() {
  // Every test starts from a fresh copy of this run and edits it, so its parts must agree with
  // each other. Changing a number here means recomputing the balances, and often the strings the
  // plants expect.
  ChaosInputs in;
  for (uint64_t a = 1; a <= 4; a++)
    in.opening[a] = 1000;
  // The order matters: the plant for exhausted retries edits journal[3], which must stay w3-0. The
  // four lines cover each pairing of acknowledged or refused with ambiguous or not, so each of the
  // per-transfer checks has something to look at.
  in.journal = {entry("w0-1", 1, 2, 100, ChaosOutcome::ACKNOWLEDGED, false, 0),
                entry("w1-0", 3, 4, 70, ChaosOutcome::REFUSED, false, 2),
                entry("w2-0", 2, 3, 50, ChaosOutcome::ACKNOWLEDGED, true, 1),
                entry("w3-0", 4, 1, 30, ChaosOutcome::REFUSED, true, 2, 3)};
  // Readings are pushed in id order starting at 1, which is what lets node() find a reading by id
  // - 1.
  for (uint32_t id = 1; id <= 3; id++) {
    ChaosNodeReading r;
    r.node_id = id;
    r.reachable = true;
    r.leader = id == 2;
    r.term = 2;
    r.commit_seq = 40;
    // Each value is how many times the node found the transfer and the amount it holds. Only the
    // two acknowledged transfers are listed; a refused one has no entry at all, and the plants add
    // one to break that.
    r.txns["w0-1"] = {1, 100};
    r.txns["w2-0"] = {1, 50};
    // Opening balances of 1000 with the two acknowledged transfers applied: account 1 is 1000 -
    // 100 = 900, account 2 is 1000 + 100 - 50 = 1050, account 3 is 1000 + 50 = 1050, and account 4
    // is untouched. The total stays 4000, the same as at the opening.
    r.balances = {{1, 900}, {2, 1050}, {3, 1050}, {4, 1000}};
    // Plants reach into this list by position: digest[0] must be the status, and
    // components.history must be both digest[4] and the last item, since one plant removes it with
    // pop_back.
    r.digest = {{"status", "ok"},
                {"seq", "40"},
                {"chain_head", "ab12"},
                {"components.tier_sums", "count=4 digest=00ff"},
                {"components.history", "count=2 digest=77aa"}};
    r.verify_store_exit = 0;
    in.readings.push_back(r);
  }
  // Node 1 leads at 100 ms in term 1 and node 2 at 900 ms in term 2. That is one leader per term,
  // terms that only rise, and exactly one leader change, which the report test counts.
  in.samples = {sample(100, 1, 0, 1), sample(100, 2, 1, 1), sample(100, 3, 1, 1),
                sample(900, 1, 1, 2), sample(900, 2, 0, 2), sample(900, 3, 1, 2)};
  return in;
}

// Returns a reference into the inputs so a plant can edit the reading in place. An id outside 1 to
// 3 makes at() throw instead of touching other memory.
ChaosNodeReading& node(ChaosInputs& in, uint32_t id) { return in.readings.at(id - 1); }

// The names are collected as a set, so a comparison with the expected failures does not depend on
// the order in which the checks run.
std::set<std::string> failed(const std::vector<ChaosCheckResult>& results) {
  std::set<std::string> names;
  for (const ChaosCheckResult& r : results)
    if (!r.passed) names.insert(r.name);
  return names;
}

// Guards the baseline that every other case relies on: if the clean run failed some check by
// itself, a plant's failures could not be put down to the plant. The eleven results are also the
// eleven check names that appear across the plants' fails sets.
TEST(BankChaosChecks, CleanRunPassesEveryCheck) {
  std::vector<ChaosCheckResult> results = bank_chaos_run_checks(clean_run());
  ASSERT_EQ(results.size(), 11u);
  for (const ChaosCheckResult& r : results) {
    EXPECT_TRUE(r.passed) << r.name << ": " << r.detail;
    // A passing check must leave its detail empty, so a non-empty detail can be taken as a
    // failure's explanation.
    EXPECT_EQ(r.detail, "") << r.name;
  }
}

// One edit to a clean run and what must come of it. The first of detail_names has a stricter role
// than the rest: it must appear in the detail of every check that fails, while the others may
// appear in any of them.
struct Plant {
  const char* what;
  std::function<void(ChaosInputs&)> plant;
  std::set<std::string> fails;            // exactly these checks fail
  std::vector<std::string> detail_names;  // and their details name all of these
};

// Each plant changes as little as it can, so that the expected set shows where one check ends and
// the next begins. Several plants differ only in which neighbouring check has to stay quiet.
TEST(BankChaosChecks, EachPlantedFaultFailsItsChecksNamingTheCulprit) {
  const Plant plants[] = {
      {"an acknowledged transfer no node holds",
       [](ChaosInputs& in) {
         // The transfer goes from all three nodes while the journal and the balances stay as they
         // were. The balance checks still pass, so the loss shows only through the search by
         // transfer id.
         for (ChaosNodeReading& r : in.readings)
           r.txns.erase("w0-1");
       },
       {"acknowledged_once"},
       {"w0-1", "node 1", "node 2", "node 3"}},
      {"an acknowledged transfer posted twice on one node",
       [](ChaosInputs& in) { node(in, 2).txns["w0-1"].found = 2; },
       {"acknowledged_once"},
       {"w0-1 found 2 times on node 2"}},
      {"an acknowledged transfer held with another amount",
       [](ChaosInputs& in) { node(in, 3).txns["w0-1"].amount = 101; },
       {"acknowledged_once"},
       {"w0-1", "node 3", "101"}},
      {"a balance that does not add up",
       [](ChaosInputs& in) { node(in, 3).balances[2] += 7; },
       {"balances_sum", "balances_match"},
       {"node 3", "account 2 holds 1057", "(opening plus journal: 1050)"}},
      {"money moved between accounts against the journal",
       [](ChaosInputs& in) {
         // The same 5 leaves account 1 and arrives at account 4, so the node's total is still 4000
         // and balances_sum passes. Only the comparison per account can see it, and it must name
         // both accounts.
         node(in, 1).balances[1] -= 5;
         node(in, 1).balances[4] += 5;
       },
       {"balances_match"},
       {"node 1 account 1", "node 1 account 4"}},
      {"a node missing an account",
       [](ChaosInputs& in) { node(in, 2).balances.erase(4); },
       {"balances_sum", "balances_match"},
       {"node 2", "node 2 has no balance for account 4"}},
      {"one node's differing digest",
       [](ChaosInputs& in) { node(in, 2).digest[4].second = "count=2 digest=77ab"; },
       {"digests_equal"},
       {"node 2", "components.history"}},
      {"one node's digest lacking a component",
       [](ChaosInputs& in) { node(in, 3).digest.pop_back(); },
       {"digests_equal"},
       {"node 3 lacks components.history"}},
      {"a digest not captured",
       [](ChaosInputs& in) {
         // All nodes get the same status, so their digests still equal each other. The check must
         // fail regardless, because equal answers from nodes that captured nothing prove no
         // agreement.
         for (ChaosNodeReading& r : in.readings)
           r.digest[0].second = "too_late";
       },
       {"digests_equal"},
       {"digest status too_late"}},
      {"a digest not taken",
       [](ChaosInputs& in) {
         // An empty digest comes with the reason it is missing, and the failure must repeat that
         // reason instead of reporting a difference between digests.
         node(in, 1).digest.clear();
         node(in, 1).digest_error = "exit 3";
       },
       {"digests_equal"},
       {"node 1 gave no digest: exit 3"}},
      {"a refused transfer present",
       [](ChaosInputs& in) {
         // w1-0 was refused without any ambiguous answer, so its presence belongs to
         // refused_absent. The same kind of edit to w3-0 below, which was ambiguous first, must be
         // reported by ambiguous_resolved alone.
         node(in, 1).txns["w1-0"] = {1, 70};
       },
       {"refused_absent"},
       {"w1-0 found 1 times on node 1"}},
      {"an ambiguous one resolved as in, absent on a node",
       [](ChaosInputs& in) { node(in, 3).txns.erase("w2-0"); },
       {"ambiguous_resolved"},
       {"w2-0 found 0 times on node 3"}},
      {"an ambiguous one resolved as refused, present",
       [](ChaosInputs& in) {
         node(in, 2).txns["w3-0"] = {1, 30};
       },
       {"ambiguous_resolved"},
       {"w3-0 found 1 times on node 2"}},
      {"a transfer whose retries ran out",
       [](ChaosInputs& in) { in.journal[3].outcome = ChaosOutcome::UNRESOLVED; },
       {"ambiguous_resolved"},
       {"w3-0 never got a final answer"}},
      {"two leaders at the end",
       [](ChaosInputs& in) { node(in, 3).leader = true; },
       {"one_leader"},
       {"nodes 2, 3 all lead"}},
      {"no leader at the end", [](ChaosInputs& in) { node(in, 2).leader = false; }, {"one_leader"}, {"no node leads"}},
      {"unequal commit positions",
       [](ChaosInputs& in) { node(in, 3).commit_seq = 39; },
       {"equal_commit"},
       {"node 3 at 39"}},
      {"a store that fails verification",
       [](ChaosInputs& in) {
         // A store that was checked and failed carries its exit code and detail. The next plant
         // uses -1, which must be reported as a store that was not verified and not as an exit
         // code.
         node(in, 2).verify_store_exit = 1;
         node(in, 2).verify_store_detail = "segment 7: bad crc";
       },
       {"verify_store"},
       {"node 2", "exit 1", "segment 7: bad crc"}},
      {"a store never verified",
       [](ChaosInputs& in) { node(in, 1).verify_store_exit = -1; },
       {"verify_store"},
       {"node 1 store not verified"}},
      {"two leaders in one term",
       [](ChaosInputs& in) { in.samples.push_back(sample(950, 3, 0, 2)); },
       {"one_leader_per_term"},
       {"term 2 led by nodes 2, 3"}},
      {"a term going down",
       [](ChaosInputs& in) { in.samples.push_back(sample(1200, 1, 1, 1)); },
       {"terms_never_fall"},
       {"node 1 term fell from 2 at 900 ms to 1 at 1200 ms"}},
      {"an unreachable node",
       [](ChaosInputs& in) { node(in, 3).reachable = false; },
       {"one_leader", "equal_commit", "acknowledged_once", "refused_absent", "ambiguous_resolved", "balances_sum",
        "balances_match", "digests_equal"},
       {"node 3 unreachable"}},
  };
  // The inputs are rebuilt for every plant, so no edit can leak into the next case.
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    ChaosInputs in = clean_run();
    p.plant(in);
    std::vector<ChaosCheckResult> results = bank_chaos_run_checks(in);
    // The sets must be equal, not merely overlap: a check that fails although the plant should not
    // touch it breaks this test just as a missed fault does.
    EXPECT_EQ(failed(results), p.fails);
    std::string details;
    for (const ChaosCheckResult& r : results) {
      if (r.passed) continue;
      // For the balance of account 2 raised by 7 on node 3, balances_sum and balances_match both
      // fail, and each detail must say "node 3" by itself. The account and the figure 1057 may
      // come from either one, so they are looked for in the joined text below.
      EXPECT_NE(r.detail.find(p.detail_names[0]), std::string::npos) << r.name << ": " << r.detail;
      details += r.detail + "\n";
    }
    for (const std::string& name : p.detail_names)
      EXPECT_NE(details.find(name), std::string::npos) << details << "lacks: " << name;
  }
}

TEST(BankChaosChecks, AFailedCheckNamesABoundedListAndCountsTheRest) {
  ChaosInputs in = clean_run();
  for (int i = 0; i < 100; i++) {
    // These transfers are acknowledged in the journal but appear in no node's txns, so each is
    // missing three times, once per node.
    in.journal.push_back(entry("lost-" + std::to_string(i), 1, 2, 1, ChaosOutcome::ACKNOWLEDGED, false, 0));
    for (ChaosNodeReading& r : in.readings) {
      // The balances move as if all 100 had been posted, so the missing transfer entries are the
      // only thing planted.
      r.balances[1] -= 1;
      r.balances[2] += 1;
    }
  }
  ChaosCheckResult r = bank_chaos_check_acknowledged_once(in);
  EXPECT_FALSE(r.passed);
  // The four original journal lines have nothing wrong, so the first transfer named is the first
  // one appended, on the first node.
  EXPECT_NE(r.detail.find("lost-0 found 0 times on node 1"), std::string::npos) << r.detail;
  EXPECT_NE(r.detail.find("and 292 more"), std::string::npos) << r.detail;  // 300 faults, 8 named
}

// The shape digest-at-cut --json prints, trimmed to a few components and buckets.
std::string digest_json(uint32_t node_id, uint64_t capture_ns, const char* history_digest, uint64_t floor) {
  // The parameters feed the fields that may differ between healthy nodes as well as the history
  // digest, which may not. Counts derived from capture_ns vary with it: 1000 gives 1000 % 3 = 1
  // resident identities and 1000 % 7 = 6 rows read, while 2345 gives 2 and 0.
  return R"({
  "status": "ok", "status_code": 0, "seq": 40, "applied_seq": 40, "node_id": )" +
         std::to_string(node_id) + R"(, "version": 1, "flags": 7, "flag_names": ["by_apply", "chain_valid"],
  "capture_ns": )" +
         std::to_string(capture_ns) + R"(, "history_ns": 12, "history_floor": )" + std::to_string(floor) +
         R"(, "resident_floor": 3,
  "chain_head": "00aa", "balances": {"accounts": 4, "state_digest_static": "0000000000000001"},
  "components": {"tier_sums": {"count": 4, "digest": "00ff"}, "history": {"count": 2, "digest": ")" +
         history_digest + R"("},
    "idem": {"count": )" +
         std::to_string(capture_ns % 5) + R"(, "digest": "0e"}, "identity": {"count": )" +
         std::to_string(capture_ns % 3) + R"(, "digest": "0d"}, "idem_all": {"count": 9, "digest": "0a"}},
  "identity_pending": 0, "history_rows_read": )" +
         std::to_string(capture_ns % 7) + R"(, "idem_all_cold_read": 1, "idem_all_overlap": 0,
  "install_gap_count": 0, "install_gaps": [],
  "buckets": {"shift": 4, "first": )" +
         std::to_string(floor) + R"(, "count": 1, "history": [{"bucket": 0, "count": 2, "digest": "01"}]}
})";
}

TEST(BankChaosChecks, DigestComponentsKeepStateAndLeaveOutWhatIsNodeLocal) {
  // a and b differ in node id, capture time and floors but must flatten to the same list. c has a
  // different history digest, which is state and has to survive the flattening.
  std::vector<std::pair<std::string, std::string>> a, b, c;
  std::string error;
  ASSERT_TRUE(bank_chaos_digest_components(digest_json(1, 1000, "77aa", 0), &a, &error)) << error;
  ASSERT_TRUE(bank_chaos_digest_components(digest_json(2, 2345, "77aa", 9), &b, &error)) << error;
  ASSERT_TRUE(bank_chaos_digest_components(digest_json(3, 1000, "77ab", 0), &c, &error)) << error;
  // Nested objects become dotted names, each component folds to one "count=... digest=..." string,
  // and numbers become decimal text. The comparison is between vectors, so the order of the items
  // is checked along with their values.
  const std::vector<std::pair<std::string, std::string>> want = {{"status", "ok"},
                                                                 {"seq", "40"},
                                                                 {"applied_seq", "40"},
                                                                 {"version", "1"},
                                                                 {"chain_head", "00aa"},
                                                                 {"balances.accounts", "4"},
                                                                 {"balances.state_digest_static", "0000000000000001"},
                                                                 {"components.tier_sums", "count=4 digest=00ff"},
                                                                 {"components.history", "count=2 digest=77aa"},
                                                                 {"components.idem_all", "count=9 digest=0a"},
                                                                 {"identity_pending", "0"}};
  EXPECT_EQ(a, want);
  // idem and identity fold only what each node still holds in memory; idem_all covers its cold tier too.
  EXPECT_EQ(a, b) << "node id, capture time, floors, rows read and resident identities differ between healthy nodes";
  EXPECT_NE(a, c);

  // Feeds the flattened documents to the equality check, joining the two halves. Node 1 is the
  // reference the others are compared with, so only node 3 is named, and only for the component
  // that differs.
  ChaosInputs in = clean_run();
  node(in, 1).digest = a;
  node(in, 2).digest = b;
  node(in, 3).digest = c;
  ChaosCheckResult r = bank_chaos_check_digests_equal(in);
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.detail, "node 3 differs from node 1 in components.history: count=2 digest=77ab vs count=2 digest=77aa");
}

TEST(BankChaosChecks, DigestComponentsRefuseWhatIsNotADigestDocument) {
  // In turn: nothing, text that is not JSON, JSON that is not an object, an object without a
  // status, and a component without its digest. Each must return false with a reason in error.
  const char* bad[] = {"", "not json", "[1, 2]", R"({"seq": 4})",
                       R"({"status": "ok", "components": {"history": {"count": 2}}})"};
  for (const char* text : bad) {
    std::vector<std::pair<std::string, std::string>> out = {{"stale", "x"}};
    std::string error;
    EXPECT_FALSE(bank_chaos_digest_components(text, &out, &error)) << text;
    EXPECT_NE(error, "") << text;
  }
  // A node that could not capture answers its status with no components: that is what it holds, to compare.
  std::vector<std::pair<std::string, std::string>> out;
  std::string error;
  ASSERT_TRUE(bank_chaos_digest_components(R"({"status": "too_late", "seq": 40, "components": null})", &out, &error));
  EXPECT_EQ(out, (std::vector<std::pair<std::string, std::string>>{
                     {"status", "too_late"}, {"seq", "40"}, {"components", "null"}}));
}

TEST(BankChaosChecks, ReportCountsFaultsTransfersAndChecks) {
  // The report is assembled by hand from the functions under test, using the clean run, so each
  // total below can be counted from the journal and the samples.
  ChaosInputs in = clean_run();
  ChaosReport report;
  report.seed = 424242;
  report.duration_ms = 61000;
  // kill_leader occurs twice and not side by side, which shows that the report groups faults by
  // kind and keeps each group in time order. Only the one-way cut has a detail.
  report.faults = {{1000, "kill_leader", 1, ""},
                   {5000, "restart_power_loss", 1, ""},
                   {9000, "one_way_cut", 2, "2->3"},
                   {12000, "kill_leader", 2, ""}};
  report.leader_changes = bank_chaos_leader_changes(in.samples);
  report.tally = bank_chaos_tally(in.journal);
  report.checks = bank_chaos_run_checks(in);
  EXPECT_EQ(report.leader_changes, 1u);
  EXPECT_EQ(report.tally.attempted, 4u);
  EXPECT_EQ(report.tally.acknowledged, 2u);
  EXPECT_EQ(report.tally.refused, 2u);
  // Ambiguous transfers are counted a second time, on top of their outcome: w2-0 is also among the
  // acknowledged and w3-0 among the refused. So 2 + 2 makes the 4 attempted, and both ambiguous
  // ones count as resolved.
  EXPECT_EQ(report.tally.ambiguous, 2u);
  EXPECT_EQ(report.tally.resolved, 2u);
  EXPECT_EQ(report.tally.unresolved, 0u);
  EXPECT_TRUE(bank_chaos_passed(report));

  std::string text = bank_chaos_report_text(report);
  for (const char* part :
       {"seed 424242", "61000 ms", "PASSED", "4 attempted, 2 acknowledged, 2 refused, 2 ambiguous", "leader changes: 1",
        "kill_leader x2: 1000ms/n1 12000ms/n2", "one_way_cut x1: 9000ms/n2(2->3)", "ok   terms_never_fall"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

  // Overwrites one result in place, so there are still eleven checks and exactly one of them
  // fails. That alone must turn the whole report to failed, in the JSON and in the text.
  report.checks[2] = {"acknowledged_once", false, "w0-1 found 0 times on node 3"};
  EXPECT_FALSE(bank_chaos_passed(report));
  nlohmann::json doc = nlohmann::json::parse(bank_chaos_report_json(report));
  EXPECT_EQ(doc["seed"], 424242);
  EXPECT_EQ(doc["duration_ms"], 61000);
  EXPECT_EQ(doc["passed"], false);
  EXPECT_EQ(doc["leader_changes"], 1);
  EXPECT_EQ(doc["faults"]["kill_leader"].size(), 2u);
  EXPECT_EQ(doc["faults"]["kill_leader"][1]["at_ms"], 12000);
  EXPECT_EQ(doc["faults"]["one_way_cut"][0]["detail"], "2->3");
  EXPECT_EQ(doc["transfers"]["acknowledged"], 2);
  EXPECT_EQ(doc["transfers"]["resolved"], 2);
  ASSERT_EQ(doc["checks"].size(), 11u);
  EXPECT_EQ(doc["checks"][2]["passed"], false);
  EXPECT_EQ(doc["checks"][2]["detail"], "w0-1 found 0 times on node 3");
  EXPECT_NE(bank_chaos_report_text(report).find("FAIL acknowledged_once: w0-1 found 0 times on node 3"),
            std::string::npos);

  // A default report holds no checks. If passing only meant that no check failed, this would pass,
  // so the rule must also require that there were some.
  ChaosReport empty;
  EXPECT_FALSE(bank_chaos_passed(empty)) << "a run that checked nothing did not pass";
}

}  // namespace
