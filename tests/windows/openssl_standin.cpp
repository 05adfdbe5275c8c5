// A stand-in for openssl, which has no Windows build here. It answers the
// requests of a self-signed issue from a real pair that the test made
// beside it with the Linux openssl: <name>.cert.pem, <name>.key.pem and
// <name>.pub.pem (the key's public half).
//   version                        prints <name>.version
//   req ... -keyout K -out C ...   writes the key to K and the certificate to C
//   x509 ... -pubkey               the public half, when standard input is that certificate
//   pkey ... -pubout               the public half, when standard input is that key
// Anything else, or other input, fails with status 1 as openssl would. Each
// run appends a JSON line with its argv to <name>.calls beside it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tool_record.h"

using standin::json;
using standin::narrow;
using standin::readAll;

namespace {

std::string readInput() {
  std::string input;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) input.append(buf, n);
  return input;
}

bool has(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The word after a flag, "" without one.
std::string after(const std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

int fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string exe = narrow(self);
  std::string base = exe.substr(0, exe.size() - 4);  // without ".exe"

  std::vector<std::string> args;
  std::string record = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    std::string a = narrow(argv[i]);
    record += (i ? "," : "") + json(a);
    if (i > 0) args.push_back(a);
  }
  record += "]}\n";
  {
    std::ofstream calls(base + ".calls", std::ios::binary | std::ios::app);
    calls << record;
  }

  bool found = false;
  std::string cert = readAll(base + ".cert.pem", &found);
  std::string key = readAll(base + ".key.pem", &found);
  std::string pub = readAll(base + ".pub.pem", &found);
  if (args.empty()) return fail("no command");
  const std::string& command = args[0];
  if (command == "version") {
    std::string version = readAll(base + ".version", &found);
    std::fwrite(version.data(), 1, version.size(), stdout);
    return 0;
  }
  if (command == "req") {
    std::string keyOut = after(args, "-keyout"), certOut = after(args, "-out");
    if (keyOut.empty() || certOut.empty() || !has(args, "-x509")) return fail("req: unsupported request");
    // The key's file exists already, private: write into it, as openssl does.
    std::ofstream(keyOut, std::ios::binary | std::ios::trunc) << key;
    std::ofstream(certOut, std::ios::binary | std::ios::trunc) << cert;
    return 0;
  }
  if ((command == "x509" && has(args, "-pubkey")) || (command == "pkey" && has(args, "-pubout"))) {
    if (readInput() != (command == "x509" ? cert : key)) return fail("unable to load the input");
    std::fwrite(pub.data(), 1, pub.size(), stdout);
    return 0;
  }
  return fail("unsupported command");
}
