// QuillmontDXRTools, the configuration tool: scan folder, OCR program, PC
// name and its registration on the network scanners.
#pragma once

// The whole program; returns its exit status.
int QuillmontDXRToolsMain(int argc, char** argv);
