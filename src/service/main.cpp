// Halvex: the service host that the system service CORVEL_OPC_SERVER runs.
// It takes no arguments; the exit code is 0 when the service stopped in
// order and 1 when the main program could not be started or failed.

#include "service/Halvex.h"

int main() { return halvex::RunService(halvex::DefaultOptions()); }
