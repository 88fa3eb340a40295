#include "app/run.h"

int main(int argc, char** argv) { return brivane::Main(argc, argv, brivane::RunEnv{}); }
