// Stand-in for a desktop launcher or OCR application: records the program
// file it was started as and its whole argument vector, one item per line,
// into $QDXR_LAUNCH_REC/<pid>. Pids grow in a fresh pid namespace, so the
// file names sort in start order.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* dir = getenv("QDXR_LAUNCH_REC");
    if (!dir)
        return 2;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    char name[32];
    snprintf(name, sizeof name, "%010ld", static_cast<long>(getpid()));
    std::string tmp = std::string(dir) + "/." + name;
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return 3;
    fprintf(f, "%s\n", exe);
    for (int i = 0; i < argc; ++i)
        fprintf(f, "%s\n", argv[i]);
    if (fclose(f) != 0)
        return 4;
    // Appears complete or not at all.
    if (rename(tmp.c_str(), (std::string(dir) + "/" + name).c_str()) != 0)
        return 5;
    // Keeps running, like a real application, until the file named by
    // $QDXR_LAUNCH_HOLD exists (at most 30 s).
    if (const char* hold = getenv("QDXR_LAUNCH_HOLD")) {
        struct stat st;
        for (int i = 0; i < 3000 && stat(hold, &st) != 0; ++i)
            usleep(10000);
    }
    return 0;
}
