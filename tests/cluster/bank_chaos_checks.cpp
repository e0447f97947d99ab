// The bank chaos run's checks and report: pure functions over the journal, the node readings and the status samples.
// Invariant: a check fails with a detail naming what broke it, at most LISTED items and a count of the rest, so a run
// that lost thousands of transfers still prints a readable verdict.
// Callers: the chaos harness and its self-test, through bank_chaos_checks.h.
#include "cluster/bank_chaos_checks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace bank_chaos {

namespace {

// How many faults a check names before it only counts them.
constexpr size_t LISTED = 8;

// Collects a check's faults; the first LISTED are named, the rest counted.
struct Faults {
  std::vector<std::string> items;
  // Counts every fault, named or not, so items.size() is the smaller of total and LISTED. The
  // verdict rests on this count.
  size_t total = 0;
  void add(const std::string& item) {
    // Compares the count from before the increment: the eighth fault sees 7 and is kept, the ninth
    // sees 8 and is only counted.
    if (total++ < LISTED) items.push_back(item);
  }
  ChaosCheckResult result(const char* name) const {
    ChaosCheckResult r{name, total == 0, ""};
    for (size_t i = 0; i < items.size(); i++)
      r.detail += (i == 0 ? "" : "; ") + items[i];
    // With 20 faults, eight are named and the text ends in "and 12 more".
    if (total > items.size()) r.detail += "; and " + std::to_string(total - items.size()) + " more";
    return r;
  }
};

std::string node_name(uint32_t id) { return "node " + std::to_string(id); }

// Names every unreachable node as a fault; true when all were read.
bool all_reachable(const ChaosInputs& in, Faults* f) {
  // With no readings the loops over nodes would find nothing wrong, and a check would pass without
  // having looked at a single node.
  if (in.readings.empty()) f->add("no node was read");
  for (const ChaosNodeReading& r : in.readings)
    if (!r.reachable) f->add(node_name(r.node_id) + " unreachable");
  // Looks at the whole collection, so the answer is about reachability only when this is called
  // first on an empty Faults, as the checks here do.
  return f->total == 0;
}

// The set gives ascending ids without repeats, so the same faults read the same in each report.
std::string join_nodes(const std::set<uint32_t>& nodes) {
  std::string s;
  for (uint32_t id : nodes)
    s += (s.empty() ? "" : ", ") + std::to_string(id);
  return s;
}

// Whether every reachable node holds entry as expected: once with the journaled amount when in, else not at all.
void check_held(const ChaosInputs& in, const ChaosJournalEntry& e, bool in_ledger, Faults* f) {
  for (const ChaosNodeReading& r : in.readings) {
    // The callers have already reported this node through all_reachable; going on would add a
    // fault for each transfer it could not show.
    if (!r.reachable) continue;
    auto it = r.txns.find(e.txn_id);
    // A node that lists nothing for this transfer is judged by a default reading and not skipped,
    // so a lost transfer becomes a fault.
    ChaosTxnReading held = it == r.txns.end() ? ChaosTxnReading{} : it->second;
    uint32_t want = in_ledger ? 1 : 0;
    // Any other count is a fault: 2 is a transfer applied twice, 0 an acknowledged one that was
    // lost, and 1 a refused one that was applied after all. The amount is compared only when the
    // count is right.
    if (held.found != want)
      f->add(e.txn_id + " found " + std::to_string(held.found) + " times on " + node_name(r.node_id) + " (want " +
             std::to_string(want) + ")");
    else if (in_ledger && held.amount != e.amount)
      f->add(e.txn_id + " on " + node_name(r.node_id) + " has amount " + std::to_string(held.amount) + " (journal " +
             std::to_string(e.amount) + ")");
  }
}

// Splits the journal in two: these entries belong to the ambiguous check and the others to the two
// answered checks, so no transfer is reported under both.
bool resolved_by_retry(const ChaosJournalEntry& e) { return e.ambiguous || e.outcome == ChaosOutcome::UNRESOLVED; }

// The transfers whose only answers were plain ones that ended as outcome: each held as that outcome says.
ChaosCheckResult check_answered(const ChaosInputs& in, ChaosOutcome outcome, const char* name) {
  Faults f;
  all_reachable(in, &f);
  // An acknowledged transfer must be held once and a refused one not at all, which is why the
  // outcome itself supplies the flag.
  for (const ChaosJournalEntry& e : in.journal)
    if (!resolved_by_retry(e) && e.outcome == outcome) check_held(in, e, outcome == ChaosOutcome::ACKNOWLEDGED, &f);
  return f.result(name);
}

}  // namespace

ChaosCheckResult bank_chaos_check_one_leader(const ChaosInputs& in) {
  Faults f;
  all_reachable(in, &f);
  // Holds ids and not readings, so a node read twice still counts as one leader.
  std::set<uint32_t> leaders;
  for (const ChaosNodeReading& r : in.readings)
    if (r.reachable && r.leader) leaders.insert(r.node_id);
  if (leaders.empty()) f.add("no node leads");
  if (leaders.size() > 1) f.add("nodes " + join_nodes(leaders) + " all lead");
  return f.result("one_leader");
}

ChaosCheckResult bank_chaos_check_equal_commit(const ChaosInputs& in) {
  Faults f;
  std::string seqs;
  std::set<uint64_t> distinct;
  // Compared only when every node was read, since an unreachable node has no commit seq worth
  // comparing and is a fault already.
  if (all_reachable(in, &f)) {
    for (const ChaosNodeReading& r : in.readings) {
      distinct.insert(r.commit_seq);
      // The text is built for each node, so that a difference shows where all of them stand and
      // not just two values.
      seqs += (seqs.empty() ? "" : ", ") + node_name(r.node_id) + " at " + std::to_string(r.commit_seq);
    }
    if (distinct.size() > 1) f.add("commit seqs differ: " + seqs);
  }
  return f.result("equal_commit");
}

ChaosCheckResult bank_chaos_check_acknowledged_once(const ChaosInputs& in) {
  return check_answered(in, ChaosOutcome::ACKNOWLEDGED, "acknowledged_once");
}

ChaosCheckResult bank_chaos_check_refused_absent(const ChaosInputs& in) {
  return check_answered(in, ChaosOutcome::REFUSED, "refused_absent");
}

ChaosCheckResult bank_chaos_check_ambiguous_resolved(const ChaosInputs& in) {
  Faults f;
  all_reachable(in, &f);
  for (const ChaosJournalEntry& e : in.journal) {
    if (!resolved_by_retry(e)) continue;
    // Without a final answer, held and absent are both possible, so the ledger is not consulted
    // and the missing answer is itself the fault.
    if (e.outcome == ChaosOutcome::UNRESOLVED)
      f.add(e.txn_id + " never got a final answer (" + std::to_string(e.attempts) + " attempts, last status " +
            std::to_string(e.final_status) + ")");
    else
      check_held(in, e, e.outcome == ChaosOutcome::ACKNOWLEDGED, &f);
  }
  return f.result("ambiguous_resolved");
}

ChaosCheckResult bank_chaos_check_balances_sum(const ChaosInputs& in) {
  Faults f;
  all_reachable(in, &f);
  // A transfer only moves money between accounts, so the total must stay at its opening value
  // however many transfers went through. Amounts booked to the wrong account keep the sum intact;
  // the balances_match check finds those.
  int64_t opening = 0;
  for (const auto& [account, balance] : in.opening)
    opening += balance;
  for (const ChaosNodeReading& r : in.readings) {
    if (!r.reachable) continue;
    int64_t sum = 0;
    for (const auto& [account, balance] : r.balances)
      sum += balance;
    if (sum != opening)
      f.add(node_name(r.node_id) + " balances sum to " + std::to_string(sum) + " (opening total " +
            std::to_string(opening) + ")");
  }
  return f.result("balances_sum");
}

ChaosCheckResult bank_chaos_check_balances_match(const ChaosInputs& in) {
  Faults f;
  all_reachable(in, &f);
  // A copy, which the loop below turns into the balances each node should hold.
  std::map<uint64_t, int64_t> expected = in.opening;
  for (const ChaosJournalEntry& e : in.journal) {
    // Refused and unresolved transfers move nothing here. An unresolved one that was applied after
    // all therefore shows up as a difference in both of its accounts.
    if (e.outcome != ChaosOutcome::ACKNOWLEDGED) continue;
    // With 100 in each account, an acknowledged transfer of 30 gives 70 and 130. An account
    // without an opening balance starts from 0, the value operator[] inserts.
    expected[e.from_account] -= e.amount;
    expected[e.to_account] += e.amount;
  }
  for (const ChaosNodeReading& r : in.readings) {
    if (!r.reachable) continue;
    // The union of both sides, so an account that only the node or only the journal knows is
    // looked at too.
    std::set<uint64_t> accounts;
    for (const auto& [account, balance] : expected)
      accounts.insert(account);
    for (const auto& [account, balance] : r.balances)
      accounts.insert(account);
    for (uint64_t account : accounts) {
      auto want = expected.find(account);
      auto held = r.balances.find(account);
      // A missing balance is a fault even where 0 is expected, and is kept apart from a wrong
      // amount.
      if (held == r.balances.end()) {
        f.add(node_name(r.node_id) + " has no balance for account " + std::to_string(account));
        continue;
      }
      // An account that neither the opening nor the journal mentions may exist on the node, but
      // must hold 0.
      int64_t w = want == expected.end() ? 0 : want->second;
      if (held->second != w)
        f.add(node_name(r.node_id) + " account " + std::to_string(account) + " holds " + std::to_string(held->second) +
              " (opening plus journal: " + std::to_string(w) + ")");
    }
  }
  return f.result("balances_match");
}

ChaosCheckResult bank_chaos_check_digests_equal(const ChaosInputs& in) {
  Faults f;
  all_reachable(in, &f);
  // The first reachable node that gave a digest; later nodes are compared with this one and not
  // with each other. If it is the odd one out, the faults name the others.
  const ChaosNodeReading* base = nullptr;
  for (const ChaosNodeReading& r : in.readings) {
    if (!r.reachable) continue;
    // An empty digest counts as none, even without an error text, since two empty ones would
    // otherwise compare as equal.
    if (!r.digest_error.empty() || r.digest.empty()) {
      f.add(node_name(r.node_id) + " gave no digest" + (r.digest_error.empty() ? "" : ": " + r.digest_error));
      continue;
    }
    // The digest is a list of pairs and not a map, so the status entry has to be searched for.
    auto status = std::find_if(r.digest.begin(), r.digest.end(), [](const auto& c) { return c.first == "status"; });
    if (status != r.digest.end() && status->second != "ok")
      f.add(node_name(r.node_id) + " digest status " + status->second);
    if (base == nullptr) {
      base = &r;
      continue;
    }
    // Maps make the comparison independent of the order in which each node listed its components.
    std::map<std::string, std::string> mine(r.digest.begin(), r.digest.end());
    std::map<std::string, std::string> theirs(base->digest.begin(), base->digest.end());
    for (const auto& [name, value] : theirs) {
      auto it = mine.find(name);
      if (it == mine.end())
        f.add(node_name(r.node_id) + " lacks " + name + " that " + node_name(base->node_id) + " has");
      else if (it->second != value)
        f.add(node_name(r.node_id) + " differs from " + node_name(base->node_id) + " in " + name + ": " + it->second +
              " vs " + value);
    }
    // The first pass compared the names the base has; this one only looks for names it lacks.
    for (const auto& [name, value] : mine)
      if (theirs.count(name) == 0)
        f.add(node_name(r.node_id) + " has " + name + " that " + node_name(base->node_id) + " lacks");
  }
  return f.result("digests_equal");
}

ChaosCheckResult bank_chaos_check_verify_store(const ChaosInputs& in) {
  Faults f;
  // Reachability is not asked for here: the store result is judged by its exit code whether or not
  // the node answered. Zero is a pass, a negative code means no verification took place, and a
  // positive one is a failure.
  if (in.readings.empty()) f.add("no node was read");
  for (const ChaosNodeReading& r : in.readings) {
    if (r.verify_store_exit == 0) continue;
    if (r.verify_store_exit < 0)
      f.add(node_name(r.node_id) + " store not verified");
    else
      f.add(node_name(r.node_id) + " store failed verification (exit " + std::to_string(r.verify_store_exit) +
            "): " + r.verify_store_detail);
  }
  return f.result("verify_store");
}

ChaosCheckResult bank_chaos_check_one_leader_per_term(const ChaosInputs& in) {
  Faults f;
  std::map<uint64_t, std::set<uint32_t>> leaders;  // term -> nodes seen leading in it
  // Role 0 is the leader. The same node seen leading many times in a term is one entry, so only a
  // second node in that term is a fault.
  for (const ChaosStatusSample& s : in.samples)
    if (s.role == 0) leaders[s.term].insert(s.node_id);
  for (const auto& [term, nodes] : leaders)
    if (nodes.size() > 1) f.add("term " + std::to_string(term) + " led by nodes " + join_nodes(nodes));
  return f.result("one_leader_per_term");
}

ChaosCheckResult bank_chaos_check_terms_never_fall(const ChaosInputs& in) {
  Faults f;
  // Points into in.samples, which stays unchanged during the check. The samples of one node must
  // be in time order, or a late one would look like a fall.
  std::map<uint32_t, const ChaosStatusSample*> last;  // node -> its previous sample
  for (const ChaosStatusSample& s : in.samples) {
    auto it = last.find(s.node_id);
    if (it != last.end() && s.term < it->second->term)
      f.add(node_name(s.node_id) + " term fell from " + std::to_string(it->second->term) + " at " +
            std::to_string(it->second->at_ms) + " ms to " + std::to_string(s.term) + " at " + std::to_string(s.at_ms) +
            " ms");
    // Moves on even after a fall, so each drop is reported once: terms 5, 3, 4 give one fault,
    // because 4 is compared with 3.
    last[s.node_id] = &s;
  }
  return f.result("terms_never_fall");
}

std::vector<ChaosCheckResult> bank_chaos_run_checks(const ChaosInputs& in) {
  using Check = ChaosCheckResult (*)(const ChaosInputs&);
  // The order here is the order of the report. A new check must be added to this table to be run
  // and to count towards the verdict.
  static constexpr Check CHECKS[] = {
      bank_chaos_check_one_leader,          bank_chaos_check_equal_commit,       bank_chaos_check_acknowledged_once,
      bank_chaos_check_refused_absent,      bank_chaos_check_ambiguous_resolved, bank_chaos_check_balances_sum,
      bank_chaos_check_balances_match,      bank_chaos_check_digests_equal,      bank_chaos_check_verify_store,
      bank_chaos_check_one_leader_per_term, bank_chaos_check_terms_never_fall,
  };
  std::vector<ChaosCheckResult> results;
  // Runs them all, whatever the earlier ones found, so one report shows every broken rule.
  for (Check c : CHECKS)
    results.push_back(c(in));
  return results;
}

bool bank_chaos_digest_components(const std::string& json_text, std::vector<std::pair<std::string, std::string>>* out,
                                  std::string* error) {
  // Per node by nature: who answered, when, how far its own retention reaches and how much it read, and the bucket
  // arrays, whose geometry follows that node's history floor (the components cover the same records).
  static const std::set<std::string> NODE_LOCAL = {"status_code",        "node_id",          "flags",
                                                   "flag_names",         "capture_ns",       "history_ns",
                                                   "history_floor",      "resident_floor",   "history_rows_read",
                                                   "idem_all_cold_read", "idem_all_overlap", "install_gap_count",
                                                   "install_gaps",       "buckets"};
  // Cleared first, so pairs from an earlier document cannot mix in. On an error found midway, out
  // keeps the pairs read so far, and only the return value says whether they are complete.
  out->clear();
  // The last argument turns exceptions off: text that is not JSON comes back as a discarded value,
  // tested next.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json_text, nullptr, false);
  // The status must be there because the digest comparison looks it up by that name to see whether
  // the node reported ok.
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("status")) {
    *error = "not a digest-at-cut document";
    return false;
  }
  // Strings are taken without their quotes and anything else as compact JSON, so the values can be
  // compared as plain text.
  auto text = [](const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  for (const auto& [key, value] : doc.items()) {
    // These differ between healthy nodes, so keeping one would make the digest comparison fail
    // without any difference in the ledger.
    if (NODE_LOCAL.count(key) != 0) continue;
    if (key == "components" && value.is_object()) {
      for (const auto& [name, c] : value.items()) {
        // idem and identity fold only the identities still resident in memory; when a node hands them to its cold
        // tier is its own checkpoints' business. idem_all (resident and cold) is the one to compare.
        if (name == "idem" || name == "identity") continue;
        // Both parts are required, because a component lacking one could not be compared in full.
        if (!c.is_object() || !c.contains("count") || !c.contains("digest")) {
          *error = "component " + name + " lacks its count or digest";
          return false;
        }
        // A component x with count 12 and digest ab becomes the pair "components.x" and "count=12
        // digest=ab". The prefix keeps it apart from a top-level key of the same name.
        out->emplace_back("components." + name, "count=" + text(c["count"]) + " digest=" + text(c["digest"]));
      }
    } else if (key == "balances" && value.is_object()) {
      for (const auto& [name, v] : value.items())
        out->emplace_back("balances." + name, text(v));
    } else {
      // Any other key is kept whole, so a field that is new to the document is compared between
      // nodes until it is listed as local to one.
      out->emplace_back(key, text(value));
    }
  }
  return true;
}

ChaosTally bank_chaos_tally(const std::vector<ChaosJournalEntry>& journal) {
  ChaosTally t;
  for (const ChaosJournalEntry& e : journal) {
    // The counts overlap. A transfer that was ambiguous and then acknowledged on a retry counts as
    // attempted, acknowledged, ambiguous and resolved, so only the three outcomes may be added up.
    t.attempted++;
    if (e.outcome == ChaosOutcome::ACKNOWLEDGED) t.acknowledged++;
    if (e.outcome == ChaosOutcome::REFUSED) t.refused++;
    if (e.outcome == ChaosOutcome::UNRESOLVED) t.unresolved++;
    if (e.ambiguous) t.ambiguous++;
    if (e.ambiguous && e.outcome != ChaosOutcome::UNRESOLVED) t.resolved++;
  }
  return t;
}

uint32_t bank_chaos_leader_changes(const std::vector<ChaosStatusSample>& samples) {
  // Counts distinct terms in which some sample showed a leader: terms 3, 3, 5 give one change. A
  // term nobody was sampled leading in is not seen.
  std::set<uint64_t> terms;
  for (const ChaosStatusSample& s : samples)
    if (s.role == 0) terms.insert(s.term);
  // The first leader is no change, hence the minus one; without the test for empty it would wrap
  // around to a huge number.
  return terms.empty() ? 0 : uint32_t(terms.size() - 1);
}

bool bank_chaos_passed(const ChaosReport& report) {
  // all_of is true for an empty list, so a report in which no check ran has to be ruled out
  // separately.
  return !report.checks.empty() &&
         std::all_of(report.checks.begin(), report.checks.end(), [](const ChaosCheckResult& c) { return c.passed; });
}

namespace {

// Faults by kind, each with its times and nodes.
std::map<std::string, std::vector<const ChaosFaultEvent*>> faults_by_kind(const ChaosReport& report) {
  // The pointers lead into report.faults, so the report must outlive the map. Kinds come out
  // sorted by name, and events within a kind keep the order of the report.
  std::map<std::string, std::vector<const ChaosFaultEvent*>> kinds;
  for (const ChaosFaultEvent& e : report.faults)
    kinds[e.kind].push_back(&e);
  return kinds;
}

}  // namespace

std::string bank_chaos_report_text(const ChaosReport& report) {
  const ChaosTally& t = report.tally;
  std::string s = "bank chaos: seed " + std::to_string(report.seed) + ", " + std::to_string(report.duration_ms) +
                  " ms, " + (bank_chaos_passed(report) ? "PASSED" : "FAILED") + "\n";
  s += "  transfers: " + std::to_string(t.attempted) + " attempted, " + std::to_string(t.acknowledged) +
       " acknowledged, " + std::to_string(t.refused) + " refused, " + std::to_string(t.ambiguous) + " ambiguous, " +
       std::to_string(t.resolved) + " resolved, " + std::to_string(t.unresolved) + " unresolved\n";
  s += "  leader changes: " + std::to_string(report.leader_changes) + "\n";
  s += "  faults: " + std::to_string(report.faults.size()) + "\n";
  for (const auto& [kind, events] : faults_by_kind(report)) {
    s += "    " + kind + " x" + std::to_string(events.size()) + ":";
    for (const ChaosFaultEvent* e : events) {
      // A fault at 1500 ms on node 2 reads "1500ms/n2", followed by its detail in brackets when
      // there is one.
      s += " " + std::to_string(e->at_ms) + "ms/n" + std::to_string(e->node);
      if (!e->detail.empty()) s += "(" + e->detail + ")";
    }
    s += "\n";
  }
  s += "  checks:\n";
  // Both marks are five characters wide, so the check names line up.
  for (const ChaosCheckResult& c : report.checks)
    s += std::string("    ") + (c.passed ? "ok   " : "FAIL ") + c.name + (c.detail.empty() ? "" : ": " + c.detail) +
         "\n";
  return s;
}

std::string bank_chaos_report_json(const ChaosReport& report) {
  // The ordered variant keeps keys in the order they are assigned, so the report's layout follows
  // the code below.
  nlohmann::ordered_json doc;
  doc["seed"] = report.seed;
  doc["duration_ms"] = report.duration_ms;
  doc["passed"] = bank_chaos_passed(report);
  // Created as an object outright, because a default value would be written as null when there
  // were no faults.
  nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
  for (const auto& [kind, events] : faults_by_kind(report)) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ChaosFaultEvent* e : events)
      list.push_back({{"at_ms", e->at_ms}, {"node", e->node}, {"detail", e->detail}});
    kinds[kind] = list;
  }
  doc["faults"] = kinds;
  doc["leader_changes"] = report.leader_changes;
  const ChaosTally& t = report.tally;
  doc["transfers"] = {{"attempted", t.attempted}, {"acknowledged", t.acknowledged}, {"refused", t.refused},
                      {"ambiguous", t.ambiguous}, {"resolved", t.resolved},         {"unresolved", t.unresolved}};
  // An explicit array for the same reason: without checks it is written as [] and not as null.
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const ChaosCheckResult& c : report.checks)
    checks.push_back({{"name", c.name}, {"passed", c.passed}, {"detail", c.detail}});
  doc["checks"] = checks;
  return doc.dump(2) + "\n";
}

}  // namespace bank_chaos
