// Console output and input. Everything the program says goes to standard
// output through conPrintf; tests may capture it instead. The operator's
// answers are read from conInput (standard input unless a test sets it).
#pragma once

#include <cstdio>
#include <string>

int conPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::FILE* conInput();

// Tests only: collect output in *sink (nullptr: back to standard output), and
// read the dialogue from another stream (nullptr: standard input).
void conCapture(std::string* sink);
void conSetInput(std::FILE* in);
