/*
 * Works on the shared list in state without locking. The duplicate check scans the list before
 * anything is built, so a repeated key costs no token.
 */
#include "core/notices.h"

#include "core/names.h"
#include "core/state.h"

namespace zv {

void addNotice(NoticeLevel level, const std::string& key, const std::string& text) {
  auto& list = state.Notices;
  if (!key.empty())
    for (const auto& n : list)
      if (!n.Read && n.Key == key) return;
  Notice n;
  n.ID = randToken(6);
  n.Time = Time::now();
  n.Level = level;
  n.Text = text;
  n.Key = key;
  list.push_back(std::move(n));
  // New entries go to the back, so the 301st pushes out the one at the front, read or not.
  if (list.size() > kMaxNotices) list.erase(list.begin(), list.end() - ptrdiff_t(kMaxNotices));
}

}  // namespace zv
