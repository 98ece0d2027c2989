// The software upgrade in process: the update decision, the release check,
// the archive rules on real RAR files and the start-up completion on real
// database files.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/view/store.h"
#include "app/view/upgrade/upgrade.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/update_server.h"

namespace veltora::upgrade {
namespace {

namespace fs = std::filesystem;
using sim::RarEntry;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using view::CloseTempStore;
using view::OpenTempStore;

TEST(SysUpgradeKey, TheTestsSignWithTheKeyTheTestBuildTrusts) {
  // The key the simulator signs with must equal the key the test build is given.
  EXPECT_EQ(sim::TestPublicKeyHex(), VELTORA_TEST_UPDATE_PUBLIC_KEY);
}

TEST(SysUpgradeDecision, TheRuleOfTheTwoVersionsAndTheTypes) {
  struct Case {
    std::string front;
    UpgradeResponse doc;
    std::string want;
  };
  // The cases place the running backend at 20251021. An update is offered when either remote
  // version is numerically higher; it is needful when any type is exactly "Must" (lower case does
  // not count). "Must" alone, with nothing newer, gives NoUpdate.
  const std::vector<Case> cases = {
      {"5", {.FrontendVersion = "5", .FrontendType = "Must", .BackendVersion = "20251021", .BackendType = "Must"}, "NoUpdate"},
      {"5", {.FrontendVersion = "6", .BackendVersion = "20251021", .BackendType = "Must"}, "NeedfulUpdate"},
      {"5", {.FrontendVersion = "6", .BackendVersion = "20251021", .BackendType = "must"}, "Update"},
      {"5", {.FrontendVersion = "4", .BackendVersion = "20251022"}, "Update"},
      {"5", {.FrontendVersion = "4", .FrontendType = "Must", .BackendVersion = "20251022"}, "NeedfulUpdate"},
      {"5", {.FrontendVersion = "v6", .BackendVersion = "20251021"}, "NoUpdate"},  // no number: 0
      {"x", {.FrontendVersion = "1", .BackendVersion = "20251020"}, "Update"},    // local no number: 0
      {"5", {.FrontendVersion = "4", .BackendVersion = "20251020", .BackendType = "Must"}, "NoUpdate"},
  };
  for (const Case& c : cases) EXPECT_EQ(UpdateDecision(c.front, c.doc), c.want) << c.front << " " << c.doc.FrontendVersion;
  // Only all-digit text counts: a space, a trailing letter or empty text gives 0.
  EXPECT_EQ(VersionNumber(" 7"), 0);
  EXPECT_EQ(VersionNumber("7a"), 0);
  EXPECT_EQ(VersionNumber(""), 0);
  EXPECT_EQ(VersionNumber("20251021"), 20251021);
  std::string decision;
  // The hardware type answers NoUpdate and true without asking the server.
  EXPECT_TRUE(compareWithNetVersion("1", "hardware", decision));  // no server asked
  EXPECT_EQ(decision, "NoUpdate");
}

TEST(SysUpgradeAddress, UpdateServerAndDownloadUrls) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  for (const Case& c : std::vector<Case>{{"updates.example", true, "updates.example", 1234},
                                         {"10.0.0.5:8080", true, "10.0.0.5", 8080},
                                         {"http://10.0.0.5", true, "10.0.0.5", 1234},
                                         {"HTTP://host:99/", true, "host", 99},
                                         {" host ", true, "host", 1234},
                                         {"https://host", false, "", 0},
                                         {"host:0", false, "", 0},
                                         {"host:70000", false, "", 0},
                                         {"host:+80", false, "", 0},
                                         {"host/path", false, "", 0},
                                         {"", false, "", 0},
                                         {"ho st", false, "", 0}}) {
    auto url = ParseUpdateServer(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (url) EXPECT_EQ(url->host + ":" + std::to_string(url->port), c.host + ":" + std::to_string(c.port)) << c.text;
  }
  // The target keeps the path and the query; without a path it is "/", and without a port the port
  // is 80. Only http URLs with a host are accepted.
  auto d = ParseHttpUrl("http://127.0.0.1:4321/files/VeltoraService.rar?x=1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 4321);
  EXPECT_EQ(d->target, "/files/VeltoraService.rar?x=1");
  EXPECT_EQ(ParseHttpUrl("http://host")->target, "/");
  EXPECT_EQ(ParseHttpUrl("http://host/a")->port, 80);
  for (const char* bad : {"https://host/a", "ftp://host/a", "host/a", "http:///a", "http://host/a b", ""})
    EXPECT_FALSE(ParseHttpUrl(bad)) << bad;
}

UpgradeResponse signedDoc(const std::string& archive, const std::string& version = "20251021") {
  // Size and the lower-case SHA-256 describe the archive bytes, and the signature covers
  // SignedText of exactly these fields.
  UpgradeResponse doc{.BackendVersion = version,
                      .Size = std::to_string(archive.size()),
                      .Sha256 = sim::Sha256LowerHex(archive)};
  doc.Signature = sim::SignBase64(SignedText(doc));
  return doc;
}

std::array<std::uint8_t, 32> testKey() {
  std::array<std::uint8_t, 32> key{};
  const std::string hex = VELTORA_TEST_UPDATE_PUBLIC_KEY;
  // Each byte comes from two hex characters of the key text, in order.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

TEST(SysUpgradeVerify, OnlyAReleaseSignedWithTheKeyAndNotOlderPasses) {
  const std::string archive = "release bytes";
  const auto key = testKey();
  // The signed text is four lines: the archive name, the version, the size in decimal (13 for
  // "release bytes") and the digest.
  EXPECT_EQ(SignedText(signedDoc(archive)),
            "VeltoraService.rar\n20251021\n13\n" + sim::Sha256LowerHex(archive));
  EXPECT_EQ(VerifyDocument(signedDoc(archive), key), "");
  // A newer release than the running one passes too.
  EXPECT_EQ(VerifyDocument(signedDoc(archive, "20260101"), key), "");

  struct Case {
    const char* what;
    std::function<void(UpgradeResponse&)> change;
  };
  // Changing a field after signing breaks the signature. An upper-case digest or a hex size is
  // refused even when re-signed, so their format is checked apart from the signature.
  const std::vector<Case> refused = {
      {"size changed after signing", [](UpgradeResponse& d) { d.Size = "14"; }},
      {"digest changed after signing", [](UpgradeResponse& d) { d.Sha256[0] = d.Sha256[0] == 'a' ? 'b' : 'a'; }},
      {"version changed after signing", [](UpgradeResponse& d) { d.BackendVersion = "20991231"; }},
      {"signature of another text", [](UpgradeResponse& d) { d.Signature = sim::SignBase64("other"); }},
      {"upper-case digest", [](UpgradeResponse& d) {
         for (char& ch : d.Sha256) ch = static_cast<char>(std::toupper(ch));
         d.Signature = sim::SignBase64(SignedText(d));
       }},
      {"size not decimal", [](UpgradeResponse& d) {
         d.Size = "0x0d";
         d.Signature = sim::SignBase64(SignedText(d));
       }},
      {"not Base64", [](UpgradeResponse& d) { d.Signature = std::string(88, '!'); }},
      {"truncated signature", [](UpgradeResponse& d) { d.Signature.resize(84); }},
      {"no signature", [](UpgradeResponse& d) { d.Signature.clear(); }},
  };
  for (const Case& c : refused) {
    UpgradeResponse doc = signedDoc(archive);
    c.change(doc);
    EXPECT_NE(VerifyDocument(doc, key), "") << c.what;
  }
  // A release older than the running version is refused even though it is correctly signed.
  EXPECT_NE(VerifyDocument(signedDoc(archive, "20251020"), key), "");  // older
  EXPECT_NE(VerifyDocument(signedDoc(archive), kUpdatePublicKey), "");  // the built-in key is not the tests'
}

class SysUpgradeArchive : public ::testing::Test {
 protected:
  // Writes the entries as a stored RAR under the service's archive name and returns its path.
  std::string archive(const std::vector<RarEntry>& entries) {
    const std::string path = dir_.path() + "/VeltoraService.rar";
    WriteFile(path, sim::StoredRar(entries));
    return path;
  }
  std::string folder() const { return dir_.path() + "/prog"; }
  TempDir dir_{"vt-upgrade"};
};

TEST_F(SysUpgradeArchive, RefusedEntries) {
  // A folder, a plain file and a link to /tmp already sit in the target folder for the collision
  // cases.
  fs::create_directories(folder() + "/dir");
  WriteFile(folder() + "/plain", "a file");
  fs::create_symlink("/tmp", folder() + "/lnk");
  // Each bad entry sits between a good entry and the upgrade program, so only the middle entry can
  // cause the refusal.
  const RarEntry good{"first.txt", "ok"};
  const RarEntry upgrade{"Upgrade.exe", "#!"};
  const std::vector<RarEntry> bad = {
      {"../x", "x"},
      {"a/../../x", "x"},
      {"a\\..\\..\\x", "x"},
      {"/x", "x"},
      {"\\x", "x"},
      {"C:x", "x"},
      {"C:\\x", "x"},
      {"lnk", "/etc/passwd", RarEntry::symlink},
      {"Veltora.dll", "not a database"},
      {"veltora.dll-journal", "x"},
      {"./Veltora.dll", "x"},
      {"err.log", "x"},
      {"VeltoraService", "x"},
      {"Veltora.dll/x", "x"},
      {"a/b/../c.txt", "x"},
      // Names that Windows resolves onto the service's own files.
      {"ERR.LOG", "x"},
      {"err.log.", "x"},
      {"ERR.LOG ", "x"},
      {"VeltoraService.exe.", "x"},
      {"VELTORASERVICE.EXE", "x"},
      {"veltora\xC5\xBF" "ervice.exe", "x"},  // long s: its capital is S
      {"VeltoraService.rar", "x"},
      {"VeltoraService.rar.", "x"},
      {"veltoraservice.RAR.part", "x"},
      {"VeltoraService.rar.0123456789abcdef.part", "x"},
      {"VELTOR~1.DLL", "x"},
      {"docs/PROGRA~1/x.txt", "x"},
      // Device names, characters Windows forbids, names it cannot hold.
      {"CON", "x"},
      {"nul.txt", "x"},
      {"docs/aux", "x"},
      {"Com1", "x"},
      {"lpt9.log", "x"},
      {"COM\xC2\xB9", "x"},
      {"a<b", "x"},
      {"a>b", "x"},
      {"a|b", "x"},
      {"a?b", "x"},
      {"a*b", "x"},
      {"a\"b", "x"},
      {"a\x01" "b", "x"},
      {"docs./x", "x"},
      {"bad\xFF", "x"},
      {std::string(256, 'n'), "x"},
      // Paths that the folder's present files would stop or divert.
      {"plain/x", "x"},
      {"lnk/x", "x"},
      {"dir", "x"},
      {"plain", "", RarEntry::dir},
  };
  for (const RarEntry& e : bad) EXPECT_NE(CheckArchiveEntries(archive({good, e, upgrade}), folder()), "") << e.name;
  // Entries that meet each other on one name.
  const std::vector<std::vector<RarEntry>> meeting = {
      {{"a.txt", "1"}, {"A.TXT", "2"}},
      {{"a.txt", "1"}, {"a.txt", "2"}},
      {{"a", "1"}, {"x", "2"}, {"a/b", "3"}},
      {{"a/b", "1"}, {"a", "2"}},
      {{"a", "", RarEntry::dir}, {"A", "2"}},
      {{"Upgrade.exe", "#!"}, {"upgrade.EXE", "#!"}},
  };
  for (auto entries : meeting) {
    entries.push_back(upgrade);
    EXPECT_NE(CheckArchiveEntries(archive(entries), folder()), "") << entries[0].name << " " << entries[1].name;
  }
  // Accepted: "." segments, the database name inside a subfolder, a folder over an existing
  // folder, a file over an existing file, a 250-character name, a name starting with "com" that is
  // no device, and a "~" not in short-name form.
  EXPECT_EQ(CheckArchiveEntries(archive({good, {"a/./b/c.txt", "x"}, {"sub/Veltora.dll", "x"}, upgrade,
                                         {"interface", "", RarEntry::dir}, {"dir", "", RarEntry::dir},
                                         {"dir/x", "x"}, {"plain", "new"}, {std::string(250, 'n'), "x"},
                                         {"comet.txt", "x"}, {"a~b", "x"}}),
                                folder()),
            "");
  // The upgrade program is what the archive is for.
  const std::string none = CheckArchiveEntries(archive({good, {"bin/Upgrade.exe", "#!"}}), folder());
  EXPECT_NE(none.find("Upgrade.exe"), std::string::npos) << none;
  EXPECT_NE(CheckArchiveEntries(archive({good, {"Upgrade.exe", "", RarEntry::dir}}), folder()), "");
  EXPECT_NE(CheckArchiveEntries(dir_.path() + "/missing.rar", folder()), "");
  WriteFile(dir_.path() + "/junk.rar", "Rar!\x1a\x07 but nothing more");
  // A file with only the start of a RAR header is refused like a missing one.
  EXPECT_NE(CheckArchiveEntries(dir_.path() + "/junk.rar", folder()), "");
}

TEST_F(SysUpgradeArchive, UnpacksFoldersAndFilesReplacingOldOnes) {
  fs::create_directories(folder() + "/interface");
  WriteFile(folder() + "/interface/ui.txt", "old");
  const std::string big(5000, 'b');
  int entries = 0;
  // Backslash separators become folders, and the callback runs once per entry, the folder entry
  // included.
  std::string err = UnzipFile(archive({{"docs", "", RarEntry::dir},
                                       {"docs/readme.txt", "read me"},
                                       {"interface\\ui.txt", "new"},
                                       {"deep/er/big.bin", big}}),
                              folder(), [&entries] { ++entries; });
  ASSERT_EQ(err, "");
  EXPECT_EQ(entries, 4);
  EXPECT_EQ(ReadFile(folder() + "/docs/readme.txt"), "read me");
  EXPECT_EQ(ReadFile(folder() + "/interface/ui.txt"), "new");
  EXPECT_EQ(ReadFile(folder() + "/deep/er/big.bin"), big);
  // No staging name with ".upgrade-" is left behind.
  for (const auto& e : fs::recursive_directory_iterator(folder()))
    EXPECT_EQ(e.path().filename().string().find(".upgrade-"), std::string::npos) << e.path();
}

// Every name under the folder with what it holds: bytes, a link's target.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // Keys are relative paths; a link is recorded by its target, not followed.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) out[rel] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "folder";
    else out[rel] = "file:" + ReadFile(e.path().string());
  }
  return out;
}

TEST_F(SysUpgradeArchive, AnEntryThatCannotBeWrittenLeavesTheFolderAsItWas) {
  fs::create_directories(folder() + "/sub");
  fs::create_directories(folder() + "/locked");
  WriteFile(folder() + "/keep.txt", "old");
  WriteFile(folder() + "/sub/old.txt", "old too");
  WriteFile(dir_.path() + "/outside.txt", "outside");
  fs::create_symlink(dir_.path() + "/outside.txt", folder() + "/linked.txt");
  const auto before = Snapshot(folder());
  // The bad entry is third: after two good entries and before the upgrade program.
  auto third = [&](RarEntry bad) {
    return archive({{"keep.txt", "new"}, {"added/deep/one.txt", "1"}, std::move(bad), {"Upgrade.exe", "#!"}});
  };
  int entries = 0;
  // Its bytes do not match their CRC: found while staging.
  EXPECT_NE(UnzipFile(third({"third.txt", std::string(3000, 't'), RarEntry::file, true}), folder(), [&] { ++entries; }),
            "");
  // The callback counted the two entries before the bad one, yet the folder is unchanged, so
  // nothing is put in place until every entry has been staged.
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(Snapshot(folder()), before);
  // Its folder takes nothing: found while moving the entries onto their names.
  if (test::SetImmutable(folder() + "/locked", true)) {
    const std::string err = UnzipFile(third({"locked/x.txt", "x"}), folder(), [] {});
    test::SetImmutable(folder() + "/locked", false);
    EXPECT_NE(err, "");
    EXPECT_EQ(Snapshot(folder()), before);
  }
  // A link at an entry's name is replaced, never written through.
  ASSERT_EQ(UnzipFile(third({"linked.txt", "new"}), folder(), [] {}), "");
  // The file outside the folder keeps its bytes; the link itself is replaced by a plain file.
  EXPECT_EQ(ReadFile(dir_.path() + "/outside.txt"), "outside");
  EXPECT_FALSE(fs::is_symlink(folder() + "/linked.txt"));
  EXPECT_EQ(ReadFile(folder() + "/linked.txt"), "new");
  EXPECT_EQ(ReadFile(folder() + "/keep.txt"), "new");
  EXPECT_EQ(ReadFile(folder() + "/added/deep/one.txt"), "1");
  for (const auto& [name, what] : Snapshot(folder())) EXPECT_EQ(name.find(".upgrade-"), std::string::npos) << name;
}

TEST(SysUpgradeDeadline, TheSignedSizeAtTheFloorRateAtMostTenMinutes) {
  // Fifteen seconds plus the size at 16 KiB a second, rounded up: 300 bytes adds 1; 1,638,400
  // bytes adds 100, giving 115. The result is capped at 600.
  EXPECT_EQ(DownloadDeadline(0), std::chrono::seconds(15));
  EXPECT_EQ(DownloadDeadline(300), std::chrono::seconds(16));
  EXPECT_EQ(DownloadDeadline(16 * 1024 * 100), std::chrono::seconds(115));
  EXPECT_EQ(DownloadDeadline(1ULL << 40), std::chrono::seconds(600));
}

TEST_F(SysUpgradeArchive, AnEntryCutShortLeavesTheOldFile) {
  fs::create_directories(folder());
  WriteFile(folder() + "/keep.txt", "old");
  std::string rar = sim::StoredRar({{"keep.txt", std::string(3000, 'n')}});
  // The cut falls inside the 3000-byte entry's data.
  rar.resize(rar.size() - 7 - 1000);  // the archive ends inside the entry's data
  const std::string path = dir_.path() + "/VeltoraService.rar";
  WriteFile(path, rar);
  EXPECT_NE(UnzipFile(path, folder(), [] {}), "");
  EXPECT_EQ(ReadFile(folder() + "/keep.txt"), "old");
  // Only keep.txt remains, with no staged partial file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator{}), 1);
}

class SysUpgradeStartup : public ::testing::Test {
 protected:
  void SetUp() override { OpenTempStore(dir_.path()); }
  void TearDown() override { CloseTempStore(); }

  std::string prog() const { return dir_.path() + "/prog"; }
  std::string master() const { return prog() + "/Veltora.dll"; }
  std::string backup() const { return dir_.path() + "/backup/Veltora.dll"; }
  // Writes a sys_upgrade log row to both files: the new and old versions in Data1 and the state in
  // Data2.
  void row(const std::string& version, const std::string& data2) {
    database::SysLog r;
    r.AccountName = "admin";
    r.LogType = "sys_upgrade";
    r.Data1 = R"({"BackendVersion":")" + version + R"(","FrontendVersion":"2","OldBackendVersion":"20251020","OldFrontendVersion":"1"})";
    r.Data2 = data2;
    ASSERT_TRUE(database::InsertBoth(r).ok());
  }
  test::sqlite::Rows states(const std::string& file) {
    // Reads the file directly with SQLite, so what is on disk is checked, not what the store
    // reports.
    return test::sqlite::Select(file, "SELECT data2 FROM sys_log WHERE log_type = 'sys_upgrade' ORDER BY id");
  }
  bool exe() const { return test::FileExists(prog() + "/Upgrade.exe"); }
  // The state is completed before the upgrade program is deleted.
  void run() {
    getSysUpgradeStateFromSql(prog());
    deleteUpgradeEXE(prog());
  }
  TempDir dir_{"vt-upgrade-start"};
};

TEST_F(SysUpgradeStartup, FinishedUpgradeOfThisVersionBecomesSuccessfulInBothFiles) {
  // An "ok" row for the running version becomes "successful" in both files.
  row("20251021", "ok");
  WriteFile(prog() + "/Upgrade.exe", "#!/bin/sh\n");
  run();
  EXPECT_FALSE(exe());
  for (const std::string& f : {master(), backup()}) EXPECT_EQ(states(f), (test::sqlite::Rows{{"successful"}})) << f;
}

TEST_F(SysUpgradeStartup, AnUpgradeProgramAlreadyGoneStillCompletes) {
  row("20251021", "ok");
  run();
  for (const std::string& f : {master(), backup()}) EXPECT_EQ(states(f), (test::sqlite::Rows{{"successful"}})) << f;
}

TEST_F(SysUpgradeStartup, OtherStatesAndVersionsStayButTheProgramGoes) {
  row("20251021", "ok");
  // The newest row names another version, so neither row changes; the program is deleted anyway.
  row("20251101", "ok");  // the latest row decides
  WriteFile(prog() + "/Upgrade.exe", "#!/bin/sh\n");
  run();
  EXPECT_FALSE(exe());
  EXPECT_EQ(states(master()), (test::sqlite::Rows{{"ok"}, {"ok"}}));
  // A newest row in state "start" also stays as it is.
  row("20251021", "start");
  run();
  EXPECT_EQ(states(backup()), (test::sqlite::Rows{{"ok"}, {"ok"}, {"start"}}));
}

}  // namespace
}  // namespace veltora::upgrade
