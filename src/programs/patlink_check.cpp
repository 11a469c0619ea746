/*
 * Returns patlink::check::Main's exit code for the unchanged command-line arguments.
 */
#include "check/check.h"

int main(int argc, char** argv) { return patlink::check::Main(argc, argv); }
