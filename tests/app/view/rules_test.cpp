// The pure rules of the API side: routing, Origin, gzip, registration names,
// the envelope text and the binder.
#include <gtest/gtest.h>

#include <random>

#include "app/view/compress.h"
#include "app/view/envelope.h"
#include "app/view/hub.h"
#include "app/view/route.h"
#include "client/client.h"

namespace veltora::view {
namespace {

// Checks the request-side rules with no server running: router matching and registration refusals,
// the Origin check, Accept-Encoding and a gzip round trip, how a socket name is cut from a
// registration message, the JSON envelope and its one-pass writer, and the binder that fills a
// struct from a request body. Each test walks a table of cases and puts the input into the failure
// message, so a broken rule shows which input it missed.
TEST(Router, MatchesOneParameterOnFullLiteralPaths) {
  Router r;
  ASSERT_TRUE(r.Post("/webapi/v1/sys/:id", [](Context&) {}));
  ASSERT_TRUE(r.Post("/webapi/v1/sys_upgrade/:id", [](Context&) {}));
  // Registering the same pattern again, or a pattern without a :parameter, returns false instead
  // of replacing or adding a route.
  EXPECT_FALSE(r.Post("/webapi/v1/sys/:id", [](Context&) {})) << "registered twice";
  EXPECT_FALSE(r.Post("/webapi/v1/sys", [](Context&) {})) << "no parameter";

  struct Case {
    const char* target;
    const char* id;  // nullptr: no route
  } cases[] = {
      {"/webapi/v1/sys/exit", "exit"},
      {"/webapi/v1/sys/exit?x=1", "exit"},
      {"/webapi/v1/sys_upgrade/check", "check"},
      {"/webapi/v1/sys/", nullptr},
      {"/webapi/v1/sys", nullptr},
      {"/webapi/v1/sys/a/b", nullptr},
      {"/webapi/v1/nope/x", nullptr},
      {"/webapi/v1/SYS/exit", nullptr},
      {"/", nullptr},
  };
  // The cases show that a query string is dropped before matching, literals match
  // case-sensitively, and the parameter must be exactly one non-empty segment, so "/sys/" and
  // "/sys/a/b" both find nothing.
  for (const auto& c : cases) {
    auto m = r.Find(c.target);
    if (c.id == nullptr) {
      EXPECT_FALSE(m) << c.target;
    } else {
      ASSERT_TRUE(m) << c.target;
      EXPECT_EQ(m->id, c.id) << c.target;
    }
  }
}

TEST(Origin, OnlyThisMachinesLoopbackOnOurPortOrNone) {
  // With no Origin header at all the request passes whatever the port.
  EXPECT_TRUE(OriginAllowed("", false, 9000));
  struct Case {
    const char* origin;
    int port;
    bool ok;
  } cases[] = {
      {"http://localhost:9000", 9000, true},   {"http://127.0.0.1:12121", 12121, true},
      {"https://LOCALHOST:21212", 21212, true}, {"http://localhost", 80, true},
      {"https://127.0.0.1", 443, true},         {"http://localhost:1", 9000, false},
      {"http://localhost", 9000, false},        {"http://127.0.0.1:9001", 9000, false},
      {"http://localhost:09000", 9000, true},   {"https://localhost", 80, false},
      {"http://evil.example:9000", 9000, false}, {"http://localhost.evil.example:9000", 9000, false},
      {"http://127.0.0.1.evil:9000", 9000, false}, {"null", 9000, false},
      {"", 9000, false},                        {"file://", 9000, false},
      {"http://localhost:", 9000, false},       {"http://localhost:9000/x", 9000, false},
      {"http://evil.example/localhost", 9000, false}, {"ftp://localhost:9000", 9000, false},
      {"http://localhost:99999", 9000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginAllowed(c.origin, true, c.port), c.ok) << c.origin << " on " << c.port;
}

TEST(Gzip, AcceptEncodingNamesGzip) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},       {"gzip, deflate, br", true}, {"deflate, GZIP", true}, {"gzip;q=0.5", true},
      {"gzip;q=0", false},  {"gzip; q=0.000", false},    {"deflate", false},      {"", false},
      {"x-gzip", false},    {"identity", false},
  };
  // The gzip token is matched case-insensitively as a whole list entry, so "x-gzip" fails, and any
  // zero q-value such as "q=0.000" refuses it.
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
}

TEST(Gzip, RoundTrips) {
  // Ten thousand repeated bytes make sure the packed form is smaller, so a compressor that copies
  // its input would fail.
  std::string text(10000, 'a');
  text += "{\"code\":1000}";
  auto packed = Gzip(text);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), text.size());
  EXPECT_EQ(test::Gunzip(*packed), text);
}

TEST(Registration, NameIsTheMiddleOfTheMessage) {
  struct Case {
    const char* message;
    const char* name;
  } cases[] = {
      {R"({"name":"card"})", "card"},
      {R"({"abcd":"sys_upgrade"})", "sys_upgrade"},
      {R"({"n":"card"})", "d"},
      {R"({"name":""})", ""},
      {"0123456789", ""},
      {"", ""},
  };
  // The cases show the name is the message with its first 9 and last 2 bytes cut off: {"n":"card"}
  // is 12 bytes, so only "d" remains, and a message of 11 bytes or fewer gives an empty name.
  for (const auto& c : cases) EXPECT_EQ(SocketNameOfMessage(c.message), c.name) << c.message;
}

TEST(Envelope, SortedKeysAndHtmlEscapes) {
  Result r{kCodeSuccess, "成功 <b> & co", nlohmann::json{{"z", "1"}, {"a", "<script>"}}};
  EXPECT_EQ(ResultText(r), R"({"code":1000,"data":{"a":"\u003cscript\u003e","z":"1"},"msg":"成功 \u003cb\u003e \u0026 co"})");
  EXPECT_EQ(ResultText(Result{kCodeFailure, "", ""}), R"({"code":1001,"data":"","msg":""})");
  // Ill-formed UTF-8 from a stored row must not make the reply fail.
  EXPECT_EQ(EncodeJson(std::string("a\xff")), "\"a\xEF\xBF\xBD\"");
}

// The form the replies have always had: the library's text, then the three
// HTML escapes. The one-pass writer must give the same bytes for any text.
std::string LibraryForm(const nlohmann::json& v) {
  std::string out;
  // Indent -1 gives compact output, ensure_ascii false keeps UTF-8 raw, and the replace handler
  // turns ill-formed bytes into U+FFFD; the three characters can only occur inside strings in this
  // output, so escaping them afterwards is the same as escaping while writing.
  for (char ch : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else out += ch;
  }
  return out;
}

TEST(Envelope, WriterMatchesTheLibraryFormForAnyText) {
  std::vector<std::string> texts = {
      "", "plain 123", "<a href=\"x\">&amp;</a>", "back\\slash \"quote\"", std::string("nul\0in", 6),
      "\x01\x08\x09\x0a\x0c\x0d\x1f\x7f", "中文 é ✓ 😀", "\xff", "A\xC3(\xE2z", "\xE4\xB8", "\xC0\xAF",
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98", "\xE0\x80\xAF", "ok\xC2", "\x80\x80" "abc", "\xF5\x80"};
  // Random bytes, biased towards the ones that need care.
  std::mt19937 gen(25);
  const std::string pool = "aZ09<>&\"\\\x01\x1f\x7f\x80\xbf\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff";
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 0 to 11, two draws in three take a byte from the pool and the rest any
    // byte; the fixed seed makes every run test the same texts.
    std::string t(gen() % 12, ' ');
    for (char& ch : t) ch = gen() % 3 ? pool[gen() % pool.size()] : static_cast<char>(gen());
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    // On failure the text is printed as a JSON binary value, so unprintable bytes show as numbers.
    ASSERT_EQ(EncodeJson(t), LibraryForm(t)) << nlohmann::json(nlohmann::json::binary_t(std::vector<std::uint8_t>(t.begin(), t.end()))).dump();
    // The same text as key and value, beside the largest uint64, a negative, a float, a bool and
    // null, checks numbers and nesting as well.
    nlohmann::json obj{{t, t}, {"n", -7}, {"u", 18446744073709551615u}, {"f", 0.1}, {"b", true}, {"z", nullptr}};
    ASSERT_EQ(EncodeJson(nlohmann::json::array({obj, t, 1.5e300})), LibraryForm(nlohmann::json::array({obj, t, 1.5e300})));
  }
}

TEST(Envelope, ReplyTranslatesTheKey) {
  Context c("x", "{}");
  ResultApiReply(c, kCodeSuccess, "SUCCESS");
  // A reply through the envelope is status 200 with the JSON content type.
  EXPECT_EQ(c.reply().status, 200);
  EXPECT_EQ(c.reply().contentType, "application/json; charset=utf-8");
  EXPECT_EQ(c.reply().body, R"({"code":1000,"data":"","msg":"SUCCESS"})");
  Context missing("x", "{}");
  // A key found in no translation gives an empty msg rather than echoing the key.
  ResultApiReply(missing, kCodeFailure, "NoSuchKeyAnywhere");
  EXPECT_EQ(missing.reply().body, R"({"code":1001,"data":"","msg":""})");
}

struct Sample {
  std::string name;
  std::string gun;
  nlohmann::json select;
  // Each field names its key; Text takes a string or null, while Value keeps any JSON as it is.
  void Bind(Binder& b) {
    b.Text("name", name);
    b.Text("gun", gun);
    b.Value("select", select);
  }
};

TEST(Binder, TextFieldsTakeStringsOrNull) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;
  } cases[] = {
      {R"({"name":"a<b","gun":"3"})", true, "a<b"},
      {R"({"name":null})", true, ""},
      {R"({})", true, ""},
      {R"({"Name":"x"})", true, ""},  // keys match exactly
      {R"({"other":5,"select":{"k":[1,2]}})", true, ""},
      {R"({"name":"a","name":"b"})", true, "b"},
      {R"({"name":5})", false, ""},
      {R"({"name":true})", false, ""},
      {R"({"name":{}})", false, ""},
      {R"({"gun":["1"]})", false, ""},
      {R"(["name"])", false, ""},
      {R"("name")", false, ""},
      {"null", false, ""},
      {"", false, ""},
      {"not json", false, ""},
      {R"({"name":"a"} trailing)", false, ""},
      {"{\"name\":\"\xff\"}", false, ""},
      {std::string(100000, '['), false, ""},
  };
  // The cases show that absent, null or differently cased keys leave a field empty, the last of
  // duplicate keys wins, other types fail, the body must be one whole JSON object in valid UTF-8,
  // and deep nesting fails.
  for (const auto& c : cases) {
    Context ctx("op", c.body);
    Sample s;
    std::string err;
    // A failed bind fills err and has already replied 400 with an empty body, so a handler can
    // return at once.
    bool ok = BindJSON(ctx, s, err);
    // Only the first 60 bytes go into the message, since one case is 100000 bytes long.
    EXPECT_EQ(ok, c.ok) << c.body.substr(0, 60);
    if (ok) {
      EXPECT_EQ(s.name, c.name) << c.body;
      EXPECT_EQ(ctx.reply().status, 200);
    } else {
      EXPECT_FALSE(err.empty());
      EXPECT_EQ(ctx.reply().status, 400) << c.body.substr(0, 60);
      EXPECT_TRUE(ctx.reply().body.empty());
    }
  }
}

TEST(Binder, NestedObjectsBindWithTheSameRules) {
  Context ctx("op", R"({"select":{"name":"n","gun":null}})");
  Sample outer;
  std::string err;
  // The nested object is first kept only as raw JSON; BindObject then applies the same Text rules
  // to it, null again meaning empty.
  ASSERT_TRUE(BindJSON(ctx, outer, err)) << err;
  Sample inner;
  ASSERT_TRUE(BindObject(outer.select, inner, err)) << err;
  EXPECT_EQ(inner.name, "n");
  // A value that is not an object cannot be bound.
  EXPECT_FALSE(BindObject(nlohmann::json("text"), inner, err));
}

}  // namespace
}  // namespace veltora::view
