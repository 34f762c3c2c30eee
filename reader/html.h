// Text put into the report's page. Every value of the database came from a
// volunteer's file, so each one is escaped for the place it goes: HTML text
// and quoted attribute values, JSON read by a script, the page's own
// scripts and styles (which must not close their element early). The page
// makes no link but its own "#..." anchors, built by its script from
// numbers, so no value ever becomes a URL.
#ifndef COLLECTOR_READER_HTML_H_
#define COLLECTOR_READER_HTML_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The bytes of a value as text a person can read: valid UTF-8 stays as it
// is, but every byte that is not part of a valid UTF-8 sequence, and every
// control character (U+0000 to U+001F, U+007F, and U+0080 to U+009F), shows
// as "\xNN" (a control character of two bytes as its two bytes); the
// characters that reorder the text around them (U+202A to U+202E, U+2066 to
// U+2069) show as "\u{NNNN}", so that a name cannot make another one look
// reversed. A value longer than `max_bytes` is cut at a character boundary
// and ends with "…" (U+2026). The result is valid UTF-8.
std::string display_text(std::string_view bytes, size_t max_bytes = SIZE_MAX);

// Escapes `text` for HTML text and for an attribute value inside double or
// single quotes: & < > " ' become character references. A byte that is not
// part of valid UTF-8 becomes U+FFFD. Appends to *out.
void append_html(std::string* out, std::string_view text);
std::string html_escape(std::string_view text);

// Appends `text` as a JSON string literal that can stand inside a <script>
// element: besides " \ and the control characters, < > & become \u003c
// \u003e \u0026 (so no "</script>" or "<!--" can appear), and U+2028 and
// U+2029 become \u2028 \u2029 (line ends for older JavaScript). A byte that
// is not part of valid UTF-8 becomes \ufffd.
void append_json_string(std::string* out, std::string_view text);

// Appends a number as JSON: an integer in decimal, a real in the shortest
// form that reads back as the same double; NaN and the infinities as null.
void append_json_int(std::string* out, int64_t value);
void append_json_real(std::string* out, double value);

// Standard base64 (RFC 4648, with padding).
std::string base64(const void* data, size_t size);

// True when `source` can be the content of a <script> or <style> element
// as it stands: it holds neither "</script" nor "</style" nor "<!--" in
// any letter case.
bool safe_as_element_text(std::string_view source);

#endif  // COLLECTOR_READER_HTML_H_
