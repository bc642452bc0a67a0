// Files compiled into the program: "web/..." (the console, with web/vendor/ from npm) and
// "templates/...".
#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace zv {

std::optional<std::string_view> embeddedFile(std::string_view name);
std::vector<std::string_view> embeddedNames();

}  // namespace zv
