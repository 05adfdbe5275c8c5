// Pieces of the report suites' rig: php-fpm8.2 serving one service's pool
// in Debian's layout, and certificates with exact ends.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "webserver_support.h"

namespace zun::e2e {

// php-fpm8.2 in Debian's layout: empty folders over its pool and socket
// folders in this test's mount namespace, a pool file for
// com-example/shop in the pool folder (replaceable before the start), and
// a master of the test's own reading it.
class DebianPool {
 public:
  explicit DebianPool(Sandbox& sb) : sb_(sb) {
    for (const char* dir : {"/etc/php/8.2/fpm/pool.d", "/run/php"}) {
      std::filesystem::create_directories(dir);
      Sh(std::string("mount -t tmpfs -o mode=0755 tmpfs ") + dir);
    }
    WritePoolFile("[shop]\nuser = www-data\ngroup = www-data\nlisten = " + std::string(kSocket) +
                  "\nlisten.mode = 0666\npm = static\npm.max_children = 1\n");
    conf_ = sb.Path("php-fpm.conf");
    sb.Write(conf_, "[global]\npid = " + sb.Path("php-fpm.pid") + "\nerror_log = " + sb.Path("php-fpm.log") +
                        "\ndaemonize = no\ninclude = /etc/php/8.2/fpm/pool.d/*.conf\n");
  }
  void Start() {
    proc_ = std::make_unique<Background>(std::vector<std::string>{"php-fpm8.2", "-y", conf_, "-F"});
    if (!WaitForFile(kSocket, 10000)) throw std::runtime_error(ReadFile(sb_.Path("php-fpm.log")));
  }
  // Returns once the master and its workers are gone, so that nothing
  // answers on the pool's socket any more (this test's process namespace
  // holds no other php-fpm).
  void Stop() {
    proc_->Stop();
    if (!WaitUntil([] { return Sh("pgrep -f '^php-fpm: '").status == 1; }, 20000)) {
      throw std::runtime_error("php-fpm still runs after its stop: " + Sh("pgrep -af '^php-fpm: '").out);
    }
  }
  void WritePoolFile(const std::string& text) { sb_.Write(kPoolFile, text); }
  static constexpr const char* kPoolFile = "/etc/php/8.2/fpm/pool.d/zun_com-example_shop.conf";
  static constexpr const char* kSocket = "/run/php/zun_com-example_shop.sock";

 private:
  Sandbox& sb_;
  std::string conf_;
  std::unique_ptr<Background> proc_;
};

inline std::string utcStamp(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[32];
  std::strftime(buf, sizeof buf, format, std::gmtime(&tt));
  return buf;
}

// A certificate valid from ten days ago until the end given, signed by its
// own key through `openssl ca` (which sets the end to the second), written
// as fullchain.pem and privkey.pem in dir.
inline void certificate(Sandbox& sb, const std::string& host, std::chrono::system_clock::time_point end,
                        const std::string& dir) {
  std::string ca = sb.Path("ca");
  std::filesystem::create_directories(ca);
  if (!std::filesystem::exists(ca + "/index.txt")) {
    sb.Write(ca + "/index.txt", "");
    sb.Write(ca + "/serial", "1000\n");
    sb.Write(ca + "/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + ca + "/index.txt\nserial = " + ca +
                                 "/serial\nnew_certs_dir = " + ca +
                                 "\ndefault_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n");
  }
  std::string start = utcStamp(std::chrono::system_clock::now() - std::chrono::hours(240), "%Y%m%d%H%M%SZ");
  auto r = Sh("set -e; openssl req -new -newkey rsa:2048 -nodes -keyout " + dir + "/privkey.pem -subj /CN=" + host +
              " -out " + dir + "/req.csr 2>/dev/null; openssl ca -batch -notext -config " + ca +
              "/ca.cnf -selfsign -keyfile " + dir + "/privkey.pem -in " + dir + "/req.csr -out " + dir +
              "/fullchain.pem -startdate " + start + " -enddate " + utcStamp(end, "%Y%m%d%H%M%SZ"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace zun::e2e
