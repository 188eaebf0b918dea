#pragma once
// A running microphone test: an input stream and its level cell. Dropping it ends the test.
#include <memory>

namespace qv {

class LevelCell;

class MicTest {
 public:
  virtual ~MicTest() = default;
  // The level cell the test's stream writes (RMS of the last buffer, at most 1).
  virtual std::shared_ptr<LevelCell> level_cell() const = 0;
};

}  // namespace qv
