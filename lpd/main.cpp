/*
 * Program entry: hands the arguments to lpdMain and returns its exit status.
 */
#include "lpd.h"

int main(int argc, char** argv)
{
    return lpdMain(argc, argv);
}
