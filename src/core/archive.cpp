#include "core/archive.h"

namespace zv {

namespace {
// A listing line is a mode, owners, size, date and a (quoted) name; longer lines are names
// far past any file system's limit and are judged by their start alone.
constexpr size_t kLineMax = 8192;
}  // namespace

ListingCommand memberListing(ListingFormat f, const std::string& archive) {
  if (f == ListingFormat::Zip) return {"unzip", {"-Z", "--", archive}};
  // --quoting-style=escape: a newline in a member's name cannot start a line of its own.
  return {"tar", {"--quoting-style=escape", "-tvf", archive}};
}

void MemberCheck::feed(std::string_view piece) {
  while (!piece.empty()) {
    auto nl = piece.find('\n');
    std::string_view part = piece.substr(0, nl);
    if (!skipping_) {
      size_t room = kLineMax - partial_.size();
      partial_.append(part.substr(0, room));
      if (part.size() > room) {
        line(partial_);
        partial_.clear();
        skipping_ = true;
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) line(partial_);
    partial_.clear();
    skipping_ = false;
    piece.remove_prefix(nl + 1);
  }
}

void MemberCheck::line(std::string_view l) {
  if (refused_ || l.empty()) return;
  char type = l[0];
  if (format_ == ListingFormat::Tar) {
    // GNU tar's own diagnostics; a real failure also ends in a non-zero status.
    if (l.starts_with("tar: ")) return;
    // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link.
    if (type == '-' || type == 'd' || type == 'l' || type == 'h') return;
  } else {
    // zipinfo's header lines and its closing summary ("2 files, ..."); members start with
    // their mode text.
    if (l.starts_with("Archive:") || l.starts_with("Zip file size:") ||
        l.starts_with("Empty zipfile") || (type >= '0' && type <= '9'))
      return;
    if (type == '-' || type == 'd' || type == 'l') return;
  }
  refused_ = std::string(l.substr(0, 200));
}

Status MemberCheck::result() {
  if (!partial_.empty() && !skipping_) line(partial_);
  partial_.clear();
  if (refused_)
    return userErr("В архиве есть недопустимый элемент (устройство или канал): {}", *refused_);
  return {};
}

}  // namespace zv
