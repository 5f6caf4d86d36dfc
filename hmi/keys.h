// Key and touch event queues.
#pragma once

void KEY_Init();
void KEY_Flush();
