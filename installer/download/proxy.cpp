/*
 * Keeps one route per origin (lower-cased host and port) for the whole process, behind a single
 * exclusive lock. ProxyRouteFor reads the system settings once and caches each decision.
 * ProxyUnreachable overwrites a cached route with the default one, and SetProxySettingsForRun
 * swaps the settings and empties the route cache. ReportProxyRefusal takes the same lock only to
 * remember which refusals it has already reported.
 */
#include "download/proxy.h"

#include <windows.h>

#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "app/event_ports.h"

namespace {

struct RouteCache {
  SRWLOCK lock = SRWLOCK_INIT;
  bool haveSettings = false;
  proxy_route::Settings settings;
  std::map<std::pair<std::string, uint16_t>, proxy_route::Route> routes;
  // Keyed on lower-cased host, port, status and event name; SetProxySettingsForRun does not clear
  // it.
  std::set<std::tuple<std::string, uint16_t, int, std::string>> refusalsReported;
};

RouteCache& Cache() {
  static RouteCache cache;
  return cache;
}

class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveLock() { ::ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK& lock_;
};

// Only ASCII letters are folded, so "Example.COM" and "example.com" share one cache entry.
std::string LowerHost(std::string host) {
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

}  // namespace

proxy_route::Route ProxyRouteFor(const std::string& host, uint16_t port) {
  RouteCache& cache = Cache();
  // One decision at a time: a second thread asking for the same origin waits for the first
  // instead of running the script again.
  ExclusiveLock guard(cache.lock);
  const auto key = std::make_pair(LowerHost(host), port);
  auto found = cache.routes.find(key);
  if (found != cache.routes.end()) return found->second;
  if (!cache.haveSettings) {
    cache.settings = proxy_route::ReadSystemProxySettings();
    cache.haveSettings = true;
  }
  const std::vector<proxy_route::Route> routes =
      proxy_route::Decide(cache.settings, host, port, [](const std::string& url, bool autoDetect,
                                                         const std::string& pacUrl, std::string* answer) {
        return proxy_route::SystemPacAnswer(url, autoDetect, pacUrl, answer);
      });
  // Only the first route Decide offers is kept. An empty list caches the default Route, the same
  // value ProxyUnreachable stores.
  const proxy_route::Route route = routes.empty() ? proxy_route::Route() : routes.front();
  cache.routes[key] = route;
  return route;
}

bool ProxyUnreachable(const std::string& host, uint16_t port) {
  RouteCache& cache = Cache();
  ExclusiveLock guard(cache.lock);
  // operator[] inserts a default Route for an origin never decided, so for such an origin the call
  // stores that route and returns false.
  proxy_route::Route& route = cache.routes[std::make_pair(LowerHost(host), port)];
  if (route.Direct()) return false;
  route = proxy_route::Route();
  return true;
}

void SetProxySettingsForRun(const proxy_route::Settings& settings) {
  RouteCache& cache = Cache();
  ExclusiveLock guard(cache.lock);
  cache.settings = settings;
  cache.haveSettings = true;
  cache.routes.clear();
}

void ReportProxyRefusal(const LogEvent& event, const std::string& host, uint16_t port, int status) {
  const char* step = status == 407 ? kStepProxy407 : status == 403 ? kStepProxy403 : kStepProxy502;
  {
    RouteCache& cache = Cache();
    ExclusiveLock guard(cache.lock);
    // insert fails for a tuple already in the set, and that ends the call; the report itself runs
    // after the lock is released.
    if (!cache.refusalsReported.insert(std::make_tuple(LowerHost(host), port, status, std::string(event.event)))
             .second)
      return;
  }
  ReportLogEvent(event, step);
}
