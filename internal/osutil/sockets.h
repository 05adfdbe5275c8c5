// The socket types and address calls that Winsock and the BSD sockets
// share, so that an address is made by one portable body (net.cpp); each
// platform's net file holds the calls that differ.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>

#include "errors/errors.h"

namespace zun::osutil {

// Opens a TCP listener on the address and closes it at once; addr is its
// text for the error ("listen tcp <addr>: <reason>").
Error listenOnce(const sockaddr* sa, int len, const std::string& addr);

}  // namespace zun::osutil
