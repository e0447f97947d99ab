// Configuration validation: single values against their ranges and keys against each other, including the
// exposure rules that keep credentials, replication and votes off unauthenticated networks.
// Invariant: checks run in one fixed order, the first failure alone is reported, and the record is never changed.
// Called by every program after the file and the environment are applied, before any data directory is opened.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "foundation/ledger_assert.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_config_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_role.h"

namespace {

// Per process: whether TLS can be served is a property of the build; every opener installs the same probe.
std::atomic<LedgerConfigTlsProbe> g_config_tls_probe{nullptr};

// The security layer's answer through the installed probe; without one the answer is unknown, and guessing it
// would let a build that cannot serve TLS accept TLS settings (or refuse them on one that can).
bool tls_available() {
  // The acquire load pairs with the release store in ledger_config_set_tls_probe, so whatever the
  // installing thread wrote before the store is visible when the probe runs here.
  LedgerConfigTlsProbe probe = g_config_tls_probe.load(std::memory_order_acquire);
  // A missing probe is a mistake in the calling program, not in the configuration, so it is
  // asserted and not reported through err. The function is reached only when network TLS or
  // heartbeat TLS is on, so a plain-text configuration validates without a probe.
  LEDGER_ASSERT(probe != nullptr && "install the TLS probe (ledger_config_set_tls_probe) before validating");
  return probe() != 0;
}

// Writes the message cut to the buffer and returns -1, so a failing check reads `return fail(...)`.
__attribute__((format(printf, 3, 4))) int fail(char* err, size_t err_size, const char* fmt, ...) {
  // Callers may pass no buffer and still get the verdict. With a size of at least 1, vsnprintf
  // ends the text with a terminator even when it cuts it.
  if (err != nullptr && err_size > 0) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(err, err_size, fmt, args);
    va_end(args);
  }
  return -1;
}

// An unset text is the empty string. The pointer itself must not be null, because the first
// character is read unchecked.
bool is_set(const char* text) { return text[0] != '\0'; }

// Clears the lowest set bit and looks for a remainder: 8 & 7 is 0, while 12 & 11 leaves 8. Zero
// needs its own test because 0 & anything is 0; callers rely on this to refuse 0 as well.
bool is_pow2(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Compares character ranges directly, so the locale plays no part and a negative char is simply
// not a digit.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The exact length is settled first, so the loop never reads past the terminator and a longer text
// cannot pass on its first characters.
bool is_hex_text(const char* text, size_t length) {
  if (strlen(text) != length) return false;
  for (size_t i = 0; i < length; i++) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

// Matches whole words and is case-sensitive, so "Run" is not "run", and an empty text matches no
// word in the tables used here. The count is passed by hand: adding a word to a table means
// raising the number at its call too.
bool is_one_of(const char* text, const char* const* words, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (strcmp(text, words[i]) == 0) return true;
  }
  return false;
}

// A port that is wholly a decimal number from 1 to 65535 (no sign, no spaces, nothing after the digits).
bool port_is_valid(const char* text) {
  if (text[0] == '\0') return false;
  uint32_t value = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + uint32_t(*p - '0');
    // Testing after each digit keeps value at 65535 or less before the next multiplication, so a
    // very long digit string cannot wrap around to a valid port. "65536" becomes 6553 * 10 + 6 and
    // is refused at its last digit. Leading zeros do no harm: "0080" is 80.
    if (value > 65535) return false;
  }
  return value >= 1;
}

// Either switch counts, because check_exposure asks this before check_security has enforced that
// authenticated clients also need mTLS.
bool client_auth_on(const NodeConfig* c) {
  return c->network_mtls_required || c->network_require_authenticated_clients;
}

// Looks only at whether a key file or an issuer is named; nothing is opened or contacted.
bool credential_backend_set(const NodeConfig* c) { return is_set(c->api_key_file) || is_set(c->oidc_issuer); }

// The field has three states: inherit, 0 for off, and on. Inherit is not an operator's own choice,
// so it returns false even when the effective value turns out to be on.
bool explicitly_on(uint8_t tri) { return tri != LEDGER_CONFIG_TRI_INHERIT && tri != 0; }

// A variable that is exported but empty counts as not set, so it cannot stand in for a key source.
const char* env_nonempty(const char* name) {
  const char* value = getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// Several of these knobs use 0 for off, unlimited or automatic, so their tests are written to let
// 0 through and refuse only the band between 0 and the smallest useful value.
int check_resources_and_dedup_limits(const NodeConfig* c, char* err, size_t n) {
  if (c->memory_fit_check > 2)
    return fail(err, n, "config error: memory_fit_check=%u: 0 (off), 1 (warn) or 2 (refuse to start)",
                c->memory_fit_check);
  if (c->memory_fit_headroom_pct > 90)
    return fail(err, n, "config error: memory_fit_headroom_pct=%u: at most 90", c->memory_fit_headroom_pct);
  if (c->auth_max_failures_per_conn > 1000000)
    return fail(err, n, "config error: auth_max_failures_per_conn=%u: 0 (unlimited) or 1..%u",
                c->auth_max_failures_per_conn, 1000000u);
  if (c->auth_failure_delay_ms > 1000)
    return fail(err, n,
                "config error: auth_failure_delay_ms=%u: 0 (no delay) or 1..%u -- each failure reply waits this x "
                "the connection's failure count, capped at %u ms",
                c->auth_failure_delay_ms, 1000u, 1000u);
  // 67108863 is one byte short of 64 MiB (64 * 1024 * 1024 = 67108864), so exactly 64 MiB passes
  // and 0 still means off.
  if (c->memory_budget_bytes >= 1 && c->memory_budget_bytes <= 67108863)
    return fail(err, n,
                "config error: memory_budget_bytes=%llu: 0 (off) or at least 64 MiB -- a budget below the process's "
                "own idle footprint closes admission at once and never reopens",
                (unsigned long long)c->memory_budget_bytes);
  if (c->memory_budget_pct > 100)
    return fail(err, n, "config error: memory_budget_pct=%u: 0 (off) to 100 (of the machine's memory limit)",
                c->memory_budget_pct);
  // Has no exemption for 0: the field must hold 50..99 even when both memory budgets are off.
  if (c->memory_budget_resume_pct < 50 || c->memory_budget_resume_pct > 99)
    return fail(err, n,
                "config error: memory_budget_resume_pct=%u: 50..99 (admission reopens below this %% of the budget)",
                c->memory_budget_resume_pct);
  // 1099511627776 is 2 to the power of 40.
  const unsigned long long hot_limit_max = 1099511627776ULL;
  if (c->dedup_hot_hard_limit_entries > hot_limit_max)
    return fail(err, n,
                "config error: dedup_hot_hard_limit_entries=%llu: 0 (off) or at most %llu -- no host holds that many "
                "resident identities (audit cc3e488e P3)",
                (unsigned long long)c->dedup_hot_hard_limit_entries, hot_limit_max);
  // 16777216 is 2 to the power of 24. At the roughly 160 B per identity given in the message, a
  // batch of that size takes about 2.5 GiB of heap while it is published.
  if (c->dedup_evict_adaptive_max_batch > 16777216)
    return fail(err, n,
                "config error: dedup_evict_adaptive_max_batch=%u: 0 (auto: 16 x dedup_evict_max_batch, bounded) or "
                "at most %u identities per D1 publish -- each costs ~160 B of transient heap while it is published "
                "(audit a1d21b41 P3)",
                c->dedup_evict_adaptive_max_batch, 16777216u);
  // Zero selects the default and has to be excluded first, since it would otherwise fail the lower
  // bound of 10.
  if (c->dedup_evict_publish_max_ms != 0 &&
      (c->dedup_evict_publish_max_ms < 10 || c->dedup_evict_publish_max_ms > 60000))
    return fail(err, n,
                "config error: dedup_evict_publish_max_ms=%u: 0 (1000 ms) or %u..%u -- a D1 publish slower than this "
                "halves the adaptive batch; below %u ms every fsync would, above %u ms none would (audit a1d21b41 P3)",
                c->dedup_evict_publish_max_ms, 10u, 60000u, 10u, 60000u);
  return 0;
}

// The one check that also logs: an operator upgrading a flash node needs to know what to do, not only a refusal.
int check_retired_backend(const NodeConfig* c, char* err, size_t n) {
  // Must run before check_dedup, whose word list would refuse "flash" too, but with a general
  // message that says nothing about the identities held in the data directory.
  if (strcmp(c->dedup_backend, "flash") != 0) return 0;
  // The full advice goes to the log because the caller's buffer may be short and fail cuts what
  // does not fit. The text is passed through "%s" so that it is never read as a format string.
  ledger_log_message(
      LOG_LEVEL_ERROR, "config", "dedup_backend_retired", "%s",
      "config error: dedup_backend=\"flash\" has been retired and is no longer accepted. Supported backends: \"run\" "
      "(bounded RAM, on-disk immutable-run cold tier -- the replacement for flash) and \"memory\" (resident). This "
      "build never falls back to another backend on its own: a data directory written by flash holds evicted "
      "idempotency identities only flash can read, and reopening it any other way would re-admit those transfers. If "
      "this node never ran flash, set dedup_backend = \"run\" (or \"memory\") and remove the "
      "dedup_flash_*/dedup_bloom_* "
      "keys. If it did, this build cannot read the identities its flash tier holds: move that node's data directory "
      "away and re-seed the node from a peer that runs dedup_backend=\"run\", or restore it from a backup taken on a "
      "node without the flash tier. Do not delete the flash directory by hand: without it the node would accept "
      "those transfers again.\n");
  return fail(
      err, n,
      "config error: dedup_backend=\"flash\" has been retired; use \"run\" (bounded cold tier) or \"memory\". A data "
      "directory written by flash must be re-seeded from a peer with dedup_backend=\"run\" or restored from a backup "
      "without that tier");
}

int check_identity_and_ports(const NodeConfig* c, char* err, size_t n) {
  // Applies only when both knobs are set, since 0 in either one skips the comparison. The queue
  // must be strictly larger: with a lag limit of 1000, a depth of 1000 is refused and 1001 passes.
  if (c->write_admit_max_peer_lag != 0 && c->repl_apply_queue_depth != 0 &&
      c->repl_apply_queue_depth <= c->write_admit_max_peer_lag)
    return fail(err, n,
                "config error: repl_apply_queue_depth (%u) must exceed write_admit_max_peer_lag (%u): a follower whose "
                "apply queue is smaller than the shed threshold rejects replication before admission control can shed "
                "for it, which costs the leader its quorum",
                c->repl_apply_queue_depth, c->write_admit_max_peer_lag);
  if (c->node_id == 0) return fail(err, n, "config error: node_id must be >= 1");
  if (c->join_sync_verify_voters == 0)
    return fail(err, n,
                "config error: join_sync_verify_voters must be >= 1: it is how many voters must agree on a history "
                "partition before a joiner trusts it (1 trusts a single voter; keep the default 2)");
  // Splits at the last colon, so "[::1]:9000" yields port 9000 and gets as far as the bind check,
  // whose message explains why IPv6 is refused.
  const char* colon = strrchr(c->node_addr, ':');
  if (colon == nullptr) return fail(err, n, "config error: node_addr must be host:port");
  // A port with anything but digits after them would bind something other than what the operator wrote.
  if (!port_is_valid(colon + 1)) return fail(err, n, "config error: node_addr port must be > 0");
  // port_is_valid has already proved 1..65535, so strtoul can neither fail nor overflow. The
  // number is kept for the clash test against the other three ports.
  uint32_t node_port = uint32_t(strtoul(colon + 1, nullptr, 10));
  char bind_host[64];
  // Only the return code matters here; the host text written to the buffer is not used afterwards.
  if (ledger_config_node_bind_host(c->node_addr, bind_host, sizeof(bind_host)) != 0)
    return fail(err, n,
                "config error: node_addr \"%s\" is not bindable: every listener binds exactly this host over IPv4, so "
                "it must be an IPv4 address or localhost (= 127.0.0.1). IPv6 (e.g. [::1]) and hostnames are refused "
                "rather than bound as 0.0.0.0; use 127.0.0.1 or the node's IPv4 address",
                c->node_addr);
  // Binding port 0 makes the system pick any free port, which peers and clients would have no way
  // to know.
  if (c->fabric_port == 0) return fail(err, n, "config error: fabric_port must be > 0");
  if (c->heartbeat_port == 0) return fail(err, n, "config error: heartbeat_port must be > 0");
  if (c->query_port == 0) return fail(err, n, "config error: query_port must be > 0");
  // Every listener binds the same host, so two equal ports would collide when the second one
  // binds. Four ports make six pairs: three are compared here one by one, and the node_addr port
  // is then compared with the other three at once.
  if (c->fabric_port == c->heartbeat_port)
    return fail(err, n, "config error: fabric_port and heartbeat_port must differ");
  if (c->fabric_port == c->query_port) return fail(err, n, "config error: fabric_port and query_port must differ");
  if (c->heartbeat_port == c->query_port)
    return fail(err, n, "config error: heartbeat_port and query_port must differ");
  if (node_port == c->fabric_port || node_port == c->heartbeat_port || node_port == c->query_port)
    return fail(err, n, "config error: node_addr port must differ from fabric_port, heartbeat_port, and query_port");
  return 0;
}

// One peer endpoint table (heartbeat or fabric): each set entry needs its peer and a host:port with a real port.
int check_peer_endpoints(const NodeConfig* c, const char (*endpoints)[64], const char* kind, char* err, size_t n) {
  // The peer id is the table index, and node ids start at 1, so slot 0 is skipped.
  for (uint32_t id = 1; id < LEDGER_CONFIG_PEER_SLOTS; id++) {
    const char* text = endpoints[id];
    if (!is_set(text)) continue;
    // An endpoint only refines a peer that already exists. Without the peer entry it would give a
    // port to a node that is not part of the cluster.
    if (!is_set(c->peer_addr[id])) return fail(err, n, "config error: peer_%u_%s requires peer_%u", id, kind, id);
    const char* colon = strrchr(text, ':');
    // The second condition refuses an empty host such as ":7000". The host itself is not looked
    // up, so a misspelled name is not noticed here.
    if (colon == nullptr || colon == text) return fail(err, n, "config error: peer_%u_%s must be host:port", id, kind);
    if (!port_is_valid(colon + 1)) return fail(err, n, "config error: peer_%u_%s port must be 1..65535", id, kind);
  }
  return 0;
}

// Asks two separate questions: whether the client port can be reached from outside, and whether
// the fabric and heartbeat ports can. A loopback node_addr skips the first group but not the
// second. Both are asked before check_security, so an operator hears about an open port before
// hearing about a missing certificate file.
int check_exposure(const NodeConfig* c, char* err, size_t n) {
  const bool node_exposed = cfg_bind_host_is_wildcard_or_non_loopback(c->node_addr) != 0;
  // The switch only permits the wider bind. It lifts none of the checks that follow, which ask for
  // TLS or client authentication on that same bind.
  if (node_exposed && !c->security_allow_non_loopback_bind)
    return fail(err, n, "config error: non-loopback raw TCP bind requires security_allow_non_loopback_bind=1");
  if (node_exposed) {
    if (credential_backend_set(c) && !c->network_tls_enabled)
      return fail(err, n,
                  "config error: credential auth backend (api_key_file/oidc_issuer) on an exposed bind requires "
                  "network_tls_enabled=1 — refusing to send credentials in cleartext");
    // Relies on the numeric order of the roles: everything above LEDGER_ROLE_READ_ONLY counts as
    // privileged, so a new role must be placed on the correct side of it. Only the two switches in
    // client_auth_on satisfy this test; naming a key file or an issuer does not.
    if (!client_auth_on(c) && c->unauthenticated_role > LEDGER_ROLE_READ_ONLY)
      return fail(err, n,
                  "config error: exposed bind grants a PRIVILEGED anonymous role "
                  "(unauthenticated_role=exporter/operator/admin) to anyone who can reach the port. TLS encrypts the "
                  "channel but does NOT authenticate the client — require client authentication "
                  "(network_mtls_required=1 or network_require_authenticated_clients=1), or lower unauthenticated_role "
                  "to read-only/denied");
    // The strict mode needs both halves. TLS with only api_key_file set passes, TLS alone fails,
    // and mTLS with TLS off fails. Unlike the anonymous role test, a credential backend counts as
    // client authentication here.
    if (c->security_require_secure_ingress &&
        (!c->network_tls_enabled || !(client_auth_on(c) || credential_backend_set(c))))
      return fail(err, n,
                  "config error: security_require_secure_ingress=1: exposed bind requires network_tls_enabled=1 AND "
                  "client authentication (network_mtls_required / network_require_authenticated_clients / api_key_file "
                  "/ oidc_issuer)");
  }
  char exposed[160];
  // Does not depend on node_exposed, and security_allow_non_loopback_bind does not lift it. The
  // helper fills the buffer with the text that the three messages below print to show what is
  // reachable.
  if (ledger_config_cluster_transport_exposed(c, exposed, sizeof(exposed))) {
    if (!c->network_mtls_required)
      return fail(err, n,
                  "config error: fabric/heartbeat ports reachable beyond loopback (%s) with network_mtls_required=0: "
                  "the fabric port grants cluster-admin, so any host reaching it could write and inject replication "
                  "past the role gate (single nodes included). Fix: set network_tls_enabled=1, "
                  "network_mtls_required=1 + network_tls_cert_file/_key_file/_ca_file (a CA-signed cert per node); or "
                  "bind node_addr (and all peer addresses) to 127.0.0.1",
                  exposed);
    // An empty transport passes, because the later heartbeat check treats it like TCP.
    if (is_set(c->heartbeat_transport) && strcmp(c->heartbeat_transport, "tcp") != 0)
      return fail(err, n,
                  "config error: cluster heartbeat is reachable beyond loopback (%s) over heartbeat_transport=\"udp\", "
                  "which cannot be authenticated. Fix: use heartbeat_transport=\"tcp\" (mTLS), or bind the cluster to "
                  "127.0.0.1",
                  exposed);
    // network_mtls_required is known to be on by now and the heartbeat inherits it, so what gets
    // this far is an explicit heartbeat_mtls_required=0.
    if (!ledger_config_heartbeat_mtls_effective(c))
      return fail(err, n,
                  "config error: cluster heartbeat is reachable beyond loopback (%s) but heartbeat_mtls_required=0, so "
                  "votes/heartbeats are unauthenticated. Fix: remove the heartbeat_mtls_required=0 override (it "
                  "inherits network_mtls_required=1)",
                  exposed);
  }
  return 0;
}

// Checks that switches which depend on each other are set together and that the files they need
// are named. No certificate or key file is opened, so a wrong path shows up only when the file is
// used.
int check_security(const NodeConfig* c, char* err, size_t n) {
  if (c->storage_encryption_enabled) {
    // 64 hex characters are 32 bytes. An empty value is not an error yet, because the key may come
    // from another source.
    if (is_set(c->storage_encryption_key_hex) && !is_hex_text(c->storage_encryption_key_hex, 64))
      return fail(err, n, "config error: storage_encryption_key_hex must be 64 hex characters");
    // Any one of four sources is enough: the two configuration keys or the two environment
    // variables. The message names no value, so key text never reaches the error buffer.
    if (!is_set(c->storage_encryption_key_hex) && !is_set(c->storage_encryption_key_file) &&
        env_nonempty("OBRIDB_STORAGE_ENCRYPTION_KEY_HEX") == nullptr &&
        env_nonempty("OBRIDB_STORAGE_ENCRYPTION_KEY_FILE") == nullptr)
      return fail(err, n, "config error: storage_encryption_enabled requires a key hex or key file");
  }
  if (c->network_mtls_required && !c->network_tls_enabled)
    return fail(err, n, "config error: network_mtls_required requires network_tls_enabled=1");
  // With both switches on, a caller without an identity must get nothing, so any anonymous role
  // other than denied contradicts the setting.
  if (c->network_mtls_required && c->network_require_authenticated_clients &&
      c->unauthenticated_role != LEDGER_ROLE_DENIED)
    return fail(err, n,
                "config error: network_require_authenticated_clients=1 requires unauthenticated_role=\"denied\"");
  // Names the first missing step. With TLS off the operator is told to enable TLS; once it is on,
  // the next run asks for mTLS.
  if (c->network_require_authenticated_clients && !c->network_mtls_required)
    return c->network_tls_enabled
               ? fail(err, n, "config error: network_require_authenticated_clients requires network_mtls_required=1")
               : fail(err, n, "config error: network_require_authenticated_clients requires network_tls_enabled=1");
  // A hand-built record could carry a count past the table; never read beyond it.
  const uint32_t grant_count =
      c->role_grant_count < LEDGER_CONFIG_ROLE_GRANTS ? c->role_grant_count : LEDGER_CONFIG_ROLE_GRANTS;
  // The grants must fill the table from index 0 without holes: a count of 3 with an empty pattern
  // at index 1 is refused, even if index 2 is set.
  for (uint32_t i = 0; i < grant_count; i++) {
    if (!is_set(c->role_grants[i].pattern))
      return fail(err, n, "config error: role_grant index has empty pattern (sparse indices not supported)");
  }
  if (c->audit_log_strict_fail_closed && !c->audit_log_enabled)
    return fail(err, n, "config error: audit_log_strict_fail_closed=1 requires audit_log_enabled=1");
  if ((c->audit_watermark_interval_ns != 0 || c->audit_stream_enabled) && !c->audit_log_enabled)
    return fail(err, n, "config error: audit_watermark_interval_ns / audit_stream_enabled require audit_log_enabled=1");
  // The key matters only when watermarks are on. Length and digits are tested separately just to
  // give different messages; is_hex_text alone would refuse both cases.
  if (c->audit_watermark_interval_ns != 0) {
    if (strlen(c->audit_watermark_hmac_key_hex) != 64)
      return fail(err, n, "config error: audit_watermark_hmac_key_hex must be 64 hex characters (32-byte HMAC key)");
    if (!is_hex_text(c->audit_watermark_hmac_key_hex, 64))
      return fail(err, n, "config error: audit_watermark_hmac_key_hex must be 64 hex characters (got non-hex char)");
  }
  if (c->network_tls_enabled) {
    // Comes before the file checks, since supplying certificates would not help a build that
    // cannot serve TLS.
    if (!tls_available())
      return fail(err, n, "config error: network_tls_enabled requires an OpenSSL-enabled build");
    if (!is_set(c->network_tls_cert_file))
      return fail(err, n, "config error: network_tls_enabled requires network_tls_cert_file");
    if (!is_set(c->network_tls_key_file))
      return fail(err, n, "config error: network_tls_enabled requires network_tls_key_file");
    // The CA file is needed only for mTLS, where it is what the other side's certificate is
    // checked against.
    if (c->network_mtls_required && !is_set(c->network_tls_ca_file))
      return fail(err, n, "config error: network_mtls_required requires network_tls_ca_file");
  }
  // Uses the effective value, so it also catches mTLS that the heartbeat merely inherits from the
  // network setting. The UDP branch in check_consensus_and_heartbeat looks only at explicit
  // overrides.
  if (ledger_config_heartbeat_mtls_effective(c) && strcmp(c->heartbeat_transport, "udp") == 0)
    return fail(err, n,
                "config error: heartbeat mTLS requires heartbeat_transport=tcp (UDP heartbeat is unauthenticated)");
  return 0;
}

// Covers storage sizes first, then history retention, then reservation expiry. Later checks lean
// on the results: check_wal compares pinned segments with the counts bounded here, and check_dedup
// compares shards with a partition_count already known to be a power of two.
int check_sizing_and_history(const NodeConfig* c, char* err, size_t n) {
  const unsigned long long bulk_min = 16777216ULL;
  // The lower test is ">= 1" so that 0 still means off. Anything from 1 to one byte under 16 MiB
  // per second is refused.
  if (c->io_bulk_write_budget_bytes_per_sec >= 1 && c->io_bulk_write_budget_bytes_per_sec < bulk_min)
    return fail(err, n,
                "config error: io_bulk_write_budget_bytes_per_sec must be 0 (off) or >= %llu (one 16 MiB writeback "
                "window per second); got %llu",
                bulk_min, (unsigned long long)c->io_bulk_write_budget_bytes_per_sec);
  if (c->io_bulk_read_budget_bytes_per_sec >= 1 && c->io_bulk_read_budget_bytes_per_sec < bulk_min)
    return fail(err, n,
                "config error: io_bulk_read_budget_bytes_per_sec must be 0 (off) or >= %llu (16 MiB/s); got %llu",
                bulk_min, (unsigned long long)c->io_bulk_read_budget_bytes_per_sec);
  // Settles only the shape of the number and that it is not 0. The upper limit of 4096 comes
  // later, in check_forwarding_and_memory.
  if (!is_pow2(c->partition_count)) return fail(err, n, "config error: partition_count must be power of 2");
  if (!is_pow2(c->hot_ring_slots)) return fail(err, n, "config error: hot_ring_slots must be a power of 2 and > 0");
  if (c->max_accounts == 0) return fail(err, n, "config error: max_accounts must be > 0");
  // The field is wider than 32 bits, so the limit is tested explicitly: 4294967295 passes and
  // 4294967296 does not.
  if (c->max_accounts > 4294967295ULL) return fail(err, n, "config error: max_accounts must be <= UINT32_MAX");
  if (c->wal_segment_count < 2) return fail(err, n, "config error: wal_segment_count must be >= 2");
  // The 64 is written out and has to follow WAL_MAX_SEGMENTS if that constant changes. The same
  // holds for the 16384 of SEGMENT_TABLE_MAX below and the 16 of WAL_MAX_LANES in check_wal.
  if (c->wal_segment_count > 64)
    return fail(err, n, "config error: wal_segment_count exceeds WAL_MAX_SEGMENTS compile-time cap");
  if (c->max_segments < 1 || c->max_segments > 16384)
    return fail(err, n, "config error: max_segments must be 1..16384 (SEGMENT_TABLE_MAX)");
  if (c->segment_roll_pct != 0 && (c->segment_roll_pct < 50 || c->segment_roll_pct > 95))
    return fail(err, n, "config error: segment_roll_pct must be 50..95 (0 = default 70)");

  // 20 years * 365 days * 24 hours = 175200.
  if (c->history_retention_hours > 175200)
    return fail(err, n, "config error: history_retention_hours must be <= 175200 (20 years); 0 keeps history forever");
  const bool retention_on = c->history_retention_hours != 0;
  // The purge settings are judged only while retention is on, so a node that keeps history forever
  // may leave them at 0. The upper bound of 86400000 ms is one day.
  if (retention_on && (c->history_purge_interval_ms < 100 || c->history_purge_interval_ms > 86400000))
    return fail(err, n, "config error: history_purge_interval_ms must be 100..86400000 when history retention is on");
  const uint32_t grace = c->history_export_auto_forget_grace_s;
  // LEDGER_CONFIG_GRACE_RETENTION is a marker above the normal range, meaning the retention
  // window, so the refused upper band stops just short of it. 0 and 60 pass, 59 does not. The
  // largest plain value, 630720000 s, is the same 20 years that limits history_retention_hours.
  if ((grace >= 1 && grace <= 59) || (grace > 630720000 && grace < LEDGER_CONFIG_GRACE_RETENTION))
    return fail(err, n,
                "config error: history_export_auto_forget_grace_s must be 0 (off, the default), %u..%u seconds, or "
                "\"retention\" (the retention window, history_retention_hours)",
                60u, 630720000u);
  if (c->idem_recount_interval_s >= 1 && c->idem_recount_interval_s <= 9)
    return fail(err, n, "config error: idem_recount_interval_s must be 0 (boot/install/floor moves only) or >= 10");
  if (retention_on && (c->history_purge_max_segments_per_pass < 1 || c->history_purge_max_segments_per_pass > 1024))
    return fail(err, n, "config error: history_purge_max_segments_per_pass must be 1..1024");
  if (c->disk_min_free_pct > 50)
    return fail(err, n,
                "config error: disk_min_free_pct must be 0..50 (0 with disk_min_free_bytes = 0 turns the free-space "
                "reserve off)");

  // In plain units the default is 100 ms, the minimum 1 ms and the maximum one hour.
  const unsigned long long expiry_default_ns = 100000000ULL;
  const unsigned long long expiry_min_ns = 1000000ULL;
  const unsigned long long expiry_max_ns = 3600000000000ULL;
  if (c->reserve_expiry_interval_ns != 0 &&
      (c->reserve_expiry_interval_ns < expiry_min_ns || c->reserve_expiry_interval_ns > expiry_max_ns))
    return fail(err, n, "config error: reserve_expiry_interval_ns must be 0 (default %llu) or %llu..%llu",
                expiry_default_ns, expiry_min_ns, expiry_max_ns);
  if (c->reserve_expiry_batch_max > 65535)
    return fail(err, n, "config error: reserve_expiry_batch_max must be 0 (one WAL payload's worth) or 1..%u", 65535u);
  if (c->reserve_expiry_inflight_frames > 32)
    return fail(err, n, "config error: reserve_expiry_inflight_frames must be 0 (default %u) or 1..%u", 8u, 32u);
  if (c->reserve_expiry_batch_pause_us > 1000000)
    return fail(err, n, "config error: reserve_expiry_batch_pause_us must be 0..%u", 1000000u);
  return 0;
}

// Mostly independent ranges for batching, CPU use, checkpoints and query output. Where 0 means
// automatic or disabled it is let through; batch_max_count and batch_window_ns have no such
// meaning and must be given real values.
int check_engine(const NodeConfig* c, char* err, size_t n) {
  // This is the general limit. With the "run" dedup backend, check_dedup lowers it to 8192.
  if (c->batch_max_count < 1 || c->batch_max_count > 65536)
    return fail(err, n, "config error: batch_max_count must be 1..65536");
  if (c->cpu_budget > 1024) return fail(err, n, "config error: cpu_budget must be 0 (auto-detect) or 1..1024");
  if (c->batch_stage_concurrency > 1024)
    return fail(err, n, "config error: batch_stage_concurrency must be 0 (auto: effective CPU budget) or 1..1024");
  if (c->query_emit_interval_us >= 1 && c->query_emit_interval_us <= 99)
    return fail(err, n, "config error: query_emit_interval_us must be 0 (disabled) or >= 100");
  // The on/off flags are stored as numbers, so anything but 0 or 1 is refused and not taken to
  // mean on.
  if (c->checkpoint_warm_mirror > 1) return fail(err, n, "config error: checkpoint_warm_mirror must be 0 or 1");
  if (c->checkpoint_warm_feed > 1) return fail(err, n, "config error: checkpoint_warm_feed must be 0 or 1");
  if (c->checkpoint_warm_audit > 1) return fail(err, n, "config error: checkpoint_warm_audit must be 0 or 1");
  if (c->pidx_incremental > 1) return fail(err, n, "config error: pidx_incremental must be 0 or 1");
  if (c->checkpoint_warm_apply_threads > 64)
    return fail(err, n, "config error: checkpoint_warm_apply_threads must be 0..64 (0 and 1: serial)");
  // 0 and 1 are accepted outright, since is_pow2 would refuse 0. From 2 upward only powers of two
  // pass: 64 is fine, while 48 is refused because 48 & 47 leaves 32.
  if (c->checkpoint_prune_sample > 1 && (c->checkpoint_prune_sample > 65536 || !is_pow2(c->checkpoint_prune_sample)))
    return fail(err, n, "config error: checkpoint_prune_sample must be 0, 1 or a power of two <= 65536");
  if (c->query_emit_writer_thread > 1) return fail(err, n, "config error: query_emit_writer_thread must be 0 or 1");
  // The window runs from 0.1 ms to 100 ms. There is no 0 for off here, unlike
  // proxy_batch_window_ns.
  if (c->batch_window_ns < 100000) return fail(err, n, "config error: batch_window_ns too small (min %llu)", 100000ULL);
  if (c->batch_window_ns > 100000000)
    return fail(err, n, "config error: batch_window_ns too large (max %llu)", 100000000ULL);
  return 0;
}

// The timing rules build on each other: heartbeat < minimum election timeout < maximum election
// timeout, clock skew < two heartbeats, and heartbeat I/O timeout < one heartbeat. Settings such
// as heartbeat 50, election 150..300, skew 20 and I/O timeout 40 satisfy them all.
int check_consensus_and_heartbeat(const NodeConfig* c, char* err, size_t n) {
  // Raft spreads election timeouts at random between the two limits so that nodes seldom stand for
  // election together. Equal limits would leave nothing to spread.
  if (c->raft_election_min_ms >= c->raft_election_max_ms)
    return fail(err, n, "config error: raft_election_min_ms must be < raft_election_max_ms");
  // A heartbeat that comes no sooner than the shortest election timeout would let followers start
  // elections against a healthy leader.
  if (c->raft_heartbeat_ms >= c->raft_election_min_ms)
    return fail(err, n, "config error: raft_heartbeat_ms must be < raft_election_min_ms");
  // Multiplied in 64 bits so that doubling cannot wrap. With a heartbeat of 50 ms the fence is 100
  // ms: a skew of 99 leaves a 1 ms lease, while 100 leaves none and is refused. A
  // raft_heartbeat_ms of 0 fails here too, because the fence becomes 0 and no skew is below it.
  const uint64_t voter_fence_ms = 2ULL * c->raft_heartbeat_ms;
  if (c->cluster_clock_skew_max_ms >= voter_fence_ms)
    return fail(err, n,
                "config error: LeaseRead unsafe: cluster_clock_skew_max_ms (%llu) must be < the voter recent-leader "
                "fence 2*raft_heartbeat_ms (%llu); the read lease is the fence minus the skew bound. Either raise "
                "raft_heartbeat_ms or lower cluster_clock_skew_max_ms.",
                (unsigned long long)c->cluster_clock_skew_max_ms, (unsigned long long)voter_fence_ms);
  if (c->cluster_read_index_timeout_ms == 0)
    return fail(err, n, "config error: cluster_read_index_timeout_ms must be > 0");

  // An empty transport is valid and takes the TCP branch below. Only a set value other than the
  // two exact words is an error.
  const bool transport_set = is_set(c->heartbeat_transport);
  const bool udp = strcmp(c->heartbeat_transport, "udp") == 0;
  if (transport_set && strcmp(c->heartbeat_transport, "tcp") != 0 && !udp)
    return fail(err, n, "config error: heartbeat_transport must be lowercase \"tcp\" or \"udp\"");
  // Over UDP only an operator's own override is a conflict; a TLS switch left at inherit is let
  // through.
  if (udp) {
    if (explicitly_on(c->heartbeat_tls_enabled))
      return fail(err, n, "config error: heartbeat_tls_enabled requires heartbeat_transport=\"tcp\"");
    if (explicitly_on(c->heartbeat_mtls_required))
      return fail(err, n, "config error: heartbeat_mtls_required requires heartbeat_transport=\"tcp\"");
  } else {
    const bool hb_tls = ledger_config_heartbeat_tls_effective(c);
    const bool hb_mtls = ledger_config_heartbeat_mtls_effective(c);
    if (hb_mtls && !hb_tls) return fail(err, n, "config error: heartbeat_mtls_required requires heartbeat TLS");
    // Repeats the TLS checks of check_security because the heartbeat can have TLS on while
    // network_tls_enabled is 0, and those checks are then skipped. The heartbeat uses the same
    // network_tls_* files, so the messages name those keys.
    if (hb_tls) {
      if (!tls_available())
        return fail(err, n, "config error: heartbeat_tls_enabled requires an OpenSSL-enabled build");
      if (!is_set(c->network_tls_cert_file))
        return fail(err, n, "config error: heartbeat_tls_enabled requires network_tls_cert_file");
      if (!is_set(c->network_tls_key_file))
        return fail(err, n, "config error: heartbeat_tls_enabled requires network_tls_key_file");
      if (hb_mtls && !is_set(c->network_tls_ca_file))
        return fail(err, n, "config error: heartbeat_mtls_required requires network_tls_ca_file");
    }
  }

  if (c->heartbeat_reconnect_ms == 0) return fail(err, n, "config error: heartbeat_reconnect_ms must be > 0");
  if (c->heartbeat_io_timeout_ms == 0) return fail(err, n, "config error: heartbeat_io_timeout_ms must be > 0");
  // Strictly less: with a heartbeat of 50 ms, an I/O timeout of 49 passes and 50 is refused.
  if (c->heartbeat_io_timeout_ms >= c->raft_heartbeat_ms)
    return fail(err, n,
                "config error: heartbeat_io_timeout_ms must be < raft_heartbeat_ms (a slow peer must not delay the "
                "next broadcast)");
  // The wait for a quorum has to last at least as long as one append, or it would give up while a
  // follower's reply is still in time. This is the innermost link of a chain that
  // check_forwarding_and_memory continues.
  if (c->quorum_ack_timeout_ms < c->raft_append_timeout_ms)
    return fail(err, n, "config error: quorum_ack_timeout_ms must be >= raft_append_timeout_ms");
  if (c->raft_ae_pipeline_depth < 1 || c->raft_ae_pipeline_depth > 16)
    return fail(err, n, "config error: raft_ae_pipeline_depth must be 1..%u (got %u)", 16u, c->raft_ae_pipeline_depth);
  const uint32_t legacy_payload = 204800;
  const uint32_t min_payload = 409520;
  const uint32_t max_payload = 4194304;
  // The legacy size is a single exempt value below the normal range: 204800 passes, 204801 to
  // 409519 is refused, and 409520 or more passes as far as the 4 MiB limit tested further down.
  if (c->raft_ae_max_payload_bytes != legacy_payload && c->raft_ae_max_payload_bytes < min_payload)
    return fail(err, n,
                "config error: raft_ae_max_payload_bytes must be %u (legacy: one frame per AppendEntries, the pre-cap "
                "behaviour) or >= %u (two of the largest replicable WAL frames plus headers; got %u)",
                legacy_payload, min_payload, c->raft_ae_max_payload_bytes);
  // The accepted range is 64 KiB to 256 MiB. Zero is excluded first because it leaves the sizing
  // to the kernel.
  if (c->fabric_socket_buffer_bytes != 0 &&
      (c->fabric_socket_buffer_bytes < 65536 || c->fabric_socket_buffer_bytes > 268435456))
    return fail(
        err, n,
        "config error: fabric_socket_buffer_bytes must be 0 (kernel autotuning, the default) or %u..%u (got %u)",
        65536u, 268435456u, c->fabric_socket_buffer_bytes);
  if (c->raft_ae_max_payload_bytes > max_payload)
    return fail(err, n,
                "config error: raft_ae_max_payload_bytes must be <= %u (the largest AppendEntries a follower accepts; "
                "got %u)",
                max_payload, c->raft_ae_max_payload_bytes);
  // The comparison with raft_append_timeout_ms lets a 0 through only when that timeout is 0 as
  // well, so this line refuses the case where both are 0.
  if (c->quorum_ack_timeout_ms == 0) return fail(err, n, "config error: quorum_ack_timeout_ms must be > 0");

  if (c->allow_single_node_async_ack_loss > 1)
    return fail(err, n, "config error: allow_single_node_async_ack_loss must be 0 or 1");
  if (c->cluster_strict_reconfig_check > 1)
    return fail(err, n, "config error: cluster_strict_reconfig_check must be 0 or 1");
  if (c->wal_archive_enabled > 1) return fail(err, n, "config error: wal_archive_enabled must be 0 or 1");
  if (c->wal_archive_fail_closed > 1) return fail(err, n, "config error: wal_archive_fail_closed must be 0 or 1");
  // The limit is one second, given in nanoseconds.
  if (c->wal_archive_copy_pace_ns > 1000000000ULL)
    return fail(err, n, "config error: wal_archive_copy_pace_ns must be <= 1000000000");
  return 0;
}

// Compares the paths as they are written, without touching the file system, since validation runs
// before any data directory is opened. An empty path means the key is not set and is left out of
// the comparisons.
int check_directories(const NodeConfig* c, char* err, size_t n) {
  if (c->wal_archive_enabled && is_set(c->wal_archive_dir)) {
    if (strcmp(c->wal_archive_dir, c->data_dir) == 0)
      return fail(err, n, "config error: wal_archive_dir must not equal data_dir (use a dedicated archive directory)");
    char active_wal[512];
    int length = snprintf(active_wal, sizeof(active_wal), "%s/wal", c->data_dir);
    // snprintf returns the length it needed, so a result of 512 or more means the text was cut.
    // Comparing with a cut prefix would test the wrong directory, so the check refuses instead.
    // The longest data_dir that fits has 507 characters, as "/wal" and the terminator take 5.
    if (length < 0 || size_t(length) >= sizeof(active_wal))
      return fail(err, n, "config error: data_dir too long for wal archive validation");
    const size_t wal_length = size_t(length);
    // The match must end at a path boundary. With data_dir "/data", both "/data/wal" and
    // "/data/wal/old" are refused, while "/data/wal2" passes because the next character is '2'.
    // Reading that character is in bounds, since the first wal_length characters have just
    // matched.
    if (strncmp(c->wal_archive_dir, active_wal, wal_length) == 0 &&
        (c->wal_archive_dir[wal_length] == '\0' || c->wal_archive_dir[wal_length] == '/'))
      return fail(err, n, "config error: wal_archive_dir must not be inside active data_dir/wal");
  }
  // A directory key added here is compared with all the others without further changes.
  // wal_archive_dir takes part even when archiving is off, unlike in the block above.
  const struct {
    const char* key;
    const char* path;
  } dirs[] = {{"wal_dir", c->wal_dir},           {"segments_dir", c->segments_dir},
              {"snapshot_dir", c->snapshot_dir}, {"wal_archive_dir", c->wal_archive_dir},
              {"meta_dir", c->meta_dir},         {"dedup_dir", c->dedup_dir}};
  const size_t dir_count = sizeof(dirs) / sizeof(dirs[0]);
  for (size_t i = 0; i < dir_count; i++) {
    if (!is_set(dirs[i].path)) continue;
    // Starting at i + 1 tests each pair once: six keys make 15 pairs. The second path needs no
    // test for being empty, because it is compared with one that is set.
    for (size_t j = i + 1; j < dir_count; j++) {
      if (strcmp(dirs[i].path, dirs[j].path) == 0)
        return fail(err, n, "config error: %s and %s must not be the same directory", dirs[i].key, dirs[j].key);
    }
  }
  return 0;
}

// Runs after check_sizing_and_history, whose limits on wal_segment_count and max_segments
// guarantee that the pinned ranges below contain at least one valid value.
int check_wal(const NodeConfig* c, char* err, size_t n) {
  if (c->disk_usage_warn_pct > 100)
    return fail(err, n, "config error: disk_usage_warn_pct must be 0..100 (0 disables the free-space warning)");
  if (c->wal_group_max_batches == 0) return fail(err, n, "config error: wal_group_max_batches must be > 0");
  if (c->commit_meta_batch_window_us > 100000)
    return fail(err, n, "config error: commit_meta_batch_window_us must be 0..100000 (0 = adaptive group commit)");
  if (c->wal_max_payload_bytes < 128) return fail(err, n, "config error: wal_max_payload_bytes must be >= 128");
  if (c->wal_lane_count == 0) return fail(err, n, "config error: wal_lane_count must be >= 1");
  if (c->wal_chain_mode > 2) return fail(err, n, "config error: wal_chain_mode must be 0, 1, or 2");
  if (c->wal_lane_count > 16)
    return fail(err, n, "config error: wal_lane_count exceeds WAL_MAX_LANES compile-time cap");
  // More than one lane needs the explicit opt-in, and the opt-in does not lift the two bans that
  // follow: storage encryption and the "run" backend are refused with several lanes in any case.
  if (c->wal_lane_count > 1) {
    if (!c->wal_allow_unsafe_multi_lane)
      return fail(err, n,
                  "config error: wal_lane_count > 1 requires wal_allow_unsafe_multi_lane=true (multi-lane WAL is "
                  "experimental; changing lane_count on an existing data dir orphans committed frames)");
    // When two frames share a keystream, XORing their ciphertexts cancels it and leaves the XOR of
    // the two plaintexts, so encryption would no longer hide their contents.
    if (c->storage_encryption_enabled)
      return fail(err, n,
                  "config error: storage_encryption_enabled with wal_lane_count > 1 is refused: lanes number segments "
                  "and batches independently, so two lanes can derive the same WAL frame IV under one key (keystream "
                  "reuse)");
    if (strcmp(c->dedup_backend, "run") == 0)
      return fail(
          err, n,
          "config error: dedup_backend=\"%s\" (a cold-tier backend) cannot be combined with wal_lane_count=%u. "
          "Replay compares a cold entry's per-lane batch_seq against the cluster-wide gseq cursor; that is "
          "exact only at lane_count=1, and above it a committed post-snapshot transfer is silently dropped. Use "
          "dedup_backend=\"memory\" for multi-lane, or wal_lane_count=1 for a cold tier.",
          c->dedup_backend, c->wal_lane_count);
  }
  // Pinning every segment is allowed: with wal_segment_count 8 the valid values are 1 to 8.
  if (c->pinned_wal_segments < 1 || c->pinned_wal_segments > c->wal_segment_count)
    return fail(err, n, "config error: pinned_wal_segments must be 1..wal_segment_count");
  if (c->wal_ring_peer_release_pct > 95)
    return fail(err, n, "config error: wal_ring_peer_release_pct must be 0..95 (0 = off)");
  if (c->wal_ring_export_release_pct > 95)
    return fail(err, n, "config error: wal_ring_export_release_pct must be 0..95 (0 = off)");
  if (c->pinned_txn_segments < 1 || c->pinned_txn_segments > c->max_segments)
    return fail(err, n, "config error: pinned_txn_segments must be 1..max_segments");

  static const char* const backends[] = {"auto", "sync", "io_uring"};
  // This word must be present, because an empty text matches no entry. wal_direct_io and autotune
  // below may stay empty and are checked only when set.
  if (!is_one_of(c->wal_backend, backends, 3))
    return fail(err, n, "config error: wal_backend must be auto, sync, or io_uring");
  static const char* const direct_io_words[] = {"off", "on", "auto"};
  if (is_set(c->wal_direct_io) && !is_one_of(c->wal_direct_io, direct_io_words, 3))
    return fail(err, n, "config error: wal_direct_io must be off, on, or auto");
  static const char* const autotune_words[] = {"off", "observe", "apply"};
  if (is_set(c->autotune) && !is_one_of(c->autotune, autotune_words, 3))
    return fail(err, n, "config error: autotune must be off, observe or apply");
  // An empty autotune also counts as not "apply", so a knob set to "auto" is refused there too.
  if (strcmp(c->autotune, "apply") != 0 &&
      (c->wal_group_flush_ns_auto || c->wal_segment_bytes_auto || c->write_latency_slo_ms_auto))
    return fail(err, n,
                "config error: a knob set to \"auto\" (wal_group_flush_ns, write_latency_slo_ms, wal_segment_bytes) "
                "needs autotune = apply; without it the knob would silently stay at its default");
  // 4294967296 is exactly 4 GiB and still passes. It needs more than 32 bits, hence the 64-bit
  // constant.
  if (c->wal_direct_io_frame_cache_bytes > 4294967296ULL)
    return fail(err, n, "config error: wal_direct_io_frame_cache_bytes must be at most 4 GiB (0 = off)");
  return 0;
}

// Checks the settings every backend shares first, then those that matter only to the "run" tier.
int check_dedup(const NodeConfig* c, char* err, size_t n) {
  if (!is_pow2(c->dedup_bucket_count) || c->dedup_bucket_count < 256 || c->dedup_bucket_count > 65536)
    return fail(err, n, "config error: dedup_bucket_count must be a power of two in 256..65536");
  static const char* const owners[] = {"sweep", "d1", "both"};
  if (!is_one_of(c->reclaim_owner, owners, 3))
    return fail(err, n,
                "config error: reclaim_owner must be \"sweep\", \"d1\", or \"both\" (got \"%s\"). \"both\" is a "
                "diagnostic posture only: two owners duplicate every reclaim and starve commits of fsync bandwidth.",
                c->reclaim_owner);
  static const char* const filters[] = {"fuse32", "fuse16"};
  if (!is_one_of(c->dedup_run_filter, filters, 2))
    return fail(err, n,
                "config error: dedup_run_filter must be \"fuse32\" or \"fuse16\" (got \"%s\"); the pre-fuse \"bloom\" "
                "format is retired",
                c->dedup_run_filter);
  static const char* const backends[] = {"memory", "auto", "run"};
  if (!is_one_of(c->dedup_backend, backends, 3))
    return fail(err, n, "config error: dedup_backend must be \"memory\" or \"run\"");
  // Everything below concerns the "run" tier only. Other accepted names leave here, so their shard
  // count and hot limits are not judged.
  if (strcmp(c->dedup_backend, "run") != 0) return 0;
  if (c->dedup_hot_hard_limit_entries != 0 && c->dedup_hot_hard_limit_entries < c->dedup_hot_target_entries)
    return fail(err, n, "config error: dedup_hot_hard_limit_entries must be 0 or >= dedup_hot_target_entries");
  // 13 bits hold the values 0 to 8191, which is enough for 8192 entries. Index 8192 would need a
  // fourteenth bit, so the general limit of 65536 from check_engine is too wide for this backend.
  if (c->batch_max_count > 8192)
    return fail(err, n,
                "config error: batch_max_count must be <= 8192 when dedup_backend=\"run\" (D3 packs batch_index into "
                "13 bits)");
  // Being a power of two lets a shard be picked by a whole number of leading digest bits; the
  // maximum of 64 takes 6 bits.
  if (!is_pow2(c->dedup_run_shards) || c->dedup_run_shards > 64)
    return fail(err, n, "config error: dedup_run_shards must be a power of two <= %u (got %u)", 64u,
                c->dedup_run_shards);
  // Both numbers are powers of two here and both route on the same leading bits, so each partition
  // falls into exactly one shard when there are at least as many partitions. With 64 partitions
  // and 16 shards, each shard covers 4 partitions; with 8 partitions and 16 shards, one partition
  // would be split over 2 shards.
  if (c->partition_count < c->dedup_run_shards) {
    // The same conflict needs a different remedy here. The shard count was taken from an existing
    // tier and cannot change, so the operator is told to raise partition_count and not to lower a
    // key that was never set by hand.
    if (c->dedup_backend_auto_resolved)
      return fail(err, n,
                  "config error: partition_count (%u) is below the %u shards the existing run tier was built with "
                  "(dedup_backend=\"auto\"): a run tier's shard count is its routing and cannot change in place. Set "
                  "partition_count >= %u (it may change upward, not below the tier)",
                  c->partition_count, c->dedup_run_shards, c->dedup_run_shards);
    return fail(err, n,
                "config error: dedup_run_shards (%u) must be <= partition_count (%u): both route on the same digest "
                "prefix, so more shards than partitions cannot be a refinement of the partition map",
                c->dedup_run_shards, c->partition_count);
  }
  return 0;
}

int check_indexes_threads_and_logging(const NodeConfig* c, char* err, size_t n) {
  // The percentages are checked one by one, each against 0..100. The three below are weights whose
  // 0 selects a default, so they need not add up to 100.
  if (c->index_memory_pct > 100)
    return fail(err, n, "config error: index_memory_pct must be 0..100 (percent of the index memory base); got %u",
                c->index_memory_pct);
  if (c->index_memory_pct_account_history > 100)
    return fail(err, n, "config error: index_memory_pct_account_history must be 0..100 (0 = default weight 30); got %u",
                c->index_memory_pct_account_history);
  if (c->index_memory_pct_timestamp > 100)
    return fail(err, n, "config error: index_memory_pct_timestamp must be 0..100 (0 = default weight 30); got %u",
                c->index_memory_pct_timestamp);
  if (c->index_memory_pct_facet_time > 100)
    return fail(err, n, "config error: index_memory_pct_facet_time must be 0..100 (0 = default weight 40); got %u",
                c->index_memory_pct_facet_time);

  if (c->proxy_worker_count < 1 || c->proxy_worker_count > 256)
    return fail(err, n, "config error: proxy_worker_count must be 1..%u", 256u);
  if (c->server_async_dispatch_workers > 1024)
    return fail(err, n, "config error: server_async_dispatch_workers must be 0 (auto) ..%u", 1024u);
  // Like the grace period above, this leaves a gap for a marker: 0 to 128 pass, 129 and up are
  // refused, and LEDGER_CONFIG_EVENT_THREADS_AUTO passes as "auto".
  if (c->server_event_threads >= 129 && c->server_event_threads < LEDGER_CONFIG_EVENT_THREADS_AUTO)
    return fail(err, n, "config error: server_event_threads must be 0..%u (0 = legacy thread-per-conn) or \"auto\"",
                128u);
  if (c->max_connections > 1000000)
    return fail(err, n, "config error: max_connections must be 0 (unlimited) or <= 1000000");

  // Also accepts "warning" for "warn", and the format list below takes "text" and "jsonl",
  // although the messages name only the main spellings.
  static const char* const levels[] = {"trace", "debug", "info", "warn", "warning", "error", "fatal", "off"};
  if (!is_one_of(c->log_level, levels, 8))
    return fail(err, n, "config error: log_level must be trace, debug, info, warn, error, fatal, or off");
  static const char* const formats[] = {"plain", "text", "json", "jsonl"};
  if (!is_one_of(c->log_format, formats, 4)) return fail(err, n, "config error: log_format must be plain or json");

  const char* sink = c->log_sink;
  // The prefix has matched five characters, so index 5 is at worst the terminator, and a bare
  // "file:" is refused as well. A relative path would depend on the directory the process was
  // started in.
  if (strncmp(sink, "file:", 5) == 0 && sink[5] != '/')
    return fail(err, n, "config error: log_sink file: path must be absolute (start with /)");
  // An unknown scheme is refused here, so the blocks below only need to look inside the schemes
  // they handle.
  if (is_set(sink) && strcmp(sink, "stderr") != 0 && strncmp(sink, "file:", 5) != 0 &&
      strncmp(sink, "syslog:", 7) != 0 && strncmp(sink, "tcp:", 4) != 0)
    return fail(err, n,
                "config error: log_sink must be empty (stderr), \"stderr\", \"file:/abs/path\", \"syslog:facility\", "
                "or \"tcp:host:port\"");
  if (strncmp(sink, "syslog:", 7) == 0) {
    static const char* const facilities[] = {"daemon", "user",   "local0", "local1", "local2",
                                             "local3", "local4", "local5", "local6", "local7"};
    if (!is_one_of(sink + 7, facilities, 10))
      return fail(err, n, "config error: log_sink syslog facility must be daemon, user, or local0..local7");
  }
  if (strncmp(sink, "tcp:", 4) == 0) {
    const char* target = sink + 4;
    const char* port;
    // An IPv6 address contains colons itself, so the brackets mark where the host ends.
    // "[::1]:514" gives port "514", while "[]:514" fails because the closing bracket directly
    // follows the opening one. close[1] is at worst the terminator.
    if (target[0] == '[') {
      const char* close = strchr(target, ']');
      if (close == nullptr || close[1] != ':' || close == target + 1)
        return fail(err, n, "config error: log_sink tcp: expected tcp:[IPv6]:port");
      port = close + 2;
    } else {
      // Without brackets the last colon separates host and port: "logs:514" gives "514", while
      // ":514" and "logs:" are both refused.
      const char* colon = strrchr(target, ':');
      if (colon == nullptr || colon == target || colon[1] == '\0')
        return fail(err, n, "config error: log_sink tcp: expected tcp:host:port");
      port = colon + 1;
    }
    // Covers both forms. It also refuses "[::1]:", whose empty port the bracket branch lets
    // through.
    if (!port_is_valid(port)) return fail(err, n, "config error: log_sink tcp: port must be 1..65535");
  }
  return 0;
}

// Completes the timeout chain begun with the append timeout: append <= quorum wait <= forward <=
// client request, for example 500, 2000, 3000 and 5000 ms. Equal values pass. If an outer wait
// ended first, the caller would get a timeout while the inner step could still succeed.
int check_forwarding_and_memory(const NodeConfig* c, char* err, size_t n) {
  if (c->proxy_batch_window_ns >= 1 && c->proxy_batch_window_ns <= 99999)
    return fail(err, n, "config error: proxy_batch_window_ns too small (min %llu)", 100000ULL);
  if (c->proxy_batch_window_ns > 100000000)
    return fail(err, n, "config error: proxy_batch_window_ns too large (max %llu)", 100000000ULL);
  if (c->proxy_batch_max_count > 65536) return fail(err, n, "config error: proxy_batch_max_count must be 0..65536");
  if (c->proxy_chunk_gather_ms > 100) return fail(err, n, "config error: proxy_chunk_gather_ms must be 0..%u", 100u);
  if (c->proxy_forward_timeout_ms < c->quorum_ack_timeout_ms)
    return fail(err, n, "config error: proxy_forward_timeout_ms must be >= quorum_ack_timeout_ms");
  if (c->client_request_timeout_ms < c->proxy_forward_timeout_ms)
    return fail(err, n, "config error: client_request_timeout_ms must be >= proxy_forward_timeout_ms");

  // The mode must be one of the two words even when write_latency_slo_ms is 0, whereas the limits
  // below are compared only when that target is set.
  if (strcmp(c->write_slo_mode, "reject") != 0 && strcmp(c->write_slo_mode, "off") != 0)
    return fail(err, n, "config error: write_slo_mode must be \"reject\" or \"off\"");
  if (c->write_latency_slo_ms != 0) {
    if (c->write_latency_slo_ms >= c->client_request_timeout_ms)
      return fail(err, n, "config error: write_latency_slo_ms must be less than client_request_timeout_ms");
    if (c->write_slo_max_inflight > c->max_inflight_batches)
      return fail(err, n, "config error: write_slo_max_inflight must be 0 or <= max_inflight_batches");
    if (c->write_slo_wal_queue_max > c->max_inflight_batches)
      return fail(err, n, "config error: write_slo_wal_queue_max must be 0 or <= max_inflight_batches");
  }

  // A shorter wait could run out before the next heartbeat from the leader is due.
  if (c->read_catchup_timeout_ms < c->raft_heartbeat_ms)
    return fail(err, n, "config error: read_catchup_timeout_ms must be >= raft_heartbeat_ms");
  if (c->arena_watermark_pct < 50 || c->arena_watermark_pct > 95)
    return fail(err, n, "config error: arena_watermark_pct must be 50..95");
  if (!is_pow2(c->arena_growth_quantum))
    return fail(err, n, "config error: arena_growth_quantum must be a power of 2 and > 0");
  if (c->compaction_threshold_pct < 5 || c->compaction_threshold_pct > 80)
    return fail(err, n, "config error: compaction_threshold_pct must be 5..80");
  if (!is_pow2(c->pending_index_initial_slots) || c->pending_index_initial_slots < 1024)
    return fail(err, n, "config error: pending_index_initial_slots must be a power of 2 and >= 1024");
  if (c->pending_index_max_slots != 0 && c->pending_index_max_slots < c->pending_index_initial_slots)
    return fail(err, n, "config error: pending_index_max_slots must be 0 or >= pending_index_initial_slots");
  if (c->idem_slab_grow_pct < 50 || c->idem_slab_grow_pct > 95)
    return fail(err, n, "config error: idem_slab_grow_pct must be 50..95");

  if (c->idem_slab_max_slots != 0 && !is_pow2(c->idem_slab_max_slots))
    return fail(err, n, "config error: idem_slab_max_slots must be 0 or a power of 2");
  // The top 12 bits give the numbers 0 to 4095. With 8192 partitions, 4096 of them would never be
  // used, which is the lost half the message speaks of. Since partition_count is already a power
  // of two, 8192 is the first value refused here.
  if (c->partition_count > 4096)
    return fail(err, n,
                "config error: partition_count must be <= 4096: partition routing uses the top 12 bits of the identity "
                "digest, so partitions above 4095 are allocated but never addressed — effective capacity would be half "
                "of partition_count x idem_slab_max_slots");
  // Together with the power-of-two test above, this makes 512 the smallest cap that passes; 256
  // would equal the initial size and leave no room to grow.
  if (c->idem_slab_max_slots != 0 && c->idem_slab_max_slots <= 256)
    return fail(err, n,
                "config error: idem_slab_max_slots must be 0 or > PARTITION_SLAB_INIT_SLOTS (256): a cap at or below "
                "the initial slab size freezes the partition index at birth — it can never grow and inserts fail at "
                "any occupancy");
  return 0;
}

// Judges the cluster as a whole, so it needs this node's role and the whole peer table. Role 0 is
// a voter and 1 a learner.
int check_membership(const NodeConfig* c, char* err, size_t n) {
  if (c->node_role > 1) return fail(err, n, "config error: node_role must be voter or learner");
  for (uint32_t id = 1; id < LEDGER_CONFIG_PEER_SLOTS; id++) {
    if (c->peer_role[id] > 1) return fail(err, n, "config error: peer_%u_role must be voter or learner", id);
    // The separate flag is needed because role 0 is also what an untouched slot holds. Without it,
    // an explicit "voter" for a missing peer could not be told from a slot nobody configured.
    if (c->peer_role_set[id] && !is_set(c->peer_addr[id]))
      return fail(err, n, "config error: peer_%u_role requires peer_%u to be configured", id, id);
  }
  // The census supplies the voters among the peers, and this node adds itself. A voter with two
  // voting peers and one learner makes 3.
  uint32_t voters = (c->node_role == 0 ? 1 : 0) + ledger_config_peer_census(c).voters;
  if (voters == 0) return fail(err, n, "config error: cluster bootstrap config must contain at least one voter");
  if (c->replica_count > 127) return fail(err, n, "config error: replica_count too large");
  // With 3 voters the majority is 2, so a second node has to acknowledge each write. With 1 voter
  // the majority is 1, and learners do not change that: a voter with two learners is still caught
  // here. The override records that the operator accepts the possible loss.
  if (voters == 1 && c->async_flush && !c->allow_single_node_async_ack_loss)
    return fail(err, n,
                "config error: async_flush=1 with a single voter (majority=1) requires "
                "allow_single_node_async_ack_loss=1: the leader's own pwrite-only ack settles quorum, so an "
                "acknowledged write can have no durable copy. Learners do not count toward quorum.");
  return 0;
}

}  // namespace

// Install the probe before the first validation that may turn on TLS. A later call replaces the
// earlier probe, and storing null trips the assertion in tls_available when TLS is next checked.
void ledger_config_set_tls_probe(LedgerConfigTlsProbe probe) {
  g_config_tls_probe.store(probe, std::memory_order_release);
}

// Returns 0 with an empty message, or -1 with the text of the first failure. The order is part of
// the behaviour: several checks rely on ranges proved earlier, and moving one changes which error
// an operator sees when there are several. A new check belongs after those whose results it uses.
int ledger_config_validate(const NodeConfig* cfg, char* err, size_t err_size) {
  // Has to come first, since every check below reads the record without testing the pointer.
  if (cfg == nullptr) return fail(err, err_size, "config error: no configuration record");
  if (check_resources_and_dedup_limits(cfg, err, err_size) != 0) return -1;
  if (check_retired_backend(cfg, err, err_size) != 0) return -1;
  if (check_identity_and_ports(cfg, err, err_size) != 0) return -1;
  // The same routine checks both tables. The word passed in completes the key name in its
  // messages, such as peer_3_heartbeat or peer_3_fabric.
  if (check_peer_endpoints(cfg, cfg->peer_heartbeat, "heartbeat", err, err_size) != 0) return -1;
  if (check_peer_endpoints(cfg, cfg->peer_fabric, "fabric", err, err_size) != 0) return -1;
  if (check_exposure(cfg, err, err_size) != 0) return -1;
  if (check_security(cfg, err, err_size) != 0) return -1;
  if (check_sizing_and_history(cfg, err, err_size) != 0) return -1;
  if (check_engine(cfg, err, err_size) != 0) return -1;
  if (check_consensus_and_heartbeat(cfg, err, err_size) != 0) return -1;
  if (check_directories(cfg, err, err_size) != 0) return -1;
  if (check_wal(cfg, err, err_size) != 0) return -1;
  if (check_dedup(cfg, err, err_size) != 0) return -1;
  if (check_indexes_threads_and_logging(cfg, err, err_size) != 0) return -1;
  if (check_forwarding_and_memory(cfg, err, err_size) != 0) return -1;
  if (check_membership(cfg, err, err_size) != 0) return -1;
  // Clears whatever the buffer held before, so a caller that prints it after success does not show
  // an old error.
  if (err != nullptr && err_size > 0) err[0] = '\0';
  return 0;
}
