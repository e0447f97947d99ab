// The configuration file loader: line-oriented "key = value" text without sections.
// Invariant: the first bad line refuses the whole file (logged, -1); every accepted key records where it was set.
// Called by the daemon and the offline tools after ledger_config_defaults(), before the environment and validation.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include "foundation/ledger_config.h"
#include "foundation/ledger_config_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_role.h"

namespace {

// fgets stores at most 511 characters plus the NUL here, so a line of 510 characters still has
// room for its newline. That is where LINE_MAX_CHARS comes from; change the two together.
constexpr size_t LINE_BUFFER_BYTES = 512;
constexpr size_t LINE_MAX_CHARS = 510;
// Must equal the length given for the PEER_TEXT rows in LEDGER_CONFIG_FIELDS (63):
// apply_peer_key() writes up to this many bytes plus a NUL into those slots, and nothing ties the
// two numbers together at compile time.
constexpr size_t PEER_TEXT_MAX = 63;

enum KeyKind : uint32_t {
  KEY_U16,
  KEY_U32,
  KEY_U64,
  KEY_BOOL,
  KEY_BOOL32,
  KEY_TRI,
  KEY_TEXT,
  KEY_U64_AUTO,
  KEY_U32_SLO,
  KEY_U32_EVT,
  KEY_U32_GRACE,
  KEY_QREADS,
  KEY_JOINSYNC,
  KEY_NODEROLE,
  KEY_ROLE,
};

// One accepted key: its spelling, how its text is converted, and where in NodeConfig the result
// goes. The kind also fixes how many bytes are written at offset, so it must agree with the type
// that LEDGER_CONFIG_DECL_<kind> gives the field.
struct KeyDesc {
  const char* name;
  KeyKind kind;
  size_t offset;
  size_t text_max;     // longest text for KEY_TEXT
  // Zero for the other kinds, and zero is also a real offset (node_id, the first field), so it may
  // be read only after the kind has been checked.
  size_t flag_offset;  // auto flag for KEY_U64_AUTO and KEY_U32_SLO
  uint64_t default_value;
};

// Turns a field row into a table row: X(U16, fabric_port, 0, 8700) becomes {"fabric_port",
// KEY_U16, its offset, 0, 0, 0}. The default is dropped because TEXT rows carry a string there,
// which could not initialise the integer default_value.
#define KEY_ENTRY(kind, name, cap, def) {#name, KEY_##kind, offsetof(NodeConfig, name), cap, 0, 0},
// Needs a companion field called <name>_auto in the record, such as wal_segment_bytes_auto for
// wal_segment_bytes; without it the offsetof does not compile. The default is kept here because
// the word "auto" stores it.
#define KEY_ENTRY_AUTO(kind, name, cap, def) \
  {#name, KEY_##kind, offsetof(NodeConfig, name), 0, offsetof(NodeConfig, name##_auto), def},
// Expands to nothing, so these fields get no table row and find_key() does not know them. A file
// that writes peer_count or role_grant_count falls through to the family parsers, which refuse it.
#define KEY_NONE(kind, name, cap, def)
#define KEY_ROW_U16 KEY_ENTRY
#define KEY_ROW_U32 KEY_ENTRY
#define KEY_ROW_U64 KEY_ENTRY
#define KEY_ROW_BOOL KEY_ENTRY
#define KEY_ROW_BOOL32 KEY_ENTRY
#define KEY_ROW_TRI KEY_ENTRY
#define KEY_ROW_TEXT KEY_ENTRY
#define KEY_ROW_U64_AUTO KEY_ENTRY_AUTO
#define KEY_ROW_U32_SLO KEY_ENTRY_AUTO
#define KEY_ROW_U32_EVT KEY_ENTRY
#define KEY_ROW_U32_GRACE KEY_ENTRY
#define KEY_ROW_QREADS KEY_ENTRY
#define KEY_ROW_JOINSYNC KEY_ENTRY
#define KEY_ROW_NODEROLE KEY_ENTRY
#define KEY_ROW_ROLE KEY_ENTRY
#define KEY_ROW_PEER_TEXT KEY_NONE
#define KEY_ROW_PEER_BYTE KEY_NONE
#define KEY_ROW_GRANTS KEY_NONE
#define KEY_ROW_FLAG8 KEY_NONE
#define KEY_ROW_DERIVED_U32 KEY_NONE
#define KEY_ROW_DERIVED_U64 KEY_NONE
// Pastes the kind to choose the row macro, so a new kind in the field list fails to compile until
// it has a KEY_ROW_ line here, besides its KeyKind value and its case in apply_catalogue_key().
#define KEY_ROW(kind, name, cap, def) KEY_ROW_##kind(kind, name, cap, def)

const KeyDesc KEY_TABLE[] = {
    LEDGER_CONFIG_FIELDS(KEY_ROW)
    // The idempotency key format is also accepted under its historical upper-case name.
    {"USE_ISO20022_REF_SIZE", KEY_BOOL, offsetof(NodeConfig, use_iso20022_ref_size), 0, 0, 0},
};

// Exact, case-sensitive match by linear scan. The upper-case alias is a row of its own with the
// same offset, so both spellings write one field, while provenance is noted under the spelling
// used.
const KeyDesc* find_key(const char* key) {
  for (const KeyDesc& desc : KEY_TABLE) {
    if (strcmp(desc.name, key) == 0) return &desc;
  }
  return nullptr;
}

// Per-line state for error messages.
struct LineCtx {
  const char* path;
  unsigned line;
};

// Passing a null pointer to a %s conversion is undefined, so the messages go through this.
const char* path_text(const char* path) { return path != nullptr ? path : "(null)"; }

// The four stores copy raw bytes at an offset and check nothing. The width must match the field: a
// store_u32 into a one-byte field would also overwrite the next three bytes of the record.
void store_u8(NodeConfig* cfg, size_t offset, uint8_t v) { memcpy(reinterpret_cast<char*>(cfg) + offset, &v, 1); }
void store_u16(NodeConfig* cfg, size_t offset, uint16_t v) { memcpy(reinterpret_cast<char*>(cfg) + offset, &v, 2); }
void store_u32(NodeConfig* cfg, size_t offset, uint32_t v) { memcpy(reinterpret_cast<char*>(cfg) + offset, &v, 4); }
void store_u64(NodeConfig* cfg, size_t offset, uint64_t v) { memcpy(reinterpret_cast<char*>(cfg) + offset, &v, 8); }

// An unsigned base-10 value that the whole text must spell: "+5" is 5. A minus sign anywhere is refused: the
// platform's conversion would wrap "-1" to the largest value (a nonsense limit) and "-18446744073709551615" to 1.
bool parse_u64_whole(const char* text, uint64_t* out) {
  if (text[0] == '\0' || strchr(text, '-') != nullptr) return false;
  // strtoull does not clear errno on success, so an ERANGE left by an earlier call would make a
  // good number look out of range.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  // Three refusals: a number above 64 bits, text with no digits ("abc" leaves end at the start),
  // and trailing characters ("10k" leaves end at the 'k').
  if (errno == ERANGE || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// The limit is inclusive. On a value above it, *out has already been written, so callers must look
// at the result before using the number.
bool parse_limited(const char* text, uint64_t max, uint64_t* out) { return parse_u64_whole(text, out) && *out <= max; }

// dst must have room for cap + 1 bytes: cap counts characters without the NUL.
void copy_cut(char* dst, size_t cap, const char* src) {
  size_t n = strlen(src);
  if (n > cap) n = cap;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void strip_trailing_blanks(char* text) {
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

char* skip_blanks(char* text) {
  while (*text == ' ' || *text == '\t') text++;
  return text;
}

// The stored codes are 0 for voter and 1 for learner, shared by node_role and the peer_<n>_role
// keys. On any other word *out is left untouched.
bool word_is_voter_or_learner(const char* value, uint8_t* out) {
  if (strcasecmp(value, "voter") == 0) {
    *out = 0;
    return true;
  }
  if (strcasecmp(value, "learner") == 0) {
    *out = 1;
    return true;
  }
  return false;
}

// Reads the decimal index right after a family prefix; no digits reads as 0. Returns the rest of the key.
const char* read_family_index(const char* text, uint32_t* index) {
  uint64_t n = 0;
  while (*text >= '0' && *text <= '9') {
    // Stops accumulating once n reaches seven digits but keeps consuming the rest, so n cannot
    // wrap round into a valid slot. "99999999" gives 9999999, which both callers refuse as out of
    // range; "007" gives 7.
    if (n < 1000000) n = n * 10 + uint64_t(*text - '0');
    text++;
  }
  *index = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n);
  return text;
}

// A text longer than its field is refused: cut, a peer address or a path could name another host or file.
bool text_fits(const char* key, const char* value, size_t max) {
  // The limit is inclusive: 63 characters fit a char[64] field, with the last byte left for the
  // NUL.
  if (strlen(value) <= max) return true;
  ledger_log_message(LOG_LEVEL_ERROR, "config", "value_too_long", "config error: value for '%s' is too long (max %zu bytes)\n",
                     key, max);
  return false;
}

// Handles peer_<n> and its suffixed forms. For "peer_5_heartbeat" the index reader returns n = 5
// and rest = "_heartbeat", which selects peer_heartbeat[5]; an empty rest selects peer_addr[5].
bool apply_peer_key(NodeConfig* cfg, const char* key, const char* value) {
  uint32_t n = 0;
  const char* rest = read_family_index(key + strlen("peer_"), &n);
  // "?" matches none of the suffixes below, so an index of 128 or more ends in the unknown-key
  // branch before any slot is addressed.
  if (n >= LEDGER_CONFIG_PEER_SLOTS) rest = "?";
  char* text = nullptr;
  if (strcmp(rest, "") == 0) {
    text = cfg->peer_addr[n];
  } else if (strcmp(rest, "_heartbeat") == 0) {
    text = cfg->peer_heartbeat[n];
  } else if (strcmp(rest, "_fabric") == 0) {
    text = cfg->peer_fabric[n];
  } else if (strcmp(rest, "_query") == 0) {
    text = cfg->peer_query[n];
  } else if (strcmp(rest, "_role") == 0) {
    uint8_t role = 0;
    if (!word_is_voter_or_learner(value, &role)) {
      ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key",
                         "config error: %s must be 'voter' or 'learner' (got '%s')\n", key, value);
      return false;
    }
    cfg->peer_role[n] = role;
    // Role 0 already means voter, so this separate byte is what tells an explicit "voter" from a
    // role that was not given.
    cfg->peer_role_set[n] = 1;
    return true;
  } else {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key", "config error: unknown or invalid peer key '%s'\n", key);
    return false;
  }
  if (!text_fits(key, value, PEER_TEXT_MAX)) return false;
  copy_cut(text, PEER_TEXT_MAX, value);
  return true;
}

// Parses "<pattern> -> <role>" into slot n. The slot is written after all checks have passed, so a
// refused grant leaves the earlier contents in place.
bool apply_role_grant(NodeConfig* cfg, const char* key, const char* value) {
  uint32_t n = 0;
  const char* rest = read_family_index(key + strlen("role_grant_"), &n);
  if (*rest != '\0' || n >= LEDGER_CONFIG_ROLE_GRANTS) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key", "config error: invalid role_grant index '%s' (max %u)\n",
                       key, LEDGER_CONFIG_ROLE_GRANTS);
    return false;
  }
  const char* arrow = strstr(value, "->");
  if (arrow == nullptr) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key",
                       "config error: role_grant_%u must be '<pattern> -> <role>', got '%s'\n", n, value);
    return false;
  }
  char pattern[LINE_BUFFER_BYTES];
  size_t pattern_len = static_cast<size_t>(arrow - value);
  memcpy(pattern, value, pattern_len);
  pattern[pattern_len] = '\0';
  strip_trailing_blanks(pattern);
  pattern_len = strlen(pattern);
  if (pattern_len == 0 || pattern_len > LEDGER_CONFIG_GRANT_PATTERN_MAX) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key",
                       "config error: role_grant_%u pattern empty or too long (max %zu)\n", n,
                       LEDGER_CONFIG_GRANT_PATTERN_MAX);
    return false;
  }
  char role_text[LINE_BUFFER_BYTES];
  copy_cut(role_text, sizeof(role_text) - 1, arrow + 2);
  char* role_word = skip_blanks(role_text);
  strip_trailing_blanks(role_word);
  size_t role_len = strlen(role_word);
  if (role_len == 0 || role_len > 31) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key", "config error: role_grant_%u role empty or unknown\n", n);
    return false;
  }
  LedgerRole role = LEDGER_ROLE_DENIED;
  if (ledger_role_parse(role_word, &role) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key", "config error: role_grant_%u: unknown role '%s'\n", n,
                       role_word);
    return false;
  }
  copy_cut(cfg->role_grants[n].pattern, LEDGER_CONFIG_GRANT_PATTERN_MAX, pattern);
  cfg->role_grants[n].role = role;
  // A high-water mark, not a tally: setting role_grant_0 and role_grant_5 gives 6, and slots 1 to
  // 4 keep what they held before. Lines may come in any order.
  if (n + 1 > cfg->role_grant_count) cfg->role_grant_count = n + 1;
  return true;
}

// Applies one catalogued key; false when its value is refused (after logging any specific message).
bool apply_catalogue_key(NodeConfig* cfg, const KeyDesc* desc, const char* value) {
  uint64_t v = 0;
  // There is no default label, so a compiler that warns about unhandled enum values can point out
  // a new kind missing here. The return after the switch refuses a kind outside the list.
  switch (desc->kind) {
    case KEY_U16:
      if (!parse_limited(value, 65535, &v)) return false;
      store_u16(cfg, desc->offset, uint16_t(v));
      return true;
    case KEY_U32:
      if (!parse_limited(value, 0xFFFFFFFFull, &v)) return false;
      store_u32(cfg, desc->offset, uint32_t(v));
      return true;
    case KEY_U64:
      if (!parse_u64_whole(value, &v)) return false;
      store_u64(cfg, desc->offset, v);
      return true;
    case KEY_BOOL:
    case KEY_BOOL32:
    // The words give 0 or 1, so any accepted value is an explicit override;
    // LEDGER_CONFIG_TRI_INHERIT stays in the field when the key is absent.
    case KEY_TRI: {
      int b = parse_bool_strict(value);
      if (b < 0) return false;
      if (desc->kind == KEY_BOOL32) {
        store_u32(cfg, desc->offset, uint32_t(b));
      } else {
        store_u8(cfg, desc->offset, uint8_t(b));
      }
      return true;
    }
    case KEY_TEXT:
      if (!text_fits(desc->name, value, desc->text_max)) return false;
      // Copies the NUL too; text_fits() has just ensured that strlen + 1 is at most the field's
      // size.
      memcpy(reinterpret_cast<char*>(cfg) + desc->offset, value, strlen(value) + 1);
      return true;
    case KEY_U64_AUTO:
    case KEY_U32_SLO: {
      // "auto" keeps the built-in default until autotune replaces it; a number turns the knob back to manual.
      bool is_auto = strcmp(value, "auto") == 0;
      // v is still 0 here for "auto" and is filled from default_value on the next line. For
      // wal_group_flush_ns, "auto" stores 2000000 with the flag at 1; a later "500" stores 500 and
      // clears the flag.
      if (!is_auto && !parse_limited(value, desc->kind == KEY_U32_SLO ? 0xFFFFFFFFull : ~0ull, &v)) return false;
      if (is_auto) v = desc->default_value;
      if (desc->kind == KEY_U32_SLO) {
        store_u32(cfg, desc->offset, uint32_t(v));
      } else {
        store_u64(cfg, desc->offset, v);
      }
      store_u8(cfg, desc->flag_offset, is_auto ? 1 : 0);
      return true;
    }
    case KEY_U32_EVT:
      if (strcmp(value, "auto") == 0) {
        v = LEDGER_CONFIG_EVENT_THREADS_AUTO;
      } else if (!parse_limited(value, 0xFFFFFFFFull, &v) || v == LEDGER_CONFIG_EVENT_THREADS_AUTO) {
        return false;  // the all-ones number would silently mean "auto"
      }
      store_u32(cfg, desc->offset, uint32_t(v));
      return true;
    case KEY_U32_GRACE:
      if (strcmp(value, "retention") == 0) {
        v = LEDGER_CONFIG_GRACE_RETENTION;
      } else if (!parse_limited(value, 0xFFFFFFFFull, &v)) {
        return false;
      }
      store_u32(cfg, desc->offset, uint32_t(v));
      return true;
    // Three exact lower-case words stored as 0, 1 and 2. Boolean words and digits are refused,
    // unlike for the KEY_BOOL switches.
    case KEY_QREADS:
      if (strcmp(value, "disabled") == 0) {
        v = 0;
      } else if (strcmp(value, "inherit") == 0) {
        v = 1;
      } else if (strcmp(value, "enabled") == 0) {
        v = 2;
      } else {
        return false;
      }
      store_u8(cfg, desc->offset, uint8_t(v));
      return true;
    // Accepts on/off in any case and 1/0, but not true/false or yes/no; the result fills a 32-bit
    // field.
    case KEY_JOINSYNC:
      if (strcasecmp(value, "off") == 0 || strcmp(value, "0") == 0) {
        v = 0;
      } else if (strcasecmp(value, "on") == 0 || strcmp(value, "1") == 0) {
        v = 1;
      } else {
        return false;
      }
      store_u32(cfg, desc->offset, uint32_t(v));
      return true;
    case KEY_NODEROLE: {
      uint8_t role = 0;
      if (!word_is_voter_or_learner(value, &role)) {
        ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key",
                           "config error: node_role must be 'voter' or 'learner' (got '%s')\n", value);
        return false;
      }
      store_u8(cfg, desc->offset, role);
      return true;
    }
    case KEY_ROLE: {
      LedgerRole role = LEDGER_ROLE_DENIED;
      if (ledger_role_parse(value, &role) != 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key", "config error: %s: unknown role '%s'\n", desc->name,
                           value);
        return false;
      }
      store_u8(cfg, desc->offset, role);
      return true;
    }
  }
  return false;
}

// Steps 7 and 8 for one key: removed keys, the catalogue, then the two families.
bool apply_key(NodeConfig* cfg, const char* key, const char* value) {
  // Removed keys are tested first so that an old file gets an explanation of what replaced them
  // instead of the plain unknown-key message.
  if (strcmp(key, "idem_index_ttl_ns") == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "removed_key",
                       "config error: idem_index_ttl_ns was removed: duplicate protection lasts exactly as long as "
                       "history retention; set history_retention_hours (and history_purge_*) instead\n");
    return false;
  }
  if (strcmp(key, "dedup_retention_epoch_ms") == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "removed_key",
                       "config error: dedup_retention_epoch_ms was removed: the dedup run tier no longer buckets "
                       "identities by deadline (they retire only at the history-purge floor); delete the line\n");
    return false;
  }
  // The catalogue must come before the peer_ prefix test: peer_rpc_io_timeout_ms is an ordinary
  // key, and apply_peer_key() would read it as index 0 with an unknown suffix and refuse it.
  const KeyDesc* desc = find_key(key);
  if (desc != nullptr) return apply_catalogue_key(cfg, desc, value);
  if (strncmp(key, "peer_", 5) == 0) return apply_peer_key(cfg, key, value);
  if (strncmp(key, "role_grant_", 11) == 0) return apply_role_grant(cfg, key, value);
  ledger_log_message(LOG_LEVEL_ERROR, "config", "unknown_key", "config error: unknown key '%s'\n", key);
  return false;
}

// Cuts an inline comment: the first '#' outside double quotes (a quote preceded by a backslash does not toggle).
void cut_inline_comment(char* value) {
  bool quoted = false;
  for (size_t i = 0; value[i] != '\0'; i++) {
    // For "a#b" # note, the first quote turns quoting on, the inner # is passed over, the second
    // quote turns it off and the last # cuts. Without quotes, a#b becomes a.
    if (value[i] == '"' && (i == 0 || value[i - 1] != '\\')) {
      quoted = !quoted;
    } else if (value[i] == '#' && !quoted) {
      value[i] = '\0';
      return;
    }
  }
}

// Removes the outer quotes of a quoted value; false (after logging) for a bad quoted or unquoted value.
bool unquote_value(char* value, const char* key, const LineCtx& ctx) {
  size_t len = strlen(value);
  if (value[0] != '"') {
    if (strchr(value, '"') == nullptr) return true;
    ledger_log_message(LOG_LEVEL_ERROR, "config", "parse_error",
                       "config error: malformed quoted value for '%s' on line %u in %s\n", key, ctx.line,
                       path_text(ctx.path));
    return false;
  }
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (len < 2 || value[len - 1] != '"') {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "parse_error",
                       "config error: unterminated quoted value for '%s' on line %u in %s\n", key, ctx.line,
                       path_text(ctx.path));
    return false;
  }
  for (size_t i = 1; i + 1 < len; i++) {
    if (value[i] == '"' && value[i - 1] != '\\') {
      ledger_log_message(LOG_LEVEL_ERROR, "config", "parse_error",
                         "config error: malformed quoted value for '%s' on line %u in %s\n", key, ctx.line,
                         path_text(ctx.path));
      return false;
    }
  }
  // Source and destination overlap, hence memmove. A value of "" has length 2, so nothing moves
  // and the result is the empty text.
  memmove(value, value + 1, len - 2);
  value[len - 2] = '\0';
  return true;
}

// Parses and applies one line that is not blank or a comment; false at the first error (already logged).
bool load_line(NodeConfig* cfg, char* text, const LineCtx& ctx) {
  // Splits at the first '=', so a value may contain further ones, as a URL with a query does.
  char* eq = strchr(text, '=');
  if (eq == nullptr) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "parse_error",
                       "config error: malformed line %u in %s (expected key = value)\n", ctx.line, path_text(ctx.path));
    return false;
  }
  *eq = '\0';
  char* key = text;
  strip_trailing_blanks(key);
  if (key[0] == '\0') {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "parse_error", "config error: empty key on line %u in %s\n", ctx.line,
                       path_text(ctx.path));
    return false;
  }
  char* value = eq + 1;
  // The comment goes before the blanks: cutting it can expose trailing blanks, and a value that
  // was nothing but a comment must reach the empty check below as empty.
  cut_inline_comment(value);
  value = skip_blanks(value);
  strip_trailing_blanks(value);
  // Runs before the quotes come off, so a bare "key =" is refused while a quoted empty value
  // passes and can clear a text field. Numeric keys still refuse it in parse_u64_whole().
  if (value[0] == '\0') {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "parse_error", "config error: empty value for '%s' on line %u in %s\n",
                       key, ctx.line, path_text(ctx.path));
    return false;
  }
  if (!unquote_value(value, key, ctx)) return false;
  // apply_key() may already have logged a specific reason; this second message adds the line and
  // the path, which apply_key() does not know.
  if (!apply_key(cfg, key, value)) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "parse_error",
                       "config error: invalid value for '%s' on line %u in %s\n", key, ctx.line, path_text(ctx.path));
    return false;
  }
  char source[LEDGER_CONFIG_PROVENANCE_SOURCE_MAX + 64];
  snprintf(source, sizeof(source), "%s:%u", path_text(ctx.path), ctx.line);
  // Reached after the value has been applied, so a refused line leaves no provenance entry.
  ledger_config_note_set_by(key, source);
  return true;
}

// Lets the early returns inside the read loop close the file.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

int parse_bool_strict(const char* text) {
  if (text == nullptr) return -1;
  static const char* const TRUE_WORDS[] = {"1", "true", "yes", "on"};
  static const char* const FALSE_WORDS[] = {"0", "false", "no", "off"};
  // Whole words are compared, so "y", "2" and " on" give -1. Callers must test for a negative
  // result before narrowing it to a byte, where -1 would turn into 255.
  for (const char* word : TRUE_WORDS) {
    if (strcasecmp(text, word) == 0) return 1;
  }
  for (const char* word : FALSE_WORDS) {
    if (strcasecmp(text, word) == 0) return 0;
  }
  return -1;
}

int ledger_config_apply_value(NodeConfig* cfg, const char* key, const char* value, const char* source, char* err,
                              size_t err_size) {
  if (err != nullptr && err_size > 0) err[0] = '\0';
  if (cfg == nullptr || key == nullptr || value == nullptr) return -1;
  // An empty value is refused here, although a file can give one in quotes. This path records no
  // provenance and does not recompute peer_count; ledger_config_load() does both.
  if (value[0] != '\0' && apply_key(cfg, key, value)) return 0;
  if (err != nullptr && err_size > 0) {
    snprintf(err, err_size, "config error: invalid value for '%s' from %s", key, source != nullptr ? source : "(null)");
  }
  return -1;
}

// Lines are applied as they are read, so after an error cfg holds the keys before the bad line and
// peer_count has not been recomputed; the caller must not go on with that record. A key given
// twice keeps its last value.
int ledger_config_load(NodeConfig* cfg, const char* path) {
  if (cfg == nullptr || path == nullptr) return -1;
  FILE* raw = fopen(path, "r");
  if (raw == nullptr) return -1;
  std::unique_ptr<FILE, FileCloser> file(raw);

  char line[LINE_BUFFER_BYTES];
  LineCtx ctx{path, 0};
  while (fgets(line, sizeof(line), file.get()) != nullptr) {
    ctx.line++;
    char* newline = strchr(line, '\n');
    if (newline == nullptr) {
      // No newline: either the last line of the file, or a line longer than the buffer.
      int next = fgetc(file.get());
      // One more character tells the cases apart: EOF means the last line simply lacks a newline.
      // Otherwise the tail would be read as a line of its own, so the file is refused, even when
      // the long line is a comment.
      if (next != EOF) {
        ledger_log_message(LOG_LEVEL_ERROR, "config", "line_too_long", "config error: line exceeds %zu bytes in %s\n",
                           LINE_MAX_CHARS, path);
        return -1;
      }
    } else {
      *newline = '\0';
    }
    char* text = skip_blanks(line);
    if (text[0] == '\0' || text[0] == '#') continue;
    if (!load_line(cfg, text, ctx)) return -1;
  }

  // Counted after the loop because the census leaves out node_id's own slot, and the node_id line
  // may come after the peer lines.
  cfg->peer_count = ledger_config_peer_census(cfg).configured;
  // With no peers there is nothing to replicate to, so a replica_count from the file is
  // overridden.
  if (cfg->peer_count == 0) cfg->replica_count = 0;
  return 0;
}
