/*
 * Writes the {"code","data","msg"} envelope of the POST replies and reads request members into
 * fields. Both writers emit the keys in sorted order through JsonWriter; the second inserts data
 * that is already encoded. Binder copies from the parsed object, or, when made with Taking, moves
 * members out of it.
 */
#include "app/view/envelope.h"

#include <nlohmann/json.hpp>

#include "dataAccess/language/language.h"

namespace veltora::view {

std::string ResultText(const Result& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("code").Int(r.Code).Key("data").Value(r.Data).Key("msg").String(r.Msg).EndObject();
  return out;
}

void ResultApiReply(Context& c, int code, std::string_view msgKey, nlohmann::json data) {
  Result r{code, language::GetMultiLanguage(msgKey), std::move(data)};
  c.Write(200, "application/json; charset=utf-8", ResultText(r));
}

void ResultApiReplyJson(Context& c, int code, std::string_view msgKey, std::string_view dataJson) {
  std::string out;
  out.reserve(dataJson.size() + 64);
  JsonWriter w(out);
  w.BeginObject().Key("code").Int(code).Key("data").Raw(dataJson).Key("msg").String(language::GetMultiLanguage(msgKey)).EndObject();
  c.Write(200, "application/json; charset=utf-8", std::move(out));
}

void Binder::Text(const char* key, std::string& out) {
  auto it = obj_.find(key);
  // Once an earlier member has failed, every later member does nothing, so the first error is the
  // one kept.
  if (!ok() || it == obj_.end()) return;
  // With Taking, the string is moved out of the tree that obj_ also refers to, so it is not
  // copied.
  if (it->is_string() && taken_ != nullptr) out = std::move(taken_->find(key)->get_ref<std::string&>());
  else if (it->is_string()) out = it->get<std::string>();
  else if (it->is_null()) out.clear();
  else error_ = std::string("json: cannot unmarshal ") + it->type_name() + " into text field \"" + key + "\"";
}

void Binder::Value(const char* key, nlohmann::json& out) {
  auto it = obj_.find(key);
  if (!ok() || it == obj_.end()) return;
  if (taken_ != nullptr) out = std::move(*taken_->find(key));
  else out = *it;
}

}  // namespace veltora::view
