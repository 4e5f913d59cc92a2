#pragma once
// What the test extension libraries record, read by the tests through TestCounters().

#include <atomic>
#include <mutex>
#include <vector>

struct TestExtCounters {
    std::atomic<int> init{0}, freed{0}, vcomRec{0}, netRec{0}, vcomQuery{0}, netQuery{0};
    std::atomic<long long> bytesOut{0}, bytesIn{0};
    std::mutex mu;
    std::vector<int> events;   // VComEvent codes in order
};

using TestCountersFn = TestExtCounters* (*)();
