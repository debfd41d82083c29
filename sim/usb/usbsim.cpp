// Stand-in for the transfer calls of libusb 0.1, loaded ahead of the real
// library (linked first, or preloaded). Enumeration stays with the real
// libusb, which reads the descriptor files under /dev/bus/usb (or
// $USB_DEVFS_PATH); from usb_open on, the calls land here.
//
// usb_open opens the device file read-write as the real library does, so
// that watchers of the file see the open and the close; a file the caller
// may only read is opened read-only, and then usb_set_configuration fails
// with EPERM as on usbfs.
//
// Control directory: $QDXR_USBSIM_DIR, else /tmp/qdxr-usbsim.
//   <bus>-<dev>.int   FIFO with the script of interrupt and bulk reads, one
//                     record per line (write each line in one write):
//                       data HEXBYTES   the read returns these bytes
//                       error N         the read returns N (negative), errno -N
//                       eof             the read returns 0
//                     Nothing within the time-out: -ETIMEDOUT. Opened
//                     by usb_open when it exists then, else at the read.
//   <bus>-<dev>.claim an errno number: usb_claim_interface fails with it
//   calls.log         one line per call: "<bus>-<dev> <call> [args] <result>"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <usb.h>

struct usb_dev_handle {
    struct usb_device* dev;
    int fd;    // the device file
    bool writable;  // usbfs refuses every request on a read-only handle
    int fifo;  // the script, opened on first use
    char key[64];
    char line[512];
    size_t lineLen;
};

namespace {

char g_error[128] = "usbsim: no error";

const char* controlDir()
{
    const char* d = getenv("QDXR_USBSIM_DIR");
    return (d && *d) ? d : "/tmp/qdxr-usbsim";
}

void logCall(const usb_dev_handle* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void logCall(const usb_dev_handle* h, const char* fmt, ...)
{
    char path[512];
    snprintf(path, sizeof path, "%s/calls.log", controlDir());
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char line[600];
    int n = snprintf(line, sizeof line, "%s %s\n", h ? h->key : "-", text);
    if (n <= 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
}

int fail(int err, const char* what)
{
    snprintf(g_error, sizeof g_error, "usbsim: %s: %s", what, strerror(err));
    errno = err;
    return -err;
}

bool openFifo(usb_dev_handle* h)
{
    if (h->fifo >= 0)
        return true;
    char path[512];
    snprintf(path, sizeof path, "%s/%s.int", controlDir(), h->key);
    // Read-write: never blocks in open and never sees end of file.
    h->fifo = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return h->fifo >= 0;
}

long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Next script line into h->line (without the newline); false on time-out.
bool nextLine(usb_dev_handle* h, int timeoutMs)
{
    long long deadline = nowMs() + (timeoutMs > 0 ? timeoutMs : 24LL * 3600 * 1000);
    h->lineLen = 0;
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0)
            return false;
        if (!openFifo(h)) {
            // No script for this device: nothing ever arrives.
            struct timespec ts = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
            nanosleep(&ts, nullptr);
            return false;
        }
        struct pollfd p = {h->fifo, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
        if (r <= 0)
            continue;
        char c;
        while (read(h->fifo, &c, 1) == 1) {
            if (c == '\n') {
                h->line[h->lineLen] = '\0';
                return true;
            }
            if (h->lineLen + 1 < sizeof h->line)
                h->line[h->lineLen++] = c;
        }
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int scriptedRead(usb_dev_handle* h, const char* kind, int ep, char* bytes, int size, int timeout)
{
    if (!h)
        return fail(EINVAL, kind);
    if (!nextLine(h, timeout)) {
        logCall(h, "%s 0x%02x timeout", kind, ep);
        return fail(ETIMEDOUT, kind);
    }
    if (strncmp(h->line, "error ", 6) == 0) {
        int v = atoi(h->line + 6);
        logCall(h, "%s 0x%02x %d", kind, ep, v);
        return v < 0 ? fail(-v, kind) : fail(EIO, kind);
    }
    if (strcmp(h->line, "eof") == 0) {
        logCall(h, "%s 0x%02x 0", kind, ep);
        return 0;
    }
    int n = 0;
    if (strncmp(h->line, "data ", 5) == 0) {
        const char* p = h->line + 5;
        while (*p && n < size) {
            if (*p == ' ') {
                ++p;
                continue;
            }
            int hi = hexValue(p[0]);
            int lo = p[1] ? hexValue(p[1]) : -1;
            if (hi < 0 || lo < 0)
                break;
            bytes[n++] = static_cast<char>(hi * 16 + lo);
            p += 2;
        }
    }
    logCall(h, "%s 0x%02x %d", kind, ep, n);
    return n;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) usb_dev_handle* usb_open(struct usb_device* dev)
{
    if (!dev || !dev->bus) {
        errno = EINVAL;
        return nullptr;
    }
    const char* root = getenv("USB_DEVFS_PATH");
    if (!root || !*root)
        root = "/dev/bus/usb";
    char path[1024];
    int n = snprintf(path, sizeof path, "%s/%s/%s", root, dev->bus->dirname, dev->filename);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    bool writable = fd >= 0;
    if (fd < 0)
        fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    usb_dev_handle* h = static_cast<usb_dev_handle*>(calloc(1, sizeof(usb_dev_handle)));
    if (!h) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    h->dev = dev;
    h->fd = fd;
    h->writable = writable;
    h->fifo = -1;
    if (snprintf(h->key, sizeof h->key, "%s-%s", dev->bus->dirname, dev->filename) < 0)
        h->key[0] = '\0';
    // Held from here on, so that script lines written before the first
    // read are kept.
    openFifo(h);
    logCall(h, "open 0");
    return h;
}

__attribute__((visibility("default"))) int usb_close(usb_dev_handle* h)
{
    if (!h)
        return fail(EINVAL, "close");
    logCall(h, "close 0");
    if (h->fifo >= 0)
        close(h->fifo);
    close(h->fd);
    free(h);
    return 0;
}

__attribute__((visibility("default"))) struct usb_device* usb_device(usb_dev_handle* h) { return h ? h->dev : nullptr; }

__attribute__((visibility("default"))) int usb_set_configuration(usb_dev_handle* h, int configuration)
{
    if (h && !h->writable) {
        logCall(h, "set_configuration %d %d", configuration, -EPERM);
        return fail(EPERM, "set configuration");
    }
    logCall(h, "set_configuration %d 0", configuration);
    return 0;
}

__attribute__((visibility("default"))) int usb_claim_interface(usb_dev_handle* h, int interface)
{
    if (!h)
        return fail(EINVAL, "claim");
    char path[512];
    snprintf(path, sizeof path, "%s/%s.claim", controlDir(), h->key);
    FILE* f = fopen(path, "re");
    int err = 0;
    if (f) {
        if (fscanf(f, "%d", &err) != 1)
            err = 0;
        fclose(f);
    }
    logCall(h, "claim_interface %d %d", interface, -err);
    return err > 0 ? fail(err, "claim interface") : 0;
}

__attribute__((visibility("default"))) int usb_release_interface(usb_dev_handle* h, int interface)
{
    logCall(h, "release_interface %d 0", interface);
    return 0;
}

__attribute__((visibility("default"))) int usb_set_altinterface(usb_dev_handle* h, int alternate)
{
    logCall(h, "set_altinterface %d 0", alternate);
    return 0;
}

__attribute__((visibility("default"))) int usb_clear_halt(usb_dev_handle* h, unsigned int ep)
{
    logCall(h, "clear_halt 0x%02x 0", ep);
    return 0;
}

__attribute__((visibility("default"))) int usb_resetep(usb_dev_handle* h, unsigned int ep)
{
    logCall(h, "resetep 0x%02x 0", ep);
    return 0;
}

__attribute__((visibility("default"))) int usb_reset(usb_dev_handle* h)
{
    logCall(h, "reset 0");
    return 0;
}

__attribute__((visibility("default"))) int usb_interrupt_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout)
{
    return scriptedRead(h, "interrupt_read", ep, bytes, size, timeout);
}

__attribute__((visibility("default"))) int usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout)
{
    return scriptedRead(h, "bulk_read", ep, bytes, size, timeout);
}

__attribute__((visibility("default"))) int usb_bulk_write(usb_dev_handle* h, int ep, const char*, int size, int)
{
    logCall(h, "bulk_write 0x%02x %d", ep, size);
    return size;
}

__attribute__((visibility("default"))) int usb_interrupt_write(usb_dev_handle* h, int ep, const char*, int size, int)
{
    logCall(h, "interrupt_write 0x%02x %d", ep, size);
    return size;
}

__attribute__((visibility("default"))) int usb_control_msg(usb_dev_handle* h, int requesttype, int request, int value,
                                                           int index, char*, int size, int)
{
    logCall(h, "control_msg 0x%02x %d %d %d %d", requesttype, request, value, index, size);
    return size;
}

__attribute__((visibility("default"))) char* usb_strerror(void) { return g_error; }

}  // extern "C"
