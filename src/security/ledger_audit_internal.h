// What the audit log's files share inside security/: the byte escape of the line's texts, their cut, and the
// error text writer.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes the JSON escape of one text byte into out: its length (1, 2 or 6).
size_t audit_escape_byte(uint8_t c, char out[8]);
// Copies the prefix of in (null = empty) whose escaped form first reaches width - 8 bytes (or all of it) into
// raw_out, which holds width bytes: the prefix's length.
size_t audit_text_cut(const char* in, size_t width, char* raw_out);
// Writes the formatted reason into err (when given).
void audit_reason(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
