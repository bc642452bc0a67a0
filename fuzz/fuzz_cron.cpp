// Cron jobs as the console sends them: the schedule and command checks, then the crontab.
#include "ftpcron/model.h"
#include "ftpcron/render.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = zvfuzz::fields(data, size, 3);
  std::string schedule = zv::normalizeSchedule(f[0]);
  bool valid = zv::validSchedule(schedule);
  auto command = zv::checkCommand(f[1]);
  if (!valid || !command) return 0;
  zv::CronJob job{.ID = "j",
                  .User = "u",
                  .Schedule = schedule,
                  .Command = *command,
                  .Comment = f[2],
                  .Enabled = (size & 1) != 0};
  std::string tab = zv::renderCrontab("u", {job});
  // Three header lines, the comment, the job: a field can never add a job of its own.
  size_t lines = 0;
  for (char c : tab) lines += c == '\n';
  zvfuzz::check(lines == 4 + (job.Comment.empty() ? 0 : 1), "one line per job", tab);
  zvfuzz::check(tab.find('\0') == std::string::npos && tab.find('\r') == std::string::npos,
                "no NUL or carriage return in a crontab", tab);
  std::string_view last(tab);
  last.remove_suffix(1);
  last = last.substr(last.rfind('\n') + 1);
  if (job.Enabled) {
    zvfuzz::check(last.starts_with(schedule + " "), "the job line starts with its schedule", last);
  }
  // cron reads an unescaped "%" as the start of the command's standard input
  for (size_t i = 0; i < last.size(); ++i)
    if (last[i] == '%') zvfuzz::check(i > 0 && last[i - 1] == '\\', "every % is escaped", last);
  return 0;
}
