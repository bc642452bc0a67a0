// FTP and cron actions. Commands (pure-pw, crontab, runuser) run without stateMu: the lock is
// held to read what they need and again to record the result.
#include <algorithm>

#include "api/api.h"
#include "core/change.h"
#include "core/find.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"
#include "ftpcron/apply.h"
#include "ftpcron/ftpcron.h"
#include "ftpcron/model.h"

namespace zv {

namespace {

// The most bytes of a job's output that cron.run returns; the end of the output is what is kept.
constexpr size_t kRunOutputMax = 20000;

struct FTPCreateIn {
  std::string Name;
  std::string Owner;
  std::string Home;
  std::string Password;
};
// Boost.Describe exposes only the members listed here, so a field added to the struct must be
// named here too.
BOOST_DESCRIBE_STRUCT(FTPCreateIn, (), (Name, Owner, Home, Password))

struct FTPPasswordIn {
  std::string Name;
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(FTPPasswordIn, (), (Name, Password))

struct IDIn {
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(IDIn, (), (ID))

Result<json::value> ftpList(Req&) {
  std::vector<FTPUser> rows;
  {
    // The rows are copied so that sorting and the service check run after the lock is released.
    std::scoped_lock lk(stateMu);
    rows = state.FTP;
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  json::array out;
  for (const auto& u : rows) out.push_back(toJSON(u));
  return json::value(
      json::object{{"rows", std::move(out)}, {"active", serviceActive("pure-ftpd")}});
}

// Everything that can be refused is checked before anything is made. Then come the home, the
// Pure-FTPd account and last the record, so a failure at one step leaves no record of an account
// that does not exist.
Result<json::value> ftpCreate(Req& r) {
  FTPCreateIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  if (!validFTPName(in.Name)) return userErr("Имя FTP-пользователя: латиница, цифры, _ . @ -");
  std::string ownerHome;
  bool exists = false;
  {
    std::scoped_lock lk(stateMu);
    // The home is copied because the pointer leads into the state and must not be used after
    // unlocking. An empty home doubles as "no such owner" below.
    if (const SiteUser* u = findUser(in.Owner)) ownerHome = u->Home;
    for (const auto& f : state.FTP) exists = exists || f.Name == in.Name;
  }
  if (ownerHome.empty()) return userErr("Выберите владельца");
  if (exists) return userErr("Пользователь {} уже есть", in.Name);
  auto home = resolveFTPHome(ownerHome, in.Home);
  if (!home) return std::unexpected(home.error());
  auto password = ftpPassword(in.Password);
  if (!password) return std::unexpected(password.error());
  // An account whose home is missing could never log in: it is made first, or refused.
  if (auto st = ensureFTPHome(in.Owner, *home); !st) return std::unexpected(st.error());
  if (auto st = pureUserAdd(in.Name, in.Owner, *home, *password); !st)
    return std::unexpected(st.error());
  {
    std::scoped_lock lk(stateMu);
    // The change is opened before the edit and committed after it, all under one hold of the lock.
    StateChange change;
    state.FTP.push_back(FTPUser{in.Name, in.Owner, *home, Time::now()});
    // An account without its record could log in and never be listed or removed.
    auto undo = [name = in.Name]() -> Status {
      pureUserDel(name);
      return {};
    };
    if (auto st = change.commit(undo); !st) return std::unexpected(st.error());
  }
  // The caller gets the password that ftpPassword returned, which is the one the account was
  // given.
  return json::value(json::object{{"password", *password}});
}

Result<json::value> ftpPasswordAction(Req& r) {
  FTPPasswordIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  if (!validFTPName(in.Name)) return userErr("Неверное имя");
  {
    // Only accounts recorded in the state can get a new password. The state itself is not edited,
    // since its record holds no password.
    std::scoped_lock lk(stateMu);
    if (std::none_of(state.FTP.begin(), state.FTP.end(),
                     [&](const FTPUser& f) { return f.Name == in.Name; }))
      return userErr("FTP-пользователь {} не найден", in.Name);
  }
  auto password = ftpPassword(in.Password);
  if (!password) return std::unexpected(password.error());
  if (auto st = purePassword(in.Name, *password); !st) return std::unexpected(st.error());
  return json::value(json::object{{"password", *password}});
}

Result<json::value> ftpDelete(Req& r) {
  FTPPasswordIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // The name is checked for form but not looked up. If an earlier delete removed the account and
  // failed to save, repeating it can still clear the record, because a failed pure-pw call does
  // not stop it.
  if (!validFTPName(in.Name)) return userErr("Неверное имя");
  pureUserDel(in.Name);
  std::scoped_lock lk(stateMu);
  StateChange change;
  std::erase_if(state.FTP, [&](const FTPUser& f) { return f.Name == in.Name; });
  // The account is gone already and its password with it: say so, the record stays.
  if (auto st = change.commit(); !st)
    return std::unexpected(
        wrap("Пользователь FTP " + in.Name + " удалён, но запись о нём осталась: {}", st.error()));
  return ok();
}

Result<json::value> cronList(Req&) {
  std::scoped_lock lk(stateMu);
  // root is added by hand, ahead of the site users from the state.
  json::array users{"root"};
  for (const auto& u : state.Users) users.emplace_back(u.Name);
  return json::value(json::object{{"rows", toJSON(state.Cron)}, {"users", std::move(users)}});
}

Result<json::value> cronSave(Req& r) {
  CronJob in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  // The normalized text is what gets validated, stored and written to the crontab.
  in.Schedule = normalizeSchedule(in.Schedule);
  if (!validSchedule(in.Schedule))
    return userErr("Расписание: 5 полей (минута час день месяц день_недели) или @daily и т. п.");
  auto command = checkCommand(in.Command);
  if (!command) return std::unexpected(command.error());

  // Held until the end, because a crontab is rendered whole from the job list: two saves at once
  // could each install a list without the other's job. cronMu is taken before stateMu, and new
  // code must keep that order.
  std::scoped_lock cron(cronMu);
  std::vector<CronJob> jobs;
  CronJob job;
  std::string previousUser;
  {
    std::scoped_lock lk(stateMu);
    if (in.User != "root" && !findUser(in.User)) return userErr("Неизвестный пользователь");
    jobs = state.Cron;
  }
  // An empty ID means a new job. An ID that is not found is treated the same way and is replaced
  // by a fresh one.
  auto it = in.ID.empty() ? jobs.end()
                          : std::find_if(jobs.begin(), jobs.end(),
                                         [&](const CronJob& j) { return j.ID == in.ID; });
  if (it == jobs.end()) {
    job.ID = randToken(6);
    job.Created = Time::now();
  } else {
    // Starting from the stored job keeps its ID and creation time; the fields below come from the
    // request.
    job = *it;
    previousUser = it->User;
  }
  job.User = in.User;
  job.Schedule = in.Schedule;
  job.Command = *command;
  job.Comment = in.Comment;
  job.Enabled = in.Enabled;
  // `jobs` is a working copy, so the state stays untouched if the crontab cannot be written.
  // push_back may invalidate `it`, which is not used after this.
  if (it == jobs.end())
    jobs.push_back(job);
  else
    *it = job;

  // The record changes only once the user's crontab holds the job.
  if (auto st = writeCrontab(job.User, jobs); !st) return std::unexpected(st.error());
  // When a job moves from one user to another, the former user's crontab is rendered again without
  // it; otherwise the job would run under both. This comes after the new crontab is in place.
  if (!previousUser.empty() && previousUser != job.User) (void)writeCrontab(previousUser, jobs);
  std::scoped_lock lk(stateMu);
  StateChange change;
  // The job is looked up again, since the iterator above belonged to the copy and stateMu was
  // released in between.
  auto stored = std::find_if(state.Cron.begin(), state.Cron.end(),
                             [&](const CronJob& j) { return j.ID == job.ID; });
  if (stored == state.Cron.end())
    state.Cron.push_back(job);
  else
    *stored = job;
  // The crontabs go back to the jobs of the state as it was saved.
  auto undo = [&]() -> Status {
    Status st = writeCrontab(job.User, state.Cron);
    // Both crontabs are restored even if the first write fails, and the first error is the one
    // returned.
    if (!previousUser.empty() && previousUser != job.User)
      if (auto prev = writeCrontab(previousUser, state.Cron); !prev && st) st = prev;
    return st;
  };
  if (auto st = change.commit(undo); !st) return std::unexpected(st.error());
  // The answer carries the whole job, so the client learns the ID of a new one.
  return toJSON(job);
}

// The order is the reverse of cron.save: the record goes first and the crontab follows. cronMu
// covers both steps, while stateMu is released before the command runs.
Result<json::value> cronDelete(Req& r) {
  IDIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  std::scoped_lock cron(cronMu);
  std::string user;
  std::vector<CronJob> jobs;
  {
    std::scoped_lock lk(stateMu);
    for (const auto& j : state.Cron)
      if (j.ID == in.ID) user = j.User;
    if (user.empty()) return userErr("Задание не найдено");
    StateChange change;
    std::erase_if(state.Cron, [&](const CronJob& j) { return j.ID == in.ID; });
    if (auto st = change.commit(); !st) return std::unexpected(st.error());
    // Copied after the commit, so the crontab is rendered from the jobs that remain.
    jobs = state.Cron;
  }
  if (auto st = writeCrontab(user, jobs); !st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> cronRun(Req& r) {
  IDIn in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  CronJob job;
  {
    std::scoped_lock lk(stateMu);
    const CronJob* it = find(state.Cron, &CronJob::ID, in.ID);
    if (!it) return userErr("Задание не найдено");
    // The job is copied out because the run may take two minutes and holds neither lock. Enabled
    // is not consulted, so a disabled job can be started by hand.
    job = *it;
  }
  auto res = runJobNow(job, std::chrono::minutes(2), kRunOutputMax);
  json::object answer{{"output", res.out}};
  // A failed run is still a successful action: the error text goes beside whatever output the job
  // gave.
  if (res.err) answer["error"] = res.err->text;
  return json::value(std::move(answer));
}

}  // namespace

void registerFTPCron() {
  registerActions({
      {"ftp.list", "", ftpList},
      {"ftp.create", "FTP: создание пользователя", ftpCreate},
      {"ftp.password", "FTP: смена пароля", ftpPasswordAction},
      {"ftp.delete", "FTP: удаление пользователя", ftpDelete},
      {"cron.list", "", cronList},
      {"cron.save", "CRON: сохранение задания", cronSave},
      {"cron.delete", "CRON: удаление задания", cronDelete},
      {"cron.run", "CRON: запуск вручную", cronRun},
  });
}

}  // namespace zv
