// SHA-256 (FIPS 180-4), for what identifies a study and for the check sum
// that closes a shard file: the same digest as `sha256sum` gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace servosim {

class Sha256 {
 public:
  Sha256();
  void add(const void* data, std::size_t size);
  void add(std::string_view text) { add(text.data(), text.size()); }
  // The digest of everything added; the object is then spent.
  std::array<std::uint8_t, 32> digest();
  // The digest as 64 lower-case hexadecimal digits.
  std::string hex();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t bytes_ = 0;
};

// The digest of `bytes` in hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace servosim
