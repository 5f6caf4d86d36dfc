#include "datalog/scan.h"

// STAND-IN: EtnEmailScan(int) comes with the e-mail client (issue 42).
void EtnEmailScan(int) {}

