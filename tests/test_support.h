// Helpers for tests that work with files in a scratch folder.
#pragma once

#include <filesystem>
#include <string>

namespace servosim::testing {

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the current working directory for the object's lifetime.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir);
  ~CurrentDir();
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::string& bytes);

// A parameter table with the given value cells for lines 2 to 15, a title
// line first, LF line ends. Each line is "<field>\t<meaning>\t<value>".
std::string make_table(const std::string (&values)[14], const char* eol = "\n");

// FNV-1a, 64 bits: a compact fingerprint for pinning long outputs.
unsigned long long fnv1a(const std::string& bytes);

}  // namespace servosim::testing
