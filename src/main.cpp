#include "lib/run.h"

int main(int argc, char** argv) { return jorv::lib::run(argc, argv); }
