// Web HMI server: what the main thread steps.
#pragma once
#include <pthread.h>

#include "core/types.h"

extern u8 ToviaServerState;
extern u8 ToviaHttp;
extern u8 ToviaFtping;
extern u8 ToviaThreadCreated;
extern u8 ToviaUpdateNewIp;
extern pthread_mutex_t demoMutex;
extern pthread_mutex_t ToviaQueryFilterMutex;

void tovia_check_ftp_state();
void tovia_thread_create();
