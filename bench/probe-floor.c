/* The least any client pays for health's requests: one fresh loopback
   connection per host name read from standard input, with the calls the
   probe makes (socket, connect, poll, send, poll, recv, close) and nothing
   else. Prints the CPU time (user and system, microseconds) of the
   requests alone and how many did not answer 2xx/3xx. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static long cpu_us(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

int main(void) {
  static char hosts[1 << 20];
  size_t len = fread(hosts, 1, sizeof hosts - 1, stdin);
  hosts[len] = 0;
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  char req[1024], buf[4096];
  int bad = 0;
  long start = cpu_us();
  for (char* host = strtok(hosts, "\n"); host; host = strtok(NULL, "\n")) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
      if (errno != EINPROGRESS) return 1;
      struct pollfd p = {fd, POLLOUT, 0};
      int err = 0;
      socklen_t n = sizeof err;
      if (poll(&p, 1, 1500) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0 || err) return 1;
    }
    int n = snprintf(req, sizeof req, "GET / HTTP/1.1\r\nHost: %s\r\n\r\n", host);
    if (send(fd, req, (size_t)n, MSG_NOSIGNAL) != n) return 1;
    struct pollfd p = {fd, POLLIN, 0};
    ssize_t r = poll(&p, 1, 5000) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
    if (r < 12 || memcmp(buf, "HTTP/1.1 ", 9) != 0 || (buf[9] != '2' && buf[9] != '3')) bad++;
    close(fd);
  }
  printf("%ld %d\n", cpu_us() - start, bad);
  return 0;
}
