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
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::test {

// The default deadline of every call. Every deadline given to the calls below
// is stretched by the tests' deadline factor (harness/deadline.h).
inline constexpr std::chrono::seconds kClientDeadline{20};

struct HttpOptions {
  bool gzip = false;    // send "Accept-Encoding: gzip"
  std::string origin;   // an Origin header when not empty
  std::map<std::string, std::string> headers;  // further request headers
  std::chrono::milliseconds timeout = kClientDeadline;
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

// Request bodies of exactly `size` bytes (at least 16) for the memory limits:
// a JSON array of small numbers, and an object holding one long text.
std::string JsonArrayBody(std::size_t size);
std::string JsonTextBody(std::size_t size);

struct WsOptions {
  std::string origin;  // an Origin header when not empty
  bool read = true;    // false: never read, so the server's writes back up
  std::chrono::milliseconds timeout = kClientDeadline;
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
  std::optional<std::string> Read(std::chrono::milliseconds timeout = kClientDeadline);
  // True once the server has closed the connection (seen by the reader).
  bool WaitClosed(std::chrono::milliseconds timeout = kClientDeadline);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A WebSocket spoken frame by frame over a plain socket, for what the regular
// client cannot send: unfinished messages, frames that announce more than
// they carry.
//
//   test::WsFrames raw(port);
//   raw.SendFrame(test::WsFrames::kText, false, std::string(8192, 'x'));
//   EXPECT_EQ(raw.AwaitClose(), 1009);
class WsFrames {
 public:
  static constexpr int kContinuation = 0, kText = 1;
  explicit WsFrames(int port, std::chrono::milliseconds timeout = kClientDeadline);
  ~WsFrames();
  WsFrames(const WsFrames&) = delete;
  WsFrames& operator=(const WsFrames&) = delete;

  bool connected() const { return fd_ >= 0 && upgraded_; }
  // One masked frame; false once the connection is gone or the server has
  // written something (its close frame, as a rule).
  bool SendFrame(int opcode, bool fin, std::string_view payload);
  // Only the header of a frame announcing `length` bytes, and `some` of them.
  bool SendFrameStart(int opcode, bool fin, std::uint64_t length, std::string_view some);
  // Waits for the server's close frame: its close code, 0 when the
  // connection ended without one, -1 when nothing came in time.
  int AwaitClose(std::chrono::milliseconds timeout = kClientDeadline);
  // True once the server has ended the connection (after its close frame, if any).
  bool WaitEnded(std::chrono::milliseconds timeout = kClientDeadline);
  std::uint64_t sent() const { return sent_; }  // payload bytes sent so far

 private:
  bool SendAll(std::string_view bytes);
  int fd_ = -1;
  bool upgraded_ = false;
  std::uint64_t sent_ = 0;
  std::string pending_;  // bytes read after the upgrade answer
};

}  // namespace veltora::test
