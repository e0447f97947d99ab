// The leader-following client (kavrin_smart_*): the node list, the leader search by cluster status, the retry decision
// with its jittered backoff, and the twins of the typed calls that run on the leader connection. Invariant: a call runs
// its plain operation only on a connection whose node reported itself leader, and repeats it only as the call's policy
// allows, after a fresh leader search; the handle has no lock (one thread at a time). Callers: application programs
// through kavrin_leader.h; the retry decision is also driven by the client tests.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kavrin_client_internal.h"
#include "kavrin_leader_internal.h"

namespace {

constexpr const char* NODE_LIST_PREFIX = "ledger://";
// Added to the error text when a call gives up on a quorum time-out, so that the program does not
// take the failure as proof that nothing was applied.
constexpr const char* AMBIGUITY_SUFFIX =
    " (outcome unknown: the operation may have been applied; check before "
    "retrying)";
// Named here because it gets two special treatments: SMART_POLICY_SAFE_REPEAT repeats after it,
// and giving up on it adds AMBIGUITY_SUFFIX. SMART_POLICY_LEDGER_AUTO gives it no exception of its
// own.
constexpr int32_t STATUS_QUORUM_TIMEOUT = 12;
constexpr uint64_t SEED_MULTIPLIER = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t SEED_GOLDEN = 0x9E3779B97F4A7C15ull;
constexpr uint64_t XORSHIFT_MULTIPLIER = 0x2545F4914F6CDD1Dull;
static_assert(sizeof(KavrinClusterStatus) == 56, "the status record the leader answers");

// Declared apart from the definition because GCC does not accept a trailing attribute on a
// function definition. The attribute makes the compiler check the arguments against the format,
// counting h as parameter 1.
void smart_set_error(KavrinSmartHandle* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void smart_set_error(KavrinSmartHandle* h, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to the buffer and still terminated. No argument may point into
  // h->last_error, because vsnprintf must not read from the buffer it writes; the callers pass the
  // connection's own text or a local copy.
  vsnprintf(h->last_error, sizeof(h->last_error), fmt, ap);
  va_end(ap);
}

// Mixes the handle's address with the wall clock, so that handles seeded at the same moment still
// draw different delays and their clients do not retry in step. If the clock fails, the address
// alone makes the seed.
void smart_seed(KavrinSmartHandle* h) {
  uint64_t seed = uint64_t(reinterpret_cast<uintptr_t>(h)) * SEED_MULTIPLIER ^ SEED_GOLDEN;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0) seed ^= uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  // The state must never be 0: the xorshift steps turn 0 into 0 again, and each delay would then
  // be 0.
  h->jitter_state = seed != 0 ? seed : SEED_GOLDEN;
}

// Sleeps the whole delay, continuing with the remaining time after a signal interruption.
void smart_default_sleep_ms(uint32_t delay_ms) {
  if (delay_ms == 0) return;
  // Split so that tv_nsec stays below one second, as nanosleep requires: 1500 ms becomes 1 s and
  // 500000000 ns.
  struct timespec want = {time_t(delay_ms / 1000), long(delay_ms % 1000) * 1000000L};
  struct timespec left;
  while (nanosleep(&want, &left) != 0 && errno == EINTR)
    want = left;
}

// One entry "host:port" (leading blanks already skipped, not empty). 0, or -1 when malformed.
int parse_node_entry(const char* entry, size_t length, KavrinClusterNode* out) {
  // The loop keeps the last colon, so the port is whatever follows it and the host part may
  // contain colons itself. A missing colon or an empty host is malformed.
  const char* colon = nullptr;
  for (size_t i = 0; i < length; i++)
    if (entry[i] == ':') colon = entry + i;
  if (colon == nullptr || colon == entry) return -1;
  const char* port_text = colon + 1;
  size_t port_length = length - size_t(port_text - entry);
  // The limit of five digits keeps the sum below far from overflow: the largest value it can reach
  // is 99999, which the range check then refuses.
  if (port_length == 0 || port_length > 5) return -1;
  uint32_t port = 0;
  for (size_t i = 0; i < port_length; i++) {
    // Only digits pass, so a sign or a blank after the port makes the entry malformed: "a:7000 "
    // fails, although blanks before an entry are skipped by the caller.
    if (port_text[i] < '0' || port_text[i] > '9') return -1;
    port = port * 10 + uint32_t(port_text[i] - '0');
  }
  if (port < 1 || port > 65535) return -1;
  size_t host_length = size_t(colon - entry);
  if (host_length > KAVRIN_SMART_HOST_BYTES - 1) host_length = KAVRIN_SMART_HOST_BYTES - 1;
  // Clearing the whole record first also supplies the terminating NUL of the host, since the copy
  // below brings none.
  memset(out, 0, sizeof(*out));
  memcpy(out->host, entry, host_length);
  out->port = uint16_t(port);
  return 0;
}

// What smart_run does next: run the operation again, stop with the operation's own error, or stop
// with the error the leader search left.
enum SmartAfterFailure { SMART_AFTER_RETRY, SMART_AFTER_GIVE_UP, SMART_AFTER_FAIL };

// The decision with its sleep and leader search (the decision itself is smart_retry_decide).
SmartAfterFailure smart_retry_after_failure(KavrinSmartHandle* h, SmartRetryPolicy policy, SmartCallState* call) {
  // Preset because smart_retry_decide writes the delay only when it answers SMART_RETRY_BACKOFF.
  uint32_t delay_ms = 0;
  SmartRetryAction action =
      smart_retry_decide(h, policy, h->leader.last_status, call, smart_default_now_ms(), &delay_ms);
  // Returns before any search on purpose: the search closes and reinitialises h->leader, and
  // smart_run still needs that connection's error text and last status for its message.
  if (action == SMART_RETRY_GIVE_UP) return SMART_AFTER_GIVE_UP;
  // The wait comes before the search, so the cluster has that time to settle on a leader before
  // the nodes are asked. A quick retry goes straight to the search.
  if (action == SMART_RETRY_BACKOFF) smart_default_sleep_ms(delay_ms);
  // Searches even if the old connection is still open, since the failure may mean that its node no
  // longer leads. The result is not checked here; the next line looks at the state it left.
  kavrin_smart_refresh_leader(h);
  // A second pass over the node list when the first found no leader. The call fails only if both
  // passes fail, and neither pass counts as a retry.
  if ((h->leader_known == 0 || h->leader.sock < 0) && kavrin_smart_refresh_leader(h) != 0) return SMART_AFTER_FAIL;
  return SMART_AFTER_RETRY;
}

// The shape of every leader-following call: find the leader when needed, run op on the leader connection, and on
// failure ask the policy. op takes the leader connection and returns the plain call's 0 or -1.
template <typename Op>
int smart_run(KavrinSmartHandle* h, SmartRetryPolicy policy, Op op) {
  // With no handle there is nowhere to store an error text, so -1 is all the caller gets.
  if (h == nullptr) return -1;
  SmartCallState call;
  // Taken before the first search, so the time spent finding a leader counts against the retry
  // budget too.
  call.start_ms = smart_default_now_ms();
  // A connection from an earlier call is reused without asking its node again whether it still
  // leads. If it does not, the operation's failure leads to a new search.
  if ((h->leader_known == 0 || h->leader.sock < 0) && kavrin_smart_refresh_leader(h) != 0) return -1;
  // Bounded: every repetition adds one to retries done, which stops at retry attempts.
  for (;;) {
    // op may run several times, each time with the same arguments, which the lambdas hold by
    // reference. They stay valid because the whole loop runs inside the caller's call.
    if (op(&h->leader) == 0) return 0;
    switch (smart_retry_after_failure(h, policy, &call)) {
      case SMART_AFTER_RETRY:
        continue;
      case SMART_AFTER_GIVE_UP:
        // Copies the text out of the connection into the handle, where
        // kavrin_smart_client_last_error finds it. The connection is not closed here, so the next
        // call may use it again.
        smart_set_error(h, "%s%s", kavrin_client_last_error(&h->leader),
                        h->leader.last_status == STATUS_QUORUM_TIMEOUT ? AMBIGUITY_SUFFIX : "");
        return -1;
      case SMART_AFTER_FAIL:
        return -1;  // the search's text stays
    }
  }
}

}  // namespace

// Milliseconds on the monotonic clock, which does not jump when the wall time is set; good for
// differences, not as a date. Returns 0 when the clock cannot be read.
uint64_t smart_default_now_ms() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Decides without sleeping or touching the network; the status and the time come in as arguments,
// so a test can drive it with chosen values. The order is final status, retry count, policy, then
// time budget. With 3 attempts, a generous budget and -1 each time under SMART_POLICY_SAFE_REPEAT,
// the answers are quick, backoff with exponent 0, backoff with exponent 1, give up.
SmartRetryAction smart_retry_decide(KavrinSmartHandle* h, SmartRetryPolicy policy, int32_t status, SmartCallState* call,
                                    uint64_t now_ms, uint32_t* delay_ms_out) {
  if (kavrin_status_is_final(status)) return SMART_RETRY_GIVE_UP;
  // retry_attempts counts repetitions, not runs: 3 allows the first run and three more, and 0
  // turns repeating off.
  if (call->retries_done >= h->retry_attempts) return SMART_RETRY_GIVE_UP;
  bool quick_candidate = false;
  switch (policy) {
    // Repeats after every status that is not final, including -1 and a quorum time-out.
    case SMART_POLICY_NOT_FINAL:
      quick_candidate = true;
      break;
    // Narrower: repeats after -1, a retryable status or a quorum time-out, and gives up on any
    // other. The operation may then be sent twice although the first one was applied, so this
    // policy fits only requests that carry their own identity.
    case SMART_POLICY_SAFE_REPEAT:
      if (status == -1) {
        quick_candidate = true;
      } else if (!kavrin_status_is_retryable(status) && status != STATUS_QUORUM_TIMEOUT) {
        return SMART_RETRY_GIVE_UP;
      }
      break;
    case SMART_POLICY_LEDGER_AUTO:
      // Neither a transport failure nor a quorum time-out repeats an auto-numbered creation: it may have been made.
      if (!kavrin_status_is_retryable(status)) return SMART_RETRY_GIVE_UP;
      break;
  }
  const bool clock_moved = now_ms > call->start_ms;
  // Counts as 0 when the clock has not advanced, for instance when a failed reading returned 0;
  // the unsigned subtraction would otherwise wrap to a huge time and end the call.
  const uint64_t spent_ms = clock_moved ? now_ms - call->start_ms : 0;
  // The first -1 of a call is repeated without waiting, as a broken connection may just need
  // replacing. quick_used allows this once per call; a second -1 falls through to the backoff
  // below.
  if (quick_candidate && status == -1 && !call->quick_used) {
    call->quick_used = true;
    // A budget of 0 means no time limit, here and in the backoff branch.
    if (h->budget_ms != 0 && clock_moved && spent_ms > h->budget_ms) return SMART_RETRY_GIVE_UP;
    call->retries_done++;
    return SMART_RETRY_QUICK;
  }
  uint32_t delay_ms = kavrin_smart_retry_delay_ms(h, call->exponent);
  // Grows with each backoff and not with the quick retry, so the first real wait starts from the
  // base delay even after a quick one.
  call->exponent++;
  // Counts the coming sleep as well, so a call does not start a wait that would outlast its
  // budget. With a budget of 1000 and 900 ms spent, a delay of 100 is accepted and 150 gives up.
  if (h->budget_ms != 0 && spent_ms + delay_ms > h->budget_ms) return SMART_RETRY_GIVE_UP;
  call->retries_done++;
  *delay_ms_out = delay_ms;
  return SMART_RETRY_BACKOFF;
}

extern "C" {

// Parses a comma-separated list into the caller's array. Blank entries are skipped, so "a:1,,b:2"
// gives two nodes. On failure *count_out stays 0, but leading elements of nodes may already be
// filled, so the count must decide what is used.
int kavrin_parse_cluster_nodes(const char* text, KavrinClusterNode* nodes, size_t capacity, size_t* count_out) {
  if (count_out != nullptr) *count_out = 0;
  if (text == nullptr || nodes == nullptr || count_out == nullptr || capacity == 0) return -1;
  if (strncmp(text, NODE_LIST_PREFIX, strlen(NODE_LIST_PREFIX)) == 0) text += strlen(NODE_LIST_PREFIX);
  // Catches both an empty string and the bare prefix; a list of nothing but commas and blanks gets
  // past this and fails on the count after the loop.
  if (text[0] == '\0') return -1;
  size_t count = 0;
  const char* p = text;
  for (;;) {
    const char* end = strchr(p, ',');
    if (end == nullptr) end = p + strlen(p);
    while (p < end && (*p == ' ' || *p == '\t'))
      p++;
    if (p < end) {
      // Too many nodes is an error, not a cut list, since the one left out could be the leader.
      // Blank entries after the last slot do no harm, because this is tested only for an entry
      // with text.
      if (count == capacity) return -1;
      if (parse_node_entry(p, size_t(end - p), &nodes[count]) != 0) return -1;
      count++;
    }
    if (*end == '\0') break;
    p = end + 1;
  }
  if (count == 0) return -1;
  *count_out = count;
  return 0;
}

int kavrin_smart_client_init(KavrinSmartHandle* h, const char* node_list, const KavrinClientOptions* options) {
  if (h == nullptr || node_list == nullptr) return -1;
  // Overwrites the whole handle without closing anything, so a handle that holds an open
  // connection must go through kavrin_smart_client_close first.
  memset(h, 0, sizeof(*h));
  kavrin_client_init(&h->leader);
  h->retry_attempts = KAVRIN_SMART_DEFAULT_RETRY_ATTEMPTS;
  h->backoff_base_ms = KAVRIN_SMART_DEFAULT_BACKOFF_BASE_MS;
  h->backoff_cap_ms = KAVRIN_SMART_DEFAULT_BACKOFF_CAP_MS;
  h->budget_ms = KAVRIN_SMART_DEFAULT_BUDGET_MS;
  smart_seed(h);
  if (options != nullptr) {
    // Options passed in are taken as they are, without the environment; defaults and environment
    // settings apply only when options is null. This is a plain struct copy, so text behind a
    // pointer member is not duplicated.
    h->options = *options;
  } else {
    kavrin_client_options_defaults(&h->options);
    kavrin_client_options_apply_env(&h->options);
  }
  size_t count = 0;
  if (kavrin_parse_cluster_nodes(node_list, h->nodes, KAVRIN_SMART_MAX_NODES, &count) != 0) {
    smart_set_error(h, "invalid cluster connection string");
    return -1;
  }
  h->node_count = uint32_t(count);
  // Initialisation includes the first search, so it returns -1 when no leader answers. The node
  // list and settings are stored by then, and a later call on the same handle searches again.
  return kavrin_smart_refresh_leader(h);
}

// Asks the nodes in list order and keeps the first connection whose node names itself as leader.
// The old connection is closed before the search, so after a failure the handle has none. Also
// serves as the first connect, as it needs only the node list and options.
int kavrin_smart_refresh_leader(KavrinSmartHandle* h) {
  if (h == nullptr || h->node_count == 0) return -1;
  kavrin_client_close(&h->leader);
  kavrin_client_init(&h->leader);
  // Cleared before the loop, so a failed search cannot leave the previous leader marked as known.
  h->leader_known = 0;
  char last_failure[KAVRIN_CLIENT_ERROR_BYTES] = "";
  bool failed = false;
  for (uint32_t i = 0; i < h->node_count && i < KAVRIN_SMART_MAX_NODES; i++) {
    const KavrinClusterNode& node = h->nodes[i];
    // A fresh copy for each node: the host and port set below do not reach h->options, which keeps
    // the settings shared by all nodes.
    KavrinClientOptions probe_options = h->options;
    probe_options.host = node.host;
    probe_options.port = node.port;
    // The leader connection itself is the probe; it is kept only when its node reports itself leader.
    KavrinClientHandle* probe = &h->leader;
    kavrin_client_init(probe);
    KavrinClusterStatus status;
    memset(&status, 0, sizeof(status));
    // The status request runs only after a successful connect; a failure of either moves on to the
    // next node, so one dead node does not end the search.
    if (kavrin_client_connect(probe, &probe_options) != 0 || kavrin_get_cluster_status(probe, &status) != 0) {
      // Copied before the close, while the connection still holds its text. Each failure replaces
      // the one before, so the final message names only the last one.
      snprintf(last_failure, sizeof(last_failure), "%s", kavrin_client_last_error(probe));
      failed = true;
      kavrin_client_close(probe);
      continue;
    }
    // A node that answers but names another leader is closed without being counted as a failure.
    // The address of the leader it names is not followed; only listed nodes are tried.
    if (status.node_id == status.leader_id) {
      kavrin_client_wipe_saved(probe);  // the search, not a reconnect, follows the leader
      h->leader_node = node;
      h->leader_status = status;
      h->leader_known = 1;
      // A successful search removes older text, including the message of a failed search that came
      // before it in the same call.
      h->last_error[0] = '\0';
      return 0;
    }
    kavrin_client_close(probe);
  }
  kavrin_client_init(&h->leader);
  // The detail follows only if some node failed to connect or answer. If every node answered and
  // none claimed to lead, the message ends after "list".
  smart_set_error(h, "leader not found in configured node list%s%s", failed ? ": " : "", failed ? last_failure : "");
  return -1;
}

// Keeps the node list, options and retry settings, so a later call on the handle does not fail for
// being closed: it searches for the leader and connects again.
void kavrin_smart_client_close(KavrinSmartHandle* h) {
  if (h == nullptr) return;
  kavrin_client_close(&h->leader);
  h->leader_known = 0;
}

// The pointer leads into the handle, so the text changes with later calls. A successful operation
// on an existing connection does not clear an older message; judge a call by its return value and
// read this after -1.
const char* kavrin_smart_client_last_error(const KavrinSmartHandle* h) {
  if (h == nullptr || h->last_error[0] == '\0') return "no error";
  return h->last_error;
}

// Takes effect with the next decision; 0 means each operation runs once.
int kavrin_smart_set_retry_attempts(KavrinSmartHandle* h, uint32_t attempts) {
  if (h == nullptr) return -1;
  h->retry_attempts = attempts;
  return 0;
}

uint32_t kavrin_smart_retry_attempts(const KavrinSmartHandle* h) { return h == nullptr ? 0 : h->retry_attempts; }

// The values are stored unchecked and 0 has a meaning in each: a base or cap of 0 removes the
// wait, a budget of 0 removes the time limit. The number of retries still limits the call.
int kavrin_smart_set_retry_backoff(KavrinSmartHandle* h, uint32_t base_ms, uint32_t cap_ms, uint32_t budget_ms) {
  if (h == nullptr) return -1;
  h->backoff_base_ms = base_ms;
  h->backoff_cap_ms = cap_ms;
  h->budget_ms = budget_ms;
  return 0;
}

// Each output is optional; pass null for a value that is not wanted.
int kavrin_smart_retry_backoff(const KavrinSmartHandle* h, uint32_t* base_ms, uint32_t* cap_ms, uint32_t* budget_ms) {
  if (h == nullptr) return -1;
  if (base_ms != nullptr) *base_ms = h->backoff_base_ms;
  if (cap_ms != nullptr) *cap_ms = h->backoff_cap_ms;
  if (budget_ms != nullptr) *budget_ms = h->budget_ms;
  return 0;
}

// Draws a delay from 0 up to a ceiling that doubles with each attempt until the cap. With base 50
// and cap 2000, attempt 0 gives 0..50, attempt 3 gives 0..400, and attempt 6 would give 3200 but
// is held to 2000. Each draw advances the handle's jitter state.
uint32_t kavrin_smart_retry_delay_ms(KavrinSmartHandle* h, uint32_t attempt) {
  if (h == nullptr) return 0;
  // A base of 0 means no backoff at any attempt (the all-ones shortcut only guards the shift).
  uint64_t ceiling = 0;
  // Widened to 64 bits before the shift: a 32-bit base moved by at most 31 places still fits. From
  // 32 on the shift is skipped and the cap decides alone.
  if (h->backoff_base_ms != 0) ceiling = attempt >= 32 ? ~uint64_t(0) : uint64_t(h->backoff_base_ms) << attempt;
  if (ceiling > h->backoff_cap_ms) ceiling = h->backoff_cap_ms;
  if (ceiling == 0) return 0;
  if (h->jitter_state == 0) smart_seed(h);
  uint64_t x = h->jitter_state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  h->jitter_state = x;
  // The + 1 makes the ceiling itself a possible result, and in 64 bits it cannot wrap to 0 even
  // for the largest 32-bit cap. The result is no larger than the cap, so the narrowing loses
  // nothing.
  return uint32_t((x * XORSHIFT_MULTIPLIER) % (ceiling + 1));
}

// The twins: each runs its plain call on the leader connection under its policy.
int kavrin_smart_transfer(KavrinSmartHandle* h, const KavrinTransfer* transfer, KavrinTransferResult* result) {
  // A transport failure or quorum time-out leaves it open whether the transfer was applied; the
  // same record, with the same transaction identity, is then sent again. Refusals that are not
  // retryable end the call at once.
  return smart_run(h, SMART_POLICY_SAFE_REPEAT,
                   [&](KavrinClientHandle* c) { return kavrin_transfer(c, transfer, result); });
}
int kavrin_smart_reserve(KavrinSmartHandle* h, const KavrinTransfer* transfer, KavrinTransferResult* result) {
  return smart_run(h, SMART_POLICY_SAFE_REPEAT,
                   [&](KavrinClientHandle* c) { return kavrin_reserve(c, transfer, result); });
}
int kavrin_smart_tiered_transfer(KavrinSmartHandle* h, const KavrinTieredTransfer* tiered, KavrinTieredResult* result) {
  return smart_run(h, SMART_POLICY_SAFE_REPEAT,
                   [&](KavrinClientHandle* c) { return kavrin_tiered_transfer(c, tiered, result); });
}
int kavrin_smart_tiered_reserve(KavrinSmartHandle* h, const KavrinTieredTransfer* tiered, KavrinTieredResult* result) {
  return smart_run(h, SMART_POLICY_SAFE_REPEAT,
                   [&](KavrinClientHandle* c) { return kavrin_tiered_reserve(c, tiered, result); });
}
int kavrin_smart_list_ledgers(KavrinSmartHandle* h, uint8_t* out, uint32_t cap, uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_list_ledgers(c, out, cap, count); });
}
int kavrin_smart_get_ledger(KavrinSmartHandle* h, uint32_t ledger_id, uint8_t* out40) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_get_ledger(c, ledger_id, out40); });
}
// Changes to the setup run under the same wide policy as reads: after a lost answer the same
// request is sent again, possibly to a node that already holds the change.
int kavrin_smart_ledger_add_source(KavrinSmartHandle* h, uint32_t ledger_id, uint32_t source_id) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_ledger_add_source(c, ledger_id, source_id); });
}
int kavrin_smart_ledger_remove_source(KavrinSmartHandle* h, uint32_t ledger_id, uint32_t source_id) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_ledger_remove_source(c, ledger_id, source_id); });
}
int kavrin_smart_ledger_list_sources(KavrinSmartHandle* h, uint32_t ledger_id, uint32_t* out, uint32_t cap,
                                     uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_ledger_list_sources(c, ledger_id, out, cap, count); });
}
int kavrin_smart_create_source(KavrinSmartHandle* h, const uint8_t* record64, uint8_t* out64) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_create_source(c, record64, out64); });
}
int kavrin_smart_list_sources(KavrinSmartHandle* h, uint8_t* out, uint32_t cap, uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_list_sources(c, out, cap, count); });
}
int kavrin_smart_get_source(KavrinSmartHandle* h, uint32_t source_id, uint8_t* out64) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_get_source(c, source_id, out64); });
}
int kavrin_smart_set_source_active(KavrinSmartHandle* h, uint32_t source_id, int active, uint8_t* out64) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_set_source_active(c, source_id, active, out64); });
}
int kavrin_smart_create_currency(KavrinSmartHandle* h, const uint8_t* record64, uint8_t* out64) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_create_currency(c, record64, out64); });
}
int kavrin_smart_list_currencies(KavrinSmartHandle* h, uint8_t* out, uint32_t cap, uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_list_currencies(c, out, cap, count); });
}
int kavrin_smart_get_currency(KavrinSmartHandle* h, uint32_t code, uint8_t* out64) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_get_currency(c, code, out64); });
}
int kavrin_smart_set_currency_active(KavrinSmartHandle* h, uint32_t code, int active, uint8_t* out64) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_set_currency_active(c, code, active, out64); });
}
int kavrin_smart_create_account(KavrinSmartHandle* h, const KavrinAccount* account) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) { return kavrin_create_account(c, account); });
}
int kavrin_smart_update_account_limit_low(KavrinSmartHandle* h, int64_t value, KavrinAccountKey key) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_update_account_limit_low(c, value, key); });
}
int kavrin_smart_update_account_limit_high(KavrinSmartHandle* h, int64_t value, KavrinAccountKey key) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_update_account_limit_high(c, value, key); });
}
// A repetition passes the whole array again from its first element, not just the items without a
// result. The policy is also wider than for a single transfer: every status that is not final is
// repeated.
int kavrin_smart_transfer_batch(KavrinSmartHandle* h, const KavrinTransfer* transfers, size_t count, uint32_t depth,
                                KavrinTransferResult* results) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_transfer_batch(c, transfers, count, depth, results); });
}
int kavrin_smart_reserve_batch(KavrinSmartHandle* h, const KavrinTransfer* transfers, size_t count,
                               KavrinTransferResult* results) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_reserve_batch(c, transfers, count, results); });
}
// Commit and rollback name an existing transfer by its id, so a repetition refers to the same
// transfer and creates no new one.
int kavrin_smart_commit(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTransferResult* result) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_commit(c, transfer_id, result); });
}
int kavrin_smart_rollback(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTransferResult* result) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_rollback(c, transfer_id, result); });
}
int kavrin_smart_commit_batch(KavrinSmartHandle* h, const uint8_t* transfer_ids, size_t count,
                              KavrinTransferResult* results) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_commit_batch(c, transfer_ids, count, results); });
}
int kavrin_smart_rollback_batch(KavrinSmartHandle* h, const uint8_t* transfer_ids, size_t count,
                                KavrinTransferResult* results) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_rollback_batch(c, transfer_ids, count, results); });
}
int kavrin_smart_tiered_commit(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTieredResult* result) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_tiered_commit(c, transfer_id, result); });
}
int kavrin_smart_tiered_rollback(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTieredResult* result) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_tiered_rollback(c, transfer_id, result); });
}
int kavrin_smart_tiered_transfer_batch(KavrinSmartHandle* h, const KavrinTieredTransfer* tiered, size_t count,
                                       KavrinTieredResult* results) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_tiered_transfer_batch(c, tiered, count, results); });
}
int kavrin_smart_tiered_reserve_batch(KavrinSmartHandle* h, const KavrinTieredTransfer* tiered, size_t count,
                                      KavrinTieredResult* results) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_tiered_reserve_batch(c, tiered, count, results); });
}
int kavrin_smart_tiered_commit_batch(KavrinSmartHandle* h, const uint8_t* transfer_ids, size_t count,
                                     KavrinTieredResult* results) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_tiered_commit_batch(c, transfer_ids, count, results); });
}
int kavrin_smart_tiered_rollback_batch(KavrinSmartHandle* h, const uint8_t* transfer_ids, size_t count,
                                       KavrinTieredResult* results) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) {
    return kavrin_tiered_rollback_batch(c, transfer_ids, count, results);
  });
}
int kavrin_smart_get_balance(KavrinSmartHandle* h, KavrinBalance* out, KavrinAccountKey key) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) { return kavrin_get_balance(c, out, key); });
}
int kavrin_smart_list_account_balances(KavrinSmartHandle* h, uint32_t ledger, uint64_t account_id_high,
                                       uint64_t account_id_low, KavrinBalanceRow* rows, uint32_t cap, uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) {
    return kavrin_list_account_balances(c, ledger, account_id_high, account_id_low, rows, cap, count);
  });
}
// Asks the leader anew; the answer goes to the caller and does not update h->leader_status, which
// keeps the snapshot from the last search.
int kavrin_smart_get_cluster_status(KavrinSmartHandle* h, KavrinClusterStatus* out) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) { return kavrin_get_cluster_status(c, out); });
}
// Connects first when there is no leader connection, so it can also be used to open one ahead of
// the first real call.
int kavrin_smart_ping(KavrinSmartHandle* h) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) { return kavrin_ping(c); });
}
int kavrin_smart_get_transaction(KavrinSmartHandle* h, const uint8_t* transfer_id, KavrinTxnRecord* record) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_get_transaction(c, transfer_id, record); });
}
// Passes the key parts through unchanged, unlike the by-key commit and rollback below, which
// derive the id here.
int kavrin_smart_get_transaction_by_key(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                                        const char* txn_id, KavrinTxnRecord* record) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) {
    return kavrin_get_transaction_by_key(c, source_id, ledger_id, currency, txn_id, record);
  });
}
// after_seq is passed by value, so a repetition asks for the same page again and does not skip
// ahead.
int kavrin_smart_get_history(KavrinSmartHandle* h, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                             uint32_t* count, KavrinAccountKey key) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_get_history(c, after_seq, limit, records, count, key); });
}
int kavrin_smart_get_account_history(KavrinSmartHandle* h, uint64_t after, uint32_t limit,
                                     KavrinAccountHistoryEvent* events, uint32_t* count, KavrinAccountKey key) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) {
    return kavrin_get_account_history(c, after, limit, events, count, key);
  });
}
int kavrin_smart_list_accounts(KavrinSmartHandle* h, uint32_t offset, uint32_t limit, uint32_t* total,
                               KavrinAccountRecord* records, uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) {
    return kavrin_list_accounts(c, offset, limit, total, records, count);
  });
}
int kavrin_smart_list_transfers(KavrinSmartHandle* h, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                                uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_list_transfers(c, after_seq, limit, records, count); });
}
int kavrin_smart_list_pending(KavrinSmartHandle* h, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                              uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_list_pending(c, after_seq, limit, records, count); });
}
int kavrin_smart_list_rejected(KavrinSmartHandle* h, uint64_t after_seq, uint32_t limit, KavrinTxnRecord* records,
                               uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_list_rejected(c, after_seq, limit, records, count); });
}
int kavrin_smart_search_transactions(KavrinSmartHandle* h, const KavrinTxnSearch* search, KavrinTxnRecord* records,
                                     uint32_t* count) {
  return smart_run(h, SMART_POLICY_NOT_FINAL,
                   [&](KavrinClientHandle* c) { return kavrin_search_transactions(c, search, records, count); });
}
// A repetition starts the whole listing again on the leader found by then; it does not continue
// from the page that failed.
int kavrin_smart_list_transfers_extended(KavrinSmartHandle* h, uint32_t keep, uint32_t page_limit, int include_pending,
                                         KavrinTxnRecord** rows_out, uint32_t* count_out) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) {
    return kavrin_list_transfers_extended(c, keep, page_limit, include_pending, rows_out, count_out);
  });
}
int kavrin_smart_list_wrapped_transactions(KavrinSmartHandle* h, uint32_t keep, uint32_t page_limit,
                                           int include_pending, KavrinWrappedTransaction** groups_out,
                                           uint32_t* count_out) {
  return smart_run(h, SMART_POLICY_NOT_FINAL, [&](KavrinClientHandle* c) {
    return kavrin_list_wrapped_transactions(c, keep, page_limit, include_pending, groups_out, count_out);
  });
}

// The id is the first four bytes of the record, little-endian: 00 00 00 00 selects
// SMART_POLICY_LEDGER_AUTO, while 07 00 00 00 is ledger 7, whose repetition names the same ledger.
// A null record is not read here and goes on to the plain call.
int kavrin_smart_create_ledger(KavrinSmartHandle* h, const uint8_t* record40, uint8_t* out40) {
  // An automatically numbered creation (id 0) may already have been made when its answer was lost.
  SmartRetryPolicy policy =
      record40 != nullptr && get_u32le(record40) == 0 ? SMART_POLICY_LEDGER_AUTO : SMART_POLICY_NOT_FINAL;
  return smart_run(h, policy, [&](KavrinClientHandle* c) { return kavrin_create_ledger(c, record40, out40); });
}

// Checks the handle itself, ahead of smart_run, because the refusal below already writes into it.
// A null reject or txn_id skips the length check and is left to the plain call.
int kavrin_smart_reject(KavrinSmartHandle* h, const KavrinReject* reject, KavrinTransferResult* result) {
  if (h == nullptr) return -1;
  // Refused rather than cut: a shortened id would record the rejection under another transfer's identity.
  if (reject != nullptr && reject->txn_id != nullptr && memchr(reject->txn_id, '\0', KAVRIN_TXN_ID_BYTES) == nullptr) {
    smart_set_error(h, "txn_id must be NUL-terminated within %d bytes", KAVRIN_TXN_ID_MAX);
    return -1;
  }
  return smart_run(h, SMART_POLICY_SAFE_REPEAT,
                   [&](KavrinClientHandle* c) { return kavrin_reject(c, reject, result); });
}

int kavrin_smart_reject_by_key(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                               const char* txn_id, int64_t amount, uint32_t reason_code, uint64_t reserved,
                               KavrinTransferResult* result) {
  // The four zeros are the low and high halves of the debit and credit account ids, so both
  // accounts are recorded as 0.
  return kavrin_smart_reject_by_key_ex(h, source_id, ledger_id, currency, txn_id, amount, 0, 0, 0, 0, reason_code,
                                       reserved, result);
}

int kavrin_smart_reject_by_key_ex(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                                  const char* txn_id, int64_t amount, uint64_t debit_low, uint64_t debit_high,
                                  uint64_t credit_low, uint64_t credit_high, uint32_t reason_code, uint64_t reserved,
                                  KavrinTransferResult* result) {
  KavrinReject r;
  // Clears padding and any member not set below, so no stack bytes end up in the record.
  memset(&r, 0, sizeof(r));
  r.source_id = source_id;
  // Ledger 0 stands for ledger 1 in this call.
  r.ledger_id = ledger_id == 0 ? 1 : ledger_id;
  r.currency = currency;
  // Borrowed, not copied: the text must stay valid until the call returns, through all
  // repetitions.
  r.txn_id = txn_id;
  r.amount = amount;
  // The parameters come low half first, but kavrin_u128 takes the high half first; swapping them
  // would compile and name a different account.
  r.debit_account_id = kavrin_u128(debit_high, debit_low);
  r.credit_account_id = kavrin_u128(credit_high, credit_low);
  r.reason_code = reason_code;
  r.reserved = reserved;
  return kavrin_smart_reject(h, &r, result);
}

int kavrin_smart_commit_by_key(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                               const char* txn_id, KavrinTransferResult* result) {
  if (h == nullptr) return -1;
  uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
  // Derives the compact id before any network traffic. Source 1, ledger 2, currency 840 and "A1"
  // hash the text "1:1|1:2|3:840|2:A1". Fails on a null, empty or over-long txn_id, on a character
  // outside 0x21..0x7E, or on a ledger id above the maximum.
  if (kavrin_derive_transfer_id(source_id, ledger_id, currency, txn_id, id) != 0) {
    smart_set_error(h, "failed to derive transfer_id from source/currency/txn_id");
    return -1;
  }
  // The id is fixed from here on, so every repetition commits the same transfer.
  return kavrin_smart_commit(h, id, result);
}

int kavrin_smart_rollback_by_key(KavrinSmartHandle* h, uint32_t source_id, uint32_t ledger_id, uint32_t currency,
                                 const char* txn_id, KavrinTransferResult* result) {
  if (h == nullptr) return -1;
  uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
  // Must build the id exactly as the by-key commit does, so that the same key reaches the same
  // reserved transfer whichever way it is settled.
  if (kavrin_derive_transfer_id(source_id, ledger_id, currency, txn_id, id) != 0) {
    smart_set_error(h, "failed to derive transfer_id from source/currency/txn_id");
    return -1;
  }
  return kavrin_smart_rollback(h, id, result);
}

}  // extern "C"
