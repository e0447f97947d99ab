// The checkpoint mirror's apply: a mirror fed the live engine's committed frames one by one reaches the live state;
// the replay's limits (target, deadline, identity budget) and its counters; the parallel window's split, ordering,
// refusals and generation wrap; and a parallel apply of the same frames ending where the serial one does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checkpoint/ledger_mirror_apply.h"
#include "engine/ledger_engine_fingerprint.h"
#include "foundation/ledger_endian.h"
#include "support/apply_test_support.h"
#include "support/node_api.h"
#include "support/snapshot_test_support.h"
#include "wal/ledger_wal_record.h"

namespace {

using namespace snaptest;
using applytest::slurp;

constexpr uint64_t WIDE_FIRST = 100;  // accounts 100..163 on ledger 1, for transfers that rarely share an account
constexpr uint64_t WIDE_COUNT = 64;

// A mirror engine: a private engine opened as a checkpoint mirror.
std::unique_ptr<TransferEngine> open_mirror() {
  // The flag goes into the options before construction, since the engine takes them in its
  // constructor; the expectation below reads it back from the engine itself.
  EngineOptions o;
  o.mirror = true;
  auto m = std::make_unique<TransferEngine>(o);
  EXPECT_EQ(m->e()->mirror, 1u);
  return m;
}

// The registry, a spread of accounts and a mixed load: plain and batched transfers, holds with commits and
// rollbacks, tiered holds and transfers, and batches over the wide accounts.
void live_load(TransferEngine& live, uint32_t seed) {
  // The registry comes first because the accounts created next name LEDGER, and the transfers
  // after them name those accounts.
  setup_registry(live);
  uint64_t ts = engine_hlc_now(live.e());
  for (uint64_t id = WIDE_FIRST; id < WIDE_FIRST + WIDE_COUNT; id++)
    commit_meta(live, META_KIND_ACCOUNT_CREATE, account_body(id, LEDGER, 0, INT64_MIN / 2, ts));
  // A fixed seed repeats the same account picks and amounts on each run; the timestamps still come
  // from the clock.
  std::mt19937 rng(seed);
  for (int round = 0; round < 6; round++) {
    // Adding the round gives each round its own stream: seed 7 uses 7 to 12.
    write_load(live, seed + round, 25, nullptr);
    std::vector<TransferRequest> batch;
    for (int i = 0; i < 40; i++) {
      // Debit and credit are drawn independently, so a transfer can name one account twice. The
      // statuses are not checked here: the tests compare the mirror with whatever the live engine
      // ended up with, not with an expected outcome per request.
      uint64_t d = WIDE_FIRST + rng() % WIDE_COUNT, c = WIDE_FIRST + rng() % WIDE_COUNT;
      // Round and index make each name unique within the load, so the retry of batch[0] below is
      // the one deliberate repeat among these names.
      batch.push_back(req("w" + std::to_string(round) + "-" + std::to_string(i), d, c, 1 + rng() % 90));
    }
    std::vector<TransferResult> results(batch.size());
    std::vector<uint32_t> statuses(batch.size());
    engine_transfer_batch(live.e(), batch.data(), uint32_t(batch.size()), results.data(), statuses.data());
    for (int i = 0; i < 10; i++) {
      TransferResult r{};
      uint64_t d = WIDE_FIRST + rng() % WIDE_COUNT, c = WIDE_FIRST + rng() % WIDE_COUNT;
      engine_transfer(live.e(), &batch[0], &r);  // a retry: answered as a duplicate, no frame
      TransferRequest one = req("x" + std::to_string(round) + "-" + std::to_string(i), d, c, 5);
      engine_transfer(live.e(), &one, &r);
    }
  }
}

// A global_seq of 0 means none was set, and batch_seq then stands in: global 0 and batch 12 give
// 12. If both are 0 the result is 0, the case of a frame without a seq.
uint64_t frame_seq(const WalFrameHeader& h) { return h.global_seq != 0 ? h.global_seq : h.batch_seq; }

// Zero-initialising starts the counters at 0 and leaves the deadline and identity budget switched
// off, since 0 means no limit for both. The target is an upper bound on the seq, so it needs the
// largest value to let every frame through.
MirrorApplyContext context_for(LedgerEngine* mirror) {
  MirrorApplyContext ctx{};
  ctx.mirror = mirror;
  ctx.target_seq = UINT64_MAX;
  return ctx;
}

// The same state: fingerprint, open holds and the partition index's identities.
void expect_same_state(TransferEngine& live, TransferEngine& mirror, const char* what) {
  // All three are expectations rather than assertions, so one mismatch still lets the others
  // report and shows which part of the state differs.
  EXPECT_EQ(engine_state_fingerprint(live.e()), engine_state_fingerprint(mirror.e())) << what;
  EXPECT_EQ(holds_of(live.e()), holds_of(mirror.e())) << what;
  EXPECT_EQ(identities_of(&live.e()->partition_index), identities_of(&mirror.e()->partition_index)) << what;
}

TEST(MirrorApplySerial, AMirrorFedTheCommittedFramesReachesTheLiveState) {
  TransferEngine live;
  live_load(live, 7);
  std::vector<waltest::Frame> frames = waltest::read_lane(live.w(), 0, true).frames;
  // Guards the comparison below: a nearly empty log would let it pass while proving little.
  ASSERT_GT(frames.size(), 100u);
  auto mirror = open_mirror();
  // If an untouched mirror already matched the live engine, the equality at the end would say
  // nothing about the apply.
  EXPECT_NE(engine_state_fingerprint(live.e()), engine_state_fingerprint(mirror->e())) << "the load moved state";

  MirrorApplyContext ctx = context_for(mirror->e());
  uint64_t highest = 0;
  for (const waltest::Frame& f : frames) {
    checkpoint_mirror_apply_frame(&f.header, f.payload.data(), uint32_t(f.payload.size()), &ctx);
    // Worked out from the headers, independently of the context, and as a maximum, so the expected
    // value does not rely on the last frame carrying the highest seq.
    highest = std::max(highest, frame_seq(f.header));
  }
  EXPECT_EQ(ctx.applied_frames, frames.size());
  EXPECT_EQ(ctx.failed_frames, 0u);
  EXPECT_EQ(ctx.corrupt_frames, 0u);
  EXPECT_EQ(ctx.highest_seq, highest);
  // Slot 0 because the frames were read from lane 0. The lane position is kept in batch_seq, not
  // in the seq that frame_seq picks.
  EXPECT_EQ(ctx.lane_highest_batch_seq[0], frames.back().header.batch_seq);
  EXPECT_EQ(ctx.last_term, frames.back().header.term);
  // The serial apply publishes and marks each frame itself. The parallel run does not, which is
  // why flush_window exists further down.
  EXPECT_EQ(mirror->e()->applied.applied_seq.load(), highest) << "every frame marked applied";
  EXPECT_EQ(mirror->e()->published_batch_seq.load(), highest);
  expect_same_state(live, *mirror, "serial");

  // Fed again (a replay that starts low): every frame is a duplicate and nothing moves.
  uint64_t before = engine_state_fingerprint(mirror->e());
  // The context is new, so its counters start at zero, while the mirror keeps the state of the
  // first pass.
  MirrorApplyContext again = context_for(mirror->e());
  for (const waltest::Frame& f : frames)
    checkpoint_mirror_apply_frame(&f.header, f.payload.data(), uint32_t(f.payload.size()), &again);
  // The counters are unsigned, so a sum of 0 covers both at once.
  EXPECT_EQ(again.failed_frames + again.corrupt_frames, 0u);
  EXPECT_EQ(engine_state_fingerprint(mirror->e()), before);
}

TEST(MirrorApplySerial, TheReplayStopsAtItsTargetDeadlineAndIdentityBudget) {
  TransferEngine live;
  live_load(live, 11);
  std::vector<waltest::Frame> frames = waltest::read_lane(live.w(), 0, true).frames;
  // The seq of a real frame, so the target falls exactly on a frame and shows whether the bound is
  // inclusive.
  uint64_t data_frames = 0, middle = frame_seq(frames[frames.size() / 2].header);
  for (const waltest::Frame& f : frames)
    data_frames += f.header.frame_type == WAL_FRAME_TYPE_DATA ? 1 : 0;
  // Makes sure the load holds far more transfer frames than the budget of three identities used
  // below.
  ASSERT_GT(data_frames, 20u);

  struct Case {
    const char* what;
    uint64_t target;
    uint64_t deadline_ns;
    uint64_t budget;
    // The target is inclusive: with 200 frames, middle is the seq of index 100, and indexes 0 to
    // 100 apply, which is 200 / 2 + 1 = 101. In the budget row the 0 is not compared; that case is
    // checked by bounds instead.
    uint64_t expect_applied;  // UINT64_MAX: every frame
    bool expect_deadline;
    bool expect_budget;
  } cases[] = {
      {"no limits", UINT64_MAX, 0, 0, UINT64_MAX, false, false},
      {"target in the middle", middle, 0, 0, frames.size() / 2 + 1, false, false},
      {"a passed deadline", UINT64_MAX, 1, 0, 0, true, false},
      {"a far deadline", UINT64_MAX, ledger_mono_ns() + 3600ULL * 1000000000ULL, 0, UINT64_MAX, false, false},
      {"a budget of three identities", UINT64_MAX, 0, 3, 0, false, true},
      {"a budget far above the load", UINT64_MAX, 0, 1000000, UINT64_MAX, false, false},
  };
  for (const Case& c : cases) {
    // A new mirror for each case, because frames applied under one limit would turn into
    // duplicates under the next.
    auto mirror = open_mirror();
    MirrorApplyContext ctx = context_for(mirror->e());
    ctx.target_seq = c.target;
    // The deadline is a point on the monotonic clock, not a duration: 1 has long passed, the far
    // case adds an hour to the current reading, and 0 switches the check off.
    ctx.deadline_ns = c.deadline_ns;
    ctx.identity_budget = c.budget;
    // The loop does not leave early. Once a limit is reached the remaining calls must change
    // nothing, and the counts below would show it if they did.
    for (const waltest::Frame& f : frames)
      checkpoint_mirror_apply_frame(&f.header, f.payload.data(), uint32_t(f.payload.size()), &ctx);
    // Reaching the target raises neither flag; just the deadline and the budget have one.
    EXPECT_EQ(ctx.deadline_reached != 0, c.expect_deadline) << c.what;
    EXPECT_EQ(ctx.budget_reached != 0, c.expect_budget) << c.what;
    // Stopping at a limit is a normal end, so the frames left over count as neither failed nor
    // corrupt.
    EXPECT_EQ(ctx.failed_frames + ctx.corrupt_frames, 0u) << c.what;
    if (c.expect_applied == UINT64_MAX) {
      EXPECT_EQ(ctx.applied_frames, frames.size()) << c.what;
      expect_same_state(live, *mirror, c.what);
    } else if (!c.expect_budget) {
      // The exact count is checked for the target and deadline cases. Where the budget stops
      // depends on how many identities each frame brings, so that case is left to the bounds
      // below.
      EXPECT_EQ(ctx.applied_frames, c.expect_applied) << c.what;
      EXPECT_LE(ctx.highest_seq, c.target) << c.what;
    }
    if (c.expect_budget) {
      // Stopped before the first frame that would pass three identities, having seen the count at that moment.
      EXPECT_LE(ctx.budget_resident_seen, 3u) << c.what;
      // Asks the mirror's own index, not the context, so the budget is shown to hold in the state
      // itself.
      EXPECT_LE(engine_partition_live_total(mirror->e()), 3u) << c.what;
      EXPECT_LT(ctx.applied_frames, frames.size()) << c.what;
      // The frame that would pass the budget is neither applied nor recorded as seen, so both
      // positions stop at the frame before it. A frame the apply refuses behaves differently: it
      // still raises highest_seq, as the next test shows.
      EXPECT_EQ(mirror->e()->applied.applied_seq.load(), ctx.highest_seq) << c.what;
    }
  }
}

TEST(MirrorApplySerial, CorruptAndFailedFramesAreCountedAndTheFirstFailureRemembered) {
  TransferEngine live;
  setup_registry(live);
  TransferRequest one = req("only", 1, 2, 10);
  TransferResult r{};
  ASSERT_EQ(engine_transfer(live.e(), &one, &r), OK);
  std::vector<waltest::Frame> frames = waltest::read_lane(live.w(), 0, true).frames;
  // The transfer was committed after the registry, so it is the last frame. This is a reference
  // into frames, which must stay alive and unresized while it is used.
  const waltest::Frame& transfer = frames.back();
  ASSERT_EQ(transfer.header.frame_type, WAL_FRAME_TYPE_DATA);

  auto mirror = open_mirror();
  MirrorApplyContext ctx = context_for(mirror->e());
  // The transfer before the registry that names its accounts: refused by the apply, not corrupt.
  checkpoint_mirror_apply_frame(&transfer.header, transfer.payload.data(), uint32_t(transfer.payload.size()), &ctx);
  EXPECT_EQ(ctx.failed_frames, 1u);
  // A refusal and corruption are counted apart: the status must be an error, but not the
  // corruption code.
  EXPECT_NE(ctx.first_failure_status, 0);
  EXPECT_NE(ctx.first_failure_status, int32_t(ERR_CORRUPTION));
  EXPECT_EQ(ctx.first_failure_seq, frame_seq(transfer.header));
  EXPECT_EQ(ctx.first_failure_frame_type, uint32_t(WAL_FRAME_TYPE_DATA));
  // The refused transfer left the index as it was, so the live total read now still equals the one
  // recorded at the failure.
  EXPECT_EQ(ctx.first_failure_resident, engine_partition_live_total(mirror->e()));
  EXPECT_GT(ctx.first_failure_sprig_capacity, 0u);
  EXPECT_EQ(ctx.applied_frames, 0u);
  EXPECT_EQ(ctx.highest_seq, frame_seq(transfer.header)) << "a refused frame is still seen";

  // An unknown frame type and a malformed transfer payload are corrupt; the first failure stays.
  WalFrameHeader odd = transfer.header;
  odd.frame_type = 9;
  checkpoint_mirror_apply_frame(&odd, transfer.payload.data(), uint32_t(transfer.payload.size()), &ctx);
  WalFrameHeader cut = transfer.header;
  // The header is unchanged here; the damage is the length, which cuts the payload to its first 40
  // bytes.
  checkpoint_mirror_apply_frame(&cut, transfer.payload.data(), 40, &ctx);
  EXPECT_EQ(ctx.corrupt_frames, 2u);
  EXPECT_EQ(ctx.failed_frames, 1u);
  EXPECT_EQ(ctx.first_failure_seq, frame_seq(transfer.header));

  // A frame without a seq is ignored entirely.
  WalFrameHeader zero = transfer.header;
  zero.global_seq = 0;
  zero.batch_seq = 0;
  // A separate context, because the shared one already holds counts and a highest seq from the
  // frames above.
  MirrorApplyContext fresh = context_for(mirror->e());
  checkpoint_mirror_apply_frame(&zero, transfer.payload.data(), uint32_t(transfer.payload.size()), &fresh);
  // Adding highest_seq to the sum also shows that the frame did not move the position.
  EXPECT_EQ(fresh.applied_frames + fresh.failed_frames + fresh.corrupt_frames + fresh.highest_seq, 0u);
}

TEST(MirrorParKey, TheMixIsStableAndSeparatesDomains) {
  // Pinned values: the keys order records, so a change of the mix must be deliberate.
  uint16_t k1 = mirror_par_key(1, 2, MIRROR_PAR_KEY_DOMAIN_IDENTITY);
  EXPECT_EQ(k1, 47017);
  EXPECT_EQ(mirror_par_key(1, 2, MIRROR_PAR_KEY_DOMAIN_ACCOUNT), 8096);
  EXPECT_EQ(mirror_par_key(0xDEADBEEF, 0, MIRROR_PAR_KEY_DOMAIN_ACCOUNT), 34296);
  // The same two words give 47017 as an identity and 8096 as an account, so a transfer and an
  // account with equal words do not wait for each other on that ground.
  EXPECT_NE(k1, mirror_par_key(1, 2, MIRROR_PAR_KEY_DOMAIN_ACCOUNT));
  // Swapping the words changes the key, so their order counts.
  EXPECT_NE(k1, mirror_par_key(2, 1, MIRROR_PAR_KEY_DOMAIN_IDENTITY));
  // The same words spread over many keys.
  std::vector<bool> seen(65536);
  // Keys are 16 bits wide, so some collisions are expected: 4096 random draws from 65536 values
  // hit about 3971 different ones. The bound of 3900 leaves room for that but catches a mix that
  // clusters.
  uint32_t distinct = 0;
  for (uint64_t i = 0; i < 4096; i++) {
    uint16_t k = mirror_par_key(i, i * 7, MIRROR_PAR_KEY_DOMAIN_ACCOUNT);
    if (!seen[k]) distinct++;
    seen[k] = true;
  }
  EXPECT_GT(distinct, 3900u);
}

// ---------------------------------------------------------------------------------------------------------------
// Window.

using WindowPtr = std::unique_ptr<ParallelApplyWindow, void (*)(ParallelApplyWindow*)>;
// The destroy function travels with the pointer, so the window is released even when a failed
// assertion returns early from a test.
WindowPtr make_window() { return WindowPtr(mirror_par_window_create(), mirror_par_window_destroy); }

// Packs one transfer of amount 10 as a WAL record. The request's name and the id bytes both come
// from txn, so two records built with the same name share an identity; the ordering test depends
// on that.
std::vector<uint8_t> record(const std::string& txn, uint64_t debit, uint64_t credit, uint8_t phase = PHASE_POSTED,
                            uint32_t ledger = LEDGER) {
  TransferRequest r = req(txn, debit, credit, 10, ledger);
  if (phase == PHASE_POSTED) r.flags |= TRANSFER_FLAG_SINGLE_PHASE;  // a plain transfer, not a hold's commit
  uint8_t id[32] = {};
  // At most 32 bytes are copied and a shorter name leaves zeros behind it. The last byte is then
  // overwritten, so the id is non-zero even for an empty name.
  memcpy(id, txn.data(), std::min<size_t>(txn.size(), 32));
  id[31] = 0x5A;
  std::vector<uint8_t> out(256);
  size_t len = 0;
  EXPECT_EQ(ledger_wal_record_pack(&r, phase, 0, 0, out.data(), out.size(), id, &len), 0);
  // The buffer is larger than the record; trimming it to the packed length matters because callers
  // pass size() on as the payload length.
  out.resize(len);
  return out;
}

// Writes each element as a little-endian 16-bit length followed by its bytes: {1, 2, 3} becomes 03
// 00 01 02 03. Calls nest, so a groups payload is a list of lists. An element has to stay below
// 65536 bytes to fit its length field.
std::vector<uint8_t> list(const std::vector<std::vector<uint8_t>>& elements) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& e : elements) {
    uint8_t n[2];
    put_u16le(n, uint16_t(e.size()));
    out.insert(out.end(), n, n + 2);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// The ledger_id field doubles as the frame kind: a positive value goes with a single record on
// that ledger, while the TRANSFER_FRAME_KIND values select batches, pairs, groups and no-ops.
// global_seq stays 0, so batch_seq is the frame's seq.
WalFrameHeader data_header(int32_t ledger_id, uint32_t count, uint64_t seq, uint32_t type = WAL_FRAME_TYPE_DATA) {
  WalFrameHeader h{};
  h.frame_type = uint8_t(type);
  h.ledger_id = ledger_id;
  h.count = count;
  h.batch_seq = seq;
  h.term = 1;
  return h;
}

uint8_t* owned(const std::vector<uint8_t>& bytes) {
  // The window takes ownership of accepted payloads, so each one needs its own heap block. An
  // empty payload still gets one byte, which keeps the pointer distinct from null, and the copy is
  // skipped because an empty vector's data() may be null.
  uint8_t* p = static_cast<uint8_t*>(malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
  return p;
}

// Adds a copy; frees it unless the window took it.
int add(ParallelApplyWindow* w, LedgerEngine* e, const WalFrameHeader& h, const std::vector<uint8_t>& bytes,
        int64_t reserve_budget = -1, uint64_t published = 0) {
  uint8_t* p = owned(bytes);
  // The result is 1 when the window took the frame and now owns p, 0 when the frame has to go
  // through the serial apply, and -1 when it would fit after the window has been run. A reserve
  // budget of -1 means unlimited.
  int rc = mirror_par_window_add(w, e, &h, p, uint32_t(bytes.size()), h.batch_seq, published, reserve_budget);
  if (rc != 1) free(p);
  return rc;
}

TEST(MirrorParWindow, FramesThatCannotRunInParallelAreRefused) {
  WindowPtr w = make_window();
  ASSERT_NE(w, nullptr);
  std::vector<uint8_t> rec = record("t", 1, 2);
  std::vector<uint8_t> pair = list({record("p", 1, 2), record("p", 3, 4)});
  // The first 60 bytes of a valid record, too short to decode.
  std::vector<uint8_t> bad_record(rec.begin(), rec.begin() + 60);
  std::vector<uint8_t> trailing = list({rec});
  // One stray byte after a complete element. Its case uses an item count of 2, so the count is not
  // what refuses it.
  trailing.push_back(0);
  std::vector<uint8_t> overrun = list({rec});
  // With the last byte gone, the element's length promises one byte more than the payload holds.
  overrun.resize(overrun.size() - 1);
  struct Case {
    const char* what;
    WalFrameHeader header;
    std::vector<uint8_t> payload;
    int expect;
    // Counts units of work, not packed records: a tiered pair is 1 and two groups of two are 2,
    // while a batch of three is 3. The header's item count does count packed records, so two pairs
    // need 4 and are refused with 2.
    uint32_t records;
  } cases[] = {
      {"a metadata frame", data_header(1, 1, 1, WAL_FRAME_TYPE_METADATA), rec, 0, 0},
      {"a configuration frame", data_header(1, 1, 1, WAL_FRAME_TYPE_CONFIG), rec, 0, 0},
      {"an expiry frame", data_header(TRANSFER_FRAME_KIND_RESERVE_EXPIRE, 1, 1), list({rec}), 0, 0},
      {"reserved kind -6", data_header(-6, 1, 1), list({rec}), 0, 0},
      {"reserved kind -16", data_header(-16, 1, 1), list({rec}), 0, 0},
      {"a no-op of 7 bytes", data_header(TRANSFER_FRAME_KIND_NOOP, 0, 1), std::vector<uint8_t>(7), 0, 0},
      {"an empty batch", data_header(TRANSFER_FRAME_KIND_BATCH, 0, 1), {}, 0, 0},
      {"a batch overrun", data_header(TRANSFER_FRAME_KIND_BATCH, 1, 1), overrun, 0, 0},
      {"a batch with trailing bytes", data_header(TRANSFER_FRAME_KIND_BATCH, 2, 1), trailing, 0, 0},
      {"a batch record that does not decode", data_header(TRANSFER_FRAME_KIND_BATCH, 1, 1), list({bad_record}), 0, 0},
      {"a batch above its item count", data_header(TRANSFER_FRAME_KIND_BATCH, 1, 1), list({rec, rec}), 0, 0},
      {"a group under 4 bytes", data_header(TRANSFER_FRAME_KIND_GROUPS, 2, 1), list({{1, 2, 3}}), 0, 0},
      {"a group of two identities", data_header(TRANSFER_FRAME_KIND_GROUPS, 2, 1),
       list({list({record("a", 1, 2), record("b", 3, 4)})}), 0, 0},
      {"groups above the item count", data_header(TRANSFER_FRAME_KIND_GROUPS, 2, 1), list({pair, pair}), 0, 0},
      {"a pair with one record", data_header(TRANSFER_FRAME_KIND_TIERED_PAIR, 2, 1), list({rec}), 0, 0},
      {"a single record with item count 0", data_header(1, 0, 1), rec, 0, 0},
      {"a single record that does not decode", data_header(1, 1, 1), bad_record, 0, 0},
      {"a no-op of 8 bytes", data_header(TRANSFER_FRAME_KIND_NOOP, 0, 1), std::vector<uint8_t>(8), 1, 0},
      {"an empty group batch", data_header(TRANSFER_FRAME_KIND_GROUPS, 0, 1), {}, 1, 0},
      {"a single record", data_header(1, 1, 1), rec, 1, 1},
      {"a batch of three", data_header(TRANSFER_FRAME_KIND_BATCH, 3, 1), list({rec, rec, rec}), 1, 3},
      {"a tiered pair", data_header(TRANSFER_FRAME_KIND_TIERED_PAIR, 2, 1), pair, 1, 1},
      {"two groups", data_header(TRANSFER_FRAME_KIND_GROUPS, 4, 1), list({pair, pair}), 1, 2},
  };
  for (Case& c : cases) {
    // Each case starts from an empty window, so a refusal comes from the frame itself and not from
    // lack of room.
    mirror_par_window_reset(w.get());
    EXPECT_EQ(add(w.get(), nullptr, c.header, c.payload), c.expect) << c.what;
    // A refused frame must leave nothing behind, neither a frame nor some of its records.
    EXPECT_EQ(mirror_par_window_frames(w.get()), uint32_t(c.expect == 1 ? 1 : 0)) << c.what;
    EXPECT_EQ(mirror_par_window_records(w.get()), c.records) << c.what;
  }
}

TEST(MirrorParWindow, RecordsSharingAnAccountOrIdentityAreOrderedOthersAreNot) {
  WindowPtr w = make_window();
  // Frames 10..14: records 0..5 in order.
  ASSERT_EQ(add(w.get(), nullptr, data_header(1, 1, 10), record("a", 1, 2), -1, 9), 1);  // 0
  ASSERT_EQ(add(w.get(), nullptr, data_header(1, 1, 11), record("b", 3, 4)), 1);         // 1
  ASSERT_EQ(add(w.get(), nullptr, data_header(TRANSFER_FRAME_KIND_BATCH, 2, 12),         // 2, 3
                list({record("c", 5, 1), record("d", 6, 7)})),
            1);
  ASSERT_EQ(add(w.get(), nullptr, data_header(1, 1, 13), record("b", 8, 9)), 1);        // 4: identity of record 1
  ASSERT_EQ(add(w.get(), nullptr, data_header(TRANSFER_FRAME_KIND_TIERED_PAIR, 2, 14),  // 5: four accounts
                list({record("p", 10, 11), record("p", 4, 12)})),
            1);
  // Five frames give 1 + 1 + 2 + 1 + 1 = 6 records; the batch is split and the pair stays whole.
  ASSERT_EQ(mirror_par_window_records(w.get()), 6u);
  struct Case {
    uint32_t a, b;
    // 1 when b has to wait for a. Frames 10 and 12 both touch account 1, so record 2 waits for
    // record 0, while the two records of that batch share nothing and may run side by side.
    int ordered;
  } cases[] = {
      {0, 2, 1},  // account 1
      {1, 4, 1},  // identity "b"
      {1, 5, 1},  // account 4 in the pair's second record
      {0, 1, 0}, {0, 3, 0}, {2, 3, 0}, {3, 4, 0}, {0, 5, 0}, {2, 5, 0}, {2, 0, 0},  // never backwards
      {0, 6, 0},                                                                    // out of range
  };
  for (const Case& c : cases)
    EXPECT_EQ(mirror_par_window_orders(w.get(), c.a, c.b), c.ordered) << c.a << " -> " << c.b;
  // The hold stamp base: the published seq for the first frame, then the previous frame's seq.
  EXPECT_EQ(mirror_par_window_frame(w.get(), 0)->base_seq, 9u);
  // The index is a frame, not a record: frame 3 has seq 13 and takes its base from frame 2, whose
  // seq is 12 although it holds two records.
  EXPECT_EQ(mirror_par_window_frame(w.get(), 3)->base_seq, 12u);
  EXPECT_EQ(mirror_par_window_frame(w.get(), 4)->frame_seq, 14u);
  EXPECT_EQ(mirror_par_window_frame(w.get(), 5), nullptr);
}

TEST(MirrorParWindow, AFullWindowAsksForARunAndAnEmptyOneForTheSerialApply) {
  WindowPtr w = make_window();
  std::vector<uint8_t> rec = record("t", 1, 2);
  for (uint32_t i = 0; i < MIRROR_PAR_MAX_FRAMES; i++)
    ASSERT_EQ(add(w.get(), nullptr, data_header(1, 1, 1 + i), rec), 1) << i;
  // The frame would be accepted by an empty window, so the answer is to run and try again, not to
  // go serial.
  EXPECT_EQ(add(w.get(), nullptr, data_header(1, 1, 300), rec), -1) << "the 257th frame";
  // Answering 0 on a full window is enough: the feed runs the window on a 0 as well, before
  // applying the frame alone.
  EXPECT_EQ(add(w.get(), nullptr, data_header(1, 1, 300, WAL_FRAME_TYPE_METADATA), rec), 0)
      << "not parallelisable comes first";

  // Records: a full batch fits an empty window, not one already holding a record.
  std::vector<std::vector<uint8_t>> many(MIRROR_PAR_MAX_RECORDS, rec);
  std::vector<uint8_t> big = list(many);
  mirror_par_window_reset(w.get());
  ASSERT_EQ(add(w.get(), nullptr, data_header(1, 1, 1), rec), 1);
  // One record is already in, so the total would be one above the maximum; after a run the same
  // batch fits exactly, as the next add shows.
  EXPECT_EQ(add(w.get(), nullptr, data_header(TRANSFER_FRAME_KIND_BATCH, MIRROR_PAR_MAX_RECORDS, 2), big), -1);
  mirror_par_window_reset(w.get());
  EXPECT_EQ(add(w.get(), nullptr, data_header(TRANSFER_FRAME_KIND_BATCH, MIRROR_PAR_MAX_RECORDS, 2), big), 1);
  EXPECT_EQ(mirror_par_window_records(w.get()), MIRROR_PAR_MAX_RECORDS);
  many.push_back(rec);
  mirror_par_window_reset(w.get());
  // One record too many for even an empty window. Answering -1 would make the caller run and retry
  // without any gain, so the frame goes to the serial apply.
  EXPECT_EQ(add(w.get(), nullptr, data_header(TRANSFER_FRAME_KIND_BATCH, MIRROR_PAR_MAX_RECORDS + 1, 2), list(many)), 0)
      << "more records than a window holds";

  // Holds: the reserve budget counts PENDING records (either of a pair).
  std::vector<uint8_t> hold = record("h", 1, 2, PHASE_PENDING);
  std::vector<uint8_t> held_pair = list({record("q", 1, 2, PHASE_POSTED), record("q", 3, 4, PHASE_PENDING)});
  struct Case {
    const char* what;
    // Separates the two refusals. Running a window that holds frames can make room, so the answer
    // is -1; with an empty window there is nothing to run, so the answer is 0.
    bool window_has_frame;
    WalFrameHeader header;
    std::vector<uint8_t> payload;
    int64_t budget;
    int expect;
  } cases[] = {
      {"a hold with no room, empty window", false, data_header(1, 1, 5), hold, 0, 0},
      {"a hold with no room, window in use", true, data_header(1, 1, 5), hold, 0, -1},
      {"a held pair with no room", true, data_header(TRANSFER_FRAME_KIND_TIERED_PAIR, 2, 5), held_pair, 0, -1},
      {"a hold with room for one", true, data_header(1, 1, 5), hold, 1, 1},
      {"a hold, unlimited", true, data_header(1, 1, 5), hold, -1, 1},
      {"a posted record needs no room", true, data_header(1, 1, 5), rec, 0, 1},
  };
  for (Case& c : cases) {
    mirror_par_window_reset(w.get());
    if (c.window_has_frame) {
      ASSERT_EQ(add(w.get(), nullptr, data_header(1, 1, 4), rec), 1);
    }
    EXPECT_EQ(add(w.get(), nullptr, c.header, c.payload, c.budget), c.expect) << c.what;
  }
  // Two holds against a budget of one: the second asks for a run.
  mirror_par_window_reset(w.get());
  // Both calls pass a budget of 1. The window counts the holds it has already gathered, so the
  // second would make 2 and is put off.
  EXPECT_EQ(add(w.get(), nullptr, data_header(1, 1, 5), hold, 1), 1);
  EXPECT_EQ(add(w.get(), nullptr, data_header(1, 1, 6), record("h2", 3, 4, PHASE_PENDING), 1), -1);
}

TEST(MirrorParWindow, AWrappedGenerationSeesNoStaleWriters) {
  WindowPtr w = make_window();
  EXPECT_EQ(w->generation, 1u);
  std::vector<uint8_t> rec = record("t", 1, 2);
  ASSERT_EQ(add(w.get(), nullptr, data_header(1, 1, 1), rec), 1);  // its keys stamped with generation 1
  // A reset moves to the next generation, and a slot counts as written just when its stamp equals
  // the current one, so old stamps lose their meaning without being cleared.
  mirror_par_window_reset(w.get());
  EXPECT_EQ(w->generation, 2u);
  ASSERT_EQ(add(w.get(), nullptr, data_header(1, 1, 2), rec), 1);
  // Both frames carry the same record and so the same keys; honouring the old stamp would give
  // this node a predecessor that no longer exists, and it would wait for it.
  EXPECT_EQ(w->nodes[0].predecessors.load(), 0u) << "a writer of the previous window is stale";
  // The 2^32 - 1st reset wraps: stamps of generation 1 would look current again unless the table is cleared.
  w->generation = UINT32_MAX;
  // Stamps the whole table with the generation that follows the wrap, so the record meets a stale
  // stamp whichever slots its keys fall in.
  for (uint32_t k = 0; k < MIRROR_PAR_KEY_SLOTS; k++)
    w->writer_generation[k] = 1;
  mirror_par_window_reset(w.get());
  // The count restarts at 1, the value a new window has, and not at 0.
  EXPECT_EQ(w->generation, 1u);
  ASSERT_EQ(add(w.get(), nullptr, data_header(1, 1, 3), rec), 1);
  EXPECT_EQ(w->nodes[0].predecessors.load(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Pool and run.

uint32_t threads_named(const char* name) {
  uint32_t n = 0;
  DIR* d = opendir("/proc/self/task");
  // A directory that cannot be opened reads as no threads.
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    // Skips the "." and ".." entries; the others are thread ids.
    if (e->d_name[0] == '.') continue;
    std::string comm = slurp(std::string("/proc/self/task/") + e->d_name + "/comm");
    // The kernel ends comm with a newline, so the name is compared with one added.
    if (comm == std::string(name) + "\n") n++;
  }
  closedir(d);
  return n;
}

// A joined thread can still be listed in /proc/self/task for a moment: the kernel wakes the joiner when the
// thread's id is cleared, before the task is released. Polls (bounded, 5 s) until the count is want; the last count.
uint32_t threads_named_settled(const char* name, uint32_t want) {
  uint32_t n = threads_named(name);
  // 500 waits of 10 ms make the 5 seconds. If the count is already right the loop does not sleep
  // at all.
  for (int i = 0; i < 500 && n != want; i++) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    n = threads_named(name);
  }
  return n;
}

TEST(MirrorParPool, ThreadsFollowTheParallelism) {
  // Pools of earlier tests in this process may still be leaving /proc.
  uint32_t before = threads_named_settled("odb-mpar", 0);
  struct Case {
    uint32_t parallelism;
    uint32_t threads;  // 0: no pool
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 3}, {64, 63}, {100, 63}};
  for (const Case& c : cases) {
    ParallelApplyPool* pool = mirror_par_pool_create(c.parallelism);
    if (c.threads == 0) {
      EXPECT_EQ(pool, nullptr) << c.parallelism;
      continue;
    }
    ASSERT_NE(pool, nullptr) << c.parallelism;
    EXPECT_EQ(pool->thread_count, c.threads);
    // Each thread has named itself before the create returns.
    EXPECT_EQ(threads_named("odb-mpar"), before + c.threads) << c.parallelism;
    mirror_par_pool_destroy(pool);
    EXPECT_EQ(threads_named_settled("odb-mpar", before), before) << "joined";
  }
  // Destroying null is allowed, and the run tests rely on it when the parallelism is 1.
  mirror_par_pool_destroy(nullptr);
}

// Marks the window's frames applied in frame order, as the mirror's flush does.
void flush_window(ParallelApplyWindow* w, LedgerEngine* e) {
  for (uint32_t i = 0; i < mirror_par_window_frames(w); i++) {
    uint64_t seq = mirror_par_window_frame(w, i)->frame_seq;
    // Each frame is published before it is marked applied, and in frame order, so the applied
    // position never runs ahead of the published one.
    engine_publish_batch_seq(e, seq);
    engine_apply_mark_applied(e, seq);
  }
  // Done between runs, when no worker is using the index.
  partition_index_grow_pending(&e->partition_index);
  // Comes last, because the loop above still reads the frames that the reset drops.
  mirror_par_window_reset(w);
}

// Totals of one feed. Each frame ends up in either window_frames or serial_frames, and status
// keeps the first error of a run.
struct ParallelFeed {
  uint64_t windows = 0, window_frames = 0, serial_frames = 0, records = 0;
  LedgerStatus status = OK;
};

// The mirror's parallel feed: transfer frames gather in the window; a full window runs; a frame that cannot join
// runs the window and then applies alone.
ParallelFeed feed_parallel(const std::vector<waltest::Frame>& frames, LedgerEngine* mirror, ParallelApplyPool* pool,
                           ParallelApplyWindow* w) {
  ParallelFeed out;
  MirrorApplyContext ctx = context_for(mirror);
  auto run = [&]() {
    if (mirror_par_window_frames(w) == 0) return;
    // The counts are read before flush_window, which resets the window to zero.
    out.records += mirror_par_window_records(w);
    uint64_t error_seq = 0;
    LedgerStatus st = mirror_par_window_run(pool, w, mirror, &error_seq);
    if (st != OK && out.status == OK) out.status = st;
    out.windows++;
    out.window_frames += mirror_par_window_frames(w);
    flush_window(w, mirror);
  };
  for (const waltest::Frame& f : frames) {
    uint64_t seq = frame_seq(f.header);
    int rc = 0;
    // Two attempts are enough: a -1 runs and empties the window, and the second try then meets an
    // empty one, which answers 1 or 0.
    for (int attempt = 0; attempt < 2; attempt++) {
      // A new copy for each attempt, since the one refused before has been freed.
      uint8_t* p = owned(f.payload);
      rc = mirror_par_window_add(w, mirror, &f.header, p, uint32_t(f.payload.size()), seq,
                                 mirror->published_batch_seq.load(), -1);
      if (rc != 1) free(p);
      if (rc != -1) break;
      run();
    }
    EXPECT_NE(rc, -1) << "an empty window takes any parallelisable frame";
    if (rc == 0) {
      // The gathered frames come earlier in the log, so they have to be applied before this one.
      // Otherwise the serial frame would act on a state that lacks them.
      run();
      checkpoint_mirror_apply_frame(&f.header, f.payload.data(), uint32_t(f.payload.size()), &ctx);
      out.serial_frames++;
    }
  }
  // Frames still gathered when the log ends would otherwise never be applied.
  run();
  EXPECT_EQ(ctx.failed_frames + ctx.corrupt_frames, 0u);
  return out;
}

TEST(MirrorParRun, AParallelApplyEndsWhereTheSerialOneDoes) {
  TransferEngine live;
  live_load(live, 23);
  std::vector<waltest::Frame> frames = waltest::read_lane(live.w(), 0, true).frames;
  uint64_t highest = 0;
  for (const waltest::Frame& f : frames)
    highest = std::max(highest, frame_seq(f.header));

  for (uint32_t parallelism : {1u, 4u, 8u}) {
    SCOPED_TRACE("parallelism " + std::to_string(parallelism));
    auto mirror = open_mirror();
    WindowPtr w = make_window();
    ParallelApplyPool* pool = mirror_par_pool_create(parallelism);
    // Parallelism 1 has no pool, so the window runs with a null one and has to reach the same
    // state.
    EXPECT_EQ(pool == nullptr, parallelism == 1);
    ParallelFeed feed = feed_parallel(frames, mirror->e(), pool, w.get());
    mirror_par_pool_destroy(pool);
    EXPECT_EQ(feed.status, OK);
    EXPECT_GT(feed.serial_frames, 0u) << "registry frames cannot run in parallel";
    EXPECT_GT(feed.window_frames, 50u);
    EXPECT_GT(feed.records, feed.window_frames) << "batches were split into their records";
    // No frame was lost or counted twice between the two paths.
    EXPECT_EQ(feed.window_frames + feed.serial_frames, frames.size());
    EXPECT_EQ(mirror->e()->applied.applied_seq.load(), highest);
    expect_same_state(live, *mirror, "parallel");
  }
}

// A window of transfers over the wide accounts, one failing: nothing after the failure is applied, and the run
// reports the failing frame.
TEST(MirrorParRun, AFailureStopsFurtherRecordsAndNamesItsFrame) {
  TransferEngine live;
  live_load(live, 5);
  std::vector<waltest::Frame> frames = waltest::read_lane(live.w(), 0, true).frames;
  for (uint32_t parallelism : {1u, 4u}) {
    SCOPED_TRACE("parallelism " + std::to_string(parallelism));
    auto mirror = open_mirror();
    MirrorApplyContext ctx = context_for(mirror->e());
    for (const waltest::Frame& f : frames)
      checkpoint_mirror_apply_frame(&f.header, f.payload.data(), uint32_t(f.payload.size()), &ctx);
    // The accounts must exist and the whole log must be in before the window is built, or the
    // transfers below would fail for other reasons.
    ASSERT_EQ(ctx.applied_frames, frames.size());
    uint64_t next = ctx.highest_seq + 1;

    WindowPtr w = make_window();
    LedgerEngine* e = mirror->e();
    // Frame next: a good transfer; next+1: one from an account nobody made; next+2: a good transfer after it,
    // ordered behind the failure through their shared account.
    const uint64_t a = WIDE_FIRST, b = WIDE_FIRST + 1, c = WIDE_FIRST + 2;
    ASSERT_EQ(add(w.get(), e, data_header(1, 1, next), record("ok-1", a, b), -1, next - 1), 1);
    // Account 999 lies outside 100 to 163. Crediting b places this record behind ok-1, so with
    // ok-2 the three form a chain and the outcome is the same with four workers as with one.
    ASSERT_EQ(add(w.get(), e, data_header(1, 1, next + 1), record("bad", 999, b)), 1);
    ASSERT_EQ(add(w.get(), e, data_header(1, 1, next + 2), record("ok-2", b, c)), 1);
    int64_t a_before = mirror->net(a), c_before = mirror->net(c);
    ParallelApplyPool* pool = mirror_par_pool_create(parallelism);
    uint64_t error_seq = 0;
    LedgerStatus st = mirror_par_window_run(pool, w.get(), e, &error_seq);
    mirror_par_pool_destroy(pool);
    EXPECT_NE(st, OK);
    EXPECT_EQ(error_seq, next + 1);
    // The records move 10 each, and a is debited once.
    EXPECT_EQ(mirror->net(a), a_before - 10) << "the record before the failure applied";
    EXPECT_EQ(mirror->net(c), c_before) << "the record after the failure did not";
    // Marking is left to the caller, as flush_window does it, so the position stays at the last
    // frame of the serial feed even though ok-1 has taken effect.
    EXPECT_EQ(e->applied.applied_seq.load(), next - 1) << "a run marks no frame applied";
  }
}

}  // namespace
