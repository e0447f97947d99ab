// Export leases: registration limits, hold movement, expiry after the grace period, forced release, owners, the
// forward hook, the file (versions 1 to 3, damage, the count limit, persistence pacing) and a registration that
// survives a kill -9 once it was answered.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "engine_test_support.h"

using namespace enginetest;

namespace {

constexpr uint32_t kTtl = 1000;

struct Leases {
  TempDir dir;
  std::string path = dir.path + "/export_leases.dat";
  std::unique_ptr<ExportLeaseRegistry> reg = std::make_unique<ExportLeaseRegistry>();
  Leases(uint32_t ttl = kTtl, uint64_t max_hold = 0, bool with_path = true) {
    waltest::quiet_logs();
    EXPECT_EQ(export_lease_init(reg.get(), with_path ? path.c_str() : "", ttl, max_hold), 0);
  }
  ~Leases() { g_ledger_sync_observer = nullptr; }
  // A fresh registry over the same file, as after a restart.
  void reopen(uint32_t ttl = kTtl, uint64_t max_hold = 0) {
    reg = std::make_unique<ExportLeaseRegistry>();
    EXPECT_EQ(export_lease_init(reg.get(), path.c_str(), ttl, max_hold), 0);
  }
  void write_file(uint32_t version, uint32_t count, const std::vector<std::vector<uint64_t>>& records) {
    std::vector<uint8_t> bytes(16);
    put_u32le(bytes.data(), EXPORT_LEASE_FILE_MAGIC);
    put_u32le(bytes.data() + 4, version);
    put_u32le(bytes.data() + 8, count);
    for (const auto& rec : records) {
      for (uint64_t word : rec) {
        uint8_t w[8];
        put_u64le(w, word);
        bytes.insert(bytes.end(), w, w + 8);
      }
    }
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
};

}  // namespace

TEST(ExportLease, SixtyFifthPipelineReadsWithoutAHold) {
  Leases l(kTtl, 0, /*with_path=*/false);
  for (uint64_t key = 1; key <= EXPORT_LEASE_SLOTS; key++) ASSERT_EQ(export_lease_renew(l.reg.get(), key, 100 + key, 5), 0);
  EXPECT_EQ(export_lease_renew(l.reg.get(), 65, 500, 5), -1);
  EXPECT_EQ(l.reg->refused_no_slot, 1u);
  EXPECT_EQ(export_lease_floor(l.reg.get(), 5, 0), 101u);
  uint64_t held = 0, pin = 0;
  EXPECT_EQ(export_lease_hold_of(l.reg.get(), 65, &held, &pin), 0);
  // Dropping one frees its slot for the refused pipeline.
  EXPECT_EQ(export_lease_drop(l.reg.get(), 1), 1);
  EXPECT_EQ(export_lease_renew(l.reg.get(), 65, 500, 5), 0);
}

TEST(ExportLease, PlainRenewalsNeverMoveBackAndPinsFollowTheLower) {
  Leases l;
  ASSERT_EQ(export_lease_renew(l.reg.get(), 7, 500, 10), 0);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 7, 300, 11), 0);
  uint64_t held = 0, pin = 0;
  ASSERT_EQ(export_lease_hold_of(l.reg.get(), 7, &held, &pin), 1);
  EXPECT_EQ(held, 500u);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 7, 900, 12), 0);
  ASSERT_EQ(export_lease_hold_of(l.reg.get(), 7, &held, &pin), 1);
  EXPECT_EQ(held, 900u);
  // Pinned at 600: the hold follows the pin, and a later cursor below the pin lowers it.
  ASSERT_EQ(export_lease_renew_ex(l.reg.get(), 7, 950, 1, 600, 13), 0);
  ASSERT_EQ(export_lease_hold_of(l.reg.get(), 7, &held, &pin), 1);
  EXPECT_EQ(held, 600u);
  EXPECT_EQ(pin, 600u);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 7, 550, 14), 0);
  ASSERT_EQ(export_lease_hold_of(l.reg.get(), 7, &held, &pin), 1);
  EXPECT_EQ(held, 550u);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 7, 2000, 15), 0);
  ASSERT_EQ(export_lease_hold_of(l.reg.get(), 7, &held, &pin), 1);
  EXPECT_EQ(held, 550u);
}

TEST(ExportLease, ExpiryAndForcedRelease) {
  Leases l(kTtl, /*max_hold=*/100);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 1, 50, 1000), 0);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 2, 400, 1000), 0);
  uint64_t last = 0;
  EXPECT_EQ(export_lease_is_live(l.reg.get(), 1, 1500, 120, &last), 1);
  EXPECT_EQ(last, 1000u);
  EXPECT_EQ(export_lease_floor(l.reg.get(), 2000, 120), 50u);  // exactly one TTL old: still held
  // 151 batches behind with a limit of 100: released, the floor moves to the other lease.
  EXPECT_EQ(export_lease_is_live(l.reg.get(), 1, 2000, 201, &last), 0);
  EXPECT_EQ(export_lease_floor(l.reg.get(), 2000, 201), 400u);
  uint64_t live = 0, renewals = 0, expired = 0, forced = 0;
  export_lease_stats(l.reg.get(), &live, &renewals, &expired, &forced);
  EXPECT_EQ(live, 1u);
  EXPECT_EQ(forced, 1u);
  // A hold above the committed position is not behind at all (no wrap-around of committed - held).
  ASSERT_EQ(export_lease_renew(l.reg.get(), 3, 5000, 1500), 0);
  EXPECT_EQ(export_lease_is_live(l.reg.get(), 3, 1600, 201, &last), 1);
  EXPECT_EQ(export_lease_floor(l.reg.get(), 1600, 201), 400u);
  export_lease_drop(l.reg.get(), 3);
  EXPECT_EQ(export_lease_floor(l.reg.get(), 2001, 201), UINT64_MAX);  // not renewed within the TTL
  export_lease_stats(l.reg.get(), &live, &renewals, &expired, &forced);
  EXPECT_EQ(live, 0u);
  EXPECT_EQ(expired, 1u);
}

TEST(ExportLease, LoadedLeaseIsHeldThroughGraceThenExpires) {
  Leases l;
  ASSERT_EQ(export_lease_renew_ex(l.reg.get(), 0xAB, 300, 1, 250, 10), 0);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 0xCD, 700, 10), 0);
  l.reopen();
  EXPECT_EQ(l.reg->grace_pending, 1);
  // Before serving, and long after the TTL, the holds stand.
  EXPECT_EQ(export_lease_floor(l.reg.get(), 1000000, 0), 250u);
  export_lease_open_serving(l.reg.get(), 5000);
  EXPECT_EQ(export_lease_floor(l.reg.get(), 5000 + kTtl - 1, 0), 250u);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 0xCD, 700, 5500), 0);  // one consumer comes back
  EXPECT_EQ(export_lease_floor(l.reg.get(), 5000 + kTtl, 0), 700u);
  uint64_t held = 0, pin = 0;
  EXPECT_EQ(export_lease_hold_of(l.reg.get(), 0xAB, &held, &pin), 0);
}

TEST(ExportLease, FileVersionsDamageAndCount) {
  struct Case {
    const char* name;
    uint32_t version;
    uint32_t count;
    std::vector<std::vector<uint64_t>> records;
    uint64_t key;        // looked up after the load; 0: nothing may load
    uint64_t held;
    uint64_t pin;        // 0: unpinned
    uint32_t slot;       // where it lands
  } cases[] = {
      {"v3 pinned and bound", 3, 1, {{9, 40, 35, 0x1000 | 1}}, 9, 40, 35, 0},
      {"v2 third word is a pin", 2, 1, {{9, 40, 30}}, 9, 40, 30, 0},
      {"v1 third word ignored", 1, 1, {{9, 40, 30}}, 9, 40, 0, 0},
      {"key 0 keeps its place", 3, 2, {{0, 1, 0, 0}, {9, 40, 0, 0}}, 9, 40, 0, 1},
      {"short body keeps what was read", 3, 3, {{9, 40, 0, 0}}, 9, 40, 0, 0},
      {"count of 65 rejected whole", 3, 65, {{9, 40, 0, 0}}, 0, 0, 0, 0},
      {"version 4 rejected", 4, 1, {{9, 40, 0, 0}}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Leases l;
    l.write_file(c.version, c.count, c.records);
    l.reopen();
    uint64_t held = 0, pin = 0;
    if (c.key == 0) {
      EXPECT_EQ(export_lease_floor(l.reg.get(), 0, 0), UINT64_MAX) << c.name;
      EXPECT_EQ(l.reg->grace_pending, 0) << c.name;
      continue;
    }
    ASSERT_EQ(export_lease_hold_of(l.reg.get(), c.key, &held, &pin), 1) << c.name;
    EXPECT_EQ(held, c.held) << c.name;
    EXPECT_EQ(pin, c.pin) << c.name;
    EXPECT_EQ(l.reg->slots[c.slot].key, c.key) << c.name;
    EXPECT_EQ(l.reg->slots[c.slot].last_renewal_ms, 0u) << c.name;
  }
  Leases bound;
  bound.write_file(3, 1, {{9, 40, 35, 0x1000 | 1}});
  bound.reopen();
  EXPECT_EQ(bound.reg->slots[0].owner_tag, 0x1000u);
  EXPECT_EQ(export_lease_owner_ok(bound.reg.get(), 9, 0x2000), 0);
  EXPECT_EQ(export_lease_owner_ok(bound.reg.get(), 9, 0x1000), 1);
}

TEST(ExportLease, DisabledNodeHoldsNothingAndWritesNothing) {
  Leases l(/*ttl=*/0);
  EXPECT_EQ(export_lease_renew(l.reg.get(), 5, 10, 1), 0);
  EXPECT_EQ(export_lease_floor(l.reg.get(), 1, 0), UINT64_MAX);
  EXPECT_EQ(export_lease_persist(l.reg.get(), 1), 0);
  EXPECT_NE(access(l.path.c_str(), F_OK), 0);
  uint64_t held = 1, pin = 1;
  EXPECT_EQ(export_lease_hold_of(l.reg.get(), 5, &held, &pin), 0);
}

TEST(ExportLease, OwnersAndTheForwardHook) {
  Leases l;
  EXPECT_EQ(export_lease_owner_tag(0), 0u);
  EXPECT_EQ(export_lease_owner_tag(1), 2u);
  EXPECT_EQ(export_lease_owner_tag(0x1235), 0x1234u);
  ASSERT_EQ(export_lease_renew_owned(l.reg.get(), 3, 10, 0, 0, 0x10, 1), 0);
  EXPECT_EQ(export_lease_renew_owned(l.reg.get(), 3, 11, 0, 0, 0x20, 2), -4);
  EXPECT_EQ(export_lease_renew_owned(l.reg.get(), 3, 11, 0, 0, 0, 2), -4);
  EXPECT_EQ(export_lease_renew_owned(l.reg.get(), 3, 12, 0, 0, 0x10, 3), 0);
  l.reopen();
  EXPECT_EQ(export_lease_owner_ok(l.reg.get(), 3, 0x20), 0);  // the binding was made durable at once

  static int hook_answer = 0;
  l.reg->forward_hook = [](void*, uint64_t, uint64_t, int, uint64_t) { return hook_answer; };
  hook_answer = 3;
  EXPECT_EQ(export_lease_renew(l.reg.get(), 4, 10, 1), -3);
  hook_answer = 1;
  EXPECT_EQ(export_lease_renew(l.reg.get(), 4, 10, 1), -2);
  hook_answer = 0;
  EXPECT_EQ(export_lease_renew(l.reg.get(), 4, 10, 1), 0);
}

TEST(ExportLease, PeriodicPersistIsPacedAndAFailedRegistrationIsReported) {
  Leases l;
  // What a restart would load, read through a second registry.
  auto durable_hold = [&](uint64_t key) {
    ExportLeaseRegistry peek;
    EXPECT_EQ(export_lease_init(&peek, l.path.c_str(), kTtl, 0), 0);
    uint64_t held = 0, pin = 0;
    return export_lease_hold_of(&peek, key, &held, &pin) == 1 ? held : 0;
  };
  ASSERT_EQ(export_lease_renew(l.reg.get(), 1, 5000, 1), 0);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 1, 5900, 2), 0);  // renewals are not persisted at once
  ASSERT_EQ(export_lease_persist(l.reg.get(), 0), 0);         // moved by 900 < 1000: skipped
  EXPECT_EQ(durable_hold(1), 5000u);
  ASSERT_EQ(export_lease_renew(l.reg.get(), 1, 6100, 3), 0);
  ASSERT_EQ(export_lease_persist(l.reg.get(), 0), 0);  // moved by 1,100: written
  EXPECT_EQ(durable_hold(1), 6100u);
  uint64_t held = 0, pin = 0;

  // A registration whose file cannot be synced is held in memory and answered -2; the temporary is gone.
  veto_syncs_of("export_leases.dat.tmp");
  EXPECT_EQ(export_lease_renew(l.reg.get(), 2, 10, 4), -2);
  EXPECT_GT(g_veto_count.load(), 0);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(export_lease_hold_of(l.reg.get(), 2, &held, &pin), 1);
  EXPECT_NE(access((l.path + ".tmp").c_str(), F_OK), 0);
}

// A registration answered 0 survives a kill -9 right after; a kill inside a later persist leaves the old or the
// new file, never a damaged one.
TEST(ExportLeaseCrash, AnsweredRegistrationsSurviveKillNine) {
  for (int64_t kill_at = 0; kill_at < 6; kill_at++) {
    for (int phase : {0, 1}) {
      Leases l;
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        waltest::arm_kill_at_sync(kill_at, phase);
        for (uint64_t key = 1; key <= 6; key++) {
          if (export_lease_renew(l.reg.get(), key, key * 10, 1) == 0) {
            if (write(fds[1], &key, sizeof(key)) != sizeof(key)) _exit(3);
          }
        }
        _exit(0);
      }
      close(fds[1]);
      std::vector<uint64_t> acked;
      uint64_t key = 0;
      while (read(fds[0], &key, sizeof(key)) == sizeof(key)) acked.push_back(key);
      close(fds[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "six registrations make twelve syncs; the kill must have come";
      l.reopen();
      for (uint64_t k : acked) {
        uint64_t held = 0, pin = 0;
        EXPECT_EQ(export_lease_hold_of(l.reg.get(), k, &held, &pin), 1) << "kill at " << kill_at << "/" << phase;
        EXPECT_EQ(held, k * 10);
      }
      uint64_t live = 0;
      export_lease_stats(l.reg.get(), &live, nullptr, nullptr, nullptr);
      EXPECT_GE(live, acked.size());
      EXPECT_LE(live, acked.size() + 1);  // at most the one whose persist was cut after its rename
    }
  }
}
