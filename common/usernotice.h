// Lines the user must act on (a start-up failure, a file that blocks the
// start, a scanner that refuses this PC, a device that cannot be opened, a
// job that could not start): always written to standard error, whatever
// the log markers say, as one line starting with the program's name. The
// caller tells a repeating failure once per pass.
#pragma once

void userNotice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
