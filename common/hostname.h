// The rules that make a PC name acceptable to the network devices; the
// daemon applies them to the name it registers, the configuration tool to
// the name it loads.
#pragma once

#include <cstddef>

// The characters a PC name may hold: digits, ASCII letters and 16
// punctuation characters (the backslash among them; no blank). The tool's
// name entry filters with the same set.
#define QDXR_PCNAME_CHARS "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&\\().-_{}"

// Buffer size of a PC name: at most 63 characters and the terminator.
#define QDXR_HOSTNAME_SIZE 64

// In place, in a buffer of QDXR_HOSTNAME_SIZE bytes: an empty name becomes
// the system's host name; a name with any non-ASCII byte becomes
// "Dozov-OV"; otherwise every character outside the devices' set is dropped.
void ValidateHostName(char* hostname);
