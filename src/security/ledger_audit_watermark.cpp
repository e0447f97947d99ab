// Signed watermarks over the audit chain head: each line of watermark.log signs (node, seq, time, chain head) and
// the previous line's MAC, so edits, deletions and reordering of watermarks break the chain; the high-water anchor
// holds an authenticated copy of the newest position, so deleting trailing watermarks is caught too. Also the
// decoding of the watermark key from its configured hex text.
// Invariant: the anchor only moves forward and a malformed or forged anchor is never overwritten; the key never
// reaches a log or a message.
// Callers: the engine's watermark thread (append) and operators' tools (verify).
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_publish.h"
#include "security/ledger_audit.h"

namespace {

// The two record kinds' domain labels (11 bytes each, with their format version): a watermark MAC can never be
// taken for an anchor MAC or the other way round.
constexpr char WATERMARK_LABEL[] = "OBRIDB-WM-1";
constexpr char ANCHOR_LABEL[] = "OBRIDB-HW-1";
constexpr size_t LABEL_BYTES = 11;
static_assert(sizeof(WATERMARK_LABEL) == LABEL_BYTES + 1 && sizeof(ANCHOR_LABEL) == LABEL_BYTES + 1);
constexpr size_t WATERMARK_MESSAGE_BYTES = LABEL_BYTES + 4 + 8 + 8 + 32 + 32;
constexpr size_t ANCHOR_MESSAGE_BYTES = LABEL_BYTES + 4 + 8 + 32;
static_assert(WATERMARK_MESSAGE_BYTES == 95 && ANCHOR_MESSAGE_BYTES == 55);
constexpr size_t MAC_BYTES = AUDIT_WATERMARK_MAC_BYTES;
constexpr size_t WATERMARK_LINE_MAX = 1023;  // longer lines are not watermarks
constexpr size_t ANCHOR_LINE_MAX = 511;

void reason(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void reason(char* err, size_t err_size, const char* fmt, ...) {
  if (err == nullptr || err_size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, err_size, fmt, ap);
  va_end(ap);
}

void hex_encode(const uint8_t* bytes, size_t n, char* out) {
  static const char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 15];
  }
  out[2 * n] = 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * n hex digits into n bytes.
bool hex_decode(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; i++) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; i++)
    diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

// One line parsed as a JSON object (nothing when it is not one); the files are read back as outside input.
bool parse_object(const std::string& line, nlohmann::json* out) {
  *out = nlohmann::json::parse(line, nullptr, false);
  return !out->is_discarded() && out->is_object();
}

bool member_u64(const nlohmann::json& o, const char* key, uint64_t* out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  *out = it->get<uint64_t>();
  return true;
}

bool member_u32(const nlohmann::json& o, const char* key, uint32_t* out) {
  uint64_t v = 0;
  if (!member_u64(o, key, &v) || v > UINT32_MAX) return false;
  *out = uint32_t(v);
  return true;
}

// A string member of exactly 2 * n characters; *decoded says whether they are hex.
bool member_hex(const nlohmann::json& o, const char* key, uint8_t* out, size_t n, bool* decoded) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() != 2 * n) return false;
  *decoded = hex_decode(text, out, n);
  return true;
}

struct Watermark {
  uint64_t ts_ns = 0;
  uint32_t node_id = 0;
  uint64_t seq = 0;
  uint8_t chain_head[AUDIT_HEAD_HASH_BYTES] = {};
  uint8_t hmac[MAC_BYTES] = {};
};

bool watermark_parse(const std::string& line, Watermark* w) {
  nlohmann::json o;
  bool head_hex = false, mac_hex = false;
  return parse_object(line, &o) && member_u64(o, "ts_ns", &w->ts_ns) && member_u32(o, "node_id", &w->node_id) &&
         member_u64(o, "seq", &w->seq) &&
         member_hex(o, "chain_head", w->chain_head, sizeof(w->chain_head), &head_hex) && head_hex &&
         member_hex(o, "hmac", w->hmac, sizeof(w->hmac), &mac_hex) && mac_hex;
}

int watermark_mac(const uint8_t key[AUDIT_WATERMARK_KEY_BYTES], uint32_t node_id, uint64_t seq, uint64_t ts_ns,
                  const uint8_t chain_head[AUDIT_HEAD_HASH_BYTES], const uint8_t prev_mac[MAC_BYTES],
                  uint8_t out[MAC_BYTES]) {
  uint8_t msg[WATERMARK_MESSAGE_BYTES];
  memcpy(msg, WATERMARK_LABEL, LABEL_BYTES);
  put_u32le(msg + LABEL_BYTES, node_id);
  put_u64le(msg + LABEL_BYTES + 4, seq);
  put_u64le(msg + LABEL_BYTES + 12, ts_ns);
  memcpy(msg + LABEL_BYTES + 20, chain_head, AUDIT_HEAD_HASH_BYTES);
  memcpy(msg + LABEL_BYTES + 52, prev_mac, MAC_BYTES);
  return hmac_sha3_256(key, AUDIT_WATERMARK_KEY_BYTES, msg, sizeof(msg), out);
}

int anchor_mac(const uint8_t key[AUDIT_WATERMARK_KEY_BYTES], uint32_t node_id, uint64_t seq,
               const uint8_t mac[MAC_BYTES], uint8_t out[MAC_BYTES]) {
  uint8_t msg[ANCHOR_MESSAGE_BYTES];
  memcpy(msg, ANCHOR_LABEL, LABEL_BYTES);
  put_u32le(msg + LABEL_BYTES, node_id);
  put_u64le(msg + LABEL_BYTES + 4, seq);
  memcpy(msg + LABEL_BYTES + 12, mac, MAC_BYTES);
  return hmac_sha3_256(key, AUDIT_WATERMARK_KEY_BYTES, msg, sizeof(msg), out);
}

std::string anchor_path_of(const char* watermark_path, const char* anchor_path) {
  if (anchor_path != nullptr && anchor_path[0] != 0) return anchor_path;
  return std::string(watermark_path) + ".hw";
}

// Reads lines of at most max bytes (without the newline); a longer line is handed out as too_long.
bool next_line(std::ifstream& in, size_t max, std::string* line, bool* too_long) {
  if (!std::getline(in, *line)) return false;
  *too_long = line->size() > max;
  return true;
}

// 1 with the anchor's fields when it is present and authentic; 0 when the file is missing or its first line is
// empty or unreadable; -1 when it is malformed or its anchor_hmac does not verify.
int anchor_read(const char* watermark_path, const char* anchor_path, const uint8_t key[AUDIT_WATERMARK_KEY_BYTES],
                uint32_t* node_id, uint64_t* seq, uint8_t mac[MAC_BYTES]) {
  std::ifstream in(anchor_path_of(watermark_path, anchor_path), std::ios::binary);
  if (!in) return 0;
  std::string line;
  bool too_long = false;
  if (!next_line(in, ANCHOR_LINE_MAX, &line, &too_long) || line.empty()) return 0;
  nlohmann::json o;
  uint8_t stored[MAC_BYTES] = {}, expected[MAC_BYTES] = {};
  bool mac_hex = false, stored_hex = false;
  if (too_long || !parse_object(line, &o) || !member_u32(o, "node_id", node_id) || !member_u64(o, "seq", seq) ||
      !member_hex(o, "mac", mac, MAC_BYTES, &mac_hex) || !mac_hex ||
      !member_hex(o, "anchor_hmac", stored, sizeof(stored), &stored_hex) || !stored_hex)
    return -1;
  if (anchor_mac(key, *node_id, *seq, mac, expected) != 0 || !equal_ct(stored, expected, MAC_BYTES)) return -1;
  return 1;
}

// Writes the anchor for (node_id, seq, mac) durably: a temporary beside it, synced, renamed over it, the
// directory synced. 0, or -1 with nothing of the temporary left.
int anchor_write(const std::string& path, const uint8_t key[AUDIT_WATERMARK_KEY_BYTES], uint32_t node_id, uint64_t seq,
                 const uint8_t mac[MAC_BYTES]) {
  uint8_t sealed[MAC_BYTES];
  if (anchor_mac(key, node_id, seq, mac, sealed) != 0) return -1;
  char mac_hex[2 * MAC_BYTES + 1], sealed_hex[2 * MAC_BYTES + 1];
  hex_encode(mac, MAC_BYTES, mac_hex);
  hex_encode(sealed, MAC_BYTES, sealed_hex);
  char line[256];
  int n = snprintf(line, sizeof(line), "{\"node_id\":%u,\"seq\":%llu,\"mac\":\"%s\",\"anchor_hmac\":\"%s\"}\n", node_id,
                   (unsigned long long)seq, mac_hex, sealed_hex);
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  LedgerPublish pub;
  if (ledger_publish_begin(&pub, path.c_str(), tmp.c_str(), 0600) != LEDGER_PUBLISH_OK) return -1;
  if (ledger_publish_write(&pub, line, size_t(n)) != 0) {
    ledger_publish_abort(&pub);
    return -1;
  }
  return ledger_publish_commit(&pub) == LEDGER_PUBLISH_OK ? 0 : -1;
}

// The previous watermark's MAC: the hmac of the last line carrying a 64-character one (32 zero bytes without
// one). A torn last line (no newline: a crash mid-write) is cut off first, so the next line starts clean. 0, or -1
// with a reason.
int previous_mac(const char* path, uint8_t prev[MAC_BYTES], char* err, size_t err_size) {
  memset(prev, 0, MAC_BYTES);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    reason(err, err_size, "open '%s' failed: %s", path, strerror(errno));
    return -1;
  }
  struct stat st {};
  std::string bytes;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    bytes.resize(size_t(st.st_size));
    ssize_t got = ledger_pread_full(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? size_t(got) : 0);
  }
  if (!bytes.empty() && bytes.back() != '\n') {
    size_t keep = bytes.rfind('\n');
    keep = keep == std::string::npos ? 0 : keep + 1;
    if (ftruncate(fd, off_t(keep)) != 0) {
      reason(err, err_size, "watermark '%s' has a torn trailing record that could not be cut: %s", path,
             strerror(errno));
      close(fd);
      return -1;
    }
    bytes.resize(keep);
  }
  close(fd);
  std::string last_mac;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    nlohmann::json o;
    if (line.size() > WATERMARK_LINE_MAX || !parse_object(line, &o)) continue;
    auto it = o.find("hmac");
    if (it != o.end() && it->is_string() && it->get_ref<const std::string&>().size() == 2 * MAC_BYTES)
      last_mac = it->get<std::string>();
  }
  if (!last_mac.empty() && !hex_decode(last_mac, prev, MAC_BYTES)) {
    reason(err, err_size, "watermark '%s' has a malformed trailing record", path);
    return -1;
  }
  return 0;
}

uint64_t wall_ns(bool* ok) {
  timespec ts{};
  *ok = clock_gettime(CLOCK_REALTIME, &ts) == 0;
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// Looks up the audit record of seq by counting records from the start, read as head recovery reads them (the
// whole log has verified before): 0 with its this_hash, 1 past the end, -1 unreadable.
int audit_record_hash(std::ifstream& log, uint64_t seq, uint8_t hash[AUDIT_HEAD_HASH_BYTES]) {
  log.clear();
  log.seekg(0);
  std::string line;
  for (uint64_t count = 0; std::getline(log, line);) {
    if (line.empty()) continue;
    uint64_t at = 0;
    uint8_t this_hash[AUDIT_HEAD_HASH_BYTES];
    if (audit_record_head(line.data(), line.size(), &at, this_hash) != 0 || at != count) return -1;
    if (count == seq) {
      memcpy(hash, this_hash, AUDIT_HEAD_HASH_BYTES);
      return 0;
    }
    count++;
  }
  return 1;
}

}  // namespace

int hmac_sha3_256(const uint8_t* key, size_t key_len, const uint8_t* message, size_t message_len,
                  uint8_t out[AUDIT_WATERMARK_MAC_BYTES]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA3-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  size_t len = 0;
  static const uint8_t NO_KEY = 0;  // OpenSSL refuses a null key; an empty one is a valid HMAC key
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key_len != 0 ? key : &NO_KEY, key_len, params) == 1 &&
            EVP_MAC_update(ctx, message, message_len) == 1 &&
            EVP_MAC_final(ctx, out, &len, AUDIT_WATERMARK_MAC_BYTES) == 1 && len == AUDIT_WATERMARK_MAC_BYTES;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) memset(out, 0, AUDIT_WATERMARK_MAC_BYTES);
  return ok ? 0 : -1;
}

int audit_watermark_append(const char* path, const char* anchor_path, uint32_t node_id, uint64_t seq,
                           const uint8_t head_hash[AUDIT_HEAD_HASH_BYTES], const uint8_t key[AUDIT_WATERMARK_KEY_BYTES],
                           char* err, size_t err_size) {
  if (path == nullptr || path[0] == 0 || head_hash == nullptr || key == nullptr) {
    reason(err, err_size, "invalid arguments");
    return -1;
  }
  bool clock_ok = false;
  uint64_t ts_ns = wall_ns(&clock_ok);
  if (!clock_ok) {
    reason(err, err_size, "clock_gettime failed");
    return -1;
  }
  uint8_t prev[MAC_BYTES], mac[MAC_BYTES];
  if (previous_mac(path, prev, err, err_size) != 0) return -1;
  if (watermark_mac(key, node_id, seq, ts_ns, head_hash, prev, mac) != 0) {
    reason(err, err_size, "computing the watermark MAC failed");
    return -1;
  }
  char head_hex[2 * AUDIT_HEAD_HASH_BYTES + 1], mac_hex[2 * MAC_BYTES + 1];
  hex_encode(head_hash, AUDIT_HEAD_HASH_BYTES, head_hex);
  hex_encode(mac, MAC_BYTES, mac_hex);
  char line[320];
  int n = snprintf(line, sizeof(line),
                   "{\"ts_ns\":%llu,\"node_id\":%u,\"seq\":%llu,\"chain_head\":\"%s\",\"hmac\":\"%s\"}\n",
                   (unsigned long long)ts_ns, node_id, (unsigned long long)seq, head_hex, mac_hex);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    reason(err, err_size, "open '%s' failed: %s", path, strerror(errno));
    return -1;
  }
  struct stat st {};
  off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
  ssize_t wrote = write(fd, line, size_t(n));
  if (wrote != n) {
    int e = wrote < 0 ? errno : EIO;
    // A part of the line must not stay: it would read as a torn record (the next append also cuts one).
    if (wrote > 0 && before >= 0) {
      int cut = ftruncate(fd, before);
      (void)cut;
    }
    close(fd);
    reason(err, err_size, "write to '%s' failed: %s", path, strerror(e));
    return -1;
  }
  if (ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) != 0) {
    int e = errno;
    close(fd);
    reason(err, err_size, "fsync of '%s' failed: %s", path, strerror(e));
    return -1;
  }
  close(fd);
  uint32_t anchor_node = 0;
  uint64_t anchor_seq = 0;
  uint8_t anchor_mac_bytes[MAC_BYTES];
  int anchor = anchor_read(path, anchor_path, key, &anchor_node, &anchor_seq, anchor_mac_bytes);
  if (anchor < 0) {
    reason(err, err_size, "high-water anchor update for '%s' failed", path);
    return -1;
  }
  if (anchor == 1 && anchor_seq > seq) return 0;  // the anchor never moves down
  if (anchor_write(anchor_path_of(path, anchor_path), key, node_id, seq, mac) != 0) {
    reason(err, err_size, "high-water anchor update for '%s' failed", path);
    return -1;
  }
  return 0;
}

int audit_watermark_verify(const char* path, const char* anchor_path, const char* audit_log_path,
                           const uint8_t key[AUDIT_WATERMARK_KEY_BYTES], char* err, size_t err_size) {
  if (path == nullptr || path[0] == 0 || audit_log_path == nullptr || audit_log_path[0] == 0 || key == nullptr) {
    reason(err, err_size, "invalid arguments");
    return -1;
  }
  if (audit_log_verify(audit_log_path, err, err_size) != 0) return -1;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason(err, err_size, "open watermark '%s' failed: %s", path, strerror(errno));
    return -1;
  }
  std::ifstream log(audit_log_path, std::ios::binary);
  uint8_t prev[MAC_BYTES] = {};
  bool any = false;
  Watermark last;
  // Every verified line of the last seq: an anchor whose update failed once may record an earlier one of them.
  std::vector<Watermark> at_last_seq;
  std::string line;
  bool too_long = false;
  while (next_line(in, WATERMARK_LINE_MAX, &line, &too_long)) {
    if (line.empty()) continue;
    Watermark w;
    if (too_long || !watermark_parse(line, &w)) {
      reason(err, err_size, "malformed watermark record");
      return -1;
    }
    uint8_t expected[MAC_BYTES];
    if (watermark_mac(key, w.node_id, w.seq, w.ts_ns, w.chain_head, prev, expected) != 0 ||
        !equal_ct(expected, w.hmac, MAC_BYTES)) {
      reason(err, err_size, "watermark HMAC mismatch at seq %lu (forged or wrong key)", (unsigned long)w.seq);
      return -1;
    }
    uint8_t hash[AUDIT_HEAD_HASH_BYTES];
    int found = log ? audit_record_hash(log, w.seq, hash) : -1;
    if (found < 0) {
      reason(err, err_size, "audit log unreadable at seq %lu", (unsigned long)w.seq);
      return -1;
    }
    if (found > 0) {
      reason(err, err_size, "watermark seq %lu is beyond the audit log — trailing records were deleted",
             (unsigned long)w.seq);
      return -1;
    }
    if (memcmp(hash, w.chain_head, AUDIT_HEAD_HASH_BYTES) != 0) {
      reason(err, err_size, "audit chain head mismatch at seq %lu (audit log tampered between watermarks)",
             (unsigned long)w.seq);
      return -1;
    }
    memcpy(prev, w.hmac, MAC_BYTES);
    if (!any || w.seq != last.seq) at_last_seq.clear();
    at_last_seq.push_back(w);
    last = w;
    any = true;
  }
  uint32_t anchor_node = 0;
  uint64_t anchor_seq = 0;
  uint8_t anchor_mac_bytes[MAC_BYTES];
  int anchor = anchor_read(path, anchor_path, key, &anchor_node, &anchor_seq, anchor_mac_bytes);
  if (anchor < 0) {
    reason(err, err_size, "high-water anchor is malformed or forged (audit trail tampering)");
    return -1;
  }
  if (anchor == 0) {
    if (!any) return 0;
    reason(err, err_size,
           "high-water anchor is missing while watermarks exist (audit trail tampering — trailing-truncation guard "
           "removed)");
    return -1;
  }
  if (!any || anchor_seq > last.seq) {
    reason(err, err_size,
           "high-water anchor seq %lu is beyond the last watermark %lu — trailing watermarks were deleted",
           (unsigned long)anchor_seq, (unsigned long)(any ? last.seq : 0));
    return -1;
  }
  if (anchor_seq < last.seq) return 0;  // an anchor may lag behind its watermarks
  for (const Watermark& w : at_last_seq)
    if (w.node_id == anchor_node && equal_ct(w.hmac, anchor_mac_bytes, MAC_BYTES)) return 0;
  reason(err, err_size, "high-water anchor does not match the last watermark at seq %lu (audit trail tampering)",
         (unsigned long)last.seq);
  return -1;
}

int audit_watermark_key_decode(const char* hex, uint8_t key_out[AUDIT_WATERMARK_KEY_BYTES]) {
  static_assert(AUDIT_WATERMARK_KEY_BYTES == LEDGER_STORAGE_KEY_BYTES);
  if (key_out == nullptr) return -1;
  memset(key_out, 0, AUDIT_WATERMARK_KEY_BYTES);
  // The shared parser skips leading blanks; the configured key is the 64 digits and nothing else.
  if (hex == nullptr || !isxdigit(static_cast<unsigned char>(hex[0]))) return -1;
  return ledger_crypto_parse_hex_key(hex, key_out);  // leaves the zeroed key on a refusal
}
