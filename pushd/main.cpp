/*
 * Process entry point that hands the arguments to pushdMain and returns its status.
 */
#include "pushd.h"

int main(int argc, char** argv)
{
    return pushdMain(argc, argv);
}
