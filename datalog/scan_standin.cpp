#include "datalog/scan.h"

// STAND-IN: SMS_*, LOG_*, REPORT_*, AlarmLogToCF_* (Start, Stop, per-scan step),
// DLOG_Update and EtnEmailScan(int) come with data logging, alarms and messaging.
void SMS_Start() {}
void SMS_Stop() {}
void SMS_Scanner() {}
void LOG_Start() {}
void LOG_Stop() {}
void LOG_Update() {}
void REPORT_Start() {}
void REPORT_Stop() {}
void REPORT_Scanner() {}
void AlarmLogToCF_Start() {}
void AlarmLogToCF_Stop() {}
void AlarmLogToCF_Scanner() {}
void DLOG_Update() {}
void EtnEmailScan(int) {}
