/*
 * Passes the process arguments to kr::app::entry and returns its exit code.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return kr::app::entry(argc, argv); }
