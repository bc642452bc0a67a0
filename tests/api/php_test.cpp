// The php.* actions over HTTP against the built panel in demo mode, as the console calls them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace json = boost::json;

// Starts the panel in demo mode in a scratch TMPDIR and speaks plain HTTP to it.
class DemoPanel {
 public:
  DemoPanel() {
    const char* bin = std::getenv("ZV_BINARY");
    if (!bin) return;
    char tmpl[] = "/tmp/zv-api-php-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = freePort();
    if (spawn({bin, "-demo", "passwd", password_}) == 0) return;
    waitpid(pid_, nullptr, 0);
    pid_ = spawn({bin, "-demo", "-http", "-listen", "127.0.0.1:" + std::to_string(port_)});
    for (int i = 0; i < 200 && request("GET", "/", "", "").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string login =
        request("POST", "/api/login", R"({"user":"admin","password":")" + password_ + R"("})", "");
    auto p = login.find("zenivolta_sid=");
    if (p != std::string::npos) cookie_ = login.substr(p, login.find(';', p) - p);
  }
  ~DemoPanel() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return !cookie_.empty(); }

  // The envelope of an action: {"ok": true, "data": ...} or {"error": ...}.
  json::object call(const std::string& action, const std::string& body) {
    std::string raw = request("POST", "/api/" + action, body, cookie_);
    auto p = raw.find("\r\n\r\n");
    if (p == std::string::npos) return {};
    boost::system::error_code ec;
    json::value v = json::parse(raw.substr(p + 4), ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }
  json::value data(const std::string& action, const std::string& body) {
    auto o = call(action, body);
    EXPECT_TRUE(o.contains("ok")) << action << " " << body << ": " << json::serialize(o);
    return o.contains("data") ? o["data"] : json::value();
  }
  std::string error(const std::string& action, const std::string& body) {
    auto o = call(action, body);
    return o.contains("error") ? std::string(o["error"].as_string()) : "";
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string cookie_;
  std::string password_ = "demo-pass-" + std::to_string(getpid());

  static int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }

  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = {"TMPDIR=" + dir_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    pid_ = pid;
    return pid;
  }

  std::string request(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& cookie) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return "";
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Content-Type: application/json\r\nX-Zenivolta: 1\r\nConnection: close\r\n" +
                      (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = write(s, req.data() + off, req.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(s);
    return out;
  }
};

class PHPAPI : public ::testing::Test {
 protected:
  static DemoPanel* panel;
  static void SetUpTestSuite() { panel = new DemoPanel(); }
  static void TearDownTestSuite() { delete panel; }
  void SetUp() override {
    ASSERT_NE(std::getenv("ZV_BINARY"), nullptr) << "ZV_BINARY is not set";
    ASSERT_TRUE(panel->ready()) << "the demo panel did not start or refused the login";
  }

  json::object row(const std::string& version) {
    for (const auto& r : panel->data("php.list", "{}").as_array())
      if (r.as_object().at("version").as_string() == version) return r.as_object();
    ADD_FAILURE() << "no row " << version;
    return {};
  }
};
DemoPanel* PHPAPI::panel = nullptr;

TEST_F(PHPAPI, ListShowsTheDemoVersions) {
  json::array rows = panel->data("php.list", "{}").as_array();
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front().at("version"), "8.5");
  EXPECT_EQ(rows.back().at("version"), "5.6");
  int defaults = 0;
  for (const auto& r : rows) {
    const auto& o = r.as_object();
    bool installed = o.at("installed").as_bool();
    EXPECT_EQ(installed, o.at("version") == "8.2" || o.at("version") == "8.3") << o;
    EXPECT_EQ(o.contains("active"), installed) << o;
    if (o.at("default").as_bool()) {
      ++defaults;
      EXPECT_TRUE(installed);
    }
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_GE(row("8.3").at("sites").as_int64(), 1);  // the sample sites run PHP
}

TEST_F(PHPAPI, InstallRunsInTheBackground) {
  EXPECT_EQ(panel->error("php.install", R"({"version":"9.0"})"), "Неизвестная версия PHP");
  EXPECT_EQ(panel->error("php.install", R"({"version":"8.1; reboot"})"), "Неизвестная версия PHP");
  EXPECT_TRUE(panel->error("php.install", R"({"version":81})").starts_with("неверный запрос"));
  EXPECT_EQ(panel->data("php.install", R"({"version":"8.1"})"), "started");
  std::string job = "running";
  for (int i = 0; i < 100 && job == "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    job = std::string(row("8.1").at("job").as_string());
  }
  EXPECT_EQ(job, "");  // nothing runs in demo mode, so the installation succeeds
  EXPECT_FALSE(row("8.1").at("installed").as_bool());
}

TEST_F(PHPAPI, RemoveDefaultRestart) {
  std::string inUse = panel->error("php.remove", R"({"version":"8.3"})");
  EXPECT_TRUE(inUse.starts_with("PHP 8.3 используется сайтом ")) << inUse;
  EXPECT_EQ(panel->error("php.remove", R"({"version":"4.4"})"), "Неизвестная версия PHP");
  EXPECT_TRUE(panel->data("php.remove", R"({"version":"7.4"})").is_null());

  EXPECT_EQ(panel->error("php.default", R"({"version":"8.1"})"), "PHP 8.1 не установлен");
  EXPECT_TRUE(panel->data("php.default", R"({"version":"8.2"})").is_null());
  EXPECT_TRUE(row("8.2").at("default").as_bool());
  EXPECT_FALSE(row("8.3").at("default").as_bool());

  EXPECT_TRUE(panel->data("php.restart", R"({"version":"8.3"})").is_null());
  EXPECT_EQ(panel->error("php.restart", R"({"version":"8.3-fpm nginx"})"),
            "Неизвестная версия PHP");
}

TEST_F(PHPAPI, IniAndExtensions) {
  EXPECT_EQ(panel->error("php.ini", R"({"version":"5.6"})"), "PHP 5.6 не установлен");
  EXPECT_EQ(panel->error("php.ini.save", R"({"version":"5.6","values":{}})"),
            "PHP 5.6 не установлен");
  EXPECT_EQ(panel->error("php.ext", R"({"version":"5.6","ext":"redis"})"), "PHP 5.6 не установлен");

  json::object ini = panel->data("php.ini", R"({"version":"8.3"})").as_object();
  EXPECT_EQ(ini.at("keys").as_array().size(), 10u);
  EXPECT_EQ(ini.at("values").as_object().size(), 10u);
  EXPECT_EQ(ini.at("modules"), json::array());  // PHP is not asked in demo mode
  EXPECT_EQ(ini.at("ini"), "/etc/php/8.3/fpm/php.ini");
  EXPECT_EQ(ini.at("extras").as_array().size(), 14u);

  EXPECT_TRUE(
      panel
          ->data(
              "php.ini.save",
              R"({"version":"8.3","values":{"memory_limit":"512M","display_errors":"On\nx=1","zend_extension":"/tmp/x.so"}})")
          .is_null());
  json::object values = panel->data("php.ini", R"({"version":"8.3"})").at("values").as_object();
  EXPECT_EQ(values.at("memory_limit"), "512M");
  EXPECT_EQ(values.at("display_errors"), "");
  EXPECT_FALSE(values.contains("zend_extension"));

  EXPECT_EQ(panel->error("php.ext", R"({"version":"8.3","ext":"evil"})"), "Неизвестный модуль");
  EXPECT_EQ(panel->error("php.ext", R"({"version":"8.3","ext":"redis","remove":true,"x":1})"), "");
  EXPECT_TRUE(panel->data("php.ext", R"({"version":"8.3","ext":"redis"})").is_null());
}

}  // namespace
