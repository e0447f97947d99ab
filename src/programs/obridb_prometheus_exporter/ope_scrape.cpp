// One scrape of the node's metrics snapshot (see ope_scrape.h): read the file, read every value into the
// ScrapeState, check freshness, write the exposition in its fixed order, and withhold it whole if it did not fit.
// Invariant: the output buffer is never written past cap - 1 bytes plus the NUL; every label value taken from the
// snapshot or the configuration is escaped. Called by the HTTP server and by --once.
#include "programs/obridb_prometheus_exporter/ope_scrape.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "programs/obridb_prometheus_exporter/ope_readers.h"
#include "programs/obridb_prometheus_exporter/ope_scrape_state.h"

// Per process: the exporter serves one node, so its truncation flag is the process's.
int g_ope_truncated = 0;

namespace {

using ull = unsigned long long;

// The first 1 MiB of the snapshot, NUL-terminated; null when the file cannot be read or is empty.
char* read_snapshot(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return nullptr;
  // One byte more than the read limit, so that the terminator still has a place when the file
  // fills the whole 1 MiB.
  char* doc = static_cast<char*>(calloc(OPE_SNAPSHOT_READ_MAX + 1, 1));
  if (doc == nullptr) {
    fclose(f);
    return nullptr;
  }
  size_t n = fread(doc, 1, OPE_SNAPSHOT_READ_MAX, f);
  // The error flag has to be taken before fclose, which ends the stream. A read that failed part
  // way is dropped whole, so a half-read document does not pass for a snapshot with many absent
  // keys.
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed || n == 0) {
    free(doc);
    return nullptr;
  }
  doc[n] = '\0';
  return doc;
}

// Picks the reader by the row's kind and stores the raw number; scaling and splitting wait until
// write_row. The readers leave their output alone on failure, so an absent value keeps the zero of
// the fresh state.
void read_row(const OpeRow& row, const char* doc, OpeRowValue* v) {
  switch (row.kind) {
    case OPE_ROW_U64:
    case OPE_ROW_LO32:
    case OPE_ROW_HI32:
    case OPE_ROW_NS_SECONDS:
    case OPE_ROW_MS_TO_S:
      v->present = json_get_u64(doc, row.key, &v->u) != 0;
      break;
    case OPE_ROW_BOOL:
      v->present = json_get_bool_as_u64(doc, row.key, &v->u) != 0;
      break;
    case OPE_ROW_I64:
      v->present = json_get_i64(doc, row.key, &v->i) != 0;
      break;
    case OPE_ROW_DOUBLE:
      v->present = json_get_double(doc, row.key, &v->d) != 0;
      break;
    case OPE_ROW_LAG:
    case OPE_ROW_SUM: {
      // Both keys must be present, since a difference or sum with one side missing would look like
      // a real value. A lag is held at zero: a = 5 and b = 7 gives 0, where plain unsigned
      // subtraction would wrap to a huge number.
      uint64_t a = 0, b = 0;
      v->present = json_get_u64(doc, row.key, &a) != 0 && json_get_u64(doc, row.key2, &b) != 0;
      if (v->present) v->u = row.kind == OPE_ROW_SUM ? a + b : (a > b ? a - b : 0);
      break;
    }
    // Family marks have no value of their own; the render loop sends them to ope_family_read
    // instead.
    case OPE_ROW_FAMILY:
      break;
  }
}

void write_row(const OpeRow& row, const OpeRowValue& v, const OpeLabels* labels, OpeOutput* out) {
  // An absent value leaves out the HELP and TYPE lines too, so the metric is missing from the
  // exposition rather than shown as zero.
  if (!v.present) return;
  appendf(out, "# HELP %s %s\n", row.name, row.help);
  appendf(out, "# TYPE %s %s\n", row.name, row.type == OPE_COUNTER ? "counter" : "gauge");
  switch (row.kind) {
    case OPE_ROW_I64:
      appendf(out, "%s{cluster=\"%s\",node=\"%s\"} %lld\n", row.name, labels->cluster, labels->node,
              static_cast<long long>(v.i));
      return;
    case OPE_ROW_DOUBLE:
      appendf(out, "%s{cluster=\"%s\",node=\"%s\"} %.9g\n", row.name, labels->cluster, labels->node, v.d);
      return;
    // Nanoseconds become fractional seconds with up to nine significant digits: 1500000000 is
    // written as 1.5.
    case OPE_ROW_NS_SECONDS:
      appendf(out, "%s{cluster=\"%s\",node=\"%s\"} %.9g\n", row.name, labels->cluster, labels->node,
              static_cast<double>(v.u) / 1e9);
      return;
    default:
      break;
  }
  uint64_t value = v.u;
  // One 64-bit value can hold two 32-bit numbers: 0x0000000200000005 gives 5 for the low row and 2
  // for the high row. Milliseconds are cut to whole seconds, so 1999 becomes 1. The other kinds
  // that get here are written as read.
  if (row.kind == OPE_ROW_LO32)
    value = v.u & 0xffffffffu;
  else if (row.kind == OPE_ROW_HI32)
    value = v.u >> 32;
  else if (row.kind == OPE_ROW_MS_TO_S)
    value = v.u / 1000;
  appendf(out, "%s{cluster=\"%s\",node=\"%s\"} %llu\n", row.name, labels->cluster, labels->node, ull(value));
}

// Must run after the freshness check, because obridb_up comes from have_snapshot, which that check
// clears for a stale snapshot. An up of 0 with stale 1 means an old snapshot; 0 with stale 0 means
// none was read.
void write_own_metrics(const ScrapeState* state, const OpeLabels* labels, uint64_t age_s, int stale,
                       bool have_snapshot_ms, uint64_t snapshot_ms, OpeOutput* out) {
  const char* c = labels->cluster;
  const char* n = labels->node;
  appendf(out, "# HELP obridb_up Whether the exporter could read a fresh ObriDB node metrics snapshot.\n");
  appendf(out, "# TYPE obridb_up gauge\n");
  appendf(out, "obridb_up{cluster=\"%s\",node=\"%s\"} %d\n", c, n, state->have_snapshot ? 1 : 0);
  appendf(out,
          "# HELP obridb_exporter_truncated 1 when the exposition did not fit the exporter's output buffer and was "
          "withheld.\n");
  appendf(out, "# TYPE obridb_exporter_truncated gauge\n");
  // The constant 0 is right because this text is served only when everything fitted; otherwise it
  // is thrown away and the replacement carries a 1.
  appendf(out, "obridb_exporter_truncated{cluster=\"%s\",node=\"%s\"} 0\n", c, n);
  appendf(out, "# HELP obridb_exporter_build_info Exporter build information.\n");
  appendf(out, "# TYPE obridb_exporter_build_info gauge\n");
  appendf(out, "obridb_exporter_build_info{cluster=\"%s\",version=\"%s\"} 1\n", c, OPE_EXPORTER_VERSION);
  appendf(out,
          "# HELP obridb_exporter_snapshot_age_seconds Age of the last node metrics snapshot read by the exporter.\n");
  appendf(out, "# TYPE obridb_exporter_snapshot_age_seconds gauge\n");
  appendf(out, "obridb_exporter_snapshot_age_seconds{cluster=\"%s\",node=\"%s\"} %llu\n", c, n, ull(age_s));
  appendf(out,
          "# HELP obridb_exporter_snapshot_stale Whether the last metrics snapshot is older than the configured "
          "freshness threshold.\n");
  appendf(out, "# TYPE obridb_exporter_snapshot_stale gauge\n");
  appendf(out, "obridb_exporter_snapshot_stale{cluster=\"%s\",node=\"%s\"} %d\n", c, n, stale);
  // Depends on the time having been read, not on freshness, so a stale snapshot still shows when
  // it was made.
  if (have_snapshot_ms) {
    appendf(out, "# HELP obridb_snapshot_unix_ms Snapshot creation time in Unix milliseconds.\n");
    appendf(out, "# TYPE obridb_snapshot_unix_ms gauge\n");
    appendf(out, "obridb_snapshot_unix_ms{cluster=\"%s\",node=\"%s\"} %llu\n", c, n, ull(snapshot_ms));
  }
  // Room for the 31 characters role can hold, each doubled by an escape, plus the NUL.
  char role[2 * 31 + 1];
  ope_escape_label(role, sizeof(role), state->role);
  appendf(out, "# HELP obridb_node_role Current node role as a labelled gauge.\n");
  appendf(out, "# TYPE obridb_node_role gauge\n");
  appendf(out, "obridb_node_role{cluster=\"%s\",node=\"%s\",role=\"%s\"} 1\n", c, n, role);
}

// Works from the configured path alone and not from the snapshot's contents, so the sizes are
// still measured when the snapshot is missing or stale.
void write_database_size(const ExporterConfig* config, const OpeLabels* labels, OpeOutput* out) {
  char data_dir[OPE_PATH_MAX + 1];
  if (!ope_snapshot_data_dir(config->snapshot_path, data_dir, sizeof(data_dir))) return;
  OpeDatabaseSizes sizes;
  ope_database_sizes(data_dir, &sizes);
  appendf(out,
          "# HELP obridb_database_size_bytes Approximate bytes used by the node database/data directory as seen by "
          "the exporter sidecar.\n");
  appendf(out, "# TYPE obridb_database_size_bytes gauge\n");
  appendf(out, "obridb_database_size_bytes{cluster=\"%s\",node=\"%s\",scope=\"total\"} %llu\n", labels->cluster,
          labels->node, ull(sizes.total));
  for (int s = 0; s < OPE_SIZE_SCOPES; s++) {
    if (sizes.scope_skipped[s]) continue;
    // The test goes by position, so it relies on the order of OPE_SIZE_SCOPE_NAMES: a change to
    // its first three entries changes which scopes show a zero.
    if (sizes.scope[s] == 0 && s > 2) continue;  // runtime, wal and segments are written even when empty
    appendf(out, "obridb_database_size_bytes{cluster=\"%s\",node=\"%s\",scope=\"%s\"} %llu\n", labels->cluster,
            labels->node, OPE_SIZE_SCOPE_NAMES[s], ull(sizes.scope[s]));
  }
}

// The path with trailing "/" removed (at least one character kept), then cut at its last "/" ("/" kept when that is
// the first character); false when there is no "/" or nothing is left.
bool drop_last_component(char* path) {
  // Trailing slashes go first, otherwise "/a/b/" would lose only its empty end and not "b". The
  // loop stops at one character so that "/" survives.
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/')
    path[--n] = '\0';
  char* slash = strrchr(path, '/');
  if (slash == nullptr) return false;
  if (slash == path)
    path[1] = '\0';
  else
    *slash = '\0';
  return path[0] != '\0';
}

}  // namespace

// Truncation is sticky: after one piece fails to fit, later calls write nothing, so a short line
// cannot land behind a cut one. Callers need not check each call; the render tests the flag once
// at the end.
void appendf(OpeOutput* out, const char* format, ...) {
  if (g_ope_truncated != 0 || out->len >= out->cap) {
    g_ope_truncated = 1;
    return;
  }
  size_t room = out->cap - out->len;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out->buf + out->len, room, format, args);
  va_end(args);
  if (n < 0) {
    g_ope_truncated = 1;
    out->buf[out->len] = '\0';
    return;
  }
  // vsnprintf returns the length it wanted without the NUL, so the text fits only when n is below
  // room: with room 10, 9 characters fit and 10 lose their last one.
  if (static_cast<size_t>(n) < room) {
    out->len += static_cast<size_t>(n);
  } else {
    g_ope_truncated = 1;
    // The cut text fills the buffer up to the NUL in its last byte, so len stays equal to the
    // string's length.
    out->len = out->cap - 1;
  }
}

size_t ope_escape_label(char* out, size_t capacity, const char* text) {
  if (out == nullptr || capacity == 0) return 0;
  size_t n = 0;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) {
    const char* escaped = *c == '\\' ? "\\\\" : *c == '"' ? "\\\"" : *c == '\n' ? "\\n" : nullptr;
    size_t need = escaped != nullptr ? 2 : 1;
    // Keeps a byte for the NUL and does not split an escape. With capacity 4 and n = 2, a plain
    // character still fits, but a quote needs two bytes and ends the copy.
    if (n + need >= capacity) break;
    if (escaped != nullptr) {
      out[n++] = escaped[0];
      out[n++] = escaped[1];
    } else {
      out[n++] = *c;
    }
  }
  out[n] = '\0';
  return n;
}

void ope_escape_short_label(char out[OPE_SHORT_LABEL_CAP], const char* text) {
  size_t n = 0;
  // The limit is tested before the character is added. At n = 93 an escape brings the text to 95
  // and the NUL takes the last byte; plain text stops at 94 characters.
  for (const char* c = text != nullptr ? text : ""; *c != '\0' && n <= 93; c++) {
    const char* escaped = *c == '\\' ? "\\\\" : *c == '"' ? "\\\"" : *c == '\n' ? "\\n" : nullptr;
    if (escaped != nullptr) {
      out[n++] = escaped[0];
      out[n++] = escaped[1];
    } else {
      out[n++] = *c;
    }
  }
  out[n] = '\0';
}

void ope_escape_path_label(char out[OPE_PATH_LABEL_CAP], const char* text) {
  size_t n = 0;
  // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 names, are not negative and
  // dropped by the control character test below.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text != nullptr ? text : ""); *c != '\0'; c++) {
    const char* escaped = *c == '\\' ? "\\\\" : *c == '"' ? "\\\"" : *c == '\n' ? "\\n" : nullptr;
    if (escaped == nullptr && *c < 0x20) continue;  // other control characters are left out
    size_t need = escaped != nullptr ? 2 : 1;
    if (n + need > OPE_PATH_LABEL_CAP - 1) break;
    if (escaped != nullptr) {
      out[n++] = escaped[0];
      out[n++] = escaped[1];
    } else {
      out[n++] = static_cast<char>(*c);
    }
  }
  out[n] = '\0';
}

bool ope_snapshot_data_dir(const char* snapshot_path, char* out, size_t capacity) {
  size_t n = snapshot_path != nullptr ? strlen(snapshot_path) : 0;
  // capacity must exceed n because the copy takes the NUL as well.
  if (n < 1 || n > OPE_PATH_MAX || capacity <= n) return false;
  memcpy(out, snapshot_path, n + 1);
  // The first call removes the file name, the second the directory holding it:
  // "/data/node/metrics/x.json" gives "/data/node". A relative "metrics/x.json" fails at the
  // second call, as no slash is left.
  if (!drop_last_component(out) || !drop_last_component(out)) return false;
  // The root itself is never walked: every scrape would measure the whole file system, /proc included.
  return strcmp(out, "/") != 0;
}

char* ope_render_metrics_at(const ExporterConfig* config, uint64_t now_s, int* status, size_t* length) {
  if (length != nullptr) *length = 0;
  // Step 1: the document.
  char* doc = read_snapshot(config->snapshot_path);
  // Step 2: every value into the state.
  ScrapeState* state = new (std::nothrow) ScrapeState();
  if (state == nullptr) {
    free(doc);
    *status = 500;
    return nullptr;
  }
  // The defaults go in before reading because a failed read leaves them in place. An empty string
  // in the snapshot does replace them.
  copy_value(state->node, sizeof(state->node), "unknown");
  copy_value(state->role, sizeof(state->role), "unknown");
  uint64_t snapshot_ms = 0;
  bool have_snapshot_ms = false;
  if (doc != nullptr) {
    json_get_string(doc, "node_id", state->node, sizeof(state->node));
    json_get_string(doc, "role", state->role, sizeof(state->role));
    have_snapshot_ms = json_get_u64(doc, "snapshot_unix_ms", &snapshot_ms) != 0;
    // rows runs parallel to the catalogue: the value of entry i is stored in rows[i], and the
    // writing loop below relies on the same index.
    for (size_t i = 0; i < OPE_CATALOGUE_ENTRIES; i++) {
      const OpeRow& row = OPE_CATALOGUE[i];
      if (row.kind == OPE_ROW_FAMILY)
        ope_family_read(row.family, doc, state);
      else
        read_row(row, doc, &state->rows[i]);
    }
    ope_tail_read(doc, state);
    state->have_snapshot = true;
  }
  free(doc);  // everything below works from the state

  // Step 3: the output buffer.
  size_t cap = config->max_output_bytes >= 1 && config->max_output_bytes < OPE_MAX_OUTPUT_DEFAULT
                   ? config->max_output_bytes
                   : OPE_MAX_OUTPUT_DEFAULT;
  // A configured maximum of 0, or one at or above the default, gives the default size.
  OpeOutput out{static_cast<char*>(calloc(cap, 1)), cap, 0};
  if (out.buf == nullptr) {
    delete state;
    *status = 500;
    return nullptr;
  }
  // The flag outlives a scrape, so it must be cleared before the first appendf, which would
  // otherwise write nothing.
  g_ope_truncated = 0;

  // Step 4: freshness. A missing snapshot time, or one in the future, never makes a snapshot stale.
  const uint64_t now_ms = now_s * 1000;
  uint64_t age_s = 0;
  int stale = 0;
  // The comparison also keeps the unsigned subtraction from wrapping. The clock has whole seconds,
  // so a snapshot made at 100400 ms and read at second 100 counts as being in the future and gets
  // age 0.
  if (state->have_snapshot && have_snapshot_ms && now_ms >= snapshot_ms) {
    age_s = (now_ms - snapshot_ms) / 1000;
    // Age is cut to whole seconds and must exceed the limit: with a limit of 30, an age of 30999
    // ms is fresh and 31000 ms is stale. A negative limit counts as 0.
    if (age_s > static_cast<uint64_t>(config->max_snapshot_age_s > 0 ? config->max_snapshot_age_s : 0)) {
      stale = 1;
      // This turns obridb_up to 0 and the status to 503, but the values in rows stay present and
      // are still written.
      state->have_snapshot = false;
    }
  }

  OpeLabels labels;
  ope_escape_label(labels.cluster, sizeof(labels.cluster), config->cluster_name);
  ope_escape_label(labels.node, sizeof(labels.node), state->node);

  // Step 5: the exposition in its order.
  write_own_metrics(state, &labels, age_s, stale, have_snapshot_ms, snapshot_ms, &out);
  for (size_t i = 0; i < OPE_CATALOGUE_ENTRIES; i++) {
    const OpeRow& row = OPE_CATALOGUE[i];
    if (row.kind == OPE_ROW_FAMILY)
      ope_family_write(row.family, state, &labels, &out);
    else
      write_row(row, state->rows[i], &labels, &out);
  }
  *status = state->have_snapshot ? 200 : 503;
  write_database_size(config, &labels, &out);
  ope_write_latency_main(state, &labels, &out);
  ope_write_build_and_phase(state, &labels, &out);
  ope_write_latency_by_op(state, &labels, &out);
  ope_write_responses_and_auth(state, &labels, &out);
  ope_write_wal_and_checkpoint_latency(state, &labels, &out);
  ope_write_export_groups_and_ledgers(state, &labels, &out);
  // Written before the flag is tested, so an exposition that lacks room only for this end mark is
  // withheld too.
  appendf(&out, "# EOF\n");

  // Step 8: an exposition that did not fit is withheld whole.
  if (g_ope_truncated != 0) {
    fprintf(stderr,
            "obridb-prometheus-exporter: exposition exceeded %zu bytes; serving obridb_exporter_truncated=1 with HTTP "
            "500\n",
            cap);
    // Length and flag must both be reset before the replacement is written, since appendf refuses
    // to write while the flag is set. The labels are copies made earlier and still hold.
    out.len = 0;
    out.buf[0] = '\0';
    g_ope_truncated = 0;
    appendf(&out,
            "# HELP obridb_exporter_truncated 1 when the exposition did not fit the exporter's output buffer and was "
            "withheld.\n");
    appendf(&out, "# TYPE obridb_exporter_truncated gauge\n");
    appendf(&out, "obridb_exporter_truncated{cluster=\"%s\",node=\"%s\"} 1\n", labels.cluster, labels.node);
    appendf(&out, "# EOF\n");
    *status = 500;
  }
  delete state;
  // On the withheld path this is the length of the short replacement, which is returned as a
  // normal body with status 500; only a failed allocation returns null.
  if (length != nullptr) *length = out.len;
  return out.buf;
}

// Reads the wall clock once per scrape; it has to be Unix time to be comparable with
// snapshot_unix_ms.
char* render_metrics(const ExporterConfig* config, int* status, size_t* length) {
  return ope_render_metrics_at(config, static_cast<uint64_t>(time(nullptr)), status, length);
}
