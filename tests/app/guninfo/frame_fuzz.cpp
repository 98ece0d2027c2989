// Fuzz target of the gun frames and records: any frame the box forwards goes
// through the analysis as the frame worker hands it on, and any 64 bytes
// through the three record decoders. Built as a libFuzzer binary by
// scripts/fuzz.
#include <cstdint>
#include <vector>

#include "app/guninfo/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltora::guninfo;
  const veltora::eventbus::Bytes frame(data, data + size);
  // The boards' own reports (function 25) go on to the database and the
  // report worker, which this process has not started.
  const bool report = size >= 2 && frame[0] >= 1 && frame[0] <= kGunCount && frame[1] == 0x25;
  if (!report) boxMessageAnalysis(frame);
  if (size >= kImportRecordSize) {
    (void)decodeDetailRecord(data, data[0]);
    (void)decodeImportRecord(data);
    (void)decodeKx3Record(data);
  }
  return 0;
}
