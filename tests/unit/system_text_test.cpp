// The system's error texts (a failed bind or accept) go into app.log beside
// the program's own Vietnamese lines, so they must be UTF-8 too. On Windows
// the test means most under a language whose texts are not ASCII (the
// Windows suite runs it once more under French).
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include <string>

#include "support/text.hpp"

namespace {

bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = castrel::utf8SequenceAt(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

TEST(SystemText, ErrorMessagesAreUtf8) {
    int checked = 0;
    for (int code :
         {1,   2,    3,    4,     5,     6,     8,     13,    14,    17,    28,    32,    87,    112,   183,
          995, 1225, 1236, 10004, 10013, 10024, 10035, 10038, 10048, 10049, 10053, 10054, 10055, 10060, 10061}) {
        auto text = boost::system::error_code(code, boost::system::system_category()).message();
        EXPECT_TRUE(validUtf8(text)) << code << ": " << ::testing::PrintToString(text);
        checked += !text.empty();
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
