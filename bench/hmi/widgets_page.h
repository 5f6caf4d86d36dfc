// The example's widgets page (page 3, screen 4) opened on the display context
// of a fresh run-time root, for the screen benchmarks.
#pragma once

// Loads the example's screens, strings and pictures and opens the widgets
// page; false when the example program is missing or the page did not open.
// Runs once; later calls return the first result.
bool WidgetsPage_Open();
