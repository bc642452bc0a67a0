// Helper of bench/dns/run.sh: inside a scratch root that a real named serves (chrooted there by
// the script), builds a zone of N records through the panel's own code, then times the action
// dns.record.save end to end against named-checkzone alone on the same zone file.
//   zv-dns-bench <root> <rndc port> <records> <runs>
// The runner starts the real BIND tools; named-checkconf and rndc are pointed at the scratch
// root (-t, -s/-p/-k) since the panel calls them without arguments. Every command is timed so
// the panel's own share (everything but the check and the reload) can be told apart.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "api/api.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/locks.h"
#include "core/os.h"
#include "core/run.h"
#include "core/state.h"
#include "dns/apply.h"
#include "dns/dns.h"
#include "dns/render.h"

using namespace zv;
using clock_ = std::chrono::steady_clock;

namespace {

std::map<std::string, double> spent;  // seconds per program since the last reset

double secondsSince(clock_::time_point t0) {
  return std::chrono::duration<double>(clock_::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <root> <rndc port> <records> <runs>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1], port = argv[2];
  const int records = std::stoi(argv[3]), runs = std::stoi(argv[4]);
  rootDir = root;
  homeDir = root + "/panel";
  demoMode = false;
  osInfo.Systemd = true;
  mustLoad();
  serverAddresses = [] { return std::set<std::string>{"192.0.2.10"}; };

  setRunner([&](const Cmd& c) {
    Cmd real = c;
    if (c.program == "named-checkconf") real.args = {"-t", root, "/etc/bind/named.conf"};
    if (c.program == "rndc") {
      real.args = {"-s", "127.0.0.1", "-p", port, "-k", root + "/etc/bind/rndc.key"};
      real.args.insert(real.args.end(), c.args.begin(), c.args.end());
    }
    auto t0 = clock_::now();
    RunResult r = execCommand(real);
    spent[c.program] += secondsSince(t0);
    if (!r.ok()) std::fprintf(stderr, "%s: %s\n", c.program.c_str(), r.err->text.c_str());
    return r;
  });
  registerDNS();
  auto call = [](const std::string& action, const std::string& body) {
    Req r;
    r.action = action;
    r.body = body;
    auto out = apiTable.at(action).fn(r);
    if (!out) {
      std::fprintf(stderr, "%s: %s\n", action.c_str(), out.error().text.c_str());
      std::exit(1);
    }
    return *out;
  };

  call("dns.zone.create", R"({"name":"bench.example","ip":"192.0.2.10","mail":true})");
  {
    // The records go straight into the state; one apply writes them all.
    std::scoped_lock lk(stateMu);
    DNSZone& z = state.DNSZones.back();
    using enum DNSType;
    const DNSType types[] = {A, AAAA, CNAME, MX, TXT, SRV};
    for (int i = 0; z.Records.size() < size_t(records); i++) {
      DNSRecord r;
      r.ID = fmt::format("{:010x}", i);
      r.Type = types[i % 6];
      r.Name = fmt::format("h{}", i);
      if (r.Type == A) r.Value = fmt::format("192.0.2.{}", i % 250 + 1);
      if (r.Type == AAAA) r.Value = fmt::format("2001:db8::{:x}", i);
      if (r.Type == CNAME) r.Value = fmt::format("h{}", i - 2);
      if (r.Type == MX) r.Prio = 10, r.Value = "mail";
      if (r.Type == TXT) r.Value = fmt::format("v=spf1 a mx ip4:192.0.2.{} ~all; \"q\"", i % 250);
      if (r.Type == SRV) r.Name = fmt::format("_s{}._tcp", i), r.Prio = 5, r.Value = "5 5060 mail";
      z.Records.push_back(std::move(r));
    }
    if (auto st = applyZone(z); !st) {
      std::fprintf(stderr, "apply: %s\n", st.error().text.c_str());
      return 1;
    }
    (void)saveChecked();
  }
  const std::string zoneFile = P("/etc/bind/zenivolta/bench.example.db");

  std::vector<double> total, checkzone, checkconf, reload, own, alone, chown, render, saving;
  for (int i = 0; i < runs; i++) {
    // The reference: named-checkzone alone on the zone as it is on disk now.
    auto t0 = clock_::now();
    RunResult ref = execCommand(Cmd{"named-checkzone", {"bench.example", zoneFile}});
    alone.push_back(secondsSince(t0));
    if (!ref.ok()) {
      std::fprintf(stderr, "reference: %s\n", ref.err->text.c_str());
      return 1;
    }

    spent.clear();
    t0 = clock_::now();
    call(
        "dns.record.save",
        fmt::format(
            R"({{"zone":"bench.example","record":{{"id":"{:010x}","name":"h0","type":"A","value":"192.0.2.{}"}}}})",
            0, i % 250 + 1));
    double t = secondsSince(t0);
    total.push_back(t);
    checkzone.push_back(spent["named-checkzone"]);
    checkconf.push_back(spent["named-checkconf"]);
    reload.push_back(spent["rndc"]);
    own.push_back(t - spent["named-checkzone"] - spent["named-checkconf"] - spent["rndc"]);
    chown.push_back(spent["chown"]);

    // Pieces of the panel's share, measured alone.
    std::scoped_lock lk(stateMu);
    t0 = clock_::now();
    std::string text = renderZone(state.DNSZones.back());
    render.push_back(secondsSince(t0));
    t0 = clock_::now();
    (void)saveChecked();
    saving.push_back(secondsSince(t0));
  }
  const double T = median(total), own_ = median(own);
  std::printf("records %zu, runs %d (medians, ms)\n", state.DNSZones.back().Records.size(), runs);
  std::printf("  named-checkzone alone        %8.1f\n", median(alone) * 1e3);
  std::printf("  dns.record.save total        %8.1f  (%.2f x checkzone alone)\n", T * 1e3,
              T / median(alone));
  std::printf("    named-checkzone            %8.1f\n", median(checkzone) * 1e3);
  std::printf("    named-checkconf            %8.1f\n", median(checkconf) * 1e3);
  std::printf("    rndc reconfig + reload     %8.1f\n", median(reload) * 1e3);
  std::printf("    panel's own share          %8.1f  (%.1f %% of the total; target < 20 %%)\n",
              own_ * 1e3, 100 * own_ / T);
  std::printf("      of which chown           %8.1f\n", median(chown) * 1e3);
  std::printf("      renderZone alone         %8.1f\n", median(render) * 1e3);
  std::printf("      state save alone         %8.1f\n", median(saving) * 1e3);
  return 0;
}
