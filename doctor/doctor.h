// quillmont-dxr-doctor as a library: checks every link of the push-scan
// chain for the user who runs it and prints one line per check,
// "ok <what>" or "FAIL <what>: <why>; <what to do>". main.cpp only calls
// doctorMain.
#pragma once

// 0 when no check failed, 1 otherwise. Ends within about 9 seconds
// whatever the devices do.
int doctorMain(int argc, char** argv);
