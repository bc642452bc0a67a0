#pragma once
#include <string>

#include "core/state.h"

namespace zv {

inline constexpr size_t kMaxNotices = 300;

// Raises a notice unless an unread one with the same non-empty key exists; keeps the 300
// newest. The caller holds stateMu and saves afterwards.
void addNotice(NoticeLevel level, const std::string& key, const std::string& text);

}  // namespace zv
