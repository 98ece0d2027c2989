// The Windows program under Wine (scripts/test --windows): what only its
// platform layer does. Skipped against the Linux build.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/client.h"
#include "harness/harness.h"
#include "sim/box_sim.h"

namespace veltora::test {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_WINE() \
  if (!UnderWine()) GTEST_SKIP() << "runs against the Windows program (scripts/test --windows)"

const std::string kVersionBox =
    "Fatal Error: The software only supports Windows 10 or Windows 11 operating systems. Please replace your computer.\n";

std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n);
  return out;
}

std::string backup(const Station& s) { return s.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

// The Windows version that Wine reports in the station's own prefix.
void setWindowsVersion(Station& s, const std::string& version) {
  const std::string env = "WINEPREFIX='" + s.winePrefix() + "' WINEDEBUG=-all ";
  ASSERT_EQ(std::system((env + "wine winecfg /v " + version + " >/dev/null 2>&1 && " + env + "wineserver -w").c_str()), 0);
}

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(WindowsUnderWine, StartsWritesBothDatabasesServesTheApiAndLaunchesTheFrontEnd) {
  REQUIRE_WINE();
  Options o;
  o.fakeFrontEnd = true;
  Station s(o);
  s.start();
  const int port = s.apiPorts()[0];
  ASSERT_TRUE(WaitFor([&] { return FileExists(s.frontEndArgsFile()); }, 60s)) << s.err();
  const std::string json = "{\"Api\":\"http://localhost:" + std::to_string(port) + "\",\"WebSocket\":\"ws://localhost:" +
                           std::to_string(port) + "\"}";
  EXPECT_EQ(ReadFile(s.frontEndArgsFile()), base64(json) + "\n--\n");
  EXPECT_TRUE(FileExists(s.file("Veltora.dll")));
  EXPECT_TRUE(FileExists(backup(s)));
  // An operation that the area does not offer: status 200, empty body.
  HttpReply r = Post(port, "/webapi/v1/sys/nosuch", "{}");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(s.running());
  // Windows 10 passes the version check: no box.
  EXPECT_EQ(s.err().find(kVersionBox), std::string::npos) << s.err();
}

// The station's own port, as the front end expects it (skipped when another
// program holds it).
TEST(WindowsUnderWine, AnswersTheApiOn127001Port9000) {
  REQUIRE_WINE();
  if (!portFree(9000)) GTEST_SKIP() << "port 9000 is in use";
  Options o;
  o.env["VELTORA_API_PORTS"] = "9000,12121,21212";
  Station s(o);
  s.start();
  ASSERT_TRUE(WaitFor([] { return Post(9000, "/webapi/v1/sys/nosuch", "{}").status == 200; }, 60s)) << s.err();
  EXPECT_EQ(Post(9000, "/webapi/v1/sys/nosuch", "not json").status, 400);
}

// Without a list file the box link takes the registry's serial-port list
// (HARDWARE\\DEVICEMAP\\SERIALCOMM), where Wine lists the mapped COM names.
TEST(WindowsUnderWine, FindsTheBoxOnAComPortOfTheRegistry) {
  REQUIRE_WINE();
  Options o;
  o.env["VELTORA_PORTS_FILE"] = "";
  Station s(o);
  sim::BoxSim box(s.portsFile());
  s.start();
  ASSERT_TRUE(WaitFor([&] { return box.Count(0x66, 0x30) >= 1; }, 60s)) << s.err();
  EXPECT_EQ(box.Count(0x66, 0x10), 1u);  // probed once, then the version
  EXPECT_EQ(s.comName(box.path()), "COM1");
}

TEST(WindowsUnderWine, AnOlderWindowsShowsTheVersionBoxAndOkEndsBeforeAnyFile) {
  REQUIRE_WINE();
  Options o;
  o.env["VELTORA_MESSAGE_BOX"] = "ok";
  Station s(o);
  setWindowsVersion(s, "win7");
  s.start();
  EXPECT_EQ(s.waitExit(60s), 0) << s.err();
  EXPECT_FALSE(FileExists(s.file("err.log")));
  EXPECT_FALSE(FileExists(s.file("Veltora.dll")));
}

TEST(WindowsUnderWine, AnUnansweredVersionBoxGoesToStderrAndStartUpGoesOn) {
  REQUIRE_WINE();
  Station s;
  setWindowsVersion(s, "win7");
  s.start();
  ASSERT_TRUE(WaitFor([&] { return FileExists(s.file("Veltora.dll")); }, 60s)) << s.err();
  EXPECT_NE(s.err().find(kVersionBox), std::string::npos) << s.err();
  EXPECT_TRUE(s.running());
}

}  // namespace
}  // namespace veltora::test
