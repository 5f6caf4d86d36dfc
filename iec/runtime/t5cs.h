// Communication server as the host sees it: one question at a time.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5host.h"

// A question taken from a client's frame and the slot for its answer.
struct T5CSQuestion {
  u16 kind = 0;
  bool hasStart = false;  // the start record could be taken from the frame
  T5CSStartInfo start;
  bool hasLoad = false;   // the load record could be taken from the frame
  T5CSLoadInfo load;
  bool answered = false;
  u32 answer = 0;
};

// STAND-IN: u32 T5CS_Open(), void T5CS_Close(), void T5CS_Activate(),
// T5CSQuestion* T5CS_GetQuestion(), void T5CS_ReleaseQuestion(T5CSQuestion*),
// void T5CS_Answer(T5CSQuestion*, u32 code): the server and its TCP 1100 listener (issue 43).
// Until the frames are parsed, a question is posted in process through this seam.
u32 T5CS_Open();
void T5CS_Close();
void T5CS_Activate();
T5CSQuestion* T5CS_GetQuestion();
void T5CS_ReleaseQuestion(T5CSQuestion* q);
void T5CS_Answer(T5CSQuestion* q, u32 code);
void T5CS_Post(T5CSQuestion* q);  // seam: the next question to serve (null: none)
