/* The benchmark's computations in plain C, built at -O2: the floor the
   interpreters are compared with. Inputs come through volatile globals so the
   compiler cannot fold the loops away. */
#include <stdint.h>

volatile int32_t peer_n = 1000;
volatile float peer_dx = 0.001f;

typedef struct {
  uint32_t et, last;
  uint8_t started, q;
} PeerTon;

static uint32_t Elapsed(uint32_t then, uint32_t now) { return (now + 86400000u - then) % 86400000u; }

/* The standard on-delay timer, as the runtime's block steps it. */
void peer_ton(PeerTon* t, uint8_t in, uint32_t pt, uint32_t now, uint8_t* q, uint32_t* et) {
  if (!in) {
    t->et = 0, t->q = 0, t->started = 0;
  } else {
    if (!t->started) t->last = now, t->started = 1;
    if (!t->q) {
      uint32_t e = t->et + Elapsed(t->last, now);
      if (e < t->et) e = 0xFFFFFFFFu;
      t->last = now;
      if (e >= pt) e = pt, t->q = 1;
      t->et = e;
    }
  }
  *q = t->q;
  *et = t->et;
}

__attribute__((noinline)) void peer_ton_cycle(PeerTon* t, int n, uint32_t now, uint8_t* q, uint32_t* et) {
  for (int i = 0; i < n; ++i) peer_ton(&t[i], 1, 3600000u, now, q, et);
}

__attribute__((noinline)) int32_t peer_int_loop(void) {
  int32_t a = 0;
  const int32_t n = peer_n;
  for (int32_t i = 0; i < n; ++i) {
    a += i;
    if (a > 1000) a -= 1000;
  }
  return a;
}

__attribute__((noinline)) float peer_poly(void) {
  float x = 0, s = 0;
  const float dx = peer_dx;
  const int32_t n = peer_n;
  for (int32_t i = 0; i < n; ++i) {
    x += dx;
    s += ((0.5f * x + 1.5f) * x - 2.0f) * x + 3.0f;
  }
  return s;
}
