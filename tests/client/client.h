// A client of the service's API for the tests: HTTP requests on one kept-alive
// loopback connection (with or without gzip) and WebSocket connections with an
// optional Origin. Every call has a deadline; none throws.
//
//   test::HttpClient http(port);
//   auto r = http.Post("/webapi/v1/sys/get_gun_list", "{}", {.gzip = true});
//   EXPECT_EQ(r.status, 200);  // r.body is decoded, r.gzipped says how it came
//
//   test::WsClient ws(port);              // or {.origin = "http://evil.example"}
//   ASSERT_TRUE(ws.connected()) << ws.status() << ws.error();
//   ws.Register("monitor");               // sends {"name":"monitor"}
//   auto msg = ws.Read();                 // next text message, or nothing by the deadline
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::test {

struct HttpOptions {
  bool gzip = false;    // send "Accept-Encoding: gzip"
  std::string origin;   // an Origin header when not empty
  std::map<std::string, std::string> headers;  // further request headers
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

struct HttpReply {
  int status = 0;      // 0 when no reply came; `error` tells why
  std::string error;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string raw;     // the body as received
  std::string body;    // decoded when the reply was gzip
  bool gzipped = false;
  std::string header(const std::string& lowerName) const;
};

class HttpClient {
 public:
  explicit HttpClient(int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply Post(const std::string& target, const std::string& body, const HttpOptions& opt = {});
  // Any method; the connection is opened again when the server closed it.
  HttpReply Request(const std::string& method, const std::string& target, const std::string& body,
                    const HttpOptions& opt = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
HttpReply Post(int port, const std::string& target, const std::string& body, const HttpOptions& opt = {});

// The data of a gzip stream; empty when it is not one.
std::optional<std::string> Gunzip(std::string_view data);

struct WsOptions {
  std::string origin;  // an Origin header when not empty
  bool read = true;    // false: never read, so the server's writes back up
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

class WsClient {
 public:
  explicit WsClient(int port, const WsOptions& opt = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const;
  int status() const;  // the HTTP status of the upgrade answer (101 when upgraded)
  const std::string& error() const;

  bool Send(const std::string& text);
  // The registration message of the front end: {"name":"<name>"}.
  bool Register(const std::string& name);
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True once the server has closed the connection (seen by the reader).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltora::test
