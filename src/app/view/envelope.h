// The reply envelope of the POST routes and the binder that reads a request
// body into the area's request type, with the JSON text form (jsonText) that
// the socket messages share. Only view's .cpp files include this header.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/view/jsonText/jsonText.h"
#include "app/view/route.h"

namespace veltora::view {

inline constexpr int kCodeSuccess = 1000;
inline constexpr int kCodeFailure = 1001;

// {"code": number, "data": value, "msg": text}. `Msg` holds the message key
// until the reply turns it into the text of the current language.
struct Result {
  int Code = 0;
  std::string Msg;
  nlohmann::json Data = "";
};

// The JSON text form, the same in every reply, message and stored record.
using jsonText::EncodeJson;
using jsonText::JsonWriter;
using jsonText::ParseJson;

// The envelope text of a result whose Msg is already the display text.
std::string ResultText(const Result& r);

// Status 200 with the envelope; `msgKey` becomes its text in the current language.
void ResultApiReply(Context& c, int code, std::string_view msgKey, nlohmann::json data = "");
// The same with the data already written as JSON text of that form.
void ResultApiReplyJson(Context& c, int code, std::string_view msgKey, std::string_view dataJson);

// Reads the members of one JSON object into fields. A member that is absent
// leaves its field as it is; a member of the wrong JSON type fails the whole
// body. Keys match exactly.
class Binder {
 public:
  explicit Binder(const nlohmann::json& object) : obj_(object) {}
  // Moves the members it reads out of `object`, a tree dropped after binding.
  static Binder Taking(nlohmann::json& object) {
    Binder b(object);
    b.taken_ = &object;
    return b;
  }
  // A text member: a JSON string, or null for the empty text.
  void Text(const char* key, std::string& out);
  // A member that takes any JSON value.
  void Value(const char* key, nlohmann::json& out);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const nlohmann::json& obj_;
  nlohmann::json* taken_ = nullptr;
  std::string error_;
};

namespace detail {
template <typename T>
bool BindWith(Binder b, T& out, std::string& err) {
  out.Bind(b);
  err = b.error();
  return b.ok();
}
inline bool IsObject(const nlohmann::json& object, std::string& err) {
  if (object.is_object()) return true;
  err = "json: the value is not an object";
  return false;
}
}  // namespace detail

// Reads a JSON object into `out` through `out.Bind(Binder&)`.
template <typename T>
bool BindObject(const nlohmann::json& object, T& out, std::string& err) {
  return detail::IsObject(object, err) && detail::BindWith(Binder(object), out, err);
}

// Binds the request body into `out`; the body and its tree are let go as soon
// as the members are out. On failure the reply is already status 400 with an
// empty body and `err` holds the reason for the area's log line.
template <typename T>
bool BindJSON(Context& c, T& out, std::string& err) {
  auto doc = ParseJson(c.Body(), err);
  c.DropBody();
  if (doc && detail::IsObject(*doc, err) && detail::BindWith(Binder::Taking(*doc), out, err)) return true;
  c.Empty(400);
  return false;
}

}  // namespace veltora::view
