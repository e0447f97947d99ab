// obrictl's probes and administration commands: health and ready (each on a connection of its own), ping, version,
// the ledger registry commands (ledger-create, ledger-set-max-amount, ledger-set-expiry) and activate-feature.
// Invariant: every argument is read strictly and checked before anything connects (exit 2 never touches a node), and
// a declined confirmation sends no request. Called by obrictl_main's dispatch with the arguments after the word.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cluster/ledger_cluster_status.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_registry_records.h"
#include "foundation/ledger_status.h"
#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_values.h"

namespace obrictl {

namespace {

// Upper bound shared by ledger ids, currencies and raw feature ids: each is parsed as 64 bits but
// narrowed to uint32_t for its record or request. Without the bound, 4294967297 would narrow to 1
// and name something else.
constexpr int64_t LEDGER_ID_LAST = 0xFFFFFFFFll;
constexpr int64_t LEDGER_RESERVED_FIRST = 0xFFFFFFF0ll;  // WAL frames use these as batch kinds
// One below the reserved range: 0xFFFFFFF0 is 4294967280, so this is 4294967279. It is used only
// in the text of the refusal, while the check itself uses LEDGER_RESERVED_FIRST, so the two must
// be changed together.
constexpr int64_t LEDGER_USABLE_LAST = 4294967279ll;
constexpr int64_t TIER_LAST = 31;
// 18446744073 s is 18446744073000000000 ns, just under 2^64 (18446744073709551616); one more
// second would wrap. It fits only because ledger-create multiplies in uint64_t.
constexpr int64_t CREATE_TTL_SECONDS_LAST = 18446744073ll;   // its nanoseconds still fit 64 bits unsigned
// 9223372036 s is 9223372036000000000 ns, under INT64_MAX (9223372036854775807). This bound is
// half of the one above because ledger-set-expiry multiplies and keeps the result in int64_t.
constexpr uint64_t EXPIRY_TTL_SECONDS_LAST = 9223372036ull;  // its nanoseconds still fit 64 bits signed
constexpr int64_t NS_PER_SECOND = 1000000000ll;
// Size of the confirmation text. The texts are built with snprintf, so a longer one would be cut
// short rather than overrun the buffer.
constexpr size_t ACTION_TEXT_BYTES = 160;

bool is_yes_flag(const char* arg) { return strcmp(arg, "--yes") == 0 || strcmp(arg, "-y") == 0; }

// A registry number: the whole text as one signed 64-bit decimal. "abc" or "12x" is a usage error; reading it as 0
// would clear a cap or register ledger 0.
bool take_number(int argc, char** argv, int* i, int64_t* out, const char** text_out = nullptr) {
  // Kept before the value is fetched: take_option_value gets the index by pointer, so argv[*i] may
  // no longer be the option when the error message needs its name.
  const char* option = argv[*i];
  const char* text = nullptr;
  if ((text = take_option_value(argc, argv, i)) == nullptr) return false;
  if (parse_i64(text, out) != 0) {
    bad_value(option, text);
    return false;
  }
  // The raw text is handed back so that a range check made after the parse loop can still quote
  // what the operator typed.
  if (text_out != nullptr) *text_out = text;
  return true;
}

// Connects the shared handle before its first request: 0, or exit code 3 (the connect lines are printed).
int ensure_connected(KavrinClientHandle* handle) {
  // An open socket is reused as it is. Any failure to connect becomes 3, which keeps "could not
  // connect" apart from a usage error (2).
  if (handle->sock >= 0) return 0;
  return need_client(handle) == 0 ? 0 : 3;
}

// The probes' own connection, closed on every way out so its saved options (credential included) are wiped.
struct ProbeConnection {
  KavrinClientHandle handle;
  // Initialised before anything can fail, because the destructor closes the handle even when the
  // connect did not succeed or was never reached.
  ProbeConnection() { kavrin_client_init(&handle); }
  ~ProbeConnection() { kavrin_client_close(&handle); }
  // Not copyable: two copies would hold the same socket and each destructor would close it.
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;
};

// The verbose text ready prints for a daemon's NodeReadyReason (its code comes from node_ready_reason_name).
const char* ready_reason_verbose_text(uint32_t reason) {
  // Indexed by the numeric value of the reason, so the order here must follow the NodeReadyReason
  // values. A new reason needs its text at the matching position, or every later text shifts to
  // the wrong verdict.
  static const char* const TEXTS[] = {
      "not ready",
      "no leader heard (recovering / no quorum / election)",
      "leader without a quorum lease",
      "raft metadata persist failed",
      "commit metadata persist failed",
      "engine halted",
      "WAL failed",
      "settle order degraded",
      "control account diverged (control_account.diverged): re-seed from a peer",
      "disk free space below its reserve: new transfers are refused until space is freed",
  };
  // The reason comes from the daemon, which may know more reasons than this table does; a number
  // past the end gets the general text instead of an out-of-bounds read.
  return reason < sizeof(TEXTS) / sizeof(TEXTS[0]) ? TEXTS[reason] : "not ready";
}

// A verdict's verbose text with its detail: a failed WAL names the status it latched.
std::string ready_reason_text(uint32_t reason, uint32_t detail) {
  std::string text = ready_reason_verbose_text(reason);
  // The detail is read as a status only for a failed WAL, and zero means no status was given. It
  // arrives unsigned and is cast back because status codes are signed.
  if (reason == NODE_READY_WAL_FAILED && detail != 0)
    text += std::string(" (") + kavrin_status_name(int32_t(detail)) + ")";
  return text;
}

// The JSON member naming a failed WAL's latched status, empty for every other verdict.
std::string wal_status_member(uint32_t reason, uint32_t detail) {
  // The text starts with its own comma, so callers can splice it right after another member with a
  // plain %s; an empty string then leaves the JSON valid.
  if (reason != NODE_READY_WAL_FAILED || detail == 0) return std::string();
  return std::string(",\"wal_status\":\"") + kavrin_status_name(int32_t(detail)) + "\"";
}

// Not ready for a reason that lies in this node itself (its engine, WAL, disk or metadata files), not in whether
// a leader or a quorum can be reached: such a node is alive but degraded. A reason this tool does not know counts.
bool reason_is_local_fault(uint32_t reason) {
  // Written as a list of exclusions so that an unknown reason falls on the degraded side. Adding a
  // reason that concerns only the leader or the quorum means excluding it here too, or health
  // would report such a node as degraded.
  return reason != NODE_READY && reason != NODE_READY_NO_LEADER && reason != NODE_READY_LEADER_NO_QUORUM;
}

// One entry of the table that turns an operator's feature name into the number sent to the
// cluster.
struct FeatureName {
  const char* name;
  uint32_t id;
};
// Searched by exact name in cmd_activate_feature. The "unknown feature" message there repeats
// these names as plain text, so an entry added here has to be added to that message as well.
constexpr FeatureName FEATURE_NAMES[] = {
    {"reserve-expiry", FEATURE_RESERVE_EXPIRY},
    {"snapshot-cluster-config", FEATURE_SNAPSHOT_CLUSTER_CONFIG},
    {"history-purge", FEATURE_HISTORY_PURGE},
    {"join-full-sync", FEATURE_JOIN_FULL_SYNC},
    {"ledger-registry-explicit", FEATURE_LEDGER_REGISTRY_EXPLICIT},
    {"ledger-registry-enforce", FEATURE_LEDGER_REGISTRY_ENFORCE},
    {"export-lease-owner", FEATURE_EXPORT_LEASE_OWNER},
    {"join-full-v3", FEATURE_JOIN_FULL_V3},
};

// The stricter prompt of ledger-registry-enforce: only an operator at a terminal who answers y may proceed; a script
// without --yes never activates it.
bool confirm_registry_enforce(bool yes) {
  // The order matters: --yes is enough even without a terminal, and the terminal test comes before
  // the prompt, so a script is refused at once and never blocks on a read or has piped input taken
  // as consent.
  if (yes) return true;
  if (isatty(STDIN_FILENO) == 0) return false;
  fprintf(stderr, "WARNING: %s\nContinue? [y/N] ",
          "ledger-registry-enforce refuses every transfer and account create on an UNREGISTERED ledger, "
          "cluster-wide, and cannot be turned off (the server refuses it while any account is on one).");
  // The prompt goes to stderr, which leaves stdout to the command's result, and is flushed so it
  // is visible before the read blocks.
  fflush(stderr);
  char line[16];
  // End of input counts as a refusal. Only the first character decides: "yes" and "Y" pass, while
  // an empty line or a leading space refuses.
  if (fgets(line, sizeof(line), stdin) == nullptr) return false;
  return line[0] == 'y' || line[0] == 'Y';
}

}  // namespace

// Answers whether the node is alive and fit by its own state: a ping first, then the readiness
// verdict to find a local fault. Exit codes: 0 healthy, 1 no ping answer or degraded, 2 bad
// option, 3 no connection. A node that merely lacks a leader or quorum still exits 0, which is the
// difference from cmd_ready. The shared handle is left unused.
int cmd_health(KavrinClientHandle*, int argc, char** argv) {
  bool verbose = false;
  bool json = false;
  for (int i = 0; i < argc; i++) {
    // The whole command line is checked before the probe exists, so a mistyped option returns 2
    // without opening a connection.
    if (strcmp(argv[i], "--verbose") == 0 || strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      fprintf(stderr, "unknown option for health: %s\n", argv[i]);
      return 2;
    }
  }
  // Declared only after the options are accepted; from here on each return closes the connection
  // through the destructor.
  ProbeConnection probe;
  if (connect_client(conn, &probe.handle) != 0) {
    if (verbose) fputs("health: unreachable — connect failed\n", stderr);
    return 3;  // no JSON: a caller reads the exit code, and stdout stays empty
  }
  // A ping that fails after a successful connect gives exit code 1, not 3: something accepted the
  // connection but did not answer properly.
  bool alive = kavrin_ping(&probe.handle) == 0;
  // A node that answers but refuses writes for its own state is degraded, not healthy. A daemon that gives no
  // verdict leaves the ping's answer standing.
  uint32_t ready = 1, reason = NODE_READY, detail = 0;
  // The && chain sets the order of the requests: the verdict is asked for only after a good ping,
  // and ready and reason are looked at only when the call returned 0. With no verdict, degraded
  // stays false. Example: ready 0 with NODE_READY_NO_LEADER is not degraded, ready 0 with
  // NODE_READY_WAL_FAILED is.
  bool degraded = alive && kavrin_get_cluster_readiness_detail(&probe.handle, nullptr, &ready, &reason, &detail) == 0 &&
                  ready == 0 && reason_is_local_fault(reason);
  // JSON takes precedence when both --json and --verbose are given. JSON goes to stdout and the
  // verbose text to stderr; with neither flag, only the exit code speaks.
  if (json && degraded) {
    printf("{\"healthy\":false,\"status\":\"degraded\",\"reason\":\"%s\"%s}\n", node_ready_reason_name(reason),
           wal_status_member(reason, detail).c_str());
  } else if (json) {
    printf("{\"healthy\":%s,\"status\":\"%s\"}\n", alive ? "true" : "false", alive ? "ok" : "unreachable");
  } else if (verbose && degraded) {
    fprintf(stderr, "health: degraded — %s\n", ready_reason_text(reason, detail).c_str());
  } else if (verbose) {
    fputs(alive ? "health: ok\n" : "health: ping failed — daemon reachable but unresponsive\n", stderr);
  }
  // Both flags are needed here, since a degraded node did answer the ping.
  return alive && !degraded ? 0 : 1;
}

// Answers whether the node can serve now: the daemon's own verdict must be positive and its apply
// index may trail the commit index by at most --max-lag entries. Exit codes: 0 ready, 1 not ready
// or no verdict obtained, 2 bad option, 3 no connection.
int cmd_ready(KavrinClientHandle*, int argc, char** argv) {
  bool verbose = false;
  bool json = false;
  // The default of 0 asks for a node that has applied everything it knows to be committed.
  uint64_t max_lag = 0;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--verbose") == 0 || strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (strcmp(argv[i], "--json") == 0) {
      // When --max-lag is the last word, the i + 1 test fails and the option falls through to the
      // "unknown option" branch, so argv is not read past its end.
      json = true;
    } else if (strcmp(argv[i], "--max-lag") == 0 && i + 1 < argc) {
      const char* text = argv[++i];
      // A sign, a space or nothing at all before the digits is refused here: the conversion would take them.
      if (text[0] < '0' || text[0] > '9' || parse_u64(text, &max_lag) != 0) {
        fprintf(stderr, "ready: invalid --max-lag '%s': expected an unsigned integer\n", text);
        return 2;
      }
    } else {
      fprintf(stderr, "unknown option for ready: %s\n", argv[i]);
      return 2;
    }
  }
  ProbeConnection probe;
  if (connect_client(conn, &probe.handle) != 0) return 3;
  KavrinClusterStatus status;
  // Zeroed first, so that a field the call does not fill would print as 0 and not as stack
  // contents.
  memset(&status, 0, sizeof(status));
  uint32_t daemon_ready = 0;
  uint32_t daemon_reason = 0;
  uint32_t daemon_detail = 0;
  // Three results are told apart: 0 means a verdict was received, a negative value a failed
  // request, a positive value an answer that carried no verdict. The last two share exit code 1
  // but print different reason codes.
  int rc = kavrin_get_cluster_readiness_detail(&probe.handle, &status, &daemon_ready, &daemon_reason, &daemon_detail);
  if (rc != 0) {
    const char* code = rc < 0 ? "cluster-status-rpc-failed" : "no-readiness-verdict";
    if (json) {
      printf("{\"ready\":false,\"reason\":\"%s\"}\n", code);
    } else if (verbose) {
      // The client's last error is added only for a failed request; without a verdict there is no
      // transport error to show, so both extra strings are empty.
      fprintf(stderr, "ready: %s%s%s\n", code, rc < 0 ? ": " : "",
              rc < 0 ? kavrin_client_last_error(&probe.handle) : "");
    }
    return 1;
  }
  // The comparison guards an unsigned subtraction. Commit 100 and apply 97 give a lag of 3; if
  // apply is ahead of commit, the lag is 0 and not a huge wrapped number that would fail every
  // --max-lag.
  uint64_t lag = status.commit_index > status.apply_index ? status.commit_index - status.apply_index : 0;
  bool ready = false;
  const char* code = "ready";
  std::string text;
  std::string wal_status;
  // Both conditions must hold. With a positive verdict and a lag of 3, --max-lag 3 is ready, while
  // the default of 0 gives "catching-up", a code that this tool decides and the daemon did not
  // send.
  if (daemon_ready != 0 && lag <= max_lag) {
    ready = true;
  } else if (daemon_ready != 0) {
    code = "catching-up";
    text = "catching up";
  } else {
    // A negative verdict wins over the lag: even a node with no lag reports the daemon's own
    // reason here.
    code = node_ready_reason_name(daemon_reason);
    text = ready_reason_text(daemon_reason, daemon_detail);
    wal_status = wal_status_member(daemon_reason, daemon_detail);
  }
  // A follower that lost its leader still reports the last one it knew; the probe must not present it as current.
  uint32_t leader_id = (!ready && strcmp(code, "no-leader") == 0) ? 0 : status.leader_id;
  // The JSON keeps both ids: leader_id is 0 when no leader is known, last_leader_id is what the
  // node reported. In the "catching-up" case, reason and node_ready_reason differ, because the
  // number is still the daemon's.
  if (json) {
    printf(
        "{\"ready\":%s,\"leader_id\":%u,\"last_leader_id\":%u,\"role\":%u,\"commit_index\":%llu,"
        "\"apply_index\":%llu,\"lag\":%llu,\"current_term\":%llu,\"max_lag\":%llu,\"reason\":\"%s\","
        "\"node_ready_reason\":%u%s,\"daemon_verdict\":true}\n",
        ready ? "true" : "false", leader_id, status.leader_id, status.role, (unsigned long long)status.commit_index,
        (unsigned long long)status.apply_index, (unsigned long long)lag, (unsigned long long)status.current_term,
        (unsigned long long)max_lag, code, daemon_reason, wal_status.c_str());
  } else if (verbose && ready) {
    fprintf(stderr, "ready: OK (leader=%u role=%u commit=%llu apply=%llu)\n", leader_id, status.role,
            (unsigned long long)status.commit_index, (unsigned long long)status.apply_index);
  } else if (verbose) {
    fprintf(stderr, "ready: NOT ready (leader=%u commit=%llu apply=%llu lag=%llu) — %s\n", leader_id,
            (unsigned long long)status.commit_index, (unsigned long long)status.apply_index, (unsigned long long)lag,
            text.c_str());
  }
  return ready ? 0 : 1;
}

// Runs on the shared handle, unlike the probes. Connecting comes after the argument check, and a
// failed request takes its exit code from client_failure_code, so a lost connection need not look
// like a refusal.
int cmd_ping(KavrinClientHandle* handle, int argc, char** argv) {
  if (argc > 0) {
    fprintf(stderr, "ping takes no arguments (got '%s')\n", argv[0]);
    return 2;
  }
  // The condition both stores and tests the code, so 3 is returned unchanged when the connection
  // cannot be made.
  if (int code = ensure_connected(handle); code != 0) return code;
  if (kavrin_ping(handle) != 0) {
    print_client_error("ping failed", handle);
    return client_failure_code(handle);
  }
  fputs("  ✓ pong — server is alive\n\n", stdout);
  return 0;
}

int cmd_version(KavrinClientHandle* handle, int argc, char** argv) {
  if (argc > 0) {
    fprintf(stderr, "version takes no arguments (got '%s')\n", argv[0]);
    return 2;
  }
  if (int code = ensure_connected(handle); code != 0) return code;
  char text[256];
  if (kavrin_get_version(handle, text, sizeof(text)) != 0) {
    print_client_error("version probe failed", handle);
    return client_failure_code(handle);
  }
  size_t length = strlen(text);
  fwrite(text, 1, length, stdout);
  // A newline is added only when the server's text does not end in one. The length test comes
  // first because text[length - 1] on an empty reply would read before the buffer.
  if (length > 0 && text[length - 1] != '\n') fputc('\n', stdout);
  return 0;
}

// Registers a ledger: options are collected as 64-bit numbers, range-checked, narrowed into a
// LedgerRecord, encoded and sent. The record printed at the end is decoded from the reply, so it
// shows the server's values and not an echo of the command line.
int cmd_ledger_create(KavrinClientHandle* handle, int argc, char** argv) {
  static const char* const USAGE =
      "ledger-create: --ledger N (>0) and --currency C (>0) are required; optional --ttl-seconds S (>=0), --mode "
      "default|position-settlement, --default-tier/--position-tier/--settlement-tier T (0..%d)\n";
  if (argc == 0) {
    fprintf(stderr, USAGE, int(TIER_LAST));
    return 2;
  }
  // Zero doubles as "not given": for ledger and currency it lies below the lowest accepted value,
  // so a missing option ends in the usage error, while for the TTL and the tiers it is a valid
  // default.
  int64_t ledger = 0, currency = 0, ttl_seconds = 0;
  int64_t default_tier = 0, position_tier = 0, settlement_tier = 0;
  uint8_t mode = 0;
  for (int i = 0; i < argc; i++) {
    const char* arg = argv[i];
    // Each numeric option maps to the variable that receives it, so one take_number call serves
    // all six. A null pointer means the word is not a numeric option, and --mode is tried next.
    int64_t* number = strcmp(arg, "--ledger") == 0            ? &ledger
                      : strcmp(arg, "--currency") == 0        ? &currency
                      : strcmp(arg, "--ttl-seconds") == 0     ? &ttl_seconds
                      : strcmp(arg, "--default-tier") == 0    ? &default_tier
                      : strcmp(arg, "--position-tier") == 0   ? &position_tier
                      : strcmp(arg, "--settlement-tier") == 0 ? &settlement_tier
                                                              : nullptr;
    if (number != nullptr) {
      if (!take_number(argc, argv, &i, number)) return 2;
    } else if (strcmp(arg, "--mode") == 0) {
      const char* value = nullptr;
      if ((value = take_option_value(argc, argv, &i)) == nullptr) return 2;
      if (strcmp(value, "default") == 0) {
        mode = 0;
      } else if (strcmp(value, "position-settlement") == 0) {
        mode = 1;
      } else {
        fputs("ledger-create: --mode must be default or position-settlement\n", stderr);
        return 2;
      }
    }
    // Anything else, --yes included, is skipped: registering asks for no confirmation.
  }
  // Tested before the general range check on purpose: these ids are within 32 bits and would pass
  // it, and the operator gets the specific reason. Example: 4294967280 stops here, whereas
  // 4294967296 goes on to the usage error.
  if (ledger >= LEDGER_RESERVED_FIRST && ledger <= LEDGER_ID_LAST) {
    fprintf(stderr,
            "ledger-create: ledger %ld is in the reserved range 0x%08X..0xFFFFFFFF (WAL frame ids); use 1..%u\n",
            long(ledger), unsigned(LEDGER_RESERVED_FIRST), unsigned(LEDGER_USABLE_LAST));
    return 2;
  }
  auto in_range = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  // Must stay ahead of the casts below, which would otherwise quietly drop the high bits, and
  // ahead of the TTL multiplication, which could otherwise wrap.
  if (!in_range(ledger, 1, LEDGER_ID_LAST) || !in_range(currency, 1, LEDGER_ID_LAST) ||
      !in_range(ttl_seconds, 0, CREATE_TTL_SECONDS_LAST) || !in_range(default_tier, 0, TIER_LAST) ||
      !in_range(position_tier, 0, TIER_LAST) || !in_range(settlement_tier, 0, TIER_LAST)) {
    fprintf(stderr, USAGE, int(TIER_LAST));
    return 2;
  }

  LedgerRecord wanted;
  // Cleared so that a record field not set below is encoded as zero and not as stack contents.
  memset(&wanted, 0, sizeof(wanted));
  wanted.ledger_id = uint32_t(ledger);
  wanted.currency = uint32_t(currency);
  wanted.mode = mode;
  wanted.active = 1;
  wanted.default_tier = uint16_t(default_tier);
  wanted.position_tier = uint16_t(position_tier);
  wanted.settlement_tier = uint16_t(settlement_tier);
  // Both factors are made unsigned before multiplying: the largest accepted TTL gives a product
  // above INT64_MAX, which would overflow in signed arithmetic.
  wanted.reserve_ttl_ns = uint64_t(ttl_seconds) * uint64_t(NS_PER_SECOND);
  uint8_t request[LEDGER_RECORD_SIZE];
  uint8_t reply[LEDGER_RECORD_SIZE];
  // The encoder and the client call name the record size separately; a mismatch would make the
  // client read or write past these buffers, so it fails the build instead.
  static_assert(LEDGER_RECORD_SIZE == KAVRIN_LEDGER_RECORD_BYTES, "ledger record sizes differ");
  ledger_record_encode(&wanted, request);
  memset(reply, 0, sizeof(reply));

  if (int code = ensure_connected(handle); code != 0) return code;
  if (kavrin_create_ledger(handle, request, reply) != 0) {
    // Printed before the hints below because two of them refer to details "named above". The hints
    // only explain: the exit code comes from client_failure_code whichever case matched.
    fprintf(stderr, "ledger-create failed: %s\n", kavrin_client_last_error(handle));
    switch (kavrin_client_last_status(handle)) {
      case ERR_CURRENCY_MISMATCH:
        fprintf(stderr,
                "ledger-create: ERR_CURRENCY_MISMATCH: ledger %ld already holds accounts in another currency (named "
                "above); binding it to %ld would freeze them for good. Nothing was registered. Use that currency, or "
                "another ledger id.\n",
                long(ledger), long(currency));
        break;
      case ERR_TIER:
        fprintf(stderr,
                "ledger-create: ERR_TIER: ledger %ld already holds accounts on a tier (named above) this record's "
                "mode does not define; they would decline ERR_TIER for good. Nothing was registered. Pass the tiers "
                "they use (--default-tier, or --mode position-settlement with --position-tier/--settlement-tier), or "
                "another ledger id.\n",
                long(ledger));
        break;
      case ERR_INVARIANT_VIOLATED:
        fprintf(stderr,
                "ledger-create: ERR_INVARIANT_VIOLATED: ledger %ld is registered with another configuration; a ledger "
                "record cannot be changed\n",
                long(ledger));
        break;
      default:
        break;
    }
    return client_failure_code(handle);
  }
  LedgerRecord registered;
  ledger_record_decode(reply, &registered);
  printf(
      "ledger-create OK: ledger %u currency %u mode=%s default_tier=%u position_tier=%u settlement_tier=%u "
      "active=%u reserve_ttl_ns=%llu\n",
      registered.ledger_id, registered.currency, registered.mode == 1 ? "position-settlement" : "default",
      unsigned(registered.default_tier), unsigned(registered.position_tier), unsigned(registered.settlement_tier),
      unsigned(registered.active), (unsigned long long)registered.reserve_ttl_ns);
  return 0;
}

// Sets or clears the per-transaction cap of a ledger. The checks run first, then the connection,
// then the confirmation, then the request, so an unreachable node returns 3 before the operator is
// asked anything.
int cmd_ledger_set_max_amount(KavrinClientHandle* handle, int argc, char** argv) {
  int64_t ledger = -1;
  // Starts at -1 because 0 is a meaningful value, clearing the cap. A forgotten --max therefore
  // ends in the usage error and cannot clear a cap by accident; a typed negative number is refused
  // by the same test.
  int64_t cap = -1;
  const char* ledger_text = "";
  bool yes = false;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--ledger") == 0) {
      if (!take_number(argc, argv, &i, &ledger, &ledger_text)) return 2;
    } else if (strcmp(argv[i], "--max") == 0) {
      if (!take_number(argc, argv, &i, &cap)) return 2;
    } else if (is_yes_flag(argv[i])) {
      yes = true;
    }
  }
  if (ledger < 1 || cap < 0) {
    fputs("ledger-set-max-amount: --ledger N (>0) and --max M (>=0) are required\n", stderr);
    return 2;
  }
  if (ledger > LEDGER_ID_LAST) {  // the request carries 32 bits: it would cap another ledger
    bad_value("--ledger", ledger_text);
    return 2;
  }
  char action[ACTION_TEXT_BYTES];
  if (cap > 0) {
    snprintf(action, sizeof(action), "cap ledger %ld transactions at %lld (new transfers only)", long(ledger),
             (long long)cap);
  } else {
    snprintf(action, sizeof(action), "CLEAR the transaction amount cap on ledger %ld", long(ledger));
  }
  if (int code = ensure_connected(handle); code != 0) return code;
  // A refusal exits with 1 and sends nothing; a connection opened just above has carried no cap
  // change.
  if (!confirm_destructive(action, yes)) {
    fputs("ledger-set-max-amount: aborted.\n", stderr);
    return 1;
  }
  if (kavrin_ledger_set_max_amount(handle, uint32_t(ledger), uint64_t(cap)) != 0) {
    fprintf(stderr, "ledger-set-max-amount failed: %s\n", kavrin_client_last_error(handle));
    return client_failure_code(handle);
  }
  if (cap > 0) {
    printf(
        "ledger-set-max-amount OK: ledger %ld capped at %lld (over-cap transfers decline with "
        "ERR_AMOUNT_EXCEEDS_MAX)\n",
        long(ledger), (long long)cap);
  } else {
    printf("ledger-set-max-amount OK: cap cleared on ledger %ld\n", long(ledger));
  }
  return 0;
}

// Sets how long new reservations on a ledger live, given in seconds or nanoseconds but sent as
// nanoseconds; 0 turns expiry off. It follows the same sequence as cmd_ledger_set_max_amount:
// check, connect, confirm, send.
int cmd_ledger_set_expiry(KavrinClientHandle* handle, int argc, char** argv) {
  static const char* const USAGE =
      "ledger-set-expiry: --ledger N (>0) and exactly one of --ttl-seconds S / --ttl-ns NS (>=0) are required\n";
  int64_t ledger = -1;
  int64_t ttl_ns = -1;
  // Counts the TTL options seen, so that none, both, or the same one twice all fail the "exactly
  // one" test; otherwise the last one given would silently win.
  int ttl_options = 0;
  const char* ledger_text = "";
  bool yes = false;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--ledger") == 0) {
      if (!take_number(argc, argv, &i, &ledger, &ledger_text)) return 2;
    } else if (strcmp(argv[i], "--ttl-ns") == 0) {
      if (!take_number(argc, argv, &i, &ttl_ns)) return 2;
      ttl_options++;
    } else if (strcmp(argv[i], "--ttl-seconds") == 0) {
      int64_t seconds = 0;
      if (!take_number(argc, argv, &i, &seconds)) return 2;
      // The check precedes the multiplication, which would overflow int64_t. One comparison covers
      // both ends: -1 becomes 18446744073709551615 as unsigned and is over the limit, just like
      // 9223372037.
      if (uint64_t(seconds) > EXPIRY_TTL_SECONDS_LAST) {  // a negative count lands here too
        fputs("ledger-set-expiry: --ttl-seconds out of range\n", stderr);
        return 2;
      }
      ttl_ns = seconds * NS_PER_SECOND;
      ttl_options++;
    } else if (is_yes_flag(argv[i])) {
      yes = true;
    }
  }
  // The ttl_ns < 0 test is still needed for --ttl-ns, whose value is taken without a range check
  // in the loop; the seconds form has already been bounded there.
  if (ledger < 1 || ttl_options != 1 || ttl_ns < 0) {
    fputs(USAGE, stderr);
    return 2;
  }
  if (ledger > LEDGER_ID_LAST) {  // the request carries 32 bits: it would change another ledger
    bad_value("--ledger", ledger_text);
    return 2;
  }
  // For display only: 1500000000 ns is shown as 1.500 s. The request carries the integer, so
  // rounding in the double never reaches the server.
  double seconds = double(ttl_ns) / 1e9;
  char action[ACTION_TEXT_BYTES];
  if (ttl_ns > 0) {
    snprintf(action, sizeof(action), "expire new reservations on ledger %ld after %lld ns (%.3f s)", long(ledger),
             (long long)ttl_ns, seconds);
  } else {
    snprintf(action, sizeof(action), "DISABLE reservation expiry on ledger %ld", long(ledger));
  }
  if (int code = ensure_connected(handle); code != 0) return code;
  if (!confirm_destructive(action, yes)) {
    fputs("ledger-set-expiry: aborted.\n", stderr);
    return 1;
  }
  if (kavrin_ledger_set_expiry(handle, uint32_t(ledger), uint64_t(ttl_ns)) != 0) {
    fprintf(stderr, "ledger-set-expiry failed: %s\n", kavrin_client_last_error(handle));
    return client_failure_code(handle);
  }
  if (ttl_ns > 0) {
    printf("ledger-set-expiry OK: new reservations on ledger %ld expire after %lld ns (%.3f s)\n", long(ledger),
           (long long)ttl_ns, seconds);
    fputs("  note: applies to reserves taken after this change.\n", stdout);
  } else {
    printf("ledger-set-expiry OK: expiry disabled on ledger %ld\n", long(ledger));
  }
  return 0;
}

// Activates a cluster-wide feature, chosen by name from FEATURE_NAMES or by raw number. Everything
// after the lookup works on the number alone, so the stricter prompt and the closing notes apply
// equally to --feature and --id.
int cmd_activate_feature(KavrinClientHandle* handle, int argc, char** argv) {
  static const char* const REQUIRED = "activate-feature: --feature NAME or --id N is required\n";
  if (argc == 0) {
    fputs(REQUIRED, stderr);
    return 2;
  }
  const char* name = nullptr;
  const char* id_text = "";
  // Starts at -1 so that "no --id" differs from id 0, which the checks below accept.
  int64_t id = -1;
  bool yes = false;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--feature") == 0) {
      if ((name = take_option_value(argc, argv, &i)) == nullptr) return 2;
    } else if (strcmp(argv[i], "--id") == 0) {
      if (!take_number(argc, argv, &i, &id, &id_text)) return 2;
    } else if (is_yes_flag(argv[i])) {
      yes = true;
    }
  }
  // A name takes precedence: when both options are given, the number from the table replaces the
  // one from --id. An unknown name is an error even if an --id was given with it.
  if (name != nullptr) {
    bool known = false;
    for (const FeatureName& feature : FEATURE_NAMES) {
      if (strcmp(name, feature.name) == 0) {
        id = feature.id;
        known = true;
        break;
      }
    }
    // A retired name gets its own explanation rather than the general "unknown feature" text,
    // which would suggest forcing it by number.
    if (!known && strcmp(name, "idem-deadline") == 0) {
      fputs(
          "activate-feature: idem-deadline was removed: there is no clock-based idempotency window any more; "
          "duplicate protection lasts exactly as long as history retention (history_retention_hours, "
          "history_purge_*)\n",
          stderr);
      return 2;
    }
    if (!known) {
      fprintf(stderr,
              "activate-feature: unknown feature '%s' (known: reserve-expiry, snapshot-cluster-config, history-purge, "
              "join-full-sync, ledger-registry-explicit, ledger-registry-enforce, export-lease-owner, join-full-v3); "
              "use --id N to force\n",
              name);
      return 2;
    }
  } else if (id < 0) {
    fputs(REQUIRED, stderr);
    return 2;
  } else if (id > LEDGER_ID_LAST) {  // the request carries 32 bits: it would activate another feature
    bad_value("--id", id_text);
    return 2;
  }
  if (int code = ensure_connected(handle); code != 0) return code;
  // Compared by number, so passing the id directly cannot get around the stricter confirmation.
  if (id == FEATURE_LEDGER_REGISTRY_ENFORCE) {
    if (!confirm_registry_enforce(yes)) {
      fputs("activate-feature: ledger-registry-enforce not confirmed (pass --yes); nothing was changed.\n", stderr);
      return 1;
    }
  } else {
    char action[ACTION_TEXT_BYTES];
    snprintf(action, sizeof(action), "activate cluster feature %ld (cluster-wide, not retroactive)", long(id));
    if (!confirm_destructive(action, yes)) {
      fputs("activate-feature: aborted.\n", stderr);
      return 1;
    }
  }
  if (kavrin_activate_feature(handle, uint32_t(id)) != 0) {
    fprintf(stderr, "activate-feature failed: %s\n", kavrin_client_last_error(handle));
    return client_failure_code(handle);
  }
  // These two are reported separately because for them a successful call changes nothing. The
  // request was still sent, so a connection or server error is reported for them as for the
  // others.
  if (id == FEATURE_RESERVE_EXPIRY || id == FEATURE_SNAPSHOT_CLUSTER_CONFIG) {
    printf("activate-feature OK: feature %ld is always on (nothing was changed)\n", long(id));
    return 0;
  }
  printf("activate-feature OK: feature %ld active cluster-wide\n", long(id));
  if (id == FEATURE_HISTORY_PURGE) {
    fputs(
        "  note: the leader now decides history purges (history_retention_hours on the leader); every node answers "
        "HISTORY_PURGED at the same log position. Rolling back to a build without history-purge is no longer "
        "possible.\n",
        stdout);
  } else if (id == FEATURE_LEDGER_REGISTRY_ENFORCE) {
    fputs(
        "  note: transfers and account creates on an unregistered ledger now fail ERR_UNKNOWN_LEDGER on every node; "
        "register a ledger (ledger-create) to admit it.\n",
        stdout);
  }
  return 0;
}

}  // namespace obrictl
