/*
 * Passes the command line on and returns run_desktop_app's exit code.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return wendelark::app::run_desktop_app(argc, argv); }
