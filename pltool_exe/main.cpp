// pltool: the probe tool. Scans its own options, then hands everything else to the frame
// that builds the interpreter and runs the prologs, the work and the clean-up.
#include <clocale>
#include <cstdio>

#include "pltool_exe/frame.h"
#include "pltool_exe/options.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    pltool_options_t opts;
    pltool_options_scan(argc, argv, &opts);
    int early = pltool_options_early_exit(&opts, stdout, stderr);
    if (early >= 0) {
        mox_free_all();
        return early;
    }
    return pltool_run(&opts, mox_state_new);
}
