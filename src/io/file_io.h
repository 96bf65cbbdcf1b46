// File helpers shared by the table reader, the results writer and the host.
#pragma once

#include <cstdio>
#include <filesystem>

namespace servosim {

// fopen for a filesystem path, with the path's native encoding on every
// platform. `mode` is a plain fopen mode such as "rb" or "wb".
std::FILE* open_file(const std::filesystem::path& file, const char* mode);

// Removes a file, ignoring failure.
void remove_file(const std::filesystem::path& file) noexcept;

}  // namespace servosim
