// The program that holds the test programs' shared precompiled header (see
// cmake/ControllerTests.cmake); it runs no test of its own.
int main() { return 0; }
