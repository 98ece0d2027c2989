// Start-up of the real binary: the error log, the configuration file and the
// machine checks.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "client/client.h"
#include "harness/harness.h"

namespace fs = std::filesystem;

namespace veltora::test {
namespace {

const std::regex kYamlLine("Error\xEF\xBC\x9A\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 解析yaml失败\n");

// Counts the non-overlapping matches by walking a regex iterator to its end, so empty text or no
// match gives 0.
size_t count(const std::string& text, const std::regex& re) {
  return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

// Lists every path under dir at any depth and sorts the list, so two listings taken before and
// after a run compare equal whatever order the directory walk yields.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two processors out of those this test may use, or none when it has fewer.
std::string twoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread; the set is zeroed first, so if this call leaves it untouched,
  // no bit is set and the function returns empty.
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  // Stops at the first two allowed processors, e.g. an affinity of {3, 5, 9} gives "3,5".
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  if (cpus.size() < 2) return {};
  return std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
}

TEST(Startup, ErrLogLivesInTheProgramFolderAndBadYamlAddsOneLine) {
  TempDir elsewhere;
  Options o;
  // The working folder is a separate temporary folder, so an err.log found there instead of the
  // program folder is caught.
  o.workDir = elsewhere.path();
  o.tz = "Asia/Shanghai";
  Station s(o);
  WriteFile(s.file("config.yml"), "name: [a, b\n");
  // The stamp must fall between the clock before start and after the line appears; timegm reads
  // the local stamp as if it were UTC, which is why both bounds carry the eight-hour shift.
  std::time_t before = std::time(nullptr);
  s.start();
  // The pattern ends in a newline, so each match is a whole line; exactly one is required in the
  // file and, on the next line, in stderr.
  ASSERT_TRUE(WaitFor([&s] { return count(ReadFile(s.file("err.log")), kYamlLine) == 1; })) << s.err();
  ASSERT_TRUE(WaitFor([&s] { return count(s.err(), kYamlLine) == 1; })) << s.err();
  std::time_t after = std::time(nullptr);
  // The stamp is the station's local time, eight hours ahead of UTC.
  std::smatch m;
  std::string line = ReadFile(s.file("err.log"));
  ASSERT_TRUE(std::regex_search(line, m, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}"))) << line;
  std::tm tm{};
  ASSERT_NE(strptime(m.str().c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr);
  EXPECT_GE(timegm(&tm), before + 8 * 3600) << line;
  EXPECT_LE(timegm(&tm), after + 8 * 3600) << line;
  // Start-up went on to the database.
  ASSERT_TRUE(WaitFor([&s] { return FileExists(s.file("Veltora.dll")); })) << s.err();
  EXPECT_FALSE(FileExists(elsewhere.path() + "/err.log"));
  struct stat st {};
  ASSERT_EQ(stat(s.file("err.log").c_str(), &st), 0);
  // Under Wine the mode bits are Wine's picture of the file's access list.
  if (!UnderWine()) EXPECT_EQ(st.st_mode & 0777, 0600u);
  s.stop();
  // After stopping there is still one line, so shutdown adds no second parse error.
  EXPECT_EQ(count(ReadFile(s.file("err.log")), kYamlLine), 1u);
}

TEST(Startup, ValidYamlAddsNoLine) {
  Station s;
  WriteFile(s.file("config.yml"), "name: station\nversion: 1.2.3\ndebugLevel: x\nlogLevel: y\n");
  s.start();
  // err.log is awaited first because it appears before the configuration is read.
  ASSERT_TRUE(WaitFor([&s] { return FileExists(s.file("err.log")); }));
  // Start-up has passed the configuration step once the master database exists
  // or the process has ended by itself.
  ASSERT_TRUE(WaitFor([&s] { return FileExists(s.file("Veltora.dll")) || !s.running(); })) << s.err();
  s.stop();
  EXPECT_EQ(ReadFile(s.file("err.log")).find("解析yaml失败"), std::string::npos);
  EXPECT_EQ(s.err().find("解析yaml失败"), std::string::npos);
}

TEST(Startup, UnopenableErrLogEndsWithStatusTwoAndCreatesNothing) {
  Station s;
  fs::create_directory(s.file("err.log"));  // even root cannot open a folder for writing
  // The snapshot lets the test prove that a failed start leaves the program folder unchanged.
  auto before = listing(s.programDir());
  s.start();
  EXPECT_EQ(s.waitExit(), 2);
  EXPECT_NE(s.err().find("err.log"), std::string::npos) << s.err();
  EXPECT_EQ(listing(s.programDir()), before);
  // Neither drive folder may gain anything either.
  EXPECT_TRUE(fs::is_empty(s.driveC()) && fs::is_empty(s.driveD()));
}

TEST(Startup, TwoProcessorsAnsweredOkEndsBeforeAnyFile) {
  std::string cpus = twoCpus();
  if (cpus.empty()) GTEST_SKIP() << "needs two processors";
  Options o;
  // With only two processors allowed, the check fails; answering its box "ok" must end the process
  // with status 0.
  o.taskset = {cpus};
  o.env["VELTORA_MESSAGE_BOX"] = "ok";
  Station s(o);
  auto before = listing(s.programDir());
  s.start();
  EXPECT_EQ(s.waitExit(), 0);
  EXPECT_EQ(listing(s.programDir()), before);
  EXPECT_TRUE(fs::is_empty(s.driveC()) && fs::is_empty(s.driveD()));
  // Stderr must hold exactly this one line, so nothing else was reported or started.
  EXPECT_EQ(s.err(), "Fatal Error: The software cannot run on a CPU with fewer than 4 cores. Please replace your computer.\n");
}

TEST(Startup, UnansweredBoxesGoToStderrInOrderAndStartUpGoesOn) {
  std::string cpus = twoCpus();
  if (cpus.empty()) GTEST_SKIP() << "needs two processors";
  Options o;
  o.taskset = {cpus};
  Station s(o);
  s.start();
  // err.log appearing shows start-up went past both unanswered boxes.
  ASSERT_TRUE(WaitFor([&s] { return FileExists(s.file("err.log")); })) << s.err();
  s.stop();
  std::string err = s.err();
  auto cpu = err.find("Fatal Error: The software cannot run on a CPU with fewer than 4 cores. Please replace your computer.\n");
  auto os = err.find("Fatal Error: The software only supports Windows 10 or Windows 11 operating systems. Please replace your computer.\n");
  ASSERT_NE(cpu, std::string::npos) << err;
  ASSERT_NE(os, std::string::npos) << err;
  // The processor message must come before the operating-system message.
  EXPECT_LT(cpu, os);
}

// The diagnostics listener serves no page of any kind.
TEST(Startup, DiagnosticsListenerAnswersEveryPathWith404) {
  int port = FreePorts(1)[0];
  Options o;
  o.env["VELTORA_DIAG_PORT"] = std::to_string(port);
  Station s(o);
  s.start();
  // Any reply, whatever its status, shows the listener is accepting connections.
  ASSERT_TRUE(WaitFor([port] { return Post(port, "/", "").status != 0; })) << s.err();
  for (const char* path : {"/", "/debug/pprof/", "/debug/pprof/goroutine?debug=2", "/debug/vars", "/webapi/v1/user/login"}) {
    // A fresh client for each path keeps one path's connection state out of the next.
    HttpClient http(port);
    for (const char* method : {"GET", "POST"}) {
      HttpReply r = http.Request(method, path, "");
      EXPECT_EQ(r.status, 404) << method << " " << path << " " << r.error;
      EXPECT_EQ(r.body, "404 page not found") << method << " " << path;
    }
  }
}

}  // namespace
}  // namespace veltora::test
