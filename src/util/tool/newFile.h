// A file written under an outside name: made new in its target folder under
// a temporary name nobody can guess (never through a link planted there),
// written through that one handle and renamed onto its name only when it is
// whole. Dropped unfinished, it removes what it made.
//
//   tool::NewFile f(folder, ".export-", ".part");
//   if (!f.ok()) return f.error();
//   f.Write(bytes);
//   if (std::string err = f.Commit(folder + "/" + name); !err.empty()) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltora::tool {

class NewFile {
 public:
  NewFile(const std::string& folder, std::string_view prefix, std::string_view suffix, bool ownerOnly = false);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  bool ok() const { return error_.empty(); }
  // The first failure, with the path it concerns.
  const std::string& error() const { return error_; }
  // The temporary name while the file is not committed.
  const std::string& path() const { return path_; }

  // False (and error() set) when the bytes could not all be written.
  bool Write(const void* data, std::size_t n);
  bool Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  // Flushes and closes the file; the bytes stay under the temporary name.
  // Empty on success, else the reason.
  std::string Close();
  // Close, then the rename onto `target` (replacing a file or a link there,
  // never writing through it). Empty on success; on failure the temporary
  // file is removed.
  std::string Commit(const std::string& target);
  // Removes the temporary file now.
  void Discard();

 private:
  void fail(const std::string& what);

  std::string path_;
  std::string error_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace veltora::tool
