/*
 * Judges names taken from outside as Windows would take them. One UTF-8 decoder walks the text for
 * the bidi and validity checks and for the case folding of WindowsNameKey, and ReservedDeviceName
 * compares that folded key against device names. NameElementProblem and ShortNameForm work on raw
 * bytes only.
 */
#include "util/tool/fileName.h"

#include <array>
#include <cstdint>

namespace veltora::tool {
namespace {

// The code point at `i` (advanced past it); -1 for a broken sequence.
long nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The sequence length comes from the lead byte; 0 means a continuation byte or a lead byte that
  // no valid length uses.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // After a bad lead byte, a cut-off sequence or a bad continuation byte, only one byte is
  // skipped, so the scan resumes at the next byte.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::array<long, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  i += len;
  // Rejects overlong forms such as C0 80 for NUL (below kMin for their length), values past
  // U+10FFFF and surrogates; i has already moved past the whole sequence.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string NameElementProblem(std::string_view element) {
  if (element.empty()) return "an empty name";
  for (char c : element) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "a control character";
    if (std::string_view(R"(<>:"/\|?*)").find(c) != std::string_view::npos)
      return std::string("the character ") + c;
  }
  if (element.back() == '.' || element.back() == ' ') return "a dot or blank at the end";
  return {};
}

bool HasBidiControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const long cp = nextCodePoint(text, i);
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069))
      return true;
  }
  return false;
}

bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (nextCodePoint(text, i) < 0) return false;
  return true;
}

std::string WindowsNameKey(std::string_view element) {
  while (!element.empty() && (element.back() == '.' || element.back() == ' ')) element.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < element.size();) {
    const std::size_t start = i;
    const long cp = nextCodePoint(element, i);
    // Only ASCII letters, dotless i and long s are folded; other code points and broken bytes are
    // copied as they are.
    if (cp == 0x0131) out.push_back('i');
    else if (cp == 0x017F) out.push_back('s');
    else if (cp >= 0 && cp < 0x80) out.push_back(lowerAscii(static_cast<char>(cp)));
    else out.append(element.substr(start, i - start));
  }
  return out;
}

bool ReservedDeviceName(std::string_view element) {
  // Only the part before the first dot counts, so "Con .tar.gz" gives the key "con" once its
  // trailing blank is dropped.
  const std::string base = WindowsNameKey(element.substr(0, element.find('.')));
  for (std::string_view d : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (base == d) return true;
  // COM and LPT need a fourth character; "com" alone is not a device.
  if (base.size() < 4 || (base.rfind("com", 0) != 0 && base.rfind("lpt", 0) != 0)) return false;
  std::string_view digit = std::string_view(base).substr(3);
  // The digits 0-9, and the superscripts 1, 2 and 3 that Windows also takes.
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

// Matches "~" and a digit anywhere in the element, as in "PROGRA~1" and also in "a~9b".
bool ShortNameForm(std::string_view element) {
  for (std::size_t i = 0; i + 1 < element.size(); ++i)
    if (element[i] == '~' && element[i + 1] >= '0' && element[i + 1] <= '9') return true;
  return false;
}

}  // namespace veltora::tool
