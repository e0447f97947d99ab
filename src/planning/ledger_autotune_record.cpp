// The autotune record file: one key per line in a fixed order, written to a temporary file, synced, renamed over
// the old one and made durable by a directory sync; read back by key with every bound checked.
// Invariant: a reader never trusts a byte (no read past the text, every number and string bounded), and a writer
// never replaces a record of a newer version. Called by the daemon (start, --autotune-probe, --autotune-rate).
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/ledger_durable.h"
#include "planning/ledger_autotune.h"
#include "planning/ledger_autotune_scan.h"

namespace {

// Text builder that always counts what the whole text needs and keeps what fits.
struct RecordText {
  // May be null when size is 0, as in the measuring call from autotune_record_write; raw then
  // stores nothing.
  char* buf;
  size_t size;
  // Length of the whole text so far, not of the stored part, so it can pass size once the buffer
  // is full.
  size_t len = 0;

  void raw(const char* s, size_t n) {
    // len moves on even when the byte is dropped, and the last slot is kept for the terminator
    // that autotune_record_format writes. With size 4, "abcdef" stores "abc" and leaves len at 6.
    for (size_t i = 0; i < n; i++, len++)
      if (size != 0 && len < size - 1) buf[len] = s[i];
  }
  void begin_key(const char* key) {
    // The 2 is the length of the opening "{\n", so this test holds only while that is written
    // before the first key.
    if (len > 2) raw(",\n", 2);  // every entry but the first closes the one before it
    raw("  \"", 3);
    raw(key, strlen(key));
    raw("\": ", 3);
  }
  void number(const char* key, uint64_t value) {
    begin_key(key);
    // The largest 64-bit value has 20 digits, so the digits and the terminator fit and n is never
    // a truncated count.
    char digits[24];
    int n = snprintf(digits, sizeof(digits), "%llu", (unsigned long long)value);
    raw(digits, (size_t)n);
  }
  void string(const char* key, const char* value, size_t field_size) {
    begin_key(key);
    raw("\"", 1);
    // The field size bounds the loop, so an array filled to its last byte without a terminator is
    // not read past its end.
    for (size_t i = 0; i < field_size && value[i] != '\0'; i++) {
      unsigned char c = (unsigned char)value[i];
      if (c < 0x20 || c == 0x7F) continue;  // control characters are left out
      // Besides keeping the closing quote unambiguous, the backslash stops RecordScan::find from
      // matching a key inside a value: a value holding "version": is stored as \"version\": and no
      // longer equals the pattern.
      if (c == '"' || c == '\\') raw("\\", 1);
      raw(&value[i], 1);
    }
    raw("\"", 1);
  }
  void key_name(char* out, size_t out_size, const char* a, const char* b) { snprintf(out, out_size, "%s_%s", a, b); }
  void device(const char* name, const AutotuneDevice& d) {
    char key[64];
    key_name(key, sizeof(key), name, "path");
    string(key, d.path, sizeof(d.path));
    key_name(key, sizeof(key), name, "fs_type");
    string(key, d.fs_type, sizeof(d.fs_type));
    key_name(key, sizeof(key), name, "mount_opts");
    string(key, d.mount_opts, sizeof(d.mount_opts));
    key_name(key, sizeof(key), name, "model");
    string(key, d.model, sizeof(d.model));
    key_name(key, sizeof(key), name, "serial");
    string(key, d.serial, sizeof(d.serial));
    key_name(key, sizeof(key), name, "serial_src");
    string(key, d.serial_src, sizeof(d.serial_src));
    key_name(key, sizeof(key), name, "rotational");
    number(key, d.rotational);
    key_name(key, sizeof(key), name, "logical_block");
    number(key, d.logical_block);
    key_name(key, sizeof(key), name, "size_bytes");
    number(key, d.size_bytes);
    key_name(key, sizeof(key), name, "tmpfs");
    number(key, d.tmpfs);
    key_name(key, sizeof(key), name, "overlay");
    number(key, d.overlay);
  }
  void probe(const char* name, const AutotuneDirProbe& p) {
    char key[64];
    key_name(key, sizeof(key), name, "samples");
    number(key, p.samples);
    key_name(key, sizeof(key), name, "fsync_p50_ns");
    number(key, p.fsync_p50_ns);
    key_name(key, sizeof(key), name, "fsync_p99_ns");
    number(key, p.fsync_p99_ns);
    key_name(key, sizeof(key), name, "fsync_max_ns");
    number(key, p.fsync_max_ns);
    key_name(key, sizeof(key), name, "seq_kb_s");
    // Stored as whole KiB/s because the reader knows only unsigned decimals: 1.5 MiB/s becomes
    // 1536. Negative and NaN speeds fail the comparison and become 0.
    double kb = p.seq_mib_s > 0 ? p.seq_mib_s * 1024.0 : 0.0;
    // Converting a double beyond the integer's range is undefined, so the cast is made only below
    // 1.8e19, which is just under 2^64; larger values saturate.
    number(key, kb < 1.8e19 ? (uint64_t)kb : UINT64_MAX);
    key_name(key, sizeof(key), name, "direct_io");
    number(key, p.direct_io);
  }
};

// ---- Reading: each key looked up in the whole text, the value bounded by the text's end.

struct RecordScan {
  // Borrowed and not necessarily null-terminated: autotune_record_read passes raw file bytes, so
  // len is the only end.
  const char* text;
  size_t len;

  // The position just after `"key": `, or nullptr when the key is absent.
  const char* find(const char* key) const {
    // The opening quote is part of the pattern, so looking up "samples" cannot match the tail of
    // "probe_wal_samples". Of duplicate keys the first one wins.
    char pattern[80];
    int n = snprintf(pattern, sizeof(pattern), "\"%s\": ", key);
    if (n <= 0 || (size_t)n >= sizeof(pattern) || (size_t)n > len) return nullptr;
    // The last position where the whole pattern still fits, which keeps memcmp inside the text.
    // The n > len test above must come first, or this would point before the text.
    const char* end = text + len - (size_t)n;
    for (const char* p = text; p <= end; p++) {
      if (*p == '"' && memcmp(p, pattern, (size_t)n) == 0) return p + n;
    }
    return nullptr;
  }
  // Unsigned decimal, at least one digit, no overflow.
  bool number(const char* key, uint64_t* out) const {
    // Scanning stops at the first non-digit without judging it, so "12x" gives 12, while "-1"
    // fails for want of a digit.
    const char* p = find(key);
    return p != nullptr && autotune_scan_unsigned(p, text + len, out);
  }

  bool u32(const char* key, uint32_t* out) const {
    uint64_t v = 0;
    // Larger values are refused, not narrowed: 4294967296 would otherwise turn into 0.
    if (!number(key, &v) || v > UINT32_MAX) return false;
    *out = (uint32_t)v;
    return true;
  }
  // A quoted string; a backslash takes the next character literally; cut to the field, the rest skipped.
  bool string(const char* key, char* out, size_t out_size) const {
    const char* p = find(key);
    return p != nullptr && autotune_scan_string(p, text + len, out, out_size);
  }

};

// Stops at the first missing or malformed key and leaves the fields before it filled, so d is
// meaningful only when this returns true.
bool read_device(const RecordScan& scan, const char* name, AutotuneDevice* d) {
  char key[64];
  // Every call overwrites the one shared buffer, so a returned key must be used before k is called
  // again.
  auto k = [&](const char* field) {
    snprintf(key, sizeof(key), "%s_%s", name, field);
    return key;
  };
  if (!scan.string(k("path"), d->path, sizeof(d->path))) return false;
  if (!scan.string(k("fs_type"), d->fs_type, sizeof(d->fs_type))) return false;
  if (!scan.string(k("mount_opts"), d->mount_opts, sizeof(d->mount_opts))) return false;
  if (!scan.string(k("model"), d->model, sizeof(d->model))) return false;
  if (!scan.string(k("serial"), d->serial, sizeof(d->serial))) return false;
  if (!scan.string(k("serial_src"), d->serial_src, sizeof(d->serial_src))) return false;
  // Another source name is blanked but does not reject the record.
  if (strcmp(d->serial_src, "udev") != 0 && strcmp(d->serial_src, "sysfs") != 0) d->serial_src[0] = '\0';
  if (!scan.u32(k("rotational"), &d->rotational)) return false;
  if (!scan.u32(k("logical_block"), &d->logical_block)) return false;
  if (!scan.number(k("size_bytes"), &d->size_bytes)) return false;
  if (!scan.u32(k("tmpfs"), &d->tmpfs)) return false;
  if (!scan.u32(k("overlay"), &d->overlay)) return false;
  return true;
}

bool read_probe(const RecordScan& scan, const char* name, AutotuneDirProbe* p) {
  char key[64];
  auto k = [&](const char* field) {
    snprintf(key, sizeof(key), "%s_%s", name, field);
    return key;
  };
  uint64_t kb = 0;
  if (!scan.u32(k("samples"), &p->samples)) return false;
  if (!scan.number(k("fsync_p50_ns"), &p->fsync_p50_ns)) return false;
  if (!scan.number(k("fsync_p99_ns"), &p->fsync_p99_ns)) return false;
  if (!scan.number(k("fsync_max_ns"), &p->fsync_max_ns)) return false;
  if (!scan.number(k("seq_kb_s"), &kb)) return false;
  if (!scan.u32(k("direct_io"), &p->direct_io)) return false;
  // Undoes the scaling in RecordText::probe: 1536 reads back as 1.5. Fractions of a KiB/s are lost
  // on the way.
  p->seq_mib_s = (double)kb / 1024.0;
  return true;
}

// Inclusive limits for probe_in_bounds; the two times are 10 s and 60 s in nanoseconds.
constexpr uint64_t PROBE_SAMPLES_MAX = 512;
constexpr uint64_t PROBE_P50_MAX_NS = 10ULL * 1000000000ULL;
constexpr uint64_t PROBE_P99_MAX_NS = 60ULL * 1000000000ULL;

// An all-zero probe passes, since 0 >= 0 satisfies the percentile order. A p50 of 5 ms with a p99
// of 4 ms does not.
bool probe_in_bounds(const AutotuneDirProbe& p) {
  return p.samples <= PROBE_SAMPLES_MAX && p.fsync_p50_ns <= PROBE_P50_MAX_NS && p.fsync_p99_ns >= p.fsync_p50_ns &&
         p.fsync_p99_ns <= PROBE_P99_MAX_NS;
}

// Called only when rating_runs is present; from then on the other rating keys are required too,
// except the two WAL sizes. A false result makes the parser refuse the whole record.
bool read_rating(const RecordScan& scan, AutotuneRating* r) {
  if (!scan.u32("rating_runs", &r->runs) || !scan.u32("rating_passed", &r->passed) ||
      !scan.u32("rating_slo_ms", &r->slo_ms) || !scan.u32("rating_batch_size", &r->batch_size) ||
      !scan.string("rating_op", r->op, sizeof(r->op)) || !scan.number("rating_tps", &r->tps) ||
      !scan.number("rating_sustained_min", &r->sustained_min) ||
      !scan.number("rating_sustained_max", &r->sustained_max) ||
      !scan.number("rating_imported_unix", &r->imported_unix) || !scan.string("rating_why", r->why, sizeof(r->why))) {
    return false;
  }
  if (r->runs < AUTOTUNE_RATE_RUNS_MIN || r->runs > AUTOTUNE_RATE_RUNS_MAX) return false;
  if (r->passed > r->runs) return false;
  if (r->slo_ms < 1 || r->slo_ms > 60000) return false;
  // The rated figure may not exceed the slowest sustained run: tps 900 with sustained 1000 to 1200
  // is accepted, tps 1100 is not.
  if (r->tps > r->sustained_min || r->sustained_min > r->sustained_max) return false;
  // A nonzero rating needs every run passed, and a zero rating must carry its reason.
  if (r->tps != 0 && r->passed != r->runs) return false;
  if (r->tps == 0 && r->why[0] == '\0') return false;
  // The WAL sizes are optional as a pair. Without the first key both stay at the zero set by the
  // parser; with it both must be present, from 1 up to 1 MiB per transfer and 64 MiB per batch.
  if (scan.find("rating_wal_bytes_per_transfer") != nullptr) {
    if (!scan.u32("rating_wal_bytes_per_transfer", &r->wal_bytes_per_transfer)) return false;
    if (r->wal_bytes_per_transfer < 1 || r->wal_bytes_per_transfer > (1u << 20)) return false;
    if (!scan.u32("rating_wal_bytes_per_batch", &r->wal_bytes_per_batch)) return false;
    if (r->wal_bytes_per_batch < 1 || r->wal_bytes_per_batch > (64u << 20)) return false;
  }
  return true;
}

void set_err(char* err, size_t err_size, const char* format, ...) {
  // Callers may pass no buffer at all; otherwise a long message is cut and still terminated.
  if (err == nullptr || err_size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(err, err_size, format, args);
  va_end(args);
}

// "/var/lib/rec" gives "/var/lib", "/rec" gives "/", and a bare "rec" gives ".", so there is
// always a directory to sync.
std::string parent_dir(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, (size_t)(slash - path));
}

}  // namespace

// Works like snprintf: returns the length the whole text needs without the terminator, whatever
// size is. A result of size or more means the text was cut.
size_t autotune_record_format(const AutotuneRecord* r, char* buf, size_t size) {
  RecordText t{buf, size};
  t.raw("{\n", 2);
  t.number("version", r->version);
  t.number("created_unix", r->created_unix);
  t.string("source", r->source, sizeof(r->source));
  t.string("layout", autotune_layout_name(r->layout), 16);
  t.device("wal", r->wal);
  t.device("data", r->data);
  t.string("wal_io_mode", r->wal_io_mode, sizeof(r->wal_io_mode));
  t.string("kernel", r->kernel, sizeof(r->kernel));
  t.string("cpu_model", r->cpu_model, sizeof(r->cpu_model));
  // A negative value is written as 0, because the file holds unsigned numbers only.
  t.number("probe_ran", r->probe_ran > 0 ? (uint64_t)r->probe_ran : 0);
  t.string("probe_skipped_why", r->probe_skipped_why, sizeof(r->probe_skipped_why));
  t.probe("probe_wal", r->probe_wal);
  t.probe("probe_data", r->probe_data);
  t.number("probe_wal_fsync_p99_under_data_ns", r->probe_wal_fsync_p99_under_data_ns);
  const AutotuneRating& rating = r->rating;
  // Zero runs means no rating. The keys are then left out, and the parser takes a missing
  // rating_runs as a zeroed rating.
  if (rating.runs != 0) {
    t.number("rating_runs", rating.runs);
    t.number("rating_passed", rating.passed);
    t.number("rating_slo_ms", rating.slo_ms);
    t.number("rating_batch_size", rating.batch_size);
    t.string("rating_op", rating.op, sizeof(rating.op));
    t.number("rating_tps", rating.tps);
    t.number("rating_sustained_min", rating.sustained_min);
    t.number("rating_sustained_max", rating.sustained_max);
    t.number("rating_imported_unix", rating.imported_unix);
    t.string("rating_why", rating.why, sizeof(rating.why));
    // Written together or not at all, because read_rating refuses a lone key or a zero in either.
    if (rating.wal_bytes_per_transfer != 0 && rating.wal_bytes_per_batch != 0) {
      t.number("rating_wal_bytes_per_transfer", rating.wal_bytes_per_transfer);
      t.number("rating_wal_bytes_per_batch", rating.wal_bytes_per_batch);
    }
  }
  t.number("probe_elapsed_ns", r->probe_elapsed_ns);
  t.raw("\n}\n", 3);
  if (size != 0) buf[t.len < size ? t.len : size - 1] = '\0';
  return t.len;
}

// Returns 0 for a valid record, -2 for a malformed or older one and -3 for a newer one. After -2,
// out may be partly filled and must not be used.
int autotune_record_parse(const char* text, size_t len, AutotuneRecord* out) {
  memset(out, 0, sizeof(*out));
  // A length equal to the maximum is refused too: autotune_record_read fills at most that many
  // bytes, so a full buffer may be a cut file.
  if (text == nullptr || len == 0 || len >= AUTOTUNE_RECORD_MAX_BYTES) return -2;
  RecordScan scan{text, len};
  uint64_t version = 0;
  // The version is judged before any other key, since a newer record may lack or reshape the keys
  // required below.
  if (!scan.number("version", &version)) return -2;
  if (version > AUTOTUNE_RECORD_VERSION) {
    // Saturates, because a plain cast would wrap 4294967297 to 1 and the writer's message would
    // name the wrong version.
    out->version = version > UINT32_MAX ? UINT32_MAX : (uint32_t)version;
    return -3;
  }
  if (version != AUTOTUNE_RECORD_VERSION) return -2;
  out->version = (uint32_t)version;
  char layout[16] = {};
  uint32_t ran = 0;
  // Each lookup starts from the beginning of the text, so the order of keys in the file does not
  // matter, but one missing key refuses the record.
  if (!scan.number("created_unix", &out->created_unix) || !scan.string("source", out->source, sizeof(out->source)) ||
      !scan.string("layout", layout, sizeof(layout)) || !read_device(scan, "wal", &out->wal) ||
      !read_device(scan, "data", &out->data) ||
      !scan.string("wal_io_mode", out->wal_io_mode, sizeof(out->wal_io_mode)) ||
      !scan.string("kernel", out->kernel, sizeof(out->kernel)) ||
      !scan.string("cpu_model", out->cpu_model, sizeof(out->cpu_model)) || !scan.u32("probe_ran", &ran) ||
      ran > INT32_MAX || !scan.string("probe_skipped_why", out->probe_skipped_why, sizeof(out->probe_skipped_why)) ||
      !read_probe(scan, "probe_wal", &out->probe_wal) || !read_probe(scan, "probe_data", &out->probe_data) ||
      !scan.number("probe_wal_fsync_p99_under_data_ns", &out->probe_wal_fsync_p99_under_data_ns) ||
      !scan.number("probe_elapsed_ns", &out->probe_elapsed_ns)) {
    return -2;
  }
  out->probe_ran = (int32_t)ran;
  // An unknown layout name is accepted as undetermined.
  out->layout = strcmp(layout, "shared") == 0     ? AUTOTUNE_LAYOUT_SHARED
                : strcmp(layout, "separate") == 0 ? AUTOTUNE_LAYOUT_SEPARATE
                                                  : AUTOTUNE_LAYOUT_UNDETERMINED;
  if (scan.find("rating_runs") != nullptr && !read_rating(scan, &out->rating)) return -2;
  if (!probe_in_bounds(out->probe_wal) || !probe_in_bounds(out->probe_data)) return -2;
  return 0;
}

// Adds -1 to the parser's results for an empty path or a file that does not exist; other open,
// memory and read failures give -2.
int autotune_record_read(const char* path, AutotuneRecord* out) {
  memset(out, 0, sizeof(*out));
  if (path == nullptr || path[0] == '\0') return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? -1 : -2;
  std::unique_ptr<char[]> text(new (std::nothrow) char[AUTOTUNE_RECORD_MAX_BYTES]);
  if (!text) {
    close(fd);
    return -2;
  }
  ssize_t n = ledger_read_full(fd, text.get(), AUTOTUNE_RECORD_MAX_BYTES);
  close(fd);
  // An empty file counts as malformed, and a negative result must not reach the cast to size_t
  // below.
  if (n <= 0) return -2;
  return autotune_record_parse(text.get(), (size_t)n, out);
}

// Returns 0 once the record is durable, otherwise -1 with the reason in err.
int autotune_record_write(const char* path, const AutotuneRecord* record, char* err, size_t err_size) {
  if (err != nullptr && err_size != 0) err[0] = '\0';
  {
    std::unique_ptr<AutotuneRecord> existing(new AutotuneRecord{});
    // Only a newer version stops the write; a missing, older or malformed record is replaced.
    if (autotune_record_read(path, existing.get()) == -3) {
      set_err(err, err_size, "%s holds a newer record (version %u); not overwritten", path, existing->version);
      return -1;
    }
  }
  // The first pass only measures. The second needs one byte more for the terminator, which the
  // resize then drops so that it does not reach the file.
  size_t need = autotune_record_format(record, nullptr, 0);
  std::string text(need + 1, '\0');
  autotune_record_format(record, text.data(), text.size());
  text.resize(need);

  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmp = std::string(path) + ".XXXXXX";
  if (tmp.size() >= 4096) {
    set_err(err, err_size, "mkstemp %s: %s", tmp.c_str(), strerror(ENAMETOOLONG));
    return -1;
  }
  const std::string tmpl = tmp;  // mkstemp may rewrite the template even when it fails
  // Fills in the X characters in place, so from here tmp names a real file that each failure
  // before the rename must unlink.
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    set_err(err, err_size, "mkstemp %s: %s", tmpl.c_str(), strerror(errno));
    return -1;
  }
  // Sets owner read and write whatever the umask is.
  if (fchmod(fd, 0600) != 0) {
    // Saved first, because close and unlink may change errno before the message is built.
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    set_err(err, err_size, "fchmod %s: %s", tmp.c_str(), strerror(e));
    return -1;
  }
  // On success the stream owns fd and fclose closes it; until then the failure paths close it
  // themselves.
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    set_err(err, err_size, "fdopen: %s", strerror(e));
    return -1;
  }
  // Holds the first error; the sync and the rename run only while it is 0.
  int e = 0;
  // The flush moves the stream's buffer to the kernel, without which the sync below would miss it.
  // EIO stands in when errno is 0, so the failure is not lost.
  if (fwrite(text.data(), 1, text.size(), file) != text.size() || fflush(file) != 0) e = errno != 0 ? errno : EIO;
  // Must come before the rename, or a crash could leave the record's name on incomplete data.
  if (e == 0 && ledger_sync_fd(fileno(file), LEDGER_SYNC_FSYNC) != 0) e = errno;
  // Closes even after an earlier error, and does not replace that error with its own.
  if (fclose(file) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmp.c_str(), path) != 0) e = errno;
  if (e != 0) {
    unlink(tmp.c_str());
    set_err(err, err_size, "write %s: %s", path, strerror(e));
    return -1;
  }
  // The rename itself lasts through a crash only after this sync. On failure the new record is
  // already in place, so -1 here does not mean the old one survived.
  if (ledger_fsync_dir(parent_dir(path).c_str()) != 0) {
    set_err(err, err_size, "%s written, but fsync of its directory failed: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}
