// A bare Beast server, the anchor of the HTTP figures: reads each request
// whole (bodies up to Beast's 1 MiB default) and answers it with the one
// response it was given, on kept-alive connections, on two threads (as many
// as the service's I/O threads). No timers, no routing, no handler.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace veltora::bench {

class BareHttp {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  explicit BareHttp(Response reply) : reply_(std::move(reply)) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareHttp() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(boost::asio::ip::tcp::socket s, const Response& r) : socket(std::move(s)), reply(r) {}
    void read() {
      req = {};
      boost::beast::http::async_read(socket, buffer, req, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
        if (!ec) self->write();
      });
    }
    void write() {
      req = {};  // the body is not kept while the answer goes out
      boost::beast::http::async_write(socket, reply, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
        if (!ec) self->read();
      });
    }
    boost::asio::ip::tcp::socket socket;
    const Response& reply;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
  };
  void accept() {
    acceptor_.async_accept(boost::asio::make_strand(ioc_), [this](boost::beast::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      s.set_option(boost::asio::ip::tcp::no_delay(true));
      std::make_shared<Session>(std::move(s), reply_)->read();
      accept();
    });
  }
  Response reply_;
  boost::asio::io_context ioc_{2};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::vector<std::thread> threads_;
};

}  // namespace veltora::bench
