// Configuration validation: every rule's refusal with its exact message, both sides of each range boundary,
// the order in which several faults are reported, buffer truncation, and that the record is left untouched.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_role.h"

namespace {

// First of the two environment variables that can supply the storage master key without touching
// the record. The fixture unsets it before each test and puts it back afterwards, and
// EnvironmentKeySources sets it to a hex key, to an empty string, or not at all.
const char* const kKeyEnvHex = "OBRIDB_STORAGE_ENCRYPTION_KEY_HEX";
// The variable that names a key file. It sits second in the fixture's kNames, so saved_[1] and
// saved_set_[1] belong to it. A non-empty value here is enough for encryption even when the hex
// variable is present but empty.
const char* const kKeyEnvFile = "OBRIDB_STORAGE_ENCRYPTION_KEY_FILE";
// Exactly 64 hex digits, 32 bytes once decoded. The first half spells its letters in lower case
// and the second half in upper case, so a case that accepts this text also shows that both cases
// are allowed. It serves the storage key field, the hex variable and the audit HMAC key.
const char* const kHex64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Writes a text into a fixed-size field of the record. N is deduced from the array type, so the
// size passed to snprintf is that of the real field, and a plain char pointer does not compile. A
// value of N or more characters is cut silently, and the case would then test a different text:
// kHex64, for example, needs a field of at least 65 bytes.
template <size_t N>
void set_text(char (&field)[N], const char* value) {
  // The "%s" format keeps a percent sign in a value from being read as a conversion. snprintf ends
  // the text with a terminator and leaves the bytes after it as they were, which does no harm to
  // the later byte comparison because the reference copy is taken after the mutation.
  snprintf(field, N, "%s", value);
}

// A node listening on every interface, with the bind explicitly allowed.
void expose(NodeConfig* c) {
  // Port 7700 differs from the default fabric, heartbeat and query ports, so the port-clash rule
  // stays quiet and the cases built on this helper reach the exposure rules.
  set_text(c->node_addr, "0.0.0.0:7700");
  // Without this flag a wildcard address is refused by the bind rule, which runs before the
  // credential, anonymous-role and cluster-transport rules. Cases that target those later rules
  // would all end with the bind message instead.
  c->security_allow_non_loopback_bind = 1;
}

// TLS with client certificates, fully provisioned.
void secure_transport(NodeConfig* c) {
  // Each of these five settings answers a separate rule: mTLS needs TLS, TLS needs a certificate
  // and a key, and mTLS needs a CA. Dropping one makes the record fail, which is how some cases
  // below are built: they call this helper and then take one setting back.
  c->network_tls_enabled = 1;
  c->network_mtls_required = 1;
  // No test creates these files. The accepted cases rely on validation looking at the paths as
  // text, so a rule that opened them would break the accepting rows that use this helper.
  set_text(c->network_tls_cert_file, "/etc/obridb/node.crt");
  set_text(c->network_tls_key_file, "/etc/obridb/node.key");
  set_text(c->network_tls_ca_file, "/etc/obridb/ca.crt");
}

// Configures peer slot id with an address, a role and the mark that a role was given. In these
// cases role 0 stands for a voter and 1 for a learner, and 2 is passed on purpose to trigger the
// role rule. The id is used directly as an array index, so the caller must stay within the peer
// arrays.
void add_peer(NodeConfig* c, uint32_t id, uint8_t role) {
  snprintf(c->peer_addr[id], sizeof(c->peer_addr[id]), "127.0.0.1:%u", 7700 + id);
  c->peer_role[id] = role;
  // Set together with the address because a role mark on a slot without an address is itself
  // refused, which the "peer role without peer" case checks by setting this mark alone.
  c->peer_role_set[id] = 1;
}

// One log line as the capture hook received it. The texts are owned strings, so a test can still
// read them after the validation call that produced them has returned.
struct CapturedLine {
  int level;
  std::string component;
  std::string event;
  std::string message;
};
// Global because the hook is a plain function without a context argument and has nowhere else to
// store its lines. SetUp empties it for each test, and the rule table empties it again for each
// row.
std::vector<CapturedLine> g_captured;

// Hook installed by SetUp through ledger_log_set_capture. A null text is stored as an empty
// string, since building a std::string from a null pointer is undefined behaviour.
void capture_line(int level, const char* component, const char* event, const char* message) {
  g_captured.push_back({level, component ? component : "", event ? event : "", message ? message : ""});
}

// Whether TLS can be used is the security layer's answer (1: always built in); the engine installs it as the
// probe. These stand in for it, so the rules are checked against each answer.
int tls_built_in() { return 1; }
// The negative answer, installed by TlsSettingsFollowTheTlsAnswer to replace the positive one from
// SetUp. With it, a record that asks for TLS is refused before its certificate files are
// considered.
int tls_not_built_in() { return 0; }

// Clears the key-source variables for each test so a developer's environment cannot satisfy a key check.
class ConfigValidate : public ::testing::Test {
 protected:
  // Puts the process-wide state that validation depends on into a known condition: key variables
  // unset, log lines captured, log throttling off and the TLS answer positive. TearDown undoes
  // each part, so a new global touched here needs a matching line there.
  void SetUp() override {
    for (int i = 0; i < 2; i++) {
      // The pointer from getenv refers to the environment itself and may stop being valid once the
      // variable is changed. The value is therefore copied into saved_ before unsetenv runs, and
      // that order must be kept.
      const char* value = getenv(kNames[i]);
      // Records whether the variable existed, separately from its text. A variable set to an empty
      // string and one that is not set both leave an empty saved_ entry, and only this flag lets
      // TearDown tell them apart.
      saved_set_[i] = value != nullptr;
      saved_[i] = value != nullptr ? value : "";
      unsetenv(kNames[i]);
    }
    // Lines left by an earlier test would otherwise count against this one, for instance where the
    // flash test expects exactly one captured line.
    g_captured.clear();
    ledger_log_set_capture(capture_line);
    ledger_log_throttle_set_window_ns(0);  // several tests log the same event back to back
    // An answer has to be installed before any record that asks for TLS is validated, because
    // without a probe such a record halts the process. The positive answer lets the table reach
    // the certificate, key and CA rules.
    ledger_config_set_tls_probe(tls_built_in);
  }
  // GoogleTest also runs this when an ASSERT ended the test body early, so the probe, the capture
  // hook, the throttle window and the environment are put back after a failed test as well.
  void TearDown() override {
    ledger_config_set_tls_probe(nullptr);
    // Detaches the hook so that log lines written after the test no longer reach capture_line.
    ledger_log_set_capture(nullptr);
    // Writes a constant of 1,000,000,000 ns, one second, since SetUp did not read the former
    // window. If the logger's normal window is changed, this value has to be changed with it.
    ledger_log_throttle_set_window_ns(1000000000ULL);
    for (int i = 0; i < 2; i++) {
      // Restores by existence and not by content: a variable that was set to an empty string comes
      // back as an empty string instead of disappearing.
      if (saved_set_[i]) {
        // The last argument asks setenv to overwrite. It is needed because a test such as
        // EnvironmentKeySources may have left its own value in the variable, and without
        // overwriting that value would stay.
        setenv(kNames[i], saved_[i].c_str(), 1);
      } else {
        // The variable did not exist before the test, so a value the test put there is removed and
        // not blanked.
        unsetenv(kNames[i]);
      }
    }
  }
  // Returns a fresh record holding the defaults, owned by the caller. make_unique
  // value-initialises the object, so a plain struct starts out zeroed before the defaults are
  // written. Since each row and test builds its own record, a change made by one cannot leak into
  // the next.
  static std::unique_ptr<NodeConfig> defaults() {
    auto cfg = std::make_unique<NodeConfig>();
    ledger_config_defaults(cfg.get());
    return cfg;
  }

  // The index ties the three arrays together: kNames[i], saved_set_[i] and saved_[i] describe the
  // same variable. The loops in SetUp and TearDown count to 2, so a third variable means changing
  // the array sizes and both loops.
  const char* kNames[2] = {kKeyEnvHex, kKeyEnvFile};
  bool saved_set_[2] = {false, false};
  std::string saved_[2];
};

// One row of the rule table. The name appears in failure output, mutate turns a default record
// into the one under test, and expected is compared with the whole message. Because mutate is a
// plain function pointer, a row's lambda must not capture anything.
struct Case {
  const char* name;
  void (*mutate)(NodeConfig*);
  const char* expected;  // nullptr: the record is accepted
};

// Each row starts from the defaults, which the first row proves to be accepted, so a refusal comes
// from what the row changed. Boundaries are tested from both sides where possible: a headroom of
// 90 passes and 91 is refused. Where a row breaks several rules, the expected message also fixes
// which of them is checked first. Rows do not depend on each other, so a new one can go anywhere.
const Case kCases[] = {
    {"defaults", [](NodeConfig*) {}, nullptr},

    // Resources and idempotency limits.
    {"memory_fit_check 2", [](NodeConfig* c) { c->memory_fit_check = 2; }, nullptr},
    {"memory_fit_check 3", [](NodeConfig* c) { c->memory_fit_check = 3; },
     "config error: memory_fit_check=3: 0 (off), 1 (warn) or 2 (refuse to start)"},
    {"headroom 90", [](NodeConfig* c) { c->memory_fit_headroom_pct = 90; }, nullptr},
    {"headroom 91", [](NodeConfig* c) { c->memory_fit_headroom_pct = 91; },
     "config error: memory_fit_headroom_pct=91: at most 90"},
    {"auth failures 1000000", [](NodeConfig* c) { c->auth_max_failures_per_conn = 1000000; }, nullptr},
    {"auth failures 1000001", [](NodeConfig* c) { c->auth_max_failures_per_conn = 1000001; },
     "config error: auth_max_failures_per_conn=1000001: 0 (unlimited) or 1..1000000"},
    {"auth delay 1000", [](NodeConfig* c) { c->auth_failure_delay_ms = 1000; }, nullptr},
    {"auth delay 1001", [](NodeConfig* c) { c->auth_failure_delay_ms = 1001; },
     "config error: auth_failure_delay_ms=1001: 0 (no delay) or 1..1000 -- each failure reply waits this x the "
     "connection's failure count, capped at 1000 ms"},
    {"memory budget 0", [](NodeConfig* c) { c->memory_budget_bytes = 0; }, nullptr},
    {"memory budget 64 MiB", [](NodeConfig* c) { c->memory_budget_bytes = 67108864; }, nullptr},
    {"memory budget 64 MiB - 1", [](NodeConfig* c) { c->memory_budget_bytes = 67108863; },
     "config error: memory_budget_bytes=67108863: 0 (off) or at least 64 MiB -- a budget below the process's own idle "
     "footprint closes admission at once and never reopens"},
    {"memory budget 1", [](NodeConfig* c) { c->memory_budget_bytes = 1; },
     "config error: memory_budget_bytes=1: 0 (off) or at least 64 MiB -- a budget below the process's own idle "
     "footprint closes admission at once and never reopens"},
    {"memory budget pct 100", [](NodeConfig* c) { c->memory_budget_pct = 100; }, nullptr},
    {"memory budget pct 101", [](NodeConfig* c) { c->memory_budget_pct = 101; },
     "config error: memory_budget_pct=101: 0 (off) to 100 (of the machine's memory limit)"},
    {"resume pct 50", [](NodeConfig* c) { c->memory_budget_resume_pct = 50; }, nullptr},
    {"resume pct 99", [](NodeConfig* c) { c->memory_budget_resume_pct = 99; }, nullptr},
    {"resume pct 49", [](NodeConfig* c) { c->memory_budget_resume_pct = 49; },
     "config error: memory_budget_resume_pct=49: 50..99 (admission reopens below this % of the budget)"},
    {"resume pct 100", [](NodeConfig* c) { c->memory_budget_resume_pct = 100; },
     "config error: memory_budget_resume_pct=100: 50..99 (admission reopens below this % of the budget)"},
    {"hot hard limit 2^40", [](NodeConfig* c) { c->dedup_hot_hard_limit_entries = 1099511627776ULL; }, nullptr},
    {"hot hard limit 2^40 + 1", [](NodeConfig* c) { c->dedup_hot_hard_limit_entries = 1099511627777ULL; },
     "config error: dedup_hot_hard_limit_entries=1099511627777: 0 (off) or at most 1099511627776 -- no host holds "
     "that many resident identities (audit cc3e488e P3)"},
    {"adaptive batch 16777216", [](NodeConfig* c) { c->dedup_evict_adaptive_max_batch = 16777216; }, nullptr},
    {"adaptive batch 16777217", [](NodeConfig* c) { c->dedup_evict_adaptive_max_batch = 16777217; },
     "config error: dedup_evict_adaptive_max_batch=16777217: 0 (auto: 16 x dedup_evict_max_batch, bounded) or at most "
     "16777216 identities per D1 publish -- each costs ~160 B of transient heap while it is published (audit a1d21b41 "
     "P3)"},
    {"publish max 10", [](NodeConfig* c) { c->dedup_evict_publish_max_ms = 10; }, nullptr},
    {"publish max 60000", [](NodeConfig* c) { c->dedup_evict_publish_max_ms = 60000; }, nullptr},
    {"publish max 9", [](NodeConfig* c) { c->dedup_evict_publish_max_ms = 9; },
     "config error: dedup_evict_publish_max_ms=9: 0 (1000 ms) or 10..60000 -- a D1 publish slower than this halves "
     "the adaptive batch; below 10 ms every fsync would, above 60000 ms none would (audit a1d21b41 P3)"},
    {"publish max 60001", [](NodeConfig* c) { c->dedup_evict_publish_max_ms = 60001; },
     "config error: dedup_evict_publish_max_ms=60001: 0 (1000 ms) or 10..60000 -- a D1 publish slower than this "
     "halves the adaptive batch; below 10 ms every fsync would, above 60000 ms none would (audit a1d21b41 P3)"},

    // Retired back end (its log line is checked in its own test).
    {"flash", [](NodeConfig* c) { set_text(c->dedup_backend, "flash"); },
     "config error: dedup_backend=\"flash\" has been retired; use \"run\" (bounded cold tier) or \"memory\". A data "
     "directory written by flash must be re-seeded from a peer with dedup_backend=\"run\" or restored from a backup "
     "without that tier"},

    // Admission shedding against the follower apply queue.
    {"apply queue above lag", [](NodeConfig* c) { c->write_admit_max_peer_lag = 127; }, nullptr},
    {"apply queue equal to lag", [](NodeConfig* c) { c->write_admit_max_peer_lag = 128; },
     "config error: repl_apply_queue_depth (128) must exceed write_admit_max_peer_lag (128): a follower whose apply "
     "queue is smaller than the shed threshold rejects replication before admission control can shed for it, which "
     "costs the leader its quorum"},
    {"apply queue 0 with lag",
     [](NodeConfig* c) {
       // The two rows above leave the queue depth at its default of 128 and move the lag: 127
       // passes because 128 exceeds it, and 128 is refused because the depth must be strictly
       // larger.
       c->write_admit_max_peer_lag = 500;
       // A depth of 0 cannot exceed a lag of 500, yet the record is accepted. Zero is therefore
       // exempt from the comparison, and a change that compared the raw numbers would break this
       // row.
       c->repl_apply_queue_depth = 0;
     },
     nullptr},

    // Identity, address and ports.
    {"node_id 0", [](NodeConfig* c) { c->node_id = 0; }, "config error: node_id must be >= 1"},
    {"verify voters 0", [](NodeConfig* c) { c->join_sync_verify_voters = 0; },
     "config error: join_sync_verify_voters must be >= 1: it is how many voters must agree on a history partition "
     "before a joiner trusts it (1 trusts a single voter; keep the default 2)"},
    {"node_addr without port", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.1"); },
     "config error: node_addr must be host:port"},
    {"node_addr port 0", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.1:0"); },
     "config error: node_addr port must be > 0"},
    {"node_addr empty port", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.1:"); },
     "config error: node_addr port must be > 0"},
    {"node_addr port 65536", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.1:65536"); },
     "config error: node_addr port must be > 0"},
    {"node_addr port huge", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.1:99999999999999999999"); },
     "config error: node_addr port must be > 0"},
    {"node_addr port with trailing text", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.1:80x"); },
     "config error: node_addr port must be > 0"},
    {"node_addr port empty", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.1:"); },
     "config error: node_addr port must be > 0"},
    {"node_addr port 65535", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.1:65535"); }, nullptr},
    {"node_addr localhost", [](NodeConfig* c) { set_text(c->node_addr, "localhost:7700"); }, nullptr},
    {"node_addr IPv6", [](NodeConfig* c) { set_text(c->node_addr, "[::1]:7700"); },
     "config error: node_addr \"[::1]:7700\" is not bindable: every listener binds exactly this host over IPv4, so it "
     "must be an IPv4 address or localhost (= 127.0.0.1). IPv6 (e.g. [::1]) and hostnames are refused rather than "
     "bound as 0.0.0.0; use 127.0.0.1 or the node's IPv4 address"},
    {"node_addr hostname", [](NodeConfig* c) { set_text(c->node_addr, "node1.example:7700"); },
     "config error: node_addr \"node1.example:7700\" is not bindable: every listener binds exactly this host over "
     "IPv4, so it must be an IPv4 address or localhost (= 127.0.0.1). IPv6 (e.g. [::1]) and hostnames are refused "
     "rather than bound as 0.0.0.0; use 127.0.0.1 or the node's IPv4 address"},
    {"fabric_port 0", [](NodeConfig* c) { c->fabric_port = 0; }, "config error: fabric_port must be > 0"},
    {"heartbeat_port 0", [](NodeConfig* c) { c->heartbeat_port = 0; }, "config error: heartbeat_port must be > 0"},
    {"query_port 0", [](NodeConfig* c) { c->query_port = 0; }, "config error: query_port must be > 0"},
    {"fabric = heartbeat", [](NodeConfig* c) { c->heartbeat_port = c->fabric_port; },
     "config error: fabric_port and heartbeat_port must differ"},
    {"fabric = query", [](NodeConfig* c) { c->query_port = c->fabric_port; },
     "config error: fabric_port and query_port must differ"},
    {"heartbeat = query", [](NodeConfig* c) { c->query_port = c->heartbeat_port; },
     "config error: heartbeat_port and query_port must differ"},
    {"node port = query", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.1:7800"); },
     "config error: node_addr port must differ from fabric_port, heartbeat_port, and query_port"},

    // Peer endpoints.
    {"peer heartbeat valid",
     [](NodeConfig* c) {
       // The peer has to exist before its endpoint overrides are accepted. The next row sets the
       // same heartbeat endpoint without this call and is refused with "requires peer_3".
       add_peer(c, 3, 0);
       // Heartbeat and fabric overrides are given together on different ports, so the row shows
       // that one peer may carry both.
       set_text(c->peer_heartbeat[3], "127.0.0.1:9703");
       set_text(c->peer_fabric[3], "127.0.0.1:8703");
     },
     nullptr},
    {"peer heartbeat without peer", [](NodeConfig* c) { set_text(c->peer_heartbeat[3], "127.0.0.1:9703"); },
     "config error: peer_3_heartbeat requires peer_3"},
    {"peer heartbeat no colon",
     [](NodeConfig* c) {
       // Configuring the peer first satisfies the rule that an endpoint needs its peer, which
       // leaves the malformed endpoint as the fault. The other malformed-endpoint rows call
       // add_peer for the same reason.
       add_peer(c, 3, 0);
       set_text(c->peer_heartbeat[3], "127.0.0.1");
     },
     "config error: peer_3_heartbeat must be host:port"},
    {"peer heartbeat no host",
     [](NodeConfig* c) {
       add_peer(c, 3, 0);
       // The colon and a valid port are present, but the host before the colon is empty. This
       // counts as a malformed host:port and not as a port fault, so finding the colon is not
       // enough.
       set_text(c->peer_heartbeat[3], ":9703");
     },
     "config error: peer_3_heartbeat must be host:port"},
    {"peer heartbeat port 0",
     [](NodeConfig* c) {
       add_peer(c, 3, 0);
       // Port 0 parses as a number and fits in 16 bits, so the lower bound has to refuse it. The
       // message gives the range as 1..65535.
       set_text(c->peer_heartbeat[3], "127.0.0.1:0");
     },
     "config error: peer_3_heartbeat port must be 1..65535"},
    {"peer heartbeat port 65536",
     [](NodeConfig* c) {
       add_peer(c, 3, 0);
       // One above 65535, the largest port that fits in 16 bits. The range has to be judged before
       // the number is narrowed, or the value would wrap round to 0.
       set_text(c->peer_heartbeat[3], "127.0.0.1:65536");
     },
     "config error: peer_3_heartbeat port must be 1..65535"},
    {"peer heartbeat port with trailing text",
     [](NodeConfig* c) {
       add_peer(c, 3, 0);
       // The leading digits, 97, would make a valid port. The refusal shows that the whole text
       // after the colon must be a number and that parsing may not stop quietly at the first other
       // character.
       set_text(c->peer_heartbeat[3], "127.0.0.1:97x3");
     },
     "config error: peer_3_heartbeat port must be 1..65535"},
    {"peer heartbeat empty port",
     [](NodeConfig* c) {
       add_peer(c, 3, 0);
       // With a colon and a host present, an empty port is reported as a port fault. The tcp log
       // sink below treats the same shape differently: "tcp:loghost:" gets the message about the
       // expected form.
       set_text(c->peer_heartbeat[3], "127.0.0.1:");
     },
     "config error: peer_3_heartbeat port must be 1..65535"},
    {"peer fabric without peer", [](NodeConfig* c) { set_text(c->peer_fabric[3], "127.0.0.1:8703"); },
     "config error: peer_3_fabric requires peer_3"},
    {"peer fabric no colon",
     [](NodeConfig* c) {
       // A slot other than 3 is used here, so the expected text also checks that the index in the
       // message comes from the slot at fault.
       add_peer(c, 5, 0);
       set_text(c->peer_fabric[5], "fabric5");
     },
     "config error: peer_5_fabric must be host:port"},
    {"peer fabric port 65536",
     [](NodeConfig* c) {
       // The highest slot used in these cases. It shows that the endpoint scan reaches index 127
       // and that the message can print a three-digit index.
       add_peer(c, 127, 0);
       set_text(c->peer_fabric[127], "127.0.0.1:65536");
     },
     "config error: peer_127_fabric port must be 1..65535"},
    {"heartbeat endpoints checked before fabric endpoints",
     [](NodeConfig* c) {
       // Two faults at once: neither peer 2 nor peer 9 is configured. A scan going peer by peer
       // would report peer_2_fabric first, but the expected message names peer_9_heartbeat, so the
       // heartbeat endpoints are gone through before the fabric ones.
       set_text(c->peer_fabric[2], "127.0.0.1:8702");
       set_text(c->peer_heartbeat[9], "127.0.0.1:9709");
     },
     "config error: peer_9_heartbeat requires peer_9"},

    // Client ingress exposure.
    {"wildcard bind not allowed", [](NodeConfig* c) { set_text(c->node_addr, "0.0.0.0:7700"); },
     "config error: non-loopback raw TCP bind requires security_allow_non_loopback_bind=1"},
    {"127.x bind is loopback", [](NodeConfig* c) { set_text(c->node_addr, "127.0.0.2:7700"); }, nullptr},
    {"exposed and fully secured",
     [](NodeConfig* c) {
       // Both helpers are needed for acceptance. With expose alone the record passes the bind rule
       // and then fails the cluster-transport rule, as the "exposed cluster without mTLS" row
       // shows.
       expose(c);
       secure_transport(c);
     },
     nullptr},
    {"exposed credential back end without TLS",
     [](NodeConfig* c) {
       // This record also lacks mTLS, for which expose alone is refused by the cluster-transport
       // rule. The credential message is expected instead, so the credential rule has to stay
       // ahead of that one.
       expose(c);
       set_text(c->api_key_file, "/etc/obridb/keys");
     },
     "config error: credential auth backend (api_key_file/oidc_issuer) on an exposed bind requires "
     "network_tls_enabled=1 — refusing to send credentials in cleartext"},
    {"exposed oidc without TLS",
     [](NodeConfig* c) {
       expose(c);
       // Sets the issuer and leaves api_key_file alone, which shows that either credential source
       // by itself triggers the cleartext rule.
       set_text(c->oidc_issuer, "https://idp.example");
     },
     "config error: credential auth backend (api_key_file/oidc_issuer) on an exposed bind requires "
     "network_tls_enabled=1 — refusing to send credentials in cleartext"},
    {"exposed privileged anonymous role",
     [](NodeConfig* c) {
       // No TLS and no credential source is set, so the credential rule has nothing to object to
       // and the anonymous role is what gets reported, again ahead of the cluster-transport rule
       // that this record breaks as well.
       expose(c);
       // Exporter is the first of the roles that the message lists as privileged, so the row tests
       // the group at that end, while the two accepted rows that follow use cluster admin.
       c->unauthenticated_role = LEDGER_ROLE_EXPORTER;
     },
     "config error: exposed bind grants a PRIVILEGED anonymous role (unauthenticated_role=exporter/operator/admin) to "
     "anyone who can reach the port. TLS encrypts the channel but does NOT authenticate the client — require client "
     "authentication (network_mtls_required=1 or network_require_authenticated_clients=1), or lower "
     "unauthenticated_role to read-only/denied"},
    {"exposed privileged role behind client certificates",
     [](NodeConfig* c) {
       expose(c);
       // Required client certificates mean that a caller has proved an identity, which satisfies
       // the anonymous-role rule even for cluster admin. The row after this one passes with the
       // same role and no TLS, because its bind stays on loopback.
       secure_transport(c);
       c->unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;
     },
     nullptr},
    {"privileged anonymous role on loopback", [](NodeConfig* c) { c->unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN; },
     nullptr},
    {"secure ingress without TLS",
     [](NodeConfig* c) {
       // Without the switch on the next line this record would get the cluster-transport message.
       // With it the secure-ingress message is expected, so that rule comes earlier.
       expose(c);
       c->security_require_secure_ingress = 1;
     },
     "config error: security_require_secure_ingress=1: exposed bind requires network_tls_enabled=1 AND client "
     "authentication (network_mtls_required / network_require_authenticated_clients / api_key_file / oidc_issuer)"},
    {"secure ingress with TLS but no authentication",
     [](NodeConfig* c) {
       expose(c);
       c->security_require_secure_ingress = 1;
       // TLS alone meets half of the rule: the channel is encrypted but nothing identifies the
       // client. No certificate file is set either, yet the expected message is about ingress, so
       // this rule also runs before the certificate checks.
       c->network_tls_enabled = 1;
     },
     "config error: security_require_secure_ingress=1: exposed bind requires network_tls_enabled=1 AND client "
     "authentication (network_mtls_required / network_require_authenticated_clients / api_key_file / oidc_issuer)"},
    {"secure ingress satisfied",
     [](NodeConfig* c) {
       expose(c);
       // Supplies both halves of what the switch asks for, encryption and client authentication.
       // Any one of the authentication settings named in the message would count, and this row
       // uses mTLS.
       secure_transport(c);
       c->security_require_secure_ingress = 1;
     },
     nullptr},

    // Cluster transport exposure.
    {"exposed cluster without mTLS", [](NodeConfig* c) { expose(c); },
     "config error: fabric/heartbeat ports reachable beyond loopback (node_addr=0.0.0.0:7700) with "
     "network_mtls_required=0: the fabric port grants cluster-admin, so any host reaching it could write and inject "
     "replication past the role gate (single nodes included). Fix: set network_tls_enabled=1, network_mtls_required=1 "
     "+ network_tls_cert_file/_key_file/_ca_file (a CA-signed cert per node); or bind node_addr (and all peer "
     "addresses) to 127.0.0.1"},
    {"exposed through a peer address", [](NodeConfig* c) { set_text(c->peer_addr[2], "10.0.0.2:7700"); },
     "config error: fabric/heartbeat ports reachable beyond loopback (peer_2=10.0.0.2:7700) with "
     "network_mtls_required=0: the fabric port grants cluster-admin, so any host reaching it could write and inject "
     "replication past the role gate (single nodes included). Fix: set network_tls_enabled=1, network_mtls_required=1 "
     "+ network_tls_cert_file/_key_file/_ca_file (a CA-signed cert per node); or bind node_addr (and all peer "
     "addresses) to 127.0.0.1"},
    {"exposed cluster over udp heartbeat",
     [](NodeConfig* c) {
       expose(c);
       // Transport security is complete here, so the mTLS rule for the fabric and heartbeat ports
       // passes and the heartbeat transport is what remains to object to.
       secure_transport(c);
       // On an exposed address the message names that address and the remedy. The same udp setting
       // with mTLS on loopback, in the "Heartbeat mTLS over UDP" group, gets a shorter message
       // from a different rule.
       set_text(c->heartbeat_transport, "udp");
     },
     "config error: cluster heartbeat is reachable beyond loopback (node_addr=0.0.0.0:7700) over "
     "heartbeat_transport=\"udp\", which cannot be authenticated. Fix: use heartbeat_transport=\"tcp\" (mTLS), or bind "
     "the cluster to 127.0.0.1"},
    {"exposed cluster with heartbeat mTLS overridden off",
     [](NodeConfig* c) {
       expose(c);
       secure_transport(c);
       // An explicit 0 differs from leaving the field alone: the "exposed and fully secured" row
       // does not touch it and is accepted, because the heartbeat then inherits
       // network_mtls_required. Writing 0 switches the inherited requirement off, and that is what
       // this rule refuses.
       c->heartbeat_mtls_required = 0;
     },
     "config error: cluster heartbeat is reachable beyond loopback (node_addr=0.0.0.0:7700) but "
     "heartbeat_mtls_required=0, so votes/heartbeats are unauthenticated. Fix: remove the heartbeat_mtls_required=0 "
     "override (it inherits network_mtls_required=1)"},

    // Storage encryption keys.
    {"encryption with key file",
     [](NodeConfig* c) {
       c->storage_encryption_enabled = 1;
       // A non-empty path is enough. The file is not created by the test, so reading the key
       // cannot be part of validation.
       set_text(c->storage_encryption_key_file, "/etc/obridb/master.key");
     },
     nullptr},
    {"encryption with hex key",
     [](NodeConfig* c) {
       c->storage_encryption_enabled = 1;
       // Passes with the mixed-case key, so digits a to f are accepted in either case. This is the
       // second of the two key fields in the record, and each satisfies the rule by itself.
       set_text(c->storage_encryption_key_hex, kHex64);
     },
     nullptr},
    {"encryption hex key short",
     [](NodeConfig* c) {
       c->storage_encryption_enabled = 1;
       // Three characters, all valid hex, so the length check is what refuses. With encryption off
       // the same text is accepted, as the last row of this group shows.
       set_text(c->storage_encryption_key_hex, "abc");
     },
     "config error: storage_encryption_key_hex must be 64 hex characters"},
    {"encryption hex key non-hex",
     [](NodeConfig* c) {
       c->storage_encryption_enabled = 1;
       // Still 64 characters long, with a bad one in the first position, so a check of length
       // alone would let it through. For the storage key, a wrong length and a wrong character
       // share one message.
       set_text(c->storage_encryption_key_hex, "z0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
     },
     "config error: storage_encryption_key_hex must be 64 hex characters"},
    {"encryption without any key", [](NodeConfig* c) { c->storage_encryption_enabled = 1; },
     "config error: storage_encryption_enabled requires a key hex or key file"},
    {"bad hex key ignored while encryption is off",
     [](NodeConfig* c) { set_text(c->storage_encryption_key_hex, "abc"); }, nullptr},

    // Client authentication.
    {"mTLS without TLS on loopback", [](NodeConfig* c) { c->network_mtls_required = 1; },
     "config error: network_mtls_required requires network_tls_enabled=1"},
    {"required authentication with anonymous read-only",
     [](NodeConfig* c) {
       // Full transport security comes first so that the TLS and mTLS requirements are met. What
       // remains is the default anonymous role, which is not "denied" and therefore contradicts a
       // setting that demands authentication.
       secure_transport(c);
       c->network_require_authenticated_clients = 1;
     },
     "config error: network_require_authenticated_clients=1 requires unauthenticated_role=\"denied\""},
    {"required authentication, anonymous denied",
     [](NodeConfig* c) {
       secure_transport(c);
       c->network_require_authenticated_clients = 1;
       // The one difference from the row before the previous step's refusal is this role: with
       // TLS, mTLS and a denied anonymous role, the three conditions of the setting hold together.
       c->unauthenticated_role = LEDGER_ROLE_DENIED;
     },
     nullptr},
    {"required authentication without TLS", [](NodeConfig* c) { c->network_require_authenticated_clients = 1; },
     "config error: network_require_authenticated_clients requires network_tls_enabled=1"},
    {"required authentication without mTLS",
     [](NodeConfig* c) {
       c->network_require_authenticated_clients = 1;
       // TLS on and mTLS off moves the refusal one step further than the row above, which stops at
       // TLS. The anonymous role is still not "denied" in both rows, so TLS is checked first, then
       // mTLS, then the role. No certificate is set either, and that is not what gets reported.
       c->network_tls_enabled = 1;
     },
     "config error: network_require_authenticated_clients requires network_mtls_required=1"},

    // Role grants.
    {"dense role grants",
     [](NodeConfig* c) {
       // Slots 0 and 1 are filled and the count is 2, so there is no gap. One pattern is a plain
       // name and the other ends in a star, and both forms are accepted.
       set_text(c->role_grants[0].pattern, "alice");
       set_text(c->role_grants[1].pattern, "svc-*");
       c->role_grant_count = 2;
     },
     nullptr},
    {"sparse role grants",
     [](NodeConfig* c) {
       set_text(c->role_grants[0].pattern, "alice");
       // Slot 1 is skipped on purpose. It keeps the empty pattern it has by default, and a count
       // of 3 places it inside the range that is checked.
       set_text(c->role_grants[2].pattern, "bob");
       // The count covers the gap: slots 0, 1 and 2 are examined and slot 1 is empty. The count is
       // a bound on the index here and not the number of filled slots, which is two.
       c->role_grant_count = 3;
     },
     "config error: role_grant index has empty pattern (sparse indices not supported)"},

    // Audit.
    {"strict audit without audit log", [](NodeConfig* c) { c->audit_log_strict_fail_closed = 1; },
     "config error: audit_log_strict_fail_closed=1 requires audit_log_enabled=1"},
    {"watermark without audit log", [](NodeConfig* c) { c->audit_watermark_interval_ns = 1000000000ULL; },
     "config error: audit_watermark_interval_ns / audit_stream_enabled require audit_log_enabled=1"},
    {"audit stream without audit log", [](NodeConfig* c) { c->audit_stream_enabled = 1; },
     "config error: audit_watermark_interval_ns / audit_stream_enabled require audit_log_enabled=1"},
    {"watermark key missing",
     [](NodeConfig* c) {
       // The audit log has to be on, or the rule that watermarks need an audit log would answer
       // first, as the rows above show.
       c->audit_log_enabled = 1;
       // One second in nanoseconds. A non-zero interval is what makes the HMAC key necessary. The
       // key stays empty in this row, so it is refused on length with the message that mentions
       // the 32-byte key.
       c->audit_watermark_interval_ns = 1000000000ULL;
     },
     "config error: audit_watermark_hmac_key_hex must be 64 hex characters (32-byte HMAC key)"},
    {"watermark key non-hex",
     [](NodeConfig* c) {
       c->audit_log_enabled = 1;
       c->audit_watermark_interval_ns = 1000000000ULL;
       // The length is right at 64 characters and only the last one, g, is not a hex digit, so a
       // loop that stopped early would miss it. Unlike the storage key, this key has a message of
       // its own for a bad character.
       set_text(c->audit_watermark_hmac_key_hex, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeefg");
     },
     "config error: audit_watermark_hmac_key_hex must be 64 hex characters (got non-hex char)"},
    {"watermark with key",
     [](NodeConfig* c) {
       c->audit_log_enabled = 1;
       c->audit_watermark_interval_ns = 1000000000ULL;
       // The mixed-case key is accepted here too, so the audit key follows the same rule on letter
       // case as the storage key.
       set_text(c->audit_watermark_hmac_key_hex, kHex64);
     },
     nullptr},

    // TLS files.
    {"TLS without certificate", [](NodeConfig* c) { c->network_tls_enabled = 1; },
     "config error: network_tls_enabled requires network_tls_cert_file"},
    {"TLS without key",
     [](NodeConfig* c) {
       c->network_tls_enabled = 1;
       // With the certificate given, the next thing asked for is the key. The row above, which
       // gives neither, is refused for the certificate, so the order of the two checks is fixed by
       // this pair.
       set_text(c->network_tls_cert_file, "/etc/obridb/node.crt");
     },
     "config error: network_tls_enabled requires network_tls_key_file"},
    {"mTLS without CA",
     [](NodeConfig* c) {
       secure_transport(c);
       // Blanks the CA path by writing a terminator into its first byte, since validation treats
       // an empty text as not set. Certificate and key stay in place, which leaves the CA as the
       // one unmet need of mTLS.
       c->network_tls_ca_file[0] = '\0';
     },
     "config error: network_mtls_required requires network_tls_ca_file"},

    // Heartbeat mTLS over UDP.
    {"inherited heartbeat mTLS over udp",
     [](NodeConfig* c) {
       // No heartbeat field is set to ask for mTLS here. The heartbeat takes it over from
       // network_mtls_required, so the rule has to look at the effective value and not at the
       // heartbeat's own field.
       secure_transport(c);
       set_text(c->heartbeat_transport, "udp");
     },
     "config error: heartbeat mTLS requires heartbeat_transport=tcp (UDP heartbeat is unauthenticated)"},
    {"explicit heartbeat mTLS over udp",
     [](NodeConfig* c) {
       // The same refusal reached through the heartbeat's own setting. Heartbeat TLS is not on
       // either, which over tcp would give "requires heartbeat TLS", so the transport is judged
       // before that.
       c->heartbeat_mtls_required = 1;
       set_text(c->heartbeat_transport, "udp");
     },
     "config error: heartbeat mTLS requires heartbeat_transport=tcp (UDP heartbeat is unauthenticated)"},

    // Bulk I/O budgets.
    {"bulk write budget 16 MiB", [](NodeConfig* c) { c->io_bulk_write_budget_bytes_per_sec = 16777216; }, nullptr},
    {"bulk write budget below 16 MiB", [](NodeConfig* c) { c->io_bulk_write_budget_bytes_per_sec = 16777215; },
     "config error: io_bulk_write_budget_bytes_per_sec must be 0 (off) or >= 16777216 (one 16 MiB writeback window "
     "per second); got 16777215"},
    {"bulk read budget 1", [](NodeConfig* c) { c->io_bulk_read_budget_bytes_per_sec = 1; },
     "config error: io_bulk_read_budget_bytes_per_sec must be 0 (off) or >= 16777216 (16 MiB/s); got 1"},

    // Sizing.
    {"partition_count 3000", [](NodeConfig* c) { c->partition_count = 3000; },
     "config error: partition_count must be power of 2"},
    {"partition_count 0", [](NodeConfig* c) { c->partition_count = 0; },
     "config error: partition_count must be power of 2"},
    {"partition_count 3000 reported before wal_segment_count 1",
     [](NodeConfig* c) {
       // Both values are refused on their own in other rows of this group. Setting them together
       // pins the order, so moving the segment count check ahead of the partition check would fail
       // here.
       c->partition_count = 3000;
       c->wal_segment_count = 1;
     },
     "config error: partition_count must be power of 2"},
    {"hot_ring_slots 3", [](NodeConfig* c) { c->hot_ring_slots = 3; },
     "config error: hot_ring_slots must be a power of 2 and > 0"},
    {"hot_ring_slots 0", [](NodeConfig* c) { c->hot_ring_slots = 0; },
     "config error: hot_ring_slots must be a power of 2 and > 0"},
    {"max_accounts 0", [](NodeConfig* c) { c->max_accounts = 0; }, "config error: max_accounts must be > 0"},
    {"max_accounts UINT32_MAX", [](NodeConfig* c) { c->max_accounts = 4294967295ULL; }, nullptr},
    {"max_accounts above UINT32_MAX", [](NodeConfig* c) { c->max_accounts = 4294967296ULL; },
     "config error: max_accounts must be <= UINT32_MAX"},
    {"wal_segment_count 1", [](NodeConfig* c) { c->wal_segment_count = 1; },
     "config error: wal_segment_count must be >= 2"},
    {"wal_segment_count 64", [](NodeConfig* c) { c->wal_segment_count = 64; }, nullptr},
    {"wal_segment_count 65", [](NodeConfig* c) { c->wal_segment_count = 65; },
     "config error: wal_segment_count exceeds WAL_MAX_SEGMENTS compile-time cap"},
    {"max_segments 0", [](NodeConfig* c) { c->max_segments = 0; },
     "config error: max_segments must be 1..16384 (SEGMENT_TABLE_MAX)"},
    {"max_segments 16385", [](NodeConfig* c) { c->max_segments = 16385; },
     "config error: max_segments must be 1..16384 (SEGMENT_TABLE_MAX)"},
    {"segment_roll_pct 0", [](NodeConfig* c) { c->segment_roll_pct = 0; }, nullptr},
    {"segment_roll_pct 50", [](NodeConfig* c) { c->segment_roll_pct = 50; }, nullptr},
    {"segment_roll_pct 95", [](NodeConfig* c) { c->segment_roll_pct = 95; }, nullptr},
    {"segment_roll_pct 49", [](NodeConfig* c) { c->segment_roll_pct = 49; },
     "config error: segment_roll_pct must be 50..95 (0 = default 70)"},
    {"segment_roll_pct 96", [](NodeConfig* c) { c->segment_roll_pct = 96; },
     "config error: segment_roll_pct must be 50..95 (0 = default 70)"},

    // History.
    {"retention 20 years", [](NodeConfig* c) { c->history_retention_hours = 175200; }, nullptr},
    {"retention above 20 years", [](NodeConfig* c) { c->history_retention_hours = 175201; },
     "config error: history_retention_hours must be <= 175200 (20 years); 0 keeps history forever"},
    {"purge interval ignored without retention", [](NodeConfig* c) { c->history_purge_interval_ms = 99; }, nullptr},
    {"purge interval 99 with retention",
     [](NodeConfig* c) {
       // Retention switches the purge rules on. The row above uses the same interval of 99 with no
       // retention and is accepted, so the purge settings are judged only where they would be
       // used.
       c->history_retention_hours = 24;
       c->history_purge_interval_ms = 99;
     },
     "config error: history_purge_interval_ms must be 100..86400000 when history retention is on"},
    {"purge interval 86400001 with retention",
     [](NodeConfig* c) {
       c->history_retention_hours = 24;
       // One millisecond more than a day: 24 x 3600 x 1000 is 86,400,000. The interval of 99 in
       // the previous row tests the other end of the same range.
       c->history_purge_interval_ms = 86400001;
     },
     "config error: history_purge_interval_ms must be 100..86400000 when history retention is on"},
    {"forget grace retention", [](NodeConfig* c) { c->history_export_auto_forget_grace_s = 4294967295u; }, nullptr},
    {"forget grace 60", [](NodeConfig* c) { c->history_export_auto_forget_grace_s = 60; }, nullptr},
    {"forget grace 630720000", [](NodeConfig* c) { c->history_export_auto_forget_grace_s = 630720000; }, nullptr},
    {"forget grace 4294967294", [](NodeConfig* c) { c->history_export_auto_forget_grace_s = 4294967294u; },
     "config error: history_export_auto_forget_grace_s must be 0 (off, the default), 60..630720000 seconds, or "
     "\"retention\" (the retention window, history_retention_hours)"},
    {"forget grace 630720001", [](NodeConfig* c) { c->history_export_auto_forget_grace_s = 630720001; },
     "config error: history_export_auto_forget_grace_s must be 0 (off, the default), 60..630720000 seconds, or "
     "\"retention\" (the retention window, history_retention_hours)"},
    {"forget grace 59", [](NodeConfig* c) { c->history_export_auto_forget_grace_s = 59; },
     "config error: history_export_auto_forget_grace_s must be 0 (off, the default), 60..630720000 seconds, or "
     "\"retention\" (the retention window, history_retention_hours)"},
    {"forget grace 1", [](NodeConfig* c) { c->history_export_auto_forget_grace_s = 1; },
     "config error: history_export_auto_forget_grace_s must be 0 (off, the default), 60..630720000 seconds, or "
     "\"retention\" (the retention window, history_retention_hours)"},
    {"recount interval 0", [](NodeConfig* c) { c->idem_recount_interval_s = 0; }, nullptr},
    {"recount interval 10", [](NodeConfig* c) { c->idem_recount_interval_s = 10; }, nullptr},
    {"recount interval 9", [](NodeConfig* c) { c->idem_recount_interval_s = 9; },
     "config error: idem_recount_interval_s must be 0 (boot/install/floor moves only) or >= 10"},
    {"purge pass 0 with retention",
     [](NodeConfig* c) {
       c->history_retention_hours = 24;
       // Zero is refused here and does not mean unlimited or a default, unlike in several
       // neighbouring settings. As with the interval, the retention on the line above is what
       // brings the rule into play.
       c->history_purge_max_segments_per_pass = 0;
     },
     "config error: history_purge_max_segments_per_pass must be 1..1024"},
    {"purge pass 1025 with retention",
     [](NodeConfig* c) {
       c->history_retention_hours = 24;
       // One above the upper limit of 1024, which covers the other end of the range tested by the
       // row before.
       c->history_purge_max_segments_per_pass = 1025;
     },
     "config error: history_purge_max_segments_per_pass must be 1..1024"},
    {"disk min free 51", [](NodeConfig* c) { c->disk_min_free_pct = 51; },
     "config error: disk_min_free_pct must be 0..50 (0 with disk_min_free_bytes = 0 turns the free-space reserve off)"},

    // Reservation expiry.
    {"expiry interval 1 ms", [](NodeConfig* c) { c->reserve_expiry_interval_ns = 1000000; }, nullptr},
    {"expiry interval below 1 ms", [](NodeConfig* c) { c->reserve_expiry_interval_ns = 999999; },
     "config error: reserve_expiry_interval_ns must be 0 (default 100000000) or 1000000..3600000000000"},
    {"expiry interval above 1 h", [](NodeConfig* c) { c->reserve_expiry_interval_ns = 3600000000001ULL; },
     "config error: reserve_expiry_interval_ns must be 0 (default 100000000) or 1000000..3600000000000"},
    {"expiry batch 65536", [](NodeConfig* c) { c->reserve_expiry_batch_max = 65536; },
     "config error: reserve_expiry_batch_max must be 0 (one WAL payload's worth) or 1..65535"},
    {"expiry inflight 33", [](NodeConfig* c) { c->reserve_expiry_inflight_frames = 33; },
     "config error: reserve_expiry_inflight_frames must be 0 (default 8) or 1..32"},
    {"expiry pause 1000001", [](NodeConfig* c) { c->reserve_expiry_batch_pause_us = 1000001; },
     "config error: reserve_expiry_batch_pause_us must be 0..1000000"},

    // Engine.
    {"batch_max_count 0", [](NodeConfig* c) { c->batch_max_count = 0; },
     "config error: batch_max_count must be 1..65536"},
    {"batch_max_count 65537", [](NodeConfig* c) { c->batch_max_count = 65537; },
     "config error: batch_max_count must be 1..65536"},
    {"cpu_budget 1025", [](NodeConfig* c) { c->cpu_budget = 1025; },
     "config error: cpu_budget must be 0 (auto-detect) or 1..1024"},
    {"stage concurrency 1025", [](NodeConfig* c) { c->batch_stage_concurrency = 1025; },
     "config error: batch_stage_concurrency must be 0 (auto: effective CPU budget) or 1..1024"},
    {"emit interval 99", [](NodeConfig* c) { c->query_emit_interval_us = 99; },
     "config error: query_emit_interval_us must be 0 (disabled) or >= 100"},
    {"emit interval 100", [](NodeConfig* c) { c->query_emit_interval_us = 100; }, nullptr},
    {"warm mirror 2", [](NodeConfig* c) { c->checkpoint_warm_mirror = 2; },
     "config error: checkpoint_warm_mirror must be 0 or 1"},
    {"warm feed 2", [](NodeConfig* c) { c->checkpoint_warm_feed = 2; },
     "config error: checkpoint_warm_feed must be 0 or 1"},
    {"warm audit 2", [](NodeConfig* c) { c->checkpoint_warm_audit = 2; },
     "config error: checkpoint_warm_audit must be 0 or 1"},
    {"pidx incremental 2", [](NodeConfig* c) { c->pidx_incremental = 2; },
     "config error: pidx_incremental must be 0 or 1"},
    {"warm apply threads 65", [](NodeConfig* c) { c->checkpoint_warm_apply_threads = 65; },
     "config error: checkpoint_warm_apply_threads must be 0..64 (0 and 1: serial)"},
    {"prune sample 4", [](NodeConfig* c) { c->checkpoint_prune_sample = 4; }, nullptr},
    {"prune sample 1", [](NodeConfig* c) { c->checkpoint_prune_sample = 1; }, nullptr},
    {"prune sample 65536", [](NodeConfig* c) { c->checkpoint_prune_sample = 65536; }, nullptr},
    {"prune sample 3", [](NodeConfig* c) { c->checkpoint_prune_sample = 3; },
     "config error: checkpoint_prune_sample must be 0, 1 or a power of two <= 65536"},
    {"prune sample 131072", [](NodeConfig* c) { c->checkpoint_prune_sample = 131072; },
     "config error: checkpoint_prune_sample must be 0, 1 or a power of two <= 65536"},
    {"emit writer thread 2", [](NodeConfig* c) { c->query_emit_writer_thread = 2; },
     "config error: query_emit_writer_thread must be 0 or 1"},
    {"batch window 100 us", [](NodeConfig* c) { c->batch_window_ns = 100000; }, nullptr},
    {"batch window below 100 us", [](NodeConfig* c) { c->batch_window_ns = 99999; },
     "config error: batch_window_ns too small (min 100000)"},
    {"batch window above 100 ms", [](NodeConfig* c) { c->batch_window_ns = 100000001; },
     "config error: batch_window_ns too large (max 100000000)"},

    // Consensus timing.
    {"election min = max", [](NodeConfig* c) { c->raft_election_min_ms = 500; },
     "config error: raft_election_min_ms must be < raft_election_max_ms"},
    {"heartbeat = election min", [](NodeConfig* c) { c->raft_heartbeat_ms = 250; },
     "config error: raft_heartbeat_ms must be < raft_election_min_ms"},
    {"clock skew at the fence", [](NodeConfig* c) { c->cluster_clock_skew_max_ms = 100; },
     "config error: LeaseRead unsafe: cluster_clock_skew_max_ms (100) must be < the voter recent-leader fence "
     "2*raft_heartbeat_ms (100); the read lease is the fence minus the skew bound. Either raise raft_heartbeat_ms or "
     "lower cluster_clock_skew_max_ms."},
    {"clock skew below the fence", [](NodeConfig* c) { c->cluster_clock_skew_max_ms = 99; }, nullptr},
    {"read index timeout 0", [](NodeConfig* c) { c->cluster_read_index_timeout_ms = 0; },
     "config error: cluster_read_index_timeout_ms must be > 0"},

    // Heartbeat transport.
    {"heartbeat transport upper case", [](NodeConfig* c) { set_text(c->heartbeat_transport, "TCP"); },
     "config error: heartbeat_transport must be lowercase \"tcp\" or \"udp\""},
    {"udp with explicit heartbeat TLS",
     [](NodeConfig* c) {
       set_text(c->heartbeat_transport, "udp");
       // TLS is asked for explicitly on the heartbeat, which udp cannot provide. The row that
       // follows has TLS on only by inheritance and is accepted, so an explicit request and an
       // inherited one are treated differently.
       c->heartbeat_tls_enabled = 1;
     },
     "config error: heartbeat_tls_enabled requires heartbeat_transport=\"tcp\""},
    {"udp with inherited TLS and no mTLS",
     [](NodeConfig* c) {
       secure_transport(c);
       // Takes mTLS back out and leaves TLS on with its files. If it stayed on, the heartbeat
       // would inherit it and the record would be refused for demanding mTLS over udp.
       c->network_mtls_required = 0;
       set_text(c->heartbeat_transport, "udp");
     },
     nullptr},
    {"heartbeat mTLS without heartbeat TLS", [](NodeConfig* c) { c->heartbeat_mtls_required = 1; },
     "config error: heartbeat_mtls_required requires heartbeat TLS"},
    {"heartbeat TLS without certificate", [](NodeConfig* c) { c->heartbeat_tls_enabled = 1; },
     "config error: heartbeat_tls_enabled requires network_tls_cert_file"},
    {"heartbeat TLS on empty transport without certificate",
     [](NodeConfig* c) {
       // An empty transport draws neither the refusal of an unknown word nor the one for udp. The
       // record goes on to the certificate rule, so an empty text must not be handled as udp.
       c->heartbeat_transport[0] = '\0';
       c->heartbeat_tls_enabled = 1;
     },
     "config error: heartbeat_tls_enabled requires network_tls_cert_file"},
    {"heartbeat TLS without key",
     [](NodeConfig* c) {
       // TLS for clients stays off, yet the message asks for network_tls_key_file: the heartbeat
       // uses the same certificate and key settings as the client side. The order of checks is the
       // same as well, certificate first and then key.
       c->heartbeat_tls_enabled = 1;
       set_text(c->network_tls_cert_file, "/etc/obridb/node.crt");
     },
     "config error: heartbeat_tls_enabled requires network_tls_key_file"},
    {"heartbeat mTLS without CA",
     [](NodeConfig* c) {
       c->heartbeat_tls_enabled = 1;
       // Both heartbeat switches are on because mTLS without TLS is refused earlier. With
       // certificate and key also present, the CA is all that is left to ask for.
       c->heartbeat_mtls_required = 1;
       set_text(c->network_tls_cert_file, "/etc/obridb/node.crt");
       set_text(c->network_tls_key_file, "/etc/obridb/node.key");
     },
     "config error: heartbeat_mtls_required requires network_tls_ca_file"},

    // Heartbeat and replication timing.
    {"heartbeat reconnect 0", [](NodeConfig* c) { c->heartbeat_reconnect_ms = 0; },
     "config error: heartbeat_reconnect_ms must be > 0"},
    {"heartbeat io timeout 0", [](NodeConfig* c) { c->heartbeat_io_timeout_ms = 0; },
     "config error: heartbeat_io_timeout_ms must be > 0"},
    {"heartbeat io timeout = heartbeat", [](NodeConfig* c) { c->heartbeat_io_timeout_ms = 50; },
     "config error: heartbeat_io_timeout_ms must be < raft_heartbeat_ms (a slow peer must not delay the next "
     "broadcast)"},
    {"quorum ack below append timeout", [](NodeConfig* c) { c->quorum_ack_timeout_ms = 999; },
     "config error: quorum_ack_timeout_ms must be >= raft_append_timeout_ms"},
    {"pipeline depth 0", [](NodeConfig* c) { c->raft_ae_pipeline_depth = 0; },
     "config error: raft_ae_pipeline_depth must be 1..16 (got 0)"},
    {"pipeline depth 17", [](NodeConfig* c) { c->raft_ae_pipeline_depth = 17; },
     "config error: raft_ae_pipeline_depth must be 1..16 (got 17)"},
    {"ae payload legacy 204800", [](NodeConfig* c) { c->raft_ae_max_payload_bytes = 204800; }, nullptr},
    {"ae payload 300000", [](NodeConfig* c) { c->raft_ae_max_payload_bytes = 300000; },
     "config error: raft_ae_max_payload_bytes must be 204800 (legacy: one frame per AppendEntries, the pre-cap "
     "behaviour) or >= 409520 (two of the largest replicable WAL frames plus headers; got 300000)"},
    {"ae payload 409519", [](NodeConfig* c) { c->raft_ae_max_payload_bytes = 409519; },
     "config error: raft_ae_max_payload_bytes must be 204800 (legacy: one frame per AppendEntries, the pre-cap "
     "behaviour) or >= 409520 (two of the largest replicable WAL frames plus headers; got 409519)"},
    {"ae payload 409520", [](NodeConfig* c) { c->raft_ae_max_payload_bytes = 409520; }, nullptr},
    {"ae payload 4194304", [](NodeConfig* c) { c->raft_ae_max_payload_bytes = 4194304; }, nullptr},
    {"ae payload 4194305", [](NodeConfig* c) { c->raft_ae_max_payload_bytes = 4194305; },
     "config error: raft_ae_max_payload_bytes must be <= 4194304 (the largest AppendEntries a follower accepts; got "
     "4194305)"},
    {"socket buffer 65536", [](NodeConfig* c) { c->fabric_socket_buffer_bytes = 65536; }, nullptr},
    {"socket buffer 65535", [](NodeConfig* c) { c->fabric_socket_buffer_bytes = 65535; },
     "config error: fabric_socket_buffer_bytes must be 0 (kernel autotuning, the default) or 65536..268435456 (got "
     "65535)"},
    {"socket buffer 268435457", [](NodeConfig* c) { c->fabric_socket_buffer_bytes = 268435457; },
     "config error: fabric_socket_buffer_bytes must be 0 (kernel autotuning, the default) or 65536..268435456 (got "
     "268435457)"},
    {"quorum ack 0",
     [](NodeConfig* c) {
       c->quorum_ack_timeout_ms = 0;
       // Both timeouts are zero so that the rule quorum_ack_timeout_ms >= raft_append_timeout_ms
       // holds as 0 >= 0. With the default append timeout a zero would break that rule too, and
       // the row could not single out the greater-than-zero rule.
       c->raft_append_timeout_ms = 0;
     },
     "config error: quorum_ack_timeout_ms must be > 0"},

    // Zero-or-one fields.
    {"async ack loss 2", [](NodeConfig* c) { c->allow_single_node_async_ack_loss = 2; },
     "config error: allow_single_node_async_ack_loss must be 0 or 1"},
    {"strict reconfig 2", [](NodeConfig* c) { c->cluster_strict_reconfig_check = 2; },
     "config error: cluster_strict_reconfig_check must be 0 or 1"},
    {"archive enabled 2", [](NodeConfig* c) { c->wal_archive_enabled = 2; },
     "config error: wal_archive_enabled must be 0 or 1"},
    {"archive fail closed 2", [](NodeConfig* c) { c->wal_archive_fail_closed = 2; },
     "config error: wal_archive_fail_closed must be 0 or 1"},
    {"archive pace 1 s", [](NodeConfig* c) { c->wal_archive_copy_pace_ns = 1000000000ULL; }, nullptr},
    {"archive pace above 1 s", [](NodeConfig* c) { c->wal_archive_copy_pace_ns = 1000000001ULL; },
     "config error: wal_archive_copy_pace_ns must be <= 1000000000"},

    // Archive directory.
    {"archive dir = data_dir",
     [](NodeConfig* c) {
       // Archiving must be on for this rule. The last row of the group sets the same directory
       // with archiving off and is accepted.
       c->wal_archive_enabled = 1;
       // This is the default data_dir, which the row does not set. The archive rows here depend on
       // that default, so changing it means changing these paths too.
       set_text(c->wal_archive_dir, "/var/ledger/data");
     },
     "config error: wal_archive_dir must not equal data_dir (use a dedicated archive directory)"},
    {"archive dir = data_dir/wal",
     [](NodeConfig* c) {
       c->wal_archive_enabled = 1;
       // The active WAL directory follows from data_dir as data_dir/wal, because wal_dir is not
       // set in this row. Equality with it counts as being inside it.
       set_text(c->wal_archive_dir, "/var/ledger/data/wal");
     },
     "config error: wal_archive_dir must not be inside active data_dir/wal"},
    {"archive dir below data_dir/wal",
     [](NodeConfig* c) {
       c->wal_archive_enabled = 1;
       // A directory further down is refused like the WAL directory itself, so the check has to
       // cover the whole subtree and not just an equal path.
       set_text(c->wal_archive_dir, "/var/ledger/data/wal/archive");
     },
     "config error: wal_archive_dir must not be inside active data_dir/wal"},
    {"archive dir beside data_dir/wal",
     [](NodeConfig* c) {
       c->wal_archive_enabled = 1;
       // This path begins with the same characters as /var/ledger/data/wal but is a sibling of it.
       // A bare prefix comparison would refuse it, so a match has to end at a slash or at the end
       // of the text.
       set_text(c->wal_archive_dir, "/var/ledger/data/wal_archive");
     },
     nullptr},
    {"archive dir = data_dir with archiving off", [](NodeConfig* c) { set_text(c->wal_archive_dir, "/var/ledger/data"); },
     nullptr},

    // Directory clashes (raw key texts, archiving on or off).
    {"archive dir = segments dir with archiving off",
     [](NodeConfig* c) {
       // wal_archive_enabled stays off here, and the clash is refused all the same. That sets this
       // rule apart from the data_dir rule above, which applies once archiving is on.
       set_text(c->segments_dir, "/srv/ledger/segments");
       set_text(c->wal_archive_dir, "/srv/ledger/segments");
     },
     "config error: segments_dir and wal_archive_dir must not be the same directory"},
    {"wal dir = meta dir",
     [](NodeConfig* c) {
       // Each clash row uses a different pair of directories, and the message names both settings
       // of the pair. A newly added directory setting would need to be compared with the others in
       // the same way.
       set_text(c->wal_dir, "/srv/ledger/x");
       set_text(c->meta_dir, "/srv/ledger/x");
     },
     "config error: wal_dir and meta_dir must not be the same directory"},
    {"meta dir = dedup dir",
     [](NodeConfig* c) {
       set_text(c->meta_dir, "/srv/ledger/m");
       set_text(c->dedup_dir, "/srv/ledger/m");
     },
     "config error: meta_dir and dedup_dir must not be the same directory"},
    {"distinct directories",
     [](NodeConfig* c) {
       // The accepting counterpart: three directories on separate paths do not clash with each
       // other or with the directory settings left at their defaults.
       set_text(c->wal_dir, "/srv/wal");
       set_text(c->segments_dir, "/srv/seg");
       set_text(c->snapshot_dir, "/srv/snap");
     },
     nullptr},

    // WAL.
    {"disk warn 101", [](NodeConfig* c) { c->disk_usage_warn_pct = 101; },
     "config error: disk_usage_warn_pct must be 0..100 (0 disables the free-space warning)"},
    {"group max batches 0", [](NodeConfig* c) { c->wal_group_max_batches = 0; },
     "config error: wal_group_max_batches must be > 0"},
    {"commit meta window 100001", [](NodeConfig* c) { c->commit_meta_batch_window_us = 100001; },
     "config error: commit_meta_batch_window_us must be 0..100000 (0 = adaptive group commit)"},
    {"max payload 127", [](NodeConfig* c) { c->wal_max_payload_bytes = 127; },
     "config error: wal_max_payload_bytes must be >= 128"},
    {"lane count 0", [](NodeConfig* c) { c->wal_lane_count = 0; }, "config error: wal_lane_count must be >= 1"},
    {"chain mode 3", [](NodeConfig* c) { c->wal_chain_mode = 3; }, "config error: wal_chain_mode must be 0, 1, or 2"},
    {"lane count 17",
     [](NodeConfig* c) {
       c->wal_lane_count = 17;
       // The switch is on so that the rule asking for it cannot be the one that refuses. What is
       // left is the compile-time cap, which 17 lanes exceed.
       c->wal_allow_unsafe_multi_lane = 1;
     },
     "config error: wal_lane_count exceeds WAL_MAX_LANES compile-time cap"},

    // Multiple lanes.
    {"two lanes without the unsafe switch", [](NodeConfig* c) { c->wal_lane_count = 2; },
     "config error: wal_lane_count > 1 requires wal_allow_unsafe_multi_lane=true (multi-lane WAL is experimental; "
     "changing lane_count on an existing data dir orphans committed frames)"},
    {"two lanes with the unsafe switch and auto back end",
     [](NodeConfig* c) {
       c->wal_lane_count = 2;
       // Compare the row above, where two lanes without this switch are refused. The back end
       // stays at its default here, and that does not count as a cold tier for the lane rule.
       c->wal_allow_unsafe_multi_lane = 1;
     },
     nullptr},
    {"two lanes with encryption",
     [](NodeConfig* c) {
       c->wal_lane_count = 2;
       c->wal_allow_unsafe_multi_lane = 1;
       c->storage_encryption_enabled = 1;
       // The key file satisfies the encryption rules, so the combination itself is what gets
       // refused. As the message explains, lanes number their segments and batches independently,
       // and two lanes could then derive the same IV under one key.
       set_text(c->storage_encryption_key_file, "/etc/obridb/master.key");
     },
     "config error: storage_encryption_enabled with wal_lane_count > 1 is refused: lanes number segments and batches "
     "independently, so two lanes can derive the same WAL frame IV under one key (keystream reuse)"},
    {"two lanes with the run tier",
     [](NodeConfig* c) {
       c->wal_lane_count = 2;
       c->wal_allow_unsafe_multi_lane = 1;
       // Naming the cold tier makes the lane count matter. Replay compares a per-lane batch number
       // with a cluster-wide cursor, and the two agree only with one lane, so the same two lanes
       // that pass with the default back end are refused here.
       set_text(c->dedup_backend, "run");
     },
     "config error: dedup_backend=\"run\" (a cold-tier backend) cannot be combined with wal_lane_count=2. Replay "
     "compares a cold entry's per-lane batch_seq against the cluster-wide gseq cursor; that is exact only at "
     "lane_count=1, and above it a committed post-snapshot transfer is silently dropped. Use dedup_backend=\"memory\" "
     "for multi-lane, or wal_lane_count=1 for a cold tier."},

    // Rings.
    {"pinned wal segments 0", [](NodeConfig* c) { c->pinned_wal_segments = 0; },
     "config error: pinned_wal_segments must be 1..wal_segment_count"},
    {"pinned wal segments above count", [](NodeConfig* c) { c->pinned_wal_segments = 9; },
     "config error: pinned_wal_segments must be 1..wal_segment_count"},
    {"pinned wal segments = count", [](NodeConfig* c) { c->pinned_wal_segments = 8; }, nullptr},
    {"peer release 96", [](NodeConfig* c) { c->wal_ring_peer_release_pct = 96; },
     "config error: wal_ring_peer_release_pct must be 0..95 (0 = off)"},
    {"export release 96", [](NodeConfig* c) { c->wal_ring_export_release_pct = 96; },
     "config error: wal_ring_export_release_pct must be 0..95 (0 = off)"},
    {"pinned txn segments 0", [](NodeConfig* c) { c->pinned_txn_segments = 0; },
     "config error: pinned_txn_segments must be 1..max_segments"},
    {"pinned txn segments above max", [](NodeConfig* c) { c->pinned_txn_segments = 1025; },
     "config error: pinned_txn_segments must be 1..max_segments"},

    // Words.
    {"wal backend empty", [](NodeConfig* c) { c->wal_backend[0] = '\0'; },
     "config error: wal_backend must be auto, sync, or io_uring"},
    {"wal backend uring", [](NodeConfig* c) { set_text(c->wal_backend, "uring"); },
     "config error: wal_backend must be auto, sync, or io_uring"},
    {"wal backend io_uring", [](NodeConfig* c) { set_text(c->wal_backend, "io_uring"); }, nullptr},
    {"direct io empty", [](NodeConfig* c) { c->wal_direct_io[0] = '\0'; }, nullptr},
    {"direct io yes", [](NodeConfig* c) { set_text(c->wal_direct_io, "yes"); },
     "config error: wal_direct_io must be off, on, or auto"},
    {"autotune empty", [](NodeConfig* c) { c->autotune[0] = '\0'; }, nullptr},
    {"autotune on", [](NodeConfig* c) { set_text(c->autotune, "on"); },
     "config error: autotune must be off, observe or apply"},
    {"auto segment bytes without autotune apply", [](NodeConfig* c) { c->wal_segment_bytes_auto = 1; },
     "config error: a knob set to \"auto\" (wal_group_flush_ns, write_latency_slo_ms, wal_segment_bytes) needs "
     "autotune = apply; without it the knob would silently stay at its default"},
    {"auto flush with autotune observe",
     [](NodeConfig* c) {
       c->wal_group_flush_ns_auto = 1;
       // Observe is a valid autotune word but does not satisfy an automatic knob: the rule asks
       // for apply and not merely for something other than off.
       set_text(c->autotune, "observe");
     },
     "config error: a knob set to \"auto\" (wal_group_flush_ns, write_latency_slo_ms, wal_segment_bytes) needs "
     "autotune = apply; without it the knob would silently stay at its default"},
    {"auto knobs with autotune apply",
     [](NodeConfig* c) {
       // Two of the three automatic knobs are set at once, and the apply setting covers both. The
       // refusing rows above use the segment size and the flush interval, so between them the rows
       // touch each knob that the message lists.
       c->wal_segment_bytes_auto = 1;
       c->write_latency_slo_ms_auto = 1;
       set_text(c->autotune, "apply");
     },
     nullptr},

    // Frame cache and dedup buckets.
    {"frame cache 4 GiB", [](NodeConfig* c) { c->wal_direct_io_frame_cache_bytes = 4294967296ULL; }, nullptr},
    {"frame cache above 4 GiB", [](NodeConfig* c) { c->wal_direct_io_frame_cache_bytes = 4294967297ULL; },
     "config error: wal_direct_io_frame_cache_bytes must be at most 4 GiB (0 = off)"},
    {"dedup buckets 128", [](NodeConfig* c) { c->dedup_bucket_count = 128; },
     "config error: dedup_bucket_count must be a power of two in 256..65536"},
    {"dedup buckets 3000", [](NodeConfig* c) { c->dedup_bucket_count = 3000; },
     "config error: dedup_bucket_count must be a power of two in 256..65536"},
    {"dedup buckets 131072", [](NodeConfig* c) { c->dedup_bucket_count = 131072; },
     "config error: dedup_bucket_count must be a power of two in 256..65536"},
    {"dedup buckets 256", [](NodeConfig* c) { c->dedup_bucket_count = 256; }, nullptr},
    {"dedup buckets 65536", [](NodeConfig* c) { c->dedup_bucket_count = 65536; }, nullptr},

    // Reclaim owner and run filter.
    {"reclaim owner all", [](NodeConfig* c) { set_text(c->reclaim_owner, "all"); },
     "config error: reclaim_owner must be \"sweep\", \"d1\", or \"both\" (got \"all\"). \"both\" is a diagnostic "
     "posture only: two owners duplicate every reclaim and starve commits of fsync bandwidth."},
    {"reclaim owner both", [](NodeConfig* c) { set_text(c->reclaim_owner, "both"); }, nullptr},
    {"run filter bloom", [](NodeConfig* c) { set_text(c->dedup_run_filter, "bloom"); },
     "config error: dedup_run_filter must be \"fuse32\" or \"fuse16\" (got \"bloom\"); the pre-fuse \"bloom\" format "
     "is retired"},
    {"run filter fuse32", [](NodeConfig* c) { set_text(c->dedup_run_filter, "fuse32"); }, nullptr},

    // Idempotency back end.
    {"dedup backend disk", [](NodeConfig* c) { set_text(c->dedup_backend, "disk"); },
     "config error: dedup_backend must be \"memory\" or \"run\""},
    {"run tier defaults", [](NodeConfig* c) { set_text(c->dedup_backend, "run"); }, nullptr},
    {"run tier hard limit below target",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       c->dedup_hot_target_entries = 10;
       // A hard limit of 5 lies below the target of 10, so the tier would hit its limit before
       // reaching its target. A limit of 0 is exempt, as the message says.
       c->dedup_hot_hard_limit_entries = 5;
     },
     "config error: dedup_hot_hard_limit_entries must be 0 or >= dedup_hot_target_entries"},
    {"memory back end hard limit below target",
     [](NodeConfig* c) {
       // The same target and limit as in the row above, accepted because the memory back end has
       // no cold tier to evict to. The rule must therefore depend on the back end and not on the
       // numbers alone.
       set_text(c->dedup_backend, "memory");
       c->dedup_hot_target_entries = 10;
       c->dedup_hot_hard_limit_entries = 5;
     },
     nullptr},
    {"run tier batch 8193",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       // Thirteen bits hold the indexes 0 to 8191, which is 8192 entries. A batch of 8193 would
       // need index 8192, which no longer fits.
       c->batch_max_count = 8193;
     },
     "config error: batch_max_count must be <= 8192 when dedup_backend=\"run\" (D3 packs batch_index into 13 bits)"},
    {"memory back end batch 8193",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "memory");
       // With the memory back end the index is not packed, so the general limit of 65536 applies
       // and 8193 passes.
       c->batch_max_count = 8193;
     },
     nullptr},
    {"run shards 3",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       // Inside the range but not a power of two, so this row tests the shape of the number and
       // the two that follow test its ends.
       c->dedup_run_shards = 3;
     },
     "config error: dedup_run_shards must be a power of two <= 64 (got 3)"},
    {"run shards 0",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       // Zero is refused and does not mean automatic here. It needs a check of its own, because
       // the usual bit test n & (n - 1) also gives 0 for n = 0.
       c->dedup_run_shards = 0;
     },
     "config error: dedup_run_shards must be a power of two <= 64 (got 0)"},
    {"run shards 128",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       // A power of two, so the bit test passes and the upper limit of 64 has to refuse it.
       c->dedup_run_shards = 128;
     },
     "config error: dedup_run_shards must be a power of two <= 64 (got 128)"},
    {"run shards above partitions",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       // The default shard count is 8, as the message shows, and 8 shards cannot be spread over 4
       // partitions. Four is itself a valid partition count, so the refusal comes from comparing
       // the two.
       c->partition_count = 4;
     },
     "config error: dedup_run_shards (8) must be <= partition_count (4): both route on the same digest prefix, so "
     "more shards than partitions cannot be a refinement of the partition map"},
    {"auto-resolved run tier above partitions",
     [](NodeConfig* c) {
       set_text(c->dedup_backend, "run");
       // The same numbers as in the row above, with the mark that the back end was chosen by
       // "auto" from an existing tier. Since that tier's shard count cannot change in place, the
       // message changes and tells the operator to raise partition_count instead.
       c->dedup_backend_auto_resolved = 1;
       c->partition_count = 4;
     },
     "config error: partition_count (4) is below the 8 shards the existing run tier was built with "
     "(dedup_backend=\"auto\"): a run tier's shard count is its routing and cannot change in place. Set "
     "partition_count >= 8 (it may change upward, not below the tier)"},

    // Index weights.
    {"index memory pct 101", [](NodeConfig* c) { c->index_memory_pct = 101; },
     "config error: index_memory_pct must be 0..100 (percent of the index memory base); got 101"},
    {"account history weight 101", [](NodeConfig* c) { c->index_memory_pct_account_history = 101; },
     "config error: index_memory_pct_account_history must be 0..100 (0 = default weight 30); got 101"},
    {"timestamp weight 101", [](NodeConfig* c) { c->index_memory_pct_timestamp = 101; },
     "config error: index_memory_pct_timestamp must be 0..100 (0 = default weight 30); got 101"},
    {"facet time weight 101", [](NodeConfig* c) { c->index_memory_pct_facet_time = 101; },
     "config error: index_memory_pct_facet_time must be 0..100 (0 = default weight 40); got 101"},

    // Threads and connections.
    {"proxy workers 0", [](NodeConfig* c) { c->proxy_worker_count = 0; },
     "config error: proxy_worker_count must be 1..256"},
    {"proxy workers 257", [](NodeConfig* c) { c->proxy_worker_count = 257; },
     "config error: proxy_worker_count must be 1..256"},
    {"dispatch workers 1025", [](NodeConfig* c) { c->server_async_dispatch_workers = 1025; },
     "config error: server_async_dispatch_workers must be 0 (auto) ..1024"},
    {"event threads 128", [](NodeConfig* c) { c->server_event_threads = 128; }, nullptr},
    {"event threads 0", [](NodeConfig* c) { c->server_event_threads = 0; }, nullptr},
    {"event threads auto", [](NodeConfig* c) { c->server_event_threads = 4294967295u; }, nullptr},
    {"event threads 129", [](NodeConfig* c) { c->server_event_threads = 129; },
     "config error: server_event_threads must be 0..128 (0 = legacy thread-per-conn) or \"auto\""},
    {"event threads 4294967294", [](NodeConfig* c) { c->server_event_threads = 4294967294u; },
     "config error: server_event_threads must be 0..128 (0 = legacy thread-per-conn) or \"auto\""},
    {"max connections 1000001", [](NodeConfig* c) { c->max_connections = 1000001; },
     "config error: max_connections must be 0 (unlimited) or <= 1000000"},

    // Logging.
    {"log level verbose", [](NodeConfig* c) { set_text(c->log_level, "verbose"); },
     "config error: log_level must be trace, debug, info, warn, error, fatal, or off"},
    {"log level warning", [](NodeConfig* c) { set_text(c->log_level, "warning"); }, nullptr},
    {"log format xml", [](NodeConfig* c) { set_text(c->log_format, "xml"); },
     "config error: log_format must be plain or json"},
    {"log format jsonl", [](NodeConfig* c) { set_text(c->log_format, "jsonl"); }, nullptr},

    // Log sink.
    {"sink stderr", [](NodeConfig* c) { set_text(c->log_sink, "stderr"); }, nullptr},
    {"sink absolute file", [](NodeConfig* c) { set_text(c->log_sink, "file:/var/log/obridb.log"); }, nullptr},
    {"sink relative file", [](NodeConfig* c) { set_text(c->log_sink, "file:obridb.log"); },
     "config error: log_sink file: path must be absolute (start with /)"},
    {"sink file without path", [](NodeConfig* c) { set_text(c->log_sink, "file:"); },
     "config error: log_sink file: path must be absolute (start with /)"},
    {"sink unknown kind", [](NodeConfig* c) { set_text(c->log_sink, "udp:127.0.0.1:514"); },
     "config error: log_sink must be empty (stderr), \"stderr\", \"file:/abs/path\", \"syslog:facility\", or "
     "\"tcp:host:port\""},
    {"sink syslog local7", [](NodeConfig* c) { set_text(c->log_sink, "syslog:local7"); }, nullptr},
    {"sink syslog local8", [](NodeConfig* c) { set_text(c->log_sink, "syslog:local8"); },
     "config error: log_sink syslog facility must be daemon, user, or local0..local7"},
    {"sink tcp host", [](NodeConfig* c) { set_text(c->log_sink, "tcp:127.0.0.1:5140"); }, nullptr},
    {"sink tcp IPv6", [](NodeConfig* c) { set_text(c->log_sink, "tcp:[::1]:5140"); }, nullptr},
    {"sink tcp IPv6 unclosed", [](NodeConfig* c) { set_text(c->log_sink, "tcp:[::1"); },
     "config error: log_sink tcp: expected tcp:[IPv6]:port"},
    {"sink tcp IPv6 no colon after bracket", [](NodeConfig* c) { set_text(c->log_sink, "tcp:[::1]5140"); },
     "config error: log_sink tcp: expected tcp:[IPv6]:port"},
    {"sink tcp IPv6 empty brackets", [](NodeConfig* c) { set_text(c->log_sink, "tcp:[]:5140"); },
     "config error: log_sink tcp: expected tcp:[IPv6]:port"},
    {"sink tcp IPv6 port 0", [](NodeConfig* c) { set_text(c->log_sink, "tcp:[::1]:0"); },
     "config error: log_sink tcp: port must be 1..65535"},
    {"sink tcp without port", [](NodeConfig* c) { set_text(c->log_sink, "tcp:loghost"); },
     "config error: log_sink tcp: expected tcp:host:port"},
    {"sink tcp without host", [](NodeConfig* c) { set_text(c->log_sink, "tcp::5140"); },
     "config error: log_sink tcp: expected tcp:host:port"},
    {"sink tcp empty port", [](NodeConfig* c) { set_text(c->log_sink, "tcp:loghost:"); },
     "config error: log_sink tcp: expected tcp:host:port"},
    {"sink tcp port 65536", [](NodeConfig* c) { set_text(c->log_sink, "tcp:loghost:65536"); },
     "config error: log_sink tcp: port must be 1..65535"},
    {"sink tcp port not a number", [](NodeConfig* c) { set_text(c->log_sink, "tcp:loghost:51x"); },
     "config error: log_sink tcp: port must be 1..65535"},

    // Forwarding.
    {"proxy window 100 us", [](NodeConfig* c) { c->proxy_batch_window_ns = 100000; }, nullptr},
    {"proxy window 1 ns", [](NodeConfig* c) { c->proxy_batch_window_ns = 1; },
     "config error: proxy_batch_window_ns too small (min 100000)"},
    {"proxy window 99999", [](NodeConfig* c) { c->proxy_batch_window_ns = 99999; },
     "config error: proxy_batch_window_ns too small (min 100000)"},
    {"proxy window above 100 ms", [](NodeConfig* c) { c->proxy_batch_window_ns = 100000001; },
     "config error: proxy_batch_window_ns too large (max 100000000)"},
    {"proxy batch 65537", [](NodeConfig* c) { c->proxy_batch_max_count = 65537; },
     "config error: proxy_batch_max_count must be 0..65536"},
    {"proxy gather 101", [](NodeConfig* c) { c->proxy_chunk_gather_ms = 101; },
     "config error: proxy_chunk_gather_ms must be 0..100"},
    {"proxy forward below quorum ack", [](NodeConfig* c) { c->proxy_forward_timeout_ms = 4999; },
     "config error: proxy_forward_timeout_ms must be >= quorum_ack_timeout_ms"},
    {"client request below proxy forward", [](NodeConfig* c) { c->client_request_timeout_ms = 4999; },
     "config error: client_request_timeout_ms must be >= proxy_forward_timeout_ms"},

    // Write latency limiter.
    {"slo mode warn", [](NodeConfig* c) { set_text(c->write_slo_mode, "warn"); },
     "config error: write_slo_mode must be \"reject\" or \"off\""},
    {"slo at request timeout", [](NodeConfig* c) { c->write_latency_slo_ms = 15000; },
     "config error: write_latency_slo_ms must be less than client_request_timeout_ms"},
    {"slo below request timeout", [](NodeConfig* c) { c->write_latency_slo_ms = 14999; }, nullptr},
    {"slo inflight above max",
     [](NodeConfig* c) {
       // Turns the latency limiter on, since its in-flight limit is not judged while it is off;
       // the row after this one shows that. The 100 ms also stays well below the client request
       // timeout, so the rule on that relation passes.
       c->write_latency_slo_ms = 100;
       // Above the default max_inflight_batches, which the row leaves alone. The limiter may not
       // allow more batches in flight than the engine itself does, while 0 is accepted.
       c->write_slo_max_inflight = 1025;
     },
     "config error: write_slo_max_inflight must be 0 or <= max_inflight_batches"},
    {"slo inflight ignored when slo off", [](NodeConfig* c) { c->write_slo_max_inflight = 1025; }, nullptr},
    {"slo wal queue above max",
     [](NodeConfig* c) {
       c->write_latency_slo_ms = 100;
       // The WAL queue limit is bounded by the same max_inflight_batches but has its own message,
       // so the two limits are tested in separate rows.
       c->write_slo_wal_queue_max = 1025;
     },
     "config error: write_slo_wal_queue_max must be 0 or <= max_inflight_batches"},

    // Memory layout.
    {"read catchup below heartbeat", [](NodeConfig* c) { c->read_catchup_timeout_ms = 49; },
     "config error: read_catchup_timeout_ms must be >= raft_heartbeat_ms"},
    {"arena watermark 49", [](NodeConfig* c) { c->arena_watermark_pct = 49; },
     "config error: arena_watermark_pct must be 50..95"},
    {"arena watermark 96", [](NodeConfig* c) { c->arena_watermark_pct = 96; },
     "config error: arena_watermark_pct must be 50..95"},
    {"arena quantum 0", [](NodeConfig* c) { c->arena_growth_quantum = 0; },
     "config error: arena_growth_quantum must be a power of 2 and > 0"},
    {"arena quantum 3 MiB", [](NodeConfig* c) { c->arena_growth_quantum = 3ULL << 20; },
     "config error: arena_growth_quantum must be a power of 2 and > 0"},
    {"compaction threshold 4", [](NodeConfig* c) { c->compaction_threshold_pct = 4; },
     "config error: compaction_threshold_pct must be 5..80"},
    {"compaction threshold 81", [](NodeConfig* c) { c->compaction_threshold_pct = 81; },
     "config error: compaction_threshold_pct must be 5..80"},
    {"pending initial 512", [](NodeConfig* c) { c->pending_index_initial_slots = 512; },
     "config error: pending_index_initial_slots must be a power of 2 and >= 1024"},
    {"pending initial 1025", [](NodeConfig* c) { c->pending_index_initial_slots = 1025; },
     "config error: pending_index_initial_slots must be a power of 2 and >= 1024"},
    {"pending initial 1024", [](NodeConfig* c) { c->pending_index_initial_slots = 1024; }, nullptr},
    {"pending max below initial", [](NodeConfig* c) { c->pending_index_max_slots = 1024; },
     "config error: pending_index_max_slots must be 0 or >= pending_index_initial_slots"},
    {"slab grow 49", [](NodeConfig* c) { c->idem_slab_grow_pct = 49; },
     "config error: idem_slab_grow_pct must be 50..95"},
    {"slab grow 96", [](NodeConfig* c) { c->idem_slab_grow_pct = 96; },
     "config error: idem_slab_grow_pct must be 50..95"},

    // Partition sizing.
    {"slab max 1000", [](NodeConfig* c) { c->idem_slab_max_slots = 1000; },
     "config error: idem_slab_max_slots must be 0 or a power of 2"},
    {"slab max not a power of two reported before partition count",
     [](NodeConfig* c) {
       c->idem_slab_max_slots = 1000;
       // 8192 is a power of two and passes that partition rule, but it exceeds the limit of 4096,
       // the number of partitions that 12 digest bits can address. The slab fault is expected
       // first, so its check has to stay ahead of this limit.
       c->partition_count = 8192;
     },
     "config error: idem_slab_max_slots must be 0 or a power of 2"},
    {"partition_count 8192", [](NodeConfig* c) { c->partition_count = 8192; },
     "config error: partition_count must be <= 4096: partition routing uses the top 12 bits of the identity digest, "
     "so partitions above 4095 are allocated but never addressed — effective capacity would be half of partition_count "
     "x idem_slab_max_slots"},
    {"slab max 256", [](NodeConfig* c) { c->idem_slab_max_slots = 256; },
     "config error: idem_slab_max_slots must be 0 or > PARTITION_SLAB_INIT_SLOTS (256): a cap at or below the initial "
     "slab size freezes the partition index at birth — it can never grow and inserts fail at any occupancy"},
    {"slab max 512", [](NodeConfig* c) { c->idem_slab_max_slots = 512; }, nullptr},

    // Membership.
    {"node role 2", [](NodeConfig* c) { c->node_role = 2; }, "config error: node_role must be voter or learner"},
    {"peer role 2", [](NodeConfig* c) { add_peer(c, 3, 2); },
     "config error: peer_3_role must be voter or learner"},
    {"peer role without peer", [](NodeConfig* c) { c->peer_role_set[4] = 1; },
     "config error: peer_4_role requires peer_4 to be configured"},
    {"learner node alone", [](NodeConfig* c) { c->node_role = 1; },
     "config error: cluster bootstrap config must contain at least one voter"},
    {"learner node with learner peer",
     [](NodeConfig* c) {
       c->node_role = 1;
       // The peer is a learner as well, so the cluster has two members and no voter. Counting
       // peers without looking at their roles would accept it.
       add_peer(c, 2, 1);
     },
     "config error: cluster bootstrap config must contain at least one voter"},
    {"learner node, own slot is not a voter peer",
     [](NodeConfig* c) {
       c->node_role = 1;
       // Slot 1 is the node's own under the default node_id, and it is marked as a voter while the
       // node itself is a learner. The node's role decides, so the scan has to skip the own slot
       // or it would find a voter that does not exist.
       add_peer(c, 1, 0);
     },
     "config error: cluster bootstrap config must contain at least one voter"},
    {"learner node with voter peer",
     [](NodeConfig* c) {
       c->node_role = 1;
       // One voter among the peers is enough, even though the node being configured is a learner
       // itself.
       add_peer(c, 2, 0);
     },
     nullptr},
    {"replica count 127", [](NodeConfig* c) { c->replica_count = 127; }, nullptr},
    {"replica count 128", [](NodeConfig* c) { c->replica_count = 128; }, "config error: replica_count too large"},
    {"async flush single voter", [](NodeConfig* c) { c->async_flush = 1; },
     "config error: async_flush=1 with a single voter (majority=1) requires allow_single_node_async_ack_loss=1: the "
     "leader's own pwrite-only ack settles quorum, so an acknowledged write can have no durable copy. Learners do not "
     "count toward quorum."},
    {"async flush single voter, loss accepted",
     [](NodeConfig* c) {
       c->async_flush = 1;
       // The same single-voter record as in the row above, now with the loss accepted explicitly.
       // The risk is unchanged; the switch records that the operator has chosen it.
       c->allow_single_node_async_ack_loss = 1;
     },
     nullptr},
    {"async flush two voters",
     [](NodeConfig* c) {
       c->async_flush = 1;
       // Two voters need a majority of 2, so the leader's own acknowledgement no longer settles
       // the quorum by itself and the switch is not needed.
       add_peer(c, 2, 0);
     },
     nullptr},
    {"async flush, learner peer does not count",
     [](NodeConfig* c) {
       c->async_flush = 1;
       // A learner leaves the voter count at 1 and the majority at 1, so the refusal is the same
       // as with no peer at all. The role passed here is the one difference from the accepted row
       // above.
       add_peer(c, 2, 1);
     },
     "config error: async_flush=1 with a single voter (majority=1) requires allow_single_node_async_ack_loss=1: the "
     "leader's own pwrite-only ack settles quorum, so an acknowledged write can have no durable copy. Learners do not "
     "count toward quorum."},
};

// Runs each row against its own default record and checks four things: the return code, the exact
// message, that the record is unchanged and that nothing was logged. It uses EXPECT throughout, so
// a failing row does not hide the ones after it.
TEST_F(ConfigValidate, TableOfRules) {
  for (const Case& tc : kCases) {
    // Attaches the row's name to failures inside this loop pass. The checks share the same source
    // lines for all rows, so without it a failure could not be traced to its row.
    SCOPED_TRACE(tc.name);
    auto cfg = defaults();
    tc.mutate(cfg.get());
    // The copy is taken after the mutation and before validation, so the comparison below shows
    // what validation did and not what the row did.
    auto before = std::make_unique<NodeConfig>(*cfg);
    char err[1024];
    // Filling the buffer with x makes the check for an empty message meaningful: it passes only if
    // validation wrote the terminator itself. A fresh buffer might have held a zero in the first
    // byte by chance.
    memset(err, 'x', sizeof(err));
    // Keeps the buffer a valid string even if validation writes nothing, so that EXPECT_STREQ
    // reports a mismatch instead of reading past the end.
    err[sizeof(err) - 1] = '\0';
    // The flash row logs a line. Without clearing here, that line would still be present and fail
    // the following rows, which expect no output.
    g_captured.clear();
    int rc = ledger_config_validate(cfg.get(), err, sizeof(err));
    if (tc.expected == nullptr) {
      // Success means both a return code of 0 and an emptied buffer. A caller may therefore look
      // at either one, and a change that left old text behind would be caught on the next line.
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(err, "");
    } else {
      EXPECT_EQ(rc, -1);
      // Compares the full text, so a change in wording, numbers or punctuation needs the same
      // change in the table.
      EXPECT_STREQ(err, tc.expected);
    }
    // Compares all bytes of the record, so a validator that filled in a default or normalised a
    // text would be noticed even in a field the row never mentions.
    EXPECT_EQ(memcmp(before.get(), cfg.get(), sizeof(NodeConfig)), 0) << "validation changed the record";
    // Tests the back end's text and not the row's name, so any further row that uses flash would
    // be exempt as well. The line that flash logs is checked in
    // RetiredFlashBackendLogsTheMigrationPath.
    if (strcmp(cfg->dedup_backend, "flash") != 0) {
      EXPECT_TRUE(g_captured.empty()) << "only the flash check logs";
    }
  }
}

// Takes one record through the steps an operator would follow: a wildcard address fails the bind
// rule, allowing the bind uncovers the cluster-transport rule, and full TLS settings make it pass.
// The same record is reused, so each step keeps the changes before it.
TEST_F(ConfigValidate, WildcardBindFailsAtBindCheckThenAtClusterTransport) {
  auto cfg = defaults();
  char err[1024];
  set_text(cfg->node_addr, "0.0.0.0:7700");
  ASSERT_EQ(ledger_config_validate(cfg.get(), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "config error: non-loopback raw TCP bind requires security_allow_non_loopback_bind=1");

  // Allows the bind and nothing else. This answers the first refusal but does not secure the
  // fabric and heartbeat ports, so validation now gets as far as the next rule.
  cfg->security_allow_non_loopback_bind = 1;
  ASSERT_EQ(ledger_config_validate(cfg.get(), err, sizeof(err)), -1);
  // Only the start of the message is compared, since its full text is already checked in the
  // table. The prefix is written twice, once as the text and once for its length, so an edit has
  // to change both.
  EXPECT_EQ(strncmp(err,
                    "config error: fabric/heartbeat ports reachable beyond loopback (node_addr=0.0.0.0:7700) with "
                    "network_mtls_required=0",
                    strlen("config error: fabric/heartbeat ports reachable beyond loopback (node_addr=0.0.0.0:7700) "
                           "with network_mtls_required=0")),
            0)
      << err;

  secure_transport(cfg.get());
  EXPECT_EQ(ledger_config_validate(cfg.get(), err, sizeof(err)), 0) << err;
}

// The flash back end is refused through two channels: a short message in the caller's buffer,
// checked in the table, and a longer log line with the migration steps, checked here.
TEST_F(ConfigValidate, RetiredFlashBackendLogsTheMigrationPath) {
  auto cfg = defaults();
  set_text(cfg->dedup_backend, "flash");
  char err[1024];
  ASSERT_EQ(ledger_config_validate(cfg.get(), err, sizeof(err)), -1);
  // An ASSERT and not an EXPECT, because the lines below read g_captured[0] and an empty vector
  // would make that undefined behaviour. It also requires that the refusal is logged once.
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].level, LOG_LEVEL_ERROR);
  EXPECT_EQ(g_captured[0].component, "config");
  EXPECT_EQ(g_captured[0].event, "dedup_backend_retired");
  // The logged text differs from the buffer's text: it is longer and ends in a newline, and both
  // are part of the comparison.
  EXPECT_EQ(
      g_captured[0].message,
      "config error: dedup_backend=\"flash\" has been retired and is no longer accepted. Supported backends: "
      "\"run\" (bounded RAM, on-disk immutable-run cold tier -- the replacement for flash) and \"memory\" "
      "(resident). This build never falls back to another backend on its own: a data directory written by flash "
      "holds evicted idempotency identities only flash can read, and reopening it any other way would re-admit "
      "those transfers. If this node never ran flash, set dedup_backend = \"run\" (or \"memory\") and remove the "
      "dedup_flash_*/dedup_bloom_* keys. If it did, this build cannot read the identities its flash tier holds: move "
      "that node's data directory away and re-seed the node from a peer that runs dedup_backend=\"run\", or restore "
      "it from a backup taken on a node without the flash tier. Do not delete the flash directory by hand: without "
      "it the node would accept those transfers again.\n");
}

// Checks that the environment can supply the key when the record names none. An empty variable
// counts as unset, a hex key or a file path is enough by itself, and an empty hex variable does
// not hide a file path. The fixture puts the variables back afterwards.
TEST_F(ConfigValidate, EnvironmentKeySources) {
  const char* const no_key = "config error: storage_encryption_enabled requires a key hex or key file";
  // A null pointer means that the variable is removed, and an empty string means that it is set to
  // nothing. The two are kept apart because both states occur in practice and validation has to
  // treat them alike.
  struct EnvCase {
    const char* hex;   // nullptr: unset
    const char* file;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, no_key},
      {"", "", no_key},
      {kHex64, nullptr, nullptr},
      {nullptr, "/run/secrets/master.key", nullptr},
      {"", "/run/secrets/master.key", nullptr},
  };
  for (const EnvCase& ec : cases) {
    // The null checks come before the concatenation because appending a null pointer to a
    // std::string is undefined. The text shows both inputs, since the rows have no names of their
    // own.
    SCOPED_TRACE(std::string("hex=") + (ec.hex ? ec.hex : "(unset)") + " file=" + (ec.file ? ec.file : "(unset)"));
    // The variable is either set or removed for each row, because a value from the row before
    // would still be there. The third row sets a hex key, for example, and the fourth needs it
    // gone to show that the file path alone is enough.
    if (ec.hex != nullptr) {
      setenv(kKeyEnvHex, ec.hex, 1);
    } else {
      unsetenv(kKeyEnvHex);
    }
    if (ec.file != nullptr) {
      setenv(kKeyEnvFile, ec.file, 1);
    } else {
      unsetenv(kKeyEnvFile);
    }
    auto cfg = defaults();
    // Encryption is the one change to the record and both of its key fields stay at their
    // defaults, so a pass can come only from the variables.
    cfg->storage_encryption_enabled = 1;
    char err[256];
    int rc = ledger_config_validate(cfg.get(), err, sizeof(err));
    if (ec.expected == nullptr) {
      EXPECT_EQ(rc, 0) << err;
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err, ec.expected);
    }
  }
}

// Checks the buffer contract for ordinary, tiny, zero and null buffers. The return code is -1 in
// each case, so a caller learns of the refusal even when there is no room for the message.
TEST_F(ConfigValidate, MessageIsCutToTheBuffer) {
  auto cfg = defaults();
  cfg->node_id = 0;  // "config error: node_id must be >= 1"
  char buf[32];
  // The marker character does not occur in the message, so any byte that validation writes can be
  // told from one it left alone.
  memset(buf, '#', sizeof(buf));
  // The size passed is 16 although the array has 32 bytes. That leaves room for 15 characters and
  // the terminator, and "config error: n" is exactly 15 characters long. The unused half then
  // shows whether the given size was respected.
  ASSERT_EQ(ledger_config_validate(cfg.get(), buf, 16), -1);
  EXPECT_STREQ(buf, "config error: n");
  for (size_t i = 16; i < sizeof(buf); i++) {
    EXPECT_EQ(buf[i], '#') << "wrote past the given size at " << i;
  }

  memset(buf, '#', sizeof(buf));
  // With one byte there is room for the terminator alone, so the result is an empty string and the
  // second byte keeps its marker.
  ASSERT_EQ(ledger_config_validate(cfg.get(), buf, 1), -1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');

  // Refilled because the step before wrote a terminator into the first byte, and the next check
  // needs to see the marker there.
  memset(buf, '#', sizeof(buf));
  // A size of 0 allows no write at all, not even the terminator, although the pointer is valid.
  EXPECT_EQ(ledger_config_validate(cfg.get(), buf, 0), -1);
  EXPECT_EQ(buf[0], '#');
  // A null buffer is allowed together with size 0, for a caller that wants the verdict without the
  // text.
  EXPECT_EQ(ledger_config_validate(cfg.get(), nullptr, 0), -1);
}

// Shows that the TLS rules ask the installed probe for each validation: the answer is switched
// within the test and the result follows it.
TEST_F(ConfigValidate, TlsSettingsFollowTheTlsAnswer) {
  ledger_config_set_tls_probe(tls_not_built_in);
  char err[256];
  auto cfg = defaults();
  EXPECT_EQ(ledger_config_validate(cfg.get(), err, sizeof(err)), 0) << err;  // no TLS asked for: no refusal
  // Supplies the certificate, key and CA paths, so the settings are complete and the probe's
  // negative answer is the one ground for refusal.
  secure_transport(cfg.get());
  ASSERT_EQ(ledger_config_validate(cfg.get(), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "config error: network_tls_enabled requires an OpenSSL-enabled build");
  // A fresh record drops the client TLS settings, so the heartbeat's own switch is tested and the
  // message has to name that setting.
  cfg = defaults();
  cfg->heartbeat_tls_enabled = 1;
  ASSERT_EQ(ledger_config_validate(cfg.get(), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "config error: heartbeat_tls_enabled requires an OpenSSL-enabled build");
  // The same record with a positive answer is still refused, now for its certificate. It lacked
  // the certificate before as well, so the build check comes ahead of the file checks.
  ledger_config_set_tls_probe(tls_built_in);
  EXPECT_EQ(ledger_config_validate(cfg.get(), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "config error: heartbeat_tls_enabled requires network_tls_cert_file");
}

// Without the probe the answer is unknown: a record that asks for TLS stops the process instead of being judged
// on a guess, while one that does not is validated as before.
TEST_F(ConfigValidate, TlsSettingsWithoutTheProbeHalt) {
  // In this style GoogleTest starts the test binary again for the death check instead of
  // continuing in a forked copy. The child runs this test from its beginning, including SetUp, so
  // what comes before the death check has to work a second time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Removes the answer that SetUp installed. The default record on the lines below still passes,
  // which shows that the probe is not needed until a record asks for TLS.
  ledger_config_set_tls_probe(nullptr);
  char err[256];
  auto cfg = defaults();
  EXPECT_EQ(ledger_config_validate(cfg.get(), err, sizeof(err)), 0) << err;
  secure_transport(cfg.get());
  // The call runs in a child process, so the halt does not end the test run. The text is matched
  // against what the child wrote to its error output, which means the process has to stop on this
  // very check and not for some other reason.
  EXPECT_DEATH(ledger_config_validate(cfg.get(), err, sizeof(err)), "invariant failed: probe != nullptr");
}

// A caller may reuse one buffer for several calls. An accepted record has to clear it, or the
// refusal from an earlier call would look like a current one.
TEST_F(ConfigValidate, PassEmptiesTheBuffer) {
  auto cfg = defaults();
  char buf[64];
  // Starts with a real string in the buffer, so the empty result below can come only from
  // validation overwriting it.
  snprintf(buf, sizeof(buf), "stale message");
  ASSERT_EQ(ledger_config_validate(cfg.get(), buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "");
  // Clearing the buffer must also respect a size of 0: with a null pointer there is nothing to
  // write to, and the accepted record still returns 0.
  EXPECT_EQ(ledger_config_validate(cfg.get(), nullptr, 0), 0);
}

}  // namespace
