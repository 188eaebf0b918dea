// Whether the machine has a GPU the web view can draw through.
#include <gtest/gtest.h>

#include "shell/render_mode.hpp"
#include "tests/support/test_support.hpp"

namespace qv::test {
namespace {

TEST(RenderMode, OnlyARenderNodeCountsAsAGpu) {
  TempDir dir;
  EXPECT_FALSE(shell::gpu_render_node_present(dir / "missing"));
  std::filesystem::create_directory(dir / "dri");
  EXPECT_FALSE(shell::gpu_render_node_present(dir / "dri"));
  // a display controller alone (card0) draws nothing for Mesa's hardware drivers
  write_file(dir / "dri" / "card0", "");
  EXPECT_FALSE(shell::gpu_render_node_present(dir / "dri"));
  write_file(dir / "dri" / "renderD128", "");
  EXPECT_TRUE(shell::gpu_render_node_present(dir / "dri"));
}

}  // namespace
}  // namespace qv::test
