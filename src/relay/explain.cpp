#include "relay/explain.hpp"

#include <array>

#include "relay/ffmpeg_version.hpp"

namespace castrel {

namespace {

struct Cause {
    // Any of these in the text (case as ffmpeg writes it) names the cause.
    std::array<std::string_view, 8> marks;
    std::string_view text;
};

// Most specific first: an earlier line that names the cause beats the
// generic last line ("Input/output error") that ffmpeg ends with.
constexpr Cause causes[] = {
    // Checked with -tls_verify 1: not signed by an authority the system
    // trusts (self-signed, or re-signed by a box on the path), expired, or
    // made for another host name. gnutls, OpenSSL, then schannel's words.
    {{"Peer certificate failed verification", "The certificate's owner does not match hostname",
      "certificate verify failed", "SNI or certificate check failed", "(0x80090325)", "(0x80090328)", "(0x80090322)"},
     texts::badCertificate},
    // Refused before connecting: the stream's video cannot go into FLV with this ffmpeg.
    {{"codec hevc not compatible with flv"},
     "ffmpeg này không gửi được video HEVC (H.265) qua RTMP (cần ffmpeg 7 trở lên và nền tảng nhận HEVC). "
     "Khi phát tới nhiều nền tảng, trong OBS: Thiết đặt → Đầu ra (Settings → Output), Chế độ đầu ra: Nâng cao "
     "(Output Mode: Advanced): Bộ biên mã video (Video Encoder) loại H.264"},
    {{"not compatible with flv", "Error initializing output stream", "Could not write header"},
     "ffmpeg không gửi được loại hình hoặc tiếng này qua RTMP: trong OBS chọn bộ mã hoá video H.264 và "
     "âm thanh AAC"},
    {{"Protocol not found"},
     "ffmpeg không hỗ trợ kiểu địa chỉ này (rtmps:// cần bản ffmpeg có TLS): kiểm tra địa chỉ hoặc "
     "dùng bản ffmpeg đầy đủ"},
    {{"Failed to resolve hostname", "Name or service not known", "Temporary failure in name resolution",
      "No address associated with hostname"},
     "Không tìm thấy máy chủ: kiểm tra tên máy chủ trong địa chỉ và kết nối Internet"},
    {{"[tls @", "TLS", "SSL", "certificate"},
     "Lỗi kết nối bảo mật (TLS): kiểm tra địa chỉ rtmps:// và cổng của máy chủ"},
    {{"Connection refused"}, "Máy chủ từ chối kết nối: sai cổng hoặc máy chủ không nhận luồng, kiểm tra địa chỉ"},
    {{"timed out"}, "Máy chủ không trả lời kịp: kiểm tra mạng, tường lửa và địa chỉ"},
    {{"Network is unreachable", "No route to host"}, "Không tới được máy chủ: kiểm tra kết nối mạng"},
    {{"av_interleaved_write_frame", "Error writing trailer", "Broken pipe"},
     "Máy chủ ngắt kết nối giữa chừng: kiểm tra mạng; app sẽ tự thử lại"},
    {{"Connection reset by peer"}, "Máy chủ ngắt kết nối: kiểm tra lại khoá luồng và địa chỉ"},
    {{"Cannot read RTMP handshake response", "End of file"},
     "Máy chủ không trả lời theo RTMP: kiểm tra địa chỉ và cổng"},
    {{"Server error"}, "Máy chủ từ chối luồng: kiểm tra lại khoá luồng và địa chỉ"},
    // Connected, then closed during connect or publish: what nginx-rtmp and
    // the big services do with a wrong key or application.
    {{"Input/output error"}, "Máy chủ từ chối khoá luồng: kiểm tra lại khoá (và phần đường dẫn sau tên máy chủ)"},
};

}  // namespace

std::string explainFailure(std::string_view text) {
    for (const Cause& c : causes)
        for (std::string_view m : c.marks)
            if (!m.empty() && text.find(m) != std::string_view::npos) return std::string(c.text);
    return {};
}

std::string explainFailure(std::string_view text, const FFmpegTls& tls) {
    std::string why = explainFailure(text);
    if (why != texts::badCertificate || tls.check != TlsCheck::unknown || tls.library.empty()) return why;
    return "Chứng chỉ của máy chủ không được chấp nhận. Bản ffmpeg này dùng " + tls.library +
           ", có bản không đọc kho chứng chỉ của hệ thống: nếu mọi đích rtmps:// đều báo lỗi này, hãy "
           "dùng bản ffmpeg có gnutls";
}

}  // namespace castrel
