/*
 * Sends one NS query through a resolver state of its own and collects the host names found in the
 * answer section. A failed query becomes an error, while a reply that cannot be parsed or holds no
 * NS record gives an empty list.
 */
#include "dns/resolve.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>

namespace zv {

Result<std::vector<std::string>> lookupNS(const std::string& name) {
  struct __res_state rs;
  std::memset(&rs, 0, sizeof rs);
  if (res_ninit(&rs) != 0) return fail("resolver: не удалось прочитать настройки");
  // The console waits for this answer: two tries of two seconds per server at most.
  rs.retrans = 2;
  rs.retry = 2;
  std::vector<unsigned char> answer(65536);
  int n = res_nquery(&rs, name.c_str(), ns_c_in, ns_t_ns, answer.data(), int(answer.size()));
  if (n < 0) {
    res_nclose(&rs);
    return fail("lookup " + name + ": нет ответа");
  }
  std::vector<std::string> hosts;
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) == 0) {
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
      ns_rr rr;
      // The answer section may hold other types, such as a CNAME, beside the NS records.
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_ns) continue;
      char host[NS_MAXDNAME];
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), host, sizeof host) < 0)
        continue;
      hosts.emplace_back(host);
    }
  }
  res_nclose(&rs);
  return hosts;
}

}  // namespace zv
