// One key from the user: without echo and without Enter on a console, one
// byte of standard input when it is a pipe or a file.
#pragma once

inline constexpr int END_OF_INPUT = -1;

// The key (0 to 255), or END_OF_INPUT when standard input has ended.
int readConsoleKey();

// Test seam: where keys come from (nullptr restores the console).
using KeySource = int (*)();
void setKeySource(KeySource source);
