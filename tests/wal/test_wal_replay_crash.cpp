// Reopen, replay and append, again and again on one WAL directory: each round a child process opens the log,
// runs boot replay (cutting whatever torn tail the last kill left), appends from several threads to two lanes
// and reports each acknowledged seq; it is killed with SIGKILL at a random moment or from the sync observer
// (often inside the replay's own repair). After each kill the files lose what a power loss would lose (cut back
// to their last synced length). At the end every acknowledged frame is there, once, with its bytes, and each
// lane's seqs run 1, 2, 3, ... with no gap and no repeat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

void configure(NodeConfig* config) {
  config->wal_lane_count = 2;
  config->wal_segment_bytes = 64 * 1024;
  config->wal_segment_count = 64;
  config->wal_max_payload_bytes = 8 * 1024;
  config->wal_group_flush_ns = 50000;
}

[[noreturn]] void child_main(const std::string& data_dir, uint32_t round, int write_fd, int64_t countdown, int phase,
                            PowerLoss& loss) {
  loss.arm_child();
  quiet_logs();
  auto config = make_config(data_dir);
  configure(config.get());
  if (countdown >= 0) arm_kill_at_sync(countdown, phase);
  WalState* wal = wal_state_alloc();
  if (open_from_config(wal, config.get()) != 0) _exit(3);
  audit_register(wal);
  wal_replay(wal, nullptr, nullptr);
  if (wal->unhealthy.load()) _exit(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([=] {
      for (uint64_t i = 0;; i++) {
        uint32_t lane = uint32_t(t % 2);
        uint64_t index = (uint64_t(round) << 40) | (uint64_t(t) << 32) | i;
        uint32_t len = uint32_t(1 + (index * 2654435761u) % 3000);
        uint64_t seq = append(wal, lane, len, index);
        if (seq == 0) continue;
        AckRecord rec{lane, len, seq, index};
        if (write(write_fd, &rec, sizeof(rec)) != (ssize_t)sizeof(rec)) _exit(4);
      }
    });
  }
  for (auto& th : threads) th.join();
  _exit(0);
}

struct Replayed {
  std::vector<Frame> frames[2];
};
void collect(const WalFrameHeader* h, const uint8_t* payload, uint32_t len, void* ctx) {
  Replayed* r = static_cast<Replayed*>(ctx);
  if (h->lane >= 2) return;
  Frame f;
  f.header = *h;
  f.payload.assign(payload, payload + len);
  r->frames[h->lane].push_back(std::move(f));
}

TEST(WalReplayCrash, ReopenReplayAndAppendLoseNothingAcrossKills) {
  TempDir dir;
  std::mt19937 rng(4242);
  // An acknowledged seq is never cut, so no later round may acknowledge the same (lane, seq) again.
  std::map<uint64_t, AckRecord> acked[2];
  uint64_t total_acks = 0;
  for (uint32_t round = 1; round <= 12; round++) {
    int64_t countdown = -1;
    int phase = 0;
    bool by_observer = round % 2 == 0;
    if (by_observer) {
      countdown = int64_t(rng() % 60);
      phase = int(rng() % 2);
    }
    PowerLoss loss(dir.path);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_main(dir.path, round, fds[1], countdown, phase, loss);
    }
    close(fds[1]);
    std::thread killer([pid, by_observer, delay = 20000 + rng() % 120000] {
      if (!by_observer) {
        usleep(useconds_t(delay));
        kill(pid, SIGKILL);
        return;
      }
      for (int i = 0; i < 100; i++) {  // the observer may never reach its count: bound the wait
        if (kill(pid, 0) != 0) return;
        usleep(50000);
      }
      kill(pid, SIGKILL);
    });
    AckRecord rec;
    bool twice = false;  // judged once the killer thread is joined
    while (read(fds[0], &rec, sizeof(rec)) == (ssize_t)sizeof(rec)) {
      if (rec.lane >= 2 || !acked[rec.lane].emplace(rec.seq, rec).second) {
        ADD_FAILURE() << "lane " << rec.lane << " seq " << rec.seq << " acknowledged twice: the first was lost";
        twice = true;
      }
      total_acks++;
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    killer.join();
    ASSERT_FALSE(twice) << "round " << round;
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "round " << round << " child exit " << WEXITSTATUS(wstatus);
    loss.apply();
  }
  EXPECT_GT(total_acks, 100u);

  quiet_logs();
  auto config = make_config(dir.path);
  configure(config.get());
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  Replayed got;
  wal_replay(wal.get(), collect, &got);
  EXPECT_FALSE(wal->unhealthy.load()) << wal->halt_reason;
  for (uint32_t lane = 0; lane < 2; lane++) {
    const std::vector<Frame>& frames = got.frames[lane];
    for (size_t i = 0; i < frames.size(); i++) {
      ASSERT_EQ(i + 1, frames[i].header.batch_seq) << "lane " << lane << ": seqs must run without gap or repeat";
    }
    for (const auto& [seq, a] : acked[lane]) {
      ASSERT_LE(seq, frames.size()) << "acknowledged lane " << lane << " seq " << seq << " lost";
      std::vector<uint8_t> payload(a.len);
      fill_payload(payload.data(), a.len, lane, a.index);
      ASSERT_EQ(payload, frames[seq - 1].payload) << "lane " << lane << " seq " << seq;
    }
  }
}

}  // namespace

namespace {

// A torn tail is being cut when the process dies (before or after the cut's sync): the next boot cuts it again,
// every frame before it is there, and the chain still verifies offline to the same head.
TEST(WalReplayCrash, AKillDuringTheTailCutLosesNothing) {
  for (int phase = 0; phase < 2; phase++) {
    quiet_logs();
    TempDir dir;
    auto config = make_config(dir.path);
    config->wal_chain_mode = 1;
    std::string seg;
    uint8_t head9[32];
    {
      WalPtr wal = open_wal(config.get());
      ASSERT_TRUE(wal);
      for (uint64_t i = 1; i <= 10; i++) ASSERT_EQ(i, append(wal.get(), 0, 100, i));
      ASSERT_EQ(1, wal_chain_head_at(wal.get(), 0, 9, head9));
      seg = wal->lanes[0].slots[0].path;
    }
    ASSERT_EQ(0, truncate(seg.c_str(), 64 + 9 * 512 + 70));
    PowerLoss loss(dir.path);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      loss.arm_child();
      quiet_logs();
      WalState* wal = wal_state_alloc();
      if (open_from_config(wal, config.get()) != 0) _exit(3);
      audit_register(wal);
      arm_kill_at_sync(0, phase);
      wal_replay(wal, nullptr, nullptr);
      _exit(0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "phase " << phase;
    loss.apply();
    {
      WalPtr wal = open_wal(config.get());
      ASSERT_TRUE(wal);
      Replayed got;
      EXPECT_EQ(9u, wal_replay(wal.get(), collect, &got));
      EXPECT_FALSE(wal->unhealthy.load());
      ASSERT_EQ(9u, got.frames[0].size());
      for (uint64_t i = 0; i < 9; i++) {
        std::vector<uint8_t> want(100);
        fill_payload(want.data(), 100, 0, i + 1);
        EXPECT_EQ(want, got.frames[0][i].payload);
      }
      EXPECT_EQ(10u, append(wal.get(), 0, 100, 10));
    }
    WalChainVerifyReport rep;
    ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
    EXPECT_TRUE(rep.lanes[0].verified) << rep.lanes[0].message;
    EXPECT_EQ(10u, rep.lanes[0].final_seq);
  }
}

}  // namespace

namespace {

// A clustered log whose frame 6 (in the second of three sealed segments) was never promised and is damaged:
// the boot replay cuts the lane there. Killed at each sync of that repair, the next boot still finds 1 to 5
// and nothing after a hole.
std::unique_ptr<NodeConfig> three_segment_config(const std::string& dir) {
  auto config = make_config(dir);
  config->replica_count = 2;
  config->wal_segment_bytes = 16384;
  config->wal_max_payload_bytes = 4096;
  config->wal_segment_count = 16;
  config->wal_chain_mode = 1;
  return config;
}

int follower_send(WalState* wal, uint64_t first, uint64_t last) {
  std::vector<WalFrameHeader> headers;
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<const uint8_t*> payloads;
  std::vector<uint32_t> lengths;
  for (uint64_t s = first; s <= last; s++) {
    WalFrameHeader h{};
    h.magic = WAL_FRAME_MAGIC;
    h.version = WAL_FORMAT_VERSION;
    h.batch_seq = h.global_seq = s;
    h.ledger_id = 7;
    h.count = 1;
    h.payload_len = 2000;
    h.term = 3;
    headers.push_back(h);
    bodies.emplace_back(2000);
    fill_payload(bodies.back().data(), 2000, 0, s);
    lengths.push_back(2000);
  }
  for (auto& b : bodies) payloads.push_back(b.data());
  return wal_append_replica_frames_batch(wal, headers.data(), payloads.data(), lengths.data(), uint32_t(headers.size()),
                                         0);
}

TEST(WalReplayCrash, KillDuringACutAcrossSegmentsLeavesNoHole) {
  uint32_t killed = 0;
  for (int64_t countdown = 0; countdown < 6; countdown++) {
    for (int phase = 0; phase < 2; phase++) {
      TempDir dir;
      quiet_logs();
      std::string damaged_path;
      uint64_t damaged_off = 0;
      {
        auto config = three_segment_config(dir.path);
        WalPtr wal = open_wal(config.get());
        ASSERT_TRUE(wal);
        ASSERT_EQ(0, follower_send(wal.get(), 1, 12));
        const WalLane& l = wal->lanes[0];
        ASSERT_GE(l.active, 2u);
        // Frame 6 sits in the second segment, after frame 5.
        damaged_path = l.slots[1].path;
        damaged_off = WAL_SEGMENT_HEADER_SIZE + wal_frame_aligned_size(2000, 0);
      }
      {
        // After a restart nothing above seq 4 is still promised.
        auto config = three_segment_config(dir.path);
        WalPtr wal = open_wal(config.get());
        ASSERT_TRUE(wal);
        ASSERT_EQ(0, wal_synced_record_supersede(wal.get(), 0, 4));
        ASSERT_EQ(4u, wal_synced_through(wal.get(), 0));
      }
      int fd = open(damaged_path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      uint8_t hdr[WAL_FRAME_HEADER_SIZE];
      ASSERT_EQ((ssize_t)sizeof(hdr), pread(fd, hdr, sizeof(hdr), damaged_off));
      WalFrameHeader h;
      ASSERT_EQ(0, wal_frame_header_decode(hdr, sizeof(hdr), &h));
      ASSERT_EQ(6u, h.batch_seq);
      hdr[0] ^= 0xFF;  // the frame magic
      ASSERT_EQ((ssize_t)sizeof(hdr), pwrite(fd, hdr, sizeof(hdr), damaged_off));
      close(fd);
      PowerLoss loss(dir.path);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        loss.arm_child();
        quiet_logs();
        auto config = three_segment_config(dir.path);
        WalState* wal = wal_state_alloc();
        if (open_from_config(wal, config.get()) != 0) _exit(3);
        audit_register(wal);
        arm_kill_at_sync(countdown, phase);
        wal_replay(wal, nullptr, nullptr);
        _exit(wal->unhealthy.load() ? 5 : 0);
      }
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      ASSERT_TRUE(WIFSIGNALED(wstatus) || (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0))
          << "child exit " << WEXITSTATUS(wstatus);
      killed += WIFSIGNALED(wstatus) ? 1 : 0;
      loss.apply();
      auto config = three_segment_config(dir.path);
      {
        WalPtr wal = open_wal(config.get());
        ASSERT_TRUE(wal);
        wal_replay(wal.get(), nullptr, nullptr);
        EXPECT_FALSE(wal->unhealthy.load()) << countdown << "/" << phase;
        LaneRead r = read_lane(wal.get(), 0, true);
        EXPECT_FALSE(r.failed) << r.reason;
        ASSERT_EQ(5u, r.frames.size()) << countdown << "/" << phase;
        for (size_t i = 0; i < r.frames.size(); i++) EXPECT_EQ(i + 1, r.frames[i].header.batch_seq);
        EXPECT_EQ(5u, wal_lane_assigned_seq(wal.get(), 0));
        EXPECT_EQ(0, follower_send(wal.get(), 6, 8));
      }
      WalChainVerifyReport rep;
      ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
      EXPECT_TRUE(rep.lanes[0].verified) << rep.lanes[0].message;
      EXPECT_EQ(8u, rep.lanes[0].final_seq);
    }
  }
  EXPECT_GE(killed, 4u);
}

}  // namespace
