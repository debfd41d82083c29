// The scan application's meta-backend: the standard SANE entry points,
// forwarding to the scanner backend "quildxr" loaded at run time, and the
// SANE configuration-directory search.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "qdxr_sane.h"

extern "C" {
SANE_Status sane_init(SANE_Int* version_code, SANE_Auth_Callback authorize);
void sane_exit(void);
SANE_Status sane_get_devices(const SANE_Device*** device_list, SANE_Bool local_only);
SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle* handle);
void sane_close(SANE_Handle handle);
const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle handle, SANE_Int option);
SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                void* value, SANE_Int* info);
SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters* params);
SANE_Status sane_start(SANE_Handle handle);
SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length, SANE_Int* length);
void sane_cancel(SANE_Handle handle);
SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int* fd);
}

// Configuration search (SANE_CONFIG_DIR, else /etc/sane.d).
const char* sanei_config_get_paths();
FILE* sanei_config_open(const char* filename);
char* sanei_config_read(char* buf, int n, FILE* stream);
// Forgets the cached search path (tests change SANE_CONFIG_DIR between cases).
void sanei_config_reset_paths();
// The places sanei_config_open tries for `filename`, in its order.
std::vector<std::string> sanei_config_candidates(const char* filename);

// The scanner backend's file: the 64-bit directory's when it is there,
// else /usr/lib/sane's.
const char* quildxrBackendPath();
