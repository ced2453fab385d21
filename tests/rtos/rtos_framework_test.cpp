// The RTOS framework through the server: the qSymbol dialogue GDB runs (names asked in
// list order, answers stored in every entry of that name, the kind chosen when every list
// is exhausted) and the frame sizes of FreeRTOS's register-frame tables.
#include "rtos/rtos_env.h"

#include <cctype>

using namespace rtos_env;

namespace {

struct SelectCase {
    const char* what;
    std::set<std::string> missing;
    std::map<std::string, std::uint32_t> extra;  // further symbols GDB knows
    std::uint32_t kind;
};

TEST(RtosFramework, KindSelection) {
    Fresh([&] {
        const std::map<std::string, std::uint32_t> zephyr = {{"_kernel", 0x20001000},
                                                             {"_kernel_thread_info_offsets", 0x20001100},
                                                             {"_kernel_thread_info_num_offsets", 0x20001200},
                                                             {"_kernel_thread_info_size_t_size", 0x20001204},
                                                             {"z_sys_post_kernel", 0x20001208}};
        auto zephyr_without_post = zephyr;
        zephyr_without_post.erase("z_sys_post_kernel");
        const SelectCase cases[] = {
            {"complete", {}, {}, RTOS_FREERTOS},
            {"pxCurrentTCBs alone", {"pxCurrentTCB"}, {{"pxCurrentTCBs", 0x20000100}}, RTOS_FREERTOS},
            {"neither current-task symbol", {"pxCurrentTCB"}, {}, RTOS_NONE},
            {"optional symbols missing", {"xTasksWaitingTermination", "portArch_Name"}, {}, RTOS_FREERTOS},
            {"a required list missing", {"xPendingReadyList"}, {}, RTOS_NONE},
            {"FreeRTOS and Zephyr complete: the later list wins", {}, zephyr, RTOS_ZEPHYR},
            {"Zephyr incomplete", {}, zephyr_without_post, RTOS_FREERTOS},
            {"ThreadX alone", {"pxReadyTasksLists", "xPendingReadyList", "xSuspendedTaskList", "xDelayedTaskList1",
                               "xDelayedTaskList2", "pxDelayedTaskList", "pxOverflowDelayedTaskList",
                               "xTasksWaitingTermination", "xSchedulerRunning", "uxCurrentNumberOfTasks",
                               "pxCurrentTCB", "FreeRTOSDebugConfig", "portArch_Name"},
             {{"_tx_thread_current_ptr", 1}, {"_tx_thread_execute_ptr", 2}, {"_tx_thread_created_ptr", 3},
              {"_tx_thread_created_count", 4}, {"_tx_thread_system_state", 5}, {"_tx_thread_priority_list", 6},
              {"_tx_build_options", 7}},
             RTOS_THREADX},
        };
        for (const SelectCase& c : cases) Fresh([&] {
            Scene s("freertos");
            for (const auto& e : c.extra) s.image.symbols[e.first] = e.second;
            const std::vector<std::string> asked = s.Dialogue(c.missing);
            EXPECT_EQ(s.gdb.rtos_kind, c.kind) << c.what;
            EXPECT_EQ(s.gdb.symbols_done, 1) << c.what;
            // Every name of every list once, FreeRTOS's first.
            EXPECT_EQ(asked.size(), 14u + 7 + 5 + 5) << c.what;
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked.front(), "pxReadyTasksLists");
            EXPECT_EQ(asked.back(), "_ulmo_debug_config");
        });
    });
}

TEST(RtosFramework, DialogueStoresAndEnds) {
    Fresh([&] {
        Scene s("freertos");
        // The first name asked, as on the wire.
        EXPECT_EQ(s.Ask("qSymbol::"), "qSymbol:707852656164795461736b734c69737473");
        // Odd length and non-hex names are ignored; the next name is asked all the same.
        EXPECT_EQ(s.Ask("qSymbol:20000200:707"), "qSymbol:" + Hex("xPendingReadyList"));
        s.Ask("qSymbol:20000200:7g");
        const RtosSymbolList* list = s.gdb.symbol_lists[0];
        int stored = 0;
        for (int i = 1; i < list->count; ++i) stored += list->entries[i].address != 0;
        EXPECT_EQ(stored, 0);
        // A name in upper-case hex, for an entry asked later, is stored all the same.
        const std::string name = Hex("xSchedulerRunning");
        std::string upper;
        for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        s.Ask("qSymbol:20000124:" + upper);
        EXPECT_EQ(list->entries[FreeRTOS::SCHEDULER_RUNNING].address, 0x20000124u);

        // Run the dialogue to its end: a later qSymbol:: is answered "OK" at once, and the
        // kind stays.
        std::string reply = s.Ask("qSymbol::");
        int rounds = 0;
        while (reply != "OK" && rounds++ < 100) reply = s.Ask("qSymbol::" + reply.substr(8));
        EXPECT_EQ(reply, "OK");
        EXPECT_EQ(s.Ask("qSymbol::"), "OK");
        EXPECT_EQ(s.gdb.symbols_done, 1);
    });
}

TEST(RtosFramework, OnlyFoundListsAreReported) {
    Fresh([&] {
        Scene s("freertos");
        testing::internal::CaptureStderr();
        s.Dialogue();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Wc: FreeRTOS stack backtrace is enabled"), std::string::npos) << err;
        EXPECT_EQ(err.find("Zephyr"), std::string::npos) << err;
        EXPECT_EQ(err.find("ThreadX"), std::string::npos) << err;
        EXPECT_EQ(err.find("Ulmo"), std::string::npos) << err;

    });
    // Awareness switched off with --rtos: found, named, and not selected.
    Fresh([&] {
        Scene off("freertos");
        off.chip.rtos_on = false;
        off.chip.rtos_given = true;
        testing::internal::CaptureStderr();
        off.Dialogue();
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Wc: FreeRTOS stack backtrace is disabled"),
                  std::string::npos);
        EXPECT_EQ(off.gdb.rtos_kind, RTOS_NONE);
    });
}

TEST(RtosFramework, FrameSizesComputedOnce) {
    Fresh([&] {
        const std::uint32_t sizes[FreeRTOS::TABLE_COUNT] = {64, 68, 72, 200, 204, 72, 204, 76, 208, 80, 212};
        for (int k = 0; k < FreeRTOS::TABLE_COUNT; ++k)
            EXPECT_EQ(rtos_frame_size(FreeRTOS::FrameTable(k), FreeRTOS::FRAME_ENTRIES), sizes[k]) << k;
        const std::size_t cached = rtos_frame_size_cached();
        EXPECT_GE(cached, static_cast<std::size_t>(FreeRTOS::TABLE_COUNT));
        for (int k = 0; k < FreeRTOS::TABLE_COUNT; ++k)
            EXPECT_EQ(rtos_frame_size(FreeRTOS::FrameTable(k), FreeRTOS::FRAME_ENTRIES), sizes[k]) << k;
        EXPECT_EQ(rtos_frame_size_cached(), cached);
        EXPECT_EQ(rtos_frame_size(nullptr, 0), 0u);
        // Every table: r0-r15 and xPSR in it except the stack pointer, 17-26 never.
        for (int k = 0; k < FreeRTOS::TABLE_COUNT; ++k) {
            const rtos_frame_t* t = FreeRTOS::FrameTable(k);
            for (int r = 0; r <= 16; ++r) EXPECT_EQ(t[r] < 0, r == 13) << k << " " << r;
            for (int r = 17; r <= 26; ++r) EXPECT_LT(t[r], 0) << k << " " << r;
        }
    });
}

}  // namespace
