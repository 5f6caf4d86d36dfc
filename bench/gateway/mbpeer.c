/* The machine's ceiling for one Modbus client: the bench's libmodbus server (one
   thread, modbus_receive / modbus_reply over its clients) in two ways of waiting.
   "select" sleeps in select() until a request comes, as bench_scan's peer does;
   "spin" never sleeps: it asks every connection with a zero-time select() in a
   loop, as the controller's passes do for a while after an answer. A client's
   request rate against "spin" over its rate against "select" is what not waking
   the server is worth on this host: the most any server that answers in the same
   time can be ahead of libmodbus with one client (the client still wakes).
     mbpeer select|spin PORT SECONDS */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "select") != 0 && strcmp(argv[1], "spin") != 0)) {
    fprintf(stderr, "usage: mbpeer select|spin PORT SECONDS\n");
    return 2;
  }
  const int spin = strcmp(argv[1], "spin") == 0;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[2]));
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 20240, 0);
  const int listener = modbus_tcp_listen(ctx, 32);
  if (listener < 0) {
    fprintf(stderr, "mbpeer: listen on port %s: %s\n", argv[2], modbus_strerror(errno));
    return 1;
  }
  int clients[64];
  int n = 0;
  uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
  const time_t end = time(NULL) + atoi(argv[3]);
  while (time(NULL) < end) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(listener, &rd);
    int top = listener;
    for (int i = 0; i < n; ++i) {
      FD_SET(clients[i], &rd);
      if (clients[i] > top) top = clients[i];
    }
    struct timeval tv = {0, spin ? 0 : 100000};
    if (select(top + 1, &rd, NULL, NULL, &tv) <= 0) continue;
    if (FD_ISSET(listener, &rd) && n < 64) {
      const int c = accept(listener, NULL, NULL);
      if (c >= 0) clients[n++] = c;
    }
    for (int i = 0; i < n;) {
      if (!FD_ISSET(clients[i], &rd)) {
        ++i;
        continue;
      }
      modbus_set_socket(ctx, clients[i]);
      const int rc = modbus_receive(ctx, q);
      if (rc > 0) modbus_reply(ctx, q, rc, map);
      if (rc < 0) {
        close(clients[i]);
        clients[i] = clients[--n];
      } else {
        ++i;
      }
    }
  }
  for (int i = 0; i < n; ++i) close(clients[i]);
  close(listener);
  modbus_mapping_free(map);
  modbus_free(ctx);
  return 0;
}
