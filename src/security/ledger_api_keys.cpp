// The API-key back end: parses the key file into a digest table, holds the set in force for one engine and runs
// the watcher that fingerprints the file every 500 ms and reloads it when device, inode, mtime, size or content
// hash changed.
// Invariant: a load replaces the table only when the whole file parsed; every refresh failure keeps the set in
// force and starts (once) the failure clock that only a successful load stops.
// Entry points: ledger_api_keys_init/shutdown/validate (through the authentication front), the metrics getter.
#include "security/ledger_api_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "security/ledger_credential_health.h"
#include "security/ledger_security_engine.h"

namespace {

constexpr const char* COMPONENT = "authn";
constexpr size_t REASON_BYTES = 1024;
constexpr size_t READ_BLOCK_BYTES = 4096;

struct ApiKeyFingerprint {
  uint64_t device, inode, mtime_ns, size;
  uint8_t sha3[LEDGER_SHA3_256_BYTES];
};

bool same_fingerprint(const ApiKeyFingerprint& a, const ApiKeyFingerprint& b) {
  return a.device == b.device && a.inode == b.inode && a.mtime_ns == b.mtime_ns && a.size == b.size &&
         memcmp(a.sha3, b.sha3, sizeof(a.sha3)) == 0;
}

void fingerprint_stat(const struct stat& st, ApiKeyFingerprint* fp) {
  fp->device = uint64_t(st.st_dev);
  fp->inode = uint64_t(st.st_ino);
  fp->mtime_ns = uint64_t(st.st_mtim.tv_sec) * 1000000000ULL + uint64_t(st.st_mtim.tv_nsec);
  fp->size = uint64_t(st.st_size);
}

}  // namespace

struct APIKeyState {
  std::mutex mutex;  // the table, and the fingerprint while a load writes it
  ApiKeyTable table;
  char path[API_KEY_PATH_MAX + 1] = {};
  ApiKeyFingerprint fingerprint = {};  // of the set in force; read only by the watcher
  uint64_t grace_ns = 0;               // 0: serve the last good set however long refreshes fail
  CredentialHealth health;
  pthread_t watcher{};
  bool watcher_started = false;
  std::atomic<bool> enabled{false};
  std::mutex stop_mutex;  // lets shutdown wake the watcher out of its poll sleep
  std::condition_variable stop_cv;
  bool stop = false;
};

namespace {

bool table_alloc(ApiKeyTable* table, uint32_t capacity) {
  table->slots.reset(new (std::nothrow) ApiKeyEntry[capacity]());
  table->capacity = table->slots ? capacity : 0;
  table->used = 0;
  return table->slots != nullptr;
}

uint32_t home_slot(const ApiKeyTable* table, const uint8_t* digest) {
  return get_u32le(digest) & (table->capacity - 1);
}

// The slot holding digest, else the first empty slot on its probe path (null when the table is full).
ApiKeyEntry* probe(const ApiKeyTable* table, const uint8_t* digest) {
  uint32_t at = home_slot(table, digest);
  for (uint32_t n = 0; n < table->capacity; n++, at = (at + 1) & (table->capacity - 1)) {
    ApiKeyEntry* entry = &table->slots[at];
    if (!entry->in_use || memcmp(entry->digest, digest, LEDGER_SHA3_256_BYTES) == 0) return entry;
  }
  return nullptr;
}

bool table_insert(ApiKeyTable* table, const uint8_t* digest, const char* principal) {
  if (2ULL * table->used >= table->capacity) {
    if (table->capacity > UINT32_MAX / 2) return false;
    ApiKeyTable bigger;
    if (!table_alloc(&bigger, table->capacity * 2)) return false;
    for (uint32_t i = 0; i < table->capacity; i++) {
      if (!table->slots[i].in_use) continue;
      *probe(&bigger, table->slots[i].digest) = table->slots[i];
      bigger.used++;
    }
    *table = std::move(bigger);
  }
  ApiKeyEntry* entry = probe(table, digest);
  if (entry == nullptr) return false;
  if (!entry->in_use) {
    memcpy(entry->digest, digest, LEDGER_SHA3_256_BYTES);
    entry->in_use = 1;
    table->used++;
  }
  snprintf(entry->principal, sizeof(entry->principal), "%s", principal);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Judges one line (as read, at most API_KEY_LINE_BYTES - 1 bytes; its text ends at the first NUL) into table.
// nullptr when it is fine (an entry, a comment or blank), else what is wrong with it.
const char* parse_line(const char* line, size_t len, ApiKeyTable* table) {
  len = strnlen(line, len);
  if (len > 0 && line[len - 1] == '\n') len--;
  size_t at = 0;
  while (at < len && is_blank(line[at]))
    at++;
  if (at == len || line[at] == '#') return nullptr;
  if (len - at < 2 * LEDGER_SHA3_256_BYTES) return "expected 64-char hex digest";
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  for (size_t i = 0; i < LEDGER_SHA3_256_BYTES; i++) {
    int high = hex_digit(line[at + 2 * i]), low = hex_digit(line[at + 2 * i + 1]);
    if (high < 0 || low < 0) return "expected 64-char hex digest";
    digest[i] = uint8_t(high << 4 | low);
  }
  at += 2 * LEDGER_SHA3_256_BYTES;
  if (at == len || !is_blank(line[at])) return "expected whitespace after digest";
  while (at < len && is_blank(line[at]))
    at++;
  while (len > at && is_blank(line[len - 1]))
    len--;
  if (at == len) return "missing principal";
  char principal[API_KEY_PRINCIPAL_MAX + 1];
  size_t n = len - at < API_KEY_PRINCIPAL_MAX ? len - at : API_KEY_PRINCIPAL_MAX;
  memcpy(principal, line + at, n);
  principal[n] = 0;
  return table_insert(table, digest, principal) ? nullptr : "insert failed";
}

// Cuts a byte stream into the lines a key file is judged by: through a line feed, or API_KEY_LINE_BYTES - 1
// bytes when no line feed comes sooner, numbered from 1 whatever they hold.
struct LineParser {
  explicit LineParser(ApiKeyTable* into) : table(into) {}
  ApiKeyTable* table;
  char line[API_KEY_LINE_BYTES];
  size_t len = 0;
  long number = 0;
};

int parser_end_line(LineParser* parser, char* err, size_t err_size) {
  parser->number++;
  const char* wrong = parse_line(parser->line, parser->len, parser->table);
  parser->len = 0;
  if (wrong == nullptr) return 0;
  ledger_msgf(err, err_size, "line %ld: %s", parser->number, wrong);
  return -1;
}

int parser_feed(LineParser* parser, const uint8_t* data, size_t len, char* err, size_t err_size) {
  for (size_t i = 0; i < len; i++) {
    parser->line[parser->len++] = char(data[i]);
    if ((data[i] == '\n' || parser->len == API_KEY_LINE_BYTES - 1) && parser_end_line(parser, err, err_size) != 0)
      return -1;
  }
  return 0;
}

int parser_finish(LineParser* parser, char* err, size_t err_size) {
  return parser->len == 0 ? 0 : parser_end_line(parser, err, err_size);
}

ssize_t read_some(int fd, uint8_t* buf, size_t len) {
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

// Reads the whole file through SHA3-256 (and, when parser is given, through it), then takes its status.
int read_key_file(const char* path, LineParser* parser, ApiKeyFingerprint* fp, struct stat* st, char* err,
                  size_t err_size) {
  FdGuard file{open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    ledger_msgf(err, err_size, "open '%s' failed: %s", path, strerror(errno));
    return -1;
  }
  Sha3State sha;
  ledger_sha3_init(&sha);
  uint8_t block[READ_BLOCK_BYTES];
  ssize_t n;
  while ((n = read_some(file.fd, block, sizeof(block))) > 0) {
    ledger_sha3_update(&sha, block, size_t(n));
    if (parser != nullptr && parser_feed(parser, block, size_t(n), err, err_size) != 0) return -1;
  }
  if (n < 0 || fstat(file.fd, st) != 0) {
    ledger_msgf(err, err_size, "read/stat '%s' failed: %s", path, strerror(errno));
    return -1;
  }
  if (parser != nullptr && parser_finish(parser, err, err_size) != 0) return -1;
  ledger_sha3_final(&sha, fp->sha3);
  fingerprint_stat(*st, fp);
  return 0;
}

// Loads the file into a fresh table and puts it in force; on failure the set in force stays as it was. The
// caller holds the state mutex.
int load(APIKeyState* state, char* err, size_t err_size) {
  ApiKeyTable fresh;
  if (!table_alloc(&fresh, API_KEY_TABLE_INITIAL_SLOTS)) {
    ledger_msgf(err, err_size, "alloc table failed");
    return -1;
  }
  LineParser parser(&fresh);
  ApiKeyFingerprint fp;
  struct stat st;
  if (read_key_file(state->path, &parser, &fp, &st, err, err_size) != 0) return -1;
  if ((st.st_mode & 077) != 0) {
    unsigned mode = unsigned(st.st_mode & 07777);
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "api_key_file_perms",
                       "api_key_file '%s' is group/world-accessible (mode %04o); restrict it to owner-only "
                       "(chmod 600 '%s').",
                       state->path, mode, state->path);
  }
  state->table = std::move(fresh);
  state->fingerprint = fp;
  credential_health_note_success(&state->health, ledger_mono_ns());
  return 0;
}

void note_refresh_failure(APIKeyState* state, const char* reason) {
  if (!credential_health_note_failure(&state->health, ledger_mono_ns())) return;
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "api_key_refresh_failed",
                     "[authn] API-key refresh failed path=%s reason=%s; serving last-known-good set%s", state->path,
                     reason, state->grace_ns != 0 ? " until fail-closed grace expires" : "");
}

// Sleeps one poll interval; true when shutdown asked the watcher to stop.
bool wait_stop(APIKeyState* state) {
  std::unique_lock<std::mutex> lock(state->stop_mutex);
  return state->stop_cv.wait_for(lock, std::chrono::milliseconds(API_KEY_WATCH_INTERVAL_MS),
                                 [state] { return state->stop; });
}

void* watcher_main(void* arg) {
  APIKeyState* state = static_cast<APIKeyState*>(arg);
  while (!wait_stop(state)) {
    char reason[REASON_BYTES];
    ApiKeyFingerprint now = {};
    struct stat st;
    if (read_key_file(state->path, nullptr, &now, &st, reason, sizeof(reason)) != 0) {
      note_refresh_failure(state, reason);
      continue;
    }
    if (same_fingerprint(now, state->fingerprint)) continue;
    std::lock_guard<std::mutex> lock(state->mutex);
    if (load(state, reason, sizeof(reason)) != 0) note_refresh_failure(state, reason);
  }
  return nullptr;
}

APIKeyState* state_of(LedgerEngine* engine) {
  APIKeyState** slot = ledger_security_engine_view(engine).api_keys;
  return slot != nullptr ? *slot : nullptr;
}

}  // namespace

int ledger_api_keys_parse(const uint8_t* data, size_t len, ApiKeyTable* table, char* err, size_t err_size) {
  if (!table_alloc(table, API_KEY_TABLE_INITIAL_SLOTS)) {
    ledger_msgf(err, err_size, "alloc table failed");
    return -1;
  }
  LineParser parser(table);
  if (parser_feed(&parser, data, len, err, err_size) != 0) return -1;
  return parser_finish(&parser, err, err_size);
}

const ApiKeyEntry* ledger_api_keys_find(const ApiKeyTable* table, const uint8_t digest[LEDGER_SHA3_256_BYTES]) {
  if (table == nullptr || table->capacity == 0) return nullptr;
  const ApiKeyEntry* entry = probe(table, digest);
  return entry != nullptr && entry->in_use ? entry : nullptr;
}

int ledger_api_keys_init(LedgerEngine* engine, char* err, size_t err_size) {
  SecurityEngineView view = ledger_security_engine_view(engine);
  if (view.config == nullptr || view.config->api_key_file[0] == 0) return 0;
  std::unique_ptr<APIKeyState> state(new (std::nothrow) APIKeyState());
  if (!state) {
    ledger_msgf(err, err_size, "alloc APIKeyState failed");
    return -1;
  }
  snprintf(state->path, sizeof(state->path), "%s", view.config->api_key_file);
  state->grace_ns = view.config->credential_refresh_fail_closed_after_ns;
  if (!table_alloc(&state->table, API_KEY_TABLE_INITIAL_SLOTS)) {
    ledger_msgf(err, err_size, "alloc API key table failed");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (load(state.get(), err, err_size) != 0) return -1;
  }
  int rc = pthread_create(&state->watcher, nullptr, watcher_main, state.get());
  if (rc != 0) {
    ledger_msgf(err, err_size, "API key watcher thread create failed: %s", strerror(rc));
    return -1;
  }
  state->watcher_started = true;
  state->enabled.store(true);
  *view.api_keys = state.release();
  return 0;
}

void ledger_api_keys_shutdown(LedgerEngine* engine) {
  APIKeyState** slot = ledger_security_engine_view(engine).api_keys;
  if (slot == nullptr || *slot == nullptr) return;
  APIKeyState* state = *slot;
  state->enabled.store(false);
  if (state->watcher_started) {
    {
      std::lock_guard<std::mutex> lock(state->stop_mutex);
      state->stop = true;
    }
    state->stop_cv.notify_all();
    pthread_join(state->watcher, nullptr);
  }
  *slot = nullptr;
  delete state;
}

int ledger_api_keys_enabled(LedgerEngine* engine) {
  APIKeyState* state = state_of(engine);
  return state != nullptr && state->enabled.load() ? 1 : 0;
}

int ledger_api_keys_validate(LedgerEngine* engine, const uint8_t* key, uint32_t key_len, char* principal,
                             size_t principal_size, char* err, size_t err_size) {
  APIKeyState* state = state_of(engine);
  if (state == nullptr || key == nullptr || key_len == 0) {
    ledger_msgf(err, err_size, "API key not configured");
    return -1;
  }
  if (credential_health_stale(&state->health, state->grace_ns, ledger_mono_ns())) {
    ledger_msgf(err, err_size, "API-key credential set stale after refresh failure");
    return -1;
  }
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  ledger_sha3_256(key, key_len, digest);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    const ApiKeyEntry* entry = ledger_api_keys_find(&state->table, digest);
    if (entry != nullptr && principal != nullptr && principal_size > 0) {
      snprintf(principal, principal_size, "%s", entry->principal);
      return 0;
    }
  }
  ledger_msgf(err, err_size, "unknown API key");
  return -1;
}

void ledger_api_keys_get_refresh_metrics(LedgerEngine* engine, uint64_t* failures_out, uint64_t* age_seconds_out) {
  if (failures_out != nullptr) *failures_out = 0;
  if (age_seconds_out != nullptr) *age_seconds_out = 0;
  APIKeyState* state = state_of(engine);
  if (state == nullptr) return;
  credential_health_figures(&state->health, ledger_mono_ns(), failures_out, age_seconds_out);
}
