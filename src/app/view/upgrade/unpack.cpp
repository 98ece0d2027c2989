// The unpacking of a release: every entry's name judged as Windows would
// resolve it, the plan of the whole archive checked before anything is
// written, the files staged, then put in place as a whole or not at all.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/view/upgrade/internal.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "util/log/log.h"
#include "util/tool/fileName.h"

// Last: on Windows it brings in the whole of <windows.h>, whose macros and
// WinSock 1 must come after everything else.
#include <archive.h>
#include <archive_entry.h>

namespace veltora::upgrade {

bool ownFile(const std::string& key) {
  // The master database with its journal files.
  if (key.starts_with("veltora.dll")) return true;
  for (std::string_view own : {"err.log", "veltoraservice", "veltoraservice.exe"})
    if (key == own) return true;
  return false;
}

namespace {

// What an archive entry may not name: the service's own files and the
// archive with its download names.
bool refusedTarget(const std::string& key) { return ownFile(key) || key.starts_with("veltoraservice.rar"); }

// take it; empty when it can.
std::string elementRefusal(const std::string& part) {
  if (std::string why = tool::NameElementProblem(part); !why.empty()) return why;
  if (tool::ReservedDeviceName(part)) return "a device name";
  if (tool::ShortNameForm(part)) return "a short-name form";
  return {};
}

// The entry's path inside the program folder, element by element; empty with
// the reason when it is refused.
std::vector<std::string> entryElements(std::string_view name, std::string& why) {
  std::vector<std::string> parts;
  if (name.empty()) {
    why = "an entry without a name";
    return {};
  }
  if (name.front() == '/' || name.front() == '\\') {
    why = "absolute name";
  } else if (name.find(':') != std::string_view::npos) {
    why = "drive or stream name";
  } else if (!tool::ValidUtf8(name)) {
    why = "a name that is not UTF-8";
  } else {
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t end = name.find_first_of("/\\", start);
      if (end == std::string_view::npos) end = name.size();
      std::string_view part = name.substr(start, end - start);
      if (part == "..") {
        why = "parent folder step";
        break;
      }
      if (!part.empty() && part != ".") {
        if (std::string bad = elementRefusal(std::string(part)); !bad.empty()) {
          why = bad;
          break;
        }
        parts.emplace_back(part);
      }
      start = end + 1;
    }
    if (why.empty() && parts.empty()) why = "an entry without a name";
    if (why.empty() && refusedTarget(tool::WindowsNameKey(parts.front()))) why = "one of the service's own files";
  }
  if (!why.empty()) {
    why = fmt::format("{}: {}", why, name);
    return {};
  }
  return parts;
}

// Why an entry may not be unpacked; empty when it may.
std::string entryRefusal(archive_entry* e, std::vector<std::string>& parts) {
  const char* name = archive_entry_pathname_utf8(e);
  if (name == nullptr) name = archive_entry_pathname(e);
  if (name == nullptr) return "an entry whose name cannot be read";
  std::string why;
  parts = entryElements(name, why);
  if (!why.empty()) return why;
  const auto type = archive_entry_filetype(e);
  if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr || type == AE_IFLNK)
    return fmt::format("link: {}", name);
  if (type != AE_IFREG && type != AE_IFDIR) return fmt::format("not a file or folder: {}", name);
  return {};
}

std::string archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
  bool open(const std::string& path) {
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    return archive_read_open_filename(a, path.c_str(), 16384) == ARCHIVE_OK;
  }
};

using EntryVisitor =
    std::function<std::string(archive* a, archive_entry* e, const std::vector<std::string>& parts, int n)>;

// Reads the archive's entries in order, refusing any that may not be
// unpacked; `visit` takes each entry's data. Empty when every entry was read.
std::string forEachEntry(const std::string& path, const EntryVisitor& visit) {
  Reader r;
  if (!r.open(path)) return fmt::format("无法打开RAR文件 {}", archiveError(r.a));
  for (int n = 0;; ++n) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fmt::format("无法读取RAR文件头 {}", archiveError(r.a));
    std::vector<std::string> parts;
    if (std::string why = entryRefusal(e, parts); !why.empty()) return why;
    if (std::string err = visit(r.a, e, parts, n); !err.empty()) return err;
  }
}

// ---- unpacking: planned, staged, then put in place as a whole

struct PlannedEntry {
  std::vector<std::string> parts;  // elements under the program folder
  bool folder = false;
};

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::string pathIn(const std::string& folder, const std::vector<std::string>& parts, std::size_t count) {
  return folder + "/" + joined(parts, count);
}

// The entries in archive order, each refused name with its reason.
std::string readPlan(const std::string& archivePath, std::vector<PlannedEntry>& plan) {
  plan.clear();
  return forEachEntry(archivePath, [&plan](archive* a, archive_entry* e, const std::vector<std::string>& parts, int) {
    plan.push_back({parts, archive_entry_filetype(e) == AE_IFDIR});
    return archive_read_data_skip(a) < ARCHIVE_WARN ? fmt::format("无法读取RAR文件头 {}", archiveError(a)) : std::string();
  });
}

// Entries that would meet on Windows: one name twice, a file and a folder
// of one name, or a path through a file.
std::string entriesMeet(const std::vector<PlannedEntry>& plan) {
  std::map<std::string, bool> seen;  // key path -> is a folder
  for (const PlannedEntry& p : plan) {
    std::string key;
    for (std::size_t i = 0; i < p.parts.size(); ++i) {
      key += (i ? "/" : "") + tool::WindowsNameKey(p.parts[i]);
      const bool folderHere = p.folder || i + 1 < p.parts.size();
      auto [it, fresh] = seen.emplace(key, folderHere);
      if (fresh || (it->second && folderHere)) continue;
      const std::string name = joined(p.parts, p.parts.size());
      if (!it->second && i + 1 < p.parts.size()) return "a path under a file: " + name;
      if (!it->second && !folderHere) return "the same file twice: " + name;
      return "a file and a folder of one name: " + name;
    }
  }
  return {};
}

// Entries that the program folder's present files would stop or divert: a
// path through a file or a link, a file where a folder is, a name too long.
std::string folderBlocks(const std::vector<PlannedEntry>& plan, const std::string& folder) {
  for (const PlannedEntry& p : plan) {
    const std::string name = joined(p.parts, p.parts.size());
    if (!platform::PathFits(pathIn(folder, p.parts, p.parts.size()), p.folder)) return "a name too long: " + name;
    for (std::size_t i = 1; i <= p.parts.size(); ++i) {
      platform::PathType type{};
      std::int64_t size = 0;
      if (platform::StatLink(pathIn(folder, p.parts, i), type, size) != 0) break;  // nothing from here on
      const bool last = i == p.parts.size();
      if ((!last || p.folder) && type != platform::PathType::folder) return "a path under a file or link: " + name;
      if (last && !p.folder && type == platform::PathType::folder) return "a folder stands at the name: " + name;
      if (last && !p.folder && type == platform::PathType::other) return "not a file at the name: " + name;
    }
  }
  return {};
}

std::string checkPlan(const std::string& archivePath, const std::string& folder, std::vector<PlannedEntry>& plan) {
  if (std::string why = readPlan(archivePath, plan); !why.empty()) return why;
  if (std::string why = entriesMeet(plan); !why.empty()) return why;
  return folderBlocks(plan, folder);
}

// What the move into place did, so that it can be undone.
struct Moved {
  enum Kind { madeFolder, placed, replaced } kind;
  std::string target;
  std::string aside;  // the file it replaced, kept in the staging folder
};

void undo(const std::vector<Moved>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    int rc = it->kind == Moved::madeFolder ? platform::RemoveTree(it->target) : platform::RemoveFile(it->target);
    if (rc == 0 && it->kind == Moved::replaced) rc = platform::RenameFile(it->aside, it->target);
    if (rc != 0) log::Error("恢复升级前的文件失败: {}: {}", it->target, std::strerror(errno));
  }
}

// Makes the missing folders of the first `count` elements.
bool makeFolders(const std::string& folder, const std::vector<std::string>& parts, std::size_t count,
                 std::vector<Moved>& done) {
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string path = pathIn(folder, parts, i);
    platform::PathType type{};
    std::int64_t size = 0;
    if (platform::StatLink(path, type, size) == 0) {
      if (type == platform::PathType::folder) continue;
      errno = ENOTDIR;
      return false;
    }
    if (platform::MakeFolder(path, false) != 0) return false;
    done.push_back({Moved::madeFolder, path, {}});
  }
  return true;
}

// Moves every staged entry onto its name; on a failure everything moved is
// put back as it was.
std::string putInPlace(const std::vector<PlannedEntry>& plan, const std::string& folder, const std::string& stage) {
  std::vector<Moved> done;
  for (std::size_t n = 0; n < plan.size(); ++n) {
    const PlannedEntry& p = plan[n];
    const std::string target = pathIn(folder, p.parts, p.parts.size());
    bool ok = makeFolders(folder, p.parts, p.folder ? p.parts.size() : p.parts.size() - 1, done);
    if (ok && !p.folder) {
      platform::PathType type{};
      std::int64_t size = 0;
      const std::string staged = stage + "/" + std::to_string(n);
      if (platform::StatLink(target, type, size) == 0) {
        const std::string aside = stage + "/old-" + std::to_string(n);
        if (platform::RenameFile(target, aside) != 0) {
          ok = false;
        } else if (platform::RenameFile(staged, target) != 0) {
          const int saved = errno;
          platform::RenameFile(aside, target);
          errno = saved;
          ok = false;
        } else {
          done.push_back({Moved::replaced, target, aside});
        }
      } else {
        ok = platform::RenameFile(staged, target) == 0;
        if (ok) done.push_back({Moved::placed, target, {}});
      }
    }
    if (!ok) {
      const std::string why = fmt::format("无法创建文件 {}: {}", target, std::strerror(errno));
      undo(done);
      return why;
    }
  }
  return {};
}

// Writes one entry's bytes into the staging folder as a new file.
std::string stageEntry(archive* a, archive_entry* e, const std::string& path) {
  int fd = platform::OpenFile(path, platform::FileOpen::createNew, false);
  if (fd < 0) return fmt::format("无法创建文件 {}: {}", path, std::strerror(errno));
  char buf[65536];
  la_ssize_t got = 0;
  bool written = true;
  while (written && (got = archive_read_data(a, buf, sizeof buf)) > 0)
    written = platform::WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(got)));
  const bool closed = platform::CloseFile(fd) == 0;
  if (got < 0) return fmt::format("无法解压文件 {}", archiveError(a));
  if (!written || !closed) return fmt::format("无法创建文件 {}: {}", path, std::strerror(errno));
  // The mode the archive gives, but never one that keeps the service out.
  platform::SetFileMode(path, (static_cast<unsigned>(archive_entry_perm(e)) & 0755) | 0600);
  return {};
}

// Removes the staging folder with whatever is left in it.
struct StageFolder {
  std::string path;
  ~StageFolder() {
    if (!path.empty() && platform::RemoveTree(path) != 0) log::Error("删除文件失败: {}", path);
  }
};

}  // namespace

std::string CheckArchiveEntries(const std::string& archivePath, const std::string& folder) {
  std::vector<PlannedEntry> plan;
  if (std::string why = checkPlan(archivePath, folder, plan); !why.empty()) return why;
  for (const PlannedEntry& p : plan)
    if (!p.folder && p.parts.size() == 1 && p.parts[0] == kUpgradeProgram) return {};
  return fmt::format("the archive carries no {}", kUpgradeProgram);
}

std::string UnzipFile(const std::string& archivePath, const std::string& folder, const std::function<void()>& progress) {
  std::vector<PlannedEntry> plan;
  if (std::string why = checkPlan(archivePath, folder, plan); !why.empty()) return why;
  StageFolder stage;
  if (platform::MakeTempFolder(folder, ".upgrade-", stage.path) != 0)
    return fmt::format("无法创建目录 {}: {}", folder, std::strerror(errno));
  std::size_t count = 0;
  std::string err = forEachEntry(archivePath, [&](archive* a, archive_entry* e, const std::vector<std::string>& parts,
                                                  int n) {
    const auto i = static_cast<std::size_t>(n);
    if (i >= plan.size() || plan[i].parts != parts) return std::string("the archive changed while it was unpacked");
    count = i + 1;
    if (!plan[i].folder)
      if (std::string why = stageEntry(a, e, stage.path + "/" + std::to_string(i)); !why.empty()) return why;
    progress();
    return std::string();
  });
  if (err.empty() && count != plan.size()) err = "the archive changed while it was unpacked";
  if (!err.empty()) return err;
  return putInPlace(plan, folder, stage.path);
}


}  // namespace veltora::upgrade
