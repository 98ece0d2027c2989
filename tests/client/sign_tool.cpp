// vt_sign <app_id> <time> <nonce_str> [label] [key name]: prints the sign of a
// request of the account area (empty arguments are allowed: pass "").
#include <cstdio>
#include <string>

#include "client/sign.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s <app_id> <time> <nonce_str> [<label> <key name>]\n", argv[0]);
    return 2;
  }
  std::string sign = argc == 6 ? veltora::test::Sign(argv[1], argv[2], argv[3], argv[4], argv[5])
                               : veltora::test::Sign(argv[1], argv[2], argv[3]);
  std::printf("%s\n", sign.c_str());
  return 0;
}
