// Identity key format: the recorded file agreeing or disagreeing with use_iso20022_ref_size, the unreadable file,
// inference from history records, partition-index keys and cold-tier keys (with every refusal text), the settle of
// an empty store, the written file's content and mode, and a kill at each sync of the write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apply/ledger_identity_key_format.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/engine_open_test_support.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"
#include "store/ledger_transfer_id.h"
#include "support/apply_test_support.h"

namespace {

using applytest::LogCapture;
using applytest::slurp;
using applytest::write_file;

// Key derivation and the stored record fields both use these values, so a key built by key_of
// matches the record that record() writes for the same transaction id.
constexpr uint32_t LEDGER = 7;
constexpr uint32_t CURRENCY = 3;
constexpr uint32_t SOURCE = 2;

// Fills up to two string places. A format with fewer is fine, because snprintf ignores surplus
// arguments.
std::string format(const char* fmt, const std::string& a = "", const std::string& b = "") {
  char buf[2048];
  snprintf(buf, sizeof buf, fmt, a.c_str(), b.c_str());
  return buf;
}

// The refusal texts, with the path and sampled figures filled in the way the check fills them.
std::string absent_text(const std::string& path, const char* sample, const char* form, unsigned count, int config,
                        int set) {
  // config is the value the node runs with and set is the one the operator is told to use, so in a
  // refusal the two differ.
  char buf[2048];
  snprintf(buf, sizeof buf,
           "%s is absent (a store written before the record, or an older backup) and this store's %s are in the %s "
           "format (%u sampled), but the config says use_iso20022_ref_size = %d: that changes every "
           "duplicate-detection key, so a retry of an acknowledged transfer would post again. Set "
           "use_iso20022_ref_size = %d",
           path.c_str(), sample, form, count, config, set);
  return buf;
}

// Expects the text for a mixed store. The counts are given as iso20022 first and sha3 second,
// newest is 1 or 0 in the same sense as the config value, and the path appears at both ends of the
// message.
std::string both_text(const std::string& path, const char* sample, unsigned iso, unsigned sha3, int newest) {
  char buf[2048];
  snprintf(buf, sizeof buf,
           "%s is absent and this store's %s hold idempotency keys of BOTH formats (%u iso20022, %u sha3 sampled): "
           "use_iso20022_ref_size was changed on it by a build that did not refuse that, so retries of some "
           "acknowledged transfers are not detected as duplicates under either value. Choose the value it keeps (its "
           "newest records use %d), set use_iso20022_ref_size to it, and write \"iso20022\" (1) or \"sha3\" (0) into "
           "%s before starting",
           path.c_str(), sample, iso, sha3, newest, path.c_str());
  return buf;
}

// This is a log message rather than an error text, so it carries the prefix and the closing
// newline that the captured line is compared with.
std::string inferred_text(const std::string& path, const char* sample, const char* form, unsigned count) {
  char buf[1024];
  snprintf(buf, sizeof buf,
           "[recovery] %s was absent: this store's %s are in the %s format (%u sampled), as use_iso20022_ref_size "
           "says; recorded\n",
           path.c_str(), sample, form, count);
  return buf;
}

// An opened engine (memory or run idempotency store) whose segments, partition index and cold tier the tests fill
// directly, then run the boot step and the settle on.
struct KeyFormatEngine {
  // Declared before the engine so that it is destroyed after it: members go in reverse order, and
  // the engine must not outlive its directory.
  opentest::TempDir dir;
  opentest::EnginePtr engine;
  explicit KeyFormatEngine(int iso, bool run_tier = false) {
    NodeConfig c = opentest::test_config(dir.path);
    c.use_iso20022_ref_size = uint8_t(iso);
    // The cold_keys tests need the run backend, as they publish keys to the dedup store and have
    // the settle walk them.
    if (run_tier) snprintf(c.dedup_backend, sizeof c.dedup_backend, "%s", "run");
    engine = opentest::open_engine(c);
    // The open ran the boot step and the settle on the empty store, which recorded the format: start the tests
    // from a store without a record, as one written before it.
    unlink(path().c_str());
    // Clearing the flag as well means a settle does nothing until a test has called boot and boot
    // has set it again.
    engine->key_format_to_settle = 0;
  }
  LedgerEngine* e() { return engine.get(); }
  // Names the file in the data directory. Once a test sets meta_dir the record lives elsewhere,
  // and this path then serves to show that nothing was written here.
  std::string path() const { return dir.path + "/" + IKF_FILE; }
  // Changes the running config only; the record on disk and the stored keys stay as they were.
  void set_format(int iso) { e()->config.use_iso20022_ref_size = uint8_t(iso); }

  // Returns the key through out because ASSERT_EQ needs a void function. The length is passed as
  // int8_t, so transaction ids here must stay within 127 bytes.
  static void key(const std::string& txn, int iso, uint8_t out[32], uint32_t currency = CURRENCY) {
    ASSERT_EQ(ledger_derive_transfer_id_ex(SOURCE, LEDGER, currency, txn.data(), int8_t(txn.size()), iso, out, nullptr),
              0);
  }
  // One history record filed under the given form of its key (currency 0: the legacy partition key).
  void record(const std::string& txn, int iso, uint32_t currency = CURRENCY, uint64_t* segment = nullptr,
              uint32_t* slot = nullptr) {
    // Zeroed first, so the fields that are not set below have a known value when the checksum is
    // taken.
    TxnSegmentRecord r{};
    uint8_t id[32];
    if (currency == 0) {
      partition_id_for_key(SOURCE, 0, txn.data(), int8_t(txn.size()), LEDGER, e()->partition_index.partition_count, iso,
                           id);
    } else {
      key(txn, iso, id, currency);
    }
    memcpy(r.bytes + TxnSegmentRecord::TRANSFER_ID, id, 32);
    put_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ, 1);
    put_u32le(r.bytes + TxnSegmentRecord::LEDGER, LEDGER);
    put_u32le(r.bytes + TxnSegmentRecord::SOURCE_ID, SOURCE);
    put_u32le(r.bytes + TxnSegmentRecord::CURRENCY, currency);
    r.bytes[TxnSegmentRecord::PHASE] = PHASE_POSTED;
    memcpy(r.bytes + TxnSegmentRecord::TXN_ID, txn.data(), txn.size());
    r.bytes[TxnSegmentRecord::TXN_ID_LEN] = uint8_t(txn.size());
    // The checksum comes last, after every other field is in place; a field changed afterwards
    // could leave the record failing its check.
    put_u32le(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
    uint64_t seg = 0;
    uint32_t sl = 0;
    // The write reports where the record landed. Tests pass that segment and slot on as the
    // locator of an index key, and callers that don't need it leave the pointers null.
    ASSERT_EQ(segment_write_txn_batch(e()->segments, &r, 1, &seg, &sl), 0);
    if (segment != nullptr) *segment = seg;
    if (slot != nullptr) *slot = sl;
  }
  // Writes ids such as t0, t1 and t2, one batch each. Call order sets the age: the records of a
  // later call are the newer ones.
  void records(const char* prefix, int n, int iso) {
    for (int i = 0; i < n; i++)
      record(std::string(prefix) + std::to_string(i), iso);
  }
  // A partition-index entry under the key, with a history locator or none.
  void index_key(const uint8_t id[32], uint64_t segment = 0, uint32_t slot = 0) {
    // The partition has to be computed from the key itself, since a key placed in another
    // partition would not be where lookups expect it.
    PartitionIndex* index = &e()->partition_index;
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    partition_lock(&index->slabs[p]);
    int rc = partition_insert(index, id, p, 0, PHASE_POSTED, segment, slot, 0, 1, 0);
    partition_unlock(&index->slabs[p]);
    // Checked only after the unlock, because a failing ASSERT returns at once and would leave the
    // partition locked.
    ASSERT_EQ(rc, 0);
  }
  // Keys published to the cold tier.
  void cold_keys(const std::vector<std::vector<uint8_t>>& ids) {
    // Builds entries as if they had left the index, with sequence numbers from 1, and persists
    // them straight to the dedup store. No history record is written, so nothing can confirm these
    // keys.
    std::vector<PartitionEntry> entries(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
      entries[i] = PartitionEntry{};
      memcpy(entries[i].id, ids[i].data(), 32);
      entries[i].seq = i + 1;
      entries[i].phase = PHASE_POSTED;
      entries[i].state = PARTITION_SLOT_USED;
    }
    ASSERT_EQ(dedup_store_persist_uncovered(e()->dedup_store, entries.data(), entries.size()), 0);
  }
  // Copies the text out on success too. The buffer starts zeroed, so err ends up empty when the
  // step wrote nothing and never keeps the text of an earlier call.
  int boot(std::string* err) {
    char text[2048] = {};
    int rc = recovery_identity_key_format_boot(e(), text, sizeof text);
    *err = text;
    return rc;
  }
  int settle(std::string* err) {
    char text[2048] = {};
    int rc = recovery_identity_key_format_settle(e(), text, sizeof text);
    *err = text;
    return rc;
  }
  // Gives 0 for a missing file, which cannot be mistaken for the expected 0600. The mask drops the
  // file type bits.
  mode_t mode() const {
    struct stat st;
    return stat(path().c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
};

// If the derivation fails, the ASSERT in key() returns only from key(), so the test is marked
// failed but goes on with a zeroed id.
std::vector<uint8_t> key_of(const std::string& txn, int iso) {
  std::vector<uint8_t> id(32);
  KeyFormatEngine::key(txn, iso, id.data());
  return id;
}

// ---- A recorded file ----

TEST(IdentityKeyFormat, RecordedFileAgreesOrRefusesWithTheRemedy) {
  struct Case {
    const char* content;
    int config;
    bool agrees;
  };
  // The newline is optional and only the first line counts: "sha3" and "sha3\nextra\n" are both
  // read as sha3.
  const Case cases[] = {
      {"sha3\n", 0, true},      {"iso20022\n", 1, true}, {"sha3", 0, true},          {"iso20022", 1, true},
      {"iso20022\n", 0, false}, {"sha3\n", 1, false},    {"sha3\nextra\n", 0, true},
  };
  for (const Case& c : cases) {
    KeyFormatEngine k(c.config);
    write_file(k.path(), c.content);
    std::string err;
    int rc = k.boot(&err);
    // A recorded file leaves nothing to settle, whether it agrees with the config or refuses it.
    EXPECT_EQ(k.e()->key_format_to_settle, 0) << c.content;
    if (c.agrees) {
      EXPECT_EQ(rc, 0) << c.content << err;
      continue;
    }
    EXPECT_EQ(rc, -1) << c.content;
    // In a refused case the file holds the opposite of the config. With config 1 the file says
    // sha3 and the remedy names 1 - 1 = 0.
    const char* file_text = c.config == 1 ? "sha3" : "iso20022";
    char want[2048];
    snprintf(want, sizeof want,
             "this store's idempotency keys are in the %s format (%s), but the config says use_iso20022_ref_size = %d "
             "(%s): changing it on a populated store changes every duplicate-detection key, so a retry of an "
             "acknowledged transfer would post again. Set use_iso20022_ref_size = %d. In a cluster every node must "
             "use the format of the cluster's data: a node of the other format, even on an empty data directory, is "
             "refused by its peers",
             file_text, k.path().c_str(), c.config, c.config ? "iso20022" : "sha3", 1 - c.config);
    EXPECT_EQ(err, want);
    EXPECT_EQ(slurp(k.path()), c.content) << "a refusal writes nothing";
  }
}

TEST(IdentityKeyFormat, UnreadableFileShowsItsBytesAndRefuses) {
  struct Case {
    std::string content;
    std::string shown;
  };
  // The shown text stops at the first newline, and bytes that cannot be printed appear as a
  // question mark. The string with an embedded zero byte needs its explicit length of 6, or it
  // would end after "sha". A trailing carriage return or space is enough to refuse, as the match
  // is exact.
  const std::vector<Case> cases = {
      {"iso20022\r\n", "iso20022?"},
      {"", ""},
      {"\n", ""},
      {std::string("sha\0003\n", 6), "sha?3"},
      {"SHA3\n", "SHA3"},
      {"iso20022 \n", "iso20022 "},
      {std::string(40, 'x'), std::string(31, 'x')},  // read as at most 31 bytes
  };
  for (const Case& c : cases) {
    // Config 1 would agree with "iso20022", so the near misses of that word are refused for their
    // bytes and not for a format conflict.
    KeyFormatEngine k(1);
    write_file(k.path(), c.content);
    std::string err;
    EXPECT_EQ(k.boot(&err), -1);
    char want[2048];
    snprintf(want, sizeof want,
             "%s is unreadable: it holds \"%s\", not \"iso20022\" or \"sha3\" (empty or damaged), so this node cannot "
             "tell which idempotency key format its store uses. Restore the file from a backup of this node, or "
             "delete it: the next boot then reads the format off the store's own records and refuses if "
             "use_iso20022_ref_size disagrees with them",
             k.path().c_str(), c.shown.c_str());
    EXPECT_EQ(err, want);
  }
}

// A file that cannot be read is no absent file: the boot refuses rather than infer the format and overwrite it.
TEST(IdentityKeyFormat, FileThatCannotBeReadRefuses) {
  struct Case {
    const char* what;
    int error;
  };
  // The errno picks the setup below and is also the error whose text the refusal must end with.
  const Case cases[] = {
      {"a directory: opens, but reading it fails", EISDIR},
      {"a symbolic link loop: the open fails", ELOOP},
      {"the meta directory is a regular file: the open fails", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyFormatEngine k(0);
    // These records match the config, so a boot that mistook the failure for an absent file would
    // infer sha3 and return 0. That makes the -1 below meaningful.
    k.records("t", 2, 0);
    std::string path = k.path();
    if (c.error == EISDIR) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (c.error == ELOOP) {
      // The link points to itself, so resolving it never ends and the open fails with ELOOP.
      ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
    } else {
      std::string meta = k.dir.path + "/meta-file";
      write_file(meta, "not a directory");
      // A path below a regular file cannot be resolved, which gives ENOTDIR. The expected path is
      // rebuilt because the file is now looked up under meta_dir.
      snprintf(k.e()->config.meta_dir, sizeof k.e()->config.meta_dir, "%s", meta.c_str());
      path = meta + "/" + IKF_FILE;
    }
    std::string err;
    EXPECT_EQ(k.boot(&err), -1);
    EXPECT_EQ(err, "cannot read " + path + ": " + strerror(c.error));
    EXPECT_EQ(k.e()->key_format_to_settle, 0);
  }
}

// ---- Inference from history records at boot ----

TEST(IdentityKeyFormat, EmptyStoreSettlesSilentlyInTheConfiguredFormat) {
  for (int iso = 0; iso <= 1; iso++) {
    // Capturing starts before the engine is built, so the format recorded by the open itself must
    // also be free of the inference warning.
    LogCapture logs;
    KeyFormatEngine k(iso);
    std::string err;
    ASSERT_EQ(k.boot(&err), 0) << err;
    // With no record to judge by, boot does not decide. It sets the flag and leaves the writing to
    // the settle, which runs when index and cold keys can be looked at.
    EXPECT_EQ(k.e()->key_format_to_settle, 1);
    EXPECT_EQ(slurp(k.path()), "<absent>") << "nothing is recorded before the keys are judged";
    ASSERT_EQ(k.settle(&err), 0) << err;
    EXPECT_EQ(k.e()->key_format_to_settle, 0);
    EXPECT_EQ(slurp(k.path()), iso ? "iso20022\n" : "sha3\n");
    EXPECT_EQ(k.mode(), 0600u);
    EXPECT_TRUE(logs.of("identity_key_format_inferred").empty());
    // The recorded file now agrees on the next boot, and a second settle does nothing.
    ASSERT_EQ(k.boot(&err), 0) << err;
    EXPECT_EQ(k.e()->key_format_to_settle, 0);
    EXPECT_EQ(k.settle(&err), 0);
  }
}

TEST(IdentityKeyFormat, HistoryRecordsOfTheConfiguredFormatAreRecordedWithAWarning) {
  for (int iso = 0; iso <= 1; iso++) {
    LogCapture logs;
    KeyFormatEngine k(iso);
    k.records("t", 5, iso);
    std::string err;
    ASSERT_EQ(k.boot(&err), 0) << err;
    // The history alone gave a verdict, so boot wrote the file itself and left nothing for the
    // settle.
    EXPECT_EQ(k.e()->key_format_to_settle, 0);
    EXPECT_EQ(slurp(k.path()), iso ? "iso20022\n" : "sha3\n");
    EXPECT_EQ(k.mode(), 0600u);
    auto lines = logs.of("identity_key_format_inferred");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
    // All five records are below the sampling limit, so the message counts every one of them.
    EXPECT_EQ(lines[0].message, inferred_text(k.path(), "segment records", iso ? "iso20022" : "sha3", 5));
  }
}

TEST(IdentityKeyFormat, HistoryRecordsOfTheOtherFormatRefuse) {
  struct Case {
    int written;
    int config;
    const char* form;
  };
  const Case cases[] = {{0, 1, "sha3"}, {1, 0, "iso20022"}};
  for (const Case& c : cases) {
    KeyFormatEngine k(c.config);
    // The store is filled in one format while the engine is configured for the other. The remedy
    // in the text is therefore the written format, and the count is 3.
    k.records("t", 3, c.written);
    std::string err;
    EXPECT_EQ(k.boot(&err), -1);
    EXPECT_EQ(err, absent_text(k.path(), "segment records", c.form, 3, c.config, c.written));
    EXPECT_EQ(slurp(k.path()), "<absent>");
  }
}

TEST(IdentityKeyFormat, BothFormatsRefuseNamingTheNewest) {
  for (int newest = 0; newest <= 1; newest++) {
    // The config matches the newest records here, and the boot still refuses: the keys of the
    // other format would go undetected under either value.
    KeyFormatEngine k(newest);
    k.records("old", 4, 1 - newest);
    k.records("new", 2, newest);
    std::string err;
    EXPECT_EQ(k.boot(&err), -1);
    // With newest = 1 the four old records are sha3 and the two new ones iso20022, giving iso 2
    // and sha3 4; with newest = 0 the figures swap.
    unsigned iso = newest ? 2 : 4, sha3 = newest ? 4 : 2;
    EXPECT_EQ(err, both_text(k.path(), "segment records", iso, sha3, newest));
    EXPECT_EQ(slurp(k.path()), "<absent>");
  }
}

TEST(IdentityKeyFormat, SamplingStopsAtSixteenVerdicts) {
  // Twenty newest records agree; older ones of the other format lie beyond the sample.
  KeyFormatEngine k(0);
  // Sampling runs from the newest record back and stops after 16 verdicts, so these three iso20022
  // records are never reached. Sampling all 23 would find both formats and refuse.
  k.records("old", 3, 1);
  k.records("new", 20, 0);
  std::string err;
  ASSERT_EQ(k.boot(&err), 0) << err;
  EXPECT_EQ(slurp(k.path()), "sha3\n");
}

TEST(IdentityKeyFormat, LegacyRecordsGiveNoVerdict) {
  KeyFormatEngine k(1);
  // Currency 0 files the record under the legacy partition key, in the sha3 setting although the
  // config is 1. It still causes no conflict, because such a key counts in its own tally and not
  // as a verdict.
  k.record("legacy", 0, 0);
  KeyFormatTally t;
  ikf_from_segments(k.e(), &t);
  EXPECT_EQ(t.legacy, 1u);
  EXPECT_EQ(ikf_verdicts(&t), 0u);
  std::string err;
  ASSERT_EQ(k.boot(&err), 0) << err;
  // Without verdicts the store is treated like an empty one at boot, and the decision is left to
  // the settle.
  EXPECT_EQ(k.e()->key_format_to_settle, 1);
}

TEST(IdentityKeyFormat, MetaDirThatCannotBeCreatedRefuses) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a dangling symbolic link" : "no parent");
    KeyFormatEngine k(0);
    k.records("t", 2, 0);
    // The file is absent, and its directory cannot be made: its parent is missing, or its name is taken by a link
    // to nothing (it exists, yet is no directory).
    std::string meta = k.dir.path + (dangling ? "/meta-link" : "/no-parent/meta");
    if (dangling) {
      ASSERT_EQ(symlink((k.dir.path + "/nowhere").c_str(), meta.c_str()), 0);
    }
    snprintf(k.e()->config.meta_dir, sizeof k.e()->config.meta_dir, "%s", meta.c_str());
    std::string err;
    EXPECT_EQ(k.boot(&err), -1);
    // A missing parent gives ENOENT. The dangling link's name already exists but leads to no
    // directory, and that is reported as ENOTDIR.
    EXPECT_EQ(err, "cannot create meta_dir " + meta + ": " + strerror(dangling ? ENOTDIR : ENOENT));
    EXPECT_EQ(slurp(k.path()), "<absent>") << "nothing is recorded in data_dir instead";
  }
}

TEST(IdentityKeyFormat, MetaDirIsCreatedAndHoldsTheFile) {
  KeyFormatEngine k(1);
  std::string meta = k.dir.path + "/meta-new";
  // Set after the engine was opened, so the directory does not exist yet and the boot has to
  // create it before writing the record.
  snprintf(k.e()->config.meta_dir, sizeof k.e()->config.meta_dir, "%s", meta.c_str());
  k.records("t", 2, 1);
  std::string err;
  ASSERT_EQ(k.boot(&err), 0) << err;
  EXPECT_EQ(slurp(meta + "/" + IKF_FILE), "iso20022\n");
  EXPECT_EQ(slurp(k.path()), "<absent>");
}

// ---- Judging stored keys ----

TEST(IdentityKeyFormat, NoteKeyJudgesEachKindOfKey) {
  KeyFormatEngine k(0);
  uint64_t seg = 0, legacy_seg = 0;
  uint32_t slot = 0, legacy_slot = 0;
  // Both records return their locators, so the cases can pair a key with its own record, with
  // another record, or with none.
  k.record("full", 0, CURRENCY, &seg, &slot);
  k.record("legacy", 0, 0, &legacy_seg, &legacy_slot);
  std::vector<uint8_t> full = key_of("full", 0), iso = key_of("full", 1), other = key_of("other", 0);
  uint8_t legacy[32];
  // The arguments have to repeat those record() used for this id, including its length of 6 and
  // the partition count, or the key would match no record.
  partition_id_for_key(SOURCE, 0, "legacy", 6, LEDGER, k.e()->partition_index.partition_count, 0, legacy);
  uint8_t zero[32] = {};
  struct Case {
    const char* what;
    const uint8_t* key;
    uint64_t segment;
    uint32_t slot;
    uint32_t iso, sha3, unverified, legacy;
  };
  // The 26-byte form is a verdict by itself and needs no locator. A full-length key counts as sha3
  // only when the record at its locator confirms it; a missing, wrong or out-of-range locator
  // leaves it unverified.
  const Case cases[] = {
      {"all zero", zero, seg, slot, 0, 0, 0, 0},
      {"26-byte form", iso.data(), 0, 0, 1, 0, 0, 0},
      {"full key read back", full.data(), seg, slot, 0, 1, 0, 0},
      {"full key without a locator", full.data(), 0, 0, 0, 0, 1, 0},
      {"locator of another record", other.data(), seg, slot, 0, 0, 1, 0},
      {"locator past the segment", full.data(), seg, slot + 100, 0, 0, 1, 0},
      {"legacy partition key", legacy, legacy_seg, legacy_slot, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    // A new tally for each case, so that the expected counts are those of a single key.
    KeyFormatTally t;
    ikf_note_key(k.e(), &t, c.key, c.segment, c.slot);
    EXPECT_EQ(t.iso20022, c.iso) << c.what;
    EXPECT_EQ(t.sha3, c.sha3) << c.what;
    EXPECT_EQ(t.unverified, c.unverified) << c.what;
    EXPECT_EQ(t.legacy, c.legacy) << c.what;
  }
  // Read-backs stop at their budget; later keys count as unverified.
  KeyFormatTally t;
  // Starting with the budget used up, the same key and locator that counted as sha3 in the table
  // now stay unverified.
  t.reads = IKF_MAX_READS;
  ikf_note_key(k.e(), &t, full.data(), seg, slot);
  EXPECT_EQ(t.unverified, 1u);
  EXPECT_EQ(t.sha3, 0u);
}

TEST(IdentityKeyFormat, JudgeDecidesEveryCombination) {
  KeyFormatEngine k(0);
  struct Case {
    uint32_t iso, sha3;
    uint8_t newest;
    int config;
    bool agrees;
  };
  // No verdicts agree with either config, and one format agrees only with its own value. In the
  // two mixed rows the config is the opposite of newest; the boot test for mixed history covers
  // the config that equals it.
  const Case cases[] = {
      {0, 0, IKF_NEWEST_NONE, 0, true},
      {0, 0, IKF_NEWEST_NONE, 1, true},
      {0, 5, 0, 0, true},
      {0, 5, 0, 1, false},
      {5, 0, 1, 1, true},
      {5, 0, 1, 0, false},
      {3, 2, 1, 0, false},
      {3, 2, 0, 1, false},
  };
  for (const Case& c : cases) {
    // One engine serves all rows, so the config has to be set again for each of them.
    k.set_format(c.config);
    KeyFormatTally t;
    t.iso20022 = c.iso;
    t.sha3 = c.sha3;
    t.newest = c.newest;
    t.sample = "duplicate-detection keys";
    char err[2048] = {};
    int rc = ikf_judge(k.e(), &t, "/x/identity_key_format", err, sizeof err);
    EXPECT_EQ(rc, c.agrees ? 0 : -1) << c.iso << "/" << c.sha3 << " config " << c.config;
    if (c.agrees) continue;
    if (c.iso != 0 && c.sha3 != 0) {
      EXPECT_EQ(std::string(err), both_text("/x/identity_key_format", t.sample, c.iso, c.sha3, c.newest));
    } else {
      // Only one of the two counts is nonzero here, so their sum is the sampled figure: 0 + 5
      // gives 5.
      EXPECT_EQ(std::string(err), absent_text("/x/identity_key_format", t.sample, c.iso ? "iso20022" : "sha3",
                                              c.iso + c.sha3, c.config, 1 - c.config));
    }
  }
}

// ---- The settle at engine open ----

TEST(IdentityKeyFormat, SettleJudgesPartitionIndexKeys) {
  // 26-byte keys are verdicts of their own: they refuse a sha3 configuration.
  {
    KeyFormatEngine k(0);
    std::string err;
    // Boot runs while the store is still empty, which sets the flag. The keys are added
    // afterwards, so only the settle can judge them.
    ASSERT_EQ(k.boot(&err), 0) << err;
    for (int i = 0; i < 3; i++)
      k.index_key(key_of("p" + std::to_string(i), 1).data());
    EXPECT_EQ(k.settle(&err), -1);
    EXPECT_EQ(err, absent_text(k.path(), "duplicate-detection keys", "iso20022", 3, 0, 1));
    EXPECT_EQ(slurp(k.path()), "<absent>");
  }
  // Full-length keys no record confirms count as sha3: recorded under a sha3 configuration, refused otherwise.
  for (int iso = 0; iso <= 1; iso++) {
    LogCapture logs;
    // Four full-length keys without locators are all unverified. With no other evidence they are
    // taken as sha3, so config 1 is refused with the advice to set 0, and config 0 is recorded
    // with the warning.
    KeyFormatEngine k(iso);
    std::string err;
    ASSERT_EQ(k.boot(&err), 0) << err;
    for (int i = 0; i < 4; i++)
      k.index_key(key_of("q" + std::to_string(i), 0).data());
    int rc = k.settle(&err);
    if (iso == 1) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, absent_text(k.path(), "duplicate-detection keys", "sha3", 4, 1, 0));
      EXPECT_EQ(slurp(k.path()), "<absent>");
    } else {
      ASSERT_EQ(rc, 0) << err;
      EXPECT_EQ(slurp(k.path()), "sha3\n");
      auto lines = logs.of("identity_key_format_inferred");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, inferred_text(k.path(), "duplicate-detection keys", "sha3", 4));
    }
  }
  // Keys matching the legacy derivation keep unverified keys from counting: the configured format is recorded.
  {
    KeyFormatEngine k(1);
    std::string err;
    uint64_t seg = 0;
    uint32_t slot = 0;
    // Currency 0 again, so this record gives boot no verdict and the flag is set for the settle
    // below.
    k.record("legacy", 1, 0, &seg, &slot);
    ASSERT_EQ(k.boot(&err), 0) << err;
    uint8_t legacy[32];
    partition_id_for_key(SOURCE, 0, "legacy", 6, LEDGER, k.e()->partition_index.partition_count, 1, legacy);
    k.index_key(legacy, seg, slot);
    // Alone, this key would count as sha3 and refuse config 1, as in the block above. The
    // confirmed legacy key next to it offers another explanation for full-length keys, so it is
    // left out and iso20022 is recorded.
    k.index_key(key_of("unconfirmed", 0).data());
    ASSERT_EQ(k.settle(&err), 0) << err;
    EXPECT_EQ(slurp(k.path()), "iso20022\n");
  }
}

TEST(IdentityKeyFormat, SettleOnlyRunsWhileTheFlagIsSet) {
  // Boot is not called, so the flag is still 0 from the constructor. A settle that ran anyway
  // would refuse these unconfirmed full-length keys under config 1.
  KeyFormatEngine k(1);
  for (int i = 0; i < 2; i++)
    k.index_key(key_of("q" + std::to_string(i), 0).data());
  std::string err;
  EXPECT_EQ(k.settle(&err), 0);
  EXPECT_EQ(slurp(k.path()), "<absent>");
}

TEST(IdentityKeyFormat, PurgedHistoryWithFullLengthColdKeysSettlesAsSha3) {
  for (int iso = 0; iso <= 1; iso++) {
    KeyFormatEngine k(iso, true);
    std::string err;
    ASSERT_EQ(k.boot(&err), 0) << err;
    // The keys exist only in the cold tier, with no history record or index entry, so the cold
    // walk is the sole evidence and none of them can be confirmed.
    k.cold_keys({key_of("c1", 0), key_of("c2", 0), key_of("c3", 0)});
    int rc = k.settle(&err);
    if (iso == 0) {
      ASSERT_EQ(rc, 0) << err;
      EXPECT_EQ(slurp(k.path()), "sha3\n");
    } else {
      EXPECT_EQ(rc, -1);
      // Unverified keys are reported under the general name even when they came from the cold
      // tier; the cold wording appears when cold keys are verdicts themselves, as in the next
      // test.
      EXPECT_EQ(err, absent_text(k.path(), "duplicate-detection keys", "sha3", 3, 1, 0));
    }
  }
}

TEST(IdentityKeyFormat, ColdKeysOfTheShortFormAreVerdicts) {
  KeyFormatEngine k(0, true);
  std::string err;
  ASSERT_EQ(k.boot(&err), 0) << err;
  // Short-form keys need no record to confirm them, so two are enough to refuse a sha3 config.
  k.cold_keys({key_of("c1", 1), key_of("c2", 1)});
  EXPECT_EQ(k.settle(&err), -1);
  EXPECT_EQ(err, absent_text(k.path(), "cold duplicate-detection keys", "iso20022", 2, 0, 1));
}

TEST(IdentityKeyFormat, ColdCallbackStopsAtSixteenVerdicts) {
  KeyFormatTally t;
  std::vector<uint8_t> iso = key_of("x", 1);
  int stopped_at = -1;
  // The bound of 40 only ends the loop if the callback never asks to stop. With a limit of 16 the
  // sixteenth call returns nonzero, which is i = 15.
  for (int i = 0; i < 40 && stopped_at < 0; i++)
    if (ikf_cold_cb(&t, iso.data()) != 0) stopped_at = i;
  EXPECT_EQ(stopped_at, int(IKF_MAX_VERDICTS) - 1);
  EXPECT_EQ(t.iso20022, IKF_MAX_VERDICTS);
  EXPECT_EQ(t.cold_visited, IKF_MAX_VERDICTS);
}

TEST(IdentityKeyFormat, ColdScanFailureRefuses) {
  KeyFormatEngine k(1, true);
  std::string err;
  ASSERT_EQ(k.boot(&err), 0) << err;
  k.cold_keys({key_of("c1", 0), key_of("c2", 0), key_of("c3", 0), key_of("c4", 0)});
  // Cut every run file short and reopen the store: the unreadable runs are quarantined and the tier's walk refuses.
  DedupStoreHandle*& store = k.e()->dedup_store;
  dedup_store_close(store);
  // Cleared at once, because an ASSERT that fails before the new store is in place would otherwise
  // leave the engine holding a closed handle.
  store = nullptr;
  int cut = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(k.dir.path + "/dedup_runs")) {
    if (entry.path().extension() != ".sst") continue;
    ASSERT_EQ(truncate(entry.path().c_str(), 16), 0);
    cut++;
  }
  // Guards against a test that damages nothing: without run files to cut, the scan would have no
  // fault to report.
  ASSERT_GT(cut, 0);
  // Created with the shard count from the config, then opened over the same directory, so it finds
  // the cut files of the first store.
  store = dedup_store_run_create(k.e()->config.dedup_run_shards);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->ops->open(store, k.dir.path.c_str()), 0);
  // The failed walk must not be read as a tier without keys, which would let the configured format
  // be recorded unchecked.
  EXPECT_EQ(k.settle(&err), -1);
  EXPECT_EQ(err, format("%s is absent and this store's cold-tier duplicate-detection keys cannot be read (the dedup "
                        "store's scan failed), so whether use_iso20022_ref_size = 1 matches them cannot be decided "
                        "and nothing is recorded. Fix the storage fault and restart, or write the format this "
                        "store's keys use, \"iso20022\" (1) or \"sha3\" (0), into %s by hand",
                        k.path(), k.path()));
  EXPECT_EQ(slurp(k.path()), "<absent>");
}

// ---- Writing the file ----

TEST(IdentityKeyFormat, WriteFailureRefusesAndTheNextBootTriesAgain) {
  KeyFormatEngine k(0);
  k.records("t", 2, 0);
  std::string err;
  {
    // While this object lives, the sync during the write fails with EIO. The scope ends before the
    // second boot so that the retry can succeed.
    applytest::SyncWatch veto(true, false);
    EXPECT_EQ(k.boot(&err), -1);
  }
  EXPECT_EQ(err, "cannot record the idempotency key format in " + k.path() + ": " + strerror(EIO));
  // A failed write leaves no file under the final name, so the next boot starts from the history
  // records again instead of reading a doubtful record.
  EXPECT_EQ(slurp(k.path()), "<absent>");
  ASSERT_EQ(k.boot(&err), 0) << err;
  EXPECT_EQ(slurp(k.path()), "sha3\n");
}

TEST(IdentityKeyFormat, KillAtEachSyncOfTheWriteLeavesNoFileOrTheWholeFile) {
  for (const applytest::KillPoint& kp : applytest::KILL_POINTS) {
    // Each kill point gets its own directory, so a file left by one round cannot satisfy the next.
    applytest::BareEngine bare;
    bare.e()->config.use_iso20022_ref_size = 1;
    std::string path = bare.file(IKF_FILE);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Set after the fork, in the child's own memory, so the parent's later syncs are not
      // affected.
      applytest::g_kill_directory = kp.directory ? 1 : 0;
      applytest::g_kill_phase = kp.phase;
      g_ledger_sync_observer = applytest::kill_at_sync;
      char err[512];
      ikf_write(bare.e(), path.c_str(), err, sizeof err);
      // Reached only if no kill happened, and the signal check in the parent then fails. Using
      // _exit skips destructors, so the child cannot remove the directory the parent is about to
      // inspect.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << kp.what;
    std::string content = slurp(path);
    // Before the file sync the rename has not happened, so no partial file can carry the name.
    if (!kp.directory) {
      EXPECT_EQ(content, "<absent>") << kp.what;
    } else {
      // By the time the directory is synced the rename is done, so the name already leads to the
      // complete file.
      EXPECT_EQ(content, "iso20022\n") << kp.what;
    }
    // Whatever the kill left, the next boot agrees with it or has nothing to read yet.
    char err[2048] = {};
    // With the file left behind, the config of 1 agrees with it. Without it, the store is empty
    // and the boot puts the decision off, so both outcomes return 0.
    EXPECT_EQ(recovery_identity_key_format_boot(bare.e(), err, sizeof err), 0) << kp.what << ": " << err;
  }
}

}  // namespace
