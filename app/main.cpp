/*
 * Passes the arguments to application_main and exits with its result.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { return qv::application_main(argc, argv); }
