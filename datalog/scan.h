// Per-scan and mode-change services of the loggers, reports, SMS and e-mail.
#pragma once

void SMS_Start();
void SMS_Stop();
void SMS_Scanner();
void LOG_Start();
void LOG_Stop();
void LOG_Update();
void REPORT_Start();
void REPORT_Stop();
void REPORT_Scanner();
void AlarmLogToCF_Start();
void AlarmLogToCF_Stop();
void AlarmLogToCF_Scanner();
void DLOG_Update();
void EtnEmailScan(int arg);
