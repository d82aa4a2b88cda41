/*
 * Entry point: hands the arguments to sornex_main and returns its status.
 */
#include "app/sornex.h"

int main(int argc, char** argv)
{
    return sornex_main(argc, argv);
}
