/*
 * Process entry: the exit status is doctorMain's own, so 0 means no check failed.
 */
#include "doctor.h"

int main(int argc, char** argv) { return doctorMain(argc, argv); }
