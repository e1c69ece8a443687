// The one failure of the test harness itself (a server that would not start, a tool that
// failed). Thrown, so that gtest reports it as a failure of the test that hit it.
#pragma once

#include <stdexcept>
#include <string>

namespace testsupport {

class HarnessError : public std::runtime_error {
 public:
  explicit HarnessError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace testsupport
