// The file manager over HTTP against the built panel in demo mode: the actions inside the demo
// root, and the download and upload routes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/demo_panel.h"
#include "support/files.h"

namespace {

using zv::testing_files::slurp;

namespace json = boost::json;
namespace fs = std::filesystem;

// Writes a file straight to disk, past the panel. The parent folders come first because ofstream
// does not create them and would fail without a word. Binary mode and the string's own length keep
// NUL bytes intact, and an existing file is overwritten.
void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class FilesAPI : public zvtest::DemoSuite<FilesAPI> {
 protected:
  // Maps panel paths to real ones: "/var/www/shop" in the panel is root() / "var/www/shop" here.
  // The right side must not begin with a slash, or fs::path drops the root and the test would
  // touch the machine's real folder.
  static fs::path root() { return demo->root(); }

  // Builds the multipart body by hand so that a test can send odd file names and leave out the
  // guard header or the cookie. Nothing is escaped: a quote in a file name would end the header
  // value early, and `dir` must already be fit for a URL.
  zvtest::Reply upload(const std::string& dir,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       bool guard = true, bool withCookie = true) {
    const std::string b = "zvtestboundary";
    std::string body;
    // The line break after the content belongs to the next delimiter, not to the file, so "x"
    // arrives as one byte.
    for (const auto& [name, content] : files)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
              "\"\r\n\r\n" + content + "\r\n";
    // The two extra dashes mark the end of the form; the cut-short upload further down leaves this
    // line out.
    body += "--" + b + "--\r\n";
    std::vector<std::string> h{"Content-Type: multipart/form-data; boundary=" + b};
    if (guard) h.push_back("X-Zenivolta: 1");
    if (withCookie) h.push_back("Cookie: " + cookie);
    return panel->request("POST", "/api/files/upload?path=" + dir, body, h);
  }
  // The query is appended as it is, so callers percent-encode names themselves. Extra headers
  // carry the range and date conditions.
  zvtest::Reply download(const std::string& query, std::vector<std::string> h = {}) {
    return demo->get("/api/files/download?path=" + query, std::move(h));
  }
};

}  // namespace

TEST_F(FilesAPI, ListingStartsInVarWwwAndRefusesBadPaths) {
  auto d = demo->data("files.list", "{}").as_object();
  EXPECT_EQ(d.at("path"), "/var/www");
  std::vector<std::string> names;
  for (const auto& r : d.at("rows").as_array()) names.emplace_back(r.at("name").as_string());
  // Vectors compare in order, so this fixes the sequence as well as the names, and one more entry
  // in /var/www fails it. The download test puts a FIFO in that folder.
  EXPECT_EQ(names, (std::vector<std::string>{"example", "shop"}));
  EXPECT_EQ(d.at("rows").as_array()[0].at("dir"), true);

  EXPECT_EQ(demo->error("files.list", R"({"path":"var/www"})"), "Неверный путь");
  EXPECT_EQ(demo->error("files.list", R"({"path":"/var/www\u0000/x"})"), "Неверный путь");
  EXPECT_TRUE(demo->error("files.list", R"({"path":"/nowhere"})")
                  .starts_with("Не удалось открыть /nowhere: "));
  // ".." is resolved lexically, but the demo root still holds everything.
  auto up = demo->data("files.list", R"({"path":"/var/www/../../.."})").as_object();
  // Two ".." climb from /var/www to the root, and the third has nowhere further to go.
  EXPECT_EQ(up.at("path"), "/");
}

// The steps build on each other: the folder made first holds each file used later, and the last
// delete removes it with what is left inside.
TEST_F(FilesAPI, EditingCycleInsideTheDemoRoot) {
  const std::string dir = "/var/www/shop/data/www/cycle";
  ASSERT_TRUE(demo->call("files.mkdir", R"({"path":"/var/www/shop/data/www","name":"cycle"})")
                  .contains("ok"));
  EXPECT_EQ(demo->error("files.mkdir", R"({"path":"/var/www","name":"../x"})"), "Неверное имя");
  // Making the same folder again must be reported; only the presence of an error is checked, not
  // its wording.
  EXPECT_FALSE(
      demo->error("files.mkdir", R"({"path":"/var/www/shop/data/www","name":"cycle"})").empty());
  // Each raw literal ends at its first )" pair, so the first piece yields {"path":" and the folder
  // is joined in before the next piece closes the quote.
  demo->data("files.create", R"({"path":")" + dir + R"(","name":"a.txt"})");
  // Creating over an existing file has to fail instead of emptying it.
  EXPECT_FALSE(demo->error("files.create", R"({"path":")" + dir + R"(","name":"a.txt"})").empty());
  demo->data("files.write", R"({"path":")" + dir + R"(/a.txt","text":"Привет"})");
  EXPECT_EQ(demo->data("files.read", R"({"path":")" + dir + R"(/a.txt"})").at("text"), "Привет");
  // Reading from disk as well shows that the text landed under the demo root, not just that the
  // panel returns what it was given.
  EXPECT_EQ(slurp(root() / "var/www/shop/data/www/cycle/a.txt"), "Привет");

  // The length is given because a plain literal would stop at the NUL and lose the third byte.
  put(root() / "var/www/shop/data/www/cycle/bin", std::string("\xff\xfe\x00", 3));
  EXPECT_EQ(demo->error("files.read", R"({"path":")" + dir + R"(/bin"})"), "Это не текстовый файл");
  // One byte over the limit: 3 * 1024 * 1024 is 3145728. The file of exactly that size below must
  // still be read whole.
  put(root() / "var/www/shop/data/www/cycle/big", std::string(3145729, 'a'));
  EXPECT_EQ(demo->error("files.read", R"({"path":")" + dir + R"(/big"})"),
            "Файл больше 3 МБ — скачайте его");
  put(root() / "var/www/shop/data/www/cycle/exact", std::string(3145728, 'a'));
  EXPECT_EQ(
      demo->data("files.read", R"({"path":")" + dir + R"(/exact"})").at("text").as_string().size(),
      3145728u);

  // The target exists from the size check above, so a rename must refuse to overwrite it.
  EXPECT_EQ(demo->error("files.rename", R"({"path":")" + dir + R"(/a.txt","to":"big"})"),
            dir + "/big уже существует");
  // A new name is either a bare name in the same folder or, as in the next call, an absolute path
  // that moves the file; "x/y" is neither.
  EXPECT_EQ(demo->error("files.rename", R"({"path":")" + dir + R"(/a.txt","to":"x/y"})"),
            "Неверное имя");
  demo->data("files.rename", R"({"path":")" + dir + R"(/a.txt","to":"/var/www/shop/moved.txt"})");
  EXPECT_TRUE(fs::exists(root() / "var/www/shop/moved.txt"));

  EXPECT_EQ(demo->error("files.delete", R"({"paths":["/etc"]})"), "Нельзя удалить /etc");
  // The message names the folder without its trailing slash, so adding one does not get past the
  // check.
  EXPECT_EQ(demo->error("files.delete", R"({"paths":["/var/www/"]})"), "Нельзя удалить /var/www");
  EXPECT_EQ(demo->error("files.delete", R"({"paths":["/usr/local"]})"),
            "Нельзя удалить /usr/local");
  // The list mixes a folder that still has files in it, a single file and a path that does not
  // exist; the missing one must not keep the folder from being removed.
  demo->data("files.delete",
             R"({"paths":[")" + dir + R"(","/var/www/shop/moved.txt","/var/www/shop/none"]})");
  EXPECT_FALSE(fs::exists(root() / "var/www/shop/data/www/cycle"));
}

// Outside a site user's home (and in demo mode, which has no real users, everywhere) write and
// chmod refuse a link at the final name, so nothing is written or changed where it points;
// the same actions through a linked parent folder never leave the link's own folder.
TEST_F(FilesAPI, WriteAndChmodRefuseALinkAtTheFinalName) {
  put(root() / "outside/target", "original");
  // Sets the mode outright, since the umask would otherwise decide it, and the comparison at the
  // end needs a known value.
  fs::permissions(root() / "outside/target", fs::perms(0644));
  fs::create_directories(root() / "srv");
  fs::create_symlink(root() / "outside/target", root() / "srv/link");
  EXPECT_EQ(demo->error("files.write", R"({"path":"/srv/link","text":"pwned"})"),
            "/srv/link — символическая ссылка: откройте файл, на который она указывает");
  // Mode and owner are tried in separate calls, so a check on one cannot hide a gap in the other.
  EXPECT_EQ(demo->error("files.chmod", R"({"paths":["/srv/link"],"mode":"0777"})"),
            "/srv/link — символическая ссылка: права и владельца меняют у самого файла или папки");
  EXPECT_EQ(demo->error("files.chmod", R"({"paths":["/srv/link"],"owner":"shop"})"),
            "/srv/link — символическая ссылка: права и владельца меняют у самого файла или папки");
  EXPECT_EQ(slurp(root() / "outside/target"), "original");
  EXPECT_EQ(fs::status(root() / "outside/target").permissions(), fs::perms(0644));
  // status() above follows links while is_symlink() looks at the link itself, so together they
  // show that neither the target nor the link was changed.
  EXPECT_TRUE(fs::is_symlink(root() / "srv/link"));
  // A real file beside it is still written.
  demo->data("files.write", R"({"path":"/srv/plain","text":"ok"})");
  EXPECT_EQ(slurp(root() / "srv/plain"), "ok");
}

TEST_F(FilesAPI, CommandActionsCheckInputAndChangeNothingInDemo) {
  // Four digits are not enough: 9 is no octal digit.
  EXPECT_EQ(demo->error("files.chmod", R"({"paths":["/var/www/shop"],"mode":"0999"})"),
            "Права в виде 0644");
  // chown would take a value starting with dashes as an option, and --reference copies the owner
  // from another file.
  EXPECT_EQ(demo->error("files.chmod", R"({"paths":["/var/www/shop"],"owner":"--reference=/"})"),
            "Неверный владелец");
  demo->data("files.chmod",
             R"({"paths":["/var/www/shop"],"mode":"0700","owner":"shop","recursive":true})");
  EXPECT_EQ(demo->error("files.extract", R"({"path":"/var/www/shop/a.rar"})"),
            "Поддерживаются zip, tar, tar.gz, tar.bz2, tar.xz, gz");
  demo->data("files.extract", R"({"path":"/var/www/shop/a.zip"})");
  EXPECT_EQ(demo->error("files.compress", R"({"paths":[]})"), "Не выбраны файлы");
  EXPECT_EQ(demo->error("files.compress", R"({"paths":["/var/www/shop"],"name":"a/b.zip"})"),
            "Неверное имя архива");
  // The parents differ, /var/www against /etc, while an archive is made from names within one
  // folder.
  EXPECT_EQ(demo->error("files.compress", R"({"paths":["/var/www/shop","/etc/x"]})"),
            "Файлы должны быть в одной папке");
  demo->data("files.compress",
             R"({"paths":["/var/www/shop","/var/www/example"],"name":"all.zip"})");
  demo->data("files.copy", R"({"paths":["/var/www/shop"],"to":"/tmp"})");
  // Neither the archive nor the copy appears, because demo mode only logs the commands.
  EXPECT_FALSE(fs::exists(root() / "var/www/all.zip"));
  EXPECT_FALSE(fs::exists(root() / "tmp/shop"));
  // The names travel as arguments through "$@", not as part of the command text, and the ./ in
  // front keeps a name that starts with a dash from being read as an option.
  EXPECT_NE(panel->log().find("zip -rqy \"$@\" zenivolta /var/www all.zip ./shop ./example"),
            std::string::npos)
      << panel->log();
}

TEST_F(FilesAPI, UploadGuardsStreamsAndJournals) {
  // The cookie alone is not enough without the guard header (400), nor the guard header without
  // the cookie (401).
  EXPECT_EQ(upload("/var/www/shop", {{"a.txt", "x"}}, false).status, 400);
  EXPECT_EQ(upload("/var/www/shop", {{"a.txt", "x"}}, true, false).status, 401);

  // A link a site user planted at the target name is replaced, never written through.
  put(root() / "outside/secret", "secret");
  fs::create_symlink(root() / "outside/secret", root() / "var/www/shop/planted");
  const std::string big(1 << 20, 'z');
  // Only the last part of a sent name counts, so "../../planted" lands on the link inside shop.
  // The second file tries a non-Latin name with a space and a body of 1 MiB.
  auto r = upload("/var/www/shop", {{"../../planted", "new"}, {"Отчёт 1.bin", big}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"data\":2}\n");
  EXPECT_EQ(slurp(root() / "outside/secret"), "secret");
  EXPECT_EQ(slurp(root() / "var/www/shop/planted"), "new");
  EXPECT_EQ(slurp(root() / "var/www/shop/Отчёт 1.bin"), big);
  auto journal = slurp(panel->home() + "/var/ops.jsonl");
  // The number in brackets is the count of files stored, the same 2 as in the answer.
  const std::string entry =
      "\"action\":\"Файлы: загрузка\",\"object\":\"/var/www/shop (2)\",\"status\":\"ok\"";
  EXPECT_NE(journal.find(entry), std::string::npos) << journal;

  // Here the last part is itself "..", which leaves no usable file name.
  r = upload("/var/www/shop", {{"..", "x"}});
  EXPECT_EQ(r.body, "{\"error\":\"Неверное имя файла\"}\n");
  r = upload("relative", {{"a", "x"}});
  EXPECT_EQ(r.body, "{\"error\":\"Неверный путь\"}\n");
  r = upload("/var/www/missing", {{"a", "x"}});
  EXPECT_NE(r.body.find("no such file or directory"), std::string::npos) << r.body;

  // A body cut short keeps nothing of the unfinished file.
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut\"\r\n\r\nhalf";
  auto cut = panel->request(
      "POST", "/api/files/upload?path=/var/www/shop", body,
      {"Content-Type: multipart/form-data; boundary=b", "X-Zenivolta: 1", "Cookie: " + cookie});
  EXPECT_NE(cut.body.find("error"), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "var/www/shop/cut"));
  // Looks for leftover temporary files too, since the missing final name alone would not show that
  // the partial data was removed.
  for (const auto& e : fs::directory_iterator(root() / "var/www/shop"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".zenivolta-upload")) << e.path();
}

TEST_F(FilesAPI, DownloadRangesDatesAndNames) {
  // Twenty bytes, with the digits at offsets 0 to 9, so the expected ranges can be read off the
  // text.
  const std::string content = "0123456789abcdefghij";
  put(root() / "var/www/example/Мой файл.txt", content);
  const std::string path = "/var/www/example/%D0%9C%D0%BE%D0%B9%20%D1%84%D0%B0%D0%B9%D0%BB.txt";

  EXPECT_EQ(panel->request("GET", "/api/files/download?path=" + path).status, 401);
  auto whole = download(path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("content-disposition"),
            "attachment; filename*=UTF-8''%D0%9C%D0%BE%D0%B9%20%D1%84%D0%B0%D0%B9%D0%BB.txt");
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");

  // Both ends of a range are included, so 5-9 is five bytes.
  auto part = download(path, {"Range: bytes=5-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "56789");
  EXPECT_EQ(part.header("content-range"), "bytes 5-9/20");
  // A range without a start counts from the end: the last 3 of 20 bytes are 17 to 19.
  auto tail = download(path, {"Range: bytes=-3"});
  EXPECT_EQ(tail.body, "hij");
  // The last valid offset is 19, so 20 is the first that cannot be served; the answer still
  // reports the full size.
  auto beyond = download(path, {"Range: bytes=20-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */20");

  const std::string lm = whole.header("last-modified");
  // Stops here when the header is missing, as the next request would otherwise send an empty date.
  ASSERT_FALSE(lm.empty());
  auto same = download(path, {"If-Modified-Since: " + lm});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // The file is newer than this date, so it is sent again in full.
  EXPECT_EQ(download(path, {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}).status, 200);
  // An outdated If-Range sends the whole file instead of the range.
  auto stale = download(path, {"Range: bytes=0-1", "If-Range: Sun, 06 Nov 1994 08:49:37 GMT"});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, content);

  EXPECT_EQ(download("/var/www").status, 400);
  EXPECT_EQ(download("/var/www").body, "Это папка\n");
  EXPECT_EQ(download("/var/www/none").status, 404);
  EXPECT_EQ(download("var/www").status, 400);
  EXPECT_EQ(download("/var/www/%00x").status, 400);
  // Must succeed, or the next check would meet a missing file and get 404. Opening a FIFO for
  // reading normally waits until a writer appears.
  ASSERT_EQ(mkfifo((root() / "var/www/fifo").c_str(), 0600), 0);
  EXPECT_EQ(download("/var/www/fifo").status, 400);  // never blocks on a FIFO
}
