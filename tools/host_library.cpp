#include "host_library.h"

#include <system_error>

#include "engine.h"
#include "platform.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

using EntryPoint = void (*)();

// One loaded library, unloaded when the object goes.
class Library {
 public:
  explicit Library(const fs::path& file) {
#ifdef _WIN32
    // The altered search path lets the library's own dependencies come
    // from its folder, as for a host that loads it by full path.
    handle_ = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle_ == nullptr) {
      error_ = system_message(GetLastError());
      return;
    }
    entry_ = reinterpret_cast<EntryPoint>(GetProcAddress(handle_, "main2_2"));
#else
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* text = dlerror();
      error_ = text != nullptr ? text : "unknown error";
      // dlerror names the file first; the message names it already.
      const std::string prefix = file.string() + ": ";
      if (error_.compare(0, prefix.size(), prefix) == 0) error_.erase(0, prefix.size());
      return;
    }
    entry_ = reinterpret_cast<EntryPoint>(dlsym(handle_, "main2_2"));
#endif
  }

  ~Library() {
    if (handle_ == nullptr) return;
#ifdef _WIN32
    FreeLibrary(handle_);
#else
    dlclose(handle_);
#endif
  }

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  EntryPoint entry() const { return entry_; }

 private:
#ifdef _WIN32
  static std::string system_message(DWORD code) {
    char buffer[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   code, 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.'))
      text.pop_back();
    if (text.empty()) text = "error " + integer_text(code);
    return text;
  }
  HMODULE handle_ = nullptr;
#else
  void* handle_ = nullptr;
#endif
  EntryPoint entry_ = nullptr;
  std::string error_;
};

}  // namespace

std::string call_main2_2(const fs::path& library, const fs::path& dir) {
  std::error_code ec;
  // By full path: a bare name would be looked up on the system's library
  // path, not in the current folder.
  const fs::path file = fs::absolute(library, ec);
  if (ec) return display(library) + ": cannot load the library: " + ec.message();

  Library lib(file);
  if (!lib.loaded()) return display(library) + ": cannot load the library: " + lib.error();
  if (lib.entry() == nullptr) return display(library) + ": cannot load the library: it has no main2_2";

  fs::path previous;
  if (!dir.empty()) {
    previous = fs::current_path(ec);
    if (!ec) fs::current_path(dir, ec);
    if (ec) return display(dir) + ": cannot make it the working folder: " + ec.message();
  }
  lib.entry()();
  if (!dir.empty()) {
    fs::current_path(previous, ec);
    if (ec) return display(previous) + ": cannot return to the working folder: " + ec.message();
  }
  return {};
}

}  // namespace servosim::cli
