// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
#pragma once
#include <string_view>

namespace zv {

bool validUTF8(std::string_view s);

}  // namespace zv
