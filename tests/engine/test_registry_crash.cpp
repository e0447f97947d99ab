// Crash tests: a child process saves a registry or feature file again and again, acknowledging each save to
// its parent through a pipe, and is killed with SIGKILL at a chosen sync; its files then lose what a power loss
// would lose (cut back to their last synced length, removed when never synced). The parent then loads the file:
// it must load cleanly, hold every acknowledged change, and be exactly one of the states that were saved.
#include <sys/wait.h>

#include <functional>

#include "engine/registry_test_support.h"

using namespace regtest;

namespace {

constexpr int kSaves = 3;  // each save syncs twice: the file, then its directory

// One durable file: steps build the state a save writes, and a fingerprint tells the states apart.
struct FileKind {
  const char* name;
  const char* file;
  // Applies steps 1..n to fresh state, saves it when save is set (returns false on a failed save), and
  // returns the fingerprint of that state.
  std::function<bool(const std::string& path, int n, bool save, std::string* fingerprint)> run;
  // Loads the file into fresh state: false when the load refused it.
  std::function<bool(const std::string& path, std::string* fingerprint)> load;
};

std::string bytes_of(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

std::vector<FileKind> kinds() {
  std::vector<FileKind> out;
  out.push_back({"ledgers", "ledgers.dat",
                 [](const std::string& path, int n, bool save, std::string* fp) {
                   Ledgers reg;
                   for (int i = 1; i <= n; i++) {
                     LedgerRecord r = ledger(uint32_t(i * 7), 840, 0, 1, uint16_t(i));
                     r.created_at = 1000 + i;
                     EXPECT_EQ(ledger_directory_create(reg.get(), &r, nullptr), OK);
                   }
                   *fp = bytes_of(reg->records, reg->count * sizeof(LedgerRecord));
                   return !save || ledger_directory_save(reg.get(), path.c_str()) == OK;
                 },
                 [](const std::string& path, std::string* fp) {
                   Ledgers reg;
                   if (ledger_directory_load(reg.get(), path.c_str()) != OK) return false;
                   *fp = bytes_of(reg->records, reg->count * sizeof(LedgerRecord));
                   return true;
                 }});
  out.push_back({"sources", "sources.dat",
                 [](const std::string& path, int n, bool save, std::string* fp) {
                   Sources reg;
                   for (int i = 1; i <= n; i++) {
                     SourceRecord r = source(uint32_t(i), ("SRC" + std::to_string(i)).c_str());
                     r.created_at = 2000 + i;
                     EXPECT_EQ(source_directory_create(reg.get(), &r, nullptr), OK);
                   }
                   *fp = bytes_of(reg.get()->records, reg.get()->count * sizeof(SourceRecord));
                   return !save || source_directory_save(reg.get(), path.c_str()) == OK;
                 },
                 [](const std::string& path, std::string* fp) {
                   Sources reg;
                   if (source_directory_load(reg.get(), path.c_str()) != OK) return false;
                   *fp = bytes_of(reg.get()->records, reg.get()->count * sizeof(SourceRecord));
                   return true;
                 }});
  out.push_back({"allow-list", "ledger_sources.dat",
                 [](const std::string& path, int n, bool save, std::string* fp) {
                   Allow list;
                   for (int i = 1; i <= n; i++) EXPECT_EQ(ledger_source_allow_add(list.get(), 1, uint32_t(i)), OK);
                   *fp = bytes_of(list.get()->pairs, list.get()->count * sizeof(SourceAllowPair));
                   return !save || ledger_source_allow_save(list.get(), path.c_str()) == OK;
                 },
                 [](const std::string& path, std::string* fp) {
                   Allow list;
                   if (ledger_source_allow_load(list.get(), path.c_str()) != OK) return false;
                   *fp = bytes_of(list.get()->pairs, list.get()->count * sizeof(SourceAllowPair));
                   return true;
                 }});
  out.push_back({"currencies", "currencies.dat",
                 [](const std::string& path, int n, bool save, std::string* fp) {
                   Currencies reg;
                   for (int i = 1; i <= n; i++) {
                     CurrencyRecord r = currency(uint32_t(900 + i), "", 2);
                     r.created_at = 3000 + i;
                     EXPECT_EQ(currency_directory_create(reg.get(), &r, nullptr), OK);
                   }
                   // Enforcement switches on with the second step: losing it would admit unregistered currencies.
                   currency_directory_set_enforcement(reg.get(), n >= 2 ? 1 : 0);
                   *fp = bytes_of(reg.get()->records, reg.get()->count * sizeof(CurrencyRecord)) +
                         (currency_directory_enforced(reg.get()) ? "E" : "-");
                   return !save || currency_directory_save(reg.get(), path.c_str()) == OK;
                 },
                 [](const std::string& path, std::string* fp) {
                   Currencies reg;
                   if (currency_directory_load(reg.get(), path.c_str()) != OK) return false;
                   *fp = bytes_of(reg.get()->records, reg.get()->count * sizeof(CurrencyRecord)) +
                         (currency_directory_enforced(reg.get()) ? "E" : "-");
                   return true;
                 }});
  auto features_fp = [](FeatureSet* set) {
    return std::to_string(ledger_features_activated_mask(set)) + "/" +
           std::to_string(ledger_features_hp_activation_seq(set)) + "/" +
           std::to_string(ledger_features_hp_activation_hlc(set)) + "/" +
           std::to_string(ledger_features_jfs_activation_seq(set));
  };
  out.push_back({"features", "features.dat",
                 [features_fp](const std::string& path, int n, bool save, std::string* fp) {
                   FeatureSet set{};
                   ledger_features_init(&set);
                   if (n >= 1) ledger_features_activate(&set, FEATURE_HISTORY_PURGE);
                   if (n >= 2) ledger_features_set_hp_activation(&set, 4242, 99);
                   if (n >= 3) ledger_features_set_jfs_activation(&set, 4343);
                   *fp = features_fp(&set);
                   return !save || ledger_features_save(&set, path.c_str()) == OK;
                 },
                 [features_fp](const std::string& path, std::string* fp) {
                   FeatureSet set{};
                   ledger_features_init(&set);
                   if (ledger_features_load(&set, path.c_str()) != OK) return false;
                   *fp = features_fp(&set);
                   return true;
                 }});
  out.push_back({"genesis", "genesis",
                 [](const std::string& path, int n, bool save, std::string* fp) {
                   uint32_t gates = n == 0 ? 0 : (0x20u | (uint32_t(n) << 8));
                   *fp = std::to_string(gates);
                   std::string dir = path.substr(0, path.rfind('/'));
                   return !save || ledger_genesis_write(dir.c_str(), gates) == 0;
                 },
                 [](const std::string& path, std::string* fp) {
                   *fp = std::to_string(ledger_genesis_read(path.substr(0, path.rfind('/')).c_str()));
                   return true;
                 }});
  return out;
}

// Runs the saving child until it is killed at the given sync; returns the last save it acknowledged.
int run_child_until_killed(const FileKind& kind, const std::string& path, int64_t countdown, int phase,
                           bool* killed) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  waltest::PowerLoss loss(path.substr(0, path.rfind('/')));
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    loss.arm_child();
    waltest::arm_kill_at_sync(countdown, phase);
    for (int n = 1; n <= kSaves; n++) {
      std::string fp;
      if (!kind.run(path, n, true, &fp)) _exit(3);
      uint8_t ack = uint8_t(n);
      if (write(fds[1], &ack, 1) != 1) _exit(4);
    }
    _exit(0);
  }
  close(fds[1]);
  int last_ack = 0;
  uint8_t ack;
  while (read(fds[0], &ack, 1) == 1) last_ack = ack;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!*killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return -1;
  loss.apply();
  return last_ack;
}

TEST(RegistryCrash, KillAtEverySyncKeepsEveryAcknowledgedSave) {
  for (const FileKind& kind : kinds()) {
    std::vector<std::string> states(kSaves + 1);
    for (int n = 0; n <= kSaves; n++) ASSERT_TRUE(kind.run("", n, false, &states[n]));
    for (int phase : {LEDGER_SYNC_PHASE_BEFORE, LEDGER_SYNC_PHASE_AFTER}) {
      for (int64_t countdown = 0; countdown < 2 * kSaves; countdown++) {
        SCOPED_TRACE(std::string(kind.name) + " phase " + std::to_string(phase) + " sync " + std::to_string(countdown));
        TempDir dir;
        std::string path = dir.path + "/" + kind.file;
        bool killed = false;
        int acked = run_child_until_killed(kind, path, countdown, phase, &killed);
        ASSERT_GE(acked, 0);
        EXPECT_TRUE(killed);
        // Sync c belongs to save c / 2 + 1: its file sync when c is even, its directory sync (after the
        // rename) when c is odd. That save was never acknowledged; every earlier one was and must be there.
        int in_flight = int(countdown / 2) + 1;
        bool renamed = countdown % 2 == 1;
        EXPECT_EQ(acked, in_flight - 1);
        std::string fp;
        ASSERT_TRUE(kind.load(path, &fp));
        EXPECT_EQ(fp, states[renamed ? in_flight : in_flight - 1]) << "acknowledged " << acked;
        EXPECT_TRUE(fp == states[acked] || fp == states[acked + 1]);
      }
    }
  }
}

}  // namespace
