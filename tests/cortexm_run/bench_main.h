// The suite's bench, opened once from CMRUN_CONFIG (set by the test entry) on a free port,
// or on CMRUN_PORT when given, and closed with the probe server at the end.
#pragma once
#include "common/free_port.h"
#include "cortexm_run/cm_bench.h"

namespace cmrun {

inline Bench& bench() {
    static Bench b;
    return b;
}

inline std::string config_name() {
    const char* name = std::getenv("CMRUN_CONFIG");
    return name != nullptr ? name : "cm4";
}

class BenchEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* port = std::getenv("CMRUN_PORT");
        const char* stall = std::getenv("CMRUN_STALL");
        opened_ = bench().Open(config_name(), port != nullptr ? std::atoi(port) : pellow_test::free_port(),
                               stall != nullptr ? std::strtoul(stall, nullptr, 0) : 0);
    }
    void TearDown() override { bench().Close(); }
    static bool opened_;
};
inline bool BenchEnvironment::opened_ = false;

#define CMRUN_REQUIRE_BENCH() ASSERT_TRUE(::cmrun::BenchEnvironment::opened_) << ::cmrun::bench().error

}  // namespace cmrun
