// Files compiled into the program: "web/..." (the console, with web/vendor/ from npm) and
// "templates/...".
#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace zv {

std::optional<std::string_view> embeddedFile(std::string_view name);

// A console file as it is served: its bytes, their gzip form (empty when gzip would not make
// it smaller) and a hash of the bytes for a strong ETag (empty outside "web/").
struct EmbeddedAsset {
  std::string_view data, gzip, etag;
};
std::optional<EmbeddedAsset> embeddedAsset(std::string_view name);
std::vector<std::string_view> embeddedNames();

}  // namespace zv
