#include "scanjob.h"

int scanMain(int, char**) { return 0; }
