#pragma once
// How the web view draws. Its hardware-accelerated mode draws through OpenGL; on a machine with
// no GPU that is Mesa's software rasterizer, which paints a whole new page several times slower
// than the view's own CPU painting and holds frames up for hundreds of milliseconds. There the
// page is drawn without the GPU path.
#include <filesystem>

namespace qv::shell {

// Whether the kernel offers a GPU render node (`renderD*` under `dri`), the device Mesa's
// hardware drivers draw through.
bool gpu_render_node_present(const std::filesystem::path& dri = "/dev/dri");

}  // namespace qv::shell
