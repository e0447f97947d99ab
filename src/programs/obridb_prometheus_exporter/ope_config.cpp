// Command line and configuration file of the exporter, applied in the order defaults, command line, file,
// command line again. Invariant: a value option always consumes the next argument, and a usage error is reported
// before anything else happens. Called by main() and by the tests and fuzz harness.
#include "programs/obridb_prometheus_exporter/ope_config.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "programs/obridb_prometheus_exporter/ope_readers.h"

namespace {

// A fixed ASCII set, so trimming does not depend on the locale and a negative char is harmless,
// which isspace() does not promise.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Works in place: the result points into the caller's buffer and trailing blanks are overwritten
// with NUL, so the buffer must be writable and outlive the result. Text of blanks alone comes back
// as an empty string.
char* trim(char* text) {
  while (is_space(*text))
    text++;
  size_t n = strlen(text);
  while (n > 0 && is_space(text[n - 1]))
    text[--n] = '\0';
  return text;
}

// Text without a number reads 0 and so takes the default too: "45" gives 45, while "0", "-5" and
// "soon" all give 30.
int32_t age_or_default(const char* text) {
  int32_t v = ope_parse_decimal_i32(text);
  return v < 1 ? OPE_MAX_SNAPSHOT_AGE_DEFAULT : v;
}

// Both passes over the command line ask this one function which options take a value, so they step
// over the arguments alike. An option missing here is a usage error in ope_config_settle, even if
// a branch for it exists.
bool is_value_option(const char* arg) {
  return strcmp(arg, "--config") == 0 || strcmp(arg, "--listen") == 0 || strcmp(arg, "--snapshot") == 0 ||
         strcmp(arg, "--max-snapshot-age") == 0 || strcmp(arg, "--max-output-bytes") == 0;
}

// The second application: only the options that may override the file.
void apply_overrides(ExporterConfig* config, int argc, char** argv) {
  // The bound keeps argv[i + 1] valid. Stepping past the value means that in "--snapshot --listen"
  // the second word is a path and not an option.
  for (int i = 1; i + 1 < argc; i++) {
    const char* arg = argv[i];
    // --once has no value and is passed over here. --config is a value option without a branch
    // below, so its path is consumed and ignored.
    if (!is_value_option(arg)) continue;
    const char* value = argv[++i];
    if (strcmp(arg, "--listen") == 0)
      copy_value(config->listen, sizeof(config->listen), value);
    else if (strcmp(arg, "--snapshot") == 0)
      copy_value(config->snapshot_path, sizeof(config->snapshot_path), value);
    else if (strcmp(arg, "--max-snapshot-age") == 0)
      config->max_snapshot_age_s = age_or_default(value);
    else if (strcmp(arg, "--max-output-bytes") == 0)
      config->max_output_bytes = ope_parse_max_output(value);
  }
}

}  // namespace

void ope_config_defaults(ExporterConfig* config) {
  *config = ExporterConfig{};
  copy_value(config->listen, sizeof(config->listen), OPE_DEFAULT_LISTEN);
  copy_value(config->snapshot_path, sizeof(config->snapshot_path), OPE_DEFAULT_SNAPSHOT);
  copy_value(config->cluster_name, sizeof(config->cluster_name), "local");
  config->timeout_ms = OPE_TIMEOUT_MS_DEFAULT;
  config->max_snapshot_age_s = OPE_MAX_SNAPSHOT_AGE_DEFAULT;
  config->once = false;
  config->max_output_bytes = OPE_MAX_OUTPUT_DEFAULT;
}

// Trailing text is ignored and large values saturate: "12abc" gives 12 and "3000000000" gives
// 2147483647. strtoll itself stops at the 64-bit limits, so longer numbers end at the same clamps.
int32_t ope_parse_decimal_i32(const char* text) {
  if (text == nullptr) return 0;
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;  // out of range saturates rather than wrapping into a small number
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The cap can be lowered but not raised or switched off: "1048576" is kept, while "0", "-1",
// "5000000" and text without a number all give 3145728.
size_t ope_parse_max_output(const char* text) {
  long long v = text != nullptr ? strtoll(text, nullptr, 10) : 0;
  if (v >= 1 && v < static_cast<long long>(OPE_MAX_OUTPUT_DEFAULT)) return static_cast<size_t>(v);
  return OPE_MAX_OUTPUT_DEFAULT;
}

// Keys are matched exactly and unknown ones are ignored. A later line overwrites an earlier one
// with the same key.
void ope_config_apply_line(ExporterConfig* config, char* line) {
  if (char* hash = strchr(line, '#')) *hash = '\0';  // a comment, even inside quotes
  char* text = trim(line);
  // Section headings are skipped without being remembered, so a key means the same under any
  // heading.
  if (text[0] == '\0' || text[0] == '[') return;
  // The first equals sign splits the line, so a value may itself contain more of them.
  char* eq = strchr(text, '=');
  if (eq == nullptr) return;
  *eq = '\0';
  // The second trim removes the blanks that stood around the equals sign: "bind = x" leaves "bind"
  // and "x".
  char* key = trim(text);
  char* value = trim(eq + 1);
  size_t n = strlen(value);
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one. Trimming came first, so blanks inside the quotes survive.
  if (n >= 2 && (value[0] == '"' || value[0] == '\'') && value[n - 1] == value[0]) {
    value[n - 1] = '\0';
    value++;
  }
  if (strcmp(key, "bind") == 0) {
    copy_value(config->listen, sizeof(config->listen), value);
  } else if (strcmp(key, "metrics_file") == 0 || strcmp(key, "snapshot_file") == 0) {
    copy_value(config->snapshot_path, sizeof(config->snapshot_path), value);
  } else if (strcmp(key, "cluster_name") == 0) {
    copy_value(config->cluster_name, sizeof(config->cluster_name), value);
  } else if (strcmp(key, "timeout_ms") == 0) {
    int32_t v = ope_parse_decimal_i32(value);
    config->timeout_ms = v < 1 ? OPE_TIMEOUT_MS_DEFAULT : v;
  } else if (strcmp(key, "max_snapshot_age_seconds") == 0) {
    config->max_snapshot_age_s = age_or_default(value);
  }
}

void ope_config_read_file(ExporterConfig* config, const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return;
  char line[1024];
  while (fgets(line, sizeof(line), f) != nullptr)
    ope_config_apply_line(config, line);
  fclose(f);
}

void ope_config_read_text(ExporterConfig* config, const char* text, size_t length) {
  char line[1024];
  size_t at = 0;
  // Each pass takes at least one byte, so the loop ends. The text needs no terminating NUL because
  // length alone bounds it.
  while (at < length) {
    // As fgets: up to 1,023 bytes, ending after a line feed; a NUL byte ends what the line shows.
    size_t n = 0;
    while (at < length && n < sizeof(line) - 1) {
      char c = text[at++];
      line[n++] = c;
      if (c == '\n') break;
    }
    line[n] = '\0';
    ope_config_apply_line(config, line);
  }
}

void ope_print_usage(FILE* out, const char* program) {
  const char* p = program != nullptr ? program : "obridb_prometheus_exporter";
  fprintf(out,
          "ObriDB Prometheus Exporter\n"
          "\n"
          "Usage:\n"
          "  %s [--config config/ope.toml] [--listen HOST:PORT] [--snapshot PATH]\n"
          "  %s --once [--snapshot PATH]\n"
          "\n"
          "Options:\n"
          "  --config PATH     exporter config file, default config/ope.toml\n"
          "  --listen ADDR     HTTP bind address, default 127.0.0.1:9145\n"
          "                    (the endpoint is UNAUTHENTICATED: bind a wide\n"
          "                     address only behind a firewall or mTLS proxy)\n"
          "  --snapshot PATH   node metrics snapshot JSON file\n"
          "  --max-snapshot-age SECONDS\n"
          "                    mark obridb_up=0 when snapshot is older than this, default 30\n"
          "  --once            print one OpenMetrics scrape to stdout and exit\n"
          "  --max-output-bytes N\n"
          "                    cap the exposition body (default and maximum 3 MiB)\n"
          "  -h, --help        show this help\n",
          p, p);
}

// Arguments are judged from left to right and the first help or faulty one decides, leaving config
// partly filled. Only OPE_ARGS_RUN returns finished settings.
OpeArgsResult ope_config_settle(ExporterConfig* config, int argc, char** argv) {
  ope_config_defaults(config);
  const char* config_path = OPE_DEFAULT_CONFIG;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) return OPE_ARGS_HELP;
    if (strcmp(arg, "--once") == 0) {
      config->once = true;
      continue;
    }
    // Rejects an unknown option as well as a known one that stands last without its value.
    if (!is_value_option(arg) || i + 1 >= argc) return OPE_ARGS_USAGE;
    const char* value = argv[++i];
    if (strcmp(arg, "--config") == 0)
      config_path = value;
    else if (strcmp(arg, "--listen") == 0)
      copy_value(config->listen, sizeof(config->listen), value);
    else if (strcmp(arg, "--snapshot") == 0)
      copy_value(config->snapshot_path, sizeof(config->snapshot_path), value);
    else if (strcmp(arg, "--max-snapshot-age") == 0)
      config->max_snapshot_age_s = age_or_default(value);
    // --max-output-bytes takes effect in the second application only.
  }
  // The file is read after the whole scan because --config may stand anywhere on the line. With
  // --max-snapshot-age 60 and 10 in the file, the age goes 60, 10 and then 60 again in
  // apply_overrides.
  ope_config_read_file(config, config_path);
  apply_overrides(config, argc, argv);
  return OPE_ARGS_RUN;
}
