// The exporter's settings: built-in defaults, the command line, the configuration file, then the command line
// again, so an option given on the command line always beats the file. Invariant: every text field is NUL-terminated
// and cut to its length; numbers outside their accepted range take their defaults. Called once by main().
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "foundation/ledger_paths.h"

constexpr size_t OPE_LISTEN_CHARS = 127;
constexpr size_t OPE_SNAPSHOT_CHARS = 511;
constexpr size_t OPE_CLUSTER_CHARS = 127;
constexpr size_t OPE_MAX_OUTPUT_DEFAULT = 3145728;  // 3 MiB, also the largest cap
constexpr int32_t OPE_MAX_SNAPSHOT_AGE_DEFAULT = 30;
constexpr int32_t OPE_TIMEOUT_MS_DEFAULT = 1000;
// The node's own default snapshot path, so an exporter started without --snapshot reads what the daemon writes.
constexpr const char* OPE_DEFAULT_SNAPSHOT = LEDGER_DEFAULT_METRICS_SNAPSHOT;
constexpr const char* OPE_DEFAULT_LISTEN = "127.0.0.1:9145";
constexpr const char* OPE_DEFAULT_CONFIG = "config/ope.toml";

struct ExporterConfig {
  char listen[OPE_LISTEN_CHARS + 1];
  char snapshot_path[OPE_SNAPSHOT_CHARS + 1];
  char cluster_name[OPE_CLUSTER_CHARS + 1];
  int32_t timeout_ms;  // accepted and stored; it controls nothing
  int32_t max_snapshot_age_s;
  bool once;
  size_t max_output_bytes;
};

void ope_config_defaults(ExporterConfig* config);

// Longest leading decimal integer (white space and sign allowed), as a 32-bit signed value; no number reads 0.
int32_t ope_parse_decimal_i32(const char* text);
// --max-output-bytes: 1 to 3,145,727 unchanged, anything else 3,145,728.
size_t ope_parse_max_output(const char* text);

// One line of the configuration file (comment, trim, section, key = value); line is changed in place.
void ope_config_apply_line(ExporterConfig* config, char* line);
// Reads the file line by line in pieces of at most 1,023 characters; a file that cannot be opened is skipped.
void ope_config_read_file(ExporterConfig* config, const char* path);
// The same on text already in memory (tests and the fuzz harness): text is split exactly as the file would be.
void ope_config_read_text(ExporterConfig* config, const char* text, size_t length);

// The usage text, both "%s" the program name.
void ope_print_usage(FILE* out, const char* program);

enum OpeArgsResult { OPE_ARGS_RUN, OPE_ARGS_HELP, OPE_ARGS_USAGE };
// The whole settlement. OPE_ARGS_HELP: print usage and exit 0; OPE_ARGS_USAGE: print usage and exit 2.
OpeArgsResult ope_config_settle(ExporterConfig* config, int argc, char** argv);
