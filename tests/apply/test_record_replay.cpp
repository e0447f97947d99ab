// Record replay for change export: after plain, two-phase, tiered, rejected and expired work every committed
// record comes out once and in log order, pages stitched at any limit or partition equal one big page, audit
// snapshots end at the engine's balances, malformed frames and arguments never crash, and the edge cases hold.
#include "apply/ledger_record_replay.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/ledger_engine_watermark.h"
#include "engine/transfer_test_support.h"
#include "support/apply_test_support.h"
#include "twophase/ledger_reserve_expiry.h"
#include "twophase/tiered_test_support.h"

namespace {

using namespace xfertest;

// 600 seconds expressed in nanoseconds, 600 * 1,000,000,000 = 600,000,000,000. The ULL suffixes
// keep the product in 64 bits, since it does not fit in 32.
constexpr uint64_t TTL_NS = 600ULL * 1000000000ULL;
// plain_workload lets this account appear in one request alone, an overdraft that must be refused.
// Finding it in the audit therefore shows that refused records are visited too.
constexpr uint64_t LIMITED = 9;

// A flat copy of one delivery. Nothing in it points back into the record handed to the callback,
// so whole runs can be kept, sorted and compared with == after the replay has returned.
struct Seen {
  uint32_t lane;
  uint64_t gseq, bseq;
  uint32_t item;
  std::string id;
  uint8_t phase;
  uint32_t status;
  uint64_t amount;
  uint64_t debit;
  // All nine fields take part, so two runs are equal only if lanes, both sequence numbers and item
  // indexes agree as well as the transfer data.
  bool operator==(const Seen& o) const {
    return std::tie(lane, gseq, bseq, item, id, phase, status, amount, debit) ==
           std::tie(o.lane, o.gseq, o.bseq, o.item, o.id, o.phase, o.status, o.amount, o.debit);
  }
};

// Record callback shared by the replay calls. `user` must point to a std::vector<Seen>; the cast
// has no check. The index inside the decoded record has to agree with the item index passed beside
// it, because paging resumes on that index.
void collect(uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t item, const LedgerWalDecoded* r, void* user) {
  EXPECT_EQ(r->index, item);
  // The identity is 32 raw bytes that may contain zeros, so the string is built with an explicit
  // length. Of the debit account just the 64-bit value read by get_u64le is kept, enough for the
  // small ids used here.
  static_cast<std::vector<Seen>*>(user)->push_back(
      Seen{lane, gseq, bseq, item, std::string(reinterpret_cast<const char*>(r->transfer_id), 32), r->phase, r->status,
           r->amount, get_u64le(r->debit_account_id)});
}

ReplayPageCursor page_cursor(uint32_t limit) {
  // Zeroing matters: a zero resume seq starts at the oldest retained frame, and a zero bound,
  // partition count or skip budget leaves that restriction off. Callers then set the fields their
  // case needs.
  ReplayPageCursor c{};
  c.limit = limit;
  return c;
}

// Fetches one page and checks the rules that hold for each page. The cursor comes in by value, so
// the caller's copy does not advance; whoever wants the next page must take the position from
// `out`, as paged does.
std::vector<Seen> one_page(LedgerEngine* e, ReplayPageCursor c, ReplayPageResult* out = nullptr) {
  std::vector<Seen> seen;
  ReplayPageResult r{};
  uint64_t n = engine_replay_records_page(e, &c, collect, &seen, &r);
  // With a frame callback the page count includes frames that go to that callback and never reach
  // `seen`, so the two sizes can be compared only without one.
  if (c.frame_callback == nullptr) {
    EXPECT_EQ(n, seen.size());
  }
  EXPECT_EQ(r.records, n);
  // The result carries the position twice, and the two must agree whatever way the page ended,
  // empty pages included.
  EXPECT_EQ(r.position_seq, r.position_seq_copy);
  if (out != nullptr) *out = r;
  return seen;
}

// Pages of `limit` from the start until one ends without the more flag (bounded), stitched together.
std::vector<Seen> paged(LedgerEngine* e, ReplayPageCursor c, size_t max_pages, uint64_t* budget_pages = nullptr) {
  std::vector<Seen> all;
  for (size_t page = 0; page < max_pages; page++) {
    ReplayPageResult r{};
    std::vector<Seen> got = one_page(e, c, &r);
    all.insert(all.end(), got.begin(), got.end());
    // Recognises a page that delivered nothing yet moved past a whole frame, which is how a page
    // ended by the skip budget looks. The counter is added to and not reset, so the four partition
    // readers can share one total.
    if (budget_pages != nullptr && r.more != 0 && r.records == 0 && r.position_item_index == REPLAY_ITEM_ALL) {
      ++*budget_pages;
    }
    // This test has to come before the progress check below: a last page may be empty and stay
    // where it was, which is fine once the more flag is down.
    if (r.more == 0) return all;
    // A page with the more flag that made no progress would return the same position again, and
    // the loop would repeat it until max_pages ran out.
    EXPECT_TRUE(r.records != 0 || r.frames_skipped != 0) << "a page with the more flag moved nowhere";
    // Both halves of the position are needed because a page may end inside a frame. With limit 2
    // and a six-record frame the first page stops at item 1; the next resumes at the same seq
    // after item 1 and gets items 2 and 3.
    c.resume_seq = r.position_seq;
    c.resume_item_index = r.position_item_index;
  }
  ADD_FAILURE() << "paging did not end within " << max_pages << " pages";
  return all;
}

// The committed data frames' identities as the log's own visitor reads them: (seq, identity, phase) of every
// record outside expiry frames, and (seq, identity) of every expiry record.
void expect_matches_log(LedgerEngine* e, const std::vector<Seen>& all) {
  // Multisets, so that a record delivered twice in one frame makes the two sides differ. Plain
  // sets would fold the repeat and let it pass.
  std::multiset<std::tuple<uint64_t, std::string, uint8_t>> want, got;
  // Sets are right for expiries: a hold with two legs is delivered as two records with the same
  // seq and identity, and they must fold into one entry to match the single expiry record in the
  // log.
  std::set<std::pair<uint64_t, std::string>> want_expired, got_expired;
  for (const WalRecordSeen& s : wal_records(e->wal)) {
    std::string id(reinterpret_cast<const char*>(s.record.transfer_id), 32);
    if (s.kind == TRANSFER_FRAME_KIND_RESERVE_EXPIRE) {
      want_expired.insert({s.seq, id});
    } else {
      want.insert({s.seq, id, s.record.phase});
    }
  }
  // Which deliveries count as expiries is decided by the frame's seq in the log, not by the phase
  // they arrive with. The phase can then be checked on its own below.
  std::set<uint64_t> expiry_seqs;
  for (const auto& w : want_expired)
    expiry_seqs.insert(w.first);
  for (const Seen& s : all) {
    if (expiry_seqs.count(s.bseq) != 0) {
      EXPECT_EQ(s.phase, PHASE_EXPIRED);
      got_expired.insert({s.bseq, s.id});
    } else {
      got.insert({s.bseq, s.id, s.phase});
    }
  }
  EXPECT_EQ(want, got);
  EXPECT_EQ(want_expired, got_expired);
}

// Demands strictly rising (gseq, item) pairs, so it also catches a position delivered twice. (7,
// 2) after (7, 1) and (8, 0) after (7, 5) pass; (7, 1) after (7, 1) fails. Lists of zero or one
// record pass untested.
void expect_log_order(const std::vector<Seen>& all) {
  for (size_t i = 1; i < all.size(); i++) {
    bool later = all[i].gseq > all[i - 1].gseq || (all[i].gseq == all[i - 1].gseq && all[i].item > all[i - 1].item);
    EXPECT_TRUE(later) << "record " << i << " at (" << all[i].gseq << ", " << all[i].item << ") after ("
                       << all[i - 1].gseq << ", " << all[i - 1].item << ")";
  }
}

struct AuditCollect {
  // Balances by (account, ledger, currency). Each audit call overwrites the entry, so after the
  // run it holds the balances reported with the last record that touched the account.
  std::map<std::tuple<uint64_t, uint32_t, uint32_t>, std::vector<int64_t>> last;
  uint64_t calls = 0;
};

void audit_collect(const LedgerWalDecoded* r, const int64_t d[4], const int64_t c[4], void* user) {
  AuditCollect* a = static_cast<AuditCollect*>(user);
  a->calls++;
  // Both arrays hold credits posted, debits posted, credits pending and debits pending, in that
  // order; check_replay builds its expected vector the same way.
  a->last[{get_u64le(r->debit_account_id), r->ledger_id, r->currency_id}] = {d[0], d[1], d[2], d[3]};
  a->last[{get_u64le(r->credit_account_id), r->ledger_id, r->currency_id}] = {c[0], c[1], c[2], c[3]};
}

// Replay, pages at several limits, audit: the checks every workload gets.
void check_replay(LedgerEngine* e, TransferEngine& f, const std::vector<uint64_t>& accounts) {
  std::vector<Seen> all;
  uint64_t n = engine_replay_records(e, collect, &all);
  ASSERT_EQ(n, all.size());
  // Guards the comparisons below against passing on an empty or nearly empty replay. A failed
  // ASSERT leaves this helper only, and the calling test goes on.
  ASSERT_GT(n, 4u);
  expect_log_order(all);
  expect_matches_log(e, all);
  // The workload must really contain an expired and a pending record, or the equality checks would
  // say nothing about those two phases.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Seen& s) { return s.phase == PHASE_EXPIRED; }));
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Seen& s) { return s.phase == PHASE_PENDING; }));
  EXPECT_EQ(one_page(e, page_cursor(1u << 30)), all) << "one big page";
  for (uint32_t limit : {1u, 2u, 3u, 5u})
    EXPECT_EQ(paged(e, page_cursor(limit), all.size() + 4), all) << "pages of " << limit;

  AuditCollect audit;
  // Rejected, pending and expired records are counted here too: the audit must call back once for
  // each record the replay delivered, not just for those that moved money.
  EXPECT_EQ(engine_build_audit_snapshots(e, audit_collect, &audit), n);
  EXPECT_EQ(audit.calls, n);
  for (uint64_t id : accounts) {
    // The engine's live account is the reference. Each listed account must be named by at least
    // one record, otherwise the lookup fails before balances are compared.
    AccountRecord r = f.record(id);
    auto it = audit.last.find({id, LEDGER, CURRENCY});
    ASSERT_NE(it, audit.last.end()) << "account " << id;
    std::vector<int64_t> want = {int64_t(acct_get_u64(&r, AccountRecord::CREDITS_POSTED)),
                                 int64_t(acct_get_u64(&r, AccountRecord::DEBITS_POSTED)),
                                 int64_t(acct_get_u64(&r, AccountRecord::CREDITS_PENDING)),
                                 int64_t(acct_get_u64(&r, AccountRecord::DEBITS_PENDING))};
    EXPECT_EQ(it->second, want) << "account " << id;
  }
}

// Writes the mixed history used by three tests: a batch, a retry, a refusal, a single transfer,
// and four holds that end committed, rolled back, expired and still open. It returns void because
// the ASSERT macros need that.
void plain_workload(TransferEngine& leader, std::vector<TransferResult>* batch_results) {
  LedgerRecord ledger{};
  ledger.ledger_id = LEDGER;
  ledger.currency = CURRENCY;
  ledger.active = 1;
  uint32_t id_out = 0;
  ASSERT_EQ(ledger_directory_create_exact(&leader.e()->ledgers, &ledger, &id_out), OK);
  // Set before the holds are taken, so that they get a deadline from this ledger's expiry time;
  // the expiry step at the end of this function depends on one.
  ASSERT_EQ(ledger_directory_set_expiry(&leader.e()->ledgers, LEDGER, TTL_NS), OK);
  for (uint64_t id = 1; id <= 4; id++)
    leader.account(id);
  leader.account(LIMITED, 0);
  std::vector<TransferRequest> batch;
  // Gives the transfers 1->2, 2->3, 3->4 and the same three again, with amounts 10 to 15. They go
  // in as one batch, so the log gets one frame with six items, which the resume test relies on.
  for (int i = 0; i < 6; i++)
    batch.push_back(req("p-" + std::to_string(i), 1 + i % 3, 2 + i % 3, 10 + i));
  batch_results->resize(batch.size());
  std::vector<uint32_t> statuses(batch.size());
  ASSERT_EQ(
      engine_transfer_batch(leader.e(), batch.data(), uint32_t(batch.size()), batch_results->data(), statuses.data()),
      OK);
  EXPECT_EQ(post(leader.e(), batch[0]).result.duplicate, 1) << "a retry writes nothing";
  // The refusal still leaves a record with a non-zero status in the log, and the first test looks
  // for it.
  EXPECT_NE(post(leader.e(), req("overdraft", LIMITED, 1, 5)).status, OK);
  ASSERT_EQ(post(leader.e(), req("single", 3, 4, 7)).status, OK);
  TransferResult held[4];
  const char* names[4] = {"r-commit", "r-roll", "r-expire", "r-open"};
  for (int i = 0; i < 4; i++) {
    // The held amounts are 40, 35, 30 and 25, all different, so mixing up two holds would show in
    // the pending balances.
    TransferRequest r = req(names[i], 1, 2, 40 - 5 * i);
    ASSERT_EQ(engine_reserve(leader.e(), &r, &held[i]), OK) << names[i];
  }
  TransferResult answer{};
  ASSERT_EQ(engine_commit(leader.e(), &answer, held[0].identity), OK);
  ASSERT_EQ(engine_rollback(leader.e(), &answer, held[1].identity), OK);
  PartitionIndex* index = &leader.e()->partition_index;
  uint32_t p = partition_id_from_digest(held[3].identity, index->partition_count);
  // The index entries are read and changed directly below, so the partition that owns the open
  // hold stays locked until its new deadline is stored.
  partition_lock(&index->slabs[p]);
  PartitionEntry* open = partition_probe(index, held[3].identity, p);
  uint32_t q = partition_id_from_digest(held[2].identity, index->partition_count);
  uint64_t deadline = 0;
  // Both identities may fall into the same partition. Its lock is then already held and must be
  // neither taken a second time nor released early, hence the same condition on the unlock.
  if (q != p) partition_lock(&index->slabs[q]);
  deadline = partition_probe(index, held[2].identity, q)->deadline;
  if (q != p) partition_unlock(&index->slabs[q]);
  // Moves the open hold 60000 * 65536 = 3,932,160,000 units past the other one's deadline. The two
  // were reserved moments apart, so without this the pass below could expire both.
  open->deadline = deadline + (uint64_t(60000) << 16);
  partition_unlock(&index->slabs[p]);
  // Runs one unit after the deadline of r-expire, far short of the moved one. r-expire is
  // therefore due while r-open stays pending.
  EXPECT_EQ(engine_reserve_expiry_pass(leader.e(), deadline + 1, 0), 0);
}

TEST(RecordReplay, PlainTwoPhaseRejectionsAndExpiriesReplayOnceInOrder) {
  TransferEngine leader;
  std::vector<TransferResult> results;
  plain_workload(leader, &results);
  check_replay(leader.e(), leader, {1, 2, 3, 4, LIMITED});
  // check_replay keeps its list to itself, so the log is replayed again here to look at the
  // statuses.
  std::vector<Seen> all;
  engine_replay_records(leader.e(), collect, &all);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Seen& s) { return s.status != 0; })) << "the rejection";
}

TEST(RecordReplay, TieredWorkReplaysOnceInOrder) {
  tieredtest::TieredFixture leader;
  leader.run_every_outcome();
  check_replay(leader.e(), leader.f, {tieredtest::DP, tieredtest::CP, tieredtest::DS, tieredtest::CS});
}

TEST(RecordReplay, ResumeBoundStopFlagAndPartitions) {
  TransferEngine leader;
  std::vector<TransferResult> results;
  plain_workload(leader, &results);
  LedgerEngine* e = leader.e();
  std::vector<Seen> all;
  engine_replay_records(e, collect, &all);
  ASSERT_FALSE(all.empty());

  // Resumed at (S, first item) of a frame of three or more records: the next two come first.
  size_t start = 0;
  // Finds the first place where a record and the one two further on share a frame; log order puts
  // the middle one in it too. The size test comes first and keeps all[start + 2] in range.
  while (start + 2 < all.size() && all[start + 2].gseq != all[start].gseq)
    start++;
  ASSERT_LT(start + 2, all.size()) << "the batch frame holds six records";
  // The resume position names the last record already delivered, so the page begins after it. With
  // limit 2 it must bring exactly the two records that follow.
  ReplayPageCursor c = page_cursor(2);
  c.resume_seq = all[start].gseq;
  c.resume_item_index = all[start].item;
  std::vector<Seen> got = one_page(e, c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], all[start + 1]);
  EXPECT_EQ(got[1], all[start + 2]);

  // A bound equal to a wholly delivered resume seq: empty page.
  ReplayPageResult r{};
  c = page_cursor(10);
  // Equality is the lowest bound a cursor may have; a bound below the resume seq is refused as a
  // bad argument, as the malformed-arguments test shows.
  c.resume_seq = c.bound_seq = all[start].gseq;
  c.resume_item_index = REPLAY_ITEM_ALL;
  EXPECT_TRUE(one_page(e, c, &r).empty());
  EXPECT_EQ(r.more, 0);

  // A set stop flag ends the page after one delivery, without the more flag.
  std::atomic<int32_t> stop{1};
  c = page_cursor(100);
  c.stop_flag = &stop;
  // The flag was up before the call, yet one record arrives: it takes effect after a delivery.
  // Since the more flag is down as well, a caller that stops a page cannot read more == 0 as the
  // end of the log.
  EXPECT_EQ(one_page(e, c, &r).size(), 1u);
  EXPECT_EQ(r.more, 0);

  // Four partitions: each reader gets exactly the frames whose seq falls to it; a skip budget of one frame
  // ends pages that met only other partitions' frames, with the position past them.
  for (uint32_t budget : {0u, 1u}) {
    std::vector<Seen> merged;
    uint64_t budget_pages = 0;
    for (uint32_t p = 0; p < 4; p++) {
      ReplayPageCursor pc = page_cursor(3);
      pc.partition_count = 4;
      pc.partition_index = p;
      pc.skip_budget = budget;
      // Needs a far higher page limit than plain paging: with a budget of one frame, a page may do
      // no more than step over one frame of another partition.
      std::vector<Seen> part = paged(e, pc, 4 * all.size() + 8, &budget_pages);
      // A frame belongs to the partition given by its seq modulo the count, so seq 10 of four
      // partitions goes to reader 2.
      for (const Seen& s : part)
        EXPECT_EQ(s.gseq % 4, p);
      merged.insert(merged.end(), part.begin(), part.end());
    }
    // Each part is in log order, but the parts were joined partition by partition. Sorting by
    // (gseq, item) restores the log order, and equality with `all` then proves that no record was
    // lost or read by two partitions.
    std::sort(merged.begin(), merged.end(),
              [](const Seen& a, const Seen& b) { return std::tie(a.gseq, a.item) < std::tie(b.gseq, b.item); });
    EXPECT_EQ(merged, all) << "budget " << budget;
    if (budget == 1) {
      EXPECT_GT(budget_pages, 0u) << "a page ended on the skip budget alone";
    }
  }
}

TEST(RecordReplay, FrameCallbackDeliversMetadataFramesAndPagesThroughThem) {
  TransferEngine leader;
  std::vector<TransferResult> results;
  plain_workload(leader, &results);
  // A metadata and a configuration frame between transfers.
  const uint8_t body[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint64_t meta_seq = wal_metadata_submit_and_wait_ex(leader.w(), 3, 0, body, sizeof(body), 0);
  ASSERT_NE(meta_seq, 0u);
  uint64_t config_seq = wal_config_submit_and_wait(leader.w(), 0, body, sizeof(body));
  ASSERT_NE(config_seq, 0u);
  for (uint64_t seq : {meta_seq, config_seq})
    engine_note_frame_applied(leader.e(), seq);
  // The two frames were put straight into the log, so the test does the applied bookkeeping
  // itself: both are noted first, then the higher seq is published.
  engine_publish_batch_seq_nostate(leader.e(), config_seq);
  // A transfer behind the two frames proves that a page goes on through them instead of ending
  // there.
  ASSERT_EQ(post(leader.e(), req("after-frames", 3, 4, 2)).status, OK);
  struct Frames {
    std::vector<std::pair<uint64_t, uint8_t>> seen;
  };
  // The lambda captures nothing, so it can serve as a plain function pointer; its state comes in
  // through the `data` argument as a Frames*.
  auto on_frame = [](uint32_t, uint64_t g, uint64_t, uint32_t zero, uint8_t type, uint8_t kind, uint64_t g2,
                     const uint8_t* payload, uint32_t len, void* data) {
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(g, g2);
    EXPECT_NE(payload, nullptr);
    if (type == WAL_FRAME_TYPE_METADATA) {
      EXPECT_EQ(kind, 3u);
      EXPECT_EQ(len, 12u) << "the decoded body";
    }
    static_cast<Frames*>(data)->seen.push_back({g, type});
  };
  Frames big, small;
  ReplayPageCursor c = page_cursor(1u << 30);
  c.frame_callback = on_frame;
  c.frame_callback_data = &big;
  std::vector<Seen> records = one_page(leader.e(), c);
  std::vector<std::pair<uint64_t, uint8_t>> want = {{meta_seq, WAL_FRAME_TYPE_METADATA},
                                                    {config_seq, WAL_FRAME_TYPE_CONFIG}};
  EXPECT_EQ(big.seen, want);
  ASSERT_FALSE(records.empty());
  EXPECT_GT(records.back().gseq, config_seq) << "the transfer after the frames";
  // Limit 1 counts frames too; stitched pages give the same records and frames.
  c.limit = 1;
  c.frame_callback_data = &small;
  // Frames use up the limit as records do, so at limit 1 there may be one page for each record and
  // each frame, plus a few spare.
  std::vector<Seen> stitched = paged(leader.e(), c, records.size() + big.seen.size() + 4);
  EXPECT_EQ(stitched, records);
  EXPECT_EQ(small.seen, big.seen);
}

// ---------------------------------------------------------------------------------------------------------
// Hand-made frames.

uint64_t submit(LedgerEngine* e, uint8_t type, int32_t kind, const std::vector<uint8_t>& payload, uint32_t count) {
  // Puts any payload into the log, well formed or not, and marks it applied without touching
  // accounts. It returns 0 when no batch could be allocated, which callers treat as a failure.
  WalSubmitBatch* b = wal_batch_alloc(e->wal, uint32_t(payload.size()));
  if (b == nullptr) return 0;
  b->lane = 0;
  b->frame_type = type;
  // This field does double duty: it holds either a frame kind constant or, for a frame with a
  // single record, the ledger id itself.
  b->ledger_id = kind;
  b->count = count;
  b->payload_len = uint32_t(payload.size());
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) memcpy(b->payload, payload.data(), payload.size());
  uint64_t seq = wal_submit_and_wait(e->wal, b);
  // The batch stays with the caller after the wait, so it is released here, once the log is done
  // with it.
  wal_batch_free(e->wal, b);
  engine_note_frame_applied(e, seq);
  engine_publish_batch_seq_nostate(e, seq);
  return seq;
}

std::vector<uint8_t> packed(const std::string& txn, uint8_t phase, uint32_t status, uint64_t amount, uint8_t tag) {
  TransferRequest r = req(txn, 1, 2, amount);
  uint8_t id[32];
  // The identity is 32 copies of the tag and does not depend on the transaction id, so a test
  // decides by the tag alone whether two records are duplicates.
  memset(id, tag, sizeof(id));
  std::vector<uint8_t> out(200);
  size_t len = 0;
  EXPECT_EQ(ledger_wal_record_pack(&r, phase, status, 77, out.data(), out.size(), id, &len), 0);
  out.resize(len);
  return out;
}

// Appends one list element: a two-byte little-endian length, then the bytes. A 40-byte element
// starts with 28 00. The size must fit in 16 bits, because the cast would cut a larger one.
void push_element(std::vector<uint8_t>* list, const std::vector<uint8_t>& element) {
  uint8_t prefix[2];
  put_u16le(prefix, uint16_t(element.size()));
  list->insert(list->end(), prefix, prefix + 2);
  list->insert(list->end(), element.begin(), element.end());
}

// Builds one expiry record with 0, 1 or 2 legs; the buffer is sized for two. Leg 0 moves 10 from
// account 1 to 3, leg 1 moves 20 from account 2 to 4, and no legs stands for a hold that was not
// found.
std::vector<uint8_t> expiry(uint8_t tag, uint64_t reserve_seq, uint8_t legs) {
  ReserveExpiryItem item{};
  memset(item.transfer_id, tag, 32);
  item.reserve_seq = reserve_seq;
  item.deadline = 5;
  item.expiry_time = 1000 + tag;
  item.leg_count = legs;
  item.ledger_id = LEDGER;
  item.currency_id = CURRENCY;
  item.txn_id_len = 2;
  memcpy(item.txn_id, "tx", 2);
  for (uint8_t l = 0; l < legs; l++) {
    put_account_id(item.legs[l].debit_account, 1 + l);
    put_account_id(item.legs[l].credit_account, 3 + l);
    item.legs[l].amount = 10 * (l + 1);
  }
  std::vector<uint8_t> out(ReserveExpireRecord::TWO_LEGS_BYTES);
  size_t len = reserve_expire_record_encode(&item, out.data(), out.size());
  EXPECT_NE(len, 0u);
  out.resize(len);
  return out;
}

TEST(RecordReplay, InFrameDuplicatesAndExpiryForms) {
  TransferEngine leader;
  LedgerEngine* e = leader.e();
  // A batch frame repeating one posted record: the repeat is passed over but keeps its item index.
  std::vector<uint8_t> batch;
  push_element(&batch, packed("x", PHASE_POSTED, 0, 5, 0xA1));
  push_element(&batch, packed("x", PHASE_POSTED, 0, 5, 0xA1));
  push_element(&batch, packed("y", PHASE_POSTED, 0, 6, 0xA2));
  uint64_t batch_seq = submit(e, WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_BATCH, batch, 3);
  // An expiry frame: a plain hold, a tiered hold, the plain one again, and a hold that was not found.
  std::vector<uint8_t> expiries;
  push_element(&expiries, expiry(0xB1, 3, 1));
  push_element(&expiries, expiry(0xB2, 4, 2));
  push_element(&expiries, expiry(0xB1, 3, 1));
  push_element(&expiries, expiry(0xB3, 5, 0));
  uint64_t expiry_seq = submit(e, WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_RESERVE_EXPIRE, expiries, 4);
  ASSERT_NE(batch_seq, 0u);
  ASSERT_NE(expiry_seq, 0u);

  std::vector<Seen> all;
  // Two records from the batch, whose second element is a repeat, and four from the expiry frame.
  ASSERT_EQ(engine_replay_records(e, collect, &all), 6u);
  EXPECT_EQ(all[0].item, 0u);
  EXPECT_EQ(all[1].item, 2u);
  EXPECT_EQ(all[1].amount, 6u);
  struct Want {
    uint32_t item;
    uint8_t tag;
    uint64_t amount;
    uint64_t debit;
  } want[] = {{0, 0xB1, 10, 1}, {1, 0xB2, 10, 1}, {2, 0xB2, 20, 2}, {4, 0xB3, 0, 0}};
  for (size_t i = 0; i < 4; i++) {
    const Seen& s = all[2 + i];
    EXPECT_EQ(s.gseq, expiry_seq);
    EXPECT_EQ(s.item, want[i].item) << i;
    EXPECT_EQ(s.phase, PHASE_EXPIRED) << i;
    // The cast is needed where char is signed, since a byte such as 0xB1 would otherwise come out
    // negative.
    EXPECT_EQ(uint8_t(s.id[0]), want[i].tag) << i;
    EXPECT_EQ(s.amount, want[i].amount) << i;
    EXPECT_EQ(s.debit, want[i].debit) << i;
  }
  // Resuming inside the expiry frame after item 1 gives item 2 next.
  ReplayPageCursor c = page_cursor(1);
  c.resume_seq = expiry_seq;
  // Item 1 is the first leg of the two-leg hold, so this page starts between two records of one
  // hold.
  c.resume_item_index = 1;
  std::vector<Seen> next = one_page(e, c);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].item, 2u);
}

TEST(RecordReplay, MalformedFramesAndArgumentsNeverCrash) {
  applytest::LogCapture logs;
  TransferEngine leader;
  LedgerEngine* e = leader.e();
  // The prefix FF 7F announces 0x7FFF = 32767 bytes, but three follow. A reader that trusted it
  // would run past the payload.
  std::vector<uint8_t> overrun = {0xFF, 0x7F, 1, 2, 3};
  std::vector<uint8_t> zero_len = {0, 0, 1, 2};
  std::vector<uint8_t> short_record(50, 0x11);
  std::vector<uint8_t> bad_groups;
  push_element(&bad_groups, std::vector<uint8_t>(90, 0xEE));  // a group whose inner lengths make no sense
  std::vector<uint8_t> bad_expiry;
  push_element(&bad_expiry, std::vector<uint8_t>(61, 0x22));  // no valid expiry length
  std::vector<uint8_t> garbage_pair;
  push_element(&garbage_pair, std::vector<uint8_t>(40, 0x33));
  struct Case {
    int32_t kind;
    const std::vector<uint8_t>* payload;
  } cases[] = {{TRANSFER_FRAME_KIND_BATCH, &overrun},
               {TRANSFER_FRAME_KIND_BATCH, &zero_len},
               {TRANSFER_FRAME_KIND_GROUPS, &bad_groups},
               {TRANSFER_FRAME_KIND_GROUPS, &overrun},
               {TRANSFER_FRAME_KIND_RESERVE_EXPIRE, &bad_expiry},
               {TRANSFER_FRAME_KIND_RESERVE_EXPIRE, &overrun},
               {TRANSFER_FRAME_KIND_TIERED_PAIR, &garbage_pair},
               {int32_t(LEDGER), &short_record},
               {-7, &short_record},
               {TRANSFER_FRAME_KIND_NOOP, &short_record}};
  // The log takes these payloads without judging their contents, so it is the replay that has to
  // cope with them.
  for (const Case& k : cases)
    ASSERT_NE(submit(e, WAL_FRAME_TYPE_DATA, k.kind, *k.payload, 1), 0u) << k.kind;
  std::vector<uint8_t> good;
  push_element(&good, packed("after", PHASE_POSTED, 0, 9, 0xC1));
  uint64_t good_seq = submit(e, WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_BATCH, good, 1);
  std::vector<uint8_t> bad_meta(24, 0x44);
  uint64_t meta_seq = submit(e, WAL_FRAME_TYPE_METADATA, 0, bad_meta, 1);
  std::vector<uint8_t> last;
  push_element(&last, packed("last", PHASE_POSTED, 0, 4, 0xC2));
  uint64_t last_seq = submit(e, WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_BATCH, last, 1);
  ASSERT_TRUE(good_seq != 0 && meta_seq != 0 && last_seq != 0);

  // Nothing malformed yields a record; the sound ones around them do.
  std::vector<Seen> all;
  // Ten malformed frames add nothing to the count; the two sound batches give one record each.
  ASSERT_EQ(engine_replay_records(e, collect, &all), 2u);
  EXPECT_EQ(all[0].gseq, good_seq);
  EXPECT_EQ(all[1].gseq, last_seq);
  // Without a frame callback the malformed metadata frame is not looked at.
  EXPECT_EQ(one_page(e, page_cursor(10)), all);
  // With one, the page ends before it and holds the position at the last delivery.
  ReplayPageResult r{};
  ReplayPageCursor c = page_cursor(10);
  c.frame_callback = [](uint32_t, uint64_t, uint64_t, uint32_t, uint8_t, uint8_t, uint64_t, const uint8_t*, uint32_t,
                        void*) { ADD_FAILURE() << "a malformed metadata frame was delivered"; };
  std::vector<Seen> held = one_page(e, c, &r);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(r.position_seq, good_seq);
  // The more flag is down although a sound batch follows, so a reader that loops on it ends here
  // instead of asking for the same page forever.
  EXPECT_EQ(r.more, 0);
  ASSERT_EQ(logs.of("metadata_decode_failed").size(), 1u);
  EXPECT_NE(logs.of("metadata_decode_failed")[0].message.find("cursor held at this position"), std::string::npos);

  // Missing or bad arguments: 0, nothing delivered, the result zeroed.
  ReplayPageResult dirty;
  // Filled with a non-zero pattern so that a result the call never wrote cannot pass for a zeroed
  // one.
  memset(&dirty, 0xAB, sizeof(dirty));
  std::vector<Seen> none;
  ReplayPageCursor ok = page_cursor(10);
  ReplayPageCursor zero_limit = page_cursor(0);
  ReplayPageCursor below = page_cursor(10);
  below.resume_seq = 5;
  below.bound_seq = 4;
  ReplayPageCursor bad_partition = page_cursor(10);
  bad_partition.partition_count = 4;
  bad_partition.partition_index = 4;
  EXPECT_EQ(engine_replay_records_page(nullptr, &ok, collect, &none, &dirty), 0u);
  EXPECT_EQ(dirty.records, 0u);
  EXPECT_EQ(engine_replay_records_page(e, nullptr, collect, &none, &r), 0u);
  EXPECT_EQ(engine_replay_records_page(e, &ok, nullptr, &none, &r), 0u);
  EXPECT_EQ(engine_replay_records_page(e, &ok, collect, &none, nullptr), 0u);
  // A limit of 0, a bound of 4 under a resume seq of 5, and partition index 4 of 4, where valid
  // indexes run from 0 to 3.
  for (const ReplayPageCursor* bad : {&zero_limit, &below, &bad_partition}) {
    memset(&dirty, 0xAB, sizeof(dirty));
    EXPECT_EQ(engine_replay_records_page(e, bad, collect, &none, &dirty), 0u);
    EXPECT_EQ(dirty.records, 0u);
    EXPECT_EQ(dirty.more, 0);
  }
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(engine_replay_records(nullptr, collect, &none), 0u);
  EXPECT_EQ(engine_replay_records(e, nullptr, &none), 0u);
  EXPECT_EQ(engine_build_audit_snapshots(e, nullptr, nullptr), 0u);
}

TEST(RecordReplay, ReclaimedFramesAreReportedNotSkipped) {
  test_support::TempDir dir{"replay"};
  NodeConfig c = opentest::test_config(dir.path);
  // Small segments let a few hundred one-record frames fill the first one, so there is a whole
  // segment to reclaim.
  c.wal_segment_bytes = 64 * 1024;
  c.wal_max_payload_bytes = 16 * 1024;
  std::unique_ptr<LedgerEngine> engine = std::make_unique<LedgerEngine>();
  char err[512] = {};
  ASSERT_EQ(ledger_init(engine.get(), &c, err, sizeof(err)), 0) << err;
  LedgerEngine* e = engine.get();
  std::vector<uint8_t> record;
  // Runs until seq 1 is gone from the log, with 400 frames as the upper limit. Reclaiming is asked
  // for once, after 301 frames.
  for (int i = 0; i < 400 && wal_oldest_retained_seq(e->wal, 0) <= 1; i++) {
    std::vector<uint8_t> list;
    push_element(&list, packed("r" + std::to_string(i), PHASE_POSTED, 0, 1, uint8_t(i)));
    ASSERT_NE(submit(e, WAL_FRAME_TYPE_DATA, TRANSFER_FRAME_KIND_BATCH, list, 1), 0u);
    if (i == 300) wal_reclaim_segments(e->wal, 200);
  }
  uint64_t oldest = wal_oldest_retained_seq(e->wal, 0);
  // More than 2 is required so that oldest - 1, used as a resume seq below, is neither 0, which
  // would mean the start, nor the frame already tried.
  ASSERT_GT(oldest, 2u) << "the first segment was reclaimed";

  // Resumed inside a reclaimed frame: reported, nothing delivered.
  ReplayPageResult r{};
  ReplayPageCursor pc = page_cursor(10);
  pc.resume_seq = 1;
  pc.resume_item_index = 0;
  EXPECT_TRUE(one_page(e, pc, &r).empty());
  // The frame at seq 1 may have held items after item 0, and that can no longer be found out, so
  // the seq is reported instead of quietly moving on.
  EXPECT_EQ(r.reclaimed_seq, 1u);
  // Resumed right below the oldest frame with that frame delivered whole: nothing is lost.
  pc.resume_seq = oldest - 1;
  pc.resume_item_index = REPLAY_ITEM_ALL;
  std::vector<Seen> got = one_page(e, pc, &r);
  EXPECT_EQ(r.reclaimed_seq, 0u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].gseq, oldest);
  // From the start (resume 0): the oldest retained frame.
  got = one_page(e, page_cursor(1), &r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].gseq, oldest);
  // Audit balances from a log that lost its first frames would be wrong: refused.
  AuditCollect audit;
  EXPECT_EQ(engine_build_audit_snapshots(e, audit_collect, &audit), 0u);
  // The engine is shut down while its directory still exists: `dir` was declared first, so it is
  // destroyed last.
  ledger_shutdown(e);
}

}  // namespace
