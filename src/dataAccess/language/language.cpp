/*
 * Builds one unchanging lookup table per language from the shared catalogue rows on first use, and
 * keeps an atomic choice of which one lookups read. Init stores the raw name under a mutex and
 * maps it to that choice. GetMultiLanguage reads only the atomic, so it never waits on Init.
 */
#include "dataAccess/language/language.h"

#include <atomic>
#include <mutex>

#include "dataAccess/language/catalogue.h"

namespace veltora::language {

namespace {

enum class Which { chinese, english, french, japanese };

// column points at one text member of the row; rows whose text is null there are left out, which
// is how a table lacks keys.
Table build(const char* detail::CatalogueRow::*column) {
  Table t;
  for (const auto& row : detail::CatalogueRows())
    if (const char* text = row.*column) t.emplace(row.key, text);
  return t;
}

// Lookups read only the table choice; the name is kept for readers of it.
std::atomic<Which> current{Which::english};
std::mutex nameLock;
std::string languageName;  // guarded by nameLock

// Exact, case-sensitive match: "french" or "Spanish" both fall to English.
Which choose(const std::string& name) {
  if (name == "French") return Which::french;
  if (name == "Chinese") return Which::chinese;
  if (name == "Japanese") return Which::japanese;
  return Which::english;
}

const Table& tableOf(Which w) {
  switch (w) {
    case Which::chinese:
      return chineseMap();
    case Which::french:
      return frenchMap();
    case Which::japanese:
      return japaneseMap();
    case Which::english:
      break;
  }
  return englishMap();
}

}  // namespace

// Function-local static: built on the first call, and initialised once even under concurrent first
// calls, as C++ guarantees.
const Table& chineseMap() {
  static const Table t = build(&detail::CatalogueRow::zh);
  return t;
}

const Table& englishMap() {
  static const Table t = build(&detail::CatalogueRow::en);
  return t;
}

const Table& frenchMap() {
  static const Table t = build(&detail::CatalogueRow::fr);
  return t;
}

const Table& japaneseMap() {
  static const Table t = build(&detail::CatalogueRow::ja);
  return t;
}

void Init(const std::string& name) {
  std::lock_guard<std::mutex> hold(nameLock);
  languageName = name;
  current.store(choose(name));
}

std::string CurrentLanguage() {
  std::lock_guard<std::mutex> hold(nameLock);
  return languageName;
}

const std::string& GetMultiLanguage(std::string_view key) {
  // Static, so the reference returned for a missing key stays valid after the call.
  static const std::string none;
  const Table& t = tableOf(current.load());
  auto it = t.find(key);
  return it == t.end() ? none : it->second;
}

}  // namespace veltora::language
