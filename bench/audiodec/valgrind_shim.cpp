// Preloaded only under valgrind by run_bench.sh: libavcodec pulls in libhwy,
// whose load-time timer calibration executes an instruction (rdtscp) that
// valgrind cannot run.  This stands in for that one function.
namespace hwy {
namespace platform {
__attribute__((visibility("default"))) unsigned long long TimerResolution() { return 1; }
}  // namespace platform
}  // namespace hwy
