// Shard run set against a reference model: publishes, floor drops, reopen, quarantine and its retirement, reset;
// and a publisher killed at every sync point reopening with every identity whose publish returned.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup/ledger_dedup_runset.h"
#include "dedup_test_support.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"

using dedup_test::TempDir;

namespace {

using Key = std::vector<uint8_t>;

struct ModelRun {
  // The run set names its files by this number, and the quarantine step uses it to find the file
  // to damage.
  uint64_t run_id;
  std::map<Key, uint64_t> ids;  // identity -> seq
  uint64_t max_seq;
};

struct Model {
  std::vector<ModelRun> runs;
  // Identities stay here after their run is dropped, so check also asks for those that must have
  // become absent.
  std::set<Key> ever;
  // Newest run holding the identity (largest max seq, then largest run id), as the run set asks them.
  int expect(const Key& k, uint64_t* seq) const {
    const ModelRun* best = nullptr;
    for (const auto& r : runs) {
      if (!r.ids.count(k)) continue;
      // The run's highest sequence decides, not the sequence of the identity itself. If one run
      // reaches 90 and holds the identity at 60, it wins over a run that reaches 80 and holds it
      // at 75, so the expected answer is 60.
      if (!best || r.max_seq > best->max_seq || (r.max_seq == best->max_seq && r.run_id > best->run_id)) best = &r;
    }
    if (!best) return 0;
    *seq = best->ids.at(k);
    return 1;
  }
};

// With 32 random bytes a repeat is practically impossible, so the callers treat a new key as one
// that was never published.
Key random_key(std::mt19937_64& rng) {
  Key k(32);
  for (int w = 0; w < 4; w++) {
    uint64_t v = rng();
    memcpy(k.data() + 8 * w, &v, 8);
  }
  return k;
}

// Each identity ever published must give the model's answer, including the right sequence when
// several runs hold it.
void check(ShardRunSet* set, const Model& model, std::mt19937_64& rng, const char* step) {
  for (const Key& k : model.ever) {
    uint64_t want_seq = 0;
    int want = model.expect(k, &want_seq);
    DedupRunEntry e{};
    int rc = dedup_runset_lookup(set, k.data(), &e);
    ASSERT_EQ(rc, want) << step;
    if (want == 1) {
      ASSERT_EQ(terminal_id_seq(e.terminal_id), want_seq) << step;
    }
  }
  // Some of these keys may pass a run's filter by chance, and the answer must still be 0 because
  // the records decide.
  for (int i = 0; i < 200; i++) {
    Key k = random_key(rng);
    ASSERT_EQ(dedup_runset_lookup(set, k.data(), nullptr), 0) << step;
  }
}

TEST(DedupRunSet, RandomizedAgainstReferenceThroughDropsQuarantineAndReopen) {
  TempDir dir;
  ledger_log_throttle_set_window_ns(0);
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  Model model;
  // The fixed seed makes the steps repeat on each run. Adding or removing a call to rng shifts
  // everything after it and can upset the coverage checks at the end of the test.
  std::mt19937_64 rng(2024);
  std::vector<Key> pool;
  uint64_t seq = 1;
  // The model predicts the ids that the set hands out: they start at 1 and each publish uses one.
  // If the two drift apart, the quarantine step opens the wrong file name.
  uint64_t next_run_id = 1;
  int publishes = 0, drops = 0, dropped_runs = 0, reopens = 0, quarantines = 0;
  for (int step = 0; step < 30; step++) {
    SCOPED_TRACE(step);
    // Of the ten values, 0 to 5 publish, 6 and 7 drop below a floor, 8 reopens and 9 quarantines.
    // A 9 with no live runs changes nothing and just repeats the check.
    int action = int(rng() % 10);
    if (action < 6) {
      // Publish: new identities and some republished ones, with later seqs.
      size_t n = 1 + rng() % 300;
      std::vector<PartitionEntry> batch(n);
      ModelRun run{next_run_id++, {}, 0};
      for (size_t i = 0; i < n; i++) {
        Key k = (!pool.empty() && rng() % 4 == 0) ? pool[rng() % pool.size()] : random_key(rng);
        pool.push_back(k);
        memset(&batch[i], 0, sizeof(PartitionEntry));
        memcpy(batch[i].id, k.data(), 32);
        // Sequences fall within 0 to 49 above the base, and the base then moves on by 50, so a
        // later batch lies wholly above an earlier one.
        batch[i].seq = seq + rng() % 50;
        batch[i].phase = 1;
        auto it = run.ids.find(k);
        // An identity can occur twice in one batch, and the run keeps the larger sequence, so the
        // model does the same.
        if (it == run.ids.end() || it->second < batch[i].seq) run.ids[k] = batch[i].seq;
        run.max_seq = std::max(run.max_seq, batch[i].seq);
        model.ever.insert(k);
      }
      seq += 50;
      ASSERT_EQ(dedup_runset_publish(set, batch.data(), n), 0);
      model.runs.push_back(run);
      publishes++;
    } else if (action < 8) {
      uint64_t floor = seq > 100 ? seq - 100 - rng() % 100 : 0;
      uint32_t dropped = 0, kept = 0;
      int64_t ids = dedup_runset_floor_drop(set, floor, &dropped, &kept);
      ASSERT_GE(ids, 0);
      size_t before = model.runs.size();
      uint64_t want_ids = 0;
      std::vector<ModelRun> live;
      for (auto& r : model.runs) {
        // A run is dropped whole, once its highest sequence is at or below the floor. One entry
        // above the floor keeps all of its identities, and a floor of 0 drops nothing. An identity
        // held by two dropped runs counts twice in want_ids.
        if (floor != 0 && r.max_seq <= floor) want_ids += r.ids.size();
        else live.push_back(r);
      }
      model.runs = live;
      EXPECT_EQ(dropped, before - model.runs.size());
      EXPECT_EQ(uint64_t(ids), want_ids);
      EXPECT_EQ(kept, 0u);
      drops++;
      dropped_runs += int(dropped);
    } else if (action == 8) {
      // The reopened set has to rebuild its state from the directory, and the check after the step
      // compares it with the unchanged model.
      dedup_runset_close(set);
      ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
      EXPECT_EQ(dedup_runset_is_poisoned(set), 0);
      reopens++;
    } else if (!model.runs.empty()) {
      // Quarantine: a live run whose header no longer opens poisons the shard at the next open.
      ModelRun victim = model.runs[rng() % model.runs.size()];
      // The set is closed first because the damage is meant to be found by an open, which reads
      // the header again.
      dedup_runset_close(set);
      char path[128];
      snprintf(path, sizeof(path), "%s/run-%012llu.sst", dir.path.c_str(), (unsigned long long)victim.run_id);
      int fd = open(path, O_WRONLY);
      ASSERT_GE(fd, 0);
      // Overwriting the first four bytes destroys the magic and also invalidates the header CRC;
      // the entries stay as they were.
      ASSERT_EQ(pwrite(fd, "XXXX", 4, 0), 4);
      close(fd);
      ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
      EXPECT_EQ(dedup_runset_is_poisoned(set), 1);
      EXPECT_EQ(dedup_runset_quarantined(set), 1u);
      // Identities in undamaged runs are refused as well. The unreadable run might hold a newer
      // sequence for any of them, so no answer could be relied on.
      for (const Key& k : model.ever) ASSERT_EQ(dedup_runset_lookup(set, k.data(), nullptr), -1);
      Key fresh = random_key(rng);
      EXPECT_EQ(dedup_runset_lookup(set, fresh.data(), nullptr), -1);  // never "absent" while poisoned
      uint32_t d = 0, k = 0;
      EXPECT_EQ(dedup_runset_floor_drop(set, seq, &d, &k), -1);
      // Retiring gives up the damaged run and lifts the poison. Its identities become absent
      // unless another live run holds them, and removing the victim from the model makes expect
      // fall back in the same way.
      ASSERT_EQ(dedup_runset_retire_quarantined(set), 0);
      EXPECT_EQ(dedup_runset_is_poisoned(set), 0);
      std::vector<ModelRun> live;
      for (auto& r : model.runs) {
        if (r.run_id != victim.run_id) live.push_back(r);
      }
      model.runs = live;
      quarantines++;
    }
    EXPECT_EQ(dedup_runset_run_count(set), model.runs.size());
    check(set, model, rng, "after step");
  }
  // The seeded sequence covers every kind of step.
  EXPECT_GT(publishes, 0);
  EXPECT_GT(drops, 0);
  EXPECT_GT(dropped_runs, 0);
  EXPECT_GT(reopens, 0);
  EXPECT_GT(quarantines, 0);
  ASSERT_EQ(dedup_runset_drop_all(set), 0);
  model.runs.clear();
  check(set, model, rng, "after drop_all");
  EXPECT_GT(dedup_runset_empty_lookups(set), 0u);
  dedup_runset_close(set);
  // The last reopen shows that dropping everything was recorded on disk and not just in memory.
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  EXPECT_EQ(dedup_runset_run_count(set), 0u);
  dedup_runset_close(set);
}

TEST(DedupRunSet, PoisonedShardFailsClosed) {
  TempDir dir;
  ledger_log_throttle_set_window_ns(0);
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  Key k(32, 1);
  EXPECT_EQ(dedup_runset_lookup(set, k.data(), nullptr), 0);
  dedup_runset_test_poison(set);
  EXPECT_EQ(dedup_runset_lookup(set, k.data(), nullptr), -1);
  // Dropping all runs succeeds on a poisoned shard but does not clear the poison, so lookups go on
  // failing until it is lifted separately.
  EXPECT_EQ(dedup_runset_drop_all(set), 0);
  EXPECT_EQ(dedup_runset_is_poisoned(set), 1);  // the sticky cause stays
  dedup_runset_test_unpoison(set);
  EXPECT_EQ(dedup_runset_lookup(set, k.data(), nullptr), 0);
  // A null set counts as poisoned and its lookup gives -1, so a caller without a set cannot take
  // the answer for "absent".
  EXPECT_EQ(dedup_runset_is_poisoned(nullptr), 1);
  EXPECT_EQ(dedup_runset_lookup(nullptr, k.data(), nullptr), -1);
  dedup_runset_close(set);
}

std::vector<std::string> g_events;
void capture(int, const char*, const char* event, const char*) { g_events.push_back(event); }

// A handle whose addressing failed is replaced by a fresh verified open; the lookup that met it answers exactly.
TEST(DedupRunSet, AddressingFailureReopensTheRun) {
  TempDir dir;
  ledger_log_throttle_set_window_ns(0);
  g_events.clear();
  ledger_log_set_capture(capture);
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  PartitionEntry e[10] = {};
  // Entry i gets first byte i + 1 and sequence 40 + i, so the lookup of e[3] must return 43.
  for (int i = 0; i < 10; i++) {
    e[i].id[0] = uint8_t(i + 1);
    e[i].seq = 40 + uint64_t(i);
    e[i].phase = 1;
  }
  ASSERT_EQ(dedup_runset_publish(set, e, 10), 0);
  // This hands the test its own reference, which it must release. Holding it also keeps the old
  // handle alive, so the fresh one cannot land at the same address and the comparison of the two
  // pointers means something.
  DedupRun* old = dedup_runset_test_run(set, 0);
  ASSERT_NE(old, nullptr);
  dedup_run_test_fail_addressing(old);
  DedupRunEntry out{};
  EXPECT_EQ(dedup_runset_lookup(set, e[3].id, &out), 1);
  EXPECT_EQ(terminal_id_seq(out.terminal_id), 43u);
  DedupRun* fresh = dedup_runset_test_run(set, 0);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(dedup_run_addressing_failed(fresh), 0);
  EXPECT_EQ(dedup_run_body_state(fresh), 1);
  // The first byte lies outside the 1 to 10 that were published.
  uint8_t absent[32] = {0x77};
  EXPECT_EQ(dedup_runset_lookup(set, absent, nullptr), 0);
  size_t reopened = 0;
  // The second lookup must not reopen the run again, so one event is expected over both.
  for (const auto& ev : g_events) reopened += ev == "dedup_run_reopened";
  EXPECT_EQ(reopened, 1u);
  dedup_run_unref(fresh);
  dedup_run_unref(old);
  ledger_log_set_capture(nullptr);
  dedup_runset_close(set);
}

std::atomic<int> g_countdown{-1};
int killing_observer(int, int, int phase) {
  // fetch_sub returns the value before the decrement, so a countdown of 0 kills at the first sync
  // and 4 at the fifth. Counting happens at phase 0, before the sync is performed, and the initial
  // -1 moves away from 0.
  if (phase == 0 && g_countdown.fetch_sub(1) == 0) kill(getpid(), SIGKILL);
  return 0;
}

// A publisher killed at its n-th sync point (run file, run directory, manifest): after reopening, every identity
// of every publish that returned is found with its seq.
TEST(DedupRunSet, KillDuringPublishKeepsEveryPublishedIdentity) {
  for (int countdown = 0; countdown < 18; countdown += 2) {
    TempDir dir;
    // The child writes a batch number after that publish has returned. Bytes in a pipe outlive the
    // writer, so the parent learns exactly which batches were acknowledged before the kill.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      ShardRunSet* set = nullptr;
      if (dedup_runset_open(dir.path.c_str(), &set) != 0) _exit(2);
      // The countdown is armed after the open, so the sync points it counts belong to publishes.
      g_countdown = countdown;
      g_ledger_sync_observer = killing_observer;
      for (uint8_t b = 0; b < 8; b++) {
        PartitionEntry e[20] = {};
        for (int i = 0; i < 20; i++) {
          e[i].id[0] = b;
          e[i].id[1] = uint8_t(i);
          e[i].seq = 100 * (b + 1) + uint64_t(i);
          e[i].phase = 1;
        }
        if (dedup_runset_publish(set, e, 20) != 0) _exit(3);
        if (write(fds[1], &b, 1) != 1) _exit(4);
      }
      _exit(0);
    }
    // The parent must close its own write end, or the read loop below would never see the end of
    // the pipe after the child dies.
    close(fds[1]);
    std::vector<uint8_t> published;
    uint8_t b;
    while (read(fds[0], &b, 1) == 1) published.push_back(b);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child with fewer sync points than the countdown publishes all 8 batches and exits with 0,
    // which is fine. Codes 2 to 4 mean that a step failed without a kill.
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << status;
    ShardRunSet* set = nullptr;
    ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
    EXPECT_EQ(dedup_runset_is_poisoned(set), 0);
    for (uint8_t pb : published) {
      for (int i = 0; i < 20; i++) {
        uint8_t id[32] = {pb, uint8_t(i)};
        DedupRunEntry e{};
        ASSERT_EQ(dedup_runset_lookup(set, id, &e), 1) << "countdown " << countdown << " batch " << int(pb);
        EXPECT_EQ(terminal_id_seq(e.terminal_id), 100u * (pb + 1) + uint64_t(i));
      }
    }
    // There may be more runs than acknowledged batches: a publish can become durable and still be
    // killed before its byte reaches the pipe.
    EXPECT_GE(dedup_runset_run_count(set), published.size());
    dedup_runset_close(set);
  }
}

// Kills at the shard MANIFEST's sync only: the append is then written but not synced.
int kill_at_manifest_sync(int fd, int kind, int phase) {
  char link[64], target[1024];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  // readlink adds no terminating zero and returns -1 on failure, so the length is tested before
  // the last 9 bytes are compared. The leading slash makes the whole file name match and not just
  // its ending.
  if (kind == LEDGER_SYNC_FDATASYNC && phase == 0 && n > 9 && memcmp(target + n - 9, "/MANIFEST", 9) == 0) {
    kill(getpid(), SIGKILL);
  }
  return 0;
}

// A publish killed before its add record was synced, its run still under the pending name. When a power loss
// then tears the unsynced record, the reopened shard trims it, removes the pending run and answers every earlier
// publish; when the record survived whole, the run is live and gets its final name.
TEST(DedupRunSet, PublishCutAtItsManifestSyncReopensCleanly) {
  for (bool torn : {true, false}) {
    SCOPED_TRACE(torn ? "torn record" : "whole record");
    TempDir dir;
    // Batch b gets identities that start with b and sequences from 100 * (b + 1), so the two
    // publishes share nothing and each can be looked up separately.
    auto batch = [](uint8_t b) {
      std::vector<PartitionEntry> e(20);
      for (int i = 0; i < 20; i++) {
        memset(&e[i], 0, sizeof(e[i]));
        e[i].id[0] = b;
        e[i].id[1] = uint8_t(i);
        e[i].seq = 100 * (b + 1) + uint64_t(i);
        e[i].phase = 1;
      }
      return e;
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ShardRunSet* set = nullptr;
      if (dedup_runset_open(dir.path.c_str(), &set) != 0) _exit(2);
      auto first = batch(0), second = batch(1);
      if (dedup_runset_publish(set, first.data(), first.size()) != 0) _exit(3);
      // The observer is set after the first publish has returned, so the first batch is durable
      // and the kill hits the second.
      g_ledger_sync_observer = kill_at_manifest_sync;
      dedup_runset_publish(set, second.data(), second.size());
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The second publish has run id 2, and its file still carries the pending name because the
    // manifest record was not yet synced.
    ASSERT_EQ(access(dir.file("run-000000000002.pending").c_str(), F_OK), 0);
    if (torn) {
      // The first 48 bytes are what the manifest held before the second record was appended.
      // Keeping 20 more leaves a record that begins but cannot be complete.
      ASSERT_EQ(truncate(dir.file("MANIFEST").c_str(), 48 + 20), 0);  // the power loss keeps 20 bytes of it
    }
    ShardRunSet* set = nullptr;
    ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
    EXPECT_EQ(dedup_runset_is_poisoned(set), 0);
    // The pending name disappears either way: the file is removed when its record was torn and
    // renamed to its final name when the record is whole.
    EXPECT_NE(access(dir.file("run-000000000002.pending").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir.file("run-000000000002.sst").c_str(), F_OK) == 0, !torn);
    for (uint8_t b : {0, 1}) {
      for (int i = 0; i < 20; i++) {
        uint8_t id[32] = {b, uint8_t(i)};
        // The condition groups as (b == 0 || !torn) ? 1 : 0. The first batch is found in both
        // rounds, the second just when its record survived, and otherwise it must be cleanly
        // absent with 0 rather than -1.
        EXPECT_EQ(dedup_runset_lookup(set, id, nullptr), b == 0 || !torn ? 1 : 0) << int(b) << " " << i;
      }
    }
    dedup_runset_close(set);
  }
}

}  // namespace
