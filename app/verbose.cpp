/*
 * Writes one prefixed line to standard error, adding the line end.
 */
#include "app/verbose.h"

#include <cstdio>

void verboseLine(const std::string& text) { std::fprintf(stderr, "zr48-update: %s\n", text.c_str()); }
