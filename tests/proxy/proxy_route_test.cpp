// Which route an origin takes under the user's proxy settings. The PAC query is the seam: it
// records what it was asked and answers from the case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/proxy_route.h"

using proxy_route::Route;
using proxy_route::Settings;

namespace {

Route Via(const std::string& host, uint16_t port) { return Route{host, port}; }
const Route kDirect;

std::string Show(const std::vector<Route>& routes) {
  std::string s;
  for (const Route& r : routes) s += (r.Direct() ? std::string("DIRECT") : r.host + ":" + std::to_string(r.port)) + ";";
  return s;
}

}  // namespace

TEST(ProxyBypass, Table) {
  struct Case {
    const char* list;
    const char* host;
    uint16_t port;
    bool bypassed;
  } cases[] = {
      {"", "a.example", 80, false},
      {"<local>", "intranet", 80, true},
      {"<local>", "a.example", 80, false},
      {"<local>", "10.0.0.1", 80, false},  // an address has dots: not local by name
      {"*.example.com", "dl.example.com", 80, true},
      {"*.example.com", "example.com", 80, false},
      {"*.EXAMPLE.com", "DL.Example.COM", 80, true},  // case does not matter
      {"example.com", "dl.example.com", 80, false},   // no wildcard: the name itself only
      {"10.*", "10.1.2.3", 80, true},
      {"10.*", "110.1.2.3", 80, false},
      {"a.example;b.example", "b.example", 80, true},
      {" a.example , b.example ", "b.example", 80, true},
      {"a.example:8080", "a.example", 8080, true},
      {"a.example:8080", "a.example", 80, false},
      {"a.example:*", "a.example", 18481, true},
      {"http://a.example", "a.example", 80, true},
      {"https://a.example", "a.example", 80, false},  // only the http entries apply to us
      {"1?.0.0.1", "12.0.0.1", 80, true},
      {"*", "anything.at.all", 80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(proxy_route::Bypassed(c.list, c.host, c.port), c.bypassed);
  }
}

TEST(ProxySetting, FixedProxyText) {
  struct Case {
    const char* setting;
    Route route;
  } cases[] = {
      {"proxy.lan:3128", Via("proxy.lan", 3128)},
      {"proxy.lan", Via("proxy.lan", 80)},
      {"http://proxy.lan:8080/", Via("proxy.lan", 8080)},
      {"https=s.lan:443;http=h.lan:8080", Via("h.lan", 8080)},
      {"ftp=f.lan:21;plain.lan:3128", Via("plain.lan", 3128)},
      {"https=s.lan:443", kDirect},  // nothing for plain HTTP
      {"proxy.lan:0", kDirect},
      {"proxy.lan:99999", kDirect},
      {"proxy.lan:x", kDirect},
      {"", kDirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_TRUE(proxy_route::HttpProxyOf(c.setting) == c.route);
  }
}

TEST(ProxyPacAnswer, Table) {
  struct Case {
    const char* answer;
    const char* routes;
  } cases[] = {
      {"", "DIRECT;"},
      {"DIRECT", "DIRECT;"},
      {"PROXY p.lan:3128", "p.lan:3128;"},
      {"PROXY p.lan:3128; DIRECT", "p.lan:3128;DIRECT;"},
      {"PROXY a:1; PROXY b:2", "a:1;b:2;"},
      {"a:1;b:2", "a:1;b:2;"},  // as WinHTTP hands a script's answer on
      {"SOCKS s:1080; PROXY p:1", "p:1;"},
      {"SOCKS s:1080", "DIRECT;"},
      {"proxy  p:8080 ;direct", "p:8080;DIRECT;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(Show(proxy_route::ParsePacAnswer(c.answer)), c.routes);
  }
}

TEST(ProxyDecision, Table) {
  struct Case {
    const char* name;
    Settings settings;
    const char* host;
    uint16_t port;
    bool pacAnswers;       // the script (or detection) gives an answer
    const char* pacAnswer;
    const char* routes;
    const char* pacAsked;  // the URL the script was asked about, or "" when it was not asked
  } cases[] = {
      {"nothing set", {}, "a.example", 80, false, "", "DIRECT;", ""},
      {"fixed proxy", {false, "", "p.lan:3128", ""}, "a.example", 80, false, "", "p.lan:3128;", ""},
      {"fixed proxy, bypassed", {false, "", "p.lan:3128", "*.example"}, "a.example", 80, false, "", "DIRECT;", ""},
      {"fixed proxy, <local>", {false, "", "p.lan:3128", "<local>"}, "localhost", 18480, false, "", "DIRECT;", ""},
      {"script", {false, "http://w/p.pac", "", ""}, "a.example", 18481, true, "PROXY q:1", "q:1;",
       "http://a.example:18481/"},
      {"script says direct", {false, "http://w/p.pac", "p.lan:3128", ""}, "a.example", 80, true, "", "DIRECT;",
       "http://a.example:80/"},
      // The script wins over the fixed proxy and its bypass list.
      {"script over bypass", {false, "http://w/p.pac", "p.lan:3128", "a.example"}, "a.example", 80, true,
       "PROXY q:1", "q:1;", "http://a.example:80/"},
      // A script that cannot be had leaves the fixed proxy in force.
      {"script fails", {false, "http://w/p.pac", "p.lan:3128", ""}, "a.example", 80, false, "", "p.lan:3128;",
       "http://a.example:80/"},
      {"script fails, nothing else", {false, "http://w/p.pac", "", ""}, "a.example", 80, false, "", "DIRECT;",
       "http://a.example:80/"},
      {"detection", {true, "", "", ""}, "a.example", 80, true, "PROXY d:8080", "d:8080;", "http://a.example:80/"},
      {"detection fails", {true, "", "p.lan:1", ""}, "a.example", 80, false, "", "p.lan:1;", "http://a.example:80/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    const auto pac = [&](const std::string& url, bool, const std::string&, std::string* answer) {
      asked = url;
      *answer = c.pacAnswer;
      return c.pacAnswers;
    };
    EXPECT_EQ(Show(proxy_route::Decide(c.settings, c.host, c.port, pac)), c.routes);
    EXPECT_EQ(asked, c.pacAsked);
  }
}
