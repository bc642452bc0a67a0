// Actions linked only into the test build of the panel (zenivolta-test), never into the
// shipped one: a slow action and how many of it run, a crashing one, one that fails the way
// real actions do, and a background job of a chosen length.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "api/api.h"
#include "api/jobs.h"
#include "core/names.h"

namespace zv {

namespace {

// How many test.hang calls are inside the action now: a test waits on it to know its hanging
// requests really hold a worker each, rather than guessing how long that takes.
std::atomic<int> hanging{0};

// The body's "ms", held to one minute.
std::chrono::milliseconds msOf(const std::string& body) {
  json::value v = json::parse(body.empty() ? "{}" : body);
  int64_t ms = v.is_object() && v.as_object().contains("ms") ? v.at("ms").to_number<int64_t>() : 0;
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, 60000));
}

}  // namespace

void registerTestActions() {
  registerActions({
      {"test.hang", "",
       [](Req& r) -> Result<json::value> {
         ++hanging;
         std::this_thread::sleep_for(msOf(r.body));
         --hanging;
         return json::value("done");
       }},
      {"test.hanging", "", [](Req&) -> Result<json::value> { return json::value(hanging.load()); }},
      {"test.crash", "",
       [](Req&) -> Result<json::value> { throw std::runtime_error("сбой в тестовом действии"); }},
      {"test.fail", "Тест: ошибка",
       [](Req& r) -> Result<json::value> {
         if (r.body.find("\"user\"") != std::string::npos)
           return userErr("Ошибка для пользователя");
         return fail("обычная ошибка");
       }},
      // Answers the id of a new job that reports one stage and ends after "ms".
      {"test.job", "",
       [](Req& r) -> Result<json::value> {
         auto ms = msOf(r.body);
         return json::value(startJob("test.job." + randToken(8), "Тест: задача", r.S.User,
                                     [ms](Job& j) -> Result<json::value> {
                                       j.progress("Ожидание");
                                       std::this_thread::sleep_for(ms);
                                       return json::value("done");
                                     }));
       }},
  });
}

}  // namespace zv
