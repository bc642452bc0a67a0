// What an archive may hold before root unpacks it: files, folders and links. A device node
// unpacked by root hands whoever can read it the disk or memory behind it, and a FIFO blocks
// every later reader; neither has a place in an upload. The check reads the verbose listing of
// the archiving program as it streams (tar -tv, unzip -Z), line by line in bounded memory.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zv {

enum class ListingFormat { Tar, Zip };

// The listing command for an archive (program, arguments) in the given format.
struct ListingCommand {
  std::string program;
  std::vector<std::string> args;
};
ListingCommand memberListing(ListingFormat f, const std::string& archive);

class MemberCheck {
 public:
  explicit MemberCheck(ListingFormat f) : format_(f) {}
  // Feeds a piece of the listing as it arrives (any size; lines may be split across pieces).
  void feed(std::string_view piece);
  // After the listing ended: the first member that is neither a file, a folder nor a link, as
  // the user error "В архиве есть недопустимый элемент (устройство или канал): <line>".
  Status result();

 private:
  void line(std::string_view l);
  ListingFormat format_;
  std::string partial_;
  bool skipping_ = false;  // inside an over-long line
  std::optional<std::string> refused_;
};

}  // namespace zv
