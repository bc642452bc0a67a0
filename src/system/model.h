// The system pages' pure rules: the managed services and which names and actions may be
// sent to the service manager, the kernel's files read into values, interface addresses,
// the terminal's resize message, the setup command's word and the files it writes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/os.h"

namespace zv {

struct ServiceRow {
  std::string name;
  std::string title;
};

// The five managed services in their order; "crond" for "cron" on the RHEL family.
std::vector<ServiceRow> managedServices(bool rhel);

// What decides whether a service may be controlled through the panel.
struct ServiceEnv {
  bool rhel = false;
  bool mailReady = false;
  bool olsManaged = false;
};
// The verb of an action the panel may run on the named service; "Недопустимое действие" for a
// name or an action outside the rules (enabling is the panel's own business).
Result<ServiceVerb> admitServiceAction(const std::string& name, const std::string& action,
                                       const ServiceEnv& env);

// "/proc/uptime": whole seconds of the first field; 0 when it does not read.
int64_t parseUptime(std::string_view text);
// "/proc/cpuinfo": the text after the first "model name" line's ":", trimmed.
std::string parseCPUModel(std::string_view text);
// uname's machine name in the form package archives use ("x86_64" -> "amd64").
std::string archName(std::string_view machine);
// "14.12.2026 13:05:09 UTC"
std::string panelTime(int64_t unixSeconds);
// A version line for the information page: first line, blanks trimmed, at most 90 bytes
// (never cut inside a UTF-8 character).
std::string versionLine(std::string_view output);

// Leading one bits of a netmask; 0 when its ones are not one contiguous run.
int prefixLength(const uint8_t* mask, size_t bytes);
enum class AddrScope { privateNet, linkLocal, publicNet };
// For a 4- or 16-byte address (an IPv4-mapped IPv6 address counts as IPv4).
AddrScope addressScope(const uint8_t* addr, size_t bytes);
std::string scopeText(AddrScope s);  // "частный", "link-local", "публичный"
bool isLoopback(const uint8_t* addr, size_t bytes);
bool isV4Mapped(const uint8_t* addr, size_t bytes);

// A terminal message: a resize, input to write, or a resize the panel refuses (sizes that
// are not whole numbers from 1 to 65535): that one neither resizes nor reaches the shell.
struct TermMessage {
  enum Kind { input, resize, badResize } kind = input;
  uint16_t cols = 0, rows = 0;
};
TermMessage parseTermMessage(std::string_view data, bool text);

// The setup word: a PHP version the panel can install, "none", or refused with the list.
Status checkSetupWord(const std::string& word, const std::vector<std::string>& versions);

// Files the setup writes.
std::string renderTmpfiles();
std::string renderLogrotate();
// The panel's unit: the program in its home directory with -home and -listen when they are
// not the defaults, each word quoted for systemd when it needs to be.
std::string renderUnit(const std::string& home, const std::string& listen);
// One word of an ExecStart line as systemd reads it back unchanged.
std::string systemdWord(std::string_view w);

}  // namespace zv
