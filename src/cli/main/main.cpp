// The quorvane executable: hands the command line to the CLI component.
#include "cli/app.hpp"

int main(int argc, char** argv) { return quorvane::cli::run(argc, argv); }
