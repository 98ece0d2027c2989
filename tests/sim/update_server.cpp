/*
 * Builds fixtures for update downloads: a RAR archive whose entries are all stored, Ed25519
 * signing with a fixed test key, SHA-256 hex, and a loopback HTTP server. The server's accept
 * thread starts one worker per connection. Each worker reads one request head, records its target,
 * and answers with the Response set for that exact target, or misbehaves as its Serve mode says.
 * Routes, the request log and the worker list share lock_, and every loop checks stop_ between
 * polls.
 */
#include "sim/update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace veltora::sim {
namespace {

// The private half of the tests' release key (a test key, nothing else trusts it).
constexpr std::array<unsigned char, 32> kTestSeed = {
    0x76, 0xa4, 0xe6, 0x3c, 0xf5, 0xd1, 0x0e, 0x04, 0x00, 0xc7, 0xb2, 0x12, 0x4e, 0xe6, 0x5b, 0x6d,
    0x31, 0x85, 0x29, 0x0b, 0x24, 0x3c, 0x85, 0x1b, 0xd7, 0xfd, 0xf7, 0xe3, 0xb2, 0x34, 0x58, 0x89};

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
std::uint32_t crc32Of(const std::string& s) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}
// A block: its CRC (low half of the CRC-32 of everything after it), then the rest.
std::string block(const std::string& afterCrc) {
  std::string out;
  put16(out, crc32Of(afterCrc) & 0xffff);
  return out + afterCrc;
}

EVP_PKEY* testKey() {
  // Each call builds a fresh key from the 32-byte seed, and the caller frees it.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kTestSeed.data(), kTestSeed.size());
  if (k == nullptr) throw std::runtime_error("test key");
  return k;
}

std::string hex(const unsigned char* p, std::size_t n) {
  std::string out;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    // Two lowercase hex digits plus the NUL fit the 3-byte buffer.
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // Also true on hang-up or error, in which case the following recv returns 0 or less.
  return ::poll(&p, 1, ms) > 0;
}

void sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the rest of the
    // data is then dropped.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string StoredRar(const std::vector<RarEntry>& entries) {
  std::string out("Rar!\x1a\x07\x00", 7);
  std::string main;
  main.push_back(0x73);
  put16(main, 0);   // flags
  // 13 is type (1) + flags (2) + size (2) + six zero bytes + the 2-byte CRC.
  put16(main, 13);  // header size
  put16(main, 0);
  put32(main, 0);
  out += block(main);
  for (const RarEntry& e : entries) {
    // Directories carry no data, whatever e.data holds.
    const std::string& data = e.kind == RarEntry::dir ? std::string() : e.data;
    // Unix mode bits: directory 755, symbolic link 777, regular file 644.
    std::uint32_t attr = e.kind == RarEntry::dir ? 040755 : e.kind == RarEntry::symlink ? 0120777 : 0100644;
    std::string h;
    h.push_back(0x74);
    put16(h, 0x8000 | (e.kind == RarEntry::dir ? 0x00E0 : 0));  // long block; a folder's dictionary bits
    // The fixed fields after the CRC take 30 bytes, and with the 2-byte CRC that makes 32; a
    // 5-byte name gives 37.
    put16(h, static_cast<unsigned>(32 + e.name.size()));
    put32(h, static_cast<std::uint32_t>(data.size()));  // packed
    put32(h, static_cast<std::uint32_t>(data.size()));  // unpacked
    h.push_back(3);                                     // host: Unix
    put32(h, crc32Of(data));
    put32(h, 0x58210000);  // 2024-01-01 00:00 in DOS form
    h.push_back(29);       // version needed
    // An undecodable entry still holds its bytes raw, so its header names a method its data does
    // not match.
    h.push_back(e.undecodable ? 0x33 : 0x30);  // method: normal compression, or store
    put16(h, static_cast<unsigned>(e.name.size()));
    put32(h, attr);
    h += e.name;
    // Every entry is stored, so its data follows the header unchanged.
    out += block(h) + data;
  }
  // A fixed seven bytes close the archive.
  out += std::string("\xc4\x3d\x7b\x00\x40\x07\x00", 7);
  return out;
}

std::string TestPublicKeyHex() {
  EVP_PKEY* k = testKey();
  unsigned char pub[32];
  std::size_t n = sizeof pub;
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  EVP_PKEY_free(k);
  return hex(pub, n);
}

std::string SignBase64(const std::string& text) {
  EVP_PKEY* k = testKey();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t n = sizeof sig;
  // Ed25519 signs the whole message, so no digest is given to the one-shot sign.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  unsigned char b64[100];
  // A 64-byte signature encodes to 88 Base64 characters plus a NUL, which fits the 100-byte
  // buffer.
  int len = EVP_EncodeBlock(b64, sig, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len));
}

std::string Sha256LowerHex(const std::string& bytes) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  // 32 bytes of digest give 64 hex characters.
  return hex(md, n);
}

UpdateServer::UpdateServer() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back.
  a.sin_port = 0;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
    throw std::runtime_error("update server: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

UpdateServer::~UpdateServer() {
  stop_ = true;
  acceptor_.join();
  // The acceptor is joined first so no worker is added while these are joined; workers see stop_
  // in their polls.
  for (auto& t : workers_) t.join();
  ::close(listen_);
}

std::string UpdateServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::Set(const std::string& path, Response r) {
  std::lock_guard<std::mutex> g(lock_);
  routes_[path] = std::move(r);
}

std::vector<std::string> UpdateServer::Requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void UpdateServer::acceptLoop() {
  while (!stop_) {
    // The 50 ms wait lets the loop notice stop_.
    if (!readable(listen_, 50)) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(lock_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void UpdateServer::serve(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head, 64 KiB, the peer closing, or stop_; any body is
  // left unread.
  while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!readable(fd, 50)) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string target;
  // The target is the second space-separated word, so "GET /a?b HTTP/1.1" gives /a?b, which is
  // matched against the routes exactly.
  if (auto sp = head.find(' '); sp != std::string::npos) target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  // Targets with no route get a 404 whose body is "not found".
  Response r{"not found", Serve::answer, 0};
  bool found = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(target);
    if (auto it = routes_.find(target); it != routes_.end()) {
      r = it->second;
      found = true;
    }
  }
  // Reads and discards data until the peer closes (counting that close) or until stop_.
  auto waitForPeer = [this, fd, &buf] {
    while (!stop_) {
      if (!readable(fd, 50)) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        ++peerClosed_;
        return;
      }
    }
  };
  const std::string header = std::string(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                             "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  switch (r.mode) {
    case Serve::answer: sendAll(fd, header + r.body); break;
    case Serve::hang: waitForPeer(); break;
    case Serve::close: break;
    // Content-Length still promises the whole body, so the client sees it cut short when the
    // socket closes.
    case Serve::truncate: sendAll(fd, header + r.body.substr(0, r.sendBytes)); break;
    case Serve::stall:
      sendAll(fd, header + r.body.substr(0, r.sendBytes));
      waitForPeer();
      break;
    case Serve::trickle:
      sendAll(fd, header);
      for (std::size_t i = 0; i < r.body.size() && !stop_; ++i) {
        sendAll(fd, r.body.substr(i, 1));
        // After each byte it waits up to a second for the peer: anything read just lets the next
        // byte go, and a close ends the trickle.
        if (readable(fd, 1000) && ::recv(fd, buf, sizeof buf, 0) <= 0) {
          ++peerClosed_;
          break;
        }
      }
      break;
  }
  ::close(fd);
}

}  // namespace veltora::sim
