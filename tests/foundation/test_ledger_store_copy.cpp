// The store copy: trees copied byte for byte with their modes, anything but files and directories refused by path,
// a failed file copy leaving no partial file, and a configuration's relocated roots copied once each and pointed at,
// with the sources never changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "foundation/ledger_config.h"
#include "foundation/ledger_store_copy.h"
#include "support/test_small_fs.h"
#include "support/test_temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Builds small trees on disk, copies them, and compares snapshots of the two sides. A snapshot
// maps each relative path to its kind, mode bits and contents, and one taken of the source before
// the copy also serves to show that the source did not change. The first tests cover the plain
// tree copy and its refusals. Later ones copy a whole configuration, whose roots may lie inside
// the data directory, inside one another or elsewhere, and the last maps copied paths in a message
// back to the real ones.
struct Entry {
  bool dir = false;
  mode_t mode = 0;
  std::string bytes;
};
using TreeImage = std::map<std::string, Entry>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode is set by chmod after the write because the umask would trim one passed to open, and
// the tests compare exact bits.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Like the file helper, it applies the mode with chmod so that the umask cannot change it.
void make_dir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Every entry below root (relative path -> kind, mode bits, contents), without following links.
TreeImage image_of(const std::string& root) {
  TreeImage out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    Entry entry;
    entry.dir = S_ISDIR(st.st_mode);
    // The mask keeps the set-id and sticky bits along with the nine permission bits.
    entry.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) entry.bytes = read_file(e.path());
    out[fs::relative(e.path(), root).string()] = entry;
  }
  return out;
}

void expect_same_tree(const TreeImage& want, const TreeImage& got) {
  // Equal counts, together with finding each wanted path below, rule out extra entries as well as
  // lost ones.
  ASSERT_EQ(want.size(), got.size());
  for (const auto& [rel, entry] : want) {
    SCOPED_TRACE(rel);
    auto it = got.find(rel);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.dir, entry.dir);
    EXPECT_EQ(it->second.mode, entry.mode);
    EXPECT_TRUE(it->second.bytes == entry.bytes);
  }
}

// Without the last term the bytes would repeat every 256, and a chunk lost or written twice could
// go unnoticed. The shift adds one for each 512 bytes: with seed 0, byte 0 is 0 and byte 512 is 1,
// so the sequence repeats only after 128 KiB.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

TEST(LedgerStoreCopy, TreeCopiedByteForByteWithModes) {
  test_support::TempDir tmp("storecopy");
  std::string src = tmp.file("src");
  make_dir(src, 0750);
  // Sizes around the read size, so a chunk boundary or a short final read that is lost shows as a difference.
  size_t sizes[] = {0, 1, LEDGER_COPY_CHUNK - 1, LEDGER_COPY_CHUNK, LEDGER_COPY_CHUNK + 1, 3 * LEDGER_COPY_CHUNK + 17};
  for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
    write_file(src + "/f" + std::to_string(i), pattern(sizes[i], unsigned(i)), i % 2 == 0 ? 0640 : 0600);
  }
  make_dir(src + "/wal", 0700);
  make_dir(src + "/wal/lane0", 0755);
  write_file(src + "/wal/lane0/000001.wal", pattern(5000, 9), 0400);
  make_dir(src + "/empty", 0711);
  // A read-only directory: its copy must still receive its file, then carry the same bits.
  make_dir(src + "/sealed", 0700);
  write_file(src + "/sealed/seg", pattern(300, 4));
  // Sealed only once its file is in place, since 0500 stops an ordinary user from adding entries.
  // The copy faces the same problem of order.
  ASSERT_EQ(chmod((src + "/sealed").c_str(), 0500), 0);
  TreeImage before = image_of(src);

  // Starts with text in it so that a successful copy is seen to clear the buffer.
  char err[512] = "stale";
  std::string dst = tmp.file("dst");
  ASSERT_EQ(ledger_copy_tree(src.c_str(), dst.c_str(), err, sizeof(err)), LEDGER_COPY_OK) << err;
  EXPECT_STREQ(err, "");
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  // A snapshot lists only what lies below the root, so the root's own mode needs a check of its
  // own.
  EXPECT_EQ(st.st_mode & 07777, mode_t(0750));
  expect_same_tree(before, image_of(dst));
  expect_same_tree(before, image_of(src));

  // Removal has to get through the copied read-only directory too, and the repeat below shows that
  // a tree already gone counts as success.
  EXPECT_EQ(ledger_remove_tree(dst.c_str()), 0);
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(ledger_remove_tree(dst.c_str()), 0);
}

TEST(LedgerStoreCopy, NonRegularEntryRefusedByItsPath) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& dir);
  };
  const Case cases[] = {
      {"link-to-file",
       [](const std::string& p, const std::string& d) { ASSERT_EQ(symlink((d + "/a").c_str(), p.c_str()), 0); }},
      {"link-to-dir", [](const std::string& p, const std::string& d) { ASSERT_EQ(symlink(d.c_str(), p.c_str()), 0); }},
      {"dangling", [](const std::string& p, const std::string&) { ASSERT_EQ(symlink("/nonexistent", p.c_str()), 0); }},
      {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"socket",
       [](const std::string& p, const std::string&) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // A socket address holds only a short path (108 bytes on Linux), which is why this test
         // keeps its directory names to one letter.
         ASSERT_LT(p.size(), sizeof(addr.sun_path));
         memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         // Closing the descriptor does not unlink the socket's name, so the entry is still there
         // for the copy to meet.
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp("storecopy");
    std::string src = tmp.file("s");
    make_dir(src);
    write_file(src + "/a", "abc");
    make_dir(src + "/d");
    std::string bad = src + "/d/x";
    c.make(bad, src);
    char err[512] = "";
    std::string dst = tmp.file("t");
    EXPECT_EQ(ledger_copy_tree(src.c_str(), dst.c_str(), err, sizeof(err)), LEDGER_COPY_NON_REGULAR);
    // For a refused entry the buffer holds the path and nothing else, here one level down to show
    // that it is the full path.
    EXPECT_EQ(std::string(err), bad);
    EXPECT_FALSE(fs::exists(dst + "/d/x"));
  }
}

TEST(LedgerStoreCopy, UnusableSourceOrDestinationFails) {
  test_support::TempDir tmp("storecopy");
  std::string src = tmp.file("src");
  make_dir(src);
  write_file(src + "/file", "x");
  make_dir(tmp.file("taken"));
  ASSERT_EQ(symlink(src.c_str(), tmp.file("src-link").c_str()), 0);
  struct Case {
    std::string src;
    std::string dst;
    const char* reason;
  };
  const Case cases[] = {
      {tmp.file("missing"), tmp.file("d1"), "No such file"},
      {src + "/file", tmp.file("d2"), "Not a directory"},
      // The source itself is lstat'ed: a link to a directory is not one.
      {tmp.file("src-link"), tmp.file("d3"), "Not a directory"},
      {src, tmp.file("taken"), "File exists"},
      {src, tmp.file("no/such/parent"), "No such file"},
      {src, "/" + std::string(LEDGER_COPY_PATH_MAX, 'p'), "path too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst.substr(0, 80));
    char err[512] = "";
    EXPECT_EQ(ledger_copy_tree(c.src.c_str(), c.dst.c_str(), err, sizeof(err)), LEDGER_COPY_FAILED);
    EXPECT_NE(strstr(err, c.reason), nullptr) << err;
  }
  EXPECT_TRUE(fs::is_empty(tmp.file("taken")));
}

TEST(LedgerStoreCopy, EntryPathOfTheLimitFails) {
  // A real tree whose deepest file's path reaches the limit only below the top: the copy stops there.
  test_support::TempDir tmp("storecopy");
  std::string src = tmp.file("s");
  make_dir(src);
  // The tree is built through directory descriptors, so each system call sees one 200-letter name
  // and the length of the whole path does not matter to it.
  int fd = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string name(200, 'n');
  size_t len = src.size();
  // Each level adds 201 characters, and the loop stops when one more name would reach the limit.
  // Were the limit 1000 and the source path 20 long, the directories would end at 221, 422, 623
  // and 824, and the file made after the loop would have a path of 1025.
  while (len + 1 + name.size() < LEDGER_COPY_PATH_MAX) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only the deepest directory stays open, so the depth does not use up descriptors.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    len += 1 + name.size();
  }
  int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(fd);
  char err[512] = "";
  EXPECT_EQ(ledger_copy_tree(src.c_str(), tmp.file("d").c_str(), err, sizeof(err)), LEDGER_COPY_FAILED);
  EXPECT_NE(strstr(err, "path too long"), nullptr) << err;
  // Removal goes below the limit too.
  EXPECT_EQ(ledger_remove_tree(tmp.file("d").c_str()), 0);
}

TEST(LedgerStoreCopy, FullDiskRemovesThePartialFile) {
  test_support::SmallFilesystem small(uint64_t(16) << 20);
  if (!small.mounted) GTEST_SKIP() << small.why_not;
  test_support::TempDir tmp("storecopy");
  std::string src = tmp.file("s");
  make_dir(src);
  write_file(src + "/big", pattern(uint64_t(2) << 20, 3));
  // The file is 2 MiB and only about 256 KiB is left free, so the copy runs out of space partway
  // through its contents.
  ASSERT_TRUE(small.fill_leaving(256 << 10));
  char err[512] = "";
  std::string dst = small.path("copy");
  EXPECT_EQ(ledger_copy_tree(src.c_str(), dst.c_str(), err, sizeof(err)), LEDGER_COPY_FAILED);
  EXPECT_NE(strstr(err, "No space left"), nullptr) << err;
  // The directory made before the failure stays; only the unfinished file is removed. Clearing the
  // rest is up to the caller.
  EXPECT_TRUE(fs::exists(dst));
  EXPECT_FALSE(fs::exists(dst + "/big"));
}

// A configuration whose roots live at the given places (an empty place leaves the key unset).
struct RootLayout {
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order they are declared.
  test_support::TempDir tmp{"storecopy"};
  NodeConfig config{};
  std::string data = tmp.file("data");
  std::string dest = tmp.file("iso");
  RootLayout() {
    ledger_config_defaults(&config);
    make_dir(data);
    // Unlike a tree copy's destination, the one given to a store copy already exists, and "store"
    // and "roots" are made inside it.
    make_dir(dest, 0700);
    snprintf(config.data_dir, sizeof(config.data_dir), "%s", data.c_str());
  }
  // Taking a pointer to the member lets one helper set whichever 256-byte path field a test names.
  void set(char (NodeConfig::*field)[256], const std::string& path) {
    snprintf(config.*field, sizeof(config.*field), "%s", path.c_str());
  }
};

TEST(LedgerStoreCopy, StoreCopyTakesEachOutsideRootOnceAndPointsAtIt) {
  RootLayout l;
  write_file(l.data + "/accounts.dat", pattern(1000, 1));
  make_dir(l.data + "/segs");
  write_file(l.data + "/segs/seg-1", pattern(70000, 2));
  std::string wal = l.tmp.file("wal-real");
  make_dir(wal);
  write_file(wal + "/lane0.wal", pattern(9000, 3));
  ASSERT_EQ(symlink(wal.c_str(), l.tmp.file("wal-link").c_str()), 0);
  std::string meta = l.tmp.file("meta");
  make_dir(meta);
  write_file(meta + "/cluster_config.dat", "cfg");
  make_dir(meta + "/dedup");
  make_dir(meta + "/dedup/dedup_runs");
  write_file(meta + "/dedup/dedup_runs/MANIFEST", "m");

  // A tree copy refuses a source that is itself a link, but a configured root may be one, and its
  // target's contents are what get copied.
  l.set(&NodeConfig::wal_dir, l.tmp.file("wal-link"));         // outside, reached through a link
  l.set(&NodeConfig::segments_dir, l.data + "/segs");          // inside the data directory
  l.set(&NodeConfig::snapshot_dir, l.data);                    // the data directory itself
  l.set(&NodeConfig::meta_dir, meta);                          // outside
  // The trailing slash must not survive: the copy's path is expected to end in "/dedup".
  l.set(&NodeConfig::dedup_dir, meta + "/dedup/");             // inside the meta copy
  l.set(&NodeConfig::index_cold_dir, l.tmp.file("cold/new"));  // not made yet
  // A setting that is not a path, to show that the rest of the configuration is carried over.
  l.config.partition_count = 7;
  TreeImage data_before = image_of(l.data), wal_before = image_of(wal), meta_before = image_of(meta);

  NodeConfig copy{};
  char err[512] = "stale";
  ASSERT_EQ(ledger_copy_store(&l.config, l.dest.c_str(), &copy, err, sizeof(err)), LEDGER_COPY_OK) << err;
  EXPECT_STREQ(err, "");
  EXPECT_EQ(std::string(copy.data_dir), l.dest + "/store");
  EXPECT_EQ(std::string(copy.wal_dir), l.dest + "/roots/wal_dir");
  EXPECT_EQ(std::string(copy.segments_dir), l.dest + "/store/segs");
  EXPECT_EQ(std::string(copy.snapshot_dir), l.dest + "/store");
  EXPECT_EQ(std::string(copy.meta_dir), l.dest + "/roots/meta_dir");
  EXPECT_EQ(std::string(copy.dedup_dir), l.dest + "/roots/meta_dir/dedup");
  // The missing root still gets a place in the copy's configuration, so that opening the copy
  // would not touch the real location.
  EXPECT_EQ(std::string(copy.index_cold_dir), l.dest + "/roots/index_cold_dir");
  EXPECT_EQ(copy.partition_count, 7u);

  expect_same_tree(data_before, image_of(l.dest + "/store"));
  expect_same_tree(wal_before, image_of(l.dest + "/roots/wal_dir"));
  expect_same_tree(meta_before, image_of(l.dest + "/roots/meta_dir"));
  std::set<std::string> made;
  for (const fs::directory_entry& e : fs::directory_iterator(l.dest + "/roots"))
    made.insert(e.path().filename());
  // Just the two outside roots that exist get a directory here. The segments, snapshot and dedup
  // roots are already within the store or meta copy, and a second copy of them would appear as an
  // extra name.
  EXPECT_EQ(made, (std::set<std::string>{"meta_dir", "wal_dir"}));
  EXPECT_FALSE(fs::exists(l.tmp.file("cold")));
  EXPECT_FALSE(fs::exists(l.dest + "/roots/index_cold_dir"));  // its parent is there for an open to make it
  expect_same_tree(data_before, image_of(l.data));
  expect_same_tree(wal_before, image_of(wal));
  expect_same_tree(meta_before, image_of(meta));
}

TEST(LedgerStoreCopy, StoreCopyWithoutOutsideRootsMakesNoRootsDirectory) {
  RootLayout l;
  write_file(l.data + "/accounts.dat", "a");
  NodeConfig copy{};
  char err[512] = "";
  ASSERT_EQ(ledger_copy_store(&l.config, l.dest.c_str(), &copy, err, sizeof(err)), LEDGER_COPY_OK) << err;
  EXPECT_EQ(std::string(copy.data_dir), l.dest + "/store");
  // A root left unset stays unset and is not given a path under the copy.
  EXPECT_EQ(std::string(copy.wal_dir), "");
  EXPECT_FALSE(fs::exists(l.dest + "/roots"));
  // The copy configuration may be the source configuration itself.
  test_support::TempDir again("storecopy");
  // Input and output are one object here, so a source path overwritten before its last use would
  // send the copy to the wrong place.
  ASSERT_EQ(ledger_copy_store(&l.config, again.path.c_str(), &l.config, err, sizeof(err)), LEDGER_COPY_OK) << err;
  EXPECT_EQ(std::string(l.config.data_dir), again.path + "/store");
  EXPECT_EQ(read_file(again.path + "/store/accounts.dat"), "a");
}

TEST(LedgerStoreCopy, StoreCopyFailsOnARootItCannotCopy) {
  struct Case {
    const char* name;
    int want;
    const char* reason;  // in err; for a refused entry, the end of the entry's path
    // Runs after the data directory has received a file, so each case changes one thing in a
    // layout that would otherwise copy.
    void (*arrange)(RootLayout& l);
  };
  const Case cases[] = {
      {"root holds a link", LEDGER_COPY_NON_REGULAR, "/wal/x",
       [](RootLayout& l) {
         make_dir(l.tmp.file("wal"));
         ASSERT_EQ(symlink("/etc/passwd", l.tmp.file("wal/x").c_str()), 0);
         l.set(&NodeConfig::wal_dir, l.tmp.file("wal"));
       }},
      {"root is a file", LEDGER_COPY_FAILED, "Not a directory",
       [](RootLayout& l) {
         write_file(l.tmp.file("metafile"), "m");
         l.set(&NodeConfig::meta_dir, l.tmp.file("metafile"));
       }},
      {"data directory missing", LEDGER_COPY_FAILED, "No such file",
       [](RootLayout& l) { l.set(&NodeConfig::data_dir, l.tmp.file("gone")); }},
      {"data holds a fifo", LEDGER_COPY_NON_REGULAR, "/data/p",
       [](RootLayout& l) { ASSERT_EQ(mkfifo((l.data + "/p").c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootLayout l;
    write_file(l.data + "/accounts.dat", "a");
    c.arrange(l);
    NodeConfig copy{};
    char err[512] = "";
    EXPECT_EQ(ledger_copy_store(&l.config, l.dest.c_str(), &copy, err, sizeof(err)), c.want);
    std::string text = err;
    // The temporary directory's name varies, so only the tail is compared: for "/wal/x" the last 6
    // characters. The length is tested first because a shorter text would make the subtraction
    // wrap.
    if (c.want == LEDGER_COPY_NON_REGULAR) {
      EXPECT_TRUE(text.size() >= strlen(c.reason) &&
                  text.compare(text.size() - strlen(c.reason), std::string::npos, c.reason) == 0)
          << text;
    } else {
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
  }
}

TEST(LedgerStoreCopy, StoreCopyWhoseConfigurationPathWouldNotFitCopiesNothing) {
  RootLayout l;
  write_file(l.data + "/accounts.dat", "a");
  // Brings the path to 251 characters: it fits a 256-byte field itself, but adding "/store" makes
  // 257.
  std::string deep = l.dest + "/" + std::string(250 - l.dest.size(), 'd');
  make_dir(deep, 0700);
  NodeConfig copy{};
  char err[512] = "";
  EXPECT_EQ(ledger_copy_store(&l.config, deep.c_str(), &copy, err, sizeof(err)), LEDGER_COPY_FAILED);
  EXPECT_NE(strstr(err, "path too long"), nullptr) << err;
  // An empty destination shows that the lengths are checked before anything is created.
  EXPECT_TRUE(fs::is_empty(deep));
}

}  // namespace

// A reason naming files of the copy (gone by the time it is read) names the real ones: the longest copied root
// first, so a root copied inside another comes back as itself; a root left unset names nothing.
TEST(LedgerStoreCopy, RealTextPutsEveryCopiedPathBack) {
  NodeConfig real{}, copy{};
  snprintf(real.data_dir, sizeof(real.data_dir), "/srv/node");
  snprintf(copy.data_dir, sizeof(copy.data_dir), "/tmp/x/store");
  snprintf(real.meta_dir, sizeof(real.meta_dir), "/srv/meta");
  snprintf(copy.meta_dir, sizeof(copy.meta_dir), "/tmp/x/roots/meta_dir");
  snprintf(real.dedup_dir, sizeof(real.dedup_dir), "/fast/dedup");
  // This copy lies inside the meta copy while the real one does not. Replacing the meta prefix
  // first would turn its manifest into "/srv/meta/dedup/dedup_runs/MANIFEST", a path that is not
  // the real one.
  snprintf(copy.dedup_dir, sizeof(copy.dedup_dir), "/tmp/x/roots/meta_dir/dedup");
  snprintf(copy.wal_dir, sizeof(copy.wal_dir), "/tmp/x/roots/wal_dir");  // no real counterpart: left as it is
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"open /tmp/x/store/accounts.dat: bad magic", "open /srv/node/accounts.dat: bad magic"},
      {"/tmp/x/roots/meta_dir/dedup/dedup_runs/MANIFEST and /tmp/x/roots/meta_dir/ledgers.dat",
       "/fast/dedup/dedup_runs/MANIFEST and /srv/meta/ledgers.dat"},
      {"/tmp/x/roots/wal_dir/lane_00", "/tmp/x/roots/wal_dir/lane_00"},
      {"no paths here", "no paths here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[256];
    ledger_copy_store_real_text(c.text, &real, &copy, out, sizeof(out));
    EXPECT_STREQ(out, c.expected) << c.text;
  }
  // Eight bytes hold 7 characters and the terminator, so "/srv/node/accounts.dat" is cut to
  // "/srv/no". The result is what gets cut, not the input, which would have begun with "/tmp".
  char small[8];
  ledger_copy_store_real_text("/tmp/x/store/accounts.dat", &real, &copy, small, sizeof(small));
  EXPECT_STREQ(small, "/srv/no");
}
