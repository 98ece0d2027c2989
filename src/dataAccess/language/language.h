// The message catalogue: handlers pass a message key, the catalogue gives its
// text in the current display language. The four tables are built once and
// never changed; the display language is chosen at each login.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace veltora::language {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

const Table& chineseMap();
const Table& englishMap();
const Table& frenchMap();
const Table& japaneseMap();  // lacks "CardPrecision"

// Sets the display language ("Chinese", "English", "Spanish", "Japanese",
// "French"; any name is kept). Safe while other threads look texts up.
void Init(const std::string& name);

// The current display language; empty until the first Init.
std::string CurrentLanguage();

// The key's text in the table of the current language: "French", "Chinese"
// and "Japanese" choose their own, every other name (empty included) English.
// A key the table lacks gives the empty text; there is no fallback.
const std::string& GetMultiLanguage(std::string_view key);

}  // namespace veltora::language
