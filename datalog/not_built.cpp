#include "datalog/scan.h"

// The alarm log to card, reports, the debug log and SMS messaging are not part of
// this controller: their hooks stay empty so the scan and the mode changes keep
// one shape (see README, "What the controller does not do").
void SMS_Start() {}
void SMS_Stop() {}
void SMS_Scanner() {}
void REPORT_Start() {}
void REPORT_Stop() {}
void REPORT_Scanner() {}
void AlarmLogToCF_Start() {}
void AlarmLogToCF_Stop() {}
void AlarmLogToCF_Scanner() {}
void DLOG_Update() {}
