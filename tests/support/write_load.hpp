#pragma once
// A write load on roles and staff: writers that create, rename and delete
// roles and staff members as fast as the server answers, while a probe
// measures GET /health on its own connection. Tests check that every request
// is answered; the benchmark reports the figures.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plivon::test {

struct WriteLoadOptions {
    std::uint16_t port = 0;
    // A bearer token with roles:manage and staff:manage in its business.
    std::string token;
    // A role of that business for the staff members made.
    std::string role_id;
    int writers = 16;  // even ones write roles, odd ones staff members
    std::chrono::milliseconds duration{3000};
    std::chrono::milliseconds probe_gap{5};
};

struct WriteLoadResult {
    std::int64_t role_writes = 0;   // answered 2xx
    std::int64_t staff_writes = 0;  // answered 2xx
    // Answers other than 2xx, by status (0: no answer at all), with one
    // body of each for the message.
    std::map<unsigned, std::int64_t> failures;
    std::map<unsigned, std::string> failure_bodies;
    std::vector<double> health_ms;  // each answered probe
    std::int64_t health_failures = 0;
    double seconds = 0;
};

WriteLoadResult run_write_load(const WriteLoadOptions& options);

// The q-quantile (0..1) of the samples; 0 when there are none.
double quantile(std::vector<double> samples, double q);

}  // namespace plivon::test
