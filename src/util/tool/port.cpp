/*
 * Tells whether a TCP port on the loopback address can be listened on now, by opening, binding and
 * listening with an acceptor and then closing it.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/os.h"
#include "util/tool/tool.h"

namespace veltora::tool {

bool IsPortAvailable(int port) {
  if (port < 1 || port > 65535) return false;
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  net::ip::tcp::endpoint ep(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(platform::ListenerReusesAddress()), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  // Each failing step leaves ec set and skips the steps after it; close reuses ec only after the
  // result is taken.
  bool free = !ec;
  acceptor.close(ec);
  return free;
}

}  // namespace veltora::tool
