/*
 * Program entry point; hands the arguments to scanMain and returns its result.
 */
#include "scan.h"

int main(int argc, char** argv) { return scanMain(argc, argv); }
