#include "run.hpp"

int main(int argc, char** argv) { return plivon::run(argc, argv); }
