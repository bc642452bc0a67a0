// The backup actions and the download route over HTTP against the built panel in demo mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/demo_panel.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The tests compare with counts and ids taken from the panel while they run, and look up rows by
// what create returned, so they do not depend on how many sample copies there are.
class BackupsAPI : public zvtest::DemoSuite<BackupsAPI> {
 protected:
  // The id goes into the query string unescaped. Callers can therefore send percent-encoded text
  // such as %2F exactly as written, but an ordinary id has to be valid in a URL already.
  zvtest::Reply download(const std::string& id, std::vector<std::string> headers = {}) {
    return demo->get("/api/backups/download?id=" + id, std::move(headers));
  }
  // Runs backups.create for one site and waits until it is no longer running; the new row.
  json::object create(const std::string& site, const std::string& kind) {
    // Taken before the copy starts. An empty running list alone would also be seen if the copy
    // ended without leaving a row, so the wait below needs the list to have grown too.
    size_t before = data("backups.list").at("rows").as_array().size();
    // The body is put together by plain concatenation, so site and kind must hold no quotes or
    // backslashes.
    EXPECT_EQ(data("backups.create", R"({"site":")" + site + R"(","kind":")" + kind + R"("})"),
              json::value("started"));
    json::object list;
    EXPECT_TRUE(zvtest::eventually([&] {
      list = data("backups.list").as_object();
      return list.at("running").as_array().empty() && list.at("rows").as_array().size() > before;
    })) << "the copy of "
        << site << " did not end: " << json::serialize(list);
    // Rows come newest first, so the copy just made is at index 0.
    return list.at("rows").as_array().at(0).as_object();
  }
};

TEST_F(BackupsAPI, ListShowsTheSampleCopiesNewestFirstAndTheSettings) {
  auto list = data("backups.list").as_object();
  auto rows = list.at("rows").as_array();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(list.at("dir"), "/var/backups/zenivolta");
  EXPECT_TRUE(list.at("running").is_array());
  // Neighbours are compared as text, which equals order in time as long as the timestamps share
  // one fixed-width format. Equal stamps are accepted.
  for (size_t i = 1; i < rows.size(); i++)
    EXPECT_GE(rows[i - 1].at("created").as_string(), rows[i].at("created").as_string());
  auto s = list.at("settings").as_object();
  EXPECT_TRUE(s.contains("daily") && s.contains("keep") && s.contains("hour"));
}

TEST_F(BackupsAPI, CreateRecordsACopyAndJournalsItsEnd) {
  // A site the panel does not know is refused by the call itself.
  EXPECT_EQ(error("backups.create", R"({"site":"nope.example"})"), "Выберите сайт");
  // A kind outside the set starts nothing (older builds kept it and made a full copy).
  const size_t rowsBefore = data("backups.list").at("rows").as_array().size();
  // The match is exact: "FULL" is refused although "full" is a valid kind.
  for (const char* kind : {"weird", "FULL", "db;rm -rf /"})
    EXPECT_EQ(
        error("backups.create", std::string(R"({"site":"example.com","kind":")") + kind + R"("})"),
        "Неизвестный вид копии")
        << kind;
  // An error reply does not prove that no copy began, so both the running list and the number of
  // rows are checked.
  EXPECT_TRUE(data("backups.list").at("running").as_array().empty());
  EXPECT_EQ(data("backups.list").at("rows").as_array().size(), rowsBefore);
  // An empty kind is accepted and recorded as "full", as the row shows below.
  auto row = create("example.com", "");
  EXPECT_EQ(row.at("site"), "example.com");
  EXPECT_EQ(row.at("kind"), "full");
  EXPECT_EQ(row.at("auto"), false);
  std::string id(row.at("id").as_string());
  EXPECT_EQ(std::string(row.at("file").as_string()),
            "/var/backups/zenivolta/example.com_" + id + ".tar.gz");
  std::string ops;
  // The journal is polled separately: a finished row in backups.list does not prove that the
  // closing line has reached ops.jsonl.
  EXPECT_TRUE(zvtest::eventually([&] {
    ops = zvtest::readText(panel->home() + "/var/ops.jsonl");
    return ops.find("Резервная копия (готово)") != std::string::npos;
  }));
  // The literal needs the x delimiter because its text contains a closing bracket followed by a
  // quote, after "готово", which would end a plain raw string there.
  const std::string done =
      R"x("action":"Резервная копия (готово)","object":"example.com","status":"ok")x";
  EXPECT_NE(ops.find(done), std::string::npos) << ops;
  EXPECT_NE(ops.find(R"("action":"Резервная копия: создание")"), std::string::npos);
}

TEST_F(BackupsAPI, DownloadServesRangesAndConditions) {
  auto row = create("shop.example.com", "files");
  std::string id(row.at("id").as_string());
  std::string body;
  // The test writes its own archive content, 5000 letters repeating every 26, so a slice from a
  // wrong offset shows up as different text. Byte 10, for example, is "k".
  for (int i = 0; i < 5000; i++) body += char('a' + i % 26);
  // The row holds an absolute path as a real server would have it; in demo mode that path lies
  // below root().
  fs::path file = root() + std::string(row.at("file").as_string());
  fs::create_directories(file.parent_path());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the first download reads it.
  std::ofstream(file) << body;

  auto whole = download(id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, body);
  EXPECT_EQ(whole.header("content-type"), "application/gzip");
  EXPECT_EQ(whole.header("content-disposition"),
            "attachment; filename=shop.example.com_" + id + ".tar.gz");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");

  // Both ends of a byte range are inclusive, so 10-19 is ten bytes, "k" to "t".
  auto part = download(id, {"Range: bytes=10-19"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, body.substr(10, 10));
  EXPECT_EQ(part.header("content-range"), "bytes 10-19/5000");
  // A range without a start counts from the end: the last 7 of 5000 bytes begin at offset 4993.
  auto tail = download(id, {"Range: bytes=-7"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, body.substr(4993));
  // Without an end the range runs to the last byte, here offsets 4990 to 4999.
  auto open = download(id, {"Range: bytes=4990-"});
  EXPECT_EQ(open.body, body.substr(4990));
  // Offsets stop at 4999, so 5000 is the first start that cannot be served. The 416 reply names
  // the full size in place of a range.
  auto beyond = download(id, {"Range: bytes=5000-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */5000");
  // The If-Range date is not the file's modification time, so the range is dropped and the whole
  // file comes back with 200. A client joining parts of two different archives would otherwise get
  // a broken one.
  auto stale = download(id, {"Range: bytes=0-9", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.size(), body.size());
  // Sending back the server's own Last-Modified value means nothing has changed, so the reply
  // carries no body.
  auto same = download(id, {"If-Modified-Since: " + whole.header("last-modified")});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  // The download helper does GET requests, so HEAD goes through the panel directly and has to
  // bring the session cookie itself.
  auto head = panel->request("HEAD", "/api/backups/download?id=" + id, "", {"Cookie: " + cookie});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "5000");

  // A link put where the archive belongs is not followed.
  fs::remove(file);
  // The link's target exists, so the 404 comes from the path being a link and not from a missing
  // file.
  fs::create_symlink("/etc/passwd", file);
  EXPECT_EQ(download(id).status, 404);
}

TEST_F(BackupsAPI, DownloadRefusesStrangersAndHostileIDs) {
  // With a session this same id gives 404 further down, so 401 here shows that the session is
  // checked before the copy is looked up.
  auto anon = panel->request("GET", "/api/backups/download?id=b1");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, "auth\n");
  for (std::string id :
       {"", "nope", "..%2F..%2Fetc%2Fpasswd", "b1%00", "b1/../b2", "%2Fetc%2Fpasswd"}) {
    // Two of these start with the real id b1. If the lookup cut the id at the zero byte, the reply
    // would be the missing-file text checked below instead of "not found".
    auto r = download(id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, "not found\n") << id;
  }
  // A sample copy without a file.
  auto r = download("b1");
  // Same status as an unknown id but another text: the record exists, its archive does not.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Файл копии не найден\n");
}

TEST_F(BackupsAPI, RestoreAndDelete) {
  EXPECT_EQ(error("backups.restore", R"({"id":"nope"})"), "Копия не найдена");
  EXPECT_EQ(error("backups.restore", R"({"id":"b1"})"), "Файл копии не найден");
  EXPECT_EQ(error("backups.delete", R"({"id":"../x"})"), "Копия не найдена");
  auto row = create("api.example.com", "db");
  std::string id(row.at("id").as_string());
  EXPECT_TRUE(call("backups.restore", R"({"id":")" + id + R"("})").contains("ok"));
  // An archive is put at the row's path so that deletion has a file to remove; the checks after it
  // want both the file and the row gone.
  fs::path file = root() + std::string(row.at("file").as_string());
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  EXPECT_TRUE(call("backups.delete", R"({"id":")" + id + R"("})").contains("ok"));
  EXPECT_FALSE(fs::exists(file));
  auto list = data("backups.list");
  for (const auto& r : list.at("rows").as_array())
    EXPECT_NE(std::string(r.at("id").as_string()), id);
}

TEST_F(BackupsAPI, SettingsBounds) {
  // The refused values lie one step outside each limit: 0 and 61 for keep, -1 and 24 for hour.
  EXPECT_EQ(error("backups.settings", R"({"daily":true,"keep":0,"hour":3})"),
            "Хранить от 1 до 60 копий");
  EXPECT_EQ(error("backups.settings", R"({"daily":true,"keep":61,"hour":3})"),
            "Хранить от 1 до 60 копий");
  EXPECT_EQ(error("backups.settings", R"({"daily":true,"keep":5,"hour":24})"), "Час от 0 до 23");
  EXPECT_EQ(error("backups.settings", R"({"daily":true,"keep":5,"hour":-1})"), "Час от 0 до 23");
  // Hour 0 is midnight and must be stored as given, not treated as a missing value.
  EXPECT_TRUE(call("backups.settings", R"({"daily":true,"keep":5,"hour":0})").contains("ok"));
  auto s = data("backups.list").at("settings").as_object();
  EXPECT_EQ(s.at("daily"), true);
  EXPECT_EQ(s.at("keep"), 5);
  EXPECT_EQ(s.at("hour"), 0);
}

TEST_F(BackupsAPI, StorageSettings) {
  // Never filled in: explicit TLS is what the form starts with.
  EXPECT_EQ(data("backups.ftp.get").at("ftp").at("tls"), true);
  EXPECT_EQ(error("backups.ftp.save", R"({"target":"cloud"})"), "Неверное место хранения");
  EXPECT_EQ(error("backups.ftp.save", R"({"target":"ftp","ftp":{"host":"","user":"u"}})"),
            "Укажите сервер и логин FTP");
  // In the raw string \n stays two characters, so it reaches the server as a JSON escape and
  // becomes a real line break in the password.
  EXPECT_EQ(error("backups.ftp.save",
                  R"({"target":"ftp","ftp":{"host":"h.example","user":"u","pass":"a\nb"}})"),
            "Пробелы и переводы строк в параметрах FTP не допускаются");
  // Target "both" includes FTP, so its address is checked just as for "ftp".
  EXPECT_EQ(error("backups.ftp.save",
                  R"({"target":"both","ftp":{"host":"h/x@y","user":"u","pass":"p"}})"),
            "Неверный адрес FTP-сервера: h/x@y");
  // Blanks do not block a local target, and no test runs for it.
  EXPECT_TRUE(call("backups.ftp.save", R"({"target":"local","ftp":{"host":"a b","user":"u"}})")
                  .contains("ok"));
  EXPECT_EQ(
      data(
          "backups.ftp.save",
          R"({"target":"ftp","test":true,"ftp":{"host":"ftps://h.example","user":"u","pass":"pw1234"}})"),
      json::value("Подключение работает"));
  EXPECT_EQ(data("backups.ftp.get").at("target"), "local");  // a test saves nothing
  // The host is sent with a scheme and a trailing blank; the value read back below is the bare
  // "h.example".
  EXPECT_TRUE(
      call(
          "backups.ftp.save",
          R"({"target":"both","ftp":{"host":"ftps://h.example ","port":0,"user":"u","pass":"pw1234","dir":"/bk/","tls":true}})")
          .contains("ok"));
  auto got = data("backups.ftp.get").as_object();
  EXPECT_EQ(got.at("target"), "both");
  auto f = got.at("ftp").as_object();
  EXPECT_EQ(f.at("host"), "h.example");
  // The reply shows a fixed mask where the password would be, so the form has nothing else to send
  // back.
  EXPECT_EQ(f.at("pass"), "••••••");
  // Saving the form as shown keeps the stored password.
  f["pass"] = "••••••";
  EXPECT_TRUE(
      call("backups.ftp.save", json::serialize(json::object{{"target", "both"}, {"ftp", f}}))
          .contains("ok"));
  // The API answers with the mask, so the state file is read to see that the real password
  // survived and the mask was not stored over it.
  std::string stateText = zvtest::readText(panel->home() + "/etc/state.json");
  EXPECT_NE(stateText.find(R"("pass": "pw1234")"), std::string::npos);
  // A form that does not mention TLS asks for it; plain FTP stays possible when chosen.
  EXPECT_TRUE(call("backups.ftp.save",
                   R"({"target":"both","ftp":{"host":"h.example","user":"u","pass":"pw1234"}})")
                  .contains("ok"));
  EXPECT_EQ(data("backups.ftp.get").at("ftp").at("tls"), true);
  EXPECT_TRUE(call("backups.ftp.save",
                   R"({"target":"both","ftp":{"host":"h.example","user":"u","tls":false}})")
                  .contains("ok"));
  EXPECT_EQ(data("backups.ftp.get").at("ftp").at("tls"), false);
  EXPECT_TRUE(call("backups.ftp.save", R"({"target":"local"})").contains("ok"));
}

}  // namespace
