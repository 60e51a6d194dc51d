// The async runtime every provider test streams on: request tasks run on the ambient
// runtime, as they do in the program.
#include <gtest/gtest.h>

#include <memory>

#include "support/async/runtime.hpp"

namespace {

class RuntimeEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { runtime_ = std::make_unique<quorvane::support::Runtime>(2); }
  void TearDown() override { runtime_.reset(); }

 private:
  std::unique_ptr<quorvane::support::Runtime> runtime_;
};

[[maybe_unused]] ::testing::Environment* const kRuntime = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

}  // namespace
