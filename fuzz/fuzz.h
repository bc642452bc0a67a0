// Small helpers shared by the fuzz targets.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zvfuzz {

// A broken property is a crash: libFuzzer keeps the input that caused it.
inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s [%.*s]\n", what, int(detail.size()), detail.data());
  std::abort();
}

// The input cut at NUL bytes into at most n fields (the last takes the rest), so one seed file
// can carry several values; missing fields are empty.
inline std::vector<std::string> fields(const uint8_t* data, size_t size, size_t n) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t z = in.find('\0');
    if (z == std::string_view::npos) break;
    out.emplace_back(in.substr(0, z));
    in.remove_prefix(z + 1);
  }
  out.emplace_back(in);
  out.resize(n);
  return out;
}

}  // namespace zvfuzz
