// Whether an answer of /api/state is this program's: the real state view is,
// near misses are not.
#include <gtest/gtest.h>

#include <string>

#include "app.hpp"
#include "control/page_probe.hpp"
#include "control/state_view.hpp"
#include "../support/scratch.hpp"

using namespace castrel;

TEST(PageProbe, TheStateViewHasOurShape) {
    test::TempDir tmp("probe");
    test::PrivateDataHome dataHome{tmp.path()};
    test::PrivateConfigHome configHome{tmp.path()};
    App app;
    app.saver.path = tmp.file("config.json");
    app.cfg.inPort = 1935;
    EXPECT_TRUE(control::isOurState(control::state(app).body));
}

TEST(PageProbe, NearMissesAreNotOurs) {
    const std::string ours =
        R"({"dests":[],"inPortTaken":false,"key":"k","listening":true,"server":"rtmp://127.0.0.1:1935/live","version":"1.0.0"})";
    ASSERT_TRUE(control::isOurState(ours));
    const char* const others[] = {
        "",
        "<html></html>",
        "[]",
        "null",
        R"({"dests":{},"inPortTaken":false,"key":"k","listening":true,"server":"rtmp://127.0.0.1:1935/live","version":"1"})",
        R"({"dests":[],"inPortTaken":"no","key":"k","listening":true,"server":"rtmp://127.0.0.1:1935/live","version":"1"})",
        R"({"dests":[],"inPortTaken":false,"listening":true,"server":"rtmp://127.0.0.1:1935/live","version":"1"})",
        R"({"dests":[],"inPortTaken":false,"key":"k","listening":true,"server":"rtmp://example.com/live","version":"1"})",
        R"({"dests":[],"inPortTaken":false,"key":"k","listening":true,"server":"rtmp://127.0.0.1:1935/live","version":1})",
        R"({"dests":[],"inPortTaken":false,"key":"k","listening":true,"server":"rtmp://127.0.0.1:1935/live","version":"1")",
    };
    for (const char* body : others) EXPECT_FALSE(control::isOurState(body)) << body;
}
