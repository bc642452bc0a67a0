// Upload bodies: the multipart reader gives the same parts whole or in pieces of any size.
#include "files/multipart.h"
#include "fuzz.h"

namespace {

// What one run of the reader produced, kept in a form that two runs can be compared by.
struct Events {
  std::string log;
  zv::Status status;
  bool finished = false;
};

// Control bytes separate the fields in the log: a part named "a" with file name "f" and data "hi"
// becomes 01 a 02 f 03 hi 04. Feeding stops at the first failed status.
Events readAll(const std::string& boundary, std::string_view body, size_t piece) {
  Events ev;
  zv::MultipartReader mr(boundary);
  mr.begin = [&](const zv::MultipartReader::Part& p) -> zv::Status {
    ev.log += "\x01" + p.name + "\x02" + p.filename + "\x03";
    return {};
  };
  mr.data = [&](std::string_view d) -> zv::Status {
    // No mark between data calls: their number may vary with the cuts, the joined bytes may not.
    ev.log.append(d);
    return {};
  };
  mr.end = [&]() -> zv::Status {
    ev.log += "\x04";
    return {};
  };
  for (size_t i = 0; i < body.size() && ev.status; i += piece)
    ev.status = mr.feed(body.substr(i, std::min(piece, body.size() - i)));
  ev.finished = mr.finished();
  return ev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = zvfuzz::fields(data, size, 2);
  auto boundary = zv::multipartBoundary(f[0]);
  if (boundary) {
    zvfuzz::check(!boundary->empty() && boundary->size() <= 70, "a boundary of 1 to 70 bytes",
                  *boundary);
  } else {
    // An unusable boundary is replaced, so the input still exercises the reader.
    boundary = "zvfuzzboundary";
  }
  const std::string& body = f[1];
  Events whole = readAll(*boundary, body, body.size() + 1);
  // From 1 to 23 bytes: a 50-byte input gives 1 + 50 % 23 = 5.
  const size_t piece = 1 + size % 23;
  Events pieces = readAll(*boundary, body, piece);
  zvfuzz::check(whole.status.has_value() == pieces.status.has_value(),
                "the same outcome in pieces");
  // After a failure the logs are not compared, just the fact that both runs failed.
  if (whole.status) {
    zvfuzz::check(whole.log == pieces.log, "the same parts in pieces", whole.log);
    zvfuzz::check(whole.finished == pieces.finished, "the same end in pieces");
  }
  return 0;
}
