// Calibrate-run files and the throughput rating made from them, the WAL device class, what the "auto" settings
// resolve to (group flush, latency SLO, WAL segment size) and the human-readable autotune report.
// Invariant: the calibrate reader never reads past the text it was given and refuses a file of 1 MiB or more; a
// rating is one node at one SLO (every run comparable) and rates only when every run held a rate.
// Called by the daemon (start, --autotune-rate, --autotune-explain).
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "foundation/ledger_durable.h"
#include "planning/ledger_autotune.h"
#include "planning/ledger_autotune_scan.h"

namespace {

constexpr uint64_t MIB = 1ULL << 20;
// Segment sizes chosen below are whole multiples of this minimum, which serves as the rounding
// step too.
constexpr uint64_t SEGMENT_MIN = 64 * MIB;
constexpr uint64_t SEGMENT_MAX = 16ULL << 30;
// The ring is sized to hold ten minutes of WAL at the rated speed.
constexpr uint32_t RING_SECONDS = 600;
constexpr uint64_t FLUSH_NS_FLASH = 1000000;
// The test against this limit is strict: a median of 499999 ns counts as local flash, 500000 ns as
// network block.
constexpr uint64_t LOCAL_FLASH_P50_NS = 500000;
// These reasons are shared by autotune_resolve and autotune_resolve_ring, so the same cause reads
// the same for each setting.
constexpr const char* NO_RECORD = "no usable autotune record";
constexpr const char* STALE = "the record is STALE (the hardware changed); --autotune-reprobe";
constexpr const char* NO_IDENTITY = "the record's devices have neither model nor serial";
constexpr const char* NOT_RATED = "not rated (obridbd --autotune-rate imports calibrate runs)";

// A caller that does not want the message may pass null or a size of 0. Longer text is cut and
// still terminated.
void set_msg(char* out, size_t size, const char* format, ...) {
  if (out == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(out, size, format, args);
  va_end(args);
}

// ---- Calibrate text: top-level keys begin a line indented by exactly two blanks.

struct CalibrateScan {
  // The text need not end in a NUL, so searches and reads must be bounded by len.
  const char* text;
  size_t len;

  // Finds a key by its exact layout: newline, two blanks, quoted name, colon, blank. A nested key
  // with deeper indentation therefore does not match, nor does one on the very first line. The
  // first match wins, and the returned pointer may equal the end of the text, so readers must
  // check the bound before they look at it.
  const char* find(const char* key) const {
    char pattern[64];
    int n = snprintf(pattern, sizeof(pattern), "\n  \"%s\": ", key);
    if (n <= 0 || (size_t)n >= sizeof(pattern) || (size_t)n > len) return nullptr;
    const char* hit = static_cast<const char*>(memmem(text, len, pattern, (size_t)n));
    return hit != nullptr ? hit + n : nullptr;
  }
  bool unsigned_value(const char* key, uint64_t* out) const {
    const char* p = find(key);
    return p != nullptr && autotune_scan_unsigned(p, text + len, out);
  }
  // Leaves *out untouched when the key is missing, unreadable or too large for 32 bits.
  bool u32_value(const char* key, uint32_t* out) const {
    uint64_t v = 0;
    if (!unsigned_value(key, &v) || v > UINT32_MAX) return false;
    *out = (uint32_t)v;
    return true;
  }
  bool positive_number(const char* key, double* out) const {
    const char* p = find(key);
    if (p == nullptr) return false;
    // strtod needs a terminated string and the text has no such promise, so the number's
    // characters are copied first.
    char copy[64];
    size_t n = 0;
    const char* end = text + len;
    while (p < end && n + 1 < sizeof(copy) && strchr("0123456789+-.eE", *p) != nullptr) copy[n++] = *p++;
    copy[n] = '\0';
    if (n == 0) return false;
    char* stop = nullptr;
    // strtod sets errno only on a range error and never clears it, so an old value would look like
    // a failure.
    errno = 0;
    double value = strtod(copy, &stop);
    // The whole copy must be one number: "1.5e" is refused because strtod stops at the "e". Zero,
    // negative, infinite and overflowing values are refused too.
    if (stop == copy || *stop != '\0' || errno != 0 || !isfinite(value) || value <= 0) return false;
    *out = value;
    return true;
  }
  bool string_value(const char* key, char* out, size_t out_size) const {
    const char* p = find(key);
    return p != nullptr && autotune_scan_string(p, text + len, out, out_size);
  }

};

// Keeps the two leading digits and rounds down, so the result never exceeds what was measured. For
// 12345 the scale grows to 1000, and 12345 / 1000 * 1000 gives 12000; values below 100 come back
// as they are.
uint64_t round_down_two_figures(uint64_t value) {
  if (value < 100) return value;
  uint64_t scale = 1;
  while (value / scale >= 100) scale *= 10;
  return value / scale * scale;
}

// Sticks at UINT64_MAX instead of wrapping, so a huge product still compares as huge. The test for
// a == 0 also keeps the division valid.
uint64_t mul_sat(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// One of the two, model or serial, is enough to identify a device.
bool device_unknown(const AutotuneDevice& d) { return d.model[0] == '\0' && d.serial[0] == '\0'; }

// One unidentified device is enough to make the whole record unverifiable, because a swap of that
// disk could not be noticed.
bool record_unverifiable(const AutotuneRecord* r) { return device_unknown(r->wal) || device_unknown(r->data); }

// Report builder: keeps what fits in the buffer (always terminated) and counts what the whole text needs.
struct Report {
  // The caller owns the buffer. size may be 0, in which case nothing is written and only len
  // advances.
  char* buf;
  size_t size;
  size_t len = 0;
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n <= 0) return;
    size_t take = (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;
    // len goes on counting past the end of the buffer, as snprintf's return value does, while
    // bytes are stored only up to size - 1.
    for (size_t i = 0; i < take; i++, len++)
      if (size != 0 && len < size - 1) buf[len] = line[i];
    // Once the text has outgrown the buffer the terminator stays on its last byte: with size 10
    // and len 25 it goes to buf[9].
    if (size != 0) buf[len < size ? len : size - 1] = '\0';
  }
};

double ms(uint64_t ns) { return (double)ns / 1e6; }

}  // namespace

// Returns 0, or -1 with a message that starts with the path. *out is zeroed first but may be
// partly filled after a failure, so it is to be used only on 0.
int autotune_calibrate_parse(const char* path, const char* text, size_t len, CalibrateRun* out, char* err,
                             size_t err_size) {
  memset(out, 0, sizeof(*out));
  // The limit itself is refused as well. The file reader stops at exactly this many bytes, so a
  // full buffer can mean a longer file whose tail was not read.
  if (text == nullptr || len >= AUTOTUNE_CALIBRATE_MAX_BYTES) {
    set_msg(err, err_size, "%s: over 1 MiB, not a calibrate result", path);
    return -1;
  }
  CalibrateScan scan{text, len};
  // The presence of both keys is what marks the text as a calibrate result. This check comes first
  // so that some other file gets this message and not one about a missing field.
  if (scan.find("sustained_tps") == nullptr || scan.find("probes") == nullptr) {
    set_msg(err, err_size, "%s: not a calibrate tps result (no sustained_tps)", path);
    return -1;
  }
  if (!scan.unsigned_value("sustained_tps", &out->sustained_tps)) {
    set_msg(err, err_size, "%s: sustained_tps unreadable", path);
    return -1;
  }
  if (!scan.positive_number("slo_ms", &out->slo_ms)) {
    set_msg(err, err_size, "%s: slo_ms missing", path);
    return -1;
  }
  if (!scan.u32_value("batch_size", &out->batch_size)) {
    set_msg(err, err_size, "%s: batch_size missing", path);
    return -1;
  }
  // op and verdict are required because autotune_rate compares one and judges by the other. target
  // may be missing and is then an empty string, which matches only runs that also lack it.
  if (!scan.string_value("op", out->op, sizeof(out->op)) ||
      !scan.string_value("verdict", out->verdict, sizeof(out->verdict))) {
    set_msg(err, err_size, "%s: op or verdict missing", path);
    return -1;
  }
  (void)scan.string_value("target", out->target, sizeof(out->target));
  uint32_t value = 0;
  // The WAL sizes are optional. A missing or implausibly large one leaves 0, which means "not
  // reported": the run can still be rated, but the ring size cannot be derived from it.
  if (scan.u32_value("wal_bytes_per_transfer", &value) && value <= MIB) out->wal_bytes_per_transfer = value;
  value = 0;
  if (scan.u32_value("wal_bytes_per_batch", &value) && value <= 64 * MIB) out->wal_bytes_per_batch = value;
  return 0;
}

int autotune_calibrate_read(const char* path, CalibrateRun* out, char* err, size_t err_size) {
  memset(out, 0, sizeof(*out));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_msg(err, err_size, "%s: %s", path, strerror(errno));
    return -1;
  }
  // The plain nothrow form turns a failed allocation into an error message instead of an
  // exception, and the heap keeps 1 MiB off the stack.
  std::unique_ptr<char[]> text(new (std::nothrow) char[AUTOTUNE_CALIBRATE_MAX_BYTES]);
  if (!text) {
    close(fd);
    set_msg(err, err_size, "%s: out of memory", path);
    return -1;
  }
  ssize_t n = ledger_read_full(fd, text.get(), AUTOTUNE_CALIBRATE_MAX_BYTES);
  // errno is saved before close, which may overwrite it.
  int e = errno;
  close(fd);
  if (n < 0) {
    set_msg(err, err_size, "%s: %s", path, strerror(e));
    return -1;
  }
  return autotune_calibrate_parse(path, text.get(), (size_t)n, out, err, err_size);
}

// Returns -1 only when the runs cannot be rated together. Runs that are comparable but missed the
// SLO still return 0, with tps 0 and the reason in why, so a caller must look at tps too.
int autotune_rate(const CalibrateRun* runs, uint32_t n, uint64_t imported_unix, AutotuneRating* out, char* err,
                  size_t err_size) {
  memset(out, 0, sizeof(*out));
  if (n < AUTOTUNE_RATE_RUNS_MIN || n > AUTOTUNE_RATE_RUNS_MAX || runs == nullptr) {
    set_msg(err, err_size, "%u calibrate run(s): a rating takes %d to %d", n, (int)AUTOTUNE_RATE_RUNS_MIN,
            (int)AUTOTUNE_RATE_RUNS_MAX);
    return -1;
  }
  const CalibrateRun& first = runs[0];
  for (uint32_t i = 1; i < n; i++) {
    const CalibrateRun& r = runs[i];
    // Everything is compared with run 1, which is enough to make all the runs equal to each other.
    // The SLO is compared exactly, so 10 and 10.5 ms do not mix.
    if (r.slo_ms != first.slo_ms || r.batch_size != first.batch_size || strcmp(r.op, first.op) != 0 ||
        strcmp(r.target, first.target) != 0) {
      set_msg(err, err_size,
              "run %u (%s, batch %u, p99 <= %g ms, target %s) is not comparable with run 1 (%s, batch %u, p99 <= %g "
              "ms, target %s): one rating is one node at one SLO",
              i + 1, r.op, r.batch_size, r.slo_ms, r.target, first.op, first.batch_size, first.slo_ms, first.target);
      return -1;
    }
  }
  // Written as a negated range so that a NaN, for which every comparison is false, is refused as
  // well.
  if (!(first.slo_ms >= 1.0 && first.slo_ms <= 60000.0)) {
    set_msg(err, err_size, "SLO %g ms is out of range", first.slo_ms);
    return -1;
  }
  out->runs = n;
  // The fraction is dropped, so 12.7 ms is kept as 12. The lower bound of 1.0 above keeps the
  // result from becoming 0.
  out->slo_ms = (uint32_t)first.slo_ms;
  out->batch_size = first.batch_size;
  snprintf(out->op, sizeof(out->op), "%s", first.op);
  out->imported_unix = imported_unix;
  bool all_carry_bytes = true;
  uint32_t per_transfer = 0, per_batch = 0;
  for (uint32_t i = 0; i < n; i++) {
    const CalibrateRun& r = runs[i];
    // A run counts only with the exact verdict "PASS" and a rate above zero.
    if (strcmp(r.verdict, "PASS") == 0 && r.sustained_tps != 0) {
      // passed == 0 lets the first passing run set the minimum; otherwise the zero left by memset
      // would stay the lowest value.
      if (out->passed == 0 || r.sustained_tps < out->sustained_min) out->sustained_min = r.sustained_tps;
      if (r.sustained_tps > out->sustained_max) out->sustained_max = r.sustained_tps;
      out->passed++;
    } else if (out->why[0] == '\0') {
      // Only the first run that held no rate is named, since why is filled just while it is empty.
      snprintf(out->why, sizeof(out->why), "run %u held no rate: %.120s", i + 1,
               r.verdict[0] != '\0' ? r.verdict : "no verdict");
    }
    // A single run without WAL sizes drops them for the whole rating, as the maximum of the others
    // might be too small for it.
    if (r.wal_bytes_per_transfer == 0 || r.wal_bytes_per_batch == 0) all_carry_bytes = false;
    // The largest size seen is kept, so that a ring sized from it also fits the heaviest run.
    if (r.wal_bytes_per_transfer > per_transfer) per_transfer = r.wal_bytes_per_transfer;
    if (r.wal_bytes_per_batch > per_batch) per_batch = r.wal_bytes_per_batch;
  }
  // One failed run makes the whole rating 0. Otherwise the slowest run decides: 18450, 19020 and
  // 18990 give 18450, rounded down to 18000.
  out->tps = out->passed == n ? round_down_two_figures(out->sustained_min) : 0;
  if (all_carry_bytes) {
    out->wal_bytes_per_transfer = per_transfer;
    out->wal_bytes_per_batch = per_batch;
  }
  return 0;
}

// Answers from the first test that settles it, so the order is part of the result. Flash is split
// into local and network by the probe's median fsync latency, since the rotational flag alone does
// not tell them apart.
uint32_t autotune_wal_class(const AutotuneRecord* r) {
  if (r == nullptr) return WAL_CLASS_UNKNOWN;
  // Tested before the identity check, because a tmpfs has no disk behind it and so no model or
  // serial to show.
  if (r->wal.tmpfs != 0) return WAL_CLASS_TMPFS;
  if (record_unverifiable(r)) return WAL_CLASS_UNKNOWN;
  if (r->wal.rotational == 1) return WAL_CLASS_ROTATIONAL;
  // Any value other than 0 or 1 means the kind of disk is not known, and a fast probe must not
  // turn that into flash.
  if (r->wal.rotational != 0) return WAL_CLASS_UNKNOWN;
  if (r->probe_ran != 0 && r->probe_wal.samples > 0) {
    return r->probe_wal.fsync_p50_ns < LOCAL_FLASH_P50_NS ? WAL_CLASS_LOCAL_FLASH : WAL_CLASS_NETWORK_BLOCK;
  }
  return WAL_CLASS_UNKNOWN;
}

const char* autotune_device_class_name(uint32_t wal_class) {
  switch (wal_class) {
    case WAL_CLASS_TMPFS: return "tmpfs";
    case WAL_CLASS_ROTATIONAL: return "rotational";
    case WAL_CLASS_LOCAL_FLASH: return "local-flash";
    case WAL_CLASS_NETWORK_BLOCK: return "network-block";
    default: return "unknown";
  }
}

// 0 means there is no measured value for the class, and callers then keep the default; it is not a
// flush time of zero.
uint64_t autotune_flush_for_class(uint32_t wal_class) {
  return wal_class == WAL_CLASS_LOCAL_FLASH || wal_class == WAL_CLASS_NETWORK_BLOCK ? FLUSH_NS_FLASH : 0;
}

// Flush and SLO are decided independently: one can be set while the other is not. The has_ flags
// tell whether a value applies, and each why is filled in either case.
void autotune_resolve(const AutotuneRecord* r, int stale, int64_t effective_cpus, AutotuneResolution* out) {
  memset(out, 0, sizeof(*out));
  // The null test has to come first because the identity test reads the record. Staleness is
  // reported ahead of a missing identity.
  const char* none = r == nullptr ? NO_RECORD : stale ? STALE : record_unverifiable(r) ? NO_IDENTITY : nullptr;
  if (none != nullptr) {
    set_msg(out->flush_why, sizeof(out->flush_why), "%s", none);
    set_msg(out->slo_why, sizeof(out->slo_why), "%s", none);
    return;
  }
  uint32_t wal_class = autotune_wal_class(r);
  uint64_t flush = autotune_flush_for_class(wal_class);
  if (flush != 0) {
    out->has_flush = 1;
    out->flush_ns = flush;
    set_msg(out->flush_why, sizeof(out->flush_why), "device table, WAL class %s",
            autotune_device_class_name(wal_class));
  } else {
    set_msg(out->flush_why, sizeof(out->flush_why), "no measured value for WAL class %s",
            autotune_device_class_name(wal_class));
  }
  const AutotuneRating& rating = r->rating;
  if (rating.runs == 0) {
    set_msg(out->slo_why, sizeof(out->slo_why), "%s", NOT_RATED);
  } else if (rating.tps == 0) {
    // The rating's own reason is carried over, cut to 150 characters.
    set_msg(out->slo_why, sizeof(out->slo_why), "UNRATED: %.150s", rating.why);
  } else if (effective_cpus < 2) {
    set_msg(out->slo_why, sizeof(out->slo_why), "%ld effective CPU: the limiter does not engage on one",
            (long)effective_cpus);
  } else {
    out->has_slo = 1;
    out->slo_ms = rating.slo_ms;
    set_msg(out->slo_why, sizeof(out->slo_why), "rating: %llu TPS at p99 <= %u ms over %u calibrate runs",
            (unsigned long long)rating.tps, rating.slo_ms, rating.runs);
  }
}

// Picks a segment size so that segment count times size holds the larger of two needs, yet stays
// within half of the WAL volume. Without a usable record and rating it only gives a reason.
void autotune_resolve_ring(const AutotuneRecord* r, int stale, uint64_t snapshot_interval_batches,
                           uint32_t wal_segment_count, AutotuneRingResolution* out) {
  memset(out, 0, sizeof(*out));
  const char* none = nullptr;
  if (r == nullptr) {
    none = NO_RECORD;
  } else if (stale) {
    none = STALE;
  } else if (record_unverifiable(r)) {
    none = NO_IDENTITY;
  } else if (r->rating.runs == 0) {
    none = NOT_RATED;
  } else if (r->rating.tps == 0) {
    // Runs were imported but at least one held no rate, so the time-based need would be zero and
    // the ring would come out too small.
    none = "UNRATED: no rate to size ten minutes of WAL for";
  } else if (r->rating.wal_bytes_per_transfer == 0 || r->rating.wal_bytes_per_batch == 0) {
    none = "the rating holds no WAL bytes per transfer and per batch; rate again with calibrate runs that report "
           "them";
  } else if (wal_segment_count == 0) {
    none = "wal_segment_count is 0";
  }
  if (none != nullptr) {
    set_msg(out->why, sizeof(out->why), "%s", none);
    return;
  }
  const AutotuneRating& rating = r->rating;
  // Room for the WAL of two snapshot intervals.
  uint64_t by_checkpoints = mul_sat(mul_sat(2, snapshot_interval_batches), rating.wal_bytes_per_batch);
  // For example, 18000 TPS x 512 B x 600 s is 5529600000 bytes, about 5273 MiB. The larger need
  // wins, so that both are covered.
  uint64_t by_time = mul_sat(mul_sat(rating.tps, rating.wal_bytes_per_transfer), RING_SECONDS);
  uint64_t need = by_checkpoints > by_time ? by_checkpoints : by_time;
  uint64_t half = r->wal.size_bytes / 2;
  // Both figures are stored before the remaining checks, so a caller can show them even when no
  // segment size results.
  out->need_bytes = need;
  out->half_volume = half;
  // Half of such a size is 0, which would otherwise be reported below as a volume that is too
  // small.
  if (r->wal.size_bytes < 2) {
    set_msg(out->why, sizeof(out->why), "the WAL volume's size is unknown: the ring cannot be held under 50%% of it");
    return;
  }
  uint64_t count = wal_segment_count;
  uint64_t target = need < half ? need : half;
  // Division rounding up, written without adding count - 1 first, which could overflow. With 8
  // segments the 5529600000 bytes become 691200000 each.
  uint64_t want = target / count + (target % count != 0 ? 1 : 0);
  // Rounds up to the next 64 MiB step: 691200000 bytes is a little over 10 steps, so want becomes
  // 11 x 64 = 704 MiB.
  want = want / SEGMENT_MIN * SEGMENT_MIN + (want % SEGMENT_MIN != 0 ? SEGMENT_MIN : 0);
  if (want > SEGMENT_MAX) want = SEGMENT_MAX;
  uint64_t cap = half / count;
  bool volume_capped = cap < want;
  // want was rounded up and may now push the ring over half the volume; the cap is therefore
  // rounded down. On a 10.5 GiB volume half is 5376 MiB, the cap for 8 segments is 672 MiB, and
  // the segment becomes 640 MiB.
  uint64_t segment = volume_capped ? cap / SEGMENT_MIN * SEGMENT_MIN : want;
  // Reached when the cap is under 64 MiB and so rounds down to 0. For example, 32 segments on a 2
  // GiB volume leave 32 MiB each.
  if (segment < SEGMENT_MIN) {
    set_msg(out->why, sizeof(out->why),
            "the WAL volume (%llu MiB) is too small: %u segments x the 64 MiB minimum exceed 50%% of it; lower "
            "wal_segment_count or give the WAL a larger volume",
            (unsigned long long)(r->wal.size_bytes >> 20), wal_segment_count);
    return;
  }
  out->has_segment_bytes = 1;
  out->segment_bytes = segment;
  uint64_t ring = mul_sat(count, segment);
  const char* note = "";
  // A ring smaller than the need is still proposed, with the missing bytes in shortfall and the
  // cause in the note.
  if (ring < need) {
    out->shortfall = need - ring;
    // need >= half catches the case where target was already cut to half, so that want fits the
    // cap exactly and volume_capped is false. The note is passed as an argument, so its percent
    // sign stays single, unlike those in the format strings.
    note = volume_capped || need >= half ? "; the WAL volume holds less (capped at 50%)"
                                         : "; capped at the 16 GiB segment maximum";
  }
  set_msg(out->why, sizeof(out->why), "ring %u x %llu MiB: needs %llu MiB (2 x %llu batches x %u B, or %llu TPS x %us x %u B)%s",
          wal_segment_count, (unsigned long long)(segment >> 20), (unsigned long long)(need >> 20),
          (unsigned long long)snapshot_interval_batches, rating.wal_bytes_per_batch, (unsigned long long)rating.tps,
          RING_SECONDS, rating.wal_bytes_per_transfer, note);
}

// Holds what the device table says, for the report. It takes no stale flag, so unlike
// autotune_resolve it must not be read as permission to apply the value.
void autotune_propose(const AutotuneRecord* r, AutotuneProposal* out) {
  memset(out, 0, sizeof(*out));
  if (r == nullptr) return;
  out->wal_class = autotune_wal_class(r);
  out->flush_ns = autotune_flush_for_class(out->wal_class);
  // The warning concerns a real disk that carries both directories, so a tmpfs on either side
  // switches it off.
  out->shared_warn = r->wal.tmpfs == 0 && r->layout == AUTOTUNE_LAYOUT_SHARED && r->data.tmpfs == 0 ? 1 : 0;
}

// Returns the length the text wants, not what was stored: a result of size or more means it was
// cut. A null record or proposal gives an empty string and 0.
size_t autotune_explain(const AutotuneRecord* r, const AutotuneProposal* proposal, int stale, char* buf,
                        size_t size) {
  Report out{buf, size};
  // Terminates the buffer before the early return, so the caller can print it in any case.
  if (size != 0) buf[0] = '\0';
  if (r == nullptr || proposal == nullptr) return 0;
  out.add("autotune: record v%u (%s)%s\n", r->version, r->source,
          stale ? " STALE: the hardware changed since it was measured; reported, not trusted" : "");
  out.add("autotune: layout = %s (wal %s %s%s, data %s %s%s)\n", autotune_layout_name(r->layout), r->wal.fs_type,
          r->wal.model[0] != '\0' ? r->wal.model : "?", r->wal.tmpfs ? " tmpfs" : "", r->data.fs_type,
          r->data.model[0] != '\0' ? r->data.model : "?", r->data.tmpfs ? " tmpfs" : "");
  if (record_unverifiable(r)) {
    out.add("autotune: device identity unknown (no model/serial): nothing derived here will ever be applied\n");
  }
  // With a shared layout the data entry is null, so the same disk does not get the serial note
  // twice.
  const AutotuneDevice* devices[2] = {&r->wal, r->layout == AUTOTUNE_LAYOUT_SHARED ? nullptr : &r->data};
  const char* names[2] = {"wal", "data"};
  for (int i = 0; i < 2; i++) {
    if (devices[i] == nullptr || strcmp(devices[i]->serial_src, "sysfs") != 0) continue;
    out.add("autotune: NOTE %s disk serial \"%s\" is from sysfs (no udev data): it can be the controller's, the same "
            "on identical disks, so a swap to an identical-model disk may go unnoticed (a resize or remount is still "
            "caught)\n",
            names[i], devices[i]->serial);
  }
  // Without a probe the latency fields hold no measurement, so the reason for skipping is printed
  // instead of zeros.
  if (r->probe_ran != 0) {
    out.add("autotune: probe wal: fsync p50 %.2f ms p99 %.2f ms (%u samples, %s), %.0f MB/s\n",
            ms(r->probe_wal.fsync_p50_ns), ms(r->probe_wal.fsync_p99_ns), r->probe_wal.samples,
            r->probe_wal.direct_io ? "O_DIRECT" : "buffered", r->probe_wal.seq_mib_s);
    out.add("autotune: probe data: fsync p50 %.2f ms p99 %.2f ms (%u samples), %.0f MB/s\n",
            ms(r->probe_data.fsync_p50_ns), ms(r->probe_data.fsync_p99_ns), r->probe_data.samples,
            r->probe_data.seq_mib_s);
    out.add("autotune: probe wal fsync p99 while data takes writes: %.2f ms\n",
            ms(r->probe_wal_fsync_p99_under_data_ns));
  } else {
    out.add("autotune: probe not run: %s\n", r->probe_skipped_why[0] != '\0' ? r->probe_skipped_why : "-");
  }
  const char* class_name = autotune_device_class_name(proposal->wal_class);
  if (proposal->flush_ns != 0) {
    out.add("autotune: device table: WAL class %s -> wal_group_flush_ns = %llu (what \"auto\" applies under "
            "autotune = apply)\n",
            class_name, (unsigned long long)proposal->flush_ns);
  } else {
    out.add("autotune: device table: no measured value for WAL class %s; wal_group_flush_ns = \"auto\" keeps the "
            "default\n",
            class_name);
  }
  const AutotuneRating& rating = r->rating;
  const char* stale_note = stale ? "; STALE: measured on other hardware" : "";
  // Three cases: a rate, runs that gave no rate, and no runs at all. The middle one must be told
  // apart by runs, because tps is 0 in both of the last two.
  if (rating.runs != 0 && rating.tps != 0) {
    out.add("autotune: rated %llu TPS at p99 <= %u ms (%s, batch %u): the lowest of %u calibrate runs (%llu-%llu), "
            "two significant figures down%s\n",
            (unsigned long long)rating.tps, rating.slo_ms, rating.op, rating.batch_size, rating.runs,
            (unsigned long long)rating.sustained_min, (unsigned long long)rating.sustained_max, stale_note);
  } else if (rating.runs != 0) {
    out.add("autotune: UNRATED at p99 <= %u ms (%s, batch %u): %u of %u calibrate runs held a rate; %s%s\n",
            rating.slo_ms, rating.op, rating.batch_size, rating.passed, rating.runs, rating.why, stale_note);
  } else {
    out.add("autotune: not rated: no calibrate runs imported (obridbd --autotune-rate)\n");
  }
  if (proposal->shared_warn) {
    // The fixed line goes in as an argument, so a percent sign in it would not be taken as a
    // format.
    out.add("%s", AUTOTUNE_SHARED_WARN_LINE);
  }
  return out.len;
}
