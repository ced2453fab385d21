// Session stores: round-robin hand-out, the full store, the connections report, the
// session callback and the store-size assertion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "source/pellow/pellow_api.h"
#include "source/pellowserv/server.h"
#include "source/pellowserv/server_stores.h"

namespace {

class Stores : public ::testing::Test {
protected:
    void SetUp() override {
        Server_StoresInit();
        g_Server_Running = 1;
    }
};

TEST_F(Stores, TwentyRecordsThenNullAndRoundRobinReuse) {
    t_SessionThreadInfo* recs[SERVER_STORE_RECORDS];
    for (int i = 0; i < SERVER_STORE_RECORDS; ++i) {
        recs[i] = InfoStore_Alloc(&g_RpcStore);
        ASSERT_NE(recs[i], nullptr);
        EXPECT_EQ(InfoStore_IndexOf(&g_RpcStore, recs[i]), i) << "first hand-out starts at record 0";
    }
    EXPECT_EQ(InfoStore_FindFree(&g_RpcStore), -1);
    EXPECT_EQ(InfoStore_Alloc(&g_RpcStore), nullptr);
    EXPECT_EQ(g_RpcStore.active.load(), 20);

    // Free 12 and 3: the search starts after the last record handed out (19) and wraps,
    // so 3 comes first.
    InfoStore_Release(&g_RpcStore, recs[12]);
    InfoStore_Release(&g_RpcStore, recs[3]);
    EXPECT_EQ(InfoStore_IndexOf(&g_RpcStore, InfoStore_Alloc(&g_RpcStore)), 3);
    // Record 1, released now, waits behind 12, which lies after the last hand-out (3).
    InfoStore_Release(&g_RpcStore, recs[1]);
    EXPECT_EQ(InfoStore_IndexOf(&g_RpcStore, InfoStore_Alloc(&g_RpcStore)), 12);
    EXPECT_EQ(InfoStore_IndexOf(&g_RpcStore, InfoStore_Alloc(&g_RpcStore)), 1);
    EXPECT_EQ(g_RpcStore.created.load(), 23);
    EXPECT_EQ(g_RpcStore.active.load(), 20);
}

TEST_F(Stores, ReleasedRecordIsClearedAndDoubleReleaseIsHarmless) {
    t_SessionThreadInfo* r = InfoStore_Alloc(&g_ConsoleStore);
    r->thread = 77;
    r->probe = 3;
    InfoStore_Release(&g_ConsoleStore, r);
    EXPECT_EQ(r->thread, 0);
    EXPECT_EQ(r->probe, 0);
    InfoStore_Release(&g_ConsoleStore, r);
    EXPECT_EQ(g_ConsoleStore.active.load(), 0);
}

TEST_F(Stores, ConnectionsText) {
    t_SessionThreadInfo* r = InfoStore_Alloc(&g_ConsoleStore);
    InfoStore_Release(&g_ConsoleStore, r);
    char text[256];
    ASSERT_TRUE(Server_ConnectionsText(text, sizeof text));
    EXPECT_STREQ(text,
                 "1 Telnet connections created\n0 Telnet connections active\n0 RPC connections created\n"
                 "0 RPC connections active");
    g_Server_Running = 0;
    ASSERT_TRUE(Server_ConnectionsText(text, sizeof text));
    EXPECT_NE(std::string(text).find("active\nServer exiting"), std::string::npos);
    char small[20];
    EXPECT_FALSE(Server_ConnectionsText(small, sizeof small));
    EXPECT_EQ(std::string(small).size(), sizeof small - 1) << "cut text stays terminated";
}

TEST_F(Stores, SessionCallbackFindsTheThreadsRecord) {
    const pid_t me = gettid();
    EXPECT_EQ(Server_SessionCallback(me, 1, 2, nullptr), -1) << "no record for the thread";

    InfoStore_Alloc(&g_RpcStore);  // record 0 belongs to nobody
    t_SessionThreadInfo* r = InfoStore_Alloc(&g_RpcStore);
    r->thread = me;
    auto* old_block = static_cast<std::int32_t*>(std::calloc(PELLOW_NUM_VARS, sizeof(std::int32_t)));
    r->vars = old_block;
    auto* new_block = static_cast<std::int32_t*>(std::calloc(PELLOW_NUM_VARS, sizeof(std::int32_t)));
    // The record's old block is freed (LeakSanitizer would report it otherwise).
    EXPECT_EQ(Server_SessionCallback(me, 4, 1, new_block), 1);
    EXPECT_EQ(r->probe, 4);
    EXPECT_EQ(r->core, 1);
    EXPECT_EQ(r->vars, new_block);
    EXPECT_TRUE(InfoStore_OwnsBlock(me, new_block));
    EXPECT_FALSE(InfoStore_OwnsBlock(me + 1, new_block));
    // Same block again: kept. The shared block is never freed.
    EXPECT_EQ(Server_SessionCallback(me, 4, 1, new_block), 1);
    EXPECT_EQ(Server_SessionCallback(me, 4, 1, pellow_DefaultVars), 1);
    EXPECT_EQ(Server_SessionCallback(me, 4, 1, nullptr), 1);

    // The console store is searched first.
    t_SessionThreadInfo* c = InfoStore_Alloc(&g_ConsoleStore);
    c->thread = me;
    EXPECT_EQ(Server_SessionCallback(me, 9, 0, pellow_DefaultVars), 0);
    EXPECT_EQ(c->probe, 9);
    EXPECT_EQ(r->probe, 4);
}

TEST(StoresDeathTest, SixtyFourRecordsIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static t_SessionThreadInfo records[64];
    ThreadInfoStore_t store;
    InfoStore_Init(&store, records, 63);
    EXPECT_EQ(store.free_set, (1ull << 63) - 1);
    // The compilers spell the function's signature differently ("T*" or "T *").
    EXPECT_DEATH(InfoStore_Init(&store, records, 64),
                 "void InfoStore_Init\\(ThreadInfoStore_t ?\\*, t_SessionThreadInfo ?\\*, int\\).*"
                 "info_count < MAX_STORE_SIZE");
}

}  // namespace
