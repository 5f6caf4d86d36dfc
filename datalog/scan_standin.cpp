#include "datalog/scan.h"

// STAND-IN: EtnEmailScan(int) comes with the e-mail client.
void EtnEmailScan(int) {}

// STAND-IN: LOG_Start, LOG_Stop, LOG_Update of the data logger.
void LOG_Start() {}
void LOG_Stop() {}
void LOG_Update() {}
