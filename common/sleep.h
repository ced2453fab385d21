// Sleeping the calling thread, the one way every program here waits a fixed time.
#pragma once
#include <chrono>
#include <thread>

inline void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
