// The route of each origin the installer talks to, decided once per run from the user's system
// proxy settings (see common/proxy_route.h) and kept for the rest of the run.
#pragma once

#include <cstdint>
#include <string>

#include "app/event_codes.h"
#include "common/proxy_route.h"

// The route to use for http://host:port/. The first call for an origin decides (it may ask a PAC
// script over the network); later calls return the same answer.
proxy_route::Route ProxyRouteFor(const std::string& host, uint16_t port);

// The proxy chosen for this origin could not be reached: from now on the origin goes direct, as
// browsers do with a dead proxy. Returns false when the origin was already direct.
bool ProxyUnreachable(const std::string& host, uint16_t port);

// A proxy answered `status` (407, 403 or 502) instead of passing the request on: reported as
// `event` with the step naming the status, once per origin, status and event in a run.
void ReportProxyRefusal(const LogEvent& event, const std::string& host, uint16_t port, int status);

// Replaces the system settings and forgets every decision; for tests and the benchmark.
void SetProxySettingsForRun(const proxy_route::Settings& settings);
