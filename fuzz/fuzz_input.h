#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelpwarden::fuzz {

// The fuzzer's bytes cut into texts at every zero byte; missing texts read as empty.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) {
    std::string part;
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        parts_.push_back(std::move(part));
        part.clear();
      } else {
        part.push_back(static_cast<char>(data[i]));
      }
    }
    parts_.push_back(std::move(part));
  }
  const std::string& part(std::size_t index) const {
    static const std::string empty;
    return index < parts_.size() ? parts_[index] : empty;
  }
  std::size_t size() const { return parts_.size(); }

 private:
  std::vector<std::string> parts_;
};

// A broken invariant: says which and stops, so that the fuzzer keeps the input.
[[noreturn]] inline void invariant_broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace kelpwarden::fuzz
