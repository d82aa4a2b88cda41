#pragma once
// The desktop program's start-up sequence; main() only calls this.

int sornex_main(int argc, char** argv);
