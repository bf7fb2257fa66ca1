#include "control/responses.hpp"

#include <utility>

#include "support/json_out.hpp"

namespace castrel::control {

namespace {

void writeJSON(HttpResponse& w, std::string_view encoded) {
    w.headers.emplace_back("Content-Type", "application/json");
    w.headers.emplace_back("Cache-Control", "no-store");
    w.body.assign(encoded);
    w.body += '\n';
}

}  // namespace

HttpResponse plainError(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = std::move(body);
    return r;
}

HttpResponse jsonResponse(std::string_view encoded) {
    HttpResponse r;
    writeJSON(r, encoded);
    return r;
}

HttpResponse fail(int status, std::string_view message) {
    std::string out = "{\"error\":";
    json::appendString(out, message);
    out += '}';
    HttpResponse r;
    r.status = status;
    writeJSON(r, out);
    return r;
}

HttpResponse okResponse() { return jsonResponse("{\"ok\":true}"); }

}  // namespace castrel::control
