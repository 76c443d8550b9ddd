/*
 * Builds on-disk fixtures for the update tests: gzip tar and zip archives written through
 * libarchive from TarEntry lists, whole-file reads and writes, a temporary directory that deletes
 * itself and a shell runner. write_tar_gz and write_zip share one writer that differs only in
 * filter and format, and TempDir creates its directory on construction and removes it, contents
 * included, on destruction.
 */
#include "update/fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <sys/wait.h>

namespace orb::update::testing {

namespace {

// When an entry sets both flags, directory wins over symlink. Only regular files get a size and a
// data write, so a symlink's data is stored as its link target and never as file contents.
void write_archive(const std::string& path, const std::vector<TarEntry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    if (e.directory) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else if (e.symlink) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.data.c_str());
      archive_entry_set_perm(en, 0777);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      // A mode of 0 falls back to 0755, so an entry left at the default still gets permission
      // bits.
      archive_entry_set_perm(en, e.mode ? e.mode : 0755);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    if (!e.directory && !e.symlink && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

void write_tar_gz(const std::string& path, const std::vector<TarEntry>& entries) { write_archive(path, entries, false); }
void write_zip(const std::string& path, const std::vector<TarEntry>& entries) { write_archive(path, entries, true); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is copied into a
  // mutable string first.
  auto base = std::filesystem::temp_directory_path() / "orb-update-test-XXXXXX";
  std::string tmpl = base.string();
  char* p = ::mkdtemp(tmpl.data());
  // If mkdtemp fails, path_ stays empty and the destructor then removes nothing.
  if (p) path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
  // Sorted so tests can compare listings regardless of directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

std::pair<int, std::string> run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  // A command killed by a signal reports -1 instead of a status; standard error is already folded
  // into the output by the appended 2>&1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace orb::update::testing
