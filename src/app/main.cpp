/*
 * Hands the command line to run(), whose result becomes the process's exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return plivon::app::run(argc, argv); }
