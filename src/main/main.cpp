#include "startup.hpp"

int main(int argc, char** argv) { return tovlane::run_app(argc, argv); }
