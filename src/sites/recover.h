// Site changes that a killed panel left half done. Before a site's files are touched the change
// is written down (operation and domain) in homeDir/var/site-intents.json, and the record is
// cleared once the state holding the outcome is saved. At the next start every record still
// there brings that one site's files back in line with the state.
#pragma once
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "core/enums.h"
#include "core/error.h"
#include "core/timeutil.h"

namespace zv {

enum class SiteOp { create, edit, remove, suspend };
constexpr EnumNames<SiteOp, 4> enumNames(SiteOp) {
  return {{{SiteOp::create, "create"},
           {SiteOp::edit, "edit"},
           {SiteOp::remove, "delete"},
           {SiteOp::suspend, "suspend"}}};
}

struct SiteIntentRecord {
  SiteOp Op = SiteOp::edit;
  std::string Domain;
  ::zv::Time Time;
};
BOOST_DESCRIBE_STRUCT(SiteIntentRecord, (), (Op, Domain, Time))

std::string siteIntentsPath();  // homeDir + "/var/site-intents.json"
std::vector<SiteIntentRecord> pendingSiteIntents();

// One change in progress; cleared when the object goes (after the caller has saved the state,
// or after a failure that put the files back). Created and destroyed with stateMu held, which
// orders the writes of the record file.
class SiteIntent {
 public:
  static Result<SiteIntent> begin(SiteOp op, const std::string& domain);
  SiteIntent(SiteIntent&& o) noexcept : rec_(std::move(o.rec_)), live_(o.live_) { o.live_ = false; }
  SiteIntent(const SiteIntent&) = delete;
  SiteIntent& operator=(const SiteIntent&) = delete;
  ~SiteIntent();

 private:
  explicit SiteIntent(SiteIntentRecord rec) : rec_(std::move(rec)), live_(true) {}
  SiteIntentRecord rec_;
  bool live_ = false;
};

// Brings one site's files in line with the state: applied again when the state holds the site,
// the panel's own files for it removed when it does not. Caller holds stateMu. Also what undoes
// a site change whose state could not be saved.
Status alignSiteFiles(const std::string& domain);

// At start, before the server answers: for each recorded change, re-applies the site when the
// state holds it and removes the panel's own files for it when it does not; journals it, raises
// a notice, saves and clears the record. Takes webMu and stateMu itself.
void recoverSites();

}  // namespace zv
