// The bare anchor of the memory figure as a program of its own, so that its
// resident set is read apart from the service's: the bare Beast server of
// bare_http.h answering every request with 400 and an empty body, as the
// service answers a body it refuses. Writes its port to the file named by its
// argument, then serves until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bare_http.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace http = boost::beast::http;
  veltora::bench::BareHttp::Response refused{http::status::bad_request, 11};
  refused.keep_alive(true);
  refused.prepare_payload();
  veltora::bench::BareHttp server(std::move(refused));
  const std::string tmp = std::string(argv[1]) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 2;
  std::fprintf(f, "%d\n", server.port());
  std::fclose(f);
  if (std::rename(tmp.c_str(), argv[1]) != 0) return 2;
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
