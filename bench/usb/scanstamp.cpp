// Stand-in scan application for the benchmark: appends the moment it
// started (CLOCK_REALTIME, ns) to $QDXR_STAMP_FILE and exits.
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const char* path = getenv("QDXR_STAMP_FILE");
    FILE* f = fopen(path ? path : "/tmp/qdxr-stamps", "a");
    if (!f)
        return 1;
    fprintf(f, "%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    return fclose(f) == 0 ? 0 : 1;
}
