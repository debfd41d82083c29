// Exit statuses of the two daemons, shared with the tools that start or
// supervise them (the service units, the doctor).
#pragma once

// Stopped in order: stop request or SIGTERM, SIGHUP, SIGINT (push-scan daemon).
#define QDXR_EXIT_STOPPED 0
// Another instance holds the lock or the port file: this user's, or another
// user's that is still running. A restart cannot mend it.
#define QDXR_EXIT_ALREADY_RUNNING 255
// A lock, port or socket file in /var/tmp left by another user and not
// held by anyone: this user may not remove it. A restart cannot mend it;
// a reboot (tmpfiles.d) or root removing the file does.
#define QDXR_EXIT_BLOCKED 77
// Any other failure at start-up (no socket, no thread, a port taken by a
// program that is not ours); a later try may succeed.
#define QDXR_EXIT_STARTUP_FAILED 70
