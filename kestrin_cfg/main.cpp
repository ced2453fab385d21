/*
 * Hands the command line to CfgPage_Main with the default parameter table.
 */
#include "kestrin_cfg/cfg_page.h"

int main(int argc, char **argv) { return CfgPage_Main(argc, argv); }
