/*
 * Passes the command line to run_cli, whose result becomes the exit status.
 */
#include "main/cli.h"

int main(int argc, char** argv) { return quor::run_cli(argc, argv); }
