/*
 * Passes argc and argv to the tools' main routine and exits with its result.
 */
#include "dxrtools.h"

int main(int argc, char** argv) { return QuillmontDXRToolsMain(argc, argv); }
