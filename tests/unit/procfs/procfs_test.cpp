// The process table's texts, read alike on every platform.
#include <gtest/gtest.h>

#include "procfs/procfs.h"

namespace zun::procfs {
namespace {

// ParseStat must find the last ")" because comm may hold blanks and ")". Fields are then read by
// position after it: state S, ppid 7, utime 250 plus stime 75 = 325, and the twenty-second field
// gives startTicks 1000.
TEST(Texts, Stat) {
  // The command name holds blanks and a ")": fields count from the last one.
  auto s = ParseStat("42 (php-fpm: pool a) b) S 7 42 42 0 -1 4194624 100 0 0 0 250 75 0 0 20 0 1 0 1000 100000 200\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 42);
  EXPECT_EQ(s->comm, "php-fpm: pool a) b");
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 7);
  EXPECT_EQ(s->utime + s->stime, 325u);
  EXPECT_EQ(s->startTicks, 1000u);
  EXPECT_TRUE(s->Live());
  // State Z, a zombie, makes Live false.
  auto zombie = ParseStat("9 (x) Z 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 0 0\n");
  ASSERT_TRUE(zombie);
  EXPECT_FALSE(zombie->Live());
  // Rejected: too few fields, no parenthesis, and a pid that is not a number even though the field
  // count is enough.
  for (std::string_view bad : {"42 (x) S 1 2 3\n", "no parenthesis", "x (y) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n"}) {
    EXPECT_FALSE(ParseStat(bad)) << bad;
  }
}

// The real UID is the first Uid column, and uid and gid come from the later columns, all 33 here.
// ParseIDs fails without a Uid line. ParseKiB reads only the named key, passing VmHWM, and turns
// kB into bytes: 12345 * 1024.
TEST(Texts, StatusIDsAndMemory) {
  auto ids = ParseIDs("Name:\tnginx\nUid:\t0\t33\t33\t33\nGid:\t0\t33\t33\t33\nGroups:\t4 33 \nVmRSS:\t   12345 kB\n");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->realUID, 0u);
  EXPECT_EQ(ids->uid, 33u);
  EXPECT_EQ(ids->gid, 33u);
  EXPECT_EQ(ids->groups, (std::vector<uint32_t>{4, 33}));
  EXPECT_FALSE(ParseIDs("Name:\tx\nGid:\t1 1 1 1\n"));  // no Uid line
  EXPECT_EQ(ParseKiB("Name:\tphp-fpm8.2\nVmHWM:\t  20000 kB\nVmRSS:\t   12345 kB\nRssAnon: 1 kB\n", "VmRSS"),
            int64_t{12345} * 1024);
  EXPECT_FALSE(ParseKiB("Name:\tkthreadd\nState:\tS (sleeping)\n", "VmRSS"));  // kernel threads have none
}

// The soft limit is returned (1024 where the hard limit is 524288); "unlimited", a missing line or
// empty text give no value.
TEST(Texts, OpenFilesLimit) {
  const std::string head = "Limit                     Soft Limit           Hard Limit           Units     \n"
                           "Max cpu time              unlimited            unlimited            seconds   \n";
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {head + "Max open files            12                   12                   files     \n", 12},
      {head + "Max open files            1024                 524288               files     \n", 1024},
      {head + "Max open files            unlimited            unlimited            files     \n", std::nullopt},
      {head, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseOpenFilesLimit(text), want) << text;
}

// total adds the first eight fields, 100+5+50+800+20+3+2+0 = 980, leaving out guest and
// guest_nice. busy is total without idle and iowait: 980-800-20 = 160. Four fields are enough;
// fewer fields, a non-number or no aggregate "cpu" line fail.
TEST(Texts, HostCounters) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto cpu = ParseHostCPU("cpu  100 5 50 800 20 3 2 0 40 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\nbtime 1700000000\n");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->total, 980u);  // guest is part of user already
  EXPECT_EQ(cpu->busy, 160u);
  cpu = ParseHostCPU("cpu 10 0 10 80\n");  // an old kernel's four fields
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->total, 100u);
  EXPECT_EQ(cpu->busy, 20u);
  for (std::string_view bad : {"", "cpu0 1 2 3 4 5\n", "cpu 1 2 x 4 5\n", "cpu 1 2\n"}) {
    EXPECT_FALSE(ParseHostCPU(bad)) << bad;
  }
  EXPECT_EQ(ParseBootTime("cpu 1 2 3 4\nbtime 1700000000\n"), 1700000000);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3 4\n"));

  // MemAvailable is required, and keys match whole, so "MemTotalX" does not count as MemTotal.
  auto mem = ParseMeminfo("MemTotal:       16303252 kB\nMemFree:  100 kB\nMemAvailable:    8151626 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total, int64_t{16303252} * 1024);
  EXPECT_EQ(mem->available, int64_t{8151626} * 1024);
  EXPECT_FALSE(ParseMeminfo("MemTotal: 100 kB\nMemFree: 50 kB\n"));  // no MemAvailable
  EXPECT_FALSE(ParseMeminfo("MemTotalX: 1 kB\nMemAvailable: 1 kB\n"));
}

// Title stops at the first NUL and drops trailing blanks, so a retitled process and a plain argv
// both give a name. Joined puts a blank between the NUL-separated words. ParsePids skips
// non-numbers and 0.
TEST(Texts, CommandLines) {
  std::string retitled = std::string("php-fpm: pool www  ") + std::string(20, '\0');
  EXPECT_EQ(Title(retitled), "php-fpm: pool www");
  EXPECT_EQ(Title(std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 30)), "/usr/sbin/nginx");
  EXPECT_EQ(Joined(std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 30)), "/usr/sbin/nginx -g daemon off;");
  EXPECT_EQ(ParsePids("12 7 x 0 99\n"), (std::vector<Pid>{12, 7, 99}));
}

TEST(Texts, ListeningSockets) {
  struct Case {
    std::string line;
    bool v6;
    std::optional<Listener> want;
  };
  // Each line gives local address:port, remote address:port and then the state, where 0A marks a
  // listener; the port is plain hex, so 0050 is 80, 01BB is 443 and 1F90 is 8080. Uid and inode
  // follow further along.
  const std::vector<Case> cases = {
      {"   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1234 1 0 100 0 0 10 0",
       false, Listener{"127.0.0.1", 80, 0, 1234, false}},
      {"   1: 00000000:01BB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 99 1", false,
       Listener{"0.0.0.0", 443, 1000, 99, false}},
      {"   2: 0100007F:0050 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 5 1", false,
       std::nullopt},  // established: not a listener
      {"   0: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000    33        0 777 1",
       true, Listener{"::1", 80, 33, 777, true}},
      {"   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000     0        0 8 1",
       true, Listener{"::", 8080, 0, 8, true}},
      {"   0: 0000000000000000FFFF00000100007F:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000     0        0 9 1",
       true, Listener{"::ffff:127.0.0.1", 80, 0, 9, true}},
  };
  for (const auto& c : cases) {
    auto got = ParseListenerLine(c.line, c.v6);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->addr, c.want->addr) << c.line;
    EXPECT_EQ(got->port, c.want->port) << c.line;
    EXPECT_EQ(got->uid, c.want->uid) << c.line;
    EXPECT_EQ(got->inode, c.want->inode) << c.line;
  }
  // Each 32-bit group's bytes are reversed, so B80D0120 reads as 2001:0db8, and the result is
  // printed in the short form. A hex text of the wrong length for the family gives an empty
  // address.
  EXPECT_EQ(TableAddress("B80D01200000000000000000FEDCBA98", true), "2001:db8::98ba:dcfe");
  EXPECT_EQ(TableAddress("0000", false), "");
}

TEST(Texts, Locks) {
  // Lines with "->" are waiters on a lock and are skipped, as is text that does not parse. The
  // device "08:01" is major 8, minor 1, combined as (8 << 8) | 1, and "00:2f" gives 0x2f.
  auto locks = ParseLocks(
      "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 99 08:01:5678 0 EOF\n"
      "2: POSIX  ADVISORY  READ 77 00:2f:12 0 EOF\n"
      "garbage\n");
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0].pid, 1234);
  EXPECT_EQ(locks[0].kind, "FLOCK");
  EXPECT_TRUE(locks[0].write);
  EXPECT_EQ(locks[0].inode, 5678u);
  EXPECT_EQ(locks[0].device, (8u << 8) | 1u);
  EXPECT_EQ(locks[1].pid, 77);
  EXPECT_FALSE(locks[1].write);
  EXPECT_EQ(locks[1].device, 0x2fu);
}

TEST(Texts, MountInfo) {
  // Fstype and source come after the "-" separator, and a line without it is dropped. \040 and
  // \134 are octal escapes for a blank and a backslash; the options are the sixth field and
  // superOptions the last.
  auto mounts = ParseMountInfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "36 22 0:45 / /srv/a\\040b rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 22 0:46 / /srv/x rw master:3 shared:7 - nfs4 host:/export\\134y rw\n"
      "38 22 0:47 / /srv/short rw\n"
      "garbage\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].point, "/");
  EXPECT_EQ(mounts[0].fstype, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/sda1");
  EXPECT_EQ(mounts[1].point, "/srv/a b");
  EXPECT_EQ(mounts[1].fstype, "tmpfs");
  // Optional fields before the "-" are passed over.
  EXPECT_EQ(mounts[2].point, "/srv/x");
  EXPECT_EQ(mounts[2].fstype, "nfs4");
  EXPECT_EQ(mounts[2].source, "host:/export\\y");
  // The mount point's own options, not the super block's.
  EXPECT_EQ(mounts[0].options, "rw,relatime");
  EXPECT_EQ(mounts[2].options, "rw");
  EXPECT_EQ(mounts[0].superOptions, "rw");
  EXPECT_EQ(mounts[1].superOptions, "rw,mode=755");
}

}  // namespace
}  // namespace zun::procfs
