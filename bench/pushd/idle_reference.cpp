// The reference for the daemon's idle cost: a C++ program of the same shape
// (linked the same way, four threads parked for good) doing nothing at all.
#include <pthread.h>
#include <unistd.h>

namespace {
void* park(void*)
{
    for (;;)
        pause();
    return nullptr;
}
}  // namespace

int main()
{
    pthread_t t[4];
    for (pthread_t& th : t)
        pthread_create(&th, nullptr, park, nullptr);
    for (pthread_t& th : t)
        pthread_join(th, nullptr);
    return 0;
}
