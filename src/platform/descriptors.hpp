#pragma once
// The descriptor limit the server runs with.
//
// A service manager or a login shell often starts a process with a soft
// limit of 1,024 open descriptors under a much higher hard limit; the
// connection cap is derived from the soft limit, so such a server would
// turn tills away at some 850 connections. Nothing in the process uses
// select(), so the soft limit can go up to the hard one.

#include <cstdint>
#include <optional>
#include <string>

namespace plivon::platform {

struct DescriptorLimit {
    std::uint64_t soft_before = 0;
    std::uint64_t soft = 0;  // in force now
    std::uint64_t hard = 0;
    std::optional<std::string> problem;  // why the soft limit could not go up
};

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's
// fs.nr_open when the hard limit is unlimited) and logs both limits.
DescriptorLimit raise_descriptor_limit();

}  // namespace plivon::platform
