// obrictl's multi-node commands: the --nodes list and the version-text reader in process; upgrade-status,
// upgrade-finalize and autotune-plan as the real binary against scripted nodes (each answers the version request
// with a chosen text and records the features it is asked to activate) and against real nodes of this build, one of
// them holding a read-only API key.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client_fake_node.h"
#include "cluster/ledger_cluster.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_status.h"
#include "node/ledger_engine_mem_plan.h"
#include "obrictl_test_support.h"
#include "programs/obrictl/obrictl_upgrade.h"
#include "security/security_test_support.h"
#include "support/obridbd_cluster.h"

namespace {

using ctltest::contains;
using ctltest::RunResult;
using obrictl::UpgradeNodeReport;

// ---------------------------------------------------------------------------------------------------------------
// The --nodes list.

TEST(ObrictlUpgradeNodes, ListEntriesPortsAndLimits) {
  // One row drives one call of the list parser. An empty hosts vector marks a row that must be
  // refused, and err is compared with the whole of standard error, so an accepted row also checks
  // that nothing was printed.
  struct Case {
    std::string text;
    std::string default_host;
    std::vector<std::string> hosts;  // empty: refused
    std::vector<uint16_t> ports;
    std::string err;
  };
  // The two lists differ by one entry: sixteen runs from h0:7000 to h15:7015, and seventeen adds
  // h16:7016. They put the limit between its last accepted and first refused length.
  std::string sixteen, seventeen;
  for (int i = 0; i < 17; i++) {
    std::string entry = "h" + std::to_string(i) + ":" + std::to_string(7000 + i);
    if (i < 16) sixteen += (i == 0 ? "" : ",") + entry;
    seventeen += (i == 0 ? "" : ",") + entry;
  }
  const Case cases[] = {
      {"a:7700,,b:7700", "", {"a", "b"}, {7700, 7700}, ""},
      {",a:1,", "", {"a"}, {1}, ""},
      {"7700", "10.1.2.3", {"10.1.2.3"}, {7700}, ""},
      {"7701", "", {"127.0.0.1"}, {7701}, ""},
      {"a:77x", "", {"a"}, {77}, ""},
      {"a:65535", "", {"a"}, {65535}, ""},
      {"[::1]:9", "", {"[::1]"}, {9}, ""},  // the host is what comes before the last colon
      {"a:0", "", {}, {}, "--nodes: bad port in 'a'\n"},
      {"a:70000", "", {}, {}, "--nodes: bad port in 'a'\n"},
      {"a:99999999999999999999", "", {}, {}, "--nodes: bad port in 'a'\n"},  // never wraps into range
      {"ok:1,a:", "", {}, {}, "--nodes: bad port in 'a'\n"},
      {"abc", "", {}, {}, "--nodes: bad port in 'abc'\n"},
      {"", "", {}, {}, "--nodes HOST:PORT[,HOST:PORT...] is required\n"},
      {",,", "", {}, {}, "--nodes HOST:PORT[,HOST:PORT...] is required\n"},
      {seventeen, "", {}, {}, "--nodes: at most 16\n"},
  };
  for (const Case& c : cases) {
    UpgradeNodeReport reports[obrictl::UPG_NODES_MAX];
    // Starts at a value no row expects, so the checks below pass only if the parser writes count
    // itself, on refusal (0) as well as on success.
    uint32_t count = 99;
    testing::internal::CaptureStderr();
    int rc = obrictl::upg_parse_nodes(c.text.c_str(), c.default_host.c_str(), reports, &count);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.err) << c.text;
    // A refused row has no entries to compare: it ends with -1 and a count of 0, and the loop
    // moves on before the per-entry checks index hosts and ports.
    if (c.hosts.empty()) {
      EXPECT_EQ(rc, -1) << c.text;
      EXPECT_EQ(count, 0u) << c.text;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.text;
    ASSERT_EQ(count, c.hosts.size()) << c.text;
    for (uint32_t i = 0; i < count; i++) {
      EXPECT_EQ(reports[i].host, c.hosts[i]) << c.text;
      EXPECT_EQ(reports[i].port, c.ports[i]) << c.text;
      // Parsing contacts nobody, so an entry has to come out marked as not reachable until a
      // request to it succeeds.
      EXPECT_FALSE(reports[i].reachable) << c.text;
    }
  }
  UpgradeNodeReport reports[obrictl::UPG_NODES_MAX];
  uint32_t count = 0;
  ASSERT_EQ(obrictl::upg_parse_nodes(sixteen.c_str(), "", reports, &count), 0);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(reports[15].host, std::string("h15"));
  // Only the first 2047 characters are the list: what lies beyond is never an entry.
  std::string cut = "a:1," + std::string(2043, ',') + "b:0";
  // "a:1," is 4 characters and 2043 commas make 2047, so "b:0" starts just past the part that is
  // read. Were it read, its port 0 would refuse the list and the call would not return 0.
  ASSERT_EQ(obrictl::upg_parse_nodes(cut.c_str(), "", reports, &count), 0);
  EXPECT_EQ(count, 1u);
  // Here 4 + 2040 = 2044 characters come first, so "b:2" fills the last three places of the 2047
  // and ",c:3" falls outside. The count is therefore 2, not 3, and the last entry inside the limit
  // is still read whole.
  std::string kept = "a:1," + std::string(2040, ',') + "b:2,c:3";
  ASSERT_EQ(obrictl::upg_parse_nodes(kept.c_str(), "", reports, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(reports[1].port, 2);
}

// ---------------------------------------------------------------------------------------------------------------
// The version text a node answers.

struct VersionLine {
  // The defaults describe a node with one upgrade gate waiting. Tests change only the fields they
  // are about, so altering a default here changes the expected text and JSON in several of them.
  uint32_t node = 1;
  // Masks hold one bit per feature id: gates 0x20 is bit 5, hence feature 5. A gate is pending
  // while its bit is set in gates and clear in active, so these defaults leave 0x20 pending.
  // Supported 0x3fb appears as 1019 in the JSON output.
  uint64_t supported = 0x3fb, active = 0, gates = 0x20;
  // When false the line ends after gates=, with neither memory nor rating, which autotune-plan
  // must refuse while upgrade-status can still use the node.
  bool with_memory = true;
  // These print as " mem=4096 rating=2:5000@10": state, then TPS, then the p99 in milliseconds.
  uint32_t memory_mib = 4096, state = 2, tps = 5000, p99 = 10;
};

// Takes the control version from the cluster code, so the scripted nodes follow this build when
// the number changes. Only the low end is returned and it is used for both ends of the range,
// which makes the tests expect a range of a single version.
uint32_t ctrl_version() {
  uint32_t low = 0, high = 0;
  cluster_ctrl_version_range(&low, &high);
  return low;
}

// Builds a whole answer: the build word on the first line, some lines the reader has to pass over,
// then the upgrade line. The upgrade line must begin right after a line end to be recognised,
// which the text before it provides.
std::string version_text(const VersionLine& v, const std::string& build = "0.0.2-next") {
  char line[320];
  snprintf(line, sizeof(line), "upgrade: node=%u wire=4-4 ctrl=%u-%u supported=0x%llx active=0x%llx gates=0x%llx",
           v.node, ctrl_version(), ctrl_version(), (unsigned long long)v.supported, (unsigned long long)v.active,
           (unsigned long long)v.gates);
  std::string text = "obridbd " + build + "\nbuild: Jan  1 2027 00:00:00 (linux x86_64)\ntls: openssl\nfeatures: x\n";
  text += line;
  // The memory part continues the same line, with no line end between. A reader that stops after
  // gates= still has a complete report, and that is what the test of shortened lines relies on.
  if (v.with_memory) {
    snprintf(line, sizeof(line), " mem=%u rating=%u:%u@%u", v.memory_mib, v.state, v.tps, v.p99);
    text += line;
  }
  return text + "\n";
}

// A release before the upgrade line.
std::string predecessor_text() { return "obridbd 0.0.1-old\nbuild: Jan  1 2026 00:00:00 (linux x86_64)\n"; }

// Clears the report before reading, so a field the reader does not set shows as 0. The checks for
// unreported nodes and for missing memory depend on this.
UpgradeNodeReport read_text(const std::string& text) {
  UpgradeNodeReport r;
  memset(&r, 0, sizeof(r));
  obrictl::upg_read_version_text(text.c_str(), &r);
  return r;
}

TEST(ObrictlUpgradeVersionText, BuildWordAndUpgradeLine) {
  VersionLine v;
  // The largest 32-bit node id and a full 64-bit mask must be read exactly. One more than each
  // (4294967296, and a 1 followed by sixteen hex zeros) is among the refused texts below.
  v.node = 4294967295u;
  v.supported = 0xFFFFFFFFFFFFFFFFull;
  v.active = 0x350;
  v.gates = 0x20;
  UpgradeNodeReport r = read_text(version_text(v));
  EXPECT_STREQ(r.build, "0.0.2-next");
  ASSERT_TRUE(r.reported);
  EXPECT_EQ(r.node_id, 4294967295u);
  EXPECT_EQ(r.wire_low, 4u);
  EXPECT_EQ(r.wire_high, 4u);
  EXPECT_EQ(r.ctrl_low, ctrl_version());
  EXPECT_EQ(r.features_supported, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(r.features_active, 0x350u);
  EXPECT_EQ(r.upgrade_gates, 0x20u);
  EXPECT_EQ(r.memory_mib, 4096u);
  EXPECT_EQ(r.rating_state, 2u);
  EXPECT_EQ(r.rating_tps, 5000u);
  EXPECT_EQ(r.rating_p99_ms, 10u);

  // Texts that are not a complete upgrade line leave the node unreported, whatever they hold.
  const std::string good = version_text(VersionLine{});
  // Each text breaks the line in one way: a position other than a line start, a number one past
  // its width, a mask with no digits, a sign, a range without its second half, or an early end.
  // For the last, " gates=" has 7 characters, so adding 8 keeps just the "0" of "0x".
  const std::string unreported[] = {
      predecessor_text(),
      "upgrade: node=1 wire=4-4 ctrl=1-1 supported=0x1 active=0x0 gates=0x20\n",  // not after a line end
      "obridbd x\nupgrade: node=4294967296 wire=4-4 ctrl=1-1 supported=0x1 active=0x0 gates=0x20\n",
      "obridbd x\nupgrade: node=1 wire=4-4 ctrl=1-1 supported=0x10000000000000000 active=0x0 gates=0x20\n",
      "obridbd x\nupgrade: node=1 wire=4-4 ctrl=1-1 supported=0x active=0x0 gates=0x20\n",
      "obridbd x\nupgrade: node=-1 wire=4-4 ctrl=1-1 supported=0x1 active=0x0 gates=0x20\n",
      "obridbd x\nupgrade: node=1 wire=4 ctrl=1-1 supported=0x1 active=0x0 gates=0x20\n",
      good.substr(0, good.find(" gates=") + 8),  // cut inside the last mask's "0x"
  };
  // A line that fails late must not leave behind the values read before the failure: node=1 was
  // read correctly in several of these texts, yet node_id has to stay 0.
  for (const std::string& text : unreported) {
    UpgradeNodeReport u = read_text(text);
    EXPECT_FALSE(u.reported) << text;
    EXPECT_EQ(u.node_id, 0u) << text;
    EXPECT_EQ(u.upgrade_gates, 0u) << text;
  }
  // The first part alone is a report without memory or rating; so is a continuation that stops half way.
  VersionLine no_memory;
  no_memory.with_memory = false;
  // Memory and rating are taken together or not at all. The second text still holds "mem=4096" but
  // stops before the rating, and the third ends right after "@" with no p99; both must give memory
  // 0 while the first part of the line counts as reported.
  for (const std::string& text :
       {version_text(no_memory), good.substr(0, good.find(" rating=")) + "\n", good.substr(0, good.find('@') + 1)}) {
    UpgradeNodeReport u = read_text(text);
    EXPECT_TRUE(u.reported) << text;
    EXPECT_EQ(u.upgrade_gates, 0x20u) << text;
    EXPECT_EQ(u.memory_mib, 0u) << text;
    EXPECT_EQ(u.rating_tps, 0u) << text;
  }
  // The build is the word after "obridbd " on the first line, at most 63 characters; "?" otherwise.
  struct Build {
    std::string text, build;
  };
  // The prefix has to stand at the very start of the text, so "xobridbd 1.2" gives "?", as does an
  // empty word after the prefix. An 80-character word is cut to 63 rather than refused.
  const Build builds[] = {
      {"obridbd 1.2.3 extra\n", "1.2.3"},
      {"obridbd " + std::string(80, 'b') + "\n", std::string(63, 'b')},
      {"obridbd \nbuild: x\n", "?"},
      {"ObriDB 1.2.3\n", "?"},
      {"", "?"},
      {"xobridbd 1.2\n", "?"},
  };
  for (const Build& b : builds)
    EXPECT_STREQ(read_text(b.text).build, b.build.c_str()) << b.text;
}

// ---------------------------------------------------------------------------------------------------------------
// Scripted nodes.

// Answers the version request with text, authentication with OK, and an activation as activate_status says (0 OK,
// above 0 an error reply with that status, -1 the connection closed without an answer); records what it activated.
struct ScriptedNode {
  // Set once by the constructor and sent unchanged for each version request. Nothing in this
  // struct updates its active mask after an activation, so a later command still sees the gate as
  // pending.
  std::string text;
  std::atomic<int32_t> activate_status{0};
  // Guards asked, which answer appends to while a test may clear or copy it through reset and
  // activations.
  std::mutex mu;
  std::vector<uint32_t> asked;  // the feature ids of the activation requests, in order
  // Declared last on purpose: members are built in order and destroyed in reverse, so text, mu and
  // asked exist before the fake node can call answer and outlive it at the end. Moving it up would
  // let a request reach members that are not built yet. The callback holds this, so the object has
  // to stay where it was built.
  clientfake::FakeNode fake{
      [this](uint8_t type, const std::vector<uint8_t>& payload) { return answer(type, payload); }};

  explicit ScriptedNode(std::string version) : text(std::move(version)) {}

  std::vector<uint8_t> answer(uint8_t type, const std::vector<uint8_t>& payload) {
    // Any key is accepted, which lets a command that sends an API key to every listed node use a
    // scripted node beside a real one.
    if (type == MSG_AUTH) return clientfake::reply_frame(MSG_REPLY_OK, {});
    if (type == MSG_VERSION)
      return clientfake::reply_frame(MSG_REPLY_OK, std::vector<uint8_t>(text.begin(), text.end()));
    // The payload is the feature id as 4 little-endian bytes. A request of another length is not
    // recorded and falls through to the parse error at the end.
    if (type == MSG_FEATURE_ACTIVATE && payload.size() == 4) {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the outcome is chosen, so a refused or unanswered activation shows in
      // asked too. The failure test depends on it: it expects feature 3 in the list although that
      // activation failed.
      asked.push_back(get_u32le(payload.data()));
      if (activate_status < 0) return std::vector<uint8_t>();
      if (activate_status > 0) return clientfake::error_reply(uint32_t(activate_status), "feature refused");
      return clientfake::reply_frame(MSG_REPLY_OK, {});
    }
    return clientfake::error_reply(ERR_WIRE_PARSE, "unexpected request");
  }
  // Lets one node serve several rounds. The status and the emptied list change under one lock, so
  // an activation is handled either wholly before or wholly after the reset.
  void reset(int32_t status) {
    std::lock_guard<std::mutex> lock(mu);
    activate_status = status;
    asked.clear();
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding mu.
  std::vector<uint32_t> activations() {
    std::lock_guard<std::mutex> lock(mu);
    return asked;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(fake.port); }
};

// Joins the addresses in the order given, which matters: the first node's active mask counts as
// the cluster's, and refusals name nodes in list order. The extra entry, such as a closed port or
// a real node, goes last.
std::string node_list(const std::vector<ScriptedNode*>& nodes, const std::string& extra = "") {
  std::string list;
  for (ScriptedNode* n : nodes)
    list += (list.empty() ? "" : ",") + n->address();
  return extra.empty() ? list : list + "," + extra;
}

// obrictl with --port of the given node first (the node the activations go to).
RunResult ctl_at(uint16_t port, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  // Global options stand before the command word, so they are put in front. args is a copy, and
  // the caller's vector is left as it was.
  args.insert(args.begin(), {"--port", std::to_string(port)});
  return ctltest::run_obrictl(args, env);
}

// Pads on the right and leaves a text alone that already fills the width, so a long address pushes
// its row out instead of being cut.
std::string pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

TEST(ObrictlUpgradeStatus, ReadyToFinalizeActivatesFeatureFiveAlone) {
  VersionLine v;
  v.gates = 0x20;
  v.active = 0;
  ScriptedNode a(version_text(v));
  v.node = 2;
  ScriptedNode b(version_text(v));
  const std::string list = node_list({&a, &b});
  const std::string ctrl = std::to_string(ctrl_version()) + "-" + std::to_string(ctrl_version());
  // Rebuilds one table row with the column widths 22, 8, 16, 6 and 6. Addresses hold ports chosen
  // at run time, so their length varies and the padding has to be computed rather than written
  // out.
  auto row = [&](const ScriptedNode& n, const char* id) {
    return pad(n.address(), 22) + " " + pad(id, 8) + " " + pad("0.0.2-next", 16) + " " + pad("4-4", 6) + " " +
           pad(ctrl, 6) + " 0x3fb        0x0\n";
  };
  RunResult r = ctl_at(a.fake.port, {"upgrade-status", "--nodes", list});
  EXPECT_EQ(r.code, 0) << r.err;
  // The whole output is compared, not fragments, so a changed heading, width or summary line fails
  // here first.
  EXPECT_EQ(r.out, "ADDRESS                NODE     BUILD            WIRE   CTRL   SUPPORTED    ACTIVE\n" +
                       row(a, "1") + row(b, "2") + "\nspoken by every node: wire 4..4, ctrl " +
                       std::to_string(ctrl_version()) + ".." + std::to_string(ctrl_version()) +
                       "\nupgrade gates pending: 0x20\nverdict: READY TO FINALIZE\n");

  r = ctl_at(a.fake.port, {"upgrade-status", "--json", "--nodes", list});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string c = std::to_string(ctrl_version());
  // In JSON the masks are decimal numbers: 0x3fb is 1019 and 0x20 is 32. The text is compared as
  // written, so the order of the keys is checked too.
  auto node_json = [&](const ScriptedNode& n, const char* id) {
    return "{\"addr\":\"" + n.address() + "\",\"reachable\":true,\"build\":\"0.0.2-next\",\"predecessor\":false," +
           "\"node_id\":" + id + ",\"wire\":[4,4],\"ctrl\":[" + c + "," + c +
           "],\"features_supported\":1019,\"features_active\":0,\"upgrade_gates\":32}";
  };
  EXPECT_EQ(r.out, "{\"nodes\":[" + node_json(a, "1") + "," + node_json(b, "2") +
                       "],\"common_wire\":[4,4],\"common_ctrl\":[" + c + "," + c +
                       "],\"unreachable\":0,\"predecessor\":0,\"features_active\":0,\"gates_pending\":32,"
                       "\"finalize_possible\":true,\"verdict\":\"READY TO FINALIZE\"}\n");
  // upgrade-status only reads: neither run may have caused an activation, and this also gives the
  // finalize step below an empty record to start from.
  EXPECT_TRUE(a.activations().empty());

  // Standard input is no terminal, so it proceeds; only gate 5 is sent, to the --port node.
  r = ctl_at(b.fake.port, {"upgrade-finalize", "--nodes", list});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "upgrade-finalize: feature 5 active cluster-wide\n"
            "upgrade-finalize OK: the upgrade is final; a node on the previous release can no longer vote, be "
            "promoted or boot\n");
  EXPECT_EQ(b.activations(), std::vector<uint32_t>{5});
  EXPECT_TRUE(a.activations().empty());
}

// Verdicts other than ready, and what upgrade-finalize does with each: it names the nodes that block it and sends
// nothing.
TEST(ObrictlUpgradeStatus, VerdictsAndFinalizeRefusals) {
  // Four kinds of node are combined with the ready one: one with the older text, one with no gate,
  // one that already has the gate active, and an address where nothing listens.
  VersionLine ready;
  ready.gates = 0x20;
  ScriptedNode current(version_text(ready));
  ScriptedNode old(predecessor_text());
  VersionLine no_gate = ready;
  no_gate.node = 3;
  no_gate.gates = 0;
  ScriptedNode without_gate(version_text(no_gate));
  VersionLine other_active = ready;
  other_active.node = 4;
  other_active.active = 0x20;
  ScriptedNode activated(version_text(other_active));
  const std::string closed = "127.0.0.1:" + std::to_string(ctltest::closed_port());
  const std::string c = std::to_string(ctrl_version());

  // status_code and finalize_code are separate because the commands judge the same list
  // differently: with an old node in it upgrade-status exits 0, having done its job, while
  // upgrade-finalize exits 1. A finalize_code of -1 means the command is not run for that row.
  struct Case {
    std::string list;
    int status_code;
    std::string verdict;
    std::vector<std::string> status_lines;  // further lines of the text output
    std::string json_fragment;
    int finalize_code;
    std::vector<std::string> finalize_lines;  // on standard error, or standard output for exit 0
  };
  // The rows agree with a pending mask that counts a gate only when every node reports it: 0x20
  // beside a node with gates 0x0, or beside one with no report, gives 0x0. Active bits come from
  // the first node alone, so a first node with active 0x0 leaves 0x20 pending even though the
  // second has it active.
  const Case cases[] = {
      {node_list({&current, &old}),
       0,
       "UPGRADE IN PROGRESS: finalize not possible until every node runs this release",
       {pad(old.address(), 22) + " -        0.0.1-old        (previous release: no upgrade report)\n",
        "spoken by every node: wire 4..4, ctrl " + c + ".." + c + "\n", "upgrade gates pending: 0x0\n"},
       "{\"addr\":\"" + old.address() + "\",\"reachable\":true,\"build\":\"0.0.1-old\",\"predecessor\":true}",
       1,
       {"upgrade-finalize: " + old.address() + " still runs the previous release (0.0.1-old); upgrade it first\n",
        "upgrade-finalize: refused, nothing changed\n"}},
      {node_list({&current, &without_gate}),
       0,
       "NOTHING TO FINALIZE: every node runs this release and no upgrade gate is pending",
       {"upgrade gates pending: 0x0\n"},
       "\"gates_pending\":0,\"finalize_possible\":false",
       0,
       {"upgrade-finalize: nothing to finalize: every node runs this release and no upgrade gate is pending\n"}},
      // The first node's active mask is the cluster's: gate 5 is still pending by it.
      {node_list({&current, &activated}),
       0,
       "READY TO FINALIZE",
       {"note: nodes report different active features (activation still replicating?)\n",
        "upgrade gates pending: 0x20\n"},
       "\"features_active\":0,\"gates_pending\":32",
       -1,
       {}},
      {node_list({&current}, closed),
       1,
       "INCOMPLETE: a node did not answer",
       {pad(closed, 22) + " -        unreachable\n", "Cannot connect to 127.0.0.1:"},
       "{\"addr\":\"" + closed + "\",\"reachable\":false,\"build\":\"\",\"predecessor\":false}",
       1,
       {"upgrade-finalize: " + closed + " did not answer\n", "upgrade-finalize: refused, nothing changed\n"}},
  };
  for (const Case& k : cases) {
    RunResult r = ctl_at(current.fake.port, {"upgrade-status", "--nodes", k.list});
    EXPECT_EQ(r.code, k.status_code) << k.list << ": " << r.err;
    EXPECT_TRUE(contains(r.out, "\nverdict: " + k.verdict + "\n")) << r.out;
    // Both streams are joined because a row does not say where each line belongs: the table goes
    // to standard output, while connection errors may come out beside it.
    for (const std::string& line : k.status_lines)
      EXPECT_TRUE(contains(r.out + r.err, line)) << line << " in " << r.out << r.err;
    r = ctl_at(current.fake.port, {"upgrade-status", "--nodes", k.list, "--json"});
    EXPECT_EQ(r.code, k.status_code) << k.list;
    // With exceptions turned off, bad JSON gives a discarded value, and the assertion below can
    // then print the output that failed to parse.
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["verdict"], k.verdict);
    EXPECT_TRUE(contains(r.out, k.json_fragment)) << k.json_fragment << " in " << r.out;
    // The skipped row has the verdict READY TO FINALIZE, so running finalize would really send
    // feature 5 and break the check after the loop that no node was asked to activate anything.
    if (k.finalize_code < 0) continue;
    // --yes takes the question out of the way, so a refusal here comes from the state of the nodes
    // and not from a missing answer.
    r = ctl_at(current.fake.port, {"upgrade-finalize", "--nodes", k.list, "--yes"});
    EXPECT_EQ(r.code, k.finalize_code) << k.list << ": " << r.err;
    for (const std::string& line : k.finalize_lines)
      EXPECT_TRUE(contains(k.finalize_code == 0 ? r.out : r.err, line)) << line << " in " << r.out << r.err;
  }
  // Checked once after all rows: since the record is not reset between them, a single activation
  // in any round would show up here.
  for (ScriptedNode* n : {&current, &old, &without_gate, &activated})
    EXPECT_TRUE(n->activations().empty()) << n->address();

  // A second previous-release node is named too, in list order.
  ScriptedNode old2(predecessor_text());
  // The good node stands between the two old ones, so the command must go on after the first
  // blocking node and report both before it refuses.
  RunResult r = ctl_at(current.fake.port, {"upgrade-finalize", "--nodes", node_list({&old, &current, &old2})});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "upgrade-finalize: " + old.address() +
                " still runs the previous release (0.0.1-old); upgrade it first\nupgrade-finalize: " + old2.address() +
                " still runs the previous release (0.0.1-old); upgrade it first\nupgrade-finalize: refused, "
                "nothing changed\n");
}

// At a terminal the irreversible step is asked first: "n" sends nothing, "y" activates.
TEST(ObrictlUpgradeFinalize, AskedAtATerminal) {
  VersionLine v;
  ScriptedNode node(version_text(v));
  // Calls the terminal runner directly, since ctl_at runs without a terminal and the question
  // would not be asked. The --port pair is therefore written out here.
  const std::vector<std::string> args = {"--port", std::to_string(node.fake.port), "upgrade-finalize", "--nodes",
                                         node.address()};
  const std::string prompt = "Continue? [y/N] ";
  RunResult r = ctltest::run_obrictl_at_terminal(args, prompt, "n\n");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "WARNING: about to FINALIZE the upgrade: activate upgrade gates 0x20 cluster-wide. "
                       "IRREVERSIBLE: no node can be rolled back to the previous release afterwards.\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "upgrade-finalize: aborted.\n")) << r.err;
  // The warning, the question and the abort message belong on standard error, which leaves
  // standard output empty for a run that did nothing.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(node.activations().empty());
  r = ctltest::run_obrictl_at_terminal(args, prompt, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // The record was not cleared between the two runs. Exactly one 5 therefore shows both that "n"
  // sent nothing and that "y" sent the gate once.
  EXPECT_EQ(node.activations(), std::vector<uint32_t>{5});
}

// A refused activation stops at that gate with exit 1; one that gets no answer exits 3. Gates activated before
// stay active and are reported.
TEST(ObrictlUpgradeFinalize, ActivationFailures) {
  VersionLine v;
  // 0x28 is 0x08 + 0x20, which sets bits 3 and 5. Two gates are needed to see the order and to see
  // that a failure at the first keeps the second from being sent.
  v.gates = 0x28;  // gates 3 and 5
  ScriptedNode node(version_text(v));
  const std::string list = node_list({&node});
  struct Case {
    int32_t status;
    int code;
    std::vector<uint32_t> asked;
    std::string out;
  };
  // Gates go out lowest first. With status 0 both are sent; with a refusal or a closed connection
  // only 3 is recorded and 5 is not tried. The exit codes keep the two failures apart: 1 means the
  // node said no, 3 means no answer arrived and the outcome is not known.
  const Case cases[] = {
      {0,
       0,
       {3, 5},
       "upgrade-finalize: feature 3 active cluster-wide\nupgrade-finalize: feature 5 active cluster-wide\n"},
      {int32_t(ERR_PERMISSION), 1, {3}, ""},
      {-1, 3, {3}, ""},
  };
  for (const Case& c : cases) {
    // Clears the activations of the previous row; otherwise the second row would see 3, 5, 3
    // instead of 3.
    node.reset(c.status);
    RunResult r = ctl_at(node.fake.port, {"upgrade-finalize", "--nodes", list, "-y"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(node.activations(), c.asked);
    // rfind with position 0 finds the text only at the very start, so this is a prefix check. On
    // success the closing OK line may follow the expected lines.
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    if (c.code != 0) {
      EXPECT_EQ(r.err.rfind("upgrade-finalize: activating feature 3 failed: ", 0), 0u) << r.err;
    }
  }
}

// Usage errors exit 2 and contact no node: a missing list, a bad list, and an activation target outside the list.
TEST(ObrictlUpgradeFinalize, UsageErrorsContactNoNode) {
  VersionLine v;
  ScriptedNode node(version_text(v));
  // Commands are sent to this node's port while the lists mostly name the other one, which is how
  // a target outside the list arises.
  ScriptedNode elsewhere(version_text(v));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A missing option gets this longer text, with the words about voters and learners, while an
  // empty list handed straight to the parser gets the shorter one.
  const std::string required = "--nodes HOST:PORT[,HOST:PORT...] is required (every voter and learner)\n";
  const std::string outside = "upgrade-finalize: the activations go to --host/--port " + elsewhere.address() +
                              ", which is not one of the --nodes entries; name that node in --nodes (nothing was "
                              "sent)\n";
  // The list is checked as a whole before anything is sent: in the row with ",a:0" the first entry
  // is a good node, yet it gets no connection. A --nodes without a value counts as missing, and
  // autotune-plan asks for --config before it looks at the nodes.
  const Case cases[] = {
      {{"upgrade-status"}, required},
      {{"upgrade-status", "--json", "--nodes"}, required},
      {{"upgrade-finalize", "--yes"}, required},
      {{"upgrade-status", "--nodes", node.address() + ",a:0"}, "--nodes: bad port in 'a'\n"},
      {{"upgrade-finalize", "--nodes", node.address(), "--yes"}, outside},
      // The same port on another host is another node.
      {{"upgrade-finalize", "--nodes", "localhost:" + std::to_string(elsewhere.fake.port), "--yes"}, outside},
      // A later --nodes replaces an earlier one.
      {{"upgrade-finalize", "--nodes", elsewhere.address(), "--nodes", node.address(), "--yes"}, outside},
      {{"autotune-plan", "--nodes", node.address()},
       "autotune-plan: --config FILE (the config every node shares) is required\n"},
      {{"autotune-plan"}, "autotune-plan: --config FILE (the config every node shares) is required\n"},
  };
  for (const Case& c : cases) {
    RunResult r = ctl_at(elsewhere.fake.port, c.args);
    EXPECT_EQ(r.code, 2) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  // Counts connections rather than activations, so even a version request sent before the
  // arguments were checked would fail the test.
  EXPECT_EQ(node.fake.connections.load(), 0);
  EXPECT_EQ(elsewhere.fake.connections.load(), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// autotune-plan against scripted nodes.

// The memory plan of cfg at max_accounts.
uint64_t plan_need(NodeConfig cfg, uint64_t max_accounts) {
  // cfg is passed by value, so setting the account count here does not disturb the caller, which
  // asks for the need at two counts in a row.
  cfg.max_accounts = max_accounts;
  MemPlan plan;
  ledger_mem_plan(&cfg, &plan);
  return plan.need;
}

// The proposal in out is the largest count below 2^32 that fits budget_mib with the proposed hot limits applied.
void expect_largest_fit(const std::string& config_path, const std::string& out, uint32_t budget_mib) {
  auto value_of = [&](const std::string& key, uint64_t* value) {
    // Looking for a line end before the key and " = " after it finds only an assignment at the
    // start of a line, so the warning comment that also names max_accounts is not taken for it.
    // The 4 added to the key length below covers that line end and the three characters of " = ".
    // Number reading stops at a trailing comment.
    size_t at = out.find("\n" + key + " = ");
    if (at == std::string::npos) return false;
    *value = strtoull(out.c_str() + at + key.size() + 4, nullptr, 10);
    return true;
  };
  std::unique_ptr<NodeConfig> cfg(new NodeConfig);
  // Defaults go in first and the file is loaded over them, the base on which the proposal must
  // hold. Loading alone would leave settings the file does not name without a value.
  ledger_config_defaults(cfg.get());
  ASSERT_EQ(ledger_config_load(cfg.get(), config_path.c_str()), 0);
  uint64_t accounts = 0;
  ASSERT_TRUE(value_of("max_accounts", &accounts)) << out;
  // The proposed hot limit is written straight into cfg, because the memory plan has to be
  // computed with the values the operator would set and not with those in the file.
  ASSERT_TRUE(value_of("dedup_hot_hard_limit_entries", &cfg->dedup_hot_hard_limit_entries)) << out;
  // This line is printed only when the target changes. If it is missing, value_of leaves the field
  // alone and the configured target stays in the plan, so the result is not checked.
  value_of("dedup_hot_target_entries", &cfg->dedup_hot_target_entries);
  // Widened to 64 bits before the shift: 4096 MiB is 4294967296 bytes, one more than 32 bits can
  // hold.
  const uint64_t budget = uint64_t(budget_mib) << 20;
  ASSERT_GT(accounts, 0u);
  uint64_t need = plan_need(*cfg, accounts);
  EXPECT_LE(need, budget);
  // The proposal is the largest fit when it fits and one more account does not. At 4294967295
  // there is no larger 32-bit count to try, so only the first half applies.
  if (accounts < 0xFFFFFFFFull) {
    EXPECT_GT(plan_need(*cfg, accounts + 1), budget) << accounts;
  }
  // The shift rounds the need down to whole MiB, so the printed figure can look smaller than the
  // exact need that was compared with the budget.
  EXPECT_TRUE(contains(out, "# memory plan at these values: " + std::to_string(need >> 20) + " MiB of " +
                                std::to_string(budget_mib) + " MiB usable on the smallest node\n"))
      << out;
}

std::string write_config(const test_support::TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.file(name);
  FILE* f = fopen(path.c_str(), "w");
  fputs(text.c_str(), f);
  fclose(f);
  return path;
}

TEST(ObrictlAutotunePlan, HotLimitFromTheClusterRating) {
  test_support::TempDir dir("obrictl-autotune");
  // p99_b is the only reading that varies between rows; it decides whether the two nodes share a
  // rating. An empty target_line also requires that the output does not mention the target key at
  // all.
  struct Case {
    std::string config;
    uint32_t p99_b;
    std::vector<std::string> window;  // --hot-window-s and its value, when given
    std::string header;               // after the node count and memory
    std::string hot_line;
    std::string target_line;  // empty: not printed
  };
  // The hot limit is the cluster's TPS times the window: 4000 x 60 = 240000, and 4000 x 30 =
  // 120000. Leaving the option out gives the same result as 60. With a configured limit the
  // smaller of the two stands, so 100000 is kept and a target of 150000 above it becomes 50000. A
  // configured 0 does not count as the smaller limit, since the empty config still gets 240000.
  const Case cases[] = {
      {"",
       10,
       {"--hot-window-s", "60"},
       "cluster rated 4000 TPS at p99 <= 10 ms",
       "dedup_hot_hard_limit_entries = 240000\n",
       ""},
      {"", 10, {}, "cluster rated 4000 TPS at p99 <= 10 ms", "dedup_hot_hard_limit_entries = 240000\n", ""},
      {"",
       10,
       {"--hot-window-s", "30"},
       "cluster rated 4000 TPS at p99 <= 10 ms",
       "dedup_hot_hard_limit_entries = 120000\n",
       ""},
      // A configured limit below TPS times the window is kept; a target above the limit becomes half of it.
      {"dedup_hot_hard_limit_entries = 100000\ndedup_hot_target_entries = 150000\n",
       10,
       {"--hot-window-s", "60"},
       "cluster rated 4000 TPS at p99 <= 10 ms",
       "dedup_hot_hard_limit_entries = 100000\n",
       "dedup_hot_target_entries = 50000\n"},
      {"dedup_hot_target_entries = 250000\n",
       10,
       {"--hot-window-s", "60"},
       "cluster rated 4000 TPS at p99 <= 10 ms",
       "dedup_hot_hard_limit_entries = 240000\n",
       "dedup_hot_target_entries = 120000\n"},
      // An explicit window of 0 is taken as given.
      {"",
       10,
       {"--hot-window-s", "0"},
       "cluster rated 4000 TPS at p99 <= 10 ms",
       "dedup_hot_hard_limit_entries = 0\n",
       ""},
      // Different p99 values: not rated, the configured value kept.
      {"dedup_hot_hard_limit_entries = 500000\n",
       12,
       {"--hot-window-s", "60"},
       "cluster UNRATED\n",
       "dedup_hot_hard_limit_entries = 500000   # configured value kept: the cluster is not rated\n",
       ""},
      {"",
       12,
       {},
       "cluster UNRATED\n",
       "dedup_hot_hard_limit_entries = 0   # configured value kept: the cluster is not rated\n",
       ""},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    const Case& c = cases[i];
    // Node 1 has more memory and a higher rating than node 2, so both minimums must come from node
    // 2: 4096 MiB, and 4000 TPS instead of 5000. The ratings combine only when both nodes give the
    // same p99, which rows with 12 break.
    VersionLine a;
    a.memory_mib = 8192;
    a.tps = 5000;
    a.p99 = 10;
    VersionLine b = a;
    b.node = 2;
    b.memory_mib = 4096;
    b.tps = 4000;
    b.p99 = c.p99_b;
    ScriptedNode na(version_text(a)), nb(version_text(b));
    // Each row has its own file name, so a config from an earlier row cannot take part in a later
    // one.
    std::string config = write_config(dir, "shared-" + std::to_string(i) + ".toml", c.config);
    std::vector<std::string> args = {"autotune-plan", "--nodes", node_list({&na, &nb}), "--config", config};
    args.insert(args.end(), c.window.begin(), c.window.end());
    RunResult r = ctl_at(na.fake.port, args);
    EXPECT_EQ(r.code, 0) << "case " << i << ": " << r.err;
    // A prefix check: for an unrated cluster the header holds its line end, which rules out
    // further words, while for a rated one more text may follow on the line.
    EXPECT_EQ(r.out.rfind("autotune-plan: 2 voter(s); smallest usable memory 4096 MiB (node 2); " + c.header, 0), 0u)
        << "case " << i << ": " << r.out;
    EXPECT_TRUE(contains(r.out, "\n# cluster-uniform values: set on EVERY node, then a rolling restart\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n" + c.hot_line)) << "case " << i << ": " << r.out;
    EXPECT_EQ(contains(r.out, "dedup_hot_target_entries"), !c.target_line.empty()) << "case " << i << ": " << r.out;
    if (!c.target_line.empty()) {
      EXPECT_TRUE(contains(r.out, "\n" + c.target_line)) << r.out;
    }
    // Checked in unrated rows as well: the account count depends on memory alone and must be
    // proposed even when no hot limit can be derived.
    expect_largest_fit(config, r.out, 4096);
  }
}

// Nodes that cannot size the cluster, memory too small for one account, and a configured count that does not fit.
TEST(ObrictlAutotunePlan, RefusalsAndTheFitWarning) {
  test_support::TempDir dir("obrictl-autotune");
  // The count lies just under 2^32 = 4294967296, so it loads as a valid value and yet needs more
  // than the 4096 MiB of the good node. That is what brings out the warning at the end of the
  // test.
  const std::string config = write_config(dir, "shared.toml", "max_accounts = 4000000000\n");
  VersionLine rated;
  ScriptedNode good(version_text(rated));
  VersionLine tiny = rated;
  tiny.memory_mib = 1;
  ScriptedNode small(version_text(tiny));
  VersionLine no_memory = rated;
  no_memory.with_memory = false;
  ScriptedNode silent_memory(version_text(no_memory));
  VersionLine zero = rated;
  // A printed mem=0 must be treated like a line without memory. Taken as a real size it would
  // become the smallest node and leave a budget of nothing.
  zero.memory_mib = 0;
  ScriptedNode zero_memory(version_text(zero));
  ScriptedNode old(predecessor_text());
  const std::string closed = "127.0.0.1:" + std::to_string(ctltest::closed_port());

  struct Case {
    std::string list;
    std::string err;  // the line that ends the command, exit 1
  };
  // Each list has one node that can be planned for and one that cannot, and the latter stands
  // first in one row. A single unusable node stops the plan, because the smallest memory is
  // unknown without it.
  const Case cases[] = {
      {node_list({&good, &old}), "autotune-plan: " + old.address() +
                                     " runs a release without autotune-plan; every voter must report its memory\n"},
      {node_list({&good, &silent_memory}),
       "autotune-plan: " + silent_memory.address() + " reports no memory; every voter must report its memory\n"},
      {node_list({&zero_memory, &good}),
       "autotune-plan: " + zero_memory.address() + " reports no memory; every voter must report its memory\n"},
      {node_list({&good}, closed),
       "autotune-plan: " + closed + " did not answer; every voter must report its memory\n"},
  };
  for (const Case& c : cases) {
    RunResult r = ctl_at(good.fake.port, {"autotune-plan", "--config", config, "--nodes", c.list});
    EXPECT_EQ(r.code, 1) << c.list << ": " << r.err;
    // No part of a plan may reach standard output when the command refuses, so a script that
    // stores the output does not pick up half a proposal.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  }

  // The heading lines are already printed when it turns out that not even 1 account fits in 1 MiB.
  // The exit code of 1 and the lack of any "max_accounts = " line are what set this result apart.
  RunResult r = ctl_at(good.fake.port, {"autotune-plan", "--config", config, "--nodes", node_list({&good, &small})});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "autotune-plan: 2 voter(s); smallest usable memory 1 MiB (node 1); cluster rated 5000 TPS at p99 <= 10 "
            "ms\n# cluster-uniform values: set on EVERY node, then a rolling restart\n# nothing fits: even 1 account "
            "needs more than 1 MiB with this config\n");

  // A configured count that is too large is only a warning: the command still exits 0 and proposes
  // a count that does fit, which the last check confirms.
  r = ctl_at(good.fake.port, {"autotune-plan", "--config", config, "--nodes", node_list({&good})});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n# WARN the configured max_accounts 4000000000 does not fit the smallest node\n"))
      << r.out;
  expect_largest_fit(config, r.out, 4096);
}

TEST(ObrictlAutotunePlan, UsageErrorsContactNoNode) {
  test_support::TempDir dir("obrictl-autotune");
  const std::string config = write_config(dir, "shared.toml", "max_accounts = 1000\n");
  // The value is not a number, so the file exists and can be opened but must fail to load. That
  // gives the same message as a missing file.
  const std::string broken = write_config(dir, "broken.toml", "max_accounts = lots\n");
  ScriptedNode node(version_text(VersionLine{}));
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a fragment of standard error
  };
  // The window has to be a whole unsigned 32-bit number: 4294967296 is one too many, and "6o" is
  // refused outright, unlike a port in --nodes, where reading stops at the first character that is
  // not a digit.
  const Case cases[] = {
      {{"--config", config, "--nodes", node.address(), "--hot-window-s", "6o"},
       "invalid value for --hot-window-s: '6o'\n"},
      {{"--config", config, "--nodes", node.address(), "--hot-window-s", "-1"},
       "invalid value for --hot-window-s: '-1'\n"},
      {{"--config", config, "--nodes", node.address(), "--hot-window-s", "4294967296"},
       "invalid value for --hot-window-s: '4294967296'\n"},
      {{"--config", config, "--nodes", node.address(), "--hot-window-s"}, "missing value for --hot-window-s\n"},
      {{"--nodes", node.address(), "--config"},
       "autotune-plan: --config FILE (the config every node shares) is required\n"},
      {{"--config", config}, "--nodes HOST:PORT[,HOST:PORT...] is required (every voter and learner)\n"},
      {{"--config", dir.file("absent.toml"), "--nodes", node.address()},
       "autotune-plan: cannot load " + dir.file("absent.toml") + "\n"},
      {{"--config", broken, "--nodes", node.address()}, "autotune-plan: cannot load " + broken + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"autotune-plan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ctl_at(node.fake.port, args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << c.err << " in " << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The rows with a config that cannot be loaded name a reachable node, so this also shows that
  // the config is loaded before any node is asked.
  EXPECT_EQ(node.fake.connections.load(), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Real nodes of this build.

// The node's own version text, read in process.
std::string node_version(uint16_t port) {
  // Returns an empty text when connecting or asking fails. read_text turns that into an unreported
  // node, so the waiting loop needs no separate error path. The handle is closed on both paths.
  KavrinClientHandle h;
  std::string text;
  if (ctltest::connect_loopback(&h, port) == 0) {
    // One byte more than the longest version text, for the terminating zero.
    char buf[KAVRIN_VERSION_TEXT_MAX + 1];
    if (kavrin_get_version(&h, buf, sizeof(buf)) == 0) text = buf;
  }
  kavrin_client_close(&h);
  return text;
}

// A fresh node activates its upgrade gate by itself once it leads; waits (bounded) until its report says so.
bool wait_gate_active(uint16_t port) {
  // 300 rounds with a pause of 100 ms give about 30 seconds, plus the time the requests take.
  for (int i = 0; i < 300; i++) {
    UpgradeNodeReport r = read_text(node_version(port));
    // 0x20 is the bit of feature 5. Testing reported first keeps a node that is not answering yet
    // in the loop.
    if (r.reported && (r.features_active & 0x20) != 0) return true;
    usleep(100000);
  }
  return false;
}

// A real three-node cluster: the leader activates the upgrade gate of a fresh cluster by itself and the followers
// apply it, so every node reports it active and there is nothing to finalize.
TEST(ObrictlUpgradeRealNodes, NothingToFinalizeAndAPlanThatFits) {
  obridbd_cluster::ClusterOptions options;
  options.prefix = "obrictl-upgrade";
  obridbd_cluster::ObridbdCluster cluster(options);
  ASSERT_TRUE(cluster.start_all()) << cluster.dump();
  ASSERT_NE(cluster.wait_leader(), 0u) << cluster.dump();
  std::string list;
  // Starts at the largest value, so the first node's memory replaces it; the result is the budget
  // the plan must use at the end.
  uint32_t smallest = UINT32_MAX;
  for (uint32_t id = 1; id <= cluster.size(); id++) {
    // Waits for each node, not just the leader, since followers apply the activation later.
    // Without it the status could still carry the note about differing features, which this test
    // rules out.
    ASSERT_TRUE(wait_gate_active(cluster.node(id).client_port)) << id << "\n" << cluster.dump();
    UpgradeNodeReport r = read_text(node_version(cluster.node(id).client_port));
    ASSERT_GT(r.memory_mib, 0u);
    smallest = std::min(smallest, r.memory_mib);
    // The last node by port alone: its host is the global one.
    list += id == 1 ? "" : ",";
    list += id == cluster.size() ? "" : "127.0.0.1:";
    list += std::to_string(cluster.node(id).client_port);
  }
  const uint16_t port = cluster.node(1).client_port;

  RunResult r = ctl_at(port, {"upgrade-status", "--nodes", list, "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["verdict"], "NOTHING TO FINALIZE: every node runs this release and no upgrade gate is pending");
  EXPECT_EQ(doc["gates_pending"], 0);
  EXPECT_EQ(doc["finalize_possible"], false);
  EXPECT_EQ(doc["common_wire"], nlohmann::json::array({4, 4}));
  EXPECT_EQ(doc["common_ctrl"], nlohmann::json::array({ctrl_version(), ctrl_version()}));
  ASSERT_EQ(doc["nodes"].size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    const nlohmann::json& node = doc["nodes"][i];
    EXPECT_EQ(node["addr"], "127.0.0.1:" + std::to_string(cluster.node(i + 1).client_port));
    EXPECT_EQ(node["node_id"], i + 1);
    EXPECT_EQ(node["build"], "0.0.1-preview");
    EXPECT_EQ(node["predecessor"], false);
    // An activated gate stays in upgrade_gates; what makes it no longer pending is its bit in
    // features_active. With both set, 0x20 minus 0x20 leaves 0.
    EXPECT_EQ(node["upgrade_gates"], 0x20);
    // Only this one bit is tested, because a fresh cluster may have other features active as well.
    EXPECT_NE(node["features_active"].get<uint64_t>() & 0x20, 0u);
  }
  r = ctl_at(port, {"upgrade-status", "--nodes", list});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\nverdict: NOTHING TO FINALIZE")) << r.out;
  EXPECT_FALSE(contains(r.out, "note: nodes report different active features")) << r.out;
  // Run without --yes: with nothing pending there is no activation to confirm, and the command
  // exits 0.
  r = ctl_at(port, {"upgrade-finalize", "--nodes", list});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "upgrade-finalize: nothing to finalize: every node runs this release and no upgrade gate is pending\n");

  // The plan is sized by the smallest reported memory.
  test_support::TempDir dir("obrictl-autotune");
  const std::string config = write_config(dir, "shared.toml", "# what every node shares\nmax_accounts = 100000\n");
  r = ctl_at(port, {"autotune-plan", "--nodes", list, "--config", config});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("autotune-plan: 3 voter(s); smallest usable memory " + std::to_string(smallest) + " MiB", 0),
            0u)
      << r.out;
  // smallest comes from the nodes' own reports, so the check holds on a machine with any amount of
  // memory.
  expect_largest_fit(config, r.out, smallest);
}

// A principal granted only read-only may see the verdict but not finalize: the node refuses the activation and the
// node's features stay as they were. The scripted first node keeps gate 5 pending by its active mask.
TEST(ObrictlUpgradeRealNodes, ReadOnlyKeyIsRefusedFinalize) {
  constexpr const char* READER_KEY = "upgrade-reader-5f1c0e";
  ctltest::TestNode node("read-only");
  std::string keys = node.dir.file("api-keys");
  // The key file holds the digest of the key and the principal's name, not the key itself. The
  // role grant below refers to that same name.
  write_config(node.dir, "api-keys", securitytest::digest_hex(READER_KEY) + " key-reader\n");
  chmod(keys.c_str(), 0600);
  // These lines must be set before write_config puts them in the node's file, and the file must be
  // there before start reads it.
  node.extra = "api_key_file = \"" + keys + "\"\nrole_grant_0 = \"key-reader -> read-only\"\n";
  node.write_config();
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(wait_gate_active(node.port));
  // Taken after the wait, when the gate is already active; an earlier copy would differ from the
  // one at the end by the node's own activation.
  const std::string before = node_version(node.port);

  VersionLine v;
  ScriptedNode pending(version_text(v));
  // The scripted node has to come first. Its active mask of 0x0 counts as the cluster's, so gate 5
  // is pending although the real node has it active. In the other order there would be nothing to
  // finalize and no activation for the node to refuse.
  const std::string list = node_list({&pending}, "127.0.0.1:" + std::to_string(node.port));
  const std::vector<std::string> env = {"OBRIDB_CLIENT_AUTH_ALLOW_INSECURE=1"};
  RunResult r = node.ctl({"--api-key", READER_KEY, "upgrade-status", "--nodes", list}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\nverdict: READY TO FINALIZE\n")) << r.out << r.err;

  // node.ctl directs the activation to the real node, so the refusal comes from its role check and
  // not from a script. The preceding status run shows that the same key can read the version of
  // both nodes.
  r = node.ctl({"--api-key", READER_KEY, "upgrade-finalize", "--nodes", list, "--yes"}, env);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "upgrade-finalize: activating feature 5 failed: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "(status " + std::to_string(int(ERR_PERMISSION)) + ")")) << r.err;
  EXPECT_FALSE(contains(r.out, "upgrade-finalize OK")) << r.out;
  // The key was passed on the command line and must not turn up in any message, including the
  // error text of the refusal.
  EXPECT_FALSE(contains(r.out + r.err, READER_KEY));
  EXPECT_TRUE(pending.activations().empty());
  // Compares the whole version text and not just the active mask, so a change in any other
  // reported value would show too.
  EXPECT_EQ(node_version(node.port), before);
}

}  // namespace
