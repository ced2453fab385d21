// Probe specifications against the real probe server on the bench: the first resolution
// starts the server through the client library (which sits beside this program) and
// enumerates; later ones reuse it.
#include <gtest/gtest.h>

#include <string>

#include "common/free_port.h"
#include "mox/mox.h"
#include "pltool_exe/pl_dir.h"
#include "pltool_exe/pl_server.h"
#include "pltool_exe/rpc_client.h"

namespace {

TEST(PltoolProbeSpecBench, ResolvesThroughAStartedServer)
{
    mox_types_init();
    mox_set_codeid("pltool");
    mox_dir_t* root = mox_dir_new();
    mox_state_t* state = mox_state_new(root);
    ASSERT_NE(state, nullptr);
    pl_dir_register(state, "pl", false);
    rpc_set_port(pellow_test::free_port());

    struct Case {
        const char* spec;
        const char* error;
        int index;
    };
    const Case cases[] = {
        {"/SIM0001", nullptr, 1},  // starts the server
        {nullptr, nullptr, 1},     // the backend's default, "/:1"
        {"/", nullptr, 1},
        {"/SIM0001:2", "no probe matches specification", 0},
        {"/NOSUCH", "no probe matches specification", 0},
    };
    for (const Case& c : cases) {
        mox_value_t* out = nullptr;
        const char* err = c.spec ? hollinserv_port_parse(&out, c.spec) : hollinserv_open(&out, nullptr);
        const char* what = c.spec ? c.spec : "(default)";
        EXPECT_EQ(err ? std::string(err) : std::string("(none)"), c.error ? c.error : "(none)") << what;
        if (c.index > 0) {
            ASSERT_TRUE(out && mox_is_type(out, &mox_type_int)) << what;
            EXPECT_EQ(mox_int_value(out), c.index) << what;
        } else {
            EXPECT_EQ(out, &mox_null) << what;
        }
    }
    pl_dir_cleanup(state);
    mox_free_all();
}

}  // namespace
