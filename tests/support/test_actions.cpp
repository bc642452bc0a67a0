// Actions linked only into the test build of the panel (zenivolta-test), never into the
// shipped one: a slow action, a crashing one, and one that fails the way real actions do.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "api/api.h"

namespace zv {

void registerTestActions() {
  registerActions({
      {"test.hang", "",
       [](Req& r) -> Result<json::value> {
         json::value v = json::parse(r.body.empty() ? "{}" : r.body);
         int64_t ms =
             v.is_object() && v.as_object().contains("ms") ? v.at("ms").to_number<int64_t>() : 0;
         std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, 60000)));
         return json::value("done");
       }},
      {"test.crash", "",
       [](Req&) -> Result<json::value> { throw std::runtime_error("сбой в тестовом действии"); }},
      {"test.fail", "Тест: ошибка",
       [](Req& r) -> Result<json::value> {
         if (r.body.find("\"user\"") != std::string::npos)
           return userErr("Ошибка для пользователя");
         return fail("обычная ошибка");
       }},
  });
}

}  // namespace zv
