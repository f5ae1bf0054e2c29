// The `trov` command line: reads the live event feed and the journal.
#include "trov_cli/commands.h"

int main(int argc, char** argv) { return trov_cli::run_main(argc, argv); }
