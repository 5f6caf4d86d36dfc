/* Modbus TCP load for the gateway benchmark: CLIENTS libmodbus clients, each in
   its own thread, reading COUNT holding registers from ADDR as fast as answers
   come, for SECONDS (and at most 10^8 requests). With CHECK_ADDR >= 0 every
   client also writes a value of its own to CHECK_ADDR + its number and reads it
   back each round, counting values lost. Counters go to STATUS (rewritten every
   second, when given) and to stdout at the end:
   requests=N refused=N dropped=N lost=N
   MBLOAD_RATE=N in the environment paces each client to N rounds a second (a
   round late by over a second is not made up), so that two controllers can be
   compared under the same load rather than each under what it can answer.
     mbload HOST PORT CLIENTS SECONDS ADDR COUNT [CHECK_ADDR] [STATUS] */
#include <errno.h>
#include <modbus.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static const char* host;
static int port, seconds, addr, count, check = -1;
static long rate;  /* rounds a second per client; 0: as fast as answers come */
static atomic_long requests, refused, dropped, lost;
static atomic_int stop;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static modbus_t* connect_client(void) {
  for (int tries = 0; tries < 50 && !atomic_load(&stop); ++tries) {
    modbus_t* m = modbus_new_tcp(host, port);
    modbus_set_response_timeout(m, 2, 0);
    if (modbus_connect(m) == 0) return m;
    atomic_fetch_add(&refused, 1);
    modbus_free(m);
    usleep(20000);
  }
  return NULL;
}

static void* client(void* arg) {
  const int me = (int)(long)arg;
  uint16_t regs[125];
  uint16_t value = (uint16_t)(me * 1000 + 1);
  modbus_t* m = connect_client();
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; m && i < 100000000L && !atomic_load(&stop); ++i) {
    if (rate > 0) {
      next.tv_nsec += 1000000000L / rate;
      if (next.tv_nsec >= 1000000000L) next.tv_sec += 1, next.tv_nsec -= 1000000000L;
      struct timespec t;
      clock_gettime(CLOCK_MONOTONIC, &t);
      if (t.tv_sec - next.tv_sec > 1) next = t;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
    int ok = modbus_read_registers(m, addr, count, regs) == count;
    if (ok && check >= 0 && i % 16 == 0) {
      value = (uint16_t)(value % 60000 + 1);
      uint16_t back = 0;
      ok = modbus_write_register(m, check + me, value) == 1 && modbus_read_registers(m, check + me, 1, &back) == 1;
      if (ok && back != value) atomic_fetch_add(&lost, 1);
    }
    if (ok) {
      atomic_fetch_add(&requests, 1);
      continue;
    }
    atomic_fetch_add(&dropped, 1);
    modbus_close(m);
    modbus_free(m);
    m = connect_client();
  }
  if (m) {
    modbus_close(m);
    modbus_free(m);
  }
  return NULL;
}

static void report(FILE* f) {
  fprintf(f, "requests=%ld refused=%ld dropped=%ld lost=%ld\n", atomic_load(&requests), atomic_load(&refused),
          atomic_load(&dropped), atomic_load(&lost));
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: mbload HOST PORT CLIENTS SECONDS ADDR COUNT [CHECK_ADDR] [STATUS]\n");
    return 2;
  }
  host = argv[1];
  port = atoi(argv[2]);
  const int clients = atoi(argv[3]);
  seconds = atoi(argv[4]);
  addr = atoi(argv[5]);
  count = atoi(argv[6]);
  if (argc > 7) check = atoi(argv[7]);
  const char* status = argc > 8 ? argv[8] : NULL;
  const char* r = getenv("MBLOAD_RATE");
  rate = r ? atol(r) : 0;
  if (clients < 1 || clients > 256 || count < 1 || count > 125) return 2;
  pthread_t t[256];
  for (int i = 0; i < clients; ++i) pthread_create(&t[i], NULL, client, (void*)(long)i);
  const double end = now() + seconds;
  while (now() < end) {
    usleep(200000);
    if (status) {
      FILE* f = fopen(status, "w");
      if (f) report(f), fclose(f);
    }
  }
  atomic_store(&stop, 1);
  for (int i = 0; i < clients; ++i) pthread_join(t[i], NULL);
  report(stdout);
  return 0;
}
