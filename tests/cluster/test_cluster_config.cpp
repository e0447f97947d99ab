// The membership configuration record: its "CCFG" encoding (sizes, refusals in decode order, phase normalisation,
// every header byte guarded by the header CRC, seeded round trips) and the durable file cluster_config.dat
// (missing, refused sizes, write and read back, failed syncs before and after the rename).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "cluster/cluster_config_test_support.h"
#include "support/test_temp_dir.h"

namespace {

using namespace clustertest;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so a short test file keeps no tail of a longer one written before it; the size
// cases rely on that.
void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Decodes into a record pre-filled with 0xAB: a refusal must leave every byte of it untouched.
int decode_untouched_on_failure(const Bytes& bytes, ClusterConfig* out) {
  memset(out, 0xAB, sizeof(*out));
  int rc = cluster_config_decode(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()), out);
  if (rc != 0) {
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(out);
    // Every byte of the record is compared, so even a decode that fills in the header fields and
    // then fails at the members CRC is caught. The first changed byte is enough.
    for (size_t i = 0; i < sizeof(*out); i++) {
      if (raw[i] != 0xAB) {
        ADD_FAILURE() << "a refused decode wrote byte " << i;
        break;
      }
    }
  }
  return rc;
}

TEST(ClusterConfigCodec, EmptyConfigurationIsSixtyFourBytesWithMembersCrcZero) {
  Config empty = make_config({}, 0, 7, 2);
  empty->base_seq = 6;
  EXPECT_EQ(cluster_config_encoded_size(empty.get()), 64u);
  Bytes b = encode(*empty);
  ASSERT_EQ(b.size(), 64u);
  // The fields sit little-endian in the header: magic at 0, version at 4, the 7 and 2 given to
  // make_config at 8 and 16, the member count as 64 bits at 24, the members CRC at 36 and base_seq
  // at 48. The low byte of the magic therefore comes first, as 0x47.
  EXPECT_EQ(get_u32le(b.data()), CLUSTER_CONFIG_MAGIC);
  EXPECT_EQ(b[0], 0x47);
  EXPECT_EQ(get_u32le(b.data() + 4), 3u);
  EXPECT_EQ(get_u64le(b.data() + 8), 7u);
  EXPECT_EQ(get_u64le(b.data() + 16), 2u);
  EXPECT_EQ(get_u64le(b.data() + 24), 0u);
  EXPECT_EQ(get_u32le(b.data() + 36), 0u);
  EXPECT_EQ(get_u64le(b.data() + 48), 6u);
  Config back = make_config({});
  ASSERT_EQ(cluster_config_decode(b.data(), 64, back.get()), 0);
  EXPECT_TRUE(same_config(*back, *empty));
  // A members CRC without members is refused, even with the header CRC made right over it.
  put_u32le(b.data() + 36, 1);
  // The header CRC is computed over all 64 bytes with its own field as zero, so the field is
  // cleared before the sum is taken. Without a matching CRC the decode would refuse for that
  // instead of for the members CRC.
  put_u32le(b.data() + 32, 0);
  put_u32le(b.data() + 32, wal_crc32(b.data(), 64));
  EXPECT_EQ(decode_untouched_on_failure(b, back.get()), -1);
}

TEST(ClusterConfigCodec, ThirtyThreeMembersAreNeitherEncodedNorWritten) {
  test_support::TempDir dir("ccfg");
  Config big = make_config({});
  // Only the count goes one above the limit of 32, without filling a member, so the refusal has to
  // come before any member is used.
  big->member_count = 33;
  EXPECT_EQ(cluster_config_encoded_size(big.get()), 0u);
  // Room for 33 members, 64 + 448 * 33 = 14,848 bytes, so the encoder cannot refuse for lack of
  // space.
  uint8_t out[64 + 448 * 33];
  EXPECT_EQ(cluster_config_encode(big.get(), out, sizeof(out)), -1);
  EXPECT_EQ(cluster_config_write(dir.path.c_str(), big.get()), -1);
  EXPECT_EQ(cluster_config_exists(dir.path.c_str()), 0);
  EXPECT_EQ(access(dir.file("cluster_config.dat.tmp").c_str(), F_OK), -1);
  // Null arguments and a short buffer.
  Config one = make_config({voter(1)});
  EXPECT_EQ(cluster_config_encoded_size(nullptr), 0u);
  EXPECT_EQ(cluster_config_encode(nullptr, out, sizeof(out)), -1);
  EXPECT_EQ(cluster_config_encode(one.get(), nullptr, sizeof(out)), -1);
  // One member needs 64 + 448 = 512 bytes: 511 is refused and 512 succeeds, with the number of
  // bytes written as the result.
  EXPECT_EQ(cluster_config_encode(one.get(), out, 64 + 448 - 1), -1);
  EXPECT_EQ(cluster_config_encode(one.get(), out, 64 + 448), 64 + 448);
  EXPECT_EQ(cluster_config_write(nullptr, one.get()), -1);
  EXPECT_EQ(cluster_config_write(dir.path.c_str(), nullptr), -1);
}

// Each refusal of the decode, one step at a time, on an otherwise valid two-member encoding.
TEST(ClusterConfigCodec, RefusalsInDecodeOrder) {
  Config two = make_config({voter(1), learner(2)}, 0, 4, 2);
  const Bytes good = encode(*two);
  Config full = make_config({});
  // 32 members, the most allowed, encode to 64 + 32 * 448 = 14,400 bytes; the case of 14,401 is
  // this plus one byte.
  for (uint32_t i = 0; i < CLUSTER_MAX_MEMBERS; i++)
    full->members[full->member_count++] = member(voter(i + 1));
  const Bytes good_full = encode(*full);
  ASSERT_EQ(good_full.size(), 14400u);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"63 bytes", Bytes(good.begin(), good.begin() + 63)},
      {"magic", with(good,
                     [](Bytes& b) {
                       // Damage to a header field is followed by reseal; otherwise a wrong header
                       // CRC alone could explain the refusal and the check named by the case would
                       // go untested.
                       b[0] ^= 1;
                       reseal(b);
                     })},
      {"count 33", with(good,
                        [](Bytes& b) {
                          put_u64le(b.data() + 24, 33);
                          reseal(b);
                        })},
      {"count above u32", with(good,
                               [](Bytes& b) {
                                 // The low 32 bits are 2, the true count, so a decode that cut the
                                 // field to 32 bits would accept it.
                                 put_u64le(b.data() + 24, (1ull << 32) + 2);
                                 reseal(b);
                               })},
      {"header CRC", with(good, [](Bytes& b) { b[32] ^= 0x80; })},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte long", with(good, [](Bytes& b) { b.push_back(0); })},
      {"length of another count", with(good,
                                       [](Bytes& b) {
                                         // A count of 1 calls for 512 bytes, while the input has
                                         // 64 + 2 * 448 = 960.
                                         put_u64le(b.data() + 24, 1);
                                         reseal(b);
                                       })},
      {"14,401 bytes", with(good_full, [](Bytes& b) { b.push_back(0); })},
      {"members CRC", with(good, [](Bytes& b) { b[64 + 448 + 20] ^= 1; })},
  };
  ClusterConfig* out = new ClusterConfig();
  for (const Case& k : cases)
    EXPECT_EQ(decode_untouched_on_failure(k.bytes, out), -1) << k.name;
  EXPECT_EQ(cluster_config_decode(good.data(), uint32_t(good.size()), nullptr), -1);
  EXPECT_EQ(decode_untouched_on_failure(good, out), 0);
  EXPECT_EQ(decode_untouched_on_failure(good_full, out), 0);
  delete out;
}

TEST(ClusterConfigCodec, OtherVersionsAreRefusedWithTheVersionMessage) {
  Config one = make_config({voter(1)}, 0, 1, 1);
  // The versions on either side of 3, with a new capture for each, so that exactly one line per
  // refusal is counted.
  for (uint32_t version : {2u, 4u}) {
    LogCapture logs;
    Bytes b = encode(*one);
    put_u32le(b.data() + 4, version);
    reseal(b);
    Config out = make_config({});
    EXPECT_EQ(decode_untouched_on_failure(b, out.get()), -1) << version;
    auto lines = logs.of("cluster_config_version_unsupported");
    ASSERT_EQ(lines.size(), 1u) << version;
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_EQ(lines[0].message, "[cluster_config] config version " + std::to_string(version) +
                                    " is not read by this build (version 3 only); refusing it\n");
  }
}

TEST(ClusterConfigCodec, StablePhasesFollowTheRoles) {
  // Stored phase bytes that no stable configuration means: the decode replaces them.
  Config c = make_config({{1, CLUSTER_ROLE_VOTER, 0},
                          {2, CLUSTER_ROLE_VOTER, 0xFF},
                          {3, CLUSTER_ROLE_LEARNER, 3},
                          {4, CLUSTER_ROLE_LEARNER, 0x40},
                          {5, 7, 2}});
  Bytes b = encode(*c);
  Config out = make_config({});
  ASSERT_EQ(cluster_config_decode(b.data(), uint32_t(b.size()), out.get()), 0);
  // Bytes 4 and 5 of a member are its role and phase. In a stable configuration, kind 0, the role
  // decides: a voter gets 3 and a learner 0, so member 2's 0xFF becomes 3 and member 3's 3 becomes
  // 0. Role 7 keeps its role byte, and its phase becomes 0.
  const uint8_t want[] = {3, 3, 0, 0, 0};
  for (uint32_t i = 0; i < 5; i++) {
    EXPECT_EQ(out->members[i].bytes[5], want[i]) << i;
    EXPECT_EQ(cluster_member_role(&out->members[i]), c->members[i].bytes[4]) << i;
  }
  EXPECT_EQ(out->kind, 0);
}

TEST(ClusterConfigCodec, JointPhasesAreCheckedNotRewritten) {
  // In a joint configuration, kind 1, the phase carries meaning and is kept or refused: a voter
  // may have 1 to 3, a learner only 0, and role 2 passes with 0 and 3 but not with 4.
  struct Case {
    const char* name;
    MemberSpec odd;
    int result;
  } cases[] = {
      {"learner with phase 1", {9, CLUSTER_ROLE_LEARNER, 1}, -1},
      {"voter with phase 0", {9, CLUSTER_ROLE_VOTER, 0}, -1},
      {"voter with phase 4", {9, CLUSTER_ROLE_VOTER, 4}, -1},
      {"learner with phase 4", {9, CLUSTER_ROLE_LEARNER, 4}, -1},
      {"voter with phase 7", {9, CLUSTER_ROLE_VOTER, 7}, -1},
      {"voter leaving", {9, CLUSTER_ROLE_VOTER, 1}, 0},
      {"voter entering", {9, CLUSTER_ROLE_VOTER, 2}, 0},
      {"learner", {9, CLUSTER_ROLE_LEARNER, 0}, 0},
      {"role 2 with phase 3", {9, 2, 3}, 0},
      {"role 2 with phase 0", {9, 2, 0}, 0},
      {"role 2 with phase 4", {9, 2, 4}, -1},
  };
  for (const Case& k : cases) {
    Config c = make_config({{1, CLUSTER_ROLE_VOTER, 3}, k.odd}, 1, 3, 1);
    Bytes b = encode(*c);
    Config out = make_config({});
    ASSERT_EQ(decode_untouched_on_failure(b, out.get()), k.result) << k.name;
    if (k.result == 0) {
      EXPECT_EQ(out->kind, 1) << k.name;
      EXPECT_EQ(out->members[1].bytes[5], k.odd.phase) << k.name;
    }
  }
}

TEST(ClusterConfigCodec, EveryHeaderByteIsGuarded) {
  LogCapture quiet;  // the version bytes log their refusal
  Config c = make_config({voter(1), learner(2)}, 0, 5, 3);
  c->base_seq = 4;
  const Bytes good = encode(*c);
  Config out = make_config({});
  // No reseal here: each of the 64 bytes is tried with its lowest and its highest bit flipped, 128
  // damaged copies in all, and the CRC has to catch even bytes that no other check looks at.
  for (size_t at = 0; at < CLUSTER_CONFIG_HEADER_SIZE; at++) {
    for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
      Bytes b = good;
      b[at] ^= bit;
      EXPECT_EQ(decode_untouched_on_failure(b, out.get()), -1) << "byte " << at << " bit " << int(bit);
    }
  }
}

TEST(ClusterConfigCodec, SeededRandomConfigurationsRoundTrip) {
  test_support::TempDir dir("ccfg");
  // A fixed seed, so a failing round can be run again with the same data.
  std::mt19937_64 rng(0x43434647u);
  Config out = make_config({});
  for (int round = 0; round < 200; round++) {
    Config c = make_config({}, uint8_t(rng() % 2), rng(), rng() % 4 == 0 ? 0 : rng());
    c->base_seq = rng();
    c->member_count = uint32_t(rng() % (CLUSTER_MAX_MEMBERS + 1));
    for (uint32_t i = 0; i < c->member_count; i++) {
      for (uint8_t& byte : c->members[i].bytes)
        byte = uint8_t(rng());
      // Role and phase are set after the random fill and only to values that the decode leaves
      // alone; a random phase would be replaced or refused and the round trip would not match.
      uint8_t role = uint8_t(rng() % 2);
      c->members[i].bytes[4] = role;
      // Phases as a valid configuration of the kind holds them.
      c->members[i].bytes[5] = role == CLUSTER_ROLE_LEARNER ? 0 : c->kind == 0 ? 3 : uint8_t(1 + rng() % 3);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes b = encode(*c);
    ASSERT_EQ(b.size(), 64u + 448u * c->member_count);
    ASSERT_EQ(cluster_config_decode(b.data(), uint32_t(b.size()), out.get()), 0);
    EXPECT_TRUE(same_config(*out, *c));
    EXPECT_EQ(encode(*out), b);
    if (round % 20 == 0) {
      ASSERT_EQ(cluster_config_write(dir.path.c_str(), c.get()), 0);
      // Cleared first, since out still equals c from the decode above and would pass even if the
      // read filled in nothing.
      memset(out.get(), 0, sizeof(ClusterConfig));
      ASSERT_EQ(cluster_config_read(dir.path.c_str(), out.get()), 0);
      EXPECT_TRUE(same_config(*out, *c));
      EXPECT_EQ(read_bytes(dir.file("cluster_config.dat")), std::string(b.begin(), b.end()));
    }
  }
}

TEST(ClusterConfigFile, MissingFileReadsOneAndExistsNeedsARegularFile) {
  test_support::TempDir dir("ccfg");
  Config out = make_config({voter(9)}, 0, 9, 9);
  Config before = copy_of(*out);
  EXPECT_EQ(cluster_config_exists(dir.path.c_str()), 0);
  // 1 means that there is no file and is kept apart from -1, an error; out stays unchanged.
  EXPECT_EQ(cluster_config_read(dir.path.c_str(), out.get()), 1);
  EXPECT_TRUE(same_config(*out, *before));
  EXPECT_EQ(cluster_config_read(dir.file("absent").c_str(), out.get()), 1);
  EXPECT_EQ(cluster_config_exists(nullptr), 0);
  EXPECT_EQ(cluster_config_read(nullptr, out.get()), -1);
  EXPECT_EQ(cluster_config_read(dir.path.c_str(), nullptr), -1);
  // A directory under the file's name is no regular file: exists answers 0, yet the read gives -1,
  // not the 1 of a missing file. So 0 from exists does not mean that a read will return 1.
  ASSERT_EQ(mkdir(dir.file("cluster_config.dat").c_str(), 0755), 0);
  EXPECT_EQ(cluster_config_exists(dir.path.c_str()), 0);
  EXPECT_EQ(cluster_config_read(dir.path.c_str(), out.get()), -1);
}

TEST(ClusterConfigFile, RefusedFileSizesAndContents) {
  test_support::TempDir dir("ccfg");
  Config full = make_config({});
  for (uint32_t i = 0; i < CLUSTER_MAX_MEMBERS; i++)
    full->members[full->member_count++] = member(voter(i + 1));
  const Bytes full_bytes = encode(*full);
  const Bytes one = encode(*make_config({voter(1)}, 0, 2, 1));
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"63 bytes", Bytes(one.begin(), one.begin() + 63)},
      {"14,401 bytes",
       [&] {
         // Longer than the largest valid file by one byte, with the header and members still
         // intact, so only the size is wrong.
         Bytes b = full_bytes;
         b.push_back(0);
         return b;
       }()},
      {"not 64 + 448 n", Bytes(one.begin(), one.end() - 1)},
      {"a member short of its count", Bytes(one.begin(), one.begin() + 64 + 447)},
      {"damaged member",
       [&] {
         Bytes b = one;
         // Byte 100 is byte 36 of the only member, past the 64-byte header, so the header CRC
         // still matches and the members CRC must find it.
         b[100] ^= 4;
         return b;
       }()},
  };
  Config out = make_config({});
  for (const Case& k : cases) {
    write_bytes(dir.file("cluster_config.dat"), k.bytes);
    EXPECT_EQ(cluster_config_read(dir.path.c_str(), out.get()), -1) << k.name;
  }
  write_bytes(dir.file("cluster_config.dat"), full_bytes);
  EXPECT_EQ(cluster_config_read(dir.path.c_str(), out.get()), 0);
  EXPECT_TRUE(same_config(*out, *full));
}

TEST(ClusterConfigFile, WriteReplacesTheFileAndCreatesTheDirectory) {
  test_support::TempDir root("ccfg");
  std::string data_dir = root.file("node");  // not there yet
  Config a = make_config({voter(1), voter(2), learner(3)}, 0, 3, 1);
  ASSERT_EQ(cluster_config_write(data_dir.c_str(), a.get()), 0);
  EXPECT_EQ(cluster_config_exists(data_dir.c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat(data_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat((data_dir + "/cluster_config.dat").c_str(), &st), 0);
  // Checks only that no bit outside 0644 is set, because the process umask may remove more: 0600
  // passes, 0664 does not.
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u) << "at most rw-r--r--";
  EXPECT_EQ(access((data_dir + "/cluster_config.dat.tmp").c_str(), F_OK), -1);
  // b takes 512 bytes where a took 64 + 3 * 448 = 1408. The read accepts only an exact length, so
  // a leftover tail of a would make it fail.
  Config b = make_config({voter(1)}, 0, 4, 1);
  ASSERT_EQ(cluster_config_write(data_dir.c_str(), b.get()), 0);
  Config out = make_config({});
  ASSERT_EQ(cluster_config_read(data_dir.c_str(), out.get()), 0);
  EXPECT_TRUE(same_config(*out, *b));
  // A data directory that cannot be made: nothing written.
  std::string under_file = root.file("plain") + "/node";
  // "plain" is a regular file, so "plain/node" cannot be created as a directory below it.
  write_bytes(root.file("plain"), Bytes(1, 0));
  EXPECT_EQ(cluster_config_write(under_file.c_str(), b.get()), -1);
}

TEST(ClusterConfigFile, FailedFileSyncKeepsTheOldFile) {
  test_support::TempDir dir("ccfg");
  Config old_config = make_config({voter(1)}, 0, 1, 1);
  ASSERT_EQ(cluster_config_write(dir.path.c_str(), old_config.get()), 0);
  Config next = make_config({voter(1), voter(2)}, 0, 2, 1);
  {
    // The veto holds only inside this block, so the first write synced normally. errno is cleared
    // so that EIO must come from the refused sync and survive the removal of the temporary file.
    SyncObserverScope veto(veto_file_sync);
    errno = 0;
    EXPECT_EQ(cluster_config_write(dir.path.c_str(), next.get()), -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(access(dir.file("cluster_config.dat.tmp").c_str(), F_OK), -1) << "the temporary file is removed";
  Config out = make_config({});
  ASSERT_EQ(cluster_config_read(dir.path.c_str(), out.get()), 0);
  EXPECT_TRUE(same_config(*out, *old_config));
}

// The rename happened but the directory sync did not: a power loss may still bring the old file back, so the write
// is not done. It says so with its warning and -1, and the file holds the old or the new record, nothing else.
TEST(ClusterConfigFile, FailedDirectorySyncFailsTheWrite) {
  test_support::TempDir dir("ccfg");
  Config old_config = make_config({voter(1)}, 0, 1, 1);
  ASSERT_EQ(cluster_config_write(dir.path.c_str(), old_config.get()), 0);
  Config next = make_config({voter(1), voter(2)}, 0, 2, 1);
  // The capture starts after the first write, so the one expected line belongs to the vetoed sync.
  LogCapture logs;
  {
    // At this sync the new file already has its final name, which is why the read below may find
    // either record, whereas a failed file sync, before the rename, must leave the old one.
    SyncObserverScope veto(veto_dir_sync);
    EXPECT_EQ(cluster_config_write(dir.path.c_str(), next.get()), -1);
  }
  auto lines = logs.of("dir_fsync_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(lines[0].message, "[cluster_config] ledger_durable_fsync(" + dir.path + ") failed: " + strerror(EIO) +
                                  " — directory entry for " + dir.path +
                                  "/cluster_config.dat may be lost on power failure; on-disk file contents are still "
                                  "consistent and WAL replay will re-derive on next restart\n");
  Config out = make_config({});
  ASSERT_EQ(cluster_config_read(dir.path.c_str(), out.get()), 0);
  EXPECT_TRUE(same_config(*out, *old_config) || same_config(*out, *next));
}

}  // namespace
