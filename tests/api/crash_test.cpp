// Crash safety: clients change the state while the panel is killed with SIGKILL at random
// moments and started again on the same home. After every kill the state file must parse and
// hold every change that was answered "ok"; after every start the jobs that were running must
// read as failed and the finished ones as they ended.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "support/client.h"
#include "support/eventually.h"

using namespace zvtest;
namespace json = boost::json;

namespace {

constexpr int kChanges = 1000;  // state-changing requests over the whole run
constexpr int kClients = 4;
const std::string kZone = "crash.example";
const std::string kRestarted =
    "Панель была перезапущена. Проверьте состояние службы и повторите операцию.";

// What the clients know of one record: answered "ok" (so it must be there, or must be gone
// after an answered delete), or sent without an answer (either outcome is allowed).
enum class Known { present, absent, unknown };

struct Record {
  std::string name;
  std::string id;
  Known known = Known::unknown;
};

// One action's envelope; null when no whole answer came (the panel was killed).
json::value call(Panel& p, const std::string& cookie, const std::string& action,
                 const std::string& body) {
  try {
    Reply r = p.call(action, body, cookie);
    if (r.status == 0) return nullptr;
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    // Cut off by the kill: no answer either.
    if (ec && r.status == 200) return nullptr;
    if (ec || !v.is_object()) return json::object{{"status", r.status}, {"raw", r.body}};
    return v;
  } catch (const std::exception&) {
    return nullptr;  // connection refused: the panel is down
  }
}

bool answeredOK(const json::value& v) {
  return v.is_object() && v.as_object().contains("ok") && v.at("ok") == true;
}

std::string crashStr(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "";
}

class Crash : public ::testing::Test {
 protected:
  Panel panel;
  std::string cookie;
  std::mutex mu;
  std::vector<Record> records;  // mu
  std::atomic<int> sent{0};
  int kills = 0;

  std::string statePath() const { return panel.home() + "/etc/state.json"; }

  // The records of the test zone in the state file, by name; fails the test when the file
  // does not parse.
  std::map<std::string, std::string> recordsOnDisk() {
    std::string text = readText(statePath());
    boost::system::error_code ec;
    json::parse(text, ec);
    EXPECT_FALSE(ec) << "state.json after kill " << kills << ": " << ec.message();
    auto st = zv::loadStateText(text);
    EXPECT_TRUE(st) << "state.json after kill " << kills << ": " << st.error().text;
    std::map<std::string, std::string> out;
    if (!st) return out;
    for (const auto& z : st->DNSZones)
      if (z.Name == kZone)
        for (const auto& r : z.Records) out[r.Name] = r.ID;
    return out;
  }

  // Every answered change is in the file; what was never answered becomes what the file says.
  void checkAfterKill() {
    auto disk = recordsOnDisk();
    std::scoped_lock lk(mu);
    for (auto& r : records) {
      auto it = disk.find(r.name);
      if (r.known == Known::present)
        EXPECT_NE(it, disk.end()) << r.name << " was answered ok, lost at kill " << kills;
      if (r.known == Known::absent)
        EXPECT_EQ(it, disk.end()) << r.name << " was deleted with ok, back at kill " << kills;
      r.known = it == disk.end() ? Known::absent : Known::present;
      if (it != disk.end()) r.id = it->second;
    }
  }

  // One client: adds records and deletes some of those known to be there, until the panel
  // stops answering.
  void client(int n, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; sent.load() < kChanges; ++i) {
      std::string victim;
      size_t victimAt = 0;
      if (rng() % 5 == 0) {
        std::scoped_lock lk(mu);
        for (size_t k = 0; k < records.size(); ++k)
          if (records[k].known == Known::present &&
              records[k].name.starts_with("c" + std::to_string(n) + "-")) {
            victim = records[k].id;
            victimAt = k;
          }
      }
      ++sent;
      if (!victim.empty()) {
        {
          std::scoped_lock lk(mu);
          records[victimAt].known = Known::unknown;
        }
        auto v = call(panel, cookie, "dns.record.delete",
                      R"({"zone":")" + kZone + R"(","ids":[")" + victim + R"("]})");
        if (v.is_null()) return;
        EXPECT_TRUE(answeredOK(v)) << json::serialize(v);
        std::scoped_lock lk(mu);
        if (answeredOK(v)) records[victimAt].known = Known::absent;
        continue;
      }
      std::string name =
          "c" + std::to_string(n) + "-" + std::to_string(seed % 100000) + "-" + std::to_string(i);
      size_t at;
      {
        std::scoped_lock lk(mu);
        at = records.size();
        records.push_back({name, "", Known::unknown});
      }
      auto v = call(panel, cookie, "dns.record.save",
                    R"({"zone":")" + kZone + R"(","record":{"name":")" + name +
                        R"(","type":"TXT","value":"v)" + name + R"("}})");
      if (v.is_null()) return;
      EXPECT_TRUE(answeredOK(v)) << json::serialize(v);
      std::scoped_lock lk(mu);
      if (answeredOK(v)) {
        records[at].known = Known::present;
        records[at].id = crashStr(v.at("data").at("id"));
      }
    }
  }

  std::string login() {
    cookie = panel.login();
    return cookie;
  }
};

TEST_F(Crash, AnsweredChangesSurviveSigkillAndRunningJobsEndFailed) {
  login();
  ASSERT_TRUE(answeredOK(
      call(panel, cookie, "dns.zone.create", R"({"name":")" + kZone + R"(","ip":"192.0.2.10"})")));
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::string runningJob, doneJob;  // of the round before the kill
  while (sent.load() < kChanges) {
    // A job that is still running at the kill, and one that ended before it.
    auto slow = call(panel, cookie, "test.job", R"({"ms":60000})");
    auto fast = call(panel, cookie, "test.job", R"({"ms":0})");
    ASSERT_TRUE(answeredOK(slow) && answeredOK(fast));
    runningJob = crashStr(slow.at("data"));
    doneJob = crashStr(fast.at("data"));
    const bool ended = eventually([&] {
      auto j = call(panel, cookie, "jobs.get", R"({"id":")" + doneJob + R"("})");
      return answeredOK(j) && j.at("data").at("status") != "running";
    });
    ASSERT_TRUE(ended) << "job " << doneJob << " did not end";

    std::vector<std::thread> clients;
    for (int n = 0; n < kClients; ++n)
      clients.emplace_back([this, n, s = unsigned(rng())] { client(n, s); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 800));
    panel.crash();
    ++kills;
    for (auto& t : clients) t.join();
    checkAfterKill();
    if (HasFailure()) break;

    panel.start();
    login();
    auto slowNow = call(panel, cookie, "jobs.get", R"({"id":")" + runningJob + R"("})");
    auto fastNow = call(panel, cookie, "jobs.get", R"({"id":")" + doneJob + R"("})");
    ASSERT_TRUE(answeredOK(slowNow) && answeredOK(fastNow));
    EXPECT_EQ(slowNow.at("data").at("status"), "error");
    EXPECT_EQ(crashStr(slowNow.at("data").at("error")), kRestarted);
    EXPECT_EQ(fastNow.at("data").at("status"), "done");
    // The panel serves what the file holds.
    auto zone = call(panel, cookie, "dns.zone.get", R"({"name":")" + kZone + R"("})");
    ASSERT_TRUE(answeredOK(zone)) << json::serialize(zone);
    std::set<std::string> served;
    for (const auto& r : zone.at("data").at("zone").at("records").as_array())
      served.insert(crashStr(r.at("name")));
    std::scoped_lock lk(mu);
    for (const auto& r : records)
      EXPECT_EQ(served.count(r.name), r.known == Known::present ? 1u : 0u) << r.name;
    if (HasFailure()) break;
  }
  EXPECT_GE(kills, 3) << "too few kills to prove anything";
  std::printf("%d state changes sent across %d kills, %zu records\n", sent.load(), kills,
              records.size());
}

}  // namespace
