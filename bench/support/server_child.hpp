#pragma once
// The server as a child process of a benchmark: started on a data folder
// and port, waited for, and killed or stopped, so a benchmark can kill it
// at random moments and start it again on the same folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace plivon::bench {

struct ChildServerOptions {
    std::optional<std::string> cloud_url;
    std::optional<std::chrono::milliseconds> sync_interval;
};

// In the child: the start-up routine on the folder and port, serving until
// SIGTERM (or until it is killed). The process's exit code.
int serve_child(const std::filesystem::path& data_dir, std::uint16_t port, const ChildServerOptions& options = {});

// Runs this program again as `<name> --serve <folder> <port> [<extra>]`
// with its output appended to `log`.
pid_t spawn_child(const char* name, const std::filesystem::path& data_dir, std::uint16_t port,
                  const std::filesystem::path& log, const std::optional<std::string>& extra = std::nullopt);

// Waits until the child answers /health: the milliseconds it took, or a
// negative value when it exited or took more than 30 s.
double wait_child_ready(pid_t pid, std::uint16_t port);

}  // namespace plivon::bench
