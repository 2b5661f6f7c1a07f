#include "http/conditional.hpp"

#include <zconf.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace plivon::http {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The q value of one Accept-Encoding element ("gzip;q=0.5"); 1 when absent,
// 0 when it does not read.
double quality(std::string_view params) {
    while (!params.empty()) {
        const auto semi = params.find(';');
        std::string_view p = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
        if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
        p.remove_prefix(2);
        if (p.empty() || p.size() > 5 || (p[0] != '0' && p[0] != '1')) return 0.0;
        double q = p[0] - '0';
        if (p.size() > 1) {
            if (p[1] != '.') return 0.0;
            double scale = 0.1;
            for (std::size_t i = 2; i < p.size(); ++i, scale /= 10) {
                if (!std::isdigit(static_cast<unsigned char>(p[i]))) return 0.0;
                q += (p[i] - '0') * scale;
            }
        }
        return q > 1.0 ? 0.0 : q;
    }
    return 1.0;
}

}  // namespace

bool accepts_gzip(const Request& request) {
    std::optional<double> named, any;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!iequals(name, "accept-encoding")) continue;
        std::string_view list = value;
        while (!list.empty()) {
            const auto comma = list.find(',');
            const std::string_view element = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            const auto semi = element.find(';');
            const std::string_view coding = trim(element.substr(0, semi));
            const double q = semi == std::string_view::npos ? 1.0 : quality(element.substr(semi + 1));
            if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) named = q;
            else if (coding == "*") any = q;
        }
    }
    if (named) return *named > 0.0;
    return any && *any > 0.0;
}

bool none_match_hits(const Request& request, std::string_view etag) {
    const std::string_view opaque = etag.starts_with("W/") ? etag.substr(2) : etag;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!iequals(name, "if-none-match")) continue;
        std::string_view list = value;
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view tag = trim(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            if (tag == "*") return true;
            if (tag.starts_with("W/")) tag.remove_prefix(2);
            if (tag == opaque) return true;
        }
    }
    return false;
}

std::optional<std::string> gzip(std::string_view bytes) {
    z_stream zs{};
    // 15 window bits plus 16: the gzip wrapper.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out;
    out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const std::size_t written = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    out.shrink_to_fit();
    return out;
}

std::string entity_tag_of(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    // 128 bits tell any two replies apart.
    for (unsigned int i = 0; i < 16 && i < size; ++i) {
        tag += kHex[digest[i] >> 4];
        tag += kHex[digest[i] & 15];
    }
    tag += '"';
    return tag;
}

std::string gzip_etag(std::string_view identity_etag) {
    std::string tag(identity_etag);
    if (tag.size() >= 2 && tag.back() == '"') tag.insert(tag.size() - 1, "-gz");
    return tag;
}

Response coded_reply(const Request& request, const CodedReply& reply, std::string_view content_type) {
    const bool use_gzip = reply.gzipped && accepts_gzip(request);
    const std::string& etag = use_gzip ? reply.gzipped_etag : reply.identity_etag;
    Response response;
    response.headers.set("Vary", "Accept-Encoding");
    response.headers.set("ETag", etag);
    if (none_match_hits(request, etag)) {
        response.status = 304;
        return response;
    }
    response.status = 200;
    response.headers.set("content-type", std::string(content_type));
    if (use_gzip) response.headers.set("Content-Encoding", "gzip");
    response.shared_body = use_gzip ? reply.gzipped : reply.identity;
    return response;
}

}  // namespace plivon::http
