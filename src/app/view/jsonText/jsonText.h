// The JSON text of the API: the one encoding that the replies, the socket
// messages and the stored records share, and the bounded reading of outside
// JSON. Shared by view and its sub-packages; the tree type is only declared
// here, so a unit that does not build trees does not compile the library.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::jsonText {

// JSON text as the front end expects it: no blanks, keys of objects sorted,
// <, > and & written as \u003c, \u003e and \u0026, ill-formed UTF-8 replaced
// by U+FFFD.
std::string EncodeJson(const nlohmann::json& value);

// Writes JSON text straight into a string in one pass, with the form of
// EncodeJson (no blanks; <, > and & as \u003c, \u003e and \u0026;
// ill-formed UTF-8 replaced by U+FFFD). Members come out in the order they
// are written, so the caller writes the keys of an object sorted.
//
//   std::string out;
//   JsonWriter w(out);
//   w.BeginObject().Key("code").Int(1000).Key("msg").String(text).EndObject();
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view text);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Null();
  // A value already written as JSON text of this form (by another writer).
  JsonWriter& Raw(std::string_view json);
  // A whole tree; its objects keep nlohmann's sorted key order.
  JsonWriter& Value(const nlohmann::json& value);

 private:
  void Separate();
  std::string& out_;
  bool needComma_ = false;
};

// Outside JSON is parsed without exceptions and within bounds (1 MiB of text,
// 64 levels, 4096 values) checked while the tree is built, so no body can
// exhaust the stack or hold many times its size in memory. Empty with the
// reason in `err` when it fails.
std::optional<nlohmann::json> ParseJson(std::string_view text, std::string& err);

}  // namespace veltora::jsonText
