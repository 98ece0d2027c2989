// Linked into every fuzz target: the error lines that bad input draws go
// nowhere, instead of millions of lines into an err.log that all targets share.
#include "util/log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::log::detail::SetErrorFile("/dev/null");
  return 0;
}
