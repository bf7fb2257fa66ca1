#include "control/save_request.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app.hpp"
#include "control/responses.hpp"
#include "relay/dest.hpp"
#include "store/config.hpp"
#include "support/json_in.hpp"
#include "support/json_out.hpp"
#include "support/text.hpp"
#include "support/thread_safety.hpp"
#include "support/texts.hpp"

namespace castrel::control {

namespace {

constexpr std::size_t saveBodyLimit = 65536;

struct SaveRequest {
    std::string id, name, preset, url, key;
};

// Member names fold as Unicode simple case folding does for these five:
// besides ASCII, "ſ" is an "s", "K" (Kelvin) a "k", "ı" and "İ" are "i".
std::string foldName(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp = 0;
        std::size_t n = utf8SequenceAt(in, i, &cp);
        if (n == 0) {
            out += '\xFF';  // matches nothing
            ++i;
            continue;
        }
        switch (cp) {
            case 0x017F:
                out += 's';
                break;
            case 0x212A:
                out += 'k';
                break;
            case 0x0130:
            case 0x0131:
                out += 'i';
                break;
            default:
                if (n == 1)
                    out += lowerAscii(static_cast<char>(cp));
                else
                    out.append(in.substr(i, n));
        }
        i += n;
    }
    return out;
}

// SAX handler that fills a SaveRequest from the members of a top-level object.
class SaveRequestReader {
public:
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    explicit SaveRequestReader(SaveRequest& req) : req_(req) {}

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code& ec) {
        if (!nonTextAllowed(ec)) return false;
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) { return closed(); }
    bool on_array_begin(boost::json::error_code& ec) {
        if (depth_ == 0) return reject(ec);  // the request is an object or null
        if (!nonTextAllowed(ec)) return false;
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) { return closed(); }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
            field_ = fieldFor(key_);
            key_.clear();
        }
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (depth_ == 1 && field_) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        if (depth_ == 0) return reject(ec);
        if (depth_ == 1 && field_) {
            text_.append(s.data(), s.size());
            *field_ = toValidUtf8(text_);
            text_.clear();
            field_ = nullptr;
        }
        return true;
    }

    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code& ec) { return scalar(ec); }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) { return scalar(ec); }
    bool on_double(double, boost::json::string_view, boost::json::error_code& ec) { return scalar(ec); }
    bool on_bool(bool, boost::json::error_code& ec) { return scalar(ec); }
    bool on_null(boost::json::error_code&) {
        if (depth_ == 1 && field_) {
            field_->clear();
            field_ = nullptr;
        }
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    std::string* fieldFor(std::string_view key) {
        std::string k = foldName(key);
        if (k == "id") return &req_.id;
        if (k == "name") return &req_.name;
        if (k == "preset") return &req_.preset;
        if (k == "url") return &req_.url;
        if (k == "key") return &req_.key;
        return nullptr;
    }
    static bool reject(boost::json::error_code& ec) {
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return false;
    }
    // An object or array: not as a matched member's value.
    bool nonTextAllowed(boost::json::error_code& ec) {
        if (depth_ == 1 && field_) return reject(ec);
        if (depth_ == 1) field_ = nullptr;
        return true;
    }
    bool scalar(boost::json::error_code& ec) {
        if (depth_ == 0) return reject(ec);
        if (depth_ == 1 && field_) return reject(ec);
        return true;
    }
    bool closed() {
        --depth_;
        return true;
    }

    SaveRequest& req_;
    int depth_ = 0;
    std::string* field_ = nullptr;  // the member whose value comes next, when matched
    std::string key_;
    std::string text_;
};

// The first JSON value of the first 64 KiB of the body; whatever follows it
// is not looked at.
std::optional<SaveRequest> decodeSaveRequest(std::string_view whole) {
    std::string body(whole.substr(0, std::min(whole.size(), saveBodyLimit)));
    json::replaceLoneSurrogates(body);
    SaveRequest req;
    boost::json::parse_options opt;
    opt.max_depth = 10000;
    opt.allow_invalid_utf8 = true;  // turned into U+FFFD per byte, not refused
    boost::json::basic_parser<SaveRequestReader> p(opt, req);
    boost::json::error_code ec;
    p.write_some(false, body.data(), body.size(), ec);
    if (ec || !p.done()) return std::nullopt;
    return req;
}

bool validScheme(std::string_view url) {
    return startsWithIgnoreCaseAscii(url, "rtmp://") || startsWithIgnoreCaseAscii(url, "rtmps://");
}

}  // namespace

// The analysis does not follow a lock handed in by reference; callers are
// checked to hold app.mu, and hold nothing of it after.
void saveThenUnlock(App& app, UniqueLock& lock) NO_THREAD_SAFETY_ANALYSIS {
    SaveSnapshot snapshot = app.snapshotForSave();
    lock.unlock();
    app.saver.write(snapshot);
}

HttpResponse saveDest(App& app, std::string_view body) {
    auto decoded = decodeSaveRequest(body);
    if (!decoded) return fail(400, texts::badData);
    SaveRequest req = std::move(*decoded);
    req.name = trimUnicodeSpace(req.name);
    req.url = trimUnicodeSpace(req.url);
    req.key = trimUnicodeSpace(req.key);
    if (req.name.empty()) return fail(400, texts::noName);
    if (!validScheme(req.url)) return fail(400, texts::badScheme);

    UniqueLock lock(app.mu);
    auto d = app.findDest(req.id);
    if (!d) {
        d = std::make_shared<Dest>();
        d->settings.id = newID();
        {
            LockGuard fresh(d->mu);
            d->status.state = std::string(words::off);
        }
        if (!app.cfg.dests) app.cfg.dests.emplace();
        app.cfg.dests->push_back(d);
    }
    bool restart;
    {
        LockGuard dl(d->mu);
        bool running = d->cancel.has_value();
        if (d->settings.key.empty()) {
            // The address as the page was shown it keeps the key that sat in it,
            // and that key is stored protected, in the key's place.
            req.url = restoreAddress(std::move(req.url), d->settings.url);
            if (d->settings.lostKey.empty()) moveKeyOutOfAddress(req.url, req.key);
        }
        const std::string before = publishTarget(d->settings.url, d->settings.key);
        const std::string after = publishTarget(req.url, req.key.empty() ? d->settings.key : req.key);
        restart = running && before != after;
        d->settings.name = std::move(req.name);
        d->settings.preset = std::move(req.preset);
        d->settings.url = std::move(req.url);
        if (!req.key.empty()) {
            d->settings.key = std::move(req.key);
            d->settings.lostKey.clear();  // a key entered anew replaces the unreadable one
        }
    }
    if (restart) {
        app.workers.stop(d);
        app.workers.start(d);
    }
    saveThenUnlock(app, lock);
    std::string out = "{\"id\":";
    json::appendString(out, d->settings.id);
    out += '}';
    return jsonResponse(out);
}

}  // namespace castrel::control
