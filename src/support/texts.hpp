// Every text of the program that a person reads: a destination's card, the
// control server's answers, app.log, the terminal. Vietnamese, as the
// streamer reads them; the English lines are those a terminal user or a
// script reads word for word. The page's own words are in the page
// (control/web/index.html); the names of OBS's menus are in `obs` below, so
// a text that sends the streamer into OBS names what OBS shows.
//
// A text here is changed here only: tests compare against these names, and
// the page tells some states apart by them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace castrel::texts {

// ---- OBS's own words (its Vietnamese interface, its English in brackets) --
// The same words as the page's OBS table, written the same way; a unit test
// holds the two together.
namespace obs {
struct Word {
    std::string_view vi, en;
};
inline constexpr Word settings{"Thiết đặt", "Settings"};
inline constexpr Word output{"Đầu ra", "Output"};
inline constexpr Word advancedMode{"Chế độ đầu ra: Nâng cao", "Output Mode: Advanced"};
inline constexpr Word videoEncoder{"Bộ biên mã video", "Video Encoder"};
inline constexpr Word all[] = {settings, output, advancedMode, videoEncoder};
// "Thiết đặt → Đầu ra (Settings → Output)"
inline std::string path(std::initializer_list<Word> words) {
    std::string vi, en;
    for (const Word& w : words) {
        if (!vi.empty()) vi += " → ", en += " → ";
        vi += w.vi, en += w.en;
    }
    return vi + " (" + en + ")";
}
// Where the encoder is chosen: "Thiết đặt → Đầu ra (Settings → Output), Chế
// độ đầu ra: Nâng cao (Output Mode: Advanced): Bộ biên mã video (Video Encoder)".
inline std::string encoderPlace() {
    return path({settings, output}) + ", " + path({advancedMode}) + ": " + path({videoEncoder});
}
}  // namespace obs

// ---- a destination's card --------------------------------------------------
inline constexpr std::string_view waitingForOBS = "Chờ OBS bắt đầu phát";
inline constexpr std::string_view obsStopped = "OBS đã dừng, chờ phát lại";
inline constexpr std::string_view connecting = "Đang kết nối…";
inline constexpr std::string_view noFFmpeg = "Chưa tìm thấy ffmpeg";
inline constexpr std::string_view connectionClosed = "Kết nối bị đóng";
inline constexpr std::string_view keyUnreadable = "Không đọc được khoá luồng đã lưu, hãy nhập lại khoá";
// A destination switched on whose worker could not be started.
inline constexpr std::string_view noWorker = "Không tạo được luồng xử lý mới, hãy tắt rồi bật lại";
// A destination whose worker ended on an unexpected error (logged).
inline constexpr std::string_view workerFailed = "Luồng xử lý dừng vì lỗi, hãy tắt rồi bật lại";
// A relay attempt whose tasks could not all be started; the worker retries.
inline constexpr std::string_view noThread = "Không tạo được luồng xử lý mới";
// A live destination whose output lacks a stream its input has.
inline constexpr std::string_view liveWithoutAudio = "đang phát không có tiếng";
inline constexpr std::string_view liveWithoutVideo = "đang phát không có hình";
inline std::string liveWithout(bool audio, bool video) {
    if (audio && video) return std::string(liveWithoutVideo) + ", không có tiếng";
    return std::string(audio ? liveWithoutAudio : liveWithoutVideo);
}
// In app.log: why, when the hub gave up waiting for the stream to begin.
inline std::string startedWithout(bool audio, bool video) {
    const char* what = audio && video ? "hình và tiếng" : audio ? "tiếng" : "hình";
    return std::string("sau 2 s chờ vẫn chưa nhận được ") + what + " từ OBS";
}
// Before a service's own words of refusal, as ffmpeg printed them.
inline constexpr std::string_view serviceSaid = "Máy chủ báo: ";
inline std::string stalled(std::int64_t seconds) {
    return "Kết nối bị treo: không gửi được dữ liệu trong " + std::to_string(seconds) + " s";
}

// ---- the ffmpeg found --------------------------------------------------------
inline constexpr const char* ffmpegTooOld = "ffmpeg quá cũ, cần bản 4.0 trở lên";
inline constexpr std::string_view ffmpegNoTls =
    "Bản ffmpeg này không có TLS nên không phát được rtmps://: hãy dùng bản ffmpeg đầy đủ, hoặc địa "
    "chỉ rtmp:// nếu nền tảng có";
inline std::string ffmpegTlsUnchecked(std::string_view library) {
    return "Bản ffmpeg này (TLS bằng " + std::string(library) +
           ") không kiểm tra được chứng chỉ của máy chủ theo kho chứng chỉ của hệ thống, nên không phát "
           "rtmps:// an toàn được: hãy dùng bản ffmpeg khác (có gnutls, hoặc schannel trên Windows)";
}
// fileName: ffmpeg's executable name on this platform.
inline std::string ffmpegCannotRun(std::string_view fileName) {
    return std::string(fileName) + " không chạy được (thiếu DLL?)";
}
inline constexpr std::string_view ffmpegCannotRunAdvice =
    ": hãy chép lại ffmpeg.exe có trong file zip của Varoke Castrel (hoặc một bản ffmpeg khác "
    "cùng mọi file .dll đi với nó) vào cạnh app này rồi chạy lại app";
// What an ffmpeg that exited 0 before its version line did.
inline constexpr std::string_view printedNothing = "không in gì";

// ---- why a relay failed, told from ffmpeg's words --------------------------
namespace why {
inline constexpr std::string_view badCertificate =
    "Chứng chỉ bảo mật của máy chủ không hợp lệ: có thể mạng đang bị can thiệp, hoặc địa chỉ sai";
inline std::string certificateMaybeUnread(std::string_view library) {
    return "Chứng chỉ của máy chủ không được chấp nhận. Bản ffmpeg này dùng " + std::string(library) +
           ", có bản không đọc kho chứng chỉ của hệ thống: nếu mọi đích rtmps:// đều báo lỗi này, hãy "
           "dùng bản ffmpeg có gnutls";
}
inline std::string hevcNotCarried() {
    return "ffmpeg này không gửi được video HEVC (H.265) qua RTMP (cần ffmpeg 7 trở lên và nền tảng nhận HEVC). "
           "Khi phát tới nhiều nền tảng, trong OBS: " +
           obs::encoderPlace() + " loại H.264";
}
inline std::string codecNotCarried() {
    return "ffmpeg không gửi được loại hình hoặc tiếng này qua RTMP: trong OBS: " + obs::encoderPlace() +
           " loại H.264, và âm thanh AAC";
}
inline constexpr std::string_view protocolNotFound =
    "ffmpeg không hỗ trợ kiểu địa chỉ này (rtmps:// cần bản ffmpeg có TLS): kiểm tra địa chỉ hoặc "
    "dùng bản ffmpeg đầy đủ";
inline constexpr std::string_view hostNotFound =
    "Không tìm thấy máy chủ: kiểm tra tên máy chủ trong địa chỉ và kết nối Internet";
inline constexpr std::string_view tlsFailed =
    "Lỗi kết nối bảo mật (TLS): kiểm tra địa chỉ rtmps:// và cổng của máy chủ";
inline constexpr std::string_view refused =
    "Máy chủ từ chối kết nối: sai cổng hoặc máy chủ không nhận luồng, kiểm tra địa chỉ";
inline constexpr std::string_view timedOut = "Máy chủ không trả lời kịp: kiểm tra mạng, tường lửa và địa chỉ";
inline constexpr std::string_view unreachable = "Không tới được máy chủ: kiểm tra kết nối mạng";
inline constexpr std::string_view droppedMidway = "Máy chủ ngắt kết nối giữa chừng: kiểm tra mạng; app sẽ tự thử lại";
// The relay child's own muxer refused the stream it was given: not the network.
inline constexpr std::string_view relayMuxer =
    "ffmpeg gửi tới đích này tự dừng vì lỗi khi ghép hình và tiếng (không phải lỗi mạng); app sẽ tự thử "
    "lại, nếu lặp lại hãy gửi app.log cho người hỗ trợ";
inline constexpr std::string_view reset = "Máy chủ ngắt kết nối: kiểm tra lại khoá luồng và địa chỉ";
inline constexpr std::string_view notRtmp = "Máy chủ không trả lời theo RTMP: kiểm tra địa chỉ và cổng";
inline constexpr std::string_view streamRefused = "Máy chủ từ chối luồng: kiểm tra lại khoá luồng và địa chỉ";
inline constexpr std::string_view keyRefused =
    "Máy chủ từ chối khoá luồng: kiểm tra lại khoá (và phần đường dẫn sau tên máy chủ)";
}  // namespace why

// ---- the ingest --------------------------------------------------------------
// OBS 30 and later offer AV1, which the relay cannot carry in its TS.
inline std::string av1FromOBS() { return "OBS đang gửi AV1: chọn H.264 trong " + obs::encoderPlace(); }
inline std::string av1FromOBSLog() { return av1FromOBS() + "; các đích chỉ nhận tiếng"; }
inline std::string obsPortTaken(std::int64_t port) {
    return "Cổng " + std::to_string(port) +
           " để nhận từ OBS đang bị chương trình khác dùng: OBS chưa gửi vào app được. "
           "Hãy tắt chương trình đó, hoặc chạy app với -in và một cổng khác";
}

inline std::string obsPortRefused(std::int64_t port) {
    return "Windows không cho app nhận từ OBS ở cổng " + std::to_string(port) +
           " (lỗi 10013): cổng nằm trong dải Windows giữ riêng (cho Hyper-V, WSL hoặc Docker) hoặc bị một "
           "chương trình giữ độc quyền. Hãy chạy app với -in và một cổng khác (ví dụ -in 1936) rồi sửa Máy "
           "chủ trong OBS; lệnh netsh interface ipv4 show excludedportrange protocol=tcp cho thấy các dải bị giữ";
}
// After "listen ended: ", for a publisher that ended its stream.
inline constexpr std::string_view obsStoppedLog = "OBS đã dừng phát";

// ---- saving config.json ------------------------------------------------------
inline constexpr std::string_view saveFailed = "Không lưu được cấu hình: ";
inline constexpr std::string_view keyUnprotected = "Không bảo vệ được khoá luồng";
inline constexpr std::string_view keyUnprotectedLog = "Không bảo vệ được khoá luồng, cấu hình chưa được lưu";
inline constexpr std::string_view oldFileNotMoved = "File cấu hình cũ không đọc được và chưa cất riêng được";
inline constexpr std::string_view oldFileKept = "Không đọc được file cấu hình, đã giữ lại bản cũ: ";
inline constexpr std::string_view unknownReason = "Lỗi không rõ";

// ---- the control server's answers -------------------------------------------
inline constexpr std::string_view badOrigin = "Nguồn không hợp lệ";
inline constexpr std::string_view otherAccount =
    "Trang điều khiển chỉ dùng được từ tài khoản đang chạy Varoke Castrel.";
inline constexpr std::string_view otherAccountLog = "Từ chối kết nối tới trang điều khiển từ tài khoản khác";
inline constexpr std::string_view noDest = "Không có đích này";
inline constexpr std::string_view badAction = "Lệnh không đúng";
inline constexpr std::string_view autostartFailed = "Không ghi được chế độ khởi động cùng Windows";
inline constexpr std::string_view badData = "Dữ liệu không hợp lệ";
inline constexpr std::string_view noName = "Hãy đặt tên cho đích";
inline constexpr std::string_view badScheme = "Địa chỉ máy chủ phải bắt đầu bằng rtmp:// hoặc rtmps://";

// ---- whose connection it is (in the refusal's log line) ---------------------
inline constexpr std::string_view notInTcpTable = "kết nối không có trong bảng TCP";
inline constexpr std::string_view ownAccountUnread = "không đọc được tài khoản của chương trình";
inline std::string process(std::int64_t pid) { return "tiến trình " + std::to_string(pid); }
inline constexpr std::string_view processNotOpened = ", không mở được";
inline constexpr std::string_view processAccountUnread = ", không đọc được tài khoản";

// ---- app.log -----------------------------------------------------------------
// A streak of the same failure, ended: "<text> (lặp lại N lần)".
inline std::string repeated(const std::string& text, std::int64_t times) {
    return text + " (lặp lại " + std::to_string(times) + " lần)";
}
inline std::string destLogName(std::string_view name) { return "Đích \"" + std::string(name) + "\": "; }
inline constexpr std::string_view liveAgain = "đang phát trở lại";

// ---- start-up and the end, in app.log and the terminal ----------------------
// No ffmpeg: the log says "CHƯA CÓ ffmpeg: " and what to do, the page shows the same advice.
inline constexpr std::string_view noFFmpegLogHead = "CHƯA CÓ ffmpeg: ";
inline constexpr std::string_view noFFmpegAdvice = "hãy để ffmpeg cạnh file này hoặc cài vào PATH";
// On Windows nobody installs ffmpeg "into PATH": what to do instead.
inline constexpr std::string_view noFFmpegWindows =
    "hãy đặt ffmpeg.exe (có trong file zip của Varoke Castrel) cạnh varoke-castrel.exe rồi chạy "
    "lại app";
inline constexpr std::string_view ffmpegGoneFromRelease =
    "ffmpeg.exe có trong file zip của Varoke Castrel nhưng không còn cạnh app, có thể phần mềm "
    "diệt virus đã cách ly hoặc xoá nó. Hãy khôi phục ffmpeg.exe từ vùng cách ly (hoặc giải nén lại file zip), "
    "thêm thư mục này vào ngoại lệ của phần mềm diệt virus, rồi chạy lại app";
inline std::string ffmpegPathTooLong(std::size_t length) {
    return "đường dẫn tới ffmpeg.exe dài " + std::to_string(length) +
           " ký tự, quá 259 ký tự Windows mở được. Hãy chuyển thư mục Varoke Castrel tới chỗ có đường dẫn ngắn "
           "hơn (ví dụ C:\\Varoke Castrel) rồi chạy lại app";
}
inline std::string ffmpegTooOldLog(std::string_view version, std::string_view path) {
    return "ffmpeg quá cũ (" + std::string(version) + "), cần bản 4.0 trở lên: " + std::string(path);
}
inline constexpr std::string_view unknownVersion = "(không rõ bản)";
inline std::string usingFFmpeg(std::string_view version, std::string_view path) {
    return "Dùng ffmpeg " + std::string(version) + ": " + std::string(path);
}
inline std::string rtmpsWillNotRun(std::string_view why, std::string_view path) {
    return "Đích rtmps:// sẽ không chạy: " + std::string(why) + ": " + std::string(path);
}
inline constexpr std::string_view inKeyRenewed = "Không đọc được khoá nhận từ OBS đã lưu, đã tạo khoá mới";
inline constexpr std::string_view sessionEnding =
    "Phiên Windows kết thúc (đăng xuất hoặc tắt máy): Varoke Castrel thoát";
inline std::string pageAddressLine(std::string_view url) { return "Trang điều khiển: " + std::string(url) + "\n"; }
// The start-up line, in English as it always was: what to put in OBS and the dock.
inline std::string dockLine(std::string_view pageURL, std::int64_t inPort) {
    return "Dock: " + std::string(pageURL) + "  |  OBS: rtmp://127.0.0.1:" + std::to_string(inPort) + "/live";
}

// ---- the command line's options ---------------------------------------------
inline constexpr std::string_view optConfig = "đường dẫn file cấu hình";
inline constexpr std::string_view optHttp = "cổng trang điều khiển (mặc định 5310)";
inline constexpr std::string_view optIn = "cổng RTMP nhận từ OBS (mặc định 1935)";
inline constexpr std::string_view optOpen = "mở trang điều khiển trong trình duyệt";

// ---- one copy per configuration, the tray ----------------------------------------

inline constexpr std::string_view alreadyRunning = "Varoke Castrel đang chạy; mở trang điều khiển";
inline constexpr std::string_view runningButNoPage =
    "Varoke Castrel đang chạy với file cấu hình này nhưng trang điều khiển của nó chưa trả lời; hãy đợi một lát "
    "rồi mở lại";
inline constexpr std::string_view controlPortUnavailable = "Không mở được cổng điều khiển: ";
inline constexpr std::string_view noLock = "Không khoá được file cấu hình cho riêng bản này: ";

inline std::string controlPortTaken(long long port) {
    const std::string p = std::to_string(port);
    return "Cổng " + p +
           " đang bị chương trình khác dùng. Hãy tắt chương trình đó rồi mở lại Varoke Castrel, hoặc chạy "
           "Varoke Castrel với một cổng khác, ví dụ -http " +
           std::to_string(port + 10) + ", rồi mở trang ở cổng đó";
}
inline std::string controlPortOurs(long long port) {
    return "Cổng " + std::to_string(port) +
           " đang được một Varoke Castrel khác dùng (với file cấu hình khác); mở trang điều khiển của nó";
}

inline constexpr std::string_view trayName = "Varoke Castrel";
inline constexpr std::string_view trayLive = " đang phát";
inline constexpr std::string_view trayFailing = " lỗi";
inline constexpr std::string_view trayOpenPage = "Mở trang điều khiển";
inline constexpr std::string_view trayStopAll = "Tắt tất cả đích";
inline constexpr std::string_view trayQuit = "Thoát";
// The page's own question for its Thoát.
inline std::string quitQuestion(int live) {
    return "Thoát Varoke Castrel? " +
           (live > 0 ? std::to_string(live) + " đích đang phát sẽ dừng." : std::string("Không có đích nào đang phát."));
}
inline std::string destFailed(std::string_view name) { return std::string(name) + " bị lỗi"; }
inline std::string destBack(std::string_view name) { return std::string(name) + " đang phát lại"; }
inline constexpr std::string_view destBackText = "Đã kết nối lại và đang phát.";
inline std::string trayObsPortTaken(long long port) {
    return "Cổng " + std::to_string(port) + " đang bị chương trình khác dùng";
}
inline constexpr std::string_view trayObsPortTakenText =
    "OBS không gửi vào app được. Hãy tắt chương trình đó (có thể là một Varoke Castrel khác đang chạy), app sẽ tự "
    "nhận lại cổng; hoặc chạy app với -in và một cổng khác rồi sửa Máy chủ trong OBS.";

}  // namespace castrel::texts
