// A program of its own that opens one session on the model given as its argument through the
// runtime loader, for tests that look at what such a process leaves behind. Exit code 0 when the
// session opened.
#include <cstdio>

#include "transcription/model_session.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: runtime_probe <model.onnx>\n");
    return 2;
  }
  auto session = qv::create_session(argv[1]);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().diagnostic().c_str());
    return 1;
  }
  return 0;
}
