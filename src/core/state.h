// The one record that describes everything the panel manages, kept in etc/state.json.
// Read and change it only with stateMu held; every change is saved (core/change.h) before
// unlocking.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "core/enums.h"
#include "core/error.h"
#include "core/timeutil.h"

namespace zv {

struct BackupFTP {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Pass;
  std::string Dir;
  bool TLS = false;
};
BOOST_DESCRIBE_STRUCT(BackupFTP, (), (Host, Port, User, Pass, Dir, TLS))

struct MailDomain {
  std::string Name;
  std::string PublicKey;
};
BOOST_DESCRIBE_STRUCT(MailDomain, (), (Name, PublicKey))

struct MailBox {
  std::string Address;
  std::string Hash;
  bool Enabled = false;
  Time Created;
};
BOOST_DESCRIBE_STRUCT(MailBox, (), (Address, Hash, Enabled, Created))

struct MailAlias {
  std::string Address;
  std::string Target;
};
BOOST_DESCRIBE_STRUCT(MailAlias, (), (Address, Target))

struct MailState {
  bool Ready = false;
  std::string Hostname;
  std::string Certificate;
  bool Dovecot24 = false;
  int64_t UID = 0;
  int64_t GID = 0;
  std::vector<MailDomain> Domains;
  std::vector<MailBox> Boxes;
  std::vector<MailAlias> Aliases;
};
BOOST_DESCRIBE_STRUCT(MailState, (),
                      (Ready, Hostname, Certificate, Dovecot24, UID, GID, Domains, Boxes, Aliases))

struct SiteUser {
  std::string Name;
  std::string Home;
  Time Created;
};
BOOST_DESCRIBE_STRUCT(SiteUser, (), (Name, Home, Created))

// What a site serves: PHP scripts, files only, or the answers of another server.
enum class SiteMode { php, files, proxy };
constexpr EnumNames<SiteMode, 3> enumNames(SiteMode) {
  return {{{SiteMode::php, "php"}, {SiteMode::files, "static"}, {SiteMode::proxy, "proxy"}}};
}

// Who runs a PHP site's scripts behind nginx: PHP-FPM itself (written as the empty string),
// Apache or OpenLiteSpeed.
enum class WebBackend { none, apache, openlitespeed };
constexpr EnumNames<WebBackend, 3> enumNames(WebBackend) {
  return {{{WebBackend::none, ""},
           {WebBackend::apache, "apache"},
           {WebBackend::openlitespeed, "openlitespeed"}}};
}

// Which of the two names, with or without "www.", a site sends its visitors to (none: both
// serve).
enum class WWWMode { none, fromWWW, toWWW };
constexpr EnumNames<WWWMode, 3> enumNames(WWWMode) {
  return {{{WWWMode::none, ""}, {WWWMode::fromWWW, "from_www"}, {WWWMode::toWWW, "to_www"}}};
}

struct Site {
  std::string Domain;
  std::vector<std::string> Aliases;
  std::string User;
  std::string Root;
  std::string PHP;
  std::string Index;
  std::string SSL;
  bool RedirectHTTPS = false;
  WWWMode WWWRedirect = WWWMode::none;
  bool Gzip = false;
  std::string StaticExpires;
  int64_t MaxBody = 0;
  SiteMode Mode = SiteMode::php;
  WebBackend Backend = WebBackend::none;
  std::string ProxyTo;
  bool TryIndex = false;
  bool AutoSSL = false;
  bool Suspended = false;
  Time Created;
};
BOOST_DESCRIBE_STRUCT(Site, (),
                      (Domain, Aliases, User, Root, PHP, Index, SSL, RedirectHTTPS, WWWRedirect,
                       Gzip, StaticExpires, MaxBody, Mode, Backend, ProxyTo, TryIndex, AutoSSL,
                       Suspended, Created))

struct DB {
  std::string Name;
  std::string User;
  std::string Owner;
  std::string Site;
  std::string Server;
  Time Created;
};
BOOST_DESCRIBE_STRUCT(DB, (), (Name, User, Owner, Site, Server, Created))

// The database servers that run in a container beside the main one.
enum class DBType { mysql, mariadb };
constexpr EnumNames<DBType, 2> enumNames(DBType) {
  return {{{DBType::mysql, "mysql"}, {DBType::mariadb, "mariadb"}}};
}

// A container server's state: serving (written as the empty string), its container still being
// made, or the last start failed (Error says why).
enum class DBServerStatus { active, installing, error };
constexpr EnumNames<DBServerStatus, 3> enumNames(DBServerStatus) {
  return {{{DBServerStatus::active, ""},
           {DBServerStatus::installing, "installing"},
           {DBServerStatus::error, "error"}}};
}

struct DBServer {
  std::string Name;
  DBType Type = DBType::mysql;
  std::string Version;
  int64_t Port = 0;
  std::string RootPass;
  Time Created;
  DBServerStatus Status = DBServerStatus::active;
  std::string Error;
  static constexpr const char* omitEmpty[] = {"status", "error"};
};
BOOST_DESCRIBE_STRUCT(DBServer, (), (Name, Type, Version, Port, RootPass, Created, Status, Error))

// The record types a zone may hold, in the order the console offers them. What each one takes
// (a priority, its place in the zone file) is in dns/model.h.
enum class DNSType { A, AAAA, CNAME, MX, TXT, NS, SRV, CAA };
constexpr EnumNames<DNSType, 8> enumNames(DNSType) {
  return {{{DNSType::A, "A"},
           {DNSType::AAAA, "AAAA"},
           {DNSType::CNAME, "CNAME"},
           {DNSType::MX, "MX"},
           {DNSType::TXT, "TXT"},
           {DNSType::NS, "NS"},
           {DNSType::SRV, "SRV"},
           {DNSType::CAA, "CAA"}}};
}

struct DNSRecord {
  std::string ID;
  std::string Name;
  DNSType Type = DNSType::A;
  int64_t TTL = 0;
  int64_t Prio = 0;
  std::string Value;
};
BOOST_DESCRIBE_STRUCT(DNSRecord, (), (ID, Name, Type, TTL, Prio, Value))

struct DNSZone {
  std::string Name;
  uint32_t Serial = 0;
  std::string Email;
  int64_t TTL = 0;
  std::vector<DNSRecord> Records;
  Time Created;
};
BOOST_DESCRIBE_STRUCT(DNSZone, (), (Name, Serial, Email, TTL, Records, Created))

struct FTPUser {
  std::string Name;
  std::string Owner;
  std::string Home;
  Time Created;
};
BOOST_DESCRIBE_STRUCT(FTPUser, (), (Name, Owner, Home, Created))

struct CronJob {
  std::string ID;
  std::string User;
  std::string Schedule;
  std::string Command;
  std::string Comment;
  bool Enabled = false;
  std::string Mail;
  Time Created;
};
BOOST_DESCRIBE_STRUCT(CronJob, (), (ID, User, Schedule, Command, Comment, Enabled, Mail, Created))

// How a certificate came: issued by certbot (renewed by it), made here, or imported.
enum class CertType { le, self, custom };
constexpr EnumNames<CertType, 3> enumNames(CertType) {
  return {{{CertType::le, "le"}, {CertType::self, "self"}, {CertType::custom, "custom"}}};
}

struct Cert {
  std::string Name;
  CertType Type = CertType::custom;
  std::vector<std::string> Domains;
  Time Expires;
  std::string Issuer;
  std::string Crt;
  std::string Key;
  std::string Email;
  Time Created;
  std::string LastErr;
};
BOOST_DESCRIBE_STRUCT(Cert, (),
                      (Name, Type, Domains, Expires, Issuer, Crt, Key, Email, Created, LastErr))

// What a backup holds: the site's files and its databases' dumps, or only one of them.
enum class BackupKind { full, files, db };
constexpr EnumNames<BackupKind, 3> enumNames(BackupKind) {
  return {{{BackupKind::full, "full"}, {BackupKind::files, "files"}, {BackupKind::db, "db"}}};
}
// Older builds kept any other text as the kind, and it behaved like a full backup.
constexpr BackupKind enumFallback(BackupKind) {
  return BackupKind::full;
}

struct Backup {
  std::string ID;
  std::string File;
  std::string Site;
  BackupKind Kind = BackupKind::full;
  int64_t Size = 0;
  Time Created;
  bool Auto = false;
  bool Local = false;
  std::string Remote;
  // Added: whether the copy was proved readable. SHA256 of the archive as written; Checked is
  // when it was proved, CheckErr why it failed (empty when it passed). Older records load
  // without them, and the keys are left out while empty.
  std::string SHA256;
  ::zv::Time Checked;
  std::string CheckErr;
  static constexpr const char* omitEmpty[] = {"sha256", "checked", "check_err"};
};
BOOST_DESCRIBE_STRUCT(Backup, (),
                      (ID, File, Site, Kind, Size, Created, Auto, Local, Remote, SHA256, Checked,
                       CheckErr))

enum class NoticeLevel { info, warn, error };
constexpr EnumNames<NoticeLevel, 3> enumNames(NoticeLevel) {
  return {
      {{NoticeLevel::info, "info"}, {NoticeLevel::warn, "warn"}, {NoticeLevel::error, "error"}}};
}

struct Notice {
  std::string ID;
  ::zv::Time Time;
  NoticeLevel Level = NoticeLevel::info;
  std::string Text;
  bool Read = false;
  std::string Key;
};
BOOST_DESCRIBE_STRUCT(Notice, (), (ID, Time, Level, Text, Read, Key))

// Where backups are kept: on this server, on the FTP server, or both. `unset` (the empty
// string, never chosen) keeps them here, like `local`.
enum class BackupTarget { unset, local, ftp, both };
constexpr EnumNames<BackupTarget, 4> enumNames(BackupTarget) {
  return {{{BackupTarget::unset, ""},
           {BackupTarget::local, "local"},
           {BackupTarget::ftp, "ftp"},
           {BackupTarget::both, "both"}}};
}

// Package repository addresses; public defaults so that a mirror can be set instead.
struct Repos {
  std::string Sury = "https://packages.sury.org/php/";
  std::string SuryKey = "https://packages.sury.org/php/apt.gpg";
  std::string SuryPPA = "ppa:ondrej/php";
  std::string EPEL = "https://dl.fedoraproject.org/pub/epel/epel-release-latest-%s.noarch.rpm";
  std::string Remi = "https://rpms.remirepo.net/enterprise/remi-release-%s.rpm";
  std::string IPEcho = "https://api.ipify.org";
  std::string DockerCE = "https://download.docker.com/linux/centos/docker-ce.repo";
  // The site the phpMyAdmin release archive comes from (the path is fixed); the archive is
  // checked against the checksum file published beside it. A SHA-256 set here is a pin the
  // archive must match as well (empty: the published checksum alone decides).
  std::string PMASite = "https://www.phpmyadmin.net";
  std::string PMASha256;
  // The LiteSpeed repository (Debian packages under "/debian/", RHEL ones under "/centos/"),
  // its signing key (fetched over HTTPS), and optionally that key's full fingerprint (40
  // hexadecimal digits, blanks allowed): when set, only a key with this fingerprint is trusted;
  // when empty, the keys the HTTPS download holds are. Take a pin from the vendor's published
  // documentation, never from the key file itself.
  std::string OLSRepo = "https://rpms.litespeedtech.com";
  std::string OLSKey = "https://rpms.litespeedtech.com/debian/lst_repo.gpg";
  std::string OLSKeyFingerprint;
};
BOOST_DESCRIBE_STRUCT(Repos, (),
                      (Sury, SuryKey, SuryPPA, EPEL, Remi, IPEcho, DockerCE, PMASite, PMASha256,
                       OLSRepo, OLSKey, OLSKeyFingerprint))

struct Settings {
  std::string AdminUser;
  std::string AdminHash;
  std::string Email;
  bool BackupDaily = false;
  int64_t BackupKeep = 0;
  int64_t BackupHour = 0;
  std::string DefaultPHP;
  ::zv::BackupTarget BackupTarget = ::zv::BackupTarget::unset;
  std::vector<std::string> DNSNameservers;
  bool DNSMail = false;
  ::zv::BackupFTP BackupFTP;
  int64_t DiskWarn = 0;
  std::string PMASecret;
  std::string PanelDomain;
  std::string PanelCert;
  ::zv::Repos Repos;  // added: repository and service addresses (see Repos)
  // Added: how many days a session lives from its login however busy it is (0: 7 days), and
  // the key the phpMyAdmin sign-on proxy signs with, which phpMyAdmin itself never sees (empty
  // until first needed). Both keys are left out while empty, so older files save unchanged.
  int64_t SessionDays = 0;
  std::string ProxyKey;
  static constexpr const char* omitEmpty[] = {"session_days", "proxy_key"};
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (AdminUser, AdminHash, Email, BackupDaily, BackupKeep, BackupHour, DefaultPHP,
                       BackupTarget, DNSNameservers, DNSMail, BackupFTP, DiskWarn, PMASecret,
                       PanelDomain, PanelCert, Repos, SessionDays, ProxyKey))

struct State {
  MailState Mail;
  std::vector<SiteUser> Users;
  std::vector<Site> Sites;
  std::vector<DB> DBs;
  std::vector<DBServer> DBServers;
  std::vector<DNSZone> DNSZones;
  std::vector<FTPUser> FTP;
  std::vector<CronJob> Cron;
  std::vector<Cert> Certs;
  std::vector<Backup> Backups;
  std::vector<Notice> Notices;
  ::zv::Settings Settings;
};
BOOST_DESCRIBE_STRUCT(State, (),
                      (Mail, Users, Sites, DBs, DBServers, DNSZones, FTP, Cron, Certs, Backups,
                       Notices, Settings))

extern State state;  // guarded by stateMu

// Lookups in `state`; the caller holds stateMu. nullptr when absent; an empty certificate
// name never matches (it means "no certificate").
Site* findSite(const std::string& domain);
SiteUser* findUser(const std::string& name);
Cert* findCert(const std::string& name);
// The site that already serves `name` as its domain or an alias, leaving out the site whose
// domain is `except`; nullptr when none does. The caller holds stateMu.
const Site* siteServing(std::string_view name, std::string_view except = {});

// Creates etc/ and var/ under homeDir (0700) and loads state.json; a file that does not
// decode ends the process with "state.json повреждён: %v". Defaults are applied after reading.
void mustLoad();
// Decodes a state file's text the way mustLoad does (defaults applied); for tests and tools.
Result<State> loadStateText(std::string_view text);
// Writes the whole state atomically (state.json.tmp, 0600, then rename). Caller holds stateMu.
// A change saves through StateChange (core/change.h), which takes it back when this fails.
Status saveChecked();
// bcrypt (cost 10) of the password into Settings.AdminHash, then the checked save; a failed
// save keeps the old password. Takes stateMu itself.
Status setAdminPassword(const std::string& password);
// bcrypt of cost 10; passwords over 72 bytes are refused (bcrypt would ignore the rest).
Result<std::string> bcryptHash(const std::string& password);
// Constant-time bcrypt check; an empty hash never matches.
bool checkPassword(const std::string& hash, const std::string& password);

// Where the first-start administrator password is written (0600) instead of the log.
std::string adminPasswordFile();

}  // namespace zv
