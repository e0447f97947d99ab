// The activation journal's location, shared by the writer (obridb_backup) and the engine open that refuses to
// run over a half-activated restore. Only the name lives here; the journal's content belongs to the tool.
#include "foundation/ledger_restore_journal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

int ledger_restore_journal_path(const char* data_dir, char* out, size_t out_size) {
  if (data_dir == nullptr || out == nullptr || out_size == 0) return -1;
  size_t len = strlen(data_dir);
  while (len > 1 && data_dir[len - 1] == '/')
    len--;
  if (len == 0 || (len == 1 && data_dir[0] == '/')) return -1;
  size_t name_start = len;
  while (name_start > 0 && data_dir[name_start - 1] != '/')
    name_start--;
  const char* name = data_dir + name_start;
  int name_len = static_cast<int>(len - name_start);
  int n;
  if (name_start == 0) {
    n = snprintf(out, out_size, "./.%.*s%s", name_len, name, RESTORE_JOURNAL_SUFFIX);
  } else {
    // The parent keeps its own text (a lone "/" for an entry of the root).
    int parent_len = name_start == 1 ? 1 : static_cast<int>(name_start - 1);
    n = snprintf(out, out_size, "%.*s%s.%.*s%s", parent_len, data_dir, name_start == 1 ? "" : "/", name_len, name,
                 RESTORE_JOURNAL_SUFFIX);
  }
  if (n < 0 || static_cast<size_t>(n) >= out_size) return -1;
  return 0;
}

int ledger_restore_journal_stands(const char* data_dir) {
  char path[4096];
  if (ledger_restore_journal_path(data_dir, path, sizeof(path)) != 0) return -1;
  struct stat st;
  if (lstat(path, &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}
