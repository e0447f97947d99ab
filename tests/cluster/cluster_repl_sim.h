// The replication simulation: three (or more) engines in one process, each over its own data directory with its
// cluster threads not started, on the consensus simulation's seeded network and per-node virtual clocks. Control
// frames travel through each node's send hook; AppendEntries through the leader's RPC hook straight into the
// target follower's endpoint, on the follower's clock; every replication cycle is stepped here.
// Invariants checked while it runs: a follower answers success only for frames its WAL counts durable, the WAL
// counts nothing durable before its sync (the sync audit), and no write is acknowledged before two WALs hold it.
// A crash is a power loss: the node's files are cut back to what its syncs before the crash covered.
// Callers: test_cluster_repl_sim.cpp, test_cluster_repl_crash.cpp.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_sim_net.h"
#include "support/repl_engine.h"
#include "wal/wal_durability_check.h"

namespace replsim {

// One client write: a batch of transfers (or account creates) posted on one node from a thread of its own, since
// the post waits for the quorum that only the simulation's steps can bring.
struct ClientWrite {
  uint32_t node_id = 0;
  std::vector<test_support::ReplTransfer> transfers;
  std::vector<uint64_t> accounts;  // account creates instead, when non-empty
  bool barrier = false;            // the leader's no-op barrier instead
  bool maintenance = false;        // one leader-maintenance pass instead (its changes wait for their quorums)
  std::function<void(ClusterState*)> maintenance_step;  // with maintenance: this step in place of the whole pass
  std::atomic<bool> done{false};
  uint32_t status = 0;                  // the batch's
  std::vector<uint32_t> item_statuses;  // the transfers'
  // Answered after its node lost power: no client saw the answer, so the write's outcome is unknown.
  std::atomic<bool> answer_lost{false};
  std::thread thread;
};

// How a crash meets the node's pending posts.
enum class CrashAt {
  POSTS_ANSWERED,    // cut off and stepped until its posts answer, then the power goes
  WRITES_IN_FLIGHT,  // the power goes at once; its posts answer afterwards, to no client
};

// What the last crash's power loss dropped from the node's files.
struct PowerCut {
  uint32_t files = 0;  // cut back or removed
  uint64_t bytes = 0;
  size_t syncs_counted = 0;  // records of completed syncs (every node's) before the crash
  size_t syncs_dropped = 0;  // recorded after it: the close's and the stepping's, not counted
};

struct ReplCounters {
  uint64_t appends_delivered = 0, appends_refused = 0, success_replies = 0, apply_frames = 0;
};

class ReplSim : public clustersim::SimHost {
 public:
  // tweak adjusts every node's configuration after the harness's own settings.
  ReplSim(uint64_t seed, const clustersim::SimSettings& settings,
          std::function<void(uint32_t node_id, NodeConfig&)> tweak = nullptr);
  ~ReplSim() override;
  ReplSim(const ReplSim&) = delete;
  ReplSim& operator=(const ReplSim&) = delete;

  clustersim::SimNet& net() { return *net_; }
  LedgerEngine* engine(uint32_t node_id) { return engines_[node_id - 1]; }
  // The live leader of the highest term, 0 when none.
  uint32_t leader();
  // Steps one millisecond at a time until done() holds or max_ms passed: whether it held.
  bool run_until(const std::function<bool()>& done, uint32_t max_ms);
  void run(uint32_t ms);
  uint32_t wait_for_leader(uint32_t max_ms);
  // The live leader once it admits client writes (its term's barrier applied), 0 when none did within max_ms.
  uint32_t wait_for_writable_leader(uint32_t max_ms);

  // Starts a write on node_id; the post runs on its own thread until it answers. The simulation steps on while it
  // waits; the write's frame is in the WAL (or the post answered) before this returns.
  ClientWrite* post_transfers(uint32_t node_id, const std::vector<test_support::ReplTransfer>& transfers);
  ClientWrite* create_accounts(uint32_t node_id, const std::vector<uint64_t>& ids);
  // One leader-maintenance pass on node_id (or step, in its place), on its own thread and the node's clock, as the
  // maintenance thread would run it; settle() steps until it ends. It returns once the pass wrote its first frame
  // or ended.
  ClientWrite* start_maintenance(uint32_t node_id, std::function<void(ClusterState*)> step = nullptr);
  // A power loss of node_id. The engine's shutdown waits for the writes inside, whose quorum waits run on the
  // node's clock, so the node is cut off and stepped until its posts answer (max_ms at most), before the power
  // goes (POSTS_ANSWERED) or after (WRITES_IN_FLIGHT: their answers are lost). Then the engine is closed, the
  // node's files are cut back to what the syncs completed before the power went covered (the close's own syncs
  // do not count), and its links are as before; restart reopens the cut directory. Whether every post answered.
  bool crash(uint32_t node_id, uint32_t max_ms, CrashAt at = CrashAt::POSTS_ANSWERED);
  const PowerCut& last_cut() const { return last_cut_; }
  // Run by crash() the moment the power went, before the node takes another step (a test releases what it held).
  std::function<void()> on_power_off;
  // Steps until the write answered (max_ms at most): whether it did.
  bool settle(ClientWrite* write, uint32_t max_ms);

  // The account's posted balance on node_id (false when the node is down or lacks the account).
  bool balance(uint32_t node_id, uint64_t account, int64_t* posted);
  uint64_t durable_seq(uint32_t node_id, uint32_t lane = 0);
  const ReplCounters& counters() const { return counters_; }
  // The first invariant broken while running, empty while none is.
  const std::string& violation() const { return violation_; }

  // ---- reply faults
  // Faults on the AppendEntries exchange leader -> follower, drawn from the network's seeded random per request.
  // corrupt: the follower handled the request, one byte of its reply is flipped (its CRC no longer matches);
  // drop: the follower handled the request, the leader sees a transport failure; withhold: the request never
  // reaches the follower (control frames still pass).
  struct ReplyFault {
    uint32_t corrupt_permille = 0, drop_permille = 0;
    bool withhold = false;
  };
  struct ReplyFaultCounters {
    uint64_t corrupted = 0, dropped = 0, withheld = 0, clean_successes = 0;
  };
  void set_reply_fault(uint32_t leader, uint32_t follower, const ReplyFault& fault);
  // The same fault on every link into follower's replies, whoever leads.
  void set_reply_fault_from(uint32_t follower, const ReplyFault& fault);
  void clear_reply_faults();
  const ReplyFaultCounters& reply_fault_counters() const { return reply_fault_counters_; }
  // The highest match_seq (lane 0) a success reply follower -> leader carried to the leader undamaged.
  uint64_t clean_match(uint32_t leader, uint32_t follower) const;
  // The leader's view of the follower: its slot's match_seq (lane 0), its lane_count_mismatch flag and its AE
  // failure count; false when the leader is down or has no slot for the follower.
  struct PeerView {
    uint64_t match = 0;
    bool lane_count_mismatch = false;
    uint64_t ae_failures = 0;
  };
  bool peer_view(uint32_t leader, uint32_t follower, PeerView* out);
  // A stalled raft work thread on node_id: its queued ranges wait untouched. With until_new_term the stall ends
  // when the node first steps as leader of a term above its present one, and the backlog runs before anything
  // else of that term (its barrier included); otherwise it lasts until release_raft_work.
  void hold_raft_work(uint32_t node_id, bool until_new_term);
  void release_raft_work(uint32_t node_id);

  // SimHost.
  void configure(clustersim::SimNode& node, NodeConfig& config) override;
  ClusterState* open(clustersim::SimNode& node) override;
  void close(clustersim::SimNode& node) override;
  void step(clustersim::SimNode& node) override;

  // The RPC hook's entry (public for the C callback).
  int deliver_rpc(uint32_t from, uint32_t to, const uint8_t* request, uint32_t request_len, uint8_t* response,
                  uint32_t response_cap, uint32_t* response_len);

  // What a node's RPC hook is handed: the simulation and the sending node.
  struct HookCtx {
    ReplSim* sim;
    uint32_t node_id;
  };

 private:
  ClientWrite* start_write(std::unique_ptr<ClientWrite> write);
  void join_writes_of(uint32_t node_id);
  void start_barrier(uint32_t node_id, ClusterState* c);
  void quiesce();
  // Whether every post of node_id (0: of every node) answered; the step form steps until it holds or max_ms passed.
  bool posts_answered(uint32_t node_id) const;
  bool step_until_posts_answer(uint32_t node_id, uint32_t max_ms);
  void note_violation(const std::string& what);
  void check_acknowledged(ClientWrite* write, const std::vector<int64_t>& seqs);

  std::function<void(uint32_t, NodeConfig&)> tweak_;
  // The process's ledger of completed syncs, for every engine here: created before the first node opens and
  // dropped after the last one closed.
  std::unique_ptr<waltest::PowerLoss> power_loss_;
  PowerCut last_cut_;
  uint32_t powered_off_ = 0;  // the node between its power-off and its cut: its syncs fail, it is not waited for
  std::mutex engines_mutex_;  // the write threads' acknowledgement check reads every engine under it
  std::vector<LedgerEngine*> engines_;
  std::vector<uint64_t> barrier_started_;  // by node: the term whose barrier write was started
  std::vector<std::unique_ptr<HookCtx>> hook_ctx_;
  std::vector<std::unique_ptr<ClientWrite>> writes_;
  std::unique_ptr<clustersim::SimNet> net_;
  ReplCounters counters_;
  // ---- reply faults
  void size_reply_fault_tables();
  bool raft_work_held(uint32_t node_id, ClusterState* c);
  void run_raft_work(ClusterState* c);
  struct RaftWorkHold {
    bool held = false;
    uint64_t release_above_term = 0;  // 0: only release_raft_work ends it
  };
  std::vector<RaftWorkHold> raft_work_holds_;  // by node, sized on first use
  bool reply_fault_withholds(uint32_t from, uint32_t to);
  int apply_reply_fault(uint32_t from, uint32_t to, uint8_t* response, uint32_t response_len);
  void check_clean_credit(uint32_t from, uint32_t to);
  size_t link_index(uint32_t from, uint32_t to) const { return size_t(from - 1) * engines_.size() + (to - 1); }
  std::vector<ReplyFault> reply_faults_;  // by link_index, sized on first use
  std::vector<uint64_t> clean_match_;     // by link_index
  ReplyFaultCounters reply_fault_counters_;
  std::mutex violation_mutex_;
  std::string violation_;
};

}  // namespace replsim
