// Prints the site configuration the panel would write, for the real-program checks in run.sh:
//   zv-real-render vhost '<site json>' <home> <old-http2 0|1> [<crt> <key>]
//   zv-real-render pool  '<site json>' <home> <web user>
//   zv-real-render apache '<site json>' <home>
// (<home> only reaches the pool; the logs' folder follows from the site's user.)
//   zv-real-render ols '<site json>' -
//   zv-real-render olsglobal '<site json>' <web user> ['<site json>' ...]   (every site listed)
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/state.h"
#include "sites/render.h"

int main(int argc, char** argv) {
  using namespace zv;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s vhost|pool <site json> <home> <arg> [crt key]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  Site site;
  if (auto st = decodeInto(argv[2], site); !st) {
    std::fprintf(stderr, "site: %s\n", st.error().text.c_str());
    return 2;
  }
  Result<std::string> out;
  if (kind == "vhost" && argc >= 5) {
    Cert cert;
    VhostEnv env{nullptr, std::string(argv[4]) == "1"};
    if (argc >= 7) {
      cert.Crt = argv[5];
      cert.Key = argv[6];
      env.cert = &cert;
    }
    out = renderVhost(site, env);
  } else if (kind == "pool" && argc >= 5) {
    out = renderPool(site, PoolEnv{argv[3], argv[4], {}});
  } else if (kind == "apache") {
    out = renderApacheSite(site);
  } else if (kind == "ols") {
    out = renderOLSSite(site);
  } else if (kind == "olsglobal") {
    std::vector<Site> sites{site};
    for (int i = 4; i < argc; ++i) {
      Site more;
      if (!decodeInto(argv[i], more)) return 2;
      sites.push_back(more);
    }
    out = olsGlobalConfig(sites, argv[3]);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }
  if (!out) {
    std::fprintf(stderr, "render: %s\n", out.error().text.c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
