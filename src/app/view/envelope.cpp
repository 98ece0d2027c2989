#include "app/view/envelope.h"

#include "dataAccess/language/language.h"

namespace veltora::view {
namespace {

// Deeper than any request the front end sends; keeps parsing and freeing of
// a hostile body off deep recursion.
constexpr int kMaxDepth = 64;

bool WithinDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (inString) {
      if (ch == '\\') ++i;
      else if (ch == '"') inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > kMaxDepth) return false;
    } else if (ch == '}' || ch == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string EncodeJson(const nlohmann::json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These characters occur only inside strings in JSON text, so a plain
  // replacement cannot touch the structure.
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string ResultText(const Result& r) {
  return EncodeJson(nlohmann::json{{"code", r.Code}, {"data", r.Data}, {"msg", r.Msg}});
}

void ResultApiReply(Context& c, int code, std::string_view msgKey, nlohmann::json data) {
  Result r{code, language::GetMultiLanguage(msgKey), std::move(data)};
  c.Write(200, "application/json; charset=utf-8", ResultText(r));
}

void Binder::Text(const char* key, std::string& out) {
  auto it = obj_.find(key);
  if (!ok() || it == obj_.end()) return;
  if (it->is_string()) out = it->get<std::string>();
  else if (it->is_null()) out.clear();
  else error_ = std::string("json: cannot unmarshal ") + it->type_name() + " into text field \"" + key + "\"";
}

void Binder::Value(const char* key, nlohmann::json& out) {
  auto it = obj_.find(key);
  if (ok() && it != obj_.end()) out = *it;
}

std::optional<nlohmann::json> ParseJson(std::string_view text, std::string& err) {
  if (text.empty()) {
    err = "EOF";
    return std::nullopt;
  }
  if (!WithinDepth(text)) {
    err = "json: nesting too deep";
    return std::nullopt;
  }
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    err = "json: the body is not valid JSON";
    return std::nullopt;
  }
  return doc;
}

}  // namespace veltora::view
