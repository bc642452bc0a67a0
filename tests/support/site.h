// Site records for tests, shaped the way the panel makes them, so a test names only what it is
// about: SiteBuilder("shop.example").php("8.3").maxBody(64).add();
#pragma once
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/locks.h"
#include "core/state.h"

namespace zv::testing {

class SiteBuilder {
 public:
  // The owner is the domain's first label and the files live in the usual folder of the
  // owner's home, until user() or root() say otherwise; static files until php() is called.
  explicit SiteBuilder(std::string domain) {
    site_.Domain = std::move(domain);
    site_.User = site_.Domain.substr(0, site_.Domain.find('.'));
    site_.Mode = SiteMode::files;
  }

  SiteBuilder& user(std::string name) {
    site_.User = std::move(name);
    return *this;
  }
  SiteBuilder& root(std::string path) {
    root_ = std::move(path);
    return *this;
  }
  SiteBuilder& aliases(std::vector<std::string> names) {
    site_.Aliases = std::move(names);
    return *this;
  }
  // A PHP site on `version`; an empty version keeps the site static.
  SiteBuilder& php(std::string version) {
    site_.Mode = version.empty() ? SiteMode::files : SiteMode::php;
    site_.PHP = std::move(version);
    return *this;
  }
  SiteBuilder& index(std::string files) {
    site_.Index = std::move(files);
    return *this;
  }
  SiteBuilder& maxBody(int64_t mb) {
    site_.MaxBody = mb;
    return *this;
  }
  SiteBuilder& backend(WebBackend b) {
    site_.Backend = b;
    return *this;
  }
  // Certificates kept up to date for the site, with `ssl` the one it has now.
  SiteBuilder& autoSSL(std::string ssl = "") {
    site_.AutoSSL = true;
    site_.SSL = std::move(ssl);
    return *this;
  }

  Site build() const {
    Site s = site_;
    s.Root = root_.empty() ? "/var/www/" + s.User + "/data/www/" + s.Domain : root_;
    return s;
  }
  operator Site() const { return build(); }

  // Records the site in the state (taking stateMu); the record.
  Site add() const {
    std::scoped_lock lk(stateMu);
    return addLocked(false);
  }
  // The same with its owner recorded too, unless the state has that user already.
  Site addWithOwner() const {
    std::scoped_lock lk(stateMu);
    return addLocked(true);
  }
  // For a caller that holds stateMu.
  Site addLocked(bool withOwner) const {
    Site s = build();
    if (withOwner && std::none_of(state.Users.begin(), state.Users.end(),
                                  [&](const SiteUser& u) { return u.Name == s.User; }))
      state.Users.push_back(SiteUser{s.User, "/var/www/" + s.User, Time::now()});
    state.Sites.push_back(s);
    return s;
  }

 private:
  Site site_;
  std::string root_;
};

}  // namespace zv::testing
