/*
 * Starts the server by passing the arguments to server_main.
 */
#include "core/startup.h"

int main(int argc, char** argv) { return server_main(argc, argv); }
