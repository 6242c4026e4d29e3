/*
 * Passes the arguments on and makes tallykeep_main's result the exit status.
 */
#include "tallykeep.h"

int main(int argc, char **argv)
{
    return tallykeep_main(argc, argv);
}
