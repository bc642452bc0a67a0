/*
 * Builds configuration text in memory and leaves the writing to the caller. The crontab is
 * rendered from scratch out of the job list, while the Pure-FTPd file is edited: lines that match
 * no setting pass through, and pureSettings supplies the names and values for both the replaced
 * and the appended lines.
 */
#include "ftpcron/render.h"

#include <set>
#include "core/names.h"

namespace zv {

std::string renderCrontab(const std::string& user, const std::vector<CronJob>& jobs) {
  std::string out =
      "# ZENIVOLTA: crontab управляется панелью, правки вручную будут перезаписаны\n"
      "SHELL=/bin/bash\n"
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";
  for (const auto& j : jobs) {
    if (j.User != user) continue;
    if (!j.Comment.empty()) {
      // The copy leaves the stored comment as it was. Where char is signed, UTF-8 bytes are
      // negative, and the ch >= 0 test keeps them from being blanked.
      std::string c = j.Comment;
      // A line break would start a line cron reads as a job; a NUL or another control
      // character has no place in the file either.
      for (char& ch : c)
        if ((ch >= 0 && ch < 0x20) || ch == 0x7f) ch = ' ';
      out += "# " + c + "\n";
    }
    std::string cmd;
    for (char ch : j.Command) {
      if (ch == '%') cmd += '\\';
      cmd += ch;
    }
    // A disabled job stays visible as a comment line, such as "#off# 0 3 * * * cmd", which cron
    // skips.
    out += (j.Enabled ? "" : "#off# ") + j.Schedule + " " + cmd + "\n";
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> pureSettings(bool rhel) {
  std::vector<std::pair<std::string, std::string>> s = {
      {"ChrootEveryone", "yes"},
      {"PureDB", "/etc/pure-ftpd/pureftpd.pdb"},
      {"PassivePortRange", "30000 30100"},
      {"MinUID", "1000"},
      {"TLS", "1"},
      {"NoAnonymous", "yes"},
      {"UnixAuthentication", "no"},
      {"PAMAuthentication", "no"},
  };
  if (rhel) {
    s.emplace_back("CertFile", "/etc/pki/pure-ftpd/pure-ftpd.pem");
    s.emplace_back("CreateHomeDir", "no");
  }
  return s;
}

std::string editPureConf(const std::string& current) {
  const auto settings = pureSettings(true);
  std::set<std::string> written;
  std::string out;
  for (std::string_view piece : splitLines(current)) {
    std::string line(piece);
    std::string_view rest = line;
    auto strip = [&] {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    strip();
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    strip();
    // "# MinUID 500" yields the word "MinUID", so the line becomes "MinUID    1000"; a blank line
    // yields an empty word and matches nothing.
    std::string_view word = rest.substr(0, rest.find_first_of(" \t\r"));
    for (const auto& [name, value] : settings)
      if (word == name && !written.count(name)) {
        line = name + "    " + value;
        written.insert(name);
        // Leaving at once matters: word is a view into line, which has just been overwritten.
        break;
      }
    out += line + "\n";
  }
  for (const auto& [name, value] : settings)
    if (!written.count(name)) out += name + "    " + value + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace zv
