#include "utf8.h"

#include <algorithm>

namespace corvane {

Utf8Char utf8_decode(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  // Lead byte: sequence length, its payload bits and the range of the
  // first continuation byte, which rules out overlong forms, surrogates
  // and values above U+10FFFF.
  size_t n = 0;
  uint32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k < n) return {0xFFFD, k, false};
  return {cp, n, true};
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII, the common case, without a call per byte.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char ch = utf8_decode(s, i);
    if (!ch.valid) return false;
    i += ch.len;
  }
  return true;
}

std::string make_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Char ch = utf8_decode(s, i);
    if (ch.valid) {
      out.append(s.substr(i, ch.len));
    } else {
      out.append(REPLACEMENT_UTF8);
    }
    i += ch.len;
  }
  return out;
}

namespace {

// Bytes of the sequence a lead byte starts (1 for a byte that starts none,
// so that it is never waited for).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How many bytes at the end of `s` begin a character that does not end
// within `s`.
size_t cut_short_at_end(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (is_continuation(b)) continue;
    return sequence_length(b) > back ? back : 0;
  }
  return 0;
}

// How many continuation bytes `s` starts with (of a character begun before
// it), at most three.
size_t cut_short_at_start(std::string_view s) {
  size_t n = 0;
  while (n < 3 && n < s.size() && is_continuation(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

}  // namespace

TextEnds::TextEnds(size_t max) : head_max_(max - max / 2), tail_max_(max / 2) {}

void TextEnds::append(std::string_view bytes) {
  total_ += bytes.size();
  const size_t to_head = std::min(bytes.size(), head_max_ - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.empty()) return;
  // Trimmed only once twice the tail is held, so each byte is moved about
  // once however small the pieces.
  if (bytes.size() >= tail_max_) {
    tail_.assign(bytes.substr(bytes.size() - tail_max_));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() >= 2 * tail_max_) tail_.erase(0, tail_.size() - tail_max_);
}

std::string TextEnds::take() {
  std::string out = std::move(head_);
  std::string tail = std::move(tail_);
  head_.clear();
  tail_.clear();
  const uint64_t total = total_;
  total_ = 0;
  if (total <= head_max_ + tail_max_) return out + tail;

  std::string_view end(tail);
  end.remove_prefix(end.size() - tail_max_);
  out.resize(out.size() - cut_short_at_end(out));
  end.remove_prefix(cut_short_at_start(end));
  const uint64_t cut = total - out.size() - end.size();
  out += " [... ";
  out += std::to_string(cut);
  out += " bytes cut ...] ";
  out += end;
  return out;
}

std::string keep_text_ends(std::string text, size_t max) {
  if (text.size() <= max) return text;
  TextEnds ends(max);
  ends.append(text);
  return ends.take();
}

}  // namespace corvane
