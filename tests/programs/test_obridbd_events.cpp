// Three obridbd processes with the event log on: each writes "started" and "role_observed" as it comes up; when
// the leader is killed -9 a survivor writes "role_changed" to "leader"; the survivors write "stopping" at their
// orderly shutdown, and every line of every log is one JSON object with its members in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/obridbd_bank.h"

namespace {

using json = nlohmann::json;
using obridbd_cluster::ClusterOptions;

class ObridbdEvents : public obridbd_bank::BankTest {
 public:
  // Every line of node id's event log, parsed; a line that is not JSON fails the test.
  std::vector<json> events(uint32_t id) {
    std::vector<json> out;
    std::ifstream in(cluster->node(id).data_dir + "/events/events.log");
    for (std::string line; std::getline(in, line) && out.size() < 100000;) {
      json doc = json::parse(line, nullptr, false);
      EXPECT_TRUE(doc.is_object()) << "node " << id << ": " << line;
      if (!doc.is_object()) continue;
      std::vector<std::string> keys;
      for (auto it = doc.begin(); it != doc.end(); ++it)
        keys.push_back(it.key());
      EXPECT_EQ(line.rfind("{\"ts_ns\":", 0), 0u) << line;
      EXPECT_LT(line.find("\"node_id\""), line.find("\"category\"")) << line;
      EXPECT_LT(line.find("\"name\""), line.find("\"msg\"")) << line;
      EXPECT_EQ(doc["node_id"], id) << line;
      out.push_back(doc);
    }
    return out;
  }
  static std::vector<std::string> names(const std::vector<json>& lines) {
    std::vector<std::string> n;
    for (const json& l : lines)
      n.push_back(l["name"]);
    return n;
  }
};

TEST_F(ObridbdEvents, StartRolesALeaderChangeAndStopAreWrittenAsJsonLines) {
  ClusterOptions o;
  o.prefix = "obridbd-events";
  o.common = "event_stream_enabled = 1\n";
  start_cluster(o);
  ASSERT_TRUE(cluster->start_all()) << cluster->dump();
  // The monitor looks every 100 ms: a node's rise to leader shows within a few of its steps.
  auto logged_leader = [&](uint32_t id) {
    return obridbd_cluster::poll_until(5000, [&] {
      for (const json& l : events(id))
        if ((l["name"] == "role_changed" && l["fields"]["to"] == "leader") ||
            (l["name"] == "role_observed" && l["fields"]["role"] == "leader"))
          return true;
      return false;
    });
  };
  uint32_t first = leader();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(logged_leader(first)) << cluster->dump();
  int status = cluster->kill9(first);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  uint32_t second = leader(first);
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(logged_leader(second)) << cluster->dump();
  for (uint32_t id = 1; id <= cluster->size(); id++) {
    if (id != first) {
      EXPECT_EQ(cluster->terminate(id), 0) << id;
    }
  }

  for (uint32_t id = 1; id <= cluster->size(); id++) {
    SCOPED_TRACE("node " + std::to_string(id));
    std::vector<json> lines = events(id);
    std::vector<std::string> n = names(lines);
    ASSERT_GE(n.size(), 2u);
    EXPECT_EQ(n[0], "started");
    EXPECT_EQ(lines[0]["category"], "engine");
    EXPECT_EQ(lines[0]["msg"], "obridb engine ready node_id=" + std::to_string(id));
    EXPECT_EQ(n[1], "role_observed");
    EXPECT_EQ(lines[1]["category"], "cluster");
    std::string role = lines[1]["fields"]["role"];
    EXPECT_EQ(lines[1]["msg"], "engine startup observed role=" + role);
    // Each change starts from the role the one before ended in.
    std::string last = role;
    bool was_leader = role == "leader";
    for (const json& l : lines) {
      if (l["name"] != "role_changed") continue;
      EXPECT_EQ(l["fields"]["from"], last) << l.dump();
      EXPECT_NE(l["fields"]["to"], last) << l.dump();
      last = l["fields"]["to"];
      was_leader = was_leader || last == "leader";
      EXPECT_EQ(l["msg"], "raft role changed " + l["fields"]["from"].get<std::string>() + " -> " + last);
    }
    for (size_t i = 1; i < lines.size(); i++)
      EXPECT_GE(lines[i]["ts_ns"].get<uint64_t>(), lines[i - 1]["ts_ns"].get<uint64_t>());
    if (id == first) {
      EXPECT_TRUE(was_leader) << "the first leader's own rise";
      EXPECT_NE(n.back(), "stopping") << "a killed node writes no stop";
    } else {
      EXPECT_EQ(n.back(), "stopping");
      EXPECT_EQ(lines.back()["msg"], "obridb engine shutting down node_id=" + std::to_string(id));
    }
    // (An orderly shutdown hands leadership on first, so the new leader may end as a follower.)
    if (id == second) {
      EXPECT_TRUE(was_leader);
    }
  }
}

}  // namespace
