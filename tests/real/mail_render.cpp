// What the mail code would write, for the real-program checks of tests/real/mail.sh:
//   zv-real-mail files <out dir> '<mail state json>' <crt> <key> [master.cf to merge into]
//       each generated file lands at <out dir> followed by its system path;
//   zv-real-mail hash <password>      the users-file hash of a mailbox password;
//   zv-real-mail dkim <root> <domain> the domain's key made under <root>; prints the public key.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/globals.h"
#include "core/json.h"
#include "core/state.h"
#include "mail/dkim.h"
#include "mail/model.h"
#include "mail/render.h"

namespace {

int files(int argc, char** argv) {
  using namespace zv;
  MailState m;
  if (auto st = decodeInto(argv[3], m); !st) {
    std::fprintf(stderr, "state: %s\n", st.error().text.c_str());
    return 2;
  }
  if (auto st = checkMailState(m); !st) {
    std::fprintf(stderr, "check: %s\n", st.error().text.c_str());
    return 1;
  }
  std::string master = kDemoMasterCf;
  if (argc >= 7) {
    std::ifstream in(argv[6]);
    std::stringstream ss;
    ss << in.rdbuf();
    master = ss.str();
  }
  auto out = renderMailFiles(m, {argv[4], argv[5]}, master);
  if (!out) {
    std::fprintf(stderr, "render: %s\n", out.error().text.c_str());
    return 1;
  }
  for (const auto& [path, text] : *out) {
    std::filesystem::path p = std::string(argv[2]) + path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zv;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "files" && argc >= 6) return files(argc, argv);
  if (mode == "hash" && argc == 3) {
    auto h = bcryptHash(argv[2]);
    if (!h) return 1;
    std::printf("{BLF-CRYPT}%s\n", h->c_str());
    return 0;
  }
  if (mode == "dkim" && argc == 4) {
    demoMode = true;  // the key's chown is for the real system only
    rootDir = argv[2];
    auto pub = createDKIM(argv[3]);
    if (!pub) {
      std::fprintf(stderr, "dkim: %s\n", pub.error().text.c_str());
      return 1;
    }
    std::printf("%s\n", pub->c_str());
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s files <out> <state json> <crt> <key> [master.cf] | hash <password> | "
               "dkim <root> <domain>\n",
               argv[0]);
  return 2;
}
