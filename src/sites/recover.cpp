/*
 * Keeps a list on disk of site changes under way and settles whatever a stop left in it.
 * SiteIntent::begin appends a record and the object's destructor takes it out, each by reading the
 * whole list and writing it back, so both need the same lock held. At start recoverSites hands
 * each leftover record to alignSiteFiles, which goes by the saved state alone.
 */
#include "sites/recover.h"

#include <algorithm>
#include <mutex>

#include "core/change.h"
#include "core/files.h"
#include "core/journal.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/log.h"
#include "core/names.h"
#include "core/notices.h"
#include "core/os.h"
#include "core/state.h"
#include "sites/apply.h"
#include "sites/render.h"

namespace zv {

namespace {

Status writeIntents(const std::vector<SiteIntentRecord>& list) {
  json::array a;  // "[]" when empty, never null
  for (const auto& r : list) a.push_back(toJSON(r));
  return writeFileRaw(siteIntentsPath(), encodeFile(a) + "\n", 0600);
}

std::string_view opName(SiteOp op) {
  switch (op) {
    case SiteOp::create:
      return "создание";
    case SiteOp::edit:
      return "изменение";
    case SiteOp::remove:
      return "удаление";
    case SiteOp::suspend:
      return "включение/выключение";
  }
  return {};
}

// The recorded operation decides nothing here: a creation whose site was never saved ends in
// removal, and a deletion that was never saved ends in the site applied again.
std::pair<std::string, Status> recoverOne(const SiteIntentRecord& rec) {
  Status st = alignSiteFiles(rec.Domain);
  if (findSite(rec.Domain))
    return {"настройки сайта применены заново по сохранённому состоянию", st};
  return {"файлы сайта, которого нет в сохранённом состоянии, удалены", st};
}

}  // namespace

Status alignSiteFiles(const std::string& domain) {
  if (const Site* found = findSite(domain)) {
    // A copy, so the values hold even if the calls below change what the pointer leads to.
    const Site site = *found;
    // A change of version cut short may have left the pool of a version the site does not use.
    dropSitePools(site.Domain, site.Mode == SiteMode::php ? site.PHP : "");
    return applySite(site, "");
  }
  // The state has no record left to read, so only the domain is filled in.
  Site gone;
  gone.Domain = domain;
  Status st = removeSiteFiles(gone);
  if (st) st = nginxTestReload();
  (void)removeFile(customPath(domain));
  return st;
}

std::string siteIntentsPath() {
  return journalPath("site-intents.json");
}

std::vector<SiteIntentRecord> pendingSiteIntents() {
  std::vector<SiteIntentRecord> list;
  const std::string text = readFileRaw(siteIntentsPath());
  if (text.empty()) return list;
  if (auto st = decodeInto(text, list); !st) {
    logf("{}: {}", siteIntentsPath(), st.error().text);
    // Decoding may stop partway; a half-read list must not be acted on.
    list.clear();
  }
  return list;
}

Result<SiteIntent> SiteIntent::begin(SiteOp op, const std::string& domain) {
  SiteIntentRecord rec{op, domain, Time::now()};
  auto list = pendingSiteIntents();
  list.push_back(rec);
  // Without a record on disk there is no object, so the caller has to stop before touching files.
  if (auto st = writeIntents(list); !st)
    return std::unexpected(wrap("Не удалось записать начало изменения сайта: {}", st.error()));
  return SiteIntent(std::move(rec));
}

SiteIntent::~SiteIntent() {
  // A moved-from object must not clear the record its successor still answers for.
  if (!live_) return;
  auto list = pendingSiteIntents();
  // The time is not compared, and just the first match goes: of two equal records one stays.
  auto it = std::find_if(list.begin(), list.end(), [&](const SiteIntentRecord& r) {
    return r.Op == rec_.Op && r.Domain == rec_.Domain;
  });
  if (it != list.end()) list.erase(it);
  if (auto st = writeIntents(list); !st) logf("{}", st.error().text);
}

void recoverSites() {
  // webMu comes before stateMu, as in moveSiteLogs; the opposite order could deadlock.
  std::scoped_lock web(webMu);
  std::scoped_lock lk(stateMu);
  const auto list = pendingSiteIntents();
  if (list.empty()) return;
  for (const auto& rec : list) {
    const Time started = Time::now();
    auto [what, st] = recoverOne(rec);
    std::string text =
        fmt::format("Сайт {}: {} прервано остановкой панели; {}", rec.Domain, opName(rec.Op), what);
    if (!st) text += ". Ошибка: " + firstLine(st.error().text);
    logf("{}", text);
    addNotice(st ? NoticeLevel::warn : NoticeLevel::error, "siterecover:" + rec.Domain, text);
    OpEntry e;
    e.Time = started;
    e.Action = "Сайт: восстановление после остановки панели";
    e.Object = rec.Domain;
    e.Status = st ? OpStatus::ok : OpStatus::error;
    if (!st) e.Error = st.error().text;
    e.Ms = int64_t(Time::now().since(started) * 1000);
    appendJSONL("ops.jsonl", e);
  }
  // The files now match the state as saved: only the notices are new.
  saveNotices();
  // Emptied only after the loop, so a stop midway leaves every record for the next start. Failed
  // ones are cleared too and live on as error notices.
  if (auto st = writeIntents({}); !st) logf("{}", st.error().text);
}

}  // namespace zv
