// Real ffmpeg failure texts and what the page says about them. Each tail was
// captured from Debian's ffmpeg 5.1 publishing a TS file as the relay child
// does (-loglevel warning ... -c copy -f flv URL), with the key shown as ***:
// against a closed port, a host name under .invalid, an nginx HTTP port
// through rtmps://, rtmpx://, a server that resets each connection, a silent
// server (with -rw_timeout 2000000), nginx-rtmp whose on_publish answers 403,
// nginx-rtmp without the application, nginx-rtmp killed mid-stream, and an
// HEVC stream (libx265 into TS), which 5.1 cannot put into FLV.
#include "control/page.hpp"
#include "ingest/ingest_port.hpp"
#include "ingest/ingest_supervisor.hpp"
#include "relay/explain.hpp"
#include "relay/ffmpeg_version.hpp"
#include "support/texts.hpp"

#include <gtest/gtest.h>

namespace {

using castrel::explainFailure;

TEST(Explain, RealFfmpegFailuresGetTheirCause) {
    struct Case {
        const char* what;
        const char* tail;
        const char* starts;  // the explanation begins so
    } cases[] = {
        {"closed port",
         "[tcp @ 0x555d03bbc700] Connection to tcp://127.0.0.1:60559?tcp_nodelay=0 failed: Connection refused\n"
         "[rtmp @ 0x555d03c734c0] Cannot open connection tcp://127.0.0.1:60559?tcp_nodelay=0\n"
         "rtmp://127.0.0.1:60559/live/***: Connection refused",
         "Máy chủ từ chối kết nối"},
        {"host not found",
         "[tcp @ 0x561ccb1af9c0] Failed to resolve hostname no-such-host.invalid: Name or service not known\n"
         "[rtmp @ 0x561ccb0f5700] Cannot open connection tcp://no-such-host.invalid:1935?tcp_nodelay=0\n"
         "rtmp://no-such-host.invalid/live/***: Input/output error",
         "Không tìm thấy máy chủ"},
        {"TLS to a port that is not TLS",
         "[tls @ 0x55e196b42700] An unexpected TLS packet was received.\n"
         "[rtmps @ 0x55e196bf94c0] Cannot open connection tls://127.0.0.1:42747\n"
         "rtmps://127.0.0.1:42747/live/***: Input/output error",
         "Lỗi kết nối bảo mật (TLS)"},
        {"unknown scheme", "rtmpx://127.0.0.1/live/***: Protocol not found", "ffmpeg không hỗ trợ"},
        {"reset",
         "[rtmp @ 0x561fdfbdf4c0] Cannot read RTMP handshake response\n"
         "rtmp://127.0.0.1:41307/live/***: Connection reset by peer",
         "Máy chủ ngắt kết nối: kiểm tra lại khoá"},
        {"timed out",
         "[rtmp @ 0x55f2fd2f7700] Cannot read RTMP handshake response\n"
         "rtmp://127.0.0.1:33343/live/***: Connection timed out",
         "Máy chủ không trả lời kịp"},
        {"key refused by on_publish", "rtmp://127.0.0.1:42625/auth/***: Input/output error",
         "Máy chủ từ chối khoá luồng"},
        {"no such application", "rtmp://127.0.0.1:42625/nosuchapp/***: Input/output error",
         "Máy chủ từ chối khoá luồng: kiểm tra lại khoá (và phần đường dẫn sau tên máy chủ)"},
        {"server gone mid-stream",
         "av_interleaved_write_frame(): Broken pipe\n"
         "Error writing trailer of rtmp://127.0.0.1:53449/live/***: Broken pipe\n"
         "Error closing file rtmp://127.0.0.1:53449/live/***: Broken pipe",
         "Máy chủ ngắt kết nối giữa chừng"},
        // Debian's 5.1 relaying a TS of silent AAC and zerolatency video, as the
        // ingest writes it, with -max_interleave_delta 200000: its own muxer.
        {"the relay's own muxer",
         "[flv @ 0x5625817cc940] Packets are not in the proper order with respect to DTS\n"
         "av_interleaved_write_frame(): Invalid argument",
         "ffmpeg gửi tới đích này tự dừng vì lỗi khi ghép hình và tiếng (không phải lỗi mạng)"},
        {"the muxer's refusal cut off", "av_interleaved_write_frame(): Invalid argument\n",
         "ffmpeg gửi tới đích này tự dừng"},
        {"no RTMP answer",
         "[rtmp @ 0x560179c6f4c0] Cannot read RTMP handshake response\n"
         "rtmp://10.255.255.1/live/***: End of file",
         "Máy chủ không trả lời theo RTMP"},
        {"HEVC into FLV",
         "[flv @ 0x564782399580] Video codec hevc not compatible with flv\n"
         "Could not write header for output file #0 (incorrect codec parameters ?): Function not implemented\n"
         "Error initializing output stream 0:1 -- ",
         "ffmpeg này không gửi được video HEVC (H.265) qua RTMP"},
        {"refused before connecting, the cause cut off", "Error initializing output stream 0:1 -- ",
         "ffmpeg không gửi được loại hình hoặc tiếng này qua RTMP"},
    };
    for (const auto& c : cases) {
        const std::string got = explainFailure(c.tail);
        EXPECT_EQ(got.rfind(c.starts, 0), 0u) << c.what << ": " << got;
        EXPECT_EQ(got.find("***"), std::string::npos) << c.what;
    }
}

// The streamer is sent to a menu OBS's Vietnamese interface has, by its
// name there and in English.
TEST(Explain, CodecAdviceNamesOBSsOwnMenus) {
    const std::string path =
        "Thiết đặt → Đầu ra (Settings → Output), Chế độ đầu ra: Nâng cao (Output Mode: "
        "Advanced): Bộ biên mã video (Video Encoder) loại H.264";
    for (const char* tail : {"[flv @ 0x5] Video codec hevc not compatible with flv", "Could not write header"}) {
        const std::string got = explainFailure(tail);
        EXPECT_NE(got.find(path), std::string::npos) << got;
        EXPECT_EQ(got.find("Cài đặt"), std::string::npos) << got;
    }
}

// The server's OBS words are the page's: each pair of the catalogue stands in
// the page's OBS table as the page writes it.
TEST(Explain, OBSWordsAreThePagesOwn) {
    const std::string_view page = castrel::controlPage();
    for (const auto& w : castrel::texts::obs::all) {
        const std::string entry = "[\"" + std::string(w.vi) + "\", \"" + std::string(w.en) + "\"]";
        EXPECT_NE(page.find(entry), std::string_view::npos) << entry;
    }
}

TEST(Explain, UnknownTextsAreLeftAsTheyAre) {
    for (const char* t : {"", "Kết nối bị đóng", "Chưa tìm thấy ffmpeg", "Unknown encoder 'foo'"})
        EXPECT_EQ(explainFailure(t), "") << t;
}

}  // namespace

namespace {

using castrel::FFmpegTls;
using castrel::TlsCheck;

// A certificate refused with -tls_verify 1. The gnutls tails were captured
// from Debian's ffmpeg 5.1 (the static 4.1 and the Windows 4.1 under wine
// print the same lines) against nginx's stream module with a self-signed
// certificate and with one made for another host name; the OpenSSL and
// schannel lines are those ffmpeg's TLS code prints for such a refusal.
TEST(Explain, RefusedCertificatesAreExplainedAsSuch) {
    const char* bad = "Chứng chỉ bảo mật của máy chủ không hợp lệ: có thể mạng đang bị can thiệp, hoặc địa chỉ sai";
    for (const char* tail : {
             "[tls @ 0x559a5978a280] Peer certificate failed verification\n"
             "[rtmps @ 0x559a5978cf40] Cannot open connection tls://127.0.0.1:41937\n"
             "rtmps://127.0.0.1:41937/live/***: Input/output error",
             "[tls @ 0x564e711d5280] The certificate's owner does not match hostname 127.0.0.1\n"
             "[rtmps @ 0x564e711d7f40] Cannot open connection tls://127.0.0.1:41938\n"
             "rtmps://127.0.0.1:41938/live/***: Input/output error",
             "[tls @ 0000000000cd4a40] Peer certificate failed verification\n"
             "[rtmps @ 0000000000cd7d00] Cannot open connection tls://127.0.0.1:41937\n"
             "rtmps://127.0.0.1:41937/live/***: I/O error",
             "[tls @ 0x5600] error:0A000086:SSL routines::certificate verify failed\n"
             "rtmps://h:443/app/***: Input/output error",
             "[tls @ 000001df3abbc6c0] Creating security context failed (0x80090325)\n"
             "rtmps://h:443/app/***: Unknown error occurred",
             "[tls @ 000001df3abbc6c0] SNI or certificate check failed\n"
             "rtmps://h:443/app/***: Unknown error occurred",
         }) {
        EXPECT_EQ(explainFailure(tail), bad) << tail;
        // A library that checks with the system's store: nothing more to say.
        EXPECT_EQ(explainFailure(tail, FFmpegTls{"gnutls", TlsCheck::verifies}), bad) << tail;
    }
}

// OpenSSL builds of ffmpeg before its newer releases give the certificate
// check no store at all, so every service looks refused: that is said.
TEST(Explain, RefusedCertificateWithALibraryThatMayNotReadTheSystemStore) {
    const char* tail =
        "[tls @ 0x5600] error:0A000086:SSL routines::certificate verify failed\n"
        "rtmps://h:443/app/***: Input/output error";
    const std::string why = explainFailure(tail, FFmpegTls{"openssl", TlsCheck::unknown});
    EXPECT_EQ(why.rfind("Chứng chỉ của máy chủ không được chấp nhận. Bản ffmpeg này dùng openssl", 0), 0u) << why;
    EXPECT_NE(why.find("gnutls"), std::string::npos) << why;
    // Other failures of such a build are explained as any other.
    EXPECT_EQ(explainFailure("rtmps://h:443/app/***: Connection refused", FFmpegTls{"openssl", TlsCheck::unknown}),
              explainFailure("rtmps://h:443/app/***: Connection refused"));
}

// The ingest child's last lines when it could not bind its port, as ffmpeg
// on Linux and on Windows (WSAEADDRINUSE, WSAEACCES) writes them.
TEST(IngestBind, AFailureToBindIsToldFromOtherEndings) {
    using castrel::BindFailure;
    struct Case {
        const char* tail;
        BindFailure failure;
    } cases[] = {
        {"[rtmp @ 0x55d845ce1d80] Cannot open connection tcp://127.0.0.1:1935?listen&listen_timeout=-1\n"
         "rtmp://127.0.0.1:1935/live/***: Address already in use",
         BindFailure::inUse},
        {"rtmp://127.0.0.1:1935/live/***: Error number -10048 occurred", BindFailure::inUse},
        {"rtmp://127.0.0.1:1935/live/***: Error number -10013 occurred", BindFailure::refused},
        {"rtmp://127.0.0.1:80/live/***: Permission denied", BindFailure::refused},
        // A port's number is no error's.
        {"rtmp://127.0.0.1:10048/live/***: Input/output error", BindFailure::none},
        {"rtmp://127.0.0.1:10013/live/***: Input/output error", BindFailure::none},
        {"rtmp://127.0.0.1:1935/live/***: Input/output error", BindFailure::none},
        {"", BindFailure::none},
    };
    for (const auto& c : cases) EXPECT_EQ(castrel::bindFailure(c.tail), c.failure) << c.tail;
}

// What ffmpeg 5.1 (Linux) and 7.1 (the Windows release) leave when OBS ends
// its stream, against what a failure leaves.
TEST(IngestBind, APublisherThatStoppedIsToldFromAFailure) {
    struct Case {
        const char* tail;
        bool stopped;
    } cases[] = {
        {"rtmp://127.0.0.1:1935/live/***: Input/output error", true},
        {"Error during demuxing: I/O error", true},
        {"[in#0/flv @ 0x1] Error during demuxing: I/O error | rtmp://127.0.0.1:1935/live/***: End of file", true},
        {"[flv @ 0x1] Packet mismatch 123 | Error during demuxing: I/O error", true},
        {"rtmp://127.0.0.1:1935/live/***: Input/output error | [mpegts @ 0x2] muxer does not support non seekable "
         "output",
         false},
        {"rtmp://127.0.0.1:1935/live/***: Invalid data found when processing input", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(castrel::publisherStopped(c.tail), c.stopped) << c.tail;
}

}  // namespace
