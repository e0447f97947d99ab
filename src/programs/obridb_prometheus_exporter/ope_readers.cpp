// Snapshot value readers, the array-of-objects scan and the file-tree size walk of the exporter.
// Invariant: lookups never read past the document's NUL and treat every byte as untrusted; the size walks never
// follow a symbolic link and stop at a fixed depth, so a hostile tree cannot loop them.
// Called by the scrape for every value it shows and by the database size family.
#include "programs/obridb_prometheus_exporter/ope_readers.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "path/name" into out (OPE_PATH_MAX + 1 bytes); false when it does not fit.
bool join_path(char* out, const char* dir, const char* name) {
  int n = snprintf(out, OPE_PATH_MAX + 1, "%s/%s", dir, name);
  return n > 0 && static_cast<size_t>(n) <= OPE_PATH_MAX;
}

bool is_dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// One walk serving two measures at once: the tree below the data directory (depth_total) and, inside a scope
// directory, the tree below that scope (depth_scope, -1 outside any scope). Each measure examines an entry only
// within its own depth limit, exactly as a separate ope_file_or_dir_size_bytes call from its own root would.
void walk_shared(const char* path, int depth_total, int depth_scope, uint64_t* total, uint64_t* scope) {
  const bool for_total = depth_total < OPE_SIZE_DEPTH_LIMIT;
  const bool for_scope = depth_scope >= 0 && depth_scope < OPE_SIZE_DEPTH_LIMIT;
  if (!for_total && !for_scope) return;
  struct stat st {};
  if (lstat(path, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    if (for_total) *total += static_cast<uint64_t>(st.st_size);
    if (for_scope) *scope += static_cast<uint64_t>(st.st_size);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = opendir(path);
  if (dir == nullptr) return;
  char child[OPE_PATH_MAX + 1];
  while (dirent* entry = readdir(dir)) {
    if (is_dot_entry(entry->d_name) || !join_path(child, path, entry->d_name)) continue;
    walk_shared(child, depth_total + 1, depth_scope >= 0 ? depth_scope + 1 : -1, total, scope);
  }
  closedir(dir);
}

}  // namespace

const char* ope_value_after_key(const char* doc, const char* key) {
  if (doc == nullptr || key == nullptr) return nullptr;
  char needle[128];
  int n = snprintf(needle, sizeof(needle), "\"%s\"", key);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(needle)) return nullptr;
  const char* found = strstr(doc, needle);
  if (found == nullptr) return nullptr;
  const char* colon = strchr(found, ':');
  if (colon == nullptr) return nullptr;
  const char* value = colon + 1;
  while (is_json_space(*value))
    value++;
  return value;
}

int ope_parse_u64(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (end == text || errno == ERANGE) return 0;
  *out = static_cast<uint64_t>(v);
  return 1;
}

int json_get_u64(const char* doc, const char* key, uint64_t* out) {
  const char* value = ope_value_after_key(doc, key);
  return value != nullptr ? ope_parse_u64(value, out) : 0;
}

int json_get_i64(const char* doc, const char* key, int64_t* out) {
  const char* value = ope_value_after_key(doc, key);
  if (value == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(value, &end, 10);
  if (end == value || errno == ERANGE) return 0;
  *out = static_cast<int64_t>(v);
  return 1;
}

int json_get_double(const char* doc, const char* key, double* out) {
  const char* value = ope_value_after_key(doc, key);
  if (value == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  double v = strtod(value, &end);
  if (end == value || errno == ERANGE) return 0;
  *out = v;
  return 1;
}

int json_get_bool_as_u64(const char* doc, const char* key, uint64_t* out) {
  const char* value = ope_value_after_key(doc, key);
  if (value == nullptr) return 0;
  if (strncmp(value, "true", 4) == 0) {
    *out = 1;
    return 1;
  }
  if (strncmp(value, "false", 5) == 0) {
    *out = 0;
    return 1;
  }
  return json_get_u64(doc, key, out);
}

int json_get_string(const char* doc, const char* key, char* out, size_t capacity) {
  const char* value = ope_value_after_key(doc, key);
  if (value == nullptr || *value != '"' || out == nullptr || capacity == 0) return 0;
  size_t n = 0;
  for (const char* c = value + 1; *c != '\0' && *c != '"'; c++) {
    char ch = *c;
    if (ch == '\\' && c[1] != '\0') ch = *++c;  // the escaped character is taken literally
    if (n + 1 < capacity)
      out[n++] = ch;
    else
      break;  // the rest of the string is ignored
  }
  out[n] = '\0';
  return n > 0 ? 1 : 0;
}

void copy_value(char* destination, size_t capacity, const char* source) {
  if (destination == nullptr || capacity == 0) return;
  size_t n = 0;
  if (source != nullptr) {
    while (source[n] != '\0' && n + 1 < capacity) {
      destination[n] = source[n];
      n++;
    }
  }
  destination[n] = '\0';
}

uint32_t ope_scan_array(const char* doc, const char* needle, uint32_t row_limit, OpeOversizeRule rule,
                        OpeElementFn element_fn, void* context) {
  if (doc == nullptr || needle == nullptr) return 0;
  const char* at = strstr(doc, needle);
  if (at == nullptr) return 0;
  const char* open = strchr(at, '[');
  if (open == nullptr) return 0;
  const char* close = strchr(open, ']');  // the first "]" ends the array, nested or not
  if (close == nullptr) return 0;
  const char* cursor = open;
  uint32_t rows = 0;
  char element[OPE_ELEMENT_MAX + 1];
  while (rows < row_limit) {
    const char* begin = strchr(cursor, '{');
    if (begin == nullptr || begin > close) break;
    const char* end = strchr(begin, '}');
    if (end == nullptr || end > close) break;
    cursor = end + 1;
    size_t length = static_cast<size_t>(end - begin) + 1;
    if (length > OPE_ELEMENT_MAX) {
      if (rule == OPE_OVERSIZE_STOP) break;
      continue;
    }
    memcpy(element, begin, length);
    element[length] = '\0';
    if (element_fn(element, rows, context) != 0) rows++;
  }
  return rows;
}

uint64_t ope_file_or_dir_size_bytes(const char* path, int depth) {
  if (path == nullptr || path[0] == '\0' || depth >= OPE_SIZE_DEPTH_LIMIT) return 0;
  struct stat st {};
  if (lstat(path, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  uint64_t sum = 0;
  char child[OPE_PATH_MAX + 1];
  while (dirent* entry = readdir(dir)) {
    if (is_dot_entry(entry->d_name) || !join_path(child, path, entry->d_name)) continue;
    sum += ope_file_or_dir_size_bytes(child, depth + 1);
  }
  closedir(dir);
  return sum;
}

const char* const OPE_SIZE_SCOPE_NAMES[OPE_SIZE_SCOPES] = {"runtime",  "wal",  "segments", "snapshots", "snapshot",
                                                           "accounts", "acct", "index",    "indexes"};

void ope_database_sizes(const char* data_dir, OpeDatabaseSizes* sizes) {
  *sizes = OpeDatabaseSizes{};
  bool seen[OPE_SIZE_SCOPES] = {};
  char child[OPE_PATH_MAX + 1];
  for (int s = 0; s < OPE_SIZE_SCOPES; s++)
    sizes->scope_skipped[s] = !join_path(child, data_dir, OPE_SIZE_SCOPE_NAMES[s]);
  struct stat st {};
  if (data_dir[0] != '\0' && lstat(data_dir, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      sizes->total = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      if (DIR* dir = opendir(data_dir)) {
        while (dirent* entry = readdir(dir)) {
          if (is_dot_entry(entry->d_name) || !join_path(child, data_dir, entry->d_name)) continue;
          int scope = -1;
          for (int s = 0; s < OPE_SIZE_SCOPES && scope < 0; s++)
            if (strcmp(entry->d_name, OPE_SIZE_SCOPE_NAMES[s]) == 0) scope = s;
          uint64_t unused = 0;
          walk_shared(child, 1, scope >= 0 ? 0 : -1, &sizes->total, scope >= 0 ? &sizes->scope[scope] : &unused);
          if (scope >= 0) seen[scope] = true;
        }
        closedir(dir);
      }
    }
  }
  // A scope the listing did not show (absent, or a directory that could not be listed) is measured on its own.
  for (int s = 0; s < OPE_SIZE_SCOPES; s++) {
    if (seen[s] || sizes->scope_skipped[s]) continue;
    join_path(child, data_dir, OPE_SIZE_SCOPE_NAMES[s]);
    sizes->scope[s] = ope_file_or_dir_size_bytes(child, 0);
  }
}
