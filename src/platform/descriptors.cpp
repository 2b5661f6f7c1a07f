/*
 * Reads the process's descriptor limits, tries to lift the soft one, logs the outcome and returns
 * the figures from before and after. A failure to read or raise the limit is logged as a warning
 * and put into the result's problem text, so startup can go on with the limit it has. The ceiling
 * comes from the hard limit, or from the kernel's own figure when the hard limit has no number.
 */
#include "platform/descriptors.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "base/log.hpp"

namespace plivon::platform {
namespace {

// The most descriptors a process may have, whatever its limit says.
std::uint64_t kernel_nr_open() {
    std::ifstream in("/proc/sys/fs/nr_open");
    std::uint64_t n = 0;
    // A missing file, text that is not a number, and a zero all fall through to the default.
    if (in >> n && n > 0) return n;
    return 1U << 20;  // the kernel's default
}

}  // namespace

DescriptorLimit raise_descriptor_limit() {
    DescriptorLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.problem = std::string("getrlimit: ") + std::strerror(errno);
        log::warn(log::kRootTarget, "The descriptor limit could not be read: {}", *result.problem);
        return result;
    }
    result.soft_before = limit.rlim_cur;
    result.soft = limit.rlim_cur;
    result.hard = limit.rlim_max;
    const std::uint64_t target = limit.rlim_max == RLIM_INFINITY ? kernel_nr_open() : limit.rlim_max;
    // With soft 1024 and hard 4096 the target is 4096 and the call is made; with soft already 4096
    // nothing is changed.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = static_cast<rlim_t>(target);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            result.soft = target;
        } else {
            // The soft figure keeps the value read earlier, so callers that size themselves by it
            // use the limit still in force.
            result.problem = std::string("setrlimit: ") + std::strerror(errno);
        }
    }
    const auto shown = [](std::uint64_t n) {
        return n == RLIM_INFINITY ? std::string("unlimited") : std::to_string(n);
    };
    if (result.problem) {
        log::warn(log::kRootTarget, "Descriptor limit: soft {} (could not be raised to {}: {}), hard {}",
                  shown(result.soft), target, *result.problem, shown(result.hard));
    } else if (result.soft != result.soft_before) {
        log::info(log::kRootTarget, "Descriptor limit: soft {} raised to {}, hard {}", shown(result.soft_before),
                  shown(result.soft), shown(result.hard));
    } else {
        log::info(log::kRootTarget, "Descriptor limit: soft {}, hard {}", shown(result.soft), shown(result.hard));
    }
    return result;
}

}  // namespace plivon::platform
