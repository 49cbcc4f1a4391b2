// rv_relaunch <pid> <program> [arguments...]: starts the program once process pid is gone.
#include "Relaunch.h"

int main(int argc, char** argv) { return rv::relaunchWaiterMain(argc, argv); }
