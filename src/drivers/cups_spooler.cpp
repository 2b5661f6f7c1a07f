// The spooler steps on CUPS: a RAW job on a named queue of the scheduler.
#include <cups/cups.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/spooler.hpp"

namespace plivon::drivers {

namespace {

// CUPS keeps only the latest status, so call this right after the failing call and before another
// CUPS request can replace it. With "write" the text reads "CUPS write: <reason> (IPP status
// 0x....)", the status as at least four hex digits.
SpoolerError last_cups_error(std::string_view what) {
    const char* words = cupsLastErrorString();
    char status[16];
    std::snprintf(status, sizeof status, "0x%04x", static_cast<unsigned>(cupsLastError()));
    std::string text = "CUPS " + std::string(what) + ": ";
    text += (words != nullptr && *words != '\0') ? words : "unknown error";
    text += " (IPP status " + std::string(status) + ")";
    return SpoolerError{text};
}

// One job on its own connection, in the order start_doc, start_page, write, end_doc, close. The
// destructor only closes the connection and neither finishes nor cancels a job, so end_doc has to
// come first.
class CupsJob final : public SpoolerJob {
public:
    CupsJob(http_t* http, std::string queue) : http_(http), queue_(std::move(queue)) {}
    ~CupsJob() override { close(); }

    std::optional<SpoolerError> start_doc(std::string_view doc_name, std::string_view) override {
        // A Create-Job request on the queue of this scheduler.
        ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri().c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, std::string(doc_name).c_str());
        const std::string resource = "/printers/" + queue_;
        // cupsDoRequest frees the request itself, so only the response is deleted here. Without a
        // response no id is found, job_id_ stays 0 and that counts as the failure.
        ipp_t* response = cupsDoRequest(http_, request, resource.c_str());
        if (ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) job_id_ = ippGetInteger(id, 0);
        ippDelete(response);
        if (job_id_ == 0) return last_cups_error("create job");
        // Kept because start_page, which sends the document, is not given the name again.
        doc_name_ = std::string(doc_name);
        return std::nullopt;
    }

    std::optional<SpoolerError> start_page() override {
        // The last argument marks this as the final document of the job. CONTINUE means that the
        // scheduler is ready for the data; with any other status document_open_ stays false and
        // end_doc cancels the job instead.
        if (cupsStartDocument(http_, queue_.c_str(), job_id_, doc_name_.c_str(), CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE) {
            return last_cups_error("start document");
        }
        document_open_ = true;
        return std::nullopt;
    }

    std::optional<SpoolerError> write(std::string_view data, std::uint32_t& written) override {
        // Set before the attempt so that a failure reports zero bytes; a success reports the whole
        // block, never a part.
        written = 0;
        if (cupsWriteRequestData(http_, data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
            return last_cups_error("write");
        }
        written = static_cast<std::uint32_t>(data.size());
        return std::nullopt;
    }

    // Nothing to do: the raw bytes form one document, and CUPS has no step for the end of a page.
    void end_page() override {}

    void end_doc() override {
        if (document_open_) {
            cupsFinishDocument(http_, queue_.c_str());
            document_open_ = false;
        } else if (job_id_ != 0) {
            // A job that never got its document would wait for ever.
            ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri().c_str());
            ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id_);
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
            ippAddBoolean(request, IPP_TAG_OPERATION, "purge-job", 1);
            ippDelete(cupsDoRequest(http_, request, ("/printers/" + queue_).c_str()));
        }
        // Back to 0, the value for no job: a second end_doc then sends nothing, and the next
        // start_doc cannot take the old id for a new one.
        job_id_ = 0;
    }

    void close() override {
        if (http_ != nullptr) httpClose(http_);
        // Cleared so that the destructor does not close the connection again after an explicit
        // close.
        http_ = nullptr;
    }

private:
    std::string printer_uri() const {
        char uri[HTTP_MAX_URI];
        // The assembling call also encodes the queue name, so a space in it still gives a valid
        // URI.
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                         queue_.c_str());
        return uri;
    }

    http_t* http_;
    std::string queue_;
    std::string doc_name_;
    int job_id_ = 0;
    bool document_open_ = false;
};

class CupsSpooler final : public Spooler {
public:
    explicit CupsSpooler(std::string server) : server_(std::move(server)) {}

    std::expected<std::unique_ptr<SpoolerJob>, SpoolerError> open_printer(const std::string& name) override {
        auto connected = connect();
        if (!connected) return std::unexpected(SpoolerError{connected.error()});
        http_t* http = *connected;
        // Looked up only to learn whether the queue exists, so the result is freed at once. The
        // error text is taken before the connection is closed. On success the connection passes to
        // the job, which closes it.
        cups_dest_t* dest = cupsGetNamedDest(http, name.c_str(), nullptr);
        if (dest == nullptr) {
            SpoolerError error = last_cups_error("open queue '" + name + "'");
            httpClose(http);
            return std::unexpected(std::move(error));
        }
        cupsFreeDests(1, dest);
        return std::make_unique<CupsJob>(http, name);
    }

    std::expected<std::vector<std::string>, std::string> queue_names() override {
        auto connected = connect();
        if (!connected) return std::unexpected(connected.error());
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(*connected, &dests);
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            // CUPS also lists saved instances of a queue, which carry the same name; leaving them
            // out keeps a queue from appearing twice.
            if (dests[i].instance == nullptr) names.emplace_back(dests[i].name);
        }
        cupsFreeDests(count, dests);
        // A count of 0 can mean no queues or a failed request, so the status decides. Values up to
        // IPP_STATUS_OK_EVENTS_COMPLETE are successes, and "not found" is taken as an empty list.
        const bool failed = count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
                            cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND;
        httpClose(*connected);
        if (failed) return std::unexpected(cupsLastErrorString());
        return names;
    }

private:
    std::expected<http_t*, std::string> connect() {
        std::string host = cupsServer();
        int port = ippPort();
        if (!server_.empty()) {
            // "printhost:8631" gives the host "printhost" and port 8631. Without a colon the whole
            // text is the host and the port stays at the CUPS default.
            const auto colon = server_.rfind(':');
            host = server_.substr(0, colon);
            if (colon != std::string::npos) port = std::atoi(server_.c_str() + colon + 1);
        }
        // The connection is blocking, and the attempt to connect gives up after 5000 ms.
        http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000,
                                    nullptr);
        if (http == nullptr)
            return std::unexpected("CUPS scheduler unreachable at " + host + ":" + std::to_string(port));
        return http;
    }

    std::string server_;
};

}  // namespace

// An empty server leaves the choice of host and port to the CUPS client settings.
std::shared_ptr<Spooler> make_cups_spooler(std::string server) {
    return std::make_shared<CupsSpooler>(std::move(server));
}

}  // namespace plivon::drivers
