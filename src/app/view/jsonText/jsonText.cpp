#include "app/view/jsonText/jsonText.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace veltora::jsonText {
namespace {

// Outside JSON is read in one pass that builds the tree and counts what it
// builds: a body that is deeper or has more values than any request of the
// front end is refused after its first few KiB, whatever its size, and never
// more than that part of its tree exists. Texts are moved out of the reader
// into the tree, not copied.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxValues = 4096;
constexpr std::size_t kMaxText = 1024 * 1024;

class BoundedTree : public nlohmann::json_sax<nlohmann::json> {
 public:
  nlohmann::json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(nlohmann::json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool key(string_t& k) override {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (error.empty()) error = "json: the body is not valid JSON";
    return false;
  }

 private:
  bool counted() {
    if (++values_ <= kMaxValues) return true;
    error = "json: too many values";
    return false;
  }
  // Where the next value goes: the root, the end of the open array, or the
  // member whose key came last. While a container is open nothing else is
  // added to its parent, so the pointers held stay valid.
  nlohmann::json* place(nlohmann::json&& v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(nlohmann::json&& v) {
    if (!counted()) return false;
    place(std::move(v));
    return true;
  }
  bool open(nlohmann::json&& empty) {
    if (static_cast<int>(open_.size()) >= kMaxDepth) {
      error = "json: nesting too deep";
      return false;
    }
    if (!counted()) return false;
    open_.push_back(place(std::move(empty)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::vector<nlohmann::json*> open_;
  nlohmann::json* member_ = nullptr;
  std::size_t values_ = 0;
};

}  // namespace

namespace {

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF), the same rule as the library's decoder.
bool WellFormedUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int more = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) more = 1;
    else if (c == 0xE0) more = 2, lo = 0xA0;
    else if (c == 0xED) more = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) more = 2;
    else if (c == 0xF0) more = 3, lo = 0x90;
    else if (c == 0xF4) more = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) more = 3;
    else return false;
    if (end - p <= more) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= more; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += more + 1;
  }
  return true;
}

// These characters occur only inside strings in JSON text, so a plain
// replacement cannot touch the structure.
void AppendHtmlSafe(std::string& out, std::string_view json) {
  for (char ch : json) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
}

// Bytes that a string cannot carry as they are: 1 for an escape, 2 for the
// start or middle of a multi-byte sequence.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void AppendString(std::string& out, std::string_view s) {
  unsigned char seen = 0;
  for (char ch : s) seen |= kByteClass[static_cast<unsigned char>(ch)];
  if (seen == 0) {  // the common case: digits, dates, ids, plain names
    out += '"';
    out += s;
    out += '"';
    return;
  }
  if ((seen & 2) != 0 && !WellFormedUtf8(s)) {
    // Rare (a broken stored text): the library's own replacement, so the
    // bytes stay those the front end has always received.
    AppendHtmlSafe(out, nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s, plain, i - plain);
    plain = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

}  // namespace

void JsonWriter::Separate() {
  if (needComma_) out_ += ',';
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  Separate();
  AppendString(out_, text);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) Key(it.key()).Value(it.value());
      return EndObject();
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& element : value) Value(element);
      return EndArray();
    case nlohmann::json::value_t::string:
      return String(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
      return Int(value.get<std::int64_t>());
    case nlohmann::json::value_t::null:
      return Null();
    default:
      // Booleans, unsigned and floating numbers, binary: the library's text.
      Separate();
      AppendHtmlSafe(out_, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      needComma_ = true;
      return *this;
  }
}

std::string EncodeJson(const nlohmann::json& value) {
  std::string out;
  JsonWriter(out).Value(value);
  return out;
}

std::optional<nlohmann::json> ParseJson(std::string_view text, std::string& err) {
  if (text.empty()) {
    err = "EOF";
    return std::nullopt;
  }
  if (text.size() > kMaxText) {
    err = "json: the body is too large";
    return std::nullopt;
  }
  BoundedTree tree;
  if (!nlohmann::json::sax_parse(text, &tree) || !tree.error.empty()) {
    err = tree.error.empty() ? "json: the body is not valid JSON" : tree.error;
    return std::nullopt;
  }
  return std::move(tree.root);
}

}  // namespace veltora::jsonText
