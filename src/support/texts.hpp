// What the program says to its user, in one place.
#pragma once

#include <string>
#include <string_view>

namespace castrel::texts {

// ---- one copy per configuration, the tray ----------------------------------------

inline constexpr std::string_view alreadyRunning = "Varoke Castrel đang chạy; mở trang điều khiển";
inline constexpr std::string_view runningButNoPage =
    "Varoke Castrel đang chạy với file cấu hình này nhưng trang điều khiển của nó chưa trả lời; hãy đợi một lát "
    "rồi mở lại";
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
inline std::string obsPortTaken(long long port) {
    return "Cổng " + std::to_string(port) + " đang bị chương trình khác dùng";
}
inline constexpr std::string_view obsPortTakenText =
    "OBS không gửi vào app được. Hãy tắt chương trình đó (có thể là một Varoke Castrel khác đang chạy), app sẽ tự "
    "nhận lại cổng; hoặc chạy app với -in và một cổng khác rồi sửa Máy chủ trong OBS.";

}  // namespace castrel::texts
