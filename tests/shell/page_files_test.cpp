#include <gtest/gtest.h>

#include "shell/app_config.hpp"
#include "shell/page_schemes.hpp"
#include "tests/support/test_support.hpp"

namespace qv::shell {
namespace {

TEST(PageFiles, EmbeddedFilesDecompressToTheSources) {
  for (const char* name : {"index.html", "assets/main.js", "assets/main.css"}) {
    std::string mime;
    auto bytes = embedded_page_file(std::string("/") + name, &mime);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_EQ(*bytes, test::read_file(test::source_dir() / "ui" / name)) << name;
  }
  std::string mime;
  ASSERT_TRUE(embedded_page_file("/index.html", &mime));
  EXPECT_EQ(mime, "text/html; charset=utf-8");
  EXPECT_FALSE(embedded_page_file("/../CMakeLists.txt").has_value());
  EXPECT_FALSE(embedded_page_file("index.html").has_value());
}

TEST(PageFiles, ContentSecurityPolicy) {
  std::string csp = content_security_policy();
  EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; ", 0),
            0u);
  EXPECT_NE(csp.find("img-src 'self' asset: https://asset.localhost http://asset.localhost; "), std::string::npos);
  EXPECT_NE(csp.find("media-src 'self' asset: https://asset.localhost http://asset.localhost; "), std::string::npos);
  EXPECT_NE(csp.find("; connect-src https://"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(csp.back(), ' ');
}

TEST(PageFiles, AssetAddressesEncodeThePath) {
  EXPECT_EQ(asset_url_for("/home/u/Meetings/2026-01-01 1000 Q&A/microphone.wav"),
            "asset://localhost/home/u/Meetings/2026-01-01%201000%20Q%26A/microphone.wav");
  EXPECT_EQ(asset_url_for("/tmp/caf\xC3\xA9.wav"), "asset://localhost/tmp/caf%C3%A9.wav");
}

}  // namespace
}  // namespace qv::shell
