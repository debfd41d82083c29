// The stop request shared by the push-scan daemon and QuillmontDXRkill.
#pragma once

#define KILL_SOCKET_PATH "/var/tmp/com.quillmont.dxr.killserver.lock"
// 23 characters; the terminating zero is part of the request.
#define KILL_MESSAGE "xuwb ujuevbaanekqgrhym!"
#define KILL_MESSAGE_LEN 24
// What the stop tool writes: the request padded with zeros.
#define KILL_MESSAGE_SEND_SIZE 128
// What the daemon reads at most.
#define KILL_READ_SIZE 1024
