// The export cursor and the lease-owner claim: refusal texts, page sizes and stops, header fields, lease renewal,
// owner bindings and refusals, group conflicts and tombstones at the handler; pages over loopback compared with the
// WAL's transfers; and history retention driven by paging pipelines and open holds, whose purge never passes what
// a pipeline still holds, what the pipelines cover, or an open two-phase hold.
#include "server/ledger_export_cursor.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_query_emit.h"
#include "apply/ledger_record_replay.h"
#include "engine/ledger_registry.h"
#include "engine/registry_test_support.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_role.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_state.h"
#include "server/ledger_export_pages.h"
#include "server_test_support.h"
#include "store/ledger_segment.h"

namespace {

using servertest::Client;
using servertest::EngineUnderTest;
using servertest::LogFile;
using servertest::ServerUnderTest;

constexpr uint32_t INCLUSIVE = 0xFFFFFFFFu;  // the ack marker of an inclusive position

// A default Req is a plain request for the first page: no flags, no key, no limits, 48 bytes once
// encoded. after and after_index together form the resume cursor. Where tests set after_index to
// REPLAY_ITEM_ALL, the whole record at after counts as read and the page begins with the next one;
// with index 0, items of the record at after + 1 come first only if after itself has nothing left
// to give.
struct Req {
  uint64_t after = 0, min_committed = 0;
  uint32_t after_index = 0, rows = 0, bytes = 0, flags = 0;
  uint64_t key = 0;
  uint32_t part_index = 0, part_count = 0;
  uint64_t acked = 0;
  uint32_t marker = INCLUSIVE;
  uint64_t group = 0;
  uint32_t version = 1, epoch = 0;
  uint8_t id[32] = {};
  int length = -1;  // >= 0: the payload is cut or padded to this many bytes
};

// The 48-byte base is followed by optional tails in a fixed order: 16 bytes for an ack, 16 for a
// group, 32 for a transfer id. A tail takes space only when its flag is set, so its offset depends
// on the flags before it: a group tail starts at byte 48 alone but at byte 64 after an ack.
std::vector<uint8_t> encode(const Req& r) {
  std::vector<uint8_t> p(48, 0);
  put_u64le(&p[0], r.after);
  put_u64le(&p[8], r.min_committed);
  put_u32le(&p[16], r.after_index);
  put_u32le(&p[20], r.rows);
  put_u32le(&p[24], r.bytes);
  put_u32le(&p[28], r.flags);
  put_u64le(&p[32], r.key);
  put_u32le(&p[40], r.part_index);
  put_u32le(&p[44], r.part_count);
  auto add64 = [&](uint64_t v) {
    uint8_t b[8];
    put_u64le(b, v);
    p.insert(p.end(), b, b + 8);
  };
  auto add32 = [&](uint32_t v) {
    uint8_t b[4];
    put_u32le(b, v);
    p.insert(p.end(), b, b + 4);
  };
  if ((r.flags & EXPORT_CURSOR_DURABLE_ACK) != 0) {
    add64(r.acked);
    add32(r.marker);
    add32(0);
  }
  if ((r.flags & EXPORT_CURSOR_PARTITION_GROUP) != 0) {
    add64(r.group);
    add32(r.version);
    add32(r.epoch);
  }
  if ((r.flags & EXPORT_CURSOR_TRANSFER_FILTER) != 0) p.insert(p.end(), r.id, r.id + 32);
  // Cutting or padding comes last, after the tails are in place, so that a test can pair any set
  // of flags with a size that does not belong to it. Added bytes are zero.
  if (r.length >= 0) p.resize(size_t(r.length), 0);
  return p;
}

// A decoded reply: an error (status and text) or a page (header fields and body).
struct PageReply {
  uint8_t type = 0;
  uint32_t error = 0;
  std::string text;
  uint32_t status = 0, flags = 0, rows = 0, next_index = 0, lanes = 0, generation = 0;
  uint64_t committed = 0, first = 0, position = 0, next_after = 0, lowest = 0;
  uint8_t group_code = 0, members = 0;
  uint16_t seen = 0;
  std::vector<uint8_t> body;
};

PageReply decode(uint8_t type, const std::vector<uint8_t>& payload) {
  PageReply out;
  out.type = type;
  if (type == MSG_REPLY_ERROR) {
    // EXPECT records a failure and carries on, and ASSERT cannot be used in a function that
    // returns a value. The size is therefore tested again with a plain if before anything is read,
    // so a short payload fails the test without a read past its end.
    EXPECT_GE(payload.size(), 4u);
    if (payload.size() >= 4) {
      out.error = get_u32le(payload.data());
      out.text.assign(reinterpret_cast<const char*>(payload.data()) + 4, payload.size() - 4);
    }
    return out;
  }
  EXPECT_GE(payload.size(), size_t(EXPORT_PAGE_HEADER_BYTES));
  if (payload.size() < EXPORT_PAGE_HEADER_BYTES) return out;
  const uint8_t* h = payload.data();
  out.status = get_u32le(h + EXPORT_PAGE_STATUS);
  out.flags = get_u32le(h + EXPORT_PAGE_FLAGS);
  out.committed = get_u64le(h + EXPORT_PAGE_COMMITTED);
  out.first = get_u64le(h + EXPORT_PAGE_FIRST_SEQ);
  out.position = get_u64le(h + EXPORT_PAGE_POSITION);
  out.next_after = get_u64le(h + EXPORT_PAGE_NEXT_AFTER);
  out.rows = get_u32le(h + EXPORT_PAGE_ROWS);
  EXPECT_EQ(get_u32le(h + EXPORT_PAGE_ONE), 1u);
  out.next_index = get_u32le(h + EXPORT_PAGE_NEXT_INDEX);
  out.lanes = get_u32le(h + EXPORT_PAGE_LANES);
  out.lowest = get_u64le(h + EXPORT_PAGE_LOWEST);
  out.group_code = h[EXPORT_PAGE_GROUP_CODE];
  out.members = h[EXPORT_PAGE_GROUP_MEMBERS];
  out.seen = get_u16le(h + EXPORT_PAGE_GROUP_SEEN);
  out.generation = get_u32le(h + EXPORT_PAGE_GROUP_GENERATION);
  out.body.assign(payload.begin() + EXPORT_PAGE_HEADER_BYTES, payload.end());
  return out;
}

// Calls the handler as the dispatch does and checks the frame it wrote.
PageReply call(LedgerEngine* e, const Req& r, const char* principal = nullptr, uint16_t frame_flags = 0) {
  std::vector<uint8_t> payload = encode(r);
  // The buffer starts filled with a non-zero byte, so a reply that leaves a field unwritten does
  // not pass by finding a zero there.
  std::vector<uint8_t> response(CONN_REPLY_BUF, 0xEE);
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_EXPORT_CURSOR, frame_flags, uint32_t(payload.size()), 0, 0, 0};
  // An empty payload goes in as a null pointer, which is how the zero-length case reaches the
  // handler. The returned count must cover the wire header plus the payload, and the CRC is
  // computed again over both, so each test that goes through here also checks the framing.
  uint32_t n =
      server_handle_export_cursor(e, &h, payload.empty() ? nullptr : payload.data(), response.data(), principal);
  WireHeader got;
  wire_header_decode(response.data(), &got);
  EXPECT_EQ(n, WIRE_HEADER_SIZE + got.payload_len);
  EXPECT_EQ(got.crc, wire_crc32(response.data(), response.data() + WIRE_HEADER_SIZE, got.payload_len));
  return decode(got.msg_type, std::vector<uint8_t>(response.begin() + WIRE_HEADER_SIZE,
                                                   response.begin() + WIRE_HEADER_SIZE + got.payload_len));
}

// One transfer as the replay delivers it.
struct Delivered {
  uint64_t gseq;
  uint32_t index;
  uint8_t id[32];
};

// The replay calls this once per transfer, and user must point to a std::vector<Delivered>. The id
// is copied out because the decoded record belongs to the replay.
void collect(uint32_t, uint64_t gseq, uint64_t, uint32_t index, const LedgerWalDecoded* t, void* user) {
  Delivered d{gseq, index, {}};
  memcpy(d.id, t->transfer_id, 32);
  static_cast<std::vector<Delivered>*>(user)->push_back(d);
}

// This list is the reference that served pages are compared with. It comes from one replay page
// with a zeroed cursor, and the limit lies far above the seven transfers of a History, so a single
// call holds them all.
std::vector<Delivered> wal_transfers(LedgerEngine* e) {
  std::vector<Delivered> out;
  ReplayPageCursor c{};
  c.limit = 1000000;
  ReplayPageResult r{};
  engine_replay_records_page(e, &c, collect, &out, &r);
  return out;
}

// The transfers of a page body: fixed 160-byte items, or the transfer rows (kind 1) of the variable form.
std::vector<Delivered> page_transfers(const PageReply& p, bool variable, uint32_t* metadata_rows = nullptr) {
  std::vector<Delivered> out;
  const uint8_t* b = p.body.data();
  if (!variable) {
    EXPECT_EQ(p.body.size(), size_t(p.rows) * EXPORT_FIXED_ROW_BYTES);
    // The second half of the condition keeps the loop inside the body when the row count and the
    // body size disagree, since the EXPECT above does not stop the function. In a fixed item the
    // seq is at byte 0, the transfer id at 64 and the index at 100.
    for (uint32_t i = 0; i < p.rows && (i + 1) * EXPORT_FIXED_ROW_BYTES <= p.body.size(); i++) {
      const uint8_t* item = b + i * EXPORT_FIXED_ROW_BYTES;
      Delivered d{get_u64le(item), get_u32le(item + 100), {}};
      memcpy(d.id, item + 64, 32);
      out.push_back(d);
    }
    return out;
  }
  uint32_t at = 0, rows = 0;
  // Each variable row is a 32-byte header and a payload padded to a multiple of eight; the length
  // in the header is the unpadded one. A payload of 160 bytes advances at by 192, while one of 161
  // is padded to 168 and advances it by 200. Dropping the rounding would put the next header at a
  // wrong offset after the first payload of uneven size.
  while (at + EXPORT_ROW_HEADER_BYTES <= p.body.size()) {
    uint32_t length = get_u32le(b + at + 20);
    uint8_t kind = b[at + 28];
    if (kind == EXPORT_ROW_TRANSFER) {
      Delivered d{get_u64le(b + at), get_u32le(b + at + 16), {}};
      memcpy(d.id, b + at + EXPORT_ROW_HEADER_BYTES + 64, 32);
      out.push_back(d);
    } else if (metadata_rows != nullptr) {
      (*metadata_rows)++;
    }
    at += EXPORT_ROW_HEADER_BYTES + ((length + 7) & ~7u);
    rows++;
  }
  // Ending exactly at the body's end shows that the row lengths add up and that no partial row
  // trails behind. The count includes metadata rows, even when the caller does not ask for their
  // number.
  EXPECT_EQ(at, p.body.size());
  EXPECT_EQ(rows, p.rows);
  return out;
}

// A started engine with three accounts and seven transfers (plus the account-create metadata frames).
struct History {
  // node is declared before seen and built from tweak in the initializer list, so e() already
  // works in the constructor body. The engine lives as long as the History, and pointers taken
  // from e() must not outlive it.
  EngineUnderTest node;
  std::vector<Delivered> seen;
  explicit History(const std::function<void(NodeConfig&)>& tweak = nullptr) : node(tweak) {
    for (uint64_t id = 1; id <= 3; id++) {
      AccountCreateRequest r = enginetest::create_req(id, xfertest::LEDGER, xfertest::CURRENCY, 0);
      EXPECT_EQ(engine_create_account(e(), &r), OK);
    }
    uint64_t pairs[][2] = {{1, 2}, {2, 1}, {1, 3}, {3, 2}, {2, 3}, {1, 2}, {3, 1}};
    for (int i = 0; i < 7; i++) {
      std::string txn = "t" + std::to_string(i);
      EXPECT_EQ(xfertest::post(e(), xfertest::req(txn, pairs[i][0], pairs[i][1], 100 + i)).status, uint32_t(OK));
    }
    // The snapshot is taken once, after the seventh transfer. Transfers that a test posts later
    // are not in seen, so tests that compare a full walk with it add no transfers of their own.
    seen = wal_transfers(e());
    EXPECT_EQ(seen.size(), 7u);
  }
  LedgerEngine* e() { return node.e(); }
};

// The size check is an ASSERT so that the loop never indexes past the shorter list. It leaves only
// this function; the calling test goes on.
void expect_same(const std::vector<Delivered>& got, const std::vector<Delivered>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].gseq, want[i].gseq) << what << " row " << i;
    EXPECT_EQ(got[i].index, want[i].index) << what << " row " << i;
    EXPECT_EQ(memcmp(got[i].id, want[i].id, 32), 0) << what << " row " << i;
  }
}

// Walks pages from the start until nothing more comes; every page is checked by the caller's function.
template <typename Fetch>
std::vector<Delivered> walk(Fetch fetch, Req r, bool variable, uint32_t* pages_out = nullptr) {
  // r is a copy that serves as the moving cursor, and fetch decides whether a page comes from the
  // handler directly or over a connection. The cap of 200 pages turns a cursor that never gets to
  // the end into a failed comparison instead of an endless loop.
  std::vector<Delivered> all;
  uint32_t pages = 0;
  for (; pages < 200; pages++) {
    PageReply p = fetch(r);
    EXPECT_EQ(p.type, MSG_REPLY_OK) << p.error << " " << p.text;
    EXPECT_EQ(p.status, 0u);
    if (p.type != MSG_REPLY_OK || p.status != 0) break;
    if (r.rows != 0) {
      EXPECT_LE(p.rows, r.rows);
    }
    if (r.bytes != 0) {
      // The byte limit of a request covers the 80-byte page header as well as the rows, so the
      // header is added before comparing.
      EXPECT_LE(EXPORT_PAGE_HEADER_BYTES + p.body.size(), r.bytes);
    }
    std::vector<Delivered> got = page_transfers(p, variable);
    all.insert(all.end(), got.begin(), got.end());
    // HAS_MORE always means another request. Without it, a page that brought rows and moved the
    // cursor is still followed by one more, and only an empty or unmoved page ends the walk. The
    // final break skips the increment, so pages counts the requests before the last: seven
    // single-row pages and an empty one give 7.
    bool moved = p.next_after != r.after || p.next_index != r.after_index;
    r.after = p.next_after;
    r.after_index = p.next_index;
    if ((p.flags & WIRE_EXPORT_RESP_HAS_MORE) == 0 && (p.rows == 0 || !moved)) break;
  }
  if (pages_out != nullptr) *pages_out = pages;
  return all;
}

// ---------------------------------------------------------------------------------------------------------------
// Validation and page shapes

TEST(ExportCursor, RefusalsCarryTheirTexts) {
  History h;
  uint8_t G = EXPORT_CURSOR_PARTITION_GROUP, A = EXPORT_CURSOR_DURABLE_ACK, F = EXPORT_CURSOR_TRANSFER_FILTER,
          M = EXPORT_CURSOR_INCLUDE_METADATA;
  struct Case {
    const char* what;
    Req r;
    const char* text;
  };
  // Each case starts from a valid default request and states only what it changes, so the refusal
  // can be traced to those fields.
  auto with = [](auto set) {
    Req r;
    set(r);
    return r;
  };
  // Some requests break several rules at once, and the expected text then fixes which check comes
  // first. The filter+group case has neither a lease key nor a partition count, yet the reply must
  // name the clash of the two flags. Reordering the handler's checks changes these answers even if
  // every check stays.
  std::vector<Case> cases = {
      {"empty", with([](Req& r) { r.length = 0; }), "export cursor: empty request"},
      {"short", with([](Req& r) { r.length = 47; }), "export cursor: bad payload size"},
      {"flag 0x40", with([](Req& r) { r.flags = 0x40; }), "export cursor: unsupported flags"},
      {"filter+ack", with([&](Req& r) { r.flags = F | A | M; }), "export cursor: DURABLE_ACK with TRANSFER_FILTER"},
      {"filter+group", with([&](Req& r) { r.flags = F | G | M; }),
       "export cursor: PARTITION_GROUP with TRANSFER_FILTER"},
      {"filter at 48", with([&](Req& r) {
         // With the filter flag the encoded request is 48 + 32 = 80 bytes. Cutting it to 48 leaves
         // a valid base whose flag promises an id that is not there.
         r.flags = F | M;
         r.length = 48;
       }),
       "export cursor: bad payload size"},
      {"ack at 80", with([&](Req& r) {
         // An ack request is 48 + 16 = 64 bytes. Padding it to 80 gives the length of an ack with
         // a group tail, but the group flag is not set, so the length must be judged against the
         // flags and not against a list of known sizes.
         r.flags = A;
         r.key = 9;
         r.length = 80;
       }),
       "export cursor: bad payload size"},
      {"group without key", with([&](Req& r) {
         r.flags = G;
         r.part_count = 2;
         r.group = 7;
       }),
       "export cursor: PARTITION_GROUP requires a lease key"},
      {"group count 33", with([&](Req& r) {
         r.flags = G;
         r.key = 5;
         r.part_count = 33;
         r.group = 7;
       }),
       "export cursor: PARTITION_GROUP needs 1 <= partition_count <= 32 and partition_index < partition_count"},
      {"group index 2 of 2", with([&](Req& r) {
         r.flags = G;
         r.key = 5;
         r.part_index = 2;
         r.part_count = 2;
         r.group = 7;
       }),
       "export cursor: PARTITION_GROUP needs 1 <= partition_count <= 32 and partition_index < partition_count"},
      {"group version 2", with([&](Req& r) {
         r.flags = G;
         r.key = 5;
         r.part_count = 2;
         r.group = 7;
         r.version = 2;
       }),
       "export cursor: unsupported partition group version"},
      {"group key 0", with([&](Req& r) {
         r.flags = G;
         r.key = 5;
         r.part_count = 2;
       }),
       "export cursor: group key must be non-zero and differ from the lease key"},
      {"group key = lease key", with([&](Req& r) {
         r.flags = G | A;
         r.key = 5;
         r.part_count = 2;
         r.group = 5;
       }),
       "export cursor: group key must be non-zero and differ from the lease key"},
      {"ack without key", with([&](Req& r) { r.flags = A; }), "export cursor: DURABLE_ACK requires a lease key"},
      {"full txn fixed", with([&](Req& r) { r.flags = EXPORT_CURSOR_FULL_TXN; }),
       "export cursor: FULL_TXN requires INCLUDE_METADATA (the enriched row does not fit the fixed-width body)"},
      {"reason fixed", with([&](Req& r) { r.flags = EXPORT_CURSOR_REJECT_REASON; }),
       "export cursor: REJECT_REASON requires INCLUDE_METADATA (the trailer does not fit the fixed-width body)"},
      {"filter fixed", with([&](Req& r) { r.flags = F; }), "export cursor: TRANSFER_FILTER requires INCLUDE_METADATA"},
      {"filter with key", with([&](Req& r) {
         r.flags = F | M;
         r.key = 3;
       }),
       "export cursor: TRANSFER_FILTER with a lease key (a filtered reader must not move a reclaim hold)"},
      {"filter with count", with([&](Req& r) {
         r.flags = F | M;
         r.part_count = 2;
       }),
       "export cursor: TRANSFER_FILTER with a partition selector"},
      {"index out of range", with([](Req& r) {
         r.part_index = 3;
         r.part_count = 3;
       }),
       "export cursor: partition_index out of range"},
      {"index without count", with([](Req& r) { r.part_index = 1; }),
       "export cursor: partition_index set without a count"},
      {"79 bytes", with([](Req& r) { r.bytes = 79; }), "export cursor: max_bytes too small"},
  };
  // All of these are error frames with one status, so the text is the only thing that tells the
  // refusals apart and is compared in full. The limit of 79 is one byte below the 80 that the page
  // header needs.
  for (const Case& c : cases) {
    PageReply p = call(h.e(), c.r);
    EXPECT_EQ(p.type, MSG_REPLY_ERROR) << c.what;
    EXPECT_EQ(p.error, uint32_t(ERR_WIRE_PARSE)) << c.what;
    EXPECT_EQ(p.text, c.text) << c.what;
  }
  // No engine: the same refusal as an empty payload.
  PageReply none = call(nullptr, Req{});
  // The payload here is a complete 48-byte request, so the refusal can come only from the null
  // engine.
  EXPECT_EQ(none.text, "export cursor: empty request");
}

TEST(ExportCursor, HeaderOnlyPagesCarryTheNodePositionAndTheRequestCursor) {
  History h;
  uint64_t committed = h.seen.back().gseq;
  Req r;
  r.after = 3;
  r.after_index = 7;
  r.bytes = 80;  // room for the header alone: no fixed row fits
  // With no row served, the next cursor must repeat the request's 3 and 7 unchanged. A client that
  // stores it and asks again with more room then loses nothing.
  PageReply p = call(h.e(), r);
  ASSERT_EQ(p.type, MSG_REPLY_OK) << p.text;
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(p.rows, 0u);
  EXPECT_TRUE(p.body.empty());
  EXPECT_GE(p.committed, committed);
  EXPECT_EQ(p.next_after, 3u);
  EXPECT_EQ(p.position, 3u);
  EXPECT_EQ(p.next_index, 7u);
  EXPECT_EQ(p.lanes, 1u);
  EXPECT_EQ(p.lowest, 1u);  // the oldest retained WAL seq of a fresh node
  // The client requires more than this node committed: 21, header only.
  Req ahead;
  // One above the committed seq is refused and exactly the committed seq is served, so the bound
  // is inclusive. The refusal travels in the status field of a page header, not in an error frame,
  // which lets the client still read how far this node has come.
  ahead.min_committed = p.committed + 1;
  PageReply q = call(h.e(), ahead);
  EXPECT_EQ(q.status, uint32_t(ERR_QUERY_UNAVAILABLE));
  EXPECT_EQ(q.rows, 0u);
  EXPECT_TRUE(q.body.empty());
  ahead.min_committed = p.committed;
  EXPECT_EQ(call(h.e(), ahead).status, 0u);
}

TEST(ExportCursor, PagesOfEverySizeWalkEveryWalTransferOnceInOrder) {
  History h;
  // A lease-owner binding is a metadata frame between the transfers and anything later.
  ASSERT_EQ(engine_export_lease_owner_claim(h.e(), 0xE5, 0x42, 60000, nullptr), OK);
  auto fetch = [&](const Req& r) { return call(h.e(), r); };
  struct Shape {
    uint32_t rows, bytes, flags;
  } shapes[] = {
      {1, 0, 0},
      {2, 0, 0},
      {0, 0, 0},
      {0, 80 + 2 * 160, 0},  // the byte limit caps fixed rows at two
      {1, 0, EXPORT_CURSOR_INCLUDE_METADATA},
      {3, 0, EXPORT_CURSOR_INCLUDE_METADATA},
      {0, 80 + 2 * (32 + 160), EXPORT_CURSOR_INCLUDE_METADATA},  // space stops the page after two rows
      {0, 0, EXPORT_CURSOR_INCLUDE_METADATA},
  };
  // Each walk must give the same seven transfers in the same order whatever stops its pages, be it
  // rows, bytes or the end of the data. A cursor that skips or repeats an item at a page boundary
  // shows up as a difference in size or in a row.
  for (const Shape& s : shapes) {
    Req r;
    r.rows = s.rows;
    r.bytes = s.bytes;
    r.flags = s.flags;
    uint32_t pages = 0;
    bool variable = s.flags != 0;
    std::vector<Delivered> got = walk(fetch, r, variable, &pages);
    std::string what =
        "rows " + std::to_string(s.rows) + " bytes " + std::to_string(s.bytes) + " flags " + std::to_string(s.flags);
    expect_same(got, h.seen, what);
    if (s.rows == 1 && !variable) {
      EXPECT_GE(pages, 7u) << what;
    }
  }
  // Metadata pages carry the account creations as rows of their own and say so in the flags.
  Req meta;
  meta.flags = EXPORT_CURSOR_INCLUDE_METADATA;
  PageReply p = call(h.e(), meta);
  uint32_t metadata_rows = 0;
  page_transfers(p, true, &metadata_rows);
  EXPECT_GE(metadata_rows, 1u);
  EXPECT_NE(p.flags & WIRE_EXPORT_RESP_METADATA, 0u);
  // first names the first row of any kind. In the variable form the row header begins with its
  // seq, so the first eight bytes of the body must match it.
  EXPECT_EQ(p.first, get_u64le(p.body.data()));
  // A fixed page stopped by its row limit says HAS_MORE and resumes after its last row.
  Req two;
  two.rows = 2;
  PageReply q = call(h.e(), two);
  EXPECT_EQ(q.rows, 2u);
  EXPECT_NE(q.flags & WIRE_EXPORT_RESP_HAS_MORE, 0u);
  EXPECT_EQ(q.first, h.seen[0].gseq);
}

TEST(ExportCursor, TheTransferFilterServesOnlyItsTransfer) {
  History h;
  Req r;
  r.flags = EXPORT_CURSOR_INCLUDE_METADATA | EXPORT_CURSOR_TRANSFER_FILTER;
  memcpy(r.id, h.seen[4].id, 32);
  // The whole walk is compared with a list of one, so a page that lets another transfer through
  // fails just as one that loses the wanted transfer does.
  std::vector<Delivered> got = walk([&](const Req& q) { return call(h.e(), q); }, r, true);
  expect_same(got, {h.seen[4]}, "filter");
}

TEST(ExportCursor, ARowLargerThanThePageIsRefusedWithStatus36AndLogged) {
  History h;
  LogFile log(LOG_LEVEL_WARN);
  Req r;
  r.flags = EXPORT_CURSOR_INCLUDE_METADATA;
  // Starting right before the first transfer, with that earlier record marked as fully read, skips
  // the account creations. The first row to be placed is then a transfer of known size: 32 + 160 =
  // 192 bytes against a body of 180 - 80 = 100.
  r.after = h.seen[0].gseq - 1;
  r.after_index = REPLAY_ITEM_ALL;
  r.bytes = 80 + 100;  // a transfer row needs 32 + 160
  PageReply p = call(h.e(), r);
  EXPECT_EQ(p.status, uint32_t(ERR_WIRE_PARSE));
  EXPECT_EQ(p.rows, 0u);
  EXPECT_TRUE(p.body.empty());
  EXPECT_EQ(log.count("row_exceeds_page"), 1);
  EXPECT_NE(log.text().find("needs 192 body bytes but the page holds 100"), std::string::npos);
}

TEST(ExportCursor, FullTxnBelowTheHistoryFloorIsPurgedAndAboveItIsServed) {
  History h;
  LogFile log(LOG_LEVEL_WARN);
  engine_query_emit_drain(h.e());  // every committed record is in the history segments
  uint64_t floor = h.seen[2].gseq;
  // The floor is the highest purged seq, so it is itself gone. A cursor at floor - 1 still needs
  // the record at the floor and is refused, while a cursor at the floor with all of its items read
  // needs only what lies above, and its page begins with the fourth transfer.
  ASSERT_EQ(segment_dir_advance_history_floor(h.e()->segments, floor, h.seen.back().gseq, 1, 0, 0), 1);
  ASSERT_EQ(history_retention_purge_horizon(h.e()), floor);
  Req r;
  r.flags = EXPORT_CURSOR_INCLUDE_METADATA | EXPORT_CURSOR_FULL_TXN;
  r.after = floor - 1;
  EXPECT_EQ(call(h.e(), r).status, uint32_t(ERR_HISTORY_PURGED));
  EXPECT_EQ(log.count("full_txn_history_purged"), 1);
  r.after = floor;
  r.after_index = REPLAY_ITEM_ALL;
  PageReply p = call(h.e(), r);
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(p.first, h.seen[3].gseq) << p.rows << " rows, flags " << p.flags << " next " << p.next_after;
  // Without FULL_TXN the WAL still serves what the history floor purged.
  Req plain;
  plain.after = 0;
  EXPECT_EQ(call(h.e(), plain).rows, 7u);
}

TEST(ExportCursor, AFullTxnPageHoldsAtARecordNotYetInTheQueryTier) {
  History h;
  engine_query_emit_drain(h.e());
  // Holding the writer after the drain splits the history at a known point: the seven earlier
  // transfers have their query records, and the one posted next is committed in the WAL without
  // one.
  query_emit_test_hold_writer(1);
  ASSERT_EQ(xfertest::post(h.e(), xfertest::req("late", 1, 2, 5)).status, uint32_t(OK));
  Req r;
  r.flags = EXPORT_CURSOR_INCLUDE_METADATA | EXPORT_CURSOR_FULL_TXN;
  r.after = h.seen[5].gseq;
  r.after_index = REPLAY_ITEM_ALL;
  PageReply p = call(h.e(), r);
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(p.rows, 1u);  // the last transfer with its record; the next one has none yet
  EXPECT_NE(p.flags & WIRE_EXPORT_RESP_HAS_MORE, 0u);
  EXPECT_EQ(p.next_after, h.seen[6].gseq);
  // Nothing served: the page holds its cursor.
  r.after = p.next_after;
  r.after_index = p.next_index;
  PageReply held = call(h.e(), r);
  EXPECT_EQ(held.rows, 0u);
  EXPECT_NE(held.flags & WIRE_EXPORT_RESP_HAS_MORE, 0u);
  EXPECT_EQ(held.next_after, r.after);
  query_emit_test_hold_writer(0);
  engine_query_emit_drain(h.e());
  PageReply later = call(h.e(), r);
  EXPECT_EQ(later.rows, 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// Leases and owners

void leases_with_ttl(NodeConfig& c) { c.export_lease_ttl_ms = 60000; }

// This returns the seq at which the key's lease holds back reclaim, and fills pin if the caller
// passes one. An unknown key fails the test and returns 0.
uint64_t held_by(LedgerEngine* e, uint64_t key, uint64_t* pin = nullptr) {
  uint64_t held = 0;
  EXPECT_EQ(export_lease_hold_of(&e->export_leases, key, &held, pin), 1) << "no lease for " << key;
  return held;
}

TEST(ExportCursor, ALeasedPageRenewsItsHoldAndAnAckPinsIt) {
  History h(leases_with_ttl);
  LogFile log(LOG_LEVEL_WARN);
  Req r;
  r.key = 0xA1;
  r.after = h.seen[1].gseq;
  r.after_index = REPLAY_ITEM_ALL;
  PageReply p = call(h.e(), r, "alice");
  ASSERT_EQ(p.type, MSG_REPLY_OK) << p.text;
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(p.flags & (WIRE_EXPORT_RESP_NO_LEASE | WIRE_EXPORT_RESP_LEASE_NOT_DURABLE), 0u);
  // The lease holds at the after of the request, not at the end of the page just served. The
  // client has confirmed only what it asked to continue from; rows on their way to it may be lost
  // and must stay readable.
  EXPECT_EQ(held_by(h.e(), 0xA1), h.seen[1].gseq);
  // The key is bound to alice cluster-wide.
  uint64_t owner = 0, stamp = 0;
  ASSERT_TRUE(ledger_features_elo_lookup(&h.e()->features, 0xA1, &owner, &stamp));
  EXPECT_EQ(owner, export_lease_owner_tag(history_retention_owner_hash("alice")));
  // An ack ahead of the cursor is lowered to it, and logged.
  r.flags = EXPORT_CURSOR_DURABLE_ACK;
  // The cursor is at the fourth transfer and the ack names the sixth. Both the hold and the pin
  // must end at the fourth, since a client cannot have durably stored what it has not yet paged
  // past.
  r.after = h.seen[3].gseq;
  r.acked = h.seen[5].gseq;
  EXPECT_EQ(call(h.e(), r, "alice").status, 0u);
  uint64_t pin = 0;
  EXPECT_EQ(held_by(h.e(), 0xA1, &pin), h.seen[3].gseq);
  EXPECT_EQ(pin, h.seen[3].gseq);
  EXPECT_EQ(log.count("export_ack_beyond_cursor"), 1);
  // An after beyond the committed seq is recorded at the committed seq.
  Req beyond;
  beyond.key = 0xA2;
  beyond.after = p.committed + 50;
  PageReply b = call(h.e(), beyond, "alice");
  EXPECT_EQ(b.status, 0u);
  // The comparison uses the committed seq of this reply and not the one from the first page,
  // because binding a new key writes a metadata frame and so may raise the committed seq in
  // between.
  EXPECT_EQ(held_by(h.e(), 0xA2), b.committed);
  EXPECT_EQ(log.count("export_cursor_after_beyond_commit"), 1);
}

TEST(ExportCursor, AKeyBoundToAnotherPrincipalIsRefusedAndItsLeaseIsUntouched) {
  History h(leases_with_ttl);
  LogFile log(LOG_LEVEL_WARN);
  Req r;
  r.key = 0xB2;
  r.after = h.seen[2].gseq;
  r.after_index = REPLAY_ITEM_ALL;
  ASSERT_EQ(call(h.e(), r, "alice").status, 0u);
  ExportCursorCounters before{};
  server_export_cursor_counters(h.e(), &before);
  // The refused requests carry a cursor further on than the lease. If a refusal still renewed the
  // lease, the hold would move from the third transfer to the sixth, and the check after the loop
  // would see it.
  Req later = r;
  later.after = h.seen[5].gseq;
  // Another name, an empty name and no name at all are refused alike and each adds one to the
  // counter. Lack of an identity must not open a key that is bound to someone.
  for (const char* who : {"bob", "", static_cast<const char*>(nullptr)}) {
    PageReply p = call(h.e(), later, who);
    EXPECT_EQ(p.type, MSG_REPLY_ERROR);
    EXPECT_EQ(p.error, uint32_t(ERR_PERMISSION));
    EXPECT_EQ(p.text, "export cursor: this lease key is bound to another principal");
  }
  EXPECT_EQ(held_by(h.e(), 0xB2), h.seen[2].gseq);
  ExportCursorCounters after{};
  server_export_cursor_counters(h.e(), &after);
  EXPECT_EQ(after.owner_refusals - before.owner_refusals, 3u);
  // Another engine of the process keeps its own counts: bob pages the same key there, unrefused.
  EngineUnderTest other(leases_with_ttl);
  EXPECT_EQ(call(other.e(), later, "bob").status, 0u);
  ExportCursorCounters theirs{}, ours{};
  server_export_cursor_counters(other.e(), &theirs);
  server_export_cursor_counters(h.e(), &ours);
  EXPECT_EQ(theirs.owner_refusals, 0u);
  EXPECT_EQ(theirs.pages, 1u);
  // The counts are compared with those taken before the other engine was used, so a page or
  // refusal counted in a place shared by both engines would show here.
  EXPECT_EQ(ours.owner_refusals, after.owner_refusals);
  EXPECT_EQ(ours.pages, after.pages);
  std::string text = log.text();
  EXPECT_NE(text.find("the request from bob is refused"), std::string::npos);
  EXPECT_NE(text.find("the request from (anonymous) is refused"), std::string::npos);
  // The owner pages on.
  EXPECT_EQ(call(h.e(), later, "alice").status, 0u);
  EXPECT_EQ(held_by(h.e(), 0xB2), h.seen[5].gseq);
}

TEST(ExportCursor, AFullBindingTableServesThePageUnboundWithoutALease) {
  History h(leases_with_ttl);
  LogFile log(LOG_LEVEL_WARN);
  uint64_t now = engine_export_lease_owner_wall_ms();
  // The bindings go straight into the table, each with its own key and tag and stamped with the
  // current time. The 64 entries leave no room for a new key, so the page that follows cannot bind
  // its own.
  for (uint64_t k = 1; k <= 64; k++)
    ledger_features_elo_apply(&h.e()->features, 0x1000 + k, 0x2000 + 2 * k, now);
  Req r;
  r.key = 0xC3;
  PageReply p = call(h.e(), r, "carol");
  ASSERT_EQ(p.type, MSG_REPLY_OK) << p.text;
  EXPECT_EQ(p.status, 0u);
  // A full table costs the client its lease but not its data: all seven rows arrive, the flag says
  // that nothing is held back for it, and no lease entry is created under the key.
  EXPECT_NE(p.flags & WIRE_EXPORT_RESP_NO_LEASE, 0u);
  EXPECT_EQ(p.rows, 7u);
  EXPECT_EQ(export_lease_hold_of(&h.e()->export_leases, 0xC3, nullptr, nullptr), 0);
  EXPECT_EQ(log.count("lease_owner_table_full"), 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Groups and tombstones

TEST(ExportCursor, AGroupMemberReadingAFollowerGetsConflict74) {
  History h;
  LogFile log(LOG_LEVEL_INFO);
  Req r;
  r.flags = EXPORT_CURSOR_PARTITION_GROUP;
  r.key = 0x10;
  r.group = 0x20;
  r.part_count = 2;
  ExportCursorCounters before{};
  server_export_cursor_counters(h.e(), &before);
  // The log line checked below is throttled, so the throttles are cleared first; otherwise an
  // earlier conflict in the same process could keep it from being written.
  server_export_cursor_test_reset_throttles();
  PageReply p = call(h.e(), r, nullptr, WIRE_FLAG_ROUTE_HINT);
  EXPECT_EQ(p.status, uint32_t(ERR_EXPORT_GROUP_CONFLICT));
  EXPECT_EQ(p.group_code, EXPORT_GROUP_CONFLICT_FOLLOWER_READ);
  EXPECT_TRUE(p.body.empty());
  ExportCursorCounters after{};
  server_export_cursor_counters(h.e(), &after);
  // The counters are an array that starts at sub-code 64, so sub-code 74 is found at index 10.
  EXPECT_EQ(after.group_conflicts[74 - 64] - before.group_conflicts[74 - 64], 1u);
  EXPECT_NE(log.text().find("sub-code 74 (group mode with follower reads: members must page the leader)"),
            std::string::npos);
  // Read from the leader, the same member is admitted and served its partition.
  PageReply q = call(h.e(), r);
  EXPECT_EQ(q.status, 0u);
  for (const Delivered& d : page_transfers(q, false))
    EXPECT_EQ(d.gseq % 2, 0u);
}

// Retention records pipelines through their lease renewals, so leases are on too.
void retention_on(NodeConfig& c) {
  c.history_retention_hours = 1;
  c.export_lease_ttl_ms = 3600000;
}

TEST(ExportCursor, GroupConflictsAreAnsweredInTheHeaderWithTheirSubCodes) {
  History h(retention_on);
  Req member;
  member.flags = EXPORT_CURSOR_PARTITION_GROUP;
  member.key = 0x10;
  member.group = 0x20;
  member.part_count = 2;
  PageReply ok = call(h.e(), member);
  ASSERT_EQ(ok.status, 0u) << ok.text;
  // Only one member has paged so far, yet the reply says 2: this field gives the size of the group
  // as declared, not the number of members that have shown up.
  EXPECT_EQ(ok.members, 2u);
  EXPECT_GE(ok.generation, 1u);
  struct Case {
    const char* what;
    Req r;
    uint32_t code;
  } cases[] = {
      {"key is a group key", member, 67},
      {"plain page for a group key", Req{}, 69},
      {"plain page from a member", Req{}, 70},
      {"another key holds the index", member, 64},
  };
  // The first admitted page made 0x20 a group key and gave index 0 to 0x10, and each case collides
  // with one of these facts. The first uses 0x20 as a lease key, under group 0x30 because equal
  // keys would be refused earlier as a malformed request. The last asks for index 0 with key 0x11
  // while 0x10 holds it.
  cases[0].r.key = 0x20;
  cases[0].r.group = 0x30;
  cases[1].r.key = 0x20;
  cases[2].r.key = 0x10;
  cases[3].r.key = 0x11;
  for (const Case& c : cases) {
    PageReply p = call(h.e(), c.r);
    // A conflict comes back as an OK frame with a page header, because the sub-code has its own
    // field there. A client that looks only at the frame type would take it for an empty page.
    EXPECT_EQ(p.type, MSG_REPLY_OK) << c.what << ": " << p.text;
    EXPECT_EQ(p.status, uint32_t(ERR_EXPORT_GROUP_CONFLICT)) << c.what;
    EXPECT_EQ(p.group_code, c.code) << c.what;
    EXPECT_EQ(p.rows, 0u) << c.what;
  }
}

TEST(ExportCursor, ATombstonedPipelineResumingBelowItsForgetPointIsReclaimed) {
  History h(retention_on);
  Req r;
  r.key = 0x77;
  r.after = h.seen[0].gseq;
  r.after_index = REPLAY_ITEM_ALL;
  // This first page puts the pipeline in the retention registry. The loop below marks an existing
  // entry and fails the test if it finds none.
  ASSERT_EQ(call(h.e(), r).status, 0u);
  // Auto-forget for good at F (what a lapsed pipeline comes to): the registry entry and its final forget record.
  uint64_t F = h.seen[4].gseq;
  HistoryRetention* hr = history_retention_state(h.e());
  ASSERT_NE(hr, nullptr);
  {
    // The registry is shared with the engine, so it is changed under its mutex, and the block ends
    // before the calls below look at it. The pins and forget arrays run in parallel: slot i of one
    // describes the pipeline in slot i of the other, so both must be changed together.
    std::lock_guard<std::mutex> hold(hr->mutex);
    bool found = false;
    for (uint32_t i = 0; i < EXPORT_PIN_SLOTS; i++) {
      if (hr->registry.pins[i].pipeline_id != 0x77) continue;
      hr->registry.pins[i].flags |= EXPORT_PIN_FORGOTTEN | EXPORT_PIN_AUTO_FORGOTTEN;
      hr->registry.forget[i] = ExportForgetRecord{F, 1, EXPORT_FORGET_FORGOTTEN, EXPORT_FORGET_FINAL};
      found = true;
    }
    ASSERT_TRUE(found);
  }
  ASSERT_EQ(history_retention_tombstone_point(h.e(), 0x77), F);
  // Resuming at F - 1 would need the record at F, which the forget point has given up. The reply
  // names F + 1 as the lowest seq left, so the client learns where it can start again.
  r.after = F - 1;
  PageReply p = call(h.e(), r);
  EXPECT_EQ(p.status, uint32_t(ERR_EXPORT_RANGE_RECLAIMED));
  EXPECT_EQ(p.lowest, F + 1);
  EXPECT_EQ(p.rows, 0u);
  EXPECT_TRUE(p.body.empty());
}

// ---------------------------------------------------------------------------------------------------------------
// The lease-owner claim (87)

std::vector<uint8_t> claim(uint16_t version, uint16_t op, uint64_t key, uint64_t tag, uint64_t ttl) {
  // The claim is a fixed 32 bytes: version at 0, operation at 2, key at 8, tag at 16 and ttl at
  // 24, with bytes 4 to 7 left zero. In the cases below operation 2 claims a key for a tag, and
  // operation 3 checks a key and must carry no tag.
  std::vector<uint8_t> p(32, 0);
  put_u16le(&p[0], version);
  put_u16le(&p[2], op);
  put_u64le(&p[8], key);
  put_u64le(&p[16], tag);
  put_u64le(&p[24], ttl);
  return p;
}

PageReply call_claim(LedgerEngine* e, const std::vector<uint8_t>& payload, uint16_t flags = WIRE_FLAG_FABRIC) {
  std::vector<uint8_t> response(CONN_REPLY_BUF, 0);
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_EXPORT_LEASE_CLAIM, flags, uint32_t(payload.size()), 0, 0, 0};
  uint32_t n = server_handle_export_lease_claim(e, &h, payload.data(), response.data());
  WireHeader got;
  wire_header_decode(response.data(), &got);
  EXPECT_EQ(n, WIRE_HEADER_SIZE + got.payload_len);
  PageReply out;
  out.type = got.msg_type;
  if (got.msg_type == MSG_REPLY_ERROR) {
    out.error = get_u32le(response.data() + WIRE_HEADER_SIZE);
    out.text.assign(reinterpret_cast<const char*>(response.data()) + WIRE_HEADER_SIZE + 4, got.payload_len - 4);
  }
  return out;
}

TEST(ExportLeaseClaim, ChecksAndClaimsAnswerAsTheBindingTableSays) {
  History h(leases_with_ttl);
  LedgerEngine* e = h.e();
  const char* MALFORMED = "export lease-owner: malformed claim";
  const char* BOUND = "export lease key is bound to another principal";
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    uint16_t flags;
    uint32_t error;  // 0: the empty OK reply
    const char* text;
  } cases[] = {
      {"client frame", claim(1, 3, 5, 0, 0), 0, ERR_PERMISSION, "export lease-owner claims are internal (fabric) only"},
      {"short", std::vector<uint8_t>(31, 0), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE, "export lease-owner: bad payload size"},
      {"check with a tag", claim(1, 3, 5, 9, 0), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE, MALFORMED},
      {"check key 0", claim(1, 3, 0, 0, 0), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE, MALFORMED},
      {"claim tag 0", claim(1, 2, 5, 0, 0), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE, MALFORMED},
      {"version 2", claim(2, 2, 5, 8, 0), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE, MALFORMED},
      {"operation 1", claim(1, 1, 5, 8, 0), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE, MALFORMED},
      {"check unbound", claim(1, 3, 5, 0, 0), WIRE_FLAG_PROXIED, 0, ""},
      {"claim", claim(1, 2, 5, 8, 60000), WIRE_FLAG_FABRIC, 0, ""},
      {"claim again", claim(1, 2, 5, 8, 60000), WIRE_FLAG_FABRIC, 0, ""},
      {"claim by another", claim(1, 2, 5, 10, 60000), WIRE_FLAG_FABRIC, ERR_PERMISSION, BOUND},
      {"check bound", claim(1, 3, 5, 0, 0), WIRE_FLAG_FABRIC, ERR_PERMISSION, BOUND},
  };
  // The cases share one engine and their order matters. The malformed claims on key 5 come first
  // and must leave it unbound, which the unbound check then proves. Tag 8 claims it and may claim
  // it again, tag 10 is refused, and the final check now fails because any binding refuses it.
  for (const Case& c : cases) {
    PageReply p = call_claim(e, c.payload, c.flags);
    if (c.error == 0) {
      EXPECT_EQ(p.type, MSG_REPLY_OK) << c.what << ": " << p.error << " " << p.text;
    } else {
      EXPECT_EQ(p.error, c.error) << c.what;
      EXPECT_EQ(p.text, c.text) << c.what;
    }
  }
  uint64_t owner = 0, stamp = 0;
  ASSERT_TRUE(ledger_features_elo_lookup(&e->features, 5, &owner, &stamp));
  // The owner is still 8, so the refused claim by tag 10 did not replace it.
  EXPECT_EQ(owner, 8u);
}

// ---------------------------------------------------------------------------------------------------------------
// Over loopback

PageReply fetch_over(Client& c, const Req& r) {
  servertest::Reply raw = c.request(MSG_EXPORT_CURSOR, encode(r));
  return decode(raw.type, raw.payload);
}

class ExportCursorOverLoopback : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ExportCursorOverLoopback);

TEST_P(ExportCursorOverLoopback, PagesMatchTheWalTransfersAndTheClaimIsInternal) {
  History h(model([](NodeConfig& c) { c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN; }));
  ServerUnderTest server(h.e(), SERVER_MODE_CLIENT);
  Client c(server.port());
  for (uint32_t flags : {0u, EXPORT_CURSOR_INCLUDE_METADATA}) {
    for (uint32_t rows : {1u, 3u, 0u}) {
      Req r;
      r.rows = rows;
      r.flags = flags;
      // The three-row walks carry a lease key, the others none. The second of them restarts from 0
      // under a key that has already reached the end, and must still deliver every transfer.
      r.key = rows == 3 ? 0xD4 : 0;
      std::vector<Delivered> got = walk([&](const Req& q) { return fetch_over(c, q); }, r, flags != 0);
      expect_same(got, h.seen, "loopback rows " + std::to_string(rows) + " flags " + std::to_string(flags));
    }
  }
  servertest::Reply refused = c.request(MSG_EXPORT_LEASE_CLAIM, claim(1, 3, 5, 0, 0));
  EXPECT_EQ(refused.type, MSG_REPLY_ERROR);
  EXPECT_NE(refused.status, uint32_t(OK));
  // The refusal must leave the connection usable: the same client gets an answer to its next
  // request.
  EXPECT_EQ(c.request(MSG_PING).type, MSG_REPLY_OK);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// History retention under paging pipelines and open holds

namespace {

// A pipeline as the node should see it: where it first read, its cursor, and its highest durable ack.
struct Pipeline {
  uint64_t key;
  uint64_t start_at;  // it starts paging once this much is committed
  std::unique_ptr<Client> client;
  bool started = false;
  // This is 0 until the first page, and hold() subtracts one from it, which would wrap around. Ask
  // for the hold of started pipelines only.
  uint64_t first_seen = 0;
  uint64_t after = 0;
  uint32_t index = 0;
  uint64_t cursor = 0;  // what the node recorded as served: min(next after, committed)
  // This is 0 until the first ack and rises only after the node has accepted a page that carried
  // one. With first_seen 41, the hold is 40 while credit is 0, and 55 once credit is 55: the hold
  // is the highest seq that may be purged.
  uint64_t credit = 0;
  // History from first seen on until it acks; above its credit once it has.
  uint64_t hold() const { return credit != 0 ? std::max(first_seen - 1, credit) : first_seen - 1; }
};

// The highest seq the acked pipelines cover, chained from the floor: each interval [first seen, credit] that starts
// at or below covered + 1 extends it.
uint64_t covered_through(const std::vector<Pipeline>& pipes, uint64_t floor) {
  // The pipelines are in no order of seq, so the scan repeats until a full round extends nothing.
  // From floor 0, the intervals [1, 40], [41, 90] and [120, 200] give 40, then 90, and stop there,
  // because 120 is above 91 and nobody has covered 91 to 119. With no acks the result is the floor
  // itself, so nothing may be purged.
  uint64_t covered = floor;
  for (bool moved = true; moved;) {
    moved = false;
    for (const Pipeline& p : pipes) {
      if (!p.started || p.credit == 0) continue;
      if (std::max<uint64_t>(p.first_seen, 1) <= covered + 1 && p.credit > covered) {
        covered = p.credit;
        moved = true;
      }
    }
  }
  return covered;
}

}  // namespace

namespace {
class ExportRetentionEndToEnd : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ExportRetentionEndToEnd);
}  // namespace

// Random steps post transfers, open and settle holds, page and ack, while the test keeps its own
// model of what each pipeline has read. After each purge pass the node's floor is checked against
// limits computed from that model alone, so the model must change only when the node has accepted
// a request.
TEST_P(ExportRetentionEndToEnd, PurgeNeverPassesAPipelineHoldTheCoverageOrAnOpenHold) {
  const uint64_t seed = 0x5EED0114;
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The fixed seed repeats the same stream of draws on each run, and the trace prints it with the
  // step. Adding or removing a draw shifts all later ones and so changes the whole walk.
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  History h(model([](NodeConfig& c) {
    c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN;
    retention_on(c);
  }));
  LedgerEngine* e = h.e();
  // The coverage limit below holds only if the purge waits for exports, so a changed default must
  // stop the test here rather than fail later as a puzzling floor.
  ASSERT_TRUE(e->config.history_purge_requires_export);
  ServerUnderTest server(e, SERVER_MODE_CLIENT);
  std::vector<Pipeline> pipes;
  for (uint64_t i = 0; i < 4; i++) {
    Pipeline p;
    p.key = 0x100 + i;
    // The first two pipelines may start at once, the others when 70 and 95 are committed. Late
    // starters leave a stretch of history that only the earlier ones can cover.
    p.start_at = i < 2 ? 0 : 20 + 25 * i;
    p.client = std::make_unique<Client>(server.port());
    pipes.push_back(std::move(p));
  }
  std::map<std::string, std::pair<uint64_t, TransferResult>> open_holds;  // txn id -> (seq, reserve result)
  uint64_t next_txn = 0, floor = 0, advanced = 0;
  // Every record is older than the window when passes run at this time.
  const uint64_t pass_time_s = ledger_wall_now_ms() / 1000 + 3 * 3600;
  for (int step = 0; step < 400; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    uint64_t committed = engine_export_committed_global_seq(e);
    switch (pick(6)) {
      case 0:
      case 1: {  // transfers
        for (uint64_t k = 0, n = 1 + pick(4); k < n; k++) {
          std::string txn = "x" + std::to_string(next_txn++);
          uint64_t debit = 1 + pick(3);
          // The credit account is never the debit account: 1 pays 2, 2 pays 3 and 3 pays 1.
          ASSERT_EQ(xfertest::post(e, xfertest::req(txn, debit, debit % 3 + 1, 1 + pick(50))).status, uint32_t(OK));
        }
        break;
      }
      case 2: {  // a two-phase hold opens, or one settles
        if (open_holds.empty() || pick(2) != 0) {
          std::string txn = "h" + std::to_string(next_txn++);
          TransferResult res{};
          TransferRequest req = xfertest::req(txn, 1, 2, 1 + pick(9));
          ASSERT_EQ(engine_reserve(e, &req, &res), OK);
          open_holds[txn] = {uint64_t(res.seq), res};
        } else {
          // Half the time the oldest hold settles, so the purge can move past where it held.
          auto at = std::min_element(open_holds.begin(), open_holds.end(),
                                     [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
          if (pick(2) == 0) {
            at = open_holds.begin();
            std::advance(at, long(pick(open_holds.size())));
          }
          TransferResult done{};
          LedgerStatus st = pick(2) == 0 ? engine_commit(e, &done, at->second.second.identity)
                                         : engine_rollback(e, &done, at->second.second.identity);
          ASSERT_EQ(st, OK);
          open_holds.erase(at);
        }
        break;
      }
      case 3:
      case 4: {  // a pipeline pages, now and then acking part of what it read
        Pipeline& p = pipes[pick(pipes.size())];
        if (committed < p.start_at) break;
        Req r;
        r.key = p.key;
        r.rows = uint32_t(1 + pick(8));
        if (!p.started) {
          // A late pipeline joins up to nine records behind the top, with the record at its cursor
          // counted as read. It therefore holds back nothing older, and history below that point
          // must be covered by others.
          p.after = p.start_at == 0 ? 0 : committed - pick(10);
          p.index = p.after == 0 ? 0 : REPLAY_ITEM_ALL;
        }
        r.after = p.after;
        r.after_index = p.index;
        uint64_t acked = 0;
        if (p.started && pick(2) == 0 && p.cursor > p.credit) {
          // The ack lies between credit + 1 and cursor: with credit 10 and cursor 14 it is one of
          // 11 to 14. It always raises the credit and never passes what was served, so the handler
          // has no reason to lower it and the model stays equal to the node.
          acked = p.credit + 1 + pick(p.cursor - p.credit);
          r.flags = EXPORT_CURSOR_DURABLE_ACK;
          r.acked = acked;
        }
        PageReply page = fetch_over(*p.client, r);
        ASSERT_EQ(page.type, MSG_REPLY_OK) << page.text;
        ASSERT_EQ(page.status, 0u);
        if (!p.started) {
          p.started = true;
          // The node records a cursor beyond its commit at the committed seq, and the model does
          // the same. A start after 40 makes 41 the first record seen.
          p.first_seen = std::min(p.after, page.committed) + 1;
        }
        p.after = page.next_after;
        p.index = page.next_index;
        p.cursor = std::max(p.cursor, std::min(page.next_after, page.committed));
        if (acked != 0) p.credit = std::max(p.credit, acked);
        break;
      }
      default: {  // a purge pass, then the invariants
        ASSERT_GE(history_retention_run_pass(e, pass_time_s), 0);
        uint64_t now_floor = history_retention_purge_horizon(e);
        EXPECT_GE(now_floor, floor) << "the floor moved down";
        // While no pipeline has started this limit stays at the maximum and allows everything. The
        // coverage check then does the work, as it allows no move above the previous floor.
        uint64_t lowest_hold = UINT64_MAX;
        for (const Pipeline& p : pipes)
          if (p.started) lowest_hold = std::min(lowest_hold, p.hold());
        EXPECT_LE(now_floor, lowest_hold) << "purged history a pipeline still holds";
        EXPECT_LE(now_floor, covered_through(pipes, floor)) << "purged history no pipeline covers";
        // This check is strict and the two before it are not. A pipeline hold is the last seq that
        // may go, but an open hold is given by the seq of its own reservation, which must survive
        // until it settles.
        for (const auto& hold : open_holds)
          EXPECT_LT(now_floor, hold.second.first) << "purged the history of open hold " << hold.first;
        if (now_floor > floor) advanced++;
        floor = now_floor;
        break;
      }
    }
  }
  // The walk is not vacuous: with every pipeline acked to the top and no hold open, the purge reaches far.
  for (auto& hold : open_holds) {
    TransferResult done{};
    ASSERT_EQ(engine_rollback(e, &done, hold.second.second.identity), OK);
  }
  open_holds.clear();
  for (Pipeline& p : pipes) {
    for (int k = 0; k < 100; k++) {
      Req r;
      r.key = p.key;
      r.rows = EXPORT_PAGE_MAX_ROWS;
      r.after = p.started ? p.after : 0;
      r.after_index = p.started ? p.index : 0;
      // An ack names what earlier replies delivered, so it trails the data by one request: the
      // first request of a fresh pipeline carries none, and the last rows are acked by the request
      // after them.
      if (p.started && p.cursor != 0) {
        r.flags = EXPORT_CURSOR_DURABLE_ACK;
        r.acked = p.cursor;
      }
      PageReply page = fetch_over(*p.client, r);
      ASSERT_EQ(page.status, 0u);
      if (!p.started) {
        p.started = true;
        p.first_seen = 1;
      }
      if (r.flags != 0) p.credit = std::max(p.credit, r.acked);
      p.after = page.next_after;
      p.index = page.next_index;
      p.cursor = std::max(p.cursor, std::min(page.next_after, page.committed));
      // An empty page alone is not enough to stop. The request must also have carried an ack that
      // brings the credit up to the cursor, or the final rows would stay unacked and hold the
      // purge back.
      if (page.rows == 0 && r.flags != 0 && p.credit == p.cursor) break;
    }
  }
  ASSERT_GE(history_retention_run_pass(e, pass_time_s), 0);
  uint64_t last = history_retention_purge_horizon(e);
  uint64_t lowest_hold = UINT64_MAX;
  // Started need not be checked here, since the loop above has sent at least one page for each
  // pipeline.
  for (const Pipeline& p : pipes)
    lowest_hold = std::min(lowest_hold, p.hold());
  EXPECT_LE(last, lowest_hold);
  EXPECT_LE(last, covered_through(pipes, floor));
  EXPECT_GT(advanced, 0u) << "no pass purged anything during the walk";
  EXPECT_GT(last, floor) << "acked to the top with no hold open, the purge did not move";
}
