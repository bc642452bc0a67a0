/*
 * Serves the mail actions of the panel. A handler binds the request, checks what it can without
 * the state, and passes changeMail a lambda that edits a copy of the mail state; an error from the
 * lambda leaves the stored state and the generated files untouched. changeMail takes stateMu
 * itself, whereas the two read-only handlers and the certificate check in mailSetup lock it on
 * their own. Rules that span the whole state are tested again by checkMailState when the copy is
 * applied, so the checks in the lambdas mainly choose an earlier, more specific message.
 */
#include <algorithm>

#include "api/api.h"
#include "api/jobs.h"
#include "certs/certs.h"
#include "core/find.h"
#include "core/locks.h"
#include "core/names.h"
#include "core/os.h"
#include "core/run.h"
#include "core/timeutil.h"
#include "mail/apply.h"
#include "mail/dkim.h"
#include "mail/mail.h"
#include "mail/model.h"
#include "mail/setup.h"

namespace zv {

namespace {

// Boost.Describe reports just the members named in the macro, so a new member has to be added to
// that list as well.
struct SetupIn {
  std::string Hostname;
  std::string Certificate;
};
BOOST_DESCRIBE_STRUCT(SetupIn, (), (Hostname, Certificate))

struct NameIn {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(NameIn, (), (Name))

struct BoxIn {
  std::string Address;
  std::string Password;
  bool Enabled = false;
  bool Edit = false;
};
BOOST_DESCRIBE_STRUCT(BoxIn, (), (Address, Password, Enabled, Edit))

struct AddressIn {
  std::string Address;
};
BOOST_DESCRIBE_STRUCT(AddressIn, (), (Address))

struct AliasIn {
  std::string Address;
  std::string Target;
  bool Edit = false;
};
BOOST_DESCRIBE_STRUCT(AliasIn, (), (Address, Target, Edit))

template <class T>
Result<T> bind(Req& r) {
  T in;
  if (auto st = r.Bind(in); !st) return std::unexpected(st.error());
  return in;
}

// Compares exactly, so the address must already have been through mailAddress. The iterator lets
// the caller edit the record in place, and it must not be used after the list grows.
template <class T>
std::vector<T>::iterator findAddress(std::vector<T>& list, const std::string& address) {
  return std::find_if(list.begin(), list.end(), [&](const T& x) { return x.Address == address; });
}

// Open IMAP sessions keep the old password and the disabled box alive until they end.
void kick(const std::string& address) {
  (void)run("doveadm", {"kick", address});
}

// The lock covers the whole reply because m refers to the live state. Box fields are picked by
// hand, which keeps the password hash out of the answer.
Result<json::value> mailList(Req&) {
  std::scoped_lock lk(stateMu);
  const MailState& m = state.Mail;
  json::array boxes;
  for (const auto& b : m.Boxes)
    boxes.push_back(json::object{
        {"address", b.Address}, {"enabled", b.Enabled}, {"created", toJSON(b.Created)}});
  // Before setup the && stops at m.Ready, so the three services are reported as down without being
  // queried.
  auto active = [&](const char* name) { return m.Ready && serviceActive(name); };
  return json::value(json::object{
      {"ready", m.Ready},
      {"hostname", m.Hostname},
      {"certificate", m.Certificate},
      {"domains", toJSON(m.Domains)},
      {"boxes", std::move(boxes)},
      {"aliases", toJSON(m.Aliases)},
      {"certs", toJSON(state.Certs)},
      {"smtp", active("postfix")},
      {"imap", active("dovecot")},
      {"dkim", active("opendkim")},
  });
}

Result<json::value> mailSetup(Req& r) {
  auto in = bind<SetupIn>(r);
  if (!in) return std::unexpected(in.error());
  auto host = toASCII(in->Hostname);
  if (!host) return std::unexpected(host.error());
  // An early check, so that a missing or unsuitable certificate is reported in this reply and not
  // later by the job. The block ends the lock before the job is started. An empty Certificate
  // skips the check.
  if (!in->Certificate.empty()) {
    std::scoped_lock lk(stateMu);
    const Cert* c = findCert(in->Certificate);
    if (!c) return userErr("Сертификат не найден");
    if (auto p = validatedPair(c->Crt, c->Key, *host); !p) return std::unexpected(p.error());
  }
  // The job gets its own copies, since it may still run after this request's locals are gone. The
  // reply carries just the job's id; the outcome of the setup belongs to the job.
  const std::string cert = in->Certificate, name = *host;
  std::string id =
      startJob("mail:setup", "Настройка почтового сервера", r.S.User,
               [name, cert](Job& job) -> Result<json::value> {
                 if (auto st = setupMail(name, cert, &job); !st) return std::unexpected(st.error());
                 return json::value(json::object{{"info", "Почтовый сервер настроен"}});
               });
  return json::value(json::object{{"job", id}});
}

Result<json::value> mailDomainAdd(Req& r) {
  auto in = bind<NameIn>(r);
  if (!in) return std::unexpected(in.error());
  auto name = toASCII(in->Name);
  if (!name) return std::unexpected(name.error());
  auto st = changeMail([&](MailState& m) -> Status {
    for (const auto& d : m.Domains)
      if (d.Name == *name) return userErr("Домен уже добавлен");
    // Runs after the duplicate check and before changeMail writes and tests the files, so the key
    // is on disk by then. If a later step fails the key file stays, and a second attempt picks up
    // the same key.
    auto key = createDKIM(*name);
    if (!key) return std::unexpected(key.error());
    m.Domains.push_back({*name, *key});
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> mailDomainDelete(Req& r) {
  auto in = bind<NameIn>(r);
  if (!in) return std::unexpected(in.error());
  const std::string suffix = "@" + in->Name;
  auto st = changeMail([&](MailState& m) -> Status {
    for (const auto& b : m.Boxes)
      if (b.Address.ends_with(suffix)) return userErr("Сначала удалите ящики домена");
    for (const auto& a : m.Aliases)
      if (a.Address.ends_with(suffix)) return userErr("Сначала удалите псевдонимы домена");
    // A name that is not in the list removes nothing and still reports success.
    std::erase_if(m.Domains, [&](const MailDomain& d) { return d.Name == in->Name; });
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return ok();
}

// Creates or edits a box depending on Edit. When creating, an empty password is replaced by a
// generated one of 20 characters; when editing, it means the old hash stays. The reply returns the
// password in plain text because the state keeps only its hash, so a generated one can be learned
// nowhere else.
Result<json::value> mailBoxSave(Req& r) {
  auto in = bind<BoxIn>(r);
  if (!in) return std::unexpected(in.error());
  auto address = mailAddress(in->Address);
  if (!address) return std::unexpected(address.error());
  std::string password = in->Password;
  if (!in->Edit && password.empty()) password = randPass(20);
  std::string hash;
  if (!password.empty()) {
    if (auto st = checkMailPassword(password); !st) return std::unexpected(st.error());
    // bcrypt takes tens of milliseconds: before the state lock, not under it.
    auto h = bcryptHash(password);
    if (!h) return std::unexpected(h.error());
    hash = "{BLF-CRYPT}" + *h;
  }
  auto st = changeMail([&](MailState& m) -> Status {
    if (auto b = findAddress(m.Boxes, *address); b != m.Boxes.end()) {
      if (!in->Edit) return userErr("Ящик уже существует");
      b->Enabled = in->Enabled;
      // hash is empty only when an edit came without a password.
      if (!hash.empty()) b->Hash = hash;
      return {};
    }
    if (in->Edit) return userErr("Ящик не найден");
    // Boxes and aliases share one set of addresses; mailAliasSave makes the mirror check.
    if (findAddress(m.Aliases, *address) != m.Aliases.end()) return userErr("Адрес занят");
    const std::string domain = mailDomainOf(*address);
    if (std::none_of(m.Domains.begin(), m.Domains.end(),
                     [&](const MailDomain& d) { return d.Name == domain; }))
      return userErr("Сначала добавьте почтовый домен");
    // Comes after the refusals above, so a rejected request creates no directories.
    if (auto home = makeMailHome(*address); !home) return home;
    m.Boxes.push_back({*address, hash, true, Time::now()});
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Only after the change is committed: a client that reconnects then meets the new password or
  // the disabled box. A new box has no sessions to end.
  if (in->Edit) kick(*address);
  return json::value(json::object{{"address", *address}, {"password", password}});
}

// An alias must point to an existing box, so the aliases have to go first. Only the record is
// removed here; the Maildir on disk is left alone.
Result<json::value> mailBoxDelete(Req& r) {
  auto in = bind<AddressIn>(r);
  if (!in) return std::unexpected(in.error());
  auto address = mailAddress(in->Address);
  if (!address) return std::unexpected(address.error());
  auto st = changeMail([&](MailState& m) -> Status {
    for (const auto& a : m.Aliases)
      if (a.Target == *address) return userErr("Сначала удалите псевдонимы этого ящика");
    std::erase_if(m.Boxes, [&](const MailBox& b) { return b.Address == *address; });
    return {};
  });
  if (!st) return std::unexpected(st.error());
  kick(*address);
  return ok();
}

// Address is the key and an edit changes only Target. Whether the target is an existing box and
// the alias's domain is known is not tested here: checkMailState refuses both while the change is
// being applied.
Result<json::value> mailAliasSave(Req& r) {
  auto in = bind<AliasIn>(r);
  if (!in) return std::unexpected(in.error());
  auto address = mailAddress(in->Address);
  if (!address) return std::unexpected(address.error());
  auto target = mailAddress(in->Target);
  if (!target) return std::unexpected(target.error());
  auto st = changeMail([&](MailState& m) -> Status {
    if (auto a = findAddress(m.Aliases, *address); a != m.Aliases.end()) {
      if (!in->Edit) return userErr("Адрес занят");
      a->Target = *target;
      return {};
    }
    if (in->Edit) return userErr("Псевдоним не найден");
    if (findAddress(m.Boxes, *address) != m.Boxes.end()) return userErr("Адрес занят");
    m.Aliases.push_back({*address, *target});
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return ok();
}

Result<json::value> mailAliasDelete(Req& r) {
  auto in = bind<AddressIn>(r);
  if (!in) return std::unexpected(in.error());
  auto st = changeMail([&](MailState& m) -> Status {
    // Matches the address as sent, without mailAddress; one that is not found changes nothing and
    // still succeeds.
    std::erase_if(m.Aliases, [&](const MailAlias& a) { return a.Address == in->Address; });
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return ok();
}

// Composes the records the owner should publish and looks nothing up in DNS. d points into the
// live state, so the lock is held until the reply is built. For "example.com" the key record is
// named "zeni._domainkey.example.com". The final dot after the MX host marks it as a full name, so
// a zone file does not append the domain to it.
Result<json::value> mailDNS(Req& r) {
  auto in = bind<NameIn>(r);
  if (!in) return std::unexpected(in.error());
  std::scoped_lock lk(stateMu);
  const MailState& m = state.Mail;
  const MailDomain* d = find(m.Domains, &MailDomain::Name, in->Name);
  if (!d) return userErr("Домен не найден");
  auto rec = [](const char* type, std::string name, std::string value) {
    return json::object{{"type", type}, {"name", std::move(name)}, {"value", std::move(value)}};
  };
  return json::value(json::object{
      {"hostname", m.Hostname},
      {"records",
       json::array{
           rec("MX", d->Name, "10 " + m.Hostname + "."),
           rec("TXT", d->Name, "v=spf1 mx -all"),
           rec("TXT", std::string(kDKIMSelector) + "._domainkey." + d->Name,
               "v=DKIM1; k=rsa; p=" + d->PublicKey),
           rec("TXT", "_dmarc." + d->Name, "v=DMARC1; p=none"),
       }},
  });
}

}  // namespace

// The second string is empty for the two actions that only read, mail.list and mail.dns.
void registerMail() {
  registerActions({
      {"mail.list", "", mailList},
      {"mail.setup", "Настройка почты", mailSetup},
      {"mail.domain.add", "Почта: добавление домена", mailDomainAdd},
      {"mail.domain.delete", "Почта: удаление домена", mailDomainDelete},
      {"mail.box.save", "Почта: сохранение ящика", mailBoxSave},
      {"mail.box.delete", "Почта: удаление ящика", mailBoxDelete},
      {"mail.alias.save", "Почта: псевдоним", mailAliasSave},
      {"mail.alias.delete", "Почта: удаление псевдонима", mailAliasDelete},
      {"mail.dns", "", mailDNS},
  });
}

}  // namespace zv
