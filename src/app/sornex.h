#pragma once
// The program's start-up sequence; main() only calls this.

int sornex_main(int argc, char** argv);

// Process-wide memory allocator settings made first thing at start-up (sornex_main does it; the
// benchmarks that build the window call it too).
void tune_allocator();
