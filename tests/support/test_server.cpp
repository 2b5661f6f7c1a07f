#include "support/test_server.hpp"

#include <stdexcept>

namespace plivon::test {

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) {
    StartupConfig config;
    config.data_dir = dir_.path();
    config.env = AppEnvironment::local;
    config.listen_address = "127.0.0.1";
    config.port = 0;
    config.bind_attempts = 1;
    config.io_threads = options.io_threads;
    config.cloud_url_override = options.cloud_url;
    auto started = startup_routine(config);
    if (!started) throw std::runtime_error("test server did not start: " + started.error());
    running_ = std::move(*started);
}

TestServer::~TestServer() {
    if (running_) running_->stop();
}

}  // namespace plivon::test
