// The simulated board's configuration ("/sim/board.conf" under the root).
#pragma once
#include <string>

std::string Sim_Config(const char* key, const char* fallback);
