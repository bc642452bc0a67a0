// "/api/files/download" and "/api/files/upload": files stream between the network and the
// disk in fixed-size pieces, never held whole in memory.
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "api/http.h"
#include "api/servefile.h"
#include "core/fsops.h"
#include "core/journal.h"
#include "files/apply.h"
#include "files/model.h"
#include "files/multipart.h"
#include "files/transfer.h"

namespace zv {

namespace {

// 256 KiB, the most one read of the request body takes.
constexpr size_t kUploadPiece = 262144;

std::string fileNameOf(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Ranges and conditional requests against the file's modification time, in whole seconds as
// HTTP dates carry them.
void answerWithFile(const HttpRequest& req, HttpResponse& res, OpenedFile f) {
  // This function must close the descriptor on every early answer; only the paths that send
  // content pass it on to the response.
  const int64_t mtime = f.mtime.sec;
  res.set("Last-Modified", httpDate(mtime));
  res.set("Accept-Ranges", "bytes");
  auto notModified = [&] {
    auto ims = parseHTTPDate(req.header("If-Modified-Since"));
    return ims && mtime <= *ims;
  };
  // This condition is tested before If-Modified-Since, so a file changed after the given date gets
  // 412 even when both headers are present.
  if (auto ius = parseHTTPDate(req.header("If-Unmodified-Since")); ius && mtime > *ius) {
    close(f.fd);
    return httpError(res, 412, "412 precondition failed");
  }
  if ((req.method == "GET" || req.method == "HEAD") && notModified()) {
    close(f.fd);
    // A 304 carries no body, so the Content-Type set by the caller is taken out again.
    res.headers.erase(std::remove_if(res.headers.begin(), res.headers.end(),
                                     [](const auto& h) { return h.first == "Content-Type"; }),
                      res.headers.end());
    res.status = 304;
    return;
  }
  RangePlan range;
  std::string ifRange = req.header("If-Range");
  auto ifRangeDate = parseHTTPDate(ifRange);
  // Without If-Range the range applies as asked. With a date it applies only if the file has not
  // changed since; a value that does not parse as a date, such as an entity tag, leaves the Range
  // header unread.
  if (ifRange.empty() || (ifRangeDate && mtime <= *ifRangeDate))
    range = planRange(req.header("Range"), uint64_t(f.size));
  if (range.kind == RangePlan::Unsatisfiable) {
    close(f.fd);
    // The answer names the real size so that the client can ask for a range that exists.
    res.set("Content-Range", "bytes */" + std::to_string(f.size));
    return httpError(res, 416, "invalid range: failed to overlap");
  }
  res.fileFd = f.fd;
  res.fileOffset = 0;
  res.fileLength = uint64_t(f.size);
  res.status = 200;
  if (range.kind == RangePlan::Partial) {
    res.status = 206;
    // The end in Content-Range is inclusive: start 0 and length 500 of a 1000-byte file give
    // "bytes 0-499/1000".
    res.fileOffset = range.start;
    res.fileLength = range.length;
    res.set("Content-Range",
            fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, f.size));
  }
}

void handleFileDownload(HttpRequest& req, HttpResponse& res) {
  auto path = cleanRequestPath(queryParam(req.query, "path"));
  if (!path) return httpError(res, 400, path.error().text);
  auto f = openDownload(*path);
  if (!f) return httpError(res, 404, f.error().text);
  if (f->isDir) return httpError(res, 400, "Это папка");
  if (f->special) return httpError(res, 400, "Это не обычный файл");
  // Percent-encoding keeps quotes, line breaks and non-ASCII letters of the name out of the raw
  // header: "a b.txt" goes out as "a%20b.txt".
  res.set("Content-Disposition", "attachment; filename*=UTF-8''" + urlEscape(fileNameOf(*path)));
  res.set("Content-Type", "application/octet-stream");
  answerWithFile(req, res, *f);
}

// Reads the multipart body piece by piece and saves every file part; returns the count.
Result<int64_t> receiveFiles(HttpRequest& req, const std::string& dir) {
  auto boundary = multipartBoundary(req.header("Content-Type"));
  if (!boundary) return fail("неверный запрос: ожидалось multipart/form-data");
  MultipartReader mr(*boundary);
  // One UploadFile serves all the parts, because the reader ends each part before it begins the
  // next. `saving` tells the data and end handlers whether the current part is a file.
  UploadFile file;
  bool saving = false;
  int64_t saved = 0;
  mr.begin = [&](const MultipartReader::Part& p) -> Status {
    // Ordinary form fields have no filename; their content is read and dropped.
    saving = !p.filename.empty();
    if (!saving) return {};
    auto name = uploadName(p.filename);
    if (!name) return std::unexpected(name.error());
    return saveUpload(dir, file, *name);
  };
  mr.data = [&](std::string_view b) -> Status {
    return saving ? file.write(b.data(), b.size()) : Status{};
  };
  mr.end = [&]() -> Status {
    if (!saving) return {};
    saving = false;
    // A file counts only after its commit succeeds. Files committed before a later part fails are
    // not taken back here.
    if (auto st = commitUpload(dir, file); !st) return st;
    saved++;
    return {};
  };
  std::vector<char> buf(kUploadPiece);
  // The loop ends at the closing boundary, not at the end of the body, so a body that stops
  // earlier is an error even if every file in it looked complete.
  while (!mr.finished()) {
    int64_t n = req.readBody(buf.data(), buf.size());
    if (n < 0) return fail("загрузка прервана");
    if (n == 0) return fail("загрузка прервана: тело запроса кончилось раньше формы");
    if (auto st = mr.feed(std::string_view(buf.data(), size_t(n))); !st)
      return std::unexpected(st.error());
  }
  return saved;
}

void handleFileUpload(HttpRequest& req, HttpResponse& res) {
  // An HTML form cannot add a custom header, so a page on another site cannot submit an upload
  // with a plain form.
  if (req.method != "POST" || req.header("X-Zenivolta") != "1")
    return httpError(res, 400, "bad request");
  // Failures past the first check answer with status 200 and an "error" field, so the client has
  // to look at the body.
  auto answerError = [&](const Error& e) { writeJSON(res, 200, json::object{{"error", e.text}}); };
  auto dir = cleanRequestPath(queryParam(req.query, "path"));
  if (!dir) return answerError(dir.error());
  auto saved = receiveFiles(req, *dir);
  if (!saved) return answerError(saved.error());
  OpEntry op;
  op.Time = Time::now();
  // Without a session the entry is still written, only without the user and address taken from it.
  if (auto s = getSession(req)) {
    op.User = s->User;
    op.IP = s->IP;
  }
  op.Action = "Файлы: загрузка";
  // The object is the directory and the number of files saved, as in "/var/www/a (2)".
  op.Object = fmt::format("{} ({})", *dir, *saved);
  op.Status = OpStatus::ok;
  appendJSONL("ops.jsonl", op);
  writeJSON(res, 200, json::object{{"ok", true}, {"data", *saved}});
}

}  // namespace

void registerFileRoutes() {
  handle("/api/files/download", withAuth(handleFileDownload));
  handle("/api/files/upload", withAuth(handleFileUpload));
}

}  // namespace zv
