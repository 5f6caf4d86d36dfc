// Web HMI server: what the main thread steps, and the controller side of the
// server (start-up, thread, upload watch).
#pragma once
#include <pthread.h>

#include <string>

#include "core/types.h"

extern u8 ToviaServerState;  // 0 stop requested, 1 stopped, 2 start requested, 3 thread created, 4 running
extern u8 ToviaHttp;
extern u8 ToviaFtping;
extern u8 ToviaThreadCreated;
extern u8 ToviaUpdateNewIp;
extern u8 ToviaServerStatus;  // 1 while the server is up (ESR17 bit 3)
extern u8 toviaFtpStates;
extern pthread_mutex_t demoMutex;
extern u32 ConnectionTimeOut, SessionTimeOut, tovia_authentication_method;

void tovia_check_ftp_state();
void tovia_thread_create();
void tovia_Loop();
void tovia_server_main();
void tovia_update_global_config_parameters(const char* text);
// The configuration file's text: at most its first 249 bytes ("" when missing).
std::string tovia_read_global_config(const std::string& hostPath);
void tovia_thread_clear();
void tovia_idle_cb(u64 now);
// Stops a running server and waits (up to 2 s) until its thread has ended.
void tovia_stop_and_wait();
