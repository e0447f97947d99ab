// Migration source requests (99..103) called as dispatch calls them, over a real engine: malformed requests are
// error replies (bad ranges and modes of digest and pages included), refusals are OK-shaped replies with a status,
// range pulls are served chunk by chunk from the pull cache, and record pages page real history segments.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "engine/ledger_registry.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_crc32.h"
#include "server/ledger_event_loop.h"
#include "server/ledger_migration_source.h"
#include "server/ledger_server_internal.h"
#include "server/server_test_support.h"
#include "store/ledger_segment.h"

namespace {

using Answer = servertest::Reply;

// Runs the migration handler directly, with no socket, and returns its reply. Range pulls pass a
// server because the pull cache belongs to one; the other requests here leave it null.
Answer call(LedgerEngine* engine, uint8_t type, const std::vector<uint8_t>& payload, LedgerServer* server = nullptr) {
  return servertest::call_handler(server_handle_migration_request, engine, type, payload, server);
}

// Starts each request from a valid header with the other bytes zero, so a test can break one thing
// at a time. The size guards let it build payloads too short for a header: size 0 gives an empty
// vector and writes nothing.
std::vector<uint8_t> mig_head(size_t size, uint32_t magic = MIG_MAGIC, uint16_t version = MIG_VERSION) {
  std::vector<uint8_t> p(size, 0);
  if (size >= 4) put_u32le(p.data(), magic);
  if (size >= 6) put_u16le(p.data() + 4, version);
  return p;
}

// The default requester 2 is the one node that the fake membership check can accept, so a request
// built with defaults gets past admission unless a test changes the fakes.
std::vector<uint8_t> digest_req(uint64_t first, uint64_t last, uint32_t mode, uint32_t budget = 0,
                                uint64_t requester = 2) {
  std::vector<uint8_t> p = mig_head(MIG_REC_DIGEST_REQUEST_BYTES);
  put_u64le(p.data() + 8, requester);
  put_u64le(p.data() + 16, first);
  put_u64le(p.data() + 24, last);
  put_u32le(p.data() + 32, budget);
  put_u32le(p.data() + 36, mode);
  return p;
}

// The budget sits at byte 40 here, not at 32 as in the digest request, because the row limit and
// the resume flag come before it. A non-null resume must point to MIG_PAGE_POSITION_BYTES readable
// bytes.
std::vector<uint8_t> page_req(uint64_t first, uint64_t last, uint32_t mode, uint32_t limit = 0,
                              const uint8_t* resume = nullptr, uint32_t budget = 0) {
  std::vector<uint8_t> p = mig_head(MIG_REC_PAGE_REQUEST_BYTES);
  put_u64le(p.data() + 8, 2);
  put_u64le(p.data() + 16, first);
  put_u64le(p.data() + 24, last);
  put_u32le(p.data() + 32, limit);
  put_u32le(p.data() + 40, budget);
  put_u32le(p.data() + 44, mode);
  // The flag at 36 tells a resumed walk from a fresh one. An all-zero position alone can't, since
  // a request without resume also carries zeros from byte 48 on.
  if (resume != nullptr) {
    put_u32le(p.data() + 36, 1);
    memcpy(p.data() + 48, resume, MIG_PAGE_POSITION_BYTES);
  }
  return p;
}

// Bytes 8 to 15 stay zero: unlike the digest and page requests, a pull built here names no
// requester.
std::vector<uint8_t> pull_req(uint64_t first, uint64_t last, uint64_t offset) {
  std::vector<uint8_t> p = mig_head(MIG_RANGE_REQUEST_BYTES);
  put_u64le(p.data() + 16, first);
  put_u64le(p.data() + 24, last);
  put_u64le(p.data() + 32, offset);
  return p;
}

// What the fakes of the not-landed services saw and answer.
struct Fakes {
  // Answer for node 2 only; any other node is refused by the fake whatever this holds.
  int member = 1;
  int digest_status = 0;
  uint32_t last_budget = 0;
  // -1 until a digest function runs, then 0 for the history digest or 1 for the account digest.
  // Tests read it both to see which function was picked and to see that none ran.
  int last_mode = -1;
  int bucket_answer = 1;
  // Stays 0 while the bucket is not asked, which is how the unlimited case is recognised.
  uint32_t bucket_units = 0;
  double bucket_rate = 0;
  std::atomic<uint64_t>* bucket = nullptr;
  int collect_rc = 0;
  // Chosen against the chunk size of 944: 944 + 944 + 112 = 2000, so a full pull takes two full
  // chunks and a short one.
  uint32_t collect_size = 2000;
  int collects = 0;
  int page_status = 0;
  // Written by the history page fake only. The handler turns a requested limit of 0 into 512, so a
  // 0 here means that no history page was read.
  uint32_t page_limit = 0;
  std::string join_address;
  int join_cold = -1, join_apply = -1;
};
// The hook lambdas capture nothing, so this global is how they take orders from a test and report
// back to it. SetUp resets it, otherwise one test's settings would reach the next.
Fakes g_fakes;

// The 96-byte page position of a history key, field by field.
void key_encode(const SegmentHistoryKey& k, uint8_t* out) {
  // Clearing first keeps the gaps at bytes 13 to 15 and 92 to 95 zero, so equal keys give equal
  // bytes.
  memset(out, 0, MIG_PAGE_POSITION_BYTES);
  put_u64le(out, k.batch_seq);
  put_u32le(out + 8, k.index);
  out[12] = k.kind;
  memcpy(out + 16, k.first_account, 16);
  memcpy(out + 32, k.second_account, 16);
  memcpy(out + 48, k.transfer_id, 32);
  put_u64le(out + 80, k.segment_id);
  put_u32le(out + 88, k.slot);
}

// Inverse of key_encode: a position handed out in one page reply comes back here as the key to
// resume from. The offsets of the two must change together.
void key_decode(const uint8_t* in, SegmentHistoryKey* k) {
  memset(k, 0, sizeof(*k));
  k->batch_seq = get_u64le(in);
  k->index = get_u32le(in + 8);
  k->kind = in[12];
  memcpy(k->first_account, in + 16, 16);
  memcpy(k->second_account, in + 32, 16);
  memcpy(k->transfer_id, in + 48, 32);
  k->segment_id = get_u64le(in + 80);
  k->slot = get_u32le(in + 88);
}

// Hooks not set here stay null. RealHistoryDigestAgreesWithItsPages relies on a null hook meaning
// the engine's own function, so a test can replace just the pieces it needs.
MigSourceTestHooks fake_hooks() {
  MigSourceTestHooks h = {};
  h.peer_is_member = [](ClusterState*, uint64_t node) { return node == 2 ? g_fakes.member : 0; };
  // The digest depends on the range, so a test can tell that first and last arrived: for 0 and 3
  // byte i is 3 + i. The budget is recorded before the status is returned, so failing calls can be
  // inspected too.
  h.history_digest = [](LedgerEngine*, uint64_t first, uint64_t last, uint32_t budget, uint8_t* digest,
                        uint64_t* second) {
    g_fakes.last_budget = budget;
    g_fakes.last_mode = 0;
    for (int i = 0; i < 24; i++)
      digest[i] = uint8_t(first + last + i);
    *second = 77;
    return g_fakes.digest_status;
  };
  // The constant bytes 0xA1 and the second value 5 differ from what the history digest gives, so
  // the reply itself shows which of the two functions served the request.
  h.account_digest = [](LedgerEngine*, uint64_t, uint64_t, uint32_t budget, uint8_t* digest, uint64_t* second) {
    g_fakes.last_budget = budget;
    g_fakes.last_mode = 1;
    memset(digest, 0xA1, 24);
    *second = 5;
    return g_fakes.digest_status;
  };
  // The real history page walk over the engine's segments, positions carried as 96 bytes.
  h.history_page = [](LedgerEngine* e, uint64_t first, uint64_t last, const uint8_t* resume, uint32_t limit,
                      uint32_t budget, TxnSegmentRecord* records, uint8_t* positions, uint32_t* count, uint8_t* more,
                      void*) {
    // Both values are recorded ahead of the failure exit, so a test that sets page_status still
    // sees that the page function was reached and with which limit.
    g_fakes.page_limit = limit;
    g_fakes.last_budget = budget;
    if (g_fakes.page_status != 0) return g_fakes.page_status;
    SegmentHistoryKey from;
    // The key is filled only for a resumed walk. Without a resume position the walk gets a null
    // pointer, never this unfilled key.
    if (resume != nullptr) key_decode(resume, &from);
    // One key for each row the walk may return; count then says how many of them hold a position
    // worth encoding.
    std::vector<SegmentHistoryKey> keys(limit);
    uint64_t visited = 0;
    int rc = segment_history_page(e->segments, first, last, resume != nullptr ? &from : nullptr, limit, nullptr,
                                  nullptr, records, keys.data(), count, more, &visited);
    // A failure of the segment walk becomes page status 6, so it surfaces in the reply as a failed
    // page and not as an empty one.
    if (rc != 0) return 6;
    for (uint32_t i = 0; i < *count; i++)
      key_encode(keys[i], positions + size_t(i) * MIG_PAGE_POSITION_BYTES);
    return 0;
  };
  h.account_page = [](LedgerEngine*, uint64_t, uint64_t, uint32_t, const uint64_t* seq, const uint32_t* index,
                      const uint64_t* word, uint32_t limit, uint8_t* events, uint8_t* positions, uint32_t* count,
                      uint8_t* more, uint64_t* next) {
    // Ten events after the resume point (seq s, index 0), their next offset 1000 + s.
    uint64_t start = seq != nullptr ? *seq + 1 : 1;
    // The three resume words come as a unit: all null for a first page, all set for a resumed one.
    EXPECT_EQ(seq == nullptr, index == nullptr);
    EXPECT_EQ(seq == nullptr, word == nullptr);
    // Lets a small limit show through while a large one stops at ten: limit 4 gives 4 events,
    // limit 512 gives 10.
    uint32_t n = limit < 10 ? limit : 10;
    for (uint32_t i = 0; i < n; i++) {
      // Each event is 80 copies of its own sequence number, so checking the first and last byte of
      // a row shows that the whole event landed in the right place.
      memset(events + size_t(i) * 80, int(start + i), 80);
      put_u64le(positions + size_t(i) * 16, start + i);
      put_u32le(positions + size_t(i) * 16 + 8, 3);
      put_u32le(positions + size_t(i) * 16 + 12, 0);
    }
    *count = n;
    *more = 1;
    *next = 1000 + start + n - 1;
    return 0;
  };
  // Records what the handler asked for and returns the test's answer, 1 to admit and 0 to refuse.
  // No real bucket state is touched, so results do not depend on time.
  h.bucket_admit_room = [](std::atomic<uint64_t>* bucket, uint64_t, uint32_t units, uint32_t room, double rate) {
    EXPECT_EQ(room, 0u);
    g_fakes.bucket = bucket;
    g_fakes.bucket_units = units;
    g_fakes.bucket_rate = rate;
    return g_fakes.bucket_answer;
  };
  h.collect_range = [](WalState*, uint64_t first, uint64_t, uint64_t max_bytes, uint8_t** buffer, uint64_t* size) {
    EXPECT_EQ(max_bytes, MIG_RANGE_COLLECT_MAX_BYTES);
    // Counted before the failure exit, so refused collections count as well. The pull tests
    // compare this number to tell a cache hit from a new collection.
    g_fakes.collects++;
    if (g_fakes.collect_rc != 0) return g_fakes.collect_rc;
    *buffer = static_cast<uint8_t*>(malloc(g_fakes.collect_size + 1));
    // Contents follow from the range start and the byte's position, so any chunk can be checked
    // alone: for first = 10 byte 0 is 310 mod 256 = 54.
    for (uint32_t i = 0; i < g_fakes.collect_size; i++)
      (*buffer)[i] = uint8_t(first * 31 + i);
    *size = g_fakes.collect_size;
    return 0;
  };
  // Stands for the asynchronous join: it only notes its arguments and reports a started join with
  // 0, so no thread or peer is needed.
  h.join_async = [](LedgerEngine*, const char* address, int cold, int apply, uint32_t timeout) {
    EXPECT_EQ(timeout, MIG_JOIN_TIMEOUT_MS);
    g_fakes.join_address = address;
    g_fakes.join_cold = cold;
    g_fakes.join_apply = apply;
    return 0;
  };
  // Fills the result and also returns -4, so the test can check that a failed join still has its
  // progress fields copied into the reply.
  h.join_from_source = [](LedgerEngine*, const char* address, int cold, int apply, uint32_t, MigJoinResult* result) {
    g_fakes.join_address = address;
    g_fakes.join_cold = cold;
    g_fakes.join_apply = apply;
    *result = {};
    result->plan_status = 2;
    result->diverged = 9;  // any non-zero diverged flag reads as 1
    result->target = 5000;
    result->verified_coverage = 4096;
    result->frames_applied = 0x1122334455667788ULL;
    result->ranges_done = 33;
    result->caught_up = 1;
    return -4;
  };
  // A fixed position that cannot be mistaken for the engine's own small log. It reappears in the
  // start reply and as the target of the offer plan.
  h.loaded_log_position = [](LedgerEngine*) { return uint64_t(4242); };
  return h;
}

// A started engine with history, join-full-sync active and the fakes installed.
struct MigrationSource : ::testing::Test {
  // The fixture owns engine, server and hook table. Only the address of the hook table is
  // registered, so it has to outlive its use: TearDown unregisters it before the members are
  // destroyed.
  xfertest::TransferEngine f;
  LedgerServer source;  // whose pull cache the range pulls fill
  MigSourceTestHooks hooks = fake_hooks();
  void SetUp() override {
    g_fakes = Fakes();
    server_migration_test_set_hooks(&hooks);
    // Admission needs this feature. Without it digest and page requests are answered with status
    // ERR_INVARIANT_VIOLATED before any hook does its work.
    ASSERT_EQ(ledger_features_activate(&f.e()->features, FEATURE_JOIN_FULL_SYNC), OK);
  }
  void TearDown() override { server_migration_test_set_hooks(nullptr); }
  // Posts transfers with distinct references and amounts between two accounts, swapping the
  // account arguments each time: i = 0 passes 1, 2 with amount 1, i = 1 passes 2, 1 with amount 2.
  // Tests count one history record per transfer.
  void history(uint32_t transfers) {
    f.account(1);
    f.account(2);
    for (uint32_t i = 0; i < transfers; i++)
      ASSERT_EQ(xfertest::post(f.e(), xfertest::req("mig-" + std::to_string(i), 1 + i % 2, 2 - i % 2, 1 + i)).status,
                OK);
  }
};

constexpr const char* DIGEST_RANGE_TEXT = "migrate-rec: bad digest range or mode";
constexpr const char* PULL_RANGE_TEXT = "migrate-rec: bad pull range or mode";

// Every malformed digest or page request is an error reply 36, never an OK-shaped 0x90/0x91 reply with a
// retryable status; bad ranges and modes included, whether or not the source would admit the request.
TEST_F(MigrationSource, MalformedRecordRequestsAreWireParseErrors) {
  struct Case {
    uint8_t type;
    std::vector<uint8_t> payload;
    const char* text;
  };
  // Each bad payload starts as a valid request and gets one wrong field, so the expected text can
  // come only from that field's check.
  std::vector<uint8_t> bad_magic = digest_req(1, 5, 0), bad_version = digest_req(1, 5, 0);
  put_u32le(bad_magic.data(), MIG_MAGIC ^ 1);
  put_u16le(bad_version.data() + 4, 2);
  std::vector<uint8_t> page_bad_magic = page_req(1, 5, 0), page_bad_version = page_req(1, 5, 0);
  put_u32le(page_bad_magic.data(), 0);
  put_u16le(page_bad_version.data() + 4, 4);
  std::vector<uint8_t> long_digest = digest_req(1, 5, 0);
  // One byte too many is refused as well as one too few: the size has to match exactly.
  long_digest.push_back(0);
  std::vector<uint8_t> long_page = page_req(1, 5, 0);
  long_page.push_back(0);
  const std::vector<Case> cases = {
      {MSG_MIGRATION_RECORD_DIGEST, {}, "migrate-rec: bad digest request size"},
      {MSG_MIGRATION_RECORD_DIGEST, mig_head(39), "migrate-rec: bad digest request size"},
      {MSG_MIGRATION_RECORD_DIGEST, long_digest, "migrate-rec: bad digest request size"},
      {MSG_MIGRATION_RECORD_DIGEST, bad_magic, "migrate-rec: bad digest request header"},
      {MSG_MIGRATION_RECORD_DIGEST, bad_version, "migrate-rec: bad digest request header"},
      {MSG_MIGRATION_RECORD_DIGEST, digest_req(0, 0, 0), DIGEST_RANGE_TEXT},
      {MSG_MIGRATION_RECORD_DIGEST, digest_req(9, 8, 0), DIGEST_RANGE_TEXT},
      {MSG_MIGRATION_RECORD_DIGEST, digest_req(1, 5, 2), DIGEST_RANGE_TEXT},
      {MSG_MIGRATION_RECORD_DIGEST, digest_req(1, 5, 0xFFFFFFFF), DIGEST_RANGE_TEXT},
      {MSG_MIGRATION_RECORD_PAGES, {}, "migrate-rec: bad pull size"},
      {MSG_MIGRATION_RECORD_PAGES, mig_head(143), "migrate-rec: bad pull size"},
      {MSG_MIGRATION_RECORD_PAGES, long_page, "migrate-rec: bad pull size"},
      {MSG_MIGRATION_RECORD_PAGES, page_bad_magic, "migrate-rec: bad pull header"},
      {MSG_MIGRATION_RECORD_PAGES, page_bad_version, "migrate-rec: bad pull header"},
      {MSG_MIGRATION_RECORD_PAGES, page_req(0, 0, 0), PULL_RANGE_TEXT},
      {MSG_MIGRATION_RECORD_PAGES, page_req(7, 6, 1), PULL_RANGE_TEXT},
      {MSG_MIGRATION_RECORD_PAGES, page_req(1, 5, 2), PULL_RANGE_TEXT},
  };
  // Running the cases as a non-member too pins the order of checks. If admission came before
  // parsing, a malformed request from a non-member would get a status reply and not
  // ERR_WIRE_PARSE.
  for (int member : {1, 0}) {
    g_fakes.member = member;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.payload.size()) + " member " +
                   std::to_string(member));
      Answer a = call(f.e(), c.type, c.payload);
      EXPECT_EQ(a.type, MSG_REPLY_ERROR);
      EXPECT_EQ(a.status, uint32_t(ERR_WIRE_PARSE));
      // rfind with position 0 is a prefix test, so the error text may go on after the expected
      // words.
      EXPECT_EQ(a.text.rfind(c.text, 0), 0u) << a.text;
    }
  }
  // The edges that are well formed: an empty range (first = last) and first 0 with a non-zero last.
  EXPECT_EQ(call(f.e(), MSG_MIGRATION_RECORD_DIGEST, digest_req(5, 5, 0)).type, MSG_REPLY_MIGRATION_RECORD_DIGEST);
  EXPECT_EQ(call(f.e(), MSG_MIGRATION_RECORD_PAGES, page_req(0, 1, 1)).type, MSG_REPLY_MIGRATION_RECORD_PAGES);
}

// Admission refusals are OK-shaped replies carrying the status, with a zero digest or no rows.
TEST_F(MigrationSource, RefusalsAreStatusRepliesWithTheHeaderFilled) {
  LedgerEngine* e = f.e();
  struct Case {
    int feature, member;
    uint32_t status;
  };
  // The third case fixes the order of the two admission checks: with the feature off and the node
  // no member, the answer is the feature's status, so the feature is looked at first.
  for (const Case& c :
       {Case{1, 0, ERR_CONFIG}, Case{0, 1, ERR_INVARIANT_VIOLATED}, Case{0, 0, ERR_INVARIANT_VIOLATED}}) {
    SCOPED_TRACE(c.status);
    // Replaces the whole mask, so the features not named here are off during the call too.
    ledger_features_set_mask(&e->features, c.feature ? (1ULL << FEATURE_JOIN_FULL_SYNC) : 0);
    g_fakes.member = c.member;
    Answer d = call(e, MSG_MIGRATION_RECORD_DIGEST, digest_req(3, 40, 0));
    ASSERT_EQ(d.type, MSG_REPLY_MIGRATION_RECORD_DIGEST);
    ASSERT_EQ(d.payload.size(), MIG_REC_DIGEST_REPLY_BYTES);
    EXPECT_EQ(get_u32le(d.payload.data()), MIG_MAGIC);
    EXPECT_EQ(get_u16le(d.payload.data() + 4), MIG_VERSION);
    EXPECT_EQ(d.payload[6], e->config.use_iso20022_ref_size ? 1 : 2);
    EXPECT_EQ(get_u64le(d.payload.data() + 8), uint64_t(e->config.node_id));
    EXPECT_EQ(get_u32le(d.payload.data() + 16), c.status);
    EXPECT_EQ(get_u32le(d.payload.data() + 20), 0u);
    // The requested range is echoed even in a refusal, so the requester can match the reply to its
    // request.
    EXPECT_EQ(get_u64le(d.payload.data() + 24), 3u);
    EXPECT_EQ(get_u64le(d.payload.data() + 32), 40u);
    // Bytes 48 to 79 hold the 24 digest bytes and the 8-byte second value; both must be zero when
    // nothing was computed.
    EXPECT_EQ(std::vector<uint8_t>(d.payload.begin() + 48, d.payload.end()), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(g_fakes.last_mode, -1) << "no digest is computed for a refused request";

    Answer p = call(e, MSG_MIGRATION_RECORD_PAGES, page_req(3, 40, 0));
    ASSERT_EQ(p.type, MSG_REPLY_MIGRATION_RECORD_PAGES);
    ASSERT_EQ(p.payload.size(), MIG_REC_PAGE_HEADER_BYTES);
    EXPECT_EQ(get_u32le(p.payload.data() + 16), c.status);
    EXPECT_EQ(get_u32le(p.payload.data() + 20), 0u);
    EXPECT_EQ(get_u32le(p.payload.data() + 40), 0u);
    EXPECT_EQ(g_fakes.page_limit, 0u) << "no page is read for a refused request";
  }
  // Without the fakes a single node knows no other member: 19.
  ledger_features_set_mask(&e->features, 1ULL << FEATURE_JOIN_FULL_SYNC);
  // Removing the hooks brings back the real membership check, with the feature switched on again
  // so that this check is the one that decides.
  server_migration_test_set_hooks(nullptr);
  EXPECT_EQ(get_u32le(call(e, MSG_MIGRATION_RECORD_DIGEST, digest_req(3, 40, 0)).payload.data() + 16),
            uint32_t(ERR_CONFIG));
}

// The digest function's outputs land in bytes 48..79, its status at 16 with its retry hint; mode picks the
// function and the budget is the request's (0: 500 ms) capped at 2000 ms.
TEST_F(MigrationSource, DigestCarriesTheFunctionsResult) {
  history(3);
  LedgerEngine* e = f.e();
  Answer a = call(e, MSG_MIGRATION_RECORD_DIGEST, digest_req(0, 3, 0));
  ASSERT_EQ(a.type, MSG_REPLY_MIGRATION_RECORD_DIGEST);
  EXPECT_EQ(get_u32le(a.payload.data() + 16), 0u);
  EXPECT_EQ(g_fakes.last_mode, 0);
  for (int i = 0; i < 24; i++)
    EXPECT_EQ(a.payload[48 + i], uint8_t(3 + i));
  EXPECT_EQ(get_u64le(a.payload.data() + 72), 77u);
  // The floor in the reply is compared with what the segment directory reports now, since no fake
  // supplies it. The position is read only because the call returns both.
  uint64_t floor = 0, position = 0;
  segment_dir_floor_read(e->segments, &floor, &position);
  EXPECT_EQ(get_u64le(a.payload.data() + 40), floor);

  a = call(e, MSG_MIGRATION_RECORD_DIGEST, digest_req(0, 3, 1));
  EXPECT_EQ(g_fakes.last_mode, 1);
  EXPECT_EQ(a.payload[48], 0xA1);
  EXPECT_EQ(get_u64le(a.payload.data() + 72), 5u);

  struct Budget {
    uint32_t asked, used;
  };
  // The cases sit on both sides of the cap: 2000 passes unchanged, 2001 is cut to 2000. A request
  // of 1 is kept, so there is no lower bound above it.
  for (Budget b : {Budget{0, 500}, Budget{1, 1}, Budget{2000, 2000}, Budget{2001, 2000}, Budget{UINT32_MAX, 2000}}) {
    call(e, MSG_MIGRATION_RECORD_DIGEST, digest_req(0, 3, 0, b.asked));
    EXPECT_EQ(g_fakes.last_budget, b.used) << b.asked;
  }
  // On an event thread (the migrate worker's requests run inline when it cannot start) a walk is held to 20 ms.
  g_on_event_thread = 1;
  // The event-thread cap wins over the default: 0 would mean 500 but becomes 20, 5 is kept and 21
  // is cut to 20. Pages are checked beside digests because both walks would hold up the event
  // loop.
  for (Budget b : {Budget{0, 20}, Budget{5, 5}, Budget{21, 20}}) {
    call(e, MSG_MIGRATION_RECORD_DIGEST, digest_req(0, 3, 0, b.asked));
    EXPECT_EQ(g_fakes.last_budget, b.used) << b.asked;
    call(e, MSG_MIGRATION_RECORD_PAGES, page_req(0, 3, 0, 4, nullptr, b.asked));
    EXPECT_EQ(g_fakes.last_budget, b.used) << b.asked;
  }
  // Cleared before the remaining calls, which are meant to run under the ordinary budget rules
  // again.
  g_on_event_thread = 0;
  struct Hint {
    int status;
    uint32_t hint;
  };
  // The function's status passes through unchanged and only the hint depends on it. Statuses 4, 1
  // and 6 carry hint 0, so the requester is given no delay to wait for them.
  for (Hint h : {Hint{3, 100}, Hint{5, 10}, Hint{17, 50}, Hint{4, 0}, Hint{1, 0}, Hint{6, 0}}) {
    g_fakes.digest_status = h.status;
    a = call(e, MSG_MIGRATION_RECORD_DIGEST, digest_req(0, 3, 0));
    EXPECT_EQ(get_u32le(a.payload.data() + 16), uint32_t(h.status));
    EXPECT_EQ(get_u32le(a.payload.data() + 20), h.hint) << h.status;
  }
}

// Pages of real history: following the reply's position returns every record of the range once, in key order,
// each page's CRC covering its rows; limit 0 and limits above 512 mean 512.
TEST_F(MigrationSource, PagesWalkRealHistoryAcrossResumePositions) {
  // 23 is no multiple of the page limit 5, so the walk ends on a short page: 5 + 5 + 5 + 5 + 3.
  history(23);
  LedgerEngine* e = f.e();
  uint64_t last = e->published_batch_seq.load();
  ASSERT_GT(last, 0u);
  std::vector<std::vector<uint8_t>> all;
  std::vector<uint8_t> resume;
  // The bound turns a position that fails to advance into a failed count below, not an endless
  // loop.
  for (int pages = 0; pages < 100; pages++) {
    Answer a = call(e, MSG_MIGRATION_RECORD_PAGES, page_req(0, last, 0, 5, resume.empty() ? nullptr : resume.data()));
    ASSERT_EQ(a.type, MSG_REPLY_MIGRATION_RECORD_PAGES);
    const uint8_t* p = a.payload.data();
    ASSERT_EQ(get_u32le(p + 16), 0u);
    uint32_t count = get_u32le(p + 40);
    ASSERT_LE(count, 5u);
    ASSERT_EQ(a.payload.size(), MIG_REC_PAGE_HEADER_BYTES + count * MIG_TXN_ROW_BYTES);
    // The CRC covers the rows only, not the header, so it is taken from the end of the header over
    // count rows.
    EXPECT_EQ(get_u32le(p + 48), wal_crc32(p + MIG_REC_PAGE_HEADER_BYTES, size_t(count) * MIG_TXN_ROW_BYTES));
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t* row = p + MIG_REC_PAGE_HEADER_BYTES + size_t(i) * MIG_TXN_ROW_BYTES;
      all.emplace_back(row, row + MIG_TXN_ROW_BYTES);
    }
    if (count > 0) {
      // The position handed back is the last row's.
      EXPECT_EQ(get_u64le(p + 64), get_u64le(all.back().data() + TxnSegmentRecord::BATCH_SEQ));
      // The position is copied as 96 opaque bytes and sent back untouched. A joiner needs no
      // knowledge of its fields, which leaves their layout to the page functions.
      resume.assign(p + 64, p + 160);
    }
    if (get_u32le(p + 44) == 0) break;
    ASSERT_EQ(count, 5u) << "only a full page says more";
  }
  ASSERT_EQ(all.size(), 23u);
  std::set<std::string> ids;
  for (size_t i = 0; i < all.size(); i++) {
    TxnSegmentRecord r;
    memcpy(r.bytes, all[i].data(), sizeof(r.bytes));
    // The record's own check is run on the bytes taken from the reply, so a row damaged or shifted
    // while being copied into the page would fail here even with a matching page CRC.
    EXPECT_EQ(txn_record_verify(&r), 0);
    // The id is cut to its stored length so that bytes after it in the record do not become part
    // of the set's key.
    ids.insert(std::string(reinterpret_cast<const char*>(r.bytes + TxnSegmentRecord::TXN_ID),
                           r.bytes[TxnSegmentRecord::TXN_ID_LEN]));
    if (i > 0) {
      // Equal neighbours are allowed, because only order is checked here. Repeated records are
      // caught by the set of ids instead.
      EXPECT_LE(get_u64le(all[i - 1].data() + 64), get_u64le(all[i].data() + 64));
    }
  }
  EXPECT_EQ(ids.size(), 23u) << "every record once";

  // All three limits reach the page function as MIG_REC_PAGE_LIMIT_MAX, so the 23 records fit one
  // page and its more flag is 0.
  for (uint32_t limit : {0u, 513u, UINT32_MAX}) {
    Answer a = call(e, MSG_MIGRATION_RECORD_PAGES, page_req(0, last, 0, limit));
    EXPECT_EQ(g_fakes.page_limit, MIG_REC_PAGE_LIMIT_MAX) << limit;
    EXPECT_EQ(get_u32le(a.payload.data() + 40), 23u);
    EXPECT_EQ(get_u32le(a.payload.data() + 44), 0u);
  }
  // An empty range is an admitted page with no rows and a zero position.
  Answer empty = call(e, MSG_MIGRATION_RECORD_PAGES, page_req(last, last, 0));
  // The range leaves out first and includes last, which is why first = last is valid and holds
  // nothing, and why the walks above start from 0 to reach the whole history.
  EXPECT_EQ(get_u32le(empty.payload.data() + 16), 0u);
  EXPECT_EQ(get_u32le(empty.payload.data() + 40), 0u);
  EXPECT_EQ(std::vector<uint8_t>(empty.payload.begin() + 64, empty.payload.end()), std::vector<uint8_t>(96, 0));
}

// Mode 1 rows join each event with its position; the resume words go back into the page function.
TEST_F(MigrationSource, AccountHistoryPagesJoinEventsAndPositions) {
  Answer a = call(f.e(), MSG_MIGRATION_RECORD_PAGES, page_req(0, 100, 1, 4));
  ASSERT_EQ(a.type, MSG_REPLY_MIGRATION_RECORD_PAGES);
  const uint8_t* p = a.payload.data();
  ASSERT_EQ(get_u32le(p + 40), 4u);
  ASSERT_EQ(a.payload.size(), MIG_REC_PAGE_HEADER_BYTES + 4 * MIG_ACCOUNT_ROW_BYTES);
  EXPECT_EQ(get_u32le(p + 44), 1u);
  EXPECT_EQ(get_u32le(p + 48), wal_crc32(p + 160, 4 * MIG_ACCOUNT_ROW_BYTES));
  // A mode 1 row is the 80-byte event followed by its 16-byte position: sequence at 80 and index
  // at 88.
  for (uint32_t i = 0; i < 4; i++) {
    const uint8_t* row = p + 160 + i * MIG_ACCOUNT_ROW_BYTES;
    EXPECT_EQ(row[0], uint8_t(1 + i));
    EXPECT_EQ(row[79], uint8_t(1 + i));
    EXPECT_EQ(get_u64le(row + 80), 1u + i);
    EXPECT_EQ(get_u32le(row + 88), 3u);
  }
  EXPECT_EQ(get_u64le(p + 64), 4u);
  EXPECT_EQ(get_u32le(p + 72), 3u);
  // The next offset sits 80 bytes into the position, at 64 + 80 = 144. For four events starting at
  // 1 the fake gives 1000 + 1 + 4 - 1 = 1004.
  EXPECT_EQ(get_u64le(p + 144), 1004u);
  // Resuming: the request's bytes 48 (seq), 56 (index) and 128 (offset) come from the reply's 64, 72 and 144.
  std::vector<uint8_t> resume(96, 0);
  memcpy(resume.data(), p + 64, 96);
  // The resume sequence is 4, so the next page starts at 5. Limit 0 becomes 512 and the fake stops
  // at ten rows: 160 header bytes + 10 x 96 = 1120.
  Answer b = call(f.e(), MSG_MIGRATION_RECORD_PAGES, page_req(0, 100, 1, 0, resume.data()));
  ASSERT_EQ(get_u32le(b.payload.data() + 40), 10u);
  EXPECT_EQ(get_u64le(b.payload.data() + 160 + 80), 5u);
  EXPECT_EQ(b.payload.size(), 160u + 960u);
  EXPECT_EQ(get_u32le(b.payload.data() + 48), wal_crc32(b.payload.data() + 160, 960));
}

// The engine's own digest and pages behind the source, read back through the joiner's decoders: the pages that
// follow each reply's cursor hold every record of the range once and fold to the digest the source reported.
TEST_F(MigrationSource, RealHistoryDigestAgreesWithItsPages) {
  history(9);
  MigSourceTestHooks member_only = {};
  // Only membership is faked, because a single node has no peer 2 of its own. Digest and pages
  // then run the engine's real code.
  member_only.peer_is_member = [](ClusterState*, uint64_t node) { return node == 2 ? 1 : 0; };
  server_migration_test_set_hooks(&member_only);
  LedgerEngine* e = f.e();
  uint64_t last = e->published_batch_seq.load();
  Answer a = call(e, MSG_MIGRATION_RECORD_DIGEST, digest_req(0, last, 0));
  MigRecDigestReply d{};
  ASSERT_EQ(mig_wire_rec_digest_reply_decode(a.payload.data(), uint32_t(a.payload.size()), &d), 0);
  ASSERT_EQ(d.status, 0u);
  EXPECT_EQ(d.digest.count, 9u);
  EXPECT_EQ(d.rows, 9u);
  // Folded row by row from the pages and compared with the digest at the end. A lost, doubled or
  // changed row would make the two differ, which is the check a joiner depends on.
  HistoryDigest128 paged{};
  std::vector<uint8_t> resume;
  uint32_t pages = 0;
  for (; pages < 20; pages++) {
    a = call(e, MSG_MIGRATION_RECORD_PAGES, page_req(0, last, 0, 4, resume.empty() ? nullptr : resume.data()));
    MigRecPageReplyHeader h{};
    const uint8_t* rows = nullptr;
    ASSERT_EQ(mig_wire_rec_page_reply_decode(a.payload.data(), uint32_t(a.payload.size()), MIG_REC_KIND_TXN, &h, &rows),
              0);
    ASSERT_EQ(h.status, 0u);
    for (uint32_t i = 0; i < h.count; i++)
      ledger_history_rec_fold(&paged, rows + size_t(i) * MIG_TXN_ROW_BYTES);
    resume.assign(h.cursor, h.cursor + MIG_PAGE_POSITION_BYTES);
    if (h.more == 0) break;
  }
  // The loop breaks before its increment, so the variable holds the index of the last page: 9
  // records at 4 per page stop at index 2, the third page.
  EXPECT_EQ(pages, 2u) << "pages of 4, 4 and 1";
  EXPECT_TRUE(ledger_digest128_equal(&paged, &d.digest));
  // The engine's history view holds a range the node has not applied through: 3 with its retry-after.
  a = call(e, MSG_MIGRATION_RECORD_DIGEST, digest_req(0, last + 5, 0));
  ASSERT_EQ(mig_wire_rec_digest_reply_decode(a.payload.data(), uint32_t(a.payload.size()), &d), 0);
  EXPECT_EQ(d.status, 3u);
  EXPECT_EQ(d.retry_after_ms, 100u);
}

// A failed page answers no rows with the page status at 64 and at 16 (with its hint), so it never reads as an
// admitted empty page.
TEST_F(MigrationSource, AFailedPageCarriesItsStatus) {
  history(2);
  // Each status is set in the page function, not at admission, so these replies come from requests
  // that were let in and then failed while reading.
  for (int status : {1, 2, 3, 4, 5, 6}) {
    g_fakes.page_status = status;
    Answer a = call(f.e(), MSG_MIGRATION_RECORD_PAGES, page_req(0, 10, 0));
    ASSERT_EQ(a.payload.size(), MIG_REC_PAGE_HEADER_BYTES);
    EXPECT_EQ(get_u32le(a.payload.data() + 64), uint32_t(status));
    EXPECT_EQ(get_u32le(a.payload.data() + 16), uint32_t(status));
    // The expected hint comes from the same function the digest and page code shares for its
    // statuses, so the test follows a change of the hint table.
    EXPECT_EQ(get_u32le(a.payload.data() + 20), mig_rec_retry_hint_ms(status));
    EXPECT_EQ(get_u32le(a.payload.data() + 40), 0u);
  }
}

// With join_sync_source_mib_per_s set, a page must fit the bucket (KiB rounded up); refused is 17 with hint 50.
TEST_F(MigrationSource, PagesAreRateLimitedInKiB) {
  history(2);
  f.e()->config.join_sync_source_mib_per_s = 3;
  g_fakes.bucket_answer = 0;
  Answer a = call(f.e(), MSG_MIGRATION_RECORD_PAGES, page_req(0, 10, 0, 3));
  EXPECT_EQ(get_u32le(a.payload.data() + 16), 17u);
  EXPECT_EQ(get_u32le(a.payload.data() + 20), 50u);
  EXPECT_EQ(get_u32le(a.payload.data() + 40), 0u);
  // The charge is made from the requested limit before reading: 1152 bytes is a little over 1 KiB
  // and rounds up to 2 units.
  EXPECT_EQ(g_fakes.bucket_units, 2u);  // 3 x 384 = 1152 bytes
  // The setting is in MiB per second while the units are KiB, hence the factor 1024: 3 becomes
  // 3072 units per second.
  EXPECT_EQ(g_fakes.bucket_rate, 3.0 * 1024.0);
  EXPECT_EQ(g_fakes.bucket, &f.e()->migrate_record_tat);  // the engine's bucket, whichever port asks
  // The bucket is asked before the page is read, so a refused page costs no walk over the history.
  EXPECT_EQ(g_fakes.page_limit, 0u);
  call(f.e(), MSG_MIGRATION_RECORD_PAGES, page_req(0, 10, 1, 0));
  // Limit 0 is charged as the full 512 rows, though the fake has only ten events to give: 512 x 96
  // = 49152 bytes, exactly 48 KiB.
  EXPECT_EQ(g_fakes.bucket_units, 48u);  // 512 x 96 bytes
  g_fakes.bucket_answer = 1;
  a = call(f.e(), MSG_MIGRATION_RECORD_PAGES, page_req(0, 10, 0, 3));
  EXPECT_EQ(get_u32le(a.payload.data() + 16), 0u);
  // Rate 0: never asked.
  f.e()->config.join_sync_source_mib_per_s = 0;
  g_fakes.bucket_units = 0;
  // The bucket would refuse if asked, so status 0 below together with 0 units shows that it was
  // skipped, not that it agreed.
  g_fakes.bucket_answer = 0;
  a = call(f.e(), MSG_MIGRATION_RECORD_PAGES, page_req(0, 10, 0, 3));
  EXPECT_EQ(get_u32le(a.payload.data() + 16), 0u);
  EXPECT_EQ(g_fakes.bucket_units, 0u);
}

// A collected range is served in chunks of 944 from the cache, freed after its last chunk.
TEST_F(MigrationSource, RangePullServesChunksFromTheCache) {
  struct Step {
    uint64_t offset;
    uint32_t chunk;
    uint8_t last;
    int collects;
    bool cached_after;
  };
  // Offset 1888 serves the last 112 bytes and frees the cache. Offset 2000 equals the size, which
  // is valid: it collects again, returns an empty last chunk and frees once more. Offset 944 then
  // starts in the middle with no cache, so it collects a third time and keeps the range.
  const Step steps[] = {{0, 944, 0, 1, true},
                        {944, 944, 0, 1, true},
                        {1888, 112, 1, 1, false},
                        {2000, 0, 1, 2, false},
                        {944, 944, 0, 3, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.offset);
    Answer a = call(f.e(), MSG_MIGRATION_RANGE_PULL, pull_req(10, 20, s.offset), &source);
    ASSERT_EQ(a.type, MSG_REPLY_MIGRATION_RANGE_PULL);
    const uint8_t* p = a.payload.data();
    ASSERT_EQ(a.payload.size(), MIG_RANGE_REPLY_HEADER_BYTES + s.chunk);
    EXPECT_EQ(get_u32le(p), MIG_MAGIC);
    // The node id is a 32-bit field here, with the status right after it at 12; the digest and
    // page replies have a 64-bit id at 8 and the status at 16.
    EXPECT_EQ(get_u32le(p + 8), f.e()->config.node_id);
    EXPECT_EQ(get_u32le(p + 12), 0u);
    EXPECT_EQ(get_u64le(p + 16), 10u);
    EXPECT_EQ(get_u64le(p + 24), 20u);
    EXPECT_EQ(get_u64le(p + 32), s.offset);
    EXPECT_EQ(get_u64le(p + 40), 2000u);
    EXPECT_EQ(get_u32le(p + 48), s.chunk);
    EXPECT_EQ(p[52], s.last);
    for (uint32_t i = 0; i < s.chunk; i++)
      ASSERT_EQ(p[56 + i], uint8_t(10 * 31 + s.offset + i));
    EXPECT_EQ(g_fakes.collects, s.collects);
    // With null out pointers the peek only answers whether a range is cached.
    EXPECT_EQ(server_migrate_pull_cache_peek(&source, nullptr, nullptr, nullptr), s.cached_after ? 1 : 0);
  }
  // One byte past the end is an error, while exactly the end was served above as an empty last
  // chunk.
  Answer past = call(f.e(), MSG_MIGRATION_RANGE_PULL, pull_req(10, 20, 2001), &source);
  EXPECT_EQ(past.status, uint32_t(ERR_CONFIG));
  EXPECT_EQ(past.text, "migrate: pull offset past end");
  // Another range replaces the cached one.
  call(f.e(), MSG_MIGRATION_RANGE_PULL, pull_req(30, 40, 0), &source);
  uint64_t first = 0, last = 0, size = 0;
  ASSERT_EQ(server_migrate_pull_cache_peek(&source, &first, &last, &size), 1);
  EXPECT_EQ(first, 30u);
  EXPECT_EQ(last, 40u);
  EXPECT_EQ(size, 2000u);
  // Another server of the process keeps its own cache: its pull collects anew and leaves this one's range alone.
  LedgerServer other;
  EXPECT_EQ(server_migrate_pull_cache_peek(&other, nullptr, nullptr, nullptr), 0);
  // Earlier pulls have already raised the counter, so the check below is on the difference.
  int collects = g_fakes.collects;
  call(f.e(), MSG_MIGRATION_RANGE_PULL, pull_req(50, 60, 0), &other);
  EXPECT_EQ(g_fakes.collects, collects + 1);
  ASSERT_EQ(server_migrate_pull_cache_peek(&other, &first, &last, nullptr), 1);
  EXPECT_EQ(first, 50u);
  ASSERT_EQ(server_migrate_pull_cache_peek(&source, &first, &last, nullptr), 1);
  EXPECT_EQ(first, 30u);
  EXPECT_EQ(last, 40u);
}

// Refused collections are OK-shaped replies with a status (and a WARN line); other failures and malformed pulls
// are error replies.
TEST_F(MigrationSource, RangePullRefusalsAndMalformedPulls) {
  servertest::LogFile log(LOG_LEVEL_WARN);
  struct Refusal {
    int rc;
    uint32_t status;
    const char* reason;
  };
  // The collector's code is translated, not negated: -2 becomes status 2 but -3 becomes status 1.
  // A change on either side has to keep this mapping.
  for (Refusal r : {Refusal{-2, 2, "the range head is no longer retained"},
                    Refusal{-3, 1, "a gseq in the range cannot be accounted for"}}) {
    g_fakes.collect_rc = r.rc;
    Answer a = call(f.e(), MSG_MIGRATION_RANGE_PULL, pull_req(5, 9, 0), &source);
    ASSERT_EQ(a.type, MSG_REPLY_MIGRATION_RANGE_PULL);
    ASSERT_EQ(a.payload.size(), MIG_RANGE_REPLY_HEADER_BYTES);
    EXPECT_EQ(get_u32le(a.payload.data() + 12), r.status);
    EXPECT_EQ(get_u64le(a.payload.data() + 40), 0u);
    EXPECT_EQ(get_u32le(a.payload.data() + 48), 0u);
    // A refusal is marked as last with total 0 and no chunk, so a puller that loops until the last
    // flag stops here.
    EXPECT_EQ(a.payload[52], 1);
    EXPECT_EQ(log.count(r.reason), 1) << log.text();
  }
  EXPECT_EQ(log.count("migrate_pull_range_refused"), 2);
  g_fakes.collect_rc = -1;
  // Any range left in the cache would hide the collector's failure. The two refusals before used
  // the same range 5 to 9, so reaching this error also shows that they cached nothing.
  Answer a = call(f.e(), MSG_MIGRATION_RANGE_PULL, pull_req(5, 9, 0), &source);
  EXPECT_EQ(a.status, uint32_t(ERR_CAPACITY));
  EXPECT_EQ(a.text, "migrate: collect range failed or range too large");
  EXPECT_EQ(server_migrate_pull_cache_peek(&source, nullptr, nullptr, nullptr), 0);

  std::vector<uint8_t> bad_version = pull_req(5, 9, 0);
  put_u16le(bad_version.data() + 4, 2);
  struct Bad {
    std::vector<uint8_t> payload;
    uint32_t status;
    const char* text;
  };
  // The kind of fault picks the error code: too short is a parse error, a wrong header is
  // corruption, a bad range is a configuration error. A pull needs at least 40 bytes, so 39 is the
  // longest short one, and first = 0 is refused here although digests and pages accept it.
  const std::vector<Bad> bad = {{mig_head(39), ERR_WIRE_PARSE, "migrate: short pull"},
                                {{}, ERR_WIRE_PARSE, "migrate: short pull"},
                                {bad_version, ERR_CORRUPTION, "migrate: bad pull header"},
                                {pull_req(0, 9, 0), ERR_CONFIG, "migrate: bad pull range"},
                                {pull_req(10, 9, 0), ERR_CONFIG, "migrate: bad pull range"}};
  int collects = g_fakes.collects;
  for (const Bad& b : bad) {
    Answer e = call(f.e(), MSG_MIGRATION_RANGE_PULL, b.payload, &source);
    EXPECT_EQ(e.status, b.status) << b.text;
    EXPECT_EQ(e.text, b.text);
  }
  EXPECT_EQ(g_fakes.collects, collects) << "nothing is collected for a malformed pull";
}

// Migration start: the flags and the cut, NUL-terminated address go to the join; both reply layouts.
TEST_F(MigrationSource, StartPassesFlagsAndAddressAndAnswersTheOutcome) {
  // A lone flag byte is too short; at least one address byte must follow it.
  Answer a = call(f.e(), MSG_MIGRATION_START, {0x04});
  EXPECT_EQ(a.status, uint32_t(ERR_WIRE_PARSE));
  EXPECT_EQ(a.text, "migrate-start: need flags + address");

  // 0x05 is 0x01, a cold join, plus 0x04, an asynchronous start. Bit 0x02, apply, is clear, so the
  // join must see cold 1 and apply 0.
  std::vector<uint8_t> req = {0x05};
  std::string address = "10.0.0.7:8700";
  req.insert(req.end(), address.begin(), address.end());
  a = call(f.e(), MSG_MIGRATION_START, req);
  ASSERT_EQ(a.type, MSG_REPLY_OK);
  ASSERT_EQ(a.payload.size(), MIG_START_REPLY_BYTES);
  EXPECT_EQ(g_fakes.join_address, address);
  EXPECT_EQ(g_fakes.join_cold, 1);
  EXPECT_EQ(g_fakes.join_apply, 0);
  // The asynchronous layout holds only the start's return code at 0 and the loaded log position at
  // 16. All other bytes are zero, since the join's outcome is not known yet.
  EXPECT_EQ(get_u32le(a.payload.data()), 0u);
  EXPECT_EQ(get_u64le(a.payload.data() + 16), 4242u);
  EXPECT_EQ(std::vector<uint8_t>(a.payload.begin() + 4, a.payload.begin() + 16), std::vector<uint8_t>(12, 0));
  EXPECT_EQ(std::vector<uint8_t>(a.payload.begin() + 24, a.payload.end()), std::vector<uint8_t>(24, 0));

  std::vector<uint8_t> sync_req = {0x02};
  // 200 characters exceed MIG_START_ADDRESS_MAX. The address is cut to that length and accepted,
  // not refused, and must still end in a NUL for the join to read it as a string.
  sync_req.insert(sync_req.end(), 200, 'a');
  a = call(f.e(), MSG_MIGRATION_START, sync_req);
  ASSERT_EQ(a.payload.size(), MIG_START_REPLY_BYTES);
  EXPECT_EQ(g_fakes.join_address, std::string(MIG_START_ADDRESS_MAX, 'a'));
  EXPECT_EQ(g_fakes.join_cold, 0);
  EXPECT_EQ(g_fakes.join_apply, 1);
  const uint8_t* p = a.payload.data();
  // Without bit 0x04 the reply carries the join's own result. The return code is signed and
  // travels as 32 raw bits, so it is cast back before comparing.
  EXPECT_EQ(int32_t(get_u32le(p)), -4);
  EXPECT_EQ(get_u32le(p + 4), 2u);
  EXPECT_EQ(get_u32le(p + 8), 1u);
  EXPECT_EQ(get_u32le(p + 12), 1u);
  EXPECT_EQ(get_u64le(p + 16), 5000u);
  EXPECT_EQ(get_u64le(p + 24), 4096u);
  EXPECT_EQ(get_u64le(p + 32), 0x1122334455667788ULL);
  EXPECT_EQ(get_u32le(p + 40), 33u);
  EXPECT_EQ(get_u32le(p + 44), 0u);

  // Without a join to run, an asynchronous start answers -1.
  server_migration_test_set_hooks(nullptr);
  a = call(f.e(), MSG_MIGRATION_START, {0x04});
  EXPECT_EQ(a.type, MSG_REPLY_ERROR) << "still too short";
  // One address byte satisfies the length check, so this request gets as far as starting the join
  // and reports the failure inside the reply.
  a = call(f.e(), MSG_MIGRATION_START, {0x04, 'x'});
  EXPECT_EQ(int32_t(get_u32le(a.payload.data())), -1);
}

// The offer: a malformed offer is 17; the manifest scan's failure and overflow and the plan's are errors; a
// usable plan is a 0x8c reply holding the encoded plan.
TEST_F(MigrationSource, OfferRefusalsAndPlanReply) {
  server_migration_test_set_hooks(nullptr);
  // One byte short of the 48-byte offer header.
  Answer a = call(f.e(), MSG_MIGRATION_OFFER, mig_head(47));
  EXPECT_EQ(a.status, uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(a.text, "migrate: malformed offer");
  std::vector<uint8_t> counted_one = mig_head(48);
  // The count at 40 announces one window, but the payload ends with the header, so the decoder has
  // to compare the count with the bytes it was given.
  put_u32le(counted_one.data() + 40, 1);
  a = call(f.e(), MSG_MIGRATION_OFFER, counted_one);
  EXPECT_EQ(a.text, "migrate: malformed offer");

  // Decoding is faked from here on so that a bare 48-byte header is accepted as an offer with no
  // windows and the later stages can be tested alone. The fakes take effect when the hooks are
  // registered again below.
  hooks.offer_decode = [](const uint8_t*, uint32_t, MigOfferHeader* h, MigWindow*, uint32_t* n) {
    *h = {};
    *n = 0;
    return 0;
  };
  // Static so that the lambdas can read it without capturing. It selects the stage that fails: 1
  // the scan, 2 its overflow, 3 the plan, 0 none.
  static int scan_mode = 0;
  hooks.scan_manifest = [](WalState*, uint64_t upto, uint32_t frames, MigWindow* windows, uint32_t capacity,
                           MigManifestState* state) {
    EXPECT_EQ(upto, 4242u);
    EXPECT_EQ(frames, MIG_WINDOW_FRAMES);
    EXPECT_EQ(capacity, MIG_WIRE_MAX_SEGMENTS);
    memset(state, 0, sizeof(*state));
    if (scan_mode == 1) return -1;
    // The scan still returns one window in this mode, so the handler has to look at the overflow
    // flag and not only at the return value.
    if (scan_mode == 2) state->overflow = 1;
    windows[0] = {};
    // The start of this first window is what the plan must receive as the source's floor;
    // build_plan checks for the same 1025.
    windows[0].first_seq = 1025;
    return 1;
  };
  hooks.build_plan = [](uint32_t, uint32_t, uint64_t target, uint64_t floor, const MigOfferHeader*, const MigWindow*,
                        uint32_t, const MigWindow*, uint32_t count, MigPlanHeader* plan, SeqRange* ranges,
                        uint32_t max_ranges) {
    EXPECT_EQ(target, 4242u);
    EXPECT_EQ(floor, 1025u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(max_ranges, MIG_PLAN_MAX_RANGES);
    if (scan_mode == 3) return -1;
    *plan = {};
    plan->source_node_id = 0x5C5C5C5C;
    ranges[0] = SeqRange{1025, 2048};
    return 1;
  };
  hooks.plan_encode = [](uint8_t* buf, uint32_t cap, const MigPlanHeader* plan, const SeqRange* ranges, uint32_t n) {
    EXPECT_EQ(cap, MIG_PLAN_REPLY_MAX_BYTES);
    memset(buf, 0, 64);
    put_u32le(buf + 8, plan->source_node_id);
    put_u64le(buf + 64, ranges[0].lo);
    put_u64le(buf + 72, ranges[0].hi);
    // The return value is the number of bytes written and sets the payload size: 64 + 16 x 1 = 80.
    return int(64 + 16 * n);
  };
  server_migration_test_set_hooks(&hooks);
  servertest::LogFile log(LOG_LEVEL_WARN);
  struct Case {
    int mode;
    uint32_t status;
    const char* text;
  };
  for (Case c : {Case{1, ERR_CONFIG, "migrate: source manifest scan failed"},
                 Case{2, ERR_CAPACITY, "migrate: source manifest exceeds MIG_WIRE_MAX_SEGMENTS windows"},
                 Case{3, ERR_CONFIG, "migrate: plan build failed"}}) {
    scan_mode = c.mode;
    a = call(f.e(), MSG_MIGRATION_OFFER, mig_head(48));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.text, c.text);
  }
  // All three failures have run by now, and only the overflow writes this log line.
  EXPECT_EQ(log.count("migrate_source_manifest_overflow"), 1);
  scan_mode = 0;
  a = call(f.e(), MSG_MIGRATION_OFFER, mig_head(48));
  ASSERT_EQ(a.type, MSG_REPLY_MIGRATION_OFFER);
  ASSERT_EQ(a.payload.size(), 80u);
  EXPECT_EQ(a.payload[8], 0x5C);
  EXPECT_EQ(get_u64le(a.payload.data() + 64), 1025u);
  EXPECT_EQ(get_u64le(a.payload.data() + 72), 2048u);
}

// With the real scan, plan and collector: an offer is planned against this node's own log (a window size other
// than 1,024 gets status 1 and no ranges), and a planned range pulls back as entries of this log's frames.
TEST_F(MigrationSource, OffersArePlannedAndPulledFromThisNodesLog) {
  history(6);
  // With no hooks registered, the scan, the plan, the encoder and the collector are all the real
  // ones and must agree with each other about this log.
  server_migration_test_set_hooks(nullptr);
  WalState* wal = f.e()->wal;
  uint64_t tail = wal_lane_last_written_seq(wal, 0);
  ASSERT_GE(tail, 6u);
  struct Case {
    uint32_t window_size, status, ranges;
  };
  SeqRange planned{};
  for (Case c : {Case{MIG_WINDOW_FRAMES, MIG_PLAN_USABLE, 1}, Case{512, MIG_PLAN_WINDOW_SIZE_DIFFERS, 0}}) {
    SCOPED_TRACE(c.window_size);
    MigOfferHeader offer{2, c.window_size, 0, 0};
    std::vector<uint8_t> req(MIG_OFFER_HEADER_BYTES);
    // The offer lists no windows, so nothing can be common and a usable plan has to cover the
    // whole retained log in one range, from the floor to the tail.
    ASSERT_EQ(mig_wire_offer_encode(req.data(), uint32_t(req.size()), &offer, nullptr, 0), 48);
    Answer a = call(f.e(), MSG_MIGRATION_OFFER, req);
    ASSERT_EQ(a.type, MSG_REPLY_MIGRATION_OFFER);
    MigPlanHeader plan{};
    // The decoder is given no capacity, so the vector is sized to MIG_WIRE_MAX_SEGMENTS up front.
    std::vector<SeqRange> ranges(MIG_WIRE_MAX_SEGMENTS);
    uint32_t n = 0;
    ASSERT_EQ(mig_wire_plan_decode(a.payload.data(), uint32_t(a.payload.size()), &plan, ranges.data(), &n), 0);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(n, c.ranges);
    EXPECT_EQ(plan.common, 0u);
    EXPECT_EQ(plan.source_node_id, f.e()->config.node_id);
    EXPECT_EQ(plan.source_window_size, MIG_WINDOW_FRAMES);
    EXPECT_EQ(plan.target, engine_loaded_log_position(f.e()));
    EXPECT_NE(plan.source_floor, 0u);
    if (n == 1) {
      EXPECT_EQ(ranges[0].lo, plan.source_floor);
      EXPECT_EQ(ranges[0].hi, tail);
      planned = ranges[0];
    }
  }
  // Set only by the usable case; still zero means that no range was planned and the pull below
  // would have nothing to ask for.
  ASSERT_NE(planned.lo, 0u);
  Answer a = call(f.e(), MSG_MIGRATION_RANGE_PULL, pull_req(planned.lo, planned.hi, 0), &source);
  ASSERT_EQ(a.type, MSG_REPLY_MIGRATION_RANGE_PULL);
  MigRangeReplyHeader reply{};
  const uint8_t* chunk = nullptr;
  ASSERT_EQ(mig_wire_range_reply_decode(a.payload.data(), uint32_t(a.payload.size()), &reply, &chunk), 0);
  ASSERT_EQ(reply.status, MIG_PULL_CHUNK);
  // The chunk must hold at least one whole entry before its first one is decoded.
  ASSERT_GE(reply.chunk_len, MIG_FRAME_ENTRY_BYTES);
  MigFrameEntry first{};
  mig_frame_entry_decode(chunk, &first);
  EXPECT_EQ(first.global_seq, planned.lo);
  // Holds for either outcome: last is 1 when this first chunk already reaches the total and 0 when
  // more chunks follow.
  EXPECT_EQ(reply.last, reply.offset + reply.chunk_len == reply.total ? 1 : 0);
}

// Through a fabric-port socket from a peer, under both ingress models: dispatch routes the migration ids here (not
// "unknown msg_type"); the event loop runs the record requests on its migrate worker.
struct MigrationSourceOverFabric : MigrationSource, ::testing::WithParamInterface<uint32_t> {};
SERVERTEST_BOTH_INGRESS_MODELS(MigrationSourceOverFabric);

TEST_P(MigrationSourceOverFabric, FabricPortRoutesTheRequests) {
  // The model is part of the engine's configuration, so it is set before the server is built from
  // that engine.
  servertest::IngressModelTest::use_model(f.e()->config);
  servertest::ServerUnderTest server(f.e(), SERVER_MODE_FABRIC, "127.0.0.1", servertest::TRUSTED_PEERS);
  servertest::Client client(server.port());
  servertest::Reply r = client.request(MSG_MIGRATION_RECORD_DIGEST, digest_req(1, 2, 0));
  ASSERT_EQ(r.type, MSG_REPLY_MIGRATION_RECORD_DIGEST);
  // Status 0 comes from the fake digest, since the fixture's hooks are still registered, and shows
  // that the request passed admission on its way through the server.
  EXPECT_EQ(get_u32le(r.payload.data() + 16), 0u);
  // Mode 2 is malformed. The same client then sends another request, so the error reply has to
  // leave the connection usable.
  r = client.request(MSG_MIGRATION_RECORD_PAGES, page_req(1, 5, 2));
  EXPECT_EQ(r.type, MSG_REPLY_ERROR);
  EXPECT_EQ(r.status, uint32_t(ERR_WIRE_PARSE));
  r = client.request(MSG_MIGRATION_RANGE_PULL, pull_req(1, 2, 0));
  EXPECT_EQ(r.type, MSG_REPLY_MIGRATION_RANGE_PULL);
}

}  // namespace
