// Test data shared by the driver-image checks: seeded byte patterns and the FNV-1a hash the
// images' sector hashing computes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace drvdata {

inline uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 0x811C9DC5;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193;
  return h;
}

inline std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> d(n);
  for (auto& b : d) b = uint8_t(g());
  return d;
}

}  // namespace drvdata
