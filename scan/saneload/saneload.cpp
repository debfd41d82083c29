// Meta-backend: the standard SANE entry points, forwarding to the one
// scanner backend "quildxr" loaded at run time from its fixed path.
#include "saneload.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "dbglog.h"

namespace {

// These indices address both name tables and backend::op, so their order must match op_name1 and
// op_name.
enum {
    OP_INIT = 0,
    OP_EXIT,
    OP_GET_DEVS,
    OP_OPEN,
    OP_CLOSE,
    OP_GET_OPTION_DESC,
    OP_CTL_OPTION,
    OP_GET_PARAMS,
    OP_START,
    OP_READ,
    OP_CANCEL,
    OP_SET_IO_MODE,
    OP_GET_SELECT_FD,
    NUM_OPS
};

// Short names, joined with the backend name into _sane_<backend>_<op> for symbol lookup.
const char* const op_name1[NUM_OPS] = {
    "init", "exit", "get_devices", "open", "close", "get_option_descriptor", "control_option",
    "get_parameters", "start", "read", "cancel", "set_io_mode", "get_select_fd"};

// Standard entry-point names, the last lookup tried for each op.
const char* const op_name[NUM_OPS] = {
    "sane_init", "sane_exit", "sane_get_devices", "sane_open", "sane_close",
    "sane_get_option_descriptor", "sane_control_option", "sane_get_parameters", "sane_start",
    "sane_read", "sane_cancel", "sane_set_io_mode", "sane_get_select_fd"};

constexpr const char* kBackendName = "quildxr";

using OpFn = void (*)(void);

// Placeholder in every slot that has not been resolved; it logs and reports
// SANE_STATUS_UNSUPPORTED.
SANE_Status op_unsupported(void)
{
    DBG("op_unsupported: call to unsupported backend operation\n");
    return SANE_STATUS_UNSUPPORTED;
}

// Slots are compared with this before any call, so the placeholder is never
// called through a pointer of another type.
const OpFn kUnsupported = reinterpret_cast<OpFn>(&op_unsupported);

// Records marked permanent outlive exitAll with only inited cleared; all others are freed there.
// loaded is set as soon as a load is tried, so a failed load is not repeated.
struct backend {
    backend* next;
    char* name;
    unsigned permanent : 1;
    unsigned loaded : 1;
    unsigned inited : 1;
    void* handle;
    OpFn op[NUM_OPS];
};

// What sane_open hands out as a SANE_Handle: the backend that opened the device and that backend's
// own handle, which every forwarding call passes on.
struct meta_scanner {
    backend* be;
    SANE_Handle handle;
};

using InitFn = SANE_Status (*)(SANE_Int*, SANE_Auth_Callback);
using ExitFn = void (*)(void);
using GetDevsFn = SANE_Status (*)(const SANE_Device***, SANE_Bool);
using OpenFn = SANE_Status (*)(SANE_String_Const, SANE_Handle*);
using CloseFn = void (*)(SANE_Handle);
using GetOptDescFn = const SANE_Option_Descriptor* (*)(SANE_Handle, SANE_Int);
using CtlOptFn = SANE_Status (*)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*);
using GetParamsFn = SANE_Status (*)(SANE_Handle, SANE_Parameters*);
using StartFn = SANE_Status (*)(SANE_Handle);
using ReadFn = SANE_Status (*)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*);
using CancelFn = void (*)(SANE_Handle);
using SetIoFn = SANE_Status (*)(SANE_Handle, SANE_Bool);
using GetFdFn = SANE_Status (*)(SANE_Handle, SANE_Int*);

// Casts a slot back to the real signature of its op; callers check hasOp first.
template <typename F>
F opAs(const backend* be, int i)
{
    return reinterpret_cast<F>(be->op[i]);
}

bool hasOp(const backend* be, int i) { return be->op[i] != kUnsupported; }

backend* first_backend = nullptr;
SANE_Auth_Callback auth_callback = nullptr;
// devlist has devlist_size slots, the first devlist_len filled and the next one holding the null
// terminator once sane_get_devices returns.
SANE_Device** devlist = nullptr;
int devlist_size = 0;
int devlist_len = 0;

// Frees the combined names and records built by sane_get_devices; vendor, model and type point
// into the backend's own list and are not freed.
void freeDevlist()
{
    for (int i = 0; i < devlist_len; ++i) {
        free(const_cast<char*>(devlist[i]->name));
        free(devlist[i]);
    }
    free(devlist);
    devlist = nullptr;
    devlist_size = 0;
    devlist_len = 0;
}

void exitAll()
{
    backend* be = first_backend;
    while (be) {
        // next is saved first because the record may be freed below.
        backend* next = be->next;
        if (be->loaded) {
            // A backend's exit runs only if its init succeeded, and before its library is
            // unloaded.
            if (be->inited && hasOp(be, OP_EXIT)) {
                DBG("exit: calling backend `%s's exit function\n", be->name);
                opAs<ExitFn>(be, OP_EXIT)();
            }
            if (be->handle)
                dlclose(be->handle);
        }
        if (be->permanent) {
            be->inited = 0;
        } else {
            free(be->name);
            free(be);
        }
        be = next;
    }
    first_backend = nullptr;
    freeDevlist();
}

// New record for `name` at the front of the list (an existing one is moved
// there). Null with *status set when refused or out of memory.
backend* add_backend(const char* name, SANE_Status* status)
{
    if (strcmp(name, "dll") == 0) {
        DBG("add_backend: remove the dll-backend from your dll.conf!\n");
        *status = SANE_STATUS_INVAL;
        return nullptr;
    }
    backend* prev = nullptr;
    for (backend* be = first_backend; be; prev = be, be = be->next) {
        if (strcmp(be->name, name) == 0) {
            // A match is moved to the front only when it is not already there; status is left
            // untouched on success.
            if (prev) {
                prev->next = be->next;
                be->next = first_backend;
                first_backend = be;
            }
            return be;
        }
    }
    // calloc leaves every flag clear, so the new record is neither loaded nor inited.
    backend* be = static_cast<backend*>(calloc(1, sizeof(backend)));
    if (!be) {
        *status = SANE_STATUS_NO_MEM;
        return nullptr;
    }
    be->name = strdup(name);
    if (!be->name) {
        free(be);
        *status = SANE_STATUS_NO_MEM;
        return nullptr;
    }
    be->next = first_backend;
    first_backend = be;
    return be;
}

SANE_Status load(backend* be)
{
    // LD_BIND_NOW set to any value makes dlopen resolve all symbols at once.
    int mode = getenv("LD_BIND_NOW") ? RTLD_NOW : RTLD_LAZY;
    be->handle = nullptr;
    // Every slot starts as the placeholder, so a load that stops early leaves the unresolved ops
    // unusable.
    be->loaded = 1;
    for (int i = 0; i < NUM_OPS; ++i)
        be->op[i] = kUnsupported;

    // The search directories appear in the log only: the file loaded is
    // always one of the two fixed paths.
    const char* env = getenv("LD_LIBRARY_PATH");
    // The first of LD_LIBRARY_PATH, SHLIB_PATH and LIBPATH that is set is used, with the literal
    // LIBDIR appended as a last entry.
    if (!env)
        env = getenv("SHLIB_PATH");
    if (!env)
        env = getenv("LIBPATH");
    char* dirs;
    if (env) {
        // Room for env, the colon, LIBDIR and the terminator.
        size_t len = strlen(env) + 1 + strlen("LIBDIR") + 1;
        dirs = static_cast<char*>(malloc(len));
        if (!dirs) {
            DBG("load: malloc failed: %s\n", strerror(errno));
            return SANE_STATUS_NO_MEM;
        }
        snprintf(dirs, len, "%s:%s", env, "LIBDIR");
    } else {
        dirs = strdup("LIBDIR");
        if (!dirs) {
            DBG("load: strdup failed: %s\n", strerror(errno));
            return SANE_STATUS_NO_MEM;
        }
    }

    // Whatever name the device string carried, this is the backend loaded.
    char* newName = strdup(kBackendName);
    if (!newName) {
        free(dirs);
        return SANE_STATUS_NO_MEM;
    }
    free(be->name);
    be->name = newName;

    const char* path = nullptr;
    FILE* fp = nullptr;
    char* save = nullptr;
    // Each directory changes only the logged name; every pass probes the same fixed path, and the
    // loop stops at the first pass that opens it.
    for (char* dir = strtok_r(dirs, ":", &save); dir; dir = strtok_r(nullptr, ":", &save)) {
        char libname[4096];
        snprintf(libname, sizeof libname, "%s/libsane-%s.so.%u", dir, be->name, 0u);
        DBG("load: trying to load `%s'\n", libname);
        path = quildxrBackendPath();
        // Probing with fopen puts an errno message in the log before dlopen is tried.
        fp = fopen(path, "re");
        if (fp)
            break;
        DBG("load: couldn't open `%s' (%s)\n", path, strerror(errno));
    }
    free(dirs);
    if (!fp) {
        DBG("load: couldn't find backend `%s' (%s)\n", be->name, strerror(errno));
        return SANE_STATUS_INVAL;
    }
    fclose(fp);
    DBG("load: dlopen()ing `%s'\n", path);
    be->handle = dlopen(path, mode);
    if (!be->handle) {
        const char* err = dlerror();
        DBG("load: dlopen() failed (%s)\n", err ? err : "unknown error");
        return SANE_STATUS_INVAL;
    }

    for (int i = 0; i < NUM_OPS; ++i) {
        char funcname[256];
        // For an op such as init this builds "_sane_<name>_init" from the backend's name.
        snprintf(funcname, sizeof funcname, "_sane_%s_%s", be->name, op_name1[i]);
        // The lookup tries the name without its leading underscore, then with it, then the
        // standard sane_ name; the first symbol found fills the slot.
        void* sym = dlsym(be->handle, funcname + 1);
        if (!sym)
            sym = dlsym(be->handle, funcname);
        if (!sym)
            sym = dlsym(be->handle, op_name[i]);
        // Any op not found fails the load with status -1; slots already filled keep their symbols.
        if (!sym) {
            DBG("load: unable to find %s\n", funcname);
            return static_cast<SANE_Status>(-1);
        }
        be->op[i] = reinterpret_cast<OpFn>(sym);
    }
    return SANE_STATUS_GOOD;
}

SANE_Status init(backend* be)
{
    if (!be->loaded) {
        SANE_Status st = load(be);
        if (st != SANE_STATUS_GOOD)
            return st;
    }
    // A library that failed to resolve stays marked loaded; never call into it.
    if (!hasOp(be, OP_INIT))
        return op_unsupported();
    SANE_Int version = 0;
    DBG("init: initializing backend `%s'\n", be->name);
    // auth_callback is the one sane_init stored.
    SANE_Status st = opAs<InitFn>(be, OP_INIT)(&version, auth_callback);
    if (st != SANE_STATUS_GOOD)
        return st;
    // The version code packs major, minor and build into bits 31-24, 23-16 and 15-0, so
    // SANE_VERSION_CODE(1, 0, 19) logs as 1.0.19.
    DBG("init: backend `%s' is version %d.%d.%d\n", be->name, (version >> 24) & 0xff,
        (version >> 16) & 0xff, version & 0xffff);
    be->inited = 1;
    return SANE_STATUS_GOOD;
}

meta_scanner* meta(SANE_Handle h) { return static_cast<meta_scanner*>(h); }

}  // namespace

extern "C" {

// No backend is added here: after this call the list is empty, so sane_get_devices lists only
// backends that sane_open has added since.
SANE_Status sane_init(SANE_Int* version_code, SANE_Auth_Callback authorize)
{
    DBG("sane_init: enter\n");
    auth_callback = authorize;
    // A second init must not leak the records of the first.
    exitAll();
    if (version_code)
        *version_code = SANE_VERSION_CODE(1, 0, 19);
    return SANE_STATUS_GOOD;
}

void sane_exit(void)
{
    DBG("sane_exit: exiting\n");
    exitAll();
}

SANE_Status sane_get_devices(const SANE_Device*** device_list, SANE_Bool local_only)
{
    DBG("sane_get_devices: local_only=%d\n", local_only);
    // The previous list is freed first, so a pointer returned by an earlier call is invalid once
    // this runs.
    freeDevlist();
    for (backend* be = first_backend; be; be = be->next) {
        // A backend whose init fails is skipped rather than failing the whole call.
        if (!be->inited && init(be) != SANE_STATUS_GOOD)
            continue;
        if (!hasOp(be, OP_GET_DEVS))
            continue;
        const SANE_Device** beList = nullptr;
        if (opAs<GetDevsFn>(be, OP_GET_DEVS)(&beList, local_only) != SANE_STATUS_GOOD || !beList)
            continue;
        int num = 0;
        while (beList[num])
            ++num;
        // Growth leaves 15 spare slots: starting empty, 3 devices give 18 slots with 3 used.
        if (devlist_len + num > devlist_size) {
            int newSize = devlist_size + num + 15;
            void* p = realloc(devlist, sizeof(devlist[0]) * static_cast<size_t>(newSize));
            if (!p)
                return SANE_STATUS_NO_MEM;
            devlist = static_cast<SANE_Device**>(p);
            devlist_size = newSize;
        }
        for (int i = 0; i < num; ++i) {
            SANE_Device* dev = static_cast<SANE_Device*>(malloc(sizeof(SANE_Device)));
            if (!dev)
                return SANE_STATUS_NO_MEM;
            // Each name gets the backend name as prefix: backend "b" and device "d" give "b:d",
            // the form sane_open splits.
            size_t len = strlen(be->name) + 1 + strlen(beList[i]->name) + 1;
            char* full = static_cast<char*>(malloc(len));
            if (!full) {
                free(dev);
                return SANE_STATUS_NO_MEM;
            }
            snprintf(full, len, "%s:%s", be->name, beList[i]->name);
            dev->name = full;
            dev->vendor = beList[i]->vendor;
            dev->model = beList[i]->model;
            dev->type = beList[i]->type;
            devlist[devlist_len++] = dev;
        }
    }
    // The array grows by 16 only when it is completely full, so a slot always remains for the null
    // terminator.
    if (devlist_len == devlist_size) {
        void* p = realloc(devlist, sizeof(devlist[0]) * static_cast<size_t>(devlist_size + 16));
        if (!p)
            return SANE_STATUS_NO_MEM;
        devlist = static_cast<SANE_Device**>(p);
        devlist_size += 16;
    }
    devlist[devlist_len] = nullptr;
    *device_list = const_cast<const SANE_Device**>(devlist);
    return SANE_STATUS_GOOD;
}

SANE_Status sane_open(SANE_String_Const full_name, SANE_Handle* meta_handle)
{
    if (!full_name || !meta_handle)
        return SANE_STATUS_INVAL;
    DBG("sane_open: full_name=%s\n", full_name);
    // "x:usb1" splits into backend "x" and device "usb1"; with no colon the whole string is the
    // backend name and the device name is empty.
    const char* colon = strchr(full_name, ':');
    size_t nameLen = colon ? static_cast<size_t>(colon - full_name) : strlen(full_name);
    const char* dev_name = colon ? colon + 1 : "";
    char* be_name = strndup(full_name, nameLen);
    if (!be_name)
        return SANE_STATUS_NO_MEM;
    DBG("sane_open: dev_name=%s\n", dev_name);

    backend* be = nullptr;
    // An empty backend name, as in ":usb1", takes the first backend on the list.
    if (!*be_name) {
        be = first_backend;
    } else {
        for (backend* b = first_backend; b; b = b->next)
            if (strcmp(b->name, be_name) == 0) {
                be = b;
                break;
            }
    }
    if (!be) {
        SANE_Status st = SANE_STATUS_GOOD;
        be = add_backend(be_name, &st);
        if (!be) {
            free(be_name);
            return st;
        }
    }
    free(be_name);

    if (!be->inited) {
        SANE_Status st = init(be);
        if (st != SANE_STATUS_GOOD)
            return st;
    }
    if (!hasOp(be, OP_OPEN))
        return op_unsupported();
    SANE_Handle handle = nullptr;
    // The backend receives full_name, prefix included, not dev_name.
    SANE_Status st = opAs<OpenFn>(be, OP_OPEN)(full_name, &handle);
    if (st != SANE_STATUS_GOOD)
        return st;
    meta_scanner* s = static_cast<meta_scanner*>(calloc(1, sizeof(meta_scanner)));
    if (!s) {
        // If the wrapper cannot be allocated, the backend's handle is closed again so it is not
        // left open.
        if (hasOp(be, OP_CLOSE))
            opAs<CloseFn>(be, OP_CLOSE)(handle);
        return SANE_STATUS_NO_MEM;
    }
    s->be = be;
    s->handle = handle;
    *meta_handle = s;
    return SANE_STATUS_GOOD;
}

// Only sane_close checks for a null handle; the other forwarding calls expect one returned by
// sane_open.
void sane_close(SANE_Handle handle)
{
    meta_scanner* s = meta(handle);
    if (!s)
        return;
    DBG("sane_close(handle=%p)\n", handle);
    if (hasOp(s->be, OP_CLOSE))
        opAs<CloseFn>(s->be, OP_CLOSE)(s->handle);
    else
        op_unsupported();
    // The wrapper is freed even when the backend has no close op.
    free(s);
}

const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle handle, SANE_Int option)
{
    meta_scanner* s = meta(handle);
    DBG("sane_get_option_descriptor(handle=%p,option=%d)\n", handle, option);
    if (!hasOp(s->be, OP_GET_OPTION_DESC)) {
        op_unsupported();
        return nullptr;
    }
    return opAs<GetOptDescFn>(s->be, OP_GET_OPTION_DESC)(s->handle, option);
}

SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                void* value, SANE_Int* info)
{
    meta_scanner* s = meta(handle);
    DBG("sane_control_option(handle=%p,option=%d,action=%d,value=%p,info=%p)\n", handle, option,
        static_cast<int>(action), value, static_cast<void*>(info));
    if (!hasOp(s->be, OP_CTL_OPTION))
        return op_unsupported();
    return opAs<CtlOptFn>(s->be, OP_CTL_OPTION)(s->handle, option, action, value, info);
}

SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters* params)
{
    meta_scanner* s = meta(handle);
    DBG("sane_get_parameters(handle=%p,params=%p)\n", handle, static_cast<void*>(params));
    if (!hasOp(s->be, OP_GET_PARAMS))
        return op_unsupported();
    return opAs<GetParamsFn>(s->be, OP_GET_PARAMS)(s->handle, params);
}

SANE_Status sane_start(SANE_Handle handle)
{
    meta_scanner* s = meta(handle);
    DBG("sane_start(handle=%p)\n", handle);
    if (!hasOp(s->be, OP_START))
        return op_unsupported();
    return opAs<StartFn>(s->be, OP_START)(s->handle);
}

SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length, SANE_Int* length)
{
    meta_scanner* s = meta(handle);
    if (!hasOp(s->be, OP_READ))
        return op_unsupported();
    return opAs<ReadFn>(s->be, OP_READ)(s->handle, data, max_length, length);
}

void sane_cancel(SANE_Handle handle)
{
    meta_scanner* s = meta(handle);
    DBG("sane_cancel(handle=%p)\n", handle);
    if (hasOp(s->be, OP_CANCEL))
        opAs<CancelFn>(s->be, OP_CANCEL)(s->handle);
    else
        op_unsupported();
}

SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking)
{
    meta_scanner* s = meta(handle);
    DBG("sane_set_io_mode(handle=%p,nonblocking=%d)\n", handle, non_blocking);
    if (!hasOp(s->be, OP_SET_IO_MODE))
        return op_unsupported();
    return opAs<SetIoFn>(s->be, OP_SET_IO_MODE)(s->handle, non_blocking);
}

SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int* fd)
{
    meta_scanner* s = meta(handle);
    DBG("sane_get_select_fd(handle=%p,fd=%p)\n", handle, static_cast<void*>(fd));
    if (!hasOp(s->be, OP_GET_SELECT_FD))
        return op_unsupported();
    return opAs<GetFdFn>(s->be, OP_GET_SELECT_FD)(s->handle, fd);
}

}  // extern "C"
