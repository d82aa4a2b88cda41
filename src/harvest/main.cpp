// sornex-harvest: the crawl of the desktop program on the command line.

#include "harvest/harvest.h"
#include "utils/base/heaptuning.h"

int main(int argc, char** argv)
{
    tune_allocator();
    return harvest::harvest_main(argc, argv);
}
