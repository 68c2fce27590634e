/*
 * Checks the parts of the shell that need no window: the embedded page source, the test for own
 * addresses and the choice of back end. Pages are compressed in the test itself and served from a
 * small table, one entry of it damaged on purpose. The last test changes the process environment,
 * so it must not run beside threads that read it.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include "platform/shell/pages.hpp"
#include "platform/shell/shell.hpp"

namespace mirun::platform::shell {
namespace {

std::vector<unsigned char> deflate_text(std::string_view text) {
    // compressBound gives the worst-case size; compress then stores the real one in size, and the
    // buffer is cut to it.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<unsigned char> out(size);
    EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())),
              Z_OK);
    out.resize(size);
    return out;
}

TEST(EmbeddedPages, ServesExactPathsWithTheirTypes) {
    const std::string html = "<!doctype html><p>みるん</p>";
    const std::string script = std::string(5000, 'x');
    auto html_z = deflate_text(html);
    auto script_z = deflate_text(script);
    auto damaged = html_z;
    // One changed byte in the middle leaves the length as it was, so the damage has to be found
    // while inflating.
    damaged[damaged.size() / 2] ^= 0x5a;
    const ui::EmbeddedPage table[] = {
        {"index.html", html_z.data(), html_z.size(), html.size()},
        {"vendor/upng/upng.js", script_z.data(), script_z.size(), script.size()},
        {"broken.css", damaged.data(), damaged.size(), html.size()},
    };
    auto pages = embedded_page_source(table);

    auto index = pages("index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->bytes, html);
    EXPECT_EQ(index->mime, "text/html; charset=utf-8");
    EXPECT_EQ(pages("")->bytes, html);  // the folder itself is the start page
    auto js = pages("vendor/upng/upng.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->bytes, script);
    EXPECT_EQ(js->mime, "text/javascript; charset=utf-8");
    EXPECT_EQ(pages("vendor/upng/upng.js")->bytes, script);  // second read from the cache

    // All but the last are absent from the table under that exact spelling; "broken.css" is listed
    // but fails to inflate, and the caller sees the same empty result.
    for (std::string_view unknown : {"Index.html", "index.html ", "/index.html", "../index.html", "vendor/upng",
                                     "upng.js", "broken.css"})
        EXPECT_FALSE(pages(unknown)) << unknown;
}

TEST(WindowPages, OnlyTheEmbeddedSchemeCounts) {
    for (const char* own : {"mirun://app/index.html", "mirun://app/", "mirun://app/vendor/upng/upng.js?x=1"})
        EXPECT_TRUE(is_own_page_uri(own)) << own;
    // Near misses: no final slash, a longer host name, another letter case, and the prefix in the
    // middle of an address.
    for (const char* foreign : {"mirun://app", "mirun://app.example/index.html", "mirun://apps/index.html",
                                "MIRUN://app/index.html", "http://127.0.0.1/mirun://app/", "about:blank",
                                "data:text/html,<p>x</p>", "file:///etc/passwd", ""})
        EXPECT_FALSE(is_own_page_uri(foreign)) << foreign;
}

TEST(ShellChoice, BrowserWithoutDisplayOrWhenAsked) {
    struct Case {
        const char* display;
        const char* shell;
        bool browser;
    } cases[] = {
        {nullptr, nullptr, true}, {"", nullptr, true},         {":0", nullptr, false},
        {":0", "browser", true},  {":0", "Browser", false},   {":0", "webkit", false},
    };
    const char* saved_display = std::getenv("DISPLAY");
    // Copied, because the pointer from getenv may no longer be valid once setenv has run.
    std::string keep = saved_display ? saved_display : "";
    for (const auto& c : cases) {
        c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        c.shell ? setenv("MIRUN_SHELL", c.shell, 1) : unsetenv("MIRUN_SHELL");
        EXPECT_EQ(browser_shell_wanted(), c.browser) << (c.display ? c.display : "unset") << " "
                                                     << (c.shell ? c.shell : "unset");
    }
    // The pointer is only tested for null here, so a DISPLAY that was unset is unset again rather
    // than left empty.
    saved_display ? setenv("DISPLAY", keep.c_str(), 1) : unsetenv("DISPLAY");
    unsetenv("MIRUN_SHELL");
}

}  // namespace
}  // namespace mirun::platform::shell
