// Small on-disk fixtures for the release channel tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orb::update::testing {

struct TarEntry {
  std::string path;
  std::string data;
  bool directory = false;
  bool symlink = false;  // data is the link target
  unsigned mode = 0;     // permission bits; 0: 0755
};

// Writes a gzip-compressed tar archive.
void write_tar_gz(const std::string& path, const std::vector<TarEntry>& entries);
// Writes a zip archive of the same entries.
void write_zip(const std::string& path, const std::vector<TarEntry>& entries);
std::string read_file(const std::string& path);
// Runs a shell command; its exit status (-1 when it did not end normally)
// and its output, standard error included.
std::pair<int, std::string> run_command(const std::string& cmd);
void write_file(const std::string& path, const std::string& data);

// A fresh directory under the temporary directory, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names of the files in the directory.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

}  // namespace orb::update::testing
