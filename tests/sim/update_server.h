// The far side of a software upgrade: an update server on loopback, stored
// RAR 4 archives and the tests' release key.
//
//   sim::UpdateServer server;                        // a free loopback port
//   server.Set("/getVersion.json", {.body = doc});  // answers GETs of that path
//   server.Set("/getVersion.json", {.mode = sim::Serve::hang});
//   std::string rar = sim::StoredRar({{"bin/a.txt", "hello"}, {"bin", "", sim::RarEntry::dir}});
//   std::string sig = sim::SignBase64(text);         // Ed25519 under the test key
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltora::sim {

// ---- archives
struct RarEntry {
  enum Kind { file, dir, symlink };
  std::string name;  // as stored, '/' or '\\' as the writer gives it
  std::string data;  // file bytes, or the target of a link
  Kind kind = file;
  bool undecodable = false;  // marked compressed, its bytes no decoder accepts
};
// A RAR 4 archive of stored (uncompressed) entries, written from the format's
// block layout: marker, main header, one file header per entry, end block.
std::string StoredRar(const std::vector<RarEntry>& entries);

// ---- the release key of the tests
std::string TestPublicKeyHex();                    // derived from the private half
std::string SignBase64(const std::string& text);  // standard Base64 of the signature
std::string Sha256LowerHex(const std::string& bytes);

// ---- the update server
enum class Serve {
  answer,    // status 200, Content-Length, the whole body
  hang,      // reads the request and never answers
  close,     // reads the request and closes the connection
  truncate,  // announces the whole body, sends `sendBytes` of it, closes
  stall,     // announces the whole body, sends `sendBytes` of it, then waits
  trickle,   // announces the whole body and sends it one byte a second
};
struct Response {
  std::string body;
  Serve mode = Serve::answer;
  std::size_t sendBytes = 0;
};

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;  // http://127.0.0.1:<port><path>
  void Set(const std::string& path, Response r);    // unknown paths get 404
  std::vector<std::string> Requests() const;        // request targets in order
  // Connections whose peer closed them while the server waited (stall, hang,
  // trickle).
  int peerClosed() const { return peerClosed_; }

 private:
  void acceptLoop();
  void serve(int fd);

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> peerClosed_{0};
  mutable std::mutex lock_;
  std::map<std::string, Response> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace veltora::sim
