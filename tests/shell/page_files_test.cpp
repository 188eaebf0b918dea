/*
 * Checks what the page is served from and under which rules. The files built into the program are
 * compared byte for byte with the page in the build folder, so that page must have been built
 * first. The other tests fix the text of the content security policy and the way a file path turns
 * into an asset address; they need no files.
 */
#include <gtest/gtest.h>

#include <regex>

#include "shell/app_config.hpp"
#include "shell/page_schemes.hpp"
#include "tests/support/test_support.hpp"

namespace qv::shell {
namespace {

TEST(PageFiles, EmbeddedFilesDecompressToTheBuiltPage) {
  // The built page: index.html names the bundled script and stylesheet by their content hash.
  auto built = test::build_dir() / "ui" / "page";
  std::string index = test::read_file(built / "index.html");
  std::smatch script, style;
  // The group leaves out the leading slash, so the same name serves as a path below the build
  // folder and, with "/" put back, as the lookup key. The matches point into `index`, which has to
  // outlive them.
  ASSERT_TRUE(std::regex_search(index, script, std::regex(R"re(src="/(assets/main-[A-Z0-9]+\.js)")re")));
  ASSERT_TRUE(std::regex_search(index, style, std::regex(R"re(href="/(assets/main-[A-Z0-9]+\.css)")re")));
  for (std::string name : {std::string("index.html"), script[1].str(), style[1].str(), std::string("icons/pencil.svg"),
                           std::string("fonts/bricolage-grotesque-latin-wght-normal.woff2"),
                           std::string("fonts/geist-latin-wght-normal.woff2"),
                           std::string("fonts/geist-mono-latin-wght-normal.woff2"),
                           std::string("fonts/licenses/bricolagegrotesque-OFL.txt"),
                           std::string("fonts/licenses/geist-OFL.txt"), std::string("fonts/licenses/geistmono-OFL.txt")}) {
    std::string mime;
    auto bytes = embedded_page_file("/" + name, &mime);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_EQ(*bytes, test::read_file(built / name)) << name;
  }
  std::string font_mime;
  ASSERT_TRUE(embedded_page_file("/fonts/geist-latin-wght-normal.woff2", &font_mime));
  EXPECT_EQ(font_mime, "font/woff2");
  EXPECT_NE(test::read_file(built / "fonts/licenses/geist-OFL.txt").find("SIL OPEN FONT LICENSE"), std::string::npos);
  // The bundle is known by its hashed name alone.
  EXPECT_FALSE(embedded_page_file("/assets/main.js").has_value());
  std::string mime;
  ASSERT_TRUE(embedded_page_file("/index.html", &mime));
  EXPECT_EQ(mime, "text/html; charset=utf-8");
  // A path that climbs out of the page and one without the leading slash both find nothing.
  EXPECT_FALSE(embedded_page_file("/../CMakeLists.txt").has_value());
  EXPECT_FALSE(embedded_page_file("index.html").has_value());
}

TEST(PageFiles, ContentSecurityPolicy) {
  std::string csp = content_security_policy();
  // rfind from position 0 tests for a prefix, so these directives must come first and in this
  // order.
  EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; ", 0),
            0u);
  EXPECT_NE(csp.find("img-src 'self' asset: https://asset.localhost http://asset.localhost; "), std::string::npos);
  EXPECT_NE(csp.find("media-src 'self' asset: https://asset.localhost http://asset.localhost; "), std::string::npos);
  EXPECT_NE(csp.find("; connect-src https://"), std::string::npos);
  // Large command answers are read from the page's own scheme, and only from their path.
  EXPECT_NE(csp.find(" quorvane://localhost/.bridge/answer/"), std::string::npos);
  // 'self' here would open every path of the page's own origin to requests, not just the answers.
  EXPECT_EQ(csp.find("connect-src 'self'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(csp.back(), ' ');
}

TEST(PageFiles, AssetAddressesEncodeThePath) {
  // Slashes, hyphens and dots stay; a space becomes %20 and "&" becomes %26.
  EXPECT_EQ(asset_url_for("/home/u/Meetings/2026-01-01 1000 Q&A/microphone.wav"),
            "asset://localhost/home/u/Meetings/2026-01-01%201000%20Q%26A/microphone.wav");
  // Non-ASCII text is encoded byte by byte: the two UTF-8 bytes of "é" give %C3%A9.
  EXPECT_EQ(asset_url_for("/tmp/caf\xC3\xA9.wav"), "asset://localhost/tmp/caf%C3%A9.wav");
}

}  // namespace
}  // namespace qv::shell
