// The exporter's snapshot value readers: each finds the first "key" anywhere in the text (no notion of nesting)
// and converts what follows the next colon; the scan over arrays of flat objects; the bounded text copy; the
// apparent size of a file tree. Invariant: the document is only read, never beyond its NUL; every failure reads as
// absent and leaves the output untouched. Used by the scrape (ope_scrape.cpp) and the configuration.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Each reader returns 1 when it stored a value, 0 when not (output unchanged, except that json_get_string stores the
// empty text for an empty string).
int json_get_u64(const char* doc, const char* key, uint64_t* out);
int json_get_i64(const char* doc, const char* key, int64_t* out);
int json_get_double(const char* doc, const char* key, double* out);
int json_get_bool_as_u64(const char* doc, const char* key, uint64_t* out);
int json_get_string(const char* doc, const char* key, char* out, size_t capacity);

// The text after the colon that follows the first "key", past white space; null when absent.
const char* ope_value_after_key(const char* doc, const char* key);
// The unsigned decimal at text under json_get_u64's rules: 1 and *out, or 0.
int ope_parse_u64(const char* text, uint64_t* out);

// Copies source into destination cut to capacity - 1 characters, NUL-terminated; a null source copies as "".
void copy_value(char* destination, size_t capacity, const char* source);

// Array of flat objects: what happens to an element longer than 511 characters.
enum OpeOversizeRule { OPE_OVERSIZE_STOP, OPE_OVERSIZE_SKIP };
constexpr size_t OPE_ELEMENT_MAX = 511;
// Called with a NUL-terminated copy of one element ("{" to "}"); returns 1 when the element became a row.
typedef int (*OpeElementFn)(const char* element, uint32_t row, void* context);
// Scans the array after the first needle (rows up to row_limit); returns the rows taken.
uint32_t ope_scan_array(const char* doc, const char* needle, uint32_t row_limit, OpeOversizeRule rule,
                        OpeElementFn element_fn, void* context);

// Bytes of the tree at path (apparent sizes, symbolic links not followed, depth 33 and below not examined).
constexpr int OPE_SIZE_DEPTH_LIMIT = 33;
constexpr size_t OPE_PATH_MAX = 4095;
uint64_t ope_file_or_dir_size_bytes(const char* path, int depth);

// The database size scopes in output order, and one walk that measures the total and every scope: the same numbers
// as ope_file_or_dir_size_bytes on the data directory and on each "<data_dir>/<scope>" path.
constexpr int OPE_SIZE_SCOPES = 9;
extern const char* const OPE_SIZE_SCOPE_NAMES[OPE_SIZE_SCOPES];
struct OpeDatabaseSizes {
  uint64_t total;
  uint64_t scope[OPE_SIZE_SCOPES];
  bool scope_skipped[OPE_SIZE_SCOPES];  // its path does not fit in 4,095 characters
};
void ope_database_sizes(const char* data_dir, OpeDatabaseSizes* sizes);
