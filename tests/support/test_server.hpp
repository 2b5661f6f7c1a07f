#pragma once
// The real server, started in-process on an ephemeral loopback port with a
// temporary data folder.

#include <memory>
#include <optional>
#include <string>

#include "startup.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace plivon::test {

class TestServer {
public:
    struct Options {
        std::optional<std::string> cloud_url;  // e.g. the fake cloud's address
        std::size_t io_threads = 2;
    };

    TestServer();
    explicit TestServer(Options options);
    ~TestServer();

    std::uint16_t port() const { return running_->port(); }
    const server::AppStatePtr& state() const { return running_->state(); }
    server::Clock& clock() const { return running_->state()->clock; }
    const std::filesystem::path& data_dir() const { return dir_.path(); }
    HttpClient client() const { return HttpClient(port()); }
    void stop() { running_->stop(); }

private:
    TempDir dir_;
    std::unique_ptr<RunningServer> running_;
};

}  // namespace plivon::test
