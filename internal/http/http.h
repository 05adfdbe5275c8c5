// One-request HTTP probes of the machine's own servers: every connection is
// pinned to a loopback dial address while the request keeps the site's name
// (URL, Host header, TLS server name). The client library is loaded on the
// first probe, so commands that never probe do not pay for it.
#pragma once

#include <string>

#include "errors/errors.h"

namespace zun::http {

struct ProbeOptions {
  int connectTimeoutMs = 1500;
  int totalTimeoutMs = 5000;
};

// The identity carried by every error that reports a time-out.
extern const Error ErrTimeout;

// GET <scheme>://<host>/ sent to addr ("127.0.0.1:3000"): a fresh
// connection, no proxy (the proxy variables are ignored), no keep-alive, no
// certificate or name verification, no redirects followed, no body read.
// Returns the status code; a transport failure reads as the operating
// system words it ("dial tcp 127.0.0.1:80: connect: connection refused").
Result<int> Probe(const std::string& addr, const std::string& host, bool useTLS, const ProbeOptions& opts = {});

}  // namespace zun::http
