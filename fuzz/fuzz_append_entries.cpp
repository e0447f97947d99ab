// Fuzzes the AppendEntries decoders a peer's bytes reach: request head and entry walk (follower), reply with or
// without its chain trailer (leader). Byte 0: bit 0 reads the rest as a reply body; bit 1 first sets the request's
// entry_bytes to the bytes after its head, as the follower's length check demands, so mutated entries reach the walk.
// Oracle: every entry passed lies inside entry_bytes, back to back, its rebuilt frame header carries its fields and
// travels back to the same entry; the walk succeeds exactly when it passed entry_count entries; heads and replies
// encode back to the same fields. Seeds come from the codecs' own encoders.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_cluster_ae.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"

namespace {

// A run drops the option byte, copies the rest and hands it to check_reply or check_request. Both
// return quietly on input that may be refused and abort when a rule is broken, and both re-encode
// what they decoded, decode that again and compare the two structs field by field. check_request
// then goes on to the entry walk and checks its output against a separate decode of each entry.
// request_bytes and reply_bytes serve only write_seeds, so a change there alters the starting
// inputs but not what is checked.
constexpr uint8_t OPT_REPLY = 0x01;
constexpr uint8_t OPT_FIX_LENGTH = 0x02;

// Builds the body first, since the head has to state its length. For (3, 5, 10) the entries get
// seq 10, 11, 12 and global_seq 110, 111, 112, with prev_seq 9. first_seq must be at least 1, or
// prev_seq wraps, and entries must fit the 8-bit entry_count.
std::string request_bytes(uint32_t entries, uint32_t payload_len, uint64_t first_seq) {
  std::vector<uint8_t> body;
  for (uint32_t i = 0; i < entries; i++) {
    WireAppendEntryHeader e{};
    e.seq = first_seq + i;
    e.global_seq = 100 + first_seq + i;
    e.term = 3;
    e.ledger_or_kind = 7;
    e.payload_len = payload_len;
    e.frame_type = uint8_t(i % 3);
    // The first entry carries no items, so three entries add up to 0 + 1 + 2 = 3 transfers.
    e.item_count = uint16_t(i);
    uint8_t h[WIRE_APPEND_ENTRY_HEADER_SIZE];
    cluster_ae_entry_encode(&e, h);
    body.insert(body.end(), h, h + sizeof(h));
    for (uint32_t b = 0; b < payload_len; b++)
      body.push_back(uint8_t(i * 31 + b));
  }
  WireAppendEntries r{};
  r.term = 3;
  r.prev_seq = first_seq - 1;
  r.prev_term = 2;
  r.leader_commit = first_seq;
  r.first_seq = first_seq;
  r.leader_id = 1;
  r.entry_count = uint8_t(entries);
  r.entry_bytes = uint32_t(body.size());
  r.lane_count = 1;
  r.flags = APPEND_FLAG_PACKED | APPEND_FLAG_CHAIN_TRAILER;
  r.key_format = 2;
  uint8_t head[WIRE_APPEND_ENTRIES_SIZE];
  cluster_ae_request_encode(&r, head);
  std::string out(reinterpret_cast<const char*>(head), sizeof(head));
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

// keep cuts the encoded reply short; a keep beyond the encoded length returns all of it.
std::string reply_bytes(int chain_form, uint32_t keep) {
  WireAppendEntriesReply r{};
  r.term = 4;
  r.match_seq = 9;
  r.success = 1;
  r.max_payload = 4194304;
  r.chain_head_present = 1;
  r.chain_mode = 1;
  r.chain_head_seq = 9;
  for (uint32_t i = 0; i < WIRE_APPEND_CHAIN_HASH_BYTES; i++)
    r.chain_head_hash[i] = uint8_t(i);
  r.follower_commit = 8;
  uint8_t body[WIRE_APPEND_REPLY_CHAIN];
  uint32_t len = cluster_ae_reply_encode(&r, chain_form, body);
  return std::string(reinterpret_cast<const char*>(body), keep < len ? keep : len);
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  // An unmutated seed already states its true entry_bytes, so the patch writes back the same
  // value; the two variants part ways only once a mutation changes the size or that field.
  for (uint8_t fix = 0; fix < 2; fix++) {
    std::string opt(1, char(fix != 0 ? OPT_FIX_LENGTH : 0));
    ok &= fuzz::save_seed(dir, "one_entry_" + std::to_string(fix), opt + request_bytes(1, 16, 1));
    ok &= fuzz::save_seed(dir, "three_entries_" + std::to_string(fix), opt + request_bytes(3, 5, 10));
    ok &= fuzz::save_seed(dir, "empty_payloads_" + std::to_string(fix), opt + request_bytes(4, 0, 2));
  }
  std::string reply(1, char(OPT_REPLY));
  ok &= fuzz::save_seed(dir, "reply_base", reply + reply_bytes(0, 80));
  ok &= fuzz::save_seed(dir, "reply_chain", reply + reply_bytes(1, 80));
  ok &= fuzz::save_seed(dir, "reply_trailer_without_commit", reply + reply_bytes(1, 72));
  return ok;
}

bool same_request(const WireAppendEntries& a, const WireAppendEntries& b) {
  return a.term == b.term && a.prev_seq == b.prev_seq && a.prev_term == b.prev_term &&
         a.leader_commit == b.leader_commit && a.first_seq == b.first_seq && a.leader_id == b.leader_id &&
         a.entry_count == b.entry_count && a.entry_bytes == b.entry_bytes && a.lane == b.lane &&
         a.lane_count == b.lane_count && a.flags == b.flags && a.key_format == b.key_format;
}

bool same_reply(const WireAppendEntriesReply& a, const WireAppendEntriesReply& b) {
  return a.term == b.term && a.match_seq == b.match_seq && a.success == b.success && a.code == b.code &&
         a.max_payload == b.max_payload && a.has_trailer == b.has_trailer &&
         a.has_follower_commit == b.has_follower_commit && a.chain_head_present == b.chain_head_present &&
         a.chain_mode == b.chain_mode && a.chain_head_seq == b.chain_head_seq &&
         memcmp(a.chain_head_hash, b.chain_head_hash, sizeof(a.chain_head_hash)) == 0 &&
         a.follower_commit == b.follower_commit;
}

void check_reply(const std::vector<uint8_t>& body) {
  // Left uninitialized on purpose of the comparison below: same_reply reads the trailer fields
  // even when the reply had none, so the decoder must set them on every success.
  WireAppendEntriesReply r;
  int rc = cluster_ae_reply_decode(body.empty() ? nullptr : body.data(), uint32_t(body.size()), &r);
  // Checked in both directions: a short body must be refused and a long enough one must be
  // accepted. An empty body arrives as a null pointer with length 0.
  if ((rc == 0) != (body.size() >= WIRE_APPEND_REPLY_BASE)) abort();
  if (rc != 0) return;
  // The flags are compared with a bool, so they must be exactly 0 or 1. A body that ends between
  // the base and the shortest trailer still decodes, with both flags 0.
  if (r.has_trailer != (body.size() >= WIRE_APPEND_REPLY_BASE + WIRE_APPEND_REPLY_TRAILER_MIN) ||
      r.has_follower_commit != (body.size() >= WIRE_APPEND_REPLY_CHAIN))
    abort();
  // Only the full chain form is written back; a shorter trailer goes back as the base it also holds.
  int chain_form = r.has_follower_commit;
  uint8_t again[WIRE_APPEND_REPLY_CHAIN];
  uint32_t len = cluster_ae_reply_encode(&r, chain_form, again);
  WireAppendEntriesReply back;
  if (cluster_ae_reply_decode(again, len, &back) != 0) abort();
  // The base form dropped whatever trailer was decoded, so r is cleared to match. follower_commit
  // is not cleared: without the full chain form the decoder must give it the same value in both
  // decodes.
  if (!chain_form) {
    r.has_trailer = 0;
    r.chain_head_present = r.chain_mode = 0;
    r.chain_head_seq = 0;
    memset(r.chain_head_hash, 0, sizeof(r.chain_head_hash));
  }
  if (!same_reply(r, back)) abort();
}

void check_request(std::vector<uint8_t>& payload, bool fix_length) {
  // cluster_ae_request_decode takes no length, so this test is what keeps it inside the payload.
  if (payload.size() < WIRE_APPEND_ENTRIES_SIZE) return;
  uint32_t rest = uint32_t(payload.size() - WIRE_APPEND_ENTRIES_SIZE);
  // Has to come before the decode, so that r.entry_bytes equals rest and the length test further
  // down lets the request through.
  if (fix_length) put_u32le(payload.data() + WireAppendEntries::OFF_ENTRY_BYTES, rest);
  WireAppendEntries r;
  cluster_ae_request_decode(payload.data(), &r);
  uint8_t head[WIRE_APPEND_ENTRIES_SIZE];
  cluster_ae_request_encode(&r, head);
  WireAppendEntries back;
  cluster_ae_request_decode(head, &back);
  if (!same_request(r, back)) abort();
  // The follower walks only a request whose length check passed.
  if (r.entry_bytes != rest) return;
  const uint8_t* entries = payload.data() + WIRE_APPEND_ENTRIES_SIZE;
  // The walk is passed no capacity for these arrays. Being static, they also keep values from
  // earlier runs, so only the first walk.parsed slots may be read.
  static WalFrameHeader frames[APPEND_MAX_ENTRIES];
  static const uint8_t* bodies[APPEND_MAX_ENTRIES];
  static uint32_t lengths[APPEND_MAX_ENTRIES];
  AppendEntryWalk walk;
  int rc = cluster_ae_entry_walk(rest != 0 ? entries : nullptr, rest, r.entry_count, frames, bodies, lengths, &walk);
  // A walk that fails midway is still checked: with entry_count 3 and a bad second entry, parsed
  // is 1 and rc nonzero, and the loop below examines that one entry. With entry_count 0 the walk
  // must succeed with nothing parsed.
  if (walk.parsed > r.entry_count || (rc == 0) != (walk.parsed == r.entry_count)) abort();
  if (rc == 0 && (!walk.parse_ok || walk.missing_global_seq)) abort();
  uint64_t offset = 0, transfers = 0;
  for (uint32_t i = 0; i < walk.parsed; i++) {
    const uint8_t* at = entries + offset;
    // Must precede the decode of this entry, which reads a whole header at that position. The sum
    // is done in 64 bits, so a length near the 32-bit limit cannot wrap and pass.
    if (bodies[i] != at + WIRE_APPEND_ENTRY_HEADER_SIZE || offset + WIRE_APPEND_ENTRY_HEADER_SIZE + lengths[i] > rest)
      abort();
    WireAppendEntryHeader e;
    cluster_ae_entry_decode(at, &e);
    const WalFrameHeader& f = frames[i];
    if (f.magic != WAL_FRAME_MAGIC || f.version != WAL_FORMAT_VERSION || f.batch_seq != e.seq ||
        f.global_seq != e.global_seq || f.global_seq == 0 || f.term != e.term || f.payload_len != lengths[i] ||
        f.count != e.item_count || f.lane != e.frame_lane || f.frame_type != e.frame_type || f.crc != 0)
      abort();
    WireAppendEntryHeader travelled;
    // ledger_or_kind is not compared with the frame directly above; only this way back shows that
    // the frame header preserved it.
    cluster_ae_entry_from_frame(&f, &travelled);
    if (travelled.seq != e.seq || travelled.global_seq != e.global_seq || travelled.term != e.term ||
        travelled.ledger_or_kind != e.ledger_or_kind || travelled.payload_len != e.payload_len ||
        travelled.frame_lane != e.frame_lane || travelled.frame_type != e.frame_type ||
        travelled.item_count != e.item_count)
      abort();
    transfers += e.item_count;
    offset += WIRE_APPEND_ENTRY_HEADER_SIZE + lengths[i];
  }
  // Holds for a failed walk too: the total covers just the entries that were passed.
  if (walk.transfers != transfers) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The size cap also keeps the 32-bit length casts in both checks lossless. An input of one byte
  // is allowed and gives an empty body.
  if (size < 1 || size > 256 * 1024) return 0;
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<uint8_t> bytes(data + 1, data + size);
  // The reply bit wins: with an option byte of 0x03 the length bit is ignored.
  if ((data[0] & OPT_REPLY) != 0) {
    check_reply(bytes);
  } else {
    check_request(bytes, (data[0] & OPT_FIX_LENGTH) != 0);
  }
  return 0;
}
