#include "web/tovia.h"

u8 ToviaServerState = 0;
u8 ToviaHttp = 0;
u8 ToviaFtping = 0;
u8 ToviaThreadCreated = 0;
u8 ToviaUpdateNewIp = 0;
pthread_mutex_t demoMutex;
pthread_mutex_t ToviaQueryFilterMutex;

// STAND-IN: tovia_check_ftp_state and tovia_thread_create of the web HMI server.
void tovia_check_ftp_state() {}
void tovia_thread_create() {}
