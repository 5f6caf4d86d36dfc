// Linked into every tool program of the sanitizer build (not the controller, not
// the test programs). AddressSanitizer's leak check at exit reads all of its own
// globals, some 10 MB of untouched pages: about 50 ms a process on a virtual
// machine, and the tests start the tools thousands of times. A tool's leaks end
// with its process; the firmware it links is leak-checked where it runs long, in
// the controller and in the test programs.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "detect_leaks=0";
}
