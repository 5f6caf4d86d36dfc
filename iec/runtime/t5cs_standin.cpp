/*
 * Keeps one posted question by pointer until release, close or a newer post.
 */
#include "iec/runtime/t5cs.h"

namespace {
T5CSQuestion* g_posted = nullptr;
}

u32 T5CS_Open() { return 0; }
void T5CS_Close() { g_posted = nullptr; }
void T5CS_Activate() {}
T5CSQuestion* T5CS_GetQuestion() { return g_posted; }
void T5CS_ReleaseQuestion(T5CSQuestion* q) {
  // Releasing an older question leaves a newer post pending.
  if (q == g_posted) g_posted = nullptr;
}
void T5CS_Answer(T5CSQuestion* q, u32 code) {
  q->answered = true;
  q->answer = code;
}
void T5CS_Post(T5CSQuestion* q) { g_posted = q; }
