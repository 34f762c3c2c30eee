/*
 * Escapes bytes from the database for the report page. One UTF-8 decoder sits under display_text,
 * append_html and append_json_string: it hands each valid sequence to a character callback and
 * each stray byte to a byte callback, and the three functions differ only in what those callbacks
 * write. Numbers go through std::to_chars, base64 packs three bytes into four digits, and
 * safe_as_element_text scans for element closers in any letter case. No function keeps state
 * between calls.
 */
#include "reader/html.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at p (n bytes left), its code point in
// *cp; 0 when the bytes there are not valid UTF-8 (overlong forms, UTF-16
// surrogates and values above U+10FFFF are not).
size_t utf8_sequence(const unsigned char* p, size_t n, uint32_t* cp) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t v, min;
  // The lead byte's high bits give the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four.
  // A lone continuation byte (10xxxxxx) or a byte from 0xf8 up falls to the final branch.
  if ((c & 0xe0) == 0xc0) {
    len = 2, v = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, v = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid. Its lead byte then goes to on_byte,
  // and the walk resumes at the very next byte.
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3f);
  }
  // The minimum per length rejects overlong forms: C0 80 decodes to 0, below 0x80. E0 80 80 is 0,
  // below 0x800. ED A0 80 is 0xD800, a surrogate. F4 90 80 80 is 0x110000, above the limit.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

// Walks `text` character by character: on_char(code point, its bytes) for
// each valid UTF-8 sequence, on_byte(byte) for each byte that is not part of
// one. Either returns false to stop the walk.
template <typename OnChar, typename OnByte>
void for_each_character(std::string_view text, OnChar on_char, OnByte on_byte) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // i moves on by the sequence length or by one byte, so each byte reaches exactly one callback
  // unless a callback stops the walk.
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(p + i, n - i, &cp);
    if (len == 0) {
      if (!on_byte(p[i])) return;
      i++;
    } else {
      if (!on_char(cp, text.substr(i, len))) return;
      i += len;
    }
  }
}

bool reorders_text(uint32_t cp) {
  return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex_byte(std::string* out, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(hex[c >> 4]);
  out->push_back(hex[c & 15]);
}

const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

std::string display_text(std::string_view bytes, size_t max_bytes) {
  std::string out;
  out.reserve(bytes.size() < max_bytes ? bytes.size() : max_bytes);
  // Checked before each character, so the limit can be passed by the last character's escaped
  // form. Example, max_bytes 3: "abcd" gives "abc…", "abc" gives "abc" with no ellipsis, and
  // max_bytes 0 with any input gives "…".
  auto room = [&] {
    if (out.size() < max_bytes) return true;
    out.append("\xe2\x80\xa6");  // U+2026
    return false;
  };
  for_each_character(
      bytes,
      [&](uint32_t cp, std::string_view seq) {
        if (!room()) return false;
        // A C1 control is two bytes in UTF-8, so it shows as two escapes: U+0085 becomes
        // "\xc2\x85".
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
          for (char c : seq) append_hex_byte(&out, static_cast<unsigned char>(c));
        } else if (reorders_text(cp)) {
          char buf[16];
          snprintf(buf, sizeof(buf), "\\u{%04X}", static_cast<unsigned>(cp));
          out.append(buf);
        } else {
          out.append(seq);
        }
        return true;
      },
      [&](unsigned char c) {
        if (!room()) return false;
        append_hex_byte(&out, c);
        return true;
      });
  return out;
}

void append_html(std::string* out, std::string_view text) {
  for_each_character(
      text,
      [&](uint32_t cp, std::string_view seq) {
        // Only these five ASCII characters change; every other valid sequence is copied byte for
        // byte.
        switch (cp) {
          case '&': out->append("&amp;"); break;
          case '<': out->append("&lt;"); break;
          case '>': out->append("&gt;"); break;
          case '"': out->append("&quot;"); break;
          case '\'': out->append("&#39;"); break;
          default: out->append(seq);
        }
        return true;
      },
      [&](unsigned char) {
        // A stray byte becomes U+FFFD, so the output is always valid UTF-8.
        out->append(kReplacement);
        return true;
      });
}

std::string html_escape(std::string_view text) {
  std::string out;
  append_html(&out, text);
  return out;
}

void append_json_string(std::string* out, std::string_view text) {
  out->push_back('"');
  for_each_character(
      text,
      [&](uint32_t cp, std::string_view seq) {
        switch (cp) {
          case '"': out->append("\\\""); break;
          case '\\': out->append("\\\\"); break;
          case '\n': out->append("\\n"); break;
          case '\r': out->append("\\r"); break;
          case '\t': out->append("\\t"); break;
          case '<': out->append("\\u003c"); break;
          case '>': out->append("\\u003e"); break;
          case '&': out->append("\\u0026"); break;
          case 0x2028: out->append("\\u2028"); break;
          case 0x2029: out->append("\\u2029"); break;
          default:
            if (cp < 0x20) {
              char buf[8];
              snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(cp));
              out->append(buf);
            } else {
              out->append(seq);
            }
        }
        return true;
      },
      [&](unsigned char) {
        out->append("\\ufffd");
        return true;
      });
  out->push_back('"');
}

void append_json_int(std::string* out, int64_t value) {
  // The longest int64 text, "-9223372036854775808", is 20 characters, so to_chars cannot run out
  // of room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), value);
  out->append(buf, r.ptr);
}

void append_json_real(std::string* out, double value) {
  // JSON has no literal for NaN or the infinities.
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  char buf[32];
  // With no format given, to_chars writes the shortest text that reads back as the same double.
  // That is at most 24 characters, which fits the buffer.
  auto r = std::to_chars(buf, buf + sizeof(buf), value);
  out->append(buf, r.ptr);
}

std::string base64(const void* data, size_t size) {
  static const char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes make 24 bits, read as four 6-bit digits. Example: "Man" (4d 61 6e) gives digits
  // 19, 22, 5, 46, which is "TWFu".
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(digits[v >> 18]);
    out.push_back(digits[(v >> 12) & 63]);
    out.push_back(digits[(v >> 6) & 63]);
    out.push_back(digits[v & 63]);
  }
  // One byte left: two digits and "==". "M" gives "TQ==".
  if (size - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(digits[v >> 18]);
    out.push_back(digits[(v >> 12) & 63]);
    out.append("==");
  } else if (size - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(digits[v >> 18]);
    out.push_back(digits[(v >> 12) & 63]);
    out.push_back(digits[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

bool safe_as_element_text(std::string_view source) {
  static const std::string_view kClosers[] = {"</script", "</style", "<!--"};
  for (size_t i = 0; i < source.size(); i++) {
    if (source[i] != '<') continue;
    for (std::string_view closer : kClosers) {
      // A closer that would run past the end is skipped, so a text ending in "</scr" is accepted.
      if (source.size() - i < closer.size()) continue;
      bool same = true;
      for (size_t k = 0; k < closer.size() && same; k++) {
        char c = source[i + k];
        // Only the source is folded to lower case; the closers are written in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == closer[k];
      }
      if (same) return false;
    }
  }
  return true;
}
