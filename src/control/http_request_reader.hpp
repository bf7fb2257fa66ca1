// The head and the first bytes of the body of one request, read by Beast.
#pragma once

#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace castrel::control {

namespace beast = boost::beast;
namespace http = beast::http;

// The API reads at most 64 KiB of any body. Of a longer one this much is
// handed on, the request is answered, and the connection ends.
constexpr std::size_t bodyKept = 128 * 1024;

// Reads one request and keeps only what the handler is given: a header
// field of any size (a long Cookie) costs nothing beyond the head's limit.
class RequestReader final : public http::basic_parser<true> {
public:
    std::string method, target;
    http::verb verb = http::verb::unknown;
    unsigned version = 11;
    int hosts = 0;
    std::string host;
    bool hasOrigin = false;
    std::string origin;
    bool expectContinue = false;
    int transferEncodings = 0;
    std::string transferEncoding;
    std::string body;  // the first bodyKept bytes

    bool bodyFull() const { return body.size() >= bodyKept; }

private:
    void on_request_impl(http::verb v, beast::string_view m, beast::string_view t, int ver,
                         beast::error_code&) override {
        verb = v;
        method = std::string(m);
        target = std::string(t);
        version = static_cast<unsigned>(ver);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field f, beast::string_view, beast::string_view value, beast::error_code&) override {
        if (f == http::field::host) {
            if (++hosts == 1) host = std::string(value);
        } else if (f == http::field::origin && !hasOrigin) {
            hasOrigin = true;
            origin = std::string(value);
        } else if (f == http::field::expect) {
            expectContinue = expectContinue || beast::iequals(value, "100-continue");
        } else if (f == http::field::transfer_encoding) {
            ++transferEncodings;
            transferEncoding = std::string(value);
        }
    }
    // A body framed any other way than by one "chunked" coding is one this
    // server cannot tell the end of, and what follows it could be read as a
    // request of its own: the request is refused and the connection closed.
    void on_header_impl(beast::error_code& ec) override {
        if (transferEncodings == 0) return;
        bool plainChunked =
            transferEncodings == 1 && version >= 11 && beast::iequals(trimmed(transferEncoding), "chunked");
        if (!plainChunked) ec = http::error::bad_transfer_encoding;
    }
    // HTTP's optional white space is SP and HTAB alone.
    static beast::string_view trimmed(beast::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view s, beast::error_code&) override { return keep(s); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code&) override { return keep(s); }
    void on_finish_impl(beast::error_code&) override {}

    std::size_t keep(beast::string_view s) {
        if (body.size() < bodyKept) body.append(s.data(), std::min(s.size(), bodyKept - body.size()));
        return s.size();
    }
};

}  // namespace castrel::control
