// Damage sweep over the account store's files: a store of a few hundred accounts with limit updates, some
// folded into accounts.dat, is copied, one file of the copy is cut (at record boundaries and elsewhere) or
// has a byte flipped, and the copy is loaded. Every outcome must be a refusal naming the damaged file, or
// every account back exactly as it was. OBRIDB_DAMAGE_SWEEP=full walks every record boundary and flips more
// bytes; the default short form runs in CI.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "acct_test_support.h"

namespace {

struct Damage {
  const char* file;
  bool cut;         // cut the file to `offset` bytes, else flip the bits of `mask` at `offset`
  uint64_t offset;
  uint8_t mask;
};

std::string describe(const Damage& d) {
  return std::string(d.file) + (d.cut ? " cut to " : " flipped at ") + std::to_string(d.offset) +
         (d.cut ? "" : " mask " + std::to_string(d.mask));
}

// The pristine store: 200 accounts in batches with updates between them, folded into accounts.dat, then 100
// more creates and updates in the change log. Its last change is a create: a log whose only loss is a last
// limit update is what a crash between that update's two appends leaves, which must load (AcctStoreCut).
void build_pristine(AcctStoreModel* m) {
  uint64_t n = 1;
  for (int batch = 0; batch < 10; batch++, n += 20) {
    ASSERT_EQ(0, m->create(n, 20));
    ASSERT_EQ(0, m->update(n + 3, -7 * batch, 7 * batch));
  }
  ASSERT_EQ(0, acct_store_compact(m->store, 4096));
  for (int step = 0; step < 30; step++) {
    uint32_t count = step % 3 == 0 ? 8 : 1;
    ASSERT_EQ(0, m->update(1 + (step * 37) % (n - 1), -step, step + 1));
    ASSERT_EQ(0, m->create(n, count));
    n += count;
  }
}

// The damages of one run: cuts at record boundaries (every one, or a spread of them with the last), cuts at
// other offsets and flipped bytes, from a fixed seed.
std::vector<Damage> damages_for(const std::string& dir, bool full) {
  struct File {
    const char* name;
    uint64_t first_record;
    uint64_t record_size;
  };
  const File files[] = {{"accounts.dat", ACCT_CHECKPOINT_HEADER_SIZE, AccountRecord::SIZE},
                        {"accounts.meta.log", 0, ACCT_META_RECORD_SIZE},
                        {"accounts.history.log", 0, ACCT_HIST_RECORD_V3}};
  std::mt19937_64 rng(18);
  std::vector<Damage> out;
  for (const File& f : files) {
    uint64_t size = static_cast<uint64_t>(file_size(dir + "/" + f.name));
    std::vector<uint64_t> boundaries = {0};
    for (uint64_t b = f.first_record; b < size; b += f.record_size) boundaries.push_back(b);
    size_t step = full ? 1 : boundaries.size() / 6 + 1;
    for (size_t i = 0; i < boundaries.size(); i++) {
      if (i % step == 0 || i + 1 == boundaries.size()) out.push_back({f.name, true, boundaries[i], 0});
    }
    for (int i = 0; i < (full ? 32 : 4); i++) out.push_back({f.name, true, rng() % size, 0});
    for (int i = 0; i < (full ? 64 : 8); i++) {
      out.push_back({f.name, false, rng() % size, static_cast<uint8_t>(1 + rng() % 255)});
    }
  }
  return out;
}

// A fresh copy of the pristine store with the damage applied.
void apply_damage(const std::string& pristine, const std::string& copy, const Damage& d) {
  copy_dir_files(pristine, copy);
  std::string path = copy + "/" + d.file;
  std::vector<uint8_t> bytes = read_file(path);
  if (d.cut) {
    bytes.resize(d.offset);
  } else {
    bytes[d.offset] ^= d.mask;
  }
  write_file(path, bytes);
}

// Refused with an error naming the damaged file, or every account exactly as before. Whether it loaded.
bool check_outcome(const AcctTempDir& copy, const Damage& d, const AcctStoreModel& model) {
  AcctLoad got = load_store(copy.store);
  if (got.rc < 0) {
    EXPECT_TRUE(error_mentions(d.file)) << "refused without naming the damaged file";
  } else {
    EXPECT_TRUE(load_matches(got, model)) << "loaded " << got.rc << " accounts, not the " << model.accounts.size()
                                          << " it held";
  }
  return got.rc >= 0;
}

TEST(AcctStoreDamageSweep, EveryDamageIsRefusedOrLosesNothing) {
  const char* mode = getenv("OBRIDB_DAMAGE_SWEEP");
  const bool full = mode != nullptr && strcmp(mode, "full") == 0;
  AcctTempDir pristine;
  AcctStoreModel model(pristine.store);
  {
    AcctLogScope logs;
    build_pristine(&model);
  }
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(300u, model.accounts.size());
  {
    AcctLogScope logs;
    ASSERT_TRUE(load_matches(load_store(pristine.store), model));
  }
  for (const Damage& d : damages_for(pristine.path, full)) {
    SCOPED_TRACE(describe(d));
    AcctLogScope logs;
    AcctTempDir copy;
    apply_damage(pristine.path, copy.path, d);
    check_outcome(copy, d, model);
  }
}

// Checkpoint damage the sweep found loading as if nothing happened: a byte flipped in a plain image (the
// header CRC does not cover the images) and a cut short of the images, refused without naming the file.
// A checkpoint of an older writer (no trailer after the images) and a flipped trailer magic still load.
TEST(AcctStoreDamageSweep, CheckpointDamageIsRefusedNamingIt) {
  AcctTempDir pristine;
  AcctStoreModel model(pristine.store);
  {
    AcctLogScope logs;
    ASSERT_EQ(0, model.create(1, 40));
    ASSERT_EQ(0, acct_store_compact(pristine.store, 64));
  }
  const uint64_t images_end = ACCT_CHECKPOINT_HEADER_SIZE + 40 * AccountRecord::SIZE;
  const uint64_t image_31 = ACCT_CHECKPOINT_HEADER_SIZE + 31 * AccountRecord::SIZE;
  struct Case {
    Damage damage;
    bool loads;
  };
  const Case cases[] = {
      {{"accounts.dat", false, image_31 + AccountRecord::FLAGS, 0x10}, false},
      {{"accounts.dat", false, image_31 + AccountRecord::LIMIT_HIGH + 2, 0x01}, false},
      {{"accounts.dat", false, image_31 + AccountRecord::TIER, 0x80}, false},
      {{"accounts.dat", true, image_31, 0}, false},
      {{"accounts.dat", true, 10, 0}, false},
      {{"accounts.dat", true, images_end, 0}, true},
      {{"accounts.dat", false, images_end + 1, 0x04}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.damage));
    AcctLogScope logs;
    AcctTempDir copy;
    apply_damage(pristine.path, copy.path, c.damage);
    EXPECT_EQ(c.loads, check_outcome(copy, c.damage, model));
  }
}

}  // namespace
