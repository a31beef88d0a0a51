/*
 * Runs the tool on the real arguments and standard streams, opening the bus only when a command
 * needs it.
 */
#include <iostream>

#include "cli/Cli.h"
#include "cli/DaemonConnection.h"

int main(int argc, char** argv) {
    mossfeather::cli::Cli cli(mossfeather::cli::OpenDaemonRuntime, std::cout, std::cerr);
    return cli.Run(argc, argv);
}
