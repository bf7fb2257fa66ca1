#include "relay/explain.hpp"

#include <array>
#include <vector>

#include "relay/ffmpeg_version.hpp"
#include "support/texts.hpp"

namespace castrel {

namespace {

struct Cause {
    // Any of these in the text (case as ffmpeg writes it) names the cause.
    std::array<std::string_view, 8> marks;
    std::string text;
};

// Most specific first: an earlier line that names the cause beats the
// generic last line ("Input/output error") that ffmpeg ends with.
const std::vector<Cause>& causes() {
    namespace why = texts::why;
    static const std::vector<Cause> table = {
        // Checked with -tls_verify 1: not signed by an authority the system
        // trusts (self-signed, or re-signed by a box on the path), expired, or
        // made for another host name. gnutls, OpenSSL, then schannel's words.
        {{"Peer certificate failed verification", "The certificate's owner does not match hostname",
          "certificate verify failed", "SNI or certificate check failed", "(0x80090325)", "(0x80090328)",
          "(0x80090322)"},
         std::string(why::badCertificate)},
        // Refused before connecting: the stream's video cannot go into FLV with this ffmpeg.
        {{"codec hevc not compatible with flv"}, why::hevcNotCarried()},
        {{"not compatible with flv", "Error initializing output stream", "Could not write header"},
         why::codecNotCarried()},
        {{"Protocol not found"}, std::string(why::protocolNotFound)},
        {{"Failed to resolve hostname", "Name or service not known", "Temporary failure in name resolution",
          "No address associated with hostname"},
         std::string(why::hostNotFound)},
        {{"[tls @", "TLS", "SSL", "certificate"}, std::string(why::tlsFailed)},
        {{"Connection refused"}, std::string(why::refused)},
        {{"timed out"}, std::string(why::timedOut)},
        {{"Network is unreachable", "No route to host"}, std::string(why::unreachable)},
        // The child's own muxer refusing a packet: no network error reads so.
        {{"Packets are not in the proper order", "non monotonically increasing dts",
          "av_interleaved_write_frame(): Invalid argument", "Error submitting a packet to the muxer: Invalid argument"},
         std::string(why::relayMuxer)},
        {{"av_interleaved_write_frame", "Error writing trailer", "Broken pipe"}, std::string(why::droppedMidway)},
        {{"Connection reset by peer"}, std::string(why::reset)},
        {{"Cannot read RTMP handshake response", "End of file"}, std::string(why::notRtmp)},
        {{"Server error"}, std::string(why::streamRefused)},
        // Connected, then closed during connect or publish: what nginx-rtmp and
        // the big services do with a wrong key or application.
        {{"Input/output error"}, std::string(why::keyRefused)},
    };
    return table;
}

}  // namespace

std::string explainFailure(std::string_view text) {
    for (const Cause& c : causes())
        for (std::string_view m : c.marks)
            if (!m.empty() && text.find(m) != std::string_view::npos) return c.text;
    return {};
}

std::string explainFailure(std::string_view text, const FFmpegTls& tls) {
    std::string why = explainFailure(text);
    if (why != texts::why::badCertificate || tls.check != TlsCheck::unknown || tls.library.empty()) return why;
    return texts::why::certificateMaybeUnread(tls.library);
}

}  // namespace castrel
