#pragma once
// A running microphone test: an input stream and its level cell. Dropping it ends the test.
namespace qv {

class MicTest {
 public:
  virtual ~MicTest() = default;
};

}  // namespace qv
