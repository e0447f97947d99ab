// The configuration file loader: syntax, values, families, errors with their line numbers, and provenance.
#include <gtest/gtest.h>

#include <functional>

#include "config_test_support.h"

namespace {

// Carries all that one load leaves behind: the return code, the record and the captured log lines.
// The record is kept after a failed load too, so a test can see which lines had already taken
// effect when the loader gave up.
struct LoadResult {
  int rc;
  NodeConfig cfg;
  std::vector<CapturedLine> lines;
};

// Runs one complete load from text: write the text to a temporary file, start from defaults, load,
// then hand back copies. The file and the log capture are locals, so both are gone when the caller
// looks at the result; whatever a test needs has to travel in LoadResult.
LoadResult load_text(const std::string& content) {
  // The provenance table is a global shared by all loads in the process. Without this reset, keys
  // recorded by an earlier load would still count, and the test that fills the table to exactly
  // 512 entries would start from a wrong number.
  g_config_set_by.count = 0;
  TempConfigFile file(content);
  LogCapture capture;
  LoadResult result;
  // Defaults go in first because the loader only touches keys named in the text. Checks on
  // untouched fields, such as heartbeat_mtls_required staying at inherit, depend on this order.
  ledger_config_defaults(&result.cfg);
  result.rc = ledger_config_load(&result.cfg, file.path());
  // Copied while the capture object is still in scope, and into the result, so the path
  // replacement below edits the copies.
  result.lines = LogCapture::lines();
  // Messages name the path; tests compare them with a fixed stand-in.
  for (CapturedLine& line : result.lines) {
    // Only the first occurrence is replaced, which is enough because the expected messages contain
    // the path at most once. Messages such as "unknown key 'node_idd'" carry no path, hence the
    // npos check.
    size_t at = line.message.find(file.path());
    if (at != std::string::npos) line.message.replace(at, strlen(file.path()), "PATH");
  }
  return result;
}

// The content is a std::string rather than a literal so that rows can build texts at an exact
// length, such as 31 letters for topology_policy.
struct AcceptCase {
  const char* name;
  std::string content;
  std::function<void(const NodeConfig&)> check;
};

}  // namespace

TEST(ConfigLoad, AcceptedSyntaxAndValues) {
  // Limits come in pairs with the refusal table further down: 31 characters for topology_policy
  // and 63 for a peer text load here, longer ones fail there. The replica_count rows also fix an
  // order: the count is kept although the peer line comes after it, so the forcing to 0 is decided
  // once the whole file has been read, not while the replica_count line is handled.
  const AcceptCase cases[] = {
      {"comments, blank lines and indentation",
       "# comment\n\n   \t# indented comment\n  node_id = 7\n\t\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.node_id, 7u); }},
      {"blanks around key and value", "node_id\t =   9  \t\n", [](const NodeConfig& c) { EXPECT_EQ(c.node_id, 9u); }},
      {"inline comment after a value", "data_dir = /srv/ledger # where the data lives\n",
       [](const NodeConfig& c) { EXPECT_STREQ(c.data_dir, "/srv/ledger"); }},
      {"hash inside quotes stays", "otlp_service_name = \"svc#1\" # comment\n",
       [](const NodeConfig& c) { EXPECT_STREQ(c.otlp_service_name, "svc#1"); }},
      {"escaped quote stays with its backslash", "otlp_service_name = \"a\\\"b\"\n",
       [](const NodeConfig& c) { EXPECT_STREQ(c.otlp_service_name, "a\\\"b"); }},
      {"last line without newline", "node_id = 1\nquery_port = 7801",
       [](const NodeConfig& c) { EXPECT_EQ(c.query_port, 7801); }},
      {"later line wins", "node_id = 2\nnode_id = 3\n", [](const NodeConfig& c) { EXPECT_EQ(c.node_id, 3u); }},
      {"node_id 0 loads (validation refuses it)", "node_id = 0\n", [](const NodeConfig& c) { EXPECT_EQ(c.node_id, 0u); }},
      {"leading plus", "node_id = +5\n", [](const NodeConfig& c) { EXPECT_EQ(c.node_id, 5u); }},
      {"largest 32-bit value", "raft_heartbeat_ms = 4294967295\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.raft_heartbeat_ms, 4294967295u); }},
      {"boolean words in any case", "async_flush = YES\ntiered_transfers = Off\nregistry_strict = true\n",
       [](const NodeConfig& c) {
         // The words are matched without regard to case and stored as plain 1 or 0: YES gives 1,
         // Off gives 0.
         EXPECT_EQ(c.async_flush, 1);
         EXPECT_EQ(c.tiered_transfers, 0);
         EXPECT_EQ(c.registry_strict, 1);
       }},
      {"tri-state and 32-bit booleans", "heartbeat_tls_enabled = 0\njoin_sync_single_voter_on_gap = on\n",
       [](const NodeConfig& c) {
         // An explicit 0 has to stay distinguishable from a key that was not given.
         // heartbeat_tls_enabled becomes 0, while heartbeat_mtls_required, absent from the text,
         // keeps the inherit value.
         EXPECT_EQ(c.heartbeat_tls_enabled, 0);
         EXPECT_EQ(c.heartbeat_mtls_required, LEDGER_CONFIG_TRI_INHERIT);
         EXPECT_EQ(c.join_sync_single_voter_on_gap, 1u);
       }},
      {"auto knobs", "wal_segment_bytes = auto\nwal_group_flush_ns = auto\nwrite_latency_slo_ms = auto\n",
       [](const NodeConfig& c) {
         // "auto" writes two things: a concrete starting number and a separate flag. For
         // wal_segment_bytes that is 268435456 (256 MiB) with the flag at 1, so code that reads
         // only the number still finds a usable one; for write_latency_slo_ms the number is 0.
         EXPECT_EQ(c.wal_segment_bytes, 268435456u);
         EXPECT_EQ(c.wal_segment_bytes_auto, 1);
         EXPECT_EQ(c.wal_group_flush_ns, 2000000u);
         EXPECT_EQ(c.wal_group_flush_ns_auto, 1);
         EXPECT_EQ(c.write_latency_slo_ms, 0u);
         EXPECT_EQ(c.write_latency_slo_ms_auto, 1);
       }},
      {"a number after auto clears the flag", "wal_segment_bytes = auto\nwal_segment_bytes = 1048576\n",
       [](const NodeConfig& c) {
         // The flag must follow the last line for the key. If it stayed at 1 after the explicit
         // 1048576, the record would claim an automatic value while holding one picked by hand.
         EXPECT_EQ(c.wal_segment_bytes, 1048576u);
         EXPECT_EQ(c.wal_segment_bytes_auto, 0);
       }},
      {"event threads auto and zero", "server_event_threads = auto\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.server_event_threads, LEDGER_CONFIG_EVENT_THREADS_AUTO); }},
      {"auto-forget grace of retention", "history_export_auto_forget_grace_s = retention\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.history_export_auto_forget_grace_s, 4294967295u); }},
      {"query read words", "cluster_linearizable_query_reads = enabled\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.cluster_linearizable_query_reads, 2); }},
      {"join_full_sync words", "join_full_sync = OFF\n", [](const NodeConfig& c) { EXPECT_EQ(c.join_full_sync, 0u); }},
      {"node role in any case", "node_role = Learner\n", [](const NodeConfig& c) { EXPECT_EQ(c.node_role, 1); }},
      {"role words", "default_role = Operator\nunauthenticated_role = denied\n",
       [](const NodeConfig& c) {
         EXPECT_EQ(c.default_role, LEDGER_ROLE_LEDGER_OPERATOR);
         EXPECT_EQ(c.unauthenticated_role, LEDGER_ROLE_DENIED);
       }},
      {"upper-case alias of the key format", "USE_ISO20022_REF_SIZE = 0\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.use_iso20022_ref_size, 0); }},
      {"text at its limit", "topology_policy = " + std::string(31, 'p') + "\n",
       [](const NodeConfig& c) { EXPECT_EQ(strlen(c.topology_policy), 31u); }},
      {"peer texts up to 63 characters", "peer_2 = " + std::string(61, 'h') + ":1\n",
       [](const NodeConfig& c) { EXPECT_EQ(std::string(c.peer_addr[2]), std::string(61, 'h') + ":1"); }},
      {"peer endpoints and role", "peer_3 = 127.0.0.1:7703\npeer_3_fabric = 127.0.0.1:8703\npeer_3_role = LEARNER\n",
       [](const NodeConfig& c) {
         // The three keys peer_3, peer_3_fabric and peer_3_role fill different fields of the same
         // slot, so peer_count is 1, not 3. peer_role_set records that the role was given
         // explicitly, apart from the role value itself.
         EXPECT_STREQ(c.peer_fabric[3], "127.0.0.1:8703");
         EXPECT_EQ(c.peer_role[3], 1);
         EXPECT_EQ(c.peer_role_set[3], 1);
         EXPECT_EQ(c.peer_count, 1u);
       }},
      {"peer_ with no digits is slot 0", "peer_ = 127.0.0.1:1\n",
       [](const NodeConfig& c) { EXPECT_STREQ(c.peer_addr[0], "127.0.0.1:1"); }},
      {"a role grant", "role_grant_0 = svc-* -> operator\n",
       [](const NodeConfig& c) {
         // The text is split at "->" and the blanks around both halves are dropped, so the stored
         // pattern is "svc-*" without a trailing space.
         EXPECT_STREQ(c.role_grants[0].pattern, "svc-*");
         EXPECT_EQ(c.role_grants[0].role, LEDGER_ROLE_LEDGER_OPERATOR);
         EXPECT_EQ(c.role_grant_count, 1u);
       }},
      {"grant count is the highest index plus one", "role_grant_4 = a ->  admin  \n",
       [](const NodeConfig& c) {
         // Grant 4 is the only one given, yet the count is 5. Slots 0 to 3 lie inside the count
         // although no line filled them, so a loop up to role_grant_count meets them as well.
         EXPECT_EQ(c.role_grant_count, 5u);
         EXPECT_EQ(c.role_grants[4].role, LEDGER_ROLE_CLUSTER_ADMIN);
       }},
      {"replica_count is forced to 0 without peers", "replica_count = 2\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.replica_count, 0u); }},
      {"replica_count is kept with a peer", "replica_count = 2\npeer_2 = 127.0.0.1:7702\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.replica_count, 2u); }},
      {"the node's own slot is not a peer", "node_id = 2\npeer_2 = 127.0.0.1:7702\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.peer_count, 0u); }},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = load_text(c.content);
    // Fatal on purpose: after a failed load the field checks would only add noise. It ends the
    // whole test, so later rows do not run once one row is refused.
    ASSERT_EQ(r.rc, 0);
    // An accepted file must load without any log line. The streamed message is evaluated only when
    // the check fails, so lines[0] is not touched while the vector is empty.
    EXPECT_TRUE(r.lines.empty()) << r.lines[0].message;
    c.check(r.cfg);
  }
}

TEST(ConfigLoad, LineLengthLimit) {
  // 510 characters before the newline are read; 511 are refused.
  std::string prefix = "otlp_endpoint = \"";
  // The prefix is 17 characters long, so 492 letters and the closing quote bring the line to 510.
  // The second text has 493 letters and reaches 511.
  std::string fits = prefix + std::string(510 - prefix.size() - 1, 'e') + "\"";
  ASSERT_EQ(fits.size(), 510u);
  LoadResult ok = load_text(fits + "\n");
  EXPECT_EQ(ok.rc, 0);
  // The stored value has 492 characters, without its quotes. It arrives whole, which shows that
  // the line length is the limit being met here and not the size of the field.
  EXPECT_EQ(strlen(ok.cfg.otlp_endpoint), 510 - prefix.size() - 1);

  std::string too_long = prefix + std::string(511 - prefix.size() - 1, 'e') + "\"";
  LoadResult bad = load_text(too_long + "\n");
  EXPECT_EQ(bad.rc, -1);
  // An overlong line gives a single message of its own and no parse_error after it. That message
  // names the path but no line number, unlike the refusals in the next test.
  ASSERT_EQ(bad.lines.size(), 1u);
  EXPECT_EQ(bad.lines[0].event, "line_too_long");
  EXPECT_EQ(bad.lines[0].message, "config error: line exceeds 510 bytes in PATH\n");
}

// The pairs are listed in the order in which they must be logged.
struct RefuseCase {
  const char* content;
  std::vector<std::pair<const char*, const char*>> lines;  // event, message
};

// Many refusals log two lines. The first says what is wrong with the key or value and has no
// position; the second, always parse_error in these rows, adds the line number and path. Plain
// number errors such as "5k" have only the second line.
TEST(ConfigLoad, RefusedLinesNameTheLineAndPath) {
  const RefuseCase cases[] = {
      {"node_id = 1\njust words\n", {{"parse_error", "config error: malformed line 2 in PATH (expected key = value)\n"}}},
      {" = 5\n", {{"parse_error", "config error: empty key on line 1 in PATH\n"}}},
      {"node_id =   # nothing\n", {{"parse_error", "config error: empty value for 'node_id' on line 1 in PATH\n"}}},
      {"peer_1 =\n", {{"parse_error", "config error: empty value for 'peer_1' on line 1 in PATH\n"}}},
      {"data_dir = /a\"b\n",
       {{"parse_error", "config error: malformed quoted value for 'data_dir' on line 1 in PATH\n"}}},
      {"data_dir = \"/abc\n",
       {{"parse_error", "config error: unterminated quoted value for 'data_dir' on line 1 in PATH\n"}}},
      {"data_dir = \"\n", {{"parse_error", "config error: unterminated quoted value for 'data_dir' on line 1 in PATH\n"}}},
      {"data_dir = \"a\"b\"\n",
       {{"parse_error", "config error: malformed quoted value for 'data_dir' on line 1 in PATH\n"}}},
      {"\n\nnode_idd = 1\n",
       {{"unknown_key", "config error: unknown key 'node_idd'\n"},
        {"parse_error", "config error: invalid value for 'node_idd' on line 3 in PATH\n"}}},
      {"Node_id = 1\n",
       {{"unknown_key", "config error: unknown key 'Node_id'\n"},
        {"parse_error", "config error: invalid value for 'Node_id' on line 1 in PATH\n"}}},
      {"idem_index_ttl_ns = 5\n",
       {{"removed_key",
         "config error: idem_index_ttl_ns was removed: duplicate protection lasts exactly as long as history retention; "
         "set history_retention_hours (and history_purge_*) instead\n"},
        {"parse_error", "config error: invalid value for 'idem_index_ttl_ns' on line 1 in PATH\n"}}},
      {"dedup_retention_epoch_ms = 5\n",
       {{"removed_key",
         "config error: dedup_retention_epoch_ms was removed: the dedup run tier no longer buckets identities by "
         "deadline (they retire only at the history-purge floor); delete the line\n"},
        {"parse_error", "config error: invalid value for 'dedup_retention_epoch_ms' on line 1 in PATH\n"}}},
      {"node_id = 4294967296\n", {{"parse_error", "config error: invalid value for 'node_id' on line 1 in PATH\n"}}},
      {"node_id = -1\n", {{"parse_error", "config error: invalid value for 'node_id' on line 1 in PATH\n"}}},
      {"fabric_port = 70000\n", {{"parse_error", "config error: invalid value for 'fabric_port' on line 1 in PATH\n"}}},
      {"node_id = 5\r\n", {{"parse_error", "config error: invalid value for 'node_id' on line 1 in PATH\n"}}},
      {"node_id = 5k\n", {{"parse_error", "config error: invalid value for 'node_id' on line 1 in PATH\n"}}},
      {"max_transfers = 99999999999999999999\n",
       {{"parse_error", "config error: invalid value for 'max_transfers' on line 1 in PATH\n"}}},
      {"async_flush = maybe\n", {{"parse_error", "config error: invalid value for 'async_flush' on line 1 in PATH\n"}}},
      {"server_event_threads = 4294967295\n",
       {{"parse_error", "config error: invalid value for 'server_event_threads' on line 1 in PATH\n"}}},
      {"wal_segment_bytes = AUTO\n",
       {{"parse_error", "config error: invalid value for 'wal_segment_bytes' on line 1 in PATH\n"}}},
      {"cluster_linearizable_query_reads = Enabled\n",
       {{"parse_error", "config error: invalid value for 'cluster_linearizable_query_reads' on line 1 in PATH\n"}}},
      {"topology_policy = " "pppppppppppppppppppppppppppppppp\n",
       {{"value_too_long", "config error: value for 'topology_policy' is too long (max 31 bytes)\n"},
        {"parse_error", "config error: invalid value for 'topology_policy' on line 1 in PATH\n"}}},
      // A peer text cut to its field could name another host: too long is refused, like every other text.
      {"peer_2 = hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh:1\n",
       {{"value_too_long", "config error: value for 'peer_2' is too long (max 63 bytes)\n"},
        {"parse_error", "config error: invalid value for 'peer_2' on line 1 in PATH\n"}}},
      {"peer_5_fabric = fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff:8705\n",
       {{"value_too_long", "config error: value for 'peer_5_fabric' is too long (max 63 bytes)\n"},
        {"parse_error", "config error: invalid value for 'peer_5_fabric' on line 1 in PATH\n"}}},
      {"node_role = leader\n",
       {{"unknown_key", "config error: node_role must be 'voter' or 'learner' (got 'leader')\n"},
        {"parse_error", "config error: invalid value for 'node_role' on line 1 in PATH\n"}}},
      {"default_role = root\n",
       {{"unknown_key", "config error: default_role: unknown role 'root'\n"},
        {"parse_error", "config error: invalid value for 'default_role' on line 1 in PATH\n"}}},
      {"unauthenticated_role = root\n",
       {{"unknown_key", "config error: unauthenticated_role: unknown role 'root'\n"},
        {"parse_error", "config error: invalid value for 'unauthenticated_role' on line 1 in PATH\n"}}},
      {"peer_128 = 127.0.0.1:1\n",
       {{"unknown_key", "config error: unknown or invalid peer key 'peer_128'\n"},
        {"parse_error", "config error: invalid value for 'peer_128' on line 1 in PATH\n"}}},
      {"peer_2_admin = x\n",
       {{"unknown_key", "config error: unknown or invalid peer key 'peer_2_admin'\n"},
        {"parse_error", "config error: invalid value for 'peer_2_admin' on line 1 in PATH\n"}}},
      {"peer_2_role = boss\n",
       {{"unknown_key", "config error: peer_2_role must be 'voter' or 'learner' (got 'boss')\n"},
        {"parse_error", "config error: invalid value for 'peer_2_role' on line 1 in PATH\n"}}},
      {"role_grant_32 = a -> admin\n",
       {{"unknown_key", "config error: invalid role_grant index 'role_grant_32' (max 32)\n"},
        {"parse_error", "config error: invalid value for 'role_grant_32' on line 1 in PATH\n"}}},
      {"role_grant_1x = a -> admin\n",
       {{"unknown_key", "config error: invalid role_grant index 'role_grant_1x' (max 32)\n"},
        {"parse_error", "config error: invalid value for 'role_grant_1x' on line 1 in PATH\n"}}},
      {"role_grant_1 = a => admin\n",
       {{"unknown_key", "config error: role_grant_1 must be '<pattern> -> <role>', got 'a => admin'\n"},
        {"parse_error", "config error: invalid value for 'role_grant_1' on line 1 in PATH\n"}}},
      {"role_grant_1 =  -> admin\n",
       {{"unknown_key", "config error: role_grant_1 pattern empty or too long (max 159)\n"},
        {"parse_error", "config error: invalid value for 'role_grant_1' on line 1 in PATH\n"}}},
      {"role_grant_1 = a ->\n",
       {{"unknown_key", "config error: role_grant_1 role empty or unknown\n"},
        {"parse_error", "config error: invalid value for 'role_grant_1' on line 1 in PATH\n"}}},
      {"role_grant_1 = a -> king\n",
       {{"unknown_key", "config error: role_grant_1: unknown role 'king'\n"},
        {"parse_error", "config error: invalid value for 'role_grant_1' on line 1 in PATH\n"}}},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.content);
    LoadResult r = load_text(c.content);
    EXPECT_EQ(r.rc, -1);
    // Fatal because the loop below indexes both lists with the same counter; a missing log line
    // would otherwise be read past the end.
    ASSERT_EQ(r.lines.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); i++) {
      EXPECT_EQ(r.lines[i].level, LOG_LEVEL_ERROR);
      EXPECT_EQ(r.lines[i].component, "config");
      EXPECT_EQ(r.lines[i].event, c.lines[i].first);
      EXPECT_EQ(r.lines[i].message, c.lines[i].second);
    }
  }
}

// A minus sign would wrap through the unsigned conversion ("-1" to the largest value, "-18446744073709551615" to 1):
// every unsigned key refuses it, whatever its width or kind, and keeps its previous value.
const char* const MINUS_VALUES[] = {"-1", "-0", "-18446744073709551615", "\f-1", "+-1"};
// Keys are picked by stored width and by the special word they take. A key added here is tried by
// both minus-sign tests, the one that loads a file and the one that calls
// ledger_config_apply_value directly.
const char* const UNSIGNED_KEYS[] = {
    "memory_limit_bytes",                  // 64-bit
    "disk_min_free_bytes",                 // 64-bit
    "memory_fit_headroom_pct",             // 32-bit
    "node_id",                             // 32-bit
    "fabric_port",                         // 16-bit
    "wal_segment_bytes",                   // 64-bit with "auto"
    "write_latency_slo_ms",                // 32-bit with "auto"
    "server_event_threads",                // 32-bit with "auto"
    "history_export_auto_forget_grace_s",  // 32-bit with "retention"
};

TEST(ConfigLoad, MinusSignIsRefusedForEveryUnsignedKey) {
  for (const char* key : UNSIGNED_KEYS) {
    // The values cover more than a leading minus. strtoull and its relatives skip white space
    // first, so "\f-1" would slip past a check of the first character alone, and "-0" is refused
    // though its number would be harmless: the sign decides, not the result.
    for (const char* value : MINUS_VALUES) {
      SCOPED_TRACE(testing::Message() << key << " = " << value);
      LoadResult r = load_text(std::string("node_id = 7\n") + key + " = " + value + "\n");
      EXPECT_EQ(r.rc, -1);
      ASSERT_EQ(r.lines.size(), 1u);
      EXPECT_EQ(r.lines[0].event, "parse_error");
      EXPECT_EQ(r.lines[0].message, std::string("config error: invalid value for '") + key + "' on line 2 in PATH\n");
      NodeConfig defaults;
      ledger_config_defaults(&defaults);
      if (strcmp(key, "node_id") == 0) {
        EXPECT_EQ(r.cfg.node_id, 7u);
      } else {
        EXPECT_EQ(r.cfg.memory_limit_bytes, defaults.memory_limit_bytes);
        EXPECT_EQ(r.cfg.disk_min_free_bytes, defaults.disk_min_free_bytes);
        EXPECT_EQ(r.cfg.memory_fit_headroom_pct, defaults.memory_fit_headroom_pct);
      }
    }
  }
  // The plus sign stays accepted, and so does the largest value spelled out.
  LoadResult r = load_text("memory_limit_bytes = +5\ndisk_min_free_bytes = 18446744073709551615\n");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.cfg.memory_limit_bytes, 5u);
  // This is the same number that "-1" would wrap to. Accepting it when written out shows that the
  // refusal looks at the sign and does not ban the largest value.
  EXPECT_EQ(r.cfg.disk_min_free_bytes, UINT64_MAX);
}

// ledger_config_apply_value sets one key from outside a file. The caller names the source, here
// "--option", and that name stands where the file loader puts line and path. The text comes back
// in err without the trailing newline that the logged messages have.
TEST(ConfigApplyValue, OptionValuesFollowTheFileRules) {
  LogCapture capture;
  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  char err[256];
  for (const char* key : UNSIGNED_KEYS) {
    for (const char* value : MINUS_VALUES) {
      SCOPED_TRACE(testing::Message() << key << " = " << value);
      EXPECT_EQ(ledger_config_apply_value(&cfg, key, value, "--option", err, sizeof(err)), -1);
      EXPECT_EQ(std::string(err), std::string("config error: invalid value for '") + key + "' from --option");
    }
  }
  NodeConfig defaults;
  ledger_config_defaults(&defaults);
  // All refused calls above worked on the same record, so one comparison at the end catches a
  // write by any of them. memcmp also looks at padding between fields, so it counts on
  // ledger_config_defaults giving both records the same bytes throughout.
  EXPECT_EQ(memcmp(&cfg, &defaults, sizeof(cfg)), 0) << "a refused value changes nothing";

  // The rows share one record and depend on their order. After 4294967295 is stored, the three
  // refused rows expect that same number, which shows that a refusal leaves the earlier value in
  // place.
  struct Case {
    const char* value;
    int rc;
    uint32_t node_id;
  } cases[] = {
      {"5", 0, 5}, {"+6", 0, 6}, {"4294967295", 0, 4294967295u}, {"4294967296", -1, 4294967295u},
      {"7x", -1, 4294967295u}, {"", -1, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ledger_config_apply_value(&cfg, "node_id", c.value, "--node-id", err, sizeof(err)), c.rc);
    EXPECT_EQ(cfg.node_id, c.node_id);
    // A success must also empty err. The buffer still holds the last refusal from the loop above
    // when the first row, "5", is applied, so text left over from before would show up here.
    EXPECT_EQ(err[0] == '\0', c.rc == 0);
  }
  EXPECT_EQ(ledger_config_apply_value(&cfg, "no_such_key", "1", "--option", err, sizeof(err)), -1);
  EXPECT_EQ(std::string(err), "config error: invalid value for 'no_such_key' from --option");
  // A caller that does not want the message may pass no buffer with size 0; the value is applied
  // as usual.
  EXPECT_EQ(ledger_config_apply_value(&cfg, "node_id", "1", "--node-id", nullptr, 0), 0);
}

// A failed load is not rolled back. The record then mixes values from the lines before the error
// with defaults for the rest, so after -1 it must not be taken for either the file's configuration
// or the default one.
TEST(ConfigLoad, FirstErrorStopsTheFile) {
  LoadResult r = load_text("node_id = 4\nbogus = 1\nquery_port = 7900\n");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.cfg.node_id, 4u);         // applied before the failing line
  EXPECT_EQ(r.cfg.query_port, 7800);    // never reached
}

TEST(ConfigLoad, MissingFileIsRefusedSilently) {
  LogCapture capture;
  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  EXPECT_EQ(ledger_config_load(&cfg, "/nonexistent/obridb.toml"), -1);
  EXPECT_EQ(ledger_config_load(&cfg, nullptr), -1);
  // Neither an unopenable path nor a null one is logged, so the return code is the only sign of
  // failure and reporting it is up to the caller.
  EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(ConfigLoad, ProvenanceNamesFileAndLine) {
  g_config_set_by.count = 0;
  TempConfigFile file("# header\nnode_id = 2\nquery_port = 7801\nnode_id = 3\npeer_5_fabric = 127.0.0.1:1\n");
  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  ASSERT_EQ(ledger_config_load(&cfg, file.path()), 0);
  char source[256];
  ASSERT_EQ(ledger_config_set_by("node_id", source, sizeof(source)), 1);
  EXPECT_EQ(std::string(source), std::string(file.path()) + ":4");  // the later line replaced the earlier
  ASSERT_EQ(ledger_config_set_by("peer_5_fabric", source, sizeof(source)), 1);
  EXPECT_EQ(std::string(source), std::string(file.path()) + ":5");
  // Without a buffer the call only answers whether the key was recorded. data_dir, which the file
  // does not mention, and a null key both give 0.
  EXPECT_EQ(ledger_config_set_by("query_port", nullptr, 0), 1);
  EXPECT_EQ(ledger_config_set_by("data_dir", source, sizeof(source)), 0);
  EXPECT_EQ(ledger_config_set_by(nullptr, source, sizeof(source)), 0);
  char tiny[5];
  ASSERT_EQ(ledger_config_set_by("node_id", tiny, sizeof(tiny)), 1);
  // Five bytes hold four characters and the terminator. The result is still 1, so a shortened
  // source is not reported as such.
  EXPECT_EQ(strlen(tiny), 4u);  // cut to the buffer
}

TEST(ConfigLoad, ProvenanceTableHoldsAtMost512Keys) {
  // 512 distinct peer keys fill the table; the 513th key is applied but not recorded.
  std::string content;
  // Slots 0 to 127 are the valid range (peer_128 is refused above), and four keys for each make
  // 128 × 4 = 512 different names.
  for (int n = 0; n < 128; n++) {
    for (const char* suffix : {"", "_heartbeat", "_fabric", "_query"}) {
      content += "peer_" + std::to_string(n) + suffix + " = 127.0.0.1:1\n";
    }
  }
  content += "query_port = 7900\n";
  LoadResult r = load_text(content);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(g_config_set_by.count, 512u);
  EXPECT_EQ(r.cfg.query_port, 7900);
  // A result of 0 means that the key is not in the table, which is not the same as not set: the
  // value 7900 was applied. The last key that did fit is still found, so the overflow pushed
  // nothing out.
  EXPECT_EQ(ledger_config_set_by("query_port", nullptr, 0), 0);
  EXPECT_EQ(ledger_config_set_by("peer_127_query", nullptr, 0), 1);
}
