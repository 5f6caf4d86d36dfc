// CAN port driver.
#pragma once

void Can_Isr();
