// The bank chaos run's verdict: what the writers journaled, what each node held after healing and quiescing, what
// the status sampler saw during the run, and the checks over them, each a pure function of those inputs (no socket,
// no clock), so the self-test plants a fault in the inputs and the harness calls the same functions on what it read.
// Invariant: a failed check names the transfer ids, accounts, terms or nodes that broke it (a bounded list).
// Callers: the chaos harness (bank_chaos_main.cpp) and test_bank_chaos_checks.cpp.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bank_chaos {

// What a transfer's final answer said. UNRESOLVED: its retries ran out before any answer was final.
enum class ChaosOutcome : uint8_t { ACKNOWLEDGED, REFUSED, UNRESOLVED };

// One transfer a writer sent, with its outcome. Amounts move from from_account (debited) to to_account (credited).
struct ChaosJournalEntry {
  std::string txn_id;  // unique over the run; every retry carries the same one
  uint64_t from_account = 0;
  uint64_t to_account = 0;
  int64_t amount = 0;
  ChaosOutcome outcome = ChaosOutcome::UNRESOLVED;
  // Some attempt before the final one was answered ambiguously (12, 38 or a transport failure): the transfer may
  // have landed then, so outcome is what its final retry with the same id said (a duplicate: it is in).
  bool ambiguous = false;
  int32_t final_status = -1;  // the final answer's status; -1 when the last attempt failed in transport
  uint32_t attempts = 0;
  uint32_t node_sent_to = 0;  // the node the writer sent it straight to (forwarded by a follower); 0: the leader
                              // following client
  uint64_t sent_at_ms = 0;    // since the run started
  uint64_t latency_us = 0;    // from the first attempt's send to the final answer
};

// A journaled transfer as one node holds it: how many records carry its id, and the amount of the first.
struct ChaosTxnReading {
  uint32_t found = 0;
  int64_t amount = 0;
};

// One node read after healing and quiescing (query port, cluster status, digest-at-cut, and the store verifier run
// on its data directory once it stopped).
struct ChaosNodeReading {
  uint32_t node_id = 0;
  bool reachable = false;  // it answered; when false the rest was not read and every check names it
  bool leader = false;
  uint64_t term = 0;
  uint64_t commit_seq = 0;
  std::map<std::string, ChaosTxnReading> txns;  // by txn id; a journaled id absent here was found 0 times
  std::map<uint64_t, int64_t> balances;         // account -> credits posted - debits posted
  // digest-at-cut at the leader's final commit seq, flattened by bank_chaos_digest_components (name, value).
  std::vector<std::pair<std::string, std::string>> digest;
  std::string digest_error;         // why the digest was not taken (empty when it was)
  int verify_store_exit = -1;       // obridb_verify_store's exit code; 0 passed, -1 not run
  std::string verify_store_detail;  // its output's last lines when it did not pass
};

// One cluster status answer taken during the run. role: 0 leader, 1 follower, 2 candidate.
struct ChaosStatusSample {
  uint64_t at_ms = 0;  // since the run started; samples are handed in the order they were taken
  uint32_t node_id = 0;
  uint32_t role = 1;
  uint32_t leader_id = 0;
  uint64_t term = 0;
  uint64_t commit_seq = 0;
};

struct ChaosInputs {
  std::map<uint64_t, int64_t> opening;  // every account's balance before the journal's first transfer
  std::vector<ChaosJournalEntry> journal;
  std::vector<ChaosNodeReading> readings;
  std::vector<ChaosStatusSample> samples;
};

struct ChaosCheckResult {
  std::string name;
  bool passed = false;
  std::string detail;  // on failure: the transfer ids, accounts, terms and nodes at fault
};

// The checks, one per promise, in report order. Names: "one_leader", "equal_commit", "acknowledged_once",
// "refused_absent", "ambiguous_resolved", "balances_sum", "balances_match", "digests_equal", "verify_store",
// "one_leader_per_term", "terms_never_fall".
ChaosCheckResult bank_chaos_check_one_leader(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_equal_commit(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_acknowledged_once(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_refused_absent(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_ambiguous_resolved(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_balances_sum(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_balances_match(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_digests_equal(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_verify_store(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_one_leader_per_term(const ChaosInputs& in);
ChaosCheckResult bank_chaos_check_terms_never_fall(const ChaosInputs& in);
std::vector<ChaosCheckResult> bank_chaos_run_checks(const ChaosInputs& in);

// digest-at-cut --json's document as (name, value) pairs to compare across nodes: the status, the cut, the chain
// head, the balance digests, every component and every bucket ("components.history" -> "count=.. digest=..").
// What differs between healthy nodes by nature (node id, capture times, floors, rows read) is left out.
// false with *error set when the text is not such a document.
bool bank_chaos_digest_components(const std::string& json_text, std::vector<std::pair<std::string, std::string>>* out,
                                  std::string* error);

// A fault the schedule applied. kind: "kill_leader", "kill_follower", "restart", "restart_power_loss",
// "isolate_leader", "isolate_follower", "one_way_cut", "heal", "sigstop", "sigcont", "transfer_leadership".
struct ChaosFaultEvent {
  uint64_t at_ms = 0;
  std::string kind;
  uint32_t node = 0;   // the node it hit (the cut's source for a one-way cut)
  std::string detail;  // e.g. "2->3", "to node 1"
};

// The journal's counts.
struct ChaosTally {
  uint64_t attempted = 0;
  uint64_t acknowledged = 0;  // final answer OK or duplicate, ambiguous ones included
  uint64_t refused = 0;
  uint64_t ambiguous = 0;  // had an ambiguous answer on the way
  uint64_t resolved = 0;   // of those, ended with a final answer
  uint64_t unresolved = 0;
};
ChaosTally bank_chaos_tally(const std::vector<ChaosJournalEntry>& journal);

// Leader changes the sampler saw: terms in which some node led, after the first.
uint32_t bank_chaos_leader_changes(const std::vector<ChaosStatusSample>& samples);

struct ChaosReport {
  uint64_t seed = 0;
  uint64_t duration_ms = 0;
  std::vector<ChaosFaultEvent> faults;
  uint32_t leader_changes = 0;
  ChaosTally tally;
  std::vector<ChaosCheckResult> checks;
};

// Every check passed (and there was at least one).
bool bank_chaos_passed(const ChaosReport& report);
// The report as text for the harness's output and as a JSON document (written beside it).
std::string bank_chaos_report_text(const ChaosReport& report);
std::string bank_chaos_report_json(const ChaosReport& report);

}  // namespace bank_chaos
