// Site creation, editing and deletion, and the site owner users.
#pragma once
#include <mutex>
#include <string>

#include "core/change.h"
#include "core/error.h"
#include "core/state.h"
#include "sites/model.h"

namespace zv {

struct Job;

// Creates or edits a site from the form; progress goes to the job when there is one. Takes webMu
// and stateMu itself. A failure at any step, or a refused save, leaves the state, the site's
// files and its address records as they were, and takes back an account made for it.
Result<Site> createSiteJob(Job* job, const SiteIn& form);
// Takes stateMu itself.
Status deleteSite(const std::string& domain, bool removeFiles);
// The existing owner record, or a new system user with its directories. Caller holds stateMu.
Result<SiteUser> ensureUser(const std::string& name);
// Made before ensureUser: what takes its work back when the record cannot be saved. An account
// useradd is about to make is removed again (with its home when that is new too); a recorded or
// adopted account stays. Caller holds stateMu.
Undo undoNewUser(const std::string& name);
// Caller holds stateMu.
std::string userFromDomain(const std::string& domain);
// The placeholder page of a new site.
std::string placeholderPage(const std::string& title);

void registerSites();

}  // namespace zv
