// The owner of the test programs' precompiled header (TestPrecompiled.h):
// a program, so that the header is compiled as the test programs are.
int main() { return 0; }
