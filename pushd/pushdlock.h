// The push-scan daemon's single-instance lock, read by the programs that
// ask whether it runs.
#pragma once

#define PUSHD_LOCK_PATH "/var/tmp/com.quillmont.dxr.pushserver.lock"
