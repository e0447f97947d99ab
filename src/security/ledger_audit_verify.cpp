// The audit line's codec (format, parse, chain hash) and the whole-file chain check built on it.
// Invariant: the parser treats every byte as hostile and the hash covers exactly the texts the line carries, so a
// line formatted here and parsed back recomputes to the same this_hash.
// Callers: the append (format, hash), the verifier and its fuzz harness (parse).
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "security/ledger_audit.h"
#include "security/ledger_audit_internal.h"

namespace {

// Turns an audit record into its JSON line and back, and walks a whole file to prove the chain.
// Formatting runs through a bounded writer that either takes the complete line or refuses it;
// parsing finds members by name, so their order in the line does not matter. The chain hash is
// computed from the record's fields with the texts unescaped, never from the line's own bytes. The
// verifier joins the two: it parses each line, checks its place in the chain, recomputes its hash
// and carries that hash on to the next line. Nothing here keeps state between calls.
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A bounded writer: once one member does not fit, the whole line is refused.
struct LineOut {
  char* buf;
  size_t cap;
  size_t len;
  // Once set it stays set, and audit_record_format turns it into a length of 0.
  bool full;
};

// A piece is written whole or not at all. The flag also stops later, shorter pieces: with cap 10
// and len 8, a 3-byte piece is refused, and a 1-byte piece after it is refused too, so no line can
// come out with a hole in the middle. No terminator is added.
void out_bytes(LineOut* o, const char* s, size_t n) {
  if (o->full || o->len + n > o->cap) {
    o->full = true;
    return;
  }
  memcpy(o->buf + o->len, s, n);
  o->len += n;
}

void out_text(LineOut* o, const char* s) { out_bytes(o, s, strlen(s)); }

void out_u64(LineOut* o, uint64_t v) {
  // The largest value has 20 digits, so 24 bytes hold it with its terminator and snprintf never
  // cuts it.
  char num[24];
  out_bytes(o, num, size_t(snprintf(num, sizeof(num), "%llu", (unsigned long long)v)));
}

void out_hex(LineOut* o, const uint8_t* bytes, size_t n) {
  out_bytes(o, "\"", 1);
  for (size_t i = 0; i < n; i++) {
    char pair[2] = {HEX_DIGITS[bytes[i] >> 4], HEX_DIGITS[bytes[i] & 15]};
    out_bytes(o, pair, 2);
  }
  out_bytes(o, "\"", 1);
}

void out_json_text(LineOut* o, const char* s) {
  out_bytes(o, "\"", 1);
  for (; *s != 0; s++) {
    // The longest escape is 6 bytes, plus the terminator snprintf adds.
    char esc[8];
    out_bytes(o, esc, audit_escape_byte(uint8_t(*s), esc));
  }
  out_bytes(o, "\"", 1);
}

// The value of "key": in line, or null when the key is missing. Inside an escaped text every quotation mark has a
// backslash before it, so the quoted key followed by a colon can only be a member name.
const char* find_member(const char* line, size_t len, const char* key) {
  char pattern[32];
  size_t n = size_t(snprintf(pattern, sizeof(pattern), "\"%s\":", key));
  if (len < n) return nullptr;
  // The bound keeps every comparison inside the line, which need not be terminated. The first
  // match wins.
  for (size_t i = 0; i + n <= len; i++)
    if (memcmp(line + i, pattern, n) == 0) return line + i + n;
  return nullptr;
}

// Reads the run of digits at p and stops at the first other byte without judging it. A null p
// fails, so the result of find_member can be passed in unchecked.
bool parse_u64(const char* p, const char* end, uint64_t* out) {
  if (p == nullptr || p >= end || *p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    uint64_t digit = uint64_t(*p - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a further digit 5
    // gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

bool parse_i32(const char* p, const char* end, int32_t* out) {
  bool negative = p != nullptr && p < end && *p == '-';
  uint64_t v = 0;
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not. A second
  // minus sign fails in parse_u64, which wants a digit first.
  if (!parse_u64(negative ? p + 1 : p, end, &v) || v > (negative ? 2147483648ULL : 2147483647ULL)) return false;
  *out = negative ? int32_t(-int64_t(v)) : int32_t(v);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted value of exactly 64 hex digits of either case.
bool parse_hash(const char* p, const char* end, uint8_t out[AUDIT_HEAD_HASH_BYTES]) {
  constexpr size_t DIGITS = 2 * AUDIT_HEAD_HASH_BYTES;
  if (p == nullptr || p >= end || *p != '"') return false;
  p++;
  const char* close = static_cast<const char*>(memchr(p, '"', size_t(end - p)));
  // The exact length is settled before any digit is read, so the pair lookups below stay inside
  // the quotes.
  if (close == nullptr || size_t(close - p) != DIGITS) return false;
  for (size_t i = 0; i < AUDIT_HEAD_HASH_BYTES; i++) {
    int hi = hex_value(p[2 * i]), lo = hex_value(p[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "a5" becomes 0xa5. A bad digit later on leaves out partly
    // filled, so it counts only when the function returns true.
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// A JSON string unescaped into out (cap bytes with its terminator).
bool parse_text(const char* p, const char* end, char* out, size_t cap) {
  if (p == nullptr || p >= end || *p != '"') return false;
  size_t n = 0;
  for (p++; p < end; p++) {
    char c = *p;
    if (c == '"') {
      out[n] = 0;
      return true;
    }
    if (c == '\\') {
      if (++p >= end) return false;
      switch (*p) {
        case '"':
          c = '"';
          break;
        case '/':
          c = '/';
          break;
        case '\\':
          c = '\\';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'u': {
          if (end - p < 5 || p[1] != '0' || p[2] != '0') return false;
          int hi = hex_value(p[3]), lo = hex_value(p[4]);
          if (hi < 0 || lo < 0) return false;
          c = char(hi << 4 | lo);
          // Stops on the last digit; the loop's own step moves past it.
          p += 4;
          break;
        }
        default:
          return false;
      }
    }
    // Keeps one byte for the terminator: a 256-byte field takes at most 255 bytes, and a longer
    // text fails the parse rather than being cut.
    if (n + 1 >= cap) return false;
    out[n++] = c;
  }
  return false;  // unterminated
}

}  // namespace

void audit_reason(char* err, size_t err_size, const char* fmt, ...) {
  if (err == nullptr || err_size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, err_size, fmt, ap);
  va_end(ap);
}

size_t audit_escape_byte(uint8_t c, char out[8]) {
  const char* two = nullptr;
  switch (c) {
    case '\b':
      two = "\\b";
      break;
    case '\t':
      two = "\\t";
      break;
    case '\n':
      two = "\\n";
      break;
    case '\f':
      two = "\\f";
      break;
    case '\r':
      two = "\\r";
      break;
    case '"':
      two = "\\\"";
      break;
    case '\\':
      two = "\\\\";
      break;
    default:
      break;
  }
  if (two != nullptr) {
    memcpy(out, two, 2);
    return 2;
  }
  if (c < 0x20) return size_t(snprintf(out, 8, "\\u%04x", unsigned(c)));
  out[0] = char(c);
  return 1;
}

size_t audit_text_cut(const char* in, size_t width, char* raw_out) {
  size_t escaped = 0, n = 0;
  char esc[8];
  // Width must be at least 8, or the unsigned subtraction wraps. For the 64-byte role the loop
  // stops once the escaped length reaches 56: 55 plain bytes followed by 0x01 give 61 escaped but
  // 56 raw bytes. The raw text therefore always fits raw_out with its terminator, and the parser's
  // field of the same width can hold it again.
  for (const char* p = in != nullptr ? in : ""; *p != 0 && escaped < width - AUDIT_FIELD_SLACK; p++) {
    escaped += audit_escape_byte(uint8_t(*p), esc);
    raw_out[n++] = *p;
  }
  raw_out[n] = 0;
  return n;
}

void audit_record_chain_hash(const AuditRecord* rec, uint8_t out[AUDIT_HEAD_HASH_BYTES]) {
  // Packed by hand at fixed offsets, so struct padding never enters the hash: prev_hash at 0, seq
  // at 32, ts_ns at 40, op at 48, result at 49. Changing the layout or the order of the updates
  // below breaks verification of every existing log.
  uint8_t fixed[AUDIT_HEAD_HASH_BYTES + 8 + 8 + 1 + 4];
  static_assert(sizeof(fixed) == 53);
  memcpy(fixed, rec->prev_hash, AUDIT_HEAD_HASH_BYTES);
  put_u64le(fixed + 32, rec->seq);
  put_u64le(fixed + 40, rec->ts_ns);
  fixed[48] = rec->op;
  put_u32le(fixed + 49, uint32_t(rec->result));
  Sha3State sha;
  ledger_sha3_init(&sha);
  ledger_sha3_update(&sha, fixed, sizeof(fixed));
  // Each text with its terminating zero byte, so no two splits of the same bytes hash alike.
  ledger_sha3_update(&sha, rec->principal, strlen(rec->principal) + 1);
  ledger_sha3_update(&sha, rec->role, strlen(rec->role) + 1);
  ledger_sha3_update(&sha, rec->peer, strlen(rec->peer) + 1);
  ledger_sha3_update(&sha, rec->payload_sha3_256, AUDIT_HEAD_HASH_BYTES);
  ledger_sha3_final(&sha, out);
}

// Writes this_hash as it finds it, so the caller has to fill it from audit_record_chain_hash
// first.
size_t audit_record_format(const AuditRecord* rec, char* out, size_t cap) {
  LineOut o{out, cap, 0, false};
  out_text(&o, "{\"seq\":");
  out_u64(&o, rec->seq);
  out_text(&o, ",\"ts_ns\":");
  out_u64(&o, rec->ts_ns);
  out_text(&o, ",\"principal\":");
  out_json_text(&o, rec->principal);
  out_text(&o, ",\"role\":");
  out_json_text(&o, rec->role);
  out_text(&o, ",\"peer\":");
  out_json_text(&o, rec->peer);
  out_text(&o, ",\"op\":");
  out_u64(&o, rec->op);
  out_text(&o, ",\"payload_sha3_256\":");
  out_hex(&o, rec->payload_sha3_256, AUDIT_HEAD_HASH_BYTES);
  out_text(&o, ",\"result\":");
  if (rec->result < 0) out_text(&o, "-");
  // Widened before the negation, since -2147483648 has no positive counterpart in 32 bits.
  out_u64(&o, rec->result < 0 ? uint64_t(-int64_t(rec->result)) : uint64_t(rec->result));
  out_text(&o, ",\"prev_hash\":");
  out_hex(&o, rec->prev_hash, AUDIT_HEAD_HASH_BYTES);
  out_text(&o, ",\"this_hash\":");
  out_hex(&o, rec->this_hash, AUDIT_HEAD_HASH_BYTES);
  out_text(&o, "}\n");
  return o.full ? 0 : o.len;
}

int audit_record_parse(const char* line, size_t len, AuditRecord* out) {
  if (line == nullptr || out == nullptr) return -1;
  *out = AuditRecord{};
  const char* end = line + len;
  uint64_t op = 0;
  // Stops at the first member that fails, leaving those after it zeroed; out is meaningful only
  // when 0 is returned.
  bool ok = parse_u64(find_member(line, len, "seq"), end, &out->seq) &&
            parse_u64(find_member(line, len, "ts_ns"), end, &out->ts_ns) &&
            parse_u64(find_member(line, len, "op"), end, &op) &&
            parse_i32(find_member(line, len, "result"), end, &out->result) &&
            parse_text(find_member(line, len, "principal"), end, out->principal, sizeof(out->principal)) &&
            parse_text(find_member(line, len, "role"), end, out->role, sizeof(out->role)) &&
            parse_text(find_member(line, len, "peer"), end, out->peer, sizeof(out->peer)) &&
            parse_hash(find_member(line, len, "payload_sha3_256"), end, out->payload_sha3_256) &&
            parse_hash(find_member(line, len, "prev_hash"), end, out->prev_hash) &&
            parse_hash(find_member(line, len, "this_hash"), end, out->this_hash);
  out->op = uint8_t(op);  // the chain covers the low byte
  return ok ? 0 : -1;
}

// Does not check the hash or the other members, so success says only that these two could be read.
// seq may already be overwritten when the hash turns out malformed.
int audit_record_head(const char* line, size_t len, uint64_t* seq, uint8_t hash[AUDIT_HEAD_HASH_BYTES]) {
  const char* end = line + len;
  return parse_u64(find_member(line, len, "seq"), end, seq) &&
                 parse_hash(find_member(line, len, "this_hash"), end, hash)
             ? 0
             : -1;
}

int audit_log_verify(const char* path, char* err, size_t err_size) {
  if (err != nullptr && err_size > 0) err[0] = 0;
  FILE* f = path != nullptr ? fopen(path, "re") : nullptr;
  if (f == nullptr) {
    audit_reason(err, err_size, "open '%s' failed: %s", path != nullptr ? path : "",
                 strerror(path != nullptr ? errno : EINVAL));
    return -1;
  }
  uint64_t expected = 0;
  // The chain starts from an all-zero hash, so the first record must carry seq 0 and a zero
  // prev_hash. A file with no records verifies.
  uint8_t running[AUDIT_HEAD_HASH_BYTES] = {};
  char* line = nullptr;
  size_t line_cap = 0;
  int rc = 0;
  ssize_t got;
  while (rc == 0 && (got = getline(&line, &line_cap, f)) > 0) {
    size_t len = size_t(got);
    // A last line without its newline is still checked like the others.
    if (line[len - 1] == '\n') len--;
    // Blank lines are passed over without advancing the expected seq.
    if (len == 0) continue;
    AuditRecord rec;
    uint8_t hash[AUDIT_HEAD_HASH_BYTES];
    if (len > AUDIT_READ_LINE_MAX || audit_record_parse(line, len, &rec) != 0) {
      audit_reason(err, err_size, "malformed audit record at expected seq %lu", (unsigned long)expected);
      rc = -1;
    } else if (rec.seq != expected) {
      audit_reason(err, err_size, "seq mismatch at record %lu: expected %lu", (unsigned long)rec.seq,
                   (unsigned long)expected);
      rc = -1;
    } else if (memcmp(rec.prev_hash, running, sizeof(running)) != 0) {
      audit_reason(err, err_size, "prev_hash mismatch at seq %lu", (unsigned long)rec.seq);
      rc = -1;
    } else if (audit_record_chain_hash(&rec, hash), memcmp(hash, rec.this_hash, sizeof(hash)) != 0) {
      audit_reason(err, err_size, "this_hash mismatch at seq %lu (record tampered or fields out of order)",
                   (unsigned long)rec.seq);
      rc = -1;
    } else {
      // The next record must name this hash as its prev_hash. Since the hash covers prev_hash too,
      // changing record 3 and recomputing its own hash still fails at record 4.
      memcpy(running, rec.this_hash, sizeof(running));
      expected = rec.seq + 1;
    }
  }
  // A read error is no end of file: the rest of the chain went unchecked.
  if (rc == 0 && ferror(f)) {
    audit_reason(err, err_size, "read '%s' failed: %s", path, strerror(errno != 0 ? errno : EIO));
    rc = -1;
  }
  // getline allocates and grows this buffer across the loop, so it is freed once here, on success
  // and failure alike.
  free(line);
  fclose(f);
  return rc;
}
