// obrictl digest-at-cut: asks one node for the digests of its whole state captured exactly when it has applied seq
// S, and prints the 5552-byte result as text or JSON so the answers of several nodes at one S can be compared.
// The command frames its own request and reads the raw reply through the client library's raw exchange, with a
// receive timeout of its own: the node may wait for S and walk its history for minutes.
// Invariant: usage errors are found before anything connects; every exit code follows the reply's verdict alone.
#include "programs/obrictl/obrictl_digest_cut.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include "cluster/ledger_history_digest.h"
#include "foundation/ledger_endian.h"
#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_values.h"
#include "server/ledger_digest_cut.h"

namespace obrictl {

namespace {

// Only the first 20 bytes carry values: seq at 0, wait at 8, option flags at 12 and walk budget at
// 16. The remaining 12 are sent as zeros.
constexpr uint32_t DC_REQUEST_BYTES = 32;
// Values above these two limits are lowered, not refused. They also bound the receive timeout:
// 120000 + 600000 + 60000 is 780000 ms, well inside 32 bits.
constexpr uint32_t DC_WAIT_MAX_MS = 120000;
constexpr uint32_t DC_BUDGET_MAX_MS = 600000;
// The node's own defaults, taken for the local receive timeout when the request leaves them to the node.
constexpr uint32_t DC_WAIT_DEFAULT_MS = 30000;
constexpr uint32_t DC_BUDGET_DEFAULT_MS = 120000;
// What the node may take beyond its wait and its walk before the command gives up on it.
constexpr uint32_t DC_RECV_SLACK_MS = 60000;
// Bits of the request's flags word. They are separate from the result flags, which are numbered by
// dc_flag_names.
constexpr uint32_t DC_OPT_NO_COLD = 0x1, DC_OPT_NO_IDENTITIES = 0x2;

constexpr const char* DC_USAGE =
    "usage: digest-at-cut --seq S [--timeout-ms N] [--walk-budget-ms N] [--no-cold] [--no-identities] [--json]\n";

// The result flag bits in print order: bit i is named dc_flag_names[i].
constexpr const char* dc_flag_names[] = {
    "by_apply",
    "chain_valid",
    "history_valid",
    "history_behind",
    "floor_moved",
    "history_error",
    "install_gap",
    "transient",
    "config_bootstrap",
    "idem_all_valid",
    "idem_all_unstable",
    "idem_all_error",
    "idem_all_incomplete",
    "idem_all_skipped",
    "history_timeout",
    "idem_all_timeout",
    "install_gaps_truncated",
    "identities_skipped",
};
// The table has 18 names, so the last is bit 17, or 0x20000. Adding or removing a name without
// moving that constant stops the build; swapping two names does not, so the order needs care.
static_assert(1u << (sizeof(dc_flag_names) / sizeof(dc_flag_names[0]) - 1) == DIGEST_CUT_FLAG_IDENTITIES_SKIPPED);

// Indexed by component number, which also gives the record's place in the reply. The order must
// follow the reply's, and a list that is too short would still compile, with null pointers at its
// end.
constexpr const char* dc_comp_names[DIGEST_CUT_COMPONENTS] = {
    "tier_sums",      "holds",      "stage",   "idem",     "identity",       "history",   "ledgers",
    "ledger_sources", "currencies", "sources", "features", "cluster_config", "retention", "idem_all",
};

// Names the four 64-bit values of both the state_digest and the state_fp group, in the order they
// lie in the reply.
constexpr const char* dc_state_names[] = {"static", "posted", "pending", "seq"};

// Starts as the request that leaves everything to the node. An explicit 0 for the wait or the
// budget means the same as leaving the option out.
struct DcOptions {
  bool have_seq = false;
  uint64_t seq = 0;
  uint32_t wait_ms = 0;    // 0: the node's default
  uint32_t budget_ms = 0;  // 0: the node's default
  uint32_t flags = 0;
  bool json = false;
};

// A wait or budget value: the whole text a decimal that fits 64 bits, lowered to max with the notice.
bool parse_bound(const char* option, const char* text, uint32_t max, const char* clamp_tail, uint32_t* out) {
  uint64_t value = 0;
  if (parse_u64(text, &value) != 0) {
    fprintf(stderr, "digest-at-cut: %s must be a non-negative integer\n", option);
    return false;
  }
  // Compared while still 64 bits wide: 4294967297 is lowered to max here, whereas narrowing first
  // would turn it into 1. Clamping is only a notice and the command goes on, so --timeout-ms
  // 300000 runs with 120000.
  if (value > max) {
    fprintf(stderr, "digest-at-cut: %s %llu clamped to %u%s\n", option, static_cast<unsigned long long>(value), max,
            clamp_tail);
    value = max;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// 0, or the usage exit code 2 with its line printed.
int dc_parse(int argc, char** argv, DcOptions* o) {
  // Options may come in any order. One that is repeated takes its last value, and the two --no-
  // options add up in flags.
  for (int i = 0; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--no-cold") == 0) {
      o->flags |= DC_OPT_NO_COLD;
      continue;
    }
    if (strcmp(arg, "--no-identities") == 0) {
      o->flags |= DC_OPT_NO_IDENTITIES;
      continue;
    }
    if (strcmp(arg, "--json") == 0) {
      o->json = true;
      continue;
    }
    bool is_seq = strcmp(arg, "--seq") == 0, is_wait = strcmp(arg, "--timeout-ms") == 0,
         is_budget = strcmp(arg, "--walk-budget-ms") == 0;
    // An option whose value is missing reads as an argument the command does not know.
    if (!(is_seq || is_wait || is_budget) || i + 1 >= argc) {
      fprintf(stderr, "digest-at-cut: unknown argument '%s'\n", arg);
      return 2;
    }
    // The next argument is taken as the value whatever it looks like, so "--seq --json" fails as a
    // bad number and does not turn on JSON.
    const char* value = argv[++i];
    if (is_seq) {
      // Zero is refused along with text that does not parse, so have_seq implies a seq of at least
      // 1.
      if (parse_u64(value, &o->seq) != 0 || o->seq == 0) {
        fputs("digest-at-cut: --seq must be a positive integer\n", stderr);
        return 2;
      }
      o->have_seq = true;
    } else if (is_wait) {
      if (!parse_bound(arg, value, DC_WAIT_MAX_MS, " (the node's maximum wait for S)", &o->wait_ms)) return 2;
    } else if (!parse_bound(arg, value, DC_BUDGET_MAX_MS, "", &o->budget_ms)) {
      return 2;
    }
  }
  if (!o->have_seq) {
    fputs(DC_USAGE, stderr);
    return 2;
  }
  return 0;
}

// The 56-byte request frame: header (no deadline budget) and the 32-byte payload.
void dc_build_request(const DcOptions& o, uint8_t frame[WIRE_HEADER_SIZE + DC_REQUEST_BYTES]) {
  uint8_t* payload = frame + WIRE_HEADER_SIZE;
  // Clearing the whole frame first gives the unused end of the payload a fixed value, which the
  // checksum below covers.
  memset(frame, 0, WIRE_HEADER_SIZE + DC_REQUEST_BYTES);
  put_u64le(payload, o.seq);
  put_u32le(payload + 8, o.wait_ms);
  put_u32le(payload + 12, o.flags);
  put_u32le(payload + 16, o.budget_ms);
  // The initializers go by position, so they depend on the field order of WireHeader. The last
  // field values, the checksum among them, start at 0.
  WireHeader h = {WIRE_MAGIC, WIRE_VERSION, MSG_DIGEST_AT_CUT, 0, DC_REQUEST_BYTES, 0, 0, 0};
  wire_header_encode(&h, frame);
  // The checksum is taken over the encoded header and the payload, so the header has to be encoded
  // once before it. The second encode puts the result into the frame.
  h.crc = wire_crc32(frame, payload, DC_REQUEST_BYTES);
  wire_header_encode(&h, frame);
}

// The position in the table is the status code: 0 is "ok", 1 is "too_late", and 6 or more gives
// "unknown". The JSON output carries the number too, so an unnamed status can still be told apart.
const char* dc_status_name(uint32_t status) {
  static constexpr const char* NAMES[] = {"ok", "too_late", "not_reached", "busy", "multilane", "unavailable"};
  return status < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[status] : "unknown";
}

// The 24-byte record at p as "count" and its digest's 32 hex digits (high half first).
struct DcRecord {
  uint64_t count;
  // 32 digits and the terminator.
  char hex[33];
};
// p must have a whole record behind it. Both printers use this for components, and the JSON one
// also for buckets, so a digest looks the same wherever it is shown.
DcRecord dc_record(const uint8_t* p) {
  DcRecord r;
  HistoryDigest128 d = ledger_digest128_get(p);
  r.count = d.count;
  ledger_digest128_hex(&d, r.hex);
  return r;
}

// One reader over the result bytes, so every field is read where the layout puts it.
struct DcView {
  // Borrowed, not owned, and the readers check no bounds. dc_report_reply makes a view only after
  // the payload length matched the full result size.
  const uint8_t* r;
  uint32_t u32(uint32_t off) const { return get_u32le(r + off); }
  uint64_t u64(uint32_t off) const { return get_u64le(r + off); }
  // Limits the count from the reply to the entries the layout has room for, so the loops stay
  // inside the arrays. The printers show the unlimited count separately, which can therefore be
  // larger than the number of entries listed.
  uint32_t gaps() const {
    uint32_t n = u32(DIGEST_CUT_OFF_INSTALL_GAP_COUNT);
    return n < DIGEST_CUT_INSTALL_GAPS_MAX ? n : DIGEST_CUT_INSTALL_GAPS_MAX;
  }
  uint32_t buckets() const {
    uint32_t n = u32(DIGEST_CUT_OFF_BUCKET_COUNT);
    return n < DIGEST_CUT_BUCKETS_MAX ? n : DIGEST_CUT_BUCKETS_MAX;
  }
  // Byte i fills positions 2i and 2i + 1, and its terminator is overwritten by the next byte. The
  // last one writes 62 and 63 and leaves the terminator at 64, hence the size of 65.
  void chain_head_hex(char out[65]) const {
    for (uint32_t i = 0; i < 32; i++)
      snprintf(out + 2 * i, 3, "%02x", r[DIGEST_CUT_OFF_CHAIN_HEAD + i]);
  }
};

void dc_print_text(const DcView& v, FILE* out) {
  uint32_t status = v.u32(DIGEST_CUT_OFF_STATUS), flags = v.u32(DIGEST_CUT_OFF_FLAGS);
  fprintf(out, "digest-at-cut seq=%lu node=%u version=%u status=%s applied_seq=%lu flags=0x%x",
          v.u64(DIGEST_CUT_OFF_SEQ), v.u32(DIGEST_CUT_OFF_NODE_ID), v.u32(DIGEST_CUT_OFF_VERSION),
          dc_status_name(status), v.u64(DIGEST_CUT_OFF_APPLIED_SEQ), flags);
  // Flags of 0x3 print " by_apply chain_valid". A set bit beyond the table shows only in the
  // hexadecimal number.
  for (uint32_t bit = 0; bit < sizeof(dc_flag_names) / sizeof(dc_flag_names[0]); bit++)
    if ((flags & (1u << bit)) != 0) fprintf(out, " %s", dc_flag_names[bit]);
  fputc('\n', out);
  // Any other status ends the output after the first line; the sections below are printed only for
  // a capture that succeeded.
  if (status != DIGEST_CUT_OK) return;
  fprintf(out, "  capture_ns=%lu history_ns=%lu history_floor=%lu resident_floor=%lu\n",
          v.u64(DIGEST_CUT_OFF_CAPTURE_NS), v.u64(DIGEST_CUT_OFF_HISTORY_NS), v.u64(DIGEST_CUT_OFF_HISTORY_FLOOR),
          v.u64(DIGEST_CUT_OFF_RESIDENT_FLOOR));
  char head[65];
  v.chain_head_hex(head);
  fprintf(out, "  chain_head=%s\n  accounts=%lu\n", head, v.u64(DIGEST_CUT_OFF_ACCOUNTS));
  // Both groups have the same shape, so one loop prints them. The spaces after state_fp bring it
  // to the width of state_digest, which lines up the columns.
  for (uint32_t base : {DIGEST_CUT_OFF_STATE_DIGEST, DIGEST_CUT_OFF_STATE_FP}) {
    fputs(base == DIGEST_CUT_OFF_STATE_DIGEST ? "  state_digest" : "  state_fp    ", out);
    for (uint32_t i = 0; i < 4; i++)
      fprintf(out, " %s=%016lx", dc_state_names[i], v.u64(base + 8 * i));
    fputc('\n', out);
  }
  for (uint32_t c = 0; c < DIGEST_CUT_COMPONENTS; c++) {
    DcRecord rec = dc_record(v.r + DIGEST_CUT_OFF_COMPONENTS + HISTORY_DIGEST_BYTES * c);
    fprintf(out, "  %-15s count=%-12lu digest=%s\n", dc_comp_names[c], rec.count, rec.hex);
  }
  fprintf(out, "  identity_pending=%lu identity_expired=%lu holds_without_entry=%lu history_rows_read=%lu\n",
          v.u64(DIGEST_CUT_OFF_IDENTITY_PENDING), v.u64(DIGEST_CUT_OFF_IDENTITY_EXPIRED),
          v.u64(DIGEST_CUT_OFF_HOLDS_WITHOUT_ENTRY), v.u64(DIGEST_CUT_OFF_HISTORY_ROWS));
  // The low and high ends lie in two parallel arrays of 64-bit values. The brackets say that lo is
  // outside the gap and hi inside it.
  for (uint32_t i = 0; i < v.gaps(); i++)
    fprintf(out, "  install_gap (%lu, %lu]\n", v.u64(DIGEST_CUT_OFF_GAP_LO + 8 * i),
            v.u64(DIGEST_CUT_OFF_GAP_HI + 8 * i));
  fprintf(out, "  buckets shift=%u first=%lu count=%u (use --json for the per-bucket digests)\n",
          v.u32(DIGEST_CUT_OFF_BUCKET_SHIFT), v.u64(DIGEST_CUT_OFF_BUCKET_FIRST), v.u32(DIGEST_CUT_OFF_BUCKET_COUNT));
}

// One bucket array on one line: at most 64 entries, bucket numbers counted from first.
void dc_print_buckets_json(const char* name, uint32_t buckets_off, const DcView& v, FILE* out, bool last) {
  fprintf(out, "    \"%s\": [", name);
  // Entry i belongs to bucket first + i: with first at 128, entry 3 is printed as bucket 131. With
  // no buckets the line is an empty array.
  uint64_t first = v.u64(DIGEST_CUT_OFF_BUCKET_FIRST);
  for (uint32_t i = 0; i < v.buckets(); i++) {
    DcRecord rec = dc_record(v.r + buckets_off + HISTORY_DIGEST_BYTES * i);
    fprintf(out, "%s{\"bucket\": %lu, \"count\": %lu, \"digest\": \"%s\"}", i == 0 ? "" : ", ", first + i, rec.count,
            rec.hex);
  }
  // JSON allows no comma after the last member, so the caller has to say which array ends the
  // object.
  fprintf(out, "]%s\n", last ? "" : ",");
}

void dc_print_json(const DcView& v, FILE* out) {
  uint32_t status = v.u32(DIGEST_CUT_OFF_STATUS), flags = v.u32(DIGEST_CUT_OFF_FLAGS);
  fprintf(out,
          "{\n  \"status\": \"%s\",\n  \"status_code\": %u,\n  \"seq\": %lu,\n  \"applied_seq\": %lu,\n"
          "  \"node_id\": %u,\n  \"version\": %u,\n  \"flags\": %u,\n  \"flag_names\": [",
          dc_status_name(status), status, v.u64(DIGEST_CUT_OFF_SEQ), v.u64(DIGEST_CUT_OFF_APPLIED_SEQ),
          v.u32(DIGEST_CUT_OFF_NODE_ID), v.u32(DIGEST_CUT_OFF_VERSION), flags);
  // Empty until the first name is printed. The bit number cannot decide the comma, because the
  // first set bit may be any of them.
  const char* sep = "";
  for (uint32_t bit = 0; bit < sizeof(dc_flag_names) / sizeof(dc_flag_names[0]); bit++) {
    if ((flags & (1u << bit)) == 0) continue;
    fprintf(out, "%s\"%s\"", sep, dc_flag_names[bit]);
    sep = ", ";
  }
  fputs("],\n", out);
  // The object is closed here, so a failed capture is still valid JSON. A reader can test
  // components for null, and the status and flags above remain available.
  if (status != DIGEST_CUT_OK) {
    fputs("  \"components\": null\n}\n", out);
    return;
  }
  char head[65];
  v.chain_head_hex(head);
  fprintf(out,
          "  \"capture_ns\": %lu,\n  \"history_ns\": %lu,\n  \"history_floor\": %lu,\n  \"resident_floor\": %lu,\n"
          "  \"chain_head\": \"%s\",\n  \"balances\": {\n    \"accounts\": %lu,\n",
          v.u64(DIGEST_CUT_OFF_CAPTURE_NS), v.u64(DIGEST_CUT_OFF_HISTORY_NS), v.u64(DIGEST_CUT_OFF_HISTORY_FLOOR),
          v.u64(DIGEST_CUT_OFF_RESIDENT_FLOOR), head, v.u64(DIGEST_CUT_OFF_ACCOUNTS));
  // The eight values go out as strings of 16 hex digits, leading zeros kept. Only the very last,
  // state_fp_seq, has no comma after it.
  for (uint32_t base : {DIGEST_CUT_OFF_STATE_DIGEST, DIGEST_CUT_OFF_STATE_FP}) {
    for (uint32_t i = 0; i < 4; i++)
      fprintf(out, "    \"%s_%s\": \"%016lx\"%s\n", base == DIGEST_CUT_OFF_STATE_DIGEST ? "state_digest" : "state_fp",
              dc_state_names[i], v.u64(base + 8 * i), base == DIGEST_CUT_OFF_STATE_FP && i == 3 ? "" : ",");
  }
  fputs("  },\n  \"components\": {\n", out);
  for (uint32_t c = 0; c < DIGEST_CUT_COMPONENTS; c++) {
    DcRecord rec = dc_record(v.r + DIGEST_CUT_OFF_COMPONENTS + HISTORY_DIGEST_BYTES * c);
    fprintf(out, "    \"%s\": {\"count\": %lu, \"digest\": \"%s\"}%s\n", dc_comp_names[c], rec.count, rec.hex,
            c + 1 == DIGEST_CUT_COMPONENTS ? "" : ",");
  }
  fprintf(out,
          "  },\n  \"identity_pending\": %lu,\n  \"identity_expired\": %lu,\n  \"holds_without_entry\": %lu,\n"
          "  \"history_rows_read\": %lu,\n  \"idem_all_cold_read\": %lu,\n  \"idem_all_overlap\": %lu,\n"
          "  \"install_gap_count\": %u,\n  \"install_gaps\": [",
          v.u64(DIGEST_CUT_OFF_IDENTITY_PENDING), v.u64(DIGEST_CUT_OFF_IDENTITY_EXPIRED),
          v.u64(DIGEST_CUT_OFF_HOLDS_WITHOUT_ENTRY), v.u64(DIGEST_CUT_OFF_HISTORY_ROWS),
          v.u64(DIGEST_CUT_OFF_COLD_READ), v.u64(DIGEST_CUT_OFF_OVERLAP), v.u32(DIGEST_CUT_OFF_INSTALL_GAP_COUNT));
  for (uint32_t i = 0; i < v.gaps(); i++)
    fprintf(out, "%s{\"lo\": %lu, \"hi\": %lu}", i == 0 ? "" : ", ", v.u64(DIGEST_CUT_OFF_GAP_LO + 8 * i),
            v.u64(DIGEST_CUT_OFF_GAP_HI + 8 * i));
  fprintf(out, "],\n  \"buckets\": {\n    \"shift\": %u,\n    \"first\": %lu,\n    \"count\": %u,\n",
          v.u32(DIGEST_CUT_OFF_BUCKET_SHIFT), v.u64(DIGEST_CUT_OFF_BUCKET_FIRST), v.u32(DIGEST_CUT_OFF_BUCKET_COUNT));
  // The three arrays share the shift, first and count printed just above, so entry i has the same
  // bucket number in all of them. Only the final call passes true.
  dc_print_buckets_json("identity", DIGEST_CUT_OFF_BUCKETS_IDENTITY, v, out, false);
  dc_print_buckets_json("history", DIGEST_CUT_OFF_BUCKETS_HISTORY, v, out, false);
  dc_print_buckets_json("idem_all", DIGEST_CUT_OFF_BUCKETS_IDEM_ALL, v, out, true);
  fputs("  }\n}\n", out);
}

}  // namespace

// Takes the reply as bytes and both streams as arguments, so it needs no connection. The payload
// must hold as many bytes as the header's payload_len says, since the checksum reads them all.
int dc_report_reply(const uint8_t header[WIRE_HEADER_SIZE], const uint8_t* payload, bool json, FILE* out, FILE* err) {
  WireHeader h;
  wire_header_decode(header, &h);
  // Checked before the type is looked at: a damaged header could otherwise pass for a refusal or a
  // result.
  if (wire_crc32(header, payload, h.payload_len) != h.crc) {
    fputs("digest-at-cut: response CRC mismatch\n", err);
    return 3;
  }
  if (h.msg_type == MSG_REPLY_ERROR) {
    // An error payload starts with a 4-byte status followed by its text: 20 bytes give the status
    // and 16 characters. With fewer than 4 bytes the status prints as 0 and the whole payload
    // counts as text. The text is printed by length, so it needs no terminator.
    bool has_status = h.payload_len >= 4;
    uint32_t status = has_status ? get_u32le(payload) : 0;
    uint32_t skip = has_status ? 4 : 0;
    fprintf(err, "digest-at-cut refused: status %u (%s): %.*s\n", status,
            kavrin_status_name(static_cast<int32_t>(status)), static_cast<int>(h.payload_len - skip),
            reinterpret_cast<const char*>(payload + skip));
    return 1;
  }
  // The length must match exactly, because the view reads at fixed offsets up to the end of the
  // result.
  if (h.msg_type != MSG_REPLY_OK || h.payload_len != DIGEST_CUT_RESULT_SIZE) {
    fprintf(err,
            "digest-at-cut: unexpected response (type 0x%02x, %u bytes; want %zu) -- a daemon without "
            "MSG_DIGEST_AT_CUT?\n",
            h.msg_type, h.payload_len, static_cast<size_t>(DIGEST_CUT_RESULT_SIZE));
    return 3;
  }
  DcView v{payload};
  if (json) {
    dc_print_json(v, out);
  } else {
    dc_print_text(v, out);
  }
  // A complete reply whose status is not ok, such as too_late or busy, exits with 4. Scripts can
  // thus tell it from a refusal (1) and from a failed exchange (3).
  return v.u32(DIGEST_CUT_OFF_STATUS) == DIGEST_CUT_OK ? 0 : 4;
}

int cmd_digest_at_cut(KavrinClientHandle* handle, int argc, char** argv) {
  DcOptions o;
  if (int code = dc_parse(argc, argv, &o); code != 0) return code;
  uint8_t frame[WIRE_HEADER_SIZE + DC_REQUEST_BYTES];
  dc_build_request(o, frame);
  if (need_client(handle) != 0) return 3;
  // The non-throwing form turns a failed allocation into a message and exit code 1 instead of an
  // exception.
  std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[DC_REPLY_PAYLOAD_MAX]);
  if (payload == nullptr) {
    fputs("digest-at-cut: out of memory for the result\n", stderr);
    return 1;
  }
  // Fills in the defaults for the local timeout only. The frame is already built and still carries
  // 0 where the node is to choose.
  uint32_t wait_ms = o.wait_ms != 0 ? o.wait_ms : DC_WAIT_DEFAULT_MS;
  uint32_t budget_ms = o.budget_ms != 0 ? o.budget_ms : DC_BUDGET_DEFAULT_MS;
  // Rounded down to whole seconds. The defaults give 30000 + 120000 + 60000, or 210 seconds; a
  // wait of 1500 ms gives 181500 and so 181 seconds. The slack far exceeds the part of a second
  // that is lost.
  uint32_t recv_timeout_s = (wait_ms + budget_ms + DC_RECV_SLACK_MS) / 1000;
  KavrinRawReply reply;
  int stage = kavrin_client_raw_exchange(handle, frame, sizeof(frame), recv_timeout_s * 1000, payload.get(),
                                         DC_REPLY_PAYLOAD_MAX, &reply);
  // Only a full exchange is judged by its content; every other outcome exits with 3. The system
  // error comes from the reply struct, not from errno, which later calls may have changed.
  switch (stage) {
    case KAVRIN_RAW_OK:
      return dc_report_reply(reply.header, payload.get(), o.json, stdout, stderr);
    case KAVRIN_RAW_SEND_FAILED:
      fprintf(stderr, "digest-at-cut: send failed: %s\n", strerror(reply.sys_errno));
      return 3;
    case KAVRIN_RAW_NO_REPLY:
      fprintf(stderr, "digest-at-cut: no response (%s)\n", strerror(reply.sys_errno));
      return 3;
    case KAVRIN_RAW_BAD_HEADER:
      fputs("digest-at-cut: malformed response header\n", stderr);
      return 3;
    default:
      fputs("digest-at-cut: short response\n", stderr);
      return 3;
  }
}

}  // namespace obrictl
