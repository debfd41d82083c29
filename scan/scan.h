// QuillmontDXRscan as a library: one push-scan job from its command line to
// the files and the program that opens them. main.cpp only calls scanMain.
#pragma once

// The whole program; returns its exit status.
int scanMain(int argc, char** argv);
