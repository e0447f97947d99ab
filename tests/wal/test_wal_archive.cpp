// WAL archive: copies equal to their sealed segments with a matching SHA3-256 and manifest, the command run
// with its expansions single-quoted (a hostile archive path cannot inject), a failing command failing the
// lane's archive and reclaim latching under fail-closed, nothing freed before its copy is published, rewinds
// that supersede or retract copies, pruning by age and size, and a kill during archiving that loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// Frame counts in the tests follow from this: a frame with an odd number opens a new segment, so n
// appends leave (n - 1) / 2 sealed segments. Five appends seal frames 1-2 and 3-4 and leave 5 in
// the active segment.
constexpr uint32_t BIG = 4000;  // two frames to a 16 KiB segment: the third passes its roll threshold
// An upper bound on waiting, not a delay: the wait returns as soon as the lane's queue is empty.
constexpr uint64_t IDLE_MS = 20000;

// Settings shared by the tests, which then change single fields. Fail-closed is the default here,
// so a test of the other behaviour has to switch it off. The backlog of 32 is well above the nine
// segments that the longest fixed run, 20 frames, seals, so a roll waits for the archive only
// where a test lowers it.
std::unique_ptr<NodeConfig> archive_config(const std::string& dir, const std::string& archive_dir) {
  auto config = make_config(dir);
  config->wal_segment_bytes = 16384;
  config->wal_max_payload_bytes = 4096;
  config->wal_segment_count = 64;
  // The chain fields of the manifest and the chain head queries in the tests depend on the chain
  // being on.
  config->wal_chain_mode = 1;
  config->wal_archive_enabled = 1;
  config->wal_archive_fail_closed = 1;
  config->wal_archive_max_backlog = 32;
  config->wal_archive_copy_pace_ns = 0;
  snprintf(config->wal_archive_dir, sizeof(config->wal_archive_dir), "%s", archive_dir.c_str());
  return config;
}

// Any stat failure counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Two missing
// files would therefore compare equal, so a caller needs one side known to exist or a separate
// exists check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the published name for lane 0; the id is padded to 16 decimal digits, so id 3 gives
// /lane_00/0000000000000003.wal under the archive. Suffixes such as .manifest and .uploaded are
// added by the callers.
std::string copy_name(const std::string& archive, uint64_t id) {
  char name[64];
  snprintf(name, sizeof(name), "/lane_00/%016llu.wal", (unsigned long long)id);
  return archive + name;
}

// The manifest's keys in file order and their raw values (strings without their quotes).
struct Manifest {
  // Kept beside the map because the map loses order and folds duplicates: a key written twice
  // shows up here and breaks the comparison with the expected list.
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  // Set as the last step of parsing. A rejected text returns with this false and with whatever
  // keys were read before the fault, so check it before trusting the values.
  bool well_formed = false;
};
// A deliberately strict reader of one layout, not a JSON parser: a brace on the first and last
// line, one key per line indented by two blanks, a comma after each value but the last. No escapes
// are decoded.
Manifest parse_manifest(const std::string& text) {
  Manifest m;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line))
    lines.push_back(line);
  // Three lines are the least that hold one key, and the size test also guarantees that text is
  // not empty before back() is called. getline drops the newlines, so the final one has to be
  // checked on the text itself.
  if (lines.size() < 3 || lines.front() != "{" || lines.back() != "}" || text.back() != '\n') return m;
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    const std::string& l = lines[i];
    // True on the line before the closing brace: 17 keys make 19 lines, and i = 17 is the last
    // entry.
    bool last = i + 2 == lines.size();
    // Six characters are the shortest possible entry: the three that open the key and the three
    // that close it.
    if (l.size() < 6 || l.compare(0, 3, "  \"") != 0) return m;
    // For a line holding "bytes": 12, the closing quote is at index 8, so the key is the five
    // characters from index 3, and the value starts at 11 as 12 with its comma, which is removed
    // below.
    size_t close = l.find("\": ", 3);
    if (close == std::string::npos) return m;
    std::string key = l.substr(3, close - 3);
    std::string value = l.substr(close + 3);
    if (!last) {
      if (value.empty() || value.back() != ',') return m;
      value.pop_back();
    }
    // Quoted and bare values come out alike, so the tests compare plain strings and do not tell a
    // number from a string.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    m.keys.push_back(key);
    m.values[key] = value;
  }
  m.well_formed = true;
  return m;
}

// Digest as 64 hex digits, with one more byte for the terminator that the conversion to a string
// relies on. The result is never empty, so comparing it with the value of a missing manifest fails
// as it should.
std::string sha3_hex(const std::string& bytes) {
  uint8_t d[32];
  ledger_sha3_256(bytes.data(), bytes.size(), d);
  char hex[65];
  wal_hex32(d, hex);
  return hex;
}

// Plain copies of the slot's values, so the list stays usable after the slot is reclaimed or the
// WAL is closed; several tests check paths and ranges long after that.
struct Sealed {
  uint64_t id, first, highest;
  std::string path;
};
// Walks lane 0 in slot order and skips the active segment, slots without an open file and slots
// that hold no frame. In a fresh log slots fill from 0 upwards, which is why the tests may take
// the first entry as the oldest and the last as the newest. No lock is taken, so it is called from
// the thread that does the appending.
std::vector<Sealed> sealed_segments(WalState* wal) {
  std::vector<Sealed> out;
  const WalLane& l = wal->lanes[0];
  for (uint32_t s = 0; s < l.seg_count; s++)
    if (s != l.active && l.slots[s].fd >= 0 && l.slots[s].first_seq != 0)
      out.push_back({l.slots[s].segment_id, l.slots[s].first_seq, l.slots[s].highest_seq, l.slots[s].path});
  return out;
}

// Ten frames seal four segments, 1-2 up to 7-8. The expected values come from the live segment
// files and the open WAL, so the copy and its manifest are checked against their source and not
// just against each other.
TEST(WalArchive, CopiesCarryTheSegmentBytesDigestAndManifest) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 10; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  // Copies are made behind the appends; without this wait the reads below could find a copy or
  // manifest not yet published.
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
  std::vector<Sealed> segs = sealed_segments(wal.get());
  ASSERT_GE(segs.size(), 2u);
  // The manifest's full key list in file order. Adding, dropping or moving a key in the writer
  // fails the comparison below, so the list has to change together with the format.
  const std::vector<std::string> order = {"format",
                                          "wal_version",
                                          "lane_id",
                                          "segment_id",
                                          "min_batch_seq",
                                          "max_batch_seq",
                                          "bytes",
                                          "sha3_256",
                                          "encrypted",
                                          "archive_generation",
                                          "supersedes_prior_copy",
                                          "chain_mode",
                                          "chain_prev_seq",
                                          "chain_prev_head",
                                          "chain_end_seq",
                                          "chain_end_head",
                                          "archived_unix_seconds"};
  for (const Sealed& s : segs) {
    std::string copy = read_file(copy_name(archive, s.id));
    EXPECT_EQ(read_file(s.path), copy) << s.path;
    Manifest m = parse_manifest(read_file(copy_name(archive, s.id) + ".manifest"));
    ASSERT_TRUE(m.well_formed) << s.id;
    EXPECT_EQ(order, m.keys);
    EXPECT_EQ("obridb-wal-archive-segment-v1", m.values["format"]);
    EXPECT_EQ("4", m.values["wal_version"]);
    EXPECT_EQ("0", m.values["lane_id"]);
    EXPECT_EQ(std::to_string(s.id), m.values["segment_id"]);
    EXPECT_EQ(std::to_string(s.first), m.values["min_batch_seq"]);
    EXPECT_EQ(std::to_string(s.highest), m.values["max_batch_seq"]);
    EXPECT_EQ(std::to_string(copy.size()), m.values["bytes"]);
    EXPECT_EQ(sha3_hex(copy), m.values["sha3_256"]);
    EXPECT_EQ("0", m.values["encrypted"]);
    EXPECT_EQ("false", m.values["supersedes_prior_copy"]);
    EXPECT_EQ("1", m.values["chain_mode"]);
    // The chain enters a segment at the frame before its first: a segment with frames 3-4 records
    // 2, and the log's first segment records 0.
    EXPECT_EQ(std::to_string(s.first - 1), m.values["chain_prev_seq"]);
    EXPECT_EQ(std::to_string(s.highest), m.values["chain_end_seq"]);
    uint8_t head[32];
    char hex[65];
    // Asks the running WAL for the head after the segment's last frame, so the recorded head is
    // compared with the log's own and not with another manifest field.
    ASSERT_EQ(1, wal_chain_head_at(wal.get(), 0, s.highest, head));
    wal_hex32(head, hex);
    EXPECT_EQ(hex, m.values["chain_end_head"]);
  }
  WalMetrics metrics;
  wal_get_metrics(wal.get(), &metrics);
  // Index 0 counts segments archived with success and must match the sealed ones exactly; index 2
  // is the counter that rises when a command fails.
  EXPECT_EQ(segs.size(), metrics.archive[0]);
  EXPECT_EQ(0u, metrics.archive[2]);
  EXPECT_EQ(0u, metrics.archive[3]);
  EXPECT_GE(metrics.archive[4], 1u);
}

// The expected bytes are read straight from the live segment file, so the copy must be the stored,
// encrypted form. The digest covers those same bytes, which means an archived copy can be checked
// without the key.
TEST(WalArchive, SealedSegmentsAreCopiedAsStoredAndMarkedEncrypted) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  config->storage_encryption_enabled = 1;
  snprintf(config->storage_encryption_key_hex, sizeof(config->storage_encryption_key_hex), "%s",
           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 5; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
  std::vector<Sealed> segs = sealed_segments(wal.get());
  ASSERT_FALSE(segs.empty());
  for (const Sealed& s : segs) {
    std::string copy = read_file(copy_name(archive, s.id));
    EXPECT_EQ(read_file(s.path), copy);
    Manifest m = parse_manifest(read_file(copy_name(archive, s.id) + ".manifest"));
    EXPECT_EQ("1", m.values["encrypted"]);
    EXPECT_EQ(sha3_hex(copy), m.values["sha3_256"]);
  }
}

// A job whose file is gone falls back to its descriptor; a descriptor now naming another file is never copied
// under this segment's name.
TEST(WalArchive, ACopyIsMadeOnlyFromTheSegmentItNames) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 5; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
  std::vector<Sealed> segs = sealed_segments(wal.get());
  ASSERT_EQ(2u, segs.size());
  // The first archive pass already published this copy. It has to go, or the absence check at the
  // end could not tell whether the job below had published anything.
  ASSERT_EQ(0, unlink(copy_name(archive, segs[0].id).c_str()));
  WalArchiveJob job;
  memset(&job, 0, sizeof(job));
  job.segment_id = segs[0].id;
  job.first_seq = segs[0].first;
  job.last_seq = segs[0].highest;
  job.slot = 0;
  // Read from the slot so that the job agrees with the segment in id, range and generation, and
  // differs from it only in the descriptor.
  job.archive_generation = wal->lanes[0].slots[0].archive_generation;
  job.fd = wal->lanes[0].slots[1].fd;  // the next segment's file
  ASSERT_EQ(0, wal_archive_enqueue_locked(wal.get(), 0, &job));
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
  EXPECT_FALSE(exists(copy_name(archive, segs[0].id)));
  // The refusal is not silent: it counts as a failed copy of the lane, the state that a
  // fail-closed reclaim acts on.
  EXPECT_EQ(1u, wal->lanes[0].archive_failed.load());
}

// Both expansions come out as one single-quoted word, %% becomes one percent sign, and an unknown
// or trailing percent passes through unchanged. A quote inside a path closes the word, adds an
// escaped quote and opens it again. In the last row the two quoted words touch, so a shell joins
// them into one and leaves the substitutions as text.
TEST(WalArchive, CommandExpansionTable) {
  struct Case {
    const char* command;
    const char* path;
    const char* file;
    const char* want;
  } cases[] = {
      {"up %p %f", "/a/b.wal", "b.wal", "up '/a/b.wal' 'b.wal'"},
      {"x %%p y", "/a", "a", "x %p y"},
      {"%x and 100%", "/a", "a", "%x and 100%"},
      {"cp %p /dst/", "/arch/it's; rm -rf x/0.wal", "0.wal", "cp '/arch/it'\\''s; rm -rf x/0.wal' /dst/"},
      {"%p%f", "$(id)", "`id`", "'$(id)''`id`'"},
  };
  for (const Case& c : cases) {
    char out[2048];
    EXPECT_EQ(0, wal_archive_expand_command(c.command, c.path, c.file, out, sizeof(out))) << c.command;
    EXPECT_STREQ(c.want, out) << c.command;
  }
  // 2100 characters pass the 2048-byte buffer even before the quotes are added. The expansion must
  // then fail, because a cut command could lose its closing quote or name another file.
  std::string long_path(2100, 'a');
  char out[2048];
  // Cleared first so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(-1, wal_archive_expand_command("%p", long_path.c_str(), "f", out, sizeof(out)));
  EXPECT_EQ(ENAMETOOLONG, errno);
}

// The command receives the copy's path and name as single words even when the archive path holds a quote, a
// blank and a semicolon; nothing in the path runs.
TEST(WalArchive, CommandGetsQuotedArgumentsFromAHostilePath) {
  quiet_logs();
  TempDir dir;
  // The quote would end a naively quoted word, and the semicolon would then start touch as a
  // command of its own, leaving the PWNED file behind as evidence.
  std::string archive = dir.path + "/arch it's; touch " + dir.path + "/PWNED";
  std::string log = dir.path + "/args.log";
  auto config = archive_config(dir.path, archive);
  // The doubled percent signs are for snprintf: the stored command holds %s, %p and %f. The
  // archiver leaves %s alone as unknown, and the shell's printf repeats its format for each
  // argument, so every word it receives gets its own pair of brackets.
  snprintf(config->wal_archive_command, sizeof(config->wal_archive_command),
           "printf '[%%s]' %%p %%f >> %s", log.c_str());
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // Four frames seal exactly one segment, so the command runs once and the log holds a single line
  // of output to compare.
  for (uint64_t i = 1; i <= 4; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
  std::vector<Sealed> segs = sealed_segments(wal.get());
  ASSERT_EQ(1u, segs.size());
  char name[32];
  snprintf(name, sizeof(name), "%016llu.wal", (unsigned long long)segs[0].id);
  // Exactly two bracketed words: a path split at its blanks would give more, and a lost quote
  // would change the text.
  EXPECT_EQ("[" + copy_name(archive, segs[0].id) + "][" + name + "]", read_file(log));
  EXPECT_FALSE(exists(dir.path + "/PWNED"));
  EXPECT_FALSE(wal->unhealthy.load());
}

// The failure shows in two stages. The failed command marks the lane and leaves the WAL healthy;
// it is the reclaim, asked to free a segment that has no finished archive, that keeps the file and
// latches the WAL unhealthy.
TEST(WalArchive, FailingCommandFailsTheLaneAndReclaimLatchesFailClosed) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  snprintf(config->wal_archive_command, sizeof(config->wal_archive_command), "%s", "exit 1");
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 4; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
  EXPECT_EQ(1u, wal->lanes[0].archive_failed.load());
  WalMetrics metrics;
  wal_get_metrics(wal.get(), &metrics);
  EXPECT_EQ(0u, metrics.archive[0]);
  EXPECT_GE(metrics.archive[2], 1u);
  std::vector<Sealed> segs = sealed_segments(wal.get());
  ASSERT_EQ(1u, segs.size());
  EXPECT_FALSE(wal->unhealthy.load());
  // 100 lies above the last appended frame, 4, so the floor alone would allow the segment to be
  // freed and only its archive state can hold it back.
  wal_reclaim_segments(wal.get(), 100);
  EXPECT_TRUE(exists(segs[0].path));
  EXPECT_TRUE(wal->unhealthy.load());
  EXPECT_EQ(uint32_t(ERR_DISK_WRITE), wal->unhealthy_status.load());
}

// Fail-open: the same failure lets reclaim free the segment without a copy, and the WAL stays healthy.
TEST(WalArchive, FailOpenReclaimFreesWithoutACopy) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  config->wal_archive_fail_closed = 0;
  snprintf(config->wal_archive_command, sizeof(config->wal_archive_command), "%s", "exit 3");
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 4; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
  std::vector<Sealed> segs = sealed_segments(wal.get());
  ASSERT_EQ(1u, segs.size());
  // The floor is inclusive: a segment whose highest frame equals it, here 2, may be freed.
  wal_reclaim_segments(wal.get(), segs[0].highest);
  EXPECT_FALSE(exists(segs[0].path));
  EXPECT_FALSE(wal->unhealthy.load());
  // Appending still works and the numbering goes on after the freed segment.
  EXPECT_EQ(5u, append(wal.get(), 0, BIG, 5));
}

// A gate the archive command waits on: each command reads a FIFO until the test opens it for writing.
struct CommandGate {
  std::string fifo;
  // The FIFO must exist before the WAL starts to run commands, so the gate is built before
  // open_wal. A constructor cannot use the fatal ASSERT macros, hence EXPECT.
  explicit CommandGate(const std::string& dir) : fifo(dir + "/gate.fifo") { EXPECT_EQ(0, mkfifo(fifo.c_str(), 0600)); }
  // The shell's cat blocks while opening the FIFO until a writer appears, and ends with success
  // once that writer closes it. One open and close by the test thus lets a waiting command finish.
  std::string command() const { return "cat " + fifo + " > /dev/null"; }
  // Bounded wait until a copy is published and its command runs.
  static bool wait_uploading(WalState* wal) {
    WalArchiveQueue* q = &wal->lanes[0].archive_queue;
    // Polls under the queue's mutex, as the counter is changed by the archiving side, and yields
    // between looks. The 30-second limit turns a stuck archive into a test failure and not a hang.
    for (uint64_t deadline = ledger_mono_ns() + 30000000000ULL; ledger_mono_ns() < deadline;) {
      pthread_mutex_lock(&q->mutex);
      bool up = q->uploading != 0;
      pthread_mutex_unlock(&q->mutex);
      if (up) return true;
      sched_yield();
    }
    return false;
  }
  // Lets each waiting command go (an open with no reader fails at once) until the queue is empty; bounded.
  bool drain(WalState* wal) {
    for (uint64_t deadline = ledger_mono_ns() + 30000000000ULL; ledger_mono_ns() < deadline;) {
      // A time-out of zero makes this a poll: it reports whether the queue is empty and does not
      // block.
      if (wal_archive_wait_idle(wal, 0, 0) == 0) return true;
      // Opening a FIFO for writing without blocking fails with ENXIO while nobody reads it. When a
      // command is waiting, the open succeeds and the close gives its cat an end of file. The loop
      // repeats because each queued segment brings a command of its own.
      int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
      sched_yield();
    }
    return false;
  }
};

// Separates pending from failed: even under fail-closed, a reclaim that meets queued segments
// frees nothing and does not latch the WAL. It has to be called again once the copies are done.
TEST(WalArchive, ReclaimKeepsQueuedSegmentsAndFreesThemOncePublished) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  CommandGate gate(dir.path);
  snprintf(config->wal_archive_command, sizeof(config->wal_archive_command), "%s",
           gate.command().c_str());
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 12; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  std::vector<Sealed> segs = sealed_segments(wal.get());
  ASSERT_GE(segs.size(), 3u);
  // The first copy's command is held at the gate: every sealed segment is queued or being copied.
  wal_reclaim_segments(wal.get(), 100);
  for (const Sealed& s : segs)
    EXPECT_TRUE(exists(s.path)) << s.path;
  // Nothing was freed, so the reclaimed mark must not have moved, even though the requested floor
  // was 100.
  EXPECT_EQ(0u, wal_reclaimed_through(wal.get(), 0));
  EXPECT_FALSE(wal->unhealthy.load());
  ASSERT_TRUE(gate.drain(wal.get()));
  wal_reclaim_segments(wal.get(), 100);
  for (const Sealed& s : segs) {
    EXPECT_FALSE(exists(s.path)) << s.path;
    EXPECT_TRUE(exists(copy_name(archive, s.id))) << s.id;
    EXPECT_TRUE(exists(copy_name(archive, s.id) + ".manifest")) << s.id;
  }
  // Twelve frames seal five segments, so the mark reaches 10; frames 11 and 12 are in the active
  // segment, which reclaim leaves alone.
  EXPECT_EQ(segs.back().highest, wal_reclaimed_through(wal.get(), 0));
  EXPECT_FALSE(wal->unhealthy.load());
}

// A full archive queue holds the roll back: past the time-out the frame is refused as a capacity shortage,
// the log stays healthy, and the roll succeeds once the archive caught up.
TEST(WalArchive, BackpressureRefusesTheRollAsCapacityAndRecovers) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  // One place in the queue: the segment whose command is held at the gate fills it, and the next
  // roll has nowhere to put its segment.
  config->wal_archive_max_backlog = 1;
  config->wal_archive_backpressure_timeout_ms = 20;
  CommandGate gate(dir.path);
  snprintf(config->wal_archive_command, sizeof(config->wal_archive_command), "%s",
           gate.command().c_str());
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // Frame 3 rolled the log and queued the first segment; frame 4 fills the second one, so that the
  // fifth append is the one that must roll.
  for (uint64_t i = 1; i <= 4; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  ASSERT_TRUE(CommandGate::wait_uploading(wal.get()));  // the first segment's copy holds the only queue place
  uint32_t status = 0;
  // The refused append must not use up its number: the same frame, sent again after the drain, is
  // given 5.
  EXPECT_EQ(0u, append(wal.get(), 0, BIG, 5, &status));
  EXPECT_EQ(uint32_t(ERR_CAPACITY), status);
  EXPECT_FALSE(wal->unhealthy.load());
  WalMetrics metrics;
  wal_get_metrics(wal.get(), &metrics);
  EXPECT_GE(metrics.archive[5], 1u);
  EXPECT_GE(metrics.archive[6], 1u);
  ASSERT_TRUE(gate.drain(wal.get()));
  EXPECT_EQ(5u, append(wal.get(), 0, BIG, 5));
  // The successful roll queued the second segment, whose command also waits at the gate; without
  // this drain the count of two below would not be reached.
  ASSERT_TRUE(gate.drain(wal.get()));
  wal_get_metrics(wal.get(), &metrics);
  EXPECT_EQ(2u, metrics.archive[0]);
}

// Rewound while its command runs: published, then retracted by the copy job. Rewound while queued: superseded,
// nothing published.
TEST(WalArchive, RewindRetractsAPublishedCopyAndSupersedesAQueuedOne) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  CommandGate gate(dir.path);
  snprintf(config->wal_archive_command, sizeof(config->wal_archive_command), "%s",
           gate.command().c_str());
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  for (uint64_t i = 1; i <= 5; i++)
    ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
  std::vector<Sealed> segs = sealed_segments(wal.get());
  ASSERT_EQ(2u, segs.size());
  // The first copy is published and its command holds at the gate.
  ASSERT_TRUE(CommandGate::wait_uploading(wal.get()));
  EXPECT_TRUE(exists(copy_name(archive, segs[0].id)));
  // Both rewinds are made while the gate still holds the first command, so slot 0 is caught after
  // publication and slot 1 while queued. The lane's write lock is held across the two calls, so no
  // append comes between them.
  pthread_rwlock_wrlock(&wal->lanes[0].write_lock);
  wal_segment_archive_rewound(wal.get(), 0, 0);
  wal_segment_archive_rewound(wal.get(), 0, 1);
  pthread_rwlock_unlock(&wal->lanes[0].write_lock);
  ASSERT_TRUE(gate.drain(wal.get()));
  // The manifest has to go with the copy; one left behind would describe a segment that the log no
  // longer holds.
  for (const Sealed& s : segs) {
    EXPECT_FALSE(exists(copy_name(archive, s.id))) << s.id;
    EXPECT_FALSE(exists(copy_name(archive, s.id) + ".manifest")) << s.id;
  }
  WalMetrics metrics;
  wal_get_metrics(wal.get(), &metrics);
  EXPECT_EQ(0u, metrics.archive[0]);  // nothing counted archived
  EXPECT_EQ(2u, metrics.archive[7]);  // both superseded
  EXPECT_EQ(1u, metrics.archive[8]);  // one retracted after its command
  EXPECT_EQ(0u, wal->lanes[0].archive_failed.load());
}

// A command that appends the name of each copy it is run for to a log, one per line.
std::string logging_command(const std::string& log) { return "echo %f >> " + log; }

// Counts runs by file name. A missing log gives an empty map, and looking up a name that was never
// logged reads as zero, so a command that did not run shows as a wrong count.
std::map<std::string, int> command_runs(const std::string& log) {
  std::map<std::string, int> runs;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) runs[line]++;
  return runs;
}

// Must give the same text as the last part of copy_name, because it is matched against the name
// that %f put in the log.
std::string file_name_of(uint64_t id) {
  char name[32];
  snprintf(name, sizeof(name), "%016llu.wal", (unsigned long long)id);
  return name;
}

// After a restart a segment whose published copy still matches it is not copied or uploaded again; one whose
// copy, manifest or command marker is missing, or whose copy is damaged, is archived again and says that it
// supersedes a prior copy when one was there. Reclaim then frees every segment.
TEST(WalArchive, ARestartArchivesAgainOnlyWhatIsMissingOrDamaged) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  std::string log = dir.path + "/runs.log";
  auto config = archive_config(dir.path, archive);
  snprintf(config->wal_archive_command, sizeof(config->wal_archive_command), "%s",
           logging_command(log).c_str());
  // Declared outside the block below: the first WAL is closed at the block's end, before files are
  // damaged, and the list has to outlive it.
  std::vector<Sealed> segs;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    // Sixteen frames seal seven segments, enough for one of each damage kind below with the
    // remainder left intact.
    for (uint64_t i = 1; i <= 16; i++)
      ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
    ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
    segs = sealed_segments(wal.get());
  }
  // One kind of damage per segment, assigned by position; NONE is the control that must not be
  // archived again.
  enum Damage { NONE, COPY_GONE, COPY_BYTE_FLIPPED, COPY_CUT_SHORT, MANIFEST_GONE, MARKER_GONE };
  const std::vector<Damage> damage = {NONE, COPY_GONE, COPY_BYTE_FLIPPED, COPY_CUT_SHORT, MANIFEST_GONE, MARKER_GONE};
  ASSERT_GE(segs.size(), damage.size());
  std::map<std::string, int> first_runs = command_runs(log);
  std::map<uint64_t, std::string> live;
  for (size_t k = 0; k < segs.size(); k++) {
    const Sealed& s = segs[k];
    EXPECT_EQ(1, first_runs[file_name_of(s.id)]) << s.id;
    // The live bytes are kept in memory because reclaim deletes the segment file before the final
    // comparison.
    live[s.id] = read_file(s.path);
    std::string copy = copy_name(archive, s.id);
    EXPECT_TRUE(exists(copy + ".uploaded")) << s.id;
    Damage d = k < damage.size() ? damage[k] : NONE;
    if (d == COPY_GONE) {
      ASSERT_EQ(0, unlink(copy.c_str()));
    } else if (d == MANIFEST_GONE) {
      ASSERT_EQ(0, unlink((copy + ".manifest").c_str()));
    } else if (d == MARKER_GONE) {
      unlink((copy + ".uploaded").c_str());
    } else if (d == COPY_CUT_SHORT) {
      // A shorter copy can be told by its size alone. The flipped byte further down leaves the
      // size as it was, so only a look at the content finds that one.
      ASSERT_EQ(0, truncate(copy.c_str(), off_t(live[s.id].size() - 512)));
    }
    if (d == COPY_BYTE_FLIPPED) {
      int fd = open(copy.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      uint8_t b = 0;
      ASSERT_EQ(1, pread(fd, &b, 1, 100));
      // An exclusive or with a nonzero value always changes the byte, whatever it held.
      b ^= 0x40;
      ASSERT_EQ(1, pwrite(fd, &b, 1, 100));
      close(fd);
    }
  }
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // The new WAL starts without knowing which segments are archived, so this first call queues them
  // for a check and keeps their files. The second call, after the wait, does the freeing.
  wal_reclaim_segments(wal.get(), 100);  // not archived in this run yet: queued and kept
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
  wal_reclaim_segments(wal.get(), 100);
  std::map<std::string, int> runs = command_runs(log);
  uint64_t copied_again = 0;
  for (size_t k = 0; k < segs.size(); k++) {
    const Sealed& s = segs[k];
    Damage d = k < damage.size() ? damage[k] : NONE;
    EXPECT_FALSE(exists(s.path)) << s.path;
    // An undamaged segment keeps the one run of the first session; any damage adds exactly one
    // more.
    EXPECT_EQ(d == NONE ? 1 : 2, runs[file_name_of(s.id)]) << "segment " << s.id << " damage " << d;
    std::string copy = read_file(copy_name(archive, s.id));
    EXPECT_EQ(live[s.id], copy) << s.id;
    Manifest m = parse_manifest(read_file(copy_name(archive, s.id) + ".manifest"));
    EXPECT_EQ(sha3_hex(copy), m.values["sha3_256"]) << s.id;
    // Prior means that a copy file was still there, damaged or not. With only its manifest or
    // marker missing a segment supersedes a copy; with the copy itself gone it does not.
    bool had_prior = d != NONE && d != COPY_GONE;
    EXPECT_EQ(had_prior ? "true" : "false", m.values["supersedes_prior_copy"]) << s.id;
    EXPECT_TRUE(exists(copy_name(archive, s.id) + ".uploaded")) << s.id;
    if (d != NONE) copied_again++;
  }
  WalMetrics metrics;
  wal_get_metrics(wal.get(), &metrics);
  // The metrics belong to the reopened WAL, so the copies of the first session are not in this
  // count, and neither are the segments found intact.
  EXPECT_EQ(copied_again, metrics.archive[0]);
  EXPECT_FALSE(wal->unhealthy.load());
}

// Without a command no marker is needed: every copy that matches is kept.
TEST(WalArchive, ARestartWithoutACommandKeepsEveryMatchingCopy) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  std::vector<Sealed> segs;
  // Equal content would not reveal a needless second copy. One made again is written as a new file
  // under a temporary name, so its inode number would differ from the one noted here.
  std::map<uint64_t, ino_t> inodes;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    for (uint64_t i = 1; i <= 7; i++)
      ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
    ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
    segs = sealed_segments(wal.get());
  }
  ASSERT_GE(segs.size(), 2u);
  for (const Sealed& s : segs) {
    struct stat st;
    ASSERT_EQ(0, stat(copy_name(archive, s.id).c_str(), &st));
    inodes[s.id] = st.st_ino;
    // No command is configured, so no upload marker may appear, and its absence must not count as
    // damage after the restart.
    EXPECT_FALSE(exists(copy_name(archive, s.id) + ".uploaded"));
  }
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  wal_reclaim_segments(wal.get(), 100);
  ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
  wal_reclaim_segments(wal.get(), 100);
  for (const Sealed& s : segs) {
    EXPECT_FALSE(exists(s.path)) << s.path;
    struct stat st;
    ASSERT_EQ(0, stat(copy_name(archive, s.id).c_str(), &st));
    EXPECT_EQ(inodes[s.id], st.st_ino) << "segment " << s.id << " was copied again";
  }
  WalMetrics metrics;
  wal_get_metrics(wal.get(), &metrics);
  EXPECT_EQ(0u, metrics.archive[0]);
}

// Copies and manifests left under this archiver's temporary names are removed when the archive starts; other
// names stay.
TEST(WalArchive, LeftoverTemporariesAreRemovedAtStart) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  // A temporary name is a 16-digit id, .wal or .wal.manifest, then .tmp. and two numbers. The
  // names that stay miss by one detail: no .tmp part, a letter for the first number, no second
  // number, 15 digits, or another base name.
  struct Name {
    const char* lane;
    const char* name;
    bool removed;
  } names[] = {
      {"lane_00", "0000000000000003.wal.tmp.4242.7", true},
      {"lane_00", "0000000000000003.wal.manifest.tmp.4242.8", true},
      {"lane_03", "0000000000000011.wal.tmp.1.0", true},
      {"lane_00", "0000000000000003.wal", false},
      {"lane_00", "0000000000000003.wal.manifest", false},
      {"lane_00", "0000000000000003.wal.uploaded", false},
      {"lane_00", "0000000000000003.wal.tmp.x.7", false},
      {"lane_00", "0000000000000003.wal.tmp.42", false},
      {"lane_00", "000000000000003.wal.tmp.42.7", false},
      {"lane_00", "notes.tmp.1.2", false},
  };
  for (const Name& n : names) {
    ASSERT_EQ(0, wal_mkdir_p((archive + "/" + n.lane).c_str()));
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the WAL opens.
    std::ofstream(archive + "/" + n.lane + "/" + n.name) << "x";
  }
  auto config = archive_config(dir.path, archive);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // Checked directly after the open with no wait, so the cleanup has to be finished by the time
  // open_wal returns.
  for (const Name& n : names)
    EXPECT_EQ(!n.removed, exists(archive + "/" + n.lane + "/" + n.name)) << n.lane << "/" << n.name;
}

// Entries run from oldest to newest and the result is how many to delete from the old end. In the
// third row the total is 50 against a limit of 25: the first goes for its age, then two young ones
// for size, 40 to 30 to 20, which makes 3. In the last row dropping the 100 leaves 3 bytes, so one
// deletion is enough.
TEST(WalArchive, PruneCountTable) {
  const uint64_t H = 3600;
  struct Case {
    std::vector<uint64_t> sizes, ages;
    // Zero switches a limit off. The minimum kept outranks both limits.
    uint64_t max_age, max_bytes;
    uint32_t min_kept, want;
  } cases[] = {
      {{10, 10, 10, 10, 10}, {3 * H, 3 * H, 3 * H, 3 * H, 3 * H}, H, 0, 2, 3},  // all old: the two newest stay
      {{10, 10, 10, 10, 10}, {3 * H, 2 * H, 10, 5, 1}, H, 0, 2, 2},             // stops at the first young one
      {{10, 10, 10, 10, 10}, {3 * H, 10, 9, 5, 1}, H, 25, 2, 3},                // young but still over the size
      {{10, 10, 10, 10, 10}, {0, 0, 0, 0, 0}, 0, 25, 2, 3},                     // size only
      {{10, 10, 10, 10, 10}, {0, 0, 0, 0, 0}, 0, 50, 2, 0},                     // exactly at the limit
      {{10, 10, 10, 10, 10}, {9 * H, 9 * H, 9 * H, 9 * H, 9 * H}, 0, 0, 2, 0},  // no limits
      {{10, 10}, {9 * H, 9 * H}, H, 1, 2, 0},                                   // never below the minimum
      {{100, 1, 1, 1}, {0, 0, 0, 0}, 0, 50, 0, 1},                              // one big old copy
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, wal_archive_prune_count(c.sizes.data(), c.ages.data(), uint32_t(c.sizes.size()), c.max_age,
                                              c.max_bytes, c.min_kept));
  }
}

// Runs on invented files, not real copies: pruning goes by name, time and size, so a one-byte body
// will do. With all five past the one-hour limit, the two newest still stay.
TEST(WalArchive, PruneDeletesOldCopiesAndTheirManifestsOnly) {
  quiet_logs();
  TempDir dir;
  std::string archive = dir.path + "/arch";
  auto config = archive_config(dir.path, archive);
  config->wal_archive_retention_hours = 1;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  std::string lane_dir = archive + "/lane_00";
  ASSERT_EQ(0, wal_mkdir_p(lane_dir.c_str()));
  time_t old = time(nullptr) - 3 * 3600;
  for (uint64_t id = 1; id <= 5; id++) {
    for (std::string p : {copy_name(archive, id), copy_name(archive, id) + ".manifest"}) {
      std::ofstream(p) << "x";
      struct timeval tv[2] = {{old, 0}, {old, 0}};
      // The bodies say nothing about age, so the times set here, three hours back, are what makes
      // the copies old.
      ASSERT_EQ(0, utimes(p.c_str(), tv));
    }
  }
  std::string stray = lane_dir + "/notes.wal";
  std::ofstream(stray) << "keep";
  // Three of the five numbered copies go. The stray file has a fresh time; were it counted as a
  // copy it would take one of the two kept places and four would be deleted.
  EXPECT_EQ(3u, wal_archive_prune(wal.get()));
  for (uint64_t id = 1; id <= 5; id++) {
    bool kept = id >= 4;
    EXPECT_EQ(kept, exists(copy_name(archive, id))) << id;
    EXPECT_EQ(kept, exists(copy_name(archive, id) + ".manifest")) << id;
  }
  EXPECT_TRUE(exists(stray));
  WalMetrics metrics;
  wal_get_metrics(wal.get(), &metrics);
  EXPECT_EQ(3u, metrics.archive_pruned_segments);
  // A second pass finds just the protected minimum left and deletes nothing, though both copies
  // are still over age.
  EXPECT_EQ(0u, wal_archive_prune(wal.get()));
}

}  // namespace

namespace {

// Kills the process at the countdown-th sync (of the given phase) of a file or directory under the archive.
std::string g_archive_marker;
// Disarmed at -1: the kill needs the counter to be exactly zero, and counting down from -1 moves
// away from it.
std::atomic<int64_t> g_archive_countdown{-1};
std::atomic<int> g_archive_phase{0};
// Called around syncs with a descriptor and a phase. It finds the file's path through /proc and
// counts only syncs under the archive, so the log's own syncs do not use up the countdown.
// Returning 0 lets the sync go on.
int kill_at_archive_sync(int fd, int, int phase) {
  if (phase != g_archive_phase.load()) return 0;
  char link[64], target[1024];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return 0;
  // readlink does not terminate its result; one byte of the buffer was held back for this.
  target[n] = 0;
  if (strstr(target, g_archive_marker.c_str()) == nullptr) return 0;
  // fetch_sub returns the value before the subtraction, so a countdown of 0 kills at the first
  // matching sync and 3 at the fourth. SIGKILL cannot be caught, so no destructor or flush runs.
  if (g_archive_countdown.fetch_sub(1) == 0) kill(getpid(), SIGKILL);
  return 0;
}

// Body of the forked child: appends without end until the observer kills it. The exit codes tell
// the parent what went wrong instead: 3 for a failed open, 4 for a failed report, 5 for a refused
// append, 0 if the kill never came. _exit keeps the child from running the test program's own exit
// handlers.
[[noreturn]] void archiving_child(const std::string& data_dir, const std::string& archive, int write_fd,
                                  int64_t countdown, int phase) {
  quiet_logs();
  auto config = archive_config(data_dir, archive);
  WalState* wal = wal_state_alloc();
  if (open_from_config(wal, config.get()) != 0) _exit(3);
  // Set after the open, so syncs made while opening are not counted, and before the observer is
  // installed, so it never runs with half of its settings.
  g_archive_marker = "/arch";
  g_archive_phase = phase;
  g_archive_countdown = countdown;
  g_ledger_sync_observer = kill_at_archive_sync;
  for (uint64_t i = 1; i < 100000; i++) {
    uint64_t seq = append(wal, 0, BIG, i);
    if (seq == 0) _exit(5);
    AckRecord rec{0, BIG, seq, i};
    // Reported only after append has returned, so whatever the parent reads is a frame the WAL has
    // acknowledged and must still hold after the kill.
    if (write(write_fd, &rec, sizeof(rec)) != (ssize_t)sizeof(rec)) _exit(4);
  }
  _exit(0);
}

TEST(WalArchive, KillDuringArchivingLosesNothingAndLeavesOnlyTrueCopies) {
  uint32_t killed = 0;
  for (int64_t countdown = 0; countdown < 8; countdown++) {
    TempDir dir;
    std::string archive = dir.path + "/arch";
    // Parity picks the phase, so the eight rounds give four kill points to each: countdown 4
    // strikes in phase 0 at the fifth matching sync, countdown 5 in phase 1 at the sixth.
    int phase = int(countdown % 2);
    AckedChild child =
        run_acking_child([&](int ack_fd) { archiving_child(dir.path, archive, ack_fd, countdown, phase); });
    const std::vector<AckRecord>& acks = child.acks;
    ASSERT_TRUE(WIFSIGNALED(child.wstatus)) << "child exit " << WEXITSTATUS(child.wstatus);
    killed++;
    ASSERT_FALSE(acks.empty());
    WalChainVerifyReport report;
    // Verifies the log as the kill left it, before open_wal below gets a chance to change the
    // files.
    ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &report));
    EXPECT_TRUE(report.lanes[0].verified) << report.lanes[0].message;
    // The log may hold more than was reported, since the child can die between writing a frame and
    // sending its record; it may never hold less.
    EXPECT_GE(report.lanes[0].final_seq, acks.back().seq);
    quiet_logs();
    auto config = archive_config(dir.path, archive);
    uint8_t live[32];
    uint64_t live_seq = 0;
    {
      WalPtr wal = open_wal(config.get());
      ASSERT_TRUE(wal);
      wal_replay(wal.get(), nullptr, nullptr);
      LaneRead r = read_lane(wal.get(), 0, true);
      ASSERT_FALSE(r.failed) << r.reason;
      ASSERT_GE(r.frames.size(), acks.back().seq);
      for (const AckRecord& a : acks) {
        std::vector<uint8_t> payload(a.len);
        fill_payload(payload.data(), a.len, 0, a.index);
        // Nothing was reclaimed in this run, so the log starts at frame 1 and sequence n sits at
        // index n - 1.
        ASSERT_EQ(a.seq, r.frames[a.seq - 1].header.batch_seq);
        ASSERT_EQ(payload, r.frames[a.seq - 1].payload) << "acknowledged seq " << a.seq;
      }
      // Whatever the kill left under a final name is a true copy of its sealed segment.
      std::vector<Sealed> segs = sealed_segments(wal.get());
      for (const Sealed& s : segs) {
        std::string copy_path = copy_name(archive, s.id);
        // A kill may come before a copy is published, or between the copy and its manifest, so the
        // absence of either is accepted here. What does exist must be right.
        if (!exists(copy_path)) continue;
        std::string copy = read_file(copy_path);
        EXPECT_EQ(read_file(s.path), copy) << copy_path;
        if (exists(copy_path + ".manifest")) {
          Manifest m = parse_manifest(read_file(copy_path + ".manifest"));
          EXPECT_TRUE(m.well_formed);
          EXPECT_EQ(sha3_hex(copy), m.values["sha3_256"]);
        }
      }
      // Archiving resumes: reclaim frees every sealed segment once its copy is published.
      uint64_t floor = r.frames.size();  // every sealed segment lies below the active one
      wal_reclaim_segments(wal.get(), floor);
      ASSERT_EQ(0, wal_archive_wait_idle(wal.get(), 0, IDLE_MS));
      wal_reclaim_segments(wal.get(), floor);
      for (const Sealed& s : segs) {
        EXPECT_FALSE(exists(s.path)) << s.path;
        Manifest m = parse_manifest(read_file(copy_name(archive, s.id) + ".manifest"));
        // If either file were missing this would still fail: an unread manifest gives an empty
        // value, which no digest equals.
        EXPECT_EQ(sha3_hex(read_file(copy_name(archive, s.id))), m.values["sha3_256"]) << s.id;
      }
      EXPECT_FALSE(wal->unhealthy.load());
      ASSERT_EQ(1, wal_chain_head(wal.get(), 0, &live_seq, live));
    }
  }
  EXPECT_EQ(8u, killed);
}

}  // namespace

namespace {

// A kill right before or after the lane directory sync of a reclaim with the archive on: every segment file
// that is gone has its published copy, and every frame above the floor is still in the log.
TEST(WalArchive, KillDuringReclaimLeavesACopyOfEverythingFreed) {
  for (int phase = 0; phase < 2; phase++) {
    quiet_logs();
    TempDir dir;
    std::string archive = dir.path + "/arch";
    auto config = archive_config(dir.path, archive);
    std::vector<Sealed> segs;
    uint64_t floor = 0;
    {
      // The scope closes this WAL before the fork, so the child and later the parent each open the
      // log on their own. There is no wait for the archive here; the child queues the segments
      // itself.
      WalPtr wal = open_wal(config.get());
      ASSERT_TRUE(wal);
      for (uint64_t i = 1; i <= 20; i++)
        ASSERT_EQ(i, append(wal.get(), 0, BIG, i));
      segs = sealed_segments(wal.get());
      ASSERT_GE(segs.size(), 6u);
      // The sixth segment ends at frame 12, so frames 13 to 20 lie above the floor and must
      // survive whatever the child does.
      floor = segs[5].highest;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      quiet_logs();
      WalState* wal = wal_state_alloc();
      if (open_from_config(wal, config.get()) != 0) _exit(3);
      wal_replay(wal, nullptr, nullptr);
      wal_reclaim_segments(wal, floor);  // not archived in this run: queued and kept
      if (wal_archive_wait_idle(wal, 0, IDLE_MS) != 0) _exit(4);
      // Armed only after the archive is idle: syncs made for copies would otherwise trigger the
      // kill before the reclaim reached its directory sync.
      arm_kill_at_sync(0, phase);  // the next sync is this reclaim's directory sync
      wal_reclaim_segments(wal, floor);
      _exit(0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "phase " << phase << " exit " << WEXITSTATUS(wstatus);
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    wal_replay(wal.get(), nullptr, nullptr);
    uint32_t gone = 0;
    for (const Sealed& s : segs) {
      // A file that is still there needs no copy to be checked; it holds its own frames. The count
      // further down makes sure that at least one was really freed.
      if (exists(s.path)) continue;
      gone++;
      EXPECT_LE(s.highest, floor) << s.path;
      std::string copy = read_file(copy_name(archive, s.id));
      Manifest m = parse_manifest(read_file(copy_name(archive, s.id) + ".manifest"));
      ASSERT_TRUE(m.well_formed) << s.id;
      EXPECT_EQ(sha3_hex(copy), m.values["sha3_256"]) << s.id;
      // Ties the copy to this segment: the digest alone would also pass for another segment's copy
      // that matched its own manifest.
      EXPECT_EQ(std::to_string(s.highest), m.values["max_batch_seq"]) << s.id;
    }
    EXPECT_GT(gone, 0u);
    LaneRead r = read_lane(wal.get(), 0, true);
    ASSERT_FALSE(r.failed) << r.reason;
    ASSERT_FALSE(r.frames.empty());
    // Frames up to the floor may or may not be left, but none above it may be missing: with a
    // floor of 12 the first one found must be 13 or lower.
    EXPECT_LE(r.frames.front().header.batch_seq, floor + 1);
    EXPECT_EQ(20u, r.frames.back().header.batch_seq);
    for (size_t i = 1; i < r.frames.size(); i++) {
      // Sequence numbers must follow one another without a gap, so a segment freed from the middle
      // of the log would show here.
      ASSERT_EQ(r.frames[i - 1].header.batch_seq + 1, r.frames[i].header.batch_seq);
    }
  }
}

}  // namespace
